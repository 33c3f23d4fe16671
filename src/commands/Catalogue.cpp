// GetDbNames and GetDbConfiguration: answered from the configuration alone.
#include "Cp1251.h"
#include "ExceptionUtils.h"
#include "Server.h"

namespace orvex {

void TServer::GetDbNames(XmlNode& response) {
    if (configRoot_ == nullptr) throw Error(Ru<"Не задан файл конфигурации сервера.">());
    for (const XmlNode* database : configRoot_->ChildElements("Database"))
        response.AppendElement("DbName").SetText(database->Attr("Name"));
}

void TServer::GetDbConfiguration(const XmlNode& request, XmlNode& response) {
    const XmlNode& database = FindDbConfig(GetDbNameAttr(request));
    // The children only: the Database element's own attributes hold logons
    // and passwords and never leave the server.
    for (const XmlNode* child : database.Children()) response.AppendCopy(*child);
}

}  // namespace orvex
