// GetDbNames and GetDbConfiguration: answered from the configuration alone.
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "server/commands/Commands.h"

namespace orvex {

void GetDbNames(TCommandContext& context, const XmlNode&, XmlNode& response) {
    // The request itself is not read.
    for (const XmlNode* database : context.registry.RequireRoot().ChildElements("Database"))
        response.AppendElement("DbName").SetText(database->Attr("Name"));
}

void GetDbConfiguration(TCommandContext& context, const XmlNode& request, XmlNode& response) {
    const XmlNode& database = context.registry.FindDbConfig(GetDbNameAttr(request));
    // The children only: the Database element's own attributes hold logons
    // and passwords and never leave the server.
    for (const XmlNode* child : database.Children()) response.AppendCopy(*child);
}

}  // namespace orvex
