#include "block.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "race/sites.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace emu::detail {

constinit thread_local ThreadView* current_thread = nullptr;

namespace {

// Uninitialised shared memory reads as NaN (and as -1 for integers), so a kernel that reads
// before it writes fails loudly instead of seeing zeros.
constexpr unsigned char kSharedMemoryFill = 0xff;

char* map_arena() {
  const size_t bytes = kSharedGuardBytes + kSharedArenaBytes + kSharedGuardBytes;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("emulated device: cannot map shared memory");
    std::abort();
  }
  char* arena = static_cast<char*>(p) + kSharedGuardBytes;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, kSharedGuardBytes);
  ASAN_POISON_MEMORY_REGION(arena + kSharedArenaBytes, kSharedGuardBytes);
#endif
  return arena;
}

}  // namespace

void fiber_main() {
  Thread* self = static_cast<Thread*>(current_thread);
  Block* block = &running_block();
  const FiberStack left = arrived(self->fiber);
  // The first fiber a block object ever runs is entered from the host thread.
  if (!block->host_.stack.bottom) block->host_.stack = left;

  auto fault = [block](const std::exception& e) {
    block->aborting_ = true;
    block->grid_->record_fault(FaultKind::misuse, e.what());
  };
  if (!block->aborting_) {
    try {
      block->grid_->thunk(block->grid_->kernel, block->grid_->args);
      if (!block->aborting_) block->check_retired_at_exit(*self);
    } catch (const Unwind&) {
    } catch (const std::exception& e) {
      fault(e);
    }
  }
  self->finished = true;
  --block->live_;
  block->warps_[self->linear / 32].exited |= 1u << self->linear % 32;
  if (!block->aborting_) {
    try {
      block->complete_rounds_held_by_exit(self->linear / 32);
    } catch (const std::exception& e) {
      fault(e);
    }
  }
  Thread* next = block->ready_size_ ? block->pop_ready() : nullptr;
  current_thread = next;
  announce_switch(self->fiber, next ? next->fiber : block->host_, /*from_ends=*/true);
  switch_context(self->context, next ? next->context : block->host_context_);
  std::abort();  // a finished thread is never resumed
}

Block::Block()
    : threads_(new Thread[kMaxThreadsPerBlock]),
      ready_(new Thread*[kMaxThreadsPerBlock]),
      barrier_waiters_(new Thread*[kBarriers * kMaxThreadsPerBlock]),
      async_(new AsyncState[kMaxThreadsPerBlock]),
      smem_arena_(map_arena()) {
  for (unsigned i = 0; i < unsigned(kMaxThreadsPerBlock); ++i) {
    threads_[i].block = this;
    threads_[i].linear = i;
  }
  for (int i = 0; i < kBarriers; ++i) barriers_[i].waiters = &barrier_waiters_[i * kMaxThreadsPerBlock];
}

void Block::prepare_threads() {
  for (; stacks_mapped_ < count_; ++stacks_mapped_) threads_[stacks_mapped_].fiber.stack = map_fiber_stack();
  const unsigned bx = block_dim.x, by = block_dim.y;
  ready_head_ = ready_size_ = 0;
  for (unsigned i = 0; i < count_; ++i) {
    Thread& t = threads_[i];
    t.thread_idx = uint3{i % bx, (i / bx) % by, i / (bx * by)};
    // Stagger the stack tops: tops a whole number of pages apart share cache sets, and
    // every switch touches one.
    const size_t stagger = i * 704 % 4096 / 64 * 64;
    stack_view(t.fiber.stack) = &t;
    t.context = start_stack(t.fiber.stack.bottom + t.fiber.stack.size - kFiberStackViewBytes - stagger, &fiber_main);
    t.fiber.fake_stack = nullptr;
    t.finished = false;
    async_[i].reset();
    make_ready(&t);
  }
  for (Barrier& b : barriers_) b.arrived = b.waiting = b.warps = 0;
  for (WarpState& w : warps_) w.count = 0, w.store_parity = 0, w.exited = 0;
  for (MmaPipe& p : pipes_) p.reset();
}

void Block::run(Grid& grid, uint64_t linear_index) {
  grid_ = &grid;
  grid_dim = grid.grid_dim;
  block_dim = grid.block_dim;
  const uint64_t gx = grid_dim.x, gy = grid_dim.y;
  block_idx = uint3{unsigned(linear_index % gx), unsigned(linear_index / gx % gy), unsigned(linear_index / (gx * gy))};
  count_ = block_dim.x * block_dim.y * block_dim.z;

  dynamic_smem = smem_arena_;
  dynamic_smem_size = grid.dynamic_smem;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(smem_arena_, grid.dynamic_smem);
  ASAN_POISON_MEMORY_REGION(smem_arena_ + grid.dynamic_smem, kSharedArenaBytes - grid.dynamic_smem);
#endif
  std::memset(smem_arena_, kSharedMemoryFill, grid.dynamic_smem);
  static_shared_ = static_shared_window();
  std::memset(static_shared_.begin, kSharedMemoryFill, static_shared_.size);

  prepare_threads();
  schedule_.begin(schedule_seed(), linear_index);
  checking_ = race_checking();
  if (checking_) {
    if (!race_) race_ = std::make_unique<race::Detector>();
    race_->begin(count_, uint32_t(grid.dynamic_smem), uint32_t(static_shared_.size), block_idx);
  }
  profiling_ = grid.counts != nullptr;
  if (profiling_) {
    counts_.begin(count_);
    counts_.ignore(grid.args, grid.args_size);
    counts_.ignore(this, sizeof *this);
    counts_.ignore(threads_.get(), sizeof(Thread) * count_);
    counts_.ignore(&current_thread, sizeof current_thread);
  }
  live_ = count_;
  aborting_ = false;
  switch_to(nullptr, pop_ready());
  if (live_ > 0) {
    if (!aborting_) report_deadlock();
    unwind_all();
  }
  if (profiling_) {
    counts_.finish();
    grid.counts->merge(counts_);
  }
  grid_ = nullptr;
}

[[noreturn, gnu::noinline]] static void count_mismatch(int id, unsigned expected, unsigned count,
                                                       std::source_location where) {
  auto text = [](unsigned n) { return n == Barrier::kEveryLiveThread ? std::string("all") : std::to_string(n); };
  throw Misuse("threads disagree on the thread count of barrier " + std::to_string(id) + " (" + text(expected) +
               " and " + text(count) + ") at " + where.file_name() + ":" + std::to_string(where.line()));
}

static bool same_statement(const std::source_location& a, const std::source_location& b) {
  return a.line() == b.line() && a.column() == b.column() &&
         (a.file_name() == b.file_name() || std::strcmp(a.file_name(), b.file_name()) == 0);
}

static std::string statement_text(const std::source_location& w) {
  return std::string(w.file_name()) + ":" + std::to_string(w.line());
}

static std::string block_text(uint3 b) {
  return "(" + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.z) + ")";
}

static std::string thread_text(unsigned t) {
  return "thread " + std::to_string(t) + " (warp " + std::to_string(t / 32) + ", lane " + std::to_string(t % 32) + ")";
}

static std::string warp_list(uint32_t warps) {
  std::string text;
  for (uint32_t ws = warps; ws; ws &= ws - 1) text += (text.empty() ? "" : ", ") + std::to_string(__builtin_ctz(ws));
  return text;
}

// "race on barrier 1 (a round of 64 threads) in block (0,0,0)"
static std::string round_race_text(int id, unsigned expected, uint3 block) {
  return "race on barrier " + std::to_string(id) + " (a round of " +
         (expected == Barrier::kEveryLiveThread ? std::string("every thread") : std::to_string(expected) + " threads") +
         ") in block " + block_text(block);
}

// The round already counts its threads in whole warps, some of whose lanes the emulator has not
// run to the barrier yet: on the GPU those warps and this one arrive in some order, and the round
// holds whichever come first.
[[noreturn, gnu::noinline]] void Block::beyond_count(int id, const Barrier& bar, unsigned warp,
                                                     std::source_location where) const {
  const unsigned counted = 31 - unsigned(__builtin_clz(bar.warps));
  throw Misuse(round_race_text(id, bar.expected, block_idx) +
               ": more warps use it than its count, and which of them the GPU counts in one round depends on "
               "timing\n    arrival by warp " +
               std::to_string(warp) + " at " + statement_text(where) + "\n    arrival by warp " +
               std::to_string(counted) + " at " + statement_text(bar.statement[counted]) + ", one of warps " +
               warp_list(bar.warps) + " counted in the round already");
}

[[noreturn, gnu::noinline]] void Block::arrives_twice(int id, const Barrier& bar, std::source_location again) const {
  const unsigned thread = running()->linear;
  throw Misuse(round_race_text(id, bar.expected, block_idx) + ": " + thread_text(thread) + " arrives at " +
               statement_text(again) + " before the round it arrived in at " +
               statement_text(bar.statement[thread / 32]) +
               " has completed: the GPU may count its warp twice in the round, in place of a warp the round waits for");
}

// bar.sync and bar.arrive are aligned: all threads of a warp execute the same instruction, and
// the warp's arrival counts the warp size.
void Block::arrive_aligned(Barrier& bar, int id, std::source_location where) {
  if (bar.arrived == 0) bar.warps = 0;
  const unsigned warp = running()->linear / 32, lane = running()->linear % 32;
  if (!(bar.warps >> warp & 1)) {
    if (bar.expected != Barrier::kEveryLiveThread && id < kHardwareBarriers &&
        unsigned(__builtin_popcount(bar.warps)) * 32 >= bar.expected)
      beyond_count(id, bar, warp, where);
    bar.warps |= 1u << warp;
    bar.lanes[warp] = 0;
    bar.statement[warp] = where;
  } else if (bar.lanes[warp] >> lane & 1) {
    arrives_twice(id, bar, where);
  } else if (!same_statement(bar.statement[warp], where)) {
    throw Misuse("threads of warp " + std::to_string(warp) + " reach barrier " + std::to_string(id) +
                 " from different statements, " + statement_text(bar.statement[warp]) + " and " +
                 statement_text(where) + ": barriers are aligned, a warp's threads must execute the same one");
  }
  bar.lanes[warp] |= 1u << lane;
}

// Ends a round of the barrier: lets every thread that syncs learn what the arrivals released,
// runs the barrier's completion and releases the waiters.
void Block::complete(Barrier& bar, int id, Barrier::Completion done, Thread* syncing_completer) {
  if (checking_ && id < kHardwareBarriers) {
    for (unsigned i = 0; i < bar.waiting; ++i) race_->acquire(bar.waiters[i]->linear, id);
    if (syncing_completer) race_->acquire(syncing_completer->linear, id);
    race_->end_round(id);
  }
  if (profiling_)
    for (uint32_t ws = bar.warps; ws; ws &= ws - 1) counts_.collective(unsigned(__builtin_ctz(ws)));
  if (done) done(*this, id);
  release(bar);
}

bool Block::round_full(const Barrier& bar, int id) const {
  if (bar.expected == Barrier::kEveryLiveThread) return bar.arrived >= live_;
  if (id >= kHardwareBarriers) return bar.arrived >= bar.expected;  // every thread of a warpgroup waits
  // The GPU's warp arrives in one instruction; the emulated lanes arrive one by one, and the
  // round waits for those of its warps that have not exited.
  if (unsigned(__builtin_popcount(bar.warps)) * 32 < bar.expected) return false;
  for (uint32_t ws = bar.warps; ws; ws &= ws - 1) {
    const unsigned w = unsigned(__builtin_ctz(ws));
    const unsigned present = (w + 1) * 32 <= count_ ? 0xffffffffu : (1u << (count_ - w * 32)) - 1;
    if ((bar.lanes[w] | warps_[w].exited) != present) return false;
  }
  return true;
}

bool Block::complete_if_full(Barrier& bar, int id, Barrier::Completion done, Thread* syncing_completer) {
  if (!round_full(bar, id)) return false;
  complete(bar, id, done, syncing_completer);
  return true;
}

// Threads that exit release a round that only they held up: a block barrier's (PTX exit), or
// that of a barrier whose round counts their warp, which arrived whole with its other lanes.
void Block::complete_rounds_held_by_exit(unsigned warp) {
  for (int id = 0; id < kHardwareBarriers; ++id) {
    Barrier& bar = barriers_[id];
    if (bar.arrived && (bar.expected == Barrier::kEveryLiveThread || bar.warps >> warp & 1))
      complete_if_full(bar, id, nullptr, nullptr);
  }
}

// The PTX ISA ends a cp.async or a warpgroup MMA only at a wait of the thread that issued it: one
// still in flight when its thread exits has no end, and may land in shared memory or registers
// that are another block's by then.
void Block::check_retired_at_exit(const Thread& t) {
  const AsyncState& state = async_[t.linear];
  auto unretired = [](const char* op, const std::source_location& issue, bool committed, const char* wait,
                      const char* commit, const char* group) {
    return std::string("the ") + op + " issued at " + statement_text(issue) + " still in flight: " +
           (committed ? std::string("no ") + wait + " of the thread retired it"
                      : std::string("the thread committed it to no ") + group + " (" + commit + ")");
  };
  std::string what;
  if (const PendingCopies& copies = state.copies; copies.retired < copies.ops.size()) {
    const size_t committed = copies.group_ends.empty() ? 0 : copies.group_ends.back();
    what = unretired("cp.async", copies.ops[copies.retired].where, committed > copies.retired, "cp.async.wait_group",
                     "cp.async.commit_group", "group");
  } else if (const MmaPipe& pipe = pipes_[t.linear / 128]; state.mmas_issued > pipe.retired) {
    const uint32_t committed =
        state.mma_commits > pipe.batches_base ? pipe.batch_ends[state.mma_commits - 1 - pipe.batches_base] : pipe.base;
    what = unretired("warpgroup MMA", pipe.ops[pipe.retired - pipe.base].where, committed > pipe.retired,
                     "wgmma.wait_group", "wgmma.commit_group", "batch");
  } else {
    return;
  }
  throw Misuse(thread_text(t.linear) + " of block " + block_text(block_idx) + " exits with " + what);
}

static void start_round(Barrier& bar, int id, unsigned count, std::source_location where) {
  if (bar.arrived == 0) {
    bar.expected = count;
  } else if (bar.expected != count) {
    count_mismatch(id, bar.expected, count, where);
  }
}

void Block::barrier_sync(int id, unsigned count, const char* what, std::source_location where,
                         Barrier::Completion done) {
  Barrier& bar = barriers_[id];
  Thread* self = running();
  start_round(bar, id, count, where);
  arrive_aligned(bar, id, where);
  if (checking_ && id < kHardwareBarriers) race_->arrive(self->linear, id, count, race::site_of(where));
  ++bar.arrived;
  if (!complete_if_full(bar, id, done, self)) {
    bar.waiters[bar.waiting++] = self;
    wait(self, WaitSite{what, id < kHardwareBarriers ? id : -1, where});
    return;
  }
  // The last to arrive runs on, unless a perturbed schedule lets the released threads go first.
  if (schedule_.one_in(2)) yield(what, where);
}

// Arrives without waiting; completes the barrier if this was the last arrival.
void Block::barrier_arrive(int id, unsigned count, std::source_location where) {
  Barrier& bar = barriers_[id];
  start_round(bar, id, count, where);
  arrive_aligned(bar, id, where);
  if (checking_) race_->arrive(running()->linear, id, count, race::site_of(where));
  ++bar.arrived;
  complete_if_full(bar, id, nullptr, nullptr);
  if (schedule_.one_in(2)) yield("named barrier arrive", where);
}

void Block::release(Barrier& bar) {
  for (unsigned i = 0; i < bar.waiting; ++i) make_ready(bar.waiters[i]);
  bar.arrived = bar.waiting = 0;
  bar.warps = 0;
}

void Block::yield(const char* what, std::source_location where, bool quietly) {
  if (ready_size_ == 0) return;  // nothing else could run
  Thread* self = running();
  make_ready(self);
  const WaitSite site{what, -1, where};
  if (quietly) switch_away(self, site);
  else wait(self, site);
}

void Block::fail_quietly(const std::string& message) {
  aborting_ = true;
  grid_->record_fault(FaultKind::misuse, message);
}

void Block::trap(const char* message) {
  aborting_ = true;
  grid_->record_fault(FaultKind::trap, message);
  throw Unwind{};
}

std::string Block::describe_waits() const {
  auto site_of = [](const Thread& t) {
    if (t.finished) return std::string("exited");
    const WaitSite& w = *t.wait;
    std::string s = w.what;
    if (w.barrier > 0) s += " " + std::to_string(w.barrier);  // 0 is __syncthreads
    return s + " at " + w.where.file_name() + ":" + std::to_string(w.where.line()) + " in " + w.where.function_name();
  };
  std::string out;
  for (unsigned i = 0; i < count_;) {
    const std::string site = site_of(threads_[i]);
    unsigned j = i + 1;
    while (j < count_ && site_of(threads_[j]) == site) ++j;
    out += "\n  thread" + std::string(j - i > 1 ? "s " : " ") + std::to_string(i) +
           (j - i > 1 ? "-" + std::to_string(j - 1) : "") + ": " + site;
    i = j;
  }
  return out;
}

void Block::report_deadlock() {
  aborting_ = true;
  grid_->record_fault(FaultKind::deadlock, "deadlock in block " + block_text(block_idx) +
                                               ": every live thread waits and none can complete a barrier" +
                                               describe_waits());
}

void Block::unwind_all() {
  while (live_ > 0) {
    // The host runs only when no thread is ready: every live thread waits.
    for (unsigned i = 0; i < count_; ++i)
      if (!threads_[i].finished) make_ready(&threads_[i]);
    switch_to(nullptr, pop_ready());
  }
}

Block& this_thread_block() {
  // Kept for the life of the process and reachable from here, so leak checkers see them.
  static std::mutex registry_mutex;
  static std::vector<Block*>* registry = new std::vector<Block*>;
  thread_local Block* block = nullptr;
  if (!block) {
    block = new Block;
    std::lock_guard lock(registry_mutex);
    registry->push_back(block);
  }
  return *block;
}

}  // namespace emu::detail

void __syncthreads(std::source_location where) {
  emu::detail::running_block().barrier_sync(0, emu::detail::Barrier::kEveryLiveThread, "__syncthreads", where);
}

void __trap() { emu::detail::running_block().trap(""); }

void emu::assertion_failed(const char* text) {
  std::string message = text;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  emu::detail::running_block().trap(message.c_str());
}
