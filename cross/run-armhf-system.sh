#!/bin/sh
# Boots Debian's armmp kernel under qemu-system-arm with the data-cache
# kernel module and runs the device tests and xmp_packet inside, from
# nothing to a test summary:
#
#   cross/run-armhf-system.sh [BUILD_DIR]
#
# BUILD_DIR is the armhf meson build (default build-armhf; made when
# missing). Kernel packages, module and initramfs go to BUILD_DIR/system.
# Exits non-zero on a failed test, a kernel oops or panic, or a timeout
# (SYSTEM_TIMEOUT seconds, default 600).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
builddir=${1:-$top/build-armhf}
case $builddir in
  /*) ;;
  *) builddir=$(pwd)/$builddir ;;
esac
sys=$builddir/system
timeout_s=${SYSTEM_TIMEOUT:-600}
triplet=arm-linux-gnueabihf

now () { date +%s.%N; }
since () { echo "$1 $2" | awk '{ printf "%.1f", $2 - $1 }'; }
say () { echo "run-armhf-system: $*"; }
die () { echo "run-armhf-system: $*" >&2; exit 1; }

t0=$(now)
sh "$top/cross/setup.sh"
# Host programs only: the emulator and the archiver of the initramfs.
missing=
for p in qemu-system-arm cpio; do
  if ! dpkg-query -W -f '${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  say "installing$missing"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 \
    install -y --no-install-recommends $missing
fi

# ---- the armhf build ----
if [ -f "$builddir/meson-private/coredata.dat" ]; then
  ninja -C "$builddir"
else
  meson setup "$builddir" "$top" --cross-file "$top/cross/armhf.txt"
  ninja -C "$builddir"
fi
t1=$(now)

# ---- kernel, headers and busybox: downloaded and unpacked, never installed ----
# Installing the armhf headers would pull an armhf compiler in place of the
# host's, so every package is only unpacked into one folder. Image and
# headers come from one version, so that the module's vermagic matches.
mkdir -p "$sys/debs"
candidate () { apt-cache policy "$1" | awk '/Candidate:/ { print $2 }'; }
version=$(candidate linux-image-armmp:armhf)
[ -n "$version" ] && [ "$version" != "(none)" ] ||
  die "no linux-image-armmp:armhf in the package lists"
image=$(apt-cache show "linux-image-armmp:armhf=$version" |
  sed -n 's/^Depends: \(linux-image-[^ ,]*-armmp\) .*/\1/p' | head -n 1)
kver=${image#linux-image-}
abi=${kver%-armmp}
[ -n "$image" ] || die "cannot tell the kernel of linux-image-armmp $version"
packages="$image:armhf=$version linux-headers-$kver:armhf=$version
linux-headers-$abi-common=$version linux-kbuild-${version%.*}=$version
busybox-static:armhf"
stamp="$sys/debs/stamp"
if [ "$(cat "$stamp" 2>/dev/null)" != "$packages" ]; then
  rm -rf "$sys/debs" "$sys/root"
  mkdir -p "$sys/debs" "$sys/root"
  # shellcheck disable=SC2086
  (cd "$sys/debs" && apt-get download $packages) ||
    die "cannot download$(echo " $packages" | tr '\n' ' ')"
  for deb in "$sys"/debs/*.deb; do
    dpkg-deb -x "$deb" "$sys/root"
  done
  # The headers name their common half by its installed path.
  sed -i "s|/usr/src/|$sys/root/usr/src/|" \
    "$sys/root/usr/src/linux-headers-$kver/Makefile"
  echo "$packages" > "$stamp"
fi
kdir=$sys/root/usr/src/linux-headers-$kver
vmlinuz=$sys/root/boot/vmlinuz-$kver
say "kernel $kver ($version)"

# ---- the module, built out of the source tree ----
rm -rf "$sys/module"
mkdir -p "$sys/module"
cp "$top"/driver/Kbuild "$top"/driver/*.c "$top"/driver/*.h "$sys/module/"
make -s -C "$kdir" M="$sys/module" ARCH=arm CROSS_COMPILE=$triplet- modules
module=$sys/module/datacache.ko
t2=$(now)

# ---- the initramfs ----
rd=$sys/initramfs
rm -rf "$rd"
mkdir -p "$rd/bin" "$rd/dev" "$rd/proc" "$rd/sys" "$rd/tmp" "$rd/usr/lib" \
  "$rd/tests" "$rd/fixtures" "$rd/etc"
ln -s usr/lib "$rd/lib"
cp "$sys/root/bin/busybox" "$rd/bin/busybox"
cp "$module" "$rd/datacache.ko"
cp "$top"/tests/fixtures/* "$rd/fixtures/"
mkdir -p "$rd/plugins" "$rd/usr/lib/$triplet/gstreamer-1.0"
cp "$builddir/src/libgstexifmux.so" "$rd/plugins/"
cp "$builddir/examples/exifmux-camera" "$rd/exifmux-camera"
# The stock elements of the camera's pipeline, appsrc for buffer_pool's,
# and jpegenc for xmp_packet's frames.
stock=/usr/lib/$triplet/gstreamer-1.0
for p in coreelements videotestsrc jpeg multifile app; do
  cp "$stock/libgst$p.so" "$rd/usr/lib/$triplet/gstreamer-1.0/"
done
# name in the guest:build file, in the order they run. The element tests
# go last: they set the clock to 2040, and files written from then on
# carry times that the 32-bit time_t of Debian's armhf GLib cannot stat.
tests="device_abi:tests/test_device_abi target_abi:tests/test_target_abi
plugin_load:tests/test_plugin_load buffer_pool:tests/test_buffer_pool
xmp_packet:tests/test_xmp_packet device_element:tests/test_device_element"
names=$(for t in $tests; do printf '%s ' "${t%%:*}"; done)
for t in $tests; do
  cp "$builddir/${t#*:}" "$rd/tests/${t%%:*}"
done

# Every library the programs and the plugin need, from their NEEDED
# entries, at the multiarch paths of a Debian armhf system.
libdirs="/usr/lib/$triplet /lib/$triplet"
needed () { $triplet-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue="$rd/plugins/libgstexifmux.so $rd/exifmux-camera $(ls "$rd"/tests/*)
$(ls "$rd/usr/lib/$triplet/gstreamer-1.0/"*)"
seen=" "
while [ -n "$queue" ]; do
  set -- $queue
  f=$1
  shift
  queue=$*
  for lib in $(needed "$f"); do
    case $seen in *" $lib "*) continue ;; esac
    seen="$seen$lib "
    found=
    for d in $libdirs; do
      if [ -e "$d/$lib" ]; then
        found=$d/$lib
        break
      fi
    done
    [ -n "$found" ] || die "$lib (needed by $(basename "$f")) not found"
    mkdir -p "$rd/usr/lib/$triplet"
    cp -L "$found" "$rd/usr/lib/$triplet/$lib"
    queue="$queue $rd/usr/lib/$triplet/$lib"
  done
done
interp=$($triplet-readelf -l "$rd/tests/device_abi" |
  sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
cp -L "/usr/lib/$triplet/$(basename "$interp")" "$rd/usr/lib/$triplet/"
ln -s "$triplet/$(basename "$interp")" "$rd/usr/lib/$(basename "$interp")"

cat > "$rd/init" <<EOF
#!/bin/busybox sh
# Runs once in the guest: the device tests, meson's way of reporting, off.
/bin/busybox --install -s /bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
# The tests set the clock to 2040. Debian 12's armhf GLib cannot stat a
# file whose access time is past 2038, so reads must not move them there.
mount -o remount,noatime /
echo "guest: uname -m: \$(uname -m), kernel \$(uname -r)"
echo "guest: insmod /datacache.ko"
insmod /datacache.ko || { echo "guest: insmod failed"; poweroff -f; }
dmesg | grep 'datacache' | sed 's/^/guest: /'

export HOME=/tmp TZ=UTC0 LD_LIBRARY_PATH=/usr/lib/$triplet
export GST_REGISTRY_1_0=/tmp/registry.bin GST_REGISTRY_FORK=no
export GST_PLUGIN_SYSTEM_PATH_1_0= GST_PLUGIN_PATH_1_0=
export EXIFMUX_PLUGIN=/plugins/libgstexifmux.so EXIFMUX_FIXTURES=/fixtures
export EXIFMUX_CAMERA=/exifmux-camera EXIFMUX_CAMERA_PLUGINS=$stock
export DATACACHE_MODULE=/datacache.ko CK_DEFAULT_TIMEOUT=120

uptime_cs () { read up idle < /proc/uptime; echo "\${up%.*}\${up#*.}"; }
total=\$(echo $names | wc -w)
n=0; ok=0; fail=0; skip=0
for t in $names; do
  n=\$((n + 1))
  echo "guest: start \$t"
  start=\$(uptime_cs)
  # buffer_pool's pipeline and xmp_packet's jpegenc take their stock
  # elements from the system path.
  plugins=
  case \$t in buffer_pool|xmp_packet) plugins=$stock ;; esac
  GST_PLUGIN_SYSTEM_PATH_1_0=\$plugins /tests/\$t > /tmp/\$t.log 2>&1
  rc=\$?
  end=\$(uptime_cs)
  cs=\$((end - start))
  case \$rc in
    0) result=OK; ok=\$((ok + 1)) ;;
    77) result=SKIP; skip=\$((skip + 1)) ;;
    *) result=FAIL; fail=\$((fail + 1)); sed 's/^/  | /' /tmp/\$t.log ;;
  esac
  printf '%d/%d exifmux:device / %-16s %-5s %d.%02ds\n' \$n \$total \$t \$result \\
    \$((cs / 100)) \$((cs % 100))
  grep -E '^[0-9]+%: Checks' /tmp/\$t.log | sed 's/^/  /'
done
echo
echo "Ok:                 \$ok"
echo "Fail:               \$fail"
echo "Skipped:            \$skip"
if dmesg | grep -qE 'Oops|BUG:|WARNING:|cut here'; then
  echo "guest: kernel trouble:"
  dmesg | grep -E -A20 'Oops|BUG:|WARNING:|cut here'
fi
echo "guest: done"
poweroff -f
EOF
chmod +x "$rd/init"
(cd "$rd" && find . | cpio -o -H newc --quiet | gzip -1) > "$sys/initramfs.cpio.gz"
t3=$(now)

# ---- the boot ----
log=$sys/console.log
say "booting $kver under qemu-system-arm (console in $log)"
status=0
timeout --foreground -k 5 "$timeout_s" qemu-system-arm -M virt -cpu cortex-a7 \
  -smp 2 -m 512 -nographic -no-reboot -nic none \
  -kernel "$vmlinuz" -initrd "$sys/initramfs.cpio.gz" \
  -append "console=ttyAMA0 rdinit=/init panic=-1 oops=panic panic_on_warn=1 loglevel=4" \
  < /dev/null > "$log" 2>&1 || status=$?
t4=$(now)
tr -d '\r\000' < "$log" > "$log.txt"
grep -a -E '^guest: (uname|insmod)|^guest: .*datacache|^[0-9]+/[0-9]+ |^  [0-9]+%|^  \||^(Ok|Fail|Skipped): |kernel trouble' \
  "$log.txt" || true

verdict=0
# A kernel that failed is reported whatever else happened: an oops can
# also be why a run hangs.
if grep -aqE 'Kernel panic|Internal error: Oops|kernel BUG|kernel trouble' "$log.txt"; then
  say "the kernel failed:"
  grep -a -E -A12 'Kernel panic|Internal error|kernel BUG|kernel trouble' "$log.txt" | head -n 40
  verdict=1
fi
last=$(grep -a '^guest: start ' "$log.txt" | tail -n 1 | sed 's/^guest: start //')
if [ -n "$last" ]; then
  where="in test $last"
elif grep -aq '^guest: ' "$log.txt"; then
  where="in the guest's init, before the first test"
else
  where="while the kernel booted"
fi
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  say "timed out after ${timeout_s}s $where; the console's last lines:"
  tail -n 15 "$log.txt" | sed 's/^/  /'
  verdict=1
elif ! grep -aq '^guest: done' "$log.txt"; then
  say "the guest stopped $where (qemu exit $status); the console's last lines:"
  tail -n 15 "$log.txt" | sed 's/^/  /'
  verdict=1
elif ! grep -aqx 'Fail:               0' "$log.txt" ||
     grep -aqx 'Ok:                 0' "$log.txt"; then
  verdict=1
fi

# The guest's results in meson's log format, for CI's closing count.
grep -a -E '^[0-9]+/[0-9]+ exifmux:device / ' "$log.txt" |
  awk '{ printf "{\"name\": \"%s\", \"result\": \"%s\"}\n", $4, $5 }' \
  > "$sys/testlog.json"

say "build $(since "$t0" "$t1")s," \
  "kernel+module $(since "$t1" "$t2")s," \
  "initramfs $(since "$t2" "$t3")s," \
  "boot+tests $(since "$t3" "$t4")s," \
  "total $(since "$t0" "$t4")s"
exit $verdict
