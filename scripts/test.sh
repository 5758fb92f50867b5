#!/bin/sh
# Builds everything and runs every test: the whole suite, then the whole suite again with the
# console and the service built with AddressSanitizer and UndefinedBehaviorSanitizer.
# `--quick` stops after the first pass, for local work; CI runs both.
set -eu
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
    --quick) quick=true ;;
    "") ;;
    *) echo "usage: sh scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
sh scripts/install-deps.sh --test
# Includes that break the layers fail the run before anything is built.
sh scripts/check-layers.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"
$quick && exit 0

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON -DKORVEX_WERROR=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
