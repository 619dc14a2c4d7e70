// What a thread has issued asynchronously and not yet waited for: copies and warpgroup MMAs,
// in issue order, with the ends of the groups committed so far.
#pragma once

#include <emu/hopper.h>

#include <cstdint>
#include <source_location>
#include <vector>

namespace emu::detail {

struct PendingCopy {
  char* dst;
  const char* src;
};

struct PendingMma {
  const MmaShape* shape;
  uint64_t desc_a, desc_b;
  uint32_t a[8];  // register operand A, copied at issue
  float* d;
  bool accumulate;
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
  std::vector<uint32_t> unfenced_chunks;  // 16-byte chunks its copies landed in since its last proxy fence
  bool mma_fenced = false;  // a warpgroup fence since the last wait
  int mma_wait_pending = 0;
  std::source_location mma_wait_where;

  void reset() {
    copies.clear();
    mmas.clear();
    unfenced_chunks.clear();
    mma_fenced = false;
  }
};

}  // namespace emu::detail
