// A volume's migration through the configuration requests (type 9 lays the
// new map out, type 10 starts it). A RAID 0 volume that grows into the free
// space behind it takes its new size with host I/O running, keeps its data,
// and a power cut at any disk write of the change leaves either the old or
// the new size with the data intact. Changes that move data between layouts
// are in WalkTest.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <random>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

constexpr ULONG kPrepareMigration = 9;
constexpr ULONG kStartMigration = 10;
const std::vector<std::string> kSerials = {"GROW-A", "GROW-B"};
// 16 MiB over two members; 64 MiB disks leave room to grow to 100 MiB.
const VolumeSpec kVolume{"Grow", 16384, 128};
constexpr ULONG64 kOldSize = 32768;
constexpr ULONG kNewMb = 100;
constexpr ULONG64 kNewSize = kNewMb * 2048ull;

class GrowthTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        start(static_cast<ULONG>(kSerials.size()));
        writeArray(kSerials, {kVolume});
        ASSERT_FALSE(HasFatalFailure());
        bringUp(kSerials);
        ASSERT_NE(dev(), nullptr);
        ASSERT_EQ(dev()->capacity, kOldSize);
    }

    RaidDev* dev() { return engine().findRaidDev(kVolume.name.c_str()); }
    RaidCfgMgr& cfg() { return *engine().raidCfgMgr; }

    // Request fields as management sets them, then the request; what the
    // request started is left to the caller to run.
    void postRequest(ULONG type, ULONG level, ULONG sizeMb, ULONG stripKb, std::initializer_list<ULONG> add = {},
                     ULONG domains = 1) {
        harness().runOnWorker([&] {
            RaidCfgMgr& m = cfg();
            for (ULONG i : add) {
                CfgDisk* d = m.findCfgDiskBySerial(("ADD-" + std::to_string(i)).c_str());
                ASSERT_NE(d, nullptr);
                d->selected = 1;
            }
            CfgRaidDev* scratch = m.scratchRaidDev();
            ASSERT_NE(scratch, nullptr);
            std::memset(scratch->name, 0, sizeof(scratch->name));
            std::memcpy(scratch->name, kVolume.name.data(), kVolume.name.size());
            m.raidLevel = level;
            m.domainCount = domains;
            m.stripKb = stripKb;
            m.sizeMb = sizeMb;
            m.requestArrayIndex = 0;
            m.lastResult = ConfigResult::Ok;
            m.triggerResetConfig(type);
        });
    }
    ConfigResult request(ULONG type, ULONG level, ULONG sizeMb, ULONG stripKb = 64, ULONG domains = 1) {
        postRequest(type, level, sizeMb, stripKb, {}, domains);
        harness().settle(20'000'000);
        return cfg().lastResult;
    }

    // The host's next request after a size change is answered once with
    // the capacity-changed detail.
    void absorbCapacityNotice() {
        maptest::IoBatch probe;
        probe.push_back(std::make_unique<maptest::PlannedIo>());
        probe[0]->bytes = 512;
        probe[0]->buffer = maptest::flatBuffer(512, 0);
        runBatch(dev(), probe);
        if (probe[0]->request.status != 0) {
            EXPECT_EQ(probe[0]->request.detail, QobIoDetail::RaidDevBlocked);
        }
    }

    void seededWrites(std::mt19937_64& random, maptest::ReferenceVolume& model, int count, const char* where) {
        maptest::runSeeded(random, model.bytes.size() / 512, count, model,
                           [&](maptest::IoBatch& batch) { runBatch(dev(), batch); }, where);
    }
};

TEST_F(GrowthTest, ARaid0VolumeGrowsWithHostIoRunningAndKeepsItsDataOverARestart) {
    std::mt19937_64 random(0x6120);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 120, "before");
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(request(kPrepareMigration, 0, kNewMb), ConfigResult::Ok);
    EXPECT_EQ(dev()->capacity, kOldSize) << "preparing changes nothing the host sees";

    // Host requests in flight while the change is stored and taken.
    maptest::IoBatch batch = maptest::planBatch(random, kOldSize, 12, 600);
    for (auto& p : batch) {
        prepareHostRequest(p->request, p->write ? QobIoCmd::Write : QobIoCmd::Read, p->lba, p->bytes, p->buffer);
        harness().post(QobEvent{&IoPathMgr::submitCb, dev()->ioPath, reinterpret_cast<ULONG_PTR>(&p->request.io)});
    }
    postRequest(kStartMigration, 0, kNewMb, 64);
    harness().settle(20'000'000);
    EXPECT_EQ(cfg().lastResult, ConfigResult::Ok);
    // At most one request learns of the new size; it is sent again, as the
    // host does after the unit attention.
    int noticed = 0;
    for (auto& p : batch) {
        ASSERT_TRUE(p->request.done);
        if (p->request.status != 0) {
            EXPECT_EQ(p->request.detail, QobIoDetail::RaidDevBlocked);
            ++noticed;
            maptest::IoBatch again;
            again.push_back(std::move(p));
            runBatch(dev(), again);
            p = std::move(again[0]);
        }
    }
    EXPECT_LE(noticed, 1);
    maptest::checkBatch(batch, model, "during");
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(dev()->capacity, kNewSize);
    EXPECT_FALSE(dev()->isMigrating());
    EXPECT_EQ(cfg().findConfiguredRaidDev(kVolume.name.c_str())->sizeSectors, kNewSize);
    if (noticed == 0) {
        absorbCapacityNotice();
    }
    // The new part was blank on the disks: zeros, then the host's.
    model.bytes.resize(kNewSize * 512, 0);
    seededWrites(random, model, 200, "after");
    ASSERT_FALSE(HasFatalFailure());
    expectVolume(dev(), model);
    ASSERT_FALSE(HasFatalFailure());

    restart(kSerials);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->capacity, kNewSize);
    expectVolume(dev(), model);
    EXPECT_FALSE(aborted());
}

// The change's only disk writes are the metadata's: a power cut after any
// of them (volatile caches lost) leaves one size or the other, never a
// volume the restart cannot bring up, and the old data intact.
class GrowthCutTest : public GrowthTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// Seeds per cut point; HBX_MIGR_CUT_SEEDS asks for more.
int cutSeeds() {
    const char* wanted = std::getenv("HBX_MIGR_CUT_SEEDS");
    const int n = wanted != nullptr ? std::atoi(wanted) : 0;
    return n > 0 ? n : 4;
}

TEST_P(GrowthCutTest, APowerCutAtAnyWriteLeavesTheOldOrTheNewSize) {
    const int cutAt = std::get<0>(GetParam());
    std::mt19937_64 random(0x6121 + 0x100 * std::get<1>(GetParam()) + cutAt);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 60, "before");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(request(kPrepareMigration, 0, kNewMb), ConfigResult::Ok);

    // Writes of the change from the cut's index on never reach a drive.
    int writes = 0;
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Write && writes++ >= cutAt) {
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    postRequest(kStartMigration, 0, kNewMb, 64);
    harness().settle(20'000'000);
    harness().hook = nullptr;
    harness().cutPower();

    restart(kSerials);
    ASSERT_NE(dev(), nullptr) << "cut at write " << cutAt;
    EXPECT_TRUE(dev()->capacity == kOldSize || dev()->capacity == kNewSize) << dev()->capacity;
    if (cutAt == 0) {
        EXPECT_EQ(dev()->capacity, kOldSize) << "no write of the change reached a drive";
    }
    if (cutAt >= writes) {
        EXPECT_EQ(dev()->capacity, kNewSize) << "every write reached its drive";
    }
    maptest::ReferenceVolume old(kOldSize);
    std::memcpy(old.bytes.data(), model.bytes.data(), old.bytes.size());
    if (dev()->capacity == kNewSize) {
        model.bytes.resize(kNewSize * 512, 0);
        absorbCapacityNotice();
        expectVolume(dev(), model);
    } else {
        expectVolume(dev(), old);
    }
    EXPECT_FALSE(aborted());
}

// The metadata store writes each member once; the cut falls before the
// first, between them, and after both (and far after: nothing held).
INSTANTIATE_TEST_SUITE_P(AtEachWrite, GrowthCutTest, ::testing::Combine(::testing::Range(0, 6),
                                                                        ::testing::Range(0, cutSeeds())));

// No drive takes the metadata: the disks keep the old size, and so does the
// host, however the next boot turns out.
TEST_F(GrowthTest, AStoreNoDriveTookOffersTheHostNothingNew) {
    std::mt19937_64 random(0x6123);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 40, "before");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(request(kPrepareMigration, 0, kNewMb), ConfigResult::Ok);
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& io) {
        enginetest::DiskIoDecision d;
        if (io.command == QobIoCmd::Write && io.originTag == kMpbWriteOrigin) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = {kQobStatusError, QobIoDetail::MediumError};
        }
        return d;
    };
    postRequest(kStartMigration, 0, kNewMb, 64);
    harness().settle(20'000'000);
    harness().hook = nullptr;
    // (The engine fails members that refuse its metadata: the volume's
    // state is that rule's, not the growth's.)
    EXPECT_EQ(dev()->capacity, kOldSize);
    EXPECT_EQ(dev()->capacityChanged, 0);
    EXPECT_FALSE(aborted());
}

// A volume that lost a member is not grown: the metadata keeps the old size.
// (A RAID 0 volume that came up without a member stays Failed until a
// member is marked good; that rule is the engine's, not the growth's.)
TEST_F(GrowthTest, AVolumeMissingAMemberIsNotGrown) {
    restart(kSerials, 1);
    ASSERT_NE(dev(), nullptr);
    postRequest(kPrepareMigration, 0, kNewMb, 64);
    harness().settle(20'000'000);
    const ConfigResult prepared = cfg().lastResult;
    if (prepared == ConfigResult::Ok) {
        EXPECT_EQ(request(kStartMigration, 0, kNewMb), ConfigResult::VolumesNotNormal);
    }
    EXPECT_NE(prepared == ConfigResult::Ok ? cfg().lastResult : prepared, ConfigResult::Ok);
    EXPECT_EQ(dev()->capacity, kOldSize);
    restart(kSerials);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->capacity, kOldSize);
    EXPECT_EQ(cfg().findConfiguredRaidDev(kVolume.name.c_str())->sizeSectors, kOldSize);
    EXPECT_FALSE(aborted());
}

// A strip change moves the data (the walk's own tests follow it through
// power cuts); a mirror of one copy is refused and the volume stays as it
// was.
TEST_F(GrowthTest, ChangesThatMoveDataRunOrAreRefusedLeavingTheVolumeAsItWas) {
    std::mt19937_64 random(0x6122);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 40, "before");
    ASSERT_FALSE(HasFatalFailure());
    const CfgRaidDev* record = cfg().findConfiguredRaidDev(kVolume.name.c_str());
    ASSERT_NE(record, nullptr);

    ASSERT_EQ(request(kPrepareMigration, 0, static_cast<ULONG>(kOldSize / 2048), 16), ConfigResult::Ok);
    EXPECT_EQ(request(kStartMigration, 0, static_cast<ULONG>(kOldSize / 2048), 16), ConfigResult::Ok);
    for (int i = 0; i < 100 && dev()->isMigrating(); ++i) {
        harness().settle(50'000'000);
    }
    EXPECT_FALSE(dev()->isMigrating());
    EXPECT_EQ(record->volume.maps[0].stripSectors, 32u);
    EXPECT_EQ(dev()->capacity, kOldSize);
    EXPECT_EQ(record->volume.maps[1].memberCount, 0u) << "the prepared map is dropped";
    expectVolume(dev(), model);
    ASSERT_FALSE(HasFatalFailure());

    const ULONG64 blocks = record->volume.maps[0].blocksPerMember;
    // A mirror of one copy is no layout at all.
    EXPECT_EQ(request(kPrepareMigration, 1, static_cast<ULONG>(kOldSize / 2048), 16, 1), ConfigResult::InvalidParameter);
    EXPECT_EQ(record->sizeSectors, kOldSize);
    EXPECT_EQ(record->volume.maps[0].blocksPerMember, blocks);
    EXPECT_EQ(record->volume.maps[0].level, 0u);
    // Starting without a prepared map.
    EXPECT_EQ(request(kStartMigration, 0, kNewMb), ConfigResult::InvalidParameter);
    expectVolume(dev(), model);
    restart(kSerials);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->capacity, kOldSize);
    EXPECT_EQ(dev()->volume->lowMap->stripBlocks, 32);
    expectVolume(dev(), model);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
