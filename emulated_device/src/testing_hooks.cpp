// C entry points of the test hooks, so that tests in other languages (ctypes) reach them in a
// module that embeds the emulated device.
#include <emu/runtime.h>

#define EMU_EXPORT extern "C" __attribute__((visibility("default")))

EMU_EXPORT void emu_testing_set_device_properties(int major, int minor, int multiprocessors) {
  emu::testing::set_device_properties(major, minor, multiprocessors);
}

EMU_EXPORT void emu_testing_reset_device_properties() { emu::testing::reset_device_properties(); }

EMU_EXPORT void emu_testing_set_schedule_seed(unsigned long long seed) { emu::testing::set_schedule_seed(seed); }

EMU_EXPORT int emu_testing_race_checking() { return emu::testing::race_checking(); }

EMU_EXPORT void emu_testing_clear_sticky_error() { emu::testing::clear_sticky_error(); }

EMU_EXPORT void emu_testing_set_profile_path(const char* path) { emu::testing::set_profile_path(path); }
