// Rebuild and member replacement on the whole engine: a member is lost under
// seeded host writes, a new disk takes its place while host I/O goes on, and
// every block reads back as the reference model says - also once another
// member is pulled, so that the new disk's content is what serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ops_migration/MigrationFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/IntervalTree.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

using migrtest::VolumeShape;

constexpr const char* kSpare = "REBUILD-SPARE-0";

class RebuildTest : public migrtest::MigrationTest {
protected:
    // The volume's members, then one more disk that belongs to nothing.
    void bringUpWithSpare(const VolumeShape& shape, uint64_t seed) {
        start(shape.members + 1);
        writeVolumeImage(shape);
        fillMembers(shape.members, seed);
        bringUp(serials(shape.members));
        ASSERT_NE(volume(), nullptr);
        spare = arrive(shape.members, kSpare);
        ASSERT_NE(spare, nullptr);
        members = shape.members;
        if (shape.level > 0) {
            // The members were filled at random: the redundancy is made
            // first, so that a lost member is what the others say it was.
            ASSERT_EQ(initParity(), 0);
            ASSERT_TRUE(waitMigrationEnd());
            ASSERT_EQ(vol()->lowMap->state, kRaidMapNormal);
        }
    }

    maptest::ReferenceVolume modelOfVolume() {
        maptest::ReferenceVolume model(volume()->size);
        model.bytes = readVolume();
        return model;
    }

    Disk* memberDisk(int m) { return diskOf(serials(members)[m]); }

    // The member's drive goes; seeded host batches find it gone.
    void loseMember(int m, maptest::ReferenceVolume& model, uint64_t seed) {
        harness().disk(m).powered = false;
        hostTrafficWhileMigrating(model, seed, 4);
        ASSERT_EQ(vol()->lowMap->state, kRaidMapDegraded);
    }

    LONG rebuild(Disk* failed, Disk* target, ULONG64 unit = 0) {
        return onWorker([&] { return engine().rebuild(migrtest::kVolume, failed, target, unit); });
    }
    LONG replace(Disk* retiring, Disk* target, ULONG64 unit = 0) {
        return onWorker([&] { return engine().replace(migrtest::kVolume, retiring, target, unit); });
    }

    void expectModel(const maptest::ReferenceVolume& model, const char* where) {
        const std::vector<uint8_t> now = readVolume();
        ASSERT_EQ(now.size(), model.bytes.size());
        for (size_t s = 0; s < now.size() / 512; ++s) {
            if (memcmp(&now[s * 512], &model.bytes[s * 512], 512) != 0) {
                FAIL() << where << ": volume sector " << s << " differs from the model";
            }
        }
    }

    Disk* spare = nullptr;
    int members = 0;
};

struct RebuildCase {
    const char* what;
    UCHAR level;
    UCHAR members;
    int lost;
    int pulledAfter;  // another member pulled once the new disk is in
};

class RebuildTableTest : public RebuildTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(RebuildTableTest, TheNewDiskTakesTheLostMembersPlaceWhileHostIoGoesOn) {
    const RebuildCase& c = GetParam();
    VolumeShape shape;
    shape.level = c.level;
    shape.members = c.members;
    // Large enough that host batches run beside the rebuild's units in
    // flight, which host writes into units not yet stored wait for.
    shape.perMember = 4 * migrtest::kPerMember;
    bringUpWithSpare(shape, 11 + c.members);
    ASSERT_FALSE(HasFatalFailure());
    if (c.level == 1 && c.members == 4) {
        ASSERT_EQ(vol()->lowMap->copies, 2);
    }
    maptest::ReferenceVolume model = modelOfVolume();
    Disk* lost = memberDisk(c.lost);
    ASSERT_NE(lost, nullptr);
    loseMember(c.lost, model, 21);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(rebuild(lost, spare), 0);
    EXPECT_EQ(vol()->migrType, MigrType::Rebuild);
    const int batches = hostTrafficWhileMigrating(model, 33, 1);
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(batches, 1) << "host I/O ran beside the rebuild";
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[c.lost].disk, spare);
    EXPECT_EQ(vol()->lowMap->members[c.lost].failed, 0);
    EXPECT_GT(vol()->unitsRebuilt, 0u);
    expectModel(model, "after the rebuild");

    // Without the pulled member the new disk's content is what serves. The
    // rebuild may end with host writes still out: a dirty mirror serves
    // reads from one copy only, so the volume is let go clean first.
    ASSERT_TRUE(m().runUntil([&] { return vol()->dirtyStatus == RaidVolDirty::Clean; }, 60 * 10'000'000LL));
    harness().disk(c.pulledAfter).powered = false;
    expectModel(model, "with another member pulled");
}

INSTANTIATE_TEST_SUITE_P(Levels, RebuildTableTest,
                         ::testing::Values(RebuildCase{"Raid1", 1, 2, 1, 0}, RebuildCase{"Raid10", 1, 4, 2, 3},
                                           RebuildCase{"Raid5Of3", 5, 3, 1, 2}, RebuildCase{"Raid5Of5", 5, 5, 3, 1},
                                           RebuildCase{"Raid5Of5Member0", 5, 5, 0, 4}),
                         [](const ::testing::TestParamInfo<RebuildCase>& info) { return std::string(info.param.what); });

TEST_F(RebuildTest, RefusedRequestsStartNothing) {
    VolumeShape shape;
    shape.level = 5;
    shape.members = 3;
    bringUpWithSpare(shape, 5);
    ASSERT_FALSE(HasFatalFailure());
    Disk* member = memberDisk(1);
    EXPECT_EQ(onWorker([&] { return engine().rebuild("NoSuchVolume", member, spare, 0); }), -1);
    EXPECT_EQ(onWorker([&] { return engine().replace("NoSuchVolume", member, spare, 0); }), -1);
    EXPECT_EQ(rebuild(spare, member), -1) << "the spare is no member";
    EXPECT_EQ(replace(spare, member), -1) << "the spare is no member";
    EXPECT_EQ(vol()->migrating, 0u);

    ASSERT_EQ(replace(member, spare), 0);
    EXPECT_EQ(rebuild(memberDisk(2), spare), -1) << "already migrating";
    EXPECT_EQ(replace(memberDisk(2), spare), -1) << "already migrating";
    ASSERT_TRUE(waitMigrationEnd());
}

TEST_F(RebuildTest, AReplacementRegeneratesThePieceItsSourceCannotRead) {
    VolumeShape shape;
    shape.level = 5;
    shape.members = 3;
    bringUpWithSpare(shape, 9);
    ASSERT_FALSE(HasFatalFailure());
    maptest::ReferenceVolume model = modelOfVolume();
    Disk* retiring = memberDisk(1);
    // Unreadable in the middle of the fourth unit of the retiring disk.
    harness().disk(1).store().lbaFaults().add(3 * 256 + 100, 4, hbxhw::media::LbaFault{});
    ASSERT_EQ(replace(retiring, spare), 0);
    hostTrafficWhileMigrating(model, 41, 1);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[1].disk, spare);
    EXPECT_EQ(vol()->checkpointSlot, 0u) << "the slot goes back when the replacement ends";
    expectModel(model, "after the replacement");
    // The old disk is out; with member 0 pulled as well the spare's copy,
    // regenerated piece included, is what the parity works with.
    harness().disk(1).powered = false;
    harness().disk(0).powered = false;
    expectModel(model, "from the spare and member 2");
}

// The journal is kept on the first usable member. When that member's disk
// is replaced, the journal follows the member onto the new disk: the retired
// disk leaves the volume (it may become a spare or another volume's) and
// never gets another journal write, and a restart after a cut finds the
// record on a disk of the volume.
TEST_F(RebuildTest, TheJournalFollowsItsMemberOntoTheReplacementDisk) {
    VolumeShape shape;
    shape.level = 5;
    shape.members = 3;
    bringUpWithSpare(shape, 17);
    ASSERT_FALSE(HasFatalFailure());
    maptest::ReferenceVolume model = modelOfVolume();
    Disk* retiring = memberDisk(0);
    ASSERT_NE(vol()->dsMgr, nullptr);
    ASSERT_EQ(vol()->dsMgr->recordDisk, retiring);
    ASSERT_EQ(replace(retiring, spare), 0);
    hostTrafficWhileMigrating(model, 43, 1);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitMigrationEnd());
    ASSERT_EQ(vol()->lowMap->members[0].disk, spare);

    const size_t from = harness().diskIos().size();
    std::mt19937_64 random(44);
    for (int i = 0; i < 6; ++i) {
        maptest::IoBatch batch = maptest::planBatch(random, model.bytes.size() / 512, 6, 64);
        runBatch(volume(), batch);
        maptest::checkBatch(batch, model, "after the replacement");
        ASSERT_FALSE(HasFailure());
    }
    harness().settle();
    EXPECT_EQ(vol()->dsMgr->recordDisk, spare);
    ULONG retiredWrites = 0;
    const auto& ios = harness().diskIos();
    for (size_t i = from; i < ios.size(); ++i) {
        retiredWrites += ios[i].disk == 0 && ios[i].command == QobIoCmd::Write ? 1 : 0;
    }
    EXPECT_EQ(retiredWrites, 0u) << "the retired disk was written after it left the volume";
    expectModel(model, "after the writes");
}

// A mirror's rebuild that cannot read its source finds the lost sectors one
// at a time, as the mirror's own bad-block repair does: only those are
// entered in the new disk's bad-block log, and the rest of the piece around
// them is copied.
TEST_F(RebuildTest, AMirrorRebuildLogsOnlyTheSectorsItsSourceCannotRead) {
    VolumeShape shape;
    shape.level = 1;
    shape.members = 2;
    bringUpWithSpare(shape, 23);
    ASSERT_FALSE(HasFatalFailure());
    maptest::ReferenceVolume model = modelOfVolume();
    Disk* lost = memberDisk(1);
    loseMember(1, model, 24);
    ASSERT_FALSE(HasFatalFailure());
    // Two unreadable sectors in the middle of the fourth unit of the copy
    // the rebuild reads.
    const ULONG64 bad = 3 * 256 + 100;
    harness().disk(0).store().lbaFaults().add(bad, 2, hbxhw::media::LbaFault{});
    ASSERT_EQ(rebuild(lost, spare), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    ASSERT_EQ(vol()->lowMap->members[1].disk, spare);
    ASSERT_NE(spare->badBlocks, nullptr);
    EXPECT_NE(spare->badBlocks->findOverlap(bad, bad), nullptr);
    EXPECT_NE(spare->badBlocks->findOverlap(bad + 1, bad + 1), nullptr);
    EXPECT_EQ(spare->badBlocks->findOverlap(3 * 256, bad - 1), nullptr) << "readable sectors before were logged";
    EXPECT_EQ(spare->badBlocks->findOverlap(bad + 2, 4 * 256 - 1), nullptr) << "readable sectors after were logged";
    // The readable rest of the unit is on the new disk.
    harness().settle();
    for (ULONG i = 0; i < 3; ++i) ASSERT_TRUE(harness().disk(i).store().flush().ok());
    for (const ULONG64 at : {static_cast<ULONG64>(3 * 256), bad - 1, bad + 2, static_cast<ULONG64>(4 * 256 - 1)}) {
        std::vector<uint8_t> source(512);
        std::vector<uint8_t> copy(512);
        ASSERT_TRUE(harness().disk(0).store().read(at, 1, source).ok());
        ASSERT_TRUE(harness().disk(2).store().read(at, 1, copy).ok());
        EXPECT_EQ(source, copy) << "member sector " << at << " was not copied";
    }
}

TEST_F(RebuildTest, ARebuildOfALevel0VolumeCopiesTheMemberAsAReplacement) {
    VolumeShape shape;
    shape.level = 0;
    shape.members = 2;
    bringUpWithSpare(shape, 13);
    ASSERT_FALSE(HasFatalFailure());
    maptest::ReferenceVolume model = modelOfVolume();
    ASSERT_EQ(rebuild(memberDisk(1), spare), 0);
    EXPECT_EQ(vol()->replacing, 1);
    hostTrafficWhileMigrating(model, 43, 1);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[1].disk, spare);
    harness().disk(1).powered = false;
    expectModel(model, "with the old member pulled");
}

// A RAID 5 of three whose rebuild of member 2 in place (the same disk in
// both maps, failed only in the map being left) is stored at unit 5; the
// members hold seeded bytes, so no row agrees with its parity.
class StoredInPlaceTest : public RebuildTest {
protected:
    void bringUpStored(UCHAR dirty) {
        start(3);
        fillMembers(3, 29);
        TestArray array;
        const std::vector<std::string> names = serials(3);
        for (ULONG i = 0; i < names.size(); ++i) {
            array.disks.push_back(testDisk(names[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        MpbMapRecord map = testMap(5, 3, migrtest::kStrip, migrtest::kPerMember, 1);
        MpbRaidDevRecord dev = testDev(migrtest::kVolume, 2 * migrtest::kPerMember, map);
        dev.vol.migrationState = 1;
        dev.vol.migrationType = 1;
        dev.vol.migrationUnit = 5;
        dev.vol.maps[1] = map;
        dev.vol.maps[1].state = 2;
        dev.vol.maps[1].failedMember = 2;
        dev.vol.dirty = dirty;
        array.devs.push_back(dev);
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < names.size(); ++i) {
            writeImage(i, bytes);
        }
        enginetest::clearTraceLines();
        bringUp(serials(3));
        ASSERT_NE(volume(), nullptr);
    }
};

// After a clean stop it goes on from its stored unit: the member's rows from
// there are regenerated, those before are left alone.
TEST_F(StoredInPlaceTest, AStoredRebuildInPlaceGoesOnFromItsUnit) {
    bringUpStored(0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[2].disk, diskOf(serials(3)[2]));
    EXPECT_EQ(vol()->unitsRebuilt, vol()->unitsTotal - 5) << "went on from its stored unit";
    // Units of 128 KiB of the member: the stored unit's first member sector.
    const ULONG64 from = 5 * 256;
    const std::vector<ULONG64> bad = parityBadStrips(3);
    ASSERT_FALSE(bad.empty()) << "the rows before the stored unit were left as they were";
    EXPECT_LT(bad.back(), from) << "a row from the stored unit on was not regenerated";
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

// Stopped dirty without a journal to repair the rows (no dirty-stripe
// record): the member cannot be regenerated from rows nobody vouches for,
// so the volume fails rather than take made-up data.
TEST_F(StoredInPlaceTest, ADirtyStopWithoutAUsableJournalFailsTheParityVolume) {
    bringUpStored(1);
    ASSERT_FALSE(HasFatalFailure());
    harness().settle();
    EXPECT_EQ(enginetest::countTraces("rebuild was cancelled by dirty shutdown: making RaidDev FAILED!"), 1u);
    EXPECT_FALSE(volume()->isMigrating());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapFailed);
    EXPECT_EQ(vol()->unitsRebuilt, 0u);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

// Power is cut (the drives' volatile caches dropped, kept or torn at random)
// at a seeded point of a replacement; the engine starts again on the drives
// as they are and goes on from the unit its checkpoint names, not from 0,
// with the new disk holding everything the checkpoint claimed.
class ReplacementCutTest : public RebuildTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReplacementCutTest, AReplacementCutByAPowerLossResumesAtItsCheckpoint) {
    VolumeShape shape;
    shape.level = 5;
    shape.members = 3;
    bringUpWithSpare(shape, 17);
    ASSERT_FALSE(HasFatalFailure());
    const maptest::ReferenceVolume model = modelOfVolume();
    ASSERT_EQ(replace(memberDisk(1), spare), 0);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= 1; }, 60 * 10'000'000LL));
    // The volume is small: checkpoints come every few units here.
    onWorker([&] {
        vol()->ckptInterval = 3;
        return 0;
    });
    const ULONG64 cutAt = 4 + static_cast<ULONG64>(GetParam()) % 9;
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= cutAt; }, 60 * 10'000'000LL));
    harness().cutPower();
    std::vector<std::string> all = serials(3);
    all.push_back(kSpare);
    restart(all);
    ASSERT_FALSE(HasFatalFailure());
    spare = diskOf(kSpare);
    ASSERT_NE(volume(), nullptr);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[1].disk, spare);
    ULONG64 firstCopied = ~0ull;
    for (const auto& io : harness().diskIos()) {
        if (io.disk == 3 && io.command == QobIoCmd::Write && io.lba < migrtest::kPerMember) {
            firstCopied = std::min<ULONG64>(firstCopied, io.lba);
        }
    }
    ASSERT_NE(firstCopied, ~0ull) << "the replacement went on after the restart";
    EXPECT_GE(firstCopied, 256u) << "resumed from unit 0 instead of its checkpoint";
    EXPECT_LE(firstCopied, 256u * cutAt) << "resumed past the units it had done";
    expectModel(model, "after the resumed replacement");
    harness().disk(1).powered = false;
    harness().disk(0).powered = false;
    expectModel(model, "from the new disk and member 2");
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReplacementCutTest, ::testing::Values(1, 4, 8));

// A replacement whose checkpoint record is gone at the restart: a redundant
// volume goes on as a rebuild of the member, a level-0 volume, which has
// nothing to rebuild from, fails.
struct LostCheckpointCase {
    const char* what;
    UCHAR level;
    LONG stateAfter;
};

class LostCheckpointTest : public RebuildTest, public ::testing::WithParamInterface<LostCheckpointCase> {};

TEST_P(LostCheckpointTest, AReplacementWithoutItsCheckpointRebuildsOrFails) {
    const LostCheckpointCase& c = GetParam();
    VolumeShape shape;
    shape.level = c.level;
    shape.members = 3;
    bringUpWithSpare(shape, 19);
    ASSERT_FALSE(HasFatalFailure());
    const maptest::ReferenceVolume model = modelOfVolume();
    ASSERT_EQ(replace(memberDisk(1), spare), 0);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= 3; }, 60 * 10'000'000LL));
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Hold;
        return decision;
    };
    harness().settle();
    harness().hook = nullptr;
    std::vector<std::string> all = serials(3);
    all.push_back(kSpare);
    for (ULONG i = 0; i < harness().diskCount(); ++i) {
        harness().disk(i).store().powerLoss();
        // Every copy of the record reads as an empty one: no checkpoint.
        const ULONG64 last = diskOf(all[i])->capacity - 1;
        writeMemberSectors(static_cast<int>(i), last, std::vector<uint8_t>(512, 0xFF));
    }
    restart(all);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(volume(), nullptr);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, c.stateAfter);
    if (c.stateAfter == kRaidMapNormal) {
        EXPECT_EQ(vol()->lowMap->members[1].disk, diskOf(kSpare));
        EXPECT_EQ(vol()->replacing, 0) << "it went on as a rebuild";
        expectModel(model, "after the replacement went on as a rebuild");
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LostCheckpointTest,
                         ::testing::Values(LostCheckpointCase{"Raid5", 5, kRaidMapNormal},
                                           LostCheckpointCase{"Raid0", 0, kRaidMapFailed}),
                         [](const ::testing::TestParamInfo<LostCheckpointCase>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace

namespace {

// A rebuild cut by a power loss, and the engine started again on the drives
// as they are.
class RebuildPowerCutTest : public RebuildTest {
protected:
    // The requests of the batch go to the volume's path together.
    void submit(maptest::IoBatch& batch) {
        for (auto& p : batch) {
            e2etest::prepareHostRequest(p->request, p->write ? QobIoCmd::Write : QobIoCmd::Read, p->lba, p->bytes,
                                        p->buffer);
            harness().post(
                QobEvent{&IoPathMgr::submitCb, volume()->ioPath, reinterpret_cast<ULONG_PTR>(&p->request.io)});
        }
    }

    // A new engine on the same media; the lost member's drive stays away.
    void restartWithout(int lost) {
        std::vector<std::string> present;
        for (int i = 0; i < members; ++i) {
            present.push_back(serials(members)[i]);
        }
        present.push_back(kSpare);
        restart(present, lost);
    }

    // Each sector of the volume holds what the model says or, inside a
    // write that was never answered, that write's data; the model takes
    // what the volume holds.
    void settleUnanswered(maptest::ReferenceVolume& model, const maptest::IoBatch& batch) {
        const std::vector<uint8_t> now = readVolume();
        ASSERT_EQ(now.size(), model.bytes.size());
        for (size_t s = 0; s < now.size() / 512; ++s) {
            if (memcmp(&now[s * 512], &model.bytes[s * 512], 512) == 0) {
                continue;
            }
            bool fromWrite = false;
            for (const auto& p : batch) {
                if (!p->write || s < p->lba || s >= p->lba + p->bytes / 512) {
                    continue;
                }
                const std::vector<uint8_t> data = maptest::gather(p->buffer, p->bytes);
                fromWrite = memcmp(&now[s * 512], &data[(s - p->lba) * 512], 512) == 0;
            }
            ASSERT_TRUE(fromWrite) << "volume sector " << s << " holds neither its old data nor a write's";
        }
        model.bytes = now;
    }
};

// A host write into a unit the rebuild finished after it last stored its
// place waits until a stored place covers that unit. Were it made at once
// (in the normal map: the walk has passed the row) and cut by a power loss
// with its data on the medium and the row's parity not, the restart would
// serve the row degraded from the old place on, with the journal leaving its
// parity alone, and regenerate the new disk's strip of the row from the
// stale parity: data nobody wrote.
// Parameters: the lost member, the seed of the volume's data.
class StoredPlaceCutTest : public RebuildPowerCutTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(StoredPlaceCutTest, AWriteIntoUnitsPastTheStoredPlaceWaitsForTheStore) {
    VolumeShape shape;
    shape.level = 5;
    shape.members = 3;
    const int lost = std::get<0>(GetParam());
    const int seed = std::get<1>(GetParam());
    bringUpWithSpare(shape, seed);
    ASSERT_FALSE(HasFatalFailure());
    harness().disk(static_cast<ULONG>(shape.members)).config.minDelay100ns *= 8;
    harness().disk(static_cast<ULONG>(shape.members)).config.maxDelay100ns *= 8;
    maptest::ReferenceVolume model = modelOfVolume();
    Disk* lostDisk = memberDisk(lost);
    loseMember(lost, model, seed + 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(rebuild(lostDisk, spare), 0);
    ASSERT_TRUE(m().runUntil([&] { return vol()->currentUnit >= 3; }, 60 * 10'000'000LL));
    ASSERT_TRUE(volume()->isMigrating());
    ASSERT_EQ(vol()->ckptReq.value, 0u) << "the place is stored only every so many units";

    // A strip of unit 1 on a member that is neither the rebuilt one nor its
    // row's parity: the rebuilt member's strip of the row is what a stale
    // parity would spoil.
    const RaidMap* map = vol()->lowMap;
    ULONG64 lba = ~0ull;
    ULONG64 memberLba = 0;
    for (ULONG64 at = vol()->unitSectors; at < 2ull * vol()->unitSectors && lba == ~0ull; at += migrtest::kStrip) {
        LONG parityMember = -1;
        LONG dataMember = -1;
        ULONG64 offset = 0;
        map->mapCopy1(at, &parityMember, &offset);
        map->mapCopy0(at, &dataMember, &memberLba);
        if (parityMember != lost && dataMember != lost) {
            lba = at + 8;
            memberLba += 8;
        }
    }
    ASSERT_NE(lba, ~0ull);

    maptest::IoBatch batch;
    batch.push_back(std::make_unique<maptest::PlannedIo>());
    maptest::PlannedIo& write = *batch.back();
    write.lba = lba;
    write.bytes = 8 * 512;
    write.write = true;
    write.buffer = maptest::flatBuffer(write.bytes, seed + 2);
    // The first of the row's member writes reaches its drive, the other
    // does not: the row's data and parity disagree.
    ULONG firstDisk = ~0u;
    ULONG64 placeAtWrite = ~0ull;
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        const bool rowWrite = request.command == QobIoCmd::Write && request.lba <= memberLba &&
                              memberLba < request.lba + request.byteCount / 512 &&
                              disk.index() != static_cast<ULONG>(shape.members);
        if (rowWrite && firstDisk == ~0u) {
            firstDisk = disk.index();
            placeAtWrite = vol()->ckptReq.value;
        } else if (rowWrite) {
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    submit(batch);
    ASSERT_TRUE(m().runUntil([&] { return firstDisk != ~0u; }, 60 * 10'000'000LL));
    harness().settle();
    harness().disk(firstDisk).store().flush();
    EXPECT_GT(placeAtWrite, 1u) << "the write reached a member before a stored place covered its unit";
    harness().cutPower();
    restartWithout(lost);
    ASSERT_FALSE(HasFatalFailure());
    spare = diskOf(kSpare);
    ASSERT_NE(volume(), nullptr);
    ASSERT_NE(vol()->lowMap->state, kRaidMapFailed);
    settleUnanswered(model, batch);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    expectModel(model, "after the resumed rebuild");
    ASSERT_EQ(verifyParity(false), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->verifyErrorCount, 0u) << "rows whose redundancy disagrees";
}

// With member 0 lost the new disk takes the place of the disk the journal
// would be chosen on, while the record the cut write entered stays on
// member 1: the restart must find it there.
INSTANTIATE_TEST_SUITE_P(LostMember, StoredPlaceCutTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(91, 191, 291)));

// Power is cut at a seeded point of a plain rebuild while host writes are
// in flight (the drives keep, drop or tear what their volatile caches held).
// The restart repairs the write hole through the volume's journal and goes
// on from the unit the metadata last stored, not from 0; the writes that
// were never answered hold their old or their new data, sector by sector,
// every row's redundancy agrees afterwards, and the new disk serves alone.
struct RebuildCutCase {
    const char* what;
    UCHAR level;
    UCHAR members;
    int lost;
    int pulledAfter;
    int seed;
    // Times the fixture's member share: host writes into units the rebuild
    // has not stored yet wait for its store, and the cut must still find
    // it running.
    int scale = 1;
};

class RebuildCutTest : public RebuildPowerCutTest, public ::testing::WithParamInterface<RebuildCutCase> {
protected:
    // Host batches checked against the model until `until` holds.
    void trafficUntil(maptest::ReferenceVolume& model, std::mt19937_64& random, const std::function<bool()>& until) {
        const ULONG64 blocks = model.bytes.size() / 512;
        for (int batches = 0; !until() && batches < 400; ++batches) {
            maptest::IoBatch batch = maptest::planBatch(random, blocks, 6, 64);
            runBatch(volume(), batch);
            maptest::checkBatch(batch, model, "before the cut");
            if (HasFailure()) {
                return;
            }
        }
    }

    // Submits the batch and cuts the power at the `cutAt`-th write into the
    // members' data after it started (the dirty mark the writes wait for is
    // on the disks by then).
    void cutDuringBatch(maptest::IoBatch& batch, int cutAt) {
        int memberWrites = 0;
        bool off = false;
        harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (!off && request.command == QobIoCmd::Write && request.lba < perMember() &&
                ++memberWrites == cutAt) {
                off = true;
            }
            if (off) {
                decision.action = enginetest::DiskIoAction::Hold;
            }
            return decision;
        };
        submit(batch);
        m().runUntil(
            [&] {
                bool all = true;
                for (auto& p : batch) {
                    all = all && p->request.done;
                }
                return off || all;
            },
            60 * 10'000'000LL);
        harness().cutPower();
    }
};

TEST_P(RebuildCutTest, ARebuildCutByAPowerLossResumesAtItsStoredUnit) {
    const RebuildCutCase& c = GetParam();
    VolumeShape shape;
    shape.level = c.level;
    shape.members = c.members;
    shape.perMember = static_cast<ULONG64>(c.scale) * migrtest::kPerMember;
    bringUpWithSpare(shape, 50 + c.seed);
    ASSERT_FALSE(HasFatalFailure());
    // A slow new disk: the rebuild keeps several units in flight, and the
    // cut must still find it running on this small volume.
    harness().disk(static_cast<ULONG>(shape.members)).config.minDelay100ns *= 8;
    harness().disk(static_cast<ULONG>(shape.members)).config.maxDelay100ns *= 8;
    maptest::ReferenceVolume model = modelOfVolume();
    Disk* lost = memberDisk(c.lost);
    loseMember(c.lost, model, 60 + c.seed);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(rebuild(lost, spare), 0);
    // The volume is small: the rebuild stores its place every few units.
    onWorker([&] {
        vol()->ckptInterval = 3;
        return 0;
    });

    std::mt19937_64 random(70 + c.seed);
    const ULONG64 total = [&] {
        m().runUntil([&] { return vol()->unitsDone >= 1; }, 60 * 10'000'000LL);
        return vol()->unitsTotal;
    }();
    ASSERT_GT(total, 8u);
    const ULONG64 storeAt = 2 + random() % (total / 3);
    trafficUntil(model, random, [&] { return vol()->currentUnit >= storeAt && vol()->ckptReq.value >= 1; });
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(volume()->isMigrating());
    // What the host wrote so far is on the media for sure (the host flushed
    // its writes).
    for (ULONG i = 0; i < harness().diskCount(); ++i) {
        harness().disk(i).store().flush();
    }
    ASSERT_TRUE(m().runUntil([&] { return !volume()->array->mpbMgr->storeActive(); }, 60 * 10'000'000LL));
    const ULONG64 stored = vol()->ckptReq.value;
    ASSERT_GE(stored, 1u) << "the rebuild did not store its place";
    // The rebuild alone goes on, its new units on no medium for sure.
    // Several units in flight end together: the cut stays clear of the end.
    const ULONG64 cutFrom =
        std::min<ULONG64>(std::max<ULONG64>(vol()->currentUnit, stored) + 1 + random() % 3,
                                                 total - 2 - kMigrationUnitSlots);
    ASSERT_TRUE(m().runUntil([&] { return vol()->currentUnit >= cutFrom; }, 60 * 10'000'000LL))
        << "the rebuild ended before the cut";
    ASSERT_TRUE(volume()->isMigrating()) << "the volume is too small for the cut: unit " << vol()->currentUnit << " of " << total << ", cut from " << cutFrom << ", stored " << stored << ", map " << vol()->lowMap->state;

    maptest::IoBatch inFlight = maptest::planBatch(random, model.bytes.size() / 512, 8, 64);
    const ULONG64 unitAtCut = vol()->currentUnit;
    cutDuringBatch(inFlight, 1 + static_cast<int>(random() % 12));
    const ULONG64 unitAfterCut = vol()->currentUnit;

    restartWithout(c.lost);
    ASSERT_FALSE(HasFatalFailure());
    spare = diskOf(kSpare);
    ASSERT_NE(volume(), nullptr);
    ASSERT_NE(vol()->lowMap->state, kRaidMapFailed) << "the dirty restart failed the volume";
    settleUnanswered(model, inFlight);
    ASSERT_FALSE(HasFatalFailure());
    const int batches = hostTrafficWhileMigrating(model, 80 + c.seed, 1);
    ASSERT_FALSE(HasFailure());
    EXPECT_GE(batches, 1);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[c.lost].disk, spare);
    const ULONG rebuiltAfterRestart = vol()->unitsRebuilt;
    // A mirror's copies are resynced after the rebuild (writes were in
    // flight at the cut also where it had gone already).
    ASSERT_TRUE(m().runUntil(
        [&] {
            return !volume()->isMigrating() && (volume()->config->flags & CfgRaidDevFlag::RebuildParity) == 0;
        },
        600 * 10'000'000LL));
    harness().settle();
    // The units of the resumed walk: from the stored unit (or later, had a
    // later store got through before the cut) to the end.
    EXPECT_LE(rebuiltAfterRestart, total - stored) << "resumed before its stored place";
    EXPECT_GE(rebuiltAfterRestart, total - std::min<ULONG64>(total, std::max(unitAtCut, unitAfterCut) + 1))
        << "resumed past the units it had done";
    EXPECT_LT(rebuiltAfterRestart, total) << "resumed from unit 0";
    expectModel(model, "after the resumed rebuild");

    ASSERT_EQ(verifyParity(false), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->verifyErrorCount, 0u) << "rows whose redundancy disagrees";

    harness().disk(c.pulledAfter).powered = false;
    expectModel(model, "with another member pulled");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, RebuildCutTest,
    ::testing::Values(RebuildCutCase{"Raid1", 1, 2, 1, 0, 1, 4}, RebuildCutCase{"Raid10", 1, 4, 2, 3, 3, 4},
                      RebuildCutCase{"Raid10Seed4", 1, 4, 1, 0, 4}, RebuildCutCase{"Raid5Of3", 5, 3, 1, 2, 5, 4},
                      RebuildCutCase{"Raid5Of5", 5, 5, 3, 1, 7}, RebuildCutCase{"Raid5Of5Seed8", 5, 5, 4, 0, 8},
                      RebuildCutCase{"Raid1Seed2", 1, 2, 1, 0, 2, 4}, RebuildCutCase{"Raid5Of3Seed6", 5, 3, 0, 2, 6, 4},
                      RebuildCutCase{"Raid5Of3Lost0Seed9", 5, 3, 0, 1, 9, 4}, RebuildCutCase{"Raid5Of3Lost0Seed10", 5, 3, 0, 2, 10, 4},
                      RebuildCutCase{"Raid5Of5Lost0Seed12", 5, 5, 0, 3, 12, 4}),
    [](const ::testing::TestParamInfo<RebuildCutCase>& info) { return std::string(info.param.what); });

// Two RAID 5 volumes of different strips on one array lose the same member
// and are rebuilt onto one new disk at once, as the configuration starts
// them. The units in flight of both hold buffers from one page pool while
// their map I/O asks it for more: both walks must end, and both volumes must
// read back as written, also with another member pulled (the new disk's
// data and parity are what serve then).
TEST_F(RebuildTest, TwoParityVolumesOfOneArrayRebuiltTogetherBothEndWithTheirData) {
    struct Shape {
        const char* name;
        USHORT strip;
        ULONG64 perMember;
    };
    // Both large enough that every unit slot of each walk is in flight.
    const Shape shapes[2] = {{"Big", 128, 8 * migrtest::kPerMember}, {"Small", 64, 4 * migrtest::kPerMember}};
    // The request pools of the driver's own sizing: each walk gets its
    // helper units.
    enginetest::HarnessOptions options;
    options.fullRequestBlocks = true;
    harness(options);
    start(4);
    const std::vector<std::string> names = serials(3);
    TestArray array;
    for (ULONG i = 0; i < names.size(); ++i) {
        array.disks.push_back(testDisk(names[i].c_str(), readtest::kDiskSectors, i << 8));
    }
    ULONG64 first = 0;
    for (const Shape& s : shapes) {
        // Zeroed members: every row's parity agrees from the start.
        MpbMapRecord map = testMap(5, 3, s.strip, s.perMember, 1);
        map.firstLba = first;
        first += s.perMember;
        array.devs.push_back(testDev(s.name, 2 * s.perMember, map));
    }
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    for (ULONG i = 0; i < names.size(); ++i) {
        writeImage(i, bytes);
    }
    bringUp(names);
    spare = arrive(3, kSpare);
    ASSERT_NE(spare, nullptr);
    RaidDev* devices[2] = {engine().findRaidDev(shapes[0].name), engine().findRaidDev(shapes[1].name)};
    ASSERT_NE(devices[0], nullptr);
    ASSERT_NE(devices[1], nullptr);

    std::vector<maptest::ReferenceVolume> models;
    std::mt19937_64 random(0x2B5);
    auto writeRounds = [&](int rounds, const char* what) {
        for (int v = 0; v < 2; ++v) {
            for (int round = 0; round < rounds; ++round) {
                maptest::IoBatch batch = maptest::planBatch(random, models[v].bytes.size() / 512, 8, 256);
                runBatch(devices[v], batch);
                maptest::checkBatch(batch, models[v], what);
                ASSERT_FALSE(HasFailure()) << shapes[v].name;
            }
        }
    };
    for (const Shape& s : shapes) {
        models.emplace_back(2 * s.perMember);
    }
    writeRounds(3, "before the loss");
    ASSERT_FALSE(HasFatalFailure());
    Disk* lost = diskOf(names[2]);
    ASSERT_NE(lost, nullptr);
    harness().disk(2).powered = false;
    writeRounds(2, "degraded");
    ASSERT_FALSE(HasFatalFailure());
    for (RaidDev* device : devices) {
        ASSERT_EQ(device->volume->lowMap->state, kRaidMapDegraded) << device->name;
    }

    ASSERT_EQ(onWorker([&] {
                  LONG result = 0;
                  for (const Shape& s : shapes) {
                      result |= engine().rebuild(s.name, lost, spare, 0);
                  }
                  return result;
              }),
              0);
    // The units of both walks together keep to half of the page pool, so
    // that their map I/O always finds pages.
    ULONG mostUnitPages = 0;
    ASSERT_TRUE(m().runUntil(
        [&] {
            mostUnitPages = std::max(mostUnitPages, engine().migrationUnitPages);
            return !devices[0]->isMigrating() && !devices[1]->isMigrating();
        },
        120 * 10'000'000LL))
        << "stuck at " << devices[0]->volume->progress << " and " << devices[1]->volume->progress << " (of 10000)";
    EXPECT_LE(mostUnitPages, engine().memoryMgr->pagePools[kNonCachedPagePool]->totalPages / 2);
    harness().settle();
    for (int v = 0; v < 2; ++v) {
        const RaidVol* rebuilt = devices[v]->volume;
        EXPECT_EQ(rebuilt->lowMap->state, kRaidMapNormal) << shapes[v].name;
        EXPECT_EQ(rebuilt->lowMap->members[2].disk, spare) << shapes[v].name;
        EXPECT_EQ(rebuilt->unitsRebuilt, rebuilt->unitsTotal) << shapes[v].name;
        expectVolume(devices[v], models[v]);
    }
    EXPECT_EQ(engine().migrationUnitPages, 0u) << "pages the units gave back";
    EXPECT_EQ(engine().unitPageWaitHead, nullptr);
    harness().disk(0).powered = false;
    for (int v = 0; v < 2; ++v) {
        expectVolume(devices[v], models[v]);
    }
}

}  // namespace
