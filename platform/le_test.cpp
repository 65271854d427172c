/*
 * Checks the byte order of the little-endian stores, that loads reverse them, and that the checked
 * loads refuse reads past a span's end.
 */
#include "platform/le.h"

#include <gtest/gtest.h>

#include <array>

TEST(LittleEndian, StoresLowByteFirst) {
  std::array<std::uint8_t, 8> b{};
  le::Store32(b.data(), 0x36353536u);  // the ASCII bytes "6556"
  EXPECT_EQ(b[0], '6');
  EXPECT_EQ(b[1], '5');
  EXPECT_EQ(b[2], '5');
  EXPECT_EQ(b[3], '6');
  le::Store64(b.data(), 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(le::Load64(b.data()), 0x0102030405060708ull);
  le::Store16(b.data(), 0xFFFE);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(le::Load16(b.data()), 0xFFFE);
}

TEST(LittleEndian, CheckedLoadsRefuseShortSpans) {
  std::array<std::uint8_t, 6> b{1, 2, 3, 4, 5, 6};
  std::uint32_t v = 0;
  EXPECT_TRUE(le::Load32At(b, 2, v));
  EXPECT_EQ(v, 0x06050403u);
  // From offset 3 only three of the six bytes remain, one too few.
  EXPECT_FALSE(le::Load32At(b, 3, v));
  // The offset is compared first, since 6 - 100 would wrap to a huge unsigned size.
  EXPECT_FALSE(le::Load32At(b, 100, v));
  std::uint64_t w = 0;
  EXPECT_FALSE(le::Load64At(b, 0, w));
}
