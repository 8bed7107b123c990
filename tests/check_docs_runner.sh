#!/bin/sh
# The documentation's command runner on small documents of its own: it must
# fail on any failing command of a block, keep one session per document,
# hold a block to its documented output, and refuse markers it cannot honour.
#   tests/check_docs_runner.sh SOURCE_ROOT
set -u
runner=$1/scripts/check-docs.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fence='```'

# doc NAME: the document on stdin, with FENCE standing for three backticks.
doc () { sed "s/FENCE/$fence/g" >"$tmp/$1.md"; }
# expect NAME pass|fail [TEXT]: the runner's verdict, and a line of its output.
expect () {
  out=$(CHECK_DOCS_DIR=$tmp/scratch-$1 "$runner" "$tmp/$1.md" 2>&1)
  rc=$?
  case $2 in
    pass) [ $rc = 0 ] || { echo "FAIL $1: runner failed:"; echo "$out"; status=1; } ;;
    fail) [ $rc != 0 ] || { echo "FAIL $1: runner passed:"; echo "$out"; status=1; } ;;
  esac
  if [ -n "${3:-}" ] && ! printf '%s\n' "$out" | grep -qF -- "$3"; then
    echo "FAIL $1: output lacks '$3':"; echo "$out"; status=1
  fi
}

doc middle <<'D'
FENCE sh
true
false
echo after
FENCE
D
expect middle fail "middle.md:1 (exit 1)"

doc session <<'D'
FENCE sh
export FROM_FIRST=yes
mkdir -p here && cd here && touch made
FENCE

FENCE bash
[ "$FROM_FIRST" = yes ] && [ -f made ]
FENCE
D
expect session pass "every run block passed"

doc copy <<'D'
FENCE sh
test -f meson.build && test -f scripts/check-docs.sh && test ! -e build
test "$HOME" != /root
FENCE
D
expect copy pass

# An expected block is the block's whole output, line for line.
doc output_ok <<'D'
FENCE sh
printf 'one\n\ntwo  \n' && echo three >&2
FENCE

<!-- doc-run: expect -->
FENCE text
one

two
three
FENCE
D
expect output_ok pass

doc output_gains <<'D'
FENCE sh
printf 'one\nnoise\ntwo\n'
FENCE

<!-- doc-run: expect -->
FENCE text
one
two
FENCE
D
expect output_gains fail "+noise"

doc output_loses <<'D'
FENCE sh
printf 'one\n'
FENCE

<!-- doc-run: expect -->
FENCE text
one
two
FENCE
D
expect output_loses fail "-two"

doc output_order <<'D'
FENCE sh
printf 'two\none\n'
FENCE

<!-- doc-run: expect -->
FENCE text
one
two
FENCE
D
expect output_order fail "is not the documented block"

# What changes from run to run is masked on both sides, and nothing more.
doc masked <<'D'
FENCE sh
echo "$PWD/out/a.jpg"
echo "Execution ended after 0:00:00.$(date +%N)"
echo "WARN x.cpp:$RANDOM:warn: y"
echo "captured $(date '+%Y-%m-%d %H:%M:%S.%N') +0000"
echo "Sub Sec Time Original           : $(date +%N | cut -c1-3)"
echo "$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')0000000000000001"
FENCE

<!-- doc-run: expect time id -->
FENCE text
/path/to/repo/out/a.jpg
Execution ended after 0:00:00.005317642
WARN FILE:LINE:warn: y
captured 2026-12-24 10:01:50.832 +0000
Sub Sec Time Original           : 832
2c94ecd219a5cc7b0000000000000001
FENCE
D
expect masked pass

doc unmasked <<'D'
FENCE sh
echo "captured $(date '+%Y-%m-%d %H:%M:%S')"
echo "2c94ecd219a5cc7b0000000000000002"
FENCE

<!-- doc-run: expect -->
FENCE text
captured 2026-12-24 10:01:50
2c94ecd219a5cc7b0000000000000001
FENCE
D
expect unmasked fail "-captured 2026-12-24 10:01:50"

doc shown_source <<'D'
FENCE sh
echo "WARN extra_entries.cpp:531:warn: y"
FENCE

<!-- doc-run: expect -->
FENCE text
WARN extra_entries.cpp:531:warn: y
FENCE
D
expect shown_source fail "write it as FILE(LINE) or FILE:LINE"

# Output shown right under a command is that command's, and checked.
doc unmarked_output <<'D'
FENCE sh
echo one
FENCE

FENCE text
two
FENCE
D
expect unmarked_output fail "mark it 'expect'"

doc no_such_mask <<'D'
FENCE sh
date
FENCE

<!-- doc-run: expect dates -->
FENCE text
Thu Dec 24 10:01:50 UTC 2026
FENCE
D
expect no_such_mask fail "no mask named dates"

doc skipped <<'D'
<!-- doc-run: skip needs the camera -->
FENCE sh
false
FENCE

<!-- doc-run: ci cross/run-armhf.sh -->
FENCE sh
false
FENCE
D
expect skipped pass "skipped: needs the camera"

doc typo <<'D'
<!-- doc-run: skp needs the camera -->
FENCE sh
true
FENCE
D
expect typo fail "malformed marker"

doc not_in_ci <<'D'
<!-- doc-run: ci scripts/bench.sh -->
FENCE sh
scripts/bench.sh
FENCE
D
expect not_in_ci fail "is not called from .ci/run"

doc no_reason <<'D'
<!-- doc-run: skip -->
FENCE sh
true
FENCE
D
expect no_reason fail "needs a script or a reason"

doc indented <<'D'
- a list item:

  FENCE sh
  echo indented | grep -qx indented
  false
  FENCE
D
expect indented fail "indented.md:3"

[ $status = 0 ] && echo "runner checks passed"
exit $status
