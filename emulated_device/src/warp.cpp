// Warp collectives: __syncwarp, the shuffles and the vote. Each lane of the mask brings its value
// and waits; the last to arrive checks that all came with the same mask and operation, hands
// every lane the value of its source lane (of the vote: whether every lane brought a nonzero
// value), and releases them.
#include <emu/hopper.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "block.h"
#include "profile/events.h"
#include "race/sites.h"

namespace emu::detail {

namespace {

constexpr uint8_t kSyncwarp = 0xff;  // shuffles use their ShuffleMode as the operation
constexpr uint8_t kMatrixStore = 0xfe;
constexpr uint8_t kVoteAll = 0xfd;

std::string at(std::source_location where) {
  return std::string(" at ") + where.file_name() + ":" + std::to_string(where.line());
}

std::string lane_text(unsigned lane) { return "lane " + std::to_string(lane); }

std::string hex(unsigned mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", mask);
  return text;
}

// The lane whose value `lane` receives, or `lane` itself where the hardware returns the
// caller's own value.
int source_lane(ShuffleMode mode, int lane, int arg, int width) {
  const int base = lane & ~(width - 1);
  const int in_segment = lane & (width - 1);
  switch (mode) {
    case ShuffleMode::idx: return base + (arg & (width - 1));
    case ShuffleMode::up: return in_segment < arg ? lane : lane - arg;
    case ShuffleMode::down: return in_segment + arg >= width ? lane : lane + arg;
    case ShuffleMode::bfly: {
      const int src = lane ^ (arg & 31);
      return src >= base + width ? lane : src;  // later segments are out of reach
    }
  }
  return lane;
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_width(int width, std::source_location where) {
  throw Misuse("shuffle width " + std::to_string(width) + " is not a power of two up to 32" + at(where));
}

}  // namespace

// The error paths, out of line: the hot path's frame stays small, and so does the share of
// the cache each thread's stack takes between switches.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_mask(const char* what, unsigned mask, unsigned lane,
                                                        bool excludes_self, std::source_location where) {
  throw Misuse(
      std::string(what) + " with mask " + hex(mask) +
      (excludes_self ? " excludes its own " + lane_text(lane) : std::string(" names lanes the warp does not have")) +
      at(where));
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_group(const char* what, unsigned mask, unsigned lane,
                                                         const WarpGroup& other, std::source_location where) {
  const std::string other_at = std::string(" at ") + other.where.file_name() + ":" + std::to_string(other.where.line());
  if (other.mask == mask)
    throw Misuse(std::string(what) + " of " + lane_text(lane) + at(where) +
                 " meets another collective on the same lanes" + other_at);
  throw Misuse(std::string(what) + " of " + lane_text(lane) + " with mask " + hex(mask) + at(where) +
               " overlaps a collective with another mask " + hex(other.mask) + other_at);
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_source(unsigned lane, int src, std::source_location where) {
  throw Misuse(lane_text(lane) + " reads " + lane_text(unsigned(src)) + ", which is not in the shuffle's mask" +
               at(where));
}

// Inlined into its two callers: one frame fewer on every waiting lane's stack.
[[gnu::always_inline]] inline uint64_t Block::warp_collective(unsigned mask, uint8_t op, uint64_t value, int src_lane,
                                                              bool orders, const char* what,
                                                              std::source_location where) {
  Thread* self = running();
  const unsigned lane = self->linear % 32, warp = self->linear / 32;
  const unsigned lanes_present = (warp + 1) * 32 <= count_ ? 0xffffffffu : (1u << (count_ - warp * 32)) - 1;
  if (!(mask >> lane & 1) || (mask & ~lanes_present)) refuse_mask(what, mask, lane, !(mask >> lane & 1), where);

  WarpState& state = warps_[warp];
  WarpGroup* group = nullptr;
  for (unsigned i = 0; i < state.count; ++i) {
    WarpGroup& g = state.groups[i];
    if (g.mask & mask) {
      if (g.mask != mask || g.op != op) refuse_group(what, mask, lane, g, where);
      group = &g;
    }
  }
  if (!group) {
    group = &state.groups[state.count++];
    *group = WarpGroup{mask, 0, op, where};
  }
  state.value_in[lane] = value;
  state.source[lane] = uint8_t(src_lane);
  group->arrived |= 1u << lane;
  if (group->arrived != mask) {
    wait(self, WaitSite{what, -1, where});
    return state.value_out[lane];
  }

  // Last to arrive: hand every lane its source's value, close the group, release the others.
  if (op == kVoteAll) {
    uint64_t all = 1;
    for (unsigned m = mask; m; m &= m - 1) all &= state.value_in[__builtin_ctz(m)] != 0;
    for (unsigned m = mask; m; m &= m - 1) state.value_out[__builtin_ctz(m)] = all;
  } else {
    for (unsigned m = mask; m; m &= m - 1) {
      const unsigned l = __builtin_ctz(m);
      if (!(mask >> state.source[l] & 1)) refuse_source(l, state.source[l], where);
      state.value_out[l] = state.value_in[state.source[l]];
    }
  }
  *group = state.groups[--state.count];
  if (orders && checking_) race_->exchange(warp, mask);
  if (profiling_ && mask == (lanes_present & ~state.exited)) counts_.collective(warp);
  Thread* lanes = &threads_[warp * 32];
  for (unsigned m = mask & ~(1u << lane); m; m &= m - 1) make_ready(&lanes[__builtin_ctz(m)]);
  return state.value_out[lane];
}

uint64_t warp_shuffle(unsigned mask, uint64_t bits, ShuffleMode mode, int lane_arg, int width,
                      std::source_location where) {
  Block& block = running_block();
  if (width < 1 || width > 32 || (width & (width - 1))) refuse_width(width, where);
  const int lane = int(block.running()->linear % 32);
  // A shuffle moves registers only: the PTX ISA gives it no memory ordering among the lanes.
  return block.warp_collective(mask, uint8_t(mode), bits, source_lane(mode, lane, lane_arg, width), false,
                               "warp shuffle", where);
}

}  // namespace emu::detail

// stmatrix: every lane deposits its registers and the row it addresses; once the whole warp
// is in, each lane writes its own row from the units the map sends there.
void emu::matrix_store(const MatrixStoreMap& map, const uint32_t* regs, void* smem_row, source_location where) {
  using namespace emu::detail;
  Block& block = running_block();
  const unsigned linear = block.running()->linear, lane = linear % 32;
  if (reinterpret_cast<uintptr_t>(smem_row) % 16)
    throw Misuse("stmatrix row address is not 16-byte aligned" + std::string(at(where)));
  char* row = block.dynamic_smem;
  row += __cvta_generic_to_shared(smem_row);
  if (row + 16 > block.dynamic_smem + block.dynamic_smem_size)
    throw Misuse("stmatrix row beyond the block's dynamic shared memory" + std::string(at(where)));
  WarpState& state = block.warp_state(linear / 32);
  const unsigned buffer = state.store_parity >> lane & 1;
  state.store_parity ^= 1u << lane;
  std::memcpy(state.store_regs[buffer][lane], regs, size_t(map.registers) * 4);
  state.store_rows[buffer][lane] = row;
  // The warp gathers for the store, which orders nothing between its lanes.
  block.warp_collective(0xffffffffu, kMatrixStore, 0, int(lane), false, "stmatrix", where);
  if (race::Detector* race = block.race())
    race->plain(linear, uint32_t(row - block.dynamic_smem), 16, race::Kind::write, race::site_of(where));
  profile::matrix_row_stored(block, uint32_t(row - block.dynamic_smem), where);
  const char* deposits = reinterpret_cast<const char*>(state.store_regs[buffer]);
  char bytes[16];
  for (int j = 0; j < 8; ++j) std::memcpy(bytes + 2 * j, deposits + map.source[lane * 8 + j], 2);
  std::memcpy(row, bytes, 16);
}

int __all_sync(unsigned mask, int predicate, std::source_location where) {
  auto& block = emu::detail::running_block();
  const int lane = int(block.running()->linear % 32);
  return int(block.warp_collective(mask, emu::detail::kVoteAll, predicate != 0, lane, false, "__all_sync", where));
}

void __syncwarp(unsigned mask, std::source_location where) {
  auto& block = emu::detail::running_block();
  const int lane = int(block.running()->linear % 32);
  block.warp_collective(mask, emu::detail::kSyncwarp, 0, lane, true, "__syncwarp", where);
}
