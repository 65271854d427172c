// The checksums the manifest could use, in bytes per second over one 64 MiB
// buffer held in memory (the files a replacement sums were just written or
// read, so they are in the page cache): SHA-256, CRC-32C from its tables and
// CRC-32C with the processor's instruction. Against a run's time: a folder
// of 1,000,000 records per table holds about 17 GB of old and new files.
// DB2_CHECKSUM_FOLDER=<folder> adds the sums of every table file below it,
// read from the disk through SumFiles (with one thread and with eight), as
// the replacement reads them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/checksum.h"

namespace {

const std::vector<std::uint8_t>& Buffer() {
  static const std::vector<std::uint8_t> buffer = [] {
    std::vector<std::uint8_t> bytes(std::size_t{64} << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 % 251);
    return bytes;
  }();
  return buffer;
}

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(checksum::Sha256Of(Buffer()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Buffer().size()));
}

void BM_Crc32cTables(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(checksum::Crc32cWithoutInstruction(0, Buffer()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Buffer().size()));
}

void BM_Crc32c(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(checksum::Crc32c(0, Buffer()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(Buffer().size()));
}

void BM_SumFolderFiles(benchmark::State& state) {
  const char* folder = std::getenv("DB2_CHECKSUM_FOLDER");
  if (folder == nullptr) {
    state.SkipWithError("DB2_CHECKSUM_FOLDER is not set");
    return;
  }
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".dat" || ext == ".idx")) paths.push_back(entry.path().string());
  }
  std::vector<checksum::FileSum> sums(paths.size());
  std::vector<int> codes(paths.size());
  for (auto _ : state) checksum::SumFiles(paths, static_cast<int>(state.range(0)), sums, codes);
  std::int64_t bytes = 0;
  for (const checksum::FileSum& sum : sums) bytes += static_cast<std::int64_t>(sum.size);
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32cTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32c)->Unit(benchmark::kMillisecond);
// The threads SumFiles is given: one, and the run's default of eight jobs.
BENCHMARK(BM_SumFolderFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(8)->UseRealTime();

BENCHMARK_MAIN();
