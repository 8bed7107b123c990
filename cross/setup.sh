#!/bin/sh
# Installs what cross-building exifmux for Debian armhf and running its
# tests under qemu-arm needs. Safe to run again: it only touches apt when
# something is missing, and the sysroot only when its version changed.
set -eu

# Programs come from the host; armhf brings only libraries, -dev packages
# and plugins (Multi-Arch: same), which install beside the host's.
host_packages="crossbuild-essential-armhf qemu-user-static pkg-config meson ninja-build"
armhf_packages="libgstreamer1.0-dev:armhf libglib2.0-dev:armhf libexif-dev:armhf
libgstreamer-plugins-base1.0-0:armhf
gstreamer1.0-plugins-base:armhf gstreamer1.0-plugins-good:armhf"
# plugins-base's -dev package (tag and allocator libraries) is single-arch:
# its armhf copy would replace the host's. It is unpacked into a sysroot of
# its own instead, which cross/armhf.txt names to pkg-config.
sysroot=/opt/exifmux/sysroot-armhf
triplet=arm-linux-gnueabihf

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi

apt_get () {
  $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# The -dev package of the very version of the armhf runtime libraries, so
# that what is linked against is what runs. Its .pc files say prefix=/usr:
# rewritten to the sysroot, so its headers come from there; its .so links
# point at the installed armhf libraries. A library that is not installed
# (GL) goes with its .pc file, so that pkg-config does not claim it.
make_sysroot () {
  version=$(dpkg-query -W -f '${Version}' libgstreamer-plugins-base1.0-0:armhf)
  if [ "$(cat "$sysroot/stamp" 2>/dev/null)" = "$version" ]; then
    echo "cross/setup.sh: sysroot $sysroot has plugins-base $version"
    return 0
  fi
  echo "cross/setup.sh: unpacking libgstreamer-plugins-base1.0-dev:armhf $version into $sysroot"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Root's download would run as _apt, which cannot write to mktemp's folder.
  sandbox=
  [ "$(id -u)" -ne 0 ] || sandbox="-o APT::Sandbox::User=root"
  # shellcheck disable=SC2086
  (cd "$work" && apt-get $sandbox download \
    "libgstreamer-plugins-base1.0-dev:armhf=$version") >/dev/null
  mkdir "$work/root"
  dpkg-deb -x "$work"/*.deb "$work/root"
  pc=$work/root/usr/lib/$triplet/pkgconfig
  sed -i "s|^prefix=/usr\$|prefix=$sysroot/usr|" "$pc"/*.pc
  for f in "$pc"/*.pc; do
    if ! grep -qx "prefix=$sysroot/usr" "$f"; then
      echo "cross/setup.sh: $f has no prefix=/usr line" >&2
      exit 1
    fi
  done
  for l in "$work/root/usr/lib/$triplet"/*.so; do
    target=/usr/lib/$triplet/$(readlink "$l")
    if [ -e "$target" ]; then
      ln -sf "$target" "$l"
    else
      name=$(basename "$l" .so)
      rm -f "$l" "$pc/gstreamer-${name#libgst}.pc"
    fi
  done
  echo "$version" > "$work/root/stamp"
  # Swapped in whole: a build never sees half a sysroot.
  $SUDO mkdir -p "$(dirname "$sysroot")"
  $SUDO rm -rf "$sysroot.old"
  if [ -e "$sysroot" ]; then
    $SUDO mv "$sysroot" "$sysroot.old"
  fi
  $SUDO mv "$work/root" "$sysroot"
  $SUDO rm -rf "$sysroot.old"
}

missing=
for p in $host_packages $armhf_packages; do
  if ! dpkg-query -W -f '${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed; then
    missing="$missing $p"
  fi
done
if [ -z "$missing" ]; then
  echo "cross/setup.sh: everything is installed"
  make_sysroot
  exit 0
fi
echo "cross/setup.sh: installing$missing"

need_update=
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  need_update=1
fi
# Without armhf package lists apt knows no :armhf package.
if ! ls /var/lib/apt/lists/*_binary-armhf_Packages* >/dev/null 2>&1; then
  need_update=1
fi
if [ -n "$need_update" ]; then
  apt_get update
fi

# A removal here would mean an armhf package displacing a host program:
# refuse rather than break the host's GStreamer tools.
if apt_get -s install --no-install-recommends $missing | grep -q '^Remv '; then
  echo "cross/setup.sh: installing$missing would remove host packages:" >&2
  apt_get -s install --no-install-recommends $missing | grep '^Remv ' >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive apt_get install -y --no-install-recommends $missing

# The host's own GStreamer must still be the host's.
for tool in gst-inspect-1.0 gst-launch-1.0; do
  if command -v "$tool" >/dev/null 2>&1 && ! "$tool" --version >/dev/null 2>&1; then
    echo "cross/setup.sh: host $tool no longer runs" >&2
    exit 1
  fi
done

make_sysroot
