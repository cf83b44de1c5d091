// Rebuild and member replacement on the whole engine: a member is lost under
// seeded host writes, a new disk takes its place while host I/O goes on, and
// every block reads back as the reference model says - also once another
// member is pulled, so that the new disk's content is what serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_migration/MigrationFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/RaidVol.h"
#include "raid/metadata/CfgRaidDev.h"

namespace {

using migrtest::VolumeShape;

constexpr const char* kSpare = "REBUILD-SPARE-0";

class RebuildTest : public migrtest::MigrationTest {
protected:
    // The volume's members, then one more disk that belongs to nothing.
    void bringUpWithSpare(const VolumeShape& shape, uint64_t seed) {
        start(shape.members + 1);
        fillMembers(shape.members, seed);
        writeVolumeImage(shape);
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
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Hold;
        return decision;
    };
    harness().settle();
    harness().hook = nullptr;
    for (ULONG i = 0; i < harness().diskCount(); ++i) {
        harness().disk(i).store().powerLoss();
    }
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
