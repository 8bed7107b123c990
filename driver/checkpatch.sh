#!/bin/sh
# Checks the module's sources with the kernel's own checkpatch.pl, taken
# from Debian's linux-source package (downloaded and unpacked, never
# installed):
#
#   driver/checkpatch.sh [WORK_DIR]
#
# WORK_DIR (default build-checkpatch) keeps the script between runs.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build-checkpatch}
case $work in
  /*) ;;
  *) work=$(pwd)/$work ;;
esac

package=linux-source-6.1
version=$(apt-cache policy "$package" | awk '/Candidate:/ { print $2 }')
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  echo "driver/checkpatch.sh: no $package in the package lists" >&2
  exit 1
fi
if [ "$(cat "$work/stamp" 2>/dev/null)" != "$package=$version" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get download "$package=$version")
  # The script and the word lists it reads beside itself.
  dpkg-deb --fsys-tarfile "$work"/${package}_*.deb |
    tar -xO ./usr/src/$package.tar.xz | xz -dc |
    tar -x -C "$work" --strip-components=1 "$package/scripts/checkpatch.pl" \
      "$package/scripts/spelling.txt" "$package/scripts/const_structs.checkpatch"
  rm -f "$work"/*.deb
  echo "$package=$version" > "$work/stamp"
fi

cd "$work"
perl scripts/checkpatch.pl --no-tree --strict --summary-file -f \
  "$top"/driver/*.c "$top"/driver/*.h
