#include "convert/table_pool.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "isam/isam.h"
#include "platform/folders.h"

TablePool::TablePool(int jobs) {
  const int threads = std::clamp(jobs, 1, kMostTablesAtOnce);
  if (threads == 1) return;
  std::atomic<int> refused{0};
  std::atomic<int> ready{0};
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, &refused, &ready] {
      if (!folders::OwnCurrentFolderForThread()) refused.fetch_add(1);
      {
        std::lock_guard<std::mutex> hold(lock_);
        ready.fetch_add(1);
      }
      changed_.notify_all();
      Work();
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return ready.load() == threads; });
    // Without a current directory per thread, the tables go one by one.
    if (refused.load() == 0) return;
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  stopping_ = false;
}

TablePool::~TablePool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TablePool::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void TablePool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

namespace {

// Side by side, each check keeps 1 MiB of index file instead of 4.
constexpr std::size_t kCheckReadBytesSideBySide = std::size_t{1} << 20;

}  // namespace

// Side by side, each table converting at the same time costs memory of its
// own (its engine instances, its thread, its lines held for their turn),
// about 3 MiB besides what its checks keep of the index files; the one
// budget of the block caches gives that up, down to 8 MiB, and each check
// keeps 1 MiB of index file instead of 4, so that the run stays within the
// memory of a run one table after another plus little. The cache decides
// when bytes reach the disk, never which.
std::size_t SideBySideBudget::SharedCacheLimit(std::size_t limit, int tables) {
  constexpr std::size_t kPerTable = std::size_t{3} << 20;
  constexpr std::size_t kLeast = std::size_t{8} << 20;
  const std::size_t given = kPerTable * static_cast<std::size_t>(tables - 1);
  const std::size_t left = limit > given ? limit - given : 0;
  return std::min(limit, std::max(left, kLeast));
}

SideBySideBudget::SideBySideBudget(int tables) : sideBySide_(tables > 1) {
  if (!sideBySide_) return;
  cacheLimit_ = isam::BlockCacheLimit();
  checkReadBytes_ = isam::CheckReadBytes();
  isam::SetBlockCacheLimit(SharedCacheLimit(cacheLimit_, tables));
  isam::SetCheckReadBytes(std::min(checkReadBytes_, kCheckReadBytesSideBySide));
  // Each table's thread works on files of its own, in an instance of its
  // own.
  isam::SetThreadsSideBySide(true);
}

SideBySideBudget::~SideBySideBudget() {
  if (!sideBySide_) return;
  isam::SetThreadsSideBySide(false);
  isam::SetBlockCacheLimit(cacheLimit_);
  isam::SetCheckReadBytes(checkReadBytes_);
}
