#include "index/key_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace idx {
namespace {

TEST(CompareKeysTest, SignAndSharedPrefixLength) {
  struct Case {
    std::vector<std::uint8_t> a, b;
    int expected;
  };
  const Case cases[] = {
      {{0x41, 0x42, 0x43}, {0x41, 0x42, 0x44}, -3},
      {{0x41, 0x42, 0x44}, {0x41, 0x42, 0x43}, +3},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, -5},
      {{1, 2, 3, 4, 6}, {1, 2, 3, 4, 5}, +5},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 0},
      {{0x80}, {0x7F}, +1},  // bytes compare unsigned
      {{0x20, 0x41}, {0x41, 0x20}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareKeys(c.a.data(), c.b.data(), static_cast<int>(c.a.size())), c.expected);
    // memcmp promises a sign but no magnitude, so the test compares just greater or not.
    EXPECT_EQ(CompareKeySign(c.a.data(), c.b.data(), static_cast<int>(c.a.size())) > 0, c.expected > 0);
  }
}

TEST(CompareKeysTest, MagnitudeIsCappedAt256) {
  std::vector<std::uint8_t> a(400, 'x');
  std::vector<std::uint8_t> b(400, 'x');
  // The first difference is at 1-based position 300, past the cap.
  b[299] = 'y';
  EXPECT_EQ(CompareKeys(a.data(), b.data(), 400), -256);
  EXPECT_EQ(CompareKeys(b.data(), a.data(), 400), 256);
  b[299] = 'x';
  // Index 9 lies in the second group, bytes 8 to 15, and now comes before any other difference; a
  // is greater because 'x' > 'a'.
  b[9] = 'a';  // inside the 8-byte groups
  EXPECT_EQ(CompareKeys(a.data(), b.data(), 400), 10);
}

// Keys are compared eight bytes at a time, a length that is not a multiple
// of 8 ending with the eight bytes before its end: every length around those
// groups, with the first difference at every byte, against a byte-by-byte
// reading of the order.
TEST(CompareKeysTest, EveryLengthAndPlaceOfTheFirstDifference) {
  for (int len = 0; len <= 40; ++len) {
    for (int at = 0; at < len; ++at) {
      std::vector<std::uint8_t> a(static_cast<std::size_t>(len));
      for (int i = 0; i < len; ++i) a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x30 + i);
      std::vector<std::uint8_t> b = a;
      b[static_cast<std::size_t>(at)] = 0xF0;
      // A later byte that differs the other way must not count.
      if (at + 1 < len) a[static_cast<std::size_t>(len - 1)] = 0xFF;
      SCOPED_TRACE(::testing::Message() << "length " << len << ", first difference at " << at);
      EXPECT_EQ(CompareKeys(a.data(), b.data(), len), -(at + 1));
      EXPECT_EQ(CompareKeys(b.data(), a.data(), len), at + 1);
      EXPECT_EQ(CompareKeySign(a.data(), b.data(), len), -1);
      EXPECT_EQ(CompareKeySign(b.data(), a.data(), len), 1);
    }
    const std::vector<std::uint8_t> same(static_cast<std::size_t>(len), 0x5A);
    const std::vector<std::uint8_t> copy = same;
    EXPECT_EQ(CompareKeys(same.data(), copy.data(), len), 0) << len;
    EXPECT_EQ(CompareKeySign(same.data(), copy.data(), len), 0) << len;
  }
}

TEST(DuplicateSuffixTest, MostSignificantByteFirst) {
  std::uint8_t key[12];
  std::memset(key, 'k', sizeof key);
  WriteDuplicateSuffix(key, 12, 8, 1024);
  const std::uint8_t huge[8] = {0, 0, 0, 0, 0, 0, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(key + 4, huge, 8), 0);
  EXPECT_EQ(key[3], 'k');
  EXPECT_EQ(ReadDuplicateSuffix(key, 12, 8), 1024u);

  // The shorter suffix covers only key[8] to key[11].
  WriteDuplicateSuffix(key, 12, 4, 1024);
  const std::uint8_t small[4] = {0, 0, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(key + 8, small, 4), 0);

  WriteDuplicateSuffix(key, 12, 8, 0x0000000123456789ull);
  EXPECT_EQ(ReadDuplicateSuffix(key, 12, 8), 0x0000000123456789ull);
  EXPECT_EQ(key[7], 0x01);  // high half first
}

TEST(DuplicateSuffixTest, EqualFieldsOrderByPosition) {
  std::uint8_t a[10] = {'S', 'M', 'I', 'T', 'H'};
  std::uint8_t b[10] = {'S', 'M', 'I', 'T', 'H'};
  // The suffix overwrites bytes 2 to 9, so of the name only S and M still take part in the
  // comparison.
  WriteDuplicateSuffix(a, 10, 8, 0x2000);
  WriteDuplicateSuffix(b, 10, 8, 0x1000);
  EXPECT_GT(CompareKeys(a, b, 10), 0);
  EXPECT_EQ(CompareKeys(a, b, 10), 9);  // shares 8 bytes: suffix differs in its 7th byte
}

}  // namespace
}  // namespace idx
