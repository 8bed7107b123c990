#!/bin/sh
# Instructions a frame on the camera's own terms: guest instructions of an
# armhf release build under qemu-arm -cpu cortex-a7, counted by the TCG
# plugin beside this script, beside the host's under callgrind. A figure is
# (count at 1200 frames - count at 200) / 1000, so that start-up cancels
# out; the emulated count is deterministic to well under one instruction
# a frame. scripts/bench.sh --arm-count runs it:
#
#   bench/arm-count/count.sh HOST_BUILD_DIR
#
# ARM_BUILD_DIR (default build-armhf-release) is set up, release, with the
# project's cross file when it is new. Installs qemu-user (the dynamic
# qemu-arm, which loads plugins) and the cross set-up (cross/setup.sh).
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
host=${1:?usage: bench/arm-count/count.sh HOST_BUILD_DIR}
arm=${ARM_BUILD_DIR:-$root/build-armhf-release}

sh "$root/cross/setup.sh" >/dev/null
if ! dpkg-query -W -f='${Status}\n' qemu-user 2>/dev/null | grep -q 'ok installed'; then
  sudo=
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing: qemu-user"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends qemu-user >/dev/null
fi

[ -f "$arm/build.ninja" ] || meson setup "$arm" "$root" --cross-file "$root/cross/armhf.txt" \
  --buildtype=release >/dev/null
ninja -C "$arm" bench/exifmux-bench standin/libdatacache-standin.so >/dev/null
plugin=$arm/arm-count/libinsn_count.so
src=$root/bench/arm-count/insn_count.c
if [ ! -f "$plugin" ] || [ "$src" -nt "$plugin" ]; then
  mkdir -p "$arm/arm-count"
  cc -O2 -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror -o "$plugin" "$src"
fi

# The guest's environment is given with -E: LD_PRELOAD set for the
# dynamic qemu-arm would go into qemu itself. Its own registry, the armhf
# plugins, and no registry scan in a child (no binfmt_misc).
arm_run () {
  GST_REGISTRY="$arm/bench/registry.arm-count.bin" GST_REGISTRY_FORK=no \
  GST_PLUGIN_PATH_1_0= GST_PLUGIN_SYSTEM_PATH=/usr/lib/arm-linux-gnueabihf/gstreamer-1.0 \
    qemu-arm -cpu cortex-a7 -L / -E "LD_PRELOAD=$arm/standin/libdatacache-standin.so" \
    -plugin "$plugin" -d plugin "$arm/bench/exifmux-bench" --cache "$arm/bench/jpeg" \
    --sizes 100k "$@" 2>&1 | sed -n 's/^guest instructions: //p'
}
host_run () {
  GST_REGISTRY="$host/bench/registry.bin" GST_PLUGIN_PATH_1_0= G_SLICE=always-malloc \
  LD_PRELOAD="$host/standin/libdatacache-standin.so" \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$host/bench/exifmux-bench" \
    --cache "$host/bench/jpeg" --sizes 100k "$@" 2>&1 | sed -n 's/.*I *refs: *//p' | tr -d ,
}
# The cases: identity on the same input as the baseline, and the
# camera's three cases (constant tags, a new position every frame by tag
# event and by GstTagSetter, no tags).
cases="identity|--count identity --tags camera
identity, a tag event every frame|--count identity --tags camera --change event
exifmux, camera set, constant|--count exifmux --tags camera
exifmux, camera set, new position every frame by tag event|--count exifmux --tags camera --change event
exifmux, camera set, new position every frame by GstTagSetter|--count exifmux --tags camera --change setter
exifmux, no tags|--count exifmux --tags none"

# A first run of each makes the registry and the JPEG.
arm_run --count exifmux --frames 1 >/dev/null
host_run --count exifmux --frames 1 >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# callgrind's runs side by side; the emulated ones are quick.
echo "$cases" | {
  k=0
  while IFS='|' read -r label args; do
    k=$((k + 1))
    for frames in 200 1200; do
      # shellcheck disable=SC2086
      host_run $args --frames $frames >"$tmp/host.$k.$frames" &
      # shellcheck disable=SC2086
      arm_run $args --frames $frames >"$tmp/arm.$k.$frames"
    done
  done
  wait
}

# One frame's share: (count at 1200 - count at 200) / 1000.
share () {
  a=$(cat "$tmp/$1.200") b=$(cat "$tmp/$1.1200")
  [ -n "$a" ] && [ -n "$b" ] || { echo "count.sh: no count for $1" >&2; exit 1; }
  echo "$a $b" | awk '{ printf "%.1f", ($2 - $1) / 1000 }'
}
host_type=$(meson introspect --buildoptions "$host" | python3 -c '
import json, sys
print(next(o["value"] for o in json.load(sys.stdin) if o["name"] == "buildtype"))')
echo
echo "instructions a frame at 100k, (count at 1200 frames - count at 200) / 1000:"
echo "armhf under qemu-arm -cpu cortex-a7 ($(basename "$arm"), release), host under callgrind ($(basename "$host"), $host_type)"
echo
echo "| case | armhf | host |"
echo "|---|---|---|"
k=0
echo "$cases" | while IFS='|' read -r label args; do
  k=$((k + 1))
  echo "| $label | $(share arm.$k) | $(share host.$k) |"
done
