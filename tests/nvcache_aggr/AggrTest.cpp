// Bandwidth aggregation's profile lookup and decision, and the SLC buffer
// watch of the backing drive, run on the engine's worker against member
// disks whose pass-through requests a drive answers as the NVMe driver
// hands them on (the completion entry written back into the request).
#include <gtest/gtest.h>

#include <cstring>

#include "engine_harness/HarnessFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/engine/Sgl.h"
#include "raid/nvcache/NvcAggrDetector.h"
#include "raid/nvcache/VendorSpecificDriveHandler.h"

namespace {

constexpr USHORT kCacheHalf = 0x0B10;
constexpr USHORT kBackingHalf = 0x0A51;
constexpr ULONG64 kGiB = 1ull << 21;  // sectors

TEST(AggrProfileTest, CapacityClassLookup) {
    struct Case {
        USHORT id;
        ULONG64 sizeGiB;
        bool found;
        ULONG classGiB;  // the row whose figures come back
    };
    const Case cases[] = {
        {kCacheHalf, 24, true, 32},   // 21 < 24 <= 32, not the 64 GiB class
        {kCacheHalf, 20, false, 0},   // floor(2*32/3) = 21: 20 is below it; above 16
        {kCacheHalf, 21, false, 0},   // the lower bound is exclusive
        {kCacheHalf, 22, true, 32},
        {kCacheHalf, 16, true, 16},
        {kCacheHalf, 64, true, 64},
        {kCacheHalf, 65, false, 0},
        {kBackingHalf, 1000, true, 1024},
        {kBackingHalf, 2048, true, 2048},
        {0x1234, 32, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " size " << c.sizeGiB);
        const ULONG64 got = AggrDetector::lookupProfile(c.id, c.sizeGiB);
        if (!c.found) {
            EXPECT_EQ(got, 0u);
            continue;
        }
        const AggrProfileRow* row = nullptr;
        for (ULONG i = 0; i < AggrDetector::kProfileRows; ++i) {
            const AggrProfileRow& r = AggrDetector::profileTable()[i];
            if (r.deviceId == c.id && r.capacityGiB == c.classGiB) row = &r;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(got, ULONG64(row->readFigure) | ULONG64(row->writeFigure) << 32);
    }
}

struct Pair {
    Disk cache;
    Disk backing;
    AggrDetector detector;
    Pair(USHORT cacheId, ULONG64 cacheGiB, USHORT backingId, ULONG64 backingGiB) {
        cache.securityWord = cacheId;
        cache.capacity = cacheGiB * kGiB;
        backing.securityWord = backingId;
        backing.capacity = backingGiB * kGiB;
    }
};

TEST(AggrProfileTest, InitTakesBothHalvesOrNone) {
    Pair good(kCacheHalf, 24, kBackingHalf, 1000);
    ASSERT_TRUE(good.detector.init(&good.cache, &good.backing));
    EXPECT_EQ(good.detector.enabled, 1);
    const AggrProfile& p = good.detector.activeProfile();
    EXPECT_EQ(ULONG64(p.cacheRead) | ULONG64(p.cacheWrite) << 32, AggrDetector::lookupProfile(kCacheHalf, 24));
    EXPECT_EQ(ULONG64(p.backingRead) | ULONG64(p.backingWrite) << 32, AggrDetector::lookupProfile(kBackingHalf, 1000));
    EXPECT_EQ(p.preferSlowRead, 0);
    EXPECT_EQ(p.preferSlowWrite, 1);

    Pair noClass(kCacheHalf, 20, kBackingHalf, 1000);
    EXPECT_FALSE(noClass.detector.init(&noClass.cache, &noClass.backing));
    EXPECT_EQ(noClass.detector.enabled, 0);
    Pair noBacking(kCacheHalf, 32, 0x4444, 1000);
    EXPECT_FALSE(noBacking.detector.init(&noBacking.cache, &noBacking.backing));
    AggrDetector alone;
    EXPECT_FALSE(alone.init(&good.cache, nullptr));

    // A hybrid module reports one identifier on both halves; each half is
    // then looked up under its substitute.
    Pair module(0x0975, 32, 0x0975, 512);
    EXPECT_TRUE(module.detector.init(&module.cache, &module.backing));
    Pair mismatch(0x0975, 32, 0x0976, 512);
    EXPECT_FALSE(mismatch.detector.init(&mismatch.cache, &mismatch.backing));
    Pair unlisted(0x2525, 32, 0x2525, 512);  // in the module range, no substitutes
    EXPECT_FALSE(unlisted.detector.init(&unlisted.cache, &unlisted.backing));
}

// The decision over the loads, against a table profile (reads prefer the
// cache, writes the backing drive) and with the stream's hint.
TEST(AggrDecisionTest, TruthTable) {
    Pair pair(kCacheHalf, 32, kBackingHalf, 1000);
    ASSERT_TRUE(pair.detector.init(&pair.cache, &pair.backing));
    const AggrProfile p = pair.detector.activeProfile();
    enum Load { Below, AtLimit, Over };
    auto load = [](Load l, ULONG limit) { return l == Below ? limit - 1 : l == AtLimit ? limit : limit + 1; };
    struct Case {
        bool write;
        Load cache;
        Load backing;
        ULONG cacheIos, backingIos;
        bool refine;
        UCHAR hintBefore;
        bool expected;
        UCHAR hintAfter;
    };
    using namespace AggrStreamHint;
    const Case cases[] = {
        // Simple answers.
        {false, Below, Below, 1, 1, false, None, false, None},
        {true, Below, Below, 1, 1, false, None, true, None},
        {false, AtLimit, Below, 1, 1, false, None, true, None},
        {false, Below, AtLimit, 1, 1, false, None, false, None},
        {false, Over, Over, 1, 1, false, None, false, None},
        // Refined without a hint: the simple answer is recorded.
        {false, Over, Over, 3, 3, true, None, false, Cache},
        {true, Below, Below, 1, 1, true, None, true, Backing},
        // Refined with a hint: the preferred half while it has room.
        {false, Below, Below, 1, 1, true, Backing, false, Cache},
        {false, Over, Below, 1, 1, true, Cache, true, Backing},
        {true, Below, Below, 1, 1, true, Cache, true, Backing},
        {true, Below, Over, 1, 1, true, Backing, false, Cache},
        // Both saturated: a lone request is not starved behind a queue.
        {false, Over, Over, 1, 3, true, Backing, false, Cache},
        {false, Over, Over, 3, 1, true, Cache, true, Backing},
        // Otherwise a read keeps the stream's choice without recording.
        {false, Over, Over, 2, 2, true, Backing, true, Backing},
        {false, AtLimit, AtLimit, 1, 3, true, Cache, false, Cache},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "write " << c.write << " cache " << c.cache << " backing " << c.backing
                                        << " hint " << int(c.hintBefore));
        ULONG* cacheLoad = c.write ? &pair.cache.writeSectorsInFlight : &pair.cache.readSectorsInFlight;
        ULONG* backingLoad = c.write ? &pair.backing.writeSectorsInFlight : &pair.backing.readSectorsInFlight;
        *cacheLoad = load(c.cache, c.write ? p.cacheWrite : p.cacheRead);
        *backingLoad = load(c.backing, c.write ? p.backingWrite : p.backingRead);
        pair.cache.activeRequests = c.cacheIos;
        pair.backing.activeRequests = c.backingIos;
        UCHAR hint = c.hintBefore;
        EXPECT_EQ(pair.detector.decide(c.write, false, c.refine, &hint), c.expected);
        EXPECT_EQ(hint, c.hintAfter);
        *cacheLoad = 0;
        *backingLoad = 0;
    }
    // Bypassed or disabled requests stay with the cache.
    pair.cache.readSectorsInFlight = p.cacheRead + 5;
    EXPECT_FALSE(pair.detector.decide(false, true, false, nullptr));
    pair.detector.disabled = 1;
    EXPECT_FALSE(pair.detector.decide(false, false, false, nullptr));
}

TEST(AggrDecisionTest, SaturatedWritesFollowTheShareOfTheLimits) {
    Pair pair(kCacheHalf, 32, kBackingHalf, 1000);
    ASSERT_TRUE(pair.detector.init(&pair.cache, &pair.backing));
    AggrProfile profile{100, 100, 100, 400, 0, 1};
    pair.detector.setRegistryProfile(profile);
    pair.cache.activeRequests = pair.backing.activeRequests = 2;
    struct Case {
        ULONG cacheLoad, backingLoad;
        bool toBacking;
    };
    // backing/cache limits = 4; loads compared as backing/cache load.
    const Case cases[] = {{100, 400, false}, {100, 399, true}, {200, 400, true}, {100, 1000, false}};
    for (const Case& c : cases) {
        pair.cache.writeSectorsInFlight = c.cacheLoad;
        pair.backing.writeSectorsInFlight = c.backingLoad;
        UCHAR hint = AggrStreamHint::Cache;
        EXPECT_EQ(pair.detector.decide(true, false, true, &hint), c.toBacking) << c.cacheLoad << "/" << c.backingLoad;
        EXPECT_EQ(hint, c.toBacking ? AggrStreamHint::Backing : AggrStreamHint::Cache);
    }
}

// ---------------------------------------------------------------- SLC watch

// The drive behind the pass-through: answers Identify with the vendor byte,
// log 0xF2 with the buffer's free space, and the two flush opcodes.
struct SlcDrive {
    UCHAR vendorByte = 0x05;
    ULONG64 available = 100;
    USHORT identifyStatus = 0;
    std::vector<UCHAR> opcodes;  // every command it got
    std::function<void()> onLog;  // run as the log page completes
};

class SlcWatchTest : public enginetest::HarnessTest {
protected:
    void SetUp() override {
        HarnessTest::SetUp();
        engine = &startEngine();
        harness().addDisk();
        disk = harness().arriveDisk(0, "SLCDRIVE0001");
        ASSERT_NE(disk, nullptr);
        harness().runOnWorker([&] {
            ASSERT_TRUE(handler.allocResources(engine));
            handler.bind(disk);
        });
        harness().disk(0).hook = [this](enginetest::HarnessDisk&, QobIoReq& request) {
            return answer(request);
        };
    }

    enginetest::DiskIoDecision answer(QobIoReq& request) {
        enginetest::DiskIoDecision d;
        if (request.command != QobIoCmd::ManagementRequest) return d;
        auto* buffer = reinterpret_cast<UCHAR*>(static_cast<ULONG_PTR>(request.sgl->address));
        const UCHAR op = buffer[SlcPassThrough::kEntry];
        drive.opcodes.push_back(op);
        USHORT word = 0;
        UCHAR* data = buffer + SlcPassThrough::kFirstData;
        if (op == 0x06) {
            std::memset(data, 0, SlcPassThrough::kIdentifyBytes);
            data[SlcPassThrough::kSlcIdentifyByte] = drive.vendorByte;
            word = drive.identifyStatus;
        } else if (op == 0x02) {
            std::memcpy(data, &drive.available, 8);
            if (drive.onLog) drive.onLog();
        }
        std::memcpy(buffer + SlcPassThrough::kStatusWord, &word, 2);
        d.action = enginetest::DiskIoAction::Complete;
        d.delay100ns = 1000;
        return d;
    }

    void onWorker(std::function<void()> fn) {
        harness().runOnWorker(std::move(fn));
        harness().settle();
    }

    RaidQob* engine = nullptr;
    Disk* disk = nullptr;
    SlcDrive drive;
    VendorSpecificDriveHandler handler{};
};

TEST_F(SlcWatchTest, IdentifyDecidesSupport) {
    struct Case {
        UCHAR vendorByte;
        USHORT status;
        UCHAR supported;
    };
    const Case cases[] = {{0x05, 0, 1}, {0x07, 0, 1}, {0x04, 0, 0}, {0x01, 0, 0}, {0x05, 0x2 << 1, 0}};
    for (const Case& c : cases) {
        drive.vendorByte = c.vendorByte;
        drive.identifyStatus = c.status;
        handler.slcSupported = 0xFF;
        onWorker([&] { EXPECT_TRUE(handler.issueIdentifyControllerRequest()); });
        EXPECT_EQ(handler.identifyPending, 0);
        EXPECT_EQ(handler.slcSupported, c.status != 0 ? 0xFF : c.supported) << int(c.vendorByte);
    }
}

// Readings of the buffer's free space decide the next step.
TEST_F(SlcWatchTest, ReadingsStartAndCancelFlushes) {
    handler.slcSupported = 1;
    struct Case {
        UCHAR flushActive;
        ULONG64 available;
        UCHAR command;  // the flush sent after the reading, 0: none
        UCHAR flushActiveAfter;
        ULONG limitAfter;
    };
    const Case cases[] = {
        {1, 96, 0xF4, 0, 0},         // room again: the flush is cancelled
        {1, 50, 0, 1, 0},            // still draining: nothing
        {0, 5, 0xF3, 1, 0},          // below the default threshold of 7: a flush starts
        {0, 7, 0, 0, 0x200000},      // at the threshold: next look after 1 GiB written
        {0, 101, 0, 0, 0x200000},    // not a percentage: no cancel, nothing to start
    };
    ASSERT_EQ(engine->SlcAvailabilityFlushThresholdInPercent, 7u);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "active " << int(c.flushActive) << " reading " << c.available);
        handler.slcFlushActive = c.flushActive;
        handler.writtenSectorLimit = 0;
        drive.available = c.available;
        drive.opcodes.clear();
        disk->writeSectorsTotal = 1234;
        onWorker([&] { handler.tick(); });
        ASSERT_FALSE(drive.opcodes.empty());
        EXPECT_EQ(drive.opcodes[0], 0x02);
        EXPECT_EQ(drive.opcodes.size(), c.command != 0 ? 2u : 1u);
        if (c.command != 0 && drive.opcodes.size() == 2) EXPECT_EQ(drive.opcodes[1], c.command);
        EXPECT_EQ(handler.slcFlushActive, c.flushActiveAfter);
        EXPECT_EQ(handler.writtenSectorLimit, c.limitAfter);
        EXPECT_EQ(handler.logRequestPending, 0);
        EXPECT_EQ(disk->writeSectorsTotal, 0u);
    }
}

TEST_F(SlcWatchTest, ReadingsFollowWritesOrTheFlushPoll) {
    handler.slcSupported = 1;
    drive.available = 50;
    handler.writtenSectorLimit = 0x200000;
    disk->writeSectorsTotal = 0x1FFFFF;
    onWorker([&] { handler.tick(); });
    EXPECT_TRUE(drive.opcodes.empty());
    disk->writeSectorsTotal = 0x200000;
    onWorker([&] { handler.tick(); });
    EXPECT_EQ(drive.opcodes.size(), 1u);
    // While a flush runs the buffer is read every tenth tick.
    handler.slcFlushActive = 1;
    drive.opcodes.clear();
    for (int i = 0; i < 9; ++i) onWorker([&] { handler.tick(); });
    EXPECT_TRUE(drive.opcodes.empty());
    onWorker([&] { handler.tick(); });
    EXPECT_EQ(drive.opcodes.size(), 1u);
}

TEST_F(SlcWatchTest, AFlushThatCannotBeSentLeavesNoneActive) {
    handler.slcSupported = 1;
    drive.available = 5;
    // The drive becomes unusable between the reading and the flush.
    const ULONG flags = disk->flags;
    drive.onLog = [&] { disk->flags &= ~DiskFlag::Usable; };
    onWorker([&] { handler.tick(); });
    EXPECT_EQ(drive.opcodes.size(), 1u);
    EXPECT_EQ(handler.slcFlushActive, 0);
    // The next reading may try again, and this time it goes out.
    drive.onLog = nullptr;
    disk->flags = flags;
    drive.opcodes.clear();
    onWorker([&] { handler.tick(); });
    ASSERT_EQ(drive.opcodes.size(), 2u);
    EXPECT_EQ(drive.opcodes[1], 0xF3);
    EXPECT_EQ(handler.slcFlushActive, 1);
    // A second initiate while one runs is not sent.
    onWorker([&] { EXPECT_FALSE(handler.issueSlcFlushRequest(true)); });
}

}  // namespace
