// The rebuild of a file set (see rebuild.h): the old files claimed and read,
// the copy of the data file written from the walk's plan, the new index
// file created empty by the file-set create and filled record by record,
// the new set verified and then put in place by the journal.
#include "isam/rebuild.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "isam/gate.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_definition.h"
#include "isam/isam_keys.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/rebuild_journal.h"
#include "isam/rebuild_plan.h"
#include "isam/record_internal.h"
#include "platform/le.h"
#include "platform/posix_file.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/records.h"
#include "storage/resources.h"
#include "storage/status_log.h"

namespace isam {
namespace {

// The data file is copied in pieces of 1 MiB, so the memory needed does not grow with the file:
// 2.5 MiB take three passes, the last one of half a MiB.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
// An index file whose header cannot be read is built with the node size
// the practice application's engines use (8 sectors of 128 bytes).
constexpr std::uint32_t kDefaultNodeSize = 1024;
// The upper bound for a node size taken from an old index header. Divided by 128 it gives 512, so
// the sector count passed to RunInOwnInstance fits its 16 bits.
constexpr std::uint32_t kLargestNodeSize = 65536;
// Caps the log lines only; the report still carries the full list to the caller.
constexpr std::size_t kMaxLoggedFindings = 20;

std::string Number(std::uint64_t v) { return std::to_string(v); }

// The create block that gives a new file the shape of an old one's header.
storage::ExtCreateBlock BlockLike(const storage::HeaderImage& h) {
  storage::ExtCreateBlock b;
  // Without an extended header there is no old mode to copy: the block says so and its other
  // fields keep their defaults.
  if (!h.HasExtHeader()) {
    b.xmode = storage::kXmodeNoExtHeader;
    return b;
  }
  const std::uint32_t x = h.xmode32();
  // These four bits are not carried over in the mode. The two extension sizes and the limit travel
  // in fields of their own below.
  b.xmode = x & ~(storage::kXmodeXextsz | storage::kXmodeXfrstx | storage::kXmodeSizeLimit |
                  storage::kXmodeAltLayout);
  if ((x & storage::kXmodeXextsz) != 0) b.extensionSize = h.xextsz();
  if ((x & storage::kXmodeXfrstx) != 0) b.firstExtension = h.xfrstx();
  // The 64-bit limit is split into halves: 0x180000000 becomes low 0x80000000 and high 1.
  const std::uint64_t limit = h.SizeLimit();
  b.sizeLimitLow = static_cast<std::uint32_t>(limit);
  b.sizeLimitHigh = static_cast<std::uint32_t>(limit >> 32);
  return b;
}

// The first bytes of a file as they stand, read without the engine (the
// old index file's header may be beyond what the engine opens).
bool ReadFileHead(const std::string& path, storage::HeaderImage& out) {
  platform::File f;
  if (platform::OpenExistingFile(path, platform::ShareMode::kReadOnly, f) != 0) return false;
  std::size_t moved = 0;
  // A read that answers 0 may still have moved too little, so the count is checked too. A file
  // that holds only the base header passes; a shorter one does not.
  return platform::ReadAt(f, 0, std::span(out.bytes.data(), out.bytes.size()), moved) == 0 &&
         moved >= storage::kBaseHeaderSize;
}

// What the old files say about the shape of the new ones: the node size
// and the create blocks of the data file and the index file.
struct OldShape {
  // Stays at the default unless ReadOldShape accepts the index header. `indexKnown` tells which of
  // the two happened, for the node size and for `blocks[1]` together.
  std::uint32_t nodeSize = kDefaultNodeSize;
  bool indexKnown = false;
  storage::ExtCreateBlock blocks[2];
};

// Has no failure answer: a header that cannot be read leaves defaults in place. A data file that
// cannot be used is reported later, when OpenOld opens it through the engine.
OldShape ReadOldShape(const RebuildFiles& files) {
  OldShape shape;
  storage::HeaderImage data;
  const bool dataRead = ReadFileHead(files.data, data);
  if (dataRead) shape.blocks[0] = BlockLike(data);
  storage::HeaderImage index;
  // The size is believed only from a header that calls itself an index and, when it claims an
  // extended part, carries the right mark there. Otherwise damaged bytes would decide the shape of
  // the new index.
  if (ReadFileHead(files.index, index) && index.filtyp() == storage::kFiltypIndex &&
      (!index.HasExtHeader() || index.xhdmrk() == storage::kXhdmrk)) {
    const std::uint32_t nodes = storage::DecodeNodeSize(index.nodlen());
    // The engine instance is started with a count of 128-byte sectors, so the size must divide
    // evenly: 1024 passes as 8 sectors, 1000 leaves 104 over and falls back to the default.
    if (nodes >= 128 && nodes <= kLargestNodeSize && nodes % 128 == 0) {
      shape.nodeSize = nodes;
      shape.indexKnown = true;
      shape.blocks[1] = BlockLike(index);
    }
  }
  if (!shape.indexKnown) {
    // Shaped like the data file: the create forces its huge bit anyway.
    shape.blocks[1] = shape.blocks[0];
    // The growth sizes and the limit were read from the data file's header, so they are not
    // imposed on the index.
    shape.blocks[1].extensionSize = 0;
    shape.blocks[1].firstExtension = 0;
    shape.blocks[1].sizeLimitLow = shape.blocks[1].sizeLimitHigh = 0;
  }
  return shape;
}

// Words for the open errors that tell something about the file. Null for the others, and OpenOld
// then reports the bare number.
const char* OpenMeaning(IsamError err) {
  switch (err) {
    case kErrShortRead:
      return "the file is shorter than its header says";
    case kErrBadHeader:
    case kErrBadConfigVersion:
    case kErrBadConfigVersion2:
    case kErrNoExtHeaderMark:
    case kErrHeaderCountMismatch:
    case kErrUnsupportedDefMask:
    case kErrBadExtendedMode:
      return "its header is damaged";
    case kErrHeaderMarkedC:
      return "its header refuses every open";
    default:
      return nullptr;
  }
}

// Takes the index counted from 0 and shows it counted from 1: 0 with the stored name "byDate"
// gives "index 1 (byDate)", and without a name just "index 1".
std::string IndexLabel(const StoredFileSet& stored, int i) {
  std::string label = "index " + Number(static_cast<std::uint64_t>(i + 1));
  if (static_cast<std::size_t>(i) < stored.indexNames.size() &&
      !stored.indexNames[static_cast<std::size_t>(i)].empty()) {
    label += " (" + stored.indexNames[static_cast<std::size_t>(i)] + ")";
  }
  return label;
}

// One run over one set. It keeps references to the name, the file names, the shape and the report,
// so the caller's objects must outlive it. The steps of Run depend on each other's results and
// cannot be reordered; whatever step fails, the destructor closes the sets and clears away the new
// files unless the journal has taken them over.
class Rebuild {
 public:
  Rebuild(const std::string& name, const RebuildFiles& files, const OldShape& shape, RebuildReport& report)
      : name_(name), newName_(RebuildNewSetName(name)), files_(files), shape_(shape), report_(report) {}

  ~Rebuild() {
    // A number below 0 marks a set that is not open, which is why each failed open or create in
    // this class sets -1 before it returns. The closes come before the new files are removed.
    if (old_.openFileNumber >= 0) CloseIsamFiles(&old_);
    if (fresh_.openFileNumber >= 0) CloseIsamFiles(&fresh_);
    if (!keepNew_) {
      // The answer is not used here: a file that stays is met again by the next RebuildFileSet,
      // which removes leftovers before it starts.
      bool removed = false;
      RemoveUnfinishedRebuild(files_, removed);
    }
  }

  IsamError Run() {
    if (const IsamError e = OpenOld()) return e;
    if (const IsamError e = ReadDefinition()) return e;
    // One plan serves the copy and the index build. Its record positions hold in the new file as
    // well, because WriteDataCopy puts each byte at the offset it had in the old one.
    DataFilePlan plan;
    const IsamError planned = GatedCall(fn::kRebuildFileSet, [&] {
      // The walk writes damage and notes straight into the report, so what it found before an
      // error still reaches the caller.
      return PlanDataFile(old_.openFileNumber, files_.data, serial_, plan, report_.damage, report_.notes);
    });
    if (planned != kErrNone) return planned;
    report_.resources = plan.resources;
    report_.deletedSlots = plan.deletedSlots;
    if (const IsamError e = CreateNewFiles(plan)) return e;
    if (const IsamError e = BuildIndexes(plan)) return e;
    if (const IsamError e = VerifyNewSet()) return e;
    std::string problem;
    // The old set is still open here and the index claim still held, so the files keep their
    // claims while the journal step renames them.
    const IsamError committed = CommitRebuild(files_, report_.backupData, report_.backupIndex, problem);
    // From the journal on, the new files are the replacement's.
    keepNew_ = committed == kErrNone || HasRebuildJournal(files_);
    if (committed != kErrNone) report_.damage.push_back({problem, files_.journal, 0});
    return committed;
  }

 private:
  void Damage(std::string text, const std::string& file, std::uint64_t pos) {
    report_.damage.push_back({std::move(text), file, pos});
  }

  // The old data file, read-only and claimed for this rebuild alone (the
  // claim holds until the replacement is done), and a claim on the old
  // index file.
  IsamError OpenOld() {
    old_.fileName = name_.c_str();
    old_.fileNumber = -1;
    old_.dataFileMode = storage::kModeReadOnly | storage::kModeHeldAlone | storage::kModeIgnoreMarker;
    if (const IsamError e = OpenIFile(&old_)) {
      old_.openFileNumber = -1;
      // The open error alone does not tell a lock from other causes; the system code does. A file
      // in use or missing is answered with its own error, while the remaining failures become
      // kErrRebuildDamage with the original number in the text.
      if (e == kErrOpenFailed && platform::IsLockConflict(CallerSystemCode())) {
        Damage("the data file is open in another program", files_.data, 0);
        return kErrRebuildSetInUse;
      }
      if (e == kErrFileNotFound) {
        Damage("the data file does not exist", files_.data, 0);
        return e;
      }
      std::string text = "the data file cannot be opened: error " + Number(static_cast<std::uint64_t>(e));
      if (const char* meaning = OpenMeaning(e)) text.append(" (").append(meaning).append(")");
      Damage(std::move(text), files_.data, 0);
      return kErrRebuildDamage;
    }
    // Only a lock conflict stops the rebuild. An index file that is missing or cannot be opened
    // for another reason is passed over, since the new index is built from the records and needs
    // nothing from the old one.
    const int rc = platform::OpenExistingFile(files_.index, platform::ShareMode::kReadOnlyAlone, indexClaim_);
    if (rc != 0 && platform::IsLockConflict(rc)) {
      Damage("the index file is open in another program", files_.index, 0);
      return kErrRebuildSetInUse;
    }
    return kErrNone;
  }

  // The definition the set was created with, from the data file.
  IsamError ReadDefinition() {
    std::vector<std::uint8_t> image;
    const IsamError read = ReadDefinitionSlot(old_.openFileNumber, kSlotFileSet, image);
    // Three ways to have no usable definition: the slot cannot be read, it is empty, or its bytes
    // do not decode.
    if (read != kErrNone || image.empty() || DecodeFileSetImage(image, stored_) != kErrNone) {
      std::array<std::uint8_t, 16> key{};
      std::array<std::uint8_t, 16> buffer{};
      StoreResourceKey(key.data(), kDefinitionResourceType, kDefinitionResourceNumber);
      // This second lookup serves the finding alone: it gives the position to report. Position 0
      // together with kErrResourceNotFound means the definition is absent rather than damaged.
      const std::uint64_t at = GetResource(old_.openFileNumber, key.data(), buffer.data(),
                                           static_cast<std::int32_t>(buffer.size()), storage::kResExact);
      Damage(at == 0 && read == kErrResourceNotFound
                 ? "the data file holds no file-set definition (\"FC!DEF\")"
                 : "the file-set definition (\"FC!DEF\") cannot be read",
             files_.data, at);
      return kErrRebuildDamage;
    }
    const storage::FileControlBlock* fcb = nullptr;
    GatedCall(fn::kRebuildFileSet, [&] { fcb = storage::GetControlBlock(old_.openFileNumber); });
    // Without a control block the length counts as 0, so a definition with any other record length
    // is refused.
    const std::uint16_t datlen = fcb != nullptr ? fcb->header.datlen() : 0;
    // Key segments are offsets into a record. With another record length than the file's they
    // could point at the wrong bytes or past the end, so no key is built from such a definition.
    if (stored_.spec.recordLength != datlen) {
      Damage("the definition's record length (" + Number(stored_.spec.recordLength) +
                 ") is not the data file's (" + Number(datlen) + ")",
             files_.data, 0);
      return kErrRebuildDamage;
    }
    // RebuildFilesOf knows one data file and one index file, NAME.dat and NAME.idx. A set stored
    // under other names would be rebuilt and replaced only in part. An empty extension counts as
    // the usual one.
    const bool ownIndexFiles = std::any_of(stored_.indexFileNames.begin(), stored_.indexFileNames.end(),
                                           [](const std::string& n) { return !n.empty(); });
    const bool otherExtensions = (!stored_.dataExtension.empty() && stored_.dataExtension != ".dat") ||
                                 (!stored_.indexExtension.empty() && stored_.indexExtension != ".idx");
    if (ownIndexFiles || otherExtensions || stored_.spec.indexCount < 0) {
      Damage("the definition names index files of their own or other file extensions: not rebuilt here",
             files_.data, 0);
      return kErrRebuildDamage;
    }
    for (const auto& segs : stored_.segments) {
      for (const KeySegmentSpec& s : segs) {
        // The mask keeps the low four bits and bit 0x100, and the result must be 3: mode 0x13
        // gives 3 and matches, 0x103 does not. When several segments match, the last one is handed
        // to the plan.
        if ((static_cast<std::uint16_t>(s.mode) & 0x10F) == 3) serial_ = {s.offset, s.length};
      }
    }
    return kErrNone;
  }

  // The file-set definition of the new set: the stored definition under the new name,
  // opened by this process alone.
  IsamFileSpec FreshSpec(bool scratchData) const {
    IsamFileSpec spec = stored_.spec;
    spec.fileName = newName_.c_str();
    spec.fileNumber = -1;
    spec.openFileNumber = -1;
    // Takes out of a stored mode what would share the new files or open them read-only; they must
    // be writable and held by this process. The no-definition bit is cleared too, so that
    // `scratchData` alone decides it for the data file.
    const auto alone = [](std::uint16_t mode) {
      return static_cast<std::uint16_t>(mode & ~(storage::kModeShared | storage::kModeReadOnly |
                                                 storage::kModeHeldAlone | storage::kModeIgnoreMarker |
                                                 kModeNoDefinitionResource));
    };
    spec.dataFileMode = alone(spec.dataFileMode);
    spec.indexFileMode = alone(spec.indexFileMode);
    // The data file the create makes is replaced by the copy: no resources,
    // no definition in it.
    if (scratchData)
      spec.dataFileMode = static_cast<std::uint16_t>(spec.dataFileMode | kModeNoDefinitionResource);
    return spec;
  }

  // The create makes both new files, but only the index file is kept. Its data file is closed,
  // removed and written anew under the same name from the old bytes, so record positions and
  // resources come from the old file.
  IsamError CreateNewFiles(const DataFilePlan& plan) {
    fresh_ = FreshSpec(true);
    if (const IsamError e = CreateIsamFiles(&fresh_, nullptr, nullptr, shape_.blocks)) {
      fresh_.openFileNumber = -1;
      Damage("the new index file cannot be created: error " + Number(static_cast<std::uint64_t>(e)),
             files_.newIndex, 0);
      return e;
    }
    if (const IsamError e = CloseIsamFiles(&fresh_)) return e;
    // The name must be free before WriteDataCopy creates its own file there.
    if (platform::RemoveFile(files_.newData) != 0) return kErrDataCreateFailed;
    return GatedCall(fn::kRebuildFileSet, [&] { return WriteDataCopy(plan); });
  }

  // The old data file's bytes with the plan's header and patches, flushed.
  IsamError WriteDataCopy(const DataFilePlan& plan) {
    storage::FileControlBlock* fcb = storage::GetControlBlock(old_.openFileNumber);
    if (fcb == nullptr) return storage::Core().errorCode;
    platform::File out;
    if (const int rc = platform::CreateNewFile(files_.newData, out); rc != 0) {
      // The engine's system code keeps the operating system's reason, since the returned error
      // names only the step.
      storage::Core().systemCode = static_cast<std::int16_t>(rc);
      return kErrDataCreateFailed;
    }
    std::vector<std::uint8_t> chunk(kCopyChunk);
    const std::size_t headerBytes = plan.header.Size();
    std::size_t next = 0;  // the first patch not applied yet
    for (std::uint64_t pos = 0; pos < plan.fileSize;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), plan.fileSize - pos));
      const std::span<std::uint8_t> bytes(chunk.data(), n);
      if (const IsamError e = storage::ReadAt(*fcb, pos, bytes, storage::kIoDirect)) return e;
      // The plan's header replaces the old one in whichever chunks it covers. Patches are laid on
      // afterwards, so a patch inside the header would win over it.
      if (pos < headerBytes) {
        const std::size_t h = std::min<std::size_t>(headerBytes - static_cast<std::size_t>(pos), n);
        std::memcpy(chunk.data(), plan.header.bytes.data() + pos, h);
      }
      // A patch may straddle two chunks: its part in this one.
      for (std::size_t i = next; i < plan.patches.size() && plan.patches[i].pos < pos + n; ++i) {
        const SlotPatch& p = plan.patches[i];
        for (std::size_t b = 0; b < p.length; ++b) {
          const std::uint64_t at = p.pos + b;
          if (at >= pos && at < pos + n) chunk[static_cast<std::size_t>(at - pos)] = p.bytes[b];
        }
        // A patch counts as done only when its last byte lies in this chunk. One that runs over
        // keeps `next` on itself, so the next pass meets it again.
        if (p.pos + p.length <= pos + n) next = i + 1;
      }
      std::size_t moved = 0;
      // Fewer bytes than asked for is a failure even when the call answers 0; otherwise the copy
      // would have a hole and the loop would go on past it.
      if (const int rc = platform::WriteAt(out, pos, bytes, moved); rc != 0 || moved != n) {
        storage::Core().systemCode = static_cast<std::int16_t>(rc);
        return kErrShortWrite;
      }
      pos += n;
    }
    if (const int rc = platform::Sync(out); rc != 0) {
      storage::Core().systemCode = static_cast<std::int16_t>(rc);
      return kErrFlushFailed;
    }
    return kErrNone;
  }

  // Opens the copied data file with the still empty index file as one set. `false` because the
  // data file is now the copy and not the scratch file.
  IsamError BuildIndexes(const DataFilePlan& plan) {
    fresh_ = FreshSpec(false);
    if (const IsamError e = OpenIFile(&fresh_)) {
      fresh_.openFileNumber = -1;
      Damage("the new set cannot be opened: error " + Number(static_cast<std::uint64_t>(e)), files_.newData,
             0);
      return e;
    }
    const IsamError built = GatedCall(fn::kRebuildFileSet, [&] { return AddEveryKey(plan); });
    // Closed whether or not the keys went in, since the verify step and the renames follow on
    // files this handle must no longer hold. An error from adding keys is answered first, as the
    // earlier cause.
    const IsamError closed = CloseIsamFiles(&fresh_);
    if (built != kErrNone) return built;
    return closed;
  }

  // Every live record's keys, in the plan's order. A record whose add
  // cannot have completed (a unique key another record holds, a condition
  // that cannot be judged) is left out: its keys are taken back and its
  // slot deleted.
  IsamError AddEveryKey(const DataFilePlan& plan) {
    const std::int16_t d = fresh_.openFileNumber;
    const storage::FileControlBlock* fcb = storage::GetControlBlock(d);
    if (fcb == nullptr) return storage::Core().errorCode;
    // One buffer serves all records, each read overwriting the last, so a record's keys must be
    // built or undone before the next read.
    std::vector<std::uint8_t> record(fcb->header.datlen());
    records::KeyBuffer key{};
    records::RecordKeys keys;
    for (const std::uint64_t pos : plan.live) {
      if (const IsamError e = storage::ReadRecord(d, pos, record.data())) return e;
      const std::span<const std::uint8_t> view(record.data(), record.size());
      // May fail after some indexes already took their key. `keys` records how far it got, which
      // is what the undo below works from.
      const IsamError failure = records::ChangeRecordKeys(d, records::KeyChange::kAdd, view, pos, key, keys);
      if (failure == kErrNone) {
        report_.keys += static_cast<std::uint64_t>(keys.count);
        continue;
      }
      // Index file numbers follow the data file's: with the data file at 4, a failure in 6 is 6 -
      // 4 - 1 = 1, shown as "index 2".
      const std::string label = IndexLabel(stored_, keys.failedIndex - d - 1);
      // These two failures concern a single record and leave the rest usable. Any other one puts
      // the whole build in doubt and ends it.
      if (failure != kErrKeyExists && failure != kErrConditionEvaluation) {
        Damage("the key of a record in " + label + " cannot be built: error " +
                   Number(static_cast<std::uint64_t>(failure)),
               files_.data, pos);
        return kErrRebuildDamage;
      }
      // The keys go before the record, so no index entry is left pointing at a deleted slot. For a
      // unique key the record earlier in the plan's order keeps it and the later one is left out.
      if (const IsamError e = records::UndoRecordKeys(records::KeyChange::kAdd, keys, view, pos, key))
        return e;
      if (const IsamError e = storage::DeleteRecord(d, pos)) return e;
      ++report_.leftOut;
      // Added on top of the count from the plan, because this slot was live when the plan was
      // made.
      ++report_.deletedSlots;
      report_.notes.push_back({failure == kErrKeyExists
                                   ? "a record is left out: its key in " + label +
                                         " is another record's (its add had not completed)"
                                   : "a record is left out: its condition in " + label + " cannot be judged",
                               files_.data, pos});
    }
    return kErrNone;
  }

  // The last gate before the old files are touched. Any finding ends the run with no commit, and
  // the destructor then removes the new set.
  IsamError VerifyNewSet() {
    VerifyReport check;
    VerifyFileSet(newName_.c_str(), check, 100, SetHolders::kHeldAlone);
    if (!check.Sound()) {
      for (VerifyFinding& f : check.findings) report_.damage.push_back(std::move(f));
      return kErrRebuildUnsound;
    }
    // The counts taken from the finished files replace the key count gathered during the build.
    report_.records = check.records;
    report_.keys = check.keys;
    return kErrNone;
  }

  const std::string& name_;
  // A string of its own, because FreshSpec stores its c_str() in the spec: it must live as long as
  // `fresh_` does.
  const std::string newName_;
  const RebuildFiles& files_;
  const OldShape& shape_;
  RebuildReport& report_;
  IsamFileSpec old_{};
  IsamFileSpec fresh_{};
  // Held and not read: the claim on the old index file lasts as long as this member.
  platform::File indexClaim_;
  StoredFileSet stored_;
  // Filled by ReadDefinition and read by the plan, so the definition has to come first. Keeps its
  // default when no segment matches.
  SerialField serial_;
  // False until the commit has been tried, so an early return from Run clears the new files away.
  bool keepNew_ = false;
};

void LogFindings(const char* what, const std::vector<VerifyFinding>& findings) {
  std::size_t n = 0;
  for (const VerifyFinding& f : findings) {
    // Counted before the test: of 25 findings the first 20 are logged and the 21st ends the loop.
    if (++n > kMaxLoggedFindings) break;
    storage::LogStatusFile(std::string(what) + DescribeFinding(f), 0, f.file);
  }
}

}  // namespace

// Must agree with RebuildFilesOf: "orders" gives "orders.new", to which the set's extensions are
// added, and the journal step looks for orders.new.dat and orders.new.idx. If they differed, the
// commit would not find what was built.
std::string RebuildNewSetName(const std::string& name) { return name + ".new"; }
std::string RebuildJournalName(const std::string& name) { return name + ".rebuild"; }
std::string RebuildJournalTempName(const std::string& name) { return name + ".rebuild.tmp"; }

IsamError RebuildFileSet(const char* name, RebuildReport& report) {
  // Cleared first, so a report used for an earlier run brings no old findings or counts along.
  report = RebuildReport{};
  if (name == nullptr || name[0] == 0) return kErrEmptyFileName;
  const std::string base(name);
  const RebuildFiles files = RebuildFilesOf(base);

  // Asked before any cleaning up: the journal may still need the new files that
  // RemoveUnfinishedRebuild deletes. Finishing the replacement is the whole call in this case; a
  // fresh rebuild takes another call.
  if (HasRebuildJournal(files)) {
    std::string problem;
    const IsamError e = FinishRebuildJournal(files, report.backupData, report.backupIndex, problem);
    if (e != kErrNone) {
      report.damage.push_back({problem, files.journal, 0});
      storage::LogStatusFile("Rebuild: the replacement of an interrupted rebuild failed: " + problem, e,
                             files.data);
      return e;
    }
    report.finishedInterrupted = true;
    storage::LogStatusFile("Rebuild: the replacement of an interrupted rebuild is finished", 0, files.data);
    return kErrNone;
  }
  bool removed = false;
  // Leftovers must be gone before the build, which creates files under the same names.
  if (!RemoveUnfinishedRebuild(files, removed)) {
    report.damage.push_back({"the files of an unfinished rebuild cannot be removed", files.newData, 0});
    return kErrRebuildJournal;
  }
  report.removedUnfinished = removed;

  // Read before the engine instance exists, because the node size decides how the instance is
  // started: 1024 / 128 gives 8 sectors.
  const OldShape shape = ReadOldShape(files);
  IsamError result = kErrNone;
  const IsamError started = RunInOwnInstance(static_cast<std::int16_t>(shape.nodeSize / 128), [&] {
    storage::LogStatusFile("Rebuild: rebuilding the file set", 0, files.data);
    {
      // The inner block ends the object's life before the outcome is logged: by then its
      // destructor has closed the sets and removed what was not kept.
      Rebuild rebuild(base, files, shape, report);
      result = rebuild.Run();
    }
    if (result == kErrNone) {
      storage::LogStatusFile("Rebuild: the file set is rebuilt; the old files are kept as " +
                                 report.backupData + " and " + report.backupIndex,
                             0, files.data);
    } else {
      LogFindings("Rebuild: ", report.damage);
      storage::LogStatusFile("Rebuild: nothing was replaced", result, files.data);
    }
  });
  // Two separate outcomes: `started` tells whether the instance could run the work, `result` how
  // the work ended. The second means nothing when the first failed.
  if (started != kErrNone) return started;
  return result;
}

}  // namespace isam
