// Bring-up of the NVMe child against the controller model: the register
// waits, the admin queue registers, the queue and message plan, the
// namespaces and the failures that end in Failed with a bus change.
#include <gtest/gtest.h>

#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

hbxhw::nvme::NvmeConfig drive() {
    hbxhw::nvme::NvmeConfig c;
    c.namespaces = {{1, 1 << 20, 512}};
    return c;
}

HarnessOptions options(ULONG mode = ChildInterruptMsix, ULONG messages = 9) {
    HarnessOptions o;
    o.drive = drive();
    o.interruptMode = mode;
    o.messages = messages;
    return o;
}

class NvmeBringUpTest : public NvmeHarness {
protected:
    NvmeBringUpTest() : NvmeHarness(options(), 8) {}
};

TEST_F(NvmeBringUpTest, EightProcessorsAndNineMessagesGiveNinePairs) {
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(port()->state, NvmePortState::Started);
    EXPECT_EQ(port()->queues.pairCount, 9);
    EXPECT_EQ(drive().ioSqCount(), 8u);
    EXPECT_TRUE(drive().hostFaults().empty());
    auto io = makeIo(true, 100, 8);
    for (ULONG i = 0; i < io.bytes; ++i) io.data[i] = UCHAR(i * 7);
    EXPECT_EQ(run(io), SRB_STATUS_SUCCESS);
    auto back = makeIo(false, 100, 8);
    EXPECT_EQ(run(back), SRB_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(io.data, back.data, io.bytes));
}

}  // namespace
