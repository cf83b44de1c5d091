// Volume actions and volume deletion on the engine harness: the refusals of
// each action, the actions that store, deleting one volume of two (its
// extent free, the other's data intact), deleting under host I/O, the
// configuration reset, and a retired volume built again once its members
// can serve it. Every member's metadata is read back with the driver's own
// parser after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/engine/Disk.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"
#include "raid/config/RaidCfgMgr.h"

namespace e2etest {
namespace {

// In sectors: 128 of 512 bytes make a 64 KiB strip, so a 64 KiB write at LBA 0 fills the first
// strip and lands on a single member.
constexpr USHORT kStrip = 128;
// 16384 sectors of 512 bytes are 8 MiB on each member, so a RAID 0 volume over the pair holds 16
// MiB.
constexpr ULONG64 kVolumeMember = 1u << 14;  // sectors of every member per volume

// One volume's entry, copied out of the metadata bytes so that a state taken before an action can
// be compared after the disks have been rewritten.
struct VolumeImage {
    std::string name;
    ULONG status = 0;
    UCHAR policyLow = 0;
    UCHAR policyHigh = 0;
};

// `present` stays false when the disk has no metadata or the parser rejects it; the other fields
// then keep their defaults. find() matches the whole name and returns a pointer into `volumes`, so
// the result is good only as long as this object lives; null means no such volume.
struct ParsedImage {
    bool present = false;
    ULONG generation = 0;
    std::vector<VolumeImage> volumes;
    const VolumeImage* find(const std::string& name) const {
        for (const VolumeImage& v : volumes) {
            if (v.name == name) return &v;
        }
        return nullptr;
    }
};

// Counts instead of setting a flag, so a notification sent twice shows up as 2. The counter is a
// plain int owned by the test and has to outlive the run it was registered for.
void countDone(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }

// Final callback of the host writes a test submits by hand. The request comes back through
// finalContext; counting completions lets a test tell a request ended twice from one ended once.
void hostDone(void* context, QobIoReq* io) {
    auto* request = static_cast<maptest::HostRequest*>(context);
    request->status = io->status;
    request->detail = io->detail;
    ++request->completions;
    request->done = true;
}

// Shared ground for the volume action tests. A test brings up an array, sets pendingAction and
// actionParameter on a volume's record on the worker, triggers the run, settles the harness, and
// then compares the record, the live volumes and the metadata on both members.
class VolumeActionTest : public E2eTest {
protected:
    // One RAID 0 array over two disks with "First" then "Second".
    void bringUpPair() {
        // Three disks are started but the array covers only the two in `members`, which are the
        // ones that arrive here. The later restarts name a third serial as well.
        start(3);
        writeArray(members, {{"First", kVolumeMember, kStrip}, {"Second", kVolumeMember, kStrip}});
        // An ASSERT inside a helper leaves only that helper, so the failure has to be asked for
        // here before going on. The tests do the same after calling bringUpPair().
        ASSERT_FALSE(HasFatalFailure());
        bringUp(members);
        ASSERT_NE(engine().findRaidDev("First"), nullptr);
        ASSERT_NE(engine().findRaidDev("Second"), nullptr);
    }

    RaidCfgMgr& manager() { return *engine().raidCfgMgr; }
    // Looks the record up by its current name at each call: after setName() only the new name
    // finds it, and after a deletion it returns null. Tests call it again after a run instead of
    // keeping the pointer.
    CfgRaidDev* record(const char* name) { return manager().findCfgRaidDev(name); }

    // Both members' metadata, parsed; the two must agree.
    ParsedImage parsed() {
        // Reads disks 0 and 1, which are the members in the order of `members`, and returns the
        // first one's content. Agreement is checked on presence, generation and number of volumes;
        // the entries themselves are not compared between the two.
        ParsedImage out[2];
        for (ULONG d = 0; d < 2; ++d) {
            const std::vector<UCHAR> bytes = readImage(d);
            // No metadata leaves this side not present. If both disks are empty they still agree,
            // and the caller gets an empty result, which is why callers that need volumes check
            // `present` or the count.
            if (bytes.empty()) continue;
            MpbLayout layout{};
            MpbFault fault = MpbFault::None;
            const MpbVerdict verdict = MpbParser::parse(bytes.data(), static_cast<ULONG>(bytes.size()),
                                                        static_cast<ULONG>(bytes.size()), &layout, &fault);
            EXPECT_EQ(verdict, MpbVerdict::Valid) << "disk " << d << " fault " << static_cast<ULONG>(fault);
            if (verdict != MpbVerdict::Valid) continue;
            out[d].present = true;
            out[d].generation = mpbGet32(bytes.data(), MpbHdr::Generation);
            // Volume entries differ in length, so the offset starts at the first one given by the
            // layout and moves on by each entry's own length. A fixed step would read the second
            // volume from the wrong place.
            ULONG at = layout.firstRaidDev;
            for (ULONG v = 0; v < layout.raidDevCount; ++v) {
                const UCHAR* entry = bytes.data() + at;
                VolumeImage image;
                // The name may fill its field with no terminating zero, so the length is bounded
                // by the field instead of trusting a terminator.
                image.name.assign(reinterpret_cast<const char*>(entry + MpbDev::Name),
                                  strnlen(reinterpret_cast<const char*>(entry + MpbDev::Name), MpbDev::NameLength));
                image.status = mpbGet32(entry, MpbDev::Status);
                image.policyLow = entry[MpbDev::PolicyLow];
                image.policyHigh = entry[MpbDev::PolicyHigh];
                out[d].volumes.push_back(image);
                at += mpbRaidDevLength(entry);
            }
        }
        EXPECT_EQ(out[0].present, out[1].present);
        EXPECT_EQ(out[0].generation, out[1].generation);
        EXPECT_EQ(out[0].volumes.size(), out[1].volumes.size());
        return out[0];
    }

    // Sets the action on the volume's record and runs the volume actions to
    // their end; the request's own answer.
    ULONG runAction(const char* name, ULONG action, ULONG parameter) {
        // A value that no accepted request returns. If the record is missing, the ASSERT leaves
        // only the lambda and the trigger is never reached, so the caller's comparison with 0
        // fails too.
        ULONG answer = 0xFFFF;
        // Cleared for every run, so that expectActionsEnded() can demand exactly one notification
        // even when a test runs several actions.
        notified = 0;
        harness().runOnWorker([&] {
            CfgRaidDev* volume = record(name);
            ASSERT_NE(volume, nullptr);
            volume->pendingAction = action;
            volume->actionParameter = parameter;
            // Registered before the trigger, in the same worker call, so that the run cannot end
            // without its notification.
            manager().setCfgActionsDoneNotify(&countDone, &notified, 0);
            // This answer says only whether the run was accepted. An action that is refused still
            // gives 0 here and leaves its reason in the record's actionResult.
            answer = manager().triggerVolumeActions();
        });
        harness().settle();
        return answer;
    }

    // Nothing of the run is left holding the array.
    void expectActionsEnded() {
        // Exactly one: 0 means the run never ended, 2 that its end was reported twice. The request
        // must be neither holder nor waiting in each array's semaphore, as either would mean the
        // run kept its claim on the array. With no arrays left the loop checks nothing.
        EXPECT_EQ(notified, 1);
        EXPECT_EQ(manager().doneNotifyPending, 0);
        for (CfgArray* array = manager().arrayFirst; array != nullptr; array = array->next) {
            EXPECT_EQ(array->volumeActionsRunning, 0u);
            EXPECT_FALSE(array->semaphore.isHolder(&array->cfgActionsReq));
            EXPECT_FALSE(array->semaphore.isPending(&array->cfgActionsReq));
        }
    }

    // Writes `bytes` of a seeded pattern at the volume's LBA 0 and waits.
    void writeStart(RaidDev* volume, ULONG bytes, uint64_t seed) {
        // Goes through the engine's I/O path, so the data is placed by the volume's map. The same
        // seed and length give the same pattern, which lets a test rebuild the expected bytes
        // instead of keeping them. A failure is fatal in here only; callers check
        // HasFatalFailure().
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = 0;
        p.bytes = bytes;
        p.write = true;
        p.buffer = maptest::flatBuffer(bytes, seed);
        runBatch(volume, batch);
        ASSERT_TRUE(p.request.done);
        ASSERT_EQ(p.request.status, 0);
    }
    // Counterpart of writeStart(), with lba and write left at their defaults. It returns a value,
    // and gtest's ASSERT macros need a void function, so a failed read is recorded by EXPECT and
    // the buffer is returned all the same.
    std::vector<uint8_t> readStart(RaidDev* volume, ULONG bytes) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.bytes = bytes;
        p.buffer = maptest::flatBuffer(bytes, 0);
        runBatch(volume, batch);
        EXPECT_EQ(p.request.status, 0);
        return maptest::gather(p.buffer, bytes);
    }
    // A member's sectors straight from its medium.
    std::vector<UCHAR> memberSectors(ULONG disk, ULONG64 lba, ULONG count) {
        // The LBA is the member's own, not the volume's, and the engine is not involved. A count
        // of 32 gives 16384 bytes.
        std::vector<UCHAR> out(count * 512u);
        harness().disk(disk).store().read(lba, count, out);
        return out;
    }

    // The position matters: members[0] is disk 0 and members[1] is disk 1 wherever a test reads a
    // disk by its index.
    const std::vector<std::string> members{"VOLACT-A", "VOLACT-B"};
    int notified = 0;
};

// ---------------------------------------------------------------- refusals

struct Refusal {
    // Becomes the test's name through the generator at the end of the table, so it must be unique
    // in the table and made of characters gtest accepts in a name.
    const char* what;
    ULONG action;
    ULONG parameter;
    // Expected in the volume's actionResult and in the manager's lastResult, not in the answer of
    // the trigger, which is 0 for every row.
    ConfigResult result;
    bool pendingCleared;  // the action clears its own pending code
};

// Combines the fixture with gtest's parameter interface, so each row runs on a freshly brought up
// pair and no refusal can influence the next.
class VolumeActionRefusalTest : public VolumeActionTest, public ::testing::WithParamInterface<Refusal> {};

// On a RAID 0 volume: each refusal is stored in the volume and the manager,
// nothing is stored on the disks, the other volume runs on, and the array's
// CfgActions request is released with the one done-notification.
TEST_P(VolumeActionRefusalTest, IsStoredAndLeavesTheDisksAlone) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    const Refusal& c = GetParam();
    const ParsedImage before = parsed();
    ASSERT_TRUE(before.present);

    // The run itself is accepted; the refusal comes from the action once it runs, and is read from
    // the record below.
    EXPECT_EQ(runAction("First", c.action, c.parameter), 0u);
    CfgRaidDev* volume = record("First");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->actionResult, c.result);
    EXPECT_EQ(manager().lastResult, c.result);
    // Most refusals leave the code standing: after StateChange the record still holds 2. Rows with
    // pendingCleared, such as MigrateWithoutMigration, must end at 0 instead.
    EXPECT_EQ(volume->pendingAction, c.pendingCleared ? 0u : c.action);
    expectActionsEnded();
    // The volume's own store did not run: what the disks say of it is as before.
    const ParsedImage after = parsed();
    // Fatal, because the loop indexes both entries. Name, status and policy bytes are compared;
    // the generation is deliberately left out of the comparison.
    ASSERT_EQ(after.volumes.size(), 2u);
    for (size_t v = 0; v < 2; ++v) {
        EXPECT_EQ(after.volumes[v].name, before.volumes[v].name);
        EXPECT_EQ(after.volumes[v].status, before.volumes[v].status);
        EXPECT_EQ(after.volumes[v].policyLow, before.volumes[v].policyLow);
        EXPECT_EQ(after.volumes[v].policyHigh, before.volumes[v].policyHigh);
    }
    EXPECT_NE(engine().findRaidDev("First"), nullptr);
    EXPECT_EQ(engine().findRaidDev("First")->volume->lowMap->state, 0);
    EXPECT_EQ(liveTargets(), 2u);
    EXPECT_FALSE(aborted());
}

// Codes 1, 6, 9, 10 and 11 are not listed because the tests further down run them with success.
// Code 18 is refused here for the value 30, while 0, 60, 600 and 0xFFFFFFFF are taken in
// ActionEighteenTest. 20 and 0xFFFFFFFF cover the first code above the known range and the largest
// one.
INSTANTIATE_TEST_SUITE_P(
    Raid0, VolumeActionRefusalTest,
    ::testing::Values(Refusal{"StateChange", 2, 0, ConfigResult::Unspecified, false},
                      Refusal{"InitParity", 3, 0, ConfigResult::InitParityFailed, false},
                      Refusal{"VerifyAndFixOnLevel0", 4, 1, ConfigResult::VerifyParityFailed, false},
                      Refusal{"StateChangeB", 5, 0, ConfigResult::Unspecified, false},
                      Refusal{"MigrateWithoutMigration", 7, 0, ConfigResult::InvalidParameter, true},
                      Refusal{"ExpandWithoutMigration", 8, 0, ConfigResult::InvalidParameter, true},
                      Refusal{"DissolveNvCacheOnAPlainVolume", 12, 0, ConfigResult::InvalidParameter, false},
                      Refusal{"RecoveryMirrorAOnLevel0", 13, 0, ConfigResult::Unspecified, false},
                      Refusal{"RecoveryMirrorBOnLevel0", 14, 0, ConfigResult::InvalidRaidLevel, false},
                      Refusal{"NvCachePolicyWithoutCache", 15, 3, ConfigResult::NvCacheNotPresent, true},
                      Refusal{"NotImplemented16", 16, 0, ConfigResult::NotImplemented, false},
                      Refusal{"ResetNvCacheMetadataOnAPlainVolume", 17, 0, ConfigResult::InvalidParameter, false},
                      Refusal{"SpinDownPolicy30", 18, 30, ConfigResult::InvalidSpindownPolicy, false},
                      Refusal{"SafeToOffWithoutCache", 19, 0, ConfigResult::IllegalDiskAction, true},
                      Refusal{"Above19", 20, 0, ConfigResult::NotImplemented, false},
                      Refusal{"Above19Large", 0xFFFFFFFFu, 0, ConfigResult::NotImplemented, false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.what; });

// Like Refusal but without pendingCleared, since the mirror test does not look at the pending
// code.
struct MirrorRefusal {
    const char* what;
    ULONG action;
    ULONG parameter;
    ConfigResult result;
};

class MirrorActionRefusalTest : public VolumeActionTest, public ::testing::WithParamInterface<MirrorRefusal> {};

TEST_P(MirrorActionRefusalTest, OnARaid1Volume) {
    // Builds its own array instead of calling bringUpPair(): one RAID 1 volume over two disks,
    // with the same metadata image written to both.
    start(2);
    const std::vector<UCHAR> img = image(makeArray(1, members, {"Mirror"}));
    writeImage(0, img);
    writeImage(1, img);
    bringUp(members);
    ASSERT_NE(engine().findRaidDev("Mirror"), nullptr);
    const ParsedImage before = parsed();
    const MirrorRefusal& c = GetParam();
    EXPECT_EQ(runAction("Mirror", c.action, c.parameter), 0u);
    EXPECT_EQ(record("Mirror")->actionResult, c.result);
    expectActionsEnded();
    EXPECT_EQ(parsed().volumes.size(), before.volumes.size());
    EXPECT_FALSE(aborted());
}

// For action 13 the parameter decides how far it gets: 5 is above the limit of 4 and is refused as
// a parameter, while 2 is within it and is refused for the state of the volumes. On RAID 0 the
// same two actions end in Unspecified and InvalidRaidLevel.
INSTANTIATE_TEST_SUITE_P(Raid1, MirrorActionRefusalTest,
                         ::testing::Values(MirrorRefusal{"RecoveryMirrorAParameterAbove4", 13, 5,
                                                         ConfigResult::InvalidParameter},
                                           // Not a recovery volume: no side of it can be mounted apart.
                                           MirrorRefusal{"RecoveryMirrorAWithoutMirror", 13, 2,
                                                         ConfigResult::VolumesNotNormal},
                                           // Its array keeps 15 MiB or more free: no recovery volume.
                                           MirrorRefusal{"RecoveryMirrorBWithoutMirror", 14, 0,
                                                         ConfigResult::VolumesNotNormal}),
                         [](const ::testing::TestParamInfo<MirrorRefusal>& info) { return info.param.what; });

TEST_F(VolumeActionTest, TheRequestIsRefusedWhileACreationOrVolumeActionsRun) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    ULONG duringCreation = 0;
    ULONG duringActions = 0;
    harness().runOnWorker([&] {
        // Set by hand to imitate a creation under way, and taken back before the next trigger,
        // which has to be accepted.
        manager().createInProgress = 1;
        duringCreation = manager().triggerVolumeActions();
        manager().createInProgress = 0;
        record("First")->pendingAction = 10;
        record("First")->actionParameter = 1;
        EXPECT_EQ(manager().triggerVolumeActions(), 0u);
        // Called in the same worker call as the accepted trigger, so that run has not ended yet
        // and this one must be turned away.
        duringActions = manager().triggerVolumeActions();
    });
    harness().settle();
    ULONG duringDiskActions = 0;
    // The volume run has been settled by now, so the disk's runningAction, set by hand, is the
    // only thing left that can refuse the request. It is cleared again so the engine does not go
    // on with an action that never ran.
    harness().runOnWorker([&] {
        CfgDisk* disk = manager().diskFirst;
        disk->runningAction = 1;
        duringDiskActions = manager().triggerVolumeActions();
        disk->runningAction = 0;
    });
    EXPECT_EQ(duringDiskActions, static_cast<ULONG>(ConfigResult::DiskActionsInProgress));
    // A creation is reported with the same code as running volume actions, whereas a disk action
    // has a code of its own.
    EXPECT_EQ(duringCreation, static_cast<ULONG>(ConfigResult::VolumeActionsInProgress));
    EXPECT_EQ(duringActions, static_cast<ULONG>(ConfigResult::VolumeActionsInProgress));
    // The refused second request did not disturb the run it met: the action set before it still
    // ended Ok.
    EXPECT_EQ(record("First")->actionResult, ConfigResult::Ok);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeActionTest, ASecondDoneNotificationIsRefusedAndTheFirstStays) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    int first = 0;
    int second = 0;
    harness().runOnWorker([&] {
        manager().setCfgActionsDoneNotify(&countDone, &first, 0);
        manager().setCfgActionsDoneNotify(&countDone, &second, 0);
        // The test sets no action on either volume, yet the request is accepted and the registered
        // notification is still sent once.
        EXPECT_EQ(manager().triggerVolumeActions(), 0u);
    });
    harness().settle();
    // The second registration is caught as an abort, which is the expected outcome here, so it is
    // cleared before the test goes on. The first callback stays registered and is the one called.
    EXPECT_TRUE(aborted());
    clearAbort();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

// ---------------------------------------------------------------- actions that store

TEST_F(VolumeActionTest, TwoVolumesOfOneArrayShareOneRunAndTheirChangesAreStored) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    const ParsedImage before = parsed();
    harness().runOnWorker([&] {
        // The two bytes of the parameter are separate policies: 0x0307 stores 3 as policyHigh, and
        // 7 as policyLow after the cap to 2.
        record("First")->pendingAction = 9;
        record("First")->actionParameter = 0x0307;  // low byte capped at 2
        record("Second")->pendingAction = 10;
        record("Second")->actionParameter = 1;
        manager().setCfgActionsDoneNotify(&countDone, &notified, 0);
        EXPECT_EQ(manager().triggerVolumeActions(), 0u);
        // Both volumes are counted on their array before either has finished. The array is
        // released, and the single notification sent, only when this count is back at 0, which
        // expectActionsEnded() checks.
        EXPECT_EQ(manager().arrayFirst->volumeActionsRunning, 2u);
    });
    harness().settle();
    expectActionsEnded();
    EXPECT_EQ(record("First")->actionResult, ConfigResult::Ok);
    EXPECT_EQ(record("Second")->actionResult, ConfigResult::Ok);
    const ParsedImage after = parsed();
    // Compared as greater, not as a fixed step, so the test does not depend on how many stores the
    // two actions need.
    EXPECT_GT(after.generation, before.generation);
    ASSERT_NE(after.find("First"), nullptr);
    EXPECT_EQ(after.find("First")->policyHigh, 3);
    EXPECT_EQ(after.find("First")->policyLow, 2);
    // Action 10 with parameter 1 sets this flag. It is read from the record here, not from the
    // metadata.
    EXPECT_EQ(record("Second")->flags & CfgRaidDevFlag::DefaultPair, CfgRaidDevFlag::DefaultPair);
    EXPECT_EQ(liveTargets(), 2u);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeActionTest, AbortingAMigrationClearsTheRebuildFlagAndStores) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    // Set by hand on the record so that action 6 has something to clear. The metadata is read
    // after this, so a higher generation can only come from the action's own store.
    harness().runOnWorker([&] { record("First")->setFlags(CfgRaidDevFlag::RebuildParity); });
    const ParsedImage before = parsed();
    EXPECT_EQ(runAction("First", 6, 0), 0u);
    expectActionsEnded();
    EXPECT_EQ(record("First")->actionResult, ConfigResult::Ok);
    EXPECT_EQ(record("First")->flags & CfgRaidDevFlag::RebuildParity, 0u);
    EXPECT_GT(parsed().generation, before.generation);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeActionTest, ARenameIsStoredAndTheVolumeIsFoundByItsNewNameAfterARestart) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    // Changes the name in the record; the action run after it does the storing. The action
    // therefore has to be set through the new name, as "First" no longer finds the record.
    harness().runOnWorker([&] { record("First")->setName("Renamed"); });
    EXPECT_EQ(runAction("Renamed", 11, CfgRaidDevFlag::WriteBack), 0u);
    expectActionsEnded();
    EXPECT_EQ(record("Renamed")->actionResult, ConfigResult::Ok);
    ParsedImage after = parsed();
    EXPECT_NE(after.find("Renamed"), nullptr);
    EXPECT_EQ(after.find("First"), nullptr);

    // Everything checked from here on was read back from the disks: the new name and the cache
    // flag that action 11 took from its parameter. Without the restart, values held only in memory
    // would pass as well.
    restart({members[0], members[1], "SPARE-X"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(engine().findRaidDev("Renamed"), nullptr);
    EXPECT_EQ(engine().findRaidDev("First"), nullptr);
    EXPECT_NE(engine().findRaidDev("Second"), nullptr);
    ASSERT_NE(record("Renamed"), nullptr);
    EXPECT_EQ(record("Renamed")->flags & CfgRaidDevFlag::WriteCacheMask, CfgRaidDevFlag::WriteBack);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- deletion

TEST_F(VolumeActionTest, DeletingOneOfTwoFreesItsExtentAndKeepsTheOthersData) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    // Kept after the deletion only as an address to compare with the recorded removal; it must not
    // be dereferenced once the action has run.
    RaidDev* first = engine().findRaidDev("First");
    RaidDev* second = engine().findRaidDev("Second");
    // Real data on both volumes: the pattern on "First" makes the wiped range visible against what
    // lies behind it, and the one on "Second" shows damage to the neighbour.
    writeStart(first, 64 * 1024, 11);
    writeStart(second, 64 * 1024, 22);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> secondData = readStart(second, 64 * 1024);
    CfgArray* array = manager().arrayFirst;
    ASSERT_NE(array, nullptr);
    // This is the size of the largest free extent, not the sum of all free space, so freeing the
    // smaller extent of "First" leaves it unchanged.
    const ULONG64 freeBefore = array->getFreeMegabytes();
    const size_t removalsBefore = harness().removals.size();

    EXPECT_EQ(runAction("First", 1, 0), 0u);
    expectActionsEnded();

    EXPECT_EQ(engine().findRaidDev("First"), nullptr);
    EXPECT_EQ(record("First"), nullptr);
    ASSERT_EQ(harness().removals.size(), removalsBefore + 1) << "one target removal for the volume";
    EXPECT_EQ(harness().removals.back().kind, 0u);
    EXPECT_EQ(harness().removals.back().object, static_cast<void*>(first));
    EXPECT_EQ(liveTargets(), 1u);

    // The first 16 KiB of the deleted volume are zero on the members (RAID 0,
    // 64 KiB strips: all of it on member 0 at the extent's start).
    const std::vector<UCHAR> head = memberSectors(0, 0, 32);
    EXPECT_EQ(std::count(head.begin(), head.end(), 0), static_cast<long>(head.size()));
    // Sectors 32 to 39 hold bytes 16 KiB to 20 KiB of the pattern written above. One byte other
    // than zero is enough to show the wipe stopped before them.
    const std::vector<UCHAR> beyond = memberSectors(0, 32, 8);
    EXPECT_NE(std::count(beyond.begin(), beyond.end(), 0), static_cast<long>(beyond.size()))
        << "only the first 16 KiB are wiped";

    // The extent is free for the next creation.
    ASSERT_TRUE(manager().isActive(array));
    EXPECT_EQ(array->raidDevCount, 1u);
    EXPECT_EQ(array->getFreeMegabytes(), freeBefore) << "the tail is still the largest free extent";
    // The search returns only a result and leaves the place it chose in bestFitStart, so this call
    // has to come before the check of that field. The freed extent is exactly kVolumeMember long
    // and wins over the larger tail.
    EXPECT_EQ(array->findFreeExtent(kVolumeMember), ConfigResult::Ok);
    EXPECT_EQ(array->bestFitStart, 0u) << "the freed extent fits the next volume of its size best";
    EXPECT_EQ(array->findUsedAt(0), nullptr);

    const ParsedImage after = parsed();
    ASSERT_EQ(after.volumes.size(), 1u);
    EXPECT_EQ(after.volumes[0].name, "Second");
    RaidDev* kept = engine().findRaidDev("Second");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(readStart(kept, 64 * 1024), secondData);

    restart({members[0], members[1], "SPARE-X"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(engine().findRaidDev("First"), nullptr);
    ASSERT_NE(engine().findRaidDev("Second"), nullptr);
    // The volume is looked up again, since the pointer from before the restart belongs to the
    // engine that was shut down.
    EXPECT_EQ(readStart(engine().findRaidDev("Second"), 64 * 1024), secondData);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeActionTest, DeletingTwiceRefusesTheSecondAndChangesNothing) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    ConfigResult second = ConfigResult::Ok;
    int firstDone = 0;
    harness().runOnWorker([&] {
        CfgRaidDev* volume = record("First");
        // Both calls are made in one worker call, so the record is still there for the second,
        // which finds the deletion already under way.
        EXPECT_EQ(manager().deleteVolume(volume, QobEvent{&countDone, &firstDone, 0}), ConfigResult::Ok);
        second = manager().deleteVolume(volume, QobEvent{&countDone, &firstDone, 0});
    });
    harness().settle();
    EXPECT_EQ(second, ConfigResult::VolumeDeleted);
    // Both calls were given the same event, so a count of 1 also proves that the refused call did
    // not fire it.
    EXPECT_EQ(firstDone, 1);
    EXPECT_EQ(engine().findRaidDev("First"), nullptr);
    EXPECT_NE(engine().findRaidDev("Second"), nullptr);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeActionTest, ABootVolumeIsNotDeleted) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    // Makes the harness refuse the removal of this volume's target, which is how a volume in use
    // for booting behaves.
    harness().unremovable.push_back(engine().findRaidDev("First"));
    const ParsedImage before = parsed();
    EXPECT_EQ(runAction("First", 1, 0), 0u);
    // The code is the one a second deletion gets as well. It does not mean that the volume is
    // gone: the checks below expect it live and in the metadata.
    EXPECT_EQ(record("First")->actionResult, ConfigResult::VolumeDeleted);
    expectActionsEnded();
    EXPECT_NE(engine().findRaidDev("First"), nullptr);
    EXPECT_EQ(parsed().volumes.size(), before.volumes.size());
    EXPECT_EQ(liveTargets(), 2u);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeActionTest, DeletingUnderHostIoEndsEveryRequestOnce) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    RaidDev* first = engine().findRaidDev("First");
    constexpr int kWrites = 24;
    // Held by pointer so that the addresses handed to the engine stay put while the vector grows.
    // The buffers are held by value, so all of them are added before the first write is submitted.
    std::vector<std::unique_ptr<maptest::HostRequest>> requests;
    std::vector<maptest::HostBuffer> buffers;
    for (int i = 0; i < kWrites; ++i) {
        requests.push_back(std::make_unique<maptest::HostRequest>());
        buffers.push_back(maptest::flatBuffer(8192, 100 + i));
    }
    harness().runOnWorker([&] {
        for (int i = 0; i < kWrites; ++i) {
            // Filled in by hand because runBatch() waits for its requests, and here they have to
            // be outstanding when the deletion starts.
            QobIoReq& io = requests[i]->io;
            io.init();
            io.command = QobIoCmd::Write;
            // Each write covers 16 sectors and starts 64 after the one before, so none overlap. A
            // strip of 128 sectors takes two: writes 0 and 1 go to the first member, 2 and 3 to
            // the second, and so on.
            io.lba = static_cast<ULONG64>(i) * 64;
            io.byteCount = 8192;
            io.originTag = QobIoOrigin::Host;
            io.sgl = const_cast<SglEntry*>(buffers[i].sgl());
            io.sglLength = buffers[i].sglWords;
            io.finalCallback = &hostDone;
            io.finalContext = requests[i].get();
            first->ioPath->submit(&io);
        }
        // Triggered in the same worker call that submitted the writes, so the deletion has to deal
        // with requests that are still in flight.
        record("First")->pendingAction = 1;
        manager().setCfgActionsDoneNotify(&countDone, &notified, 0);
        EXPECT_EQ(manager().triggerVolumeActions(), 0u);
    });
    harness().settle();
    // The deletion may need more time than one settle gives it. The wait is bounded, so one that
    // never ends fails in expectActionsEnded() instead of hanging the test.
    m().runUntil([&] { return notified != 0; }, 60 * 10'000'000LL);
    harness().settle();
    expectActionsEnded();
    for (int i = 0; i < kWrites; ++i) {
        // Only the number of completions is checked, not the status, as a write overtaken by the
        // deletion may end in error. 0 would be a lost request, 2 one completed twice.
        EXPECT_EQ(requests[i]->completions, 1) << i;
    }
    EXPECT_EQ(engine().findRaidDev("First"), nullptr);
    EXPECT_NE(engine().findRaidDev("Second"), nullptr);
    EXPECT_EQ(parsed().volumes.size(), 1u);
    EXPECT_FALSE(aborted());
}

TEST_F(VolumeActionTest, AConfigurationResetDeletesEveryVolumeAndErasesTheMembers) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    const size_t passthroughBeforeReset = harness().passthroughTargets.size();
    harness().runOnWorker([&] {
        for (ULONG i = 0; i < manager().raidDevCount; ++i) {
            manager().raidDevTable[i]->pendingAction = 1;
        }
        // The reset continues from this callback once every deletion has ended, with the manager
        // as its context in place of a counter. `notified` is therefore not touched, and
        // expectActionsEnded() cannot be used in this test.
        manager().setCfgActionsDoneNotify(&RaidCfgMgr::resetConfigVolDeletesDoneCb, &manager(), 0);
        EXPECT_EQ(manager().triggerVolumeActions(), 0u);
    });
    harness().settle();
    EXPECT_EQ(engine().findRaidDev("First"), nullptr);
    EXPECT_EQ(engine().findRaidDev("Second"), nullptr);
    EXPECT_EQ(manager().raidDevCount, 0u);
    EXPECT_EQ(manager().activeArrayCount, 0u);
    EXPECT_EQ(manager().doneNotifyPending, 0);
    EXPECT_EQ(engine().raidDevSlotsInUse, 0);
    EXPECT_EQ(liveTargets(), 0u);
    // The members' metadata is erased and each is shown as a disk of its own.
    const size_t passthroughBefore = passthroughBeforeReset;
    // Compared with the count taken before the trigger: two more means each member was announced
    // once as a plain disk.
    EXPECT_EQ(harness().passthroughTargets.size(), passthroughBefore + 2);
    for (ULONG d = 0; d < 2; ++d) {
        EXPECT_TRUE(readImage(d).empty()) << d;
    }
    for (const std::string& serial : members) {
        ASSERT_NE(diskOf(serial), nullptr);
        EXPECT_EQ(diskOf(serial)->flags & DiskFlag::Configured, 0u) << serial;
        EXPECT_NE(diskOf(serial)->flags & DiskFlag::Passthru, 0u) << serial;
    }

    // With the metadata erased, a fresh start must find no volume to bring back.
    restart({members[0], members[1], "SPARE-X"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(engine().raidDevSlotsInUse, 0);
    EXPECT_EQ(liveTargets(), 0u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- a retired volume

TEST_F(VolumeActionTest, ARetiredVolumeIsBuiltAgainWhenItsMembersCanServeIt) {
    bringUpPair();
    ASSERT_FALSE(HasFatalFailure());
    RaidDev* before = engine().findRaidDev("First");
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(liveTargets(), 2u);

    // The member comes back locked: the volumes cannot run on it.
    Disk* member = diskOf(members[1]);
    ASSERT_NE(member, nullptr);
    member->flags |= DiskFlag::Locked;
    // The usable state is derived from the flags and does not follow them by itself, so this call
    // goes with each change of Locked, before the enumeration event that acts on it.
    member->updateUsable();
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
    EXPECT_EQ(liveTargets(), 0u);
    EXPECT_EQ(engine().findRaidDev("First"), nullptr) << "a retired volume keeps no RaidDev";
    EXPECT_EQ(engine().findRaidDev("Second"), nullptr);
    EXPECT_EQ(engine().raidDevSlotsInUse, 0);
    // The unlocked member still describes both volumes.
    const std::vector<UCHAR> kept = readImage(0);
    ASSERT_FALSE(kept.empty());
    MpbLayout layout{};
    ASSERT_EQ(MpbParser::parse(kept.data(), static_cast<ULONG>(kept.size()), static_cast<ULONG>(kept.size()), &layout),
              MpbVerdict::Valid);
    EXPECT_EQ(layout.raidDevCount, 2u);

    // Unlocked, the next enumeration finds the volumes again.
    member->flags &= ~DiskFlag::Locked;
    member->updateUsable();
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
    // Looked up anew, since the RaidDev from before was given up when the volume was retired.
    RaidDev* again = engine().findRaidDev("First");
    ASSERT_NE(again, nullptr);
    ASSERT_NE(engine().findRaidDev("Second"), nullptr);
    EXPECT_EQ(again->deleted, 0);
    EXPECT_NE(harness().targetOf(again), nullptr);
    EXPECT_EQ(liveTargets(), 2u);
    // Finding the volume is not enough; a write and a read through it show that the rebuilt one
    // serves I/O. The expected bytes are made again from the same seed, 33.
    writeStart(again, 4096, 33);
    EXPECT_EQ(readStart(again, 4096), maptest::gather(maptest::flatBuffer(4096, 33), 4096));
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
