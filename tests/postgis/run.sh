#!/usr/bin/env bash
# Runs the engine and tool tests against PostGIS: starts a private PostgreSQL
# cluster on 127.0.0.1 in a temporary folder (as the postgres system user
# when run as root, since initdb refuses root), creates two databases with
# PostGIS and a role that logs on with a password, runs the PostGIS tests of
# each test program (those named Postgis/*), and stops the cluster.
#   tests/postgis/run.sh PORT TEST_PROGRAM...
set -euo pipefail
port="$1"
shift
binary="$1"
. "$(dirname "$0")/private-postgis.sh"
private_postgis "$port" orvex_test orvex-postgis
postgis_database orvex_test
# A second database that tests fill with GIS databases of their own.
postgis_database orvex_spare

export ORVEX_TEST_POSTGIS="127.0.0.1:$port/orvex_test"
export ORVEX_TEST_POSTGIS_USER=orvex_test
export ORVEX_TEST_POSTGIS_PASSWORD="$password"
export ORVEX_TEST_POSTGIS_SPARE=orvex_spare
export ORVEX_TEST_POSTGIS_RESTART="$(declare -f as_pg); as_pg '$pgbin/pg_ctl' -D '$work/data' -m fast -w restart -l '$work/log' >/dev/null"
# The tests wait for each connection as long as it takes; the service's
# short wait is tested on its own.
for program in "$@"; do
  ORVEX_PG_OPEN_WAIT_MS=60000 "$program" --gtest_filter='Postgis/*'
done

# The demo town copied into PostGIS with the database tool, and a server
# configuration on it that the tool's check accepts.
gisdb="$(dirname "$binary")/../bin/orvex-gisdb"
postgis_database orvex_demo
"$gisdb" demo "$work/demo" --buildings 300 >/dev/null
PGPASSWORD="$password" "$gisdb" copy "$work/demo/demo.gpkg" "127.0.0.1:$port/orvex_demo" --user orvex_test >/dev/null
cat > "$work/pg.Config" <<CONFIG
<Config><Database Name="demo" SpatialServer="127.0.0.1:$port" SpatialDbId="orvex_demo"
 SpatialLogonName="orvex_test" SpatialLogonPassword="$password">
$(sed -n '/<Layer Id="town"/,/<\/Search>/p' "$work/demo/OrvexWebServer.Config")
</Database></Config>
CONFIG
"$gisdb" check "$work/pg.Config"
