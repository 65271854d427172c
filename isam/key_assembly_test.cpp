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
  // The field serves as the whole record, so the segment starts at offset 0 and has the field's
  // length.
  KeySegmentSpec seg{0, static_cast<std::uint16_t>(field.size()), mode};
  // `base` supplies settings such as a collating table. Its own segments are replaced, and the
  // span points at the local `seg`, so `in` must stay inside this function.
  KeyAssemblyInput in = base != nullptr ? *base : KeyAssemblyInput{};
  in.segments = std::span(&seg, 1);
  // Eight spare bytes leave room for the longest duplicate suffix. The resize below cuts the key
  // to the segment bytes, so a suffix would not be part of the result.
  Bytes key(field.size() + 8, 0xEE);
  int len = -1;
  EXPECT_EQ(AssembleKey(in, field, 0, key, len), kErrNone);
  key.resize(static_cast<std::size_t>(len));
  return key;
}

// Gives a double as the record holds it, least significant byte first whatever the host's byte
// order: 1.0 has the bits 3FF0000000000000 and becomes 00 00 00 00 00 00 F0 3F.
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
      {"upper, pad front, descending",
       2 | 0x40 | 0x10,
       {'a', ' '},
       {static_cast<std::uint8_t>(~'A'), static_cast<std::uint8_t>(~' ')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(c.field, c.mode), c.key) << c.what;
  }
}

// Upper-case text segments of 1 to 40 bytes over every byte value: the
// letters a..z lose 0x20, every other byte (those of 0x80 and above too) is
// kept, by AssembleKey, by the plan, and from the record straight into the
// key as in place under null-key mode.
TEST(KeyAssembly, UpperCaseTextOfEveryLengthAndByte) {
  for (std::uint16_t length = 1; length <= 40; ++length) {
    for (int start = 0; start < 256; start += length) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", first byte " << start);
      Bytes record(48);
      for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(static_cast<std::size_t>(start) + i);
      Bytes expected(record.begin() + 3, record.begin() + 3 + length);
      for (auto& b : expected) {
        if (b >= 'a' && b <= 'z') b = static_cast<std::uint8_t>(b - 0x20);
      }
      expected.resize(length + 4u, 0xEE);
      const KeySegmentSpec seg{3, length, 2};
      for (const std::int16_t nullKeyMode : {std::int16_t{0}, std::int16_t{1}}) {
        KeyAssemblyInput in;
        in.segments = std::span(&seg, 1);
        in.nullKeyMode = nullKeyMode;
        in.emptyChar = static_cast<std::uint8_t>(record[3] ^ 1);  // never a null key
        Bytes generic(length + 4u, 0xEE);
        int genericLength = -1;
        ASSERT_EQ(AssembleKey(in, record, 0, generic, genericLength), kErrNone);
        EXPECT_EQ(generic, expected);
        KeyPlan plan;
        PlanKey(in, plan);
        Bytes planned(length + 4u, 0xEE);
        int plannedLength = -1;
        ASSERT_TRUE(AssemblePlannedKey(plan, record, 0, planned, plannedLength));
        EXPECT_EQ(planned, expected);
        EXPECT_EQ(plannedLength, length);
      }
    }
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
  // The values ascend, so comparing each one with its neighbour is enough to prove the order of
  // the whole list. Comparing the vectors goes byte by byte, unsigned, which is how stored keys
  // are ordered.
  const double doubles[] = {-2.0, -1.0, 0.0, 1.0, 2.5};
  for (std::size_t i = 0; i + 1 < std::size(doubles); ++i) {
    EXPECT_LT(KeyOf(DoubleBytes(doubles[i]), 9), KeyOf(DoubleBytes(doubles[i + 1]), 9))
        << doubles[i] << " before " << doubles[i + 1];
  }
  // The step from -1 to 0 is the critical one: without the inverted top bit FF FF FF FF would sort
  // after 00 00 00 00, while with it the keys are 7F FF FF FF and 80 00 00 00.
  const std::int32_t ints[] = {-70000, -1, 0, 1, 300};
  for (std::size_t i = 0; i + 1 < std::size(ints); ++i) {
    Bytes a(4), b(4);
    le::Store32(a.data(), static_cast<std::uint32_t>(ints[i]));
    le::Store32(b.data(), static_cast<std::uint32_t>(ints[i + 1]));
    EXPECT_LT(KeyOf(a, 8), KeyOf(b, 8));
  }
  // Positive doubles get the sign bit set; negative ones are inverted whole.
  EXPECT_EQ(KeyOf(DoubleBytes(1.0), 9), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  // -1.0 is BF F0 followed by zeros once reversed. Inverting all of it gives 40 0F FF and so on,
  // which sorts below the BF F0 of 1.0, and a larger magnitude gives a smaller key.
  EXPECT_EQ(KeyOf(DoubleBytes(-1.0), 9), (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(KeyAssembly, CollatingTableAppliesLowByte) {
  std::vector<std::uint16_t> table(256);
  for (int i = 0; i < 256; ++i)
    table[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(0x100 + 255 - i);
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
  EXPECT_EQ(key, (Bytes{0x00, 0x01, 0x23, 0x45, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x00, 0x00, 0x00, 0x01,
                        0x02, 0x03, 0x04, 0x05}));

  in.huge = false;
  Bytes small(14, 0xEE);
  ASSERT_EQ(AssembleKey(in, record, 0x0A0B0C0DULL, small, len), kErrNone);
  EXPECT_EQ(Bytes(small.begin() + 10, small.end()), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
}

// A caller's target key, given as the segments' bytes one after the other,
// comes out as the key a record with those bytes gets, with the suffix
// filled by the bound asked for.
TEST(KeyAssembly, TargetKeyTransformsEachSegmentAndFillsTheSuffix) {
  // The offsets are deliberately out of order. TransformKey takes the target's bytes in segment
  // order and does not look at the offsets, while AssembleKey needs them to find the bytes in the
  // record.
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
    // Room for the suffix is added behind the 11 segment bytes: 15 bytes in all, or 19 for a huge
    // file.
    key.resize(11 + c.suffix.size(), 0xEE);
    int len = 0;
    ASSERT_EQ(TransformKey(in, key, c.position, len), kErrNone);
    // TransformKey reports the full key with its suffix, unlike AssembleKey, which would report 11
    // here.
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
    // Scatters the bytes to offsets 20, 0 and 9, in the order of the segments, so that both
    // functions start from the same values.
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
  // The last case left `huge` set, so 11 + 8 = 19 bytes are needed and 12 are too few.
  EXPECT_EQ(TransformKey(in, shortKey, 0, len), kErrKeyLengthMismatch);
  // One 4-byte segment and the 8-byte suffix fit the 12-byte buffer exactly, so the mode is the
  // only reason left to refuse the key.
  const KeySegmentSpec refused[] = {{0, 4, 0x80}};
  in.segments = refused;
  EXPECT_EQ(TransformKey(in, shortKey, 0, len), kErrSegmentMode0080);
}

TEST(KeyAssembly, NullKeyTestSeesUntransformedBytes) {
  const KeySegmentSpec seg[] = {{0, 4, 8}};
  KeyAssemblyInput in;
  in.segments = seg;
  // With this mode a segment made up wholly of the empty character gives the record no key. The
  // test must look at the record's own bytes, because a transformed zero is no longer all zeros.
  in.nullKeyMode = 1;
  in.emptyChar = 0;
  Bytes key(4);
  int len = -1;
  // All zero: no key, although mode 8 would have made 80 00 00 00.
  EXPECT_EQ(AssembleKey(in, Bytes{0, 0, 0, 0}, 0, key, len), kErrNone);
  EXPECT_EQ(len, 0);
  // A single byte that differs from the empty character is enough for the record to get its key.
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

// The segment's own offset, 0, plays no part in mode 0x101: the bytes come from the serial segment
// named in the input. That segment at offset 2 holds 07 01 00 00, which is reversed to 00 00 01
// 07.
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
  // The text field needs its length stated; the sizes and places of the other fields follow from
  // their types.
  fields[2].fieldLength = 6;
  Bytes schema;
  ASSERT_EQ(BuildSchemaTypesImage(fields, 0, ' ', schema), kErrNone);
  Bytes record(24, 0);
  // -2 is stored as FE FF FF FF. Reversed and with the top bit inverted it becomes 7F FF FF FE,
  // the key that the first row expects.
  le::Store32(record.data(), static_cast<std::uint32_t>(-2));
  le::Store16(record.data() + 4, 0x0102);
  std::memcpy(record.data() + 6, "ab", 2);
  KeyAssemblyInput base;
  base.schemaTypes = schema;
  struct Case {
    const char* what;
    // The first number of each segment is a field number here, not a byte offset: {1, 2, 14} reads
    // the 2 bytes of field 1, which lie at offset 4 of the record.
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
  // The schema has fields 0 to 3, so field number 4 is the first one out of range.
  const KeySegmentSpec beyond{4, 2, 12};
  base.segments = std::span(&beyond, 1);
  Bytes key(16);
  int len = 0;
  EXPECT_EQ(AssembleKey(base, record, 0, key, len), kErrSchemaFieldRange);
}

// A schema of fixed-width fields, then one of variable width and one behind
// it, and a record that fills every field:
//   field  code  place   bytes
//   0      51    0..3    FE FF FF FF (-2)
//   1      41    4..5    02 01
//   2      144   6..11   "ab    "
//   3      103   16..23  1.0
//   4      231   24..31  08 07 .. 01
//   5      152   32..35  03 "xyz" (1-byte length)
//   6      41    36..37  0B 0A (placed behind field 5's value)
//   -            38..39  11 22
struct PlanFixture {
  PlanFixture() {
    FieldSpec fields[7];
    const std::int16_t types[] = {51, 41, 144, 103, 231, 152, 41};
    for (int i = 0; i < 7; ++i) fields[i].fieldType = types[i];
    fields[2].fieldLength = 6;
    EXPECT_EQ(BuildSchemaTypesImage(fields, 0, ' ', schema), kErrNone);
    record = {0xFE, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 'a', 'b', ' ',  ' ',  ' ',  ' ',  0,    0,
              0,    0,    0,    0,    0,    0,    0,   0,   0xF0, 0x3F, 0x08, 0x07, 0x06, 0x05,
              0x04, 0x03, 0x02, 0x01, 0x03, 'x',  'y', 'z', 0x0B, 0x0A, 0x11, 0x22};
    for (std::size_t i = 0; i < 256; ++i) table[i] = static_cast<std::uint16_t>(0x100 + 255 - i);
  }
  Bytes schema;
  Bytes record;
  std::vector<std::uint16_t> table = std::vector<std::uint16_t>(256);
};

// Keys through the plan: for each layout PlanKey either plans it or leaves
// it to AssembleKey; a planned key has exactly AssembleKey's bytes, and a
// record the plan cannot answer (too short for a segment) gets AssembleKey's
// error with nothing written by the plan.
TEST(KeyPlanTest, PlannedKeysHaveTheExactBytes) {
  const PlanFixture f;
  struct Case {
    const char* what;
    std::vector<KeySegmentSpec> segments;
    std::size_t recordLength;
    bool planned;
    IsamError err;
    Bytes key;  // the first bytes of the key buffer after the build
    int keyLength;
    bool duplicates = false;
    bool nullKeys = false;
  } cases[] = {
      {"text upper case", {{6, 6, 2}}, 40, true, kErrNone, {'A', 'B', ' ', ' ', ' ', ' '}, 6},
      {"2-byte integer", {{4, 2, 1}}, 40, true, kErrNone, {0x01, 0x02}, 2},
      {"4-byte signed", {{0, 4, 8}}, 40, true, kErrNone, {0x7F, 0xFF, 0xFF, 0xFE}, 4},
      {"8-byte signed", {{24, 8, 8}}, 40, true, kErrNone, {0x81, 2, 3, 4, 5, 6, 7, 8}, 8},
      {"8-byte unsigned descending",
       {{24, 8, 1 | 0x10}},
       40,
       true,
       kErrNone,
       {0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7},
       8},
      {"collated", {{6, 2, 0x20}}, 40, true, kErrNone, {0x9E, 0x9D}, 2},
      {"pad front with the schema's pad byte",
       {{6, 6, 0x40}},
       40,
       true,
       kErrNone,
       {'b', 'a', ' ', ' ', ' ', ' '},
       6},
      {"prefixed text", {{32, 4, 11}}, 40, true, kErrNone, {'y', 'z', 0, 0}, 4},
      {"zero-filled, then serial as unsigned",
       {{0, 3, 0x100}, {4, 2, 3}},
       40,
       true,
       kErrNone,
       {68, 0, 0, 0x01, 0x02},
       5},
      {"segments with the duplicate suffix",
       {{4, 2, 1}, {0, 4, 8}},
       40,
       true,
       kErrNone,
       {0x01, 0x02, 0x7F, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04},
       6,
       true},
      {"null key: untransformed bytes, no key",
       {{12, 4, 8}},
       40,
       true,
       kErrNone,
       {0, 0, 0, 0},
       0,
       false,
       true},
      {"null-key mode, a key", {{4, 2, 1}}, 40, true, kErrNone, {0x01, 0x02}, 2, false, true},
      {"schema int32", {{0, 4, 12}}, 40, true, kErrNone, {0x7F, 0xFF, 0xFF, 0xFE}, 4},
      {"schema uint16", {{1, 2, 14}}, 40, true, kErrNone, {0x01, 0x02}, 2},
      {"schema text upper case, zero-filled",
       {{2, 8, 13}},
       40,
       true,
       kErrNone,
       {'A', 'B', ' ', ' ', ' ', ' ', 0, 0},
       8},
      {"schema double", {{3, 8, 12}}, 40, true, kErrNone, {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}, 8},
      {"schema int64 descending",
       {{4, 8, 12 | 0x10}},
       40,
       true,
       kErrNone,
       {0x7E, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7},
       8},
      {"schema field cut by the record", {{4, 8, 12}}, 28, true, kErrNone, {0x80, 0, 0, 0, 5, 6, 7, 8}, 8},
      {"schema field the record does not reach",
       {{4, 8, 12}},
       24,
       true,
       kErrNone,
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       8},
      {"variable-width schema field", {{5, 4, 12}}, 40, false, kErrNone, {'x', 'y', 'z', 0}, 4},
      {"schema field behind a variable-width one",
       {{0, 4, 12}, {6, 2, 12}},
       40,
       false,
       kErrNone,
       {0x7F, 0xFF, 0xFF, 0xFE, 0x0A, 0x0B},
       6},
      {"record too short for a segment", {{36, 4, 1}}, 38, true, kErrSegmentBeyondRecord, {}, 0},
      {"record too short behind a schema segment",
       {{0, 4, 12}, {30, 4, 1}},
       32,
       true,
       kErrSegmentBeyondRecord,
       {},
       0},
      {"serial bytes without a serial segment", {{0, 4, 0x101}}, 40, false, kErrBadSegmentMode, {}, 0},
      {"refused bit, after a good segment", {{4, 2, 1}, {0, 2, 0x81}}, 40, false, kErrSegmentMode0080, {}, 0},
      {"short prefixed text", {{0, 2, 11}}, 40, false, kErrPrefixedSegmentShort, {}, 0},
      {"field beyond the schema", {{7, 2, 12}}, 40, false, kErrSchemaFieldRange, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyAssemblyInput in;
    in.segments = c.segments;
    in.schemaTypes = f.schema;
    in.padByte = ' ';
    in.collatingTable = f.table;
    in.duplicates = c.duplicates;
    in.nullKeyMode = c.nullKeys ? 1 : 0;
    const std::span<const std::uint8_t> record(f.record.data(), c.recordLength);
    KeyPlan plan;
    PlanKey(in, plan);
    EXPECT_EQ(plan.planned, c.planned);

    Bytes planned(32, 0xEE);
    int plannedLength = -1;
    const bool answered = AssemblePlannedKey(plan, record, 0x01020304, planned, plannedLength);
    EXPECT_EQ(answered, c.planned && c.err == kErrNone);
    Bytes generic(32, 0xEE);
    int genericLength = -1;
    EXPECT_EQ(AssembleKey(in, record, 0x01020304, generic, genericLength), c.err);
    if (c.err != kErrNone) continue;
    EXPECT_EQ(Bytes(generic.begin(), generic.begin() + static_cast<std::ptrdiff_t>(c.key.size())), c.key);
    EXPECT_EQ(genericLength, c.keyLength);
    if (answered) {
      EXPECT_EQ(planned, generic);  // also the bytes behind the key untouched
      EXPECT_EQ(plannedLength, c.keyLength);
    } else {
      EXPECT_EQ(planned, Bytes(32, 0xEE));
    }
  }
}

// Random layouts, records and key buffers: wherever the plan answers, its key
// and keyLength are AssembleKey's, whole buffer compared; where it does not,
// it has written nothing.
TEST(KeyPlanTest, PlannedKeysMatchAssembleKeyOnRandomLayouts) {
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 8) % n;
  };
  // Mostly what a plan takes; now and then what it leaves to AssembleKey.
  const std::int16_t fixedTypes[] = {51, 41, 33, 144, 103, 231, 24, 75, 147};
  const std::int16_t otherTypes[] = {152, 160, 146, 0, 177};
  const std::int16_t bases[] = {0, 1, 2, 3, 6, 7, 8, 9, 11, 12, 13, 14, 15, 12, 14, 0x100};
  const std::int16_t otherBases[] = {0x101, 4, 10, 0x80, 0x81};
  std::vector<std::uint16_t> table(256);
  for (auto& v : table) v = static_cast<std::uint16_t>(next(0x10000));
  int answered = 0;
  for (int round = 0; round < 10000; ++round) {
    SCOPED_TRACE(round);
    std::vector<FieldSpec> fields(1 + next(6));
    for (FieldSpec& field : fields) {
      field.fieldType =
          next(8) == 0 ? otherTypes[next(std::size(otherTypes))] : fixedTypes[next(std::size(fixedTypes))];
      field.fieldLength = static_cast<std::uint16_t>(next(4) == 0 ? 0 : 1 + next(10));
      if (field.fieldLength == 0 && FieldTypeOf(field.fieldType).lengthRequired) field.fieldLength = 3;
    }
    Bytes schema;
    ASSERT_EQ(BuildSchemaTypesImage(fields, static_cast<std::uint8_t>(next(2) * ';'), ' ', schema), kErrNone);
    // Now and then a damaged image: its counts changed, or cut short.
    if (next(12) == 0) schema[8 + next(8)] ^= static_cast<std::uint8_t>(1 + next(255));
    if (next(12) == 0) schema.resize(next(static_cast<std::uint32_t>(schema.size())));
    std::vector<KeySegmentSpec> segs(1 + next(4));
    for (KeySegmentSpec& seg : segs) {
      int mode = next(10) == 0 ? otherBases[next(std::size(otherBases))] : bases[next(std::size(bases))];
      if (next(3) == 0) mode |= 0x10 << next(3);
      const bool schemaMode = (mode & 0x10F) >= 12 && (mode & 0x10F) <= 15;
      const int offset = schemaMode ? static_cast<int>(next(8)) : static_cast<int>(next(50)) - 2;
      seg.offset = static_cast<std::int16_t>(offset);
      if (seg.offset == -1) seg.offset = 0;
      seg.length = static_cast<std::uint16_t>(next(10));
      seg.mode = static_cast<std::int16_t>(mode);
    }
    KeyAssemblyInput in;
    in.segments = segs;
    in.schemaTypes = next(10) == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(schema);
    in.padByte = static_cast<std::uint8_t>(next(2) == 0 ? ' ' : next(256));
    if (next(2) == 0) in.collatingTable = table;
    in.nullKeyMode = static_cast<std::int16_t>(next(3));
    in.emptyChar = static_cast<std::uint8_t>(next(2) == 0 ? 0 : ' ');
    in.duplicates = next(2) == 0;
    in.huge = next(2) == 0;
    in.serialOffset = static_cast<std::int16_t>(static_cast<int>(next(6)) - 1);
    in.serialLength = 4;
    Bytes buffer(48);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(next(4) == 0 ? (next(2) == 0 ? 0 : ' ') : next(256));
    const std::span<const std::uint8_t> record(buffer.data(), next(2) == 0 ? 48 : next(49));
    const std::size_t keySize = next(4) != 0 ? 48 : next(48);

    KeyPlan plan;
    PlanKey(in, plan);
    Bytes planned(48, 0xEE), generic(48, 0xEE);
    int plannedLength = -1, genericLength = -1;
    const bool byPlan = AssemblePlannedKey(plan, record, 0x0102030405060708ULL,
                                           std::span<std::uint8_t>(planned.data(), keySize), plannedLength);
    const IsamError err = AssembleKey(in, record, 0x0102030405060708ULL,
                                      std::span<std::uint8_t>(generic.data(), keySize), genericLength);
    if (byPlan) {
      ++answered;
      ASSERT_EQ(err, kErrNone);
      ASSERT_EQ(planned, generic);
      ASSERT_EQ(plannedLength, genericLength);
    } else {
      ASSERT_EQ(planned, Bytes(48, 0xEE));
    }
  }
  EXPECT_GT(answered, 2000);  // the plan answered a fair share of the layouts
}

// A key buffer too small for the segments or the suffix is not the plan's:
// AssembleKey answers, and it does not fail for a null key.
TEST(KeyPlanTest, SmallKeyBufferIsLeftToAssembleKey) {
  const KeySegmentSpec segs[] = {{0, 4, 8}, {-1, 0, 0}};
  KeyAssemblyInput in;
  in.segments = segs;
  in.duplicates = true;
  in.nullKeyMode = 1;
  KeyPlan plan;
  PlanKey(in, plan);
  ASSERT_TRUE(plan.planned);
  EXPECT_EQ(plan.used, 4U);
  Bytes key(6, 0xEE);
  int len = -1;
  const Bytes nonzero = {1, 0, 0, 0}, zero = {0, 0, 0, 0};
  EXPECT_FALSE(AssemblePlannedKey(plan, nonzero, 7, key, len));
  EXPECT_EQ(key, Bytes(6, 0xEE));
  EXPECT_EQ(AssembleKey(in, nonzero, 7, key, len), kErrKeyLengthMismatch);
  EXPECT_EQ(AssembleKey(in, zero, 7, key, len), kErrNone);
  EXPECT_EQ(len, 0);
  Bytes whole(8, 0xEE);
  EXPECT_TRUE(AssemblePlannedKey(plan, nonzero, 7, whole, len));
  EXPECT_EQ(whole, (Bytes{0x80, 0, 0, 1, 0, 0, 0, 7}));
  EXPECT_EQ(len, 4);
}

TEST(KeyAssembly, SetUpModeCheck) {
  struct Case {
    std::int16_t mode;
    IsamError err;
  } cases[] = {
      {0, kErrNone},
      {1, kErrNone},
      {3, kErrNone},
      {8, kErrNone},
      {9, kErrNone},
      {11, kErrNone},
      {1 | 0x10 | 0x20 | 0x40, kErrNone},
      {0x100, kErrNone},
      {0x101, kErrNone},
      {0x201, kErrSegmentMode0200},
      {0x81, kErrSegmentMode0080},
      {5, kErrBadSegmentMode},
      {15, kErrNone},
      {0x102, kErrBadSegmentMode},
      {0x401, kErrBadSegmentMode},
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
  // The amount index allows duplicates, so its keys are 8 bytes long: the 4 segment bytes and a
  // 4-byte position. The id index has no suffix and its keys are 4 bytes.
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
  // The indexes are numbered straight after their data file: d + 1 is the id index and d + 2 the
  // amount index.
  ASSERT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), id, 0), 0);
  EXPECT_EQ(Bytes(id, id + 4), (Bytes{0x02, 0x01, 0x00, 0x00}));  // profile 0x21: as given

  // The profile is changed in the running instance, and the next call already follows it.
  FindInstance({})->userProfile = 0;
  ASSERT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), id, 0), 0);
  EXPECT_EQ(Bytes(id, id + 4), (Bytes{0x00, 0x00, 0x01, 0x02}));
  // The last 4 bytes are only room for the suffix. The position of all ones, the high bound of a
  // range, overwrites them, while -1 in front becomes 7F FF FF FF.
  std::uint8_t amount[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 2), amount, 0xFFFFFFFF), 0);
  EXPECT_EQ(Bytes(amount, amount + 8), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  // A missing buffer, a data file where an index is needed, and a number outside the table each
  // have their own error.
  EXPECT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), nullptr, 0), kErrNullBuffer);
  EXPECT_EQ(TransformTargetKey(static_cast<std::int16_t>(d), id, 0), kErrWrongFileKind);
  EXPECT_EQ(TransformTargetKey(1000, id, 0), kErrIndexOutOfRange);
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
  EXPECT_EQ(TransformTargetKey(static_cast<std::int16_t>(d + 1), id, 0), kErrNotOpen);
  // The profile was set by hand above, so it is put back by hand as well.
  FindInstance({})->userProfile = kStartUserProfile;
}

// The keys of an open index follow its data file's schema and its segments
// from one call to the next: the plan is worked out again after every change.
class IndexKeyPlanTest : public testing::EngineTest {
 protected:
  static IsamFileSpec Spec(const char* name, const IsamIndexSpec* index) {
    return testing::SmallSetSpec(name, 32, index, 1, 0);
  }
  // The key of `record` in index `f` (its 6 bytes), or the error.
  static IsamError Key(int f, const Bytes& record, Bytes& key) {
    key.assign(6, 0xEE);
    int len = -1;
    const IsamError err = BuildKey(static_cast<std::int16_t>(f), record, 1, key, len);
    if (err == kErrNone) {
      EXPECT_EQ(len, 6);
    }
    return err;
  }
  static bool Planned(int f) { return Tables().entries[static_cast<std::size_t>(f)].keyPlan.planned; }
};

TEST_F(IndexKeyPlanTest, KeysFollowTheSchemaAndTheSegments) {
  Bytes record(32);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(0x10 + i);
  // Field 1 of the schema, then record bytes 8..11 unsigned.
  const KeySegmentSpec bySchema[] = {{1, 2, 12}, {8, 4, 1}};
  const IsamIndexSpec schemaIndex[] = {{6, 0, 0, 0, 0, 2, bySchema, "BySchema", nullptr, nullptr, nullptr}};
  IsamFileSpec spec = Spec("Plan", schemaIndex);
  ASSERT_EQ(CreateIsamFiles(&spec), 0);
  const int d = spec.openFileNumber;
  Bytes key;

  const auto put = [&](std::vector<std::int16_t> types) {
    std::vector<FieldSpec> fields(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) fields[i].fieldType = types[i];
    ASSERT_EQ(PutRecordSchema(d, fields.data(), static_cast<int>(fields.size())), 0);
  };
  struct Step {
    const char* what;
    std::vector<std::int16_t> types;
    bool planned;
    Bytes key;
  } steps[] = {
      // Field 1: 2-byte unsigned at 4.
      {"int32, uint16", {51, 41}, true, {0x15, 0x14, 0x1B, 0x1A, 0x19, 0x18}},
      // Field 1: 2-byte signed at 8.
      {"int64, int16", {231, 33}, true, {0x99, 0x18, 0x1B, 0x1A, 0x19, 0x18}},
      // Field 1 behind a text of record[0] = 16 bytes and its length byte,
      // aligned to 18.
      {"text after a length byte, uint16", {152, 41}, false, {0x23, 0x22, 0x1B, 0x1A, 0x19, 0x18}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    put(step.types);
    ASSERT_EQ(Key(d + 1, record, key), kErrNone);
    EXPECT_EQ(key, step.key);
    EXPECT_EQ(Planned(d + 1), step.planned);
    ASSERT_EQ(Key(d + 1, record, key), kErrNone);  // the plan kept for the next key
    EXPECT_EQ(key, step.key);
  }
  ASSERT_EQ(CloseIsamFiles(&spec), 0);

  // Another set in the same file numbers, its index with other segments.
  const KeySegmentSpec byRecord[] = {{0, 4, 8}, {4, 2, 1}};
  const IsamIndexSpec recordIndex[] = {{6, 0, 0, 0, 0, 2, byRecord, "ByRecord", nullptr, nullptr, nullptr}};
  IsamFileSpec other = Spec("Plan2", recordIndex);
  ASSERT_EQ(CreateIsamFiles(&other), 0);
  ASSERT_EQ(other.openFileNumber, d);
  ASSERT_EQ(Key(d + 1, record, key), kErrNone);
  EXPECT_EQ(key, (Bytes{0x93, 0x12, 0x11, 0x10, 0x15, 0x14}));
  EXPECT_TRUE(Planned(d + 1));
  ASSERT_EQ(CloseIsamFiles(&other), 0);
}

}  // namespace
}  // namespace isam
