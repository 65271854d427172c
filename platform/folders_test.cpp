#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembered because a test may move the current directory, which belongs to the whole process
    // and would otherwise carry over into later tests.
    original_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "folders_test_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so from here on pattern holds the name of
    // the folder really made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // CurrentFolder reports a path free of links; without canonical, the comparisons with root_
    // would fail where the temporary folder is reached through a link.
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    // Leaves root_ before deleting it, so that the process does not stay in a folder that no
    // longer exists.
    fs::current_path(original_);
    fs::remove_all(root_);
  }
  // The stream is a temporary that ends with this statement, so the text is written out and the
  // file closed before the next line of a test looks at it.
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path original_;
  fs::path root_;
};

TEST_F(FoldersTest, EnterFolderChangesTheCurrentFolderOnlyWhenItSucceeds) {
  ASSERT_TRUE(folders::EnterFolder(root_.string()));
  EXPECT_EQ(folders::CurrentFolder(), root_.string());
  // Two different failures, a missing name and a name that is not a folder, must both leave the
  // current directory at root_.
  EXPECT_FALSE(folders::EnterFolder((root_ / "missing").string()));
  Write(root_ / "file", "");
  EXPECT_FALSE(folders::EnterFolder((root_ / "file").string()));
  EXPECT_EQ(folders::CurrentFolder(), root_.string());
}

TEST_F(FoldersTest, ListSubfoldersGivesFoldersAndLinksToFoldersOnly) {
  // Deeper.FAC must not show up in the result: only direct entries are listed. X.FAC below is a
  // plain file, which shows that the type decides and not the ending.
  fs::create_directories(root_ / "A.FAC" / "Deeper.FAC");
  fs::create_directories(root_ / "b");
  Write(root_ / "X.FAC", "");
  fs::create_directory_symlink(root_ / "b", root_ / "link.fac");
  fs::create_symlink(root_ / "gone", root_ / "dangling.fac");

  auto names = folders::ListSubfolders(root_.string());
  ASSERT_TRUE(names.has_value());
  // The entries come in whatever order the file system gives them, so they are sorted before the
  // comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"A.FAC", "b", "link.fac"}));

  EXPECT_FALSE(folders::ListSubfolders((root_ / "missing").string()).has_value());
}

TEST_F(FoldersTest, RenameReplacingPutsTheNewFileInPlaceOfTheOld) {
  Write(root_ / "_T.dat", "new");
  Write(root_ / "T.dat", "old");
  EXPECT_TRUE(folders::RenameReplacing((root_ / "_T.dat").string(), (root_ / "T.dat").string()));
  EXPECT_EQ(Read(root_ / "T.dat"), "new");
  EXPECT_FALSE(fs::exists(root_ / "_T.dat"));
  // The first rename used up the source, so this one fails, and the target must still hold "new".
  EXPECT_FALSE(folders::RenameReplacing((root_ / "_T.dat").string(), (root_ / "T.dat").string()));
  EXPECT_EQ(Read(root_ / "T.dat"), "new");
}

TEST_F(FoldersTest, DeleteAndFlushAnswerForExistingAndMissingPaths) {
  Write(root_ / "f", "x");
  EXPECT_TRUE(folders::IsFile((root_ / "f").string()));
  EXPECT_FALSE(folders::IsFile(root_.string()));
  EXPECT_TRUE(folders::FlushFile((root_ / "f").string()));
  EXPECT_TRUE(folders::FlushFolder(root_.string()));
  // FlushFolder opens with O_DIRECTORY on POSIX, so a regular file is refused before anything is
  // flushed.
  EXPECT_FALSE(folders::FlushFolder((root_ / "f").string()));
  EXPECT_TRUE(folders::DeleteFile((root_ / "f").string()));
  EXPECT_FALSE(folders::DeleteFile((root_ / "f").string()));
  EXPECT_FALSE(folders::FlushFile((root_ / "f").string()));
}

}  // namespace

TEST_F(FoldersTest, SmallFilesAreWrittenAndReadWhole) {
  const std::string path = (root_ / "j.txt").string();
  ASSERT_TRUE(folders::WriteFileFlushed(path, "Account\nBill\n"));
  EXPECT_EQ(folders::ReadSmallFile(path, 64), "Account\nBill\n");
  ASSERT_TRUE(folders::WriteFileFlushed(path, "x"));  // truncates
  // The limit is inclusive: one byte passes with a limit of 1 and is refused with 0.
  EXPECT_EQ(folders::ReadSmallFile(path, 1), "x");
  EXPECT_EQ(folders::ReadSmallFile(path, 0), std::nullopt);  // larger than allowed
  EXPECT_EQ(folders::ReadSmallFile((root_ / "missing").string(), 64), std::nullopt);
  EXPECT_EQ(folders::ReadSmallFile(root_.string(), 64), std::nullopt);  // a folder
  EXPECT_FALSE(folders::WriteFileFlushed((root_ / "no" / "such").string(), "x"));
}

TEST_F(FoldersTest, FolderLockRefusesASecondHolderUntilReleased) {
  using R = folders::FolderLock::Result;
  {
    // The inner block ends the first lock through its destructor; the lock taken after the block
    // succeeds only if that released it.
    folders::FolderLock first;
    ASSERT_EQ(first.Lock(root_.string()), R::kLocked);
    folders::FolderLock second;
    // Refused although both objects are in one process, because flock ties the lock to the opened
    // descriptor and each object opens its own.
    EXPECT_EQ(second.Lock(root_.string()), R::kBusy);
  }
  folders::FolderLock again;
  EXPECT_EQ(again.Lock(root_.string()), R::kLocked);
  folders::FolderLock missing;
  EXPECT_EQ(missing.Lock((root_ / "missing").string()), R::kFailed);
}

TEST_F(FoldersTest, RenameNoReplaceNeverOverwritesAndFoldersAreOnlyRealOnes) {
  Write(root_ / "old", "old");
  Write(root_ / "taken", "taken");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  const std::string r = root_.string() + "/";
  EXPECT_FALSE(folders::RenameNoReplace(r + "old", r + "taken"));
  // The link's target does not exist, yet the name is taken; a check that followed links would see
  // it as free.
  EXPECT_FALSE(folders::RenameNoReplace(r + "old", r + "dangling"));
  EXPECT_FALSE(folders::RenameNoReplace(r + "missing", r + "free"));
  EXPECT_EQ(Read(root_ / "taken"), "taken");
  ASSERT_TRUE(folders::MakeFolder(r + "kept"));
  EXPECT_FALSE(folders::MakeFolder(r + "kept"));
  EXPECT_FALSE(folders::MakeFolder(r + "taken"));
  EXPECT_TRUE(folders::RenameNoReplace(r + "old", r + "kept/old"));
  EXPECT_EQ(Read(root_ / "kept" / "old"), "old");
  EXPECT_FALSE(fs::exists(root_ / "old"));

  fs::create_directory_symlink(root_ / "kept", root_ / "link");
  EXPECT_TRUE(folders::IsRealFolder(r + "kept"));
  EXPECT_FALSE(folders::IsRealFolder(r + "link"));
  EXPECT_FALSE(folders::IsRealFolder(r + "taken"));
  EXPECT_TRUE(folders::Exists(r + "dangling"));
  EXPECT_FALSE(folders::Exists(r + "missing"));
}

TEST_F(FoldersTest, SameFileMeansTwoNamesOfOneFile) {
  Write(root_ / "a", "x");
  Write(root_ / "copy", "x");
  fs::create_directory(root_ / "kept");
  fs::create_hard_link(root_ / "a", root_ / "kept" / "a");
  fs::create_symlink(root_ / "a", root_ / "link");
  const std::string a = (root_ / "a").string();
  EXPECT_TRUE(folders::IsSameFile(a, (root_ / "kept" / "a").string()));
  // Equal content is not enough: the copy has an inode of its own.
  EXPECT_FALSE(folders::IsSameFile(a, (root_ / "copy").string()));
  EXPECT_FALSE(folders::IsSameFile(a, (root_ / "link").string()));  // a link is a name of its own
  EXPECT_FALSE(folders::IsSameFile(a, (root_ / "missing").string()));
  // Device and inode agree here, so only the test for a regular file makes the answer false.
  EXPECT_FALSE(folders::IsSameFile((root_ / "kept").string(), (root_ / "kept").string()));  // no file
}

namespace {

// Shown paths use the system's own separator throughout.
TEST(PathInFolderTest, JoinsWithTheSystemsSeparator) {
  struct Case {
    const char* folder;
    const char* name;
    const char* posix;
    const char* windows;
  };
  // Each row carries the result for both systems, and a build compares just its own column. The
  // rows cover a separator to be added, a root that already ends in one, and an empty folder,
  // which leaves the name relative. On POSIX a backslash is an ordinary character, so "C:\\" still
  // gets a "/" after it.
  const Case cases[] = {
      {"/data", "DB2BACKUP/20270105-101500", "/data/DB2BACKUP/20270105-101500",
       "\\data\\DB2BACKUP\\20270105-101500"},
      {"/", "DB2CONV.LOG", "/DB2CONV.LOG", "\\DB2CONV.LOG"},
      {"", "DB2CONV.LOG", "DB2CONV.LOG", "DB2CONV.LOG"},
      {"C:\\Practice\\Data", "NORTH.FAC", "C:\\Practice\\Data/NORTH.FAC", "C:\\Practice\\Data\\NORTH.FAC"},
      {"C:\\", "_Patient.dat", "C:\\/_Patient.dat", "C:\\_Patient.dat"},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(folders::PathInFolder(c.folder, c.name), c.windows) << c.folder << " " << c.name;
#else
    EXPECT_EQ(folders::PathInFolder(c.folder, c.name), c.posix) << c.folder << " " << c.name;
#endif
  }
}

TEST(FolderSpaceTest, FileSizeAndFreeBytesAnswerForWhatExists) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/folder_space_test.bin";
  ASSERT_TRUE(folders::WriteFileFlushed(file, std::string(1234, 'x')));
  EXPECT_EQ(folders::FileSize(file), 1234u);
  EXPECT_EQ(folders::FileSize(dir), std::nullopt);  // a folder
  EXPECT_EQ(folders::FileSize(dir + "/no such file"), std::nullopt);
  const std::optional<std::uint64_t> free = folders::FreeBytes(dir);
  ASSERT_TRUE(free.has_value());
  // The amount depends on the machine and changes while the test runs, so only its being above
  // zero can be checked.
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(folders::FreeBytes(dir + "/no such folder/x"), std::nullopt);
  folders::DeleteFile(file);
}

}  // namespace
