// Linked before the kernel sources: the start of their static __shared__ storage.
extern "C" {
alignas(16) thread_local char emu_static_shared_begin[16];
}
