// Map construction and geometry: the record's geometry is checked before a
// map is built, the striping arithmetic against a brute-force walk of the
// layout, the copy of a map, and the member table.
#include <gtest/gtest.h>

#include "engine_maps/MapHarness.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/Raid0Map.h"
#include "raid/volume/RaidReq.h"

namespace maptest {
namespace {

// Builds maps from records over six RAM disks and checks their fields and address arithmetic
// directly, mostly without any host I/O. A record passes the geometry check, then the map takes
// over its values and looks up its members by serial, and from the members' health follows the map
// state. Tests alter a record before makeMap to steer construction, or alter a disk or map
// afterwards to see what is read live. Calls that change member state, locks or pool requests run
// on the worker through onWorker.
class RaidMapTest : public MapHarness {
protected:
    void SetUp() override {
        MapHarness::SetUp();
        addDisks(6, 1 << 20);
        makePools(8);
    }
};

TEST_F(RaidMapTest, StripingMatchesTheLayoutForEveryWidthAndStrip) {
    for (int members = 1; members <= 6; ++members) {
        for (ULONG strip : {1u, 2u, 3u, 8u, 24u, 128u, 256u}) {
            SCOPED_TRACE(testing::Message() << members << " members, strip " << strip);
            RaidMap* map = makeMap(record(members, strip, 64 * strip));
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(map->rowBlocks, static_cast<ULONG64>(members) * strip);
            // The mask is strip - 1 even when the strip is no power of two, for example 23 for a
            // strip of 24, where it cannot be used to take a remainder.
            EXPECT_EQ(map->stripMask, static_cast<LONG>(strip - 1));
            const bool power = (strip & (strip - 1)) == 0;
            ULONG expectShift = 0;
            while (power && (1u << expectShift) < strip) {
                ++expectShift;
            }
            // A strip of 128 gives a shift of 7. A shift of 0 has two meanings: a strip of one
            // block, or a strip such as 24 that is no power of two and has to be divided.
            EXPECT_EQ(map->stripShift, power ? static_cast<LONG>(expectShift) : 0);
            // Walk the layout: strip s lies on member s mod n, row s / n.
            for (ULONG64 lba = 0; lba < 3 * map->rowBlocks + strip + 1; ++lba) {
                const ULONG64 s = lba / strip;
                const LONG member = static_cast<LONG>(s % members);
                const ULONG64 memberLba = (s / members) * strip + lba % strip;
                LONG m = -1;
                ULONG64 b = 0;
                ASSERT_TRUE(map->mapRowOffset(kRaidMapFunctionCopy0, lba, &m, &b));
                ASSERT_EQ(m, member) << lba;
                ASSERT_EQ(b, memberLba) << lba;
                // Division and shift forms agree.
                LONG m2 = -1;
                ULONG64 b2 = 0;
                map->mapCopy0(lba, &m2, &b2);
                ASSERT_EQ(m2, member);
                ASSERT_EQ(b2, memberLba);
                ASSERT_EQ(map->mapToMemberLba(lba), memberLba);
                ULONG64 back = 0;
                // The inverse mapping must lead back to the starting LBA. The return value is
                // false here although back is filled in, so it must not be read as a success flag.
                EXPECT_FALSE(map->memberToLba(member, memberLba, &back));
                ASSERT_EQ(back, lba);
            }
        }
    }
    EXPECT_FALSE(aborted());
}

TEST_F(RaidMapTest, MapsOfAnyOtherGeometryAreRefused) {
    struct Case {
        const char* what;
        LONG level;
        LONG members;
        ULONG strip;
        LONG copies;
    };
    // Each row breaks one rule and keeps the rest plausible. A strip of 0x400000 blocks is
    // 0x80000000 bytes, one more than a signed 32-bit field holds. A strip of 0x200000 blocks is
    // 0x40000000 bytes and fits, but six of them in a row make 0x180000000 and do not.
    const Case cases[] = {
        {"no members", 0, 0, 128, 1},
        {"seven members", 0, 7, 128, 1},
        {"negative members", 0, -1, 128, 1},
        {"strip of 0 blocks", 0, 2, 0, 1},
        {"strip beyond the byte fields", 0, 2, 0x400000, 1},
        {"row beyond the byte fields", 0, 6, 0x200000, 1},
        {"level 2", 2, 2, 128, 1},
        {"level 4", 4, 3, 128, 1},
        {"level 6", 6, 4, 128, 1},
        {"level 10", 10, 4, 128, 1},
        {"mirror without copies", 1, 2, 128, 0},
        {"mirror with more copies than members", 1, 2, 128, 3},
        {"parity with one member", 5, 1, 128, 1},
    };
    for (const Case& c : cases) {
        // The record is built with a member count the harness can serve, since it has six disks,
        // and only then gets the count under test.
        RaidMapRecord r = record(c.members > 0 && c.members <= 6 ? c.members : 2, c.strip, 1024);
        r.level = c.level;
        r.memberCount = c.members;
        r.copies = c.copies;
        EXPECT_FALSE(r.geometryValid()) << c.what;
        EXPECT_EQ(makeMap(r), nullptr) << c.what;
    }
    RaidMapRecord nested = record(2, 128, 1024);
    nested.level = 50;
    nested.spans[0] = {5, 3, 128};
    // The two spans differ only in the last value, the strip, so one bad span is enough to refuse
    // the whole record.
    nested.spans[1] = {5, 3, 0};
    EXPECT_FALSE(nested.geometryValid()) << "a span with a strip of 0";
    nested.spans[1] = {5, 3, 128};
    EXPECT_TRUE(nested.geometryValid());
    // Refusing a geometry is an ordinary result reported as a null map; it raises no engine check,
    // unlike the unknown serial in the next test.
    EXPECT_FALSE(aborted());
}

TEST_F(RaidMapTest, ConstructionCopiesTheRecordAndMarksMissingMembers) {
    RaidMapRecord r = record(3, 128, 4096, 2048);
    r.lbaOffset = 7;
    RaidMap* map = makeMap(r);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->level, 0);
    EXPECT_EQ(map->reqPoolType, kRaidReqPoolPlain);
    EXPECT_EQ(map->levelMemberCount, 3);
    EXPECT_EQ(map->startLba, 2048u);
    EXPECT_EQ(map->lbaOffset, 7u);
    EXPECT_EQ(map->stripBytes, 128 * 512);
    EXPECT_EQ(map->rowDataBytes, 3 * 128 * 512);
    // 96 / 4 is 24, and 24 * 4096 is 98304 bytes, less than 0x20000 (131072), so the second
    // operand is the one that limits the transfer.
    EXPECT_EQ(map->maxTransferBytes, 0x20000u * 0 + std::min<ULONG>(0x20000, (96 / 4) * 4096));
    EXPECT_EQ(map->maxTransferBytesX4, 4 * map->maxTransferBytes);
    EXPECT_EQ(map->sectorSize, 512u);
    EXPECT_EQ(map->unitSectors, 128);
    EXPECT_EQ(map->getMigrationUnitBytes(), 0x20000u);
    EXPECT_EQ(map->getUnitBlocks(), 128u);
    EXPECT_EQ(map->getRedundancy(), 0);
    EXPECT_EQ(map->state, kRaidMapNormal);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(map->members[i].disk, disks[i].disk);
        EXPECT_EQ(map->members[i].startLba, 2048u);
        EXPECT_EQ(map->members[i].failed, 0);
    }

    // A serial no disk has: an engine check, an empty entry, a failed map.
    RaidMapRecord bad = record(2, 128, 4096);
    std::snprintf(bad.serials[1], sizeof(bad.serials[1]), "NOBODY");
    RaidMap* broken = makeMap(bad);
    // An unknown serial still yields a map, so callers must look at its state as well as at the
    // pointer. Striping has no redundancy, and one empty entry is enough to fail it.
    ASSERT_NE(broken, nullptr);
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(traced("RaidMap::RaidMap: Bad Serial!"));
    EXPECT_EQ(broken->members[1].disk, nullptr);
    EXPECT_EQ(broken->members[1].failed, 1);
    EXPECT_EQ(broken->state, kRaidMapFailed);
}

TEST_F(RaidMapTest, ALockedMemberFreezesTheMembersAtConstruction) {
    disks[1].disk->flags |= DiskFlag::Locked;
    // Usability is derived from the flags, so updateUsable has to follow each change of Locked,
    // here and at the unlock below.
    disks[1].disk->updateUsable();
    ASSERT_FALSE(disks[1].disk->usable());
    RaidMapRecord r = record(3, 64, 4096);
    // Marks a member other than the locked one. While a disk is locked the mark is not taken over,
    // and all three members start as good; the same record gives a failed member 2 once the lock
    // is gone.
    r.memberFailed[2] = 1;
    RaidMap* map = makeMap(r);
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(map->members[i].failed, 0) << i;
    }
    EXPECT_EQ(map->state, kRaidMapNormal) << "state evaluation waits for the locked disk";

    disks[1].disk->flags &= ~DiskFlag::Locked;
    disks[1].disk->updateUsable();
    RaidMap* marked = makeMap(r);
    EXPECT_EQ(marked->members[2].failed, 1);
    EXPECT_EQ(marked->state, kRaidMapFailed);
}

TEST_F(RaidMapTest, CloneCopiesEverythingButTheLockSet) {
    RaidMap* source = makeMap(record(4, 32, 4096, 100));
    RaidMap* target = makeMap(record(2, 8, 512));
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    LbaLock held;
    held.init(0, 9, nullptr, nullptr, 0, 4);
    // Held on the source so that a plain copy of the lock set would show in the target. A lock
    // belongs to the map it was acquired on, and a copied one would have nobody to release it.
    onWorker([&] { ASSERT_TRUE(source->lockSet.acquire(&held, false)); });
    onWorker([&] { EXPECT_TRUE(RaidMap::cloneFrom(target, source)); });
    EXPECT_EQ(target->memberCount, 4);
    EXPECT_EQ(target->stripBlocks, 32);
    EXPECT_EQ(target->rowBlocks, 128u);
    EXPECT_EQ(target->startLba, 100u);
    EXPECT_EQ(target->members[3].disk, disks[3].disk);
    // LBA 1000 is strip 31, block 8, which is row 7 of four members: 7 * 32 + 8 = 232 blocks into
    // the member. The target's former geometry of two members and 8-block strips would give 496.
    EXPECT_EQ(target->mapToMemberLba(1000), source->mapToMemberLba(1000));
    EXPECT_FALSE(target->lockSet.anyHeld());
    EXPECT_TRUE(source->lockSet.anyHeld());
    // The lock is a local of this test and has to leave the source's set before it goes out of
    // scope.
    onWorker([&] { source->lockSet.release(&held); });

    RaidMap* other = makeMap(record(2, 8, 512));
    other->level = 6;  // a level no map class serves
    onWorker([&] { EXPECT_FALSE(RaidMap::cloneFrom(target, other)); });
    EXPECT_TRUE(aborted());
    EXPECT_EQ(target->memberCount, 4) << "left unchanged";
}

TEST_F(RaidMapTest, MemberFailuresAndAttributes) {
    RaidMap* map = makeMap(record(3, 64, 4096));
    ASSERT_NE(map, nullptr);
    LONG index = 99;
    EXPECT_TRUE(map->memberIndexByAddress(2 << 8, &index));
    EXPECT_EQ(index, 2);
    // Index 0 is also a valid member, so only the return value tells a miss from a hit on member
    // 0.
    index = 0;
    EXPECT_FALSE(map->memberIndexByAddress(5 << 8, &index)) << "no member has the address";
    EXPECT_EQ(index, 0);

    EXPECT_EQ(map->getMaxPhysSectorSize(), 512u);
    // Changed after construction on purpose: the map asks its disks at each call and returns the
    // largest size, so one member with 4096-byte sectors decides for all.
    disks[1].disk->blockSize2 = 4096;
    EXPECT_EQ(map->getMaxPhysSectorSize(), 4096u);

    // A failure reported by disk has to reach three places: the disk's own flag, the member entry
    // with failedMember, and the map state, which goes straight to failed for striping.
    onWorker([&] { map->diskFailed(disks[1].disk); });
    EXPECT_NE(disks[1].disk->flags & DiskFlag::Failed, 0u);
    EXPECT_EQ(map->members[1].failed, 1);
    EXPECT_EQ(map->failedMember, 1);
    EXPECT_EQ(map->state, kRaidMapFailed);
    Disk* missing = nullptr;
    onWorker([&] { missing = map->findMissingMember(); });
    EXPECT_EQ(missing, disks[1].disk);
}

TEST_F(RaidMapTest, TheFirstReplyAfterAMemberFailureCarriesTheNewsOnce) {
    RaidMap* map = makeMap(record(3, 64, 4096));
    // The news is kept for the redundant levels; any map keeps it the same way.
    map->level = 5;
    map->failureNoted = 0;
    EXPECT_EQ(map->memberFailedDetail(), 0);
    struct Case {
        USHORT lastDetail;
        bool usable;
        USHORT reply;
    };
    for (const Case& c : {Case{0, true, 0x83}, Case{0x83, false, 0x81}, Case{QobIoDetail::MediumError, true, 7}}) {
        // The previous round left the map degraded and member 1 failed; both are reset so that
        // each round reports a fresh failure.
        map->state = kRaidMapNormal;
        map->members[1].failed = 0;
        disks[1].disk->lastFailureDetail = c.lastDetail;
        if (c.usable) {
            disks[1].disk->flags |= DiskFlag::Usable;
        } else {
            disks[1].disk->flags &= ~DiskFlag::Usable;
        }
        map->setMemberFailed(1);
        EXPECT_EQ(map->state, kRaidMapDegraded);
        EXPECT_EQ(map->memberFailedDetail(), c.reply);
        // Asking for the detail uses it up, so a single reply carries the news and later ones get
        // 0.
        EXPECT_EQ(map->memberFailedDetail(), 0) << "once";
    }
}

TEST_F(RaidMapTest, APhysicalRangeLockCoversWholePhysicalSectorsOfTheRow) {
    RaidMap* map = makeMap(record(2, 16, 4096));
    disks[0].disk->blockSize2 = 4096;
    RaidReq* r = nullptr;
    onWorker([&] {
        QueuedQobEvent w{{[](void* s, ULONG_PTR x) { *static_cast<RaidReq**>(s) = reinterpret_cast<RaidReq*>(x); },
                          &r, 0},
                         nullptr};
        reqPools.allocRaidReq(kRaidReqPoolPlain, &w);
    });
    ASSERT_NE(r, nullptr);
    r->map = map;
    // Two members of 16 blocks make a row of 32, so this is the start of row 1. The range given to
    // lockPhysRange counts from here.
    r->rowBase = 32;
    ASSERT_TRUE(r->lockPhysRange(3, 9, nullptr, nullptr, 0));
    // Disk 0 has 4096-byte physical sectors, eight blocks each, and the largest size among the
    // members applies. The start at 3 goes down to 0 and the end goes up to 15, the inclusive last
    // block of the second physical sector.
    EXPECT_EQ(r->lbaLock2.start0, 32u);
    EXPECT_EQ(r->lbaLock2.end0, 32u + 15);
    onWorker([&] { r->release(); });
}

}  // namespace
}  // namespace maptest
