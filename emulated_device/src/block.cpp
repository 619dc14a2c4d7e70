#include "block.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace emu::detail {

constinit thread_local ThreadView* current_thread = nullptr;

namespace {

// Uninitialised shared memory reads as NaN (and as -1 for integers), so a kernel that reads
// before it writes fails loudly instead of seeing zeros.
constexpr unsigned char kSharedMemoryFill = 0xff;

// Rounded up to whole pages; the launch's size is what the kernel may touch.
constexpr size_t kArenaSize = (kSharedMemPerBlockOptin + 4095) / 4096 * 4096;

char* map_arena() {
  void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("emulated device: cannot map shared memory");
    std::abort();
  }
  return static_cast<char*>(p);
}

}  // namespace

void fiber_main() {
  Thread* self = static_cast<Thread*>(current_thread);
  Block* block = &running_block();
  const FiberStack left = arrived(self->fiber);
  // The first fiber a block object ever runs is entered from the host thread.
  if (!block->host_.stack.bottom) block->host_.stack = left;

  if (!block->aborting_) {
    try {
      block->grid_->thunk(block->grid_->kernel, block->grid_->args);
    } catch (const Unwind&) {
    } catch (const std::exception& e) {
      block->aborting_ = true;
      block->grid_->record_fault(FaultKind::misuse, e.what());
    }
  }
  self->finished = true;
  --block->live_;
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
      unfenced_(new uint16_t[kArenaSize / 16]()),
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
    t.context = start_stack(t.fiber.stack.bottom + t.fiber.stack.size - stagger, &fiber_main);
    t.fiber.fake_stack = nullptr;
    t.finished = false;
    async_[i].reset();
    make_ready(&t);
  }
  for (Barrier& b : barriers_) b.arrived = b.waiting = 0;
  for (WarpState& w : warps_) w.count = 0, w.store_parity = 0;
}

void Block::run(Grid& grid, uint64_t linear_index) {
  grid_ = &grid;
  grid_dim = grid.grid_dim;
  block_dim = grid.block_dim;
  const uint64_t gx = grid_dim.x, gy = grid_dim.y;
  block_idx = uint3{unsigned(linear_index % gx), unsigned(linear_index / gx % gy),
                    unsigned(linear_index / (gx * gy))};
  count_ = block_dim.x * block_dim.y * block_dim.z;

  dynamic_smem = smem_arena_;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(smem_arena_, grid.dynamic_smem);
  ASAN_POISON_MEMORY_REGION(smem_arena_ + grid.dynamic_smem, kArenaSize - grid.dynamic_smem);
#endif
  std::memset(smem_arena_, kSharedMemoryFill, grid.dynamic_smem);
  std::memset(unfenced_.get(), 0, grid.dynamic_smem / 16 * sizeof(uint16_t));

  prepare_threads();
  live_ = count_;
  aborting_ = false;
  switch_to(nullptr, pop_ready());
  if (live_ > 0) {
    if (!aborting_) report_deadlock();
    unwind_all();
  }
  grid_ = nullptr;
}

[[noreturn, gnu::noinline]] static void count_mismatch(int id, unsigned expected, unsigned count,
                                                     std::source_location where) {
  throw Misuse("threads disagree on the thread count of barrier " + std::to_string(id) + " (" +
               std::to_string(expected) + " and " + std::to_string(count) + ") at " +
               where.file_name() + ":" + std::to_string(where.line()));
}

void Block::barrier_sync(int id, unsigned count, const char* what, std::source_location where,
                         Barrier::Completion complete) {
  Barrier& bar = barriers_[id];
  Thread* self = running();
  if (bar.arrived == 0) {
    bar.expected = count;
  } else if (bar.expected != count) {
    count_mismatch(id, bar.expected, count, where);
  }
  if (++bar.arrived < bar.expected) {
    bar.waiters[bar.waiting++] = self;
    wait(self, WaitSite{what, id < kHardwareBarriers ? id : -1, where});
    return;
  }
  // Last to arrive: finish the barrier's work, release the waiters and keep running.
  if (complete) complete(*this, id);
  release(bar);
}

// Arrives without waiting; completes the barrier if this was the last arrival.
void Block::barrier_arrive(int id, unsigned count, std::source_location where) {
  Barrier& bar = barriers_[id];
  if (bar.arrived == 0) {
    bar.expected = count;
  } else if (bar.expected != count) {
    count_mismatch(id, bar.expected, count, where);
  }
  if (++bar.arrived == bar.expected) release(bar);
}

void Block::release(Barrier& bar) {
  for (unsigned i = 0; i < bar.waiting; ++i) make_ready(bar.waiters[i]);
  bar.arrived = bar.waiting = 0;
}

void Block::trap() {
  aborting_ = true;
  grid_->record_fault(FaultKind::trap, "");
  throw Unwind{};
}

std::string Block::describe_waits() const {
  auto site_of = [](const Thread& t) {
    if (t.finished) return std::string("exited");
    const WaitSite& w = *t.wait;
    std::string s = w.what;
    if (w.barrier > 0) s += " " + std::to_string(w.barrier);  // 0 is __syncthreads
    return s + " at " + w.where.file_name() + ":" + std::to_string(w.where.line()) + " in " +
           w.where.function_name();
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
  grid_->record_fault(FaultKind::deadlock,
                      "deadlock in block (" + std::to_string(block_idx.x) + "," +
                          std::to_string(block_idx.y) + "," + std::to_string(block_idx.z) +
                          "): every live thread waits and none can complete a barrier" +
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
  auto& block = emu::detail::running_block();
  block.barrier_sync(0, block.thread_count(), "__syncthreads", where);
}

void __trap() { emu::detail::running_block().trap(); }
