#include "sites.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace emu::detail::race {

namespace {

static_assert(sizeof(std::source_location) == sizeof(uint64_t), "a source location is one pointer");

struct Site {
  std::source_location where;
};

uint64_t key_of(const std::source_location& where) {
  uint64_t key;
  std::memcpy(&key, &where, sizeof key);
  return key;
}

class Registry {
 public:
  uint32_t intern(uint64_t key, const Site& site) {
    std::lock_guard lock(mutex_);
    auto [it, added] = ids_.try_emplace(key, uint32_t(sites_.size() + 1));
    if (added) sites_.push_back(site);
    return it->second;
  }
  Site get(uint32_t id) {
    std::lock_guard lock(mutex_);
    return sites_.at(id - 1);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, uint32_t> ids_;
  std::vector<Site> sites_;
};

Registry& registry() {
  static Registry* r = new Registry;  // used until the process ends
  return *r;
}

// Each host thread remembers the sites it met last: the same few loads and stores repeat.
uint32_t cached(uint64_t key, const Site& site) {
  struct Entry {
    uint64_t key = 0;
    uint32_t id = 0;
  };
  thread_local Entry cache[512];
  Entry& e = cache[(key >> 2 ^ key >> 11) % 512];
  if (e.key != key || !e.id) e = {key, registry().intern(key, site)};
  return e.id;
}

// The innermost "file:line" that addr2line finds for `offset` in `module`, or "" without one.
std::string addr2line(const char* module, uintptr_t offset) {
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char address[32];
  std::snprintf(address, sizeof address, "0x%zx", size_t(offset));
  const char* argv[] = {"addr2line", "-e", module, address, nullptr};
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, "addr2line", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; spawned && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  if (spawned) waitpid(pid, nullptr, 0);
  text = text.substr(0, text.find('\n'));
  text = text.substr(0, text.find(" (discriminator"));
  if (text.starts_with("./")) text = text.substr(2);  // relative to the build's directory
  return text.empty() || text.starts_with("??") ? "" : text;
}

std::string describe_code(const void* return_address) {
  // The call instruction ends where the return address is: its last byte is one before.
  const auto pc = reinterpret_cast<uintptr_t>(return_address) - 1;
  Dl_info info{};
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%zx", size_t(pc));
  if (!dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) return std::string("code at ") + hex;
  const uintptr_t offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
  std::string where = addr2line(info.dli_fname, offset);
  if (where.empty()) where = addr2line("/proc/self/exe", offset);  // the program itself
  std::snprintf(hex, sizeof hex, "0x%zx", size_t(offset));
  return where.empty() ? std::string(info.dli_fname) + "+" + hex : where;
}

}  // namespace

uint32_t site_of(const std::source_location& where) { return cached(key_of(where), Site{where}); }

uint32_t code_site_anchor() { return 0; }

std::string describe_site(uint32_t id) {
  if (!id) return "an unknown site";
  if (id & kCodeSite) {
    // The distance is 31 bits wide, signed.
    const int32_t distance = int32_t(id << 1) >> 1;
    return describe_code(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(&code_site_anchor) + intptr_t(distance)));
  }
  const Site s = registry().get(id);
  return std::string(s.where.file_name()) + ":" + std::to_string(s.where.line());
}

}  // namespace emu::detail::race
