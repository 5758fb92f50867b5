#!/bin/sh
# Validates the files the packages install for the desktop and for systemd.
# Usage: check_files.sh SOURCE_DIR BUILD_DIR SERVICE_PROGRAM WORK_DIR
set -eu
source_dir=$1
build_dir=$2
program=$3
work=$4
rm -rf "$work"
mkdir -p "$work"

desktop-file-validate "$source_dir/packaging/example.korvex.Tessary.desktop"
appstreamcli validate --no-net "$source_dir/packaging/example.korvex.Tessary.metainfo.xml"

# The unit as packaged, pointed at the program just built (verify checks that it exists).
# systemd-analyze only warns about a setting it cannot parse, so any output is a failure.
sed "s#^\(Exec[A-Za-z]*=\)/usr/bin/korvex-service#\1$program#" \
    "$build_dir/packaging/korvex-service.service" > "$work/korvex-service.service"
grep -q "^ExecStart=$program\$" "$work/korvex-service.service"
out=$(systemd-analyze verify --man=no "$work/korvex-service.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
    echo "systemd-analyze verify: $out"
    exit 1
fi
echo "desktop entry, metainfo and unit are valid"
