#!/bin/sh
# Builds one verify_fuzz input per file set found in FOLDER ("T.dat" beside
# "T.idx"), in OUT: the data file's length (32-bit little-endian), the data
# file, the index file.
#   isam/fuzz/make_verify_seeds.sh testdata/old-practice /tmp/seeds
set -eu
folder=$1
out=$2
mkdir -p "$out"
for dat in "$folder"/*.dat; do
  [ -f "$dat" ] || continue
  base=${dat%.dat}
  [ -f "$base.idx" ] || continue
  n=$(wc -c < "$dat")
  {
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))"
    cat "$dat" "$base.idx"
  } > "$out/$(basename "$base")"
done
