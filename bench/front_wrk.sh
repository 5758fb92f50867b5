#!/bin/sh
# wrk -t1 -c1 against GET me (signed in) and GET /healthz (baseline) over one kept-alive
# connection of a korvex-service started here on a free loopback port.
#
#   sh bench/front_wrk.sh BUILD_DIR [seconds]     (default 10)
set -eu
build=${1:?usage: front_wrk.sh BUILD_DIR [seconds]}
seconds=${2:-10}
service="$build/service/korvex-service"
data=$(mktemp -d)
log="$data/service.log"
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT

echo 'bench front password' | KORVEX_ARGON2_MEMORY_MIB=19 KORVEX_ARGON2_PASSES=2 \
    "$service" add-user --data "$data" --email bench@front.example --name Bench --org Bench >/dev/null
KORVEX_ARGON2_MEMORY_MIB=19 KORVEX_ARGON2_PASSES=2 "$service" --listen 127.0.0.1:0 --data "$data" >"$log" 2>&1 &
pid=$!
for _ in $(seq 50); do
    origin=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$log")
    [ -n "$origin" ] && break
    sleep 0.1
done
[ -n "$origin" ] || { echo "korvex-service did not start" >&2; cat "$log" >&2; exit 1; }

cookie=$(curl -s -i -H 'Content-Type: application/json' \
    -d '{"email":"bench@front.example","password":"bench front password"}' \
    "$origin/api/tessary/auth/login" | sed -n 's/^Set-Cookie: \(korvex_session=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "cannot sign in" >&2; exit 1; }

echo "GET me, wrk -t1 -c1 -d${seconds}s"
wrk -t1 -c1 -d"${seconds}s" --latency -H "Cookie: $cookie" "$origin/api/tessary/me" | grep -E 'Requests/sec|50%|99%'
echo "baseline GET /healthz, wrk -t1 -c1 -d${seconds}s"
wrk -t1 -c1 -d"${seconds}s" --latency "$origin/healthz" | grep -E 'Requests/sec|50%|99%'
