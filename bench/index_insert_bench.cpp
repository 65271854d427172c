// Key insertions per second into one index with the converter's engine
// sizes (6 node buffers, 1024-byte nodes): random and rising keys, unique
// and duplicate indexes, huge and ordinary files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/index_state.h"
#include "storage/engine_core.h"
#include "storage/files.h"

namespace {

constexpr int kKeys = 50000;
constexpr int kKeylen = 18;

// The constructor moves the whole process into a new temporary directory and registers pointers to
// its own core and state as the current ones, so one instance must live across all engine calls.
struct Engine {
  storage::EngineCore core;
  idx::IndexState state;
  std::string dir;
  std::string oldCwd;
  Engine() {
    char tmpl[] = "/tmp/idxbenchXXXXXX";
    dir = mkdtemp(tmpl);
    char cwd[4096];
    oldCwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    if (chdir(dir.c_str()) != 0) std::abort();
    storage::InitCore(core, 16, 6, 1024);
    storage::SetCurrentCore(&core);
    idx::InitIndexState(state, 6, 1024);
    idx::SetCurrentState(&state);
  }
  ~Engine() {
    // Files are closed while state and core still exist, and the old directory is restored before
    // the temporary one is deleted.
    storage::CloseAllFiles();
    idx::ReleaseIndexState(state);
    storage::ReleaseCore(core);
    if (chdir(oldCwd.c_str()) != 0) std::abort();
    std::filesystem::remove_all(dir);
  }
};

// args: 0 = random, 1 = rising; dupmod 0/1; huge 0/1.
void BM_AddKey(benchmark::State& st) {
  const bool rising = st.range(0) == 1;
  const int dupmod = static_cast<int>(st.range(1));
  const bool huge = st.range(2) == 1;
  Engine engine;
  std::vector<std::vector<std::uint8_t>> keys(kKeys, std::vector<std::uint8_t>(kKeylen, ' '));
  // A fixed seed repeats the same random keys in every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < kKeys; ++i) {
    char b[32];
    const unsigned v = rising ? static_cast<unsigned>(i) : static_cast<unsigned>(rng() % 100000000);
    // With duplicates, rising keys use each of 5000 values ten times. Otherwise i = 12 rising
    // gives 12 * 10 + 2, "P00000122"; the largest random value, 999999999, still fits 32 bits.
    // Blanks fill the key to 18 bytes.
    std::snprintf(b, sizeof b, "P%08u", dupmod == 1 ? v % 5000 : v * 10 + static_cast<unsigned>(i % 10));
    std::memcpy(keys[static_cast<std::size_t>(i)].data(), b, std::strlen(b));
  }
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    storage::MemberKeyParams params;
    const std::uint32_t xmode = huge ? 0x00020042u : 0x00000002u;
    idx::SetupMemberKey(kKeylen, dupmod, 0, false, 1024, huge, xmode, params);
    storage::ExtCreateBlock block;
    block.xmode = 0x0040;
    block.extensionSize = 0x8000;
    char name[32];
    std::snprintf(name, sizeof name, "b%d.idx", round++);
    // A huge file takes its extension size from the block, an ordinary one from the argument.
    if (storage::CreateIndexFile(1, name, 0, params, 0, huge ? 0 : 0x8000, 0x0003, huge ? &block : nullptr) !=
        0) {
      st.SkipWithError("create failed");
      break;
    }
    st.ResumeTiming();
    for (int i = 0; i < kKeys; ++i) {
      const int err = idx::AddKey(1, keys[static_cast<std::size_t>(i)].data(),
                                  0x400u * static_cast<unsigned>(i + 1), 0x80);
      // Result 2 does not end the run: random draws can repeat a key even in the unique index.
      if (err != 0 && err != 2) {
        st.SkipWithError("AddKey failed");
        break;
      }
    }
    // Closing and deleting stay untimed, so only the AddKey loop counts.
    st.PauseTiming();
    storage::CloseFile(1);
    std::filesystem::remove(name);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

BENCHMARK(BM_AddKey)
    ->ArgNames({"rising", "dup", "huge"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
