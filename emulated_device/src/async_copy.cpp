// cp.async: a copy is recorded when issued and lands when a wait retires its group (or, in a
// perturbed schedule, at once: the hardware may land it at any moment in between).
#include <cstring>

#include "profile/events.h"
#include "race/sites.h"
#include "shared_window.h"

namespace emu {

using namespace detail;

void cp_async_16(void* smem_dst, const void* gmem_src, source_location where) {
  Block& block = running_block();
  const uintptr_t dst = reinterpret_cast<uintptr_t>(smem_dst), src = reinterpret_cast<uintptr_t>(gmem_src);
  const uintptr_t offset = dst - reinterpret_cast<uintptr_t>(block.dynamic_smem);
  // OR-ing the two addresses tests both at once: a low bit set in either one fails the 16-byte
  // alignment.
  if (((dst | src) & 15) || offset + 16 > block.dynamic_smem_size) [[unlikely]] {
    if ((dst | src) & 15) throw Misuse("cp.async of 16 bytes needs 16-byte aligned addresses" + at(where));
    shared_offset(smem_dst, 16, "cp.async destination", where);  // refuses it
  }
  const unsigned linear = block.running()->linear;
  // The copy belongs to no group until the thread's next commit, so a wait before that leaves it
  // in flight.
  PendingCopy& copy = block.async_state(linear).copies.ops.emplace_back();
  copy.dst = static_cast<char*>(smem_dst);
  copy.src = static_cast<const char*>(gmem_src);
  copy.where = where;
  // A copy not landed here reads its source only at the wait, so it picks up changes made to the
  // source in between.
  copy.landed = block.schedule().one_in(2);
  if (copy.landed) std::memcpy(copy.dst, copy.src, 16);
  if (race::Detector* race = block.race())
    copy.record = race->copy_issued(linear, uint32_t(offset), race::site_of(where));
  profile::copy_issued(block, uint32_t(offset), gmem_src, where);
}

// A commit with no new copies still adds an empty group, which counts towards a wait's `pending`.
void cp_async_commit() {
  Block& block = running_block();
  block.async_state(block.running()->linear).copies.commit();
}

void cp_async_wait(int pending) {
  Block& block = running_block();
  const unsigned linear = block.running()->linear;
  PendingCopies& copies = block.async_state(linear).copies;
  race::Detector* race = block.race();
  // With group ends {2, 5, 6} and pending 1, this gives 5: copies before index 5 land and the last
  // group stays.
  const size_t end = copies.retire_end(pending);
  for (size_t i = copies.retired; i < end; ++i) {
    const PendingCopy& c = copies.ops[i];
    // Copying again would overwrite what the kernel stored there since issue.
    if (!c.landed) std::memcpy(c.dst, c.src, 16);
    if (race) race->copy_landed(linear, c.record);
  }
  copies.retired = end;
  // Group ends are indices into ops, so both lists are emptied together.
  if (copies.retired == copies.ops.size()) copies.clear();
}

void fence_proxy_async() {
  Block& block = running_block();
  if (race::Detector* race = block.race()) race->proxy_fence(block.running()->linear);
}

}  // namespace emu
