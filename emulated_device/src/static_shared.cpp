#include "static_shared.h"

// Defined by static_shared_begin.cpp and static_shared_end.cpp, which every program of the
// emulated device links around its kernel sources (emulated_device_kernels in CMake).
extern "C" {
extern thread_local char emu_static_shared_begin[16];
extern thread_local char emu_static_shared_end[16];
}

namespace emu::detail {

StaticSharedWindow static_shared_window() {
  char* begin = emu_static_shared_begin + sizeof emu_static_shared_begin;
  char* end = emu_static_shared_end;
  return {begin, end > begin ? size_t(end - begin) : 0};
}

}  // namespace emu::detail
