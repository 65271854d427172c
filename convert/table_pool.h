// The threads that convert a folder's tables side by side, and the memory
// budget they share.
//
// Each thread has a current directory and an engine instance of its own. A
// pool of no threads (one job, or a system that gives a thread no current
// directory of its own) runs every task on the run's own thread when its
// turn comes: one table after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TablePool {
 public:
  // The most tables that convert at the same time, whatever the jobs asked
  // for: each costs memory of its own (see SideBySideBudget), and a folder
  // has twelve tasks.
  static constexpr int kMostTablesAtOnce = 16;

  // `jobs` tables at once (clamped to 1 .. kMostTablesAtOnce); one job
  // starts no thread.
  explicit TablePool(int jobs);
  ~TablePool();
  TablePool(const TablePool&) = delete;
  TablePool& operator=(const TablePool&) = delete;

  // The number of threads (0: the tasks run on the run's thread).
  int Threads() const { return static_cast<int>(threads_.size()); }
  // How many tables convert at once: the threads, or 1.
  int TablesAtOnce() const { return threads_.empty() ? 1 : Threads(); }

  // Runs `task` on a thread of the pool. Only for a pool with threads.
  void Submit(std::function<void()> task);

 private:
  void Work();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// While it lives, the engine's memory budget is shared by `tables` tables
// converting side by side (nothing changes for one), and the engine lets
// their threads in side by side; the budget is put back afterwards.
class SideBySideBudget {
 public:
  explicit SideBySideBudget(int tables);
  ~SideBySideBudget();
  SideBySideBudget(const SideBySideBudget&) = delete;
  SideBySideBudget& operator=(const SideBySideBudget&) = delete;

  // The block-cache budget of `tables` tables side by side out of `limit`.
  static std::size_t SharedCacheLimit(std::size_t limit, int tables);

 private:
  bool sideBySide_ = false;
  std::size_t cacheLimit_ = 0;
  std::size_t checkReadBytes_ = 0;
};
