// PutRecordSchema on a real file set: the bytes of slots 1 and 2 in
// "FC!DEF", the in-memory schema, reuse of a slot, the schema after reopen,
// and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isam/file_sets.h"
#include "isam/gate.h"
#include "isam/index_conditions.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_definition.h"
#include "isam/record_ops.h"
#include "isam/schema.h"
#include "platform/le.h"
#include "storage/header.h"

namespace isam {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The key covers bytes 0 to 3 of the record, where the first field of kExample, a 4-byte type 51,
// lies.
const KeySegmentSpec kSegments[] = {{0, 4, 1}};
const IsamIndexSpec kIndexes[] = {{4, 0, 0, 0, 0, 1, kSegments, "ByID", nullptr, nullptr, nullptr}};

// No lengths are given, so the fields take the widths of their types: 4, 4, 4, 2, 2 and 4 bytes,
// 20 of the 64 in a record.
const FieldSpec kExample[] = {
    {"AccountID", 0, 51, 0}, {"Amount", 0, 59, 0}, {"PatientID", 0, 51, 0},
    {"BillID", 0, 41, 0},    {"Type", 0, 41, 0},   {"Balance", 0, 75, 0},
};

// Gives each test a working directory, a started engine and a newly created file set. A test that
// reopens the set must take data_ from spec_ again.
class SchemaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("schema_store_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The set and the status log are named without a path, so the directory has to change before
    // the engine starts.
    fs::current_path(dir_);
    const IsamError init = InitInstanceRegistry(0, 3);
    ASSERT_TRUE(init == kErrNone || init == kErrAlreadyStarted) << init;
    StopAndUnregister();  // whatever an earlier test left running
    ASSERT_EQ(StartIsam(6, 250, 8), kErrNone);
    spec_.fileName = "Schema";
    spec_.recordLength = 64;
    spec_.indexCount = 1;
    spec_.indexes = kIndexes;
    ASSERT_EQ(CreateIsamFiles(&spec_), kErrNone);
    // The set stays open after its creation; its index is addressed as data_ + 1.
    data_ = spec_.openFileNumber;
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT stopped SetUp, perhaps before a set was open.
    if (spec_.openFileNumber >= 0) CloseIsamFiles(&spec_);
    StopAndUnregister();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // Slot k as stored on disk, read through the public resource call.
  DefinitionDirectory Directory(Bytes* image = nullptr) {
    Bytes target(8, 0);
    le::Store32(&target[0], kDefinitionResourceType);
    le::Store32(&target[4], kDefinitionResourceNumber);
    Bytes buffer(8192, 0);
    // Mode bit 0x01 is clear, so the read takes no lock on the resource.
    const std::uint64_t pos =
        GetResource(data_, target.data(), buffer.data(), static_cast<std::int32_t>(buffer.size()), 2);
    EXPECT_NE(pos, 0U);
    DefinitionDirectory dir;
    EXPECT_EQ(DecodeDefinitionImage(buffer, dir), kErrNone);
    if (image != nullptr) *image = buffer;
    return dir;
  }

  Bytes Slot(int slot) {
    Bytes image;
    const DefinitionDirectory dir = Directory(&image);
    const DefinitionSlot& s = dir.slots[static_cast<std::size_t>(slot)];
    // Offsets count from the start of the image. Only the used bytes are copied, not the reserved
    // ones, so an unused slot gives an empty vector.
    return Bytes(image.begin() + s.offset, image.begin() + s.offset + s.used);
  }

  // Inside the engine, as the condition compiler and key build are.
  template <class Fn>
  void Inside(Fn fn) {
    // The parameter fn does not hide the namespace in fn::kFirstIsamRecord, since a name before ::
    // is looked up among namespaces and types only. An ASSERT that fails in the passed lambda
    // leaves the lambda, not the test.
    GatedCall(fn::kFirstIsamRecord, [&] { fn(); });
  }

  static std::string StatusLog() {
    std::ifstream in("ISAMSTAT.LOG");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  IsamFileSpec spec_;
  std::int16_t data_ = -1;
  fs::path previous_;
  fs::path dir_;
};

TEST_F(SchemaStoreTest, StoresBothSlotsAndTheInMemorySchema) {
  ASSERT_EQ(PutRecordSchema(data_, kExample, 6), kErrNone);
  // The header takes 16 bytes: delimiter at 2, pad byte at 3, total length 40 at 4, the field
  // count at 8 and again at 12. Four bytes per field follow, length and then type.
  const Bytes types = {
      2, 8, 0,  0x20, 40, 0, 0,  0, 6, 0, 0,  0, 6, 0, 0,  0, 4, 0, 51, 0,
      4, 0, 59, 0,    4,  0, 51, 0, 2, 0, 41, 0, 2, 0, 41, 0, 4, 0, 75, 0,
  };
  EXPECT_EQ(Slot(kSchemaTypesSlot), types);
  const Bytes names = Slot(kSchemaNamesSlot);
  ASSERT_EQ(names.size(), 11U + 8 + 11 + 8 + 6 + 9);
  EXPECT_EQ(names[0], 11);  // "AccountID": 9 characters + 2
  EXPECT_EQ(std::string(names.begin() + 1, names.begin() + 10), "AccountID");
  EXPECT_EQ(names[10], 0);

  Inside([&] {
    const std::span<const std::uint8_t> loaded = LoadedSchema(data_);
    EXPECT_EQ(Bytes(loaded.begin(), loaded.end()), types);
    FieldList list;
    ASSERT_EQ(ReadFieldListInside(data_, list), kErrNone);
    EXPECT_EQ(list.FindField("balance"), 5);
    EXPECT_EQ(list.fields()[5].fieldOffset, 16U);
  });

  // The condition language finds the fields at once, regardless of case.
  EXPECT_EQ(SetIndexCondition(static_cast<std::int16_t>(data_ + 1), "balance == 0 && billid != 3"), kErrNone);
  // A name has to match in full; a prefix does not find the field.
  EXPECT_NE(SetIndexCondition(static_cast<std::int16_t>(data_ + 1), "Balanc == 0"), kErrNone);

  // The schema is the data file's again after a reopen.
  ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  ASSERT_EQ(OpenIFile(&spec_), kErrNone);
  data_ = spec_.openFileNumber;
  Inside([&] {
    const std::span<const std::uint8_t> loaded = LoadedSchema(data_);
    EXPECT_EQ(Bytes(loaded.begin(), loaded.end()), types);
  });
}

TEST_F(SchemaStoreTest, SecondSchemaReusesTheSlotOrMovesIt) {
  ASSERT_EQ(PutRecordSchema(data_, kExample, 6), kErrNone);
  const DefinitionDirectory first = Directory();
  const DefinitionSlot types = first.slots[kSchemaTypesSlot];
  EXPECT_EQ(types.reserved, 40);

  // Not larger: written in place.
  ASSERT_EQ(PutRecordSchema(data_, kExample, 5), kErrNone);
  // Six fields took 16 + 6 * 4 = 40 bytes and five take 36, so the types slot keeps its offset.
  // The names shrink as well, by the 9 bytes of Balance, and the used length of the whole resource
  // stays as it was.
  const DefinitionDirectory second = Directory();
  EXPECT_EQ(second.slots[kSchemaTypesSlot].offset, types.offset);
  EXPECT_EQ(second.slots[kSchemaTypesSlot].used, 36);
  EXPECT_EQ(second.usedLength, first.usedLength);

  // Larger: appended at the used length.
  FieldSpec more[8];
  // Fields 6 and 7 repeat AccountID and Amount; duplicate names are accepted.
  for (int i = 0; i < 8; ++i) more[i] = kExample[i % 6];
  ASSERT_EQ(PutRecordSchema(data_, more, 8), kErrNone);
  const DefinitionDirectory third = Directory();
  // The types slot itself starts at the old end. The names grow too, from 53 to 72 bytes, so they
  // must not be appended before the types.
  EXPECT_EQ(third.slots[kSchemaTypesSlot].offset, second.usedLength);
  EXPECT_EQ(third.slots[kSchemaTypesSlot].used, 48);
  Inside([&] { EXPECT_EQ(LoadedSchema(data_).size(), 48U); });
}

TEST_F(SchemaStoreTest, RefusalsStoreNothing) {
  // The first field is valid, but type 144 has no width of its own. The refusal at the second
  // field must leave both slots unwritten.
  const FieldSpec noLength[] = {{"ID", 0, 51, 0}, {"Name", 0, 144, 0}};
  EXPECT_EQ(PutRecordSchema(data_, noLength, 2), kErrFieldLengthRequired);
  EXPECT_EQ(Directory().slots[kSchemaTypesSlot].used, 0);
  EXPECT_EQ(Directory().slots[kSchemaNamesSlot].used, 0);
  Inside([&] { EXPECT_TRUE(LoadedSchema(data_).empty()); });

  EXPECT_EQ(PutRecordSchema(data_ + 1, kExample, 6), kErrWrongFileKind);
  EXPECT_NE(PutRecordSchema(100, kExample, 6), kErrNone);
  EXPECT_EQ(PutRecordSchema(data_, nullptr, 3), kErrSpecMissing);

  IsamError fromStranger = 0;
  // The engine was started by the test's thread; a new thread has no instance, even though the
  // file set is open. The join comes before fromStranger is read.
  std::thread([&] { fromStranger = PutRecordSchema(data_, kExample, 6); }).join();
  EXPECT_EQ(fromStranger, kErrNoInstance);
  EXPECT_EQ(Directory().slots[kSchemaTypesSlot].used, 0);
}

TEST_F(SchemaStoreTest, NewSchemaKeepsThePreviousDelimiterAndPadByte) {
  // A schema written by another writer, with its own delimiter and pad byte.
  const FieldSpec two[] = {{"Code", 0, 146, 0}, {"ID", 0, 51, 0}};
  Bytes foreign;
  ASSERT_EQ(BuildSchemaTypesImage(two, '|', '.', foreign), kErrNone);
  Inside([&] {
    // Writes the slot directly, so the in-memory schema has to be loaded from it in a second step.
    // PutRecordSchema has no parameter for the delimiter and pad byte; here they can only come
    // from this earlier schema.
    ASSERT_EQ(WriteDefinitionSlotInside(data_, kSchemaTypesSlot, foreign), kErrNone);
    ASSERT_EQ(LoadRecordSchemaInside(data_), kErrNone);
  });
  ASSERT_EQ(PutRecordSchema(data_, kExample, 6), kErrNone);
  const Bytes stored = Slot(kSchemaTypesSlot);
  ASSERT_GE(stored.size(), 4U);
  EXPECT_EQ(stored[2], '|');
  EXPECT_EQ(stored[3], '.');
}

TEST_F(SchemaStoreTest, DamagedStoredSchemaIsNotLoaded) {
  ASSERT_EQ(PutRecordSchema(data_, kExample, 6), kErrNone);
  Bytes damaged = Slot(kSchemaTypesSlot);
  damaged[8] = 7;  // the two counts disagree
  Inside([&] {
    // The slot write does not check the schema's contents, so the damaged image is stored. The
    // load refuses it and also drops the good schema that was in memory.
    ASSERT_EQ(WriteDefinitionSlotInside(data_, kSchemaTypesSlot, damaged), kErrNone);
    EXPECT_EQ(LoadRecordSchemaInside(data_), kErrBadSchemaImage);
    EXPECT_TRUE(LoadedSchema(data_).empty());
    FieldList list;
    EXPECT_EQ(ReadFieldListInside(data_, list), kErrBadSchemaImage);
  });
  EXPECT_NE(StatusLog().find("Corrupt record schema"), std::string::npos) << StatusLog();
  // Closing and reopening does not bring it back, nor does it fail the open.
  ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  ASSERT_EQ(OpenIFile(&spec_), kErrNone);
  data_ = spec_.openFileNumber;
  Inside([&] { EXPECT_TRUE(LoadedSchema(data_).empty()); });
}

TEST_F(SchemaStoreTest, ReadOnlyOrSharedFileRefusesTheSchema) {
  ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  for (const std::uint16_t mode : {storage::kModeReadOnly, storage::kModeShared}) {
    spec_.dataFileMode = mode;
    ASSERT_EQ(OpenIFile(&spec_), kErrNone) << mode;
    data_ = spec_.openFileNumber;
    EXPECT_EQ(PutRecordSchema(data_, kExample, 6), kErrNeedsFileAlone) << mode;
    ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  }
  spec_.dataFileMode = 0;
  ASSERT_EQ(OpenIFile(&spec_), kErrNone);
  data_ = spec_.openFileNumber;
  EXPECT_EQ(Directory().slots[kSchemaTypesSlot].used, 0);
}

TEST_F(SchemaStoreTest, FileWithoutDefinitionResourceOpensWithoutSchema) {
  ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  IsamFileSpec bare = spec_;
  bare.fileName = "Bare";
  bare.dataFileMode = kModeNoDefinitionResource;
  ASSERT_EQ(CreateIsamFiles(&bare), kErrNone);
  ASSERT_EQ(CloseIsamFiles(&bare), kErrNone);
  // The bit is given at creation only; the open uses mode 0 and has to cope with the absent
  // resource.
  bare.dataFileMode = 0;
  ASSERT_EQ(OpenIFile(&bare), kErrNone);
  data_ = bare.openFileNumber;
  Inside([&] {
    EXPECT_TRUE(LoadedSchema(data_).empty());
    FieldList list;
    // Having no schema at all gives the same error as a damaged one.
    EXPECT_EQ(ReadFieldListInside(data_, list), kErrBadSchemaImage);
    // Starts non-empty, so that the result shows the vector was cleared.
    Bytes names = {1};
    EXPECT_EQ(ReadFieldNamesInside(data_, names), kErrNone);
    EXPECT_TRUE(names.empty());
  });
  // Created with bit 0x0800 the file has no resource anchor either: the
  // schema cannot be stored, and none is taken on.
  EXPECT_EQ(PutRecordSchema(data_, kExample, 6), kErrNoAnchor);
  Inside([&] { EXPECT_TRUE(LoadedSchema(data_).empty()); });
  // TearDown closes only spec_, so the test closes this set itself.
  EXPECT_EQ(CloseIsamFiles(&bare), kErrNone);
}

}  // namespace
}  // namespace isam
