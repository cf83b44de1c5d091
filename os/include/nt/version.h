// The running system's version, as the kernel answers a driver, declared in our own form.
#pragma once

#include "nt/types.h"

// NTDDI_* values: 0x0A000000 is 10.0; the low word counts later releases of it.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);
BOOLEAN RtlIsServicePackVersionInstalled(ULONG version);

// RtlGetVersion's answer; the caller sets the size to that of the form it passes.
struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* versionInformation);
