// The boot firmware's log taken in by the engine's own load: a cache device
// volume on an SSD (large enough for the boot firmware's own list) and a
// write-back accelerated volume on an HDD. The first start is cold; the
// boot firmware then leaves a log of what it read on the cache device and
// the next start, after a clean shutdown, is warm and takes the log in.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hw/firmware/PreOsCache.h"
#include "hw/firmware/PreOsDevice.h"
#include "nvcache_start/CacheEngineTest.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "raid/nvcache/NvCacheManager.h"
#include "raid/nvcache/NvcBootLog.h"
#include "raid/nvcache/NvcDecision.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace nvbootlogtest {
namespace {

using LoadKind = NvCacheManager::LoadKind;

constexpr ULONG64 kSsdSectors = 1u << 19;          // 256 MiB
constexpr ULONG64 kCacheSectors = 0x40000;         // 128 MiB: about 100 PRBs of frames
constexpr ULONG kMissingFirst = 2000;              // segments the cache does not hold
constexpr ULONG kMissing = 40;
constexpr ULONG kCachedFirst = 128;                // segments of a clean Host PRB
constexpr ULONG kFrameBytes = kNvcSectorsPerFrame * 512;

class BootLogStartTest : public nvstarttest::CacheEngineTest {
protected:
    void boot(bool firstBoot) {
        if (firstBoot) addCacheMachine(kSsdSectors, kCacheSectors);
        startCacheEngine();
    }
    void cleanRestart() {
        powerOffOntoSameMedia(true);
        boot(false);
    }

    // One wholly clean Host PRB of cached segments (their data the zeros
    // both the trimmed cache device and the HDD hold), as reads leave it.
    void cacheACleanHostPrb() {
        NvCacheManager* m = manager();
        harness().runOnWorker([&] {
            NvcPrbDesc* prb = m->promoBlkSet.head(FreePrbList);
            ASSERT_NE(prb, nullptr);
            ASSERT_TRUE(m->movePrbToMru(NvHostIoLruList, prb));
            NvCacheFrameHdr* first = m->firstFrameOf(prb);
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
                m->frameHdrSet.remove(&first[i]);
                first[i].segment = kCachedFirst + i;
                first[i].setFrameType(NvHostIoLruList);
                first[i].setInvalidMask(0);
                ASSERT_TRUE(m->frameHdrSet.insert(&first[i]));
            }
            m->recountPrbDirty(prb);
        });
    }
    // The boot firmware's log: one record of runs (segment, length in
    // quarter segments), and the layout's flag saying it waits.
    void leaveBootLog(const std::vector<std::pair<ULONG, ULONG>>& runs) {
        std::vector<UCHAR> record(NvcBootLogFmt::kRecordBytes, 0);
        record[0] = static_cast<UCHAR>(runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            UCHAR* e = record.data() + 2 + NvcBootLogFmt::kEntryBytes * i;
            const ULONG first = runs[i].first;
            const ULONG quarters = runs[i].second * 4;
            for (int b = 0; b < 4; ++b) e[b] = static_cast<UCHAR>(first >> (8 * b));
            e[4] = static_cast<UCHAR>(quarters);
            e[5] = static_cast<UCHAR>(quarters >> 8);
        }
        ULONG nba = 0;
        harness().runOnWorker([&] {
            NvCacheLayout& layout = manager()->md().image().layout;
            layout.flags |= NvcLayoutFlag::BootLogPending;
            nba = layout.bootLogNba;
        });
        putDeviceSectors(nba, record);
    }
    ULONG typeOf(ULONG segment, ULONG* mask) {
        ULONG type = 0xFF;
        harness().runOnWorker([&] {
            const NvCacheFrameHdr* f = manager()->frameHdrSet.lookup(segment);
            if (f != nullptr) {
                type = f->frameType();
                *mask = f->invalidMask();
            }
        });
        return type;
    }
    UCHAR hostRead(ULONG64 lba, std::vector<UCHAR>& data) { return hostIo(QobIoCmd::Read, lba, data); }
    ULONG hddReadsSince(size_t from) {
        ULONG n = 0;
        const auto& records = harness().diskIos();
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i].disk == 1 && records[i].command == QobIoCmd::Read) ++n;
        }
        return n;
    }
};

TEST_F(BootLogStartTest, AWarmStartTakesTheBootFirmwaresLogInAndStagesWhatItNamedAfterTheBootPhase) {
    boot(true);
    NvCacheManager* m = manager();
    EXPECT_EQ(m->lastLoad(), LoadKind::Cold);
    harness().runOnWorker([&] {
        EXPECT_GE(m->promoBlkSet.lists[NvOromLruList].count, 2u) << "PRBs set aside for the boot firmware's list";
        EXPECT_GT(m->promoBlkSet.lists[FreePrbList].count, NvcPromotionInputs::kMinFreePrbs + 1)
            << "promotion keeps its Free PRBs";
    });
    cacheACleanHostPrb();
    fillBackingVolume(kMissingFirst, kMissing);
    leaveBootLog({{kMissingFirst, kMissing}, {kCachedFirst + 5, 1}});

    cleanRestart();
    m = manager();
    ASSERT_EQ(m->lastLoad(), LoadKind::Warm);
    harness().runOnWorker([&] {
        ASSERT_NE(m->promoBlkSet.mruCleanPrb, nullptr) << "the warm load rebuilt the clean area";
        EXPECT_EQ(m->cleanAreaSize, static_cast<LONG>(kNvcFramesPerPrb));
        EXPECT_TRUE(m->oromStagingPending()) << "the log promoted frames to stage";
        EXPECT_EQ(m->md().image().layout.flags & NvcLayoutFlag::BootLogPending, 0u) << "the log is taken in once";
    });
    for (ULONG s = 0; s < kMissing; ++s) {
        ULONG mask = 0;
        ASSERT_EQ(typeOf(kMissingFirst + s, &mask), ULONG{NvOromLruList}) << "segment " << s;
        EXPECT_EQ(mask, 0xFFFFu) << "promoted with nothing loaded";
    }
    ULONG mask = 1;
    EXPECT_EQ(typeOf(kCachedFirst + 5, &mask), ULONG{NvHostIoLruList}) << "a frame in the clean area stays where it is";
    EXPECT_EQ(mask, 0u);

    // The boot phase and the idle time staging waits for pass.
    harness().advanceSeconds(70);
    harness().settle(20'000'000);
    for (ULONG s = 0; s < kMissing; ++s) {
        ASSERT_EQ(typeOf(kMissingFirst + s, &mask), ULONG{NvOromLruList});
        EXPECT_EQ(mask, 0u) << "segment " << s << " staged";
    }
    harness().runOnWorker([&] { EXPECT_FALSE(m->oromStagingPending()); });
    const size_t from = harness().diskIos().size();
    for (ULONG s = 0; s < kMissing; s += 9) {
        std::vector<UCHAR> data(kFrameBytes);
        ASSERT_EQ(hostRead(ULONG64{kMissingFirst + s} * kNvcSectorsPerFrame, data), kQobStatusSuccess);
        EXPECT_EQ(data, pattern(kFrameBytes, kMissingFirst + s)) << "segment " << s;
    }
    EXPECT_EQ(hddReadsSince(from), 0u) << "staged frames are whole hits";
}

// Frames the log promoted but the driver had not staged before the next
// shutdown keep their place over a warm load, with nothing valid: reads of
// them go to the volume, and the next log naming them stages them in place.
TEST_F(BootLogStartTest, PromotedFramesNotYetStagedSurviveAWarmLoad) {
    boot(true);
    cacheACleanHostPrb();
    fillBackingVolume(kMissingFirst, kMissing);
    leaveBootLog({{kMissingFirst, kMissing}});
    cleanRestart();
    ULONG mask = 0;
    ASSERT_EQ(typeOf(kMissingFirst, &mask), ULONG{NvOromLruList});
    ASSERT_EQ(mask, 0xFFFFu);

    cleanRestart();
    ASSERT_EQ(manager()->lastLoad(), LoadKind::Warm);
    for (ULONG s = 0; s < kMissing; ++s) {
        ASSERT_EQ(typeOf(kMissingFirst + s, &mask), ULONG{NvOromLruList}) << "segment " << s << " kept its type";
        EXPECT_EQ(mask, 0xFFFFu);
    }
    std::vector<UCHAR> data(kFrameBytes);
    ASSERT_EQ(hostRead(ULONG64{kMissingFirst + 3} * kNvcSectorsPerFrame, data), kQobStatusSuccess);
    EXPECT_EQ(data, pattern(kFrameBytes, kMissingFirst + 3)) << "nothing valid is served from the frame";

    leaveBootLog({{kMissingFirst, kMissing}});
    cleanRestart();
    harness().advanceSeconds(70);
    harness().settle(20'000'000);
    for (ULONG s = 0; s < kMissing; ++s) {
        ASSERT_EQ(typeOf(kMissingFirst + s, &mask), ULONG{NvOromLruList});
        EXPECT_EQ(mask, 0u) << "segment " << s << " staged";
    }
}

// Segments held dirty in a closed Host PRB (outside the clean area, whose
// cleaning never reaches dirty frames) that the boot firmware read: the log
// pass moves their PRB to the boot firmware's list. The frames keep their
// data: reads of them are whole hits that return the cache's copy (the HDD
// holds an older one), and so they stay over a further restart, clean or
// after a power cut.
TEST_F(BootLogStartTest, ACachedSegmentOutsideTheCleanAreaMovesToTheBootFirmwaresListWithItsData) {
    constexpr ULONG kWrittenFirst = 1000;
    constexpr ULONG kWritten = kNvcFramesPerPrb;
    constexpr ULONG kNamed = kWrittenFirst + 3;
    ASSERT_NO_FATAL_FAILURE(boot(true));
    cacheACleanHostPrb();
    NvCacheManager* m = manager();
    std::vector<ULONG> frames;
    harness().runOnWorker([&] {
        NvcPrbDesc* prb = m->promoBlkSet.head(FreePrbList);
        ASSERT_NE(prb, nullptr);
        ASSERT_TRUE(m->movePrbToMru(NvHostIoLruList, prb));
        NvCacheFrameHdr* first = m->firstFrameOf(prb);
        for (ULONG i = 0; i < kWritten; ++i) {
            m->frameHdrSet.remove(&first[i]);
            first[i].segment = kWrittenFirst + i;
            first[i].setFrameType(NvHostIoLruList);
            first[i].setInvalidMask(0);
            first[i].setDirty(true);
            ASSERT_TRUE(m->frameHdrSet.insert(&first[i]));
            frames.push_back(m->frameNumber(&first[i]));
        }
        m->recountPrbDirty(prb);
    });
    ASSERT_EQ(frames.size(), ULONG{kWritten});
    const ULONG64 firstFrameNba = m->md().image().layout.firstFrameNba;
    for (ULONG i = 0; i < kWritten; ++i) {
        putDeviceSectors(firstFrameNba + ULONG64{frames[i]} * kNvcSectorsPerFrame, pattern(kFrameBytes, kWrittenFirst + i));
        harness().disk(1).store().write(ULONG64{kWrittenFirst + i} * kNvcSectorsPerFrame, kNvcSectorsPerFrame,
                                        pattern(kFrameBytes, 7 * i + 1));
    }
    ULONG mask = 1;
    ASSERT_EQ(typeOf(kNamed, &mask), ULONG{NvHostIoLruList});
    ASSERT_EQ(mask, 0u);
    leaveBootLog({{kNamed, 1}});

    ASSERT_NO_FATAL_FAILURE(cleanRestart());
    ASSERT_EQ(manager()->lastLoad(), LoadKind::Warm);
    harness().runOnWorker([&] {
        const NvCacheFrameHdr* f = manager()->frameHdrSet.lookup(kNamed);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(f->inCleanArea()) << "the case is a frame outside the clean area";
        EXPECT_EQ(manager()->md().image().layout.flags & NvcLayoutFlag::BootLogPending, 0u);
    });
    EXPECT_EQ(typeOf(kNamed, &mask), ULONG{NvOromLruList}) << "its PRB moved to the boot firmware's list";
    EXPECT_EQ(mask, 0u) << "with its data valid";

    auto readsBack = [&](const char* when) {
        SCOPED_TRACE(when);
        const size_t from = harness().diskIos().size();
        for (ULONG s = 0; s < kWritten; ++s) {
            std::vector<UCHAR> data(kFrameBytes);
            ASSERT_EQ(hostRead(ULONG64{kWrittenFirst + s} * kNvcSectorsPerFrame, data), kQobStatusSuccess);
            EXPECT_EQ(data, pattern(kFrameBytes, kWrittenFirst + s)) << "segment " << s;
        }
        EXPECT_EQ(hddReadsSince(from), 0u) << "whole hits from the cache";
    };
    readsBack("after the move");

    ASSERT_NO_FATAL_FAILURE(cleanRestart());
    ASSERT_EQ(manager()->lastLoad(), LoadKind::Warm);
    EXPECT_EQ(typeOf(kNamed, &mask), ULONG{NvOromLruList}) << "the move holds over a restart";
    EXPECT_EQ(mask, 0u);
    readsBack("after a clean restart");

    // A power cut: the boot firmware replays the cache's log before the
    // driver starts, as on the machine.
    powerOffOntoSameMedia(false);
    {
        hbxhw::firmware::preos::StoreDevice device(harness().disk(0).store());
        hbxhw::firmware::preos::CacheFirmware firmware(device);
        ASSERT_TRUE(firmware.powerOn()) << firmware.report().problem;
    }
    ASSERT_NO_FATAL_FAILURE(boot(false));
    ULONG found = 0xFF;
    EXPECT_NE(found = typeOf(kNamed, &mask), 0xFFu) << "the segment is still cached after a power cut";
    if (found != 0xFF) EXPECT_EQ(mask, 0u);
    readsBack("after a power cut");
}

}  // namespace
}  // namespace nvbootlogtest
