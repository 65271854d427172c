// The old practice's files, written independently of this engine in all
// three header forms: every one opens, its headers agree with the file, and
// an open and close without change leaves it byte for byte as it was.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "platform/le.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/records.h"
#include "storage/resources.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;

// Each name stands for a .dat and .idx pair. The 13 names in 4 folders make 52 pairs, and a pair
// that does not open fails the test.
const char* const kTables[] = {"Account",
                               "AccountArchive",
                               "Appointment",
                               "AppointmentArchive",
                               "Bill",
                               "BillArchive",
                               "CPT",
                               "Condition",
                               "Doctor",
                               "EHR",
                               "Patient",
                               "PatientCase",
                               "PatientComments"};
const char* const kFolders[] = {".", "BACKUP", "EAST.FAC", "EAST.FAC/NESTED.FAC"};

class FixtureTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The tests open these copies for writing, so the fixtures themselves stay untouched whatever
    // a close writes.
    fs::copy(fs::path(DB2_FIXTURES_DIR) / "old-practice", "old", fs::copy_options::recursive);
    // A copy can take over read-only permissions from its source, so owner write is added to each
    // entry.
    for (const auto& e : fs::recursive_directory_iterator("old")) {
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    }
  }

  void CheckDataFile(const std::string& path) {
    const auto before = ReadFileBytes(path);
    ASSERT_EQ(OpenFile(0, path, 0x0002), 0);
    const FileControlBlock& fcb = Fcb(0);
    const HeaderImage& h = fcb.header;
    EXPECT_EQ(h.filtyp(), kFiltypFixed);
    // phyrec is the offset of the last byte, not a length: a file of 8192 bytes has phyrec 8191.
    EXPECT_EQ(h.Pos(HeaderPos::kPhyrec) + 1, before.size());
    EXPECT_LE(h.Pos(HeaderPos::kNumrec), h.Pos(HeaderPos::kPhyrec));
    EXPECT_EQ(h.Pos(HeaderPos::kRscpos), FirstSlotPosition(0));  // the anchor is the first allocation
    if (h.HasExtHeader()) {
      EXPECT_NE(h.darpos(), 0u);
      std::array<std::uint8_t, 256> dar{};
      std::array<std::uint8_t, 8> key{};
      // The eight-byte key is two little-endian 32-bit numbers, here 11 and 0. The exact lookup
      // answers the record's position, which must be the one the header stores.
      le::Store32(key.data(), 11);
      EXPECT_EQ(GetResourceRecord(0, key, dar, kResExact), h.darpos());
      EXPECT_EQ(le::Load32(dar.data() + 28), static_cast<std::uint32_t>(h.darpos()));
    }
    // The physical walk: live records agree with actcnt, deleted slots with the stack.
    std::uint64_t live = 0, deleted = 0;
    // The walk has no end condition of its own: it steps by each slot's length until ReadSlot
    // reports the end of the file. A slot of neither kind moves it on but is not counted.
    for (std::uint64_t pos = FirstSlotPosition(0);;) {
      SlotInfo s;
      const IsamError e = ReadSlot(0, pos, s);
      if (e == kErrEndOfFile) break;
      ASSERT_EQ(e, 0) << pos;
      if (s.kind == SlotKind::kLive) ++live;
      if (s.kind == SlotKind::kDeleted) ++deleted;
      pos += s.length;
    }
    EXPECT_EQ(live, h.Pos(HeaderPos::kActcnt));
    std::uint64_t stacked = 0;
    // The bound on stacked ends a chain that loops. With 3 deleted slots the walk stops at 4 at
    // the latest, and the comparison below then fails.
    for (std::uint64_t at = h.Pos(HeaderPos::kDelstk); at != 0 && stacked <= deleted; ++stacked) {
      std::array<std::uint8_t, 9> mark{};
      // A deleted slot begins with 0xFF and the position of the next one, 8 bytes in a huge file
      // and 4 otherwise; 0 ends the chain.
      ASSERT_EQ(ReadAt(Fcb(0), at, std::span(mark.data(), fcb.huge ? 9 : 5)), 0);
      ASSERT_EQ(mark[0], 0xFF) << at;
      at = fcb.huge ? le::Load64(mark.data() + 1) : le::Load32(mark.data() + 1);
    }
    EXPECT_EQ(stacked, deleted);
    ASSERT_EQ(CloseFile(0), 0);
    // Compared only after the close, because that is when pending pages and headers would be
    // written.
    EXPECT_EQ(ReadFileBytes(path), before);
  }

  void CheckIndexFile(const std::string& path) {
    const auto before = ReadFileBytes(path);
    ASSERT_EQ(OpenFile(0, path, 0x0002), 0);
    const FileControlBlock& host = Fcb(0);
    const HeaderImage& h = host.header;
    EXPECT_EQ(h.filtyp(), kFiltypIndex);
    EXPECT_EQ(host.nodeSize, 1024u);
    EXPECT_EQ(h.Pos(HeaderPos::kPhyrec) + 1, before.size());
    // The host's header and those of its members lie one after another from offset 0. With
    // extended headers and 2 members they take 3 * 512 = 1536 bytes, and the first allocation
    // follows.
    const std::uint64_t slot = h.HasExtHeader() ? 512 : 128;
    EXPECT_EQ(h.Pos(HeaderPos::kRscpos), FirstAllocation(slot * (h.mbrcnt() + 1u), 1024));
    // The host is open under number 0, so file number and member number are the same here.
    for (int k = 0; k <= h.mbrcnt(); ++k) {
      const FileControlBlock& m = Fcb(k);
      EXPECT_EQ(m.state, FileState::kOpen);
      EXPECT_EQ(m.host, &host);
      EXPECT_EQ(m.header.mbrnum(), k);
      EXPECT_EQ(m.header.Pos(HeaderPos::kHdrloc), slot * static_cast<unsigned>(k));
      EXPECT_GT(m.header.keylen(), 0);
      // A root is either 0 or the start of a node below numrec: 2048 can pass, 2560 cannot.
      const std::uint64_t root = m.header.Pos(HeaderPos::kRootnd);
      EXPECT_TRUE(root == 0 || (root % 1024 == 0 && root < h.Pos(HeaderPos::kNumrec))) << k;
    }
    // Closing the host also frees its members' numbers, which the next index file opened under 0
    // needs.
    ASSERT_EQ(CloseFile(0), 0);
    EXPECT_EQ(ReadFileBytes(path), before);
  }
};

TEST_F(FixtureTest, EveryTableOfEveryFolderOpensConsistentlyAndClosesUnchanged) {
  for (const char* folder : kFolders) {
    for (const char* table : kTables) {
      const std::string base = std::string("old/") + folder + "/" + table;
      SCOPED_TRACE(base);
      CheckDataFile(base + ".dat");
      CheckIndexFile(base + ".idx");
    }
  }
}

TEST_F(FixtureTest, TransactionTypesResourceReads) {
  std::vector<std::uint8_t> buf(3932);
  le::Store32(buf.data(), 99999);
  le::Store32(buf.data() + 4, 100);
  ASSERT_EQ(OpenFile(0, "old/Account.dat", 0x0002), 0);
  std::uint32_t length = 0;
  // The key gets its own storage because buf is also the destination of the read.
  const std::vector<std::uint8_t> key(buf.begin(), buf.begin() + 8);
  // The answer is a position, not an error number, so errorCode is checked separately.
  EXPECT_NE(GetResourceRecord(0, key, buf, kResExact, &length), 0u);
  EXPECT_EQ(core_.errorCode, 0);
  EXPECT_EQ(length, 3932u);
  EXPECT_EQ(le::Load32(buf.data()), 99999u);
  EXPECT_EQ(le::Load32(buf.data() + 4), 100u);
  ASSERT_EQ(CloseFile(0), 0);
}

}  // namespace
}  // namespace storage
