// The checks around a folder's conversion: a new set damaged after its close
// fails the folder with its "Verifying" line before anything is replaced,
// and an old record that its own indexes do not match is named while the
// table converts as before.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/run_summary.h"
#include "convert/tables.h"
#include "index/index.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "platform/le.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAt(const fs::path& p, std::uint64_t pos, const Bytes& bytes) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(pos));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The position of live record n (0-based, physical order) of a data file
// whose header is `header` bytes and whose slots are `length` bytes.
std::uint64_t LiveRecord(const Bytes& dat, std::size_t header, std::size_t length, int n) {
  int seen = 0;
  for (std::size_t pos = (header + length - 1) / length * length; pos + length <= dat.size(); pos += length) {
    if (dat[pos] == 0xFF) continue;
    if (dat[pos] == 0xFE && dat[pos + 1] == 0xFE) {
      pos += le::Load32(dat.data() + pos + 2) - length;
      continue;
    }
    if (seen++ == n) return pos;
  }
  return 0;
}

// What the last step does to "_Account" once every new set is closed.
std::function<void()> damage;

bool ConvertPatientCaseThenDamage(TableRun& run) {
  const bool converted = ConvertTable(kPatientCaseDefinition, run);
  if (damage) damage();
  return converted;
}

class VerifyRunTest : public isam::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    // Entry by entry: a recursive copy into an existing folder fails on Windows.
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(DB2_FIXTURES_DIR) / "old-practice")) {
      fs::copy(e.path(), dir_ / e.path().filename(), fs::copy_options::recursive);
    }
    SetIsamLockMode(5);
    const std::span<const TableStep> all = AllTableSteps();
    steps_.assign(all.begin(), all.end());
    steps_.back().convert = &ConvertPatientCaseThenDamage;
  }
  void TearDown() override {
    damage = nullptr;
    EngineTest::TearDown();
  }
  std::string Log() const { return progress_.LogText(); }
  // The folder converted by a run of its own, whose summary stays.
  bool ConvertDataFolder() {
    RunOptions options;
    options.steps = steps_;
    run_ = std::make_unique<ConversionRun>(options);
    return run_->ConvertFolder();
  }
  const RunSummary& Summary() const { return run_->Summary(); }
  std::unique_ptr<ConversionRun> run_;
  int Lines(const std::string& text) const {
    int n = 0;
    for (std::size_t at = Log().find(text); at != std::string::npos; at = Log().find(text, at + 1)) ++n;
    return n;
  }

  std::vector<TableStep> steps_;
  MemoryProgress progress_;
  ScopedProgressSink sink_{&progress_};
};

// The root node of index 1 of "_Account.idx" (huge: rootnd's halves at 28 and 156).
std::uint64_t NewAccountRoot() {
  const Bytes idx = ReadWhole("_Account.idx");
  return static_cast<std::uint64_t>(le::Load32(idx.data() + 156)) << 32 | le::Load32(idx.data() + 28);
}

TEST_F(VerifyRunTest, NewSetDamagedAfterItsCloseFailsTheFolderAndNothingIsReplaced) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string expected;  // in the "Verifying Account failed: " line
  };
  const std::vector<Case> cases = {
      {"a flipped byte in a node",
       [] {
         const std::uint64_t root = NewAccountRoot();
         Bytes node(1024);
         const Bytes idx = ReadWhole("_Account.idx");
         std::memcpy(node.data(), idx.data() + root, 1024);
         node[28 + 8 + 2] ^= 0x10;  // inside the first entry's key
         WriteAt("_Account.idx", root, node);
       },
       "index 1 (AccountPatIDKey): "},
      {"a key removed",
       [] {
         IsamFileSpec spec = *kAccountDefinition.newSet;
         spec.fileName = "_Account";
         spec.fileNumber = -1;
         ASSERT_EQ(OpenIFile(&spec), 0);
         const std::int16_t d = spec.openFileNumber;
         Bytes record(spec.recordLength);
         ASSERT_EQ(FirstIsamRecord(d, record.data()), 0);
         const std::uint64_t pos = isam::Tables().entries[static_cast<std::size_t>(d)].currentPosition;
         Bytes key(64);
         int length = 0;
         ASSERT_EQ(isam::BuildKey(static_cast<std::int16_t>(d + 2), record, pos, key, length), 0);
         ASSERT_GT(length, 0);
         ASSERT_EQ(idx::DeleteKey(d + 2, key.data(), pos, 0), 0);
         ASSERT_EQ(CloseIsamFiles(&spec), 0);
       },
       "a record has no key in index 2 (AccountDateKey) (_Account.dat at "},
      {"a record changed",
       [] {
         const std::uint64_t rec = LiveRecord(ReadWhole("_Account.dat"), 512, 640, 3);
         WriteAt("_Account.dat", rec + 8, {0x01, 0x02, 0x03, 0x04});  // the patient id
       },
       "(_Account.dat at "},
  };
  const Bytes oldDat = ReadWhole("Account.dat");
  const Bytes oldIdx = ReadWhole("Account.idx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t from = Log().size();
    damage = c.plant;
    EXPECT_FALSE(ConvertDataFolder());
    const std::size_t line = Log().find("\r\nVerifying Account failed: ", from);
    ASSERT_NE(line, std::string::npos) << Log().substr(from);
    EXPECT_NE(Log().find(c.expected, line), std::string::npos) << Log().substr(from);
    EXPECT_EQ(Log().find("Verifying Patient failed", from), std::string::npos) << Log().substr(from);
    // Nothing replaced: the old tables stay, the converted pairs are deleted.
    EXPECT_EQ(ReadWhole("Account.dat"), oldDat);
    EXPECT_EQ(ReadWhole("Account.idx"), oldIdx);
    EXPECT_FALSE(fs::exists("_Patient.dat"));
    EXPECT_NE(Log().find("\r\nThe new files written for this folder were deleted", line), std::string::npos);
    EXPECT_FALSE(fs::exists(kJournalName));
  }
  // Undamaged, the same folder converts.
  damage = nullptr;
  const std::size_t from = Log().size();
  EXPECT_TRUE(ConvertDataFolder()) << Log().substr(from);
  EXPECT_EQ(Log().find("Verifying", from), std::string::npos) << Log().substr(from);
  EXPECT_FALSE(fs::exists("_Account.dat"));
}

TEST_F(VerifyRunTest, OldRecordWhoseKeyFieldWasOverwrittenIsNamedAndStillConverts) {
  // Record 5 of the old accounts gets another patient id (old offset 8): all
  // three old indexes hold its key with the old id.
  const std::uint64_t rec = LiveRecord(ReadWhole("Account.dat"), 128, 384, 5);
  ASSERT_NE(rec, 0u);
  WriteAt("Account.dat", rec + 8, {0x39, 0x30, 0x00, 0x00});  // 12345
  EXPECT_TRUE(ConvertDataFolder()) << Log();
  const std::string line =
      "Converting accounts...\r\nRecord 5 of Account does not match its old index AccountPatIDKey, "
      "AccountDateKey, AccountUnBilledByID\r\n";
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  EXPECT_NE(Log().find("DONE converting accounts..."), std::string::npos);
  // The fixture's own records written without their keys are named too, one
  // line per record; every line is counted for the summary.
  EXPECT_EQ(Summary().oldIndexMismatches, Lines(" does not match its old index "));
  EXPECT_GE(Summary().oldIndexMismatches, 2);

  // The record was converted with the id it holds.
  IsamFileSpec spec = *kAccountDefinition.newSet;
  spec.fileName = "Account";
  spec.fileNumber = -1;
  ASSERT_EQ(OpenIFile(&spec), 0);
  Bytes record(spec.recordLength);
  int withId = 0;
  for (IsamError e = FirstIsamRecord(spec.openFileNumber, record.data()); e == 0;
       e = NextIsamRecord(spec.openFileNumber, record.data())) {
    if (le::Load32(record.data() + 8) == 12345) ++withId;
  }
  EXPECT_EQ(withId, 1);
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
}

// An old index that cannot be read whole gives one line naming its file,
// the index, the node and the cause, in place of a line per record, and the
// table converts as before: every record, with its keys built afresh.
TEST_F(VerifyRunTest, OldIndexWithANodeThatCannotBeReadIsNamedOnceAndTheTableStillConverts) {
  // Account.idx: 128-byte member headers (rootnd at 28), 1024-byte nodes of
  // an 18-byte header and, in a non-leaf, entries of the child (4 bytes)
  // and the 14-byte key.
  const Bytes sound = ReadWhole("Account.idx");
  auto root = [&](int k) { return le::Load32(sound.data() + 128 * (k - 1) + 28); };
  auto child = [&](std::uint32_t node, int e) {
    return le::Load32(sound.data() + node + 18 + 18 * static_cast<std::size_t>(e - 1));
  };
  ASSERT_EQ(sound.at(root(1) + 17), 0) << "the root of index 1 is a leaf";
  ASSERT_EQ(sound.at(root(2) + 17), 0) << "the root of index 2 is a leaf";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string named;  // after "cannot be read whole, so its records are not compared with it: "
  };
  const std::uint32_t leaf = child(root(2), 1);
  const std::vector<Case> cases = {
      {"a leaf overwritten with garbage",
       [&] {
         const std::string text = "Not an index node, only garbage written over one. ";
         Bytes garbage(1024);
         for (std::size_t n = 0; n < garbage.size(); ++n)
           garbage[n] = static_cast<std::uint8_t>(text[n % text.size()]);
         WriteAt("Account.idx", leaf, garbage);
       },
       "Account.idx at " + std::to_string(leaf) +
           ": index 2 (AccountDateKey): the tree holds a node of another index"},
      {"a non-leaf whose child lies past the end of the file",
       [&] {
         WriteAt("Account.idx", root(1) + 18 + 18, {0x00, 0x00, 0x10, 0x00});
       },
       "Account.idx at " + std::to_string(root(1)) +
           ": index 1 (AccountPatIDKey): a node link leads out of the file (to 1048576)"},
  };
  const std::string start = "Converting accounts...\r\n";
  const Bytes oldDat = ReadWhole("Account.dat");
  std::uint64_t oldRecords = 0;
  while (LiveRecord(oldDat, 128, 384, static_cast<int>(oldRecords)) != 0) ++oldRecords;
  ASSERT_GT(oldRecords, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on the fixture's own tables: the run before replaced them
    // (its folders below are not converted by a run of the folder alone).
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(DB2_FIXTURES_DIR) / "old-practice")) {
      if (e.is_regular_file()) {
        // Removed first: a copy over an existing file fails on Windows.
        fs::remove(dir_ / e.path().filename());
        fs::copy_file(e.path(), dir_ / e.path().filename());
      }
    }
    c.plant();
    const std::size_t from = Log().size();
    EXPECT_TRUE(ConvertDataFolder()) << Log().substr(from);
    const std::string log = Log().substr(from);
    const std::size_t at = log.find(start);
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t end = log.find("DONE converting accounts...\r\n", at);
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_EQ(log.substr(at, end - at),
              start +
                  "The old index of Account cannot be read whole, so its records are not compared with it: " +
                  c.named + "\r\n");
    EXPECT_EQ(log.find(" of Account does not match its old index "), std::string::npos) << log;
    // The other tables' lines are counted as before, the Account table adds none.
    int lines = 0;
    for (std::size_t n = log.find(" does not match its old index "); n != std::string::npos;
         n = log.find(" does not match its old index ", n + 1)) {
      ++lines;
    }
    EXPECT_EQ(Summary().oldIndexMismatches, lines);
    // Every old record is in the new table.
    IsamFileSpec spec = *kAccountDefinition.newSet;
    spec.fileName = "Account";
    spec.fileNumber = -1;
    ASSERT_EQ(OpenIFile(&spec), 0);
    std::uint64_t converted = 0;
    EXPECT_EQ(GetLiveRecordCount(spec.openFileNumber, &converted), 0);
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
    EXPECT_EQ(converted, oldRecords);
  }
}

}  // namespace
