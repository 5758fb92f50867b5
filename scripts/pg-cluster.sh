#!/bin/sh
# A throwaway PostgreSQL cluster for the tests and benchmarks: its own data directory, a free
# loopback port, password sign-in (scram-sha-256) for user korvex.
#   pg-cluster.sh start DIR   writes DIR/url (postgresql://korvex@127.0.0.1:PORT/postgres) and
#                             DIR/password, and leaves the server running
#   pg-cluster.sh stop DIR    stops it and removes DIR
#   pg-cluster.sh halt DIR    stops the server at once, as a crash would (pg_ctl -m immediate)
#   pg-cluster.sh resume DIR  starts a halted server again on the same port
# PostgreSQL refuses to run as root: then the cluster belongs to the postgres system user.
set -eu
if [ $# -ne 2 ]; then
    echo "usage: pg-cluster.sh start|stop|halt|resume DIR" >&2; exit 2
fi
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/initdb" ] || { echo "pg-cluster: PostgreSQL is not installed (postgresql-15)" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The server's files: under DIR when its owner can reach it, else in a private folder in /tmp
# (a build folder under /root is closed to the postgres user).
data_dir() {
    if [ -f "$dir/data-path" ]; then cat "$dir/data-path"; return; fi
    if [ "$(id -u)" != 0 ] || runuser -u postgres -- test -w "$dir" 2>/dev/null; then
        echo "$dir/data"
    else
        d=$(mktemp -d /tmp/korvex-pg.XXXXXX); chown postgres "$d"; echo "$d/data"
    fi
}

. "$(dirname "$0")/ports.sh"

start_server() {
    as_owner "$bin/pg_ctl" -D "$1" -l "$1/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $2 -c unix_socket_directories='$1' -c max_connections=200" \
        start >>"$dir/pg_ctl.log"
}

case $action in
start)
    [ -f "$dir/url" ] && "$0" stop "$dir"
    mkdir -p "$dir"
    [ "$(id -u)" = 0 ] && chown postgres "$dir" 2>/dev/null || true
    data=$(data_dir); echo "$data" >"$dir/data-path"
    head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$dir/password"
    chmod 600 "$dir/password"
    pwfile=$(dirname "$data")/pwfile
    cp "$dir/password" "$pwfile"
    [ "$(id -u)" = 0 ] && chown postgres "$pwfile" "$(dirname "$data")"
    as_owner "$bin/initdb" -D "$data" -U korvex --pwfile="$pwfile" --auth-local=trust \
        --auth-host=scram-sha-256 -E UTF8 --no-locale >"$dir/initdb.log"
    rm -f "$pwfile"
    # From a port that depends on this script's pid, so clusters started side by side look
    # apart; a port taken between the check and the bind is retried on the next one.
    port=$((26000 + $$ % 6000)); attempt=1
    until port=$(free_port "$port") && start_server "$data" "$port"; do
        port=$((port + 1)); attempt=$((attempt + 1))
        [ $attempt -le 5 ] || { echo "pg-cluster: the server did not start:" >&2; tail -n 20 "$data/server.log" >&2; exit 1; }
    done
    echo "postgresql://korvex@127.0.0.1:$port/postgres" >"$dir/url"
    echo "pg-cluster: $(cat "$dir/url") (data $data)"
    ;;
stop)
    if [ -f "$dir/data-path" ]; then
        data=$(cat "$dir/data-path")
        as_owner "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
        case $data in /tmp/korvex-pg.*) rm -rf "$(dirname "$data")" ;; esac
    fi
    rm -rf "$dir"
    ;;
halt)
    as_owner "$bin/pg_ctl" -D "$(cat "$dir/data-path")" -m immediate -w stop >>"$dir/pg_ctl.log"
    ;;
resume)
    port=$(sed 's|.*:\([0-9]*\)/.*|\1|' "$dir/url")
    start_server "$(cat "$dir/data-path")" "$port"
    ;;
*)
    echo "usage: pg-cluster.sh start|stop|halt|resume DIR" >&2; exit 2 ;;
esac
