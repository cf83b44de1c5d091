// Split brain: a mirror started with one group of its members, written, then
// started with only the other group, written again, then started whole. Each
// group's metadata counts the other's drives out, and each holds writes the
// other lacks. The image the usual rules prefer (the newer generation) is
// used; the other group's drives are kept apart: reported, not members, not
// written - neither their metadata nor their data - boot after boot.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace mirrortest {
namespace {

// 16384 sectors, or 8 MiB, of each drive belong to the mirror.
constexpr ULONG64 kPerMember = 1u << 14;
constexpr char kVolume[] = "Mirror";

// The groups hold indexes into serials, which are also the harness disk numbers. Each group must
// have one copy of every strip, or the volume would come up failed instead of degraded. The two
// burst counts must differ so that one group ends with the newer generation.
struct SplitCase {
    const char* what;
    std::vector<std::string> serials;
    std::vector<ULONG> first;   // the group started first
    std::vector<ULONG> second;  // the group started next
    int firstBursts;            // write bursts (each ends in an idle store)
    int secondBursts;
};

// Carries the media of a set of drives from boot to boot while the engine above them is replaced.
// A test sets serials first, since the volume size and the metadata follow from it, then calls
// writeMirror once and bootWith for every start. Each boot drops the harness, so the RaidDev of
// the boot before must not be used any more.
class SplitBrainFixture : public e2etest::E2eTest {
protected:
    // Half of all member blocks, because there are two copies: two drives give 16384 blocks, four
    // give 32768.
    ULONG64 volumeBlocks() const { return kPerMember * serials.size() / 2; }

    // The mirror's metadata (two copies) on every drive.
    void writeMirror() {
        start(static_cast<ULONG>(serials.size()));
        TestArray array;
        for (ULONG i = 0; i < serials.size(); ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        array.devs.push_back(
            testDev(kVolume, volumeBlocks(), testMap(1, static_cast<UCHAR>(serials.size()), 64, kPerMember, 2)));
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < serials.size(); ++i) {
            writeImage(i, bytes);
        }
    }

    // Starts a new engine on the old media with only the drives in `present` arriving. The other
    // drives are put back into the harness as well, with their stores, so disk numbers stay the
    // same and a later boot can bring them in again.
    RaidDev* bootWith(const std::vector<ULONG>& present) {
        // Configurations and stores are taken out before the harness is reset; a store still owned
        // by it would be lost together with its contents.
        std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
        std::vector<enginetest::HarnessDiskConfig> configs;
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            configs.push_back(harness().disk(i).config);
            media.push_back(harness().disk(i).releaseStore());
        }
        harness_.reset();
        enginetest::resetImageStatics();
        for (size_t i = 0; i < media.size(); ++i) {
            harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
        }
        startEngine();
        for (const ULONG i : present) {
            EXPECT_NE(arrive(i, serials[i]), nullptr);
        }
        // Posted after the last arrival, so that the engine handles the end of the enumeration
        // with just these drives in its table.
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
        return engine().findRaidDev(kVolume);
    }

    // Each burst is eight writes of at most 512 sectors, followed by ten idle seconds in which the
    // engine can store its metadata. The model passed in must be the one that belongs to the group
    // now running.
    void writeBursts(RaidDev* volume, maptest::ReferenceVolume& model, std::mt19937_64& random, int bursts) {
        for (int b = 0; b < bursts; ++b) {
            maptest::IoBatch batch = maptest::planBatch(random, volumeBlocks(), 8, 512);
            for (auto& p : batch) {
                // The plan mixes reads and writes; turning all of them into writes makes sure that
                // every burst changes the volume.
                p->write = true;
            }
            runBatch(volume, batch);
            maptest::checkBatch(batch, model, "write");
            harness().advanceSeconds(10);
            harness().settle();
        }
    }

    // Reads the first 8 MiB of a drive from its store, past the engine, so that a drive the engine
    // keeps apart can be compared too.
    std::vector<uint8_t> area(ULONG disk) {
        std::vector<uint8_t> bytes(kPerMember * 512);
        harness().disk(disk).store().read(0, kPerMember, bytes);
        return bytes;
    }

    std::vector<std::string> serials;
};

class MirrorSplitBrainTest : public SplitBrainFixture, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(MirrorSplitBrainTest, TheCopyNotUsedIsReportedAndNeverWritten) {
    const SplitCase& c = GetParam();
    serials = c.serials;
    writeMirror();
    std::vector<ULONG> all;
    for (ULONG i = 0; i < c.serials.size(); ++i) all.push_back(i);

    std::mt19937_64 random(0x5B);
    maptest::ReferenceVolume model(volumeBlocks());
    RaidDev* volume = bootWith(all);
    ASSERT_NE(volume, nullptr);
    // One burst with all drives present gives both groups the same starting data and metadata.
    writeBursts(volume, model, random, 1);
    ASSERT_FALSE(HasFatalFailure());

    // From here the histories part: each group gets its own copy of the common model, and the
    // writes of one do not show in the other's.
    maptest::ReferenceVolume firstModel = model;
    volume = bootWith(c.first);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->volume->lowMap->state, kRaidMapDegraded);
    writeBursts(volume, firstModel, random, c.firstBursts);
    ASSERT_FALSE(HasFatalFailure());

    maptest::ReferenceVolume secondModel = model;
    volume = bootWith(c.second);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->volume->lowMap->state, kRaidMapDegraded);
    writeBursts(volume, secondModel, random, c.secondBursts);
    ASSERT_FALSE(HasFatalFailure());

    // The newer generation is used; the other group is the conflicting copy.
    const ULONG firstGeneration = mpbGet32(readImage(c.first[0]).data(), MpbHdr::Generation);
    const ULONG secondGeneration = mpbGet32(readImage(c.second[0]).data(), MpbHdr::Generation);
    // With equal generations there would be no newer copy to expect, and the choice below would
    // mean nothing.
    ASSERT_NE(firstGeneration, secondGeneration);
    // The expected winner is read from the drives' metadata, not taken from the name of the case
    // or its burst counts.
    const bool secondUsed = secondGeneration > firstGeneration;
    const std::vector<ULONG>& used = secondUsed ? c.second : c.first;
    const std::vector<ULONG>& apart = secondUsed ? c.first : c.second;
    maptest::ReferenceVolume usedModel = secondUsed ? secondModel : firstModel;
    std::vector<std::vector<UCHAR>> apartImages;
    std::vector<std::vector<uint8_t>> apartData;
    // Taken before the first boot with all drives, as that is the first time the engine sees both
    // groups together and could write to the wrong one.
    for (const ULONG d : apart) {
        apartImages.push_back(readImage(d));
        apartData.push_back(area(d));
    }

    // The second boot reads metadata that the used group stored during the first one, so it shows
    // that the decision holds after the used group has moved on.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE("whole boot " + std::to_string(n + 1));
        // The trace count runs on across boots, so only the difference counts: one report for each
        // drive kept apart, which is two for the four-drive case.
        const size_t reportsBefore = enginetest::countTraces("hold conflicting copies");
        volume = bootWith(all);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(enginetest::countTraces("hold conflicting copies") - reportsBefore, apart.size());
        const RaidMap* map = volume->volume->lowMap;
        EXPECT_EQ(map->state, kRaidMapDegraded) << "the conflicting copy is no member";
        for (const ULONG d : apart) {
            const Disk* disk = engine().diskTable.findDisk(c.serials[d].c_str());
            ASSERT_NE(disk, nullptr);
            EXPECT_NE(disk->flags & DiskFlag::ConfigIsUprev, 0u) << "drive " << d << " is kept apart";
            EXPECT_EQ(disk->flags & DiskFlag::Passthru, 0u) << "drive " << d << " is not handed to the host";
            // The flag alone is not enough: the drive must not be in any member slot either, or
            // the map could send it I/O.
            for (LONG m = 0; m < map->memberCount; ++m) {
                EXPECT_NE(map->members[m].disk, disk) << "drive " << d << " is a member";
            }
        }
        for (const ULONG d : used) {
            const Disk* disk = engine().diskTable.findDisk(c.serials[d].c_str());
            ASSERT_NE(disk, nullptr);
            EXPECT_EQ(disk->flags & DiskFlag::ConfigIsUprev, 0u) << "drive " << d;
        }
        // The groups were written with different data, so a read served from the wrong copy shows
        // up as a mismatch with this model.
        expectVolume(volume, usedModel);
        ASSERT_FALSE(HasFatalFailure());
        // These writes give the engine a reason to touch the members and their metadata before the
        // drives kept apart are compared. They also go into usedModel, which the next boot has to
        // read back.
        writeBursts(volume, usedModel, random, 1);
        for (size_t i = 0; i < apart.size(); ++i) {
            EXPECT_EQ(readImage(apart[i]), apartImages[i]) << "the metadata on drive " << apart[i] << " was written";
            // The comparison is inside EXPECT_TRUE so that a failure does not print two buffers of
            // 8 MiB.
            EXPECT_TRUE(area(apart[i]) == apartData[i]) << "the data on drive " << apart[i] << " was written";
        }
    }
    EXPECT_FALSE(aborted());
}

// The drive with the other copy arrives while the volume runs on this one
// (a rescan reads every drive again): whatever the generations say, the copy
// the host has been using stays in use and the arriving drive is kept apart.
using SplitBrainArrivalTest = SplitBrainFixture;

// Drive 1 is run first and gets three bursts, drive 0 runs second with one. Drive 1 so has the
// newer generation, while the engine that is left running uses drive 0; no boot comes between this
// and the arrival.
TEST_F(SplitBrainArrivalTest, AConflictingDriveArrivingLaterNeverDisplacesTheRunningCopy) {
    serials = {"MIR-R0", "MIR-R1"};
    writeMirror();
    std::mt19937_64 random(0x5C);
    maptest::ReferenceVolume model(volumeBlocks());
    RaidDev* volume = bootWith({0, 1});
    ASSERT_NE(volume, nullptr);
    writeBursts(volume, model, random, 1);
    maptest::ReferenceVolume zeroModel = model;
    maptest::ReferenceVolume oneModel = model;
    volume = bootWith({1});
    ASSERT_NE(volume, nullptr);
    writeBursts(volume, oneModel, random, 3);
    volume = bootWith({0});
    ASSERT_NE(volume, nullptr);
    writeBursts(volume, zeroModel, random, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(mpbGet32(readImage(1).data(), MpbHdr::Generation), mpbGet32(readImage(0).data(), MpbHdr::Generation))
        << "the arriving copy is the newer one";
    // Saved before the drive arrives, so that any write the engine makes on its arrival is caught
    // as well.
    const std::vector<UCHAR> arrivingImage = readImage(1);
    const std::vector<uint8_t> arrivingData = area(1);

    const size_t reportsBefore = enginetest::countTraces("hold conflicting copies");
    ASSERT_NE(arrive(1, serials[1]), nullptr);
    ASSERT_TRUE(readConfig());
    EXPECT_EQ(enginetest::countTraces("hold conflicting copies") - reportsBefore, 1u);
    // Reading the configuration again may change the engine's volumes, so the volume is looked up
    // anew and not taken from before.
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapDegraded);
    const Disk* arriving = engine().diskTable.findDisk(serials[1].c_str());
    ASSERT_NE(arriving, nullptr);
    EXPECT_NE(arriving->flags & DiskFlag::ConfigIsUprev, 0u) << "the arriving drive is kept apart";
    const Disk* running = engine().diskTable.findDisk(serials[0].c_str());
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->flags & DiskFlag::ConfigIsUprev, 0u);
    // The host must still see drive 0's writes. Drive 1's data would match oneModel instead.
    expectVolume(volume, zeroModel);
    ASSERT_FALSE(HasFatalFailure());
    writeBursts(volume, zeroModel, random, 1);
    EXPECT_EQ(readImage(1), arrivingImage) << "the arriving drive's metadata was written";
    EXPECT_TRUE(area(1) == arrivingData) << "the arriving drive's data was written";
    EXPECT_FALSE(aborted());
}

// The two-drive cases differ in which group gets the second burst, so each group wins once. With
// four drives, strip 0 lies on drives 0 and 1 and strip 1 on 2 and 3; {0, 2} and {1, 3} therefore
// each hold one copy of every strip, where {0, 1} would lack the odd strips.
INSTANTIATE_TEST_SUITE_P(
    Splits, MirrorSplitBrainTest,
    ::testing::Values(SplitCase{"LaterCopyNewer", {"MIR-S0", "MIR-S1"}, {0}, {1}, 1, 2},
                      SplitCase{"EarlierCopyNewer", {"MIR-T0", "MIR-T1"}, {0}, {1}, 2, 1},
                      SplitCase{"Raid10Halves", {"MIR-X0", "MIR-X1", "MIR-X2", "MIR-X3"}, {0, 2}, {1, 3}, 1, 2}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace mirrortest
