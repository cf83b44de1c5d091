// Parity initialisation walked by the migration engine: the parity of every
// row ends up right while host I/O goes on, the walk reports its progress,
// stops between units for a suspend and resumes where the metadata says.
#include <gtest/gtest.h>

#include "engine/RaidportDouble.h"
#include "ops_migration/MigrationFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidMap.h"

namespace migrtest {
namespace {

struct InitCase {
    const char* what;
    UCHAR members;
};

class ParityInitTest : public MigrationTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(ParityInitTest, EveryRowGetsItsParityWhileTheHostWrites) {
    VolumeShape shape;
    shape.members = GetParam().members;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(parityBadStrips(shape.members).empty()) << "the members start with random bytes";

    maptest::ReferenceVolume model(volumeSectors(shape));
    model.bytes = readVolume();
    ASSERT_EQ(model.bytes.size(), volumeSectors(shape) * 512);

    ASSERT_EQ(initParity(), 0);
    EXPECT_TRUE(volume()->isMigrating());
    const int batches = hostTrafficWhileMigrating(model, 11 + shape.members, 3);
    EXPECT_GE(batches, 3);
    ASSERT_TRUE(waitMigrationEnd());

    EXPECT_EQ(vol()->migrating, 0);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->highMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->progress, 10000u) << "progress is kept at the end of the walk";
    EXPECT_TRUE(parityBadStrips(shape.members).empty());
    EXPECT_EQ(readVolume(), model.bytes);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

INSTANTIATE_TEST_SUITE_P(Members, ParityInitTest,
                         // Four, not five: a volume of five or more members initialises its
                         // parity by itself when it comes up (the configuration starts it).
                         ::testing::Values(InitCase{"three", 3}, InitCase{"four", 4}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(MigrationTest, ProgressIsTracedAtEveryTenthAndEndsComplete) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    enginetest::clearTraceLines();
    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    // 32 rows, one unit each: every tenth of the way is crossed once, by
    // the first unit past it (4 units are 12 pct, 26 units 81 pct).
    EXPECT_EQ(vol()->unitsTotal, kPerMember / kStrip);
    for (int pct : {12, 21, 31, 40, 50, 62, 71, 81, 90, 100}) {
        const std::string line = "'Vol0' ... " + std::to_string(pct) + " pct completed";
        EXPECT_EQ(enginetest::countTraces(line), 1u) << line;
    }
    EXPECT_EQ(enginetest::countTraces("pct completed"), 10u);
    EXPECT_EQ(enginetest::countTraces("migration completed OK"), 1u);
    EXPECT_EQ(volume()->getMigrationProgress(), 10000u);
}

TEST_F(MigrationTest, ProgressFormulaKeepsWithinThirtyTwoBitsForHugeWalks) {
    VolumeShape shape;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    RaidVol* v = vol();
    struct Row {
        ULONG64 total;
        ULONG64 done;
        ULONG expected;
    };
    const Row rows[] = {
        {0, 0, 10000},         {100, 0, 0},          {100, 50, 5000},          {3, 1, 3333},
        {1000000, 429495, 4294}, {1000000, 500000, 5000}, {8000000, 7999999, 9983}, {10, 10, 10000},
        {10, 12, 10000},
    };
    for (const Row& row : rows) {
        v->unitsTotal = row.total;
        v->unitsDone = row.done;
        v->updateProgress();
        EXPECT_EQ(v->progress, row.expected) << row.done << " of " << row.total;
    }
    v->unitsTotal = 0;
    v->unitsDone = 0;
}

TEST_F(MigrationTest, InitParityIsRefusedOnADegradedVolumeAndWhileMigrating) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(onWorker([&] { return engine().initParity("NoSuchVolume", 0); }), -1);
    ASSERT_EQ(initParity(), 0);
    EXPECT_EQ(initParity(), -1) << "a running migration refuses another";
    EXPECT_EQ(verifyParity(false), -1);
    ASSERT_TRUE(waitMigrationEnd());

    harness().runOnWorker([&] {
        vol()->lowMap->members[1].failed = 1;
        vol()->lowMap->state = kRaidMapDegraded;
    });
    EXPECT_EQ(initParity(), -1);
    EXPECT_EQ(vol()->migrating, 0);
}

// A suspend between units waits for every unit in flight; a second suspend
// while the first is pending is refused.
TEST_F(MigrationTest, SuspendCompletesAfterTheUnitInFlight) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());

    // The walk's parity write is held once a few units are done. Held
    // requests end without reaching the disk: that one row keeps its old
    // parity, which shows where the walk was stopped.
    bool holding = false;
    ULONG64 heldLba = 0;
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (holding && request.command == QobIoCmd::Write && request.lba < kPerMember) {
            decision.action = enginetest::DiskIoAction::Hold;
            heldLba = request.lba;
            holding = false;
        }
        return decision;
    };
    ASSERT_EQ(initParity(), 0);
    m().runUntil([&] { return vol()->unitsDone >= 3; }, 60 * 10'000'000LL);
    holding = true;
    ASSERT_TRUE(m().runUntil([&] { return !harness().held().empty(); }, 60 * 10'000'000LL));
    holding = false;
    ULONG64 firstInFlight = 0;
    ULONG inFlight = 0;

    int completions = 0;
    harness().runOnWorker([&] {
        firstInFlight = vol()->currentUnit;
        inFlight = vol()->unitsOut;
        volume()->suspendMigration(QobEvent{[](void* c, ULONG_PTR) { ++*static_cast<int*>(c); }, &completions, 0});
    });
    ASSERT_GE(inFlight, 1u);
    m().advance(10'000'000);
    EXPECT_EQ(completions, 0) << "the unit in flight has not ended";
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
    harness().runOnWorker([&] {
        volume()->suspendMigration(QobEvent{[](void* c, ULONG_PTR) { *static_cast<int*>(c) += 100; }, &completions, 0});
    });
    EXPECT_TRUE(enginetest::HarnessTest::aborted()) << "a recursive suspend is an assertion";
    enginetest::HarnessTest::clearAbort();

    for (QobIoReq* request : harness().held()) {
        harness().completeHeld(request, QobIoStatus{0, 0});
    }
    harness().settle();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(vol()->migrating, 1) << "a suspended migration keeps its place";
    EXPECT_EQ(vol()->currentUnit, firstInFlight + inFlight) << "every unit in flight ended and was counted";
    EXPECT_EQ(vol()->migrationReq, nullptr);
    EXPECT_EQ(enginetest::countTraces("migration SUSPENDED"), 1u);

    // The device's own resume continues at the unit after it.
    harness().runOnWorker([&] { volume()->resumeMigration(); });
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(parityBadStrips(shape.members), std::vector<ULONG64>{heldLba - heldLba % kStrip});
}

struct ResumeCase {
    const char* what;
    UCHAR dirty;
    ULONG64 storedUnit;
    // Rows below the stored unit keep their (wrong) parity on a clean
    // resume; a dirty one walks them again.
    bool rowsBelowRedone;
};

class ResumeTest : public MigrationTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, AStoredParityInitResumesAtItsUnitUnlessTheShutdownWasDirty) {
    const ResumeCase& c = GetParam();
    VolumeShape shape;
    shape.state = 0;
    shape.migrating = true;
    shape.migrationType = 0;
    shape.migrationUnit = c.storedUnit;
    shape.highState = 1;
    shape.dirty = c.dirty;
    enginetest::clearTraceLines();
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->migrating, 0);
    if (c.dirty != 0) {
        EXPECT_EQ(enginetest::countTraces("parity init was cancelled by dirty shutdown: restarting"), 1u);
    } else {
        EXPECT_EQ(enginetest::countTraces("Resuming 'Vol0' parity init"), 1u);
        EXPECT_EQ(enginetest::countTraces(c.storedUnit != 0 ? "Resuming migration on 'Vol0'"
                                                            : "Starting migration on 'Vol0'"),
                  1u);
    }
    const std::vector<ULONG64> bad = parityBadStrips(shape.members);
    if (c.rowsBelowRedone) {
        EXPECT_TRUE(bad.empty());
    } else {
        // Exactly the rows below the stored unit were left as they were.
        ASSERT_EQ(bad.size(), c.storedUnit);
        for (ULONG64 i = 0; i < bad.size(); ++i) {
            EXPECT_EQ(bad[i], i * kStrip);
        }
    }
    // The end of the walk is stored: a restart finds nothing to resume.
    enginetest::clearTraceLines();
    restart(serials(shape.members));
    EXPECT_EQ(vol()->migrating, 0);
    EXPECT_EQ(enginetest::countTraces("RaidVol::resumeMigration"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shutdowns, ResumeTest,
                         ::testing::Values(ResumeCase{"clean", 0, 12, false}, ResumeCase{"dirty", 1, 12, true},
                                           ResumeCase{"cleanAtZero", 0, 0, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// A suspended migration is stored with its unit and picked up there by the
// next engine on the same disks.
TEST_F(MigrationTest, ASuspendedParityInitContinuesAfterARestart) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(initParity(), 0);
    m().runUntil([&] { return vol()->unitsDone >= 10; }, 60 * 10'000'000LL);
    int completions = 0;
    harness().runOnWorker([&] {
        volume()->suspendMigration(QobEvent{[](void* c, ULONG_PTR) { ++*static_cast<int*>(c); }, &completions, 0});
    });
    ASSERT_TRUE(m().runUntil([&] { return completions == 1; }, 60 * 10'000'000LL));
    const ULONG64 stoppedAt = vol()->currentUnit;
    ASSERT_GT(stoppedAt, 0u);
    // The device's stop stores the volume (as a power-down does).
    bool stored = false;
    harness().runOnWorker([&] {
        volume()->storeArrayMetadataAfter(QobEvent{[](void* c, ULONG_PTR) { *static_cast<bool*>(c) = true; }, &stored, 0},
                                          1);
    });
    ASSERT_TRUE(m().runUntil([&] { return stored; }, 60 * 10'000'000LL));

    enginetest::clearTraceLines();
    restart(serials(shape.members));
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(enginetest::countTraces("Resuming 'Vol0' parity init"), 1u);
    EXPECT_TRUE(parityBadStrips(shape.members).empty());
}

}  // namespace
}  // namespace migrtest

namespace migrtest {
namespace {

// The volume's stored migration unit, from the image at the end of disk 0.
ULONG64 storedUnit(MigrationTest& test, std::vector<UCHAR> image, ULONG members) {
    (void)test;
    if (image.empty()) {
        return ~0ull;
    }
    const UCHAR* vol = image.data() + MpbHdr::Size + MpbDisk::Size * members + MpbDev::Size;
    return mpbGet64(vol, MpbVol::MigrationUnitLow, MpbVol::MigrationUnitHigh);
}

class StoredUnitTest : public MigrationTest {
protected:
    ULONG64 unitOnDisk() { return storedUnit(*this, readImage(0), 3); }
};

// While a migration stands (here suspended), the array's metadata manager
// stores its unit a minute after the last store.
TEST_F(StoredUnitTest, TheRunningUnitIsStoredEveryMinute) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= 9; }, 60 * 10'000'000LL));
    int completions = 0;
    harness().runOnWorker([&] {
        volume()->suspendMigration(QobEvent{[](void* c, ULONG_PTR) { ++*static_cast<int*>(c); }, &completions, 0});
    });
    ASSERT_TRUE(m().runUntil([&] { return completions == 1; }, 60 * 10'000'000LL));
    const ULONG64 unit = vol()->currentUnit;
    ASSERT_GE(unit, 10u);
    EXPECT_EQ(unitOnDisk(), 0u) << "the start was stored at unit 0";
    harness().advanceSeconds(61);
    harness().settle();
    EXPECT_EQ(unitOnDisk(), unit);
}

// A rebuild found stored at start-up whose new disk is not there is given
// up: the volume stays degraded on its old layout and reads never touch the
// member being rebuilt. (With the disk there, the same record is a rebuild
// in place, which goes on.)
TEST_F(MigrationTest, AStoredRebuildIsGivenUpLeavingTheVolumeDegraded) {
    VolumeShape shape;
    shape.migrating = true;
    shape.migrationType = 1;
    shape.migrationUnit = 5;
    shape.highState = 2;
    enginetest::clearTraceLines();
    start(shape.members);
    fillMembers(shape.members, 3);
    {
        TestArray array;
        const std::vector<std::string> names = serials(shape.members);
        for (ULONG i = 0; i < names.size(); ++i) {
            array.disks.push_back(testDisk(names[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        MpbMapRecord map = testMap(5, 3, kStrip, kPerMember, 1);
        MpbRaidDevRecord dev = testDev(kVolume, volumeSectors(shape), map);
        dev.vol.migrationState = 1;
        dev.vol.migrationType = 1;
        dev.vol.migrationUnit = 5;
        dev.vol.maps[1] = map;
        dev.vol.maps[1].state = 2;
        dev.vol.maps[1].failedMember = 2;
        array.devs.push_back(dev);
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < names.size(); ++i) {
            writeImage(i, bytes);
        }
    }
    const std::vector<std::string> present = {serials(shape.members)[0], serials(shape.members)[1]};
    bringUp(present);
    ASSERT_NE(volume(), nullptr);
    harness().settle();
    EXPECT_EQ(enginetest::countTraces("rebuild cannot be resumed"), 1u);
    EXPECT_EQ(vol()->migrating, 0);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapDegraded);
    EXPECT_EQ(vol()->lowMap->failedMember, 2);
    const size_t mark = harness().diskIos().size();
    (void)readVolume();
    for (size_t i = mark; i < harness().diskIos().size(); ++i) {
        const auto& io = harness().diskIos()[i];
        EXPECT_FALSE(io.disk == 2 && io.lba < kPerMember) << "member 2 is not read";
    }
    // Stored so: the next start finds a degraded volume and no migration.
    restart(present);
    EXPECT_EQ(vol()->migrating, 0);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapDegraded);
}

}  // namespace
}  // namespace migrtest

namespace migrtest {
namespace {

// A member that goes during parity initialisation ends the walk; the parity
// above it never existed, so the volume does not serve the missing member's
// data rebuilt from it.
TEST_F(MigrationTest, AMemberLostDuringParityInitFailsTheVolume) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= 5; }, 60 * 10'000'000LL));
    harness().disk(1).powered = false;
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_GE(enginetest::countTraces("migration ABORTED"), 1u);
    EXPECT_EQ(vol()->migrating, 0);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapFailed);
}

}  // namespace
}  // namespace migrtest
