#!/bin/sh
# The test suite built with gcc's coverage instrumentation, then gcovr's
# line and branch figures for each file of src/ and standin/. A figure to
# read, not a gate.
#   scripts/coverage.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-coverage}

scripts/setup-deps.sh >/dev/null
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" -Db_coverage=true >/dev/null
fi
meson compile -C "$build" >/dev/null
# Counts from an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
meson test -C "$build" --num-processes "$(nproc)" >/dev/null ||
  { echo "coverage: the suite failed; see $build/meson-logs/testlog.txt"; exit 1; }

# Branches that only C++ exception handling or the compiler's own checks
# create are left out: the code throws nothing.
for what in lines branches; do
  flag=
  [ "$what" = lines ] || flag=--branches
  # shellcheck disable=SC2086  # flag is empty or one word
  gcovr --root . --object-directory "$build" --filter 'src/' --filter 'standin/' \
    --exclude-throw-branches --exclude-unreachable-branches $flag --txt -
done
