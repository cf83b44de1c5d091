// A member pulled while a redundant volume takes writes: the failure is
// stored in the array's metadata before those writes are acknowledged, and
// after a restart with the pulled drive back (its media intact but behind)
// the volume comes up degraded, never reads the stale copy, and returns the
// newest data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// Pulls one member of a RAID 1 or RAID 5 volume by making its disk answer each request with a "not
// powered" error, then follows the failure from the engine's memory into the metadata on the
// surviving disks. Writes go through the volume while a reference model tracks the data it should
// hold, and later reads are compared with that model. One test goes on through a restart with the
// old drive back; the other holds a survivor's metadata write to show that the host's reply waits
// for it. The fixture must bring the array up before any disk hook is installed.
struct FailureCase {
    const char* what;
    UCHAR level;
    std::vector<std::string> serials;
    UCHAR copies;  // level 1: copies; else 1
    USHORT strip;
    ULONG pulled;  // the member index pulled
};

constexpr ULONG64 kPerMember = 1u << 14;
constexpr char kVolume[] = "Guarded";

class MemberFailureTest : public e2etest::E2eTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    // RAID 1 divides the space by the number of copies, and the other level here gives one
    // member's worth to parity. Two mirrored members give 16384 * 2 / 2 = 16384 sectors; three
    // RAID 5 members give 16384 * 2 = 32768.
    static ULONG64 volumeBlocks(const FailureCase& c) {
        const ULONG64 members = c.serials.size();
        return c.level == 1 ? kPerMember * members / c.copies : kPerMember * (members - 1);
    }

    // Writes the same metadata image to each member before bring-up, so the engine finds a
    // complete array. The result may be null, which callers check; ASSERT macros cannot be used
    // here because the method returns a value.
    RaidDev* bringUpArray(const FailureCase& c) {
        start(static_cast<ULONG>(c.serials.size()));
        TestArray array;
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            array.disks.push_back(testDisk(c.serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        MpbMapRecord map = testMap(c.level, static_cast<UCHAR>(c.serials.size()), c.strip, kPerMember, c.copies);
        array.devs.push_back(testDev(kVolume, volumeBlocks(c), map));
        const std::vector<UCHAR> bytes = image(array);
        EXPECT_FALSE(bytes.empty());
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            writeImage(i, bytes);
        }
        bringUp(c.serials);
        return engine().findRaidDev(kVolume);
    }

    // Turns each planned batch into writes, runs it and checks it against the model, which is
    // carried from round to round and is what expectVolume later compares the volume with. A fatal
    // failure only ends this helper, so callers must test HasFatalFailure themselves.
    void writeRounds(RaidDev* volume, maptest::ReferenceVolume& model, std::mt19937_64& random, int rounds,
                     const char* what) {
        for (int round = 0; round < rounds; ++round) {
            maptest::IoBatch batch = maptest::planBatch(random, model.bytes.size() / 512, 8, 512);
            for (auto& p : batch) {
                p->write = true;
            }
            runBatch(volume, batch);
            for (auto& p : batch) {
                EXPECT_EQ(p->request.status, 0) << what << " round " << round;
            }
            maptest::checkBatch(batch, model, what);
            if (HasFatalFailure()) {
                return;
            }
        }
    }

    // The disk entry of a serial in an image; null when absent.
    static const UCHAR* diskEntry(const std::vector<UCHAR>& image, const std::string& serial) {
        // Too short to hold even the header, so the disk count cannot be read.
        if (image.size() < MpbHdr::Size) {
            return nullptr;
        }
        const ULONG disks = mpbGet8(image.data(), MpbHdr::DiskCount);
        for (ULONG i = 0; i < disks; ++i) {
            const size_t at = MpbHdr::Size + static_cast<size_t>(i) * MpbDisk::Size;
            // The count comes from the image itself, so each entry is checked against the image's
            // end before it is read.
            if (at + MpbDisk::Size > image.size()) {
                return nullptr;
            }
            const UCHAR* entry = image.data() + at;
            // The serial sits at the start of the entry and may fill all 16 bytes without a
            // terminator, so its length is capped instead of trusting a zero byte to follow.
            if (std::string(reinterpret_cast<const char*>(entry), strnlen(reinterpret_cast<const char*>(entry), 16)) ==
                serial) {
                return entry;
            }
        }
        return nullptr;
    }

    static ULONG mapState(const std::vector<UCHAR>& image) {
        char name[MpbDev::NameLength + 1] = {};
        // sizeof counts the terminator, so this copies the 7 letters and a zero, 8 bytes in all.
        memcpy(name, kVolume, sizeof(kVolume));
        const UCHAR* dev = findMpbRaidDevByName(image.data(), name);
        // The volume's first map follows directly after the device and volume records. 0xFFFF
        // cannot be a state read from a single byte, so a missing volume never compares equal to a
        // real one.
        return dev != nullptr ? mpbGet8(dev + MpbDev::Size + MpbVol::Size, MpbMap::State) : 0xFFFF;
    }
};

TEST_P(MemberFailureTest, APulledMemberIsStoredFailedAndItsStaleCopyIsNeverReadAfterARestart) {
    const FailureCase& c = GetParam();
    RaidDev* volume = bringUpArray(c);
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    ASSERT_NE(volume->volume->lowMap, nullptr);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapNormal);

    maptest::ReferenceVolume model(volumeBlocks(c));
    std::mt19937_64 random(0x5EED + c.level);
    writeRounds(volume, model, random, 4, "before the pull");
    ASSERT_FALSE(HasFatalFailure());

    // The drive goes: everything sent to it from now on ends "not powered";
    // its media keeps what it had.
    const std::vector<UCHAR> before = readImage(c.pulled);
    int refused = 0;
    harness().disk(c.pulled).hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        // Counted so the test can show that the engine did send requests to the pulled drive and
        // met the failure.
        ++refused;
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Complete;
        decision.status = {kQobStatusError, QobIoDetail::NotPowered};
        return decision;
    };
    writeRounds(volume, model, random, 6, "after the pull");
    ASSERT_FALSE(HasFatalFailure());
    harness().settle();
    EXPECT_GT(refused, 0);

    RaidMap* low = volume->volume->lowMap;
    EXPECT_EQ(low->state, kRaidMapDegraded);
    EXPECT_EQ(low->members[c.pulled].failed, 1);
    // The configuration's own record of the drive must agree with the volume's map, and no failure
    // notice may still be in progress once the engine has settled.
    CfgDisk* cfgDisk = engine().raidCfgMgr->findCfgDiskBySerial(c.serials[c.pulled].c_str());
    ASSERT_NE(cfgDisk, nullptr);
    EXPECT_EQ(cfgDisk->knownBad, 1);
    EXPECT_EQ(cfgDisk->failNotifyInProgress, 0);
    ASSERT_NE(cfgDisk->array, nullptr);
    EXPECT_EQ(cfgDisk->array->repliesHeldForFailure, 0) << "the replies went out after the store";
    EXPECT_EQ(volume->pendingRepliesHead, nullptr);

    // Every surviving member carries the failure; the pulled one does not
    // know of it.
    for (ULONG i = 0; i < c.serials.size(); ++i) {
        if (i == c.pulled) {
            continue;
        }
        const std::vector<UCHAR> stored = readImage(i);
        const UCHAR* entry = diskEntry(stored, c.serials[c.pulled]);
        ASSERT_NE(entry, nullptr) << "member " << i;
        EXPECT_NE(mpbGet32(entry, MpbDisk::Status) & DiskFlag::Failed, 0u) << "member " << i;
        EXPECT_EQ(mapState(stored), MpbMap::StateDegraded) << "member " << i;
        // The image in before dates from just ahead of the pull, so a higher generation shows that
        // the survivors were stored again afterwards. The returning drive is the one left behind.
        EXPECT_GT(mpbGet32(stored.data(), MpbHdr::Generation), mpbGet32(before.data(), MpbHdr::Generation));
    }
    EXPECT_EQ(readImage(c.pulled), before) << "the pulled drive took nothing";
    EXPECT_FALSE(aborted());

    // Idle long enough for the array to be stored clean (a dirty degraded
    // parity volume may not come up), then restart with the drive back: its
    // old image and data are intact.
    harness().advanceSeconds(6);
    harness().settle();
    restart(c.serials);
    // Looked up again, since volume and low still point at objects from before the restart.
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    low = volume->volume->lowMap;
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->state, kRaidMapDegraded);
    EXPECT_EQ(low->members[c.pulled].failed, 1);
    // Taken after the restart, so reads made during bring-up, when the engine may look at the
    // returned drive's metadata, are not counted.
    const size_t firstIo = harness().diskIos().size();
    expectVolume(volume, model);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = firstIo; i < harness().diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& record = harness().diskIos()[i];
        // Only reads below kPerMember, where the volume's data lies, are forbidden. Reads
        // elsewhere on the drive and writes to it do not fail the test.
        EXPECT_FALSE(record.disk == c.pulled && record.command == QobIoCmd::Read && record.lba < kPerMember)
            << "a volume read went to the stale member at " << record.lba;
    }

    // Writes go on degraded, and read back the newest data.
    writeRounds(volume, model, random, 2, "after the restart");
    ASSERT_FALSE(HasFatalFailure());
    expectVolume(volume, model);
    EXPECT_FALSE(aborted());
}

// The write that met the failure is not acknowledged until the failure is
// in the metadata: with the survivor's metadata write held, it stays
// unreplied; once the write ends, it completes.
TEST_P(MemberFailureTest, TheWriteThatMetTheFailureWaitsForTheStoredFailure) {
    const FailureCase& c = GetParam();
    RaidDev* volume = bringUpArray(c);
    ASSERT_NE(volume, nullptr);
    maptest::ReferenceVolume model(volumeBlocks(c));
    std::mt19937_64 random(0xB10C + c.level);
    writeRounds(volume, model, random, 2, "before the pull");
    ASSERT_FALSE(HasFatalFailure());

    harness().disk(c.pulled).hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Complete;
        decision.status = {kQobStatusError, QobIoDetail::NotPowered};
        return decision;
    };
    std::vector<QobIoReq*> heldStores;
    // Member 0, unless that is the one pulled. In the RAID 5 case member 1 survives as well and
    // its store is not held, so the reply must wait even when just one survivor's store is
    // outstanding.
    const ULONG survivor = c.pulled == 0 ? 1 : 0;
    harness().disk(survivor).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        // Only metadata writes are held; other requests to the survivor get the default decision,
        // so the host's data can still reach it.
        if (request.originTag == kMpbWriteOrigin) {
            heldStores.push_back(&request);
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };

    maptest::IoBatch batch;
    batch.push_back(std::make_unique<maptest::PlannedIo>());
    maptest::PlannedIo& p = *batch.back();
    p.lba = 0;
    // 64 sectors from the start of the volume, which is one full strip in each of the cases.
    p.bytes = 64 * 512;
    p.write = true;
    p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 700}, 0);
    p.request.io.init();
    p.request.io.command = QobIoCmd::Write;
    p.request.io.lba = p.lba;
    p.request.io.byteCount = p.bytes;
    p.request.io.originTag = QobIoOrigin::Host;
    p.request.io.sgl = const_cast<SglEntry*>(p.buffer.sgl());
    p.request.io.sglLength = p.buffer.sglWords;
    p.request.io.finalCallback = [](void* context, QobIoReq* io) {
        auto* request = static_cast<maptest::HostRequest*>(context);
        request->status = io->status;
        request->detail = io->detail;
        ++request->completions;
        request->done = true;
    };
    p.request.io.finalContext = &p.request;
    p.request.done = false;
    harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&p.request.io)});
    harness().settle();

    // If nothing was held, the checks below would prove nothing about the reply's order.
    ASSERT_FALSE(heldStores.empty()) << "the failure asked for a store at once";
    EXPECT_FALSE(p.request.done) << "acknowledged before the failure was stored";
    EXPECT_NE(volume->array->repliesHeldForFailure, 0);

    // Removed before the held writes are completed, so that metadata writes started by those
    // completions are not held in turn and the list stops growing.
    harness().disk(survivor).hook = nullptr;
    for (size_t i = 0; i < heldStores.size(); ++i) {
        harness().completeHeld(heldStores[i], QobIoStatus{0, 0});
        // Lets the engine act on each completion before the next one is delivered.
        harness().settle();
    }
    EXPECT_TRUE(p.request.done);
    EXPECT_EQ(p.request.status, 0);
    EXPECT_EQ(volume->array->repliesHeldForFailure, 0);
    maptest::checkBatch(batch, model, "held write");
    // The pulled drive still refuses requests here, so the data has to come back from the
    // survivors.
    expectVolume(volume, model);
    EXPECT_FALSE(aborted());
}

// RAID 1 runs with either member pulled, so the result does not depend on which copy is lost, and
// RAID 5 loses its last member.
INSTANTIATE_TEST_SUITE_P(
    Levels, MemberFailureTest,
    ::testing::Values(FailureCase{"Raid1", 1, {"MF-R1-0", "MF-R1-1"}, 2, 64, 1},
                      FailureCase{"Raid1FirstMember", 1, {"MF-R1F-0", "MF-R1F-1"}, 2, 64, 0},
                      FailureCase{"Raid5", 5, {"MF-R5-0", "MF-R5-1", "MF-R5-2"}, 1, 64, 2}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

}  // namespace
