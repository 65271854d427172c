/*
 * Creates, opens and closes a data file together with its indexes as one set, on consecutive file
 * numbers: d for the data file and d + 1 + i for index i. The public functions at the end go
 * through GatedCall into the Inside functions, which choose the numbers, have the storage layer
 * make or open the physical files, and then fill the ISAM table entries. Both tables, the storage
 * cells in Core() and the ISAM error are shared state, so failure paths save codes before they
 * clean up. The number kept in spec->openFileNumber by a create or open is what a later close
 * works from. A definition image stored as a resource in the data file is read and rewritten
 * through the slot functions.
 */
#include "isam/file_sets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "index/index.h"
#include "isam/gate.h"
#include "isam/index_conditions.h"
#include "isam/instance.h"
#include "isam/isam_definition.h"
#include "storage/errors.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/schema.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/records.h"
#include "storage/resources.h"
#include "storage/status_log.h"

namespace isam {
namespace {

constexpr std::size_t kMaxExtension = 8;
constexpr std::size_t kMaxNameLength = 255;  // a name of 256 characters or more becomes empty

// Gives null for a number outside the table, negative ones included, so a caller can pass an
// openFileNumber of -1 without testing it first.
IsamEntry* EntryOf(int fileNumber) {
  IsamTables& t = Tables();
  if (fileNumber < 0 || fileNumber >= static_cast<int>(t.entries.size())) return nullptr;
  return &t.entries[static_cast<std::size_t>(fileNumber)];
}

// The ISAM tables follow the storage file table in size.
IsamError MatchTablesToFileTable() { return GrowIsamTables(Tables(), storage::FileTableSize()); }

// Both tables must agree that the number is free. A number past the end of the ISAM table counts
// as taken, which is why the tables are matched in size before a search.
bool IsNumberFree(int n) {
  const IsamEntry* e = EntryOf(n);
  return e != nullptr && e->state == EntryState::kFree && storage::IsFileNumberFree(n);
}

bool IsRunFree(int first, int count) {
  for (int n = first; n < first + count; ++n) {
    if (!IsNumberFree(n)) return false;
  }
  return true;
}

// The first data file number d with d .. d + indexCount free.
IsamError ChooseFileNumbers(std::int16_t wanted, int indexCount, int& d) {
  // The storage table may be larger than the ISAM tables at this point. Without this step EntryOf
  // would answer null for its upper numbers and they would look taken.
  if (const IsamError err = MatchTablesToFileTable()) return err;
  const int run = indexCount + 1;
  // A wanted number of -1 asks for the lowest run that fits; other negative numbers are refused
  // further down.
  if (wanted == -1) {
    const auto search = [&](int from) {
      const int size = storage::FileTableSize();
      for (int n = from; n + run <= size; ++n) {
        if (IsRunFree(n, run)) return n;
      }
      return -1;
    };
    d = search(0);
    if (d >= 0) return kErrNone;
    // The size before growth is kept because the second search starts from it. The table grows at
    // most once in a call, and never past kMaxFileNumbers.
    const int size = storage::FileTableSize();
    if (size >= kMaxFileNumbers) return kErrFileNumberInUse;
    const int grown = std::min(size + kFileNumberGrowth, kMaxFileNumbers);
    if (const IsamError err = storage::GrowFileTable(grown)) return err;
    if (const IsamError err = MatchTablesToFileTable()) return err;
    // Runs lying wholly in the old part were already tried, so the search resumes at the first
    // start that reaches a new number. With an old size of 100 and a run of 4 that is 97, covering
    // 97 to 100; a start of 96 would end at 99.
    d = search(std::max(0, size - run + 1));
    return d >= 0 ? kErrNone : kErrFileNumberInUse;
  }
  if (wanted < 0) return kErrBadFileNumber;
  d = wanted;
  // An explicit number may lie past the end of the table, which then grows just enough. For d = 10
  // and three indexes the run is 4, numbers 10 to 13, so the table needs 14 entries.
  if (d + run > storage::FileTableSize()) {
    if (d + run > kMaxFileNumbers) return kErrBadFileNumber;
    if (const IsamError err = storage::GrowFileTable(d + run)) return err;
    if (const IsamError err = MatchTablesToFileTable()) return err;
  }
  return IsRunFree(d, run) ? kErrNone : kErrFileNumberInUse;
}

// The extension a name is built with: the default for a null or empty one,
// none for one of blanks only, else its first 8 characters. `forImage` is
// what the definition image records (a single blank for blanks only).
std::string ResolveExtension(const char* given, const std::string& fallback, std::string& forImage) {
  if (given == nullptr || given[0] == '\0') {
    forImage = fallback;
    return fallback;
  }
  std::string_view ext(given);
  ext = ext.substr(0, kMaxExtension);
  // The cut to 8 characters comes first, so eight blanks followed by other text still count as
  // blanks only and give no extension.
  if (ext.find_first_not_of(' ') == std::string_view::npos) {
    forImage.assign(1, ' ');
    return {};
  }
  forImage = std::string(ext);
  return forImage;
}

// No separator is put between the parts: an extension has to bring its own dot. The length limit
// applies to the joined name.
std::string BuildName(std::string_view base, std::string_view extension) {
  std::string name;
  name.reserve(base.size() + extension.size());
  name.append(base).append(extension);
  if (name.size() > kMaxNameLength) name.clear();  // the file layer refuses it with 130
  return name;
}

// How the indexes of a set are spread over physical index files. With four indexes whose file
// names are null, null, "b", null, the hosts are 0 and 2, memberCount is 1, 0, 1, 0, memberNumber
// is 0, 1, 0, 1 and hostIndex is 0, 0, 2, 2.
struct SetShape {
  std::vector<bool> host;         // by index: starts a new index file
  std::vector<int> memberCount;   // by index (hosts): indexes that follow in its group
  std::vector<int> memberNumber;  // by index: its position in the host's group (0 = host)
  std::vector<int> hostIndex;     // by index: the index of its host
};

SetShape ShapeOf(const IsamFileSpec& spec) {
  SetShape s;
  const auto n = static_cast<std::size_t>(spec.indexCount);
  s.host.assign(n, false);
  s.memberCount.assign(n, 0);
  s.memberNumber.assign(n, 0);
  s.hostIndex.assign(n, 0);
  int current = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Index 0 is a host even without a file name of its own, so each later index has a host before
    // it. Create and open rely on that order: a host's file exists before its members are handled.
    if (i == 0 || spec.indexes[i].indexFileName != nullptr) {
      s.host[i] = true;
      current = static_cast<int>(i);
    } else {
      // The count is raised before it is stored, so member numbers start at 1 and 0 stays reserved
      // for the host.
      s.memberNumber[i] = ++s.memberCount[static_cast<std::size_t>(current)];
    }
    s.hostIndex[i] = current;
  }
  return s;
}

// An index with a segment count of 0 passes as long as its segment pointer is set.
bool SegmentsMissing(const IsamFileSpec& spec) {
  for (int i = 0; i < spec.indexCount; ++i) {
    if (spec.indexes[i].segments == nullptr || spec.indexes[i].segmentCount < 0) return true;
  }
  return false;
}

// Enters index i of the set into the ISAM table (create and open).
// The checks create and open share once the file-set definition is given: a
// run of free numbers d .. d + indexCount (46, 22), at most 32 indexes (107),
// every index with its segments (540). Sets isamError with the file it
// concerns.
IsamError ChooseSetNumbers(const IsamFileSpec& spec, int& d) {
  // The index count is capped for this search so that a set with too many indexes still gets a
  // number d, against which the refusal below is reported. Number errors therefore take precedence
  // over the other two.
  if (const IsamError err =
          ChooseFileNumbers(spec.fileNumber, std::min<int>(spec.indexCount, kMaxIndexes), d)) {
    // No usable d exists yet, so the error names the number the caller asked for, which may be -1.
    SetIsamError(err, spec.fileNumber);
    return err;
  }
  if (spec.indexCount > kMaxIndexes) {
    SetIsamError(kErrTooManyIndexes, d);
    return kErrTooManyIndexes;
  }
  if (SegmentsMissing(spec)) {
    SetIsamError(kErrSpecMissing, d);
    return kErrSpecMissing;
  }
  return kErrNone;
}

// Fills the table entry of index i and links it to its data file. Indexes must be set up in
// ascending order, since each call moves the end of the member list. An error can leave the entry
// half filled; create and open then clear the whole set with ReleaseSetEntries.
IsamError SetUpIndex(int d, int i, const IsamIndexSpec& ix, bool huge, bool host) {
  IsamTables& t = Tables();
  const int f = d + 1 + i;
  // Tested before the entry or the segment list is touched, as the copy loop below runs to
  // segmentCount.
  if (ix.segmentCount >= kMaxSegments + 1) return kErrTooManySegments;
  IsamEntry& data = t.entries[static_cast<std::size_t>(d)];
  IsamEntry& e = t.entries[static_cast<std::size_t>(f)];
  // What the key plan was worked out from is set up afresh below.
  e.keyPlan = KeyPlan{};
  e.keyPlanGeneration = 0;
  e.keyPlanInstance = nullptr;
  e.kind = EntryKind::kIndex;
  // The index takes the data file's state, kCreating or kOpening, and becomes kOpen together with
  // the rest of the set.
  e.state = data.state;
  e.isHost = host;
  e.dataFileNumber = static_cast<std::int16_t>(d);
  e.indexNumber = static_cast<std::int16_t>(i);
  e.emptyChar = ix.emptyChar;
  e.nullKeyMode = ix.nullKeyMode;
  // Conditions are attached by the condition layer when the data file's
  // "FC!CIDX" holds one for this index.
  e.hasCondition = false;
  e.hasMemoryCondition = false;
  MemberList& members = t.members[static_cast<std::size_t>(d)];
  members[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(f);
  // The -1 ends the list after the newest index and is overwritten by the next one. For d = 5 and
  // three indexes the list finally reads 6, 7, 8, -1, which is what the close loop walks.
  members[static_cast<std::size_t>(i) + 1] = -1;

  SegmentList& segs = t.segments[static_cast<std::size_t>(f)];
  int total = 0;
  for (int s = 0; s < ix.segmentCount; ++s) {
    const KeySegmentSpec& seg = ix.segments[s];
    const int mode = static_cast<std::uint16_t>(seg.mode);
    if (mode & 0x0200) return kErrSegmentMode0200;
    segs[static_cast<std::size_t>(s)] = seg;
    if (mode & 0x0080) return kErrSegmentMode0080;
    // The mask keeps the low four bits and 0x100, so 0x13 still matches 3 while 0x103 does not.
    // Such a segment marks the data file's serial field; a negative serialOffset means none has
    // been recorded yet, and further ones, in this or another index, must name the same offset and
    // length.
    if ((mode & 0x10F) == 3) {
      if (data.serialOffset >= 0 && (data.serialOffset != seg.offset || data.serialLength != seg.length)) {
        return kErrSerialSegmentConflict;
      }
      data.serialOffset = seg.offset;
      data.serialLength = seg.length;
    }
    total += seg.length;
  }
  // The declared key length has to include the suffix added to keys when duplicates is 1. Segments
  // of 10 and 6 bytes then need a keyLength of 20, or 24 in a huge file; with another duplicates
  // value they need 16.
  const int suffix = ix.duplicates == 1 ? (huge ? 8 : 4) : 0;
  if (total + suffix != ix.keyLength) return kErrKeyLengthMismatch;

  try {
    // A null name is stored as an empty one. Running out of memory becomes an error code here, so
    // that the caller can undo the set.
    e.indexName = ix.indexName != nullptr ? ix.indexName : "";
  } catch (const std::bad_alloc&) {
    return kErrIndexNameMemory;
  }
  e.keyType = ix.keyType;
  e.keyLength = ix.keyLength;
  e.duplicates = ix.duplicates;
  e.huge = huge;
  // The buffer gets the full key length at once, while a currentKeyLength of 0 says that no key is
  // held in it yet.
  e.currentKey.assign(ix.keyLength, 0);
  e.currentKeyLength = 0;
  // The table is copied into the entry, and the caller's array must hold 256 elements. Without one
  // the entry's collatingTable is left as it is.
  if (ix.collatingTable != nullptr) e.collatingTable.assign(ix.collatingTable, ix.collatingTable + 256);
  if (ix.padBytes != nullptr) {
    e.padBytes = {ix.padBytes[0], ix.padBytes[1]};
    e.hasPadBytes = true;
  }
  return kErrNone;
}

IsamError CopyFieldNames(IsamEntry& data, const IsamFileSpec& spec) {
  try {
    data.firstFieldName = spec.firstFieldName != nullptr ? spec.firstFieldName : "";
    data.lastFieldName = spec.lastFieldName != nullptr ? spec.lastFieldName : "";
  } catch (const std::bad_alloc&) {
    return kErrFieldNameMemory;
  }
  return kErrNone;
}

// Works out the key parameters that CreateIndexFile and AddIndexMember take. The shape has to be
// that of the host's file, for members too, because they share it. Bit 0x10 of the key type is
// removed before it is passed on.
IsamError KeyParamsFor(const IsamIndexSpec& ix, const storage::CreateShape& shape,
                       storage::MemberKeyParams& out) {
  return idx::SetupMemberKey(ix.keyLength, ix.duplicates, ix.keyType & ~0x10, false,
                             static_cast<int>(storage::Core().nodeSize), shape.huge, shape.xmode32, out);
}

// Both ends are included: d = 5 with three indexes clears 5, 6, 7 and 8. Entries that were never
// filled are cleared as well, so it can follow a failure at any index.
void ReleaseSetEntries(int d, int indexCount) {
  IsamTables& t = Tables();
  for (int n = d; n <= d + indexCount; ++n) ClearIsamEntry(t, n);
}

std::uint32_t Now() { return storage::FileTime(); }

// Builds the data file first, because its huge flag decides the layout of the indexes, then each
// index in order, then the definition resource. The entries become kOpen only after all of that; a
// failure after the data file exists deletes the files made so far and clears the entries.
IsamError CreateInside(IsamFileSpec* spec, const char* dataExtension, const char* indexExtension,
                       const storage::ExtCreateBlock* createBlocks) {
  // A set without indexes is valid, and its indexes pointer may then be null.
  if (spec == nullptr || spec->fileName == nullptr || spec->indexCount < 0 ||
      (spec->indexCount > 0 && spec->indexes == nullptr)) {
    return kErrSpecMissing;
  }
  ClearIsamError();
  int d = -1;
  if (const IsamError err = ChooseSetNumbers(*spec, d)) return err;
  const SetShape shape = ShapeOf(*spec);

  // Without the caller's create blocks every physical file gets one that asks
  // for the extended header.
  std::vector<storage::ExtCreateBlock> defaults;
  if (createBlocks == nullptr) {
    try {
      // Block 0 belongs to the data file and one more is used per host, so 1 + indexCount is
      // enough even when every index has its own file.
      defaults.resize(static_cast<std::size_t>(1 + spec->indexCount));
    } catch (const std::bad_alloc&) {
      storage::LogStatus("ExtCreateBlock memory allocation error", -199);
      SetIsamError(kErrBufferPoolAlloc, d);
      return kErrBufferPoolAlloc;
    }
    for (auto& b : defaults) b.xmode = storage::kXmodeExtHeader;
    // From here createBlocks points into defaults, which must not be resized while the blocks are
    // in use.
    createBlocks = defaults.data();
  }

  std::string dataExtImage, indexExtImage;
  // A superfile host gets its name without the data extension, though the definition image still
  // records the extension that was resolved.
  const bool noExtension = (spec->dataFileMode & storage::kModeSuperfileHost) != 0;
  const std::string dataExt = ResolveExtension(dataExtension, storage::Core().dataExtension, dataExtImage);
  const std::string indexExt =
      ResolveExtension(indexExtension, storage::Core().indexExtension, indexExtImage);
  const std::string dataName = BuildName(spec->fileName, noExtension ? "" : dataExt);

  // Nothing has been created or entered before this call, so its failure returns without any
  // cleanup.
  if (const IsamError err = storage::CreateDataFile(d, dataName, spec->recordLength, spec->dataExtendSize,
                                                    spec->dataFileMode, &createBlocks[0])) {
    SetIsamError(err, d);
    return err;
  }
  const storage::FileControlBlock* dataFcb = storage::GetControlBlock(d);
  // The flag is taken from the control block of the new file, not from the create block that asked
  // for it.
  const bool huge = dataFcb != nullptr && dataFcb->huge;

  spec->openFileNumber = static_cast<std::int16_t>(d);
  IsamTables& t = Tables();
  IsamEntry& data = t.entries[static_cast<std::size_t>(d)];
  data.kind = EntryKind::kDataFile;
  data.state = EntryState::kCreating;
  data.recordLength = spec->recordLength;
  data.huge = huge;

  std::vector<int> createdHosts;
  IsamError failure = CopyFieldNames(data, *spec);
  int failedFile = d;
  // Advances with hosts, not with indexes: if the second of three indexes is a member, the hosts 0
  // and 2 use blocks 1 and 2.
  int block = 1;
  storage::ExtCreateBlock hostBlock;
  // Declared outside the loop because members are sized with the shape their host left here.
  storage::CreateShape hostShape;
  for (int i = 0; failure == kErrNone && i < spec->indexCount; ++i) {
    const IsamIndexSpec& ix = spec->indexes[i];
    const int f = d + 1 + i;
    failedFile = f;
    const auto si = static_cast<std::size_t>(i);
    if (shape.host[si]) {
      // The host's create block, its huge bit forced to the data file's.
      hostBlock = createBlocks[block];
      // Data file and indexes must agree, since the width of the duplicate suffix that SetUpIndex
      // checks depends on this flag.
      if (huge) {
        hostBlock.xmode |= storage::kXmodeHuge;
      } else {
        hostBlock.xmode &= ~storage::kXmodeHuge;
      }
      const auto storedIndexMode = static_cast<std::uint16_t>(spec->indexFileMode & storage::kModeStoredMask);
      hostShape = storage::ShapeFromCreateBlock(&hostBlock, storedIndexMode);
    }
    storage::MemberKeyParams params;
    // Done before the file is created, so that a key the index layer refuses does not leave a new
    // host file behind.
    failure = KeyParamsFor(ix, hostShape, params);
    if (failure != kErrNone) break;
    if (shape.host[si]) {
      ++block;
      const std::string name =
          ix.indexFileName != nullptr ? BuildName(ix.indexFileName, "") : BuildName(spec->fileName, indexExt);
      failure = storage::CreateIndexFile(f, name, ix.keyType, params, shape.memberCount[si],
                                         spec->indexExtendSize, spec->indexFileMode, &hostBlock);
      if (failure != kErrNone) break;
      // Hosts alone are recorded: a member lives in its host's file and goes with it when that is
      // deleted.
      createdHosts.push_back(f);
    } else {
      const int hostFile = d + 1 + shape.hostIndex[si];
      failure = storage::AddIndexMember(hostFile, shape.memberNumber[si], ix.keyType, params);
      if (failure != kErrNone) break;
    }
    failure = SetUpIndex(d, i, ix, huge, shape.host[si]);
  }

  if (failure == kErrNone && (spec->dataFileMode & kModeNoDefinitionResource) == 0) {
    failedFile = d;
    std::vector<std::uint8_t> image;
    // The index extension is left out of the image when every index names its own file, because
    // such names are used as given. A set with no indexes still records it.
    failure = BuildFileSetImage(
        *spec, static_cast<std::int16_t>(d), dataExtImage,
        spec->indexCount > 0 &&
                std::all_of(spec->indexes, spec->indexes + spec->indexCount,
                            [](const IsamIndexSpec& ix) { return ix.indexFileName != nullptr; })
            ? std::string_view{}
            : std::string_view{indexExtImage},
        image);
    if (failure == kErrNone)
      failure = WriteDefinitionSlotInside(static_cast<std::int16_t>(d), kSlotFileSet, image);
  }

  if (failure != kErrNone) {
    // The system code and file are saved first, because the deletions below can overwrite them and
    // the caller needs those of the original failure.
    const std::int16_t systemCode = storage::Core().systemCode;
    const std::string systemFile = storage::Core().systemFile;
    spec->openFileNumber = -1;
    // Index files go in reverse order of creation and the data file last; the table entries are
    // cleared once the files are gone.
    for (auto it = createdHosts.rbegin(); it != createdHosts.rend(); ++it) storage::CloseAndDeleteFile(*it);
    storage::CloseAndDeleteFile(d);
    ReleaseSetEntries(d, spec->indexCount);
    storage::Core().errorCode = failure;
    storage::Core().systemCode = systemCode;
    storage::Core().systemFile = systemFile;
    SetIsamError(failure, failedFile);
    return failure;
  }
  for (int n = d; n <= d + spec->indexCount; ++n)
    t.entries[static_cast<std::size_t>(n)].state = EntryState::kOpen;
  ClearIsamError();
  return kErrNone;
}

// Opens the files of a set and checks them against the spec before the entries become kOpen. The
// spec is changed too: openFileNumber is set, and dataFileMode gains the variable-length bit if
// the file's header says so.
IsamError OpenInside(IsamFileSpec* spec, const char* dataExtension, const char* indexExtension) {
  if (spec == nullptr || spec->fileName == nullptr || spec->indexCount < 0 ||
      (spec->indexCount > 0 && spec->indexes == nullptr)) {
    return kErrSpecMissing;
  }
  ClearIsamError();
  // Set before anything can fail below, so that a spec whose open failed answers kErrNotOpen when
  // it is closed.
  spec->openFileNumber = -1;
  int d = -1;
  if (const IsamError err = ChooseSetNumbers(*spec, d)) return err;
  const SetShape shape = ShapeOf(*spec);
  std::string dataExtImage, indexExtImage;
  const bool noExtension = (spec->dataFileMode & storage::kModeSuperfileHost) != 0;
  const std::string dataExt = ResolveExtension(dataExtension, storage::Core().dataExtension, dataExtImage);
  const std::string indexExt =
      ResolveExtension(indexExtension, storage::Core().indexExtension, indexExtImage);

  if (const IsamError err =
          storage::OpenFile(d, BuildName(spec->fileName, noExtension ? "" : dataExt), spec->dataFileMode)) {
    // A file that was not closed cleanly is open all the same (14); a failed
    // open leaves no file of the set open.
    if (!storage::IsFileNumberFree(d)) storage::CloseFile(d);
    // Put back after the close, which can change the cell.
    storage::Core().errorCode = err;
    SetIsamError(err, d);
    return err;
  }
  spec->openFileNumber = static_cast<std::int16_t>(d);
  // The length check that follows is for fixed-length files, and a recordLength of 0 in the spec
  // turns it off.
  const storage::FileControlBlock* dataFcb = storage::GetControlBlock(d);
  // The caller's record buffers hold recordLength bytes: records of another
  // length (a damaged header, another layout) would be read past their end.
  if (dataFcb != nullptr && spec->recordLength != 0 && dataFcb->header.filtyp() == storage::kFiltypFixed &&
      dataFcb->header.datlen() != spec->recordLength) {
    char msg[120];
    std::snprintf(msg, sizeof msg, "Record length %u in the header, %u expected",
                  static_cast<unsigned>(dataFcb->header.datlen()), static_cast<unsigned>(spec->recordLength));
    // Logged before the close because the message takes its name from the control block.
    storage::LogStatusFile(msg, kErrKeyAttributesDiffer, dataFcb->name);
    storage::CloseFile(d);
    spec->openFileNumber = -1;
    storage::Core().errorCode = kErrKeyAttributesDiffer;
    SetIsamError(kErrKeyAttributesDiffer, d);
    return kErrKeyAttributesDiffer;
  }
  const bool huge = dataFcb != nullptr && dataFcb->huge;
  if (dataFcb != nullptr && dataFcb->header.filtyp() == storage::kFiltypVariable) {
    spec->dataFileMode |= storage::kModeVariable;
  }
  IsamTables& t = Tables();
  IsamEntry& data = t.entries[static_cast<std::size_t>(d)];
  data.kind = EntryKind::kDataFile;
  data.state = EntryState::kOpening;
  // The header's length wins over the spec's, so a caller that passed 0 still gets an entry with
  // the real record length.
  data.recordLength = dataFcb != nullptr ? dataFcb->header.datlen() : spec->recordLength;
  data.huge = huge;

  std::vector<int> openedHosts;
  IsamError failure = CopyFieldNames(data, *spec);
  int failedFile = d;
  // Stays 0 unless opening an index file fails; undo takes 0 to mean that the current cells are
  // the ones to report.
  std::int16_t firstSystemCode = 0;
  std::string firstSystemFile;
  for (int i = 0; failure == kErrNone && i < spec->indexCount; ++i) {
    const IsamIndexSpec& ix = spec->indexes[i];
    const auto si = static_cast<std::size_t>(i);
    const int f = d + 1 + i;
    failedFile = f;
    if (shape.host[si]) {
      const std::string name =
          ix.indexFileName != nullptr ? BuildName(ix.indexFileName, "") : BuildName(spec->fileName, indexExt);
      failure = storage::OpenFile(f, name, spec->indexFileMode);
      if (failure != kErrNone) {
        firstSystemCode = storage::Core().systemCode;
        firstSystemFile = storage::Core().systemFile;
        // OpenFile can report an error and still leave the file open, so it is added to the list
        // that undo closes.
        if (!storage::IsFileNumberFree(f)) openedHosts.push_back(f);
        break;
      }
      openedHosts.push_back(f);
      const storage::FileControlBlock* hostFcb = storage::GetControlBlock(f);
      // The header must record as many members as the spec groups under this host. If three
      // indexes share the first one's file, mbrcnt has to be 2; otherwise the file numbers after
      // the host would not match its members.
      if (hostFcb == nullptr || hostFcb->header.mbrcnt() != shape.memberCount[si]) {
        failure = kErrMemberCountMismatch;
        break;
      }
    }
    // Members are not opened by themselves: their control blocks are expected to be there once the
    // host is open.
    const storage::FileControlBlock* fcb = storage::GetControlBlock(f);
    if (fcb == nullptr || fcb->header.keylen() != ix.keyLength ||
        fcb->header.dupmod() != static_cast<std::uint8_t>(ix.duplicates)) {
      // A missing control block reports the code the storage layer left, while an existing one
      // with another key length or duplicate mode reports the mismatch.
      failure = fcb == nullptr ? storage::Core().errorCode : kErrKeyAttributesDiffer;
      break;
    }
    failure = SetUpIndex(d, i, ix, huge, shape.host[si]);
  }

  // Closes what this open opened and answers `err` (with the first failure's
  // system code), leaving no file of the set open.
  auto undo = [&](IsamError err, int file, std::int16_t systemCode, std::string systemFile) {
    // The current cells have to be read before the closes below, which can overwrite them.
    if (systemCode == 0) {
      systemCode = storage::Core().systemCode;
      systemFile = storage::Core().systemFile;
    }
    for (auto it = openedHosts.rbegin(); it != openedHosts.rend(); ++it) storage::CloseFile(*it);
    storage::CloseFile(d);
    ReleaseSetEntries(d, spec->indexCount);
    spec->openFileNumber = -1;
    storage::Core().errorCode = err;
    storage::Core().systemCode = systemCode;
    storage::Core().systemFile = systemFile;
    SetIsamError(err, file);
    return err;
  };
  if (failure != kErrNone) return undo(failure, failedFile, firstSystemCode, firstSystemFile);
  for (int n = d; n <= d + spec->indexCount; ++n)
    t.entries[static_cast<std::size_t>(n)].state = EntryState::kOpen;
  // The stored schema is the data file's in-memory schema; a damaged one is
  // not loaded (conditions and schema segments then find none).
  LoadRecordSchemaInside(d);
  // Conditions that cannot be compiled leave their indexes flagged, so that
  // their key builds fail instead of skipping the condition. A damaged
  // "FC!CIDX" does not even say which indexes have one: the set is not
  // opened, since every key built without its condition would be wrong.
  if (const IsamError err = LoadIndexConditions(d); err == kErrConditionBodyBad) {
    // The schema and conditions loaded for d are dropped here because undo itself handles just
    // files and table entries.
    ForgetIndexConditions(d);
    ForgetRecordSchema(d);
    return undo(err, d, storage::Core().systemCode, storage::Core().systemFile);
  }
  // Only kErrConditionBodyBad stops the open. Whatever other code the schema or condition loading
  // left in the cell is cleared, so the open reports success.
  storage::Core().errorCode = kErrNone;
  ClearIsamError();
  return kErrNone;
}

// Closes the data file first, and while that fails nothing else changes. Once it has closed, the
// set is taken apart to the end: an index that fails to close does not stop the others, and the
// first such error is the one returned.
IsamError CloseInside(IsamFileSpec* spec) {
  if (spec == nullptr) return kErrSpecMissing;
  ClearIsamError();
  const int d = spec->openFileNumber;
  IsamEntry* data = EntryOf(d);
  if (data == nullptr || data->kind != EntryKind::kDataFile || data->state != EntryState::kOpen) {
    const IsamError err =
        (data != nullptr && data->kind == EntryKind::kIndex) ? kErrWrongFileKind : kErrNotOpen;
    SetIsamError(err, d);
    return err;
  }
  // A data file that cannot be closed (its records, its header or its handle)
  // stays open with the whole set, so that a later close can finish it.
  if (const IsamError err = storage::CloseFile(d, storage::CloseFailure::kKeepOpenOnFailure)) {
    SetIsamError(err, d);
    return err;
  }
  ForgetRecordSchema(d);
  ForgetIndexConditions(d);
  IsamTables& t = Tables();
  // Copied by value before the entry of d is cleared, so the loop does not depend on table
  // contents that are being reset.
  const MemberList members = t.members[static_cast<std::size_t>(d)];
  ClearIsamEntry(t, d);
  IsamError first = kErrNone;
  int firstFile = d;
  std::int16_t firstSystem = 0;
  std::string firstSystemFile;
  for (const std::int16_t f : members) {
    if (f < 0) break;
    IsamEntry* e = EntryOf(f);
    if (e == nullptr) continue;
    // Member indexes have no file of their own to close, but their entries are cleared like the
    // host's.
    if (e->isHost) {
      const IsamError err = storage::CloseFile(f);
      if (err != kErrNone && first == kErrNone) {
        first = err;
        // Later closes can overwrite the cells, so the first failure's details are kept and put
        // back after the loop.
        firstFile = f;
        firstSystem = storage::Core().systemCode;
        firstSystemFile = storage::Core().systemFile;
      }
    }
    ClearIsamEntry(t, f);
  }
  if (first != kErrNone) {
    storage::Core().errorCode = first;
    storage::Core().systemCode = firstSystem;
    storage::Core().systemFile = firstSystemFile;
    SetIsamError(first, firstFile);
    return first;
  }
  spec->openFileNumber = -1;
  return kErrNone;
}

// Reads the whole definition resource in up to two steps: a probe of header size that also yields
// the length, then a full read if the record is longer. Success with found false means that the
// file has no such resource, which a writer takes as the cue to start a new one.
IsamError ReadDefinitionImage(std::int16_t d, std::vector<std::uint8_t>& image, bool& found) {
  found = false;
  std::uint8_t key[8];
  storage::StoreResourceKey(key, kDefinitionResourceType, kDefinitionResourceNumber);
  std::uint8_t probe[kDefinitionHeaderSize];
  std::uint32_t length = 0;
  const std::uint64_t pos = storage::GetResourceRecord(d, key, probe, storage::kResExact, &length);
  if (pos == 0) {
    const IsamError err = storage::Core().errorCode;
    // Either code just means that there is no definition yet, so the error cell is reset and the
    // call succeeds.
    if (err == kErrResourceNotFound || err == kErrNoAnchor) {
      storage::Core().errorCode = kErrNone;
      return kErrNone;
    }
    return err;
  }
  try {
    // The buffer must have its full size before the second read, which fills it in place.
    image.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return kErrDefinitionResourceMemory;
  }
  if (length > sizeof probe) {
    if (storage::GetResourceRecord(d, key, image, storage::kResExact, &length) == 0) {
      return storage::Core().errorCode;
    }
  } else {
    // The probe already holds the complete record, so no second read is needed.
    std::memcpy(image.data(), probe, length);
  }
  storage::Core().errorCode = kErrNone;
  found = true;
  return kErrNone;
}

}  // namespace

// Replaces one slot by reading the whole image, placing the data in it and writing the image back.
// A file without a definition starts from a fresh image.
IsamError WriteDefinitionSlotInside(std::int16_t dataFileNumber, int slot,
                                    std::span<const std::uint8_t> data) {
  // The limit applies to the size rounded up to a multiple of 8. 65528 bytes pass, while 65529
  // round up to 65536 and are refused, so 65528 is the largest slot.
  if ((data.size() + 7) / 8 * 8 > 65535) return storage::SetError(kErrDefinitionSlotTooBig);
  std::vector<std::uint8_t> image;
  bool found = false;
  if (const IsamError err = ReadDefinitionImage(dataFileNumber, image, found)) {
    return storage::SetError(err);
  }
  try {
    if (!found) image = NewDefinitionImage();
    if (const IsamError err = PlaceDefinitionSlot(image, slot, data, Now())) return storage::SetError(err);
    // An existing resource is updated, while a new one has to be added with its minimum
    // allocation.
    if (found) {
      return storage::SetError(storage::UpdateResourceRecord(dataFileNumber, image));
    }
    // A new resource gets at least 2048 bytes with its record header, so that
    // later slots fit in place. Only its image is written: the rest of the
    // allocation keeps the 0xFF of new space.
    return storage::SetError(storage::AddResourceRecord(dataFileNumber, image, kDefinitionMinAllocation));
  } catch (const std::bad_alloc&) {
    return storage::SetError(kErrDefinitionResourceMemory);
  }
}

// An empty slot and a missing definition are told apart: the first succeeds with out empty, the
// second answers kErrResourceNotFound.
IsamError ReadDefinitionSlotInside(std::int16_t dataFileNumber, int slot, std::vector<std::uint8_t>& out) {
  out.clear();
  if (slot < 0 || slot >= kDefinitionSlots) return kErrBadDefinitionImage;
  std::vector<std::uint8_t> image;
  bool found = false;
  if (const IsamError err = ReadDefinitionImage(dataFileNumber, image, found)) return err;
  if (!found) return kErrResourceNotFound;
  DefinitionDirectory dir;
  if (const IsamError err = DecodeDefinitionImage(image, dir)) return err;
  const DefinitionSlot& s = dir.slots[static_cast<std::size_t>(slot)];
  if (s.used == 0) return kErrNone;
  // The slot's offset counts from the start of the image, not from the end of its directory.
  out.assign(image.begin() + s.offset, image.begin() + s.offset + s.used);
  return kErrNone;
}

// The public forms pass the call gate; their answer is the errorCode cell.
IsamError WriteDefinitionSlot(std::int16_t dataFileNumber, int slot, std::span<const std::uint8_t> data) {
  return GatedCall(fn::kWriteDefinitionSlot,
                   [&] { return storage::SetError(WriteDefinitionSlotInside(dataFileNumber, slot, data)); });
}

IsamError ReadDefinitionSlot(std::int16_t dataFileNumber, int slot, std::vector<std::uint8_t>& out) {
  // Cleared ahead of the gate, so that out holds no old data whatever the gate answers.
  out.clear();
  return GatedCall(fn::kReadDefinitionSlot,
                   [&] { return storage::SetError(ReadDefinitionSlotInside(dataFileNumber, slot, out)); });
}

// Strips one trailing ".dat" or ".idx" in any mix of cases: "Orders.DAT" gives "Orders" and
// "a.idx.dat" gives "a.idx". A name that is nothing but the extension is kept, since stripping it
// would leave an empty name.
std::string FileSetNameOf(const std::string& argument) {
  const auto endsWithNoCase = [&argument](std::string_view tail) {
    if (argument.size() <= tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      char c = argument[argument.size() - tail.size() + i];
      // Only the argument is folded, and only for A to Z, so the tails passed in must be lower
      // case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != tail[i]) return false;
    }
    return true;
  };
  if (endsWithNoCase(".dat") || endsWithNoCase(".idx")) return argument.substr(0, argument.size() - 4);
  return argument;
}

}  // namespace isam

IsamError CreateIsamFiles(IsamFileSpec* spec, const char* dataExtension, const char* indexExtension,
                          const storage::ExtCreateBlock* createBlocks) {
  return isam::GatedCall(isam::fn::kCreateIsamFiles, [&] {
    return isam::CreateInside(spec, dataExtension, indexExtension, createBlocks);
  });
}

IsamError OpenIFile(IsamFileSpec* spec, const char* dataExtension, const char* indexExtension) {
  return isam::GatedCall(isam::fn::kOpenIFile,
                         [&] { return isam::OpenInside(spec, dataExtension, indexExtension); });
}

IsamError CloseIsamFiles(IsamFileSpec* spec) {
  return isam::GatedCall(isam::fn::kCloseIsamFiles, [&] { return isam::CloseInside(spec); });
}

IsamError CheckDeletedRecords(std::int16_t dataFileNumber, std::uint64_t* deletedSlots) {
  return isam::GatedCall(isam::fn::kCheckDeleteStack, [&]() -> IsamError {
    std::uint64_t slots = 0;
    const IsamError err = storage::CheckDeleteStack(dataFileNumber, slots);
    // The count is handed back even when the check fails, and a caller that wants just the verdict
    // may pass null.
    if (deletedSlots != nullptr) *deletedSlots = slots;
    if (err != kErrNone) isam::SetIsamError(err, dataFileNumber);
    return err;
  });
}

// Copies figures from the control block of an open file, data file or index, without walking its
// records. On an error info is left unchanged.
IsamError GetIsamFileInfo(std::int16_t fileNumber, IsamFileInfo* info) {
  return isam::GatedCall(isam::fn::kGetIsamFileInfo, [&]() -> IsamError {
    if (info == nullptr) return storage::SetError(kErrNullBuffer);
    const storage::FileControlBlock* fcb = storage::GetControlBlock(fileNumber);
    if (fcb == nullptr) return storage::Core().errorCode;
    const storage::HeaderImage& h = fcb->header;
    using storage::HeaderPos;
    info->fileName = fcb->name;
    info->isIndex = fcb->IsIndex();
    info->hugeFile = fcb->huge;
    info->headerSize = static_cast<std::uint32_t>(h.Size());
    // Record length and delete stack are reported as 0 for an index.
    info->recordLength = fcb->IsIndex() ? 0 : h.datlen();
    info->liveCount = h.Pos(HeaderPos::kActcnt);
    info->serialCounter = h.Pos(HeaderPos::kSernbr);
    info->logicalEnd = h.Pos(HeaderPos::kNumrec);
    info->physicalEnd = h.Pos(HeaderPos::kPhyrec);
    info->deleteStack = fcb->IsIndex() ? 0 : h.Pos(HeaderPos::kDelstk);
    info->updateMarker = h.updmrk();
    return kErrNone;
  });
}

// Takes the count from the header image instead of scanning the records. An index is refused,
// since the answer is meant for data files, and count is written only on success.
IsamError GetLiveRecordCount(std::int16_t dataFileNumber, std::uint64_t* count) {
  return isam::GatedCall(isam::fn::kGetLiveRecordCount, [&]() -> IsamError {
    if (count == nullptr) return storage::SetError(kErrNullBuffer);
    const storage::FileControlBlock* fcb = storage::GetControlBlock(dataFileNumber);
    if (fcb == nullptr) return storage::Core().errorCode;
    if (fcb->IsIndex()) return storage::SetError(kErrWrongFileKind);
    *count = fcb->header.Pos(storage::HeaderPos::kActcnt);
    return kErrNone;
  });
}
