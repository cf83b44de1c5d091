// A request of a migrating volume that straddles the walk's boundary is cut
// there; the part past it runs in pieces whose lists are built from the
// host's list in the request's own small list. Host lists whose first
// sector past the cut is made of 16, 32 or 64 fragments (beginning at a
// fragment, or inside one) do not fit that list: such requests are still
// carried, with the right data, on every level the engine serves.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "ops_migration/MigrationFixture.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"

namespace {

using migrtest::VolumeShape;

constexpr int64_t kMinute = 60 * 10'000'000LL;
// Where the fake walk stands, and the request around it.
constexpr ULONG64 kBoundary = 1000;
constexpr ULONG64 kHeadSectors = 8;
constexpr ULONG kRequestBytes = 40 * 512;

struct FineCase {
    const char* what;
    UCHAR level;
    UCHAR members;
    ULONG fragments;    // in the first sector past the cut
    bool insideElement; // the cut falls inside a host fragment
    bool laterToo;      // the next sectors are cut fine as well
};

std::string caseName(const ::testing::TestParamInfo<FineCase>& info) { return info.param.what; }

// Fragment sizes of a host list for the request: the head in one piece
// (ending 4 bytes short of the cut when the cut is to fall inside a
// fragment), the first sector past the cut in `fragments` pieces, then
// optionally two sectors in 7-byte pieces that end inside fragments, and the
// rest in pieces of 1000 bytes.
std::vector<ULONG> fineSizes(const FineCase& c) {
    const ULONG head = static_cast<ULONG>(kHeadSectors * 512);
    const ULONG each = 512 / c.fragments;
    std::vector<ULONG> sizes;
    ULONG laid = 0;
    auto add = [&](ULONG n) {
        sizes.push_back(n);
        laid += n;
    };
    if (c.insideElement) {
        add(head - 4);
        add(4 + each);
    } else {
        add(head);
        add(each);
    }
    for (ULONG i = 1; i < c.fragments; ++i) {
        add(each);
    }
    if (c.laterToo) {
        for (ULONG n = 0; n < 2 * 512; n += 7) {
            add(std::min<ULONG>(7, 2 * 512 - n));
        }
    }
    while (laid < kRequestBytes) {
        add(std::min<ULONG>(1000, kRequestBytes - laid));
    }
    return sizes;
}

class FineSglTest : public migrtest::MigrationTest, public ::testing::WithParamInterface<FineCase> {
protected:
    void SetUp() override {
        migrtest::MigrationTest::SetUp();
        const FineCase& c = GetParam();
        shape.level = c.level;
        shape.members = c.members;
        bringUpVolume(shape, 21);
        ASSERT_FALSE(HasFatalFailure());
        if (c.level == 1) {
            // Filled at random, the copies differ: made equal first, so
            // that whichever copy serves a read tells the same.
            ASSERT_EQ(initParity(), 0);
            ASSERT_TRUE(waitMigrationEnd());
        }
        model = readVolume();
    }

    // The volume looks as if a walk stood at kBoundary going up, with both
    // layouts the same: every request that crosses it is cut there.
    void standWalk(bool on) {
        harness().runOnWorker([&] {
            RaidVol* v = vol();
            if (on) {
                ASSERT_TRUE(RaidMap::cloneFrom(v->highMap, v->lowMap));
                v->direction = 1;
                v->windowLow = kBoundary;
                v->windowHigh = kBoundary;
            }
            v->migrating = on ? 1 : 0;
        });
    }

    // The buffer moves in: its list names its own bytes.
    maptest::PlannedIo& io(maptest::IoBatch& batch, bool write, maptest::HostBuffer buffer) {
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = kBoundary - kHeadSectors;
        p.bytes = kRequestBytes;
        p.write = write;
        p.buffer = std::move(buffer);
        return p;
    }

    void expectRange(const std::vector<uint8_t>& data, const char* where) {
        const size_t at = static_cast<size_t>((kBoundary - kHeadSectors) * 512);
        for (ULONG s = 0; s < kRequestBytes / 512; ++s) {
            EXPECT_EQ(memcmp(&data[s * 512], &model[at + s * 512], 512), 0)
                << where << ": sector " << kBoundary - kHeadSectors + s;
        }
    }

    VolumeShape shape;
    std::vector<uint8_t> model;
};

TEST_P(FineSglTest, ARequestCutFinerThanItsOwnListAtTheSplitIsCarriedWithItsData) {
    const FineCase& c = GetParam();
    const std::vector<ULONG> sizes = fineSizes(c);
    standWalk(true);
    std::vector<uint8_t> written;
    {
        maptest::IoBatch batch;
        maptest::PlannedIo& p = io(batch, true, maptest::fragmentedBuffer(kRequestBytes, sizes, 31));
        written = maptest::gather(p.buffer, kRequestBytes);
        runBatch(volume(), batch);
        ASSERT_TRUE(p.request.done);
        ASSERT_EQ(p.request.status, 0) << "detail " << p.request.detail;
        EXPECT_EQ(p.request.completions, 1);
    }
    std::copy(written.begin(), written.end(),
              model.begin() + static_cast<ptrdiff_t>((kBoundary - kHeadSectors) * 512));
    {
        // Read back over a list cut the same way, into bytes that differ.
        maptest::IoBatch batch;
        maptest::PlannedIo& p = io(batch, false, maptest::fragmentedBuffer(kRequestBytes, sizes, 77));
        runBatch(volume(), batch);
        ASSERT_TRUE(p.request.done);
        ASSERT_EQ(p.request.status, 0) << "detail " << p.request.detail;
        expectRange(maptest::gather(p.buffer, kRequestBytes), "read across the cut");
    }
    standWalk(false);
    // Nothing else of the volume moved, and the range reads the same in one
    // piece.
    EXPECT_TRUE(readVolume() == model) << "the volume differs from the model";
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
    MemorySet* pool = engine().memoryMgr->pagePools[kNonCachedPagePool];
    EXPECT_EQ(pool->freePages, pool->totalPages) << "every page went back";
}

INSTANTIATE_TEST_SUITE_P(
    Levels, FineSglTest,
    ::testing::Values(FineCase{"Raid0At16", 0, 3, 16, false, false}, FineCase{"Raid0At32", 0, 3, 32, false, true},
                      FineCase{"Raid0At64", 0, 3, 64, false, false},
                      FineCase{"Raid0Inside16", 0, 3, 16, true, false},
                      FineCase{"Raid0Inside32", 0, 3, 32, true, false},
                      FineCase{"Raid0Inside64", 0, 3, 64, true, true}, FineCase{"Raid1At16", 1, 2, 16, false, true},
                      FineCase{"Raid1At32", 1, 2, 32, false, false}, FineCase{"Raid1At64", 1, 2, 64, false, false},
                      FineCase{"Raid1Inside16", 1, 2, 16, true, false},
                      FineCase{"Raid1Inside32", 1, 2, 32, true, true},
                      FineCase{"Raid1Inside64", 1, 2, 64, true, false}, FineCase{"Raid5At16", 5, 3, 16, false, false},
                      FineCase{"Raid5At32", 5, 3, 32, false, false}, FineCase{"Raid5At64", 5, 3, 64, false, true},
                      FineCase{"Raid5Inside16", 5, 3, 16, true, true},
                      FineCase{"Raid5Inside32", 5, 3, 32, true, false},
                      FineCase{"Raid5Inside64", 5, 3, 64, true, false}),
    caseName);

}  // namespace

namespace {

// With every page of the engine's pool held, a sector that needs a page to
// be carried cannot be: the request ends, once, with a resource failure the
// host may retry, and the engine goes on.
class FineSglNoPageTest : public FineSglTest {};

TEST_P(FineSglNoPageTest, WithoutAPageTheRequestEndsWithAResourceFailure) {
    const FineCase& c = GetParam();
    const std::vector<ULONG> sizes = fineSizes(c);
    MemorySet* pool = engine().memoryMgr->pagePools[kNonCachedPagePool];
    MemorySetReq hold{};
    harness().runOnWorker([&] {
        hold.pageCount = static_cast<LONG>(pool->freePages);
        ASSERT_EQ(pool->getFreeMemoryBlocks(&hold, false, false), MemoryGrant::Granted);
    });
    ASSERT_EQ(pool->freePages, 0u);
    standWalk(true);
    for (bool write : {false, true}) {
        if (write && c.level == 5) {
            // A parity write's own update waits for pages of the same pool:
            // it would wait here for ever, whatever its list.
            continue;
        }
        maptest::IoBatch batch;
        maptest::PlannedIo& p = io(batch, write, maptest::fragmentedBuffer(kRequestBytes, sizes, 5));
        runBatch(volume(), batch);
        ASSERT_TRUE(p.request.done) << (write ? "write" : "read");
        EXPECT_EQ(p.request.completions, 1);
        EXPECT_NE(p.request.status, 0) << (write ? "write" : "read");
        EXPECT_EQ(p.request.detail, QobIoDetail::OutOfResources) << (write ? "write" : "read");
    }
    standWalk(false);
    harness().runOnWorker([&] { pool->releaseMemoryBlocks(&hold, nullptr); });
    EXPECT_FALSE(enginetest::HarnessTest::aborted());
    // The engine carries the same request once a page is there again.
    standWalk(true);
    maptest::IoBatch batch;
    maptest::PlannedIo& p = io(batch, false, maptest::fragmentedBuffer(kRequestBytes, sizes, 6));
    runBatch(volume(), batch);
    ASSERT_TRUE(p.request.done);
    EXPECT_EQ(p.request.status, 0);
    standWalk(false);
}

INSTANTIATE_TEST_SUITE_P(Levels, FineSglNoPageTest,
                         ::testing::Values(FineCase{"Raid0Inside64", 0, 3, 64, true, false},
                                           FineCase{"Raid1Inside32", 1, 2, 32, true, false},
                                           FineCase{"Raid5Inside64", 5, 3, 64, true, false}),
                         caseName);

}  // namespace
