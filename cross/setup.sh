#!/bin/sh
# Installs what cross-building exifmux for Debian armhf and running its
# tests under qemu-arm needs. Safe to run again: it only touches apt when
# something is missing.
set -eu

# Programs come from the host; armhf brings only libraries, -dev packages
# and plugins (Multi-Arch: same), which install beside the host's.
host_packages="crossbuild-essential-armhf qemu-user-static pkg-config meson ninja-build"
armhf_packages="libgstreamer1.0-dev:armhf libglib2.0-dev:armhf libexif-dev:armhf
gstreamer1.0-plugins-base:armhf gstreamer1.0-plugins-good:armhf"

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi

apt_get () {
  $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"
}

missing=
for p in $host_packages $armhf_packages; do
  if ! dpkg-query -W -f '${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed; then
    missing="$missing $p"
  fi
done
if [ -z "$missing" ]; then
  echo "cross/setup.sh: everything is installed"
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
