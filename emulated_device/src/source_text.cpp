/*
 * Shortens source paths by their leading relative steps for "file:line" texts.
 */
#include "source_text.h"

namespace emu::detail {

// Strips every leading "../", then at most one "./": "../../src/a.h" gives "src/a.h".
std::string repository_file(std::string_view file) {
  while (file.starts_with("../")) file.remove_prefix(3);
  if (file.starts_with("./")) file.remove_prefix(2);
  return std::string(file);
}

std::string source_text(const std::source_location& where) {
  return repository_file(where.file_name()) + ":" + std::to_string(where.line());
}

}  // namespace emu::detail
