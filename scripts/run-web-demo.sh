#!/usr/bin/env bash
# Sets up, builds and starts the demo web map on the demo town: the Orvex
# service on port 3065 in the background and the web application in the
# foreground at http://127.0.0.1:8080/, with its WMS at /wms (Ctrl+C stops both).
#   PORT=8081 scripts/run-web-demo.sh     another port for the web application
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/install-node-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target OrvexWebServerService orvex-gisdb OrvexMapX.OrvexMapXControl
bin=build/bin
[ -f "$bin/demo.gpkg" ] || "$bin/orvex-gisdb" demo "$bin"
if (exec 3<>/dev/tcp/127.0.0.1/3065) 2>/dev/null; then
  echo "Port 3065 is taken: is an Orvex server running already? Stop it first." >&2
  exit 1
fi
# A server process per CPU, unless ORVEX_PROCESSES says otherwise.
ORVEX_PROCESSES="${ORVEX_PROCESSES:-auto}" "$bin/OrvexWebServerService" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/3065) 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { echo "The Orvex service did not start; see $bin/OrvexWebServerService.log" >&2; exit 1; }
  sleep 0.1
done
cd demo/web
node dist/server.js
