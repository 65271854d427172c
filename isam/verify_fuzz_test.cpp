// Replays the verification's fuzz input (isam/fuzz/) under the normal build:
// every set of the shared fixture and a set built here in huge files with a
// conditional index, unchanged and with deterministic damage to their
// headers, nodes, links, slots and lengths. A crash, a sanitizer report or a
// hang fails the run; so does a report beyond its limits. The unchanged
// sets built by this engine are sound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "isam/fuzz/verify_fuzz_input.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "isam/sample_set_test_support.h"
#include "platform/le.h"

namespace fs = std::filesystem;

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::ReadWholeFile;

void Put(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  if (at + static_cast<std::size_t>(width) > b.size()) return;
  for (int i = 0; i < width; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One deterministic damage of the pair.
void Mutate(std::mt19937& rng, Bytes& dat, Bytes& idx) {
  auto pick = [&rng](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  auto value = [&](std::size_t size) {
    const std::uint64_t values[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, size, size - 1, size + 1, 1024, rng()};
    return values[pick(std::size(values))];
  };
  const std::size_t nodes = idx.size() / 1024;
  switch (rng() % 10) {
    case 0:  // a header byte of either file
      if (!dat.empty()) dat[pick(std::min<std::size_t>(512, dat.size()))] = static_cast<std::uint8_t>(rng());
      break;
    case 1:  // a 32-bit field of the data file's header
      Put(dat, 4 * pick(128), value(dat.size()), 4);
      break;
    case 2:  // a 32-bit field of a header of the index file
      Put(idx, 512 * pick(4) + 4 * pick(128), value(idx.size()), 4);
      break;
    case 3:
      (rng() % 2 == 0 ? dat : idx).resize(pick(rng() % 2 == 0 ? dat.size() : idx.size()));
      break;
    case 4:  // a node's counts
      Put(idx, 1024 * (1 + pick(nodes)) + 8 + 2 * pick(4), value(1024), 2);
      break;
    case 5:  // a node's links (either form)
      Put(idx, 1024 * (1 + pick(nodes)) + 4 * pick(7), value(idx.size()), 4);
      break;
    case 6:  // a child or record position inside a node
      Put(idx, 1024 * (1 + pick(nodes)) + 28 + 4 * pick(60), value(idx.size()), 4);
      break;
    case 7:  // a slot turned into a resource record of some length
      for (std::size_t len : {32u, 384u, 640u}) {
        const std::size_t at = len * (1 + pick(dat.size() / len));
        if (at + 6 <= dat.size() && rng() % 3 == 0) {
          dat[at] = dat[at + 1] = 0xFE;
          Put(dat, at + 2, value(dat.size()), 4);
          break;
        }
      }
      break;
    default: {  // random bytes anywhere
      Bytes& b = rng() % 2 == 0 ? dat : idx;
      const std::size_t at = pick(b.size());
      for (std::size_t i = at; i < b.size() && i < at + 8; ++i) b[i] = static_cast<std::uint8_t>(rng());
      break;
    }
  }
}

// A set "G" of 400 records in huge files with a conditional index.
void BuildGeneratedSet() {
  testing::BuildSampleSet({.fileName = "G",
                           .records = 400,
                           .flagEvery = 7,
                           .dateBase = 9000,
                           .dateSpread = 23,
                           .nameFormat = "G%06d",
                           .nameSpread = 5000,
                           .walked = 40,
                           .deleteEvery = 9,
                           .deleteAt = 4,
                           .withResource = false});
}

TEST(VerifyFuzzCorpus, DamagedSetsNeverCrashNorHang) {
  std::string pattern = (fs::temp_directory_path() / "verify_replay_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  InitInstanceRegistry(0, 3);
  ASSERT_EQ(StartIsam(6, 250, 8), 0);
  BuildGeneratedSet();
  StopAndUnregister();
  fs::create_directory(dir / "work");
  fs::current_path(dir / "work");

  struct Source {
    Bytes dat, idx;
    bool built;  // written by this engine: sound when unchanged
  };
  std::vector<Source> sources;
  sources.push_back({ReadWholeFile(dir / "G.dat"), ReadWholeFile(dir / "G.idx"), true});
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(DB2_FIXTURES_DIR) / "old-practice")) {
    if (e.path().extension() != ".dat") continue;
    fs::path idx = e.path();
    idx.replace_extension(".idx");
    sources.push_back({ReadWholeFile(e.path()), ReadWholeFile(idx), false});
  }
  ASSERT_EQ(sources.size(), 14u);

  std::mt19937 rng(20261219);
  int inputs = 0, sound = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const int mutations = sources[s].built ? 60 : 17;
    for (int m = 0; m <= mutations; ++m) {
      Bytes d = sources[s].dat, x = sources[s].idx;
      for (int k = 0; k < (m + 3) / 4; ++k) Mutate(rng, d, x);
      const Bytes input = fuzz::MakeVerifyInput(d, x);
      bool clean = false;
      EXPECT_TRUE(fuzz::RunVerifyInput(input.data(), input.size(), &clean))
          << "source " << s << ", mutation " << m;
      if (m == 0 && sources[s].built) {
        EXPECT_TRUE(clean) << "the set built here is not sound";
      }
      ++inputs;
      sound += clean ? 1 : 0;
    }
  }
  // Most damage is found.
  EXPECT_LT(sound, inputs / 3) << sound << " of " << inputs << " sound";

  fs::current_path(previous);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace isam
