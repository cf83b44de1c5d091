// A minimal driver image for the loader's tests: it keeps a static of its own
// and calls a platform routine, which resolves against the loading program.
#include "nt/kernel.h"

namespace {
int g_entries = 0;
void* g_driverObject = reinterpret_cast<void*>(1);
KIRQL g_irqlAtEntry = 0xFF;
}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS HbxDriverEntry(void* driverObject, UNICODE_STRING*) {
    ++g_entries;
    g_driverObject = driverObject;
    g_irqlAtEntry = KeGetCurrentIrql();
    return STATUS_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) int testImageEntries() { return g_entries; }
extern "C" __attribute__((visibility("default"))) void* testImageDriverObject() { return g_driverObject; }
extern "C" __attribute__((visibility("default"))) int testImageIrql() { return g_irqlAtEntry; }
