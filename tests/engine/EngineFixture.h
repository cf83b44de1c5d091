// A simulated machine per test with the driver image's statics back at their
// load-time state: the operating mode undecided, no worker, the engine's
// error-flag word clear and no trace lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/RaidportDouble.h"
#include "os/kernel/Machine.h"

namespace enginetest {

// Decides the mode as the normal instance's entry would (a driver object).
void enterNormal();
// Decides the mode as the crash-dump instance's entry would (no driver
// object) and gives it a dump arena to allocate from.
void enterCrashdump(hbxos::Machine& machine, ULONG arenaBytes = 1 << 20);

class EngineTest : public ::testing::Test {
protected:
    virtual hbxos::MachineConfig machineConfig() { return {}; }
    void SetUp() override;
    void TearDown() override;

    hbxos::Machine& m() { return *machine_; }
    // A port-layer double in the normal instance with its worker started.
    RaidportDouble& startNormal(DwellValues dwell = {});

    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<RaidportDouble> port_;
};

// A machine of the given processors, in system-wide index order.
hbxos::MachineConfig machineWith(const std::vector<hbxos::ProcessorSpec>& processors, uint64_t seed = 1);
// n processors of the given efficiency class, one core each.
std::vector<hbxos::ProcessorSpec> processors(unsigned n, uint8_t efficiencyClass);

}  // namespace enginetest
