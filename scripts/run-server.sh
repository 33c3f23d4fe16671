#!/usr/bin/env bash
# Sets up, builds and starts the service in the foreground on port 3065
# (Ctrl+C stops it) on the demo town: demo.gpkg and OrvexWebServer.Config are
# made beside the executable on the first run.
#   scripts/run-server.sh [--buildings N --force]
#                        (another town of N buildings, replacing the demo and
#                        its configuration)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target OrvexWebServerService orvex-client orvex-gisdb OrvexMapX.OrvexMapXControl
bin=build/bin
if [ ! -f "$bin/demo.gpkg" ] || [ $# -gt 0 ]; then
  "$bin/orvex-gisdb" demo "$bin" "$@"
fi
"$bin/orvex-gisdb" check "$bin/OrvexWebServer.Config"
# A server process per CPU, unless ORVEX_PROCESSES says otherwise.
export ORVEX_PROCESSES="${ORVEX_PROCESSES:-auto}"
echo "Serving on port 3065 from $bin ($ORVEX_PROCESSES processes; log: $bin/OrvexWebServerService.log). Try, in another terminal:"
echo "  $bin/orvex-client '<Search DbName=\"demo\" Filter=\"ленина 5\"/>'"
exec "$bin/OrvexWebServerService"
