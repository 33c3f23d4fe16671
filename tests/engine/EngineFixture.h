// What the engine's tests of reading share: the hand-made GIS database of
// GisFixture.h, opened as a GeoPackage or copied into PostGIS.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "GisFixture.h"
#include "core/Cp1251.h"
#include "engine/access/PgConnect.h"
#include "engine/control/Engine.h"
#include "tools/gisdb/GisDb.h"

namespace orvex::testing {

inline std::string Cp(const char* utf8) {
    return Utf8ToCp1251(utf8);
}

class EngineTest : public GisSuite {
protected:
    static std::string OpenFailure(const std::string& path) {
        return FailureText([&] { Open(path); });
    }
    automation::Ptr<automation::IDatabase> Db() { return Open(dir_->File("fixture.gpkg"))->Orvex()->ActiveDb(); }
};

enum class Backend { GeoPackage, Postgis };

// The same checks on the fixture as a GeoPackage and copied into PostGIS
// (instantiated once for the whole program, in EngineFixture.cpp).
// The PostGIS runs need a server: tests/postgis/run.sh starts one and says
// where through ORVEX_TEST_POSTGIS (host:port/dbname) and the logon variables.
class EngineBackendTest : public EngineTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        if (GetParam() != Backend::Postgis) return;
        if (std::getenv("ORVEX_TEST_POSTGIS") == nullptr) GTEST_SKIP() << "no PostGIS server (tests/postgis/run.sh)";
        if (!copied_) {
            ASSERT_EQ(gisdb::CopyToPostgis(dir_->File("fixture.gpkg"), Connection()), 0);
            copied_ = true;
        }
    }
    static engine::PgConnection Connection() { return *TestPostgis(); }
    automation::Ptr<automation::IControl> OpenBackend() {
        if (GetParam() == Backend::GeoPackage) return Open(dir_->File("fixture.gpkg"));
        return OpenPostgis(Connection());
    }
    automation::Ptr<automation::IDatabase> Db() { return OpenBackend()->Orvex()->ActiveDb(); }
    static inline bool copied_ = false;
};

}  // namespace orvex::testing
