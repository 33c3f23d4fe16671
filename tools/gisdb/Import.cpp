// Import: any vector data that GDAL reads becomes a GIS database: one map
// layer per source layer, one semantic table of its attributes, fresh ids
// unique across layers, a default style.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/Cp1251.h"
#include "core/Xml.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::gisdb {

namespace {

// A name that a template can hold: no braces, dots or "=" that its syntax uses.
bool TemplateSafe(const std::string& name) {
    return !name.empty() && name.find_first_of("{}.=") == std::string::npos;
}

// The attribute table's column for each source field, in order. The table
// has an "ID" column of its own (the object id), and SQLite compares column
// names without regard to Latin case: a field that meets "ID" or a column
// before it so ("id", "Name" after "name") is written as "<name>_1" (or _2,
// _3, ... the first that no field of the source has), and its caption keeps
// the source's name.
std::vector<std::string> ColumnNames(const std::vector<std::string>& fields) {
    auto folded = [](std::string name) {
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return name;
    };
    std::set<std::string> taken{"id"}, sourceNames;
    for (const auto& field : fields) sourceNames.insert(folded(field));
    std::vector<std::string> columns;
    for (const auto& field : fields) {
        std::string column = field;
        for (int n = 1; taken.count(folded(column)) != 0 || (column != field && sourceNames.count(folded(column)) != 0);
             ++n)
            column = field + "_" + std::to_string(n);
        taken.insert(folded(column));
        columns.push_back(column);
    }
    return columns;
}

// The database's name in a configuration: the target file's stem.
std::string DatabaseName(const std::string& target) {
    return Utf8ToCp1251(std::filesystem::path(target).stem().string());
}

// The configuration the import adds to, as it stands (a new one when the file
// is missing); refused when it names a database of the target's name.
XmlDocument OpenConfig(const std::string& configPath, const std::string& target) {
    XmlDocument config = XmlDocument::New("OrvexWebServerConfig");
    if (std::filesystem::exists(configPath)) config.LoadFile(configPath);
    const XmlNode* root = config.DocumentElement();
    if (root == nullptr) throw std::runtime_error(configPath + " has no root element");
    if (root->ChildByAttr("Database", "Name", DatabaseName(target)) != nullptr)
        throw std::runtime_error(configPath + " has a database \"" + Cp1251ToUtf8(DatabaseName(target)) + "\" already");
    return config;
}

// Adds the imported database to the configuration and writes it: the
// database, one web layer that shows every map layer, and a search layer for
// each map layer that has text attributes.
void AddToConfig(XmlDocument& config, const std::string& configPath, const std::string& target,
                 const std::vector<std::pair<std::string, std::vector<std::string>>>& layers) {
    namespace fs = std::filesystem;
    const std::string name = DatabaseName(target);
    XmlNode* root = config.DocumentElement();
    // The server takes a relative path from its own folder: relative when the
    // database lies beside the configuration, whole otherwise.
    const fs::path folder = fs::absolute(configPath).parent_path();
    fs::path spatial = fs::absolute(target).lexically_normal();
    if (spatial.parent_path() == folder) spatial = spatial.filename();
    XmlNode& database = root->AppendElement("Database");
    database.SetAttr("Name", name);
    database.SetAttr("SpatialDbId", Utf8ToCp1251(spatial.string()));
    XmlNode& web = database.AppendElement("Layer");
    web.SetAttr("Id", "map");
    web.SetAttr("Caption", name);
    XmlNode& paint = web.AppendElement("Paint");
    for (const auto& [id, fields] : layers) paint.AppendElement("layer").SetAttr("oid", id);
    XmlNode* search = nullptr;
    for (const auto& [id, fields] : layers) {
        if (fields.size() < 2) continue;  // the table's name, then its text fields
        if (search == nullptr) search = &database.AppendElement("Search");
        XmlNode& layer = search->AppendElement("Layer");
        layer.SetAttr("Id", id);
        std::string text;
        for (std::size_t f = 1; f < fields.size(); ++f)
            text += (f > 1 ? " " : "") + std::string("{=") + fields[0] + "." + fields[f] + "}";
        layer.AppendElement("SearchText").SetText(Utf8ToCp1251(text));
        layer.AppendElement("DisplayHtml").SetText(Utf8ToCp1251("{=" + fields[0] + "." + fields[1] + "}"));
    }
    WriteConfigFile(configPath, config.Serialise());
    std::printf("import: added the database \"%s\" to %s\n", Cp1251ToUtf8(name).c_str(), configPath.c_str());
}

}  // namespace

int Import(const std::string& source, const std::string& target, const std::string& configPath) {
    GDALAllRegister();
    GDALDatasetUniquePtr in(
        GDALDataset::Open(source.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!in) throw std::runtime_error("Cannot open " + source + ": " + CPLGetLastErrorMsg());
    if (std::filesystem::exists(target)) throw std::runtime_error(target + " exists already; remove it first");
    // A configuration that cannot take the database is refused before anything is written.
    XmlDocument config;
    if (!configPath.empty()) config = OpenConfig(configPath, target);
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    GDALDatasetUniquePtr out(driver->Create(target.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!out) throw std::runtime_error("Cannot create " + target + ": " + CPLGetLastErrorMsg());

    struct Imported {
        std::string id, name, semTable;
        std::vector<std::string> fields;      // as the source names them: the captions
        std::vector<std::string> columns;     // the attribute table's columns, in the same order
        std::vector<std::string> textFields;  // the columns that a search template can name
        std::vector<std::vector<std::string>> rows;
        std::vector<std::vector<bool>> nulls;
    };
    std::vector<Imported> imported;
    std::int64_t fid = 1;
    for (OGRLayer* layer : in->GetLayers()) {
        Imported info;
        info.id = "layer" + std::to_string(imported.size() + 1);
        info.name = layer->GetName();
        info.semTable = info.id + "_attributes";
        OGRFeatureDefn* defn = layer->GetLayerDefn();
        for (int f = 0; f < defn->GetFieldCount(); ++f) info.fields.push_back(defn->GetFieldDefn(f)->GetNameRef());
        info.columns = ColumnNames(info.fields);
        for (int f = 0; f < defn->GetFieldCount(); ++f)
            if (defn->GetFieldDefn(f)->GetType() == OFTString && TemplateSafe(info.columns[f]))
                info.textFields.push_back(info.columns[f]);
        OGRLayer* targetLayer =
            out->CreateLayer(info.id.c_str(), layer->GetSpatialRef(), layer->GetGeomType(), nullptr);
        if (targetLayer == nullptr) throw std::runtime_error("Cannot create layer " + info.id);
        out->StartTransaction();
        std::size_t count = 0;
        for (auto& feature : *layer) {
            OGRFeatureUniquePtr copy(OGRFeature::CreateFeature(targetLayer->GetLayerDefn()));
            copy->SetFID(fid);
            if (const OGRGeometry* g = feature->GetGeometryRef()) copy->SetGeometry(g);
            if (targetLayer->CreateFeature(copy.get()) != OGRERR_NONE)
                throw std::runtime_error("Cannot write a feature of " + info.name);
            std::vector<std::string> row{std::to_string(fid)};
            std::vector<bool> nulls{false};
            for (int f = 0; f < defn->GetFieldCount(); ++f) {
                const bool isNull = !feature->IsFieldSetAndNotNull(f);
                row.push_back(isNull ? "" : feature->GetFieldAsString(f));
                nulls.push_back(isNull);
            }
            info.rows.push_back(std::move(row));
            info.nulls.push_back(std::move(nulls));
            ++fid;
            if (++count % 100000 == 0) std::fprintf(stderr, "  %s: %zu features\n", info.name.c_str(), count);
        }
        out->CommitTransaction();
        std::printf("import: %s -> %s (%zu objects, %zu attributes)\n", info.name.c_str(), info.id.c_str(), count,
                    info.fields.size());
        imported.push_back(std::move(info));
    }
    out.reset();

    Writer w(target);
    w.Exec("BEGIN");
    w.CreateCatalogue();
    namespace catalogue = engine::catalogue;
    auto layers = w.Prepare(catalogue::kLayers.name, catalogue::kLayers.columns);
    auto sems = w.Prepare(catalogue::kSemTables.name, catalogue::kSemTables.columns);
    auto fields = w.Prepare(catalogue::kFields.name, catalogue::kFields.columns);
    int order = 1;
    for (const auto& info : imported) {
        // No global identifier: the layer is named by its id alone.
        layers.Row({info.id, info.name, info.id, "vector", "", "",
                    "PEN(c:#404040,w:1px);BRUSH(fc:#C0D0E0);SYMBOL(c:#C04040,s:6px)", std::to_string(order++)},
                   {false, false, false, false, true, true, false, false});
        sems.Row({info.semTable, info.id, "0", info.name, info.semTable});
        std::string ddl = "CREATE TABLE " + Quote(info.semTable) + " (" + Quote("ID") + " INTEGER";
        std::vector<std::string> columns{"ID"};
        for (std::size_t f = 0; f < info.fields.size(); ++f) {
            ddl += ", " + Quote(info.columns[f]) + " TEXT";
            columns.push_back(info.columns[f]);
            // A plain field: no reference book.
            fields.Row({info.semTable, std::to_string(f), info.columns[f], info.fields[f], "", "", ""},
                       {false, false, false, false, true, true, true});
        }
        w.Exec(ddl + ")");
        auto rows = w.Prepare(info.semTable, columns);
        for (std::size_t r = 0; r < info.rows.size(); ++r) rows.Row(info.rows[r], info.nulls[r]);
    }
    w.Exec("COMMIT");
    std::printf("import: wrote %s\n", target.c_str());
    if (!configPath.empty()) {
        std::vector<std::pair<std::string, std::vector<std::string>>> shown;
        for (const auto& info : imported) {
            std::vector<std::string> searchable;
            if (TemplateSafe(info.name) && !info.textFields.empty()) {
                searchable.push_back(info.name);
                searchable.insert(searchable.end(), info.textFields.begin(), info.textFields.end());
            }
            shown.emplace_back(info.id, std::move(searchable));
        }
        AddToConfig(config, configPath, target, shown);
    }
    return 0;
}

}  // namespace orvex::gisdb
