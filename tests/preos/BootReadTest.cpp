// Reads of the accelerated volume before the OS runs: which sectors come from
// the cache frames, which from hibernation's redirected writes and which from
// the volume; the boot-firmware log they leave; and that each write the
// firmware makes survives a power cut at any point of the sequence.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hw/firmware/PreOsCache.h"
#include "hw/media/BlockStore.h"
#include "preos/CacheFixture.h"

using namespace preostest;

namespace {

constexpr uint32_t kFamily = 0x5EED;
constexpr uint16_t kVolumeId = 3;
// Byte 4 of a stamped sector names the store it was put in, and its first four bytes hold the
// volume LBA. sources() needs both, so data from the right store but the wrong sector is caught
// too.
constexpr uint8_t kTagFrame = 0xCA;
constexpr uint8_t kTagVolume = 0x77;
constexpr uint8_t kTagPrb = 0x9B;

// A cache whose named copy is complete, caching the volume kFamily/kVolumeId.
struct BootFixture : CacheFixture {
    MemoryDevice volume{1 << 20};

    // header is a copy in memory: a test that changes flags or fields has to call writeHeader
    // again before the firmware powers on, as nothing reaches the device until then.
    BootFixture() {
        setFlags(0x80 | kPackedComplete);
        header.set32(hdr::kCachedFamily, kFamily);
        putLe16(header.bytes.data() + hdr::kCachedVolumeId, kVolumeId);
        writeHeader();
        volume.unwritten = [](uint64_t lba, uint8_t* sector) {
            if (lba < 4096) std::memcpy(sector, stamp(kTagVolume, lba).data(), kSectorBytes);
        };
    }
    // Frame `frame` holds `segment`; its sectors carry the stamp of the volume LBA they cache.
    void cache(uint32_t frame, uint32_t segment, uint16_t mask, uint8_t state = 0) {
        // A set bit in mask marks a sector invalid: 0xFF00 leaves sectors 0-7 valid. All 16
        // sectors are stamped regardless, so a read that ignores the mask shows up as F where V is
        // expected.
        putPacked(dev, named(), frame, {segment, mask, state});
        for (uint32_t s = 0; s < 16; ++s) dev.put(frameNba(frame, s), stamp(kTagFrame, 16ull * segment + s));
    }
    // Where each sector of a read came from.
    std::string sources(CacheFirmware& fw, uint64_t lba, uint32_t count) {
        std::vector<uint8_t> out(count * 512ull);
        if (!fw.read(lba, count, out.data())) return "read failed";
        std::string s;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = out.data() + 512ull * i;
            // A sector has to carry the LBA that was asked for, or a zero byte 4 as in a
            // zero-filled one; anything else becomes ?, whatever its tag.
            const bool own = getLe32(p) == lba + i || p[4] == 0;
            char c = !own ? '?' : p[4] == kTagFrame ? 'F' : p[4] == kTagVolume ? 'V' : p[4] == kTagPrb ? 'P' : p[4] == 0 ? '0' : '?';
            s.push_back(c);
        }
        return s;
    }
};

}  // namespace

TEST(PreOsBootRead, SectorsComeFromValidFrameSectorsAndTheRestFromTheVolume) {
    BootFixture b;
    b.cache(3, 1, 0xFF00);                          // segment 1: sectors 0-7 valid
    b.cache(4, 2, 0xFFFF, PackedEntry::kZeroFill);  // segment 2: nothing valid, reads as zeros
    b.cache(5, 3, 0x0000, PackedEntry::kBad);       // segment 3: media error on the frame
    b.cache(6, 4, 0x0000, PackedEntry::kDirty);     // segment 4: dirty, whole
    CacheFirmware fw(b.dev);
    ASSERT_TRUE(fw.powerOn());
    fw.attachVolume(b.volume, kFamily, kVolumeId);
    // 80 sectors are segments 0 to 4. Segment 0 has no frame and segments 2 and 3 have unusable
    // ones, so these come whole from the volume; segment 1 is split after its eighth sector.
    // Frames give 8 + 16 = 24 sectors.
    EXPECT_EQ(b.sources(fw, 0, 80), std::string(16, 'V') + std::string(8, 'F') + std::string(8, 'V') +
                                        std::string(16, 'V') + std::string(16, 'V') + std::string(16, 'F'));
    EXPECT_EQ(fw.report().sectorsFromFrames, 24u);
    EXPECT_EQ(fw.report().sectorsZeroFilled, 0u) << "a zero-fill frame without valid sectors holds no segment";
    EXPECT_FALSE(fw.report().indexUsed);
}

TEST(PreOsBootRead, ZeroFillAnswersTheInvalidSectorsOfAFrameThatHoldsData) {
    BootFixture b;
    // Sectors 0-3 are valid, which is enough for the frame to hold the segment; its other twelve
    // then read as zeros and not from the volume.
    b.cache(4, 2, 0xFFF0, PackedEntry::kZeroFill);
    CacheFirmware fw(b.dev);
    ASSERT_TRUE(fw.powerOn());
    fw.attachVolume(b.volume, kFamily, kVolumeId);
    EXPECT_EQ(b.sources(fw, 32, 16), std::string(4, 'F') + std::string(12, '0'));
}

TEST(PreOsBootRead, ADirtyFrameThatCannotBeReadFailsTheReadAndACleanOneFallsBack) {
    for (uint8_t state : {uint8_t(0), PackedEntry::kDirty}) {
        BootFixture b;
        b.cache(3, 1, 0);
        putPacked(b.dev, b.named(), 3, {1, 0, state});
        b.dev.failReads.insert(b.frameNba(3, 2));
        CacheFirmware fw(b.dev);
        ASSERT_TRUE(fw.powerOn());
        fw.attachVolume(b.volume, kFamily, kVolumeId);
        // For a clean frame the volume has the same data, so the one unreadable sector is taken
        // from there. A dirty frame's data is newer than the volume's, so an error has to be
        // reported instead of old contents.
        EXPECT_EQ(b.sources(fw, 16, 4), state ? "read failed" : "FFVF");
    }
}

TEST(PreOsBootRead, AnotherVolumeOrTwoFramesForOneSegmentBypassTheCache) {
    {
        BootFixture b;
        b.cache(3, 1, 0);
        CacheFirmware fw(b.dev);
        ASSERT_TRUE(fw.powerOn());
        fw.attachVolume(b.volume, kFamily, kVolumeId + 1);
        EXPECT_EQ(b.sources(fw, 16, 16), std::string(16, 'V'));
        ASSERT_TRUE(fw.finish());
        EXPECT_EQ(b.dev.writes, 0u) << "no boot log for a volume the cache does not hold";
    }
    {
        BootFixture b;
        b.cache(3, 1, 0);
        // Frames 3 and 9 both claim segment 1 and nothing says which is current. Both are clean,
        // so the volume can answer.
        b.cache(9, 1, 0);
        CacheFirmware fw(b.dev);
        ASSERT_TRUE(fw.powerOn());
        fw.attachVolume(b.volume, kFamily, kVolumeId);
        EXPECT_EQ(b.sources(fw, 16, 16), std::string(16, 'V'));
    }
}

TEST(PreOsBootRead, ACurrentSegmentIndexIsUsedAndCheckedAgainstThePackedEntry) {
    struct Case {
        const char* name;
        uint32_t indexFrame;  // what the index says segment 1 is in
        bool heapWritten;
        std::string sources;
        bool indexUsed;
        uint32_t heapNba = 0x20;
    };
    const Case cases[] = {
        {"index agrees", 3, true, std::string(16, 'F'), true},
        {"index points elsewhere", 7, true, std::string(16, 'V'), true},
        {"index not written", 7, false, std::string(16, 'F'), false},
        // An index that cannot be reached is not used: the packed entries still find the frame.
        {"heap beyond the device", 7, true, std::string(16, 'F'), false, kCacheSectors - 64},
        {"heap over the headers", 7, true, std::string(16, 'F'), false, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BootFixture b;
        b.cache(3, 1, 0);
        // Frame 7 really holds segment 0. When the index names it for segment 1, its packed entry
        // disagrees and the read goes to the volume, though frame 3 has the data; the index still
        // counts as used.
        b.cache(7, 0, 0);
        b.setFlags(0x80u | kPackedComplete | kIndexWritten | (k.heapWritten ? uint32_t{kHeapWritten} : 0u));
        b.setLayout(lay::kHeapNba, k.heapNba);
        b.writeHeader();
        // Index in key order: segment 0, segment 1, then every other frame with its complement key.
        std::vector<uint8_t> index(8ull * b.layout.frames);
        putLe32(index.data(), 0), putLe32(index.data() + 4, 7);
        putLe32(index.data() + 8, 1), putLe32(index.data() + 12, k.indexFrame);
        uint32_t at = 2;
        // Counting frames down makes the keys rise: ~f is smallest for the highest frame and
        // 0xFFFFFFFF for frame 0. These keys sort after segments 0 and 1, as the key order
        // demands.
        for (uint32_t f = b.layout.frames; f-- > 0;) {
            if (f == 3 || f == 7) continue;
            putLe32(index.data() + 8ull * at, ~f), putLe32(index.data() + 8ull * at + 4, f);
            ++at;
        }
        b.dev.put(b.layout.indexNba, index);
        // The heap takes 0x10000 bytes, 128 sectors, so one starting 64 sectors before the end of
        // the device runs past it. Unused slots stay at the highest key.
        std::vector<uint8_t> heap(0x10000, 0xFF);
        // One slot for every 1024 index entries (8192 bytes), holding the first key of that block.
        for (uint32_t k2 = 0; k2 * 1024 < b.layout.frames; ++k2) putLe32(heap.data() + 4 * k2, getLe32(index.data() + 8192ull * k2));
        b.dev.put(0x20, heap);
        CacheFirmware fw(b.dev);
        ASSERT_TRUE(fw.powerOn());
        fw.attachVolume(b.volume, kFamily, kVolumeId);
        EXPECT_EQ(b.sources(fw, 16, 16), k.sources);
        EXPECT_EQ(fw.report().indexUsed, k.indexUsed);
    }
}

TEST(PreOsBootLog, RecordsAndLimits) {
    struct Case {
        const char* name;
        size_t entries;           // single-segment runs two segments apart
        std::vector<uint16_t> n;  // the record counts written, up to the first short one
        size_t kept;
    };
    // A record is one 512-byte sector: a two-byte count and 85 entries of six bytes, 2 + 85 * 6 =
    // 512. A short record ends the log, so 85 entries need a second record with count 0 behind
    // them. In the last case 64 * 85 = 5440 of 5445 entries fit and the final five are dropped.
    const Case cases[] = {
        {"85 then 3", 88, {85, 3}, 88},
        {"exactly one full record", 85, {85, 0}, 85},
        {"a short first record", 2, {2}, 2},
        {"more than 64 records hold", 64 * 85 + 5, std::vector<uint16_t>(64, 85), 64 * 85},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<SegmentRun> runs;
        for (size_t i = 0; i < k.entries; ++i) runs.push_back({static_cast<uint32_t>(2 * i), 1});
        size_t kept = 0;
        std::vector<uint8_t> log = encodeBootLog(runs, 64, &kept);
        EXPECT_EQ(kept, k.kept);
        for (size_t r = 0; r < k.n.size(); ++r) EXPECT_EQ(getLe16(log.data() + 512 * r), k.n[r]) << "record " << r;
        std::vector<SegmentRun> back = decodeBootLog(log);
        ASSERT_EQ(back.size(), k.kept);
        EXPECT_EQ(back.back().first, 2 * (k.kept - 1));
    }
    // The reader's side: L counts quarter segments; a count outside 1..85 ends the log.
    std::vector<uint8_t> log(1024, 0);
    putLe16(log.data(), 2);
    // L = 7 is one whole segment and a rest that is dropped; L = 8 is exactly two.
    putLe32(log.data() + 2, 10), putLe16(log.data() + 6, 7);
    putLe32(log.data() + 8, 20), putLe16(log.data() + 12, 8);
    std::vector<SegmentRun> back = decodeBootLog(log);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].count, 1u);
    EXPECT_EQ(back[1].count, 2u);
    putLe16(log.data(), 86);
    EXPECT_TRUE(decodeBootLog(log).empty());
    // A run longer than one entry can carry is split.
    size_t kept = 0;
    // 20000 segments are 80000 quarters, more than the 16-bit length holds, so two entries are
    // needed. The second has to start where the first ends.
    back = decodeBootLog(encodeBootLog({{100, 20000}}, 64, &kept));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].first + back[0].count, back[1].first);
    EXPECT_EQ(back[0].count + back[1].count, 20000u);
}

TEST(PreOsBootLog, TheSegmentsReadAreLoggedAfterAPendingLogAndTheFlagSetLast) {
    BootFixture b;
    b.cache(3, 1, 0);
    // An earlier boot's log that no driver took in yet.
    std::vector<uint8_t> old(512, 0);
    putLe16(old.data(), 1), putLe32(old.data() + 2, 900), putLe16(old.data() + 6, 8);
    b.dev.put(0xA0, old);
    b.setFlags(0x80 | kPackedComplete | kBootLogPending);
    b.writeHeader();
    CacheFirmware fw(b.dev);
    ASSERT_TRUE(fw.powerOn());
    fw.attachVolume(b.volume, kFamily, kVolumeId);
    std::vector<uint8_t> out(64 * 512);
    // 64 sectors are segments 0 to 3. Only segment 1 is cached, yet the run logged covers all
    // four: the log records what was read, wherever it came from.
    ASSERT_TRUE(fw.read(0, 64, out.data()));
    ASSERT_TRUE(fw.finish());
    std::vector<SegmentRun> log = decodeBootLog(b.dev.get(0xA0, 64));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, 900u);
    EXPECT_EQ(log[0].count, 2u);
    EXPECT_EQ(log[1].first, 0u);
    EXPECT_EQ(log[1].count, 4u);
    EXPECT_EQ(b.onDevice().flags() & kBootLogPending, kBootLogPending);
    EXPECT_EQ(fw.report().bootLogEntries, 2u);
}

TEST(PreOsResume, RedirectedWritesComeFromTheirPrbAndDumpWritesFromTheVolume) {
    BootFixture b;
    // A PRB spans 2048 sectors, that is 128 frames of 16.
    const uint32_t prb0 = b.layout.firstFrame, prb1 = b.layout.firstFrame + 2048;
    b.cache(300, 1000 / 16, 0);  // LBA 992..1007, partly covered by a redirected write
    b.cache(301, 2000 / 16, 0);  // LBA 2000..2015, overwritten on the volume by the dump path
    for (uint32_t s = 0; s < 16; ++s) b.dev.put(prb1 + s, stamp(kTagPrb, 1000 + s));
    const uint32_t mapNba = b.layout.end;
    // The header below declares two entries used, so the third is not looked at; the second is
    // empty. That leaves one extent, LBA 1000 to 1015 stored at prb1.
    b.dev.put(mapNba, cleanPrbMap({{{1000, 16}, prb1}, {{0, 0}, prb0}, {{5000, 0}, prb0}}));
    b.header.set32(hdr::kMapNba, mapNba), b.header.set32(hdr::kMapSectors, 1), b.header.set32(hdr::kMapUsed, 2);
    putLe16(b.header.bytes.data() + hdr::kLayout + lay::kPreOsState, 2);
    b.writeHeader();
    // LBA 2004 to 2011 was written to the volume by the dump path, which makes frame 301 out of
    // date there and nowhere else.
    b.dev.put(0xE0, extentLog({{2004, 8}, {3000, 0}}));
    CacheFirmware fw(b.dev);
    ASSERT_TRUE(fw.powerOn());
    fw.attachVolume(b.volume, kFamily, kVolumeId);
    EXPECT_EQ(b.sources(fw, 992, 16), std::string(8, 'F') + std::string(8, 'P'));
    EXPECT_EQ(b.sources(fw, 1008, 8), std::string(8, 'P'));
    EXPECT_EQ(b.sources(fw, 2000, 16), "FFFF" + std::string(8, 'V') + "FFFF");
    EXPECT_EQ(fw.report().mapExtents, 1u) << "empty extents are skipped";
    EXPECT_EQ(fw.report().extentLogExtents, 1u);
}

TEST(PreOsResume, FramesOfAPrbTheDumpPathWroteOverAreNotRead) {
    BootFixture b;
    const uint32_t prb1 = b.layout.firstFrame + 2048;
    b.cache(128 + 5, 40, 0);  // PRB 1 was clean at the save, caching segment 40
    b.cache(300, 41, 0);      // PRB 2, untouched by the dump
    // Only the first 16 sectors of PRB 1 are overwritten, so frame 133 still has its stamp and
    // reading it would give F. One redirected extent is meant to rule out every frame of its PRB.
    for (uint32_t s = 0; s < 16; ++s) b.dev.put(prb1 + s, stamp(kTagPrb, 9000 + s));
    b.dev.put(b.layout.end, cleanPrbMap({{{9000, 16}, prb1}}));
    b.header.set32(hdr::kMapNba, b.layout.end), b.header.set32(hdr::kMapSectors, 1), b.header.set32(hdr::kMapUsed, 1);
    putLe16(b.header.bytes.data() + hdr::kLayout + lay::kPreOsState, 2);
    b.writeHeader();
    CacheFirmware fw(b.dev);
    ASSERT_TRUE(fw.powerOn());
    fw.attachVolume(b.volume, kFamily, kVolumeId);
    EXPECT_EQ(b.sources(fw, 640, 16), std::string(16, 'V'));
    EXPECT_EQ(b.sources(fw, 656, 16), std::string(16, 'F'));
    EXPECT_EQ(b.sources(fw, 9000, 16), std::string(16, 'P'));
}

TEST(PreOsResume, AMapOrExtentLogFailingACheckIsIgnored) {
    struct Case {
        const char* name;
        std::function<void(BootFixture&, std::vector<uint8_t>& map)> spoil;
    };
    // The offsets written below show the map's shape: version at 4, PRB size at 20, entry count at
    // 24 and the entries from 28 on. Within an entry the length sits above the low 8 bits of the
    // second word and the PRB address in the third. With at least 12 bytes an entry, 60 of them
    // cannot fit the one sector.
    const Case cases[] = {
        {"more than 10919 entries", [](BootFixture&, std::vector<uint8_t>& m) { putLe32(m.data() + 24, 10920); }},
        {"entries beyond the map", [](BootFixture&, std::vector<uint8_t>& m) { putLe32(m.data() + 24, 60); }},
        {"closing magic missing", [](BootFixture&, std::vector<uint8_t>& m) { m[m.size() - 1] = 0; }},
        {"wrong version", [](BootFixture&, std::vector<uint8_t>& m) { putLe32(m.data() + 4, 3); }},
        {"wrong PRB size", [](BootFixture&, std::vector<uint8_t>& m) { putLe32(m.data() + 20, 1024); }},
        {"used above the entries", [](BootFixture& b, std::vector<uint8_t>&) { b.header.set32(hdr::kMapUsed, 3); }},
        {"map larger than 256 sectors", [](BootFixture& b, std::vector<uint8_t>&) { b.header.set32(hdr::kMapSectors, 257); }},
        {"map inside the frames", [](BootFixture& b, std::vector<uint8_t>&) { b.header.set32(hdr::kMapNba, b.layout.firstFrame); }},
        {"map beyond the device", [](BootFixture& b, std::vector<uint8_t>&) { b.header.set32(hdr::kMapNba, kCacheSectors); }},
        {"PRB NBA not on a PRB", [](BootFixture&, std::vector<uint8_t>& m) { putLe32(m.data() + 28 + 8, getLe32(m.data() + 28 + 8) + 16); }},
        {"PRB beyond the PRB count", [](BootFixture& b, std::vector<uint8_t>& m) {
             putLe32(m.data() + 28 + 8, b.layout.firstFrame + 2048 * (b.layout.frames / 128)); }},
        {"extent longer than a PRB", [](BootFixture&, std::vector<uint8_t>& m) { putLe32(m.data() + 28 + 4, 2049u << 8); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BootFixture b;
        b.cache(300, 1000 / 16, 0);
        const uint32_t prb1 = b.layout.firstFrame + 2048;
        for (uint32_t s = 0; s < 16; ++s) b.dev.put(prb1 + s, stamp(kTagPrb, 1000 + s));
        // Only the first entry is damaged in some cases, while the second stays well formed.
        // Expecting no extents at all shows that a single bad entry discards the whole map.
        std::vector<uint8_t> map = cleanPrbMap({{{1000, 16}, prb1}, {{7000, 16}, prb1 + 2048}});
        b.header.set32(hdr::kMapNba, b.layout.end), b.header.set32(hdr::kMapSectors, 1), b.header.set32(hdr::kMapUsed, 2);
        putLe16(b.header.bytes.data() + hdr::kLayout + lay::kPreOsState, 2);
        k.spoil(b, map);
        b.dev.put(b.layout.end, map);
        b.writeHeader();
        CacheFirmware fw(b.dev);
        ASSERT_TRUE(fw.powerOn());
        fw.attachVolume(b.volume, kFamily, kVolumeId);
        EXPECT_EQ(fw.report().mapExtents, 0u);
        EXPECT_EQ(b.sources(fw, 992, 16), std::string(16, 'F'));
    }
    BootFixture b;
    b.cache(125, 2000 / 16, 0);
    putLe16(b.header.bytes.data() + hdr::kLayout + lay::kPreOsState, 2);
    b.writeHeader();
    // Built with an extra argument of 4096, this log counts no extents, unlike the one in the
    // first resume test. With it ignored, frame 125 keeps answering for LBA 2000 to 2015.
    b.dev.put(0xE0, extentLog({{2000, 16}}, 4096));
    CacheFirmware fw(b.dev);
    ASSERT_TRUE(fw.powerOn());
    fw.attachVolume(b.volume, kFamily, kVolumeId);
    EXPECT_EQ(fw.report().extentLogExtents, 0u);
    EXPECT_EQ(b.sources(fw, 2000, 16), std::string(16, 'F'));
}

namespace {

// A drive store under the firmware that loses power just before its n-th write
// (counting from 0): the drive's volatile cache drops, keeps or tears what was
// not flushed, and nothing reaches it afterwards.
class CuttingDevice : public SectorDevice {
public:
    CuttingDevice(hbxhw::media::BlockStore& store, int cutAt) : store_(store), inner_(store), cutAt_(cutAt) {}
    uint64_t sectors() const override { return inner_.sectors(); }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override { return !dead_ && inner_.read(lba, count, out); }
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        // The count stops at the cut, because a dead device no longer reaches the increment. If a
        // full run makes six writes, a cut at 5 gives writes() = 6, and so does a cut at 6 that
        // never happens; that is how the test below knows when to stop.
        if (!dead_ && writes_++ == cutAt_) {
            // Power goes before the write is passed on, so the write at cutAt_ is lost entirely
            // and only earlier unflushed ones are in doubt.
            store_.powerLoss();
            dead_ = true;
        }
        return !dead_ && inner_.write(lba, count, in);
    }
    bool flush() override { return !dead_ && inner_.flush(); }
    int writes() const { return writes_; }

private:
    hbxhw::media::BlockStore& store_;
    StoreDevice inner_;
    int cutAt_;
    int writes_ = 0;
    bool dead_ = false;
};

}  // namespace

TEST(PreOsPowerLoss, ACutAtAnyFirmwareWriteLeavesADeviceTheNextPowerOnFinishes) {
    BootFixture b;
    // Without kPackedComplete the named copy is unfinished, and power-on has to bring it up to
    // date from the log blocks below.
    b.setFlags(0x80);
    b.writeHeader();
    b.block(0, LogBlock().rec0(0, 0, 3, 1).rec0(PackedEntry::kDirty, 0x00FF, 4, 2).bytes(7));
    b.block(1, LogBlock().rec5(2, 10).bytes(7));
    for (uint32_t s = 0; s < 16; ++s) b.dev.put(b.frameNba(3, s), stamp(kTagFrame, 16 + s));
    putPacked(b.dev, b.other(), 10, {77, 0, 0});

    CacheFixture reference;
    // Every frame not named here is expected to be as in a fresh fixture. That covers frame 10, so
    // the segment 77 put in the other copy must not turn up.
    std::vector<PackedEntry> want = reference.copy(reference.named());
    want[3] = {1, 0, 0};
    want[4] = {2, 0x00FF, PackedEntry::kDirty};
    // The seed varies what a power loss does to unflushed writes, so each cut point is tried with
    // three seeds.
    for (int seed = 1; seed <= 3; ++seed) {
        for (int cut = 0;; ++cut) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", cut before write " + std::to_string(cut));
            hbxhw::media::StoreConfig config;
            config.seed = static_cast<uint64_t>(seed);
            auto store = hbxhw::media::BlockStore::inRam({512, kCacheSectors}, config);
            // Each attempt starts from the same contents, flushed so that only the firmware's own
            // writes are at risk.
            b.dev.forEachSector([&](uint64_t lba, const uint8_t* p) { store->write(lba, 1, {p, 512}); });
            store->flush();
            int writes = 0;
            {
                CuttingDevice dev(*store, cut);
                CacheFirmware fw(dev);
                fw.powerOn();
                fw.attachVolume(b.volume, kFamily, kVolumeId);
                std::vector<uint8_t> out(64 * 512);
                fw.read(0, 64, out.data());
                fw.finish();
                writes = dev.writes();
            }
            StoreDevice after(*store);
            CacheFirmware fw(after);
            ASSERT_TRUE(fw.powerOn()) << fw.report().problem;
            fw.attachVolume(b.volume, kFamily, kVolumeId);
            std::vector<uint8_t> out(64 * 512);
            ASSERT_TRUE(fw.read(0, 64, out.data()));
            EXPECT_EQ(out[16 * 512 + 4], kTagFrame);
            ASSERT_TRUE(fw.finish());
            std::vector<PackedEntry> named = *readPackedCopy(after, b.named(), b.layout.frames);
            for (uint32_t f = 0; f < b.layout.frames; ++f) ASSERT_EQ(named[f], want[f]) << "frame " << f;
            CacheHeader h = *readHeader(after);
            EXPECT_EQ(h.flags() & (kPackedComplete | kBootLogPending), kPackedComplete | kBootLogPending);
            std::vector<uint8_t> log;
            ASSERT_TRUE(after.readBytes(0xA0, 64, log));
            std::vector<SegmentRun> runs = decodeBootLog(log);
            ASSERT_FALSE(runs.empty());
            // 64 sectors end at segment 4. The last run is checked, not the first, because the
            // interrupted boot may already have left its own run in the log.
            EXPECT_EQ(runs.back().first + runs.back().count, 4u);
            if (cut >= writes) break;  // the run before met no cut: every write point was tried
        }
    }
}

// What a write-back before the OS must carry to the volume: the dirty frames'
// segments of the volume the header names, neighbours merged, bad frames and
// clean ones left out; nothing for another volume's cache; "cannot tell"
// rather than "nothing" while no volume is attached.
TEST(PreOsBootRead, TheExtentsNewerThanTheVolumeAreTheDirtyFramesSegments) {
    BootFixture b;
    b.cache(3, 1, 0x0000);                                           // clean
    b.cache(6, 4, 0x0000, PackedEntry::kDirty);                      // dirty, whole
    b.cache(7, 5, 0xFF00, PackedEntry::kDirty);                      // dirty, half valid: still one segment
    b.cache(8, 9, 0x0000, PackedEntry::kDirty | PackedEntry::kBad);  // its data is lost either way
    b.cache(9, 12, 0x0000, PackedEntry::kDirty);
    {
        CacheFirmware fw(b.dev);
        ASSERT_TRUE(fw.powerOn());
        EXPECT_FALSE(fw.extentsNewerThanVolume().has_value());
        fw.attachVolume(b.volume, kFamily, kVolumeId);
        const auto extents = fw.extentsNewerThanVolume();
        ASSERT_TRUE(extents.has_value());
        ASSERT_EQ(extents->size(), 2u);
        // Segments 4 and 5 join into LBA 64 to 95, and segment 12 is LBA 192 to 207. Frame 8 is
        // dirty but bad, so segment 9 is missing.
        EXPECT_EQ((*extents)[0].lba, 64u);
        // Whole segments are reported, though frame 7 has only eight valid sectors. The other half
        // then reads from the volume, so writing it back changes nothing there.
        EXPECT_EQ((*extents)[0].sectors, 32u);
        EXPECT_EQ((*extents)[1].lba, 192u);
        EXPECT_EQ((*extents)[1].sectors, 16u);
        // What the write-back reads for them is the frames' data where valid.
        EXPECT_EQ(b.sources(fw, 64, 32), std::string(16, 'F') + std::string(8, 'F') + std::string(8, 'V'));
    }
    CacheFirmware other(b.dev);
    ASSERT_TRUE(other.powerOn());
    other.attachVolume(b.volume, kFamily + 1, kVolumeId);
    const auto none = other.extentsNewerThanVolume();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}
