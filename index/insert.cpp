// Key insertion: AddKeyToTree, the descent with the path stack, InsertExpandedEntry (encode
// one entry into a node at the cursor, recompressing the entry behind it),
// InsertIntoNode (the fit test, the split of a full node with its split point and
// the separator into the parent level), new roots and node allocation.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "index/key_value.h"
#include "index/report.h"
#include "index/tree.h"
#include "storage/errors.h"

namespace idx {

namespace {

const std::uint8_t* AllOnesKey() {
  static const std::vector<std::uint8_t> ones(kMaxKeyBuffer, 0xFF);
  return ones.data();
}

unsigned Hi(std::uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned Lo(std::uint64_t v) { return static_cast<unsigned>(v & 0xFFFFFFFFu); }

int InsexpFailure(Member& m, int code, const char* detail) {
  LogIndexLine("insexp81 @", code);
  LogIndexLine(detail, -199);
  LogIndexFileName(m.fileNumber, -726, true);
  SetErrorCode(kErrCorruptIndex);
  return kErrCorruptIndex;
}

enum class Purpose { kSplit, kFirstRoot, kNewRoot };

// A new node at the logical end of the index file (freed nodes are never
// taken again), in a buffer initialised as a new node and locked; null with
// errorCode set (-1 for a first root when the member already has one).
// In a shared file the member header is locked and read again first (the
// caller of a new root holds that lock already): a split gives it back once
// the node is allocated, a first root keeps it for NewRoot, which writes the
// header and releases it. A failure releases what was taken here.
NodeBuffer* AllocateNode(Member& m, Purpose purpose, bool leaf) {
  const bool ownsHeaderLock = purpose != Purpose::kNewRoot;
  auto fail = [&](int error) -> NodeBuffer* {
    if (ownsHeaderLock) UnlockMemberHeader(m);
    SetErrorCode(error != 0 ? error : kErrCorruptIndex);
    return nullptr;
  };
  if (ownsHeaderLock) {
    if (LockMemberHeader(m) != 0) return nullptr;
    if (purpose == Purpose::kFirstRoot && m.fcb->header.Pos(storage::HeaderPos::kRootnd) != 0)
      return fail(-1);
  }
  const std::uint64_t pos = ExtendForNode(m);
  if (pos == 0) return fail(ErrorCode());
  if (purpose == Purpose::kSplit && UnlockMemberHeader(m) != 0) return nullptr;
  if (LockNode(m, pos) != 0) return purpose == Purpose::kSplit ? nullptr : fail(ErrorCode());
  NodeBuffer* b = TakeNewNodeBuffer(m, pos, leaf);
  if (b == nullptr) {
    UnlockNode(m, pos);
    return purpose == Purpose::kSplit ? nullptr : fail(ErrorCode());
  }
  State()->lastAllocated = pos;
  return b;
}

// A new root: the first leaf (right == 0) holding (key, left) with an
// all-0xFF high key, or a non-leaf (left, key), (right, all 0xFF). 0, -1
// (another process made the first root) or the error. In a shared file the
// member header stays locked from the check that the root is still the one
// seen (the caller's, for a new root; AllocateNode's, for a first root) to
// the header write here, so that no other process makes a root meanwhile; it
// is released on every path.
int NewRoot(Member& m, std::uint64_t left, const std::uint8_t* key, std::uint64_t right) {
  const bool first = right == 0;
  NodeBuffer* b = AllocateNode(m, first ? Purpose::kFirstRoot : Purpose::kNewRoot, first);
  if (b == nullptr) {
    const int e = ErrorCode();
    if (!first) UnlockMemberHeader(m);
    return e;
  }
  const std::uint64_t pos = b->position;
  auto fail = [&](int error) {
    ReleaseNodeBuffer(State()->pool, b);
    UnlockNode(m, pos);
    UnlockMemberHeader(m);
    SetErrorCode(error);
    return error;
  };
  Node& node = b->node;
  int err = InsertExpandedEntry(m, node, kPlaceBehindCursor, key, left);
  int count = 1;
  if (err == 0 && first) {
    std::memset(HighKey(node, m.ki), 0xFF, static_cast<std::size_t>(m.ki.keylen));
  } else if (err == 0) {
    err = InsertExpandedEntry(m, node, kPlaceBehindCursor, AllOnesKey(), right);
    count = 2;
  }
  if (err != 0) return fail(err);
  ResetCursor(node);
  if (RereadMemberHeader(m) != 0) return fail(ErrorCode());
  err = StoreChangedNode(m, b, count, false, true);
  if (err != 0) {
    UnlockMemberHeader(m);
    return err;
  }
  storage::HeaderImage& h = m.fcb->header;
  if (first) h.SetPos(storage::HeaderPos::kLfnode, pos);
  h.SetPos(storage::HeaderPos::kRootnd, pos);
  if (h.HasExtHeader() && h.treelv() != 0xFFFFFFFFu) h.set_treelv(h.treelv() + 1);
  err = WriteMemberHeader(m);
  if (err != 0) SetErrorCode(err);
  const int unlocked = UnlockMemberHeader(m);
  return err != 0 ? err : unlocked;
}

// Offsets just behind each entry 1..count of a compressed node (ends[i]).
int EntryEnds(Member& m, Node& node, int count, std::vector<int>& ends) {
  const KeyInfo& ki = m.ki;
  const int lead = node.leadPos ? ki.pntsiz : 0;
  const int fixed = lead + ki.CountBytes() + (ki.dupForm ? ki.pntsiz : 0);
  ends.resize(static_cast<std::size_t>(count) + 1);
  ends[0] = 0;
  int off = 0;
  const std::uint8_t* area = node.Area();
  for (int i = 1; i <= count; ++i) {
    if (off + lead + ki.CountBytes() > node.nbytes) return -1;
    int q = off + lead;
    int p = 0;
    int d = 0;
    if (ki.prefix) p = area[q++] * ki.unit;
    if (ki.pad) d = area[q++] * ki.unit;
    if (p + d > ki.kls) return -1;
    off += fixed + ki.kls - p - d;
    if (off > node.nbytes) return -1;
    ends[static_cast<std::size_t>(i)] = off;
  }
  return 0;
}

int SplitPoint(Member& m, Node& h, int L, int mode, std::vector<int>& ends) {
  int n = 0;
  switch (mode) {
    case 1:
      n = 6 * L / 7;
      break;
    case 2:
      n = L / 7 + 1;
      break;
    default:
      n = (L + 1) / 2;
      break;
  }
  n = std::clamp(n, 1, L - 1);
  if (!m.ki.prefix) return n;
  if (EntryEnds(m, h, L, ends) != 0) return -1;
  const int C = h.capacity;
  const int B = 2 * m.ki.LargestEntry(h.leaf) - m.ki.CountBytes() - m.ki.pntsiz;
  auto end = [&](int i) { return ends[static_cast<std::size_t>(i)]; };
  if (end(n) > C) {
    const int limit = n - 1;
    int k = 2;
    while (k < limit && k < L && end(k) <= C) ++k;
    n = std::min(k, L - 1);
    if (end(n) > C && n > 1) --n;
  } else if (n < L - 1 && end(n) < B) {
    int k = n + 1;
    while (k < L - 1 && end(k) < B && end(k) <= C) ++k;
    n = k;
    if (end(n) > C && n > 1) --n;
  }
  return n;
}

int ParentChildError(Member& m, int tries, std::uint64_t q, int elm, std::uint64_t h, std::uint64_t found,
                     bool rootflg) {
  ReportIndexError(m.fileNumber, "Parent-Child branch error", tries, kErrCorruptIndex);
  const PathStack& path = State()->path;
  char text[160];
  for (int i = 0; i <= path.depth + 1 && i <= kMaxPathDepth + 1; ++i) {
    std::snprintf(text, sizeof text, "%d: %04x-%08xx", i, Hi(path.nodes[i]), Lo(path.nodes[i]));
    LogIndexLine(text, -199);
  }
  std::snprintf(text, sizeof text, "U%04x-%08xx E%d O%04x-%08xx N%04x-%08xx [%d,%d]", Hi(q), Lo(q), elm,
                Hi(h), Lo(h), Hi(found), Lo(found), rootflg ? 1 : 0, tries);
  LogIndexLine(text, -199);
  SetErrorCode(kErrCorruptIndex);
  return kErrCorruptIndex;
}

}  // namespace

int InsertExpandedEntry(Member& m, Node& node, NodeSearchResult place, const std::uint8_t* key,
                        std::uint64_t position) {
  const KeyInfo& ki = m.ki;
  if (place.order > 0 || place.predecessorOrder < 0) {
    char detail[100];
    std::snprintf(detail, sizeof detail, "Unexpected key comparison results: sr_tky %d sr_tkp %d",
                  place.order, place.predecessorOrder);
    return InsexpFailure(m, 235, detail);
  }
  if (ki.pntsiz != (ki.huge ? 8 : 4)) {
    char detail[80];
    std::snprintf(detail, sizeof detail, "Unexpected pntsiz: %d  with hugflg: %d", ki.pntsiz,
                  ki.huge ? 1 : 0);
    return InsexpFailure(m, 8969, detail);
  }
  const int kls = ki.kls;
  const int u = ki.unit;
  int d = 0;
  if (ki.pad) {
    const int lowest = (u == 1 && kls > 255) ? kls - 255 : 0;
    int i = kls;
    while (i > lowest && key[i - 1] == ki.padchr) --i;
    d = kls - i;
    if (u > 1) d = d / u * u;
  }
  int p = 0;
  if (ki.prefix) {
    p = place.predecessorOrder >= 2 ? place.predecessorOrder - 1 : 0;
    p = std::min(p, kls - d);
    if (ki.pad) p = std::min(p, kls - place.predecessorPad);
    if (p < 0) p = 0;
    p = u == 1 ? std::min(p, 255) : p / u * u;
  }
  const int lead = node.leadPos ? ki.pntsiz : 0;
  const int suffix = ki.dupForm ? ki.pntsiz : 0;
  const int stored = kls - p - d;
  const int s = lead + ki.CountBytes() + stored + suffix;
  std::uint8_t* area = node.Area();
  const int room = static_cast<int>(node.image.size()) - node.hdrsize;
  int off = 0;
  if (place.order == 0) {
    off = node.nbytes;
    if (off + s > room) return InsexpFailure(m, 236, "Unexpected move counts: node image full");
  } else {
    off = node.cur.offset;
    int gap = s;
    if (ki.prefix) {
      int k = -place.order - 1;
      k = std::min(k, kls - node.cur.pad);
      k = std::min(k, kls - d);
      if (u > 1) k = k / u * u;
      const int pS = area[off + lead] * u;
      if (k > pS) {
        const int delta = k - pS;
        if (delta > node.cur.size - lead - ki.CountBytes() - suffix) {
          char detail[100];
          std::snprintf(detail, sizeof detail, "Unexpected move counts XTDCMP: sr_tky %d pfxct2 %d movcnt %d",
                        k, pS, node.cur.size);
          return InsexpFailure(m, 236, detail);
        }
        // S loses the first delta of its stored bytes: its leading position
        // and counts move forward over them, with the new prefix count.
        const int hdrS = lead + ki.CountBytes();
        std::memmove(area + off + delta, area + off, static_cast<std::size_t>(hdrS));
        area[off + delta + lead] = static_cast<std::uint8_t>(k / u);
        node.nbytes -= delta;
        node.cur.size -= delta;
        if (node.nbytes + s > room) return InsexpFailure(m, 236, "Unexpected move counts: node image full");
        std::memmove(area + off + s, area + off + delta, static_cast<std::size_t>(node.nbytes - off));
        gap = -1;
      }
    }
    if (gap >= 0) {
      if (node.nbytes + s > room) return InsexpFailure(m, 236, "Unexpected move counts: node image full");
      std::memmove(area + off + s, area + off, static_cast<std::size_t>(node.nbytes - off));
    }
    node.cur.entry += 1;
    node.cur.offset = off + s;
    node.cur.prevPad = -1;
  }
  std::uint8_t* e = area + off;
  if (lead) {
    StoreEntryPosition(e, position, ki.huge);
    e += lead;
  }
  if (ki.prefix) *e++ = static_cast<std::uint8_t>(p / u);
  if (ki.pad) *e++ = static_cast<std::uint8_t>(d / u);
  std::memcpy(e, key + p, static_cast<std::size_t>(stored));
  e += stored;
  if (suffix) std::memcpy(e, key + kls, static_cast<std::size_t>(suffix));
  node.nbytes += s;
  return 0;
}

int InsertIntoNode(Member& m, NodeBuffer* full, NodeSearchResult place, const std::uint8_t* key,
                   std::uint64_t position, int splitMode, std::uint64_t rootSeen) {
  IndexState& st = *State();
  PathStack& path = st.path;
  const KeyInfo& ki = m.ki;
  const auto kl = static_cast<std::size_t>(ki.keylen);
  std::vector<int> ends;
  for (;;) {
    Node& h = full->node;
    if (h.leaf) std::memcpy(st.savedHighKey.data(), HighKey(h, ki), kl);
    if (place.entry == 0 || place.entry > h.nkv) place.order = 0;
    const int L = h.nkv + 1;

    const int c = h.cur.entry;
    if (h.runLast != 0) {
      if (h.runCount == 0) {
        h.runCount = c > h.runLast ? 1 : -1;
      } else if (h.runCount > 0) {
        h.runCount = c > h.runLast ? h.runCount + 1 : 0;
      } else {
        h.runCount = c > h.runLast ? 0 : h.runCount - 1;
      }
    }
    h.runLast = c;

    int err = InsertExpandedEntry(m, h, place, key, position);
    if (err != 0) {
      // The position first: a released buffer no longer names its node.
      const std::uint64_t at = full->position;
      ReleaseNodeBuffer(st.pool, full);
      UnlockNode(m, at);
      return err;
    }
    if (h.nbytes <= h.capacity && L <= h.entryLimit) return StoreChangedNode(m, full, L, false, true);

    // Split.
    ++st.splitCount;
    const int nkvBefore = h.nkv;
    h.nkv = L;
    const std::uint64_t hPos = full->position;
    NodeBuffer* sibling = AllocateNode(m, Purpose::kSplit, h.leaf);
    if (sibling == nullptr) {
      // The node on disk is still the one before the insertion.
      const int e = ErrorCode();
      ReleaseNodeBuffer(st.pool, full);
      UnlockNode(m, hPos);
      SetErrorCode(e != 0 && e != -1 ? e : kErrCorruptIndex);
      return ErrorCode();
    }
    Node& n2 = sibling->node;
    // A split that cannot be completed leaves both buffers unusable: they
    // are dropped, so that `full` is read again as it still is on disk.
    const std::uint64_t newPos = sibling->position;
    auto abandon = [&](int error) {
      ReleaseNodeBuffer(st.pool, sibling);
      ReleaseNodeBuffer(st.pool, full);
      UnlockNode(m, newPos);
      UnlockNode(m, hPos);
      SetErrorCode(error);
      return error;
    };
    int mode = splitMode;
    if (h.runCount > 0 && (h.runCount > 10 || h.runCount >= nkvBefore / 2)) {
      mode = 1;
    } else if (h.runCount < 0 && (h.runCount < -10 || h.runCount <= -(nkvBefore / 2))) {
      mode = 2;
    }
    h.runCount = 0;
    h.runLast = 0;
    const int n = SplitPoint(m, h, L, mode, ends);
    if (n < 1)
      return abandon(
          ReportIndexError(m.fileNumber, "Corrupt index encountered during addkey", 0, kErrCorruptIndex));
    // The separator: the whole key of entry n, the new high key of `full`.
    ResetCursor(h);
    if (ExpandEntry(h, ki, n) != 0) return abandon(ErrorCode());
    const int endN = h.cur.offset + h.cur.size;
    std::memcpy(st.separator.data(), CursorKey(h, ki), kl);
    if (ExpandEntry(h, ki, n + 1) != 0) return abandon(ErrorCode());
    const int endN1 = h.cur.offset + h.cur.size;
    const std::uint64_t firstPos = h.leadPos ? CursorLeadingPosition(h, ki) : 0;
    if (endN > h.capacity) {
      LogIndexLine("Bad node split with new prefix split on", 527);
      return abandon(
          ReportIndexError(m.fileNumber, "too many bytes remain in old node...", 0, kErrCorruptIndex));
    }
    err = InsertExpandedEntry(m, n2, kPlaceBehindCursor, CursorKey(h, ki), firstPos);
    if (err != 0) return abandon(err);
    const int rest = h.nbytes - endN1;
    if (endN1 > h.nbytes || n2.nbytes + rest > n2.capacity) {
      LogIndexLine("Bad node split with new prefix split on", 527);
      return abandon(
          ReportIndexError(m.fileNumber, "too many bytes transferred to new node...", 0, kErrCorruptIndex));
    }
    std::memcpy(n2.Area() + n2.nbytes, h.Area() + endN1, static_cast<std::size_t>(rest));
    n2.nbytes += rest;
    h.nbytes = endN;
    ResetCursor(h);
    ResetCursor(n2);
    if (h.leaf) {
      std::memcpy(HighKey(n2, ki), st.savedHighKey.data(), kl);
      std::memcpy(HighKey(h, ki), st.separator.data(), kl);
    }
    const std::uint64_t nPos = sibling->position;
    const std::uint64_t rightPos = h.sucesr;
    n2.sucesr = h.sucesr;
    if (h.leaf) n2.predsr = hPos;
    h.sucesr = nPos;
    const bool leaf = h.leaf;
    // From here on a failure releases `full` and `sibling` (and the parent candidate)
    // before it returns: no path leaves a node locked.
    auto unlockBoth = [&](int error) {
      UnlockNode(m, nPos);
      UnlockNode(m, hPos);
      SetErrorCode(error);
      return error;
    };
    err = StoreChangedNode(m, sibling, L - n, true, false);
    if (err != 0) {
      // `full` on disk is still whole: its buffer, already split, is dropped.
      ReleaseNodeBuffer(st.pool, full);
    } else {
      err = StoreChangedNode(m, full, n, true, false);
    }
    if (err != 0) {
      LogIndexLine("Trouble processing new index node", err);
      LogIndexFileName(m.fileNumber, -199, true);
      return unlockBoth(err);
    }
    if (leaf && rightPos != 0) {
      if (LockNode(m, rightPos) != 0) return unlockBoth(ErrorCode());
      NodeBuffer* R = ReadNodeIntoBuffer(m, rightPos);
      if (R == nullptr) {
        UnlockNode(m, rightPos);
        return unlockBoth(ErrorCode());
      }
      R->node.predsr = nPos;
      err = StoreChangedNode(m, R, R->node.nkv, false, true);
      if (err != 0) return unlockBoth(err);
    }
    UnlockNode(m, nPos);

    // The separator goes into the parent level as (separator, `full`) in front
    // of the entry that pointed to `full`, which now points to `sibling`.
    std::memcpy(st.keyBuffer.data(), st.separator.data(), kl);
    key = st.keyBuffer.data();
    position = hPos;
    int tries = 0;
    int pauseMs = 40;
    bool rootflg = false;
    NodeBuffer* parent = nullptr;
    for (;;) {
      std::uint64_t cand = 0;
      if (path.depth > 0) {
        cand = path.nodes[path.depth];
        path.depth -= 1;
      } else {
        // The root check under the member header lock: the lock is held
        // until NewRoot has written the new root, or given back at once when
        // another process has grown the tree meanwhile.
        if (LockMemberHeader(m) != 0) {
          UnlockNode(m, hPos);
          return ErrorCode();
        }
        const std::uint64_t root = m.fcb->header.Pos(storage::HeaderPos::kRootnd);
        if (root == rootSeen || root == 0) {
          UnlockNode(m, hPos);
          return NewRoot(m, hPos, key, nPos);
        }
        if (const int e = UnlockMemberHeader(m); e != 0) {
          UnlockNode(m, hPos);
          SetErrorCode(e);
          return e;
        }
        rootflg = true;
        cand = root;
      }
      auto unlockH = [&](int error) {
        UnlockNode(m, hPos);
        SetErrorCode(error);
        return error;
      };
      if (LockNode(m, cand) != 0) return unlockH(ErrorCode());
      parent = ReadNodeIntoBuffer(m, cand);
      if (parent == nullptr) {
        UnlockNode(m, cand);
        return unlockH(ErrorCode());
      }
      // `place` becomes the parent's search; a freed parent leaves the last
      // search made before it there, which the failure report shows.
      parent = MoveRightAlongLevel(m, parent, key, place);
      std::uint64_t found = 0;
      if (parent != nullptr) {
        if (parent->node.leaf) {
          ReportIndexError(m.fileNumber, "Unexpected leaf node in insert81() [9495]", 0, kErrCorruptIndex);
          UnlockNode(m, parent->position);
          UnlockNode(m, hPos);
          return kErrCorruptIndex;
        }
        found = PeekChildPosition(parent->node, ki, place.entry);
        if (found == hPos) break;
        UnlockNode(m, parent->position);
      } else if (ErrorCode() != kSearchFreedNode) {
        return unlockH(ErrorCode());  // MoveRightAlongLevel released its own node
      } else {
        SetErrorCode(0);
      }
      ++tries;
      const std::uint64_t qPos = parent != nullptr ? parent->position : cand;
      const int elm = place.entry;
      if (tries >= 7) {
        UnlockNode(m, hPos);
        return ParentChildError(m, tries, qPos, elm, hPos, found, rootflg);
      }
      Pause(pauseMs);
      pauseMs *= 2;
      const int aerr = RebuildPathTo(m, key, hPos, place.entry);
      if (aerr != 0) {
        LogIndexLine("Could not adjust path", aerr);
        LogIndexLine("rootflg", rootflg ? 1 : -199);
        UnlockNode(m, hPos);
        return ParentChildError(m, tries, qPos, elm, hPos, found, rootflg);
      }
    }
    UnlockNode(m, hPos);
    // The parent's entry now points to `sibling`; its cursor stands on that entry.
    Node& q = parent->node;
    if (ExpandEntry(q, ki, place.entry) != 0) {
      UnlockNode(m, parent->position);
      return ErrorCode();
    }
    StoreEntryPosition(q.Area() + q.cur.offset, nPos, ki.huge);
    q.cur.pos = nPos;
    full = parent;
  }
}

// The count changes under the member header lock in a shared file: read
// again, add, write, release, so that no process's change is lost.
int AdjustActiveCount(Member& m, std::int64_t delta) {
  storage::HeaderImage& h = m.fcb->header;
  if (LockMemberHeader(m) != 0) return ErrorCode();
  std::uint64_t count = h.actcnt();
  if (h.HasExtHeader()) count |= static_cast<std::uint64_t>(h.actcnt2()) << 32;
  count += static_cast<std::uint64_t>(delta);
  h.set_actcnt(static_cast<std::uint32_t>(count));
  if (h.HasExtHeader()) h.set_actcnt2(static_cast<std::uint32_t>(count >> 32));
  const int err = WriteMemberHeader(m);
  if (err != 0) SetErrorCode(err);
  const int unlocked = UnlockMemberHeader(m);
  if (err == 0 && unlocked != 0) SetErrorCode(unlocked);
  return err != 0 ? err : unlocked;
}

int AddKeyToTree(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options) {
  SetErrorCode(0);
  Member m;
  int err = OpenMember(fileNumber, m);
  if (err != 0) return err;
  if ((options & 0x20) == 0) {
    err = CheckWritable(m);
    if (err != 0) return err;
  }
  if (position == 0) {
    SetErrorCode(kErrZeroRecordPosition);
    return kErrZeroRecordPosition;
  }
  IndexState& st = *State();
  const KeyInfo& ki = m.ki;
  std::uint8_t* k = st.keyBuffer.data();
  if (ki.dupForm) {
    WriteDuplicateSuffix(k, ki.keylen, ki.pntsiz, position);
    std::memcpy(k, key, static_cast<std::size_t>(ki.keylen - ki.pntsiz));
  } else {
    std::memcpy(k, key, static_cast<std::size_t>(ki.keylen));
  }
  const int splitMode = options & 0x1F;
  DescentRestarts restarts(kMaxFreedRestartsUpdate);
  for (;;) {
    st.path.depth = 0;
    const std::uint64_t root = MemberRoot(m);
    if (root == 0) {
      err = NewRoot(m, position, k, 0);
      if (err == -1) {
        SetErrorCode(0);
        continue;
      }
      if (err != 0) return err;
      return AdjustActiveCount(m, 1);
    }
    std::uint64_t leafPos = 0;
    NodeBuffer* leaf = nullptr;
    const Descent d = Descend(m, root, k, true, 0, "Corrupt index encountered during addkey", false, leafPos,
                              nullptr, &leaf);
    if (d == Descent::kError) return ErrorCode();
    if (d == Descent::kFreed) {
      if (!restarts.AfterFreed()) {
        return ReportIndexError(fileNumber, "Unexpected deleted node during iaddkey in file...", 0,
                                kErrCorruptIndex);
      }
      continue;
    }
    if (d == Descent::kZero) {
      if (!restarts.AfterZero(true)) {
        return ReportIndexError(fileNumber, "No leaf node found during addkey...", 11, kErrCorruptIndex);
      }
      continue;
    }
    if (LockNode(m, leafPos) != 0) return ErrorCode();
    // Read again under its lock. In a file held alone that is the buffer the
    // descent has just read the leaf into, most recently used already: the
    // read would find it there and change nothing.
    NodeBuffer* b = IsShared(m) ? ReadNodeIntoBuffer(m, leafPos) : leaf;
    if (b == nullptr) {
      UnlockNode(m, leafPos);
      return ErrorCode();
    }
    NodeSearchResult place;
    b = MoveRightAlongLevel(m, b, k, place);
    if (b == nullptr) {
      if (ErrorCode() == kSearchFreedNode) {
        SetErrorCode(0);
        if (!restarts.AfterFreed()) {
          return ReportIndexError(fileNumber, "Unexpected deleted node during iaddkey in file...", 0,
                                  kErrCorruptIndex);
        }
        continue;
      }
      return ErrorCode();
    }
    if (place.order != 0) {
      err = InsertIntoNode(m, b, place, k, position, splitMode, root);
      if (err != 0) return err;
      return AdjustActiveCount(m, 1);
    }
    if ((options & 0x40) != 0) {
      if (b->node.leadPos) StoreEntryPosition(b->node.Area() + b->node.cur.offset, position, ki.huge);
      ResetCursor(b->node);
      return StoreChangedNode(m, b, b->node.nkv, false, true);
    }
    UnlockNode(m, b->position);
    SetErrorCode(2);
    return 2;
  }
}

}  // namespace idx
