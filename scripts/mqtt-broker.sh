#!/bin/sh
# A throwaway Mosquitto broker for the tests, benchmarks and local work: a free loopback port,
# every file under DIR, no anonymous clients. Clients and access rules live in the broker's
# dynamic-security plugin; the service signs in as its administrator and keeps them in step
# with the sites.
#   mqtt-broker.sh start DIR   leaves the broker running and writes DIR/env: the KORVEX_*
#                              settings (NAME=value, one a line) a service needs to use it
#   mqtt-broker.sh stop DIR    stops it and removes DIR
set -eu
if [ $# -ne 2 ]; then
    echo "usage: mqtt-broker.sh start|stop DIR" >&2; exit 2
fi
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
plugin=/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so
command -v mosquitto >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
command -v mosquitto >/dev/null 2>&1 && [ -f "$plugin" ] ||
    { echo "mqtt-broker: Mosquitto is not installed (mosquitto, mosquitto-clients)" >&2; exit 1; }

. "$(dirname "$0")/ports.sh"

stop_broker() {
    [ -f "$dir/mosquitto.pid" ] || return 0
    pid=$(cat "$dir/mosquitto.pid")
    kill "$pid" 2>/dev/null || return 0
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2>/dev/null || true
}

# Writes the configuration for port $1 and starts the broker; fails, leaving nothing running,
# when it does not come to listen there (the port was taken after all).
start_broker() {
    port=$1
    # Queued messages for an absent persistent session are kept without limit, so nothing a
    # device sent while the service was down is dropped.
    cat >"$dir/mosquitto.conf" <<EOF
user $(id -un)
pid_file $dir/mosquitto.pid
log_dest file $dir/mosquitto.log
log_type error
log_type warning
log_type notice
persistence true
persistence_location $dir/
max_queued_messages 0
per_listener_settings false
allow_anonymous false
listener $port 127.0.0.1
plugin $plugin
plugin_opt_config_file $dir/dynamic-security.json
EOF
    rm -f "$dir/mosquitto.pid" "$dir/mosquitto.log"
    mosquitto -c "$dir/mosquitto.conf" -d || return 1
    # Up to 10 s; a broker that cannot listen logs an error and ends.
    i=0
    until [ -f "$dir/mosquitto.pid" ] && listens_on "$(cat "$dir/mosquitto.pid")" "$port"; do
        i=$((i + 1))
        if [ $i -ge 100 ] || grep -q "Error:" "$dir/mosquitto.log" 2>/dev/null; then
            cat "$dir/mosquitto.log" >>"$dir/failed-starts.log" 2>/dev/null || true
            stop_broker
            return 1
        fi
        sleep 0.1
    done
}

case $action in
start)
    [ -f "$dir/env" ] && "$0" stop "$dir" && mkdir -p "$dir"
    password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    printf 'korvex-service\n%s\n' "$password" >"$dir/service-credentials"
    chmod 600 "$dir/service-credentials"
    mosquitto_ctrl dynsec init "$dir/dynamic-security.json" korvex-service "$password" >/dev/null
    # From a port that depends on this script's pid, so brokers started side by side look
    # apart; a port taken between the check and the bind is retried on the next one.
    port=$((20000 + $$ % 6000)); attempt=1
    until port=$(free_port "$port") && start_broker "$port"; do
        port=$((port + 1)); attempt=$((attempt + 1))
        [ $attempt -le 5 ] || { echo "mqtt-broker: the broker did not start:" >&2; cat "$dir/failed-starts.log" >&2; exit 1; }
    done
    cat >"$dir/env" <<EOF
KORVEX_MQTT_URL=mqtt://127.0.0.1:$port
KORVEX_MQTT_CREDENTIALS_FILE=$dir/service-credentials
EOF
    echo "mqtt-broker: mqtt://127.0.0.1:$port (files in $dir)"
    ;;
stop)
    stop_broker
    rm -rf "$dir"
    ;;
*)
    echo "usage: mqtt-broker.sh start|stop DIR" >&2; exit 2 ;;
esac
