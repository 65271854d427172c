/*
 * Builds small file sets in a temporary directory, runs the tool in-process and checks its exit
 * status, report and messages. CreateSet writes a set named T and stops the engine again, since
 * the tool starts its own; Dump then captures both streams in out_ and err_, which RecordLines and
 * the expectations read. Damage is made by overwriting or cutting bytes of the closed files
 * between two dumps. Sets are named without a path but patched through dir_, so the working
 * directory must be dir_.
 */
#include "tools/isamdump/isamdump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "isam/file_sets.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "isam/schema.h"
#include "platform/le.h"

namespace isamdump {
namespace {

// Records of 32 bytes: 0 flag (code 51), 4 serial (59), 8 amount (103),
// 16 date (75), 20 name (144, 12 bytes).
class IsamDumpTest : public isam::testing::TempDirTest {
 protected:
  // Creates the set "T" with three records and `more` after them (dates
  // 1000 on, no name) and, when asked, a schema.
  void CreateSet(bool withSchema, int more = 0) {
    InitInstanceRegistry(0, 3);
    // Eight sectors of 128 bytes allow nodes of 1024 bytes; the tool later opens the same files
    // with its larger limit.
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
    // Each segment is offset, length and mode, the same three numbers that the report prints, such
    // as 16,4,1 for the date.
    const KeySegmentSpec serial[] = {{4, 4, 3}};
    const KeySegmentSpec date[] = {{16, 4, 1}};
    const IsamIndexSpec indexes[] = {
        {4, 0, 0, 0, 0, 1, serial, "SerialKey", nullptr, nullptr, nullptr},
        {8, 0, 1, 0, 0, 1, date, "DateKey", nullptr, nullptr, nullptr},
    };
    IsamFileSpec spec = isam::testing::SmallSetSpec("T", 32, indexes, 2, 3, 1024);
    ASSERT_EQ(CreateIsamFiles(&spec), 0);
    // The schema is optional so that the hex listing can be tested on the same records.
    if (withSchema) {
      FieldSpec fields[5];
      const char* names[] = {"Flag", "SerialID", "Amount", "Date", "Name"};
      // The codes reach different branches of Cell: 51 a signed integer, 59 and 75 unsigned ones,
      // 103 a double and 144 a text.
      const std::int16_t types[] = {51, 59, 103, 75, 144};
      for (int i = 0; i < 5; ++i) {
        fields[i].fieldName = names[i];
        fields[i].fieldType = types[i];
      }
      fields[4].fieldLength = 12;
      ASSERT_EQ(PutRecordSchema(spec.openFileNumber, fields, 5), 0);
    }
    // The dates 300, 100, 200 are out of order, so the walk by index 2 differs from the physical
    // one. The names bring a comma, a quote and an empty text to the CSV quoting.
    const struct {
      double amount;
      std::uint32_t date;
      const char* name;
    } rows[] = {{12.5, 300, "Smith, J"}, {-1, 100, "O\"Hara"}, {0.1, 200, ""}};
    for (const auto& row : rows) {
      std::vector<std::uint8_t> r(32, 0);
      std::uint64_t bits;
      std::memcpy(&bits, &row.amount, 8);
      le::Store64(r.data() + 8, bits);
      le::Store32(r.data() + 16, row.date);
      // The name field has 12 bytes, so a name may have at most 11 characters and its zero byte; a
      // longer one would write past the record.
      std::strcpy(reinterpret_cast<char*>(r.data() + 20), row.name);
      // The serial number at offset 4 is left at zero here; the dumps show 1, 2, 3, so the engine
      // fills it in while adding.
      ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
    }
    for (int i = 0; i < more; ++i) {
      std::vector<std::uint8_t> r(32, 0);
      // These dates lie above those of the three rows, so the extra records sort behind them in
      // index 2.
      le::Store32(r.data() + 16, static_cast<std::uint32_t>(1000 + i));
      ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
    }
    // The first eight bytes are the type and the number. The byte behind them is zero, so the
    // report prints no name for this resource.
    std::vector<std::uint8_t> resource(40, 0);
    le::Store32(resource.data(), 99999);
    le::Store32(resource.data() + 4, 100);
    ASSERT_EQ(AddResource(spec.openFileNumber, resource.data(), 40), 0);
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
    // The tool requires that its caller has not started the engine, so it must be stopped before
    // the first Dump.
    isam::StopAndUnregister();
  }

  // The streams are new for each call, so out_ and err_ hold the output of the latest run only.
  int Dump(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = isamdump::Run(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  // The lines after "records...:".
  std::vector<std::string> RecordLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_);
    std::string line;
    bool inRecords = false;
    while (std::getline(in, line)) {
      // Collecting comes before the test for the heading, which keeps the heading itself out of
      // the result. The lines "record length" and "record schema" do not match, as they lack the
      // "s". With a schema, the first collected line is the row of field names.
      if (inRecords) lines.push_back(line);
      if (line.rfind("records", 0) == 0) inRecords = true;
    }
    return lines;
  }

  std::string out_, err_;
};

TEST_F(IsamDumpTest, PrintsACreatedSetAsCsv) {
  CreateSet(true);
  ASSERT_EQ(Dump({"T"}), kExitOk) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_NE(out_.find("record length: 32\n"), std::string::npos);
  EXPECT_NE(out_.find("live records: 3\n"), std::string::npos);
  EXPECT_NE(out_.find("index 2: DateKey, key length 8, duplicates, segments 16,4,1"), std::string::npos);
  EXPECT_NE(out_.find("type 0 number 1 name \"FC!DEF\""), std::string::npos);
  EXPECT_NE(out_.find("type 11 number 0 name \"FC!DAR\" length 256"), std::string::npos);
  EXPECT_NE(out_.find("type 99999 number 100 length 40"), std::string::npos);
  EXPECT_EQ(RecordLines(), (std::vector<std::string>{
                               "\"Flag\",\"SerialID\",\"Amount\",\"Date\",\"Name\"",
                               "0,1,12.5,300,\"Smith, J\"",
                               "0,2,-1,100,\"O\"\"Hara\"",
                               "0,3,0.1,200,\"\"",
                           }));

  ASSERT_EQ(Dump({"T", "--index", "2"}), kExitOk) << err_;
  const std::vector<std::string> byDate = RecordLines();
  // The row of names and three records. By date, the record of 100 comes first and that of 300
  // last.
  ASSERT_EQ(byDate.size(), 4u);
  EXPECT_EQ(byDate[1], "0,2,-1,100,\"O\"\"Hara\"");
  EXPECT_EQ(byDate[3], "0,1,12.5,300,\"Smith, J\"");
}

TEST_F(IsamDumpTest, WithoutSchemaRecordsAreHex) {
  CreateSet(false);
  ASSERT_EQ(Dump({"T"}), kExitOk) << err_;
  EXPECT_NE(out_.find("record schema: none stored"), std::string::npos);
  const std::vector<std::string> lines = RecordLines();
  ASSERT_EQ(lines.size(), 3u);
  // Twenty bytes in stored order: 00000000, 01000000, then 12.5 as 0000000000002940 and 300 as
  // 2c010000.
  EXPECT_EQ(lines[0].substr(0, 40), "000000000100000000000000000029402c010000");  // flag, serial, 12.5, 300
  // 32 bytes at two digits each.
  EXPECT_EQ(lines[0].size(), 64u);
}

TEST_F(IsamDumpTest, RefusesBrokenFilesCleanly) {
  CreateSet(true);
  // A copy still carries the definition stored for T, so reading it by index works only because
  // the tool puts in the name it was given.
  const auto copy = [&](const char* name) {
    std::filesystem::copy_file(dir_ / "T.dat", dir_ / (std::string(name) + ".dat"));
    std::filesystem::copy_file(dir_ / "T.idx", dir_ / (std::string(name) + ".idx"));
  };
  const auto patch = [&](const char* file, std::size_t offset, std::vector<std::uint8_t> bytes) {
    // Opening for both reading and writing keeps the rest of the file; output mode alone would
    // empty it. The stream closes when the lambda returns, before the next dump.
    std::fstream f(dir_ / file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // A header that is not one.
  copy("Garbage");
  patch("Garbage.dat", 40, {0x77, 0x77});
  EXPECT_EQ(Dump({"Garbage"}), kExitTrouble);
  EXPECT_NE(err_.find("Garbage.dat: cannot open: error"), std::string::npos) << err_;
  // Cut behind the header.
  copy("Short");
  std::filesystem::resize_file(dir_ / "Short.dat", 600);
  // Only failure and some message are asked for, not which section notices the cut.
  EXPECT_NE(Dump({"Short"}), kExitOk);
  EXPECT_NE(err_, "");
  // A resource chain pointing into nowhere: the anchor's next link (at 14 of
  // the resource record in the first slot, 512).
  copy("Chain");
  patch("Chain.dat", 512 + 14, {0x01, 0x00, 0x00, 0x7F});
  EXPECT_EQ(Dump({"Chain"}), kExitTrouble);
  // The message is a warning, so the dump has gone on past the resources, yet the status is still
  // trouble.
  EXPECT_NE(err_.find("damaged"), std::string::npos) << err_;
  // An index file that does not match the stored definition.
  copy("NoIndex");
  // 100 bytes are less than the 128-byte header that a later test reads from the index file. The
  // damage shows only when --index makes the tool open that file.
  std::filesystem::resize_file(dir_ / "NoIndex.idx", 100);
  EXPECT_EQ(Dump({"NoIndex", "--index", "1"}), kExitTrouble);
  EXPECT_NE(err_.find("cannot open the set with its indexes"), std::string::npos) << err_;
  EXPECT_EQ(Dump({"NoIndex"}), kExitOk);  // the data file alone is fine

  EXPECT_EQ(Dump({"Missing"}), kExitTrouble);
  EXPECT_NE(err_.find("does not exist"), std::string::npos);
  // 3 passes the range check of the option and is refused only after the stored definition has
  // been read, so the status is trouble and not usage.
  EXPECT_EQ(Dump({"T", "--index", "3"}), kExitTrouble);
  EXPECT_NE(err_.find("the set has 2 indexes"), std::string::npos);
}

TEST_F(IsamDumpTest, FileNameNamesItsSetAndRecordsThatEndEarlyAreTrouble) {
  CreateSet(true);
  // Whatever CreateSet may have left is removed, so that the check further down concerns the dumps
  // alone.
  std::filesystem::remove(dir_ / "ISAMSTAT.LOG");
  for (const char* name : {"T.dat", "T.idx"}) {
    ASSERT_EQ(Dump({name}), kExitOk) << name << err_;
    EXPECT_NE(out_.find("file: T.dat\n"), std::string::npos) << out_;
  }
  EXPECT_EQ(Dump({"Missing.dat"}), kExitTrouble);
  // The suffix must appear once: the argument is reduced to the set name, and the message adds
  // ".dat" again.
  EXPECT_NE(err_.find("Missing.dat: cannot open"), std::string::npos) << err_;
  // Nothing to report: the read-only tool leaves no status log behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ISAMSTAT.LOG"));

  // The header counts 5 live records (actcnt, at 24), the file holds 3.
  {
    // The enclosing block closes the stream, so the patch is on disk before the next dump reads
    // it.
    std::fstream f(dir_ / "T.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(24);
    const char five[4] = {5, 0, 0, 0};
    f.write(five, 4);
  }
  EXPECT_EQ(Dump({"T"}), kExitTrouble);
  EXPECT_EQ(RecordLines().size(), 4u);  // the header row and the three records
  EXPECT_NE(err_.find("the records end early: the header counts 5 live records, 3 were read"),
            std::string::npos)
      << err_;
}

// A listing in index order must hold as many records as the index counts
// keys and the data file live records: a damaged index that ends the walk
// early, or miscounts, is trouble, not a short listing that looks complete.
TEST_F(IsamDumpTest, AnIndexListingThatDisagreesWithTheCountsIsTrouble) {
  CreateSet(true, 300);
  // A baseline before any damage: 3 and 300 records and the row of names make 304 lines.
  ASSERT_EQ(Dump({"T", "--index", "1"}), kExitOk) << err_;
  ASSERT_EQ(RecordLines().size(), 304u);
  // Returns the old value so that the caller can put it back.
  const auto patch32 = [&](std::size_t offset, std::uint32_t value) {
    std::fstream f(dir_ / "T.idx", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char old[4];
    f.read(old, 4);
    // A file stream needs a seek between reading and writing, and the read has moved the position
    // as well.
    f.seekp(static_cast<std::streamoff>(offset));
    char bytes[4];
    le::Store32(reinterpret_cast<std::uint8_t*>(bytes), value);
    f.write(bytes, 4);
    return le::Load32(reinterpret_cast<const std::uint8_t*>(old));
  };
  // The first leaf of index 1 (lfnode, at 72 of the index file's first
  // header) loses its right link (sucesr, at 0 of the node): the walk ends
  // after it.
  std::ifstream in(dir_ / "T.idx", std::ios::binary);
  std::vector<std::uint8_t> header(128);
  in.read(reinterpret_cast<char*>(header.data()), 128);
  const std::uint32_t firstLeaf = le::Load32(header.data() + 72);
  ASSERT_NE(firstLeaf, 0u);
  const std::uint32_t right = patch32(firstLeaf, 0);
  // If there were no right neighbour, writing 0 would change nothing and the test would prove
  // nothing.
  ASSERT_NE(right, 0u) << "the first leaf holds every key";
  EXPECT_EQ(Dump({"T", "--index", "1"}), kExitTrouble);
  // The exact number depends on how many keys the first leaf holds, so only "fewer" is checked,
  // and the message is matched around the count.
  EXPECT_LT(RecordLines().size(), 304u);
  EXPECT_NE(err_.find("isamdump: T: index 1 listed "), std::string::npos) << err_;
  EXPECT_NE(err_.find(" records, but it counts 303 keys and the data file 303 live records: the index is "
                      "damaged (isamcheck T shows where)"),
            std::string::npos)
      << err_;
  EXPECT_EQ(Dump({"T", "--index", "2"}), kExitOk) << err_;  // the other index is whole
  // The link is restored, and proved whole by the next line, so that the second damage is tested
  // by itself.
  patch32(firstLeaf, right);
  ASSERT_EQ(Dump({"T", "--index", "1"}), kExitOk) << err_;

  // Index 2's header (the member header at 512) counts one key more (actcnt, at 24).
  patch32(512 + 24, 304);
  // Here the walk is complete and agrees with the 303 live records; only the key count of 304
  // differs, which shows that each comparison is enough by itself.
  EXPECT_EQ(Dump({"T", "--index", "2"}), kExitTrouble);
  EXPECT_NE(
      err_.find("index 2 listed 303 records, but it counts 304 keys and the data file 303 live records"),
      std::string::npos)
      << err_;
}

TEST_F(IsamDumpTest, Usage) {
  EXPECT_EQ(Dump({}), kExitUsage);
  EXPECT_EQ(Dump({"T", "--index"}), kExitUsage);
  // "x" has no digits and the "0" below parses but is out of range; both are refused before any
  // file is opened.
  EXPECT_EQ(Dump({"T", "--index", "x"}), kExitUsage);
  EXPECT_EQ(Dump({"T", "--index", "0"}), kExitUsage);
  EXPECT_EQ(Dump({"T", "--bogus"}), kExitUsage);
  EXPECT_EQ(Dump({"T", "U"}), kExitUsage);
  // Looks at the last call only, the one with two set names.
  EXPECT_NE(err_.find("usage: isamdump NAME"), std::string::npos);
  for (const char* version : {"-V", "--version"}) {
    EXPECT_EQ(Dump({version}), kExitOk);
    EXPECT_EQ(out_, "isamdump " DB2_VERSION "\n");
  }
}

}  // namespace
}  // namespace isamdump

namespace isamdump {
namespace {

// Damage anywhere in either file gives a dump or a clean refusal, never a
// crash or a hang.
TEST_F(IsamDumpTest, SurvivesDamageAnywhere) {
  CreateSet(true);
  const auto original = [&](const char* ext) {
    std::ifstream in(dir_ / (std::string("T") + ext), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<char> dat = original(".dat"), idx = original(".idx");
  // The fixed seed makes the damage the same in each run, so a failing round can be repeated by
  // its name.
  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps at 32 bits, which the generator depends on.
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 300; ++round) {
    std::vector<char> d = dat, x = idx;
    // A reference, so the damage lands in d or x itself: rounds 0 and 1 of each three hit the data
    // file, round 2 the index file.
    std::vector<char>& target = round % 3 == 2 ? x : d;
    const int flips = 1 + static_cast<int>(next() % 8);
    for (int i = 0; i < flips; ++i) {
      // The byte is taken from the higher bits because the low bits of such a generator repeat
      // after a short period.
      target[next() % target.size()] = static_cast<char>(next() >> 16);
    }
    const std::string name = "D" + std::to_string(round);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is dumped.
    std::ofstream(dir_ / (name + ".dat"), std::ios::binary)
        .write(d.data(), static_cast<std::streamsize>(d.size()));
    std::ofstream(dir_ / (name + ".idx"), std::ios::binary)
        .write(x.data(), static_cast<std::streamsize>(x.size()));
    for (const std::vector<std::string>& args : {std::vector<std::string>{name}, {name, "--index", "2"}}) {
      const int status = Dump(args);
      // kExitOk is accepted too, since damage may fall on bytes the report does not check.
      EXPECT_TRUE(status == kExitOk || status == kExitTrouble) << name;
      if (status == kExitTrouble) {
        EXPECT_NE(err_, "") << name;
      }
    }
  }
}

}  // namespace
}  // namespace isamdump
