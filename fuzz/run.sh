#!/bin/sh
# Builds the fuzz target with clang and runs it for a bounded time.
#   fuzz/run.sh SECONDS [extra libFuzzer flags...]
# FUZZ_TARGET=exifmux_diff_fuzzer runs the twin that compares every block
# with the straightforward path's.
# The repository's seed corpus is copied into the build directory, where
# the run grows it; crashes land in build-fuzz/artifacts/. Exits non-zero
# when the run found a fault.
set -eu

seconds=${1:?usage: fuzz/run.sh SECONDS [libFuzzer flags...]}
shift
src=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$src/build-fuzz}

if [ ! -f "$build/build.ninja" ]; then
  CXX=clang++ meson setup "$build" "$src" -Dfuzz=enabled -Dtests=disabled \
    -Db_lundef=false
fi
target=${FUZZ_TARGET:-exifmux_fuzzer}
ninja -C "$build" "fuzz/$target"

corpus=$build/corpus-$target
mkdir -p "$corpus" "$build/artifacts"
cp -n "$src"/fuzz/corpus/* "$corpus"/ 2>/dev/null || true

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$src/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

exec "$build/fuzz/$target" -max_total_time="$seconds" \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$@" "$corpus"
