// The register window is a 64 GiB address-space reservation, more than
// valgrind's address space manager grants. Under valgrind a smaller
// reservation serves: the NVMe benchmarks map one controller's registers.
// Included by exactly one source of a benchmark program: it defines mmap.
#pragma once

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (RUNNING_ON_VALGRIND && prot == PROT_NONE && length == (size_t{64} << 30)) length = size_t{256} << 20;
    return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
