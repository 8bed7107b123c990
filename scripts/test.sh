#!/bin/sh
# Builds the plugin and runs the test suite; installs what it needs first.
# Usage: scripts/test.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/setup-deps.sh
if [ -d "$build" ]; then
  meson setup --reconfigure "$build" >/dev/null
else
  meson setup "$build" >/dev/null
fi
meson compile -C "$build"
meson test -C "$build" --print-errorlogs --num-processes "$(nproc)"
