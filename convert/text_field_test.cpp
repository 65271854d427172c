/*
 * Checks the byte-level edges of copying, reading and trimming fixed-size text; each test builds
 * its own bytes, so none depends on another.
 */
#include "convert/text_field.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CopyToField, KeepsAtMostNMinusOneCharactersAndTerminates) {
  struct Case {
    std::string source;
    std::string expected;  // the field's 5 bytes
  };
  // The length 5 is passed because a string built from the bare literal would stop at its first
  // zero byte.
  const Case cases[] = {
      {"abcd", std::string("abcd\0", 5)},   // N - 1 characters: whole
      {"abcde", std::string("abcd\0", 5)},  // N characters: the last is lost
      {"abcdefghij", std::string("abcd\0", 5)},
      {"", std::string("\0\x77\x77\x77\x77", 5)},                  // empty: a terminator, the rest left
      {std::string("ab\0cd", 5), std::string("ab\0\x77\x77", 5)},  // stops at its zero
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 5> field;
    // The nonzero filler shows which bytes the copy left alone: an empty source writes only byte
    // 0, so four 0x77 remain.
    field.fill(0x77);
    CopyToField(field, c.source);
    EXPECT_EQ(std::string(field.begin(), field.end()), c.expected) << c.source;
  }
}

TEST(CopyToField, NoSourceClearsTheWholeField) {
  std::array<std::uint8_t, 4> field{1, 2, 3, 4};
  CopyToField(field, std::nullopt);
  EXPECT_EQ(field, (std::array<std::uint8_t, 4>{}));
}

TEST(RecordText, RunsOnPastTheFieldButNeverPastTheRecord) {
  // The zero sits at index 2 and "CDEF" at 3 to 6; length 7 leaves out the literal's own
  // terminator.
  const auto record = Bytes(std::string("AB\0CDEF", 7));
  EXPECT_EQ(RecordText(record, 0), "AB");
  EXPECT_EQ(RecordText(record, 3), "CDEF");  // no terminator: ends with the record
  EXPECT_EQ(RecordText(record, 6), "F");
  EXPECT_EQ(RecordText(record, 7), "");
  EXPECT_EQ(RecordText(record, 100), "");
}

TEST(TrimWhiteSpace, RemovesEverySpaceKindAtBothEndsOnly) {
  EXPECT_EQ(TrimWhiteSpace(" \t\r\n\v\fa b\tc \t\r\n\v\f"), "a b\tc");
  // Trimming the end already leaves nothing, so the pass from the start must accept empty text.
  EXPECT_EQ(TrimWhiteSpace(" \t "), "");
  EXPECT_EQ(TrimWhiteSpace(""), "");
  EXPECT_EQ(TrimWhiteSpace("x"), "x");
}

}  // namespace
