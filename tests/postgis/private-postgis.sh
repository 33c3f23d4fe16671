# Sourced by the PostGIS tests and benches: starts a private PostgreSQL on
# 127.0.0.1 in a temporary folder (as the postgres system user when run as
# root, since initdb refuses root) with one role that logs on over TCP with
# a password, and stops it and removes the folder when the script exits.
#   private_postgis PORT ROLE FOLDER_PREFIX
# sets pgbin, work (the folder) and password, and defines as_pg (a command
# as the server's user), psql (as the superuser on the socket) and
# postgis_database NAME (a database of the role's with PostGIS).
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

private_postgis() {
  pg_port="$1"
  pg_role="$2"
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -x "$pgbin/initdb" ] || { echo "PostgreSQL server binaries not found (apt-get install postgresql-15-postgis-3)"; exit 1; }
  work=$(mktemp -d "/tmp/$3.XXXXXX")
  chmod 755 "$work"
  [ "$(id -u)" -eq 0 ] && chown postgres "$work"
  trap private_postgis_stop EXIT
  as_pg "$pgbin/initdb" -D "$work/data" -U postgres -A trust --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null
  # Password logon for the role over TCP; the superuser only on the socket.
  cat > "$work/hba" <<HBA
local all postgres trust
host  all $pg_role 127.0.0.1/32 scram-sha-256
HBA
  [ "$(id -u)" -eq 0 ] && chown postgres "$work/hba"
  as_pg "$pgbin/pg_ctl" -D "$work/data" -w -t 60 -l "$work/log" \
    -o "-p $pg_port -k $work -c listen_addresses=127.0.0.1 -c hba_file=$work/hba -c fsync=off" start >/dev/null
  password="$pg_role-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  psql -d postgres -c "CREATE ROLE $pg_role LOGIN PASSWORD '$password'"
}

private_postgis_stop() {
  as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}

psql() { as_pg "$pgbin/psql" -h "$work" -p "$pg_port" -U postgres -v ON_ERROR_STOP=1 -q "$@"; }

postgis_database() {
  psql -d postgres -c "CREATE DATABASE $1 OWNER $pg_role"
  psql -d "$1" -c "CREATE EXTENSION postgis" -c "GRANT ALL ON spatial_ref_sys TO $pg_role"
}
