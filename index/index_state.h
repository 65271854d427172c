// The index layer's per-instance state: the node buffer pool and the path
// stack of the trees, reached through State() as set by the call gate.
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

// The path stack: the non-leaf nodes through which the last descent for an
// insertion went down, slot d holding the node of depth d (slots 1..14). It
// lives across calls: Descend fills it, RebuildPathTo fills it again, and a
// split takes the parents of the split node from it (and logs it when no
// parent can be found).
struct PathStack {
  int depth = 0;  // 0 = empty
  std::uint64_t nodes[kMaxPathDepth + 2] = {};
};

// A member's current key position (leaf, entry, copy of the key).
struct KeyPosition {
  std::uint64_t node = 0;
  int entry = 0;
  std::vector<std::uint8_t> key;
};

struct IndexState {
  NodePool pool;
  PathStack path;
  std::vector<std::uint8_t> keyBuffer;     // the key being inserted or deleted
  std::vector<std::uint8_t> separator;     // separator going to the parent level
  std::vector<std::uint8_t> savedHighKey;  // leaf high key saved before an insertion
  std::vector<std::uint8_t> scratch;       // entry bytes moved by a split
  std::vector<int> entryEnds;              // entry ends of the node that splits
  std::uint64_t lastAllocated = 0;
  std::uint64_t splitCount = 0;
  std::vector<KeyPosition> keyPositions;  // by member file number
  int threadSlot = -1;                    // registry slot of the caller, for reports
  bool started = false;
};

namespace detail {
// The calling thread's state (each thread inside the engine has its own).
// Read inline: every node read asks for it.
extern constinit thread_local IndexState* currentState;
}  // namespace detail

inline IndexState* State() { return detail::currentState; }
void SetCurrentState(IndexState* state);

// Sets up the pool (index buffers at least 3, nodes of nodsiz bytes) and
// registers the node write-back with storage's close; 0 or kErrBufferPoolAlloc.
int InitIndexState(IndexState& state, int indexBuffers, int nodsiz);
void ReleaseIndexState(IndexState& state);

KeyPosition& KeyPositionOf(int fileNumber);

}  // namespace idx
