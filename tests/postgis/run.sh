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
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pgbin/initdb" ] || { echo "PostgreSQL server binaries not found (apt-get install postgresql-15-postgis-3)"; exit 1; }

as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

work=$(mktemp -d /tmp/orvex-postgis.XXXXXX)
chmod 755 "$work"
[ "$(id -u)" -eq 0 ] && chown postgres "$work"
stop() {
  as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT

as_pg "$pgbin/initdb" -D "$work/data" -U postgres -A trust --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null
# Password logon for the test role over TCP; the superuser only on the socket.
cat > "$work/hba" <<HBA
local all postgres trust
host  all orvex_test 127.0.0.1/32 scram-sha-256
HBA
[ "$(id -u)" -eq 0 ] && chown postgres "$work/hba"
as_pg "$pgbin/pg_ctl" -D "$work/data" -w -t 60 -l "$work/log" \
  -o "-p $port -k $work -c listen_addresses=127.0.0.1 -c hba_file=$work/hba -c fsync=off" start >/dev/null
psql() { as_pg "$pgbin/psql" -h "$work" -p "$port" -U postgres -v ON_ERROR_STOP=1 -q "$@"; }
password="test-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
psql -d postgres -c "CREATE ROLE orvex_test LOGIN PASSWORD '$password'" \
                 -c "CREATE DATABASE orvex_test OWNER orvex_test"
psql -d orvex_test -c "CREATE EXTENSION postgis" -c "GRANT ALL ON spatial_ref_sys TO orvex_test"
# A second database that tests fill with GIS databases of their own.
psql -d postgres -c "CREATE DATABASE orvex_spare OWNER orvex_test"
psql -d orvex_spare -c "CREATE EXTENSION postgis" -c "GRANT ALL ON spatial_ref_sys TO orvex_test"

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
psql -d postgres -c "CREATE DATABASE orvex_demo OWNER orvex_test"
psql -d orvex_demo -c "CREATE EXTENSION postgis" -c "GRANT ALL ON spatial_ref_sys TO orvex_test"
"$gisdb" demo "$work/demo" --buildings 300 >/dev/null
PGPASSWORD="$password" "$gisdb" copy "$work/demo/demo.gpkg" "127.0.0.1:$port/orvex_demo" --user orvex_test >/dev/null
cat > "$work/pg.Config" <<CONFIG
<Config><Database Name="demo" SpatialServer="127.0.0.1:$port" SpatialDbId="orvex_demo"
 SpatialLogonName="orvex_test" SpatialLogonPassword="$password">
$(sed -n '/<Layer Id="town"/,/<\/Search>/p' "$work/demo/OrvexWebServer.Config")
</Database></Config>
CONFIG
"$gisdb" check "$work/pg.Config"
