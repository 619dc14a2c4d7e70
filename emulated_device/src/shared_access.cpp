// Whole 8- and 16-byte loads and stores of shared memory: one access of the caller's site for
// the race detector and the counting mode, as the GPU makes it in one instruction.
#include <cstring>
#include <string>

#include "race/access.h"
#include "race/sites.h"
#include "shared_window.h"

namespace emu {

using namespace detail;

namespace {

// Refuses what the GPU would fault on: a size it has no instruction for, an address not aligned
// to it, bytes outside the block's dynamic shared memory.
void check_whole(const void* p, unsigned bytes, race::Kind kind, source_location where) {
  const char* what = kind == race::Kind::read ? "shared-memory load" : "shared-memory store";
  if (bytes != 8 && bytes != 16)
    throw Misuse(std::string(what) + " of " + std::to_string(bytes) + " bytes" + at(where));
  if (reinterpret_cast<uintptr_t>(p) % bytes)
    throw Misuse(std::string(what) + " of " + std::to_string(bytes) + " bytes at an address not aligned to them" +
                 at(where));
  shared_offset(p, bytes, what, where);
  Block& block = running_block();
  if (block.race() || block.profile()) checked_access(p, bytes, kind, race::site_of(where));
}

}  // namespace

void shared_load(void* dst, const void* smem_src, unsigned bytes, source_location where) {
  check_whole(smem_src, bytes, race::Kind::read, where);
  std::memcpy(dst, smem_src, bytes);
}

void shared_store(void* smem_dst, const void* src, unsigned bytes, source_location where) {
  check_whole(smem_dst, bytes, race::Kind::write, where);
  std::memcpy(smem_dst, src, bytes);
}

}  // namespace emu
