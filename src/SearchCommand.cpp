// Search and QueryObjectIdsBySemData.
#include "ExceptionUtils.h"
#include "Server.h"

namespace orvex {

// Both handlers throw before touching either argument, so the response node stays as the caller
// passed it.
void TServer::Search(const XmlNode&, XmlNode&) { throw Error("Search is not available in this build"); }

void TServer::QueryObjectIdsBySemData(const XmlNode&, XmlNode&) {
    throw Error("QueryObjectIdsBySemData is not available in this build");
}

}  // namespace orvex
