// Members that power up in standby: after a resume the transport leaves a
// drive with power-up in standby enabled spun down; the engine's enumeration
// takes the drive's standby state from the transport and spins the members
// up, so the volume reads its data again.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/media/BlockStore.h"
#include "os/classdisk/ClassDisk.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raidport/Raidport.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "transport/HostIoRequest.h"
#include "transport/TransportDevice.h"
#include "transport_scan/ScanChild.h"

namespace {

using namespace volporttest;

class StandbyResumeTest : public stacktest::ScriptedStackFixture {
protected:
    void settleAll(hbxos::StorPortAdapter& a) {
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(a);
    }

    static scantest::ChildUnit& unit(UCHAR p, UCHAR t, UCHAR l) {
        return scantest::script().units.at(UnitAddressKey::make(p, t, l).value());
    }

    // Spin-ups (SET FEATURES 07h through ATA PASS-THROUGH) the child saw for the unit, from the given call on.
    static size_t spinUps(UCHAR target, size_t from) {
        size_t n = 0;
        const auto& calls = scantest::script().calls;
        for (size_t i = from; i < calls.size(); ++i) {
            const auto& c = calls[i];
            n += c.function == SRB_FUNCTION_EXECUTE_SCSI && c.cdb0 == 0x85 && c.cdb14 == 0xEF && c.cdb4 == 0x07 &&
                 c.target == target;
        }
        return n;
    }

    Disk* engineDisk(const char* serial) {
        RaidQob* qob = raid()->qob;
        for (LONG i = 0; qob != nullptr && i < qob->diskTable.usedCount; ++i) {
            Disk* d = qob->diskTable.slots[i];
            if (qob->diskTable.inUse(i) && std::strncmp(d->serial, serial, std::strlen(serial)) == 0) return d;
        }
        return nullptr;
    }
};

TEST_F(StandbyResumeTest, MembersLeftInStandbyAtResumeAreSpunUpByTheEngine) {
    scantest::script().buses = 2;
    addRaid0Members();
    unit(0, 1, 0).puisEnabled = true;
    unit(0, 2, 0).puisEnabled = true;
    raidport::setStartDiskIo(&transport::startDiskIo);
    hbxos::StorPortAdapter& a = addAdapter();
    settleAll(a);
    ASSERT_NE(raid()->qob, nullptr);
    ASSERT_EQ(a.units().size(), 1u);
    const hbxos::UnitAddress at = a.units()[0].address;
    std::vector<uint8_t> data(64u << 10);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    {
        hbxos::ClassDisk disk(a, at);
        ASSERT_TRUE(disk.start());
        ASSERT_TRUE(disk.write(0, data.data(), static_cast<uint32_t>(data.size())));
    }
    Disk* first = engineDisk("MEMBER-A");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->inStandby, 0u);

    ASSERT_TRUE(a.setPower(false));
    // The drives come back powered up in standby.
    unit(0, 1, 0).inStandby = true;
    unit(0, 2, 0).inStandby = true;
    const size_t from = scantest::script().calls.size();
    ASSERT_TRUE(a.setPower(true));
    settleAll(a);
    machine.runUntil([&] { return raid()->qob->suspended == 0; }, 30 * 10'000'000ll);
    settle(a);

    EXPECT_EQ(spinUps(1, from), 1u);
    EXPECT_EQ(spinUps(2, from), 1u);
    EXPECT_FALSE(unit(0, 1, 0).inStandby);
    EXPECT_FALSE(unit(0, 2, 0).inStandby);
    first = engineDisk("MEMBER-A");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->inStandby, 0u) << "taken again from the drive once it spun up";
    EXPECT_EQ(first->standbyEnabled, 1u);
    EXPECT_EQ(first->standbySupported, 1u);
    ASSERT_EQ(a.units().size(), 1u);
    hbxos::ClassDisk disk(a, a.units()[0].address);
    ASSERT_TRUE(disk.start());
    std::vector<uint8_t> got(data.size());
    ASSERT_TRUE(disk.read(0, got.data(), static_cast<uint32_t>(got.size())));
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(a.remove());
}

}  // namespace
