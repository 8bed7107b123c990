#!/bin/bash
# CI: how exifmux is installed and shipped. meson's install rules (staged,
# stripped, uninstalled; an install under /usr/local and its removal), then
# the Debian packages: amd64 built with its tests, lintian, installed, found
# by GStreamer, used in a pipeline and purged without a trace; armhf
# cross-built and its contents checked. Packages are built in copies of the
# tree, so the clone stays clean.
#
#   .ci/package.sh [WORK_DIR]     (default build-ci-package)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${1:-$root/build-ci-package}
case $work in /*) ;; *) work=$root/$work ;; esac
rm -rf "$work"
mkdir -p "$work/home"
# gst-inspect's registry and lintian's cache stay in the work folder.
export HOME=$work/home
unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0 GST_REGISTRY GST_REGISTRY_1_0 LD_PRELOAD
export DEB_BUILD_OPTIONS="parallel=$(nproc)"
pkg=gstreamer1.0-exifmux

as_root () { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
fail () { echo "package: FAIL: $*" >&2; exit 1; }
step () { echo; echo "== $* ($(( $(date +%s) - t0 ))s)"; }
t0=$(date +%s)

# Whatever this run put into the system goes again, even when a check fails.
cleanup=
undo () { [ -z "$cleanup" ] || eval "$cleanup" || true; }
trap undo EXIT

# A copy of the checkout's files (tracked and new, not ignored).
copy_tree () {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents --no-dereference -t "$1"
}

# lintian with every tag shown; errors and warnings fail the run.
lint () {
  local status=0
  echo "lintian $(basename "$1"):"
  lintian --pedantic --info --fail-on error,warning "$1" >"$work/lintian.out" 2>&1 || status=$?
  grep -v 'running with root privileges' "$work/lintian.out" || echo "(no tags)"
  [ $status = 0 ] || fail "lintian: $1"
}

step "what packaging needs"
scripts/setup-deps.sh
sh cross/setup.sh
for p in debhelper lintian; do
  dpkg-query -W -f '${db:Status-Status}\n' $p 2>/dev/null | grep -qx installed ||
    DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 \
      install -y --no-install-recommends $p
done

step "one version, in meson.build and debian/changelog"
meson_version=$(meson introspect --projectinfo meson.build |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])')
deb_version=$(dpkg-parsechangelog -S Version)
[ "$meson_version" = "$deb_version" ] ||
  fail "meson.build says $meson_version, debian/changelog $deb_version"
echo "version $meson_version"

step "debian/copyright: each file's SPDX licence in the stanza that covers it"
git ls-files -z | xargs -0 grep -IlE '^ *(#|//|/\*) *SPDX-License-Identifier:' | python3 -c '
import fnmatch, re, sys
stanzas = []
for para in open("debian/copyright").read().split("\n\n"):
    f = re.search(r"^Files:((?:.*\n?)(?:^ .*\n?)*)", para, re.M)
    l = re.search(r"^License: *(.*)$", para, re.M)
    if f and l:
        stanzas.append((f.group(1).split(), l.group(1).strip().lower()))
def dep5(spdx):
    s = spdx.strip().replace("(", "").replace(")", "")
    s = re.sub(r"\b(L?GPL-[0-9.]+)-or-later\b", r"\1+", s)
    s = re.sub(r"\b(L?GPL-[0-9]+)\.0(-only)?\b", r"\1", s)
    s = re.sub(r" WITH (\S+)", r" with \1 exception", s)
    return s.replace(" OR ", " or ").lower()
bad = 0
for path in sys.stdin.read().split():
    m = re.search(r"^ *(?:#|//|/\*) *SPDX-License-Identifier: *(.*?) *(?:\*/)?$",
                  open(path, errors="replace").read(), re.M)
    covering = [lic for pats, lic in stanzas if any(fnmatch.fnmatchcase(path, p) for p in pats)]
    want = dep5(m.group(1))
    if not covering or covering[-1] != want:
        print(f"{path}: SPDX {m.group(1)!r}, debian/copyright says {covering[-1] if covering else None!r}")
        bad = 1
sys.exit(bad)
' || fail "debian/copyright does not match the files' licences"
echo "every SPDX line matches debian/copyright"

step "debian/control: what the test suite needs is a build dependency"
# setup-deps.sh names what building and testing need on this machine; the
# package build runs the same suite, so each of those packages must be a
# build dependency, save the tools of other checks (sanitizers, valgrind,
# coverage, ThreadSanitizer) and what build-essential brings.
not_for_package="g++ binutils pkg-config valgrind clang libclang-rt-dev llvm gcovr debootstrap"
listed=$(sed -n '/^Build-Depends:/,/^$/p' debian/control | tr ',' '\n' |
  sed -n 's/^[[:space:]]*\(Build-Depends:[[:space:]]*\)\{0,1\}\([a-z0-9.+-]*\).*/\2/p')
missing=
for p in $(sed -n '/^PACKAGES="/,/^"/p' scripts/setup-deps.sh | sed '1d; $d'); do
  case " $not_for_package " in *" $p "*) continue ;; esac
  echo "$listed" | grep -qx "$p" || missing="$missing $p"
done
[ -z "$missing" ] || fail "setup-deps.sh installs$missing, which debian/control does not list"
echo "every test package of setup-deps.sh is a build dependency"

step "debian/control: GStreamer's -dev packages at the release meson.build asks for"
gst_oldest=$(sed -n "s/^gst_req = '>= \([0-9.]*\)'\$/\1/p" meson.build)
[ -n "$gst_oldest" ] || fail "no gst_req = '>= X.Y' line in meson.build"
for p in libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev; do
  sed -n '/^Build-Depends:/,/^$/p' debian/control |
    grep -q "^[[:space:]]*$p (>= $gst_oldest)," ||
    fail "debian/control does not ask for $p (>= $gst_oldest), as meson.build does"
done
echo "GStreamer's -dev packages at $gst_oldest, as meson.build asks"

step "meson install: staged, stripped, uninstalled (amd64, armhf)"
tests/check_install.sh "$root"
tests/check_install.sh "$root" --cross-file cross/armhf.txt

step "the user guide's install under /usr/local and its uninstall"
local_plugin=/usr/local/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/gstreamer-1.0/libgstexifmux.so
[ ! -e "$local_plugin" ] || fail "$local_plugin is there already; not touching it"
copy_tree "$work/local"
cleanup="[ ! -f '$work/local/build/meson-logs/install-log.txt' ] || as_root ninja -C '$work/local/build' uninstall >/dev/null"
(
  cd "$work/local"
  meson setup build -Dtests=disabled >/dev/null
  as_root meson install -C build --strip
  [ -f "$local_plugin" ] || fail "meson install did not write $local_plugin"
  GST_PLUGIN_PATH=$(dirname "$local_plugin") gst-inspect-1.0 exifmux | grep -E 'Filename|Version'
  as_root ninja -C build uninstall >/dev/null
  [ ! -e "$local_plugin" ] || fail "ninja uninstall left $local_plugin"
)
cleanup=

step "amd64 package: build (with the test suite) and lintian"
copy_tree "$work/amd64/gst-plugins-exifmux"
(
  cd "$work/amd64/gst-plugins-exifmux"
  DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 build-dep -y ./ >/dev/null
  dpkg-buildpackage -us -uc >../build.log 2>&1 || { tail -n 60 ../build.log; fail "amd64 build"; }
  grep -E '^(Ok|Fail|Timeout): ' ../build.log
)
amd64_deb=$(ls "$work"/amd64/${pkg}_*_amd64.deb)
dpkg-deb -c "$amd64_deb"
amd64_depends=$(dpkg-deb -f "$amd64_deb" Depends)
echo "Depends: $amd64_depends"
echo "$amd64_depends" | grep -Eq '(libgstreamer-plugins-base1.0-0|libgsttag-1.0-0) \(>= ' ||
  fail "the amd64 package does not depend on the tag library's package"
lint "$work"/amd64/*.changes

step "amd64 package: install, find, use, purge"
dpkg-query -W -f '${db:Status-Status}\n' $pkg 2>/dev/null | grep -qx installed &&
  fail "$pkg is installed already; not touching it"
# Where a package can leave files, outside the package manager's own
# records; logs, caches and home folders change on their own.
snapshot () {
  local dirs=
  for d in /usr /etc /opt /srv /var/lib /var/opt /boot; do
    [ -d "$d" ] && dirs="$dirs $d"
  done
  # shellcheck disable=SC2086  # one folder a word
  find $dirs \( -path /var/lib/dpkg -o -path /var/lib/apt \) -prune -o -print | sort
}
snapshot >"$work/before.txt"
cleanup="as_root apt-get -o DPkg::Lock::Timeout=600 purge -y $pkg >/dev/null"
DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y "$amd64_deb" >/dev/null
system_plugin=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/gstreamer-1.0/libgstexifmux.so
dpkg -L $pkg | grep -qx "$system_plugin" || fail "$pkg does not hold $system_plugin"
inspect=$(gst-inspect-1.0 exifmux) || fail "gst-inspect-1.0 does not find exifmux"
# GStreamer may name it through the /lib link of a merged /usr.
found=$(echo "$inspect" | sed -n 's/^ *Filename *//p')
[ "$(readlink -f "$found")" = "$(readlink -f "$system_plugin")" ] ||
  fail "exifmux loaded from $found, not $system_plugin"
echo "gst-inspect-1.0 exifmux, no GST_PLUGIN_PATH: $found"
echo "$inspect" | grep -E "Version +$meson_version\$"
gst-launch-1.0 -q videotestsrc num-buffers=1 ! jpegenc \
  ! taginject tags="device-model=\"package-check\"" ! exifmux \
  ! filesink location="$work/package.jpg"
got=$(exiftool -s3 -Model -ExifVersion "$work/package.jpg" | tr '\n' ' ')
[ "$got" = "package-check 0232 " ] || fail "the installed plugin wrote: $got"
echo "EXIF from the installed plugin: $got"
as_root apt-get -o DPkg::Lock::Timeout=600 purge -y $pkg >/dev/null
cleanup=
! dpkg-query -W -f '${db:Status-Status}\n' $pkg 2>/dev/null | grep -qx installed ||
  fail "$pkg still installed"
snapshot >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" || fail "the purge left the system changed (above)"
! gst-inspect-1.0 exifmux >/dev/null 2>&1 || fail "exifmux still found after the purge"
echo "purged: nothing left"

step "armhf package: cross-build and lintian"
copy_tree "$work/armhf/gst-plugins-exifmux"
# libgstreamer-plugins-base1.0-dev:armhf cannot be installed beside the
# host's: its build dependency is met by cross/setup.sh's sysroot, which
# the project's cross file names, instead of by dpkg (hence -d).
(
  cd "$work/armhf/gst-plugins-exifmux"
  DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS nocheck" DH_MESON_CROSS_FILE=$PWD/cross/armhf.txt \
    dpkg-buildpackage -us -uc -b -aarmhf -Pnocheck -d \
    >../build.log 2>&1 || { tail -n 60 ../build.log; fail "armhf build"; }
)
armhf_deb=$(ls "$work"/armhf/${pkg}_*_armhf.deb)
dpkg-deb -c "$armhf_deb"
lint "$work"/armhf/*.changes

step "armhf package: the plugin's path and an ARM ELF"
[ "$(dpkg-deb -f "$armhf_deb" Architecture)" = armhf ] || fail "not an armhf package"
# The tag library, as for amd64, from the armhf libraries linked.
armhf_depends=$(dpkg-deb -f "$armhf_deb" Depends)
echo "Depends: $armhf_depends"
echo "$armhf_depends" | grep -Eq '(libgstreamer-plugins-base1.0-0|libgsttag-1.0-0) \(>= ' ||
  fail "the armhf package does not depend on the tag library's package"
arm_path=usr/lib/arm-linux-gnueabihf/gstreamer-1.0/libgstexifmux.so
files=$(dpkg-deb -c "$armhf_deb" | awk '$1 !~ /^d/ { print $6 }')
echo "$files" | grep -qx "./$arm_path" || fail "no ./$arm_path in the armhf package"
stray=$(echo "$files" | grep -vx "./$arm_path" | grep -v "^\./usr/share/doc/$pkg/" || true)
[ -z "$stray" ] || fail "the armhf package also holds: $stray"
mkdir -p "$work/armhf/unpacked"
dpkg-deb -x "$armhf_deb" "$work/armhf/unpacked"
arm_so=$work/armhf/unpacked/$arm_path
readelf -h "$arm_so" | grep -E 'Class|Machine|Flags'
readelf -h "$arm_so" | grep -Eq 'Class: +ELF32' || fail "not 32-bit"
readelf -h "$arm_so" | grep -Eq 'Machine: +ARM$' || fail "not ARM"
readelf -h "$arm_so" | grep -q 'hard-float ABI' || fail "not hard-float"
tests/check_plugin.sh "$arm_so"

echo
echo "package: passed in $(( $(date +%s) - t0 ))s"
