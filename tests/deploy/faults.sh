#!/usr/bin/env bash
# Faults of one database under a real service process, each with a probe on
# another: the one worker runs every request, so a database that does not
# answer must not hold the requests for the others. The process serves
#   demo    the demo town as a GeoPackage, which the probe asks;
#   demo2   a second copy of it;
#   pg      the demo town in PostGIS on a private PostgreSQL cluster on
#           127.0.0.1 (the way tests/deploy/failover.sh starts one);
#   silent  a PostGIS database on a loopback listener that takes connections
#           and never says a word.
# The probe sends GetDbExtent for "demo" every 100 ms on a connection of its
# own and times each reply, while 4 clients send searches and pictures for
# the sick database, whose fault lasts a few seconds:
#   silent     the listener that never answers;
#   pg-stop    the cluster stopped, then started again;
#   pg-lock    a layer table locked by another session, then let go;
#   gpkg-gone  the file of demo2 removed, then put back.
# Two more faults come from clients rather than a database, each a client of
# its own in place of the 4 (its counts are the sick side's):
#   silent-sockets  1,100 connections made in a row that never send a byte,
#                   held for the fault's time: twice the process's bound of
#                   512 connections, so it must close the oldest of those
#                   that never sent a request to make room, and never the
#                   probe's, which has been answered; at the end each is
#                   read once without waiting, and at least 1,100 - 512 + 1
#                   (the probe holds a place) must have been closed;
#   not-allowed     the process serves 127.0.0.1/32 alone (ORVEX_ALLOW_FROM),
#                   and 200 requests come, each on a connection of its own
#                   from 127.0.0.2: every one must be closed without a byte
#                   of reply.
# One row a fault: the probe's worst wait, what became of the sick side's
# requests, and what the failed requests' log took meanwhile. The test fails
# when the probe waited more than 1 s once or had a request fail, or when
# the sick database does not give the replies of before (its searches, which
# come from its search cache, and its picture) within 15 s of the end of its
# fault, or when a client fault's connections were not closed as above.
#   tests/deploy/faults.sh BUILD_DIR [PG_PORT]
# The cluster listens on PG_PORT (25441), the process on 3065, the silent
# listener on a free loopback port. The process is given at least 4096
# descriptors where the hard limit allows, the holder of the silent sockets
# 1,100 and a few; a hard limit below 1,200 skips the silent-sockets row.
set -euo pipefail
build="$1"
pg_port="${2:-25441}"
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$build/bin"
load="$build/tests/orvex_load"
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pgbin/initdb" ] || { echo "PostgreSQL server binaries not found (apt-get install postgresql-15-postgis-3): the fault test is skipped"; exit 77; }
python=$(command -v python3) || { echo "python3 not found: the fault test is skipped"; exit 77; }

hold=4          # seconds a fault lasts
probe_bound=1000  # ms the probe may wait for a reply, at most
recovery_s=15   # seconds in which the sick database must answer as before again
max_connections=512  # the process's bound on connections served at once (its default)
silent_sockets=1100  # connections the silent-sockets fault makes
foreign_requests=200 # requests the not-allowed fault sends from 127.0.0.2

as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

work=$(mktemp -d /tmp/orvex-faults.XXXXXX)
chmod 755 "$work"
[ "$(id -u)" -eq 0 ] && chown postgres "$work"
node_pid=
silent_pid=
cleanup() {
  [ -n "$node_pid" ] && kill -KILL "$node_pid" 2>/dev/null || true
  [ -n "$silent_pid" ] && kill -KILL "$silent_pid" 2>/dev/null || true
  [ -d "$work/pg" ] && as_pg "$pgbin/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
show_logs() {
  for f in "$work/node/stderr.txt" "$work/node/OrvexWebServerService.log" "$work"/*.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -20 "$f" | iconv -f CP1251 -t UTF-8 -c | cut -c1-400; }
  done
}
fail() { echo "FAIL: $*"; show_logs; exit 1; }

pg_start() {
  as_pg "$pgbin/pg_ctl" -D "$work/pg" -w -t 60 -l "$work/pg.log" \
    -o "-p $pg_port -k $work -c listen_addresses=127.0.0.1 -c hba_file=$work/hba -c fsync=off" start >/dev/null
}
pg_stop() { # the fast way, as an operator's stop or a shutdown does it
  as_pg "$pgbin/pg_ctl" -D "$work/pg" -m fast -w -t 60 stop >/dev/null
}
psql() { # ARGS...
  as_pg "$pgbin/psql" -h "$work" -p "$pg_port" -U postgres -v ON_ERROR_STOP=1 -qAt "$@"
}

# The clients of this test: the probe, the silent listener, one request at
# a time, the holder of silent sockets and the client from an address that
# is not allowed. Every wait is bounded; a reply is escaped lines closed by
# an empty line, and a request the server failed is answered by the empty
# line alone.
cat > "$work/wire.py" <<'PY'
import os, resource, select, socket, sys, time

def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def round_trip(s, frame):
    """The reply to one frame: (bytes, 'answered' | 'failure' | 'broken')."""
    s.sendall(frame)
    reply = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError:
            return reply, "broken"
        if not chunk:
            return reply, "broken"
        reply += chunk
        if reply == b"\r\n":
            return reply, "failure"
        if reply.endswith(b"\r\n\r\n"):
            return reply, "failure" if reply.startswith(b"ERROR") else "answered"
        if len(reply) > 64 << 20:
            return reply, "broken"

def probe(port, seconds, out):
    """A request every 100 ms on one connection; prints the waits."""
    frame = b'<GetDbExtent DbName="demo"/>\r\n\r\n'
    waits, failed, first_failure = [], 0, ""
    s = connect(port)
    start = time.monotonic()
    began = start - 0.1
    while time.monotonic() - start < seconds and len(waits) < 10 * seconds + 10:
        # 100 ms after the last request, or at once when its reply took longer.
        pause = began + 0.1 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        began = time.monotonic()
        reply, outcome = round_trip(s, frame)
        waits.append((time.monotonic() - began) * 1000)
        if outcome != "answered" or b"Extent" not in reply:
            failed += 1
            first_failure = first_failure or (outcome + ": " + reply[:200].decode("cp1251", "replace").strip())
            if outcome == "broken":
                s.close()
                s = connect(port)
    s.close()
    slow = sum(1 for w in waits if w > 1000)
    ordered = sorted(waits)
    with open(out, "w") as f:
        f.write("sent=%d failed=%d max_ms=%d p50_ms=%d over_1s=%d\n" % (
            len(waits), failed, round(max(waits)), round(ordered[len(ordered) // 2]), slow))
        f.write("waits_ms=%s\n" % ",".join(str(round(w)) for w in waits))
        f.write("first_failure=%s\n" % first_failure.replace("\n", " "))

def silent(port_file, seconds):
    """Takes connections on a free loopback port and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    held = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([listener] + held, [], [], 0.5)
        for r in ready:
            if r is listener:
                held.append(listener.accept()[0])
            elif not r.recv(65536):  # the client gave up
                held.remove(r)
                r.close()

def descriptors(count):
    """Raises the soft limit of descriptors to COUNT and a few; the hard
    limit when that is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

def closed_now(s):
    """What one read without waiting finds: 'closed' (the end, or a
    reset), 'open' (nothing yet) or 'bytes' (the server said something)."""
    s.setblocking(False)
    try:
        return "bytes" if s.recv(65536) else "closed"
    except (BlockingIOError, InterruptedError):
        return "open"
    except OSError:
        return "closed"

def silent_sockets(port, count, seconds, out):
    """COUNT connections made one after the other that never send a byte,
    held SECONDS from the first, then each read once without waiting and
    closed. Writes sent (connections tried), answered (those on which bytes
    came), empty (those that could not be made), failed (those the server
    closed) and held (those still open)."""
    descriptors(count)
    start = time.monotonic()
    held, not_made, first_problem = [], 0, ""
    for _ in range(count):
        if time.monotonic() - start > seconds:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
            held.append(s)
        except OSError as e:
            s.close()
            not_made += 1
            first_problem = first_problem or "connect: %s" % e
    made = time.monotonic() - start
    pause = start + seconds - time.monotonic()
    if pause > 0:
        time.sleep(pause)
    seen = {"closed": 0, "open": 0, "bytes": 0}
    for s in held:
        seen[closed_now(s)] += 1
        s.close()
    with open(out, "w") as f:
        f.write("sent=%d answered=%d empty=%d failed=%d held=%d made_ms=%d\n" % (
            len(held) + not_made, seen["bytes"], not_made, seen["closed"], seen["open"], round(made * 1000)))
        f.write("first_problem=%s\n" % first_problem)

def foreign(port, source, count, seconds, out):
    """COUNT requests spread over SECONDS, each on a connection of its own
    from SOURCE, each waited for until the connection ends (2 s at most).
    Writes sent, answered (a reply with content), empty (the empty reply,
    a connection that could not be made, or one still open after 2 s) and
    failed (closed by the server without a byte)."""
    frame = b'<GetDbExtent DbName="demo"/>\r\n\r\n'
    sent = answered = empty = closed = 0
    first_problem = ""
    start = time.monotonic()
    for i in range(count):
        if time.monotonic() - start > seconds + 10:
            break
        pause = start + i * seconds / count - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        sent += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
        except OSError as e:
            s.close()
            empty += 1
            first_problem = first_problem or "connect: %s" % e
            continue
        try:
            s.sendall(frame)
        except OSError:
            pass  # closed before the request went out: the read tells
        reply, outcome = b"", "closed"
        waited = time.monotonic()
        while True:
            if time.monotonic() - waited > 2 or len(reply) > 1 << 20:
                outcome = "still open after 2 s"
                break
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                outcome = "still open after 2 s"
                break
            except OSError:
                break
            if not chunk:
                break
            reply += chunk
            if reply == b"\r\n" or reply.endswith(b"\r\n\r\n"):
                break
        s.close()
        if reply and reply.endswith(b"\r\n\r\n") and not reply.startswith(b"ERROR"):
            answered += 1
            first_problem = first_problem or "answered: " + reply[:200].decode("cp1251", "replace").strip()
        elif not reply and outcome == "closed":
            closed += 1
        else:
            empty += 1
            first_problem = first_problem or "%s, %d bytes: %s" % (
                outcome, len(reply), reply[:200].decode("cp1251", "replace").strip())
    with open(out, "w") as f:
        f.write("sent=%d answered=%d empty=%d failed=%d\n" % (sent, answered, empty, closed))
        f.write("first_problem=%s\n" % first_problem.replace("\n", " "))

def ask(port, frame_file, out):
    """The frames of the file one after the other on one connection; exit
    status 0 when each was answered with content. Writes the replies."""
    with open(frame_file, "rb") as f:
        frames = [frame + b"\r\n\r\n" for frame in f.read().split(b"\r\n\r\n") if frame]
    replies, status = [], 0
    try:
        s = connect(port)
        for frame in frames:
            reply, outcome = round_trip(s, frame)
            replies.append(reply)
            if outcome != "answered":
                status = 1
                break
        s.close()
    except OSError:
        status = 1
    with open(out, "wb") as f:
        f.write(b"".join(replies))
    return status

if __name__ == "__main__":
    what = sys.argv[1]
    if what == "probe":
        probe(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif what == "silent":
        silent(sys.argv[2], float(sys.argv[3]))
    elif what == "ask":
        sys.exit(ask(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
    elif what == "silent-sockets":
        silent_sockets(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    elif what == "foreign":
        foreign(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
PY
wire() { "$python" "$work/wire.py" "$@"; }

# The cluster, with the password logon of the test role over TCP.
as_pg "$pgbin/initdb" -D "$work/pg" -U postgres -A trust --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null
cat > "$work/hba" <<HBA
local all postgres trust
host  all orvex_test 127.0.0.1/32 scram-sha-256
HBA
[ "$(id -u)" -eq 0 ] && chown postgres "$work/hba"
pg_start
password="test-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
psql -d postgres -c "CREATE ROLE orvex_test LOGIN PASSWORD '$password'" \
  -c "CREATE DATABASE orvex_demo OWNER orvex_test"
psql -d orvex_demo -c "CREATE EXTENSION postgis" -c "GRANT ALL ON spatial_ref_sys TO orvex_test"
"$bin/orvex-gisdb" demo "$work/town" --buildings 300 >/dev/null
PGPASSWORD="$password" "$bin/orvex-gisdb" copy "$work/town/demo.gpkg" "127.0.0.1:$pg_port/orvex_demo" \
  --user orvex_test >/dev/null
# The table that the fault locks: the buildings, which every picture draws.
locked_table=$(psql -d orvex_demo -c "SELECT table_schema || '.' || table_name FROM information_schema.tables
  WHERE table_name ILIKE '%buildings%' AND table_schema NOT IN ('pg_catalog', 'information_schema') LIMIT 1")
[ -n "$locked_table" ] || fail "no table of buildings in PostGIS: $(psql -d orvex_demo -c '\dt')"

# The listener that never answers, for at most as long as the test may run.
"$python" "$work/wire.py" silent "$work/silent.port" 300 &
silent_pid=$!
for _ in $(seq 50); do [ -s "$work/silent.port" ] && break; sleep 0.1; done
[ -s "$work/silent.port" ] || fail "the silent listener did not start"
silent_port=$(cat "$work/silent.port")

# The service process and its four databases.
mkdir -p "$work/node"
find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$work/node/" \;
cp -r "$bin/automation" "$work/node/"
cp "$work/town/demo.gpkg" "$work/node/demo.gpkg"
cp "$work/town/demo.gpkg" "$work/node/demo2.gpkg"
cp "$work/town/demo.gpkg" "$work/demo2.spare"
town_layers() { sed -n '/<Layer Id="town"/,/<\/Search>/p' "$work/town/OrvexWebServer.Config"; }
pg_logon="SpatialDbId=\"orvex_demo\" SpatialLogonName=\"orvex_test\" SpatialLogonPassword=\"$password\""
cat > "$work/node/OrvexWebServer.Config" <<CONFIG
<?xml version="1.0" encoding="windows-1251"?>
<OrvexWebServerConfig>
<Database Name="demo" SpatialDbId="$work/node/demo.gpkg">
$(town_layers)
</Database>
<Database Name="demo2" SpatialDbId="$work/node/demo2.gpkg">
$(town_layers)
</Database>
<Database Name="pg" SpatialServer="127.0.0.1:$pg_port" $pg_logon>
$(town_layers)
</Database>
<Database Name="silent" SpatialServer="127.0.0.1:$silent_port" $pg_logon>
$(town_layers)
</Database>
</OrvexWebServerConfig>
CONFIG

# The sick side's requests: the mixed load (four searches and a picture of
# every layer) for one database.
"$here/tests/deploy/mixed-frames.sh" > "$work/frames"
for db in demo demo2 pg silent; do
  LC_ALL=C sed "s/DbName=\"demo\"/DbName=\"$db\"/" "$work/frames" > "$work/frames.$db"
done

# Descriptors for the process: its 512 connections and its databases' files
# and sessions, with room to spare, where the hard limit allows.
descriptor_limit=$(ulimit -n)
if [ "$descriptor_limit" != unlimited ] && [ "$descriptor_limit" -lt 4096 ]; then
  ulimit -n 4096 2>/dev/null || true
  descriptor_limit=$(ulimit -n)
fi
# Clients from 127.0.0.1 alone are served: the probe, the load and every
# request of this test come from there; the not-allowed fault does not.
LOGS_DIRECTORY="$work/node" ORVEX_ALLOW_FROM=127.0.0.1/32 ORVEX_MAX_CONNECTIONS=$max_connections \
  "$work/node/OrvexWebServerService" 2> "$work/node/stderr.txt" &
node_pid=$!
# Each healthy database answers its searches (which loads its search cache,
# as on a server that has been up a while) and draws its picture; these
# replies are the ones each must give again after its fault.
for db in demo demo2 pg; do
  for _ in $(seq 100); do wire ask 3065 "$work/frames.$db" "$work/before.$db" 2>/dev/null && break; sleep 0.1; done
  wire ask 3065 "$work/frames.$db" "$work/before.$db" || fail "$db does not answer its searches and picture"
  [ "$(wc -c < "$work/before.$db")" -gt 2000 ] || fail "the picture of $db is too small to show the town"
  wire ask 3065 "$work/frames.$db" "$work/again.$db" && cmp -s "$work/before.$db" "$work/again.$db" ||
    fail "$db answers the same requests differently"
done
kill -0 "$node_pid" 2>/dev/null || fail "the process ended"

log="$work/node/OrvexWebServerService.log"
log_size() { if [ -f "$log" ]; then wc -c < "$log"; else echo 0; fi; }
log_lines() { if [ -f "$log" ]; then wc -l < "$log"; else echo 0; fi; }
millis() { date +%s%3N; }

# The faults: each is made, held, and undone; undoing one waits until it is
# undone (the cluster has started, the lock is let go, the file is back).
fault_silent_make() { :; }
fault_silent_undo() { :; }
fault_pg_stop_make() { pg_stop; }
fault_pg_stop_undo() { pg_start; }
lock_pid=
fault_pg_lock_make() {
  # A session of its own takes the lock and lets go of it $hold s later:
  # bounded by itself, whatever becomes of this script.
  printf 'BEGIN;\nLOCK TABLE %s IN ACCESS EXCLUSIVE MODE;\nSELECT pg_sleep(%s);\nCOMMIT;\n' "$locked_table" "$hold" |
    psql -d orvex_demo > "$work/lock.out" 2>&1 &
  lock_pid=$!
  local held=0
  for _ in $(seq 100); do
    held=$(psql -d orvex_demo -c "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted
      AND relation = '$locked_table'::regclass")
    [ "$held" -ge 1 ] && break
    sleep 0.05
  done
  [ "$held" -ge 1 ] || fail "the lock on $locked_table is not held: $(cat "$work/lock.out")"
}
fault_pg_lock_undo() {
  wait "$lock_pid" || fail "the session holding the lock failed: $(cat "$work/lock.out")"
  lock_pid=
}
fault_gpkg_gone_make() { rm "$work/node/demo2.gpkg"; }
fault_gpkg_gone_undo() { # a new file, put in place whole
  cp "$work/demo2.spare" "$work/node/demo2.gpkg.new"
  mv "$work/node/demo2.gpkg.new" "$work/node/demo2.gpkg"
}

problems=()
rows=()
row_format='%-14s %-7s %6s %5s %6s %3s | %5s %8s %7s %8s | %6s %8s | %s'
# FAULT DATABASE: the probe from before the fault until after the sick side's
# clients stop; the fault made under their requests, held for $hold s, and
# undone; the clients go on for a second or so after it, and meanwhile the
# FAULT SIZE0 LINES0: the log's records since it had SIZE0 bytes in LINES0
# lines, into $work/log.FAULT, and how many, into the caller's locals
# log_lines_added and log_bytes_added.
log_since() {
  local size0=$2 lines0=$3 size1 lines1
  size1=$(log_size)
  lines1=$(log_lines)
  [ "$size1" -ge "$size0" ] || { size0=0; lines0=0; }  # the log was begun anew
  tail -c +$((size0 + 1)) "$log" 2>/dev/null | iconv -f CP1251 -t UTF-8 -c > "$work/log.$1" || true
  log_lines_added=$((lines1 - lines0))
  log_bytes_added=$((size1 - size0))
}
# The probe's figures, from its first line, into the caller's locals
# probe_sent, probe_failed, max_ms, p50_ms and over_1s.
probe_figures() {
  local sent=0 failed=0
  eval "$(head -1 "$work/probe.txt" | tr ' ' '\n' | grep -E '^(sent|failed|max_ms|p50_ms|over_1s)=[0-9]+$')"
  probe_sent=$sent
  probe_failed=$failed
}
# FAULT: what the probe must have seen: enough replies, none later than the
# bound, none failed.
probe_checks() {
  [ "$probe_sent" -ge $((hold * 5)) ] || problems+=("$1: the probe sent only $probe_sent requests")
  [ "$max_ms" -le "$probe_bound" ] ||
    problems+=("$1: the probe waited up to $max_ms ms ($over_1s replies over 1 s): $(sed -n 2p "$work/probe.txt")")
  [ "$probe_failed" -eq 0 ] || problems+=("$1: $probe_failed probe requests failed: $(sed -n 3p "$work/probe.txt")")
}

# sick database must come to answer as it did before the fault.
run_fault() {
  local fault=$1 db=$2 size0 lines0 log_lines_added log_bytes_added probe_sent probe_failed
  size0=$(log_size)
  lines0=$(log_lines)
  rm -f "$work/probe.txt" "$work/load.txt"
  "$python" "$work/wire.py" probe 3065 $((hold + 4)) "$work/probe.txt" &
  local probe_pid=$!
  sleep 0.3
  "$load" 127.0.0.1:3065 4 $((hold + 2)) "@$work/frames.$db" > "$work/load.txt" &
  local load_pid=$!
  sleep 0.3
  "fault_${fault//-/_}_make"
  sleep "$hold"
  "fault_${fault//-/_}_undo"
  local undone
  undone=$(millis)
  # Back again, while the clients and the probe go on: the replies of
  # before, within $recovery_s s.
  local back=-
  if [ "$db" != silent ]; then
    local deadline=$(($(millis) + recovery_s * 1000))
    back=never
    for _ in $(seq $((recovery_s * 10))); do
      if wire ask 3065 "$work/frames.$db" "$work/after.$db" 2>/dev/null && cmp -s "$work/before.$db" "$work/after.$db"; then
        back="$(($(millis) - undone))ms"
        break
      fi
      [ "$(millis)" -lt "$deadline" ] || break
      sleep 0.1
    done
    [ "$back" != never ] || problems+=("$fault: $db did not answer its searches and picture as before within ${recovery_s} s of the fault's end")
  fi
  wait "$load_pid" || problems+=("$fault: the load client failed")
  wait "$probe_pid" || problems+=("$fault: the probe failed")
  log_since "$fault" "$size0" "$lines0"

  [ -s "$work/probe.txt" ] || { problems+=("$fault: no probe result"); return; }
  [ -s "$work/load.txt" ] || { problems+=("$fault: no load result"); return; }
  local sent failed max_ms p50_ms over_1s answered empty resent
  probe_figures
  eval "$(tr ' ' '\n' < "$work/load.txt" | grep -E '^(sent|answered|empty|failed|resent)=[0-9]+$')"
  rows+=("$(printf "$row_format" "$fault" "$db" \
    "$max_ms" "$p50_ms" "$probe_sent" "$probe_failed" "$sent" "$answered" "$empty" "$failed" \
    "$log_lines_added" "$log_bytes_added" "$back")")
  probe_checks "$fault"
  [ "$sent" -gt 0 ] || problems+=("$fault: the sick side sent nothing")
  # Nothing can answer for the silent listener: an answer would mean the
  # requests never reached it.
  if [ "$db" = silent ] && { [ "$answered" -ne 0 ] || [ "$empty" -eq 0 ]; }; then
    problems+=("$fault: $answered of the requests for the silent listener were answered, $empty failed")
  fi
}

# Whether the holder of the silent sockets can have its 1,100 descriptors:
# empty when it can, else why not.
silent_sockets_skip() {
  local hard
  hard=$("$python" -c 'import resource; print(resource.getrlimit(resource.RLIMIT_NOFILE)[1])')
  if [ "$hard" != "-1" ] && [ "$hard" -lt $((silent_sockets + 100)) ]; then
    echo "the hard limit of descriptors is $hard, below the $((silent_sockets + 100)) the $silent_sockets sockets need"
  elif [ "$descriptor_limit" != unlimited ] && [ "$descriptor_limit" -lt $((max_connections * 2)) ]; then
    echo "the process has $descriptor_limit descriptors, too few for its $max_connections connections"
  fi
}
# Whether a client can take 127.0.0.2 as its address: empty when it can.
not_allowed_skip() {
  "$python" -c 'import socket; socket.socket().bind(("127.0.0.2", 0))' 2>/dev/null ||
    echo "no client can take 127.0.0.2 as its address here"
}

# FAULT: a fault that comes from a client of its own, which takes the place
# of the sick side's 4 clients and runs for $hold s, while the probe goes on
# from before it until after it.
run_client_fault() {
  local fault=$1 size0 lines0 skip log_lines_added log_bytes_added probe_sent probe_failed
  skip=$("${fault//-/_}_skip")
  if [ -n "$skip" ]; then
    rows+=("$(printf '%-14s skipped: %s' "$fault" "$skip")")
    echo "$fault: skipped: $skip"
    return
  fi
  size0=$(log_size)
  lines0=$(log_lines)
  rm -f "$work/probe.txt" "$work/client.txt"
  "$python" "$work/wire.py" probe 3065 $((hold + 2)) "$work/probe.txt" &
  local probe_pid=$!
  sleep 0.3
  local client_status=0
  case $fault in
    silent-sockets) wire silent-sockets 3065 "$silent_sockets" "$hold" "$work/client.txt" || client_status=$? ;;
    not-allowed) wire foreign 3065 127.0.0.2 "$foreign_requests" "$hold" "$work/client.txt" || client_status=$? ;;
  esac
  [ "$client_status" -eq 0 ] || problems+=("$fault: the client ended with $client_status")
  wait "$probe_pid" || problems+=("$fault: the probe failed")
  log_since "$fault" "$size0" "$lines0"

  [ -s "$work/probe.txt" ] || { problems+=("$fault: no probe result"); return; }
  [ -s "$work/client.txt" ] || { problems+=("$fault: no result of its client"); return; }
  local sent failed max_ms p50_ms over_1s answered empty held=0 made_ms=0
  probe_figures
  sent=0 answered=0 empty=0 failed=0
  eval "$(head -1 "$work/client.txt" | tr ' ' '\n' | grep -E '^(sent|answered|empty|failed|held|made_ms)=[0-9]+$')"
  local first_problem closed
  first_problem=$(sed -n 's/^first_problem=//p' "$work/client.txt")
  if [ "$fault" = silent-sockets ]; then
    closed="closed $failed/$sent, $held held, made in ${made_ms}ms"
  else
    closed="closed unanswered $failed/$sent"
  fi
  rows+=("$(printf "$row_format" "$fault" - \
    "$max_ms" "$p50_ms" "$probe_sent" "$probe_failed" "$sent" "$answered" "$empty" "$failed" \
    "$log_lines_added" "$log_bytes_added" "$closed")")
  probe_checks "$fault"
  case $fault in
    silent-sockets)
      [ "$sent" -eq "$silent_sockets" ] ||
        problems+=("$fault: $sent of the $silent_sockets connections were tried in $hold s")
      [ "$empty" -eq 0 ] || problems+=("$fault: $empty of the connections could not be made: $first_problem")
      # Nothing was asked, so nothing may come back.
      [ "$answered" -eq 0 ] || problems+=("$fault: bytes came on $answered of the silent connections")
      # The process keeps at most $max_connections, one of them the probe's:
      # the rest of the silent ones must have been closed to make room.
      [ "$failed" -ge $((silent_sockets - max_connections + 1)) ] ||
        problems+=("$fault: the process closed $failed of the $sent silent connections, fewer than $((silent_sockets - max_connections + 1)); $held were still open")
      ;;
    not-allowed)
      [ "$sent" -eq "$foreign_requests" ] ||
        problems+=("$fault: $sent of the $foreign_requests requests from 127.0.0.2 were sent")
      if [ "$answered" -ne 0 ]; then
        problems+=("$fault: $answered of the requests from 127.0.0.2, which is not allowed, were answered: $first_problem")
      elif [ "$failed" -ne "$sent" ]; then
        problems+=("$fault: $((sent - failed)) of the connections from 127.0.0.2 were not closed without a reply: $first_problem")
      fi
      ;;
  esac
}

run_fault silent silent
run_fault pg-stop pg
run_fault pg-lock pg
run_fault gpkg-gone demo2
run_client_fault silent-sockets
run_client_fault not-allowed
kill -0 "$node_pid" 2>/dev/null || problems+=("the process ended")

echo "probe: GetDbExtent for demo every 100 ms; sick side: 4 clients, searches and pictures; fault held $hold s"
echo "silent-sockets: sent = connections made, failure = not made, no-reply = closed by the process; not-allowed: requests from 127.0.0.2"
printf "$row_format\n" fault sick-db \
  max_ms p50 probes err sent answered failure no-reply lines bytes "served again"
for row in "${rows[@]}"; do echo "$row"; done
for fault in silent pg-stop pg-lock gpkg-gone silent-sockets not-allowed; do
  [ -s "$work/log.$fault" ] || continue
  echo "--- log records during $fault (first 3 of $(wc -l < "$work/log.$fault")):"
  head -3 "$work/log.$fault" | cut -c1-300
done

if [ "${#problems[@]}" -gt 0 ]; then
  printf 'FAIL: %s\n' "${problems[@]}"
  show_logs
  exit 1
fi
kill -TERM "$node_pid"
wait "$node_pid" || fail "the process ended with $? on SIGTERM"
node_pid=
echo "faults: all checks passed"
