// The state and the steps of one verification of a file set (verify.h says
// what is checked), shared by the files that hold the steps, each by what it
// checks:
//
//   verify_headers.cpp       the headers, their ends and the fields that decide
//                            how a file is read, and the resource chains
//   verify_delete_stack.cpp  the data file's delete stack
//   verify_trees.cpp         the index trees, node by node and level by level
//   verify_records.cpp       the physical walk and the records against the keys
//   verify.cpp               the order of the steps, the open of the set
//
// Internal to the verification; nothing outside isam/verify*.cpp includes it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/key_value.h"
#include "index/node_format.h"
#include "index/storage_access.h"
#include "isam/instance.h"
#include "isam/isam_definition.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/schema.h"
#include "isam/verify.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam::verify_detail {

using storage::FileControlBlock;
using storage::HeaderPos;

inline constexpr std::size_t kChunkBytes = 256 * 1024;
inline constexpr std::uint64_t kIndexBlockBytes = 16384;  // index file read in blocks of this size
inline constexpr std::size_t kSlotHeadBytes = 10;         // marker, allocated and data length of a resource
inline constexpr std::size_t kResourceKeyBytes = 8;
inline constexpr std::uint64_t kAllOnes32 = 0xFFFFFFFFu;
inline constexpr std::uint64_t kDarKey = std::uint64_t{11} << 32;  // "FC!DAR": type 11, number 0

inline std::string Number(std::uint64_t v) { return std::to_string(v); }

// A count and two sums of the hashes of (key, position): the same for the
// records' keys and the tree's entries when the index holds exactly the keys
// of its records.
struct KeySums {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  std::uint64_t mixed = 0;
  bool operator==(const KeySums&) const = default;
};

inline std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Every byte of the key goes into the hash once or twice: whole words from
// the front, then the last word read where it ends (overlapping the one
// before when the length is no multiple of 8); shorter keys the same way
// with 4-byte halves or single bytes. With the length in the seed, two keys
// of one length that differ in any byte give different words.
inline void AddKey(KeySums& s, const std::uint8_t* key, int length, std::uint64_t position) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = (position ^ static_cast<std::uint64_t>(length) << 56) * kMultiplier;
  std::uint64_t last = 0;
  auto step = [&h](const std::uint8_t* word) {
    h = (h ^ le::Load64(word)) * kMultiplier;
    h = (h << 31) | (h >> 33);
  };
  if (length >= 8) {
    const std::uint8_t* const lastWord = key + length - 8;
    const std::uint8_t* p = key;
    for (; lastWord - p > 8; p += 16) {  // two words at a time while both lie before the last
      step(p);
      step(p + 8);
    }
    if (p < lastWord) step(p);
    last = le::Load64(lastWord);
  } else if (length >= 4) {
    last = le::Load32(key) | static_cast<std::uint64_t>(le::Load32(key + length - 4)) << 32;
  } else if (length > 0) {
    last = key[0] | static_cast<std::uint64_t>(key[length / 2]) << 8 |
           static_cast<std::uint64_t>(key[length - 1]) << 16;
  }
  h = Mix(h ^ last);
  ++s.count;
  s.sum += h;
  s.mixed ^= Mix(h + 0x2545F4914F6CDD1Dull);
}

// One index of the set as the checks see it.
struct IndexUnderCheck {
  int file = -1;
  std::size_t host = 0;  // which index file of the set holds its nodes (SetCheck's hosts)
  int number = 0;        // 0-based within the set
  std::string label;
  idx::Member member;
  bool usable = false;
  KeySums fromRecords;
  KeySums fromTree;
  bool mismatched = false;
  std::vector<std::uint64_t> found;  // bit per data slot: the slot's key was found in the tree
  // BuildKey's plan of the index (null: BuildKey itself) and its key length,
  // under schema generation planGeneration (0: not asked yet).
  const KeyPlan* plan = nullptr;
  std::size_t planKeyLength = 0;
  std::uint64_t planGeneration = 0;
};

// The entries of one node: key e at first + e * stride, its record (leaf)
// or child (non-leaf) at positions[e]. The keys of an uncompressed node are
// read where they stand in its image; a compressed node's are expanded into
// `keys`, side by side.
struct NodeView {
  idx::Node node;
  std::vector<std::uint8_t> keys;
  const std::uint8_t* first = nullptr;
  std::size_t stride = 0;
  std::vector<std::uint64_t> positions;
  const std::uint8_t* Key(int e) const { return first + static_cast<std::size_t>(e) * stride; }
};

// A callable passed down a walk without a copy or an allocation (the walks
// call it for every record or entry).
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F&& f)  // NOLINT: converts from any callable, as a lambda argument
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A live record of the physical walk: its position, bytes and 0-based number;
// false stops the walk.
using LiveRecordFn = FunctionRef<bool(std::uint64_t, std::span<const std::uint8_t>, std::int64_t)>;
// A leaf entry of a tree walk: its key, record position and node position.
using LeafEntryFn = FunctionRef<void(const std::uint8_t*, std::uint64_t, std::uint64_t)>;
// A record missing keys: its position, 0-based number and the indexes (bits).
using MissingRecordFn = FunctionRef<void(std::uint64_t, std::int64_t, std::uint32_t)>;

class SetCheck {
 public:
  // One index file of the set: several indexes may share it.
  struct IndexHost {
    FileControlBlock* fcb = nullptr;
    std::string name;
    std::uint64_t end = 0;  // logical end, within the file
    std::uint64_t headersEnd = 0;
    std::uint64_t nodeSlots = 0;
    std::uint32_t nodsiz = 0;
  };

  SetCheck(bool strict, std::size_t maxFindings, VerifyReport& report)
      : strict_(strict),
        max_(maxFindings),
        report_(report),
        indexBlocks_(std::max<std::size_t>(CheckReadBytes() / kIndexBlockBytes, 1)) {}

  // Takes the set open under data file number d with `indexCount` indexes.
  void Start(int d, int indexCount, const IsamFileSpec& spec);

  // Nothing more to look for: as many findings as were asked for, or, in a
  // check that stops at the first tree it cannot read, such a tree met.
  bool Full() const {
    return (max_ != 0 && report_.findingCount >= max_) || (stopAtUnreadable_ && unreadable_.has_value());
  }

  void Finding(std::string text, const std::string& file, std::uint64_t position) {
    if (!strict_ || muted_) return;
    ++report_.findingCount;
    if (report_.findings.size() < max_) report_.findings.push_back({std::move(text), file, position});
  }

  // What keeps the tree of `ix` from being read whole (a node link out of
  // the file, a node that cannot be read or decoded, a loop, more levels
  // than a tree can have, a member header that does not fit its nodes): a
  // finding, and the first one met in a walk of its own is kept, also in a
  // check that is not strict, as Unreadable().
  void TreeFault(const IndexUnderCheck& ix, const std::string& text, const std::string& file,
                 std::uint64_t position) {
    std::string full = ix.label + ": " + text;
    if (!muted_ && !unreadable_) unreadable_ = VerifyFinding{full, file, position};
    Finding(std::move(full), file, position);
  }
  const std::optional<VerifyFinding>& Unreadable() const { return unreadable_; }
  // The walks end at the first tree fault (Full()).
  void StopAtUnreadable() { stopAtUnreadable_ = true; }

  // ---- data file ----------------------------------------------------------

  void CheckDataHeader();

  // The fields that decide how the rest of a file is read, from the bytes on
  // the disk (not from the open's image, which was read as they say): the
  // header's size (an extended header, xtmode at 98, is 512 bytes only with
  // defmsk bit 0x100 at 100, and carries the bits 0x900 together), the
  // extended mode's two copies (xtmode, xmode32 at 176, which says whether
  // positions are 8 bytes wide), and the byte order, alignment and pointer
  // width (flavor, algmnt, ptrwid at 61..63). A mask that lost 0x100 makes
  // the header read as 256 bytes: "FC!DAR"'s position (darpos, 392) and the
  // index fields behind 256 then read as 0.
  void CheckHeaderForm(FileControlBlock& fcb, std::uint64_t fileSize, const std::string& name,
                       std::uint64_t at);

  static std::string Hex(std::uint64_t v);

  // The logical end inside the physical end, and the physical end (the last
  // byte the file was extended to) inside the file.
  void CheckEnds(const storage::HeaderImage& h, std::uint64_t fileSize, const std::string& name);

  // The resource chain of a file from its anchor; the positions met, in chain order.
  void CheckResourceChain(FileControlBlock& fcb, std::uint64_t unit, std::uint64_t first, std::uint64_t end,
                          std::vector<std::uint64_t>& positions);

  void CheckDeleteStack();

  bool IsSlot(std::uint64_t pos) const {
    return datlen_ != 0 && pos >= slotStart_ && pos <= dataEnd_ && datlen_ - 1 <= dataEnd_ - pos &&
           (pos - slotStart_) % datlen_ == 0;
  }
  std::uint64_t SlotNumber(std::uint64_t pos) const { return (pos - slotStart_) / datlen_; }

  // The physical walk in the order of FirstIsamRecord / NextIsamRecord: `live`
  // gets each live record with its position and 0-based number. Answers false
  // when the walk had to stop before the logical end.
  bool WalkRecords(bool counting, LiveRecordFn live);

  // The keys of every live record, added up per index.
  bool SumRecordKeys();

  // The key of `record` (at `pos`) in `ix` into keyBuffer_, as BuildKey
  // builds it: through the index's key plan where that answers, else by
  // BuildKey, which then gives the answer and its error.
  IsamError RecordKey(IndexUnderCheck& ix, std::span<const std::uint8_t> record, std::uint64_t pos,
                      int& length);

  static std::uint64_t ErrorOf() {
    const IsamError e = storage::Core().errorCode;
    return static_cast<std::uint64_t>(e < 0 ? -e : e);
  }

  // ---- index file ---------------------------------------------------------

  // Each index file of the set is checked once (its header, logical end,
  // clean-close marker and resource chain); every index then reads its
  // nodes from the file that holds it.
  bool OpenIndexes();

  void CheckIndexHost(FileControlBlock& host, IndexHost& state);

  std::uint64_t MemberHeaderPosition(const IndexUnderCheck& ix) const;

  bool IsNodePosition(std::uint64_t pos) const;

  // Reads and expands the node at `pos` of index `ix`; false after a finding.
  bool ReadNode(IndexUnderCheck& ix, std::uint64_t pos, NodeView& v, std::uint64_t from);

  // Bytes of the index file inside its logical end, through a few blocks
  // read whole: nodes near each other are read with one transfer. A block
  // is read whole only when the read before that missed fell into it or
  // into the block before it; else only the bytes asked for are read. A
  // walk in key order through a large tree built in random order finds
  // each leaf in a block of its own, and reading the whole block for it
  // would move 16 times the bytes.
  bool ReadIndexBytes(std::uint64_t pos, std::span<std::uint8_t> out);

  bool CheckNode(IndexUnderCheck& ix, NodeView& v);

  bool BadEntries(IndexUnderCheck& ix, std::uint64_t pos);

  // Walks the tree of `ix` level by level, each node once as the child of
  // the entry that points at it; `leafEntry` gets every leaf entry (key,
  // record position, node position) in key order. With `structure` the shape
  // is judged; without, only what cannot be read is a finding.
  void WalkTree(IndexUnderCheck& ix, bool structure, LeafEntryFn leafEntry);

  // The keys of every tree, added up per index; `structure` also checks the
  // trees' shape on the way. A tree that cannot be walked whole marks its
  // index mismatched.
  void SumTreeKeys(bool structure);

  // Marks each index whose records' and tree's sums differ mismatched (after
  // SumRecordKeys and SumTreeKeys, in either order).
  void CompareKeySums();

  // Goes through each mismatched index again, entry by entry: every key must
  // name a live record that builds the same key. Marks the slots found.
  void MatchEntries();

  // Every live record whose key was not found in a mismatched index. `missing`
  // gets the record's position, number and the indexes (bits) it misses.
  void MatchRecords(MissingRecordFn missing);

  std::vector<IndexUnderCheck>& Indexes() { return indexes_; }
  const std::string& DataName() const { return dataName_; }

  void CheckResources();
  void MarkChainStart() { findingsBeforeChain_ = report_.findingCount; }

 private:
  bool strict_;
  std::size_t max_;
  VerifyReport& report_;
  FileControlBlock* data_ = nullptr;
  std::string dataName_;
  std::uint32_t datlen_ = 0;
  std::uint64_t slotStart_ = 0;
  std::uint64_t fileSize_ = 0;
  std::uint64_t dataEnd_ = 0;
  std::uint64_t slots_ = 0;
  std::uint64_t stackLength_ = 0;
  bool stackComplete_ = false;
  std::vector<std::uint64_t> chain_;
  std::vector<std::uint64_t> chainSorted_;
  bool chainComplete_ = false;
  std::uint64_t rawDarpos_ = 0;   // darpos as the data file's header bytes hold it
  std::uint64_t darInChain_ = 0;  // the position of "FC!DAR" in the chain (0: none)
  std::uint64_t findingsBeforeChain_ = 0;
  std::vector<IndexHost> hosts_;
  const IndexHost* at_ = nullptr;  // the file of the index being walked
  std::vector<IndexUnderCheck> indexes_;
  std::vector<std::uint8_t> chunk_;
  std::vector<std::uint8_t> keyBuffer_;
  std::vector<std::uint8_t> record_;
  std::vector<std::uint64_t> visited_;
  struct IndexBlock {
    std::uint64_t number = ~std::uint64_t{0};
    const IndexHost* owner = nullptr;       // blocks of all index files share the cache
    std::size_t length = 0;                 // bytes read into `bytes`
    std::unique_ptr<std::uint8_t[]> bytes;  // kIndexBlockBytes, not zeroed first
  };
  std::vector<IndexBlock> indexBlocks_;       // each block's bytes taken at its first use
  const IndexHost* lastMissOwner_ = nullptr;  // the file and block of the last read
  std::uint64_t lastMissBlock_ = 0;           // that found no block kept
  bool muted_ = false;  // a second walk of a tree: its own findings were made by the first
  std::optional<VerifyFinding> unreadable_;  // the first tree fault (TreeFault)
  bool stopAtUnreadable_ = false;
};

}  // namespace isam::verify_detail
