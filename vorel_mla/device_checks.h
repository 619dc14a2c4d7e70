// Checks inside kernels. A failed one prints its fixed text through the device's formatted
// output and traps, which aborts the kernel and leaves its error for later runtime calls; on the
// emulated device the call that launched it raises that text. The text is the whole format string
// (file, line and what failed pasted together), so the kernel keeps no argument buffer on a stack.
#pragma once

#include "vorel_mla/platform/device_runtime.h"

#define VOREL_STRINGIZE_(x) #x
#define VOREL_STRINGIZE(x) VOREL_STRINGIZE_(x)

namespace vorel {
// A device assertion's text is a format string: it must not hold a conversion.
__host__ __device__ constexpr bool plain_text(const char* text) {
  for (; *text; ++text)
    if (*text == '%') return false;
  return true;
}
}  // namespace vorel

// `what` says what is inconsistent; VOREL_DEVICE_ASSERT quotes the condition; `fail` is
// VOREL_DEVICE_FAIL or VOREL_DEVICE_TRAP.
#define VOREL_DEVICE_CHECK_AS(fail, cond, what)                                                     \
  do {                                                                                              \
    static_assert(::vorel::plain_text(what), "a device assertion's text must not hold a %");        \
    if (!(cond)) fail("Assertion failed (" __FILE__ ":" VOREL_STRINGIZE(__LINE__) "): " what "\n"); \
  } while (0)

#define VOREL_DEVICE_CHECK(cond, what) VOREL_DEVICE_CHECK_AS(VOREL_DEVICE_FAIL, cond, what)
#define VOREL_DEVICE_ASSERT(cond) VOREL_DEVICE_CHECK(cond, #cond)
// A check in a kernel with warpgroup MMAs, which must call no function: on the GPU it traps
// without printing.
#define VOREL_MMA_KERNEL_CHECK(cond, what) VOREL_DEVICE_CHECK_AS(VOREL_DEVICE_TRAP, cond, what)
