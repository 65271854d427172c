// The calls of the public interface that give a program what the engine
// knows of an open set without reaching into it: a file's header figures,
// the stored definition, the in-memory schema, an index's condition, a
// resource's length and the calling thread's error cells.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "platform/le.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two indexes over a 32-byte record: a unique 4-byte number at 0 and a
// 12-byte name at 4 with duplicates.
struct TwoIndexSet {
  KeySegmentSpec number[1] = {{0, 4, 1}};
  KeySegmentSpec name[1] = {{4, 12, 0}};
  IsamIndexSpec indexes[2] = {
      {4, 0, 0, 0, 0, 1, number, "NumberKey", nullptr, nullptr, nullptr},
      {16, 0, 1, 0, 0, 1, name, "NameKey", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec = testing::SmallSetSpec("Pub", 32, indexes, 2, 0);
  std::int16_t Data() const { return static_cast<std::int16_t>(spec.openFileNumber); }
};

const FieldSpec kFields[] = {{"PatientID", 0, 51, 0}, {"Surname", 0, 144, 12}, {"Rest", 0, 128, 16}};

Bytes Record(std::uint32_t number, const char* name) {
  Bytes r(32, 0);
  StoreResourceKey(r.data(), number, 0);  // the little-endian number at 0
  std::memcpy(r.data() + 4, name, std::strlen(name));
  return r;
}

class PublicInterfaceTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(CreateIsamFiles(&set_.spec), kErrNone);
  }
  TwoIndexSet set_;
};

// The header figures as exact numbers: 32-byte records from the first
// allocation on, the live count and the delete stack after adds and a
// delete, and the index's key count.
TEST_F(PublicInterfaceTest, FileInfoGivesTheHeaderFigures) {
  const std::int16_t d = set_.Data();
  IsamFileInfo before;
  ASSERT_EQ(GetIsamFileInfo(d, &before), kErrNone);
  EXPECT_EQ(before.fileName, "Pub.dat");
  EXPECT_FALSE(before.isIndex);
  EXPECT_FALSE(before.hugeFile);
  EXPECT_EQ(before.headerSize, 512u);
  EXPECT_EQ(before.recordLength, 32u);
  EXPECT_EQ(before.liveCount, 0u);
  EXPECT_EQ(before.deleteStack, 0u);

  for (std::uint32_t n = 1; n <= 3; ++n) {
    Bytes r = Record(n, "name");
    ASSERT_EQ(AddIsamRecord(d, r.data()), kErrNone);
  }
  Bytes r(32);
  ASSERT_EQ(FirstIsamRecord(d, r.data()), kErrNone);
  ASSERT_EQ(DeleteIsamRecord(d), kErrNone);

  IsamFileInfo after;
  ASSERT_EQ(GetIsamFileInfo(d, &after), kErrNone);
  EXPECT_EQ(after.liveCount, 2u);
  EXPECT_EQ(after.logicalEnd - before.logicalEnd, 3u * 32u);
  EXPECT_NE(after.deleteStack, 0u);  // the first record's slot
  EXPECT_NE(after.updateMarker, 0);  // changed, not closed yet

  IsamFileInfo index;
  ASSERT_EQ(GetIsamFileInfo(static_cast<std::int16_t>(d + 2), &index), kErrNone);
  EXPECT_TRUE(index.isIndex);
  EXPECT_EQ(index.fileName, "Pub.idx");
  EXPECT_EQ(index.liveCount, 2u);  // keys of the name index
  EXPECT_EQ(index.recordLength, 0u);

  EXPECT_EQ(GetIsamFileInfo(d, nullptr), kErrNullBuffer);
  EXPECT_EQ(GetIsamFileInfo(200, &index), kErrNotOpen);
  EXPECT_EQ(CallerErrorCode(), kErrNotOpen);
}

TEST_F(PublicInterfaceTest, StoredDefinitionReadsBackTheCreatedOne) {
  StoredFileSet stored;
  ASSERT_EQ(ReadStoredFileSet(set_.Data(), stored), kErrNone);
  EXPECT_EQ(stored.fileName, "Pub");
  EXPECT_EQ(stored.spec.recordLength, 32);
  ASSERT_EQ(stored.spec.indexCount, 2);
  EXPECT_STREQ(stored.spec.indexes[1].indexName, "NameKey");
  EXPECT_EQ(stored.spec.indexes[1].duplicates, 1);
  EXPECT_EQ(stored.spec.indexes[1].segments[0].offset, 4);
  EXPECT_EQ(stored.spec.indexes[1].segments[0].length, 12);

  struct Case {
    const char* what;
    Bytes slot0;
    IsamError expected;
  };
  const Case cases[] = {
      {"empty slot", {}, kErrResourceNotFound},
      {"garbled slot", Bytes(20, 0xEE), kErrBadDefinitionImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(WriteDefinitionSlot(set_.Data(), kSlotFileSet, c.slot0), kErrNone);
    StoredFileSet again;
    EXPECT_EQ(ReadStoredFileSet(set_.Data(), again), c.expected);
  }
}

TEST_F(PublicInterfaceTest, SchemaImageAndFieldPlaces) {
  const std::int16_t d = set_.Data();
  Bytes types;
  ASSERT_EQ(ReadSchemaImage(d, types), kErrNone);
  EXPECT_TRUE(types.empty());  // none stored yet
  ASSERT_EQ(PutRecordSchema(d, kFields, 3), kErrNone);
  ASSERT_EQ(ReadSchemaImage(d, types), kErrNone);
  ASSERT_FALSE(types.empty());

  FieldList fields;
  ASSERT_EQ(ReadFieldList(d, fields), kErrNone);
  ASSERT_EQ(fields.fields().size(), 3u);
  const Bytes record = Record(7, "Smith");
  std::vector<FieldLocation> at(3);
  ASSERT_EQ(LocateFields(types, record, at), kErrNone);
  EXPECT_EQ(at[0].offset, 0u);
  EXPECT_EQ(at[1].offset, 4u);
  EXPECT_EQ(at[1].length, 12u);
  EXPECT_EQ(at[2].offset, 16u);

  EXPECT_EQ(ReadSchemaImage(200, types), kErrNotOpen);
  EXPECT_TRUE(types.empty());
}

TEST_F(PublicInterfaceTest, ConditionQueryFollowsSetIndexCondition) {
  const std::int16_t d = set_.Data();
  ASSERT_EQ(PutRecordSchema(d, kFields, 3), kErrNone);
  bool has = true;
  ASSERT_EQ(HasIndexConditionOf(d, 1, &has), kErrNone);
  EXPECT_FALSE(has);
  ASSERT_EQ(SetIndexCondition(static_cast<std::int16_t>(d + 2), "PatientID == 5"), kErrNone);
  ASSERT_EQ(HasIndexConditionOf(d, 1, &has), kErrNone);
  EXPECT_TRUE(has);
  ASSERT_EQ(HasIndexConditionOf(d, 0, &has), kErrNone);
  EXPECT_FALSE(has);
  EXPECT_EQ(HasIndexConditionOf(static_cast<std::int16_t>(d + 1), 0, &has), kErrWrongFileKind);
  EXPECT_EQ(HasIndexConditionOf(d, 0, nullptr), kErrNullBuffer);
}

// A walk over every resource with kResourceAfter, as isamdump lists them:
// each one's key and image length, whatever the buffer holds.
TEST_F(PublicInterfaceTest, ResourceWalkGivesEachImageLength) {
  const std::int16_t d = set_.Data();
  Bytes big(3000, 0x41);
  StoreResourceKey(big.data(), 99999, 100);
  ASSERT_EQ(AddResource(d, big.data(), static_cast<std::int32_t>(big.size())), kErrNone);
  Bytes small(20, 0x42);
  StoreResourceKey(small.data(), 99999, 101);
  ASSERT_EQ(AddResource(d, small.data(), static_cast<std::int32_t>(small.size())), kErrNone);

  std::uint8_t key[kResourceKeySize] = {};
  Bytes head(80);
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint32_t> numbers;
  for (;;) {
    std::uint32_t length = 0;
    const std::uint64_t pos = GetResource(d, key, head.data(), 80, kResourceAfter, &length);
    if (pos == 0) break;
    numbers.push_back(le::Load32(head.data() + 4));
    lengths.push_back(length);
    std::memcpy(key, head.data(), kResourceKeySize);
  }
  EXPECT_EQ(CallerErrorCode(), kErrResourceNotFound);  // the end of the chain
  // "FC!DEF" (type 0, number 1), "FC!DAR" (type 11, number 0), then the two
  // of type 99999.
  ASSERT_EQ(numbers.size(), 4u);
  EXPECT_EQ(numbers[0], 1u);
  EXPECT_EQ(lengths[1], 256u);
  EXPECT_EQ(numbers[2], 100u);
  EXPECT_EQ(lengths[2], 3000u);
  EXPECT_EQ(numbers[3], 101u);
  EXPECT_EQ(lengths[3], 20u);
}

TEST_F(PublicInterfaceTest, CallerCellsNameTheFileOfAnIsamError) {
  const std::int16_t d = set_.Data();
  Bytes a = Record(1, "a");
  ASSERT_EQ(AddIsamRecord(d, a.data()), kErrNone);
  Bytes again = Record(1, "b");
  EXPECT_EQ(AddIsamRecord(d, again.data()), kErrKeyExists);
  EXPECT_EQ(CallerIsamErrorFile(), d + 1);  // the number index
}

}  // namespace
}  // namespace isam
