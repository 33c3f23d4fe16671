// The backends of EngineBackendTest, whose cases lie in several files.
#include "EngineFixture.h"

namespace orvex::testing {

INSTANTIATE_TEST_SUITE_P(GeoPackage, EngineBackendTest, ::testing::Values(Backend::GeoPackage));
INSTANTIATE_TEST_SUITE_P(Postgis, EngineBackendTest, ::testing::Values(Backend::Postgis));

}  // namespace orvex::testing
