// The map engine's automation objects over a Session.
#include "Engine.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>

#include "Cp1251.h"
#include "OrvexAutomation.h"
#include "Session.h"

namespace orvex::engine {
namespace {

using automation::ICollection;
using automation::Ptr;
using SessionPtr = std::shared_ptr<Session>;

// windows-1251 at the boundary, UTF-8 inside.
std::string Out(const std::string& utf8) {
    return Utf8ToCp1251(utf8);
}
std::string In(const std::string& cp1251) {
    return Cp1251ToUtf8(cp1251);
}

// The message must be UTF-8, since Out converts the whole text once on its way to the caller. Text
// that came from the caller is windows-1251 and has to pass through In before it is joined into a
// message, or its non-ASCII letters would be converted twice.
[[noreturn]] void Fail(const std::string& utf8Message) {
    throw std::runtime_error(Out(utf8Message));
}

// A zero-based snapshot: the vector of pointers is the list's own, while the items are shared with
// whoever built it. An item added to the source afterwards does not show here, but a change made
// inside an item does.
template <typename T>
class List : public ICollection<T> {
public:
    explicit List(std::vector<Ptr<T>> items) : items_(std::move(items)) {}
    int Count() override { return static_cast<int>(items_.size()); }
    Ptr<T> Item(int index) override {
        // The test for a negative index comes before the cast to size_t, which would turn -1 into
        // a huge position. An empty list rejects every index.
        if (index < 0 || index >= static_cast<int>(items_.size()))
            Fail("Index " + std::to_string(index) + " is out of range 0.." + std::to_string(items_.size()) + "-1");
        return items_[static_cast<std::size_t>(index)];
    }

private:
    std::vector<Ptr<T>> items_;
};

// ---- object identifiers ----------------------------------------------------

// An object identifier is the decimal text of a feature id.
std::optional<std::int64_t> ParseFid(const std::string& id) {
    std::int64_t fid = 0;
    // from_chars skips no spaces, takes no leading plus, and reports a number beyond 64 bits
    // through ec. It can also stop early without an error, so the check below needs end to reach
    // the end of the text: "42" gives 42, while "42a" stops at the a and gives nullopt.
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), fid);
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return fid;
}

// ---- geometry --------------------------------------------------------------

// One outline part in the engine's axis order (x northing, y easting).
class Part : public automation::IContour {
public:
    // These are map axes, so Vertices and ToGeometry each swap x and y when they cross to or from
    // GDAL. The convexity is kept and returned as given; ToGeometry does not carry it over.
    struct Vertex {
        double x, y, convexity;
    };
    Part(bool closed, std::vector<Vertex> vertices) : closed_(closed), vertices_(std::move(vertices)) {}
    bool Closed() override { return closed_; }
    void SetClosed(bool closed) override { closed_ = closed; }
    int VertexCount() override { return static_cast<int>(vertices_.size()); }
    void GetVertex(int index, double& x, double& y, double& convexity) override {
        if (index < 0 || index >= VertexCount()) Fail("Vertex " + std::to_string(index) + " is out of range");
        const Vertex& v = vertices_[static_cast<std::size_t>(index)];
        x = v.x;
        y = v.y;
        convexity = v.convexity;
    }
    // An index outside 0..count appends instead of failing, unlike in GetVertex. With three
    // vertices, index 1 puts the new one between the first and the second, while -1 and 9 both put
    // it at the end.
    void InsertVertex(int index, double x, double y, double convexity) override {
        if (index < 0 || index > VertexCount())
            vertices_.push_back({x, y, convexity});
        else
            vertices_.insert(vertices_.begin() + index, {x, y, convexity});
    }
    const std::vector<Vertex>& Vertices() const { return vertices_; }
    bool IsClosed() const { return closed_; }

private:
    bool closed_;
    std::vector<Vertex> vertices_;
};

// Contour and Insert hand out pointers to the very Part objects the shape holds, so vertices a
// caller adds through them are what ToGeometry later reads from Parts.
class Shape : public automation::IShape {
public:
    Shape() = default;
    explicit Shape(std::vector<Ptr<Part>> parts) : parts_(std::move(parts)) {}
    bool DefineGeometry() override { return true; }
    Ptr<ICollection<automation::IContour>> Contour() override {
        // The copy turns Ptr<Part> into the interface pointers List needs; the parts themselves
        // are not copied. A part inserted later is missing from a list handed out earlier.
        return std::make_shared<List<automation::IContour>>(
            std::vector<Ptr<automation::IContour>>(parts_.begin(), parts_.end()));
    }
    // The new part is open and empty, and the caller fills it through the returned pointer. As
    // with vertices, an index outside 0..count appends.
    Ptr<automation::IContour> Insert(int index) override {
        auto part = std::make_shared<Part>(false, std::vector<Part::Vertex>{});
        if (index < 0 || index > static_cast<int>(parts_.size()))
            parts_.push_back(part);
        else
            parts_.insert(parts_.begin() + index, part);
        return part;
    }
    const std::vector<Ptr<Part>>& Parts() const { return parts_; }

private:
    std::vector<Ptr<Part>> parts_;
};

// Swaps the axes: a GDAL point (30, 60) becomes x = 60, y = 30. The closing point that repeats a
// ring's start is kept, so a square ring gives five vertices.
std::vector<Part::Vertex> Vertices(const OGRSimpleCurve& curve) {
    std::vector<Part::Vertex> out;
    out.reserve(static_cast<std::size_t>(curve.getNumPoints()));
    for (int i = 0; i < curve.getNumPoints(); ++i) out.push_back({curve.getY(i), curve.getX(i), 0});
    return out;
}

// One shape per polygon, line or point of the geometry.
void AddShapes(const OGRGeometry& geometry, std::vector<Ptr<automation::IShape>>& shapes) {
    // Dropping the Z and M flags lets a 3D polygon take the same branch as a flat one.
    const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
    // Multipolygons, multilines and multipoints are subtypes of the collection, so they are taken
    // apart here too: a multipolygon of three polygons adds three shapes. The recursion also
    // covers collections inside collections.
    if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
        const auto& collection = *geometry.toGeometryCollection();
        for (const OGRGeometry* part : collection) AddShapes(*part, shapes);
        return;
    }
    std::vector<Ptr<Part>> parts;
    if (type == wkbPolygon) {
        // The outer ring comes first and the holes follow, all as closed parts of one shape.
        for (const OGRLinearRing* ring : *geometry.toPolygon())
            parts.push_back(std::make_shared<Part>(true, Vertices(*ring)));
    } else if (type == wkbLineString) {
        parts.push_back(std::make_shared<Part>(false, Vertices(*geometry.toLineString())));
    } else if (type == wkbPoint) {
        const OGRPoint& p = *geometry.toPoint();
        parts.push_back(std::make_shared<Part>(false, std::vector<Part::Vertex>{{p.getY(), p.getX(), 0}}));
    } else {
        return;  // curves and surfaces of other kinds are not drawn as outlines
    }
    shapes.push_back(std::make_shared<Shape>(std::move(parts)));
}

// The contour in GDAL's axis order: a closed part of three or more vertices
// is a polygon ring, a closed part of two a segment, an open part a line, a
// single vertex a point.
std::unique_ptr<OGRGeometry> ToGeometry(automation::IShape& shape) {
    // Parts() belongs to Shape and not to the interface, so a contour from another implementation
    // cannot be read and is refused.
    auto* ours = dynamic_cast<Shape*>(&shape);
    if (ours == nullptr) Fail("The contour was not made by this map engine");
    auto collection = std::make_unique<OGRGeometryCollection>();
    for (const auto& part : ours->Parts()) {
        const auto& v = part->Vertices();
        // An empty part, such as one just made by Insert, adds nothing. If no part has a vertex,
        // the collection stays empty and the call fails below.
        if (v.empty()) continue;
        if (v.size() == 1) {
            collection->addGeometryDirectly(new OGRPoint(v[0].y, v[0].x));
        } else if (part->IsClosed() && v.size() >= 3) {
            // The Directly calls pass ownership on, ring to polygon and polygon to collection, so
            // nothing is deleted by hand. closeRings repeats the first point at the end when the
            // two differ: three distinct vertices give four ring points, and a contour that
            // already ends at its start gets no extra one.
            auto* ring = new OGRLinearRing();
            for (const auto& p : v) ring->addPoint(p.y, p.x);
            ring->closeRings();
            auto* polygon = new OGRPolygon();
            polygon->addRingDirectly(ring);
            collection->addGeometryDirectly(polygon);
        } else {
            auto* line = new OGRLineString();
            for (const auto& p : v) line->addPoint(p.y, p.x);
            collection->addGeometryDirectly(line);
        }
    }
    if (collection->getNumGeometries() == 0) Fail("The contour has no vertices");
    // A lone geometry is returned as itself, not as a collection of one. It is cloned because the
    // collection deletes its members when it goes out of scope here.
    if (collection->getNumGeometries() == 1)
        return std::unique_ptr<OGRGeometry>(collection->getGeometryRef(0)->clone());
    return collection;
}

class MapObject : public automation::IMapObject {
public:
    // A missing geometry is not an error: the object keeps zero bounds and an empty shape list.
    explicit MapObject(const OGRGeometry* geometry) {
        if (geometry == nullptr || geometry->IsEmpty()) return;
        OGREnvelope e;
        // An envelope of x 10..20 and y 50..60 gives X1 = 50, X2 = 60, Y1 = 10 and Y2 = 20. It
        // covers the whole geometry, including kinds AddShapes leaves out, so the bounds can be
        // set while Shapes is empty.
        geometry->getEnvelope(&e);
        // Map X is the northing (GDAL's y), map Y the easting (GDAL's x).
        x1_ = e.MinY;
        x2_ = e.MaxY;
        y1_ = e.MinX;
        y2_ = e.MaxX;
        AddShapes(*geometry, shapes_);
    }
    double X1() override { return x1_; }
    double X2() override { return x2_; }
    double Y1() override { return y1_; }
    double Y2() override { return y2_; }
    Ptr<ICollection<automation::IShape>> Shapes() override {
        return std::make_shared<List<automation::IShape>>(shapes_);
    }

private:
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
    std::vector<Ptr<automation::IShape>> shapes_;
};

// ---- data queries ----------------------------------------------------------

using Row = std::shared_ptr<const std::vector<std::string>>;  // display texts of one row
using Names = std::shared_ptr<const std::vector<std::string>>;

// A view of one text with no ownership of its own: value_ points into the row that the enclosing
// Fields keeps alive, and Attach must have set it before DisplayValue is called.
class Field : public automation::IField {
public:
    std::string DisplayValue() override { return *value_; }
    const std::string* value_ = nullptr;  // in the row its Fields holds
};

// The fields of one row. The Field items live inside, so handing one out
// costs no allocation: its pointer shares this object's ownership.
class Fields : public automation::IFields, public std::enable_shared_from_this<Fields> {
public:
    Fields(Names names, Row row) : names_(std::move(names)) { Attach(std::move(row)); }
    // Points the fields at another row (a cursor reuses an object nobody holds).
    void Attach(Row row) {
        // The row is replaced first because the items must point into the new one; a null row
        // leaves no items. Items are overwritten in place, so a pointer from an earlier Item call
        // would be affected. That is why the cursor re-attaches only an object nobody else holds.
        row_ = std::move(row);
        items_.resize(row_ ? row_->size() : 0);
        for (std::size_t i = 0; i < items_.size(); ++i) items_[i].value_ = &(*row_)[i];
    }
    int Count() override { return static_cast<int>(items_.size()); }
    Ptr<automation::IField> Item(int index) override {
        if (index < 0 || index >= Count()) Fail("Field index " + std::to_string(index) + " is out of range");
        // This pointer addresses the item but counts as an owner of the whole Fields. A caller
        // that keeps one field therefore keeps the row alive and raises the use count that
        // RowCursor::Advance tests. It requires the Fields object itself to be owned by a
        // shared_ptr.
        return Ptr<automation::IField>(shared_from_this(), &items_[static_cast<std::size_t>(index)]);
    }
    // Names are compared byte for byte, so case matters, and the first of two equal names wins.
    // The position in names_ is used as the position in the row, so both must keep the same order.
    Ptr<automation::IField> ItemByName(const std::string& name) override {
        for (std::size_t i = 0; i < names_->size(); ++i)
            if ((*names_)[i] == name) return Item(static_cast<int>(i));
        Fail("No field \"" + In(name) + "\" in the row");
    }

private:
    Names names_;  // windows-1251
    Row row_;
    std::vector<Field> items_;
};

// The cursor stands on the first row as soon as it is built, or at its end if there is none. A
// caller tests Eof, reads ObjectID or Fields, then calls MoveNext. The reading methods all depend
// on current_, which Advance alone changes.
class RowCursor : public automation::ICursor {
public:
    RowCursor(std::unique_ptr<SqlRows> rows, std::vector<std::string> names)
        : rows_(std::move(rows)), names_(std::make_shared<const std::vector<std::string>>(std::move(names))) {
        Advance();
    }
    bool Eof() override { return !current_; }
    void MoveNext() override {
        // At the end this does nothing, so SqlRows is not stepped again after it has reported no
        // further row.
        if (current_) Advance();
    }
    std::string ObjectID() override {
        // The id is the text of the selected column named exactly ID. A query that leaves the
        // column out can still be read through Fields.
        for (std::size_t i = 0; i < names_->size(); ++i)
            if ((*names_)[i] == "ID") return Current()->at(i);
        Fail("The query has no column ID");
    }
    Ptr<automation::IFields> Fields() override {
        // A new object is made at first, or when a caller kept the last one. An object nobody else
        // held is pointed at the current row, and a repeated call on the same row returns the same
        // object. Past the end Current() fails in either branch.
        if (!fields_)
            fields_ = std::make_shared<engine::Fields>(names_, Current());
        else if (fieldsStale_)
            fields_->Attach(Current());
        fieldsStale_ = false;
        return fields_;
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
        // This must come before the test of current_ below: the fields hold a second reference to
        // the row, and with it in place the count would be 2 and the storage would not be reused.
        if (fields_) fields_->Attach(nullptr);
        fieldsStale_ = true;
        std::shared_ptr<std::vector<std::string>> row;
        // The vector was created non-const below, so casting const away is allowed, and a count of
        // one means no caller can see it being overwritten. A caller that keeps the fields of row
        // 1 goes on seeing row 1, and row 2 gets a new vector.
        if (current_ && current_.use_count() == 1) row = std::const_pointer_cast<std::vector<std::string>>(current_);
        // Cleared before the read, so the cursor is at its end if Next finds nothing; the local
        // row still holds any storage to reuse.
        current_.reset();
        if (!rows_->Next()) return;
        if (!row) row = std::make_shared<std::vector<std::string>>();
        row->resize(rows_->ColumnCount());
        for (std::size_t i = 0; i < row->size(); ++i) {
            rows_->DisplayText(i, (*row)[i]);
            Utf8ToCp1251InPlace((*row)[i]);
        }
        current_ = std::move(row);
    }

    std::unique_ptr<SqlRows> rows_;
    Names names_;
    Row current_;                             // null past the last row
    std::shared_ptr<engine::Fields> fields_;  // the fields last handed out
    bool fieldsStale_ = true;                 // fields_ does not show current_ yet
};

// The forms the server builds, and nothing else:
//   columns:   t.[NAME] items joined by ","
//   condition: empty, or t.[NAME] = "TEXT" with a double quote inside TEXT doubled
class QueryParser {
public:
    static std::vector<std::string> Columns(const std::string& text) {
        std::vector<std::string> names;
        // Name leaves p just behind the "]". For t.[A],t.[B] it goes from 0 to 5, the comma, then
        // 6, then 11, the end. The loop runs at least once, so an empty text fails in Name, and so
        // does a trailing comma.
        std::size_t p = 0;
        do {
            if (p > 0) ++p;  // the ","
            names.push_back(Name(text, p, "column list"));
        } while (p < text.size() && text[p] == ',');
        if (p != text.size()) Unknown("column list", text, p);
        return names;
    }
    static std::pair<std::string, std::string> Condition(const std::string& text) {
        // For t.[A] = "x""y" Name stops at 5, the value starts at 9, and the result is the pair A
        // and x"y.
        std::size_t p = 0;
        std::string column = Name(text, p, "condition");
        if (text.compare(p, 4, " = \"") != 0) Unknown("condition", text, p);
        p += 4;
        std::string value;
        while (true) {
            // Reached when the text ends before a closing quote.
            if (p >= text.size()) Unknown("condition", text, p);
            if (text[p] == '"') {
                if (p + 1 < text.size() && text[p + 1] == '"') {
                    value += '"';
                    p += 2;
                    continue;
                }
                ++p;
                break;
            }
            value += text[p++];
        }
        // The closing quote must be the last character, so a second condition joined on behind it
        // is refused instead of being silently dropped.
        if (p != text.size()) Unknown("condition", text, p);
        return {column, value};
    }

private:
    static std::string Name(const std::string& text, std::size_t& p, const char* what) {
        // Comparing at the very end of the text gives a mismatch, not an exception, so a missing
        // name is reported through Unknown. Callers must keep p no greater than the text's size.
        if (text.compare(p, 3, "t.[") != 0) Unknown(what, text, p);
        // The name ends at the first "]", so a column name containing that character cannot be
        // written in this form. An empty t.[] is refused.
        const std::size_t close = text.find(']', p + 3);
        if (close == std::string::npos || close == p + 3) Unknown(what, text, p);
        std::string name = text.substr(p + 3, close - p - 3);
        p = close + 1;
        return name;
    }
    [[noreturn]] static void Unknown(const char* what, const std::string& text, std::size_t p) {
        Fail(std::string("SelectData does not understand the ") + what + " \"" + In(text) + "\" at \"" +
             In(text.substr(std::min(p, text.size()))) + "\"");
    }
};

// SelectData takes the caller's two texts apart, checks each column name against the table, and
// wraps the result in a cursor. Select receives names that exist in the table and the compared
// value as a separate argument, not the caller's condition text.
class DataTable : public automation::IDataTable {
public:
    DataTable(SessionPtr session, std::string table) : session_(std::move(session)), table_(std::move(table)) {}
    Ptr<automation::ICursor> SelectData(const std::string& columns, const std::string& condition) override {
        // The names are kept in two encodings: windows-1251 for the cursor, where ItemByName
        // compares them with the caller's text, and UTF-8 for the session.
        const std::vector<std::string> names = QueryParser::Columns(columns);
        const std::vector<std::string> real = session_->SemanticData().Columns(table_);
        std::vector<std::string> utf8;
        for (const auto& name : names) utf8.push_back(Checked(In(name), real));
        std::string whereColumn;
        // No value means no condition. A condition such as t.[A] = "" gives a value that is
        // present but empty, so the two cases stay apart.
        std::optional<std::string> whereValue;
        if (!condition.empty()) {
            auto [column, value] = QueryParser::Condition(condition);
            whereColumn = Checked(In(column), real);
            whereValue = In(value);
        }
        return std::make_shared<RowCursor>(session_->SemanticData().Select(table_, utf8, whereColumn, whereValue),
                                           names);
    }

private:
    // The match is exact. The result refers to an element of real, so real must outlive it;
    // SelectData copies it at once.
    const std::string& Checked(const std::string& name, const std::vector<std::string>& real) const {
        for (const auto& column : real)
            if (column == name) return column;
        Fail("No column \"" + name + "\" in table \"" + table_ + "\"");
    }
    SessionPtr session_;
    std::string table_;  // UTF-8
};

// ---- the catalogue ---------------------------------------------------------

class FieldInfo : public automation::IFieldInfo {
public:
    // The entry is copied, so this object needs no share of the session, unlike SemTable and
    // Layer.
    explicit FieldInfo(const FieldEntry& f) : field_(f) {}
    std::string FieldName() override { return Out(field_.fieldName); }
    std::string Caption() override { return Out(field_.caption); }
    std::string RefBookID() override { return Out(field_.refBookId); }
    std::string RefBookDisplayFields() override { return Out(field_.refBookDisplayFields); }
    std::string RefBookKeyField() override { return Out(field_.refBookKeyField); }

private:
    FieldEntry field_;
};

// The share of the session does more than serve queries: table_ refers to an entry inside the
// session, and session_ keeps that entry alive even after the control has closed the database.
class SemTable : public automation::ISemTable {
public:
    SemTable(SessionPtr session, const SemTableEntry& table) : session_(std::move(session)), table_(table) {
        for (const auto& f : table.fields) fields_.push_back(std::make_shared<FieldInfo>(f));
    }
    std::string Id() override { return Out(table_.id); }
    std::string Name() override { return Out(table_.name); }
    std::string SemDbTableName() override { return Out(table_.tableName); }
    Ptr<automation::IDataTable> SemDbTable() override {
        return std::make_shared<DataTable>(session_, table_.tableName);
    }
    Ptr<ICollection<automation::IFieldInfo>> FieldInfos() override {
        return std::make_shared<List<automation::IFieldInfo>>(fields_);
    }

private:
    SessionPtr session_;
    const SemTableEntry& table_;                       // lives with the session
    std::vector<Ptr<automation::IFieldInfo>> fields_;  // the same objects at every call
};

// The tables are built once, each with its own share of the session, so a caller may drop the
// layer and keep a table. SemTables returns a new list of the same objects at each call.
class Layer : public automation::ILayer {
public:
    Layer(SessionPtr session, const LayerEntry& layer) : session_(std::move(session)), layer_(layer) {
        for (const auto& t : layer.semTables) tables_.push_back(std::make_shared<SemTable>(session_, t));
    }
    std::string ID() override { return Out(layer_.id); }
    std::string Name() override { return Out(layer_.name); }
    Ptr<ICollection<automation::ISemTable>> SemTables() override {
        return std::make_shared<List<automation::ISemTable>>(tables_);
    }

private:
    SessionPtr session_;
    const LayerEntry& layer_;
    std::vector<Ptr<automation::ISemTable>> tables_;
};

// Holds the table name by value and reads it through the same DataTable as a layer's semantic
// table, with the same forms of columns and condition.
class RefBook : public automation::IRefBook {
public:
    RefBook(SessionPtr session, std::string table) : session_(std::move(session)), table_(std::move(table)) {}
    Ptr<automation::IDataTable> SemDbTable() override { return std::make_shared<DataTable>(session_, table_); }

private:
    SessionPtr session_;
    std::string table_;
};

// ---- map objects -----------------------------------------------------------

class IdCursor : public automation::ICursor {
public:
    // Walks identifiers collected beforehand, so moving on reads nothing from the database and an
    // empty vector is at its end from the start.
    explicit IdCursor(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
    bool Eof() override { return next_ >= ids_.size(); }
    void MoveNext() override { ++next_; }
    std::string ObjectID() override {
        if (Eof()) Fail("The cursor is past its last row");
        return std::to_string(ids_[next_]);
    }
    // Presents the identifier as a row with the single column ID, so it can be read by name as
    // well. Past the end ObjectID fails, and no row is built.
    Ptr<automation::IFields> Fields() override {
        return std::make_shared<engine::Fields>(std::make_shared<const std::vector<std::string>>(1, "ID"),
                                                std::make_shared<const std::vector<std::string>>(1, ObjectID()));
    }

private:
    std::vector<std::int64_t> ids_;
    std::size_t next_ = 0;
};

// An identifier carries no layer, so the session finds the layer from the number alone. The other
// methods that take an identifier go through LayerOf, which fails where IsObjectExists answers
// false.
class MapObjects : public automation::IMapObjects {
public:
    explicit MapObjects(SessionPtr session) : session_(std::move(session)) {}

    bool IsObjectExists(const std::string& id) override {
        const auto fid = ParseFid(id);
        return fid && session_->LayerOfObject(*fid) != nullptr;
    }
    Ptr<automation::IMapObject> GetObject(const std::string& id) override {
        const LayerEntry& layer = LayerOf(id);
        // LayerOf has already failed for a text that ParseFid rejects, so the second parse has a
        // value. If no feature comes back, the object has zero bounds and no shapes.
        OGRFeatureUniquePtr feature(layer.ogr->GetFeature(*ParseFid(id)));
        return std::make_shared<MapObject>(feature ? feature->GetGeometryRef() : nullptr);
    }
    std::string LayerIDFromObjectID(const std::string& id) override { return Out(LayerOf(id).id); }

    Ptr<automation::ICursor> QueryByContour(const std::vector<std::string>& layerIds, automation::IShape& contour, int,
                                            int) override {
        const std::unique_ptr<OGRGeometry> area = ToGeometry(contour);
        std::vector<std::int64_t> found;
        for (const auto& id : layerIds) {
            const LayerEntry* layer = session_->FindLayer(In(id));
            if (layer == nullptr) Fail("No layer \"" + In(id) + "\"");
            if (layer->ogr == nullptr) continue;  // rasters hold no objects
            std::vector<std::int64_t> ids;
            layer->ogr->SetSpatialFilter(area.get());  // the spatial index narrows to the area's envelope
            layer->ogr->ResetReading();
            while (OGRFeatureUniquePtr feature{layer->ogr->GetNextFeature()}) {
                const OGRGeometry* g = feature->GetGeometryRef();
                // The envelope of a slanted contour also covers ground outside it, so this exact
                // test decides. Objects without a geometry are left out.
                if (g != nullptr && g->Intersects(area.get())) ids.push_back(feature->GetFID());
            }
            // The OGR layer belongs to the session and is used by other calls; a filter left on it
            // would hide objects from later reads.
            layer->ogr->SetSpatialFilter(nullptr);
            // Order holds within a layer, while the layers follow the caller's order: hits 9 and 4
            // in the first and 6 in the second give 4, 9, 6. A layer named twice gives its objects
            // twice.
            std::sort(ids.begin(), ids.end());
            found.insert(found.end(), ids.begin(), ids.end());
        }
        return std::make_shared<IdCursor>(std::move(found));
    }

private:
    const LayerEntry& LayerOf(const std::string& id) {
        const auto fid = ParseFid(id);
        const LayerEntry* layer = fid ? session_->LayerOfObject(*fid) : nullptr;
        if (layer == nullptr) Fail("No map object \"" + In(id) + "\"");
        return *layer;
    }
    SessionPtr session_;
};

// Holds nothing but the session. The objects it returns take their own share, so they stay usable
// after the Database is dropped.
class Database : public automation::IDatabase {
public:
    explicit Database(SessionPtr session) : session_(std::move(session)) {}
    Ptr<automation::IMapObjects> MapObjects() override { return std::make_shared<engine::MapObjects>(session_); }
    Ptr<automation::ILayer> LayerFromID(const std::string& id) override {
        const LayerEntry* layer = session_->FindLayer(In(id));
        if (layer == nullptr) Fail("No layer \"" + In(id) + "\"");
        return std::make_shared<Layer>(session_, *layer);
    }
    std::string GlobalIDToLocalID(const std::string& globalId, int number) override {
        const std::string wanted = In(globalId);
        // The size test must come before std::equal, which reads as many characters from
        // layer.globalId as wanted has. Both sides pass through UpperLatin, and the first layer
        // that matches wins.
        for (const auto& layer : session_->Layers())
            if (layer.globalNumber == number && layer.globalId.size() == wanted.size() &&
                std::equal(wanted.begin(), wanted.end(), layer.globalId.begin(),
                           [](char a, char b) { return UpperLatin(a) == UpperLatin(b); }))
                return Out(layer.id);
        Fail("No layer with the global identifier " + wanted + " and number " + std::to_string(number));
    }
    Ptr<automation::IRefBook> RefBookFromID(const std::string& id) override {
        const std::string* table = session_->RefBookTable(In(id));
        if (table == nullptr) Fail("No reference book \"" + In(id) + "\"");
        return std::make_shared<RefBook>(session_, *table);
    }
    void PaintXml(automation::ISurface&, const std::string&) override {
        Fail("Drawing is not supported by this build of the map engine");
    }

private:
    SessionPtr session_;
};

class Application : public automation::IApplication {
public:
    explicit Application(SessionPtr session) : session_(std::move(session)) {}
    Ptr<automation::IDatabase> ActiveDb() override { return std::make_shared<Database>(session_); }

private:
    SessionPtr session_;
};

// Collects the settings, opens a Session from them, and hands it on through Orvex. The settings
// must be written before SetDbActive(true), and that must come before Orvex, which fails while
// session_ is null.
class Control : public automation::IControl {
public:
    void SetSpatialServer(const std::string& v) override { settings_.spatialServer = In(v); }
    void SetSpatialDbId(const std::string& v) override { settings_.spatialDbId = In(v); }
    void SetSpatialLogonName(const std::string& v) override { settings_.spatialLogonName = In(v); }
    void SetSpatialLogonPassword(const std::string& v) override { settings_.spatialLogonPassword = In(v); }
    std::string SemDataLocation() override { return Out(settings_.semDataLocation); }
    void SetSemDataLocation(const std::string& v) override { settings_.semDataLocation = In(v); }
    int SemDataLogonMode() override { return settings_.semDataLogonMode; }
    void SetSemDataLogonMode(int v) override { settings_.semDataLogonMode = v; }
    std::string SemDataLogonName() override { return Out(settings_.semDataLogonName); }
    void SetSemDataLogonName(const std::string& v) override { settings_.semDataLogonName = In(v); }
    std::string SemDataLogonPassword() override { return Out(settings_.semDataLogonPassword); }
    void SetSemDataLogonPassword(const std::string& v) override { settings_.semDataLogonPassword = In(v); }
    std::string RastersLocation() override { return Out(settings_.rastersLocation); }
    void SetRastersLocation(const std::string& v) override { settings_.rastersLocation = In(v); }
    void SetDbActive(bool active) override {
        // Gives up this control's share. Objects handed out earlier hold their own, so the session
        // lives until the last of them is gone.
        if (!active) {
            session_.reset();
            return;
        }
        // With a session already open this does nothing, so changed settings need DbActive false
        // and then true to take effect. If the constructor throws, session_ stays null and the
        // control still counts as closed.
        if (!session_) session_ = std::make_shared<Session>(settings_);
    }
    Ptr<automation::IApplication> Orvex() override { return std::make_shared<Application>(Open()); }
    Ptr<automation::IPicture> CreatePicture() override {
        Fail("Drawing is not supported by this build of the map engine");
    }
    // A shape has no tie to the session, so a contour can be built before the database is opened.
    Ptr<automation::IShape> CreateShape() override { return std::make_shared<Shape>(); }

private:
    SessionPtr Open() {
        if (!session_) Fail("The database is not open (DbActive is false)");
        return session_;
    }
    ConnectionSettings settings_;
    SessionPtr session_;
};

}  // namespace

// The control has no session yet, so Orvex fails until the caller has activated the database.
automation::IControl* NewControl() {
    return new Control();
}

}  // namespace orvex::engine
