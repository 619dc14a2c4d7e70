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

// What addr2line finds in `module` for each of `offsets`, in one run: the innermost "file:line",
// or with `functions` the demangled name of the function holding it; "" where it finds nothing.
std::vector<std::string> addr2line(const char* module, const std::vector<uintptr_t>& offsets, bool functions = false) {
  std::vector<std::string> found(offsets.size());
  int out[2];
  if (offsets.empty() || pipe(out) != 0) return found;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"addr2line", functions ? "-fCe" : "-e", module};
  char address[32];
  for (uintptr_t offset : offsets) {
    std::snprintf(address, sizeof address, "0x%zx", size_t(offset));
    args.push_back(address);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  if (spawned) waitpid(pid, nullptr, 0);
  // One line per address ("file:line"), or two with the function name first.
  size_t at = 0;
  for (size_t i = 0; i < offsets.size() && at < text.size(); ++i) {
    for (int line = 0; line < (functions ? 2 : 1) && at < text.size(); ++line) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(at, end - at);
      at = end + 1;
      if (line != 0) continue;
      item = item.substr(0, item.find(" (discriminator"));
      if (item.starts_with("./")) item = item.substr(2);  // relative to the build's directory
      if (!item.empty() && !item.starts_with("??")) found[i] = item;
    }
  }
  return found;
}

// Where code lies: its module and the offset in it.
struct CodeAddress {
  const char* module = nullptr;
  uintptr_t offset = 0;
};

CodeAddress locate(uintptr_t pc) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) return {nullptr, pc};
  return {info.dli_fname, pc - reinterpret_cast<uintptr_t>(info.dli_fbase)};
}

std::string hex(uintptr_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%zx", size_t(v));
  return text;
}

// What addr2line finds for each code address, looking in the program itself where the module
// holding it has nothing; "" where neither has it.
std::vector<std::string> describe_code(const std::vector<uintptr_t>& pcs, bool functions) {
  std::vector<std::string> found(pcs.size());
  std::unordered_map<std::string, std::vector<size_t>> by_module;
  std::vector<CodeAddress> where(pcs.size());
  for (size_t i = 0; i < pcs.size(); ++i) {
    where[i] = locate(pcs[i]);
    if (where[i].module) by_module[where[i].module].push_back(i);
  }
  for (const char* module : {static_cast<const char*>(nullptr), "/proc/self/exe"})
    for (auto& [name, indices] : by_module) {
      std::vector<uintptr_t> offsets;
      std::vector<size_t> missing;
      for (size_t i : indices)
        if (found[i].empty()) offsets.push_back(where[i].offset), missing.push_back(i);
      const std::vector<std::string> lines = addr2line(module ? module : name.c_str(), offsets, functions);
      for (size_t j = 0; j < missing.size(); ++j) found[missing[j]] = lines[j];
    }
  return found;
}

// The return address of a call: the call instruction's last byte is one before it.
uintptr_t code_of_site(uint32_t id) {
  const int32_t distance = int32_t(id << 1) >> 1;  // 31 bits wide, signed
  return reinterpret_cast<uintptr_t>(&code_site_anchor) + uintptr_t(intptr_t(distance)) - 1;
}

std::string code_fallback(uintptr_t pc) {
  const CodeAddress at = locate(pc);
  return at.module ? std::string(at.module) + "+" + hex(at.offset) : "code at " + hex(pc);
}

}  // namespace

uint32_t site_of(const std::source_location& where) { return cached(key_of(where), Site{where}); }

uint32_t code_site_anchor() { return 0; }

std::string describe_site(uint32_t id) { return describe_sites({id})[0]; }

std::vector<std::string> describe_sites(const std::vector<uint32_t>& ids) {
  std::vector<std::string> out(ids.size());
  std::vector<uintptr_t> pcs;
  std::vector<size_t> code;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i]) {
      out[i] = "an unknown site";
    } else if (ids[i] & kCodeSite) {
      pcs.push_back(code_of_site(ids[i]));
      code.push_back(i);
    } else {
      const Site s = registry().get(ids[i]);
      out[i] = std::string(s.where.file_name()) + ":" + std::to_string(s.where.line());
    }
  }
  const std::vector<std::string> lines = describe_code(pcs, false);
  for (size_t j = 0; j < code.size(); ++j) out[code[j]] = lines[j].empty() ? code_fallback(pcs[j]) : lines[j];
  return out;
}

std::string describe_function(const void* code) {
  const auto pc = reinterpret_cast<uintptr_t>(code);
  const std::string name = describe_code({pc}, true)[0];
  return name.empty() ? code_fallback(pc) : name;
}

}  // namespace emu::detail::race
