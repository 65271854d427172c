// Internal operations of the index trees shared by search, insertion and
// deletion (not for other layers; index.h is the public face).
#pragma once

#include <cstdint>

#include "index/index.h"
#include "index/index_state.h"
#include "index/storage_access.h"

namespace idx {

// How SearchNode looks at a node: for the exact key, for the key or its
// successor (a leaf whose high key the target passes sends it right), or for
// the entry whose subtree holds the target (inner nodes and updates).
enum class NodeSearch : char { kExact = 'E', kSuccessor = 'S', kLocate = 'L' };

// What SearchNode answers besides an entry number (1 .. nkv). The values
// are written into status-log lines as message numbers, so they stay.
inline constexpr int kSearchGoRight = -1;           // the target lies beyond this node
inline constexpr int kSearchNotHere = -2;           // no entry for it; entry tells where it would stand
inline constexpr int kSearchFreedNode = -3;         // the node was freed
inline constexpr int kSearchEntryUnreadable = -99;  // an entry could not be expanded (reported)

// The search inside one node: the entry number, or one of the kSearch
// answers above. entryOrder holds the order of the target against entry entry,
// predecessorOrder against the entry before it.
int SearchNode(Member& m, Node& node, const std::uint8_t* target, NodeSearch mode);

// Moves right from a node read for update until the target belongs there;
// null with errorCode set (-3 when a freed node was met).
NodeBuffer* MoveRightAlongLevel(Member& m, NodeBuffer* buffer, const std::uint8_t* target);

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
// search's answer.
Descent Descend(Member& m, std::uint64_t root, const std::uint8_t* target, bool pushPath,
                std::uint64_t stopAt, const char* corruptMessage, bool answerAsNumber,
                std::uint64_t& leafPosition);

std::uint64_t MemberRoot(Member& m);

int adjpath(Member& m, const std::uint8_t* target, std::uint64_t nodePosition);

// FindKeyInTree: record position found (0 = none; errorCode tells an error).
std::uint64_t FindKeyInTree(Member& m, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut);
std::uint64_t FirstKeyOfMember(Member& m, std::uint8_t* keyOut);
std::uint64_t NextKeyOfMember(Member& m, std::uint8_t* keyOut);
// FindKeyInTree followed by the key-position update of the find calls.
std::uint64_t FindKeyAndPosition(Member& m, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut);

int InsertExpandedEntry(Member& m, Node& node, const std::uint8_t* key, std::uint64_t position);
int InsertIntoNode(Member& m, NodeBuffer* buffer, const std::uint8_t* key, std::uint64_t position,
                   int splitMode, std::uint64_t rootSeen);
// 1 when the removed entry was the last one, 0 otherwise, -1 on error.
int RemoveEntryAtCursor(Member& m, Node& node);
int AdjustActiveCount(Member& m, std::int64_t delta);

}  // namespace idx
