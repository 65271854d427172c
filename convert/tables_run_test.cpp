// The thirteen conversions on real files: the shared old-practice fixture
// (written independently of this engine) and old tables built here with the
// records that show each table's edge cases.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/table_conversion.h"
#include "convert/tables.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "isam/schema.h"
#include "platform/le.h"
#include "platform/posix_file.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder made current, a started engine and a memory log.
class ConversionTest : public isam::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetIsamLockMode(5);
  }

  void CopyFixture() {
    // Entry by entry: a recursive copy into an existing folder fails on Windows.
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(DB2_FIXTURES_DIR) / "old-practice")) {
      fs::copy(e.path(), dir_ / e.path().filename(), fs::copy_options::recursive);
    }
  }

  // Runs `run` with the engine stopped (the run starts and stops it itself)
  // and starts it again afterwards.
  template <typename Run>
  void RestartAround(Run run) {
    isam::StopAndUnregister();
    // A failed ASSERT inside `run` returns from that callable alone, so the engine is still
    // restarted for the checks and for TearDown.
    run();
    isam::StopAndUnregister();
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
  }

  std::string Log() const { return progress_.LogText(); }

  TableRun tableRun_;
  int CountInLog(const std::string& text) const {
    int n = 0;
    for (std::size_t at = Log().find(text); at != std::string::npos; at = Log().find(text, at + 1)) ++n;
    return n;
  }

  MemoryProgress progress_;
  // Holds a pointer to progress_ and so must be declared after it: members are destroyed in
  // reverse order, and the sink goes before the log it writes to.
  ScopedProgressSink sink_{&progress_};
};

// Opens table `name` with a copy of `set` (the files `name`.dat/.idx in the
// current folder) for the reads below; closes it again on destruction.
class OpenSet {
 public:
  // The definitions are constant, while opening fills in file numbers, so the set is opened
  // through a copy. The copy's file name points into name_, so an OpenSet has to stay where it was
  // built.
  OpenSet(const IsamFileSpec& set, const std::string& name) : name_(name) {
    slot_.spec = set;
    slot_.spec.fileName = name_.c_str();
    slot_.spec.fileNumber = -1;
    error_ = OpenIFile(&slot_.spec);
  }
  ~OpenSet() {
    // A set that did not open has nothing to close. The error starts at -1, so it counts as not
    // open until OpenIFile has returned 0.
    if (error_ == 0) CloseIsamFiles(&slot_.spec);
  }
  IsamError error() const { return error_; }
  std::int16_t data() const { return slot_.spec.openFileNumber; }

  // The records in physical order (k = 0) or in the order of index k.
  std::vector<std::vector<std::uint8_t>> Records(int k = 0) const {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> r(slot_.spec.recordLength);
    // The indexes of a set are numbered directly after its data file, so index k is the data
    // file's number plus k.
    const auto file = static_cast<std::int16_t>(data() + k);
    // The walk ends at the first non-zero code, be it the end of the set or an error. It is the
    // count of the records that shows a walk cut short.
    for (IsamError e = FirstIsamRecord(file, r.data()); e == 0; e = NextIsamRecord(file, r.data())) {
      out.push_back(r);
    }
    return out;
  }

 private:
  std::string name_;
  FileSetSlot slot_;
  IsamError error_ = -1;
};

std::string Text(const std::vector<std::uint8_t>& r, std::size_t offset, std::size_t size) {
  std::string s;
  for (std::size_t i = offset; i < offset + size && r[i] != 0; ++i) s.push_back(static_cast<char>(r[i]));
  return s;
}

struct Count {
  const char* table;
  int expectedNew;  // manifest.json: expected_new
  int refused;      // manifest.json: refused
};

// The starting folder of the fixture and EAST.FAC hold the same counts.
constexpr Count kFixtureCounts[] = {
    {"Account", 77, 0},     {"AccountArchive", 77, 0},
    {"Appointment", 76, 0}, {"AppointmentArchive", 76, 0},
    {"Bill", 76, 1},        {"BillArchive", 76, 1},
    {"Condition", 76, 1},   {"CPT", 75, 2},
    {"Doctor", 76, 1},      {"EHR", 76, 0},
    {"Patient", 76, 1},     {"PatientComments", 118, 0},
    {"PatientCase", 76, 1},
};

// The tables are opened by bare name, so the folder is made current first. A finished folder has
// no files with a leading underscore left: they have taken the live names and open with the new
// definitions.
void ExpectConvertedFolder(const fs::path& folder) {
  SCOPED_TRACE(folder.string());
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  for (const Count& c : kFixtureCounts) {
    SCOPED_TRACE(c.table);
    EXPECT_FALSE(fs::exists(std::string("_") + c.table + ".dat"));
    EXPECT_FALSE(fs::exists(std::string("_") + c.table + ".idx"));
    const TableDefinition* d = FindTableDefinition(c.table);
    OpenSet set(*d->newSet, c.table);
    ASSERT_EQ(set.error(), 0);
    EXPECT_EQ(set.Records().size(), static_cast<std::size_t>(c.expectedNew));
  }
  fs::current_path(previous);
}

// The run's engine calls; the registry of this test process is set up once,
// so a second set-up counts as done.
IsamError InitRegistryOnce(int slots, int options) {
  const IsamError err = InitInstanceRegistry(slots, options);
  return err == 125 ? 0 : err;
}
// The run reaches the engine through these functions. Here they are the real ones except for the
// registry set-up.
constexpr EngineCalls kEngine{&InitRegistryOnce, &StartIsam, &StopIsam, &SetIsamLockMode};

RunOptions AllTablesRun() {
  RunOptions options;
  options.engine = kEngine;
  options.steps = AllTableSteps();
  return options;
}

TEST_F(ConversionTest, FixtureConvertsBothFoldersAndLeavesTheRestAlone) {
  CopyFixture();
  const auto nestedBefore = fs::last_write_time(dir_ / "EAST.FAC" / "NESTED.FAC" / "Account.dat");
  const auto backupBefore = fs::last_write_time(dir_ / "BACKUP" / "Account.dat");
  RestartAround([this] { ASSERT_TRUE(RunConversion(AllTablesRun())) << Log(); });
  fs::current_path(dir_);

  int refused = 0;
  for (const Count& c : kFixtureCounts) refused += c.refused;
  EXPECT_EQ(CountInLog(" not added error: "), 2 * refused) << Log();
  EXPECT_EQ(CountInLog("failed"), 0) << Log();
  EXPECT_EQ(progress_.Boxes(), "");
  ExpectConvertedFolder(dir_);
  ExpectConvertedFolder(dir_ / "EAST.FAC");
  EXPECT_EQ(fs::last_write_time(dir_ / "EAST.FAC" / "NESTED.FAC" / "Account.dat"), nestedBefore);
  EXPECT_EQ(fs::last_write_time(dir_ / "BACKUP" / "Account.dat"), backupBefore);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "X.FAC"));
}

TEST_F(ConversionTest, MissingTableInTheStartingFolderShowsImportFailedAndVisitsNoFacility) {
  CopyFixture();
  fs::remove("Doctor.idx");
  RestartAround([] { EXPECT_FALSE(RunConversion(AllTablesRun())); });
  EXPECT_EQ(progress_.Boxes(), "IMPORT FAILED\n");
  EXPECT_EQ(CountInLog("Current data path:"), 1) << Log();
  fs::current_path(dir_);
  EXPECT_FALSE(fs::exists("_Account.dat"));  // deleted: the live files are untouched
  EXPECT_EQ(CountInLog("The new files written for this folder were deleted"), 1) << Log();
  EXPECT_FALSE(fs::exists("EAST.FAC/_Account.dat"));
  fs::current_path(dir_ / "EAST.FAC");
  OpenSet old(*FindTableDefinition("Account")->oldSet, "Account");
  EXPECT_EQ(old.error(), 0);
  EXPECT_EQ(old.Records().size(), 77u);
}

struct TableRun {
  const char* table;
  const char* startMessage;
};

// The entries must stay in conversion order, because TableLog ends one table's part of the log
// where the next entry's message starts.
constexpr TableRun kRuns[] = {
    {"Account", "Converting accounts..."},
    {"AccountArchive", "Converting account archive..."},
    {"Appointment", "Converting Appointments..."},
    {"AppointmentArchive", "Converting Appointment Archive..."},
    {"Bill", "Converting Bills..."},
    {"BillArchive", "Converting Bill Archive..."},
    {"Condition", "Converting Conditions..."},
    {"CPT", "Converting CPTs..."},
    {"Doctor", "Converting Doctors..."},
    {"EHR", "Converting EHR History files..."},
    {"Patient", "Converting Patients..."},
    {"PatientComments", "Converting PatientComments..."},
    {"PatientCase", "Converting PatientCases..."},
};

using Records = std::vector<std::vector<std::uint8_t>>;

// The part of the log that table `i` of kRuns wrote.
std::string TableLog(const std::string& log, std::size_t i) {
  const std::size_t from = log.find(kRuns[i].startMessage);
  if (from == std::string::npos) return {};
  const std::size_t to =
      i + 1 < std::size(kRuns) ? log.find(kRuns[i + 1].startMessage, from) : std::string::npos;
  return log.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The counters of the "<prefix> %d not added error: %d" lines.
std::vector<int> Refused(const std::string& tableLog, const std::string& prefix) {
  std::vector<int> out;
  std::istringstream lines(tableLog);
  for (std::string line; std::getline(lines, line);) {
    // The prefix must stand at the start of the line, so "Record" does not pick up "Comment of
    // record 6 ...". From "Record 1 not added error: 2" the number read is 1, because stoi stops
    // at the space.
    if (line.rfind(prefix + " ", 0) == 0 && line.find(" not added error: ") != std::string::npos) {
      out.push_back(std::stoi(line.substr(prefix.size() + 1)));
    }
  }
  return out;
}

bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Every live old record of the folder's tables is in its new table, built
// as its table says and in walk order, or named in a "not added" line.
void ExpectEveryRecordAccountedFor(const std::map<std::string, Records>& oldTables, const std::string& log) {
  // Case comments are collected while the tables are checked and compared at the end, since they
  // are stored in the PatientComments set and not in that of PatientCase.
  Records caseComments;
  std::vector<int> refusedComments;
  for (std::size_t i = 0; i < std::size(kRuns); ++i) {
    const TableRun& run = kRuns[i];
    SCOPED_TRACE(run.table);
    const TableDefinition* d = FindTableDefinition(run.table);
    const Records& old = oldTables.at(run.table);
    const std::vector<int> refused = Refused(TableLog(log, i), "Record");
    Records expected;
    for (std::size_t n = 0; n < old.size(); ++n) {
      // The counter in the log is the record's position in the walk, counted from 0, so it can be
      // compared with n directly.
      if (Contains(refused, static_cast<int>(n))) continue;
      std::vector<std::uint8_t> r(d->newSet->recordLength, 0);
      if (AddsRecordsAsRead(*d)) {
        r = old[n];
      } else {
        BuildNewRecord(*d, old[n], r);
      }
      // When the last segment of the first index is a serial one, the engine writes its own number
      // at offset 4. The expected number counts accepted records only: after three of them the
      // next gets 4, even if a refused record came between.
      if (d->newSet->indexes[0].segments[d->newSet->indexes[0].segmentCount - 1].mode == 3) {
        le::Store32(r.data() + 4, static_cast<std::uint32_t>(expected.size() + 1));  // new serial
      }
      expected.push_back(r);
    }
    if (std::string(run.table) == "PatientCase") {
      refusedComments = Refused(TableLog(log, i), "Comment of record");
      for (std::size_t n = 0; n < old.size(); ++n) {
        std::vector<std::uint8_t> c(192, 0);
        // This does not ask whether the case record itself was refused: its comment is expected in
        // PatientComments all the same, unless the comment has a refusal line of its own.
        if (BuildCaseCommentRecord(old[n], c) && !Contains(refusedComments, static_cast<int>(n))) {
          caseComments.push_back(c);
        }
      }
    }
    OpenSet set(*d->newSet, run.table);
    ASSERT_EQ(set.error(), 0);
    const Records actual = set.Records();
    if (std::string(run.table) == "PatientComments") continue;  // checked below, with the case comments
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t n = 0; n < actual.size(); ++n) EXPECT_EQ(actual[n], expected[n]) << "record " << n;
  }
  SCOPED_TRACE("PatientComments");
  // The old comments are expected complete and in front, with the case comments behind them in the
  // order of the cases. No refused old comment is allowed for here; the fixture has none.
  Records expected = oldTables.at("PatientComments");
  expected.insert(expected.end(), caseComments.begin(), caseComments.end());
  OpenSet set(*FindTableDefinition("PatientComments")->newSet, "PatientComments");
  const Records actual = set.Records();
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t n = 0; n < actual.size(); ++n) EXPECT_EQ(actual[n], expected[n]) << "record " << n;
}

// Reads the tables into memory. This has to happen before the conversion, which puts the new files
// in the place of the old ones.
std::map<std::string, Records> ReadOldTables() {
  std::map<std::string, Records> tables;
  for (const TableDefinition* d : AllTableDefinitions()) {
    OpenSet set(*d->oldSet, d->table);
    EXPECT_EQ(set.error(), 0) << d->table;
    tables[d->table] = set.Records();
  }
  return tables;
}

TEST_F(ConversionTest, FixtureRecordsAreConvertedByteForByte) {
  CopyFixture();
  for (const char* folder : {".", "EAST.FAC"}) {
    SCOPED_TRACE(folder);
    fs::current_path(dir_ / folder);
    const auto oldTables = ReadOldTables();
    const std::size_t logStart = Log().size();
    ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << Log();
    ExpectEveryRecordAccountedFor(oldTables, Log().substr(logStart));
  }
}

TEST_F(ConversionTest, FixtureCasesComeOutAsTheManifestSays) {
  CopyFixture();
  ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << Log();

  {  // Account: the card comment splits, in walk order; serial numbers 1, 2, ...
    OpenSet set(*FindTableDefinition("Account")->newSet, "Account");
    const auto r = set.Records();
    ASSERT_GE(r.size(), 11u);
    EXPECT_EQ(Text(r[0], 571, 17), "VISA ");
    EXPECT_EQ(Text(r[0], 560, 11), "567890");
    EXPECT_EQ(Text(r[1], 571, 17), "MASTERCARD");
    EXPECT_EQ(Text(r[1], 560, 11), "");
    EXPECT_EQ(Text(r[2], 571, 17), "AMEX ");
    EXPECT_EQ(Text(r[3], 571, 17), "DISC ");
    EXPECT_EQ(Text(r[3], 560, 11), "34:56");
    EXPECT_EQ(Text(r[4], 571, 17), " ");
    EXPECT_EQ(Text(r[4], 560, 11), "778899");
    EXPECT_EQ(r[4][588], 2);
    EXPECT_EQ(Text(r[5], 571, 17).size(), 16u);
    EXPECT_EQ(Text(r[5], 560, 11).size(), 10u);
    for (std::size_t at = 481; at < 588; ++at) ASSERT_EQ(r[7][at], 0) << at;
    EXPECT_EQ(Text(r[10], 220, 4).size(), 3u);
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(le::Load32(r[i].data() + 4), i + 1) << i;
    }
  }
  {  // CPT: the ]RDX joins.
    OpenSet set(*FindTableDefinition("CPT")->newSet, "CPT");
    const auto r = set.Records();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(Text(r[0], 291, 45), "");
    EXPECT_EQ(Text(r[1], 291, 45), "M54.5");
    EXPECT_EQ(Text(r[2], 291, 45), "J06.9");
  }
  {  // Doctor: the inactive ones are missing from index 3 only.
    OpenSet set(*FindTableDefinition("Doctor")->newSet, "Doctor");
    const auto all = set.Records();
    std::size_t inactive = 0;
    for (const auto& r : all) inactive += r[373] != 0 ? 1u : 0u;
    EXPECT_GE(inactive, 2u);
    EXPECT_EQ(set.Records(1).size(), all.size());
    EXPECT_EQ(set.Records(2).size(), all.size());
    EXPECT_EQ(set.Records(3).size(), all.size() - inactive);
    for (const auto& r : set.Records(3)) EXPECT_EQ(r[373], 0);
  }
  {  // Patient: index 8 leaves out the inactive patients with a zero balance.
    OpenSet set(*FindTableDefinition("Patient")->newSet, "Patient");
    const auto all = set.Records();
    std::size_t admitted = 0;
    for (const auto& r : all) {
      double balance = 0;
      const std::uint64_t bits = le::Load64(r.data() + 64);
      std::memcpy(&balance, &bits, sizeof balance);
      if (!(r[646] != 0 && balance == 0.0)) ++admitted;
    }
    EXPECT_LT(admitted, all.size());
    for (int k = 1; k <= 9; ++k) {
      if (k == 8) continue;
      EXPECT_EQ(set.Records(k).size(), all.size()) << k;
    }
    EXPECT_EQ(set.Records(8).size(), admitted);
  }
  {  // PatientComments: serial id 0 never in index 1; each type in its own index.
    OpenSet set(*FindTableDefinition("PatientComments")->newSet, "PatientComments");
    const auto all = set.Records();
    std::size_t withSerial = 0;
    std::size_t ofType[9] = {};
    for (const auto& r : all) {
      withSerial += le::Load32(r.data() + 4) != 0 ? 1u : 0u;
      if (r[16] >= 2 && r[16] <= 8) ++ofType[r[16]];
    }
    EXPECT_EQ(set.Records(1).size(), withSerial);
    for (int k = 2; k <= 8; ++k) {
      const auto inIndex = set.Records(k);
      EXPECT_EQ(inIndex.size(), ofType[k]) << k;
      for (const auto& r : inIndex) EXPECT_EQ(r[16], k);
    }
  }
  {  // PatientCase: the delete flag widening.
    OpenSet set(*FindTableDefinition("PatientCase")->newSet, "PatientCase");
    const auto r = set.Records();
    ASSERT_GE(r.size(), 7u);
    EXPECT_EQ(le::Load32(r[5].data()), 0xFFFFFFFEu);
    EXPECT_EQ(le::Load32(r[6].data()), 1u);
  }
}

// Writes table `table` in the current folder in its old layout with the
// engine and the old definition: `records` (old record length each) and,
// when asked, the transaction-types resource with a recognisable content.
void WriteOldTable(const char* table, const Records& records, bool transactionTypes = false) {
  const TableDefinition* d = FindTableDefinition(table);
  // Creating the files fills in the open file number, so this works on a copy of the constant
  // definition.
  IsamFileSpec spec = *d->oldSet;
  spec.fileName = table;
  spec.fileNumber = -1;
  ASSERT_EQ(CreateIsamFiles(&spec), 0) << table;
  if (transactionTypes) {
    std::vector<std::uint8_t> resource(3932);
    // The first eight bytes hold the type 99999 and the number 100, by which the resource is found
    // again. The filling starts behind them.
    for (std::size_t i = 8; i < resource.size(); ++i) resource[i] = static_cast<std::uint8_t>(i * 13);
    le::Store32(resource.data(), 99999);
    le::Store32(resource.data() + 4, 100);
    ASSERT_EQ(AddResource(spec.openFileNumber, resource.data(), 3932), 0);
  }
  // The engine gets a writable buffer. The copy made for each record keeps the caller's list as it
  // was.
  for (auto r : records) ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0) << table;
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
}

void WriteEmptyFolder() {
  for (const TableDefinition* d : AllTableDefinitions()) {
    const std::string table = d->table;
    // The conversion of Account fails when its old table has no transaction types, so an empty
    // folder that is to convert needs the resource in these two tables.
    WriteOldTable(d->table, {}, table == "Account" || table == "AccountArchive");
  }
}

// The transaction-types resource of an open data file (empty when missing).
std::vector<std::uint8_t> TransactionTypes(std::int16_t dataFile) {
  std::vector<std::uint8_t> image(3932);
  // The type and number wanted are put at the start of the buffer, which serves as both the
  // request and the place for the answer. Unlike most calls here, a result of 0 means that nothing
  // was found.
  le::Store32(image.data(), 99999);
  le::Store32(image.data() + 4, 100);
  if (GetResource(dataFile, image.data(), image.data(), 3932, 2) == 0) return {};
  return image;
}

bool AnyConvertedFileLeft() {
  for (const auto& entry : fs::directory_iterator(".")) {
    if (entry.path().filename().string().rfind("_", 0) == 0) return true;
  }
  return false;
}

TEST_F(ConversionTest, EmptyTablesGiveEmptyNewTablesWithSchemaAndResource) {
  WriteEmptyFolder();
  std::vector<std::uint8_t> oldResource;
  {
    OpenSet old(*FindTableDefinition("Account")->oldSet, "Account");
    oldResource = TransactionTypes(old.data());
  }
  ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << Log();
  EXPECT_EQ(progress_.CounterUpdates(), 0);
  EXPECT_FALSE(AnyConvertedFileLeft());
  for (const TableDefinition* d : AllTableDefinitions()) {
    SCOPED_TRACE(d->table);
    OpenSet set(*d->newSet, d->table);
    ASSERT_EQ(set.error(), 0);
    EXPECT_TRUE(set.Records().empty());
    isam::FieldList fields;
    ASSERT_EQ(isam::ReadFieldList(set.data(), fields), 0);
    EXPECT_EQ(static_cast<int>(fields.fields().size()), CountSchemaFields(d->newSchema));
    EXPECT_STREQ(fields.fields()[1].fieldName, d->newSchema[1].fieldName);
    const std::string table = d->table;
    if (table == "Account" || table == "AccountArchive") {
      EXPECT_EQ(TransactionTypes(set.data()), oldResource);
    }
  }
}

// Every converted data file holds its resources in the order of the create:
// the anchor at the first record slot behind the 512-byte header, "FC!DAR"
// behind it, then "FC!DEF". The definition resource is given at least 2048
// bytes with its record header (30 bytes in a huge file, 22 otherwise), in
// whole records; the bytes after its image keep the 0xFF of new space.
TEST_F(ConversionTest, DefinitionResourceSpareBytesStayFF) {
  CopyFixture();
  ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << Log();
  const auto roundUp = [](std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; };
  for (const TableDefinition* d : AllTableDefinitions()) {
    SCOPED_TRACE(d->table);
    std::ifstream in(std::string(d->table) + ".dat", std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    const std::uint64_t r = d->newSet->recordLength;
    const std::uint64_t header = d->ownCreateBlocks ? 30 : 22;
    const std::uint64_t anchor = roundUp(512, r);
    ASSERT_EQ(le::Load32(file.data() + 12), anchor);  // rscpos
    const std::uint64_t dar = anchor + roundUp(header + 9, r);
    const std::uint64_t def = dar + roundUp(header + 256, r);
    ASSERT_GT(file.size(), def + header + 16);
    EXPECT_EQ(le::Load16(file.data() + def), 0xFEFE);
    EXPECT_EQ(le::Load32(file.data() + def + header), 0u);      // type
    EXPECT_EQ(le::Load32(file.data() + def + header + 4), 1u);  // number
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + def + header + 8)), "FC!DEF");
    const std::uint32_t allocated = le::Load32(file.data() + def + 2);
    const std::uint32_t dataLength = le::Load32(file.data() + def + 6);
    EXPECT_EQ(dataLength, le::Load32(file.data() + def + header + 16));  // the image's used length
    EXPECT_EQ(allocated, roundUp(std::max<std::uint64_t>(header + dataLength, 2048), r));
    ASSERT_LE(def + allocated, file.size());
    const auto spare =
        std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(def + header + dataLength),
                                  file.begin() + static_cast<std::ptrdiff_t>(def + allocated));
    EXPECT_FALSE(spare.empty());
    EXPECT_EQ(std::count(spare.begin(), spare.end(), std::uint8_t{0xFF}),
              static_cast<std::ptrdiff_t>(spare.size()));
  }
}

TEST_F(ConversionTest, AccountWithoutTransactionTypesFailsBeforeCreating) {
  WriteOldTable("Account", {std::vector<std::uint8_t>(384, 0)}, false);
  EXPECT_FALSE(ConvertTable(kAccountDefinition, tableRun_));
  EXPECT_NE(Log().find("Converting accounts...\r\nReading transaction types failed..."), std::string::npos)
      << Log();
  EXPECT_FALSE(fs::exists("_Account.dat"));
  EXPECT_FALSE(fs::exists("_Account.idx"));
}

TEST_F(ConversionTest, AccountArchiveWithoutTransactionTypesGetsAClearedResource) {
  WriteOldTable("AccountArchive", {std::vector<std::uint8_t>(384, 0)}, false);
  ASSERT_TRUE(ConvertTable(kAccountArchiveDefinition, tableRun_)) << Log();
  EXPECT_NE(Log().find("Reading transaction types failed..."), std::string::npos);
  EXPECT_NE(Log().find("DONE converting account archive..."), std::string::npos);
  OpenSet set(*FindTableDefinition("AccountArchive")->newSet, "_AccountArchive");
  ASSERT_EQ(set.error(), 0);
  std::vector<std::uint8_t> expected(3932, 0);
  le::Store32(expected.data(), 99999);
  le::Store32(expected.data() + 4, 100);
  EXPECT_EQ(TransactionTypes(set.data()), expected);
  const auto records = set.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(le::Load32(records[0].data() + 4), 1u);  // the resource takes no serial number
}

TEST_F(ConversionTest, RefusedRecordIsLoggedWithItsCounterAndTheTableGoesOn) {
  // Two procedures whose office codes differ only in the 16th character: the
  // new unique key holds 15 of them, so the second collides.
  std::vector<std::uint8_t> a(640, 0);
  std::vector<std::uint8_t> b(640, 0);
  std::vector<std::uint8_t> c(640, 0);
  const std::string code15 = "ABCDEFGHIJKLMNO";
  std::memcpy(a.data() + 4, (code15 + "1").data(), 16);
  std::memcpy(b.data() + 4, (code15 + "2").data(), 16);
  std::memcpy(c.data() + 4, "OTHER", 5);
  WriteOldTable("CPT", {a, b, c});
  ASSERT_TRUE(ConvertTable(kCPTDefinition, tableRun_)) << Log();
  EXPECT_NE(Log().find("Record 1 not added error: 2"), std::string::npos) << Log();
  OpenSet set(*FindTableDefinition("CPT")->newSet, "_CPT");
  EXPECT_EQ(set.Records().size(), 2u);
}

// A new set that cannot get its schema or one of its index conditions is
// not a converted table: the step is logged and the table fails, with the
// old set left as it was.
TEST_F(ConversionTest, NewSetWithoutItsSchemaOrAConditionFailsTheTable) {
  const TableDefinition* d = FindTableDefinition("Doctor");
  const std::string longName(300, 'N');
  const FieldSpec badSchema[] = {{"Flag", 0, 51, 0, {}}, {longName.c_str(), 0, 51, 0, {}}, {}};
  const IndexConditionSpec goodCondition[] = {{3, "!Inactive"}};
  const IndexConditionSpec badCondition[] = {{3, "NoSuchField > 1"}};
  struct Case {
    const FieldSpec* schema;
    std::span<const IndexConditionSpec> conditions;
    const char* logged;
  };
  const Case cases[] = {
      {badSchema, goodCondition, "Storing record schema failed error: 434"},
      {d->newSchema, badCondition, "Update conditional index: "},
  };
  WriteOldTable("Doctor", {std::vector<std::uint8_t>(d->oldSet->recordLength, 0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::size_t from = Log().size();
    TableDefinition t = *d;
    t.startMessage = "Converting doctors...";
    t.endMessage = "DONE converting doctors...";
    t.conditions = c.conditions;
    t.newSchema = c.schema;
    EXPECT_FALSE(ConvertTable(t, tableRun_));
    const std::string log = Log().substr(from);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("DONE converting doctors..."), std::string::npos) << log;
    OpenSet old(*d->oldSet, "Doctor");
    ASSERT_EQ(old.error(), 0);
    EXPECT_EQ(old.Records().size(), 1u);
  }
}

TEST_F(ConversionTest, AnOldPairThatCannotBeOpenedNamesTheOneFileThatFailed) {
  CopyFixture();
  struct Case {
    const char* file;  // marked as not closed cleanly (updmrk, offset 56)
    const char* named;
  };
  for (const Case& c : {Case{"Bill.dat", "  Bill.dat: the file was not closed cleanly"},
                        Case{"Bill.idx", "  Bill.idx: the file was not closed cleanly"}}) {
    SCOPED_TRACE(c.file);
    const std::size_t from = Log().size();
    std::string bytes;
    {
      std::ifstream in(c.file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string clean = bytes;
    bytes[56] = static_cast<char>(0xFF);
    std::ofstream(c.file, std::ios::binary) << bytes;

    EXPECT_FALSE(ConvertTable(kBillDefinition, tableRun_));

    EXPECT_NE(Log().find("OpenIFile failed error: 14\r\n" + std::string(c.named) + " (", from),
              std::string::npos)
        << Log().substr(from);
    std::ofstream(c.file, std::ios::binary) << clean;
  }
}

TEST_F(ConversionTest, MissingArchiveIsSkippedAndTheFolderStillConverts) {
  CopyFixture();
  fs::remove("AppointmentArchive.dat");
  fs::remove("AppointmentArchive.idx");
  ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << Log();
  EXPECT_NE(Log().find("Converting Appointment Archive...\r\nOpenIFile failed error: 12\r\n"
                       "  AppointmentArchive.dat: the file does not exist\r\nConverting Bills..."),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("DONE converting Appointment Archive..."), std::string::npos);
  EXPECT_FALSE(fs::exists("AppointmentArchive.dat"));
  EXPECT_FALSE(AnyConvertedFileLeft());
  OpenSet set(*FindTableDefinition("Appointment")->newSet, "Appointment");
  EXPECT_EQ(set.error(), 0);
}

// The live files of every table still open with the old definitions.
void ExpectOldTablesInPlace() {
  for (const TableDefinition* d : AllTableDefinitions()) {
    OpenSet set(*d->oldSet, d->table);
    EXPECT_EQ(set.error(), 0) << d->table;
    std::vector<std::uint8_t> r(d->oldSet->recordLength);
    // Reading a first record needs a table that is not empty, so this check fits the fixture but
    // not tables written without records.
    EXPECT_EQ(FirstIsamRecord(set.data(), r.data()), 0) << d->table;
  }
}

TEST_F(ConversionTest, MissingTableStopsTheFolderWithNothingReplaced) {
  CopyFixture();
  fs::rename("Condition.dat", "Condition.keep");
  EXPECT_FALSE(ConvertDataFolder(AllTableSteps()));
  EXPECT_NE(Log().find("Converting Conditions...\r\nOpenIFile failed error: 12"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Converting CPTs..."), std::string::npos);
  fs::rename("Condition.keep", "Condition.dat");
  ExpectOldTablesInPlace();
}

// A table another program has open (its shared lock on the file) is not
// converted: the changes that program could still make would be lost when
// the converted files replace the table.
TEST_F(ConversionTest, TableOpenElsewhereIsNotConvertedAndNothingIsReplaced) {
  CopyFixture();
  platform::File other;
  ASSERT_EQ(platform::OpenExistingFile("Bill.dat", platform::ShareMode::kShared, other), 0);
  EXPECT_FALSE(ConvertDataFolder(AllTableSteps()));
  EXPECT_NE(Log().find("Converting Bills...\r\nOpenIFile failed error: "), std::string::npos) << Log();
  EXPECT_EQ(Log().find("DONE converting Bills..."), std::string::npos) << Log();
  other.Close();
  isam::StopAndUnregister();
  InitInstanceRegistry(0, 3);
  ASSERT_EQ(StartIsam(6, 250, 8), 0);
  ExpectOldTablesInPlace();
}

TEST_F(ConversionTest, FailureInTheLastTableLeavesAllThirteenAndASecondRunConverts) {
  CopyFixture();
  fs::rename("PatientCase.idx", "PatientCase.keep");
  EXPECT_FALSE(ConvertDataFolder(AllTableSteps()));
  EXPECT_NE(Log().find("DONE converting PatientComments..."), std::string::npos) << Log();
  EXPECT_EQ(Log().find("DONE converting PatientCases..."), std::string::npos);
  EXPECT_FALSE(fs::exists("_Account.dat"));
  EXPECT_FALSE(fs::exists("_PatientComments.dat"));
  // The new PatientComments set was closed before the new files were
  // deleted (Windows deletes no open file): nothing is left to close.
  EXPECT_LT(FindTableDefinition("PatientComments")->keptOpenNewSet().spec.openFileNumber, 0);
  fs::rename("PatientCase.keep", "PatientCase.idx");
  ExpectOldTablesInPlace();

  ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << Log();
  EXPECT_FALSE(AnyConvertedFileLeft());
  ExpectConvertedFolder(dir_);
}

TEST_F(ConversionTest, ReadErrorInTheWalkFailsTheTable) {
  Records bills;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> r(384, 0);
    le::Store32(r.data() + 4, static_cast<std::uint32_t>(i + 1));
    std::memcpy(r.data() + 65, "MARKER", 6);
    r[71] = static_cast<std::uint8_t>('0' + i);
    bills.push_back(r);
  }
  WriteOldTable("Bill", bills);
  // The second record's slot becomes a resource record whose stored length
  // runs far beyond the end of the file.
  std::fstream file("Bill.dat", std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t marker = bytes.find("MARKER1");
  ASSERT_NE(marker, std::string::npos);
  std::vector<char> slot(16, '\x7F');
  slot[0] = slot[1] = '\xFE';
  file.seekp(static_cast<std::streamoff>(marker - 65));
  file.write(slot.data(), static_cast<std::streamsize>(slot.size()));
  file.close();

  EXPECT_FALSE(ConvertTable(kBillDefinition, tableRun_)) << Log();
  EXPECT_NE(Log().find("Reading records failed error: "), std::string::npos) << Log();
  EXPECT_EQ(Log().find("DONE converting Bills..."), std::string::npos);
}

TEST(RefusedRecord, OnlyErrorsOfTheRecordItselfLetTheTableGoOn) {
  MemoryProgress progress;
  const ScopedProgressSink sink(&progress);
  ::TableRun run;
  EXPECT_TRUE(ReportRefusedRecord(run, "Bill", "Record", 4, 2));
  EXPECT_TRUE(ReportRefusedRecord(run, "Bill", "Record", 5, 553));
  EXPECT_TRUE(ReportRefusedRecord(run, "PatientCase", "Comment of record", 6, 598, true));
  EXPECT_FALSE(ReportRefusedRecord(run, "Bill", "Record", 7, 37));   // a short write
  EXPECT_FALSE(ReportRefusedRecord(run, "Bill", "Record", 8, 527));  // a corrupt tree
  // Only the records refused for their own content count, each for its table.
  ASSERT_NE(run.Find("Bill"), nullptr);
  EXPECT_EQ(run.Find("Bill")->recordsRefused, 2);
  EXPECT_EQ(run.Find("PatientCase")->recordsRefused, 1);
  EXPECT_FALSE(run.IsConverted("Bill"));
  // Without the plain-language lines that follow each one.
  std::string refusals;
  std::istringstream lines(progress.LogText());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("  ", 0) != 0) refusals += (refusals.empty() ? "" : "\r\n") + line;
  }
  EXPECT_EQ(refusals,
            "Record 4 not added error: 2\r\nRecord 5 not added error: 553\r\n"
            "Comment of record 6 not added error: 598\r\nRecord 7 not added error: 37\r\n"
            "Record 8 not added error: 527");
  // A failure of the new files that the error number leaves open is
  // named by the file the engine says it arose in.
  ShowTableStart("Bill", 0);
  EXPECT_FALSE(ReportRefusedRecord(run, "Bill", "Record", 9, 37, false, ErrorFile::kNewData));
  EXPECT_NE(
      progress.LogText().find("Record 9 not added error: 37\r\n  _Bill.dat: the disk is full, or the file "
                              "could not be written"),
      std::string::npos)
      << progress.LogText();
}

// The ids (u32 at `offset`) of the records in index k of the new set `name`.
std::vector<std::uint32_t> IdsInIndex(const char* table, const std::string& name, int k, std::size_t offset) {
  OpenSet set(*FindTableDefinition(table)->newSet, name);
  EXPECT_EQ(set.error(), 0) << name;
  std::vector<std::uint32_t> ids;
  for (const auto& r : set.Records(k)) ids.push_back(le::Load32(r.data() + offset));
  // Sorted because the callers ask which records an index holds, not in what order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

using Ids = std::vector<std::uint32_t>;

TEST_F(ConversionTest, ConditionalIndexesHoldExactlyTheRecordsTheyAdmit) {
  Records doctors;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    std::vector<std::uint8_t> r(896, 0);
    le::Store32(r.data() + 4, id);
    le::Store32(r.data() + 8, 1);
    r[63] = static_cast<std::uint8_t>('A' + id);  // last name
    r[844] = id == 2 ? 7 : 0;                     // doctor 2 inactive
    doctors.push_back(r);
  }
  WriteOldTable("Doctor", doctors);

  Records patients;
  const std::pair<bool, double> kinds[] = {{true, 0.0}, {true, -0.0}, {true, 12.5}, {false, 0.0}};
  for (std::uint32_t id = 1; id <= 4; ++id) {
    std::vector<std::uint8_t> r(640, 0);
    le::Store32(r.data() + 4, id);
    r[580] = kinds[id - 1].first ? 1 : 0;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &kinds[id - 1].second, sizeof bits);
    le::Store64(r.data() + 528, bits);
    patients.push_back(r);
  }
  WriteOldTable("Patient", patients);

  // (serial id, type); the guarantor id (148) names each comment.
  const std::pair<std::uint32_t, std::uint8_t> comments[] = {{1, 1}, {2, 9}, {0, 2}, {0, 5}, {3, 5}, {4, 8}};
  Records commentRecords;
  for (std::uint32_t n = 0; n < std::size(comments); ++n) {
    std::vector<std::uint8_t> r(192, 0);
    le::Store32(r.data() + 4, comments[n].first);
    le::Store32(r.data() + 8, 77);
    r[16] = comments[n].second;
    le::Store32(r.data() + 148, 100 + n);
    commentRecords.push_back(r);
  }
  WriteOldTable("PatientComments", commentRecords);
  WriteOldTable("PatientCase", {});

  ASSERT_TRUE(ConvertTable(kDoctorDefinition, tableRun_)) << Log();
  ASSERT_TRUE(ConvertTable(kPatientDefinition, tableRun_)) << Log();
  ASSERT_TRUE(ConvertTable(kPatientCommentsDefinition, tableRun_)) << Log();
  ASSERT_TRUE(ConvertTable(kPatientCaseDefinition, tableRun_)) << Log();

  EXPECT_EQ(IdsInIndex("Doctor", "_Doctor", 1, 4), (Ids{1, 2, 3}));
  EXPECT_EQ(IdsInIndex("Doctor", "_Doctor", 2, 4), (Ids{1, 2, 3}));
  EXPECT_EQ(IdsInIndex("Doctor", "_Doctor", 3, 4), (Ids{1, 3}));

  for (int k = 1; k <= 9; ++k) {
    EXPECT_EQ(IdsInIndex("Patient", "_Patient", k, 4), k == 8 ? (Ids{3, 4}) : (Ids{1, 2, 3, 4})) << k;
  }

  const Ids expected[9] = {{}, {100, 101, 104, 105}, {102}, {}, {}, {103, 104}, {}, {}, {105}};
  for (int k = 1; k <= 8; ++k) {
    EXPECT_EQ(IdsInIndex("PatientComments", "_PatientComments", k, 148), expected[k]) << k;
  }
  EXPECT_EQ(IdsInIndex("PatientComments", "_PatientComments", 0, 148).size(), 6u);  // all stored
}

}  // namespace
