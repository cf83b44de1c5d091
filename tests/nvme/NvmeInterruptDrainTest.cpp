// An NVMe child whose messages got no deferred calls (the pool refused their
// array) still serves its interrupts: the interrupt routine only queues the
// port's one drain of every queue, and the entries are taken at
// DISPATCH_LEVEL, never whole queues at the device's IRQL, in each
// interrupt mode.
#include <gtest/gtest.h>

#include "platform/Pool.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

HarnessOptions drainOptions(ULONG mode, ULONG messages) {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.interruptMode = mode;
    o.messages = messages;
    return o;
}

struct DrainCase {
    const char* name;
    ULONG mode;
    ULONG messages;
};

class NvmeInterruptDrain : public NvmeHarness, public ::testing::WithParamInterface<DrainCase> {
protected:
    NvmeInterruptDrain() : NvmeHarness(drainOptions(GetParam().mode, GetParam().messages)) {}
};

TEST_P(NvmeInterruptDrain, WithoutMessageCallsTheQueuesAreDrainedByTheOneDeferredCall) {
    machine.poolFaults().failTag = makePoolTag("dpcb");
    ASSERT_TRUE(bringUp());
    machine.poolFaults().failTag = 0;
    ASSERT_EQ(port()->messageDpcs, nullptr);
    // Reads and writes in turn, several at once, so that entries of
    // different queues and of one queue wait together.
    std::vector<Io> ios;
    for (ULONG i = 0; i < 6; ++i) ios.push_back(makeIo(i % 2 == 0, 8 * i, 8));
    for (Io& io : ios) submit(io);
    ASSERT_TRUE(machine.runUntil([&] {
        for (const Io& io : ios) {
            if (completions(io) == 0) return false;
        }
        return true;
    }, 10'000'000));
    for (Io& io : ios) {
        EXPECT_EQ(completions(io), 1u);
        EXPECT_EQ(SRB_STATUS(io.srb->SrbStatus), SRB_STATUS_SUCCESS);
        freeIo(io);
    }
    EXPECT_EQ(bus().doubleCompletions, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, NvmeInterruptDrain,
                         ::testing::Values(DrainCase{"Msix", ChildInterruptMsix, 5},
                                           DrainCase{"Msi", ChildInterruptMsi, 1},
                                           DrainCase{"Intx", ChildInterruptNone, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
