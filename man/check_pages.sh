#!/usr/bin/env bash
# The manual pages' test:
#   check_pages.sh VERSION SOURCE_DIR PAGE_DIR PAGE... -- PROGRAM=PATH...
# - every built page (PAGE_DIR/PAGE, roff) renders with `man -l` without a
#   warning;
# - each program's --help names exactly the options that the OPTIONS section
#   of its page (SOURCE_DIR/PROGRAM.1.scd) describes: an option is a word
#   that starts with "-" or "--" and a letter, taken from the whole --help
#   text and from the entries' first lines of the page;
# - a program whose --help names --version prints "PROGRAM VERSION" for it.
set -uo pipefail
version=$1
source_dir=$2
page_dir=$3
shift 3
pages=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  pages+=("$1")
  shift
done
[ $# -gt 0 ] && shift
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The options named in text on stdin, one per line, sorted, each once.
options_in() {
  sed 's/[*_\\]//g' | grep -oE '(^|[][ |,(])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[][ |,(]//' | sort -u
}

# The first lines of the entries of the page's OPTIONS section (scdoc: an
# entry's first line starts in column 1, its text is indented by a tab).
page_option_lines() {
  awk '/^# /{inside = ($0 == "# OPTIONS"); next} inside && /^[^\t;]/' "$1"
}

for page in "${pages[@]}"; do
  file="$page_dir/$page"
  if [ ! -s "$file" ]; then
    fail "$page was not built ($file)"
    continue
  fi
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  if [ $? -ne 0 ] || [ -n "$warnings" ]; then
    fail "man -l $page: ${warnings:-exit status not 0}"
  fi
done

for entry in "$@"; do
  name=${entry%%=*}
  path=${entry#*=}
  source="$source_dir/$name.1.scd"
  if [ ! -f "$source" ]; then
    fail "$name has no manual page $source"
    continue
  fi
  help=$("$path" --help 2>&1)
  if [ $? -ne 0 ]; then
    fail "$name --help did not exit 0"
    continue
  fi
  in_help=$(options_in <<<"$help")
  in_page=$(page_option_lines "$source" | options_in)
  only_help=$(comm -23 <(echo "$in_help") <(echo "$in_page") | tr '\n' ' ')
  only_page=$(comm -13 <(echo "$in_help") <(echo "$in_page") | tr '\n' ' ')
  if [ -n "${only_help// /}" ]; then
    fail "$name --help names ${only_help}which the OPTIONS of $name.1.scd do not describe"
  fi
  if [ -n "${only_page// /}" ]; then
    fail "the OPTIONS of $name.1.scd describe ${only_page}which $name --help does not name"
  fi
  if grep -qx -- '--version' <<<"$in_help"; then
    shown=$("$path" --version 2>&1)
    [ "$shown" = "$name $version" ] || fail "$name --version printed \"$shown\", not \"$name $version\""
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "manual pages: ${#pages[@]} rendered, $# programs' options compared"
