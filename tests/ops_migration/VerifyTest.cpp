// Parity verify, verify with fix, disable parity and the medium-error
// repair of the unit I/O, on the whole engine: mismatches planted straight
// on the member disks, faults planted in their media.
#include <gtest/gtest.h>

#include "engine/RaidportDouble.h"
#include "ops_migration/MigrationFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/ConfigResult.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"

namespace migrtest {
namespace {

void countDone(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }

class VerifyTest : public MigrationTest {
protected:
    // A RAID 5 volume whose parity the engine initialised.
    void bringUpInitialised(UCHAR members = 3) {
        VolumeShape shape;
        shape.members = members;
        shape.state = 1;
        bringUpVolume(shape);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(initParity(), 0);
        ASSERT_TRUE(waitMigrationEnd());
        ASSERT_TRUE(parityBadStrips(members).empty());
    }

    // Flips sectors of the parity of the row holding volume LBA `lba`.
    void plantParityMismatch(ULONG64 lba, std::initializer_list<ULONG64> sectorsIn) {
        LONG member = 0;
        ULONG64 memberLba = 0;
        parityPlace(lba, &member, &memberLba);
        for (ULONG64 s : sectorsIn) {
            std::vector<uint8_t> bytes = memberSectors(member, memberLba + s, 1);
            bytes[17] ^= 0x5A;
            writeMemberSectors(member, memberLba + s, bytes);
        }
    }

    ULONG64 rowSectors() const { return (3 - 1) * static_cast<ULONG64>(kStrip); }

    ULONG runAction(ULONG action, ULONG parameter) {
        ULONG answer = 0xFFFF;
        notified = 0;
        harness().runOnWorker([&] {
            RaidCfgMgr& manager = *engine().raidCfgMgr;
            CfgRaidDev* record = manager.findCfgRaidDev(kVolume);
            ASSERT_NE(record, nullptr);
            record->pendingAction = action;
            record->actionParameter = parameter;
            manager.setCfgActionsDoneNotify(&countDone, &notified, 0);
            answer = manager.triggerVolumeActions();
        });
        harness().settle();
        return answer;
    }
    ConfigResult actionResult() { return engine().raidCfgMgr->findCfgRaidDev(kVolume)->actionResult; }
    int notified = 0;
};

TEST_F(VerifyTest, WithoutFixCountsOneMismatchPerStepAndWritesNothing) {
    bringUpInitialised();
    ASSERT_FALSE(HasFatalFailure());
    // Three rows with bad parity; one of them twice in the same strip.
    plantParityMismatch(2 * rowSectors(), {0});
    plantParityMismatch(9 * rowSectors(), {3, 100});
    plantParityMismatch(20 * rowSectors(), {127});
    const std::vector<ULONG64> planted = parityBadStrips(3);
    ASSERT_EQ(planted.size(), 3u);

    const size_t mark = harness().diskIos().size();
    ASSERT_EQ(verifyParity(false), 0);
    EXPECT_EQ(vol()->migrType, MigrType::Verify);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone > 0; }, 60 * 10'000'000LL));
    EXPECT_EQ(volume()->verifyActive, 1);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(volume()->verifyActive, 0);
    EXPECT_EQ(vol()->verifyErrorCount, 3u);
    EXPECT_EQ(vol()->badBlockCount, 0u);
    EXPECT_EQ(dataWritesSince(mark), 0u) << "a verify without fix writes nothing";
    EXPECT_EQ(parityBadStrips(3), planted);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

TEST_F(VerifyTest, WithFixRepairsTheMismatchesAndAGoodVolumeIsLeftAlone) {
    bringUpInitialised();
    ASSERT_FALSE(HasFatalFailure());
    maptest::ReferenceVolume model(2 * kPerMember);
    model.bytes = readVolume();
    plantParityMismatch(1 * rowSectors(), {5});
    plantParityMismatch(30 * rowSectors(), {0, 64});
    ASSERT_EQ(parityBadStrips(3).size(), 2u);

    ASSERT_EQ(verifyParity(true), 0);
    EXPECT_EQ(vol()->migrType, MigrType::VerifyFix);
    hostTrafficWhileMigrating(model, 99, 1);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->verifyErrorCount, 2u);
    EXPECT_TRUE(parityBadStrips(3).empty());
    EXPECT_EQ(readVolume(), model.bytes);

    // Again: everything matches, nothing is written, and the counts start
    // over with a verify from its first unit.
    const size_t mark = harness().diskIos().size();
    ASSERT_EQ(verifyParity(true), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->verifyErrorCount, 0u);
    EXPECT_EQ(dataWritesSince(mark), 0u);
}

TEST_F(VerifyTest, AMirrorIsInitialisedFromItsFirstCopyAndItsCopiesAreCompared) {
    VolumeShape shape;
    shape.level = 1;
    shape.members = 2;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> first = memberSectors(0, 0, kPerMember);
    ASSERT_NE(first, memberSectors(1, 0, kPerMember));

    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(memberSectors(0, 0, kPerMember), first) << "the first copy is the source";
    EXPECT_EQ(memberSectors(1, 0, kPerMember), first);

    // Two strips of the second copy differ.
    for (ULONG64 lba : {ULONG64(7), ULONG64(3 * kStrip + 1)}) {
        std::vector<uint8_t> bytes = memberSectors(1, lba, 1);
        bytes[0] ^= 1;
        writeMemberSectors(1, lba, bytes);
    }
    ASSERT_EQ(verifyParity(false), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->verifyErrorCount, 2u);
    EXPECT_EQ(parityBadStrips(2).size(), 2u);
    ASSERT_EQ(verifyParity(true), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->verifyErrorCount, 2u);
    EXPECT_TRUE(parityBadStrips(2).empty());
    EXPECT_EQ(memberSectors(0, 0, kPerMember), first);
}

TEST_F(VerifyTest, ALevelZeroVerifyOnlyReadsEveryMemberAndCountsMediaErrors) {
    VolumeShape shape;
    shape.level = 0;
    shape.members = 2;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> before = readVolume();
    // Two unreadable places on the second member, in different units.
    harness().disk(1).store().lbaFaults().add(40, 1, hbxhw::media::LbaFault{});
    harness().disk(1).store().lbaFaults().add(3000, 2, hbxhw::media::LbaFault{});

    EXPECT_EQ(verifyParity(true), -1) << "there is no parity to fix";
    const size_t mark = harness().diskIos().size();
    ASSERT_EQ(verifyParity(false), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->badBlockCount, 2u);
    EXPECT_EQ(vol()->verifyErrorCount, 0u);
    EXPECT_EQ(dataWritesSince(mark), 0u);
    size_t memberReads[2] = {0, 0};
    for (size_t i = mark; i < harness().diskIos().size(); ++i) {
        const auto& io = harness().diskIos()[i];
        if (io.command == QobIoCmd::Read && io.lba < kPerMember) {
            ++memberReads[io.disk];
        }
    }
    EXPECT_GT(memberReads[0], 0u);
    EXPECT_GT(memberReads[1], 0u);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    harness().disk(1).store().lbaFaults().clearAll();
    EXPECT_EQ(readVolume(), before);
}

TEST_F(VerifyTest, CountsStopAtTheirLimit) {
    ULONG count = kMigrationCountLimit - 1;
    RaidVol::addCount(&count, 1);
    EXPECT_EQ(count, kMigrationCountLimit);
    RaidVol::addCount(&count, 5);
    EXPECT_EQ(count, kMigrationCountLimit);
    count = 0;
    RaidVol::addCount(&count, 0xFFFFFFFFu);
    EXPECT_EQ(count, kMigrationCountLimit);
}

struct DisableCase {
    const char* what;
    UCHAR state;
    bool degrade;  // a member of the normal map is failed first
    LONG result;
    LONG stateAfter;
};

class DisableParityTest : public VerifyTest, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(DisableParityTest, MarksTheParityUninitialisedOnlyOnAHealthyVolume) {
    const DisableCase& c = GetParam();
    VolumeShape shape;
    shape.state = c.state;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    const size_t mark = harness().diskIos().size();
    LONG lowAfter = -1;
    LONG highAfter = -1;
    EXPECT_EQ(onWorker([&] {
                  if (c.degrade) {
                      vol()->lowMap->members[2].failed = 1;
                      vol()->lowMap->failedMember = 2;
                      vol()->lowMap->state = kRaidMapDegraded;
                  }
                  const LONG result = engine().disableParity(kVolume);
                  lowAfter = vol()->lowMap->state;
                  highAfter = vol()->highMap->state;
                  return result;
              }),
              c.result);
    harness().settle();
    EXPECT_EQ(vol()->migrating, 0);
    EXPECT_EQ(lowAfter, c.stateAfter);
    if (!c.degrade) {
        EXPECT_EQ(highAfter, c.stateAfter);
    }
    EXPECT_EQ(dataWritesSince(mark), 0u);
    if (c.result == 0) {
        // Stored: the next engine finds the parity uninitialised.
        restart(serials(shape.members));
        EXPECT_EQ(vol()->lowMap->state, kRaidMapUninitialised);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, DisableParityTest,
    ::testing::Values(DisableCase{"Normal", 0, false, 0, kRaidMapUninitialised},
                      DisableCase{"Uninitialised", 1, false, -1, kRaidMapUninitialised},
                      DisableCase{"Degraded", 0, true, -1, kRaidMapDegraded}),
    [](const auto& info) { return std::string(info.param.what); });

// One medium error on a source member of a normal map: the regeneration
// rewrites that member's sectors from the others once and the unit goes on.
TEST_F(VerifyTest, AMediumErrorOnASourceOfANormalMapIsRepairedOnce) {
    bringUpInitialised();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> model = readVolume();
    // A data sector of row 5 (not its parity).
    LONG parity = 0;
    ULONG64 parityLba = 0;
    parityPlace(5 * rowSectors(), &parity, &parityLba);
    const int data = (parity + 1) % 3;
    const ULONG64 bad = parityLba + 9;
    const std::vector<uint8_t> good = memberSectors(data, bad, 1);
    hbxhw::media::LbaFault fault;
    fault.remapOnWrite = true;
    harness().disk(data).store().lbaFaults().add(bad, 1, fault);
    enginetest::clearTraceLines();

    ASSERT_EQ(verifyParity(true), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(enginetest::countTraces("ABORTED"), 0u);
    EXPECT_EQ(enginetest::countTraces("regenerateRepair"), 1u);
    EXPECT_EQ(vol()->verifyErrorCount, 0u);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_TRUE(harness().disk(data).store().lbaFaults().empty()) << "the sector was rewritten";
    EXPECT_EQ(memberSectors(data, bad, 1), good);
    EXPECT_EQ(readVolume(), model);
}

// On an uninitialised map the parity means nothing: the unreadable sectors
// are recorded as lost, never rewritten from the parity.
TEST_F(VerifyTest, AMediumErrorOnAnUninitialisedMapIsLoggedNotRepaired) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    LONG parity = 0;
    ULONG64 parityLba = 0;
    parityPlace(7 * rowSectors(), &parity, &parityLba);
    const int data = (parity + 2) % 3;
    const ULONG64 bad = parityLba + 20;
    hbxhw::media::LbaFault fault;
    fault.remapOnWrite = true;
    harness().disk(data).store().lbaFaults().add(bad, 1, fault);
    enginetest::clearTraceLines();

    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(enginetest::countTraces("ABORTED"), 0u);
    EXPECT_EQ(enginetest::countTraces("regenerateRepair"), 0u);
    EXPECT_GE(enginetest::countTraces("ParityMap::logBadRange"), 1u);
    EXPECT_FALSE(harness().disk(data).store().lbaFaults().empty()) << "nothing was written over the lost sector";
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[data].failed, 0) << "a medium error does not fail the member";

    // A verify of the initialised volume meets the lost sector as known
    // lost: it neither fails the member nor finds the row's parity wrong.
    ASSERT_EQ(verifyParity(true), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(enginetest::countTraces("ABORTED"), 0u);
    EXPECT_EQ(vol()->verifyErrorCount, 0u);
    EXPECT_EQ(vol()->lowMap->members[data].failed, 0);
}

// A mirror: a medium error on the copy read is never rewritten from a copy
// that was not initialised; the sectors are recorded lost.
TEST_F(VerifyTest, AnUninitialisedMirrorDoesNotRepairAMediumError) {
    VolumeShape shape;
    shape.level = 1;
    shape.members = 2;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    hbxhw::media::LbaFault fault;
    fault.remapOnWrite = true;
    harness().disk(0).store().lbaFaults().add(300, 1, fault);
    enginetest::clearTraceLines();
    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(enginetest::countTraces("ABORTED"), 0u);
    EXPECT_EQ(enginetest::countTraces("Raid1Map::regenerateReadDone"), 1u) << "the sector is recorded lost";
    EXPECT_FALSE(harness().disk(0).store().lbaFaults().empty()) << "nothing was written over it";
    EXPECT_EQ(vol()->lowMap->members[0].failed, 0);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
}

// An initialised mirror rewrites the sector from its other copy once and
// the unit goes on.
TEST_F(VerifyTest, AnInitialisedMirrorRepairsAMediumErrorFromTheOtherCopy) {
    VolumeShape shape;
    shape.level = 1;
    shape.members = 2;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    const std::vector<uint8_t> good = memberSectors(1, 900, 1);
    ASSERT_EQ(memberSectors(0, 900, 1), good);
    hbxhw::media::LbaFault fault;
    fault.remapOnWrite = true;
    harness().disk(0).store().lbaFaults().add(900, 1, fault);
    enginetest::clearTraceLines();
    ASSERT_EQ(verifyParity(true), 0);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(enginetest::countTraces("ABORTED"), 0u);
    EXPECT_TRUE(harness().disk(0).store().lbaFaults().empty()) << "the sector was rewritten";
    EXPECT_EQ(memberSectors(0, 900, 1), good);
    EXPECT_EQ(vol()->verifyErrorCount, 0u);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
}

// ---- the configuration layer's volume actions 3 and 4

// A three-member parity volume is never initialised (its writes rebuild each
// row's parity) and management reads it as normal: a plain verify of it runs,
// here counting the parity its members never got, and writes nothing.
TEST_F(VerifyTest, VolumeActionsStartInitialisationAndVerify) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(engine().raidCfgMgr->findCfgRaidDev(kVolume)->getRaidState(), 0u);

    const size_t mark = harness().diskIos().size();
    EXPECT_EQ(runAction(4, 0), 0u);
    EXPECT_EQ(actionResult(), ConfigResult::Ok);
    EXPECT_EQ(notified, 1);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->migrType, MigrType::Verify);
    EXPECT_GT(vol()->verifyErrorCount, 0u) << "the members hold no parity";
    EXPECT_EQ(dataWritesSince(mark), 0u);
    EXPECT_EQ(vol()->lowMap->state, kRaidMapUninitialised);

    EXPECT_EQ(runAction(3, 0), 0u);
    EXPECT_EQ(actionResult(), ConfigResult::Ok);
    EXPECT_EQ(notified, 1) << "done once the start is stored";
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_TRUE(parityBadStrips(3).empty());

    ASSERT_EQ(verifyParity(false), 0);
    EXPECT_EQ(runAction(4, 1), 0u);
    EXPECT_EQ(actionResult(), ConfigResult::AlreadyMigrating);
    ASSERT_TRUE(waitMigrationEnd());

    plantParityMismatch(4 * rowSectors(), {1});
    EXPECT_EQ(runAction(4, 1), 0u);
    EXPECT_EQ(actionResult(), ConfigResult::Ok);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->verifyErrorCount, 1u);
    EXPECT_TRUE(parityBadStrips(3).empty());
}

// Volume actions 2 and 5 disable the parity: done once the new state is
// stored, without a write to the data; a second request finds the parity
// already uninitialised and is refused.
class DisableParityActionTest : public VerifyTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(DisableParityActionTest, MarksTheParityUninitialisedAndStoresIt) {
    bringUpInitialised();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(vol()->lowMap->state, kRaidMapNormal);
    const size_t mark = harness().diskIos().size();

    EXPECT_EQ(runAction(GetParam(), 0), 0u);
    EXPECT_EQ(actionResult(), ConfigResult::Ok);
    EXPECT_EQ(notified, 1) << "done once the state is stored";
    EXPECT_FALSE(volume()->isMigrating());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapUninitialised);
    EXPECT_EQ(vol()->highMap->state, kRaidMapUninitialised);
    EXPECT_EQ(dataWritesSince(mark), 0u);
    EXPECT_TRUE(parityBadStrips(3).empty()) << "the parity itself is left as it was";

    EXPECT_EQ(runAction(GetParam(), 0), 0u);
    EXPECT_EQ(actionResult(), ConfigResult::Unspecified);
    EXPECT_EQ(notified, 1);

    restart(serials(3));
    EXPECT_EQ(vol()->lowMap->state, kRaidMapUninitialised);
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

INSTANTIATE_TEST_SUITE_P(Actions, DisableParityActionTest, ::testing::Values(2u, 5u),
                         [](const auto& info) { return "Action" + std::to_string(info.param); });

// A mirror's data stripes come from its disks and are checked nowhere else:
// stripes that overstate what its members hold do not take the walk past the
// members' share of the volume, and the copies agree over that share.
TEST_F(VerifyTest, AMirrorWhoseStripesOverstateItsMembersIsWalkedOnlyWithinThem) {
    start(2);
    fillMembers(2, 7);
    TestArray array;
    const std::vector<std::string> names = serials(2);
    for (ULONG i = 0; i < names.size(); ++i) {
        array.disks.push_back(testDisk(names[i].c_str(), readtest::kDiskSectors, i << 8));
    }
    MpbMapRecord map = testMap(1, 2, kStrip, kPerMember, 2);
    map.state = 1;
    map.dataStripes *= 8;
    array.devs.push_back(testDev(kVolume, kPerMember, map));
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    writeImage(0, bytes);
    writeImage(1, bytes);
    bringUp(names);
    ASSERT_NE(volume(), nullptr);
    const size_t mark = harness().diskIos().size();

    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    const auto& ios = harness().diskIos();
    for (size_t i = mark; i < ios.size(); ++i) {
        const ULONG64 end = ios[i].lba + ios[i].byteCount / 512;
        EXPECT_FALSE(end > kPerMember && ios[i].lba < 8 * kPerMember)
            << "disk " << ios[i].disk << " command " << int(ios[i].command) << " at " << ios[i].lba;
    }
    EXPECT_EQ(memberSectors(1, 0, kPerMember), memberSectors(0, 0, kPerMember));
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
}

// A degraded parity volume: a plain verify is refused and nothing starts.
TEST_F(VerifyTest, APlainVerifyOfADegradedVolumeIsRefused) {
    VolumeShape shape;
    start(shape.members);
    fillMembers(shape.members, 7);
    writeVolumeImage(shape);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> present = serials(shape.members);
    present.pop_back();
    bringUp(present);
    ASSERT_NE(volume(), nullptr);
    ASSERT_EQ(vol()->lowMap->state, kRaidMapDegraded);

    const size_t mark = harness().diskIos().size();
    EXPECT_EQ(runAction(4, 0), 0u);
    EXPECT_EQ(actionResult(), ConfigResult::VerifyParityFailed);
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(volume()->isMigrating());
    EXPECT_EQ(dataWritesSince(mark), 0u);
}

TEST_F(VerifyTest, TheMigrationAttributeShowsTheRunningMigration) {
    VolumeShape shape;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    auto field = [&](ULONG id) {
        ULONG selector[3] = {0, 0, 0};
        ULONG value = 0xDEAD;
        harness().runOnWorker([&] {
            RaidQob::getVolumeMigration(&engine(), selector, kVolume, id, &value);
        });
        return value;
    };
    EXPECT_EQ(field(450), 0u);
    ASSERT_EQ(verifyParity(false), 0);
    EXPECT_EQ(field(450), 1u);
    EXPECT_EQ(field(451), static_cast<ULONG>(MigrType::Verify));
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(field(450), 0u);
}

// A mirror's verify suspended and resumed in one run goes on from its unit:
// writes of this run (here the mark a write leaves, as a cache layer's
// protective write leaves it while the path is built) are no dirty shutdown.
// Only what the start found sends the walk back to its first unit.
TEST_F(VerifyTest, AVerifyResumedInTheSameRunKeepsItsUnitThoughTheVolumeWasWritten) {
    VolumeShape shape;
    shape.level = 1;
    shape.members = 2;
    shape.state = 1;
    bringUpVolume(shape);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    ASSERT_EQ(volume()->dirtyAtStart, 0) << "the start found the volume clean";

    ASSERT_EQ(verifyParity(false), 0);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= 3; }, 60 * 10'000'000LL));
    int suspended = 0;
    harness().runOnWorker([&] {
        volume()->suspendMigration(QobEvent{[](void* c, ULONG_PTR) { ++*static_cast<int*>(c); }, &suspended, 0});
    });
    ASSERT_TRUE(m().runUntil([&] { return suspended == 1; }, 60 * 10'000'000LL));
    harness().settle();
    ASSERT_EQ(vol()->migrating, 1);
    const ULONG64 unit = vol()->currentUnit;
    ASSERT_GT(unit, 0u);

    harness().runOnWorker([&] { vol()->dirtyStatus = RaidVolDirty::DirtyWithRecord; });
    enginetest::clearTraceLines();
    harness().runOnWorker([&] { volume()->resumeMigration(); });
    EXPECT_EQ(enginetest::countTraces("cancelled by dirty shutdown"), 0u);
    EXPECT_EQ(enginetest::countTraces("Resuming 'Vol0' verify parity"), 1u);
    EXPECT_GE(vol()->currentUnit, unit) << "the walk goes on from where it stood";
    ASSERT_TRUE(waitMigrationEnd());
}

}  // namespace
}  // namespace migrtest
