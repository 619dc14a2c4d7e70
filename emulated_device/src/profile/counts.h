// The counting mode: every memory access of a launch, grouped into the warp instructions it
// belongs to and costed as the GPU serves it, per source line.
//
// A warp instruction is the k-th execution of one site by each lane of a warp since the warp's
// last collective point (a barrier or warp collective the whole warp takes part in): at such a
// point every lane has made its accesses before it and none after it, so the pairing restarts
// there. An instruction is costed once every live lane of its warp has made its access, or at
// the next collective point with the lanes it has.
#pragma once

#include <emu/hopper.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cost.h"

namespace emu::detail::profile {

enum class Kind : uint8_t { shared, global, copy, mma, stmatrix };

struct LineCounts {
  uint64_t instructions = 0, bytes = 0, ideal_wavefronts = 0, wavefronts = 0, sectors = 0;
  void add(const LineCounts& o);
};

// Per (site, kind): sites are the race detector's (race/sites.h).
using SiteCounts = std::unordered_map<uint64_t, LineCounts>;
inline uint64_t site_key(uint32_t site, Kind kind) { return uint64_t(site) << 3 | uint64_t(kind); }

// One lane's access of a warp instruction: its shared-memory offset and its global address, each
// where the kind has one.
struct LaneRecord {
  uint64_t shared, global;
  uint8_t size;
};

// The counts of one block while it runs.
class BlockCounts {
 public:
  void begin(unsigned threads);
  // Memory that kernel code reads but the GPU keeps elsewhere, uncounted: the launch's argument
  // record (constant memory) and the emulator's own thread and block records (the special
  // registers threadIdx, blockIdx and the shared window's base).
  void ignore(const void* p, size_t bytes) { ignored_.push_back({static_cast<const char*>(p), bytes}); }
  bool ignored(const char* p) const {
    for (const auto& [begin, bytes] : ignored_)
      if (size_t(p - begin) < bytes) return true;
    return false;
  }
  // The k-th execution of a site of this kind by `thread`: its part of a warp instruction.
  void record(unsigned thread, unsigned live_lanes, Kind kind, uint32_t site, const LaneRecord& access);
  // A warpgroup MMA, costed when its last thread issues it.
  void mma(const MmaShape& shape, uint64_t desc_a, uint64_t desc_b, uint32_t site);
  // Every lane of the warp has reached a collective point.
  void collective(unsigned warp);
  // Instrumented code ran in the block.
  void saw_instrumented_code() { instrumented_ = true; }

  bool instrumented() const { return instrumented_; }
  const SiteCounts& lines() const { return lines_; }
  const std::map<std::string, uint64_t>& mmas() const { return mmas_; }
  // Costs what is still open: the block has ended.
  void finish();

 private:
  struct Pending {
    uint32_t lanes = 0;
    bool costed = false;
    LaneRecord access[32];
  };
  struct SiteQueue {
    Kind kind;
    uint32_t site;
    uint32_t executions[32] = {};
    uint32_t base = 0;  // execution number of pending.front()
    std::deque<Pending> pending;
    bool touched = false;
  };
  struct Warp {
    std::unordered_map<uint64_t, SiteQueue> sites;
    std::vector<SiteQueue*> touched;
  };

  void cost(const SiteQueue& q, const Pending& p);

  std::vector<Warp> warps_;
  SiteCounts lines_;
  std::map<std::string, uint64_t> mmas_;
  bool instrumented_ = false;
  std::vector<std::pair<const char*, size_t>> ignored_;
};

// The counts of one launch: its blocks' counts, merged as they end, and its JSON line.
class LaunchCounts {
 public:
  void merge(const BlockCounts& block);
  // The launch's line of the counting mode's output (without the newline).
  std::string json(const void* kernel, dim3 grid, dim3 block, size_t dynamic_smem) const;

 private:
  mutable std::mutex mutex_;
  SiteCounts lines_;
  std::map<std::string, uint64_t> mmas_;
  bool instrumented_ = false;
};

// The file the counts go to: EMU_PROFILE, read once, unless a test set another; empty when off.
std::string output_path();
void set_output_path(const char* path);  // null: off
// Appends one line to the output in one write, so that processes can share the file.
void append_line(const char* path, const std::string& line);

}  // namespace emu::detail::profile
