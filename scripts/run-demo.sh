#!/bin/sh
# The demo in one command: installs what is missing, builds, and runs the
# example camera application, which writes numbered JPEGs with EXIF.
#
#   scripts/run-demo.sh [exifmux-camera options]   e.g. -n 10 -r 1280x720
#
# Environment: BUILD (build folder, default build), OUT (output folder,
# default out), each relative to the repository or absolute.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD:-build}
out=${OUT:-out}

sh scripts/setup-deps.sh

if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build"
fi
# What the demo runs, and no more: the tests and the benchmark are for
# development.
meson compile -C "$build" gstexifmux datacache-standin exifmux-camera

# The data-cache driver stand-in answers the exposure queries that the
# camera's kernel driver would; without it frames have no exposure entries.
case $build in /*) build_dir=$build ;; *) build_dir=$root/$build ;; esac
case $out in /*) out_dir=$out ;; *) out_dir=$root/$out ;; esac
standin="$build_dir/standin/libdatacache-standin.so"
if [ -f "$standin" ]; then
  preload="$standin${LD_PRELOAD:+:$LD_PRELOAD}"
  echo "run-demo: data-cache stand-in $standin"
else
  preload="${LD_PRELOAD:-}"
  echo "run-demo: no data-cache stand-in in $build/standin: frames get no exposure entries"
fi

rm -f "$out"/frame-*.jpg
LD_PRELOAD="$preload" GST_PLUGIN_PATH="$build_dir/src${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}" \
  "$build/examples/exifmux-camera" --output "$out" "$@"

set -- "$out"/frame-*.jpg
first=$1
echo
echo "EXIF of $first:"
exiftool -G1 -a -Make -Model -Software -SerialNumber -DateTimeOriginal \
  -SubSecTimeOriginal -OffsetTimeOriginal -TimeZoneOffset -ExposureTime \
  -FNumber -ISO -ExposureMode -ExifImageWidth -ExifImageHeight -GPSLatitude \
  -GPSLongitude -GPSImgDirectionRef -GPSImgDirection "$first"
echo
echo "run-demo: JPEGs are in $out_dir"
