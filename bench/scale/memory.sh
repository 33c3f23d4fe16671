#!/usr/bin/env bash
# Memory of one service process per searchable object: the demo town at two
# sizes, each served by one process whose search cache is filled by a first
# search; the resident memory of each (private: RssAnon; the mapped
# GeoPackage, shared with the system's file cache: RssFile) and the growth
# per million searchable objects between them. The map engine's warm heap
# (ORVEX_WARM_HEAP_MB, 48 MiB that a process holds once it has opened a
# database) is left out, so that the growth is the cache's own.
# Loopback only; needs port 3065 free.
#   bench/scale/memory.sh [BUILD_DIR] [SMALL_BUILDINGS] [LARGE_BUILDINGS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
small="${2:-2000}"
large="${3:-50000}"
bin="$build/bin"
command -v sqlite3 >/dev/null || { echo "needs sqlite3 (apt-get install sqlite3)"; exit 2; }
work=$(mktemp -d /tmp/orvex-memory-bench.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
declare -A objects anon file
for buildings in "$small" "$large"; do
  dir="$work/$buildings"
  mkdir -p "$dir"
  find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$dir/" \;
  cp -r "$bin/automation" "$dir/"
  "$bin/orvex-gisdb" demo "$dir" --buildings "$buildings" >/dev/null
  objects[$buildings]=$(sqlite3 "$dir/demo.gpkg" \
    "SELECT (SELECT count(*) FROM buildings) + (SELECT count(*) FROM pois) + (SELECT count(*) FROM streets) + (SELECT count(*) FROM districts)")
  ORVEX_WARM_HEAP_MB=0 LOGS_DIRECTORY="$dir" "$dir/OrvexWebServerService" 2> "$dir/stderr.txt" &
  pid=$!
  for _ in $(seq 100); do "$bin/orvex-client" '<GetDbNames/>' >/dev/null 2>&1 && break; sleep 0.1; done
  idle_anon=$(kib "$pid" RssAnon)
  # The first search fills the cache with every searchable object.
  "$bin/orvex-client" '<Search DbName="demo" Filter="ленина"/>' >/dev/null
  anon[$buildings]=$(kib "$pid" RssAnon)
  file[$buildings]=$(kib "$pid" RssFile)
  printf '%6s buildings: %7s searchable objects, RssAnon %7s KiB (%s before the first search), RssFile %7s KiB, demo.gpkg %s KiB\n' \
    "$buildings" "${objects[$buildings]}" "${anon[$buildings]}" "$idle_anon" "${file[$buildings]}" "$(( $(stat -c %s "$dir/demo.gpkg") / 1024 ))"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
done
awk -v a1="${anon[$small]}" -v a2="${anon[$large]}" -v f1="${file[$small]}" -v f2="${file[$large]}" \
    -v o1="${objects[$small]}" -v o2="${objects[$large]}" 'BEGIN {
  printf "per million searchable objects: RssAnon %.0f MiB, RssFile %.0f MiB\n",
         (a2 - a1) / (o2 - o1) * 1e6 / 1024, (f2 - f1) / (o2 - o1) * 1e6 / 1024 }'
