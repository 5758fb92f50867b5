#!/bin/sh
# Two korvex-service instances sharing one PostgreSQL database, behind nginx (TLS, HTTP/2,
# least_conn), with a Mosquitto broker (TLS) for devices that publish over MQTT, everything on
# loopback, everything under one folder:
#   deploy/local.sh start [DIR]          default DIR: build/deploy; prints the https address last
#   deploy/local.sh stop [DIR]
#   deploy/local.sh kill a|b [DIR]      SIGKILL one instance (a failover drill)
#   deploy/local.sh restart a|b [DIR]   start it again
# The instances run with --demo (sign in as the console's demo account). KORVEX_SERVICE names
# the binary (default: build/test/service/korvex-service, else korvex-service on the PATH).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
action=${1:-}
case $action in kill|restart) which=${2:?a or b}; dir=${3:-$root/build/deploy} ;; *) dir=${2:-$root/build/deploy} ;; esac
service=${KORVEX_SERVICE:-$root/build/test/service/korvex-service}
[ -x "$service" ] || service=$(command -v korvex-service || true)

# Whether something listens on TCP port $1 (from /proc, so no extra tool is needed).
listening() {
    hex=$(printf '%04X' "$1")
    awk -v p=":$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

free_port() {
    port=$1
    while listening "$port"; do port=$((port + 1)); done
    echo "$port"
}

start_instance() {
    name=$1
    . "$dir/ports"
    eval port=\$PORT_$(echo "$name" | tr a-z A-Z)
    KORVEX_DATABASE="$(cat "$dir/database-url")" \
    KORVEX_DATABASE_PASSWORD_FILE="$dir/postgres/password" \
    KORVEX_KEY_FILE="$dir/service.key" \
    KORVEX_PUBLIC_ORIGIN="https://127.0.0.1:$HTTPS_PORT" KORVEX_TRUSTED_PROXIES=127.0.0.1 \
    KORVEX_MQTT_URL="mqtts://127.0.0.1:$MQTTS_PORT" KORVEX_MQTT_CA_FILE="$dir/tls/cert.pem" \
    KORVEX_MQTT_CREDENTIALS_FILE="$dir/mosquitto/service-credentials" \
        nohup "$service" --data "$dir/$name" --listen "127.0.0.1:$port" --demo >>"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
    tries=0
    until curl -sf "http://127.0.0.1:$port/readyz" >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ $tries -gt 300 ] || ! kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null; then
            echo "instance $name did not start:" >&2; tail -n 5 "$dir/$name.log" >&2; exit 1
        fi
        sleep 0.2
    done
}

# The broker, with the service instances' own administrator in its dynamic security.
start_broker() {
    mkdir -p "$dir/mosquitto"
    password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    printf 'korvex-service\n%s\n' "$password" >"$dir/mosquitto/service-credentials"
    chmod 600 "$dir/mosquitto/service-credentials" "$dir/tls/key.pem"
    mosquitto_ctrl dynsec init "$dir/mosquitto/dynamic-security.json" korvex-service "$password" >/dev/null
    sed -e "s|@DIR@|$dir|g" -e "s|@USER@|$(id -un)|g" -e "s|@MQTTS_PORT@|$1|g" \
        "$here/mosquitto/korvex.conf.in" >"$dir/mosquitto/mosquitto.conf"
    /usr/sbin/mosquitto -c "$dir/mosquitto/mosquitto.conf" -d
    tries=0
    until listening "$1"; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { echo "the broker did not start:" >&2; cat "$dir/mosquitto/mosquitto.log" >&2; exit 1; }
        sleep 0.1
    done
}

# Stops instance $1 with signal $2 (default TERM) and waits until it has exited, so that a
# restart never runs two processes of one instance side by side.
stop_instance() {
    [ -f "$dir/$1.pid" ] || return 0
    pid=$(cat "$dir/$1.pid")
    kill "-${2:-TERM}" "$pid" 2>/dev/null || true
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 150 ]; do tries=$((tries + 1)); sleep 0.2; done
    rm -f "$dir/$1.pid"
}

case $action in
start)
    [ -n "$service" ] || { echo "no korvex-service binary: build it or set KORVEX_SERVICE" >&2; exit 1; }
    # A second start would leave the first one's instances, database and nginx running unowned.
    if [ -e "$dir/ports" ] || [ -e "$dir/postgres" ]; then
        echo "a deployment is already set up in $dir: run 'deploy/local.sh stop' first" >&2; exit 1
    fi
    mkdir -p "$dir/tmp" "$dir/tls"
    sh "$root/scripts/pg-cluster.sh" start "$dir/postgres"
    url=$(cat "$dir/postgres/url")
    pg_port=$(echo "$url" | sed 's|.*:\([0-9]*\)/.*|\1|')
    PGPASSWORD=$(cat "$dir/postgres/password") psql -q -h 127.0.0.1 -p "$pg_port" -U korvex -d postgres \
        -c "CREATE DATABASE korvex"
    echo "postgresql://korvex@127.0.0.1:$pg_port/korvex" >"$dir/database-url"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=localhost" \
        -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" 2>/dev/null
    port_a=$(free_port 18801); port_b=$(free_port $((port_a + 1))); https_port=$(free_port 18443)
    mqtts_port=$(free_port 18883)
    printf 'PORT_A=%s\nPORT_B=%s\nHTTPS_PORT=%s\nMQTTS_PORT=%s\n' "$port_a" "$port_b" "$https_port" \
        "$mqtts_port" >"$dir/ports"
    start_broker "$mqtts_port"
    # The first instance makes the shared key file; the second reads it.
    start_instance a
    start_instance b
    sed -e "s|@DIR@|$dir|g" -e "s|@USER@|$(id -un)|g" -e "s|@PORT_A@|$port_a|g" \
        -e "s|@PORT_B@|$port_b|g" -e "s|@HTTPS_PORT@|$https_port|g" \
        "$here/nginx/korvex.conf.in" >"$dir/nginx.conf"
    nginx -q -t -c "$dir/nginx.conf" -p "$dir"
    nginx -c "$dir/nginx.conf" -p "$dir"
    # The https address stays the last line: scripts take it with tail -n 1.
    echo "mqtts://127.0.0.1:$mqtts_port (devices: user site-<id>, password the site's token)"
    echo "https://127.0.0.1:$https_port (certificate $dir/tls/cert.pem)"
    ;;
stop)
    [ -f "$dir/nginx.pid" ] && nginx -c "$dir/nginx.conf" -p "$dir" -s quit 2>/dev/null || true
    stop_instance a
    stop_instance b
    [ -f "$dir/mosquitto/mosquitto.pid" ] && kill "$(cat "$dir/mosquitto/mosquitto.pid")" 2>/dev/null || true
    sh "$root/scripts/pg-cluster.sh" stop "$dir/postgres"
    sleep 0.5
    rm -rf "$dir"
    ;;
kill)
    stop_instance "$which" KILL
    ;;
restart)
    stop_instance "$which"
    start_instance "$which"
    ;;
*)
    echo "usage: deploy/local.sh start|stop [DIR] | kill|restart a|b [DIR]" >&2; exit 2 ;;
esac
