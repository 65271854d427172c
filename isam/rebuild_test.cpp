// The rebuild of a file set: a set left by a killed program (held alone with
// its marker set, or shared and cut off in the middle of its work) is
// rebuilt sound with every record that reached its data file, at its
// position and with its bytes; the header it writes holds the exact numbers
// of the file; damage it cannot repair is named with its place and changes
// nothing.
#include "isam/rebuild.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index.h"
#include "isam/isam_tables.h"
#include "isam/isam_test_env.h"
#include "platform/le.h"
#include "storage/header.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint16_t kLength = 64;

// 64-byte records: 0 'R', 4 sequence, 8 serial (written by the add: the
// serial segment of index 1), 12 group, 16..63 bytes derived from the
// sequence.
const KeySegmentSpec kBySeq[] = {{4, 4, 1}};
const KeySegmentSpec kBySerial[] = {{8, 4, 3}};
const KeySegmentSpec kByGroup[] = {{12, 4, 1}};

struct TestSet {
  IsamIndexSpec indexes[3];
  IsamFileSpec spec;
  storage::ExtCreateBlock blocks[2];
  bool huge;
  TestSet(const char* name, std::uint16_t mode, bool hugeFiles) : huge(hugeFiles) {
    const std::uint16_t suffix = huge ? 8 : 4;
    indexes[0] = {4, 0, 0, 0, 0, 1, kBySeq, "Seq", nullptr, nullptr, nullptr};
    indexes[1] = {4, 0, 0, 0, 0, 1, kBySerial, "Serial", nullptr, nullptr, nullptr};
    indexes[2] = {
        static_cast<std::uint16_t>(4 + suffix), 0, 1, 0, 0, 1, kByGroup, "Group", nullptr, nullptr, nullptr};
    spec = testing::SmallSetSpec(name, kLength, indexes, 3, mode);
    for (storage::ExtCreateBlock& b : blocks) {
      b.xmode = huge ? storage::kXmodeHuge : 0;
      b.extensionSize = 0x4000;
    }
  }
  IsamError Create() { return CreateIsamFiles(&spec, nullptr, nullptr, huge ? blocks : nullptr); }
};

void FillRecord(std::uint8_t* r, std::uint32_t seq) {
  std::memset(r, 0, kLength);
  r[0] = 'R';
  le::Store32(r + 4, seq);
  le::Store32(r + 12, seq % 7);
  for (std::uint32_t i = 16; i < kLength; ++i) r[i] = static_cast<std::uint8_t>(0x21 + (seq * 13 + i) % 90);
}

using testing::ReadWholeFile;
using testing::WriteWholeFile;

// The live record slots of a data file as its bytes hold them (position ->
// record), read without the engine: after the header, slot by slot; FE FE
// skips a resource's allocation, a leading FF a deleted or unused slot.
std::map<std::uint64_t, Bytes> LiveSlots(const std::string& path) {
  const Bytes f = ReadWholeFile(path);
  std::map<std::uint64_t, Bytes> live;
  const std::uint16_t datlen = le::Load16(f.data() + 44);
  const bool ext = (le::Load16(f.data() + 98) & 0x4A) != 0;
  const std::uint64_t header = ext ? ((le::Load32(f.data() + 100) & 0x100) != 0 ? 512 : 256) : 128;
  for (std::uint64_t pos = (header + datlen - 1) / datlen * datlen; pos + datlen <= f.size();) {
    if (f[pos] == 0xFE && f[pos + 1] == 0xFE) {
      pos += le::Load32(f.data() + pos + 2);
      continue;
    }
    if (f[pos] != 0xFF)
      live[pos] = Bytes(f.begin() + static_cast<std::ptrdiff_t>(pos),
                        f.begin() + static_cast<std::ptrdiff_t>(pos + datlen));
    pos += datlen;
  }
  return live;
}

// The live records the engine reads from the set in physical order, and
// checks that each is found by its sequence in index 0 at its position.
std::map<std::uint64_t, Bytes> OpenAndRead(TestSet& set, std::uint16_t mode) {
  std::map<std::uint64_t, Bytes> out;
  set.spec.dataFileMode = mode;
  set.spec.indexFileMode = mode;
  EXPECT_EQ(OpenIFile(&set.spec), 0);
  const std::int16_t d = set.spec.openFileNumber;
  if (d < 0) return out;
  Bytes r(kLength);
  std::uint8_t key[16];
  std::uint8_t found[1100];
  for (IsamError e = FirstIsamRecord(d, r.data()); e == 0; e = NextIsamRecord(d, r.data())) {
    const std::uint64_t pos = Tables().entries[static_cast<std::size_t>(d)].currentPosition;
    out[pos] = r;
    key[0] = r[7];
    key[1] = r[6];
    key[2] = r[5];
    key[3] = r[4];
    EXPECT_EQ(idx::FindKey(d + 1, key, idx::FindMode::kEqual, found), pos) << "record at " << pos;
  }
  EXPECT_EQ(CloseIsamFiles(&set.spec), 0);
  return out;
}

void ExpectSound(const char* name) {
  VerifyReport report;
  VerifyFileSet(name, report);
  for (const VerifyFinding& f : report.findings) ADD_FAILURE() << DescribeFinding(f);
}

using RebuildTest = testing::EngineTest;

TEST_F(RebuildTest, HeldAloneSetLeftMarkedIsRebuiltAndOpens) {
  for (const bool huge : {false, true}) {
    SCOPED_TRACE(huge ? "huge" : "4-byte");
    const char* name = huge ? "AloneHuge" : "Alone";
    TestSet set(name, 2, huge);
    ASSERT_EQ(set.Create(), 0);
    Bytes r(kLength);
    for (std::uint32_t s = 1; s <= 100; ++s) {
      FillRecord(r.data(), s);
      ASSERT_EQ(AddIsamRecord(set.spec.openFileNumber, r.data()), 0);
    }
    ASSERT_EQ(CloseIsamFiles(&set.spec), 0);

    // A program that holds the set alone adds and deletes, and is killed:
    // its header stays as its first change wrote it, marker set.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetBlockCacheLimit(0);
      if (OpenIFile(&set.spec) != 0) _exit(2);
      const std::int16_t d = set.spec.openFileNumber;
      for (std::uint32_t s = 101; s <= 1500; ++s) {
        FillRecord(r.data(), s);
        if (AddIsamRecord(d, r.data()) != 0) _exit(3);
        if (s % 10 == 0 && FirstIsamRecord(d, r.data()) == 0 && DeleteIsamRecord(d) != 0) _exit(4);
      }
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(OpenIFile(&set.spec), kErrNotClosed);
    const std::string data = std::string(name) + ".dat";
    const std::map<std::uint64_t, Bytes> reached = LiveSlots(data);
    ASSERT_GT(reached.size(), 100u);
    const Bytes oldData = ReadWholeFile(data);
    const Bytes oldIndex = ReadWholeFile(std::string(name) + ".idx");

    RebuildReport report;
    ASSERT_EQ(RebuildFileSet(name, report), 0)
        << (report.damage.empty() ? "" : DescribeFinding(report.damage[0]));
    EXPECT_EQ(report.records, reached.size());
    EXPECT_EQ(report.leftOut, 0u);
    EXPECT_EQ(report.backupData, data + ".bak");
    EXPECT_EQ(ReadWholeFile(data + ".bak"), oldData);
    EXPECT_EQ(ReadWholeFile(std::string(name) + ".idx.bak"), oldIndex);
    for (const char* left : {".new.dat", ".new.idx", ".rebuild", ".rebuild.tmp"}) {
      EXPECT_FALSE(Exists(std::string(name) + left)) << left;
    }
    ExpectSound(name);
    EXPECT_EQ(OpenAndRead(set, 2), reached);

    // The serial counter goes on above every serial a record carries: a new
    // record's unique serial key is free.
    ASSERT_EQ(OpenIFile(&set.spec), 0);
    FillRecord(r.data(), 5000);
    EXPECT_EQ(AddIsamRecord(set.spec.openFileNumber, r.data()), 0);
    ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
    ExpectSound(name);
  }
}

// A set of 4-byte positions made without create blocks, record length 64:
// header 512 bytes, the anchor at 512 (one slot), "FC!DAR" at 576 (278
// bytes: five slots), "FC!DEF" at 896 (2048 bytes), the first record at
// 2944. Ten records (serials 1..10), the fourth and the eighth deleted; then
// the header is set back to what its first write held after three records.
TEST_F(RebuildTest, RebuiltHeaderHoldsTheFilesNumbers) {
  TestSet set("Numbers", 2, false);
  ASSERT_EQ(set.Create(), 0);
  const std::int16_t d = set.spec.openFileNumber;
  Bytes r(kLength);
  for (std::uint32_t s = 1; s <= 10; ++s) {
    FillRecord(r.data(), s);
    ASSERT_EQ(AddIsamRecord(d, r.data()), 0);
  }
  ASSERT_EQ(FirstIsamRecord(d, r.data()), 0);
  ASSERT_EQ(Tables().entries[static_cast<std::size_t>(d)].currentPosition, 2944u);
  for (int n = 1; n <= 7; ++n) {
    ASSERT_EQ(NextIsamRecord(d, r.data()), 0);
    if (n == 3 || n == 7) {
      ASSERT_EQ(DeleteIsamRecord(d), 0);
    }
  }
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
  Bytes f = ReadWholeFile("Numbers.dat");
  ASSERT_EQ(le::Load32(f.data() + 4), 3392u);    // the stack: 3392 -> 3136 -> 0
  le::Store32(f.data() + 4, 0);                  // delstk
  le::Store32(f.data() + 8, 2944 + 3 * 64 - 1);  // numrec
  le::Store32(f.data() + 20, 3);                 // sernbr
  le::Store32(f.data() + 24, 3);                 // actcnt
  f[56] = 0xFF;                                  // updmrk
  const std::uint32_t hdrcnt = le::Load32(f.data() + 108);
  WriteWholeFile("Numbers.dat", f);

  RebuildReport report;
  ASSERT_EQ(RebuildFileSet("Numbers", report), 0);
  const Bytes g = ReadWholeFile("Numbers.dat");
  ASSERT_EQ(g.size(), f.size());
  EXPECT_EQ(le::Load32(g.data() + 0), g.size() - 1);  // phyrec
  EXPECT_EQ(le::Load32(g.data() + 4), 3136u);         // delstk: the lowest deleted slot
  EXPECT_EQ(le::Load32(g.data() + 8), 3583u);         // numrec: behind the tenth record
  EXPECT_EQ(le::Load32(g.data() + 12), 512u);         // rscpos
  EXPECT_EQ(le::Load32(g.data() + 20), 10u);          // sernbr: the largest serial
  EXPECT_EQ(le::Load32(g.data() + 24), 8u);           // actcnt
  EXPECT_EQ(g[56], 0);                                // updmrk
  EXPECT_EQ(le::Load32(g.data() + 108), hdrcnt + 1);  // hdrcnt
  EXPECT_EQ(le::Load32(g.data() + 236), hdrcnt + 1);  // hdrcnt2
  EXPECT_EQ(le::Load32(g.data() + 396), 576u);        // darpos
  const Bytes slot3136(g.begin() + 3136, g.begin() + 3141);
  const Bytes slot3392(g.begin() + 3392, g.begin() + 3397);
  EXPECT_EQ(slot3136, (Bytes{0xFF, 0x40, 0x0D, 0x00, 0x00}));  // -> 3392
  EXPECT_EQ(slot3392, (Bytes{0xFF, 0x00, 0x00, 0x00, 0x00}));  // the stack's end
  // Every other byte of the data file is as it was.
  for (std::size_t i = 512; i < g.size(); ++i) {
    if ((i >= 3136 && i < 3141) || (i >= 3392 && i < 3397)) continue;
    ASSERT_EQ(g[i], f[i]) << "byte " << i;
  }
  ExpectSound("Numbers");
  EXPECT_EQ(report.records, 8u);
  EXPECT_EQ(report.deletedSlots, 2u);
}

TEST_F(RebuildTest, ResourceLeftOutOfTheChainIsLinkedAgain) {
  TestSet set("Chain", 2, true);
  ASSERT_EQ(set.Create(), 0);
  const std::int16_t d = set.spec.openFileNumber;
  Bytes image(100, 0x41);
  StoreResourceKey(image.data(), 99999, 100);
  ASSERT_EQ(AddResource(d, image.data(), static_cast<std::int32_t>(image.size())), 0);
  Bytes r(kLength);
  FillRecord(r.data(), 1);
  ASSERT_EQ(AddIsamRecord(d, r.data()), 0);
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
  // anchor -> "FC!DEF" -> "FC!DAR" -> 99999 -> anchor; an add cut off before
  // it linked the last one in leaves "FC!DAR" pointing back at the anchor.
  Bytes f = ReadWholeFile("Chain.dat");
  const std::uint64_t anchor = le::Load32(f.data() + 12);
  const std::uint64_t dar = le::Load32(f.data() + 396);
  le::Store32(f.data() + dar + 14, static_cast<std::uint32_t>(anchor));
  le::Store32(f.data() + anchor + 22, static_cast<std::uint32_t>(dar));
  WriteWholeFile("Chain.dat", f);
  VerifyReport before;
  VerifyFileSet("Chain", before);
  ASSERT_FALSE(before.Sound());

  RebuildReport report;
  ASSERT_EQ(RebuildFileSet("Chain", report), 0);
  EXPECT_EQ(report.resources, 4u);
  ExpectSound("Chain");
  ASSERT_EQ(OpenIFile(&set.spec), 0);
  Bytes back(100);
  EXPECT_NE(GetResource(set.spec.openFileNumber, image.data(), back.data(), 100, 2), 0u);
  EXPECT_EQ(back, image);
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
}

// Damage the rebuild cannot repair: named with its file and place, and
// neither file changes.
TEST_F(RebuildTest, DamageIsNamedAndNothingChanges) {
  struct Case {
    const char* what;
    // Damages the data file's bytes; answers the position the finding names.
    std::uint64_t (*damage)(Bytes& f, std::uint64_t definition, std::uint64_t resource);
    const char* finding;
  };
  const Case cases[] = {
      {"definition image",
       [](Bytes& f, std::uint64_t definition, std::uint64_t) {
         le::Store32(f.data() + definition + 30 + 16, 0x7FFFFFFF);  // its used length
         return definition;
       },
       "the file-set definition (\"FC!DEF\") cannot be read"},
      {"resource length",
       [](Bytes& f, std::uint64_t, std::uint64_t resource) {
         le::Store32(f.data() + resource + 2, 100);  // not a whole number of slots
         return resource;
       },
       "a resource record has a bad length"},
      {"record cut off",
       [](Bytes& f, std::uint64_t, std::uint64_t) {
         const std::uint64_t end = f.size();
         f.insert(f.end(), 10, 'x');
         return end;
       },
       "the file ends inside a record slot"},
      {"header",
       [](Bytes& f, std::uint64_t, std::uint64_t) {
         le::Store16(f.data() + 44, 0);  // datlen
         return std::uint64_t{0};
       },
       "the data file cannot be opened: error 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove("Damaged.dat", ec);
    fs::remove("Damaged.idx", ec);
    TestSet set("Damaged", 2, true);
    ASSERT_EQ(set.Create(), 0);
    const std::int16_t d = set.spec.openFileNumber;
    Bytes image(100, 0x41);
    StoreResourceKey(image.data(), 99999, 100);
    ASSERT_EQ(AddResource(d, image.data(), static_cast<std::int32_t>(image.size())), 0);
    Bytes key(16, 0);
    Bytes buffer(16);
    StoreResourceKey(key.data(), 0, 1);
    const std::uint64_t definition = GetResource(d, key.data(), buffer.data(), 16, 2);
    const std::uint64_t resource = GetResource(d, image.data(), buffer.data(), 16, 2);
    ASSERT_NE(definition, 0u);
    ASSERT_NE(resource, 0u);
    Bytes r(kLength);
    for (std::uint32_t s = 1; s <= 20; ++s) {
      FillRecord(r.data(), s);
      ASSERT_EQ(AddIsamRecord(d, r.data()), 0);
    }
    ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
    Bytes f = ReadWholeFile("Damaged.dat");
    const std::uint64_t at = c.damage(f, definition, resource);
    WriteWholeFile("Damaged.dat", f);
    const Bytes index = ReadWholeFile("Damaged.idx");

    RebuildReport report;
    EXPECT_EQ(RebuildFileSet("Damaged", report), kErrRebuildDamage);
    ASSERT_FALSE(report.damage.empty());
    EXPECT_NE(report.damage[0].text.find(c.finding), std::string::npos) << report.damage[0].text;
    EXPECT_EQ(report.damage[0].file, "Damaged.dat");
    EXPECT_EQ(report.damage[0].position, at);
    EXPECT_EQ(ReadWholeFile("Damaged.dat"), f);
    EXPECT_EQ(ReadWholeFile("Damaged.idx"), index);
    for (const char* left : {"Damaged.new.dat", "Damaged.new.idx", "Damaged.rebuild", "Damaged.dat.bak"}) {
      EXPECT_FALSE(Exists(left)) << left;
    }
  }
}

TEST_F(RebuildTest, SetOpenElsewhereIsLeftAlone) {
  TestSet set("Busy", 3, false);
  ASSERT_EQ(set.Create(), 0);
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
  ASSERT_EQ(OpenIFile(&set.spec), 0);  // shared, by this instance
  RebuildReport report;
  EXPECT_EQ(RebuildFileSet("Busy", report), kErrRebuildSetInUse);
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
  EXPECT_FALSE(Exists("Busy.new.dat"));
  EXPECT_FALSE(Exists("Busy.dat.bak"));
}

// A child of the shared-set test that cannot go on: the call, the record's
// sequence and the error number go to its log as a line beginning with '!'
// (the test reads them back in its message), and the child ends with `code`.
[[noreturn]] void ChildFails(int log, const char* call, std::uint32_t seq, long error, int code) {
  char line[64];
  const int len = std::snprintf(line, sizeof line, "! %s %u: %ld\n", call, seq, error);
  if (len > 0 && write(log, line, static_cast<std::size_t>(len)) < 0) _exit(code);
  _exit(code);
}

// The '!' lines of the children's logs, each with its child.
std::string ChildFailures(const std::string& name, int children) {
  std::string out;
  for (int c = 0; c < children; ++c) {
    std::ifstream in(name + ".log" + std::to_string(c));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with('!')) out += "child " + std::to_string(c) + " " + line + "\n";
    }
  }
  return out;
}

// Children work on one shared set and are all killed at once after a chosen
// number of operations, in the middle of whatever they do. The rebuild
// keeps every record the data file holds, and every record an add
// finished and no delete removed is among them.
TEST_F(RebuildTest, SharedSetKilledInTheMiddleOfItsWorkIsRebuiltWithEveryRecord) {
  constexpr int kChildren = 3;
  std::mt19937 pick(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  int round = 0;
  for (const bool huge : {false, true}) {
    for (int n = 0; n < 3; ++n, ++round) {
      const std::string name = "Shared" + std::to_string(round);
      SCOPED_TRACE(name);
      TestSet set(name.c_str(), 3, huge);
      ASSERT_EQ(set.Create(), 0);
      ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
      int progress[2];
      ASSERT_EQ(pipe(progress), 0);
      std::vector<pid_t> pids;
      for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          close(progress[0]);
          const std::string log = name + ".log" + std::to_string(c);
          const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          if (fd < 0) _exit(2);
          if (const IsamError e = OpenIFile(&set.spec); e != 0) ChildFails(fd, "open", 0, e, 2);
          const std::int16_t d = set.spec.openFileNumber;
          std::mt19937 rng(static_cast<std::uint32_t>(round * 10 + c));
          std::vector<std::uint32_t> mine;
          Bytes r(kLength);
          std::uint8_t key[4];
          for (std::uint32_t op = 0;; ++op) {
            const std::uint32_t seq = static_cast<std::uint32_t>(c + 1) * 1000000u + op;
            char line[64];
            if (mine.empty() || rng() % 3 != 0) {
              FillRecord(r.data(), seq);
              if (const IsamError e = AddIsamRecord(d, r.data()); e != 0) ChildFails(fd, "add", seq, e, 3);
              mine.push_back(seq);
              const int len = std::snprintf(line, sizeof line, "A %u\n", seq);
              if (write(fd, line, static_cast<std::size_t>(len)) != len) _exit(4);
            } else {
              const std::size_t i = rng() % mine.size();
              const std::uint32_t gone = mine[i];
              key[0] = static_cast<std::uint8_t>(gone >> 24);
              key[1] = static_cast<std::uint8_t>(gone >> 16);
              key[2] = static_cast<std::uint8_t>(gone >> 8);
              key[3] = static_cast<std::uint8_t>(gone);
              // Found through the engine's interface, which reads the tree
              // as the other processes change it; the record found becomes
              // the current one that the delete removes.
              if (const IsamError e =
                      FindIsamRecord(static_cast<std::int16_t>(d + 1), key, 0, kFindEqual, r.data());
                  e != 0) {
                ChildFails(fd, "find", gone, e, 5);
              }
              if (le::Load32(r.data() + 4) != gone)
                ChildFails(fd, "find found", gone, le::Load32(r.data() + 4), 5);
              // Noted before the delete: a kill between the delete and its
              // "D" line leaves a record that may or may not be gone.
              const int intent = std::snprintf(line, sizeof line, "X %u\n", gone);
              if (write(fd, line, static_cast<std::size_t>(intent)) != intent) _exit(4);
              if (const IsamError e = DeleteIsamRecord(d); e != 0) ChildFails(fd, "delete", gone, e, 6);
              mine[i] = mine.back();
              mine.pop_back();
              const int len = std::snprintf(line, sizeof line, "D %u\n", gone);
              if (write(fd, line, static_cast<std::size_t>(len)) != len) _exit(4);
            }
            const char tick = 't';
            if (write(progress[1], &tick, 1) != 1) _exit(7);
          }
        }
        pids.push_back(pid);
      }
      close(progress[1]);
      // Killed once they did this many operations together (each child
      // blocks on the pipe when nobody reads it).
      const std::size_t ops = 200 + pick() % 1500;
      std::size_t seen = 0;
      char buffer[256];
      while (seen < ops) {
        const ssize_t got = read(progress[0], buffer, std::min(sizeof buffer, ops - seen));
        ASSERT_GT(got, 0) << "a child stopped early\n" << ChildFailures(name, kChildren);
        seen += static_cast<std::size_t>(got);
      }
      for (const pid_t pid : pids) kill(pid, SIGKILL);
      for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status) << "\n"
                                         << ChildFailures(name, kChildren);
      }
      close(progress[0]);

      std::set<std::uint32_t> finished;  // added, and no delete of it begun
      for (int c = 0; c < kChildren; ++c) {
        std::ifstream in(name + ".log" + std::to_string(c));
        char op = 0;
        std::uint32_t seq = 0;
        while (in >> op >> seq) {
          if (op == 'A') finished.insert(seq);
          if (op == 'X' || op == 'D') finished.erase(seq);  // a delete begun may have ended
        }
      }
      const std::map<std::uint64_t, Bytes> reached = LiveSlots(name + ".dat");
      std::set<std::uint32_t> inFile;
      for (const auto& [pos, rec] : reached) inFile.insert(le::Load32(rec.data() + 4));
      for (const std::uint32_t seq : finished) {
        EXPECT_TRUE(inFile.count(seq)) << "record " << seq << " was added and is not in the data file";
      }

      RebuildReport report;
      ASSERT_EQ(RebuildFileSet(name.c_str(), report), 0)
          << (report.damage.empty() ? "" : DescribeFinding(report.damage[0]));
      EXPECT_EQ(report.leftOut, 0u);
      ExpectSound(name.c_str());
      EXPECT_EQ(OpenAndRead(set, 2), reached);
    }
  }
}

}  // namespace
}  // namespace isam
