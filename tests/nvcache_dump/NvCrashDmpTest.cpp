// The dump instance's view of a cached volume, over an in-memory cache drive
// and accelerated volume and a frozen frame table as the normal instance
// leaves it: the extent log's merges, sort and overflow; writes redirected
// into clean PRBs (split at a PRB's end) and always written to the volume;
// reads assembled from the run's PRBs, dirty frames and the volume; the
// hand-off and map checks; and what it leaves on the drive read back by the
// normal instance's checkers and by the stand-in pre-OS firmware.
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "hw/firmware/PreOsCache.h"
#include "hw/firmware/PreOsDevice.h"
#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvCacheMdMgr.h"
#include "raid/nvcache/NvCrashDmp.h"
#include "raid/nvcache/NvcCleanPrbMap.h"

namespace nvframes {
namespace {

namespace fw = hbxhw::firmware::preos;

constexpr ULONG kSector = 512;
using Sector = std::vector<UCHAR>;

// A sparse medium: unwritten sectors read as zeros.
class SparseDisk final : public fw::SectorDevice {
public:
    explicit SparseDisk(ULONG64 sectors) : sectors_(sectors) {}
    uint64_t sectors() const override { return sectors_; }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override {
        if (lba > sectors_ || count > sectors_ - lba) return false;
        for (uint32_t i = 0; i < count; ++i) {
            auto it = data_.find(lba + i);
            if (it == data_.end()) std::memset(out + i * kSector, 0, kSector);
            else std::memcpy(out + i * kSector, it->second.data(), kSector);
        }
        return true;
    }
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        if (lba > sectors_ || count > sectors_ - lba || failWrites) return false;
        for (uint32_t i = 0; i < count; ++i) data_[lba + i].assign(in + i * kSector, in + (i + 1) * kSector);
        ++writes;
        return true;
    }
    bool flush() override {
        ++flushes;
        return true;
    }
    std::vector<UCHAR> bytes(ULONG64 lba, ULONG count) {
        std::vector<UCHAR> out(static_cast<size_t>(count) * kSector);
        EXPECT_TRUE(read(lba, count, out.data()));
        return out;
    }
    bool failWrites = false;
    ULONG writes = 0;
    ULONG flushes = 0;

private:
    ULONG64 sectors_;
    std::map<ULONG64, Sector> data_;
};

// The dump instance's I/O: the cache drive and the volume below the cache.
class DumpIo final : public NvCrashDmpIo {
public:
    DumpIo(SparseDisk& cache, SparseDisk& volume) : cache_(cache), volume_(volume) {}
    ULONG64 cacheSectors() override { return cache_.sectors(); }
    bool cacheRead(ULONG64 nba, ULONG sectors, void* buffer) override {
        return cache_.read(nba, sectors, static_cast<uint8_t*>(buffer));
    }
    bool cacheWrite(ULONG64 nba, ULONG sectors, const void* buffer, bool) override {
        if (nba >= fencedFrom && nba < fencedTo) return false;
        return cache_.write(nba, sectors, static_cast<const uint8_t*>(buffer));
    }
    bool cacheFlush() override { return cache_.flush(); }
    bool volumeRead(ULONG64 lba, ULONG sectors, void* buffer) override {
        return volume_.read(lba, sectors, static_cast<uint8_t*>(buffer));
    }
    ULONG64 fencedFrom = 0, fencedTo = 0;  // cache writes there fail

private:
    SparseDisk& cache_;
    SparseDisk& volume_;
};

std::vector<UCHAR> pattern(ULONG sectors, ULONG seed) {
    std::vector<UCHAR> out(static_cast<size_t>(sectors) * kSector);
    std::mt19937 rng(seed);
    for (auto& b : out) b = static_cast<UCHAR>(rng());
    return out;
}

struct CacheShape {
    ULONG mapEntries = 300;   // 0: no map
    bool mapClosed = true;    // closing magic present
    ULONG mapCountField = 0;  // n as written (0: mapEntries)
};

// A cache drive laid out as the normal instance lays it, a volume, and the
// frozen frame table in memory handed over as the normal instance hands it.
class CrashDmpTest : public NvcTest {
protected:
    static constexpr ULONG64 kCacheSectors = 700000;
    static constexpr ULONG64 kVolumeSectors = 1 << 22;

    void SetUp() override {
        NvcTest::SetUp();
        cache = std::make_unique<SparseDisk>(kCacheSectors);
        volume = std::make_unique<SparseDisk>(kVolumeSectors);
        io = std::make_unique<DumpIo>(*cache, *volume);
        dmp = std::make_unique<NvCrashDmp>();
    }

    void layDrive(const CacheShape& shape, USHORT mode = NvCrashDmp::kModePerformance) {
        header = NvCacheControlData{};
        std::memcpy(header.signature, kNvcSignature, kNvcSignatureBytes);
        header.version = kNvcVersion;
        header.stateOffset = kNvcStateOffset;
        header.layoutOffset = kNvcLayoutOffset;
        frames = NvCacheMdMgr::computeLayout(&header.layout, kCacheSectors);
        ASSERT_GE(frames, 300u * kNvcFramesPerPrb);
        header.layout.generationStartNba = kNvcDeltaLogNba;
        header.layout.flags = NvcLayoutFlag::PackedComplete;
        header.cacheMode = mode;
        header.cleanMapNba = header.layout.totalSectors;
        header.layout.totalSectors += kNvcCleanMapSectors;
        header.cleanMapSectors = 1;
        // A kernel address from another boot: the dump instance must never follow it.
        header.layout.frameTableAddress = 0xFFFFF80012345000ull;
        if (shape.mapEntries != 0) {
            std::vector<UCHAR> map(NvcMap::kBufferBytes, 0);
            const ULONG n = shape.mapEntries;
            auto put32 = [&](size_t at, ULONG v) { std::memcpy(map.data() + at, &v, 4); };
            put32(0, NvcMap::kMagic);
            put32(4, NvcMap::kVersion);
            put32(16, NvcMap::kDefaultReserve);
            put32(20, NvcMap::kSectorsPerPrb);
            put32(24, shape.mapCountField != 0 ? shape.mapCountField : n);
            for (ULONG k = 0; k < n; ++k) {
                // The least recently used PRBs, from the last one down.
                put32(28 + 12 * k + 8, header.layout.firstFrameNba + kNvcPrbSectors * (frames / 128 - 1 - k));
            }
            if (shape.mapClosed) put32(28 + 12 * n, NvcMap::kMagic);
            header.cleanMapSectors = NvcMap::sizeSectors(n);
            ASSERT_TRUE(cache->write(header.cleanMapNba, header.cleanMapSectors, map.data()));
        }
        ASSERT_TRUE(cache->write(kNvcHeaderCopy1Nba, kNvcHeaderSectors, reinterpret_cast<UCHAR*>(&header)));
        ASSERT_TRUE(cache->write(kNvcHeaderCopy2Nba, kNvcHeaderSectors, reinterpret_cast<UCHAR*>(&header)));

        // The frozen table: 8 KiB aligned inside the handed-over memory, every frame free.
        table.assign(LruManager::frameMemoryBytes(frames) + 16384, 0);
        handOff.region = table.data() + 100;  // the owner aligns it up
        handOff.regionBytes = table.size() - 100;
        const ULONG_PTR start = (reinterpret_cast<ULONG_PTR>(handOff.region) + 8191) & ~static_cast<ULONG_PTR>(8191);
        headers = reinterpret_cast<NvCacheFrameHdr*>(start);
        const ULONG allocated = (frames + 127) & ~127u;
        tree.attach(headers, kNvcReservedHeaders + allocated);
        tree.clear();
        for (ULONG f = 0; f < allocated; ++f) {
            frame(f)->makeFree(f);
            frame(f)->setFrameType(NvHostIoLruList);
            ASSERT_TRUE(tree.insert(frame(f)));
        }
    }
    NvCacheFrameHdr* frame(ULONG f) { return headers + kNvcReservedHeaders + f; }
    // Frame f caches segment s: `data` holds its 16 sectors (only valid ones count).
    void cacheSegment(ULONG f, ULONG segment, ULONG invalidMask, bool dirty, const std::vector<UCHAR>& data) {
        ASSERT_TRUE(tree.remove(frame(f)));
        frame(f)->segment = segment;
        frame(f)->setInvalidMask(invalidMask);
        frame(f)->setDirty(dirty);
        ASSERT_TRUE(tree.insert(frame(f)));
        ASSERT_TRUE(cache->write(header.layout.firstFrameNba + 16ull * f, 16, data.data()));
    }

    // The dump stack's requests, with the volume taking what is passed down.
    NvcDumpAction write(ULONG64 lba, const std::vector<UCHAR>& data) {
        const ULONG n = static_cast<ULONG>(data.size() / kSector);
        const NvcDumpAction a = dmp->write(lba, n, data.data());
        if (a == NvcDumpAction::PassDown) EXPECT_TRUE(volume->write(lba, n, data.data()));
        return a;
    }
    std::vector<UCHAR> read(ULONG64 lba, ULONG n, NvcDumpAction* action = nullptr) {
        std::vector<UCHAR> out(static_cast<size_t>(n) * kSector, 0xCC);
        const NvcDumpAction a = dmp->read(lba, n, out.data());
        if (a == NvcDumpAction::PassDown) EXPECT_TRUE(volume->read(lba, n, out.data()));
        EXPECT_NE(a, NvcDumpAction::Failed);
        if (action) *action = a;
        return out;
    }
    NvCacheControlData headerOnDrive() {
        NvCacheControlData h{};
        EXPECT_TRUE(cache->read(kNvcHeaderCopy1Nba, kNvcHeaderSectors, reinterpret_cast<UCHAR*>(&h)));
        return h;
    }

    std::unique_ptr<SparseDisk> cache, volume;
    std::unique_ptr<DumpIo> io;
    std::unique_ptr<NvCrashDmp> dmp;
    NvCacheControlData header{};
    ULONG frames = 0;
    std::vector<UCHAR> table;
    NvCrashDmpHandOff handOff;
    NvCacheFrameHdr* headers = nullptr;
    RbIdxTree tree;
};

struct MergeCase {
    const char* name;
    std::vector<std::pair<ULONG64, ULONG>> writes;
    std::vector<std::pair<ULONG64, ULONG>> logged;  // after finalize, on the drive
};

TEST_F(CrashDmpTest, ExtentLogMergesSortsAndCollapsesWhatWentDown) {
    const MergeCase cases[] = {
        {"touching", {{100, 8}, {108, 8}}, {{100, 16}}},
        {"touching below", {{200, 8}, {192, 8}}, {{192, 16}}},
        {"overlapping", {{100, 16}, {104, 4}, {110, 20}}, {{100, 30}}},
        {"apart, out of order", {{500, 8}, {100, 8}, {300, 8}}, {{100, 8}, {300, 8}, {500, 8}}},
        {"collapsed after sorting", {{100, 8}, {300, 8}, {108, 8}, {116, 184}}, {{100, 208}}},
        {"no merge at 2^24 sectors", {{0, (1u << 24) - 8}, {(1u << 24) - 8, 8}}, {{0, (1u << 24) - 8}, {(1u << 24) - 8, 8}}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        layDrive(CacheShape{0});
        ASSERT_TRUE(dmp->init(io.get(), handOff));
        for (auto [lba, n] : c.writes) {
            // Lengths only matter to the log: the volume takes a short buffer.
            std::vector<UCHAR> data(std::min<ULONG>(n, 64) * kSector, 1);
            ASSERT_EQ(dmp->write(lba, n, data.data()), NvcDumpAction::PassDown);
        }
        ASSERT_TRUE(dmp->finalizeExtentLog());
        std::vector<UCHAR> log = cache->bytes(kNvcExtentLogNba, NvcExtLog::kSectors);
        ULONG count = 0;
        ASSERT_EQ(nvcCheckExtentLog(log.data(), static_cast<ULONG>(log.size()), &count), NvcExtLogCheck::Valid);
        ASSERT_EQ(count, c.logged.size());
        for (ULONG k = 0; k < count; ++k) {
            ULONG64 raw = 0;
            std::memcpy(&raw, log.data() + 8 + 8 * k, 8);
            EXPECT_EQ(nvcDecodeExtent(raw).lba, c.logged[k].first) << k;
            EXPECT_EQ(nvcDecodeExtent(raw).sectors, c.logged[k].second) << k;
        }
        EXPECT_EQ(headerOnDrive().layout.preOsState, NvcPreOsState::DumpFinalised);
    }
}

TEST_F(CrashDmpTest, TheWriteNeedingA4096thExtentFailsAndTheFullLogIsStillWritten) {
    layDrive(CacheShape{0});
    ASSERT_TRUE(dmp->init(io.get(), handOff));
    std::vector<UCHAR> data(kSector, 7);
    // 4095 ranges apart from each other, written in descending order: sorting alone frees nothing.
    for (ULONG k = 0; k < NvcExtLog::kMaxExtents; ++k) {
        ASSERT_EQ(dmp->write(1000000 - 4ull * k, 1, data.data()), NvcDumpAction::PassDown) << k;
    }
    EXPECT_EQ(dmp->write(2000000, 1, data.data()), NvcDumpAction::Failed);
    EXPECT_EQ(headerOnDrive().layout.preOsState, NvcPreOsState::DumpOverflowed);
    // A range the log already covers still goes down: it needs no new extent.
    EXPECT_EQ(dmp->write(1000000, 1, data.data()), NvcDumpAction::PassDown);
    ASSERT_TRUE(dmp->finalizeExtentLog());
    std::vector<UCHAR> log = cache->bytes(kNvcExtentLogNba, NvcExtLog::kSectors);
    ULONG count = 0;
    ASSERT_EQ(nvcCheckExtentLog(log.data(), static_cast<ULONG>(log.size()), &count), NvcExtLogCheck::Valid);
    EXPECT_EQ(count, NvcExtLog::kMaxExtents);
    ULONG64 last = 0;
    std::memcpy(&last, log.data() + 8 + 8 * (count - 1), 8);
    EXPECT_EQ(nvcDecodeExtent(last).lba, 1000000u);  // the whole 32 KiB, sorted
    // Every write that reached the volume is in the log, so the next start may apply it.
    EXPECT_EQ(headerOnDrive().layout.preOsState, NvcPreOsState::DumpFinalised);
}

TEST_F(CrashDmpTest, RedirectedWritesFillAPrbThenTakeTheNextAndReadBackFromThem) {
    layDrive(CacheShape{});
    ASSERT_TRUE(dmp->init(io.get(), handOff));
    ASSERT_TRUE(dmp->mapUsable());
    const std::vector<UCHAR> a = pattern(2040, 1), b = pattern(16, 2), c = pattern(3000, 3);
    EXPECT_EQ(write(4096, a), NvcDumpAction::PassDown);
    EXPECT_EQ(write(4096 + 2040, b), NvcDumpAction::PassDown);
    ASSERT_EQ(dmp->usedMapEntries(), 2u);
    EXPECT_EQ(dmp->mapEntryExtent(0).lba, 4096u);
    EXPECT_EQ(dmp->mapEntryExtent(0).sectors, 2048u);
    EXPECT_EQ(dmp->mapEntryExtent(1).lba, 4096u + 2048);
    EXPECT_EQ(dmp->mapEntryExtent(1).sectors, 8u);
    // One write longer than a PRB is split at its end.
    EXPECT_EQ(write(100000, c), NvcDumpAction::PassDown);
    ASSERT_EQ(dmp->usedMapEntries(), 4u);
    EXPECT_EQ(dmp->mapEntryExtent(2).sectors, 2048u);
    EXPECT_EQ(dmp->mapEntryExtent(3).lba, 100000u + 2048);
    EXPECT_EQ(dmp->mapEntryExtent(3).sectors, 952u);
    // What each PRB holds is what was written there.
    for (ULONG k = 0; k < 4; ++k) {
        const NvcExtent e = dmp->mapEntryExtent(k);
        EXPECT_EQ(cache->bytes(dmp->mapEntryNba(k), e.sectors), volume->bytes(e.lba, e.sectors)) << k;
    }
    // A read lying wholly in the run's writes comes from the PRBs alone.
    const std::vector<UCHAR> zeros(20 * kSector, 0);
    ASSERT_TRUE(volume->write(4096 + 2030, 20, zeros.data()));
    NvcDumpAction action{};
    std::vector<UCHAR> got = read(4096 + 2030, 20, &action);
    EXPECT_EQ(action, NvcDumpAction::Completed);
    std::vector<UCHAR> want(a.end() - 10 * kSector, a.end());
    want.insert(want.end(), b.begin(), b.begin() + 10 * kSector);
    EXPECT_EQ(got, want);
}

TEST_F(CrashDmpTest, ReadsTakeDirtyFramesAndThisRunsWritesOverTheVolume) {
    layDrive(CacheShape{});
    const std::vector<UCHAR> old = pattern(64, 10), newer = pattern(16, 11), clean = pattern(16, 12);
    ASSERT_TRUE(volume->write(0, 64, old.data()));
    // Segment 1 dirty with sectors 0-7 valid; segment 2 clean and equal to the volume.
    cacheSegment(5, 1, 0xFF00, true, newer);
    std::vector<UCHAR> seg2(old.begin() + 32 * kSector, old.begin() + 48 * kSector);
    cacheSegment(6, 2, 0, false, seg2);
    ASSERT_TRUE(dmp->init(io.get(), handOff));

    NvcDumpAction action{};
    std::vector<UCHAR> got = read(8, 32, &action);
    EXPECT_EQ(action, NvcDumpAction::Completed);
    std::vector<UCHAR> want(old.begin() + 8 * kSector, old.begin() + 40 * kSector);
    std::memcpy(want.data() + 8 * kSector, newer.data(), 8 * kSector);
    EXPECT_EQ(got, want);
    // Only a clean frame in the range: the volume has it all.
    got = read(32, 16, &action);
    EXPECT_EQ(action, NvcDumpAction::PassDown);
    EXPECT_EQ(got, seg2);

    // A write that goes down makes the frames' copies of its sectors stale at once.
    const std::vector<UCHAR> over = pattern(4, 13);
    EXPECT_EQ(write(18, over), NvcDumpAction::PassDown);
    EXPECT_EQ(frame(5)->invalidMask(), 0xFF00u | 0x3Cu);
    got = read(16, 16, &action);
    std::vector<UCHAR> expect(newer.begin(), newer.begin() + 8 * kSector);
    expect.insert(expect.end(), old.begin() + 24 * kSector, old.begin() + 32 * kSector);
    std::memcpy(expect.data() + 2 * kSector, over.data(), 4 * kSector);
    EXPECT_EQ(got, expect);
    // All of a dirty frame's valid sectors written over: nothing of it is newer than the volume.
    EXPECT_EQ(write(16, pattern(8, 14)), NvcDumpAction::PassDown);
    EXPECT_EQ(frame(5)->invalidMask(), 0xFFFFu);
    EXPECT_FALSE(frame(5)->dirty());
}

struct HandOffCase {
    const char* name;
    bool atTable;     // the region starts at the table itself, else 100 bytes into the memory
    bool oneShort;    // the region ends one byte before the table does
    bool nullRegion;
    bool usable;
};

TEST_F(CrashDmpTest, TheFrameTableComesOnlyFromTheHandOffAndMustHoldEveryFrame) {
    const HandOffCase cases[] = {
        {"unaligned start", false, false, false, true},
        {"starting at the table", true, false, false, true},
        {"one byte short", false, true, false, false},
        {"nothing handed over", false, false, true, false},
    };
    for (const HandOffCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        layDrive(CacheShape{});
        cacheSegment(0, 0, 0, true, pattern(16, 20));
        NvCrashDmpHandOff h;
        if (!c.nullRegion) {
            const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(headers);
            // Regions that end exactly where the table ends, or one byte before it.
            h.region = c.atTable ? static_cast<void*>(headers) : static_cast<void*>(table.data() + 100);
            const ULONG64 needed = LruManager::frameMemoryBytes(frames) + (start - reinterpret_cast<ULONG_PTR>(h.region));
            h.regionBytes = c.oneShort ? needed - 1 : needed;
        }
        ASSERT_TRUE(dmp->init(io.get(), h));
        EXPECT_EQ(dmp->frameTableUsable(), c.usable);
        // Without the table the dirty frame cannot be seen: the read goes to the volume
        // (and nothing is redirected, since no PRB can be known clean).
        NvcDumpAction action{};
        read(0, 16, &action);
        EXPECT_EQ(action, c.usable ? NvcDumpAction::Completed : NvcDumpAction::PassDown);
        EXPECT_EQ(dmp->mapUsable(), c.usable);
    }
}

struct MapCase {
    const char* name;
    CacheShape shape;
    ULONG usedOnHeader;
    bool usable;
};

TEST_F(CrashDmpTest, AMapIsUsedOnlyWhenItsCountsHoldAndItListsEnoughPrbs) {
    const MapCase cases[] = {
        {"300 entries", {300, true, 0}, 0, true},
        {"256 entries", {256, true, 0}, 0, true},
        {"255 entries", {255, true, 0}, 0, false},
        {"closing magic missing", {300, false, 0}, 0, false},
        {"count above 10919", {300, true, 20000}, 0, false},
        {"count past the map's sectors", {300, true, 5000}, 0, false},
        {"used above the count", {300, true, 0}, 301, false},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        layDrive(c.shape);
        header.usedPrbExtents = c.usedOnHeader;
        ASSERT_TRUE(cache->write(0, 16, reinterpret_cast<UCHAR*>(&header)));
        ASSERT_TRUE(dmp->init(io.get(), handOff));
        EXPECT_EQ(dmp->mapUsable(), c.usable);
        const ULONG cacheWrites = cache->writes;
        EXPECT_EQ(write(64, pattern(8, 30)), NvcDumpAction::PassDown);
        EXPECT_EQ(dmp->usedMapEntries(), c.usable ? 1u : 0u);
        if (!c.usable) EXPECT_EQ(cache->writes, cacheWrites);
    }
}

TEST_F(CrashDmpTest, APrbThatTookDirtyDataSinceTheSaveIsNeverWrittenOver) {
    layDrive(CacheShape{});
    // The first PRB the map lists now holds a dirty frame.
    const ULONG prb = frames / 128 - 1;
    cacheSegment(prb * 128 + 3, 77, 0, true, pattern(16, 40));
    ASSERT_TRUE(dmp->init(io.get(), handOff));
    EXPECT_EQ(write(4096, pattern(8, 41)), NvcDumpAction::PassDown);
    ASSERT_EQ(dmp->usedMapEntries(), 1u);
    EXPECT_NE(dmp->mapEntryNba(0), header.layout.firstFrameNba + kNvcPrbSectors * prb);
    EXPECT_TRUE(frame(prb * 128 + 3)->dirty());
    // The header names the entry as used only once the map on the drive lists it first.
    const NvCacheControlData h = headerOnDrive();
    const ULONG used = h.usedPrbExtents, firstFrame = h.layout.firstFrameNba;
    EXPECT_GE(used, 1u);
    std::vector<UCHAR> map = cache->bytes(h.cleanMapNba, h.cleanMapSectors);
    ULONG n = 0;
    ASSERT_EQ(nvcCheckCleanPrbMap(map.data(), static_cast<ULONG>(map.size()), used, firstFrame, frames / 128, &n),
              NvcMapCheck::Valid);
    for (ULONG k = 0; k < used; ++k) EXPECT_NE(nvcMapEntryPrb(map.data(), k, firstFrame), prb);
}

TEST_F(CrashDmpTest, AFailedPrbWriteLeavesNoEntryClaimingIt) {
    layDrive(CacheShape{});
    ASSERT_TRUE(dmp->init(io.get(), handOff));
    const std::vector<UCHAR> first = pattern(8, 50), second = pattern(8, 51);
    EXPECT_EQ(write(800, first), NvcDumpAction::PassDown);
    ASSERT_EQ(dmp->usedMapEntries(), 1u);
    // The same sectors again, but the PRB cannot take them: the volume has the newer data.
    io->fencedFrom = header.layout.firstFrameNba;
    io->fencedTo = header.cleanMapNba;
    EXPECT_EQ(write(800, second), NvcDumpAction::PassDown);
    io->fencedFrom = io->fencedTo = 0;
    EXPECT_EQ(read(800, 8), second);
}

// What the run leaves behind, read by the normal instance's checkers and by the
// pre-OS firmware at a hibernation resume: the image it reads is the one written.
TEST_F(CrashDmpTest, TheNextStartAndThePreOsFirmwareReadWhatTheRunLeft) {
    layDrive(CacheShape{});
    const std::vector<UCHAR> before = pattern(16, 60);
    ASSERT_TRUE(volume->write(0, 16, before.data()));
    ASSERT_TRUE(dmp->init(io.get(), handOff));
    EXPECT_EQ(headerOnDrive().layout.preOsState, NvcPreOsState::DumpOpened);
    std::vector<std::pair<ULONG64, std::vector<UCHAR>>> image;
    // Later pieces overlap earlier ones: a reader must take the newest.
    for (ULONG k = 0; k < 6; ++k) image.push_back({20000 + 1000ull * k, pattern(700 + 300 * k, 70 + k)});
    for (auto& [lba, data] : image) EXPECT_EQ(write(lba, data), NvcDumpAction::PassDown);
    const ULONG flushesBefore = cache->flushes;
    ASSERT_TRUE(dmp->finalizeExtentLog());
    EXPECT_GT(cache->flushes, flushesBefore);

    const NvCacheControlData h = headerOnDrive();
    EXPECT_EQ(h.layout.preOsState, NvcPreOsState::DumpFinalised);
    const ULONG used = h.usedPrbExtents, firstFrame = h.layout.firstFrameNba;
    EXPECT_EQ(used, dmp->usedMapEntries());
    std::vector<UCHAR> map = cache->bytes(h.cleanMapNba, h.cleanMapSectors);
    ULONG n = 0;
    ASSERT_EQ(nvcCheckCleanPrbMap(map.data(), static_cast<ULONG>(map.size()), used, firstFrame, frames / 128, &n),
              NvcMapCheck::Valid);

    // The firmware reads the volume through the cache; the volume under it is
    // taken back to before the run so that only the PRBs can supply the image.
    SparseDisk bare(kVolumeSectors);
    ASSERT_TRUE(bare.write(0, 16, before.data()));
    fw::CacheFirmware firmware(*cache);
    ASSERT_TRUE(firmware.powerOn()) << firmware.report().problem;
    firmware.attachVolume(bare, 0, 0);
    // The header names no volume here; the firmware reads through the cache only for its own.
    header = headerOnDrive();
    header.cachedFamily = 0x1234;
    header.cachedVolumeId = 1;
    ASSERT_TRUE(cache->write(0, 16, reinterpret_cast<UCHAR*>(&header)));
    ASSERT_TRUE(cache->write(16, 16, reinterpret_cast<UCHAR*>(&header)));
    fw::CacheFirmware resumed(*cache);
    ASSERT_TRUE(resumed.powerOn()) << resumed.report().problem;
    resumed.attachVolume(bare, 0x1234, 1);
    EXPECT_EQ(resumed.report().dumpState, fw::DumpState::Finalised);
    for (auto& [lba, data] : image) {
        std::vector<UCHAR> got(data.size());
        ASSERT_TRUE(resumed.read(lba, static_cast<uint32_t>(data.size() / kSector), got.data()));
        // The writes overlap: the volume, which took every one in order, is the reference.
        EXPECT_EQ(got, volume->bytes(lba, static_cast<ULONG>(data.size() / kSector))) << lba;
    }
    std::vector<UCHAR> got(16 * kSector);
    ASSERT_TRUE(resumed.read(0, 16, got.data()));
    EXPECT_EQ(got, before);
}

TEST_F(CrashDmpTest, ACacheWithoutAValidHeaderPassesEverythingDown) {
    layDrive(CacheShape{});
    std::vector<UCHAR> zero(16 * kSector, 0);
    ASSERT_TRUE(cache->write(0, 16, zero.data()));
    ASSERT_TRUE(cache->write(16, 16, zero.data()));
    EXPECT_FALSE(dmp->init(io.get(), handOff));
    EXPECT_TRUE(traced("Invalid signature/version"));
    const ULONG writes = cache->writes;
    EXPECT_EQ(write(0, pattern(8, 1)), NvcDumpAction::PassDown);
    NvcDumpAction action{};
    read(0, 8, &action);
    EXPECT_EQ(action, NvcDumpAction::PassDown);
    EXPECT_FALSE(dmp->finalizeExtentLog());
    EXPECT_EQ(cache->writes, writes);
}

}  // namespace
}  // namespace nvframes
