// Data records per second with the converter's engine sizes (6 data pages of
// 1024 bytes): appending new records to a huge data file with 1 MiB growth,
// and the physical walk that reads them back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/records.h"

namespace {

constexpr int kRecords = 20000;

struct Engine {
  storage::EngineCore core;
  std::string dir;
  // Initialised before the constructor body runs, so it still holds the directory from before the
  // change.
  std::filesystem::path oldCwd = std::filesystem::current_path();
  Engine() {
    char tmpl[] = "/tmp/recbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::current_path(dir);
    storage::InitCore(core, 16, 6, 1024);
    storage::SetCurrentCore(&core);
  }
  ~Engine() {
    storage::CloseAllFiles();
    storage::ReleaseCore(core);
    // The current-core pointer is cleared because core, a member, is about to go away.
    storage::SetCurrentCore(nullptr);
    std::filesystem::current_path(oldCwd);
    std::filesystem::remove_all(dir);
  }
  void Create(std::uint16_t recordLength) {
    storage::ExtCreateBlock b;
    b.xmode = 0x40;
    // Growth of 1 MiB: 20000 records of 640 bytes are 12.8 million bytes, a little over twelve
    // such steps.
    b.extensionSize = 0x100000;
    if (storage::CreateDataFile(0, "B.dat", recordLength, 0, 0x0003, &b) != 0) std::abort();
  }
};

// arg: record length.
void BM_AppendRecords(benchmark::State& st) {
  const auto len = static_cast<std::uint16_t>(st.range(0));
  std::vector<std::uint8_t> rec(len, 'r');
  for (auto _ : st) {
    st.PauseTiming();
    Engine engine;
    engine.Create(len);
    st.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      const std::uint64_t pos = storage::NewRecordSlot(0);
      // The number goes into bytes 1 to 4, so records differ while byte 0 stays 'r'.
      le::Store32(rec.data() + 1, static_cast<std::uint32_t>(i));
      // Position 0 means that no slot was obtained, and is tested first so that nothing is written
      // there.
      if (pos == 0 || storage::WriteRecord(0, pos, rec.data()) != 0) st.SkipWithError("append failed");
    }
    // The close is inside the timed part, so writing left until then counts towards appending.
    if (storage::CloseFile(0) != 0) st.SkipWithError("close failed");
  }
  st.SetItemsProcessed(st.iterations() * kRecords);
}
BENCHMARK(BM_AppendRecords)->Arg(192)->Arg(640)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_PhysicalWalk(benchmark::State& st) {
  const auto len = static_cast<std::uint16_t>(st.range(0));
  Engine engine;
  engine.Create(len);
  std::vector<std::uint8_t> rec(len, 'w');
  for (int i = 0; i < kRecords; ++i) {
    const std::uint64_t pos = storage::NewRecordSlot(0);
    if (pos == 0 || storage::WriteRecord(0, pos, rec.data()) != 0) std::abort();
  }
  // The walk starts on a newly opened file, not on the state that appending left behind.
  if (storage::CloseFile(0) != 0 || storage::OpenFile(0, "B.dat", 0x0002) != 0) std::abort();
  for (auto _ : st) {
    std::uint64_t at = storage::FirstSlotPosition(0), found = 0;
    int n = 0;
    // Any nonzero result ends the walk, an error as well as the end of the file; the count below
    // tells a full walk from a short one.
    while (storage::FindLiveSlot(0, at, found) == 0) {
      storage::ReadRecord(0, found, rec.data());
      ++n;
      // The search resumes one record length behind the slot just found: with 640-byte records, a
      // hit at p continues at p + 640. Without this step the same record would be found again.
      at = found + len;
    }
    if (n != kRecords) st.SkipWithError("walk lost records");
  }
  st.SetItemsProcessed(st.iterations() * kRecords);
}
BENCHMARK(BM_PhysicalWalk)->Arg(640)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
