// The volume port, the RAID port layer and its transport stacked under the
// stand-in StorPort, with a scripted child in the bus driver's place: units
// the transport's own discovery finds reach the class layer, carry data both
// ways, and go away again with one bus change.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <cstring>

#include "hw/media/BlockStore.h"
#include "metadata/MpbImages.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raidport/Targets.h"
#include "transport/HostIoRequest.h"
#include "os/classdisk/ClassDisk.h"
#include "platform/StagedTemplate.h"
#include "raidport/Raidport.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "tests/volport/VolPortFixture.h"
#include "transport/TransportDevice.h"
#include "transport_scan/ScanChild.h"

namespace {

using namespace volporttest;

class ScriptedStackTest : public stacktest::ScriptedStackFixture {
protected:
    StorPortAdapter& start() {
        StorPortAdapter& a = addAdapter();
        settle(a);
        return a;
    }

    static std::vector<hbxos::UnitAddress> shown(StorPortAdapter& a) {
        std::vector<hbxos::UnitAddress> out;
        for (const auto& u : a.units()) out.push_back(u.address);
        return out;
    }

};

TEST_F(ScriptedStackTest, TwoUnitsFoundByTheTransportCarry16MiBEachThroughTheClassLayer) {
    constexpr size_t kBytes = 16u << 20;
    scantest::script().buses = 2;
    addDisk(0, 1, 0, "STACK-A", kBytes);
    addDisk(1, 2, 0, "STACK-B", kBytes);
    StorPortAdapter& a = start();
    machine.runUntil([&] { return a.units().size() == 2; });
    ASSERT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}, {1, 2, 0}}));
    // The transport found them: each target is its device's.
    for (const hbxos::UnitAddress& at : shown(a)) {
        TransportDevice* d = raid()->transport.findDevice(at.path, at.target, at.lun);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->target, raid()->findTarget(at.path, at.target, at.lun));
        EXPECT_EQ(d->target->type(), raidport::RaidportTargetType_PassthroughTarget);
    }
    for (unsigned n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const hbxos::UnitAddress at = a.units()[n].address;
        hbxos::ClassDisk disk(a, at);
        ASSERT_TRUE(disk.start());
        ASSERT_EQ(disk.bytes(), kBytes);
        disk.setQueueDepth(32);
        std::vector<uint8_t> expect(kBytes);
        uint32_t x = 0x9E3779B9u * (n + 1);
        for (auto& b : expect) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        constexpr size_t kChunk = 128 * 1024;
        unsigned good = 0;
        for (size_t off = 0; off < kBytes; off += kChunk) {
            disk.writeAsync(off, expect.data() + off, kChunk, [&good](bool ok) { good += ok; });
        }
        ASSERT_TRUE(disk.drain());
        EXPECT_EQ(good, kBytes / kChunk);
        std::vector<uint8_t> got(kBytes);
        for (size_t off = 0; off < kBytes; off += kChunk) {
            disk.readAsync(off, got.data() + off, kChunk, [](bool ok) { EXPECT_TRUE(ok); });
        }
        ASSERT_TRUE(disk.drain());
        EXPECT_TRUE(got == expect);
        // What the class layer read came from the drive's store, not from a layer between.
        std::vector<uint8_t> stored(kBytes);
        ASSERT_EQ(scantest::unitAt(at.path, at.target, at.lun)->store->read(0, kBytes / 512, stored).status,
                  hbxhw::media::Status::Ok);
        EXPECT_TRUE(stored == expect);
    }
    // Host data went down as pass-through SRBs, untouched by the transport's queues.
    size_t writes = 0;
    for (const scantest::ChildCall& c : scantest::script().calls) {
        if (c.function != SRB_FUNCTION_EXECUTE_SCSI || (c.cdb0 != SCSIOP_WRITE && c.cdb0 != SCSIOP_WRITE16)) continue;
        ++writes;
        EXPECT_EQ(c.tag, raidport::DirectPassThrough);
    }
    EXPECT_GE(writes, 2 * kBytes / (128 * 1024));
    removeAdapter(a);
}

TEST_F(ScriptedStackTest, AUnitRemovedBetweenTwoScansDisappearsWithOneBusChange) {
    addDisk(0, 1, 0, "STAYS", 1u << 20);
    addDisk(0, 3, 0, "GOES", 1u << 20);
    StorPortAdapter& a = start();
    machine.runUntil([&] { return a.units().size() == 2; });
    ASSERT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}, {0, 3, 0}}));
    VolPort* vp = port(a);
    const ULONG busChanges = vp->busChanges;

    scantest::removeUnit(0, 3, 0);
    // The child reports the change as the bus driver would.
    RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
    settle(a);
    machine.runUntil([&] { return a.units().size() == 1; });
    EXPECT_EQ(shown(a), (std::vector<hbxos::UnitAddress>{{0, 1, 0}}));
    EXPECT_EQ(vp->findUnit(UnitAddressKey::make(0, 3, 0)), nullptr);
    EXPECT_EQ(raid()->transport.findDevice(0, 3, 0), nullptr);
    EXPECT_EQ(raid()->findTarget(0, 3, 0)->type(), raidport::RaidportTargetType_EmptyTarget);
    EXPECT_EQ(vp->busChanges, busChanges + 1);
    // The unit that stayed still reads.
    hbxos::ClassDisk disk(a, {0, 1, 0});
    ASSERT_TRUE(disk.start());
    std::vector<uint8_t> block(512);
    EXPECT_TRUE(disk.read(0, block.data(), 512));
    removeAdapter(a);
}

TEST_F(ScriptedStackTest, TheEngineOverTheTransportFindsARaid0VolumeFromItsMembersMetadata) {
    addRaid0Members();
    // The engine's member requests go through the transport's device queues.
    raidport::setStartDiskIo(&transport::startDiskIo);
    StorPortAdapter& a = start();
    ASSERT_NE(raid()->qob, nullptr);
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 10'000'000ll);
    settle(a);
    RaidDev* stripe = nullptr;
    for (LONG i = 0; i < raid()->qob->raidDevSlotsInUse; ++i) {
        RaidDev* r = raid()->qob->raidDevs[i];
        if (r != nullptr && std::strncmp(r->name, "Stripe", 6) == 0) stripe = r;
    }
    ASSERT_NE(stripe, nullptr);
    raidport::TargetRef target = raid()->findTargetByRaidDev(stripe);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->type(), raidport::RaidportTargetType_RaidTarget);
    EXPECT_EQ(target->deviceIdentity()->capacity, kStripePerMember * 2);
    // The members are the transport's devices and the volume's, never shown on their own.
    for (UCHAR t : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(t));
        EXPECT_NE(raid()->transport.findDevice(0, t, 0), nullptr);
        EXPECT_TRUE(target->ownsAddress(UnitAddressKey::make(0, t, 0)));
        EXPECT_NE(raid()->findTarget(0, t, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
        for (const auto& u : a.units()) EXPECT_FALSE(u.address.path == 0 && u.address.target == t);
    }
    // Every metadata read reached the members through the transport's own requests.
    size_t memberReads = 0;
    for (const scantest::ChildCall& c : scantest::script().calls) {
        if (c.function == SRB_FUNCTION_EXECUTE_SCSI && (c.cdb0 == SCSIOP_READ || c.cdb0 == SCSIOP_READ16) &&
            c.tag == raidport::TransportOwned) {
            ++memberReads;
        }
    }
    EXPECT_GT(memberReads, 0u);
    target.reset();  // before the adapter, and the extension the target lies in, go
    raid()->stopEngine();
    removeAdapter(a);
}

}  // namespace
