#!/usr/bin/env bash
# Orvex against its peers on the same views of the demo town, on loopback:
#   - MapServer 8: mapserv, 4 FastCGI processes under spawn-fcgi, behind nginx,
#     drawing bench/demo.map;
#   - QGIS Server: qgis_mapserv.fcgi, 4 processes under spawn-fcgi, behind
#     nginx, drawing a project that bench/peers_qgis_project.py makes headless
#     (left out, and said so, when python3-qgis or qgis-server is missing and
#     cannot be installed);
#   - Orvex: the service with ORVEX_PROCESSES=auto (a server process per CPU)
#     and the WMS gateway (clients/wms/dist/server.js, the demo's settings,
#     its tile cache in a folder of the run);
#   - MapProxy: mapproxy-seed filling a cache from our WMS and from
#     MapServer's, against our own seeder (clients/wms/dist/seed.js).
# Measures, the same views for all (bench/peers_load.mjs asks them):
#   - 256-px Web Mercator tiles over the town at z15-z18, asked as WMS GetMap
#     in EPSG:3857, none asked twice: tiles/s with CLIENTS clients, p50, p99;
#   - 1024x768 windows in the town's own CRS (EPSG:32637): windows/s, p50, p99;
#   - the CPU time of the peer's processes (and their children), from /proc
#     before and after, per request;
#   - when the gateway serves /tiles: the same tiles from an empty cache;
#     a cached tile against nginx serving the same PNG as a static file;
#     seeding z14-z18 over the town with our seeder (straight to the Orvex
#     service) and with mapproxy-seed (through a WMS), each 2 at a time.
# One table on standard output (also OUT/peers.tsv), a note on the machine,
# and pictures of the same window and tile from each peer side by side in
# OUT (bench/out, which git ignores).
#
#   bench/peers_bench.sh [SECONDS]      the most a measure runs (default 20)
#   CLIENTS=8 OUT=bench/out SEED_ZOOMS=14-18
#   PEERS_INSTALL=1                     installs missing Debian packages (0: does not)
#
# Needs build/bin built, clients/wms built (npm run build) and the npm
# packages installed (scripts/install-node-deps.sh). Takes
# /tmp/orvex-port3065.lock while it runs (the Orvex service listens on port
# 3065); the peers listen on 127.0.0.1:18161-18164. Everything it starts is
# stopped when it ends. On a machine with few cores or other work the figures
# are a sanity check, not a comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds="${1:-20}"
clients="${CLIENTS:-8}"
out="${OUT:-$root/bench/out}"
install="${PEERS_INSTALL:-1}"
bin="$root/build/bin"
ms_port=18161 qgis_port=18162 static_port=18163 gw_port=18164
fcgi_processes=4
seed_range="${SEED_ZOOMS:-14-18}"
[[ "$seed_range" =~ ^([0-9]{1,2})-([0-9]{1,2})$ ]] || { echo "SEED_ZOOMS must be Z1-Z2" >&2; exit 2; }
seed_zooms=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")

say() { echo "peers_bench: $*" >&2; }
for program in "$bin/OrvexWebServerService" "$bin/orvex-gisdb" clients/wms/dist/server.js clients/wms/dist/seed.js; do
  [ -e "$program" ] || { say "build first: $program is missing"; exit 2; }
done

# ---- Debian packages: what is missing is installed (as root, or through sudo).
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; elif sudo -n true 2>/dev/null; then sudo "$@"; else return 1; fi; }
apt_install() { # PACKAGE...
  [ "$install" = 1 ] || return 1
  say "installing $*"
  as_root env DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -q "$@" >/dev/null 2>&1 && return 0
  as_root timeout 300 apt-get update -q >/dev/null 2>&1 || true
  as_root env DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -q "$@" >/dev/null 2>&1
}
missing=()
command -v mapserv >/dev/null || missing+=(cgi-mapserver mapserver-bin)
command -v spawn-fcgi >/dev/null || missing+=(spawn-fcgi)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v mapproxy-seed >/dev/null || missing+=(mapproxy)
[ -f /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf ] || missing+=(fonts-dejavu-core)
/usr/bin/python3 -c 'import PIL, pyproj' 2>/dev/null || missing+=(python3-pil python3-pyproj)
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}" || { say "needs ${missing[*]} (apt-get install -y ${missing[*]})"; exit 2; }
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
qgis_fcgi=/usr/lib/cgi-bin/qgis_mapserv.fcgi
qgis_note=""
if ! { [ -x "$qgis_fcgi" ] && /usr/bin/python3 -c 'import qgis.core' 2>/dev/null; }; then
  apt_install qgis-server python3-qgis || true
  if ! { [ -x "$qgis_fcgi" ] && /usr/bin/python3 -c 'import qgis.core' 2>/dev/null; }; then
    qgis_note="QGIS Server left out: qgis-server and python3-qgis are not installed and could not be"
  fi
fi

for port in $ms_port $qgis_port $static_port $gw_port; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then say "port $port is taken"; exit 2; fi
done

exec 9>/tmp/orvex-port3065.lock
flock -w 900 9 || { say "another run holds /tmp/orvex-port3065.lock"; exit 2; }
if (exec 3<>/dev/tcp/127.0.0.1/3065) 2>/dev/null; then say "port 3065 is taken: is an Orvex server running already?"; exit 2; fi

work=$(mktemp -d /tmp/orvex-peers.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # WHAT COMMAND...: up to 30 s
  local what=$1; shift
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  say "$what did not start"; return 1
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
answers() { curl -sf -o /dev/null --max-time 5 "$1"; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- Orvex: the service on the demo town, a process per CPU, and the gateway.
mkdir -p "$work/orvex"
find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$work/orvex/" \;
cp -r "$bin/automation" "$work/orvex/"
"$work/orvex/orvex-gisdb" demo "$work/orvex" >/dev/null
gpkg="$work/orvex/demo.gpkg"
(cd "$work/orvex" && ORVEX_PROCESSES=auto exec ./OrvexWebServerService >/dev/null 2>&1) &
orvex=$!
pids+=("$orvex")
wait_for "the Orvex service" listening 3065
sleep 0.5
for child in $(ps -o pid= --ppid "$orvex"); do pids+=("$child"); done
node -e '
  const [file, out, cache] = process.argv.slice(1);
  const s = JSON.parse(require("fs").readFileSync(file, "utf8"));
  s.tiles = { ...(s.tiles ?? {}), cacheDir: cache };
  require("fs").writeFileSync(out, JSON.stringify(s, null, 2));
' demo/web/wms-settings.json "$work/gateway.json" "$work/tiles"
HOST=127.0.0.1 PORT=$gw_port node clients/wms/dist/server.js "$work/gateway.json" >"$work/gateway.log" 2>&1 &
gateway=$!
pids+=("$gateway")
wait_for "the gateway" answers "http://127.0.0.1:$gw_port/wms?SERVICE=WMS&REQUEST=GetCapabilities"
has_tiles=0
answers "http://127.0.0.1:$gw_port/tiles/demo.json" && has_tiles=1

# ---- MapServer under spawn-fcgi.
printf 'dejavu /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\ndejavu-bold /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf\n' >"$work/fonts.txt"
sed -e "s|@GPKG@|$gpkg|g" -e "s|@FONTSET@|$work/fonts.txt|g" bench/demo.map >"$work/demo.map"
printf 'CONFIG\n  ENV\n    MS_MAPFILE "%s"\n  END\nEND\n' "$work/demo.map" >"$work/mapserver.conf"
MAPSERVER_CONFIG_FILE="$work/mapserver.conf" spawn-fcgi -s "$work/mapserv.sock" -F $fcgi_processes -P "$work/mapserv.pid" \
  -- "$(command -v mapserv)" >"$work/mapserv.log" 2>&1
mapserv_pids=$(tr -s '\n' ' ' <"$work/mapserv.pid")
for pid in $mapserv_pids; do pids+=("$pid"); done

# ---- QGIS Server under spawn-fcgi, on a project made headless.
qgis_pids=""
if [ -z "$qgis_note" ]; then
  mkdir -p "$work/qgis-home" "$work/qgis-run" && chmod 700 "$work/qgis-run"
  qgis_env=(QT_QPA_PLATFORM=offscreen HOME="$work/qgis-home" XDG_RUNTIME_DIR="$work/qgis-run")
  if env "${qgis_env[@]}" timeout 120 /usr/bin/python3 bench/peers_qgis_project.py "$gpkg" "$work/demo.qgs" >"$work/qgis-project.log" 2>&1; then
    env "${qgis_env[@]}" QGIS_PROJECT_FILE="$work/demo.qgs" QGIS_SERVER_LOG_LEVEL=2 \
      spawn-fcgi -s "$work/qgis.sock" -F $fcgi_processes -P "$work/qgis.pid" -- "$qgis_fcgi" >"$work/qgis.log" 2>&1
    qgis_pids=$(tr -s '\n' ' ' <"$work/qgis.pid")
    for pid in $qgis_pids; do pids+=("$pid"); done
  else
    qgis_note="QGIS Server left out: its project could not be made ($(tail -1 "$work/qgis-project.log"))"
  fi
fi

# ---- nginx in front of both, and serving a static PNG.
mkdir -p "$work/static"
fastcgi='fastcgi_param QUERY_STRING $query_string; fastcgi_param REQUEST_METHOD $request_method;
      fastcgi_param CONTENT_TYPE $content_type; fastcgi_param CONTENT_LENGTH $content_length;
      fastcgi_param SCRIPT_NAME $fastcgi_script_name; fastcgi_param REQUEST_URI $request_uri;
      fastcgi_param SERVER_PROTOCOL $server_protocol; fastcgi_param GATEWAY_INTERFACE CGI/1.1;
      fastcgi_param REMOTE_ADDR $remote_addr; fastcgi_param SERVER_ADDR $server_addr;
      fastcgi_param SERVER_PORT $server_port; fastcgi_param SERVER_NAME $server_name;
      fastcgi_read_timeout 120s;'
cat >"$work/nginx.conf" <<EOF
daemon off; pid $work/nginx.pid;$([ "$(id -u)" = 0 ] && echo ' user root;') error_log $work/nginx-error.log;
worker_processes auto;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on; keepalive_requests 100000;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  types { image/png png; }
  server {
    listen 127.0.0.1:$ms_port;
    location /mapserver { $fastcgi fastcgi_pass unix:$work/mapserv.sock; }
  }
  server {
    listen 127.0.0.1:$qgis_port;
    location /qgis { $fastcgi fastcgi_pass unix:$work/qgis.sock; }
  }
  server {
    listen 127.0.0.1:$static_port;
    location / { root $work/static; }
  }
}
EOF
"$nginx" -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for nginx listening $static_port

# The town's box in degrees, for the tiles and the seeding.
geographic=$(/usr/bin/python3 -c '
from pyproj import Transformer
t = Transformer.from_crs("EPSG:32637", "EPSG:4326", always_xy=True)
p = [t.transform(x, y) for x in (400000, 401275) for y in (6200000, 6204000)]
print(",".join("%.7f" % v for v in (min(a for a, _ in p), min(b for _, b in p), max(a for a, _ in p), max(b for _, b in p))))')

# ---- MapProxy: a cache of our WMS and one of MapServer's, in meta-tiles of
# 4x4 with 64 pixels around, as our tile cache draws them.
mkdir -p "$work/mapproxy"
cat >"$work/mapproxy/mapproxy.yaml" <<EOF
services:
  demo:
layers:
  - name: orvex
    title: Orvex
    tile_sources: [orvex_cache]
caches:
  orvex_cache:
    grids: [GLOBAL_WEBMERCATOR]
    sources: [orvex_wms]
    meta_size: [4, 4]
    meta_buffer: 64
    format: image/png
    cache: { type: file, directory: $work/mapproxy/orvex }
  mapserver_cache:
    grids: [GLOBAL_WEBMERCATOR]
    sources: [mapserver_wms]
    meta_size: [4, 4]
    meta_buffer: 64
    format: image/png
    cache: { type: file, directory: $work/mapproxy/mapserver }
sources:
  orvex_wms:
    type: wms
    supported_srs: ['EPSG:3857']
    wms_opts: { version: '1.3.0' }
    req: { url: 'http://127.0.0.1:$gw_port/wms', layers: demo }
  mapserver_wms:
    type: wms
    supported_srs: ['EPSG:3857']
    wms_opts: { version: '1.3.0' }
    req: { url: 'http://127.0.0.1:$ms_port/mapserver', layers: demo }
EOF
cat >"$work/mapproxy/seed.yaml" <<EOF
seeds:
  orvex:
    caches: [orvex_cache]
    coverages: [town]
    levels: { from: ${seed_zooms[0]}, to: ${seed_zooms[1]} }
  mapserver:
    caches: [mapserver_cache]
    coverages: [town]
    levels: { from: ${seed_zooms[0]}, to: ${seed_zooms[1]} }
coverages:
  town:
    bbox: [$geographic]
    srs: 'EPSG:4326'
EOF

wait_for MapServer answers "http://127.0.0.1:$ms_port/mapserver?SERVICE=WMS&REQUEST=GetCapabilities"
[ -n "$qgis_pids" ] && { wait_for "QGIS Server" answers "http://127.0.0.1:$qgis_port/qgis?SERVICE=WMS&REQUEST=GetCapabilities" ||
  { qgis_note="QGIS Server left out: it did not answer ($(tail -1 "$work/qgis.log"))"; qgis_pids=""; }; }

# ---- The measures.
mkdir -p "$out"
rm -f "$out"/window-*.png "$out"/tile-*.png "$out"/*-side-by-side.png "$out"/seed-*.log "$out/peers.tsv"
[ -f "$out/.gitignore" ] || printf '# Pictures and figures of bench/peers_bench.sh\n*\n' >"$out/.gitignore"
node -e '
  const [file, work, out, clients, seconds, geographic, ms, qgis, gw, st, nginx, mapserv, qgisPids, orvex, gateway, hasTiles, z0, z1] = process.argv.slice(1);
  const list = (text) => text.split(/\s+/).filter(Boolean).map(Number);
  const orvexPids = [Number(orvex)], gatewayPids = [Number(orvex), Number(gateway)];
  const peers = [{ name: "MapServer 8", wms: `http://127.0.0.1:${ms}/mapserver?`, layers: "demo", pids: [Number(nginx), ...list(mapserv)] }];
  if (qgisPids.trim()) peers.push({ name: "QGIS Server", wms: `http://127.0.0.1:${qgis}/qgis?`, layers: "demo", pids: [Number(nginx), ...list(qgisPids)] });
  peers.push({ name: "Orvex", wms: `http://127.0.0.1:${gw}/wms?`, layers: "demo", pids: gatewayPids,
               ...(hasTiles === "1" ? { tiles: `http://127.0.0.1:${gw}/tiles/demo/{z}/{x}/{y}.png` } : {}) });
  const bbox = geographic;
  const zooms = [Number(z0), Number(z1)];
  const seeding = [];
  if (hasTiles === "1")
    seeding.push({ name: "Orvex seed.js", zooms, pids: orvexPids,
      command: ["node", "clients/wms/dist/seed.js", "--layer", "demo", "--zoom", `${z0}-${z1}`, "--bbox", bbox,
                "--settings", `${work}/gateway.json`, "--cache-dir", `${work}/seed-orvex`, "--concurrency", "2"], dir: `${work}/seed-orvex` });
  for (const [name, seed, p] of [["mapproxy-seed from our WMS", "orvex", gatewayPids], ["mapproxy-seed from MapServer", "mapserver", [Number(nginx), ...list(mapserv)]]])
    seeding.push({ name, zooms, pids: p, dir: `${work}/mapproxy/${seed}`,
      command: ["mapproxy-seed", "-f", `${work}/mapproxy/mapproxy.yaml`, "-s", `${work}/mapproxy/seed.yaml`, "--seed", seed, "-c", "2"] });
  require("fs").writeFileSync(file, JSON.stringify({
    out, clients: Number(clients), seconds: Number(seconds), windows: 300,
    town: { crs: "EPSG:32637", bbox: [400000, 6200000, 401275, 6204000], geographic: geographic.split(",").map(Number) },
    zooms: [15, 18], peers,
    cached: { url: `http://127.0.0.1:${st}/tile.png`, pids: [Number(nginx)] }, staticFile: `${work}/static/tile.png`,
    seeding,
  }, null, 2));
' "$work/load.json" "$work" "$out" "$clients" "$seconds" "$geographic" $ms_port $qgis_port $gw_port $static_port \
  "$nginx_pid" "$mapserv_pids" "$qgis_pids" "$orvex" "$gateway" "$has_tiles" "${seed_zooms[0]}" "${seed_zooms[1]}"
node bench/peers_load.mjs "$work/load.json"

# ---- The pictures side by side, each under its peer's name.
/usr/bin/python3 - "$out" <<'EOF' || say "the pictures could not be put side by side"
import glob, os, sys
from PIL import Image, ImageDraw, ImageFont
out = sys.argv[1]
try:
    font = ImageFont.truetype('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', 16)
except OSError:
    font = ImageFont.load_default()
for kind in ('window', 'tile'):
    files = sorted(f for f in glob.glob(os.path.join(out, f'{kind}-*.png')))
    if not files:
        continue
    images = [Image.open(f).convert('RGB') for f in files]
    gap, top = 8, 24
    sheet = Image.new('RGB', (sum(i.width for i in images) + gap * (len(images) - 1), top + max(i.height for i in images)), 'white')
    draw, x = ImageDraw.Draw(sheet), 0
    for f, image in zip(files, images):
        draw.text((x + 2, 2), os.path.basename(f)[len(kind) + 1:-4], fill='black', font=font)
        sheet.paste(image, (x, top))
        x += image.width + gap
    sheet.save(os.path.join(out, f'{kind}s-side-by-side.png'))
EOF

echo
echo "Machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $load_before before and $(cut -d' ' -f1-3 /proc/loadavg) after the run."
echo "Each FastCGI peer: $fcgi_processes processes behind nginx; Orvex: ORVEX_PROCESSES=auto ($(($(ps -o pid= --ppid "$orvex" | wc -l))) server processes) and one gateway process."
[ "$has_tiles" = 1 ] || echo "The gateway serves no /tiles here: tiles from its cache, the cached tile and the seeding were left out."
[ -z "$qgis_note" ] || echo "$qgis_note."
echo "Pictures of the same window and tile from each peer: $out/windows-side-by-side.png, $out/tiles-side-by-side.png."
