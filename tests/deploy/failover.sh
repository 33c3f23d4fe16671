#!/usr/bin/env bash
# The demo town in PostGIS on a primary and a streaming replica made with
# pg_basebackup, both private PostgreSQL clusters on 127.0.0.1 (the way
# tests/postgis/run.sh starts one), and a real service process whose
# configuration names both servers. Under a steady load (searches and
# pictures, which read the database every time) the replica the process
# reads from is stopped, then, with the replica back, the primary: each time
# at most one request fails, the other server answers the rest, and a
# picture drawn from it is the picture drawn before.
#   tests/deploy/failover.sh BUILD_DIR [PRIMARY_PORT]
# The replica listens on the port after the primary's; the process on 3065.
set -euo pipefail
build="$1"
primary_port="${2:-25431}"
standby_port=$((primary_port + 1))
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$build/bin"
load="$build/tests/orvex_load"
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pgbin/initdb" ] || { echo "PostgreSQL server binaries not found (apt-get install postgresql-15-postgis-3): the fail-over test is skipped"; exit 77; }

as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

work=$(mktemp -d /tmp/orvex-failover.XXXXXX)
chmod 755 "$work"
[ "$(id -u)" -eq 0 ] && chown postgres "$work"
node_pid=
cleanup() {
  [ -n "$node_pid" ] && kill -KILL "$node_pid" 2>/dev/null || true
  for data in primary standby; do
    [ -d "$work/$data" ] && as_pg "$pgbin/pg_ctl" -D "$work/$data" -m immediate stop >/dev/null 2>&1 || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work/node/stderr.txt" "$work/node/OrvexWebServerService.log" "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done; exit 1; }

pg_start() { # NAME PORT
  as_pg "$pgbin/pg_ctl" -D "$work/$1" -w -t 60 -l "$work/$1.log" \
    -o "-p $2 -k $work -c listen_addresses=127.0.0.1 -c hba_file=$work/hba -c fsync=off" start >/dev/null
}
pg_stop() { # NAME: the fast way, as an operator's stop or a shutdown does it
  as_pg "$pgbin/pg_ctl" -D "$work/$1" -m fast -w -t 60 stop >/dev/null
}
psql() { # PORT ARGS...
  local port=$1
  shift
  as_pg "$pgbin/psql" -h "$work" -p "$port" -U postgres -v ON_ERROR_STOP=1 -qAt "$@"
}
# Connections of the test role to a server: the process reads from it.
readers() { psql "$1" -d postgres -c "SELECT count(*) FROM pg_stat_activity WHERE usename = 'orvex_test'"; }

# The primary, with the password logon of the test role over TCP and
# replication for the superuser on the socket.
as_pg "$pgbin/initdb" -D "$work/primary" -U postgres -A trust --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null
cat > "$work/hba" <<HBA
local all postgres trust
local replication postgres trust
host  all orvex_test 127.0.0.1/32 scram-sha-256
HBA
[ "$(id -u)" -eq 0 ] && chown postgres "$work/hba"
# The shipped settings for a primary and its replicas (the command line's
# loopback address wins over their listen_addresses).
cp "$here/deploy/postgresql/primary.conf" "$work/primary.conf"
echo "include '$work/primary.conf'" >> "$work/primary/postgresql.conf"
pg_start primary "$primary_port"
password="test-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
psql "$primary_port" -d postgres -c "CREATE ROLE orvex_test LOGIN PASSWORD '$password'" \
  -c "CREATE DATABASE orvex_demo OWNER orvex_test"
psql "$primary_port" -d orvex_demo -c "CREATE EXTENSION postgis" -c "GRANT ALL ON spatial_ref_sys TO orvex_test"
"$bin/orvex-gisdb" demo "$work/town" --buildings 300 >/dev/null
PGPASSWORD="$password" "$bin/orvex-gisdb" copy "$work/town/demo.gpkg" "127.0.0.1:$primary_port/orvex_demo" \
  --user orvex_test >/dev/null

# The replica, made by the shipped script: a base backup that streams from
# the primary (here over its socket, as the superuser).
cp "$here/deploy/postgresql/make-replica.sh" "$work/"
as_pg "$work/make-replica.sh" "$work" "$primary_port" postgres "$work/standby" > "$work/replica.log" 2>&1 ||
  fail "make-replica.sh failed"
pg_start standby "$standby_port"
[ "$(psql "$standby_port" -d postgres -c 'SELECT pg_is_in_recovery()')" = t ] || fail "the replica is not in recovery"
for _ in $(seq 100); do
  [ "$(psql "$standby_port" -d orvex_demo -c 'SELECT count(*) FROM orvex_layers' 2>/dev/null)" -gt 0 ] 2>/dev/null && break
  sleep 0.1
done

# The service process, its database on both servers.
mkdir -p "$work/node"
find "$bin" -maxdepth 1 -type f -perm -u+x -exec cp {} "$work/node/" \;
cp -r "$bin/automation" "$work/node/"
cat > "$work/node/OrvexWebServer.Config" <<CONFIG
<Config><Database Name="demo" SpatialServer="127.0.0.1:$primary_port,127.0.0.1:$standby_port" SpatialDbId="orvex_demo"
 SpatialLogonName="orvex_test" SpatialLogonPassword="$password">
$(sed -n '/<Layer Id="town"/,/<\/Search>/p' "$work/town/OrvexWebServer.Config")
</Database></Config>
CONFIG
"$here/tests/deploy/mixed-frames.sh" > "$work/frames"
picture_request=$(grep -a -m1 MakeImage "$work/frames" | tr -d '\r')
picture() { "$bin/orvex-client" --raw "$picture_request"; }

# Requests wait for the new connection as a deployment that must lose no
# request to a fail-over sets it: on a busy machine making it takes longer
# than the default half second, and the requests meanwhile would fail fast.
ORVEX_PG_OPEN_WAIT_MS=5000 LOGS_DIRECTORY="$work/node" "$work/node/OrvexWebServerService" 2> "$work/node/stderr.txt" &
node_pid=$!
for _ in $(seq 100); do picture > "$work/before.txt" 2>/dev/null && break; sleep 0.1; done
[ -s "$work/before.txt" ] || fail "no picture from the process"
[ "$(wc -c < "$work/before.txt")" -gt 2000 ] || fail "the picture is too small to show the town"

# A read-only process prefers the replica.
[ "$(readers "$standby_port")" -gt 0 ] && [ "$(readers "$primary_port")" -eq 0 ] ||
  fail "the process reads from the primary ($(readers "$primary_port")) and the replica ($(readers "$standby_port"))"

# Stops a server under load; at most one request fails, the rest are answered
# by the other server, and the picture is the same as before.
stop_under_load() { # NAME PORT OTHER_PORT
  "$load" 127.0.0.1:3065 4 8 "@$work/frames" > "$work/load.txt" &
  local load_pid=$!
  sleep 2
  pg_stop "$1"
  wait "$load_pid"
  local line sent answered empty failed resent
  line=$(cat "$work/load.txt")
  echo "$1 stopped under load: $line"
  eval "$(tr ' ' '\n' <<< "$line" | grep -E '^(sent|answered|empty|failed|resent)=[0-9]+$')"
  [ $((empty + failed)) -le 1 ] && [ "$answered" -ge 5 ] ||
    fail "$1 stopped: $sent sent, $answered answered, $empty empty, $failed failed"
  [ "$(readers "$3")" -gt 0 ] || fail "the process does not read from the other server after $1 stopped"
  picture > "$work/after.txt" || fail "no picture after $1 stopped"
  cmp -s "$work/before.txt" "$work/after.txt" || fail "the picture after $1 stopped differs"
}
stop_under_load standby "$standby_port" "$primary_port"
pg_start standby "$standby_port"
stop_under_load primary "$primary_port" "$standby_port"

kill -TERM "$node_pid"
wait "$node_pid" || fail "the process ended with $? on SIGTERM"
node_pid=
echo "failover: all checks passed"
