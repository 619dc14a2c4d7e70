#include "events.h"

#include <algorithm>

#include "../race/shadow.h"
#include "../race/sites.h"

namespace emu::detail::profile {

namespace {
// A GPU instruction moves at most 16 bytes per lane: a wider range of the host's code (a copy
// of a struct) is taken as that many executions of its site.
constexpr uint32_t kWidestAccess = 16;
constexpr uint64_t kNone = 0;
}  // namespace

void plain_access_slow(Block& block, BlockCounts& counts, const void* p, uint32_t size, uint32_t site) {
  const char* c = static_cast<const char*>(p);
  const unsigned thread = block.running()->linear;
  const FiberStack& stack = block.running()->fiber.stack;
  if (size_t(c - stack.bottom) < stack.size || counts.ignored(c)) return;  // registers, constant memory
  Kind kind = Kind::global;
  uint64_t shared = kNone;
  if (const size_t off = size_t(c - block.dynamic_smem); off < block.dynamic_smem_size) {
    kind = Kind::shared, shared = off;
  } else if (const size_t st = size_t(c - block.static_shared().begin); st < block.static_shared().size) {
    // Static storage in the race detector's offsets, whose base is a whole number of bank rows.
    kind = Kind::shared, shared = uint64_t(race::kStaticBase) + st;
  }
  const unsigned live = live_lanes(block, thread);
  for (uint32_t done = 0; done < size; done += kWidestAccess) {
    const uint32_t piece = std::min(kWidestAccess, size - done);
    const LaneRecord r{kind == Kind::shared ? shared + done : kNone, reinterpret_cast<uintptr_t>(c) + done,
                       uint8_t(piece)};
    counts.record(thread, live, kind, site, r);
  }
}

void copy_issued_slow(Block& block, BlockCounts& counts, uint32_t offset, const void* src, source_location where) {
  const unsigned thread = block.running()->linear;
  counts.record(thread, live_lanes(block, thread), Kind::copy, race::site_of(where),
                {offset, reinterpret_cast<uintptr_t>(src), 16});
}

void matrix_row_stored_slow(Block& block, BlockCounts& counts, uint32_t offset, source_location where) {
  const unsigned thread = block.running()->linear;
  counts.record(thread, live_lanes(block, thread), Kind::stmatrix, race::site_of(where), {offset, kNone, 16});
}

void mma_issued_slow(BlockCounts& counts, const MmaShape& shape, uint64_t desc_a, uint64_t desc_b,
                     source_location where) {
  counts.mma(shape, desc_a, desc_b, race::site_of(where));
}

}  // namespace emu::detail::profile
