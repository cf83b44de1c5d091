// A simulated machine with one adapter, its pool owner and timer list, and
// the driver image's globals in the chosen operating mode.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/MachineFixture.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformTimer.h"
#include "platform/Pool.h"
#include "common/DriverGlobalsReset.h"

namespace services_test {

inline int gDriverObject;

// The driver-wide record as a freshly loaded image has it, then decided.
inline void enterMode(OperatingMode mode) {
    hbxtest::resetDriverGlobals();
    DriverGlobals* g = getDriverGlobals();
    if (mode == OperatingMode::Uninitialized) return;
    if (mode == OperatingMode::CrashdumpHibernate) {
        initDriverGlobals(g, nullptr, nullptr);
        return;
    }
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol";
    UNICODE_STRING s{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2 + 2), path.data()};
    initDriverGlobals(g, &gDriverObject, &s);
    g->operatingMode = mode;  // Safe is decided by the boot; tests pick it directly
}

class ServicesTest : public MachineTest {
protected:
    explicit ServicesTest(hbxos::MachineConfig config = {}, OperatingMode mode = OperatingMode::Normal)
        : MachineTest(std::move(config)) {
        enterMode(mode);
        adapter = machine.createAdapter(4096);
        owner.bytesAllocated = 0;
        owner.hwDeviceExtension = adapter;
        timers.init(adapter);
        registerTimerListExtension(&timers, adapter);
    }
    ~ServicesTest() override {
        unregisterTimerListExtension(adapter);
        enterMode(OperatingMode::Uninitialized);
    }

    // Runs what is due up to t milliseconds of virtual time from now.
    void advanceMs(int64_t ms) { machine.advance(ms * 10000); }

    void* adapter = nullptr;
    PoolOwner owner{};
    PlatformTimerList timers{};
};

}  // namespace services_test
