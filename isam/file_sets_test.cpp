#include "isam/file_sets.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "isam/instance.h"
#include "isam/isam_definition.h"
#include "isam/isam_tables.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "platform/le.h"
#include "platform/posix_file.h"
#include "storage/fcb.h"
#include "storage/files.h"
#include "storage/header.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A set of three indexes over a 64-byte record: a unique serial key, a
// duplicate date key and a unique signed key.
struct ThreeIndexSet {
  // Segments read as offset, length, mode; mode 3 makes this the serial field, four bytes at
  // offset 4.
  KeySegmentSpec serial[1] = {{4, 4, 3}};
  KeySegmentSpec date[2] = {{8, 4, 1}, {12, 6, 0}};
  KeySegmentSpec id[1] = {{20, 4, 8}};
  // A unique key is as long as its segments together; one that allows duplicates adds the position
  // suffix. DateKey is 4 + 6 + 4 = 14, while SerialKey and IdKey stay at 4. Tests that change a
  // segment or the duplicate flag must keep this sum right unless the mismatch is what they test.
  IsamIndexSpec indexes[3] = {
      {4, 0, 0, 0, 0, 1, serial, "SerialKey", nullptr, nullptr, nullptr},
      {14, 0, 1, 0, 0, 2, date, "DateKey", nullptr, nullptr, nullptr},
      {4, 0, 0, 0, 0, 1, id, "IdKey", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec;
  // The spec points into this object and keeps the caller's name pointer. A copied set would still
  // refer to the indexes of its source, and the name must outlive the calls made with it.
  explicit ThreeIndexSet(const char* name) {
    spec.fileName = name;
    spec.recordLength = 64;
    spec.dataExtendSize = 4096;
    spec.dataFileMode = 3;
    spec.indexCount = 3;
    spec.indexExtendSize = 4096;
    spec.indexFileMode = 3;
    spec.indexes = indexes;
  }
};

using testing::ReadWholeFile;

class FileSetsTest : public testing::EngineTest {};

// Creates the set and adds one record with `id` in its signed key; answers
// the data file's number.
std::int16_t CreateWithOneRecord(ThreeIndexSet& s, std::uint32_t id) {
  EXPECT_EQ(CreateIsamFiles(&s.spec), 0);
  const auto d = static_cast<std::int16_t>(s.spec.openFileNumber);
  Bytes record(64, 0);
  le::Store32(record.data() + 20, id);
  EXPECT_EQ(AddIsamRecord(d, record.data()), 0);
  return d;
}

// Puts a read-only handle of `name` in place of `handle` (so that every
// write through it fails) and answers the handle it replaced.
platform::File SwapInReadOnlyHandle(platform::File& handle, const char* name) {
  platform::File good = std::move(handle);
  handle = platform::File(::open(name, O_RDONLY));
  return good;
}

// Opens the set again and answers the signed key of its first record
// (0 when it has none).
std::uint32_t FirstIdAfterOpen(ThreeIndexSet& s) {
  EXPECT_EQ(OpenIFile(&s.spec), 0);  // closed cleanly: no 14
  Bytes back(64, 0);
  EXPECT_EQ(FirstIsamRecord(static_cast<std::int16_t>(s.spec.openFileNumber), back.data()), 0);
  return le::Load32(back.data() + 20);
}

TEST_F(FileSetsTest, FileNumbersAreConsecutiveRunsReusedAfterClose) {
  ThreeIndexSet a("A"), b("B"), c("C");
  ASSERT_EQ(CreateIsamFiles(&a.spec), 0);
  EXPECT_EQ(a.spec.openFileNumber, 0);
  ASSERT_EQ(CreateIsamFiles(&b.spec), 0);
  // Set A holds 0 for its data file and 1 to 3 for its indexes, so B's run starts at 4.
  EXPECT_EQ(b.spec.openFileNumber, 4);
  const IsamTables& t = Tables();
  EXPECT_EQ(t.members[0][0], 1);
  EXPECT_EQ(t.members[0][2], 3);
  // The member list of a data file ends with -1, here after A's three indexes.
  EXPECT_EQ(t.members[0][3], -1);
  // Number 6 is 4 + 1 + 1, the second index of B, whose indexes count from 0.
  EXPECT_EQ(t.entries[6].dataFileNumber, 4);
  EXPECT_EQ(t.entries[6].indexNumber, 1);
  EXPECT_EQ(t.entries[6].indexName, "DateKey");

  ASSERT_EQ(CloseIsamFiles(&a.spec), 0);
  EXPECT_EQ(a.spec.openFileNumber, -1);
  ASSERT_EQ(OpenIFile(&c.spec), kErrFileNotFound);  // C was never created
  EXPECT_EQ(c.spec.openFileNumber, -1);
  // The failed open of C must have given back whatever it took, or A could not get its old run at
  // 0 again.
  ASSERT_EQ(OpenIFile(&a.spec), 0);
  EXPECT_EQ(a.spec.openFileNumber, 0);

  // A wanted number that is taken: 46.
  c.spec.fileNumber = 5;
  EXPECT_EQ(CreateIsamFiles(&c.spec), kErrFileNumberInUse);
  EXPECT_FALSE(Exists("C.dat"));
  // A is back on 0 to 3 and B holds 4 to 7, so 8 is the first number with a free run after it.
  c.spec.fileNumber = 8;
  ASSERT_EQ(CreateIsamFiles(&c.spec), 0);
  EXPECT_EQ(c.spec.openFileNumber, 8);
}

TEST_F(FileSetsTest, DuplicateKeyLengthFollowsThePositionWidth) {
  // Two blocks are enough for four file numbers, because the three indexes share one physical
  // index file.
  storage::ExtCreateBlock huge[2];
  huge[0].xmode = storage::kXmodeHuge;
  huge[0].extensionSize = 0x100000;
  huge[1].xmode = 0;  // forced to the data file's huge bit
  huge[1].extensionSize = 0x8000;

  ThreeIndexSet small("Small");  // default create blocks: 4-byte positions, key 14
  ASSERT_EQ(CreateIsamFiles(&small.spec), 0);
  EXPECT_FALSE(Tables().entries[static_cast<std::size_t>(small.spec.openFileNumber)].huge);

  // Positions in a huge file take 8 bytes, so the date key would need 4 + 6 + 8 = 18 and the
  // helper's 14 no longer fits.
  ThreeIndexSet wrong("Wrong");  // 14 in a huge file
  EXPECT_EQ(CreateIsamFiles(&wrong.spec, nullptr, nullptr, huge), kErrKeyLengthMismatch);
  // Small keeps 0 to 3, so this set was tried at 4 and its second index is 4 + 1 + 1 = 6.
  EXPECT_EQ(IsamErrorFile(), 6);  // the second index of the set at 4
  EXPECT_EQ(wrong.spec.openFileNumber, -1);
  EXPECT_FALSE(Exists("Wrong.dat"));
  EXPECT_FALSE(Exists("Wrong.idx"));
  EXPECT_TRUE(storage::IsFileNumberFree(4));

  ThreeIndexSet right("Right");
  right.indexes[1].keyLength = 18;
  ASSERT_EQ(CreateIsamFiles(&right.spec, nullptr, nullptr, huge), 0);
  const int d = right.spec.openFileNumber;
  EXPECT_TRUE(storage::GetControlBlock(d)->huge);
  EXPECT_TRUE(storage::GetControlBlock(d + 1)->huge);  // the index file follows the data file
}

TEST_F(FileSetsTest, OpenChecksTheIndexFileAgainstTheSpec) {
  {
    // Leaves a cleanly closed T on disk, which the specs below are compared with.
    ThreeIndexSet s("T");
    ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
    ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  }
  ThreeIndexSet fewer("T");
  // The file was made with three indexes. The third index spec still exists here, but the lower
  // count hides it from the engine.
  fewer.spec.indexCount = 2;
  EXPECT_EQ(OpenIFile(&fewer.spec), kErrMemberCountMismatch);
  EXPECT_EQ(fewer.spec.openFileNumber, -1);
  EXPECT_TRUE(storage::IsFileNumberFree(0));
  EXPECT_TRUE(storage::IsFileNumberFree(1));

  ThreeIndexSet keyLength("T");
  // Key length and segment length change together so that the spec agrees with itself; the error
  // then has to come from the comparison with the stored index. Its number is 0 + 1 + 2 = 3.
  keyLength.indexes[2].keyLength = 5;
  keyLength.id[0].length = 5;
  EXPECT_EQ(OpenIFile(&keyLength.spec), kErrKeyAttributesDiffer);
  EXPECT_EQ(IsamErrorFile(), 3);

  ThreeIndexSet dupMode("T");
  // A duplicate key needs the 4-byte suffix, so 4 + 4 = 8 keeps this spec consistent too, and the
  // difference from the stored unique index is what fails.
  dupMode.indexes[0].duplicates = 1;
  dupMode.indexes[0].keyLength = 8;
  EXPECT_EQ(OpenIFile(&dupMode.spec), kErrKeyAttributesDiffer);
  EXPECT_EQ(IsamErrorFile(), 1);
  for (int n = 0; n < 6; ++n) EXPECT_TRUE(storage::IsFileNumberFree(n)) << n;

  // An unchanged spec must still open, which shows that the refused opens left the files usable.
  ThreeIndexSet good("T");
  ASSERT_EQ(OpenIFile(&good.spec), 0);
  ASSERT_EQ(CloseIsamFiles(&good.spec), 0);

  // The data file is opened before the missing index file is noticed, so this open has something
  // to undo.
  std::filesystem::remove(dir_ / "T.idx");
  EXPECT_EQ(OpenIFile(&good.spec), kErrFileNotFound);
  EXPECT_EQ(good.spec.openFileNumber, -1);
  EXPECT_TRUE(storage::IsFileNumberFree(0));  // the data file was closed again
}

TEST_F(FileSetsTest, AFileNotClosedCleanlyIsRefusedAndLeftClosed) {
  {
    ThreeIndexSet s("Crash");
    ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
    ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  }
  {
    // Opening for both input and output keeps the contents, so a single byte of the closed file's
    // header changes.
    std::fstream f(dir_ / "Crash.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(56);  // updmrk
    f.put(static_cast<char>(0xFF));
  }
  ThreeIndexSet s("Crash");
  EXPECT_EQ(OpenIFile(&s.spec), kErrNotClosed);
  EXPECT_EQ(s.spec.openFileNumber, -1);
  // Four numbers cover the data file and its three indexes; a refused open may keep none of them.
  for (int n = 0; n < 4; ++n) EXPECT_TRUE(storage::IsFileNumberFree(n)) << n;
}

TEST_F(FileSetsTest, CreateOverAnExistingDataFileDeletesNothing) {
  {
    std::ofstream out(dir_ / "T.dat", std::ios::binary);
    out << "not ours";
  }
  ThreeIndexSet s("T");
  EXPECT_EQ(CreateIsamFiles(&s.spec), kErrDataExists);
  EXPECT_EQ(ReadWholeFile("T.dat"), (Bytes{'n', 'o', 't', ' ', 'o', 'u', 'r', 's'}));
  EXPECT_FALSE(Exists("T.idx"));

  std::filesystem::remove(dir_ / "T.dat");
  {
    std::ofstream out(dir_ / "T.idx", std::ios::binary);
    out << "x";
  }
  EXPECT_EQ(CreateIsamFiles(&s.spec), kErrIndexExists);
  EXPECT_FALSE(Exists("T.dat"));  // the data file this call made is gone again
  EXPECT_EQ(ReadWholeFile("T.idx"), Bytes{'x'});
}

TEST_F(FileSetsTest, DefinitionResourceAfterCreate) {
  ThreeIndexSet s("Def");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  const int d = s.spec.openFileNumber;

  Bytes buffer(4096, 0);
  le::Store32(buffer.data(), 0);
  le::Store32(buffer.data() + 4, 1);
  const std::uint64_t pos = GetResource(static_cast<std::int16_t>(d), buffer.data(), buffer.data(),
                                        static_cast<std::int32_t>(buffer.size()), 2);
  ASSERT_NE(pos, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + 8)), "FC!DEF");
  // 36 + 3 x 32 + 4 x 6 + "Def\0" + 128 + "SerialKey\0DateKey\0IdKey\0" + 16 = 328.
  const std::uint32_t imageLength = 36 + 96 + 24 + 4 + 128 + 24 + 16;
  EXPECT_EQ(le::Load32(buffer.data() + 16), 280 + (imageLength + 7) / 8 * 8);
  EXPECT_EQ(le::Load32(buffer.data() + 24), 280u);
  EXPECT_EQ(le::Load16(buffer.data() + 28), (imageLength + 7) / 8 * 8);
  EXPECT_EQ(le::Load16(buffer.data() + 30), imageLength);
  const std::uint8_t* spec = buffer.data() + 280;
  EXPECT_EQ(le::Load16(spec + 6), 64);
  EXPECT_EQ(le::Load16(spec + 12), 3);
  EXPECT_EQ(le::Load16(spec + 32), d);
  EXPECT_EQ(le::Load16(spec + 36 + 32), 14);  // the second index's key length

  Bytes slot;
  ASSERT_EQ(ReadDefinitionSlot(static_cast<std::int16_t>(d), 0, slot), 0);
  EXPECT_EQ(slot.size(), imageLength);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);

  // On disk the resource record has at least 2048 bytes, in whole records.
  const Bytes file = ReadWholeFile("Def.dat");
  ASSERT_GT(file.size(), pos + 10);
  EXPECT_EQ(file[pos], 0xFE);
  EXPECT_EQ(file[pos + 1], 0xFE);
  EXPECT_EQ(le::Load32(file.data() + pos + 2), 2048u);  // 32 records of 64
  EXPECT_EQ(le::Load32(file.data() + pos + 6), 280 + (imageLength + 7) / 8 * 8);
}

TEST_F(FileSetsTest, DefinitionSlotsGrowInPlaceOrMove) {
  ThreeIndexSet s("Slots");
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  const auto d = static_cast<std::int16_t>(s.spec.openFileNumber);
  const Bytes small(40, 0x11), larger(100, 0x22), huge(3000, 0x33);
  // Slot 1 grows from 40 to 100 bytes, then slot 2 outgrows the space first reserved for the
  // resource. The reads that follow check that neither step disturbed the other slots.
  ASSERT_EQ(WriteDefinitionSlot(d, 1, small), 0);
  ASSERT_EQ(WriteDefinitionSlot(d, 1, larger), 0);
  ASSERT_EQ(WriteDefinitionSlot(d, 2, huge), 0);  // beyond the first 2048 bytes
  Bytes out;
  ASSERT_EQ(ReadDefinitionSlot(d, 1, out), 0);
  EXPECT_EQ(out, larger);
  ASSERT_EQ(ReadDefinitionSlot(d, 2, out), 0);
  EXPECT_EQ(out, huge);
  ASSERT_EQ(ReadDefinitionSlot(d, 0, out), 0);
  EXPECT_FALSE(out.empty());
  // Rounded up to a multiple of 8, 65535 becomes 65536, one more than a 16-bit length can hold.
  EXPECT_EQ(WriteDefinitionSlot(d, 3, Bytes(65535, 0)), kErrDefinitionSlotTooBig);
  // Reopening makes the last read come from the file, so it also proves that the enlarged resource
  // was found again on disk.
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  ASSERT_EQ(OpenIFile(&s.spec), 0);
  ASSERT_EQ(ReadDefinitionSlot(static_cast<std::int16_t>(s.spec.openFileNumber), 2, out), 0);
  EXPECT_EQ(out, huge);
}

// A data file whose close fails leaves the whole set open, and a later
// close finishes it: first records that cannot be written (the handle
// refuses writes), then an operating-system close that fails.
TEST_F(FileSetsTest, FailedDataFileCloseLeavesTheSetOpenForALaterClose) {
  ThreeIndexSet s("Shut");
  const std::int16_t d = CreateWithOneRecord(s, 42);
  storage::FileControlBlock* fcb = storage::GetControlBlock(d);
  ASSERT_NE(fcb, nullptr);
  platform::File good = SwapInReadOnlyHandle(fcb->handle, "Shut.dat");
  EXPECT_EQ(CloseIsamFiles(&s.spec), kErrShortWrite);
  EXPECT_EQ(CallerSystemFile(), "Shut.dat");
  EXPECT_EQ(s.spec.openFileNumber, d);
  EXPECT_FALSE(storage::IsFileNumberFree(d));
  EXPECT_FALSE(storage::IsFileNumberFree(d + 1));  // the index file stays open too
  fcb->handle = std::move(good);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  EXPECT_EQ(s.spec.openFileNumber, -1);
  EXPECT_TRUE(storage::IsFileNumberFree(d));

  EXPECT_EQ(FirstIdAfterOpen(s), 42u);

  platform::FailNextCloseForTesting(EIO);
  EXPECT_EQ(CloseIsamFiles(&s.spec), kErrCloseFailed);
  EXPECT_EQ(CallerSystemCode(), EIO);
  EXPECT_EQ(CallerSystemFile(), "Shut.dat");
  EXPECT_NE(s.spec.openFileNumber, -1);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  EXPECT_EQ(CallerSystemFile(), "");  // each call starts without one
  EXPECT_EQ(s.spec.openFileNumber, -1);
  ASSERT_EQ(OpenIFile(&s.spec), 0);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
}

// The close of a set whose index file cannot be written: the data file
// closes, and the error names the index file, both as the file of the set
// (isamErrorFile) and as the file of the failed system call, which the
// closes after it do not overwrite.
TEST_F(FileSetsTest, FailedIndexFileCloseNamesTheIndexFile) {
  ThreeIndexSet s("Half");
  const std::int16_t d = CreateWithOneRecord(s, 42);
  storage::FileControlBlock* index = storage::GetControlBlock(d + 1);
  ASSERT_NE(index, nullptr);
  platform::File good = SwapInReadOnlyHandle(index->host->handle, "Half.idx");
  EXPECT_EQ(CloseIsamFiles(&s.spec), kErrShortWrite);
  EXPECT_EQ(CallerIsamErrorFile(), d + 1);
  EXPECT_EQ(CallerSystemFile(), "Half.idx");
  EXPECT_TRUE(storage::IsFileNumberFree(d));
}

// A set created in this session (its data file marked as changed from the
// start) whose operating-system close fails: the later close finishes it,
// and the set opens again with its record.
TEST_F(FileSetsTest, CreatedSetWhoseDataFileCloseFailedClosesLater) {
  ThreeIndexSet s("Fresh");
  CreateWithOneRecord(s, 7);
  platform::FailNextCloseForTesting(EIO);
  EXPECT_EQ(CloseIsamFiles(&s.spec), kErrCloseFailed);
  EXPECT_NE(s.spec.openFileNumber, -1);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  EXPECT_EQ(s.spec.openFileNumber, -1);
  EXPECT_EQ(FirstIdAfterOpen(s), 7u);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
}

TEST_F(FileSetsTest, NoDefinitionResourceWithMode0800) {
  ThreeIndexSet s("NoDef");
  s.spec.dataFileMode |= kModeNoDefinitionResource;
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  Bytes out;
  EXPECT_EQ(ReadDefinitionSlot(static_cast<std::int16_t>(s.spec.openFileNumber), 0, out),
            kErrResourceNotFound);
}

// The stored file name of slot 0, as the conversion reads it to tell a
// converted table: the name given at create, or an error (and no name) for a
// missing resource, an empty slot and a slot that does not decode.
TEST_F(FileSetsTest, StoredFileSetNameIsTheNameGivenAtCreate) {
  ThreeIndexSet named("_Named");
  ASSERT_EQ(CreateIsamFiles(&named.spec), 0);
  // The old text shows whether the call clears the name on failure; an untouched string would fail
  // the checks for an empty one.
  std::string name = "left over";
  EXPECT_EQ(ReadStoredFileSetName(static_cast<std::int16_t>(named.spec.openFileNumber), name), 0);
  EXPECT_EQ(name, "_Named");

  ThreeIndexSet without("Without");
  without.spec.dataFileMode |= kModeNoDefinitionResource;
  ASSERT_EQ(CreateIsamFiles(&without.spec), 0);
  name = "left over";
  EXPECT_EQ(ReadStoredFileSetName(static_cast<std::int16_t>(without.spec.openFileNumber), name),
            kErrResourceNotFound);
  EXPECT_EQ(name, "");

  struct Case {
    const char* file;
    Bytes slot0;
    IsamError expected;
  };
  // Emptied keeps its resource but has nothing in slot 0, which answers like a missing resource.
  // Garbled holds 20 bytes, fewer than the 36 that come before the index entries of a file-set
  // definition.
  const Case cases[] = {
      {"Emptied", {}, kErrResourceNotFound},
      {"Garbled", Bytes(20, 0xEE), kErrBadDefinitionImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ThreeIndexSet s(c.file);
    ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
    const auto d = static_cast<std::int16_t>(s.spec.openFileNumber);
    ASSERT_EQ(WriteDefinitionSlot(d, 0, c.slot0), 0);
    name = "left over";
    EXPECT_EQ(ReadStoredFileSetName(d, name), c.expected);
    EXPECT_EQ(name, "");
  }
}

TEST_F(FileSetsTest, FileNamesAndExtensions) {
  ThreeIndexSet blank("Blank");
  ASSERT_EQ(CreateIsamFiles(&blank.spec, "   ", ".ix"), 0);
  EXPECT_TRUE(Exists("Blank"));
  EXPECT_TRUE(Exists("Blank.ix"));
  Bytes slot;
  ASSERT_EQ(ReadDefinitionSlot(static_cast<std::int16_t>(blank.spec.openFileNumber), 0, slot), 0);
  ASSERT_GE(slot.size(), 16u);
  EXPECT_EQ(Bytes(slot.end() - 16, slot.end()),
            (Bytes{' ', 0, 0, 0, 0, 0, 0, 0, '.', 'i', 'x', 0, 0, 0, 0, 0}));
  ASSERT_EQ(CloseIsamFiles(&blank.spec), 0);
  ASSERT_EQ(OpenIFile(&blank.spec, "   ", ".ix"), 0);

  const std::string longName(252, 'n');  // 256 characters with ".dat"
  ThreeIndexSet tooLong(longName.c_str());
  EXPECT_EQ(CreateIsamFiles(&tooLong.spec), kErrEmptyFileName);
  const std::string fits(251, 'n');
  ThreeIndexSet longest(fits.c_str());
  EXPECT_EQ(CreateIsamFiles(&longest.spec), 0);
}

TEST_F(FileSetsTest, AnIndexWithItsOwnFileStartsANewHost) {
  ThreeIndexSet s("Two");
  // The first two indexes share Two.idx; the third opens a host of its own, with file number d +
  // 3.
  s.indexes[2].indexFileName = "Two.second";
  ASSERT_EQ(CreateIsamFiles(&s.spec), 0);
  EXPECT_TRUE(Exists("Two.idx"));
  EXPECT_TRUE(Exists("Two.second"));
  const int d = s.spec.openFileNumber;
  EXPECT_EQ(storage::GetControlBlock(d + 1)->header.mbrcnt(), 1);  // index 1 is its member
  EXPECT_EQ(storage::GetControlBlock(d + 3)->header.mbrcnt(), 0);
  Bytes r(64, 0);
  r[0] = 1;
  ASSERT_EQ(AddIsamRecord(static_cast<std::int16_t>(d), r.data()), 0);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);
  for (int n = 0; n < 4; ++n) EXPECT_TRUE(storage::IsFileNumberFree(n)) << n;
  ASSERT_EQ(OpenIFile(&s.spec), 0);
  // Reading through the third index proves that its separate host was reopened and holds the key
  // added before the close.
  EXPECT_EQ(FirstIsamRecord(static_cast<std::int16_t>(s.spec.openFileNumber + 3), r.data()), 0);
  ASSERT_EQ(CloseIsamFiles(&s.spec), 0);

  // A failure in the second host undoes both index files and the data file.
  ThreeIndexSet bad("Bad");
  bad.indexes[2].indexFileName = "Bad.second";
  // The key has one 4-byte segment and no duplicate suffix, so 9 cannot match.
  bad.indexes[2].keyLength = 9;
  EXPECT_EQ(CreateIsamFiles(&bad.spec), kErrKeyLengthMismatch);
  EXPECT_FALSE(Exists("Bad.dat"));
  EXPECT_FALSE(Exists("Bad.idx"));
  EXPECT_FALSE(Exists("Bad.second"));
}

TEST_F(FileSetsTest, SpecErrors) {
  EXPECT_EQ(CreateIsamFiles(nullptr), kErrSpecMissing);
  // Each change is applied to a fresh, valid set, so the expected error has one cause. The second
  // serial segment lies at offset 20 while the first lies at 4, and a record can have one serial
  // field.
  struct Case {
    const char* what;
    void (*change)(ThreeIndexSet&);
    IsamError err;
  } cases[] = {
      {"no file name", [](ThreeIndexSet& s) { s.spec.fileName = nullptr; }, kErrSpecMissing},
      {"no index array", [](ThreeIndexSet& s) { s.spec.indexes = nullptr; }, kErrSpecMissing},
      {"no segments", [](ThreeIndexSet& s) { s.indexes[1].segments = nullptr; }, kErrSpecMissing},
      {"33 indexes", [](ThreeIndexSet& s) { s.spec.indexCount = 33; }, kErrTooManyIndexes},
      {"13 segments", [](ThreeIndexSet& s) { s.indexes[2].segmentCount = 13; }, kErrTooManySegments},
      {"mode bit 0x200", [](ThreeIndexSet& s) { s.id[0].mode = 0x208; }, kErrSegmentMode0200},
      {"mode bit 0x80", [](ThreeIndexSet& s) { s.id[0].mode = 0x88; }, kErrSegmentMode0080},
      {"second serial segment", [](ThreeIndexSet& s) { s.id[0].mode = 3; }, kErrSerialSegmentConflict},
      {"unique key length", [](ThreeIndexSet& s) { s.indexes[0].keyLength = 5; }, kErrKeyLengthMismatch},
  };
  for (const Case& c : cases) {
    ThreeIndexSet s("E");
    c.change(s);
    EXPECT_EQ(CreateIsamFiles(&s.spec), c.err) << c.what;
    EXPECT_EQ(s.spec.openFileNumber, -1) << c.what;
    EXPECT_FALSE(Exists("E.dat")) << c.what;
    EXPECT_FALSE(Exists("E.idx")) << c.what;
  }
  // The same serial segment in two indexes is one serial field.
  ThreeIndexSet same("Same");
  same.id[0] = {4, 4, 3};
  EXPECT_EQ(CreateIsamFiles(&same.spec), 0);
}

TEST_F(FileSetsTest, LiveRecordCountIsTheDataHeadersCount) {
  ThreeIndexSet set("L");
  ASSERT_EQ(CreateIsamFiles(&set.spec), 0);
  const std::int16_t d = set.spec.openFileNumber;
  // A start value of 99 shows that the call really stores the zero.
  std::uint64_t count = 99;
  ASSERT_EQ(GetLiveRecordCount(d, &count), 0);
  EXPECT_EQ(count, 0u);
  // The ids differ because IdKey is unique. The date fields stay equal, which DateKey allows.
  for (std::uint32_t id = 1; id <= 3; ++id) {
    Bytes record(64, 0);
    le::Store32(record.data() + 20, id);
    ASSERT_EQ(AddIsamRecord(d, record.data()), 0);
  }
  ASSERT_EQ(GetLiveRecordCount(d, &count), 0);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
  ASSERT_EQ(OpenIFile(&set.spec), 0);
  // Cleared so that the 3 read before the close cannot pass for the value read after reopening.
  count = 0;
  ASSERT_EQ(GetLiveRecordCount(set.spec.openFileNumber, &count), 0);
  EXPECT_EQ(count, 3u);  // as the header on disk holds it

  EXPECT_EQ(GetLiveRecordCount(static_cast<std::int16_t>(set.spec.openFileNumber + 1), &count),
            kErrWrongFileKind);
  EXPECT_EQ(GetLiveRecordCount(set.spec.openFileNumber, nullptr), kErrNullBuffer);
  EXPECT_EQ(GetLiveRecordCount(200, &count), kErrNotOpen);
}

}  // namespace
}  // namespace isam
