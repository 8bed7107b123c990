#!/bin/sh
# The concurrency tests (stress, exposure threads, driver faults, sensor
# data, the thumbnail pad's waits and churn, pooled frames let go in the
# sink's thread) built with clang's
# ThreadSanitizer. Fails on any report with a
# frame in src/ or standin/, and on any failing test; reports wholly inside
# GLib, GStreamer or the tests are listed, not counted.
#   scripts/test-tsan.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build-tsan}
case $build in
  /*) ;;
  *) build=$src/$build ;;
esac

scripts/setup-deps.sh >/dev/null

if [ ! -f "$build/build.ninja" ]; then
  # clang links its static TSan runtime into each program (its shared one
  # crashes on some kernels); libraries then resolve the runtime from the
  # program, so they cannot be linked with --no-undefined.
  CC=clang CXX=clang++ meson setup "$build" -Db_sanitize=thread -Db_lundef=false \
    >/dev/null
fi
targets="tests/test_stress tests/test_exposure tests/test_faults tests/test_sensor_data \
  tests/test_thumbnail tests/test_buffer_pool"
tests="stress test_exposure faults sensor_data test_thumbnail buffer_pool"
# shellcheck disable=SC2086  # one target a word
meson compile -C "$build" $targets

# GLib's locks made visible to TSan (see the file), preloaded into the
# tests only.
shim=$build/tsan-glib-shim.so
# shellcheck disable=SC2046  # the flags are meant to split into words
cc -shared -fPIC -O2 -o "$shim" scripts/tsan-glib-shim.c \
  $(pkg-config --cflags glib-2.0) -ldl

logs=$build/tsan-logs
rm -rf "$logs"
mkdir -p "$logs"
# Plain malloc for GLib's slices: a recycled slice would carry the last
# owner's accesses into the next, unrelated, use.
export G_SLICE=always-malloc
# Reports go to one file per process; the tests themselves pass or fail on
# their own checks.
# Reports are sorted by their source paths, so they must be symbolized.
symbolizer=$(command -v llvm-symbolizer ||
  echo "/usr/lib/llvm-$(clang -dumpversion | cut -d. -f1)/bin/llvm-symbolizer")
[ -x "$symbolizer" ] || { echo "test-tsan: no llvm-symbolizer (package llvm)"; exit 1; }
TSAN_OPTIONS="log_path=$logs/report exitcode=0 halt_on_error=0 \
second_deadlock_stack=1 history_size=4 suppressions=$src/scripts/tsan.supp \
external_symbolizer_path=$symbolizer"
export TSAN_OPTIONS

status=0
# shellcheck disable=SC2086  # one test name a word
meson test -C "$build" --no-rebuild --print-errorlogs --num-processes 4 \
  --wrapper "env LD_PRELOAD=$shim" $tests || status=1

python3 scripts/tsan-reports.py "$logs" "$src" || status=1
exit $status
