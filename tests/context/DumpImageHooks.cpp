// Test entry points of a driver image copy used as the crash-dump instance:
// what the dump port's find-adapter call and the instance's code would do,
// reachable from the test through the copy's exported symbols.
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "volport/DumpVolume.h"

namespace {
constexpr GUID kHookTraceGuid = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
}

extern "C" __attribute__((visibility("default"))) void* ContextDumpFindAdapter(void* hwDeviceExtension,
                                                                               PORT_CONFIGURATION_INFORMATION* config) {
    volport::prepareDumpInstanceContexts(config);
    return PlatformContext::acquire(hwDeviceExtension, config, "VolPort");
}

extern "C" __attribute__((visibility("default"))) void* ContextDumpAllocate(void* context, ULONG bytes) {
    return allocatePool(&static_cast<PlatformContext*>(context)->poolOwner, bytes, makePoolTag("test"));
}

extern "C" __attribute__((visibility("default"))) void ContextDumpTrace(UCHAR level, const char* text) {
    traceLine(level, kHookTraceGuid, 77, "%s", text);
}

extern "C" __attribute__((visibility("default"))) ULONG ContextDumpMode() {
    return static_cast<ULONG>(getDriverGlobals()->operatingMode);
}

extern "C" __attribute__((visibility("default"))) UCHAR* ContextDumpUserSlot(void* context, void* hwDeviceExtension) {
    ULONG size = 0;
    return PlatformContext::getUserDumpSlot(static_cast<PlatformContext*>(context), hwDeviceExtension, &size);
}

extern "C" __attribute__((visibility("default"))) void ContextDumpRelease(void* hwDeviceExtension) {
    PlatformContext::release(hwDeviceExtension);
}
