#include "convert/record_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// A text move into a 6-byte field at new offset 2 of a 10-byte record, from
// an old record of 12 bytes: what the new record holds afterwards. The new
// record starts as 'x' everywhere.
std::string MovedText(const std::string& oldBytes, std::uint16_t oldOffset) {
  const std::vector<std::uint8_t> oldRecord(oldBytes.begin(), oldBytes.end());
  std::vector<std::uint8_t> newRecord(10, 'x');
  const FieldMove moves[] = {MoveText(2, 6, oldOffset)};
  ApplyMoves(moves, oldRecord, newRecord);
  return {newRecord.begin(), newRecord.end()};
}

TEST(ApplyMoves, TextKeepsAtMostFieldMinusOneCharactersUpToItsZero) {
  struct Case {
    const char* what;
    std::string oldRecord;  // 12 bytes
    std::uint16_t oldOffset;
    std::string expected;  // the new record's 10 bytes
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"shorter than the field", "..abc\0......"s, 2, "xxabc\0xxxx"s},
      {"exactly five characters", "..abcde\0...."s, 2, "xxabcde\0xx"s},
      {"longer: cut to five", "..abcdefgh\0."s, 2, "xxabcde\0xx"s},
      {"empty", "..\0........."s, 2, "xx\0xxxxxxx"s},
      {"no zero up to the record's end", "..........ab"s, 10, "xxab\0xxxxx"s},
      {"no zero, longer than the field", "abcdefghijkl"s, 0, "xxabcde\0xx"s},
      {"at the record's last byte", "...........q"s, 11, "xxq\0xxxxxx"s},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.oldRecord.size(), 12u) << c.what;
    EXPECT_EQ(MovedText(c.oldRecord, c.oldOffset), c.expected) << c.what;
  }
}

TEST(ApplyMoves, BytesAndTextsInTheirOrder) {
  const std::string oldBytes = "ABCDEFGHij\0k";
  const std::vector<std::uint8_t> oldRecord(oldBytes.begin(), oldBytes.end());
  std::vector<std::uint8_t> newRecord(10, '-');
  const FieldMove moves[] = {MoveBytes(0, 4, 3), MoveText(3, 4, 8), MoveBytes(7, 0, 3)};
  ApplyMoves(moves, oldRecord, newRecord);
  EXPECT_EQ(std::string(newRecord.begin(), newRecord.end()), std::string("EFGij\0-ABC", 10));
}

// Texts and byte runs long enough for the copies and the search of eight
// bytes at a time: every text length around the word boundaries, in fields
// of 3 to 41 bytes, the field's bytes behind the zero left as they were.
TEST(ApplyMoves, LongTextsStopAtTheirZeroOrTheFieldsLastByte) {
  for (const std::uint16_t size : std::initializer_list<std::uint16_t>{3, 8, 9, 16, 17, 24, 33, 41}) {
    for (std::size_t text = 0; text <= size + 2u; ++text) {
      std::vector<std::uint8_t> oldRecord(64, 0);
      // Bytes 0x01 and 0x80 and above next to a zero are where a search by
      // words could go wrong; what follows the zero must not count.
      constexpr std::uint8_t kBytes[] = {0x01, 0x80, 'a', 0xFF, 0x7F};
      for (std::size_t i = 0; i < text; ++i) oldRecord[1 + i] = kBytes[i % 5];
      oldRecord[1 + text] = 0;
      for (std::size_t i = text + 2; i < oldRecord.size(); ++i) oldRecord[i] = 0x01;
      std::vector<std::uint8_t> newRecord(48, 'x');
      const FieldMove moves[] = {MoveText(4, size, 1)};
      ApplyMoves(moves, oldRecord, newRecord);
      const std::size_t kept = std::min<std::size_t>(text, size - 1u);
      std::vector<std::uint8_t> expected(48, 'x');
      std::copy_n(oldRecord.begin() + 1, kept, expected.begin() + 4);
      expected[4 + kept] = 0;
      EXPECT_EQ(newRecord, expected) << "field " << size << ", text " << text;
    }
  }
}

TEST(ApplyMoves, TextRunningToTheRecordsEndInWords) {
  // 19 non-zero bytes up to the old record's end: all of them, then the zero.
  std::vector<std::uint8_t> oldRecord(24, 0);
  for (std::size_t i = 5; i < 24; ++i) oldRecord[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> newRecord(40, 'x');
  const FieldMove moves[] = {MoveText(10, 30, 5)};
  ApplyMoves(moves, oldRecord, newRecord);
  std::vector<std::uint8_t> expected(40, 'x');
  std::copy(oldRecord.begin() + 5, oldRecord.end(), expected.begin() + 10);
  expected[29] = 0;
  EXPECT_EQ(newRecord, expected);
}

TEST(ApplyMoves, ByteMovesOfEveryLengthCopyExactlyTheirBytes) {
  std::vector<std::uint8_t> oldRecord(80);
  for (std::size_t i = 0; i < oldRecord.size(); ++i) oldRecord[i] = static_cast<std::uint8_t>(i + 1);
  for (std::uint16_t length = 1; length <= 70; ++length) {
    std::vector<std::uint8_t> newRecord(80, 0);
    const FieldMove moves[] = {MoveBytes(3, 7, length)};
    ApplyMoves(moves, oldRecord, newRecord);
    std::vector<std::uint8_t> expected(80, 0);
    std::copy_n(oldRecord.begin() + 7, length, expected.begin() + 3);
    EXPECT_EQ(newRecord, expected) << "length " << length;
  }
}

// The compiled form against ApplyMoves: texts in fields of 2 to 71 bytes
// (byte loop, four- and eight-byte words, an overlapping last word), all
// reading the same old text, and byte runs of constant length; the new
// record starts as 'x' so bytes behind a zero must stay 'x'.
constexpr FieldMove kCompiled[] = {
    MoveText(0, 2, 1),    MoveText(2, 3, 1),    MoveText(5, 4, 1),     MoveText(9, 5, 1),
    MoveText(14, 8, 1),   MoveText(22, 9, 1),   MoveText(31, 12, 1),   MoveText(43, 16, 1),
    MoveText(59, 17, 1),  MoveText(76, 21, 1),  MoveText(97, 41, 1),   MoveText(138, 71, 1),
    MoveBytes(209, 0, 1), MoveBytes(210, 3, 7), MoveBytes(217, 2, 40), MoveBytes(257, 5, 72),
};
static_assert(MovesFit(kCompiled, 80, 330));

TEST(RunMoves, SameBytesAsApplyMovesForEveryTextLength) {
  constexpr std::uint8_t kBytes[] = {0x01, 0x80, 'a', 0xFF, 0x7F, 0x81};
  for (std::size_t text = 0; text <= 75; ++text) {
    std::vector<std::uint8_t> oldRecord(80, 0x01);
    for (std::size_t i = 0; i < text && 1 + i < oldRecord.size(); ++i) oldRecord[1 + i] = kBytes[i % 6];
    if (1 + text < oldRecord.size()) oldRecord[1 + text] = 0;
    std::vector<std::uint8_t> expected(330, 'x');
    ApplyMoves(kCompiled, oldRecord, expected);
    std::vector<std::uint8_t> compiled(330, 'x');
    RunMoves<kCompiled>(oldRecord, compiled);
    EXPECT_EQ(compiled, expected) << "text " << text;
  }
  // Sanity of the reference on one case: the 5-byte field keeps four characters.
  std::vector<std::uint8_t> oldRecord(80, 'q');
  std::vector<std::uint8_t> newRecord(330, 'x');
  RunMoves<kCompiled>(oldRecord, newRecord);
  EXPECT_EQ(std::string(newRecord.begin() + 9, newRecord.begin() + 14), std::string("qqqq\0", 5));
}

// A 71-byte field whose text would reach past a 60-byte old record.
constexpr FieldMove kShort[] = {MoveText(0, 71, 1), MoveBytes(71, 0, 8)};

TEST(RunMoves, RecordsShorterThanTheListsReachTakeTheCheckedSteps) {
  // The text stops at the record's end (59 characters and the zero) instead
  // of reading past it.
  std::vector<std::uint8_t> oldRecord(60, 'z');
  std::vector<std::uint8_t> expected(80, 'x');
  ApplyMoves(kShort, oldRecord, expected);
  std::vector<std::uint8_t> compiled(80, 'x');
  RunMoves<kShort>(oldRecord, compiled);
  EXPECT_EQ(compiled, expected);
  EXPECT_EQ(compiled[59], 0);
  EXPECT_EQ(compiled[58], 'z');
}

}  // namespace
