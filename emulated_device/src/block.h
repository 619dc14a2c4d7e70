// The threads of one block as fibers, their scheduler, and the block's barriers.
//
// A thread runs until it must wait (a barrier, a warp collective); it then jumps straight
// to the next ready thread, and the thread that completes a barrier keeps running. Only a
// running thread can complete a barrier, so a thread that must wait while no thread is
// ready means every live thread waits on something that can never happen: a deadlock,
// found without any timeout.
#pragma once

#include <emu/device.h>

#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>

#include "fiber.h"
#include "grid.h"

namespace emu::detail {

// Wrong use of a device feature (the hardware would hang or compute garbage): aborts the grid.
struct Misuse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown through a thread's stack to end it when its block is aborted.
struct Unwind {};

enum class ThreadState : uint8_t { ready, running, waiting, finished };

struct WaitSite {
  const char* what = "";
  int barrier = -1;  // hardware barrier id, or -1 for warp collectives
  std::source_location where;
};

class Block;

[[noreturn]] void fiber_main(ctx::transfer_t from);

struct Thread : ThreadView, Fiber {
  Block* owner = nullptr;
  unsigned linear = 0;
  ThreadState state = ThreadState::finished;
  WaitSite wait;
  Thread* next_waiter = nullptr;

  // Warp collective in progress: what this lane brought and what it gets back.
  uint64_t exchange_in = 0;
  int exchange_src = -1;
  uint64_t exchange_out = 0;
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
};

// A hardware barrier: completes when `expected` threads have arrived.
struct Barrier {
  unsigned expected = 0;
  unsigned arrived = 0;
  Thread* waiters = nullptr;
};

class Block : public BlockView {
 public:
  static constexpr int kHardwareBarriers = 16;

  Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Runs block `linear_index` of the grid to completion (or to its abort).
  void run(Grid& grid, uint64_t linear_index);

  // Called by the running thread.
  void barrier_sync(int id, unsigned count, const char* what, std::source_location where);
  uint64_t warp_collective(unsigned mask, uint8_t op, uint64_t value, int src_lane,
                           const char* what, std::source_location where);
  [[noreturn]] void trap();

  Thread* running() const { return static_cast<Thread*>(current_thread); }
  unsigned thread_count() const { return count_; }

 private:
  friend void fiber_main(ctx::transfer_t);  // a thread's first frame

  void prepare_threads();
  void make_ready(Thread* t);
  Thread* pop_ready();
  void wait(Thread* self, WaitSite site);
  void switch_to(Thread* from, Fiber* to);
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
  Fiber host_;  // the host thread's own context, where the block starts and ends

  Barrier barriers_[kHardwareBarriers];
  WarpState warps_[kMaxThreadsPerBlock / 32];

  char* smem_arena_ = nullptr;
};


// The scheduler's hot path, inline: every frame and line a switch touches costs, once per
// thread and barrier.
inline void Block::make_ready(Thread* t) {
  t->state = ThreadState::ready;
  ready_[(ready_head_ + ready_size_++) % kMaxThreadsPerBlock] = t;
}

inline Thread* Block::pop_ready() {
  Thread* t = ready_[ready_head_];
  ready_head_ = (ready_head_ + 1) % kMaxThreadsPerBlock;
  --ready_size_;
  return t;
}

inline void Block::switch_to(Thread* from, Fiber* to) {
  Fiber* from_fiber = from ? static_cast<Fiber*>(from) : &host_;
  current_thread = to == &host_ ? nullptr : static_cast<Thread*>(to);
  announce_switch(from_fiber, to, false);
  ctx::transfer_t back = ctx::jump_fcontext(to->context, from_fiber);
  arrived(from_fiber);
  static_cast<Fiber*>(back.data)->context = back.fctx;
  current_thread = from;
}

inline void Block::wait(Thread* self, WaitSite site) {
  self->state = ThreadState::waiting;
  self->wait = site;
  switch_to(self, ready_size_ ? static_cast<Fiber*>(pop_ready()) : &host_);
  self->state = ThreadState::running;
  if (aborting_) throw Unwind{};
  if (grid_->failed.load(std::memory_order_relaxed)) {  // another block of the grid failed
    aborting_ = true;
    throw Unwind{};
  }
}


// The block object of the calling host thread (created on first use, kept for reuse).
Block& this_thread_block();

// The block of the running emulated thread.
inline Block& running_block() { return *static_cast<Thread*>(current_thread)->owner; }


}  // namespace emu::detail
