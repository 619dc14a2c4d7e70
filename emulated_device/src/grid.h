// One launch in flight: what every block of it runs, and how it ended.
#pragma once

#include <emu/runtime.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace emu::detail {

enum class FaultKind : uint8_t { none, trap, deadlock, misuse };

namespace profile {
class LaunchCounts;
}

struct Grid {
  const void* kernel;
  KernelThunk thunk;
  const void* args;
  size_t args_size;
  dim3 grid_dim;
  dim3 block_dim;
  size_t dynamic_smem;
  uint64_t total_blocks;
  profile::LaunchCounts* counts = nullptr;  // in the counting mode

  std::atomic<uint64_t> next_block{0};
  std::atomic<bool> failed{false};

  std::mutex fault_mutex;
  FaultKind fault = FaultKind::none;
  std::string fault_message;

  // The first fault of the grid wins; the others are consequences of the abort.
  void record_fault(FaultKind kind, std::string message) {
    std::lock_guard lock(fault_mutex);
    if (fault == FaultKind::none) {
      fault = kind;
      fault_message = std::move(message);
    }
    failed.store(true, std::memory_order_relaxed);
  }
};

// Runs every block of the grid on the pool (the calling host thread takes part) and
// returns when all have finished or the grid was aborted.
void run_grid(Grid& grid);

}  // namespace emu::detail
