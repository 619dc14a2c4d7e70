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
  OperandView(uint64_t desc, Major major, size_t smem_size) : major_(major), smem_size_(smem_size) {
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

  // The byte the hardware reads for element (mn, k) of 16-bit elements, after the swizzle.
  uint32_t offset(int mn, int k, uint32_t bytes = kElementBytes) const {
    uint32_t a;
    if (major_ == Major::k) {
      // ((8 rows, n), 2 units of k) : ((w, stride), 1) in 16-byte units.
      a = start_ + uint32_t(mn % 8) * w_ * 16 + uint32_t(mn / 8) * stride_ + uint32_t(k) * kElementBytes;
    } else {
      // ((w units of mn, n), (8 of k, k)) : ((1, leading), (w, stride)) in 16-byte units.
      const uint32_t mb = uint32_t(mn) * kElementBytes;
      a = start_ + mb % (w_ * 16) + mb / (w_ * 16) * leading_ + uint32_t(k % 8) * w_ * 16 + uint32_t(k / 8) * stride_;
    }
    const uint32_t phys = a ^ ((a >> 7 & (w_ - 1)) << 4);
    if (phys + bytes > smem_size_) [[unlikely]]
      throw Misuse("matrix descriptor reads byte " + std::to_string(phys + bytes - 1) + ", beyond the block's " +
                   std::to_string(smem_size_) + " bytes of dynamic shared memory");
    return phys;
  }

  // The offset of the 16-byte run of eight elements from (mn, k) along the operand's contiguous
  // dimension (k for K-major, mn for MN-major), which the swizzle keeps together.
  uint32_t run(int mn, int k) const { return offset(mn, k, 16); }

  // Calls f(offset, mn, k) for every run of an mn_count x k_count operand.
  template <class F>
  void for_each_run(int mn_count, int k_count, F&& f) const {
    if (major_ == Major::k) {
      for (int mn = 0; mn < mn_count; ++mn)
        for (int k = 0; k < k_count; k += 8) f(run(mn, k), mn, k);
    } else {
      for (int k = 0; k < k_count; ++k)
        for (int mn = 0; mn < mn_count; mn += 8) f(run(mn, k), mn, k);
    }
  }

  Major major() const { return major_; }

 private:
  static constexpr uint32_t kElementBytes = 2;
  Major major_;
  size_t smem_size_;
  uint32_t start_, leading_, stride_, w_;
};

unsigned check_warpgroup(Block& block, const char* what, source_location where) {
  const unsigned wg = block.running()->linear / kWarpgroup;
  if ((wg + 1) * kWarpgroup > block.thread_count()) [[unlikely]]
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

// The float values of n 16-bit elements: bfloat16 is the high half of a float, float16 comes
// from a table.
void widen(Element e, const uint16_t* src, float* dst, int n) {
  if (e == Element::bf16) {
    for (int i = 0; i < n; ++i) {
      const uint32_t word = uint32_t(src[i]) << 16;
      std::memcpy(&dst[i], &word, 4);
    }
  } else {
    const float* halves = half_values();
    for (int i = 0; i < n; ++i) dst[i] = halves[src[i]];
  }
}

// Converts an mn_count x k_count operand into dst[mn * mn_stride + k * k_stride]. Where the
// destination runs across the operand's runs, eight runs are converted at once and written
// transposed, a whole row of eight floats at a time.
void gather(const char* smem, const OperandView& view, Element e, int mn_count, int k_count, float* dst,
            size_t mn_stride, size_t k_stride) {
  const bool k_runs = view.major() == Major::k;
  const size_t along = k_runs ? k_stride : mn_stride, across = k_runs ? mn_stride : k_stride;
  const int run_count = k_runs ? mn_count : k_count, run_length = k_runs ? k_count : mn_count;
  auto run = [&](int r, int i) { return k_runs ? view.run(r, i) : view.run(i, r); };  // run r, from element i
  uint16_t bits[8][8];
  if (along == 1) {
    for (int r = 0; r < run_count; ++r)
      for (int i = 0; i < run_length; i += 8) {
        std::memcpy(bits[0], smem + run(r, i), 16);
        widen(e, bits[0], dst + size_t(r) * across + size_t(i), 8);
      }
    return;
  }
  for (int r = 0; r < run_count; r += 8)
    for (int i = 0; i < run_length; i += 8) {
      uint16_t t[8][8];  // t[element of the run][run]
      for (int q = 0; q < 8; ++q) std::memcpy(bits[q], smem + run(r + q, i), 16);
      for (int j = 0; j < 8; ++j)
        for (int q = 0; q < 8; ++q) t[j][q] = bits[q][j];
      for (int j = 0; j < 8; ++j) widen(e, t[j], dst + size_t(i + j) * along + size_t(r) * across, 8);
    }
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
        (!ref.shape->a_in_registers && op.desc_a != ref.desc_a)) [[unlikely]]
      disagree(wg, wg * kWarpgroup + t, "an MMA's shape, descriptors or accumulate flag", op.where, ref.where);
  }
  return in;
}

// Runs instructions [first, end) of warpgroup wg, in order. A run of instructions of one shape on
// the same accumulators is one dense product over all their k-steps.
void execute(Block& block, unsigned wg, uint32_t first, uint32_t end) {
  thread_local std::vector<float> a, b, d;
  thread_local std::vector<Instruction> run;
  for (uint32_t begin = first; begin < end;) {
    run.assign(1, instruction(block, wg, begin));
    const MmaShape& s = *run[0].lead().shape;
    for (uint32_t next = begin + 1; next < end; ++next) {
      const Instruction in = instruction(block, wg, next);
      bool same = in.lead().shape == &s;
      for (unsigned t = 0; same && t < kWarpgroup; ++t) same = in.ops[t]->d == run[0].ops[t]->d;
      if (!same) break;
      run.push_back(in);
    }
    const int M = s.m, N = s.n, K = s.k, steps = int(run.size()), width = K * steps;
    a.resize(size_t(M) * width);
    b.resize(size_t(width) * N);
    d.resize(size_t(M) * N);
    // Element (m, k) of step s's A goes to a[m * width + K * s + k], element (n, k) of its B to
    // b[(K * s + k) * N + n].
    for (int step = 0; step < steps; ++step) {
      const Instruction& in = run[size_t(step)];
      if (s.a_in_registers) {
        for (unsigned t = 0; t < kWarpgroup; ++t) {
          uint16_t values[8];
          std::memcpy(values, in.ops[t]->a, sizeof values);
          float f[8];
          widen(s.element, values, f, s.a_values);
          for (int v = 0; v < s.a_values; ++v) {
            const int i = s.a_index[t * s.a_values + v];  // m * 16 + k
            a[size_t(i >> 4) * width + K * step + (i & 15)] = f[v];
          }
        }
      } else {
        gather(block.dynamic_smem, OperandView(in.lead().desc_a, s.a_major, block.dynamic_smem_size()), s.element, M,
               K, &a[size_t(K) * step], size_t(width), 1);
      }
      gather(block.dynamic_smem, OperandView(in.lead().desc_b, s.b_major, block.dynamic_smem_size()), s.element, N, K,
             &b[size_t(K * step) * N], 1, size_t(N));
    }
    for (unsigned t = 0; t < kWarpgroup; ++t) {
      const float* mine = run[0].ops[t]->d;
      const uint16_t* index = s.c_index + t * s.c_values;
      for (int v = 0; v < s.c_values; ++v) d[index[v]] = mine[v];
    }
    // Products of 16-bit values are exact in float32; each instruction sums its own in ascending
    // k and adds the sum to the accumulator, or to zero where it does not accumulate.
    for (int step = 0; step < steps;) {
      if (!run[size_t(step)].lead().accumulate) std::fill(d.begin(), d.end(), 0.f);
      int next = step + 1;
      while (next < steps && run[size_t(next)].lead().accumulate) ++next;
      accumulate_steps(&a[size_t(K) * step], size_t(width), &b[size_t(K * step) * N], size_t(N), d.data(), size_t(N), M,
                       N, next - step);
      step = next;
    }
    for (unsigned t = 0; t < kWarpgroup; ++t) {
      float* mine = run[0].ops[t]->d;
      const uint16_t* index = s.c_index + t * s.c_values;
      for (int v = 0; v < s.c_values; ++v) mine[v] = d[index[v]];
    }
    begin += uint32_t(steps);
  }
  block.mma_pipe(wg).executed = end;
}

// Once every thread of the warpgroup has issued an MMA, its shared operands are read at any
// moment until the waits: the race detector checks them from here on.
void check_operands(Block& block, race::Detector& race, race::MmaIssue& mma, const PendingMma& op) {
  const MmaShape& s = *op.shape;
  auto read = [&](uint32_t offset, int, int) { race.mma_read(mma, offset, 16); };
  if (!s.a_in_registers) OperandView(op.desc_a, s.a_major, block.dynamic_smem_size()).for_each_run(s.m, s.k, read);
  OperandView(op.desc_b, s.b_major, block.dynamic_smem_size()).for_each_run(s.n, s.k, read);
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
  return OperandView(desc, major, running_block().dynamic_smem_size()).offset(mn, k, uint32_t(element_bytes));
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
