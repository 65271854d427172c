/*
 * Checks the record schema code on plain byte vectors, with no engine or file involved. Field
 * specs are turned into a types image and a names image, FieldList::Decode reads the pair back
 * into fields with offsets and names, and LocateFields places fields in a given record from the
 * types image alone. The two type-code tests at the start cover the widths and the alignment that
 * the later offsets rest on. Refusals are checked along with what they leave in the output.
 */
#include "isam/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/field_types.h"
#include "platform/le.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FieldTypes, WidthsRequiredLengthsAndKeyModes) {
  struct Case {
    int code;
    std::uint16_t given;
    IsamError err;
    std::uint16_t width;
    std::int16_t keyMode;
  };
  // The low three bits of a code are its class. Where a code of class 1, 3 or 7 has a width of its
  // own here, it is 2, 4 or 8 bytes: 51 is 6 * 8 + 3, so 4 bytes. Code 177, of class 1, has none
  // and needs a given length.
  const Case cases[] = {
      {8, 0, kErrNone, 1, 0},
      {16, 0, kErrNone, 1, 8},
      {24, 0, kErrNone, 1, 0},
      {33, 0, kErrNone, 2, 8},
      {41, 0, kErrNone, 2, 1},
      {51, 0, kErrNone, 4, 8},
      {59, 0, kErrNone, 4, 1},
      {75, 0, kErrNone, 4, 1},
      {83, 0, kErrNone, 4, 1},
      {91, 0, kErrNone, 4, 9},
      {103, 0, kErrNone, 8, 9},
      {104, 0, kErrNone, 19, 11},
      {143, 0, kErrNone, 8, 8},
      {231, 0, kErrNone, 8, 8},
      {239, 0, kErrNone, 8, 1},
      {144, 0, kErrFieldLengthRequired, 0, 0},
      {144, 71, kErrNone, 71, 0},
      {128, 0, kErrFieldLengthRequired, 0, 0},
      {120, 0, kErrFieldLengthRequired, 0, 1},
      {177, 0, kErrFieldLengthRequired, 0, kKeyModeRefused},
      {176, 0, kErrNone, 0, kKeyModeRefused},
      {146, 0, kErrNone, 0, 0},
      {226, 0, kErrNone, 0, 8},
      {0, 0, kErrNone, 0, 0},  // 0 is 146
      {240, 0, kErrNone, 0, kKeyModeUnlisted},
      {0x133, 0, kErrNone, 4, 8},  // low byte 51
  };
  for (const Case& c : cases) {
    std::uint16_t width = 0xEEEE;
    EXPECT_EQ(StoredFieldWidth(c.code, c.given, width), c.err) << "code " << c.code;
    if (c.err == kErrNone) {
      EXPECT_EQ(width, c.width) << "code " << c.code;
    }
    // The key mode is checked for the rows with an error too. StoredTypeCode first maps the code
    // to one byte, 0x133 to 51 and 0 to 146.
    EXPECT_EQ(FieldTypeOf(StoredTypeCode(c.code)).keyMode, c.keyMode) << "code " << c.code;
  }
  EXPECT_EQ(StoredTypeCode(0), 146);
  EXPECT_EQ(FieldTypeOf(103).value, FieldValueKind::kFloat8);
  EXPECT_EQ(FieldTypeOf(102).value, FieldValueKind::kNone);  // same family, no condition value
}

TEST(FieldTypes, PlacementRule) {
  struct Case {
    std::uint32_t offset;
    int code;
    int alignment;
    std::uint32_t placed;
  };
  // For classes 1, 3, 5, 6 and 7 the offset goes up to the next multiple of class + 1, limited by
  // the alignment: code 51 at offset 13 gives 16, and code 103 with alignment 4 counts in fours
  // instead of eights. An offset that is already a multiple stays.
  const Case cases[] = {
      {12, 41, 8, 12},                                       // a 2-byte field after a 4-byte field at 8
      {36, 103, 8, 40},                                      // class 7 to a multiple of 8
      {13, 41, 8, 14},  {13, 51, 8, 16},  {13, 144, 8, 13},  // classes 1, 3, 0
      {13, 146, 8, 13},                                      // class 2: no alignment
      {13, 68, 8, 16},                                       // class 4: the schema's alignment
      {13, 69, 8, 18},                                       // class 5: mask 5, next multiple of 6
      {13, 70, 8, 14},                                       // class 6: mask 6, next multiple of 7
      {13, 103, 4, 16},                                      // class 7 limited by an alignment of 4 to mask 3
      {13, 103, 1, 13}, {13, 103, 0, 13},                    // alignment 1 (and a stored 0) never align
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignFieldOffset(c.offset, c.code, c.alignment), c.placed)
        << "offset " << c.offset << " code " << c.code << " alignment " << c.alignment;
  }
}

// The design's example: types 51, 59, 51, 41, 41, 75.
const FieldSpec kExample[] = {
    {"AccountID", 0, 51, 0}, {"Amount", 0, 59, 0}, {"PatientID", 0, 51, 0},
    {"BillID", 0, 41, 0},    {"Type", 0, 41, 0},   {"Balance", 0, 75, 0},
};

TEST(SchemaImages, TypesImageBytes) {
  Bytes image;
  ASSERT_EQ(BuildSchemaTypesImage(kExample, kDefaultDelimiter, kDefaultPadByte, image), kErrNone);
  const Bytes expected = {
      2, 8, 0,  0x20, 40, 0, 0,  0, 6, 0, 0,  0, 6, 0, 0,  0,  // header: length 16 + 4 * 6
      4, 0, 51, 0,    4,  0, 59, 0, 4, 0, 51, 0, 2, 0, 41, 0, 2, 0, 41, 0, 4, 0, 75, 0,
  };
  EXPECT_EQ(image, expected);

  // The previous schema's delimiter and pad byte are carried into the header;
  // a given length wins over the default width and code 0 is written as 146.
  const FieldSpec fields[] = {{"Name", 0, 144, 30}, {"Note", 0, 0, 0}, {"Flag", 0, 8, 3}};
  // The vector still holds the first image; the build has to replace it, giving 16 + 3 * 4 = 28
  // bytes, not append to it.
  ASSERT_EQ(BuildSchemaTypesImage(fields, 0x7C, 0x2E, image), kErrNone);
  const Bytes expected2 = {
      2, 8, 0x7C, 0x2E, 28, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 30, 0, 144, 0, 0, 0, 146, 0, 3, 0, 8, 0,
  };
  EXPECT_EQ(image, expected2);
}

TEST(SchemaImages, RequiredLengthMissingBuildsNothing) {
  const FieldSpec fields[] = {{"ID", 0, 51, 0}, {"Name", 0, 144, 0}};
  // The old contents show that a refused build does not touch the output, although the first field
  // was valid.
  Bytes image = {1, 2, 3};
  EXPECT_EQ(BuildSchemaTypesImage(fields, 0, 0x20, image), kErrFieldLengthRequired);
  EXPECT_EQ(image, (Bytes{1, 2, 3}));
}

TEST(SchemaImages, NamesImageBytes) {
  // A 10-character name takes 12 bytes; a field without a name takes 1.
  const FieldSpec fields[] = {{"PatientsID", 0, 51, 0}, {nullptr, 0, 8, 0}, {"", 0, 8, 0}, {"]X", 0, 8, 0}};
  Bytes image;
  ASSERT_EQ(BuildSchemaNamesImage(fields, image), kErrNone);
  // An entry's first byte counts itself, the characters and the closing zero, so "]X" takes 4
  // bytes. Null and empty names both become the single byte 1, without a zero.
  Bytes expected = {12, 'P', 'a', 't', 'i', 'e', 'n', 't', 's', 'I', 'D', 0, 1, 1, 4, ']', 'X', 0};
  EXPECT_EQ(image, expected);

  const FieldSpec unnamed[] = {{nullptr, 0, 8, 0}, {"", 0, 51, 0}};
  ASSERT_EQ(BuildSchemaNamesImage(unnamed, image), kErrNone);
  EXPECT_TRUE(image.empty());

  // One length byte has to hold the name's length + 2, so the longest name is 253 characters, an
  // entry of 255; one more would need 256. The strings must outlive the specs, which hold pointers
  // into them.
  const std::string longest(kMaxFieldNameLength, 'n');
  const std::string tooLong(kMaxFieldNameLength + 1, 'n');
  const FieldSpec longFields[] = {{longest.c_str(), 0, 8, 0}};
  ASSERT_EQ(BuildSchemaNamesImage(longFields, image), kErrNone);
  EXPECT_EQ(image.size(), 255U);
  EXPECT_EQ(image[0], 255);
  const FieldSpec tooLongFields[] = {{tooLong.c_str(), 0, 8, 0}};
  EXPECT_EQ(BuildSchemaNamesImage(tooLongFields, image), kErrDefinitionSlotTooBig);
}

TEST(FieldListTest, RoundTripWithOffsetsAndCaseInsensitiveNames) {
  Bytes types;
  Bytes names;
  ASSERT_EQ(BuildSchemaTypesImage(kExample, 0, 0x20, types), kErrNone);
  ASSERT_EQ(BuildSchemaNamesImage(kExample, names), kErrNone);
  FieldList list;
  ASSERT_EQ(FieldList::Decode(types, names, list), kErrNone);
  ASSERT_EQ(list.fields().size(), 6U);
  const std::uint32_t offsets[] = {0, 4, 8, 12, 14, 16};
  const std::uint16_t lengths[] = {4, 4, 4, 2, 2, 4};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(list.fields()[i].fieldOffset, offsets[i]) << i;
    EXPECT_EQ(list.fields()[i].fieldLength, lengths[i]) << i;
    EXPECT_EQ(list.fields()[i].fieldType, kExample[i].fieldType) << i;
    EXPECT_STREQ(list.fields()[i].fieldName, kExample[i].fieldName) << i;
  }
  for (std::uint8_t b : list.sentinel().reserved) EXPECT_EQ(b, 0xFF);
  // The sentinel's offset is the end of the last field: 16 + 4.
  EXPECT_EQ(list.sentinel().fieldOffset, 20U);
  EXPECT_EQ(list.FindField("balance"), 5);
  EXPECT_EQ(list.FindField("BILLID"), 3);
  EXPECT_EQ(list.FindField("Bill"), -1);

  // Moving the list keeps its names valid.
  FieldList moved = std::move(list);
  EXPECT_STREQ(moved.fields()[2].fieldName, "PatientID");

  // Without a names image every field is unnamed.
  ASSERT_EQ(FieldList::Decode(types, {}, list), kErrNone);
  EXPECT_EQ(list.fields()[0].fieldName, nullptr);
  EXPECT_EQ(list.FindField("AccountID"), -1);
}

TEST(FieldListTest, CorruptImagesAreRefused) {
  // Two fields make a types image of 16 + 2 * 4 = 24 bytes and a names image of 6. Each case below
  // spoils one of the two and leaves the other intact.
  const FieldSpec two[] = {{"A", 0, 51, 0}, {"B", 0, 8, 0}};
  Bytes types;
  Bytes names;
  ASSERT_EQ(BuildSchemaTypesImage(two, 0, 0x20, types), kErrNone);
  ASSERT_EQ(BuildSchemaNamesImage(two, names), kErrNone);  // 3 'A' 0 3 'B' 0
  struct Case {
    const char* what;
    Bytes types;
    Bytes names;
  };
  auto withTypes = [&](std::size_t at, std::uint8_t v) {
    Bytes b = types;
    b[at] = v;
    return b;
  };
  auto withNames = [&](std::size_t at, std::uint8_t v) {
    Bytes b = names;
    b[at] = v;
    return b;
  };
  const Case cases[] = {
      {"header cut", Bytes(types.begin(), types.begin() + 15), names},
      {"entries cut", Bytes(types.begin(), types.end() - 1), names},
      {"counts differ", withTypes(12, 3), names},
      {"count beyond the image",
       [&] {
         // Both counts are raised to 255, so that they still agree and the size has to refuse the
         // image.
         Bytes b = withTypes(8, 0xFF);
         b[12] = 0xFF;
         return b;
       }(),
       names},
      {"length disagrees", withTypes(4, 25), names},
      {"huge count",
       [&] {
         // Sets the top byte of both counts, making 0x40000002. In 32-bit arithmetic four times
         // that wraps to 8, and 16 + 8 = 24 would match the real size, so the count must be
         // checked without wrapping.
         Bytes b = withTypes(11, 0x40);
         b[15] = 0x40;
         return b;
       }(),
       names},
      {"name entry of length 0", types, withNames(0, 0)},
      {"name entry past the end", types, withNames(3, 9)},
      {"name without its zero", types, withNames(2, 'x')},
      {"fewer names than fields", types, Bytes(names.begin(), names.begin() + 3)},
  };
  for (const Case& c : cases) {
    FieldList list;
    EXPECT_EQ(FieldList::Decode(c.types, c.names, list), kErrBadSchemaImage) << c.what;
    EXPECT_TRUE(list.fields().empty()) << c.what;
  }
}

TEST(LocateFieldsTest, FixedVariableAndTruncatedFields) {
  // 51 at 0; 146 delimited text at 4; 41 aligned after it; 152 with a 1-byte
  // length; 144 fixed text of 6.
  const FieldSpec fields[] = {
      {"ID", 0, 51, 0}, {"Note", 0, 146, 0}, {"Code", 0, 41, 0}, {"Short", 0, 152, 0}, {"Name", 0, 144, 6},
  };
  Bytes types;
  ASSERT_EQ(BuildSchemaTypesImage(fields, '|', 0x20, types), kErrNone);
  // The record is 18 bytes long. Note ends at 7 with its delimiter, and Code, of class 1, moves up
  // to 8. Short and Name are of class 0 and follow without a gap.
  const Bytes record = {1,   0,   0,   0,   'a', 'b', '|',  // ID, "ab" + delimiter -> ends at 7
                        0,                                  // alignment to 8
                        5,   0,                             // Code at 8
                        3,   'x', 'y', 'z',                 // Short at 10: length 3
                        'N', 'a', 'm', 'e'};                // Name at 14: 6 bytes wanted, 4 present
  FieldLocation at[5];
  ASSERT_EQ(LocateFields(types, record, at), kErrNone);
  struct Expect {
    std::uint32_t offset, length, dataOffset, dataLength;
    bool truncated;
  };
  // offset and length cover the stored field with its delimiter or length byte, dataOffset and
  // dataLength the contents alone: Note takes 3 bytes for 2 of text, and Short's data starts at
  // 11, after its length byte. Name gets 18 - 14 = 4 of its 6 bytes.
  const Expect expect[] = {{0, 4, 0, 4, false},
                           {4, 3, 4, 2, false},
                           {8, 2, 8, 2, false},
                           {10, 4, 11, 3, false},
                           {14, 4, 14, 4, true}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(at[i].present) << i;
    EXPECT_EQ(at[i].offset, expect[i].offset) << i;
    EXPECT_EQ(at[i].length, expect[i].length) << i;
    EXPECT_EQ(at[i].dataOffset, expect[i].dataOffset) << i;
    EXPECT_EQ(at[i].dataLength, expect[i].dataLength) << i;
    EXPECT_EQ(at[i].truncated, expect[i].truncated) << i;
  }

  // A record that ends inside the delimited text: the text runs to the end,
  // the later fields have no place; a length prefix that claims more than
  // the record holds is cut.
  const Bytes shortRecord = {1, 0, 0, 0, 'a', 'b'};
  // The array still holds the places of the longer record, so the call has to clear present for
  // the fields that have none now.
  ASSERT_EQ(LocateFields(types, shortRecord, at), kErrNone);
  EXPECT_TRUE(at[1].present);
  EXPECT_TRUE(at[1].truncated);
  EXPECT_EQ(at[1].dataLength, 2U);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(at[i].present) << i;

  Bytes lying = record;
  lying[10] = 200;
  ASSERT_EQ(LocateFields(types, lying, at), kErrNone);
  EXPECT_TRUE(at[3].truncated);
  EXPECT_EQ(at[3].dataLength, 7U);
  EXPECT_EQ(at[3].offset + at[3].length, lying.size());
  // Short has used up the record from 10 to 18, so Name is absent rather than present with length
  // 0.
  EXPECT_FALSE(at[4].present);

  FieldLocation tooFew[4];
  EXPECT_EQ(LocateFields(types, record, tooFew), kErrBadSchemaImage);
}

// Fixed-width schemas are placed from the image and the record length: the
// answer follows either when it changes, also for an image changed in place.
TEST(LocateFieldsTest, FixedSchemaFollowsImageAndRecordLength) {
  const FieldSpec fields[] = {{"ID", 0, 51, 0}, {"Code", 0, 41, 0}, {"Name", 0, 144, 6}, {"Tail", 0, 24, 0}};
  Bytes types;
  ASSERT_EQ(BuildSchemaTypesImage(fields, 0, 0x20, types), kErrNone);
  const Bytes record(16, 0);
  FieldLocation at[4];
  // Folds each place into one number, offset * 100 + length: Code at 4 with 2 bytes gives 402. The
  // value 9999 marks a field that is not present.
  auto places = [&](std::span<const std::uint8_t> r) {
    std::vector<std::uint32_t> v;
    EXPECT_EQ(LocateFields(types, r, at), kErrNone);
    for (const FieldLocation& f : at) v.push_back(f.present ? f.offset * 100 + f.length : 9999);
    return v;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(places(record), (V{4, 402, 606, 1201}));
  EXPECT_EQ(places(record), (V{4, 402, 606, 1201}));
  // Nine bytes end within Name, which starts at 6 and keeps 3; Tail has no place.
  EXPECT_EQ(places(std::span(record).first(9)), (V{4, 402, 603, 9999}));
  EXPECT_EQ(places(record), (V{4, 402, 606, 1201}));
  // Entry 2 starts at byte 24 with its length. The image keeps its address and size, so places
  // remembered by those alone would be stale: Tail has to move from 12 to 9.
  le::Store16(types.data() + 16 + 2 * 4, 3);  // Name: 3 bytes, in the same image
  EXPECT_EQ(places(record), (V{4, 402, 603, 901}));
  FieldLocation tooFew[3];
  EXPECT_EQ(LocateFields(types, record, tooFew), kErrBadSchemaImage);
}

}  // namespace
}  // namespace isam
