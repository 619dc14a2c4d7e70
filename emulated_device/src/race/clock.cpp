#include "clock.h"

#include <cstring>

namespace emu::detail::race {

void VectorClocks::reset(unsigned threads) {
  threads_ = threads;
  width_ = threads + (threads + 31) / 32;
  stride_ = (width_ + 15) / 16 * 16;  // rows start on cache lines for the vectorised joins
  const size_t needed = size_t(threads) * stride_;
  if (needed > capacity_) {
    rows_.reset(new uint32_t[needed]);
    capacity_ = needed;
  }
  std::memset(rows_.get(), 0, needed * sizeof(uint32_t));
  // A thread's clock starts at 1, so that its first accesses have an epoch other than "none".
  for (unsigned t = 0; t < threads; ++t) row(t)[t] = 1;
}

}  // namespace emu::detail::race
