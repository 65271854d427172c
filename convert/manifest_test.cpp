/*
 * Checks the text form of a manifest on strings in memory, then building, comparing, writing and
 * reading one against real files. The file tests share a fixture that lays out two small tables in
 * a temporary folder, the kept files under kept/ and the new ones beside it. BuildIt makes a
 * manifest of that untouched state; a test then changes, removes or cuts off files and looks at
 * what is reported.
 */
#include "convert/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using manifest::Difference;
using manifest::Entry;
using manifest::Manifest;
using manifest::Role;

// The exact text of TwoTables(), entry for entry, so the two must change together. Sizes are plain
// decimals, while checksums are padded to eight lower-case hex digits: 0x0f3a9c21 keeps its
// leading zero, and an empty file's 0 becomes 00000000.
const char kTwoTables[] =
    "DB2CONV MANIFEST 1\n"
    "checksum crc32c\n"
    "kept Account.dat 1234816 0f3a9c21\n"
    "kept Account.idx 0 00000000\n"
    "new Account.dat 2203648 9ab0417e\n"
    "new Account.idx 32768 ffffffff\n"
    "kept CPT.dat 10 e3069283\n"
    "end\n";

Manifest TwoTables() {
  Manifest m;
  m.entries = {
      Entry{Role::kKept, "Account.dat", {1234816, 0x0f3a9c21}},
      Entry{Role::kKept, "Account.idx", {0, 0}},
      Entry{Role::kNew, "Account.dat", {2203648, 0x9ab0417e}},
      Entry{Role::kNew, "Account.idx", {32768, 0xffffffff}},
      Entry{Role::kKept, "CPT.dat", {10, 0xe3069283}},
  };
  return m;
}

TEST(ManifestTest, IsWrittenLineByLineAsDrawn) {
  EXPECT_EQ(manifest::Format(TwoTables()), kTwoTables);
  // Without entries the two head lines and the end line are still written, so an empty manifest
  // can be told from one cut short.
  EXPECT_EQ(manifest::Format(Manifest{}), "DB2CONV MANIFEST 1\nchecksum crc32c\nend\n");
}

TEST(ManifestTest, ReadsWhatItWrites) {
  const std::optional<Manifest> read = manifest::Parse(kTwoTables);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, TwoTables());
  ASSERT_NE(read->Find(Role::kNew, "Account.idx"), nullptr);
  EXPECT_EQ(read->Find(Role::kNew, "Account.idx")->sum.crc, 0xffffffffu);
  // Find needs role and name to match: CPT.dat is listed as kept only, so asking for the new one
  // gives null.
  EXPECT_EQ(read->Find(Role::kNew, "CPT.dat"), nullptr);
}

TEST(ManifestTest, RefusesAnythingButAWholeManifest) {
  // Each line below is set between this head and a proper end line, so a refusal can only come
  // from the line itself.
  const std::string head = "DB2CONV MANIFEST 1\nchecksum crc32c\n";
  const char* cases[] = {
      "",
      "DB2CONV MANIFEST 1\nchecksum crc32c\n",  // cut off before its end
      "DB2CONV MANIFEST 1\nchecksum crc32c\nkept A.dat 1 00000000\n",
      "DB2CONV MANIFEST 1\nchecksum crc32c\nend",  // the last line without its end
      "DB2CONV MANIFEST 2\nchecksum crc32c\nend\n",
      "DB2CONV MANIFEST 1\nchecksum sha256\nend\n",
      "DB2CONV MANIFEST 1\r\nchecksum crc32c\r\nend\r\n",
      "DB2CONV MANIFEST 1\nchecksum crc32c\nend\nend\n",
  };
  for (const char* text : cases) EXPECT_FALSE(manifest::Parse(text)) << text;
  const char* lines[] = {
      "moved A.dat 1 00000000",    // an unknown role
      "kept ../A.dat 1 00000000",  // a path
      "kept A/B.dat 1 00000000",   //
      "kept .dat 1 00000000",      // no table
      "kept A.DAT 1 00000000",     // another extension
      "kept A.dat 01 00000000",    // leading zero
      "kept A.dat -1 00000000",    //
      "kept A.dat 1 0000000",      // seven digits
      "kept A.dat 1 0000000A",     // upper case
      "kept A.dat 1 00000000 x",   // a field too many
      "kept A.dat 1",              // too few
      "kept  A.dat 1 00000000",    // two spaces
      "kept A.dat 1 00000000 ",    // a trailing space
      "",                          // a blank line
      "kept A.dat 99999999999999999999 00000000",
  };
  // The blank line arrives as two line ends in a row. The twenty-digit size is above
  // 18446744073709551615, the largest 64-bit value, and must be refused rather than wrapped
  // around.
  for (const char* line : lines) EXPECT_FALSE(manifest::Parse(head + line + "\nend\n")) << line;
  // The same name twice in one role, and once in each.
  EXPECT_FALSE(manifest::Parse(head + "kept A.dat 1 00000000\nkept A.dat 1 00000000\nend\n"));
  // Also the counter-check for the refusals above: the same head and end around good lines are
  // accepted.
  EXPECT_TRUE(manifest::Parse(head + "kept A.dat 1 00000000\nnew A.dat 1 00000000\nend\n"));
}

class ManifestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder. Tests
    // within one process share the name, hence the removal before each set-up.
    folder_ = fs::temp_directory_path() / ("manifest_test_" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "kept");
    for (const char* name : {"Account.dat", "Account.idx", "CPT.dat", "CPT.idx"}) {
      // Kept and new bytes differ in length too: Account.dat has 15 bytes as kept and 19 as new,
      // so mixed-up roles would show.
      Put("kept/" + std::string(name), std::string("old ") + name);
      Put(name, std::string("the new ") + name);
    }
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next call reads it.
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  Manifest BuildIt() {
    const std::vector<std::string> tables = {"Account", "CPT"};
    manifest::FileProblem problem;
    const std::optional<Manifest> built = manifest::Build(
        tables, [&](const std::string& name) { return Path("kept/" + name); },
        [&](const std::string& name) { return Path(name); }, 3, problem);
    // ASSERT_TRUE cannot be used in a function that returns a value. After a failed build the
    // callers get an empty manifest, and their own checks go on from there.
    EXPECT_TRUE(built) << problem.path;
    return built.value_or(Manifest{});
  }

  fs::path folder_;
};

TEST_F(ManifestFilesTest, ListsEachTablesKeptPairThenItsNewPair) {
  const Manifest built = BuildIt();
  // Two tables, two roles and two files each make 8; the assertion stops the test before the loop
  // could index past the end.
  ASSERT_EQ(built.entries.size(), 8u);
  const char* order[] = {"kept Account.dat", "kept Account.idx", "new Account.dat", "new Account.idx",
                         "kept CPT.dat",     "kept CPT.idx",     "new CPT.dat",     "new CPT.idx"};
  for (std::size_t i = 0; i < 8; ++i) {
    const Entry& e = built.entries[i];
    EXPECT_EQ((e.role == Role::kKept ? "kept " : "new ") + e.name, order[i]);
  }
  // "old Account.dat": 15 bytes.
  EXPECT_EQ(built.entries[0].sum.size, 15u);
  const std::string bytes = "old Account.dat";
  // The expected checksum is computed from the string in memory, starting at 0, independently of
  // how Build reads the file.
  EXPECT_EQ(built.entries[0].sum.crc,
            checksum::Crc32c(0, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  EXPECT_TRUE(manifest::Compare(
                  built, Role::kKept, [&](const std::string& n) { return Path("kept/" + n); }, 2)
                  .empty());
  EXPECT_TRUE(manifest::Compare(
                  built, Role::kNew, [&](const std::string& n) { return Path(n); }, 2)
                  .empty());
}

TEST_F(ManifestFilesTest, NamesEachFileThatDiffersAndHow) {
  const Manifest built = BuildIt();
  // The length stays at 15 bytes, so only the checksum can reveal this change; the file below
  // grows by one byte and is reported by size instead.
  Put("kept/Account.dat", "old Account.dax");  // one byte changed
  Put("kept/Account.idx", "old Account.idx+");
  fs::remove(folder_ / "kept/CPT.idx");
  const std::vector<manifest::Mismatch> found = manifest::Compare(
      built, Role::kKept, [&](const std::string& n) { return Path("kept/" + n); }, 4);
  // CPT.dat was left alone and must not appear; the other three come in the order of the manifest.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "Account.dat");
  EXPECT_EQ(found[0].difference, Difference::kChecksum);
  EXPECT_EQ(manifest::Describe(found[0]), "has another checksum than the manifest says");
  EXPECT_EQ(found[1].name, "Account.idx");
  EXPECT_EQ(found[1].difference, Difference::kSize);
  EXPECT_EQ(found[2].name, "CPT.idx");
  EXPECT_EQ(found[2].path, Path("kept/CPT.idx"));
  EXPECT_EQ(manifest::Describe(found[2]), "is missing");
  // A folder where a file should be cannot be read.
  fs::create_directories(folder_ / "dir.dat");
  // The callback ignores the name, so all four new entries lead to the same folder. Four results
  // show that Compare goes on after a file it cannot read.
  const std::vector<manifest::Mismatch> folderFound = manifest::Compare(
      built, Role::kNew, [&](const std::string&) { return Path("dir.dat"); }, 1);
  ASSERT_EQ(folderFound.size(), 4u);
  EXPECT_EQ(folderFound[0].difference, Difference::kUnreadable);
}

TEST_F(ManifestFilesTest, BuildNamesAFileItCannotRead) {
  fs::remove(folder_ / "CPT.idx");
  const std::vector<std::string> tables = {"Account", "CPT"};
  manifest::FileProblem problem;
  EXPECT_FALSE(manifest::Build(
      tables, [&](const std::string& name) { return Path("kept/" + name); },
      [&](const std::string& name) { return Path(name); }, 2, problem));
  // The problem carries the path the callback returned, not the bare name from the manifest.
  EXPECT_EQ(problem.path, Path("CPT.idx"));
  EXPECT_NE(problem.systemCode, 0);
}

TEST_F(ManifestFilesTest, IsWrittenUnderItsNameWholeAndReadBack) {
  const Manifest built = BuildIt();
  Manifest read;
  // No manifest at all is a result of its own, apart from the damaged one at the end of this test.
  EXPECT_EQ(manifest::Read(Path("kept"), read), manifest::ReadResult::kMissing);
  // A temporary file left by a writer cut off is written afresh.
  Put("kept/MANIFEST~", "DB2CONV MANIFEST 1\nchecksum crc32c\nkept Acc");
  ASSERT_TRUE(manifest::Write(Path("kept"), built));
  EXPECT_FALSE(fs::exists(folder_ / "kept/MANIFEST~"));
  ASSERT_EQ(manifest::Read(Path("kept"), read), manifest::ReadResult::kRead);
  EXPECT_EQ(read, built);
  // A manifest cut short is not read.
  Put("kept/MANIFEST", manifest::Format(built).substr(0, 60));
  // The two head lines take 35 of the 60 bytes; the other 25 end inside the first entry, after
  // five of its eight checksum digits.
  EXPECT_EQ(manifest::Read(Path("kept"), read), manifest::ReadResult::kUnreadable);
}

}  // namespace
