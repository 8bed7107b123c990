#!/bin/sh
# Cross-builds exifmux for Debian armhf and runs its test suite under
# qemu-arm, from nothing to a test summary:
#
#   cross/run-armhf.sh [BUILD_DIR] [-- MESON_TEST_ARGS...]
#
# BUILD_DIR defaults to build-armhf in the source tree.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
builddir=$top/build-armhf
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  builddir=$1
  shift
fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then
  shift
fi
case $builddir in
  /*) ;;
  *) builddir=$(pwd)/$builddir ;;
esac

now () { date +%s.%N; }
since () { echo "$1 $2" | awk '{ printf "%.1f", $2 - $1 }'; }

t0=$(now)
sh "$top/cross/setup.sh"

t1=$(now)
if [ -f "$builddir/meson-private/coredata.dat" ]; then
  meson setup --reconfigure "$builddir" "$top"
else
  meson setup "$builddir" "$top" --cross-file "$top/cross/armhf.txt"
fi
t2=$(now)
ninja -C "$builddir"
t3=$(now)

# What emulated GStreamer needs beyond the cross file's exe_wrapper: a
# registry of the build's own, so it never mixes with the host's, and the
# armhf plugins instead of the host's. GST_REGISTRY_FORK is repeated here
# for anything run under qemu without the wrapper.
export GST_REGISTRY_FORK=no
export GST_REGISTRY="$builddir/registry.armhf.bin"
armhf_plugins=/usr/lib/arm-linux-gnueabihf/gstreamer-1.0
if [ -d "$armhf_plugins" ]; then
  export GST_PLUGIN_SYSTEM_PATH="$armhf_plugins"
fi
# Emulation is several times slower than the camera: stretch the per-test
# time limits of check and of meson alike.
export CK_TIMEOUT_MULTIPLIER=${CK_TIMEOUT_MULTIPLIER:-3}

status=0
meson test -C "$builddir" --print-errorlogs --timeout-multiplier 3 "$@" || status=$?
t4=$(now)

echo "run-armhf: setup $(since "$t0" "$t1")s," \
  "configure $(since "$t1" "$t2")s," \
  "build $(since "$t2" "$t3")s," \
  "test $(since "$t3" "$t4")s," \
  "total $(since "$t0" "$t4")s"
exit $status
