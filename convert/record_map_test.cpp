#include "convert/record_map.h"

#include <gtest/gtest.h>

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

}  // namespace
