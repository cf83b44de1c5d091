// The small parts whose exact behaviour other code relies on: the generator
// behind every seed, the log's data hash and the write cache's bookkeeping of
// which cached write holds each sector's newest data.

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <vector>

#include "hw/media/RamBacking.h"
#include "hw/media/SplitMix64.h"
#include "hw/media/WriteCache.h"
#include "hw/media/WriteLog.h"

namespace hbxhw::media {
namespace {

TEST(SplitMix64Test, MatchesTheReferenceSequence)
{
    // Published splitmix64 outputs for seed 0; a change here changes every
    // seeded run recorded anywhere.
    SplitMix64 rng(0);
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.next(), 0x06C45D188009454Full);
}

TEST(SplitMix64Test, BelowStaysInBoundsAndCoversIt)
{
    SplitMix64 rng(9);
    EXPECT_EQ(rng.below(0), 0u);
    EXPECT_EQ(rng.below(1), 0u);
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t v = rng.below(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 7u);
    for (int i = 0; i < 100; ++i) ASSERT_LT(rng.below((1ull << 63) + 1), (1ull << 63) + 1);
}

TEST(WriteLogHashTest, IsFnv1a64)
{
    EXPECT_EQ(WriteLog::hash(nullptr, 0), 0xCBF29CE484222325ull);
    const uint8_t a[] = {'a'};
    EXPECT_EQ(WriteLog::hash(a, 1), 0xAF63DC4C8601EC8Cull);
    const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(WriteLog::hash(foobar, 6), 0x85944171F73967E8ull);
}

// Seeded histories of overlapping cached writes, writes straight to the
// medium and destages against a sector-by-sector model: every sector's newest
// cached data, the dirty count and what reaches the medium must agree at each
// step, however the extents were cut and reused.
// Small writes (their buffers from the cache's slabs) and writes past 64 KiB (big buffers, a
// few kept for the next writes of their size: one given back must never show its old bytes
// under a new write's sectors).
TEST(WriteCacheModelTest, AgreesWithASectorModelThroughOverlapsAndDestages)
{
    struct Shape {
        uint32_t sector;
        uint64_t longest;  // sectors of the longest write
    };
    for (const Shape shape : {Shape{512, 16}, Shape{4096, 32}})
    for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", sectors of " + std::to_string(shape.sector));
        const uint32_t kSector = shape.sector;
        constexpr uint64_t kSectors = 48;
        struct ModelWrite {
            uint64_t step, lba, count;
            uint8_t tag;
            std::vector<bool> dead;
        };
        SplitMix64 rng(seed);
        WriteCache cache(kSector);
        RamBacking medium(Geometry{kSector, kSectors});
        std::list<ModelWrite> pending;                      // oldest first
        std::vector<uint8_t> newest(kSectors, 0);           // tag of the newest cached data, 0: none
        std::vector<uint64_t> newestStep(kSectors, 0);      // ...and the write that brought it
        std::vector<uint8_t> onMedium(kSectors, 0);
        std::vector<uint8_t> data(shape.longest * kSector);
        auto commitOldestInModel = [&] {
            const ModelWrite& w = pending.front();
            for (uint64_t i = 0; i < w.count; ++i) {
                if (w.dead[i]) continue;
                onMedium[w.lba + i] = w.tag;
                if (newestStep[w.lba + i] == w.step) newest[w.lba + i] = 0;
            }
            pending.pop_front();
        };
        for (uint64_t step = 1; step <= 600; ++step) {
            const uint64_t lba = rng.below(kSectors);
            const uint64_t count = 1 + rng.below(std::min<uint64_t>(shape.longest, kSectors - lba));
            const uint8_t tag = static_cast<uint8_t>(1 + step % 255);
            const uint64_t what = rng.below(10);
            if (what < 6) {
                std::fill(data.begin(), data.begin() + count * kSector, tag);
                cache.insert(step, lba, count, data.data());
                pending.push_back({step, lba, count, tag, std::vector<bool>(count, false)});
                for (uint64_t s = lba; s < lba + count; ++s) {
                    newest[s] = tag;
                    newestStep[s] = step;
                }
            } else if (what < 8) {
                cache.supersede(lba, count);
                for (auto it = pending.begin(); it != pending.end();) {
                    bool anyLive = false;
                    for (uint64_t i = 0; i < it->count; ++i) {
                        const uint64_t s = it->lba + i;
                        if (s >= lba && s < lba + count) it->dead[i] = true;
                        anyLive = anyLive || !it->dead[i];
                    }
                    it = anyLive ? std::next(it) : pending.erase(it);
                }
                for (uint64_t s = lba; s < lba + count; ++s) newest[s] = 0;
            } else if (!pending.empty()) {
                ASSERT_TRUE(cache.commitOldest(medium));
                commitOldestInModel();
            }
            uint64_t dirty = 0;
            for (uint64_t s = 0; s < kSectors; ++s) {
                const uint8_t* cached = cache.lookup(s);
                ASSERT_EQ(cached == nullptr, newest[s] == 0) << "step " << step << " sector " << s;
                if (cached != nullptr) {
                    ++dirty;
                    ASSERT_EQ(cached[0], newest[s]) << "step " << step << " sector " << s;
                    ASSERT_EQ(cached[kSector - 1], newest[s]) << "step " << step << " sector " << s;
                    ASSERT_EQ(cached[kSector / 2], newest[s]) << "step " << step << " sector " << s;
                }
            }
            ASSERT_EQ(cache.dirtySectors(), dirty) << "step " << step;
            ASSERT_EQ(cache.unflushed().size(), pending.size()) << "step " << step;
        }
        ASSERT_TRUE(cache.commitAll(medium));
        while (!pending.empty()) commitOldestInModel();
        EXPECT_TRUE(cache.empty());
        EXPECT_EQ(cache.dirtySectors(), 0u);
        std::vector<uint8_t> sector(kSector);
        for (uint64_t s = 0; s < kSectors; ++s) {
            ASSERT_TRUE(medium.read(s, 1, sector.data()));
            EXPECT_EQ(sector[0], onMedium[s]) << "sector " << s;
        }
    }
}

}  // namespace
}  // namespace hbxhw::media
