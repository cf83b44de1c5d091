#include <gtest/gtest.h>

#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {
HarnessOptions qemuOptions() {
    HarnessOptions o;
    o.device = Device::Qemu;
    o.messages = 5;
    return o;
}
class Smoke : public NvmeHarness {
protected:
    Smoke() : NvmeHarness(qemuOptions()) {}
};
TEST_F(Smoke, BringUpAndOneWrite) {
    if (!deviceMissing().empty()) GTEST_SKIP() << deviceMissing();
    ASSERT_TRUE(bringUp());
    auto io = makeIo(true, 8, 8);
    for (ULONG i = 0; i < io.bytes; ++i) io.data[i] = static_cast<UCHAR>(i * 7 + 1);
    EXPECT_EQ(run(io), SRB_STATUS_SUCCESS);
    auto bytes = qemu()->readImage(8 * 512, io.bytes);
    ASSERT_EQ(bytes.size(), io.bytes);
    EXPECT_EQ(0, memcmp(bytes.data(), io.data, io.bytes));
}
}  // namespace
