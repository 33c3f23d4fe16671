#!/usr/bin/env bash
# Takes the screenshot of the debug window that docs/debug-window.md shows: the
# window on the demo town under Xvfb, after a few requests.
#   scripts/screenshot-debug.sh [FILE]      (default: docs/debug-window.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-docs/debug-window.png}")"
scripts/install-deps.sh
for tool in xvfb-run import; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install xvfb imagemagick)" >&2; exit 1; }
done
cmake --preset default >/dev/null
cmake --build --preset default --target OrvexWebServerDebug orvex-client orvex-gisdb OrvexMapX.OrvexMapXControl
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r build/bin/OrvexWebServerDebug build/bin/orvex-client build/bin/orvex-gisdb build/bin/automation "$work/"
"$work/orvex-gisdb" demo "$work" >/dev/null
cat >"$work/session.sh" <<SESSION
set -e
"$work/OrvexWebServerDebug" &
window=\$!
for _ in \$(seq 50); do "$work/orvex-client" '<GetDbNames/>' >/dev/null 2>&1 && break; sleep 0.1; done
"$work/orvex-client" '<GetDbConfiguration DbName="demo"/>' >/dev/null
"$work/orvex-client" '<Search DbName="demo" Filter="ленина 5"/>' >/dev/null
"$work/orvex-client" '<Search DbName="demo" ObjectIDs="31,32"/>' >/dev/null
"$work/orvex-client" '<MakeImage DbName="demo" Width="400" Height="300" DPI="96" ZoomScale="0.00066" CenterX="6200120" CenterY="400300"><Paint><layer oid="streets"/></Paint></MakeImage>' >/dev/null
sleep 1
import -window root "$out"
kill \$window
SESSION
# The window is centred on a small screen, cropped out afterwards.
xvfb-run -s "-screen 0 320x460x24" bash "$work/session.sh"
echo "$out"
