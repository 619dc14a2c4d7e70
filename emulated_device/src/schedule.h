// Seeded perturbation of the emulated schedule. By default a thread runs until it must wait, the
// thread that completes a barrier runs on, ready threads run in the order they became ready, and
// asynchronous operations take effect at the wait that retires them. Under a seed (a test hook
// sets it), every block draws from its own reproducible stream which ready thread runs next,
// whether a thread yields after releasing a barrier or between shared-memory accesses, and
// whether a copy lands and a warpgroup MMA runs as soon as it is issued: what the race detector
// does not model still gets a chance to change the numbers.
#pragma once

#include <cstdint>

namespace emu::detail {

class Schedule {
 public:
  // Seed 0 is the default schedule.
  void begin(uint64_t seed, uint64_t block) { state_ = seed ? mix(seed ^ mix(block + 1)) | 1 : 0; }
  bool perturbed() const { return state_ != 0; }
  // True once in `n` draws on average; never in the default schedule.
  bool one_in(unsigned n) { return state_ && next() % n == 0; }
  // A number below n (0 in the default schedule).
  unsigned below(unsigned n) { return state_ ? unsigned(next() % n) : 0; }

 private:
  static uint64_t mix(uint64_t z) {  // splitmix64's finaliser
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t next() { return mix(state_ += 0x9e3779b97f4a7c15ull); }

  uint64_t state_ = 0;
};

// The seed every block of later launches starts from (0: the default schedule).
uint64_t schedule_seed();

}  // namespace emu::detail
