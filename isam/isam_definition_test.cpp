/*
 * Exercises the byte layout of the definition image without opening a data file: images are built
 * in memory, then checked at fixed offsets or decoded again. The FileSetImage tests cover the slot
 * 0 payload, from BuildFileSetImage to DecodeFileSetImage. The DefinitionImage tests cover the
 * container around it, where PlaceDefinitionSlot puts opaque bytes and DecodeDefinitionImage
 * checks the directory. Offsets are written as literals rather than taken from the header's
 * constants, so a changed constant that moves stored bytes fails here.
 */
#include "isam/isam_definition.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/le.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FileSetImage, BytesOfASmallSet) {
  const KeySegmentSpec segsA[] = {{0, 4, 3}};
  const KeySegmentSpec segsB[] = {{4, 4, 1}, {8, 6, 0}};
  const IsamIndexSpec indexes[] = {
      {4, 0, 0, 0, 0, 1, segsA, nullptr, nullptr, nullptr, nullptr},
      {18, 0, 1, 1, 0x20, 2, segsB, "ByDate", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec;
  spec.fileName = "_Bill";
  // Kept apart from the number passed to BuildFileSetImage: this one lands at offset 4, the
  // argument 4 at offset 32.
  spec.fileNumber = -1;
  spec.recordLength = 640;
  spec.dataExtendSize = 4096;
  spec.dataFileMode = 3;
  spec.indexCount = 2;
  spec.indexExtendSize = 4096;
  spec.indexFileMode = 3;
  spec.indexes = indexes;
  spec.firstFieldName = "id";
  spec.lastFieldName = "note";
  Bytes image;
  ASSERT_EQ(BuildFileSetImage(spec, 4, ".dat", ".idx", image), kErrNone);

  // 36 + 2 x 32 + 3 x 6 + "_Bill\0" + 2 x 64 + "ByDate\0" + 2 x 8.
  ASSERT_EQ(image.size(), 36u + 64 + 18 + 6 + 128 + 7 + 16);
  const std::uint8_t* p = image.data();
  EXPECT_EQ(le::Load16(p + 4), 0xFFFF);  // fileNumber -1
  EXPECT_EQ(le::Load16(p + 6), 640);
  EXPECT_EQ(le::Load16(p + 8), 4096);
  EXPECT_EQ(le::Load16(p + 10), 3);
  EXPECT_EQ(le::Load16(p + 12), 2);
  EXPECT_EQ(le::Load16(p + 14), 4096);
  EXPECT_EQ(le::Load16(p + 16), 3);
  EXPECT_EQ(le::Load16(p + 18), 0);
  EXPECT_EQ(le::Load16(p + 32), 4);  // the new data file's number
  EXPECT_EQ(le::Load16(p + 34), 0);

  const std::uint8_t* ix1 = p + 36 + 32;
  EXPECT_EQ(le::Load16(ix1 + 0), 18);
  EXPECT_EQ(le::Load16(ix1 + 4), 1);
  EXPECT_EQ(le::Load16(ix1 + 6), 1);
  EXPECT_EQ(ix1[8], 0x20);
  EXPECT_EQ(ix1[9], 0);
  EXPECT_EQ(le::Load16(ix1 + 10), 2);
  EXPECT_NE(le::Load32(ix1 + 16), 0u);  // a name is given
  EXPECT_EQ(le::Load32(ix1 + 20), 0u);  // no own index file

  // The segments of both indexes follow the last index entry, so they start at 36 + 2 x 32 = 100,
  // six bytes each in index order.
  const std::uint8_t* segs = p + 36 + 64;
  EXPECT_EQ(Bytes(segs, segs + 18), (Bytes{0, 0, 4, 0, 3, 0, 4, 0, 4, 0, 1, 0, 8, 0, 6, 0, 0, 0}));
  const std::uint8_t* name = segs + 18;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name)), "_Bill");
  const std::uint8_t* fields = name + 6;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fields)), "id");
  // PutField copies at most 63 characters, so the last byte of a name field stays zero even for a
  // longer name.
  EXPECT_EQ(fields[63], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fields + 64)), "note");
  // The first index has no optional part and adds no bytes here, so the second index's name comes
  // directly after the two name fields.
  const std::uint8_t* tail = fields + 128;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail)), "ByDate");
  EXPECT_EQ(Bytes(tail + 7, tail + 23),
            (Bytes{'.', 'd', 'a', 't', 0, 0, 0, 0, '.', 'i', 'd', 'x', 0, 0, 0, 0}));
}

TEST(FileSetImage, MissingPartsGive198) {
  IsamFileSpec spec;
  spec.fileName = "T";
  // A count of one without an index array must be refused before the length loop reads the first
  // entry.
  spec.indexCount = 1;
  Bytes image;
  EXPECT_EQ(BuildFileSetImage(spec, 0, ".dat", ".idx", image), kErrDefinitionIncomplete);
  const IsamIndexSpec noSegments[] = {{4, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr}};
  spec.indexes = noSegments;
  EXPECT_EQ(BuildFileSetImage(spec, 0, ".dat", ".idx", image), kErrDefinitionIncomplete);
}

TEST(DefinitionImage, SlotsAreReusedInPlaceOrAppended) {
  Bytes image = NewDefinitionImage();
  ASSERT_EQ(image.size(), 280u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 16),
            (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 'F', 'C', '!', 'D', 'E', 'F', 0, 0}));

  const Bytes slot0(37, 0xA0);
  ASSERT_EQ(PlaceDefinitionSlot(image, 0, slot0, 1234), kErrNone);
  EXPECT_EQ(le::Load32(image.data() + 16), 280u + 40);  // used length: 280 + 37 rounded up to 8
  EXPECT_EQ(le::Load32(image.data() + 20), 1234u);
  EXPECT_EQ(le::Load32(image.data() + 24), 280u);
  EXPECT_EQ(le::Load16(image.data() + 28), 40);
  EXPECT_EQ(le::Load16(image.data() + 30), 37);
  EXPECT_EQ(image[280 + 37], 0);

  // 24 is already a multiple of 8, so nothing is added: the slot takes 320 to 343 and the used
  // length becomes 344.
  ASSERT_EQ(PlaceDefinitionSlot(image, 1, Bytes(24, 0xB1), 1), kErrNone);
  EXPECT_EQ(le::Load32(image.data() + 32), 320u);
  // Not larger: in place, the reservation kept.
  ASSERT_EQ(PlaceDefinitionSlot(image, 1, Bytes(20, 0xB2), 2), kErrNone);
  EXPECT_EQ(le::Load32(image.data() + 32), 320u);
  EXPECT_EQ(le::Load16(image.data() + 36), 24);
  EXPECT_EQ(le::Load16(image.data() + 38), 20);
  EXPECT_EQ(image.size(), 344u);
  // Larger: appended, the directory entry moves there.
  ASSERT_EQ(PlaceDefinitionSlot(image, 1, Bytes(30, 0xB3), 3), kErrNone);
  EXPECT_EQ(le::Load32(image.data() + 32), 344u);
  EXPECT_EQ(le::Load16(image.data() + 36), 32);
  EXPECT_EQ(le::Load32(image.data() + 16), 376u);
  EXPECT_EQ(image.size(), 376u);
  EXPECT_EQ(image[344], 0xB3);

  DefinitionDirectory dir;
  ASSERT_EQ(DecodeDefinitionImage(image, dir), kErrNone);
  EXPECT_EQ(dir.slots[0].used, 37);
  EXPECT_EQ(dir.slots[1].offset, 344u);

  EXPECT_EQ(PlaceDefinitionSlot(image, 2, Bytes(65536, 1), 0), kErrDefinitionSlotTooBig);
  // 65530 passes the first size check but rounds up to 65536, which the 16-bit reserved length
  // cannot hold. The largest size accepted is 65528.
  EXPECT_EQ(PlaceDefinitionSlot(image, 2, Bytes(65530, 1), 0), kErrDefinitionSlotTooBig);
}

TEST(DefinitionImage, DamagedImagesAreRefused) {
  // The undamaged image has slot 0 at 280 with 16 bytes reserved and used, and a used length of
  // 296. Each case breaks one rule against these numbers: an offset of 290, for example, leaves 6
  // bytes before 296, fewer than the 16 reserved.
  Bytes good = NewDefinitionImage();
  ASSERT_EQ(PlaceDefinitionSlot(good, 0, Bytes(16, 1), 0), kErrNone);
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    // Picks the width of the overwritten field: four bytes for lengths and offsets, two for a
    // slot's used count, whose neighbours must stay intact.
    bool wide;
  } cases[] = {
      {"used length past the image", 16, 9999, true}, {"used length below the header", 16, 100, true},
      {"slot past the used length", 24, 290, true},   {"slot inside the header", 24, 16, true},
      {"used above reserved", 30, 17, false},
  };
  DefinitionDirectory dir;
  for (const Case& c : cases) {
    Bytes bad = good;
    if (c.wide) {
      le::Store32(bad.data() + c.offset, c.value);
    } else {
      le::Store16(bad.data() + c.offset, static_cast<std::uint16_t>(c.value));
    }
    EXPECT_EQ(DecodeDefinitionImage(bad, dir), kErrBadDefinitionImage) << c.what;
  }
  // Shorter than the 280-byte header, so it is refused before a field is loaded.
  EXPECT_EQ(DecodeDefinitionImage(Bytes(100, 0), dir), kErrBadDefinitionImage);
}

}  // namespace
}  // namespace isam

namespace isam {
namespace {

TEST(FileSetImage, ReadsBackWhatWasWritten) {
  const KeySegmentSpec segs[] = {{4, 4, 3}, {8, 2, 1}};
  const std::uint16_t table[256] = {7};
  const std::uint8_t pad[2] = {'#', 0};
  // Between them the two indexes have each optional part once present and once absent, so a reader
  // that skips or invents a part loses its place in the bytes that follow.
  const IsamIndexSpec indexes[] = {
      {6, 0, 0, 0, 0, 2, segs, "Key", nullptr, nullptr, nullptr},
      {4, 0, 0, 1, 0x20, 1, segs, nullptr, "other.ix", table, pad},
  };
  IsamFileSpec spec;
  spec.fileName = "Tab";
  spec.recordLength = 100;
  spec.indexCount = 2;
  spec.indexes = indexes;
  // firstFieldName is left out: its 64-byte field is still written, zero-filled, and only the zero
  // pointer mark makes it read back as null.
  spec.lastFieldName = "z";
  Bytes image;
  ASSERT_EQ(BuildFileSetImage(spec, 7, ".dat", ".idx", image), kErrNone);
  // The pointers in back.spec lead into the strings and vectors of this same object, so they are
  // good only while it lives and those members are unchanged.
  StoredFileSet back;
  ASSERT_EQ(DecodeFileSetImage(image, back), kErrNone);
  EXPECT_STREQ(back.spec.fileName, "Tab");
  EXPECT_EQ(back.spec.recordLength, 100);
  EXPECT_EQ(back.storedDataFileNumber, 7);
  EXPECT_EQ(back.spec.firstFieldName, nullptr);
  EXPECT_STREQ(back.spec.lastFieldName, "z");
  ASSERT_EQ(back.spec.indexCount, 2);
  EXPECT_STREQ(back.spec.indexes[0].indexName, "Key");
  EXPECT_EQ(back.spec.indexes[0].segments[1].offset, 8);
  EXPECT_EQ(back.spec.indexes[1].indexName, nullptr);
  EXPECT_STREQ(back.spec.indexes[1].indexFileName, "other.ix");
  EXPECT_EQ(back.spec.indexes[1].collatingTable[0], 7);
  EXPECT_EQ(back.spec.indexes[1].padBytes[0], '#');
  EXPECT_EQ(back.spec.indexes[1].nullKeyMode, 1);
  EXPECT_EQ(back.dataExtension, ".dat");

  // Every cut of the image is refused, never read past.
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    StoredFileSet partial;
    // Even the longest cut lacks the last byte of the index extension, a fixed 8-byte field, so
    // the final read fails.
    EXPECT_EQ(DecodeFileSetImage(std::span(image.data(), cut), partial), kErrBadDefinitionImage) << cut;
  }
  Bytes bad = image;
  // Offset 12 holds the index count; 33 is one above the limit of 32 and is refused before the
  // output vectors are sized.
  le::Store16(bad.data() + 12, 33);
  StoredFileSet refused;
  EXPECT_EQ(DecodeFileSetImage(bad, refused), kErrBadDefinitionImage);
}

}  // namespace
}  // namespace isam
