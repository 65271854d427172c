// conversion_profile DIR [TABLE]: converts TABLE (or, without it, the whole
// folder) in DIR, which it changes: for running one conversion under a
// profiler (valgrind --tool=callgrind, strace -c) on a copy of the old tables.
// DB2_BLOCK_CACHE_KIB sets the engine's block cache (0 turns it off);
// DB2_FIXED_CLOCK pins the time written into the headers, so that the files
// of two runs can be compared byte for byte. DB2_INDEX_BUFFERS sets the
// number of node buffers (6, as the conversion has them; another number
// writes trees of another shape, for experiments only). DB2_JOBS=N converts
// the whole folder as the program runs it, N tables side by side, with
// the run's memory at DB2_BLOCK_CACHE_KIB (or the default).
// DB2_CHECKS=1 with a TABLE runs the conversion's checks of that table
// alone instead (the old set against its own indexes; then the new set
// "_TABLE", when there is one, verified), each timed on stderr;
// DB2_CHECK_READ_KIB sets the index file each check keeps.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "convert/run.h"
#include "convert/tables.h"
#include "isam/isam.h"
#include "storage/block_cache.h"
#include "storage/files.h"

int main(int argc, char** argv) {
  if (argc < 2 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "Usage: conversion_profile DIR [TABLE]\n");
    return 2;
  }
  if (const char* kib = std::getenv("DB2_BLOCK_CACHE_KIB"); kib != nullptr && *kib != '\0') {
    storage::SetBlockCacheLimit(std::strtoull(kib, nullptr, 10) * 1024);
  }
  if (const char* fixed = std::getenv("DB2_FIXED_CLOCK"); fixed != nullptr && *fixed != '\0') {
    storage::SetFileClock([] { return std::uint32_t{1'700'000'000u}; });
  }
  std::int16_t buffers = 6;
  if (const char* n = std::getenv("DB2_INDEX_BUFFERS"); n != nullptr && *n != '\0') {
    buffers = static_cast<std::int16_t>(std::atoi(n));
  }
  if (const char* jobs = std::getenv("DB2_JOBS"); jobs != nullptr && *jobs != '\0' && argc < 3) {
    RunOptions options;
    options.engine = {&InitInstanceRegistry, &StartIsam, &StopIsam, &SetIsamLockMode};
    options.steps = AllTableSteps();
    options.jobs = std::atoi(jobs);
    const bool converted = RunConversion(options);
    std::printf("%s\n", converted ? "converted" : "FAILED");
    return converted ? 0 : 1;
  }
  if (InitInstanceRegistry(0, 3) != 0 || StartIsam(buffers, 250, 8) != 0) return 1;
  if (const char* kib = std::getenv("DB2_CHECK_READ_KIB"); kib != nullptr && *kib != '\0') {
    isam::SetCheckReadBytes(std::strtoull(kib, nullptr, 10) * 1024);
  }
  if (const char* checks = std::getenv("DB2_CHECKS"); checks != nullptr && *checks != '\0' && argc >= 3) {
    const TableDefinition* d = FindTableDefinition(argv[2]);
    if (d == nullptr) return 2;
    IsamFileSpec spec = *d->oldSet;
    spec.fileName = d->table;
    spec.fileNumber = -1;
    const auto seconds = [](auto since) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<isam::OldIndexMismatch> mismatches;
    isam::FindOldIndexMismatches(spec, mismatches);
    std::fprintf(stderr, "old-index pass %.3f s, %zu mismatches\n", seconds(start), mismatches.size());
    const std::string converted = std::string("_") + d->table;
    start = std::chrono::steady_clock::now();
    isam::VerifyReport report;
    isam::VerifyFileSet(converted.c_str(), report);
    std::fprintf(stderr, "verification %.3f s, %s\n", seconds(start), report.Sound() ? "sound" : "NOT sound");
    StopIsam();
    return 0;
  }
  SetIsamLockMode(5);
  bool ok = false;
  if (argc < 3) {
    ok = ConvertDataFolder(AllTableSteps());
  } else {
    TableRun run;
    for (const TableStep& step : AllTableSteps()) {
      if (std::string_view(step.table) == argv[2]) ok = step.convert(run);
    }
  }
  StopIsam();
  std::printf("%s\n", ok ? "converted" : "FAILED");
  return ok ? 0 : 1;
}
