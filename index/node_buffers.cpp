#include "index/node_buffers.h"

#include <bit>
#include <cstdio>

#include "index/index_state.h"
#include "index/report.h"
#include "index/storage_access.h"
#include "storage/errors.h"

namespace idx {

namespace {

// The links of the pool's buffers, for its hash chains and order of use.
auto NextInChain(NodePool& pool) {
  return [&pool](int i) -> int& { return pool.buffers[static_cast<std::size_t>(i)].hashNext; };
}
auto RecencyOf(NodePool& pool) {
  return
      [&pool](int i) -> storage::RecencyLinks& { return pool.buffers[static_cast<std::size_t>(i)].recency; };
}

void Unhash(NodePool& pool, int i) {
  NodeBuffer& b = pool.buffers[static_cast<std::size_t>(i)];
  if (b.file < 0) return;
  pool.chains.RemoveFrom(NextInChain(pool), i, b.chain);
}

void MakeRecent(NodePool& pool, int i) { pool.order.MakeNewest(RecencyOf(pool), i); }

// The buffer of the member's node at position, found in its chain, or -1.
inline int FindBuffer(NodePool& pool, std::size_t chain, int file, int member, std::uint64_t position) {
  return pool.chains.FindIn(NextInChain(pool), chain, [&](int i) {
    const NodeBuffer& b = pool.buffers[static_cast<std::size_t>(i)];
    return b.file == file && b.member == member && b.position == position;
  });
}

int IndexOf(const NodePool& pool, const NodeBuffer* b) { return static_cast<int>(b - pool.buffers.data()); }

// Gives buffer i to (file, member, position), whose chain is `chain`: first
// in that chain afterwards, as if taken out of its old one and added. A
// buffer that is first in that chain already stays where it is.
inline void Assign(NodePool& pool, int i, int file, int member, std::uint64_t position, std::size_t chain) {
  NodeBuffer& b = pool.buffers[static_cast<std::size_t>(i)];
  if (b.file < 0 || b.chain != chain || pool.chains.Head(chain) != i) {
    Unhash(pool, i);
    pool.chains.AddTo(NextInChain(pool), i, chain);
    b.chain = chain;
  }
  b.file = file;
  b.member = member;
  b.position = position;
  b.node.position = position;
}

// The least recently used buffer when it is changed: written back first; a
// buffer whose write fails stays changed and the next one is tried. Kept out
// of line, so that the usual case below stays small.
[[gnu::noinline]] int TakeChangedVictim(NodePool& pool) {
  int first_error = 0;
  for (int i = pool.order.Oldest(); i != -1; i = pool.buffers[static_cast<std::size_t>(i)].recency.newer) {
    NodeBuffer& b = pool.buffers[static_cast<std::size_t>(i)];
    if (!b.changed) return i;
    Member owner;
    int err = OpenMember(b.member, owner);
    if (err == 0) err = WriteNodeBuffer(owner, &b);
    if (err == 0) return i;
    if (first_error == 0) first_error = err;
  }
  SetErrorCode(first_error != 0 ? first_error : 527);
  return -1;
}

// The least recently used buffer, written back first when it is changed.
int TakeVictim(NodePool& pool) {
  const int i = pool.order.Oldest();
  if (i >= 0 && !pool.buffers[static_cast<std::size_t>(i)].changed) return i;
  return TakeChangedVictim(pool);
}

[[gnu::cold, gnu::noinline]] void LogE69(Member& m, const Node& node) {
  char text[220];
  const std::uint64_t numrec = m.host->header.Pos(storage::HeaderPos::kNumrec);
  std::snprintf(text, sizeof text,
                "E69: f#=%d km=%d bm=%d node=%xx predsr=%04x-%08xx sucesr=%04x-%08xx numrec=%04x-%08xx",
                m.hostNumber, m.ki.mbrnum, node.nodmbr, static_cast<unsigned>(node.position & 0xFFFFFFFFu),
                static_cast<unsigned>(node.predsr >> 32), static_cast<unsigned>(node.predsr & 0xFFFFFFFFu),
                static_cast<unsigned>(node.sucesr >> 32), static_cast<unsigned>(node.sucesr & 0xFFFFFFFFu),
                static_cast<unsigned>(numrec >> 32), static_cast<unsigned>(numrec & 0xFFFFFFFFu));
  LogIndexFileName(m.fileNumber, -199, false);
  LogIndexLine(text, -199);
}

// Reads the node into the buffer: up to three reads until it belongs to the
// member or is a freed node. 0, 69 or an I/O error.
// `block` gets where the last read found the node (for KeepUpperNode).
int ReadNode(Member& m, NodeBuffer& b, bool silent, int& block) {
  Node& node = b.node;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int err = ReadNodeBytes(m, b.position, node.image.data(), block);
    if (err != 0) return err;
    DecodeNodeHeader(node, m.ki.huge);
    if (node.nodmbr == (m.ki.mbrnum & 0xFF)) return 0;
    // A freed node is accepted whatever its member byte.
    if (node.predsr == kAllOnes64 && node.sucesr != kAllOnes64) return 0;
  }
  if (!silent) LogE69(m, node);
  return kErrNodeMember;
}

}  // namespace

int InitNodePool(NodePool& pool, int count, int nodsiz) {
  if (count < 3) count = 3;
  if (nodsiz <= 0) return kErrBufferPoolAlloc;
  pool.nodsiz = nodsiz;
  pool.buffers.clear();
  pool.buffers.resize(static_cast<std::size_t>(count));
  // A chain per buffer or more: a lookup mostly finds its chain empty or
  // holding the buffer it looks for.
  pool.chains.Reset(std::bit_ceil(static_cast<std::size_t>(count)), static_cast<std::uint32_t>(nodsiz));
  pool.order.Clear();
  for (int i = 0; i < count; ++i) {
    pool.buffers[static_cast<std::size_t>(i)].node.Allocate(nodsiz);
    pool.order.AddNewest(RecencyOf(pool), i);
  }
  return 0;
}

void ReleaseNodePool(NodePool& pool) {
  pool.buffers.clear();
  pool.chains.Clear();
  pool.order.Clear();
}

void ReleaseNodeBuffer(NodePool& pool, NodeBuffer* buffer) {
  const int i = IndexOf(pool, buffer);
  Unhash(pool, i);
  buffer->file = -1;
  buffer->member = -1;
  buffer->position = kAllOnes64;
  buffer->changed = false;
  // A free buffer is the first to be taken again.
  pool.order.MakeOldest(RecencyOf(pool), i);
}

namespace {

[[gnu::cold, gnu::noinline]] NodeBuffer* RefuseZeroNode(const Member& m) {
  SetErrorCode(ReportIndexError(m.fileNumber, "Zero node request (getnod)...", 0, kErrCorruptIndex));
  return nullptr;
}

[[gnu::cold, gnu::noinline]] NodeBuffer* RefuseNode(NodePool& pool, NodeBuffer& b, int err) {
  ReleaseNodeBuffer(pool, &b);
  SetErrorCode(err);
  return nullptr;
}

// Reads the node into buffer b, which is the member's for b.position and
// most recently used already: its header and kind from the image, and the
// checks of a node taken for use. Out of line, so that a node found in its
// buffer costs only the lookup.
[[gnu::noinline]] NodeBuffer* FillBuffer(Member& m, NodePool& pool, NodeBuffer& b, bool silent) {
  int block = -1;
  const int err = ReadNode(m, b, silent, block);
  if (err != 0) return RefuseNode(pool, b, err);
  Node& node = b.node;
  SetNodeKind(node, m.ki, node.leafflg != 0);
  if (!node.leaf) KeepUpperNode(m, b.position, block);
  ResetCursor(node);
  node.runLast = 0;
  node.runCount = 0;
  b.changed = false;
  if (!IsFreedNode(node)) {
    if (!node.leaf && node.numexc != 0) {
      return RefuseNode(
          pool, b,
          ReportIndexError(m.fileNumber, "Invalid numexc node control field...", 0, kErrCorruptIndex));
    }
    if (NodeCountsWrong(node, m.ki)) return RefuseNode(pool, b, ReportNodeCounts(node, m.ki));
  }
  return &b;
}

}  // namespace

NodeBuffer* ReadNodeIntoBuffer(Member& m, std::uint64_t position, bool silent) {
  NodePool& pool = State()->pool;
  if (position == 0) return RefuseZeroNode(m);
  const std::size_t chain = pool.chains.ChainOf(m.hostNumber, position);
  int i = FindBuffer(pool, chain, m.hostNumber, m.fileNumber, position);
  if (i != -1) {
    NodeBuffer& b = pool.buffers[static_cast<std::size_t>(i)];
    if (b.changed) {
      SetErrorCode(kErrDirtyNodeOnLookup);
      return nullptr;
    }
    MakeRecent(pool, i);
    // A shared or read-only file's node may have changed on the disk: it is
    // read again.
    if (!MaySeeOtherWriters(m)) return &b;
    return FillBuffer(m, pool, b, silent);
  }
  i = TakeVictim(pool);
  if (i < 0) return nullptr;
  Assign(pool, i, m.hostNumber, m.fileNumber, position, chain);
  MakeRecent(pool, i);
  return FillBuffer(m, pool, pool.buffers[static_cast<std::size_t>(i)], silent);
}

int WriteNodeBuffer(Member& m, NodeBuffer* buffer) {
  Node& node = buffer->node;
  // A member byte of another index is fatal here, unless the node is marked freed.
  if (node.nodmbr != (m.ki.mbrnum & 0xFF) && node.predsr != kAllOnes64) FatalError(230);
  EncodeNodeHeader(node, m.ki.huge);
  const int err = WriteNodeBytes(m, buffer->position, node.image.data());
  // The changed mark stays as it was, so a marked node can be tried again by TakeVictim or
  // WriteBackNodes.
  if (err != 0) {
    LogIndexLine("FAILED IO: wrtnod...", -199);
    LogIndexFileName(m.fileNumber, err, false);
    SetErrorCode(err);
    return err;
  }
  buffer->changed = false;
  return 0;
}

// After a successful store in a shared file the buffer has already been released, so the caller
// must read the node again to use it.
int StoreChangedNode(Member& m, NodeBuffer* buffer, int nkv, bool makeRecent, bool unlock) {
  NodePool& pool = State()->pool;
  if (nkv < 0 || nkv > 0x7FFF) {
    LogIndexLine("nodsiz < 0 in putnod()", -199);
    LogIndexFileName(m.fileNumber, -726, false);
    if (unlock) UnlockNode(m, buffer->position);
    SetErrorCode(kErrCorruptIndex);
    return kErrCorruptIndex;
  }
  if (makeRecent) MakeRecent(pool, IndexOf(pool, buffer));
  // Kept because ReleaseNodeBuffer sets buffer->position to all ones before the unlock needs it.
  const std::uint64_t position = buffer->position;
  buffer->node.nkv = nkv;
  buffer->changed = true;
  const int err = WriteNodeBuffer(m, buffer);
  // A shared file's node may change under us: it is read again next time.
  if (err == 0 && IsShared(m)) ReleaseNodeBuffer(pool, buffer);
  if (unlock) UnlockNode(m, position);
  return err;
}

NodeBuffer* TakeNewNodeBuffer(Member& m, std::uint64_t position, bool leaf) {
  NodePool& pool = State()->pool;
  // Any buffer of the file at that position, whichever member it was read for.
  const std::size_t chain = pool.chains.ChainOf(m.hostNumber, position);
  int i = pool.chains.FindIn(NextInChain(pool), chain, [&](int k) {
    const NodeBuffer& b = pool.buffers[static_cast<std::size_t>(k)];
    return b.file == m.hostNumber && b.position == position;
  });
  if (i == -1) {
    i = TakeVictim(pool);
    if (i < 0) return nullptr;
  }
  Assign(pool, i, m.hostNumber, m.fileNumber, position, chain);
  MakeRecent(pool, i);
  NodeBuffer& b = pool.buffers[static_cast<std::size_t>(i)];
  InitNode(b.node, m.ki, position, leaf);
  b.changed = true;
  return &b;
}

int WriteBackNodes(int hostFileNumber, bool* foundChanged) {
  if (foundChanged != nullptr) *foundChanged = false;
  IndexState* st = State();
  if (st == nullptr) return 0;
  NodePool& pool = st->pool;
  int first = 0;
  for (NodeBuffer& b : pool.buffers) {
    if (b.file != hostFileNumber) continue;
    if (b.changed) {
      if (foundChanged != nullptr) *foundChanged = true;
      Member owner;
      int err = OpenMember(b.member, owner);
      if (err == 0) err = WriteNodeBuffer(owner, &b);
      if (err != 0 && first == 0) first = err;
    }
  }
  for (NodeBuffer& b : pool.buffers) {
    if (b.file == hostFileNumber) ReleaseNodeBuffer(pool, &b);
  }
  // Key positions of the file's members die with the open file.
  for (std::size_t f = static_cast<std::size_t>(hostFileNumber);
       f < st->keyPositions.size() && f <= static_cast<std::size_t>(hostFileNumber) + 31; ++f) {
    st->keyPositions[f].node = 0;
    st->keyPositions[f].entry = 0;
  }
  return first;
}

}  // namespace idx
