// A bus change after the engine is configured: the engine stops its volumes,
// re-reads the configuration and starts them again, so a disk plugged in
// after start is shown (as a plain disk or as the member that completes a
// volume) while the volumes already shown keep their data and their host
// requests wait rather than fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "os/classdisk/ClassDisk.h"
#include "os/trace/TraceSink.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raidport/Raidport.h"
#include "raidport/Targets.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "transport/HostIoRequest.h"
#include "transport/TransportBus.h"
#include "volport/VolPort.h"

namespace {

using namespace volporttest;

class RescanTest : public stacktest::ScriptedStackFixture {
protected:
    StorPortAdapter& start() {
        raidport::setStartDiskIo(&transport::startDiskIo);
        StorPortAdapter& a = addAdapter();
        settleAll(a);
        return a;
    }

    void settleAll(StorPortAdapter& a) {
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         60 * 10'000'000ll);
        settle(a);
    }

    // The bus driver's report of a change, and everything it sets going.
    void busChange(StorPortAdapter& a) {
        RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
        settleAll(a);
        machine.runUntil([&] { return raid()->qob->suspended == 0; }, 30 * 10'000'000ll);
        settle(a);
    }

    RaidDev* stripe() {
        RaidQob* qob = raid()->qob;
        for (LONG i = 0; qob != nullptr && i < qob->raidDevSlotsInUse; ++i) {
            RaidDev* r = qob->raidDevs[i];
            if (r != nullptr && std::strncmp(r->name, "Stripe", 6) == 0) return r;
        }
        return nullptr;
    }

    static bool shows(StorPortAdapter& a, hbxos::UnitAddress at) {
        for (const auto& u : a.units()) {
            if (u.address.path == at.path && u.address.target == at.target && u.address.lun == at.lun) return true;
        }
        return false;
    }

    static hbxos::UnitAddress addressOf(const RaidDev* r) { return {r->path, r->target, r->lun}; }

    static std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
        std::vector<uint8_t> v(bytes);
        for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        return v;
    }
};

// A disk without metadata plugged in after start goes up as a plain disk in
// one bus change; the volume already shown keeps its data and runs again.
TEST_F(RescanTest, ADiskPluggedInAfterStartReachesTheClassLayerAsAPassThroughDisk) {
    scantest::script().buses = 2;
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidDev* volume = stripe();
    ASSERT_NE(volume, nullptr);
    machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 1u);
    constexpr uint32_t kBytes = 1u << 20;
    const std::vector<uint8_t> onVolume = pattern(kBytes, 0x11);
    {
        hbxos::ClassDisk disk(a, addressOf(volume));
        ASSERT_TRUE(disk.start());
        ASSERT_TRUE(disk.write(0, onVolume.data(), kBytes));
    }
    RaidQob* qob = raid()->qob;
    volport::VolPort* vp = port(a);
    const ULONG busChanges = vp->busChanges;
    const ULONG resumes = qob->resumes;
    hbxos::TraceSink::current().clear();

    addDisk(0, 3, 0, "PLAIN-C", 1u << 24);
    const std::vector<uint8_t> onPlain = pattern(kBytes, 0x22);
    ASSERT_EQ(stores_.back()->write(0, kBytes / 512, onPlain).status, hbxhw::media::Status::Ok);
    busChange(a);

    EXPECT_TRUE(hbxos::TraceSink::current().contains("All arrays are not suspended, call suspend first."));
    EXPECT_EQ(qob->resumes, resumes + 1) << "the arrays were held for the re-read and released after it";
    EXPECT_EQ(qob->suspended, 0);
    EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(raid()->findTarget(0, 3, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    ASSERT_EQ(a.units().size(), 2u);
    EXPECT_TRUE(shows(a, {0, 3, 0}));
    EXPECT_EQ(vp->busChanges, busChanges + 1);
    {
        hbxos::ClassDisk disk(a, {0, 3, 0});
        ASSERT_TRUE(disk.start());
        std::vector<uint8_t> got(kBytes);
        ASSERT_TRUE(disk.read(0, got.data(), kBytes));
        EXPECT_TRUE(got == onPlain);
    }
    {
        hbxos::ClassDisk disk(a, addressOf(volume));
        ASSERT_TRUE(disk.start());
        std::vector<uint8_t> got(kBytes);
        ASSERT_TRUE(disk.read(0, got.data(), kBytes));
        EXPECT_TRUE(got == onVolume);
    }
    // A bus change that finds nothing new changes nothing the host sees.
    const ULONG quiet = vp->busChanges;
    busChange(a);
    EXPECT_EQ(qob->resumes, resumes + 2);
    EXPECT_EQ(a.units().size(), 2u);
    EXPECT_EQ(vp->busChanges, quiet);
    removeAdapter(a);
}

// Both members of a RAID 0 volume plugged in after start (the engine runs
// with no volume yet): the re-read builds the volume, which is shown in one
// bus change and reads the data its members held; its members are not shown.
TEST_F(RescanTest, AVolumeWhoseMembersArriveAfterStartIsBuiltAndShown) {
    scantest::script().buses = 2;
    addDisk(0, 1, 0, "PLAIN-A", 1u << 24);
    StorPortAdapter& a = start();
    RaidQob* qob = raid()->qob;
    ASSERT_NE(qob, nullptr);
    machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 1u);
    volport::VolPort* vp = port(a);
    const ULONG busChanges = vp->busChanges;

    addDisk(0, 4, 0, "LATE-C", kMemberSectors * 512);
    addDisk(0, 5, 0, "LATE-D", kMemberSectors * 512);
    TestArray array;
    array.disks.push_back(testDisk("LATE-C", kMemberSectors, 0x000400));
    array.disks.push_back(testDisk("LATE-D", kMemberSectors, 0x000500));
    array.devs.push_back(testDev("Stripe", kStripePerMember * 2, testMap(0, 2, 128, kStripePerMember)));
    const std::vector<UCHAR> arranged = memberImage(array);
    ASSERT_FALSE(arranged.empty());
    const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
    // The volume's first strips, on each member's first sectors.
    constexpr uint32_t kStrip = 128 * 512;
    const std::vector<uint8_t> stripC = pattern(kStrip, 0x33);
    const std::vector<uint8_t> stripD = pattern(kStrip, 0x44);
    for (size_t i = 1; i <= 2; ++i) {
        ASSERT_EQ(stores_[i]->write(kMemberSectors - 1 - sectors, sectors, arranged).status, hbxhw::media::Status::Ok);
        ASSERT_EQ(stores_[i]->write(0, kStrip / 512, i == 1 ? stripC : stripD).status, hbxhw::media::Status::Ok);
    }
    busChange(a);

    RaidDev* volume = stripe();
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(volume->volume->lowMap->state, 0);
    raidport::TargetRef target = raid()->findTargetByRaidDev(volume);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->type(), raidport::RaidportTargetType_RaidTarget);
    machine.runUntil([&] { return a.units().size() == 2; }, 10 * 10'000'000ll);
    ASSERT_EQ(a.units().size(), 2u);
    EXPECT_TRUE(shows(a, addressOf(volume)));
    EXPECT_TRUE(shows(a, {0, 1, 0}));
    EXPECT_FALSE(shows(a, {0, 4, 0})) << "a member is not shown beside its volume";
    EXPECT_FALSE(shows(a, {0, 5, 0}));
    EXPECT_EQ(vp->busChanges, busChanges + 1);
    {
        hbxos::ClassDisk disk(a, addressOf(volume));
        ASSERT_TRUE(disk.start());
        std::vector<uint8_t> got(2 * kStrip);
        ASSERT_TRUE(disk.read(0, got.data(), 2 * kStrip));
        EXPECT_TRUE(std::equal(stripC.begin(), stripC.end(), got.begin()));
        EXPECT_TRUE(std::equal(stripD.begin(), stripD.end(), got.begin() + kStrip));
    }
    target.reset();  // before the adapter, and the extension the target lies in, go
    removeAdapter(a);
}

// Host requests that reach a volume while the rescan holds it stopped wait
// in its queue and run once it starts again: none fails, all read the data.
TEST_F(RescanTest, HostReadsDuringTheRescanWaitAndReadTheirData) {
    scantest::script().buses = 2;
    addRaid0Members();
    StorPortAdapter& a = start();
    RaidDev* volume = stripe();
    ASSERT_NE(volume, nullptr);
    machine.runUntil([&] { return a.units().size() == 1; }, 10 * 10'000'000ll);
    constexpr uint32_t kBytes = 1u << 20;
    const std::vector<uint8_t> data = pattern(kBytes, 0x55);
    auto disk = std::make_unique<hbxos::ClassDisk>(a, addressOf(volume));
    ASSERT_TRUE(disk->start());
    ASSERT_TRUE(disk->write(0, data.data(), kBytes));
    RaidQob* qob = raid()->qob;
    const ULONG resumes = qob->resumes;

    addDisk(0, 3, 0, "PLAIN-C", 1u << 24);
    RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
    // The engine's suspend has taken the volume out of service: it quiesces,
    // stops, and starts again only after the re-read.
    machine.runUntil([&] { return qob->suspending != 0 && volume->mode != RaidDevMode::Active; },
                     10 * 10'000'000ll);
    ASSERT_EQ(qob->suspending, 1) << "the rescan suspends the running engine";
    ASSERT_NE(volume->mode, RaidDevMode::Active);

    constexpr uint32_t kPiece = 64u << 10;
    std::vector<uint8_t> got(kBytes);
    size_t ok = 0;
    size_t failed = 0;
    size_t beforeResume = 0;
    for (uint32_t off = 0; off < kBytes; off += kPiece) {
        disk->readAsync(off, got.data() + off, kPiece, [&](bool good) {
            (good ? ok : failed) += 1;
            if (qob->resumes == resumes) ++beforeResume;
        });
    }
    ASSERT_TRUE(disk->drain());
    disk.reset();
    settleAll(a);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(ok, kBytes / kPiece);
    EXPECT_EQ(beforeResume, 0u) << "no read ran on the stopped volume";
    EXPECT_TRUE(got == data);
    EXPECT_EQ(qob->resumes, resumes + 1);
    EXPECT_EQ(raid()->findTarget(0, 3, 0)->type(), raidport::RaidportTargetType_PassthroughTarget);
    removeAdapter(a);
}

}  // namespace
