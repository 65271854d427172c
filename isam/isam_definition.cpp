// The definition resource "FC!DEF" (resource type 0, number 1), as its
// resource image (all integers little-endian):
//
//     0  u32   resource type: 0
//     4  u32   resource number: 1 (a data file)
//     8  8     resource name "FC!DEF", zero-filled
//    16  u32   used length of the image (header plus all slot data)
//    20  u32   time of the last change, seconds since 1970
//    24  32×8  slot directory; slot k at 24 + 8k:
//                u32 offset of the slot data from the start of the image,
//                u16 reserved length (the data rounded up to 8), u16 used length;
//                all 0 for an empty slot
//   280  ...   slot data
//
// Slot 0 is the file-set definition, slots 1 and 2 the record schema's field
// types and names. A slot is rewritten in place while its reserved length
// holds the new data rounded up to 8; otherwise the data goes to the used
// length and the directory entry moves there. The resource record is given at
// least 2048 bytes (record header included) when it is created, so that the
// schema slots fit in place behind slot 0; the bytes of that allocation
// behind the used length keep what the space held (0xFF in new space).
//
// File-set definition image (slot 0), built from the caller's IsamFileSpec:
//
//   IsamFileSpec, 36 bytes:
//      0 u32 fileName pointer        4 i16 fileNumber       6 u16 recordLength
//      8 u16 dataExtendSize         10 u16 dataFileMode    12 i16 indexCount
//     14 u16 indexExtendSize        16 u16 indexFileMode   18 2 zero bytes
//     20 u32 indexes pointer        24 u32 firstFieldName pointer
//     28 u32 lastFieldName pointer  32 i16 openFileNumber (the new data file's)
//     34 2 zero bytes
//   IsamIndexSpec, 32 bytes per index:
//      0 u16 keyLength    2 u16 keyType    4 i16 duplicates   6 i16 nullKeyMode
//      8 u8 emptyChar     9 zero byte     10 i16 segmentCount
//     12 u32 segments pointer   16 u32 indexName pointer  20 u32 indexFileName pointer
//     24 u32 collatingTable pointer   28 u32 padBytes pointer
//   per index in turn its segments, 6 bytes each: i16 offset, u16 length, i16 mode
//   fileName with its terminating zero
//   firstFieldName in a 64-byte zero-filled field, then lastFieldName in another
//   per index: indexName and its zero (if given), indexFileName and its zero
//     (if given), the collating table as 256 u16 (if given), a 4-byte field
//     holding the first pad byte (if given)
//   the data extension and the index extension, 8 zero-filled bytes each
//
// Pointer values mean nothing in the file: this engine writes 1 for a pointer
// that was given and 0 for a null one, so that a reader can tell which of the
// optional parts follow.
#include "isam/isam_definition.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "isam/gate.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/resources.h"

namespace isam {
namespace {

constexpr std::size_t kOffUsedLength = 16;
constexpr std::size_t kOffTime = 20;
constexpr std::size_t kOffDirectory = 24;
constexpr std::size_t kSlotEntrySize = 8;
constexpr std::size_t kMaxSlotBytes = 65535;

std::uint32_t RoundUp8(std::size_t n) { return static_cast<std::uint32_t>((n + 7) / 8 * 8); }

std::uint32_t PointerMark(const void* p) { return p != nullptr ? 1 : 0; }

void PutText(std::vector<std::uint8_t>& out, const char* text) {
  const std::size_t n = std::strlen(text);
  out.insert(out.end(), text, text + n);
  out.push_back(0);
}

// `text` cut to width - 1 characters in a zero-filled field of `width` bytes.
void PutField(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
  const std::size_t at = out.size();
  out.resize(at + width, 0);
  const std::size_t n = std::min(text.size(), width - 1);
  std::memcpy(out.data() + at, text.data(), n);
}

void WriteSlotEntry(std::uint8_t* image, int slot, const DefinitionSlot& s) {
  std::uint8_t* e = image + kOffDirectory + kSlotEntrySize * static_cast<std::size_t>(slot);
  le::Store32(e, s.offset);
  le::Store16(e + 4, s.reserved);
  le::Store16(e + 6, s.used);
}

}  // namespace

IsamError DecodeDefinitionImage(std::span<const std::uint8_t> image, DefinitionDirectory& out) {
  out = DefinitionDirectory{};
  if (image.size() < kDefinitionHeaderSize) return kErrBadDefinitionImage;
  out.usedLength = le::Load32(image.data() + kOffUsedLength);
  out.changeTime = le::Load32(image.data() + kOffTime);
  if (out.usedLength < kDefinitionHeaderSize || out.usedLength > image.size()) {
    return kErrBadDefinitionImage;
  }
  for (int k = 0; k < kDefinitionSlots; ++k) {
    const std::uint8_t* e = image.data() + kOffDirectory + kSlotEntrySize * static_cast<std::size_t>(k);
    DefinitionSlot s{le::Load32(e), le::Load16(e + 4), le::Load16(e + 6)};
    if (s.reserved != 0 || s.used != 0) {
      if (s.used > s.reserved || s.offset < kDefinitionHeaderSize || s.offset > out.usedLength ||
          out.usedLength - s.offset < s.reserved) {
        return kErrBadDefinitionImage;
      }
    }
    out.slots[static_cast<std::size_t>(k)] = s;
  }
  return kErrNone;
}

std::vector<std::uint8_t> NewDefinitionImage() {
  std::vector<std::uint8_t> image(kDefinitionHeaderSize, 0);
  storage::StoreResourceKey(image.data(), kDefinitionResourceType, kDefinitionResourceNumber);
  std::memcpy(image.data() + 8, kDefinitionResourceName, sizeof kDefinitionResourceName - 1);
  le::Store32(image.data() + kOffUsedLength, static_cast<std::uint32_t>(kDefinitionHeaderSize));
  return image;
}

IsamError PlaceDefinitionSlot(std::vector<std::uint8_t>& image, int slot, std::span<const std::uint8_t> data,
                              std::uint32_t now) {
  if (slot < 0 || slot >= kDefinitionSlots) return kErrBadDefinitionImage;
  if (data.size() > kMaxSlotBytes) return kErrDefinitionSlotTooBig;
  const std::uint32_t reserved = RoundUp8(data.size());
  if (reserved > kMaxSlotBytes) return kErrDefinitionSlotTooBig;
  DefinitionDirectory dir;
  if (const IsamError err = DecodeDefinitionImage(image, dir)) return err;
  image.resize(dir.usedLength);

  DefinitionSlot s = dir.slots[static_cast<std::size_t>(slot)];
  if (data.empty()) {
    s = DefinitionSlot{};
  } else if (s.reserved != 0 && s.reserved >= reserved) {
    s.used = static_cast<std::uint16_t>(data.size());
    std::memcpy(image.data() + s.offset, data.data(), data.size());
    std::fill(image.data() + s.offset + data.size(), image.data() + s.offset + s.reserved, std::uint8_t{0});
  } else {
    s.offset = dir.usedLength;
    s.reserved = static_cast<std::uint16_t>(reserved);
    s.used = static_cast<std::uint16_t>(data.size());
    image.resize(dir.usedLength + reserved, 0);
    std::memcpy(image.data() + s.offset, data.data(), data.size());
  }
  WriteSlotEntry(image.data(), slot, s);
  le::Store32(image.data() + kOffUsedLength, static_cast<std::uint32_t>(image.size()));
  le::Store32(image.data() + kOffTime, now);
  return kErrNone;
}

IsamError BuildFileSetImage(const IsamFileSpec& spec, std::int16_t dataFileNumber,
                            std::string_view dataExtension, std::string_view indexExtension,
                            std::vector<std::uint8_t>& out) {
  out.clear();
  const int count = spec.indexCount;
  if (spec.fileName == nullptr || count < 0 || (count > 0 && spec.indexes == nullptr)) {
    return kErrDefinitionIncomplete;
  }
  std::size_t length =
      kSpecImageSize + 2 * kFieldNameFieldSize + 2 * kExtensionFieldSize + std::strlen(spec.fileName) + 1;
  for (int i = 0; i < count; ++i) {
    const IsamIndexSpec& ix = spec.indexes[i];
    if (ix.segments == nullptr || ix.segmentCount < 0) return kErrDefinitionIncomplete;
    length += kIndexImageSize + kSegmentImageSize * static_cast<std::size_t>(ix.segmentCount);
    if (ix.indexName != nullptr) length += std::strlen(ix.indexName) + 1;
    if (ix.indexFileName != nullptr) length += std::strlen(ix.indexFileName) + 1;
    if (ix.collatingTable != nullptr) length += kCollatingImageSize;
    if (ix.padBytes != nullptr) length += kPadImageSize;
  }
  try {
    out.reserve(length);
  } catch (const std::bad_alloc&) {
    return kErrDefinitionMemory;
  }

  out.assign(kSpecImageSize, 0);
  std::uint8_t* p = out.data();
  le::Store32(p + 0, PointerMark(spec.fileName));
  le::Store16(p + 4, static_cast<std::uint16_t>(spec.fileNumber));
  le::Store16(p + 6, spec.recordLength);
  le::Store16(p + 8, spec.dataExtendSize);
  le::Store16(p + 10, spec.dataFileMode);
  le::Store16(p + 12, static_cast<std::uint16_t>(spec.indexCount));
  le::Store16(p + 14, spec.indexExtendSize);
  le::Store16(p + 16, spec.indexFileMode);
  le::Store32(p + 20, PointerMark(spec.indexes));
  le::Store32(p + 24, PointerMark(spec.firstFieldName));
  le::Store32(p + 28, PointerMark(spec.lastFieldName));
  le::Store16(p + 32, static_cast<std::uint16_t>(dataFileNumber));

  for (int i = 0; i < count; ++i) {
    const IsamIndexSpec& ix = spec.indexes[i];
    const std::size_t at = out.size();
    out.resize(at + kIndexImageSize, 0);
    std::uint8_t* q = out.data() + at;
    le::Store16(q + 0, ix.keyLength);
    le::Store16(q + 2, ix.keyType);
    le::Store16(q + 4, static_cast<std::uint16_t>(ix.duplicates));
    le::Store16(q + 6, static_cast<std::uint16_t>(ix.nullKeyMode));
    q[8] = ix.emptyChar;
    le::Store16(q + 10, static_cast<std::uint16_t>(ix.segmentCount));
    le::Store32(q + 12, PointerMark(ix.segments));
    le::Store32(q + 16, PointerMark(ix.indexName));
    le::Store32(q + 20, PointerMark(ix.indexFileName));
    le::Store32(q + 24, PointerMark(ix.collatingTable));
    le::Store32(q + 28, PointerMark(ix.padBytes));
  }
  for (int i = 0; i < count; ++i) {
    const IsamIndexSpec& ix = spec.indexes[i];
    for (int s = 0; s < ix.segmentCount; ++s) {
      const std::size_t at = out.size();
      out.resize(at + kSegmentImageSize, 0);
      le::Store16(out.data() + at, static_cast<std::uint16_t>(ix.segments[s].offset));
      le::Store16(out.data() + at + 2, ix.segments[s].length);
      le::Store16(out.data() + at + 4, static_cast<std::uint16_t>(ix.segments[s].mode));
    }
  }
  PutText(out, spec.fileName);
  PutField(out, spec.firstFieldName != nullptr ? spec.firstFieldName : "", kFieldNameFieldSize);
  PutField(out, spec.lastFieldName != nullptr ? spec.lastFieldName : "", kFieldNameFieldSize);
  for (int i = 0; i < count; ++i) {
    const IsamIndexSpec& ix = spec.indexes[i];
    if (ix.indexName != nullptr) PutText(out, ix.indexName);
    if (ix.indexFileName != nullptr) PutText(out, ix.indexFileName);
    if (ix.collatingTable != nullptr) {
      const std::size_t at = out.size();
      out.resize(at + kCollatingImageSize, 0);
      for (std::size_t c = 0; c < 256; ++c) le::Store16(out.data() + at + 2 * c, ix.collatingTable[c]);
    }
    if (ix.padBytes != nullptr) {
      const std::size_t at = out.size();
      out.resize(at + kPadImageSize, 0);
      out[at] = ix.padBytes[0];
    }
  }
  // The extension field is a copy of up to 8 characters (no terminator
  // needed when all 8 are used).
  const auto putExtension = [&](std::string_view ext) {
    const std::size_t at = out.size();
    out.resize(at + kExtensionFieldSize, 0);
    std::memcpy(out.data() + at, ext.data(), std::min(ext.size(), kExtensionFieldSize));
  };
  putExtension(dataExtension);
  putExtension(indexExtension);
  return kErrNone;
}

}  // namespace isam

namespace isam {
namespace {

class ImageReader {
 public:
  explicit ImageReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Has(std::size_t n) const { return bytes_.size() - at_ >= n; }
  const std::uint8_t* Take(std::size_t n) {
    if (!Has(n)) return nullptr;
    const std::uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
  }
  bool Text(std::string& out) {
    const std::uint8_t* start = bytes_.data() + at_;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, 0, bytes_.size() - at_));
    if (end == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
    at_ += out.size() + 1;
    return true;
  }
  bool Field(std::string& out, std::size_t width) {
    const std::uint8_t* p = Take(width);
    if (p == nullptr) return false;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, width));
    out.assign(reinterpret_cast<const char*>(p), end == nullptr ? width : static_cast<std::size_t>(end - p));
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

IsamError DecodeFileSetImage(std::span<const std::uint8_t> image, StoredFileSet& out) {
  ImageReader in(image);
  const std::uint8_t* p = in.Take(kSpecImageSize);
  if (p == nullptr) return kErrBadDefinitionImage;
  const auto count = static_cast<std::int16_t>(le::Load16(p + 12));
  if (count < 0 || count > 32) return kErrBadDefinitionImage;
  IsamFileSpec& spec = out.spec;
  spec.fileNumber = static_cast<std::int16_t>(le::Load16(p + 4));
  spec.recordLength = le::Load16(p + 6);
  spec.dataExtendSize = le::Load16(p + 8);
  spec.dataFileMode = le::Load16(p + 10);
  spec.indexCount = count;
  spec.indexExtendSize = le::Load16(p + 14);
  spec.indexFileMode = le::Load16(p + 16);
  const bool hasFirst = le::Load32(p + 24) != 0;
  const bool hasLast = le::Load32(p + 28) != 0;
  out.storedDataFileNumber = static_cast<std::int16_t>(le::Load16(p + 32));

  const auto n = static_cast<std::size_t>(count);
  out.indexes.assign(n, IsamIndexSpec{});
  out.segments.assign(n, {});
  out.indexNames.assign(n, {});
  out.indexFileNames.assign(n, {});
  out.collatingTables.assign(n, {});
  out.padBytes.assign(n, {});
  struct Present {
    bool name, fileName, collating, pad;
  };
  std::vector<Present> present(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* q = in.Take(kIndexImageSize);
    if (q == nullptr) return kErrBadDefinitionImage;
    IsamIndexSpec& ix = out.indexes[i];
    ix.keyLength = le::Load16(q + 0);
    ix.keyType = le::Load16(q + 2);
    ix.duplicates = static_cast<std::int16_t>(le::Load16(q + 4));
    ix.nullKeyMode = static_cast<std::int16_t>(le::Load16(q + 6));
    ix.emptyChar = q[8];
    ix.segmentCount = static_cast<std::int16_t>(le::Load16(q + 10));
    if (ix.segmentCount < 0 || ix.segmentCount > kMaxSegments) return kErrBadDefinitionImage;
    present[i] = {le::Load32(q + 16) != 0, le::Load32(q + 20) != 0, le::Load32(q + 24) != 0,
                  le::Load32(q + 28) != 0};
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (int s = 0; s < out.indexes[i].segmentCount; ++s) {
      const std::uint8_t* q = in.Take(kSegmentImageSize);
      if (q == nullptr) return kErrBadDefinitionImage;
      out.segments[i].push_back({static_cast<std::int16_t>(le::Load16(q)), le::Load16(q + 2),
                                 static_cast<std::int16_t>(le::Load16(q + 4))});
    }
  }
  if (!in.Text(out.fileName)) return kErrBadDefinitionImage;
  if (!in.Field(out.firstFieldName, kFieldNameFieldSize) ||
      !in.Field(out.lastFieldName, kFieldNameFieldSize)) {
    return kErrBadDefinitionImage;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (present[i].name && !in.Text(out.indexNames[i])) return kErrBadDefinitionImage;
    if (present[i].fileName && !in.Text(out.indexFileNames[i])) return kErrBadDefinitionImage;
    if (present[i].collating) {
      const std::uint8_t* q = in.Take(kCollatingImageSize);
      if (q == nullptr) return kErrBadDefinitionImage;
      out.collatingTables[i].resize(256);
      for (std::size_t c = 0; c < 256; ++c) out.collatingTables[i][c] = le::Load16(q + 2 * c);
    }
    if (present[i].pad) {
      const std::uint8_t* q = in.Take(kPadImageSize);
      if (q == nullptr) return kErrBadDefinitionImage;
      out.padBytes[i] = {q[0], 0};
    }
  }
  if (!in.Field(out.dataExtension, kExtensionFieldSize) ||
      !in.Field(out.indexExtension, kExtensionFieldSize)) {
    return kErrBadDefinitionImage;
  }

  spec.fileName = out.fileName.c_str();
  spec.firstFieldName = hasFirst ? out.firstFieldName.c_str() : nullptr;
  spec.lastFieldName = hasLast ? out.lastFieldName.c_str() : nullptr;
  spec.indexes = out.indexes.empty() ? nullptr : out.indexes.data();
  for (std::size_t i = 0; i < n; ++i) {
    IsamIndexSpec& ix = out.indexes[i];
    ix.segments = out.segments[i].data();
    ix.indexName = present[i].name ? out.indexNames[i].c_str() : nullptr;
    ix.indexFileName = present[i].fileName ? out.indexFileNames[i].c_str() : nullptr;
    ix.collatingTable = present[i].collating ? out.collatingTables[i].data() : nullptr;
    ix.padBytes = present[i].pad ? out.padBytes[i].data() : nullptr;
  }
  return kErrNone;
}

IsamError ReadStoredFileSetName(std::int16_t dataFileNumber, std::string& name) {
  name.clear();
  return GatedCall(fn::kReadStoredFileSetName,
                   [&] { return storage::SetError(ReadStoredFileSetNameInside(dataFileNumber, name)); });
}

IsamError ReadStoredFileSet(std::int16_t dataFileNumber, StoredFileSet& out) {
  return GatedCall(fn::kReadStoredFileSet, [&] {
    std::vector<std::uint8_t> image;
    IsamError err = ReadDefinitionSlotInside(dataFileNumber, kSlotFileSet, image);
    if (err == kErrNone && image.empty()) err = kErrResourceNotFound;
    if (err == kErrNone) err = DecodeFileSetImage(image, out);
    return storage::SetError(err);
  });
}

IsamError ReadStoredFileSetNameInside(std::int16_t dataFileNumber, std::string& name) {
  name.clear();
  std::vector<std::uint8_t> image;
  if (const IsamError err = ReadDefinitionSlotInside(dataFileNumber, kSlotFileSet, image)) return err;
  if (image.empty()) return kErrResourceNotFound;
  StoredFileSet set;
  if (const IsamError err = DecodeFileSetImage(image, set)) return err;
  name = set.fileName;
  return kErrNone;
}

}  // namespace isam
