#!/bin/sh
# The example application's options, C or Python alike: each bad value is
# refused with exit status 2 and a message that names the option, and the
# edges of each range are accepted. Rows about an option the program does
# not have (the Python one has no --thumbnail) are left out.
#   check_example_args.sh OUTDIR PROGRAM [ARG...]
set -u
out=$1
shift
status=0
fail() { echo "FAIL: $*"; status=1; }
help=$("$@" --help 2>&1)

# Arguments (one word each: no spaces), then the message expected on stderr.
while IFS='|' read -r args message; do
  [ -n "$args" ] || continue
  option=${args%%[= ]*}
  case $help in
    *"$option"*) ;;
    *) echo "skip: $args (no $option)"; continue ;;
  esac
  # shellcheck disable=SC2086 # the arguments are words of their own
  err=$("$@" $args --output "$out" 2>&1 >/dev/null)
  got=$?
  [ "$got" -eq 2 ] || fail "$args: exit status $got, not 2"
  case $err in
    *"$message"*) echo "ok: $args: $message" ;;
    *) fail "$args: said '$err', not '$message'" ;;
  esac
done <<'EOF'
--frames=0|--frames must be 1 or more, not 0
--frames=-3|--frames must be 1 or more, not -3
--frames=abc|--frames
--channel=3|--channel must be 0, 1 or 2, not 3
--channel=-1|--channel must be 0, 1 or 2, not -1
--resolution=abc|--resolution must be WxH, such as 640x480, not 'abc'
--resolution=640x|--resolution must be WxH, such as 640x480, not '640x'
--resolution=-1x5|--resolution must be WxH, such as 640x480, not '-1x5'
--resolution=0x480|--resolution must be WxH, such as 640x480, not '0x480'
--resolution=65536x480|--resolution must be WxH, such as 640x480, not '65536x480'
--resolution=640x480x2|--resolution must be WxH, such as 640x480, not '640x480x2'
--thumbnail=160|--thumbnail must be WxH, such as 160x120, not '160'
--thumbnail=0x0|--thumbnail must be WxH, such as 160x120, not '0x0'
--latitude=100|--latitude must be from -90 to 90, not 100
--latitude=-90.5|--latitude must be from -90 to 90, not -90.5
--latitude=nan|--latitude must be from -90 to 90, not nan
--longitude=180.5|--longitude must be from -180 to 180, not 180.5
--longitude=-200|--longitude must be from -180 to 180, not -200
--direction=-1|--direction must be from 0 up to 360, not -1
--direction=360|--direction must be from 0 up to 360, not 360
--direction=abc|--direction
--speed=-1|--speed must be from 0 to 1000, not -1
--speed=nan|--speed must be from 0 to 1000, not nan
--heading=360|--heading must be from 0 up to 360, not 360
--heading=-0.5|--heading must be from 0 up to 360, not -0.5
EOF

# Bus warnings, said on stderr as gst-launch-1.0 says them: a camera whose
# driver is missing still writes its frames, and says why they lack
# exposure, once. The stand-in plays the driver, there or missing.
# Environment, then --channel, then the warning's words ("" for none).
if [ -n "${DATACACHE_STANDIN:-}" ]; then
  element=/GstPipeline:pipeline0/GstExifMux:exif
  while IFS='|' read -r env channel warning; do
    [ -n "$channel" ] || continue
    # shellcheck disable=SC2086 # the assignments are words of their own
    err=$(env $env LD_PRELOAD="$DATACACHE_STANDIN" \
      ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
      "$@" --frames=2 --resolution=64x48 --channel="$channel" --output "$out" 2>&1 >/dev/null)
    got=$?
    [ "$got" -eq 0 ] || fail "$env channel $channel: exit status $got: $err"
    said=$(printf '%s\n' "$err" | grep -c '^WARNING: ')
    if [ -z "$warning" ]; then
      [ "$said" -eq 0 ] || fail "$env channel $channel: warned: $err"
      echo "ok: $env channel $channel: no warning"
      continue
    fi
    [ "$said" -eq 1 ] || fail "$env channel $channel: $said warnings, not 1: $err"
    printf '%s\n' "$err" | grep -qxF "WARNING: from element $element: $warning" ||
      fail "$env channel $channel: said '$err', not '$warning'"
    printf '%s\n' "$err" | grep -qx 'Additional debug info:' ||
      fail "$env channel $channel: no 'Additional debug info:' in '$err'"
    printf '%s\n' "$err" |
      grep -qxF "sensor channel $channel: frames get no exposure entries until the device answers" ||
      fail "$env channel $channel: no debug info in '$err'"
    echo "ok: $env channel $channel: $warning"
  done <<'EOF'
DATACACHE_STANDIN_FAIL_OPEN=all|1|Data-cache device /dev/datacache0 cannot be opened: No such file or directory
DATACACHE_STANDIN_FAIL_OPEN=all|2|Data-cache device /dev/datacache1 cannot be opened: No such file or directory
DATACACHE_STANDIN_FAIL_REGISTER=all|0|Data-cache device /dev/datacache0 refused the registration: Input/output error
DATACACHE_STANDIN_LOG=/dev/null|1|
EOF
fi

# The edges themselves are good values; a direction is below 360, as the
# element takes it.
if ! err=$("$@" --frames=1 --channel=2 --latitude=-90 --longitude=180 --direction=359.99 \
    --speed=1000 --heading=359.99 \
    --resolution=64x48 --output "$out" 2>&1 >/dev/null); then
  fail "the edges of the ranges are refused: $err"
fi
exit $status
