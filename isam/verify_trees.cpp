// The index trees: each node read once, of its index, its counts and keys
// readable; keys ascending within and across nodes; high keys, links and
// levels as the entries and the member header say.
#include "isam/verify_check.h"

#include <cstring>

namespace isam::verify_detail {

namespace {

// The order of the keys of node `v`, the child of the entry `upper` (the
// key before the node on its level `lower`, null for none), and the links
// and high key that the entry and the level decide. `shape` gets the first
// fault of the keys, if any, as a walk key by key would meet it: for each
// key in turn, out of order with the key before it, else above `upper`.
template <class Shape>
void JudgeNode(const idx::KeyInfo& ki, const NodeView& v, const std::uint8_t* upper,
               const std::uint8_t* lower, std::uint64_t expectedPred, Shape& shape) {
  const idx::Node& n = v.node;
  const std::size_t keylen = static_cast<std::size_t>(ki.keylen);
  const std::uint64_t pos = n.position;
  auto above = [keylen](const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, keylen) > 0;
  };
  // The first key not above the one before it (nkv: the keys ascend).
  int unordered = n.nkv;
  if (n.nkv > 0) {
    unordered = 0;
    // With no key to the left any first key passes. Otherwise a first key that equals `lower`
    // already fails and leaves `unordered` at 0, so later keys are not compared.
    if (lower == nullptr || above(v.Key(0), lower)) {
      for (unordered = 1; unordered < n.nkv; ++unordered) {
        if (!above(v.Key(unordered), v.Key(unordered - 1))) break;
      }
    }
    // Below the first unordered key the keys ascend: one above `upper`
    // means the last of them is.
    int overUpper = unordered;
    if (unordered > 0 && above(v.Key(unordered - 1), upper)) {
      overUpper = 0;
      while (!above(v.Key(overUpper), upper)) ++overUpper;
    }
    // Both indexes name the first key with that fault, and the lower one wins. Keys 3, 8, 5 under
    // an upper key of 6 give unordered 2 and overUpper 1, so the 8 is reported and the 5 is not.
    if (overUpper < unordered) {
      shape("a node holds a key above the key that points at it", pos);
    } else if (unordered < n.nkv) {
      shape(
          unordered > 0 ? "keys out of order in a node" : "a node's first key is not above the key before it",
          pos);
    }
  }
  if (n.leaf) {
    // The high key lies at a fixed offset behind the entry area, so it is found whatever nkv and
    // nbytes say.
    const std::uint8_t* highKey = n.image.data() + ki.hdrsize + ki.maxlfb;
    if (std::memcmp(highKey, upper, keylen) != 0)
      shape("a leaf's high key differs from the key that points at it", pos);
    if (n.predsr != expectedPred) shape("a leaf's left link is wrong", pos);
    // Ascending keys hold one above the high key when the last one is.
    bool overHigh = false;
    // An empty leaf also lands here, with both values 0; the nkv test keeps Key(-1) from being
    // read. In the other branch the last key need not be the largest, so each key is looked at
    // until one exceeds the high key.
    if (unordered == n.nkv) {
      overHigh = n.nkv > 0 && above(v.Key(n.nkv - 1), highKey);
    } else {
      for (int e = 0; e < n.nkv && !overHigh; ++e) overHigh = above(v.Key(e), highKey);
    }
    if (overHigh) shape("a leaf holds a key above its high key", pos);
  } else {
    if (n.predsr != 0) shape("a non-leaf node has a left link", pos);
    // For the root, `upper` is all 0xFF bytes, so this also demands that the last key of a
    // non-leaf root is all 0xFF.
    if (n.nkv > 0 && std::memcmp(v.Key(n.nkv - 1), upper, keylen) != 0) {
      shape("a node's last key differs from the key that points at it", pos);
    }
  }
}

}  // namespace

// `end` is the offset of the last byte, not one past it. Testing pos <= end first keeps end - pos
// from wrapping. With nodsiz 512 and end 2047, position 1536 passes because 511 <= 511, and 2048
// fails.
bool SetCheck::IsNodePosition(std::uint64_t pos) const {
  const IndexHost& h = *at_;
  return h.nodsiz != 0 && pos >= h.headersEnd && pos % h.nodsiz == 0 && pos <= h.end &&
         h.nodsiz - 1 <= h.end - pos;
}

// Reads and decodes one node into `v`, whose keys and positions may be used only when this returns
// true. A bad link is reported at `from`, the place that holds it; the other faults are reported
// at the node itself.
bool SetCheck::ReadNode(IndexUnderCheck& ix, std::uint64_t pos, NodeView& v, std::uint64_t from) {
  const idx::KeyInfo& ki = ix.member.ki;
  if (!IsNodePosition(pos)) {
    TreeFault(ix, "a node link leads out of the file (to " + Number(pos) + ")", at_->name, from);
    return false;
  }
  idx::Node& n = v.node;
  n.image.resize(static_cast<std::size_t>(idx::NodeImageSize(ki.nodsiz)));
  if (!ReadIndexBytes(pos, std::span(n.image.data(), static_cast<std::size_t>(ki.nodsiz)))) {
    TreeFault(ix, "a node cannot be read", at_->name, pos);
    return false;
  }
  n.position = pos;
  idx::DecodeNodeHeader(n, ki.huge);
  return CheckNode(ix, v);
}

// Serves reads from a small table of blocks in which a block number has exactly one slot. A lone
// miss reads just the bytes asked for; a miss in the same block as the last miss, or the one after
// it, loads the whole block. Misses in blocks 7 and then 8 of one host therefore read directly
// first and fill a slot second.
bool SetCheck::ReadIndexBytes(std::uint64_t pos, std::span<std::uint8_t> out) {
  if (out.empty() || pos > at_->end || out.size() - 1 > at_->end - pos) return false;
  const std::uint64_t block = pos / kIndexBlockBytes;
  // A request that crosses a block boundary goes straight to the file, since one slot could not
  // hold it.
  if ((pos + out.size() - 1) / kIndexBlockBytes != block) {
    return storage::ReadAt(*at_->fcb, pos, out, storage::kIoDirect) == kErrNone;
  }
  IndexBlock& b = indexBlocks_[static_cast<std::size_t>(block % indexBlocks_.size())];
  if (b.number != block || b.owner != at_ || !b.bytes) {
    const bool nearLastMiss =
        lastMissOwner_ == at_ && (block == lastMissBlock_ || block == lastMissBlock_ + 1);
    lastMissOwner_ = at_;
    lastMissBlock_ = block;
    if (!nearLastMiss) return storage::ReadAt(*at_->fcb, pos, out, storage::kIoDirect) == kErrNone;
    const std::uint64_t start = block * kIndexBlockBytes;
    // The last block of the file may be short. The + 1 is there because `end` is inclusive: an end
    // 99 bytes after start gives a length of 100.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kIndexBlockBytes, at_->end - start + 1));
    if (!b.bytes) b.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kIndexBlockBytes);
    // The slot is disowned before its bytes are overwritten, so a failed read cannot leave the old
    // number over changed content and pass for a hit later.
    b.number = ~std::uint64_t{0};
    if (storage::ReadAt(*at_->fcb, start, std::span(b.bytes.get(), length), storage::kIoDirect) != kErrNone) {
      return false;
    }
    b.number = block;
    b.owner = at_;
    b.length = length;
  }
  const std::size_t at = static_cast<std::size_t>(pos - block * kIndexBlockBytes);
  if (at + out.size() > b.length) return false;
  std::memcpy(out.data(), b.bytes.get() + at, out.size());
  return true;
}

// Proves the header fields plausible before anything is computed from them, then fills `v` with
// one position and one readable key per entry.
bool SetCheck::CheckNode(IndexUnderCheck& ix, NodeView& v) {
  const idx::KeyInfo& ki = ix.member.ki;
  idx::Node& n = v.node;
  const std::uint64_t pos = n.position;
  if (idx::IsFreedNode(n)) {
    TreeFault(ix, "the tree holds a freed node", at_->name, pos);
    return false;
  }
  // The node carries just the low byte of the member number: member 258 is expected to show 2.
  if (n.nodmbr != (ki.mbrnum & 0xFF)) {
    TreeFault(ix, "the tree holds a node of another index", at_->name, pos);
    return false;
  }
  // This must come before SetNodeKind, which gets the flag as a plain yes or no: a 2 would
  // otherwise pass as a non-leaf.
  if (n.leafflg > 1) {
    TreeFault(ix, "a node is neither leaf nor non-leaf", at_->name, pos);
    return false;
  }
  idx::SetNodeKind(n, ki, n.leafflg == 1);
  const int entry = ki.UncompressedEntry(n.leaf);
  // Uncompressed entries have one size, so 10 entries of 12 bytes need nbytes to be exactly 120. A
  // leaf may be empty but a non-leaf may not, which is why the walk can count on a child below
  // each non-leaf node.
  if (n.nbytes > n.capacity || n.nkv > n.entryLimit || n.nkv < 0 ||
      (!ki.Compressed() && n.nbytes != n.nkv * entry) || (!n.leaf && n.nkv == 0) ||
      (ki.Compressed() && (n.nkv == 0) != (n.nbytes == 0)) || (!n.leaf && n.numexc != 0)) {
    TreeFault(ix,
              "a node's counts are damaged (" + Number(static_cast<std::uint64_t>(n.nkv)) + " keys, " +
                  Number(static_cast<std::uint64_t>(n.nbytes)) + " bytes)",
              at_->name, pos);
    return false;
  }
  const std::size_t keylen = static_cast<std::size_t>(ki.keylen);
  v.positions.resize(static_cast<std::size_t>(n.nkv));
  const std::uint8_t* area = n.image.data() + ki.hdrsize;
  const int lead = n.leadPos ? ki.pntsiz : 0;
  // Here the keys stay in the node image and Key() steps over them by stride, so they last only
  // until the view is read into again. A negative kls is sent to the entry loop below, which
  // rejects it at the first entry.
  if (!ki.Compressed() && ki.kls >= 0) {
    // nbytes is nkv whole entries (checked above): each one is its
    // position (or none), then the whole key.
    v.first = area + lead;
    v.stride = static_cast<std::size_t>(entry);
    for (int e = 0; e < n.nkv; ++e) {
      const std::uint8_t* at = area + static_cast<std::size_t>(e) * v.stride;
      v.positions[static_cast<std::size_t>(e)] = lead != 0
                                                     ? idx::LoadEntryPosition(at, ki.huge)
                                                     : idx::ReadDuplicateSuffix(at, ki.keylen, ki.pntsiz);
    }
    return true;
  }
  // Compressed keys are rebuilt in full, side by side. The buffer gets its final size first,
  // because each key may copy its start from the key just before it.
  v.keys.resize(static_cast<std::size_t>(n.nkv) * keylen);
  v.first = v.keys.data();
  v.stride = keylen;
  const int suffix = ki.dupForm ? ki.pntsiz : 0;
  int off = 0;
  int previousPad = 0;
  for (int e = 0; e < n.nkv; ++e) {
    std::uint8_t* key = v.keys.data() + static_cast<std::size_t>(e) * keylen;
    int p = 0;
    int d = 0;
    // The position and count bytes must lie within nbytes before they are read; the key bytes get
    // their own test once their number is known.
    if (off + lead + ki.CountBytes() > n.nbytes) return BadEntries(ix, pos);
    const std::uint64_t leading = lead != 0 ? idx::LoadEntryPosition(area + off, ki.huge) : 0;
    int q = off + lead;
    if (ki.prefix) p = area[q++] * ki.unit;
    if (ki.pad) d = area[q++] * ki.unit;
    // The first entry has no key to borrow from. A later one may not borrow bytes that were
    // padding in the key before: with kls 20 and a previous pad of 6, p may be at most 14. The
    // first test also keeps `stored` from going negative.
    if (p + d > ki.kls || (e == 0 && p != 0) || (ki.pad && e > 0 && p > ki.kls - previousPad)) {
      return BadEntries(ix, pos);
    }
    // With kls 20, p 8 and d 5, bytes 0 to 7 come from the previous key, 7 stored bytes fill 8 to
    // 14, and the pad character fills 15 to 19.
    const int stored = ki.kls - p - d;
    if (q + stored + suffix > n.nbytes) return BadEntries(ix, pos);
    if (p > 0) std::memcpy(key, key - keylen, static_cast<std::size_t>(p));
    std::memcpy(key + p, area + q, static_cast<std::size_t>(stored));
    if (d > 0) std::memset(key + ki.kls - d, ki.padchr, static_cast<std::size_t>(d));
    if (suffix != 0) std::memcpy(key + ki.kls, area + q + stored, static_cast<std::size_t>(suffix));
    v.positions[static_cast<std::size_t>(e)] =
        lead != 0 ? leading : idx::ReadDuplicateSuffix(key, ki.keylen, ki.pntsiz);
    off = q + stored + suffix;
    previousPad = d;
  }
  // The entries must use up nbytes exactly; bytes left over mean that the counts and the entries
  // disagree.
  if (off != n.nbytes) return BadEntries(ix, pos);
  return true;
}

// Returns false so that the decoding loop can report and give up in one statement.
bool SetCheck::BadEntries(IndexUnderCheck& ix, std::uint64_t pos) {
  TreeFault(ix, "a node's keys cannot be read", at_->name, pos);
  return false;
}

// Walks the tree level by level, left to right, and hands each entry of the readable leaves to
// `leafEntry`. The key pointer passed there is good only during the call, as the next child reuses
// the view. Unreadable nodes are reported whatever `structure` says; shape faults need both
// `structure` and strict mode.
void SetCheck::WalkTree(IndexUnderCheck& ix, bool structure, LeafEntryFn leafEntry) {
  const idx::KeyInfo& ki = ix.member.ki;
  const FileControlBlock* mfcb = storage::GetControlBlock(ix.file);
  const storage::HeaderImage& mh = mfcb->header;
  const std::uint64_t headerPos = mh.Pos(HeaderPos::kHdrloc);
  const std::uint64_t root = mh.Pos(HeaderPos::kRootnd);
  const std::uint64_t active = mh.Pos(HeaderPos::kActcnt);
  const std::size_t keylen = static_cast<std::size_t>(ki.keylen);
  const bool judge = structure && strict_;
  // IsNodePosition, ReadNode and ReadIndexBytes all work on `at_`, so it must be set before the
  // first node is touched.
  at_ = &hosts_[ix.host];
  auto shape = [&](const std::string& text, std::uint64_t pos) {
    if (judge) Finding(ix.label + ": " + text, at_->name, pos);
  };
  if (root == 0) {
    if (active != 0) shape("the header counts " + Number(active) + " keys in an empty tree", headerPos);
    return;
  }
  // One bit per node slot, 64 to a word. Adding 64 rather than 63 leaves room for slot number
  // nodeSlots itself: 128 slots give 3 words.
  visited_.assign(static_cast<std::size_t>((at_->nodeSlots + 64) / 64), 0);
  // No entry points at the root, so the highest possible key stands in for one.
  const std::vector<std::uint8_t> allOnes(keylen, 0xFF);
  std::vector<std::uint8_t> lower(keylen);
  bool hasLower = false;
  std::uint64_t leafCount = 0;
  std::uint64_t firstLeaf = 0;
  int levels = 0;
  bool complete = true;

  // Visits child `pos`, the node that the entry (upper) of node `from` points at.
  auto visit = [&](std::uint64_t pos, std::uint64_t from, const std::uint8_t* upper,
                   std::uint64_t expectedPred, NodeView& v) -> bool {
    // A bad position gets no bit, since its slot could lie outside the bitmap; ReadNode then
    // reports it. With nodsiz 512, position 40960 is slot 80, that is bit 16 of word 1.
    if (IsNodePosition(pos)) {
      std::uint64_t& word = visited_[static_cast<std::size_t>(pos / at_->nodsiz / 64)];
      const std::uint64_t bit = std::uint64_t{1} << (pos / at_->nodsiz % 64);
      if ((word & bit) != 0) {
        TreeFault(ix, "a node is reached twice (the tree loops)", at_->name, from);
        return false;
      }
      word |= bit;
    }
    if (!ReadNode(ix, pos, v, from)) return false;
    if (judge) JudgeNode(ki, v, upper, hasLower ? lower.data() : nullptr, expectedPred, shape);
    return true;
  };

  // Two views are needed: `upper` points into the parent's keys and must survive the reading of
  // each child.
  NodeView parentView;
  NodeView childView;
  if (!visit(root, headerPos, allOnes.data(), 0, childView)) {
    ix.mismatched = true;
    return;
  }
  if (childView.node.sucesr != 0) shape("the root has a right link", root);
  std::vector<std::uint64_t> parents;
  ++levels;
  if (childView.node.leaf) {
    firstLeaf = root;
    for (int e = 0; e < childView.node.nkv; ++e) {
      leafEntry(childView.Key(e), childView.positions[static_cast<std::size_t>(e)], root);
    }
    leafCount += static_cast<std::uint64_t>(childView.node.nkv);
  } else {
    parents.push_back(root);
  }
  while (!parents.empty() && !Full()) {
    // Stops before going down another level, so a damaged tree cannot grow the walk without limit.
    if (levels >= idx::kMaxPathDepth + 1) {
      TreeFault(ix, "the tree has more levels than a tree can have", at_->name, root);
      complete = false;
      break;
    }
    std::vector<std::uint64_t> nextParents;
    std::uint64_t previousChild = 0;
    std::uint64_t previousRight = 0;
    bool previousKnown = false;
    int levelKind = -1;
    hasLower = false;
    for (std::uint64_t parent : parents) {
      // Only positions were kept for this level, so the parent is read again. It goes through
      // ReadNode and not `visit`, which would find its bit set and report a loop.
      if (!ReadNode(ix, parent, parentView, parent)) {
        complete = false;
        continue;
      }
      for (int e = 0; e < parentView.node.nkv && !Full(); ++e) {
        const std::uint8_t* upper = parentView.Key(e);
        const std::uint64_t child = parentView.positions[static_cast<std::size_t>(e)];
        if (previousKnown && previousRight != child)
          shape("a right link skips or leaves its level", previousChild);
        const bool ok = visit(child, parent, upper, previousKnown ? previousChild : 0, childView);
        if (ok) {
          const int kind = childView.node.leaf ? 1 : 0;
          // The first readable child decides the kind that the rest of its level is held to.
          if (levelKind < 0) levelKind = kind;
          if (kind != levelKind) shape("leaves and non-leaf nodes share a level", child);
          if (childView.node.leaf) {
            if (firstLeaf == 0) firstLeaf = child;
            for (int k = 0; k < childView.node.nkv; ++k) {
              leafEntry(childView.Key(k), childView.positions[static_cast<std::size_t>(k)], child);
            }
            leafCount += static_cast<std::uint64_t>(childView.node.nkv);
          } else {
            nextParents.push_back(child);
          }
          previousChild = child;
          previousRight = childView.node.sucesr;
          previousKnown = true;
        } else {
          complete = false;
          previousKnown = false;
        }
        // The bound for the next child is the entry's key, not the child's last key, so it is
        // known even when the child could not be read. It is copied because the next parent
        // overwrites the view that `upper` points into.
        std::memcpy(lower.data(), upper, keylen);
        hasLower = true;
      }
    }
    if (previousKnown && previousRight != 0)
      shape("the last node of a level has a right link", previousChild);
    ++levels;
    parents.swap(nextParents);
  }
  if (!complete) ix.mismatched = true;
  // The totals below mean something only after a whole walk; a partial one would blame the header
  // for keys that were not reached.
  if (!complete || Full()) return;
  // Keys are added to the report only on a structure walk, so walking again without it does not
  // count them twice.
  if (structure) report_.keys += leafCount;
  if (leafCount != active) {
    shape("the header counts " + Number(active) + " keys, the tree holds " + Number(leafCount), headerPos);
  }
  if (mh.HasExtHeader() && mh.treelv() != static_cast<std::uint32_t>(levels)) {
    shape("the header counts " + Number(mh.treelv()) + " levels, the tree has " +
              Number(static_cast<std::uint64_t>(levels)),
          headerPos);
  }
  if (mh.Pos(HeaderPos::kLfnode) != firstLeaf)
    shape("the header's first leaf is not the tree's first leaf", headerPos);
}

// Adds each leaf entry's key and position to the index's tree-side sum. An index marked unusable
// is passed over, as its tree is not to be walked.
void SetCheck::SumTreeKeys(bool structure) {
  for (IndexUnderCheck& ix : indexes_) {
    if (!ix.usable || Full()) continue;
    WalkTree(ix, structure, [&](const std::uint8_t* key, std::uint64_t pos, std::uint64_t) {
      AddKey(ix.fromTree, key, ix.member.ki.keylen, pos);
    });
  }
}

// Must run after both sums are filled, the tree side by SumTreeKeys. A difference only marks the
// index; nothing is reported here.
void SetCheck::CompareKeySums() {
  for (IndexUnderCheck& ix : indexes_) {
    if (ix.usable && !(ix.fromTree == ix.fromRecords)) ix.mismatched = true;
  }
}

}  // namespace isam::verify_detail
