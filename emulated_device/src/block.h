// The threads of one block as fibers, their scheduler, and the block's barriers.
//
// A thread runs until it must wait (a barrier, a warp collective); it then jumps straight
// to the next ready thread, and the thread that completes a barrier keeps running. Only a
// running thread can complete a barrier, so a thread that must wait while no thread is
// ready means every live thread waits on something that can never happen: a deadlock,
// found without any timeout.
#pragma once

#include <emu/device.h>
#include <emu/runtime.h>

#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>

#include "async_state.h"
#include "fiber.h"
#include "grid.h"
#include "profile/counts.h"
#include "race/detector.h"
#include "schedule.h"
#include "static_shared.h"

namespace emu::detail {

// A block's shared memory lies in an arena of the largest size a launch may ask for, and a
// launch's dynamic shared memory is the arena's first part. A guard page on either side of the
// arena keeps near misses of kernel code in memory that is the emulator's: the checking mode
// reports them and AddressSanitizer catches them, where they would touch the host's memory.
constexpr size_t kSharedArenaBytes = (kSharedMemPerBlockOptin + 4095) / 4096 * 4096;
constexpr size_t kSharedGuardBytes = 4096;

// Wrong use of a device feature (the hardware would hang or compute garbage): aborts the grid.
struct Misuse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown through a thread's stack to end it when its block is aborted.
struct Unwind {};

struct WaitSite {
  const char* what = "";
  int barrier = -1;  // hardware barrier id, or -1 for warp collectives
  std::source_location where;
};

class Block;

[[noreturn]] void fiber_main();

// What a switch touches of a thread fits one cache line: with a block's threads and
// stacks spilling the first-level cache, each line more is a miss more per switch.
struct alignas(64) Thread : ThreadView {
  FiberContext context;            // saved while switched out
  const WaitSite* wait = nullptr;  // while waiting: lives in the waiting frame
  unsigned linear = 0;
  bool finished = true;
  alignas(64) SanitizedFiber fiber;
};

// Lanes of a warp gathering for one collective: completes when every lane of mask is in.
struct WarpGroup {
  unsigned mask = 0;
  unsigned arrived = 0;
  uint8_t op = 0;
  std::source_location where;  // of the lane that opened it
};

struct WarpState {
  WarpGroup groups[32];  // disjoint masks; divergent code may run several at once
  unsigned count = 0;
  // Per lane, for its collective in progress: kept here rather than with the threads, so
  // that the lane completing it reads a few lines instead of one per lane.
  uint64_t value_in[32];
  uint64_t value_out[32];
  uint8_t source[32];
  unsigned exited = 0;  // lanes whose threads have finished
  // The matrix store's deposits, double-buffered: a lane can be at most one store ahead.
  uint32_t store_regs[2][32][4];
  char* store_rows[2][32];
  unsigned store_parity = 0;  // per lane
};

// A hardware barrier: completes when its arrivals count `expected` threads, each warp's arrival
// the warp size as the PTX ISA counts it, and every lane of those warps that has not exited is
// in (barrier 0 of __syncthreads: every thread that has not exited); all but the last wait in
// `waiters`. bar.sync and bar.arrive are aligned: the threads of a warp take part together, from
// one statement.
struct Barrier {
  // Run by the last thread to arrive, before any waiter is released.
  using Completion = void (*)(Block& block, int id);
  static constexpr unsigned kEveryLiveThread = 0;
  unsigned expected = 0;
  unsigned arrived = 0;  // waiting threads and those that only arrived
  unsigned waiting = 0;
  Thread** waiters = nullptr;
  uint32_t warps = 0;  // the warps with lanes in this round
  unsigned lanes[kMaxThreadsPerBlock / 32];
  std::source_location statement[kMaxThreadsPerBlock / 32];
};

class Block : public BlockView {
 public:
  static constexpr int kHardwareBarriers = 16;
  // The emulator's own barriers, one per warpgroup, behind the hardware ones: a warpgroup MMA
  // wait gathers its warpgroup on one.
  static constexpr int kWarpgroupBarrierBase = kHardwareBarriers;
  static constexpr int kBarriers = kHardwareBarriers + kMaxThreadsPerBlock / 128;
  // A waiting thread's switch frame and the frames of the collective it waits in.
  static constexpr int kPrefetchedStackLines = 3;

  Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Runs block `linear_index` of the grid to completion (or to its abort).
  void run(Grid& grid, uint64_t linear_index);

  // Called by the running thread.
  void barrier_sync(int id, unsigned count, const char* what, std::source_location where,
                    Barrier::Completion complete = nullptr);
  void barrier_arrive(int id, unsigned count, std::source_location where);
  // `orders`: the collective orders the lanes' memory accesses (of the warp collectives, only
  // __syncwarp, bar.warp.sync, does).
  uint64_t warp_collective(unsigned mask, uint8_t op, uint64_t value, int src_lane, bool orders, const char* what,
                           std::source_location where);
  // Lets the other ready threads run first, as a perturbed schedule does at points where the
  // hardware may interleave; `quietly` from instrumented kernel code, which cannot unwind.
  void yield(const char* what, std::source_location where, bool quietly = false);
  WarpState& warp_state(unsigned warp) { return warps_[warp]; }
  [[noreturn]] void trap(const char* message);

  Thread* running() const { return static_cast<Thread*>(running_thread()); }
  unsigned thread_count() const { return count_; }
  AsyncState& async_state(unsigned linear) { return async_[linear]; }
  MmaPipe& mma_pipe(unsigned warpgroup) { return pipes_[warpgroup]; }
  // The race detector, while the block runs in the checking mode; null otherwise.
  race::Detector* race() { return checking_ ? race_.get() : nullptr; }
  Schedule& schedule() { return schedule_; }
  // The block's counts, in the counting mode; null otherwise.
  profile::BlockCounts* profile() { return profiling_ ? &counts_ : nullptr; }
  // A fault found where nothing may unwind (instrumented kernel code): the block ends at the
  // thread's next wait.
  void fail_quietly(const std::string& message);
  bool aborting() const { return aborting_; }
  const StaticSharedWindow& static_shared() const { return static_shared_; }

 private:
  friend void fiber_main();  // a thread's first frame

  void prepare_threads();
  void make_ready(Thread* t);
  void arrive_aligned(Barrier& bar, int id, std::source_location where);
  [[noreturn]] void beyond_count(int id, const Barrier& bar, unsigned warp, std::source_location where) const;
  [[noreturn]] void arrives_twice(int id, const Barrier& bar, std::source_location again) const;
  void complete(Barrier& bar, int id, Barrier::Completion done, Thread* syncing_completer);
  bool round_full(const Barrier& bar, int id) const;
  bool complete_if_full(Barrier& bar, int id, Barrier::Completion done, Thread* syncing_completer);
  void complete_rounds_held_by_exit(unsigned warp);
  void check_retired_at_exit(const Thread& t);
  void release(Barrier& bar);
  Thread* pop_ready();
  void switch_away(Thread* self, const WaitSite& site);
  void wait(Thread* self, const WaitSite& site);
  void switch_to(Thread* from, Thread* to);  // null: the host thread
  void report_deadlock();
  void unwind_all();
  std::string describe_waits() const;

  Grid* grid_ = nullptr;
  unsigned count_ = 0;
  unsigned live_ = 0;
  bool aborting_ = false;

  std::unique_ptr<Thread[]> threads_;
  unsigned stacks_mapped_ = 0;
  std::unique_ptr<Thread*[]> ready_;  // ring buffer of ready threads
  unsigned ready_head_ = 0, ready_size_ = 0;
  // The host thread's own context, where the block starts and ends.
  FiberContext host_context_;
  SanitizedFiber host_;

  Barrier barriers_[kBarriers];
  std::unique_ptr<Thread*[]> barrier_waiters_;
  WarpState warps_[kMaxThreadsPerBlock / 32];
  std::unique_ptr<AsyncState[]> async_;
  MmaPipe pipes_[kMaxThreadsPerBlock / 128];
  std::unique_ptr<race::Detector> race_;
  bool checking_ = false;
  profile::BlockCounts counts_;
  bool profiling_ = false;
  Schedule schedule_;
  StaticSharedWindow static_shared_{};

  char* smem_arena_ = nullptr;
};


// The scheduler's hot path, inline: every frame and line a switch touches costs, once per
// thread and barrier.
inline void Block::make_ready(Thread* t) { ready_[(ready_head_ + ready_size_++) % kMaxThreadsPerBlock] = t; }

inline Thread* Block::pop_ready() {
  if (schedule_.perturbed() && ready_size_ > 1)
    std::swap(ready_[ready_head_], ready_[(ready_head_ + schedule_.below(ready_size_)) % kMaxThreadsPerBlock]);
  Thread* t = ready_[ready_head_];
  ready_head_ = (ready_head_ + 1) % kMaxThreadsPerBlock;
  --ready_size_;
  return t;
}

inline void Block::switch_to(Thread* from, Thread* to) {
  current_thread = to;
  announce_switch(from ? from->fiber : host_, to ? to->fiber : host_, false);
  switch_context(from ? from->context : host_context_, to ? to->context : host_context_);
  arrived(from ? from->fiber : host_);
}

inline void Block::switch_away(Thread* self, const WaitSite& site) {
  self->wait = &site;
  Thread* next = ready_size_ ? pop_ready() : nullptr;
  // Fetch what the switches after this one touch first, so that they do not wait for it one
  // line after another: the stack top of the thread that runs next but one, and the line of
  // the thread after that, which holds its stack pointer. (Written out here: in a function
  // of their own, the compiler takes the prefetches for a call without effect and drops it.)
  if (ready_size_ > 0) {
    const char* sp = static_cast<const char*>(ready_[ready_head_]->context.sp);
    for (int line = 0; line < kPrefetchedStackLines; ++line) __builtin_prefetch(sp + 64 * line);
  }
  if (ready_size_ > 1) __builtin_prefetch(ready_[(ready_head_ + 1) % kMaxThreadsPerBlock]);
  switch_to(self, next);
}

inline void Block::wait(Thread* self, const WaitSite& site) {
  switch_away(self, site);
  if (aborting_) throw Unwind{};
  if (grid_->failed.load(std::memory_order_relaxed)) {  // another block of the grid failed
    aborting_ = true;
    throw Unwind{};
  }
}


// The block object of the calling host thread (created on first use, kept for reuse).
Block& this_thread_block();

// The block of the running emulated thread.
inline Block& running_block() { return *static_cast<Block*>(const_cast<BlockView*>(running_thread()->block)); }


}  // namespace emu::detail
