// Fresh files: header bytes at the tabled offsets, sizes, first allocations,
// the anchor and "FC!DAR" records, index members.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/records.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

using testing::ReadFileBytes;
using testing::U16At;
using testing::U32At;

// An expected 512-byte header: fields set by offset, everything else 0.
struct Expected {
  std::vector<std::uint8_t> b = std::vector<std::uint8_t>(512, 0);
  Expected& u8(std::size_t off, std::uint8_t v) {
    b[off] = v;
    return *this;
  }
  Expected& u16(std::size_t off, std::uint16_t v) {
    le::Store16(b.data() + off, v);
    return *this;
  }
  Expected& u32(std::size_t off, std::uint32_t v) {
    le::Store32(b.data() + off, v);
    return *this;
  }
};

// Compares a header, ignoring the time and creation-counter fields (checked apart).
void ExpectHeader(const std::vector<std::uint8_t>& file, std::size_t at, Expected e, std::size_t size = 512) {
  std::vector<std::uint8_t> got(file.begin() + static_cast<std::ptrdiff_t>(at),
                                file.begin() + static_cast<std::ptrdiff_t>(at + size));
  for (std::size_t off : {32u, 88u, 112u}) {
    std::memset(got.data() + off, 0, 4);
    std::memset(e.b.data() + off, 0, 4);
  }
  e.b.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_EQ(got[i], e.b[i]) << "header at " << at << ", byte " << i;
  }
}

Expected HugeDataHeader(std::uint16_t r, std::uint32_t phyrec, std::uint32_t numrec, std::uint32_t rscpos,
                        std::uint32_t darpos, std::uint32_t hdrcnt) {
  Expected e;
  e.u32(0, phyrec).u32(8, numrec).u32(12, rscpos).u16(40, 0x91).u16(44, r).u16(48, 0x0002);
  e.u8(58, 1).u8(61, 2).u8(62, 8).u8(63, 4).u16(96, 255).u16(98, 0x42).u32(100, 0x9AF).u32(108, hdrcnt);
  e.u32(168, 1048576).u32(176, 0x20042).u32(204, 1).u32(212, 0x36353536).u32(224, 0xFFFFFFFF);
  e.u32(236, hdrcnt).u32(396, darpos);
  return e;
}

class CreateTest : public testing::StorageTest {};

TEST_F(CreateTest, HugeDataFileOf640AfterCreateAndClose) {
  CreateHugeData(0, "T.dat", 640);
  {
    // On disk right after the create: the anchor's header write set the marker.
    const auto b = ReadFileBytes("T.dat");
    EXPECT_EQ(b[56], 0xFF);
    EXPECT_EQ(U32At(b, 108), 2u);
    EXPECT_EQ(U32At(b, 236), 2u);
  }
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("T.dat");
  ASSERT_EQ(b.size(), 1048576u);
  ExpectHeader(b, 0, HugeDataHeader(640, 1048575, 1919, 640, 1280, 3));
  EXPECT_NE(U32At(b, 88), 0u);   // crtime
  EXPECT_NE(U32At(b, 112), 0u);  // updtim of the clean close
  EXPECT_NE(U32At(b, 32), 0u);   // uniqid
  // 0xFF between the header and the anchor.
  for (std::size_t i = 512; i < 640; ++i) ASSERT_EQ(b[i], 0xFF) << i;

  // The anchor at 640: a self-chain through "FC!DAR".
  const std::uint8_t anchor[] = {0xFE, 0xFE, 0x80, 0x02, 0, 0, 9, 0,    0,    0, 0, 0, 0, 0, 0x00,
                                 0x05, 0,    0,    0,    0, 0, 0, 0x00, 0x05, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b.data() + 640, anchor, sizeof anchor));
  for (std::size_t i = 670; i < 679; ++i) EXPECT_EQ(b[i], 0) << i;
  for (std::size_t i = 679; i < 1280; ++i) ASSERT_EQ(b[i], 0xFF) << i;

  // "FC!DAR" at 1280: 256-byte image with its own position.
  const std::uint8_t dar[] = {0xFE, 0xFE, 0x80, 0x02, 0, 0, 0x00, 0x01, 0,    0, 0, 0, 0, 0, 0x80,
                              0x02, 0,    0,    0,    0, 0, 0,    0x80, 0x02, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b.data() + 1280, dar, sizeof dar));
  const std::uint8_t* img = b.data() + 1310;
  EXPECT_EQ(le::Load32(img), 11u);
  EXPECT_EQ(le::Load32(img + 4), 0u);
  EXPECT_EQ(0, std::memcmp(img + 8, "FC!DAR\0\0", 8));
  EXPECT_EQ(le::Load32(img + 16), 0u);
  EXPECT_EQ(le::Load32(img + 20), 0x00020001u);
  EXPECT_EQ(le::Load32(img + 24), 0u);
  EXPECT_EQ(le::Load32(img + 28), 1280u);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(img[i], 0) << i;
  EXPECT_EQ(0, std::memcmp(img + 64, "DAR Anchor\0", 11));
  for (int i = 75; i < 256; ++i) EXPECT_EQ(img[i], 0) << i;
  for (std::size_t i = 1566; i < b.size(); ++i) ASSERT_EQ(b[i], 0xFF) << i;
}

TEST_F(CreateTest, FirstAllocationFollowsTheRecordLength) {
  // Without resources (mode 0x0800) the new file ends just before its first
  // allocation; the space behind the header is 0xFF.
  struct Case {
    std::uint16_t r;
    std::uint64_t first;
  };
  const Case cases[] = {{640, 640}, {384, 768}, {192, 576}, {512, 512}, {1024, 1024}};
  int n = 0;
  for (const Case& c : cases) {
    char name[32];
    std::snprintf(name, sizeof name, "F%u.dat", static_cast<unsigned>(c.r));
    const ExtCreateBlock blk = testing::HugeDataBlock();
    ASSERT_EQ(CreateDataFile(n, name, c.r, 0, 0x0803, &blk), 0) << c.r;
    const auto b = ReadFileBytes(name);
    ASSERT_EQ(b.size(), c.first) << c.r;
    EXPECT_EQ(U32At(b, 0), c.first - 1);
    EXPECT_EQ(U32At(b, 8), c.first - 1);
    EXPECT_EQ(U32At(b, 108), 1u);  // the create's one header write
    EXPECT_EQ(b[56], 0);
    for (std::size_t i = 512; i < b.size(); ++i) ASSERT_EQ(b[i], 0xFF) << c.r << " at " << i;
    EXPECT_EQ(NewRecordSlot(n), c.first) << c.r;
    ++n;
  }
}

TEST_F(CreateTest, RecordLength192PlacesAnchorAndDarBySlots) {
  CreateHugeData(0, "T.dat", 192);
  const HeaderImage& h = Fcb(0).header;
  EXPECT_EQ(h.Pos(HeaderPos::kRscpos), 576u);
  EXPECT_EQ(h.darpos(), 768u);
  EXPECT_EQ(h.Pos(HeaderPos::kNumrec), 1151u);
  EXPECT_EQ(NewRecordSlot(0), 1152u);
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("T.dat");
  EXPECT_EQ(U32At(b, 576 + 2), 192u);  // anchor allocation
  EXPECT_EQ(U32At(b, 768 + 2), 384u);  // "FC!DAR" takes two slots
}

TEST_F(CreateTest, DefaultCreateBlockGivesExtendedHeaderWithNarrowPositions) {
  ASSERT_EQ(CreateDataFile(0, "C.dat", 640, 6400, 0x0003, nullptr), 0);
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("C.dat");
  Expected e;
  // The extension size 6400 applies in chunks: 640 + 640 (anchor) + 640 (DAR) fits in 6400.
  e.u32(0, 6399).u32(8, 1919).u32(12, 640).u16(40, 0x91).u16(44, 640).u16(46, 6400).u16(48, 0x0002);
  e.u8(58, 1).u8(61, 2).u8(62, 8).u8(63, 4).u16(96, 255).u16(98, 0x02).u32(100, 0x9AF).u32(108, 3);
  e.u32(176, 0x2).u32(204, 1).u32(212, 0x36353536).u32(224, 0xFFFFFFFF).u32(236, 3).u32(396, 1280);
  ExpectHeader(b, 0, e);
  // The anchor's header is the 22-byte form: links at 14 and 18.
  EXPECT_EQ(U32At(b, 640 + 14), 1280u);
  EXPECT_EQ(U32At(b, 640 + 18), 1280u);
  EXPECT_EQ(U32At(b, 640 + 22), 0u);  // the image: type 0
}

TEST_F(CreateTest, NoExtendedHeaderGives128ByteHeaderAndNoDar) {
  const ExtCreateBlock blk = testing::NoExtBlock();
  ASSERT_EQ(CreateDataFile(0, "N.dat", 384, 57600, 0x0003, &blk), 0);
  EXPECT_EQ(Fcb(0).header.Pos(HeaderPos::kRscpos), 384u);
  EXPECT_EQ(Fcb(0).header.darpos(), 0u);
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("N.dat");
  ASSERT_EQ(b.size(), 57600u);
  Expected e;
  e.u32(0, 57599).u32(8, 767).u32(12, 384).u16(40, 0x81).u16(44, 384).u16(46, 57600).u16(48, 0x0002);
  e.u8(58, 1).u8(61, 2).u8(62, 8).u8(63, 4).u16(96, 255).u16(98, 0).u32(100, 0xAF).u32(108, 3);
  ExpectHeader(b, 0, e, 128);
  for (std::size_t i = 128; i < 384; ++i) ASSERT_EQ(b[i], 0xFF) << i;
}

Expected IndexHost(std::uint16_t members, std::uint32_t phyrec, std::uint32_t numrec, std::uint32_t rscpos,
                   const MemberKeyParams& k, std::uint32_t hdrcnt) {
  Expected e;
  e.u32(0, phyrec).u32(8, numrec).u32(12, rscpos).u16(40, 0x91).u16(42, 1024).u16(48, 0x0002);
  e.u16(52, k.maxlfb).u16(54, 996).u8(58, k.dupmod).u8(60, 0x20).u8(61, 2).u8(62, 8).u8(63, 4);
  e.u16(64, 1).u16(66, k.keylen).u16(68, members).u16(94, 256).u16(96, 255).u16(98, 0x42).u32(100, 0x9A8);
  e.u32(108, hdrcnt).u32(168, 65536).u32(176, 0x20042).u32(204, 1).u32(212, 0x36353536);
  e.u32(224, 0xFFFFFFFF).u32(236, hdrcnt).u32(288, 4);
  return e;
}

Expected IndexMember(std::uint16_t k, const MemberKeyParams& key) {
  Expected e;
  e.u32(0, 0xFFFFFFFF).u32(8, 0xFFFFFFFF).u32(128, 0xFFFFFFFF).u32(136, 0xFFFFFFFF);
  e.u16(40, 0x91).u16(42, 1024).u16(46, 0xFFFF).u16(48, 0x0002).u16(52, key.maxlfb).u16(54, 996);
  e.u8(58, key.dupmod).u8(60, 0x20).u8(61, 2).u8(62, 8).u8(63, 4).u16(64, 1).u16(66, key.keylen);
  e.u16(70, k).u32(80, 512u * k).u16(94, 256).u16(96, 255).u16(98, 0x42).u32(100, 0x9A8);
  e.u32(108, 1).u32(176, 0x20042).u32(212, 0x36353536).u32(236, 1).u32(288, 4);
  return e;
}

TEST_F(CreateTest, HugeIndexFileWithThreeMembers) {
  const ExtCreateBlock blk = testing::HugeIndexBlock();
  const MemberKeyParams k0 = testing::KeyParams(10, 0, true);
  const MemberKeyParams k1 = testing::KeyParams(18, 1, true);
  ASSERT_EQ(k0.maxlfb, 980);
  ASSERT_EQ(k1.maxlfb, 972);
  ASSERT_EQ(CreateIndexFile(1, "T.idx", 0, k0, 3, 0, 0x0003, &blk), 0);
  EXPECT_EQ(Fcb(1).header.Pos(HeaderPos::kRscpos), 2048u);
  EXPECT_EQ(Fcb(1).header.Pos(HeaderPos::kNumrec), 3071u);
  EXPECT_EQ(Fcb(1).header.Pos(HeaderPos::kPhyrec), 65535u);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(Fcb(1 + k).state, FileState::kMember);
    EXPECT_EQ(GetControlBlock(1 + k), nullptr);
    EXPECT_EQ(core_.errorCode, kErrFileNumberInUse);
    ASSERT_EQ(AddIndexMember(1, k, 0, k1), 0);
    EXPECT_EQ(Fcb(1 + k).state, FileState::kOpen);
  }
  {
    // The members' headers reach the disk only at the clean close.
    const auto b = ReadFileBytes("T.idx");
    for (std::size_t i = 512; i < 2048; ++i) ASSERT_EQ(b[i], 0xFF) << i;
  }
  ASSERT_EQ(CloseFile(1), 0);
  const auto b = ReadFileBytes("T.idx");
  ASSERT_EQ(b.size(), 65536u);
  ExpectHeader(b, 0, IndexHost(3, 65535, 3071, 2048, k0, 3));
  const std::uint32_t uniqid = U32At(b, 32), crtime = U32At(b, 88);
  EXPECT_NE(U32At(b, 112), 0u);
  for (std::uint16_t k = 1; k <= 3; ++k) {
    ExpectHeader(b, 512u * k, IndexMember(k, k1));
    EXPECT_EQ(U32At(b, 512u * k + 32), uniqid);
    EXPECT_EQ(U32At(b, 512u * k + 88), crtime);
    EXPECT_EQ(U32At(b, 512u * k + 112), 0u);  // updtim stays in the host only
  }
  // The index anchor takes one node.
  EXPECT_EQ(U16At(b, 2048), 0xFEFE);
  EXPECT_EQ(U32At(b, 2048 + 2), 1024u);
  EXPECT_EQ(U32At(b, 2048 + 14), 2048u);
  EXPECT_EQ(U32At(b, 2048 + 22), 2048u);
}

TEST_F(CreateTest, IndexFileWithoutMembersAnchorsAtFirstNode) {
  const ExtCreateBlock blk = testing::HugeIndexBlock();
  ASSERT_EQ(CreateIndexFile(0, "S.idx", 0, testing::KeyParams(10, 0, true), 0, 0, 0x0003, &blk), 0);
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("S.idx");
  ASSERT_EQ(b.size(), 65536u);
  ExpectHeader(b, 0, IndexHost(0, 65535, 2047, 1024, testing::KeyParams(10, 0, true), 3));
  for (std::size_t i = 512; i < 1024; ++i) ASSERT_EQ(b[i], 0xFF) << i;
}

TEST_F(CreateTest, RefusalsLeaveNothingBehind) {
  CreateHugeData(0, "T.dat", 640);
  EXPECT_EQ(CreateDataFile(0, "U.dat", 640, 0, 3, nullptr), kErrFileNumberInUse);
  EXPECT_EQ(CreateDataFile(1, "T.dat", 640, 0, 3, nullptr), kErrDataExists);
  EXPECT_EQ(Fcb(1).state, FileState::kFree);
  const MemberKeyParams k = testing::KeyParams(10, 0, false);
  ASSERT_EQ(CreateIndexFile(1, "T.idx", 0, k, 0, 0, 3, nullptr), 0);
  EXPECT_EQ(CreateIndexFile(2, "T.idx", 0, k, 0, 0, 3, nullptr), kErrIndexExists);
  EXPECT_EQ(CreateDataFile(2, "", 640, 0, 3, nullptr), kErrEmptyFileName);
  EXPECT_EQ(CreateDataFile(99, "V.dat", 640, 0, 3, nullptr), kErrBadFileNumber);
  const ExtCreateBlock huge = testing::HugeDataBlock();
  EXPECT_EQ(CreateDataFile(2, "V.dat", 8, 0, 3, &huge), kErrRecordTooShort);
  EXPECT_EQ(CreateDataFile(2, "V.dat", 4, 0, 3, nullptr), kErrRecordTooShort);
  EXPECT_EQ(CreateIndexFile(2, "V.idx", 0, k, 32, 0, 3, nullptr), kErrBadMember);
  MemberKeyParams bad = k;
  bad.dupmod = 6;
  EXPECT_EQ(CreateIndexFile(2, "V.idx", 0, bad, 0, 0, 3, nullptr), kErrKeyLengthMismatch);
  EXPECT_FALSE(std::filesystem::exists("V.dat"));
  EXPECT_FALSE(std::filesystem::exists("V.idx"));
  // Member slots must be free; add member checks its arguments.
  EXPECT_EQ(CreateIndexFile(2, "W.idx", 0, k, 1, 0, 3, nullptr), 0);
  EXPECT_EQ(AddIndexMember(2, 2, 0, k), kErrBadMember);
  EXPECT_EQ(AddIndexMember(0, 1, 0, k), kErrWrongFileKind);
  EXPECT_EQ(AddIndexMember(2, 1, 0, bad), kErrKeyLengthMismatch);
  EXPECT_EQ(CreateIndexFile(4, "X.idx", 0, k, 2, 0, 3, nullptr), 0);
  EXPECT_EQ(CreateIndexFile(6, "Y.idx", 0, k, 1, 0, 3, nullptr), kErrFileNumberInUse);  // 6 is member 2 of X
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

// The create block's file-size limit: stored at 192 (low half) and 196
// (high half) of the extended header with xmode32 bit 0x00080000; an
// extension whose last byte would reach the limit gives kErrFileSizeLimit, and the
// pre-filled space stops below the limit.
TEST_F(CreateTest, FileSizeLimitOfTheCreateBlock) {
  ExtCreateBlock b = testing::HugeDataBlock();
  b.sizeLimitLow = 0x180000;  // 1.5 MiB
  ASSERT_EQ(CreateDataFile(0, "L.dat", 640, 0, 0x0003, &b), 0);
  ASSERT_EQ(CloseFile(0), 0);
  Expected e = HugeDataHeader(640, 1048575, 1919, 640, 1280, 3);
  e.u16(98, 0x42).u32(176, 0xA0042).u32(192, 0x180000).u32(196, 0);
  ExpectHeader(ReadFileBytes("L.dat"), 0, e);

  ASSERT_EQ(OpenFile(0, "L.dat", 0x0002), 0);
  // Records of 640 bytes from 1920 on: the last whose bytes end below
  // 0x180000 is at 1571840 (it ends at 1572479).
  // Bounded: without the limit the file would grow until the disk is full.
  std::uint64_t last = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t pos = NewRecordSlot(0);
    if (pos == 0) break;
    last = pos;
  }
  EXPECT_EQ(last, 1571840u);
  EXPECT_EQ(Core().errorCode, kErrFileSizeLimit);
  EXPECT_EQ(Fcb(0).header.Pos(HeaderPos::kNumrec), 1572479u);
  EXPECT_EQ(Fcb(0).header.Pos(HeaderPos::kPhyrec), 0x17FFFFu);  // grown by 1 MiB, cut at the limit
  ASSERT_EQ(CloseFile(0), 0);
  EXPECT_EQ(ReadFileBytes("L.dat").size(), 0x180000u);

  // High half, and an index host given a limit by its own block.
  ExtCreateBlock ib = testing::HugeIndexBlock();
  ib.sizeLimitLow = 0x10;
  ib.sizeLimitHigh = 0x2;
  ASSERT_EQ(CreateIndexFile(1, "L.idx", 0, testing::KeyParams(10, 0, true), 0, 0, 3, &ib), 0);
  ASSERT_EQ(CloseFile(1), 0);
  const auto idx = ReadFileBytes("L.idx");
  EXPECT_EQ(U32At(idx, 176), 0xA0042u);
  EXPECT_EQ(U32At(idx, 192), 0x10u);
  EXPECT_EQ(U32At(idx, 196), 0x2u);

  // Without a limit the bit is not set and the bytes stay 0.
  const ExtCreateBlock plain = testing::HugeDataBlock();
  ASSERT_EQ(CreateDataFile(2, "P.dat", 640, 0, 0x0003, &plain), 0);
  ASSERT_EQ(CloseFile(2), 0);
  const auto p = ReadFileBytes("P.dat");
  EXPECT_EQ(U32At(p, 176), 0x20042u);
  EXPECT_EQ(U32At(p, 192), 0u);
}

}  // namespace
}  // namespace storage
