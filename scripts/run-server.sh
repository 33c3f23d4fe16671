#!/usr/bin/env bash
# Sets up, builds and starts the service in the foreground on port 3065
# (Ctrl+C stops it), with the sample configuration beside the executable.
# In another terminal:  build/bin/orvex-client '<GetDbNames/>'
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target OrvexWebServerService orvex-client
bin=build/bin
[ -f "$bin/OrvexWebServer.Config" ] || cp config/OrvexWebServer.Config "$bin/"
echo "Serving on port 3065 from $bin (configuration: $bin/OrvexWebServer.Config, log: $bin/OrvexWebServerService.log)"
exec "$bin/OrvexWebServerService"
