// The pool of host threads that runs the blocks of every launch. The launching thread works
// too, so a launch never waits for a free worker, and launches from several host threads
// share the pool.
#include "grid.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "block.h"

namespace emu::detail {
namespace {

class Pool {
 public:
  explicit Pool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
  }

  void run(Grid& g) {
    {
      std::lock_guard lock(mutex_);
      grids_.push_back(&g);
      active_[&g] = 0;
    }
    work_cv_.notify_all();
    execute(g);
    std::unique_lock lock(mutex_);
    retire(&g);
    done_cv_.wait(lock, [&] { return active_[&g] == 0; });
    active_.erase(&g);
  }

 private:
  static void execute(Grid& g) {
    Block& block = this_thread_block();
    for (;;) {
      if (g.failed.load(std::memory_order_relaxed)) return;
      const uint64_t i = g.next_block.fetch_add(1, std::memory_order_relaxed);
      if (i >= g.total_blocks) return;
      block.run(g, i);
    }
  }

  void retire(Grid* g) { grids_.erase(std::remove(grids_.begin(), grids_.end(), g), grids_.end()); }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !grids_.empty(); });
      Grid* g = grids_.front();
      ++active_[g];
      lock.unlock();
      execute(*g);
      lock.lock();
      retire(g);  // exhausted or failed: no one else needs to pick it up
      --active_[g];
      done_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Grid*> grids_;
  std::unordered_map<Grid*, unsigned> active_;
};

// The processors this process may run on (fewer than the machine's under a CPU affinity mask).
unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

Pool& pool() {
  static Pool* p = new Pool(usable_processors() - 1);
  return *p;
}

}  // namespace

void run_grid(Grid& grid) { pool().run(grid); }

}  // namespace emu::detail
