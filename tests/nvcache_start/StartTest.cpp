// The engine with its own cache manager (nothing installed by the test): a
// cache device volume on an SSD and an accelerated volume on an HDD, both
// read from metadata at start. The SSD's unflushed writes are lost at a
// power cut and the HDD's are torn, so what survives a restart is what the
// engine made durable. No pre-OS firmware runs between the boots here: what
// it would have replayed is left as the driver found it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace nvstarttest {
namespace {

using NvCacheMgrState = NvCacheManager::InitState;
using LoadKind = NvCacheManager::LoadKind;

class StartTest : public nvmdtest::MdTest {
protected:
    void boot(bool firstBoot, bool withSsd = true) {
        if (firstBoot) {
            enginetest::HarnessDiskConfig ssd;
            ssd.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
            ssd.store.powerLoss = hbxhw::media::PowerLossPolicy{1, 0, 0};
            harness().addDisk(ssd);
            enginetest::HarnessDiskConfig hdd;
            hdd.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
            hdd.store.powerLoss = hbxhw::media::PowerLossPolicy{0, 1, 0};
            harness().addDisk(hdd);
            writeArrays(mode);
        }
        harness().feature(kSwitchNvmSupport).enabled = 1;
        harness().setRegistry("DataCacheSizeKB", 0);
        startEngine();
        if (withSsd) ASSERT_NE(arrive(0, "SSD-0"), nullptr);
        ASSERT_NE(arrive(1, "HDD-0"), nullptr);
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle(20'000'000);
    }

    void writeArrays(USHORT cacheMode) {
        TestArray ssd;
        ssd.disks.push_back(testDisk("SSD-0", readtest::kDiskSectors, 0));
        MpbMapRecord cacheMap = testMap(0, 1, 128, nvmdtest::kCacheVolumeSectors);
        MpbRaidDevRecord cacheDev = testDev("NvcDev", nvmdtest::kCacheVolumeSectors, cacheMap);
        cacheDev.status |= MpbDev::StatusNvCacheVolume;
        ssd.devs.push_back(cacheDev);
        writeImage(0, image(ssd, readtest::ImageLineage{nvmdtest::kSsdFamily, 1}));
        TestArray hdd;
        hdd.disks.push_back(testDisk("HDD-0", readtest::kDiskSectors, 1 << 8));
        MpbRaidDevRecord data = testDev("Data", readtest::kPerMember, testMap(0, 1, 128, readtest::kPerMember));
        data.cacheMode = static_cast<UCHAR>(cacheMode);
        hdd.devs.push_back(data);
        writeImage(1, image(hdd, readtest::ImageLineage{nvmdtest::kHddFamily, 1}));
    }

    // A restart on the same media: after a clean shutdown (the engine stops
    // its volumes first) or a power cut.
    void restart(bool clean, bool withSsd = true) {
        if (clean) {
            engine().suspendReason = 3;
            harness().post(QobEvent{&RaidQob::suspendEvent, &engine(), 0});
            harness().settle(20'000'000);
        }
        harness().cutPower();
        std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
        std::vector<enginetest::HarnessDiskConfig> configs;
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            configs.push_back(harness().disk(i).config);
            media.push_back(harness().disk(i).releaseStore());
        }
        harness_.reset();
        enginetest::resetImageStatics();
        for (size_t i = 0; i < media.size(); ++i) harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
        boot(false, withSsd);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const enginetest::TraceLine& l : enginetest::traceLines()) {
                if (l.text.find("NvCache") != std::string::npos || l.text.find("CacheMem") != std::string::npos ||
                    l.text.find("offline") != std::string::npos || l.text.find("diskAdded") != std::string::npos || l.text.find("DBG") != std::string::npos || l.text.find("RaidDev") != std::string::npos) {
                    std::printf("TRACE %s\n", l.text.c_str());
                }
            }
        }
        MdTest::TearDown();
    }
    NvCacheManager* manager() { return static_cast<NvCacheManager*>(engine().nvCacheMgr); }
    RaidDev* accelerated() {
        for (LONG i = 0; i < engine().raidDevSlotsInUse; ++i) {
            RaidDev* v = engine().raidDevs[i];
            if (v != nullptr && std::strcmp(v->name, "Data") == 0) return v;
        }
        return nullptr;
    }
    bool cacheBound() {
        RaidDev* v = accelerated();
        return v != nullptr && v->ioPath != nullptr && (v->ioPath->layerFlags & IoPathMgr::kNvCacheBound) != 0;
    }

    struct HostIo {
        QobIoReq io{};
        std::vector<UCHAR> buffer;
        bool done = false;
        static void finished(void* self, QobIoReq*) { static_cast<HostIo*>(self)->done = true; }
    };
    // One host request through the volume's path; its status (0xFF: never
    // completed).
    UCHAR hostIo(UCHAR command, ULONG64 lba, std::vector<UCHAR>& data) {
        HostIo h;
        h.buffer = data;
        h.io.init();
        h.io.command = command;
        h.io.lba = lba;
        h.io.byteCount = static_cast<ULONG>(h.buffer.size());
        h.io.originTag = QobIoOrigin::Host;
        if (!h.buffer.empty()) h.io.setFlatBuffer(h.buffer.data(), static_cast<ULONG>(h.buffer.size()));
        h.io.finalCallback = &HostIo::finished;
        h.io.finalContext = &h;
        harness().post(QobEvent{&IoPathMgr::submitCb, accelerated()->ioPath, reinterpret_cast<ULONG_PTR>(&h.io)});
        harness().settle(20'000'000);
        if (!h.done) return 0xFF;
        data = h.buffer;
        return h.io.status;
    }
    static std::vector<UCHAR> pattern(ULONG bytes, UCHAR seed) {
        std::vector<UCHAR> p(bytes);
        for (ULONG i = 0; i < bytes; ++i) p[i] = static_cast<UCHAR>(seed + i * 7 + i / 512);
        return p;
    }
    // Writes the pattern at each LBA, then a synchronize.
    void writePatterns() {
        for (const Span& s : spans) {
            std::vector<UCHAR> data = pattern(s.bytes, s.seed);
            ASSERT_EQ(hostIo(QobIoCmd::Write, s.lba, data), kQobStatusSuccess) << "lba " << s.lba;
        }
        std::vector<UCHAR> none;
        ASSERT_EQ(hostIo(QobIoCmd::Synchronize, 0, none), kQobStatusSuccess);
    }
    void expectPatterns() {
        for (const Span& s : spans) {
            std::vector<UCHAR> data(s.bytes, 0);
            ASSERT_EQ(hostIo(QobIoCmd::Read, s.lba, data), kQobStatusSuccess) << "lba " << s.lba;
            EXPECT_EQ(data, pattern(s.bytes, s.seed)) << "lba " << s.lba;
        }
    }

    struct Span {
        ULONG64 lba;
        ULONG bytes;
        UCHAR seed;
    };
    const std::vector<Span> spans{{0, 8192, 3}, {100, 4096, 11}, {4096, 65536, 29}, {readtest::kPerMember - 16, 8192, 41}};
    USHORT mode = NvCacheModePerformance;
};

TEST_F(StartTest, ANewCacheStartsColdAndAWarmLoadAfterACleanShutdownKeepsEveryWrite) {
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->initState(), NvCacheMgrState::Operational) << (m->unavailableReason() ? m->unavailableReason() : "");
    EXPECT_EQ(m->lastLoad(), LoadKind::Cold);
    EXPECT_EQ(engine().state, EngineState::Operational) << "the manager ended readiness";
    ASSERT_TRUE(cacheBound()) << "the accelerated volume's chain carries the cache";
    writePatterns();
    expectPatterns();

    restart(true);
    m = manager();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->initState(), NvCacheMgrState::Operational) << (m->unavailableReason() ? m->unavailableReason() : "");
    EXPECT_EQ(m->lastLoad(), LoadKind::Warm);
    ASSERT_TRUE(cacheBound());
    expectPatterns();
}

TEST_F(StartTest, ADirtyMarkTheFirmwareDidNotClearFailsTheCacheAndKeepsTheVolumeOffline) {
    boot(true);
    ASSERT_EQ(manager()->initState(), NvCacheMgrState::Operational);
    writePatterns();
    // As after a power cut with dirty frames: the header says dirty and no
    // complete packed copy; no firmware replays the log before the next start.
    harness().runOnWorker([&] {
        NvCacheControlData& header = manager()->md().image();
        header.dirtyWord |= kNvcDirtyBit;
        header.layout.flags &= ~NvcLayoutFlag::PackedComplete;
    });
    runUntilPosted([&](const QobEvent& done) { manager()->md().writeCacheMdHdr(done); });
    ASSERT_EQ(posted, 1);
    restart(false);
    NvCacheManager* m = manager();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->initState(), NvCacheMgrState::Unavailable);
    EXPECT_EQ(m->lastLoad(), LoadKind::Refused);
    ASSERT_NE(m->unavailableReason(), nullptr);
    EXPECT_NE(std::string(m->unavailableReason()).find("dirty"), std::string::npos);
    EXPECT_EQ(engine().state, EngineState::Operational) << "the engine itself goes on";
    EXPECT_FALSE(cacheBound());
    std::vector<UCHAR> data(4096, 0);
    EXPECT_NE(hostIo(QobIoCmd::Read, 0, data), kQobStatusSuccess) << "never served from the volume alone";
    // The device was not trimmed or started afresh: the header still says dirty.
    const std::vector<UCHAR> header = deviceSectors(0, 2);
    ULONG word = 0;
    std::memcpy(&word, header.data() + offsetof(NvCacheControlData, dirtyWord), 4);
    EXPECT_NE(word & kNvcDirtyBit, 0u);
}

TEST_F(StartTest, AMissingCacheDriveKeepsAWriteBackVolumeOfflineAndLetsAWriteThroughOneRun) {
    struct Case {
        USHORT mode;
        bool servesReads;
    };
    const Case cases[] = {{NvCacheModePerformance, false}, {NvCacheModeSafe, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        harness_.reset();
        enginetest::resetImageStatics();
        boot(true);
        ASSERT_EQ(manager()->initState(), NvCacheMgrState::Operational);
        writePatterns();
        restart(true, false);
        ASSERT_NE(accelerated(), nullptr);
        NvCacheManager* m = manager();
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->initState(), NvCacheMgrState::Operational);
        EXPECT_NE(m->unavailableReason(), nullptr);
        EXPECT_EQ(engine().state, EngineState::Operational);
        EXPECT_FALSE(cacheBound());
        if (c.servesReads) {
            expectPatterns();
        } else {
            std::vector<UCHAR> data(4096, 0);
            EXPECT_NE(hostIo(QobIoCmd::Read, 0, data), kQobStatusSuccess);
            EXPECT_NE(enginetest::findTrace("kept offline"), nullptr);
        }
    }
}

}  // namespace
}  // namespace nvstarttest
