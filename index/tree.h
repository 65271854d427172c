// Internal operations of the index trees shared by search, insertion and
// deletion (not for other layers; index.h is the public face).
#pragma once

#include <cstdint>
#include <type_traits>

#include "index/index.h"
#include "index/index_state.h"
#include "index/storage_access.h"

namespace idx {

// What the search inside a node (SearchNode, search.cpp) found out. The numbers of the answers that are
// not an entry are written into status-log lines as message numbers, and
// kFreedNode's also becomes the errorCode of a move right that met a freed
// node, so they stay.
enum class NodeAnswer : std::int8_t {
  kEntry = 1,              // entry is the matching entry or (not in kExact) the first one above
  kGoRight = -1,           // the target lies beyond this node: continue with its right neighbour
  kNotHere = -2,           // no entry for it; entry tells where it would stand
  kFreedNode = -3,         // the node was freed
  kEntryUnreadable = -99,  // an entry could not be expanded (reported, errorCode set)
};
inline constexpr int kSearchFreedNode = static_cast<int>(NodeAnswer::kFreedNode);

// The answer of one node search and the place it describes, which the
// insertion encodes its entry against. Small and trivially copyable, so that
// it is handed on in registers: the node search and the insertion are the
// hottest code of the conversion.
struct NodeSearchResult {
  // The entry the search stopped at: the matching entry, the first one above
  // the target, nkv + 1 behind the last entry; 0 for kGoRight and in an
  // empty node.
  int entry = 0;
  // The target against entry `entry` (< 0, 0, > 0; 0 also means: insert
  // behind the cursor's entry) and against the entry before it (0: none).
  // Comparisons answer at most +-256 (key_value.h), so 16 bits hold them;
  // |predecessorOrder| - 1 is the prefix the target shares with that entry.
  std::int16_t order = 0;
  std::int16_t predecessorOrder = 0;
  int predecessorPad = 0;  // pad bytes of the entry predecessorOrder describes
  NodeAnswer answer = NodeAnswer::kEntry;
};
static_assert(sizeof(NodeSearchResult) <= 16 && std::is_trivially_copyable_v<NodeSearchResult>,
              "the node search result must travel in registers");

// The place of an entry encoded without comparisons: behind the cursor's
// entry, sharing no prefix with an entry before it (a new root, the first
// entry of a new node).
inline constexpr NodeSearchResult kPlaceBehindCursor{};

// Moves right from a node read for update until the target belongs there
// and answers that node, with `place` the search that placed the target in
// it (an entry or kNotHere); null with errorCode set (kSearchFreedNode when a
// freed node was met). A move that fails leaves in `place` the last search
// that answered on the way, and nothing new when the first node was freed.
NodeBuffer* MoveRightAlongLevel(Member& m, NodeBuffer* buffer, const std::uint8_t* target,
                                NodeSearchResult& place);

enum class Descent { kLeaf, kZero, kFreed, kStop, kError };

// A descent that meets a freed node (another process freed it) or a zero
// child position (a split not yet linked in) starts again from the root, a
// bounded number of times; past the bound the tree is reported damaged.
// Insertion, deletion and the path rebuild allow more than 100 freed-node
// restarts; the key search more than 128. The 11th zero position ends the
// call everywhere.
inline constexpr int kMaxFreedRestartsUpdate = 100;
inline constexpr int kMaxFreedRestartsSearch = 128;
inline constexpr int kMaxZeroRestarts = 10;

class DescentRestarts {
 public:
  explicit DescentRestarts(int maxFreedRestarts) : maxFreed_(maxFreedRestarts) {}
  // True while one more restart after a freed node is allowed.
  bool AfterFreed() { return ++freed_ <= maxFreed_; }
  // True while one more restart after a zero position is allowed; with
  // `pause`, first waits 5 ms, doubled at every restart.
  bool AfterZero(bool pause) {
    if (++zeros_ > kMaxZeroRestarts) return false;
    if (pause) {
      Pause(pauseMs_);
      pauseMs_ *= 2;
    }
    return true;
  }

 private:
  int maxFreed_;
  int freed_ = 0;
  int zeros_ = 0;
  int pauseMs_ = 5;
};

// One descent from the root to the leaf for the target. With pushPath the
// non-leaf nodes go onto the path stack. stopAt (nonzero) ends the descent
// when that position is reached. corruptMessage names the operation for a
// non-leaf search that fails; with answerAsNumber its message number is the
// search's answer. lastEntry, when given, takes the entry of every node search
// that answered on the way; leafBuffer, when given, the buffer the leaf was
// read into (most recently used then).
Descent Descend(Member& m, std::uint64_t root, const std::uint8_t* target, bool pushPath,
                std::uint64_t stopAt, const char* corruptMessage, bool answerAsNumber,
                std::uint64_t& leafPosition, int* lastEntry = nullptr, NodeBuffer** leafBuffer = nullptr);

std::uint64_t MemberRoot(Member& m);

// Descends again from the root until the node at nodePosition is reached,
// so that the path stack holds that node's ancestors (a split whose parent
// no longer points to the split node needs them): 0, or the error.
// lastEntry takes the entry of every node search that answered on the way,
// for the split's failure report.
int RebuildPathTo(Member& m, const std::uint8_t* target, std::uint64_t nodePosition, int& lastEntry);

// What FindKeyInTree found: the record position (0 = none; errorCode tells an
// error from a miss) and the leaf entry it belongs to. On a miss, node and
// entry tell where the leaf search ended (node 0: before a leaf answered).
struct TreeFindResult {
  std::uint64_t record = 0;
  std::uint64_t node = 0;
  int entry = 0;
};
TreeFindResult FindKeyInTree(Member& m, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut);
std::uint64_t FirstKeyOfMember(Member& m, std::uint8_t* keyOut);
std::uint64_t NextKeyOfMember(Member& m, std::uint8_t* keyOut);
// FindKeyInTree followed by the key-position update of the find calls.
std::uint64_t FindKeyAndPosition(Member& m, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut);

// The work of AddKey and DeleteKey; the error number.
int AddKeyToTree(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options);
int DeleteKeyFromTree(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options);

// Encodes the entry (key, position) into the node at its cursor; `place`
// is the search that found the insertion place (its comparisons decide the
// prefix of the new entry and of the one behind it).
int InsertExpandedEntry(Member& m, Node& node, NodeSearchResult place, const std::uint8_t* key,
                        std::uint64_t position);
// Inserts into the node locked and placed by MoveRightAlongLevel (`place`),
// splitting it, and its parents in turn, as needed.
int InsertIntoNode(Member& m, NodeBuffer* buffer, NodeSearchResult place, const std::uint8_t* key,
                   std::uint64_t position, int splitMode, std::uint64_t rootSeen);
// 1 when the removed entry was the last one, 0 otherwise, -1 on error.
int RemoveEntryAtCursor(Member& m, Node& node);
int AdjustActiveCount(Member& m, std::int64_t delta);

}  // namespace idx
