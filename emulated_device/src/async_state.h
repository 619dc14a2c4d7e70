// What a thread has issued asynchronously and not yet waited for: copies and warpgroup MMAs,
// in issue order, with the ends of the groups committed so far; and per warpgroup, how far its
// threads have issued its MMAs.
#pragma once

#include <emu/hopper.h>

#include <cstdint>
#include <deque>
#include <source_location>
#include <vector>

namespace emu::detail {

struct PendingCopy {
  char* dst;
  const char* src;
  uint32_t record;  // the race detector's
  bool landed;      // a perturbed schedule may land it at issue
};

struct PendingMma {
  const MmaShape* shape;
  uint64_t desc_a, desc_b;
  uint32_t a[8];  // register operand A, copied at issue
  float* d;
  bool accumulate;
  uint32_t index;  // in the block's issue order of the warpgroup
  std::source_location where;
};

template <class Op>
struct Pending {
  std::vector<Op> ops;
  std::vector<size_t> group_ends;  // committed groups, oldest first
  size_t retired = 0;              // ops[0, retired) are done

  void commit() { group_ends.push_back(ops.size()); }
  // The ops of the groups that `pending` allows to stay in flight are kept.
  size_t retire_end(int pending) const {
    const size_t groups = group_ends.size();
    return size_t(pending) >= groups ? retired : group_ends[groups - 1 - size_t(pending)];
  }
  void clear() { ops.clear(), group_ends.clear(), retired = 0; }
};

struct AsyncState {
  Pending<PendingCopy> copies;
  Pending<PendingMma> mmas;
  uint32_t mmas_issued = 0;     // in this block
  uint32_t mma_commits = 0;     // batches committed in this block
  bool mma_fenced = false;      // a warpgroup fence since the last wait
  int mma_wait_pending = 0;
  std::source_location mma_wait_where;

  void reset() {
    copies.clear();
    mmas.clear();
    mmas_issued = mma_commits = 0;
    mma_fenced = false;
  }
};

// A warpgroup's MMAs in issue order: how many of its threads have issued each one still being
// issued, and how many have run. The last thread to issue an MMA acts for the warpgroup.
struct MmaPipe {
  std::deque<unsigned> issuers;  // of MMAs base, base + 1, ...
  uint32_t base = 0;
  uint32_t executed = 0;  // MMAs [0, executed) of the block have run
  bool early = false;     // the batch being issued runs at issue (a perturbed schedule)

  void reset() { issuers.clear(), base = executed = 0, early = false; }
  // Counts an issue of MMA `index`; true for the last of the 128.
  bool issue(uint32_t index) {
    if (index - base == issuers.size()) issuers.push_back(0);
    if (++issuers[index - base] < 128) return false;
    if (index == base) {
      while (!issuers.empty() && issuers.front() == 128) issuers.pop_front(), ++base;
    }
    return true;
  }
};

}  // namespace emu::detail
