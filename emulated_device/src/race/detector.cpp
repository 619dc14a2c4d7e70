/*
 * Turns the events of one block into updates of vector clocks and checks against them. begin sizes
 * and clears the state, so it comes before any other call for the block. Arrivals, syncs and warp
 * exchanges move knowledge between clock rows; a shared-memory access goes to the shadow with its
 * epoch and the clocks it knows. Copies and MMAs take several calls: the issue leaves a record,
 * and the landing or retirement lets later accesses be ordered after them. Register checks stand
 * apart and compare stack ranges instead of clocks.
 */
#include "detector.h"

#include <algorithm>
#include <cstring>

#include "../block.h"
#include "sites.h"

namespace emu::detail::race {

namespace {

// Hazards are named later access first: a read that follows a write is RAW. The last return covers
// an earlier read, which conflicts only with a later write.
const char* kind_name(Kind earlier, Kind later) {
  if (earlier == Kind::write) return later == Kind::write ? "WAW" : "RAW";
  return "WAR";
}

const char* verb(Kind kind) { return kind == Kind::write ? "write" : "read"; }

}  // namespace

// The slots are allocated once for the largest block; begin clears them in place, so their vectors
// keep their capacity from block to block.
Detector::Detector() : registers_(new Registers[kMaxThreadsPerBlock]) {}

Detector::~Detector() = default;

void Detector::begin(unsigned threads, uint32_t dynamic_size, uint32_t static_size, uint3 block) {
  block_ = block;
  threads_ = threads;
  dynamic_size_ = dynamic_size;
  // The clocks come first, as the barrier rows and the scratch row take their stride from them.
  clocks_.reset(threads);
  // The trailing parentheses zero the rows, and zero is the neutral value of join: a barrier
  // nobody has arrived at releases nothing.
  barriers_.reset(new uint32_t[size_t(kBarriers) * clocks_.stride()]());
  scratch_.assign(clocks_.stride(), 0);
  shadow_.reset(dynamic_size, static_size);
  for (Rounds& r : rounds_) {
    r.now.assign(threads, {});
    r.previous.assign(threads, {});
  }
  fences_.assign(threads, {});
  copies_.clear();
  free_copies_.clear();
  // Rounded up, so a partial warpgroup has its own entry: 130 threads make 2.
  const unsigned warpgroups = (threads + 127) / 128;
  issuing_.assign(warpgroups, {});
  issuing_base_.assign(warpgroups, 0);
  for (unsigned t = 0; t < threads; ++t) {
    Registers& r = registers_[t];
    r.fenced = false;
    r.since_fence.clear();
    r.in_flight.clear();
  }
}

// Starts a new epoch for the thread. After a release at clock 5 the thread moves to 6, so others
// that acquired 5 are not taken to know what it does next.
void Detector::tick(unsigned thread) {
  uint32_t& c = clock(thread)[thread];
  // One step past the largest clock, 2097151, would carry into the entity bits of an epoch and
  // name another thread.
  if (c == kMaxClock)
    throw Misuse("the race detector's clock of thread " + std::to_string(thread) +
                 " overflows: the block synchronises more than 2 million times");
  ++c;
}

// --- synchronisation ---

void Detector::arrive(unsigned thread, int barrier, unsigned count, uint32_t site) {
  Rounds& r = rounds_[barrier];
  const uint32_t* vc = clock(thread);
  if (!ordered_after_previous_round(r, vc)) report_round(thread, barrier, count, site);
  // The clock is recorded before the tick, so it is the same value the barrier row releases.
  // Whoever acquires this round therefore counts as ordered after this arrival.
  r.now[thread] = {vc[thread], site};
  join(barriers_.get() + size_t(barrier) * clocks_.stride(), vc, clocks_.width());
  tick(thread);
}

// A warp arrives in one instruction: being ordered after one of its lanes' arrivals is being
// ordered after the warp's. One pass without branches over the lanes, as most arrivals are
// ordered; with `unordered`, the warps it is not ordered after.
bool Detector::ordered_after_previous_round(const Rounds& r, const uint32_t* vc, uint32_t* unordered) const {
  bool all = true;
  for (unsigned first = 0; first < threads_; first += 32) {
    const unsigned end = std::min(first + 32, threads_);
    bool arrived = false, ordered = false;
    for (unsigned t = first; t < end; ++t) {
      const uint32_t c = r.previous[t].clock;
      arrived |= c != 0;
      // Clock 0 marks a lane that did not arrive; without the first test it would pass as ordered
      // for everyone.
      ordered |= c != 0 && c <= vc[t];
    }
    if (arrived && !ordered) {
      all = false;
      // The division binds first, giving one bit per warp: lanes 64 to 95 set bit 2.
      if (unordered) *unordered |= 1u << first / 32;
    }
  }
  return all;
}

// Must run before end_round zeroes the row. The join keeps the larger clock in each column, so the
// thread's own clock, already past its arrival, is not set back.
void Detector::acquire(unsigned thread, int barrier) {
  join(clock(thread), barriers_.get() + size_t(barrier) * clocks_.stride(), clocks_.width());
}

void Detector::end_round(int barrier) {
  std::memset(barriers_.get() + size_t(barrier) * clocks_.stride(), 0, clocks_.stride() * sizeof(uint32_t));
  Rounds& r = rounds_[barrier];
  // The swap keeps the finished round for the next round's checks; the older one is then cleared
  // to take new arrivals.
  std::swap(r.now, r.previous);
  std::fill(r.now.begin(), r.now.end(), Arrival{});
}

// Works in two passes: the rows of all lanes in the mask are combined before any is overwritten.
// Mask 0b101 of warp 2 gives threads 64 and 66 the same row, then each ticks so that its later
// work is unknown to the other.
void Detector::exchange(unsigned warp, unsigned mask) {
  uint32_t* all = scratch_.data();
  std::memset(all, 0, clocks_.stride() * sizeof(uint32_t));
  for (unsigned m = mask; m; m &= m - 1) join(all, clock(warp * 32 + __builtin_ctz(m)), clocks_.width());
  for (unsigned m = mask; m; m &= m - 1) {
    const unsigned t = warp * 32 + __builtin_ctz(m);
    std::memcpy(clock(t), all, clocks_.width() * sizeof(uint32_t));
    tick(t);
  }
}

void Detector::proxy_fence(unsigned thread) {
  // Ticking first puts the fence strictly after the writes before it: writes at clock 7 get a
  // fence at 8, while a write after the fence carries 8 itself and needs a later one. It also
  // keeps the list ascending, as the binary search in fenced requires.
  tick(thread);
  fences_[thread].push_back(clock(thread)[thread]);
}

// --- shared memory ---

void Detector::check(bool ok, const Conflict& conflict, Kind kind, Epoch who, uint32_t site) const {
  if (!ok) report_race(conflict, kind, who, site);
}

void Detector::plain(unsigned thread, uint32_t offset, uint32_t size, Kind kind, uint32_t site) {
  Conflict conflict;
  const Epoch who = now(thread);
  check(shadow_.access(offset, size, kind, {who, clock(thread), site}, clocks_, conflict), conflict, kind, who, site);
}

uint32_t Detector::copy_issued(unsigned thread, uint32_t offset, uint32_t site) {
  uint32_t record;
  // Retired records are reused, which bounds the indices by the most copies in flight at once. The
  // record is filled before the shadow is asked, because a race report describes the copy from it.
  if (!free_copies_.empty()) {
    record = free_copies_.back();
    free_copies_.pop_back();
    copies_[record] = {thread, offset, site};
  } else {
    record = uint32_t(copies_.size());
    copies_.push_back({thread, offset, site});
  }
  // The copy may land at once: it must be ordered after everything before its issue. Until its
  // wait, its bytes name it, and any access meeting them is a race.
  Conflict conflict;
  const Epoch pending = make_epoch(kPendingCopyEntity, record);
  if (!shadow_.access(offset, 16, Kind::write, {pending, clock(thread), site}, clocks_, conflict))
    report_race(conflict, Kind::write, pending, site);
  return record;
}

void Detector::copy_landed(unsigned thread, uint32_t record) {
  const Copy& c = copies_[record];
  // It landed by the wait at the latest: later accesses must be ordered after the wait.
  shadow_.land(c.offset, 16, make_epoch(kPendingCopyEntity, record), {now(thread), c.site});
  // Freed only after the landing, since the pending epoch is built from this index and a new copy
  // may take it at once.
  free_copies_.push_back(record);
}

MmaIssue* Detector::mma_issued(unsigned thread, uint32_t index, uint32_t batch, uint32_t site, bool last) {
  const unsigned wg = thread / 128;
  std::vector<MmaIssue>& issuing = issuing_[wg];
  // Indices count on through the block while landed entries are erased from the front: with a base
  // of 5, MMA 6 sits in slot 1.
  const uint32_t slot = index - issuing_base_[wg];
  if (slot == issuing.size()) {
    issuing.push_back({wg, batch, site, std::vector<uint32_t>(clock(thread), clock(thread) + clocks_.width())});
  } else {
    // Lowering each column to the minimum leaves only what every issuer so far knew, since the MMA
    // may start no earlier than its last issue.
    meet(issuing[slot].meet.data(), clock(thread), clocks_.width());
  }
  // The pointer goes into the vector, so it holds only until the next MMA is added or mma_checked
  // erases one.
  return last ? &issuing[slot] : nullptr;
}

// Looks for the writer's first fence after the write and asks whether vc knows it; if not, it
// knows no later one either. With fences at 4 and 9 and vc at 8, a write at clock 3 is fenced, but
// one at 4 needs the fence at 9 and is not. The epoch must name a thread, as it indexes fences_.
bool Detector::fenced(Epoch write, const uint32_t* vc) const {
  const unsigned writer = entity_of(write);
  const std::vector<uint32_t>& fences = fences_[writer];
  const auto first = std::upper_bound(fences.begin(), fences.end(), clock_of(write));
  return first != fences.end() && *first <= vc[writer];
}

void Detector::mma_read(const MmaIssue& mma, uint32_t offset, uint32_t size) {
  Conflict conflict;
  // The batch serves as the clock of the whole warpgroup, so a later write is ordered after this
  // read once its thread knows all four warps' agents to have reached that batch.
  const Epoch who = make_epoch(kGroupEntity + mma.warpgroup, mma.batch);
  if (!shadow_.access(offset, size, Kind::read, {who, mma.meet.data(), mma.site}, clocks_, conflict))
    report_race(conflict, Kind::read, who, mma.site);
  // Being ordered after a write is not enough for operands, so each write found in the range must
  // also be fenced. An epoch of 0 means nobody wrote the byte.
  shadow_.for_each_write(offset, size, [&](const Access& w, uint32_t byte) {
    if (!w.epoch || fenced(w.epoch, mma.meet.data())) return;
    throw Misuse("the warpgroup MMA issued at " + describe_site(mma.site) + " reads " + describe_offset(byte) +
                 ", which " + describe(w.epoch) + " wrote at " + describe_site(w.site) +
                 " through the generic proxy: no fence.proxy.async of that thread after the write is ordered "
                 "before the MMA's issue by every thread of warpgroup " +
                 std::to_string(mma.warpgroup));
  });
}

void Detector::mma_checked(unsigned warpgroup, uint32_t index) {
  // The threads issue in one order, so the oldest MMA is always the first to have all 128.
  if (index != issuing_base_[warpgroup]) throw Misuse("warpgroup MMAs completed their issue out of order");
  // Erasing the front and raising the base go together, or the slots computed in mma_issued would
  // shift.
  issuing_[warpgroup].erase(issuing_[warpgroup].begin());
  ++issuing_base_[warpgroup];
}

void Detector::mma_retired(unsigned thread, uint32_t batch) {
  // Only the column of the thread's own warp rises. Knowledge of the other three warps' agents has
  // to arrive through barriers.
  uint32_t& agent = clock(thread)[clocks_.agent_column(thread / 32)];
  agent = std::max(agent, batch);
  Registers& r = registers_[thread];
  std::erase_if(r.in_flight, [&](const Registers::InFlight& f) { return f.batch <= batch; });
  r.fenced = false;  // the next MMA needs a fence of its own
  r.since_fence.clear();
}

// --- registers ---

void Detector::register_access(unsigned thread, uintptr_t stack_offset, uint32_t size, Kind kind, uint32_t site) {
  Registers& r = registers_[thread];
  // Ranges are half-open, so an access that ends where an operand begins does not touch it. Reads
  // are refused as well as writes.
  for (const Registers::InFlight& f : r.in_flight)
    if (stack_offset < f.hi && stack_offset + size > f.lo)
      throw Misuse(describe(now(thread)) + " " + (kind == Kind::write ? "writes" : "reads") + " the " +
                   (f.accumulators ? "accumulators" : "register operand A") + " of its warpgroup MMA issued at " +
                   describe_site(f.site) + " at " + describe_site(site) +
                   ", before the wait that retires the MMA (wgmma.wait_group)");
  // Kept for mma_registers, which compares these ranges with the registers of a later MMA.
  if (r.fenced) r.since_fence.push_back({stack_offset, stack_offset + size, site});
}

void Detector::warpgroup_fenced(unsigned thread) {
  Registers& r = registers_[thread];
  r.fenced = true;
  // The new fence covers the accesses before it. MMAs in flight stay listed, as only a wait
  // retires them.
  r.since_fence.clear();
}

void Detector::mma_registers(unsigned thread, uintptr_t accumulators, uint32_t accumulator_bytes, uintptr_t operand,
                             uint32_t operand_bytes, uint32_t batch, uint32_t site) {
  Registers& r = registers_[thread];
  auto take = [&](uintptr_t lo, uint32_t bytes, bool is_accumulators) {
    if (!bytes || lo >= kFiberStackSize) return;  // not on the stack: values the compiler passes in registers
    for (const Registers::Access& a : r.since_fence)
      if (a.lo < lo + bytes && a.hi > lo)
        throw Misuse(describe(now(thread)) + " issues the warpgroup MMA at " + describe_site(site) + " on " +
                     (is_accumulators ? "accumulators" : "a register operand A") + " it accessed at " +
                     describe_site(a.site) +
                     " after its last warpgroup fence: registers accessed after wgmma.fence need another fence "
                     "before the MMA");
    // The MMAs of a batch share their accumulators: one entry covers them, up to the last.
    for (Registers::InFlight& f : r.in_flight)
      if (f.lo == lo && f.hi == lo + bytes && f.accumulators == is_accumulators) {
        // Moving the entry to the newer batch keeps the range guarded: if batches 2 and 3 share
        // accumulators, retiring 2 leaves the entry in place until 3 is retired.
        f.batch = batch, f.site = site;
        return;
      }
    r.in_flight.push_back({lo, lo + bytes, batch, site, is_accumulators});
  };
  take(accumulators, accumulator_bytes, true);
  take(operand, operand_bytes, false);
}

// --- reports ---

std::string Detector::describe(Epoch who) const {
  const unsigned entity = entity_of(who);
  // Tested first because this entity, 2047, would also pass the warpgroup test below.
  if (entity == kPendingCopyEntity) {
    const Copy& c = copies_[clock_of(who)];
    return "a cp.async of thread " + std::to_string(c.thread) + " (warp " + std::to_string(c.thread / 32) + ", lane " +
           std::to_string(c.thread % 32) + ")";
  }
  if (entity >= kGroupEntity) {
    const unsigned g = entity - kGroupEntity;
    return "the warpgroup MMAs of warpgroup " + std::to_string(g) + " (threads " + std::to_string(128 * g) + "-" +
           std::to_string(128 * g + 127) + ")";
  }
  return "thread " + std::to_string(entity) + " (warp " + std::to_string(entity / 32) + ", lane " +
         std::to_string(entity % 32) + ")";
}

std::string Detector::describe_block() const {
  return "(" + std::to_string(block_.x) + "," + std::to_string(block_.y) + "," + std::to_string(block_.z) + ")";
}

std::string Detector::describe_offset(uint32_t offset) const {
  return offset >= kStaticBase ? "static __shared__ byte " + std::to_string(offset - kStaticBase)
                               : "dynamic shared memory byte " + std::to_string(offset);
}

void Detector::report_race(const Conflict& conflict, Kind kind, Epoch who, uint32_t site) const {
  const Epoch earlier = conflict.earlier.epoch;
  std::string earlier_text = describe(earlier) + " at " + describe_site(conflict.earlier.site);
  if (entity_of(earlier) == kPendingCopyEntity)
    earlier_text += ", still in flight: no wait of its thread has retired it";
  else if (entity_of(earlier) >= kGroupEntity)
    earlier_text += ", not ordered before it: every thread of that warpgroup must have waited for the MMAs";
  else earlier_text += ", not ordered before it";
  throw Misuse(std::string("race (") + kind_name(conflict.earlier_kind, kind) + ") on " +
               describe_offset(conflict.offset) + " in block " + describe_block() + ":\n    " + verb(kind) + " by " +
               describe(who) + " at " + describe_site(site) + "\n    " + verb(conflict.earlier_kind) + " by " +
               earlier_text);
}

void Detector::report_round(unsigned thread, int barrier, unsigned count, uint32_t site) const {
  const Rounds& r = rounds_[barrier];
  // The check in arrive runs without the mask; it is repeated here to find which warps to name.
  uint32_t unordered = 0;
  ordered_after_previous_round(r, clocks_.row(thread), &unordered);
  std::string earlier;
  for (uint32_t ws = unordered; ws; ws &= ws - 1) {
    // The search from the warp's first lane ends, because a warp's bit is set only when one of its
    // lanes arrived.
    const Arrival* a = &r.previous[32 * unsigned(__builtin_ctz(ws))];
    while (!a->clock) ++a;  // the warp's first lane that arrived
    earlier += "\n    arrival by warp " + std::to_string(__builtin_ctz(ws)) + " at " + describe_site(a->site) +
               " in the previous round, not ordered before it";
  }
  const std::string round = count ? "a round of " + std::to_string(count) + " threads" : "a round of every thread";
  throw Misuse("race on barrier " + std::to_string(barrier) + " (" + round + ") in block " + describe_block() +
               ": the GPU counts the warps that arrive, and may count this one in the previous round\n    arrival by " +
               describe(now(thread)) + " at " + describe_site(site) + earlier);
}

void Detector::outside_window(unsigned thread, ptrdiff_t offset, uint32_t size, Kind kind, uint32_t site) const {
  throw Misuse(describe(now(thread)) + " " + (kind == Kind::write ? "writes" : "reads") + " " + std::to_string(size) +
               (size == 1 ? " byte" : " bytes") + " at dynamic shared memory byte " + std::to_string(offset) + " at " +
               describe_site(site) + ", outside the launch's " + std::to_string(dynamic_size_) +
               " bytes of dynamic shared memory, in block " + describe_block());
}

}  // namespace emu::detail::race
