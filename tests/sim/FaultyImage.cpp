// Driver images that misbehave in one way each (HBX_FAULT picks which), so
// that hbxsim's machine can be seen to report a run that is not clean.
#include "nt/kernel.h"
#include "nt/storport.h"

namespace {

[[maybe_unused]] void spinForever(PVOID) {
    LARGE_INTEGER second;
    second.QuadPart = -10'000'000;
    for (;;) KeDelayExecutionThread(KernelMode, 0, &second);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS HbxDriverEntry(void*, UNICODE_STRING*) {
#if HBX_FAULT == 1  // the entry fails
    return STATUS_UNSUCCESSFUL;
#elif HBX_FAULT == 2  // the entry bug-checks
    KeBugCheckEx(0xE2, 1, 2, 3, 4);
#elif HBX_FAULT == 3  // pool outlives the driver
    PVOID p = nullptr;
    StorPortAllocatePool(nullptr, 64, 0x6B61654C /* "Leak" */, &p);
    return STATUS_SUCCESS;
#elif HBX_FAULT == 4  // a thread that never stops
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, spinForever, nullptr);
    if (status >= 0) ZwClose(thread);
    return status;
#else
#error HBX_FAULT picks the fault
#endif
}
