// Seeded host traffic through a coalescing volume, with and without the
// volatile cache (write-back, write-through, bypass), against a reference model,
// with faults injected at the member disks: medium errors, failed writes and
// time-outs. RAID 0, 1 and 5. After every batch: each request completed
// exactly once; a successful read returned what the model holds (sectors a
// failed write may have torn are unknown until written again); the
// coalescer's held list, its counters and the engine's pools are back at
// rest. While the batch runs the coalescer's own books are recomputed at
// every member request. At the end the faults stop and the whole volume reads
// back equal to the model. HBX_CACHE_SEED=n runs every case on other seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine_e2e/E2eFixture.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/StageDestageMgr.h"
#include "raid/cache/IoCoalescer.h"
#include "raid/cache/VolCache.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/MapReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/RaidQob.h"
#include "raid/config/CfgRaidDev.h"

namespace e2etest {
namespace {

constexpr UCHAR kNoCache = 0xFF;

struct DiffCase {
    const char* what;
    UCHAR level;
    std::vector<std::string> serials;
    uint64_t seed;
    UCHAR writeMode;  // the volatile cache's, or kNoCache
    ULONG cacheKb = 0;  // DataCacheSizeKB when not 0
};

class CoalescerDifferentialTest : public E2eTest, public ::testing::WithParamInterface<DiffCase> {
protected:
    RaidDev* bringUpVolume(const DiffCase& c) {
        if (c.cacheKb != 0) harness().setRegistry("DataCacheSizeKB", c.cacheKb);
        start(static_cast<ULONG>(c.serials.size()));
        TestArray array = makeArray(c.level, c.serials, {"Vol0"});
        array.devs[0].status = CfgRaidDevFlag::DefaultPair;
        if (c.writeMode != kNoCache) {
            array.devs[0].policyHigh = 1;
            array.devs[0].policyLow = c.writeMode;
        }
        const std::vector<UCHAR> bytes = image(array);
        for (ULONG i = 0; i < c.serials.size(); ++i) writeImage(i, bytes);
        bringUp(c.serials);
        return engine().findRaidDev("Vol0");
    }

    // The coalescer's books, recomputed from its list.
    void checkBooks(const IoCoalescer& c) {
        LONG length = 0;
        for (const QobIoReq* r = c.pendingHead; r != nullptr;
             r = reinterpret_cast<const QobIoReq*>(r->layerWords[0])) {
            ++length;
            ASSERT_LT(length, 100000) << "held list loops";
        }
        EXPECT_EQ(length, c.pendingCount);
        EXPECT_GE(c.hostInside, c.pendingCount);
        EXPECT_GE(c.iosInTarget, 0);
        const IoCoalescerPool* pool = engine().coalescerPool;
        EXPECT_LE(pool->freeCount, pool->made);
        const CacheMgr* cache = engine().cacheMgr;
        if (cache != nullptr && cache->memoryState == CacheMgr::kMemoryReady) {
            EXPECT_EQ(cache->countFree(), cache->freeCount);
            EXPECT_EQ(cache->countDirty(), cache->dirtyCount);
            ULONG jobsInUse = 0;
            for (ULONG i = 0; i < cache->entryCount; ++i) {
                const CacheEntry& e = cache->entries[i];
                // A group's write-back runs without a job record.
                const bool inGroupWrite = e.group != nullptr && e.group->executing;
                // Nor does a read-ahead read.
                const bool inStageRead = e.stage != nullptr;
                jobsInUse += static_cast<ULONG>(e.queuedJobs + e.readers + e.writers + e.loads + e.destages) -
                             (inGroupWrite ? 1u : 0u) - (inStageRead ? 1u : 0u);
                if (e.stage != nullptr) {
                    ASSERT_TRUE(e.stage->executing) << "a gathered read-ahead is sent in the turn that gathers it";
                    ASSERT_EQ(e.stage->slots[e.segment - e.stage->firstSegment], &e);
                    ASSERT_EQ(e.loads, 1);
                    ASSERT_FALSE(e.valid());
                }
                if (e.group != nullptr) {
                    const ULONG64 slot = e.segment - e.group->firstSegment;
                    ASSERT_LT(slot, e.group->size);
                    ASSERT_EQ(e.group->slots[slot], &e) << "an entry is in the slot of the group it names";
                    ASSERT_EQ(e.group->volCache, e.volCache);
                }
                ASSERT_GE(e.readers, 0);
                ASSERT_LE(e.writers + e.loads + e.destages, 1) << "one writer, load or write-back at a time";
                ASSERT_FALSE(e.writers + e.loads + e.destages != 0 && e.readers != 0 && e.destages == 0)
                    << "reads beside a writer or a load";
                // A dirty entry holds the sectors written; a write needs no
                // load, so the rest may still be the volume's alone.
                ASSERT_FALSE(e.dirty && e.holdsNothing());
                ASSERT_EQ(e.needsLoad & ~e.spanMask, 0u) << "nothing past the volume's end is ever loaded";
                ASSERT_FALSE(e.countedFree && (!e.idle() || e.dirty));
            }
            EXPECT_EQ(jobsInUse + cache->freeJobCount, kCacheJobs) << "every job queued, running or free";
        }
    }
    void expectCacheAtRest(VolCache* volCache) {
        const CacheMgr* cache = engine().cacheMgr;
        if (volCache == nullptr || cache == nullptr) return;
        // Write-backs the cache started itself may still be under way.
        EXPECT_EQ(cache->freeHostJobCount, kCacheHostJobs);
        EXPECT_EQ(cache->freeGuardCount, kCacheGuards);
        EXPECT_EQ(volCache->heldCount, 0u);
        EXPECT_EQ(volCache->requestsInside, 0);
        EXPECT_EQ(volCache->requestsBelow, 0);
        ULONG staging = 0;
        for (ULONG i = 0; i < cache->entryCount; ++i) {
            const StageMgr* s = cache->entries[i].stage;
            staging += s != nullptr && s->slots[0] == &cache->entries[i] ? 1 : 0;
        }
        EXPECT_EQ(cache->freeStageMgrCount + staging, kCacheStageMgrs) << "read-ahead groups back or reading";
    }
};

TEST_P(CoalescerDifferentialTest, EveryRequestEndsOnceAndSuccessfulReadsMatchTheModel) {
    const DiffCase& c = GetParam();
    RaidDev* volume = bringUpVolume(c);
    ASSERT_NE(volume, nullptr);
    IoPathMgr* path = volume->ioPath;
    ASSERT_NE(path->coalescer, nullptr);
    ASSERT_EQ(path->hostIoTarget, path->coalescer);
    VolCache* volCache = (path->layerFlags & IoPathMgr::kVolCacheBound) != 0 ? static_cast<VolCache*>(path->volCache)
                                                                          : nullptr;
    ASSERT_EQ(volCache != nullptr, c.writeMode != kNoCache);
    auto* coalescer = static_cast<IoCoalescer*>(path->coalescer);
    const ULONG mdrFree = engine().mdrPool->freeCount;

    const ULONG64 blocks = volume->config->sizeSectors;
    maptest::ReferenceVolume model(blocks);
    std::vector<bool> known(blocks, true);
    // HBX_CACHE_SEED moves every case to other seeds (a longer sweep runs
    // the suite once per value).
    const char* seedShift = std::getenv("HBX_CACHE_SEED");
    std::mt19937_64 random(c.seed + (seedShift != nullptr ? std::strtoull(seedShift, nullptr, 0) : 0));

    // Faults: a few percent of member requests, of three kinds.
    bool faults = true;
    ULONG injected = 0;
    // A redundant volume takes its faults on one member, which the engine
    // fails at its first failed write: the volume runs on degraded.
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
        checkBooks(*coalescer);
        enginetest::DiskIoDecision d;
        if (!faults || (r.command != QobIoCmd::Read && r.command != QobIoCmd::Write)) return d;
        if (c.level != 0 && disk.index() != 0) return d;
        // A RAID 0 volume fails as a whole at its first failed member write;
        // there only reads fail.
        if (c.level == 0 && r.command == QobIoCmd::Write) return d;
        const uint64_t roll = random() % 1000;
        if (roll < 8) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = {kQobStatusError, r.command == QobIoCmd::Read ? QobIoDetail::MediumError : QobIoDetail::Generic};
            ++injected;
        } else if (roll < 12) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = {kQobStatusError, QobIoDetail::TimeOut};
            d.delay100ns = 300'000;
            ++injected;
        }
        return d;
    };

    ULONG64 writeStream = 8192;
    ULONG64 readStream = blocks / 2;
    ULONG64 requests = 0;
    ULONG64 failed = 0;
    for (int turn = 0; turn < 40; ++turn) {
        SCOPED_TRACE(turn);
        maptest::IoBatch batch;
        // A sequential stream of small requests of one direction, and a few
        // random ones elsewhere; no two requests of a batch overlap.
        // Each direction keeps its own stream (the detector of each
        // direction sees only its own requests): writes in the lower half,
        // reads in the upper.
        const bool streamWrites = random() % 3 != 0;
        ULONG64& stream = streamWrites ? writeStream : readStream;
        const ULONG64 streamBase = streamWrites ? 8192 : blocks / 2;
        const ULONG streamLength = 16 + random() % 33;
        if (stream + streamLength * 16 + 64 > streamBase + blocks / 2 - 8192) stream = streamBase;
        const ULONG64 streamStart = stream;
        for (ULONG i = 0; i < streamLength; ++i) {
            const ULONG sectors = 1 + random() % 16;
            batch.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch.back();
            p.lba = stream;
            p.bytes = sectors * 512;
            p.write = streamWrites;
            p.buffer = maptest::fragmentedBuffer(p.bytes, {512, 4096, 1536}, random());
            stream += sectors;
        }
        const ULONG64 streamEnd = stream;
        for (int i = 0; i < 10; ++i) {
            const ULONG sectors = 1 + random() % 64;
            // Inside one 1024-sector unit of the stream detector: a random
            // request that crossed one would take the detector's slot for new
            // streams and the stream would go unmerged for many batches.
            // Half of them in a small hot area, read and written again and
            // again across batches.
            ULONG64 lba = random() % 2 == 0 ? random() % (4096 - sectors) : random() % (blocks - sectors);
            if ((lba & 1023) == 0) lba += 1;
            if ((lba & 1023) + sectors > 1024) lba = (lba & ~1023ull) + 1024 - sectors;
            if (lba + sectors > streamStart && lba < streamEnd) continue;
            bool clash = false;
            for (auto& q : batch) clash |= lba < q->lba + q->bytes / 512 && q->lba < lba + sectors;
            if (clash) continue;
            batch.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch.back();
            p.lba = lba;
            p.bytes = sectors * 512;
            p.write = random() % 2 == 0;
            p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 512}, random());
        }
        runBatch(volume, batch);
        for (auto& p : batch) {
            ++requests;
            ASSERT_EQ(p->request.completions, 1) << "LBA " << p->lba << " ended " << p->request.completions << " times";
            const ULONG sectors = p->bytes / 512;
            const bool ok = p->request.status == kQobStatusSuccess;
            failed += ok ? 0 : 1;
            if (p->write) {
                const std::vector<uint8_t> data = maptest::gather(p->buffer, p->bytes);
                std::copy(data.begin(), data.end(), model.bytes.begin() + p->lba * 512);
                for (ULONG s = 0; s < sectors; ++s) known[p->lba + s] = ok;
            } else if (ok) {
                const std::vector<uint8_t> data = maptest::gather(p->buffer, p->bytes);
                for (ULONG s = 0; s < sectors; ++s) {
                    if (!known[p->lba + s]) continue;
                    ASSERT_EQ(0, std::memcmp(data.data() + s * 512, model.bytes.data() + (p->lba + s) * 512, 512))
                        << "stale or wrong data at sector " << p->lba + s;
                }
            }
        }
        // At rest between batches.
        checkBooks(*coalescer);
        EXPECT_EQ(coalescer->pendingCount, 0);
        EXPECT_EQ(coalescer->hostInside, 0);
        EXPECT_EQ(coalescer->iosInTarget, 0);
        EXPECT_EQ(engine().coalescerPool->freeCount, engine().coalescerPool->made);
        EXPECT_EQ(path->activeReqCount, 0);
        expectCacheAtRest(volCache);
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_GT(coalescer->mergedPassed, 0u) << "the streams were merged; " << failed << " of " << requests << " failed";
    // (A few other seeds send too little to the members to draw a fault.)
    if (seedShift == nullptr) {
        EXPECT_GT(injected, 0u);
    }
    if (volCache != nullptr) {
        EXPECT_GT(engine().cacheMgr->hits, 0u) << "the cache served some";
        RecordProperty("stageReads", static_cast<int>(engine().cacheMgr->stageReads));
    }
    harness().settle(50'000'000);
    EXPECT_EQ(engine().mdrPool->freeCount, mdrFree) << "member requests back in their pool";

    // Faults off: what the volume holds where the model knows it.
    faults = false;
    if (volCache != nullptr) {
        // A flush now writes back everything, also what failed before.
        maptest::HostRequest sync;
        maptest::HostBuffer none = maptest::flatBuffer(512, 0);
        prepareHostRequest(sync, QobIoCmd::Synchronize, 0, 0, none);
        harness().post(QobEvent{&IoPathMgr::submitCb, path, reinterpret_cast<ULONG_PTR>(&sync.io)});
        m().runUntil([&] { return sync.done; }, 60 * 10'000'000LL);
        EXPECT_EQ(sync.completions, 1);
        if (c.level != 0) {
            EXPECT_EQ(sync.status, kQobStatusSuccess);
            EXPECT_EQ(engine().cacheMgr->dirtyCount, 0u);
        }
    }
    if (volume->volume != nullptr && volume->volume->lowMap != nullptr && volume->volume->lowMap->state == 3) {
            ADD_FAILURE() << "the faults failed the volume";
        return;
    }
    for (ULONG64 lba = 0; lba < blocks; lba += 2048) {
        const ULONG sectors = static_cast<ULONG>(std::min<ULONG64>(2048, blocks - lba));
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.buffer = maptest::flatBuffer(p.bytes, lba);
        runBatch(volume, batch);
        ASSERT_EQ(p.request.completions, 1);
        if (p.request.status != kQobStatusSuccess) continue;
        const std::vector<uint8_t> data = maptest::gather(p.buffer, p.bytes);
        for (ULONG s = 0; s < sectors; ++s) {
            if (!known[lba + s]) continue;
            ASSERT_EQ(0, std::memcmp(data.data() + s * 512, model.bytes.data() + (lba + s) * 512, 512))
                << "sector " << lba + s;
        }
    }
    RecordProperty("requests", static_cast<int>(requests));
    RecordProperty("failed", static_cast<int>(failed));
}

INSTANTIATE_TEST_SUITE_P(Levels, CoalescerDifferentialTest,
                         ::testing::Values(DiffCase{"raid0", 0, {"D0", "D1"}, 0xD1FF0, kNoCache},
                                           DiffCase{"raid1", 1, {"D0", "D1"}, 0xD1FF1, kNoCache},
                                           DiffCase{"raid5", 5, {"D0", "D1", "D2"}, 0xD1FF5, kNoCache},
                                           DiffCase{"raid0_writeback", 0, {"D0", "D1"}, 0xCAC0, 1},
                                           DiffCase{"raid1_writeback", 1, {"D0", "D1"}, 0xCAC1, 1},
                                           DiffCase{"raid5_writeback", 5, {"D0", "D1", "D2"}, 0xCAC5, 1},
                                           DiffCase{"raid0_writethrough", 0, {"D0", "D1"}, 0xCA20, 2},
                                           DiffCase{"raid5_writethrough", 5, {"D0", "D1", "D2"}, 0xCA25, 2},
                                           DiffCase{"raid1_bypass", 1, {"D0", "D1"}, 0xCA01, 0},
                                           // 64 entries: eviction, write-backs to make room, holds.
                                           DiffCase{"raid5_writeback_small", 5, {"D0", "D1", "D2"}, 0xCA55, 1, 1024},
                                           DiffCase{"raid1_writeback_small", 1, {"D0", "D1"}, 0xCA51, 1, 1024}),
                         [](const ::testing::TestParamInfo<DiffCase>& info) { return info.param.what; });

}  // namespace
}  // namespace e2etest
