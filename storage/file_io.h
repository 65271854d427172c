// Positioned transfers of data and index files (through the data page cache
// of data_pages.h), file growth (ExtendFile), flush and size (the byte-range
// locks are in locks.h). All operations report through
// errorCode (and systemCode for operating-system failures) of the current core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/block_cache.h"
#include "storage/errors.h"
#include "storage/fcb.h"

namespace storage {

// I/O request mode bits.
inline constexpr unsigned kIoRead = 0x00;
inline constexpr unsigned kIoWrite = 0x01;
inline constexpr unsigned kIoDirect = 0x10;
inline constexpr unsigned kIoWriteThrough = 0x20;
// A direct write behind the file's end (the pre-fill of an index file's
// extension): it reaches the system a page at a time (platform::WriteNewAt).
inline constexpr unsigned kIoNewSpace = 0x40;
// A direct write into new space whose range lock the caller holds (the
// extension's): the transfer takes no range lock of its own, which would wait
// on the caller's where a handle's locks exclude each other (Windows).
inline constexpr unsigned kIoRangeHeld = 0x80;

// The single entry for reads and writes (an index member transfers through
// its host's handle). Answers kErrNone, kErrSeek, kErrShortRead,
// kErrShortWrite, kErrReopenFailed or kErrNegativeLength; `moved` gets the
// bytes moved.
IsamError ReadAt(FileControlBlock& fcb, std::uint64_t pos, std::span<std::uint8_t> out,
                 unsigned mode = kIoRead, std::size_t* moved = nullptr);
IsamError WriteAt(FileControlBlock& fcb, std::uint64_t pos, std::span<const std::uint8_t> in,
                  unsigned mode = kIoWrite, std::size_t* moved = nullptr);

// ReadAt in mode kIoRead for a transfer that is mostly one whole block of an
// index file held alone (a node): a read that ReadCachedBlock can answer
// takes one lookup of the block cache, and `block` gets the block's place
// there (for KeepBlockLonger); any other goes through ReadAt, `block` -1.
// The answers, the bytes and the counters are ReadAt's either way.
inline IsamError ReadBlockAt(FileControlBlock& fcb, std::uint64_t pos, std::span<std::uint8_t> out,
                             int& block) {
  block = ReadCachedBlock(fcb, pos, out);
  return block >= 0 ? kErrNone : ReadAt(fcb, pos, out, kIoRead);
}

// Writes 0xFF over [start, start + length) in pieces of 2048 bytes.
IsamError FillFF(FileControlBlock& fcb, std::uint64_t start, std::uint64_t length, unsigned mode);

// Allocates `length` bytes at the logical end (raised to a multiple of
// `alignment` in an index file) and answers their position, 0 on failure
// with errorCode set. Grows the file in chunks of xextsz / extlen, pre-filled
// with 0xFF and flushed.
std::uint64_t ExtendFile(FileControlBlock& fcb, std::uint64_t length, std::uint32_t alignment, bool lock);

// Writes back the file's cached blocks and flushes its operating-system
// buffers (through the host); kErrFlushFailed, logged, when that fails.
IsamError FlushFile(FileControlBlock& fcb);
// The operating-system file size; -1 on failure (logged).
std::int64_t CurrentFileSize(FileControlBlock& fcb);

// The index layer registers the write-back of its node buffers still in
// state "y" for a file number (the host's); a close calls it. The hook sets
// `foundChanged` when it found such a buffer and answers 0, or the error of
// a node it could not write. A changed node while the file's marker is 0
// means the header never recorded the change: the close answers
// kErrCorruptIndex, marks the file for rebuild (0x52) and logs "Error on
// close file". A node that could not be written keeps the file from being
// called clean.
using NodeWriteBackHook = int (*)(int fileNumber, bool* foundChanged);
void SetNodeWriteBackHook(NodeWriteBackHook hook);
NodeWriteBackHook GetNodeWriteBackHook();

}  // namespace storage
