#include "isam/key_assembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "isam/instance.h"
#include "storage/errors.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "isam/schema.h"
#include "platform/le.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the key of one segment of `mode` over the whole of `field`.
Bytes KeyOf(const Bytes& field, std::int16_t mode, const KeyAssemblyInput* base = nullptr) {
  KeySegmentSpec seg{0, static_cast<std::uint16_t>(field.size()), mode};
  KeyAssemblyInput in = base != nullptr ? *base : KeyAssemblyInput{};
  in.segments = std::span(&seg, 1);
  Bytes key(field.size() + 8, 0xEE);
  int len = -1;
  EXPECT_EQ(AssembleKey(in, field, 0, key, len), kErrNone);
  key.resize(static_cast<std::size_t>(len));
  return key;
}

Bytes DoubleBytes(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes b(8);
  le::Store64(b.data(), bits);
  return b;
}

TEST(KeyAssembly, SegmentModeVectors) {
  struct Case {
    const char* what;
    std::int16_t mode;
    Bytes field;
    Bytes key;
  } cases[] = {
      {"unsigned 0x102", 1, {0x02, 0x01, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x02}},
      {"serial as unsigned", 3, {0x05, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x05}},
      {"signed -1", 8, {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF}},
      {"signed 1", 8, {0x01, 0x00, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x01}},
      {"raw", 0, {0x61, 0xFE, 0x00}, {0x61, 0xFE, 0x00}},
      {"raw 7", 7, {0x61, 0x7B}, {0x61, 0x7B}},
      {"upper case a..z only", 2, {'a', 'z', '{', '`', 'Q', 0xE4}, {'A', 'Z', '{', '`', 'Q', 0xE4}},
      {"descending unsigned", 1 | 0x10, {0x02, 0x01}, {0xFE, 0xFD}},
      {"packed, small first byte", 6, {0x05, 0x12}, {0xF5, 0x12}},
      {"packed, large first byte", 6, {0x23, 0x10}, {0x06, 0x89}},
      {"prefixed text", 11, {0x03, 0x00, 'a', 'b', 'c', 'x', 'y'}, {'a', 'b', 'c', 0, 0, 0, 0}},
      {"prefixed text cut to room", 11, {0x09, 0x00, 'a', 'b'}, {'a', 'b', 0, 0}},
      {"zero filled", 0x100, {0x11, 0x22, 0x33}, {68, 0, 0}},
      {"pad front", 0x40, {'a', 'b', ' ', 0}, {'b', 'a', ' ', ' '}},
      {"upper, pad front, descending", 2 | 0x40 | 0x10, {'a', ' '},
       {static_cast<std::uint8_t>(~'A'), static_cast<std::uint8_t>(~' ')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(c.field, c.mode), c.key) << c.what;
  }
}

// Integer segments of every width from 1 to 9 bytes turn around whole (the
// widths of 2, 4 and 8 bytes take a shorter road to the same bytes).
TEST(KeyAssembly, IntegerSegmentsOfEveryWidthTurnAround) {
  for (std::size_t n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    Bytes field;
    for (std::size_t i = 0; i < n; ++i) field.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
    const Bytes reversed(field.rbegin(), field.rend());
    EXPECT_EQ(KeyOf(field, 1), reversed);
    Bytes signedKey = reversed;
    signedKey[0] ^= 0x80;
    EXPECT_EQ(KeyOf(field, 8), signedKey);
  }
}

TEST(KeyAssembly, KeyOrderMatchesValueOrder) {
  const double doubles[] = {-2.0, -1.0, 0.0, 1.0, 2.5};
  for (std::size_t i = 0; i + 1 < std::size(doubles); ++i) {
    EXPECT_LT(KeyOf(DoubleBytes(doubles[i]), 9), KeyOf(DoubleBytes(doubles[i + 1]), 9))
        << doubles[i] << " before " << doubles[i + 1];
  }
  const std::int32_t ints[] = {-70000, -1, 0, 1, 300};
  for (std::size_t i = 0; i + 1 < std::size(ints); ++i) {
    Bytes a(4), b(4);
    le::Store32(a.data(), static_cast<std::uint32_t>(ints[i]));
    le::Store32(b.data(), static_cast<std::uint32_t>(ints[i + 1]));
    EXPECT_LT(KeyOf(a, 8), KeyOf(b, 8));
  }
  // Positive doubles get the sign bit set; negative ones are inverted whole.
  EXPECT_EQ(KeyOf(DoubleBytes(1.0), 9), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(KeyOf(DoubleBytes(-1.0), 9), (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(KeyAssembly, CollatingTableAppliesLowByte) {
  std::vector<std::uint16_t> table(256);
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(0x100 + 255 - i);
  KeyAssemblyInput in;
  in.collatingTable = table;
  EXPECT_EQ(KeyOf({0x00, 0x10}, 0x20, &in), (Bytes{0xFF, 0xEF}));
  // Without a table the bit changes nothing.
  EXPECT_EQ(KeyOf({0x00, 0x10}, 0x20), (Bytes{0x00, 0x10}));
}

TEST(KeyAssembly, SegmentsConcatenateWithDuplicateSuffix) {
  // The converter's date index: a 4-byte date and a 6-byte field, duplicates
  // in a huge file: 10 key bytes then the position, most significant first.
  Bytes record(32, 0);
  le::Store32(record.data() + 4, 0x00012345);
  for (int i = 0; i < 6; ++i) record[static_cast<std::size_t>(10 + i)] = static_cast<std::uint8_t>(0x31 + i);
  const KeySegmentSpec segs[] = {{4, 4, 1}, {10, 6, 0}, {-1, 0, 0}, {0, 4, 1}};
  KeyAssemblyInput in;
  in.segments = segs;
  in.duplicates = true;
  in.huge = true;
  Bytes key(18, 0xEE);
  int len = 0;
  ASSERT_EQ(AssembleKey(in, record, 0x0000000102030405ULL, key, len), kErrNone);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(key, (Bytes{0x00, 0x01, 0x23, 0x45, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                        0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}));

  in.huge = false;
  Bytes small(14, 0xEE);
  ASSERT_EQ(AssembleKey(in, record, 0x0A0B0C0DULL, small, len), kErrNone);
  EXPECT_EQ(Bytes(small.begin() + 10, small.end()), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
}

// A caller's target key, given as the segments' bytes one after the other,
// comes out as the key a record with those bytes gets, with the suffix
// filled by the bound asked for.
TEST(KeyAssembly, TargetKeyTransformsEachSegmentAndFillsTheSuffix) {
  const KeySegmentSpec segs[] = {{20, 4, 1}, {0, 4, 8}, {9, 3, 2 | 0x10}, {-1, 0, 0}};
  KeyAssemblyInput in;
  in.segments = segs;
  in.duplicates = true;
  struct Case {
    const char* what;
    bool huge;
    std::uint64_t position;
    Bytes suffix;
  } cases[] = {
      {"low bound, 4-byte positions", false, 0, {0, 0, 0, 0}},
      {"high bound, 4-byte positions", false, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"high bound, huge file", true, ~std::uint64_t{0}, Bytes(8, 0xFF)},
      {"a position, huge file", true, 0x0000000102030405ULL, {0, 0, 0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in.huge = c.huge;
    // 0x00000102 unsigned, -1 signed, "ab{" upper case and descending.
    Bytes key = {0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', '{'};
    key.resize(11 + c.suffix.size(), 0xEE);
    int len = 0;
    ASSERT_EQ(TransformKey(in, key, c.position, len), kErrNone);
    EXPECT_EQ(len, static_cast<int>(key.size()));
    const std::uint8_t transformed[] = {0x00,
                                        0x00,
                                        0x01,
                                        0x02,
                                        0x7F,
                                        0xFF,
                                        0xFF,
                                        0xFF,
                                        static_cast<std::uint8_t>(~'A'),
                                        static_cast<std::uint8_t>(~'B'),
                                        static_cast<std::uint8_t>(~'{')};
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 11), Bytes(std::begin(transformed), std::end(transformed)));
    EXPECT_EQ(Bytes(key.begin() + 11, key.end()), c.suffix);

    // The same bytes in a record at their segments' offsets assemble the same key.
    Bytes record(32, 0);
    const Bytes fields = {0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', '{'};
    std::copy(fields.begin(), fields.begin() + 4, record.begin() + 20);
    std::copy(fields.begin() + 4, fields.begin() + 8, record.begin());
    std::copy(fields.begin() + 8, fields.end(), record.begin() + 9);
    Bytes assembled(key.size(), 0xEE);
    ASSERT_EQ(AssembleKey(in, record, c.position, assembled, len), kErrNone);
    EXPECT_EQ(assembled, key);
  }
  // Too short for the segments and the suffix; a refused mode.
  Bytes shortKey(12, 0);
  int len = 0;
  EXPECT_EQ(TransformKey(in, shortKey, 0, len), kErrKeyLengthMismatch);
  const KeySegmentSpec refused[] = {{0, 4, 0x80}};
  in.segments = refused;
  EXPECT_EQ(TransformKey(in, shortKey, 0, len), kErrSegmentMode0080);
}

TEST(KeyAssembly, NullKeyTestSeesUntransformedBytes) {
  const KeySegmentSpec seg[] = {{0, 4, 8}};
  KeyAssemblyInput in;
  in.segments = seg;
  in.nullKeyMode = 1;
  in.emptyChar = 0;
  Bytes key(4);
  int len = -1;
  // All zero: no key, although mode 8 would have made 80 00 00 00.
  EXPECT_EQ(AssembleKey(in, Bytes{0, 0, 0, 0}, 0, key, len), kErrNone);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(AssembleKey(in, Bytes{0, 1, 0, 0}, 0, key, len), kErrNone);
  EXPECT_EQ(len, 4);
  // Another null-key mode never suppresses a key.
  in.nullKeyMode = 2;
  EXPECT_EQ(AssembleKey(in, Bytes{0, 0, 0, 0}, 0, key, len), kErrNone);
  EXPECT_EQ(len, 4);
  // The empty character counts, not zero.
  in.nullKeyMode = 1;
  in.emptyChar = ' ';
  EXPECT_EQ(AssembleKey(in, Bytes{' ', ' ', ' ', ' '}, 0, key, len), kErrNone);
  EXPECT_EQ(len, 0);
}

TEST(KeyAssembly, SerialBytesSegmentReadsTheSerialField) {
  Bytes record{9, 9, 0x07, 0x01, 0, 0, 9};
  const KeySegmentSpec seg[] = {{0, 4, 0x101}};
  KeyAssemblyInput in;
  in.segments = seg;
  Bytes key(4);
  int len = 0;
  EXPECT_EQ(AssembleKey(in, record, 0, key, len), kErrBadSegmentMode);  // no serial segment
  in.serialOffset = 2;
  in.serialLength = 4;
  ASSERT_EQ(AssembleKey(in, record, 0, key, len), kErrNone);
  EXPECT_EQ(key, (Bytes{0, 0, 0x01, 0x07}));
}

// A record's key and a caller's target key go through the same segment
// checks; only the record's bounds are the assembly's own.
TEST(KeyAssembly, Errors) {
  struct Case {
    const char* what;
    KeySegmentSpec seg;
    std::size_t recordLength;
    IsamError err;
    IsamError targetErr;  // TransformKey's answer for the segment
  } cases[] = {
      {"one byte past the end", {9, 2, 1}, 10, kErrSegmentBeyondRecord, kErrNone},
      {"ends at the end", {8, 2, 1}, 10, kErrNone, kErrNone},
      {"negative offset", {-2, 2, 1}, 10, kErrSegmentBeyondRecord, kErrNone},
      {"prefixed text of 2 bytes", {0, 2, 11}, 10, kErrPrefixedSegmentShort, kErrPrefixedSegmentShort},
      {"mode bit 0x80", {0, 2, 0x81}, 10, kErrSegmentMode0080, kErrSegmentMode0080},
      {"mode 4", {0, 2, 4}, 10, kErrBadSegmentMode, kErrBadSegmentMode},
      {"mode 10", {0, 2, 10}, 10, kErrBadSegmentMode, kErrBadSegmentMode},
      {"schema mode without a schema", {0, 2, 12}, 10, kErrConditionNeedsSchema, kErrConditionNeedsSchema},
      {"longer than the key buffer", {0, 17, 1}, 20, kErrKeyLengthMismatch, kErrKeyLengthMismatch},
  };
  for (const Case& c : cases) {
    KeyAssemblyInput in;
    in.segments = std::span(&c.seg, 1);
    Bytes record(c.recordLength, 1), key(16);
    int len = -1;
    EXPECT_EQ(AssembleKey(in, record, 0, key, len), c.err) << c.what;
    if (c.err != kErrNone) {
      EXPECT_EQ(len, 0) << c.what;
    }
    EXPECT_EQ(TransformKey(in, key, 0, len), c.targetErr) << c.what;
  }
}

TEST(KeyAssembly, SchemaSegmentsTakeTheirTransformationFromTheFieldType) {
  // Fields: 0 code 51 at 0 (4 bytes), 1 code 41 at 4 (2), 2 code 144 at 6
  // (6 bytes), 3 code 103 at 16 (aligned to 8).
  FieldSpec fields[4];
  const std::int16_t types[] = {51, 41, 144, 103};
  for (int i = 0; i < 4; ++i) fields[i].fieldType = types[i];
  fields[2].fieldLength = 6;
  Bytes schema;
  ASSERT_EQ(BuildSchemaTypesImage(fields, 0, ' ', schema), kErrNone);
  Bytes record(24, 0);
  le::Store32(record.data(), static_cast<std::uint32_t>(-2));
  le::Store16(record.data() + 4, 0x0102);
  std::memcpy(record.data() + 6, "ab", 2);
  KeyAssemblyInput base;
  base.schemaTypes = schema;
  struct Case {
    const char* what;
    KeySegmentSpec seg;
    Bytes key;
  } cases[] = {
      {"signed field: mode 8", {0, 4, 12}, {0x7F, 0xFF, 0xFF, 0xFE}},
      {"unsigned field: mode 1", {1, 2, 14}, {0x01, 0x02}},
      {"text as it is", {2, 4, 12}, {'a', 'b', 0, 0}},
      {"text upper case", {2, 6, 13}, {'A', 'B', 0, 0, 0, 0}},
      {"text longer segment zero-filled", {2, 8, 15}, {'A', 'B', 0, 0, 0, 0, 0, 0}},
      {"descending modifier kept", {1, 2, 12 | 0x10}, {0xFE, 0xFD}},
  };
  for (const Case& c : cases) {
    KeyAssemblyInput in = base;
    in.segments = std::span(&c.seg, 1);
    Bytes key(16, 0xEE);
    int len = 0;
    ASSERT_EQ(AssembleKey(in, record, 0, key, len), kErrNone) << c.what;
    key.resize(static_cast<std::size_t>(len));
    EXPECT_EQ(key, c.key) << c.what;
  }
  const KeySegmentSpec beyond{4, 2, 12};
  base.segments = std::span(&beyond, 1);
  Bytes key(16);
  int len = 0;
  EXPECT_EQ(AssembleKey(base, record, 0, key, len), kErrSchemaFieldRange);
}

TEST(KeyAssembly, SetUpModeCheck) {
  struct Case {
    std::int16_t mode;
    IsamError err;
  } cases[] = {
      {0, kErrNone}, {1, kErrNone}, {3, kErrNone}, {8, kErrNone}, {9, kErrNone}, {11, kErrNone},
      {1 | 0x10 | 0x20 | 0x40, kErrNone}, {0x100, kErrNone}, {0x101, kErrNone},
      {0x201, kErrSegmentMode0200}, {0x81, kErrSegmentMode0080}, {5, kErrBadSegmentMode},
      {15, kErrNone}, {0x102, kErrBadSegmentMode}, {0x401, kErrBadSegmentMode},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckSegmentMode(c.mode), c.err) << c.mode;
}

}  // namespace
}  // namespace isam

namespace isam {
namespace {

// The public operation on an open set: unchanged under the start's user
// profile (bit 0x0001), transformed without it.
class TargetKeyTest : public testing::EngineTest {};

TEST_F(TargetKeyTest, TransformTargetKeyFollowsTheUserProfile) {
  const KeySegmentSpec byId[] = {{4, 4, 1}};
  const KeySegmentSpec byAmount[] = {{8, 4, 8}};
  IsamIndexSpec indexes[] = {
      {4, 0, 0, 0, 0, 1, byId, "IdKey", nullptr, nullptr, nullptr},
      {8, 0, 1, 0, 0, 1, byAmount, "AmountKey", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec;
  spec.fileName = "T";
  spec.recordLength = 32;
  spec.dataExtendSize = 4096;
  spec.dataFileMode = 3;
  spec.indexCount = 2;
  spec.indexExtendSize = 4096;
  spec.indexFileMode = 3;
  spec.indexes = indexes;
  ASSERT_EQ(CreateIsamFiles(&spec), 0);  // default create blocks: 4-byte positions
  const auto d = spec.openFileNumber;

  std::uint8_t id[4] = {0x02, 0x01, 0x00, 0x00};
  ASSERT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), id, 0), 0);
  EXPECT_EQ(Bytes(id, id + 4), (Bytes{0x02, 0x01, 0x00, 0x00}));  // profile 0x21: as given

  FindInstance({})->userProfile = 0;
  ASSERT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), id, 0), 0);
  EXPECT_EQ(Bytes(id, id + 4), (Bytes{0x00, 0x00, 0x01, 0x02}));
  std::uint8_t amount[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 2), amount, 0xFFFFFFFF), 0);
  EXPECT_EQ(Bytes(amount, amount + 8), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  EXPECT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), nullptr, 0), kErrNullBuffer);
  EXPECT_EQ(TransformTargetKey(static_cast<std::int16_t>(d), id, 0), kErrWrongFileKind);
  EXPECT_EQ(TransformTargetKey(1000, id, 0), kErrIndexOutOfRange);
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
  EXPECT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), id, 0), kErrNotOpen);
  FindInstance({})->userProfile = kStartUserProfile;
}

}  // namespace
}  // namespace isam
