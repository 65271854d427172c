// The index node buffers of an engine instance: a small pool of node images
// (6 for the converter) found through hash buckets and replaced least
// recently used. ReadNodeIntoBuffer reads a node into a buffer (three tries until it
// belongs to the member), StoreChangedNode hands a changed node back and writes it at
// once through WriteNodeBuffer. A buffer not `changed`: the disk copy is current (or the slot
// is free, file -1); `changed`: being written, the disk copy is not yet current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/node_format.h"
#include "storage/slot_lists.h"

namespace idx {

struct Member;

struct NodeBuffer {
  Node node;
  int file = -1;    // host file number of the index file
  int member = -1;  // member's file number
  std::uint64_t position = kAllOnes64;
  bool changed = false;           // written since it was read
  int hashNext = -1;              // next buffer in its hash chain
  std::size_t chain = 0;          // its hash chain while file >= 0
  storage::RecencyLinks recency;  // its place in the pool's order of use
};

struct NodePool {
  int nodsiz = 0;
  std::vector<NodeBuffer> buffers;
  storage::HashChains chains;   // by (host file number, node position)
  storage::RecencyOrder order;  // least recently used first
};

// count buffers (at least 3) of nodsiz-byte nodes; 0 or kErrBufferPoolAlloc.
int InitNodePool(NodePool& pool, int count, int nodsiz);
void ReleaseNodePool(NodePool& pool);

// The buffer holding the node at position, read if needed; null with
// errorCode set (kErrCorruptIndex for position 0 or a bad node,
// kErrNodeMember, I/O errors). silent suppresses the E69 lines.
NodeBuffer* ReadNodeIntoBuffer(Member& m, std::uint64_t position, bool silent = false);
// Stores nkv, writes the node at once; optionally most recently used first
// and unlocked afterwards. 0 or the error.
int StoreChangedNode(Member& m, NodeBuffer* buffer, int nkv, bool makeRecent, bool unlock);
int WriteNodeBuffer(Member& m, NodeBuffer* buffer);
// A buffer for a freshly allocated node (its old content written back first),
// initialised as a new node; null with errorCode set.
NodeBuffer* TakeNewNodeBuffer(Member& m, std::uint64_t position, bool leaf);
// Forget a buffer (after a failed read or for a file that is shared).
void ReleaseNodeBuffer(NodePool& pool, NodeBuffer* buffer);

// The close hook: writes back every buffer of the index file still `changed`
// and frees all its buffers; 0 or the first error.
int WriteBackNodes(int hostFileNumber, bool* foundChanged);

}  // namespace idx
