/*
 * Writes node headers into their image, sets up empty nodes and reads entries back out, with
 * damaged content reported as index corruption. The node's cursor is the shared state:
 * ExpandCompressedEntry leaves the entry number, offset and whole key there, and RecordPosition
 * and the compressed branch of PeekChildPosition take their result from it. A compressed entry
 * leans on its predecessor, so expansion runs forward only, and a cursor left over from other node
 * content must be reset before use, as InitNode does.
 */
#include "index/node_format.h"

#include <cstdio>
#include <cstring>

#include "index/index_state.h"
#include "index/key_value.h"
#include "index/report.h"
#include "platform/le.h"
#include "storage/errors.h"

namespace idx {

// Only the header bytes of the image change; the entry area is left alone. An all-ones predsr of a
// non-huge file is cut to 32 ones here, and DecodeNodeHeader widens it again, so the freed mark
// survives the round trip.
void EncodeNodeHeader(Node& node, bool huge) {
  std::uint8_t* p = node.image.data();
  le::Store32(p + 0, static_cast<std::uint32_t>(node.sucesr));
  le::Store32(p + 4, static_cast<std::uint32_t>(node.predsr));
  le::Store16(p + 8, static_cast<std::uint16_t>(node.nkv));
  le::Store16(p + 10, static_cast<std::uint16_t>(node.nbytes));
  le::Store16(p + 12, static_cast<std::uint16_t>(node.numexc));
  le::Store16(p + 14, static_cast<std::uint16_t>(node.excfst));
  p[16] = static_cast<std::uint8_t>(node.nodmbr);
  p[17] = static_cast<std::uint8_t>(node.leafflg);
  // Without high halves the header ends at byte 18, so writing these fields in a non-huge node
  // would overwrite its first entries.
  if (huge) {
    le::Store16(p + 18, 0);
    le::Store32(p + 20, static_cast<std::uint32_t>(node.sucesr >> 32));
    le::Store32(p + 24, static_cast<std::uint32_t>(node.predsr >> 32));
  }
}

void InitNode(Node& node, const KeyInfo& ki, std::uint64_t position, bool leaf) {
  node.position = position;
  node.sucesr = 0;
  node.predsr = 0;
  node.nkv = 0;
  node.nbytes = 0;
  node.numexc = 0;
  node.excfst = 0;
  node.nodmbr = ki.mbrnum & 0xFF;
  node.leafflg = leaf ? 1 : 0;
  SetNodeKind(node, ki, leaf);
  // Clearing comes before the encoding, which puts the header back into the zeroed bytes.
  std::memset(node.image.data(), 0, static_cast<std::size_t>(ki.nodsiz));
  EncodeNodeHeader(node, ki.huge);
  ResetCursor(node);
  node.runLast = 0;
  node.runCount = 0;
}

int ReportBadEntry(const Node& node, const KeyInfo& ki, int n) {
  char text[160];
  std::snprintf(text, sizeof text, "expval[232]: kl=%d n=%d nkv=%d node=%04x-%08xx m=%d", ki.keylen, n,
                node.nkv, static_cast<unsigned>(node.position >> 32),
                static_cast<unsigned>(node.position & 0xFFFFFFFFu), ki.mbrnum);
  return ReportIndexError(ki.fileNumber, text, 0, kErrCorruptIndex);
}

int ReportZeroChild(const KeyInfo& ki) {
  return ReportIndexError(ki.fileNumber, "Zero node pointer in index", 0, kErrCorruptIndex);
}

// Walks from the cursor, or from the first entry, up to entry n and rebuilds one key after another
// in curKey. On an error the cursor stays on the last entry that expanded.
int ExpandCompressedEntry(Node& node, const KeyInfo& ki, int n) {
  const int lead = node.leadPos ? ki.pntsiz : 0;
  if (n == node.cur.entry) return 0;

  int e = 0;
  int off = 0;
  // Going forward, curKey still holds the predecessor's key, so the walk can resume behind the
  // current entry. A target before the cursor needs a restart at entry 1, because the shared
  // prefixes cannot be undone.
  if (node.cur.entry >= 1 && n > node.cur.entry) {
    e = node.cur.entry;
    off = node.cur.offset + node.cur.size;
  } else {
    node.cur.prevPad = -1;
    node.cur.pad = 0;
  }
  const std::uint8_t* area = node.Area();
  const int counts = ki.CountBytes();
  const int suffix = ki.dupForm ? ki.pntsiz : 0;
  std::uint8_t* key = node.curKey.data();
  while (e < n) {
    if (e == node.nkv) {
      // Behind the last entry: nothing to expand; the key of the last entry
      // stays in the cursor.
      node.cur.prevPad = node.cur.entry >= 1 ? node.cur.pad : -1;
      node.cur.entry = node.nkv + 1;
      node.cur.offset = off;
      node.cur.size = 0;
      return 0;
    }
    // The position and count bytes must lie inside the used area before they are read; the second
    // check follows once the counts give the full size.
    if (off + lead + counts > node.nbytes) return ReportBadEntry(node, ki, e + 1);
    const std::uint64_t pos = lead ? LoadEntryPosition(area + off, ki.huge) : 0;
    int q = off + lead;
    int p = 0;
    int d = 0;
    int ip1 = 0;
    int ip2 = lead ? area[off + lead - 1] : 0;
    if (ki.prefix) {
      ip1 = area[q];
      p = area[q++] * ki.unit;
    }
    if (ki.pad) {
      ip2 = ip1;
      ip1 = area[q];
      d = area[q++] * ki.unit;
    }
    // A larger sum would make the stored length negative. ip1 and ip2 serve only this report.
    if (p + d > ki.kls) {
      char text[160];
      std::snprintf(text, sizeof text, "expval[233]: O%d len=%d kls=%d node=%xx m=%d ip1=%xx ip2=%xx",
                    State() != nullptr ? State()->threadSlot : -1, p + d, ki.kls,
                    static_cast<unsigned>(node.position & 0xFFFFFFFFu), ki.mbrnum, ip1, ip2);
      return ReportIndexError(ki.fileNumber, text, 0, kErrCorruptIndex);
    }
    // With kls 14, p 5 and d 6, three bytes are stored: key bytes 5 to 7 are copied, 8 to 13
    // become padchr, and 0 to 4 stay from the previous entry.
    const int stored = ki.kls - p - d;
    const int size = lead + counts + stored + suffix;
    if (off + size > node.nbytes) return ReportBadEntry(node, ki, e + 1);
    std::memcpy(key + p, area + q, static_cast<std::size_t>(stored));
    std::memset(key + ki.kls - d, ki.padchr, static_cast<std::size_t>(d));
    if (suffix) std::memcpy(key + ki.kls, area + q + stored, static_cast<std::size_t>(suffix));
    // The old pad count must be saved before the next line replaces it.
    node.cur.prevPad = e >= 1 ? node.cur.pad : -1;
    node.cur.pad = d;
    node.cur.pos = pos;
    node.cur.entry = e + 1;
    node.cur.offset = off;
    node.cur.size = size;
    off += size;
    ++e;
  }
  return 0;
}

// In an uncompressed node the address is computed directly and the cursor does not move; in a
// compressed one the cursor ends on entry n.
std::uint64_t PeekChildPosition(Node& node, const KeyInfo& ki, int n) {
  if (n < 1 || n > node.nkv) return 0;
  if (!ki.Compressed()) {
    const int s = ki.pntsiz + ki.keylen;
    if (n * s > node.nbytes) return 0;
    return LoadEntryPosition(node.Area() + (n - 1) * s, ki.huge);
  }
  if (ExpandEntry(node, ki, n) != 0) return 0;
  return node.cur.pos;
}

std::uint64_t RecordPosition(Node& node, const KeyInfo& ki, int n) {
  // ExpandEntry would accept nkv + 1 as the place behind the last entry, but no record position
  // exists there.
  if (n < 1 || n > node.nkv) {
    ReportBadEntry(node, ki, n);
    return 0;
  }
  if (ExpandEntry(node, ki, n) != 0) return 0;
  std::uint64_t pos = 0;
  if (node.leadPos) {
    pos = CursorLeadingPosition(node, ki);
  } else {
    // A duplicate leaf has no leading position; the record position is the last pntsiz bytes of
    // its key.
    pos = ReadDuplicateSuffix(CursorKey(node, ki), ki.keylen, ki.pntsiz);
  }
  if (pos == 0) ReportIndexError(ki.fileNumber, "Zero record pointer in index", 0, kErrCorruptIndex);
  return pos;
}

int ReportNodeCounts(const Node& node, const KeyInfo& ki) {
  char text[160];
  std::snprintf(text, sizeof text, "Invalid node control fields: nkv=%d nbytes=%d node=%04x-%08xx m=%d...",
                node.nkv, node.nbytes, static_cast<unsigned>(node.position >> 32),
                static_cast<unsigned>(node.position & 0xFFFFFFFFu), ki.mbrnum);
  return ReportIndexError(ki.fileNumber, text, 0, kErrCorruptIndex);
}

}  // namespace idx
