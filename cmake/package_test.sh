#!/usr/bin/env bash
# The packages' test:  package_test.sh BUILD_DIR VERSION PROGRAM...
# (PROGRAM...: the programs with a manual page, man/CMakeLists.txt)
# Makes the Debian packages of the build with CPack into a scratch folder,
# unpacks them there (dpkg -x, no install, no root), and then:
# - the programs' package holds the programs, their manual pages and the doc
#   folder, and carries the project's version;
# - the unpacked db2sample writes a sample practice and the unpacked
#   db2convert --console converts it (exit 0, every folder converted), and
#   the unpacked isamcheck finds a converted table sound;
# - a program of its own (package_test/) builds against the unpacked
#   development package, once with its CMake package and once with its
#   pkg-config file, and checks a converted table with the engine.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
shift 2
programs_listed=("$@")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/db2_package_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$scratch/packages" >"$scratch/cpack.out" 2>&1) ||
  { cat "$scratch/cpack.out" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
programs="$scratch/packages/db2convert_${version}_${arch}.deb"
development="$scratch/packages/db2isam-dev_${version}_${arch}.deb"
[ -f "$programs" ] || fail "no $(basename "$programs"): $(ls "$scratch/packages")"
[ -f "$development" ] || fail "no $(basename "$development"): $(ls "$scratch/packages")"
for deb in "$programs" "$development"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb") carries version $(dpkg-deb -f "$deb" Version)"
done

root="$scratch/root"
dpkg -x "$programs" "$root"
expected=(usr/share/man/man5/db2convert-files.5.gz usr/share/doc/db2convert/README.md)
for p in "${programs_listed[@]}"; do
  expected+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz")
done
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "the programs' package lacks /$f"
done
# Nothing in bin/ without its page.
for f in "$root"/usr/bin/*; do
  [ -f "$root/usr/share/man/man1/$(basename "$f").1.gz" ] || fail "/usr/bin/$(basename "$f") has no manual page"
done
[ "$("$root/usr/bin/db2convert" --version)" = "db2convert $version" ] || fail "db2convert --version"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/db2convert.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l db2convert.1.gz: $warnings"

"$root/usr/bin/db2sample" "$scratch/practice" --records 60 --facilities 1 >/dev/null
status=0
(cd "$scratch/practice" && env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/db2convert" --console --jobs 2 \
  >"$scratch/run.out" 2>&1) || status=$?
if [ "$status" -ne 0 ] || ! grep -qx 'Folders converted: 2 of 2' "$scratch/run.out" ||
   [ "$(tail -n 1 "$scratch/run.out")" != "Done: 2 of 2 folders converted" ]; then
  cat "$scratch/run.out" >&2
  fail "db2convert --console from the package ended with $status"
fi
(cd "$scratch/practice" && "$root/usr/bin/isamcheck" Patient >/dev/null) || fail "isamcheck Patient after the run"

dev="$scratch/dev"
dpkg -x "$development" "$dev"
[ -f "$dev/usr/include/db2isam/isam/isam.h" ] || fail "the development package lacks isam/isam.h"
# The public headers alone: nothing of the engine's own folders.
internal=$(cd "$dev/usr/include/db2isam" && find . -type f ! -path './isam/*')
[ -z "$internal" ] || fail "the development package holds internal headers: $internal"
cmake -S "$here/package_test" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$dev/usr" \
  -DCMAKE_BUILD_TYPE=Release >"$scratch/consumer.out" 2>&1 &&
  cmake --build "$scratch/consumer" >>"$scratch/consumer.out" 2>&1 ||
  { cat "$scratch/consumer.out" >&2; fail "a program built with find_package(db2isam)"; }
export PKG_CONFIG_PATH="$dev/usr/lib/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$scratch/consumer_pc" "$here/package_test/consumer.cpp" $(pkg-config --cflags --libs db2isam) ||
  fail "a program built with pkg-config db2isam"
for consumer in "$scratch/consumer/consumer" "$scratch/consumer_pc"; do
  (cd "$scratch/practice" && "$consumer" Patient) || fail "$consumer Patient"
done
echo "packages: $(basename "$programs") and $(basename "$development") unpacked and used"
