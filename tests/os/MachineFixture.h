// A gtest fixture owning a simulated machine; the test body runs as the
// machine's test thread (PASSIVE_LEVEL, processor 0).
//
// When the test ends, every violation still listed, an unexpected bug check
// and every pool/contiguous allocation the driver still holds fail the test,
// each named (leaks only on a machine that did not stop: a stop cuts
// activities off before they free). A test that provokes a violation or bug check on purpose
// checks it and then calls machine.clearViolations() / machine.clearBugCheck().
// The check runs in the fixture's destructor, after a derived fixture's members
// (which may free driver memory) are gone.
//
// A derived fixture chooses the machine through the constructor:
//   class MyTest : public MachineTest {
//   protected:
//       MyTest() : MachineTest(myConfig()) {}
//   };
#pragma once

#include <gtest/gtest.h>

#include "os/kernel/Machine.h"

class MachineTest : public ::testing::Test {
protected:
    explicit MachineTest(hbxos::MachineConfig config = {}) : machine(std::move(config)) {}

    ~MachineTest() override {
        if (!machine.stopped()) machine.checkLeaks();
        for (const auto& v : machine.violations()) ADD_FAILURE() << "violation [" << v.kind << "] " << v.message;
        if (auto bc = machine.bugCheck()) {
            ADD_FAILURE() << "unexpected bug check 0x" << std::hex << bc->code << " (0x" << bc->parameters[0] << ", 0x"
                          << bc->parameters[1] << ", 0x" << bc->parameters[2] << ", 0x" << bc->parameters[3] << ")";
        }
    }

    hbxos::Machine machine;
};
