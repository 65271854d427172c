#include "isam/record_ops.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "isam/file_sets.h"
#include "isam/index_conditions.h"
#include "isam/schema.h"
#include "isam/instance.h"
#include "isam/isam_keys.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/isam_test_env.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/records.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 32-byte records: 0..3 flag, 4..7 serial, 8..11 signed id (unique),
// 12..15 unsigned date (duplicates), 16..31 text.
struct Set {
  // A segment is offset, length and mode. Mode 3 marks the serial segment, whose four bytes an add
  // overwrites. Mode 8 orders the id as a signed number, so -40 comes before 5, while mode 1
  // orders the date as an unsigned one.
  KeySegmentSpec serial[1] = {{4, 4, 3}};
  KeySegmentSpec id[1] = {{8, 4, 8}};
  KeySegmentSpec date[1] = {{12, 4, 1}};
  // The first value is the key length and the third allows duplicates. The date index needs 8
  // bytes: 4 for the date and 4 for the record position that keeps equal dates apart. The two
  // unique indexes store just their 4 segment bytes.
  IsamIndexSpec indexes[3] = {
      {4, 0, 0, 0, 0, 1, serial, nullptr, nullptr, nullptr, nullptr},
      {4, 0, 0, 0, 0, 1, id, nullptr, nullptr, nullptr, nullptr},
      {8, 0, 1, 0, 0, 1, date, nullptr, nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec;
  // A smaller indexCount uses only the leading entries of `indexes`; 0 gives a data file alone.
  explicit Set(const char* name, int indexCount = 3) {
    spec.fileName = name;
    spec.recordLength = 32;
    spec.dataExtendSize = 1024;
    spec.dataFileMode = 3;
    spec.indexCount = static_cast<std::int16_t>(indexCount);
    spec.indexExtendSize = 4096;
    spec.indexFileMode = 3;
    // The spec points into this same object, and the index entries point at its segment arrays. A
    // copied Set would still refer to the arrays of the one it was copied from.
    spec.indexes = indexes;
  }
  // Valid once CreateIsamFiles or OpenIFile has succeeded. Ask again after a reopen instead of
  // keeping the old number.
  std::int16_t d() const { return spec.openFileNumber; }
};

// The flag bytes stay zero, which an add accepts as a live record. At most 15 characters of text
// are copied, so the last byte of the record remains zero.
Bytes Record(std::int32_t id, std::uint32_t date, const char* text = "") {
  Bytes r(32, 0);
  le::Store32(r.data() + 4, 0xDEADBEEF);  // replaced by the serial number
  le::Store32(r.data() + 8, static_cast<std::uint32_t>(id));
  le::Store32(r.data() + 12, date);
  std::strncpy(reinterpret_cast<char*>(r.data() + 16), text, 15);
  return r;
}

std::int32_t IdOf(const Bytes& r) { return static_cast<std::int32_t>(le::Load32(r.data() + 8)); }
std::uint32_t SerialOf(const Bytes& r) { return le::Load32(r.data() + 4); }

// Record ids in the order of `file` (a data file or an index).
std::vector<std::int32_t> Walk(std::int16_t file) {
  std::vector<std::int32_t> ids;
  Bytes r(32);
  // Any nonzero answer ends the loop, not just the end of the file, so a failing read shows up as
  // a list that is too short. Afterwards the last record read is the current one.
  for (IsamError e = FirstIsamRecord(file, r.data()); e == 0; e = NextIsamRecord(file, r.data())) {
    ids.push_back(IdOf(r));
  }
  return ids;
}

// Takes the count from the header in the control block: live records for a data file, keys for an
// index. It is independent of Walk, so a count that no longer fits the contents is noticed.
std::uint64_t LiveCount(int file) {
  return storage::GetControlBlock(file)->header.Pos(storage::HeaderPos::kActcnt);
}

class RecordOpsTest : public testing::EngineTest {};

TEST_F(RecordOpsTest, EmptyFileAndNoCurrentRecord) {
  Set s("E");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes r(32);
  // This has to run before any first read: without a current record a next read answers 100,
  // whereas a first read of an empty file or index answers 101.
  EXPECT_EQ(NextIsamRecord(s.d(), r.data()), kErrNoCurrentRecord);
  EXPECT_EQ(FirstIsamRecord(s.d(), r.data()), kErrNoMoreRecords);
  EXPECT_EQ(FirstIsamRecord(static_cast<std::int16_t>(s.d() + 2), r.data()), kErrNoMoreRecords);
  EXPECT_EQ(FirstIsamRecord(s.d(), nullptr), kErrNullBuffer);
  EXPECT_EQ(FirstIsamRecord(40, r.data()), kErrNotOpen);
}

TEST_F(RecordOpsTest, SerialNumbersAndBothOrders) {
  Set s("S");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  // Ids and dates are out of order, so each index has to produce a sequence of its own. Physical
  // order is the add order here because no slot has been freed.
  const std::int32_t ids[] = {5, -3, 12, 0, -40};
  const std::uint32_t dates[] = {20, 10, 20, 30, 10};
  for (int i = 0; i < 5; ++i) {
    Bytes r = Record(ids[i], dates[i]);
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
    EXPECT_EQ(SerialOf(r), static_cast<std::uint32_t>(i + 1));  // written into the caller's record
  }
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{5, -3, 12, 0, -40}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 1)), (std::vector<std::int32_t>{5, -3, 12, 0, -40}));
  // Signed order puts -40 and -3 first; compared as unsigned numbers they would come after 12.
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{-40, -3, 0, 5, 12}));
  // Equal dates follow their record positions.
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{-3, -40, 5, 12, 0}));

  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  // A fresh spec with the same name, so what is found after the reopen comes from the files and
  // not from the old spec.
  Set again("S");
  ASSERT_EQ(OpenIFile(&again.spec), 0);
  EXPECT_EQ(Walk(static_cast<std::int16_t>(again.d() + 2)), (std::vector<std::int32_t>{-40, -3, 0, 5, 12}));
  Bytes r = Record(7, 1);
  ASSERT_EQ(AddIsamRecord(again.d(), r.data()), 0);
  // The first five adds used serial numbers 1 to 5; the counter has to survive the close to give 6
  // here.
  EXPECT_EQ(SerialOf(r), 6u);
}

TEST_F(RecordOpsTest, EndOfFileKeepsTheLastRecordCurrent) {
  Set s("End");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  for (int i = 1; i <= 2; ++i) {
    Bytes r = Record(i, 0);
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
  }
  Bytes r(32);
  ASSERT_EQ(FirstIsamRecord(s.d(), r.data()), 0);
  ASSERT_EQ(NextIsamRecord(s.d(), r.data()), 0);
  EXPECT_EQ(IdOf(r), 2);
  EXPECT_EQ(NextIsamRecord(s.d(), r.data()), kErrNoMoreRecords);
  EXPECT_EQ(IsamErrorFile(), s.d());
  // The second attempt answers 101 again and not 100: running into the end does not drop the
  // current record. The buffer still holds record 2 as well.
  EXPECT_EQ(NextIsamRecord(s.d(), r.data()), kErrNoMoreRecords);
  EXPECT_EQ(IdOf(r), 2);
  // The same at the end of an index.
  const auto byId = static_cast<std::int16_t>(s.d() + 2);
  ASSERT_EQ(FirstIsamRecord(byId, r.data()), 0);
  ASSERT_EQ(NextIsamRecord(byId, r.data()), 0);
  EXPECT_EQ(NextIsamRecord(byId, r.data()), kErrNoMoreRecords);
  EXPECT_EQ(NextIsamRecord(byId, r.data()), kErrNoMoreRecords);
}

// A key whose record no longer carries it (the record changed after its
// key was found) is passed over by every read in key order, both ways.
TEST_F(RecordOpsTest, KeyOrderReadsPassOverKeysTheirRecordLost) {
  Set s("Gone");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  for (int i = 1; i <= 3; ++i) {
    Bytes r = Record(i, static_cast<std::uint32_t>(10 * i));
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
  }
  // Record 2 takes the id 9 beneath the indexes: the id index still names
  // it by 2, the other indexes' keys still hold.
  Bytes r(32);
  ASSERT_EQ(FirstIsamRecord(s.d(), r.data()), 0);
  ASSERT_EQ(NextIsamRecord(s.d(), r.data()), 0);
  ASSERT_EQ(IdOf(r), 2);
  le::Store32(r.data() + 8, 9);
  ASSERT_EQ(storage::WriteRecord(s.d(), Tables().entries[static_cast<std::size_t>(s.d())].currentPosition,
                                 r.data()),
            0);

  const auto byId = static_cast<std::int16_t>(s.d() + 2);
  EXPECT_EQ(Walk(byId), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{1, 9, 3}));
  ASSERT_EQ(LastIsamRecord(byId, r.data()), 0);
  EXPECT_EQ(IdOf(r), 3);
  ASSERT_EQ(PreviousIsamRecord(byId, r.data()), 0);
  EXPECT_EQ(IdOf(r), 1);
  EXPECT_EQ(PreviousIsamRecord(byId, r.data()), kErrNoMoreRecords);

  // The id 2 as the index stores it (most significant byte first, the sign
  // bit turned).
  const std::uint8_t two[4] = {0x80, 0x00, 0x00, 0x02};
  EXPECT_EQ(FindIsamRecord(byId, two, 0, kFindEqual, r.data()), kErrNoMoreRecords);
  ASSERT_EQ(FindIsamRecord(byId, two, 0, kFindGreaterEqual, r.data()), 0);
  EXPECT_EQ(IdOf(r), 3);
  ASSERT_EQ(NextIsamRecord(byId, r.data()), kErrNoMoreRecords);
}

TEST_F(RecordOpsTest, PhysicalOrderSkipsDeletedSlotsAndResources) {
  Set s("P", 0);  // no indexes: the slots are managed directly below
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes first = Record(1, 0);
  ASSERT_EQ(AddIsamRecord(s.d(), first.data()), 0);
  // Much longer than a 32-byte slot and added between the records, so the walk has to get past it.
  // Record id 2 is left out of the data for it.
  Bytes resource(3932, 0);
  le::Store32(resource.data(), 99999);
  le::Store32(resource.data() + 4, 100);
  ASSERT_EQ(AddResource(s.d(), resource.data(), static_cast<std::int32_t>(resource.size())), 0);
  for (int i = 3; i <= 4; ++i) {
    Bytes r = Record(i, 0);
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
  }
  Bytes r(32);
  ASSERT_EQ(FirstIsamRecord(s.d(), r.data()), 0);
  // The read calls keep the position of the current record in the table entry of the data file;
  // the storage layer needs it to address the slot.
  const std::uint64_t firstPos = Tables().entries[static_cast<std::size_t>(s.d())].currentPosition;
  // Works on the data file alone and removes no keys. With indexes in the set, they would still
  // point at the deleted slot.
  ASSERT_EQ(storage::DeleteRecord(s.d(), firstPos), 0);
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{3, 4}));
}

TEST_F(RecordOpsTest, RefusedKeyUndoesTheAdd) {
  Set s("U");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes a = Record(1, 10), b = Record(2, 20);
  ASSERT_EQ(AddIsamRecord(s.d(), a.data()), 0);
  ASSERT_EQ(AddIsamRecord(s.d(), b.data()), 0);
  // The date differs from both stored records and the serial number is new, so the id index alone
  // has a reason to refuse.
  Bytes dup = Record(1, 30);  // the id key exists
  EXPECT_EQ(AddIsamRecord(s.d(), dup.data()), kErrKeyExists);
  EXPECT_EQ(IsamErrorFile(), s.d() + 2);
  EXPECT_EQ(LiveCount(s.d()), 2u);
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 1)), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{1, 2}));
  // The counts are checked besides the walks: the serial and date indexes must not keep a key, or
  // count one, for the refused record.
  EXPECT_EQ(LiveCount(s.d() + 1), 2u);
  EXPECT_EQ(LiveCount(s.d() + 3), 2u);
  // The serial number of the refused record is not given back; its slot is.
  Bytes c = Record(3, 30);
  ASSERT_EQ(AddIsamRecord(s.d(), c.data()), 0);
  // The two stored records have 1 and 2, the refused one used up 3, so this one gets 4. Serial
  // numbers can therefore have gaps.
  EXPECT_EQ(SerialOf(c), 4u);
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{1, 2, 3}));
}

// Deleting during a physical walk: the record leaves the walk and every
// index, its slot carries the delete mark and is the next one reused, and the
// walk goes on with the record after it.
TEST_F(RecordOpsTest, DeleteDuringAPhysicalWalk) {
  Set s("D");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  for (int i = 1; i <= 5; ++i) {
    // Dates run 50, 40, 30, 20, 10 for ids 1 to 5, so the date index reads in the reverse of the
    // physical order.
    Bytes r = Record(i, static_cast<std::uint32_t>(10 * (6 - i)));
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
  }
  Bytes r(32);
  std::uint64_t lastDeleted = 0;
  std::vector<std::int32_t> walked;
  for (IsamError e = FirstIsamRecord(s.d(), r.data()); e == 0; e = NextIsamRecord(s.d(), r.data())) {
    walked.push_back(IdOf(r));
    if (IdOf(r) % 2 == 0) {
      ASSERT_EQ(DeleteIsamRecord(s.d()), 0) << IdOf(r);
      // Read after the delete: the position still names the deleted slot, which is what lets the
      // next read go on from it.
      lastDeleted = Tables().entries[static_cast<std::size_t>(s.d())].currentPosition;
      EXPECT_EQ(DeleteIsamRecord(s.d()), kErrNoCurrentRecord);  // deleted already
    }
  }
  EXPECT_EQ(walked, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  Bytes slot(32);
  ASSERT_EQ(storage::ReadRecord(s.d(), lastDeleted, slot.data()), 0);
  // The raw slot can still be read by position; 0xFF in its first byte is the delete mark.
  EXPECT_EQ(slot[0], 0xFF);
  EXPECT_EQ(LiveCount(s.d()), 3u);
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{1, 3, 5}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 1)), (std::vector<std::int32_t>{1, 3, 5}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{1, 3, 5}));
  // The remaining dates are 50, 30 and 10 for ids 1, 3 and 5, hence 5 first.
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{5, 3, 1}));
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(LiveCount(s.d() + k), 3u) << k;

  // The deleted ids are free again; the last deleted slot is reused first.
  Bytes again = Record(4, 1);
  ASSERT_EQ(AddIsamRecord(s.d(), again.data()), 0);
  // Ids 2 and 4 were deleted in that order, so the new record takes the slot of 4, between 3 and
  // 5. Reusing the slot of 2 would give 1, 4, 3, 5.
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{1, 3, 4, 5}));
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  ASSERT_EQ(OpenIFile(&s.spec), 0);
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{1, 3, 4, 5}));
}

// A read in key order goes on after the keys of the record a physical walk
// made current: of that record as it was read (the caller's buffer changed
// since, the record was even deleted), in every index of the set.
TEST_F(RecordOpsTest, KeyOrderReadGoesOnFromThePhysicalWalksRecord) {
  Set s("K");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  const std::int32_t ids[] = {5, -3, 12, 0, -40};
  const std::uint32_t dates[] = {20, 10, 20, 30, 10};
  for (int i = 0; i < 5; ++i) {
    Bytes r = Record(ids[i], dates[i]);
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
  }
  const auto byId = static_cast<std::int16_t>(s.d() + 2);
  const auto byDate = static_cast<std::int16_t>(s.d() + 3);
  struct Case {
    std::int16_t index;
    int steps;  // physical steps after the first
    bool deleteIt;
    std::int32_t next;  // kNone: no more records
  };
  // Lies outside the ids used here, which run from -40 to 12, so it cannot be mistaken for an
  // expected record.
  constexpr std::int32_t kNone = -1000;
  const Case cases[] = {
      {byId, 0, false, 12},     // after id 5
      {byId, 3, false, 5},      // after id 0
      {byId, 2, true, kNone},   // after id 12, now deleted: none above it
      {byDate, 1, false, -40},  // after date 10 of record 2 (-3): date 10 of record 5
      {byDate, 4, true, 5},     // after date 10 of record 5 (-40), now deleted: date 20
  };
  // Every case starts with its own physical walk and must leave the same five ids and dates in the
  // same slots, because the step counts of later cases rely on them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index == byId ? "by id" : "by date");
    SCOPED_TRACE(c.steps);
    Bytes r(32);
    ASSERT_EQ(FirstIsamRecord(s.d(), r.data()), 0);
    for (int k = 0; k < c.steps; ++k) ASSERT_EQ(NextIsamRecord(s.d(), r.data()), 0);
    // Saved now because the buffer is overwritten before the record is put back.
    const std::int32_t current = IdOf(r);
    if (c.deleteIt) {
      ASSERT_EQ(DeleteIsamRecord(s.d()), 0);
    }
    // Id 99 and date 99 lie above every stored key. If the index read took its starting key from
    // this buffer, it would answer 101 where the first case expects id 12.
    r = Record(99, 99);
    const IsamError e = NextIsamRecord(c.index, r.data());
    if (c.next == kNone) {
      EXPECT_EQ(e, kErrNoMoreRecords);
    } else {
      ASSERT_EQ(e, 0);
      EXPECT_EQ(IdOf(r), c.next);
    }
    if (c.deleteIt) {
      // Physical order equals the order of the arrays, so the step count also selects the date:
      // two steps lead to id 12 with date 20. The add reuses the slot just freed, which restores
      // the physical order.
      Bytes back = Record(current, dates[c.steps]);
      ASSERT_EQ(AddIsamRecord(s.d(), back.data()), 0);
    }
  }
}

TEST_F(RecordOpsTest, DeleteRefusals) {
  Set s("DR");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes a = Record(1, 10);
  ASSERT_EQ(AddIsamRecord(s.d(), a.data()), 0);
  EXPECT_EQ(DeleteIsamRecord(s.d()), kErrNoCurrentRecord);  // an add leaves no record current
  EXPECT_EQ(IsamErrorFile(), s.d());
  // Only the data file number is accepted, even though the index belongs to the same set.
  EXPECT_EQ(DeleteIsamRecord(static_cast<std::int16_t>(s.d() + 1)), kErrWrongFileKind);
  EXPECT_EQ(DeleteIsamRecord(40), kErrNotOpen);
  EXPECT_EQ(LiveCount(s.d()), 1u);
}

// A key that cannot be removed (here: taken out of the date index behind the
// engine's back) stops the delete; the keys removed before it are put back
// and the record stays.
TEST_F(RecordOpsTest, FailedKeyRemovalPutsTheKeysBack) {
  Set s("DF");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  for (int i = 1; i <= 3; ++i) {
    // With the same date in all three records, their date keys differ only in the position suffix,
    // so the suffix decides which key goes.
    Bytes r = Record(i, 7);
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
  }
  Bytes r(32);
  ASSERT_EQ(FirstIsamRecord(s.d(), r.data()), 0);
  // Record 2 is now current. It lies in the middle, so a key missing from or left in an index
  // changes the walks below visibly.
  ASSERT_EQ(NextIsamRecord(s.d(), r.data()), 0);
  const auto date = static_cast<std::int16_t>(s.d() + 3);
  const std::uint64_t pos = Tables().entries[static_cast<std::size_t>(s.d())].currentPosition;
  std::array<std::uint8_t, kMaxKeyBytes> key{};
  int len = 0;
  // Builds the key in the form the index stores, position suffix included; DeleteIndexKey needs
  // exactly that form to hit the key of record 2.
  ASSERT_EQ(AssembleIndexKey(date, r, pos, key, len), 0);
  ASSERT_GT(len, 0);
  ASSERT_EQ(DeleteIndexKey(date, key.data(), pos), 0);

  const IsamError err = DeleteIsamRecord(s.d());
  EXPECT_NE(err, 0);
  // Which error the removal gives is left open, but it must not be the one for a failed undo:
  // putting the keys back has to succeed.
  EXPECT_NE(err, kErrUndoFailed);
  EXPECT_EQ(IsamErrorFile(), date);
  EXPECT_EQ(LiveCount(s.d()), 3u);
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 1)), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{1, 2, 3}));
  // The undo restores just what the delete itself removed. The date key taken out by hand stays
  // out, while the serial and id indexes have record 2 again.
  EXPECT_EQ(Walk(date), (std::vector<std::int32_t>{1, 3}));
}

TEST_F(RecordOpsTest, AddRefusals) {
  Set s("R");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes deleted = Record(1, 0);
  // 0xFF in the first byte would make the new record look deleted, and two bytes of 0xFE would
  // make it look like a resource. A single 0xFE followed by another value is ordinary data, which
  // `fine` shows.
  deleted[0] = 0xFF;
  Bytes resource = Record(2, 0);
  resource[0] = 0xFE;
  resource[1] = 0xFE;
  Bytes fine = Record(3, 0);
  fine[0] = 0xFE;
  EXPECT_EQ(AddIsamRecord(s.d(), deleted.data()), kErrRecordMark);
  EXPECT_EQ(AddIsamRecord(s.d(), resource.data()), kErrRecordMark);
  EXPECT_EQ(AddIsamRecord(s.d(), nullptr), kErrNullBuffer);
  EXPECT_EQ(AddIsamRecord(static_cast<std::int16_t>(s.d() + 1), fine.data()), kErrWrongFileKind);
  EXPECT_EQ(LiveCount(s.d()), 0u);
  EXPECT_EQ(AddIsamRecord(s.d(), fine.data()), 0);
  EXPECT_EQ(SerialOf(fine), 1u);  // the refusals took no serial number
}

TEST_F(RecordOpsTest, NullKeyIsLeftOutOfItsIndexOnly) {
  Set s("N");
  s.indexes[2].nullKeyMode = 1;  // date index: an all-zero date is no key
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes a = Record(1, 0), b = Record(2, 5);
  ASSERT_EQ(AddIsamRecord(s.d(), a.data()), 0);
  ASSERT_EQ(AddIsamRecord(s.d(), b.data()), 0);
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{1, 2}));
  Bytes got(32);
  ASSERT_EQ(FirstIsamRecord(s.d(), got.data()), 0);
  // The delete has to work out that this record has no date key. Trying to remove one would fail,
  // as it does in FailedKeyRemovalPutsTheKeysBack.
  ASSERT_EQ(DeleteIsamRecord(s.d()), 0);  // the record without a date key
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{2}));
}

TEST_F(RecordOpsTest, Resources) {
  Set s("Res");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes image(3932, 0);
  le::Store32(image.data(), 99999);
  le::Store32(image.data() + 4, 100);
  // The content counts up and wraps after 255, so a shifted or shortened copy does not compare
  // equal.
  for (std::size_t i = 8; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(AddResource(s.d(), image.data(), 0), kErrResourceLength);
  Bytes system(16, 0);
  system[0] = 11;
  EXPECT_EQ(AddResource(s.d(), system.data(), 16), kErrReservedType);
  // The refused resource type is available to the caller as the system code.
  EXPECT_EQ(CallerSystemCode(), 11);
  ASSERT_EQ(AddResource(s.d(), image.data(), static_cast<std::int32_t>(image.size())), 0);
  EXPECT_EQ(AddResource(s.d(), image.data(), static_cast<std::int32_t>(image.size())), kErrResourceExists);

  Bytes buffer(3932, 0);
  le::Store32(buffer.data(), 99999);
  le::Store32(buffer.data() + 4, 100);
  // One buffer serves as target and destination: type and number are taken from its first eight
  // bytes, and the image that replaces them begins with the same two values. Mode 2 asks for an
  // exact match without a lock.
  EXPECT_NE(GetResource(s.d(), buffer.data(), buffer.data(), 3932, 2), 0u);
  EXPECT_EQ(buffer, image);
  Bytes small(100, 0);
  le::Store32(small.data(), 99999);
  le::Store32(small.data() + 4, 100);
  // A short buffer still gives a nonzero position and receives the first 100 bytes. The return
  // value alone does not show the truncation; errorCode does.
  EXPECT_NE(GetResource(s.d(), small.data(), small.data(), 100, 2), 0u);
  EXPECT_EQ(storage::Core().errorCode, kErrResourceBufferShort);
  EXPECT_EQ(small, Bytes(image.begin(), image.begin() + 100));
  // The type is still in place from the previous read, so changing the number is enough to ask for
  // a resource that does not exist.
  le::Store32(small.data() + 4, 101);
  EXPECT_EQ(GetResource(s.d(), small.data(), small.data(), 100, 2), 0u);
  EXPECT_EQ(storage::Core().errorCode, kErrResourceNotFound);
}

TEST_F(RecordOpsTest, LockModes) {
  // The steps form one sequence, each starting from the mode the one before it left. For example,
  // 4 followed by 5 suspends, and only then does 8 lead to mode 3. Reordering the rows changes the
  // expected results.
  struct Step {
    std::int16_t mode;
    IsamError answer;
    std::int16_t after;
  } steps[] = {
      {5, 0, 0},    // suspend without a lock mode: nothing
      {128, 0, 0},  // query: the negated mode
      {6, 0, 0},    // resume outside mode 5: nothing
      {1, 0, 2},    // release in mode 0: mode 2
      {4, 0, 4},    // lock mode to lock mode
      {5, 0, 5},    // suspend
      {8, 0, 3},    // resume into 3
      {0x0200 | 13, 0, 13},
      {99, 0, 13},  // unknown: nothing
      {0, 0, 0},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(SetIsamLockMode(st.mode), st.answer) << st.mode;
    EXPECT_EQ(Tables().lockMode, st.after) << st.mode;
  }
  ASSERT_EQ(SetIsamLockMode(11), 0);
  // A negative answer is the result of the query here, not an error, and the error cell holds the
  // same value.
  EXPECT_EQ(SetIsamLockMode(128), -11);
  EXPECT_EQ(IsamErrorCell(), -11);
  ASSERT_EQ(SetIsamLockMode(0), 0);
}

// Uses no fixture, so no engine is running. The same mode 5 answers 0 in a started engine that has
// no lock mode set.
TEST(RecordOpsNoEngine, LockModeBeforeStart) { EXPECT_EQ(SetIsamLockMode(5), kErrNotStarted); }

}  // namespace
}  // namespace isam

namespace isam {
namespace {

class ConditionalIndexTest : public testing::EngineTest {};

TEST_F(ConditionalIndexTest, FalseConditionLeavesTheRecordOutOfThatIndexOnly) {
  Set s("C");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  FieldSpec fields[5];
  const char* names[] = {"Flag", "SerialID", "Id", "Day", "Text"};
  const std::int16_t types[] = {51, 59, 51, 59, 144};
  for (int i = 0; i < 5; ++i) {
    fields[i].fieldName = names[i];
    fields[i].fieldType = types[i];
  }
  // These 16 bytes and the four 4-byte fields before them make up the 32 bytes of a record.
  fields[4].fieldLength = 16;
  ASSERT_EQ(PutRecordSchema(s.d(), fields, 5), 0);
  // The condition refers to a field by name, so the schema has to be stored first. It is set
  // before the first add, which means every record is tested against it.
  ASSERT_EQ(SetIndexCondition(static_cast<std::int16_t>(s.d() + 3), "Day > 15"), 0);
  for (const auto& [id, date] : {std::pair{1, 10}, std::pair{2, 20}, std::pair{3, 30}}) {
    Bytes r = Record(id, static_cast<std::uint32_t>(date));
    ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);
  }
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{1, 2, 3}));
  // A refused add leaves the conditional index as it was.
  Bytes dup = Record(3, 40);
  // Date 40 meets the condition, so the refusal comes from the id alone. The walk after the reopen
  // would show a third id if the date index had kept a key.
  EXPECT_EQ(AddIsamRecord(s.d(), dup.data()), kErrKeyExists);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  ASSERT_EQ(OpenIFile(&s.spec), 0);
  Bytes r = Record(4, 5);
  ASSERT_EQ(AddIsamRecord(s.d(), r.data()), 0);  // the condition was loaded again at open
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{2, 3}));

  // A delete removes the key only where the condition put one.
  Bytes got(32);
  for (IsamError e = FirstIsamRecord(s.d(), got.data()); e == 0; e = NextIsamRecord(s.d(), got.data())) {
    // Record 1 has date 10 and no key in the date index, record 3 has date 30 and does have one.
    // Both deletes must succeed.
    if (IdOf(got) == 1 || IdOf(got) == 3) {
      ASSERT_EQ(DeleteIsamRecord(s.d()), 0) << IdOf(got);
    }
  }
  EXPECT_EQ(Walk(s.d()), (std::vector<std::int32_t>{2, 4}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 2)), (std::vector<std::int32_t>{2, 4}));
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.d() + 3)), (std::vector<std::int32_t>{2}));
}

}  // namespace
}  // namespace isam
