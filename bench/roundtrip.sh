#!/usr/bin/env bash
# Round trip and throughput of the daemon against redis-server, in one run,
# on loopback only:
#   - median round trip of "<GetDbNames/>" over 10,000 requests on one connection,
#   - throughput with 50 concurrent connections,
#   - redis-benchmark PING_INLINE with 1 and with 50 clients on a private redis-server.
# Needs port 3065 and 6399 free. Usage: bench/roundtrip.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
command -v redis-server >/dev/null || { echo "needs redis-server and redis-benchmark (apt-get install redis-server)"; exit 2; }
cmake --build "$build" --target OrvexWebServerService wire_load >/dev/null

work=$(mktemp -d)
cleanup() {
  [ -n "${daemon_pid:-}" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "${redis_pid:-}" ] && kill "$redis_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp "$build/bin/OrvexWebServerService" "$work/"
cp config/OrvexWebServer.Config "$work/"
"$work/OrvexWebServerService" & daemon_pid=$!
for _ in $(seq 50); do (echo > /dev/tcp/127.0.0.1/3065) 2>/dev/null && break; sleep 0.1; done

ours=$("$build/bench/wire_load" 3065 10000 50 5)
echo "orvex  GetDbNames: $ours"

redis-server --port 6399 --bind 127.0.0.1 --save '' --appendonly no --daemonize no >/dev/null & redis_pid=$!
for _ in $(seq 50); do redis-cli -p 6399 ping >/dev/null 2>&1 && break; sleep 0.1; done
single=$(redis-benchmark -p 6399 -t ping_inline -n 10000 -c 1 --csv | tail -1)
many=$(redis-benchmark -p 6399 -t ping_inline -n 200000 -c 50 --csv | tail -1)
echo "redis  PING_INLINE -c 1:  $single"
echo "redis  PING_INLINE -c 50: $many"

# CSV columns: "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms",...
redis_p50_us=$(echo "$single" | awk -F'"' '{print $10 * 1000}')
redis_rps=$(echo "$many" | awk -F'"' '{print $4}')
our_median=$(echo "$ours" | sed -E 's/.*median_us=([0-9.]+).*/\1/')
our_rps=$(echo "$ours" | sed -E 's/.*throughput_rps=([0-9.]+).*/\1/')
awk -v a="$our_median" -v b="$redis_p50_us" -v c="$our_rps" -v d="$redis_rps" 'BEGIN {
  printf "single-client round trip: orvex %.1f us, redis %.1f us, ratio %.2fx (aim: <= 2)\n", a, b, a / b
  printf "throughput, 50 connections: orvex %.0f req/s, redis %.0f req/s, ratio %.2fx\n", c, d, c / d
}'
