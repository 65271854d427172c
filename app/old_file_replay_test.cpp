// Replays the damaged-old-file fuzz input (convert/fuzz/) under the normal
// build: every table of the shared fixture and of a generated database,
// unchanged and with deterministic mutations of its headers, slots and
// lengths. A crash or sanitizer report fails the run; so does a walk that
// does not end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "convert/fuzz/old_file_fuzz_input.h"
#include "sample/sample_database.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (at + 4 <= b.size()) le::Store32(b.data() + at, v);
}

// One deterministic damage of the pair.
void Mutate(std::mt19937& rng, std::size_t recordLength, Bytes& dat, Bytes& idx) {
  auto pick = [&rng](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  auto value = [&](std::size_t size) {
    const std::uint32_t values[] = {0,
                                    1,
                                    0xFFFFFFFF,
                                    0x7FFFFFFF,
                                    static_cast<std::uint32_t>(size),
                                    static_cast<std::uint32_t>(size - 1),
                                    static_cast<std::uint32_t>(size + 1),
                                    static_cast<std::uint32_t>(rng())};
    return values[pick(std::size(values))];
  };
  switch (rng() % 8) {
    case 0:  // a header byte
      if (!dat.empty()) dat[pick(std::min<std::size_t>(512, dat.size()))] = static_cast<std::uint8_t>(rng());
      break;
    case 1:  // a 32-bit field of the data file's header
      Put32(dat, 4 * pick(128), value(dat.size()));
      break;
    case 2:  // a 32-bit field of a header of the index file
      Put32(idx, 512 * pick(4) + 4 * pick(128), value(idx.size()));
      break;
    case 3:
      dat.resize(pick(dat.size()));
      break;
    case 4:
      idx.resize(pick(idx.size()));
      break;
    case 5: {  // a slot turned into a resource record of some length
      const std::size_t slots = recordLength == 0 ? 0 : dat.size() / recordLength;
      const std::size_t at = recordLength * (1 + pick(slots));
      if (at + 6 <= dat.size()) {
        dat[at] = dat[at + 1] = 0xFE;
        Put32(dat, at + 2, value(dat.size()));
      }
      break;
    }
    case 6:
    case 7: {  // random bytes anywhere
      Bytes& b = rng() % 2 == 0 ? dat : idx;
      const std::size_t at = pick(b.size());
      for (std::size_t i = at; i < b.size() && i < at + 8; ++i) b[i] = static_cast<std::uint8_t>(rng());
      break;
    }
  }
}

TEST(OldFileReplayTest, DamagedOldTablesNeverCrashNorHang) {
  std::string pattern = (fs::temp_directory_path() / "old_file_replay_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path previous = fs::current_path();
  fs::current_path(dir);

  // The sources: the shared fixture and a generated database.
  {
    InitInstanceRegistry(0, 3);
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
    sample::Options options;
    options.folder = (dir / "sample").string();
    options.records = 20;
    options.seed = 3;
    std::string error;
    const bool written = sample::WriteSampleDatabase(options, nullptr, error);
    isam::StopAndUnregister();
    ASSERT_TRUE(written) << error;
  }
  fs::create_directory(dir / "work");
  fs::current_path(dir / "work");

  std::mt19937 rng(20261218);
  int inputs = 0, walks = 0;
  const std::span<const TableDefinition* const> tables = AllTableDefinitions();
  for (const fs::path& source : {fs::path(DB2_FIXTURES_DIR) / "old-practice", dir / "sample"}) {
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const std::string name = tables[t]->table;
      const Bytes dat = ReadWhole(source / (name + ".dat")), idx = ReadWhole(source / (name + ".idx"));
      ASSERT_FALSE(dat.empty()) << source / name;
      for (int m = 0; m <= 16; ++m) {
        Bytes d = dat, x = idx;
        for (int k = 0; k < (m + 3) / 4; ++k) Mutate(rng, tables[t]->oldSet->recordLength, d, x);
        const Bytes input = convert_fuzz::MakeInput(static_cast<std::uint8_t>(t), d, x);
        bool walked = false;
        EXPECT_TRUE(convert_fuzz::RunOldFileInput(input.data(), input.size(), &walked))
            << name << " from " << source << ", mutation " << m;
        if (m == 0) {
          EXPECT_TRUE(walked) << name << " from " << source << " does not open";
        }
        ++inputs;
        walks += walked ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(inputs, 2 * 13 * 17);
  // Most damages leave a file the engine opens, so the walk meets them.
  EXPECT_GT(walks, inputs / 3) << walks << " of " << inputs << " opened";

  fs::current_path(previous);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
