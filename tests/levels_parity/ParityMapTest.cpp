// Rotating and fixed parity on the whole engine: the layouts of both levels,
// the choice between read-modify-write and reconstruct-write, and seeded
// runs in every map state against a reference image with every row's
// parity checked on the members after each batch.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "levels_parity/ParityFixture.h"
#include "engine/RaidportDouble.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/Raid3Map.h"
#include "raid/levels/Raid5Map.h"

namespace paritytest {
namespace {

using maptest::flatBuffer;
using maptest::gather;

struct Layout {
    LONG level;
    int members;
    ULONG strip;
};

// Every RAID 5 width with small and large strips, and RAID 3 rows within
// 256 sectors.
std::vector<Layout> layouts() {
    std::vector<Layout> out;
    for (int n = 3; n <= 6; ++n) {
        for (ULONG strip : {8u, 16u, 64u, 256u}) {
            out.push_back({5, n, strip});
        }
    }
    for (int n = 3; n <= 5; ++n) {
        for (ULONG strip : {8u, 16u, 64u}) {
            out.push_back({3, n, strip});
        }
    }
    out.push_back({3, 3, 128});
    return out;
}

class ParityMapTest : public ParityTest {};

// The members' sectors a seeded layout uses (start 128, at most 2048 per
// member), with room for the journal behind them.
constexpr ULONG kUsedSectors = 2560;

// Fresh noise in `buffer` (kept by the caller: a new megabyte per member and
// layout is a map and unmap by the sanitizer's allocator each time).
const std::vector<uint8_t>& noiseOf(std::mt19937_64& random, std::vector<uint8_t>& buffer) {
    buffer.resize(kUsedSectors * 512);
    maptest::fillNoise(buffer.data(), buffer.size(), random());
    return buffer;
}

// At least 20,000 requests in every map state, spread over the layouts.
constexpr int kSeededTotal = 20000;
int seededPerLayout() {
    const char* quick = getenv("HBX_PARITY_QUICK");
    const int layoutCount = static_cast<int>(layouts().size());
    return quick != nullptr ? atoi(quick) : (kSeededTotal + layoutCount - 1) / layoutCount;
}

TEST_F(ParityMapTest, LayoutsFollowTheLevelsFormulas) {
    startWithDisks(6, 4096);
    struct Case {
        LONG level;
        int n;
        ULONG strip;
        ULONG64 lba;
        LONG member;
        ULONG64 memberLba;
        LONG parity;
    };
    const Case cases[] = {
        {5, 4, 8, 0, 0, 0, 3},       // row 0: parity on the last member
        {5, 4, 8, 24, 0, 8, 2},      // row 1, data index 0
        {5, 4, 8, 40, 3, 8, 2},      // row 1, data index 2 skips the parity member
        {5, 3, 64, 100, 1, 36, 2},   // row 0
        {5, 5, 16, 70, 0, 22, 3},    // row 1, index 0, six in
        {3, 3, 64, 100, 1, 36, 2},   // fixed parity: member 1, LBA 36
        {3, 4, 16, 60, 0, 28, 3},    // row 1, index 0
    };
    for (const Case& c : cases) {
        RaidMap* map = makeMap(parityRecord(c.level, c.n, c.strip, 1024, 0));
        ASSERT_NE(map, nullptr);
        LONG member = -1;
        ULONG64 memberLba = 0;
        map->mapCopy0(c.lba, &member, &memberLba);
        EXPECT_EQ(member, c.member) << c.level << "/" << c.n << " lba " << c.lba;
        EXPECT_EQ(memberLba, c.memberLba) << c.level << "/" << c.n << " lba " << c.lba;
        map->mapCopy1(c.lba, &member, &memberLba);
        EXPECT_EQ(member, c.parity) << c.level << "/" << c.n << " lba " << c.lba;
        EXPECT_EQ(memberLba, c.memberLba);
        ULONG64 back = 0;
        EXPECT_FALSE(map->memberToLba(c.member, c.memberLba, &back));
        EXPECT_EQ(back, c.lba);
        EXPECT_TRUE(map->memberToLba(c.parity, c.memberLba, &back)) << "the parity position";
        EXPECT_EQ(map->getRedundancy(), 1);
        EXPECT_EQ(map->reqPoolType, kRaidReqPoolParity);
    }
    // Round trip over whole periods of both levels.
    for (LONG level : {3, 5}) {
        RaidMap* map = makeMap(parityRecord(level, 5, 8, 1024, 0));
        const ULONG64 rowData = 4 * 8;
        for (ULONG64 lba = 0; lba < 5 * 5 * rowData; ++lba) {
            LONG member = -1;
            ULONG64 memberLba = 0;
            map->mapCopy0(lba, &member, &memberLba);
            ULONG64 back = 0;
            ASSERT_FALSE(map->memberToLba(member, memberLba, &back)) << lba;
            ASSERT_EQ(back, lba);
            LONG parity = -1;
            map->mapCopy1(lba, &parity, &memberLba);
            ASSERT_NE(parity, member) << lba;
        }
    }
}

TEST_F(ParityMapTest, TheWriteChoiceWeighsStripsTouchedAgainstStripsRead) {
    startWithDisks(6, 4096);
    struct Case {
        LONG level;
        int n;
        ULONG strip;
        ULONG64 lba;
        ULONG sectors;
        ParityMethod method;
    };
    const Case cases[] = {
        {5, 3, 64, 10, 8, ParityMethod::ReconstructWrite},   // one strip, three members
        {5, 4, 64, 10, 8, ParityMethod::ReadModifyWrite},    // one strip, four members
        {5, 4, 128, 0, 256, ParityMethod::ReconstructWrite}, // k 2, x 4
        {5, 4, 128, 64, 129, ParityMethod::ReconstructWrite},// k 2, x 6
        {5, 6, 128, 64, 129, ParityMethod::ReadModifyWrite}, // k 2, x 8
        {5, 6, 128, 120, 16, ParityMethod::ReadModifyWrite}, // two strips within a strip's bytes
        {3, 5, 16, 0, 16, ParityMethod::ReadModifyWrite},    // one strip, five members
        {3, 4, 16, 0, 16, ParityMethod::ReconstructWrite},   // one strip, four members
        {3, 6, 16, 8, 16, ParityMethod::ReadModifyWrite},    // k 2, x 8
        {3, 5, 16, 0, 48, ParityMethod::ReconstructWrite},   // k 3, x 5
    };
    for (const Case& c : cases) {
        // Members of a consistent (zeroed) array for each layout.
        for (int m = 0; m < 6; ++m) store(m).trim(0, 4096);
        auto* map = static_cast<ParityMap*>(makeMap(parityRecord(c.level, c.n, c.strip, 2048, 0)));
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->normalMethod(c.lba, c.sectors * 512), c.method)
            << "level " << c.level << " n " << c.n << " strip " << c.strip << " lba " << c.lba << " +" << c.sectors;
        // Through the engine: read-modify-write reads the parity member,
        // reconstruct-write never does.
        const size_t before = h->diskIos().size();
        HostBuffer data = flatBuffer(c.sectors * 512, c.lba + 1);
        HostRequest write;
        submit(map, write, QobIoCmd::Write, c.lba, c.sectors * 512, &data);
        ASSERT_EQ(write.status, 0);
        LONG parity = -1;
        ULONG64 parityLba = 0;
        map->mapCopy1(c.lba, &parity, &parityLba);
        bool parityRead = false;
        for (size_t i = before; i < h->diskIos().size(); ++i) {
            const auto& io = h->diskIos()[i];
            parityRead |= io.command == QobIoCmd::Read && static_cast<LONG>(io.disk) == parity;
        }
        EXPECT_EQ(parityRead, c.method == ParityMethod::ReadModifyWrite)
            << "level " << c.level << " n " << c.n << " lba " << c.lba << " +" << c.sectors;
        auto bad = inconsistentSectors(map, 0);
        EXPECT_TRUE(bad.empty()) << "level " << c.level << " n " << c.n << " lba " << c.lba << ": member LBA "
                                 << bad.front();
    }
    EXPECT_FALSE(aborted());
}

class ParitySeededTest : public ParityTest {
public:
    RaidMap* makeMapPublic(const RaidMapRecord& r) { return makeMap(r); }
    std::vector<uint8_t> readVolumePublic(RaidMap* map) { return readVolume(map); }
    void runBatchPublic(RaidMap* map, maptest::IoBatch& b) { runBatch(map, b); }
    std::vector<ULONG64> inconsistentPublic(RaidMap* map, ULONG64 start, const std::set<ULONG64>* only) {
        return inconsistentSectors(map, start, only);
    }
};

// Seeded runs over every layout in one map state; `prepare` readies the
// members of a layout before its map is built.
void seededRuns(ParitySeededTest& t, LONG state, int perLayout, const char* where,
                const std::function<void(const Layout&, int failed)>& prepare, int* total) {
    std::mt19937_64 random(4103 + static_cast<uint64_t>(state));
    const ULONG64 start = 128;
    for (const Layout& layout : layouts()) {
        const ULONG64 blocksPerMember = std::max<ULONG64>(8 * layout.strip, 1024);
        const int failed = state == kRaidMapDegraded ? static_cast<int>(random() % layout.members) : -1;
        prepare(layout, failed);
        RaidMap* map = t.makeMapPublic(
            parityRecord(layout.level, layout.members, layout.strip, blocksPerMember, start, state, failed));
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(map->state, state);
        const ULONG64 blocks = ParityTest::volumeBlocks(map);
        maptest::ReferenceVolume model(blocks);
        model.bytes = t.readVolumePublic(map);
        std::set<ULONG64> written;
        maptest::SpareBuffers spare;
        for (int issued = 0; issued < perLayout;) {
            std::set<ULONG64> batchRows;
            const int size = std::min(12, perLayout - issued);
            // Up to two rows and a strip: every piece shape, and requests
            // that cross rows and periods.
            const ULONG rowBlocks = static_cast<ULONG>(layout.members - 1) * layout.strip;
            const ULONG maxSectors = std::min<ULONG>(2 * rowBlocks + layout.strip, 320);
            maptest::IoBatch batch = maptest::planBatch(random, blocks, size, maxSectors, &spare);
            t.runBatchPublic(map, batch);
            maptest::checkBatch(batch, model, where);
            ASSERT_FALSE(::testing::Test::HasFatalFailure())
                << where << " level " << layout.level << " n " << layout.members << " strip " << layout.strip;
            for (auto& p : batch) {
                if (!p->write) continue;
                for (ULONG64 v = p->lba; v < p->lba + p->bytes / 512; ++v) {
                    LONG member = 0;
                    ULONG64 memberLba = 0;
                    map->mapCopy0(v, &member, &memberLba);
                    written.insert(memberLba);
                    batchRows.insert(memberLba);
                }
            }
            maptest::recycleBatch(batch, spare);
            issued += size;
            // After each quiesce every row XORs to zero (where its parity
            // was ever made, on an uninitialised map).
            if (state != kRaidMapDegraded) {
                auto bad = t.inconsistentPublic(map, start, &batchRows);
                ASSERT_TRUE(bad.empty()) << where << " level " << layout.level << " n " << layout.members
                                         << " strip " << layout.strip << ": member LBA " << bad.front();
            }
        }
        *total += perLayout;
        if (state == kRaidMapNormal) {
            auto bad = t.inconsistentPublic(map, start, nullptr);
            EXPECT_TRUE(bad.empty()) << where << " every row";
        } else if (state == kRaidMapUninitialised) {
            auto bad = t.inconsistentPublic(map, start, &written);
            EXPECT_TRUE(bad.empty()) << where << " every row written";
        }
        EXPECT_EQ(t.readVolumePublic(map), model.bytes) << where << " the whole volume";
        EXPECT_EQ(map->state, state) << "no member failed";
    }
}

TEST_F(ParitySeededTest, NormalMapsKeepTheImageAndEveryRowsParity) {
    startWithDisks(6, 8192);
    int total = 0;
    seededRuns(*this, kRaidMapNormal, seededPerLayout(), "normal",
               [&](const Layout&, int) {
                   for (int m = 0; m < 6; ++m) store(m).trim(0, kUsedSectors);
               },
               &total);
    if (getenv("HBX_PARITY_QUICK") == nullptr) EXPECT_GE(total, kSeededTotal);
    if (HasFailure()) {
        for (auto& line : enginetest::traceLines()) {
            if (line.level <= 3) printf("trace %d %s\n", line.level, line.text.c_str());
        }
    }
    EXPECT_FALSE(aborted());
}

TEST_F(ParitySeededTest, DegradedMapsServeTheMissingMembersDataFromTheOthers) {
    startWithDisks(6, 8192);
    int total = 0;
    std::mt19937_64 garbage(77);
    std::vector<uint8_t> noise;
    seededRuns(*this, kRaidMapDegraded, seededPerLayout(), "degraded",
               [&](const Layout&, int failed) {
                   for (int m = 0; m < 6; ++m) store(m).trim(0, kUsedSectors);
                   // Whatever the missing member holds is never looked at.
                   store(failed).write(0, kUsedSectors, noiseOf(garbage, noise), true);
               },
               &total);
    if (getenv("HBX_PARITY_QUICK") == nullptr) EXPECT_GE(total, kSeededTotal);
    EXPECT_FALSE(aborted());
}

TEST_F(ParitySeededTest, UninitialisedMapsMakeParityFromDataAndNeverReadIt) {
    startWithDisks(6, 8192);
    int total = 0;
    std::mt19937_64 garbage(78);
    std::vector<uint8_t> noise;
    seededRuns(*this, kRaidMapUninitialised, seededPerLayout(), "uninitialised",
               [&](const Layout&, int) {
                   // Members of an array whose parity was never made.
                   for (int m = 0; m < 6; ++m) {
                       store(m).write(0, kUsedSectors, noiseOf(garbage, noise), true);
                   }
               },
               &total);
    if (getenv("HBX_PARITY_QUICK") == nullptr) EXPECT_GE(total, kSeededTotal);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace paritytest
