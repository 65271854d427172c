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

// Cached pages of the file: write back the dirty ones (and release them all
// when `release`). Answers the first error.
IsamError FlushDataPages(FileControlBlock& fcb, bool release);

}  // namespace storage
