#!/bin/sh
# wrk through nginx against two korvex-service instances on one PostgreSQL database, while one
# instance is killed (SIGKILL) a third of the way in and started again two thirds in. Loopback
# only; stops by itself. Prints wrk's report and the error count; exits 1 on any error.
#   bench/failover_wrk.sh [SECONDS] [DIR]      defaults: 60, build/failover
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
dir=${2:-$root/build/failover}
export KORVEX_DEMO_EMAIL=failover@korvex.example
export KORVEX_DEMO_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')

sh "$root/deploy/local.sh" stop "$dir" >/dev/null 2>&1 || true
origin=$(sh "$root/deploy/local.sh" start "$dir" | tail -n 1 | cut -d' ' -f1)
trap 'sh "$root/deploy/local.sh" stop "$dir" >/dev/null 2>&1 || true' EXIT INT TERM

cookie=$(curl -s --cacert "$dir/tls/cert.pem" -D - -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"email\":\"$KORVEX_DEMO_EMAIL\",\"password\":\"$KORVEX_DEMO_PASSWORD\"}" \
    "$origin/api/tessary/auth/login" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(korvex_session=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "cannot sign in through nginx" >&2; exit 1; }

(
    sleep $((seconds / 3))
    sh "$root/deploy/local.sh" kill a "$dir"
    echo "killed instance a at $((seconds / 3)) s" >&2
    sleep $((seconds / 3))
    sh "$root/deploy/local.sh" restart a "$dir"
    echo "restarted instance a at about $((2 * seconds / 3)) s" >&2
) &
drill=$!
report=$(wrk -t2 -c32 -d"${seconds}s" --latency -H "Cookie: $cookie" "$origin/api/tessary/summary")
wait $drill
echo "$report"
non2xx=$(echo "$report" | sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p')
socket=$(echo "$report" | sed -n 's/.*Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/\1+\2+\3+\4/p')
errors=$(( ${non2xx:-0} + ${socket:-0} ))
echo "errors: $errors (non-2xx ${non2xx:-0}, socket ${socket:-0})"
[ "$errors" -eq 0 ]
