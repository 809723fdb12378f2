#!/usr/bin/env bash
# A private Tango database on this machine, for the tests and for trying
# kvtrn5-tango: a MariaDB server and Tango's database server (DataBaseds, from
# Debian's tango-db), both on loopback only, everything in one folder.
#
#   scripts/tango-db.sh start [FOLDER]   starts both; prints TANGO_HOST=127.0.0.1:PORT
#   scripts/tango-db.sh stop [FOLDER]    stops both
#
# `start` prints that one line on standard output (what it does goes to
# standard error), so that a shell takes it at once:
#   export "$(scripts/tango-db.sh start)"
# It refuses to start when the port is taken (Debian's own tango-db service,
# or another folder's database), naming what holds it, and it is ready only
# once its own DataBaseds answers on that port.
#
# FOLDER is $XDG_RUNTIME_DIR/kvtrn5-tango-db (or /tmp/kvtrn5-tango-db-UID) unless
# given. The first start makes the database there and loads Tango's schema;
# later starts find the servers and devices registered before. Remove the
# folder to begin afresh. TANGO_DB_PORT chooses the database server's port:
# 10000 (Tango's usual one) unless set; 0 takes any free port. FOLDER/env
# holds the TANGO_HOST line for clients and servers:
#   source "$FOLDER/env"; export TANGO_HOST
# Needs mariadb-server, tango-db and libtango-tools (tango_admin); it installs
# nothing itself (scripts/install-deps.sh mariadb-server tango-db libtango-tools).
set -euo pipefail

usage() {
  echo "usage: $0 start|stop [FOLDER]" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
action=$1
folder=${2:-${XDG_RUNTIME_DIR:-/tmp}/kvtrn5-tango-db}
[ -n "${2:-}" ] || [ -n "${XDG_RUNTIME_DIR:-}" ] || folder=/tmp/kvtrn5-tango-db-$(id -u)

schema=/usr/share/dbconfig-common/data/tango-db/install/mysql
databaseds=/usr/lib/tango/DataBaseds

fail() {
  echo "tango-db: $*" >&2
  exit 1
}

# A TCP port on loopback that nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The processes that listen on TCP port $1 (any address), one "PID NAME" a
# line, from /proc: the sockets listening there, then whose descriptors they
# are. A listener of another user shows as "? (not ours to see)".
port_holders() {
  python3 - "$1" <<'PY'
import os, sys
port = int(sys.argv[1])
inodes = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        rows = open(table).read().splitlines()[1:]
    except OSError:
        continue
    for row in rows:
        fields = row.split()
        if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
            inodes.add(fields[9])
found = set()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:[") and target[8:-1] in inodes:
                found.add((int(pid), open(f"/proc/{pid}/comm").read().strip()))
    except OSError:
        continue
for pid, name in sorted(found):
    print(pid, name)
if inodes and not found:
    print("? (not ours to see)")
PY
}

# Fails unless nothing listens on TCP port $1, naming what does.
check_port_free() {
  local holders
  holders=$(port_holders "$1" | awk '{ pid = $1; $1 = ""; sub(/^ /, ""); printf "%s%s (process %s)", (NR > 1 ? ", " : ""), $0, pid }')
  [ -z "$holders" ] && return 0
  fail "port $1 is taken by $holders: another Tango database (Debian's tango-db service?) or another" \
    "program. Stop it, or choose another port with TANGO_DB_PORT (0 takes any free one)"
}

# Succeeds once process $1 listens on TCP port $2.
listens_on() {
  port_holders "$2" | grep -q "^$1 "
}

# Waits until our own DataBaseds, process $1, listens on port $2: at most
# 60 s, and not at all once it has ended (the port taken meanwhile).
wait_for_own_server() {
  local pid=$1 port=$2 deadline=$((SECONDS + 60))
  until listens_on "$pid" "$port"; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Polls until the command succeeds, at most $1 seconds.
wait_for() {
  local bound=$1
  shift
  local deadline=$((SECONDS + bound))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# Ends the process whose id is in the file $1 and waits for it, at most $2 s.
stop_process() {
  local pid_file=$1 bound=$2 pid
  running "$pid_file" || { rm -f "$pid_file"; return 0; }
  pid=$(cat "$pid_file")
  kill -TERM "$pid"
  if ! wait_for "$bound" sh -c "! kill -0 $pid 2>/dev/null"; then
    echo "tango-db: process $pid did not stop within $bound s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pid_file"
}

sql() { mariadb --no-defaults --socket="$folder/mariadb.sock" -u root "$@"; }

# The first start: the MariaDB data folder, Tango's schema, and a user for
# the database server with a password of its own.
make_database() {
  echo "tango-db: making the database in $folder/data" >&2
  mariadb-install-db --no-defaults --datadir="$folder/data" "${as_user[@]}" \
    --auth-root-authentication-method=normal --skip-test-db \
    --innodb-log-file-size=8M >"$folder/install.log" 2>&1 ||
    fail "mariadb-install-db failed; see $folder/install.log"
  start_mariadb
  head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$folder/password"
  chmod 600 "$folder/password"
  sql -e "CREATE DATABASE tango;
          CREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY '$(cat "$folder/password")';
          GRANT ALL PRIVILEGES ON tango.* TO 'tango'@'127.0.0.1';"
  # The schema names the files it sources by absolute paths.
  sql tango <"$schema" || fail "loading Tango's schema from $schema failed"
}

start_mariadb() {
  local port
  port=$(free_port)
  # Only root may name the user to run as; root must.
  nohup mariadbd --no-defaults --datadir="$folder/data" "${as_user[@]}" \
    --socket="$folder/mariadb.sock" --bind-address=127.0.0.1 --port="$port" \
    --pid-file="$folder/mariadb.pid" --log-error="$folder/mariadb.log" \
    --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --skip-name-resolve \
    >/dev/null 2>&1 &
  echo $! >"$folder/mariadb.pid"
  echo "$port" >"$folder/mariadb.port"
  wait_for 60 mariadb-admin --no-defaults --socket="$folder/mariadb.sock" -u root ping ||
    fail "MariaDB did not start; see $folder/mariadb.log"
}

start() {
  command -v mariadbd >/dev/null || fail "mariadbd not found: install mariadb-server"
  [ -x "$databaseds" ] || fail "$databaseds not found: install tango-db"
  command -v tango_admin >/dev/null || fail "tango_admin not found: install libtango-tools"
  if running "$folder/databaseds.pid"; then
    fail "already running in $folder ($(cat "$folder/env"))"
  fi
  mkdir -p "$folder"
  chmod 700 "$folder"

  local port=${TANGO_DB_PORT:-10000}
  [ "$port" != 0 ] || port=$(free_port)
  check_port_free "$port"
  if [ -d "$folder/data" ]; then start_mariadb; else make_database; fi
  MYSQL_HOST="127.0.0.1:$(cat "$folder/mariadb.port")" MYSQL_USER=tango \
    MYSQL_PASSWORD="$(cat "$folder/password")" MYSQL_DATABASE=tango \
    nohup "$databaseds" 2 -ORBendPoint "giop:tcp:127.0.0.1:$port" >"$folder/databaseds.log" 2>&1 &
  local pid=$!
  echo $pid >"$folder/databaseds.pid"
  echo "TANGO_HOST=127.0.0.1:$port" >"$folder/env"
  # Ready when our own DataBaseds listens on the port and answers there; one
  # that died (the port taken meanwhile) is not waited for.
  if ! wait_for_own_server "$pid" "$port" ||
    ! TANGO_HOST=127.0.0.1:$port wait_for 60 tango_admin --ping-database; then
    stop
    fail "Tango's database server did not start on 127.0.0.1:$port; see $folder/databaseds.log:" \
      "$(tail -n 3 "$folder/databaseds.log" 2>/dev/null)"
  fi
  cat "$folder/env"
}

stop() {
  stop_process "$folder/databaseds.pid" 20
  if running "$folder/mariadb.pid"; then
    mariadb-admin --no-defaults --socket="$folder/mariadb.sock" -u root shutdown >/dev/null 2>&1 || true
  fi
  stop_process "$folder/mariadb.pid" 60
}

as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(--user=root)

case $action in
  start) start ;;
  stop) [ -d "$folder" ] || fail "no database folder $folder"; stop ;;
  *) usage ;;
esac
