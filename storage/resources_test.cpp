// Resources: the sorted chain on disk, every search mode, update and delete,
// and damaged chains.
#include "storage/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/records.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

using testing::ReadFileBytes;
using testing::U32At;

// Writes the type and number over the first 8 bytes and, when given, the name with its NUL from
// offset 8, so `len` must be at least 8, or 9 plus the name's length. The bytes left over hold
// `fill`, which lets a test tell one version of an image from another.
std::vector<std::uint8_t> Image(std::uint32_t type, std::uint32_t number, std::size_t len,
                                const char* name = nullptr, std::uint8_t fill = 0x5A) {
  std::vector<std::uint8_t> img(len, fill);
  le::Store32(img.data(), type);
  le::Store32(img.data() + 4, number);
  if (name != nullptr) std::memcpy(img.data() + 8, name, std::strlen(name) + 1);
  return img;
}

// Adds a temporary image (the automatic number it may get is not needed).
IsamError Add(int file, std::vector<std::uint8_t> image) { return AddResourceRecord(file, image); }

// A key without room for a name; searches with kResByName pass an Image instead, because the name
// is read from offset 8.
std::array<std::uint8_t, 8> Key(std::uint32_t type, std::uint32_t number) {
  std::array<std::uint8_t, 8> k{};
  le::Store32(k.data(), type);
  le::Store32(k.data() + 4, number);
  return k;
}

// File 0 has 640-byte slots with the anchor at 640 and "FC!DAR" at 1280, so the first allocation a
// test makes lands at 1920. The literal positions in the tests follow from this.
class ResourcesTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    CreateHugeData(0, "T.dat", 640);
  }
  // next and previous links of the resource at `pos` (huge layout).
  std::pair<std::uint64_t, std::uint64_t> Links(std::uint64_t pos) {
    // Reads the header straight from the file, so the links are checked independently of the chain
    // walk. Each low and high half pair is adjacent and loads as one 64-bit value.
    std::array<std::uint8_t, 30> h{};
    EXPECT_EQ(ReadAt(Fcb(0), pos, h), 0);
    return {le::Load64(h.data() + 14), le::Load64(h.data() + 22)};
  }
  std::uint64_t Find(std::uint32_t type, std::uint32_t number, int mode = kResExact) {
    // An image longer than these 16 bytes still answers its position, but with errorCode
    // kErrResourceBufferShort. Callers therefore judge success by a nonzero result and look at
    // errorCode only after a 0.
    std::vector<std::uint8_t> buf(16);
    return GetResourceRecord(0, Key(type, number), buf, mode);
  }
};

TEST_F(ResourcesTest, TransactionTypesGoBetweenDarAndTheAnchor) {
  // Two ordinary records take 1920 and 2560 first, which pushes the resource to 3200.
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  ASSERT_EQ(NewRecordSlot(0), 2560u);
  auto img = Image(99999, 100, 3932);
  ASSERT_EQ(AddResourceRecord(0, img), 0);
  // The checks below read the file by name, so it is closed first and they see what the close
  // leaves on disk.
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("T.dat");
  EXPECT_EQ(U32At(b, 3200 + 2), 4480u);  // 3962 rounded up to 7 slots
  EXPECT_EQ(U32At(b, 3200 + 6), 3932u);
  EXPECT_EQ(le::Load64(b.data() + 3200 + 14), 640u);   // next: the anchor
  EXPECT_EQ(le::Load64(b.data() + 3200 + 22), 1280u);  // previous: "FC!DAR"
  EXPECT_EQ(le::Load64(b.data() + 1280 + 14), 3200u);
  EXPECT_EQ(le::Load64(b.data() + 640 + 22), 3200u);
  // The image follows the 30-byte header: 3200 + 30 = 3230.
  EXPECT_TRUE(std::equal(img.begin(), img.end(), b.begin() + 3230));
  // The allocation runs to 3200 + 4480 = 7680, and the 518 bytes after the image are not written
  // by the add.
  for (std::size_t i = 3230 + 3932; i < 7680; ++i) ASSERT_EQ(b[i], 0xFF) << i;
  // The logical end is kept as the position of the last byte, hence 7680 - 1.
  EXPECT_EQ(U32At(b, 8), 7679u);
}

TEST_F(ResourcesTest, AddAndGet) {
  ASSERT_EQ(Add(0, Image(99999, 100, 3932)), 0);
  EXPECT_EQ(Add(0, Image(99999, 100, 3932)), kErrResourceExists);
  std::vector<std::uint8_t> small(100);
  EXPECT_EQ(GetResourceRecord(0, Key(99999, 100), small, kResExact), 1920u);
  EXPECT_EQ(core_.errorCode, kErrResourceBufferShort);
  // The short buffer is filled with the first 100 bytes of the image, which equal a 100-byte image
  // with the same key and fill.
  EXPECT_EQ(small, std::vector<std::uint8_t>(Image(99999, 100, 100)));
  EXPECT_EQ(Find(99999, 101), 0u);
  EXPECT_EQ(core_.errorCode, kErrResourceNotFound);
  // Number 5 is free, yet the add is refused: the reservation covers type 11 as a whole, not just
  // the existing (11,0).
  auto reserved = Image(11, 5, 64);
  EXPECT_EQ(AddResourceRecord(0, reserved), kErrReservedType);
  EXPECT_EQ(AddResourceRecord(0, std::span<std::uint8_t>()), kErrResourceLength);
  // Type 0 with number 0 is the anchor's own key, so no resource may take it.
  EXPECT_EQ(Add(0, Image(0, 0, 16)), kErrBadResourceKey);
  EXPECT_EQ(Add(0, Image(0, 7, 8163)), kErrFixedResourceTooLong);
}

TEST_F(ResourcesTest, AutomaticNumbering) {
  ASSERT_EQ(Add(0, Image(5, 0, 20)), 0);
  ASSERT_EQ(Add(0, Image(5, 1, 20)), 0);
  // The image stays in a named variable because the chosen number is written back into it; Add
  // would discard its copy.
  auto next = Image(5, kResourceNumberAuto, 20);
  ASSERT_EQ(AddResourceRecord(0, next), 0);
  EXPECT_EQ(le::Load32(next.data() + 4), 2u);
  // A type with no resources yet starts at number 0.
  auto first = Image(6, kResourceNumberAuto, 20);
  ASSERT_EQ(AddResourceRecord(0, first), 0);
  EXPECT_EQ(le::Load32(first.data() + 4), 0u);
  EXPECT_NE(Find(5, 2), 0u);
  EXPECT_NE(Find(6, 0), 0u);
}

TEST_F(ResourcesTest, SearchModes) {
  ASSERT_EQ(Add(0, Image(0, 1, 300, "FC!DEF")), 0);  // 1920
  ASSERT_EQ(Add(0, Image(20, 3, 40, "beta")), 0);    // 2560
  ASSERT_EQ(Add(0, Image(20, 1, 40, "alpha")), 0);   // 3200
  ASSERT_EQ(Add(0, Image(30, 9, 40)), 0);            // 3840
  // The chain is sorted: anchor, (0,1), (11,0), (20,1), (20,3), (30,9).
  EXPECT_EQ(Links(640).first, 1920u);
  EXPECT_EQ(Links(1920).first, 1280u);
  EXPECT_EQ(Links(1280).first, 3200u);
  EXPECT_EQ(Links(3200).first, 2560u);
  EXPECT_EQ(Links(2560).first, 3840u);
  EXPECT_EQ(Links(3840).first, 640u);
  EXPECT_EQ(Links(640).second, 3840u);

  EXPECT_EQ(Find(20, 3), 2560u);
  EXPECT_EQ(Find(20, 0, kResFirstOfType), 3200u);
  EXPECT_EQ(Find(25, 0, kResFirstOfType), 0u);
  EXPECT_EQ(Find(0, 0, kResFirst), 1280u);  // the first whose type is not 0
  EXPECT_EQ(Find(20, 1, kResAfter), 2560u);
  EXPECT_EQ(Find(20, 3, kResAfter), 3840u);
  EXPECT_EQ(Find(30, 9, kResAfter), 0u);
  EXPECT_EQ(Find(20, 2, kResExact | kResLock), 0u);
  std::vector<std::uint8_t> buf(64);
  EXPECT_EQ(GetResourceRecord(0, Image(0, 0, 16, "alpha"), buf, kResByName), 3200u);
  EXPECT_EQ(GetResourceRecord(0, Image(0, 0, 16, "FC!DEF"), buf, kResByName), 1920u);
  EXPECT_EQ(GetResourceRecord(0, Image(0, 0, 16, "gamma"), buf, kResByName), 0u);
  EXPECT_EQ(core_.errorCode, kErrResourceNotFound);
  std::array<std::uint8_t, 8> at{};
  le::Store64(at.data(), 2560);
  EXPECT_EQ(GetResourceRecord(0, at, buf, kResAtPosition), 2560u);
  EXPECT_EQ(le::Load32(buf.data() + 4), 3u);
  le::Store64(at.data(), 2561);
  EXPECT_EQ(GetResourceRecord(0, at, buf, kResAtPosition), 0u);
  EXPECT_EQ(core_.errorCode, kErrNoResourceMarker);
  // Refused keys and modes.
  EXPECT_EQ(Find(0, 0), 0u);
  EXPECT_EQ(core_.errorCode, kErrBadResourceKey);
  EXPECT_EQ(Find(0, 0, kResFirstOfType), 0u);
  EXPECT_EQ(core_.errorCode, kErrBadResourceKey);
  EXPECT_EQ(GetResourceRecord(0, Image(0, 0, 16, ""), buf, kResByName), 0u);
  EXPECT_EQ(core_.errorCode, kErrBadResourceKey);
  EXPECT_EQ(Find(20, 3, 64), 0u);
  EXPECT_EQ(core_.errorCode, kErrBadResourceMode);
}

TEST_F(ResourcesTest, UpdateInPlaceGrowAtTheEndOrMove) {
  ASSERT_EQ(Add(0, Image(40, 1, 100)), 0);  // 1920, one slot
  // In place: fits in the allocation.
  ASSERT_EQ(UpdateResourceRecord(0, Image(40, 1, 500, nullptr, 0x11)), 0);
  std::vector<std::uint8_t> buf(4000);
  std::uint32_t len = 0;
  EXPECT_EQ(GetResourceRecord(0, Key(40, 1), buf, kResExact, &len), 1920u);
  EXPECT_EQ(len, 500u);
  EXPECT_EQ(buf[499], 0x11);
  // The last allocation of the file grows in place.
  ASSERT_EQ(UpdateResourceRecord(0, Image(40, 1, 1500, nullptr, 0x22)), 0);
  EXPECT_EQ(GetResourceRecord(0, Key(40, 1), buf, kResExact, &len), 1920u);
  EXPECT_EQ(len, 1500u);
  // 30 + 1500 bytes need three slots, so the allocation ends at 1920 + 1920 - 1 = 3839.
  EXPECT_EQ(Fcb(0).header.Pos(HeaderPos::kNumrec), 3839u);
  // Not at the end any more: the image moves and its old slots are released.
  ASSERT_EQ(NewRecordSlot(0), 3840u);
  // 30 + 3000 bytes need five slots, but the record at 3840 blocks growth, so the image goes
  // behind it to 4480.
  ASSERT_EQ(UpdateResourceRecord(0, Image(40, 1, 3000, nullptr, 0x33)), 0);
  EXPECT_EQ(GetResourceRecord(0, Key(40, 1), buf, kResExact, &len), 4480u);
  EXPECT_EQ(len, 3000u);
  EXPECT_EQ(buf[2999], 0x33);
  // A move must redirect both neighbours, here "FC!DAR" and the anchor, or the chain would still
  // lead into released slots.
  EXPECT_EQ(Links(1280).first, 4480u);
  EXPECT_EQ(Links(640).second, 4480u);
  EXPECT_EQ(Fcb(0).header.Pos(HeaderPos::kDelstk), 3200u);  // 1920, 2560, 3200 released
  EXPECT_EQ(UpdateResourceRecord(0, Image(40, 2, 10)), kErrResourceNotFound);
  EXPECT_EQ(UpdateResourceRecord(0, Image(11, 0, 256)), kErrReservedType);
}

TEST_F(ResourcesTest, DeleteUnlinks) {
  ASSERT_EQ(Add(0, Image(50, 1, 100)), 0);
  ASSERT_EQ(Add(0, Image(50, 2, 100)), 0);
  ASSERT_EQ(DeleteResourceRecord(0, Key(50, 1)), 0);
  // With (50,1) gone, "FC!DAR" and (50,2) point at each other.
  EXPECT_EQ(Links(1280).first, 2560u);
  EXPECT_EQ(Links(2560).second, 1280u);
  EXPECT_EQ(Find(50, 1), 0u);
  EXPECT_EQ(DeleteResourceRecord(0, Key(50, 1)), kErrResourceNotFound);
  EXPECT_EQ(DeleteResourceRecord(0, Key(11, 0)), kErrReservedType);
  EXPECT_EQ(Fcb(0).header.Pos(HeaderPos::kDelstk), 1920u);
}

TEST_F(ResourcesTest, IndexFileResourcesTakeWholeNodes) {
  const ExtCreateBlock b = testing::HugeIndexBlock();
  ASSERT_EQ(CreateIndexFile(1, "T.idx", 0, testing::KeyParams(10, 0, true), 1, 0, 3, &b), 0);
  ASSERT_EQ(AddIndexMember(1, 1, 0, testing::KeyParams(10, 0, true)), 0);
  ASSERT_EQ(Add(1, Image(0, 5, 1500, "FC!CIDX")), 0);
  std::vector<std::uint8_t> buf(1500);
  EXPECT_EQ(GetResourceRecord(2, Key(0, 5), buf, kResExact), 2048u);  // a member number reaches its host
  ASSERT_EQ(DeleteResourceRecord(1, Key(0, 5)), 0);
  std::array<std::uint8_t, 30> h{};
  ASSERT_EQ(ReadAt(Fcb(1), 2048, h), 0);
  // 30 + 1500 bytes were rounded up to one 2048-byte node, and the freed record keeps that length.
  EXPECT_EQ(le::Load32(h.data() + 2), 2048u);
  EXPECT_EQ(le::Load64(h.data() + 14), 0u);  // freed: zero links
  EXPECT_EQ(le::Load64(h.data() + 22), 0u);
  EXPECT_EQ(Fcb(1).header.Pos(HeaderPos::kNumrec), 4095u);  // never reused
}

TEST_F(ResourcesTest, DamagedChainsEndWith407) {
  ASSERT_EQ(Add(0, Image(60, 1, 100)), 0);  // 1920
  struct Case {
    const char* what;
    std::uint64_t pos;
    std::size_t off;
    std::vector<std::uint8_t> bytes;
  };
  auto link = [](std::uint64_t v) {
    std::vector<std::uint8_t> b(8);
    le::Store64(b.data(), v);
    return b;
  };
  // Each case breaks one rule and leaves the others intact where it can: 64000 is a whole multiple
  // of 640, so only the end check catches it, while 1930 is within the file but off the slots.
  const Case cases[] = {
      {"a loop", 1920, 14, link(1280)},
      {"a link beyond the logical end", 1920, 14, link(64000)},
      {"a link off the slots", 1920, 14, link(1930)},
      {"a missing marker", 1920, 0, {0x00, 0x00}},
      {"an allocation beyond the end", 1920, 2, {0x00, 0x00, 0x10, 0x00}},
  };
  std::array<std::uint8_t, 30> saved{};
  ASSERT_EQ(ReadAt(Fcb(0), 1920, saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(WriteAt(Fcb(0), c.pos + c.off, c.bytes), 0);
    // Type 99 sorts after everything present, so the walk has to pass the damaged element at 1920.
    EXPECT_EQ(Find(99, 1), 0u);
    EXPECT_EQ(core_.errorCode, kErrNoResourceMarker);
    EXPECT_EQ(Add(0, Image(99, 1, 10)), kErrNoResourceMarker);
    // The whole saved header goes back, so each case starts from a sound chain.
    ASSERT_EQ(WriteAt(Fcb(0), 1920, saved), 0);
  }
  EXPECT_NE(Log().find("Resource chain"), std::string::npos);
  // A loop in a file whose damaged logical end promises 2^62 bytes is found at
  // the element that breaks the chain's order, not after 2^62 / 640 steps.
  const std::uint64_t end = Fcb(0).header.Pos(HeaderPos::kNumrec);
  Fcb(0).header.SetPos(HeaderPos::kNumrec, 1ull << 62);
  ASSERT_EQ(WriteAt(Fcb(0), 1920 + 14, link(1280)), 0);
  EXPECT_EQ(Find(99, 1), 0u);
  EXPECT_EQ(core_.errorCode, kErrNoResourceMarker);
  // 0x500 is 1280: after (60,1) the looped link leads back to (11,0), whose smaller key breaks the
  // order.
  EXPECT_NE(Log().find("Resource chain out of order at 0000-00000500x: 407\n"), std::string::npos) << Log();
  ASSERT_EQ(WriteAt(Fcb(0), 1920, saved), 0);
  Fcb(0).header.SetPos(HeaderPos::kNumrec, end);
  EXPECT_NE(Find(60, 1), 0u);
  // A zero rscpos means the file has no anchor, which is reported apart from a damaged chain.
  Fcb(0).header.SetPos(HeaderPos::kRscpos, 0);
  EXPECT_EQ(Find(60, 1), 0u);
  EXPECT_EQ(core_.errorCode, kErrNoAnchor);
  Fcb(0).header.SetPos(HeaderPos::kRscpos, 640);
}

TEST_F(ResourcesTest, AnchorAndDarRules) {
  EXPECT_EQ(CreateResourceAnchor(Fcb(0)), kErrAnchorExists);
  EXPECT_EQ(CreateDarResource(Fcb(0)), kErrDarExists);
  // This file is created without the extended header, where "FC!DAR" cannot be placed because its
  // position is also kept in that header's darpos.
  const ExtCreateBlock b = testing::NoExtBlock();
  ASSERT_EQ(CreateDataFile(1, "N.dat", 384, 0, 3, &b), 0);
  EXPECT_EQ(CreateDarResource(Fcb(1)), kErrDarNeedsExtHeader);
}

// The header's bytes in both layouts, written out by hand: lengths at 2 and
// 6, the links from 14 (huge: next low, next high, previous low, previous
// high; otherwise next, previous).
TEST(ResourceHeaderBytes, DecodeAndLinksInBothLayouts) {
  struct Case {
    bool huge;
    std::vector<std::uint8_t> bytes;
    std::uint64_t next;
    std::uint64_t prev;
  };
  const std::vector<Case> cases = {
      {true,
       {0xFE, 0xFE, 0x00, 0x04, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
       0x0000000100000800ull,
       0x0000000200000080ull},
      {false,
       {0xFE, 0xFE, 0x00, 0x04, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00},
       0x800,
       0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.huge ? "huge" : "small");
    ASSERT_EQ(c.bytes.size(), c.huge ? kResourceHeaderHuge : kResourceHeaderSmall);
    const ResourceRecordHeader h = DecodeResourceHeader(c.bytes.data(), c.huge);
    EXPECT_EQ(h.allocated, 0x400u);
    EXPECT_EQ(h.dataLength, 42u);
    EXPECT_EQ(h.next, c.next);
    EXPECT_EQ(h.prev, c.prev);
    std::vector<std::uint8_t> written(c.bytes.size(), 0);
    const std::size_t n = EncodeResourceLinks(written.data() + kResourceLinksAt, c.next, c.prev, c.huge);
    EXPECT_EQ(n, c.huge ? 16u : 8u);
    EXPECT_TRUE(
        std::equal(written.begin() + kResourceLinksAt, written.end(), c.bytes.begin() + kResourceLinksAt));
  }
}

}  // namespace
}  // namespace storage
