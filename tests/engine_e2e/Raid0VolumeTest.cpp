// RAID 0 volumes from metadata to host I/O and back after a restart: an
// array of 2 or 3 disks with one volume, and two volumes on one array,
// written with the builder; the engine finds and exposes them, carries 64 MiB
// of seeded host writes (512 B to 1 MiB at any sector, fragmented buffers)
// mixed with checked reads, and a new engine on the same media reads the
// same data.
#include <gtest/gtest.h>

#include <random>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

struct Case {
    const char* what;
    std::vector<std::string> serials;
    std::vector<VolumeSpec> volumes;
};

class Raid0VolumeTest : public E2eTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Raid0VolumeTest, SeededHostWritesReadBackAndSurviveARestart) {
    const Case& c = GetParam();
    start(static_cast<ULONG>(c.serials.size()));
    writeArray(c.serials, c.volumes);
    ASSERT_FALSE(HasFatalFailure());
    bringUp(c.serials);
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    EXPECT_EQ(engine().state, EngineState::Operational);

    std::vector<maptest::ReferenceVolume> models;
    for (const VolumeSpec& v : c.volumes) {
        SCOPED_TRACE(v.name);
        RaidDev* volume = engine().findRaidDev(v.name.c_str());
        ASSERT_NE(volume, nullptr);
        ASSERT_NE(volume->ioPath, nullptr);
        EXPECT_NE(harness().targetOf(volume), nullptr) << "exposed to the host";
        models.emplace_back(blocksOf(v, c.serials.size()));
        // Whatever the disks held is the volume's content at first: zeros.
    }

    std::mt19937_64 random(0xE2E0 + c.serials.size() * 10 + c.volumes.size());
    ULONG64 written = 0;
    for (size_t turn = 0; written < (64ull << 20); ++turn) {
        const size_t v = turn % c.volumes.size();
        RaidDev* volume = engine().findRaidDev(c.volumes[v].name.c_str());
        maptest::IoBatch batch = maptest::planBatch(random, models[v].bytes.size() / 512, 8, 2048);
        runBatch(volume, batch);
        maptest::checkBatch(batch, models[v], c.volumes[v].name.c_str());
        ASSERT_FALSE(HasFatalFailure()) << "after " << written << " bytes written";
        for (const auto& p : batch) {
            written += p->write ? p->bytes : 0;
        }
    }
    for (size_t v = 0; v < c.volumes.size(); ++v) {
        SCOPED_TRACE(c.volumes[v].name);
        RaidDev* volume = engine().findRaidDev(c.volumes[v].name.c_str());
        expectVolume(volume, models[v]);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(volume->ioPath->activeReqCount, 0);
        // On the members, in the striping of the volume's map.
        ASSERT_NE(volume->volume, nullptr);
        const RaidMap* map = volume->volume->lowMap;
        ASSERT_NE(map, nullptr);
        maptest::checkMemberStores(random, map, models[v], map->startLba,
                                   [&](LONG member) -> hbxhw::media::BlockStore& {
                                       auto* drive = static_cast<enginetest::HarnessDisk*>(map->members[member].disk->device);
                                       return drive->store();
                                   });
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(aborted());

    // A new engine on the same media finds the same volumes with the data.
    restart(c.serials);
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    for (size_t v = 0; v < c.volumes.size(); ++v) {
        SCOPED_TRACE(c.volumes[v].name + " after the restart");
        RaidDev* volume = engine().findRaidDev(c.volumes[v].name.c_str());
        ASSERT_NE(volume, nullptr);
        EXPECT_NE(harness().targetOf(volume), nullptr);
        expectVolume(volume, models[v]);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, Raid0VolumeTest,
    ::testing::Values(Case{"TwoDisks", {"E2E-A0", "E2E-A1"}, {{"Stripe2", 1u << 16, 128}}},
                      Case{"ThreeDisks", {"E2E-B0", "E2E-B1", "E2E-B2"}, {{"Stripe3", 1u << 16, 64}}},
                      Case{"TwoVolumesOnOneArray",
                           {"E2E-C0", "E2E-C1", "E2E-C2"},
                           {{"First", 1u << 15, 128}, {"Second", 1u << 15, 256}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace e2etest
