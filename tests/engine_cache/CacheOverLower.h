// What the tests of the cache layer share: a host request that records its
// completions, the copies between a request's list and a flat buffer, and a
// fixture that binds the first volume's cache layer, in write-back mode,
// over a lower layer of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoTarget.h"

namespace enginetest {

// A host request over a buffer of its own, filled with `fill` before it is
// sent.
struct CacheIo {
    CacheIo(UCHAR command, ULONG64 lba, ULONG sectors, UCHAR fill, bool sequential) : buffer(sectors * 512, fill) {
        request.init();
        request.command = command;
        request.lba = lba;
        request.byteCount = sectors * 512;
        request.setFlatBuffer(buffer.data(), request.byteCount);
        request.requestFlags = sequential ? QobIoFlag::Sequential : 0;
        request.pushCompletion(&CacheIo::done, this);
    }
    CacheIo(UCHAR command, ULONG64 lba, ULONG sectors, bool sequential)
        : CacheIo(command, lba, sectors, 0, sequential) {}
    CacheIo(const CacheIo&) = delete;
    CacheIo& operator=(const CacheIo&) = delete;

    static void done(void* self, QobIoReq* r) {
        auto* io = static_cast<CacheIo*>(self);
        ++io->completions;
        io->status = r->ioStatus();
        io->transferred = r->transferred;
    }
    std::vector<UCHAR> buffer;
    QobIoReq request;
    int completions = 0;
    QobIoStatus status{0xFFFF, 0xFFFF};
    ULONG transferred = 0xFFFFFFFF;
};

// What a request's list carries, in one buffer.
inline std::vector<UCHAR> flatten(const QobIoReq* r) {
    std::vector<UCHAR> data(r->byteCount);
    QobIoReq flat;
    flat.init();
    flat.setFlatBuffer(data.data(), r->byteCount);
    RaidQob::copySglRange(r->sgl, 0, flat.sgl, 0, r->byteCount);
    return data;
}

// A read's answer: `data` into the request's list.
inline void answerRead(QobIoReq* r, std::vector<UCHAR>& data) {
    QobIoReq flat;
    flat.init();
    flat.setFlatBuffer(data.data(), r->byteCount);
    RaidQob::copySglRange(flat.sgl, 0, r->sgl, 0, r->byteCount);
}

template <class Lower>
class CacheOverLowerTest : public HarnessTest {
protected:
    void SetUp() override {
        HarnessTest::SetUp();
        engine_ = &startEngine();
        harness().readyNotify();
        ASSERT_NE(engine_->cacheMgr, nullptr);
        cache_ = engine_->cacheMgr;
        volCache_ = cache_->volCaches[0];
        harness().runOnWorker([&] { volCache_->bind(&lower_, IoTargetDone{}); });
        ASSERT_EQ(cache_->memoryState, CacheMgr::kMemoryReady);
        volCache_->writeMode = VolCache::kWriteBack;
    }
    CacheIo& io(UCHAR command, ULONG64 lba, ULONG sectors, UCHAR fill = 0, bool sequential = false) {
        ios_.push_back(std::make_unique<CacheIo>(command, lba, sectors, fill, sequential));
        return *ios_.back();
    }
    CacheEntry* entryOf(ULONG64 segment) { return cache_->lookup(CacheMgr::keyOf(volCache_->volumeIndex, segment)); }

    RaidQob* engine_ = nullptr;
    CacheMgr* cache_ = nullptr;
    VolCache* volCache_ = nullptr;
    Lower lower_;
    std::vector<std::unique_ptr<CacheIo>> ios_;
};

}  // namespace enginetest
