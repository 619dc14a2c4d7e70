// wgmma: each thread of a warpgroup records its share of an instruction when it issues it; the
// instructions run when the warpgroup's wait retires their batch (or, in a perturbed schedule,
// each as soon as its last thread has issued it), on operands read from shared memory through
// the descriptors and from the threads' registers through the fragment layouts. Until then the
// accumulators keep their old values. Consecutive instructions on the same accumulators run as
// one dense product that keeps the accumulators in registers, with each instruction's rounding.
#include <cutlass/numeric_types.h>

#include <array>
#include <cstring>
#include <vector>

#include "dense_mma.h"
#include "race/sites.h"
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

  // Calls f(offset, mn, k) for every 16-byte run of the rows x cols operand (mn x k): eight
  // elements along its contiguous dimension, which the swizzle keeps together.
  template <class F>
  void for_each_run(int mn_count, int k_count, F&& f) const {
    if (major_ == Major::k) {
      for (int mn = 0; mn < mn_count; ++mn)
        for (int k = 0; k < k_count; k += 8) f(offset(mn, k), mn, k);
    } else {
      for (int k = 0; k < k_count; ++k)
        for (int mn = 0; mn < mn_count; mn += 8) f(offset(mn, k), mn, k);
    }
  }

  Major major() const { return major_; }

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

const float* half_values() {
  static const std::vector<float> halves = [] {
    std::vector<float> t(65536);
    for (unsigned i = 0; i < 65536; ++i) t[i] = float(cutlass::half_t::bitcast(uint16_t(i)));
    return t;
  }();
  return halves.data();
}

float to_float(Element e, uint16_t bits) {
  if (e == Element::f16) return half_values()[bits];
  const uint32_t word = uint32_t(bits) << 16;
  float f;
  std::memcpy(&f, &word, 4);
  return f;
}

// Eight 16-bit elements at `src` into floats at dst[0], dst[stride], ...
void widen8(Element e, const char* src, float* dst, size_t stride) {
  uint16_t bits[8];
  std::memcpy(bits, src, 16);
  for (int i = 0; i < 8; ++i) dst[i * stride] = to_float(e, bits[i]);
}

// Converts an mn x k operand into dst[mn * mn_stride + k * k_stride].
void gather(const OperandView& view, Element e, int mn_count, int k_count, float* dst, size_t mn_stride,
            size_t k_stride) {
  const Block& block = running_block();
  const size_t run_stride = view.major() == Major::k ? k_stride : mn_stride;
  view.for_each_run(mn_count, k_count, [&](uint32_t offset, int mn, int k) {
    widen8(e, block.dynamic_smem + offset, dst + size_t(mn) * mn_stride + size_t(k) * k_stride,
           run_stride);
  });
}

[[noreturn]] void disagree(unsigned wg, unsigned thread, const std::string& what, source_location mine,
                           source_location theirs) {
  throw Misuse("threads of warpgroup " + std::to_string(wg) + " disagree on " + what + ": thread " +
               std::to_string(thread) + at(mine) + ", its first thread" + at(theirs));
}

// The warpgroup's pending MMA number `index`, in every thread.
struct Instruction {
  std::array<const PendingMma*, kWarpgroup> ops;
  const PendingMma& lead() const { return *ops[0]; }
};

Instruction instruction(Block& block, unsigned wg, uint32_t index) {
  Instruction in;
  for (unsigned t = 0; t < kWarpgroup; ++t) {
    const std::vector<PendingMma>& ops = block.async_state(wg * kWarpgroup + t).mmas.ops;
    in.ops[t] = &ops[index - ops.front().index];
  }
  const PendingMma& ref = in.lead();
  for (unsigned t = 1; t < kWarpgroup; ++t) {
    const PendingMma& op = *in.ops[t];
    if (op.shape != ref.shape || op.desc_b != ref.desc_b || op.accumulate != ref.accumulate ||
        (!ref.shape->a_in_registers && op.desc_a != ref.desc_a))
      disagree(wg, wg * kWarpgroup + t, "an MMA's shape, descriptors or accumulate flag", op.where, ref.where);
  }
  return in;
}

// Runs instructions [first, end) of warpgroup wg, in order. A run of instructions of one shape on
// the same accumulators is one dense product over all their k-steps.
void execute(Block& block, unsigned wg, uint32_t first, uint32_t end) {
  thread_local std::vector<float> a, b, d;
  for (uint32_t begin = first; begin < end;) {
    const Instruction head = instruction(block, wg, begin);
    const MmaShape& s = *head.lead().shape;
    const int M = s.m, N = s.n, K = s.k;
    uint32_t stop = begin + 1;
    for (; stop < end; ++stop) {
      const Instruction next = instruction(block, wg, stop);
      bool same = next.lead().shape == &s;
      for (unsigned t = 0; same && t < kWarpgroup; ++t) same = next.ops[t]->d == head.ops[t]->d;
      if (!same) break;
    }
    const int steps = int(stop - begin), width = K * steps;
    a.resize(size_t(M) * width);
    b.resize(size_t(width) * N);
    d.resize(size_t(M) * N);
    std::vector<bool> resets(static_cast<size_t>(steps));
    for (int step = 0; step < steps; ++step) {
      const Instruction in = step == 0 ? head : instruction(block, wg, begin + uint32_t(step));
      const PendingMma& lead = in.lead();
      resets[size_t(step)] = !lead.accumulate;
      // Element (m, k) of A goes to a[m * width + K * step + k], element (n, k) of B to
      // b[(K * step + k) * N + n].
      if (s.a_in_registers) {
        for (unsigned t = 0; t < kWarpgroup; ++t)
          for (int v = 0; v < s.a_values; ++v) {
            const int i = s.a_index[t * s.a_values + v];
            a[size_t(i % M) * width + K * step + i / M] =
                to_float(s.element, uint16_t(in.ops[t]->a[v / 2] >> (16 * (v % 2))));
          }
      } else {
        gather(OperandView(lead.desc_a, s.a_major, 2, block.dynamic_smem_size()), s.element, M, K, &a[size_t(K) * step],
               size_t(width), 1);
      }
      gather(OperandView(lead.desc_b, s.b_major, 2, block.dynamic_smem_size()), s.element, N, K, &b[size_t(K * step) * N], 1,
             size_t(N));
    }
    for (unsigned t = 0; t < kWarpgroup; ++t)
      for (int v = 0; v < s.c_values; ++v) {
        const int i = s.c_index[t * s.c_values + v];
        d[size_t(i % M) * N + i / M] = head.ops[t]->d[v];
      }
    // Products of 16-bit values are exact in float32; each instruction sums its own in ascending
    // k and adds the sum to the accumulator, or to zero where it does not accumulate.
    for (int step = 0; step < steps;) {
      if (resets[size_t(step)]) std::fill(d.begin(), d.end(), 0.f);
      int next = step + 1;
      while (next < steps && !resets[size_t(next)]) ++next;
      accumulate_steps(&a[size_t(K) * step], size_t(width), &b[size_t(K * step) * N], size_t(N), d.data(), size_t(N), M,
                       N, next - step);
      step = next;
    }
    for (unsigned t = 0; t < kWarpgroup; ++t)
      for (int v = 0; v < s.c_values; ++v) {
        const int i = s.c_index[t * s.c_values + v];
        head.ops[t]->d[v] = d[size_t(i % M) * N + i / M];
      }
    begin = stop;
  }
  block.mma_pipe(wg).executed = end;
}

// Once every thread of the warpgroup has issued an MMA, its shared operands are read at any
// moment until the waits: the race detector checks them from here on.
void check_operands(Block& block, race::Detector& race, race::MmaIssue& mma, const PendingMma& op) {
  const MmaShape& s = *op.shape;
  auto read = [&](uint32_t offset, int, int) { race.mma_read(mma, offset, 16); };
  if (!s.a_in_registers) OperandView(op.desc_a, s.a_major, 2, block.dynamic_smem_size()).for_each_run(s.m, s.k, read);
  OperandView(op.desc_b, s.b_major, 2, block.dynamic_smem_size()).for_each_run(s.n, s.k, read);
}

// Run by the last thread of the warpgroup to reach the wait.
void complete_wait(Block& block, int barrier) {
  const unsigned wg = unsigned(barrier - Block::kWarpgroupBarrierBase), first = wg * kWarpgroup;
  AsyncState& lead = block.async_state(first);
  const size_t begin = lead.mmas.retired, end = lead.mmas.retire_end(lead.mma_wait_pending);
  for (unsigned t = 1; t < kWarpgroup; ++t) {
    const AsyncState& other = block.async_state(first + t);
    if (other.mma_wait_pending != lead.mma_wait_pending || other.mmas.group_ends != lead.mmas.group_ends ||
        other.mmas.retired != begin || other.mmas.ops.size() != lead.mmas.ops.size())
      disagree(wg, first + t, "the warpgroup MMAs issued, committed and waited for", other.mma_wait_where,
               lead.mma_wait_where);
    if (other.mma_wait_where.line() != lead.mma_wait_where.line() ||
        std::strcmp(other.mma_wait_where.file_name(), lead.mma_wait_where.file_name()) != 0)
      disagree(wg, first + t, "the wait they execute (wgmma.wait_group is aligned)", other.mma_wait_where,
               lead.mma_wait_where);
  }
  if (end > begin) {
    const uint32_t last = lead.mmas.ops[end - 1].index + 1;
    MmaPipe& pipe = block.mma_pipe(wg);
    if (last > pipe.executed) execute(block, wg, pipe.executed, last);
  }
  const uint32_t batches = lead.mma_commits, kept = uint32_t(lead.mma_wait_pending);
  for (unsigned t = 0; t < kWarpgroup; ++t) {
    Pending<PendingMma>& mmas = block.async_state(first + t).mmas;
    mmas.retired = end;
    if (mmas.retired == mmas.ops.size()) mmas.clear();
    if (race::Detector* race = block.race()) race->mma_retired(first + t, batches > kept ? batches - kept : 0);
  }
}

}  // namespace

uint32_t gmma_operand_offset(uint64_t desc, Major major, int mn, int k, int element_bytes) {
  return OperandView(desc, major, element_bytes, running_block().dynamic_smem_size()).offset(mn, k);
}

void warpgroup_fence(source_location where) {
  Block& block = running_block();
  check_warpgroup(block, "warpgroup fence", where);
  const unsigned linear = block.running()->linear;
  block.async_state(linear).mma_fenced = true;
  if (race::Detector* race = block.race()) race->warpgroup_fenced(linear);
}

void warpgroup_commit(source_location where) {
  Block& block = running_block();
  check_warpgroup(block, "warpgroup MMA commit", where);
  AsyncState& state = block.async_state(block.running()->linear);
  state.mmas.commit();
  ++state.mma_commits;
}

void warpgroup_mma(const MmaShape& shape, uint64_t desc_a, const uint32_t* a_regs, uint64_t desc_b, float* d,
                   bool accumulate, source_location where) {
  Block& block = running_block();
  const unsigned wg = check_warpgroup(block, "warpgroup MMA", where);
  const unsigned linear = block.running()->linear;
  AsyncState& state = block.async_state(linear);
  if (!state.mma_fenced)
    throw Misuse("warpgroup MMA issued without a warpgroup fence since the thread's last wait" + at(where));
  const uint32_t index = state.mmas_issued++, batch = state.mma_commits + 1;
  PendingMma op{&shape, desc_a, desc_b, {}, d, accumulate, index, where};
  if (shape.a_in_registers) std::memcpy(op.a, a_regs, size_t(shape.a_values / 2) * 4);
  state.mmas.ops.push_back(op);

  race::Detector* race = block.race();
  const uint32_t site = race ? race::site_of(where) : 0;
  if (race) {
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(block.running()->fiber.stack.bottom);
    race->mma_registers(linear, reinterpret_cast<uintptr_t>(d) - bottom, uint32_t(shape.c_values * 4),
                        reinterpret_cast<uintptr_t>(a_regs) - bottom, shape.a_in_registers ? 16 : 0, batch, site);
  }
  MmaPipe& pipe = block.mma_pipe(wg);
  // A perturbed schedule decides, per stretch of MMAs issued while none is pending, whether they
  // run as soon as their last thread has issued them.
  if (pipe.issuers.empty() && index == pipe.executed) pipe.early = block.schedule().one_in(2);
  const bool last = pipe.issue(index);
  if (race) {
    if (race::MmaIssue* mma = race->mma_issued(linear, index, batch, site, last)) {
      check_operands(block, *race, *mma, op);
      race->mma_checked(wg, index);
    }
  }
  if (last && pipe.early && index == pipe.executed) execute(block, wg, index, index + 1);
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
