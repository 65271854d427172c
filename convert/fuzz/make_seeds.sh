#!/bin/sh
# Builds one old_file_fuzz input per table found in FOLDER (old files "T.dat"
# and "T.idx"), in OUT: the table's index in conversion order, the data
# file's length (32-bit little-endian), the data file, the index file.
#   convert/fuzz/make_seeds.sh testdata/old-practice /tmp/seeds
set -eu
folder=$1
out=$2
mkdir -p "$out"
i=0
for t in Account AccountArchive Appointment AppointmentArchive Bill BillArchive Condition CPT \
         Doctor EHR Patient PatientComments PatientCase; do
  if [ -f "$folder/$t.dat" ] && [ -f "$folder/$t.idx" ]; then
    n=$(wc -c < "$folder/$t.dat")
    {
      printf "$(printf '\\%03o' "$i")"
      printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))"
      cat "$folder/$t.dat" "$folder/$t.idx"
    } > "$out/$t"
  fi
  i=$((i + 1))
done
