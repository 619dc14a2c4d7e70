// The shared-memory window of the running block: instructions address shared memory by
// offset, and the emulated block's dynamic shared memory is that window.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include "block.h"

namespace emu::detail {

[[noreturn]] void refuse_shared_address(const char* what, const void* p, size_t bytes, std::source_location where);

// The offset of [p, p + bytes) in the running block's dynamic shared memory.
inline uint32_t shared_offset(const void* p, size_t bytes, const char* what, std::source_location where) {
  const Block& block = running_block();
  const char* c = static_cast<const char*>(p);
  if (c < block.dynamic_smem || c + bytes > block.dynamic_smem + block.dynamic_smem_size)
    refuse_shared_address(what, p, bytes, where);
  return uint32_t(c - block.dynamic_smem);
}

std::string at(std::source_location where);

}  // namespace emu::detail
