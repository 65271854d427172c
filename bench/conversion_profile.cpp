// conversion_profile DIR [TABLE]: converts TABLE (or, without it, the whole
// folder) in DIR, which it changes: for running one conversion under a
// profiler (valgrind --tool=callgrind, strace -c) on a copy of the old tables.
// DB2_BLOCK_CACHE_KIB sets the engine's block cache (0 turns it off);
// DB2_FIXED_CLOCK pins the time written into the headers, so that the files
// of two runs can be compared byte for byte.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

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
  if (InitInstanceRegistry(0, 3) != 0 || StartIsam(6, 250, 8) != 0) return 1;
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
