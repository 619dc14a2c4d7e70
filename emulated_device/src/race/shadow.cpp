/*
 * Keeps the per-byte record of earlier accesses that a race check compares each new access with.
 * An access walks the 16-byte chunks it touches; for each cell it first compares clocks with the
 * recorded write and reads, and records itself only if no conflict is found. Chunks and single
 * bytes share one pool of read sets, which cells name by index, so each set needs exactly one
 * owning cell. A copy recorded with a pending epoch conflicts with any access until its landing
 * replaces that epoch. The record must be reset before each new block.
 */
#include "shadow.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../static_shared.h"

namespace emu::detail::race {

namespace {

// Zero pages, touched only where a block reaches: most of the byte states are never used.
template <class T>
T* map_zeroed(size_t count) {
  void* p =
      mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("emulated device: cannot map the shared-memory shadow");
    std::abort();
  }
  return static_cast<T*>(p);
}

// The static part is rounded up to whole chunks: a window of 100 bytes gives 112, so the space is
// 262144 + 112 = 262256 bytes.
uint32_t space_size() { return kStaticBase + uint32_t(static_shared_window().size + 15) / 16 * 16; }

}  // namespace

Shadow::Shadow()
    : chunks_(map_zeroed<Cell>(space_size() / 16)),
      bytes_(map_zeroed<Cell>(space_size())),
      split_(map_zeroed<uint8_t>(space_size() / 16)) {}

// The lengths are computed afresh, so the static window must have the same size here as at
// construction.
Shadow::~Shadow() {
  munmap(chunks_, space_size() / 16 * sizeof(Cell));
  munmap(bytes_, space_size() * sizeof(Cell));
  munmap(split_, space_size() / 16);
}

// Sizes round up to chunks, so 100 bytes clear 7 of them. The byte states can stay stale: with the
// split flag at zero they are not read until a split overwrites all 16. Cells past the given sizes
// are not cleared, though the sets they may index are gone, so the sizes must cover what the block
// accesses.
void Shadow::reset(uint32_t dynamic_size, uint32_t static_size) {
  const uint32_t dynamic_chunks = (dynamic_size + 15) / 16, static_chunks = (static_size + 15) / 16;
  std::memset(chunks_, 0, dynamic_chunks * sizeof(Cell));
  std::memset(split_, 0, dynamic_chunks);
  std::memset(chunks_ + kStaticBase / 16, 0, static_chunks * sizeof(Cell));
  std::memset(split_ + kStaticBase / 16, 0, static_chunks);
  sets_.clear();
  free_sets_.clear();
}

bool Shadow::check(const Cell& c, uint32_t offset, Kind kind, const Accessor& a, const VectorClocks& clocks,
                   Conflict& conflict) const {
  const Access& w = c.write;
  // A pending copy conflicts whatever the clocks say, since its bytes may still change.
  if (w.epoch && (entity_of(w.epoch) == kPendingCopyEntity || !clocks.ordered(w.epoch, a.vc))) {
    conflict = {offset, w, Kind::write};
    return false;
  }
  // Two reads never conflict, so a read is done once the write is ordered.
  if (kind == Kind::read || !c.read.epoch) return true;
  if (entity_of(c.read.epoch) != kReadSetEntity) {
    if (clocks.ordered(c.read.epoch, a.vc)) return true;
    conflict = {offset, c.read, Kind::read};
    return false;
  }
  for (const Access& r : sets_[clock_of(c.read.epoch)])
    if (r.epoch && !clocks.ordered(r.epoch, a.vc)) {
      conflict = {offset, r, Kind::read};
      return false;
    }
  return true;
}

void Shadow::apply(Cell& c, Kind kind, const Accessor& a, const VectorClocks& clocks) {
  const Access mine{a.epoch, a.site};
  if (kind == Kind::write) {
    release_set(c.read);
    c.write = mine;
    c.read = {};
    return;
  }
  // A read that the new one is ordered after, or an earlier one of the same entity, needs no
  // keeping: a write ordered after the new read is ordered after it too.
  auto subsumed = [&](const Access& r) {
    return entity_of(r.epoch) == entity_of(mine.epoch) ? clock_of(r.epoch) <= clock_of(mine.epoch)
                                                       : clocks.ordered(r.epoch, a.vc);
  };
  Access& r = c.read;
  if (!r.epoch || (entity_of(r.epoch) != kReadSetEntity && subsumed(r))) {
    r = mine;
    return;
  }
  if (entity_of(r.epoch) != kReadSetEntity) {
    const uint32_t s = new_set();
    sets_[s] = {r, mine};
    r = {make_epoch(kReadSetEntity, s), 0};
    return;
  }
  std::vector<Access>& set = sets_[clock_of(r.epoch)];
  // The size alone marks the wide form, where the entity is the index and a new read replaces that
  // entity's older one.
  if (set.size() == kWideSet) {
    set[entity_of(mine.epoch)] = mine;
    return;
  }
  std::erase_if(set, subsumed);
  set.push_back(mine);
  if (set.size() == 1) {
    // Copied out first, because releasing the set clears the vector it lies in.
    const Access only = set[0];
    release_set(r);
    r = only;
  } else if (set.size() > kNarrowSetLimit) {
    // Many threads reading one byte (a broadcast value): one slot per entity instead, so that a
    // read costs no search.
    std::vector<Access> wide(kWideSet);
    for (const Access& a : set) wide[entity_of(a.epoch)] = a;
    set = std::move(wide);
  }
}

bool Shadow::access(uint32_t offset, uint32_t size, Kind kind, const Accessor& a, const VectorClocks& clocks,
                    Conflict& conflict) {
  const uint32_t end = offset + size;
  // Offset 12 with size 24 ends at 36: chunks 0 and 2 are covered partly and go by bytes, while
  // chunk 1 can keep its single state.
  for (uint32_t chunk = offset / 16; chunk * 16 < end; ++chunk) {
    const uint32_t first = chunk * 16;
    const uint32_t lo = std::max(offset, first), hi = std::min(end, first + 16);
    if (hi - lo == 16 && !split_[chunk]) {
      if (!check(chunks_[chunk], lo, kind, a, clocks, conflict)) return false;
      apply(chunks_[chunk], kind, a, clocks);
      continue;
    }
    if (!split_[chunk]) split(chunk);
    for (uint32_t b = lo; b < hi; ++b) {
      if (!check(bytes_[b], b, kind, a, clocks, conflict)) return false;
      apply(bytes_[b], kind, a, clocks);
    }
    if (hi - lo == 16) try_merge(chunk);
  }
  return true;
}

void Shadow::land(uint32_t offset, uint32_t size, Epoch pending, const Access& landed) {
  const uint32_t end = offset + size;
  for (uint32_t chunk = offset / 16; chunk * 16 < end; ++chunk) {
    if (!split_[chunk]) {
      // Only writes still carrying the pending epoch change; a different write recorded there
      // stays.
      if (chunks_[chunk].write.epoch == pending) chunks_[chunk].write = landed;
      continue;
    }
    const uint32_t lo = std::max(offset, chunk * 16), hi = std::min(end, chunk * 16 + 16);
    for (uint32_t b = lo; b < hi; ++b)
      if (bytes_[b].write.epoch == pending) bytes_[b].write = landed;
  }
}

void Shadow::split(uint32_t chunk) {
  const Cell whole = chunks_[chunk];
  Cell* bytes = bytes_ + size_t(chunk) * 16;
  for (int i = 0; i < 16; ++i) bytes[i] = whole;
  if (entity_of(whole.read.epoch) == kReadSetEntity)
    for (int i = 1; i < 16; ++i) {
      // Byte 0 keeps the original set and the other 15 get copies, so that releasing one byte's
      // set leaves the others intact. The new set is made before either element is indexed, as
      // growing the pool can move them.
      const uint32_t s = new_set();
      sets_[s] = sets_[clock_of(whole.read.epoch)];
      bytes[i].read.epoch = make_epoch(kReadSetEntity, s);
    }
  split_[chunk] = 1;
}

void Shadow::try_merge(uint32_t chunk) {
  const Cell* bytes = bytes_ + size_t(chunk) * 16;
  if (entity_of(bytes[0].read.epoch) == kReadSetEntity) return;  // each byte owns its set
  for (int i = 1; i < 16; ++i)
    if (!(bytes[i] == bytes[0])) return;
  chunks_[chunk] = bytes[0];
  split_[chunk] = 0;
}

uint32_t Shadow::new_set() {
  if (!free_sets_.empty()) {
    const uint32_t s = free_sets_.back();
    free_sets_.pop_back();
    return s;
  }
  // The index is stored in the clock part of an epoch, so it may not exceed kMaxClock.
  if (sets_.size() > kMaxClock) {
    std::fputs("emulated device: the race detector's read sets overflow\n", stderr);
    std::abort();
  }
  sets_.emplace_back();
  return uint32_t(sets_.size() - 1);
}

void Shadow::release_set(Access& read) {
  if (entity_of(read.epoch) != kReadSetEntity) return;
  const uint32_t s = clock_of(read.epoch);
  sets_[s].clear();
  free_sets_.push_back(s);
  read = {};
}

}  // namespace emu::detail::race
