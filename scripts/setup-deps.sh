#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: installed packages are skipped, and the package lists are
# only refreshed when a missing package cannot be found in them.
set -eu

# One package a line; add what your part of the project needs. Names that
# every release has: clang, llvm and libclang-rt-dev are the release's own
# default toolchain (clang 14 on Debian 12, 19 on Debian 13), whose
# versioned packages they bring.
PACKAGES="
meson
ninja-build
pkg-config
g++
binutils
libglib2.0-dev
libgstreamer1.0-dev
libgstreamer-plugins-base1.0-dev
gstreamer1.0-tools
gstreamer1.0-plugins-base
gstreamer1.0-plugins-good
gstreamer1.0-plugins-bad
python3-gi
gir1.2-gstreamer-1.0
gir1.2-gst-plugins-base-1.0
libexif-dev
libimage-exiftool-perl
exiv2
valgrind
clang
libclang-rt-dev
llvm
tzdata
gcovr
debootstrap
"

arch=$(dpkg --print-architecture)

# Installed for this machine's architecture (or for all): a foreign-arch
# copy, as a cross-build setup brings, does not count.
installed () {
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$1" 2>/dev/null |
    grep -Eq "^($arch|all) ii"
}

has_candidate () {
  candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

missing=""
for p in $PACKAGES; do
  installed "$p" || missing="$missing $p"
done
if [ -z "$missing" ]; then
  echo "setup-deps: all packages installed"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

for p in $missing; do
  if ! has_candidate "$p"; then
    $SUDO apt-get update
    break
  fi
done

echo "setup-deps: installing$missing"
# shellcheck disable=SC2086  # the list is meant to split into words
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 \
  install -y --no-install-recommends $missing
