// Resources: typed, numbered, optionally named images kept in a file's own
// space, in a circular doubly linked chain sorted by (type, number) that
// starts at the anchor (header rscpos).
//
// Resource record (huge file / other file), little-endian:
//
//    0 /  0  u16  marker 0xFEFE
//    2 /  2  u32  allocated length (header included; whole slots or nodes)
//    6 /  6  u32  data length (bytes of the image)
//   10 / 10  u32  supmbr (0)
//   14 / 14  u32  next resource, low half
//   18 /  -  u32  next resource, high half
//   22 / 18  u32  previous resource, low half
//   26 /  -  u32  previous resource, high half
//   30 / 22       the image: u32 type, u32 number, [NUL-terminated name], content
//
// The allocated length is (header + data length) rounded up to whole record
// slots (data file) or nodes (index file); the rest keeps what the space held.
//
// The anchor: type 0, number 0, data length 9 (nine zero bytes), first in the
// chain, at the file's first allocation. "FC!DAR" follows it in data files
// with an extended header, its position also in the header's darpos:
//
//    0 u32 11 (type)       4 u32 0 (number)      8 "FC!DAR\0\0"
//   16 u32 0              20 u32 0x00020001
//   24 u32 own position, high half               28 u32 own position, low half
//   32 32 bytes 0         64 "DAR Anchor\0"      75..255 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "isam/resource_key.h"
#include "platform/le.h"
#include "storage/errors.h"
#include "storage/fcb.h"

namespace storage {

inline constexpr std::uint32_t kResourceTypeSystem = 11;
inline constexpr std::size_t kResourceHeaderHuge = 30;
inline constexpr std::size_t kResourceHeaderSmall = 22;
inline constexpr std::size_t kDarImageSize = 256;

// The key that begins every resource image (and every lookup key), its
// store and the search modes are the public interface's
// (isam/resource_key.h).
using ::kResourceKeySize;
using ::kResourceNumberAuto;
using ::StoreResourceKey;
inline void LoadResourceKey(const std::uint8_t* image, std::uint32_t& type, std::uint32_t& number) {
  type = le::Load32(image);
  number = le::Load32(image + 4);
}

// The fields of a resource record's header (the picture above), decoded
// from its first kResourceHeaderHuge or kResourceHeaderSmall bytes; the
// marker is the caller's to test, the values the caller's to check.
struct ResourceRecordHeader {
  std::uint32_t allocated = 0;
  std::uint32_t dataLength = 0;
  std::uint64_t next = 0;
  std::uint64_t prev = 0;
};
ResourceRecordHeader DecodeResourceHeader(const std::uint8_t* header, bool huge);

// The next and previous links stand together from byte 14 of the header:
// EncodeResourceLinks writes them at `links` (the header's byte 14) and
// answers their byte count (16 in a huge file, 8 otherwise).
inline constexpr std::size_t kResourceLinksAt = 14;
std::size_t EncodeResourceLinks(std::uint8_t* links, std::uint64_t next, std::uint64_t prev, bool huge);

// GetResourceRecord modes.
inline constexpr int kResLock = kResourceLock;
inline constexpr int kResExact = kResourceExact;
inline constexpr int kResFirstOfType = kResourceFirstOfType;
inline constexpr int kResFirst = kResourceFirst;
inline constexpr int kResByName = kResourceByName;
inline constexpr int kResAtPosition = kResourceAtPosition;
inline constexpr int kResAfter = kResourceAfter;

// Adds the resource; with number kResourceNumberAuto the chosen number is
// written back into the image. kErrResourceLength, kErrReservedType,
// kErrResourceExists, kErrBadResourceKey, kErrRecordTooShort and I/O errors.
// `minAllocation` reserves at least that many bytes (record header included)
// for later growth in place; only the header and the image are written, the
// rest of the allocation keeps what the space held (0xFF in new space).
IsamError AddResourceRecord(int fileNumber, std::span<std::uint8_t> image, std::uint32_t minAllocation = 0);

// Finds a resource and copies min(buffer, data length) bytes of its image;
// answers its position, 0 on failure (errorCode kErrResourceNotFound,
// kErrBadResourceKey, kErrBadResourceMode, kErrNoResourceMarker, kErrNoAnchor
// and others). A buffer shorter than the image answers the position with
// errorCode kErrResourceBufferShort.
// `dataLength`, when given, receives the image's length.
std::uint64_t GetResourceRecord(int fileNumber, std::span<const std::uint8_t> key,
                                std::span<std::uint8_t> buffer, int mode,
                                std::uint32_t* dataLength = nullptr);

// Replaces the image of the resource with the same type and number.
IsamError UpdateResourceRecord(int fileNumber, std::span<const std::uint8_t> image);
// Removes the resource with the key's type and number.
IsamError DeleteResourceRecord(int fileNumber, std::span<const std::uint8_t> key);

// The position of the resource whose allocation holds `pos` (`start`, 0 when
// none does), following the chain from the anchor: the backward walk of a
// data file tells a record slot from the inside of a resource with it.
// kErrNoResourceMarker for a damaged chain.
IsamError ResourceCovering(FileControlBlock& fcb, std::uint64_t pos, std::uint64_t& start);

// At create: the self-linked anchor (kErrAnchorExists, kErrAnchorOnShared),
// and "FC!DAR" (kErrDarExists, kErrNeedsFileAlone, kErrDarNeedsExtHeader).
IsamError CreateResourceAnchor(FileControlBlock& fcb);
IsamError CreateDarResource(FileControlBlock& fcb);

}  // namespace storage
