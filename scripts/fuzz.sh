#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang (once per build tree) and runs one of
# them for a bounded time over a copy of its committed corpus. Called by ctest (label fuzz).
#   fuzz.sh CLANGXX SOURCE_DIR FUZZ_BUILD_DIR TARGET SECONDS GENERATED_DIR LIB...
set -eu
clangxx=$1 source=$2 build=$3 target=$4 seconds=$5 generated=$6
shift 6
libs=$(echo "$@" | tr ' ' ';')

# One configure and build at a time: both fuzz tests may start together.
mkdir -p "$build"
(
    flock 9
    cmake -S "$source/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER="$clangxx" -DKORVEX_SOURCE_DIR="$source" \
        -DKORVEX_GENERATED_DIR="$generated" -DKORVEX_LIBS="$libs" >"$build/configure.log" 2>&1 ||
        { cat "$build/configure.log"; exit 1; }
    cmake --build "$build" -j2 >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
) 9>"$build/.lock"

corpus="$build/corpus-$target"
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$source/tests/fuzz/corpus/${target#fuzz_}/"* "$corpus/"
# Bounded in time, memory and input size; stops by itself. A crash leaves crash-* in $build.
exec "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=200000 \
    -print_final_stats=1 -artifact_prefix="$build/" "$corpus"
