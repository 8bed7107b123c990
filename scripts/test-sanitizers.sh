#!/bin/sh
# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc); any report fails the run.
#   scripts/test-sanitizers.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build-asan}

if [ ! -f "$build/build.ninja" ]; then
  # Sanitized objects reference the runtime, which only the executable
  # brings: the plugin cannot be linked with --no-undefined.
  meson setup "$build" -Db_sanitize=address,undefined -Db_lundef=false >/dev/null
fi
meson compile -C "$build"

# An ASan-built plugin loads only into a process that carries the runtime,
# so registry scans must stay in the test process.
export GST_REGISTRY_FORK=no
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$src/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export G_SLICE=always-malloc G_DEBUG=gc-friendly
# Each check test in the test process itself: a forked child lacks the
# threads its parent started, and their thread-local blocks would show up
# as false leaks.
export CK_FORK=no

# plugin_file inspects the plugin with the stock gst-inspect-1.0, which has
# no sanitizer runtime to load it into; the normal build runs it. fork
# forks while another thread runs: that thread may hold the sanitizer
# allocator's lock at that instant, and the child then hangs in its first
# malloc (glibc's malloc is made safe around fork, ASan's is not here).
tests=$(meson test -C "$build" --list 2>/dev/null | grep -vx -e plugin_file -e fork)

# A first scan of the registry loads every installed GStreamer plugin into
# the process, and their own leaks would drown ours: build the registries
# with leak detection off, then run the suite against them.
ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 \
  meson test -C "$build" --num-processes "$(nproc)" $tests >/dev/null 2>&1 || true

# shellcheck disable=SC2086  # one test name a word
meson test -C "$build" --print-errorlogs --num-processes "$(nproc)" $tests
