// The engine with its own cache manager (nothing installed by the test): a
// cache device volume on an SSD and an accelerated volume on an HDD, both
// read from metadata at start. The SSD's unflushed writes are lost at a
// power cut and the HDD's are torn, so what survives a restart is what the
// engine made durable. No pre-OS firmware runs between the boots here: what
// it would have replayed is left as the driver found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hw/firmware/PreOsCache.h"
#include "hw/firmware/PreOsCacheFormat.h"
#include "hw/firmware/PreOsDevice.h"
#include "nvcache_start/CacheEngineTest.h"
#include "raid/config/CfgArray.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcDecision.h"
#include "raid/nvcache/NvcModes.h"
#include "raid/nvcache/NvcPowerBridge.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace nvstarttest {
namespace {

using NvCacheMgrState = NvCacheManager::InitState;
using LoadKind = NvCacheManager::LoadKind;

class StartTest : public nvstarttest::CacheEngineTest {
protected:
    void boot(bool firstBoot, bool withSsd = true) {
        if (firstBoot) {
            enginetest::HarnessDiskConfig ssd;
            ssd.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
            ssd.store.powerLoss = hbxhw::media::PowerLossPolicy{1, 0, 0};
            harness().addDisk(ssd);
            enginetest::HarnessDiskConfig hdd;
            hdd.geometry = hbxhw::media::Geometry{512, readtest::kDiskSectors};
            hdd.store.powerLoss = hddPowerLoss;
            harness().addDisk(hdd);
            if (cacheMembers == 2) harness().addDisk(ssd);  // SSD-1, after the HDD
            writeArrays(mode);
        }
        harness().feature(kSwitchNvmSupport).enabled = 1;
        harness().feature(kSwitchNvcMultiFrame).enabled = compactRecords ? 1 : 0;
        harness().setRegistry("DataCacheSizeKB", 0);
        startEngine();
        if (withSsd) {
            ASSERT_NE(arrive(0, "SSD-0"), nullptr);
            if (cacheMembers == 2) ASSERT_NE(arrive(2, "SSD-1"), nullptr);
        }
        ASSERT_NE(arrive(1, "HDD-0"), nullptr);
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle(20'000'000);
    }

    void writeArrays(USHORT cacheMode) {
        TestArray ssd;
        ssd.disks.push_back(testDisk("SSD-0", readtest::kDiskSectors, 0));
        if (cacheMembers == 2) ssd.disks.push_back(testDisk("SSD-1", readtest::kDiskSectors, 2 << 8));
        MpbMapRecord cacheMap = testMap(0, static_cast<UCHAR>(cacheMembers), 128,
                                        nvmdtest::kCacheVolumeSectors / cacheMembers);
        MpbRaidDevRecord cacheDev = testDev("NvcDev", nvmdtest::kCacheVolumeSectors, cacheMap);
        cacheDev.status |= MpbDev::StatusNvCacheVolume;
        ssd.devs.push_back(cacheDev);
        const std::vector<UCHAR> ssdImage = image(ssd, readtest::ImageLineage{nvmdtest::kSsdFamily, 1});
        writeImage(0, ssdImage);
        if (cacheMembers == 2) writeImage(2, ssdImage);
        TestArray hdd;
        hdd.disks.push_back(testDisk("HDD-0", readtest::kDiskSectors, 1 << 8));
        MpbRaidDevRecord data = testDev("Data", readtest::kPerMember, testMap(0, 1, 128, readtest::kPerMember));
        data.cacheMode = static_cast<UCHAR>(cacheMode);
        hdd.devs.push_back(data);
        writeImage(1, image(hdd, readtest::ImageLineage{nvmdtest::kHddFamily, 1}));
    }

    // A restart on the same media: after a clean shutdown (the engine stops
    // its volumes first) or a power cut.
    void restart(bool clean, bool withSsd = true, const std::function<void()>& whilePoweredOff = {}) {
        powerOffOntoSameMedia(clean);
        if (whilePoweredOff) whilePoweredOff();
        boot(false, withSsd);
    }

    void TearDown() override {
        EXPECT_FALSE(aborted()) << "no engine check failed";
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
    // The driver's first minute over: background cleaning may run.
    void endBootWindow() {
        harness().runOnWorker([&] { manager()->endBootCaching(); });
    }
    bool cacheBound() {
        RaidDev* v = accelerated();
        return v != nullptr && v->ioPath != nullptr && (v->ioPath->layerFlags & IoPathMgr::kNvCacheBound) != 0;
    }

    // A frame of a Host PRB made to hold `segment` whole and dirty, as a
    // cached write leaves it; its number.
    // Idle cleaning waits for a cache that has filled and for a clean area
    // the power-savings side is not expanding. The harness's cache is too
    // small to promote into and starts with an empty clean area, so it is
    // brought where a used cache stands: a host read lets the classifier
    // see that no frame is wholly invalid (clearing the fill bit), and one
    // clean PRB of cached segments joins the clean area, above the marks a
    // cache this small gets. Call before dirtying frames.
    // Takes a frame off the dirty count as a finished destage would.
    void markFrameClean(ULONG frameNumber) {
        NvCacheManager* m = manager();
        harness().runOnWorker([&] {
            NvCacheFrameHdr* frame = m->frameHdr(frameNumber);
            frame->setDirty(false);
            m->recountPrbDirty(m->prbOf(frame));
        });
    }
    // Ticks (at most `ticks`) until the header's dirty mark and every dirty
    // frame are gone; whether they went.
    bool tickUntilClean(int ticks) {
        NvCacheManager* m = manager();
        bool clean = false;
        for (int i = 0; i < ticks && !clean; ++i) {
            harness().runOnWorker([&] { m->tick(); });
            harness().settle(200'000);
            harness().runOnWorker(
                [&] { clean = (m->md().image().dirtyWord & kNvcDirtyBit) == 0 && m->dirtySegments() == 0; });
        }
        return clean;
    }
    static constexpr ULONG kCleanPrbFirstSegment = 128;
    void bringToAFilledCache() {
        std::vector<UCHAR> read(4096);
        ASSERT_EQ(hostIo(QobIoCmd::Read, 1024, read),
                  kQobStatusSuccess);
        NvCacheManager* m = manager();
        harness().runOnWorker([&] {
            EXPECT_EQ(m->md().image().fillWord & NvcFillBit::MayCacheFreely, 0u) << "the classifier saw a full cache";
            NvcPrbDesc* prb = m->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            ASSERT_TRUE(m->movePrbToMru(NvHostIoLruList, prb));
            NvCacheFrameHdr* first = m->firstFrameOf(prb);
            ULONG segment = kCleanPrbFirstSegment;
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i, ++segment) {
                while (m->frameHdrSet.lookup(segment) != nullptr) ++segment;
                m->frameHdrSet.remove(&first[i]);  // out from under its free key
                first[i].segment = segment;
                first[i].setFrameType(NvHostIoLruList);
                first[i].setInvalidMask(0);
                ASSERT_TRUE(m->frameHdrSet.insert(&first[i]));
            }
            m->recountPrbDirty(prb);
            ULONG queued = 0;
            ASSERT_TRUE(m->incCleanAreaOnePrb(queued, nullptr));
            EXPECT_EQ(queued, 0u);
            EXPECT_FALSE(m->powerSavings()->cleanAreaExpanding()) << "the clean area is above its marks";
        });
    }

    ULONG dirtyFrame(ULONG segment, ULONG list = NvHostIoLruList) {
        NvCacheManager* m = manager();
        ULONG number = 0;
        harness().runOnWorker([&] {
            NvcPrbDesc* prb = m->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            ASSERT_TRUE(m->movePrbToMru(list, prb));
            NvCacheFrameHdr* frame = m->firstFrameOf(prb);
            number = m->frameNumber(frame);
            frame->segment = segment;
            frame->setFrameType(list);
            frame->setInvalidMask(0);
            frame->setDirty(true);
            ASSERT_TRUE(m->frameHdrSet.insert(frame));
            m->recountPrbDirty(prb);
        });
        return number;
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
    // The platform's "NVC MULTI FRAME" feature switch, from which the engine
    // takes its compact delta-log records.
    static constexpr ULONG kSwitchNvcMultiFrame = 50;
    bool compactRecords = false;
    // Drives of the cache device volume: one (SSD-0) or a RAID 0 of two
    // (SSD-0 and SSD-1, the third disk), whose I/O takes the volume's own path.
    ULONG cacheMembers = 1;
    // What the HDD's volatile cache does with unflushed writes at a power cut.
    hbxhw::media::PowerLossPolicy hddPowerLoss{0, 1, 0};

    // A store of the HDD's array, as any configuration change makes one.
    void storeHddArray() {
        harness().runOnWorker([&] {
            RaidDev* v = accelerated();
            ASSERT_NE(v, nullptr);
            ASSERT_NE(v->array, nullptr);
            ASSERT_NE(v->array->mpbMgr, nullptr);
            v->array->mpbMgr->storeMpbAfter(QobEvent{}, kMpbStoreConfigChange);
        });
        harness().settle(20'000'000);
    }
    NvCacheModeMgr* modes() { return manager()->modeMgr(); }

    // Segment `segment` written back: `newer` only in its cache frame, marked
    // dirty in the header, and `older` on the HDD.
    void dirtySegmentOnlyInTheCache(ULONG segment, const std::vector<UCHAR>& newer, const std::vector<UCHAR>& older) {
        harness().disk(1).store().write(ULONG64{segment} * kNvcSectorsPerFrame, kNvcSectorsPerFrame, older);
        harness().disk(1).store().flush();
        const ULONG frameNumber = dirtyFrame(segment);
        putDeviceSectors(manager()->md().image().layout.firstFrameNba + ULONG64{frameNumber} * kNvcSectorsPerFrame,
                         newer);
        runUntilPosted([&](const QobEvent& done) { manager()->md().markCacheDirty(done); });
    }
    static constexpr ULONG kOnlyCachedSegment = 700;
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

// Records of `type` in the delta log's current generation on the cache device.
ULONG logRecordsOfType(hbxhw::firmware::preos::SectorDevice& device, UCHAR type) {
    namespace preos = hbxhw::firmware::preos;
    const auto header = preos::readHeader(device);
    const auto layout = header ? preos::checkLayout(*header, device.sectors(), nullptr) : std::nullopt;
    if (!layout) return ~0u;
    static const ULONG kSizes[] = {12, 8, 8, 16, 12, 8, 8, 12};
    ULONG found = 0;
    std::vector<uint8_t> block(512);
    for (ULONG k = 0; k < layout->logSectors; ++k) {
        const uint64_t nba = layout->logNba + (layout->generationStart - layout->logNba + k) % layout->logSectors;
        if (!device.read(nba, 1, block.data())) return ~0u;
        ULONG gen, gen2, records;
        std::memcpy(&gen, &block[0], 4);
        std::memcpy(&gen2, &block[508], 4);
        std::memcpy(&records, &block[4], 4);
        if (gen != layout->generation || gen2 != gen) break;
        for (ULONG at = 12, i = 0; i < records && at < 508 && block[at] < 8; ++i) {
            if (block[at] == type) ++found;
            at += kSizes[block[at]];
        }
    }
    return found;
}

// A write that hits a run of consecutive frames in Performance mode, then a
// power cut before any save: the pre-OS firmware replays the log and the
// restarted cache holds every block of the run, every frame dirty with the
// mask it had. With compact records on, a run whose frames a replay of one
// record gives back as they stand is that one record; a run starting inside a
// wholly valid first frame is not (the record would make the sectors before
// the start invalid), nor is any run with compact records off: those are
// recorded frame by frame.
TEST_F(StartTest, AHitWriteRunSurvivesAPowerCutInOneCompactRecordOrFrameByFrame) {
    namespace preos = hbxhw::firmware::preos;
    struct Case {
        const char* what;
        bool compact;
        ULONG startSector;  // within the run's first frame
        ULONG compactRecords;
    };
    const Case cases[] = {
        {"compact records on", true, 0, 1},
        {"compact records on, the run starts inside a valid frame", true, 3, 0},
        {"compact records off", false, 0, 0},
    };
    constexpr ULONG64 kRunLba = 4096;  // segments 256.., 4 frames
    constexpr ULONG kRunFrames = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        compactRecords = c.compact;
        boot(true);
        ASSERT_TRUE(cacheBound());
        // The run's segments cached, clean and wholly valid in consecutive
        // frames, their data on the SSD and on the HDD.
        std::vector<UCHAR> older = pattern(kRunFrames * kNvcFrameBytes, 5);
        std::vector<UCHAR> none;
        std::vector<ULONG> frames;
        NvCacheManager* cache = manager();
        harness().runOnWorker([&] {
            NvcPrbDesc* prb = cache->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            ASSERT_TRUE(cache->movePrbToMru(NvHostIoLruList, prb));
            NvCacheFrameHdr* first = cache->firstFrameOf(prb);
            for (ULONG i = 0; i < kRunFrames; ++i) {
                cache->frameHdrSet.remove(&first[i]);
                first[i].segment = static_cast<ULONG>(kRunLba / 16) + i;
                first[i].setFrameType(NvHostIoLruList);
                first[i].setInvalidMask(0);
                ASSERT_TRUE(cache->frameHdrSet.insert(&first[i]));
                frames.push_back(cache->frameNumber(&first[i]));
            }
            cache->recountPrbDirty(prb);
        });
        ASSERT_EQ(frames.size(), kRunFrames);
        putDeviceSectors(cache->md().image().layout.firstFrameNba + ULONG64{frames[0]} * kNvcSectorsPerFrame, older);
        harness().disk(1).store().write(kRunLba, kRunFrames * kNvcSectorsPerFrame, older);
        harness().disk(1).store().flush();
        harness().disk(0).store().flush();
        preos::StoreDevice before(harness().disk(0).store());
        const ULONG compactBefore = logRecordsOfType(before, 3);

        // The hit run, flushed by the host, then the power cut.
        const ULONG64 lba = kRunLba + c.startSector;
        std::vector<UCHAR> newer = pattern(kRunFrames * kNvcFrameBytes - 512 * c.startSector, 77);
        ASSERT_EQ(hostIo(QobIoCmd::Write, lba, newer), kQobStatusSuccess);
        ASSERT_EQ(hostIo(QobIoCmd::Synchronize, 0, none), kQobStatusSuccess);
        EXPECT_EQ(logRecordsOfType(before, 3) - compactBefore, c.compactRecords);

        bool replayed = false;
        std::vector<preos::PackedEntry> entries;
        restart(false, true, [&] {
            preos::StoreDevice device(harness().disk(0).store());
            preos::CacheFirmware firmware(device);
            ASSERT_TRUE(firmware.powerOn()) << firmware.report().problem;
            replayed = firmware.report().replayed;
            const auto header = preos::readHeader(device);
            const auto layout = header ? preos::checkLayout(*header, device.sectors(), nullptr) : std::nullopt;
            ASSERT_TRUE(layout.has_value());
            const auto copy = preos::readPackedCopy(device, layout->namedCopy, layout->frames);
            ASSERT_TRUE(copy.has_value());
            entries = *copy;
        });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(replayed) << "the firmware replayed the log";
        ASSERT_GE(entries.size(), frames.back() + 1);
        for (ULONG i = 0; i < kRunFrames; ++i) {
            const preos::PackedEntry& e = entries[frames[i]];
            EXPECT_EQ(e.segment, kRunLba / 16 + i) << "frame " << i;
            EXPECT_EQ(e.invalidMask, 0) << "frame " << i << " wholly valid";
            EXPECT_NE(e.state & preos::PackedEntry::kDirty, 0) << "frame " << i << " dirty";
        }
        NvCacheManager* m = manager();
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->initState(), NvCacheMgrState::Operational) << (m->unavailableReason() ? m->unavailableReason() : "");
        // Loaded with the run's frames dirty (the boot's cleaning may have
        // destaged them since: then the HDD holds their blocks).
        bool loadedDirty = false;
        for (const enginetest::TraceLine& l : enginetest::traceLines()) {
            if (l.text.find("loaded (warm)") != std::string::npos &&
                l.text.find(", " + std::to_string(kRunFrames) + " dirty") != std::string::npos) {
                loadedDirty = true;
            }
        }
        EXPECT_TRUE(loadedDirty) << "a warm load with the run's frames dirty";
        harness().runOnWorker([&] {
            for (ULONG i = 0; i < kRunFrames; ++i) {
                const NvCacheFrameHdr* f = m->frameHdrSet.lookup(static_cast<ULONG>(kRunLba / 16) + i);
                ASSERT_NE(f, nullptr) << "frame " << i;
                EXPECT_EQ(m->frameNumber(f), frames[i]);
                EXPECT_EQ(f->invalidMask(), 0u) << "frame " << i;
            }
        });
        std::vector<UCHAR> expected = older;
        std::memcpy(expected.data() + 512 * c.startSector, newer.data(), newer.size());
        std::vector<UCHAR> read(expected.size(), 0);
        ASSERT_EQ(hostIo(QobIoCmd::Read, kRunLba, read), kQobStatusSuccess);
        EXPECT_TRUE(read == expected) << "every block of the run";
    }
}

// A cache device volume striped over two drives takes its metadata I/O
// through its own I/O path, which the shutdown suspend also stops: the save
// at the accelerated volume's stop must still reach the drives, so that the
// next start loads warm and serves every block.
TEST_F(StartTest, ACacheOnTwoDrivesSavesAtShutdownAndLoadsWarm) {
    cacheMembers = 2;
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational) << (m->unavailableReason() ? m->unavailableReason() : "");
    EXPECT_EQ(m->lastLoad(), LoadKind::Cold);
    ASSERT_TRUE(cacheBound());
    writePatterns();
    expectPatterns();

    engine().suspendReason = 3;
    harness().post(QobEvent{&RaidQob::suspendEvent, &engine(), 0});
    harness().settle(20'000'000);
    EXPECT_EQ(engine().suspended, 1) << "the shutdown suspend ended";
    restart(false);
    m = manager();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->initState(), NvCacheMgrState::Operational) << (m->unavailableReason() ? m->unavailableReason() : "");
    EXPECT_EQ(m->lastLoad(), LoadKind::Warm) << "the stop saved the metadata";
    ASSERT_TRUE(cacheBound());
    expectPatterns();
}

TEST_F(StartTest, ADirtyMarkTheFirmwareDidNotClearFailsTheCacheAndKeepsTheVolumeOffline) {
    struct Case {
        const char* what;
        bool throughTheMarking;  // the manager's own marking, or the header's words set directly
    };
    const Case cases[] = {{"a dirty frame marked by the cache", true}, {"a header left dirty without its packed copy", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.reset();
        enginetest::resetImageStatics();
        boot(true);
        ASSERT_EQ(manager()->initState(), NvCacheMgrState::Operational);
        writePatterns();
        if (c.throughTheMarking) {
            dirtyFrame(9);
            runUntilPosted([&](const QobEvent& done) { manager()->md().markCacheDirty(done); });
        } else {
            harness().runOnWorker([&] {
                NvCacheControlData& header = manager()->md().image();
                header.dirtyWord |= kNvcDirtyBit;
                header.layout.flags &= ~NvcLayoutFlag::PackedComplete;
            });
            runUntilPosted([&](const QobEvent& done) { manager()->md().writeCacheMdHdr(done); });
        }
        ASSERT_EQ(posted, 1);
        // A power cut; no firmware replays the log before the next start.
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
        EXPECT_FALSE(cacheBound());
        if (c.servesReads) {
            expectPatterns();
            continue;
        }
        EXPECT_EQ(m->heldVolume(), accelerated());
        std::vector<UCHAR> data(4096, 0);
        EXPECT_NE(hostIo(QobIoCmd::Read, 0, data), kQobStatusSuccess);
        std::vector<UCHAR> stale = pattern(4096, 99);
        EXPECT_NE(hostIo(QobIoCmd::Write, 0, stale), kQobStatusSuccess) << "nothing is written under the cache";
        EXPECT_NE(enginetest::findTrace("kept offline"), nullptr);
        // The hold is this run's: a store of the volume's array meanwhile
        // records nothing of it, and the drive's return brings the volume
        // back with what only the cache held.
        storeHddArray();
        restart(true, true);
        m = manager();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->initState(), NvCacheMgrState::Operational) << (m->unavailableReason() ? m->unavailableReason() : "");
        EXPECT_EQ(m->heldVolume(), nullptr);
        ASSERT_TRUE(cacheBound());
        expectPatterns();
    }
}

// The cache drive goes while requests run on the volume. Every request
// completes once; a read answers with what was written or fails, never with
// the volume's older blocks; the cache is given up on the next tick and a
// write-back cache whose dirty frames are gone fails the volume, while a
// write-through one leaves it serving everything from the HDD.
TEST_F(StartTest, ACacheDriveLostWhileTheVolumeRunsIsGivenUpWithoutServingOlderBlocks) {
    struct Case {
        USHORT mode;
        short endMode;
        bool servesReads;  // false: a dirty segment was only in the cache
    };
    const Case cases[] = {{NvCacheModePerformance, NvCacheModeHasFailed, false}, {NvCacheModeSafe, NvCacheModeOff, true}};
    const std::vector<UCHAR> newer = pattern(kNvcSectorsPerFrame * 512, 61);
    const std::vector<UCHAR> older = pattern(kNvcSectorsPerFrame * 512, 62);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        harness_.reset();
        enginetest::resetImageStatics();
        boot(true);
        ASSERT_EQ(manager()->initState(), NvCacheMgrState::Operational);
        ASSERT_TRUE(cacheBound());
        writePatterns();
        restart(true);
        ASSERT_EQ(manager()->lastLoad(), LoadKind::Warm);
        ASSERT_TRUE(cacheBound());
        // A dirty frame no write of this run counted, as a load leaves one.
        if (!c.servesReads) dirtySegmentOnlyInTheCache(kOnlyCachedSegment, newer, older);
        NvCacheManager* m = manager();

        struct InFlight {
            QobIoReq io{};
            std::vector<UCHAR> buffer;
            std::vector<UCHAR> expected;
            int completions = 0;
            static void finished(void* self, QobIoReq*) { ++static_cast<InFlight*>(self)->completions; }
        };
        std::vector<std::unique_ptr<InFlight>> ios;
        auto submit = [&](UCHAR command, ULONG64 lba, std::vector<UCHAR> data, std::vector<UCHAR> expected) {
            auto h = std::make_unique<InFlight>();
            h->buffer = std::move(data);
            h->expected = std::move(expected);
            h->io.init();
            h->io.command = command;
            h->io.lba = lba;
            h->io.byteCount = static_cast<ULONG>(h->buffer.size());
            h->io.originTag = QobIoOrigin::Host;
            h->io.setFlatBuffer(h->buffer.data(), static_cast<ULONG>(h->buffer.size()));
            h->io.finalCallback = &InFlight::finished;
            h->io.finalContext = h.get();
            harness().post(QobEvent{&IoPathMgr::submitCb, accelerated()->ioPath, reinterpret_cast<ULONG_PTR>(&h->io)});
            ios.push_back(std::move(h));
        };
        for (const Span& sp : spans) submit(QobIoCmd::Read, sp.lba, std::vector<UCHAR>(sp.bytes, 0), pattern(sp.bytes, sp.seed));
        if (!c.servesReads) submit(QobIoCmd::Read, ULONG64{kOnlyCachedSegment} * kNvcSectorsPerFrame, older, newer);
        submit(QobIoCmd::Write, 8192, pattern(16384, 55), {});
        // The drive is pulled with those requests queued or running.
        harness().disk(0).powered = false;
        harness().disk(0).store().setPresent(false);
        harness().runOnWorker([&] { engine().diskRemoved(harness().disk(0).handle(), [](void*) {}); });
        harness().settle(20'000'000);
        for (int i = 0; i < 3; ++i) {
            harness().runOnWorker([&] { m->tick(); });
            harness().settle(20'000'000);
        }
        for (const auto& h : ios) {
            EXPECT_EQ(h->completions, 1) << "lba " << h->io.lba;
            if (h->io.command == QobIoCmd::Read && h->io.status == kQobStatusSuccess) {
                EXPECT_EQ(h->buffer, h->expected) << "lba " << h->io.lba << ": a read served older blocks";
            }
        }
        EXPECT_TRUE(m->cacheDeviceGivenUp());
        ASSERT_NE(modes(), nullptr);
        EXPECT_EQ(modes()->mode(), c.endMode);
        if (c.servesReads) {
            expectPatterns();
        } else {
            std::vector<UCHAR> data(older.size(), 0);
            EXPECT_NE(hostIo(QobIoCmd::Read, ULONG64{kOnlyCachedSegment} * kNvcSectorsPerFrame, data), kQobStatusSuccess)
                << "the volume holds older blocks of a segment only the lost cache had";
            EXPECT_NE(data, older);
        }
    }
}

// A dirty frame outside the Host list (here a boot-list frame, which idle
// cleaning does not destage) keeps the header's dirty mark however long the
// volume idles: a clean mark would let the next start drop its data.
TEST_F(StartTest, ADirtyFrameOfAnotherListKeepsTheHeaderDirty) {
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    const ULONG number = dirtyFrame(kOnlyCachedSegment, NvBootLruList);
    // The PRB dirty counts are kept for Host PRBs only, as a write job
    // dirtying a boot frame leaves them.
    harness().runOnWorker([&] { m->prbOf(m->frameHdr(number))->setDirtyFrames(0); });
    runUntilPosted([&](const QobEvent& done) { m->md().markCacheDirty(done); });
    for (int i = 0; i < 30; ++i) {
        harness().runOnWorker([&] { m->tick(); });
        harness().settle(200'000);
    }
    harness().runOnWorker([&] { EXPECT_NE(m->md().image().dirtyWord & kNvcDirtyBit, 0u); });
    const std::vector<UCHAR> header = deviceSectors(0, 2);
    ULONG word = 0;
    std::memcpy(&word, header.data() + offsetof(NvCacheControlData, dirtyWord), 4);
    EXPECT_NE(word & kNvcDirtyBit, 0u) << "the device's header still says dirty";
}

// Forgetting the cache's metadata (the reset before its device is dissolved)
// is refused while any frame is dirty, whatever the layer's mode says; a
// clean cache turned off is reset, and the next start finds it empty.
TEST_F(StartTest, TheResetRefusesACacheWithDirtyFramesAndEmptiesACleanOne) {
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    harness().runOnWorker([&] { modes()->resumeAt(NvCacheModeOff); });
    const ULONG number = dirtyFrame(kOnlyCachedSegment);
    bool taken = true;
    harness().runOnWorker([&] { taken = m->resetMetadata(QobEvent{}); });
    EXPECT_FALSE(taken) << "a dirty frame is the only copy of its data";
    markFrameClean(number);
    runUntilPosted([&](const QobEvent& done) { EXPECT_TRUE(m->resetMetadata(done)); });
    EXPECT_EQ(posted, 1) << "the reset ends once the header is written";
}

// The header's clean mark is written only after the destaged frames are on
// the HDD's media: a power cut right after it, with the HDD dropping what it
// had not flushed, loses nothing.
TEST_F(StartTest, TheHeaderIsMarkedCleanOnlyAfterTheDestagedFramesAreFlushed) {
    hddPowerLoss = hbxhw::media::PowerLossPolicy{1, 0, 0};
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    endBootWindow();
    bringToAFilledCache();
    const std::vector<UCHAR> newer = pattern(kNvcSectorsPerFrame * 512, 71);
    dirtySegmentOnlyInTheCache(kOnlyCachedSegment, newer, pattern(kNvcSectorsPerFrame * 512, 72));
    harness().runOnWorker([&] { ASSERT_EQ(m->dirtySegments(), 1u); });
    ASSERT_TRUE(tickUntilClean(60)) << "idle ticks destage everything and clear the mark";
    restart(false);
    std::vector<UCHAR> data(newer.size(), 0);
    ASSERT_EQ(hostIo(QobIoCmd::Read, ULONG64{kOnlyCachedSegment} * kNvcSectorsPerFrame, data), kQobStatusSuccess);
    EXPECT_EQ(data, newer) << "the destaged segment survived the power cut";
}

// The engine's tick reaches the manager: once the volume has been idle for
// its tier's ticks, dirty frames are destaged through the real frame jobs to
// the HDD, and a busy volume is left alone.
TEST_F(StartTest, IdleTicksDestageDirtyFramesAndABusyVolumeIsNotCleaned) {
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    ASSERT_TRUE(cacheBound());
    endBootWindow();
    bringToAFilledCache();
    constexpr ULONG kSegment = 5;
    const std::vector<UCHAR> data = pattern(kNvcSectorsPerFrame * 512, 77);
    const ULONG frameNumber = dirtyFrame(kSegment);
    putDeviceSectors(manager()->md().image().layout.firstFrameNba + frameNumber * kNvcSectorsPerFrame, data);
    ASSERT_EQ(m->frameCounts().dirtyBadFrames, 0u);

    auto ticks = [&](int n, bool busy) {
        for (int i = 0; i < n; ++i) {
            // Two host reads a tick are beyond the lowest tier's allowance.
            for (int r = 0; busy && r < 2; ++r) {
                std::vector<UCHAR> read(4096);
                // (A short run: the engine's own once-a-second tick must not
                // see the idle stretch a long one would make.)
                EXPECT_EQ(hostIo(QobIoCmd::Read, 1024 + 8 * r, read, 100'000), kQobStatusSuccess);
            }
            harness().runOnWorker([&] { m->tick(); });
            harness().settle(100'000);
        }
    };
    ticks(10, true);
    harness().runOnWorker([&] { EXPECT_EQ(m->dirtySegments(), 1u) << "a busy volume is not cleaned"; });
    // A throttling thermal zone holds cleaning back as the engine hears of it.
    harness().post(QobEvent{&RaidQob::thermalThrottleChanged, &engine(), 1});
    ticks(10, false);
    harness().runOnWorker([&] { EXPECT_EQ(m->dirtySegments(), 1u) << "no cleaning while throttled"; });
    harness().post(QobEvent{&RaidQob::thermalThrottleChanged, &engine(), 0});
    ticks(10, false);
    harness().runOnWorker([&] { EXPECT_EQ(m->dirtySegments(), 0u); });
    EXPECT_EQ(m->idleCleansOutstanding(), 0);
    std::vector<UCHAR> onHdd(data.size());
    harness().disk(1).store().read(kSegment * kNvcSectorsPerFrame, kNvcSectorsPerFrame, onHdd);
    EXPECT_EQ(onHdd, data) << "the frame's sectors reached the backing volume";
}

// Idle cleaning reaches every cached list: a dirty frame a boot-window or
// high-priority request left is destaged as a Host frame is, and the header's
// mark clears once nothing but the pinned segment-0 frame is dirty. Pinned
// frames stay dirty in Performance.
TEST_F(StartTest, IdleTicksDestageTheDirtyFramesOfEveryList) {
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    ASSERT_TRUE(cacheBound());
    endBootWindow();
    bringToAFilledCache();
    struct Case {
        ULONG list;
        ULONG segment;
        bool destaged;
    };
    const Case cases[] = {
        {NvBootLruList, 40, true},
        {NvHiPriLruList, 41, true},
        {NvOromLruList, 42, true},
        {NvHostIoLruList, 43, true},
        {NvPinned, 44, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const std::vector<UCHAR> data = pattern(kNvcSectorsPerFrame * 512, static_cast<UCHAR>(c.segment));
        const ULONG frameNumber = dirtyFrame(c.segment, c.list);
        putDeviceSectors(m->md().image().layout.firstFrameNba + ULONG64{frameNumber} * kNvcSectorsPerFrame, data);
        runUntilPosted([&](const QobEvent& done) { m->md().markCacheDirty(done); });
        for (int i = 0; i < 12; ++i) {
            harness().runOnWorker([&] { m->tick(); });
            harness().settle(100'000);
        }
        harness().runOnWorker([&] {
            EXPECT_EQ(m->frameHdr(frameNumber)->dirty(), !c.destaged);
            EXPECT_EQ(m->idleCleansOutstanding(), 0);
        });
        std::vector<UCHAR> onHdd(data.size());
        harness().disk(1).store().read(ULONG64{c.segment} * kNvcSectorsPerFrame, kNvcSectorsPerFrame, onHdd);
        EXPECT_EQ(onHdd == data, c.destaged) << "the frame's sectors reached the backing volume";
        if (!c.destaged) {
            // Off the table again, so the header may clear below.
            markFrameClean(frameNumber);
        }
    }
    EXPECT_TRUE(tickUntilClean(30)) << "with every list destaged the header's mark clears";
}

// A removal while the cache is busy: an idle destage of a Boot or HiPri frame
// in flight, or a write-back write whose cache write still waits for the
// header's dirty mark (the first write after the mark was cleared). The
// accelerated volume's quiesce flushes the cache, which needs the
// cache-device volume; the suspend ends once, every request completes, and
// a warm restart serves the written data.
// No idle pass runs in the boot-caching phase, nor once the engine suspends
// for shutdown or removal: the volumes are about to stop under it. The
// shutdown window opens and the boot-time caching ends with it.
TEST_F(StartTest, NoIdlePassStartsOnceAShutdownSuspendBegan) {
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    const ULONG frameNumber = dirtyFrame(50, NvBootLruList);
    runUntilPosted([&](const QobEvent& done) { m->md().markCacheDirty(done); });
    // Within the boot-caching phase nothing is cleaned either: what the boot
    // wrote is read again soon.
    for (int i = 0; i < 12; ++i) {
        harness().runOnWorker([&] { m->tick(); });
        harness().settle(100'000);
    }
    harness().runOnWorker([&] {
        EXPECT_FALSE(m->bootCachingOver());
        EXPECT_TRUE(m->frameHdr(frameNumber)->dirty());
        m->shutdownSuspendBegins();
        EXPECT_TRUE(m->shuttingDown());
        EXPECT_TRUE(m->bootCachingOver());
        EXPECT_TRUE(m->classify.shutdownWindowOpen);
    });
    for (int i = 0; i < 12; ++i) {
        harness().runOnWorker([&] {
            m->tick();
            EXPECT_EQ(m->idleCleansOutstanding(), 0);
        });
        harness().settle(100'000);
    }
    harness().runOnWorker([&] {
        EXPECT_TRUE(m->frameHdr(frameNumber)->dirty());
        EXPECT_NE(m->md().image().dirtyWord & kNvcDirtyBit, 0u);
    });
}

// The port layer's classifier as the boot window sees it: every host request
// carries the boot-window flag. The hints the decision traces are kept.
std::vector<ULONG> gHints;
ULONG bootWindowClassifier(Raidport*, SCSI_REQUEST_BLOCK*) { return NvcClassFlag::BootWindow; }
void keepHint(const QobIoReq*, ULONG raw) { gHints.push_back(raw); }

// The load sets the boot-caching budget from the frame count: boot-window
// requests are cached at high priority until their sectors pass it, the one
// that passes it is still cached and ends the phase, once, and the next is
// classified as any other. The minute's end does not end it again.
TEST_F(StartTest, BootWindowRequestsAreCachedHighUntilTheBudgetIsSpent) {
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    harness().runOnWorker([&] {
        EXPECT_EQ(m->classify.bootBudget, LruManager::bootBudgetSectors(m->usableFrames));
        EXPECT_FALSE(m->bootCachingOver());
    });
    const host::Services* saved = host::installedServices();
    ASSERT_NE(saved, nullptr);
    host::Services services = *saved;
    services.classifyRequest = &bootWindowClassifier;
    services.traceCachePolicyHint = &keepHint;
    host::installServices(&services);
    gHints.clear();
    auto write = [&](ULONG64 lba, ULONG bytes) {
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        HostIo h;
        h.buffer = pattern(bytes, static_cast<UCHAR>(lba));
        h.io.init();
        h.io.command = QobIoCmd::Write;
        h.io.lba = lba;
        h.io.byteCount = bytes;
        h.io.originTag = QobIoOrigin::Host;
        h.io.hostRequest = &srb;
        h.io.setFlatBuffer(h.buffer.data(), bytes);
        h.io.finalCallback = &HostIo::finished;
        h.io.finalContext = &h;
        harness().post(QobEvent{&IoPathMgr::submitCb, accelerated()->ioPath, reinterpret_cast<ULONG_PTR>(&h.io)});
        harness().settle(20'000'000);
        EXPECT_TRUE(h.done) << lba;
    };
    auto ends = [] {
        int n = 0;
        for (const enginetest::TraceLine& l : enginetest::traceLines()) {
            if (l.text.find("NvCacheMgr::endBootCaching") != std::string::npos) ++n;
        }
        return n;
    };
    for (ULONG i = 0; i < 3; ++i) write(2048 + 64 * i, 4096);
    EXPECT_EQ(gHints, (std::vector<ULONG>{NvcHint::BootWrite, NvcHint::BootWrite, NvcHint::BootWrite}));
    harness().runOnWorker([&] {
        EXPECT_FALSE(m->bootCachingOver()) << "24 sectors are far below the budget";
        EXPECT_EQ(m->classify.bootSectors, 24u);
        // Close to the budget, as a long boot leaves it.
        m->classify.bootSectors = m->classify.bootBudget - 8;
    });
    gHints.clear();
    write(4096, 8192);  // passes the budget by 8 sectors: still boot caching
    write(4160, 4096);  // after the phase: no boot hint
    ASSERT_FALSE(gHints.empty());
    EXPECT_EQ(gHints[0], NvcHint::BootWrite);
    EXPECT_EQ(std::count(gHints.begin(), gHints.end(), NvcHint::BootWrite), 1);
    harness().runOnWorker([&] { EXPECT_TRUE(m->bootCachingOver()); });
    EXPECT_EQ(ends(), 1);
    for (int i = 0; i < 61; ++i) harness().runOnWorker([&] { m->tick(); });
    EXPECT_EQ(ends(), 1) << "the phase ends once";
    host::installServices(saved);
}

struct RemovalCase {
    const char* name;
    ULONG list;  // the cached frame's list
    bool write;
};

class RemovalTest : public StartTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, EndsOnceWhileCacheJobsStillNeedTheCacheDevice) {
    const RemovalCase& c = GetParam();
    boot(true);
    NvCacheManager* m = manager();
    ASSERT_EQ(m->initState(), NvCacheMgrState::Operational);
    ASSERT_TRUE(cacheBound());
    endBootWindow();
    bringToAFilledCache();
    constexpr ULONG kSegment = 60;
    const std::vector<UCHAR> data = pattern(kNvcSectorsPerFrame * 512, 91);
    const ULONG frameNumber = dirtyFrame(kSegment, c.list);
    const ULONG64 frameNba = m->md().image().layout.firstFrameNba + ULONG64{frameNumber} * kNvcSectorsPerFrame;
    if (!c.write) {
        putDeviceSectors(frameNba, data);
        runUntilPosted([&](const QobEvent& done) { m->md().markCacheDirty(done); });
    } else {
        // A clean cached segment the write hits: its cache write is a
        // write-back one.
        markFrameClean(frameNumber);
        // Quiet ticks clear the header's mark: the write must set it again.
        ASSERT_TRUE(tickUntilClean(30));
    }
    HostIo h;
    h.buffer = data;
    h.io.init();
    h.io.command = QobIoCmd::Write;
    h.io.lba = ULONG64{kSegment} * kNvcSectorsPerFrame;
    h.io.byteCount = static_cast<ULONG>(h.buffer.size());
    h.io.originTag = QobIoOrigin::Host;
    h.io.setFlatBuffer(h.buffer.data(), static_cast<ULONG>(h.buffer.size()));
    h.io.finalCallback = &HostIo::finished;
    h.io.finalContext = &h;
    int replies = 0;
    struct Reply {
        static void done(void* count, ULONG_PTR) { ++*static_cast<int*>(count); }
    };
    // A slow HDD (its flushes take long, as a spinning drive's do) keeps the
    // header's dirty mark, which stores the HDD's array first, in flight
    // while the removal's array locks go out.
    harness().disk(1).config.minDelay100ns = 2'000'000;
    harness().disk(1).config.maxDelay100ns = 2'000'000;
    bool started = false;
    for (int i = 0; i < 12 && !started; ++i) {
        harness().runOnWorker([&] {
            if (c.write) {
                accelerated()->ioPath->submit(&h.io);
                started = true;
            } else {
                m->tick();
                started = m->idleCleansOutstanding() != 0;
            }
            if (!started) return;
            // The removal arrives while the job still needs the cache device.
            engine().suspendReason = 4;
            engine().suspend(QobEvent{&Reply::done, &replies, 0});
        });
        if (!started) harness().settle(100'000);
    }
    ASSERT_TRUE(started);
    harness().settle(200'000'000);
    harness().disk(1).config.minDelay100ns = 1000;
    harness().disk(1).config.maxDelay100ns = 5000;
    EXPECT_EQ(replies, 1) << "the suspend ends, once";
    EXPECT_EQ(engine().suspended, 1);
    EXPECT_EQ(m->idleCleansOutstanding(), 0);
    if (HasFailure()) return;
    if (!c.write) {
        std::vector<UCHAR> onHdd(data.size());
        harness().disk(1).store().read(ULONG64{kSegment} * kNvcSectorsPerFrame, kNvcSectorsPerFrame, onHdd);
        EXPECT_EQ(onHdd, data) << "the destage reached the backing volume";
        return;
    }
    EXPECT_TRUE(h.done) << "the write completed";
    EXPECT_EQ(deviceSectors(frameNba, kNvcSectorsPerFrame), data) << "the write-back data is in its frame";
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovalTest,
                         ::testing::Values(RemovalCase{"BootDestageInFlight", NvBootLruList, false},
                                           RemovalCase{"HiPriDestageInFlight", NvHiPriLruList, false},
                                           RemovalCase{"WriteWaitingForTheDirtyMark", NvBootLruList, true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nvstarttest
