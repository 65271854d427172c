// Damaged old files: each hand-made corruption fails its table with a log
// line and leaves the old files as they were.
#include "convert/table_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/tables.h"
#include "isam/instance.h"
#include "isam/isam_test_env.h"
#include "platform/le.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that no byte is translated and string positions equal file offsets. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
// bytes are written out and the file is closed before the engine opens it.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// In a fresh current folder with a started engine.
class DamagedOldFileTest : public isam::testing::EngineTest {
 protected:
  // An old Bill table of three records; answers the data file's bytes and
  // the position of each record's slot.
  void WriteBills() {
    // Works on a copy, because the shared definition is const and carries no file name.
    IsamFileSpec spec = *FindTableDefinition("Bill")->oldSet;
    spec.fileName = "Bill";
    spec.fileNumber = -1;
    ASSERT_EQ(CreateIsamFiles(&spec), 0);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> r(spec.recordLength, 0);
      // Record i holds i + 1 at offset 4, so the three values differ and none is zero. Its marker
      // fills bytes 65 to 70 and its digit byte 71.
      le::Store32(r.data() + 4, static_cast<std::uint32_t>(i + 1));
      std::memcpy(r.data() + 65, "MARKER", 6);
      r[71] = static_cast<std::uint8_t>('0' + i);
      ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
    }
    // Closed before the bytes are read back, since the engine's cache may hold written blocks
    // until then.
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
    recordLength_ = spec.recordLength;
    const std::string bytes = ReadBytes("Bill.dat");
    // The counter is a char so that it is appended as a digit: "MARKER0" to "MARKER2". The marker
    // starts 65 bytes into its record, so one found at byte 1089 would mean a slot at 1024.
    for (char i = '0'; i < '3'; ++i) {
      const std::size_t at = bytes.find(std::string("MARKER") + i);
      ASSERT_NE(at, std::string::npos);
      slots_.push_back(at - 65);
    }
  }

  std::string Log() const { return progress_.LogText(); }

  std::size_t recordLength_ = 0;
  std::vector<std::size_t> slots_;
  MemoryProgress progress_;
  // Declared after progress_, so the sink is gone before the object it points to is destroyed.
  ScopedProgressSink sink_{&progress_};
};

// The offsets at which two images of a file differ ("size" when their sizes
// do), apart from the header fields that opening a file rewrites: the stored
// file mode (filmod, 48) and the header write count (hdrcnt, 108 and its
// high half hdrcnt2, 236).
std::string ChangedBytes(const std::string& now, const std::string& before) {
  // Also keeps the loop below from indexing past the shorter image.
  if (now.size() != before.size()) return "size";
  auto rewrittenByOpen = [](std::size_t i) {
    return (i >= 48 && i < 50) || (i >= 108 && i < 112) || (i >= 236 && i < 240);
  };
  std::string offsets;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] != before[i] && !rewrittenByOpen(i)) offsets += std::to_string(i) + " ";
  }
  return offsets;
}

// Puts a 32-bit value at `at` of a byte image.
void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  // Writes in place without a bounds check: at + 4 must lie within the image.
  le::Store32(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, value);
}

TEST_F(DamagedOldFileTest, EachCorruptionFailsTheTableAndLeavesTheOldFiles) {
  struct Case {
    const char* what;
    const char* file;  // the file the corruption changes
    // A plain function pointer, so the lambdas capture nothing and get the slots and the record
    // length as arguments.
    void (*corrupt)(std::string& bytes, const std::vector<std::size_t>& slots, std::size_t len);
    // Searched for as a part of the log, so a text that ends in "error: " leaves the number open.
    const char* logLine;
  };
  const Case cases[] = {
      {"a resource length beyond the file", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>& s, std::size_t) {
         b[s[1]] = b[s[1] + 1] = '\xFE';
         // 0x7F7F7F00 is 384 * 5570474, a multiple of Bill's record length, so it is the reach
         // past the end of the file that is wrong here.
         Put32(b, s[1] + 2, 0x7F7F7F00);
       },
       "Reading records failed error: "},
      {"a resource length of zero", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>& s, std::size_t) {
         b[s[1]] = b[s[1] + 1] = '\xFE';
         // Zero is a multiple of every record length, and a walk that moved on by it would stay at
         // this slot.
         Put32(b, s[1] + 2, 0);
       },
       "Reading records failed error: "},
      {"a resource length that is no multiple of the record length", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>& s, std::size_t len) {
         b[s[1]] = b[s[1] + 1] = '\xFE';
         // For Bill this is 385, which still ends inside the file because a third record follows.
         Put32(b, s[1] + 2, static_cast<std::uint32_t>(len + 1));
       },
       "Reading records failed error: "},
      {"numrec moved back before the last record", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>& s, std::size_t) {
         // The end now lies one byte before the third slot, so the walk reads two records while
         // the header still counts three.
         Put32(b, 8, static_cast<std::uint32_t>(s[2] - 1));
       },
       "Record count mismatch: 3 in the header, 2 read"},
      {"actcnt above the records", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>&, std::size_t) { Put32(b, 24, 4); },
       "Record count mismatch: 4 in the header, 3 read\r\n  Bill.dat: its header counts another number of "
       "records than the file holds"},
      {"a delete stack loop", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>& s, std::size_t) {
         b[s[1]] = '\xFF';
         Put32(b, s[1] + 1, static_cast<std::uint32_t>(s[1]));  // the slot names itself
         Put32(b, 4, static_cast<std::uint32_t>(s[1]));         // delstk
         // One of three records is now deleted, so the count agrees with the slots and only the
         // stack is damaged.
         Put32(b, 24, 2);                                       // actcnt
       },
       "Delete stack damaged error: 31"},
      {"a delete stack link out of the file", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>& s, std::size_t) {
         b[s[1]] = '\xFF';
         // The slot is marked deleted as in the loop case, but its link points far past the end of
         // this small file.
         Put32(b, s[1] + 1, 0x7FFFFF00);
         Put32(b, 4, static_cast<std::uint32_t>(s[1]));
         Put32(b, 24, 2);
       },
       "Delete stack damaged error: 30"},
      {"a truncated data file", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>& s, std::size_t) { b.resize(s[2] + 10); },
       "Reading records failed error: 36"},
      {"a record length out of range", "Bill.dat",
       [](std::string& b, const std::vector<std::size_t>&, std::size_t) { b[44] = b[45] = 0; },
       "OpenIFile failed error: "},
      {"an index member count that disagrees", "Bill.idx",
       [](std::string& b, const std::vector<std::size_t>&, std::size_t) {
         // Only the index file changes; the data file stays whole.
         b[68] = static_cast<char>(b[68] + 1);
       },
       "OpenIFile failed error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    // Clears what the previous case left, so each case creates its set anew. Removing a file that
    // does not exist is no error.
    for (const char* f : {"Bill.dat", "Bill.idx", "_Bill.dat", "_Bill.idx"}) fs::remove(f);
    // WriteBills appends, so without this the slots of the first case would be used again.
    slots_.clear();
    WriteBills();
    std::string bytes = ReadBytes(c.file);
    c.corrupt(bytes, slots_, recordLength_);
    WriteBytes(c.file, bytes);
    // The images are taken after the corruption: the conversion must leave even the damaged bytes
    // as they are, not repair them.
    const std::string dat = ReadBytes("Bill.dat"), idx = ReadBytes("Bill.idx");

    TableRun run;
    EXPECT_FALSE(ConvertTable(kBillDefinition, run)) << progress.LogText();

    EXPECT_NE(progress.LogText().find(c.logLine), std::string::npos) << progress.LogText();
    EXPECT_EQ(progress.LogText().find("DONE converting Bills..."), std::string::npos);
    // The engine keeps whatever the failed table left open until it stops.
    isam::StopAndUnregister();
    // The next case's WriteBills needs a started engine again.
    InitInstanceRegistry(0, 3);
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
    // Compared only after the engine has stopped, so that anything it wrote while closing its
    // files would show up too.
    EXPECT_EQ(ChangedBytes(ReadBytes("Bill.dat"), dat), "");
    EXPECT_EQ(ChangedBytes(ReadBytes("Bill.idx"), idx), "");
  }
}

}  // namespace
