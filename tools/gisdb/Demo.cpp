// The demo town: districts, streets, buildings with addresses, points of
// interest, a building-material reference book and styles, plus a server
// configuration with search definitions and web map layers. Deterministic:
// the same size gives the same file.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "core/Cp1251.h"
#include "server/registry/Registry.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::gisdb {
namespace {

constexpr double kEast0 = 400000, kNorth0 = 6200000;  // UTM zone 37N, metres
constexpr int kPerStreet = 100;                       // buildings along one street
// kStreetSpacing is the distance between neighbouring parallel streets, kPlot the step from one
// building to the next on the same side.
constexpr double kStreetSpacing = 200, kPlot = 25;

const char* const kStreetBases[] = {"Ленина",      "Садовая",      "Мира",     "Гагарина",   "Лесная",   "Школьная",
                                    "Советская",   "Пушкина",      "Кирова",   "Горького",   "Чехова",   "Набережная",
                                    "Заводская",   "Молодёжная",   "Полевая",  "Северная",   "Южная",    "Зелёная",
                                    "Солнечная",   "Берёзовая",    "Сосновая", "Речная",     "Озёрная",  "Парковая",
                                    "Октябрьская", "Первомайская", "Почтовая", "Вокзальная", "Трудовая", "Весёлая",
                                    "Светлая",     "Дружбы",       "Победы",   "Калинина",   "Фрунзе",   "Чапаева",
                                    "Жукова",      "Маяковского",  "Есенина",  "Ломоносова", "Суворова", "Кутузова"};
constexpr std::size_t kBaseCount = sizeof(kStreetBases) / sizeof(kStreetBases[0]);

// Names repeat after the 42 bases, so later rounds get an ordinal in front: i = 0 gives "Ленина",
// i = 42 gives "2-я Ленина". Distinct indexes therefore give distinct names.
std::string StreetName(std::size_t i) {
    const std::string base = kStreetBases[i % kBaseCount];
    return i < kBaseCount ? base : std::to_string(i / kBaseCount + 1) + "-я " + base;
}

// The position matters: entry m is stored in the materials table under code m + 1, and buildings
// refer to it by that code.
const char* const kMaterials[] = {"Кирпичный", "Панельный", "Деревянный", "Монолитный"};
// Demo picks from this list by index and builds special names for entries 0 and 2, so reordering
// it means changing that choice as well.
const char* const kPoiKinds[] = {"Школа", "Аптека", "Магазин", "Почта", "Библиотека"};

// Each layer's features carry the text of their labels in an attribute of
// their own ("label"); the semantic tables hold the rest.
struct LayerDef {
    // Serves as the GeoPackage layer name and the catalogue id, and is repeated as oid and search
    // layer Id in the configuration and as the layer of each SemDef. All of these have to agree.
    const char* id;
    const char* name;
    OGRwkbGeometryType type;
    const char* style;
};
const LayerDef kLayers[] = {
    {"districts", "Районы", wkbPolygon,
     "BRUSH(fc:#EFEBE2);PEN(c:#B4A890,w:1.5px,p:\"8px 4px\");LABEL(t:{label},s:15pt,c:#9C8F78,o:#FFFFFF,bo:1)"},
    {"streets", "Улицы", wkbLineString,
     "PEN(c:#C9C0B0,w:14g);PEN(c:#FFFFFF,w:11g);LABEL(t:{label},s:8pt,c:#444444,o:#FFFFFF)"},
    {"buildings", "Здания", wkbPolygon, "BRUSH(fc:#DCCDB8);PEN(c:#A8927A,w:1px);LABEL(t:{label},s:6.5pt,c:#6E5C48)"},
    {"pois", "Объекты", wkbPoint,
     "SYMBOL(id:ogr-sym-3,c:#D03030,s:9px,o:#FFFFFF);LABEL(t:{label},s:8pt,c:#A02020,o:#FFFFFF)"},
};

// Builds a closed ring from two opposite corners. The polygon takes over the ring, and the caller
// owns the returned polygon until it hands it on, here to AddFeature.
OGRPolygon* Rectangle(double e1, double n1, double e2, double n2) {
    auto* ring = new OGRLinearRing();
    ring->addPoint(e1, n1);
    ring->addPoint(e2, n1);
    ring->addPoint(e2, n2);
    ring->addPoint(e1, n2);
    ring->closeRings();
    auto* polygon = new OGRPolygon();
    polygon->addRingDirectly(ring);
    return polygon;
}

// Takes ownership of the geometry: SetGeometryDirectly gives it to the feature, which frees it on
// return or on a throw. Callers pass a fresh object and must not use it afterwards.
void AddFeature(OGRLayer& layer, std::int64_t fid, OGRGeometry* geometry, const std::string& label) {
    OGRFeatureUniquePtr feature(OGRFeature::CreateFeature(layer.GetLayerDefn()));
    feature->SetFID(fid);
    feature->SetGeometryDirectly(geometry);
    feature->SetField("label", label.c_str());
    if (layer.CreateFeature(feature.get()) != OGRERR_NONE)
        throw std::runtime_error("Cannot write feature " + std::to_string(fid));
}

// The {=table.field} references use the captions of the semantic tables and fields that Demo puts
// in the catalogue, so renaming one there means changing the templates here.
void WriteConfig(const std::string& path) {
    const std::string config = R"(<?xml version="1.0" encoding="windows-1251"?>
<OrvexWebServerConfig>
	<Database Name="demo" SpatialDbId="demo.gpkg">
		<Layer Id="town" Caption="Город">
			<Paint>
				<layer oid="districts"/>
				<layer oid="streets"/>
				<layer oid="buildings"/>
				<layer oid="pois"/>
			</Paint>
		</Layer>
		<Search>
			<Layer Id="buildings">
				<SearchText>{=Адреса.Улица} {=Адреса.Дом}</SearchText>
				<DisplayHtml>&lt;b&gt;{=Адреса.Улица}, {=Адреса.Дом}&lt;/b&gt;&lt;br/&gt;Материал: {=Здания.Материал}, этажей: {=Здания.Этажность}</DisplayHtml>
			</Layer>
			<Layer Id="pois">
				<SearchText>{=Объекты.Название} {=Объекты.Вид}</SearchText>
				<DisplayHtml>{=Объекты.Название} ({=Объекты.Вид})</DisplayHtml>
			</Layer>
			<Layer Id="streets">
				<SearchText>{=Улицы.Название}</SearchText>
				<DisplayHtml>ул. {=Улицы.Название}</DisplayHtml>
			</Layer>
			<Layer Id="districts">
				<SearchText>{=Районы.Название} район</SearchText>
				<DisplayHtml>{=Районы.Название} район</DisplayHtml>
			</Layer>
		</Search>
	</Database>
</OrvexWebServerConfig>
)";
    // The literal is UTF-8 in the source, while its XML declaration promises windows-1251, so the
    // text is converted before it is written.
    WriteConfigFile(path, Utf8ToCp1251(config));
}

}  // namespace

// Works in two passes over one file. GDAL first writes the map layers and closes it, then Writer
// adds the plain tables and the catalogue through SQLite. The rows for the second pass are
// gathered during the first, while the feature ids are being handed out. Errors are thrown, and
// the configuration is written last, so a failed build leaves no new one.
int Demo(const DemoOptions& options) {
    GDALAllRegister();
    std::filesystem::create_directories(options.folder);
    const std::string path = (std::filesystem::path(options.folder) / "demo.gpkg").string();
    const std::string configPath = (std::filesystem::path(options.folder) / TDbRegistry::kConfigFileName).string();
    // Someone's configuration or database is never replaced unasked.
    for (const std::string& existing : {path, configPath})
        if (!options.force && std::filesystem::exists(existing))
            throw std::runtime_error(existing + " exists; --force replaces it");
    // Reached only with --force or when there is no such file; removing a missing file is not an
    // error.
    std::filesystem::remove(path);

    // Rounds up to whole streets with a minimum of four: 450 buildings need 5 streets, 250 would
    // need 3 but get 4.
    const std::size_t streets = std::max<std::size_t>(4, (options.buildings + kPerStreet - 1) / kPerStreet);
    // Two sides of 50 plots each, plus one spare plot, make the town 51 * 25 = 1275 m wide. Four
    // streets make it 800 m high.
    const double width = (kPerStreet / 2 + 1) * kPlot, height = static_cast<double>(streets) * kStreetSpacing;
    const std::size_t crossStreets = 6;

    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    // Zero size and zero bands ask for a dataset without a raster, to hold vector layers only.
    GDALDatasetUniquePtr ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!ds) throw std::runtime_error("Cannot create " + path + ": " + CPLGetLastErrorMsg());
    OGRSpatialReference srs;
    srs.importFromEPSG(32637);
    // The layers belong to ds, so these pointers are dead once it is reset.
    std::map<std::string, OGRLayer*> layers;
    for (const auto& def : kLayers) {
        layers[def.id] = ds->CreateLayer(def.id, &srs, def.type, nullptr);
        OGRFieldDefn label("label", OFTString);
        layers[def.id]->CreateField(&label);
    }

    // Plain tables come afterwards through SQLite; the features get their
    // ids here, unique across all layers.
    std::int64_t fid = 1;
    // The first value of each row is the id of the feature it describes, which ties the table to
    // the map. Text is kept in windows-1251 and turned back to UTF-8 when the tables are written.
    std::vector<std::vector<std::string>> districtRows, streetRows, addressRows, buildingRows, poiRows;
    ds->StartTransaction();
    const char* const districtNames[] = {"Центральный", "Северный", "Заречный", "Южный"};
    for (int q = 0; q < 4; ++q) {
        // q % 2 picks the west or east half and q / 2, an integer division, the south or north
        // half. So q = 2 is the north-west quarter.
        const double e1 = kEast0 + (q % 2) * width / 2, n1 = kNorth0 + (q / 2) * height / 2;
        AddFeature(*layers["districts"], fid, Rectangle(e1, n1, e1 + width / 2, n1 + height / 2), districtNames[q]);
        // The id goes up only here, after the feature has used it, so the feature and its row
        // share one number.
        districtRows.push_back({std::to_string(fid++), Utf8ToCp1251(districtNames[q])});
    }
    // The first streets run west to east at 100 m, 300 m and so on from the south edge. The
    // remaining six cross them from south to north, and carry on the same index so that their
    // names differ too.
    for (std::size_t s = 0; s < streets + crossStreets; ++s) {
        auto* line = new OGRLineString();
        if (s < streets) {
            const double n = kNorth0 + (static_cast<double>(s) + 0.5) * kStreetSpacing;
            line->addPoint(kEast0, n);
            line->addPoint(kEast0 + width, n);
        } else {
            const double e = kEast0 + (static_cast<double>(s - streets) + 0.5) * width / crossStreets;
            line->addPoint(e, kNorth0);
            line->addPoint(e, kNorth0 + height);
        }
        AddFeature(*layers["streets"], fid, line, StreetName(s));
        streetRows.push_back({std::to_string(fid++), Utf8ToCp1251(StreetName(s))});
    }
    for (std::size_t b = 0; b < options.buildings; ++b) {
        // For b = 7 the street is 0 and k is 7: the building starts 5 + 3 * 25 = 80 m from the
        // west edge, lies south of the street line, and is numbered "8а" because 7 % 13 is 7.
        const std::size_t street = b / kPerStreet, k = b % kPerStreet;
        const double n = kNorth0 + (static_cast<double>(street) + 0.5) * kStreetSpacing;
        const double e = kEast0 + 5 + static_cast<double>(k / 2) * kPlot;
        const bool north = k % 2 == 0;  // odd numbers on the north side
        // Buildings are 15 m deep, so both sides leave 10 m to the street line: the north side
        // spans n + 10 to n + 25, the south side n - 25 to n - 10.
        const double n1 = north ? n + 10 : n - 25;
        std::string house = std::to_string(k + 1);
        if (b % 13 == 7) house += "а";
        AddFeature(*layers["buildings"], fid, Rectangle(e, n1, e + 20, n1 + 15), house);
        house = Utf8ToCp1251(house);
        addressRows.push_back({std::to_string(fid), Utf8ToCp1251(StreetName(street)), house});
        // Material codes run from 1 to 4, matching the materials table, and floors from 1 to 16.
        // Building 7 gets code 4 and 2 floors.
        buildingRows.push_back({std::to_string(fid), std::to_string(1 + b % 4), std::to_string(1 + (b * 7) % 16)});
        ++fid;
        // Hits k = 10, 30, 50, 70 and 90, so a full street gets one point of each kind, in list
        // order. The school number b / 100 + 1 is therefore the street's index plus one.
        if (b % 20 == 10) {
            const std::size_t kind = (b / 20) % 5;
            const std::string name = kind == 0   ? "Школа №" + std::to_string(b / 100 + 1)
                                     : kind == 2 ? "Магазин «" + StreetName(street) + "»"
                                                 : std::string(kPoiKinds[kind]) + " на " + StreetName(street);
            // The point sits in the middle of the 20 by 15 m building but has an id of its own,
            // taken after the building's.
            AddFeature(*layers["pois"], fid, new OGRPoint(e + 10, n1 + 7.5), name);
            poiRows.push_back({std::to_string(fid++), Utf8ToCp1251(name), Utf8ToCp1251(kPoiKinds[kind])});
        }
    }
    if (ds->CommitTransaction() != OGRERR_NONE) throw std::runtime_error("Cannot write the map layers");
    // Closes the GeoPackage before Writer opens the same path; the layer pointers must not be used
    // after this.
    ds.reset();

    Writer w(path);
    w.Exec("BEGIN");
    w.CreateCatalogue();
    auto table = [&w](const std::string& name, const std::vector<std::string>& columns,
                      const std::vector<std::vector<std::string>>& rows) {
        // The first column is created as an INTEGER named ID whatever columns[0] says, so each
        // list has to start with "ID". The others become TEXT.
        std::string ddl = "CREATE TABLE " + Quote(name) + " (" + Quote("ID") + " INTEGER";
        for (std::size_t c = 1; c < columns.size(); ++c) ddl += ", " + Quote(columns[c]) + " TEXT";
        w.Exec(ddl + ")");
        auto insert = w.Prepare(name, columns);
        for (const auto& row : rows) {
            std::vector<std::string> utf8;
            for (const auto& v : row) utf8.push_back(Cp1251ToUtf8(v));
            insert.Row(utf8);
        }
    };
    table("districts_info", {"ID", "name"}, districtRows);
    table("streets_info", {"ID", "name"}, streetRows);
    table("addresses", {"ID", "street", "house"}, addressRows);
    table("buildings_info", {"ID", "material", "floors"}, buildingRows);
    table("pois_info", {"ID", "name", "kind"}, poiRows);
    w.Exec("CREATE TABLE materials (code TEXT, name TEXT)");
    {
        // Written directly rather than through table, as this table has no ID column and the names
        // are already UTF-8.
        auto insert = w.Prepare("materials", {"code", "name"});
        for (int m = 0; m < 4; ++m) insert.Row({std::to_string(m + 1), kMaterials[m]});
    }
    {
        auto insert = w.Prepare(engine::catalogue::kLayers.name, engine::catalogue::kLayers.columns);
        // A braced list is evaluated left to right, so the identifier uses order before the last
        // value raises it: the first layer gets the ending 11 and order 1. Two digits complete the
        // last group of the identifier, which holds up to order 89.
        int order = 1;
        for (const auto& def : kLayers)
            insert.Row({def.id, def.name, def.id, "vector",
                        "{6F1A2B3C-0000-4000-8000-0000000000" + std::to_string(10 + order) + "}", "1", def.style,
                        std::to_string(order++)});
    }
    struct SemDef {
        const char* id;
        const char* layer;
        // Orders the tables of one layer; buildings have two, at 0 and 1.
        int position;
        const char* name;
        std::vector<std::vector<std::string>> fields;  // field, caption, refbook, display, key
    };
    const SemDef sems[] = {
        {"districts_info", "districts", 0, "Районы", {{"name", "Название"}}},
        {"streets_info", "streets", 0, "Улицы", {{"name", "Название"}}},
        {"addresses", "buildings", 0, "Адреса", {{"street", "Улица"}, {"house", "Дом"}}},
        {"buildings_info",
         "buildings",
         1,
         "Здания",
         {{"material", "Материал", "materials", "name", "code"}, {"floors", "Этажность"}}},
        {"pois_info", "pois", 0, "Объекты", {{"name", "Название"}, {"kind", "Вид"}}},
    };
    {
        auto semInsert = w.Prepare(engine::catalogue::kSemTables.name, engine::catalogue::kSemTables.columns);
        auto fieldInsert = w.Prepare(engine::catalogue::kFields.name, engine::catalogue::kFields.columns);
        for (const auto& sem : sems) {
            semInsert.Row({sem.id, sem.layer, std::to_string(sem.position), sem.name, sem.id});
            int position = 0;
            for (auto field : sem.fields) {
                // Plain fields list only a name and a caption. Padding the copy with empty strings
                // makes indexes 2 to 4 valid for them as well.
                field.resize(5);
                // With no reference book the last three values are empty, and the flags mark just
                // those. For "material" all flags stay false.
                const bool plain = field[2].empty();
                fieldInsert.Row({sem.id, std::to_string(position++), field[0], field[1], field[2], field[3], field[4]},
                                {false, false, false, false, plain, plain, plain});
            }
        }
        w.Prepare(engine::catalogue::kRefBooks.name, engine::catalogue::kRefBooks.columns)
            .Row({"materials", "materials"});
    }
    w.Exec("COMMIT");
    WriteConfig(configPath);
    std::printf("demo: %s (%zu buildings, %zu streets, %zu points of interest) and %s\n", path.c_str(),
                options.buildings, streets + crossStreets, poiRows.size(), TDbRegistry::kConfigFileName);
    return 0;
}

}  // namespace orvex::gisdb
