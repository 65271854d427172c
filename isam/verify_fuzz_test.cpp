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
#include "platform/le.h"

namespace fs = std::filesystem;

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void Put(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  if (at + static_cast<std::size_t>(width) > b.size()) return;
  for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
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

// A set "G" of 400 records in huge files: a unique serial index, a date index
// with duplicates and a name index with duplicates under "Flag == 0".
void BuildGeneratedSet() {
  const KeySegmentSpec serial[] = {{4, 4, 3}};
  const KeySegmentSpec date[] = {{16, 4, 1}};
  const KeySegmentSpec name[] = {{20, 12, 0}};
  const IsamIndexSpec indexes[] = {
      {4, 0, 0, 0, 0, 1, serial, "SerialKey", nullptr, nullptr, nullptr},
      {12, 0, 1, 0, 0, 1, date, "DateKey", nullptr, nullptr, nullptr},
      {20, 0, 1, 0, 0, 1, name, "NameKey", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec;
  spec.fileName = "G";
  spec.recordLength = 32;
  spec.dataExtendSize = 1024;
  spec.dataFileMode = 3;
  spec.indexCount = 3;
  spec.indexExtendSize = 4096;
  spec.indexFileMode = 3;
  spec.indexes = indexes;
  const storage::ExtCreateBlock blocks[2] = {{.xmode = 0x40, .extensionSize = 65536},
                                             {.xmode = 0x40, .extensionSize = 32768}};
  ASSERT_EQ(CreateIsamFiles(&spec, nullptr, nullptr, blocks), 0);
  FieldSpec fields[5];
  const char* names[] = {"Flag", "SerialID", "Amount", "Date", "Name"};
  const std::int16_t types[] = {51, 59, 103, 75, 144};
  for (int i = 0; i < 5; ++i) {
    fields[i].fieldName = names[i];
    fields[i].fieldType = types[i];
  }
  fields[4].fieldLength = 12;
  ASSERT_EQ(PutRecordSchema(spec.openFileNumber, fields, 5), 0);
  ASSERT_EQ(SetIndexCondition(static_cast<std::int16_t>(spec.openFileNumber + 3), "Flag == 0"), 0);
  for (int i = 0; i < 400; ++i) {
    Bytes r(32, 0);
    r[0] = i % 7 == 0 ? 1 : 0;
    le::Store32(r.data() + 16, static_cast<std::uint32_t>(9000 + i % 23));
    std::snprintf(reinterpret_cast<char*>(r.data() + 20), 12, "G%06d", (i * 7919) % 5000);
    ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
  }
  Bytes r(32);
  ASSERT_EQ(FirstIsamRecord(spec.openFileNumber, r.data()), 0);
  for (int i = 0; i < 40; ++i) {
    if (i % 9 == 4) {
      ASSERT_EQ(DeleteIsamRecord(spec.openFileNumber), 0);
    }
    ASSERT_EQ(NextIsamRecord(spec.openFileNumber, r.data()), 0);
  }
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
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
  sources.push_back({ReadWhole(dir / "G.dat"), ReadWhole(dir / "G.idx"), true});
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(DB2_FIXTURES_DIR) / "old-practice")) {
    if (e.path().extension() != ".dat") continue;
    fs::path idx = e.path();
    idx.replace_extension(".idx");
    sources.push_back({ReadWhole(e.path()), ReadWhole(idx), false});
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
      EXPECT_TRUE(fuzz::RunVerifyInput(input.data(), input.size(), &clean)) << "source " << s << ", mutation " << m;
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
