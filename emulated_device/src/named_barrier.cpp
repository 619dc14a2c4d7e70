// bar.sync / bar.arrive with a thread count: the hardware's sixteen barriers of a block,
// shared with __syncthreads (barrier 0).
#include "block.h"
#include "shared_window.h"

namespace emu {

using namespace detail;

namespace {
void check(Block& block, int id, int threads, source_location where) {
  if (id < 0 || id >= Block::kHardwareBarriers)
    throw Misuse("named barrier " + std::to_string(id) + " does not exist (0 to 15)" + at(where));
  // A partial last warp counts as a whole one: a block of 40 threads rounds up to (40 + 31) / 32 *
  // 32 = 64, so 32 and 64 pass and 96 throws. Zero needs its own test, being a multiple of 32 and
  // below the limit.
  if (threads <= 0 || threads % 32 || unsigned(threads) > (block.thread_count() + 31) / 32 * 32)
    throw Misuse("named barrier " + std::to_string(id) + " with " + std::to_string(threads) +
                 " threads: the count must be whole warps of the block's " + std::to_string(block.thread_count()) +
                 " threads" + at(where));
}
}  // namespace

void named_barrier_sync(int id, int threads, source_location where) {
  Block& block = running_block();
  check(block, id, threads, where);
  block.barrier_sync(id, unsigned(threads), "named barrier sync", where);
}

// The check comes first here too, so a bad id or count throws Misuse before the barrier is
// touched.
void named_barrier_arrive(int id, int threads, source_location where) {
  Block& block = running_block();
  check(block, id, threads, where);
  block.barrier_arrive(id, unsigned(threads), where);
}

}  // namespace emu
