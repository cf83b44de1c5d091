// Puts the driver-wide record back the way a freshly loaded image has it, so
// that each test decides the operating mode again.
#pragma once

#include <cstring>

#include "platform/DriverGlobals.h"
#include "platform/Pool.h"

namespace hbxtest {

inline void resetDriverGlobals() {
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

}  // namespace hbxtest
