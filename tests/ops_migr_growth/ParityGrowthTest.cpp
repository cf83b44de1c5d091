// A RAID 5 volume grows into the free space behind it through the
// configuration requests (type 9 lays the larger map out, type 10 starts
// it). The sectors it grows over hold old junk: the new rows' parity must be
// made from what is there, not assumed, so that a verify finds every row
// consistent and a member lost later reads back right. Its journal outlives
// the maps the walk builds for a while: the writes after the change still
// go through it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

constexpr ULONG kPrepareMigration = 9;
constexpr ULONG kStartMigration = 10;
const std::vector<std::string> kSerials = {"PGROW-A", "PGROW-B", "PGROW-C"};
constexpr char kName[] = "PGrow";
// 16 MiB over two data members, each extent with the trailer behind its data.
constexpr ULONG64 kOldSize = 32768;
constexpr ULONG64 kPerMember = kOldSize / 2 + 264;
// The least a volume grows by is 65536 sectors of every member.
constexpr ULONG kNewMb = 80;
constexpr ULONG64 kNewSize = kNewMb * 2048ull;

class ParityGrowthTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        start(static_cast<ULONG>(kSerials.size()));
        TestArray array;
        for (ULONG i = 0; i < kSerials.size(); ++i) {
            array.disks.push_back(testDisk(kSerials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        MpbMapRecord map = testMap(5, 3, 128, kPerMember, 1);
        map.dataStripes = kOldSize / 2 / 128;
        array.devs.push_back(testDev(kName, kOldSize, map));
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
        // What the members held before: junk where the volume will grow.
        std::mt19937_64 junk(0x5127);
        std::vector<uint8_t> noise(2048 * 512);
        for (ULONG i = 0; i < kSerials.size(); ++i) {
            for (auto& b : noise) b = static_cast<uint8_t>(junk());
            for (ULONG64 at = kPerMember; at < kPerMember + kNewSize / 2; at += 2048) {
                ASSERT_TRUE(harness().disk(i).store().write(at, 2048, noise).ok());
            }
        }
        bringUp(kSerials);
        ASSERT_NE(dev(), nullptr);
        ASSERT_EQ(dev()->capacity, kOldSize);
    }

    RaidDev* dev() { return engine().findRaidDev(kName); }
    RaidCfgMgr& cfg() { return *engine().raidCfgMgr; }

    ConfigResult request(ULONG type) {
        harness().runOnWorker([&] {
            RaidCfgMgr& m = cfg();
            CfgRaidDev* scratch = m.scratchRaidDev();
            ASSERT_NE(scratch, nullptr);
            std::memset(scratch->name, 0, sizeof(scratch->name));
            std::memcpy(scratch->name, kName, sizeof(kName) - 1);
            m.raidLevel = 5;
            m.domainCount = 1;
            m.stripKb = 64;
            m.sizeMb = kNewMb;
            m.requestArrayIndex = 0;
            m.lastResult = ConfigResult::Ok;
            m.triggerResetConfig(type);
        });
        harness().settle(20'000'000);
        return cfg().lastResult;
    }
    void runToEnd() {
        for (int i = 0; i < 100 && dev()->isMigrating(); ++i) harness().settle(50'000'000);
        ASSERT_FALSE(dev()->isMigrating());
    }
    void seededWrites(std::mt19937_64& random, maptest::ReferenceVolume& model, int count, const char* where) {
        maptest::runSeeded(random, model.bytes.size() / 512, count, model,
                           [&](maptest::IoBatch& batch) { runBatch(dev(), batch); }, where);
    }
};

TEST_F(ParityGrowthTest, ARaid5VolumeGrowsKeepsItsDataAndEveryNewRowsParityAgrees) {
    std::mt19937_64 random(0x5128);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 60, "before");
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(request(kPrepareMigration), ConfigResult::Ok);
    EXPECT_EQ(dev()->capacity, kOldSize) << "preparing changes nothing the host sees";
    ASSERT_EQ(request(kStartMigration), ConfigResult::Ok);
    runToEnd();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(dev()->capacity, kNewSize);
    EXPECT_EQ(cfg().findConfiguredRaidDev(kName)->sizeSectors, kNewSize);
    EXPECT_EQ(dev()->volume->lowMap->level, 5);
    EXPECT_EQ(dev()->volume->lowMap->memberCount, 3);
    // The host's next request learns of the new size once.
    maptest::IoBatch probe;
    probe.push_back(std::make_unique<maptest::PlannedIo>());
    probe[0]->bytes = 512;
    probe[0]->buffer = maptest::flatBuffer(512, 0);
    runBatch(dev(), probe);

    // The old data is where it was; the new part is written and read back.
    ASSERT_TRUE(dev()->capacity <= kNewSize);
    maptest::ReferenceVolume grown(kNewSize);
    std::memcpy(grown.bytes.data(), model.bytes.data(), model.bytes.size());
    maptest::ReferenceVolume old(kOldSize);
    std::memcpy(old.bytes.data(), model.bytes.data(), model.bytes.size());
    maptest::IoBatch oldPart;
    for (ULONG64 lba = 0; lba < kOldSize; lba += 2048) {
        oldPart.push_back(std::make_unique<maptest::PlannedIo>());
        oldPart.back()->lba = lba;
        oldPart.back()->bytes = 2048 * 512;
        oldPart.back()->buffer = maptest::flatBuffer(2048 * 512, 0);
    }
    runBatch(dev(), oldPart);
    maptest::checkBatch(oldPart, old, "the old part after growing");
    ASSERT_FALSE(HasFatalFailure());

    // Every row's parity agrees with its data, the new rows' too.
    harness().runOnWorker([&] { EXPECT_EQ(engine().verifyParity(kName, false, 0), 0); });
    runToEnd();
    EXPECT_EQ(dev()->volume->verifyErrorCount, 0u);

    // Writes into the new part only, where the parity was made from junk:
    // what the host reads comes back after a restart with one member gone
    // (every row read through its parity).
    maptest::IoBatch newPart;
    for (ULONG64 lba = kOldSize; lba < kNewSize; lba += 4096 + 136) {
        newPart.push_back(std::make_unique<maptest::PlannedIo>());
        newPart.back()->lba = lba;
        newPart.back()->bytes = 24 * 512;
        newPart.back()->write = true;
        newPart.back()->buffer = maptest::flatBuffer(24 * 512, lba);
    }
    runBatch(dev(), newPart);
    maptest::checkBatch(newPart, grown, "writes into the new part");
    ASSERT_FALSE(HasFatalFailure());
    // Reads across the grown volume (1 MiB of every 8), junk included, give
    // the same bytes with a member gone.
    auto readAll = [&] {
        std::vector<uint8_t> all;
        for (ULONG64 lba = 0; lba < kNewSize; lba += 8 * 2048) {
            maptest::IoBatch one;
            one.push_back(std::make_unique<maptest::PlannedIo>());
            one.back()->lba = lba;
            one.back()->bytes = 2048 * 512;
            one.back()->buffer = maptest::flatBuffer(2048 * 512, 0);
            runBatch(dev(), one);
            EXPECT_EQ(one.back()->request.status, 0) << "lba " << lba;
            const std::vector<uint8_t> got = maptest::gather(one.back()->buffer, 2048 * 512);
            all.insert(all.end(), got.begin(), got.end());
        }
        return all;
    };
    const std::vector<uint8_t> whole = readAll();
    restart(kSerials, 1);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->capacity, kNewSize);
    EXPECT_EQ(dev()->volume->lowMap->state, kRaidMapDegraded);
    maptest::IoBatch notice;
    notice.push_back(std::make_unique<maptest::PlannedIo>());
    notice[0]->bytes = 512;
    notice[0]->buffer = maptest::flatBuffer(512, 0);
    runBatch(dev(), notice);
    EXPECT_TRUE(readAll() == whole) << "the grown volume reads the same through its parity";
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
