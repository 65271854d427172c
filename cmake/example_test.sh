#!/usr/bin/env bash
# The example's test:  example_test.sh BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINKER_FLAGS
# Installs the build's development files into a scratch prefix, builds
# examples/ against them, once with find_package(db2isam) and once with
# pkg-config, runs each in a folder of its own and compares its output with
# examples/patients.expected. CXX_FLAGS and LINKER_FLAGS are the build's own
# (a build with sanitizers needs them for its libraries).
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cxx=$3
cxxflags=$4
ldflags=$5
# shellcheck source=SCRIPTDIR/../testsupport/shell_test.sh
source "$source/testsupport/shell_test.sh" db2_example_test "FAIL:"

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" --component development >"$scratch/install.out" 2>&1 ||
  { cat "$scratch/install.out" >&2; fail "cmake --install --component development"; }
cmake -S "$source/examples" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$scratch/configure.out" 2>&1 && cmake --build "$scratch/cmake-build" >>"$scratch/configure.out" 2>&1 ||
  { cat "$scratch/configure.out" >&2; fail "examples/ built with find_package(db2isam)"; }

libdir=$(dirname "$(find "$prefix" -name db2isam.pc | head -n 1)")
# shellcheck disable=SC2086,SC2046
PKG_CONFIG_PATH="$libdir" "$cxx" -std=c++20 $cxxflags -o "$scratch/patients_pc" "$source/examples/patients.cpp" \
  $ldflags $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs db2isam) 2>"$scratch/pc.out" ||
  { cat "$scratch/pc.out" >&2; fail "examples/patients.cpp built with pkg-config db2isam"; }

for program in "$scratch/cmake-build/patients" "$scratch/patients_pc"; do
  run="$scratch/run-$(basename "$program")"
  mkdir "$run"
  status=0
  (cd "$run" && "$program" >"$run.out" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { cat "$run.out" >&2; fail "$program ended with $status"; }
  diff -u "$source/examples/patients.expected" "$run.out" >&2 || fail "$program printed other lines"
  [ -f "$run/Patients.dat" ] && [ -f "$run/Patients.idx" ] || fail "$program left no Patients.dat/.idx"
done
echo "examples/patients built against the installed package (CMake and pkg-config) and run"
