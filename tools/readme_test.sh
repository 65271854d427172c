#!/usr/bin/env bash
# The README's commands for the people who install and run the programs, as
# written, on a build: the install into a prefix, with every program it puts
# into bin/ among what scripts/demo builds (so that the install works right
# after the demo, when nothing else is built); each installed program's
# version and help; and a sample written, converted, checked and dumped with
# the installed programs.
#
#   readme_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
source_dir=$1
build_dir=$2
version=$3
# shellcheck source=SCRIPTDIR/../testsupport/shell_test.sh
source "$source_dir/testsupport/shell_test.sh" readme_test "readme test:"

# What scripts/demo builds must make every file the install copies.
targets=$(sed -n 's/^cmake --build --preset release --target //p' "$source_dir/scripts/demo")
[ -n "$targets" ] || fail "scripts/demo names no targets to build"
# shellcheck disable=SC2086
commands=$(ninja -C "$build_dir" -t commands $targets)
cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log" || fail "cmake --install failed"
bin=$scratch/prefix/bin
for program in "$bin"/*; do
  name=$(basename "$program")
  grep -q -- "-o [^ ]*/$name " <<<"$commands" ||
    fail "the install puts $name into bin/, but scripts/demo does not build it ($targets)"
done

for name in db2convert db2sample isamdump isamcheck; do
  [ -x "$bin/$name" ] || fail "the install put no $name into bin/"
  for option in -V --version; do
    shown=$("$bin/$name" "$option") || fail "$name $option failed"
    [ "$shown" = "$name $version" ] || fail "$name $option printed \"$shown\", not \"$name $version\""
  done
  "$bin/$name" --help >/dev/null || fail "$name --help failed"
done

"$bin/db2sample" "$scratch/practice" --records 40 --facilities 1 --seed 3 >/dev/null 2>&1 ||
  fail "db2sample could not write a sample"
if "$bin/db2sample" "$scratch/practice" --records 40 >/dev/null 2>"$scratch/again"; then
  fail "db2sample wrote into a folder that holds a sample"
fi
grep -q "Account.dat already exists" "$scratch/again" || fail "db2sample into a sample said: $(cat "$scratch/again")"

cd "$scratch/practice"
"$bin/isamcheck" Patient >/dev/null || fail "isamcheck Patient found the sample unsound"
"$bin/isamdump" Patient --index 1 >/dev/null || fail "isamdump Patient --index 1 failed"
env -u DISPLAY -u WAYLAND_DISPLAY "$bin/db2convert" --console >"$scratch/run.log" 2>&1 ||
  fail "db2convert --console failed: $(tail -n 5 "$scratch/run.log")"
for table in Account Patient.dat NORTH.FAC/PatientCase.idx; do
  "$bin/isamcheck" "$table" >/dev/null || fail "isamcheck $table found the converted table unsound"
done
"$bin/isamdump" Patient --index 2 >/dev/null || fail "isamdump of the converted Patient failed"
status=0
"$bin/isamcheck" Missing 2>"$scratch/missing" || status=$?
[ "$status" = 2 ] || fail "isamcheck of a missing set exited $status, not 2"
grep -q "Missing.dat cannot be opened: the file does not exist" "$scratch/missing" ||
  fail "isamcheck of a missing set said: $(cat "$scratch/missing")"
