// A lean in-memory GIS behind the automation interface for benchmarks: one
// layer with one semantic table of text columns.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/OrvexAutomation.h"

namespace orvex::bench {

using automation::ICollection;
using automation::Ptr;

// Holds the whole data set. The cursors, rows and fields below keep raw pointers into it and copy
// no cell, so it must outlive them, and its rows must not be added, removed or moved while any of
// them is in use. Column 0 serves as the object identifier.
struct Table {
    std::vector<std::string> columns;            // "ID" first
    std::vector<std::vector<std::string>> rows;  // one value per column
};

// Points at the cell in the Table itself, so it stays usable after the cursor that led to it has
// moved on or gone.
class MemField : public automation::IField {
public:
    explicit MemField(const std::string* v) : v_(v) {}
    std::string DisplayValue() override { return *v_; }

private:
    const std::string* v_;
};

// One row seen through the selected columns: an index goes through picks_ to a column of the row.
// With picks 0 and 2, Item(1) gives column 2. Item does not check its index, which must lie from 0
// to Count() - 1.
class MemFields : public automation::IFields {
public:
    MemFields(const std::vector<std::string>* row, std::vector<std::size_t> picks)
        : row_(row), picks_(std::move(picks)) {}
    int Count() override { return static_cast<int>(picks_.size()); }
    Ptr<automation::IField> Item(int i) override { return std::make_shared<MemField>(&(*row_)[picks_[i]]); }
    Ptr<automation::IField> ItemByName(const std::string&) override { throw std::runtime_error("not supported"); }

private:
    const std::vector<std::string>* row_;
    std::vector<std::size_t> picks_;
};

// A new cursor already stands on the first row, and next_ is the index of the current row.
// ObjectID and Fields index the rows unchecked, so call them only while Eof is false; on an empty
// table it is true from the start.
class MemCursor : public automation::ICursor {
public:
    MemCursor(const Table* t, std::vector<std::size_t> picks) : t_(t), picks_(std::move(picks)) {}
    bool Eof() override { return next_ >= t_->rows.size(); }
    void MoveNext() override { ++next_; }
    // Reads column 0 even when the selection leaves that column out.
    std::string ObjectID() override { return t_->rows[next_][0]; }
    Ptr<automation::IFields> Fields() override { return std::make_shared<MemFields>(&t_->rows[next_], picks_); }
    void ReadRows(const RowVisitor& visit) override {
        // One buffer serves all rows and is overwritten for each, so a visitor must not keep the
        // span. Reading starts at the current row, so rows already passed by MoveNext are not
        // visited.
        std::vector<std::string_view> values(picks_.size());
        for (; next_ < t_->rows.size(); ++next_) {
            for (std::size_t i = 0; i < picks_.size(); ++i) values[i] = t_->rows[next_][picks_[i]];
            visit(values);
        }
    }

private:
    const Table* t_;
    std::vector<std::size_t> picks_;
    std::size_t next_ = 0;
};

class MemDataTable : public automation::IDataTable {
public:
    explicit MemDataTable(const Table* t) : t_(t) {}
    // Picks out each name written as t.[name] and ignores the text between them. For
    // "t.[ID],t.[house]" over the columns ID, street, house, the first match is at 0 and its
    // bracket closes at 5, giving the two characters of "ID"; the picks become 0 and 2. A name
    // that the table lacks is dropped without an error, which shifts the later values down. The
    // condition is not evaluated: the cursor covers every row.
    Ptr<automation::ICursor> SelectData(const std::string& columns, const std::string&) override {
        std::vector<std::size_t> picks;
        for (std::size_t p = 0; (p = columns.find("t.[", p)) != std::string::npos;) {
            const std::size_t close = columns.find(']', p);
            const std::string name = columns.substr(p + 3, close - p - 3);
            for (std::size_t c = 0; c < t_->columns.size(); ++c)
                if (t_->columns[c] == name) picks.push_back(c);
            p = close;
        }
        return std::make_shared<MemCursor>(t_, std::move(picks));
    }

private:
    const Table* t_;
};

class MemFieldInfo : public automation::IFieldInfo {
public:
    explicit MemFieldInfo(std::string name) : name_(std::move(name)) {}
    std::string FieldName() override { return name_; }
    std::string Caption() override { return name_; }
    std::string RefBookID() override { return {}; }
    std::string RefBookDisplayFields() override { return {}; }
    std::string RefBookKeyField() override { return {}; }

private:
    std::string name_;
};

template <typename T>
class MemCollection : public ICollection<T> {
public:
    explicit MemCollection(std::vector<Ptr<T>> items) : items_(std::move(items)) {}
    int Count() override { return static_cast<int>(items_.size()); }
    // A negative index becomes a huge unsigned one, so at() throws std::out_of_range for it as it
    // does for one past the end.
    Ptr<T> Item(int i) override { return items_.at(static_cast<std::size_t>(i)); }

private:
    std::vector<Ptr<T>> items_;
};

class MemSemTable : public automation::ISemTable {
public:
    explicit MemSemTable(const Table* t) : t_(t) {
        // Starts at 1 because column 0 is the identifier, not a descriptive field.
        for (std::size_t c = 1; c < t->columns.size(); ++c)
            fields_.push_back(std::make_shared<MemFieldInfo>(t->columns[c]));
    }
    std::string Id() override { return "T"; }
    std::string Name() override { return "addr"; }
    std::string SemDbTableName() override { return "addr"; }
    Ptr<automation::IDataTable> SemDbTable() override { return std::make_shared<MemDataTable>(t_); }
    Ptr<ICollection<automation::IFieldInfo>> FieldInfos() override {
        // The collection gets its own copy of the pointers, so it may outlive this table object.
        return std::make_shared<MemCollection<automation::IFieldInfo>>(fields_);
    }

private:
    const Table* t_;
    std::vector<Ptr<automation::IFieldInfo>> fields_;
};

class MemLayer : public automation::ILayer {
public:
    explicit MemLayer(const Table* t) : table_(std::make_shared<MemSemTable>(t)) {}
    std::string ID() override { return "L"; }
    std::string Name() override { return "Buildings"; }
    Ptr<ICollection<automation::ISemTable>> SemTables() override {
        return std::make_shared<MemCollection<automation::ISemTable>>(std::vector<Ptr<automation::ISemTable>>{table_});
    }

private:
    Ptr<automation::ISemTable> table_;
};

// Supports just the path from a layer through its semantic table to a cursor. Any layer identifier
// yields a newly made layer over the same Table, and PaintXml succeeds without drawing; the other
// calls throw.
class MemDatabase : public automation::IDatabase {
public:
    explicit MemDatabase(const Table* t) : t_(t) {}
    Ptr<automation::IMapObjects> MapObjects() override { throw std::runtime_error("not supported"); }
    Ptr<automation::ILayer> LayerFromID(const std::string&) override { return std::make_shared<MemLayer>(t_); }
    std::string GlobalIDToLocalID(const std::string&, int) override { throw std::runtime_error("not supported"); }
    Ptr<automation::IRefBook> RefBookFromID(const std::string&) override { throw std::runtime_error("not supported"); }
    void PaintXml(automation::ISurface&, const std::string&) override {}
    automation::MapExtent GetMapExtent() override { throw std::runtime_error("not supported"); }
    void PaintOutline(automation::ISurface&, const std::string&, std::span<const automation::OutlinePen>) override {
        throw std::runtime_error("not supported");
    }
    MovedPoint PointToDatabase(const std::string&, double, double) override { throw std::runtime_error("not supported"); }
    MovedPoint PointFromDatabase(const std::string&, double, double) override {
        throw std::runtime_error("not supported");
    }

private:
    const Table* t_;
};

}  // namespace orvex::bench
