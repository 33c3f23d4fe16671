#!/usr/bin/env bash
# Renders the demo town as the server does and writes the pictures that
# docs/pictures.md shows: the whole town, and a street with a selected building.
#   scripts/render-demo.sh [FOLDER]      (default: docs)
# Starts its own daemon, on port 3065, from a copy of the build in a
# temporary folder, sends MakeImage with the client tool and decodes the
# base64 of each reply's Image element.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs}"
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target OrvexWebServerService orvex-client orvex-gisdb OrvexMapX.OrvexMapXControl
mkdir -p "$out"
work="$(mktemp -d)"
trap 'kill "$daemon" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cp -r build/bin/OrvexWebServerService build/bin/orvex-client build/bin/orvex-gisdb build/bin/automation "$work/"
"$work/orvex-gisdb" demo "$work" >/dev/null
"$work/OrvexWebServerService" &
daemon=$!
for _ in $(seq 50); do
  "$work/orvex-client" '<GetDbNames/>' >/dev/null 2>&1 && break
  sleep 0.1
done

paint='<Paint><layer oid="districts"/><layer oid="streets"/><layer oid="buildings"/><layer oid="pois"/></Paint>'
render() {  # file, the attributes of MakeImage
  local file="$1"
  "$work/orvex-client" "<MakeImage DbName=\"demo\" $2>$paint</MakeImage>" |
    tr -d '\r\n\t' | sed -e 's/.*<Image>//' -e 's/<\/Image>.*//' | base64 -d >"$out/$file"
  echo "$out/$file"
}
# The whole town, 4 km long, turned so that north points right.
render demo-town.png 'Format="PNG" Width="1024" Height="400" DPI="96" XAngle="0" YMirror="0"
  ZoomScale="0.000064" CenterX="6202000" CenterY="400637.5"'
# One street at 1:1500, with building 58 (Ленина, 27) selected.
render demo-street.png 'Format="PNG" Width="800" Height="500" DPI="96"
  ZoomScale="0.00066" CenterX="6200120" CenterY="400300" SelectedObject="58"'
