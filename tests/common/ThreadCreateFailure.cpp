/*
 * Uses the linker's --wrap option to put a counting function in front of PsCreateSystemThread,
 * which either returns the armed status or forwards the arguments to the real routine.
 */
#include "common/ThreadCreateFailure.h"

namespace testing_threads {
NTSTATUS gThreadCreateFailure = STATUS_SUCCESS;
int gThreadCreateCalls = 0;
}  // namespace testing_threads

// PsCreateSystemThread as the product sees it.
extern "C" NTSTATUS __real__Z20PsCreateSystemThreadPPvjP17OBJECT_ATTRIBUTESS_S_PFvS_ES_(
    HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, HANDLE, PVOID, PKSTART_ROUTINE, PVOID);
extern "C" NTSTATUS __wrap__Z20PsCreateSystemThreadPPvjP17OBJECT_ATTRIBUTESS_S_PFvS_ES_(
    HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, HANDLE process, PVOID clientId,
    PKSTART_ROUTINE routine, PVOID context) {
    using namespace testing_threads;
    ++gThreadCreateCalls;
    // The armed status stays until a test resets it, and a refused call returns without touching
    // the handle.
    if (gThreadCreateFailure != STATUS_SUCCESS) {
        return gThreadCreateFailure;
    }
    return __real__Z20PsCreateSystemThreadPPvjP17OBJECT_ATTRIBUTESS_S_PFvS_ES_(handle, access, attributes, process,
                                                                                  clientId, routine, context);
}
