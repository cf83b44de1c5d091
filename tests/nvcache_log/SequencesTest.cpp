// The metadata sequences over the real buffer, log and frame table: the map
// of clean PRBs written at save behind the buffer's current holder, then the
// header that sizes it; after a resume the PRBs the dump path used emptied
// and recorded durably, the ranges it wrote made invalid, and the header
// written with the pre-OS state reset; a map or extent log that fails a
// check, or cannot be read, is skipped and still forgotten.
#include <gtest/gtest.h>

#include <cstring>

#include "nvcache_log/JobFixture.h"
#include "raid/nvcache/NvcMdSequences.h"

namespace nvlogtest {
namespace {

ULONG wordAt(const std::vector<UCHAR>& b, size_t at) {
    ULONG v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class SequencesTest : public JobTest {
protected:
    // Two clean PRBs and one with a dirty frame on the Host list, least
    // recent first; the sequences built.
    void bootSequences() {
        bootJobs(true);
        for (ULONG p = 0; p < 3; ++p) {
            const ULONG first = takeFreePrb();
            prbs.push_back(first / kNvcFramesPerPrb);
            for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) assign(first + i, 1000 * (p + 1) + i, 0, p == 2 && i == 5);
        }
        harness().runOnWorker([&] { seq = std::make_unique<NvcMdSequences>(&engine(), &md(), log.get(), lru.get()); });
        ASSERT_TRUE(seq->ok());
    }
    std::vector<ULONG_PTR> saveMap(ULONG reserve) {
        return runCollect([&](const QobEvent& done) { seq->writeCleanPrbMap(reserve, done); });
    }
    // What the dump path leaves: it used the map's first PRB for `sectors`
    // sectors at `lba`, and wrote the extents of the extent log.
    void dumpPathRan(ULONG64 lba, ULONG sectors, const std::vector<std::pair<ULONG64, ULONG>>& extents) {
        NvCacheControlData& h = md().image();
        std::vector<UCHAR> map = deviceSectors(h.cleanMapNba, h.cleanMapSectors);
        const ULONG64 raw = (static_cast<ULONG64>(sectors) << 40) | lba;
        std::memcpy(map.data() + 28, &raw, 8);
        putDeviceSectors(h.cleanMapNba, map);
        std::vector<UCHAR> ext(512 * 64, 0);
        const ULONG count = static_cast<ULONG>(extents.size());
        std::memcpy(ext.data(), &count, 4);
        for (size_t k = 0; k < extents.size() && 8 + 8 * k < ext.size(); ++k) {
            const ULONG64 e = (static_cast<ULONG64>(extents[k].second) << 40) | extents[k].first;
            std::memcpy(ext.data() + 8 + 8 * k, &e, 8);
        }
        putDeviceSectors(h.layout.extentLogNba, ext);
        h.usedPrbExtents = 1;
        h.layout.preOsState = NvcPreOsState::DumpFinalised;
    }
    NvCacheFrameHdr* cached(ULONG segment) {
        NvCacheFrameHdr* h = lru->frameHdrSet.lowerBound(segment, segment);
        return h != nullptr && h->segment == segment ? h : nullptr;
    }

    std::vector<ULONG> prbs;
    std::unique_ptr<NvcMdSequences> seq;
};

TEST_F(SequencesTest, TheMapIsWrittenBehindTheBuffersHolderThenTheHeaderSizesIt) {
    bootSequences();
    const NvCacheControlData& h = md().image();
    ASSERT_NE(ULONG{h.cleanMapNba}, 0u);
    // Someone holds the buffer: the map waits for it.
    int held = 0;
    auto onHeld = [](void* c, ULONG_PTR) { ++*static_cast<int*>(c); };
    harness().runOnWorker([&] { ASSERT_TRUE(md().acquireMdIoBuffer(32, QobEvent{onHeld, &held, 0})); });
    harness().settle();
    ASSERT_EQ(held, 1);
    seen.clear();
    harness().runOnWorker([&] { seq->writeCleanPrbMap(2048, QobEvent{&LogTest::collect, this, 0}); });
    harness().settle();
    EXPECT_TRUE(seen.empty()) << "nothing written while another sequence holds the buffer";
    EXPECT_TRUE(seq->running());
    // A second sequence meanwhile is refused; the first keeps its continuation.
    results.clear();
    harness().runOnWorker([&] { seq->processPreOs(true, QobEvent{&LogTest::collect, this, 0}); });
    harness().settle();
    EXPECT_EQ(results, std::vector<ULONG_PTR>{NvcSeqResult::Failed});
    results.clear();
    harness().runOnWorker([&] { md().releaseMdIoBuffer(); });
    harness().settle();
    EXPECT_EQ(results, std::vector<ULONG_PTR>{NvcSeqResult::Done});
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].lba, kCacheVolumeOffset + h.cleanMapNba) << "the map first, then the header";
    EXPECT_EQ(seen.back().lba, kCacheVolumeOffset + 0);
    EXPECT_FALSE(md().mdIoBufferHeld());
    // The two clean PRBs at the Host list's least recent end, not the dirty one.
    const std::vector<UCHAR> map = deviceSectors(h.cleanMapNba, 1);
    EXPECT_EQ(wordAt(map, 0), NvcMap::kMagic);
    ASSERT_EQ(wordAt(map, 24), 2u);
    for (ULONG k = 0; k < 2; ++k)
        EXPECT_EQ(wordAt(map, 28 + 12 * k + 8), h.layout.firstFrameNba + 2048 * prbs[k]) << "entry " << k;
    EXPECT_EQ(wordAt(map, 28 + 24), NvcMap::kMagic);
    const NvCacheControlData onDevice = deviceHeader();
    EXPECT_EQ(ULONG{onDevice.cleanMapSectors}, NvcMap::sizeSectors(2));
    EXPECT_EQ(ULONG{onDevice.usedPrbExtents}, 0u);

    // With the reserve off the map lists nothing.
    EXPECT_EQ(saveMap(0), std::vector<ULONG_PTR>{NvcSeqResult::Done});
    EXPECT_EQ(wordAt(deviceSectors(h.cleanMapNba, 1), 24), 0u);
    EXPECT_EQ(ULONG{deviceHeader().cleanMapSectors}, NvcMap::sizeSectors(0));
}

TEST_F(SequencesTest, AfterAResumeUsedPrbsAreEmptiedDurablyAndWrittenRangesInvalidated) {
    bootSequences();
    ASSERT_EQ(saveMap(2048), std::vector<ULONG_PTR>{NvcSeqResult::Done});
    // Segment 2000 + 1 is cached in the second clean PRB; the dump path wrote
    // sectors 14 to 17 of segments 2001 and 2002 and a range of nothing.
    const ULONG64 lba = 16ull * 2001 + 14;
    dumpPathRan(0x4000, 64, {{lba, 4}, {0, 0}});
    const ULONG generation = log->generation();
    seen.clear();
    const std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) { seq->processPreOs(true, done); });
    EXPECT_EQ(got, std::vector<ULONG_PTR>{NvcSeqResult::Done});
    const NvcPreOsReport& r = seq->report();
    EXPECT_EQ(r.map, NvcMapCheck::Valid);
    EXPECT_EQ(r.mapEntriesReplayed, 1u);
    EXPECT_EQ(r.mapSectors, 64u);
    EXPECT_EQ(r.extentLog, NvcExtLogCheck::Valid);
    EXPECT_EQ(r.extents.extentsApplied, 1u);
    EXPECT_EQ(r.extents.extentsSkipped, 1u);
    // The first PRB holds nothing any more; the second lost the sectors written.
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        const NvCacheFrameHdr& f = hdr(prbs[0] * kNvcFramesPerPrb + i);
        EXPECT_EQ(f.invalidMask(), 0xFFFFu);
        EXPECT_TRUE(lru->isFreeKey(f.segment));
    }
    EXPECT_EQ(cached(1000), nullptr);
    ASSERT_NE(cached(2001), nullptr);
    EXPECT_EQ(cached(2001)->invalidMask(), 0xC000u);
    EXPECT_EQ(cached(2002)->invalidMask(), 0x0003u);
    // Recorded durably in a new generation before the header forgets the map.
    EXPECT_GT(log->generation(), generation);
    const NvCacheControlData onDevice = deviceHeader();
    EXPECT_EQ(ULONG{onDevice.usedPrbExtents}, 0u);
    EXPECT_EQ(ULONG{onDevice.cleanMapSectors}, 0u);
    EXPECT_EQ(USHORT{onDevice.layout.preOsState}, NvcPreOsState::None);
    EXPECT_EQ(ULONG{onDevice.layout.deltaLogGeneration}, log->generation())
        << "the header names the generation the emptied PRBs were recorded in";
    EXPECT_FALSE(md().mdIoBufferHeld());
}

TEST_F(SequencesTest, AMapOrExtentLogThatFailsACheckOrCannotBeReadIsSkippedAndStillForgotten) {
    struct Case {
        const char* what;
        int spoil;  // 0 closing magic, 1 size past 256, 2 extent count, 3 map unreadable, 4 state says no dump
        NvcMapCheck map;
        bool extentsTried;
        NvcExtLogCheck ext;
    };
    const Case cases[] = {
        {"no closing magic", 0, NvcMapCheck::NoClosingMagic, true, NvcExtLogCheck::Valid},
        {"a map size past 256 sectors", 1, NvcMapCheck::TooLarge, true, NvcExtLogCheck::Valid},
        {"4096 extents", 2, NvcMapCheck::Valid, true, NvcExtLogCheck::TooManyExtents},
        {"the map unreadable", 3, NvcMapCheck::ShortRead, true, NvcExtLogCheck::Valid},
        {"no dump ran: nothing looked at", 4, NvcMapCheck::Valid, false, NvcExtLogCheck::Valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prbs.clear();
        bootSequences();
        ASSERT_EQ(saveMap(2048), std::vector<ULONG_PTR>{NvcSeqResult::Done});
        NvCacheControlData& h = md().image();
        const ULONG64 lba = 16ull * 2001;
        std::vector<std::pair<ULONG64, ULONG>> extents{{lba, 16}};
        if (c.spoil == 2) extents.resize(4096, {lba, 16});
        dumpPathRan(0x4000, 64, extents);
        if (c.spoil == 0) {
            std::vector<UCHAR> map = deviceSectors(h.cleanMapNba, 1);
            std::memset(map.data() + 28 + 24, 0, 4);
            putDeviceSectors(h.cleanMapNba, map);
        }
        if (c.spoil == 1) h.cleanMapSectors = 257;
        if (c.spoil == 2) {
            const ULONG count = 4096;
            std::vector<UCHAR> ext = deviceSectors(h.layout.extentLogNba, 1);
            std::memcpy(ext.data(), &count, 4);
            putDeviceSectors(h.layout.extentLogNba, ext);
        }
        const ULONG mapNba = h.cleanMapNba;
        if (c.spoil == 3) {
            fault = [mapNba](QobIoReq& r, size_t) {
                return r.command == QobIoCmd::Read && r.lba == kCacheVolumeOffset + mapNba ? failWith()
                                                                                          : enginetest::DiskIoDecision{};
            };
        }
        if (c.spoil == 4) h.layout.preOsState = NvcPreOsState::DumpOverflowed;
        const std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) { seq->processPreOs(true, done); });
        fault = nullptr;
        EXPECT_EQ(got, std::vector<ULONG_PTR>{NvcSeqResult::Done});
        const NvcPreOsReport& r = seq->report();
        const bool mapTaken = c.map == NvcMapCheck::Valid && c.spoil != 4;
        if (c.spoil != 4) EXPECT_EQ(r.map, c.map);
        EXPECT_EQ(cached(1000) == nullptr, mapTaken) << "the used PRB emptied only from a sound map";
        EXPECT_EQ(r.extentLogTried, c.extentsTried);
        if (c.extentsTried) EXPECT_EQ(r.extentLog, c.ext);
        const bool extentsTaken = c.extentsTried && c.ext == NvcExtLogCheck::Valid;
        ASSERT_NE(cached(2001), nullptr);
        EXPECT_EQ(cached(2001)->invalidMask(), extentsTaken ? 0xFFFFu : 0u);
        const NvCacheControlData onDevice = deviceHeader();
        EXPECT_EQ(ULONG{onDevice.usedPrbExtents}, 0u);
        EXPECT_EQ(ULONG{onDevice.cleanMapSectors}, 0u);
        EXPECT_EQ(USHORT{onDevice.layout.preOsState}, NvcPreOsState::None);
        EXPECT_FALSE(md().mdIoBufferHeld());
        seq.reset();
        jobs.reset();
        log.reset();
        packed.reset();
        harness_.reset();
        enginetest::resetImageStatics();
    }
}

TEST_F(SequencesTest, AtStartTheBootFirmwaresReadsAreTakenInOnceAndItsFlagCleared) {
    bootSequences();
    // Two boot-firmware PRBs and a clean-area mark: the pass has a boundary.
    for (ULONG p = 0; p < 2; ++p) {
        NvcPrbDesc* prb = lru->promoBlkSet.head(FreePrbList);
        ASSERT_NE(prb, nullptr);
        lru->promoBlkSet.remove(prb);
        lru->promoBlkSet.insertTail(NvOromLruList, prb);
        const ULONG first = lru->promoBlkSet.prbNumber(prb) * kNvcFramesPerPrb;
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            assign(first + i, 50000 + 1000 * p + i, 0, false);
            hdr(first + i).setFrameType(NvOromLruList);
        }
    }
    lru->promoBlkSet.mruCleanPrb = lru->promoBlkSet.prb(prbs[0]);
    // The firmware read segment 2005 (cached on the Host list) and 90000 (not cached).
    NvCacheLayout& layout = md().image().layout;
    std::vector<UCHAR> log(512 * layout.bootLogSectors, 0);
    const USHORT n = 2, l = 4;
    const ULONG segs[] = {2005, 90000};
    std::memcpy(log.data(), &n, 2);
    for (ULONG k = 0; k < 2; ++k) {
        std::memcpy(log.data() + 2 + 6 * k, &segs[k], 4);
        std::memcpy(log.data() + 6 + 6 * k, &l, 2);
    }
    putDeviceSectors(layout.bootLogNba, log);
    for (const bool flagSet : {true, false}) {
        SCOPED_TRACE(flagSet ? "log pending" : "no log pending");
        if (flagSet) layout.flags |= NvcLayoutFlag::BootLogPending;
        const NvcPrbDesc* moved = lru->prbOf(cached(2005));
        const std::vector<ULONG_PTR> got = runCollect([&](const QobEvent& done) { seq->processPreOs(false, done); });
        EXPECT_EQ(got, std::vector<ULONG_PTR>{NvcSeqResult::Done});
        const NvcPreOsReport& r = seq->report();
        EXPECT_EQ(r.bootLogTried, flagSet);
        if (flagSet) {
            EXPECT_EQ(r.bootLogRuns, 2u);
            EXPECT_EQ(r.bootLog.otherHits, 1u);
            EXPECT_EQ(r.bootLog.missed, 0u) << "the pass stops at the Free list's floor before the missing one";
            EXPECT_EQ(cached(90000), nullptr);
            EXPECT_EQ(r.bootLog.prbMoves, 1u);
            EXPECT_EQ(moved->listType(), ULONG{NvOromLruList});
        }
        EXPECT_EQ(deviceHeader().layout.flags & NvcLayoutFlag::BootLogPending, 0u) << "taken in once";
        EXPECT_FALSE(md().mdIoBufferHeld());
    }
}

TEST_F(SequencesTest, ResettingTheExtentLogZeroesItsFirstSector) {
    bootSequences();
    const ULONG nba = md().image().layout.extentLogNba;
    putDeviceSectors(nba, std::vector<UCHAR>(512, 0xAB));
    EXPECT_EQ(runCollect([&](const QobEvent& done) { seq->resetExtentLog(done); }),
              std::vector<ULONG_PTR>{NvcSeqResult::Done});
    EXPECT_EQ(deviceSectors(nba, 1), std::vector<UCHAR>(512, 0));
    EXPECT_FALSE(md().mdIoBufferHeld());
}

}  // namespace
}  // namespace nvlogtest
