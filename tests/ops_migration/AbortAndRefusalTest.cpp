// Volume actions on a volume's background work, on the whole engine: abort
// migration (action 6) stops the initialisation, verify or rebuild a volume
// runs, and a verify that cannot run on a volume lacking a member is refused
// before it fails the members the volume still has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "ops_migration/MigrationFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/ConfigResult.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"

namespace migrtest {
namespace {

constexpr ULONG kActionVerify = 4;
constexpr ULONG kActionAbort = 6;
constexpr int64_t kMinute = 60 * 10'000'000LL;

void countActionDone(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }

class VolumeActionOnWorkTest : public MigrationTest {
protected:
    CfgRaidDev* record() { return engine().raidCfgMgr->findCfgRaidDev(kVolume); }

    // Posts the action as management does and lets the run end.
    ULONG runAction(ULONG action, ULONG parameter) {
        ULONG answer = 0xFFFF;
        notified = 0;
        harness().runOnWorker([&] {
            RaidCfgMgr& manager = *engine().raidCfgMgr;
            CfgRaidDev* volume = record();
            ASSERT_NE(volume, nullptr);
            volume->pendingAction = action;
            volume->actionParameter = parameter;
            manager.setCfgActionsDoneNotify(&countActionDone, &notified, 0);
            answer = manager.triggerVolumeActions();
        });
        harness().settle();
        return answer;
    }

    // The failed marks of the running map's members.
    std::vector<UCHAR> failedMarks() {
        std::vector<UCHAR> marks;
        for (LONG i = 0; i < vol()->lowMap->memberCount; ++i) marks.push_back(vol()->lowMap->members[i].failed);
        return marks;
    }

    int notified = 0;
};

// ---------------------------------------------------------------- verify refused

struct LackingCase {
    const char* what;
    UCHAR level;
    UCHAR members;
    int present;  // the first members are there, the rest missing
    LONG state;   // the running map's state with them gone
};

class VerifyOnLackingVolumeTest : public VolumeActionOnWorkTest, public ::testing::WithParamInterface<LackingCase> {};

// A verify, with or without fix, on a volume that lacks a member is refused
// (26) as management asks for it and when the engine is asked directly: no
// walk starts, nothing is written, no member still there is failed, and what
// is stored says the same after a restart.
TEST_P(VerifyOnLackingVolumeTest, IsRefusedAndFailsNoMember) {
    const LackingCase& c = GetParam();
    VolumeShape shape;
    shape.level = c.level;
    shape.members = c.members;
    start(c.members);
    fillMembers(c.members, 5);
    writeVolumeImage(shape);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> present = serials(c.members);
    present.resize(c.present);
    bringUp(present);
    ASSERT_NE(volume(), nullptr);
    ASSERT_EQ(vol()->lowMap->state, c.state);
    const std::vector<UCHAR> marks = failedMarks();
    enginetest::clearTraceLines();
    const size_t mark = harness().diskIos().size();

    for (ULONG fix : {1u, 0u}) {
        SCOPED_TRACE(fix != 0 ? "verify and fix" : "verify");
        EXPECT_EQ(runAction(kActionVerify, fix), 0u);
        EXPECT_EQ(record()->actionResult, ConfigResult::VerifyParityFailed);
        EXPECT_EQ(notified, 1);
        EXPECT_EQ(verifyParity(fix != 0), -1);
        ASSERT_TRUE(waitMigrationEnd(kMinute));
        EXPECT_EQ(vol()->lowMap->state, c.state);
        EXPECT_EQ(failedMarks(), marks);
    }
    EXPECT_EQ(dataWritesSince(mark), 0u);
    EXPECT_EQ(enginetest::countTraces("migration ABORTED"), 0u);

    restart(present);
    ASSERT_NE(volume(), nullptr);
    EXPECT_EQ(vol()->lowMap->state, c.state);
    EXPECT_EQ(failedMarks(), marks);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

INSTANTIATE_TEST_SUITE_P(Volumes, VerifyOnLackingVolumeTest,
                         ::testing::Values(LackingCase{"DegradedMirror", 1, 2, 1, kRaidMapDegraded},
                                           LackingCase{"DegradedRaid5", 5, 3, 2, kRaidMapDegraded},
                                           LackingCase{"FailedRaid5", 5, 3, 1, kRaidMapFailed}),
                         [](const auto& info) { return std::string(info.param.what); });

// A verify and fix stored running is not resumed on a mirror that came up
// without a member: the one member left keeps serving.
TEST_F(VolumeActionOnWorkTest, AStoredVerifyAndFixIsNotResumedOnADegradedMirror) {
    VolumeShape shape;
    shape.level = 1;
    shape.members = 2;
    shape.migrating = true;
    shape.migrationType = static_cast<UCHAR>(MigrType::VerifyFix);
    shape.migrationUnit = 3;
    shape.highState = 0;
    start(2);
    fillMembers(2, 5);
    writeVolumeImage(shape);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> present = {serials(2)[0]};
    enginetest::clearTraceLines();
    bringUp(present);
    ASSERT_NE(volume(), nullptr);
    harness().settle();
    EXPECT_EQ(vol()->migrating, 0);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapDegraded);
    EXPECT_EQ(vol()->lowMap->members[0].failed, 0);
    EXPECT_EQ(enginetest::countTraces("migration ABORTED"), 0u);
    EXPECT_EQ(readVolume().size(), volumeSectors(shape) * 512) << "the volume still serves";
}

// ---------------------------------------------------------------- abort

enum class Work { InitParity, Verify, VerifyFix, Rebuild };

struct AbortCase {
    const char* what;
    Work work;
    LONG type;
    LONG stateAfter;  // of the running map once aborted
};

class AbortMigrationTest : public VolumeActionOnWorkTest, public ::testing::WithParamInterface<AbortCase> {};

// Action 6 while the work runs: it stops where it is (the walk does not
// reach its end), the action is done once, the dirty-shutdown flag goes,
// and, but for a rebuild the array still owes, nothing starts the work
// again and what is stored does not resume it.
TEST_P(AbortMigrationTest, StopsTheRunningWork) {
    const AbortCase& c = GetParam();
    constexpr UCHAR kMembers = 3;
    VolumeShape shape;
    shape.members = kMembers;
    shape.perMember = 8 * kPerMember;
    shape.state = c.work == Work::InitParity ? 1 : 0;
    start(kMembers + 1);
    fillMembers(kMembers, 9);
    writeVolumeImage(shape);
    ASSERT_FALSE(HasFatalFailure());
    bringUp(serials(kMembers));
    ASSERT_NE(volume(), nullptr);
    std::vector<std::string> present = serials(kMembers);

    switch (c.work) {
    case Work::InitParity:
        ASSERT_EQ(initParity(), 0);
        break;
    case Work::Verify:
    case Work::VerifyFix:
        ASSERT_EQ(verifyParity(c.work == Work::VerifyFix), 0);
        break;
    case Work::Rebuild: {
        ASSERT_EQ(initParity(), 0);
        ASSERT_TRUE(waitMigrationEnd());
        Disk* spare = arrive(kMembers, "ABORT-SPARE-0");
        ASSERT_NE(spare, nullptr);
        Disk* lost = diskOf(present[1]);
        harness().disk(1).powered = false;
        (void)readVolume();
        ASSERT_EQ(vol()->lowMap->state, kRaidMapDegraded);
        ASSERT_EQ(onWorker([&] { return engine().rebuild(kVolume, lost, spare, 0); }), 0);
        present[1] = "ABORT-SPARE-0";
        break;
    }
    }
    ASSERT_EQ(vol()->migrType, c.type);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= 2; }, kMinute));
    const ULONG64 total = vol()->unitsTotal;
    ASSERT_GT(total, 8u);
    if (c.work != Work::Rebuild) {
        // As after a dirty shutdown (a degraded parity volume would be
        // failed by it, so the rebuild goes without).
        harness().runOnWorker([&] { record()->setFlags(CfgRaidDevFlag::RebuildParity); });
    }
    enginetest::clearTraceLines();

    EXPECT_EQ(runAction(kActionAbort, 0), 0u);
    EXPECT_EQ(record()->actionResult, ConfigResult::Ok);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(enginetest::countTraces("migration ABORTED"), 1u);
    if (c.work == Work::Rebuild) {
        // The new disk is the array's member now, usable and marked failed:
        // the rebuild check takes it as a member come back and rebuilds it
        // again, from its first unit, once the actions let the array go.
        EXPECT_EQ(enginetest::countTraces("Resuming migration on"), 0u);
        ASSERT_TRUE(waitMigrationEnd());
        EXPECT_GE(enginetest::countTraces("Starting migration on"), 1u);
        EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
        EXPECT_EQ(vol()->lowMap->members[1].disk, diskOf(present[1]));
        EXPECT_FALSE(enginetest::HarnessTest::aborted());
        return;
    }
    EXPECT_EQ(enginetest::countTraces("migration completed OK"), 0u);
    EXPECT_FALSE(volume()->isMigrating());
    EXPECT_EQ(record()->flags & CfgRaidDevFlag::RebuildParity, 0u);
    EXPECT_EQ(vol()->lowMap->state, c.stateAfter);
    EXPECT_EQ(vol()->migrationReq, nullptr);

    // Nothing takes the work up again, now or at the next start.
    m().advance(10 * 10'000'000LL);
    EXPECT_FALSE(volume()->isMigrating());
    restart(present);
    ASSERT_NE(volume(), nullptr);
    harness().settle();
    EXPECT_FALSE(volume()->isMigrating());
    EXPECT_EQ(vol()->lowMap->state, c.stateAfter);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

INSTANTIATE_TEST_SUITE_P(
    Work, AbortMigrationTest,
    ::testing::Values(
        // The parity below the stop is written, the rest is not: the map
        // stays uninitialised.
        AbortCase{"InitParity", Work::InitParity, MigrType::InitParity, kRaidMapUninitialised},
        AbortCase{"Verify", Work::Verify, MigrType::Verify, kRaidMapNormal},
        AbortCase{"VerifyAndFix", Work::VerifyFix, MigrType::VerifyFix, kRaidMapNormal},
        AbortCase{"Rebuild", Work::Rebuild, MigrType::Rebuild, kRaidMapNormal}),
    [](const auto& info) { return std::string(info.param.what); });

// With nothing running the action only lets the dirty-shutdown flag go.
TEST_F(VolumeActionOnWorkTest, AbortWithNothingRunningOnlyClearsTheFlag) {
    VolumeShape shape;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    harness().runOnWorker([&] { record()->setFlags(CfgRaidDevFlag::RebuildParity); });
    enginetest::clearTraceLines();
    const size_t mark = harness().diskIos().size();
    EXPECT_EQ(runAction(kActionAbort, 0), 0u);
    EXPECT_EQ(record()->actionResult, ConfigResult::Ok);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(record()->flags & CfgRaidDevFlag::RebuildParity, 0u);
    EXPECT_EQ(enginetest::countTraces("ABORTED"), 0u);
    EXPECT_EQ(dataWritesSince(mark), 0u);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
}

}  // namespace
}  // namespace migrtest
