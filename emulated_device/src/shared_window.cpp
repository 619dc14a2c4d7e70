/*
 * Formats the refusal of an address outside the running block's dynamic shared memory and throws
 * it as Misuse, so neither refusal returns.
 */
#include "shared_window.h"

#include <cstdio>

namespace emu::detail {

std::string at(std::source_location where) {
  return std::string(" at ") + where.file_name() + ":" + std::to_string(where.line());
}

void refuse_shared_address(const char* what, const void* p, size_t bytes, std::source_location where) {
  // An overlong message is cut to 159 characters; the call site, appended afterwards, stays whole.
  char text[160];
  std::snprintf(text, sizeof text, "%s: %zu bytes at %p are not inside the block's %zu bytes of dynamic shared memory",
                what, bytes, p, running_block().dynamic_smem_size);
  throw Misuse(text + at(where));
}

}  // namespace emu::detail

void emu::detail::refuse_generic_to_shared(const void* p) {
  refuse_shared_address("__cvta_generic_to_shared", p, 1, std::source_location::current());
}
