/*
 * Builds, grows and tears down the per-instance state that the rest of storage reaches through a
 * thread-local pointer. A core is filled by InitCore, which takes it as an argument, while
 * GrowFileTable works on the current one and so needs SetCurrentCore first. Allocation failures
 * come back as error codes, not exceptions.
 */
#include "storage/engine_core.h"

#include <algorithm>

#include <new>

namespace storage {

namespace detail {
constinit thread_local EngineCore* currentCore = nullptr;
}  // namespace detail

namespace {
constexpr int kMaxFileNumbers = 1024;
}  // namespace

void SetCurrentCore(EngineCore* core) { detail::currentCore = core; }

// With no current core the code is only handed back, so callers can return its result either way.
IsamError SetError(IsamError err) {
  if (detail::currentCore != nullptr) detail::currentCore->errorCode = err;
  return err;
}

IsamError InitCore(EngineCore& core, int fileSlots, int dataBuffers, std::uint32_t nodeSize) {
  if (fileSlots < 0 || fileSlots > kMaxFileNumbers + 3 || nodeSize == 0) {
    return kErrBadStartArgument;
  }
  core.nodeSize = nodeSize;
  try {
    core.files.clear();
    core.files.reserve(static_cast<std::size_t>(fileSlots));
    for (int i = 0; i < fileSlots; ++i) {
      core.files.push_back(std::make_unique<FileControlBlock>());
      core.files.back()->fileNumber = i;
    }
  } catch (const std::bad_alloc&) {
    core.files.clear();
    return kErrNoTableMemory;
  }
  DataPool& pool = core.dataPool;
  pool = DataPool{};
  ReleaseBlockCache(core.blockCache);
  pool.pageSize = nodeSize;
  if (dataBuffers > 0) {
    try {
      pool.pages.resize(static_cast<std::size_t>(dataBuffers));
      // A quarter of the page count, rounded up: 10 buffers give 3, and 1 still gives 1.
      pool.chains.Reset(static_cast<std::size_t>((dataBuffers + 3) / 4), nodeSize);
      // Room for every page at once, since WritePageRun may gather a run as long as the pool.
      pool.staging.resize(static_cast<std::size_t>(dataBuffers) * nodeSize);
      pool.run.resize(static_cast<std::size_t>(dataBuffers));
      // Whole pages, at least one: 1024-byte pages give 64 of them, a page above 64 KiB gives one.
      pool.ahead.resize(std::max<std::size_t>(kReadAheadBytes / nodeSize, 1) * nodeSize);
      pool.behind.resize(std::max<std::size_t>(kWriteBehindBytes / nodeSize, 1) * nodeSize);
      for (int i = 0; i < dataBuffers; ++i) {
        DataPage& p = pool.pages[static_cast<std::size_t>(i)];
        p.image.assign(nodeSize, 0xFF);
        // The first page is the most recently used, the last the least.
        pool.order.AddOldest(
            [&pool](int k) -> RecencyLinks& { return pool.pages[static_cast<std::size_t>(k)].recency; }, i);
      }
    } catch (const std::bad_alloc&) {
      pool = DataPool{};
      core.files.clear();
      return kErrBufferPoolAlloc;
    }
  }
  core.nonPermanentFiles.Clear();
  core.openFiles = 0;
  core.errorCode = 0;
  core.systemCode = 0;
  return kErrNone;
}

// Writes nothing: dirty pages and held write-behind bytes vanish with the pool, so they must be
// flushed earlier.
void ReleaseCore(EngineCore& core) {
  core.files.clear();
  core.files.shrink_to_fit();
  core.dataPool = DataPool{};
  ReleaseBlockCache(core.blockCache);
  core.nonPermanentFiles.Clear();
  core.openFiles = 0;
}

IsamError GrowFileTable(int count) {
  EngineCore& core = Core();
  if (count > kMaxFileNumbers) return SetError(kErrBadFileNumber);
  try {
    // Existing blocks keep their addresses, and a smaller count changes nothing.
    while (static_cast<int>(core.files.size()) < count) {
      core.files.push_back(std::make_unique<FileControlBlock>());
      core.files.back()->fileNumber = static_cast<int>(core.files.size()) - 1;
    }
  } catch (const std::bad_alloc&) {
    return SetError(kErrBadFileNumber);
  }
  return kErrNone;
}

}  // namespace storage
