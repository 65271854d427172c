// The sample database and the converter together: a sample written with the
// old definitions converts into new tables that hold every live old record
// (or name it in a "not added" line) and whose indexes hold exactly the
// records their conditions admit, in key order.
#include "sample/sample_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/table_conversion.h"
#include "convert/tables.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "platform/le.h"

namespace fs = std::filesystem;

namespace {

TEST(SampleArguments, ParsesTheCommandLine) {
  sample::Options o;
  std::string error;
  ASSERT_TRUE(
      sample::ParseArguments({"demo", "--records", "20000", "--facilities", "3", "--seed", "7"}, o, error));
  EXPECT_EQ(o.folder, "demo");
  EXPECT_EQ(o.records, 20000);
  EXPECT_EQ(o.facilities, 3);
  EXPECT_EQ(o.seed, 7u);
  EXPECT_TRUE(o.archives);
  ASSERT_TRUE(sample::ParseArguments({"--no-archives", "d"}, o, error));
  EXPECT_FALSE(o.archives);
  EXPECT_FALSE(o.help);
  for (const char* help : {"--help", "-h"}) {
    sample::Options h;
    ASSERT_TRUE(sample::ParseArguments({help}, h, error)) << help;
    EXPECT_TRUE(h.help);
  }
  for (const char* version : {"--version", "-V"}) {
    sample::Options v;
    ASSERT_TRUE(sample::ParseArguments({version}, v, error)) << version;
    EXPECT_TRUE(v.version);
    EXPECT_FALSE(v.help);
  }
  EXPECT_NE(std::string(sample::UsageText()).find("--no-archives"), std::string::npos);
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--records", "10"},
      {"d", "--records"},
      {"d", "--records", "-1"},
      {"d", "--records", "12x"},
      {"d", "--facilities", "101"},
      {"d", "e"},
      {"d", "--bogus"},
  };
  for (const auto& args : refused) {
    sample::Options ignored;
    EXPECT_FALSE(sample::ParseArguments(args, ignored, error)) << (args.empty() ? "" : args.back());
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(sample::FacilityNames(6), (std::vector<std::string>{"NORTH.FAC", "SOUTH.FAC", "EAST.FAC",
                                                                "WEST.FAC", "CENTRAL.FAC", "SITE6.FAC"}));
}

class SampleTest : public isam::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetIsamLockMode(5);
  }
};

using Records = std::vector<std::vector<std::uint8_t>>;

Records ReadRecords(const IsamFileSpec& definition, const std::string& name, int k, IsamError& openError) {
  IsamFileSpec spec = definition;
  spec.fileName = name.c_str();
  spec.fileNumber = -1;
  // Opened for this process alone: a shared set locks and reads its headers
  // again on every step, which makes the checks of a large sample slow.
  spec.dataFileMode &= static_cast<std::uint16_t>(~0x0001u);
  spec.indexFileMode &= static_cast<std::uint16_t>(~0x0001u);
  openError = OpenIFile(&spec);
  Records out;
  if (openError != 0) return out;
  std::vector<std::uint8_t> r(spec.recordLength);
  const auto file = static_cast<std::int16_t>(spec.openFileNumber + k);
  for (IsamError e = FirstIsamRecord(file, r.data()); e == 0; e = NextIsamRecord(file, r.data()))
    out.push_back(r);
  CloseIsamFiles(&spec);
  return out;
}

// A folder that already holds a table (here a facility folder's Patient
// file) is refused before anything is written, with the file named; a file
// in the way of the folder is named too.
TEST_F(SampleTest, RefusesAFolderThatHoldsTablesAndWritesNothing) {
  fs::create_directories("held/NORTH.FAC");
  std::ofstream("held/NORTH.FAC/Patient.idx") << "x";
  std::string error;
  EXPECT_FALSE(sample::WriteSampleDatabase({"held", 20, 1, 1, true}, nullptr, error));
  EXPECT_EQ(error,
            "held/NORTH.FAC/Patient.idx already exists: db2sample writes only into a new folder or one "
            "without tables; nothing was written");
  EXPECT_FALSE(fs::exists("held/Account.dat"));

  std::ofstream("plain") << "x";
  EXPECT_FALSE(sample::WriteSampleDatabase({"plain", 20, 0, 1, true}, nullptr, error));
  EXPECT_EQ(error, "Cannot create folder plain: a file of that name is in the way");
}

TEST_F(SampleTest, SameSeedSameFiles) {
  std::string error;
  ASSERT_TRUE(sample::WriteSampleDatabase({"a", 60, 1, 9, true}, nullptr, error)) << error;
  ASSERT_TRUE(sample::WriteSampleDatabase({"b", 60, 1, 9, true}, nullptr, error)) << error;
  ASSERT_TRUE(sample::WriteSampleDatabase({"c", 60, 0, 10, false}, nullptr, error)) << error;
  // The same records in the same physical order (the files also hold their
  // own names, so they are compared through the engine).
  for (const std::string& folder : {std::string(), std::string("/NORTH.FAC")}) {
    for (const TableDefinition* d : AllTableDefinitions()) {
      IsamError errA = 0;
      IsamError errB = 0;
      const Records a = ReadRecords(*d->oldSet, "a" + folder + "/" + d->table, 0, errA);
      const Records b = ReadRecords(*d->oldSet, "b" + folder + "/" + d->table, 0, errB);
      ASSERT_EQ(errA, 0) << d->table;
      ASSERT_EQ(errB, 0) << d->table;
      // Records 8 and some of 18, 28, ... are deleted again.
      EXPECT_LE(a.size(), 59u) << d->table;
      EXPECT_GE(a.size(), 54u) << d->table;
      EXPECT_TRUE(a == b) << folder << "/" << d->table;
    }
  }
  IsamError err = 0;
  EXPECT_FALSE(ReadRecords(*FindTableDefinition("Patient")->oldSet, "a/Patient", 0, err) ==
               ReadRecords(*FindTableDefinition("Patient")->oldSet, "c/Patient", 0, err));
  EXPECT_FALSE(fs::exists("c/AccountArchive.dat"));
  EXPECT_FALSE(fs::exists("c/NORTH.FAC"));
}

// Whether the new layout's index k of a table admits a record.
bool Admits(const std::string& table, int k, const std::vector<std::uint8_t>& r) {
  if ((table == "Account" || table == "AccountArchive") && k == 3) return le::Load16(r.data() + 168) == 0;
  if (table == "Doctor" && k == 3) return r[373] == 0;
  if (table == "Patient" && k == 8) {
    double balance = 0;
    const std::uint64_t bits = le::Load64(r.data() + 64);
    std::memcpy(&balance, &bits, sizeof balance);
    return !(r[646] != 0 && balance == 0.0);
  }
  if (table == "PatientComments") return k == 1 ? le::Load32(r.data() + 4) != 0 : r[16] == k;
  return true;
}

// -1, 0, 1 as the segments of `index` order the two records.
int CompareKeys(const IsamIndexSpec& index, const std::vector<std::uint8_t>& a,
                const std::vector<std::uint8_t>& b) {
  for (int s = 0; s < index.segmentCount; ++s) {
    const KeySegmentSpec& seg = index.segments[s];
    const std::uint8_t* x = a.data() + seg.offset;
    const std::uint8_t* y = b.data() + seg.offset;
    if (seg.mode == 2) {
      for (std::size_t i = 0; i < seg.length; ++i) {
        const int cx = std::toupper(x[i]);
        const int cy = std::toupper(y[i]);
        if (cx != cy) return cx < cy ? -1 : 1;
      }
      continue;
    }
    std::int64_t vx = 0;
    std::int64_t vy = 0;
    for (int i = seg.length - 1; i >= 0; --i) {
      vx = vx * 256 + x[i];
      vy = vy * 256 + y[i];
    }
    if (seg.mode == 8) {
      const std::int64_t sign = std::int64_t{1} << (8 * seg.length - 1);
      if (vx >= sign) vx -= 2 * sign;
      if (vy >= sign) vy -= 2 * sign;
    }
    if (vx != vy) return vx < vy ? -1 : 1;
  }
  return 0;
}

int CountLines(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Every new set opens with its new definition, and each of its indexes holds
// exactly the records its condition admits, in key order.
void CheckConvertedFolder(const std::map<std::string, std::size_t>& oldCounts, std::size_t caseComments) {
  for (const TableDefinition* d : AllTableDefinitions()) {
    const std::string table = d->table;
    SCOPED_TRACE(table);
    IsamError err = 0;
    const Records all = ReadRecords(*d->newSet, table, 0, err);
    ASSERT_EQ(err, 0);
    std::size_t expected = oldCounts.at(table);
    if (table == "PatientComments") expected += caseComments;
    EXPECT_LE(all.size(), expected);
    for (int k = 1; k <= d->newSet->indexCount; ++k) {
      SCOPED_TRACE(k);
      const Records inIndex = ReadRecords(*d->newSet, table, k, err);
      std::size_t admitted = 0;
      for (const auto& r : all) admitted += Admits(table, k, r) ? 1u : 0u;
      EXPECT_EQ(inIndex.size(), admitted);
      for (std::size_t n = 0; n < inIndex.size(); ++n) {
        EXPECT_TRUE(Admits(table, k, inIndex[n]));
        if (n > 0) {
          EXPECT_LE(CompareKeys(d->newSet->indexes[k - 1], inIndex[n - 1], inIndex[n]), 0) << n;
        }
      }
    }
  }
}

TEST_F(SampleTest, SampleConvertsWithEveryRecordAccountedForAndEveryIndexComplete) {
  std::string error;
  ASSERT_TRUE(sample::WriteSampleDatabase({".", 400, 2, 3, true}, nullptr, error)) << error;
  for (const std::string& folder : {std::string("."), std::string("NORTH.FAC"), std::string("SOUTH.FAC")}) {
    SCOPED_TRACE(folder);
    fs::current_path(dir_ / folder);
    std::map<std::string, std::size_t> oldCounts;
    std::size_t caseComments = 0;
    for (const TableDefinition* d : AllTableDefinitions()) {
      IsamError err = 0;
      const Records old = ReadRecords(*d->oldSet, d->table, 0, err);
      ASSERT_EQ(err, 0) << d->table;
      oldCounts[d->table] = old.size();
      if (std::string(d->table) == "PatientCase") {
        for (const auto& r : old) {
          std::vector<std::uint8_t> c(192);
          caseComments += BuildCaseCommentRecord(r, c) ? 1u : 0u;
        }
      }
    }
    // The deleted slots are not walked.
    for (const auto& [table, count] : oldCounts) {
      EXPECT_LT(count, 400u) << table;
      EXPECT_GE(count, 360u) << table;
    }

    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << progress.LogText();
    const std::string& log = progress.LogText();
    // Only the procedures whose codes collide in the new layout are refused.
    EXPECT_EQ(CountLines(log, " not added error: 2"), 4) << log;
    std::size_t converted = 0;
    std::size_t expected = caseComments;
    for (const TableDefinition* d : AllTableDefinitions()) {
      IsamError err = 0;
      converted += ReadRecords(*d->newSet, d->table, 0, err).size();
      expected += oldCounts[d->table];
    }
    EXPECT_EQ(converted + static_cast<std::size_t>(CountLines(log, " not added error: ")), expected);
    CheckConvertedFolder(oldCounts, caseComments);
    // The longest claim-form comments (the records without guarantor) are
    // cut to 127 characters.
    IsamError err = 0;
    std::size_t longest = 0;
    for (const auto& r :
         ReadRecords(*FindTableDefinition("PatientComments")->newSet, "PatientComments", 5, err)) {
      if (le::Load32(r.data() + 148) != 0) continue;
      longest = std::max(longest, static_cast<std::size_t>(std::find(r.begin() + 17, r.begin() + 145, 0) -
                                                           (r.begin() + 17)));
    }
    EXPECT_EQ(longest, 127u);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#ifdef DB2CONVERT_PATH

struct ChildRun {
  int exitCode = -1;
  long peakKiB = -1;  // the child's ru_maxrss
  std::string out;
};

// Runs the built db2convert --console in `folder`, its output into `outPath`,
// and measures the child's peak resident memory.
ChildRun RunDb2convert(const fs::path& folder, const fs::path& outPath) {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::string program = DB2CONVERT_PATH;
  std::string console = "--console";
  char* argv[] = {program.data(), console.data(), nullptr};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildRun run;
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
    run.peakKiB = usage.ru_maxrss;
  }
  std::ifstream in(outPath);
  run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// The output of each folder, by the folder's path ("Current data path:" starts it).
std::map<std::string, std::string> SectionsByFolder(const std::string& out) {
  const std::string marker = "Current data path:";
  std::map<std::string, std::string> sections;
  for (std::size_t at = out.find(marker); at != std::string::npos;) {
    const std::size_t pathStart = at + marker.size();
    const std::size_t pathEnd = out.find('\n', pathStart);
    const std::size_t next = out.find(marker, pathStart);
    sections[out.substr(pathStart, pathEnd - pathStart)] = out.substr(pathStart, next - pathStart);
    at = next;
  }
  return sections;
}

// A practice database of 20,000 records per table in the data folder and
// three facility folders (500 under the sanitizers, whose runs are slow and
// whose memory is their own) converted by the terminal front-end: every
// folder is replaced, every live old record is in its new table or named in a
// "not added" line, every index holds exactly what its condition admits, in
// key order, and the converter's peak memory stays under 64 MiB.
// A scratch folder in memory when the machine has room there (2 GiB free in
// /dev/shm): the test is about what the files hold and what the converter
// uses, and every flush to a disk would only add its wait. Else `fallback`.
class LargeScratch {
 public:
  explicit LargeScratch(const fs::path& fallback) : path_(fallback) {
    struct statvfs fs {};
    if (statvfs("/dev/shm", &fs) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= (2ULL << 30)) {
      char pattern[] = "/dev/shm/db2sample_large_XXXXXX";
      if (mkdtemp(pattern) != nullptr) {
        path_ = pattern;
        owned_ = true;
      }
    }
  }
  ~LargeScratch() {
    if (!owned_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  LargeScratch(const LargeScratch&) = delete;
  LargeScratch& operator=(const LargeScratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

TEST_F(SampleTest, LargeSampleConvertsInBoundedMemory) {
  const int records = kSanitized ? 500 : 20000;
  const LargeScratch scratch(dir_ / "large");
  const fs::path root = scratch.path();
  std::string error;
  ASSERT_TRUE(sample::WriteSampleDatabase({root.string(), records, 3, 11, true}, nullptr, error)) << error;
  std::vector<fs::path> folders{root};
  for (const std::string& name : sample::FacilityNames(3)) folders.push_back(root / name);

  struct OldFolder {
    std::map<std::string, std::size_t> counts;
    std::size_t caseComments = 0;
  };
  std::vector<OldFolder> old(folders.size());
  for (std::size_t f = 0; f < folders.size(); ++f) {
    fs::current_path(folders[f]);
    for (const TableDefinition* d : AllTableDefinitions()) {
      IsamError err = 0;
      const Records rs = ReadRecords(*d->oldSet, d->table, 0, err);
      ASSERT_EQ(err, 0) << d->table;
      old[f].counts[d->table] = rs.size();
      EXPECT_LT(rs.size(), static_cast<std::size_t>(records)) << d->table;  // deleted slots
      if (std::string(d->table) == "PatientCase") {
        std::vector<std::uint8_t> c(192);
        for (const auto& r : rs) old[f].caseComments += BuildCaseCommentRecord(r, c) ? 1u : 0u;
      }
    }
  }
  fs::current_path(dir_);

  const ChildRun run = RunDb2convert(root, dir_ / "db2convert.out");
  ASSERT_EQ(run.exitCode, 0) << run.out.substr(0, 4000);
  RecordProperty("peak_kib", static_cast<int>(run.peakKiB));
  if (!kSanitized) {
    EXPECT_LT(run.peakKiB, 64 * 1024) << "peak resident memory in KiB";
  }
  EXPECT_EQ(run.out.find("IMPORT FAILED"), std::string::npos);

  const std::map<std::string, std::string> sections = SectionsByFolder(run.out);
  ASSERT_EQ(sections.size(), folders.size()) << run.out.substr(0, 4000);
  for (std::size_t f = 0; f < folders.size(); ++f) {
    SCOPED_TRACE(folders[f].string());
    ASSERT_EQ(sections.count(folders[f].string()), 1u);
    const std::string& log = sections.at(folders[f].string());
    // Only procedure codes that collide in the new layout are refused.
    EXPECT_EQ(CountLines(log, " not added error: "), CountLines(log, " not added error: 2\n")) << log;
    fs::current_path(folders[f]);
    std::size_t converted = 0;
    std::size_t expected = old[f].caseComments;
    for (const TableDefinition* d : AllTableDefinitions()) {
      IsamError err = 0;
      converted += ReadRecords(*d->newSet, d->table, 0, err).size();
      expected += old[f].counts[d->table];
      EXPECT_FALSE(fs::exists(std::string("_") + d->table + ".dat")) << d->table;
    }
    EXPECT_EQ(converted + static_cast<std::size_t>(CountLines(log, " not added error: ")), expected);
    CheckConvertedFolder(old[f].counts, old[f].caseComments);
  }
  fs::current_path(dir_);
}

#endif  // DB2CONVERT_PATH

}  // namespace
