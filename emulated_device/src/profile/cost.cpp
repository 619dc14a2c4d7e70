/*
 * Prices one warp instruction by expanding its lanes' byte ranges into 4-byte words or 32-byte
 * sectors in a stack array, then sorting and deduplicating them so that lanes sharing one pay
 * once.
 */
#include "cost.h"

#include <algorithm>

namespace emu::detail::profile {

namespace {

constexpr unsigned kBanks = 32;
constexpr unsigned kWordsPerWavefront = 32;

// The cost of one phase: its distinct words, and the most of them that share a bank.
Wavefronts phase_cost(uint64_t* words, unsigned count) {
  std::sort(words, words + count);
  const unsigned distinct = unsigned(std::unique(words, words + count) - words);
  unsigned per_bank[kBanks] = {};
  unsigned most = 0;
  // Words 0, 32 and 64 all fall in bank 0, so they take 3 wavefronts against an ideal of (3 + 31)
  // / 32 = 1.
  for (unsigned i = 0; i < distinct; ++i) most = std::max(most, ++per_bank[words[i] % kBanks]);
  return {(distinct + kWordsPerWavefront - 1) / kWordsPerWavefront, most};
}

}  // namespace

Wavefronts shared_wavefronts(const LaneAccess* accesses, unsigned count) {
  unsigned widest = 0;
  for (unsigned i = 0; i < count; ++i) widest = std::max(widest, unsigned(accesses[i].size));
  const unsigned phases = widest <= 4 ? 1 : widest <= 8 ? 2 : 4;
  const unsigned lanes_per_phase = 32 / phases;
  Wavefronts total;
  // A lane's access of at most 16 bytes spans at most 5 words (unaligned).
  uint64_t words[32 * 5];
  for (unsigned phase = 0; phase < phases; ++phase) {
    unsigned n = 0;
    for (unsigned i = 0; i < count; ++i) {
      const LaneAccess& a = accesses[i];
      // With a widest access of 8 bytes, lanes 0 to 15 belong to phase 0 and lanes 16 to 31 to
      // phase 1.
      if (a.lane / lanes_per_phase != phase) continue;
      for (uint64_t w = a.address / 4; w <= (a.address + a.size - 1) / 4; ++w) words[n++] = w;
    }
    const Wavefronts c = phase_cost(words, n);
    total.ideal += c.ideal;
    total.served += c.served;
  }
  return total;
}

uint64_t global_sectors(const LaneAccess* accesses, unsigned count) {
  // Two entries per lane suffice for accesses of at most 16 bytes: 16 bytes at address 24 touch
  // sectors 0 and 1.
  uint64_t sectors[32 * 2];
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i)
    for (uint64_t s = accesses[i].address / 32; s <= (accesses[i].address + accesses[i].size - 1) / 32; ++s)
      sectors[n++] = s;
  std::sort(sectors, sectors + n);
  return uint64_t(std::unique(sectors, sectors + n) - sectors);
}

}  // namespace emu::detail::profile
