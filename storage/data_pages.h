// The data page cache of an engine instance (data_pages.cpp): pages of the
// data files the instance holds alone. The transfers of file_io.cpp go
// through it; the rest of storage flushes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/errors.h"
#include "storage/fcb.h"

namespace storage {

// True when a transfer of `fcb` in `mode` goes through the cache (a data
// file held alone, not a direct transfer, and a cache that has pages).
bool UsesCache(const FileControlBlock& fcb, unsigned mode);

// A read (or, with `write`, a write) of `len` bytes at `pos` through the
// cache; `moved` gets the bytes moved.
IsamError CachedTransfer(FileControlBlock& fcb, std::uint64_t pos, std::uint8_t* data, std::size_t len,
                         bool write, unsigned mode, std::size_t& moved);

// The file grew to `physicalEnd`: cached pages that reach into the new space
// hold its 0xFF there.
void ExtendCachedPages(const FileControlBlock& host, std::uint64_t physicalEnd);

// A write over bytes the read-ahead holds: they are not the file's any more.
void ForgetReadAhead(const FileControlBlock& host, std::uint64_t pos, std::size_t len);

// Cached pages of the file: write back the dirty ones and what the
// write-behind holds of the file (and release them all when `release`, the
// write-behind's bytes too when their write failed). Answers the first error.
IsamError FlushDataPages(FileControlBlock& fcb, bool release);

// What the write-behind holds of `host`, written now (all of it when
// `pos`/`len` are left out, otherwise only when it overlaps [pos, pos + len)).
IsamError WriteBehindOf(const FileControlBlock& host);
IsamError WriteHeldBehindOver(const FileControlBlock& host, std::uint64_t pos, std::size_t len);
inline IsamError WriteBehindOver(const FileControlBlock& host, std::uint64_t pos, std::size_t len) {
  return host.heldBehind ? WriteHeldBehindOver(host, pos, len) : kErrNone;
}

// The write-behind forgets the bytes of `host` without writing them (a file
// whose create failed).
void DropWriteBehind(FileControlBlock& host);

}  // namespace storage
