#!/bin/sh
# Mutation run: one small fault at a time in src/ and standin/ (a flipped
# comparison, a dropped negation, a constant off by one, a deleted
# statement, a swapped boolean return), each rebuilt in a copy of the tree
# under /tmp and put to the test suite with a time bound. Prints each
# mutant's fate, then killed / survived / timed out and the survivors.
# Takes minutes; not part of CI.
#   scripts/mutation.sh [-j JOBS] [-p TESTS_AT_ONCE] [-t SECONDS] [--only N,M]
#                       [--list] [--keep] [FILE_OR_FOLDER...]
set -eu
exec python3 "$(dirname "$0")/mutation.py" "$@"
