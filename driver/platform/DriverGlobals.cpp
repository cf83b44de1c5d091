#include "platform/DriverGlobals.h"

#include <new>
#include <string.h>

#include "nt/kernel.h"
#include "nt/storport.h"
#include "platform/OsServices.h"

// Set up at load time, not on first use: every layer asks for the mode on the
// I/O path, so the accessor is inline and has no first-use branch to take.
constinit DriverGlobals gDriverGlobalsRecord = {
    OperatingMode::Uninitialized, nullptr, {0, 0, gDriverGlobalsRecord.registryPathBuffer}, {}, 0, 0};

namespace {

// One static home for whichever services are installed: they are switched in
// place and never freed.
constexpr size_t kOsServicesBytes = sizeof(NormalOsServices) > sizeof(CrashdumpOsServices)
                                        ? sizeof(NormalOsServices)
                                        : sizeof(CrashdumpOsServices);
alignas(alignof(CrashdumpOsServices)) unsigned char gOsServicesStorage[kOsServicesBytes];

}  // namespace

OsServices* gOsServices = nullptr;

namespace {

WCHAR gMiniNtKeyName[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\MiniNT";

bool probeWinPe() {
    UNICODE_STRING name;
    name.Buffer = gMiniNtKeyName;
    name.Length = static_cast<USHORT>(sizeof(gMiniNtKeyName) - sizeof(WCHAR));
    name.MaximumLength = static_cast<USHORT>(sizeof(gMiniNtKeyName));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        return false;
    }
    ZwClose(key);
    return true;
}

// The path comes from the loader; a path longer than the record's buffer is
// cut to what fits so the counted string never claims more than it holds.
void copyRegistryPath(DriverGlobals* globals, const UNICODE_STRING* path) {
    UNICODE_STRING& copy = globals->registryPath;
    copy.Buffer = globals->registryPathBuffer;
    if (path == nullptr || path->Buffer == nullptr) {
        copy.Length = 0;
        copy.MaximumLength = 0;
        return;
    }
    ULONG length = path->Length & ~1u;
    if (length > kRegistryPathBufferBytes) {
        length = kRegistryPathBufferBytes;
    }
    ULONG maximum = path->MaximumLength;
    if (maximum < length) {
        maximum = length;
    }
    if (maximum > kRegistryPathBufferBytes) {
        maximum = kRegistryPathBufferBytes;
    }
    memcpy(globals->registryPathBuffer, path->Buffer, length);
    copy.Length = static_cast<USHORT>(length);
    copy.MaximumLength = static_cast<USHORT>(maximum);
}

}  // namespace

const char* operatingModeName(OperatingMode mode) {
    switch (mode) {
        case OperatingMode::Uninitialized:
            return "Uninitialized";
        case OperatingMode::Normal:
            return "Normal";
        case OperatingMode::Safe:
            return "Safe";
        case OperatingMode::CrashdumpHibernate:
            return "CrashdumpHibernate";
    }
    return "Uninitialized";
}

void initDriverGlobals(DriverGlobals* globals, void* driverObject, const UNICODE_STRING* registryPath) {
    ++globals->initCallCount;
    if (globals->operatingMode != OperatingMode::Uninitialized) {
        return;
    }
    if (driverObject == nullptr) {
        globals->operatingMode = OperatingMode::CrashdumpHibernate;
        selectOsServices(1);
        return;
    }
    globals->operatingMode = OperatingMode::Normal;
    selectOsServices(0);
    if (InitSafeBootMode != 0) {
        globals->operatingMode = OperatingMode::Safe;
    }
    globals->driverObject = driverObject;
    copyRegistryPath(globals, registryPath);
    globals->winPe = probeWinPe() ? 1 : 0;
}

void selectOsServices(ULONG kind) {
    if (kind == 0) {
        gOsServices = new (gOsServicesStorage) NormalOsServices();
    } else if (kind == 1) {
        CrashdumpOsServices* services = new (gOsServicesStorage) CrashdumpOsServices();
        services->calibrate();
        gOsServices = services;
    }
}

LONG64 getUnixTimeMs() {
    constexpr LONG64 kMs1601To1970 = 11644473600000LL;
    LARGE_INTEGER now;
    StorPortQuerySystemTime(&now);
    return now.QuadPart / 10000 - kMs1601To1970;
}
