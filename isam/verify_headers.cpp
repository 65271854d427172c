// The headers of a set's files (closed cleanly, their ends inside the file,
// the fields that decide how the rest is read) and the resource chains of the
// data file and of each index file.
#include "isam/verify_check.h"

#include <cstring>

namespace isam::verify_detail {

// Sets the limits a set's files are read within, then judges their headers and resource chains
// against them. Start comes first: it cuts the data file's logical end back to the bytes that
// exist, and the chain check and the record walks stay inside the dataEnd_ and slotStart_ it
// leaves. CheckDataHeader must run before CheckResources, because it notes the header's rawDarpos_
// that is compared there with the place found in the chain. OpenIndexes checks each index file
// once, however many indexes share it, and marks which indexes can be read.
void SetCheck::Start(int d, int indexCount, const IsamFileSpec& spec) {
  data_ = storage::GetControlBlock(d);
  dataName_ = data_->name;
  const storage::HeaderImage& h = data_->header;
  datlen_ = h.datlen();
  slotStart_ = storage::FirstAllocation(h.Size(), datlen_);
  const std::int64_t size = storage::CurrentFileSize(*data_);
  fileSize_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  std::uint64_t end = h.Pos(HeaderPos::kNumrec);
  // Ends are positions of a last byte, not lengths: a file of 6912 bytes can end at 6911 at most.
  // Size 0 is tested first because fileSize_ - 1 would wrap around.
  if (fileSize_ == 0 || end > fileSize_ - 1) {
    Finding("the file ends before its logical end (" + Number(fileSize_) + " bytes, logical end " +
                Number(end) + ")",
            dataName_, 0);
    end = fileSize_ == 0 ? 0 : fileSize_ - 1;
  }
  dataEnd_ = end;
  // Only whole slots count, both ends included: slotStart_ 512, dataEnd_ 6911 and 32-byte records
  // give 6400 / 32 = 200. The two tests in front keep out a division by zero and an unsigned
  // underflow.
  slots_ = datlen_ == 0 || dataEnd_ < slotStart_ ? 0 : (dataEnd_ - slotStart_ + 1) / datlen_;
  for (int i = 0; i < indexCount; ++i) {
    IndexUnderCheck ix;
    // The indexes have the file numbers right behind the data file's: with d = 3, index 0 is file
    // 4 and is labelled "index 1".
    ix.file = d + 1 + i;
    ix.number = i;
    ix.label = "index " + Number(static_cast<std::uint64_t>(i + 1));
    if (spec.indexes != nullptr && spec.indexes[i].indexName != nullptr &&
        spec.indexes[i].indexName[0] != 0) {
      ix.label.append(" (").append(spec.indexes[i].indexName).append(")");
    }
    indexes_.push_back(std::move(ix));
  }
  // The buffer is a whole multiple of the record length and holds at least one record, even one
  // longer than kChunkBytes. A record length of 0 is taken as 1 here, to keep the division valid.
  chunk_.resize(std::max<std::size_t>(kChunkBytes / std::max<std::uint32_t>(datlen_, 1), 1) *
                std::max<std::uint32_t>(datlen_, 1));
  keyBuffer_.resize(kMaxKeyBytes);
  record_.resize(datlen_);
}

void SetCheck::CheckDataHeader() {
  const storage::HeaderImage& h = data_->header;
  if (h.updmrk() != storage::kUpdmrkClean) {
    Finding("the file was not closed cleanly", dataName_, 0);
  }
  CheckEnds(h, fileSize_, dataName_);
  CheckHeaderForm(*data_, fileSize_, dataName_, 0);
}

// Judges the header as it stands on disk, not the image in the control block, which the open may
// have changed. A member's header is read through its host, at the member's own position.
void SetCheck::CheckHeaderForm(FileControlBlock& fcb, std::uint64_t fileSize, const std::string& name,
                               std::uint64_t at) {
  storage::HeaderImage raw;
  if (at >= fileSize) return;  // the ends' checks name a file this short
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(raw.bytes.size(), fileSize - at));
  if (storage::ReadAt(*fcb.host, at, std::span(raw.bytes.data(), length), storage::kIoDirect) != kErrNone) {
    Finding("the header cannot be read", name, at);
    return;
  }
  const bool extended = raw.HasExtHeader();
  // An extended header needs both bits of 0x900, any other header neither. 0x8AF keeps only 0x800
  // and also gets the 256-byte remark, as 0x100 is missing; 0x1AF keeps 0x100 and gets the finding
  // without the remark.
  const std::uint32_t mask = raw.defmsk() & storage::kDefMaskExtAdd;
  if (extended && mask != storage::kDefMaskExtAdd) {
    Finding("the definition mask (defmsk) is " + Hex(raw.defmsk()) + ": an extended header needs bits 0x900" +
                ((mask & storage::kDefMaskFullExtHeader) == 0 ? ", so the header reads as 256 bytes, not 512"
                                                              : ""),
            name, at);
  } else if (!extended && mask != 0) {
    Finding("the definition mask (defmsk) is " + Hex(raw.defmsk()) +
                ": bits 0x900 belong to an extended header, which the extended mode (xtmode " +
                Hex(raw.xtmode()) + ") does not give",
            name, at);
  }
  if (extended && (raw.xmode32() & 0xFFFFu) != raw.xtmode()) {
    Finding("the extended mode's copies differ (xtmode " + Hex(raw.xtmode()) + ", xmode32 " +
                Hex(raw.xmode32()) + ")",
            name, at);
  }
  if (raw.flavor() != 2 || raw.algmnt() != 8 || raw.ptrwid() != 4) {
    Finding("the header's byte order, alignment or pointer width is not the engine's (flavor " +
                Number(raw.flavor()) + ", algmnt " + Number(raw.algmnt()) + ", ptrwid " +
                Number(raw.ptrwid()) + "; 2, 8 and 4 expected)",
            name, at);
  }
  // Only the data file's header sets this, and only when it was read in full: in a header cut
  // short by the file's end the field may not have been read.
  if (&fcb == data_) rawDarpos_ = extended && length == raw.bytes.size() ? raw.darpos() : 0;
}

std::string SetCheck::Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// The second case asks for a logical end inside the file because Start and CheckIndexHost already
// report one beyond it; one cut file thus gives one finding about its length.
void SetCheck::CheckEnds(const storage::HeaderImage& h, std::uint64_t fileSize, const std::string& name) {
  const std::uint64_t physical = h.Pos(HeaderPos::kPhyrec);
  if (h.Pos(HeaderPos::kNumrec) > physical) {
    Finding("the logical end lies beyond the physical end", name, 0);
  } else if (physical >= fileSize && h.Pos(HeaderPos::kNumrec) < fileSize) {
    Finding("the file is shorter than its physical end (" + Number(fileSize) + " bytes, physical end " +
                Number(physical) + ")",
            name, 0);
  }
}

// Follows a ring of records linked both ways, from the anchor in the header until a link returns
// to it. Positions are collected in chain order. A wrong back link or key order is reported and
// the walk goes on; a record that cannot be trusted as a record ends it, leaving `positions`
// partial.
void SetCheck::CheckResourceChain(FileControlBlock& fcb, std::uint64_t unit, std::uint64_t first,
                                  std::uint64_t end, std::vector<std::uint64_t>& positions) {
  const std::string& name = fcb.host->name;
  const std::uint64_t start = fcb.header.Pos(HeaderPos::kRscpos);
  if (start == 0 || unit == 0) return;
  const bool huge = fcb.host->huge;
  const std::size_t headerBytes = huge ? storage::kResourceHeaderHuge : storage::kResourceHeaderSmall;
  // No chain without a loop has more records than the file has units. This bound also ends a ring
  // that closes on a middle record and never returns to the start.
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
    // `pos > end` must come before `end - pos`, which would wrap around otherwise. The header and
    // the key behind it must both fit up to the last byte.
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
    // Zero is ruled out before `alloc - 1` and the modulo keeps records on unit boundaries: with
    // 32-byte units, 96 passes and 100 does not.
    if (alloc == 0 || alloc % unit != 0 || alloc < headerBytes + length || alloc - 1 > end - pos) {
      Finding("a resource record has a bad length", name, pos);
      return;
    }
    const std::uint64_t key = static_cast<std::uint64_t>(le::Load32(head.data() + headerBytes)) << 32 |
                              le::Load32(head.data() + headerBytes + 4);
    // The anchor's back link should name the last record, which is known only when the ring
    // closes, so it is kept until then. Equal keys count as out of order too.
    if (pos == start) {
      anchorBack = back;
    } else {
      if (back != previous) Finding("a resource record's back link is wrong", name, pos);
      if (key <= lastKey) Finding("the resource chain is out of order", name, pos);
    }
    lastKey = key;
    if (key == kDarKey) darInChain_ = pos;
    positions.push_back(pos);
    // In a chain of one record, next and back both name the record itself, and this test holds for
    // it as well.
    if (next == start) {
      if (anchorBack != pos) Finding("the resource anchor's back link is wrong", name, start);
      return;
    }
    previous = pos;
    pos = next;
  }
}

bool SetCheck::OpenIndexes() {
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
    // Taken before emplace_back, which invalidates `known`. For a new host the distance equals the
    // old size, which is the place the new entry then gets.
    ix.host = static_cast<std::size_t>(known - hosts_.begin());
    if (known == hosts_.end()) {
      hosts_.emplace_back();
      CheckIndexHost(*host, hosts_.back());
    }
  }
  for (IndexUnderCheck& ix : indexes_) {
    if (idx::OpenMember(ix.file, ix.member) != 0) {
      // An index refused here stays without `usable`; `mismatched` brings it into the record
      // match, which then names every live record as lacking its key.
      TreeFault(ix, "its header holds key parameters that do not fit its nodes", hosts_[ix.host].name,
                MemberHeaderPosition(ix));
      ix.mismatched = true;
      continue;
    }
    ix.usable = true;
  }
  // Set only after the last host is added, since growing hosts_ could move its elements. The early
  // return for no indexes keeps front() off an empty list.
  at_ = &hosts_.front();
  return true;
}

void SetCheck::CheckIndexHost(FileControlBlock& host, IndexHost& state) {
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
  // Starts with the host itself, so the file's own header and every member's header are judged,
  // each at its own position.
  for (FileControlBlock* m = &host; m != nullptr; m = m->nextMember) {
    CheckHeaderForm(*m, fileSize, state.name, m->header.Pos(HeaderPos::kHdrloc));
  }
  state.nodsiz = host.nodeSize;
  // One header for the host and one per member: an mbrcnt of 1 with 512-byte headers gives 1024,
  // the lowest position a resource record may have. nodeSlots counts from the start of the file,
  // headers included.
  state.headersEnd = (static_cast<std::uint64_t>(h.mbrcnt()) + 1) * (h.HasExtHeader() ? 512u : 128u);
  state.nodeSlots = state.nodsiz == 0 ? 0 : (state.end + 1) / state.nodsiz;
  if (state.nodsiz != 0) {
    // The positions are dropped; for an index file only the findings matter.
    std::vector<std::uint64_t> anchor;
    CheckResourceChain(host, state.nodsiz, state.headersEnd, state.end, anchor);
  }
}

std::uint64_t SetCheck::MemberHeaderPosition(const IndexUnderCheck& ix) const {
  const FileControlBlock* m = storage::GetControlBlock(ix.file);
  return m == nullptr ? 0 : m->header.Pos(HeaderPos::kHdrloc);
}

void SetCheck::CheckResources() {
  // Chain walks of index files set this field too, so an earlier one must not leave its position
  // here.
  darInChain_ = 0;
  CheckResourceChain(*data_, datlen_, slotStart_, dataEnd_, chain_);
  chainSorted_ = chain_;
  std::sort(chainSorted_.begin(), chainSorted_.end());
  // An empty chain, or one with a finding, is not complete. The "FC!DAR" comparison and the walk's
  // resource count are then left out, as they would compare with a partial chain.
  chainComplete_ = !chain_.empty() && report_.findingCount == findingsBeforeChain_;
  // The 512-byte header keeps "FC!DAR"'s position beside the chain.
  if (chainComplete_ && rawDarpos_ != darInChain_ && data_->header.Size() == storage::kHeaderImageSize) {
    Finding("the header's \"FC!DAR\" position (darpos) is " + Number(rawDarpos_) + ", the resource chain's " +
                (darInChain_ == 0 ? std::string("holds none") : "lies at " + Number(darInChain_)),
            dataName_, 0);
  }
}

}  // namespace isam::verify_detail
