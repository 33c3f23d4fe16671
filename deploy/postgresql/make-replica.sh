#!/usr/bin/env bash
# Makes a streaming replica of the primary that holds the GIS databases: a
# base backup of the whole primary cluster into an empty data folder, with
# the connection to the primary and the standby signal written into it, so
# that the cluster started on that folder follows the primary and answers
# read-only queries (hot standby, PostgreSQL's default).
#   make-replica.sh PRIMARY_HOST PRIMARY_PORT REPLICATION_ROLE DATA_FOLDER
# Run it as the account that owns the cluster (postgres); the role's
# password comes from PGPASSWORD or ~/.pgpass. On Debian, for the cluster
# 15/main: stop it, empty /var/lib/postgresql/15/main, run this with that
# folder, start it again.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: make-replica.sh PRIMARY_HOST PRIMARY_PORT REPLICATION_ROLE DATA_FOLDER" >&2; exit 2; }
host="$1" port="$2" role="$3" data="$4"
if [ -d "$data" ] && [ -n "$(ls -A "$data")" ]; then
  echo "make-replica.sh: $data is not empty" >&2
  exit 1
fi
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
basebackup=$(command -v pg_basebackup || echo "$pgbin/pg_basebackup")
# -X stream: the WAL written during the copy comes along, so the copy is
# whole on its own; -R: primary_conninfo and standby.signal; -c fast: the
# primary's checkpoint now rather than at its next scheduled one.
"$basebackup" -h "$host" -p "$port" -U "$role" -D "$data" -X stream -R -c fast
chmod 700 "$data"
echo "replica of $host:$port made in $data: start its cluster"
