// Vector clocks of one block: what each thread knows of every thread's and every MMA agent's
// progress. An epoch names one moment of one entity: the entity in its high bits, the entity's
// clock in the low 21. Entities are the block's threads (0 to 1023), the MMA agent of each warp
// (the tensor-core work a warp's share of a warpgroup MMA does on its own), and, in epochs only,
// the four agents of a warpgroup together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace emu::detail::race {

using Epoch = uint32_t;  // 0: no access

constexpr unsigned kClockBits = 21;
constexpr uint32_t kMaxClock = (1u << kClockBits) - 1;
constexpr unsigned kAgentEntity = 1024;        // + warp
constexpr unsigned kGroupEntity = 1024 + 32;   // + warpgroup: the agents of its four warps
constexpr unsigned kReadSetEntity = 2046;      // a read field naming a read set (its index)
constexpr unsigned kPendingCopyEntity = 2047;  // a write field naming a copy in flight (its index)

constexpr Epoch make_epoch(unsigned entity, uint32_t clock) { return Epoch(entity) << kClockBits | clock; }
constexpr unsigned entity_of(Epoch e) { return e >> kClockBits; }
constexpr uint32_t clock_of(Epoch e) { return e & kMaxClock; }

// A block's clocks: one row per thread, one column per thread and per warp agent.
class VectorClocks {
 public:
  void reset(unsigned threads);

  uint32_t* row(unsigned thread) { return rows_.get() + size_t(thread) * stride_; }
  const uint32_t* row(unsigned thread) const { return rows_.get() + size_t(thread) * stride_; }
  unsigned width() const { return width_; }
  unsigned stride() const { return stride_; }
  unsigned agent_column(unsigned warp) const { return threads_ + warp; }

  // Whether a thread or MMA that knows `vc` is ordered after the access at epoch e.
  bool ordered(Epoch e, const uint32_t* vc) const {
    const unsigned entity = entity_of(e);
    const uint32_t clock = clock_of(e);
    if (entity < kAgentEntity) return vc[entity] >= clock;
    if (entity < kGroupEntity) return vc[threads_ + entity - kAgentEntity] >= clock;
    const uint32_t* agents = vc + threads_ + 4 * (entity - kGroupEntity);
    return agents[0] >= clock && agents[1] >= clock && agents[2] >= clock && agents[3] >= clock;
  }

 private:
  std::unique_ptr<uint32_t[]> rows_;
  size_t capacity_ = 0;
  unsigned threads_ = 0, width_ = 0, stride_ = 0;
};

// Clocks stay below 2^21, so they compare as signed numbers, which the baseline vector
// instructions do.
inline void join(uint32_t* into, const uint32_t* from, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const int32_t a = int32_t(into[i]), b = int32_t(from[i]);
    into[i] = uint32_t(a > b ? a : b);
  }
}

inline void meet(uint32_t* into, const uint32_t* from, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const int32_t a = int32_t(into[i]), b = int32_t(from[i]);
    into[i] = uint32_t(a < b ? a : b);
  }
}

}  // namespace emu::detail::race
