// One fuzz input of a damaged file set for the verification, shared by the
// libFuzzer target (isam/fuzz/verify_fuzz.cpp) and by the replay test of the
// normal build (isam/verify_fuzz_test.cpp).
//
// Input layout:
//   0     u32    length D of the data file image (cut to what follows)
//   4     D      the data file "V.dat"
//   4+D   ...    the index file "V.idx" (the rest)
//
// The files are written to the current folder and verified as isamcheck
// does, then checked against their own indexes as the conversion checks an
// old table (with the definition stored in the data file, when it has one),
// with and without the line that judges an index not read whole.
// Any findings are allowed; a crash, a sanitizer report or a hang is a
// finding of the fuzzer, and so is a report that breaks its own limits
// (false).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_definition.h"
#include "isam/verify.h"
#include "platform/le.h"
#include "storage/header.h"

namespace isam::fuzz {

inline constexpr std::size_t kVerifyFuzzFindings = 50;

inline bool WriteWholeFile(const char* path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Packs a set's two file images into one input.
inline std::vector<std::uint8_t> MakeVerifyInput(std::span<const std::uint8_t> dat,
                                                 std::span<const std::uint8_t> idx) {
  std::vector<std::uint8_t> input(4);
  le::Store32(input.data(), static_cast<std::uint32_t>(dat.size()));
  input.insert(input.end(), dat.begin(), dat.end());
  input.insert(input.end(), idx.begin(), idx.end());
  return input;
}

// Runs one input in the current folder with an engine of its own. `sound`,
// when given, tells whether the verification found nothing.
inline bool RunVerifyInput(const std::uint8_t* data, std::size_t size, bool* sound = nullptr) {
  if (sound != nullptr) *sound = false;
  if (size < 4) return true;
  std::size_t datSize = le::Load32(data);
  if (datSize > size - 4) datSize = size - 4;
  if (!WriteWholeFile("V.dat", {data + 4, datSize}) ||
      !WriteWholeFile("V.idx", {data + 4 + datSize, size - 4 - datSize})) {
    return true;
  }
  bool ok = true;
  InitInstanceRegistry(0, 3);  // 125 once it is set up
  if (StartIsam(6, 250, 8) == 0) {
    VerifyReport report;
    VerifyFileSet("V", report, kVerifyFuzzFindings);
    ok = report.findings.size() <= kVerifyFuzzFindings && report.findings.size() <= report.findingCount;
    if (sound != nullptr) *sound = report.Sound();

    // The stored definition, as the caller's for the old-index match.
    IsamFileSpec dataOnly{};
    dataOnly.fileName = "V";
    dataOnly.fileNumber = -1;
    dataOnly.dataFileMode = storage::kModeReadOnly | storage::kModeIgnoreMarker;
    if (OpenIFile(&dataOnly) == 0) {
      std::vector<std::uint8_t> image;
      StoredFileSet stored;
      const bool decoded = ReadDefinitionSlot(dataOnly.openFileNumber, kSlotFileSet, image) == 0 &&
                           !image.empty() && DecodeFileSetImage(image, stored) == 0;
      CloseIsamFiles(&dataOnly);
      if (decoded) {
        IsamFileSpec spec = stored.spec;
        spec.fileName = "V";
        std::vector<OldIndexMismatch> mismatches;
        FindOldIndexMismatches(spec, mismatches);
        for (const OldIndexMismatch& m : mismatches) {
          if (m.record < 0 || m.indexes == 0 || (spec.indexCount < 32 && (m.indexes >> spec.indexCount) != 0))
            ok = false;
        }
        // As the conversion asks: an index judged not whole lists nothing,
        // one that reads whole lists what the match without the line lists.
        std::vector<OldIndexMismatch> judged;
        std::string notWhole;
        FindOldIndexMismatches(spec, judged, SetHolders::kHeldAlone, &notWhole);
        const auto same = [](const OldIndexMismatch& a, const OldIndexMismatch& b) {
          return a.record == b.record && a.indexes == b.indexes;
        };
        if (notWhole.empty()
                ? !std::equal(judged.begin(), judged.end(), mismatches.begin(), mismatches.end(), same)
                : !judged.empty()) {
          ok = false;
        }
      }
    }
  }
  StopAndUnregister();
  std::remove("V.dat");
  std::remove("V.idx");
  std::remove("ISAMSTAT.LOG");
  return ok;
}

}  // namespace isam::fuzz
