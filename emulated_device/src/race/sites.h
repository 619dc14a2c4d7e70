// Where accesses come from, interned as small numbers for the shadow: the call sites that the
// platform layer passes through (std::source_location) and the return addresses of the
// compiler's instrumentation of loads and stores, which become file:line only in a report.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

namespace emu::detail::race {

uint32_t site_of(const std::source_location& where);
uint32_t site_of_code(const void* return_address);

// "file:line" of a site; for code, from the debug information of the module holding it.
std::string describe_site(uint32_t site);

}  // namespace emu::detail::race
