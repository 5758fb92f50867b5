#!/bin/sh
# Installs what building, running and testing Korvex Tessary needs on Debian 12.
set -eu

packages="build-essential cmake ninja-build pkg-config ccache
qt6-base-dev libqt6sql6-sqlite libsqlite3-dev libsodium-dev libcpp-httplib-dev libssl-dev
fonts-inter curl"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
