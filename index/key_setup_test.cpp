#include "index/key_setup.h"

#include <gtest/gtest.h>

namespace idx {
namespace {

constexpr std::uint32_t kHugeXmode = 0x00020042;
constexpr std::uint32_t kSmallXmode = 0x00000002;

TEST(KeySetupTest, CapacitiesOfTheConvertersFiles) {
  struct Case {
    int keylen, dupmod, keyType;
    bool huge;
    int maxnlb, maxlfb;
  } cases[] = {
      {18, 1, 0, true, 996, 972},     // t = 55, (t - 1) * 18
      {10, 0, 0, true, 996, 980},     // t = 55, 55 * 18 - 10
      {10, 0, 0x0C, true, 996, 968},  // the worked example: t = 49, 49 * 20 - 12
      {10, 0, 0, false, 1006, 1006 / 14 * 14 - 10},
      {12, 1, 0, false, 1006, (1006 / 12 - 1) * 12},
  };
  for (const Case& c : cases) {
    KeySetupRequest rq;
    rq.keylen = c.keylen;
    rq.dupmod = c.dupmod;
    rq.keyType = c.keyType;
    rq.huge = c.huge;
    rq.xmode32 = c.huge ? kHugeXmode : kSmallXmode;
    KeySetupResult r;
    ASSERT_EQ(ComputeKeySetup(rq, r), 0) << c.keylen;
    EXPECT_EQ(r.maxnlb, c.maxnlb);
    EXPECT_EQ(r.maxlfb, c.maxlfb);
    EXPECT_EQ(r.mrkmax, 256);
    EXPECT_EQ(r.padchr, 0x20);
    EXPECT_EQ(r.kyunit, 0u);
    EXPECT_EQ(r.defmskAdd, 0u);
  }
}

TEST(KeySetupTest, LimitsAndTheirOrder) {
  struct Case {
    int keylen, dupmod, keyType, nodsiz;
    bool huge;
    std::uint32_t xmode;
    int expected;
  } cases[] = {
      {324, 0, 0, 1024, true, kHugeXmode, 0},
      {325, 0, 0, 1024, true, kHugeXmode, 20},   // three 333-byte entries do not fit 996
      {2000, 0, 0, 1024, true, kHugeXmode, 20},  // 20 is decided before the length
      {1024, 0, 0, 4096, true, kHugeXmode, 0},
      {1025, 0, 0, 4096, true, kHugeXmode, 45},
      {8, 1, 0, 1024, true, kHugeXmode, 0},  // the key is the suffix alone
      {7, 1, 0, 1024, true, kHugeXmode, 582},
      {3, 1, 0, 1024, false, kSmallXmode, 582},
      {-1, 0, 0, 1024, true, kHugeXmode, 582},
      {10, 0, 0x01, 1024, true, kHugeXmode, 52},
      {10, 0, 0x02, 1024, true, kHugeXmode, 52},
      {10, 3, 0, 1024, false, 0, 115},
      {10, 4, 0, 1024, false, 0x00010000, 115},
      {10, 3, 0, 1024, true, kHugeXmode, 0},
  };
  for (const Case& c : cases) {
    KeySetupRequest rq;
    rq.keylen = c.keylen;
    rq.dupmod = c.dupmod;
    rq.keyType = c.keyType;
    rq.nodsiz = c.nodsiz;
    rq.huge = c.huge;
    rq.xmode32 = c.xmode;
    KeySetupResult r;
    EXPECT_EQ(ComputeKeySetup(rq, r), c.expected) << c.keylen << " dup " << c.dupmod << " type " << c.keyType;
  }
}

TEST(KeySetupTest, DuplicateModesAndLongCompressedKeysExtendDefmsk) {
  KeySetupRequest rq;
  rq.keylen = 20;
  rq.huge = true;
  rq.xmode32 = kHugeXmode;
  KeySetupResult r;
  rq.dupmod = 3;
  ASSERT_EQ(ComputeKeySetup(rq, r), 0);
  EXPECT_EQ(r.defmskAdd, 0x6000u);
  rq.dupmod = 5;
  ASSERT_EQ(ComputeKeySetup(rq, r), 0);
  EXPECT_EQ(r.defmskAdd, 0x2000u);

  // A compressed key above 255 bytes gets a compression unit.
  rq.dupmod = 1;
  rq.keylen = 300;
  rq.keyType = 0x04;
  rq.nodsiz = 4096;
  ASSERT_EQ(ComputeKeySetup(rq, r), 0);
  EXPECT_EQ(r.kyunit, 2u);  // (292 - 1) / 255 + 1
  // The 0x2000 bit from dupmod 5 must be gone, so the call has to replace defmskAdd in the reused
  // result.
  EXPECT_EQ(r.defmskAdd, 0x1000u);
  rq.keyType = 0;  // uncompressed: no unit
  ASSERT_EQ(ComputeKeySetup(rq, r), 0);
  EXPECT_EQ(r.kyunit, 0u);
  rq.keyType = 0x04;  // without extended header: no unit
  rq.xmode32 = 0;
  rq.huge = false;
  ASSERT_EQ(ComputeKeySetup(rq, r), 0);
  EXPECT_EQ(r.kyunit, 0u);
}

}  // namespace
}  // namespace idx
