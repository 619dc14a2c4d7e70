// Shared helpers of the emulator's tests.
#pragma once

#include <emu/device.h>
#include <emu/runtime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

template <class... P, class... A>
cudaError_t launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t smem, A... args) {
  emu::launch(kernel, grid, block, smem, nullptr, args...);
  return cudaGetLastError();
}

// Launches that fault on purpose leave the process's sticky error behind; clear it.
class EmulatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    emu::testing::clear_sticky_error();
    emu::testing::reset_device_properties();
    emu::testing::set_schedule_seed(0);
  }
};

// The launch's status and what it printed to the standard error stream.
template <class... P, class... A>
std::pair<cudaError_t, std::string> launch_capturing_stderr(void (*kernel)(P...), dim3 grid, dim3 block, A... args) {
  ::testing::internal::CaptureStderr();
  const cudaError_t e = launch(kernel, grid, block, 0, args...);
  return {e, ::testing::internal::GetCapturedStderr()};
}
