// Mirror volumes from metadata to host I/O: RAID 1 and RAID 10 arrays
// written with the builder are found, exposed and served by the engine's
// whole I/O path; every copy on the members holds the data, a new engine on
// the same media reads it back, and an array started with a member missing
// comes up degraded and serves reads and writes from the copies it has.
#include <gtest/gtest.h>

#include <random>

#include "engine_e2e/E2eFixture.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/IntervalTree.h"
#include "raid/levels/Raid1Map.h"
#include "raid/config/CfgRaidDev.h"

namespace mirrortest {
namespace {

// A `present` below the number of serials starts the array degraded. The drives left out are the
// last ones, so it must leave at least one copy of every strip.
struct VolumeCase {
    const char* what;
    std::vector<std::string> serials;
    UCHAR copies;
    USHORT strip;
    size_t present;  // members that arrive (the first ones)
};

// Writes a mirror's metadata to the harness drives and checks the copies on the members. start()
// has to come before writeMirrorArray, and bringUp() after it, since the engine finds the array by
// reading that metadata.
class MirrorVolumeTest : public e2etest::E2eTest, public ::testing::WithParamInterface<VolumeCase> {
protected:
    static constexpr ULONG64 kPerMember = 1u << 14;

    // Every drive gets the image, also one that will not arrive, and the image names all members.
    // That is how the engine can tell that a member is missing.
    void writeMirrorArray(const VolumeCase& c) {
        TestArray array;
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            array.disks.push_back(testDisk(c.serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        const UCHAR members = static_cast<UCHAR>(c.serials.size());
        MpbMapRecord map = testMap(1, members, c.strip, kPerMember, c.copies);
        // The volume holds the member blocks divided by the copies: four members with two copies
        // give 32768 blocks, three with three copies 16384.
        array.devs.push_back(testDev("Mirror", kPerMember * members / c.copies, map));
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < c.serials.size(); ++i) {
            writeImage(i, bytes);
        }
    }

    // Looks up each sampled volume sector's copies through the map and reads them from the member
    // stores. The cast needs a level 1 map, which is what writeMirrorArray describes. The step is
    // 1 to 13 sectors from a fixed seed, so each run looks at the same places.
    void checkMembers(const RaidMap* low, const maptest::ReferenceVolume& model) {
        const auto* map = static_cast<const Raid1Map*>(low);
        std::mt19937_64 random(3);
        const ULONG64 blocks = model.bytes.size() / 512;
        for (ULONG64 v = 0; v < blocks; v += 1 + random() % 13) {
            for (LONG copy = 0; copy < map->copies; ++copy) {
                LONG member = 0;
                ULONG64 memberLba = 0;
                map->mapCopy(v, copy, &member, &memberLba);
                // This comes before the member's disk is used below; a missing member has no
                // current copy to compare.
                if (!map->memberPresent(member)) {
                    continue;
                }
                auto* drive = static_cast<enginetest::HarnessDisk*>(map->members[member].disk->device);
                std::vector<uint8_t> sector(512);
                // The map's LBA is relative to its area on the drive, so startLba is added.
                drive->store().read(map->startLba + memberLba, 1, sector);
                ASSERT_TRUE(std::equal(sector.begin(), sector.end(),
                                       model.bytes.begin() + static_cast<ptrdiff_t>(v * 512)))
                    << "volume LBA " << v << " copy " << copy << " member " << member;
            }
        }
    }
};

TEST_P(MirrorVolumeTest, FoundExposedAndServedWithEveryCopyOnTheMembers) {
    const VolumeCase& c = GetParam();
    start(static_cast<ULONG>(c.serials.size()));
    writeMirrorArray(c);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> arriving(c.serials.begin(), c.serials.begin() + static_cast<ptrdiff_t>(c.present));
    bringUp(arriving);
    EXPECT_EQ(engine().state, EngineState::Operational);
    RaidDev* volume = engine().findRaidDev("Mirror");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    EXPECT_NE(harness().targetOf(volume), nullptr) << "exposed to the host";
    ASSERT_NE(volume->volume, nullptr);
    RaidMap* low = volume->volume->lowMap;
    ASSERT_NE(low, nullptr) << "the mirror has a map";
    EXPECT_EQ(low->level, 1);
    EXPECT_EQ(low->copies, c.copies);
    const bool degraded = c.present < c.serials.size();
    EXPECT_EQ(low->state, degraded ? kRaidMapDegraded : kRaidMapNormal);

    maptest::ReferenceVolume model(kPerMember * c.serials.size() / c.copies);
    std::mt19937_64 random(0x1A1 + c.serials.size() * 10 + c.present);
    ULONG64 written = 0;
    // Only written bytes count. 24 MiB is three times an 8 MiB volume and one and a half times the
    // 16 MiB of the four-drive arrays, so much of the volume is written more than once.
    while (written < (24ull << 20)) {
        maptest::IoBatch batch = maptest::planBatch(random, model.bytes.size() / 512, 8, 2048);
        runBatch(volume, batch);
        maptest::checkBatch(batch, model, c.what);
        ASSERT_FALSE(HasFatalFailure()) << "after " << written << " bytes written";
        for (const auto& p : batch) {
            written += p->write ? p->bytes : 0;
        }
    }
    expectVolume(volume, model);
    ASSERT_FALSE(HasFatalFailure());
    // The host's view was compared just above, but one good copy is enough for that. This finds a
    // copy that a write missed.
    checkMembers(low, model);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(volume->ioPath->activeReqCount, 0);
    EXPECT_EQ(low->state, degraded ? kRaidMapDegraded : kRaidMapNormal) << "no member failed on the way";
    EXPECT_FALSE(aborted());

    // The restart below brings in all serials, which would include the drive that was absent
    // during the writes, so a degraded case ends here.
    if (degraded) {
        return;
    }
    restart(c.serials);
    // The restart replaces the engine, so the volume is looked up again; `low` is not used past
    // this point.
    volume = engine().findRaidDev("Mirror");
    ASSERT_NE(volume, nullptr);
    EXPECT_NE(harness().targetOf(volume), nullptr);
    expectVolume(volume, model);
    EXPECT_FALSE(aborted());
}

// These tests are plain TEST_F and have no parameter, so GetParam() must not be called in them.
// They pass a VolumeCase of their own to the helpers instead.
class MirrorArrayTest : public MirrorVolumeTest {
protected:
    // Brings up all the drives in c.serials and does not look at c.present. A failure to find the
    // volume is only recorded here, so the caller has to check for null before it goes on.
    RaidDev* bringUpRaid1(const VolumeCase& c) {
        start(static_cast<ULONG>(c.serials.size()));
        writeMirrorArray(c);
        bringUp(c.serials);
        RaidDev* volume = engine().findRaidDev("Mirror");
        EXPECT_NE(volume, nullptr);
        return volume;
    }
    // One read of the volume; its status and detail.
    std::pair<USHORT, USHORT> readAt(RaidDev* volume, ULONG64 lba, ULONG sectors, maptest::IoBatch& batch) {
        batch.clear();
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.write = false;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 700}, lba);
        runBatch(volume, batch);
        return {p.request.status, p.request.detail};
    }
};

TEST_F(MirrorArrayTest, ASectorLostOnEveryCopyIsLoggedBadAndReadsFailUntilItIsWritten) {
    const VolumeCase c{"Raid1", {"MIR-F0", "MIR-F1"}, 2, 64, 2};
    RaidDev* volume = bringUpRaid1(c);
    ASSERT_NE(volume, nullptr);
    RaidMap* map = volume->volume->lowMap;
    ASSERT_NE(map, nullptr);
    maptest::ReferenceVolume model(kPerMember);
    std::mt19937_64 random(0xBAD);
    for (int round = 0; round < 4; ++round) {
        // Requests stay within the first 4096 sectors, the region that holds the sector made
        // unreadable later.
        maptest::IoBatch batch = maptest::planBatch(random, 4096, 8, 256);
        runBatch(volume, batch);
        maptest::checkBatch(batch, model, "before");
        ASSERT_FALSE(HasFatalFailure());
    }
    // Volume sector 200 is unreadable on both drives' media.
    for (ULONG d = 0; d < 2; ++d) {
        ASSERT_TRUE(harness().disk(d).store().setWriteCacheEnabled(false));
        // On a two-member mirror both copies have the same member LBA as the volume LBA, so one
        // offset hits both. With a fault on only one drive the read could still be served by the
        // other.
        harness().disk(d).store().lbaFaults().add(map->startLba + 200, 1, {true, false, true});
    }
    maptest::IoBatch batch;
    // The read covers sectors 192 to 207, so the bad sector lies inside a request whose other
    // sectors are readable. The request fails as a whole.
    EXPECT_EQ(readAt(volume, 192, 16, batch), std::make_pair(USHORT{6}, QobIoDetail::MediumError));
    EXPECT_EQ(map->state, kRaidMapNormal) << "a lost sector fails no member";
    bool logged = false;
    for (LONG m = 0; m < 2; ++m) {
        // One entry in either member's log is enough; the test does not demand that both have it.
        logged |= map->members[m].disk->badBlocks != nullptr && !map->members[m].disk->badBlocks->empty();
    }
    EXPECT_TRUE(logged) << "the range is in a member's bad-block log";
    // Later reads fail at once or again; they never return other data.
    for (int i = 0; i < 3; ++i) {
        const auto [status, detail] = readAt(volume, 192, 16, batch);
        EXPECT_NE(status, 0);
        // Two details are accepted because the read may go to the media again or be refused from
        // the log.
        EXPECT_TRUE(detail == QobIoDetail::MediumError || detail == QobIoDetail::KnownBadBlock) << detail;
    }
    // Reads around it are good.
    EXPECT_EQ(readAt(volume, 201, 40, batch), std::make_pair(USHORT{0}, USHORT{0}));
    // That read starts at sector 201, right behind the bad one, so its data also shows that the
    // failure does not spread to the neighbour.
    maptest::checkBatch(batch, model, "around");

    // New data for the sector: both drives reallocate it, the logs let go.
    maptest::IoBatch write;
    write.push_back(std::make_unique<maptest::PlannedIo>());
    write.back()->lba = 200;
    // Exactly the one bad sector is written, so nothing but this write can account for the reads
    // working again.
    write.back()->bytes = 512;
    write.back()->write = true;
    write.back()->buffer = maptest::fragmentedBuffer(512, {512}, 99);
    runBatch(volume, write);
    // This also has to put the new sector into the model before the read that follows is compared
    // with it.
    maptest::checkBatch(write, model, "rewrite");
    EXPECT_EQ(readAt(volume, 192, 16, batch), std::make_pair(USHORT{0}, USHORT{0}));
    maptest::checkBatch(batch, model, "after the rewrite");
    for (LONG m = 0; m < 2; ++m) {
        // A disk without a log and a disk with an empty one both count as having no bad range.
        EXPECT_TRUE(map->members[m].disk->badBlocks == nullptr || map->members[m].disk->badBlocks->empty()) << m;
    }
    EXPECT_FALSE(aborted());
}

TEST_F(MirrorArrayTest, AfterADirtyShutdownEveryReadTakesCopyZero) {
    const VolumeCase c{"Raid10", {"MIR-G0", "MIR-G1", "MIR-G2", "MIR-G3"}, 2, 64, 4};
    RaidDev* volume = bringUpRaid1(c);
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->config, nullptr);
    const RaidMap* map = volume->volume->lowMap;
    // Set directly in the running volume's configuration, after the bring-up and before the first
    // read that is counted.
    volume->config->flags |= 0x10;
    std::mt19937_64 random(0xD1);
    maptest::ReferenceVolume model(kPerMember * 2);
    const size_t before = harness().diskIos().size();
    for (int round = 0; round < 8; ++round) {
        maptest::IoBatch batch = maptest::planBatch(random, model.bytes.size() / 512, 8, 300);
        for (auto& p : batch) {
            // With reads only, the volume keeps its content and the disk list shows nothing but
            // where the map chose to read.
            p->write = false;
        }
        runBatch(volume, batch);
        maptest::checkBatch(batch, model, "reads");
        ASSERT_FALSE(HasFatalFailure());
    }
    size_t reads = 0;
    for (size_t i = before; i < harness().diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& r = harness().diskIos()[i];
        // Keeps the reads that fall into the mirror's area on a drive; reads elsewhere, such as of
        // metadata, say nothing about the choice of copy.
        if (r.command != QobIoCmd::Read || r.lba < map->startLba || r.lba >= map->startLba + kPerMember) {
            continue;
        }
        ++reads;
        // Copy 0 of a RAID 10 lies on members 0 and 2.
        const Disk* disk = nullptr;
        for (LONG m = 0; m < map->memberCount; ++m) {
            // The record names a harness disk, not a member, so the member is found through the
            // disk's device.
            if (static_cast<enginetest::HarnessDisk*>(map->members[m].disk->device)->index() == r.disk) {
                disk = map->members[m].disk;
                // Copy 0 of strip s is at position 2s, on member 2s mod 4: strip 3 gives position
                // 6 and member 2.
                EXPECT_TRUE(m == 0 || m == 2) << "read on member " << m;
            }
        }
        // A null here means the read went to a drive that is no member of the map.
        EXPECT_NE(disk, nullptr);
    }
    // Without this the loop would also pass if no read had reached the drives.
    EXPECT_GT(reads, 0u);
    EXPECT_FALSE(aborted());
}

// With the fourth of four drives missing, the odd strips still have their copy on member 2; with
// one of two missing, member 0 serves everything. The last number of each case is the count of
// drives that arrive.
INSTANTIATE_TEST_SUITE_P(
    Arrays, MirrorVolumeTest,
    ::testing::Values(VolumeCase{"Raid1", {"MIR-A0", "MIR-A1"}, 2, 64, 2},
                      VolumeCase{"Raid10", {"MIR-B0", "MIR-B1", "MIR-B2", "MIR-B3"}, 2, 128, 4},
                      VolumeCase{"ThreeCopies", {"MIR-C0", "MIR-C1", "MIR-C2"}, 3, 32, 3},
                      VolumeCase{"Raid1MemberMissing", {"MIR-D0", "MIR-D1"}, 2, 64, 1},
                      VolumeCase{"Raid10MemberMissing", {"MIR-E0", "MIR-E1", "MIR-E2", "MIR-E3"}, 2, 64, 3}),
    [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace mirrortest
