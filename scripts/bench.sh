#!/bin/sh
# What exifmux costs per frame, beside jifmux, identity and bare libexif:
# a table of ns per frame at four image sizes and its chart
# (BUILD_DIR/bench/cost-per-frame.png), then the buffers an upstream pool
# allocates per frame, and instructions and heap allocations per frame
# counted under valgrind. Each part ends with the
# targets beside the figures before the per-frame work was cut down.
#
#   scripts/bench.sh            everything
#   scripts/bench.sh --timing   the table and the chart only
#   scripts/bench.sh --counts   the counts only (the pool's and valgrind's)
#   scripts/bench.sh --readme-chart ...
#                               also copy the chart over the README's
#                               bench/cost-per-frame.png
#   scripts/bench.sh --arm-count
#                               only instructions a frame of an armhf release
#                               build under qemu-arm, beside the host's
#                               (bench/arm-count/count.sh)
#
# BUILD_DIR (default build) is set up as debugoptimized when it is new.
# Other arguments go to exifmux-bench (e.g. --reps 15).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
timing=yes
counts=yes
readme_chart=no
arm_count=no
while [ $# -gt 0 ]; do
  case $1 in
    --timing) counts=no ;;
    --counts) timing=no ;;
    --readme-chart) readme_chart=yes ;;
    --arm-count) arm_count=yes ;;
    *) break ;;
  esac
  shift
done

# What the run needs, installed once.
need=
for pkg in meson ninja-build g++ pkg-config libgstreamer1.0-dev \
    libgstreamer-plugins-base1.0-dev libexif-dev gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gnuplot-nox valgrind; do
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q 'ok installed' \
    || need="$need $pkg"
done
if [ -n "$need" ]; then
  sudo=
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing:$need"
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends $need >/dev/null
fi

[ -f "$build/build.ninja" ] || meson setup "$build" "$root" --buildtype=debugoptimized >/dev/null
ninja -C "$build" >/dev/null
buildtype=$(meson introspect --buildoptions "$build" | python3 -c '
import json, sys
print(next(o["value"] for o in json.load(sys.stdin) if o["name"] == "buildtype"))')
echo "build: $build ($buildtype)"
if [ $arm_count = yes ]; then
  exec sh "$root/bench/arm-count/count.sh" "$build"
fi

bench=$build/bench/exifmux-bench
out=$build/bench
# A registry of its own, so that no other plugin path leaks in.
export GST_REGISTRY="$out/registry.bin"
export GST_PLUGIN_PATH_1_0=
standin=$build/standin/libdatacache-standin.so
if [ -f "$standin" ]; then
  export LD_PRELOAD="$standin"
else
  echo "warning: $standin is not built: no sensor data in the frames"
fi

if [ $timing = yes ]; then
  "$bench" --cache "$out/jpeg" --csv "$out/cost.csv" "$@"
  gnuplot -e "data='$out/cost.csv'; output='$out/cost-per-frame.png'" \
    "$root/bench/cost-per-frame.gp"
  echo "chart: $out/cost-per-frame.png"
  # The tracked chart changes only when asked to.
  if [ $readme_chart = yes ]; then
    cp "$out/cost-per-frame.png" "$root/bench/cost-per-frame.png"
    echo "chart copied to $root/bench/cost-per-frame.png"
  fi
fi

# Whose position each frame of a camera's pipeline gets: counted, not timed.
"$bench" --pipeline-case

[ $counts = yes ] || exit 0

# Buffers an encoder's pool allocates per frame: counted, not timed.
"$bench" --cache "$out/jpeg" --pool-case --sizes 100k

# Counted runs of N and 2N frames: the difference over N is one frame's
# share, start-up and first-frame work cancel out.
n=50
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --cache "$out/jpeg" --count identity --frames 1 --sizes 100k >/dev/null
"$bench" --cache "$out/jpeg" --count identity --frames 1 --sizes 16m >/dev/null
# A run is element:size, or element:size:tags:change (--tags, --change).
runs="exifmux:100k exifmux:16m jifmux:100k jifmux:16m identity:100k identity:16m libexif:-"
camera_runs="exifmux:100k:camera:none exifmux:100k:camera:event exifmux:100k:camera:setter
  jifmux:100k:camera:event jifmux:100k:camera:setter identity:100k:none:event
  exifmux:100k:camera:meta exifmux:100k:camera-xmp:none"
# G_SLICE=always-malloc: GLib's slices are heap allocations, as newer GLib
# makes them anyway.
export G_SLICE=always-malloc
for run in $runs $camera_runs; do
  what=${run%%:*}
  rest=${run#*:}
  size=${rest%%:*}
  extra=
  case $rest in
    *:*:*) tags=${rest#*:}; extra="--tags ${tags%:*} --change ${tags#*:}" ;;
  esac
  for frames in $n $((2 * n)); do
    args="--cache $out/jpeg --count $what --frames $frames --sizes ${size#-} $extra"
    [ "$size" = - ] && args="--count $what --frames $frames"
    valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      "$bench" $args 2>"$tmp/cg.$run.$frames" &
    valgrind --tool=dhat --dhat-out-file=/dev/null \
      "$bench" $args 2>"$tmp/dh.$run.$frames" &
  done
done
wait

# The figure from one run's valgrind summary: instructions, or heap bytes
# and blocks.
refs() { sed -n 's/.*I *refs: *//p' "$1" | tr -d ,; }
heap_bytes() { sed -n 's/.*Total: *\([0-9,]*\) bytes in.*/\1/p' "$1" | tr -d ,; }
heap_blocks() { sed -n 's/.*Total: *[0-9,]* bytes in *\([0-9,]*\) blocks.*/\1/p' "$1" | tr -d ,; }
per_frame() { echo $(( ($2 - $1) / n )); }

echo
echo "per frame, counted under valgrind: difference of $((2 * n)) and $n frames, over $n"
echo
echo "| run | image | instructions | heap allocations | heap bytes |"
echo "|---|---|---|---|---|"
# Instructions, heap allocations and heap bytes of one frame of a run.
per_frame_figures() {
  a=$tmp/cg.$1.$n b=$tmp/cg.$1.$((2 * n))
  c=$tmp/dh.$1.$n d=$tmp/dh.$1.$((2 * n))
  for f in "$a" "$b" "$c" "$d"; do
    grep -q 'refs\|Total:' "$f" || { echo "valgrind failed:" >&2; cat "$f" >&2; exit 1; }
  done
  echo "$(per_frame "$(refs "$a")" "$(refs "$b")")" \
    "$(per_frame "$(heap_blocks "$c")" "$(heap_blocks "$d")")" \
    "$(per_frame "$(heap_bytes "$c")" "$(heap_bytes "$d")")"
}
for run in $runs; do
  what=${run%:*}
  size=${run#*:}
  a=$tmp/cg.$run.$n b=$tmp/cg.$run.$((2 * n))
  c=$tmp/dh.$run.$n d=$tmp/dh.$run.$((2 * n))
  for f in "$a" "$b" "$c" "$d"; do
    grep -q 'refs\|Total:' "$f" || { echo "valgrind failed:"; cat "$f"; exit 1; }
  done
  case $what in
    libexif) label="libexif frame (straightforward)"; size="-" ;;
    *) label="$what (harness, buffer and meta included)" ;;
  esac
  ir=$(per_frame "$(refs "$a")" "$(refs "$b")")
  blocks=$(per_frame "$(heap_blocks "$c")" "$(heap_blocks "$d")")
  bytes=$(per_frame "$(heap_bytes "$c")" "$(heap_bytes "$d")")
  echo "$ir $blocks $bytes" >"$tmp/per-frame.$what.$size"
  echo "| $label | $size | $ir | $blocks | $bytes |"
done

# What exifmux adds to the pass-through floor.
echo
for size in 100k 16m; do
  read -r ir blocks bytes <"$tmp/per-frame.exifmux.$size"
  read -r ir0 blocks0 bytes0 <"$tmp/per-frame.identity.$size"
  echo "exifmux minus identity at $size: $((ir - ir0)) instructions," \
    "$((blocks - blocks0)) heap allocations, $((bytes - bytes0)) heap bytes per frame"
done

# The allocation target beside the figure before the arena and the block
# template (203 at both sizes).
read -r ir blocks bytes <"$tmp/per-frame.exifmux.100k"
read -r ir0 blocks0 bytes0 <"$tmp/per-frame.identity.100k"
echo
echo "target (this run | target | before):"
echo "  heap allocations per frame, exifmux minus identity at 100k:  $((blocks - blocks0)) | at most 10 | 203"

# The camera's tag set, constant and with the position changing before
# every frame; identity is given the same tag events.
echo
echo "camera tag set at 100k, per frame (G_SLICE=always-malloc):"
echo
echo "| run | instructions | heap allocations | allocations above identity's |"
echo "|---|---|---|---|"
per_frame_figures identity:100k:none:event >"$tmp/per-frame.identity-event" || exit 1
read -r ir0 blocks0 bytes0 <"$tmp/per-frame.identity.100k"
read -r ire blockse bytese <"$tmp/per-frame.identity-event"
for run in $camera_runs; do
  per_frame_figures "$run" >"$tmp/per-frame.$run" || exit 1
  read -r ir blocks bytes <"$tmp/per-frame.$run"
  base=$blocks0
  case $run in *:event) base=$blockse ;; esac
  echo "| $run | $ir | $blocks | $((blocks - base)) |"
done
echo
echo "target (this run | target | before):"
for how in event setter; do
  read -r ir blocks bytes <"$tmp/per-frame.exifmux:100k:camera:$how"
  base=$blocks0
  [ $how = event ] && base=$blockse
  echo "  heap allocations a frame above identity, new position by $how:" \
    "$((blocks - base)) | at most 10 | about 38 (setter)"
done
