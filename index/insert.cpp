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

int InsexpFailure(Member& member, int code, const char* detail) {
  LogIndexLine("insexp81 @", code);
  LogIndexLine(detail, -199);
  LogIndexFileName(member.fileNumber, -726, true);
  SetErrorCode(kErrCorruptIndex);
  return kErrCorruptIndex;
}

enum class Purpose { kSplit, kFirstRoot, kNewRoot };

// Where a full node splits: in the middle, or keeping most entries in the
// node that splits (keys coming in ascending order go on to the new right
// node) or moving most to the new one (descending order). The caller's
// choice is AddKey's kOptSplitMode bits; a node's run of insertions
// overrides it.
enum SplitMode : int { kSplitMiddle = 0, kSplitForAscending = 1, kSplitForDescending = 2 };

// A new node at the logical end of the index file (freed nodes are never
// taken again), in a buffer initialised as a new node and locked; null with
// errorCode set (-1 for a first root when the member already has one).
// In a shared file the member header is locked and read again first (the
// caller of a new root holds that lock already): a split gives it back once
// the node is allocated, a first root keeps it for NewRoot, which writes the
// header and releases it. A failure releases what was taken here.
NodeBuffer* AllocateNode(Member& member, Purpose purpose, bool leaf) {
  const bool ownsHeaderLock = purpose != Purpose::kNewRoot;
  auto fail = [&](int error) -> NodeBuffer* {
    if (ownsHeaderLock) UnlockMemberHeader(member);
    SetErrorCode(error != 0 ? error : kErrCorruptIndex);
    return nullptr;
  };
  if (ownsHeaderLock) {
    if (LockMemberHeader(member) != 0) return nullptr;
    if (purpose == Purpose::kFirstRoot && member.fcb->header.Pos(storage::HeaderPos::kRootnd) != 0)
      return fail(-1);
  }
  const std::uint64_t pos = ExtendForNode(member);
  if (pos == 0) return fail(ErrorCode());
  if (purpose == Purpose::kSplit && UnlockMemberHeader(member) != 0) return nullptr;
  if (LockNode(member, pos) != 0) return purpose == Purpose::kSplit ? nullptr : fail(ErrorCode());
  NodeBuffer* buffer = TakeNewNodeBuffer(member, pos, leaf);
  if (buffer == nullptr) {
    UnlockNode(member, pos);
    return purpose == Purpose::kSplit ? nullptr : fail(ErrorCode());
  }
  State()->lastAllocated = pos;
  return buffer;
}

// A new root: the first leaf (right == 0) holding (key, left) with an
// all-0xFF high key, or a non-leaf (left, key), (right, all 0xFF). 0, -1
// (another process made the first root) or the error. In a shared file the
// member header stays locked from the check that the root is still the one
// seen (the caller's, for a new root; AllocateNode's, for a first root) to
// the header write here, so that no other process makes a root meanwhile; it
// is released on every path.
int NewRoot(Member& member, std::uint64_t left, const std::uint8_t* key, std::uint64_t right) {
  const bool first = right == 0;
  NodeBuffer* buffer = AllocateNode(member, first ? Purpose::kFirstRoot : Purpose::kNewRoot, first);
  if (buffer == nullptr) {
    const int failure = ErrorCode();
    if (!first) UnlockMemberHeader(member);
    return failure;
  }
  const std::uint64_t pos = buffer->position;
  auto fail = [&](int error) {
    ReleaseNodeBuffer(State()->pool, buffer);
    UnlockNode(member, pos);
    UnlockMemberHeader(member);
    SetErrorCode(error);
    return error;
  };
  Node& node = buffer->node;
  int err = InsertExpandedEntry(member, node, kPlaceBehindCursor, key, left);
  int count = 1;
  if (err == 0 && first) {
    std::memset(HighKey(node, member.ki), 0xFF, static_cast<std::size_t>(member.ki.keylen));
  } else if (err == 0) {
    err = InsertExpandedEntry(member, node, kPlaceBehindCursor, AllOnesKey(), right);
    count = 2;
  }
  if (err != 0) return fail(err);
  ResetCursor(node);
  if (RereadMemberHeader(member) != 0) return fail(ErrorCode());
  err = StoreChangedNode(member, buffer, count, false, true);
  if (err != 0) {
    UnlockMemberHeader(member);
    return err;
  }
  storage::HeaderImage& header = member.fcb->header;
  if (first) header.SetPos(storage::HeaderPos::kLfnode, pos);
  header.SetPos(storage::HeaderPos::kRootnd, pos);
  if (header.HasExtHeader() && header.treelv() != 0xFFFFFFFFu) header.set_treelv(header.treelv() + 1);
  err = WriteMemberHeader(member);
  if (err != 0) SetErrorCode(err);
  const int unlocked = UnlockMemberHeader(member);
  return err != 0 ? err : unlocked;
}

// Offsets just behind each entry 1..count of a compressed node (ends[i]).
int EntryEnds(Member& member, Node& node, int count, std::vector<int>& ends) {
  const KeyInfo& ki = member.ki;
  const int lead = node.leadPos ? ki.pntsiz : 0;
  const int fixed = lead + ki.CountBytes() + (ki.dupForm ? ki.pntsiz : 0);
  ends.resize(static_cast<std::size_t>(count) + 1);
  ends[0] = 0;
  int off = 0;
  const std::uint8_t* area = node.Area();
  for (int entry = 1; entry <= count; ++entry) {
    if (off + lead + ki.CountBytes() > node.nbytes) return -1;
    int at = off + lead;
    int prefixBytes = 0;
    int padBytes = 0;
    if (ki.prefix) prefixBytes = area[at++] * ki.unit;
    if (ki.pad) padBytes = area[at++] * ki.unit;
    if (prefixBytes + padBytes > ki.kls) return -1;
    off += fixed + ki.kls - prefixBytes - padBytes;
    if (off > node.nbytes) return -1;
    ends[static_cast<std::size_t>(entry)] = off;
  }
  return 0;
}

int SplitPoint(Member& member, Node& node, int count, int mode, std::vector<int>& ends) {
  int split = 0;
  switch (mode) {
    case kSplitForAscending:
      split = 6 * count / 7;
      break;
    case kSplitForDescending:
      split = count / 7 + 1;
      break;
    default:
      split = (count + 1) / 2;
      break;
  }
  split = std::clamp(split, 1, count - 1);
  if (!member.ki.prefix) return split;
  if (EntryEnds(member, node, count, ends) != 0) return -1;
  const int capacity = node.capacity;
  const int leftWanted = 2 * member.ki.LargestEntry(node.leaf) - member.ki.CountBytes() - member.ki.pntsiz;
  auto end = [&](int entry) { return ends[static_cast<std::size_t>(entry)]; };
  if (end(split) > capacity) {
    const int limit = split - 1;
    int candidate = 2;
    while (candidate < limit && candidate < count && end(candidate) <= capacity) ++candidate;
    split = std::min(candidate, count - 1);
    if (end(split) > capacity && split > 1) --split;
  } else if (split < count - 1 && end(split) < leftWanted) {
    int candidate = split + 1;
    while (candidate < count - 1 && end(candidate) < leftWanted && end(candidate) <= capacity) ++candidate;
    split = candidate;
    if (end(split) > capacity && split > 1) --split;
  }
  return split;
}

int ParentChildError(Member& member, int tries, std::uint64_t parentPos, int elm, std::uint64_t childPos,
                     std::uint64_t found, bool rootflg) {
  ReportIndexError(member.fileNumber, "Parent-Child branch error", tries, kErrCorruptIndex);
  const PathStack& path = State()->path;
  char text[160];
  for (int level = 0; level <= path.depth + 1 && level <= kMaxPathDepth + 1; ++level) {
    std::snprintf(text, sizeof text, "%d: %04x-%08xx", level, Hi(path.nodes[level]), Lo(path.nodes[level]));
    LogIndexLine(text, -199);
  }
  std::snprintf(text, sizeof text, "U%04x-%08xx E%d O%04x-%08xx N%04x-%08xx [%d,%d]", Hi(parentPos),
                Lo(parentPos), elm, Hi(childPos), Lo(childPos), Hi(found), Lo(found), rootflg ? 1 : 0, tries);
  LogIndexLine(text, -199);
  SetErrorCode(kErrCorruptIndex);
  return kErrCorruptIndex;
}

}  // namespace

int InsertExpandedEntry(Member& member, Node& node, NodeSearchResult place, const std::uint8_t* key,
                        std::uint64_t position) {
  const KeyInfo& ki = member.ki;
  if (place.order > 0 || place.predecessorOrder < 0) {
    char detail[100];
    std::snprintf(detail, sizeof detail, "Unexpected key comparison results: sr_tky %d sr_tkp %d",
                  place.order, place.predecessorOrder);
    return InsexpFailure(member, 235, detail);
  }
  if (ki.pntsiz != (ki.huge ? 8 : 4)) {
    char detail[80];
    std::snprintf(detail, sizeof detail, "Unexpected pntsiz: %d  with hugflg: %d", ki.pntsiz,
                  ki.huge ? 1 : 0);
    return InsexpFailure(member, 8969, detail);
  }
  const int kls = ki.kls;
  const int unit = ki.unit;
  int padBytes = 0;
  if (ki.pad) {
    const int lowest = (unit == 1 && kls > 255) ? kls - 255 : 0;
    int kept = kls;
    while (kept > lowest && key[kept - 1] == ki.padchr) --kept;
    padBytes = kls - kept;
    if (unit > 1) padBytes = padBytes / unit * unit;
  }
  int prefixBytes = 0;
  if (ki.prefix) {
    prefixBytes = place.predecessorOrder >= 2 ? place.predecessorOrder - 1 : 0;
    prefixBytes = std::min(prefixBytes, kls - padBytes);
    if (ki.pad) prefixBytes = std::min(prefixBytes, kls - place.predecessorPad);
    if (prefixBytes < 0) prefixBytes = 0;
    prefixBytes = unit == 1 ? std::min(prefixBytes, 255) : prefixBytes / unit * unit;
  }
  const int lead = node.leadPos ? ki.pntsiz : 0;
  const int suffix = ki.dupForm ? ki.pntsiz : 0;
  const int stored = kls - prefixBytes - padBytes;
  const int entrySize = lead + ki.CountBytes() + stored + suffix;
  std::uint8_t* area = node.Area();
  const int room = static_cast<int>(node.image.size()) - node.hdrsize;
  int off = 0;
  if (place.order == 0) {
    off = node.nbytes;
    if (off + entrySize > room) return InsexpFailure(member, 236, "Unexpected move counts: node image full");
  } else {
    off = node.cur.offset;
    int gap = entrySize;
    if (ki.prefix) {
      int successorPrefix = -place.order - 1;
      successorPrefix = std::min(successorPrefix, kls - node.cur.pad);
      successorPrefix = std::min(successorPrefix, kls - padBytes);
      if (unit > 1) successorPrefix = successorPrefix / unit * unit;
      const int storedPrefix = area[off + lead] * unit;
      if (successorPrefix > storedPrefix) {
        const int delta = successorPrefix - storedPrefix;
        if (delta > node.cur.size - lead - ki.CountBytes() - suffix) {
          char detail[100];
          std::snprintf(detail, sizeof detail, "Unexpected move counts XTDCMP: sr_tky %d pfxct2 %d movcnt %d",
                        successorPrefix, storedPrefix, node.cur.size);
          return InsexpFailure(member, 236, detail);
        }
        // S loses the first delta of its stored bytes: its leading position
        // and counts move forward over them, with the new prefix count.
        const int successorHead = lead + ki.CountBytes();
        std::memmove(area + off + delta, area + off, static_cast<std::size_t>(successorHead));
        area[off + delta + lead] = static_cast<std::uint8_t>(successorPrefix / unit);
        node.nbytes -= delta;
        node.cur.size -= delta;
        if (node.nbytes + entrySize > room)
          return InsexpFailure(member, 236, "Unexpected move counts: node image full");
        std::memmove(area + off + entrySize, area + off + delta, static_cast<std::size_t>(node.nbytes - off));
        gap = -1;
      }
    }
    if (gap >= 0) {
      if (node.nbytes + entrySize > room)
        return InsexpFailure(member, 236, "Unexpected move counts: node image full");
      std::memmove(area + off + entrySize, area + off, static_cast<std::size_t>(node.nbytes - off));
    }
    node.cur.entry += 1;
    node.cur.offset = off + entrySize;
    node.cur.prevPad = -1;
  }
  std::uint8_t* out = area + off;
  if (lead) {
    StoreEntryPosition(out, position, ki.huge);
    out += lead;
  }
  if (ki.prefix) *out++ = static_cast<std::uint8_t>(prefixBytes / unit);
  if (ki.pad) *out++ = static_cast<std::uint8_t>(padBytes / unit);
  std::memcpy(out, key + prefixBytes, static_cast<std::size_t>(stored));
  out += stored;
  if (suffix) std::memcpy(out, key + kls, static_cast<std::size_t>(suffix));
  node.nbytes += entrySize;
  return 0;
}

int InsertIntoNode(Member& member, NodeBuffer* full, NodeSearchResult place, const std::uint8_t* key,
                   std::uint64_t position, int splitMode, std::uint64_t rootSeen) {
  IndexState& st = *State();
  PathStack& path = st.path;
  const KeyInfo& ki = member.ki;
  const auto keyBytes = static_cast<std::size_t>(ki.keylen);
  std::vector<int>& ends = st.entryEnds;  // grown once, not per split
  for (;;) {
    Node& node = full->node;
    if (node.leaf) std::memcpy(st.savedHighKey.data(), HighKey(node, ki), keyBytes);
    if (place.entry == 0 || place.entry > node.nkv) place.order = 0;
    const int count = node.nkv + 1;

    const int entry = node.cur.entry;
    if (node.runLast != 0) {
      if (node.runCount == 0) {
        node.runCount = entry > node.runLast ? 1 : -1;
      } else if (node.runCount > 0) {
        node.runCount = entry > node.runLast ? node.runCount + 1 : 0;
      } else {
        node.runCount = entry > node.runLast ? 0 : node.runCount - 1;
      }
    }
    node.runLast = entry;

    int err = InsertExpandedEntry(member, node, place, key, position);
    if (err != 0) {
      // The position first: a released buffer no longer names its node.
      const std::uint64_t at = full->position;
      ReleaseNodeBuffer(st.pool, full);
      UnlockNode(member, at);
      return err;
    }
    if (node.nbytes <= node.capacity && count <= node.entryLimit)
      return StoreChangedNode(member, full, count, false, true);

    // Split.
    ++st.splitCount;
    const int nkvBefore = node.nkv;
    node.nkv = count;
    const std::uint64_t fullPos = full->position;
    NodeBuffer* sibling = AllocateNode(member, Purpose::kSplit, node.leaf);
    if (sibling == nullptr) {
      // The node on disk is still the one before the insertion.
      const int failure = ErrorCode();
      ReleaseNodeBuffer(st.pool, full);
      UnlockNode(member, fullPos);
      SetErrorCode(failure != 0 && failure != -1 ? failure : kErrCorruptIndex);
      return ErrorCode();
    }
    Node& siblingNode = sibling->node;
    // A split that cannot be completed leaves both buffers unusable: they
    // are dropped, so that `full` is read again as it still is on disk.
    const std::uint64_t newPos = sibling->position;
    auto abandon = [&](int error) {
      ReleaseNodeBuffer(st.pool, sibling);
      ReleaseNodeBuffer(st.pool, full);
      UnlockNode(member, newPos);
      UnlockNode(member, fullPos);
      SetErrorCode(error);
      return error;
    };
    int mode = splitMode;
    if (node.runCount > 0 && (node.runCount > 10 || node.runCount >= nkvBefore / 2)) {
      mode = kSplitForAscending;
    } else if (node.runCount < 0 && (node.runCount < -10 || node.runCount <= -(nkvBefore / 2))) {
      mode = kSplitForDescending;
    }
    node.runCount = 0;
    node.runLast = 0;
    const int split = SplitPoint(member, node, count, mode, ends);
    if (split < 1)
      return abandon(ReportIndexError(member.fileNumber, "Corrupt index encountered during addkey", 0,
                                      kErrCorruptIndex));
    // The separator: the whole key of entry split, the new high key of `full`.
    ResetCursor(node);
    if (ExpandEntry(node, ki, split) != 0) return abandon(ErrorCode());
    const int splitEnd = node.cur.offset + node.cur.size;
    std::memcpy(st.separator.data(), CursorKey(node, ki), keyBytes);
    if (ExpandEntry(node, ki, split + 1) != 0) return abandon(ErrorCode());
    const int nextEnd = node.cur.offset + node.cur.size;
    const std::uint64_t firstPos = node.leadPos ? CursorLeadingPosition(node, ki) : 0;
    if (splitEnd > node.capacity) {
      LogIndexLine("Bad node split with new prefix split on", 527);
      return abandon(
          ReportIndexError(member.fileNumber, "too many bytes remain in old node...", 0, kErrCorruptIndex));
    }
    err = InsertExpandedEntry(member, siblingNode, kPlaceBehindCursor, CursorKey(node, ki), firstPos);
    if (err != 0) return abandon(err);
    const int rest = node.nbytes - nextEnd;
    if (nextEnd > node.nbytes || siblingNode.nbytes + rest > siblingNode.capacity) {
      LogIndexLine("Bad node split with new prefix split on", 527);
      return abandon(ReportIndexError(member.fileNumber, "too many bytes transferred to new node...", 0,
                                      kErrCorruptIndex));
    }
    std::memcpy(siblingNode.Area() + siblingNode.nbytes, node.Area() + nextEnd,
                static_cast<std::size_t>(rest));
    siblingNode.nbytes += rest;
    node.nbytes = splitEnd;
    ResetCursor(node);
    ResetCursor(siblingNode);
    if (node.leaf) {
      std::memcpy(HighKey(siblingNode, ki), st.savedHighKey.data(), keyBytes);
      std::memcpy(HighKey(node, ki), st.separator.data(), keyBytes);
    }
    const std::uint64_t siblingPos = sibling->position;
    const std::uint64_t rightPos = node.sucesr;
    siblingNode.sucesr = node.sucesr;
    if (node.leaf) siblingNode.predsr = fullPos;
    node.sucesr = siblingPos;
    const bool leaf = node.leaf;
    // From here on a failure releases `full` and `sibling` (and the parent candidate)
    // before it returns: no path leaves a node locked.
    auto unlockBoth = [&](int error) {
      UnlockNode(member, siblingPos);
      UnlockNode(member, fullPos);
      SetErrorCode(error);
      return error;
    };
    err = StoreChangedNode(member, sibling, count - split, true, false);
    if (err != 0) {
      // `full` on disk is still whole: its buffer, already split, is dropped.
      ReleaseNodeBuffer(st.pool, full);
    } else {
      err = StoreChangedNode(member, full, split, true, false);
    }
    if (err != 0) {
      LogIndexLine("Trouble processing new index node", err);
      LogIndexFileName(member.fileNumber, -199, true);
      return unlockBoth(err);
    }
    if (leaf && rightPos != 0) {
      if (LockNode(member, rightPos) != 0) return unlockBoth(ErrorCode());
      NodeBuffer* right = ReadNodeIntoBuffer(member, rightPos);
      if (right == nullptr) {
        UnlockNode(member, rightPos);
        return unlockBoth(ErrorCode());
      }
      right->node.predsr = siblingPos;
      err = StoreChangedNode(member, right, right->node.nkv, false, true);
      if (err != 0) return unlockBoth(err);
    }
    UnlockNode(member, siblingPos);

    // The separator goes into the parent level as (separator, `full`) in front
    // of the entry that pointed to `full`, which now points to `sibling`.
    std::memcpy(st.keyBuffer.data(), st.separator.data(), keyBytes);
    key = st.keyBuffer.data();
    position = fullPos;
    int tries = 0;
    int pauseMs = 40;
    bool reachedRoot = false;
    NodeBuffer* parent = nullptr;
    for (;;) {
      std::uint64_t candidate = 0;
      if (path.depth > 0) {
        candidate = path.nodes[path.depth];
        path.depth -= 1;
      } else {
        // The root check under the member header lock: the lock is held
        // until NewRoot has written the new root, or given back at once when
        // another process has grown the tree meanwhile.
        if (LockMemberHeader(member) != 0) {
          UnlockNode(member, fullPos);
          return ErrorCode();
        }
        const std::uint64_t root = member.fcb->header.Pos(storage::HeaderPos::kRootnd);
        if (root == rootSeen || root == 0) {
          UnlockNode(member, fullPos);
          return NewRoot(member, fullPos, key, siblingPos);
        }
        if (const int unlocked = UnlockMemberHeader(member); unlocked != 0) {
          UnlockNode(member, fullPos);
          SetErrorCode(unlocked);
          return unlocked;
        }
        reachedRoot = true;
        candidate = root;
      }
      auto unlockFull = [&](int error) {
        UnlockNode(member, fullPos);
        SetErrorCode(error);
        return error;
      };
      if (LockNode(member, candidate) != 0) return unlockFull(ErrorCode());
      parent = ReadNodeIntoBuffer(member, candidate);
      if (parent == nullptr) {
        UnlockNode(member, candidate);
        return unlockFull(ErrorCode());
      }
      // `place` becomes the parent's search; a freed parent leaves the last
      // search made before it there, which the failure report shows.
      parent = MoveRightAlongLevel(member, parent, key, place);
      std::uint64_t found = 0;
      if (parent != nullptr) {
        if (parent->node.leaf) {
          ReportIndexError(member.fileNumber, "Unexpected leaf node in insert81() [9495]", 0,
                           kErrCorruptIndex);
          UnlockNode(member, parent->position);
          UnlockNode(member, fullPos);
          return kErrCorruptIndex;
        }
        found = PeekChildPosition(parent->node, ki, place.entry);
        if (found == fullPos) break;
        UnlockNode(member, parent->position);
      } else if (ErrorCode() != kSearchFreedNode) {
        return unlockFull(ErrorCode());  // MoveRightAlongLevel released its own node
      } else {
        SetErrorCode(0);
      }
      ++tries;
      const std::uint64_t parentPos = parent != nullptr ? parent->position : candidate;
      const int parentEntry = place.entry;
      if (tries >= 7) {
        UnlockNode(member, fullPos);
        return ParentChildError(member, tries, parentPos, parentEntry, fullPos, found, reachedRoot);
      }
      Pause(pauseMs);
      pauseMs *= 2;
      const int pathError = RebuildPathTo(member, key, fullPos, place.entry);
      if (pathError != 0) {
        LogIndexLine("Could not adjust path", pathError);
        LogIndexLine("rootflg", reachedRoot ? 1 : -199);
        UnlockNode(member, fullPos);
        return ParentChildError(member, tries, parentPos, parentEntry, fullPos, found, reachedRoot);
      }
    }
    UnlockNode(member, fullPos);
    // The parent's entry now points to `sibling`; its cursor stands on that entry.
    Node& parentNode = parent->node;
    if (ExpandEntry(parentNode, ki, place.entry) != 0) {
      UnlockNode(member, parent->position);
      return ErrorCode();
    }
    StoreEntryPosition(parentNode.Area() + parentNode.cur.offset, siblingPos, ki.huge);
    parentNode.cur.pos = siblingPos;
    full = parent;
  }
}

// The count changes under the member header lock in a shared file: read
// again, add, write, release, so that no process's change is lost.
int AdjustActiveCount(Member& member, std::int64_t delta) {
  storage::HeaderImage& header = member.fcb->header;
  if (LockMemberHeader(member) != 0) return ErrorCode();
  std::uint64_t count = header.actcnt();
  if (header.HasExtHeader()) count |= static_cast<std::uint64_t>(header.actcnt2()) << 32;
  count += static_cast<std::uint64_t>(delta);
  header.set_actcnt(static_cast<std::uint32_t>(count));
  if (header.HasExtHeader()) header.set_actcnt2(static_cast<std::uint32_t>(count >> 32));
  const int err = WriteMemberHeader(member);
  if (err != 0) SetErrorCode(err);
  const int unlocked = UnlockMemberHeader(member);
  if (err == 0 && unlocked != 0) SetErrorCode(unlocked);
  return err != 0 ? err : unlocked;
}

int AddKeyToTree(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options) {
  SetErrorCode(0);
  Member member;
  int err = OpenMember(fileNumber, member);
  if (err != 0) return err;
  if ((options & kOptNoStateCheck) == 0) {
    err = CheckWritable(member);
    if (err != 0) return err;
  }
  if (position == 0) {
    SetErrorCode(kErrZeroRecordPosition);
    return kErrZeroRecordPosition;
  }
  IndexState& state = *State();
  const KeyInfo& keyInfo = member.ki;
  std::uint8_t* searchKey = state.keyBuffer.data();
  if (keyInfo.dupForm) {
    WriteDuplicateSuffix(searchKey, keyInfo.keylen, keyInfo.pntsiz, position);
    std::memcpy(searchKey, key, static_cast<std::size_t>(keyInfo.keylen - keyInfo.pntsiz));
  } else {
    std::memcpy(searchKey, key, static_cast<std::size_t>(keyInfo.keylen));
  }
  const int splitMode = options & kOptSplitMode;
  DescentRestarts restarts(kMaxFreedRestartsUpdate);
  for (;;) {
    state.path.depth = 0;
    const std::uint64_t root = MemberRoot(member);
    if (root == 0) {
      err = NewRoot(member, position, searchKey, 0);
      if (err == -1) {
        SetErrorCode(0);
        continue;
      }
      if (err != 0) return err;
      return AdjustActiveCount(member, 1);
    }
    std::uint64_t leafPos = 0;
    NodeBuffer* leaf = nullptr;
    const Descent descent =
        Descend(member, root, searchKey, true, 0, "Corrupt index encountered during addkey", false, leafPos,
                nullptr, &leaf);
    if (descent == Descent::kError) return ErrorCode();
    if (descent == Descent::kFreed) {
      if (!restarts.AfterFreed()) {
        return ReportIndexError(fileNumber, "Unexpected deleted node during iaddkey in file...", 0,
                                kErrCorruptIndex);
      }
      continue;
    }
    if (descent == Descent::kZero) {
      if (!restarts.AfterZero(true)) {
        return ReportIndexError(fileNumber, "No leaf node found during addkey...", 11, kErrCorruptIndex);
      }
      continue;
    }
    if (LockNode(member, leafPos) != 0) return ErrorCode();
    // Read again under its lock. In a file held alone that is the buffer the
    // descent has just read the leaf into, most recently used already: the
    // read would find it there and change nothing.
    NodeBuffer* target = IsShared(member) ? ReadNodeIntoBuffer(member, leafPos) : leaf;
    if (target == nullptr) {
      UnlockNode(member, leafPos);
      return ErrorCode();
    }
    NodeSearchResult place;
    target = MoveRightAlongLevel(member, target, searchKey, place);
    if (target == nullptr) {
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
      err = InsertIntoNode(member, target, place, searchKey, position, splitMode, root);
      if (err != 0) return err;
      return AdjustActiveCount(member, 1);
    }
    if ((options & kOptReplace) != 0) {
      if (target->node.leadPos)
        StoreEntryPosition(target->node.Area() + target->node.cur.offset, position, keyInfo.huge);
      ResetCursor(target->node);
      return StoreChangedNode(member, target, target->node.nkv, false, true);
    }
    UnlockNode(member, target->position);
    SetErrorCode(kErrKeyExists);
    return kErrKeyExists;
  }
}

}  // namespace idx
