// wgmma: each thread of a warpgroup records its share of an instruction when it issues it;
// the instruction runs when the warpgroup's wait retires its batch, on operands read from
// shared memory through the descriptors and from the threads' registers through the
// fragment layouts. Until then the accumulators keep their old values.
#include <cutlass/numeric_types.h>

#include <array>
#include <cstring>
#include <vector>

#include "shared_window.h"

namespace emu {

using namespace detail;

namespace {

constexpr unsigned kWarpgroup = 128;

// A shared-memory operand as its descriptor describes it, decoded once per instruction.
class OperandView {
 public:
  OperandView(uint64_t desc, Major major, int element_bytes, size_t smem_size)
      : major_(major), element_bytes_(uint32_t(element_bytes)), smem_size_(smem_size) {
    start_ = uint32_t(desc & 0x3fff) << 4;
    leading_ = uint32_t(desc >> 16 & 0x3fff) << 4;
    stride_ = uint32_t(desc >> 32 & 0x3fff) << 4;
    const unsigned base_offset = unsigned(desc >> 49 & 7), layout_type = unsigned(desc >> 62 & 3);
    if (layout_type == 0) throw Misuse("matrix descriptor without a swizzle (interleaved layout) is not emulated");
    if (base_offset != 0) throw Misuse("matrix descriptor with a base offset of " + std::to_string(base_offset) +
                                       " is not emulated: swizzled operands start on their pattern's boundary");
    // 16-byte units per swizzled row: 128-, 64- and 32-byte swizzles.
    w_ = layout_type == 1 ? 8 : layout_type == 2 ? 4 : 2;
  }

  // The byte the hardware reads for element (mn, k), after the swizzle.
  uint32_t offset(int mn, int k) const {
    uint32_t a;
    if (major_ == Major::k) {
      // ((8 rows, n), 2 units of k) : ((w, stride), 1) in 16-byte units.
      a = start_ + uint32_t(mn % 8) * w_ * 16 + uint32_t(mn / 8) * stride_ + uint32_t(k) * element_bytes_;
    } else {
      // ((w units of mn, n), (8 of k, k)) : ((1, leading), (w, stride)) in 16-byte units.
      const uint32_t mb = uint32_t(mn) * element_bytes_;
      a = start_ + mb % (w_ * 16) + mb / (w_ * 16) * leading_ + uint32_t(k % 8) * w_ * 16 + uint32_t(k / 8) * stride_;
    }
    const uint32_t phys = a ^ ((a >> 7 & (w_ - 1)) << 4);
    if (phys + element_bytes_ > smem_size_)
      throw Misuse("matrix descriptor reads byte " + std::to_string(phys) + ", beyond the block's " +
                   std::to_string(smem_size_) + " bytes of dynamic shared memory");
    return phys;
  }

 private:
  Major major_;
  uint32_t element_bytes_;
  size_t smem_size_;
  uint32_t start_, leading_, stride_, w_;
};

unsigned check_warpgroup(Block& block, const char* what, source_location where) {
  const unsigned wg = block.running()->linear / kWarpgroup;
  if ((wg + 1) * kWarpgroup > block.thread_count())
    throw Misuse(std::string(what) + " needs all 128 threads of warpgroup " + std::to_string(wg) +
                 ", but the block has " + std::to_string(block.thread_count()) + " threads" + at(where));
  return wg;
}

float to_float(Element e, uint16_t bits) {
  if (e == Element::bf16) {
    const uint32_t word = uint32_t(bits) << 16;
    float f;
    std::memcpy(&f, &word, 4);
    return f;
  }
  static const std::vector<float> halves = [] {
    std::vector<float> t(65536);
    for (unsigned i = 0; i < 65536; ++i) t[i] = float(cutlass::half_t::bitcast(uint16_t(i)));
    return t;
  }();
  return halves[bits];
}

float read_operand(Block& block, const OperandView& view, int mn, int k, Element e, source_location where) {
  const uint32_t offset = view.offset(mn, k);
  if (block.unfenced_chunks()[offset / 16])
    throw Misuse("warpgroup MMA reads shared byte " + std::to_string(offset) +
                 ", which a cp.async wrote without a proxy fence (fence.proxy.async) of its thread since" + at(where));
  uint16_t bits;
  std::memcpy(&bits, block.dynamic_smem + offset, 2);
  return to_float(e, bits);
}

[[noreturn]] void disagree(unsigned wg, unsigned thread, const std::string& what, source_location mine,
                           source_location theirs) {
  throw Misuse("threads of warpgroup " + std::to_string(wg) + " disagree on " + what + ": thread " +
               std::to_string(thread) + at(mine) + ", its first thread" + at(theirs));
}

// One instruction over the whole warpgroup: ops[t] is thread t's share.
void execute(Block& block, const PendingMma* const* ops) {
  const MmaShape& s = *ops[0]->shape;
  const int M = s.m, N = s.n, K = s.k;
  thread_local std::vector<float> a, b, acc, d;
  a.assign(size_t(M) * K, 0.f);
  b.assign(size_t(K) * N, 0.f);
  d.assign(size_t(M) * N, 0.f);
  if (s.a_in_registers) {
    for (unsigned t = 0; t < kWarpgroup; ++t)
      for (int v = 0; v < s.a_values; ++v) {
        const int i = s.a_index[t * s.a_values + v];
        a[size_t(i % M) * K + i / M] = to_float(s.element, uint16_t(ops[t]->a[v / 2] >> (16 * (v % 2))));
      }
  } else {
    const OperandView view(ops[0]->desc_a, s.a_major, 2, block.dynamic_smem_size());
    for (int m = 0; m < M; ++m)
      for (int k = 0; k < K; ++k) a[size_t(m) * K + k] = read_operand(block, view, m, k, s.element, ops[0]->where);
  }
  const OperandView view_b(ops[0]->desc_b, s.b_major, 2, block.dynamic_smem_size());
  for (int k = 0; k < K; ++k)
    for (int n = 0; n < N; ++n) b[size_t(k) * N + n] = read_operand(block, view_b, n, k, s.element, ops[0]->where);
  if (ops[0]->accumulate)
    for (unsigned t = 0; t < kWarpgroup; ++t)
      for (int v = 0; v < s.c_values; ++v) {
        const int i = s.c_index[t * s.c_values + v];
        d[size_t(i % M) * N + i / M] = ops[t]->d[v];
      }
  // Products of 16-bit values are exact in float32; they are summed in ascending k.
  acc.resize(size_t(N));
  for (int m = 0; m < M; ++m) {
    std::fill(acc.begin(), acc.end(), 0.f);
    for (int k = 0; k < K; ++k) {
      const float am = a[size_t(m) * K + k];
      const float* bk = &b[size_t(k) * N];
      for (int n = 0; n < N; ++n) acc[n] += am * bk[n];
    }
    float* dm = &d[size_t(m) * N];
    for (int n = 0; n < N; ++n) dm[n] += acc[n];
  }
  for (unsigned t = 0; t < kWarpgroup; ++t)
    for (int v = 0; v < s.c_values; ++v) {
      const int i = s.c_index[t * s.c_values + v];
      ops[t]->d[v] = d[size_t(i % M) * N + i / M];
    }
}

// Run by the last thread of the warpgroup to reach the wait.
void complete_wait(Block& block, int barrier) {
  const unsigned wg = unsigned(barrier - Block::kWarpgroupBarrierBase), first = wg * kWarpgroup;
  AsyncState& lead = block.async_state(first);
  const size_t begin = lead.mmas.retired, end = lead.mmas.retire_end(lead.mma_wait_pending);
  for (unsigned t = 1; t < kWarpgroup; ++t) {
    const AsyncState& other = block.async_state(first + t);
    if (other.mma_wait_pending != lead.mma_wait_pending || other.mmas.group_ends != lead.mmas.group_ends ||
        other.mmas.retired != begin)
      disagree(wg, first + t, "the warpgroup MMAs issued, committed and waited for", other.mma_wait_where,
               lead.mma_wait_where);
  }
  std::array<const PendingMma*, kWarpgroup> ops;
  for (size_t i = begin; i < end; ++i) {
    const PendingMma& ref = lead.mmas.ops[i];
    for (unsigned t = 0; t < kWarpgroup; ++t) {
      const PendingMma& op = block.async_state(first + t).mmas.ops[i];
      if (op.shape != ref.shape || op.desc_b != ref.desc_b || op.accumulate != ref.accumulate ||
          (!ref.shape->a_in_registers && op.desc_a != ref.desc_a))
        disagree(wg, first + t, "an MMA's shape, descriptors or accumulate flag", op.where, ref.where);
      ops[t] = &op;
    }
    execute(block, ops.data());
  }
  for (unsigned t = 0; t < kWarpgroup; ++t) {
    Pending<PendingMma>& mmas = block.async_state(first + t).mmas;
    mmas.retired = end;
    if (mmas.retired == mmas.ops.size()) mmas.clear();
  }
}

}  // namespace

uint32_t gmma_operand_offset(uint64_t desc, Major major, int mn, int k, int element_bytes) {
  return OperandView(desc, major, element_bytes, running_block().dynamic_smem_size()).offset(mn, k);
}

void warpgroup_fence(source_location where) {
  Block& block = running_block();
  check_warpgroup(block, "warpgroup fence", where);
  block.async_state(block.running()->linear).mma_fenced = true;
}

void warpgroup_commit(source_location where) {
  Block& block = running_block();
  check_warpgroup(block, "warpgroup MMA commit", where);
  block.async_state(block.running()->linear).mmas.commit();
}

void warpgroup_mma(const MmaShape& shape, uint64_t desc_a, const uint32_t* a_regs, uint64_t desc_b, float* d,
                   bool accumulate, source_location where) {
  Block& block = running_block();
  check_warpgroup(block, "warpgroup MMA", where);
  AsyncState& state = block.async_state(block.running()->linear);
  if (!state.mma_fenced)
    throw Misuse("warpgroup MMA issued without a warpgroup fence since the thread's last wait" + at(where));
  PendingMma op{&shape, desc_a, desc_b, {}, d, accumulate, where};
  if (shape.a_in_registers) std::memcpy(op.a, a_regs, size_t(shape.a_values / 2) * 4);
  state.mmas.ops.push_back(op);
}

void warpgroup_wait(int pending, source_location where) {
  Block& block = running_block();
  const unsigned wg = check_warpgroup(block, "warpgroup MMA wait", where);
  AsyncState& state = block.async_state(block.running()->linear);
  state.mma_wait_pending = pending < 0 ? 0 : pending;
  state.mma_wait_where = where;
  state.mma_fenced = false;
  block.barrier_sync(Block::kWarpgroupBarrierBase + int(wg), kWarpgroup, "warpgroup MMA wait", where, &complete_wait);
}

}  // namespace emu
