// The index layer's per-instance state: the node buffer pool and the search
// state of the trees, reached through State() as set by the call gate.
//
// The index layer lives in namespace idx: a namespace named "index" cannot
// coexist with the POSIX function index() that <cstring> declares (through
// <strings.h>) in every translation unit built with the GNU library.
#pragma once

#include <cstdint>
#include <vector>

#include "index/node_buffers.h"

namespace idx {

inline constexpr int kMaxPathDepth = 14;

// What the last search in a node left behind.
struct SearchState {
  int entry = 0;             // the entry the node search stopped at (0: none)
  int entryOrder = 0;        // the target against that entry: < 0, 0, > 0
  int predecessorOrder = 0;  // the target against the entry before it
  int predPad = 0;           // pad bytes of the entry predecessorOrder describes
  std::uint64_t descentNode = 0;
  std::uint64_t leaf = 0;          // the leaf the key search reached
  int depth = 0;                   // path stack: slots 1..14
  std::uint64_t path[kMaxPathDepth + 2] = {};
  // where the last FindKeyInTree found its entry (node 0 = nothing found)
  std::uint64_t foundNode = 0;
  int foundEntry = 0;
};

// A member's current key position (leaf, entry, copy of the key).
struct KeyPosition {
  std::uint64_t node = 0;
  int entry = 0;
  std::vector<std::uint8_t> key;
};

struct IndexState {
  NodePool pool;
  SearchState sr;
  std::vector<std::uint8_t> keyBuffer;    // the key being inserted or deleted
  std::vector<std::uint8_t> separator;    // separator going to the parent level
  std::vector<std::uint8_t> savedHighKey; // leaf high key saved before an insertion
  std::vector<std::uint8_t> scratch;      // entry bytes moved by a split
  std::uint64_t lastAllocated = 0;
  std::uint64_t splitCount = 0;
  std::vector<KeyPosition> keyPositions;  // by member file number
  int threadSlot = -1;                    // registry slot of the caller, for reports
  bool started = false;
};

IndexState* State();
void SetCurrentState(IndexState* state);

// Sets up the pool (index buffers at least 3, nodes of nodsiz bytes) and
// registers the node write-back with storage's close; 0 or kErrBufferPoolAlloc.
int InitIndexState(IndexState& state, int indexBuffers, int nodsiz);
void ReleaseIndexState(IndexState& state);

KeyPosition& KeyPositionOf(int fileNumber);

}  // namespace idx
