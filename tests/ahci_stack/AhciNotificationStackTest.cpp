// An optical drive's asynchronous notification through the whole loaded
// driver: with the port's "ANEnable" setting the driver turns the drive's
// notification on, and a Set Device Bits FIS with the Notification bit then
// reaches StorPort as a notification for the drive's unit (media status,
// device status and device operation to be looked at again). Without the
// setting the drive's notification is not StorPort's business. Either way the
// drive keeps answering.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"
#include "os/registry/Registry.h"

namespace {

using namespace ahcistack;

constexpr unsigned kOpticalPort = 1;  // after the one disk

struct NotificationCase {
    const char* name;
    bool anEnable;
    size_t expected;  // StorPort notifications per drive notification
};

class AhciNotificationStack : public BuiltStackTest<::testing::TestWithParam<NotificationCase>> {};

TEST_P(AhciNotificationStack, ADrivesNotificationReachesStorPortForItsUnitWhenEnabled) {
    const NotificationCase& c = GetParam();
    StackConfig config;
    config.disks = 1;
    config.optical = true;
    config.opticalConfig.medium = opticalImage(32, 3);
    stack = std::make_unique<AhciStack>(config);
    if (c.anEnable) enableAsyncNotification(kOpticalPort);
    const std::string problem = stack->load();
    ASSERT_TRUE(problem.empty()) << problem;
    auto units = stack->opticalUnits();
    ASSERT_EQ(units.size(), 1u);
    const hbxos::UnitAddress unit = units[0].address;
    hbxos::StorPortAdapter* adapter = stack->adapter();
    ASSERT_TRUE(adapter->asyncNotifications.empty());

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(stack->hba().sendNotification(kOpticalPort));
        // The drive answers a TEST UNIT READY afterwards: the port took the interrupt and runs on.
        const uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
        UCHAR status = stack->run(unit, tur, sizeof tur, nullptr, 0, false);
        if (status != SRB_STATUS_SUCCESS) status = stack->run(unit, tur, sizeof tur, nullptr, 0, false);
        EXPECT_EQ(status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(adapter->asyncNotifications.size(), c.expected * round);
    }
    for (const auto& [address, flags] : adapter->asyncNotifications) {
        EXPECT_EQ(address, unit) << "path " << int(address.path) << " target " << int(address.target) << " lun "
                                 << int(address.lun);
        EXPECT_EQ(flags, 7u);
    }
    EXPECT_EQ(stack->hba().mmioRead(0x100 + kOpticalPort * 0x80 + 0x3C, 4), 0u) << "PxSNTF";
    EXPECT_TRUE(stack->hba().hostFaults().empty()) << ::testing::PrintToString(stack->hba().hostFaults());
}

INSTANTIATE_TEST_SUITE_P(Setting, AhciNotificationStack,
                         ::testing::Values(NotificationCase{"Enabled", true, 1}, NotificationCase{"Off", false, 0}),
                         [](const ::testing::TestParamInfo<NotificationCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
