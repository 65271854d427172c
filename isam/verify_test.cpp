// The engine's verification as the conversion uses it: the old-index match
// names exactly the records whose keys an index lacks, and work run in an
// instance of its own leaves the caller's instance as it was.
#include "isam/verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

IsamFileSpec Spec() {
  IsamFileSpec spec;
  spec.fileName = "V";
  spec.recordLength = 32;
  spec.dataExtendSize = 4096;
  spec.dataFileMode = 3;
  spec.indexCount = 2;
  spec.indexExtendSize = 4096;
  spec.indexFileMode = 3;
  spec.indexes = kIndexes;
  return spec;
}

class VerifyTest : public testing::EngineTest {
 protected:
  // 200 records with ids 1000 + n; the positions of the live ones in order.
  void Build() {
    IsamFileSpec spec = Spec();
    ASSERT_EQ(CreateIsamFiles(&spec), 0);
    for (int n = 0; n < 200; ++n) {
      Bytes r(32, 'r');
      le::Store32(r.data() + 8, static_cast<std::uint32_t>(1000 + n));
      ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
    }
    Bytes r(32);
    for (IsamError e = FirstIsamRecord(spec.openFileNumber, r.data()); e == 0;
         e = NextIsamRecord(spec.openFileNumber, r.data())) {
      positions_.push_back(Tables().entries[static_cast<std::size_t>(spec.openFileNumber)].currentPosition);
    }
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
  }
  void Overwrite(const char* file, std::uint64_t pos, std::uint32_t value) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t b[4];
    le::Store32(b, value);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(reinterpret_cast<const char*>(b), 4);
  }
  std::vector<OldIndexMismatch> Mismatches() {
    std::vector<OldIndexMismatch> out;
    EXPECT_EQ(FindOldIndexMismatches(Spec(), out), 0);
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
    EXPECT_EQ(RunInOwnInstance(8, [&] {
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
