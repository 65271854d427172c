/*
 * Creates, opens, closes and virtually closes data and index files, each held in a slot of the
 * file table. An index takes consecutive slots: the host first, then its members, chained through
 * nextMember and pointing back through host; only the host's operating-system handle is opened
 * here. A create builds the header in memory, makes the file, fills its first space and then
 * writes the header, while an open reads and checks the header before it records the mode. A close
 * writes pages, blocks and nodes first and the header that says clean last. Non-permanent files
 * also sit on a recency list, from which VirtualClose takes a handle when the system has run out;
 * ReopenVirtual opens such a file again on its next use.
 */
#include "storage/files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>
#include <sched.h>

#include "platform/posix_file.h"
#include "storage/block_cache.h"
#include "storage/data_pages.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/internal.h"
#include "storage/locks.h"
#include "storage/resources.h"
#include "storage/status_log.h"

namespace storage {

namespace {

// The first id handed out is 1. The counter belongs to the process and starts over with each run;
// being atomic, it gives no two threads the same id until it wraps after 2^32 calls.
std::atomic<std::uint32_t> g_uniqueIds{1};

// A name of 255 bytes is accepted by create and open; one of 256 gets the same error as an empty
// name.
constexpr std::size_t kMaxNameLength = 255;
// Written into new index headers that have the extended part. An open also accepts a higher number
// as long as the header word at kIxfrmtExtra is 0.
constexpr std::uint32_t kIndexFormat = 4;

// Null selects the system time. It is atomic so that the clock can be replaced while another
// thread asks for the time.
std::atomic<std::uint32_t (*)()> g_fileClock{nullptr};

std::uint32_t Now() { return FileTime(); }

// Back to a free slot ("n"), keeping only the file number.
void ResetSlot(FileControlBlock& fcb) {
  // Saved first because the slot is rebuilt from nothing below, and its number must go on matching
  // its place in the table.
  const int number = fcb.fileNumber;
  // Blocks are dropped for a host only, and before the destructor runs, while the control block is
  // still whole.
  if (fcb.host == &fcb) DropBlocks(fcb);
  fcb.handle.Close();
  // Destroying and constructing in place brings each field back to its default without moving the
  // slot, so its address stays the same and the next file can use it.
  fcb.~FileControlBlock();
  new (&fcb) FileControlBlock();
  fcb.fileNumber = number;
}

// ---- the list of non-permanent open files (virtual close) ------------------

auto RecencyOfFile() {
  // The links live inside the slots, so the list works with file numbers and this function finds
  // the links that go with a number.
  return [](int n) -> RecencyLinks& { return FileSlot(n).recency; };
}

// A permanent file never joins the list, and that alone keeps VirtualClose from taking its handle.
void LinkLru(FileControlBlock& fcb) {
  if (fcb.permanent) return;
  Core().nonPermanentFiles.AddNewest(RecencyOfFile(), fcb.fileNumber);
}

// Closing calls this for permanent files as well, which were never linked, so Remove has to accept
// a number that is not on the list.
void UnlinkLru(FileControlBlock& fcb) { Core().nonPermanentFiles.Remove(RecencyOfFile(), fcb.fileNumber); }

// Read-only is tested first and wins over shared; kModeHeldAlone matters only together with
// read-only. A mode with neither the read-only nor the shared bit opens the file exclusively.
platform::ShareMode ShareOf(std::uint16_t mode) {
  if ((mode & kModeReadOnly) != 0) {
    return (mode & kModeHeldAlone) != 0 ? platform::ShareMode::kReadOnlyAlone
                                        : platform::ShareMode::kReadOnly;
  }
  if ((mode & kModeShared) != 0) return platform::ShareMode::kShared;
  return platform::ShareMode::kExclusive;
}

// Opens the operating-system file, with one virtual close and retry when
// too many files are open. Answers 0 or the system code.
int OsOpen(FileControlBlock& fcb, std::uint16_t mode) {
  int rc = platform::OpenExistingFile(fcb.name, ShareOf(mode), fcb.handle);
  // When no other file could give up its handle, VirtualClose answers false and the first system
  // code is returned unchanged. There is one retry, not a loop.
  if (rc != 0 && platform::IsTooManyFiles(rc) && VirtualClose()) {
    rc = platform::OpenExistingFile(fcb.name, ShareOf(mode), fcb.handle);
  }
  return rc;
}

// Same single retry as OsOpen, but for a file that must not exist yet.
int OsCreate(FileControlBlock& fcb) {
  int rc = platform::CreateNewFile(fcb.name, fcb.handle);
  if (rc != 0 && platform::IsTooManyFiles(rc) && VirtualClose()) {
    rc = platform::CreateNewFile(fcb.name, fcb.handle);
  }
  return rc;
}

// The header has 16 bits for the node size. Sizes up to 65535 are stored as they are; a larger one
// has to be a multiple of 16384 and is stored as a count of such units, so 65536 becomes 4 and
// 131072 becomes 8. ValidateHost accepts small values like these without the multiple-of-128 test.
std::uint16_t EncodeNodeSize(std::uint32_t nodeSize) {
  if (nodeSize > 0xFFFF && nodeSize % 16384 == 0) return static_cast<std::uint16_t>(nodeSize / 16384);
  return static_cast<std::uint16_t>(nodeSize);
}

// The header fields every new file starts with (data file, index host).
void FillCommonHeader(FileControlBlock& fcb, std::uint16_t mode, const CreateShape& shape) {
  HeaderImage& h = fcb.header;
  h = HeaderImage{};
  // Only the bits in kModeStoredMask reach the header. The permanent ones among them go into
  // prmmod too, which OpenFile adds to the mode of every later open.
  const std::uint16_t stored = static_cast<std::uint16_t>(mode & kModeStoredMask);
  h.set_filmod(stored);
  h.set_prmmod(static_cast<std::uint16_t>(stored & kModePermanentMask));
  // Keeps the low 16 bits only; the full 32 are stored further down, and only when the file has
  // the extended header.
  h.set_xtmode(static_cast<std::uint16_t>(shape.xmode32));
  h.set_supknd(0);
  h.set_updmrk(kUpdmrkClean);
  h.set_flavor(2);
  h.set_algmnt(8);
  h.set_ptrwid(4);
  h.set_nammax(255);
  h.set_hdrloc(0);
  if (shape.extHeader) {
    // Follows the same choice as RequiredCfgver. The two must agree, or ValidateHost would refuse
    // a file created here.
    h.set_cfgver((shape.xmode32 & kXmodeAltLayout) != 0 ? kCfgverAlt : kCfgverExt);
    h.set_xmode32(shape.xmode32);
    h.set_xextsz(shape.xextsz);
    h.set_xfrstx(shape.xfrstx);
    h.SetSizeLimit(shape.sizeLimit);
    h.SetU32(hdr::kSegmentCount, 1);
    h.set_xhdmrk(kXhdmrk);
    h.SetU32(hdr::kReserved224, 0xFFFFFFFF);
  } else {
    h.set_cfgver(kCfgverNoExt);
  }
  fcb.huge = shape.huge;
}

// The required cfgver of a header's form.
std::uint16_t RequiredCfgver(const HeaderImage& h) {
  // The version is not free to vary: it follows from whether the extended header is present and
  // from the kXmodeAltLayout bit, so ValidateHost can test for one exact value.
  if (!h.HasExtHeader()) return kCfgverNoExt;
  return (h.xmode32() & kXmodeAltLayout) != 0 ? kCfgverAlt : kCfgverExt;
}

// Shared and read-only files lock the range around each transfer, against
// writers in other processes; a read-only file held alone has none.
bool LocksTransfers(std::uint16_t openMode) {
  if ((openMode & kModeShared) != 0) return true;
  return (openMode & kModeReadOnly) != 0 && (openMode & kModeHeldAlone) == 0;
}

IsamError FinishOpenState(FileControlBlock& fcb, std::uint16_t openMode) {
  fcb.state = FileState::kOpen;
  fcb.openMode = openMode;
  fcb.permanent = (openMode & kModePermanent) != 0;
  fcb.shared = (openMode & kModeShared) != 0;
  fcb.readOnly = (openMode & kModeReadOnly) != 0;
  fcb.lockedTransfers = LocksTransfers(openMode);
  // Judged by the filmod in the header and not by openMode, so a mode bit kept in the header
  // counts even when the caller did not ask for it. Any one of shared, read-only or write-through
  // rules out deferred writing.
  fcb.deferred = (fcb.header.filmod() & (kModeShared | kModeReadOnly | kModeWriteThrough)) == 0;
  return kErrNone;
}

// Closes and forgets a file whose create failed; the file is removed.
void UndoCreate(FileControlBlock& host, int memberCount) {
  EngineCore& core = Core();
  // Copied because resetting the slot destroys the string, and the name is still needed for the
  // removal at the end.
  const std::string name = host.name;
  // Nothing of a failed create is written back: its pages are dropped.
  for (auto& page : core.dataPool.pages) {
    if (page.owner == &host) page.dirty = false;
  }
  DropWriteBehind(host);
  FlushDataPages(host, true);
  UnlinkLru(host);
  if (core.openFiles > 0) --core.openFiles;
  for (int k = 1; k <= memberCount; ++k) {
    if (InFileTable(host.fileNumber + k)) {
      FileControlBlock& m = FileSlot(host.fileNumber + k);
      // Only a slot that points back at this host is reset; a number in the range that belongs to
      // something else is left alone.
      if (m.host == &host) ResetSlot(m);
    }
  }
  ResetSlot(host);
  // Comes after the reset, which has closed the handle.
  platform::RemoveFile(name);
}

}  // namespace

std::uint32_t TakeUniqueId() { return g_uniqueIds.fetch_add(1); }

std::uint32_t FileTime() {
  // The pointer is loaded once, so the test and the call use the same value even when SetFileClock
  // stores null in between.
  if (std::uint32_t(*clock)() = g_fileClock.load(); clock != nullptr) return clock();
  return static_cast<std::uint32_t>(std::time(nullptr));
}

// Passing null goes back to the system time.
void SetFileClock(std::uint32_t (*clock)()) { g_fileClock.store(clock); }

// High and low 32 bits are printed apart, in hex with a closing x: position 0x123456789A gives
// 0012-3456789ax.
std::string HexPos(std::uint64_t pos) {
  char b[32];
  std::snprintf(b, sizeof b, "%04x-%08xx", static_cast<unsigned>(pos >> 32), static_cast<unsigned>(pos));
  return b;
}

// Works out from the header alone the end position that the create stored in phyrec. An index
// reserves one header slot for the host and one for each member, so mbrcnt 2 means three slots
// before the first node. The result is the last byte of the created space, not its size, hence the
// minus 1.
std::uint64_t CreatedPhysicalEnd(const FileControlBlock& host) {
  const HeaderImage& h = host.header;
  if (host.IsIndex()) {
    const std::uint64_t slot = h.HasExtHeader() ? kHeaderImageSize : kBaseHeaderSize;
    return FirstAllocation(slot * (h.mbrcnt() + 1u), host.nodeSize) - 1;
  }
  return FirstAllocation(h.Size(), h.datlen()) - 1;
}

// Also answers false when there is no core or the number is outside the table, so false does not
// mean that the number is in use.
bool IsFileNumberFree(int fileNumber) {
  return CurrentCore() != nullptr && InFileTable(fileNumber) &&
         FileSlot(fileNumber).state == FileState::kFree;
}

// Answers null with the reason left as the error code. A file that was virtually closed is opened
// again on the way, so the caller gets a block it can use at once.
FileControlBlock* ControlBlockOfSlot(int fileNumber) {
  if (!InFileTable(fileNumber)) {
    SetError(kErrBadFileNumber);
    return nullptr;
  }
  FileControlBlock& fcb = FileSlot(fileNumber);
  switch (fcb.state) {
    case FileState::kFree:
      SetError(kErrNotOpen);
      return nullptr;
    // Reserved by CreateIndexFile but not yet given its key by AddIndexMember, so it cannot be
    // used as an index.
    case FileState::kMember:
      SetError(kErrFileNumberInUse);
      return nullptr;
    case FileState::kDeleted:
      SetError(kErrFileStateD);
      return nullptr;
    case FileState::kVirtual:
      // ReopenVirtual has already set the error code when it fails.
      if (ReopenVirtual(fcb) != 0) return nullptr;
      return &fcb;
    default:
      return &fcb;
  }
}

// ---- create -----------------------------------------------------------------

IsamError CreateDataFile(int fileNumber, std::string_view name, std::uint16_t recordLength,
                         std::uint16_t extensionSize, std::uint16_t mode, const ExtCreateBlock* block) {
  EngineCore& core = Core();
  core.errorCode = 0;
  if (name.empty() || name.size() > kMaxNameLength) return SetError(kErrEmptyFileName);
  if (!InFileTable(fileNumber)) return SetError(kErrBadFileNumber);
  FileControlBlock& fcb = FileSlot(fileNumber);
  if (fcb.state != FileState::kFree) return SetError(kErrFileNumberInUse);

  const CreateShape shape = ShapeFromCreateBlock(block, static_cast<std::uint16_t>(mode & kModeStoredMask));
  // The least length is 5 bytes, or 9 in a huge file. ValidateHost applies the same limit, so a
  // shorter record would make a file that no open accepts.
  if (recordLength < (shape.huge ? 9 : 5)) return SetError(kErrRecordTooShort);

  FillCommonHeader(fcb, mode, shape);
  HeaderImage& h = fcb.header;
  h.set_datlen(recordLength);
  h.set_defmsk(shape.extHeader ? kDefMaskDataNoExt | kDefMaskExtAdd : kDefMaskDataNoExt);
  h.set_filtyp(kFiltypFixed);
  h.set_dupmod(1);
  h.set_kcmprs(0);
  h.set_padchr(0);
  h.set_delmod(0);
  // Name and host have to be in place before OsCreate, which reads the name from the control
  // block.
  fcb.name.assign(name);
  fcb.host = &fcb;

  if (const int rc = OsCreate(fcb); rc != 0) {
    // Has to come before the reset, which wipes the name and everything else in the block.
    NoteSystemFailureFile(fcb);
    ResetSlot(fcb);
    return SystemFailure(platform::IsExists(rc) ? kErrDataExists : kErrDataCreateFailed, rc);
  }
  DecodeShape(fcb);
  // This is the position of the last byte, which is why the fill below takes end + 1 as its
  // length. Both positions start there, since a new file holds no records yet.
  const std::uint64_t end = FirstAllocation(h.Size(), recordLength) - 1;
  h.SetPos(HeaderPos::kPhyrec, end);
  h.SetPos(HeaderPos::kNumrec, end);
  // With kXmodeXextsz set the 16-bit field stays 0; the xextsz of the create block's shape was
  // stored with the extended header.
  h.set_extlen((shape.xmode32 & kXmodeXextsz) != 0 ? 0 : extensionSize);
  h.set_uniqid(TakeUniqueId());
  h.set_crtime(Now());
  fcb.state = FileState::kOpen;  // transfers need an open file
  fcb.openMode = mode;
  fcb.permanent = (mode & kModePermanent) != 0;
  // Linked and counted before the first write, because UndoCreate unlinks the file and lowers the
  // count on any failure from here on.
  LinkLru(fcb);
  ++core.openFiles;

  // The fill starts at position 0 and so covers the header area too; the header must be written
  // after it or it would be overwritten.
  IsamError err = FillFF(fcb, 0, end + 1, kIoWrite | kIoWriteThrough);
  if (err == 0) err = WriteHeader(fcb);
  if (err != 0) {
    UndoCreate(fcb, 0);
    return SetError(err);
  }
  // Deferred writing begins only once the first header has been written.
  fcb.deferred = (h.filmod() & kModeWriteThrough) == 0;

  if ((mode & kModeNoResources) == 0) {
    // A failure in any resource step undoes the whole create, so a file is either finished with
    // its resources or removed.
    err = CreateResourceAnchor(fcb);
    if (err == 0 && shape.extHeader) {
      err = CreateDarResource(fcb);
      if (err == 0) err = WriteHeader(fcb);
      if (err == 0) err = FlushFile(fcb);
    }
    if (err != 0) {
      UndoCreate(fcb, 0);
      return SetError(err);
    }
  }
  core.errorCode = 0;
  return kErrNone;
}

// Takes the numbers from fileNumber to fileNumber + memberCount: a host at 10 with two members
// uses 10, 11 and 12. The members are only reserved here; AddIndexMember must be called for each
// before it can be used.
IsamError CreateIndexFile(int fileNumber, std::string_view name, std::uint16_t keyFlags,
                          const MemberKeyParams& key, int memberCount, std::uint16_t extensionSize,
                          std::uint16_t mode, const ExtCreateBlock* block) {
  EngineCore& core = Core();
  core.errorCode = 0;
  if (name.empty() || name.size() > kMaxNameLength) return SetError(kErrEmptyFileName);
  if (memberCount < 0 || memberCount > 31) return SetError(kErrBadMember);
  // With a negative count already refused, testing both ends of the range covers the slots between
  // them.
  if (!InFileTable(fileNumber) || !InFileTable(fileNumber + memberCount)) return SetError(kErrBadFileNumber);
  for (int k = 0; k <= memberCount; ++k) {
    // The whole range is checked before anything is changed, so a refusal leaves no slot half set
    // up.
    if (FileSlot(fileNumber + k).state != FileState::kFree) return SetError(kErrFileNumberInUse);
  }
  if (key.dupmod > 5) return SetError(kErrKeyLengthMismatch);

  FileControlBlock& fcb = FileSlot(fileNumber);
  const CreateShape shape = ShapeFromCreateBlock(block, static_cast<std::uint16_t>(mode & kModeStoredMask));
  FillCommonHeader(fcb, mode, shape);
  HeaderImage& h = fcb.header;
  const std::uint32_t nodeSize = core.nodeSize;
  h.set_filtyp(kFiltypIndex);
  // Bit 0x10 of keyFlags decides delmod; the same bit is masked out of kcmprs below and is never
  // stored there.
  h.set_delmod((keyFlags & 0x10) != 0 ? 1 : 0);
  h.set_defmsk((shape.extHeader ? kDefMaskIndexNoExt | kDefMaskExtAdd : kDefMaskIndexNoExt) | key.defmskAdd);
  h.set_nodlen(EncodeNodeSize(nodeSize));
  // A node of 32768 bytes gives 32750, or 32740 in a huge file. AddIndexMember must use the same
  // two numbers.
  h.set_maxnlb(static_cast<std::uint16_t>(nodeSize - (shape.huge ? 28 : 18)));
  h.set_keylen(key.keylen);
  h.set_kcmprs(static_cast<std::uint8_t>(key.kcmprs & ~0x10));
  h.set_dupmod(key.dupmod);
  h.set_padchr(0x20);
  h.set_maxlfb(key.maxlfb);
  h.set_mrkmax(key.mrkmax);
  h.set_mbrcnt(static_cast<std::uint16_t>(memberCount));
  h.set_mbrnum(0);
  h.set_datlen(0);
  if (shape.extHeader) {
    h.set_kyunit(key.kyunit);
    h.set_treelv(0);
    h.set_ixfrmt(kIndexFormat);
  } else {
    h.set_treelv(0xFFFFFFFF);
  }
  fcb.name.assign(name);
  fcb.host = &fcb;
  fcb.nodeSize = nodeSize;

  if (const int rc = OsCreate(fcb); rc != 0) {
    NoteSystemFailureFile(fcb);
    ResetSlot(fcb);
    return SystemFailure(platform::IsExists(rc) ? kErrIndexExists : kErrIndexCreateFailed, rc);
  }
  DecodeShape(fcb);
  fcb.nodeSize = nodeSize;
  // Header slots lie one after another from the start of the file: the host's at 0, that of member
  // k at k times the slot size. The first node goes behind the last of them.
  const std::uint64_t slot = shape.extHeader ? kHeaderImageSize : kBaseHeaderSize;
  const std::uint64_t end =
      FirstAllocation(slot * (static_cast<std::uint64_t>(memberCount) + 1), nodeSize) - 1;
  h.SetPos(HeaderPos::kPhyrec, end);
  h.SetPos(HeaderPos::kNumrec, end);
  h.set_extlen((shape.xmode32 & kXmodeXextsz) != 0 ? 0 : extensionSize);
  h.set_uniqid(TakeUniqueId());
  h.set_crtime(Now());
  fcb.state = FileState::kOpen;
  fcb.openMode = mode;
  fcb.permanent = (mode & kModePermanent) != 0;
  LinkLru(fcb);
  ++core.openFiles;
  StartBlockCache(fcb, true);

  IsamError err = FillFF(fcb, 0, end + 1, kIoWrite | kIoWriteThrough);
  if (err == 0) err = WriteHeader(fcb);
  if (err != 0) {
    UndoCreate(fcb, 0);
    return SetError(err);
  }
  // Members wait in state "m" with a copy of the header as first written,
  // their counters at 0.
  FileControlBlock* prev = &fcb;
  for (int k = 1; k <= memberCount; ++k) {
    FileControlBlock& m = FileSlot(fileNumber + k);
    // The copy brings along the host's counts and positions, so both halves of each position are
    // cleared next, and the counters and member count after them.
    m.header = h;
    HeaderImage& mh = m.header;
    for (HeaderPos f : {HeaderPos::kPhyrec, HeaderPos::kDelstk, HeaderPos::kNumrec, HeaderPos::kRscpos,
                        HeaderPos::kSernbr, HeaderPos::kActcnt, HeaderPos::kRootnd, HeaderPos::kLfnode}) {
      const PosOffsets o = OffsetsOf(f);
      mh.SetU32(o.low, 0);
      mh.SetU32(o.high, 0);
    }
    mh.set_hdrcnt(0);
    mh.set_hdrcnt2(0);
    mh.set_mbrcnt(0);
    mh.SetPos(HeaderPos::kHdrloc, slot * static_cast<std::uint64_t>(k));
    // In this state ControlBlockOfSlot refuses the number, and AddIndexMember accepts it.
    m.state = FileState::kMember;
    m.host = &fcb;
    m.name = fcb.name;
    m.headerSize = fcb.headerSize;
    m.headerKnown = true;
    m.huge = fcb.huge;
    m.nodeSize = nodeSize;
    prev->nextMember = &m;
    prev = &m;
  }
  fcb.deferred = (h.filmod() & kModeWriteThrough) == 0;
  for (FileControlBlock* m = fcb.nextMember; m != nullptr; m = m->nextMember) m->deferred = fcb.deferred;

  if ((mode & kModeNoResources) == 0) {
    err = CreateResourceAnchor(fcb);
    if (err != 0) {
      // The member slots are set up by now, so they are given back too; the failure above passes 0
      // because none had been touched.
      UndoCreate(fcb, memberCount);
      return SetError(err);
    }
  }
  core.errorCode = 0;
  return kErrNone;
}

// Turns a reserved slot into a usable index by giving its header the key's values and writing it.
// It works once for each member: a second call finds the slot open and answers
// kErrFileNumberInUse.
IsamError AddIndexMember(int hostFileNumber, int member, std::uint16_t keyFlags, const MemberKeyParams& key) {
  Core().errorCode = 0;
  FileControlBlock* hostPtr = GetControlBlock(hostFileNumber);
  if (hostPtr == nullptr) return Core().errorCode;
  FileControlBlock& host = *hostPtr;
  if (!host.IsIndex() || host.host != &host) return SetError(kErrWrongFileKind);
  if (member < 1 || member > host.header.mbrcnt()) return SetError(kErrBadMember);
  if (key.dupmod > 5) return SetError(kErrKeyLengthMismatch);
  if (!InFileTable(hostFileNumber + member)) return SetError(kErrBadFileNumber);
  FileControlBlock& m = FileSlot(hostFileNumber + member);
  if (m.state != FileState::kMember || m.host != &host) return SetError(kErrFileNumberInUse);

  HeaderImage& hh = host.header;
  HeaderImage& mh = m.header;
  // The host's mask gathers the bits of the members as they are added, and the member takes that
  // union, so one added later can carry more bits than an earlier one.
  hh.set_defmsk(hh.defmsk() | key.defmskAdd);
  // Clears everything behind the base header, so the extended fields a member needs are set again
  // below. Whether there is an extended header is therefore asked of the host and not of this
  // image.
  std::fill(mh.bytes.begin() + kBaseHeaderSize, mh.bytes.end(), std::uint8_t{0});
  mh.set_defmsk(hh.defmsk());
  mh.set_xtmode(hh.xtmode());
  mh.set_flavor(hh.flavor());
  mh.set_algmnt(hh.algmnt());
  mh.set_ptrwid(hh.ptrwid());
  mh.set_nodlen(hh.nodlen());
  if (hh.HasExtHeader()) {
    mh.set_xmode32(hh.xmode32());
    mh.set_xhdmrk(hh.xhdmrk());
  }
  mh.set_phyrec(0xFFFFFFFF);
  mh.set_numrec(0xFFFFFFFF);
  mh.set_phyrec2(0xFFFFFFFF);
  mh.set_numrec2(0xFFFFFFFF);
  mh.set_extlen(0xFFFF);
  mh.set_filtyp(kFiltypIndex);
  mh.set_mbrnum(static_cast<std::uint16_t>(member));
  mh.set_mbrcnt(0);
  const std::uint64_t slot = hh.HasExtHeader() ? kHeaderImageSize : kBaseHeaderSize;
  // The low word is enough, as the member number is at most 31 and the product stays small.
  mh.SetU32(hdr::kHdrloc, static_cast<std::uint32_t>(slot * static_cast<std::uint64_t>(member)));
  mh.set_maxnlb(static_cast<std::uint16_t>(host.nodeSize - (host.huge ? 28 : 18)));
  mh.set_keylen(key.keylen);
  mh.set_kcmprs(static_cast<std::uint8_t>(key.kcmprs & ~0x10));
  mh.set_dupmod(key.dupmod);
  mh.set_delmod((keyFlags & 0x10) != 0 ? 1 : 0);
  mh.set_padchr(0x20);
  mh.set_maxlfb(key.maxlfb);
  mh.set_mrkmax(key.mrkmax);
  if (hh.HasExtHeader()) {
    mh.set_kyunit(key.kyunit);
    mh.set_treelv(0);
    mh.set_ixfrmt(kIndexFormat);
  } else {
    mh.set_treelv(0xFFFFFFFF);
  }
  m.headerSize = static_cast<std::uint32_t>(mh.Size());
  m.headerKnown = true;
  m.huge = host.huge;
  m.nodeSize = host.nodeSize;
  // The member takes over the host's flags as they are now, so that both are treated alike in
  // transfers.
  m.deferred = host.deferred;
  m.openMode = host.openMode;
  m.permanent = host.permanent;
  m.shared = host.shared;
  m.readOnly = host.readOnly;
  m.lockedTransfers = host.lockedTransfers;
  // The slot becomes open only after its header is written. When the write fails it stays
  // reserved, and the call can be made again.
  if (const IsamError e = WriteHeader(m); e != 0) return SetError(e);
  m.state = FileState::kOpen;
  return kErrNone;
}

// ---- open -------------------------------------------------------------------

namespace {

// The first failing test decides the error code, so changing the order changes what a caller sees
// for a header with several defects. The host's header must have been read and its node size
// worked out before the call.
IsamError ValidateHost(FileControlBlock& fcb, std::uint16_t mode) {
  const HeaderImage& h = fcb.header;
  const bool index = h.filtyp() == kFiltypIndex;
  if ((index || h.filtyp() == kFiltypVariable) && fcb.nodeSize == 0) return kErrZeroNodeSize;
  // A nodlen up to 127 passes as a count of 16384-byte units, the form EncodeNodeSize writes for
  // large nodes; above that it must be a multiple of 128. So 4 and 32768 pass and 200 is refused.
  if (h.filtyp() > 2 || h.supknd() > 6 || (!index && h.mbrcnt() > 0) ||
      (h.nodlen() > 127 && h.nodlen() % 128 != 0)) {
    return kErrBadHeader;
  }
  // A fixed-length data file needs room for the delete mark in every slot.
  if (h.filtyp() == kFiltypFixed && h.datlen() < (h.IsHuge() ? 9 : 5)) return kErrBadHeader;
  if (h.cfgver() != RequiredCfgver(h)) return kErrBadConfigVersion;
  // Any definition bit outside the supported set refuses the file rather than being ignored, and
  // the offending bits go to the status log.
  if (const std::uint32_t bad = h.defmsk() & ~kDefMaskSupported; bad != 0) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "FREL_ERR(%d) unsupported DEF_MASK bits: %08xx for file...",
                  kErrUnsupportedDefMask, bad);
    LogStatusFile(msg, 0, fcb.name);
    return kErrUnsupportedDefMask;
  }
  if (h.HasExtHeader()) {
    if (h.xhdmrk() != kXhdmrk) return kErrNoExtHeaderMark;
    // The count is kept twice in the header, and the two must agree. The high words of the end
    // positions may be other than 0 only in a huge file.
    if (h.hdrcnt() != h.hdrcnt2()) return kErrHeaderCountMismatch;
    if (!h.IsHuge() && (h.phyrec2() != 0 || h.numrec2() != 0)) return kErrHeaderCountMismatch;
    if ((h.xmode32() & kXmodeRefused) != 0) return kErrBadExtendedMode;
  }
  // The core's node size is an upper limit, not a required value: files with smaller nodes open
  // normally.
  if (fcb.nodeSize > Core().nodeSize) return kErrNodeSizeTooBig;
  if (h.filtyp() == kFiltypFixed && (mode & kModeVariable) != 0) return kErrWrongFileKind;
  if (h.cfgver() != RequiredCfgver(h)) return kErrBadConfigVersion2;
  if (h.keylen() >= 1025) return kErrKeyTooLong;
  if (h.updmrk() == kUpdmrkRefused) return kErrHeaderMarkedC;
  if (h.mbrcnt() > 31) return kErrBadMember;
  if (index && (h.kcmprs() & 3) != 0) return kErrBadKeyType;
  if (index && h.HasExtHeader() && h.ixfrmt() > kIndexFormat && h.U32(hdr::kIxfrmtExtra) != 0)
    return kErrIndexFormat;
  return kErrNone;
}

// Here k is the place in the chain, counted from 1. It must equal the member number stored in the
// header, so a header read from the wrong place is refused. Host and member must also agree on
// having an extended header.
IsamError ValidateMember(const FileControlBlock& m, const FileControlBlock& host, int k) {
  const HeaderImage& h = m.header;
  if (h.filtyp() != kFiltypIndex || h.mbrnum() != k) return kErrBadHeader;
  if (h.keylen() >= 1025) return kErrKeyTooLong;
  if ((h.kcmprs() & 3) != 0) return kErrBadKeyType;
  if (h.HasExtHeader() != host.header.HasExtHeader()) return kErrBadHeader;
  if (h.HasExtHeader() && h.ixfrmt() > kIndexFormat && h.U32(hdr::kIxfrmtExtra) != 0) return kErrIndexFormat;
  return kErrNone;
}

void AbandonOpen(FileControlBlock& fcb) {
  // The member count may come from a header that has just failed its checks, so it is capped at
  // 31, and each slot is tested against the table and the host before it is reset.
  const int members = fcb.IsIndex() ? std::min<int>(fcb.header.mbrcnt(), 31) : 0;
  for (int k = 1; k <= members; ++k) {
    if (!InFileTable(fcb.fileNumber + k)) break;
    FileControlBlock& m = FileSlot(fcb.fileNumber + k);
    if (m.host == &fcb) ResetSlot(m);
  }
  ResetSlot(fcb);
}

}  // namespace

IsamError OpenFile(int fileNumber, std::string_view name, std::uint16_t mode) {
  EngineCore& core = Core();
  core.errorCode = 0;
  if (!InFileTable(fileNumber)) return SetError(kErrBadFileNumber);
  FileControlBlock& fcb = FileSlot(fileNumber);
  if (fcb.state != FileState::kFree) return SetError(kErrFileNumberInUse);
  if (name.empty() || name.size() > kMaxNameLength) return SetError(kErrEmptyFileName);
  // Read-only wins when both bits are given, and the shared bit is dropped from the mode that is
  // remembered.
  if ((mode & kModeShared) != 0 && (mode & kModeReadOnly) != 0)
    mode = static_cast<std::uint16_t>(mode & ~kModeShared);

  fcb.name.assign(name);
  fcb.host = &fcb;
  fcb.openMode = mode;
  if (const int rc = OsOpen(fcb, mode); rc != 0) {
    NoteSystemFailureFile(fcb);
    ResetSlot(fcb);
    return SystemFailure(platform::IsNotFound(rc) ? kErrFileNotFound : kErrOpenFailed, rc);
  }
  fcb.state = FileState::kOpen;  // for the transfers of the header read
  fcb.shared = (mode & kModeShared) != 0;
  fcb.readOnly = (mode & kModeReadOnly) != 0;
  fcb.lockedTransfers = LocksTransfers(mode);

  // A shared file's header is read again under its lock, and the lock is
  // held until the open has written the mode it records: a header image
  // written after the lock was given back would put back the counters, ends
  // and roots another process changed in between.
  IsamError err = ReadHeader(fcb, 1);
  // Records whether the lock was really obtained, so that each way out below unlocks only when
  // there is something to unlock.
  bool headerLocked = false;
  if (err == 0 && fcb.shared) {
    err = LockHeader(fcb);
    headerLocked = err == 0;
    if (err == 0) err = ReadHeader(fcb, 0);
  }
  if (err == 0) err = ValidateHost(fcb, mode);
  // Member headers.
  if (err == 0 && fcb.IsIndex()) {
    int k = 1;
    for (FileControlBlock* m = fcb.nextMember; m != nullptr && err == 0; m = m->nextMember, ++k) {
      // Set before the read, since a transfer needs an open file.
      m->state = FileState::kOpen;
      err = ReadHeader(*m, 1);
      if (err == 0) err = ValidateMember(*m, fcb, k);
      m->nodeSize = fcb.nodeSize;
      m->huge = fcb.huge;
    }
  }
  if (err != 0) {
    // The lock is given back first, because abandoning the open closes the handle it was taken
    // through.
    if (headerLocked) UnlockHeader(fcb);
    AbandonOpen(fcb);
    return SetError(err);
  }

  IsamError result = kErrNone;
  HeaderImage& h = fcb.header;
  // A marker other than clean means the last use did not end with a complete close. The answer
  // kErrNotClosed does not undo the open: the file stays open and must still be closed. With
  // kModeIgnoreMarker the answer is kErrNone, but the marker is still set to rebuild.
  if (h.updmrk() != kUpdmrkClean) {
    h.set_updmrk(kUpdmrkRebuild);
    if ((mode & kModeIgnoreMarker) == 0) result = kErrNotClosed;
  }
  // kModeHeldAlone concerns this open only and is not recorded, while the permanent bits of the
  // header are always added. For a superfile host the recorded mode is just kModePermanent.
  std::uint16_t effective = static_cast<std::uint16_t>((mode & kModeOpenMask & ~kModeHeldAlone) | h.prmmod());
  if ((h.filmod() & kModeSuperfileHost) != 0) effective = kModePermanent;
  if (effective != h.filmod()) {
    h.set_filmod(effective);
    // A read-only file, or one reported as not closed, keeps its header on the disk as it was
    // found; only the image in memory changes.
    if (!fcb.readOnly && result == kErrNone) {
      if (const IsamError e = WriteHeader(fcb); e != 0) {
        if (headerLocked) UnlockHeader(fcb);
        AbandonOpen(fcb);
        return SetError(e);
      }
    }
  }
  if (headerLocked) UnlockHeader(fcb);
  FinishOpenState(fcb, mode);
  for (FileControlBlock* m = fcb.nextMember; m != nullptr; m = m->nextMember) {
    FinishOpenState(*m, mode);
    // FinishOpenState judged the member by the filmod in its own header; the host's answer
    // replaces that, so the whole file follows one rule.
    m->deferred = fcb.deferred;
  }
  StartBlockCache(fcb, false);
  // Linked and counted last, so the failures above need not undo either.
  LinkLru(fcb);
  ++core.openFiles;
  core.errorCode = result;
  return result;
}

// ---- close ------------------------------------------------------------------

IsamError CloseFile(int fileNumber, CloseFailure onFailure) {
  EngineCore& core = Core();
  core.errorCode = 0;
  FileControlBlock* p = GetControlBlock(fileNumber);
  if (p == nullptr) return core.errorCode;
  // The number of any member closes the whole file, host and members together.
  FileControlBlock& host = *p->host;
  HeaderImage& h = host.header;
  IsamError first = kErrNone;
  // The first error is the one reported; later ones do not replace it, and most of the remaining
  // steps still run.
  auto keep = [&first](IsamError e) {
    if (e != 0 && first == 0) first = e;
  };
  // An index is closed in any case; only a data file can be kept open after a failure.
  const bool keepOnFailure = onFailure == CloseFailure::kKeepOpenOnFailure && host.IsData();
  const bool deferredBefore = host.deferred;
  const std::uint8_t markerBefore = h.updmrk();

  ReleaseAllLocks(host);
  // Deferred writing is off for all writes of the close. The ways out that keep the file open put
  // the old setting back.
  host.deferred = false;
  for (FileControlBlock* m = host.nextMember; m != nullptr; m = m->nextMember) m->deferred = false;

  IsamError nodesError = kErrNone;
  if (host.IsIndex()) {
    if (NodeWriteBackHook hook = GetNodeWriteBackHook(); hook != nullptr) {
      bool changed = false;
      const auto e = static_cast<IsamError>(hook(host.fileNumber, &changed));
      nodesError = e;
      if (changed && h.updmrk() == kUpdmrkClean) {
        // A change the header never recorded: the tree cannot be trusted.
        SetError(kErrCorruptIndex);
        keep(kErrCorruptIndex);
        // Only a dirty marker is turned into clean further down, so this one survives the close,
        // and the next open answers kErrNotClosed unless told to ignore it.
        h.set_updmrk(kUpdmrkRebuild);
        WriteHeader(host);
        char msg[128];
        std::snprintf(msg, sizeof msg, "Error on close file. locale:%d  systemCode:%d  errorCode", 13,
                      core.systemCode);
        LogStatusFile(msg, kErrCorruptIndex, host.name);
      }
      keep(e);
    }
  }
  // Dirty pages and blocks reach the disk before the header that declares
  // the file clean.
  const bool cached = host.IsData() && !host.shared && !host.readOnly;
  IsamError pagesError = cached ? FlushDataPages(host, false) : kErrNone;
  if (pagesError == kErrNone) pagesError = WriteBackBlocks(host);
  if (pagesError == kErrNone) pagesError = WritePendingFill(host);
  // Joined in last so that a failed node write, too, keeps the file from being marked clean.
  if (pagesError == kErrNone) pagesError = nodesError;
  keep(pagesError);

  // Taken before the marker is cleared: a file whose marker is clean at this point needs no header
  // write.
  const bool wasMarked = h.updmrk() != kUpdmrkClean;
  // A file whose records could not all be written is not called clean.
  if (h.updmrk() == kUpdmrkDirty && pagesError == kErrNone) {
    h.set_updtim(Now());
    h.set_updmrk(kUpdmrkClean);
  }
  if (wasMarked && !host.readOnly) {
    // The records and nodes are on the disk before a header that calls the
    // file clean, and that header before the close returns.
    keep(FlushFile(host));
    keep(WriteHeader(host));
    for (FileControlBlock* m = host.nextMember; m != nullptr; m = m->nextMember) {
      // A member that is still only reserved has had no header of its own written, so it is passed
      // over.
      if (m->state != FileState::kMember) keep(WriteHeader(*m));
    }
    keep(FlushFile(host));
  }
  // What could not be written stays pending in a data file kept open; its
  // marker stays set so that the next close writes the header again.
  auto stayOpen = [&] {
    // If the marker was dirty, was just set to clean and the flush then failed, the dirty marker
    // comes back here. Without it the next close would take the file for unchanged and skip the
    // header.
    if (markerBefore != kUpdmrkClean && h.updmrk() == kUpdmrkClean) h.set_updmrk(markerBefore);
    host.deferred = deferredBefore;
    core.errorCode = first;
    return first;
  };
  if (keepOnFailure && first != kErrNone) return stayOpen();
  if (cached) keep(FlushDataPages(host, true));
  else FlushDataPages(host, true);
  if ((h.filmod() & (kModeTransaction | kModeWriteThrough)) != 0) keep(FlushFile(host));
  keep(WriteBackBlocks(host));
  if (keepOnFailure && first != kErrNone) return stayOpen();

  // The handle is gone even when its close fails; a data file kept open
  // without it has nothing left to write, so a later close finishes it.
  const int rc = host.handle.Close();
  if (rc != 0) {
    core.systemCode = static_cast<std::int16_t>(rc);
    NoteSystemFailureFile(host);
    keep(kErrCloseFailed);
    // Everything was written before the handle went, the header that calls
    // the file clean included: the marker stays as written, so that the
    // later close has nothing left to write through a handle it no longer
    // has.
    if (keepOnFailure) {
      host.deferred = deferredBefore;
      core.errorCode = first;
      return first;
    }
  }
  for (FileControlBlock* m = host.nextMember; m != nullptr;) {
    // Read before the reset, which wipes the link.
    FileControlBlock* next = m->nextMember;
    ResetSlot(*m);
    m = next;
  }
  // Must come before the reset: the list links are stored in the slot, and clearing them first
  // would leave the neighbours pointing at a free slot.
  UnlinkLru(host);
  if (core.openFiles > 0) --core.openFiles;
  ResetSlot(host);
  core.errorCode = first;
  return first;
}

// Throws the contents away instead of closing in order: UndoCreate drops the dirty pages, frees
// the slots and removes the file. The number of a member works as well and deletes the whole file.
IsamError CloseAndDeleteFile(int fileNumber) {
  if (!InFileTable(fileNumber)) return SetError(kErrBadFileNumber);
  FileControlBlock& fcb = FileSlot(fileNumber);
  if (fcb.state == FileState::kFree) return SetError(kErrNotOpen);
  FileControlBlock& host = *fcb.host;
  // The hook gets null in place of the changed flag and its result is not used, as the file is
  // about to be removed.
  if (GetNodeWriteBackHook() != nullptr && host.IsIndex()) GetNodeWriteBackHook()(host.fileNumber, nullptr);
  UndoCreate(host, host.IsIndex() ? host.header.mbrcnt() : 0);
  return kErrNone;
}

IsamError CloseAllFiles() {
  if (CurrentCore() == nullptr) return kErrNone;
  IsamError first = kErrNone;
  for (int n = 0; n < FileTableSize(); ++n) {
    FileControlBlock& fcb = FileSlot(n);
    // Members are passed over because closing their host closes them. A failed close does not stop
    // the walk; the first error is answered at the end.
    if (fcb.state == FileState::kFree || fcb.host != &fcb) continue;
    const IsamError e = CloseFile(n);
    if (e != 0 && first == 0) first = e;
  }
  return first;
}

// ---- virtual close ------------------------------------------------------------

bool VirtualClose() { return VirtualClose(true); }

// Walks from the file unused for longest towards the newest and closes the first one that is open,
// holds no locks and can write out what is pending. Answers true once one handle has been freed.
bool VirtualClose(bool logFailure) {
  EngineCore* core = CurrentCore();
  if (core == nullptr) return false;
  int visited = 0, other = 0, locked = 0, noHandle = 0;
  for (int n = core->nonPermanentFiles.Oldest(); n >= 0;) {
    FileControlBlock& fcb = FileSlot(n);
    // Read before the slot may be unlinked, which would lose the way to the next file.
    const int next = fcb.recency.newer;
    ++visited;
    if (!fcb.handle.IsOpen()) {
      ++noHandle;
      // Without a handle it has nothing to give, so it leaves the list and later walks do not meet
      // it again.
      UnlinkLru(fcb);
    } else if (fcb.locksHeld > 0) {
      // On POSIX systems closing the handle would give up the locks, so such a file keeps it.
      ++locked;
    } else if (fcb.state == FileState::kOpen && WriteBackBlocks(fcb) == kErrNone &&
               WritePendingFill(fcb) == kErrNone) {
      // Held alone no more once the handle is closed (another program may
      // change the file before it is reopened): its blocks go, it is not
      // cached again, and what was known of its pre-filled space and of its
      // size on the disk is forgotten.
      DropBlocks(fcb);
      fcb.blockCached = false;
      fcb.filledFrom = fcb.filledTo = 0;
      FlushDataPages(fcb, true);
      fcb.diskEndKnown = false;
      fcb.handle.Close();
      // The slot, its header image and its place in the list remain; only the handle is gone.
      // ControlBlockOfSlot sees this state and has the file opened again.
      fcb.state = FileState::kVirtual;
      return true;
    } else {
      // Either the file is not in the open state or its pending data could not be written; it
      // keeps its handle and the next file is tried.
      ++other;
    }
    n = next;
  }
  if (!logFailure) return false;
  char msg[200];
  std::snprintf(msg, sizeof msg, "vtclose failure:  LOC %d:  TOT %d:  CHN %d  NOV %d  LOK %d  NFD %d  IOS %d",
                1, visited, other, 0, locked, noHandle, 0);
  LogStatus(msg, 0);
  return false;
}

// The status log itself cannot be opened: no message about the failure.
bool ReleaseOneHandleForLog() { return VirtualClose(false); }

// Acts on the host, whichever block of the file is passed, and does nothing unless the host was
// virtually closed. The header is not read again here; the image in memory goes on being used.
IsamError ReopenVirtual(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  if (host.state != FileState::kVirtual) return kErrNone;
  // Uses the mode of the first open, and may in turn virtually close another file to get a handle.
  // On failure the state stays virtual, so a later call tries again.
  if (OsOpen(host, host.openMode) != 0) return SetError(kErrReopenFailed);
  host.state = FileState::kOpen;
  // Taking the file out and adding it again makes it the newest, so it is the last one
  // VirtualClose would choose.
  UnlinkLru(host);
  LinkLru(host);
  return kErrNone;
}

}  // namespace storage
