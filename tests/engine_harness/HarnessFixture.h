// A simulated machine per test with the driver image's statics at their
// load-time state and an engine harness on demand. At the end of a test the
// harness goes first; then the machine must hold no pool and have seen no
// violation.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine_harness/EngineHarness.h"
#include "os/kernel/Machine.h"

namespace enginetest {

class HarnessTest : public ::testing::Test {
protected:
    virtual hbxos::MachineConfig machineConfig() { return {}; }
    void SetUp() override;
    void TearDown() override;

    hbxos::Machine& m() { return *machine_; }
    // The harness, built with the options on first use.
    EngineHarness& harness(const HarnessOptions& options = {});
    // createRaidQob, completeInit and the worker; fails the test without an engine.
    RaidQob& startEngine(const HarnessOptions& options = {});
    // The power goes, the harness with it, and a new one (not started) gets
    // the same drives with their media, as after a restart.
    void newHarnessOnSameMedia();

    // A failed engine check has set its bit since the test began.
    static bool aborted();
    static void clearAbort();

    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<EngineHarness> harness_;
};

// The driver image's statics as a freshly loaded image has them.
void resetImageStatics();

}  // namespace enginetest
