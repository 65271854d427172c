// One fuzz input of damaged old table files, shared by the libFuzzer target
// (convert/fuzz/old_file_fuzz.cpp) and by the replay test of the normal build
// (convert/old_file_replay_test.cpp).
//
// Input layout:
//   0     u8     table: index into the thirteen tables (taken modulo 13)
//   1     u32    length D of the data file image (cut to what follows)
//   5     D      the data file "T.dat"
//   5+D   ...    the index file "T.idx" (the rest)
//
// The files are written to the current folder and given to what the
// conversion does with an old table: the stored file-set name check of the
// run (a read-only open and "FC!DEF" slot 0), the match of the old records
// with their own indexes, OpenIFile with the table's old
// definition, the transaction-types resource, the physical walk and the live
// record count, and the close. Any answer is allowed; a crash or a sanitizer
// report is a finding, and so is a walk that does not end (false).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "convert/run.h"
#include "convert/table_conversion.h"
#include "convert/tables.h"
#include "isam/isam.h"
#include "platform/le.h"

namespace convert_fuzz {

inline bool WriteWhole(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Packs a table's two file images into one input.
inline std::vector<std::uint8_t> MakeInput(std::uint8_t table, std::span<const std::uint8_t> dat,
                                           std::span<const std::uint8_t> idx) {
  std::vector<std::uint8_t> input(5);
  input[0] = table;
  le::Store32(input.data() + 1, static_cast<std::uint32_t>(dat.size()));
  input.insert(input.end(), dat.begin(), dat.end());
  input.insert(input.end(), idx.begin(), idx.end());
  return input;
}

// Runs one input in the current folder with an engine of its own; false when
// the walk did not end. `walked`, when given, tells whether the old set
// opened and was walked.
inline bool RunOldFileInput(const std::uint8_t* data, std::size_t size, bool* walked = nullptr) {
  if (walked != nullptr) *walked = false;
  if (size < 5) return true;
  const std::span<const TableDefinition* const> tables = AllTableDefinitions();
  const TableDefinition& def = *tables[data[0] % tables.size()];
  std::size_t datSize = le::Load32(data + 1);
  if (datSize > size - 5) datSize = size - 5;
  const std::string table = def.table;
  const std::string datName = table + ".dat", idxName = table + ".idx";
  if (!WriteWhole(datName, {data + 5, datSize}) ||
      !WriteWhole(idxName, {data + 5 + datSize, size - 5 - datSize})) {
    return true;
  }

  InitInstanceRegistry(0, 3);  // 125 once it is set up
  bool ended = true;
  if (StartIsam(6, 250, 8) == 0) {
    (void)StoredFileSetName(table);

    IsamFileSpec spec = *def.oldSet;
    spec.fileName = table.c_str();
    spec.fileNumber = -1;
    // The match of the old records with their own indexes, as before each
    // table (an index that cannot be read whole judged once).
    std::vector<isam::OldIndexMismatch> mismatches;
    std::string notWhole;
    (void)isam::FindOldIndexMismatches(spec, mismatches, isam::SetHolders::kHeldAlone, &notWhole);
    if (OpenIFile(&spec) == 0) {
      if (walked != nullptr) *walked = true;
      const std::int16_t d = spec.openFileNumber;
      std::array<std::uint8_t, 3932> resource{};
      le::Store32(resource.data(), 99999);
      le::Store32(resource.data() + 4, 100);
      (void)GetResource(d, resource.data(), resource.data(), resource.size(), 2);

      // Each step moves on by at least one record slot, so a walk longer
      // than the file has slots does not end.
      std::array<std::uint8_t, kMaxOldRecordLength> record{};
      const std::size_t slots = datSize / (spec.recordLength != 0 ? spec.recordLength : 1) + 2;
      std::size_t steps = 0;
      IsamError read = FirstIsamRecord(d, record.data());
      while (read == 0 && ended) {
        ended = ++steps <= slots;
        read = NextIsamRecord(d, record.data());
      }
      std::uint64_t count = 0;
      (void)GetLiveRecordCount(d, &count);
      CloseIsamFiles(&spec);
    }
  }
  isam::StopAndUnregister();
  std::remove(datName.c_str());
  std::remove(idxName.c_str());
  std::remove("ISAMSTAT.LOG");
  return ended;
}

}  // namespace convert_fuzz
