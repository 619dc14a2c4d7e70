// Checks of the launch layer. Its own assertions state invariants that no argument reaches (the
// entries check every argument first): a failure ends the process. A failed CUDA runtime call
// raises the framework's error, so that one bad call does not take a serving process down.
#pragma once

#include <c10/util/Exception.h>

#include <cstdio>
#include <cstdlib>

#include "vorel_mla/device_checks.h"
#include "vorel_mla/platform/device_runtime.h"

#define VOREL_HOST_ASSERT(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
      std::exit(1);                                                                      \
    }                                                                                    \
  } while (0)

#define VOREL_CUDA_CHECK(call)                                                        \
  do {                                                                                \
    const cudaError_t vorel_status = (call);                                          \
    TORCH_CHECK(vorel_status == cudaSuccess, "CUDA error (", __FILE__, ":", __LINE__, \
                "): ", ::vorel::platform::launch_error_text(vorel_status));           \
  } while (0)
