#!/bin/sh
# Installs what building, running and testing Korvex Tessary needs on Debian 12.
# `--test` adds what only the tests need: PostgreSQL (the service suites run on a throwaway
# cluster too), nginx (the example deployment), aiosmtpd (the relay alert e-mail goes to) and
# clang (libFuzzer targets over the parsers) and Mosquitto (the broker devices publish to).
set -eu

packages="build-essential cmake ninja-build pkg-config ccache
qt6-base-dev libqt6sql6-sqlite libsodium-dev libboost1.81-dev libssl-dev zlib1g-dev
fonts-inter curl wrk libsqlite3-dev qt6-qpa-plugins libcurl4-openssl-dev
dpkg-dev lintian desktop-file-utils appstream libmosquitto-dev libpq-dev"
# systemd-analyze checks the service's unit.
command -v systemd-analyze >/dev/null 2>&1 || packages="$packages systemd"
test_only=false
if [ "${1:-}" = "--test" ]; then
    test_only=true
    packages="$packages postgresql-15 libqt6sql6-psql nginx-light openssl python3-aiosmtpd clang
        libclang-rt-14-dev mosquitto mosquitto-clients"
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
# The tests start clusters and nginx of their own: stop the ones the packages may have started.
if $test_only; then
    $sudo pg_ctlcluster 15 main stop 2>/dev/null || true
    $sudo nginx -s quit 2>/dev/null || true
    $sudo systemctl disable --now mosquitto 2>/dev/null || true
fi
