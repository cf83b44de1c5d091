// The configuration manager in a started engine: its pools and their place
// in the engine's memory, the sorted disk list, array lists, table limits,
// change notifications and the SMART pass over the configuration disks.
#include <gtest/gtest.h>

#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/DiskMpbMgr.h"
#include "raid/metadata/Mpb.h"

namespace enginetest {
namespace {

// Starts an engine for each test and checks its configuration manager: the pools it builds, its
// disk and array lists, the events it raises and its part in the SMART pass. Records move from a
// pool to a live list and back. A disk arrival or allocCfgDisk takes a disk record, and
// discardUnusedDisks or delDisk returns it; arrays go through takeFreeArray, activateArray and
// deleteArray. Membership changes through setArray, which also updates the flags on the Disk. The
// helpers walk the links themselves, so a broken link shows up as a wrong count.
class RaidCfgMgrTest : public HarnessTest {
protected:
    RaidCfgMgr& manager(const HarnessOptions& options = {}) {
        RaidQob& engine = startEngine(options);
        EXPECT_NE(engine.raidCfgMgr, nullptr);
        return *engine.raidCfgMgr;
    }
    static std::vector<ULONG> keys(const RaidCfgMgr& m) {
        std::vector<ULONG> out;
        for (CfgDisk* d = m.diskFirst; d != nullptr; d = d->next) out.push_back(d->addressKey);
        return out;
    }
    static size_t freeDisks(const RaidCfgMgr& m) {
        size_t n = 0;
        for (CfgDisk* d = m.freeDiskFirst; d != nullptr; d = d->next) ++n;
        return n;
    }
    static size_t freeArrays(const RaidCfgMgr& m) {
        size_t n = 0;
        for (CfgArray* a = m.freeArrays; a != nullptr; a = a->next) ++n;
        return n;
    }
    // A CfgDisk bound to a disk that arrived at the engine.
    CfgDisk* boundDisk(RaidCfgMgr& m, ULONG index, const std::string& serial) {
        while (harness().diskCount() <= index) harness().addDisk();
        Disk* disk = harness().arriveDisk(index, serial);
        // A gtest ASSERT cannot stand in a function that returns a value, so failures are only
        // recorded here. The null tests below let the helper return null for the caller to check.
        EXPECT_NE(disk, nullptr);
        // The arrival gave the disk its configuration record.
        CfgDisk* cfg = disk != nullptr ? m.findCfgDiskBySerial(disk->serial) : nullptr;
        EXPECT_NE(cfg, nullptr);
        EXPECT_EQ(cfg != nullptr ? cfg->disk : nullptr, disk);
        return cfg;
    }
};

TEST_F(RaidCfgMgrTest, PoolsAreBuiltInTheEnginesExactlySizedMemory) {
    RaidCfgMgr& m = manager();
    const InitParms& parms = harness().engine()->initParms;
    EXPECT_FALSE(aborted()) << "the sizing counts every byte the manager takes";
    EXPECT_EQ(freeDisks(m), 4u * parms.maxDisks);
    EXPECT_EQ(m.diskCount, 0u);
    // The loop includes maxRaidDevs itself: the table has one slot more than the number of
    // volumes. The scratch volume is the slot after the configured ones, which is slot 0 while
    // none is configured.
    for (ULONG i = 0; i <= parms.maxRaidDevs; ++i) {
        ASSERT_NE(m.raidDevTable[i], nullptr) << i;
        for (MemberDiskReq* mdr : m.raidDevTable[i]->mdrs) EXPECT_NE(mdr, nullptr);
    }
    EXPECT_EQ(m.scratchRaidDev(), m.raidDevTable[0]);
    EXPECT_EQ(freeArrays(m), parms.maxRaidDevs);
    for (CfgArray* a = m.freeArrays; a != nullptr; a = a->next) {
        EXPECT_TRUE(a->complete());
        EXPECT_EQ(a->mpbBufferBytes, kMpbBound);
        EXPECT_EQ(a->mpbMgr->owner, a);
        EXPECT_EQ(a->errorLog.slots(), 128u);
        EXPECT_EQ(a->bbmLog.freeNodes(), BbmLogMgr::kNodes);
    }
    for (CfgDisk* d = m.freeDiskFirst; d != nullptr; d = d->next) ASSERT_NE(d->mpbMgr, nullptr);
    EXPECT_EQ(m.sourceDiskIndex, -1);
    EXPECT_EQ(m.domainCount, 1u);
    EXPECT_EQ(m.requestFlags, 0u);
    // The zero source: one zeroed page, four times, the last element marked.
    ASSERT_NE(m.zeroPage, nullptr);
    for (ULONG i = 0; i < kCfgZeroPageBytes; ++i) ASSERT_EQ(m.zeroPage[i], 0);
    for (ULONG i = 0; i < kCfgZeroSglElements; ++i) {
        // The elements all point at the same page, so the list supplies several pages of zeroes
        // from one page of memory. A write through any of them would spoil the whole source.
        EXPECT_EQ(m.zeroSgl[i].length, kCfgZeroPageBytes);
        EXPECT_EQ(m.zeroSgl[i].address, reinterpret_cast<ULONG_PTR>(m.zeroPage));
        EXPECT_EQ(m.zeroSgl[i].isLast(), i == kCfgZeroSglElements - 1);
    }
    EXPECT_EQ(harness().engine()->smartPollDisks, &m);
}

TEST_F(RaidCfgMgrTest, CrashDumpArraysHaveNoErrorLog) {
    HarnessOptions options;
    options.crashdump = true;
    RaidCfgMgr& m = manager(options);
    EXPECT_FALSE(aborted());
    ASSERT_NE(m.freeArrays, nullptr);
    // A normal start gives each array 128 slots. Here there are none and no buffer behind them, so
    // image() can be null.
    EXPECT_EQ(m.freeArrays->errorLog.slots(), 0u);
    EXPECT_EQ(m.freeArrays->errorLog.image(), nullptr);
}

TEST_F(RaidCfgMgrTest, DisksAreKeptInAddressOrderAndTheFreeListRunsOut) {
    RaidCfgMgr& m = manager();
    std::vector<CfgDisk*> taken;
    // The keys arrive unsorted. taken keeps the order of arrival, so taken[0] and taken[2] are the
    // two records with key 0x500 and taken[3] has the highest key.
    for (ULONG key : {0x500u, 0x300u, 0x500u, 0x900u, 0x100u}) taken.push_back(m.allocCfgDisk(key));
    EXPECT_EQ(keys(m), (std::vector<ULONG>{0x100, 0x300, 0x500, 0x500, 0x900}));
    // Equal keys keep their order of arrival.
    CfgDisk* first500 = m.diskFirst->next->next;
    EXPECT_EQ(first500, taken[0]);
    EXPECT_EQ(first500->next, taken[2]);
    EXPECT_EQ(m.diskLast, taken[3]);
    EXPECT_EQ(m.diskCount, 5u);

    while (m.freeDiskFirst != nullptr) ASSERT_NE(m.allocCfgDisk(0x700), nullptr);
    const ULONG count = m.diskCount;
    const std::vector<ULONG> before = keys(m);
    // With the pool empty the call returns null and must leave the list as it was; count and order
    // are compared with the copies taken just above.
    EXPECT_EQ(m.allocCfgDisk(0x200), nullptr);
    EXPECT_EQ(m.diskCount, count);
    EXPECT_EQ(keys(m), before);
    // Walking the list backwards gives the same disks.
    size_t back = 0;
    // The prev links are checked apart from the next links, since an insertion could set one
    // direction right and not the other.
    for (CfgDisk* d = m.diskLast; d != nullptr; d = d->prev) ++back;
    EXPECT_EQ(back, count);
}

TEST_F(RaidCfgMgrTest, DisksNeitherConfiguredNorPresentAreDiscarded) {
    RaidCfgMgr& m = manager();
    CfgDisk* kept = nullptr;
    CfgDisk* gone = nullptr;
    CfgDisk* member = nullptr;
    Disk* goneDisk = nullptr;
    harness().runOnWorker([] {});
    kept = boundDisk(m, 0, "KEEP0001");
    gone = boundDisk(m, 1, "GONE0002");
    member = boundDisk(m, 2, "MEMB0003");
    ASSERT_TRUE(kept && gone && member);
    // Kept aside because discarding returns the record to the pool, after which its link to the
    // Disk cannot be relied on.
    goneDisk = gone->disk;
    CfgArray* array = m.takeFreeArray();
    ASSERT_NE(array, nullptr);
    m.activateArray(array);
    harness().runOnWorker([&] {
        member->setArray(array);
        member->disk->flags &= ~DiskFlag::Detected;  // missing, but a member
        goneDisk->flags &= ~DiskFlag::Detected;      // missing and in no array
        // The configured bit is set with no array behind it. The disk must still go, so the choice
        // has to rest on the array link and not on this bit.
        goneDisk->flags |= DiskFlag::Configured;     // a stale mark
        m.discardUnusedDisks();
    });
    EXPECT_EQ(m.diskCount, 2u);
    EXPECT_EQ(m.findCfgDisk(goneDisk), nullptr);
    // The Disk is given back along with its record: the slot is marked free, and flags and serial
    // are cleared.
    EXPECT_EQ(goneDisk->slotFree, 1);
    EXPECT_EQ(goneDisk->flags, 0u);
    EXPECT_STREQ(goneDisk->serial, "");
    EXPECT_EQ(m.freeDiskLast, gone);
    EXPECT_EQ(m.findCfgDiskBySerial("MEMB0003"), member);
    EXPECT_NE(member->disk->flags & DiskFlag::Configured, 0u);
    EXPECT_EQ(array->memberCount, 1u);
}

TEST_F(RaidCfgMgrTest, ADiscardedMemberGivesItsBadBlocksBackToTheArraysLog) {
    RaidCfgMgr& m = manager();
    CfgDisk* cfg = boundDisk(m, 0, "BBLK0001");
    ASSERT_NE(cfg, nullptr);
    CfgArray* array = m.takeFreeArray();
    m.activateArray(array);
    Disk* disk = cfg->disk;
    // The disk table learns from the model whether the Disk has a record.
    EXPECT_TRUE(harness().engine()->diskTable.isDiskInArray(disk));
    harness().runOnWorker([&] {
        cfg->setArray(array);
        bool store = false;
        auto* tree = reinterpret_cast<BbmTree*>(disk->badBlocks);
        // Two intervals are stored, 100 to 107 and one that starts and ends at 500. Their nodes
        // come from the array's log, so deleting the disk has to return them or the log would run
        // short for other members.
        EXPECT_EQ(array->bbmLog.addInterval(tree, 100, 107, false, &store), BbmAddResult::Added);
        EXPECT_EQ(array->bbmLog.addInterval(tree, 500, 500, false, &store), BbmAddResult::Added);
        EXPECT_LT(array->bbmLog.freeNodes(), BbmLogMgr::kNodes);
        m.delDisk(cfg);
    });
    EXPECT_EQ(array->bbmLog.freeNodes(), BbmLogMgr::kNodes);
    EXPECT_EQ(array->bbmLog.totalEntries(), 0u);
    EXPECT_TRUE(disk->badBlocks->empty());
    EXPECT_EQ(m.findCfgDisk(disk), nullptr);
    EXPECT_FALSE(harness().engine()->diskTable.isDiskInArray(disk));
}

TEST_F(RaidCfgMgrTest, ArraysMoveBetweenTheFreeAndActiveLists) {
    RaidCfgMgr& m = manager();
    CfgArray* a = m.takeFreeArray();
    CfgArray* b = m.takeFreeArray();
    CfgArray* c = m.takeFreeArray();
    ASSERT_TRUE(a && b && c);
    EXPECT_LT(a->sequenceNumber, b->sequenceNumber);
    m.activateArray(a);
    m.activateArray(b);
    m.activateArray(c);
    m.activateArray(b);  // already active: nothing
    EXPECT_EQ(m.activeArrayCount, 3u);
    EXPECT_EQ(c->getIndex(), 2);
    // Taking out the middle array tests both links: a and c must be joined. The index is the place
    // in the list, so c moves from 2 to 1, and b reports -1 once it is not active.
    m.deleteArray(b);
    EXPECT_EQ(m.activeArrayCount, 2u);
    EXPECT_EQ(m.arrayFirst, a);
    EXPECT_EQ(m.arrayLast, c);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->prev, a);
    EXPECT_EQ(c->getIndex(), 1);
    EXPECT_EQ(b->getIndex(), -1);
    // A deleted array goes to the head of the free list, unlike a discarded disk record, which
    // goes to the tail.
    EXPECT_EQ(m.freeArrays, b);
    m.deleteArray(b);  // not active: nothing
    EXPECT_EQ(m.activeArrayCount, 2u);
    // c is the tail and a is then the sole entry, so these two calls cover removal at the end and
    // removal of the last array, which has to clear both list ends.
    m.deleteArray(c);
    m.deleteArray(a);
    EXPECT_EQ(m.arrayFirst, nullptr);
    EXPECT_EQ(m.arrayLast, nullptr);
    EXPECT_EQ(freeArrays(m), harness().engine()->initParms.maxRaidDevs);
}

TEST_F(RaidCfgMgrTest, ADiskBoundAgainDropsALinkToAnInactiveArray) {
    RaidCfgMgr& m = manager();
    CfgDisk* cfg = boundDisk(m, 0, "LINK0001");
    ASSERT_NE(cfg, nullptr);
    CfgArray* array = m.takeFreeArray();
    m.activateArray(array);
    cfg->setArray(array);
    // Binding again with the same serial and disk must leave membership alone while the array is
    // active. After deleteArray the same call drops the link, or the disk would point to an array
    // on the free list.
    cfg->init(cfg->serial, cfg->disk);
    EXPECT_EQ(cfg->array, array) << "an active array keeps its member";
    m.deleteArray(array);
    cfg->init(cfg->serial, cfg->disk);
    EXPECT_EQ(cfg->array, nullptr);
    EXPECT_EQ(cfg->disk->flags & DiskFlag::Configured, 0u);
}

TEST_F(RaidCfgMgrTest, AFifthRaidDeviceOfAnArrayIsRefused) {
    RaidCfgMgr& m = manager();
    CfgArray* array = m.takeFreeArray();
    m.activateArray(array);
    CfgDisk* cfg = boundDisk(m, 0, "BIGD0001");
    cfg->setArray(array);
    const char* names[] = {"V0", "V1", "V2", "V3", "V4"};
    for (ULONG i = 0; i < 5; ++i) {
        m.raidDevTable[i]->setName(names[i]);
        // The extents are 5000 blocks long and start 10000 apart, such as 10000 to 14999 for V1,
        // so none overlaps. Their owner names are what ties the five volumes to this array when
        // addRaidDevs looks for them.
        ASSERT_TRUE(array->addUsed(m.raidDevTable[i]->name, i * 10000ull, 5000, 0));
    }
    m.raidDevCount = 4;  // four configured, the fifth in the scratch slot
    clearAbort();
    array->addRaidDevs();
    EXPECT_TRUE(aborted());
    ASSERT_EQ(array->raidDevCount, kCfgArrayMaxRaidDevs);
    for (ULONG i = 0; i < kCfgArrayMaxRaidDevs; ++i) EXPECT_EQ(array->raidDevs[i], m.raidDevTable[i]);
    // Every volume is entered once: a second pass adds nothing more.
    clearAbort();
    // V4 was refused, but its extent had been entered above. With V4 removed, the next pass finds
    // no fifth volume and raises no check.
    array->removeRaidDev("V4");
    array->addRaidDevs();
    EXPECT_FALSE(aborted());
    EXPECT_EQ(array->raidDevCount, kCfgArrayMaxRaidDevs);
}

TEST_F(RaidCfgMgrTest, ChangesOfStateRaiseTheirUserEvents) {
    RaidCfgMgr& m = manager();
    CfgDisk* cfg = boundDisk(m, 0, "EVNT0001");
    ASSERT_NE(cfg, nullptr);
    EventNotifier& notifier = harness().context().notifier;
    notifier.activeSlots = 1;
    notifier.interestBits = 0x830;
    ULONG last = notifier.notificationsAccepted;
    // Each call compares with the count at the previous call and then moves the mark, so it covers
    // just the steps in between. Leaving a call out would charge an event to the next check.
    auto raised = [&] {
        const bool r = notifier.notificationsAccepted != last;
        last = notifier.notificationsAccepted;
        return r;
    };
    harness().runOnWorker([&] {
        cfg->setDiskFlags(DiskFlag::Configured);
        EXPECT_FALSE(raised()) << "configured alone is quiet";
        cfg->setDiskFlags(DiskFlag::Spare);
        EXPECT_TRUE(raised());
        cfg->setDiskFlags(DiskFlag::Spare);
        EXPECT_FALSE(raised()) << "nothing changed";
        // The failed bit is not set at this point, so the event comes from the call itself and not
        // from a change.
        cfg->clearDiskFlags(DiskFlag::Failed);
        EXPECT_TRUE(raised()) << "clearing the failed bit always tells";
        cfg->clearDiskFlags(DiskFlag::Spare);
        EXPECT_TRUE(raised());
        cfg->clearDiskFlags(DiskFlag::Configured);
        EXPECT_FALSE(raised());

        CfgRaidDev& v = *m.raidDevTable[0];
        v.setFlags(CfgRaidDevFlag::WriteBack);
        EXPECT_TRUE(raised());
        v.setFlags(CfgRaidDevFlag::WriteBack);
        EXPECT_FALSE(raised());
        v.clearFlags(CfgRaidDevFlag::WriteBack);
        EXPECT_TRUE(raised());
        v.setName("Volume_0000");
        EXPECT_TRUE(raised());
        v.setName("Volume_0000");
        EXPECT_FALSE(raised());
        v.setHidden(true);
        EXPECT_FALSE(raised()) << "visibility is not a flag-word change";
    });
    notifier.activeSlots = 0;
}

TEST_F(RaidCfgMgrTest, TheSmartPassWalksTheConfigurationDisks) {
    harness().setRegistry("smartPollPeriod", 30);
    RaidCfgMgr& m = manager();
    RaidQob& engine = *harness().engine();
    CfgDisk* d0 = boundDisk(m, 0, "SMRT0000");
    CfgDisk* d1 = boundDisk(m, 1, "SMRT0001");
    CfgDisk* d2 = boundDisk(m, 2, "SMRT0002");
    ASSERT_TRUE(d0 && d1 && d2);
    // Disk 1 answers its SMART read with a hardware error, which counts as a trip. Disk 2 is
    // powered off and gets no read, so three disks give two reads.
    harness().disk(1).smartStatus = {kQobStatusError, QobIoDetail::HardwareError};
    d2->disk->flags |= DiskFlag::PoweredOff;
    harness().runOnWorker([&] { RaidQob::smartInterval(&engine); });
    harness().settle();
    EXPECT_EQ(engine.smartPollRunning, 0);
    ULONG smartReads = 0;
    for (const DiskIoRecord& r : harness().diskIos()) smartReads += r.command == QobIoCmd::SmartRead ? 1 : 0;
    EXPECT_EQ(smartReads, 2u) << "the powered-off disk is passed by";
    // The trip is raised at once as the disk's SMART action, which ends.
    EXPECT_NE(d1->disk->flags & DiskFlag::SmartEventTriggered, 0u);
    EXPECT_EQ(d1->actionResult, ConfigResult::Ok);
    EXPECT_EQ(d1->pendingAction, 0u);
    EXPECT_EQ(d1->runningAction, 0);
    EXPECT_EQ(d0->disk->flags & DiskFlag::SmartEventTriggered, 0u);
    EXPECT_EQ(d0->pendingAction, 0u);

    // While another disk's action runs, the event waits as a deferred action.
    d0->runningAction = 1;
    // Disk 1 still fails its SMART read, so the second pass meets the trip again. With disk 0 busy
    // the event goes to deferredAction, and pendingAction, cleared here, has to stay 0.
    d1->pendingAction = 0;
    harness().runOnWorker([&] { RaidQob::smartInterval(&engine); });
    harness().settle();
    EXPECT_EQ(d1->deferredAction, kCfgDiskActionSmartEvent);
    EXPECT_EQ(d1->pendingAction, 0u);
}

// A disk that joins an array is a configured member and no longer a spare;
// leaving it takes the configured bit with it.
TEST_F(RaidCfgMgrTest, JoiningAnArrayEndsASparesRoleAndLeavingEndsMembership) {
    RaidCfgMgr& m = manager();
    CfgDisk* cfg = boundDisk(m, 0, "JOIN0001");
    ASSERT_NE(cfg, nullptr);
    harness().runOnWorker([&] {
        CfgArray* array = m.takeFreeArray();
        ASSERT_NE(array, nullptr);
        m.activateArray(array);
        // Spare is set first so that setArray has a role to end; joining must clear this bit as
        // well as set Configured.
        cfg->setDiskFlags(DiskFlag::Spare);
        cfg->setArray(array);
        EXPECT_EQ(cfg->array, array);
        EXPECT_TRUE(array->hasMember(cfg));
        EXPECT_NE(cfg->diskFlags() & DiskFlag::Configured, 0u);
        EXPECT_EQ(cfg->diskFlags() & DiskFlag::Spare, 0u);
        cfg->setArray(nullptr);
        EXPECT_EQ(cfg->array, nullptr);
        EXPECT_EQ(cfg->diskFlags() & DiskFlag::Configured, 0u);
    });
    EXPECT_FALSE(aborted());
}

TEST_F(RaidCfgMgrTest, CachePolicyIsClampedAndAlwaysAnnounced) {
    RaidCfgMgr& m = manager();
    EventNotifier& notifier = harness().context().notifier;
    notifier.activeSlots = 1;
    // Interest is limited to the cache policy event, so that the counter stands for this event in
    // the checks below.
    notifier.interestBits = static_cast<ULONG>(kCfgVolumeCachePolicyEvent);
    harness().runOnWorker([&] {
        CfgRaidDev& v = *m.raidDevTable[0];
        struct Case {
            ULONG value;
            UCHAR stored;
        };
        // 2 is sent twice to show that an unchanged value is still announced, unlike an unchanged
        // flag or name. 9 is stored as 4, the upper limit, and 0 is stored as it is.
        for (const Case& c : {Case{2, 2}, Case{2, 2}, Case{4, 4}, Case{9, 4}, Case{0, 0}}) {
            const ULONG before = notifier.notificationsAccepted;
            v.setCachePolicy(c.value);
            EXPECT_EQ(v.cachePolicy, c.stored) << c.value;
            EXPECT_NE(notifier.notificationsAccepted, before) << c.value;
        }
    });
    notifier.activeSlots = 0;
}

}  // namespace
}  // namespace enginetest
