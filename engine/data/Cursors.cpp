#include "engine/data/Cursors.h"

#include <optional>
#include <utility>

#include "engine/data/Boundary.h"
#include "engine/data/QueryForms.h"
#include "engine/data/Session.h"

namespace orvex::engine {
namespace {

using automation::Ptr;
using Row = std::shared_ptr<const std::vector<std::string>>;  // display texts of one row, windows-1251
using Names = std::shared_ptr<const std::vector<std::string>>;

class Field : public automation::IField {
public:
    std::string DisplayValue() override { return *value; }
    const std::string* value = nullptr;  // in the row its Fields holds
};

// The fields of one row. The Field items live inside, so handing one out
// costs no allocation: its pointer shares this object's ownership.
class Fields : public automation::IFields, public std::enable_shared_from_this<Fields> {
public:
    Fields(Names names, Row row) : names_(std::move(names)) { Attach(std::move(row)); }
    // Points the fields at another row (a cursor reuses an object nobody holds).
    void Attach(Row row) {
        row_ = std::move(row);
        items_.resize(row_ ? row_->size() : 0);
        for (std::size_t i = 0; i < items_.size(); ++i) items_[i].value = &(*row_)[i];
    }
    int Count() override { return static_cast<int>(items_.size()); }
    Ptr<automation::IField> Item(int index) override {
        return AtBoundary([&] { return At(index); });
    }
    Ptr<automation::IField> ItemByName(const std::string& name) override {
        return AtBoundary([&] {
            for (std::size_t i = 0; i < names_->size(); ++i)
                if ((*names_)[i] == name) return At(static_cast<int>(i));
            Fail("No field \"" + In(name) + "\" in the row");
        });
    }

private:
    Ptr<automation::IField> At(int index) {
        if (index < 0 || index >= Count()) Fail("Field index " + std::to_string(index) + " is out of range");
        return Ptr<automation::IField>(shared_from_this(), &items_[static_cast<std::size_t>(index)]);
    }
    Names names_;  // windows-1251
    Row row_;
    std::vector<Field> items_;
};

class RowCursor : public automation::ICursor {
public:
    RowCursor(std::unique_ptr<TextRows> rows, std::vector<std::string> names)
        : rows_(std::move(rows)), names_(std::make_shared<const std::vector<std::string>>(std::move(names))) {
        Advance();
    }
    bool Eof() override { return !current_; }
    void MoveNext() override {
        AtBoundary([&] {
            if (current_) Advance();
        });
    }
    std::string ObjectID() override {
        return AtBoundary([&] {
            for (std::size_t i = 0; i < names_->size(); ++i)
                if ((*names_)[i] == "ID") return Current()->at(i);
            Fail("The query has no column ID");
        });
    }
    Ptr<automation::IFields> Fields() override {
        return AtBoundary([&] {
            if (!fields_)
                fields_ = std::make_shared<engine::Fields>(names_, Current());
            else if (fieldsStale_)
                fields_->Attach(Current());
            fieldsStale_ = false;
            return Ptr<automation::IFields>(fields_);
        });
    }

    void ReadRows(const RowVisitor& visit) override {
        if (!current_) return;
        // Fields handed out keep the row they show; the rest of the rows
        // pass through one set of texts.
        std::vector<std::string> row(*current_);
        current_.reset();
        fields_.reset();
        std::vector<std::string_view> values(row.size());
        for (;;) {
            for (std::size_t i = 0; i < row.size(); ++i) values[i] = row[i];
            visit(values);  // its failures leave as they are
            const bool more = AtBoundary([&] {
                if (!rows_->Next()) return false;
                for (std::size_t i = 0; i < row.size(); ++i) rows_->WindowsText(i, row[i]);
                return true;
            });
            if (!more) return;
        }
    }

private:
    const Row& Current() {
        if (!current_) Fail("The cursor is past its last row");
        return current_;
    }
    // Each row is converted once and its fields share it; when nobody holds
    // the last row any more, its storage takes the next one.
    void Advance() {
        // Fields that nobody else holds let go of the row, to take the next one.
        if (fields_ && fields_.use_count() > 1) fields_.reset();
        if (fields_) fields_->Attach(nullptr);
        fieldsStale_ = true;
        std::shared_ptr<std::vector<std::string>> row;
        if (current_ && current_.use_count() == 1) row = std::const_pointer_cast<std::vector<std::string>>(current_);
        current_.reset();
        if (!rows_->Next()) return;
        if (!row) row = std::make_shared<std::vector<std::string>>();
        row->resize(rows_->ColumnCount());
        for (std::size_t i = 0; i < row->size(); ++i) rows_->WindowsText(i, (*row)[i]);
        current_ = std::move(row);
    }

    std::unique_ptr<TextRows> rows_;
    Names names_;
    Row current_;                             // null past the last row
    std::shared_ptr<engine::Fields> fields_;  // the fields last handed out
    bool fieldsStale_ = true;                 // fields_ does not show current_ yet
};

class IdCursor : public automation::ICursor {
public:
    explicit IdCursor(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
    bool Eof() override { return next_ >= ids_.size(); }
    void MoveNext() override { ++next_; }
    std::string ObjectID() override {
        return AtBoundary([&] { return Current(); });
    }
    Ptr<automation::IFields> Fields() override {
        return AtBoundary([&] {
            return Ptr<automation::IFields>(
                std::make_shared<engine::Fields>(std::make_shared<const std::vector<std::string>>(1, "ID"),
                                                 std::make_shared<const std::vector<std::string>>(1, Current())));
        });
    }
    void ReadRows(const RowVisitor& visit) override {
        for (std::string id; next_ < ids_.size(); ++next_) {
            id = std::to_string(ids_[next_]);
            const std::string_view value = id;
            visit(std::span(&value, 1));
        }
    }

private:
    std::string Current() const {
        if (next_ >= ids_.size()) Fail("The cursor is past its last row");
        return std::to_string(ids_[next_]);
    }
    std::vector<std::int64_t> ids_;
    std::size_t next_ = 0;
};

const std::string& Checked(const std::string& name, const std::vector<std::string>& real, const std::string& table) {
    for (const auto& column : real)
        if (column == name) return column;
    Fail("No column \"" + name + "\" in table \"" + table + "\"");
}

}  // namespace

Ptr<automation::ICursor> DataTable::SelectData(const std::string& columns, const std::string& condition) {
    return AtBoundary([&] {
        const std::vector<std::string> names = ParseColumnList(columns);
        const std::vector<std::string> real = session_->SemanticData().Columns(table_);
        std::vector<std::string> utf8;
        for (const auto& name : names) utf8.push_back(Checked(In(name), real, table_));
        std::string whereColumn;
        std::optional<std::string> whereValue;
        if (!condition.empty()) {
            auto [column, value] = ParseCondition(condition);
            whereColumn = Checked(In(column), real, table_);
            whereValue = In(value);
        }
        SqlSource& source = session_->SemanticData();
        // A cursor over a whole table is mostly read to its end (a cache
        // load, a reference book).
        auto rows = whereValue ? source.Select(table_, utf8, whereColumn, whereValue) : source.SelectAll(table_, utf8);
        return Ptr<automation::ICursor>(std::make_shared<RowCursor>(std::move(rows), names));
    });
}

Ptr<automation::ICursor> NewIdCursor(std::vector<std::int64_t> ids) {
    return std::make_shared<IdCursor>(std::move(ids));
}

}  // namespace orvex::engine
