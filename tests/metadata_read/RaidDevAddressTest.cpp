// The address a volume found in the metadata gets. Behind a remapping
// controller the volume port scans path 1 only (16 targets), so a volume must
// land there, keep the target its record names across boots, and never share
// one with another volume. Without that controller a volume sits on path 6 at
// the address its lowest member gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "metadata_read/ReadFixture.h"
#include "platform/ControllerIds.h"
#include "platform/PlatformContext.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"

namespace readtest {
namespace {

const std::vector<std::string> kPair = {"ADDR-A", "ADDR-B"};

struct Address {
    unsigned path, target, lun;
    bool operator==(const Address&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Address& a) {
    return out << a.path << ":" << a.target << ":" << a.lun;
}

class RaidDevAddressTest : public ReadTest {
protected:
    // Starts the engine over two members carrying one array whose volumes keep these
    // recorded target ids (in record order); the platform's controller has `deviceId`.
    void startWithTargets(USHORT deviceId, const std::vector<UCHAR>& recorded) {
        std::vector<std::string> names;
        for (size_t i = 0; i < recorded.size(); ++i) names.push_back("Vol" + std::to_string(i));
        TestArray array = makeArray(0, kPair, names);
        for (size_t i = 0; i < recorded.size(); ++i) array.devs[i].targetId = recorded[i];
        start(static_cast<ULONG>(kPair.size()));
        std::memcpy(harness().context().pciConfig + 2, &deviceId, 2);
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < kPair.size(); ++i) writeImage(i, bytes);
        arriveAll(kPair);
        ASSERT_TRUE(readConfig());
    }

    Address addressOf(const std::string& name) {
        RaidDev* dev = engine().findRaidDev(name.c_str());
        EXPECT_NE(dev, nullptr) << name;
        if (dev == nullptr) return {0xFF, 0xFF, 0xFF};
        return {dev->path, dev->target, dev->lun};
    }
};

constexpr USHORT kRemapping = kRemappingControllerDeviceIds[0];

TEST_F(RaidDevAddressTest, BehindTheRemappingControllerVolumesTakeTheirRecordedTargetOnPathOne) {
    struct Case {
        const char* what;
        std::vector<UCHAR> recorded;
        std::vector<unsigned> targets;  // expected, in record order
    };
    const Case cases[] = {
        {"the recorded id is kept", {5}, {5}},
        {"the highest id the port scans is kept", {15}, {15}},
        {"an id the port does not scan: the lowest free one", {16}, {0}},
        {"an unset id (0xFF): the lowest free one", {0xFF}, {0}},
        {"an id another volume holds: the lowest free one", {3, 3}, {3, 0}},
        {"out of range, then taken: each the lowest still free", {2, 0x20, 0}, {2, 0, 1}},
        {"distinct recorded ids stay apart", {7, 4, 9}, {7, 4, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startWithTargets(kRemapping, c.recorded);
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(addressOf("Vol" + std::to_string(i)), (Address{1, c.targets[i], 0})) << "Vol" << i;
        }
        // Each volume's target carries the address to the host.
        EXPECT_EQ(liveTargets(), c.targets.size());
        TearDown();
        SetUp();
    }
}

TEST_F(RaidDevAddressTest, WithoutTheRemappingControllerTheLowestMemberGivesTheAddressOnPathSix) {
    for (USHORT deviceId : {USHORT{0x2822}, USHORT{0}}) {
        SCOPED_TRACE(deviceId);
        startWithTargets(deviceId, {5, 9});
        unsigned lowestPath = 0xFF, lowestTarget = 0xFF;
        for (const auto& serial : kPair) {
            Disk* disk = diskOf(serial);
            ASSERT_NE(disk, nullptr);
            lowestPath = std::min<unsigned>(lowestPath, disk->path);
            lowestTarget = std::min<unsigned>(lowestTarget, disk->target);
        }
        const unsigned target = ((lowestPath << 3) | lowestTarget) & 0xFF;
        // The recorded ids play no part; the second volume on the same members takes LUN 1.
        EXPECT_EQ(addressOf("Vol0"), (Address{6, target, 0}));
        EXPECT_EQ(addressOf("Vol1"), (Address{6, target, 1}));
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace readtest
