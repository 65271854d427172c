// Search inside a node, the move to the right along a level, descents from
// the root with the path stack, the path rebuild, FindKeyInTree in its five modes, and the
// key-order walk FirstKeyOfMember / NextKeyOfMember.
#include <cstdio>
#include <cstring>

#include "index/key_value.h"
#include "index/report.h"
#include "index/tree.h"
#include "storage/errors.h"

namespace idx {

namespace {

// Steps a walk makes along its links before it begins to watch for a loop. Shorter walks pay for
// nothing but the counting.
constexpr int kMoveWatch = 16384;
// Walk restarts in FindKeyInTree before the freed node behind one of them is remembered.
constexpr int kRestartWatch = 4096;

// Watches a walk along links: from the watchAt-th step on the node reached
// then is remembered, and reaching it again means the links form a loop.
struct LoopWatch {
  int steps = 0;
  std::uint64_t watched = 0;
  int watchAt = kMoveWatch;
  // Gives true when the walk is back on the remembered node. With watchAt 16384, step 16384 stores
  // its node and gives false, and a loop of 5 nodes entered by then is noticed at step 16389. The
  // count is not reset, so each walk needs a LoopWatch of its own.
  bool Step(std::uint64_t position) {
    ++steps;
    if (steps == watchAt) {
      watched = position;
      return false;
    }
    return steps > watchAt && position == watched;
  }
};

// The upper and lower 32 bits of a node position for the log: 0x100000400 gives 1 and 0x400.
unsigned Hi(std::uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned Lo(std::uint64_t v) { return static_cast<unsigned>(v & 0xFFFFFFFFu); }

int ReportLooping(Member& m, const char* where, std::uint64_t node) {
  char text[120];
  std::snprintf(text, sizeof text, "Looping on node %04x-%08xx in %s...", Hi(node), Lo(node), where);
  return ReportIndexError(m.fileNumber, text, 0, kErrCorruptIndex);
}

// The answer comes first here but last in NodeSearchResult, and both comparison results are
// narrowed to 16 bits.
NodeSearchResult Answer(NodeAnswer answer, int entry, int order, int predecessorOrder, int predecessorPad) {
  return {entry, static_cast<std::int16_t>(order), static_cast<std::int16_t>(predecessorOrder),
          predecessorPad, answer};
}

// How SearchNode looks at a node: for the exact key, for the key or its
// successor (a leaf whose high key the target passes sends it right), or for
// the entry whose subtree holds the target (inner nodes and updates).
enum class NodeSearch : char { kExact = 'E', kSuccessor = 'S', kLocate = 'L' };

// The search inside one node. It is the hottest code of the conversion, so
// it is built into each of its three callers: its result then stays in
// registers, with no call and no packing of the result.
[[gnu::always_inline]] inline NodeSearchResult SearchNode(Member& m, Node& node, const std::uint8_t* target,
                                                          NodeSearch mode) {
  const KeyInfo& ki = m.ki;
  const int kl = ki.keylen;
  // Tested before anything else, so that neither the keys nor the counts of a freed node decide an
  // answer.
  if (IsFreedNode(node)) return Answer(NodeAnswer::kFreedNode, 0, 0, 0, 0);
  // The comparison with the entry before the one the search stops at, and
  // that entry's pad bytes, for the encoding of an entry inserted there.
  int predecessorOrder = 0;
  int predecessorPad = 0;
  if (node.leaf) {
    // The high key bounds what a leaf may hold, so a target above it can only be further right. An
    // empty leaf has no successor to offer and passes a successor search on, provided it has a
    // right neighbour.
    if (CompareKeySign(target, HighKey(node, ki), kl) > 0 ||
        (mode == NodeSearch::kSuccessor && node.nkv == 0 && node.sucesr != 0)) {
      return Answer(NodeAnswer::kGoRight, 0, 1, 0, 0);
    }
  }
  // Entry 0 marks a node without entries. Descend takes this answer from an inner node as
  // corruption.
  if (node.nkv == 0) return Answer(NodeAnswer::kNotHere, 0, -1, 0, 0);
  const bool compressed = ki.Compressed();
  // Fixed-length entries: the key of entry e at keys + (e - 1) * size.
  const int lead = node.leadPos ? ki.pntsiz : 0;
  // With 8-byte positions in front of 10-byte keys, size is 18 and the key of entry 3 starts 8 + 2
  // * 18 = 44 bytes into the area.
  const int size = lead + kl;
  const std::uint8_t* keys = node.Area() + lead;
  if (!compressed && node.nkv * size > node.nbytes) {
    // The counts of a node are checked when it is read (nbytes is nkv
    // entries): only a node changed wrongly in memory comes here.
    ExpandEntry(node, ki, node.nkv);  // reports the entry beyond the bytes in use
    return Answer(NodeAnswer::kEntryUnreadable, node.nkv, 0, 0, 0);
  }
  if (!compressed && !node.leaf) {
    // The last key of an inner node is the highest its subtrees cover, so a larger target belongs
    // to a node on the right. Past this test, the scan below is sure to stop at an entry.
    if (CompareKeySign(target, keys + (node.nkv - 1) * size, kl) > 0) {
      return Answer(NodeAnswer::kGoRight, 0, 1, 0, 0);
    }
  }
  int lo = 1;
  int hi = node.nkv;
  int start = 1;
  if (!compressed) {
    // Entries before lo are below the target, and hi is either nkv or an entry above the target.
    // With 10 entries mid is 6; a larger target leaves 7 to 10 and mid 9; a smaller one then
    // leaves 7 to 9 for the scan. Going on down to two entries could loop without end, since mid
    // would equal hi there and hi = mid would change nothing.
    while (hi - lo + 1 > 3) {
      const int mid = lo + (hi - lo + 1) / 2;
      const int r = CompareKeySign(target, keys + (mid - 1) * size, kl);
      if (r > 0) {
        lo = mid + 1;
      } else if (r == 0) {
        // Even on a direct match the cursor has to be moved to the entry, because callers read the
        // key and position through it.
        if (ExpandEntry(node, ki, mid) != 0) return Answer(NodeAnswer::kEntryUnreadable, mid, 0, 0, 0);
        return Answer(NodeAnswer::kEntry, mid, 0, 0, 0);
      } else {
        hi = mid;
      }
    }
    // With four or more entries left, mid is below hi, so lo = mid + 1 cannot pass hi. This guards
    // that invariant.
    if (lo > hi) FatalError(207);
  } else if (node.cur.entry >= 1 && node.cur.entry <= node.nkv) {
    // Compressed entries are expanded one after another, so the cursor's entry serves as a
    // shortcut. With the cursor on entry 8, a target above its key starts the scan at 9, while a
    // smaller target has to start again at 1. If the cursor is on the last entry and the target is
    // above it, the scan has nothing to do and the search ends behind the entries.
    const int c = node.cur.entry;
    const int r = CompareKeys(target, node.curKey.data(), kl);
    if (r > 0) {
      predecessorOrder = r;
      predecessorPad = node.cur.pad;
      start = c + 1;
    } else if (r == 0) {
      return Answer(NodeAnswer::kEntry, c, 0, -1, 0);
    } else {
      start = 1;
    }
  } else {
    node.cur.prevPad = -1;
  }
  if (!compressed) {
    // Fixed-length entries, compared against their bytes in place: the scan
    // of the compressed form below without its first comparison, with entry
    // lo - 1, which the halving has found below the target already. It is
    // made again only when the search stops at lo, for the comparison with
    // the entry before it. The cursor is moved once, to the entry the search
    // stops at.
    int e = lo;
    int r = 0;
    for (; e <= hi; ++e) {
      // CompareKeys is used here instead of CompareKeySign because the result itself is handed
      // back in order and predecessorOrder, not just its sign.
      r = CompareKeys(target, keys + (e - 1) * size, kl);
      if (r <= 0) break;
      predecessorOrder = r;
    }
    if (e == lo && lo > 1) predecessorOrder = CompareKeys(target, keys + (lo - 2) * size, kl);
    if (predecessorOrder != 0) predecessorPad = node.cur.pad;
    if (e <= hi) {
      if (ExpandEntry(node, ki, e) != 0)
        return Answer(NodeAnswer::kEntryUnreadable, e, r, predecessorOrder, predecessorPad);
      // An exact search that stops at a larger key misses, yet it still returns that entry: it is
      // where the target would be inserted, and FindKeyInTree steps back from it for the "less"
      // modes.
      const NodeAnswer answer =
          r < 0 && mode == NodeSearch::kExact ? NodeAnswer::kNotHere : NodeAnswer::kEntry;
      return Answer(answer, e, r, predecessorOrder, predecessorPad);
    }
    // Every key is below the target, so the cursor is left on the last entry.
    if (ExpandEntry(node, ki, hi) != 0)
      return Answer(NodeAnswer::kEntryUnreadable, hi, predecessorOrder, predecessorOrder, predecessorPad);
  } else {
    for (int e = start; e <= hi; ++e) {
      if (ExpandEntry(node, ki, e) != 0)
        return Answer(NodeAnswer::kEntryUnreadable, e, 0, predecessorOrder, predecessorPad);
      // The first key not below the target ends the scan. Each entry passed before it becomes the
      // predecessor, whose comparison result and pad bytes go into the answer.
      const int r = CompareKeys(target, CursorKey(node, ki), kl);
      if (r <= 0) {
        const NodeAnswer answer =
            r < 0 && mode == NodeSearch::kExact ? NodeAnswer::kNotHere : NodeAnswer::kEntry;
        return Answer(answer, e, r, predecessorOrder, predecessorPad);
      }
      predecessorOrder = r;
      predecessorPad = node.cur.pad;
    }
  }
  // No entry reaches the target. In a leaf the target can still lie between the last key and the
  // high key, in which case its successor is in the next leaf. A compressed inner node is sent
  // right here because the test of its last key above covers fixed-length entries alone.
  if ((mode == NodeSearch::kSuccessor && node.sucesr != 0) || (compressed && !node.leaf)) {
    return Answer(NodeAnswer::kGoRight, 0, 1, predecessorOrder, predecessorPad);
  }
  // Behind the last entry: the comparison that counts is the one with it.
  return Answer(NodeAnswer::kNotHere, node.nkv + 1, predecessorOrder, predecessorOrder, predecessorPad);
}

}  // namespace

// Finds the node of this level where the target belongs, starting from a node the caller has
// locked. A split may have moved the key to a right neighbour that the parent does not point to
// yet. On success the returned node is still locked and place holds the search result; on nullptr
// no node lock taken or taken over here is kept.
NodeBuffer* MoveRightAlongLevel(Member& m, NodeBuffer* buffer, const std::uint8_t* target,
                                NodeSearchResult& place) {
  LoopWatch watch;
  for (;;) {
    const NodeSearchResult found = SearchNode(m, buffer->node, target, NodeSearch::kLocate);
    const std::uint64_t here = buffer->position;
    if (found.answer == NodeAnswer::kFreedNode) {
      UnlockNode(m, here);
      // Set after the unlock, so that nothing the unlock does to errorCode can replace it.
      SetErrorCode(kSearchFreedNode);
      return nullptr;
    }
    place = found;
    if (found.answer == NodeAnswer::kEntry || found.answer == NodeAnswer::kNotHere) return buffer;
    if (found.answer == NodeAnswer::kEntryUnreadable) {
      UnlockNode(m, here);
      return nullptr;
    }
    const std::uint64_t next = buffer->node.sucesr;
    if (watch.Step(next)) {
      LogIndexLine("MOVRGT limit...", 527);
      LogIndexFileName(m.fileNumber, 527, false);
      UnlockNode(m, here);
      SetErrorCode(kErrCorruptIndex);
      return nullptr;
    }
    // The right neighbour is locked before the current node is given up, so there is no moment
    // between the two at which another process could change the link being followed.
    if (next != 0 && LockNode(m, next) != 0) {
      UnlockNode(m, here);
      return nullptr;
    }
    UnlockNode(m, here);
    buffer = ReadNodeIntoBuffer(m, next);
    if (buffer == nullptr) {
      UnlockNode(m, next);
      return nullptr;
    }
  }
}

// Rereads the header first, so that a root replaced by another process is seen. Since 0 also
// stands for a failed reread, callers have to consult errorCode to tell the cases apart.
std::uint64_t MemberRoot(Member& m) {
  if (RereadMemberHeader(m) != 0) return 0;
  return m.fcb->header.Pos(storage::HeaderPos::kRootnd);
}

// Walks from root towards the leaf level without taking locks and stops at a leaf, at stopAt or at
// trouble. The leaf itself is not searched, and leafPosition is set for kLeaf alone. Restarting
// after kFreed or kZero is up to the caller, who has to fetch the root again.
Descent Descend(Member& m, std::uint64_t root, const std::uint8_t* target, bool pushPath,
                std::uint64_t stopAt, const char* corruptMessage, bool answerAsNumber,
                std::uint64_t& leafPosition, int* lastEntry, NodeBuffer** leafBuffer) {
  PathStack& path = State()->path;
  if (pushPath) path.depth = 0;
  std::uint64_t pos = root;
  int level = 0;
  LoopWatch watch;
  for (;;) {
    if (pos == 0) return Descent::kZero;
    // Compared before the node is read, so path then holds just the inner nodes above it.
    if (stopAt != 0 && pos == stopAt) return Descent::kStop;
    NodeBuffer* b = ReadNodeIntoBuffer(m, pos);
    if (b == nullptr) return Descent::kError;
    Node& node = b->node;
    if (IsFreedNode(node)) return Descent::kFreed;
    if (node.leaf) {
      leafPosition = pos;
      if (leafBuffer != nullptr) *leafBuffer = b;
      return Descent::kLeaf;
    }
    const NodeSearchResult found = SearchNode(m, node, target, NodeSearch::kLocate);
    if (found.answer == NodeAnswer::kFreedNode) return Descent::kFreed;
    // Holds 0 after a step to the right, until the next inner node gives its own entry.
    if (lastEntry != nullptr) *lastEntry = found.entry;
    // For an inner node kNotHere means that it has no entries, as a target beyond its last key is
    // answered with kGoRight.
    if (found.answer == NodeAnswer::kNotHere || found.answer == NodeAnswer::kEntryUnreadable) {
      ReportIndexError(m.fileNumber, corruptMessage, answerAsNumber ? static_cast<int>(found.answer) : 0,
                       kErrCorruptIndex);
      return Descent::kError;
    }
    if (found.answer == NodeAnswer::kGoRight) {
      // Without a right neighbour this is 0, which the next round turns into kZero.
      pos = node.sucesr;
      if (watch.Step(pos)) {
        ReportIndexError(m.fileNumber, corruptMessage, 0, kErrCorruptIndex);
        return Descent::kError;
      }
      continue;
    }
    // Steps to the right do not count as levels. If root A leads to B, B sends the search right to
    // C and C leads to a leaf, path.nodes[1] is A, path.nodes[2] is C and depth is 2. Slot 0 stays
    // unused.
    ++level;
    if (level > kMaxPathDepth) {
      ReportIndexError(m.fileNumber, "Too many levels in b-tree structure...", level, kErrCorruptIndex);
      return Descent::kError;
    }
    if (pushPath) {
      path.depth = level;
      path.nodes[level] = pos;
    }
    const std::uint64_t child = ChildPosition(node, m.ki, found.entry);
    if (child == 0) return Descent::kError;
    pos = child;
  }
}

// Fills State()->path with the inner nodes now leading to nodePosition, by descending for target
// until that node comes up. The position must not be 0, which Descend reads as "no stop". Each try
// starts from a freshly read root, since the old one may have been split.
int RebuildPathTo(Member& m, const std::uint8_t* target, std::uint64_t nodePosition, int& lastEntry) {
  // A leaf reached instead of the node, or a zero position, counts as one
  // zero-position restart.
  DescentRestarts restarts(kMaxFreedRestartsUpdate);
  for (;;) {
    std::uint64_t leaf = 0;
    const std::uint64_t root = MemberRoot(m);
    const Descent d = Descend(m, root, target, true, nodePosition,
                              "Corrupt index encountered during adjpath...", false, leaf, &lastEntry);
    if (d == Descent::kStop) return 0;
    if (d == Descent::kError) return ErrorCode();
    if (d == Descent::kFreed) {
      if (!restarts.AfterFreed()) {
        return ReportIndexError(m.fileNumber, "Unexpected deleted node during iaddkey in file...", 0,
                                kErrCorruptIndex);
      }
      continue;
    }
    if (!restarts.AfterZero(true)) {
      // Ending on a leaf means the way down missed the node. This gets an error code of its own
      // and no report, so the host header is not marked for rebuild.
      if (d == Descent::kLeaf) {
        SetErrorCode(kErrPathNotRebuilt);
        return kErrPathNotRebuilt;
      }
      return ReportIndexError(m.fileNumber, "No leaf node found during adjpath...", 11, kErrCorruptIndex);
    }
  }
}

namespace {

// Walk results inside FindKeyInTree.
enum class Walk { kFound, kNothing, kRestart, kError };

// Turns an entry number beyond the node into a real entry further right. Entry 6 of a leaf with 5
// entries becomes entry 1 of the next leaf that has any, because an empty leaf keeps the loop
// going. freedAt is set for kRestart alone.
Walk WalkRight(Member& m, NodeBuffer*& b, int& entry, std::uint64_t& freedAt) {
  LoopWatch watch;
  while (entry > b->node.nkv) {
    const std::uint64_t next = b->node.sucesr;
    if (next == 0) return Walk::kNothing;
    if (watch.Step(next)) {
      ReportIndexError(m.fileNumber, "Index node loop found in fndkey...", 0, kErrCorruptIndex);
      return Walk::kError;
    }
    b = ReadNodeIntoBuffer(m, next);
    if (b == nullptr) return Walk::kError;
    if (IsFreedNode(b->node)) {
      freedAt = next;
      return Walk::kRestart;
    }
    entry = 1;
  }
  return Walk::kFound;
}

// The counterpart to the left. Entry 6, where a target above all 5 keys would go, becomes 5, and
// entry 1 becomes the last entry of the nearest leaf on the left that is not empty.
Walk StepBack(Member& m, NodeBuffer*& b, int& entry, std::uint64_t& freedAt) {
  LoopWatch watch;
  entry -= 1;
  while (entry < 1) {
    const std::uint64_t prev = b->node.predsr;
    if (prev == 0) return Walk::kNothing;
    if (watch.Step(prev)) {
      ReportIndexError(m.fileNumber, "Index node loop found in fndkey...", 0, kErrCorruptIndex);
      return Walk::kError;
    }
    b = ReadNodeIntoBuffer(m, prev);
    if (b == nullptr) return Walk::kError;
    // A left link may lead to a node that has since been put to another use, so a node that is no
    // longer a leaf also causes a restart.
    if (IsFreedNode(b->node) || !b->node.leaf) {
      freedAt = prev;
      return Walk::kRestart;
    }
    entry = b->node.nkv;
  }
  return Walk::kFound;
}

}  // namespace

TreeFindResult FindKeyInTree(Member& m, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut) {
  // The "less" modes search exactly, because a miss already gives the entry to step back from.
  const NodeSearch leafMode = (mode == FindMode::kGreaterEqual || mode == FindMode::kGreater)
                                  ? NodeSearch::kSuccessor
                                  : NodeSearch::kExact;
  DescentRestarts restarts(kMaxFreedRestartsSearch);
  int walkRestarts = 0;
  std::uint64_t watchedRestart = 0;
  for (;;) {
    const std::uint64_t root = MemberRoot(m);
    if (root == 0) return {};
    std::uint64_t pos = 0;
    const Descent d =
        Descend(m, root, target, false, 0, "Corrupt index encountered during fndkey...", true, pos);
    if (d == Descent::kError) return {};
    if (d == Descent::kFreed) {
      if (!restarts.AfterFreed()) {
        ReportIndexError(m.fileNumber, "Deleted node found in upper level...", kSearchFreedNode,
                         kErrCorruptIndex);
        return {};
      }
      continue;
    }
    if (d == Descent::kZero) {
      if (!restarts.AfterZero(false)) {
        ReportIndexError(m.fileNumber, "No leaf node found during fndkey...", 11, kErrCorruptIndex);
        return {};
      }
      continue;
    }
    NodeBuffer* b = nullptr;
    NodeSearchResult found;
    LoopWatch watch;
    for (;;) {
      // Reads and searches leaves without locks, so a split may have moved the target to the right
      // since the descent.
      b = ReadNodeIntoBuffer(m, pos);
      if (b == nullptr) return {};
      found = SearchNode(m, b->node, target, leafMode);
      if (found.answer != NodeAnswer::kGoRight) break;
      const std::uint64_t next = b->node.sucesr;
      // The target lies above the high key of the last leaf, and the result carries no node at
      // all, unlike a miss further down.
      if (next == 0) return {};
      if (watch.Step(next)) {
        ReportIndexError(m.fileNumber, "Index node loop found in fndkey...", 0, kErrCorruptIndex);
        return {};
      }
      pos = next;
    }
    if (found.answer == NodeAnswer::kFreedNode) {
      if (!restarts.AfterFreed()) {
        ReportIndexError(m.fileNumber, "Deleted node found in leaf level...", 0, kErrCorruptIndex);
        return {};
      }
      continue;
    }
    if (found.answer == NodeAnswer::kEntryUnreadable) return {};
    // From here on a miss tells where the leaf search ended.
    const TreeFindResult miss{0, pos, found.entry};
    const bool hit = found.answer == NodeAnswer::kEntry;

    int entry = 0;
    Walk w = Walk::kNothing;
    std::uint64_t freedAt = 0;
    bool backward = false;
    // With keys 10, 20 and 30 in a leaf, kGreater for 20 matches entry 2 and moves on to 30, while
    // for 15 it stops at 20 at once. kLess gives 10 for target 20 and 20 for target 25; kLessEqual
    // gives 20 for both.
    switch (mode) {
      case FindMode::kEqual:
      case FindMode::kGreaterEqual:
        if (hit) {
          entry = found.entry;
          w = Walk::kFound;
        }
        break;
      case FindMode::kGreater:
        if (hit) {
          entry = found.order != 0 ? found.entry : found.entry + 1;
          w = WalkRight(m, b, entry, freedAt);
        }
        break;
      case FindMode::kLessEqual:
        if (hit && found.order == 0) {
          entry = found.entry;
          w = Walk::kFound;
          break;
        }
        [[fallthrough]];
      case FindMode::kLess:
        backward = true;
        entry = found.entry;
        w = StepBack(m, b, entry, freedAt);
        break;
      default:
        return miss;
    }
    if (w == Walk::kRestart) {
      ++walkRestarts;
      // The 4096th restart remembers its freed node. Meeting the same node in a later restart
      // means that the link to it is not going away, so the search gives up instead of starting
      // over forever.
      if (walkRestarts == kRestartWatch) {
        watchedRestart = freedAt;
      } else if (walkRestarts > kRestartWatch && freedAt == watchedRestart) {
        ReportLooping(m, backward ? "fnd2key" : "fndkey", freedAt);
        return miss;
      }
      continue;
    }
    if (w != Walk::kFound) return miss;
    const std::uint64_t rp = RecordPosition(b->node, m.ki, entry);
    if (rp == 0) return miss;
    // CursorKey gives the key under the cursor, so it is read after RecordPosition has dealt with
    // the entry. On a miss keyOut is left untouched.
    if (keyOut != nullptr)
      std::memcpy(keyOut, CursorKey(b->node, m.ki), static_cast<std::size_t>(m.ki.keylen));
    return {rp, b->position, entry};
  }
}

// Follows the first child of each inner node instead of searching. The key position is cleared
// first, so after a failure or in an empty member NextKeyOfMember answers 0. An answer of 0 with
// errorCode 0 means that there is no key.
std::uint64_t FirstKeyOfMember(Member& m, std::uint8_t* keyOut) {
  SetErrorCode(0);
  KeyPosition& kp = KeyPositionOf(m.fileNumber);
  kp.node = 0;
  kp.entry = 0;
  std::uint64_t lastFreed = 0;
  int freedRun = 0;
  int zeros = 0;
  for (;;) {
    const std::uint64_t root = MemberRoot(m);
    if (root == 0) return 0;
    std::uint64_t pos = root;
    int level = 0;
    LoopWatch watch;
    bool restart = false;
    while (!restart) {
      NodeBuffer* b = ReadNodeIntoBuffer(m, pos);
      if (b == nullptr) return 0;
      Node& node = b->node;
      if (IsFreedNode(node)) {
        // Counts how often the same freed node is met in a row; a different one starts again at 1.
        // The 1025th meeting is reported as corruption.
        if (pos == lastFreed) {
          ++freedRun;
        } else {
          lastFreed = pos;
          freedRun = 1;
        }
        if (freedRun >= 1025) {
          ReportIndexError(m.fileNumber, "Node on FRSKEY path appears deleted...", 0, kErrCorruptIndex);
          return 0;
        }
        restart = true;
        continue;
      }
      if (!node.leaf) {
        const std::uint64_t child = PeekChildPosition(node, m.ki, 1);
        if (child == 0) {
          if (ErrorCode() != 0) return 0;
          if (++zeros > 10) {
            ReportIndexError(m.fileNumber, "No leaf node found during frskey...", 11, kErrCorruptIndex);
            return 0;
          }
          restart = true;
          continue;
        }
        if (++level > kMaxPathDepth) {
          ReportIndexError(m.fileNumber, "Too many levels in b-tree structure...", level, kErrCorruptIndex);
          return 0;
        }
        pos = child;
        continue;
      }
      if (node.nkv > 0) {
        const std::uint64_t rp = RecordPosition(node, m.ki, 1);
        if (rp == 0) return 0;
        const std::uint8_t* key = CursorKey(node, m.ki);
        if (keyOut != nullptr) std::memcpy(keyOut, key, static_cast<std::size_t>(m.ki.keylen));
        std::memcpy(kp.key.data(), key, static_cast<std::size_t>(m.ki.keylen));
        kp.node = pos;
        kp.entry = 1;
        return rp;
      }
      // Deletions can leave empty leaves behind, so the first key may be further right.
      pos = node.sucesr;
      if (pos == 0) return 0;
      if (watch.Step(pos)) {
        ReportLooping(m, "FRSKEY", pos);
        return 0;
      }
    }
  }
}

// Continues from the stored node and entry if the stored key is still there, and otherwise
// searches for the first key above it. Without a stored position it returns 0.
std::uint64_t NextKeyOfMember(Member& m, std::uint8_t* keyOut) {
  SetErrorCode(0);
  KeyPosition& kp = KeyPositionOf(m.fileNumber);
  if (kp.node == 0) return 0;
  const int kl = m.ki.keylen;
  NodeBuffer* b = ReadNodeIntoBuffer(m, kp.node, true);
  bool changed = false;
  if (b == nullptr) {
    // This one error is taken as a change of the tree and cleared; any other ends the call.
    if (ErrorCode() != 69) return 0;
    SetErrorCode(0);
    changed = true;
  } else if (IsFreedNode(b->node) || !b->node.leaf || kp.entry == 0 || kp.entry > b->node.nkv) {
    changed = true;
  } else if (ExpandEntry(b->node, m.ki, kp.entry) != 0) {
    return 0;
  } else if (std::memcmp(CursorKey(b->node, m.ki), kp.key.data(), static_cast<std::size_t>(kl)) != 0) {
    // If 25 is inserted into 10, 20, 30, 40 while the position is entry 3 with key 30, entry 3 now
    // holds 25. Going on to entry 4 would return 30 a second time, so the key is compared and not
    // just the number.
    changed = true;
  }
  for (;;) {
    if (changed) {
      // The tree changed under the key position: find the key after it.
      std::vector<std::uint8_t>& saved = State()->separator;
      // The target needs a buffer apart from kp.key, which the search may overwrite. The copy does
      // not enlarge the vector, so it must already hold keylen bytes.
      std::memcpy(saved.data(), kp.key.data(), static_cast<std::size_t>(kl));
      return FindKeyAndPosition(m, saved.data(), FindMode::kGreater, keyOut);
    }
    const std::uint64_t startNode = kp.node;
    std::uint64_t pos = kp.node;
    int e = kp.entry + 1;
    LoopWatch watch;
    bool restart = false;
    while (e > b->node.nkv) {
      const std::uint64_t next = b->node.sucesr;
      if (next == 0) {
        // No right neighbour: the member stays on its last key.
        NodeBuffer* last = ReadNodeIntoBuffer(m, startNode, true);
        kp.node = startNode;
        // Staying on the last entry lets a later call find a key that has been added behind it.
        if (last != nullptr) kp.entry = last->node.nkv;
        return 0;
      }
      if (watch.Step(next)) {
        ReportLooping(m, "NXTKEY", next);
        return 0;
      }
      b = ReadNodeIntoBuffer(m, next);
      if (b == nullptr) return 0;
      if (IsFreedNode(b->node) || !b->node.leaf) {
        restart = true;
        break;
      }
      pos = next;
      e = 1;
    }
    if (restart) {
      // The second round goes into the search above, which returns, so this loop runs twice at
      // most.
      changed = true;
      continue;
    }
    const std::uint64_t rp = RecordPosition(b->node, m.ki, e);
    if (rp == 0) return 0;
    const std::uint8_t* key = CursorKey(b->node, m.ki);
    if (keyOut != nullptr) std::memcpy(keyOut, key, static_cast<std::size_t>(kl));
    // The position moves after the record position has been read, so a failure leaves it on the
    // old key.
    std::memcpy(kp.key.data(), key, static_cast<std::size_t>(kl));
    kp.node = pos;
    kp.entry = e;
    return rp;
  }
}

// Searches and moves the member's key position to the result. In the modes other than kEqual a
// miss leaves the position as it was.
std::uint64_t FindKeyAndPosition(Member& m, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut) {
  SetErrorCode(0);
  KeyPosition& kp = KeyPositionOf(m.fileNumber);
  const auto kl = static_cast<std::size_t>(m.ki.keylen);
  if (mode == FindMode::kEqual) {
    // The key position follows an exact search also when it missed: it
    // stands where the key would be.
    const TreeFindResult f = FindKeyInTree(m, target, mode, keyOut);
    kp.node = f.node;
    kp.entry = f.entry;
    if (f.record != 0) std::memmove(kp.key.data(), target, kl);
    return f.record;
  }
  // Without a caller's buffer the key is written straight into kp.key. That happens on success
  // alone, so a miss does not spoil the stored key.
  const TreeFindResult f = FindKeyInTree(m, target, mode, keyOut != nullptr ? keyOut : kp.key.data());
  if (f.record != 0) {
    kp.node = f.node;
    kp.entry = f.entry;
    // memmove, because the caller's buffer may overlap the stored key.
    if (keyOut != nullptr) std::memmove(kp.key.data(), keyOut, kl);
  }
  return f.record;
}

}  // namespace idx
