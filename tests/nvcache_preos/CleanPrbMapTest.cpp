// The clean-PRB map and the extent log as the driver reads them after a
// resume or boot: what it writes, which maps and logs it refuses (a table of
// hostile fields), what believing one does to the frame index, and the map
// read back by the stand-in firmware's own reader.
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hw/firmware/PreOsCacheFormat.h"
#include "hw/firmware/PreOsDevice.h"
#include "nvcache_frames/NvcTrace.h"
#include "raid/nvcache/LruManager.h"
#include "raid/nvcache/NvcCleanPrbMap.h"
#include "raid/nvcache/RbIdxTree.h"

namespace nvframes {
namespace {

namespace fw = hbxhw::firmware::preos;

// Tests the clean-PRB map and the extent log against a small frame table in memory. The fixture
// builds headers, PRB descriptors, lists and the index together; use then turns free frames into
// cached ones, and a test runs a driver function and inspects its result code, the frames or the
// index. Maps come from the driver's own writer and are spoilt at fixed offsets, while extent logs
// are packed by hand. The last test puts a map on a memory-backed device and compares the
// firmware's reading with the driver's.
constexpr ULONG kPrbs = 8;
constexpr ULONG kFrames = kPrbs * kNvcFramesPerPrb;
constexpr ULONG kFirstFrameNba = 0x9000;

void put32(std::vector<UCHAR>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<UCHAR>& b, size_t at, ULONG64 v) { std::memcpy(b.data() + at, &v, 8); }
// The LBA takes the low 40 bits and the sector count the high 24, so extentRaw(14, 4) is
// 0x4000000000E. Neither is masked: an LBA of 2^40 or more would spill into the count.
ULONG64 extentRaw(ULONG64 lba, ULONG sectors) { return lba | (static_cast<ULONG64>(sectors) << 40); }

// A frame table of kPrbs PRBs: every PRB on the Host list in order, every
// frame free and in the index under its free key.
class PrbMapTest : public NvcTest {
protected:
    void SetUp() override {
        NvcTest::SetUp();
        build(kPrbs);
    }
    // The set and the tree are given pointers into the vectors, so both are set up again after the
    // vectors are reassigned. A test may call this again, but must not keep frame pointers from an
    // earlier build.
    void build(ULONG prbs) {
        headers.assign(kNvcReservedHeaders + prbs * kNvcFramesPerPrb, NvCacheFrameHdr{});
        descs.assign(prbs + kNvcPrbDescriptorBase, NvcPrbDesc{});
        set = NvcPromoBlkSet{};
        set.init(descs.data(), prbs);
        for (ULONG p = 0; p < prbs; ++p) set.insertTail(NvHostIoLruList, set.prb(p));
        tree.attach(headers.data(), static_cast<ULONG>(headers.size()));
        tree.clear();
        for (ULONG f = 0; f < prbs * kNvcFramesPerPrb; ++f) {
            frame(f)->makeFree(f);
            // Above kPrbs the index stays empty, which spares the large build its inserts. The use
            // helper therefore works with the small table alone, since it must first remove the
            // frame from the tree.
            if (prbs <= kPrbs) ASSERT_TRUE(tree.insert(frame(f)));
        }
    }
    NvCacheFrameHdr* frame0() { return &headers[kNvcReservedHeaders]; }
    NvCacheFrameHdr* frame(ULONG f) { return frame0() + f; }
    // The index is ordered by segment, so the frame leaves the tree before its key changes and
    // goes back afterwards; changing the key in place would break lookups. The frame must already
    // be indexed, or the first assertion fails.
    void use(ULONG f, ULONG segment, ULONG mask, bool dirty) {
        ASSERT_TRUE(tree.remove(frame(f)));
        frame(f)->segment = segment;
        frame(f)->setInvalidMask(mask);
        frame(f)->setDirty(dirty);
        frame(f)->setFrameType(NvHostIoLruList);
        ASSERT_TRUE(tree.insert(frame(f)));
    }
    std::vector<UCHAR> buildMap(ULONG reserve) {
        std::vector<UCHAR> out(NvcMap::kBufferBytes, 0xEE);
        const ULONG bytes = nvcBuildCleanPrbMap(out.data(), static_cast<ULONG>(out.size()), set, frame0(), reserve,
                                                kFirstFrameNba);
        EXPECT_GT(bytes, 0u);
        out.resize(bytes);
        return out;
    }
    std::string indexSound() {
        LONG count = 0;
        return tree.check(&count) == RbIdxTreeCheck::Sound ? "" : "index unsound";
    }

    std::vector<NvCacheFrameHdr> headers;
    std::vector<NvcPrbDesc> descs;
    NvcPromoBlkSet set;
    RbIdxTree tree;
};

TEST_F(PrbMapTest, WriterListsCleanHostPrbsUpToReserveAndFirstDirtyPrb) {
    use(3 * kNvcFramesPerPrb + 77, 500, 0, true);  // PRB 3 has a dirty frame
    struct Case {
        // reserve counts PRBs. 2048 stops at 3 entries because PRB 3 is dirty, and (1 << 21) + 1
        // gives 1 because that many PRBs of 2048 sectors make 2^32 + 2048, which is 2048 in 32
        // bits.
        ULONG reserve;
        ULONG entries;
    } cases[] = {{0, 0}, {2, 2}, {2048, 3}, {(1u << 21) + 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reserve);
        const std::vector<UCHAR> map = buildMap(c.reserve);
        ASSERT_EQ(map.size(), NvcMap::kHeaderBytes + NvcMap::kEntryBytes * c.entries + 4);
        ULONG n = 99;
        ASSERT_EQ(nvcCheckCleanPrbMap(map.data(), static_cast<ULONG>(map.size()), c.entries, kFirstFrameNba, kPrbs, &n),
                  NvcMapCheck::Valid);
        EXPECT_EQ(n, c.entries);
        for (ULONG k = 0; k < c.entries; ++k) {
            EXPECT_EQ(nvcMapEntryPrb(map.data(), k, kFirstFrameNba), k);
            EXPECT_EQ(nvcMapEntryExtent(map.data(), k).sectors, 0u);
        }
    }
    // The size field covers every byte written, within the map's 256 sectors.
    EXPECT_GE(NvcMap::sizeSectors(NvcMap::kMaxEntries) * 512, NvcMap::kHeaderBytes + 12 * NvcMap::kMaxEntries + 4);
    EXPECT_LE(NvcMap::sizeSectors(NvcMap::kMaxEntries), NvcMap::kMaxSectors);
    // 40 entries fill one sector exactly, 32 + 12 * 40 = 512, so 39, 40 and 41 straddle the point
    // where a second sector is needed.
    for (ULONG n : {0u, 39u, 40u, 41u, 1000u}) EXPECT_GE(NvcMap::sizeSectors(n) * 512, 32 + 12 * n) << n;
}

TEST_F(PrbMapTest, WriterCapsAtTheMostAMapHolds) {
    build(NvcMap::kMaxEntries + 3);
    // A reserve of 2^20 PRBs is above the table size and its 2^31 sectors still fit 32 bits, so
    // the cap comes from the map's capacity alone.
    const std::vector<UCHAR> map = buildMap(1u << 20);
    ULONG n = 0;
    ASSERT_EQ(nvcCheckCleanPrbMap(map.data(), static_cast<ULONG>(map.size()), 0, kFirstFrameNba,
                                  NvcMap::kMaxEntries + 3, &n),
              NvcMapCheck::Valid);
    EXPECT_EQ(n, NvcMap::kMaxEntries);
    EXPECT_LE(map.size(), NvcMap::kBufferBytes);
    // A buffer too small for the map gets nothing rather than a cut map.
    std::vector<UCHAR> small(1000);
    EXPECT_EQ(nvcBuildCleanPrbMap(small.data(), 1000, set, frame0(), 2048, kFirstFrameNba), 0u);
}

TEST_F(PrbMapTest, EmptyMapIsNoMapForReaders) {
    UCHAR empty[NvcMap::kEmptyBytes];
    nvcBuildEmptyCleanPrbMap(empty);
    // The empty map is padded to a whole sector so that the refusal comes from the closing magic
    // and not from a short read.
    std::vector<UCHAR> sector(512, 0);
    std::memcpy(sector.data(), empty, sizeof(empty));
    ULONG n = 0;
    EXPECT_EQ(nvcCheckCleanPrbMap(sector.data(), 512, 0, kFirstFrameNba, kPrbs, &n), NvcMapCheck::NoClosingMagic);
    ULONG reserve = 0;
    std::memcpy(&reserve, empty + 16, 4);
    EXPECT_EQ(reserve, 2048u);
}

// Every field of a map read from the drive, made hostile one at a time.
TEST_F(PrbMapTest, HostileMapsAreRefusedBeforeAnyEntryIsUsed) {
    // Four entries put the closing magic at 28 + 12 * 4 = 76. The extent of entry k is at 28 + 12
    // * k and its NBA 8 bytes further, which the offsets in the table rely on.
    const std::vector<UCHAR> good = buildMap(4);  // entries for PRBs 0-3
    const ULONG goodBytes = NvcMap::sizeSectors(4) * 512;
    struct Case {
        const char* name;
        std::function<void(std::vector<UCHAR>&)> spoil;
        // How many leading entries count as used. The cases that spoil an entry and expect a
        // refusal make it the last used one, such as entry 1 with used 2, to show that the check
        // reaches that far.
        ULONG used;
        ULONG bytes;  // 0: the good size
        NvcMapCheck expected;
    } cases[] = {
        {"sound", [](auto&) {}, 4, 0, NvcMapCheck::Valid},
        {"short", [](auto&) {}, 1, 20, NvcMapCheck::ShortRead},
        {"magic", [](auto& b) { put32(b, 0, 0xCAFE1151); }, 1, 0, NvcMapCheck::BadMagic},
        {"version", [](auto& b) { put32(b, 4, 3); }, 1, 0, NvcMapCheck::BadVersion},
        {"prb size", [](auto& b) { put32(b, 20, 1024); }, 1, 0, NvcMapCheck::BadPrbSize},
        {"n 10920", [](auto& b) { put32(b, 24, 10920); }, 1, 0, NvcMapCheck::TooManyEntries},
        {"n 0xFFFFFFFF", [](auto& b) { put32(b, 24, 0xFFFFFFFF); }, 1, 0, NvcMapCheck::TooManyEntries},
        {"n past size", [](auto& b) { put32(b, 24, 100); }, 1, 0, NvcMapCheck::BeyondMap},
        {"closing magic", [](auto& b) { put32(b, 28 + 48, 0); }, 1, 0, NvcMapCheck::NoClosingMagic},
        {"used above n", [](auto&) {}, 5, 0, NvcMapCheck::UsedBeyondEntries},
        {"nba below frames", [](auto& b) { put32(b, 28 + 8, kFirstFrameNba - 2048); }, 1, 0,
         NvcMapCheck::BadEntryNba},
        {"nba unaligned", [](auto& b) { put32(b, 28 + 12 + 8, kFirstFrameNba + 2049); }, 2, 0,
         NvcMapCheck::BadEntryNba},
        {"prb past count", [](auto& b) { put32(b, 28 + 24 + 8, kFirstFrameNba + 2048 * kPrbs); }, 3, 0,
         NvcMapCheck::PrbOutOfRange},
        {"extent above prb", [](auto& b) { put64(b, 28 + 36, extentRaw(0, 2049)); }, 4, 0,
         NvcMapCheck::BadEntryExtent},
        // An entry past the used count is not the dump path's: not looked at.
        {"spoilt unused entry", [](auto& b) { put32(b, 28 + 36 + 8, 7); }, 3, 0, NvcMapCheck::Valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> b = good;
        b.resize(goodBytes, 0);
        c.spoil(b);
        ULONG n = 12345;
        EXPECT_EQ(nvcCheckCleanPrbMap(b.data(), c.bytes ? c.bytes : goodBytes, c.used, kFirstFrameNba, kPrbs, &n),
                  c.expected);
        // A refused map must leave the caller's count alone, and a changed 12345 would show a
        // write.
        if (c.expected != NvcMapCheck::Valid) EXPECT_EQ(n, 12345u);
    }

    struct Place {
        ULONG nba, sectors, used;
        NvcMapCheck expected;
    } places[] = {
        {0x20000, 1, 1, NvcMapCheck::Valid},        {0, 1, 1, NvcMapCheck::NoMap},
        {0x20000, 0, 1, NvcMapCheck::NoMap},        {0x20000, 1, 0, NvcMapCheck::NoMap},
        {0x20000, 257, 1, NvcMapCheck::TooLarge},   {0x10000, 1, 1, NvcMapCheck::TooLarge},  // over the frames
        {0x20000 + 200, 57, 1, NvcMapCheck::TooLarge},  // past the drive
        {0x20000, 256, 10920, NvcMapCheck::UsedBeyondEntries},
    };
    for (const Place& p : places) {
        // The last two arguments are the first sector past the frames and the exclusive end of the
        // drive. 0x20000 + 200 + 57 ends one sector past that end, while 0x10000 begins inside the
        // frames.
        EXPECT_EQ(nvcCheckMapPlace(p.nba, p.sectors, p.used, 0x20000, 0x20000 + 256), p.expected)
            << p.nba << " " << p.sectors << " " << p.used;
    }
}

TEST_F(PrbMapTest, RandomBytesNeverPassUnboundedOrWalkPastTheMap) {
    std::mt19937 rng(58);
    std::vector<UCHAR> b(NvcMap::kMaxSectors * 512);
    for (auto& x : b) x = static_cast<UCHAR>(rng());
    ULONG valid = 0;
    for (int run = 0; run < 2000; ++run) {
        // Only the first entries and the place of a small map's closing magic
        // change from run to run; the rest stays random.
        for (size_t i = 0; i < 1024; ++i) b[i] = static_cast<UCHAR>(rng());
        // With these three fields right, a run gets past the header checks and reaches the entry
        // count, the closing magic and the entries.
        put32(b, 0, NvcMap::kMagic);
        put32(b, 4, 2);
        put32(b, 20, 2048);
        const ULONG bytes = 512 * (1 + rng() % NvcMap::kMaxSectors);
        if (rng() % 2) {
            // n is at most 39, so the closing magic ends at 28 + 12 * 39 + 4 = 500, inside the
            // first sector and so inside even the smallest read.
            const ULONG n = rng() % 40;
            put32(b, 24, n);
            put32(b, 28 + 12 * n, NvcMap::kMagic);
            // Some entries name a real PRB, so that maps pass now and then.
            for (ULONG k = 0; k < n; ++k) {
                // The modulus is kPrbs + 1, so now and then an entry names the PRB just past the
                // table, which must be refused when it is used.
                if (rng() % 8) put32(b, 28 + 12 * k + 8, kFirstFrameNba + 2048 * (rng() % (kPrbs + 1)));
                // The sector count sits in the high half of the extent, and a random 24-bit count
                // would usually be above 2048 and fail the map.
                if (rng() % 4) put32(b, 28 + 12 * k + 4, 0);
            }
        }
        ULONG n = 0;
        const ULONG used = rng() % 6;
        if (nvcCheckCleanPrbMap(b.data(), bytes, used, kFirstFrameNba, kPrbs, &n) == NvcMapCheck::Valid) {
            ++valid;
            ASSERT_LE(28 + 12 * n + 4, bytes);
            ASSERT_LE(used, n);
            for (ULONG k = 0; k < used; ++k) {
                ASSERT_LT(nvcMapEntryPrb(b.data(), k, kFirstFrameNba), kPrbs);
                ASSERT_LE(nvcMapEntryExtent(b.data(), k).sectors, 2048u);
            }
        }
    }
    // Without one accepted map the assertions inside the loop would not have run at all.
    EXPECT_GT(valid, 0u);
}

TEST_F(PrbMapTest, UsedPrbBecomesEmptyAndFreeKeyed) {
    const ULONG base = 2 * kNvcFramesPerPrb;
    use(base + 0, 1000, 0, true);
    use(base + 5, 1001, 0x00F0, false);
    frame(base + 5)->setZeroFill(true);
    frame(base + 5)->setBad(true);
    frame(base + 5)->setInCleanArea(true);
    frame(base + 5)->setDemoting(true);
    use(kNvcFramesPerPrb + 3, 2000, 0x1, true);  // another PRB: untouched

    // PRB 2 is emptied as a whole: its dirty data is dropped and its frames are indexed again
    // under the free keys of their frame numbers, so the tree's count does not change.
    EXPECT_EQ(nvcInvalidatePrbFrames(tree, frame0(), 2), kNvcFramesPerPrb);
    EXPECT_EQ(indexSound(), "");
    EXPECT_EQ(tree.count(), static_cast<LONG>(kFrames));
    EXPECT_EQ(tree.lookup(1000), nullptr);
    EXPECT_EQ(tree.lookup(1001), nullptr);
    for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
        const NvCacheFrameHdr* h = frame(base + i);
        ASSERT_EQ(tree.lookup(nvcFreeKey(base + i)), h) << i;
        EXPECT_EQ(h->invalidMask(), 0xFFFFu);
        EXPECT_FALSE(h->dirty() || h->bad() || h->zeroFill() || h->demoting() || h->invalidWiped());
    }
    EXPECT_TRUE(frame(base + 5)->inCleanArea());
    EXPECT_EQ(tree.lookup(2000), frame(kNvcFramesPerPrb + 3));
    EXPECT_TRUE(frame(kNvcFramesPerPrb + 3)->dirty());
    EXPECT_EQ(frame(kNvcFramesPerPrb + 3)->invalidMask(), 0x1u);
}

// ---- the extent log

std::vector<UCHAR> extentLog(const std::vector<ULONG64>& raw, ULONG countOverride = ~0u) {
    // The count is at offset 0 and the extents start at 8. countOverride forges a count with no
    // matching entries, and ~0u means the real size is used.
    std::vector<UCHAR> b(NvcExtLog::kBytes, 0);
    put32(b, 0, countOverride != ~0u ? countOverride : static_cast<ULONG>(raw.size()));
    for (size_t k = 0; k < raw.size(); ++k) put64(b, 8 + 8 * k, raw[k]);
    return b;
}

TEST_F(PrbMapTest, ExtentLogInvalidatesExactlyTheCoveredSectors) {
    constexpr ULONG kLimit = 100;  // segments at or above it are never touched
    struct Case {
        const char* name;
        std::vector<ULONG64> extents;
        // Bit k of a mask is sector k of a 16-sector segment. Sectors 14 to 17 set bits 14 and 15
        // of segment 0, 0xC000, and bits 0 and 1 of segment 1, 0x0003. An extent from 16 * 99 + 8
        // is cut at sector 1600, leaving bits 8 to 15 of segment 99, 0xFF00.
        std::vector<std::pair<ULONG, ULONG>> masks;  // segment -> expected invalid mask
        // An extent cut at the limit does not count here, but an empty one or one that starts at
        // or beyond the limit does.
        ULONG skipped;
    } cases[] = {
        {"14 to 17", {extentRaw(14, 4)}, {{0, 0xC000}, {1, 0x0003}, {2, 0}}, 0},
        {"inside one", {extentRaw(16 * 3 + 2, 3)}, {{3, 0x001C}, {2, 0}, {4, 0}}, 0},
        {"whole span", {extentRaw(16 * 4, 48)}, {{4, 0xFFFF}, {5, 0xFFFF}, {6, 0xFFFF}, {7, 0}}, 0},
        {"empty skipped", {extentRaw(0, 0), extentRaw(16, 1)}, {{0, 0}, {1, 0x0001}}, 1},
        {"clamped at limit", {extentRaw(16 * 99 + 8, 0xFFFFFF)}, {{99, 0xFF00}, {98, 0}, {kLimit, 0}}, 0},
        {"beyond limit", {extentRaw(16 * kLimit, 16), extentRaw(0xFFFFFFFFFFull, 0xFFFFFF)}, {{99, 0}, {kLimit, 0}}, 2},
        {"merged neighbours", {extentRaw(2, 2), extentRaw(4, 2)}, {{0, 0x003C}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(kPrbs);
        // A frame keyed at the limit stands for what lies beyond it.
        for (ULONG s = 0; s <= kLimit; ++s) use(s, s, 0, false);
        // Frame s holds segment s, which is why the masks can be checked through frame(segment).
        // The zero-fill mark matters to the case whose first mask is for segment 3: even a partial
        // overwrite must clear it.
        frame(3)->setZeroFill(true);
        const std::vector<UCHAR> log = extentLog(c.extents);
        ULONG count = 0;
        ASSERT_EQ(nvcCheckExtentLog(log.data(), static_cast<ULONG>(log.size()), &count), NvcExtLogCheck::Valid);
        const NvcExtLogResult r = nvcApplyExtentLog(log.data(), count, tree, kLimit, nullptr, nullptr);
        EXPECT_EQ(r.extentsSkipped, c.skipped);
        for (auto [segment, mask] : c.masks) EXPECT_EQ(frame(segment)->invalidMask(), mask) << segment;
        if (c.masks.front().first == 3) EXPECT_FALSE(frame(3)->zeroFill());
        EXPECT_EQ(indexSound(), "");
    }
}

TEST_F(PrbMapTest, ExtentLogChecksAndDirtyFrames) {
    ULONG count = 0;
    EXPECT_EQ(nvcCheckExtentLog(extentLog({}, 4096).data(), NvcExtLog::kBytes, &count), NvcExtLogCheck::TooManyExtents);
    EXPECT_EQ(nvcCheckExtentLog(extentLog({}, 4095).data(), NvcExtLog::kBytes, &count), NvcExtLogCheck::Valid);
    // 100 extents need 8 + 8 * 100 = 808 bytes, more than the 512 read, and the 4 bytes of the
    // next check cannot even hold the 8-byte head.
    EXPECT_EQ(nvcCheckExtentLog(extentLog({}, 100).data(), 512, &count), NvcExtLogCheck::ShortRead);
    EXPECT_EQ(nvcCheckExtentLog(extentLog({}).data(), 4, &count), NvcExtLogCheck::ShortRead);

    // Fully overwritten dirty data is no longer dirty (the owner hears of it
    // first); partly overwritten dirty data stays dirty.
    use(0, 40, 0, true);
    use(1, 41, 0, true);
    // 20 sectors cover the 16 of segment 40 and the first 4 of segment 41, hence 0x000F on frame
    // 1.
    const std::vector<UCHAR> log = extentLog({extentRaw(16 * 40, 20)});
    std::vector<NvCacheFrameHdr*> told;
    const NvcExtLogResult r = nvcApplyExtentLog(
        log.data(), 1, tree, 1000,
        [](void* ctx, NvCacheFrameHdr* h) {
            EXPECT_TRUE(h->dirty());
            static_cast<std::vector<NvCacheFrameHdr*>*>(ctx)->push_back(h);
        },
        &told);
    EXPECT_EQ(r.framesTouched, 2u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], frame(0));
    EXPECT_FALSE(frame(0)->dirty());
    EXPECT_TRUE(frame(1)->dirty());
    EXPECT_EQ(frame(1)->invalidMask(), 0x000Fu);
}

// ---- the map as the stand-in firmware reads it

class VectorDevice final : public fw::SectorDevice {
public:
    explicit VectorDevice(uint64_t sectors) : bytes_(sectors * 512, 0) {}
    uint64_t sectors() const override { return bytes_.size() / 512; }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override {
        if (lba + count > sectors()) return false;
        std::memcpy(out, bytes_.data() + lba * 512, count * 512ull);
        return true;
    }
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        if (lba + count > sectors()) return false;
        std::memcpy(bytes_.data() + lba * 512, in, count * 512ull);
        return true;
    }
    bool flush() override { return true; }
    // Gives direct access without the range check of read and write, so the caller must keep to
    // the device's size.
    UCHAR* at(uint64_t lba) { return bytes_.data() + lba * 512; }

private:
    std::vector<uint8_t> bytes_;
};

TEST_F(PrbMapTest, FirmwareReadsTheWrittenMapAsTheDriverDoes) {
    const std::vector<UCHAR> map = buildMap(6);
    const ULONG mapNba = kFirstFrameNba + kFrames * kNvcSectorsPerFrame;
    VectorDevice dev(mapNba + 256);
    std::memcpy(dev.at(mapNba), map.data(), map.size());
    // The dump path used entries 0-2 (filling in their extents).
    const ULONG64 extents[] = {extentRaw(0x1000, 2048), extentRaw(0x123456, 5), extentRaw(77, 1)};
    // Eight bytes are copied so that the NBA at offset 8 of the entry keeps what the writer put
    // there.
    for (ULONG k = 0; k < 3; ++k) std::memcpy(dev.at(mapNba) + 28 + 12 * k, &extents[k], 8);

    fw::CacheHeader header;
    header.set32(fw::hdr::kMapNba, mapNba);
    header.set32(fw::hdr::kMapSectors, NvcMap::sizeSectors(6));
    header.set32(fw::hdr::kMapUsed, 3);
    fw::CacheLayout layout;
    layout.deviceSectors = dev.sectors();
    layout.frames = kFrames;
    layout.firstFrame = kFirstFrameNba;
    std::string why;
    const auto theirs = fw::readUsedMapEntries(dev, header, layout, &why);
    ASSERT_TRUE(theirs.has_value()) << why;
    ASSERT_EQ(theirs->size(), 3u);

    ASSERT_EQ(nvcCheckMapPlace(mapNba, NvcMap::sizeSectors(6), 3, mapNba, dev.sectors()), NvcMapCheck::Valid);
    ULONG n = 0;
    ASSERT_EQ(nvcCheckCleanPrbMap(dev.at(mapNba), NvcMap::sizeSectors(6) * 512, 3, kFirstFrameNba, kPrbs, &n),
              NvcMapCheck::Valid);
    EXPECT_EQ(n, 6u);
    for (ULONG k = 0; k < 3; ++k) {
        // The firmware reports a sector address and the driver a PRB index, so the index is turned
        // back into an address at 2048 sectors to a PRB.
        EXPECT_EQ((*theirs)[k].prbNba, kFirstFrameNba + 2048ull * nvcMapEntryPrb(dev.at(mapNba), k, kFirstFrameNba));
        EXPECT_EQ((*theirs)[k].extent.lba, nvcMapEntryExtent(dev.at(mapNba), k).lba);
        EXPECT_EQ((*theirs)[k].extent.sectors, nvcMapEntryExtent(dev.at(mapNba), k).sectors);
    }
}

}  // namespace
}  // namespace nvframes
