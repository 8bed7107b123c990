#!/bin/sh
# What `meson install` puts where: with --prefix=P and --destdir D exactly
# D/P/LIBDIR/gstreamer-1.0/libgstexifmux.so and nothing else; --strip gives
# a smaller file that still loads; `ninja uninstall` takes it all away.
#   tests/check_install.sh SOURCE_ROOT [MESON_SETUP_ARGS...]
set -eu
src=$(cd "$1" && pwd)
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail () { echo "FAIL: $*"; status=1; }

prefix=/opt/exifmux-staged
meson setup "$tmp/build" "$src" --prefix=$prefix -Dtests=disabled "$@" >"$tmp/setup.log" ||
  { cat "$tmp/setup.log"; exit 1; }
libdir=$(meson introspect --buildoptions "$tmp/build" | python3 -c '
import json, sys
print(next(o["value"] for o in json.load(sys.stdin) if o["name"] == "libdir"))')
rel=${prefix#/}/$libdir/gstreamer-1.0/libgstexifmux.so

# Everything below D that is not a folder on the way to the plugin.
others () {
  (cd "$1" && find . -mindepth 1 | sed 's|^\./||') | while read -r p; do
    case "$rel" in
      "$p") ;;
      "$p"/*) [ -d "$1/$p" ] || echo "$p" ;;
      *) echo "$p" ;;
    esac
  done
}

meson install -C "$tmp/build" --destdir "$tmp/plain" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }
[ -f "$tmp/plain/$rel" ] || fail "no $rel; installed: $(cd "$tmp/plain" && find . -type f)"
extra=$(others "$tmp/plain")
[ -z "$extra" ] || fail "installed besides the plugin: $extra"

meson install -C "$tmp/build" --strip --destdir "$tmp/stripped" --no-rebuild >/dev/null
plain_size=$(stat -c %s "$tmp/plain/$rel")
stripped_size=$(stat -c %s "$tmp/stripped/$rel")
readelf -S "$tmp/plain/$rel" | grep -q '\.symtab' || fail "the plain install has no symbol table"
! readelf -S "$tmp/stripped/$rel" | grep -q '\.symtab\|\.debug_' ||
  fail "--strip left symbols or debug sections"
[ "$stripped_size" -lt "$plain_size" ] || fail "--strip: $stripped_size bytes, plain $plain_size"
extra=$(others "$tmp/stripped")
[ -z "$extra" ] || fail "--strip installed besides the plugin: $extra"
machine () { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
if [ "$(machine "$tmp/stripped/$rel")" = "$(machine /bin/sh)" ]; then
  # The stripped file is still a plugin that GStreamer loads.
  GST_REGISTRY=$tmp/registry.bin GST_PLUGIN_SYSTEM_PATH= \
    GST_PLUGIN_PATH=$(dirname "$tmp/stripped/$rel") gst-inspect-1.0 exifmux >"$tmp/inspect" 2>&1 ||
    fail "gst-inspect-1.0 does not load the stripped plugin: $(cat "$tmp/inspect")"
fi

# The install log now names the stripped copy's files; uninstall removes them.
ninja -C "$tmp/build" uninstall >"$tmp/uninstall.log" ||
  { cat "$tmp/uninstall.log"; fail "ninja uninstall failed"; }
left=$(find "$tmp/stripped" -mindepth 1 ! -type d 2>/dev/null || true)
[ -z "$left" ] || fail "left after uninstall: $left"

echo "installed: D/$rel; plain $plain_size bytes, stripped $stripped_size bytes"
[ $status = 0 ] && echo "install checks passed"
exit $status
