/*
 * Converts whole folders inside a temporary directory and checks the files, log lines and calls
 * that result. UseFakeTables fills the step list that FakeRunOptions hands to a run, and RunFake
 * then writes "new ..." files beside the "old ..." ones a test has put there, so a file's text
 * tells where it came from. The fakes and their call list are globals shared by the steps and the
 * tests; RunTest resets them and enters a fresh folder before a test starts, because a run works
 * on the current folder. The fixtures derived from it add real ISAM file sets or an engine that
 * records its calls.
 */
#include "convert/manifest.h"
#include "convert/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run_messages.h"
#include "convert/run_summary.h"
#include "convert/table_pool.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "platform/folders.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as "", the same as an empty one, so comparing with a text that is not empty
// also proves that the file is there.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text can be read back at once. It makes no folders: the parent must exist.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What a fake table conversion does in the current folder.
enum class Outcome { kConvert, kSkip, kFail };

// The default outcome lets a test write {{"Account"}} for a table that converts.
struct FakeTable {
  const char* name;
  Outcome outcome = Outcome::kConvert;
};

// RunFake looks here when a step is called, so a test can change an outcome between two folders of
// the same run without installing the steps again.
std::vector<FakeTable> fakeTables;
// Shows which steps ran, where and in what order. SetUp empties it; a test that checks a second
// run by itself has to clear it in between.
std::vector<std::string> calls;  // "<table>@<folder name>"
// A hook that RunFake calls after noting the call and before acting on the outcome. SetUp puts it
// back to null, so that it does not carry over into the next test.
void (*extraAction)(const char* table, TableRun& run) = nullptr;

// The body shared by the fake steps; `i` is the table's position in fakeTables. It tells the run
// about a table through NoteConverted, and the run replaces live files for the tables noted that
// way.
bool RunFake(std::size_t i, TableRun& run) {
  const FakeTable& t = fakeTables.at(i);
  calls.push_back(std::string(t.name) + "@" + fs::current_path().filename().string());
  if (extraAction != nullptr) extraAction(t.name, run);
  switch (t.outcome) {
    case Outcome::kFail:
      return false;
    case Outcome::kSkip:
      // Success without files and without a NoteConverted call: the run goes on to the next table
      // and leaves this one's live files alone.
      return true;
    case Outcome::kConvert:
      // The name has the underscore but the text does not: "_Bill.dat" holds "new Bill.dat". Once
      // renamed to Bill.dat, a file can be checked against "new " plus its own name.
      WriteFile(std::string("_") + t.name + ".dat", std::string("new ") + t.name + ".dat");
      WriteFile(std::string("_") + t.name + ".idx", std::string("new ") + t.name + ".idx");
      // Comes after both files are written, since a noted table is expected to have its pair; a
      // note without one fails the folder.
      run.NoteConverted(t.name);
      return true;
  }
  // Reached only for a value outside the enumerators; it gives the function a result on that path
  // too.
  return false;
}

// A step is passed nothing but the TableRun, so the table's position is built into the function:
// FakeStep<2> stands for fakeTables[2].
template <std::size_t I>
bool FakeStep(TableRun& run) {
  return RunFake(I, run);
}

// Storage behind fakeSteps. The span does not own its elements, so they live here, for the whole
// program.
std::array<TableStep, 4> steps;
std::span<const TableStep> fakeSteps;

// Installs fake conversions for the given tables, in order.
void UseFakeTables(std::vector<FakeTable> tables) {
  // From here on the loop reads fakeTables, because the move has emptied `tables`.
  fakeTables = std::move(tables);
  constexpr std::array<bool (*)(TableRun&), 4> kSteps = {&FakeStep<0>, &FakeStep<1>, &FakeStep<2>,
                                                         &FakeStep<3>};
  // There are four step functions, and `steps.at` throws for a fifth table. A test that needs more
  // has to enlarge both arrays.
  for (std::size_t i = 0; i < fakeTables.size(); ++i) steps.at(i) = {fakeTables[i].name, kSteps[i]};
  // Covers as many entries as there are tables now, so those left in `steps` by a longer list of
  // an earlier test stay out of reach.
  fakeSteps = std::span<const TableStep>(steps.data(), fakeTables.size());
}

// The run's start time in the tests that convert single folders, and the
// backup folder it names.
constexpr std::time_t kRunStart = 1797648240;
// Relative to the folder being converted. The stamp is in local time, so it is computed with
// BackupStamp instead of being spelled out, and the tests hold in whatever time zone they run.
const std::string kBackup = "DB2BACKUP/" + BackupStamp(kRunStart);

// A run of the fake steps that starts at kRunStart.
RunOptions FakeRunOptions(EngineCalls engine = {}) {
  RunOptions options;
  // The tests that call ConvertFolder directly leave `engine` at its default; those that go
  // through a whole run pass the fake engine's calls.
  options.engine = engine;
  options.steps = fakeSteps;
  options.startTime = kRunStart;
  // A fake table's data file in place is converted when it holds "new ...".
  options.isConvertedTable = [](std::string_view table) {
    // The path is relative and so refers to the folder the run is in at that moment. A missing
    // file reads as "" and counts as not converted.
    return ReadFile(std::string(table) + ".dat").starts_with("new ");
  };
  return options;
}

// The current folder converted by a run of its own.
bool ConvertDataFolder() {
  // A new run for each call, so a second call knows of the first only through what it left on
  // disk. Tests of interrupted runs depend on that.
  ConversionRun run(FakeRunOptions());
  return run.ConvertFolder();
}

// The names sorted and joined by spaces.
std::string Joined(std::vector<std::string> names) {
  // Sorts its own copy. Both sides of a comparison can pass through here, and then neither needs
  // to know the order in which a folder lists its entries.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : " ") + name;
  return all;
}

// Names of the entries of `folder`, sorted ("" when it does not exist).
std::string Entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty loop instead of an exception.
  // Subfolders are listed by name but not entered.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return Joined(std::move(names));
}

// The first line of manifest `m` that does not match its file (a kept line
// the file in `backup`, a new line the file in `folder`), as "T.dat <how>";
// "" when every line matches.
std::string FirstMismatch(const manifest::Manifest& m, const fs::path& folder, const fs::path& backup) {
  for (const manifest::Role role : {manifest::Role::kKept, manifest::Role::kNew}) {
    // Kept lines describe the old files, which have been moved to the backup, and new lines the
    // files now live. The same name, such as "Bill.dat", therefore stands for two different files
    // depending on the role.
    const fs::path& where = role == manifest::Role::kKept ? backup : folder;
    const std::vector<manifest::Mismatch> found = manifest::Compare(
        m, role, [&](const std::string& n) { return (where / n).string(); }, 1);
    if (!found.empty()) return found.front().name + " " + manifest::Describe(found.front());
  }
  return "";
}

// The tables the manifest of `backup` lists ("T" once per table, in its
// order), when its every kept line matches the file in `backup` and every
// new line the file in `folder`; "unread" or the first mismatch otherwise.
std::string ManifestTables(const fs::path& folder, const fs::path& backup) {
  manifest::Manifest m;
  if (manifest::Read(backup.string(), m) != manifest::ReadResult::kRead) return "unread";
  // A mismatch is returned in place of the answer, so a failing EXPECT_EQ prints which file
  // differs and how.
  if (std::string mismatch = FirstMismatch(m, folder, backup); !mismatch.empty()) return mismatch;
  std::vector<std::string> tables;
  for (const manifest::Entry& e : m.entries) {
    // Cuts the four characters of ".dat" or ".idx": "Account.idx" gives "Account".
    const std::string table = e.name.substr(0, e.name.size() - 4);
    // Drops repeats that stand next to each other. The lines of a table must be adjacent; if they
    // were split up, its name would come out twice.
    if (tables.empty() || tables.back() != table) tables.push_back(table);
  }
  return Joined(std::move(tables));
}

// "N lines" for the manifest of `backup` when its every kept line matches
// the file in `backup` and every new line the file in `folder`; "unread" or
// the first mismatch otherwise.
std::string ManifestLines(const fs::path& folder, const fs::path& backup) {
  manifest::Manifest m;
  if (manifest::Read(backup.string(), m) != manifest::ReadResult::kRead) return "unread";
  if (std::string mismatch = FirstMismatch(m, folder, backup); !mismatch.empty()) return mismatch;
  // A complete table has four lines, a kept and a new one for each of its two files, so two tables
  // give "8 lines".
  return std::to_string(m.entries.size()) + " lines";
}

// Gives a test an empty folder of its own as the current folder, a log kept in memory, and no fake
// tables until it asks for some. The folder from before is restored afterwards. A test that needs
// a fresh log for each of its cases installs another sink inside the loop.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "run_test_XXXXXX").string();
    // mkdtemp writes the name it picked over the X's, which is why it gets the string's own
    // buffer. The assertion ends SetUp before a folder that was not made is entered.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Links in the temporary path are resolved, because the tests compare root_ with the paths a
    // run logs and with the current path, which come without links.
    root_ = fs::canonical(pattern);
    fs::current_path(root_);
    calls.clear();
    extraAction = nullptr;
    UseFakeTables({});
  }
  void TearDown() override {
    // Must come first: the current folder would otherwise be the one being deleted, or lie inside
    // it.
    fs::current_path(original_);
    fs::remove_all(root_);
  }

  // Live files of table `name` in `folder` holding "old <file>".
  static void PutOldTable(const fs::path& folder, const std::string& name) {
    WriteFile(folder / (name + ".dat"), "old " + name + ".dat");
    WriteFile(folder / (name + ".idx"), "old " + name + ".idx");
  }

  fs::path original_;
  fs::path root_;
  MemoryProgress progress_;
  // Declared after progress_ and so destroyed before it, which keeps the sink from pointing at a
  // log that is gone.
  ScopedProgressSink sink_{&progress_};
};

// The plain case, checked from all sides: the whole log, the live files, the kept files, and that
// neither "_" files nor a journal remain in the folder.
TEST_F(RunTest, ConvertedTablesReplaceTheLiveFilesAndLeaveNoUnderscoreFiles) {
  PutOldTable(root_, "Account");
  PutOldTable(root_, "Bill");
  UseFakeTables({{"Account"}, {"Bill"}});

  EXPECT_TRUE(ConvertDataFolder());

  EXPECT_EQ(progress_.LogText(),
            "\r\nCurrent data path:" + root_.string() + "\r\nOld tables kept in " + kBackup);
  for (const char* name : {"Account", "Bill"}) {
    for (const char* ext : {".dat", ".idx"}) {
      const std::string file = std::string(name) + ext;
      EXPECT_EQ(ReadFile(root_ / file), "new " + file);
      EXPECT_EQ(ReadFile(root_ / kBackup / file), "old " + file);
    }
  }
  EXPECT_EQ(Entries(root_), "Account.dat Account.idx Bill.dat Bill.idx DB2BACKUP");
  EXPECT_EQ(Entries(root_ / "DB2BACKUP"), BackupStamp(kRunStart));
  EXPECT_EQ(Entries(root_ / kBackup), "Account.dat Account.idx Bill.dat Bill.idx MANIFEST");
  // The manifest lists each kept file and each new one as they are.
  EXPECT_EQ(ManifestLines(root_, root_ / kBackup), "8 lines");
}

TEST_F(RunTest, BackupNameTakenByAnEarlierRunInTheSameSecondGetsANumber) {
  const std::string stamp = BackupStamp(kRunStart);
  struct Case {
    std::vector<std::string> taken;  // names in DB2BACKUP before the run
    std::string chosen;
  };
  // The plain stamp is tried first, then "-2", then "-3". In the last case just "-2" is taken, so
  // the plain stamp is free and is used without a number.
  const Case cases[] = {
      {{stamp}, kBackup + "-2"},
      {{stamp, stamp + "-2"}, kBackup + "-3"},
      {{stamp + "-2"}, kBackup},
  };
  UseFakeTables({{"Account"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    // A case must not find the names of the case before it, or the number chosen would depend on
    // their order.
    fs::remove_all(root_ / "DB2BACKUP");
    fs::create_directory(root_ / "DB2BACKUP");
    for (const std::string& name : c.taken) {
      // An earlier run's folder, or a file of that name: neither is touched.
      if (name == stamp) {
        fs::create_directory(root_ / "DB2BACKUP" / name);
        PutOldTable(root_ / "DB2BACKUP" / name, "Account");
      } else {
        WriteFile(root_ / "DB2BACKUP" / name, "someone's file");
      }
    }
    PutOldTable(root_, "Account");

    EXPECT_TRUE(ConvertDataFolder());

    EXPECT_TRUE(progress.LogText().ends_with("\r\nOld tables kept in " + c.chosen)) << progress.LogText();
    EXPECT_EQ(ReadFile(root_ / c.chosen / "Account.dat"), "old Account.dat");
    EXPECT_EQ(ReadFile(root_ / "Account.dat"), "new Account.dat");
    // The stamp was set up as a folder and the numbered name as a file, so the type shows that a
    // taken name was not replaced by a folder.
    for (const std::string& name : c.taken) {
      EXPECT_EQ(fs::is_directory(root_ / "DB2BACKUP" / name), name == stamp);
    }
  }
}

// A file in the place of DB2BACKUP keeps the backup folder from being made. By then the new pair
// exists, so the run has to delete it again, and it must not leave a journal that promises a
// replacement.
TEST_F(RunTest, BackupThatCannotBeMadeBeforeTheJournalTouchesNothing) {
  PutOldTable(root_, "Account");
  WriteFile(root_ / "DB2BACKUP", "a file, not a folder");
  UseFakeTables({{"Account"}});

  EXPECT_FALSE(ConvertDataFolder());

  EXPECT_TRUE(progress_.LogText().ends_with("\r\nCreating " + kBackup +
                                            " failed\r\nThe new files written for this folder were deleted"))
      << progress_.LogText();
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "old Account.dat");
  EXPECT_FALSE(fs::exists(root_ / "_Account.dat"));
  EXPECT_FALSE(fs::exists(root_ / kJournalName));
}

// Replacement goes by what was noted in this run, not by which "_" files exist. The leftover pair
// is neither moved into place nor deleted, and the tables before and after the skipped one are
// still replaced.
TEST_F(RunTest, SkippedArchiveAndLeftoverPairOfAnEarlierRunKeepTheLiveFiles) {
  PutOldTable(root_, "Account");
  PutOldTable(root_, "AccountArchive");
  PutOldTable(root_, "Bill");
  // A pair of an earlier, failed run: this run skips the table, so the pair
  // is no conversion of this run.
  WriteFile(root_ / "_AccountArchive.dat", "stale");
  WriteFile(root_ / "_AccountArchive.idx", "stale");
  UseFakeTables({{"Account"}, {"AccountArchive", Outcome::kSkip}, {"Bill"}});

  EXPECT_TRUE(ConvertDataFolder());

  EXPECT_EQ(ReadFile(root_ / "AccountArchive.dat"), "old AccountArchive.dat");
  EXPECT_EQ(ReadFile(root_ / "AccountArchive.idx"), "old AccountArchive.idx");
  EXPECT_EQ(ReadFile(root_ / "_AccountArchive.dat"), "stale");
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "new Account.dat");
  EXPECT_EQ(ReadFile(root_ / "Bill.idx"), "new Bill.idx");
}

TEST_F(RunTest, FailureInTheLastConversionReplacesNothing) {
  PutOldTable(root_, "Account");
  PutOldTable(root_, "Bill");
  PutOldTable(root_, "PatientCase");
  // "Never" comes after the failing table and must be missing from `calls`: the first failure ends
  // the folder's conversions.
  UseFakeTables({{"Account"}, {"Bill"}, {"PatientCase", Outcome::kFail}, {"Never"}});

  EXPECT_FALSE(ConvertDataFolder());

  EXPECT_EQ(calls, (std::vector<std::string>{"Account@" + root_.filename().string(),
                                             "Bill@" + root_.filename().string(),
                                             "PatientCase@" + root_.filename().string()}));
  // The two tables before the failure had converted well, yet stay old. Live files are not touched
  // until the last step has succeeded.
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "old Account.dat");
  EXPECT_EQ(ReadFile(root_ / "Bill.idx"), "old Bill.idx");
  // The new files of the failed folder are gone; a later run writes them afresh.
  EXPECT_FALSE(fs::exists(root_ / "_Account.dat"));
  EXPECT_FALSE(fs::exists(root_ / "_Bill.idx"));
  EXPECT_TRUE(progress_.LogText().ends_with("\r\nThe new files written for this folder were deleted"));
}

TEST_F(RunTest, FailedRenameIsLoggedFailsTheFolderAndTheOtherTablesAreStillReplaced) {
  PutOldTable(root_, "Account");
  PutOldTable(root_, "Bill");
  // A folder in the place of Bill.idx: the rename over it fails.
  fs::remove(root_ / "Bill.idx");
  fs::create_directories(root_ / "Bill.idx" / "inside");
  // Bill comes first, so that Account can become new only if the run goes on after Bill's failure.
  UseFakeTables({{"Bill"}, {"Account"}});

  EXPECT_FALSE(ConvertDataFolder());

  EXPECT_NE(progress_.LogText().find("\r\nReplacing Bill failed"), std::string::npos) << progress_.LogText();
  EXPECT_EQ(progress_.LogText().find("Replacing Account failed"), std::string::npos);
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "new Account.dat");
  EXPECT_EQ(ReadFile(root_ / "Account.idx"), "new Account.idx");
  EXPECT_TRUE(fs::is_directory(root_ / "Bill.idx"));
  // Unlike a failed conversion, a failed replacement keeps the new files, because the next run
  // needs them to finish.
  EXPECT_EQ(ReadFile(root_ / "_Bill.idx"), "new Bill.idx");
}

// Ghost is noted as converted while Bill's step runs, but no "_Ghost" file is ever written. The
// missing pair has to be found before the first move, so Account and Bill, whose pairs are
// complete, also stay old.
TEST_F(RunTest, NotedTableWithoutItsPairFailsTheFolderBeforeAnythingIsReplaced) {
  PutOldTable(root_, "Account");
  PutOldTable(root_, "Bill");
  extraAction = [](const char* table, TableRun& run) {
    if (std::string(table) == "Bill") run.NoteConverted("Ghost");
  };
  UseFakeTables({{"Account"}, {"Bill"}, {"Ghost", Outcome::kSkip}});

  EXPECT_FALSE(ConvertDataFolder());

  EXPECT_NE(progress_.LogText().find("Replacing Ghost failed"), std::string::npos);
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "old Account.dat");
  EXPECT_EQ(ReadFile(root_ / "Bill.dat"), "old Bill.dat");
}

TEST_F(RunTest, ATableConvertedInOneFolderIsNotReplacedInTheNext) {
  // One run converts Account here, then skips it in a folder that holds a
  // pair left over from an earlier run: that pair is no conversion of the
  // second folder.
  fs::create_directory(root_ / "Next");
  PutOldTable(root_, "Account");
  PutOldTable(root_ / "Next", "Account");
  WriteFile(root_ / "Next" / "_Account.dat", "stale");
  WriteFile(root_ / "Next" / "_Account.idx", "stale");
  UseFakeTables({{"Account"}});
  // One run for both folders, unlike ConvertDataFolder: the point is that the list of noted tables
  // does not carry over from the first folder to the second.
  ConversionRun run(FakeRunOptions());

  EXPECT_TRUE(run.ConvertFolder());
  fakeTables[0].outcome = Outcome::kSkip;
  fs::current_path(root_ / "Next");
  EXPECT_TRUE(run.ConvertFolder());

  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "new Account.dat");
  EXPECT_EQ(ReadFile(root_ / "Next" / "Account.dat"), "old Account.dat");
  EXPECT_EQ(ReadFile(root_ / "Next" / "_Account.dat"), "stale");
  // With nothing to replace, no backup folder is made, and the summary below names the first
  // folder's backup alone.
  EXPECT_FALSE(fs::exists(root_ / "Next" / "DB2BACKUP"));
  ASSERT_EQ(run.Summary().folders.size(), 2u);
  EXPECT_EQ(run.Summary().oldTablesKept, std::vector<std::string>{(root_ / kBackup).string()});
}

// Takes a table name without extension, relative to the current folder. The three calls cover a
// full pair, a pair with just its data file, and no files at all.
TEST_F(RunTest, DeleteTableFilesRemovesBothFilesAndIgnoresMissingOnes) {
  PutOldTable(root_, "_CPT");
  WriteFile(root_ / "_Doctor.dat", "x");
  DeleteTableFiles("_CPT");
  DeleteTableFiles("_Doctor");
  DeleteTableFiles("_Nothing");
  EXPECT_TRUE(fs::is_empty(root_));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// This journal has no backup line, just table names. The run takes the journal as the list of what
// is left to do and leaves alone what is not in it, such as the half pair of PatientCase.
TEST_F(RunTest, JournalOfAnInterruptedReplacementIsFinishedWithoutConverting) {
  // Cut off between the two renames of Account: Account.dat is in place,
  // _Account.idx and Bill's pair still wait; PatientCase is not listed.
  WriteFile(root_ / "Account.dat", "new Account.dat");
  WriteFile(root_ / "Account.idx", "old Account.idx");
  WriteFile(root_ / "_Account.idx", "new Account.idx");
  PutOldTable(root_, "Bill");
  WriteFile(root_ / "_Bill.dat", "new Bill.dat");
  WriteFile(root_ / "_Bill.idx", "new Bill.idx");
  PutOldTable(root_, "PatientCase");
  WriteFile(root_ / "_PatientCase.dat", "stale");
  WriteFile(root_ / kJournalName, "Account\nBill\n");
  // Steps that would fail: the folder can succeed only if the run finishes from the journal
  // without calling them.
  UseFakeTables({{"Account", Outcome::kFail}, {"Bill", Outcome::kFail}, {"PatientCase", Outcome::kFail}});

  EXPECT_TRUE(ConvertDataFolder());

  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(Contains(progress_.LogText(), "\r\nFinished replacing the tables of an interrupted run"));
  for (const char* file : {"Account.dat", "Account.idx", "Bill.dat", "Bill.idx"}) {
    EXPECT_EQ(ReadFile(root_ / file), std::string("new ") + file);
  }
  EXPECT_EQ(ReadFile(root_ / "PatientCase.dat"), "old PatientCase.dat");
  EXPECT_EQ(ReadFile(root_ / "_PatientCase.dat"), "stale");
  EXPECT_FALSE(fs::exists(root_ / kJournalName));
  EXPECT_FALSE(fs::exists(root_ / "_Account.idx"));
}

// With no new pair left and the old tables in place, the interrupted replacement has changed
// nothing. The run can therefore drop the journal and convert from the old files, which it could
// not do if one table had already been replaced.
TEST_F(RunTest, JournalWhoseNewPairsAreAllGoneConvertsTheOldTablesAgain) {
  // Cut off once its journal was written; the "_T" files deleted by hand.
  PutOldTable(root_, "Account");
  PutOldTable(root_, "Bill");
  WriteFile(root_ / kJournalName, kBackup + "\nAccount\nBill\n");
  UseFakeTables({{"Account"}, {"Bill"}});
  // Cut off after the manifest, too: it lists the new pairs that are gone.
  fs::create_directories(root_ / kBackup);
  manifest::Manifest stale;
  for (const char* name : {"Account.dat", "Account.idx", "Bill.dat", "Bill.idx"}) {
    for (const manifest::Role role : {manifest::Role::kKept, manifest::Role::kNew}) {
      // Made-up sums. Should the rerun keep this manifest, ManifestTables would return a mismatch
      // instead of the two names.
      stale.entries.push_back(manifest::Entry{role, name, checksum::FileSum{3, 7}});
    }
  }
  ASSERT_TRUE(manifest::Write((root_ / kBackup).string(), stale));

  EXPECT_TRUE(ConvertDataFolder()) << progress_.LogText();
  // The rerun's own manifest, in the same backup folder, lists the files
  // really there.
  EXPECT_EQ(ManifestTables(root_, root_ / kBackup), "Account Bill");
  EXPECT_EQ(Entries(root_ / kBackup), "Account.dat Account.idx Bill.dat Bill.idx MANIFEST");

  EXPECT_NE(progress_.LogText().find(
                "\r\nAccount: the new files of the interrupted run are missing; the old files are in place"
                "\r\nBill: the new files of the interrupted run are missing; the old files are in place"
                "\r\nNothing was replaced: the folder is converted again from its old tables\r\n"
                "Old tables kept in " +
                kBackup),
            std::string::npos)
      << progress_.LogText();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(ReadFile(root_ / "Bill.dat"), "new Bill.dat");
  EXPECT_EQ(ReadFile(root_ / kBackup / "Bill.dat"), "old Bill.dat");
  // The rerun goes on in the backup folder its journal names. That folder exists already, but it
  // does not lead to a second one with "-2".
  EXPECT_EQ(Entries(root_ / "DB2BACKUP"), BackupStamp(kRunStart));
  EXPECT_FALSE(fs::exists(root_ / kJournalName));
}

// Here the run can neither finish, as Bill's new pair is gone, nor start again, as Account is
// already new. It must say which table is in the way, what the user can do, and leave the journal
// for the next attempt.
TEST_F(RunTest, JournalOfWhichOnlyPartCanBeProvenIsNamedTableByTableAndKept) {
  UseFakeTables({{"Account"}, {"Bill"}});
  const std::string journal = kBackup + "\nAccount\nBill\n";
  // Without a manifest, and with the one written before Bill's new pair
  // was deleted (it listed both tables).
  for (const bool manifestWritten : {false, true}) {
    SCOPED_TRACE(manifestWritten ? "manifest written" : "no manifest");
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    // Account was replaced; Bill's new pair is gone and its old pair in place.
    fs::create_directories(root_ / kBackup);
    PutOldTable(root_ / kBackup, "Account");
    WriteFile(root_ / "Account.dat", "new Account.dat");
    WriteFile(root_ / "Account.idx", "new Account.idx");
    PutOldTable(root_, "Bill");
    WriteFile(root_ / kJournalName, journal);
    if (manifestWritten) {
      WriteFile(root_ / "_Bill.dat", "new Bill.dat");
      WriteFile(root_ / "_Bill.idx", "new Bill.idx");
      const std::vector<std::string> tables = {"Account", "Bill"};
      manifest::FileProblem problem;
      const std::optional<manifest::Manifest> m = manifest::Build(
          tables,
          [&](const std::string& n) {
            // Where the old files are at this point: Bill's are still live, Account's have been
            // moved to the backup. The next lambda does the same for the new files, where Bill's
            // still carry the underscore.
            return (n.starts_with("Bill") ? root_ / n : root_ / kBackup / n).string();
          },
          [&](const std::string& n) {
            return (n.starts_with("Bill") ? root_ / ("_" + n) : root_ / n).string();
          },
          1, problem);
      ASSERT_TRUE(m);
      ASSERT_TRUE(manifest::Write((root_ / kBackup).string(), *m));
      // Deleted after the manifest was built, so the manifest lists a pair that no longer exists.
      fs::remove(root_ / "_Bill.dat");
      fs::remove(root_ / "_Bill.idx");
    }

    EXPECT_FALSE(ConvertDataFolder());

    EXPECT_TRUE(progress.LogText().ends_with(
        "\r\nBill: the new files of the interrupted run are missing; the old files are in place"
        "\r\nCannot finish replacing the tables of an interrupted run: put the tables kept in " +
        kBackup + " back in place, or the missing new files, and run again"))
        << progress.LogText();
    EXPECT_TRUE(calls.empty());
    // The text is compared in full: the journal must stay as it was and not be shortened to the
    // tables still open.
    EXPECT_EQ(ReadFile(root_ / kJournalName), journal);
    EXPECT_EQ(ReadFile(root_ / "Bill.dat"), "old Bill.dat");
    EXPECT_EQ(ReadFile(root_ / "Account.dat"), "new Account.dat");
    // The manifest lists Account, proven in place, and not Bill, whose old
    // pair never moved.
    EXPECT_EQ(ManifestTables(root_, root_ / kBackup), "Account");
    EXPECT_EQ(Entries(root_ / kBackup), "Account.dat Account.idx MANIFEST");
  }
}

TEST_F(RunTest, JournalThatCannotBeReadFailsTheFolderAndTouchesNothing) {
  // Journals that must be refused as a whole. "Account\nBi" begins with a valid table, yet Account
  // is not replaced either, because a damaged list cannot tell what else it held.
  const std::string cases[] = {
      "",                                          // empty
      "Account\nBi",                               // cut off: the last line has no end
      "Account\n\nBill\n",                         // an empty line
      "Account\n../Bill\n",                        // not a table of this run
      "DB2BACKUP/20261219-024400\n",               // no table
      "DB2BACKUP/../../20261219-0244\nAccount\n",  // no backup name
      "/tmp/x\nAccount\n",
      "Account\nDB2BACKUP/20261219-024400\n",  // the backup not first
      "DB2BACKUP/20261219-024400\nDB2BACKUP/20261219-024401\nAccount\n",
      std::string(20000, 'A') + "\n",
  };
  UseFakeTables({{"Account"}, {"Bill"}});
  for (const std::string& journal : cases) {
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    // Written again for each case, so that an earlier case that went wrong does not spoil the ones
    // after it.
    PutOldTable(root_, "Account");
    WriteFile(root_ / "_Account.dat", "new Account.dat");
    WriteFile(root_ / kJournalName, journal);

    EXPECT_FALSE(ConvertDataFolder());

    // The part shown on failure is cut to 40 characters, because one of the journals is 20001
    // characters long.
    EXPECT_TRUE(Contains(progress.LogText(), "\r\nCannot read DB2CONV.JNL")) << journal.substr(0, 40);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ReadFile(root_ / "Account.dat"), "old Account.dat");
    EXPECT_EQ(ReadFile(root_ / "_Account.dat"), "new Account.dat");
    EXPECT_EQ(ReadFile(root_ / kJournalName), journal);
  }
  // A folder in the journal's place cannot be read either.
  fs::remove(root_ / kJournalName);
  fs::create_directory(root_ / kJournalName);
  EXPECT_FALSE(ConvertDataFolder());
  EXPECT_TRUE(Contains(progress_.LogText(), "Cannot read DB2CONV.JNL"));
}

// Two runs on one folder. The first replaces Account, cannot replace Bill and keeps its journal;
// the second, after the obstacle is gone, completes the replacement from that journal without
// converting again.
TEST_F(RunTest, FailedRenameKeepsTheJournalSoThatTheNextRunFinishesTheReplacement) {
  PutOldTable(root_, "Account");
  PutOldTable(root_, "Bill");
  fs::remove(root_ / "Bill.idx");
  fs::create_directories(root_ / "Bill.idx" / "inside");
  UseFakeTables({{"Bill"}, {"Account"}});

  EXPECT_FALSE(ConvertDataFolder());
  // The backup folder comes first, then the tables in the order of their steps. Account stays
  // listed although it is done, so a rerun must accept tables that are already replaced.
  EXPECT_EQ(ReadFile(root_ / kJournalName), kBackup + "\nBill\nAccount\n");
  // Bill was left whole: its old pair stays, its new pair waits.
  EXPECT_EQ(ReadFile(root_ / "Bill.dat"), "old Bill.dat");
  EXPECT_EQ(ReadFile(root_ / "_Bill.dat"), "new Bill.dat");
  // The manifest lists Account, whose files were moved, and not Bill.
  EXPECT_EQ(Entries(root_ / kBackup), "Account.dat Account.idx MANIFEST");
  EXPECT_FALSE(fs::exists(root_ / kJournalTempName));

  // The folder put right (the old index file back in its place).
  fs::remove_all(root_ / "Bill.idx");
  WriteFile(root_ / "Bill.idx", "old Bill.idx");
  // Without this the check two lines below would see the calls of the first run.
  calls.clear();
  EXPECT_TRUE(ConvertDataFolder());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ReadFile(root_ / "Bill.idx"), "new Bill.idx");
  EXPECT_EQ(ReadFile(root_ / kBackup / "Bill.dat"), "old Bill.dat");
  // The rerun completed the manifest with Bill's files.
  EXPECT_EQ(Entries(root_ / kBackup), "Account.dat Account.idx Bill.dat Bill.idx MANIFEST");
  EXPECT_EQ(ManifestLines(root_, root_ / kBackup), "8 lines");
  EXPECT_FALSE(fs::exists(root_ / kJournalName));
}

// Where a run cut off while moving may leave one file F of a pair: the old
// file in place or already in the backup folder, the new one waiting or in
// place.
enum class FileState { kNeither, kOldMoved, kBoth };

// Writes one file as a run cut off at that point would leave it. With kOldMoved, nothing stands
// under the live name. That state and kBoth write into the backup folder, which the caller must
// have made beforehand.
void PutFileState(const fs::path& root, const std::string& file, FileState state) {
  switch (state) {
    case FileState::kNeither:
      WriteFile(root / file, "old " + file);
      WriteFile(root / ("_" + file), "new " + file);
      break;
    case FileState::kOldMoved:
      WriteFile(root / kBackup / file, "old " + file);
      WriteFile(root / ("_" + file), "new " + file);
      break;
    case FileState::kBoth:
      WriteFile(root / kBackup / file, "old " + file);
      WriteFile(root / file, "new " + file);
      break;
  }
}

TEST_F(RunTest, JournalWithBackupFinishesEveryFileWhereverTheRunWasCutOff) {
  // Each file of the three tables in another state; the journal was written
  // before the backup folder was made, or the folder was made and is empty,
  // or it holds what was moved.
  const FileState states[][2] = {
      {FileState::kNeither, FileState::kNeither},
      {FileState::kOldMoved, FileState::kNeither},
      {FileState::kBoth, FileState::kOldMoved},
      {FileState::kBoth, FileState::kBoth},
  };
  const char* tables[] = {"Account", "Bill", "Doctor", "Patient"};
  // The steps would fail if called, so success proves that the files were finished from the
  // journal.
  UseFakeTables({{"Account", Outcome::kFail},
                 {"Bill", Outcome::kFail},
                 {"Doctor", Outcome::kFail},
                 {"Patient", Outcome::kFail}});
  for (const bool backupMade : {false, true}) {
    // Leaves out the tables before `first`. From 0 on, four tables in mixed states are finished;
    // from 3 on, just Patient, whose files have both been moved already, so that nothing but the
    // journal and the manifest is left to settle.
    for (std::size_t first = 0; first < 4; ++first) {
      SCOPED_TRACE("backup made " + std::to_string(backupMade) + ", tables from " + std::to_string(first));
      MemoryProgress progress;
      const ScopedProgressSink sink(&progress);
      for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
      std::string journal = kBackup + "\n";
      bool anyMoved = false;
      for (std::size_t t = first; t < 4; ++t) {
        anyMoved = anyMoved || states[t][0] != FileState::kNeither || states[t][1] != FileState::kNeither;
      }
      // Files that count as moved need the folder to exist, because WriteFile does not make one.
      if (backupMade || anyMoved) fs::create_directories(root_ / kBackup);
      for (std::size_t t = first; t < 4; ++t) {
        PutFileState(root_, std::string(tables[t]) + ".dat", states[t][0]);
        PutFileState(root_, std::string(tables[t]) + ".idx", states[t][1]);
        journal += std::string(tables[t]) + "\n";
      }
      WriteFile(root_ / kJournalName, journal);

      EXPECT_TRUE(ConvertDataFolder()) << progress.LogText();

      EXPECT_TRUE(calls.empty());
      // The backup is named before the closing line, also when this run itself had few files or
      // none left to move.
      EXPECT_TRUE(progress.LogText().ends_with("\r\nOld tables kept in " + kBackup +
                                               "\r\nFinished replacing the tables of an interrupted run"))
          << progress.LogText();
      std::vector<std::string> kept;
      for (std::size_t t = first; t < 4; ++t) {
        for (const char* ext : {".dat", ".idx"}) {
          const std::string file = std::string(tables[t]) + ext;
          EXPECT_EQ(ReadFile(root_ / file), "new " + file);
          EXPECT_EQ(ReadFile(root_ / kBackup / file), "old " + file);
          kept.push_back(file);
        }
      }
      // In the backup folder each old file once; no "_" file and no journal left.
      // The manifest the rerun wrote names each file where it is now.
      EXPECT_EQ(ManifestLines(root_, root_ / kBackup), std::to_string(2 * kept.size()) + " lines");
      std::vector<std::string> inBackup = kept;
      inBackup.emplace_back("MANIFEST");
      EXPECT_EQ(Entries(root_ / kBackup), Joined(inBackup));
      kept.emplace_back("DB2BACKUP");
      EXPECT_EQ(Entries(root_), Joined(kept));
    }
  }
}

// A file that is already in the backup may be the last copy of an old table, so it must not be
// overwritten. Account fails as a pair: even Account.dat, whose place in the backup is free, stays
// where it is. Bill is still replaced, and the journal stays because Account is open.
TEST_F(RunTest, JournalWhoseBackupCannotTakeAFileKeepsThatTable) {
  UseFakeTables({{"Account", Outcome::kFail}, {"Bill", Outcome::kFail}});
  fs::create_directories(root_ / kBackup);
  // Account: an old file both in place and in the backup folder, which no
  // run of ours leaves; nothing of it is moved or overwritten. Bill is
  // replaced.
  PutOldTable(root_, "Account");
  WriteFile(root_ / kBackup / "Account.idx", "someone's Account.idx");
  WriteFile(root_ / "_Account.dat", "new Account.dat");
  WriteFile(root_ / "_Account.idx", "new Account.idx");
  PutFileState(root_, "Bill.dat", FileState::kNeither);
  PutFileState(root_, "Bill.idx", FileState::kNeither);
  WriteFile(root_ / kJournalName, kBackup + "\nAccount\nBill\n");

  EXPECT_FALSE(ConvertDataFolder());

  EXPECT_TRUE(progress_.LogText().ends_with("\r\nReplacing Account failed")) << progress_.LogText();
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "old Account.dat");
  EXPECT_EQ(ReadFile(root_ / "Account.idx"), "old Account.idx");
  EXPECT_EQ(ReadFile(root_ / kBackup / "Account.idx"), "someone's Account.idx");
  EXPECT_FALSE(fs::exists(root_ / kBackup / "Account.dat"));
  EXPECT_EQ(ReadFile(root_ / "Bill.idx"), "new Bill.idx");
  EXPECT_EQ(ReadFile(root_ / kBackup / "Bill.idx"), "old Bill.idx");
  EXPECT_EQ(ReadFile(root_ / kJournalName), kBackup + "\nAccount\nBill\n");
}

// Old tables moved through a link would end up outside the folder being converted. Both levels of
// the path are tried as links, and in both cases the run must stop before moving a file and keep
// its journal.
TEST_F(RunTest, JournalWhoseBackupIsNoFolderOfOursMovesNothing) {
  UseFakeTables({{"Account", Outcome::kFail}});
  const fs::path elsewhere = root_ / "elsewhere";
  for (const bool linkedRoot : {false, true}) {
    SCOPED_TRACE(linkedRoot ? "DB2BACKUP is a link" : "the backup folder is a link");
    // Removes links themselves and not what they point to, so `elsewhere` outlives the first pass.
    fs::remove_all(root_ / "DB2BACKUP");
    fs::create_directories(elsewhere);
    if (linkedRoot) {
      fs::create_directory_symlink(elsewhere, root_ / "DB2BACKUP");
    } else {
      fs::create_directory(root_ / "DB2BACKUP");
      fs::create_directory_symlink(elsewhere, root_ / kBackup);
    }
    PutFileState(root_, "Account.dat", FileState::kNeither);
    WriteFile(root_ / kJournalName, kBackup + "\nAccount\n");
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);

    EXPECT_FALSE(ConvertDataFolder());

    EXPECT_TRUE(progress.LogText().ends_with("\r\nCreating " + kBackup + " failed"));
    EXPECT_EQ(ReadFile(root_ / "Account.dat"), "old Account.dat");
    // Shows that nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::exists(root_ / kJournalName));
  }
}

// Covers both directions: how a stamp is made from a time, and which names read from a journal are
// accepted as backup folders.
TEST(BackupNameTest, StampIsTheLocalTimeAndOnlyStampNamesAreTrusted) {
  const char* saved = getenv("TZ");
  // Copied now, because setenv may invalidate the pointer that getenv returned.
  const std::string savedTz = saved ? saved : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(BackupStamp(1797648240), "20261219-024400");
  // In a POSIX TZ string the sign counts westward, so "CET-1" is one hour ahead of UTC and 02:44
  // becomes 03:44.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(BackupStamp(1797648240), "20261219-034400");
  // Being unset differs from being empty, so the two are restored differently. kBackup was
  // computed in the original zone; if the zone stayed changed, later tests would compare it with
  // other stamps.
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // A number after the stamp runs from 2 to 99 without a leading zero, matching the way taken
  // names are numbered: "-1", "-02" and "-100" are refused. Anything before or after the exact
  // form is refused too, which keeps ".." and absolute paths out.
  const std::pair<const char*, bool> names[] = {
      {"DB2BACKUP/20261219-024400", true},
      {"DB2BACKUP/20261219-024400-2", true},
      {"DB2BACKUP/20261219-024400-99", true},
      {"DB2BACKUP/20261219-024400-1", false},
      {"DB2BACKUP/20261219-024400-02", false},
      {"DB2BACKUP/20261219-024400-100", false},
      {"DB2BACKUP/20261219-024400-", false},
      {"DB2BACKUP/20261219-024400/", false},
      {"DB2BACKUP/20261219-024400-2/..", false},
      {"DB2BACKUP/2026121-0244001", false},
      {"DB2BACKUP/20261219_024400", false},
      {"DB2BACKUP/../20261219-02440", false},
      {"DB2BACKUP/", false},
      {"db2backup/20261219-024400", false},
      {"/tmp/DB2BACKUP/20261219-024400", false},
      {"../DB2BACKUP/20261219-024400", false},
      {"", false},
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(IsBackupFolderName(name), valid) << name;
}

// Read when the run asks for the free space, so the test can change the answer after the options
// have been built.
std::uint64_t freeBytesReported = 0;

TEST_F(RunTest, FolderWithoutRoomForItsNewTablesIsRefusedBeforeAnyTableStarts) {
  PutOldTable(root_, "Account");  // 30 bytes: 1 MiB and 60 bytes needed
  // A pair of an earlier run is deleted before its table converts again.
  WriteFile(root_ / "_Account.dat", std::string(100, 'x'));
  UseFakeTables({{"Account"}});
  RunOptions options = FakeRunOptions();
  options.freeBytes = [](const std::string&) -> std::optional<std::uint64_t> { return freeBytesReported; };
  // "old Account.dat" and "old Account.idx" have 15 bytes each, 30 together. The need is twice
  // that plus 1 MiB: 1048576 + 60 = 1048636 bytes.
  constexpr std::uint64_t kNeeded = (std::uint64_t{1} << 20) + 60;

  // The 100 bytes of the leftover file count as room, since it will be deleted. 1048535 free and
  // 100 to gain make 1048635, one byte too few.
  freeBytesReported = kNeeded - 100 - 1;
  EXPECT_FALSE(ConversionRun(options).ConvertFolder());
  // Need and free space differ by about a hundred bytes, so with one decimal both read "1.0 MiB".
  EXPECT_EQ(progress_.LogText(), "\r\nCurrent data path:" + root_.string() +
                                     "\r\nNot enough free space for " + root_.string() +
                                     ": 1.0 MiB needed, 1.0 MiB free");
  EXPECT_TRUE(calls.empty());
  // A refused folder keeps even the leftover file: deleting it is part of converting, which has
  // not begun.
  EXPECT_EQ(Entries(root_), "Account.dat Account.idx _Account.dat");

  // One byte more reaches the need exactly, and that is enough.
  freeBytesReported = kNeeded - 100;
  EXPECT_TRUE(ConversionRun(options).ConvertFolder()) << progress_.LogText();
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "new Account.dat");
}

// Below 1024 the bytes are shown whole; from there on one rounded decimal is used: 100000 / 1024 =
// 97.66 gives "97.7 KiB", and 3 * 2^29 is one and a half times 2^30.
TEST(ByteSizeTest, SizesAreShownInTheirLargestUnit) {
  EXPECT_EQ(run_text::ByteSize(0), "0 bytes");
  EXPECT_EQ(run_text::ByteSize(1023), "1023 bytes");
  EXPECT_EQ(run_text::ByteSize(1024), "1.0 KiB");
  EXPECT_EQ(run_text::ByteSize(100000), "97.7 KiB");
  EXPECT_EQ(run_text::ByteSize(std::uint64_t{3} << 29), "1.5 GiB");
}

TEST_F(RunTest, FolderLockedByAnotherRunIsRefusedUntouched) {
  PutOldTable(root_, "Account");
  UseFakeTables({{"Account"}});
  // Held until the test ends. The lock is taken by the same process that then runs the conversion,
  // and it must still keep the run out.
  folders::FolderLock other;
  ASSERT_EQ(other.Lock(root_.string()), folders::FolderLock::Result::kLocked);

  EXPECT_FALSE(ConvertDataFolder());

  EXPECT_EQ(progress_.LogText(),
            "\r\nCurrent data path:" + root_.string() + "\r\nAnother conversion is using this folder");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ReadFile(root_ / "Account.dat"), "old Account.dat");
}

// Real file sets whose "FC!DEF" names either "_T" (converted) or "T".
class ConvertedFolderTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    const IsamError registry = InitInstanceRegistry(0, 3);
    ASSERT_TRUE(registry == 0 || registry == 125);
    // The real engine, started with the values a run passes itself, as the fake engine's log shows
    // further down.
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
  }
  // The engine is stopped while the folder with its files still exists; the base class then
  // deletes the folder.
  void TearDown() override {
    isam::StopAndUnregister();
    RunTest::TearDown();
  }
  // A table T whose set was created under `storedName` and renamed to T.
  static void MakeTable(const std::string& table, const std::string& storedName) {
    // The specs refer to each other by pointer, so the segment and the index must live as long as
    // a spec in use. Being static, they do.
    static const KeySegmentSpec kSegment{0, 4, 0};
    static const IsamIndexSpec kIndex{.keyLength = 4, .segmentCount = 1, .segments = &kSegment};
    IsamFileSpec spec{
        .fileName = storedName.c_str(), .recordLength = 16, .indexCount = 1, .indexes = &kIndex};
    ASSERT_EQ(CreateIsamFiles(&spec), 0);
    // Closed before the renames, so that the engine does not hold the files open under their
    // former names.
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
    // A rename changes the name on disk but not the one stored inside the file. A converted table
    // has just this mark: it was created as "_T" and then moved to T.
    if (storedName != table) {
      fs::rename(storedName + ".dat", table + ".dat");
      fs::rename(storedName + ".idx", table + ".idx");
    }
  }
  static std::string Snapshot() {
    std::string all;
    for (const auto& entry : fs::directory_iterator(".")) {
      // ISAMSTAT.LOG is left out, so a change to it does not count as a change to the folder's
      // tables.
      if (entry.path().filename() == "ISAMSTAT.LOG") continue;
      all += entry.path().filename().string() + "=" + ReadFile(entry.path()) + ";";
    }
    return all;
  }
};

TEST_F(ConvertedFolderTest, StoredNameTellsAConvertedTable) {
  MakeTable("Account", "_Account");
  MakeTable("Bill", "Bill");
  // Present but without a header that can be read. It gives no name, the same answer as a file
  // that does not exist.
  WriteFile(root_ / "Junk.dat", "not a data file");
  EXPECT_EQ(StoredFileSetName("Account"), "_Account");
  EXPECT_EQ(StoredFileSetName("Bill"), "Bill");
  EXPECT_EQ(StoredFileSetName("Junk"), std::nullopt);
  EXPECT_EQ(StoredFileSetName("Missing"), std::nullopt);
}

TEST_F(ConvertedFolderTest, FolderWhoseTablesAreAllConvertedIsLeftAsItIs) {
  MakeTable("Account", "_Account");
  MakeTable("Bill", "_Bill");
  // A table without files counts neither as converted nor as unconverted; otherwise a missing
  // archive would make the folder look mixed.
  UseFakeTables({{"Account"}, {"AccountArchive"}, {"Bill"}});  // the archive is absent
  const std::string before = Snapshot();

  EXPECT_TRUE(ConvertDataFolder());

  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(progress_.LogText(), "\r\nCurrent data path:" + root_.string() +
                                     "\r\nAccount is already converted\r\nBill is already converted");
  EXPECT_EQ(Snapshot(), before);
}

// Converting Account a second time would treat new records as old ones, and skipping it would
// combine tables of two runs. So the folder is refused before a step is called, and the message
// names the tables of either kind.
TEST_F(ConvertedFolderTest, FolderMixingConvertedAndUnconvertedTablesIsRefusedUnchanged) {
  MakeTable("Account", "_Account");
  MakeTable("Bill", "Bill");
  UseFakeTables({{"Account"}, {"Bill"}});
  const std::string before = Snapshot();

  EXPECT_FALSE(ConvertDataFolder());

  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(progress_.LogText().ends_with(
      "\r\nAccount is already converted\r\n"
      "Folder holds converted and unconverted tables\r\n"
      "  converted: Account; not converted: Bill\r\n"
      "To go on, put the old tables kept in DB2BACKUP back in place of the converted ones and run again"))
      << progress_.LogText();
  EXPECT_EQ(Snapshot(), before);
}

// A fake engine that records its calls.
struct FakeEngine {
  // Static, like the functions, because EngineCalls is filled with plain functions that have no
  // object to work on. What a test sets here lasts until it is reset.
  static inline IsamError registryResult = 0;
  static inline IsamError startResult = 0;
  static inline std::vector<std::string> log;
  static inline std::size_t cacheLimitAtStart = 0;  // the engine's block cache limit then

  static IsamError Registry(int slots, int options) {
    log.push_back("registry " + std::to_string(slots) + " " + std::to_string(options));
    return registryResult;
  }
  static IsamError Start(std::int16_t buffers, std::int16_t files, std::int16_t sectors) {
    log.push_back("start " + std::to_string(buffers) + " " + std::to_string(files) + " " +
                  std::to_string(sectors));
    // Noted at the moment of the start, since a run puts the earlier limit back when it ends and
    // the value could not be seen afterwards.
    cacheLimitAtStart = isam::BlockCacheLimit();
    return startResult;
  }
  static IsamError Stop() {
    log.push_back("stop");
    return 0;
  }
  static IsamError LockMode(std::int16_t mode) {
    log.push_back("lock " + std::to_string(mode));
    return 0;
  }
  static EngineCalls Calls() {
    // Building new options starts a new record of calls. The two results are kept, so a test can
    // set a failure first and build the options afterwards.
    log.clear();
    return {&Registry, &Start, &Stop, &LockMode};
  }
};

// Tests of a whole run, from the engine's start through the walk of the facility folders to the
// engine's stop. The fake engine's results are reset before a test because they are static and may
// still hold a failure.
class RunConversionTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    FakeEngine::registryResult = 0;
    FakeEngine::startResult = 0;
    // B.FAC and a.fac are facility folders, B.FAC/C.FAC is one level too
    // deep, X.FAC is a plain file and Other no facility folder.
    fs::create_directories(root_ / "B.FAC" / "C.FAC");
    fs::create_directories(root_ / "a.fac");
    fs::create_directories(root_ / "Other");
    WriteFile(root_ / "X.FAC", "");
  }

  std::vector<std::string> DataPathsLogged() const {
    std::vector<std::string> paths;
    const std::string& text = progress_.LogText();
    const std::string marker = "Current data path:";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const std::size_t end = text.find("\r\n", at);
      // For the last line of the log `end` is npos. The length then wraps to a huge number, and
      // substr stops at the end of the text, which is what is wanted.
      paths.push_back(text.substr(at + marker.size(), end - at - marker.size()));
    }
    return paths;
  }
};

TEST_F(RunConversionTest, WalksTheFacilityFoldersInNameOrderWithoutRegardToCase) {
  EXPECT_TRUE(RunConversion(FakeRunOptions(FakeEngine::Calls())));

  EXPECT_EQ(FakeEngine::log, (std::vector<std::string>{"registry 0 3", "start 6 250 8", "lock 5", "stop"}));
  const std::string r = root_.string();
  // Sorted by character codes, "B.FAC" would come before "a.fac", as B is 66 and a is 97. The walk
  // ignores case and goes to a.fac first. The empty lines between two folders are part of the
  // expected text.
  EXPECT_EQ(progress_.LogText(), "\r\nCurrent data path:" + r + "\r\n\r\n\r\n" + "\r\nCurrent data path:" +
                                     r + "/a.fac\r\n\r\n\r\n" + "\r\nCurrent data path:" + r + "/B.FAC");
  EXPECT_EQ(progress_.Boxes(), "");
  // A run leaves the process in the last folder it entered; TearDown goes back before it deletes
  // the tree.
  EXPECT_EQ(fs::current_path(), root_ / "B.FAC");
}

TEST_F(RunConversionTest, TheBlockCachesHaveTheRunsMemoryWhileItRunsAndTheSummaryNamesIt) {
  const std::size_t before = isam::BlockCacheLimit();
  RunOptions options = FakeRunOptions(FakeEngine::Calls());
  options.memory = std::size_t{48} << 20;
  ConversionRun given(options);
  EXPECT_TRUE(given.Run());
  EXPECT_EQ(FakeEngine::cacheLimitAtStart, std::size_t{48} << 20);
  EXPECT_EQ(given.Summary().memory, std::size_t{48} << 20);
  EXPECT_TRUE(given.Summary().memoryGiven);
  // The limit belongs to the whole process, so a run has to give it back, or it would apply to
  // whatever runs next.
  EXPECT_EQ(isam::BlockCacheLimit(), before);

  // Without it, the engine's limit as it stands (its default for the machine).
  ConversionRun plain(FakeRunOptions(FakeEngine::Calls()));
  EXPECT_TRUE(plain.Run());
  EXPECT_EQ(FakeEngine::cacheLimitAtStart, before);
  EXPECT_EQ(plain.Summary().memory, before);
  EXPECT_FALSE(plain.Summary().memoryGiven);
}

TEST(SideBySideBudgetTest, TablesSideBySideGiveUpCacheForTheirOwnMemoryDownTo8MiB) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The limit is the memory less 3 MiB for each table beyond the first, not below 8 MiB and not
  // above the memory itself. 12 tables: 1024 - 33 = 991. 16 tables: 64 - 45 = 19. 15 tables: 32 -
  // 42 is negative, so 8. With 4 MiB given, the upper bound wins and it stays 4.
  const struct {
    std::size_t memory;
    int tables;
    std::size_t cache;
  } cases[] = {
      {1024 * kMiB, 1, 1024 * kMiB},  // one table: all of it
      {1024 * kMiB, 12, 991 * kMiB},  // 3 MiB for each table beyond the first
      {64 * kMiB, 16, 19 * kMiB},
      {32 * kMiB, 15, 8 * kMiB},  // never below 8 MiB
      {4 * kMiB, 4, 4 * kMiB},    // nor above what was given
      {0, 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SideBySideBudget::SharedCacheLimit(c.memory, c.tables), c.cache) << c.memory << " " << c.tables;
  }
}

TEST_F(RunConversionTest, EveryFolderKeepsItsOldTablesUnderTheRunsOneStampAndBackupsAreNotWalked) {
  // A backup folder left by an earlier run, also one that looks like a
  // facility folder inside it: neither is converted.
  fs::create_directories(root_ / "DB2BACKUP" / "20200101-000000" / "OLD.FAC");
  PutOldTable(root_ / "DB2BACKUP" / "20200101-000000", "Account");
  for (const fs::path& folder : {root_, root_ / "a.fac", root_ / "B.FAC"}) PutOldTable(folder, "Account");
  UseFakeTables({{"Account"}});

  RunOptions options = FakeRunOptions(FakeEngine::Calls());
  // Without a given time the run takes its stamp from the clock. The test cannot know it
  // beforehand and reads it back from a.fac.
  options.startTime.reset();
  ConversionRun run(options);
  EXPECT_TRUE(run.Run());

  const std::string r = root_.string();
  EXPECT_EQ(DataPathsLogged(), (std::vector<std::string>{r, r + "/a.fac", r + "/B.FAC"}));
  const std::string stamp = Entries(root_ / "a.fac" / "DB2BACKUP");
  // Eight digits, a dash and six digits make 15. A second entry or a number such as "-2" would
  // make the text longer. Asserted, because the paths below are built from it.
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(Entries(root_ / "DB2BACKUP"), "20200101-000000 " + stamp);
  EXPECT_EQ(Entries(root_ / "B.FAC" / "DB2BACKUP"), stamp);
  EXPECT_EQ(ReadFile(root_ / "DB2BACKUP" / "20200101-000000" / "Account.dat"), "old Account.dat");
  std::vector<std::string> kept;
  for (const fs::path& folder : {root_, root_ / "a.fac", root_ / "B.FAC"}) {
    EXPECT_EQ(ReadFile(folder / "DB2BACKUP" / stamp / "Account.idx"), "old Account.idx");
    kept.push_back((folder / "DB2BACKUP" / stamp).string());
  }
  // The backups are listed in the order of the walk, with absolute paths, while the log lines
  // counted below show them relative to their folder.
  EXPECT_EQ(run.Summary().oldTablesKept, kept);
  const std::string line = "\r\nOld tables kept in DB2BACKUP/" + stamp;
  std::size_t lines = 0;
  for (std::size_t at = progress_.LogText().find(line); at != std::string::npos;
       at = progress_.LogText().find(line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << progress_.LogText();
}

// The starting folder is converted before B.FAC is reached, yet it already uses B.FAC's earlier
// stamp. The run must therefore look for interrupted folders before it converts the first one, or
// the old tables of one data set would be spread over two stamps.
TEST_F(RunConversionTest, FoldersAfterAnInterruptedReplacementTakeItsStamp) {
  // An earlier run was cut off while replacing in B.FAC, under its own
  // stamp; this run finishes it and converts the other folders.
  const std::string earlier = "DB2BACKUP/20250102-030405";
  for (const fs::path& folder : {root_, root_ / "a.fac"}) PutOldTable(folder, "Account");
  WriteFile(root_ / "B.FAC" / "_Account.dat", "new Account.dat");
  WriteFile(root_ / "B.FAC" / "_Account.idx", "new Account.idx");
  PutOldTable(root_ / "B.FAC", "Account");
  WriteFile(root_ / "B.FAC" / kJournalName, earlier + "\nAccount\n");
  UseFakeTables({{"Account"}});

  EXPECT_TRUE(RunConversion(FakeRunOptions(FakeEngine::Calls()))) << progress_.LogText();

  for (const fs::path& folder : {root_, root_ / "a.fac", root_ / "B.FAC"}) {
    EXPECT_EQ(Entries(folder / "DB2BACKUP"), "20250102-030405") << folder;
    EXPECT_EQ(ReadFile(folder / earlier / "Account.dat"), "old Account.dat") << folder;
  }
}

// A failure in the starting folder ends the run, with one box for the user and no second data path
// in the log. The engine is still stopped.
TEST_F(RunConversionTest, FailedStartingFolderShowsImportFailedOnceAndVisitsNoFacility) {
  PutOldTable(root_ / "a.fac", "Account");
  UseFakeTables({{"Account", Outcome::kFail}});

  EXPECT_FALSE(RunConversion(FakeRunOptions(FakeEngine::Calls())));

  EXPECT_EQ(progress_.Boxes(), "IMPORT FAILED\n");
  EXPECT_EQ(DataPathsLogged(), std::vector<std::string>{root_.string()});
  EXPECT_EQ(FakeEngine::log.back(), "stop");
}

TEST_F(RunConversionTest, FailedFacilityFolderDoesNotStopTheWalkNorShowABox) {
  for (const char* folder : {".", "a.fac", "B.FAC"}) PutOldTable(root_ / folder, "Bill");
  // The conversion fails in a.fac only.
  static bool (*failInA)(TableRun&) = [](TableRun& run) {
    if (fs::current_path().filename() == "a.fac") return false;
    return RunFake(0, run);
  };
  static const std::array<TableStep, 1> failing = {TableStep{"Bill", failInA}};
  // RunFake(0, run) looks up its table here. The steps are set by hand, so the list has to be
  // filled by hand as well.
  fakeTables = {{"Bill"}};
  fakeSteps = failing;

  // One failed facility folder makes the whole run report failure, although the folders before and
  // after it were converted.
  EXPECT_FALSE(RunConversion(FakeRunOptions(FakeEngine::Calls())));

  EXPECT_EQ(progress_.Boxes(), "");
  EXPECT_EQ(DataPathsLogged(),
            (std::vector<std::string>{root_.string(), root_.string() + "/a.fac", root_.string() + "/B.FAC"}));
  EXPECT_EQ(ReadFile(root_ / "Bill.dat"), "new Bill.dat");
  EXPECT_EQ(ReadFile(root_ / "a.fac" / "Bill.dat"), "old Bill.dat");
  EXPECT_EQ(ReadFile(root_ / "B.FAC" / "Bill.dat"), "new Bill.dat");
}

TEST_F(RunConversionTest, FolderThatCannotBeEnteredIsLoggedAndNotConvertedInItsPlace) {
  // The conversion in a.fac removes B.FAC before the walk reaches it.
  extraAction = [](const char*, TableRun&) {
    if (fs::current_path().filename() == "a.fac") fs::remove_all("../B.FAC");
  };
  UseFakeTables({{"Bill"}});
  for (const char* folder : {".", "a.fac", "B.FAC"}) PutOldTable(root_ / folder, "Bill");

  EXPECT_FALSE(RunConversion(FakeRunOptions(FakeEngine::Calls())));

  EXPECT_NE(
      progress_.LogText().find("\r\nCannot enter folder " + (root_ / "B.FAC").make_preferred().string()),
      std::string::npos)
      << progress_.LogText();
  EXPECT_EQ(calls, (std::vector<std::string>{"Bill@" + root_.filename().string(), "Bill@a.fac"}));
}

TEST_F(RunConversionTest, EngineStartFailures) {
  UseFakeTables({{"Bill"}});
  struct Case {
    IsamError registry, start;
    std::vector<std::string> engineCalls;
    std::string boxes;
  };
  // A registry failure skips the start and shows no box; a start failure shows one with the
  // engine's code. In both cases the engine is stopped, no lock mode is set and no folder is
  // visited.
  const Case cases[] = {
      {7, 0, {"registry 0 3", "stop"}, ""},
      {0, -12, {"registry 0 3", "start 6 250 8", "stop"}, "ISAM Error: ISAM initialization error: -12\n"},
  };
  for (const Case& c : cases) {
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    FakeEngine::registryResult = c.registry;
    FakeEngine::startResult = c.start;
    EXPECT_FALSE(RunConversion(FakeRunOptions(FakeEngine::Calls())));
    EXPECT_EQ(FakeEngine::log, c.engineCalls);
    EXPECT_EQ(progress.Boxes(), c.boxes);
    EXPECT_EQ(progress.LogText(), "");
    EXPECT_TRUE(calls.empty());
  }
}

TEST(ProgressTest, RecordCountReachesTheSinkOnlyAtMultiplesOfFifty) {
  MemoryProgress progress;
  const ScopedProgressSink sink(&progress);
  // Of the counts 0 to 119, three are multiples of fifty: 0, 50 and 100. The last of them stays on
  // show.
  for (std::int32_t n = 0; n < 120; ++n) ShowRecordCount(n);
  EXPECT_EQ(progress.CounterText(), "100");
  EXPECT_EQ(progress.CounterUpdates(), 3);
  // Neighbours of a multiple and small negative counts leave the display as it is, while -50 below
  // is a multiple and gets through.
  for (std::int32_t n : {1, 49, 51, -1, -49}) ShowRecordCount(n);
  EXPECT_EQ(progress.CounterUpdates(), 3);
  ShowRecordCount(-50);
  EXPECT_EQ(progress.CounterText(), "-50");
}

TEST(ProgressTest, LogLinesAreJoinedByCrLf) {
  MemoryProgress progress;
  const ScopedProgressSink sink(&progress);
  LogLine("first");
  LogLine("\r\n");
  LogLine("");
  LogLine("last");
  // The separator goes between lines, not after them. Four lines have three separators, and the
  // second line is a CRLF itself, which makes four in a row.
  EXPECT_EQ(progress.LogText(), "first\r\n\r\n\r\n\r\nlast");
}

TEST(ProgressTest, WithoutSinkNothingIsShownAndTheLineIsStillKept) {
  MemoryProgress progress;
  {
    const ScopedProgressSink installed(&progress);
    LogLine("before");
  }
  {
    // A null sink is allowed and means that there is no front-end. The calls below must then do
    // nothing visible and must not fail.
    const ScopedProgressSink none(nullptr);
    EXPECT_EQ(CurrentProgressSink(), nullptr);
    LogLine("x");
    // Names the current table. The error line that follows carries no table name, and its cause,
    // checked below, is put together with this one as "_Bill.dat or _Bill.idx".
    ShowTableStart("Bill", 3);
    LogErrorLine("Create failed error: 37", {ErrorFile::kNewPair, 37});
    ShowRecordCount(50);
    ShowMessageBox("IMPORT FAILED");
    ShowErrorBox("ISAM Error", "ISAM initialization error: 10");
    // The run's account of the last line goes on without a front-end.
    EXPECT_EQ(LastLogLine(), "Create failed error: 37");
    EXPECT_NE(LastLogLineCause().find("_Bill.dat or _Bill.idx: "), std::string::npos) << LastLogLineCause();
  }
  // Nothing reached the sink that was installed before or after.
  EXPECT_EQ(CurrentProgressSink(), nullptr);
  EXPECT_EQ(progress.LogText(), "before");
  EXPECT_EQ(progress.CounterUpdates(), 0);
  EXPECT_EQ(progress.Boxes(), "");
}

}  // namespace
