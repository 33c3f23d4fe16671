// The automation interface of the GIS component: the one seam between the
// server and any GIS.
//
// Each automation object of the component is one abstract class here. Every
// call may fail; a failure is an Error carrying the component's message,
// which callers let propagate. Objects are handed out as shared pointers: an
// object keeps alive whatever it needs, so a caller may drop its parents
// (a cursor may outlive its table, a contour its shape).
//
// All objects of one control object are created and used by one thread only
// (the server's worker thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::automation {

template <typename T>
using Ptr = std::shared_ptr<T>;

// A collection with Count and items indexed from 0.
template <typename T>
class ICollection {
public:
    virtual ~ICollection() = default;
    virtual int Count() = 0;
    virtual Ptr<T> Item(int index) = 0;
};

class INavigator {
public:
    virtual ~INavigator() = default;
    virtual void SetXAngle(double radians) = 0;
    virtual void SetYMirror(bool mirror) = 0;
    virtual void Navigate(double centerX, double centerY, double zoomScale) = 0;
    // The coordinate system of the view's map coordinates, "EPSG:<code>" or
    // "CRS:84", set before Navigate; the layers are moved into it as they
    // are drawn. Without it, the layers' own. An unknown one fails.
    virtual void SetCrs(const std::string& crs) = 0;
    // As Navigate, with the picture's vertical axis at a scale of its own,
    // so that a map box fills a picture of another aspect; pens, symbols and
    // labels keep the sizes that zoomScale gives them.
    virtual void NavigateStretched(double centerX, double centerY, double zoomScale, double verticalZoomScale) = 0;
};

class ISurface {
public:
    virtual ~ISurface() = default;
    virtual Ptr<INavigator> Navigator() = 0;
};

// Picture file formats of IPicture::Data: the codes, and their names in
// this table, the one list of them. A code that is not in it names no format.
enum PictureFormat : int { kBmp = 0, kJpeg = 1, kGif = 2, kEmf = 3, kPng = 4 };
struct PictureFormatName {
    PictureFormat code;
    std::string_view name;
};
inline constexpr PictureFormatName kPictureFormats[] = {
    {kBmp, "BMP"}, {kJpeg, "JPEG"}, {kGif, "GIF"}, {kEmf, "EMF"}, {kPng, "PNG"}};
// The entry of a code, or null.
constexpr const PictureFormatName* FindPictureFormat(int code) {
    for (const PictureFormatName& format : kPictureFormats)
        if (format.code == code) return &format;
    return nullptr;
}

class IPicture {
public:
    virtual ~IPicture() = default;
    virtual void SetWidth(int pixels) = 0;
    virtual void SetHeight(int pixels) = 0;
    virtual void SetResolutionX(int dpi) = 0;
    virtual void SetResolutionY(int dpi) = 0;
    virtual Ptr<ISurface> Surface() = 0;
    // What the map is drawn on: opaque white unless set. A transparent
    // ground shows in PNG (alpha) and GIF (a transparent colour); the other
    // formats are drawn on the colour (0xRRGGBB) instead.
    virtual void SetBackground(bool transparent, std::uint32_t rgb) = 0;
    // The picture file in the given format; other codes fail.
    virtual std::vector<std::uint8_t> Data(int format) = 0;
    // A file of a rectangle of the picture (left, top, width, height in
    // pixels, inside it) in a raster format: the picture is drawn once for
    // all its rectangles while nothing more is drawn on it. EMF fails.
    virtual std::vector<std::uint8_t> RegionData(int format, int left, int top, int width, int height) = 0;
};

// One outline part of a shape.
class IContour {
public:
    virtual ~IContour() = default;
    virtual bool Closed() = 0;
    virtual void SetClosed(bool closed) = 0;
    virtual int VertexCount() = 0;
    virtual void GetVertex(int index, double& x, double& y, double& convexity) = 0;
    // index -1 appends.
    virtual void InsertVertex(int index, double x, double y, double convexity) = 0;
};

class IShape {
public:
    virtual ~IShape() = default;
    // True when Contour is part of the object's geometry.
    virtual bool DefineGeometry() = 0;
    virtual Ptr<ICollection<IContour>> Contour() = 0;
    // index -1 appends a new part and returns it.
    virtual Ptr<IContour> Insert(int index) = 0;
};

class IMapObject {
public:
    virtual ~IMapObject() = default;
    virtual double X1() = 0;
    virtual double X2() = 0;
    virtual double Y1() = 0;
    virtual double Y2() = 0;
    virtual Ptr<ICollection<IShape>> Shapes() = 0;
};

class IField {
public:
    virtual ~IField() = default;
    virtual std::string DisplayValue() = 0;
};

class IFields : public ICollection<IField> {
public:
    virtual Ptr<IField> ItemByName(const std::string& name) = 0;
};

class ICursor {
public:
    virtual ~ICursor() = default;
    virtual bool Eof() = 0;
    virtual void MoveNext() = 0;
    virtual std::string ObjectID() = 0;
    virtual Ptr<IFields> Fields() = 0;
    // The display values of one row, in the order of the selected columns;
    // they live until the visitor returns.
    using RowVisitor = std::function<void(std::span<const std::string_view> values)>;
    // For a reader that goes through every row: hands the values of the
    // current row and of each row after it to visit, in order, as Fields
    // would give them, and leaves the cursor at its end (also when visit
    // fails, which ends the reading with visit's failure).
    virtual void ReadRows(const RowVisitor& visit) = 0;
};

class IDataTable {
public:
    virtual ~IDataTable() = default;
    // A cursor over the rows that meet condition, giving the listed columns.
    // The component's third argument is always Null and is left out here.
    virtual Ptr<ICursor> SelectData(const std::string& columns, const std::string& condition) = 0;
};

class IFieldInfo {
public:
    virtual ~IFieldInfo() = default;
    virtual std::string FieldName() = 0;
    virtual std::string Caption() = 0;
    virtual std::string RefBookID() = 0;             // empty when the field has no reference book
    virtual std::string RefBookDisplayFields() = 0;  // names joined by ";"
    virtual std::string RefBookKeyField() = 0;
};

class ISemTable {
public:
    virtual ~ISemTable() = default;
    virtual std::string Id() = 0;
    virtual std::string Name() = 0;
    virtual std::string SemDbTableName() = 0;
    virtual Ptr<IDataTable> SemDbTable() = 0;
    virtual Ptr<ICollection<IFieldInfo>> FieldInfos() = 0;
};

class ILayer {
public:
    virtual ~ILayer() = default;
    virtual std::string ID() = 0;
    virtual std::string Name() = 0;
    virtual Ptr<ICollection<ISemTable>> SemTables() = 0;
};

class IRefBook {
public:
    virtual ~IRefBook() = default;
    virtual Ptr<IDataTable> SemDbTable() = 0;
};

class IMapObjects {
public:
    virtual ~IMapObjects() = default;
    virtual bool IsObjectExists(const std::string& id) = 0;
    virtual Ptr<IMapObject> GetObject(const std::string& id) = 0;
    virtual std::string LayerIDFromObjectID(const std::string& id) = 0;
    // The objects of the listed layers that the contour meets.
    virtual Ptr<ICursor> QueryByContour(const std::vector<std::string>& layerIds, IShape& contour, int mode1,
                                        int mode2) = 0;
    // For a run of lookups: while the returned object lives, IsObjectExists,
    // GetObject and LayerIDFromObjectID may share reads of the database (they
    // are renewed every few milliseconds, so that others writing the database
    // wait no longer).
    virtual std::shared_ptr<void> ShareReads() = 0;
};

// Where the map layers of a database lie.
struct MapExtent {
    int epsg = 0;  // the EPSG code of the layers' coordinate system
    // Whether that system, as EPSG defines it, names the northing (or the
    // latitude) first, as EPSG:4326 does; most projected systems name the
    // easting first.
    bool northingFirst = false;
    // The union of the layers' boxes, in map axes (X the northing, Y the easting).
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // The same box in degrees of WGS 84: it holds the transformed box, its
    // edges followed, not its corners alone.
    double west = 0, south = 0, east = 0, north = 0;
    // What the data was when the box was read, the same in every process:
    // it changes when the layers' data change; empty where the component
    // cannot tell.
    std::string version;
};

// A solid pen of an outline: its colour, 0xRRGGBB, and its width in
// millimetres of the picture.
struct OutlinePen {
    std::uint32_t rgb;
    double widthMm;
};

class IDatabase {
public:
    virtual ~IDatabase() = default;
    virtual Ptr<IMapObjects> MapObjects() = 0;
    virtual Ptr<ILayer> LayerFromID(const std::string& id) = 0;
    virtual std::string GlobalIDToLocalID(const std::string& globalId, int number) = 0;
    virtual Ptr<IRefBook> RefBookFromID(const std::string& id) = 0;
    // Draws the paint description on the surface.
    virtual void PaintXml(ISurface& surface, const std::string& paintText) = 0;
    // The coordinate system and the box of the map layers. Fails when the
    // layers have no EPSG code, differ in it, or hold no geometry.
    virtual MapExtent GetMapExtent() = 0;
    // Outlines one map object: draws every outline part of the object `id`
    // (each part of each shape of GetObject whose DefineGeometry is true) with
    // each pen in turn and no fill, as PaintXml draws, pen after pen, a
    // <contour> of those parts with that pen and no brush; draws nothing when
    // IsObjectExists answers false for the identifier. Looks the object up,
    // and fails, as those two calls do.
    virtual void PaintOutline(ISurface& surface, const std::string& id, std::span<const OutlinePen> pens) = 0;
    // A point (x the northing, y the easting) moved from a coordinate system
    // ("EPSG:<code>" or "CRS:84") into the database's own, or back; scale is
    // how many units of the system moved into one unit of the other spans
    // there. Fails when the system is unknown or the point has no place in
    // the other.
    struct MovedPoint {
        double x = 0, y = 0, scale = 1;
    };
    virtual MovedPoint PointToDatabase(const std::string& crs, double x, double y) = 0;
    virtual MovedPoint PointFromDatabase(const std::string& crs, double x, double y) = 0;
};

class IApplication {
public:
    virtual ~IApplication() = default;
    virtual Ptr<IDatabase> ActiveDb() = 0;
};

// The control object: one per open database.
class IControl {
public:
    virtual ~IControl() = default;
    virtual void SetSpatialServer(const std::string& value) = 0;
    virtual void SetSpatialDbId(const std::string& value) = 0;
    virtual void SetSpatialLogonName(const std::string& value) = 0;
    virtual void SetSpatialLogonPassword(const std::string& value) = 0;
    virtual std::string SemDataLocation() = 0;
    virtual void SetSemDataLocation(const std::string& value) = 0;
    virtual int SemDataLogonMode() = 0;
    virtual void SetSemDataLogonMode(int value) = 0;
    virtual std::string SemDataLogonName() = 0;
    virtual void SetSemDataLogonName(const std::string& value) = 0;
    virtual std::string SemDataLogonPassword() = 0;
    virtual void SetSemDataLogonPassword(const std::string& value) = 0;
    virtual std::string RastersLocation() = 0;
    virtual void SetRastersLocation(const std::string& value) = 0;
    // Writing true opens the database or fails.
    virtual void SetDbActive(bool active) = 0;
    virtual Ptr<IApplication> Orvex() = 0;
    // CreateObject(2, Null): a new picture.
    virtual Ptr<IPicture> CreatePicture() = 0;
    // CreateObject(0, Null): a new empty contour shape.
    virtual Ptr<IShape> CreateShape() = 0;
};

// The control object's ProgID.
inline constexpr const char* kControlProgId = "OrvexMapX.OrvexMapXControl";

using ControlFactory = std::function<Ptr<IControl>()>;

// Creates a control object by ProgID: from a factory registered in this
// process, else from the plugin "<ProgID>.so" in the "automation" folder
// beside the running executable. Fails with the system's reason followed by
// ", ProgID: "<ProgID>"".
Ptr<IControl> CreateControl(const std::string& progId);

// In-process registration, for tests and embedders. Registering again
// replaces; an empty factory removes the registration.
void RegisterControlFactory(const std::string& progId, ControlFactory factory);

// What a plugin exports: a new control object, owned by the caller, who
// deletes it. Failures inside are reported by returning null and filling
// `error` (at most errorSize bytes, zero-terminated).
using CreateControlFunction = IControl* (*)(char* error, std::size_t errorSize);
inline constexpr const char* kPluginEntry = "OrvexCreateControl";

}  // namespace orvex::automation
