// Index node: nodsiz bytes (1024 for the converter) at a node position of the
// index file, owned by one index member. Integers little-endian.
//
//   off  width  field
//     0  u32    sucesr   right sibling, low half (0 = rightmost of its level)
//     4  u32    predsr   left sibling, low half (leaves only; all ones = freed)
//     8  u16    nkv      number of entries
//    10  u16    nbytes   bytes of the entry area in use
//    12  i16    numexc   exception marks of a leaf (0 here; nonzero in a non-leaf = corrupt)
//    14  i16    excfst   first entry with a mark (0)
//    16  u8     nodmbr   member number (low byte) of the owning index
//    17  u8     leafflg  1 leaf, 0 non-leaf
//   --- huge files only (header 28 bytes, else 18) ---
//    18  2      reserved (written 0, ignored)
//    20  u32    sucesr high half
//    24  u32    predsr high half
//
// The entry area follows the header: maxnlb = nodsiz - header bytes. A
// non-leaf uses up to maxnlb bytes; a leaf up to maxlfb, and keeps its high
// key (keylen bytes, uncompressed) at entry-area offset maxlfb.
//
// Entry forms (pntsiz = 8 in a huge file, else 4):
//   unique leaf / unique non-leaf / duplicate non-leaf:
//       position (pntsiz), key body
//   duplicate leaf (dupmod 1): key body (its suffix is the record position)
// A position in an entry is u32 LE (not huge) or high u32 LE then low u32 LE.
//
// Key body, kls = keylen - pntsiz for the duplicate forms, else keylen:
//   uncompressed (kcmprs & 0x0C == 0): the keylen key bytes
//   compressed: [prefix count u8 if kcmprs & 4] [pad count u8 if kcmprs & 8]
//               key bytes p .. kls-d-1   [suffix, pntsiz bytes, dupmod 1]
//   p = prefix count * u bytes shared with the previous entry of the node,
//   d = pad count * u trailing bytes equal to padchr, u = compression unit.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/le.h"

namespace idx {

// The parameters of one index member that node code needs, taken from its
// header when an operation starts.
struct KeyInfo {
  int fileNumber = 0;  // the member's file number (for reports)
  int mbrnum = 0;
  int keylen = 0;
  int kls = 0;
  int kcmprs = 0;
  int dupmod = 0;
  int padchr = 0x20;
  int unit = 1;  // compression unit, at least 1
  int pntsiz = 4;
  bool huge = false;
  bool dupForm = false;  // duplicate entry forms (dupmod 1, 3, 5)
  bool prefix = false;   // kcmprs & 0x04
  bool pad = false;      // kcmprs & 0x08
  int hdrsize = 18;
  int nodsiz = 1024;
  int maxlfb = 0;
  int maxnlb = 0;
  int mrkmax = 0;

  bool Compressed() const { return prefix || pad; }
  int CountBytes() const { return (prefix ? 1 : 0) + (pad ? 1 : 0); }
  int LeadBytes(bool leaf) const { return (leaf && dupForm) ? 0 : pntsiz; }
  int LargestEntry(bool leaf) const { return LeadBytes(leaf) + CountBytes() + keylen; }
  int UncompressedEntry(bool leaf) const { return LeadBytes(leaf) + keylen; }
};

// Fills the derived fields (kls, pntsiz, flags, header size) from the base
// ones (for every key added or looked up).
inline void FinishKeyInfo(KeyInfo& ki) {
  ki.pntsiz = ki.huge ? 8 : 4;
  ki.hdrsize = ki.huge ? 28 : 18;
  ki.dupForm = ki.dupmod == 1 || ki.dupmod == 3 || ki.dupmod == 5;
  ki.kls = ki.dupForm ? ki.keylen - ki.pntsiz : ki.keylen;
  ki.prefix = (ki.kcmprs & 0x04) != 0;
  ki.pad = (ki.kcmprs & 0x08) != 0;
  if (ki.unit < 1) ki.unit = 1;
}

inline constexpr std::uint64_t kAllOnes64 = ~std::uint64_t{0};

// Image size of a node buffer: one largest entry beyond the node, rounded
// down to a multiple of 4 (2056 for 1024-byte nodes).
inline constexpr int NodeImageSize(int nodsiz) { return (nodsiz + 1035) / 4 * 4; }
inline constexpr int kMaxKeyBuffer = 1024 + 16;

// The state of the last expansion inside a node (entry 0 = none).
struct Cursor {
  int entry = 0;
  int offset = 0;
  int size = 0;
  int pad = 0;            // pad bytes of the current entry
  int prevPad = -1;       // pad bytes of the entry before it, -1 = none
  std::uint64_t pos = 0;  // leading position of the current entry
};

struct Node {
  std::uint64_t position = 0;
  std::vector<std::uint8_t> image;
  // decoded header
  std::uint64_t sucesr = 0;
  std::uint64_t predsr = 0;
  int nkv = 0;
  int nbytes = 0;
  int numexc = 0;
  int excfst = 0;
  int nodmbr = 0;
  int leafflg = 0;
  // node kind
  int hdrsize = 18;
  bool leaf = false;
  bool leadPos = true;
  int capacity = 0;
  int entryLimit = 0;
  // expansion cursor; key holds the whole key of the current entry
  Cursor cur;
  std::vector<std::uint8_t> curKey;
  // run state of insertions into this buffer
  int runLast = 0;
  int runCount = 0;

  void Allocate(int nodsiz) {
    image.assign(static_cast<std::size_t>(NodeImageSize(nodsiz)), 0);
    curKey.assign(kMaxKeyBuffer, 0);
  }
  std::uint8_t* Area() { return image.data() + hdrsize; }
  const std::uint8_t* Area() const { return image.data() + hdrsize; }
};

// The header fields from the image (read for every node taken into a buffer).
inline void DecodeNodeHeader(Node& node, bool huge) {
  const std::uint8_t* p = node.image.data();
  std::uint64_t suc = le::Load32(p + 0);
  std::uint64_t pred = le::Load32(p + 4);
  if (huge) {
    suc |= static_cast<std::uint64_t>(le::Load32(p + 20)) << 32;
    pred |= static_cast<std::uint64_t>(le::Load32(p + 24)) << 32;
  } else {
    // Without high halves on disk, an all-ones low half stands for all ones.
    if (suc == 0xFFFFFFFFu) suc = kAllOnes64;
    if (pred == 0xFFFFFFFFu) pred = kAllOnes64;
  }
  node.sucesr = suc;
  node.predsr = pred;
  node.nkv = le::Load16(p + 8);
  node.nbytes = le::Load16(p + 10);
  node.numexc = static_cast<std::int16_t>(le::Load16(p + 12));
  node.excfst = static_cast<std::int16_t>(le::Load16(p + 14));
  node.nodmbr = p[16];
  node.leafflg = p[17];
  node.hdrsize = huge ? 28 : 18;
}

void EncodeNodeHeader(Node& node, bool huge);
inline bool IsFreedNode(const Node& node) { return node.predsr == kAllOnes64; }

// Node kind set-up: entry form, capacity and entry limit from leafflg.
inline void SetNodeKind(Node& node, const KeyInfo& ki, bool leaf) {
  node.leaf = leaf;
  node.leadPos = !(leaf && ki.dupForm);
  node.hdrsize = ki.hdrsize;
  node.capacity = leaf ? ki.maxlfb : ki.maxnlb;
  node.entryLimit = leaf ? ki.mrkmax : ki.nodsiz / 4;
}
inline void ResetCursor(Node& node) { node.cur = Cursor{}; }
// A freshly allocated node: links 0, no entries, member number, zero area.
void InitNode(Node& node, const KeyInfo& ki, std::uint64_t position, bool leaf);

inline std::uint8_t* HighKey(Node& node, const KeyInfo& ki) { return node.Area() + ki.maxlfb; }

inline void StoreEntryPosition(std::uint8_t* p, std::uint64_t pos, bool huge) {
  if (huge) {
    le::Store32(p, static_cast<std::uint32_t>(pos >> 32));
    le::Store32(p + 4, static_cast<std::uint32_t>(pos));
  } else {
    le::Store32(p, static_cast<std::uint32_t>(pos));
  }
}
inline std::uint64_t LoadEntryPosition(const std::uint8_t* p, bool huge) {
  if (huge) return (static_cast<std::uint64_t>(le::Load32(p)) << 32) | le::Load32(p + 4);
  return le::Load32(p);
}

// Reports entry n of the node as one that cannot be had; kErrCorruptIndex.
int ReportBadEntry(const Node& node, const KeyInfo& ki, int n);
// ExpandEntry for a compressed node, n already checked against nkv.
int ExpandCompressedEntry(Node& node, const KeyInfo& ki, int n);

// Positions the cursor on entry n (1 .. nkv + 1) and expands it; 0 or kErrCorruptIndex
// (reported). For n = nkv + 1 the cursor stands behind the last entry. The
// entries of an uncompressed node have one length: the cursor is set here,
// in its callers.
inline int ExpandEntry(Node& node, const KeyInfo& ki, int n) {
  if (n < 1 || n > node.nkv + 1) return ReportBadEntry(node, ki, n);
  if (ki.Compressed()) return ExpandCompressedEntry(node, ki, n);
  const int s = (node.leadPos ? ki.pntsiz : 0) + ki.keylen;
  const int off = (n - 1) * s;
  const int size = n <= node.nkv ? s : 0;
  if (off + size > node.nbytes) return ReportBadEntry(node, ki, n);
  node.cur.entry = n;
  node.cur.offset = off;
  node.cur.size = size;
  return 0;
}
// The whole key of the cursor's entry (the image for uncompressed nodes).
inline const std::uint8_t* CursorKey(const Node& node, const KeyInfo& ki) {
  if (ki.Compressed()) return node.curKey.data();
  return node.Area() + node.cur.offset + (node.leadPos ? ki.pntsiz : 0);
}
inline std::uint64_t CursorLeadingPosition(const Node& node, const KeyInfo& ki) {
  if (ki.Compressed()) return node.cur.pos;
  return LoadEntryPosition(node.Area() + node.cur.offset, ki.huge);
}

// Reports a zero child position; kErrCorruptIndex.
int ReportZeroChild(const KeyInfo& ki);

// Child position of entry n of a non-leaf / record position of entry n of a
// leaf; 0 after a report (zero positions are corruption).
inline std::uint64_t ChildPosition(Node& node, const KeyInfo& ki, int n) {
  if (n < 1 || n > node.nkv) {
    ReportBadEntry(node, ki, n);
    return 0;
  }
  if (ExpandEntry(node, ki, n) != 0) return 0;
  const std::uint64_t pos = CursorLeadingPosition(node, ki);
  if (pos == 0) ReportZeroChild(ki);
  return pos;
}
std::uint64_t RecordPosition(Node& node, const KeyInfo& ki, int n);
// The same without reports: 0 also for an entry that cannot be had.
std::uint64_t PeekChildPosition(Node& node, const KeyInfo& ki, int n);

// True when the counts of a node (its kind set) cannot be right: more bytes
// or entries than the node holds, bytes that do not fit the entries, or a
// non-leaf without entries.
inline bool NodeCountsWrong(const Node& node, const KeyInfo& ki) {
  bool bad = node.nbytes > node.capacity || node.nkv > node.entryLimit;
  if (!bad) {
    if (!ki.Compressed()) {
      bad = node.nbytes != node.nkv * ki.UncompressedEntry(node.leaf);
    } else {
      bad = (node.nkv == 0) != (node.nbytes == 0) || node.nkv > node.nbytes;
    }
  }
  return bad || (!node.leaf && node.nkv == 0);
}
// Reports the counts of a node that NodeCountsWrong refused; kErrCorruptIndex.
int ReportNodeCounts(const Node& node, const KeyInfo& ki);

// Counts of a node taken for use: 0, or kErrCorruptIndex after a report.
inline int CheckNodeCounts(Node& node, const KeyInfo& ki) {
  return NodeCountsWrong(node, ki) ? ReportNodeCounts(node, ki) : 0;
}

}  // namespace idx
