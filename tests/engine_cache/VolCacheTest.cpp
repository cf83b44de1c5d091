// The volatile cache in a real volume's chain (IoPathMgr -> VolCache ->
// RaidDev) on a 2-disk RAID 0 volume from metadata whose cache policy asks
// for it: what reaches the members for reads and writes, a failed load and a
// failed write-back, write-backs that keep failing under requests that wait
// for them, a request the cache cannot hold whole, a write-through write with
// no free guard, a power cut with dirty segments, and a deletion while a
// write-back is inside the volume; each volume's dirty segments as the
// management interface reports them.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_cache/CachedVolumeFixture.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/StageDestageMgr.h"
#include "raid/cache/VolCache.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"

namespace e2etest {
namespace {

const std::vector<std::string> kSerials = {"K0", "K1"};

class VolCacheTest : public E2eTest {
protected:
    RaidDev* bringUpVolume(UCHAR writeMode, UCHAR level = 0) {
        start(static_cast<ULONG>(kSerials.size()));
        writeVolume(writeMode, level);
        bringUp(kSerials);
        return volume();
    }
    void writeVolume(UCHAR writeMode, UCHAR level = 0, const std::vector<std::string>& names = {"Vol0"}) {
        TestArray array = makeArray(level, kSerials, names);
        for (auto& dev : array.devs) {
            dev.policyHigh = 1;
            dev.policyLow = writeMode;
        }
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
    }
    RaidDev* volume() { return engine().findRaidDev("Vol0"); }
    CacheMgr& cache() { return *engine().cacheMgr; }
    VolCache* volCache() { return static_cast<VolCache*>(volume()->ioPath->volCache); }

    // One request through the volume's path, run to its end.
    maptest::PlannedIo& io(bool write, ULONG64 lba, ULONG sectors, uint64_t seed = 1, RaidDev* target = nullptr) {
        batches_.emplace_back();
        maptest::IoBatch& batch = batches_.back();
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.write = write;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 1024}, seed);
        runBatch(target != nullptr ? target : volume(), batch);
        EXPECT_EQ(p.request.completions, 1);
        return p;
    }
    // A synchronize through the path (the internal flush runs the cache's).
    QobIoStatus synchronize(RaidDev* target = nullptr) {
        maptest::HostRequest request;
        maptest::HostBuffer none = maptest::flatBuffer(512, 0);
        prepareHostRequest(request, QobIoCmd::Synchronize, 0, 0, none);
        RaidDev* v = target != nullptr ? target : volume();
        harness().post(QobEvent{&IoPathMgr::submitCb, v->ioPath, reinterpret_cast<ULONG_PTR>(&request.io)});
        m().runUntil([&] { return request.done; }, 60 * 10'000'000LL);
        EXPECT_EQ(request.completions, 1);
        return {request.status, request.detail};
    }
    size_t memberIos(UCHAR command) const {
        size_t n = 0;
        for (const auto& r : const_cast<VolCacheTest*>(this)->harness().diskIos()) n += r.command == command ? 1 : 0;
        return n;
    }
    void expectBooks() {
        EXPECT_EQ(cache().countFree(), cache().freeCount);
        EXPECT_EQ(cache().countDirty(), cache().dirtyCount);
    }
    void expectPoolsBack() {
        EXPECT_EQ(cache().freeJobCount, kCacheJobs);
        EXPECT_EQ(cache().freeHostJobCount, kCacheHostJobs);
        EXPECT_EQ(cache().freeGuardCount, kCacheGuards);
        EXPECT_EQ(volCache()->heldCount, 0u);
        EXPECT_EQ(volCache()->requestsInside, 0);
        expectBooks();
    }

    // A get through the engine's attribute dispatcher, as a management
    // request reaches it: the status and the bytes of the value.
    struct Answer {
        ULONG status = 0xFFFF;
        std::vector<UCHAR> bytes;
        ULONG u32(size_t at = 0) const {
            ULONG v = 0;
            if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
            return v;
        }
    };
    Answer getField(ULONG type, ULONG index, ULONG field, ULONG length) {
        Answer answer;
        answer.bytes.assign(length, 0xEE);
        FieldRequest request{};
        request.objectType = type;
        request.selector[0] = index;
        request.fieldId = field;
        request.direction = kFieldGet;
        request.data = answer.bytes.data();
        request.dataLength = length;
        harness().runOnWorker([&] { engine().dispatchFieldRequest(&request); });
        answer.status = request.status;
        return answer;
    }
    // The volume's dirty segments as management reads them (field 644).
    ULONG dirtyReported(RaidDev* v) {
        const Answer a = getField(20, static_cast<ULONG>(engine().getRaidDevOrdinal(v)), 644, 4);
        EXPECT_EQ(a.status, AttrStatus::Done);
        return a.u32();
    }

    std::deque<maptest::IoBatch> batches_;
};

TEST_F(VolCacheTest, BoundByThePolicyWithItsMemoryFromTheDramPagePool) {
    bringUpVolume(VolCache::kWriteBack);
    ASSERT_NE(engine().cacheMgr, nullptr);
    EXPECT_EQ(cache().memoryState, CacheMgr::kMemoryReady);
    EXPECT_EQ(cache().entryCount, kCacheEntries) << "16 MiB by default";
    EXPECT_NE(volume()->ioPath->layerFlags & IoPathMgr::kVolCacheBound, 0u);
    EXPECT_EQ(volume()->ioPath->hostIoTarget, volume()->ioPath->volCache);
    EXPECT_EQ(volCache()->writeMode, VolCache::kWriteBack);
    expectBooks();
}

TEST_F(VolCacheTest, AVolumeWithoutPolicyKeepsTheShortChain) {
    start(static_cast<ULONG>(kSerials.size()));
    writeArray(kSerials, {{"Vol0", readtest::kPerMember, 128}});
    bringUp(kSerials);
    EXPECT_EQ(volume()->ioPath->layerFlags & IoPathMgr::kVolCacheBound, 0u);
    EXPECT_EQ(volume()->ioPath->hostIoTarget, volume());
}

TEST_F(VolCacheTest, ARandomReadIsCachedTheSecondTimeAndServedFromMemoryTheThird) {
    bringUpVolume(VolCache::kWriteBack);
    const size_t reads0 = memberIos(QobIoCmd::Read);
    io(false, 4096, 8);
    const size_t reads1 = memberIos(QobIoCmd::Read);
    EXPECT_GT(reads1, reads0) << "first read: a candidate, read from the volume";
    EXPECT_EQ(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, 4096 / 32)), nullptr);
    io(false, 4096, 8);
    const size_t reads2 = memberIos(QobIoCmd::Read);
    EXPECT_GT(reads2, reads1) << "second read: allocated and loaded";
    EXPECT_NE(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, 4096 / 32)), nullptr);
    io(false, 4100, 4);
    EXPECT_EQ(memberIos(QobIoCmd::Read), reads2) << "third: from memory";
    expectPoolsBack();
}

TEST_F(VolCacheTest, WriteBackDataIsReadFromMemoryWrittenOnFlushAndCleanedWhenIdle) {
    bringUpVolume(VolCache::kWriteBack);
    const size_t writes0 = memberIos(QobIoCmd::Write);
    maptest::PlannedIo& w = io(true, 800, 64, 7);  // two whole segments
    EXPECT_EQ(w.request.status, 0);
    EXPECT_EQ(memberIos(QobIoCmd::Write), writes0) << "absorbed";
    EXPECT_EQ(cache().dirtyCount, 2u);
    maptest::PlannedIo& r = io(false, 800, 64, 9);
    EXPECT_EQ(maptest::gather(r.buffer, r.bytes), maptest::gather(w.buffer, w.bytes));
    EXPECT_EQ(synchronize().status, 0);
    EXPECT_EQ(cache().dirtyCount, 0u);
    EXPECT_GT(memberIos(QobIoCmd::Write), writes0);
    // Idle destage: a dirty segment goes back within a few ticks.
    io(true, 2000, 8, 11);
    EXPECT_EQ(cache().dirtyCount, 1u);
    harness().advanceSeconds(3);
    EXPECT_EQ(cache().dirtyCount, 0u);
    expectPoolsBack();
}

TEST_F(VolCacheTest, AFailedLoadFailsTheWaitingReadWithTheVolumesDetailAndForgetsTheSegment) {
    bringUpVolume(VolCache::kWriteBack);
    io(false, 6400, 8);  // a candidate now
    bool fail = true;
    harness().hook = failMembers(fail, QobIoCmd::Read, QobIoDetail::MediumError);
    maptest::PlannedIo& failed = io(false, 6400, 8);
    EXPECT_NE(failed.request.status, kQobStatusSuccess) << "never the pages' old contents with success";
    EXPECT_EQ(failed.request.detail, QobIoDetail::MediumError);
    EXPECT_EQ(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, 6400 / 32)), nullptr);
    EXPECT_EQ(cache().loadsFailed, 1u);
    fail = false;
    maptest::PlannedIo& again = io(false, 6400, 8);
    EXPECT_EQ(again.request.status, 0);
    expectPoolsBack();
}

TEST_F(VolCacheTest, AFailedWriteBackStaysDirtyTheFlushReportsItAndARetryCleansIt) {
    bringUpVolume(VolCache::kWriteBack);
    maptest::PlannedIo& w = io(true, 320, 32, 5);
    EXPECT_EQ(w.request.status, 0);
    ASSERT_EQ(cache().dirtyCount, 1u);
    ASSERT_NE(volume()->errorLog, nullptr);
    const USHORT logged = volume()->errorLog->entryCount();
    bool fail = true;
    harness().hook = failMembers(fail, QobIoCmd::Write, QobIoDetail::TimeOut);
    const QobIoStatus flushed = synchronize();
    EXPECT_NE(flushed.status, kQobStatusSuccess) << "a flush whose data did not reach the volume";
    EXPECT_EQ(cache().dirtyCount, 1u) << "kept dirty";
    EXPECT_GE(cache().destagesFailed, 1u);
    EXPECT_GT(volume()->errorLog->entryCount(), logged) << "an error log entry";
    maptest::PlannedIo& r = io(false, 320, 32, 6);
    EXPECT_EQ(maptest::gather(r.buffer, r.bytes), maptest::gather(w.buffer, w.bytes)) << "still served";
    fail = false;
    EXPECT_EQ(synchronize().status, 0);
    EXPECT_EQ(cache().dirtyCount, 0u);
    expectPoolsBack();
}

TEST_F(VolCacheTest, ARequestTheCacheCannotHoldWholeGoesDownOnceOrWaitsAndEndsOnce) {
    harness().setRegistry("DataCacheSizeKB", 1024);  // 64 entries
    bringUpVolume(VolCache::kWriteBack);
    ASSERT_EQ(cache().entryCount, 64u);
    // 60 dirty segments, then a 40-segment read over some of them and
    // more: not enough free entries for its misses.
    for (ULONG i = 0; i < 60; ++i) io(true, 32ull * i, 32, 100 + i);
    EXPECT_GT(cache().dirtyCount, 0u);
    maptest::PlannedIo& r = io(false, 32ull * 40, 32 * 40, 3);
    EXPECT_EQ(r.request.status, 0);
    const std::vector<uint8_t> got = maptest::gather(r.buffer, r.bytes);
    for (ULONG i = 40; i < 60; ++i) {
        const maptest::PlannedIo& w = *batches_[i - 0].front();
        EXPECT_EQ(0, std::memcmp(got.data() + (i - 40) * 16384, maptest::gather(w.buffer, w.bytes).data(), 16384))
            << "segment " << i;
    }
    // A 40-segment read of nothing cached goes down whole.
    maptest::PlannedIo& cold = io(false, 32ull * 200, 32 * 40, 4);
    EXPECT_EQ(cold.request.status, 0);
    EXPECT_EQ(synchronize().status, 0);
    expectPoolsBack();
}

TEST_F(VolCacheTest, AWriteThroughWriteWithNoFreeGuardWaitsAndEndsOnce) {
    bringUpVolume(VolCache::kWriteThrough);
    std::vector<CacheGuard*> taken;
    QobIoReq dummy;
    dummy.init();
    harness().runOnWorker([&] {
        while (CacheGuard* g = cache().takeGuard(volCache(), &dummy)) taken.push_back(g);
    });
    batches_.emplace_back();
    maptest::IoBatch& batch = batches_.back();
    batch.push_back(std::make_unique<maptest::PlannedIo>());
    maptest::PlannedIo& p = *batch.back();
    p.lba = 96;
    p.bytes = 4096;
    p.write = true;
    p.buffer = maptest::flatBuffer(4096, 3);
    prepareHostRequest(p.request, QobIoCmd::Write, p.lba, p.bytes, p.buffer);
    harness().post(QobEvent{&IoPathMgr::submitCb, volume()->ioPath, reinterpret_cast<ULONG_PTR>(&p.request.io)});
    harness().settle();
    EXPECT_FALSE(p.request.done) << "held, not dropped";
    EXPECT_EQ(volCache()->heldCount, 1u);
    harness().runOnWorker([&] {
        for (CacheGuard* g : taken) cache().putGuard(volCache(), g);
    });
    m().runUntil([&] { return p.request.done; }, 10 * 10'000'000LL);
    EXPECT_EQ(p.request.completions, 1);
    EXPECT_EQ(p.request.status, 0);
    expectPoolsBack();
}

TEST_F(VolCacheTest, APowerCutWithDirtySegmentsNeverBringsBackDataOlderThanTheLastFlush) {
    bringUpVolume(VolCache::kWriteBack);
    maptest::PlannedIo& flushedWrite = io(true, 1024, 64, 21);
    const std::vector<uint8_t> flushedData = maptest::gather(flushedWrite.buffer, flushedWrite.bytes);
    ASSERT_EQ(synchronize().status, 0);
    maptest::PlannedIo& later = io(true, 1024, 32, 22);  // dirty, never flushed
    const std::vector<uint8_t> laterData = maptest::gather(later.buffer, later.bytes);
    EXPECT_EQ(cache().dirtyCount, 1u);
    harness().cutPower();
    restart(kSerials);
    ASSERT_NE(volume(), nullptr);
    maptest::PlannedIo& r = io(false, 1024, 64, 23);
    ASSERT_EQ(r.request.status, 0);
    const std::vector<uint8_t> got = maptest::gather(r.buffer, r.bytes);
    // The first segment: the flushed data or the later write, nothing older.
    const bool first = std::memcmp(got.data(), flushedData.data(), 16384) == 0 ||
                       std::memcmp(got.data(), laterData.data(), 16384) == 0;
    EXPECT_TRUE(first);
    EXPECT_EQ(0, std::memcmp(got.data() + 16384, flushedData.data() + 16384, 16384)) << "flushed, untouched since";
}

TEST_F(VolCacheTest, ADeletedVolumesSegmentsGoDirtyOnesTooAndBusyOnesOnceIdle) {
    bringUpVolume(VolCache::kWriteBack);
    io(true, 0, 64, 31);
    io(true, 640, 8, 32);
    ASSERT_EQ(cache().dirtyCount, 3u);
    const size_t writes = memberIos(QobIoCmd::Write);
    harness().runOnWorker([&] { volCache()->forgetVolume(); });
    EXPECT_EQ(cache().dirtyCount, 0u);
    EXPECT_EQ(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, 0)), nullptr);
    EXPECT_EQ(cache().freeCount, cache().entryCount);
    harness().advanceSeconds(3);
    EXPECT_EQ(memberIos(QobIoCmd::Write), writes) << "nothing of a deleted volume is written back";
    expectPoolsBack();
}

// Every write-back fails: requests that need entries only write-backs could
// free (they touch dirty data, so they may not go around the cache) end once
// with the write-backs' detail instead of waiting for ever; requests that do
// not touch dirty data still go down; once the volume takes writes again a
// flush cleans it all and the data is the host's.
TEST_F(VolCacheTest, WriteBacksThatKeepFailingFailTheRequestsWaitingForThemOnce) {
    harness().setRegistry("DataCacheSizeKB", 1024);  // 64 entries
    bringUpVolume(VolCache::kWriteBack);
    ASSERT_EQ(cache().entryCount, 64u);
    bool fail = true;
    harness().hook = failMembers(fail, QobIoCmd::Write, QobIoDetail::MediumError);
    // (The clean window's write-backs of the oldest ones fail already.)
    for (ULONG i = 0; i < 60; ++i) io(true, 32ull * i, 32, 100 + i);
    ASSERT_EQ(cache().dirtyCount, 60u);
    struct Case {
        const char* what;
        bool write;
        ULONG64 lba;
        ULONG sectors;
        bool fails;
    };
    const Case cases[] = {
        {"read over dirty data and beyond", false, 32ull * 40, 32 * 40, true},
        {"write over dirty data and beyond", true, 32ull * 50, 32 * 30, true},
        {"read of nothing cached", false, 32ull * 300, 32 * 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        maptest::PlannedIo& p = io(c.write, c.lba, c.sectors, 7);
        if (c.fails) {
            EXPECT_NE(p.request.status, kQobStatusSuccess);
            EXPECT_EQ(p.request.detail, QobIoDetail::MediumError);
        } else {
            EXPECT_EQ(p.request.status, kQobStatusSuccess);
        }
        EXPECT_EQ(volCache()->heldCount, 0u) << "nothing left waiting";
        expectBooks();
    }
    EXPECT_GE(cache().destagesFailed, static_cast<ULONG64>(VolCache::kDestageAttempts));
    EXPECT_EQ(cache().dirtyCount, 60u) << "the data stays in the cache, never dropped silently";
    fail = false;
    EXPECT_EQ(synchronize().status, kQobStatusSuccess);
    EXPECT_EQ(cache().dirtyCount, 0u);
    maptest::PlannedIo& r = io(false, 0, 32 * 60, 9);
    ASSERT_EQ(r.request.status, kQobStatusSuccess);
    const std::vector<uint8_t> got = maptest::gather(r.buffer, r.bytes);
    for (ULONG i = 0; i < 60; ++i) {
        const maptest::PlannedIo& w = *batches_[i].front();
        EXPECT_EQ(0, std::memcmp(got.data() + i * 16384, maptest::gather(w.buffer, w.bytes).data(), 16384))
            << "segment " << i;
    }
    expectPoolsBack();
}

// A volume deleted while a write-back of its cache is inside it: the deletion
// waits for it to come back before the RaidDev may go.
TEST_F(VolCacheTest, ADeletionWaitsForTheWriteBackInsideTheVolume) {
    bringUpVolume(VolCache::kWriteBack);
    io(true, 640, 32, 41);
    ASSERT_EQ(cache().dirtyCount, 1u);
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (r.command == QobIoCmd::Write) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    harness().advanceSeconds(3);  // the idle destage sends it
    ASSERT_FALSE(harness().held().empty());
    ASSERT_EQ(volCache()->opsInFlight, 1);
    int deleted = 0;
    harness().runOnWorker([&] {
        EXPECT_EQ(engine().raidCfgMgr->deleteVolume(volume()->config,
                                                    QobEvent{[](void* n, ULONG_PTR) { ++*static_cast<int*>(n); }, &deleted, 0}),
                  ConfigResult::Ok);
    });
    harness().settle();
    EXPECT_EQ(deleted, 0);
    EXPECT_NE(volume(), nullptr) << "not freed while the write-back is inside it";
    harness().hook = nullptr;
    for (QobIoReq* r : harness().held()) harness().completeHeld(r, {kQobStatusSuccess, 0});
    m().runUntil([&] { return deleted != 0; }, 10 * 10'000'000LL);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(volume(), nullptr);
    EXPECT_EQ(cache().dirtyCount, 0u);
    EXPECT_EQ(cache().freeCount, cache().entryCount);
    EXPECT_FALSE(aborted());
}

// The least recently used entries form the clean window: dirty ones there are
// written back at once, so that promotion finds clean entries; newer dirty
// entries stay in the cache.
TEST_F(VolCacheTest, DirtyEntriesReachingTheCleanWindowAreWrittenBackAtOnce) {
    harness().setRegistry("DataCacheSizeKB", 1024);  // 64 entries, a window of 37
    bringUpVolume(VolCache::kWriteBack);
    ASSERT_EQ(cache().windowSize, 37u);
    for (ULONG i = 0; i < 30; ++i) io(true, 32ull * i, 32, 200 + i);
    m().runUntil([&] { return volCache()->opsInFlight == 0; }, 10'000'000LL);
    // 34 free entries at the LRU end: the window reaches the 3 oldest.
    EXPECT_EQ(cache().dirtyCount, 27u);
    for (ULONG i = 0; i < 30; ++i) {
        const CacheEntry* e = cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, i));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->dirty, i >= 3) << "segment " << i;
    }
    EXPECT_EQ(synchronize().status, 0);
    expectPoolsBack();
}

// A sequential read stream (the coalescer's detector marks it) that crosses
// strip boundaries loads the strips 64 segments further on; reading there
// later needs no member read and gets the volume's data; a read-ahead entry
// read through goes to the LRU end.
TEST_F(VolCacheTest, ASequentialReadCrossingAStripLoadsTheStripSixtyFourSegmentsAhead) {
    start(static_cast<ULONG>(kSerials.size()));
    TestArray array = makeArray(0, kSerials, {"Vol0"});
    array.devs[0].policyHigh = 1;
    array.devs[0].policyLow = VolCache::kWriteThrough;
    array.devs[0].status = CfgRaidDevFlag::DefaultPair;
    const std::vector<UCHAR> bytes = image(array);
    for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
    bringUp(kSerials);
    ASSERT_NE(volume()->ioPath->layerFlags & IoPathMgr::kCoalescerBound, 0u);
    std::vector<uint8_t> written;
    for (ULONG i = 0; i < 48; ++i) {
        maptest::PlannedIo& w = io(true, 256ull * i, 256, 300 + i);  // through to the volume
        const std::vector<uint8_t> d = maptest::gather(w.buffer, w.bytes);
        written.insert(written.end(), d.begin(), d.end());
    }
    const size_t diskIosBefore = harness().diskIos().size();
    for (ULONG i = 0; i < 32; ++i) io(false, 256 + 256ull * i, 256, 400 + i);
    EXPECT_GT(cache().readAheadLoads, 0u);
    // Each strip ahead is read with one request: whole 64 KiB strips reach
    // the members (the host reads' own misses load segment by segment).
    harness().settle();
    size_t stripReads = 0;
    for (size_t i = diskIosBefore; i < harness().diskIos().size(); ++i) {
        const enginetest::DiskIoRecord& d = harness().diskIos()[i];
        if (d.command != QobIoCmd::Read || d.originTag != 81) continue;
        EXPECT_EQ(d.byteCount, 65536u) << "at " << d.lba;
        ++stripReads;
    }
    EXPECT_EQ(cache().stageReads, stripReads);
    EXPECT_GE(stripReads, 2u);
    EXPECT_EQ(cache().freeStageMgrCount, kCacheStageMgrs);
    // The last read [8192, 8448) crossed two strip boundaries (up to LBA
    // 8449): the two strips of segments 324 to 331 are loaded.
    for (ULONG64 seg = 324; seg < 332; ++seg) {
        EXPECT_NE(cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, seg)), nullptr) << "segment " << seg;
    }
    harness().settle();
    const size_t reads = memberIos(QobIoCmd::Read);
    maptest::PlannedIo& r = io(false, 324ull * 32, 32, 9);
    ASSERT_EQ(r.request.status, 0);
    EXPECT_EQ(memberIos(QobIoCmd::Read), reads) << "served from the read-ahead";
    EXPECT_EQ(0, std::memcmp(maptest::gather(r.buffer, r.bytes).data(), written.data() + 324 * 16384, 16384));
    EXPECT_EQ(cache().lruHead, cache().lookup(CacheMgr::keyOf(volCache()->volumeIndex, 324)))
        << "read through: the first to go";
    expectPoolsBack();
}

// A read-ahead read that fails leaves nothing behind: its segments are
// forgotten, so that the stream's reads reaching them load them anew and
// get the volume's data, never the entries' old memory.
TEST_F(VolCacheTest, AFailedReadAheadForgetsItsSegmentsAndTheStreamReadsTheVolume) {
    start(static_cast<ULONG>(kSerials.size()));
    TestArray array = makeArray(0, kSerials, {"Vol0"});
    array.devs[0].policyHigh = 1;
    array.devs[0].policyLow = VolCache::kWriteThrough;
    array.devs[0].status = CfgRaidDevFlag::DefaultPair;
    const std::vector<UCHAR> bytes = image(array);
    for (ULONG i = 0; i < kSerials.size(); ++i) writeImage(i, bytes);
    bringUp(kSerials);
    std::vector<uint8_t> written;
    for (ULONG i = 0; i < 48; ++i) {
        maptest::PlannedIo& w = io(true, 256ull * i, 256, 500 + i);
        const std::vector<uint8_t> d = maptest::gather(w.buffer, w.bytes);
        written.insert(written.end(), d.begin(), d.end());
    }
    ULONG refused = 0;
    harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (r.command == QobIoCmd::Read && r.originTag == 81) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = {kQobStatusError, QobIoDetail::MediumError};
            ++refused;
        }
        return d;
    };
    for (ULONG i = 0; i < 40; ++i) {
        maptest::PlannedIo& r = io(false, 256 + 256ull * i, 256, 600 + i);
        ASSERT_EQ(r.request.status, 0) << "read " << i;
        EXPECT_EQ(0, std::memcmp(maptest::gather(r.buffer, r.bytes).data(), written.data() + (256 + 256ull * i) * 512,
                                 r.bytes))
            << "read " << i;
    }
    harness().settle();
    EXPECT_GT(refused, 0u);
    EXPECT_GE(cache().loadsFailed, cache().stageReads) << "every segment of a refused read-ahead forgotten";
    for (ULONG i = 0; i < cache().entryCount; ++i) {
        const CacheEntry& e = cache().entries[i];
        EXPECT_FALSE(e.volCache != nullptr && !e.valid()) << "a segment held without its data";
    }
    EXPECT_EQ(cache().freeStageMgrCount, kCacheStageMgrs);
    harness().hook = nullptr;
    expectPoolsBack();
}

// A sequential write-back stream on a RAID 5 volume fills destage groups of
// one stripe row (8 segments here): each row goes to the volume as one write,
// so the members are never read for parity; the data is on the members after
// a flush and a power cut.
TEST_F(VolCacheTest, ASequentialWriteBackStreamIsWrittenBackRowByRow) {
    const std::vector<std::string> serials = {"K0", "K1", "K2"};
    start(static_cast<ULONG>(serials.size()));
    TestArray array = makeArray(5, serials, {"Vol0"});
    array.devs[0].policyHigh = 1;
    array.devs[0].policyLow = VolCache::kWriteBack;
    array.devs[0].status = CfgRaidDevFlag::DefaultPair;
    const std::vector<UCHAR> bytes = image(array);
    for (ULONG i = 0; i < serials.size(); ++i) writeImage(i, bytes);
    bringUp(serials);
    ASSERT_EQ(volCache()->groupSegments, 8u) << "a row of two 128-sector strips";
    // The stream detector marks the stream from its third 1024-sector unit.
    for (ULONG64 lba = 256; lba < 4096; lba += 32) io(true, lba, 32, lba);
    harness().settle();
    const size_t reads = memberIos(QobIoCmd::Read);
    const ULONG64 groups = cache().groupDestages;
    std::vector<uint8_t> written;
    for (ULONG64 lba = 4096; lba < 6144; lba += 32) {
        maptest::PlannedIo& w = io(true, lba, 32, lba);
        const std::vector<uint8_t> d = maptest::gather(w.buffer, w.bytes);
        written.insert(written.end(), d.begin(), d.end());
    }
    harness().settle();
    EXPECT_EQ(cache().groupDestages - groups, 8u) << "eight rows, one write each";
    EXPECT_EQ(memberIos(QobIoCmd::Read), reads) << "full rows: no parity reads";
    EXPECT_EQ(cache().freeDestageMgrCount, kCacheDestageMgrs - (volCache()->groups != nullptr ? 1u : 0u));
    EXPECT_EQ(synchronize().status, 0);
    EXPECT_EQ(cache().dirtyCount, 0u);
    expectPoolsBack();
    harness().cutPower();
    restart(serials);
    ASSERT_NE(volume(), nullptr);
    maptest::PlannedIo& r = io(false, 4096, 2048, 5);
    ASSERT_EQ(r.request.status, 0);
    EXPECT_TRUE(maptest::gather(r.buffer, r.bytes) == written);
}


// MODE SELECT turning the host's write cache off on a write-back volume: the
// bound cache stops keeping writes at once and writes back what it holds,
// without waiting for the path to be built again.
TEST_F(VolCacheTest, TurningTheWriteCacheOffWritesBackAndStopsKeepingWrites) {
    bringUpVolume(VolCache::kWriteBack);
    io(true, 960, 64, 51);
    ASSERT_EQ(cache().dirtyCount, 2u);
    QobIoReq request;
    request.init();
    request.status = 0;  // the caching page's WCE bit: off
    int done = 0;
    request.finalCallback = [](void* n, QobIoReq*) { ++*static_cast<int*>(n); };
    request.finalContext = &done;
    harness().post(QobEvent{&RaidDev::modeSelectWriteCache, volume(), reinterpret_cast<ULONG_PTR>(&request)});
    m().runUntil([&] { return done != 0; }, 10 * 10'000'000LL);
    EXPECT_EQ(request.status, kQobStatusSuccess);
    EXPECT_EQ(volume()->config->policyLow, 0);
    EXPECT_EQ(volCache()->writeMode, VolCache::kWriteBypass);
    m().runUntil([&] { return cache().dirtyCount == 0; }, 10'000'000LL);
    EXPECT_EQ(cache().dirtyCount, 0u) << "written back without a flush or an idle tick";
    const size_t writes = memberIos(QobIoCmd::Write);
    maptest::PlannedIo& w = io(true, 960, 8, 52);
    EXPECT_EQ(w.request.status, 0);
    EXPECT_GT(memberIos(QobIoCmd::Write), writes) << "through to the volume";
    EXPECT_EQ(cache().dirtyCount, 0u);
    maptest::PlannedIo& r = io(false, 960, 8, 53);
    EXPECT_EQ(maptest::gather(r.buffer, r.bytes), maptest::gather(w.buffer, w.bytes));
    expectPoolsBack();
}

// Each volume's dirty segments reach management through its cache-setting
// type: counted from the real cache, apart per volume, back to zero once a
// flush or the idle destage wrote them, and in the type's whole record.
TEST_F(VolCacheTest, EachVolumesDirtySegmentsAreReportedAsTheCacheHoldsThem) {
    start(static_cast<ULONG>(kSerials.size()));
    writeVolume(VolCache::kWriteBack, 0, {"Vol0", "Vol1"});
    bringUp(kSerials);
    RaidDev* first = engine().findRaidDev("Vol0");
    RaidDev* second = engine().findRaidDev("Vol1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first->ioPath->layerFlags & IoPathMgr::kVolCacheBound, 0u);
    ASSERT_NE(second->ioPath->layerFlags & IoPathMgr::kVolCacheBound, 0u);
    EXPECT_EQ(dirtyReported(first), 0u);
    EXPECT_EQ(dirtyReported(second), 0u);

    io(true, 800, 64, 3, first);   // two whole segments
    io(true, 4000, 8, 4, first);   // part of a third
    io(true, 96, 8, 5, second);    // part of one
    EXPECT_EQ(dirtyReported(first), 3u);
    EXPECT_EQ(dirtyReported(second), 1u);
    EXPECT_EQ(cache().dirtyCount, 4u);
    expectBooks();
    // Rewriting a dirty segment adds nothing; reading does not either.
    io(true, 800, 8, 6, first);
    io(false, 800, 64, 7, first);
    EXPECT_EQ(dirtyReported(first), 3u);

    // The whole record: the three fields of the setting, then the count.
    const Answer record = getField(20, static_cast<ULONG>(engine().getRaidDevOrdinal(first)), kAllFields, 16);
    EXPECT_EQ(record.status, AttrStatus::Done);
    EXPECT_EQ(record.u32(0), 12u);
    EXPECT_EQ(record.u32(4), 0u);
    EXPECT_EQ(record.u32(12), 3u);
    // A management side laying out the 12 bytes the type reports gets those.
    const Answer reported = getField(20, static_cast<ULONG>(engine().getRaidDevOrdinal(first)), kAllFields, 12);
    EXPECT_EQ(reported.status, AttrStatus::Done);
    EXPECT_EQ(reported.bytes.size(), 12u);
    EXPECT_EQ(getField(20, 2, 644, 4).status, AttrStatus::NoObject);
    EXPECT_EQ(getField(20, 0, 644, 3).status, AttrStatus::NoField) << "a buffer too short for the count";

    // A flush of one volume writes back its segments only.
    EXPECT_EQ(synchronize(first).status, 0);
    EXPECT_EQ(dirtyReported(first), 0u);
    EXPECT_EQ(dirtyReported(second), 1u);
    // The idle destage writes back the other's.
    harness().advanceSeconds(3);
    EXPECT_EQ(dirtyReported(second), 0u);
    EXPECT_EQ(cache().dirtyCount, 0u);
    expectBooks();
}

// A failed write-back leaves the segment dirty, and management still sees it
// until a write-back succeeds.
TEST_F(VolCacheTest, ASegmentAFailedWriteBackLeftDirtyIsStillReportedDirty) {
    bringUpVolume(VolCache::kWriteBack);
    io(true, 320, 32, 5);
    ASSERT_EQ(dirtyReported(volume()), 1u);
    bool fail = true;
    harness().hook = failMembers(fail, QobIoCmd::Write, QobIoDetail::TimeOut);
    EXPECT_NE(synchronize().status, kQobStatusSuccess);
    EXPECT_EQ(dirtyReported(volume()), 1u) << "what only the cache holds is not reported clean";
    fail = false;
    EXPECT_EQ(synchronize().status, 0);
    EXPECT_EQ(dirtyReported(volume()), 0u);
    expectPoolsBack();
}

}  // namespace
}  // namespace e2etest
