/*
 * Checks the header's pure in-memory logic, with no file opened. One test runs a table of create
 * blocks through ShapeFromCreateBlock; the others write fields through the HeaderImage setters and
 * read them back as raw little-endian bytes, so a shifted offset or swapped half fails even when
 * getter and setter agree.
 */
#include "storage/header.h"

#include <gtest/gtest.h>

namespace storage {
namespace {

TEST(CreateShape, FromTheCreateBlock) {
  struct Case {
    const char* what;
    bool hasBlock;
    ExtCreateBlock block;
    std::uint16_t storedMode;
    std::uint32_t xmode32;
    std::uint32_t xextsz;
    bool extHeader;
    bool huge;
  };
  ExtCreateBlock hugeData;
  hugeData.xmode = 0x40;
  hugeData.extensionSize = 0x100000;
  ExtCreateBlock hugeIndex;
  hugeIndex.xmode = 0x40;
  hugeIndex.extensionSize = 0x8000;
  ExtCreateBlock noExt;
  noExt.xmode = 0x10000;
  ExtCreateBlock plain;
  plain.xmode = 0x2;
  const Case cases[] = {
      {"no block", false, {}, 0x0002, 0x2, 0, true, false},
      {"huge data", true, hugeData, 0x0002, 0x20042, 1048576, true, true},
      {"huge index: extension raised to 64 KiB", true, hugeIndex, 0x0002, 0x20042, 65536, true, true},
      {"no extended header", true, noExt, 0x0002, 0x10000, 0, false, false},
      {"default block", true, plain, 0x0002, 0x2, 0, true, false},
      {"superfile host keeps the alternative layout", true, plain, 0x0202, 0x20000002, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CreateShape s = ShapeFromCreateBlock(c.hasBlock ? &c.block : nullptr, c.storedMode);
    EXPECT_EQ(s.xmode32, c.xmode32);
    EXPECT_EQ(s.xextsz, c.xextsz);
    EXPECT_EQ(s.extHeader, c.extHeader);
    EXPECT_EQ(s.huge, c.huge);
  }
}

TEST(HeaderImage, PositionsSplitIntoHalvesOnlyInHugeFiles) {
  HeaderImage h;
  // Both words are needed: IsHuge tests xtmode for an extended header first, then xmode32 for
  // 0x40.
  h.set_xtmode(0x42);
  h.set_xmode32(0x20042);
  h.set_defmsk(0x9AF);
  ASSERT_TRUE(h.IsHuge());
  EXPECT_EQ(h.Size(), 512u);
  h.SetPos(HeaderPos::kNumrec, 0x0000000123456789ull);
  EXPECT_EQ(le::Load32(h.bytes.data() + 8), 0x23456789u);
  EXPECT_EQ(le::Load32(h.bytes.data() + 136), 1u);
  EXPECT_EQ(h.Pos(HeaderPos::kNumrec), 0x123456789ull);
  h.SetPos(HeaderPos::kLfnode, 0x200000400ull);
  EXPECT_EQ(h.lfnode(), 0x400u);
  EXPECT_EQ(h.lfnode2(), 2u);

  HeaderImage n;  // extended header, 4-byte positions
  n.set_xtmode(0x2);
  n.set_defmsk(0x9AF);
  n.set_numrec2(7);  // a stray high half is not part of the position
  EXPECT_FALSE(n.IsHuge());
  EXPECT_EQ(n.Pos(HeaderPos::kNumrec), 0u);
  // Writes the low half alone, so the 7 set above must survive.
  n.SetPos(HeaderPos::kNumrec, 1919);
  EXPECT_EQ(n.numrec2(), 7u);

  HeaderImage s;  // without extended header: 128 bytes; with defmsk lacking 0x100: 256
  EXPECT_EQ(s.Size(), 128u);
  s.set_xtmode(0x2);
  s.set_defmsk(0xAF);
  EXPECT_EQ(s.Size(), 256u);
}

TEST(HeaderImage, FieldsAtTheirOffsets) {
  HeaderImage h;
  h.set_treelv(0x11223344);
  // Unlike the other split values, darpos keeps its high half at the lower offset.
  h.set_darpos(0x0000000500000600ull);
  h.set_hdrcnt2(9);
  h.set_mrkmax(256);
  EXPECT_EQ(le::Load32(h.bytes.data() + 276), 0x11223344u);
  EXPECT_EQ(le::Load32(h.bytes.data() + 392), 5u);
  EXPECT_EQ(le::Load32(h.bytes.data() + 396), 0x600u);
  EXPECT_EQ(le::Load32(h.bytes.data() + 236), 9u);
  EXPECT_EQ(le::Load16(h.bytes.data() + 94), 256u);
  EXPECT_EQ(FirstAllocation(512, 640), 640u);
  // (512 + 383) / 384 is 2 in integer division, hence 768.
  EXPECT_EQ(FirstAllocation(512, 384), 768u);
  EXPECT_EQ(FirstAllocation(128, 384), 384u);
  // Above 127 the value is already in bytes; 4 below means 4 * 16384.
  EXPECT_EQ(DecodeNodeSize(1024), 1024u);
  EXPECT_EQ(DecodeNodeSize(4), 65536u);
}

}  // namespace
}  // namespace storage
