/*
 * Wraps the session's catalogue entries in automation objects. A layer builds its semantic tables
 * when it is made, and each table its field descriptions, so later calls hand out objects that
 * already exist. Rows are not read here: a semantic table or a reference book makes a DataTable,
 * whose SelectData runs the query. Layers and semantic tables refer to entries inside the session,
 * so they share its ownership and stay usable after the control has dropped it.
 */
#include "engine/data/Catalogue.h"

#include "engine/data/Boundary.h"
#include "engine/data/Cursors.h"
#include "engine/data/List.h"
#include "engine/data/Session.h"

namespace orvex::engine {
namespace {

using automation::ICollection;
using automation::Ptr;

class FieldInfo : public automation::IFieldInfo {
public:
    explicit FieldInfo(const FieldEntry& f) : field_(f) {}
    std::string FieldName() override { return Out(field_.fieldName); }
    std::string Caption() override { return Out(field_.caption); }
    std::string RefBookID() override { return Out(field_.refBookId); }
    std::string RefBookDisplayFields() override { return Out(field_.refBookDisplayFields); }
    std::string RefBookKeyField() override { return Out(field_.refBookKeyField); }

private:
    // A copy, unlike the references in SemTable and Layer, so a field description needs no session
    // to stay valid.
    FieldEntry field_;
};

class SemTable : public automation::ISemTable {
public:
    SemTable(std::shared_ptr<Session> session, const SemTableEntry& table)
        : session_(std::move(session)), table_(table) {
        for (const auto& f : table.fields) fields_.push_back(std::make_shared<FieldInfo>(f));
    }
    std::string Id() override { return Out(table_.id); }
    std::string Name() override { return Out(table_.name); }
    std::string SemDbTableName() override { return Out(table_.tableName); }
    Ptr<automation::IDataTable> SemDbTable() override {
        // The table name goes on in UTF-8, without Out, because DataTable compares and queries in
        // UTF-8.
        return std::make_shared<DataTable>(session_, table_.tableName);
    }
    Ptr<ICollection<automation::IFieldInfo>> FieldInfos() override {
        return std::make_shared<List<automation::IFieldInfo>>(fields_);
    }

private:
    std::shared_ptr<Session> session_;
    const SemTableEntry& table_;                       // lives with the session
    std::vector<Ptr<automation::IFieldInfo>> fields_;  // the same objects at every call
};

class Layer : public automation::ILayer {
public:
    Layer(std::shared_ptr<Session> session, const LayerEntry& layer) : session_(std::move(session)), layer_(layer) {
        // Takes the member session_, since the parameter session has been moved from and is null
        // by now.
        for (const auto& t : layer.semTables) tables_.push_back(std::make_shared<SemTable>(session_, t));
    }
    std::string ID() override { return Out(layer_.id); }
    std::string Name() override { return Out(layer_.name); }
    Ptr<ICollection<automation::ISemTable>> SemTables() override {
        return std::make_shared<List<automation::ISemTable>>(tables_);
    }

private:
    std::shared_ptr<Session> session_;
    const LayerEntry& layer_;  // lives with the session
    std::vector<Ptr<automation::ISemTable>> tables_;
};

class RefBook : public automation::IRefBook {
public:
    RefBook(std::shared_ptr<Session> session, std::string table)
        : session_(std::move(session)), table_(std::move(table)) {}
    Ptr<automation::IDataTable> SemDbTable() override { return std::make_shared<DataTable>(session_, table_); }

private:
    std::shared_ptr<Session> session_;
    std::string table_;
};

}  // namespace

// The entry is kept by reference, so it must be one of this session's own, not a temporary or a
// copy.
Ptr<automation::ILayer> NewLayer(std::shared_ptr<Session> session, const LayerEntry& layer) {
    return std::make_shared<Layer>(std::move(session), layer);
}

Ptr<automation::IRefBook> NewRefBook(std::shared_ptr<Session> session, std::string table) {
    return std::make_shared<RefBook>(std::move(session), std::move(table));
}

}  // namespace orvex::engine
