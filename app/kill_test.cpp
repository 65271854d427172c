// The converter cut off at many points of a run (SIGKILL, through the
// preloaded kill library) and run again; runs on a converted database and on
// a folder that another run holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/converter_runs.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/verify.h"
#include "platform/folders.h"
#include "sample/sample_database.h"

#if defined(DB2CONVERT_PATH) && defined(DB2_KILL_SHIM_PATH)

namespace fs = std::filesystem;

namespace {

using converter_runs::BackupFolders;
using converter_runs::Differences;
using converter_runs::ReadBytes;
using converter_runs::ReadTree;
using converter_runs::RunResult;
using converter_runs::Tree;

// Runs db2convert --console --jobs `jobs` in `folder` with the kill library
// preloaded and `env` added (the sanitizer settings are passed on).
RunResult RunConverter(const fs::path& folder, const fs::path& scratch, std::vector<std::string> env,
                       int jobs) {
  return converter_runs::WaitConverter(
      converter_runs::StartConverter(DB2CONVERT_PATH, folder, scratch / "stdout.txt", std::move(env),
                                     DB2_KILL_SHIM_PATH, {"--jobs", std::to_string(jobs)}));
}

// An old file as opening it may leave it: the header fields that an open
// rewrites (filmod 48, hdrcnt 108, hdrcnt2 236) cleared.
std::string WithoutOpenRewrites(std::string bytes) {
  for (const std::size_t at : {48u, 49u, 108u, 109u, 110u, 111u, 236u, 237u, 238u, 239u}) {
    if (at < bytes.size()) bytes[at] = '\0';
  }
  return bytes;
}

// A run's log without its first line (date, time and version).
std::string AfterFirstLine(const std::string& log) {
  const std::size_t end = log.find('\n');
  return end == std::string::npos ? std::string() : log.substr(end + 1);
}

// Every test runs with the tables converted one after another (one job) and
// side by side (several jobs). Side by side, the order of the file changes
// of tables converting at the same time differs from run to run, so a point
// taken there from the reference run's trace is a point somewhere in the
// same stretch of the run, not the very same change. (A folder's
// replacement runs alone: its tables are done, the next folders' not begun
// or in other files.)
template <int Jobs>
struct JobCount {
  static constexpr int kJobs = Jobs;
};

template <class P>
class KillTest : public ::testing::Test {
 protected:
  static constexpr int kJobs = P::kJobs;

  static RunResult Run(const fs::path& folder, std::vector<std::string> env) {
    return RunConverter(folder, *root_, std::move(env), kJobs);
  }

  static void SetUpTestSuite() {
    const fs::path folder = converter_runs::SuiteFolder("kill_test");
    ASSERT_FALSE(folder.empty());
    root_ = new fs::path(folder);
    WriteSample(*root_ / "original");
    // The uninterrupted run, traced: the reference tree and the pattern of
    // file changes the kill points are chosen from.
    fs::copy(*root_ / "original", *root_ / "reference", fs::copy_options::recursive);
    const RunResult run = Run(*root_ / "reference", {"DB2_KILL_TRACE=" + (*root_ / "trace.txt").string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    trace_ = new std::string(ReadBytes(*root_ / "trace.txt"));
    reference_ = new Tree(ReadTree(*root_ / "reference", true));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (root_ != nullptr) fs::remove_all(*root_, ec);
    delete root_;
    delete trace_;
    delete reference_;
    root_ = nullptr;
    trace_ = nullptr;
    reference_ = nullptr;
  }

  // A small generated database: the data folder and two facility folders.
  static void WriteSample(const fs::path& folder) {
    std::string error;
    ASSERT_TRUE(converter_runs::WriteSmallSample(folder, error)) << error;
  }

  // The positions (1-based counts) of the trace's calls of `kind`.
  static std::vector<long> CallsOf(char kind) {
    std::vector<long> at;
    for (std::size_t i = 0; i < trace_->size(); ++i) {
      if ((*trace_)[i] == kind) at.push_back(static_cast<long>(i) + 1);
    }
    return at;
  }

  // Cuts a fresh copy of the database off before file change `point`, runs
  // the converter again and compares the result with the reference.
  static void KillAndRerun(long point) {
    SCOPED_TRACE("killed before file change " + std::to_string(point) + " of " +
                 std::to_string(trace_->size()));
    const fs::path tree = *root_ / ("kill_" + std::to_string(point));
    fs::copy(*root_ / "original", tree, fs::copy_options::recursive);
    const RunResult killed = Run(tree, {"DB2_KILL_AT=" + std::to_string(point)});
    ASSERT_TRUE(killed.killed) << killed.exitCode << killed.out;
    // Every line the killed run showed is in its log, after the first line.
    // An entry is logged before it is shown: with several jobs the kill may
    // come from another thread between the two, so the log may hold one
    // entry more than was shown, never more and never fewer; one entry may
    // begin with an empty line, as a folder's "Current data path:" does.
    const std::string killedLog = ReadBytes(tree / "DB2CONV.LOG");
    const std::string logged = AfterFirstLine(killedLog);
    EXPECT_TRUE(logged.starts_with(killed.out)) << "logged:\n" << logged << "\nshown:\n" << killed.out;
    if (logged.starts_with(killed.out)) {
      const std::string_view extra = std::string_view(logged).substr(killed.out.size());
      EXPECT_LE(std::count(extra.begin(), extra.end(), '\n'), 2) << extra;
      if (kJobs == 1) {
        EXPECT_TRUE(extra.empty()) << extra;
      }
    }
    const RunResult second = Run(tree, {});
    EXPECT_EQ(second.exitCode, 0) << second.out;
    EXPECT_TRUE(second.out.ends_with(converter_runs::kSmallSampleConverted)) << second.out;
    // The rerun's lines follow the killed run's in the same file.
    const std::string bothLogs = ReadBytes(tree / "DB2CONV.LOG");
    EXPECT_EQ(bothLogs.substr(0, killedLog.size()), killedLog);
    EXPECT_EQ(AfterFirstLine(bothLogs.substr(std::min(killedLog.size(), bothLogs.size()))) +
                  converter_runs::kSmallSampleConverted,
              second.out);
    ExpectLikeTheReference(tree);
    std::error_code ec;
    fs::remove_all(tree, ec);
  }

  // The tree holds what the uninterrupted run left: the new tables in
  // place, in every folder one backup folder holding each old pair once, no
  // journal and no "_T" file. (The folders a rerun converts take the stamp
  // of a replacement it finishes; those converted before the kill keep
  // theirs, and a kill before any journal leaves the rerun its own.)
  static void ExpectLikeTheReference(const fs::path& tree) {
    EXPECT_EQ(Differences(ReadTree(tree, true), *reference_), "");
    const std::vector<std::string> facilities = sample::FacilityNames(2);
    std::vector<std::string> folders;
    for (const std::string& backup : BackupFolders(tree)) {
      folders.push_back(fs::path(backup).parent_path().parent_path().string());
    }
    EXPECT_EQ(folders, (std::vector<std::string>{"", facilities[0], facilities[1]}));
  }

  // Each table of `tree` is the reference's; or it is an archive skipped and
  // left as it was (its old set could not be opened: the failed change was
  // the header its open writes); or it is a sound set only shorter than the
  // reference's (a failed write would only have grown it past what the
  // table fills).
  static void ExpectConvertedOrSoundAndShorter(const fs::path& tree, const std::string& out) {
    const Tree left = ReadTree(tree, true);
    const Tree original = ReadTree(*root_ / "original", false);
    for (const auto& [name, bytes] : *reference_) {
      if (name.find("DB2BACKUP") != std::string::npos) continue;
      ASSERT_EQ(left.count(name), 1u) << name;
      if (left.at(name) == bytes) continue;
      const bool skipped =
          original.count(name) == 1 && name.find("Archive.") != std::string::npos &&
          WithoutOpenRewrites(ReadBytes(tree / name)) == WithoutOpenRewrites(original.at(name));
      if (skipped) continue;
      const fs::path set = tree / fs::path(name).replace_extension();
      const fs::path referenceSet = *root_ / "reference" / fs::path(name).replace_extension();
      isam::VerifyReport report, expected;
      const IsamError started = isam::RunInOwnInstance(8, [&] {
        isam::VerifyFileSet(set.string().c_str(), report, 5);
        isam::VerifyFileSet(referenceSet.string().c_str(), expected, 5);
      });
      EXPECT_TRUE(started == kErrNone && report.Sound() && ReadBytes(tree / name).size() < bytes.size())
          << name << ": " << (report.findings.empty() ? "" : report.findings[0].text) << out;
      // As many records and index entries as the reference's.
      EXPECT_EQ(report.records, expected.records) << name;
      EXPECT_EQ(report.keys, expected.keys) << name;
    }
  }

  static inline fs::path* root_ = nullptr;
  static inline std::string* trace_ = nullptr;
  static inline Tree* reference_ = nullptr;
};

using JobCounts = ::testing::Types<JobCount<1>, JobCount<4>>;

class JobCountNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kJobs == 1 ? "OneJob" : "SeveralJobs";
  }
};

TYPED_TEST_SUITE(KillTest, JobCounts, JobCountNames);

TYPED_TEST(KillTest, ReferenceRunChangesFilesInAKnownPattern) {
  // Each folder: the journal's rename, the manifest's, and per table two
  // moves into the backup folder and two renames into place; DB2BACKUP and
  // its stamp folder made.
  EXPECT_EQ(TestFixture::CallsOf('r').size(), 3u * 54u);
  EXPECT_EQ(TestFixture::CallsOf('m').size(), 3u * 2u);
  EXPECT_GT(TestFixture::trace_->size(), 300u);
}

TYPED_TEST(KillTest, ConversionKeepsEveryOldPairByteIdenticalInTheBackupFolder) {
  const Tree original = ReadTree(*TestFixture::root_ / "original", false);
  const Tree converted = ReadTree(*TestFixture::root_ / "reference", false);
  std::size_t kept = 0;
  for (const auto& [name, bytes] : original) {
    if (name == "DB2CONV.LOG") continue;
    const fs::path path(name);
    const std::string backup = (path.parent_path() / "DB2BACKUP" / "<stamp>" / path.filename()).string();
    ASSERT_TRUE(converted.count(backup)) << backup;
    EXPECT_TRUE(converted.at(backup) == bytes) << backup;
    EXPECT_NE(converted.at(name), bytes) << name;  // the new table in its place
    ++kept;
  }
  EXPECT_EQ(kept, 3u * 26u);
  // The log names each folder's backup folder once, relative to the folder.
  const std::string log = ReadBytes(*TestFixture::root_ / "reference" / "DB2CONV.LOG");
  const std::string stamp =
      fs::path(BackupFolders(*TestFixture::root_ / "reference").at(0)).filename().string();
  std::size_t lines = 0;
  for (std::size_t at = log.find("\nOld tables kept in DB2BACKUP/" + stamp + "\n"); at != std::string::npos;
       at = log.find("\nOld tables kept in DB2BACKUP/", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << log;
}

TYPED_TEST(KillTest, KilledAnywhereTheSecondRunFinishesTheJob) {
  // Points spread over the whole run: inside table conversions, between
  // tables, in every folder.
  const long total = static_cast<long>(TestFixture::trace_->size());
  for (long k = 1; k <= 9; ++k) TestFixture::KillAndRerun(1 + total * k / 10);
  // Between tables: the first deletion of a leftover "_T" pair of a table.
  const std::vector<long> unlinks = TestFixture::CallsOf('u');
  ASSERT_GE(unlinks.size(), 6u);
  TestFixture::KillAndRerun(unlinks[2]);
  TestFixture::KillAndRerun(unlinks[5]);
}

TYPED_TEST(KillTest, KilledAtEveryFileChangeWhileReplacingTheSecondRunFinishesTheReplacement) {
  const std::vector<long> renames = TestFixture::CallsOf('r');
  const std::vector<long> unlinks = TestFixture::CallsOf('u');
  ASSERT_EQ(renames.size(), 162u);
  // The first folder, from the journal's rename to the flush after its
  // deletion: the backup folders made and flushed, the manifest written,
  // flushed, renamed and its folder flushed, each old file moved, the
  // flushes of the backup folder and the folder, each new file renamed, the
  // folder's flush.
  const long journalDeleted = *std::upper_bound(unlinks.begin(), unlinks.end(), renames[53]);
  // Call positions count from 1, so both are positive.
  const auto deletedAt = static_cast<std::size_t>(journalDeleted);
  const auto firstRename = static_cast<std::size_t>(renames[0]);
  ASSERT_EQ((*TestFixture::trace_)[deletedAt - 1], 'u');
  ASSERT_EQ(TestFixture::trace_->substr(firstRename, deletedAt + 1 - firstRename),
            "fmmffwfrf" + std::string(26, 'r') + "ff" + std::string(26, 'r') + "fuf");
  for (long point = renames[0]; point <= journalDeleted + 1; ++point) TestFixture::KillAndRerun(point);
  // The second folder: between the move of an old pair and the rename of
  // the new one.
  TestFixture::KillAndRerun(renames[54 + 8]);
}

TYPED_TEST(KillTest, ConvertedDatabaseIsLeftExactlyAsItIs) {
  const fs::path tree = *TestFixture::root_ / "again";
  fs::copy(*TestFixture::root_ / "reference", tree, fs::copy_options::recursive);
  const Tree before = ReadTree(tree, false);
  const RunResult run = TestFixture::Run(tree, {});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\nPatientCase is already converted\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with(converter_runs::kSmallSampleConverted)) << run.out;
  // Nothing moved, the backup folders not converted nor entered.
  EXPECT_EQ(run.out.find("Old tables kept in"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("DB2BACKUP"), std::string::npos) << run.out;
  EXPECT_EQ(Differences(ReadTree(tree, false), before), "");
  EXPECT_EQ(BackupFolders(tree), BackupFolders(*TestFixture::root_ / "reference"));
}

TYPED_TEST(KillTest, FolderHeldByAnotherRunIsRefusedAndTheOthersConverted) {
  const fs::path tree = *TestFixture::root_ / "locked";
  fs::copy(*TestFixture::root_ / "original", tree, fs::copy_options::recursive);
  const std::vector<std::string> facilities = sample::FacilityNames(2);
  const fs::path held = tree / facilities[0];
  const Tree heldBefore = ReadTree(held, false);
  folders::FolderLock other;
  ASSERT_EQ(other.Lock(held.string()), folders::FolderLock::Result::kLocked);

  const RunResult run = TestFixture::Run(tree, {});

  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(
      run.out.find("Current data path:" + held.string() + "\nAnother conversion is using this folder\n"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(Differences(ReadTree(held, false), heldBefore), "");
  const Tree converted = ReadTree(tree / facilities[1], true);
  for (const auto& [name, bytes] : converted) {
    EXPECT_EQ(bytes, TestFixture::reference_->at(facilities[1] + "/" + name)) << name;
  }
}

TYPED_TEST(KillTest, FileSystemTooSmallForTheNewFilesIsRefusedBeforeAnythingStarts) {
  // A tmpfs of 6 MiB in a private mount namespace holds the old database
  // (about 2 MiB) and the new files of a few tables only: the folder is
  // refused before its first table converts. (A disk that fills in the
  // middle of a run all the same is the DB2_FAIL_AT cases' full disk.)
  const fs::path scratch = *TestFixture::root_ / "full";
  const fs::path mountPoint = scratch / "disk";
  const fs::path after = scratch / "after";
  fs::create_directories(mountPoint);
  fs::create_directories(after);
  const std::string script =
      "mount -t tmpfs -o size=6m tmpfs \"$1\" || exit 77\n"
      "cp -a \"$2\"/. \"$1\"/ || exit 78\n"
      "cd \"$1\" && \"$3\" --console --jobs \"$5\" > \"$4\"/out.txt 2>&1\n"
      "echo $? > \"$4\"/rc.txt\n"
      "cd / && cp -a \"$1\"/. \"$4\"/after/\n";
  std::vector<std::string> args = {"unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   script,
                                   "sh",
                                   mountPoint.string(),
                                   (*TestFixture::root_ / "original").string(),
                                   DB2CONVERT_PATH,
                                   scratch.string(),
                                   std::to_string(TestFixture::kJobs)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("unshare", argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (!fs::exists(scratch / "rc.txt")) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (status " << status << ")";
  }
  const std::string out = ReadBytes(scratch / "out.txt");
  EXPECT_EQ(ReadBytes(scratch / "rc.txt"), "1\n") << out;
  EXPECT_NE(out.find("IMPORT FAILED"), std::string::npos) << out;
  EXPECT_NE(out.find("\nNot enough free space for " + mountPoint.string() + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find("Converting"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(after / "_Account.dat"));
  // Every old file is as it was; no journal, and no facility folder visited.
  const Tree original = ReadTree(*TestFixture::root_ / "original", false);
  Tree left = ReadTree(after, false);
  for (const auto& [name, bytes] : original) {
    ASSERT_TRUE(left.count(name)) << name;
    EXPECT_EQ(WithoutOpenRewrites(left[name]), WithoutOpenRewrites(bytes)) << name;
    if (name.find(".FAC/") != std::string::npos) {
      EXPECT_EQ(left[name], bytes) << name;
    }
  }
  EXPECT_FALSE(fs::exists(after / "DB2CONV.JNL"));
  EXPECT_EQ(out.find(".FAC"), std::string::npos) << out;
}

TYPED_TEST(KillTest, FailedFillOfANewDataFileLeavesItShorterAndTheRunGoesOn) {
  // The first table's new data file is filled ahead of its records in
  // writes that each grow it; the last of them comes just before the run's
  // first flush. Its failure leaves the file shorter than it was to be,
  // holding every record: no failure. Side by side, the calls of the other
  // tables starting at the same time (the deletion of a leftover new pair,
  // the create of another set) may come between that write and the flush,
  // in the reference run as in this one: the point is the last write that
  // grew a file before the first flush.
  const std::string& trace = *TestFixture::trace_;
  const std::size_t firstFlush = trace.find('f');
  ASSERT_NE(firstFlush, std::string::npos);
  ASSERT_GT(firstFlush, 0u);
  const std::size_t lastGrowth = trace.rfind('g', firstFlush - 1);
  ASSERT_NE(lastGrowth, std::string::npos) << trace.substr(0, firstFlush + 1);
  if (TestFixture::kJobs == 1) {
    ASSERT_EQ(lastGrowth, firstFlush - 1) << trace.substr(0, firstFlush + 1);
  }
  const long point = static_cast<long>(lastGrowth) + 1;  // counted from 1
  const fs::path tree = *TestFixture::root_ / "fill";
  fs::copy(*TestFixture::root_ / "original", tree, fs::copy_options::recursive);

  const RunResult run = TestFixture::Run(tree, {"DB2_FAIL_AT=" + std::to_string(point)});

  // Side by side the change at that place may be another one, whose
  // failure may fail the folder.
  EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << run.out;
  if (TestFixture::kJobs == 1) {
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(ReadBytes(tree / "ISAMSTAT.LOG").find("WRITE_ERR: _Account.dat"), std::string::npos);
  }
  if (run.exitCode == 0) {
    TestFixture::ExpectConvertedOrSoundAndShorter(tree, run.out);
    EXPECT_TRUE(run.out.ends_with(converter_runs::kSmallSampleConverted)) << run.out;
  }
  std::error_code ec;
  fs::remove_all(tree, ec);
}

TYPED_TEST(KillTest, FailingFileChangeFailsTheFolderAndTheNextRunConverts) {
  const std::vector<long> renames = TestFixture::CallsOf('r');
  ASSERT_EQ(renames.size(), 162u);
  const std::vector<long> mkdirs = TestFixture::CallsOf('m');
  ASSERT_EQ(mkdirs.size(), 6u);
  std::vector<long> writes;
  long lastFlush = 0;
  for (long w : TestFixture::CallsOf('w')) {
    if (w < renames[0]) writes.push_back(w);
  }
  for (long f : TestFixture::CallsOf('f')) {
    if (f < renames[0]) lastFlush = f;
  }
  ASSERT_GT(writes.size(), 8u);
  ASSERT_EQ(TestFixture::trace_->substr(static_cast<std::size_t>(lastFlush) - 3, 4),
            "wffr");  // the journal's
  struct Case {
    long point;
    const char* logLine;
    bool oldFilesLeft;  // the folder failed before its first replacement
    bool journalLeft;
    // Side by side, a write at this place of the trace is another write of
    // the same stretch in another run, which may be one whose failure does
    // not fail the folder.
    bool sameChangeSideBySide = true;
  };
  const Case cases[] = {
      // Writes inside the new files while the tables of the starting folder
      // convert (a failed write that would only grow a file beyond what it
      // needs leaves it shorter, which is no failure).
      {writes[writes.size() / 4], " error: ", true, false, false},
      {writes[writes.size() / 2], " error: ", true, false, false},
      {writes[writes.size() * 3 / 4], " error: ", true, false, false},
      // The flush of the journal, and the folder's flush before its rename.
      {lastFlush - 1, "\nWriting DB2CONV.JNL failed\n", true, false},
      {lastFlush, "\nWriting DB2CONV.JNL failed\n", true, false},
      // The backup folder cannot be made: nothing is moved, the journal
      // stays and the next run finishes the replacement.
      {mkdirs[1], "\nCreating DB2BACKUP/", true, true},
      // The move of the old Appointment.dat: the others are replaced, the
      // journal stays and the next run finishes the replacement.
      {renames[6], "\nReplacing Appointment failed\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("file change " + std::to_string(c.point) + " fails");
    const fs::path tree = *TestFixture::root_ / ("fail_" + std::to_string(c.point));
    fs::copy(*TestFixture::root_ / "original", tree, fs::copy_options::recursive);

    const RunResult failed = TestFixture::Run(tree, {"DB2_FAIL_AT=" + std::to_string(c.point)});

    if (TestFixture::kJobs > 1 && !c.sameChangeSideBySide && failed.exitCode == 0) {
      // The run went through.
      TestFixture::ExpectConvertedOrSoundAndShorter(tree, failed.out);
      std::error_code ec;
      fs::remove_all(tree, ec);
      continue;
    }

    EXPECT_EQ(failed.exitCode, 1) << failed.out;
    EXPECT_NE(failed.out.find("IMPORT FAILED"), std::string::npos) << failed.out;
    if (TestFixture::kJobs > 1 && !c.sameChangeSideBySide) {
      // Side by side the failed write may be any table's, and a write
      // outside the records (a resource an archive is given, say) reports
      // the system's cause instead of the engine's error number.
      EXPECT_TRUE(failed.out.find(c.logLine) != std::string::npos ||
                  failed.out.find(": the disk is full") != std::string::npos)
          << failed.out;
    } else {
      EXPECT_NE(failed.out.find(c.logLine), std::string::npos) << failed.out;
    }
    EXPECT_EQ(fs::exists(tree / "DB2CONV.JNL"), c.journalLeft);
    if (c.oldFilesLeft) {
      Tree left = ReadTree(tree, false);
      for (const auto& [name, bytes] : ReadTree(*TestFixture::root_ / "original", false)) {
        EXPECT_EQ(WithoutOpenRewrites(left[name]), WithoutOpenRewrites(bytes)) << name;
      }
    }
    const RunResult second = TestFixture::Run(tree, {});
    EXPECT_EQ(second.exitCode, 0) << second.out;
    TestFixture::ExpectLikeTheReference(tree);
    std::error_code ec;
    fs::remove_all(tree, ec);
  }
}

}  // namespace

#endif
