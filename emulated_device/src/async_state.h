// What is in flight asynchronously: each thread's copies, in issue order with the ends of the
// groups it committed; and each warpgroup's MMAs, which its threads issue together: one record
// per instruction, with every thread's accumulators and register operand beside it.
#pragma once

#include <emu/hopper.h>

#include <cstdint>
#include <source_location>
#include <vector>

namespace emu::detail {

struct PendingCopy {
  char* dst;
  const char* src;
  uint32_t record = 0;  // the race detector's
  bool landed = false;  // a perturbed schedule may land it at issue
  std::source_location where;
};

struct PendingCopies {
  std::vector<PendingCopy> ops;
  std::vector<size_t> group_ends;  // committed groups, oldest first
  size_t retired = 0;              // ops[0, retired) have landed

  void commit() { group_ends.push_back(ops.size()); }
  // The copies of the groups that `pending` allows to stay in flight are kept.
  size_t retire_end(int pending) const {
    const size_t groups = group_ends.size();
    return size_t(pending) >= groups ? retired : group_ends[groups - 1 - size_t(pending)];
  }
  void clear() { ops.clear(), group_ends.clear(), retired = 0; }
};

struct AsyncState {
  PendingCopies copies;
  // The thread's share of its warpgroup's MMAs, in this block.
  uint32_t mmas_issued = 0;
  uint32_t mma_commits = 0;
  bool mma_fenced = false;  // a warpgroup fence since the last wait
  int mma_wait_pending = 0;
  std::source_location mma_wait_where;

  void reset() {
    copies.clear();
    mmas_issued = mma_commits = 0;
    mma_fenced = false;
  }
};

// One warpgroup MMA as its first thread issued it; the others must issue the same.
struct MmaRecord {
  const MmaShape* shape;
  uint64_t desc_a, desc_b;
  bool accumulate;
  unsigned issuers;  // threads that have issued it
  std::source_location where;
};

// A warpgroup's MMAs from index `base` of the block's issue order on: the records, each
// thread's accumulators (d[slot * 128 + t]) and register operand (a[(slot * 128 + t) * 4 + w]),
// and the ends of the committed batches (absolute indices, from batch `batches_base` on).
struct MmaPipe {
  std::vector<MmaRecord> ops;
  std::vector<float*> d;
  std::vector<uint32_t> a;
  std::vector<uint32_t> batch_ends;
  uint32_t base = 0, batches_base = 0;
  uint32_t executed = 0;  // MMAs [0, executed) have run
  uint32_t retired = 0;   // MMAs [0, retired) are retired by every thread's wait
  bool early = false;     // the MMAs being issued run at issue (a perturbed schedule)

  void reset() {
    ops.clear(), d.clear(), a.clear(), batch_ends.clear();
    base = batches_base = executed = retired = 0;
    early = false;
  }
  MmaRecord& op(uint32_t index) { return ops[index - base]; }
  float* const* accumulators(uint32_t index) const { return &d[size_t(index - base) * 128]; }
  const uint32_t* operand(uint32_t index, unsigned t) const { return &a[(size_t(index - base) * 128 + t) * 4]; }
};

}  // namespace emu::detail
