#!/usr/bin/env bash
# The shipped balancer configuration (deploy/haproxy/orvex.cfg) run by
# HAProxy itself in front of two real service processes on the demo town,
# each on a loopback address of its own (127.0.0.2 and 127.0.0.3, port 3065):
# HAProxy accepts the file, its health check speaks the server's protocol
# (a process that takes connections but answers nothing is down), a stopped
# process is marked down and the load goes on on the other, and a rolling
# restart of both under a steady load loses no request.
#   tests/deploy/balancer.sh BUILD_DIR [BALANCER_PORT]
# The balancer listens on 127.0.0.1:BALANCER_PORT (30651), its statistics
# page on the port after it.
set -euo pipefail
build="$1"
port="${2:-30651}"
stats_port=$((port + 1))
here="$(cd "$(dirname "$0")/../.." && pwd)"
config="$here/deploy/haproxy/orvex.cfg"
bin="$build/bin"
load="$build/tests/orvex_load"
haproxy=$(command -v haproxy || true)
[ -x "$haproxy" ] || haproxy=/usr/sbin/haproxy
[ -x "$haproxy" ] || { echo "haproxy not found (apt-get install haproxy): the balancer test is skipped"; exit 77; }

work=$(mktemp -d /tmp/orvex-balancer.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/node*/stderr.txt "$work/haproxy.log"; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done; exit 1; }

# 1. HAProxy accepts the file, with no warning, after Debian's own process
#    settings as the file's own instructions load it, and after the minimal
#    process settings this test runs it with (Debian's would chroot, change
#    user and take the system's admin socket).
global="$work/global.cfg"
printf 'global\n    log stdout format raw local0\n' > "$global"
for settings in /etc/haproxy/haproxy.cfg "$global"; do
  [ -f "$settings" ] || continue
  "$haproxy" -dW -c -f "$settings" -f "$config" > "$work/check.txt" 2>&1 ||
    { cat "$work/check.txt"; fail "haproxy -c refused $config after $settings"; }
done

# 2. The demo town, and a folder for each node with the programs.
"$bin/orvex-gisdb" demo "$work/town" --buildings 300 > /dev/null
node_dir() { # NAME [with-config]
  local dir="$work/$1"
  mkdir -p "$dir"
  find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$dir/" \;
  cp -r "$bin/automation" "$dir/"
  if [ "${2:-}" = with-config ]; then cp "$work/town/demo.gpkg" "$work/town/OrvexWebServer.Config" "$dir/"; fi
}
declare -A node_pid
start_node() { # NAME ADDRESS
  ORVEX_LISTEN_ADDRESS="$2" LOGS_DIRECTORY="$work/$1" "$work/$1/OrvexWebServerService" 2> "$work/$1/stderr.txt" &
  node_pid[$1]=$!
  pids+=($!)
}
stop_node() { # NAME: SIGTERM, and its exit within 30 s
  local pid=${node_pid[$1]}
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "$1 still runs 30 s after SIGTERM"
  local code=0
  wait "$pid" || code=$?
  [ "$code" -eq 0 ] || fail "$1 ended with $code on SIGTERM"
}

# The balancer's own view of a server: UP, DOWN, or a transition.
server_status() { # NAME
  local reply
  exec 3<> "/dev/tcp/127.0.0.1/$stats_port" || return 0
  printf 'GET /;csv HTTP/1.0\r\n\r\n' >&3
  reply=$(cat <&3)
  exec 3<&-
  awk -F, -v name="$1" '$1 == "orvex_servers" && $2 == name { print $18 }' <<< "$reply"
}
wait_status() { # NAME WANTED: within 30 s
  for _ in $(seq 300); do
    [ "$(server_status "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 is $(server_status "$1"), not $2, after 30 s"
}
# Runs orvex_load through the balancer; its counts become shell variables.
run_load() { # CONNECTIONS SECONDS
  local line
  line=$("$load" "127.0.0.1:$port" "$1" "$2" "@$work/frames")
  echo "load: $line"
  eval "$(tr ' ' '\n' <<< "$line" | grep -E '^(sent|answered|empty|failed|resent)=[0-9]+$')"
}

# The load: four text searches to one picture of the demo town.
"$here/tests/deploy/mixed-frames.sh" > "$work/frames"

node_dir node1 with-config
node_dir node2 with-config
node_dir blind # no configuration: it takes connections and closes them unanswered

cat > "$work/stats.cfg" <<STATS
listen stats
    mode http
    bind 127.0.0.1:$stats_port
    timeout client 10s
    timeout connect 3s
    timeout server 10s
    stats enable
    stats uri /
STATS
start_node node1 127.0.0.2
start_node blind 127.0.0.3
ORVEX_BALANCER_BIND="127.0.0.1:$port" ORVEX_NODE1=127.0.0.2:3065 ORVEX_NODE2=127.0.0.3:3065 \
  "$haproxy" -db -f "$global" -f "$config" -f "$work/stats.cfg" > "$work/haproxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$stats_port") 2>/dev/null && break; sleep 0.1; done

# 3. The check speaks the protocol: the process without a configuration
#    accepts every connection (a plain connect check would pass it) but
#    names no database, so it is down; the other is up.
wait_status node1 UP
wait_status node2 DOWN
run_load 8 2
[ "$answered" -gt 0 ] && [ "$failed" -eq 0 ] && [ "$empty" -eq 0 ] || fail "with one good node: $answered answered, $failed failed, $empty empty"
stop_node blind
start_node node2 127.0.0.3
wait_status node2 UP

# 4. A stopped node is marked down by its check, and the other serves all.
stop_node node1
wait_status node1 DOWN
[ "$(server_status node2)" = UP ] || fail "node2 is not up"
run_load 8 2
[ "$answered" -gt 0 ] && [ "$failed" -eq 0 ] && [ "$empty" -eq 0 ] || fail "with node1 down: $answered answered, $failed failed, $empty empty"
start_node node1 127.0.0.2
wait_status node1 UP

# 5. A rolling restart under a steady load: each node in turn stopped
#    gracefully (SIGTERM), started again and seen up before the next. The
#    load's client sends a request once more when a connection that served
#    before closes without a byte of reply (it was idle as the node stopped),
#    as a client with a pool does; nothing else may fail.
load_seconds=40
"$load" "127.0.0.1:$port" 16 "$load_seconds" "@$work/frames" > "$work/rolling.txt" &
load_pid=$!
pids+=($load_pid)
started=$SECONDS
sleep 3
# Each stop comes while the node draws a large picture (a few seconds) asked
# of it directly: a graceful stop answers it before the process ends.
big='<MakeImage DbName="demo" Format="PNG" Width="2000" Height="2000" DPI="96" ZoomScale="0.0005" CenterX="6200300" CenterY="400300"><Paint><layer oid="districts"/><layer oid="streets"/><layer oid="buildings"/><layer oid="pois"/></Paint></MakeImage>'
for node in node1 node2; do
  address=127.0.0.2; [ "$node" = node2 ] && address=127.0.0.3
  "$bin/orvex-client" --host "$address" --raw "$big" > "$work/$node-big.txt" 2>&1 &
  probe_pid=$!
  sleep 0.5
  stop_node "$node"
  wait "$probe_pid" || fail "$node did not answer the request it was drawing when it was stopped: $(head -c 200 "$work/$node-big.txt")"
  [ "$(wc -c < "$work/$node-big.txt")" -gt 50000 ] || fail "$node answered the large picture with $(wc -c < "$work/$node-big.txt") bytes"
  start_node "$node" "$address"
  wait_status "$node" UP
done
[ $((SECONDS - started)) -lt "$load_seconds" ] || fail "the restarts outlasted the load"
wait "$load_pid"
line=$(cat "$work/rolling.txt")
echo "rolling restart: $line"
eval "$(tr ' ' '\n' <<< "$line" | grep -E '^(sent|answered|empty|failed|resent)=[0-9]+$')"
[ "$answered" -gt 0 ] && [ "$failed" -eq 0 ] && [ "$empty" -eq 0 ] && [ "$sent" -eq "$answered" ] ||
  fail "rolling restart: $sent sent, $answered answered, $failed failed, $empty empty"
for node in node1 node2; do stop_node "$node"; done
echo "balancer: all checks passed"
