#!/bin/sh
# The helper scripts refuse what they cannot do before touching anything: a missing argument gets
# the usage line (not a shell error about an unset parameter), and a second start of the example
# deployment over a running one is refused, so the first one's processes are not left unowned.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME CODE TEXT COMMAND...: COMMAND exits with CODE and its error output contains TEXT.
expect() {
    name=$1 code=$2 text=$3
    shift 3
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    if [ "$got" -ne "$code" ] || ! grep -q -- "$text" "$work/err"; then
        echo "FAIL $name: exit $got (wanted $code), error output:" >&2
        sed 's/^/    /' "$work/err" >&2
        failures=$((failures + 1))
    else
        echo "PASS $name"
    fi
}

expect "pg-cluster without arguments" 2 "usage: pg-cluster.sh" sh "$root/scripts/pg-cluster.sh"
expect "pg-cluster without a folder" 2 "usage: pg-cluster.sh" sh "$root/scripts/pg-cluster.sh" start
expect "mqtt-broker without arguments" 2 "usage: mqtt-broker.sh" sh "$root/scripts/mqtt-broker.sh"
expect "mqtt-broker without a folder" 2 "usage: mqtt-broker.sh" sh "$root/scripts/mqtt-broker.sh" start

# A deployment folder that already has its ports written is one that runs (or was not stopped).
mkdir -p "$work/deploy"
echo 18443 >"$work/deploy/ports"
expect "a second deployment start" 1 "already set up" \
    env KORVEX_SERVICE=/bin/true sh "$root/deploy/local.sh" start "$work/deploy"
if [ -e "$work/deploy/postgres" ] || [ -e "$work/deploy/tls" ]; then
    echo "FAIL a second deployment start: it began setting up before refusing" >&2
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
