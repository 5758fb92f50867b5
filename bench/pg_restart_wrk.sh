#!/bin/sh
# A korvex-service on a PostgreSQL cluster of its own. The cluster is stopped at once (as a crash
# would), kept down for OUTAGE seconds and started again; then wrk reads `sites` for SECONDS,
# and no one calls /readyz. Prints wrk's report and how many of those requests were served
# (2xx). Loopback only; stops by itself.
#   bench/pg_restart_wrk.sh [OUTAGE] [SECONDS] [DIR]     defaults: 10, 60, build/pg-restart
# KORVEX_SERVICE names the binary (default: build/test/service/korvex-service).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
outage=${1:-10}
seconds=${2:-60}
dir=${3:-$root/build/pg-restart}
service=${KORVEX_SERVICE:-$root/build/test/service/korvex-service}
cluster="$dir/cluster"

rm -rf "$dir"
mkdir -p "$dir/data"
pid=
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    sh "$root/scripts/pg-cluster.sh" stop "$cluster" >/dev/null 2>&1 || true
}
trap cleanup EXIT INT TERM
sh "$root/scripts/pg-cluster.sh" start "$cluster" >/dev/null

KORVEX_DATABASE=$(cat "$cluster/url")
KORVEX_DATABASE_PASSWORD_FILE="$cluster/password"
export KORVEX_DATABASE KORVEX_DATABASE_PASSWORD_FILE
email=bench@restart.example
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
echo "$password" | "$service" add-user --data "$dir/data" --email "$email" --name Bench --org Bench >/dev/null

"$service" --listen 127.0.0.1:0 --data "$dir/data" >"$dir/service.log" 2>&1 &
pid=$!
origin=
for _ in $(seq 1 600); do
    origin=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$dir/service.log" | head -n 1)
    [ -n "$origin" ] && break
    sleep 0.1
done
[ -n "$origin" ] || { echo "the service did not start" >&2; cat "$dir/service.log" >&2; exit 1; }

cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" \
    "$origin/api/tessary/auth/login" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(korvex_session=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "cannot sign in" >&2; exit 1; }
# Every worker has a connection of its own before the outage.
wrk -t2 -c16 -d2s -H "Cookie: $cookie" "$origin/api/tessary/sites" >/dev/null

sh "$root/scripts/pg-cluster.sh" halt "$cluster"
sleep "$outage"
sh "$root/scripts/pg-cluster.sh" resume "$cluster"
report=$(wrk -t2 -c16 -d"${seconds}s" -H "Cookie: $cookie" "$origin/api/tessary/sites")
echo "$report"
total=$(echo "$report" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
non2xx=$(echo "$report" | sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p')
echo "after a ${outage} s outage: $(( ${total:-0} - ${non2xx:-0} )) of ${total:-0} requests served in ${seconds} s"
