#!/bin/bash
# The README's test command on Debian 13 (trixie, GStreamer 1.26), as a new
# user of that release would run it: in a root made with debootstrap from
# this machine's own package mirror, an unprivileged user with sudo gets a
# copy of the tree (tracked files and untracked ones that are not ignored)
# and runs scripts/test.sh, which installs what it needs; then the
# differential fuzz target runs there for FUZZ_SECONDS.
#   scripts/test-debian13.sh [COMMAND...]     (as root)
# COMMAND, when given, runs there after them, in the tree's copy as the
# same user: FUZZ_SECONDS=0 scripts/test-debian13.sh scripts/bench.sh --timing
# Environment: TRIXIE_ROOT (default /var/cache/exifmux/trixie-root, outside
# the clone so that fresh clones on one machine share it), FUZZ_SECONDS
# (default 60, 0 for none).
# The root is made once and reused; its packages persist between runs, the
# tree and its build are made anew each time. Mounts live in a private mount
# namespace and are taken down on exit. A first run takes a few minutes
# more for debootstrap and the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
root=${TRIXIE_ROOT:-/var/cache/exifmux/trixie-root}
fuzz_seconds=${FUZZ_SECONDS:-60}
suite=trixie
user=builder
home=/home/$user

[ "$(id -u)" -eq 0 ] || { echo "test-debian13: run as root (debootstrap, chroot, mounts)"; exit 1; }

# The first Debian archive this machine's apt is configured with, from a
# deb822 .sources file or sources.list; security archives are skipped.
mirror () {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; suites = ""; deb = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:.*(^|[ \t])deb([ \t]|$)/) deb = 1
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris); sub(/[ \t].*/, "", uris) }
          if ($i ~ /^Suites:/) suites = $i
        }
        if (deb && uris != "" && suites !~ /-security/) { print uris; exit }
      }' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" && $3 !~ /-security/ {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit }
      }' /etc/apt/sources.list
  fi
}

mkdir -p "$(dirname "$root")"
exec 8>"$root.lock"
flock 8

if [ ! -f "$root/.exifmux-root" ]; then
  command -v debootstrap >/dev/null || scripts/setup-deps.sh
  url=$(mirror | head -n 1)
  [ -n "$url" ] || { echo "test-debian13: no Debian mirror in /etc/apt"; exit 1; }
  echo "test-debian13: making a $suite root in $root from $url"
  rm -rf "$root"
  debootstrap --variant=minbase --include=sudo,git,ca-certificates \
    "$suite" "$root" "$url" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 20 "$root.debootstrap.log"; exit 1; }
  chroot "$root" useradd --create-home --shell /bin/bash "$user"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
  chmod 0440 "$root/etc/sudoers.d/$user"
  touch "$root/.exifmux-root"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
# sudo resolves the host's name.
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"

# The tree as a clone of it would hold it: tracked files (as they are in
# the worktree) and untracked ones that are not ignored.
rm -rf "$root$home/exifmux"
mkdir "$root$home/exifmux"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -C "$root$home/exifmux" -xf -
chroot "$root" chown -R "$user:$user" "$home/exifmux"

# Inside a private mount namespace the mounts cannot reach the host's, and
# they go with it however this script ends; the trap takes them down in
# order all the same.
command=
[ $# -eq 0 ] || command=$(printf '%q ' "$@")
export root home user fuzz_seconds command
exec unshare --mount --propagation private bash -euo pipefail -c '
  mounted=()
  cleanup () {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || true; done
  }
  trap cleanup EXIT
  mnt () { mount "$@"; mounted+=("${@: -1}"); }
  mnt -t proc proc "$root/proc"
  mnt -t sysfs sysfs "$root/sys"
  mnt --bind /dev "$root/dev"
  mnt -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  mnt -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mnt -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  as_user () {
    chroot "$root" runuser -u "$user" -- env -i HOME="$home" USER="$user" \
      LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin TERM=dumb \
      bash -o pipefail -c "cd $home/exifmux && $1"
  }
  echo "test-debian13: $(chroot "$root" cat /etc/debian_version), scripts/test.sh as $user"
  as_user "scripts/test.sh"
  echo "test-debian13: GStreamer $(chroot "$root" pkg-config --modversion gstreamer-1.0)"
  if [ "$fuzz_seconds" -gt 0 ]; then
    # Its summary, or what it found.
    as_user "FUZZ_TARGET=exifmux_diff_fuzzer fuzz/run.sh $fuzz_seconds >build-fuzz.log 2>&1 \
      && tail -n 3 build-fuzz.log || { s=\$?; grep -E \"check failed|ERROR|SUMMARY|artifact\" \
      build-fuzz.log | head -n 8; exit \$s; }"
  fi
  [ -z "$command" ] || as_user "$command"
'
