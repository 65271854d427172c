// Create, open and close of data and index files (with their members), the
// header read and write with the update-marker protocol, and the control
// block of an open file by number. Every operation answers 0 or an error
// number, also left in errorCode of the current core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/engine_core.h"
#include "storage/errors.h"
#include "storage/fcb.h"
#include "storage/header.h"

namespace storage {

// Creates a data file under `fileNumber` and leaves it open ("y"), with the
// resource anchor and, with an extended header, "FC!DAR" (unless mode has
// kModeNoResources). kErrEmptyFileName, kErrBadFileNumber,
// kErrFileNumberInUse, kErrRecordTooShort, kErrDataExists,
// kErrDataCreateFailed and the I/O errors.
IsamError CreateDataFile(int fileNumber, std::string_view name, std::uint16_t recordLength,
                         std::uint16_t extensionSize, std::uint16_t mode, const ExtCreateBlock* block);

// Creates an index file under `fileNumber` with the first index's key
// parameters (computed by the index layer for this file's shape: see
// ShapeFromCreateBlock and the instance node size) and leaves members
// 1..memberCount at the following numbers in state "m". `keyFlags` is the
// caller's key type: its bit 0x10 goes to delmod. 23, 46, 22, 115, 18, 16...
IsamError CreateIndexFile(int fileNumber, std::string_view name, std::uint16_t keyFlags,
                          const MemberKeyParams& key, int memberCount, std::uint16_t extensionSize,
                          std::uint16_t mode, const ExtCreateBlock* block);

// Sets up member k (1..mbrcnt) of the index file open under
// `hostFileNumber`; the member gets number hostFileNumber + k.
// kErrBadMember, kErrWrongFileKind, kErrKeyLengthMismatch.
IsamError AddIndexMember(int hostFileNumber, int member, std::uint16_t keyFlags, const MemberKeyParams& key);

// Opens an existing file (an index file with its members at the following
// numbers). Answers kErrNotClosed with the file open when it was not closed
// cleanly.
IsamError OpenFile(int fileNumber, std::string_view name, std::uint16_t mode);

// Closes the file and its members, writing back what is pending: node
// buffers (through the index layer's hook), dirty data pages, then the
// headers (updtim and updmrk 0 when the file held changes).
//
// With kKeepOpenOnFailure a data file whose pending writes, header or
// operating-system close failed stays open (pages that could not be written
// stay dirty, the marker stays set, a closed handle stays closed), so that a
// later close can finish it. Otherwise the file is released whatever failed.
enum class CloseFailure { kRelease, kKeepOpenOnFailure };
IsamError CloseFile(int fileNumber, CloseFailure onFailure = CloseFailure::kRelease);

// Closes the file (if open) and removes it from disk; for undoing a create.
IsamError CloseAndDeleteFile(int fileNumber);

// Closes every open file; answers the first close error.
IsamError CloseAllFiles();

// The control block of an open file (reopening a virtually closed one);
// null with errorCode kErrBadFileNumber, kErrNotOpen, kErrFileNumberInUse or
// kErrFileStateD. Asked for at every transfer and key: an open file's block
// is answered inline, every other case by ControlBlockOfSlot.
FileControlBlock* ControlBlockOfSlot(int fileNumber);
inline FileControlBlock* GetControlBlock(int fileNumber) {
  if (const EngineCore* core = CurrentCore();
      core != nullptr && fileNumber >= 0 && static_cast<std::size_t>(fileNumber) < core->files.size()) {
    FileControlBlock* fcb = core->files[static_cast<std::size_t>(fileNumber)].get();
    if (fcb->state == FileState::kOpen) return fcb;
  }
  return ControlBlockOfSlot(fileNumber);
}

// True when the file number is in range and its slot is free ("n").
bool IsFileNumberFree(int fileNumber);

// Marks the file (the host of an index member) for rebuild: its update
// marker becomes 0x52 in memory and reaches the disk with the next header
// write. For the index layer's reports of a damaged tree.
void MarkForRebuild(FileControlBlock& fcb);

// Header read: mode 1 is the read at open. Header write with the update
// marker protocol (deferred mode: only the first write of an update reaches
// the disk, with updmrk 0xFF, then a flush).
IsamError ReadHeader(FileControlBlock& fcb, int mode);
IsamError WriteHeader(FileControlBlock& fcb);
// Partial writes: the space counters (phyrec, delstk, numrec and their high
// halves) and a member's own fields (116 bytes from offset 12 and from 140,
// up to the level count at 276 in a 512-byte header). Both fall back to the whole header in a huge file.
IsamError WriteSpaceCounters(FileControlBlock& fcb);
IsamError WriteMemberFields(FileControlBlock& fcb);

// Process-wide creation counter (uniqid): starts at 1.
std::uint32_t TakeUniqueId();

// The time stamps written into headers and stored definitions: seconds since
// 1970 from the system clock, or from `clock` once one is set (a test that
// compares the files of two runs byte for byte pins it; nullptr restores it).
std::uint32_t FileTime();
void SetFileClock(std::uint32_t (*clock)());

}  // namespace storage
