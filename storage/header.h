// The file header of every data file and of every index member.
//
// Base header (128 bytes), all integers little-endian:
//
//   0 u32 phyrec   physical end (file size - 1), low half
//   4 u32 delstk   delete-stack top, low half (0 = empty)
//   8 u32 numrec   logical end (last byte in use), low half
//  12 u32 rscpos   first resource (the anchor), low half
//  16 u32 supend   superfile hosts only
//  20 u32 sernbr   serial-number counter, low half
//  24 u32 actcnt   live records / key entries, low half
//  28 u32 rootnd   root node of an index member, low half
//  32 u32 uniqid   creation counter value
//  36 u32 srvrid
//  40 u16 cfgver   0x81 without extended header, 0x91 (0xA1) with one
//  42 u16 nodlen   node size (1..127: units of 16384 bytes)
//  44 u16 datlen   fixed record length
//  46 u16 extlen   16-bit extension size
//  48 u16 filmod   stored file mode     50 u16 prmmod  permanent mode bits
//  52 u16 maxlfb   leaf key bytes       54 u16 maxnlb  non-leaf key bytes
//  56 u8 updmrk  57 u8 kcmprs  58 u8 dupmod  59 u8 delmod  60 u8 padchr
//  61 u8 flavor (2)  62 u8 algmnt (8)  63 u8 ptrwid (4)
//  64 u16 filtyp  66 u16 keylen  68 u16 mbrcnt  70 u16 mbrnum
//  72 u32 lfnode  76 u32 supmbr  80 u32 hdrloc  84 u32 supidx  88 u32 crtime
//  92 u16 supknd  94 u16 mrkmax  96 u16 nammax  98 u16 xtmode (low half of xmode32)
// 100 u32 defmsk 104 u32 trnhgh 108 u32 hdrcnt 112 u32 updtim 116..127 reserved
//
// Extended header (bytes 128..511; present when xtmode has a bit of 0x4A;
// the whole header is 512 bytes when defmsk has 0x100, else 256):
//
// 128 phyrec2 132 delstk2 136 numrec2 140 rscpos2 144 supend2 148 sernbr2
// 152 actcnt2 156 rootnd2 (high halves, u32 each)   160..167 reserved
// 168 u32 xextsz  172 u32 xfrstx  176 u32 xmode32   180..191 reserved (segments)
// 192 u32 lmtsiz  196 u32 lmtsiz2: file-size limit in bytes, low and high
//     half, from the create block (xmode32 bit 0x00080000; 0 = no limit)
// 200 u32 lfnode2 204 u32 segment count (1; 0 in members) 208 u32 hdrloc2
// 212 "6556" xhdmrk  216..223 reserved  224 u32 0xFFFFFFFF (0 in members)
// 228, 232 u32 0     236 u32 hdrcnt2    240..271 reserved
// 272 u32 kyunit  276 u32 treelv  280..287 reserved  288 u32 ixfrmt  292 u32
// 296..391 reserved  392 u32 darpos high  396 u32 darpos low  400..511 reserved
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "isam/file_modes.h"
#include "platform/le.h"

namespace storage {

inline constexpr std::size_t kBaseHeaderSize = 128;
inline constexpr std::size_t kShortExtHeaderSize = 256;
inline constexpr std::size_t kHeaderImageSize = 512;

// File mode bits (filmod; the open and create calls take the same word).
inline constexpr std::uint16_t kModeShared = 0x0001;
inline constexpr std::uint16_t kModePermanent = 0x0002;
inline constexpr std::uint16_t kModeVariable = 0x0004;
inline constexpr std::uint16_t kModeReadOnly = 0x0008;
inline constexpr std::uint16_t kModeTransaction = 0x0030;
inline constexpr std::uint16_t kModeWriteThrough = 0x0040;
inline constexpr std::uint16_t kModeCheckLocks = 0x0080;
inline constexpr std::uint16_t kModeSuperfileHost = 0x0200;
inline constexpr std::uint16_t kModeNoResources = 0x0800;   // create: no resource anchor
inline constexpr std::uint16_t kModeIgnoreMarker = 0x4000;  // open: no kErrNotClosed for a set updmrk
// open, with kModeReadOnly: the caller holds the file alone. The open takes
// an exclusive claim (it fails while anybody else has the file open, this
// process's other engine instances included), and the transfers then go
// without the range lock a read-only open takes around each one: with no
// other holder there is no writer to keep out. The claim (flock) and the
// range locks both belong to the open file description, not the process:
// another engine instance of this process is another holder, refused here,
// which per-process record locks would never have kept apart. Never stored
// in filmod.
inline constexpr std::uint16_t kModeHeldAlone = 0x1000;
inline constexpr std::uint16_t kModeStoredMask = 0x7FF6;     // stored filmod at create
inline constexpr std::uint16_t kModePermanentMask = 0x86F4;  // prmmod at create
inline constexpr std::uint16_t kModeOpenMask = 0x7FCF;       // effective mode at open
static_assert(kModeShared == kFileModeShared && kModeReadOnly == kFileModeReadOnly &&
              kModeIgnoreMarker == kFileModeIgnoreMarker && kModeHeldAlone == kFileModeHeldAlone);

// Extended mode bits (xmode32; low half also in xtmode).
inline constexpr std::uint32_t kXmodeExtHeader = 0x00000002;
inline constexpr std::uint32_t kXmodeSegmented = 0x00000008;
inline constexpr std::uint32_t kXmodeMemoryConditions = 0x00000020;  // index: conditions in memory only
inline constexpr std::uint32_t kXmodeHuge = 0x00000040;
inline constexpr std::uint32_t kXmodeExtHeaderTest = 0x0000004A;  // on xtmode
inline constexpr std::uint32_t kXmodeNoExtHeader = 0x00010000;
inline constexpr std::uint32_t kXmodeXextsz = 0x00020000;
inline constexpr std::uint32_t kXmodeXfrstx = 0x00040000;
inline constexpr std::uint32_t kXmodeSizeLimit = 0x00080000;
inline constexpr std::uint32_t kXmodeAltLayout = 0x20000000;
inline constexpr std::uint32_t kXmodeNoAltLayout = 0x40000000;
inline constexpr std::uint32_t kXmodeRefused = 0x01C00000;
inline constexpr std::uint32_t kXmodeGivesExtHeader = 0x315E004A;
static_assert(kXmodeExtHeader == kCreateExtHeader && kXmodeMemoryConditions == kCreateMemoryConditions &&
              kXmodeHuge == kCreateHugeFile && kXmodeNoExtHeader == kCreateNoExtHeader);

// Definition feature mask (defmsk).
inline constexpr std::uint32_t kDefMaskDataNoExt = 0x0AF;
inline constexpr std::uint32_t kDefMaskIndexNoExt = 0x0A8;
inline constexpr std::uint32_t kDefMaskExtAdd = 0x900;
inline constexpr std::uint32_t kDefMaskFullExtHeader = 0x100;  // 512-byte header
inline constexpr std::uint32_t kDefMaskSupported = 0x9AF | 0x9A8 | 0x1000 | 0x2000 | 0x4000;

inline constexpr std::uint16_t kCfgverNoExt = 0x81;
inline constexpr std::uint16_t kCfgverExt = 0x91;
inline constexpr std::uint16_t kCfgverAlt = 0xA1;
inline constexpr std::uint32_t kXhdmrk = 0x36353536;  // the bytes "6556"

inline constexpr std::uint8_t kUpdmrkClean = 0;
inline constexpr std::uint8_t kUpdmrkDirty = 0xFF;
inline constexpr std::uint8_t kUpdmrkRebuild = 0x52;
inline constexpr std::uint8_t kUpdmrkRefused = 0x63;

inline constexpr std::uint16_t kFiltypFixed = 0;
inline constexpr std::uint16_t kFiltypIndex = 1;
inline constexpr std::uint16_t kFiltypVariable = 2;

// Header offsets.
namespace hdr {
inline constexpr std::size_t kPhyrec = 0, kDelstk = 4, kNumrec = 8, kRscpos = 12, kSupend = 16, kSernbr = 20,
                             kActcnt = 24, kRootnd = 28, kUniqid = 32, kSrvrid = 36, kCfgver = 40,
                             kNodlen = 42, kDatlen = 44, kExtlen = 46, kFilmod = 48, kPrmmod = 50,
                             kMaxlfb = 52, kMaxnlb = 54, kUpdmrk = 56, kKcmprs = 57, kDupmod = 58,
                             kDelmod = 59, kPadchr = 60, kFlavor = 61, kAlgmnt = 62, kPtrwid = 63,
                             kFiltyp = 64, kKeylen = 66, kMbrcnt = 68, kMbrnum = 70, kLfnode = 72,
                             kSupmbr = 76, kHdrloc = 80, kSupidx = 84, kCrtime = 88, kSupknd = 92,
                             kMrkmax = 94, kNammax = 96, kXtmode = 98, kDefmsk = 100, kTrnhgh = 104,
                             kHdrcnt = 108, kUpdtim = 112;
inline constexpr std::size_t kPhyrec2 = 128, kDelstk2 = 132, kNumrec2 = 136, kRscpos2 = 140, kSupend2 = 144,
                             kSernbr2 = 148, kActcnt2 = 152, kRootnd2 = 156, kXextsz = 168, kXfrstx = 172,
                             kXmode32 = 176, kLfnode2 = 200, kSegmentCount = 204, kHdrloc2 = 208,
                             kXhdmrk = 212, kReserved224 = 224, kHdrcnt2 = 236, kKyunit = 272, kTreelv = 276,
                             kIxfrmt = 288, kIxfrmtExtra = 292, kDarposHigh = 392, kDarposLow = 396,
                             kLmtsiz = 192, kLmtsiz2 = 196;
}  // namespace hdr

// The 64-bit positions and counters: low half in the base header, high half
// in the extended header (huge files only).
enum class HeaderPos { kPhyrec, kDelstk, kNumrec, kRscpos, kSernbr, kActcnt, kRootnd, kLfnode, kHdrloc };

// The in-memory image of a header, exactly the bytes on disk.
struct HeaderImage {
  std::array<std::uint8_t, kHeaderImageSize> bytes{};

  std::uint8_t U8(std::size_t off) const { return bytes[off]; }
  std::uint16_t U16(std::size_t off) const { return le::Load16(bytes.data() + off); }
  std::uint32_t U32(std::size_t off) const { return le::Load32(bytes.data() + off); }
  void SetU8(std::size_t off, std::uint8_t v) { bytes[off] = v; }
  void SetU16(std::size_t off, std::uint16_t v) { le::Store16(bytes.data() + off, v); }
  void SetU32(std::size_t off, std::uint32_t v) { le::Store32(bytes.data() + off, v); }

#define DB2_HEADER_FIELD(type, width, name, off) \
  type name() const { return U##width(off); }    \
  void set_##name(type v) { SetU##width(off, v); }
  DB2_HEADER_FIELD(std::uint32_t, 32, phyrec, hdr::kPhyrec)
  DB2_HEADER_FIELD(std::uint32_t, 32, delstk, hdr::kDelstk)
  DB2_HEADER_FIELD(std::uint32_t, 32, numrec, hdr::kNumrec)
  DB2_HEADER_FIELD(std::uint32_t, 32, rscpos, hdr::kRscpos)
  DB2_HEADER_FIELD(std::uint32_t, 32, supend, hdr::kSupend)
  DB2_HEADER_FIELD(std::uint32_t, 32, sernbr, hdr::kSernbr)
  DB2_HEADER_FIELD(std::uint32_t, 32, actcnt, hdr::kActcnt)
  DB2_HEADER_FIELD(std::uint32_t, 32, rootnd, hdr::kRootnd)
  DB2_HEADER_FIELD(std::uint32_t, 32, uniqid, hdr::kUniqid)
  DB2_HEADER_FIELD(std::uint32_t, 32, srvrid, hdr::kSrvrid)
  DB2_HEADER_FIELD(std::uint16_t, 16, cfgver, hdr::kCfgver)
  DB2_HEADER_FIELD(std::uint16_t, 16, nodlen, hdr::kNodlen)
  DB2_HEADER_FIELD(std::uint16_t, 16, datlen, hdr::kDatlen)
  DB2_HEADER_FIELD(std::uint16_t, 16, extlen, hdr::kExtlen)
  DB2_HEADER_FIELD(std::uint16_t, 16, filmod, hdr::kFilmod)
  DB2_HEADER_FIELD(std::uint16_t, 16, prmmod, hdr::kPrmmod)
  DB2_HEADER_FIELD(std::uint16_t, 16, maxlfb, hdr::kMaxlfb)
  DB2_HEADER_FIELD(std::uint16_t, 16, maxnlb, hdr::kMaxnlb)
  DB2_HEADER_FIELD(std::uint8_t, 8, updmrk, hdr::kUpdmrk)
  DB2_HEADER_FIELD(std::uint8_t, 8, kcmprs, hdr::kKcmprs)
  DB2_HEADER_FIELD(std::uint8_t, 8, dupmod, hdr::kDupmod)
  DB2_HEADER_FIELD(std::uint8_t, 8, delmod, hdr::kDelmod)
  DB2_HEADER_FIELD(std::uint8_t, 8, padchr, hdr::kPadchr)
  DB2_HEADER_FIELD(std::uint8_t, 8, flavor, hdr::kFlavor)
  DB2_HEADER_FIELD(std::uint8_t, 8, algmnt, hdr::kAlgmnt)
  DB2_HEADER_FIELD(std::uint8_t, 8, ptrwid, hdr::kPtrwid)
  DB2_HEADER_FIELD(std::uint16_t, 16, filtyp, hdr::kFiltyp)
  DB2_HEADER_FIELD(std::uint16_t, 16, keylen, hdr::kKeylen)
  DB2_HEADER_FIELD(std::uint16_t, 16, mbrcnt, hdr::kMbrcnt)
  DB2_HEADER_FIELD(std::uint16_t, 16, mbrnum, hdr::kMbrnum)
  DB2_HEADER_FIELD(std::uint32_t, 32, lfnode, hdr::kLfnode)
  DB2_HEADER_FIELD(std::uint32_t, 32, supmbr, hdr::kSupmbr)
  DB2_HEADER_FIELD(std::uint32_t, 32, hdrloc, hdr::kHdrloc)
  DB2_HEADER_FIELD(std::uint32_t, 32, supidx, hdr::kSupidx)
  DB2_HEADER_FIELD(std::uint32_t, 32, crtime, hdr::kCrtime)
  DB2_HEADER_FIELD(std::uint16_t, 16, supknd, hdr::kSupknd)
  DB2_HEADER_FIELD(std::uint16_t, 16, mrkmax, hdr::kMrkmax)
  DB2_HEADER_FIELD(std::uint16_t, 16, nammax, hdr::kNammax)
  DB2_HEADER_FIELD(std::uint16_t, 16, xtmode, hdr::kXtmode)
  DB2_HEADER_FIELD(std::uint32_t, 32, defmsk, hdr::kDefmsk)
  DB2_HEADER_FIELD(std::uint32_t, 32, trnhgh, hdr::kTrnhgh)
  DB2_HEADER_FIELD(std::uint32_t, 32, hdrcnt, hdr::kHdrcnt)
  DB2_HEADER_FIELD(std::uint32_t, 32, updtim, hdr::kUpdtim)
  DB2_HEADER_FIELD(std::uint32_t, 32, phyrec2, hdr::kPhyrec2)
  DB2_HEADER_FIELD(std::uint32_t, 32, delstk2, hdr::kDelstk2)
  DB2_HEADER_FIELD(std::uint32_t, 32, numrec2, hdr::kNumrec2)
  DB2_HEADER_FIELD(std::uint32_t, 32, rscpos2, hdr::kRscpos2)
  DB2_HEADER_FIELD(std::uint32_t, 32, sernbr2, hdr::kSernbr2)
  DB2_HEADER_FIELD(std::uint32_t, 32, actcnt2, hdr::kActcnt2)
  DB2_HEADER_FIELD(std::uint32_t, 32, rootnd2, hdr::kRootnd2)
  DB2_HEADER_FIELD(std::uint32_t, 32, xextsz, hdr::kXextsz)
  DB2_HEADER_FIELD(std::uint32_t, 32, xfrstx, hdr::kXfrstx)
  DB2_HEADER_FIELD(std::uint32_t, 32, xmode32, hdr::kXmode32)
  DB2_HEADER_FIELD(std::uint32_t, 32, lfnode2, hdr::kLfnode2)
  DB2_HEADER_FIELD(std::uint32_t, 32, hdrloc2, hdr::kHdrloc2)
  DB2_HEADER_FIELD(std::uint32_t, 32, xhdmrk, hdr::kXhdmrk)
  DB2_HEADER_FIELD(std::uint32_t, 32, hdrcnt2, hdr::kHdrcnt2)
  DB2_HEADER_FIELD(std::uint32_t, 32, kyunit, hdr::kKyunit)
  DB2_HEADER_FIELD(std::uint32_t, 32, treelv, hdr::kTreelv)
  DB2_HEADER_FIELD(std::uint32_t, 32, ixfrmt, hdr::kIxfrmt)
#undef DB2_HEADER_FIELD

  bool HasExtHeader() const { return (xtmode() & kXmodeExtHeaderTest) != 0; }
  bool IsHuge() const { return HasExtHeader() && (xmode32() & kXmodeHuge) != 0; }
  // 128, 256 or 512 bytes.
  std::size_t Size() const {
    if (!HasExtHeader()) return kBaseHeaderSize;
    return (defmsk() & kDefMaskFullExtHeader) != 0 ? kHeaderImageSize : kShortExtHeaderSize;
  }

  // A 64-bit position or counter. In a file that is not huge only the low
  // half is read or written (its high half stays as it is, 0 normally); the
  // header position also takes its high half whenever there is an extended header.
  std::uint64_t Pos(HeaderPos f) const;
  void SetPos(HeaderPos f, std::uint64_t v);

  // The file-size limit in bytes, 0 when the file has none. A file may not
  // grow beyond it: the last byte in use stays below the limit.
  std::uint64_t SizeLimit() const {
    if (!HasExtHeader() || (xmode32() & kXmodeSizeLimit) == 0) return 0;
    return (static_cast<std::uint64_t>(U32(hdr::kLmtsiz2)) << 32) | U32(hdr::kLmtsiz);
  }
  void SetSizeLimit(std::uint64_t v) {
    SetU32(hdr::kLmtsiz, static_cast<std::uint32_t>(v));
    SetU32(hdr::kLmtsiz2, static_cast<std::uint32_t>(v >> 32));
  }

  std::uint64_t darpos() const {
    return (static_cast<std::uint64_t>(U32(hdr::kDarposHigh)) << 32) | U32(hdr::kDarposLow);
  }
  void set_darpos(std::uint64_t v) {
    SetU32(hdr::kDarposHigh, static_cast<std::uint32_t>(v >> 32));
    SetU32(hdr::kDarposLow, static_cast<std::uint32_t>(v));
  }
};

// Low and high offsets of a HeaderPos.
struct PosOffsets {
  std::size_t low;
  std::size_t high;
};
constexpr PosOffsets OffsetsOf(HeaderPos f) {
  switch (f) {
    case HeaderPos::kPhyrec:
      return {hdr::kPhyrec, hdr::kPhyrec2};
    case HeaderPos::kDelstk:
      return {hdr::kDelstk, hdr::kDelstk2};
    case HeaderPos::kNumrec:
      return {hdr::kNumrec, hdr::kNumrec2};
    case HeaderPos::kRscpos:
      return {hdr::kRscpos, hdr::kRscpos2};
    case HeaderPos::kSernbr:
      return {hdr::kSernbr, hdr::kSernbr2};
    case HeaderPos::kActcnt:
      return {hdr::kActcnt, hdr::kActcnt2};
    case HeaderPos::kRootnd:
      return {hdr::kRootnd, hdr::kRootnd2};
    case HeaderPos::kLfnode:
      return {hdr::kLfnode, hdr::kLfnode2};
    case HeaderPos::kHdrloc:
      return {hdr::kHdrloc, hdr::kHdrloc2};
  }
  return {0, 0};
}

inline std::uint64_t HeaderImage::Pos(HeaderPos f) const {
  const PosOffsets o = OffsetsOf(f);
  const bool wide = f == HeaderPos::kHdrloc ? HasExtHeader() : IsHuge();
  std::uint64_t v = U32(o.low);
  if (wide) v |= static_cast<std::uint64_t>(U32(o.high)) << 32;
  return v;
}

inline void HeaderImage::SetPos(HeaderPos f, std::uint64_t v) {
  const PosOffsets o = OffsetsOf(f);
  const bool wide = f == HeaderPos::kHdrloc ? HasExtHeader() : IsHuge();
  SetU32(o.low, static_cast<std::uint32_t>(v));
  if (wide) SetU32(o.high, static_cast<std::uint32_t>(v >> 32));
}

// The create block (optional extended create options, one per physical
// file) is the caller's record of the public interface.
using ExtCreateBlock = ::ExtCreateBlock;

// What a create block makes of a new file's header.
struct CreateShape {
  std::uint32_t xmode32 = 0;    // stored extended mode
  std::uint32_t xextsz = 0;     // 0 unless kXmodeXextsz
  std::uint32_t xfrstx = 0;     // 0 unless kXmodeXfrstx
  std::uint64_t sizeLimit = 0;  // 0 unless kXmodeSizeLimit
  bool extHeader = false;
  bool huge = false;
};
// `block` may be null (extended mode 0x0002). `storedMode` is the stored
// filmod, which decides whether the alternative-layout bit stays.
CreateShape ShapeFromCreateBlock(const ExtCreateBlock* block, std::uint16_t storedMode);

// The first multiple of `unit` that is not below `headerBytes`.
constexpr std::uint64_t FirstAllocation(std::uint64_t headerBytes, std::uint64_t unit) {
  return unit == 0 ? headerBytes : (headerBytes + unit - 1) / unit * unit;
}

// Node size decoded from nodlen (1..127: units of 16384 bytes).
constexpr std::uint32_t DecodeNodeSize(std::uint16_t nodlen) {
  return nodlen >= 1 && nodlen <= 127 ? static_cast<std::uint32_t>(nodlen) * 16384u : nodlen;
}

}  // namespace storage
