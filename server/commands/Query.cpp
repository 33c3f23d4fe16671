// QueryObjectIdsBySemData: the objects of a layer whose field has a value.
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "server/commands/Commands.h"
#include "server/search/SemData.h"

namespace orvex {
namespace {

// Where a layer identifier is cut: an identifier of 40 characters ending in "12" gives a global
// part of 38 characters and the number 12.
constexpr std::size_t kGlobalPartLength = 38;

void QuerySemDataIds(TDbInfo& database, const std::string& layerId, const std::string& tableName,
                     const std::string& fieldName, const std::string& value, std::vector<std::string>& result) {
    Ptr<automation::IDatabase> active = database.Db->Orvex()->ActiveDb();
    const std::string globalPart = layerId.substr(0, kGlobalPartLength);
    // substr throws when its start lies past the end, so a shorter identifier gives an empty
    // number part here and goes on to ParseInteger.
    const std::string numberPart = layerId.size() > kGlobalPartLength ? layerId.substr(kGlobalPartLength) : "";
    const int number = ParseInteger(numberPart);
    Ptr<automation::ILayer> layer = active->LayerFromID(active->GlobalIDToLocalID(globalPart, number));
    const TSemToken found = FindSemField(*layer, tableName, fieldName);
    // The condition names the column by the field found in the layer, not by the request's
    // FieldName.
    const std::string column = found.SemField->FieldName();
    // The value travels as a quoted literal; the GIS binds it as a parameter.
    const std::string condition = "t.[" + column + "] = " + DoubleQuoted(value);
    // ID must stay first in the column list, since the loop reads the object's identifier from
    // item 0.
    auto cursor = found.SemTable->SemDbTable()->SelectData(ColumnList({"ID", column}), condition);
    while (!cursor->Eof()) {
        result.push_back(cursor->Fields()->Item(0)->DisplayValue());
        cursor->MoveNext();
    }
}

}  // namespace

// The identifiers are gathered before the response is touched, so a query that throws leaves no
// partial answer. Unlike Search, this sets no limit on the objects written: three rows give
// TotalFound 3 and three ObjectId elements, repeats included.
void QueryObjectIdsBySemData(TCommandContext& context, const XmlNode& request, XmlNode& response) {
    TDbInfo& database = context.registry.GetDbInfo(GetDbNameAttr(request));
    std::vector<std::string> ids;
    const std::string fieldName = request.Attr("FieldName", "");
    const std::string value = request.Attr("Value", "");
    const std::string tableName = request.Attr("TableName", "");
    const std::string layerId = request.Attr("LayerId", "");
    QuerySemDataIds(database, layerId, tableName, fieldName, value, ids);
    response.SetAttr("TotalFound", static_cast<std::int64_t>(ids.size()));
    for (const auto& id : ids) response.AppendElement("ObjectId").SetText(id);
}

}  // namespace orvex
