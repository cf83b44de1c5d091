#include "PlatformFixture.h"

#include <cstring>
#include <string>

#include "platform/Pool.h"

namespace platformtest {

int gFakeDriverObject;

void resetDriverGlobals() {
    DriverGlobals* g = getDriverGlobals();
    g->operatingMode = OperatingMode::Uninitialized;
    g->driverObject = nullptr;
    std::memset(g->registryPathBuffer, 0, sizeof(g->registryPathBuffer));
    g->registryPath.Length = 0;
    g->registryPath.MaximumLength = 0;
    g->registryPath.Buffer = g->registryPathBuffer;
    g->initCallCount = 0;
    g->winPe = 0;
    setDumpArena(nullptr, 0);
}

void enterNormal(const char16_t* registryPath) {
    std::u16string path(registryPath);
    UNICODE_STRING s;
    s.Buffer = path.data();
    s.Length = static_cast<USHORT>(path.size() * 2);
    s.MaximumLength = static_cast<USHORT>(path.size() * 2 + 2);
    initDriverGlobals(getDriverGlobals(), &gFakeDriverObject, &s);
}

void enterCrashdump() { initDriverGlobals(getDriverGlobals(), nullptr, nullptr); }

}  // namespace platformtest
