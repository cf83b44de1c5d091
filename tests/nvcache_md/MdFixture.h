// The cache's metadata manager over a real engine: an SSD array whose one
// volume is the cache device (a single-disk stripe), an HDD array whose volume
// is the accelerated one, both written as RAID metadata on harness disks and
// read by the engine at its enumeration. The engine builds its non-volatile
// cache manager through its own hook at readiness; the manager here is a
// double of the cache manager (frames, lists and the delta log come later)
// that owns a real NvCacheMdMgr. The cache device's own Disk then arrives as
// the port layer brings an engine volume used as a disk.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "metadata_read/ReadFixture.h"
#include "platform/FeatureTable.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/nvcache/NvCacheMdMgr.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/nvcache/NvCacheStats.h"
#include "raid/volume/RaidDev.h"

namespace nvmdtest {

// The cache manager as the metadata manager sees it: its dirty count, its
// frame table, an attached layer's statistics and a delta log that takes a
// clean-batch record and places it on a later worker turn.
class CacheMgrDouble final : public NvCacheMgr, public NvCacheInvalidDataWiper, public NvCacheMdOwner {
public:
    explicit CacheMgrDouble(RaidQob* engineArg) : engine(engineArg), md(engineArg, this) {
        state = kStateOperational;
    }

    void saveMetadataCallback() override {
        saveRunning = false;
        engine->releaseEvents(&saveWaiters);
    }
    NvCacheMdView* metadataManager() override { return &md; }
    NvCacheInvalidDataWiper* wiper() override { return this; }
    void startWiping() override {}

    ULONG dirtySegCount() const override { return dirtySegs; }
    ULONG64 frameTableAddress() const override { return frameTable; }
    NvCacheStats* attachedStats(NvCacheStatsLive* live) override {
        if (!layerAttached) return nullptr;
        *live = liveFigures;
        return &stats;
    }
    bool recordCleanBatch(ULONG batch, const QobEvent& then) override {
        if (logBusy) return false;
        if (batchCount < 8) batches[batchCount] = batch;
        ++batchCount;
        engine->eventQueue().post(then);
        return true;
    }

    RaidQob* engine;
    NvCacheMdMgr md;
    ULONG dirtySegs = 0;
    ULONG64 frameTable = 0;
    bool layerAttached = false;
    bool logBusy = false;
    NvCacheStats stats;
    NvCacheStatsLive liveFigures{};
    ULONG batches[8] = {};
    ULONG batchCount = 0;
};

inline NvCacheMgr* buildCacheMgrDouble(RaidQob* engine, UCHAR*, ULONG* dramNeedKb) {
    void* place = engine->memory.newCached(sizeof(CacheMgrDouble));
    if (place == nullptr) return nullptr;
    auto* manager = new (place) CacheMgrDouble(engine);
    // Enough of the DRAM page pool for the metadata I/O buffer and more.
    *dramNeedKb = 1024;
    return manager;
}

constexpr ULONG64 kCacheVolumeSectors = 0x10000;  // 32 MiB on the SSD
constexpr ULONG64 kCacheVolumeOffset = 0;
constexpr ULONG kSsdFamily = 0x5D5D0001;
constexpr ULONG kHddFamily = 0x4D4D0002;

struct Record {
    UCHAR command;
    ULONG64 lba;
    ULONG bytes;
    UCHAR flags;
};

class MdTest : public readtest::ReadTest {
protected:
    // The two arrays written, the engine started with its cache manager
    // hook, the drives enumerated and the cache device's Disk arrived.
    void bootMachine(bool firstBoot = true, bool withCacheDisk = true) {
        if (firstBoot) {
            enginetest::HarnessDiskConfig ssd;
            ssd.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
            // Unflushed writes never survive a power cut here, so a header
            // write that was not made durable is found missing.
            ssd.store.powerLoss = hbxhw::media::PowerLossPolicy{1, 0, 0};
            harness().addDisk(ssd);
            enginetest::HarnessDiskConfig hdd;
            hdd.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
            harness().addDisk(hdd);
            writeArrays();
        }
        harness().feature(kSwitchNvmSupport).enabled = 1;
        harness().setRegistry("DataCacheSizeKB", 0);  // no volatile cache: its 16 MiB buy nothing here
        if (coldNextBoot) harness().setEngineParameter(7, 1);  // NvColdCacheAtBoot
        if (fua) harness().setRegistry("FUAEnable", 1);
        RaidQob& e = startEngine();
        e.buildNvCacheMgr = &buildCacheMgrDouble;
        arriveAll({"SSD-0", "HDD-0"});
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &e, 0});
        harness().settle();
        ASSERT_NE(e.nvCacheMgr, nullptr);
        ASSERT_NE(e.findNvCacheVolume(), nullptr);
        if (withCacheDisk) {
            arriveCacheDisk();
        } else {
            // The configuration read presented the volume as the cache's disk;
            // the machine here is one whose cache disk has gone.
            RaidDev* volume = e.findNvCacheVolume();
            harness().runOnWorker([&] { e.diskRemoved(volume->ioPath, nullptr); });
            harness().settle();
        }
        harness().hook = [this](enginetest::HarnessDisk& disk, QobIoReq& r) {
            if (disk.index() == 0) seen.push_back(Record{r.command, r.lba, r.byteCount, r.flags});
            return enginetest::DiskIoDecision{};
        };
    }

    void writeArrays() {
        TestArray ssd;
        ssd.disks.push_back(testDisk("SSD-0", readtest::kDiskSectors, 0));
        MpbMapRecord cacheMap = testMap(0, 1, 128, kCacheVolumeSectors);
        cacheMap.firstLba = kCacheVolumeOffset;
        MpbRaidDevRecord cacheDev = testDev("NvcDev", kCacheVolumeSectors, cacheMap);
        cacheDev.status |= MpbDev::StatusNvCacheVolume;
        ssd.devs.push_back(cacheDev);
        writeImage(0, image(ssd, readtest::ImageLineage{kSsdFamily, 1}));

        TestArray hdd;
        hdd.disks.push_back(testDisk("HDD-0", readtest::kDiskSectors, 1 << 8));
        MpbRaidDevRecord data = testDev("Data", readtest::kPerMember, testMap(0, 1, 128, readtest::kPerMember));
        data.cacheMode = 3;
        hdd.devs.push_back(data);
        hddImage = image(hdd, readtest::ImageLineage{kHddFamily, 1});
        writeImage(1, hddImage);
    }

    void arriveCacheDisk() {
        RaidDev* volume = engine().findNvCacheVolume();
        DeviceIdentity identity;
        std::memset(&identity, 0, sizeof(identity));
        identity.device = volume->ioPath;
        identity.capacity = kCacheVolumeSectors;
        identity.maxTransfer = kDiskDefaultMaxTransfer;
        std::memcpy(identity.serial, "NVC-VOLUME", 10);
        std::memcpy(identity.texts, "TavixNvm NV CACHE VOLUME", 24);
        identity.path = 8;
        identity.logicalBlockSize = 512;
        harness().runOnWorker([&] { cacheDisk = engineDiskArrived(&engine(), identity); });
        ASSERT_NE(cacheDisk, nullptr);
        ASSERT_EQ(cacheDisk->memberDisk, diskOf("SSD-0")) << "the cache volume lies on the SSD alone";
    }

    // A power cut, then the engine and its harness go and a new engine
    // starts on the same media.
    void powerCycle() {
        newHarnessOnSameMedia();
        seen.clear();
        cacheDisk = nullptr;
        bootMachine(false);
    }

    CacheMgrDouble& mgr() { return *static_cast<CacheMgrDouble*>(engine().nvCacheMgr); }
    NvCacheMdMgr& md() { return mgr().md; }

    // Runs fn on the worker, then lets the machine run until `done` ran.
    void runUntilPosted(const std::function<void(const QobEvent&)>& fn) {
        posted = 0;
        harness().runOnWorker([&] { fn(QobEvent{&MdTest::countPost, this, 0}); });
        harness().settle();
    }
    static void countPost(void* self, ULONG_PTR) { ++static_cast<MdTest*>(self)->posted; }

    void initCache() {
        const ULONG64 sectors = cacheDisk != nullptr ? cacheDisk->capacity : kCacheVolumeSectors;
        harness().runOnWorker([&] { md().init(sectors); });
    }
    void writeHeader() {
        runUntilPosted([&](const QobEvent& done) { md().writeCacheMdHdr(done); });
        ASSERT_EQ(posted, 1);
    }
    void readHeader() {
        runUntilPosted([&](const QobEvent& done) { md().readCacheMdHdr(done); });
        ASSERT_EQ(posted, 1);
    }
    // The cache device's sectors as the SSD holds them.
    std::vector<UCHAR> deviceSectors(ULONG64 nba, ULONG count) {
        std::vector<UCHAR> bytes(count * 512);
        harness().disk(0).store().read(kCacheVolumeOffset + nba, count, bytes);
        return bytes;
    }
    void putDeviceSectors(ULONG64 nba, const std::vector<UCHAR>& bytes) {
        harness().disk(0).store().write(kCacheVolumeOffset + nba, bytes.size() / 512, bytes);
        harness().disk(0).store().flush();
    }

    bool fua = false;
    bool coldNextBoot = false;
    Disk* cacheDisk = nullptr;  // of the engine now running
    std::vector<Record> seen;
    std::vector<UCHAR> hddImage;
    int posted = 0;
};

}  // namespace nvmdtest
