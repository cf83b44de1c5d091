// A running volume whose configuration changed on its members (grown by a
// store of another engine, say) is found again by a configuration re-read:
// the RaidDev stays the one the host knows, is built again from the new
// record, gives its journal back and takes one again, and the host's data
// stays where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

constexpr USHORT kStrip = 128;
constexpr ULONG64 kSmall = 1u << 13;  // sectors of every member before the change
constexpr ULONG64 kLarge = 1u << 14;  // and after

// RAID 5 "Vault" over three disks, kept with one generation of its image.
TestArray raid5Array(const std::vector<std::string>& serials, ULONG64 perMember) {
    TestArray array;
    for (ULONG i = 0; i < serials.size(); ++i) {
        array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
    }
    MpbMapRecord map = testMap(5, static_cast<UCHAR>(serials.size()), kStrip, perMember, 1);
    map.firstLba = 0;
    for (UCHAR m = 0; m < serials.size(); ++m) map.members[m] = m;
    array.devs.push_back(testDev("Vault", map.dataStripes * kStrip * (serials.size() - 1), map));
    return array;
}

class VolumeRebindTest : public E2eTest {
protected:
    const std::vector<std::string> serials = {"RB-0", "RB-1", "RB-2"};

    void writeGeneration(ULONG64 perMember, ULONG generation) {
        const std::vector<UCHAR> bytes = image(raid5Array(serials, perMember), readtest::ImageLineage{0x5151, generation});
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < serials.size(); ++i) writeImage(i, bytes);
    }

    // One host read of a sector; its detail.
    USHORT readOnce(RaidDev* volume) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        batch[0]->lba = 0;
        batch[0]->bytes = 512;
        batch[0]->buffer = maptest::flatBuffer(512, 0);
        runBatch(volume, batch);
        return batch[0]->request.detail;
    }
};

TEST_F(VolumeRebindTest, AGrownVolumeIsRebuiltOnAReReadWithItsDataAndOneJournal) {
    start(3);
    writeGeneration(kSmall, 1);
    ASSERT_FALSE(HasFatalFailure());
    bringUp(serials);
    RaidDev* vault = engine().findRaidDev("Vault");
    ASSERT_NE(vault, nullptr);
    ASSERT_NE(vault->volume, nullptr);
    ASSERT_NE(vault->volume->dsMgr, nullptr) << "a parity volume writes through a journal";
    void* target = host::findTargetByRaidDev(engine().host(), vault);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(harness().targetOf(vault), nullptr);
    const void* record = harness().targetOf(vault);
    const bool removable = host::targetRemovable(target);
    const ULONG64 smallCapacity = vault->capacity;
    ASSERT_GT(smallCapacity, 0u);
    const ULONG freeJournals = engine().dsMgrFree;
    IoPathMgr* path = vault->ioPath;

    maptest::ReferenceVolume model(smallCapacity);
    std::mt19937_64 random(0x5EB1);
    for (int turn = 0; turn < 4; ++turn) {
        maptest::IoBatch batch = maptest::planBatch(random, smallCapacity, 8, 512);
        runBatch(vault, batch);
        maptest::checkBatch(batch, model, "before");
    }
    ASSERT_FALSE(HasFatalFailure());

    // Another store grew the volume on its members: a newer generation.
    writeGeneration(kLarge, 2);
    ASSERT_FALSE(HasFatalFailure());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(readConfig(kReadCfgUpdate));
        EXPECT_EQ(engine().findRaidDev("Vault"), vault) << "the host's volume stays the same object";
        ASSERT_NE(vault->volume, nullptr);
        ASSERT_NE(vault->volume->lowMap, nullptr);
        EXPECT_EQ(vault->volume->lowMap->blocksPerMember, kLarge) << "the maps follow the new record";
        EXPECT_EQ(vault->capacity, vault->config->sizeSectors - vault->config->lbaOffset);
        EXPECT_GT(vault->capacity, smallCapacity);
        EXPECT_NE(vault->volume->dsMgr, nullptr);
        EXPECT_EQ(engine().dsMgrFree, freeJournals) << "the journal was returned and taken again";
        EXPECT_EQ(vault->ioPath, path);
        EXPECT_EQ(host::targetRemovable(host::findTargetByRaidDev(engine().host(), vault)), removable);
        EXPECT_EQ(harness().targetOf(vault), record) << "the host's target was not made again";
    }

    // The first request learns of the new capacity; then the old data is
    // there and the grown part takes writes.
    EXPECT_EQ(readOnce(vault), QobIoDetail::RaidDevBlocked);
    EXPECT_EQ(readOnce(vault), QobIoDetail::None);
    // What the grown part held before was no data of the volume: the test
    // writes it whole first.
    model.bytes.resize(vault->capacity * 512, 0);
    for (ULONG64 lba = smallCapacity; lba < vault->capacity; lba += 2048) {
        maptest::IoBatch fill;
        fill.push_back(std::make_unique<maptest::PlannedIo>());
        fill[0]->lba = lba;
        fill[0]->bytes = static_cast<ULONG>(std::min<ULONG64>(2048, vault->capacity - lba) * 512);
        fill[0]->write = true;
        fill[0]->buffer = maptest::flatBuffer(fill[0]->bytes, lba);
        runBatch(vault, fill);
        maptest::checkBatch(fill, model, "grown part");
        ASSERT_FALSE(HasFatalFailure());
    }
    for (int turn = 0; turn < 4; ++turn) {
        maptest::IoBatch batch = maptest::planBatch(random, vault->capacity, 8, 512);
        runBatch(vault, batch);
        maptest::checkBatch(batch, model, "after");
    }
    expectVolume(vault, model);
    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(aborted());
}

// A re-read while a host request is bound to the volume must not build the
// objects the request runs on again: they stay, the capacity does not grow
// past what the old maps cover, and the request ends.
TEST_F(VolumeRebindTest, AReReadUnderARunningRequestKeepsTheObjectsItRunsOn) {
    start(3);
    writeGeneration(kSmall, 1);
    ASSERT_FALSE(HasFatalFailure());
    bringUp(serials);
    RaidDev* vault = engine().findRaidDev("Vault");
    ASSERT_NE(vault, nullptr);
    const ULONG64 smallCapacity = vault->capacity;
    const ULONG freeJournals = engine().dsMgrFree;

    maptest::ReferenceVolume model(smallCapacity);
    maptest::IoBatch write;
    write.push_back(std::make_unique<maptest::PlannedIo>());
    write[0]->lba = 0;
    write[0]->bytes = 64 * 512;
    write[0]->write = true;
    write[0]->buffer = maptest::flatBuffer(write[0]->bytes, 77);
    runBatch(vault, write);
    maptest::checkBatch(write, model, "write");
    ASSERT_FALSE(HasFatalFailure());

    // A host read whose member request the first disk holds.
    std::vector<QobIoReq*> held;
    harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Read && request.lba < readtest::kDiskSectors / 2) {
            held.push_back(&request);
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    maptest::IoBatch read;
    read.push_back(std::make_unique<maptest::PlannedIo>());
    read[0]->lba = 0;
    read[0]->bytes = 64 * 512;
    read[0]->buffer = maptest::flatBuffer(read[0]->bytes, 0);
    e2etest::prepareHostRequest(read[0]->request, QobIoCmd::Read, 0, read[0]->bytes, read[0]->buffer);
    harness().post(QobEvent{&IoPathMgr::submitCb, vault->ioPath, reinterpret_cast<ULONG_PTR>(&read[0]->request.io)});
    harness().settle();
    ASSERT_FALSE(held.empty());
    ASSERT_FALSE(read[0]->request.done);
    RaidVol* running = vault->volume;
    RaidMap* runningMap = running->lowMap;

    writeGeneration(kLarge, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(readConfig(kReadCfgUpdate));
    EXPECT_EQ(engine().findRaidDev("Vault"), vault);
    EXPECT_EQ(vault->volume, running) << "the request's volume was built again under it";
    EXPECT_EQ(vault->volume->lowMap, runningMap);
    EXPECT_EQ(runningMap->blocksPerMember, kSmall);
    EXPECT_EQ(vault->capacity, smallCapacity) << "the old maps cover no more";
    EXPECT_EQ(engine().dsMgrFree, freeJournals);

    harness().disk(0).hook = nullptr;
    for (QobIoReq* request : held) {
        harness().completeHeld(request, QobIoStatus{0, 0});
    }
    held.clear();
    harness().settle();
    ASSERT_TRUE(m().runUntil([&] { return read[0]->request.done; }, 60 * 10'000'000LL));
    // The harness completes a held request without data: its end is what counts.
    EXPECT_EQ(read[0]->request.status, 0);
    EXPECT_EQ(read[0]->request.completions, 1);

    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(aborted());
}

// Sizes of the volume's record in a member's stored image: the volume's size
// and its map's sectors per member.
struct StoredLayout {
    ULONG64 size = 0;
    ULONG64 perMember = 0;
};

StoredLayout storedLayout(const std::vector<UCHAR>& image, const char* name) {
    StoredLayout layout;
    char padded[MpbDev::NameLength] = {};
    std::memcpy(padded, name, std::min(std::strlen(name), sizeof(padded)));
    const UCHAR* entry = image.empty() ? nullptr : findMpbRaidDevByName(image.data(), padded);
    if (entry == nullptr) return layout;
    layout.size = mpbGet64(entry, MpbDev::SizeLow, MpbDev::SizeHigh);
    const UCHAR* map = entry + MpbDev::Size + MpbVol::Size;
    layout.perMember = mpbGet64(map, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
    return layout;
}

void storeNow(void* raidDev, ULONG_PTR) {
    static_cast<RaidDev*>(raidDev)->storeArrayMetadataAfter(QobEvent{[](void*, ULONG_PTR) {}, nullptr, 0},
                                                            kMpbStoreConfigChange);
}

// A re-read that changes the layout of a volume a host request runs on must
// not mix: the volume stays on its old record and objects whole (a store in
// between writes the old layout, which is what it serves), is built from
// the new record once the request has ended (and stores that), and a
// re-read after it keeps the volume with its data.
TEST_F(VolumeRebindTest, AVolumeBusyAtAReReadIsRebuiltFromTheNewRecordOnceItsRequestEnds) {
    start(3);
    writeGeneration(kSmall, 1);
    ASSERT_FALSE(HasFatalFailure());
    bringUp(serials);
    RaidDev* vault = engine().findRaidDev("Vault");
    ASSERT_NE(vault, nullptr);
    ASSERT_NE(vault->config, nullptr);
    const ULONG64 smallCapacity = vault->capacity;
    const ULONG64 smallSize = vault->config->sizeSectors;
    const ULONG freeJournals = engine().dsMgrFree;

    maptest::ReferenceVolume model(smallCapacity);
    std::mt19937_64 random(0xB05E);
    for (int turn = 0; turn < 3; ++turn) {
        maptest::IoBatch batch = maptest::planBatch(random, smallCapacity, 8, 512);
        runBatch(vault, batch);
        maptest::checkBatch(batch, model, "before");
    }
    ASSERT_FALSE(HasFatalFailure());

    // A host read whose member request the first disk holds.
    std::vector<QobIoReq*> held;
    harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Read && request.lba < readtest::kDiskSectors / 2) {
            held.push_back(&request);
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    maptest::IoBatch read;
    read.push_back(std::make_unique<maptest::PlannedIo>());
    read[0]->lba = 0;
    read[0]->bytes = 64 * 512;
    read[0]->buffer = maptest::flatBuffer(read[0]->bytes, 0);
    e2etest::prepareHostRequest(read[0]->request, QobIoCmd::Read, 0, read[0]->bytes, read[0]->buffer);
    harness().post(QobEvent{&IoPathMgr::submitCb, vault->ioPath, reinterpret_cast<ULONG_PTR>(&read[0]->request.io)});
    harness().settle();
    ASSERT_FALSE(held.empty());
    RaidVol* running = vault->volume;

    // Another store grew the volume; the re-read finds it busy.
    writeGeneration(kLarge, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(readConfig(kReadCfgUpdate));
    ASSERT_EQ(engine().findRaidDev("Vault"), vault);
    EXPECT_EQ(vault->volume, running);
    EXPECT_EQ(vault->volume->lowMap->blocksPerMember, kSmall);
    EXPECT_EQ(vault->config->volume.maps[0].blocksPerMember, kSmall) << "the record is the one the volume runs";
    EXPECT_EQ(vault->config->sizeSectors, smallSize);
    EXPECT_EQ(vault->capacity, smallCapacity);

    // A store meanwhile writes what the volume serves.
    harness().post(QobEvent{&storeNow, vault, 0});
    harness().settle();
    for (ULONG disk = 0; disk < serials.size(); ++disk) {
        SCOPED_TRACE(disk);
        const StoredLayout stored = storedLayout(readImage(disk), "Vault");
        EXPECT_EQ(stored.perMember, kSmall);
        EXPECT_EQ(stored.size, smallSize);
    }

    // The request ends; the volume is quiet and takes the new record.
    harness().disk(0).hook = nullptr;
    for (QobIoReq* request : held) harness().completeHeld(request, QobIoStatus{0, 0});
    held.clear();
    ASSERT_TRUE(m().runUntil([&] { return read[0]->request.done; }, 60 * 10'000'000LL));
    EXPECT_EQ(read[0]->request.status, 0);
    harness().settle();
    ASSERT_NE(vault->volume, nullptr);
    ASSERT_NE(vault->volume->lowMap, nullptr);
    EXPECT_EQ(vault->volume->lowMap->blocksPerMember, kLarge);
    EXPECT_EQ(vault->config->volume.maps[0].blocksPerMember, kLarge);
    EXPECT_EQ(vault->capacity, vault->config->sizeSectors - vault->config->lbaOffset);
    EXPECT_GT(vault->capacity, smallCapacity);
    EXPECT_EQ(engine().dsMgrFree, freeJournals);
    for (ULONG disk = 0; disk < serials.size(); ++disk) {
        SCOPED_TRACE(disk);
        const StoredLayout stored = storedLayout(readImage(disk), "Vault");
        EXPECT_EQ(stored.perMember, kLarge) << "the members hold the layout the volume runs";
        EXPECT_EQ(stored.size, vault->config->sizeSectors);
    }

    // A second re-read keeps the volume, and its data is where it was.
    ASSERT_TRUE(readConfig(kReadCfgUpdate));
    ASSERT_EQ(engine().findRaidDev("Vault"), vault) << "the volume was not deleted";
    ASSERT_NE(vault->volume, nullptr);
    EXPECT_EQ(vault->volume->lowMap->blocksPerMember, kLarge);
    EXPECT_EQ(readOnce(vault), QobIoDetail::RaidDevBlocked);
    expectVolume(vault, model);
    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
