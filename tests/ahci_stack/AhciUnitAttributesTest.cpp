// An optical drive's unit attributes through the whole loaded driver: after a
// successful INQUIRY the AHCI child tells the layers above, and StorPort sets
// them for the drive's exposed unit (bit 0 device attention, bit 1
// asynchronous notification, bit 2 no D3 cold). A drive in a zero-power bay,
// whose power the driver switches itself, offers the class layer nothing of
// its power: bit 2 only. Disks report none.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ahci_stack/AhciStackFixture.h"
#include "os/registry/Registry.h"

namespace {

using namespace ahcistack;

constexpr unsigned kAttributesOpticalPort = 1;  // after the one disk

struct AttributeCase {
    const char* name;
    bool deviceAttention;  // IDENTIFY PACKET word 77 bit 4
    bool bay;              // a zero-power bay around the drive
    bool anEnable;         // the port's "ANEnable" setting
    ULONG expected;
};

class AhciUnitAttributes : public BuiltStackTest<::testing::TestWithParam<AttributeCase>> {
protected:
    // What StorPort was told for the unit, in order.
    std::vector<ULONG> attributesOf(hbxos::UnitAddress unit) const {
        std::vector<ULONG> out;
        for (const auto& [address, attributes] : stack->adapter()->unitAttributes) {
            if (address == unit) out.push_back(attributes);
        }
        return out;
    }
};

TEST_P(AhciUnitAttributes, StorPortGetsTheOpticalDrivesAttributesForItsUnit) {
    const AttributeCase& c = GetParam();
    StackConfig config;
    config.disks = 1;
    config.optical = true;
    config.zeroPowerBay = c.bay;
    config.opticalConfig.zeroPower = c.deviceAttention;
    config.opticalConfig.medium = opticalImage(32, 5);
    stack = std::make_unique<AhciStack>(config);
    if (c.anEnable) enableAsyncNotification(kAttributesOpticalPort);
    const std::string problem = stack->load();
    ASSERT_TRUE(problem.empty()) << problem;
    const auto opticals = stack->opticalUnits();
    ASSERT_EQ(opticals.size(), 1u);
    const hbxos::UnitAddress unit = opticals[0].address;

    // The class layer's own INQUIRY at discovery already set them.
    const std::vector<ULONG> atDiscovery = attributesOf(unit);
    ASSERT_FALSE(atDiscovery.empty()) << "no attributes for the drive's unit";
    for (ULONG a : atDiscovery) EXPECT_EQ(a, c.expected);

    // Each standard INQUIRY tells them again.
    uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t answer[96] = {};
    ASSERT_EQ(stack->run(unit, inquiry, sizeof inquiry, answer, sizeof answer, false), SRB_STATUS_SUCCESS);
    EXPECT_EQ(answer[0] & 0x1F, 5) << "a CD/DVD device answered";
    const std::vector<ULONG> after = attributesOf(unit);
    ASSERT_EQ(after.size(), atDiscovery.size() + 1);
    EXPECT_EQ(after.back(), c.expected);

    // Nothing for anyone else: the disk, and no unit the class layer does not see.
    for (const auto& [address, attributes] : stack->adapter()->unitAttributes) {
        EXPECT_EQ(address, unit) << "attributes " << attributes << " for " << int(address.path) << ":"
                                 << int(address.target) << ":" << int(address.lun);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drives, AhciUnitAttributes,
    ::testing::Values(AttributeCase{"Plain", false, false, false, 4},
                      AttributeCase{"Notification", false, false, true, 6},
                      AttributeCase{"DeviceAttentionOutsideABay", true, false, false, 5},
                      AttributeCase{"ZeroPowerBay", true, true, true, 4}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.name); });

}  // namespace
