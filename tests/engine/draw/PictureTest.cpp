// Pictures of the map engine on a small GeoPackage with shapes at known map
// coordinates, decoded by readers that are not ours: GDAL for the raster
// formats, emf2svg for the metafile.
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <pugixml.hpp>
#include <span>

#include "FailureText.h"
#include "ReadingFixture.h"
#include "TempDir.h"
#include "core/Cp1251.h"
#include "engine/access/Sqlite.h"
#include "engine/control/Engine.h"
#include "engine/data/Wkb.h"
#include "engine/draw/CairoCanvas.h"
#include "engine/draw/Picture.h"
#include "server/worker/Server.h"
#include "tools/gisdb/GisDb.h"

namespace orvex {
namespace {

using automation::Ptr;

// Channels are ints so that subtracting two of them can go below zero; the decoded bytes are
// widened on the way in.
struct Rgb {
    int r, g, b;
    // Compares channel by channel, limits included. With the default of 40, (215, 40, 40) still
    // passes for pure red and (214, 0, 0) does not. The wide default absorbs antialiased edges and
    // lossy formats; exact checks pass 0.
    bool Near(int r2, int g2, int b2, int tolerance = 40) const {
        return std::abs(r - r2) <= tolerance && std::abs(g - g2) <= tolerance && std::abs(b - b2) <= tolerance;
    }
};

// A picture file read back through GDAL.
struct Decoded {
    // Both stay 0 when GDAL cannot open the bytes, so the tests assert the width before they look
    // at pixels.
    int width = 0, height = 0;
    // Three bytes a pixel, rows from the top down with no padding between them.
    std::vector<std::uint8_t> rgb;
    // Does no range check: the caller keeps x and y inside the picture. In a picture 100 wide,
    // pixel (5, 2) starts at byte (2 * 100 + 5) * 3 = 615.
    Rgb At(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // White here means 247 or more in each channel, tighter than the default tolerance, so a faint
    // trace of ink counts as drawn.
    bool IsWhite(int x, int y) const { return At(x, y).Near(255, 255, 255, 8); }
};

// Hands the bytes to GDAL as a file in memory and expands whatever it opens to plain RGB. Bytes
// that GDAL cannot open give an empty Decoded and no failure here; reporting that is left to the
// caller's check of the size.
Decoded Decode(const std::vector<std::uint8_t>& file) {
    // Static, so that each call opens a file name of its own and not one that an earlier picture
    // used.
    static int counter = 0;
    const std::string name = "/vsimem/picture_test_" + std::to_string(counter++);
    // FALSE leaves the buffer with the caller: GDAL reads the vector's own bytes, which must
    // therefore stay alive and unchanged until this function returns. The const_cast only suits
    // the signature, as the dataset is opened read-only.
    VSILFILE* f = VSIFileFromMemBuffer(name.c_str(), const_cast<GByte*>(file.data()), file.size(), FALSE);
    // Closes the handle and not the file: the name stays in /vsimem until VSIUnlink below.
    VSIFCloseL(f);
    Decoded out;
    GDALDatasetUniquePtr ds(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (ds) {
        out.width = ds->GetRasterXSize();
        out.height = ds->GetRasterYSize();
        out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
        GDALRasterBand* first = ds->GetRasterBand(1);
        // A palette picture, as GIF is, has one band of indices, and the colours are in that
        // band's table. The indices are read first and then looked up one by one.
        if (ds->GetRasterCount() == 1 && first->GetColorTable() != nullptr) {
            std::vector<std::uint8_t> index(static_cast<std::size_t>(out.width) * out.height);
            EXPECT_EQ(first->RasterIO(GF_Read, 0, 0, out.width, out.height, index.data(), out.width, out.height,
                                      GDT_Byte, 0, 0),
                      CE_None);
            for (std::size_t i = 0; i < index.size(); ++i) {
                // In an RGB colour table c1, c2 and c3 are red, green and blue; c4, the alpha, is
                // dropped.
                const GDALColorEntry* e = first->GetColorTable()->GetColorEntry(index[i]);
                out.rgb[i * 3] = static_cast<std::uint8_t>(e->c1);
                out.rgb[i * 3 + 1] = static_cast<std::uint8_t>(e->c2);
                out.rgb[i * 3 + 2] = static_cast<std::uint8_t>(e->c3);
            }
        } else {
            // Each band is read straight into its place between the others: it starts at byte b,
            // steps 3 bytes a pixel and width * 3 bytes a row. A fourth band, such as alpha, is
            // not read.
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ(ds->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, out.width, out.height, out.rgb.data() + b,
                                                             out.width, out.height, GDT_Byte, 3, out.width * 3),
                          CE_None);
        }
    }
    VSIUnlink(name.c_str());
    return out;
}

// An inclusive box of pixels.
struct Box {
    // Starts inside out, with the minima above the maxima, so that the first pixel found sets all
    // four sides. A box that met no pixel stays equal to Box{}, which the outline test uses to ask
    // whether a colour is there at all.
    int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
    bool operator==(const Box&) const = default;
};
// Lets a failed EXPECT_EQ print the two boxes as coordinates.
std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << "(" << b.minX << "," << b.minY << ")-(" << b.maxX << "," << b.maxY << ")";
}

// Shapes around the map point (X 1000, Y 2000), GDAL order (easting, northing).
void BuildFixture(testing::TempDir& dir) {
    // The drivers must be registered before GetDriverByName can find them.
    GDALAllRegister();
    const std::string path = dir.File("pictures.gpkg");
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    auto layer = [&](const char* name, OGRwkbGeometryType type) {
        // Layers are made without a coordinate system: the numbers in the WKT are plain metres on
        // the map.
        OGRLayer* l = ds->CreateLayer(name, nullptr, type, nullptr);
        OGRFieldDefn label("label", OFTString);
        l->CreateField(&label);
        return l;
    };
    // Writes one feature under a feature id chosen here, since the outline tests name objects by
    // it. ASSERT_EQ returns from this lambda only, so BuildFixture goes on to the next shape after
    // a failure.
    auto add = [](OGRLayer* l, std::int64_t fid, const char* wkt, const char* label = "") {
        OGRGeometry* g = nullptr;
        OGRGeometryFactory::createFromWkt(wkt, nullptr, &g);
        OGRFeatureUniquePtr f(OGRFeature::CreateFeature(l->GetLayerDefn()));
        f->SetFID(fid);
        // Passes ownership of the geometry to the feature, so nothing frees g here.
        f->SetGeometryDirectly(g);
        f->SetField("label", label);
        ASSERT_EQ(l->CreateFeature(f.get()), OGRERR_NONE);
    };
    // 10 m east-west, 20 m north-south.
    add(layer("rect", wkbPolygon), 1, "POLYGON((2005 1010,2015 1010,2015 1030,2005 1030,2005 1010))");
    // Ten features on one spot, and one_mark has a single feature on the same spot with the same
    // label, so that the two layers can be compared picture against picture. In the default view
    // the spot is pixel (50 - 20, 50 + 30) = (30, 80).
    OGRLayer* many = layer("many_marks", wkbPoint);
    for (int i = 0; i < 10; ++i) add(many, 10 + i, "POINT(1980 970)", "Подпись");
    add(layer("one_mark", wkbPoint), 30, "POINT(1980 970)", "Подпись");
    // Objects to outline: coordinates of more digits than a paint text
    // carries, a ring with a hole, two parts, a line, a point, and a part
    // smaller than a pixel.
    OGRLayer* outlined = layer("outlined", wkbUnknown);
    add(outlined, 60,
        "POLYGON((1961.123456789012345 1011.987654321098765,2031.333333333333333 1003.111111111111111,"
        "2011.777777777777777 1041.444444444444444,1961.123456789012345 1011.987654321098765),"
        "(1991.1 1015.2,2001.3 1014.7,1996.9 1024.05,1991.1 1015.2))");
    add(outlined, 61,
        "MULTIPOLYGON(((1955.5 960.25,1975.125 962.0625,1960.03125 980.015625,1955.5 960.25)),"
        "((2020 960,2040.2 960.1,2040.3 975.7,2020 960)))");
    add(outlined, 62, "LINESTRING(1952.987654321 1045.123456789,2048.1 955.9,2049.5 1049.5)");
    add(outlined, 63, "POINT(2000.4444444444444 1000.5555555555555)");
    add(outlined, 64, "MULTIPOLYGON(((2000.1 1000.1,2000.3 1000.1,2000.2 1000.3,2000.1 1000.1)))");
    // Eastings 1960 to 1969 at northing 990: in the default view pixels 10 to 19 across, in row
    // 60.
    OGRLayer* crowd = layer("crowd", wkbPoint);
    for (int i = 0; i < 10; ++i) add(crowd, 40 + i, ("POINT(" + std::to_string(1960 + i) + " 990)").c_str());
    // Closes the dataset, which writes it out, before the catalogue writer opens the same file.
    ds.reset();

    // A 20 x 10 pixel red raster, 1 m pixels, its corner at easting 2020, northing 1040.
    GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    std::filesystem::create_directories(dir.Path() / "rasters");
    GDALDatasetUniquePtr raster(tiff->Create(dir.File("rasters/red.tif").c_str(), 20, 10, 3, GDT_Byte, nullptr));
    // GDAL's order: west edge, pixel width, rotation, north edge, rotation, pixel height. The
    // height is negative because rows run south, so ten rows from 1040 end at northing 1030.
    double gt[6] = {2020, 1, 0, 1040, 0, -1};
    raster->SetGeoTransform(gt);
    // Band 1 is red; the other two are filled with 0.
    for (int b = 1; b <= 3; ++b) raster->GetRasterBand(b)->Fill(b == 1 ? 255 : 0);
    raster.reset();

    // The catalogue goes into the same GeoPackage as the shapes. Its rows tie a layer id to a
    // table or raster file and to a drawing style.
    gisdb::Writer w(path);
    w.CreateCatalogue();
    // The rows below give their values in this order of columns.
    auto layers = w.Prepare("orvex_layers", {"id", "name", "table_name", "kind", "style"});
    layers.Row({"rect", "Прямоугольник", "rect", "vector", "BRUSH(fc:#0000FF)"});
    layers.Row({"many", "Метки", "many_marks", "vector",
                "SYMBOL(id:ogr-sym-3,c:#00FF00,s:9px,o:#FFFFFF);LABEL(t:{label},s:10pt,c:#000000)"});
    layers.Row({"one", "Метка", "one_mark", "vector",
                "SYMBOL(id:ogr-sym-3,c:#00FF00,s:9px,o:#FFFFFF);LABEL(t:{label},s:10pt,c:#000000)"});
    layers.Row({"crowd", "Толпа", "crowd", "vector", "SYMBOL(id:ogr-sym-3,c:#00FF00,s:9px,o:#FFFFFF)"});
    layers.Row({"img", "Снимок", "red.tif", "raster", ""});
    // The path leads to a file that does exist, the GeoPackage itself, so the refusal that the
    // raster test expects can come from the name alone and not from a missing file.
    layers.Row({"escape", "Снимок", "../pictures.gpkg", "raster", ""});
    // This row and the next carry styles that cannot be drawn. SetUp activates the catalogue with
    // them in it, and the tests expect the failure only when one of these layers is painted.
    layers.Row({"bad", "Плохой стиль", "rect", "vector", "PEN(c:blue)"});
    // The rect table has one attribute, label, so {name} refers to a field that is not there.
    layers.Row({"nolabel", "Без поля", "rect", "vector", "LABEL(t:{name})"});
    layers.Row({"outlined", "Обводимые", "outlined", "vector", "BRUSH(fc:#00FF00)"});
}

// The files are built once for the whole suite and shared through dir_, while each test gets a
// control of its own. Tests that need further files write them into the same folder under other
// names and leave pictures.gpkg as it is.
class PictureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        BuildFixture(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The locations come first because activation is the step that opens the database: a bad path
    // fails in SetDbActive and not in the setters.
    void SetUp() override {
        control_.reset(engine::NewControl());
        control_->SetSpatialDbId(dir_->File("pictures.gpkg"));
        control_->SetRastersLocation(dir_->File("rasters"));
        control_->SetDbActive(true);
    }

    // What a test may vary about one picture. The defaults give 100 x 100 pixels of one metre
    // each, showing northings 950 to 1050 and eastings 1950 to 2050. An easting E then falls at x
    // = E - 1950 and a northing N at y = 1050 - N, which is how the expected pixels in the tests
    // are found.
    struct View {
        int width = 100, height = 100, dpi = 96;
        // One map metre is one pixel at 96 dpi.
        double zoom = 0.0254 / 96;
        // Map X is the northing and map Y the easting, the other way round from the WKT of the
        // fixture.
        double centerX = 1000, centerY = 2000;
        // An unset optional means that the setter is not called, so the navigator's own default is
        // what gets tested.
        std::optional<double> xAngle;
        std::optional<bool> yMirror;
        std::optional<double> verticalZoom;  // a stretched picture's scale along its vertical axis
    };

    // Draws the paint texts (UTF-8) one after the other, as MakeImage does.
    std::vector<std::uint8_t> Render(const View& v, const std::vector<std::string>& paints,
                                     automation::PictureFormat format = automation::kPng) {
        // Size and resolution are set before Surface is asked for, since a picture without a size
        // has no surface to give. Paint texts then pile up on that one surface in order, and Data
        // encodes the result.
        Ptr<automation::IPicture> picture = control_->CreatePicture();
        picture->SetWidth(v.width);
        picture->SetHeight(v.height);
        picture->SetResolutionX(v.dpi);
        picture->SetResolutionY(v.dpi);
        auto surface = picture->Surface();
        auto navigator = surface->Navigator();
        // Both orientation settings are made before the navigation call that places the centre.
        if (v.xAngle) navigator->SetXAngle(*v.xAngle);
        if (v.yMirror) navigator->SetYMirror(*v.yMirror);
        if (v.verticalZoom)
            navigator->NavigateStretched(v.centerX, v.centerY, v.zoom, *v.verticalZoom);
        else
            navigator->Navigate(v.centerX, v.centerY, v.zoom);
        // PaintXml takes Windows-1251, while the texts in this file are UTF-8.
        for (const auto& paint : paints) control_->Orvex()->ActiveDb()->PaintXml(*surface, Utf8ToCp1251(paint));
        return picture->Data(format);
    }
    // Goes through a PNG, which is lossless, so the decoded pixels are the drawn ones.
    Decoded Draw(const View& v, const std::vector<std::string>& paints) { return Decode(Render(v, paints)); }

    // Gives the text of the failure that fn ends in, or "<no failure>" when it runs through.
    static std::string Failure(const std::function<void()>& fn) { return testing::FailureText(fn); }

    // The box of the pixels of a colour.
    static Box Find(const Decoded& d, int r, int g, int b) {
        // Starts as the empty box and is returned that way if no pixel matches.
        Box box;
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x)
                if (d.At(x, y).Near(r, g, b, 10)) {
                    // The tolerance of 10 keeps blended edges out of the box: blue covering half a
                    // white pixel gives about (127, 127, 255), which is not near (0, 0, 255).
                    box.minX = std::min(box.minX, x), box.maxX = std::max(box.maxX, x);
                    box.minY = std::min(box.minY, y), box.maxY = std::max(box.maxY, y);
                }
        return box;
    }

    // Static because SetUpTestSuite runs once, before any test object exists.
    static testing::TempDir* dir_;
    // Made afresh in SetUp, so that no setting of one test reaches the next.
    Ptr<automation::IControl> control_;
};
testing::TempDir* PictureTest::dir_ = nullptr;

// Draws the same square in six views and compares the box of pure blue pixels with one worked out
// by hand. The boxes are inclusive, so an edge at pixel 65 ends the box at 64.
TEST_F(PictureTest, ASquareLandsWhereTheNavigatorPutsIt) {
    struct Case {
        const char* name;
        View view;
        Box expected;  // inclusive pixel box of the fill
    };
    View rotated;
    // Northing 1010..1030 now runs along x, 50 + 10 to 50 + 30, and easting 2005..2015 runs
    // upwards, y 50 - 15 to 50 - 5. That gives the box 60..79 by 35..44.
    rotated.xAngle = 0;
    rotated.yMirror = false;
    View hiDpi;
    // Double the size at double the resolution shows the same piece of map. Easting 2005 lies 5 m
    // right of the centre, which is now 10 pixels: x = 100 + 10 = 110.
    hiDpi.width = hiDpi.height = 200;
    hiDpi.dpi = 192;
    View halfScale;
    // Half a pixel a metre puts the sides at x 52.5 and 57.5. Columns 52 and 57 are half covered
    // and blend, so the pure blue runs from 53 to 56.
    halfScale.zoom /= 2;
    View flattened;
    // The zoom along the other axis stays as it was, so the box keeps its width of 10 and loses
    // half of its height of 20.
    flattened.verticalZoom = flattened.zoom / 2;
    View rotatedStretched = rotated;
    // Two pixels a metre upwards: easting 2005 lies at y = 50 - 10 = 40 and 2015 at 50 - 30 = 20,
    // while x keeps 60..79 from the unstretched case.
    rotatedStretched.verticalZoom = rotated.zoom * 2;
    const Case cases[] = {
        // North up, east right: easting 2005..2015 -> x 55..65, northing 1010..1030 -> y 20..40.
        {"default", View{}, {55, 20, 64, 39}},
        // X (north) to the right, Y (east) up.
        {"XAngle 0, YMirror false", rotated, {60, 35, 79, 44}},
        // Twice the dots per inch: twice the pixels for the same map length.
        {"192 dpi", hiDpi, {110, 40, 129, 79}},
        // Half-covered pixels at the edges blend with the background.
        {"half the zoom", halfScale, {53, 35, 56, 44}},
        // Stretched: half a pixel a metre down, one across: northing -> y 35..45.
        {"half the vertical zoom", flattened, {55, 35, 64, 44}},
        // The vertical axis holds the easting here: 2005..2015 -> y 20..40.
        {"XAngle 0, twice the vertical zoom", rotatedStretched, {60, 20, 79, 39}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Draw(c.view, {R"(<layer oid="rect"/>)"});
        // Stops at a picture that did not decode; without this the box check would report an empty
        // box and hide the cause.
        ASSERT_EQ(d.width, c.view.width);
        EXPECT_EQ(Find(d, 0, 0, 255), c.expected);
    }
}

// Draws one line and counts the dark pixels across it, for two resolutions and for pictures
// squeezed and stretched along the line's width.
TEST_F(PictureTest, PenWidthsAreMillimetresOfThePicture) {
    // A horizontal line through the centre, 1 mm wide: about 4 pixels at 96 dpi and 8 at 192.
    const std::string line = R"(<contour><pen style="solid" width="1" color="#000000"/><brush style="none"/>
        <polygon closed="no"><point x="1000" y="1900" convexity="0"/><point x="1000" y="2100" convexity="0"/>
        </polygon></contour>)";
    // A picture stretched along the line's width keeps the pen's width.
    const std::pair<int, double> cases[] = {{96, 1}, {192, 1}, {96, 0.25}, {96, 3}};
    for (const auto& [dpi, stretch] : cases) {
        SCOPED_TRACE(std::to_string(dpi) + " dpi, stretched " + std::to_string(stretch));
        View v;
        v.dpi = dpi;
        // Keeps a metre at one pixel whatever the resolution. The line spans eastings 1900 to 2100
        // and so runs out of the picture on both sides, and column 50 crosses its middle and not
        // an end.
        v.zoom = 0.0254 / dpi;
        // A stretch of 1 goes through the plain Navigate, so that both navigation calls are
        // covered.
        if (stretch != 1) v.verticalZoom = v.zoom * stretch;
        const Decoded d = Draw(v, {line});
        int dark = 0;
        // Column 50 is cut from top to bottom. A pixel counts once it is more than about half
        // covered by black.
        for (int y = 0; y < d.height; ++y) dark += d.At(50, y).r < 128;
        // 96 / 25.4 is 3.8 pixels and 192 / 25.4 is 7.6. One pixel of slack allows for the two
        // partly covered rows at the line's sides.
        EXPECT_NEAR(dark, dpi / 25.4, 1.0);
    }
}

TEST_F(PictureTest, TheSelectionOutlineIsRedOverWhite) {
    // The outline that MakeImage paints around an object: white 1 mm, then red 0.5 mm.
    auto outline = [](const char* color, const char* width) {
        return std::string(R"(<paint><contour><pen style="solid" width=")") + width + R"(" color=")" + color +
               R"("/><brush style="none"/><polygon closed="yes">
               <point x="1010" y="2005" convexity="0"/><point x="1010" y="2015" convexity="0"/>
               <point x="1030" y="2015" convexity="0"/><point x="1030" y="2005" convexity="0"/>
               </polygon></contour></paint>)";
    };
    // The order matters, since each text paints over the one before: the white pen has to cover
    // the fill and the red pen the white. At 96 dpi the white is 3.8 pixels wide and the red 1.9.
    // Around the top edge at y 20 the red spans about 19.1 to 20.9 and the white 18.1 to 21.9, so
    // row 20 is red, row 21 white and row 23 still blue.
    const Decoded d = Draw(View{}, {R"(<layer oid="rect"/>)", outline("#FFFFFF", "1"), outline("#FF0000", "0.5")});
    // The red pen runs along the square's edges, with white on both sides of it.
    EXPECT_TRUE(d.At(60, 20).Near(255, 0, 0)) << d.At(60, 20).r;
    // The left edge, at x 55, halfway down the square.
    EXPECT_TRUE(d.At(55, 30).Near(255, 0, 0));
    EXPECT_TRUE(d.At(60, 21).Near(255, 255, 255));  // white over the fill, inside the red
    EXPECT_TRUE(d.At(60, 23).Near(0, 0, 255));      // the fill further in stays
    // An empty outline (no such object) draws nothing.
    EXPECT_EQ(Render(View{}, {R"(<layer oid="rect"/>)", "<paint></paint>", "<paint></paint>"}),
              Render(View{}, {R"(<layer oid="rect"/>)"}));
}

TEST_F(PictureTest, ARasterLayerLandsWhereItsGeoreferencingSays) {
    // Eastings 2020..2040 and northings 1030..1040: x 70..90, y 10..20.
    const Decoded d = Draw(View{}, {R"(<layer oid="img"/>)"});
    // Two points within the raster, one at its middle and one near its corner, then three outside:
    // left of it, below it and right of it. A raster shifted, flipped or scaled wrongly would miss
    // at least one of these.
    EXPECT_TRUE(d.At(80, 15).Near(255, 0, 0));
    EXPECT_TRUE(d.At(72, 12).Near(255, 0, 0));
    EXPECT_TRUE(d.IsWhite(65, 15));
    EXPECT_TRUE(d.IsWhite(80, 25));
    EXPECT_TRUE(d.IsWhite(95, 15));
    EXPECT_EQ(Failure([&] { Draw(View{}, {R"(<layer oid="escape"/>)"}); }),
              "Raster layer \"escape\": the file name \"../pictures.gpkg\" must be relative to the rasters folder");
}

TEST_F(PictureTest, CrowdedSymbolsAreDrawnOneOverTheOther) {
    // Ten outlined symbols a pixel apart (x 10..19, y 60): each is drawn
    // whole over the one before, so the last shows green at its centre and
    // the outlines do not cover the row.
    const Decoded d = Draw(View{}, {R"(<layer oid="crowd"/>)"});
    // The last of the ten stands at x 19 with nothing drawn over it, so its centre shows the pure
    // fill.
    EXPECT_TRUE(d.At(19, 60).Near(0, 255, 0));
    EXPECT_TRUE(d.At(23, 60).Near(255, 255, 255));  // the last one's outline
    // Counts green along the row of symbols. Were the white outlines all painted after the fills,
    // ten of them a pixel apart would cover most of this stretch.
    int green = 0;
    for (int x = 5; x < 25; ++x) green += d.At(x, 60).Near(0, 255, 0);
    EXPECT_GE(green, 6);
}

TEST_F(PictureTest, LabelsNeverOverlap) {
    // Ten labelled points at one place show one label: the picture is the
    // one of a single labelled point.
    View v;
    // The wider picture leaves room for the label. Its centre moves to x 100, so the point at
    // easting 1980 stands at x 80 and y 80.
    v.width = 200;
    const auto many = Render(v, {R"(<layer oid="many"/>)"});
    const auto one = Render(v, {R"(<layer oid="one"/>)"});
    // Compares the encoded files byte for byte: a second label, or a symbol edge made darker by
    // repeated drawing, would show as a difference.
    EXPECT_EQ(many, one);
    // The symbol is there, and the label: dark pixels right of the symbol.
    const Decoded d = Decode(one);
    EXPECT_TRUE(d.At(80, 80).Near(0, 255, 0)) << d.At(80, 80).r << " " << d.At(80, 80).g << " " << d.At(80, 80).b;
    // Looks for text in a box around and to the right of the symbol. Asking for low red and low
    // green together leaves out the green symbol, its white outline and the background.
    int dark = 0;
    for (int y = 70; y < 90; ++y)
        for (int x = 75; x < 150; ++x) dark += d.At(x, y).r < 100 && d.At(x, y).g < 100;
    EXPECT_GT(dark, 20);
}

TEST_F(PictureTest, EveryFormatDecodesAtTheRequestedSize) {
    View v;
    // Odd sizes put the centre of the map at half a pixel, 61.5 across and 22.5 down, where a size
    // rounded to an even number would show.
    v.width = 123;
    v.height = 45;
    // X is the northing, so the view is centred on the middle of the square from north to south
    // and the picture of 45 rows holds it whole.
    v.centerX = 1020;
    // EMF is left out because it is no raster; the metafile has a test of its own through emf2svg.
    for (const auto format : {automation::kBmp, automation::kJpeg, automation::kGif, automation::kPng}) {
        SCOPED_TRACE(format);
        const Decoded d = Decode(Render(v, {R"(<layer oid="rect"/>)"}, format));
        ASSERT_EQ(d.width, 123);
        ASSERT_EQ(d.height, 45);
        // The square: eastings 2005..2015 at x 66.5..76.5, northings 1010..1030 at y 12.5..32.5.
        EXPECT_TRUE(d.At(71, 22).Near(0, 0, 255));
        // A background pixel well away from the square. The default tolerance of Near leaves room
        // for what JPEG does to colours.
        EXPECT_TRUE(d.At(5, 5).Near(255, 255, 255));
    }
}

TEST_F(PictureTest, RegionsAreCutFromTheOnePicture) {
    // A 3 x 2 grid of 30-pixel tiles inside a 5-pixel margin, cut from one
    // drawing: each tile holds what the whole picture holds there.
    Ptr<automation::IPicture> picture = control_->CreatePicture();
    // The size fits the grid: 5 + 3 * 30 + 5 = 100 across and 5 + 2 * 30 + 5 = 70 down.
    picture->SetWidth(100);
    picture->SetHeight(70);
    picture->SetResolutionX(96);
    picture->SetResolutionY(96);
    auto surface = picture->Surface();
    surface->Navigator()->Navigate(1000, 2000, 0.0254 / 96);
    control_->Orvex()->ActiveDb()->PaintXml(*surface, R"(<layer oid="rect"/><layer oid="one"/><layer oid="img"/>)");
    for (const auto format : {automation::kPng, automation::kGif, automation::kBmp}) {
        SCOPED_TRACE(format);
        const Decoded whole = Decode(picture->Data(format));
        ASSERT_EQ(whole.width, 100);
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 3; ++column) {
                // The tile in column 1 of row 0 starts at x 35 and y 5 and ends at x 64 and y 34,
                // which takes in the blue square at x 55..64, y 5..24.
                const Decoded tile = Decode(picture->RegionData(format, 5 + 30 * column, 5 + 30 * row, 30, 30));
                ASSERT_EQ(tile.width, 30);
                ASSERT_EQ(tile.height, 30);
                // Counts mismatches over the whole tile and reports once, not once a pixel. PNG
                // and BMP must match exactly. A GIF file has a palette of at most 256 colours, so
                // the tile and the whole picture may round a colour differently, and 24 a channel
                // is allowed.
                int differing = 0;
                for (int y = 0; y < 30; ++y)
                    for (int x = 0; x < 30; ++x)
                        differing += !tile.At(x, y).Near(whole.At(5 + 30 * column + x, 5 + 30 * row + y).r,
                                                         whole.At(5 + 30 * column + x, 5 + 30 * row + y).g,
                                                         whole.At(5 + 30 * column + x, 5 + 30 * row + y).b,
                                                         format == automation::kGif ? 24 : 0);
                EXPECT_EQ(differing, 0) << "tile " << column << "," << row;
            }
    }
    // One refusal for a format that is no raster, then three for boxes: past the right edge (95 +
    // 10 is more than 100), a negative row and a width of 0.
    const std::pair<std::function<void()>, const char*> refusals[] = {
        {[&] { picture->RegionData(automation::kEmf, 0, 0, 10, 10); },
         "Regions are cut in the raster formats only, not in format 3"},
        {[&] { picture->RegionData(automation::kPng, 95, 0, 10, 10); },
         "The region 10x10 at 95,0 is not inside the picture of 100x70 pixels"},
        {[&] { picture->RegionData(automation::kPng, 0, -1, 10, 10); },
         "The region 10x10 at 0,-1 is not inside the picture of 100x70 pixels"},
        {[&] { picture->RegionData(automation::kPng, 0, 0, 0, 10); },
         "The region 0x10 at 0,0 is not inside the picture of 100x70 pixels"},
    };
    for (const auto& [call, message] : refusals) EXPECT_EQ(Failure(call), message);
}

// Paints <legend> and no <layer>, so no map position is set up: the sample is fitted to the
// picture and not to the map.
TEST_F(PictureTest, ALegendDrawsASampleOfTheLayersStyle) {
    View small;
    small.width = 20;
    small.height = 16;
    struct Case {
        const char* oid;
        int x, y;  // a pixel of the sample
        Rgb color;
        bool cornerWhite;
    };
    const Case cases[] = {
        {"rect", 4, 4, {0, 0, 255}, true},       // an area: its brush on an inset box
        {"outlined", 17, 13, {0, 255, 0}, true},  // of no one type: drawn as an area
        {"one", 10, 8, {0, 255, 0}, true},        // points: the symbol in the middle
        {"img", 10, 8, {255, 255, 255}, true},    // a raster: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        const Decoded d = Draw(small, {std::string(R"(<legend oid=")") + c.oid + R"("/>)"});
        EXPECT_TRUE(d.At(c.x, c.y).Near(c.color.r, c.color.g, c.color.b)) << d.At(c.x, c.y).r << " " << d.At(c.x, c.y).g << " " << d.At(c.x, c.y).b;
        // A white corner shows that the sample keeps off the picture's border and does not flood
        // it.
        EXPECT_EQ(d.IsWhite(0, 0), c.cornerWhite);
    }
    // An unknown layer and a faulty style fail in a legend as well, so a broken style does not
    // pass as an empty sample.
    EXPECT_EQ(Failure([&] { Draw(small, {R"(<legend oid="nowhere"/>)"}); }),
              "Paint: <legend oid=\"nowhere\">: there is no such layer");
    EXPECT_EQ(Failure([&] { Draw(small, {R"(<legend oid="bad"/>)"}); }),
              "Layer \"bad\": PEN(c:blue): not a colour (#RRGGBB or #RRGGBBAA)");
}

TEST_F(PictureTest, TheMetafileHoldsTheShapes) {
    // The metafile goes through Debian's emf2svg; the SVG holds the square
    // as a filled path at its pixel corners and is as large as the picture.
    const auto emf = Render(View{}, {R"(<layer oid="rect"/>)", R"(<layer oid="one"/>)"}, automation::kEmf);
    // emf2svg-conv works on files, so the metafile is written to the shared folder first.
    dir_->Write("picture.emf", std::string(emf.begin(), emf.end()));
    const std::string command =
        "emf2svg-conv -i '" + dir_->File("picture.emf") + "' -o '" + dir_->File("picture.svg") + "' 2>&1";
    // Everything below reads the tool's output, so the test stops if the tool cannot be run or
    // reports a failure.
    ASSERT_EQ(std::system(command.c_str()), 0);
    pugi::xml_document svg;
    ASSERT_TRUE(svg.load_file(dir_->File("picture.svg").c_str()));
    const pugi::xml_node root = svg.child("svg");
    EXPECT_NEAR(root.attribute("width").as_double(), 100, 1);
    EXPECT_NEAR(root.attribute("height").as_double(), 100, 1);
    int blue = 0;
    // The colour is matched in both spellings, because the case of the hex digits is the
    // converter's choice.
    for (const pugi::xpath_node& node : svg.select_nodes("//*[@fill='#0000FF' or @fill='#0000ff']")) {
        ++blue;
        const std::string d = node.node().attribute("d").value();
        // The square's left side is at pixel 55, so that number has to appear in its path data.
        EXPECT_NE(d.find("55"), std::string::npos) << d;
    }
    // Exactly one: none would mean that the loop above checked nothing, and two that the square
    // was written twice.
    EXPECT_EQ(blue, 1);
    // The label as text in its font.
    const pugi::xpath_node text = svg.select_node("//*[local-name()='text']");
    // The lines below read this node's attributes and content, so its absence ends the test.
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.node().attribute("font-family").value(), "DejaVu Sans");
    EXPECT_NE(std::string(text.node().child_value()).find("Подпись"), std::string::npos) << text.node().child_value();
}

// A table of actions on a fresh picture, each with the exact text it must fail with. The four
// lambdas before the table build such actions; they set a size of 10 x 10 first so that the
// failure comes from the step under test and not from a missing size.
TEST_F(PictureTest, BoundsAndBadPaintFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(automation::IPicture&)> action;
        const char* message;
    };
    auto paint = [this](const char* text) {
        return [this, text](automation::IPicture& picture) {
            picture.SetWidth(10);
            picture.SetHeight(10);
            control_->Orvex()->ActiveDb()->PaintXml(*picture.Surface(), Utf8ToCp1251(text));
        };
    };
    // Outlines object 1, the rectangle, with a single pen. On 10 x 10 pixels the diagonal is 14
    // pixels, and a pen of 5 mm at 96 dpi is 5 * 96 / 25.4 = 19. The pen of 101 mm would break
    // that limit too, but the fixed range of 0..100 is expected to answer first.
    auto outline = [this](double widthMm) {
        return [this, widthMm](automation::IPicture& picture) {
            picture.SetWidth(10);
            picture.SetHeight(10);
            const automation::OutlinePen pens[] = {{0xFF0000, widthMm}};
            control_->Orvex()->ActiveDb()->PaintOutline(*picture.Surface(), "1", pens);
        };
    };
    auto navigate = [](double x, double y, double zoom) {
        return [x, y, zoom](automation::IPicture& picture) {
            picture.SetWidth(10);
            picture.SetHeight(10);
            picture.Surface()->Navigator()->Navigate(x, y, zoom);
        };
    };
    // The centre is 0, 0 throughout, so that only the two scales can be at fault.
    auto stretch = [](double zoom, double verticalZoom) {
        return [zoom, verticalZoom](automation::IPicture& picture) {
            picture.SetWidth(10);
            picture.SetHeight(10);
            picture.Surface()->Navigator()->NavigateStretched(0, 0, zoom, verticalZoom);
        };
    };
    const double inf = HUGE_VAL, nan = std::nan("");
    const Case cases[] = {
        {"width 0", [](auto& p) { p.SetWidth(0); }, "The picture width 0 is out of range 1..8192"},
        {"width -5", [](auto& p) { p.SetWidth(-5); }, "The picture width -5 is out of range 1..8192"},
        {"width 8193", [](auto& p) { p.SetWidth(8193); }, "The picture width 8193 is out of range 1..8192"},
        {"height 0", [](auto& p) { p.SetHeight(0); }, "The picture height 0 is out of range 1..8192"},
        {"dpi 9", [](auto& p) { p.SetResolutionX(9); }, "The picture resolution 9 dpi is out of range 10..2400"},
        {"dpi 2401", [](auto& p) { p.SetResolutionY(2401); },
         "The picture resolution 2401 dpi is out of range 10..2400"},
        {"too many pixels",
         [](auto& p) {
             // Both sides are within their own limit of 8192, but 8192 * 2049 is 16785408 pixels,
             // one row over the 16777216 allowed. The product is judged at Surface, when both
             // sides are known.
             p.SetWidth(8192);
             p.SetHeight(2049);
             p.Surface();
         },
         "The picture of 8192x2049 pixels is larger than 16777216 pixels"},
        {"no size", [](auto& p) { p.Surface(); }, "The picture has no size (Width and Height are not set)"},
        {"format 5",
         [](auto& p) {
             // The smallest size that is allowed, so the number of the format is the only thing
             // wrong.
             p.SetWidth(1);
             p.SetHeight(1);
             p.Data(5);
         },
         "Unknown picture format 5 (0 BMP, 1 JPEG, 2 GIF, 3 EMF, 4 PNG)"},
        {"centre NaN", navigate(nan, 0, 1), "Navigate: the centre must be a finite point"},
        {"centre inf", navigate(0, inf, 1), "Navigate: the centre must be a finite point"},
        {"zoom 0", navigate(0, 0, 0), "Navigate: the zoom scale must be a number from 1e-12 to 1000000"},
        {"zoom -1", navigate(0, 0, -1), "Navigate: the zoom scale must be a number from 1e-12 to 1000000"},
        {"zoom NaN", navigate(0, 0, nan), "Navigate: the zoom scale must be a number from 1e-12 to 1000000"},
        {"zoom 1e7", navigate(0, 0, 1e7), "Navigate: the zoom scale must be a number from 1e-12 to 1000000"},
        {"zoom too small to turn back", navigate(0, 0, 1e-300),
         "Navigate: the zoom scale must be a number from 1e-12 to 1000000"},
        {"centre out of reach", navigate(1e300, 0, 1e6),
         "Navigate: the centre is too far out to be drawn at this zoom scale"},
        {"vertical zoom 0", stretch(1, 0),
         "Navigate: the vertical zoom scale must be a number from 1e-12 to 1000000"},
        {"vertical zoom -1", stretch(1, -1),
         "Navigate: the vertical zoom scale must be a number from 1e-12 to 1000000"},
        {"vertical zoom NaN", stretch(1, nan),
         "Navigate: the vertical zoom scale must be a number from 1e-12 to 1000000"},
        {"vertical zoom inf", stretch(1, inf),
         "Navigate: the vertical zoom scale must be a number from 1e-12 to 1000000"},
        {"vertical zoom 1e7", stretch(1, 1e7),
         "Navigate: the vertical zoom scale must be a number from 1e-12 to 1000000"},
        {"stretched, zoom 0", stretch(0, 1), "Navigate: the zoom scale must be a number from 1e-12 to 1000000"},
        {"XAngle inf",
         [](auto& p) {
             p.SetWidth(1);
             p.SetHeight(1);
             // Written as HUGE_VAL because this lambda captures nothing and so cannot use the inf
             // declared above.
             p.Surface()->Navigator()->SetXAngle(HUGE_VAL);
         },
         "XAngle must be a finite number of radians"},
        {"unknown element", paint("<circle/>"), "Paint: unknown element <circle>"},
        {"layer without oid", paint("<layer/>"), "Paint: <layer> lacks the attribute \"oid\""},
        {"no such layer", paint(R"(<layer oid="нет"/>)"), "Paint: <layer oid=\"нет\">: there is no such layer"},
        {"nested too deep", paint("<paint><paint><paint><paint><paint></paint></paint></paint></paint></paint>"),
         "Paint: <paint> elements nested deeper than 4"},
        {"not XML", paint("<layer"), nullptr},
        {"bad pen style", paint(R"(<contour><pen style="dotted" width="1" color="#000000"/></contour>)"),
         "Paint: <pen> attribute \"style\" \"dotted\" is not one of solid|dash|none"},
        {"pen without width", paint(R"(<contour><pen style="solid" color="#000000"/></contour>)"),
         "Paint: <pen> lacks the attribute \"width\""},
        {"bad width", paint(R"(<contour><pen style="solid" width="wide" color="#000000"/></contour>)"),
         "Paint: <pen> attribute \"width\" \"wide\" is not a number"},
        {"bad colour", paint(R"(<contour><brush style="solid" color="red"/></contour>)"),
         "Paint: <brush> attribute \"color\" \"red\" is not a colour #RRGGBB"},
        {"bad closed", paint(R"(<contour><polygon closed="maybe"/></contour>)"),
         "Paint: <polygon> attribute \"closed\" \"maybe\" is not one of yes|no"},
        {"point without y", paint(R"(<contour><polygon closed="no"><point x="1"/></polygon></contour>)"),
         "Paint: <point> lacks the attribute \"y\""},
        {"infinite x", paint(R"(<contour><polygon closed="no"><point x="INF" y="1"/></polygon></contour>)"),
         "Paint: <point> attribute \"x\" \"INF\" is not a number"},
        {"unknown in contour", paint("<contour><line/></contour>"), "Paint: unknown element <line> in <contour>"},
        {"outline pen of 101 mm", outline(101), "Outline: the pen width must be 0..100 millimetres"},
        {"outline pen of NaN mm", outline(nan), "Outline: the pen width must be 0..100 millimetres"},
        {"outline pen wider than the picture", outline(5),
         "Outline: a pen is 19 pixels, wider than the picture's diagonal (14 pixels)"},
        {"bad style", paint(R"(<layer oid="bad"/>)"),
         "Layer \"bad\": PEN(c:blue): not a colour (#RRGGBB or #RRGGBBAA)"},
        {"label of a missing field", paint(R"(<layer oid="nolabel"/>)"),
         "Layer \"nolabel\": LABEL names the field \"name\", which it lacks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new picture for each case, or the size set by one would change what the next one fails
        // with.
        Ptr<automation::IPicture> picture = control_->CreatePicture();
        const std::string message = Failure([&] { c.action(*picture); });
        // Without a message in the table the failure must only begin with "Paint: "; the rest of
        // the text is left open.
        if (c.message == nullptr)
            EXPECT_EQ(message.rfind("Paint: ", 0), 0u) << message;
        else
            EXPECT_EQ(message, c.message);
    }
    // Nesting as deep as allowed is fine, and an empty text draws nothing.
    EXPECT_EQ(Failure([&] {
                  Render(View{}, {"<paint><paint><paint><paint></paint></paint></paint></paint>", "", "  "});
              }),
              "<no failure>");
}

// Runs each drawing under three bounds, on bytes, pixel rows and raster samples, with one of them
// set just at or just below what the drawing needs. The pairs that pass at a bound and fail one
// below it pin down how the cost is counted.
TEST_F(PictureTest, EachPictureKeepsToItsBudget) {
    // A 100 x 100 picture: its diagonal is 141 pixels, its clip box 228 rows high.
    const std::string vertical = R"(<contour><pen style="solid" width="0.25" color="#000000"/>
        <polygon closed="no"><point x="1040" y="2000"/><point x="960" y="2000"/></polygon></contour>)";
    // A line of 20 pixels across the centre; only the pen's width changes from case to case.
    auto pen = [](const char* mm) {
        return std::string(R"(<contour><pen style="solid" width=")") + mm +
               R"(" color="#000000"/><polygon closed="no"><point x="1000" y="1990"/><point x="1000" y="2010"/>
               </polygon></contour>)";
    };
    // The bounds to set and the paint to try. With endTime the time limit is made to have run out
    // before painting starts.
    struct Case {
        const char* name;
        std::size_t bytes;
        double rows, samples;
        std::string paint;
        bool endTime;
        const char* message;  // nullptr: drawn
    };
    // Far more than these small drawings use, so that a case trips over the one bound it sets low.
    const double kMany = 1e12;
    const Case cases[] = {
        // 37 mm at 96 dpi is 140 pixels, 38 mm 144.
        {"a pen as wide as the diagonal", 1u << 20, kMany, kMany, pen("37"), false, nullptr},
        {"a pen wider than the diagonal", 1u << 20, kMany, kMany, pen("38"), false,
         "Paint: <pen> width 38 mm is 144 pixels, wider than the picture's diagonal (141 pixels)"},
        // A line 80 rows high, stroked 1 pixel wide: its pen's outline
        // crosses 2 x (80 + 1) rows, and each of its two points, and a cap,
        // add twice the width: 168 rows.
        {"a line within the rows", 1u << 20, 168, kMany, vertical, false, nullptr},
        {"a line past the rows", 1u << 20, 167, kMany, vertical, false,
         "The picture's shapes would cross more than 167 pixel rows in all (ORVEX_MAX_DRAWING_ROWS)"},
        // The 20 x 10 raster, three bands, 1 m pixels at one pixel a metre.
        {"a raster within the samples", 1u << 20, kMany, 600, R"(<layer oid="img"/>)", false, nullptr},
        {"a raster past the samples", 1u << 20, kMany, 599, R"(<layer oid="img"/>)", false,
         "Raster layer \"img\": this view would read 600 samples of the raster, more than 599 "
         "(ORVEX_MAX_RASTER_SAMPLES); overviews of the raster (gdaladdo) make such views cheap"},
        // Its pixels take 800 bytes.
        {"a raster past the bytes", 799, kMany, kMany, R"(<layer oid="img"/>)", false,
         "The picture's drawing would hold more than 799 bytes (ORVEX_MAX_DRAWING_BYTES)"},
        {"a layer past the bytes", 10, kMany, kMany, R"(<layer oid="rect"/>)", false,
         "The picture's drawing would hold more than 10 bytes (ORVEX_MAX_DRAWING_BYTES)"},
        {"time up", 1u << 20, kMany, kMany, R"(<layer oid="rect"/>)", true,
         "The picture was not drawn in 30 s (ORVEX_RENDER_TIMEOUT_S)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ptr<automation::IPicture> picture = control_->CreatePicture();
        picture->SetWidth(100);
        picture->SetHeight(100);
        auto surface = picture->Surface();
        surface->Navigator()->Navigate(1000, 2000, 0.0254 / 96);
        // The budget belongs to the engine's own Surface and not to the interface, hence the cast.
        // As a cast to a reference it throws if the surface is of another type.
        engine::Budget& budget = dynamic_cast<engine::Surface&>(*surface).budget;
        // Set before anything is painted, because the costs are checked while drawing.
        budget.SetBounds(c.bytes, c.rows, c.samples);
        // Lets the time run out at once instead of making the test wait for 30 s.
        if (c.endTime) budget.EndTime();
        // Painting and encoding are both inside, so a budget error from either one is caught; a
        // case that should pass must also give a readable picture.
        const std::string message = Failure([&] {
            control_->Orvex()->ActiveDb()->PaintXml(*surface, Utf8ToCp1251(c.paint));
            EXPECT_EQ(Decode(picture->Data(automation::kPng)).width, 100);
        });
        EXPECT_EQ(message, c.message ? c.message : "<no failure>");
    }

    // What was drawn in time is not encoded once the time is up.
    Ptr<automation::IPicture> picture = control_->CreatePicture();
    picture->SetWidth(100);
    picture->SetHeight(100);
    auto surface = picture->Surface();
    surface->Navigator()->Navigate(1000, 2000, 0.0254 / 96);
    control_->Orvex()->ActiveDb()->PaintXml(*surface, R"(<layer oid="rect"/>)");
    // The painting above is complete by now, so the failure below can only come from Data.
    dynamic_cast<engine::Surface&>(*surface).budget.EndTime();
    EXPECT_EQ(Failure([&] { picture->Data(automation::kPng); }),
              "The picture was not drawn in 30 s (ORVEX_RENDER_TIMEOUT_S)");
}

TEST_F(PictureTest, ALayerNamedAgainIsDrawnOnce) {
    // At half the zoom the edges of the rectangle and the raster cover half
    // pixels, which a second drawing would make darker.
    View half;
    // At half the zoom the rectangle's sides fall at x 52.5 and 57.5. A half-covered column
    // painted twice would be three quarters blue, which makes a repeated drawing visible.
    half.zoom /= 2;
    const std::string once = R"(<layer oid="rect"/><layer oid="img"/>)";
    // Names the layers again both side by side and inside a nested <paint>, so the repeat has to
    // be noticed across the whole text and not just within one element.
    const std::string again = R"(<layer oid="rect"/><layer oid="img"/><paint><layer oid="rect"/><layer oid="img"/>
        <layer oid="rect"/></paint>)";
    // Equal files mean that the later mentions left no mark at all. The comparison at the end of
    // the test, where the files must differ, shows that a repeat would be seen.
    EXPECT_EQ(Render(half, {again}), Render(half, {once}));
    // Each paint text draws its own layers: a second text draws them again.
    EXPECT_NE(Render(half, {once, once}), Render(half, {once}));
}

TEST_F(PictureTest, FailuresLeaveTheEngineInWindows1251) {
    // A Cyrillic file name and a Cyrillic table name in failure messages.
    Ptr<automation::IControl> control(engine::NewControl());
    // The path is handed over in Windows-1251, as paint texts are, while the expected messages are
    // written as UTF-8.
    control->SetSpatialDbId(Utf8ToCp1251(dir_->File("нет.gpkg")));
    EXPECT_EQ(Failure([&] { control->SetDbActive(true); }),
              "Cannot open the GIS database \"" + dir_->File("нет.gpkg") + "\": no such file");

    const std::string path = dir_->File("таблица.gpkg");
    {
        // The block closes the dataset at its end, so the file is complete before the writer below
        // opens it.
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
        std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        ds->CreateLayer("дороги", nullptr, wkbLineString, nullptr);
    }
    {
        // Again in a block, so that the writer is gone before the control opens the file.
        gisdb::Writer w(path);
        w.CreateCatalogue();
        // The row names the table "дома", while the only one made above is "дороги". The mismatch
        // has to be reported at activation, before anything is drawn.
        w.Prepare("orvex_layers", {"id", "name", "table_name", "kind"}).Row({"r", "Дороги", "дома", "vector"});
    }
    control->SetSpatialDbId(Utf8ToCp1251(path));
    EXPECT_EQ(
        Failure([&] { control->SetDbActive(true); }),
        "Cannot open the GIS database \"" + path + "\": the catalogue names a layer table \"дома\" that is missing");
}

// The engine's control object, its outline call made either as it is or as
// the same outline sent as paint text (a <contour> of the object's parts, a
// pen at a time), counting the calls that reach the engine each way.
struct OutlineCalls {
    // When true, an outline call is passed on as it is; when false, it is turned into paint texts.
    // The test resets the whole struct before each picture.
    bool offered = true;
    // Calls of PaintOutline passed on, and paint texts that begin with "<paint>".
    int typed = 0, texts = 0;
};

// Stands in front of the engine's database and passes everything through except PaintOutline,
// which it can replace by the equivalent paint texts. The two ways can then be drawn by the same
// server from the same request.
class OutlineDatabase : public automation::IDatabase {
public:
    // The counters are shared with the test, which reads them after the server has used and
    // dropped wrappers like this one.
    OutlineDatabase(Ptr<automation::IDatabase> db, std::shared_ptr<OutlineCalls> calls)
        : db_(std::move(db)), calls_(std::move(calls)) {}
    Ptr<automation::IMapObjects> MapObjects() override { return db_->MapObjects(); }
    Ptr<automation::ILayer> LayerFromID(const std::string& id) override { return db_->LayerFromID(id); }
    std::string GlobalIDToLocalID(const std::string& id, int number) override {
        return db_->GlobalIDToLocalID(id, number);
    }
    Ptr<automation::IRefBook> RefBookFromID(const std::string& id) override { return db_->RefBookFromID(id); }
    // Counts just the texts that begin with "<paint>", the form PaintOutline builds below. The
    // test expects 0 when the typed call is used, so the text for the request's own layer must not
    // begin that way.
    void PaintXml(automation::ISurface& surface, const std::string& text) override {
        if (text.rfind("<paint>", 0) == 0) ++calls_->texts;
        db_->PaintXml(surface, text);
    }
    // Sends one text a pen, in the order of the pens, so that a later pen covers an earlier one as
    // it does in the typed call. It calls this class's own PaintXml, and each text is therefore
    // counted.
    void PaintOutline(automation::ISurface& surface, const std::string& id,
                      std::span<const automation::OutlinePen> pens) override {
        if (calls_->offered) {
            ++calls_->typed;
            db_->PaintOutline(surface, id, pens);
            return;
        }
        for (const automation::OutlinePen& pen : pens) PaintXml(surface, "<paint>" + ContourText(id, pen) + "</paint>");
    }
    automation::MapExtent GetMapExtent() override { return db_->GetMapExtent(); }
    MovedPoint PointToDatabase(const std::string& crs, double x, double y) override {
        return db_->PointToDatabase(crs, x, y);
    }
    MovedPoint PointFromDatabase(const std::string& crs, double x, double y) override {
        return db_->PointFromDatabase(crs, x, y);
    }

private:
    // Writes the outline as a <contour>: a pen, an empty brush and one <polygon> for each part of
    // the object's shapes.
    std::string ContourText(const std::string& id, const automation::OutlinePen& outlinePen) {
        const Ptr<automation::IMapObjects> objects = db_->MapObjects();
        // A missing object gives an empty string, so the caller sends "<paint></paint>", which
        // draws nothing but is still counted.
        if (!objects->IsObjectExists(id)) return {};
        XmlDocument doc = XmlDocument::New("contour", "1.0");
        XmlNode& root = *doc.DocumentElement();
        XmlNode& pen = root.AppendElement("pen");
        pen.SetAttr("style", "solid");
        pen.SetAttr("width", outlinePen.widthMm);
        // Room for "#", six hex digits and the closing zero, which fits colours up to 0xFFFFFF.
        char color[8];
        std::snprintf(color, sizeof color, "#%06X", static_cast<unsigned>(outlinePen.rgb));
        pen.SetAttr("color", color);
        root.AppendElement("brush").SetAttr("style", "none");
        const auto shapes = objects->GetObject(id)->Shapes();
        for (int i = 0; i < shapes->Count(); ++i) {
            // A shape for which DefineGeometry returns false adds no polygon.
            if (!shapes->Item(i)->DefineGeometry()) continue;
            const auto parts = shapes->Item(i)->Contour();
            // Parts are taken one by one: every ring, including a hole, and every piece of a
            // multipart shape becomes a polygon of its own.
            for (int j = 0; j < parts->Count(); ++j) {
                const Ptr<automation::IContour> part = parts->Item(j);
                XmlNode& polygon = root.AppendElement("polygon");
                polygon.SetAttr("closed", part->Closed() ? "yes" : "no");
                for (int k = 0; k < part->VertexCount(); ++k) {
                    // Filled in by GetVertex through references.
                    double x = 0, y = 0, convexity = 0;
                    part->GetVertex(k, x, y, convexity);
                    XmlNode& point = polygon.AppendElement("point");
                    // Here a coordinate passes through the number format of the text, which
                    // carries fewer digits than some of the fixture's coordinates have. The typed
                    // call skips that step and must still end in the same bytes.
                    point.SetAttr("x", x);
                    point.SetAttr("y", y);
                    point.SetAttr("convexity", convexity);
                }
            }
        }
        return root.Serialise();
    }

    Ptr<automation::IDatabase> db_;
    std::shared_ptr<OutlineCalls> calls_;
};

// The middle link of the chain from control to application to database. It exists so that the
// database handed out is the wrapped one.
class OutlineApplication : public automation::IApplication {
public:
    OutlineApplication(Ptr<automation::IApplication> app, std::shared_ptr<OutlineCalls> calls)
        : app_(std::move(app)), calls_(std::move(calls)) {}
    Ptr<automation::IDatabase> ActiveDb() override {
        // A new wrapper each time is harmless, as it keeps nothing of its own beyond the shared
        // counters.
        return std::make_shared<OutlineDatabase>(app_->ActiveDb(), calls_);
    }

private:
    Ptr<automation::IApplication> app_;
    std::shared_ptr<OutlineCalls> calls_;
};

// Makes a real engine control and forwards to it. Only Orvex returns something different, the
// wrapped application; pictures and shapes are the engine's own, so a surface made here is one the
// engine can paint on.
class OutlineControl : public automation::IControl {
public:
    explicit OutlineControl(std::shared_ptr<OutlineCalls> calls)
        : control_(engine::NewControl()), calls_(std::move(calls)) {}
    void SetSpatialServer(const std::string& v) override { control_->SetSpatialServer(v); }
    void SetSpatialDbId(const std::string& v) override { control_->SetSpatialDbId(v); }
    void SetSpatialLogonName(const std::string& v) override { control_->SetSpatialLogonName(v); }
    void SetSpatialLogonPassword(const std::string& v) override { control_->SetSpatialLogonPassword(v); }
    std::string SemDataLocation() override { return control_->SemDataLocation(); }
    void SetSemDataLocation(const std::string& v) override { control_->SetSemDataLocation(v); }
    int SemDataLogonMode() override { return control_->SemDataLogonMode(); }
    void SetSemDataLogonMode(int v) override { control_->SetSemDataLogonMode(v); }
    std::string SemDataLogonName() override { return control_->SemDataLogonName(); }
    void SetSemDataLogonName(const std::string& v) override { control_->SetSemDataLogonName(v); }
    std::string SemDataLogonPassword() override { return control_->SemDataLogonPassword(); }
    void SetSemDataLogonPassword(const std::string& v) override { control_->SetSemDataLogonPassword(v); }
    std::string RastersLocation() override { return control_->RastersLocation(); }
    void SetRastersLocation(const std::string& v) override { control_->SetRastersLocation(v); }
    void SetDbActive(bool active) override { control_->SetDbActive(active); }
    Ptr<automation::IApplication> Orvex() override {
        return std::make_shared<OutlineApplication>(control_->Orvex(), calls_);
    }
    Ptr<automation::IPicture> CreatePicture() override { return control_->CreatePicture(); }
    Ptr<automation::IShape> CreateShape() override { return control_->CreateShape(); }

private:
    Ptr<automation::IControl> control_;
    std::shared_ptr<OutlineCalls> calls_;
};

// The engine's outline of the selected object is, to the byte, the <contour>
// of its parts drawn as paint text, pen after pen: the ring with a
// hole, several parts, a line, a point, a part smaller than a pixel, in each
// raster format, and nothing at all for an object that does not exist.
TEST_F(PictureTest, TheOutlineIsTheContourOfTheObjectsParts) {
    // Held by the test and by each control that the factory makes, so that the test can switch the
    // way and read the counts while the server runs.
    auto calls = std::make_shared<OutlineCalls>();
    // The server gets its controls through this registry, which lets the wrapper take the engine's
    // place without a change to the server.
    automation::RegisterControlFactory(automation::kControlProgId,
                                       [calls] { return std::make_shared<OutlineControl>(calls); });
    // Takes the factory out again however the test ends, also when an ASSERT returns early; the
    // registry outlives this test. Being declared before the server, it is destroyed after it.
    struct Unregister {
        ~Unregister() { automation::RegisterControlFactory(automation::kControlProgId, nullptr); }
    } unregister;
    dir_->Write("outline.Config", "<C><Database Name='p' SpatialDbId='" + dir_->File("pictures.gpkg") + "'/></C>");
    TServer server(dir_->File("outline.Config"), dir_->File("outline.log"));
    // Sends one MakeImage request and gives back the bytes of the picture in the reply. The
    // ZoomScale is 0.0254 / 96, one pixel a metre, so the view is the default one of the other
    // tests.
    const auto makeImage = [&](const char* format, const char* selected) {
        const std::string reply =
            server.ProcessRequest(std::string("<MakeImage DbName='p' Format='") + format +
                                  "' Width='100' Height='100' DPI='96' ZoomScale='0.000264583333333333' CenterX='1000' "
                                  "CenterY='2000' SelectedObject='" +
                                  selected + "'><Paint><layer oid='rect'/></Paint></MakeImage>")
                .text;
        XmlDocument doc;
        doc.Parse(reply);
        const XmlNode* image = doc.DocumentElement() ? doc.DocumentElement()->FirstChild("Image") : nullptr;
        // The server's log is printed with the failure, since a refused request has no Image to
        // explain itself.
        EXPECT_NE(image, nullptr) << dir_->Read("outline.log");
        std::string base64 = image ? image->Text() : "";
        // Decoding happens in place and returns the number of bytes decoded, which is less than
        // the length of the text; resize cuts off what is left of it.
        base64.resize(static_cast<std::size_t>(CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(base64.data()))));
        return std::vector<std::uint8_t>(base64.begin(), base64.end());
    };
    // The ids are those of the "outlined" layer in the fixture, and 404 is an id that no feature
    // has.
    for (const char* selected : {"60", "61", "62", "63", "64", "404"}) {
        for (const char* format : {"PNG", "GIF", "BMP"}) {
            SCOPED_TRACE(std::string(selected) + " " + format);
            *calls = OutlineCalls{true};
            const auto handed = makeImage(format, selected);
            // One call carries both pens, and it is made for the missing object as well.
            EXPECT_EQ(calls->typed, 1);
            EXPECT_EQ(calls->texts, 0);
            *calls = OutlineCalls{false};
            const auto sent = makeImage(format, selected);
            EXPECT_EQ(calls->typed, 0);
            // Two texts, one each for the white pen and the red.
            EXPECT_EQ(calls->texts, 2);
            const Decoded d = Decode(handed);
            // Two files that fail to decode would be equally empty and pass the comparison below.
            ASSERT_EQ(d.width, 100);
            EXPECT_EQ(d.rgb, Decode(sent).rgb);
            // Stricter than the line above: the encoded files must agree too, not just the colours
            // in them.
            EXPECT_EQ(handed, sent);
            // The red pen shows where there is an object to outline.
            EXPECT_EQ(Find(d, 255, 0, 0) == Box{}, std::string(selected) == "404");
        }
    }
}

// Where a layer has many point symbols, each is copied from a drawing made
// once for its quarter-pixel position instead of being filled as a path.
// The picture must be the one the paths make, up to the antialiasing of that
// eighth of a pixel, also for symbols that stand over the picture's edges.
TEST(SymbolStampTest, StampedSymbolsLookAsTheirPathsDo) {
    using namespace engine;
    // Both are opaque, so what is blended comes from the edges of the shapes.
    const Rgba red{192, 64, 64, 255}, black{0, 0, 0, 255};
    struct Case {
        const char* name;
        Symbol symbol;
    };
    const Case cases[] = {
        {"filled circle", Symbol{SymbolKind::kCircle, 6, red, {}}},
        {"outlined circle", Symbol{SymbolKind::kCircle, 9, red, Pen{black, 1.5, {}}}},
        {"pixel dot", Symbol{SymbolKind::kSquare, 1, black, {}}},
        {"hollow triangle", Symbol{SymbolKind::kTriangle, 12, {}, Pen{red, 2, {}}}},
        {"cross", Symbol{SymbolKind::kCross, 10, {}, Pen{black, 1, {}}}},
    };
    // A grid from beyond the left and top edges to beyond the right and bottom.
    std::vector<PointF> at;
    // The uneven steps of 9.1 and 7.7 give the points many different fractions of a pixel. The
    // grid is 13 by 13, 169 points, and reaches x 103.3 and y 86.1 on a canvas of 100 x 80.
    for (float y = -6.3f; y < 90; y += 7.7f)
        for (float x = -5.9f; x < 110; x += 9.1f) at.push_back({x, y});
    // Guards the premise: with few points the first canvas might be drawn as paths as well, and
    // the test would compare a thing with itself.
    ASSERT_GE(at.size(), 100u);
    constexpr int kWidth = 100, kHeight = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CairoCanvas stamped(kWidth, kHeight), drawn(kWidth, kHeight);
        // All points in one call on this canvas and one call a point on the other; the number of
        // points in a call is what chooses between copying and filling.
        stamped.DrawSymbols(at, c.symbol);
        for (const PointF& p : at) drawn.DrawSymbols({p}, c.symbol);  // one at a time: as a path
        const std::uint8_t* a = stamped.Pixels();
        const std::uint8_t* b = drawn.Pixels();
        int inked = 0, worst = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                // Stride counts bytes, so the row is found on the byte pointer and the column
                // after the cast to 32-bit pixels.
                const std::uint32_t pa = reinterpret_cast<const std::uint32_t*>(a + y * stamped.Stride())[x];
                const std::uint32_t pb = reinterpret_cast<const std::uint32_t*>(b + y * drawn.Stride())[x];
                // Counts the pixels of the path version that are not white, leaving the top byte
                // out. Without this two blank canvases would agree perfectly.
                inked += (pb & 0xFFFFFF) != 0xFFFFFF;
                // The three colour channels, a byte each; the top byte is not compared.
                for (int shift : {0, 8, 16})
                    worst = std::max(worst, std::abs(static_cast<int>((pa >> shift) & 0xFF) -
                                                     static_cast<int>((pb >> shift) & 0xFF)));
            }
        }
        EXPECT_GT(inked, 50);
        // An edge moved by an eighth of a pixel changes the coverage by about 255 / 8 = 32 of 255;
        // twice that leaves room for a shift in both directions.
        EXPECT_LE(worst, 64);
    }
}

using testing::BuildReadingFixture;
using testing::ReadingLayer;
using testing::ReadingLayers;

// Builds the same layers into two GeoPackages that differ in the flag given to the builder, draws
// each layer from both and asks for equal pixels, so the way a layer is read cannot show in the
// picture.
TEST(PictureReadingTest, LayersReadInSqlLookAsThroughOgr) {
    testing::TempDir dir;
    const std::string indexed = dir.File("indexed.gpkg"), plain = dir.File("plain.gpkg");
    BuildReadingFixture(indexed, true);
    BuildReadingFixture(plain, false);
    // Returns a control that is already active, so a file that cannot be opened fails here and not
    // in the middle of the comparison.
    auto open = [](const std::string& path) {
        Ptr<automation::IControl> control(engine::NewControl());
        control->SetSpatialDbId(path);
        control->SetDbActive(true);
        return control;
    };
    Ptr<automation::IControl> sql = open(indexed), ogr = open(plain);
    struct Scale {
        const char* what;
        double metresPerPixel;
    };
    // Near: a part of every layer (the filter's box holds none whole); far:
    // all of it (the box holds the layer).
    const Scale scales[] = {{"near", 1}, {"far", 20}};
    // Draws a single layer, with the centre fixed at the fixture's point. At 1 metre a pixel the
    // picture covers 100 m of the map each way, at 20 it covers 2000 m.
    auto render = [](automation::IControl& control, const std::string& layer, double metresPerPixel) {
        Ptr<automation::IPicture> picture = control.CreatePicture();
        picture->SetWidth(100);
        picture->SetHeight(100);
        picture->SetResolutionX(96);
        picture->SetResolutionY(96);
        auto surface = picture->Surface();
        // The zoom is picture metres per map metre, so more map metres to a pixel means dividing
        // by them.
        surface->Navigator()->Navigate(1000, 2000, 0.0254 / 96 / metresPerPixel);
        control.Orvex()->ActiveDb()->PaintXml(*surface, "<layer oid=\"" + layer + "\"/>");
        return Decode(picture->Data(automation::kPng));
    };
    for (const ReadingLayer& layer : ReadingLayers()) {
        for (const Scale& scale : scales) {
            SCOPED_TRACE(std::string(layer.name) + ", " + scale.what);
            const Decoded a = render(*sql, layer.name, scale.metresPerPixel);
            const Decoded b = render(*ogr, layer.name, scale.metresPerPixel);
            // Both widths are checked first, because two pictures that failed to decode would
            // compare as equal.
            ASSERT_EQ(a.width, 100);
            ASSERT_EQ(b.width, 100);
            // No tolerance: both pictures come from the same drawing code and should differ in
            // nothing.
            EXPECT_TRUE(a.rgb == b.rgb);
            // The loops stop at the first pixel that is not white. Looking at one picture is
            // enough, as the other was just compared with it.
            bool blank = true;
            for (int y = 0; y < a.height && blank; ++y)
                for (int x = 0; x < a.width && blank; ++x) blank = a.IsWhite(x, y);
            // What meets no part of the near view leaves it blank, label and all.
            if (scale.metresPerPixel == 1) {
                // Two equal pictures could both be wrongly empty, so the near view is also held to
                // what the fixture says of each layer. The far view takes in the whole layer and
                // is not asked.
                EXPECT_EQ(!blank, layer.seenNear);
            }
        }
    }
}

}  // namespace
}  // namespace orvex
