// cp.async: a copy is only recorded when issued; it lands when a wait retires its group.
#include <cstring>

#include "shared_window.h"

namespace emu {

using namespace detail;

void cp_async_16(void* smem_dst, const void* gmem_src, source_location where) {
  if ((reinterpret_cast<uintptr_t>(smem_dst) | reinterpret_cast<uintptr_t>(gmem_src)) % 16)
    throw Misuse("cp.async of 16 bytes needs 16-byte aligned addresses" + at(where));
  shared_offset(smem_dst, 16, "cp.async destination", where);
  Block& block = running_block();
  block.async_state(block.running()->linear).copies.ops.push_back(
      {static_cast<char*>(smem_dst), static_cast<const char*>(gmem_src)});
}

void cp_async_commit() {
  Block& block = running_block();
  block.async_state(block.running()->linear).copies.commit();
}

void cp_async_wait(int pending) {
  Block& block = running_block();
  Pending<PendingCopy>& copies = block.async_state(block.running()->linear).copies;
  const size_t end = copies.retire_end(pending);
  AsyncState& state = block.async_state(block.running()->linear);
  for (size_t i = copies.retired; i < end; ++i) {
    std::memcpy(copies.ops[i].dst, copies.ops[i].src, 16);
    const uint32_t chunk = uint32_t(copies.ops[i].dst - block.dynamic_smem) / 16;
    ++block.unfenced_chunks()[chunk];
    state.unfenced_chunks.push_back(chunk);
  }
  copies.retired = end;
  if (copies.retired == copies.ops.size()) copies.clear();
}

void fence_proxy_async() {
  Block& block = running_block();
  AsyncState& state = block.async_state(block.running()->linear);
  for (uint32_t chunk : state.unfenced_chunks) --block.unfenced_chunks()[chunk];
  state.unfenced_chunks.clear();
}

}  // namespace emu
