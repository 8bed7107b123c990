#!/bin/sh
# The plugin file as GStreamer and the linker see it: exactly two exported
# entry points, its soname, and what gst-inspect-1.0 reports.
set -eu
plugin=$1
status=0
fail() { echo "FAIL: $*"; status=1; }

exports=$(nm -D --defined-only "$plugin" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "gst_plugin_exifmux_get_desc gst_plugin_exifmux_register " ] ||
  fail "exports are: $exports"

soname=$(readelf -d "$plugin" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libgstexifmux.so ] || fail "soname is '$soname'"

if [ "${2:-}" = inspect ]; then
  # The project's version, as meson.build states it; dots taken literally.
  version=$(printf '%s' "$EXIFMUX_VERSION" | sed 's/\./\\./g')
  out=$(GST_PLUGIN_PATH=$(dirname "$plugin") gst-inspect-1.0 exifmux)
  for line in \
    'Rank +none \(0\)' 'Long-name +Exif Mux' 'Klass +Video/Formatter' \
    'Description +Adds exif data to JPEG image' 'Name +exifmux' \
    'Description +ExifMux element' "Version +$version\$" 'License +LGPL' \
    'Source module +gst-plugins-exifmux' 'Binary package +NORVEX' \
    'GstTagSetter' 'channel +: Sensor channel whose exposure' \
    'Unsigned Integer\. Range: 0 - 4294967295 Default: 1' \
    'geolocation-valid-pos: Whether the geo-location tags. position is valid' \
    'geolocation-valid-heading: Whether the geo-location-capture-direction tag is valid' \
    'exif-mux-serial' 'exif-mux-exposure-mode' \
    "SINK template: 'sink'" "SRC template: 'src'"; do
    echo "$out" | grep -Eq "$line" || fail "gst-inspect lacks: $line"
  done
  # channel, both geolocation flags, capture-time-from-clock, thumbnail-timeout
  playing=$(echo "$out" | grep -c 'changeable in NULL, READY, PAUSED or PLAYING state')
  [ "$playing" -ge 5 ] || fail "only $playing properties changeable while playing"
fi
[ $status = 0 ] && echo "plugin checks passed"
exit $status
