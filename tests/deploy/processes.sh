#!/usr/bin/env bash
# The service as several processes (ORVEX_PROCESSES) on the demo town, on
# port 3065: systemd (a notify socket this test reads, as systemd's own) hears
# READY=1 only once every process listens; requests are answered; the
# metrics at the one address hold each process's series, labelled, and pass
# promtool; a process killed is started again and the rest go on answering;
# SIGHUP reaches every process; SIGTERM ends them all and the supervisor with
# status 0; a malformed ORVEX_PROCESSES stops the start, naming it.
#   tests/deploy/processes.sh BUILD_DIR [METRICS_PORT]
set -euo pipefail
build="$1"
metrics_port="${2:-29365}"
bin="$build/bin"
work=$(mktemp -d /tmp/orvex-processes.XXXXXX)
pids=()
cleanup() {
  { for pid in "${pids[@]}"; do pkill -KILL -P "$pid" || true; kill -KILL "$pid" || true; done
    wait || true; } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work/stderr.txt" "$work/notify.txt" "$work"/node/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done; exit 1; }

mkdir -p "$work/node"
find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$work/node/" \;
cp -r "$bin/automation" "$work/node/"
"$bin/orvex-gisdb" demo "$work/node" --buildings 300 > /dev/null

# A notify socket read as systemd reads it: each datagram, with the time it came.
python3 - "$work/notify.sock" "$work/notify.txt" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(120)
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        try:
            data = s.recv(4096)
        except socket.timeout:
            break
        for line in data.decode().splitlines():
            out.write(f"{time.monotonic():.3f} {line}\n")
PY
pids+=($!)
for _ in $(seq 50); do [ -S "$work/notify.sock" ] && break; sleep 0.1; done

children() { pgrep -P "$1" -x OrvexWebServerS | sort; }
answered() { # COUNT: GetDbNames that many times; how many were answered
  local n=0
  for _ in $(seq "$1"); do
    "$bin/orvex-client" '<GetDbNames/>' 2>/dev/null | grep -q '<DbName>demo</DbName>' && n=$((n + 1))
  done
  echo "$n"
}
scrape() { # the body of GET /metrics
  local reply
  exec 3<> "/dev/tcp/127.0.0.1/$metrics_port" || return 1
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  reply=$(timeout 5 cat <&3 | tr -d '\r')
  exec 3<&-
  grep -q '^HTTP/1\.[01] 200' <<< "$reply" || return 1
  sed '1,/^$/d' <<< "$reply"
}
# The sum of a metric's samples of one process.
value() { # TEXT NAME PROCESS
  awk -v name="$2" -v process="process=\"$3\"" '$1 ~ "^"name"[{]" && index($1, process) { sum += $2 } END { print sum + 0 }' <<< "$1"
}

# 1. A malformed count stops the start, naming the variable.
code=0
ORVEX_PROCESSES=many "$work/node/OrvexWebServerService" > /dev/null 2> "$work/refused.txt" || code=$?
[ "$code" -eq 1 ] || fail "ORVEX_PROCESSES=many ended with $code, not 1"
grep -q 'ORVEX_PROCESSES: "many" is neither auto nor a number' "$work/refused.txt" || fail "the refusal does not name the variable: $(cat "$work/refused.txt")"

# 2. A port taken by a process the processes may not share it with fails
#    the start, as it fails one process's.
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the last run'"'"'s closed connections, not SO_REUSEPORT
s.bind(("127.0.0.1", 3065)); s.listen(1); time.sleep(30)' &
blocker=$!
pids+=($blocker)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/3065) 2>/dev/null && break; sleep 0.1; done
code=0
ORVEX_PROCESSES=2 ORVEX_LISTEN_ADDRESS=127.0.0.1 timeout 20 "$work/node/OrvexWebServerService" > /dev/null 2> "$work/taken.txt" || code=$?
[ "$code" -eq 1 ] || fail "with the port taken the service ended with $code, not 1"
grep -q 'Service failed on start: process [12] exited with status 1 before it listened' "$work/taken.txt" ||
  fail "the failed start does not say why: $(cat "$work/taken.txt")"
kill "$blocker"
wait "$blocker" 2>/dev/null || true

# 3. Two processes; ready once both listen.
NOTIFY_SOCKET="$work/notify.sock" ORVEX_PROCESSES=2 ORVEX_LISTEN_ADDRESS=127.0.0.1 \
  ORVEX_METRICS_ADDRESS="127.0.0.1:$metrics_port" "$work/node/OrvexWebServerService" 2> "$work/stderr.txt" &
supervisor=$!
pids+=($supervisor)
for _ in $(seq 150); do grep -q 'READY=1' "$work/notify.txt" 2>/dev/null && break; sleep 0.1; done
grep -q 'READY=1' "$work/notify.txt" || fail "systemd was not told READY=1 within 15 s"
mapfile -t first < <(children "$supervisor")
[ "${#first[@]}" -eq 2 ] || fail "${#first[@]} processes run, not 2"
listening=$(ss -ltnpH 'sport = :3065' | grep -o 'pid=[0-9]*' | sort -u | wc -l)
[ "$listening" -eq 2 ] || fail "$listening processes listen on 3065 at READY=1, not 2"
[ "$(answered 20)" -eq 20 ] || fail "not every request was answered"
# Every failed request is in the log of the process that served it.
for _ in $(seq 10); do "$bin/orvex-client" '<GetDbConfiguration DbName="nowhere"/>' > /dev/null 2>&1 || true; done
logged=$(cat "$work"/node/OrvexWebServerService@[12].log 2>/dev/null | grep -c 'nowhere' || true)
[ "$logged" -eq 10 ] || fail "$logged of 10 failed requests are in the processes' logs"

# 4. The metrics of both at one address, each labelled, as promtool takes them.
text=$(scrape) || fail "no metrics at 127.0.0.1:$metrics_port"
promtool check metrics <<< "$text" || fail "promtool refused the joined metrics"
# Each connection of the 30 requests was accepted by one process or the other.
accepted=$(( $(value "$text" orvex_connections_accepted_total 1) + $(value "$text" orvex_connections_accepted_total 2) ))
[ "$accepted" -eq 30 ] || fail "the processes' metrics count $accepted connections, not 30"
[ "$(awk '$1 == "orvex_processes" { print $2 }' <<< "$text")" = 2 ] || fail "orvex_processes is not 2"

# 5. A process killed starts again; the other answers meanwhile.
kill -KILL "${first[0]}"
[ "$(answered 10)" -eq 10 ] || fail "requests went unanswered while a process was down"
for _ in $(seq 50); do [ "$(children "$supervisor" | wc -l)" -eq 2 ] && ! children "$supervisor" | grep -qx "${first[0]}" && break; sleep 0.1; done
mapfile -t second < <(children "$supervisor")
[ "${#second[@]}" -eq 2 ] || fail "${#second[@]} processes run 5 s after one was killed, not 2"
grep -q "(pid ${first[0]}) was killed by signal Killed; it starts again in 1 s" "$work/node/OrvexWebServerService.log" ||
  fail "the log does not tell of the killed process"
for _ in $(seq 50); do [ "$(awk '$1 == "orvex_process_restarts_total" { print $2 }' <<< "$(scrape)")" = 1 ] && break; sleep 0.1; done
[ "$(awk '$1 == "orvex_process_restarts_total" { print $2 }' <<< "$(scrape)")" = 1 ] || fail "the restart is not counted"

# 6. SIGHUP reaches every process: each reopens its log once.
kill -HUP "$supervisor"
for _ in $(seq 50); do
  text=$(scrape)
  [ "$(value "$text" orvex_log_reopens_total 1)" = 1 ] && [ "$(value "$text" orvex_log_reopens_total 2)" = 1 ] && break
  sleep 0.1
done
for process in 1 2; do
  [ "$(value "$text" orvex_log_reopens_total $process)" = 1 ] || fail "process $process did not reopen its log on SIGHUP"
done

# 7. SIGTERM ends every process, then the supervisor, with status 0.
kill -TERM "$supervisor"
for _ in $(seq 300); do kill -0 "$supervisor" 2>/dev/null || break; sleep 0.1; done
kill -0 "$supervisor" 2>/dev/null && fail "the supervisor runs 30 s after SIGTERM"
code=0
wait "$supervisor" || code=$?
[ "$code" -eq 0 ] || fail "the supervisor ended with $code on SIGTERM"
for pid in "${second[@]}"; do kill -0 "$pid" 2>/dev/null && fail "process $pid outlived the supervisor"; done
grep -q 'STOPPING=1' "$work/notify.txt" || fail "systemd was not told STOPPING=1"
echo "processes: ready, answered, labelled, restarted, reopened and stopped"
