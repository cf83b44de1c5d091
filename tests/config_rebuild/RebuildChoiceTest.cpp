// What the configuration starts on its own when it looks at the arrays: a
// rebuild of a degraded volume onto a spare, onto its returning member or
// onto a disk put in where the member was; parity work after a dirty
// shutdown or for a wide uninitialised volume; the replacement of a member
// that predicts its failure; and nothing at all on an array that refuses
// rebuilds. The operations run on the engine's own migration code, and the
// data they leave is read back from the member disks.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/MpbBuilder.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

using enginetest::countTraces;

constexpr char kVolume[] = "Vol0";
// Large enough that the host batches run beside a rebuild whose units in
// flight and whose place not yet stored hold host writes back.
constexpr ULONG64 kPerMember = 16384;
constexpr USHORT kStrip = 128;
constexpr ULONG kMemberFlags = 0x3A;  // configured, usable, detected, claimed
constexpr ULONG kSpareFlags = DiskFlag::Spare | DiskFlag::Usable | DiskFlag::Detected;

// The partition tables the port layer would find, by device handle.
std::map<void*, UCHAR> gPartitionKinds;
host::Services gServicesWithPartitions;

ULONG answerPartitions(ULONG64* extentEnd, void* device, UCHAR* kind, LONG* count) {
    const auto found = gPartitionKinds.find(device);
    *kind = found != gPartitionKinds.end() ? found->second : kDiskPartitionKindNone;
    *count = *kind != kDiskPartitionKindNone ? 1 : 0;
    *extentEnd = *kind != kDiskPartitionKindNone ? 2048 : 0;
    return 0;
}

struct Member {
    std::string serial;
    int disk;      // harness disk; -1: the drive is not there
    ULONG target;  // its recorded address
    ULONG flags = kMemberFlags;
};

class RebuildChoiceTest : public e2etest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        gPartitionKinds.clear();
    }

    RaidCfgMgr& cfgMgr() { return *engine().raidCfgMgr; }
    CfgDisk* cfg(const std::string& serial) { return cfgMgr().findCfgDiskBySerial(serial.c_str()); }
    RaidDev* volume(const char* name = kVolume) { return engine().findRaidDev(name); }
    CfgArray* array() { return volume() != nullptr ? volume()->array : nullptr; }

    // The engine with one disk of each size (sectors); none has arrived.
    // With `delay100ns`, every request takes that long: a rebuild then
    // outlasts the bring-up.
    void startDisks(const std::vector<ULONG64>& sectors, int64_t delay100ns = 0) {
        for (ULONG64 n : sectors) {
            enginetest::HarnessDiskConfig config;
            config.geometry = hbxhw::media::Geometry{512, n};
            if (delay100ns != 0) {
                config.minDelay100ns = delay100ns;
                config.maxDelay100ns = delay100ns;
            }
            harness().addDisk(config);
        }
        startEngine();
        // Partition tables are read the way the port layer answers.
        gServicesWithPartitions = *host::installedServices();
        gServicesWithPartitions.readPartitionExtent = &answerPartitions;
        host::installServices(&gServicesWithPartitions);
    }

    // One volume over the members; its image on every present member.
    void writeArray(const std::vector<Member>& members, UCHAR level, UCHAR state, ULONG volumeFlags = 0,
                    const char* name = kVolume, ULONG family = 0x1234, UCHAR dirty = 0) {
        TestArray a;
        for (const Member& m : members) {
            a.disks.push_back(testDisk(m.serial.c_str(), readtest::kDiskSectors, m.target << 8, m.flags));
        }
        const UCHAR count = static_cast<UCHAR>(members.size());
        MpbMapRecord map = testMap(level, count, kStrip, kPerMember, level == 1 ? 2 : 1);
        map.state = state;
        const ULONG64 dataMembers = level == 1 ? 1 : level == 5 ? count - 1 : count;
        MpbRaidDevRecord dev = testDev(name, kPerMember * dataMembers, map);
        dev.status = volumeFlags;
        dev.vol.dirty = dirty;
        a.devs.push_back(dev);
        readtest::ImageLineage lineage;
        lineage.family = family;
        const std::vector<UCHAR> bytes = image(a, lineage);
        ASSERT_FALSE(bytes.empty());
        for (const Member& m : members) {
            if (m.disk >= 0) {
                writeImage(static_cast<ULONG>(m.disk), bytes);
            }
        }
    }

    // A spare's own one-disk image.
    void writeSpare(ULONG disk, const std::string& serial) {
        std::vector<UCHAR> bytes(512, 0);
        MpbLineage lineage{};
        const MpbDiskRecord record = testDisk(serial.c_str(), harness().disk(disk).store().capacity(), disk << 8,
                                              kSpareFlags);
        ASSERT_EQ(MpbBuilder::buildDiskImage(bytes.data(), record, &lineage, 5).status, MpbBuildStatus::Ok);
        bytes.resize(Mpb::imageSize(bytes.data()));
        writeImage(disk, bytes);
    }

    void fill(ULONG disk, uint64_t seed) {
        std::mt19937_64 random(seed);
        std::vector<uint8_t> bytes(kPerMember * 512);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        harness().disk(disk).store().write(0, kPerMember, bytes, true);
    }

    std::vector<uint8_t> share(ULONG disk) {
        std::vector<uint8_t> out(kPerMember * 512);
        harness().disk(disk).store().read(0, kPerMember, out);
        return out;
    }

    // The drives arrive (disk index, serial) and the enumeration ends.
    void bringUpDisks(const std::vector<std::pair<ULONG, std::string>>& drives) {
        for (const auto& [index, serial] : drives) {
            ASSERT_NE(arriveWithIdentity(index, serial), nullptr) << serial;
        }
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
    }

    // A drive the port layer lets the engine claim (identity byte set).
    Disk* arriveWithIdentity(ULONG index, const std::string& serial) {
        auto& drive = harness().disk(index);
        DeviceIdentity& identity = identities_.emplace_back();
        std::memset(&identity, 0, sizeof(identity));
        identity.device = drive.handle();
        identity.capacity = drive.store().capacity() * drive.store().sectorSize() / 512;
        std::memcpy(identity.serial, serial.data(), std::min(serial.size(), sizeof(identity.serial)));
        std::memcpy(identity.texts, "HBXSIM  HARNESS DISK    ", 24);
        identity.target = static_cast<UCHAR>(index);
        identity.logicalBlockSize = 512;
        identity.maxTransfer = 128u << 10;
        identity.identityByte = 1;
        identity.identityWord16a = identityWordA_;
        Disk* arrived = nullptr;
        harness().runOnWorker([&] { arrived = engineDiskArrived(&engine(), identity); });
        return arrived;
    }

    // A drive put in while the engine runs: it arrives and the port layer
    // enumerates again.
    void hotInsert(ULONG index, const std::string& serial) {
        ASSERT_NE(arriveWithIdentity(index, serial), nullptr);
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
    }

    ULONG runAction(const std::string& serial, ULONG action) {
        ULONG result = 0xFFFF;
        harness().runOnWorker([&] {
            cfg(serial)->pendingAction = action;
            result = cfgMgr().triggerDiskActions(0);
        });
        harness().settle();
        return result;
    }

    bool waitMigrationEnd(RaidDev* device) {
        const bool ended = m().runUntil([&] { return !device->isMigrating(); }, 600 * 10'000'000LL);
        harness().settle();
        return ended;
    }

    // Nothing holds or waits for the array's Rebuilds lock.
    void expectRebuildsLockFree() {
        CfgArray* a = array();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->rebuildsLockHeld, 0);
        EXPECT_EQ(a->rebuildsLockRequested, 0);
        EXPECT_EQ(a->rebuildsStarted, 0u);
        EXPECT_FALSE(a->semaphore.isHolder(&a->rebuildsReq));
        EXPECT_FALSE(a->semaphore.isPending(&a->rebuildsReq));
    }

    size_t rebuildStarts() { return countTraces("Rebuilding Vol0, replacing"); }

    // A degraded two-way mirror: "R1-A" on disk 0 with data, "R1-B" gone
    // (recorded at target 1).
    void writeDegradedMirror(ULONG volumeFlags = 0) {
        fill(0, 11);
        writeArray({{"R1-A", 0, 0}, {"R1-B", -1, 1}}, 1, 2, volumeFlags);
    }

    // A degraded mirror comes up with its second member missing (a
    // placeholder stands for it); a pass-through disk is claimed and made a
    // spare through the management actions and the array takes it at once.
    void spareMadeByManagementIsTaken() {
        startDisks({readtest::kDiskSectors, readtest::kDiskSectors});
        writeDegradedMirror();
        bringUpDisks({{0, "R1-A"}, {1, "PLAIN-1"}});
        ASSERT_NE(volume(), nullptr);
        ASSERT_NE(cfg("PLAIN-1")->diskFlags() & DiskFlag::Passthru, 0u);
        EXPECT_EQ(rebuildStarts(), 0u) << "a pass-through disk is no spare and hot insert is off";
        EXPECT_EQ(volume()->volume->lowMap->getCommonMemberAttrA(), identityWordA_)
            << "the placeholder of the missing member is no present member";

        EXPECT_EQ(runAction("PLAIN-1", 1), 0u);  // claimed for RAID
        EXPECT_EQ(rebuildStarts(), 0u);
        EXPECT_EQ(runAction("PLAIN-1", 5), 0u);  // made a spare
        EXPECT_EQ(countTraces("Rebuilding Vol0, replacing R1-B:0 with PLAIN-1"), 1u);
        ASSERT_TRUE(waitMigrationEnd(volume()));
        EXPECT_EQ(volume()->volume->lowMap->state, kRaidMapNormal);
        EXPECT_EQ(share(1), share(0));
        expectRebuildsLockFree();
        EXPECT_FALSE(aborted());
    }

    std::deque<DeviceIdentity> identities_;
    // The capability word every arriving drive reports (NVMe drives on the
    // simulated machine report one; a blank placeholder reports none).
    USHORT identityWordA_ = 0;
};

// ---------------------------------------------------------------- rebuild onto a spare

TEST_F(RebuildChoiceTest, ADegradedMirrorRebuildsOntoItsSpareAndTheLockGoesOnceTheRebuildStarted) {
    startDisks({readtest::kDiskSectors, readtest::kDiskSectors}, 40'000);
    writeDegradedMirror();
    writeSpare(1, "SPARE-1");
    bringUpDisks({{0, "R1-A"}, {1, "SPARE-1"}});
    RaidDev* device = volume();
    ASSERT_NE(device, nullptr);

    EXPECT_EQ(rebuildStarts(), 1u);
    EXPECT_EQ(countTraces("vol=Vol0 rebuild/parityRebuild/replace started"), 1u)
        << "the rebuild reported its start";
    EXPECT_EQ(cfg("SPARE-1")->taken, 1) << "the spare is chosen";
    expectRebuildsLockFree();

    // The host writes and reads while the rebuild walks, and past its end
    // (when the array's volumes give way to what queued behind it).
    EXPECT_TRUE(device->isMigrating());
    maptest::ReferenceVolume model(kPerMember);
    model.bytes = share(0);
    std::mt19937_64 random(5);
    int batches = 0;
    for (int after = 0; after < 3 && batches < 400 && !HasFailure(); ++batches) {
        maptest::IoBatch batch = maptest::planBatch(random, kPerMember, 8, 200);
        runBatch(device, batch);
        maptest::checkBatch(batch, model, "around the rebuild");
        after += device->isMigrating() ? 0 : 1;
    }
    EXPECT_GE(batches, 4);
    ASSERT_TRUE(waitMigrationEnd(device));
    ASSERT_NE(device->volume, nullptr);
    EXPECT_EQ(device->volume->lowMap->state, kRaidMapNormal);
    expectVolume(device, model);
    EXPECT_EQ(share(1), share(0)) << "the spare holds the copy";
    EXPECT_EQ(rebuildStarts(), 1u) << "a finished rebuild is not started again";
    expectRebuildsLockFree();
    EXPECT_FALSE(aborted());
}

TEST_F(RebuildChoiceTest, OfTwoFittingSparesTheSmallerIsTakenAndOneTooSmallNever) {
    // Disk 1 too small for the array's extent, disk 2 large, disk 3 just large enough.
    startDisks({readtest::kDiskSectors, kPerMember + 100, readtest::kDiskSectors * 2, readtest::kDiskSectors / 2});
    writeDegradedMirror();
    writeSpare(1, "SPARE-TINY");
    writeSpare(2, "SPARE-BIG");
    writeSpare(3, "SPARE-SMALL");
    bringUpDisks({{0, "R1-A"}, {1, "SPARE-TINY"}, {2, "SPARE-BIG"}, {3, "SPARE-SMALL"}});
    ASSERT_NE(volume(), nullptr);

    EXPECT_EQ(countTraces("Rebuilding Vol0, replacing R1-B:0 with SPARE-SMALL"), 1u);
    EXPECT_EQ(cfg("SPARE-SMALL")->taken, 1);
    EXPECT_EQ(cfg("SPARE-BIG")->taken, 0);
    EXPECT_EQ(cfg("SPARE-TINY")->taken, 0);
    ASSERT_TRUE(waitMigrationEnd(volume()));
    EXPECT_EQ(share(3), share(0));
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- the member comes back

// The rebuild is asked for once, onto the member itself, and runs: the
// returning disk's stale content is regenerated from the other copy, and
// then it serves alone.
TEST_F(RebuildChoiceTest, AFailedMemberMarkedGoodIsRebuiltInPlaceAndAskedForOnce) {
    startDisks({readtest::kDiskSectors, readtest::kDiskSectors});
    fill(0, 21);
    fill(1, 22);  // stale: the mirror went on without it
    writeArray({{"R1-A", 0, 0}, {"R1-B", 1, 1, kMemberFlags | DiskFlag::Failed}}, 1, 2);
    bringUpDisks({{0, "R1-A"}, {1, "R1-B"}});
    ASSERT_NE(volume(), nullptr);
    EXPECT_EQ(rebuildStarts(), 0u) << "a failed member is no target while it stays failed";
    ASSERT_NE(share(1), share(0));

    EXPECT_EQ(runAction("R1-B", 4), 0u);  // management marks it good
    EXPECT_EQ(countTraces("Rebuilding Vol0, replacing R1-B with R1-B"), 1u);
    EXPECT_EQ(volume()->volume->migrType, MigrType::Rebuild);
    ASSERT_TRUE(waitMigrationEnd(volume()));
    EXPECT_EQ(countTraces("Rebuilding Vol0, replacing R1-B with R1-B"), 1u);
    expectRebuildsLockFree();
    EXPECT_EQ(volume()->mode, RaidDevMode::Active) << "the volume runs again";
    EXPECT_EQ(volume()->volume->lowMap->state, kRaidMapNormal);
    EXPECT_GT(volume()->volume->unitsRebuilt, 0u);
    EXPECT_EQ(share(1), share(0)) << "the returning member holds the copy again";
    const maptest::ReferenceVolume model = [&] {
        maptest::ReferenceVolume m(kPerMember);
        m.bytes = share(0);
        return m;
    }();
    harness().disk(0).powered = false;
    expectVolume(volume(), model);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- a disk put in at the member's place

struct HotInsertCase {
    const char* name;
    bool rebuildOnHotInsert;
    enum Content { Blank, Partitioned, OtherArray } content;
    bool taken;
};

class HotInsertTest : public RebuildChoiceTest, public ::testing::WithParamInterface<HotInsertCase> {};

TEST_P(HotInsertTest, OnlyABlankDiskIsTakenAndOnlyWhenTheEngineRebuildsOnHotInsert) {
    const HotInsertCase& c = GetParam();
    startDisks({readtest::kDiskSectors, readtest::kDiskSectors});
    writeDegradedMirror();
    if (c.content == HotInsertCase::OtherArray) {
        fill(1, 31);
        writeArray({{"NEW-1", 1, 1}}, 0, 0, 0, "Other", 0x5678);
    }
    if (c.content == HotInsertCase::Partitioned) {
        gPartitionKinds[harness().disk(1).handle()] = kDiskPartitionKindMbr;
    }
    const std::vector<uint8_t> before = share(1);
    bringUpDisks({{0, "R1-A"}});
    ASSERT_NE(volume(), nullptr);
    harness().runOnWorker([&] { engine().initParms.rebuildOnHotInsert = c.rebuildOnHotInsert ? 1 : 0; });
    const size_t removals = harness().removals.size();

    hotInsert(1, "NEW-1");
    if (!c.taken) {
        EXPECT_EQ(rebuildStarts(), 0u);
        EXPECT_EQ(cfg("NEW-1")->taken, 0);
        EXPECT_EQ(harness().removals.size(), removals) << "the disk's own target stays";
        EXPECT_EQ(share(1), before) << "nothing was written over the disk";
        if (c.content == HotInsertCase::OtherArray) {
            EXPECT_NE(volume("Other"), nullptr);
        }
        expectRebuildsLockFree();
        EXPECT_FALSE(aborted());
        return;
    }
    // The port layer lets the pass-through disk go, then the rebuild takes it.
    ASSERT_EQ(harness().removals.size(), removals + 1);
    EXPECT_EQ(harness().removals.back().kind, 1u);
    EXPECT_EQ(harness().removals.back().object, harness().disk(1).handle());
    EXPECT_EQ(countTraces("Rebuilding Vol0, replacing R1-B:0 with NEW-1"), 1u);
    EXPECT_EQ(cfg("NEW-1")->diskFlags() & DiskFlag::Passthru, 0u);
    ASSERT_TRUE(waitMigrationEnd(volume()));
    EXPECT_EQ(share(1), share(0));
    expectRebuildsLockFree();
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Cases, HotInsertTest,
                         ::testing::Values(HotInsertCase{"OffBlank", false, HotInsertCase::Blank, false},
                                           HotInsertCase{"OnBlank", true, HotInsertCase::Blank, true},
                                           HotInsertCase{"OnPartitioned", true, HotInsertCase::Partitioned, false},
                                           HotInsertCase{"OnOtherArraysMember", true, HotInsertCase::OtherArray,
                                                         false}),
                         [](const ::testing::TestParamInfo<HotInsertCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- parity work

struct ParityCase {
    const char* name;
    UCHAR members;
    UCHAR state;
    UCHAR dirty;  // the volume was not shut down cleanly
    LONG migration;  // the migration type that must start; -1: none
};

class ParityWorkTest : public RebuildChoiceTest, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(ParityWorkTest, ParityIsReconstructedOnlyAfterADirtyShutdownOrForAWideUninitialisedVolume) {
    const ParityCase& c = GetParam();
    std::vector<ULONG64> sizes(c.members, readtest::kDiskSectors);
    startDisks(sizes);
    std::vector<Member> members;
    std::vector<std::pair<ULONG, std::string>> drives;
    for (UCHAR i = 0; i < c.members; ++i) {
        const std::string serial = "R5-" + std::to_string(i);
        members.push_back({serial, i, i});
        drives.emplace_back(i, serial);
        fill(i, 40 + i);
    }
    writeArray(members, 5, c.state, 0, kVolume, 0x1234, c.dirty);
    RaidDev* device = nullptr;
    LONG started = -1;
    // The type is seen when the start is reported.
    bringUpDisks(drives);
    device = volume();
    ASSERT_NE(device, nullptr);
    const size_t reconstructions = countTraces("Reconstructing parity on Vol0 due to dirty shutdown");
    if (c.migration < 0) {
        EXPECT_EQ(reconstructions, 0u);
        EXPECT_FALSE(device->isMigrating());
        EXPECT_EQ(countTraces("rebuild/parityRebuild/replace started"), 0u);
        expectRebuildsLockFree();
        return;
    }
    started = device->migrType;
    EXPECT_EQ(reconstructions, 1u);
    EXPECT_EQ(started, c.migration);
    ASSERT_TRUE(waitMigrationEnd(device));
    expectRebuildsLockFree();
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParityWorkTest,
    ::testing::Values(ParityCase{"ThreeUninitialisedClean", 3, 1, 0, -1},
                      ParityCase{"ThreeNormalClean", 3, 0, 0, -1},
                      ParityCase{"ThreeUninitialisedDirty", 3, 1, 1, MigrType::InitParity},
                      ParityCase{"ThreeNormalDirty", 3, 0, 1, MigrType::VerifyFix},
                      ParityCase{"FiveUninitialisedClean", 5, 1, 0, MigrType::InitParity}),
    [](const ::testing::TestParamInfo<ParityCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- nothing on an array that refuses

TEST_F(RebuildChoiceTest, AnArrayWhoseFirstVolumeRefusesRebuildsStartsNothingAndKeepsItsSpareFree) {
    startDisks({readtest::kDiskSectors, readtest::kDiskSectors});
    writeDegradedMirror();
    bringUpDisks({{0, "R1-A"}, {1, "PLAIN-1"}});
    ASSERT_NE(volume(), nullptr);
    // The mark is the recovery mirror's own and never stored: set here.
    harness().runOnWorker([&] { volume()->config->setFlags(CfgRaidDevFlag::NoRebuilds); });
    EXPECT_EQ(runAction("PLAIN-1", 1), 0u);
    EXPECT_EQ(runAction("PLAIN-1", 5), 0u);
    ASSERT_NE(cfg("PLAIN-1")->diskFlags() & DiskFlag::Spare, 0u);
    EXPECT_EQ(rebuildStarts(), 0u);
    EXPECT_EQ(cfg("PLAIN-1")->taken, 0);
    EXPECT_FALSE(volume()->isMigrating());
    expectRebuildsLockFree();

    // Without the mark the same check takes the spare.
    harness().runOnWorker([&] {
        volume()->config->clearFlags(CfgRaidDevFlag::NoRebuilds);
        cfgMgr().checkArraysForRebuild();
    });
    harness().settle();
    EXPECT_EQ(countTraces("Rebuilding Vol0, replacing R1-B:0 with PLAIN-1"), 1u);
    ASSERT_TRUE(waitMigrationEnd(volume()));
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- replacing a member

TEST_F(RebuildChoiceTest, AMemberThatReportedASmartEventIsCopiedOntoASpare) {
    startDisks({readtest::kDiskSectors, readtest::kDiskSectors, readtest::kDiskSectors});
    fill(0, 51);
    fill(1, 51);
    writeArray({{"R1-A", 0, 0}, {"R1-B", 1, 1, kMemberFlags | DiskFlag::SmartEventTriggered}}, 1, 0);
    writeSpare(2, "SPARE-2");
    bringUpDisks({{0, "R1-A"}, {1, "R1-B"}, {2, "SPARE-2"}});
    ASSERT_NE(volume(), nullptr);

    EXPECT_EQ(countTraces("Volume Vol0 disk replace, replacing R1-B with SPARE-2"), 1u);
    EXPECT_EQ(rebuildStarts(), 0u) << "a healthy volume is not rebuilt";
    EXPECT_EQ(cfg("SPARE-2")->taken, 1);
    ASSERT_TRUE(waitMigrationEnd(volume()));
    EXPECT_EQ(share(2), share(0));
    expectRebuildsLockFree();
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- management makes the spare

TEST_F(RebuildChoiceTest, ASpareMadeByManagementIsTakenByTheDegradedArrayAtOnce) { spareMadeByManagementIsTaken(); }

// The placeholder of a member missing at this start carried the address its
// drive had when the metadata was written, so it counted as present and its
// blank capability word left the members nothing in common: no spare fitted
// until the next start.
TEST_F(RebuildChoiceTest, ASpareMadeByManagementIsTakenWhenTheDrivesReportACapabilityWord) {
    identityWordA_ = 0x1000;
    spareMadeByManagementIsTaken();
}

}  // namespace
