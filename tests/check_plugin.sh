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
    '^  Description +Adds exif data to JPEG image$' 'Name +exifmux' \
    '^  Description +ExifMux element$' "Version +$version\$" 'License +LGPL' \
    'Source module +gst-plugins-exifmux' 'Binary package +NORVEX' \
    'GstTagSetter' "SINK template: 'sink'" "SRC template: 'src'"; do
    echo "$out" | grep -Eq "$line" || fail "gst-inspect lacks: $line"
  done
  # The three published properties, each as its three lines exactly: no
  # "changeable in ... PLAYING", which their flag words do not carry.
  expect_property() {
    got=$(echo "$out" | grep -A2 "^  $1 *:")
    want=$(printf '%s\n' "$2" "$3" "$4")
    [ "$got" = "$want" ] || fail "gst-inspect shows $1 as:
$got
instead of:
$want"
  }
  expect_property channel '  channel             : Video channel to stream from' \
    '                        flags: readable, writable' \
    '                        Unsigned Integer. Range: 0 - 4294967295 Default: 1 '
  expect_property geolocation-valid-pos '  geolocation-valid-pos: Geolocation valid position' \
    '                        flags: readable, writable' '                        Boolean. Default: false'
  expect_property geolocation-valid-heading \
    '  geolocation-valid-heading: Geolocation valid heading' \
    '                        flags: readable, writable' '                        Boolean. Default: false'
  # The element's own four say they may change while playing.
  for name in capture-time-from-clock thumbnail-timeout extra-entries image-unique-id; do
    echo "$out" | grep -A1 "^  $name *:" |
      grep -q 'flags: readable, writable, changeable in NULL, READY, PAUSED or PLAYING state' ||
      fail "$name is not changeable while playing"
  done
fi
[ $status = 0 ] && echo "plugin checks passed"
exit $status
