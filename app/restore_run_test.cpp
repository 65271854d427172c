// db2convert --restore as a user meets it: a converted sample put back, the
// restore cut off at every file change it makes (the kill library) and
// finished by the next --restore, and the folders it must refuse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/converter_runs.h"
#include "convert/restore_journal.h"
#include "sample/sample_database.h"

#if defined(DB2CONVERT_PATH) && defined(DB2_KILL_SHIM_PATH)

namespace fs = std::filesystem;

namespace {

using converter_runs::Differences;
using converter_runs::ReadBytes;
using converter_runs::ReadTree;
using converter_runs::RunResult;
using converter_runs::Tree;

// Keeps one set of sample trees for the whole suite. SetUpTestSuite builds "original", "converted"
// and "restored" under root_ once, and the tests change copies of them, because Fresh and
// ExpectRestored both rely on the converted tree staying as the first run left it.
class RestoreRunTest : public ::testing::Test {
 protected:
  // Waits for the converter to end before answering, since each run writes to the same stdout.txt
  // under root_. Needs root_ to be set. The kill library is handed over on every run; an entry in
  // env asks it for a trace or for a cut.
  static RunResult Run(const fs::path& folder, const std::vector<std::string>& arguments,
                       std::vector<std::string> env = {}) {
    return converter_runs::WaitConverter(converter_runs::StartConverter(
        DB2CONVERT_PATH, folder, *root_ / "stdout.txt", std::move(env), DB2_KILL_SHIM_PATH, arguments));
  }

  // A failed ASSERT returns early and leaves the later pointers null. TearDownTestSuite copes with
  // that: it tests root_ before using it, and deleting a null pointer does nothing.
  static void SetUpTestSuite() {
    const fs::path folder = converter_runs::SuiteFolder("restore_run_test");
    ASSERT_FALSE(folder.empty());
    root_ = new fs::path(folder);
    std::string error;
    ASSERT_TRUE(converter_runs::WriteSmallSample(*root_ / "original", error)) << error;
    fs::copy(*root_ / "original", *root_ / "converted", fs::copy_options::recursive);
    const RunResult run = Run(*root_ / "converted", {"--jobs", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // The restore of the converted tree, traced.
    fs::copy(*root_ / "converted", *root_ / "restored", fs::copy_options::recursive);
    // This restore runs to its end. The length of its trace is what the kill test takes as the
    // number of file changes, one byte for each.
    const RunResult restore =
        Run(*root_ / "restored", {"--restore"}, {"DB2_KILL_TRACE=" + (*root_ / "trace.txt").string()});
    ASSERT_EQ(restore.exitCode, 0) << restore.out;
    trace_ = new std::string(ReadBytes(*root_ / "trace.txt"));
    original_ = new Tree(TablesOf(*root_ / "original"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a folder that cannot be removed from throwing out of the
    // teardown.
    if (root_ != nullptr) fs::remove_all(*root_, ec);
    delete root_;
    delete trace_;
    delete original_;
  }

  // The table files in place (not those of the backup folders), by path.
  static Tree TablesOf(const fs::path& tree) {
    Tree tables;
    for (const auto& [name, bytes] : ReadTree(tree, false)) {
      if (name.find("DB2BACKUP") == std::string::npos) tables[name] = bytes;
    }
    return tables;
  }

  // A copy of the converted tree.
  static fs::path Fresh(const std::string& name) {
    const fs::path tree = *root_ / name;
    fs::copy(*root_ / "converted", tree, fs::copy_options::recursive);
    return tree;
  }

  // A restored tree: every folder's old tables in place byte for byte, its
  // converted tables in converted/, no journal.
  static void ExpectRestored(const fs::path& tree) {
    // Differences answers an empty string for equal trees, so a failure here prints what differs.
    EXPECT_EQ(Differences(TablesOf(tree), *original_), "");
    const Tree converted = ReadTree(*root_ / "converted", false);
    const std::vector<std::string> facilities = sample::FacilityNames(2);
    // The empty name stands for the top folder of the tree; the other two are the facility folders
    // below it.
    for (const std::string& folder : {std::string(""), facilities[0], facilities[1]}) {
      const fs::path at = tree / folder;
      EXPECT_FALSE(fs::exists(at / kRestoreJournalName)) << folder;
      std::size_t kept = 0;
      for (const auto& entry : fs::directory_iterator(at / "DB2BACKUP")) {
        for (const auto& file : fs::directory_iterator(entry.path() / "converted")) {
          const std::string name = (fs::path(folder) / file.path().filename()).string();
          EXPECT_EQ(ReadBytes(file.path()), converted.at(name.starts_with("/") ? name.substr(1) : name))
              << name;
          ++kept;
        }
      }
      // 13 tables of two files each make 26. The count runs over all the folders in DB2BACKUP, so
      // an empty converted/ fails here, and so does a second backup that holds converted files.
      EXPECT_EQ(kept, 26u) << folder;
    }
  }

  static inline fs::path* root_ = nullptr;
  static inline std::string* trace_ = nullptr;
  static inline Tree* original_ = nullptr;
};

TEST_F(RestoreRunTest, PutsEveryFolderBackAndAConversionThenGivesTheSameFiles) {
  ExpectRestored(*root_ / "restored");
  const fs::path tree = *root_ / "again";
  fs::copy(*root_ / "restored", tree, fs::copy_options::recursive);
  const RunResult list = Run(tree, {"--list-backups"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find(": restored (13 tables put back"), std::string::npos) << list.out;
  // Converted again: the same tables as the first run (time fields and
  // uniqid aside).
  const RunResult run = Run(tree, {"--jobs", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const Tree first = ReadTree(*root_ / "converted", true);
  const Tree second = ReadTree(tree, true);
  for (const auto& [name, bytes] : first) {
    // Backup folders are named by the start time of their run, so their paths differ between the
    // two conversions.
    if (name.find("DB2BACKUP") != std::string::npos) continue;
    // Stops the test at a missing table, where at() below would throw instead.
    ASSERT_EQ(second.count(name), 1u) << name;
    EXPECT_TRUE(second.at(name) == bytes) << name;
  }
}

TEST_F(RestoreRunTest, KilledAtEveryFileChangeTheNextRestoreFinishesIt) {
  // In each of 3 folders 26 converted files go out and 26 old ones come back: 52 changes a folder,
  // 156 in all. The bound also keeps the loop below from passing on an empty trace.
  ASSERT_GT(trace_->size(), 3u * 52u);
  // Points count from 1, and each gets a fresh copy of the converted tree, so one cut never builds
  // on the state left by another.
  for (long point = 1; point <= static_cast<long>(trace_->size()); ++point) {
    SCOPED_TRACE("killed before file change " + std::to_string(point) + " of " +
                 std::to_string(trace_->size()));
    const fs::path tree = Fresh("kill_" + std::to_string(point));
    const RunResult killed = Run(tree, {"--restore"}, {"DB2_KILL_AT=" + std::to_string(point)});
    ASSERT_TRUE(killed.killed) << killed.exitCode << killed.out;
    // A plain run refuses a folder whose restore was cut off, and changes
    // nothing there.
    if (fs::exists(tree / kRestoreJournalName)) {
      // This check looks at the top folder's journal. A cut that leaves no journal there skips the
      // block and goes straight to the second restore.
      const Tree before = ReadTree(tree, false);
      const RunResult plain = Run(tree, {"--jobs", "1"});
      EXPECT_EQ(plain.exitCode, 1) << plain.out;
      EXPECT_NE(plain.out.find("A restore was cut off in this folder (DB2RESTORE.JNL): run db2convert "
                               "--restore to finish it"),
                std::string::npos)
          << plain.out;
      EXPECT_EQ(Differences(ReadTree(tree, false), before), "");
    }
    // The same command without DB2_KILL_AT must reach the full restored state from wherever the
    // cut fell, including one before the first change.
    const RunResult again = Run(tree, {"--restore"});
    EXPECT_EQ(again.exitCode, 0) << again.out;
    ExpectRestored(tree);
    std::error_code ec;
    // Removed in each round, or the disk would hold a copy of the tree for every point of the
    // trace.
    fs::remove_all(tree, ec);
  }
}

TEST_F(RestoreRunTest, AKeptFileChangedRefusesItsFolderAndNamesIt) {
  const std::vector<std::string> facilities = sample::FacilityNames(2);
  const fs::path tree = Fresh("kept_changed");
  fs::path backup;
  // The sample was converted once, so DB2BACKUP holds one folder and the loop ends with its path.
  for (const auto& entry : fs::directory_iterator(tree / facilities[0] / "DB2BACKUP")) backup = entry.path();
  std::string bytes = ReadBytes(backup / "Patient.dat");
  // Flipping one bit keeps the file's size, so the checksum has to give the change away.
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_TRUE(converter_runs::WriteBytes(backup / "Patient.dat", bytes));
  // Taken after the damage, so the comparison below shows that the refused restore itself changed
  // nothing in this folder.
  const Tree before = ReadTree(tree / facilities[0], false);
  const RunResult run = Run(tree, {"--restore"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("Kept file DB2BACKUP/" + backup.filename().string() +
                         "/Patient.dat has another checksum than the manifest says"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("NOT restored: " + (tree / facilities[0]).string()), std::string::npos) << run.out;
  EXPECT_EQ(Differences(ReadTree(tree / facilities[0], false), before), "");
  // The other folders are put back.
  EXPECT_EQ(ReadBytes(tree / "Patient.dat"), original_->at("Patient.dat"));
}

TEST_F(RestoreRunTest, ATableChangedSinceTheRunIsNamedAndKeptWithForce) {
  const fs::path tree = Fresh("changed");
  std::string bytes = ReadBytes(tree / "CPT.idx");
  // Changes a converted table in place, not a kept one: here the restore would replace the file,
  // and the change could be lost.
  bytes.back() ^= 1;
  ASSERT_TRUE(converter_runs::WriteBytes(tree / "CPT.idx", bytes));
  const RunResult refused = Run(tree, {"--restore"});
  EXPECT_EQ(refused.exitCode, 1) << refused.out;
  EXPECT_NE(refused.out.find(
                "\nCPT.idx was changed since the run: it has another checksum than the manifest says\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(ReadBytes(tree / "CPT.idx"), bytes);
  const RunResult forced = Run(tree, {"--restore", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.out;
  EXPECT_EQ(ReadBytes(tree / "CPT.idx"), original_->at("CPT.idx"));
  fs::path backup;
  for (const auto& entry : fs::directory_iterator(tree / "DB2BACKUP")) backup = entry.path();
  // With --force the old table returns, and the changed file moves to converted/ with its changed
  // byte, so nothing is lost.
  EXPECT_EQ(ReadBytes(backup / "converted" / "CPT.idx"), bytes);
}

}  // namespace

#endif
