/*
 * Runs the isamcheck tool in-process on small file sets in a temporary folder and compares its
 * exit status and text. The fault tests build a sound set with the engine, stop it, load the
 * closed files into memory, damage chosen bytes, write them back and expect the damage to be named
 * at its exact position. The offsets used for this restate the layout of headers, nodes and
 * records, so a change of that layout or of the sample set has to be followed here. The engine
 * must be stopped before each check, because the tool starts and stops its own.
 */
#include "tools/isamcheck/isamcheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/tables.h"
#include "isam/file_sets.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "isam/sample_set_test_support.h"
#include "platform/le.h"
#include "sample/sample_database.h"

namespace fs = std::filesystem;

namespace isamcheck {
namespace {

using Bytes = std::vector<std::uint8_t>;

using isam::testing::ReadWholeFile;
using isam::testing::WriteWholeFile;

// 64-bit positions in a huge file: high half, then low half.
std::uint64_t Pos64(const Bytes& b, std::size_t at) {
  // Each half is little-endian in itself: the bytes 00 00 00 00 00 18 00 00 give 0x1800, or 6144.
  // The cast comes before the shift because a 32-bit value cannot be shifted by 32.
  return static_cast<std::uint64_t>(le::Load32(b.data() + at)) << 32 | le::Load32(b.data() + at + 4);
}

// A 64-bit header field of a huge file: its low and high halves.
std::uint64_t Pos64Of(const Bytes& b, std::size_t low, std::size_t high) {
  // In the headers read here the high half lies 128 bytes after the low one: 4 and 132 in T.dat,
  // 28 and 156 in T.idx.
  return static_cast<std::uint64_t>(le::Load32(b.data() + high)) << 32 | le::Load32(b.data() + low);
}

// The set "T": 32-byte records (0 flag, 4 serial, 8 amount, 16 date, 20 name
// of 12 bytes) in huge files with 1024-byte nodes; index 1 unique on the
// serial, 2 on the date with duplicates, 3 on the name with duplicates and
// the condition "Flag == 0". 300 records, every tenth with flag 1, five
// others deleted afterwards, and one resource.
constexpr int kRecords = 300;
// Bytes per key in indexes 1 to 3. The two that allow duplicates take 8 more than their field: 4 +
// 8 for the date, 12 + 8 for the name. Child steps over entries with these lengths.
constexpr std::size_t kKeylen[] = {4, 12, 20};

class IsamCheckTest : public isam::testing::TempDirTest {
 public:  // the fault table plants through the fixture
  // Walking 60 records and deleting one in every 12 gives the five deletions. The engine is
  // stopped before the files are read, so dat_ and idx_ hold closed files. A failed ASSERT in here
  // leaves only this method; the calling test runs on.
  void CreateSet() {
    InitInstanceRegistry(0, 3);
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
    isam::testing::BuildSampleSet({.fileName = "T",
                                   .records = kRecords,
                                   .flagEvery = 10,
                                   .dateBase = 7000,
                                   .dateSpread = 37,
                                   .nameFormat = "N%07d",
                                   .nameSpread = 1000,
                                   .walked = 60,
                                   .deleteEvery = 12,
                                   .deleteAt = 3,
                                   .withResource = true});
    isam::StopAndUnregister();
    dat_ = ReadWholeFile("T.dat");
    idx_ = ReadWholeFile("T.idx");
  }

  // Each call replaces out_ and err_, so expectations on the text must come before the next call.
  int Check(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = isamcheck::Run(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  // Index member k (1..3): its header, root and the root's entries.
  std::size_t MemberHeader(int k) const { return 512u * static_cast<unsigned>(k - 1); }
  std::uint64_t Root(int k) const { return Pos64Header(MemberHeader(k), 28, 156); }
  std::uint64_t Pos64Header(std::size_t h, std::size_t low, std::size_t high) const {
    return static_cast<std::uint64_t>(le::Load32(idx_.data() + h + high)) << 32 |
           le::Load32(idx_.data() + h + low);
  }
  // Child e (from 1) of the non-leaf node at `node` in index k.
  std::uint64_t Child(int k, std::uint64_t node, int e) const {
    // A node is 28 bytes of header, then entries of an 8-byte position and a key. Entry 2 of a
    // node at 4096 in index 1 starts at 4096 + 28 + 12 = 4136. The answer comes from idx_ as it
    // stands, planted damage included.
    const std::size_t entry =
        static_cast<std::size_t>(node) + 28 + static_cast<std::size_t>(e - 1) * (8 + kKeylen[k - 1]);
    return Pos64(idx_, entry);
  }
  std::uint8_t* Node(std::uint64_t pos) { return idx_.data() + pos; }
  // The position of live record n (0-based, physical order) in T.dat.
  std::uint64_t RecordAt(int n) const {
    // The first byte tells the slots apart: 0xFF is deleted, 0xFE twice starts a resource,
    // anything else is live.
    int seen = 0;
    for (std::size_t pos = 512; pos + 32 <= dat_.size(); pos += 32) {
      if (dat_[pos] == 0xFF) continue;
      if (dat_[pos] == 0xFE && dat_[pos + 1] == 0xFE) {
        // The loop itself adds the last 32 bytes: a resource of 128 bytes moves 96 here. The
        // length must be a multiple of 32, or the walk leaves the slot borders.
        pos += le::Load32(dat_.data() + pos + 2) - 32;
        continue;
      }
      if (seen++ == n) return pos;
    }
    ADD_FAILURE() << "T.dat holds no live record " << n;
    return 0;
  }
  // The position of the resource of that type in T.dat.
  std::uint64_t ResourceAt(std::uint32_t type) const {
    // Looks at every slot and does not jump over resource bodies. The type fills bytes 30 to 33,
    // two of them beyond the first slot, so a bound of 32 bytes would let the read run past the
    // end.
    for (std::size_t pos = 512; pos + 64 <= dat_.size(); pos += 32) {
      if (dat_[pos] == 0xFE && dat_[pos + 1] == 0xFE && le::Load32(dat_.data() + pos + 30) == type)
        return pos;
    }
    ADD_FAILURE() << "T.dat holds no resource of type " << type;
    return 0;
  }
  // The tool reads the files on disk, so a change to dat_ or idx_ counts only after this.
  void Save() {
    WriteWholeFile("T.dat", dat_);
    WriteWholeFile("T.idx", idx_);
  }
  bool Shows(const std::string& text) const { return out_.find(text) != std::string::npos; }

  // Images of the two files, which the planted faults edit, and below them the text of the last
  // Check.
  Bytes dat_, idx_;
  std::string out_, err_;
};

TEST_F(IsamCheckTest, UsageErrorsAndHelp) {
  EXPECT_EQ(Check({}), kExitUsage);
  EXPECT_NE(err_.find("usage: isamcheck NAME"), std::string::npos);
  EXPECT_EQ(Check({"--help"}), kExitSound);
  EXPECT_NE(out_.find("usage: isamcheck NAME"), std::string::npos);
  EXPECT_EQ(Check({"-h"}), kExitSound);
  for (const char* version : {"-V", "--version"}) {
    EXPECT_EQ(Check({version}), kExitSound);
    // This source has no fallback for DB2_VERSION, so the build must define it, and with the value
    // the tool is compiled with.
    EXPECT_EQ(out_, "isamcheck " DB2_VERSION "\n");
  }
  EXPECT_EQ(Check({"--fast", "T"}), kExitUsage);
  EXPECT_NE(err_.find("unknown option \"--fast\""), std::string::npos);
  EXPECT_EQ(Check({"T", "U"}), kExitUsage);
  EXPECT_EQ(isam::FileSetNameOf("Account.dat"), "Account");
  EXPECT_EQ(isam::FileSetNameOf("dir/Account.IDX"), "dir/Account");
  EXPECT_EQ(isam::FileSetNameOf("Account"), "Account");
  // A bare extension is kept: taking it off would leave an empty name.
  EXPECT_EQ(isam::FileSetNameOf(".dat"), ".dat");
}

TEST_F(IsamCheckTest, SoundSetPassesUnderEitherFileName) {
  CreateSet();
  for (const char* name : {"T", "T.dat", "T.idx"}) {
    EXPECT_EQ(Check({name}), kExitSound) << out_;
    // Five records deleted; 30 of the rest have flag 1 and no name key.
    EXPECT_EQ(out_, "T: sound (295 records, " + std::to_string(295 * 3 - 30) + " keys)\n");
  }
  // Neither building nor checking the set may leave a status log in the folder.
  EXPECT_FALSE(fs::exists("ISAMSTAT.LOG"));
}

// A set that cannot be opened is no finding about its contents: the tool
// names the file and the cause and exits as for a usage error.
TEST_F(IsamCheckTest, ASetThatCannotBeOpenedIsNamedWithItsCause) {
  EXPECT_EQ(Check({"T"}), kExitUsage);
  EXPECT_EQ(out_, "");
  // With both files missing, the data file is the one named.
  EXPECT_EQ(err_, "isamcheck: T.dat cannot be opened: the file does not exist\n");

  fs::create_directory("D.dat");
  EXPECT_EQ(Check({"D.dat"}), kExitUsage);
  EXPECT_EQ(err_, "isamcheck: D.dat cannot be opened: it is a directory, not a file\n");

  CreateSet();
  fs::rename("T.idx", "U.idx");
  EXPECT_EQ(Check({"T"}), kExitUsage);
  EXPECT_EQ(err_, "isamcheck: T.idx cannot be opened: the file does not exist\n");
  fs::create_directory("T.idx");
  EXPECT_EQ(Check({"T"}), kExitUsage);
  EXPECT_EQ(err_, "isamcheck: T.idx cannot be opened: it is a directory, not a file\n");

  // A data file that opens but whose header is not one is damage.
  fs::remove("T.idx");
  fs::rename("U.idx", "T.idx");
  dat_[40] = 0x77;
  // Save writes T.idx as well, so the folder of that name had to be removed first.
  Save();
  EXPECT_EQ(Check({"T"}), kExitFindings);
  EXPECT_EQ(err_, "");
  EXPECT_NE(out_.find("T.dat at 0: the data file cannot be opened: error"), std::string::npos) << out_;
}

// The faults planted by the corruption tests of the trees, the storage layer
// and the physical walk, each found with its place.
TEST_F(IsamCheckTest, FindsEachPlantedFaultWithItsPlace) {
  // One damage and the text it must cause. `plant` changes only dat_ and idx_; the loop below
  // saves them. It answers a string because the positions are known only once the set is built.
  struct Fault {
    const char* what;
    std::function<std::string(IsamCheckTest&)> plant;  // answers the line expected
  };
  const std::vector<Fault> faults = {
      {"node of another member",
       [](IsamCheckTest& t) {
         // Byte 16 of a node carries its index; the set has no index that matches 5.
         const std::uint64_t leaf = t.Child(1, t.Root(1), 1);
         t.Node(leaf)[16] = 5;
         return "T.idx at " + std::to_string(leaf) +
                ": index 1 (SerialKey): the tree holds a node of another index";
       }},
      {"freed node as the root",
       [](IsamCheckTest& t) {
         std::uint8_t* n = t.Node(t.Root(1));
         n[16] = 9;
         // Byte 16 alone would make this a node of another index, as above. The 0xFF bytes at 4 to
         // 7 and 24 to 27 make it a freed node, and that is the text expected.
         for (int i : {4, 5, 6, 7, 24, 25, 26, 27}) n[i] = 0xFF;
         return "T.idx at " + std::to_string(t.Root(1)) +
                ": index 1 (SerialKey): the tree holds a freed node";
       }},
      {"key count beyond the node",
       [](IsamCheckTest& t) {
         const std::uint64_t leaf = t.Child(2, t.Root(2), 2);
         // The key count is 16 bits, low byte first: 0xEA60 is 60000.
         t.Node(leaf)[8] = 0x60;
         t.Node(leaf)[9] = 0xEA;
         return "T.idx at " + std::to_string(leaf) +
                ": index 2 (DateKey): a node's counts are damaged (60000 keys";
       }},
      {"bytes in use beyond the node",
       [](IsamCheckTest& t) {
         const std::uint64_t leaf = t.Child(1, t.Root(1), 1);
         // Sets the bytes in use to 0x7FFF, or 32767, in a node of 1024.
         t.Node(leaf)[10] = 0xFF;
         t.Node(leaf)[11] = 0x7F;
         return "T.idx at " + std::to_string(leaf) + ": index 1 (SerialKey): a node's counts are damaged";
       }},
      {"zero child position",
       [](IsamCheckTest& t) {
         // Clears the position in the root's first entry. The finding names the root, where the
         // bad link stands, not the place it leads to.
         std::memset(t.Node(t.Root(1)) + 28, 0, 8);
         return "T.idx at " + std::to_string(t.Root(1)) +
                ": index 1 (SerialKey): a node link leads out of the file (to 0)";
       }},
      {"non-leaf with exception marks",
       [](IsamCheckTest& t) {
         t.Node(t.Root(3))[12] = 1;
         return "T.idx at " + std::to_string(t.Root(3)) + ": index 3 (NameKey): a node's counts are damaged";
       }},
      {"loop of right links",
       [](IsamCheckTest& t) {
         const std::uint64_t left = t.Child(1, t.Root(1), 1);
         const std::uint64_t right = t.Child(1, t.Root(1), 2);
         std::uint8_t* n = t.Node(right);
         // Turns the second leaf's right link back to the first. Only the low half is stored: the
         // file is small, so the high half is zero already.
         le::Store32(n, static_cast<std::uint32_t>(left));
         return "T.idx at " + std::to_string(right) +
                ": index 1 (SerialKey): a right link skips or leaves its level";
       }},
      {"parent that lost its child",
       [](IsamCheckTest& t) {
         const std::uint64_t left = t.Child(1, t.Root(1), 1);
         // The root's second entry: 28 bytes of header, then one entry of 8 + 4. The position's
         // low half is 4 bytes in, so both entries now lead to the first leaf.
         const std::size_t e2 = static_cast<std::size_t>(t.Root(1)) + 28 + 12;
         le::Store32(t.idx_.data() + e2 + 4, static_cast<std::uint32_t>(left));
         return "T.idx at " + std::to_string(t.Root(1)) + ": index 1 (SerialKey): a node is reached twice";
       }},
      {"key parameters that do not fit the node",
       [](IsamCheckTest& t) {
         le::Store16(t.idx_.data() + t.MemberHeader(2) + 52, 2000);  // maxlfb
         return "T.idx at 512: index 2 (DateKey): its header holds key parameters that do not fit its nodes";
       }},
      {"a key byte flipped",
       [](IsamCheckTest& t) {
         const std::uint64_t leaf = t.Child(1, t.Root(1), 1);
         // 28 of header, five entries of 12 and the sixth's 8-byte position come first, so this is
         // byte 99 of the leaf.
         t.Node(leaf)[28 + 12 * 5 + 8 + 3] ^= 0x40;  // the sixth key's last byte
         return "T.idx at " + std::to_string(leaf) + ": index 1 (SerialKey): keys out of order in a node";
       }},
      {"a record changed",
       [](IsamCheckTest& t) {
         const std::uint64_t rec = t.RecordAt(17);
         // The set's dates start at 7000 with a spread of 37, so no key in index 2 can match
         // 99999. The index keeps the old date's key.
         le::Store32(t.dat_.data() + rec + 16, 99999);
         return "T.dat at " + std::to_string(rec) + ": a record has no key in index 2 (DateKey)";
       }},
      {"resource of a bad length",
       [](IsamCheckTest& t) {
         const std::uint64_t at = t.ResourceAt(99999);
         // 3970 is no whole number of 32-byte slots; 124 of them take 3968. The 99999 above is the
         // resource's type, not a length.
         le::Store32(t.dat_.data() + at + 2, 3970);
         return "T.dat at " + std::to_string(at) + ": a resource record has a bad length";
       }},
      {"record length other than the set's",
       [](IsamCheckTest& t) {
         // Its slots, and with them its stored definition, are not where they are looked for.
         le::Store16(t.dat_.data() + 44, 64);
         return std::string("T.dat at 0: no readable file-set definition");
       }},
      {"header copies that disagree",
       [](IsamCheckTest& t) {
         // The header fields are held twice, 128 bytes apart. Taking the other copy plus one makes
         // them differ whatever the value is.
         le::Store32(t.dat_.data() + 236, le::Load32(t.dat_.data() + 108) + 1);
         return std::string("T.dat at 0: the data file cannot be opened: error 689");
       }},
      {"delete stack naming a live record",
       [](IsamCheckTest& t) {
         const std::uint64_t top = Pos64Of(t.dat_, 4, 132);
         // A deleted slot holds 0xFF and then, from byte 1, the link to the next one. The finding
         // names the slot the link leads to, not the one holding it.
         le::Store32(t.dat_.data() + top + 1, static_cast<std::uint32_t>(t.RecordAt(0)));
         return "T.dat at " + std::to_string(t.RecordAt(0)) +
                ": the delete stack names a slot that is not deleted";
       }},
      {"delete stack that loops",
       [](IsamCheckTest& t) {
         const std::uint64_t top = Pos64Of(t.dat_, 4, 132);
         // The top slot names itself, so a walk that did not notice the loop would never end.
         le::Store32(t.dat_.data() + top + 1, static_cast<std::uint32_t>(top));
         return "T.dat at " + std::to_string(top) + ": the delete stack loops";
       }},
      {"delete stack out of the file",
       [](IsamCheckTest& t) {
         const std::uint64_t top = Pos64Of(t.dat_, 4, 132);
         // A multiple of 32, so the link is wrong only by lying beyond the file. This time the
         // slot holding it is named.
         le::Store32(t.dat_.data() + top + 1, 0x7FFFFFE0);
         return "T.dat at " + std::to_string(top) + ": the delete stack leads out of the file";
       }},
      {"live record count",
       [](IsamCheckTest& t) {
         le::Store32(t.dat_.data() + 24, 290);
         return std::string("T.dat at 0: the header counts 290 live records, the file holds 295");
       }},
      {"key count of an index",
       [](IsamCheckTest& t) {
         // The count stands at 1024 + 24, but the finding gives the header's start. The tree holds
         // 265 keys, since records with flag 1 have none here.
         le::Store32(t.idx_.data() + t.MemberHeader(3) + 24, 7);
         return "T.idx at 1024: index 3 (NameKey): the header counts 7 keys, the tree holds " +
                std::to_string(295 - 30);
       }},
      {"not closed cleanly",
       [](IsamCheckTest& t) {
         t.idx_[56] = 0xFF;
         return std::string("T.idx at 0: the file was not closed cleanly");
       }},
      {"data file cut short",
       [](IsamCheckTest& t) {
         // The 300 slots and the 512-byte header need at least 10112 bytes, so the cut falls
         // inside them.
         t.dat_.resize(4096);
         return std::string("T.dat at 0: the file ends before its logical end (4096 bytes");
       }},
      {"resource chain out of the file",
       [](IsamCheckTest& t) {
         const std::uint64_t at = t.ResourceAt(99999);
         le::Store32(t.dat_.data() + at + 14, 0x00FFFFE0);  // its next link
         return "T.dat at " + std::to_string(at) + ": the resource chain leads out of the file";
       }},
  };
  CreateSet();
  const Bytes dat = dat_, idx = idx_;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    // Each fault starts from the sound images; otherwise the damage would pile up, and the
    // shortened data file would stay short.
    dat_ = dat;
    idx_ = idx;
    const std::string expected = f.plant(*this);
    Save();
    EXPECT_EQ(Check({"T"}), kExitFindings) << out_;
    // Searches for the text instead of comparing all output, because one fault can bring further
    // findings with it.
    EXPECT_TRUE(Shows(expected)) << "expected: " << expected << "\n" << out_;
  }
}

// The converted tables of the fixture and of a generated database: every one
// sound.
// A set whose third index has an index file of its own ("T.second"): each
// index is walked in its own file, and a fault there is named with it.
TEST_F(IsamCheckTest, ASetWithTwoIndexFilesIsCheckedInEachFile) {
  static const KeySegmentSpec serial[] = {{4, 4, 3}};
  static const KeySegmentSpec amount[] = {{8, 4, 1}};
  static const KeySegmentSpec code[] = {{12, 4, 1}};
  const IsamIndexSpec indexes[] = {
      {4, 0, 0, 0, 0, 1, serial, "Serial", nullptr, nullptr, nullptr},
      {8, 0, 1, 0, 0, 1, amount, "Amount", nullptr, nullptr, nullptr},
      {4, 0, 0, 0, 0, 1, code, "Code", "T.second", nullptr, nullptr},
  };
  IsamFileSpec spec;
  spec.fileName = "T";
  spec.recordLength = 32;
  spec.dataExtendSize = 4096;
  spec.dataFileMode = 3;
  spec.indexCount = 3;
  spec.indexExtendSize = 4096;
  spec.indexFileMode = 3;
  spec.indexes = indexes;
  InitInstanceRegistry(0, 3);
  ASSERT_EQ(StartIsam(6, 250, 8), 0);
  ASSERT_EQ(CreateIsamFiles(&spec), 0);
  for (int n = 0; n < 150; ++n) {
    Bytes r(32, 'r');
    // Amounts repeat every seven records, which index 2 allows. Codes run down from 90000 without
    // repeating, as index 3 requires.
    le::Store32(r.data() + 8, static_cast<std::uint32_t>(n % 7));
    le::Store32(r.data() + 12, static_cast<std::uint32_t>(90000 - n));
    ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
  }
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
  isam::StopAndUnregister();
  EXPECT_EQ(Check({"T"}), kExitSound) << out_;
  // No index has a condition, so each record has three keys: 150 * 3 = 450.
  EXPECT_EQ(out_, "T: sound (150 records, 450 keys)\n");

  // The root of Code (header at 0 of T.second, root at 28) marked as a node
  // of another index.
  Bytes second = ReadWholeFile("T.second");
  const std::uint32_t root = le::Load32(second.data() + 28);
  // Keeps the write to byte 16 inside the buffer, should the root not be where it is looked for.
  ASSERT_LT(root + 17u, second.size());
  second[root + 16] = 9;
  WriteWholeFile("T.second", second);
  EXPECT_EQ(Check({"T"}), kExitFindings);
  // The index keeps its number in the set, 3, although it is the first in its own file.
  EXPECT_TRUE(Shows("T.second at " + std::to_string(root) +
                    ": index 3 (Code): the tree holds a node of another index"))
      << out_;
}

TEST_F(IsamCheckTest, PassesEveryTableOfACleanConversion) {
  InitInstanceRegistry(0, 3);
  ASSERT_EQ(StartIsam(6, 250, 8), 0);
  std::string error;
  ASSERT_TRUE(sample::WriteSampleDatabase({(dir_ / "sample").string(), 120, 1, 7, true}, nullptr, error))
      << error;
  // Converts a copy, since the conversion replaces the tables in the folder it works on.
  fs::copy(fs::path(DB2_FIXTURES_DIR) / "old-practice", dir_ / "fixture", fs::copy_options::recursive);
  std::vector<fs::path> folders = {dir_ / "fixture", dir_ / "fixture" / "EAST.FAC", dir_ / "sample",
                                   dir_ / "sample" / sample::FacilityNames(1)[0]};
  {
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    for (const fs::path& folder : folders) {
      // ConvertDataFolder is given no folder; it works on the current one.
      fs::current_path(folder);
      ASSERT_TRUE(ConvertDataFolder(AllTableSteps())) << progress.LogText();
    }
  }
  // The tool needs to start the engine itself, so the one used for converting ends first.
  isam::StopAndUnregister();
  int checked = 0;
  for (const fs::path& folder : folders) {
    fs::current_path(folder);
    for (const TableStep& step : AllTableSteps()) {
      if (!fs::exists(std::string(step.table) + ".dat")) continue;
      EXPECT_EQ(Check({step.table}), kExitSound) << folder / step.table << "\n" << out_;
      ++checked;
    }
  }
  // Tables a folder lacks are skipped above; without this bound the test would also pass if
  // nothing had been checked.
  EXPECT_GT(checked, 40);
  fs::current_path(dir_);
}

}  // namespace
}  // namespace isamcheck
