// Key deletion: DeleteKeyFromTree takes one entry out of its leaf; the tree never
// shrinks (no merge, no freeing, high keys and separators stay).
#include <cstdio>
#include <cstring>

#include "index/key_value.h"
#include "index/report.h"
#include "index/tree.h"
#include "storage/errors.h"

namespace idx {

// Takes entry c, the one the node's cursor stands on, out of the node in memory; writing the node
// back is left to the caller. Answers 1 when c was the last entry and the cursor was reset, 0 when
// the cursor now stands on the entry that followed c, and -1 after an error.
int RemoveEntryAtCursor(Member& m, Node& node) {
  const KeyInfo& ki = m.ki;
  const int c = node.cur.entry;
  if (c < 1 || c > node.nkv) {
    ReportIndexError(m.fileNumber, "Corrupt index encountered during delkey...", 0, kErrCorruptIndex);
    return -1;
  }
  std::uint8_t* area = node.Area();
  const int off = node.cur.offset;
  const int s = node.cur.size;
  // Nothing follows the last entry, so no bytes move and no prefix has to be rebuilt.
  if (c == node.nkv) {
    node.nkv -= 1;
    node.nbytes -= s;
    ResetCursor(node);
    return 1;
  }
  const int lead = node.leadPos ? ki.pntsiz : 0;
  const int next = off + s;
  // The next entry's count bytes must lie inside the bytes in use before they are read below.
  if (next + lead + ki.CountBytes() > node.nbytes) {
    ReportIndexError(m.fileNumber, "Corrupt index encountered during delkey...", 0, kErrCorruptIndex);
    return -1;
  }
  // l and h are the bytes entry c and the next entry share with their predecessors. The counts are
  // stored in units: a count of 3 with unit 2 means 6 bytes.
  const int l = ki.prefix ? area[off + lead] * ki.unit : 0;
  const int h = ki.prefix ? area[next + lead] * ki.unit : 0;
  int removed = s;
  int nextSize = 0;
  if (ki.Compressed()) {
    // Size of the next entry, from its counts.
    const int d = ki.pad ? area[next + lead + (ki.prefix ? 1 : 0)] * ki.unit : 0;
    nextSize = lead + ki.CountBytes() + ki.kls - h - d + (ki.dupForm ? ki.pntsiz : 0);
  } else {
    nextSize = s;
  }
  if (nextSize < lead + ki.CountBytes() || next + nextSize > node.nbytes) {
    ReportIndexError(m.fileNumber, "Corrupt index encountered during delkey...", 0, kErrCorruptIndex);
    return -1;
  }
  // With h <= l the next entry shares its first h bytes with entry c - 1 as well, so it can move
  // down unchanged.
  if (!ki.prefix || h <= l) {
    std::memmove(area + off, area + next, static_cast<std::size_t>(node.nbytes - next));
  } else {
    // The next entry is compressed against entry c - 1 now: it needs key
    // bytes l .. h-1, which are the first h - l stored bytes of entry c.
    const int hdr = lead + ki.CountBytes();
    // Example with unit 1, no lead and two count bytes: ABAA, ABCDE (c), ABCDF give l = 2 and h =
    // 4. Entry c stores CDE (s = 5) and the next stores F. CD stays in place and F moves behind
    // it, so 5 - 2 = 3 bytes go and the next entry grows from 3 to 5.
    const int storedC = s - hdr - (ki.dupForm ? ki.pntsiz : 0);
    removed = s - (h - l);
    if (removed <= 0 || h - l > storedC) {
      ReportIndexError(m.fileNumber, "Corrupt index encountered during delkey...", 0, kErrCorruptIndex);
      return -1;
    }
    // The next entry's header is saved first, because the move of its tail can overwrite it.
    std::uint8_t head[16];
    std::memcpy(head, area + next, static_cast<std::size_t>(hdr));
    head[lead] = static_cast<std::uint8_t>(l / ki.unit);
    std::memmove(area + off + hdr + (h - l), area + next + hdr,
                 static_cast<std::size_t>(node.nbytes - next - hdr));
    std::memcpy(area + off, head, static_cast<std::size_t>(hdr));
    nextSize += h - l;
  }
  node.nbytes -= removed;
  node.nkv -= 1;
  node.cur.entry = c;
  node.cur.offset = off;
  node.cur.size = nextSize;
  node.cur.prevPad = -1;
  if (ki.Compressed()) {
    // The cursor's key becomes the next entry's key: expand it again.
    node.cur.entry = 0;
    if (ExpandEntry(node, ki, c) != 0) return -1;
  }
  return 0;
}

namespace {
int DeleteKeyEntry(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options);
}  // namespace

// Turns the outcome of DeleteKeyEntry into the caller's answer. Only a missing key can be
// forgiven; a key stored with another position is still an error.
int DeleteKeyFromTree(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options) {
  const int err = DeleteKeyEntry(fileNumber, key, position, options);
  if (err == 4) {
    // Files with extended-mode bit 0x0020 take a missing key as deleted.
    Member m;
    if (OpenMember(fileNumber, m) == 0 && m.host->header.HasExtHeader() &&
        (m.host->header.xmode32() & 0x0020) != 0) {
      SetErrorCode(0);
      return 0;
    }
    SetErrorCode(kErrKeyNotPresent);
  }
  return err;
}

namespace {

// The deletion itself: a missing key answers 4 here.
int DeleteKeyEntry(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options) {
  SetErrorCode(0);
  Member m;
  int err = OpenMember(fileNumber, m);
  if (err != 0) return err;
  // The mode is the low five bits of the options: 0x82 & 0x1F is 2 and ends the process.
  if ((options & 0x1F) == 2) FatalError(8989);
  IndexState& st = *State();
  const KeyInfo& ki = m.ki;
  std::uint8_t* k = st.keyBuffer.data();
  // In this form the last pntsiz bytes of the key are made from the position, so only keylen -
  // pntsiz bytes are read from the caller's key. With keylen 14 and pntsiz 4 that is 10.
  if (ki.dupForm) {
    WriteDuplicateSuffix(k, ki.keylen, ki.pntsiz, position);
    std::memcpy(k, key, static_cast<std::size_t>(ki.keylen - ki.pntsiz));
  } else {
    std::memcpy(k, key, static_cast<std::size_t>(ki.keylen));
  }
  // Declared outside the loop so that restarts add up over all passes and a damaged tree ends in
  // an error.
  DescentRestarts restarts(kMaxFreedRestartsUpdate);
  for (;;) {
    SetErrorCode(0);
    st.path.depth = 0;
    if ((options & 0x20) == 0) {
      err = CheckWritable(m);
      if (err != 0) return err;
    }
    // Read again on each pass, so a restart does not descend from an outdated root.
    const std::uint64_t root = MemberRoot(m);
    if (root == 0) {
      SetErrorCode(kErrKeyNotPresent);
      return kErrKeyNotPresent;
    }
    std::uint64_t leafPos = 0;
    const Descent d =
        Descend(m, root, k, false, 0, "Corrupt index encountered during delkey...", false, leafPos);
    if (d == Descent::kError) return ErrorCode();
    if (d == Descent::kFreed) {
      if (!restarts.AfterFreed()) {
        return ReportIndexError(fileNumber, "Unexpected deleted node during deldkey in file...", 0,
                                kErrCorruptIndex);
      }
      continue;
    }
    if (d == Descent::kZero) {
      if (!restarts.AfterZero(false))
        return ReportIndexError(fileNumber, "No leaf node found during delkey...", 11, kErrCorruptIndex);
      continue;
    }
    // The lock comes before the read, so the entry is judged and removed on contents read under
    // the lock.
    if (LockNode(m, leafPos) != 0) return ErrorCode();
    NodeBuffer* b = ReadNodeIntoBuffer(m, leafPos);
    if (b == nullptr) {
      UnlockNode(m, leafPos);
      return ErrorCode();
    }
    NodeSearchResult place;
    // The key may lie in a node further right. From here on b, not leafPos, names the node to
    // unlock.
    b = MoveRightAlongLevel(m, b, k, place);
    if (b == nullptr) {
      if (ErrorCode() == kSearchFreedNode) {
        if (!restarts.AfterFreed()) {
          return ReportIndexError(fileNumber, "Unexpected deleted node during deldkey in file...", 0,
                                  kErrCorruptIndex);
        }
        continue;
      }
      return ErrorCode();
    }
    if (place.order != 0 || place.entry < 1 || place.entry > b->node.nkv) {
      UnlockNode(m, b->position);
      SetErrorCode(kErrKeyNotPresent);
      return kErrKeyNotPresent;
    }
    const std::uint64_t stored = RecordPosition(b->node, ki, place.entry);
    if (stored == 0) {
      UnlockNode(m, b->position);
      return ErrorCode();
    }
    // The key exists but belongs to another record, so the entry stays. The log line gives both
    // positions as high and low halves: 0x10000 prints as "0 10000x".
    if (stored != position) {
      UnlockNode(m, b->position);
      LogIndexFileName(fileNumber, -199, true);
      char text[120];
      std::snprintf(text, sizeof text, "KMAT_ERR:   indx: %x %xx  call: %x %xx",
                    static_cast<unsigned>(stored >> 32), static_cast<unsigned>(stored & 0xFFFFFFFFu),
                    static_cast<unsigned>(position >> 32), static_cast<unsigned>(position & 0xFFFFFFFFu));
      LogIndexLine(text, -199);
      SetErrorCode(kErrKeyOtherPosition);
      return kErrKeyOtherPosition;
    }
    if (RemoveEntryAtCursor(m, b->node) < 0) {
      // The node locked now is the one MoveRightAlongLevel ended on, not always the leaf
      // the descent found.
      const int e = ErrorCode();
      // Error code and position are kept before the buffer is given up, since both are needed
      // afterwards. The node is not stored on this path.
      const std::uint64_t at = b->position;
      ReleaseNodeBuffer(st.pool, b);
      UnlockNode(m, at);
      SetErrorCode(e);
      return e;
    }
    err = StoreChangedNode(m, b, b->node.nkv, false, true);
    if (err != 0) return err;
    // The member's count drops only once the changed node has been stored.
    return AdjustActiveCount(m, -1);
  }
}

}  // namespace

}  // namespace idx
