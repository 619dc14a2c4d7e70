// Source files as the emulator's reports name them: relative to the repository. The compilers
// are told to name them so (-fmacro-prefix-map, -fdebug-prefix-map), but where ccache's base
// directory (CCACHE_BASEDIR) has rewritten a source's path relative to the build directory the
// name begins with "../", and ccache shares such objects between builds, since the prefix maps
// stay out of its hash.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace emu::detail {

std::string repository_file(std::string_view file);

// "file:line" of a call site.
std::string source_text(const std::source_location& where);

}  // namespace emu::detail
