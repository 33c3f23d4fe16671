// Check: opens every database a server configuration lists and parses every
// search template against its layer, reporting each problem with the
// database and layer it concerns.
#include <cstdio>
#include <filesystem>

#include "core/Cp1251.h"
#include "server/registry/Registry.h"
#include "server/search/SemData.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::gisdb {

int Check(const std::string& configPath) {
    XmlDocument config;
    try {
        config.LoadFile(configPath);
    } catch (const std::exception& e) {
        std::printf("%s\n", Cp1251ToUtf8(e.what()).c_str());
        return 1;
    }
    const XmlNode* root = config.DocumentElement();
    if (root == nullptr) {
        std::printf("%s: no root element\n", configPath.c_str());
        return 1;
    }
    int problems = 0, databases = 0, layers = 0;
    auto report = [&problems](const std::string& where, const std::string& what) {
        std::printf("%s: %s\n", Cp1251ToUtf8(where).c_str(), Cp1251ToUtf8(what).c_str());
        ++problems;
    };
    // A relative database path is taken from the configuration's folder, as
    // the server takes it from its own.
    const auto folder = std::filesystem::absolute(configPath).parent_path();
    // The check waits for each PostGIS connection as long as it takes (up to
    // the connect time-out), not the service's short wait.
    ::setenv("ORVEX_PG_OPEN_WAIT_MS", "3600000", 1);
    for (const XmlNode* database : root->ChildElements("Database")) {
        ++databases;
        const std::string name = database->Attr("Name", "");
        const std::string where = "database \"" + name + "\"";
        if (!database->HasAttr("Name")) {
            report(where, "no Name attribute");
            continue;
        }
        automation::Ptr<automation::IControl> control;
        try {
            XmlDocument scratch;
            XmlNode& copy = scratch.Top().AppendCopy(*database);
            const std::string id = copy.Attr("SpatialDbId", "");
            if (!id.empty() && copy.Attr("SpatialServer", "").empty() && std::filesystem::path(id).is_relative())
                copy.SetAttr("SpatialDbId", (folder / id).string());
            control = OpenControl(copy);
        } catch (const std::exception& e) {
            report(where, e.what());
            continue;
        }
        auto db = control->Orvex()->ActiveDb();
        if (const XmlNode* search = database->FirstChild("Search")) {
            for (const XmlNode* layer : search->ChildElements("Layer")) {
                ++layers;
                const std::string id = layer->Attr("Id", "");
                const std::string layerWhere = where + ", search layer \"" + id + "\"";
                if (!layer->HasAttr("Id")) {
                    report(layerWhere, "no Id attribute");
                    continue;
                }
                try {
                    auto gisLayer = db->LayerFromID(id);
                    std::vector<TTemplateItem> items;
                    ParseTemplate(layer->ChildText("SearchText", ""), items, *gisLayer);
                    ParseTemplate(layer->ChildText("DisplayHtml", ""), items, *gisLayer);
                } catch (const std::exception& e) {
                    report(layerWhere, e.what());
                }
            }
        }
        int visible = 0;
        for (const XmlNode* web : database->ChildElements("Layer"))
            for (const XmlNode* paint : web->ChildElements("Paint"))
                for (const XmlNode* drawn : paint->ChildElements("layer")) {
                    ++visible;
                    const std::string oid = drawn->Attr("oid", "");
                    try {
                        db->LayerFromID(oid);
                    } catch (const std::exception& e) {
                        report(where + ", web layer \"" + web->Attr("Id", "") + "\"", e.what());
                    }
                }
        // Not a fault of the configuration, but a point search of this
        // database looks only through the layers that web layers show.
        if (visible == 0)
            std::printf("%s: warning: no web layer shows a map layer, so a point search finds nothing\n",
                        Cp1251ToUtf8(where).c_str());
    }
    std::printf("check: %d database(s), %d search layer(s), %d problem(s)\n", databases, layers, problems);
    return problems == 0 ? 0 : 1;
}

}  // namespace orvex::gisdb
