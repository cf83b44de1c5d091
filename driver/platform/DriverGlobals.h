// The few values that every layer of the image shares, and the decision,
// taken once at driver entry, whether this image is the normal instance or
// the crash-dump/hibernation instance.
#pragma once

#include "nt/types.h"

enum class OperatingMode : ULONG {
    Uninitialized = 0,
    Normal = 1,
    Safe = 2,  // normal services; other layers test it
    CrashdumpHibernate = 3,
};

// The text traced for a mode.
const char* operatingModeName(OperatingMode mode);

constexpr ULONG kRegistryPathBufferBytes = 256;

struct DriverGlobals {
    OperatingMode operatingMode;
    void* driverObject;  // null in the crash-dump instance
    UNICODE_STRING registryPath;  // Buffer always points at registryPathBuffer
    WCHAR registryPathBuffer[kRegistryPathBufferBytes / sizeof(WCHAR)];
    UCHAR initCallCount;
    UCHAR winPe;  // the preinstallation environment is running
};
static_assert(sizeof(DriverGlobals::registryPathBuffer) == kRegistryPathBufferBytes);

extern DriverGlobals gDriverGlobalsRecord;
inline DriverGlobals* getDriverGlobals() { return &gDriverGlobalsRecord; }

// Called by each layer's entry; only the first call on an undecided record decides.
void initDriverGlobals(DriverGlobals* globals, void* driverObject, const UNICODE_STRING* registryPath);

// 0 installs the normal services, 1 the crash-dump services; anything else is ignored.
void selectOsServices(ULONG kind);

// Milliseconds since 1970-01-01 UTC.
LONG64 getUnixTimeMs();

inline OperatingMode operatingMode() { return getDriverGlobals()->operatingMode; }
inline bool isCrashdumpMode() { return operatingMode() == OperatingMode::CrashdumpHibernate; }
