// The firmware's replay of the delta log: which blocks count (generation,
// start, wrap, torn writes), what each record does to the packed metadata,
// and that a header or log failing a check leaves the device as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hw/firmware/PreOsCache.h"
#include "preos/CacheFixture.h"

using namespace preostest;

namespace {

constexpr uint8_t kDirty = PackedEntry::kDirty;
constexpr uint8_t kClean = PackedEntry::kInCleanArea;

// The unnamed copy before the log: frames with data the records below change.
void seedOtherCopy(CacheFixture& c) {
    // These three frames hold data so that the free run rec5(3, 10) has something to remove. The
    // run covers frames 10, 11 and 12.
    for (uint32_t f : {10u, 11u, 12u}) putPacked(c.dev, c.other(), f, {500 + f, 0, 0});
    // All 128 frames of one aligned group start clean-area, dirty and 0x40 at once, so the test
    // can see that rec6(128) keeps the first mark and drops the other two.
    for (uint32_t f = 128; f < 256; ++f) putPacked(c.dev, c.other(), f, {1000 + f, 0, uint8_t(kClean | kDirty | 0x40)});
}

}  // namespace

// Replay takes the unnamed copy as its base, applies the log blocks of generation 7 from sector
// 100 and writes the result to the named copy. Blocks 99 and 103 carry generation 6: the first
// lies before the start, the second ends the replay, so three blocks count.
TEST(PreOsReplay, AppliesTheGenerationFromItsStartAndStopsAtAnotherOne) {
    CacheFixture c(7);
    seedOtherCopy(c);
    c.header.set32(hdr::kDirtyWord, 1);
    c.setFlags(0x80 | kAuxMatches | kIndexWritten);
    c.startAt(100);
    // Blocks of the generation before, on both sides of this one's start.
    c.block(99, LogBlock().rec0(0, 0, 50, 999).bytes(6));
    c.block(103, LogBlock().rec0(0, 0, 51, 998).bytes(6));
    // Frame 3 is promoted here with mask 0xF0F0, and the rec4 in block 102 later sets the same
    // frame again. The expected mask of 0 therefore holds only if blocks are applied in log order.
    c.block(100, LogBlock().rec0(kDirty, 0xF0F0, 3, 1).rec0(0, 0, 4, 2).rec1(kDirty, 0, 4).bytes(7));
    c.block(101, LogBlock().rec5(3, 10).rec6(128).rec2(5).bytes(7));
    // rec3 places segments 100, 101 and 102 in frames 20, 21 and 22. Its last argument, 4, marks
    // the low four sectors of the first frame alone as not valid, giving 0x000F, 0 and 0. rec4
    // covers frames 3 and 4.
    c.block(102, LogBlock().rec3(0, 3, 100, 20, 4).rec4(kDirty, 2, 3, 4).bytes(7));
    // Taken before power-on, this snapshot serves twice: as the starting point for the expected
    // entries and as proof that the base copy isn't written.
    std::vector<PackedEntry> before = c.copy(c.other());

    CacheFirmware fw(c.dev);
    ASSERT_TRUE(fw.powerOn()) << fw.report().problem;
    EXPECT_TRUE(fw.report().replayed);
    EXPECT_EQ(fw.report().replay.blocks, 3u);
    // Three records in block 100, three in 101 and two in 102. The rec2 counts as a record
    // although it changes no entry in the expected list.
    EXPECT_EQ(fw.report().replay.records, 8u);
    EXPECT_EQ(fw.report().replay.cleanBatches, 1u);
    EXPECT_EQ(fw.report().replay.end, LogEnd::OtherGeneration);

    std::vector<PackedEntry> want = before;
    want[3] = {1, 0, kDirty};
    want[4] = {2, 0, kDirty};
    for (uint32_t f : {10u, 11u, 12u}) want[f] = freeEntry(f);
    // The dump path's PRB: no data, keeps its list and clean-area mark, loses dirty and zero-fill.
    for (uint32_t f = 128; f < 256; ++f) want[f] = {~f, 0xFFFF, kClean};
    want[20] = {100, 0x000F, 0};
    want[21] = {101, 0, 0};
    want[22] = {102, 0, 0};
    std::vector<PackedEntry> named = c.copy(c.named());
    // Every frame is compared, not just those named in records, so a stray write elsewhere shows
    // up too. The assert stops at the first mismatch instead of printing one for each frame.
    for (uint32_t f = 0; f < c.layout.frames; ++f) ASSERT_EQ(named[f], want[f]) << "frame " << f;
    EXPECT_EQ(c.copy(c.other()), before) << "the copy the log builds on stays as it was";

    CacheHeader h = c.onDevice();
    EXPECT_EQ(h.flags(), 0x80u | kPackedComplete) << "aux and index describe an older state";
    EXPECT_EQ(h.u32(hdr::kDirtyWord), 1u) << "the firmware destages nothing, so the cache stays dirty";
    // The second header copy follows the first directly, so reading kHeaderSectors sectors from
    // that offset gives exactly the second one.
    EXPECT_EQ(h.bytes, c.dev.get(kHeaderSectors, kHeaderSectors)) << "both copies written";
    EXPECT_EQ(h.layout32(lay::kGeneration), 7u);
}

// The log area is a ring: after its last sector the replay goes on at offset 0. It ends at the
// first block that is torn or of another generation, and the blocks applied before that point
// still count.
TEST(PreOsReplay, FollowsTheLogAcrossTheAreaEndAndStopsBeforeATornBlock) {
    struct Case {
        const char* name;
        uint32_t start;
        std::vector<uint32_t> offsets;  // blocks of the generation, in log order
        bool tornLast;
        // Number of leading offsets whose records must take effect. A torn block is not among
        // them.
        uint32_t applied;
        LogEnd end;
    };
    const Case cases[] = {
        {"wraps", kLogSectors - 2, {kLogSectors - 2, kLogSectors - 1, 0}, false, 3, LogEnd::OtherGeneration},
        {"torn last", 40, {40, 41, 42}, true, 2, LogEnd::Torn},
        {"torn after wrap", kLogSectors - 1, {kLogSectors - 1, 0, 1}, true, 2, LogEnd::Torn},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CacheFixture c(9);
        c.startAt(k.start);
        for (size_t i = 0; i < k.offsets.size(); ++i) {
            const bool torn = k.tornLast && i + 1 == k.offsets.size();
            // Each block changes its own frame, 30 + i, so the entries show which blocks were
            // applied. Passing 8 beside 9 makes the two generation marks of the block disagree,
            // which is what counts as torn.
            c.block(k.offsets[i], LogBlock().rec0(0, 0, 30 + uint32_t(i), 700 + uint32_t(i)).bytes(9, torn ? 8 : 9));
        }
        CacheFirmware fw(c.dev);
        ASSERT_TRUE(fw.powerOn()) << fw.report().problem;
        EXPECT_EQ(fw.report().replay.blocks, k.applied);
        EXPECT_EQ(fw.report().replay.end, k.end);
        std::vector<PackedEntry> named = c.copy(c.named());
        for (uint32_t i = 0; i < k.offsets.size(); ++i) {
            // In "torn after wrap", the blocks at the last sector and at 0 apply, so frames 30 and
            // 31 hold 700 and 701, while frame 32 stays free.
            PackedEntry want = i < k.applied ? PackedEntry{700 + i, 0, 0} : freeEntry(30 + i);
            EXPECT_EQ(named[30 + i], want) << "block " << i;
        }
    }
}

TEST(PreOsReplay, ABlocksFreesEndEveryRecordOfTheirFramesInIt) {
    CacheFixture c(3);
    putPacked(c.dev, c.other(), 5, {55, 0, kDirty});
    putPacked(c.dev, c.other(), 9, {99, 0, kDirty});
    // Frame 5: its last change, then its free word. Frame 7: a promotion and a
    // change in the block that also frees it: the writer never reuses a frame in
    // the block that frees it, so the free wins wherever its word lies. Frame 11:
    // the same through a free run. Frame 9: a record that leaves no valid sector
    // also ends its dirtiness.
    c.block(0, LogBlock().rec1(kDirty, 0, 5).freeWord(5).freeWord(7).rec0(0, 0, 7, 77).rec1(kDirty, 0, 7)
                   .rec1(kDirty, 0xFFFF, 9).rec5(1, 11).rec0(0, 0, 11, 111).bytes(3));
    CacheFirmware fw(c.dev);
    ASSERT_TRUE(fw.powerOn()) << fw.report().problem;
    std::vector<PackedEntry> named = c.copy(c.named());
    EXPECT_EQ(named[5], freeEntry(5));
    EXPECT_EQ(named[7], freeEntry(7));
    EXPECT_EQ(named[11], freeEntry(11));
    // The segment number 99 stays in the entry. Only the dirty flag goes, because mask 0xFFFF
    // leaves no valid sector to write back.
    EXPECT_EQ(named[9], (PackedEntry{99, 0xFFFF, 0}));
}

// Each bad block follows a good one, so the replay has already accepted a change to frame 1 when
// it meets the fault. Nothing may reach the device even then: the log must pass as a whole before
// anything is written.
TEST(PreOsReplay, ALogBlockFailingACheckLeavesTheDeviceUntouched) {
    // Needed only for its frame count, from which the cases build the first frame number out of
    // range.
    CacheFixture probe;
    const uint32_t n = probe.layout.frames;
    struct Case {
        const char* name;
        std::function<LogBlock()> block;
    };
    // The frame numbers are valid in themselves. What fails is that 62 records and a free word
    // don't fit in the block together.
    auto overrun = [] {
        LogBlock b;
        for (int i = 0; i < 62; ++i) b.rec1(0, 0, 1);
        return b.freeWord(2);
    };
    // Several rows sit just past a limit. Frame n is the first beyond the count, and ten frames
    // from n - 5 run up to n + 4. Three segments from 0xFFFFFFFE would need 0x100000000 for the
    // last. Frame 5 is not a multiple of 128, so it can't start a PRB.
    const Case cases[] = {
        {"frame beyond the count", [&] { return LogBlock().rec1(0, 0, n); }},
        {"free word beyond the count", [&] { return LogBlock().freeWord(n); }},
        {"unknown record type", [] { return LogBlock().raw({9, 0, 0, 0, 0, 0, 0, 0}); }},
        {"free-word count too large", [] { LogBlock b; b.wordCountOverride = 125; return b; }},
        {"record count past the block", [] { LogBlock b = LogBlock().rec1(0, 0, 1); b.recordCountOverride = 100; return b; }},
        {"records run into the free words", overrun},
        {"PRB record not on a PRB", [] { return LogBlock().rec6(5); }},
        {"PRB record of other than 128 frames", [] { return LogBlock().rec6(128, 64); }},
        {"multi-frame record past the count", [&] { return LogBlock().rec3(0, 10, 1, n - 5, 0); }},
        {"multi-frame segments past 32 bits", [] { return LogBlock().rec3(0, 3, 0xFFFFFFFE, 0, 0); }},
        {"empty run", [] { return LogBlock().rec5(0, 1); }},
        {"frame type no writer stores", [] { return LogBlock().rec1(0x1C, 0, 1); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CacheFixture c(4);
        // Must equal the family passed to attachVolume below, or the volume wouldn't match and the
        // read would prove nothing about the cache.
        c.header.set32(hdr::kCachedFamily, 0x55);
        c.writeHeader();
        c.block(0, LogBlock().rec0(0, 0, 1, 11).bytes(4));
        c.block(1, k.block().bytes(4));
        std::vector<PackedEntry> named = c.copy(c.named());
        CacheFirmware fw(c.dev);
        EXPECT_FALSE(fw.powerOn());
        EXPECT_EQ(fw.report().replay.end, LogEnd::Malformed);
        EXPECT_NE(fw.report().problem.find("not replayed"), std::string::npos) << fw.report().problem;
        EXPECT_EQ(c.copy(c.named()), named);
        // Neither the stale named copy nor the boot-firmware log is touched for the boot read.
        putPacked(c.dev, c.named(), 6, {0, 0, 0});
        // Frame 6 now claims segment 0 with different data, 0xCA. Reading back 0x77 shows that the
        // volume answered, not the stale named copy.
        c.dev.put(c.frameNba(6), stamp(0xCA, 0));
        MemoryDevice volume(1024);
        volume.put(0, stamp(0x77, 0));
        fw.attachVolume(volume, 0x55, 0);
        EXPECT_TRUE(fw.report().volumeMatches);
        std::vector<uint8_t> out(512);
        ASSERT_TRUE(fw.read(0, 1, out.data()));
        EXPECT_EQ(out[4], 0x77);
        EXPECT_TRUE(fw.finish());
        // This counter covers the firmware's own writes. The fixture's put calls don't raise it.
        EXPECT_EQ(c.dev.writes, 0u);
    }
}

TEST(PreOsReplay, AHeaderFailingACheckIsIgnored) {
    struct Case {
        const char* name;
        std::function<void(CacheFixture&)> spoil;
        const char* why;
    };
    // Values are chosen at the edges: 1 << 24 is the first count that needs a 25th bit, 0x1800001
    // is one byte more than 49152 sectors, and kLogNba + kLogSectors is the first sector after the
    // log. A log at 0xFFFFFFF0 has 16 sectors left below 2^32, so its end would wrap in 32-bit
    // arithmetic.
    const Case cases[] = {
        {"signature", [](CacheFixture& c) { c.header.bytes[3] ^= 1; }, "no cache header"},
        {"version", [](CacheFixture& c) { putLe16(c.header.bytes.data() + 0x20, 5); }, "no cache header"},
        {"no frames", [](CacheFixture& c) { c.setLayout(lay::kFrameCount, 0); }, "frame count"},
        {"frames past 24 bits", [](CacheFixture& c) { c.setLayout(lay::kFrameCount, 1u << 24); }, "frame count"},
        {"frame size", [](CacheFixture& c) { c.setLayout(lay::kFrameBytes, 4096); }, "frame size"},
        {"packed copy too small", [](CacheFixture& c) { c.setLayout(lay::kPackedBytes, 512); }, "packed copy smaller"},
        {"copy beyond the device", [](CacheFixture& c) { c.setLayout(lay::kCopy1, kCacheSectors - 8); }, "beyond the device"},
        {"copies overlap", [](CacheFixture& c) { c.setLayout(lay::kCopy1, c.layout.copy0 + 1); }, "overlaps"},
        {"copy over the log", [](CacheFixture& c) { c.setLayout(lay::kCopy0, kLogNba + 10); }, "overlaps"},
        {"copy over the headers", [](CacheFixture& c) { c.setLayout(lay::kCopy0, 8); }, "overlaps"},
        {"log size", [](CacheFixture& c) { c.setLayout(lay::kLogBytes, 0x1800001); }, "whole sectors"},
        {"log beyond the device", [](CacheFixture& c) { c.setLayout(lay::kLogNba, 0xFFFFFFF0); }, "beyond the device"},
        {"start outside the log", [](CacheFixture& c) { c.setLayout(lay::kGenerationStart, kLogNba + kLogSectors); }, "generation start"},
        {"boot log too long", [](CacheFixture& c) { c.setLayout(lay::kBootLogSectors, 65); }, "boot-firmware log"},
        {"frames beyond the device", [](CacheFixture& c) { c.setLayout(lay::kFirstFrame, kCacheSectors - 16); }, "beyond the device"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CacheFixture c;
        k.spoil(c);
        c.writeHeader();
        CacheFirmware fw(c.dev);
        EXPECT_FALSE(fw.powerOn());
        // Matching the reason ties each case to its own check. Without it, a case could pass
        // because some other check refused the header.
        EXPECT_NE(fw.report().problem.find(k.why), std::string::npos) << fw.report().problem;
        EXPECT_FALSE(fw.report().cacheFound);
        EXPECT_TRUE(fw.finish());
        EXPECT_EQ(c.dev.writes, 0u);
    }
}

TEST(PreOsReplay, TheSecondHeaderCopyServesWhenTheFirstCannot) {
    for (bool unreadable : {true, false}) {
        SCOPED_TRACE(unreadable ? "copy 1 unreadable" : "copy 1 not a header");
        CacheFixture c(5);
        c.block(0, LogBlock().rec0(0, 0, 2, 22).bytes(5));
        if (unreadable) {
            // One failing sector inside the first copy is enough to make that whole copy unusable.
            c.dev.failReads.insert(3);
        } else {
            c.dev.put(0, std::vector<uint8_t>(kHeaderBytes, 0));
        }
        CacheFirmware fw(c.dev);
        ASSERT_TRUE(fw.powerOn()) << fw.report().problem;
        EXPECT_EQ(c.copy(c.named())[2], (PackedEntry{22, 0, 0}));
        // The read failure has to be lifted first, or the check below couldn't read the first copy
        // back.
        c.dev.failReads.clear();
        EXPECT_EQ(c.onDevice().flags() & kPackedComplete, kPackedComplete) << "both copies are rewritten";
    }
}

// kPackedComplete is the flag a successful replay leaves behind. While it is set, the log is not
// applied, even though block 0 here is of the current generation and well formed.
TEST(PreOsReplay, ACompleteNamedCopyIsNotReplayedOver) {
    CacheFixture c(6);
    c.setFlags(0x80 | kPackedComplete);
    c.writeHeader();
    c.block(0, LogBlock().rec0(0, 0, 2, 22).bytes(6));
    CacheFirmware fw(c.dev);
    ASSERT_TRUE(fw.powerOn());
    EXPECT_FALSE(fw.report().replayed);
    EXPECT_EQ(c.dev.writes, 0u);
}

TEST(PreOsReplay, AnUnreadableOrMalformedBaseCopyStopsTheReplay) {
    for (bool unreadable : {true, false}) {
        CacheFixture c(6);
        if (unreadable) {
            // The second sector of the base copy fails, so the error comes after part of it could
            // already be read. Still nothing may have been written.
            c.dev.failReads.insert(c.other() + 1);
        } else {
            // The same type value 0x1C that is refused in a log record is refused in a stored
            // entry.
            putPacked(c.dev, c.other(), 3, {1, 0, 0x1C});
        }
        CacheFirmware fw(c.dev);
        EXPECT_FALSE(fw.powerOn());
        EXPECT_EQ(c.dev.writes, 0u);
    }
}

// Whether the cache is still dirty is judged from the entries after the whole replay, not from
// single records. One dirty frame with valid data is enough to keep the mark, whether it comes
// from the log or from the base copy.
TEST(PreOsReplay, TheDirtyMarkGoesOnlyWhenNoReplayedFrameIsDirty) {
    struct Case {
        const char* name;
        uint8_t lastState;  // of frame 3's last record; frame 4 is dirty in the copy
        bool cleanFrame4;
        bool staysDirty;
    };
    const Case cases[] = {
        {"a dirty frame remains", kDirty, true, true},
        {"another frame stays dirty", 0, false, true},
        {"every frame cleaned", 0, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CacheFixture c(7);
        putPacked(c.dev, c.other(), 4, {44, 0, kDirty});
        // A dirty state with nothing valid does not count: no data to lose.
        putPacked(c.dev, c.other(), 5, {~5u, 0xFFFF, kDirty});
        c.header.set32(hdr::kDirtyWord, 1);
        c.setFlags(0x80);
        c.startAt(100);
        LogBlock b;
        // Frame 3 is first made dirty and then given its final state, so in the last case the mark
        // may go only if the later record wins.
        b.rec0(kDirty, 0, 3, 1).rec1(k.lastState, 0, 3);
        if (k.cleanFrame4) b.rec1(0, 0, 4);
        c.block(100, b.bytes(7));
        CacheFirmware fw(c.dev);
        ASSERT_TRUE(fw.powerOn()) << fw.report().problem;
        EXPECT_EQ(fw.report().dirtyCleared, !k.staysDirty);
        const auto h = readHeader(c.dev);
        ASSERT_TRUE(h);
        // Only bit 0 of the word is compared. In the last case frames 3 and 4 are clean and frame
        // 5 has no valid sector, so the bit drops to 0.
        EXPECT_EQ(h->u32(hdr::kDirtyWord) & 1, k.staysDirty ? 1u : 0u);
        EXPECT_NE(h->flags() & kPackedComplete, 0u);
    }
}
