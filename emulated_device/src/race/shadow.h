// The shadow of a block's shared memory: for every byte, the last write and the reads since it
// that are not ordered after one another, each as an epoch and the site that made it. Most
// accesses cover whole 16-byte chunks (copies, vector stores, MMA operands), so a chunk keeps one
// state until an access covers only part of it; then its bytes get a state each, until an access
// makes them equal again.
//
// Dynamic shared memory is shadowed at its own offsets, static __shared__ storage from
// kStaticBase on, so that one offset names any byte of the block's shared memory.
#pragma once

#include <cstdint>
#include <vector>

#include "clock.h"

namespace emu::detail::race {

constexpr uint32_t kStaticBase = 256 * 1024;  // above the largest dynamic allocation

struct Access {
  Epoch epoch = 0;
  uint32_t site = 0;
  bool operator==(const Access&) const = default;
};

struct Cell {
  Access write;
  Access read;  // a single read, or (entity kReadSetEntity) the index of a read set
  bool operator==(const Cell&) const = default;
};

enum class Kind : uint8_t { read, write };

// Who accesses: the access's own epoch, what it is ordered after, and where it comes from.
struct Accessor {
  Epoch epoch;
  const uint32_t* vc;
  uint32_t site;
};

// The earlier access that an access is not ordered after.
struct Conflict {
  uint32_t offset;
  Access earlier;
  Kind earlier_kind;
};

class Shadow {
 public:
  Shadow();
  ~Shadow();
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;

  // A fresh block: nothing accessed in [0, dynamic_size) and in the static window.
  void reset(uint32_t dynamic_size, uint32_t static_size);

  // Checks the access against the earlier ones and records it. False, with `conflict` filled,
  // when it is not ordered after one of them; the state is then undefined (the launch fails).
  bool access(uint32_t offset, uint32_t size, Kind kind, const Accessor& a, const VectorClocks& clocks,
              Conflict& conflict);

  // Calls f(write, byte offset) for the last write of every byte of the range; once per chunk
  // where the chunk has one state.
  template <class F>
  void for_each_write(uint32_t offset, uint32_t size, F&& f) const;

  // A copy that was in flight has landed: its bytes' write becomes `landed`.
  void land(uint32_t offset, uint32_t size, Epoch pending, const Access& landed);

 private:
  // A read set lists the reads not ordered after one another, up to kNarrowSetLimit of them;
  // beyond, it keeps the latest read of every entity in a slot of its own (empty epochs unused).
  static constexpr size_t kNarrowSetLimit = 16;
  static constexpr size_t kWideSet = kGroupEntity + 8;

  bool check(const Cell& c, uint32_t offset, Kind kind, const Accessor& a, const VectorClocks& clocks,
             Conflict& conflict) const;
  void apply(Cell& c, Kind kind, const Accessor& a, const VectorClocks& clocks);
  void split(uint32_t chunk);
  void try_merge(uint32_t chunk);
  void release_set(Access& read);
  uint32_t new_set();

  Cell* chunks_ = nullptr;  // one per 16 bytes
  Cell* bytes_ = nullptr;   // 16 per chunk, meaningful where the chunk is split
  uint8_t* split_ = nullptr;
  uint32_t dynamic_size_ = 0, static_size_ = 0;
  std::vector<std::vector<Access>> sets_;
  std::vector<uint32_t> free_sets_;
};

template <class F>
void Shadow::for_each_write(uint32_t offset, uint32_t size, F&& f) const {
  const uint32_t end = offset + size;
  for (uint32_t chunk = offset / 16; chunk * 16 < end; ++chunk) {
    if (!split_[chunk]) {
      f(chunks_[chunk].write, chunk * 16 > offset ? chunk * 16 : offset);
      continue;
    }
    const uint32_t lo = chunk * 16 > offset ? chunk * 16 : offset, hi = chunk * 16 + 16 < end ? chunk * 16 + 16 : end;
    for (uint32_t b = lo; b < hi; ++b) f(bytes_[b].write, b);
  }
}

}  // namespace emu::detail::race
