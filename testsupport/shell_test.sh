# shellcheck shell=bash
# The start every shell test shares, sourced after `set -euo pipefail`:
#   source testsupport/shell_test.sh NAME PREFIX
# Makes $scratch, a fresh folder NAME.XXXXXX under $TMPDIR (or /tmp) that is
# removed when the test ends, and `fail MESSAGE...`, which prints
# "PREFIX MESSAGE..." on stderr and ends the test with status 1.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail_prefix=$2
fail() {
  echo "$fail_prefix $*" >&2
  exit 1
}
