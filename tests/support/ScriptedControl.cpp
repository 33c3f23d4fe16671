/*
 * Plays the map engine behind the automation interfaces, with answers taken from a shared Script
 * and calls reported to it for a test to check. A Control leads to an Application and its
 * Database, and from there to layers, objects and reference books; it also makes pictures and
 * shapes. These wrappers are built on demand and share the one script, and Record and FailIf turn
 * the script's failures into Error. Objects, shapes and contours are copied out of the script,
 * while layers, semantic tables and reference books point into it, so those entries must stay in
 * place while such wrappers are in use.
 */
#include "ScriptedControl.h"

#include <cstdio>

#include "core/ExceptionUtils.h"
#include "core/XmlValue.h"

namespace orvex::testing {
namespace {

using automation::ICollection;
using automation::Ptr;
using ScriptPtr = std::shared_ptr<Script>;

std::string Num(double v) {
    return FormatNumber(v);
}

// Serves the collections of fields, tables, contours and shapes alike. The name given at
// construction becomes part of the reported call, so reading the first shape is reported as
// "Shapes.Item" with "0", and a test can tell one collection's traffic from another's.
template <typename T>
class VectorCollection : public ICollection<T> {
public:
    VectorCollection(ScriptPtr script, std::string name, std::vector<Ptr<T>> items)
        : script_(std::move(script)), name_(std::move(name)), items_(std::move(items)) {}
    int Count() override {
        script_->Call(name_ + ".Count");
        return static_cast<int>(items_.size());
    }
    Ptr<T> Item(int index) override {
        script_->Call(name_ + ".Item", std::to_string(index));
        // The index is zero-based and is checked after the call is reported, so a request out of
        // range still reaches the script before the Error. With two items, 0 and 1 are served,
        // while -1 and 2 throw.
        if (index < 0 || index >= static_cast<int>(items_.size())) throw Error("Index out of range");
        return items_[static_cast<std::size_t>(index)];
    }

private:
    ScriptPtr script_;
    std::string name_;
    std::vector<Ptr<T>> items_;
};

// Holds its own copy of the text, so it stays valid after the cursor that produced it has moved on
// or is gone.
class Field : public automation::IField {
public:
    explicit Field(std::string value) : value_(std::move(value)) {}
    std::string DisplayValue() override { return value_; }

private:
    std::string value_;
};

// One row's values in the order of the selected columns, which makes Item(0) the first column
// asked for. It keeps pairs rather than a map so that this order survives. Reading fields is not
// reported to the script.
class Fields : public automation::IFields {
public:
    explicit Fields(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}
    int Count() override { return static_cast<int>(values_.size()); }
    Ptr<automation::IField> Item(int index) override {
        // A negative index turns into a huge unsigned number in the cast, so at() throws
        // std::out_of_range for it just as for an index past the end. That is a different
        // exception from the Error that ItemByName throws.
        return std::make_shared<Field>(values_.at(static_cast<std::size_t>(index)).second);
    }
    // The name must match exactly, including case. If a column was selected twice, the first one
    // answers.
    Ptr<automation::IField> ItemByName(const std::string& name) override {
        for (const auto& [column, value] : values_)
            if (column == name) return std::make_shared<Field>(value);
        throw Error("No field " + name);
    }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// Walks its own copy of the rows that SelectData or QueryByContour picked. The position next_ is
// shared by the step-by-step calls and ReadRows, so both ways of reading can be mixed on one
// cursor. Only ReadRows is reported to the script; Eof, MoveNext, ObjectID and Fields leave no
// trace.
class Cursor : public automation::ICursor {
public:
    Cursor(ScriptPtr script, std::vector<std::string> columns, std::vector<ScriptedRow> rows)
        : script_(std::move(script)), columns_(std::move(columns)), rows_(std::move(rows)) {}
    bool Eof() override { return next_ >= rows_.size(); }
    void MoveNext() override { ++next_; }
    // Takes the ID from the whole scripted row, so it works even when ID is not among the selected
    // columns. A row scripted without an ID, or a cursor already at its end, makes at() throw.
    std::string ObjectID() override { return rows_.at(next_).at("ID"); }
    Ptr<automation::IFields> Fields() override {
        std::vector<std::pair<std::string, std::string>> values;
        const ScriptedRow& row = rows_.at(next_);
        for (const auto& column : columns_) {
            auto it = row.find(column);
            // A selected column that the row does not script reads as an empty string, so a test
            // may leave out values it does not care about.
            values.emplace_back(column, it == row.end() ? "" : it->second);
        }
        // Inside this class the bare name Fields means the method, so the class has to be reached
        // through its namespace. The same goes for Contour, Surface, Navigator and MapObjects
        // further down.
        return std::make_shared<testing::Fields>(std::move(values));
    }
    // Starts at the current row, not at the first: after one MoveNext on three rows the visitor
    // sees two. The position advances only after the visitor returns, so if it throws, the cursor
    // still stands on that row; after a full run Eof is true.
    void ReadRows(const RowVisitor& visit) override {
        script_->Call("ReadRows");
        // One buffer is refilled for each row, and its views point into the strings of rows_. A
        // visitor that keeps text beyond the life of the cursor has to copy it.
        std::vector<std::string_view> values(columns_.size());
        for (; next_ < rows_.size(); ++next_) {
            const ScriptedRow& row = rows_[next_];
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                auto it = row.find(columns_[i]);
                values[i] = it == row.end() ? std::string_view() : std::string_view(it->second);
            }
            visit(values);
        }
    }

private:
    ScriptPtr script_;
    std::vector<std::string> columns_;
    std::vector<ScriptedRow> rows_;
    std::size_t next_ = 0;
};

// Understands the forms the server builds: "t.[A],t.[B]" and
// 't.[F] = "V"' with doubled quotes inside V.
class DataTable : public automation::IDataTable {
public:
    DataTable(ScriptPtr script, std::string name, const std::vector<ScriptedRow>* rows)
        : script_(std::move(script)), name_(std::move(name)), rows_(rows) {}
    Ptr<automation::ICursor> SelectData(const std::string& columns, const std::string& condition) override {
        script_->Call("SelectData", name_ + ":" + columns + "|" + condition);
        // Lets a test fail the query of one table and leave the others working: the key
        // "SelectData:area_info" hits only the table of that name. The query has already been
        // reported by then, so it can still be checked.
        script_->FailIf("SelectData:" + name_);
        std::vector<std::string> names;
        // Each round cuts out one bracketed name and goes on after its bracket. For "t.[A],t.[B]"
        // the first round finds the brackets at 2 and 4, takes "A" and sets p to 5; the second
        // takes "B" and sets p to 11, the length, which ends the loop. Text left over without
        // another "t.[" throws, while an empty list gives a cursor without columns.
        for (std::size_t p = 0; p < columns.size();) {
            const std::size_t open = columns.find("t.[", p), close = columns.find(']', open);
            if (open == std::string::npos || close == std::string::npos) throw Error("Bad column list " + columns);
            names.push_back(columns.substr(open + 3, close - open - 3));
            p = close + 1;
        }
        std::vector<ScriptedRow> rows;
        for (const auto& row : *rows_) {
            if (!condition.empty()) {
                // The separator found here is five characters long. In 't.[F] = "V"', 11
                // characters, it starts at 4: the column is the one character from 3, and the
                // value starts at 9 and is 11 - 4 - 6 = 1 character long, which drops the closing
                // quote.
                const std::size_t close = condition.find("] = \"");
                const std::string column = condition.substr(3, close - 3);
                std::string value = condition.substr(close + 5, condition.size() - close - 6);
                // Turns each doubled quote back into one. Stepping q past the quote that was kept
                // matters: four quotes in a row must become two, and without the step they would
                // shrink to a single one.
                for (std::size_t q = 0; (q = value.find("\"\"", q)) != std::string::npos; ++q) value.erase(q, 1);
                auto it = row.find(column);
                // The comparison is exact, on text. A row that does not script the column never
                // matches, not even a condition on the empty string, although the same gap reads
                // as an empty string through the cursor.
                if (it == row.end() || it->second != value) continue;
            }
            rows.push_back(row);
        }
        return std::make_shared<Cursor>(script_, std::move(names), std::move(rows));
    }

private:
    ScriptPtr script_;
    std::string name_;
    // Stays valid only while the table or reference book it came from keeps its place in the
    // script; script_ keeps the script itself alive.
    const std::vector<ScriptedRow>* rows_;  // owned by the script
};

class FieldInfo : public automation::IFieldInfo {
public:
    explicit FieldInfo(ScriptedField field) : field_(std::move(field)) {}
    std::string FieldName() override { return field_.fieldName; }
    // A field without a caption of its own shows its field name, so a field "code" with an empty
    // caption is captioned "code".
    std::string Caption() override { return field_.caption.empty() ? field_.fieldName : field_.caption; }
    std::string RefBookID() override { return field_.refBookId; }
    std::string RefBookDisplayFields() override { return field_.refBookDisplayFields; }
    std::string RefBookKeyField() override { return field_.refBookKeyField; }

private:
    ScriptedField field_;
};

// Reads the scripted table through a pointer, so changes to its rows show in later queries, but
// the field objects are built once here and keep the values of that moment.
class SemTable : public automation::ISemTable {
public:
    SemTable(ScriptPtr script, const ScriptedSemTable* table) : script_(std::move(script)), table_(table) {
        for (const auto& field : table_->fields) fields_.push_back(std::make_shared<FieldInfo>(field));
    }
    std::string Id() override { return table_->id; }
    std::string Name() override { return table_->name; }
    std::string SemDbTableName() override { return table_->dbTableName; }
    Ptr<automation::IDataTable> SemDbTable() override {
        return std::make_shared<DataTable>(script_, table_->dbTableName, &table_->rows);
    }
    Ptr<ICollection<automation::IFieldInfo>> FieldInfos() override {
        return std::make_shared<VectorCollection<automation::IFieldInfo>>(script_, "FieldInfos", fields_);
    }

private:
    ScriptPtr script_;
    const ScriptedSemTable* table_;
    // A fresh collection is made at each call, yet it holds these same pointers, so a caller may
    // compare or keep field objects across calls.
    std::vector<Ptr<automation::IFieldInfo>> fields_;  // the same objects at every call
};

class Layer : public automation::ILayer {
public:
    Layer(ScriptPtr script, std::string id, const ScriptedLayer* layer)
        : script_(std::move(script)), id_(std::move(id)), layer_(layer) {
        for (const auto& table : layer_->semTables) tables_.push_back(std::make_shared<SemTable>(script_, &table));
    }
    std::string ID() override { return id_; }
    std::string Name() override {
        // Checked under a key with the layer's id, such as "LayerName:A", so a test can make one
        // layer's name unreadable. Reading the name is not itself reported.
        script_->FailIf("LayerName:" + id_);
        return layer_->name;
    }
    Ptr<ICollection<automation::ISemTable>> SemTables() override {
        return std::make_shared<VectorCollection<automation::ISemTable>>(script_, "SemTables", tables_);
    }

private:
    ScriptPtr script_;
    std::string id_;
    const ScriptedLayer* layer_;
    std::vector<Ptr<automation::ISemTable>> tables_;
};

class RefBook : public automation::IRefBook {
public:
    RefBook(ScriptPtr script, std::string id, const std::vector<ScriptedRow>* rows)
        : script_(std::move(script)), id_(std::move(id)), rows_(rows) {}
    Ptr<automation::IDataTable> SemDbTable() override {
        // The prefix keeps reference books apart from semantic tables in the reported queries and
        // in the failure keys: for the book "K" the key is "SelectData:refbook K".
        return std::make_shared<DataTable>(script_, "refbook " + id_, rows_);
    }

private:
    ScriptPtr script_;
    std::string id_;
    const std::vector<ScriptedRow>* rows_;
};

// Works on its own copy of the part, so what a caller changes here does not alter the script's
// data. It is seen in the reported calls and through this same object.
class Contour : public automation::IContour {
public:
    Contour(ScriptPtr script, ScriptedPart part) : script_(std::move(script)), part_(std::move(part)) {}
    bool Closed() override {
        script_->Call("Closed");
        return part_.closed;
    }
    void SetClosed(bool closed) override {
        script_->Call("SetClosed", closed ? "true" : "false");
        part_.closed = closed;
    }
    int VertexCount() override {
        script_->Call("VertexCount");
        return static_cast<int>(part_.vertices.size());
    }
    void GetVertex(int index, double& x, double& y, double& convexity) override {
        script_->Call("GetVertex", std::to_string(index));
        const auto& v = part_.vertices.at(static_cast<std::size_t>(index));
        x = v.x;
        y = v.y;
        convexity = v.convexity;
    }
    void InsertVertex(int index, double x, double y, double convexity) override {
        script_->Call("InsertVertex", std::to_string(index) + "," + Num(x) + "," + Num(y) + "," + Num(convexity));
        part_.vertices.push_back({x, y, convexity});
    }

private:
    ScriptPtr script_;
    ScriptedPart part_;
};

class Shape : public automation::IShape {
public:
    Shape(ScriptPtr script, ScriptedShape shape) : script_(std::move(script)), shape_(std::move(shape)) {}
    bool DefineGeometry() override {
        script_->Call("DefineGeometry");
        return shape_.defineGeometry;
    }
    // The contours are made anew from the shape's parts at each call, so a change made through one
    // of them does not show in a contour obtained by a later call.
    Ptr<ICollection<automation::IContour>> Contour() override {
        script_->Call("Contour");
        std::vector<Ptr<automation::IContour>> parts;
        for (const auto& part : shape_.parts) parts.push_back(std::make_shared<testing::Contour>(script_, part));
        return std::make_shared<VectorCollection<automation::IContour>>(script_, "Contour", std::move(parts));
    }
    Ptr<automation::IContour> Insert(int index) override {
        script_->Call("Insert", std::to_string(index));
        shape_.parts.emplace_back();
        return std::make_shared<testing::Contour>(script_, ScriptedPart{});
    }

private:
    ScriptPtr script_;
    ScriptedShape shape_;
};

// Copies the scripted object when it is looked up, so a later change to the script shows only
// after another GetObject. The bounds are the scripted numbers, not worked out from the vertices,
// so a test that needs them to agree must script both.
class MapObject : public automation::IMapObject {
public:
    MapObject(ScriptPtr script, ScriptedObject object) : script_(std::move(script)), object_(std::move(object)) {}
    double X1() override { return Read("X1", object_.x1); }
    double X2() override { return Read("X2", object_.x2); }
    double Y1() override { return Read("Y1", object_.y1); }
    double Y2() override { return Read("Y2", object_.y2); }
    Ptr<ICollection<automation::IShape>> Shapes() override {
        script_->Call("Shapes");
        std::vector<Ptr<automation::IShape>> shapes;
        for (const auto& shape : object_.shapes) shapes.push_back(std::make_shared<Shape>(script_, shape));
        return std::make_shared<VectorCollection<automation::IShape>>(script_, "Shapes", std::move(shapes));
    }

private:
    double Read(const char* name, double value) {
        script_->Call(name);
        return value;
    }
    ScriptPtr script_;
    ScriptedObject object_;
};

class MapObjects : public automation::IMapObjects {
public:
    explicit MapObjects(ScriptPtr script) : script_(std::move(script)) {}
    bool IsObjectExists(const std::string& id) override {
        script_->Call("IsObjectExists", id);
        return script_->objects.count(id) > 0;
    }
    Ptr<automation::IMapObject> GetObject(const std::string& id) override {
        script_->Call("GetObject", id);
        auto it = script_->objects.find(id);
        if (it == script_->objects.end()) throw Error("Object " + id + " not found");
        return std::make_shared<MapObject>(script_, it->second);
    }
    std::string LayerIDFromObjectID(const std::string& id) override {
        script_->Call("LayerIDFromObjectID", id);
        auto it = script_->objects.find(id);
        if (it == script_->objects.end()) throw Error("Object " + id + " not found");
        return it->second.layerId;
    }
    Ptr<automation::ICursor> QueryByContour(const std::vector<std::string>& layerIds, automation::IShape&, int mode1,
                                            int mode2) override {
        std::string layers;
        for (const auto& id : layerIds) layers += (layers.empty() ? "" : ",") + id;
        script_->Call("QueryByContour", "[" + layers + "]," + std::to_string(mode1) + "," + std::to_string(mode2));
        std::vector<ScriptedRow> rows;
        // The contour and the modes do not influence the answer: the scripted hits come back in
        // their scripted order, whatever layers are asked for. The hits are not looked up among
        // the objects, so a test can return an id that GetObject then refuses.
        for (const auto& id : script_->pointHits) rows.push_back({{"ID", id}});
        return std::make_shared<Cursor>(script_, std::vector<std::string>{"ID"}, std::move(rows));
    }
    // Scripted lookups read nothing, so there is nothing to share.
    std::shared_ptr<void> ShareReads() override { return std::make_shared<int>(0); }

private:
    ScriptPtr script_;
};

class Navigator : public automation::INavigator {
public:
    explicit Navigator(ScriptPtr script) : script_(std::move(script)) {}
    void SetXAngle(double radians) override { script_->Call("SetXAngle", Num(radians)); }
    void SetYMirror(bool mirror) override { script_->Call("SetYMirror", mirror ? "true" : "false"); }
    void NavigateStretched(double x, double y, double zoom, double vertical) override {
        script_->Call("NavigateStretched", Num(x) + "," + Num(y) + "," + Num(zoom) + "," + Num(vertical));
    }
    void Navigate(double x, double y, double zoom) override {
        script_->Call("Navigate", Num(x) + "," + Num(y) + "," + Num(zoom));
    }
    void SetCrs(const std::string& crs) override { script_->Call("SetCrs", crs); }

private:
    ScriptPtr script_;
};

class Surface : public automation::ISurface {
public:
    explicit Surface(ScriptPtr script) : script_(std::move(script)) {}
    Ptr<automation::INavigator> Navigator() override {
        script_->Call("Navigator");
        return std::make_shared<testing::Navigator>(script_);
    }

private:
    ScriptPtr script_;
};

class Picture : public automation::IPicture {
public:
    explicit Picture(ScriptPtr script) : script_(std::move(script)) {}
    void SetWidth(int v) override { script_->Call("SetWidth", std::to_string(v)); }
    void SetHeight(int v) override { script_->Call("SetHeight", std::to_string(v)); }
    void SetResolutionX(int v) override { script_->Call("SetResolutionX", std::to_string(v)); }
    void SetResolutionY(int v) override { script_->Call("SetResolutionY", std::to_string(v)); }
    void SetBackground(bool transparent, std::uint32_t rgb) override {
        // Exactly room for "#", six digits and the closing zero. The value is padded, so 0xFF is
        // written as "#0000FF".
        char color[8];
        std::snprintf(color, sizeof color, "#%06X", static_cast<unsigned>(rgb));
        script_->Call("SetBackground", std::string(transparent ? "transparent," : "opaque,") + color);
    }
    Ptr<automation::ISurface> Surface() override {
        script_->Call("Surface");
        return std::make_shared<testing::Surface>(script_);
    }
    std::vector<std::uint8_t> Data(int format) override {
        script_->Call("Data", std::to_string(format));
        return script_->pictureData;
    }
    std::vector<std::uint8_t> RegionData(int format, int left, int top, int width, int height) override {
        script_->Call("RegionData", std::to_string(format) + "," + std::to_string(left) + "," + std::to_string(top) +
                                        "," + std::to_string(width) + "," + std::to_string(height));
        // Each region's bytes tell where it was cut.
        const std::string where = std::to_string(left) + "," + std::to_string(top);
        // A region at left 256 and top 0 gives the bytes of "256,0", so a test can see which cut
        // ended up where. Format, width and height are reported but do not change the bytes.
        return {where.begin(), where.end()};
    }

private:
    ScriptPtr script_;
};

class Database : public automation::IDatabase {
public:
    explicit Database(ScriptPtr script) : script_(std::move(script)) {}
    Ptr<automation::IMapObjects> MapObjects() override {
        script_->Call("MapObjects");
        return std::make_shared<testing::MapObjects>(script_);
    }
    Ptr<automation::ILayer> LayerFromID(const std::string& id) override {
        script_->Call("LayerFromID", id);
        auto it = script_->layers.find(id);
        if (it == script_->layers.end()) throw Error("Layer " + id + " not found");
        return std::make_shared<Layer>(script_, id, &it->second);
    }
    std::string GlobalIDToLocalID(const std::string& globalId, int number) override {
        script_->Call("GlobalIDToLocalID", globalId + "," + std::to_string(number));
        // The lookup key joins id and number with "|", while the reported call joins them with a
        // comma. A test scripts number 3 of layer "G" as "G|3".
        auto it = script_->globalIds.find(globalId + "|" + std::to_string(number));
        if (it == script_->globalIds.end()) throw Error("Global layer " + globalId + " not found");
        return it->second;
    }
    Ptr<automation::IRefBook> RefBookFromID(const std::string& id) override {
        script_->Call("RefBookFromID", id);
        auto it = script_->refBooks.find(id);
        if (it == script_->refBooks.end()) throw Error("Reference book " + id + " not found");
        return std::make_shared<RefBook>(script_, id, &it->second);
    }
    void PaintXml(automation::ISurface&, const std::string& paintText) override {
        script_->Call("PaintXml", paintText);
    }
    automation::MapExtent GetMapExtent() override {
        script_->Call("GetMapExtent");
        // An extent left unset in the script stands for a map without geometry, so this error path
        // needs no entry in failures.
        if (!script_->extent) throw Error("The map layers hold no geometry");
        return *script_->extent;
    }
    void PaintOutline(automation::ISurface&, const std::string& id,
                      std::span<const automation::OutlinePen> pens) override {
        // Builds the object's id followed by a comma, the colour, a space and the width for each
        // pen, in the order given. With no pens the text is the id alone.
        std::string args = id;
        for (const automation::OutlinePen& pen : pens) {
            char color[8];
            std::snprintf(color, sizeof color, "#%06X", static_cast<unsigned>(pen.rgb));
            args += std::string(",") + color + " " + FormatNumber(pen.widthMm);
        }
        script_->Call("PaintOutline", args);
    }
    // The scripted database's own system is the named one moved by
    // crsShift: x + shift one way, x - shift the other, at twice the scale.
    MovedPoint PointToDatabase(const std::string& crs, double x, double y) override {
        script_->Call("PointToDatabase", crs + "," + Num(x) + "," + Num(y));
        // With a crsShift of 100 the point (5, 7) becomes (105, 107) at scale 2. PointFromDatabase
        // takes it back to (5, 7) at scale 0.5, so a round trip restores the point and the two
        // scales multiply to 1.
        return {x + script_->crsShift, y + script_->crsShift, 2};
    }
    MovedPoint PointFromDatabase(const std::string& crs, double x, double y) override {
        script_->Call("PointFromDatabase", crs + "," + Num(x) + "," + Num(y));
        return {x - script_->crsShift, y - script_->crsShift, 0.5};
    }

private:
    ScriptPtr script_;
};

class Application : public automation::IApplication {
public:
    explicit Application(ScriptPtr script) : script_(std::move(script)) {}
    Ptr<automation::IDatabase> ActiveDb() override {
        script_->Call("ActiveDb");
        return std::make_shared<Database>(script_);
    }

private:
    ScriptPtr script_;
};

// The setters only report their value; nothing is stored. SemDataLocation and the other getters
// therefore go on returning what the script holds, even after the matching setter was called.
class Control : public automation::IControl {
public:
    explicit Control(ScriptPtr script) : script_(std::move(script)) {}
    void SetSpatialServer(const std::string& v) override { script_->Call("SetSpatialServer", v); }
    void SetSpatialDbId(const std::string& v) override { script_->Call("SetSpatialDbId", v); }
    void SetSpatialLogonName(const std::string& v) override { script_->Call("SetSpatialLogonName", v); }
    void SetSpatialLogonPassword(const std::string& v) override { script_->Call("SetSpatialLogonPassword", v); }
    std::string SemDataLocation() override { return Get("SemDataLocation", script_->semDataLocation); }
    void SetSemDataLocation(const std::string& v) override { script_->Call("SetSemDataLocation", v); }
    int SemDataLogonMode() override {
        script_->Call("SemDataLogonMode");
        return script_->semDataLogonMode;
    }
    void SetSemDataLogonMode(int v) override { script_->Call("SetSemDataLogonMode", std::to_string(v)); }
    std::string SemDataLogonName() override { return Get("SemDataLogonName", script_->semDataLogonName); }
    void SetSemDataLogonName(const std::string& v) override { script_->Call("SetSemDataLogonName", v); }
    std::string SemDataLogonPassword() override { return Get("SemDataLogonPassword", script_->semDataLogonPassword); }
    void SetSemDataLogonPassword(const std::string& v) override { script_->Call("SetSemDataLogonPassword", v); }
    std::string RastersLocation() override { return Get("RastersLocation", script_->rastersLocation); }
    void SetRastersLocation(const std::string& v) override { script_->Call("SetRastersLocation", v); }
    void SetDbActive(bool active) override { script_->Call("SetDbActive", active ? "true" : "false"); }
    Ptr<automation::IApplication> Orvex() override {
        script_->Call("Orvex");
        return std::make_shared<Application>(script_);
    }
    Ptr<automation::IPicture> CreatePicture() override {
        // Pictures and shapes are both reported as "CreateObject" and told apart by the argument,
        // so a test has to look for that name and not for CreatePicture or CreateShape.
        script_->Call("CreateObject", "2");
        return std::make_shared<Picture>(script_);
    }
    Ptr<automation::IShape> CreateShape() override {
        script_->Call("CreateObject", "0");
        return std::make_shared<Shape>(script_, ScriptedShape{});
    }

private:
    std::string Get(const char* name, const std::string& value) {
        script_->Call(name);
        return value;
    }
    ScriptPtr script_;
};

}  // namespace

void Script::Record(const std::string& name, std::string text) {
    // The text is stored before the failure is looked up, so a call made to fail still appears
    // among the calls. The failure entry is not used up: the same name throws each time until the
    // test removes it.
    calls.push_back(std::move(text));
    if (auto it = failures.find(name); it != failures.end()) throw Error(it->second);
}

// For failures narrower than a method name, with keys put together by the caller. It adds nothing
// to the calls.
void Script::FailIf(const std::string& key) const {
    if (auto it = failures.find(key); it != failures.end()) throw Error(it->second);
}

// Compares the start of the text only and keeps the order of the calls. The prefix "Navigate"
// therefore also takes texts beginning with "NavigateStretched" or "Navigator", and an empty
// prefix takes them all.
std::vector<std::string> Script::CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls)
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    return out;
}

// Returns a bare pointer that the caller has to own; MakeScriptedControl wraps it at once. The
// counter has to go up before the script is moved away, because the local pointer is empty
// afterwards.
automation::IControl* NewScriptedControl(std::shared_ptr<Script> script) {
    ++script->controlsCreated;
    return new Control(std::move(script));
}

automation::Ptr<automation::IControl> MakeScriptedControl(std::shared_ptr<Script> script) {
    return automation::Ptr<automation::IControl>(NewScriptedControl(std::move(script)));
}

ScopedScriptedControl::ScopedScriptedControl(std::shared_ptr<Script> script, const std::string& progId)
    : progId_(progId) {
    // The factory keeps its own reference to the script and passes on a copy each time, so all
    // controls created under this ProgID report to the same script, and controlsCreated counts
    // them.
    automation::RegisterControlFactory(progId_, [script] { return MakeScriptedControl(script); });
}

ScopedScriptedControl::~ScopedScriptedControl() {
    // Hands over an empty factory and does not put back one registered earlier under the same
    // ProgID, so a test that had its own must register it again after this scope.
    automation::RegisterControlFactory(progId_, nullptr);
}

}  // namespace orvex::testing
