// Hopper device features of the emulated device: the shared-memory window, asynchronous
// global-to-shared copies, named barriers, the warpgroup matrix multiply and the matrix
// store. Their results appear when the hardware makes them visible and not before: a copy
// lands at the wait that retires its group, a warpgroup MMA writes its accumulators at the
// wait that retires its batch (a perturbed schedule lands them earlier, as the hardware may).
// Uses the hardware forbids (a partial warpgroup or warp, a malformed descriptor, a barrier
// count that is not whole warps) abort the launch with a message that names the call; in the
// checking mode the race detector also checks every access these features make against the
// kernel's own (race/detector.h). Each takes the call site, which kernels pass through from
// the code that uses them, so that reports name the kernel's source.
#pragma once

#include <emu/device.h>

#include <cstddef>
#include <cstdint>
#include <source_location>

// Shared-memory addresses as the instructions take them: the offset in the block's dynamic
// shared memory. CuTe builds descriptors through it: the build defines
// CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED, so a CuTe header read before this one fails to
// compile instead of printing an error at run time.
namespace emu::detail {
[[noreturn]] void refuse_generic_to_shared(const void* p);
}  // namespace emu::detail

inline size_t __cvta_generic_to_shared(const void* p) {
  const auto* block = emu::detail::running_thread()->block;
  const size_t offset = size_t(static_cast<const char*>(p) - block->dynamic_smem);
  if (offset >= block->dynamic_smem_size) [[unlikely]]
    emu::detail::refuse_generic_to_shared(p);
  return offset;
}

namespace emu {

using std::source_location;

// --- asynchronous copies (cp.async.cg.shared.global, 16 bytes) ---
void cp_async_16(void* smem_dst, const void* gmem_src, source_location where = source_location::current());
void cp_async_commit();
// Completes every committed group but the `pending` most recent ones.
void cp_async_wait(int pending);

// --- whole loads and stores of shared memory (ld.shared / st.shared of 8 or 16 bytes) ---
// One access of `bytes` (8 or 16, aligned to it) in the block's dynamic shared memory, as one
// GPU instruction: the race detector and the counting mode see it whole, at the caller's site,
// where the host compiler would split the copy of a struct into its fields.
void shared_load(void* dst, const void* smem_src, unsigned bytes, source_location where = source_location::current());
void shared_store(void* smem_dst, const void* src, unsigned bytes, source_location where = source_location::current());

// fence.proxy.async.shared::cta: orders this thread's earlier shared-memory writes (stores and
// landed copies) before reads by the asynchronous proxy (the warpgroup MMA's operand reads).
void fence_proxy_async();

// --- named barriers (bar.sync / bar.arrive with a thread count) ---
void named_barrier_sync(int id, int threads, source_location where = source_location::current());
void named_barrier_arrive(int id, int threads, source_location where = source_location::current());

// --- warpgroup matrix multiply (wgmma.mma_async, float32 accumulators) ---
enum class Element : uint8_t { bf16, f16 };
enum class Major : uint8_t { k, mn };

// One instruction's shape and fragment layouts, in the form the emulator executes.
struct MmaShape {
  int m, n, k;
  Element element;
  bool a_in_registers;
  Major a_major, b_major;
  int c_values;             // accumulators per thread
  int a_values;             // register A values per thread (a_in_registers)
  const uint16_t* c_index;  // [thread * c_values + v] = m * N + n; values 2i, 2i + 1 adjacent
  const uint16_t* a_index;  // [thread * a_values + v] = m * K + k
};

void warpgroup_fence(source_location where = source_location::current());
void warpgroup_commit(source_location where = source_location::current());
void warpgroup_wait(int pending, source_location where = source_location::current());
// D (+)= A·B for the calling thread's share: A from desc_a (shared memory) or from a_regs
// (16-bit values, two per word, the lower one first); B from desc_b; accumulators d.
void warpgroup_mma(const MmaShape& shape, uint64_t desc_a, const uint32_t* a_regs, uint64_t desc_b, float* d,
                   bool accumulate, source_location where = source_location::current());

// The shared-memory byte offset of element (mn, k) of an operand that a descriptor
// describes, after the swizzle: what the hardware reads for that element.
uint32_t gmma_operand_offset(uint64_t desc, Major major, int mn, int k, int element_bytes);

// --- matrix store (stmatrix.sync.aligned, 16-bit values) ---
// Where each lane's 16-byte row comes from: bytes 2j and 2j + 1 of it are bytes source[lane * 8 + j]
// and the next of the warp's registers, laid out as 16 bytes per lane (register r of lane l at
// 16 l + 4 r, little-endian).
struct MatrixStoreMap {
  int registers;  // 32-bit source registers per lane
  const uint16_t* source;
};
void matrix_store(const MatrixStoreMap& map, const uint32_t* regs, void* smem_row,
                  source_location where = source_location::current());

}  // namespace emu
