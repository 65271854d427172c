// The storage layer's share of an engine instance: the error cells, the
// file table (one control block per file number), the data page cache and
// the I/O parameters. The call gate selects the current one with
// SetCurrentCore; everything in storage/ reaches it through Core().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/block_cache.h"
#include "storage/errors.h"
#include "storage/fcb.h"
#include "storage/slot_lists.h"

namespace storage {

// One cached page of a data file.
struct DataPage {
  int file = -1;          // file number, -1 = free
  std::uint64_t pos = 0;  // page position (multiple of the page size)
  std::vector<std::uint8_t> image;
  std::uint32_t valid = 0;  // bytes of the page that hold file contents
  bool dirty = false;
  int hashNext = -1;     // next page in its hash chain
  RecencyLinks recency;  // its place in the pool's order of use
  FileControlBlock* owner = nullptr;
};

// Bytes of a file read in one transfer once its pages are read in order.
inline constexpr std::size_t kReadAheadBytes = 64 * 1024;
// Most bytes of evicted pages gathered for one write (the write-behind).
inline constexpr std::size_t kWriteBehindBytes = 64 * 1024;

struct DataPool {
  std::vector<DataPage> pages;
  HashChains chains;   // by (file number, page position)
  RecencyOrder order;  // least recently used first
  std::uint32_t pageSize = 0;
  std::vector<std::uint8_t> staging;  // adjacent dirty pages written together
  std::vector<int> run;               // the pages of that write
  // Read-ahead of a file read page after page (the physical walk of an old
  // data file): one read of `ahead.size()` bytes from `aheadPos`, of which
  // `aheadValid` are the file's (less at its end). The bytes stay the
  // file's: a write into them, or the file's close, forgets them.
  std::vector<std::uint8_t> ahead;
  const FileControlBlock* aheadOwner = nullptr;
  std::uint64_t aheadPos = 0;
  std::size_t aheadValid = 0;
  // Write-behind: runs of whole dirty pages that eviction wrote back, one
  // file's and following each other (a later run may start inside the
  // earlier one), kept here and written in one transfer: when a run does
  // not continue them, when a transfer of the file reaches their bytes, and
  // when the file's pages are flushed or the file itself is. `behindOwner`
  // is null when nothing is held; a failed write keeps the bytes held.
  std::vector<std::uint8_t> behind;
  FileControlBlock* behindOwner = nullptr;
  std::uint64_t behindPos = 0;
  std::size_t behindLen = 0;
  bool behindWriting = false;
  const FileControlBlock* lastMissOwner = nullptr;  // the page read last from a file
  std::uint64_t lastMissEnd = 0;                    // and the position behind it
};

struct EngineCore {
  IsamError errorCode = 0;
  std::int16_t systemCode = 0;
  // The file (its name as opened) that the failed system call of the
  // current engine call was made on, set beside systemCode; empty when no
  // system call on a file failed in it. A transfer of one file may write
  // another's pages (an eviction, a write-behind), so the error's step does
  // not tell which file the disk refused: this does.
  std::string systemFile;

  // Indexed by file number; stable addresses (members point at hosts).
  std::vector<std::unique_ptr<FileControlBlock>> files;

  std::uint32_t nodeSize = 1024;  // index node size = data page size
  DataPool dataPool;
  BlockCache blockCache;

  std::string dataExtension = ".dat";
  std::string indexExtension = ".idx";

  // Serial number of the record NewRecordSlot allocated last (for serial segments).
  std::uint64_t currentSerial = 0;
  // Set while the engine writes its own type-11 resource ("FC!DAR").
  bool ownResourceWrite = false;

  // Files opened without the permanent bit, by file number, oldest first
  // (virtual close).
  RecencyOrder nonPermanentFiles;
  int openFiles = 0;

  std::uint64_t transfers = 0;
};

namespace detail {
// The instance of the calling thread, while it is inside the engine: each
// thread works on its own instance, side by side with the others. Read
// inline: every transfer and every key asks for it.
extern constinit thread_local EngineCore* currentCore;
}  // namespace detail

// The current instance's storage state. Core() requires one to be set.
inline EngineCore& Core() { return *detail::currentCore; }
inline EngineCore* CurrentCore() { return detail::currentCore; }
void SetCurrentCore(EngineCore* core);

// Sets up the file table (fileSlots numbers, all free) and the data page
// pool (dataBuffers pages of nodeSize bytes; 0 disables the cache).
// Answers 0, kErrNoTableMemory or kErrBufferPoolAlloc.
IsamError InitCore(EngineCore& core, int fileSlots, int dataBuffers, std::uint32_t nodeSize);
// Releases the tables and pools (files must have been closed before).
void ReleaseCore(EngineCore& core);
// Grows the file table of the current core to at least `count` numbers
// (at most 1024). Answers 0 or kErrBadFileNumber.
IsamError GrowFileTable(int count);
inline int FileTableSize() {
  return detail::currentCore == nullptr ? 0 : static_cast<int>(detail::currentCore->files.size());
}

// Sets errorCode of the current core and answers it.
IsamError SetError(IsamError err);

}  // namespace storage
