// Where accesses come from, interned as small numbers for the shadow: the call sites that the
// platform layer passes through (std::source_location) and the return addresses of the
// compiler's instrumentation of loads and stores, which become file:line only in a report.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

namespace emu::detail::race {

uint32_t site_of(const std::source_location& where);

// Code addresses need no table: a site of code is its distance from this function, which lies in
// the same program as all the code that calls the hooks, with the top bit set.
constexpr uint32_t kCodeSite = 0x80000000u;
uint32_t code_site_anchor();
inline uint32_t site_of_code(const void* return_address) {
  return kCodeSite |
         (uint32_t(reinterpret_cast<uintptr_t>(return_address) - reinterpret_cast<uintptr_t>(&code_site_anchor)) &
          ~kCodeSite);
}

// "file:line" of a site; for code, from the debug information of the module holding it.
std::string describe_site(uint32_t site);
// The same for many sites at once (one look-up per module).
std::vector<std::string> describe_sites(const std::vector<uint32_t>& sites);
// The demangled name of the function at `code`, with its template arguments.
std::string describe_function(const void* code);

}  // namespace emu::detail::race
