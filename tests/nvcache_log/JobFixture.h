// Frame jobs logged over the real log, packed metadata and LRU manager: the
// frame table is an LRU manager over the layout's frames, and the cache
// manager's side of the log hands frames recorded free back to the Free list
// as the manager does.
#pragma once

#include <memory>
#include <vector>

#include "nvcache_log/LogFixture.h"
#include "raid/nvcache/NvcLogFrameJob.h"

namespace nvlogtest {

class JobLru final : public LruManager {
public:
    explicit JobLru(ULONG frames) : LruManager(nullptr) {
        memory_.assign(LruManager::frameMemoryBytes(frames) / 8 + 1, 0);
        EXPECT_TRUE(attachFrames(memory_.data(), frames));
        initPromoBlkSet(memory_.data());
        initEmptyCache();
    }
    ~JobLru() = default;
    void updateReqsDisabled() override {}
    void countQueuedDestage(NvCacheFrameHdr*, ULONG) override {}
    RaidQob* getEngine() override { return nullptr; }
    bool cleanAreaMayGrow() override { return false; }
    bool framesCleanable() override { return false; }
    NvcCleanResult cleanFrame(NvCacheFrameHdr*, const QobEvent*) override { return NvcCleanResult::NothingToClean; }
    void notePurgedPrbs(ULONG, ULONG) override {}

private:
    std::vector<ULONG64> memory_;
};

class JobTest : public LogTest {
protected:
    void bootJobs(bool compact = true) {
        bootRig(compact);
        lru = std::make_unique<JobLru>(frames);
        harness().runOnWorker([&] {
            packed->attach(lruTable());
            jobs = std::make_unique<NvcLogFrameJob>(log.get(), lru.get());
        });
    }
    NvcFrameTable lruTable() {
        NvcFrameTable t;
        t.headers = lru->headers;
        t.frameCount = frames;
        t.allocatedFrames = lru->allocatedFrames;
        t.prbDescriptors = lru->promoBlkSet.base;
        t.prbCount = lru->promoBlkSet.prbCount;
        return t;
    }
    NvCacheFrameHdr& hdr(ULONG f) { return *lru->frameHdr(f); }

    // The Free list's first PRB onto the Host list; its first frame.
    ULONG takeFreePrb() {
        NvcPrbDesc* prb = lru->promoBlkSet.head(FreePrbList);
        EXPECT_NE(prb, nullptr);
        lru->promoBlkSet.remove(prb);
        lru->promoBlkSet.insertTail(NvHostIoLruList, prb);
        return lru->promoBlkSet.prbNumber(prb) * kNvcFramesPerPrb;
    }
    // Frame f holds `segment` (indexed) with the given mask.
    void assign(ULONG f, ULONG segment, ULONG mask, bool dirty) {
        NvCacheFrameHdr& h = hdr(f);
        if (!lru->isFreeKey(h.segment)) lru->frameHdrSet.remove(&h);
        h.segment = segment;
        h.setFrameType(NvHostIoLruList);
        h.setInvalidMask(mask);
        h.setDirty(dirty);
        EXPECT_TRUE(lru->frameHdrSet.insert(&h));
    }
    // The PRB of frame f, emptied from the index, onto the Uncommitted list.
    void evictPrb(ULONG f) {
        NvcPrbDesc* prb = lru->prbOf(&hdr(f));
        const ULONG first = lru->promoBlkSet.prbNumber(prb) * kNvcFramesPerPrb;
        for (ULONG i = first; i < first + kNvcFramesPerPrb; ++i) {
            NvCacheFrameHdr& h = hdr(i);
            if (!lru->isFreeKey(h.segment)) lru->frameHdrSet.remove(&h);
            h.makeFree(i);
            h.setFrameType(UncommittedPrbList);
        }
        lru->promoBlkSet.remove(prb);
        lru->promoBlkSet.insertTail(UncommittedPrbList, prb);
    }

    void framesFreed(ULONG first, ULONG count) override {
        LogTest::framesFreed(first, count);
        for (ULONG p = first / kNvcFramesPerPrb; p < (first + count) / kNvcFramesPerPrb; ++p) {
            for (ULONG i = p * kNvcFramesPerPrb; i < (p + 1) * kNvcFramesPerPrb; ++i) {
                hdr(i).makeFree(i);
                hdr(i).setFrameType(FreePrbList);
            }
            lru->promoBlkSet.insertTail(FreePrbList, lru->promoBlkSet.prb(p));
        }
    }

    static void jobDone(void* self, ULONG_PTR what) { static_cast<JobTest*>(self)->jobResults.push_back(what); }
    QobEvent jobEvent() { return QobEvent{&JobTest::jobDone, this, 0}; }

    std::unique_ptr<JobLru> lru;
    std::unique_ptr<NvcLogFrameJob> jobs;
    std::vector<ULONG_PTR> jobResults;
};

}  // namespace nvlogtest
