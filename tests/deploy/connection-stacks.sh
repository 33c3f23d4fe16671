#!/usr/bin/env bash
# A service process under an address-space limit (ulimit -v) serves its
# default bound of 512 connections at once: each connection thread reserves
# a small stack, not the process's default of 8 MiB (512 of those alone
# would be 4 GiB). The limit is the process's own size once it serves the
# demo town, plus 1 GiB, in which 8 MiB stacks give out after about 128
# connections. Listens on 127.0.0.9:3065.
#   tests/deploy/connection-stacks.sh BUILD_DIR
set -euo pipefail
build="$1"
bin="$build/bin"
load="$build/tests/orvex_load"
address=127.0.0.9
work=$(mktemp -d /tmp/orvex-stacks.XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/node/stderr.txt" ] && tail -20 "$work/node/stderr.txt"; exit 1; }

"$bin/orvex-gisdb" demo "$work/town" --buildings 300 > /dev/null
mkdir -p "$work/node"
find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$work/node/" \;
cp -r "$bin/automation" "$work/town/demo.gpkg" "$work/town/OrvexWebServer.Config" "$work/node/"

start() { # [ULIMIT_V_KIB]
  (
    [ -n "${1:-}" ] && ulimit -v "$1"
    ORVEX_LISTEN_ADDRESS=$address LOGS_DIRECTORY="$work/node" exec "$work/node/OrvexWebServerService" 2> "$work/node/stderr.txt"
  ) &
  server=$!
  for _ in $(seq 100); do "$bin/orvex-client" --host $address '<GetDbNames/>' > /dev/null 2>&1 && return 0; sleep 0.1; done
  fail "the service does not answer"
}
stop() { kill -TERM "$server"; wait "$server" || true; server=; }

# The size of a process that has served a few connections.
start
"$load" "$address:3065" 4 1 > /dev/null
base=$(awk '/^VmSize:/ { print $2 }' "/proc/$server/status")
stop
limit=$((base + 1024 * 1024))
echo "size serving a few connections: $base KiB; limit: $limit KiB"

# 512 connections at once (two clients of 256: one client takes at most
# 500), each asking again and again for 3 s.
start "$limit"
"$load" "$address:3065" 256 3 > "$work/first.txt" &
first=$!
"$load" "$address:3065" 256 3 > "$work/second.txt"
wait "$first"
peak=$(awk '/^VmPeak:/ { print $2 }' "/proc/$server/status")
echo "first: $(cat "$work/first.txt")"
echo "second: $(cat "$work/second.txt")"
echo "peak size: $peak KiB"
for f in "$work/first.txt" "$work/second.txt"; do
  line=$(cat "$f")
  for field in failed empty; do
    value=$(tr ' ' '\n' <<< "$line" | sed -n "s/^$field=//p")
    [ "$value" = 0 ] || fail "$field=$value under the limit: $line"
  done
done
grep -q "Cannot start a connection thread" "$work/node/stderr.txt" && fail "connection threads refused under the limit"
stop
echo "PASS"
