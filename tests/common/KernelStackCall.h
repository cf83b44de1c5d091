// The driver's entry called from a test as the system calls it: on the test
// thread's kernel stack (the kernel's size, a guard, the stack budget), not on
// the host's own, so that its depth is measured and bounded like every other
// call into the driver.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "os/kernel/Machine.h"
#include "volport/DriverEntry.h"

namespace kernelstack {

inline NTSTATUS driverEntry(void* driverObject, UNICODE_STRING* registryPath) {
    hbxos::Machine* m = hbxos::Machine::current();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m == nullptr) {
        // Also linked into the fuzzers, which have no test framework: stop loudly.
        std::fprintf(stderr, "the driver's entry was called with no machine to run it on\n");
        std::abort();
    }
    m->callOnKernelStack([&] { status = volport::DriverEntry(driverObject, registryPath); });
    return status;
}

}  // namespace kernelstack
