// The race detector of one block: happens-before over its shared memory and the registers its
// warpgroup MMAs own while in flight.
//
// Order comes only from what orders accesses on the GPU: block and named barriers (an arrival
// releases what its thread did, a sync acquires what every arrival released), __syncwarp among
// its lanes (shuffles order no memory), and a thread's wait for its own asynchronous operations.
// An asynchronous operation is an interval: a cp.async writes its bytes at some moment between
// its issue and the wait that retires its group, a warpgroup MMA reads its operands at some
// moment between the issue of its last thread and the waits of all of them. Two accesses to one
// byte by different threads, one a write, with no order between them are a race, whatever order
// the emulator happened to run them in. A warpgroup MMA also needs its operands written through
// the generic proxy to be fenced (fence.proxy.async) by their writer before its issue, and its
// registers left alone from the last warpgroup fence before its issue to the wait that retires
// it. Barrier rounds are ordered too: a warp's arrival must be ordered after the arrival of every
// warp of the barrier's previous round, or the hardware, which counts arriving warps and nothing
// else, may count it in that round instead. Kernel code touches no shared memory outside the
// launch's.
//
// Every check that fails throws Misuse with a report naming the sites of both accesses (of the
// one, where only one takes part).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cuda_runtime.h>  // uint3

#include "clock.h"
#include "shadow.h"

namespace emu::detail {
// Whether the race detector checks the blocks of this process: it does once code instrumented
// for it is loaded (the instrumentation's initialiser turns it on).
bool race_checking();
}  // namespace emu::detail

namespace emu::detail::race {

// One warpgroup MMA while its threads issue it: the knowledge every one of them had at its issue.
struct MmaIssue {
  unsigned warpgroup;
  uint32_t batch;  // the commit group it belongs to, counted from 1
  uint32_t site;
  std::vector<uint32_t> meet;  // pointwise minimum of the issuers' clocks
};

class Detector {
 public:
  static constexpr int kBarriers = 16;

  Detector();
  ~Detector();

  void begin(unsigned threads, uint32_t dynamic_size, uint32_t static_size, uint3 block);

  // --- synchronisation ---
  // An arrival at a barrier releases what the thread did so far; a sync acquires what all
  // arrivals of the barrier's round released. An arrival not ordered after the arrival of every
  // warp of the barrier's previous round is a race (`count`: the barrier's thread count, for the
  // report).
  void arrive(unsigned thread, int barrier, unsigned count, uint32_t site);
  void acquire(unsigned thread, int barrier);
  void end_round(int barrier);
  // The lanes of a __syncwarp know what all of them did.
  void exchange(unsigned warp, unsigned mask);
  // fence.proxy.async: the thread's shared-memory writes so far may be read by the async proxy.
  void proxy_fence(unsigned thread);

  // --- shared memory; offsets in the shadow's space (kStaticBase on for static storage) ---
  void plain(unsigned thread, uint32_t offset, uint32_t size, Kind kind, uint32_t site);
  // An access of kernel code outside the launch's dynamic shared memory, `offset` bytes from its
  // start (negative: before it), in the block's shared-memory arena or the guards around it.
  [[noreturn]] void outside_window(unsigned thread, ptrdiff_t offset, uint32_t size, Kind kind, uint32_t site) const;
  // A cp.async of 16 bytes is issued; returns its record, for when it lands.
  uint32_t copy_issued(unsigned thread, uint32_t offset, uint32_t site);
  // The wait of the issuing thread retires it.
  void copy_landed(unsigned thread, uint32_t record);
  // MMA number `index` of its warpgroup's issue order, issued by one thread (`last`: the last of
  // the 128); for the last, the MMA, whose operands mma_read then checks before mma_checked.
  MmaIssue* mma_issued(unsigned thread, uint32_t index, uint32_t batch, uint32_t site, bool last);
  void mma_read(const MmaIssue& mma, uint32_t offset, uint32_t size);
  void mma_checked(unsigned warpgroup, uint32_t index);
  // The thread's wait has retired its warpgroup's batches up to `batch`.
  void mma_retired(unsigned thread, uint32_t batch);

  // --- registers (the emulated threads' stacks, where the kernels' arrays live) ---
  void register_access(unsigned thread, uintptr_t stack_offset, uint32_t size, Kind kind, uint32_t site);
  void warpgroup_fenced(unsigned thread);
  // The accumulators and register operand of an MMA of `batch`, at its issue by `thread`, in
  // offsets from the bottom of its stack.
  void mma_registers(unsigned thread, uintptr_t accumulators, uint32_t accumulator_bytes, uintptr_t operand,
                     uint32_t operand_bytes, uint32_t batch, uint32_t site);

  // Whether a stack access of the thread needs register_access: between a warpgroup fence and
  // the wait after it, or with MMAs in flight.
  bool tracks_registers(unsigned thread) const {
    const Registers& r = registers_[thread];
    return r.fenced || !r.in_flight.empty();
  }

 private:
  // Per thread: the stack accesses since its last warpgroup fence, while MMAs may still be issued
  // under that fence (until its next wait), and the registers of its MMAs in flight, in offsets from
  // the bottom of its stack.
  struct Registers {
    struct Access {
      uintptr_t lo, hi;
      uint32_t site;
    };
    struct InFlight {
      uintptr_t lo, hi;
      uint32_t batch;
      uint32_t site;
      bool accumulators;
    };
    bool fenced = false;  // a fence and no wait since
    std::vector<Access> since_fence;
    std::vector<InFlight> in_flight;
  };
  struct Copy {
    unsigned thread;
    uint32_t offset;
    uint32_t site;
  };
  // Per barrier and thread: the thread's clock at its arrival in the round in progress and in the
  // barrier's previous round (0: none), and where it arrived.
  struct Arrival {
    uint32_t clock = 0, site = 0;
  };
  struct Rounds {
    std::vector<Arrival> now, previous;
  };

  uint32_t* clock(unsigned thread) { return clocks_.row(thread); }
  Epoch now(unsigned thread) const { return make_epoch(thread, clocks_.row(thread)[thread]); }
  void tick(unsigned thread);
  void check(bool ok, const Conflict& conflict, Kind kind, Epoch who, uint32_t site) const;
  bool fenced(Epoch write, const uint32_t* vc) const;
  [[noreturn]] void report_race(const Conflict& conflict, Kind kind, Epoch who, uint32_t site) const;
  bool ordered_after_previous_round(const Rounds& r, const uint32_t* vc, uint32_t* unordered = nullptr) const;
  [[noreturn]] void report_round(unsigned thread, int barrier, unsigned count, uint32_t site) const;
  std::string describe_block() const;
  std::string describe(Epoch who) const;
  std::string describe_offset(uint32_t offset) const;

  VectorClocks clocks_;
  std::unique_ptr<uint32_t[]> barriers_;  // kBarriers rows of the clocks' stride
  std::vector<uint32_t> scratch_;
  Shadow shadow_;
  std::vector<std::vector<uint32_t>> fences_;  // per thread: its clock after each proxy fence
  Rounds rounds_[kBarriers];
  std::vector<Copy> copies_;
  std::vector<uint32_t> free_copies_;
  std::vector<std::vector<MmaIssue>> issuing_;  // per warpgroup, by MMA index from issuing_base_
  std::vector<uint32_t> issuing_base_;
  std::unique_ptr<Registers[]> registers_;  // per thread slot
  unsigned threads_ = 0;
  uint32_t dynamic_size_ = 0;
  uint3 block_{};
};

}  // namespace emu::detail::race
