// The verification of a file set (see verify.h for what is checked). It reads
// the files through the storage layer's positioned reads only: the data file
// in chunks of whole slots, the index nodes one by one into buffers of its
// own, never through the instance's node buffers. Nothing is written.
#include "isam/verify.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "index/key_value.h"
#include "index/node_format.h"
#include "index/storage_access.h"
#include "isam/instance.h"
#include "isam/isam_definition.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/schema.h"
#include "platform/folders.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam {
namespace {

using storage::FileControlBlock;
using storage::HeaderPos;

constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::uint64_t kIndexBlockBytes = 16384;  // index file read in blocks of this size
std::atomic<std::size_t> g_checkReadBytes{std::size_t{4} << 20};
constexpr std::size_t kSlotHeadBytes = 10;  // marker, allocated and data length of a resource
constexpr std::size_t kResourceKeyBytes = 8;
constexpr std::uint64_t kAllOnes32 = 0xFFFFFFFFu;

std::string Number(std::uint64_t v) { return std::to_string(v); }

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
  void Start(int d, int indexCount, const IsamFileSpec& spec) {
    data_ = storage::GetControlBlock(d);
    dataName_ = data_->name;
    const storage::HeaderImage& h = data_->header;
    datlen_ = h.datlen();
    slotStart_ = storage::FirstAllocation(h.Size(), datlen_);
    const std::int64_t size = storage::CurrentFileSize(*data_);
    fileSize_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    std::uint64_t end = h.Pos(HeaderPos::kNumrec);
    if (fileSize_ == 0 || end > fileSize_ - 1) {
      Finding("the file ends before its logical end (" + Number(fileSize_) + " bytes, logical end " +
                  Number(end) + ")",
              dataName_, 0);
      end = fileSize_ == 0 ? 0 : fileSize_ - 1;
    }
    dataEnd_ = end;
    slots_ = datlen_ == 0 || dataEnd_ < slotStart_ ? 0 : (dataEnd_ - slotStart_ + 1) / datlen_;
    for (int i = 0; i < indexCount; ++i) {
      IndexUnderCheck ix;
      ix.file = d + 1 + i;
      ix.number = i;
      ix.label = "index " + Number(static_cast<std::uint64_t>(i + 1));
      if (spec.indexes != nullptr && spec.indexes[i].indexName != nullptr &&
          spec.indexes[i].indexName[0] != 0) {
        ix.label.append(" (").append(spec.indexes[i].indexName).append(")");
      }
      indexes_.push_back(std::move(ix));
    }
    chunk_.resize(std::max<std::size_t>(kChunkBytes / std::max<std::uint32_t>(datlen_, 1), 1) *
                  std::max<std::uint32_t>(datlen_, 1));
    keyBuffer_.resize(kMaxKeyBytes);
    record_.resize(datlen_);
  }

  bool Full() const { return max_ != 0 && report_.findingCount >= max_; }

  void Finding(std::string text, const std::string& file, std::uint64_t position) {
    if (!strict_ || muted_) return;
    ++report_.findingCount;
    if (report_.findings.size() < max_) report_.findings.push_back({std::move(text), file, position});
  }

  // ---- data file ----------------------------------------------------------

  void CheckDataHeader() {
    const storage::HeaderImage& h = data_->header;
    if (h.updmrk() != storage::kUpdmrkClean) {
      Finding("the file was not closed cleanly", dataName_, 0);
    }
    CheckEnds(h, fileSize_, dataName_);
  }

  // The logical end inside the physical end, and the physical end (the last
  // byte the file was extended to) inside the file.
  void CheckEnds(const storage::HeaderImage& h, std::uint64_t fileSize, const std::string& name) {
    const std::uint64_t physical = h.Pos(HeaderPos::kPhyrec);
    if (h.Pos(HeaderPos::kNumrec) > physical) {
      Finding("the logical end lies beyond the physical end", name, 0);
    } else if (physical >= fileSize && h.Pos(HeaderPos::kNumrec) < fileSize) {
      Finding("the file is shorter than its physical end (" + Number(fileSize) + " bytes, physical end " +
                  Number(physical) + ")",
              name, 0);
    }
  }

  // The resource chain of a file from its anchor; the positions met, in chain order.
  void CheckResourceChain(FileControlBlock& fcb, std::uint64_t unit, std::uint64_t first, std::uint64_t end,
                          std::vector<std::uint64_t>& positions) {
    const std::string& name = fcb.host->name;
    const std::uint64_t start = fcb.header.Pos(HeaderPos::kRscpos);
    if (start == 0 || unit == 0) return;
    const bool huge = fcb.host->huge;
    const std::size_t headerBytes = huge ? storage::kResourceHeaderHuge : storage::kResourceHeaderSmall;
    const std::uint64_t limit = (end + 1) / unit + 1;
    std::array<std::uint8_t, storage::kResourceHeaderHuge + kResourceKeyBytes> head{};
    std::uint64_t pos = start;
    std::uint64_t previous = 0;
    std::uint64_t anchorBack = 0;
    std::uint64_t lastKey = 0;
    for (std::uint64_t n = 0;; ++n) {
      if (n > limit) {
        Finding("the resource chain loops", name, pos);
        return;
      }
      if (pos % unit != 0 || pos < first || pos > end || headerBytes + kResourceKeyBytes - 1 > end - pos) {
        Finding("the resource chain leads out of the file (to " + Number(pos) + ")", name, previous);
        return;
      }
      const std::span<std::uint8_t> want(head.data(), headerBytes + kResourceKeyBytes);
      if (storage::ReadAt(fcb, pos, want, storage::kIoDirect) != kErrNone) {
        Finding("a resource record cannot be read", name, pos);
        return;
      }
      if (head[0] != storage::kResourceMarkByte || head[1] != storage::kResourceMarkByte) {
        Finding("the resource chain names no resource record", name, pos);
        return;
      }
      const std::uint64_t alloc = le::Load32(head.data() + 2);
      const std::uint64_t length = le::Load32(head.data() + 6);
      std::uint64_t next = le::Load32(head.data() + 14);
      std::uint64_t back = 0;
      if (huge) {
        next |= static_cast<std::uint64_t>(le::Load32(head.data() + 18)) << 32;
        back = le::Load32(head.data() + 22) | static_cast<std::uint64_t>(le::Load32(head.data() + 26)) << 32;
      } else {
        back = le::Load32(head.data() + 18);
      }
      if (alloc == 0 || alloc % unit != 0 || alloc < headerBytes + length || alloc - 1 > end - pos) {
        Finding("a resource record has a bad length", name, pos);
        return;
      }
      const std::uint64_t key = static_cast<std::uint64_t>(le::Load32(head.data() + headerBytes)) << 32 |
                                le::Load32(head.data() + headerBytes + 4);
      if (pos == start) {
        anchorBack = back;
      } else {
        if (back != previous) Finding("a resource record's back link is wrong", name, pos);
        if (key <= lastKey) Finding("the resource chain is out of order", name, pos);
      }
      lastKey = key;
      positions.push_back(pos);
      if (next == start) {
        if (anchorBack != pos) Finding("the resource anchor's back link is wrong", name, start);
        return;
      }
      previous = pos;
      pos = next;
    }
  }

  void CheckDeleteStack() {
    const storage::HeaderImage& h = data_->header;
    std::uint64_t pos = h.Pos(HeaderPos::kDelstk);
    const bool allOnes = h.delstk() == kAllOnes32 && (!data_->huge || h.delstk2() == kAllOnes32);
    if (allOnes || datlen_ == 0) return;  // the reset form a new record repairs
    const std::size_t markLen = data_->huge ? 9 : 5;
    std::uint64_t from = 0;
    while (pos != 0) {
      if (!IsSlot(pos)) {
        Finding("the delete stack leads out of the file (to " + Number(pos) + ")", dataName_, from);
        return;
      }
      if (stackLength_ == slots_) {
        Finding("the delete stack loops", dataName_, pos);
        return;
      }
      std::array<std::uint8_t, 9> mark{};
      if (storage::ReadAt(*data_, pos, std::span(mark.data(), markLen), storage::kIoDirect) != kErrNone) {
        Finding("a deleted slot cannot be read", dataName_, pos);
        return;
      }
      if (mark[0] != storage::kDeleteMark) {
        Finding("the delete stack names a slot that is not deleted", dataName_, pos);
        return;
      }
      ++stackLength_;
      from = pos;
      pos = le::Load32(mark.data() + 1);
      if (data_->huge) pos |= static_cast<std::uint64_t>(le::Load32(mark.data() + 5)) << 32;
    }
    stackComplete_ = true;
  }

  bool IsSlot(std::uint64_t pos) const {
    return datlen_ != 0 && pos >= slotStart_ && pos <= dataEnd_ && datlen_ - 1 <= dataEnd_ - pos &&
           (pos - slotStart_) % datlen_ == 0;
  }
  std::uint64_t SlotNumber(std::uint64_t pos) const { return (pos - slotStart_) / datlen_; }

  // The physical walk in the order of FirstIsamRecord / NextIsamRecord: `live`
  // gets each live record with its position and 0-based number. Answers false
  // when the walk had to stop before the logical end.
  template <class Live>
  bool WalkRecords(bool counting, Live&& live) {
    if (datlen_ == 0) return true;
    std::uint64_t pos = slotStart_;
    std::uint64_t bufferStart = 0;
    std::size_t bufferBytes = 0;
    std::int64_t ordinal = 0;
    std::uint64_t deleted = 0;
    std::size_t nextResource = 0;
    while (pos <= dataEnd_ && datlen_ - 1 <= dataEnd_ - pos) {
      const std::uint64_t want =
          std::min<std::uint64_t>(std::max<std::uint64_t>(datlen_, kSlotHeadBytes), dataEnd_ - pos + 1);
      if (pos < bufferStart || pos + want > bufferStart + bufferBytes) {
        const std::uint64_t left = dataEnd_ - pos + 1;
        bufferBytes = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), left));
        bufferStart = pos;
        if (storage::ReadAt(*data_, pos, std::span(chunk_.data(), bufferBytes), storage::kIoDirect) !=
            kErrNone) {
          Finding("the data file cannot be read", dataName_, pos);
          return false;
        }
      }
      const std::uint8_t* slot = chunk_.data() + (pos - bufferStart);
      if (slot[0] == storage::kResourceMarkByte && slot[1] == storage::kResourceMarkByte) {
        const std::uint64_t header =
            data_->huge ? storage::kResourceHeaderHuge : storage::kResourceHeaderSmall;
        const bool whole = bufferStart + bufferBytes - pos >= kSlotHeadBytes;
        const std::uint64_t alloc = whole ? le::Load32(slot + 2) : 0;
        const std::uint64_t length = whole ? le::Load32(slot + 6) : 0;
        if (!whole || alloc < datlen_ || alloc < header || alloc % datlen_ != 0 ||
            alloc - 1 > dataEnd_ - pos || length > alloc - header) {
          Finding("a resource record has a bad length: the records behind it cannot be reached", dataName_,
                  pos);
          return false;
        }
        if (counting) {
          // The chain is sorted by key, the walk by position.
          if (!std::binary_search(chainSorted_.begin(), chainSorted_.end(), pos)) {
            Finding("a resource record is not in the resource chain", dataName_, pos);
          }
          ++nextResource;
        }
        pos += alloc;
        continue;
      }
      if (slot[0] == storage::kDeleteMark) {
        ++deleted;
      } else {
        if (!live(pos, std::span<const std::uint8_t>(slot, datlen_), ordinal)) return false;
        ++ordinal;
      }
      pos += datlen_;
    }
    if (counting) {
      report_.records = static_cast<std::uint64_t>(ordinal);
      const std::uint64_t active = data_->header.Pos(HeaderPos::kActcnt);
      if (active != static_cast<std::uint64_t>(ordinal)) {
        Finding("the header counts " + Number(active) + " live records, the file holds " +
                    Number(static_cast<std::uint64_t>(ordinal)),
                dataName_, 0);
      }
      if (stackComplete_ && deleted != stackLength_) {
        Finding(
            "the file holds " + Number(deleted) + " deleted slots, the delete stack " + Number(stackLength_),
            dataName_, data_->header.Pos(HeaderPos::kDelstk));
      }
      if (nextResource != chainSorted_.size() && chainComplete_) {
        Finding("the resource chain holds " + Number(chainSorted_.size()) + " resources, the file " +
                    Number(nextResource),
                dataName_, data_->header.Pos(HeaderPos::kRscpos));
      }
    }
    return true;
  }

  // The keys of every live record, added up per index.
  bool SumRecordKeys() {
    return WalkRecords(true, [&](std::uint64_t pos, std::span<const std::uint8_t> record, std::int64_t) {
      for (IndexUnderCheck& ix : indexes_) {
        if (!ix.usable) continue;
        int length = 0;
        if (RecordKey(ix, record, pos, length) != kErrNone) {
          Finding("the key of a record in " + ix.label + " cannot be built: error " + Number(ErrorOf()),
                  dataName_, pos);
          ix.mismatched = true;
          continue;
        }
        if (length > 0) AddKey(ix.fromRecords, keyBuffer_.data(), ix.member.ki.keylen, pos);
      }
      return !Full();
    });
  }

  // The key of `record` (at `pos`) in `ix` into keyBuffer_, as BuildKey
  // builds it: through the index's key plan where that answers, else by
  // BuildKey, which then gives the answer and its error.
  IsamError RecordKey(IndexUnderCheck& ix, std::span<const std::uint8_t> record, std::uint64_t pos,
                      int& length) {
    const std::uint64_t generation = SchemaGeneration();
    if (ix.planGeneration != generation) {
      ix.plan = IndexKeyPlan(static_cast<std::int16_t>(ix.file), ix.planKeyLength);
      ix.planGeneration = generation;
    }
    if (ix.plan != nullptr &&
        AssemblePlannedKey(*ix.plan, record, pos,
                           std::span(keyBuffer_.data(), std::min(keyBuffer_.size(), ix.planKeyLength)),
                           length)) {
      return kErrNone;
    }
    return BuildKey(static_cast<std::int16_t>(ix.file), record, pos, keyBuffer_, length);
  }

  static std::uint64_t ErrorOf() {
    const IsamError e = storage::Core().errorCode;
    return static_cast<std::uint64_t>(e < 0 ? -e : e);
  }

  // ---- index file ---------------------------------------------------------

  // Each index file of the set is checked once (its header, logical end,
  // clean-close marker and resource chain); every index then reads its
  // nodes from the file that holds it.
  bool OpenIndexes() {
    if (indexes_.empty()) return true;
    for (IndexUnderCheck& ix : indexes_) {
      FileControlBlock* member = storage::GetControlBlock(ix.file);
      if (member == nullptr) {
        Finding(ix.label + ": the index is not open", dataName_, 0);
        return false;
      }
      FileControlBlock* host = member->host;
      auto known =
          std::find_if(hosts_.begin(), hosts_.end(), [&](const IndexHost& h) { return h.fcb == host; });
      ix.host = static_cast<std::size_t>(known - hosts_.begin());
      if (known == hosts_.end()) {
        hosts_.emplace_back();
        CheckIndexHost(*host, hosts_.back());
      }
    }
    for (IndexUnderCheck& ix : indexes_) {
      if (idx::OpenMember(ix.file, ix.member) != 0) {
        Finding(ix.label + ": its header holds key parameters that do not fit its nodes",
                hosts_[ix.host].name, MemberHeaderPosition(ix));
        ix.mismatched = true;
        continue;
      }
      ix.usable = true;
    }
    at_ = &hosts_.front();
    return true;
  }

  void CheckIndexHost(FileControlBlock& host, IndexHost& state) {
    state.fcb = &host;
    state.name = host.name;
    const storage::HeaderImage& h = host.header;
    const std::int64_t size = storage::CurrentFileSize(host);
    const std::uint64_t fileSize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    std::uint64_t end = h.Pos(HeaderPos::kNumrec);
    if (fileSize == 0 || end > fileSize - 1) {
      Finding("the file ends before its logical end (" + Number(fileSize) + " bytes, logical end " +
                  Number(end) + ")",
              state.name, 0);
      end = fileSize == 0 ? 0 : fileSize - 1;
    }
    state.end = end;
    CheckEnds(h, fileSize, state.name);
    if (h.updmrk() != storage::kUpdmrkClean) {
      Finding("the file was not closed cleanly", state.name, 0);
    }
    state.nodsiz = host.nodeSize;
    state.headersEnd = (static_cast<std::uint64_t>(h.mbrcnt()) + 1) * (h.HasExtHeader() ? 512u : 128u);
    state.nodeSlots = state.nodsiz == 0 ? 0 : (state.end + 1) / state.nodsiz;
    if (state.nodsiz != 0) {
      std::vector<std::uint64_t> anchor;
      CheckResourceChain(host, state.nodsiz, state.headersEnd, state.end, anchor);
    }
  }

  std::uint64_t MemberHeaderPosition(const IndexUnderCheck& ix) const {
    const FileControlBlock* m = storage::GetControlBlock(ix.file);
    return m == nullptr ? 0 : m->header.Pos(HeaderPos::kHdrloc);
  }

  bool IsNodePosition(std::uint64_t pos) const {
    const IndexHost& h = *at_;
    return h.nodsiz != 0 && pos >= h.headersEnd && pos % h.nodsiz == 0 && pos <= h.end &&
           h.nodsiz - 1 <= h.end - pos;
  }

  // Reads and expands the node at `pos` of index `ix`; false after a finding.
  bool ReadNode(IndexUnderCheck& ix, std::uint64_t pos, NodeView& v, std::uint64_t from) {
    const idx::KeyInfo& ki = ix.member.ki;
    if (!IsNodePosition(pos)) {
      Finding(ix.label + ": a node link leads out of the file (to " + Number(pos) + ")", at_->name, from);
      return false;
    }
    idx::Node& n = v.node;
    n.image.resize(static_cast<std::size_t>(idx::NodeImageSize(ki.nodsiz)));
    if (!ReadIndexBytes(pos, std::span(n.image.data(), static_cast<std::size_t>(ki.nodsiz)))) {
      Finding(ix.label + ": a node cannot be read", at_->name, pos);
      return false;
    }
    n.position = pos;
    idx::DecodeNodeHeader(n, ki.huge);
    return CheckNode(ix, v);
  }

  // Bytes of the index file inside its logical end, through a few blocks
  // read whole: nodes near each other are read with one transfer. A block
  // is read whole only when the read before that missed fell into it or
  // into the block before it; else only the bytes asked for are read. A
  // walk in key order through a large tree built in random order finds
  // each leaf in a block of its own, and reading the whole block for it
  // would move 16 times the bytes.
  bool ReadIndexBytes(std::uint64_t pos, std::span<std::uint8_t> out) {
    if (out.empty() || pos > at_->end || out.size() - 1 > at_->end - pos) return false;
    const std::uint64_t block = pos / kIndexBlockBytes;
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
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(kIndexBlockBytes, at_->end - start + 1));
      if (!b.bytes) b.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kIndexBlockBytes);
      b.number = ~std::uint64_t{0};
      if (storage::ReadAt(*at_->fcb, start, std::span(b.bytes.get(), length), storage::kIoDirect) !=
          kErrNone) {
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

  bool CheckNode(IndexUnderCheck& ix, NodeView& v) {
    const idx::KeyInfo& ki = ix.member.ki;
    idx::Node& n = v.node;
    const std::uint64_t pos = n.position;
    if (idx::IsFreedNode(n)) {
      Finding(ix.label + ": the tree holds a freed node", at_->name, pos);
      return false;
    }
    if (n.nodmbr != (ki.mbrnum & 0xFF)) {
      Finding(ix.label + ": the tree holds a node of another index", at_->name, pos);
      return false;
    }
    if (n.leafflg > 1) {
      Finding(ix.label + ": a node is neither leaf nor non-leaf", at_->name, pos);
      return false;
    }
    idx::SetNodeKind(n, ki, n.leafflg == 1);
    const int entry = ki.UncompressedEntry(n.leaf);
    if (n.nbytes > n.capacity || n.nkv > n.entryLimit || n.nkv < 0 ||
        (!ki.Compressed() && n.nbytes != n.nkv * entry) || (!n.leaf && n.nkv == 0) ||
        (ki.Compressed() && (n.nkv == 0) != (n.nbytes == 0)) || (!n.leaf && n.numexc != 0)) {
      Finding(ix.label + ": a node's counts are damaged (" + Number(static_cast<std::uint64_t>(n.nkv)) +
                  " keys, " + Number(static_cast<std::uint64_t>(n.nbytes)) + " bytes)",
              at_->name, pos);
      return false;
    }
    const std::size_t keylen = static_cast<std::size_t>(ki.keylen);
    v.positions.resize(static_cast<std::size_t>(n.nkv));
    const std::uint8_t* area = n.image.data() + ki.hdrsize;
    const int lead = n.leadPos ? ki.pntsiz : 0;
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
      if (off + lead + ki.CountBytes() > n.nbytes) return BadEntries(ix, pos);
      const std::uint64_t leading = lead != 0 ? idx::LoadEntryPosition(area + off, ki.huge) : 0;
      int q = off + lead;
      if (ki.prefix) p = area[q++] * ki.unit;
      if (ki.pad) d = area[q++] * ki.unit;
      if (p + d > ki.kls || (e == 0 && p != 0) || (ki.pad && e > 0 && p > ki.kls - previousPad)) {
        return BadEntries(ix, pos);
      }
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
    if (off != n.nbytes) return BadEntries(ix, pos);
    return true;
  }

  bool BadEntries(IndexUnderCheck& ix, std::uint64_t pos) {
    Finding(ix.label + ": a node's keys cannot be read", at_->name, pos);
    return false;
  }

  // The order of the keys of node `v`, the child of the entry `upper` (the
  // key before the node on its level `lower`, null for none), and the links
  // and high key that the entry and the level decide. `shape` gets the first
  // fault of the keys, if any, as a walk key by key would meet it: for each
  // key in turn, out of order with the key before it, else above `upper`.
  template <class Shape>
  static void JudgeNode(const idx::KeyInfo& ki, const NodeView& v, const std::uint8_t* upper,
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
      if (overUpper < unordered) {
        shape("a node holds a key above the key that points at it", pos);
      } else if (unordered < n.nkv) {
        shape(unordered > 0 ? "keys out of order in a node"
                            : "a node's first key is not above the key before it",
              pos);
      }
    }
    if (n.leaf) {
      const std::uint8_t* highKey = n.image.data() + ki.hdrsize + ki.maxlfb;
      if (std::memcmp(highKey, upper, keylen) != 0)
        shape("a leaf's high key differs from the key that points at it", pos);
      if (n.predsr != expectedPred) shape("a leaf's left link is wrong", pos);
      // Ascending keys hold one above the high key when the last one is.
      bool overHigh = false;
      if (unordered == n.nkv) {
        overHigh = n.nkv > 0 && above(v.Key(n.nkv - 1), highKey);
      } else {
        for (int e = 0; e < n.nkv && !overHigh; ++e) overHigh = above(v.Key(e), highKey);
      }
      if (overHigh) shape("a leaf holds a key above its high key", pos);
    } else {
      if (n.predsr != 0) shape("a non-leaf node has a left link", pos);
      if (n.nkv > 0 && std::memcmp(v.Key(n.nkv - 1), upper, keylen) != 0) {
        shape("a node's last key differs from the key that points at it", pos);
      }
    }
  }

  // Walks the tree of `ix` level by level, each node once as the child of
  // the entry that points at it; `leafEntry` gets every leaf entry (key,
  // record position, node position) in key order. With `structure` the shape
  // is judged; without, only what cannot be read is a finding.
  template <class LeafEntry>
  void WalkTree(IndexUnderCheck& ix, bool structure, LeafEntry&& leafEntry) {
    const idx::KeyInfo& ki = ix.member.ki;
    const FileControlBlock* mfcb = storage::GetControlBlock(ix.file);
    const storage::HeaderImage& mh = mfcb->header;
    const std::uint64_t headerPos = mh.Pos(HeaderPos::kHdrloc);
    const std::uint64_t root = mh.Pos(HeaderPos::kRootnd);
    const std::uint64_t active = mh.Pos(HeaderPos::kActcnt);
    const std::size_t keylen = static_cast<std::size_t>(ki.keylen);
    const bool judge = structure && strict_;
    at_ = &hosts_[ix.host];
    auto shape = [&](const std::string& text, std::uint64_t pos) {
      if (judge) Finding(ix.label + ": " + text, at_->name, pos);
    };
    if (root == 0) {
      if (active != 0) shape("the header counts " + Number(active) + " keys in an empty tree", headerPos);
      return;
    }
    visited_.assign(static_cast<std::size_t>((at_->nodeSlots + 64) / 64), 0);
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
      if (IsNodePosition(pos)) {
        std::uint64_t& word = visited_[static_cast<std::size_t>(pos / at_->nodsiz / 64)];
        const std::uint64_t bit = std::uint64_t{1} << (pos / at_->nodsiz % 64);
        if ((word & bit) != 0) {
          Finding(ix.label + ": a node is reached twice (the tree loops)", at_->name, from);
          return false;
        }
        word |= bit;
      }
      if (!ReadNode(ix, pos, v, from)) return false;
      if (judge) JudgeNode(ki, v, upper, hasLower ? lower.data() : nullptr, expectedPred, shape);
      return true;
    };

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
      if (levels >= idx::kMaxPathDepth + 1) {
        shape("the tree has more levels than a tree can have", root);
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
    if (!complete || Full()) return;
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

  // The keys of every tree, added up per index; `structure` also checks the
  // trees' shape on the way.
  void SumTreeKeys(bool structure) {
    for (IndexUnderCheck& ix : indexes_) {
      if (!ix.usable || Full()) continue;
      WalkTree(ix, structure, [&](const std::uint8_t* key, std::uint64_t pos, std::uint64_t) {
        AddKey(ix.fromTree, key, ix.member.ki.keylen, pos);
      });
      if (!(ix.fromTree == ix.fromRecords)) ix.mismatched = true;
    }
  }

  // Goes through each mismatched index again, entry by entry: every key must
  // name a live record that builds the same key. Marks the slots found.
  void MatchEntries() {
    std::vector<std::uint8_t>& record = record_;
    for (IndexUnderCheck& ix : indexes_) {
      if (!ix.mismatched || Full()) continue;
      ix.found.assign(static_cast<std::size_t>(slots_ / 64 + 1), 0);
      if (!ix.usable) continue;
      const int keylen = ix.member.ki.keylen;
      muted_ = true;
      WalkTree(ix, false, [&](const std::uint8_t* key, std::uint64_t pos, std::uint64_t node) {
        if (Full()) return;
        muted_ = false;
        struct Remute {
          bool& flag;
          ~Remute() { flag = true; }
        } remute{muted_};
        if (!IsSlot(pos)) {
          Finding(ix.label + ": a key names no record slot (" + Number(pos) + ")", at_->name, node);
          return;
        }
        if (storage::ReadAt(*data_, pos, std::span(record.data(), record.size()), storage::kIoDirect) !=
            kErrNone) {
          Finding(ix.label + ": the record of a key cannot be read", dataName_, pos);
          return;
        }
        if (storage::HasReservedMark(record)) {
          Finding(ix.label + ": a key names a slot that holds no record (" + Number(pos) + ")", at_->name,
                  node);
          return;
        }
        int length = 0;
        if (RecordKey(ix, record, pos, length) != kErrNone || length == 0 ||
            std::memcmp(keyBuffer_.data(), key, static_cast<std::size_t>(keylen)) != 0) {
          Finding(ix.label + ": a key does not match its record (" + Number(pos) + ")", at_->name, node);
          return;
        }
        std::uint64_t& word = ix.found[static_cast<std::size_t>(SlotNumber(pos) / 64)];
        const std::uint64_t bit = std::uint64_t{1} << (SlotNumber(pos) % 64);
        if ((word & bit) != 0) {
          Finding(ix.label + ": a record has two keys (" + Number(pos) + ")", at_->name, node);
          return;
        }
        word |= bit;
      });
      muted_ = false;
    }
  }

  // Every live record whose key was not found in a mismatched index. `missing`
  // gets the record's position, number and the indexes (bits) it misses.
  template <class Missing>
  void MatchRecords(Missing&& missing) {
    if (std::none_of(indexes_.begin(), indexes_.end(),
                     [](const IndexUnderCheck& ix) { return ix.mismatched; })) {
      return;
    }
    WalkRecords(false, [&](std::uint64_t pos, std::span<const std::uint8_t> record, std::int64_t ordinal) {
      std::uint32_t bits = 0;
      for (IndexUnderCheck& ix : indexes_) {
        if (!ix.mismatched || ix.found.empty()) continue;
        const std::uint64_t slot = SlotNumber(pos);
        if ((ix.found[static_cast<std::size_t>(slot / 64)] >> (slot % 64) & 1) != 0) continue;
        int length = 0;
        if (ix.usable && RecordKey(ix, record, pos, length) == kErrNone && length == 0) {
          continue;  // the index holds no key for this record
        }
        bits |= std::uint32_t{1} << ix.number;
      }
      if (bits != 0) missing(pos, ordinal, bits);
      return !Full();
    });
  }

  std::vector<IndexUnderCheck>& Indexes() { return indexes_; }
  const std::string& DataName() const { return dataName_; }

  void CheckResources() {
    CheckResourceChain(*data_, datlen_, slotStart_, dataEnd_, chain_);
    chainSorted_ = chain_;
    std::sort(chainSorted_.begin(), chainSorted_.end());
    chainComplete_ = !chain_.empty() && report_.findingCount == findingsBeforeChain_;
  }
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
};

const char* OpenMeaning(IsamError err) {
  switch (err) {
    case kErrFileNotFound:
      return "the file does not exist";
    case kErrBadHeader:
      return "its header is damaged";
    case kErrNotClosed:
      return "it was not closed cleanly";
    case kErrBadMember:
      return "its member count is damaged";
    case kErrShortRead:
      return "the file is shorter than its header says";
    case kErrNodeSizeTooBig:
      return "its node size is larger than this engine reads";
    case kErrMemberCountMismatch:
      return "the index file holds another number of indexes than the definition";
    case kErrKeyAttributesDiffer:
      return "an index differs from the definition";
    case kErrCorruptIndex:
      return "an index is damaged";
    default:
      return nullptr;
  }
}

std::string OpenFailure(const char* what, IsamError err) {
  std::string text = std::string(what) + ": error " + std::to_string(err);
  if (const char* m = OpenMeaning(err)) text.append(" (").append(m).append(")");
  return text;
}

std::uint16_t ReadOnlyMode(SetHolders holders) {
  return holders == SetHolders::kHeldAlone ? storage::kModeReadOnly | storage::kModeHeldAlone
                                           : storage::kModeReadOnly;
}

// The modes a stored or given definition is opened with for reading: never
// shared, read-only, held alone or not as asked.
std::uint16_t ReadingMode(std::uint16_t mode, SetHolders holders) {
  return static_cast<std::uint16_t>((mode & ~storage::kModeShared & ~storage::kModeHeldAlone) |
                                    ReadOnlyMode(holders));
}

}  // namespace

std::string DescribeFinding(const VerifyFinding& finding) {
  return finding.text + " (" + finding.file + " at " + std::to_string(finding.position) + ")";
}

void SetCheckReadBytes(std::size_t bytes) { g_checkReadBytes.store(bytes); }
std::size_t CheckReadBytes() { return g_checkReadBytes.load(); }

void VerifyFileSet(const char* name, VerifyReport& report, std::size_t maxFindings, SetHolders holders) {
  const std::uint16_t readOnlyOpen =
      static_cast<std::uint16_t>(ReadOnlyMode(holders) | storage::kModeIgnoreMarker);
  const std::string base = name != nullptr ? name : "";
  const std::string dataFile = base + ".dat";
  auto finding = [&](std::string text, const std::string& file, std::uint64_t pos) {
    ++report.findingCount;
    if (report.findings.size() < maxFindings) report.findings.push_back({std::move(text), file, pos});
  };

  IsamFileSpec dataOnly{};
  dataOnly.fileName = base.c_str();
  dataOnly.fileNumber = -1;
  dataOnly.dataFileMode = readOnlyOpen;
  if (const IsamError e = OpenIFile(&dataOnly)) {
    finding(OpenFailure("the data file cannot be opened", e), dataFile, 0);
    return;
  }
  std::vector<std::uint8_t> image;
  StoredFileSet stored;
  const IsamError read = ReadDefinitionSlot(dataOnly.openFileNumber, kSlotFileSet, image);
  const bool decoded = read == kErrNone && !image.empty() && DecodeFileSetImage(image, stored) == kErrNone;
  CloseIsamFiles(&dataOnly);
  if (!decoded) {
    finding("no readable file-set definition (\"FC!DEF\"): the indexes cannot be checked", dataFile, 0);
    return;
  }
  IsamFileSpec full = stored.spec;
  full.fileName = base.c_str();
  full.fileNumber = -1;
  full.openFileNumber = -1;
  full.dataFileMode = static_cast<std::uint16_t>(
      ReadingMode(static_cast<std::uint16_t>(full.dataFileMode & ~kModeNoDefinitionResource), holders) |
      storage::kModeIgnoreMarker);
  full.indexFileMode =
      static_cast<std::uint16_t>(ReadingMode(full.indexFileMode, holders) | storage::kModeIgnoreMarker);
  if (const IsamError e = OpenIFile(&full)) {
    const int failed = IsamErrorFile();
    finding(OpenFailure("the set cannot be opened with its indexes", e),
            failed > 0 && failed != full.openFileNumber ? base + ".idx" : dataFile, 0);
    return;
  }

  SetCheck check(true, maxFindings, report);
  check.Start(full.openFileNumber, full.indexCount, full);
  check.CheckDataHeader();
  check.MarkChainStart();
  check.CheckResources();
  check.CheckDeleteStack();
  check.OpenIndexes();
  if (!check.Full()) check.SumRecordKeys();
  if (!check.Full()) check.SumTreeKeys(true);
  if (!check.Full()) check.MatchEntries();
  if (!check.Full()) {
    std::vector<IndexUnderCheck>& indexes = check.Indexes();
    check.MatchRecords([&](std::uint64_t pos, std::int64_t, std::uint32_t bits) {
      for (const IndexUnderCheck& ix : indexes) {
        if ((bits >> ix.number & 1) != 0) {
          check.Finding("a record has no key in " + ix.label, check.DataName(), pos);
        }
      }
    });
  }
  CloseIsamFiles(&full);
}

IsamError FindOldIndexMismatches(const IsamFileSpec& definition, std::vector<OldIndexMismatch>& out,
                                 SetHolders holders) {
  out.clear();
  IsamFileSpec spec = definition;
  spec.fileNumber = -1;
  spec.openFileNumber = -1;
  spec.dataFileMode = ReadingMode(spec.dataFileMode, holders);
  spec.indexFileMode = ReadingMode(spec.indexFileMode, holders);
  if (const IsamError e = OpenIFile(&spec)) return e;
  VerifyReport unused;
  SetCheck check(false, 0, unused);
  check.Start(spec.openFileNumber, spec.indexCount, spec);
  check.OpenIndexes();
  check.SumRecordKeys();
  check.SumTreeKeys(false);
  check.MatchEntries();
  check.MatchRecords([&](std::uint64_t, std::int64_t ordinal, std::uint32_t bits) {
    out.push_back({static_cast<std::int32_t>(ordinal), bits});
  });
  CloseIsamFiles(&spec);
  return kErrNone;
}

IsamError RunInOwnInstance(std::int16_t sectorCount, const std::function<void()>& work) {
  IsamError started = kErrNone;
  const folders::InheritedFolder folder;  // the files are found where the caller is
  std::thread worker([&] {
    folder.Enter();
    started = StartIsam(6, 250, sectorCount);
    if (started == kErrNone) {
      work();
      StopAndUnregister();
    }
    ReleaseCallerSlot();
  });
  worker.join();
  return started;
}

}  // namespace isam
