// Helpers shared by the storage units; not part of the layer's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "storage/engine_core.h"
#include "storage/errors.h"
#include "storage/fcb.h"

namespace storage {

// Reopens a file in state "v" by name with its stored mode (kErrReopenFailed
// on failure).
IsamError ReopenVirtual(FileControlBlock& fcb);
// Closes the handle of the oldest non-permanent open file (virtual close);
// false when none could be released.
bool VirtualClose();
bool VirtualClose(bool logFailure);
bool ReleaseOneHandleForLog();

// Logs "WRITE_ERR..." for a write of `size` bytes at `pos` that moved
// `moved` (rc: the system code, 0 for a short write) and answers
// kErrShortWrite.
IsamError WriteFailure(const FileControlBlock& fcb, std::uint64_t pos, std::size_t size, std::size_t moved,
                       int rc);

// The transfers below the data page cache: straight to the file (or the
// block cache of an index file held alone). DirectRead sets `systemError`
// when the system call itself failed; DirectWrite writes a page at a time
// when `newSpace` (bytes behind the file's end).
IsamError DirectRead(FileControlBlock& fcb, std::uint64_t pos, std::span<std::uint8_t> out,
                     std::size_t& moved, bool* systemError = nullptr);
IsamError DirectWrite(FileControlBlock& fcb, std::uint64_t pos, std::span<const std::uint8_t> in,
                      std::size_t& moved, bool newSpace = false, bool rangeHeld = false);
// Bytes of a data file this process holds alone that reached the system:
// after every `kWriteBackEvery` of them the system is asked to start writing
// the file's changed pages to the disk, so that the flush at its close finds
// little left and the disk works while the conversion computes (its pages
// are written once, in file order, as records are added). An index file's
// nodes are written again and again all over the file: started early, their
// write-back would write the same pages many times over (Patient at
// 1,000,000 records took half as long again). A shared file's writes are left
// to the system's own pace.
inline constexpr std::uint64_t kWriteBackEvery = std::uint64_t{8} << 20;
void NoteSystemWrite(FileControlBlock& host, std::size_t bytes);
// A write of [pos, pos + len): the pre-filled space no longer includes it.
void NoteWritten(FileControlBlock& host, std::uint64_t pos, std::size_t len);
// True when [pos, pos + len) lies in space an extension pre-filled with 0xFF
// that nothing has written since.
bool InFilledSpace(const FileControlBlock& host, std::uint64_t pos, std::size_t len);

// The 0xFF of the space past the disk's end that extensions left unwritten
// (see FileControlBlock::diskEnd), written now; kErrNone when there is none.
IsamError WritePendingFill(FileControlBlock& fcb);

// Records a failed system call: systemCode = code, errorCode = err; the
// second form also names the file it was made on (systemFile).
IsamError SystemFailure(IsamError err, int sysCode);
IsamError SystemFailure(const FileControlBlock& fcb, IsamError err, int sysCode);
// Names the file a failed system call was made on (its host's name).
void NoteSystemFailureFile(const FileControlBlock& fcb);

// Logical end of the file (numrec, 64-bit in a huge file) of the host.
inline std::uint64_t LogicalEnd(const FileControlBlock& fcb) {
  return fcb.host->header.Pos(HeaderPos::kNumrec);
}

// The physical end a freshly created file has (before its first allocation).
std::uint64_t CreatedPhysicalEnd(const FileControlBlock& host);

// Deferred mode: the first change of an update writes the header with the
// update marker 0xFF (and flushes) before anything else reaches the disk.
IsamError EnsureUpdateMarker(FileControlBlock& fcb);

// Puts a slot on the delete stack (records count in actcnt, released
// resource slots do not).
IsamError PushDeletedSlot(FileControlBlock& fcb, std::uint64_t pos, bool countRecord);

std::string HexPos(std::uint64_t pos);

// The file table of the current core: a number inside it, and its slot.
inline bool InFileTable(int fileNumber) { return fileNumber >= 0 && fileNumber < FileTableSize(); }
inline FileControlBlock& FileSlot(int fileNumber) {
  return *Core().files[static_cast<std::size_t>(fileNumber)];
}

// The header's size, form and node size, decoded into the control block.
void DecodeShape(FileControlBlock& fcb);

}  // namespace storage
