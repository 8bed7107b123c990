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

doc output_ok <<'D'
FENCE sh
printf 'noise\none\nmore noise\ntwo\n'
FENCE

<!-- doc-run: expect -->
FENCE text
one
two
FENCE
D
expect output_ok pass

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
expect output_order fail "lacks the documented line"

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
