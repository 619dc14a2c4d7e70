/*
 * Turns accesses that lanes report one at a time into totals per site and kind, and those into one
 * line of JSON. A block's counts start with begin, gather through record, mma and collective as
 * its threads run, and close with finish, which must precede merge or instructions still open are
 * missing from the launch. BlockCounts takes no lock; LaunchCounts and the output path each guard
 * their state with a mutex.
 */
#include "counts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <tuple>

#include "../race/sites.h"

namespace emu::detail::profile {

void LineCounts::add(const LineCounts& o) {
  instructions += o.instructions;
  bytes += o.bytes;
  ideal_wavefronts += o.ideal_wavefronts;
  wavefronts += o.wavefronts;
  sectors += o.sectors;
}

// Clearing before the resize rebuilds each warp empty, so no queue or execution count of the
// preceding block carries over. A partial warp gets an entry too: 40 threads make (40 + 31) / 32 =
// 2 warps.
void BlockCounts::begin(unsigned threads) {
  ignored_.clear();
  warps_.clear();
  warps_.resize((threads + 31) / 32);
  lines_.clear();
  mmas_.clear();
  instrumented_ = false;
}

void BlockCounts::record(unsigned thread, unsigned live_lanes, Kind kind, uint32_t site, const LaneRecord& access) {
  Warp& warp = warps_[thread / 32];
  const unsigned lane = thread % 32;
  SiteQueue& q = warp.sites[site_key(site, kind)];
  if (!q.touched) {
    q.touched = true;
    q.kind = kind;
    q.site = site;
    // The stored pointer stays valid while sites grows, because unordered_map does not move its
    // elements on a rehash.
    warp.touched.push_back(&q);
  }
  // executions counts from the last collective point and base is how many instructions have left
  // the front since then, so with base 2 a lane's third execution, number 2, lands at index 0.
  const uint32_t index = q.executions[lane]++ - q.base;
  if (index >= q.pending.size()) q.pending.resize(index + 1);
  Pending& p = q.pending[index];
  p.access[lane] = access;
  p.lanes |= 1u << lane;
  if (p.lanes == live_lanes) {
    cost(q, p);
    p.costed = true;
    // Removal is from the front only, as base can describe just a contiguous run: if instruction 1
    // completes before instruction 0, it stays, marked costed, until 0 completes and both leave.
    while (!q.pending.empty() && q.pending.front().costed) {
      q.pending.pop_front();
      ++q.base;
    }
  }
}

void BlockCounts::cost(const SiteQueue& q, const Pending& p) {
  LaneAccess shared[32], global[32];
  unsigned n = 0;
  uint64_t bytes = 0;
  // Each pass drops the lowest set bit: a mask of 0b1010 visits lane 1, then lane 3, packed into
  // entries 0 and 1 with the lane number kept for the split into phases.
  for (uint32_t m = p.lanes; m; m &= m - 1) {
    const unsigned lane = unsigned(__builtin_ctz(m));
    const LaneRecord& a = p.access[lane];
    shared[n] = {a.shared, uint8_t(lane), a.size};
    global[n] = {a.global, uint8_t(lane), a.size};
    bytes += a.size;
    ++n;
  }
  LineCounts& c = lines_[site_key(q.site, q.kind)];
  ++c.instructions;
  c.bytes += bytes;
  // A copy touches both memories, so it passes this test and the one below, yet its instruction
  // and bytes are counted once.
  if (q.kind != Kind::global) {
    const Wavefronts w = shared_wavefronts(shared, n);
    c.ideal_wavefronts += w.ideal;
    c.wavefronts += w.served;
  }
  if (q.kind == Kind::global || q.kind == Kind::copy) c.sectors += global_sectors(global, n);
}

void BlockCounts::collective(unsigned warp_index) {
  Warp& warp = warps_[warp_index];
  for (SiteQueue* q : warp.touched) {
    for (const Pending& p : q->pending)
      if (!p.costed && p.lanes) cost(*q, p);
    q->pending.clear();
    q->base = 0;
    // The queue itself stays in the map for reuse. The lanes' counts and base must restart
    // together, since resetting one alone would misplace the next access.
    std::fill(std::begin(q->executions), std::end(q->executions), 0u);
    q->touched = false;
  }
  warp.touched.clear();
}

void BlockCounts::finish() {
  for (unsigned w = 0; w < warps_.size(); ++w) collective(w);
}

namespace {

// The core matrices of an operand, eight 16-byte runs each (eight rows of K-major tiles, eight k
// of MN-major ones), are what the MMA reads together: one phase each.
void operand_reads(const MmaShape& s, uint64_t desc, Major major, int mn_count, LineCounts& c) {
  LaneAccess runs[8];
  for (int mn = 0; mn < mn_count; mn += 8)
    for (int k = 0; k < s.k; k += 8) {
      // Accesses of 16 bytes make phases of 8 lanes, so runs 0 to 7 all fall in phase 0 and are
      // priced together. For 64 rows and k = 16 the loops visit 8 * 2 core matrices, 2048 bytes.
      for (int r = 0; r < 8; ++r) {
        const uint32_t offset = major == Major::k ? gmma_operand_offset(desc, major, mn + r, k, 16)
                                                  : gmma_operand_offset(desc, major, mn, k + r, 16);
        runs[r] = {offset, uint8_t(r), 16};
      }
      const Wavefronts w = shared_wavefronts(runs, 8);
      c.bytes += 8 * 16;
      c.ideal_wavefronts += w.ideal;
      c.wavefronts += w.served;
    }
}

}  // namespace

void BlockCounts::mma(const MmaShape& s, uint64_t desc_a, uint64_t desc_b, uint32_t site) {
  ++mmas_[std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) +
          (s.a_in_registers ? " RS" : " SS")];
  LineCounts& c = lines_[site_key(site, Kind::mma)];
  ++c.instructions;
  if (!s.a_in_registers) operand_reads(s, desc_a, s.a_major, s.m, c);
  operand_reads(s, desc_b, s.b_major, s.n, c);
}

// The lock lets blocks on different host threads merge as they end; the sums come out the same in
// whatever order they arrive.
void LaunchCounts::merge(const BlockCounts& block) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, counts] : block.lines()) lines_[key].add(counts);
  for (const auto& [shape, n] : block.mmas()) mmas_[shape] += n;
  instrumented_ = instrumented_ || block.instrumented();
}

namespace {

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::shared: return "shared";
    case Kind::global: return "global";
    case Kind::copy: return "copy";
    case Kind::mma: return "mma";
    case Kind::stmatrix: return "stmatrix";
  }
  return "";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise compare
    // below 0x20 and be dropped like control characters.
    if (uint8_t(ch) < 0x20) continue;
    out += ch;
  }
  return out + "\"";
}

std::string dims(dim3 d) {
  return "[" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + "]";
}

// "file:line" split at its last colon (a site without a line keeps 0), the file relative to the
// repository: call sites passed through the platform layer carry the compiler's full path.
std::pair<std::string, uint64_t> file_and_line(const std::string& where) {
  const size_t colon = where.rfind(':');
  std::string file = where.substr(0, colon);
  if (file.starts_with(EMU_SOURCE_ROOT)) file = file.substr(sizeof EMU_SOURCE_ROOT - 1);
  if (colon == std::string::npos) return {file, 0};
  return {file, std::strtoull(where.c_str() + colon + 1, nullptr, 10)};
}

}  // namespace

std::string LaunchCounts::json(const void* kernel, dim3 grid, dim3 block, size_t dynamic_smem) const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> sites;
  // This makes one entry per key, so a site with two kinds appears twice. where[i++] below relies
  // on both loops walking the unchanged map in the same order, which holding the lock throughout
  // ensures.
  for (const auto& [key, counts] : lines_) sites.push_back(uint32_t(key >> 3));
  const std::vector<std::string> where = race::describe_sites(sites);
  // By file, line and kind: several sites (inlined copies of one line) make one line.
  std::map<std::tuple<std::string, uint64_t, int>, LineCounts> by_line;
  LineCounts shared, global;
  size_t i = 0;
  for (const auto& [key, counts] : lines_) {
    const Kind kind = Kind(key & 7);
    const auto [file, line] = file_and_line(where[i++]);
    by_line[{file, line, int(kind)}].add(counts);
    if (kind != Kind::global) shared.add(counts);
    if (kind == Kind::global || kind == Kind::copy) global.add(counts);
  }
  std::string out = "{\"kernel\": " + quoted(race::describe_function(kernel)) + ", \"grid\": " + dims(grid) +
                    ", \"block\": " + dims(block) + ", \"dynamic_smem\": " + std::to_string(dynamic_smem) +
                    ", \"instrumented\": " + (instrumented_ ? "true" : "false");
  if (instrumented_) {
    out += ", \"shared\": {\"instructions\": " + std::to_string(shared.instructions) +
           ", \"bytes\": " + std::to_string(shared.bytes) +
           ", \"ideal_wavefronts\": " + std::to_string(shared.ideal_wavefronts) +
           ", \"wavefronts\": " + std::to_string(shared.wavefronts) + "}";
    out += ", \"global\": {\"requests\": " + std::to_string(global.instructions) +
           ", \"bytes\": " + std::to_string(global.bytes) + ", \"sectors\": " + std::to_string(global.sectors) + "}";
  }
  out += ", \"mma\": {";
  for (auto it = mmas_.begin(); it != mmas_.end(); ++it)
    out += (it == mmas_.begin() ? "" : ", ") + quoted(it->first) + ": " + std::to_string(it->second);
  out += "}, \"lines\": [";
  for (auto it = by_line.begin(); it != by_line.end(); ++it) {
    const auto& [file, line, kind] = it->first;
    const LineCounts& c = it->second;
    out += std::string(it == by_line.begin() ? "" : ", ") + "{\"file\": " + quoted(file) +
           ", \"line\": " + std::to_string(line) + ", \"kind\": \"" + kind_name(Kind(kind)) +
           "\", \"instructions\": " + std::to_string(c.instructions) + ", \"bytes\": " + std::to_string(c.bytes) +
           ", \"ideal_wavefronts\": " + std::to_string(c.ideal_wavefronts) +
           ", \"wavefronts\": " + std::to_string(c.wavefronts) + ", \"sectors\": " + std::to_string(c.sectors) + "}";
  }
  return out + "]}";
}

namespace {
std::mutex path_mutex;
bool path_set_by_test = false;
std::string path_of_test;
}  // namespace

void set_output_path(const char* path) {
  std::lock_guard lock(path_mutex);
  // The flag, not the path, marks the override, so even an empty path wins over the environment's.
  path_set_by_test = true;
  path_of_test = path ? path : "";
}

std::string output_path() {
  static const std::string from_environment = [] {
    const char* p = std::getenv("EMU_PROFILE");
    return std::string(p ? p : "");
  }();
  std::lock_guard lock(path_mutex);
  return path_set_by_test ? path_of_test : from_environment;
}

void append_line(const char* path, const std::string& line) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // A short write is continued from done; an error drops the rest of the line without reporting it
  // to the caller.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
}

}  // namespace emu::detail::profile
