// Data records: allocation, the delete stack, damaged stacks, the physical
// walk and a round trip through close and reopen.
#include "storage/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "storage/data_pages.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/internal.h"
#include "storage/resources.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

using testing::ReadFileBytes;
using testing::U32At;

std::vector<std::uint8_t> Record(std::size_t len, std::uint32_t id) {
  std::vector<std::uint8_t> r(len, static_cast<std::uint8_t>('A' + id % 26));
  le::Store32(r.data() + 1, id);
  return r;
}

class RecordsTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    CreateHugeData(0, "T.dat", 640);
  }
  HeaderImage& H() { return Fcb(0).header; }
  std::uint64_t Top() { return H().Pos(HeaderPos::kDelstk); }
};

TEST_F(RecordsTest, AppendAfterTheCreatedResources) {
  EXPECT_EQ(NewRecordSlot(0), 1920u);
  EXPECT_EQ(NewRecordSlot(0), 2560u);
  EXPECT_EQ(H().Pos(HeaderPos::kActcnt), 2u);
  EXPECT_EQ(H().Pos(HeaderPos::kSernbr), 2u);
  EXPECT_EQ(core_.currentSerial, 2u);
  std::vector<std::uint8_t> res(3932, 0);
  le::Store32(res.data(), 99999);
  le::Store32(res.data() + 4, 100);
  ASSERT_EQ(AddResourceRecord(0, res), 0);
  std::array<std::uint8_t, 8> key{};
  le::Store32(key.data(), 99999);
  le::Store32(key.data() + 4, 100);
  std::vector<std::uint8_t> back(3932);
  EXPECT_EQ(GetResourceRecord(0, key, back, kResExact), 3200u);  // 7 slots of 640
  EXPECT_EQ(NewRecordSlot(0), 7680u);
}

TEST_F(RecordsTest, DeleteStackOrder) {
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  ASSERT_EQ(NewRecordSlot(0), 2560u);
  for (std::uint64_t pos : {1920u, 2560u}) ASSERT_EQ(WriteRecord(0, pos, Record(640, 7).data()), 0);

  ASSERT_EQ(DeleteRecord(0, 2560), 0);
  EXPECT_EQ(Top(), 2560u);
  EXPECT_EQ(H().Pos(HeaderPos::kActcnt), 1u);
  ASSERT_EQ(FlushDataPages(Fcb(0), false), 0);
  {
    const auto b = ReadFileBytes("T.dat");
    EXPECT_EQ(b[2560], 0xFF);
    EXPECT_EQ(le::Load64(b.data() + 2561), 0u);  // the old stack top, 8 bytes in a huge file
    EXPECT_EQ(b[2569], 'H');                     // the rest of the slot keeps its contents
  }
  EXPECT_EQ(NewRecordSlot(0), 2560u);
  EXPECT_EQ(Top(), 0u);
  ASSERT_EQ(WriteRecord(0, 2560, Record(640, 8).data()), 0);

  ASSERT_EQ(DeleteRecord(0, 1920), 0);
  ASSERT_EQ(DeleteRecord(0, 2560), 0);
  EXPECT_EQ(DeleteRecord(0, 2560), kErrAlreadyDeleted);
  ASSERT_EQ(FlushDataPages(Fcb(0), false), 0);
  EXPECT_EQ(le::Load64(ReadFileBytes("T.dat").data() + 2561), 1920u);
  EXPECT_EQ(NewRecordSlot(0), 2560u);
  EXPECT_EQ(NewRecordSlot(0), 1920u);
  EXPECT_EQ(Top(), 0u);
  EXPECT_EQ(H().Pos(HeaderPos::kActcnt), 2u);
  EXPECT_EQ(H().Pos(HeaderPos::kSernbr), 5u);  // serial numbers are never given back
}

TEST_F(RecordsTest, NewSlotGivenBackBeforeItWasWritten) {
  ASSERT_EQ(NewRecordSlot(0), 1920u);  // fresh space: still 0xFF
  ASSERT_EQ(DeleteRecord(0, 1920), 0);
  EXPECT_EQ(H().Pos(HeaderPos::kActcnt), 0u);
  EXPECT_EQ(NewRecordSlot(0), 1920u);
  EXPECT_EQ(NewRecordSlot(0), 2560u);
}

TEST_F(RecordsTest, ReleasedResourceSlotsAreReused) {
  std::vector<std::uint8_t> res(1000, 0);  // 30 + 1000 bytes: two slots
  le::Store32(res.data(), 500);
  le::Store32(res.data() + 4, 1);
  ASSERT_EQ(AddResourceRecord(0, res), 0);
  ASSERT_EQ(DeleteResourceRecord(0, res), 0);
  EXPECT_EQ(Top(), 2560u);
  EXPECT_EQ(H().Pos(HeaderPos::kActcnt), 0u);
  EXPECT_EQ(NewRecordSlot(0), 2560u);
  EXPECT_EQ(NewRecordSlot(0), 1920u);
  EXPECT_EQ(NewRecordSlot(0), 3200u);
}

TEST_F(RecordsTest, AllOnesStackTopIsResetWithAWarning) {
  H().set_delstk(0xFFFFFFFF);
  H().set_delstk2(0xFFFFFFFF);
  EXPECT_EQ(NewRecordSlot(0), 1920u);
  EXPECT_EQ(Top(), 0u);
  EXPECT_NE(
      Log().find("WARNING: an all 0xff delete stack has been reset to zero for fixed length data file ...\n"),
      std::string::npos);
  EXPECT_NE(Log().find("\tT.dat\n"), std::string::npos);
}

TEST_F(RecordsTest, PositionChecks) {
  const auto rec = Record(640, 1);
  std::vector<std::uint8_t> buf(640);
  EXPECT_EQ(WriteRecord(0, 0, rec.data()), kErrZeroPosition);
  EXPECT_EQ(ReadRecord(0, 0, buf.data()), kErrZeroPosition);
  EXPECT_EQ(WriteRecord(0, 1920, rec.data()), kErrBeyondEnd);  // not allocated yet
  EXPECT_EQ(DeleteRecord(0, 1920), kErrBeyondEnd);
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  EXPECT_EQ(WriteRecord(0, 1920, nullptr), kErrNullBuffer);
  EXPECT_EQ(ReadRecord(0, 1920, nullptr), kErrNullBuffer);
  EXPECT_EQ(WriteRecord(0, 1921, rec.data()), kErrBeyondEnd);   // not a slot boundary
  EXPECT_EQ(WriteRecord(0, 0x100, rec.data()), kErrBeyondEnd);  // inside the header
  EXPECT_EQ(DeleteRecord(0, 640), kErrRecordMark);              // the anchor is a resource, not a record
  EXPECT_TRUE(HasReservedMark(std::vector<std::uint8_t>{0xFF, 0}));
  EXPECT_TRUE(HasReservedMark(std::vector<std::uint8_t>{0xFE, 0xFE}));
  EXPECT_FALSE(HasReservedMark(std::vector<std::uint8_t>{0xFE, 0xFD}));
  const ExtCreateBlock b = testing::HugeIndexBlock();
  ASSERT_EQ(CreateIndexFile(1, "T.idx", 0, testing::KeyParams(10, 0, true), 0, 0, 3, &b), 0);
  EXPECT_EQ(NewRecordSlot(1), 0u);
  EXPECT_EQ(core_.errorCode, kErrWrongFileKind);
  EXPECT_EQ(NewRecordSlot(5), 0u);
  EXPECT_EQ(core_.errorCode, kErrNotOpen);
}

TEST_F(RecordsTest, SerialNumberOfAFileWithoutExtendedHeaderWraps) {
  const ExtCreateBlock b = testing::NoExtBlock();
  ASSERT_EQ(CreateDataFile(1, "N.dat", 384, 0, 3, &b), 0);
  HeaderImage& h = Fcb(1).header;
  h.set_sernbr(0xFFFFFFFE);
  EXPECT_EQ(NewRecordSlot(1), 768u);
  EXPECT_EQ(NewRecordSlot(1), 0u);
  EXPECT_EQ(core_.errorCode, kErrSerialWrapped);
  EXPECT_EQ(h.actcnt(), 1u);
  EXPECT_EQ(h.numrec(), 1151u);
  // With an extended header the counter is 64 bits wide.
  H().set_sernbr(0xFFFFFFFF);
  EXPECT_NE(NewRecordSlot(0), 0u);
  EXPECT_EQ(H().sernbr(), 0u);
  EXPECT_EQ(H().sernbr2(), 1u);
  EXPECT_EQ(core_.currentSerial, 0x100000000u);
}

// A damaged delete stack gives an error and a status-log line, never a crash
// or a slot handed out twice.
TEST_F(RecordsTest, DamagedDeleteStack) {
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  ASSERT_EQ(NewRecordSlot(0), 2560u);
  for (std::uint64_t pos : {1920u, 2560u}) ASSERT_EQ(WriteRecord(0, pos, Record(640, 3).data()), 0);
  struct Case {
    const char* what;
    std::uint64_t top;
    IsamError expected;
  };
  const Case cases[] = {
      {"beyond the logical end", 64000, kErrBeyondEnd},
      {"not a slot", 1921, kErrStackNotDeleted},
      {"inside the header", 128, kErrStackNotDeleted},
      {"a live slot", 2560, kErrStackNotDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H().SetPos(HeaderPos::kDelstk, c.top);
    EXPECT_EQ(NewRecordSlot(0), 0u);
    EXPECT_EQ(core_.errorCode, c.expected);
    EXPECT_EQ(H().Pos(HeaderPos::kActcnt), 2u);  // unchanged
    EXPECT_EQ(Top(), c.top);
  }
  // A slot that names itself.
  std::array<std::uint8_t, 9> self{0xFF};
  le::Store64(self.data() + 1, 1920);
  ASSERT_EQ(WriteAt(Fcb(0), 1920, self), 0);
  H().SetPos(HeaderPos::kDelstk, 1920);
  EXPECT_EQ(NewRecordSlot(0), 0u);
  EXPECT_EQ(core_.errorCode, kErrStackNotDeleted);
  EXPECT_NE(Log().find("delete stack"), std::string::npos);

  // A loop through two slots, 1920 -> 2560 -> 1920: each slot is handed out
  // once; when the loop comes back the slot holds its new record and the
  // stack is refused with 31 instead of giving the slot out a second time.
  std::array<std::uint8_t, 9> mark{0xFF};
  le::Store64(mark.data() + 1, 2560);
  ASSERT_EQ(WriteAt(Fcb(0), 1920, mark), 0);
  le::Store64(mark.data() + 1, 1920);
  ASSERT_EQ(WriteAt(Fcb(0), 2560, mark), 0);
  H().SetPos(HeaderPos::kDelstk, 1920);
  for (std::uint64_t expected : {1920u, 2560u}) {
    ASSERT_EQ(NewRecordSlot(0), expected);
    ASSERT_EQ(WriteRecord(0, expected, Record(640, 4).data()), 0);
  }
  EXPECT_EQ(NewRecordSlot(0), 0u);
  EXPECT_EQ(core_.errorCode, kErrStackNotDeleted);
  H().SetPos(HeaderPos::kDelstk, 0);
}

TEST_F(RecordsTest, PhysicalWalkSkipsDeletedSlotsAndResources) {
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  ASSERT_EQ(WriteRecord(0, 1920, Record(640, 1).data()), 0);
  std::vector<std::uint8_t> res(3932, 0);
  le::Store32(res.data(), 99999);
  le::Store32(res.data() + 4, 100);
  ASSERT_EQ(AddResourceRecord(0, res), 0);  // 2560 .. 7039
  ASSERT_EQ(NewRecordSlot(0), 7040u);
  ASSERT_EQ(WriteRecord(0, 7040, Record(640, 2).data()), 0);
  ASSERT_EQ(DeleteRecord(0, 1920), 0);
  EXPECT_EQ(FirstSlotPosition(0), 640u);
  std::uint64_t live = 0;
  ASSERT_EQ(FindLiveSlot(0, 640, live), 0);
  EXPECT_EQ(live, 7040u);
  EXPECT_EQ(FindLiveSlot(0, 7680, live), kErrEndOfFile);
  SlotInfo s;
  ASSERT_EQ(ReadSlot(0, 2560, s), 0);
  EXPECT_EQ(s.kind, SlotKind::kResource);
  EXPECT_EQ(s.length, 4480u);
  ASSERT_EQ(ReadSlot(0, 1920, s), 0);
  EXPECT_EQ(s.kind, SlotKind::kDeleted);

  // The same walk reading each slot once, the live record into the buffer.
  std::vector<std::uint8_t> rec(640, 0);
  bool found = false;
  ASSERT_EQ(ReadLiveRecord(0, 640, live, rec.data(), found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(live, 7040u);
  EXPECT_EQ(rec, Record(640, 2));
  EXPECT_EQ(ReadLiveRecord(0, 7680, live, rec.data(), found), kErrEndOfFile);
  EXPECT_FALSE(found);
}

// Hand-made damage met by the physical walk of an old file: the walk answers
// an error with a status-log line naming the file, never a skip past records
// to some later slot and never the quiet end of the walk.
TEST_F(RecordsTest, DamagedSlotsStopThePhysicalWalk) {
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  ASSERT_EQ(WriteRecord(0, 1920, Record(640, 1).data()), 0);
  std::vector<std::uint8_t> res(1000, 0);  // 30 + 1000 bytes: two slots at 2560
  le::Store32(res.data(), 500);
  le::Store32(res.data() + 4, 1);
  ASSERT_EQ(AddResourceRecord(0, res), 0);
  for (std::uint64_t pos : {3840u, 4480u}) {
    ASSERT_EQ(NewRecordSlot(0), pos);
    ASSERT_EQ(WriteRecord(0, pos, Record(640, 2).data()), 0);
  }
  ASSERT_EQ(LogicalEnd(Fcb(0)), 5119u);
  struct Case {
    const char* what;
    std::uint32_t allocated;
    std::uint32_t dataLength;
  };
  const Case cases[] = {
      {"allocated length 0", 0, 1000},
      {"not a multiple of the record length", 1300, 1000},
      {"less than one record", 16, 9},
      {"one slot short of its data", 640, 1000},
      {"reaching beyond the logical end", 3200, 1000},
      {"far beyond the file", 0xFFFFFF00u, 1000},  // a multiple of 640
  };
  std::array<std::uint8_t, 10> good{};
  ASSERT_EQ(ReadAt(Fcb(0), 2560, good), 0);
  std::vector<std::uint8_t> rec(640, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<std::uint8_t, 10> bad = good;
    le::Store32(bad.data() + 2, c.allocated);
    le::Store32(bad.data() + 6, c.dataLength);
    ASSERT_EQ(WriteAt(Fcb(0), 2560, bad), 0);
    std::filesystem::remove("ISAMSTAT.LOG");
    std::uint64_t live = 0;
    ASSERT_EQ(FindLiveSlot(0, 1920, live), 0);
    EXPECT_EQ(live, 1920u);
    EXPECT_EQ(FindLiveSlot(0, 2560, live), kErrNoResourceMarker);
    EXPECT_NE(
        Log().find("Physical walk: resource record with a bad allocated length at 0000-00000a00x: 407\n"),
        std::string::npos)
        << Log();
    EXPECT_NE(Log().find("\tT.dat\n"), std::string::npos);
    std::filesystem::remove("ISAMSTAT.LOG");
    bool found = true;
    EXPECT_EQ(ReadLiveRecord(0, 2560, live, rec.data(), found), kErrNoResourceMarker);
    EXPECT_FALSE(found);
    EXPECT_NE(
        Log().find("Physical walk: resource record with a bad allocated length at 0000-00000a00x: 407\n"),
        std::string::npos)
        << Log();
  }
  ASSERT_EQ(WriteAt(Fcb(0), 2560, good), 0);
  std::uint64_t live = 0;
  ASSERT_EQ(FindLiveSlot(0, 2560, live), 0);
  EXPECT_EQ(live, 3840u);

  // A file shorter than its logical end: the walk reads the records it holds
  // and then fails with a short read, it does not end as if all was read.
  // When the file holds the mark of the last slot but not its whole record,
  // the single-read walk finds the slot and fails reading the record.
  ASSERT_EQ(CloseFile(0), 0);
  std::filesystem::resize_file("T.dat", 4580);
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0003), 0);
  bool found = false;
  ASSERT_EQ(ReadLiveRecord(0, 2560, live, rec.data(), found), 0);
  EXPECT_EQ(live, 3840u);
  EXPECT_EQ(rec, Record(640, 2));
  EXPECT_EQ(ReadLiveRecord(0, 4480, live, rec.data(), found), kErrShortRead);
  EXPECT_TRUE(found);
  EXPECT_EQ(live, 4480u);
  ASSERT_EQ(CloseFile(0), 0);
  std::filesystem::resize_file("T.dat", 4480);
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0003), 0);
  std::filesystem::remove("ISAMSTAT.LOG");
  ASSERT_EQ(FindLiveSlot(0, 2560, live), 0);
  EXPECT_EQ(live, 3840u);
  EXPECT_EQ(FindLiveSlot(0, 4480, live), kErrShortRead);
  EXPECT_NE(Log().find("Physical walk: the file ends before its logical end at 0000-00001180x: 36\n"),
            std::string::npos)
      << Log();
  std::filesystem::remove("ISAMSTAT.LOG");
  EXPECT_EQ(ReadLiveRecord(0, 4480, live, rec.data(), found), kErrShortRead);
  EXPECT_FALSE(found);
  EXPECT_NE(Log().find("Physical walk: the file ends before its logical end at 0000-00001180x: 36\n"),
            std::string::npos)
      << Log();
}

// A logical end near 2^64 (a damaged huge header) must not wrap the walk's
// bounds checks: the first slot past the real file is a short read.
TEST_F(RecordsTest, LogicalEndNearTheTopOfTheRange) {
  H().SetPos(HeaderPos::kNumrec, 0xFFFFFFFFFFFFFF00ull);
  SlotInfo s;
  EXPECT_EQ(ReadSlot(0, 0xFFFFFFFFFFFFFD80ull, s), kErrEndOfFile);  // last slot would pass the end
  std::uint64_t live = 0;
  EXPECT_NE(FindLiveSlot(0, 1920, live), 0);
  EXPECT_NE(core_.errorCode, kErrEndOfFile);
  // A record position near 2^64 (from a damaged index) is refused, and a
  // transfer there fails with the seek error, without touching memory.
  H().SetPos(HeaderPos::kNumrec, ~0ull);
  std::vector<std::uint8_t> buf(640);
  EXPECT_EQ(ReadRecord(0, 0xFFFFFFFFFFFFFF00ull, buf.data()), kErrBeyondEnd);
  EXPECT_EQ(WriteRecord(0, 0xFFFFFFFFFFFFFF00ull, buf.data()), kErrBeyondEnd);
  EXPECT_EQ(ReadAt(Fcb(0), 0xFFFFFFFFFFFFFFF0ull, buf), kErrSeek);
  EXPECT_EQ(WriteAt(Fcb(0), 0xFFFFFFFFFFFFFFF0ull, buf), kErrSeek);
  H().SetPos(HeaderPos::kNumrec, 1919);
}

// Many records and resources, with deletes and reuse, read back exactly after
// close and reopen, in a huge file and in one without extended header.
TEST_F(RecordsTest, RoundTripThroughCloseAndReopen) {
  const ExtCreateBlock noext = testing::NoExtBlock();
  ASSERT_EQ(CreateDataFile(1, "N.dat", 200, 4000, 3, &noext), 0);
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    const std::size_t len = Fcb(n).header.datlen();
    std::map<std::uint64_t, std::vector<std::uint8_t>> live;
    std::uint32_t id = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 400; ++i) {
        const std::uint64_t pos = NewRecordSlot(n);
        ASSERT_NE(pos, 0u);
        ASSERT_EQ(live.count(pos), 0u) << "slot handed out twice: " << pos;
        live[pos] = Record(len, ++id);
        ASSERT_EQ(WriteRecord(n, pos, live[pos].data()), 0);
        if (i % 97 == 0) {
          std::vector<std::uint8_t> res(static_cast<std::size_t>(300 + i), static_cast<std::uint8_t>(i));
          le::Store32(res.data(), 77);
          le::Store32(res.data() + 4, kResourceNumberAuto);
          ASSERT_EQ(AddResourceRecord(n, res), 0);
        }
      }
      int k = 0;
      for (auto it = live.begin(); it != live.end();) {
        if (++k % 3 == 0) {
          ASSERT_EQ(DeleteRecord(n, it->first), 0);
          it = live.erase(it);
        } else {
          ++it;
        }
      }
    }
    const std::string name = Fcb(n).name;
    ASSERT_EQ(CloseFile(n), 0);
    ASSERT_EQ(OpenFile(n, name, 0x0002), 0);
    EXPECT_EQ(Fcb(n).header.Pos(HeaderPos::kActcnt), live.size());
    EXPECT_EQ(Fcb(n).header.Pos(HeaderPos::kSernbr), id);
    std::vector<std::uint8_t> buf(len);
    for (const auto& [pos, rec] : live) {
      ASSERT_EQ(ReadRecord(n, pos, buf.data()), 0);
      ASSERT_EQ(buf, rec) << pos;
    }
    std::size_t walked = 0;
    std::uint64_t at = FirstSlotPosition(n), found = 0;
    while (FindLiveSlot(n, at, found) == 0) {
      ASSERT_EQ(live.count(found), 1u) << found;
      ++walked;
      at = found + len;
    }
    EXPECT_EQ(walked, live.size());
    // Auto-numbered resources 0, 1, ... of type 77.
    std::array<std::uint8_t, 8> key{};
    le::Store32(key.data(), 77);
    le::Store32(key.data() + 4, 12);
    std::vector<std::uint8_t> res(2000);
    std::uint32_t length = 0;
    EXPECT_NE(GetResourceRecord(n, key, res, kResExact, &length), 0u);
    EXPECT_EQ(length, 300u + 194);  // number 12: the third of round 2, i = 194
  }
}

}  // namespace
}  // namespace storage
