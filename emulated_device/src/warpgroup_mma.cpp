// wgmma: each thread of a warpgroup records its share of an instruction when it issues it; the
// instructions run when the warpgroup's wait retires their batch (or, in a perturbed schedule,
// each as soon as its last thread has issued it), on operands read from shared memory through
// the descriptors and from the threads' registers through the fragment layouts. Until then the
// accumulators keep their old values. Consecutive instructions on the same accumulators run as
// one dense product that keeps the accumulators in registers, with each instruction's rounding.
#include <cutlass/numeric_types.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dense_mma.h"
#include "profile/events.h"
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
    if (base_offset != 0)
      throw Misuse("matrix descriptor with a base offset of " + std::to_string(base_offset) +
                   " is not emulated: swizzled operands start on their pattern's boundary");
    // 16-byte units per swizzled row: 128-, 64- and 32-byte swizzles, and rows of one unit
    // without a swizzle (the interleaved layout: 8 x 16-byte core matrices of 128 contiguous bytes).
    w_ = layout_type == 1 ? 8 : layout_type == 2 ? 4 : layout_type == 3 ? 2 : 1;
    // Without a swizzle the leading offset steps from one core matrix to the next along k for
    // K-major operands (a swizzled row holds every k of the MMA), and the two offsets trade roles
    // for MN-major ones: the stride steps along mn, the leading offset along k.
    k_unit_ = w_ == 1 && major == Major::k ? leading_ : 16;
    if (w_ == 1 && major == Major::mn) std::swap(leading_, stride_);
  }

  // The byte the hardware reads for element (mn, k) of 16-bit elements, after the swizzle.
  uint32_t offset(int mn, int k, uint32_t bytes = kElementBytes) const {
    uint32_t a;
    if (major_ == Major::k) {
      // ((8 rows, n), 2 units of k) : ((w, stride), 1) in 16-byte units; without a swizzle the
      // units of k are the leading offset apart.
      a = start_ + uint32_t(mn % 8) * w_ * 16 + uint32_t(mn / 8) * stride_ + uint32_t(k / 8) * k_unit_ +
          uint32_t(k % 8) * kElementBytes;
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
  uint32_t start_, leading_, stride_, w_, k_unit_;
};

unsigned check_warpgroup(const Block& block, unsigned linear, const char* what, source_location where) {
  const unsigned wg = linear / kWarpgroup;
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

// The float values of eight 16-bit elements: bfloat16 is the high half of a float, float16 comes
// from a table.
void widen8(Element e, const uint16_t* src, float* dst) {
  if (e == Element::bf16) {
    typedef uint16_t Halves __attribute__((vector_size(16)));
    typedef uint32_t Words __attribute__((vector_size(32)));
    Halves h;
    std::memcpy(&h, src, 16);
    const Words w = __builtin_convertvector(h, Words) << 16;
    std::memcpy(dst, &w, 32);
  } else {
    const float* halves = half_values();
    for (int i = 0; i < 8; ++i) dst[i] = halves[src[i]];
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
  if (along == 1) {
    for (int r = 0; r < run_count; ++r)
      for (int i = 0; i < run_length; i += 8) {
        uint16_t bits[8];
        std::memcpy(bits, smem + run(r, i), 16);
        widen8(e, bits, dst + size_t(r) * across + size_t(i));
      }
    return;
  }
  for (int r = 0; r < run_count; r += 8)
    for (int i = 0; i < run_length; i += 8) {
      uint16_t bits[8][8], t[8][8];  // t[element of the run][run]
      for (int q = 0; q < 8; ++q) std::memcpy(bits[q], smem + run(r + q, i), 16);
      for (int j = 0; j < 8; ++j)
        for (int q = 0; q < 8; ++q) t[j][q] = bits[q][j];
      for (int j = 0; j < 8; ++j) widen8(e, t[j], dst + size_t(i + j) * along + size_t(r) * across);
    }
}

[[noreturn]] void disagree(unsigned wg, unsigned thread, const std::string& what, source_location mine,
                           source_location theirs) {
  throw Misuse("threads of warpgroup " + std::to_string(wg) + " disagree on " + what + ": thread " +
               std::to_string(thread) + at(mine) + ", its first thread" + at(theirs));
}

// Runs instructions [first, end) of warpgroup wg, in order. A run of instructions of one shape on
// the same accumulators is one dense product over all their k-steps.
void execute(Block& block, unsigned wg, uint32_t first, uint32_t end) {
  thread_local std::vector<float> a, b, d;
  MmaPipe& pipe = block.mma_pipe(wg);
  for (uint32_t begin = first; begin < end;) {
    const MmaShape& s = *pipe.op(begin).shape;
    float* const* accumulators = pipe.accumulators(begin);
    uint32_t stop = begin + 1;
    while (stop < end && pipe.op(stop).shape == &s &&
           std::memcmp(pipe.accumulators(stop), accumulators, kWarpgroup * sizeof(float*)) == 0)
      ++stop;
    const int M = s.m, N = s.n, K = s.k, steps = int(stop - begin), width = K * steps;
    a.resize(size_t(M) * width);
    b.resize(size_t(width) * N);
    d.resize(size_t(M) * N);
    // Element (m, k) of step s's A goes to a[m * width + K * s + k], element (n, k) of its B to
    // b[(K * s + k) * N + n].
    for (int step = 0; step < steps; ++step) {
      const uint32_t index = begin + uint32_t(step);
      const MmaRecord& op = pipe.op(index);
      if (s.a_in_registers) {
        for (unsigned t = 0; t < kWarpgroup; ++t) {
          float f[8];
          widen8(s.element, reinterpret_cast<const uint16_t*>(pipe.operand(index, t)), f);
          for (int v = 0; v < s.a_values; ++v) {
            const int i = s.a_index[t * s.a_values + v];  // m * 16 + k
            a[size_t(i >> 4) * width + K * step + (i & 15)] = f[v];
          }
        }
      } else {
        gather(block.dynamic_smem, OperandView(op.desc_a, s.a_major, block.dynamic_smem_size), s.element, M, K,
               &a[size_t(K) * step], size_t(width), 1);
      }
      gather(block.dynamic_smem, OperandView(op.desc_b, s.b_major, block.dynamic_smem_size), s.element, N, K,
             &b[size_t(K * step) * N], 1, size_t(N));
    }
    // Values 2i and 2i + 1 of a thread's accumulators are neighbours in a row (MmaShape). A run
    // that starts without accumulating does not read them.
    float* const dense = d.data();
    if (pipe.op(begin).accumulate)
      for (unsigned t = 0; t < kWarpgroup; ++t) {
        const float* mine = accumulators[t];
        const uint16_t* index = s.c_index + t * s.c_values;
        for (int v = 0; v < s.c_values; v += 2) std::memcpy(&dense[index[v]], &mine[v], 8);
      }
    // Products of 16-bit values are exact in float32; each instruction sums its own in ascending
    // k and adds the sum to the accumulator, or to zero where it does not accumulate.
    for (int step = 0; step < steps;) {
      if (!pipe.op(begin + uint32_t(step)).accumulate) std::fill(d.begin(), d.end(), 0.f);
      int next = step + 1;
      while (next < steps && pipe.op(begin + uint32_t(next)).accumulate) ++next;
      accumulate_steps(&a[size_t(K) * step], size_t(width), &b[size_t(K * step) * N], size_t(N), d.data(), size_t(N), M,
                       N, next - step);
      step = next;
    }
    for (unsigned t = 0; t < kWarpgroup; ++t) {
      float* mine = accumulators[t];
      const uint16_t* index = s.c_index + t * s.c_values;
      for (int v = 0; v < s.c_values; v += 2) std::memcpy(&mine[v], &dense[index[v]], 8);
    }
    begin = stop;
  }
  pipe.executed = end;
}

// Once every thread of the warpgroup has issued an MMA, its shared operands are read at any
// moment until the waits: the race detector checks them from here on.
void check_operands(Block& block, race::Detector& race, race::MmaIssue& mma, const MmaRecord& op) {
  const MmaShape& s = *op.shape;
  auto read = [&](uint32_t offset, int, int) { race.mma_read(mma, offset, 16); };
  if (!s.a_in_registers) OperandView(op.desc_a, s.a_major, block.dynamic_smem_size).for_each_run(s.m, s.k, read);
  OperandView(op.desc_b, s.b_major, block.dynamic_smem_size).for_each_run(s.n, s.k, read);
}

bool same_site(const source_location& a, const source_location& b) {
  return a.line() == b.line() && a.column() == b.column() &&
         (a.file_name() == b.file_name() || std::strcmp(a.file_name(), b.file_name()) == 0);
}

// Run by the last thread of the warpgroup to reach the wait: every thread must have issued,
// committed and waited for the same, from the same statement (the instructions are aligned).
void complete_wait(Block& block, int barrier) {
  const unsigned wg = unsigned(barrier - Block::kWarpgroupBarrierBase), first = wg * kWarpgroup;
  const AsyncState& lead = block.async_state(first);
  for (unsigned t = 1; t < kWarpgroup; ++t) {
    const AsyncState& other = block.async_state(first + t);
    if (other.mma_wait_pending != lead.mma_wait_pending || other.mma_commits != lead.mma_commits ||
        other.mmas_issued != lead.mmas_issued) [[unlikely]]
      disagree(wg, first + t, "the warpgroup MMAs issued, committed and waited for", other.mma_wait_where,
               lead.mma_wait_where);
    if (!same_site(other.mma_wait_where, lead.mma_wait_where)) [[unlikely]]
      disagree(wg, first + t, "the wait they execute (wgmma.wait_group is aligned)", other.mma_wait_where,
               lead.mma_wait_where);
  }
  MmaPipe& pipe = block.mma_pipe(wg);
  const uint32_t batches = lead.mma_commits, kept = uint32_t(lead.mma_wait_pending);
  const uint32_t done = batches > kept ? batches - kept : 0;  // batches [1, done] are complete
  if (done > pipe.batches_base) {
    const uint32_t end = pipe.batch_ends[done - 1 - pipe.batches_base];
    if (end > pipe.executed) execute(block, wg, pipe.executed, end);
    pipe.retired = std::max(pipe.retired, end);
  }
  if (race::Detector* race = block.race())
    for (unsigned t = 0; t < kWarpgroup; ++t) race->mma_retired(first + t, done);
  // Everything issued has retired: the records start afresh.
  if (pipe.retired == lead.mmas_issued && done == batches) {
    pipe.ops.clear(), pipe.d.clear(), pipe.a.clear(), pipe.batch_ends.clear();
    pipe.base = pipe.retired;
    pipe.batches_base = batches;
  }
}

}  // namespace

uint32_t gmma_operand_offset(uint64_t desc, Major major, int mn, int k, int element_bytes) {
  return OperandView(desc, major, running_block().dynamic_smem_size).offset(mn, k, uint32_t(element_bytes));
}

void warpgroup_fence(source_location where) {
  Block& block = running_block();
  const unsigned linear = block.running()->linear;
  check_warpgroup(block, linear, "warpgroup fence", where);
  block.async_state(linear).mma_fenced = true;
  if (race::Detector* race = block.race()) race->warpgroup_fenced(linear);
}

void warpgroup_commit(source_location where) {
  Block& block = running_block();
  const unsigned linear = block.running()->linear;
  const unsigned wg = check_warpgroup(block, linear, "warpgroup MMA commit", where);
  AsyncState& state = block.async_state(linear);
  MmaPipe& pipe = block.mma_pipe(wg);
  const uint32_t k = state.mma_commits++ - pipe.batches_base;
  if (k == pipe.batch_ends.size()) pipe.batch_ends.push_back(state.mmas_issued);
  else if (pipe.batch_ends[k] != state.mmas_issued) [[unlikely]]
    disagree(wg, linear, "the MMAs of a batch (wgmma.commit_group is aligned)", where, where);
}

void warpgroup_mma(const MmaShape& shape, uint64_t desc_a, const uint32_t* a_regs, uint64_t desc_b, float* d,
                   bool accumulate, source_location where) {
  Block& block = running_block();
  const unsigned linear = block.running()->linear, t = linear % kWarpgroup;
  const unsigned wg = check_warpgroup(block, linear, "warpgroup MMA", where);
  AsyncState& state = block.async_state(linear);
  if (!state.mma_fenced) [[unlikely]]
    throw Misuse("warpgroup MMA issued without a warpgroup fence since the thread's last wait" + at(where));
  const uint32_t index = state.mmas_issued++, batch = state.mma_commits + 1;
  MmaPipe& pipe = block.mma_pipe(wg);
  // A perturbed schedule decides, per stretch of MMAs issued while none is pending, whether they
  // run as soon as their last thread has issued them.
  if (index == pipe.executed && index - pipe.base == pipe.ops.size()) pipe.early = block.schedule().one_in(2);
  const size_t slot = index - pipe.base;
  if (slot == pipe.ops.size()) {
    pipe.ops.push_back({&shape, desc_a, desc_b, accumulate, 0, where});
    pipe.d.resize(pipe.d.size() + kWarpgroup);
    if (shape.a_in_registers) pipe.a.resize(pipe.a.size() + 4 * kWarpgroup);
  }
  MmaRecord& op = pipe.ops[slot];
  if (op.shape != &shape || op.desc_b != desc_b || op.accumulate != accumulate ||
      (!shape.a_in_registers && op.desc_a != desc_a)) [[unlikely]]
    disagree(wg, linear, "an MMA's shape, descriptors or accumulate flag", where, op.where);
  pipe.d[slot * kWarpgroup + t] = d;
  if (shape.a_in_registers) std::memcpy(&pipe.a[(slot * kWarpgroup + t) * 4], a_regs, 16);
  const bool last = ++op.issuers == kWarpgroup;

  if (race::Detector* race = block.race()) {
    const uint32_t site = race::site_of(where);
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(block.running()->fiber.stack.bottom);
    race->mma_registers(linear, reinterpret_cast<uintptr_t>(d) - bottom, uint32_t(shape.c_values * 4),
                        reinterpret_cast<uintptr_t>(a_regs) - bottom, shape.a_in_registers ? 16 : 0, batch, site);
    if (race::MmaIssue* mma = race->mma_issued(linear, index, batch, site, last)) {
      check_operands(block, *race, *mma, op);
      race->mma_checked(wg, index);
    }
  }
  if (last) profile::mma_issued(block, shape, desc_a, desc_b, where);
  if (last && pipe.early && index == pipe.executed) execute(block, wg, index, index + 1);
}

void warpgroup_wait(int pending, source_location where) {
  Block& block = running_block();
  const unsigned linear = block.running()->linear;
  const unsigned wg = check_warpgroup(block, linear, "warpgroup MMA wait", where);
  AsyncState& state = block.async_state(linear);
  state.mma_wait_pending = pending < 0 ? 0 : pending;
  state.mma_wait_where = where;
  state.mma_fenced = false;
  block.barrier_sync(Block::kWarpgroupBarrierBase + int(wg), kWarpgroup, "warpgroup MMA wait", where, &complete_wait);
}

}  // namespace emu
