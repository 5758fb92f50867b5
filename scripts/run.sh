#!/bin/sh
# Builds the console and the reference service, starts the service with its demo fleet, runs
# the console against it, and stops the service when the console exits.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh

port=8787
origin="http://127.0.0.1:$port"
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DKORVEX_SERVICE_ORIGIN="$origin"
cmake --build build/run -j "$(nproc)"

data="${XDG_DATA_HOME:-$HOME/.local/share}/korvex-service"
mkdir -p "$data"
build/run/service/korvex-service --listen "127.0.0.1:$port" --data "$data" --demo &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true' EXIT INT TERM

tries=0
until curl -s -o /dev/null "$origin/api/tessary/me"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$service" 2>/dev/null; then
        echo "korvex-service did not start; see its output above." >&2
        exit 1
    fi
    sleep 0.2
done
# Something else may answer on that port while our service could not bind it.
sleep 0.3
if ! kill -0 "$service" 2>/dev/null; then
    echo "korvex-service stopped; is port $port in use by another program?" >&2
    exit 1
fi

build/run/app/korvex-tessary
