// Failures of the launch layer end the process: the caller cannot recover a half-queued
// decode step. The messages name the source file and line of the check.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vorel_mla/platform/device_runtime.h"

#define VOREL_HOST_ASSERT(cond)                                                           \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
      std::exit(1);                                                                       \
    }                                                                                     \
  } while (0)

#define VOREL_CUDA_CHECK(call)                                                                  \
  do {                                                                                          \
    const cudaError_t vorel_status = (call);                                                    \
    if (vorel_status != cudaSuccess) {                                                          \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,                      \
                   cudaGetErrorString(vorel_status));                                           \
      std::exit(1);                                                                             \
    }                                                                                           \
  } while (0)

// Inside kernels: the message goes through the device's formatted output, then the trap
// aborts the kernel and leaves its error for later runtime calls.
#define VOREL_DEVICE_ASSERT(cond)                                                     \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond);            \
      __trap();                                                                       \
    }                                                                                 \
  } while (0)
