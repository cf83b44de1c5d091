// A simulated machine per test plus the driver image's statics brought back to
// their load-time state, so each test decides the operating mode afresh.
#pragma once

#include <gtest/gtest.h>

#include "os/MachineFixture.h"
#include "nt/irp.h"
#include "platform/DriverGlobals.h"

namespace platformtest {

// Brings the driver-wide record (and the dump arena) back to what a freshly
// loaded image has.
void resetDriverGlobals();

// Decides the mode as the normal instance's entry would.
void enterNormal(const char16_t* registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol");
// Decides the mode as the crash-dump instance's entry would.
void enterCrashdump();

// A stand-in DRIVER_OBJECT: the driver keeps its address and sets its unload routine.
extern DRIVER_OBJECT gFakeDriverObject;

class PlatformTest : public MachineTest {
protected:
    explicit PlatformTest(hbxos::MachineConfig config = {}) : MachineTest(std::move(config)) { resetDriverGlobals(); }
    ~PlatformTest() override { resetDriverGlobals(); }

    hbxos::Machine& m() { return machine; }
};

}  // namespace platformtest
