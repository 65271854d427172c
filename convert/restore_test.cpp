/*
 * Runs the restore on real files in a temporary folder and checks which bytes end up where and
 * which lines are logged. The fixture builds a folder with two converted tables and their backup;
 * a test then changes or half restores it, calls Restore and compares files by content. Old files
 * hold "old " and new ones "new " before their own name, so a mix-up shows in the bytes. The
 * restore gets a relative path and works in the current directory, which the fixture sets and puts
 * back. The journal's text form and the order of stamps are tested without files.
 */
#include "convert/restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert/manifest.h"
#include "convert/progress.h"
#include "convert/restore_journal.h"
#include "platform/folders.h"

namespace {

namespace fs = std::filesystem;

// Relative on purpose: it is joined to root_ for the test's own file work, and used as it stands
// by the restore and in the log lines expected.
constexpr char kBackup[] = "DB2BACKUP/20270105-012256";

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// "old A.dat" instead of throwing.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next step looks at it.
void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below `root` by relative path, with its bytes.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The log may grow without a table having moved, so it stays out of the comparison. Folders
    // are not listed either: an empty "converted" would not show as a difference.
    if (entry.is_regular_file() && entry.path().filename() != "DB2CONV.LOG") {
      files[fs::relative(entry.path(), root).string()] = Read(entry.path());
    }
  }
  return files;
}

// A folder as a run leaves it: the new tables "A" and "B" in place, the old
// ones in the backup folder with its manifest.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = fs::current_path();
    // The process id keeps test programs running at the same time apart; the remove_all below
    // clears what a former process with the same id left.
    root_ = fs::temp_directory_path() / ("restore_test_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / kBackup);
    for (const char* name : {"A.dat", "A.idx", "B.dat", "B.idx"}) {
      Put(root_ / kBackup / name, std::string("old ") + name);
      Put(root_ / name, std::string("new ") + name);
    }
    // Must come before the manifest is built: both name functions below give paths relative to the
    // current folder, the first for the kept files, the second for the new ones.
    fs::current_path(root_);
    const std::vector<std::string> tables = {"A", "B"};
    manifest::FileProblem problem;
    const std::optional<manifest::Manifest> m = manifest::Build(
        tables, [](const std::string& n) { return std::string(kBackup) + "/" + n; },
        [](const std::string& n) { return n; }, 2, problem);
    ASSERT_TRUE(m && manifest::Write(kBackup, *m));
    before_ = Files(root_);
  }
  // The current directory leaves the folder before it is deleted. Otherwise the current_path() of
  // a following SetUp would ask for a directory that no longer exists.
  void TearDown() override {
    fs::current_path(start_);
    fs::remove_all(root_);
  }

  // A new BackupRestore for each call, so a second call in a test knows about the first only
  // through the files on the disk, as a second start of the program would.
  BackupRestore::FolderResult Restore(bool force = false) {
    const ScopedProgressSink sink(&log_);
    BackupRestore restore(RestoreRequest{std::nullopt, force, 2});
    return restore.RestoreCurrentFolder(kBackup);
  }

  // The folder as a finished restore leaves it.
  void ExpectRestored() {
    // For "A.dat": the folder holds "old A.dat", "converted" holds "new A.dat", and the backup
    // folder itself no longer has the name. This fits only tests that leave the new files as SetUp
    // wrote them.
    for (const char* name : {"A.dat", "A.idx", "B.dat", "B.idx"}) {
      EXPECT_EQ(Read(root_ / name), std::string("old ") + name);
      EXPECT_EQ(Read(root_ / kBackup / "converted" / name), std::string("new ") + name);
      EXPECT_FALSE(fs::exists(root_ / kBackup / name)) << name;
    }
    EXPECT_FALSE(fs::exists(root_ / kRestoreJournalName));
    EXPECT_TRUE(fs::exists(root_ / kBackup / "MANIFEST"));
  }

  bool Logged(const std::string& line) const {
    // The line breaks added at both ends let the first and last lines match too, and make the
    // match one of whole lines: a logged line that merely contains the text does not count.
    return ("\n" + log_.LogText() + "\r\n").find("\n" + line + "\r\n") != std::string::npos;
  }

  fs::path start_, root_;
  std::map<std::string, std::string> before_;
  MemoryProgress log_;
};

TEST_F(RestoreTest, PutsTheKeptTablesBackAndKeepsTheNewOnes) {
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRestored);
  ExpectRestored();
  EXPECT_TRUE(Logged(std::string("Old tables put back from ") + kBackup)) << log_.LogText();
  EXPECT_TRUE(Logged(std::string("The tables that were in place are kept in ") + kBackup + "/converted"));
  // Asked again: nothing moves, and it is no failure.
  const auto restored = Files(root_);
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRestored);
  EXPECT_TRUE(Logged(std::string("The old tables of ") + kBackup + " are in place already"))
      << log_.LogText();
  EXPECT_EQ(Files(root_), restored);
}

TEST_F(RestoreTest, AKeptFileThatChangedRefusesTheFolderAndNamesIt) {
  const struct {
    const char* what;
    void (*change)(const fs::path&);
    const char* line;
  } cases[] = {
      {"a changed byte", [](const fs::path& f) { Put(f, "old A.daX"); },
       "has another checksum than the manifest says"},
      {"a longer file", [](const fs::path& f) { Put(f, "old A.dat!"); },
       "has another size than the manifest says"},
      {"a deleted file", [](const fs::path& f) { fs::remove(f); }, "is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "old A.daX" has the 9 bytes of "old A.dat", so the size agrees and the checksum alone can
    // tell; "old A.dat!" has 10 and differs in size already.
    const fs::path kept = root_ / kBackup / "A.dat";
    c.change(kept);
    const auto changed = Files(root_);
    EXPECT_EQ(Restore(true), BackupRestore::FolderResult::kRefused);
    EXPECT_TRUE(Logged(std::string("Kept file ") + kBackup + "/A.dat " + c.line)) << log_.LogText();
    EXPECT_EQ(Files(root_), changed);  // nothing moved, even with --force
    // Makes the kept file whole again, also after the case that deleted it, so that the next case
    // starts with a single difference.
    Put(kept, "old A.dat");
  }
}

// The list tells a whole backup from one whose kept files are missing or
// of another size than the manifest says, and one already put back.
TEST_F(RestoreTest, TheListOfBackupsCountsTheKeptFilesThatAreWhole) {
  const auto stateOfTheBackup = [] {
    for (const std::string& line : ListBackups()) {
      if (line.starts_with("  20270105-012256: "))
        return line.substr(std::string_view("  20270105-012256: ").size());
    }
    return std::string("not listed");
  };
  EXPECT_EQ(stateOfTheBackup(), "complete (2 tables, 4 files)");
  Put(root_ / kBackup / "A.dat", "old A.dat!");
  EXPECT_EQ(stateOfTheBackup(), "incomplete: 1 of 4 kept files missing or of another size");
  fs::remove(root_ / kBackup / "B.idx");
  EXPECT_EQ(stateOfTheBackup(), "incomplete: 2 of 4 kept files missing or of another size");
  // Both kept files have to be whole again here, or the restore below would refuse the folder.
  Put(root_ / kBackup / "A.dat", "old A.dat");
  Put(root_ / kBackup / "B.idx", "old B.idx");
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRestored);
  EXPECT_EQ(stateOfTheBackup(), std::string("restored (2 tables put back; the tables replaced are in ") +
                                    kBackup + "/converted)");
}

TEST_F(RestoreTest, ATableChangedSinceTheRunIsNamedAndRefusedUnlessForced) {
  Put(root_ / "B.idx", "new B.idx, changed by the practice");
  const auto changed = Files(root_);
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRefused);
  EXPECT_TRUE(Logged("B.idx was changed since the run: it has another size than the manifest says"))
      << log_.LogText();
  EXPECT_EQ(Files(root_), changed);
  // Force does not throw the changed table away: its bytes go to "converted" like those of an
  // unchanged one, and can still be fetched from there.
  EXPECT_EQ(Restore(true), BackupRestore::FolderResult::kRestored);
  EXPECT_EQ(Read(root_ / "B.idx"), "old B.idx");
  EXPECT_EQ(Read(root_ / kBackup / "converted/B.idx"), "new B.idx, changed by the practice");
}

TEST_F(RestoreTest, ATableDeletedSinceTheRunComesBackWithForce) {
  fs::remove(root_ / "A.dat");
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRefused);
  EXPECT_TRUE(Logged("A.dat is not in place any more")) << log_.LogText();
  EXPECT_EQ(Restore(true), BackupRestore::FolderResult::kRestored);
  EXPECT_EQ(Read(root_ / "A.dat"), "old A.dat");
  // There was no file in place to move aside, so "converted" must not have one under this name.
  EXPECT_FALSE(fs::exists(root_ / kBackup / "converted/A.dat"));
}

TEST_F(RestoreTest, RefusesAFolderWithoutManifestOrWithAConversionToFinish) {
  // The backup and its manifest are still whole at this point, so the refusal comes from the
  // conversion's journal alone.
  Put(root_ / "DB2CONV.JNL", std::string(kBackup) + "\nA\n");
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRefused);
  EXPECT_TRUE(
      Logged("An interrupted conversion left DB2CONV.JNL here: run db2convert to finish it, then restore"));
  fs::remove(root_ / "DB2CONV.JNL");
  fs::remove(root_ / kBackup / "MANIFEST");
  const auto without = Files(root_);
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRefused);
  EXPECT_TRUE(
      Logged(std::string(kBackup) + " has no MANIFEST: its tables cannot be checked, nothing was restored"));
  EXPECT_EQ(Files(root_), without);
  fs::remove_all(root_ / "DB2BACKUP");
  // A folder without the backup is told apart from a refused one: it has nothing to restore, which
  // is not a failure of its own.
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kNoBackup);
}

TEST_F(RestoreTest, AJournalIsFinishedFromEveryStateItsStepsLeave) {
  // The states a cut-off restore leaves, built by hand: the journal, then
  // some files moved aside (one under both names), some moved back (one
  // under both names).
  const std::string journal = FormatRestoreJournal({kBackup, {"A", "B"}});
  const fs::path converted = root_ / kBackup / "converted";
  // The order is that of a real restore: the new files leave their names before the kept ones take
  // them. A hard link gives one file two names, as after a move that reached the disk in one
  // folder only.
  const std::vector<std::function<void()>> steps = {
      [&] { Put(root_ / kRestoreJournalName, journal); },
      [&] { fs::create_directories(converted); },
      [&] { fs::rename(root_ / "A.dat", converted / "A.dat"); },
      [&] { fs::create_hard_link(root_ / "A.idx", converted / "A.idx"); },  // in both folders
      [&] { fs::remove(root_ / "A.idx"); },
      [&] { fs::rename(root_ / "B.dat", converted / "B.dat"); },
      [&] { fs::rename(root_ / "B.idx", converted / "B.idx"); },
      [&] { fs::rename(root_ / kBackup / "A.dat", root_ / "A.dat"); },
      [&] { fs::create_hard_link(root_ / kBackup / "A.idx", root_ / "A.idx"); },  // in both folders
      [&] { fs::remove(root_ / kBackup / "A.idx"); },
      [&] { fs::rename(root_ / kBackup / "B.dat", root_ / "B.dat"); },
      [&] { fs::rename(root_ / kBackup / "B.idx", root_ / "B.idx"); },
  };
  // Starts at 1 because without the journal there is nothing to finish. After 4 steps "A.idx" is
  // in place and in "converted" at once; after all 12 the files are where they belong and just the
  // journal is left to delete.
  for (std::size_t done = 1; done <= steps.size(); ++done) {
    SCOPED_TRACE("after " + std::to_string(done) + " steps");
    // The steps build on each other from an untouched folder, so each round makes a new one and
    // replays the first steps.
    TearDown();
    SetUp();
    for (std::size_t k = 0; k < done; ++k) steps[k]();
    EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRestored) << log_.LogText();
    EXPECT_TRUE(Logged(std::string("Finished the interrupted restore from ") + kBackup)) << log_.LogText();
    ExpectRestored();
  }
}

TEST_F(RestoreTest, AJournalWhoseKeptFileChangedIsNotFinished) {
  Put(root_ / kRestoreJournalName, FormatRestoreJournal({kBackup, {"A", "B"}}));
  // Leaves no "B.dat" in the backup folder, so the file in place counts as the kept one already
  // moved back. It is checked there, which is why the line expected names it without the backup
  // folder; "old B.daX" has the right size and the wrong checksum.
  fs::rename(root_ / kBackup / "B.dat", root_ / "B.dat.new");
  fs::rename(root_ / "B.dat", root_ / kBackup / "xx");
  Put(root_ / "B.dat", "old B.daX");
  EXPECT_EQ(Restore(), BackupRestore::FolderResult::kRefused);
  EXPECT_TRUE(Logged("Kept file B.dat has another checksum than the manifest says")) << log_.LogText();
  // The journal stays, so the folder is still marked as cut off and not taken for restored.
  EXPECT_TRUE(fs::exists(root_ / kRestoreJournalName));
}

TEST(RestoreJournalTest, IsReadOnlyWhole) {
  const RestoreJournal journal{"DB2BACKUP/20270105-012256-2", {"Account", "CPT"}};
  EXPECT_EQ(FormatRestoreJournal(journal), "restore DB2BACKUP/20270105-012256-2\nAccount\nCPT\n");
  EXPECT_EQ(ParseRestoreJournal(FormatRestoreJournal(journal)), journal);
  // The third text lacks only its last newline: "Account" might then be the beginning of a longer
  // name such as "AccountArchive", so it is refused.
  for (const char* bad :
       {"", "restore DB2BACKUP/20270105-012256-2\n", "restore DB2BACKUP/20270105-012256\nAccount",
        "restore DB2BACKUP/x\nAccount\n", "restore ../20270105-012256\nAccount\n",
        "DB2BACKUP/20270105-012256\nAccount\n", "restore DB2BACKUP/20270105-012256\n../A\n",
        "restore DB2BACKUP/20270105-012256\nA\nA\n", "restore DB2BACKUP/20270105-012256\n\n"}) {
    EXPECT_FALSE(ParseRestoreJournal(bad)) << bad;
  }
}

TEST(StampTest, OrdersByTimeThenByTheRunsOfOneSecond) {
  EXPECT_TRUE(StampBefore("20270105-012256", "20270105-012257"));
  EXPECT_TRUE(StampBefore("20270105-012256", "20270105-012256-2"));
  // As text "-10" would sort before "-2"; counted as a number it comes after.
  EXPECT_TRUE(StampBefore("20270105-012256-2", "20270105-012256-10"));
  EXPECT_FALSE(StampBefore("20270105-012256-10", "20270105-012256-9"));
  // A stamp is not before itself, as a sort's comparison requires.
  EXPECT_FALSE(StampBefore("20270105-012256", "20270105-012256"));
  EXPECT_TRUE(StampBefore("20261231-235959-99", "20270101-000000"));
}

}  // namespace
