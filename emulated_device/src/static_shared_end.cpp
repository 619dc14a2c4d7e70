// Linked after the kernel sources: the end of their static __shared__ storage.
extern "C" {
alignas(16) thread_local char emu_static_shared_end[16];
}
