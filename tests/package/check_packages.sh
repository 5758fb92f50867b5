#!/bin/sh
# Builds both Debian packages from the build folder, runs lintian, installs them on this machine,
# checks the menu entry and runs the packaged service with the unit's defaults, then removes them
# and checks that the data directory stays. Needs root; exits 77 (skipped) without it, or when
# the packages or their data directory already exist here, so as never to touch a real install.
# Usage: check_packages.sh BUILD_DIR WORK_DIR
set -eu
build_dir=$1
work=$2
data=/var/lib/korvex-service

skip() { echo "SKIP: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for p in korvex-tessary korvex-service; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        skip "$p is installed on this machine"
    fi
done
[ -e "$data" ] && skip "$data exists on this machine"

rm -rf "$work"
mkdir -p "$work"
service_pid=""
cleanup() {
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
    dpkg -P korvex-tessary korvex-service >/dev/null 2>&1 || true
    rm -rf "$data"
}
trap cleanup EXIT

# dpkg waits for nobody: retry while another package tool holds its lock.
dpkg_retry() {
    i=0
    until dpkg "$@" > "$work/dpkg.log" 2>&1; do
        i=$((i + 1))
        if [ $i -ge 60 ] || ! grep -q "lock" "$work/dpkg.log"; then
            cat "$work/dpkg.log"
            return 1
        fi
        sleep 5
    done
}

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"; exit 1; }
console_deb=$(ls "$work"/korvex-tessary_*.deb)
service_deb=$(ls "$work"/korvex-service_*.deb)

lintian --fail-on error "$console_deb" "$service_deb"

dpkg_retry -i "$console_deb" "$service_deb"

# The console's menu entry, icon and metainfo.
desktop-file-validate /usr/share/applications/example.korvex.Tessary.desktop
grep -q '^Exec=korvex-tessary$' /usr/share/applications/example.korvex.Tessary.desktop
test -x /usr/bin/korvex-tessary
test -f /usr/share/icons/hicolor/scalable/apps/korvex-tessary.svg
test -f /usr/share/metainfo/example.korvex.Tessary.metainfo.xml

# The service's unit, settings file (a conffile) and program.
out=$(systemd-analyze verify --man=no /lib/systemd/system/korvex-service.service 2>&1)
[ -z "$out" ] || { echo "systemd-analyze verify: $out"; exit 1; }
dpkg-query -W -f='${Conffiles}\n' korvex-service | grep -q '/etc/default/korvex-service'

# The program as the unit runs it: its Environment= lines, then the settings file.
unit_env=$(sed -n 's/^Environment=//p' /lib/systemd/system/korvex-service.service)
run_as_unit() {
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin $unit_env sh -c 'set -a; . /etc/default/korvex-service; set +a; exec "$@"' sh "$@"
}
run_as_unit /usr/bin/korvex-service --check-config > "$work/check.txt"
grep -qx 'configuration ok' "$work/check.txt"
grep -qx "data $data" "$work/check.txt"
grep -qx 'listen http://127.0.0.1:8787' "$work/check.txt"

# Started once with those defaults, on a free loopback port instead of the fixed one.
# One simple command, so that $! is the service itself (env and sh exec into it).
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin $unit_env \
    sh -c 'set -a; . /etc/default/korvex-service; set +a; exec "$@"' sh \
    /usr/bin/korvex-service --listen 127.0.0.1:0 > "$work/service.log" 2>&1 &
service_pid=$!
origin=""
for _ in $(seq 1 300); do
    origin=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/service.log")
    [ -n "$origin" ] && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log"; exit 1; }
    sleep 0.1
done
[ -n "$origin" ] || { echo "the packaged service did not start"; cat "$work/service.log"; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' "$origin/api/tessary/me")
[ "$status" = "401" ] || { echo "GET /api/tessary/me answered $status"; exit 1; }
kill -TERM "$service_pid"
wait "$service_pid" || { echo "the packaged service did not stop cleanly"; cat "$work/service.log"; exit 1; }
service_pid=""
test -f "$data/korvex.db"
test -f "$data/service.key"

# Removing the packages takes the programs and leaves the data.
dpkg_retry -r korvex-tessary korvex-service
test ! -e /usr/bin/korvex-service
test ! -e /usr/bin/korvex-tessary
test ! -e /usr/share/applications/example.korvex.Tessary.desktop
test -f "$data/korvex.db"
test -f "$data/service.key"
echo "both packages install, run and remove cleanly; $data stays"
