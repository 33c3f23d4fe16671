#!/usr/bin/env bash
# Throughput and latency of the mixed load on the demo town (four text
# searches to one picture, tests/deploy/mixed-frames.sh) from many
# connections at once, against
#   1. one service process,
#   2. two processes sharing the port (SO_REUSEPORT: the kernel splits the
#      connections by a hash of their addresses, not always evenly),
#   3. two processes, each on an address of its own, half the connections
#      to each,
#   4. the same two behind HAProxy with the shipped configuration
#      (deploy/haproxy/orvex.cfg);
# and then a rolling restart of both processes behind HAProxy under that
# load. Prints one line per run (orvex_load's counts, requests a second,
# p50, p99 and mean in microseconds) and the ratios the aims are about.
# HAProxy's own cost shows twice: as the processor time it takes beside the
# two processes it serves (its share, read from /proc), and as the ratio of
# its latency to that of the same two processes reached directly, taken
# round by round (the runs of a round are next to each other in time, so a
# change in the machine's other load touches both alike).
# With every connection busy the mean latency is connections over
# throughput; the median moves also with the order in which a process takes
# its waiting requests, which is why the mean is printed beside it.
# Loopback only: the processes listen on 127.0.0.6 to 127.0.0.8, port
# 3065 (no other program may hold the port on every address), HAProxy on
# 127.0.0.1:30661. Takes /tmp/orvex-port3065.lock while it runs.
#   bench/scale/run.sh [BUILD_DIR] [CONNECTIONS] [SECONDS] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
connections="${2:-128}"
seconds="${3:-10}"
rounds="${4:-7}"
port=30661
bin="$build/bin"
load="$build/tests/orvex_load"
for program in "$bin/OrvexWebServerService" "$bin/orvex-gisdb" "$load"; do
  [ -x "$program" ] || { echo "build first: $program"; exit 2; }
done
command -v haproxy >/dev/null || { echo "needs haproxy (apt-get install haproxy)"; exit 2; }

exec 9> /tmp/orvex-port3065.lock
flock 9
work=$(mktemp -d /tmp/orvex-scale-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/orvex-gisdb" demo "$work/town" >/dev/null
tests/deploy/mixed-frames.sh > "$work/frames"
declare -A node_pid
start_node() { # NAME ADDRESS
  local dir="$work/$1"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$dir/" \;
    cp -r "$bin/automation" "$dir/"
    cp "$work/town/demo.gpkg" "$work/town/OrvexWebServer.Config" "$dir/"
  fi
  ORVEX_LISTEN_ADDRESS="$2" LOGS_DIRECTORY="$dir" "$dir/OrvexWebServerService" 2> "$dir/stderr.txt" &
  node_pid[$1]=$!
  pids+=($!)
}
stop_node() { # NAME
  kill -TERM "${node_pid[$1]}"
  wait "${node_pid[$1]}" || true
}
# Waits until ADDRESS:3065 answers, and warms the search cache.
warm() { # ADDRESS
  for _ in $(seq 100); do "$bin/orvex-client" --host "$1" '<GetDbNames/>' >/dev/null 2>&1 && break; sleep 0.1; done
  "$load" "$1:3065" 8 3 "@$work/frames" >/dev/null
}
# One measured run; its line is printed and kept in $result.
measure() { # LABEL TARGET [CONNECTIONS]
  result=$("$load" "$2" "${3:-$connections}" "$seconds" "@$work/frames")
  printf '%-28s %s\n' "$1" "$result"
}
# Processor time (user and system, in clock ticks) a process has taken.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
field() { tr ' ' '\n' <<< "$1" | sed -n "s/^$2=//p"; }

echo "load: $(uptime)"
echo "mixed load, $connections connections, $seconds s a run, $rounds rounds"

# Every process at once (an idle one takes no processor): a and b share
# 127.0.0.8, c and d have 127.0.0.6 and 127.0.0.7, HAProxy is in front of c
# and d; "1 process" is c alone. The rounds take the four set-ups in turn,
# so that a change in the machine's other load falls on all of them alike.
start_node a 127.0.0.8
start_node b 127.0.0.8
start_node c 127.0.0.6
start_node d 127.0.0.7
# The kernel spreads new connections over a and b by their address hash.
for address in 127.0.0.8 127.0.0.8 127.0.0.6 127.0.0.7; do warm "$address"; done
ORVEX_BALANCER_BIND="127.0.0.1:$port" ORVEX_NODE1=127.0.0.6:3065 ORVEX_NODE2=127.0.0.7:3065 \
  haproxy -db -f deploy/haproxy/orvex.cfg > "$work/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=($!)
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
sleep 5 # both checked up

declare -A runs pairs
setups=("1 process" "2 processes, shared port" "2 processes, split evenly" "2 processes, HAProxy")
declare -A targets=(["1 process"]=127.0.0.6:3065 ["2 processes, shared port"]=127.0.0.8:3065
                    ["2 processes, split evenly"]=127.0.0.6:3065,127.0.0.7:3065
                    ["2 processes, HAProxy"]=127.0.0.1:$port)
# At saturation a latency is mostly the wait in the queue (connections over
# throughput); the light load (2 connections) shows what a hop adds.
light=("2 processes, split evenly, 2 connections" "2 processes, HAProxy, 2 connections")
targets["${light[0]}"]=${targets["2 processes, split evenly"]}
targets["${light[1]}"]=${targets["2 processes, HAProxy"]}
haproxy_ticks=0 nodes_ticks=0
for round in $(seq "$rounds"); do
  for setup in "${setups[@]}"; do
    h0=$(ticks "$haproxy_pid") n0=$(( $(ticks "${node_pid[c]}") + $(ticks "${node_pid[d]}") ))
    measure "$setup" "${targets[$setup]}"
    if [ "$setup" = "2 processes, HAProxy" ]; then
      haproxy_ticks=$((haproxy_ticks + $(ticks "$haproxy_pid") - h0))
      nodes_ticks=$((nodes_ticks + $(ticks "${node_pid[c]}") + $(ticks "${node_pid[d]}") - n0))
    fi
    runs[$setup]+="$result"$'\n'
  done
  for setup in "${light[@]}"; do
    measure "$setup" "${targets[$setup]}" 2
    runs[$setup]+="$result"$'\n'
  done
  # This round's ratios of HAProxy to the same two processes reached directly.
  for pair in "2 processes, HAProxy|2 processes, split evenly" "${light[1]}|${light[0]}"; do
    a=$(field "$(tail -n 2 <<< "${runs[${pair%%|*}]}" | head -n 1)" p50_us)
    b=$(field "$(tail -n 2 <<< "${runs[${pair#*|}]}" | head -n 1)" p50_us)
    pairs[$pair]+="$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')"$'\n'
  done
done
# The median of a field over the rounds of a set-up.
median() { # SETUP FIELD
  while read -r line; do [ -n "$line" ] && field "$line" "$2"; done <<< "${runs[$1]}" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "medians over $rounds rounds:"
for setup in "${setups[@]}" "${light[@]}"; do
  printf '%-28s rps=%s p50_us=%s p99_us=%s mean_us=%s\n' "$setup" "$(median "$setup" rps)" "$(median "$setup" p50_us)" \
    "$(median "$setup" p99_us)" "$(median "$setup" mean_us)"
done

# A rolling restart under the same load: each process stopped (SIGTERM),
# started again and answering before the next.
rolling_seconds=$((seconds > 30 ? seconds : 30))
"$load" "127.0.0.1:$port" "$connections" "$rolling_seconds" "@$work/frames" > "$work/rolling.txt" &
load_pid=$!
sleep 2
for pair in c:127.0.0.6 d:127.0.0.7; do
  name=${pair%%:*} address=${pair#*:}
  stop_node "$name"
  start_node "$name" "$address"
  for _ in $(seq 100); do "$bin/orvex-client" --host "$address" '<GetDbNames/>' >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 4 # the balancer's checks see it up (rise 2, inter 2 s)
done
wait "$load_pid"
printf '%-28s %s\n' "rolling restart, HAProxy" "$(cat "$work/rolling.txt")"
rolling=$(cat "$work/rolling.txt")

ratio() { awk -v a="$(median "$1" "$3")" -v b="$(median "$2" "$3")" 'BEGIN { printf "%.2f", a / b }'; }
echo "throughput 2 processes / 1: shared port $(ratio "2 processes, shared port" "1 process" rps), split evenly $(ratio "2 processes, split evenly" "1 process" rps), HAProxy $(ratio "2 processes, HAProxy" "1 process" rps) (aim >= 1.8)"
echo "p50 HAProxy / split evenly: $(ratio "2 processes, HAProxy" "2 processes, split evenly" p50_us) at $connections connections, $(ratio "${light[1]}" "${light[0]}" p50_us) at 2 (aim <= 1.10)"
echo "p50 HAProxy / shared port: $(ratio "2 processes, HAProxy" "2 processes, shared port" p50_us) at $connections connections"
echo "mean HAProxy / split evenly: $(ratio "2 processes, HAProxy" "2 processes, split evenly" mean_us) at $connections connections, $(ratio "${light[1]}" "${light[0]}" mean_us) at 2"
# The median, lowest and highest of the rounds' own ratios.
spread() { sort -n <<< "$1" | awk 'NF { v[++n] = $1 } END { m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2; printf "%.2f (%.2f to %.2f)", m, v[1], v[n] }'; }
echo "p50 HAProxy / split evenly, round by round: $(spread "${pairs["2 processes, HAProxy|2 processes, split evenly"]}") at $connections connections, $(spread "${pairs["${light[1]}|${light[0]}"]}") at 2"
echo "HAProxy's processor time: $(awk -v h="$haproxy_ticks" -v n="$nodes_ticks" 'BEGIN { printf "%.1f", 100 * h / n }') % of the two processes' behind it, at $connections connections"
echo "rolling restart: $(field "$rolling" failed) failed, $(field "$rolling" empty) empty, $(field "$rolling" resent) resent (aim 0 failed)"
echo "load: $(uptime)"
