// The engine's verification as the conversion uses it: the old-index match
// names exactly the records whose keys an index lacks, and work run in an
// instance of its own leaves the caller's instance as it was.
#include "isam/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "isam/isam_test_env.h"
#include "isam/isam_tables.h"
#include "platform/le.h"
#include "storage/engine_core.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 32-byte records: 4 serial (index 1, unique), 8 id (index 2, duplicates),
// in files that are not huge (4-byte positions) with 512-byte headers.
const KeySegmentSpec kSerial[] = {{4, 4, 3}};
const KeySegmentSpec kId[] = {{8, 4, 1}};
const IsamIndexSpec kIndexes[] = {
    {4, 0, 0, 0, 0, 1, kSerial, "SerialKey", nullptr, nullptr, nullptr},
    {8, 0, 1, 0, 0, 1, kId, "IdKey", nullptr, nullptr, nullptr},
};

// The same two indexes in V.idx and a third (4 bytes at 12, unique) in an
// index file of its own, "V.second", where its header is the file's header.
const KeySegmentSpec kCode[] = {{12, 4, 1}};
const IsamIndexSpec kTwoFileIndexes[] = {
    kIndexes[0],
    kIndexes[1],
    {4, 0, 0, 0, 0, 1, kCode, "CodeKey", "V.second", nullptr, nullptr},
};

IsamFileSpec TwoFileSpec() { return testing::SmallSetSpec("V", 32, kTwoFileIndexes, 3, 3); }

IsamFileSpec Spec() { return testing::SmallSetSpec("V", 32, kIndexes, 2, 3); }

class VerifyTest : public testing::EngineTest {
 protected:
  // `count` records with ids 1000 + n; the positions of the live ones in order.
  void Build(IsamFileSpec spec = Spec(), int count = 200) {
    ASSERT_EQ(CreateIsamFiles(&spec), 0);
    for (int n = 0; n < count; ++n) {
      Bytes r(32, 'r');
      le::Store32(r.data() + 8, static_cast<std::uint32_t>(1000 + n));
      le::Store32(r.data() + 12, static_cast<std::uint32_t>(7000 + 3 * n));
      ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
    }
    NoteRecordPositions(spec);
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
  }
  // The positions of the set's live records, in the order of a walk.
  void NoteRecordPositions(const IsamFileSpec& spec) {
    Bytes r(32);
    for (IsamError e = FirstIsamRecord(spec.openFileNumber, r.data()); e == 0;
         e = NextIsamRecord(spec.openFileNumber, r.data())) {
      positions_.push_back(Tables().entries[static_cast<std::size_t>(spec.openFileNumber)].currentPosition);
    }
  }
  void Overwrite(const char* file, std::uint64_t pos, std::uint32_t value) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t b[4];
    le::Store32(b, value);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(reinterpret_cast<const char*>(b), 4);
  }
  std::uint32_t Read32(const char* file, std::uint64_t pos) {
    std::ifstream f(file, std::ios::binary);
    std::uint8_t b[4] = {};
    f.seekg(static_cast<std::streamoff>(pos));
    f.read(reinterpret_cast<char*>(b), 4);
    return le::Load32(b);
  }
  std::vector<OldIndexMismatch> Mismatches(const IsamFileSpec& spec = Spec()) {
    std::vector<OldIndexMismatch> out;
    EXPECT_EQ(FindOldIndexMismatches(spec, out), 0);
    return out;
  }
  std::vector<std::uint64_t> positions_;
};

TEST_F(VerifyTest, OldIndexMatchNamesTheRecordsAnIndexLacks) {
  Build();
  ASSERT_EQ(positions_.size(), 200u);
  EXPECT_TRUE(Mismatches().empty());
  VerifyReport report;
  VerifyFileSet("V", report);
  EXPECT_TRUE(report.Sound()) << DescribeFinding(report.findings.front());
  EXPECT_EQ(report.records, 200u);
  EXPECT_EQ(report.keys, 400u);

  // Record 17's id and record 120's serial no longer match their keys.
  Overwrite("V.dat", positions_[17] + 8, 77);
  Overwrite("V.dat", positions_[120] + 4, 5000);
  const std::vector<OldIndexMismatch> found = Mismatches();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].record, 17);
  EXPECT_EQ(found[0].indexes, 2u);  // IdKey
  EXPECT_EQ(found[1].record, 120);
  EXPECT_EQ(found[1].indexes, 1u);  // SerialKey
  EXPECT_FALSE(std::filesystem::exists("ISAMSTAT.LOG"));
}

// However little of the index files a check may keep (one block of 16 KiB,
// or less than one, of an index file of several), it reads the same nodes
// and finds the same: here the key of record 17 that no longer matches it,
// from both sides.
TEST_F(VerifyTest, ChecksKeepingLittleOfTheIndexFilesFindTheSame) {
  Build(Spec(), 3000);
  ASSERT_GT(std::filesystem::file_size("V.idx"), 3u * 16384u);
  Overwrite("V.dat", positions_[17] + 8, 77);
  auto check = [this](std::size_t bytes) {
    SetCheckReadBytes(bytes);
    VerifyReport report;
    VerifyFileSet("V", report);
    EXPECT_EQ(report.records, 3000u) << bytes;
    std::vector<std::string> findings;
    for (const VerifyFinding& f : report.findings) findings.push_back(DescribeFinding(f));
    const std::vector<OldIndexMismatch> found = Mismatches();
    EXPECT_EQ(found.size(), 1u) << bytes;
    if (!found.empty()) {
      EXPECT_EQ(found[0].record, 17) << bytes;
    }
    return findings;
  };
  const std::size_t saved = CheckReadBytes();
  const std::vector<std::string> whole = check(saved);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_NE(whole[0].find("index 2 (IdKey): a key does not match its record"), std::string::npos) << whole[0];
  EXPECT_EQ(whole[1],
            "a record has no key in index 2 (IdKey) (V.dat at " + std::to_string(positions_[17]) + ")");
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{16384}, std::size_t{40000}}) {
    EXPECT_EQ(check(bytes), whole) << bytes;
  }
  SetCheckReadBytes(saved);
}

TEST_F(VerifyTest, OldIndexThatCannotBeReadNamesEveryRecordOfIt) {
  Build();
  // The root of IdKey (member 1, header at 512: rootnd at 512 + 28) named
  // inside the headers.
  Overwrite("V.idx", 512 + 28, 64);
  const std::vector<OldIndexMismatch> found = Mismatches();
  ASSERT_EQ(found.size(), 200u);
  for (std::size_t n = 0; n < found.size(); ++n) {
    EXPECT_EQ(found[n].record, static_cast<std::int32_t>(n));
    EXPECT_EQ(found[n].indexes, 2u);
  }
  // A set the open refuses lists nothing and answers the open's error.
  std::filesystem::remove("V.idx");
  std::vector<OldIndexMismatch> none;
  EXPECT_EQ(FindOldIndexMismatches(Spec(), none), kErrFileNotFound);
  EXPECT_TRUE(none.empty());
}

// An old index with a node that cannot be read or decoded is judged once,
// from what the walk of its trees met: the first such node, named as the
// verification names it, and no record listed. Without a place for that
// line, the records of the part that cannot be read are listed as before.
TEST_F(VerifyTest, OldIndexWithANodeThatCannotBeReadIsJudgedOnce) {
  // SerialKey's member header is the file's (at 0, rootnd at 28), IdKey's at
  // 512. A node: 18-byte header (nkv at 8, nbytes at 10, nodmbr at 16,
  // leafflg at 17), then entries; a non-leaf entry of SerialKey is its child
  // (4 bytes) and the 4-byte key.
  struct Case {
    const char* what;
    std::function<std::string(std::uint64_t root)> plant;  // answers the line expected
  };
  const std::vector<Case> cases = {
      {"a leaf overwritten with garbage",
       [this](std::uint64_t root) {
         const std::uint64_t leaf = Read32("V.idx", root + 18);
         for (std::uint64_t at = 0; at < 1024; at += 4) {
           Overwrite("V.idx", leaf + at, static_cast<std::uint32_t>(0x9E3779B9u * (at + 1)));
         }
         return "V.idx at " + std::to_string(leaf) +
                ": index 1 (SerialKey): the tree holds a node of another index";
       }},
      {"a leaf whose counts are damaged",
       [this](std::uint64_t root) {
         const std::uint64_t leaf = Read32("V.idx", root + 18 + 8);
         Overwrite("V.idx", leaf + 8, 0x0100FFFFu);  // nkv 65535, nbytes 256
         return "V.idx at " + std::to_string(leaf) +
                ": index 1 (SerialKey): a node's counts are damaged (65535 keys, 256 bytes)";
       }},
      {"a non-leaf whose child lies past the end of the file",
       [this](std::uint64_t root) {
         Overwrite("V.idx", root + 18 + 8, 1u << 20);
         return "V.idx at " + std::to_string(root) +
                ": index 1 (SerialKey): a node link leads out of the file (to 1048576)";
       }},
      {"a non-leaf whose child is itself",
       [this](std::uint64_t root) {
         Overwrite("V.idx", root + 18, static_cast<std::uint32_t>(root));
         return "V.idx at " + std::to_string(root) +
                ": index 1 (SerialKey): a node is reached twice (the tree loops)";
       }},
      {"a root named inside the headers",
       [this](std::uint64_t) {
         Overwrite("V.idx", 512 + 28, 64);
         return std::string("V.idx at 512: index 2 (IdKey): a node link leads out of the file (to 64)");
       }},
  };
  Build();
  const Bytes sound = testing::ReadWholeFile("V.idx");
  const std::uint64_t root = Read32("V.idx", 28);
  ASSERT_EQ(sound.at(root + 17), 0) << "SerialKey's root is a leaf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteWholeFile("V.idx", sound);
    const std::string expected = c.plant(root);
    std::vector<OldIndexMismatch> out{{1, 1}};
    std::string notWhole = "left over";
    EXPECT_EQ(FindOldIndexMismatches(Spec(), out, SetHolders::kHeldAlone, &notWhole), 0);
    EXPECT_EQ(notWhole, expected);
    EXPECT_TRUE(out.empty()) << out.size();
    // The same damage, without the line: its records are listed.
    EXPECT_FALSE(Mismatches().empty());
  }
  // A sound set after all that: nothing listed, nothing to say.
  testing::WriteWholeFile("V.idx", sound);
  std::vector<OldIndexMismatch> out;
  std::string notWhole = "left over";
  EXPECT_EQ(FindOldIndexMismatches(Spec(), out, SetHolders::kHeldAlone, &notWhole), 0);
  EXPECT_EQ(notWhole, "");
  EXPECT_TRUE(out.empty());
  // Records an index lacks, in a tree that reads whole, are still listed.
  Overwrite("V.dat", positions_[17] + 8, 77);
  EXPECT_EQ(FindOldIndexMismatches(Spec(), out, SetHolders::kHeldAlone, &notWhole), 0);
  EXPECT_EQ(notWhole, "");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].record, 17);
  EXPECT_EQ(out[0].indexes, 2u);
  EXPECT_FALSE(std::filesystem::exists("ISAMSTAT.LOG"));
}

// Keys of every length class the key sums read in its own way (under 4
// bytes, 4 to 7, whole words, whole words and a part): a byte changed
// anywhere in a record's key makes the record's key sums differ from the
// tree's, and the record is named for exactly the indexes whose keys hold
// that byte.
TEST_F(VerifyTest, AChangeInAnyKeyByteIsFoundForEveryKeyLength) {
  static const std::uint16_t kLengths[] = {2, 3, 6, 8, 13, 16, 21};
  static const KeySegmentSpec kSegments[] = {{8, 2, 0},  {8, 3, 0},  {8, 6, 0}, {8, 8, 0},
                                             {8, 13, 0}, {8, 16, 0}, {8, 21, 0}};
  constexpr int kIndexCount = 7;
  IsamIndexSpec indexes[kIndexCount];
  for (int i = 0; i < kIndexCount; ++i) {
    indexes[i] = {kLengths[i], 0, 0, 0, 0, 1, &kSegments[i], nullptr, nullptr, nullptr, nullptr};
  }
  IsamFileSpec spec = testing::SmallSetSpec("V", 32, indexes, kIndexCount, 3);
  ASSERT_EQ(CreateIsamFiles(&spec), 0);
  for (int n = 0; n < 60; ++n) {
    Bytes r(32, 'r');
    r[8] = static_cast<std::uint8_t>(n >> 8);  // bytes 8 and 9 tell the records apart
    r[9] = static_cast<std::uint8_t>(n);
    for (int k = 10; k < 29; ++k) r[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n * 31 + k * 7);
    ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
  }
  NoteRecordPositions(spec);
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
  ASSERT_EQ(positions_.size(), 60u);
  EXPECT_TRUE(Mismatches(spec).empty());

  for (int byte = 8; byte < 29; ++byte) {
    SCOPED_TRACE(byte);
    const std::uint64_t at = positions_[17] + static_cast<std::uint64_t>(byte);
    const std::uint32_t saved = Read32("V.dat", at);
    Overwrite("V.dat", at, saved ^ 0x01);
    std::uint32_t expected = 0;
    for (int i = 0; i < kIndexCount; ++i) {
      if (byte < 8 + kLengths[i]) expected |= std::uint32_t{1} << i;
    }
    const std::vector<OldIndexMismatch> found = Mismatches(spec);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].record, 17);
    EXPECT_EQ(found[0].indexes, expected);
    Overwrite("V.dat", at, saved);
  }
  EXPECT_TRUE(Mismatches(spec).empty());
}

// Keys stored compressed (the front shared with the key before and the
// trailing blanks left out of each entry) are expanded as the tree stores
// them: a sound set is sound, and a changed record is still found.
TEST_F(VerifyTest, CompressedKeysAreCheckedAsTheTreeStoresThem) {
  static const KeySegmentSpec kName[] = {{8, 16, 0}};
  const IsamIndexSpec indexes[] = {
      {16, 0x0C, 0, 0, 0, 1, kName, "NameKey", nullptr, nullptr, nullptr},
      {20, 0x0C, 1, 0, 0, 1, kName, "NameDupKey", nullptr, nullptr, nullptr},  // and a 4-byte position
  };
  IsamFileSpec spec = testing::SmallSetSpec("V", 32, indexes, 2, 3);
  ASSERT_EQ(CreateIsamFiles(&spec), 0);
  for (int n = 0; n < 400; ++n) {
    Bytes r(32, 'r');
    char name[17];
    std::snprintf(name, sizeof name, "NAME%05d%-7s", n, n % 3 == 0 ? "X" : (n % 3 == 1 ? "YYYYYY" : ""));
    std::copy(name, name + 16, r.begin() + 8);
    ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
  }
  NoteRecordPositions(spec);
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
  ASSERT_EQ(positions_.size(), 400u);
  // NameKey's root (member 0: root at 28) holds fewer bytes than its
  // entries would uncompressed (4-byte child, 16-byte key).
  const std::uint64_t root = Read32("V.idx", 28);
  const std::uint32_t counts = Read32("V.idx", root + 8);
  ASSERT_LT(counts >> 16, (counts & 0xFFFF) * 20u);

  VerifyReport sound;
  VerifyFileSet("V", sound);
  EXPECT_TRUE(sound.Sound()) << DescribeFinding(sound.findings.front());
  EXPECT_EQ(sound.records, 400u);
  EXPECT_EQ(sound.keys, 800u);
  EXPECT_TRUE(Mismatches(spec).empty());

  Overwrite("V.dat", positions_[17] + 12, 0x5A5A5A5Au);  // "ZZZZ" in the middle of the name
  const std::vector<OldIndexMismatch> found = Mismatches(spec);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].record, 17);
  EXPECT_EQ(found[0].indexes, 3u);
  VerifyReport report;
  VerifyFileSet("V", report);
  std::vector<std::string> texts;
  for (const VerifyFinding& f : report.findings) texts.push_back(DescribeFinding(f));
  const std::string at = "(V.dat at " + std::to_string(positions_[17]) + ")";
  EXPECT_NE(std::find(texts.begin(), texts.end(), "a record has no key in index 1 (NameKey) " + at),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "a record has no key in index 2 (NameDupKey) " + at),
            texts.end());
}

// The keys of a leaf judged as a walk key by key meets them: for each key in
// turn, out of order with the key before it, else above the key that points
// at the leaf; then, over all keys, one above the leaf's high key. Each
// planted fault gives the node's findings first, in this order, then those
// of the record match.
TEST_F(VerifyTest, ALeafsKeysAreJudgedInTheOrderOfAWalk) {
  Build();
  // SerialKey (member 0, header at 0: root at 28): 200 entries of 8 bytes
  // (position, key) do not fit one node. The root's entries lead to the
  // leaves, each leaf's entries start at 18.
  const std::uint64_t root = Read32("V.idx", 28);
  const std::uint64_t first = Read32("V.idx", root + 18);
  const std::uint64_t second = Read32("V.idx", root + 26);
  auto key = [](std::uint64_t leaf, int e) { return leaf + 18 + 8 * static_cast<std::uint64_t>(e) + 4; };
  const std::string above = "index 1 (SerialKey): a node holds a key above the key that points at it";
  const std::string overHigh = "index 1 (SerialKey): a leaf holds a key above its high key";
  const std::string unordered = "index 1 (SerialKey): keys out of order in a node";
  const std::string notAboveBefore = "index 1 (SerialKey): a node's first key is not above the key before it";
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> writes;  // key position, value
    std::uint64_t leaf;
    std::vector<std::string> findings;
  };
  const std::uint32_t firstKey = Read32("V.idx", key(first, 1));
  const int lastEntry = static_cast<int>(Read32("V.idx", first + 8) & 0xFFFF) - 1;  // nkv - 1
  ASSERT_GT(lastEntry, 5);
  const std::vector<Case> cases = {
      {"a key above everything", {{key(first, 3), 0xFFFFFFFFu}}, first, {above, overHigh}},
      {"the last key above everything", {{key(first, lastEntry), 0xFFFFFFFFu}}, first, {above, overHigh}},
      {"a key equal to one before it", {{key(first, 3), firstKey}}, first, {unordered}},
      {"out of order before a key above everything",
       {{key(first, 2), 0}, {key(first, 5), 0xFFFFFFFFu}},
       first,
       {unordered, overHigh}},
      {"a first key below the leaf before", {{key(second, 0), 0}}, second, {notAboveBefore}},
  };
  const std::vector<std::string> matchTexts = {"a key does not match its record", "a record has no key in"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> saved;
    for (const auto& [at, value] : c.writes) {
      saved.emplace_back(at, Read32("V.idx", at));
      Overwrite("V.idx", at, value);
    }
    VerifyReport report;
    VerifyFileSet("V", report);
    ASSERT_GT(report.findings.size(), c.findings.size());
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
      EXPECT_EQ(report.findings[i].text, c.findings[i]) << i;
      EXPECT_EQ(report.findings[i].file, "V.idx");
      EXPECT_EQ(report.findings[i].position, c.leaf);
    }
    const std::string& next = report.findings[c.findings.size()].text;
    EXPECT_TRUE(std::any_of(matchTexts.begin(), matchTexts.end(), [&](const std::string& t) {
      return next.find(t) != std::string::npos;
    })) << next;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) Overwrite("V.idx", it->first, it->second);
  }
  VerifyReport report;
  VerifyFileSet("V", report);
  EXPECT_TRUE(report.Sound());
}

// Every index reads its nodes from its own index file, and each file is
// checked under its own name.
TEST_F(VerifyTest, ASetWithTwoIndexFilesIsWalkedInEachFile) {
  Build(TwoFileSpec());
  ASSERT_EQ(positions_.size(), 200u);
  ASSERT_TRUE(std::filesystem::exists("V.second"));
  EXPECT_TRUE(Mismatches(TwoFileSpec()).empty());
  {
    VerifyReport report;
    VerifyFileSet("V", report);
    EXPECT_TRUE(report.Sound()) << DescribeFinding(report.findings.front());
    EXPECT_EQ(report.records, 200u);
    EXPECT_EQ(report.keys, 600u);
  }

  // CodeKey's header is at 0 of V.second: its root at 28. 200 entries of 8
  // bytes do not fit one 1024-byte node, so the root is a non-leaf; its
  // first entry (at 18: position, key) leads to the first leaf.
  const std::uint64_t root = Read32("V.second", 28);
  ASSERT_GE(root, 512u);
  ASSERT_EQ(Read32("V.second", root + 16) >> 8 & 0xFF, 0u) << "root is a leaf";
  const std::uint64_t leaf = Read32("V.second", root + 18);
  const std::uint32_t counts = Read32("V.second", leaf + 8);  // nkv, nbytes
  const std::uint32_t nkv = counts & 0xFFFF;
  const std::uint32_t nbytes = counts >> 16;
  ASSERT_EQ(nbytes, nkv * 8);
  const std::uint64_t lastRecord = Read32("V.second", leaf + 18 + (nkv - 1) * 8);
  const auto at = std::find(positions_.begin(), positions_.end(), lastRecord);
  ASSERT_NE(at, positions_.end());
  const auto lastOrdinal = static_cast<std::int32_t>(at - positions_.begin());

  // The leaf's last entry removed: one key fewer, one record without a key.
  Overwrite("V.second", leaf + 8, (nkv - 1) | (nbytes - 8) << 16);
  {
    VerifyReport report;
    VerifyFileSet("V", report);
    ASSERT_EQ(report.findings.size(), 2u);
    EXPECT_EQ(report.findings[0].text, "index 3 (CodeKey): the header counts 200 keys, the tree holds 199");
    EXPECT_EQ(report.findings[0].file, "V.second");
    EXPECT_EQ(report.findings[0].position, 0u);
    EXPECT_EQ(report.findings[1].text, "a record has no key in index 3 (CodeKey)");
    EXPECT_EQ(report.findings[1].file, "V.dat");
    EXPECT_EQ(report.findings[1].position, lastRecord);
    const std::vector<OldIndexMismatch> found = Mismatches(TwoFileSpec());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].record, lastOrdinal);
    EXPECT_EQ(found[0].indexes, 4u);  // CodeKey
  }

  // A node whose counts are damaged is named in V.second at its position.
  Overwrite("V.second", leaf + 8, 0xFFFFu | nbytes << 16);
  {
    VerifyReport report;
    VerifyFileSet("V", report);
    ASSERT_FALSE(report.findings.empty());
    EXPECT_EQ(report.findings[0].text, "index 3 (CodeKey): a node's counts are damaged (65535 keys, " +
                                           std::to_string(nbytes) + " bytes)");
    EXPECT_EQ(report.findings[0].file, "V.second");
    EXPECT_EQ(report.findings[0].position, leaf);
    for (const VerifyFinding& f : report.findings) {
      EXPECT_TRUE(f.file != "V.idx") << DescribeFinding(f);
    }
  }
}

// The header fields that decide how the rest of a file is read, planted one
// at a time at their offsets in the header (V.dat and V.idx have 512-byte
// extended headers, 4-byte positions; V.idx's second index has its header
// at 512): each is named at its header, whatever the open made of it.
TEST_F(VerifyTest, HeaderFieldsThatDecideTheReadingAreChecked) {
  Build();
  ASSERT_EQ(Read32("V.dat", 100), 0x9AFu);  // defmsk
  ASSERT_EQ(Read32("V.idx", 100) & 0x9FFu, 0x9A8u);
  ASSERT_EQ(Read32("V.dat", 96) >> 16, 0x0002u);  // xtmode
  ASSERT_EQ(Read32("V.dat", 176), 0x0002u);       // xmode32
  const std::uint32_t darpos = Read32("V.dat", 396);
  ASSERT_EQ(Read32("V.dat", 392), 0u);
  ASSERT_NE(darpos, 0u);
  struct Case {
    const char* file;
    std::uint64_t offset;
    std::uint32_t value;
    std::uint64_t at;  // the header named
    std::string text;
  };
  const std::uint32_t indexMask = Read32("V.idx", 100);
  const std::vector<Case> cases = {
      {"V.dat", 100, 0x8AF, 0,
       "the definition mask (defmsk) is 0x8AF: an extended header needs bits 0x900, so the header reads as "
       "256 "
       "bytes, not 512"},
      {"V.dat", 100, 0x1AF, 0, "the definition mask (defmsk) is 0x1AF: an extended header needs bits 0x900"},
      {"V.dat", 176, 0x0003, 0, "the extended mode's copies differ (xtmode 0x2, xmode32 0x3)"},
      {"V.dat", 60, 0x04080100, 0,  // padchr 0, flavor 1, algmnt 8, ptrwid 4
       "the header's byte order, alignment or pointer width is not the engine's (flavor 1, algmnt 8, ptrwid "
       "4; "
       "2, 8 and 4 expected)"},
      {"V.dat", 396, 0, 0,
       "the header's \"FC!DAR\" position (darpos) is 0, the resource chain's lies at " +
           std::to_string(darpos)},
      {"V.idx", 100, indexMask & ~0x100u, 0,
       "the definition mask (defmsk) is 0x8A8: an extended header needs bits 0x900, so the header reads as "
       "256 "
       "bytes, not 512"},
      {"V.idx", 512 + 100, indexMask & ~0x100u, 512,
       "the definition mask (defmsk) is 0x8A8: an extended header needs bits 0x900, so the header reads as "
       "256 "
       "bytes, not 512"},
  };
  for (const Case& c : cases) {
    const std::uint32_t before = Read32(c.file, c.offset);
    Overwrite(c.file, c.offset, c.value);
    VerifyReport report;
    VerifyFileSet("V", report);
    const auto found = std::find_if(
        report.findings.begin(), report.findings.end(),
        [&](const VerifyFinding& f) { return f.text == c.text && f.file == c.file && f.position == c.at; });
    EXPECT_NE(found, report.findings.end())
        << c.file << " at " << c.offset << ": "
        << (report.findings.empty() ? std::string("sound") : DescribeFinding(report.findings.front()));
    Overwrite(c.file, c.offset, before);
  }
  VerifyReport report;
  VerifyFileSet("V", report);
  EXPECT_TRUE(report.Sound()) << DescribeFinding(report.findings.front());
}

// Checked as held alone (the default, the conversion's case), a set that
// somebody else has open is not read at all: the open is refused and says
// so. Checked as one others may hold (isamcheck), it is read beside them.
TEST_F(VerifyTest, HeldAloneCheckRefusesASetOpenElsewhere) {
  Build();
  IsamFileSpec reader = Spec();
  reader.dataFileMode = reader.indexFileMode = storage::kModeReadOnly;
  ASSERT_EQ(OpenIFile(&reader), 0);

  VerifyReport alone;
  VerifyFileSet("V", alone);
  ASSERT_EQ(alone.findingCount, 1u);
  EXPECT_EQ(alone.findings[0].text.rfind("the data file cannot be opened", 0), 0u) << alone.findings[0].text;
  std::vector<OldIndexMismatch> none;
  EXPECT_EQ(FindOldIndexMismatches(Spec(), none), kErrOpenFailed);
  EXPECT_TRUE(none.empty());

  VerifyReport beside;
  VerifyFileSet("V", beside, 100, SetHolders::kOthersMayHold);
  EXPECT_TRUE(beside.Sound()) << DescribeFinding(beside.findings.front());
  EXPECT_EQ(beside.records, 200u);
  EXPECT_EQ(FindOldIndexMismatches(Spec(), none, SetHolders::kOthersMayHold), 0);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(CloseIsamFiles(&reader), 0);

  VerifyReport after;
  VerifyFileSet("V", after);
  EXPECT_TRUE(after.Sound()) << DescribeFinding(after.findings.front());
}

TEST_F(VerifyTest, WorkInAnInstanceOfItsOwnLeavesTheCallersAsItWas) {
  Build();
  IsamFileSpec other = Spec();
  other.fileName = "W";
  ASSERT_EQ(CreateIsamFiles(&other), 0);
  Bytes r(32, 'w');
  ASSERT_EQ(AddIsamRecord(other.openFileNumber, r.data()), 0);
  EngineInstance* mine = FindInstance({});
  ASSERT_NE(mine, nullptr);
  mine->core.systemCode = 1234;
  for (int round = 0; round < 3; ++round) {  // the worker's registry slot is taken again each time
    VerifyReport report;
    EngineInstance* seen = nullptr;
    EXPECT_EQ(RunInOwnInstance(8,
                               [&] {
                                 seen = FindInstance({});
                                 VerifyFileSet("V", report);
                               }),
              0);
    EXPECT_NE(seen, nullptr);
    EXPECT_NE(seen, mine);
    EXPECT_TRUE(report.Sound());
  }
  EXPECT_EQ(FindInstance({}), mine);
  EXPECT_EQ(mine->core.systemCode, 1234);
  // The caller's open set goes on as before.
  ASSERT_EQ(AddIsamRecord(other.openFileNumber, r.data()), 0);
  ASSERT_EQ(CloseIsamFiles(&other), 0);
  VerifyReport report;
  VerifyFileSet("W", report);
  EXPECT_TRUE(report.Sound());
  EXPECT_EQ(report.records, 2u);
}

}  // namespace
}  // namespace isam
