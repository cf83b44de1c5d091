/*
 * Puts the driver's globals into one of two modes: a driver object with a registry path selects
 * the normal instance, two nulls the crash-dump one.
 */
#include "PlatformFixture.h"

#include <cstring>
#include <string>

#include "platform/Pool.h"
#include "common/DriverGlobalsReset.h"

namespace platformtest {

DRIVER_OBJECT gFakeDriverObject{};

void resetDriverGlobals() {
    hbxtest::resetDriverGlobals();
}

void enterNormal(const char16_t* registryPath) {
    std::u16string path(registryPath);
    UNICODE_STRING s;
    s.Buffer = path.data();
    // A two-character path gives Length 4 and MaximumLength 6.
    s.Length = static_cast<USHORT>(path.size() * 2);
    s.MaximumLength = static_cast<USHORT>(path.size() * 2 + 2);
    initDriverGlobals(getDriverGlobals(), &gFakeDriverObject, &s);
}

void enterCrashdump() { initDriverGlobals(getDriverGlobals(), nullptr, nullptr); }

}  // namespace platformtest
