// The recovery mirror on the whole engine: a two-disk mirror made a
// recovery volume by its volume action, its partner put to sleep, the
// master's writes logged, the partner woken and brought up to date from the
// log alone (the copies counted on the partner's medium), a power cut in
// the middle of that update, a restart with only the sleeping partner, the
// partner mounted apart and taken back, and the actions' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/ConfigResult.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

constexpr USHORT kStrip = 128;
// Nearly the whole disk (the array keeps less than 15 MiB free), with room
// for the log behind the volume.
constexpr ULONG64 kPerMember = ((readtest::kDiskSectors - 417 - 8192) / 256) * 256;
constexpr ULONG kVolumeActionA = 13;
constexpr ULONG kVolumeActionB = 14;
constexpr ULONG kOnRequest = 1;
constexpr ULONG kAsleep = DiskFlag::PoweredOff | DiskFlag::Offline | DiskFlag::Failed;
const std::vector<std::string> kSerials = {"RM-MASTER", "RM-PARTNER"};

void countDone(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }

struct Range {
    ULONG64 lba;
    ULONG sectors;
};

class RecoveryMirrorTest : public E2eTest {
protected:
    void bringUpMirror(ULONG64 perMember = kPerMember) {
        start(2);
        TestArray array;
        for (ULONG i = 0; i < 2; ++i) {
            array.disks.push_back(testDisk(kSerials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        array.devs.push_back(testDev("Recovery", perMember, testMap(1, 2, kStrip, perMember, 2)));
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < 2; ++i) writeImage(i, bytes);
        bringUp(kSerials);
        ASSERT_NE(dev(), nullptr);
        watchPartner();
    }

    // Partner writes in the volume's extent: the copies the update makes.
    // (A restart's new harness needs it again.)
    void watchPartner() {
        harness().disk(1).hook = [this](enginetest::HarnessDisk&, QobIoReq& request) {
            if (request.command == QobIoCmd::Write && request.lba < kPerMember) {
                partnerSectors += request.byteCount / 512;
                for (ULONG64 s = request.lba; s < request.lba + request.byteCount / 512; ++s) partnerWritten.insert(s);
            }
            return enginetest::DiskIoDecision{};
        };
    }

    RaidDev* dev() { return engine().findRaidDev("Recovery"); }
    RaidVol* vol() { return dev()->volume; }
    CfgRaidDev* record() { return engine().raidCfgMgr->findCfgRaidDev("Recovery"); }
    Disk* disk(ULONG i) { return engine().diskTable.findDisk(kSerials[i].c_str()); }
    FsLog& log() { return *vol()->fsMgr->log; }

    // Runs the volume action to its end; the action's own result.
    ConfigResult runAction(ULONG action, ULONG parameter) {
        int notified = 0;
        ULONG answer = 0xFFFF;
        harness().runOnWorker([&] {
            CfgRaidDev* volume = record();
            ASSERT_NE(volume, nullptr);
            volume->pendingAction = action;
            volume->actionParameter = parameter;
            volume->actionResult = ConfigResult::Ok;
            engine().raidCfgMgr->setCfgActionsDoneNotify(&countDone, &notified, 0);
            answer = engine().raidCfgMgr->triggerVolumeActions();
        });
        EXPECT_EQ(answer, 0u);
        settleLong();
        EXPECT_EQ(notified, 1) << "the action never ended";
        return record()->actionResult;
    }

    // Until the engine is quiet, migrations included.
    void settleLong() {
        for (int i = 0; i < 200; ++i) {
            harness().settle();
            if (dev() == nullptr || !dev()->isMigrating()) break;
            harness().advanceSeconds(1);
        }
        harness().settle();
    }

    // Host writes of a pattern of their own; the model follows.
    void write(const std::vector<Range>& ranges, uint64_t seed) {
        maptest::IoBatch batch;
        for (const Range& r : ranges) {
            batch.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch.back();
            p.lba = r.lba;
            p.bytes = r.sectors * 512;
            p.write = true;
            p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 512, 65536}, seed + r.lba);
        }
        runBatch(dev(), batch);
        for (auto& p : batch) EXPECT_EQ(p->request.status, 0) << "write at " << p->lba;
    }

    // Goes idle long enough for the array to be stored clean (the log
    // with it).
    void goClean() {
        harness().advanceSeconds(6);
        harness().settle();
        EXPECT_EQ(vol()->dirtyStatus, 0);
    }

    // The sectors of the volume's extent where the two media differ.
    std::vector<ULONG64> differences() {
        std::vector<ULONG64> out;
        std::vector<uint8_t> a(512 * 2048), b(512 * 2048);
        for (ULONG64 lba = 0; lba < kPerMember; lba += 2048) {
            const ULONG64 n = std::min<ULONG64>(2048, kPerMember - lba);
            harness().disk(0).store().read(lba, n, std::span<uint8_t>(a.data(), n * 512));
            harness().disk(1).store().read(lba, n, std::span<uint8_t>(b.data(), n * 512));
            for (ULONG64 s = 0; s < n; ++s) {
                if (memcmp(&a[s * 512], &b[s * 512], 512) != 0) out.push_back(lba + s);
            }
        }
        return out;
    }

    // The sections the ranges touch.
    std::set<ULONG> sectionsOf(const std::vector<Range>& ranges) {
        std::set<ULONG> out;
        const ULONG64 size = log().getSectionSize();
        for (const Range& r : ranges) {
            for (ULONG64 s = r.lba / size; s <= (r.lba + r.sectors - 1) / size; ++s) out.insert(static_cast<ULONG>(s));
        }
        return out;
    }

    std::set<ULONG> loggedSections() {
        std::set<ULONG> out;
        for (ULONG s = log().getNextLoggedSection(0); s < log().getSectionCount(); s = log().getNextLoggedSection(s + 1)) {
            out.insert(s);
        }
        return out;
    }

    // Every sector the partner took lies in a logged section.
    void expectCopiesWithin(const std::set<ULONG>& sections) {
        const ULONG64 size = log().getSectionSize();
        for (ULONG64 s : partnerWritten) {
            EXPECT_TRUE(sections.count(static_cast<ULONG>(s / size)) != 0) << "sector " << s << " copied outside the log";
        }
    }

    // The partner asleep with the master's writes logged (mirror state 2).
    void makeSleepingRecoveryMirror() {
        ASSERT_EQ(runAction(kVolumeActionB, kOnRequest), ConfigResult::Ok);
        ASSERT_TRUE(dev()->isRecoveryMirror());
        EXPECT_EQ(disk(1)->flags & kAsleep, kAsleep);
        EXPECT_EQ(vol()->mirrorState, 2);
        EXPECT_EQ(dev()->getVyxStatus().p, 1);
        EXPECT_FALSE(vol()->fsMgr->log->isDisabled());
    }

    ULONG64 partnerSectors = 0;
    std::set<ULONG64> partnerWritten;
};

const std::vector<Range> kWrites = {{0, 8}, {511, 2}, {50000, 16}, {90000, 300}, {kPerMember - 8, 8}};

TEST_F(RecoveryMirrorTest, WritesWhileThePartnerSleepsAreLoggedAndTheUpdateCopiesOnlyThem) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 1);
    EXPECT_EQ(loggedSections(), sectionsOf(kWrites));
    EXPECT_FALSE(differences().empty());
    partnerSectors = 0;
    partnerWritten.clear();
    // What the log holds as each copy reaches the partner: the sections a
    // stored checkpoint passed leave it while the update runs.
    const ULONG logged = static_cast<ULONG>(sectionsOf(kWrites).size());
    std::vector<ULONG> held;
    harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        if (request.command == QobIoCmd::Write && request.lba < kPerMember) {
            partnerSectors += request.byteCount / 512;
            for (ULONG64 s = request.lba; s < request.lba + request.byteCount / 512; ++s) partnerWritten.insert(s);
            held.push_back(log().countLoggedSections(0, log().getSectionCount()));
        }
        return enginetest::DiskIoDecision{};
    };

    ASSERT_EQ(runAction(kVolumeActionA, 0), ConfigResult::Ok);
    EXPECT_TRUE(differences().empty()) << "the copies differ after the update";
    EXPECT_GT(partnerSectors, 0u);
    expectCopiesWithin(sectionsOf(kWrites));
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(std::is_sorted(held.rbegin(), held.rend())) << "a section came back into the log";
    EXPECT_EQ(held.front(), logged);
    EXPECT_LT(held.back(), logged) << "no section left the log before the update ended";
    EXPECT_GT(held.back(), 0u) << "the last section left the log before its copy";
    EXPECT_GT(vol()->unitsSkipped, 0u);
    // In step; on request the partner goes back to sleep and the log
    // starts afresh.
    EXPECT_EQ(log().countLoggedSections(0, log().getSectionCount()), 0u);
    EXPECT_EQ(disk(1)->flags & kAsleep, kAsleep);
    EXPECT_EQ(vol()->mirrorState, 2);
    EXPECT_EQ(dev()->getVyxStatus().q, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryMirrorTest, APowerCutDuringTheUpdateResumesFromTheLogReadBack) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 2);
    goClean();
    // The update stops short: the partner takes the first copies, then no
    // more writes reach it.
    ULONG64 taken = 0;
    harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Write && request.lba < kPerMember && ++taken > 2) {
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    harness().runOnWorker([&] {
        record()->pendingAction = kVolumeActionA;
        record()->actionParameter = 0;
        engine().raidCfgMgr->triggerVolumeActions();
    });
    harness().settle();
    harness().advanceSeconds(2);
    ASSERT_TRUE(dev()->isMigrating());
    EXPECT_EQ(vol()->mirrorState, 3);
    EXPECT_FALSE(differences().empty());

    partnerWritten.clear();
    // What the volume says while the resumed copy runs: never in step.
    std::vector<std::pair<LONG, LONG>> seen;
    restart(kSerials, -1, [&] {
        harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            if (request.command == QobIoCmd::Write && request.lba < kPerMember) {
                for (ULONG64 s = request.lba; s < request.lba + request.byteCount / 512; ++s) partnerWritten.insert(s);
                seen.emplace_back(vol()->mirrorState, dev()->getVyxStatus().p);
            }
            return enginetest::DiskIoDecision{};
        };
    });
    ASSERT_NE(dev(), nullptr);
    settleLong();
    ASSERT_FALSE(seen.empty()) << "the update did not resume";
    for (const auto& [state, side] : seen) {
        EXPECT_EQ(state, 3) << "the resumed copy does not go by the log";
        EXPECT_EQ(side, 1) << "the partner counted in step before its copy ended";
    }
    EXPECT_FALSE(dev()->isMigrating());
    EXPECT_EQ(log().countLoggedSections(0, log().getSectionCount()), 0u);
    EXPECT_TRUE(differences().empty()) << "the copies differ after the resumed update";
    // The resumed update still went by the log: nothing outside it.
    expectCopiesWithin(sectionsOf(kWrites));
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryMirrorTest, ARestartWithOnlyTheSleepingPartnerWakesItAndLosesTheLog) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 3);
    goClean();

    restart(kSerials, 0);
    ASSERT_NE(dev(), nullptr);
    EXPECT_NE(dev()->getVolumeState(), kRaidMapFailed) << "the volume failed instead of waking its partner";
    EXPECT_EQ(vol()->lowMap->failedMember, 0) << "the failed slot did not move to the absent master";
    EXPECT_EQ(disk(1)->flags & (DiskFlag::Offline | DiskFlag::Failed), 0u);
    // The log no longer counts: the master, back, is copied whole.
    EXPECT_NE(vol()->mirrorState, 2);
    EXPECT_NE(vol()->mirrorState, 3);
    EXPECT_EQ(dev()->getVyxStatus().p, 2);
    // The partner carries the volume alone meanwhile.
    write({{30000, 16}}, 8);

    // The master comes back: it stays out until it is woken, and then it
    // takes everything.
    std::set<ULONG64> masterWritten;
    harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        if (request.command == QobIoCmd::Write && request.lba < kPerMember) {
            for (ULONG64 s = request.lba; s < request.lba + request.byteCount / 512; ++s) masterWritten.insert(s);
        }
        return enginetest::DiskIoDecision{};
    };
    ASSERT_NE(arrive(0, kSerials[0]), nullptr);
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    settleLong();
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->getVyxStatus().p, 2) << "the stale master went back into the mirror by itself";
    EXPECT_TRUE(masterWritten.empty());
    ASSERT_EQ(runAction(kVolumeActionA, 0), ConfigResult::Ok);
    EXPECT_EQ(masterWritten.size(), kPerMember) << "the master was not copied whole";
    EXPECT_EQ(vol()->unitsSkipped, 0u);
    EXPECT_TRUE(differences().empty());
    // In step, and on request the partner sleeps again.
    EXPECT_EQ(dev()->getVyxStatus().p, 1);
    EXPECT_EQ(vol()->mirrorState, 2);
    EXPECT_FALSE(aborted());
}

// The master leaves while the partner sleeps: what is left is a stale copy,
// and the re-read fails the volume rather than serve it.
TEST_F(RecoveryMirrorTest, AReReadThatLeavesOnlyTheSleepingPartnerFailsTheVolume) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 9);
    void* master = disk(0)->device;
    harness().runOnWorker([&] { engine().diskRemoved(master, [](void*) {}); });
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    settleLong();
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->getVolumeState(), kRaidMapFailed);
    EXPECT_EQ(disk(1)->flags & DiskFlag::PoweredOff, DiskFlag::PoweredOff) << "the stale partner was woken";
    EXPECT_FALSE(aborted());
}

// A continuous-mode mirror that becomes active follows the power source:
// on battery its partner goes to sleep, on AC it is woken and brought up to
// date.
TEST_F(RecoveryMirrorTest, AContinuousMirrorBecomingActiveSleepsItsPartnerOnBatteryAndWakesItOnAc) {
    bringUpMirror();
    ASSERT_EQ(runAction(kVolumeActionB, 0), ConfigResult::Ok);
    ASSERT_EQ(dev()->getVyxStatus().p, 0);
    // The power source as the volumes find it when they start again (a
    // later enumeration stops and starts them).
    const auto reactivateOn = [&](ULONG source) {
        harness().runOnWorker([&] { engine().powerSource = source; });
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        settleLong();
        ASSERT_NE(dev(), nullptr);
        ASSERT_EQ(dev()->mode, RaidDevMode::Active);
    };
    reactivateOn(kPowerSourceDc);
    EXPECT_EQ(disk(1)->flags & kAsleep, kAsleep);
    EXPECT_EQ(vol()->mirrorState, 2);
    write({{12000, 32}}, 10);
    partnerWritten.clear();
    reactivateOn(kPowerSourceAc);
    EXPECT_EQ(disk(1)->flags & kAsleep, 0u);
    EXPECT_EQ(dev()->getVyxStatus().p, 0);
    EXPECT_EQ(vol()->mirrorState, 0);
    EXPECT_TRUE(differences().empty());
    expectCopiesWithin(sectionsOf({{12000, 32}}));
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryMirrorTest, ALogThatCannotBeReadBackMakesTheNextUpdateAWholeCopy) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 7);
    goClean();
    const ULONG64 area = kPerMember + 264;
    restart(kSerials);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(vol()->mirrorState, 2) << "the log read back counts";
    // Again, and this time the master cannot read its log.
    restart(kSerials, -1, [&] {
        harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command == QobIoCmd::Read && request.lba == area) {
                decision.action = enginetest::DiskIoAction::Complete;
                decision.status = {kQobStatusError, QobIoDetail::MediumError};
            }
            return decision;
        };
    });
    // The partner's copies from here on.
    harness().disk(1).hook = [this](enginetest::HarnessDisk&, QobIoReq& request) {
        if (request.command == QobIoCmd::Write && request.lba < kPerMember) {
            for (ULONG64 s = request.lba; s < request.lba + request.byteCount / 512; ++s) partnerWritten.insert(s);
        }
        return enginetest::DiskIoDecision{};
    };
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(vol()->mirrorState, 1) << "a log that was not read back still counts";
    partnerWritten.clear();
    ASSERT_EQ(runAction(kVolumeActionA, 0), ConfigResult::Ok);
    EXPECT_TRUE(differences().empty());
    EXPECT_EQ(vol()->unitsSkipped, 0u) << "a lost log left sections uncopied";
    EXPECT_EQ(partnerWritten.size(), kPerMember);
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryMirrorTest, MountedApartThePartnerIsAReadOnlyDiskAndTakingItBackUpdatesIt) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write({{4096, 64}}, 4);
    void* partnerDevice = disk(1)->device;

    ASSERT_EQ(runAction(kVolumeActionA, 2), ConfigResult::Ok);
    EXPECT_EQ(dev()->getVyxStatus().q, 2);
    EXPECT_NE(disk(1)->flags & DiskFlag::MountedApart, 0u);
    ASSERT_EQ(harness().readOnlyPassthroughTargets.size(), 1u);
    EXPECT_EQ(harness().readOnlyPassthroughTargets[0].first, partnerDevice);
    // No update while it is apart.
    EXPECT_EQ(runAction(kVolumeActionA, 0), ConfigResult::VolumesNotNormal);
    write({{20000, 8}}, 5);
    // A re-read of the configuration (another drive's arrival) leaves it
    // apart.
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    settleLong();
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->getVyxStatus().q, 2);
    EXPECT_NE(disk(1)->flags & DiskFlag::MountedApart, 0u);

    ASSERT_EQ(runAction(kVolumeActionA, 2), ConfigResult::Ok);
    bool removed = false;
    for (const auto& r : harness().removals) removed |= r.kind == 1 && r.object == partnerDevice;
    EXPECT_TRUE(removed);
    EXPECT_EQ(disk(1)->flags & (DiskFlag::MountedApart | DiskFlag::Passthru), 0u);
    EXPECT_EQ(disk(1)->flags & kAsleep, kAsleep);
    EXPECT_EQ(dev()->getVyxStatus().q, 0);

    partnerWritten.clear();
    ASSERT_EQ(runAction(kVolumeActionA, 0), ConfigResult::Ok);
    EXPECT_TRUE(differences().empty());
    std::set<ULONG> sections = sectionsOf({{0, 1}, {4096, 64}, {20000, 8}});
    expectCopiesWithin(sections);
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryMirrorTest, TheActionsRefuseWhatTheMirrorsStateDoesNotAllow) {
    bringUpMirror();
    // A parameter of 512 or more: refused, the master stays.
    EXPECT_EQ(runAction(kVolumeActionB, 0x200), ConfigResult::InvalidParameter);
    EXPECT_FALSE(dev()->isRecoveryMirror());
    EXPECT_EQ(dev()->vyxMasterSlot(), 0);
    // Continuous mode: the partner stays in step.
    ASSERT_EQ(runAction(kVolumeActionB, 0x100), ConfigResult::Ok);
    EXPECT_EQ(dev()->vyxMasterSlot(), 1);
    EXPECT_EQ(vol()->mirrorState, 0);
    // Swap back while both are in: allowed.
    EXPECT_EQ(runAction(kVolumeActionA, 3), ConfigResult::Ok);
    EXPECT_EQ(dev()->vyxMasterSlot(), 0);
    // On battery a continuous-mode mirror sleeps its partner, and will not
    // wake it there.
    harness().post(QobEvent{&RaidQob::powerSourceChangedEvent, &engine(), 1});
    settleLong();
    EXPECT_EQ(disk(1)->flags & kAsleep, kAsleep);
    EXPECT_EQ(vol()->mirrorState, 2);
    EXPECT_EQ(runAction(kVolumeActionA, 0), ConfigResult::DiskNotFound);
    // Swapping while the partner sleeps.
    EXPECT_EQ(runAction(kVolumeActionA, 3), ConfigResult::VolumesNotNormal);
    EXPECT_EQ(runAction(kVolumeActionA, 9), ConfigResult::InvalidParameter);
    // Back on AC it is brought up to date.
    write({{7000, 16}}, 6);
    harness().post(QobEvent{&RaidQob::powerSourceChangedEvent, &engine(), 0});
    settleLong();
    EXPECT_EQ(vol()->mirrorState, 0);
    EXPECT_EQ(disk(1)->flags & kAsleep, 0u);
    EXPECT_TRUE(differences().empty());
    // Ending the recovery volume.
    EXPECT_EQ(runAction(kVolumeActionB, 0), ConfigResult::Ok);
    EXPECT_FALSE(dev()->isRecoveryMirror());
    EXPECT_EQ(vol()->mirrorStatePresent, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryMirrorTest, AVolumeLeavingMoreThan15MiBFreeIsNotMadeARecoveryVolume) {
    bringUpMirror(kPerMember - 16384);
    EXPECT_EQ(runAction(kVolumeActionB, kOnRequest), ConfigResult::VolumesNotNormal);
    EXPECT_FALSE(dev()->isRecoveryMirror());
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest

namespace e2etest {
namespace {

// A partner woken for its update (and put to sleep again, on request) is
// found as it was left at every later start: asleep, in step, its log
// empty, and the next update copies only what was written since.
TEST_F(RecoveryMirrorTest, AnUpdatedPartnerComesBackAsItWasLeftAcrossRestarts) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 13);
    goClean();
    ASSERT_EQ(runAction(kVolumeActionA, 0), ConfigResult::Ok);
    ASSERT_TRUE(differences().empty());
    ASSERT_EQ(dev()->getVyxStatus().p, 1);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        restart(kSerials, -1, [this] { watchPartner(); });
        settleLong();
        ASSERT_NE(dev(), nullptr);
        EXPECT_NE(dev()->getVolumeState(), kRaidMapFailed);
        EXPECT_EQ(dev()->getVyxStatus().p, 1);
        EXPECT_EQ(disk(1)->flags & kAsleep, kAsleep) << "the partner woke by itself";
        EXPECT_EQ(disk(0)->flags & (DiskFlag::Offline | DiskFlag::Failed), 0u);
        EXPECT_EQ(log().countLoggedSections(0, log().getSectionCount()), 0u);
        EXPECT_TRUE(differences().empty());
    }
    partnerSectors = 0;
    partnerWritten.clear();
    const std::vector<Range> later = {{4096, 8}};
    write(later, 14);
    ASSERT_EQ(runAction(kVolumeActionA, 0), ConfigResult::Ok);
    EXPECT_TRUE(differences().empty());
    expectCopiesWithin(sectionsOf(later));
    EXPECT_FALSE(aborted());
}

// Marking the sleeping partner good does not put it back as it is: it
// sleeps on, the master alone serves, across restarts too, and only the
// mirror's own update (from the log) brings it back in step.
TEST_F(RecoveryMirrorTest, MarkingTheSleepingPartnerGoodNeverServesItStale) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 15);
    goClean();
    ASSERT_FALSE(differences().empty());
    CfgDisk* partner = engine().raidCfgMgr->findCfgDiskBySerial(kSerials[1].c_str());
    ASSERT_NE(partner, nullptr);
    harness().runOnWorker([&] {
        partner->pendingAction = 4;
        engine().raidCfgMgr->triggerDiskActions(0);
    });
    settleLong();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(dev(), nullptr);
        EXPECT_NE(dev()->getVolumeState(), kRaidMapFailed);
        EXPECT_EQ(disk(1)->flags & kAsleep, kAsleep) << "the stale partner was woken without its update";
        EXPECT_EQ(dev()->getVyxStatus().p, 1);
        EXPECT_EQ(partnerSectors, 0u) << "the partner took writes while asleep";
        if (round < 2) {
            restart(kSerials, -1, [this] { watchPartner(); });
            settleLong();
        }
    }
    ASSERT_EQ(runAction(kVolumeActionA, 0), ConfigResult::Ok);
    EXPECT_TRUE(differences().empty());
    expectCopiesWithin(sectionsOf(kWrites));
    EXPECT_FALSE(aborted());
}

// Deleting a recovery volume whose partner sleeps: the partner is woken so
// that the deletion's store reaches it, or its stale image brings the volume
// back at the next start; mounted apart, the partner refuses the deletion.
class RecoveryDeleteTest : public RecoveryMirrorTest {
protected:
    ConfigResult deleteVolume() {
        int done = 0;
        ConfigResult answer = ConfigResult::Ok;
        harness().runOnWorker([&] { answer = engine().raidCfgMgr->deleteVolume(record(), QobEvent{&countDone, &done, 0}); });
        settleLong();
        if (answer == ConfigResult::Ok) {
            EXPECT_EQ(done, 1) << "the deletion never ended";
        }
        return answer;
    }
};

TEST_F(RecoveryDeleteTest, ADeletedRecoveryVolumeWithItsPartnerAsleepStaysDeletedAcrossARestart) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 11);
    ASSERT_EQ(deleteVolume(), ConfigResult::Ok);
    EXPECT_EQ(dev(), nullptr);
    EXPECT_GE(enginetest::countTraces("must make RM-PARTNER disk online first"), 1u);

    restart(kSerials);
    EXPECT_EQ(dev(), nullptr) << "the partner's stale image brought the volume back";
    EXPECT_EQ(record(), nullptr);
    for (ULONG i = 0; i < 2; ++i) {
        ASSERT_NE(disk(i), nullptr);
        EXPECT_NE(disk(i)->flags & DiskFlag::Passthru, 0u) << kSerials[i];
    }
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryDeleteTest, APartnerMountedApartRefusesTheDeletion) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    ASSERT_EQ(runAction(kVolumeActionA, 2), ConfigResult::Ok);
    ASSERT_EQ(dev()->getVyxStatus().q, 2);
    EXPECT_EQ(deleteVolume(), ConfigResult::VolumeDeleted);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(record()->deleteInProgress, 0);
    EXPECT_EQ(dev()->deletePending, 0);
    // Taken back, the mirror is deleted as usual.
    ASSERT_EQ(runAction(kVolumeActionA, 2), ConfigResult::Ok);
    EXPECT_EQ(deleteVolume(), ConfigResult::Ok);
    EXPECT_EQ(dev(), nullptr);
    EXPECT_FALSE(aborted());
}

// An array reset deletes every volume of the array without wiping it; a
// recovery volume's sleeping partner is woken first all the same, so that
// the store that drops the volume reaches it too.
class RecoveryArrayResetTest : public RecoveryDeleteTest {
protected:
    // The reset's entry; the number of deletions it started.
    ULONG resetArray() {
        int done = 0;
        ULONG started = 0;
        harness().runOnWorker([&] {
            CfgRaidDev* volume = record();
            ASSERT_NE(volume, nullptr);
            started = engine().raidCfgMgr->deleteVolume(volume->array, QobEvent{&countDone, &done, 0});
        });
        settleLong();
        EXPECT_EQ(done, static_cast<int>(started)) << "a deletion never ended";
        return started;
    }
};

TEST_F(RecoveryArrayResetTest, WakesTheSleepingPartnerAndTheVolumeStaysDeletedAcrossRestarts) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    write(kWrites, 12);
    ASSERT_EQ(resetArray(), 1u);
    EXPECT_EQ(dev(), nullptr);
    EXPECT_GE(enginetest::countTraces("must make RM-PARTNER disk online first"), 1u);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        restart(kSerials);
        EXPECT_EQ(dev(), nullptr) << "a stale image brought the volume back";
        EXPECT_EQ(record(), nullptr);
        for (ULONG i = 0; i < 2; ++i) {
            ASSERT_NE(disk(i), nullptr);
            EXPECT_NE(disk(i)->flags & DiskFlag::Passthru, 0u) << kSerials[i];
            EXPECT_EQ(disk(i)->flags & kAsleep, 0u) << kSerials[i];
        }
    }
    EXPECT_FALSE(aborted());
}

TEST_F(RecoveryArrayResetTest, APartnerMountedApartRefusesTheReset) {
    bringUpMirror();
    makeSleepingRecoveryMirror();
    ASSERT_EQ(runAction(kVolumeActionA, 2), ConfigResult::Ok);
    ASSERT_EQ(dev()->getVyxStatus().q, 2);
    EXPECT_EQ(resetArray(), 0u);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(record()->deleteInProgress, 0);
    EXPECT_EQ(record()->deletedByReset, 0);
    EXPECT_EQ(dev()->deletePending, 0);
    ASSERT_EQ(runAction(kVolumeActionA, 2), ConfigResult::Ok);
    EXPECT_EQ(resetArray(), 1u);
    EXPECT_EQ(dev(), nullptr);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
