#!/bin/sh
# The test suite once under valgrind memcheck: any memory error, or any
# definite or indirect leak, fails the run.
#   scripts/test-valgrind.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build-valgrind}

if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" >/dev/null
fi
meson compile -C "$build"

# Plain malloc for GLib's allocations, and freed memory cleared, so that
# memcheck sees every block as the code handles it.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
# The check tests run in the test process itself, which valgrind traces;
# no child process needs following (the interoperability test's children
# are exiftool and exiv2).
export CK_FORK=no

# plugin_file is a shell script around nm, readelf and gst-inspect-1.0;
# example_camera_py runs the Python interpreter, whose own allocator
# memcheck cannot follow. fork's child is forked while another thread
# runs and lacks it: what that thread's stack held shows up as lost.
tests=$(meson test -C "$build" --list 2>/dev/null | grep -vx -e plugin_file -e example_camera_py -e fork)

# Registries first, outside valgrind: a scan loads every installed plugin.
meson test -C "$build" --num-processes "$(nproc)" $tests >/dev/null 2>&1 || true

supp=/usr/share/glib-2.0/valgrind/glib.supp
wrapper="valgrind --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --num-callers=40 --suppressions=$supp --suppressions=$src/scripts/valgrind.supp"

# shellcheck disable=SC2086  # one test name a word
meson test -C "$build" --print-errorlogs --num-processes "$(nproc)" \
  --timeout-multiplier 10 --wrapper "$wrapper" $tests
