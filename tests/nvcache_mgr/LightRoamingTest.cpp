// The partition table's protection in write-back mode, over an in-memory
// volume and one in-memory cache frame: from every state segment 0 can be
// found in, the procedure ends with the real sectors 0-15 in a pinned, dirty,
// fully valid frame and the protective content on the volume's sectors 0-1,
// and it never writes that content before the frame holding the real
// sectors is durable. Failures end it without losing either copy.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "raid/nvcache/NvcDecision.h"
#include "raid/nvcache/NvcLightRoaming.h"

namespace {

constexpr ULONG kSector = 512;
constexpr ULONG kFrameBytes = kNvcSectorsPerFrame * kSector;

class FakeCache final : public NvcLightRoamingHost {
public:
    FakeCache() : volume(kFrameBytes), frameData(kFrameBytes) {
        for (ULONG i = 0; i < kFrameBytes; ++i) volume[i] = static_cast<UCHAR>(i * 7 + i / kSector);
    }

    // ---- the host
    LONG cacheMode() const override { return mode; }
    bool volumePresent() override { return volumeThere; }
    NvCacheFrameHdr* segmentZeroFrame() override { return present ? &header : nullptr; }
    NvCacheFrameHdr* promotePinnedSegmentZero() override {
        if (!freeFrame) return nullptr;
        ++promotions;
        header = NvCacheFrameHdr{};
        header.segment = 0;
        header.setFrameType(NvPinned);
        header.setInvalidMask(NvCacheFrameHdr::kInvalidMaskBits);
        present = true;
        // A reused frame still holds whatever was written to it before.
        memset(frameData.data(), 0xEE, kFrameBytes);
        return &header;
    }
    void setFrameDirty(NvCacheFrameHdr* frame, bool dirty) override {
        if (frame->dirty() == dirty || dirtyIgnored) return;
        frame->setDirty(dirty);
        dirtyCount += dirty ? 1 : -1;
    }
    void releaseFrame(NvCacheFrameHdr* frame) override {
        EXPECT_EQ(frame, &header);
        ++releases;
        present = false;
        header.makeFree(7);
    }
    void commitFrame(NvCacheFrameHdr* frame, bool volumeWritten, const QobEvent& done) override {
        EXPECT_EQ(frame, &header);
        ops.push_back(std::string("commit") + (volumeWritten ? "+flush" : ""));
        const bool fail = failOp == ops.size() - 1;
        if (!fail) {
            durable = Durable{present, header.frameType(), header.dirty(), header.invalidMask(), frameData};
        }
        post(QobEvent{done.callback, done.argument1, fail ? 1u : 0u});
    }
    bool volumeIo(bool isWrite, ULONG sectors, UCHAR* buffer, const QobEvent& done) override {
        ops.push_back(std::string(isWrite ? "vol-write " : "vol-read ") + std::to_string(sectors));
        if (refuseOp == ops.size() - 1) return false;
        const bool fail = failOp == ops.size() - 1;
        if (isWrite && !fail) {
            if (sectors * kSector >= kNvcProtectiveBytes &&
                memcmp(buffer, nvcProtectiveContent(), kNvcProtectiveBytes) == 0) {
                // The real sectors must already be safe in the cache.
                EXPECT_TRUE(durable.present && durable.type == NvPinned && durable.dirty && durable.invalid == 0);
                EXPECT_EQ(durable.data, expectedReal) << "the frame did not hold the real sectors when they were covered";
            }
            memcpy(volume.data(), buffer, sectors * kSector);
        } else if (!fail) {
            memcpy(buffer, volume.data(), sectors * kSector);
        }
        post(QobEvent{done.callback, done.argument1, fail ? 1u : 0u});
        return true;
    }
    bool frameIo(bool isWrite, NvCacheFrameHdr* frame, UCHAR* buffer, const QobEvent& done) override {
        EXPECT_EQ(frame, &header);
        ops.push_back(isWrite ? "frame-write" : "frame-read");
        if (refuseOp == ops.size() - 1) return false;
        const bool fail = failOp == ops.size() - 1;
        if (!fail) {
            if (isWrite) {
                memcpy(frameData.data(), buffer, kFrameBytes);
            } else {
                memcpy(buffer, frameData.data(), kFrameBytes);
            }
        }
        post(QobEvent{done.callback, done.argument1, fail ? 1u : 0u});
        return true;
    }
    void post(const QobEvent& event) override { queue.push_back(event); }

    void runAll() {
        for (int guard = 0; !queue.empty() && guard < 1000; ++guard) {
            const QobEvent e = queue.front();
            queue.pop_front();
            e.callback(e.argument1, e.argument2);
        }
        EXPECT_TRUE(queue.empty());
    }

    // ---- set-up of segment 0's frame
    void cacheFrame(ULONG type, ULONG invalid, bool dirty, UCHAR fill) {
        header = NvCacheFrameHdr{};
        header.segment = 0;
        header.setFrameType(type);
        header.setInvalidMask(invalid);
        header.setDirty(dirty);
        present = true;
        // The frame's valid sectors: the volume's when clean, newer data when dirty.
        for (ULONG s = 0; s < kNvcSectorsPerFrame; ++s) {
            UCHAR* at = frameData.data() + s * kSector;
            if ((invalid & (1u << s)) != 0) {
                memset(at, 0xEE, kSector);
            } else if (dirty) {
                memset(at, fill + s, kSector);
            } else {
                memcpy(at, volume.data() + s * kSector, kSector);
            }
        }
        durable = Durable{present, type, dirty, invalid, frameData};
        dirtyCount = dirty ? 1 : 0;
    }
    // The real sectors 0-15: the frame's valid dirty sectors over the volume's.
    void computeExpected() {
        expectedReal = volume;
        if (!present || !header.dirty()) return;
        for (ULONG s = 0; s < kNvcSectorsPerFrame; ++s) {
            if ((header.invalidMask() & (1u << s)) == 0) {
                memcpy(expectedReal.data() + s * kSector, frameData.data() + s * kSector, kSector);
            }
        }
    }

    struct Durable {
        bool present = false;
        ULONG type = 0;
        bool dirty = false;
        ULONG invalid = 0;
        std::vector<UCHAR> data;
    };

    LONG mode = NvcMode::Performance;
    bool volumeThere = true;
    bool freeFrame = true;
    bool dirtyIgnored = false;  // a cache whose dirty marking does not stick
    bool present = false;
    NvCacheFrameHdr header{};
    std::vector<UCHAR> volume;
    std::vector<UCHAR> frameData;
    std::vector<UCHAR> expectedReal;
    Durable durable;
    std::vector<std::string> ops;
    size_t failOp = ~size_t{0};
    size_t refuseOp = ~size_t{0};
    int dirtyCount = 0;
    int promotions = 0;
    int releases = 0;
    std::deque<QobEvent> queue;
};

struct Finished {
    int calls = 0;
    static void done(void* self, ULONG_PTR) { ++static_cast<Finished*>(self)->calls; }
};

void runProcedure(FakeCache& cache, NvcLightRoaming& roaming, Finished& finished) {
    ASSERT_TRUE(roaming.run(QobEvent{&Finished::done, &finished, 0}));
    if (roaming.running()) {
        EXPECT_FALSE(roaming.run(QobEvent{&Finished::done, &finished, 0})) << "a second run while one is going";
    }
    cache.runAll();
    EXPECT_EQ(finished.calls, 1);
    EXPECT_FALSE(roaming.running());
}

TEST(LightRoamingContent, TheProtectiveSectorsHoldOneGptProtectiveEntryAndNothingElse) {
    const UCHAR* c = nvcProtectiveContent();
    const UCHAR entry[16] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFE, 0xBF, 0xD6, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(c + 446, entry, 16), 0);
    for (ULONG i = 440; i < 446; ++i) EXPECT_EQ(c[i], 0) << "disk signature byte " << i;
    for (ULONG i = 462; i < 510; ++i) EXPECT_EQ(c[i], 0) << "other partition entries, byte " << i;
    EXPECT_EQ(c[510], 0x55);
    EXPECT_EQ(c[511], 0xAA);
    for (ULONG i = 512; i < kNvcProtectiveBytes; ++i) ASSERT_EQ(c[i], 0) << "second sector byte " << i;
    const std::string code(reinterpret_cast<const char*>(c), 440);
    for (const char* m : {"Invalid partition table", "Error loading operating system", "Missing operating system"}) {
        EXPECT_NE(code.find(m), std::string::npos) << m;
    }
}

// From each state segment 0 may be in, the end state is the same: the real
// sectors in a pinned dirty frame, the protective content on the volume.
TEST(LightRoaming, EveryStartingStateEndsPinnedDirtyAndProtected) {
    struct Case {
        const char* name;
        bool cached;
        ULONG type;
        ULONG invalid;
        bool dirty;
        int promotions;
        int releases;
    };
    const Case cases[] = {
        {"absent", false, 0, 0, false, 1, 0},
        {"pinned, nothing valid", true, NvPinned, 0xFFFF, false, 0, 0},
        {"pinned, partly valid, clean", true, NvPinned, 0x0FF0, false, 0, 0},
        {"pinned, partly valid, dirty", true, NvPinned, 0xFFF0, true, 0, 0},
        {"pinned, valid, clean", true, NvPinned, 0, false, 0, 0},
        {"pinned, valid, dirty", true, NvPinned, 0, true, 0, 0},
        {"host list, clean", true, NvHostIoLruList, 0x00F0, false, 1, 1},
        {"host list, valid, dirty", true, NvHostIoLruList, 0, true, 1, 1},
        {"host list, partly valid, dirty", true, NvHostIoLruList, 0xFF00, true, 1, 1},
        {"boot list, sector 0 only, dirty", true, NvBootLruList, 0xFFFE, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCache cache;
        if (c.cached) cache.cacheFrame(c.type, c.invalid, c.dirty, 0x40);
        cache.computeExpected();
        // A pinned dirty frame stays the only home of its newer sectors; any
        // other frame's dirty data is written to the volume on the way.
        const std::vector<UCHAR> volumeAfter = c.dirty && c.type == NvPinned ? cache.volume : cache.expectedReal;
        NvcLightRoaming roaming(&cache);
        Finished finished;
        runProcedure(cache, roaming, finished);

        EXPECT_EQ(roaming.outcome(), NvcLightRoaming::Outcome::ProtectionWritten);
        ASSERT_TRUE(cache.present);
        EXPECT_EQ(cache.header.frameType(), NvPinned);
        EXPECT_EQ(cache.header.invalidMask(), 0u);
        EXPECT_TRUE(cache.header.dirty());
        EXPECT_EQ(cache.dirtyCount, 1);
        EXPECT_EQ(cache.promotions, c.promotions);
        EXPECT_EQ(cache.releases, c.releases);
        EXPECT_EQ(cache.frameData, cache.expectedReal) << "the cache does not hold the real partition table";
        EXPECT_EQ(memcmp(cache.volume.data(), nvcProtectiveContent(), kNvcProtectiveBytes), 0);
        EXPECT_EQ(memcmp(cache.volume.data() + kNvcProtectiveBytes, volumeAfter.data() + kNvcProtectiveBytes,
                         kFrameBytes - kNvcProtectiveBytes),
                  0)
            << "sectors 2-15 of the volume lost their data";
        // The end state is durable: the last commit recorded it.
        EXPECT_TRUE(cache.durable.dirty && cache.durable.type == NvPinned && cache.durable.invalid == 0);

        // A second attach finds everything in place: one two-sector read.
        cache.ops.clear();
        Finished again;
        runProcedure(cache, roaming, again);
        EXPECT_EQ(roaming.outcome(), NvcLightRoaming::Outcome::Protected);
        EXPECT_EQ(cache.ops, std::vector<std::string>{"vol-read 2"});
    }
}

TEST(LightRoaming, ADirtyFrameNotPinnedReachesTheVolumeBeforeItIsFreed) {
    FakeCache cache;
    cache.cacheFrame(NvHostIoLruList, 0xFF00, true, 0x40);
    cache.computeExpected();
    NvcLightRoaming roaming(&cache);
    Finished finished;
    runProcedure(cache, roaming, finished);
    // Frame read, volume read for the merge, merged write, then the frame is
    // recorded free only after the volume was flushed.
    ASSERT_GE(cache.ops.size(), 4u);
    EXPECT_EQ(cache.ops[0], "frame-read");
    EXPECT_EQ(cache.ops[1], "vol-read 16");
    EXPECT_EQ(cache.ops[2], "vol-write 16");
    EXPECT_EQ(cache.ops[3], "commit+flush");
}

TEST(LightRoaming, OutsidePerformanceModeNothingIsReadOrWritten) {
    for (const LONG mode : {NvcMode::Off, NvcMode::Safe, NvcMode::OffToPerformance, NvcMode::PerformanceToOff,
                            NvcMode::PerformanceToSafe, NvcMode::HasFailed}) {
        SCOPED_TRACE(mode);
        FakeCache cache;
        cache.mode = mode;
        cache.cacheFrame(NvHostIoLruList, 0, true, 0x40);
        const std::vector<UCHAR> volumeBefore = cache.volume;
        NvcLightRoaming roaming(&cache);
        Finished finished;
        runProcedure(cache, roaming, finished);
        EXPECT_EQ(roaming.outcome(), NvcLightRoaming::Outcome::Skipped);
        EXPECT_TRUE(cache.ops.empty());
        EXPECT_EQ(cache.volume, volumeBefore);
        EXPECT_EQ(cache.header.frameType(), static_cast<ULONG>(NvHostIoLruList));
    }
}

TEST(LightRoaming, WithoutAVolumeOrAFreeFrameItEndsWithoutWriting) {
    struct Case {
        const char* name;
        bool volume;
        bool freeFrame;
        NvcLightRoaming::Outcome outcome;
    };
    const Case cases[] = {
        {"no volume", false, true, NvcLightRoaming::Outcome::Skipped},
        {"no free frame", true, false, NvcLightRoaming::Outcome::NoFreeFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCache cache;
        cache.volumeThere = c.volume;
        cache.freeFrame = c.freeFrame;
        const std::vector<UCHAR> volumeBefore = cache.volume;
        NvcLightRoaming roaming(&cache);
        Finished finished;
        runProcedure(cache, roaming, finished);
        EXPECT_EQ(roaming.outcome(), c.outcome);
        EXPECT_TRUE(cache.ops.empty());
        EXPECT_EQ(cache.volume, volumeBefore);
    }
}

// A change that does not stick must not keep the bind waiting for ever, nor
// cover the volume's table with nothing durable behind it.
TEST(LightRoaming, AChangeThatDoesNotStickEndsTheRun) {
    FakeCache cache;
    cache.cacheFrame(NvPinned, 0, false, 0x40);
    cache.dirtyIgnored = true;
    const std::vector<UCHAR> volumeBefore = cache.volume;
    NvcLightRoaming roaming(&cache);
    Finished finished;
    runProcedure(cache, roaming, finished);
    EXPECT_EQ(roaming.outcome(), NvcLightRoaming::Outcome::NoProgress);
    EXPECT_EQ(cache.volume, volumeBefore);
}

// Every step of the longest path failing (or refusing to start) in turn:
// the procedure ends once, and the real partition table is never lost: it
// is on the volume, or in a durable dirty frame of the cache.
TEST(LightRoaming, AFailedStepEndsItAndThePartitionTableSurvives) {
    FakeCache reference;
    reference.cacheFrame(NvHostIoLruList, 0xFF00, true, 0x40);
    reference.computeExpected();
    {
        NvcLightRoaming roaming(&reference);
        Finished finished;
        runProcedure(reference, roaming, finished);
    }
    const size_t steps = reference.ops.size();
    ASSERT_GE(steps, 8u);
    for (size_t failAt = 0; failAt < steps; ++failAt) {
        for (const bool refuse : {false, true}) {
            if (refuse && reference.ops[failAt].rfind("commit", 0) == 0) continue;
            SCOPED_TRACE(reference.ops[failAt] + (refuse ? " refused" : " failed") + " at step " + std::to_string(failAt));
            FakeCache cache;
            cache.cacheFrame(NvHostIoLruList, 0xFF00, true, 0x40);
            cache.computeExpected();
            (refuse ? cache.refuseOp : cache.failOp) = failAt;
            NvcLightRoaming roaming(&cache);
            Finished finished;
            runProcedure(cache, roaming, finished);
            EXPECT_EQ(roaming.outcome(), NvcLightRoaming::Outcome::IoFailed);
            EXPECT_EQ(cache.ops.size(), failAt + 1) << "went on after the failure";
            const bool onVolume = cache.volume == cache.expectedReal;
            const bool inCache = cache.durable.present && cache.durable.dirty && cache.durable.invalid == 0 &&
                                 cache.durable.data == cache.expectedReal;
            const bool originalFrame = cache.durable.present && cache.durable.dirty && cache.durable.invalid == 0xFF00;
            EXPECT_TRUE(onVolume || inCache || originalFrame) << "the partition table is lost";
        }
    }
}

}  // namespace
