#!/usr/bin/env bash
# The demo town from PostGIS against its GeoPackage: makes the town, starts
# a private PostgreSQL+PostGIS on 127.0.0.1 in a temporary folder (as
# tests/postgis/run.sh does), copies the town into it, runs postgis_bench on
# a configuration holding both, then counts the statements of one point
# search on PostGIS from the server's statement log. Stops the server and
# removes the folder whatever happens.
#   bench/postgis_bench.sh [PORT] [ROUNDS]      (defaults 54391, 300)
set -euo pipefail
port="${1:-54391}"
rounds="${2:-300}"
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/build/bench/postgis_bench"
gisdb="$root/build/bin/orvex-gisdb"
[ -x "$bench" ] && [ -x "$gisdb" ] || { echo "build postgis_bench and orvex-gisdb first"; exit 1; }
. "$root/tests/postgis/private-postgis.sh"
private_postgis "$port" orvex_bench orvex-pgbench
postgis_database orvex_demo

"$gisdb" demo "$work/demo" >/dev/null
PGPASSWORD="$password" "$gisdb" copy "$work/demo/demo.gpkg" "127.0.0.1:$port/orvex_demo" --user orvex_bench >/dev/null
psql -d orvex_demo -c "VACUUM ANALYZE"
inner=$(sed -n '/<Layer Id="town"/,/<\/Search>/p' "$work/demo/OrvexWebServer.Config")
cat > "$work/bench.Config" <<CONFIG
<?xml version="1.0" encoding="windows-1251"?>
<OrvexWebServerConfig>
<Database Name="gpkg" SpatialDbId="$work/demo/demo.gpkg">
$inner
</Database>
<Database Name="pg" SpatialServer="127.0.0.1:$port" SpatialDbId="orvex_demo"
 SpatialLogonName="orvex_bench" SpatialLogonPassword="$password">
$inner
</Database>
</OrvexWebServerConfig>
CONFIG
"$bench" "$work/bench.Config" gpkg pg "$rounds"

# Statements per point search: the server logs every statement for a run of
# searches (after the first, which loads the search cache), counted by the
# connection that sent it.
searches=50
psql -d postgres -c "ALTER SYSTEM SET log_statement = 'all'" -c "ALTER SYSTEM SET log_line_prefix = '%c '" \
  -c "SELECT pg_reload_conf()" >/dev/null
sleep 0.5
lines=$(wc -l < "$work/log")
"$bench" "$work/bench.Config" - pg $((searches + 1))
sleep 0.5
tail -n +"$((lines + 1))" "$work/log" | grep -E 'LOG:  (statement|execute)' > "$work/statements" || true
# Every statement of the run, less those of the first search and the opening:
# the run is repeated with one search to tell them apart.
total=$(wc -l < "$work/statements")
lines=$(wc -l < "$work/log")
"$bench" "$work/bench.Config" - pg 1
sleep 0.5
once=$(tail -n +"$((lines + 1))" "$work/log" | grep -cE 'LOG:  (statement|execute)' || true)
echo "  statements per PostGIS point search: $(awk -v a="$total" -v b="$once" -v n="$searches" 'BEGIN { printf "%.1f", (a - b) / n }')"
echo "  the most frequent (over $searches searches):"
sed -E 's/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ //; s/\$[0-9]+/?/g; s/[0-9]+(\.[0-9]+)?/N/g' "$work/statements" | sort | uniq -c | sort -rn | sed -n 1,12p
