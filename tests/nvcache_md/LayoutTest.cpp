// Where the cache's metadata areas lie for a drive of a given size, the
// header's bytes as the firmware and the crash-dump instance read them, and
// the checks a header read from a drive must pass before it is believed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raid/nvcache/NvCacheControlData.h"
#include "raid/nvcache/NvCacheMdMgr.h"

namespace {

// Copies the four bytes out rather than casting the pointer, since the offset need not be a
// multiple of four; the one used below, 0x1B6, is not. The value comes back in the host's byte
// order.
ULONG get32(const void* base, ULONG offset) {
    ULONG v;
    std::memcpy(&v, static_cast<const UCHAR*>(base) + offset, 4);
    return v;
}

// One drive size and the layout expected for it. The Nba members are absolute sector numbers on
// the cache device, while auxBytes is a length in bytes.
struct LayoutCase {
    const char* name;
    ULONG64 sectors;
    ULONG frames;  // returned
    // Each area starts where the one before it ends, rounded up to 256 sectors. For 16400 frames
    // the aux area at 0xC600 takes 0x60000 / 512 = 0x300 sectors, so frames start at 0xC900; 16400
    // * 16 sectors more give 0x4CA00 for the index array. One more frame would push that to
    // 0x4CB00 and the end to 0x4CD00, leaving nothing of the drive.
    ULONG packedNba1, auxNba, auxBytes, firstFrameNba, segIndexNba, totalSectors;
};

// Figures worked out by hand from the layout rules: the frame estimate,
// then one frame less until at least 16 sectors are left.
const LayoutCase kLayouts[] = {
    // The frameless layout does not fit: no frame at all.
    {"no room for the fixed areas", 0xC000, 0, 0xC200, 0xC200, 0x20000, 0xC300, 0xC300, 0xC300},
    // The fixed areas fit but not one frame.
    {"fixed areas only", 0xC700, 0, 0xC200, 0xC200, 0x20000, 0xC300, 0xC300, 0xC300},
    // The first estimate fits with exactly 256 sectors left.
    {"tiny, fits at the first estimate", 0xC800, 15, 0xC300, 0xC400, 0x20000, 0xC500, 0xC600, 0xC700},
    // Low bits of the size are ignored.
    {"tiny with a ragged end", 0xC87F, 15, 0xC300, 0xC400, 0x20000, 0xC500, 0xC600, 0xC700},
    // The estimate (16415) overshoots; fifteen frames less leave 256 sectors.
    {"exactly fitting after stepping down", 0x4CD00, 16400, 0xC400, 0xC600, 0x60000, 0xC900, 0x4CA00, 0x4CC00},
    {"largest cache", 0xC800000, 13040400, 0x3DE00, 0x6FA00, 0xC700000, 0xD3200, 0xC7CE300, 0xC7FFF00},
    // Whatever the configured maximum, a larger drive is laid out as the largest cache.
    {"larger than the largest cache", 0x20000000, 13040400, 0x3DE00, 0x6FA00, 0xC700000, 0xD3200, 0xC7CE300,
     0xC7FFF00},
    {"beyond 32 bits of sectors", 0x1'0000'0000ull, 13040400, 0x3DE00, 0x6FA00, 0xC700000, 0xD3200, 0xC7CE300,
     0xC7FFF00},
};

// Lays out each drive size from the table and checks first the areas that move with the frame
// count, then the fixed ones, which must come out the same for every size, even where no frame
// fits.
TEST(NvCacheLayoutTest, AreasForTinyExactlyFittingAndLargestDrives) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        NvCacheLayout layout{};
        layout.flags = 0xFFFFFFFF;  // whatever an older layout left
        EXPECT_EQ(NvCacheMdMgr::computeLayout(&layout, c.sectors), c.frames);
        // The unary plus passes a plain value to the matcher instead of a reference to a header
        // field, which may be unaligned: in the header, powerSavings lies at 0x02A.
        EXPECT_EQ(+layout.packedNba0, 0xC200u);
        EXPECT_EQ(+layout.packedNba1, c.packedNba1);
        // The size of one packed copy is the distance between the two copies: 0xC400 - 0xC200 =
        // 0x200 sectors, or 0x40000 bytes, for 16400 frames. Without frames both copies start at
        // 0xC200 and the size is zero.
        EXPECT_EQ(+layout.packedBytes, (c.packedNba1 - 0xC200u) * 512);
        EXPECT_EQ(+layout.auxNba, c.auxNba);
        EXPECT_EQ(+layout.auxBytes, c.auxBytes);
        EXPECT_EQ(+layout.firstFrameNba, c.firstFrameNba);
        EXPECT_EQ(+layout.segIndexNba, c.segIndexNba);
        EXPECT_EQ(+layout.totalSectors, c.totalSectors);
        EXPECT_EQ(+layout.frameCount, c.frames);
        // The 0xC000-sector drive is left out here, because even its frameless layout ends at
        // 0xC300, past the drive. For the others the end must stay within the smaller of the drive
        // and the largest cache.
        if (c.totalSectors < c.sectors) {
            EXPECT_LE(layout.totalSectors, c.sectors < kNvcMaxCacheSectors ? c.sectors : kNvcMaxCacheSectors);
        }
        // The fixed places and the state of a new layout.
        EXPECT_EQ(+layout.heapNba, 0x20u);
        // 0x10000 bytes are 0x80 sectors, so the heap runs from 0x20 up to the boot log at 0xA0,
        // whose 64 sectors in turn end at the extent log at 0xE0.
        EXPECT_EQ(+layout.heapBytes, 0x10000u);
        EXPECT_EQ(+layout.deltaLogNba, 0x130u);
        // 0x1800000 bytes are 0xC000 sectors, so the delta log ends at 0xC130; rounded up to 256
        // sectors this gives 0xC200, the place of packed copy 0.
        EXPECT_EQ(+layout.deltaLogBytes, 0x1800000u);
        EXPECT_EQ(+layout.framesToSyncNba, 0x120u);
        // A frame is 16 sectors, the factor that turns a frame count into the distance between the
        // first frame and the index array.
        EXPECT_EQ(+layout.frameBytes, 8192u);
        EXPECT_EQ(+layout.bootLogNba, 0xA0u);
        EXPECT_EQ(+layout.bootLogSectors, 64u);
        EXPECT_EQ(+layout.extentLogNba, 0xE0u);
        EXPECT_EQ(+layout.generationStartNba, 0x130u);
        EXPECT_EQ(+layout.freeFrames, 43520u);
        EXPECT_EQ(+layout.packedSelector, 0u);
        EXPECT_EQ(+layout.batchNumber, 0u);
        EXPECT_EQ(+layout.sequence, 0u);
        EXPECT_EQ(+layout.preOsState, 0u);
        EXPECT_EQ(+layout.frameTableAddress, 0u);
        // Every flag a layout clears goes; 0x80 is set; the rest stay.
        EXPECT_EQ(+layout.flags, 0xFFFFFFFFu & ~0x17Fu);
        // The layout started zeroed, so these 36 bytes of 0xFF can only have been written by
        // computeLayout.
        EXPECT_EQ(std::vector<UCHAR>(reinterpret_cast<UCHAR*>(&layout) + 40, reinterpret_cast<UCHAR*>(&layout) + 76), std::vector<UCHAR>(36, 0xFF));
    }
}

// Fills the header through its struct and reads it back as raw bytes, so a member that moves or
// changes size shows up even when the code using the struct still agrees with itself.
TEST(NvCacheLayoutTest, HeaderFieldsLieAtTheirOffsets) {
    std::vector<UCHAR> bytes(sizeof(NvCacheControlData), 0);
    // A view onto the byte vector, not a copy: each assignment below lands directly in the bytes
    // that are compared later.
    auto& h = *reinterpret_cast<NvCacheControlData*>(bytes.data());
    std::memcpy(h.signature, kNvcSignature, 32);
    h.version = 6;
    h.stateOffset = 0xAA;
    h.layoutOffset = 0x14A;
    h.powerSavings = 0x11223344;
    h.cleanMapNba = 0x55667788;
    h.cleanMapSectors = 0x01020304;
    h.usedPrbExtents = 0x0A0B0C0D;
    h.fillWord = 7;
    h.cachedFamily = 0xFEEDF00D;
    h.cachedVolumeId = 0xBEEF;
    h.cacheMode = 5;
    h.dirtyWord = 1;
    h.powerCycleCount = 0x99;
    h.layout.packedSelector = 0x12345678;
    h.layout.frameCount = 0x00ABCDEF;
    h.layout.batchNumber = 0x42;
    h.layout.preOsState = 0x0203;
    h.layout.flags = 0x1CC1CC;
    h.layout.frameTableAddress = 0x1122334455667788ull;
    h.layout.deltaLogGeneration = 0x77;
    h.layout.dirtySegCount = 0x3131;
    h.stats[0] = 'S';
    h.mpbHead[0] = 0xA5;

    // All 32 bytes count, including the three trailing spaces; there is no terminating zero within
    // them.
    EXPECT_EQ(std::memcmp(bytes.data(), "Tavix ZUNO NV Cache Cfg. Sig.   ", 32), 0);
    // The values differ from one another, so two exchanged members cannot pass for each other. The
    // offsets agree with those stored in the header: cachedFamily lies at stateOffset 0xAA, and
    // packedSelector at 0x152 is 8 bytes into the layout at 0x14A.
    const struct {
        ULONG offset;
        ULONG bytes;
        ULONG64 value;
    } fields[] = {
        {0x020, 2, 6},          {0x022, 2, 0xAA},       {0x024, 4, 0x14A},        {0x02A, 4, 0x11223344},
        {0x02E, 4, 0x55667788}, {0x032, 4, 0x01020304}, {0x036, 4, 0x0A0B0C0D},   {0x03A, 4, 7},
        {0x0AA, 4, 0xFEEDF00D}, {0x0AE, 2, 0xBEEF},     {0x0B0, 2, 5},            {0x0C2, 4, 1},
        {0x0C6, 4, 0x99},       {0x152, 4, 0x12345678}, {0x1A2, 4, 0x00ABCDEF},   {0x1B6, 4, 0x42},
        {0x1CA, 2, 0x0203},     {0x1CC, 4, 0x1CC1CC},   {0x1D0, 8, 0x1122334455667788ull},
        {0x1D8, 4, 0x77},       {0x1E4, 4, 0x3131},     {0x800, 1, 'S'},          {0x1E00, 1, 0xA5},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << f.offset);
        // Cleared for each field, because fewer than eight bytes may be copied in and the upper
        // ones must read as zero.
        ULONG64 v = 0;
        std::memcpy(&v, bytes.data() + f.offset, f.bytes);
        EXPECT_EQ(v, f.value);
    }
    // Little-endian on the drive: the low byte first.
    EXPECT_EQ(bytes[0x0AA], 0x0D);
    EXPECT_EQ(get32(bytes.data(), 0x1B6), 0x42u);
}

// A header as a fresh layout of a 0x4CD00-sector drive writes it, with the
// clean-PRB map reserved behind the layout.
NvCacheControlData goodHeader() {
    // Zeroed first, so the members not set here, such as usedPrbExtents and preOsState, hold
    // values the checks accept.
    NvCacheControlData h{};
    std::memcpy(h.signature, kNvcSignature, 32);
    h.version = 6;
    h.stateOffset = 0xAA;
    h.layoutOffset = 0x14A;
    NvCacheMdMgr::computeLayout(&h.layout, 0x4CD00);
    // The map's place must be taken before the end is moved: it starts at 0x4CC00, and the 256
    // sectors added next bring the end to 0x4CD00.
    h.cleanMapNba = h.layout.totalSectors;
    h.layout.totalSectors += 256;
    h.cleanMapSectors = 1;
    return h;
}

// The good header ends exactly on this size, so any smaller drive is too small for it.
constexpr ULONG64 kDrive = 0x4CD00;
// Exactly the frame count that goodHeader's layout yields, so a single frame more is already over
// the limit.
constexpr ULONG kMaxFrames = 16400;

// Spoils a good header in one way at a time and expects the result that names the spoiled part.
// The order of the checks matters too: a frame count over the limit also disagrees with the areas,
// yet it must be reported as TooManyFrames.
TEST(NvCacheLayoutTest, HostileHeadersAreRefusedBeforeUse) {
    // If the unspoiled header were refused, the refusals below would prove nothing about the
    // changes made to it.
    ASSERT_EQ(NvCacheMdMgr::checkHeader(goodHeader(), kDrive, kMaxFrames), NvcHeaderCheck::Valid);
    using Mutate = void (*)(NvCacheControlData&);
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // type.
    const struct {
        const char* name;
        Mutate mutate;
        NvcHeaderCheck expected;
    } cases[] = {
        {"signature", [](NvCacheControlData& h) { h.signature[31] = 0; }, NvcHeaderCheck::BadSignature},
        {"version", [](NvCacheControlData& h) { h.version = 5; }, NvcHeaderCheck::BadVersion},
        {"state offset", [](NvCacheControlData& h) { h.stateOffset = 0xAB; }, NvcHeaderCheck::BadOffsets},
        {"layout offset", [](NvCacheControlData& h) { h.layoutOffset = 0x1000; }, NvcHeaderCheck::BadOffsets},
        {"more frames than supported", [](NvCacheControlData& h) { h.layout.frameCount = kMaxFrames + 1; },
         NvcHeaderCheck::TooManyFrames},
        {"huge frame count", [](NvCacheControlData& h) { h.layout.frameCount = 0xFFFFFFFF; },
         NvcHeaderCheck::TooManyFrames},
        {"frame size", [](NvCacheControlData& h) { h.layout.frameBytes = 4096; }, NvcHeaderCheck::BadFrameSize},
        {"fewer frames than its areas", [](NvCacheControlData& h) { h.layout.frameCount -= 1000; },
         NvcHeaderCheck::BadLayout},
        {"packed copy 1 elsewhere", [](NvCacheControlData& h) { h.layout.packedNba1 += 16; },
         NvcHeaderCheck::BadLayout},
        {"packed copy 0 at the header", [](NvCacheControlData& h) { h.layout.packedNba0 = 0; },
         NvcHeaderCheck::BadLayout},
        {"packed bytes", [](NvCacheControlData& h) { h.layout.packedBytes = 0x7FFFFFFF; }, NvcHeaderCheck::BadLayout},
        {"aux area", [](NvCacheControlData& h) { h.layout.auxBytes = 512; }, NvcHeaderCheck::BadLayout},
        {"first frame", [](NvCacheControlData& h) { h.layout.firstFrameNba = 0x20; }, NvcHeaderCheck::BadLayout},
        {"index array", [](NvCacheControlData& h) { h.layout.segIndexNba = 0xFFFFFF00; }, NvcHeaderCheck::BadLayout},
        {"heap", [](NvCacheControlData& h) { h.layout.heapBytes = 0x100000; }, NvcHeaderCheck::BadLayout},
        {"delta log", [](NvCacheControlData& h) { h.layout.deltaLogBytes = 0x18000000; }, NvcHeaderCheck::BadLayout},
        {"boot log", [](NvCacheControlData& h) { h.layout.bootLogSectors = 4096; }, NvcHeaderCheck::BadLayout},
        {"extent log", [](NvCacheControlData& h) { h.layout.extentLogNba = 0xC200; }, NvcHeaderCheck::BadLayout},
        {"clean map inside the frames", [](NvCacheControlData& h) { h.cleanMapNba = h.layout.firstFrameNba; },
         NvcHeaderCheck::BadLayout},
        {"end of layout", [](NvCacheControlData& h) { h.layout.totalSectors += 1; }, NvcHeaderCheck::BadLayout},
        {"clean map size", [](NvCacheControlData& h) { h.cleanMapSectors = 257; }, NvcHeaderCheck::BadField},
        {"map size without a map",
         [](NvCacheControlData& h) {
             // Removing the map also takes its 256 sectors off the end, so that the areas agree
             // again and only the leftover map size is wrong. Without that step the expected
             // result would be BadLayout.
             h.cleanMapNba = 0;
             h.layout.totalSectors -= 256;
             h.cleanMapSectors = 1;
         },
         NvcHeaderCheck::BadField},
        {"used extents", [](NvCacheControlData& h) { h.usedPrbExtents = 10920; }, NvcHeaderCheck::BadField},
        {"pre-OS state", [](NvCacheControlData& h) { h.layout.preOsState = 4; }, NvcHeaderCheck::BadField},
        {"generation before the log", [](NvCacheControlData& h) { h.layout.generationStartNba = 0x12F; },
         NvcHeaderCheck::BadField},
        {"generation past the log",
         [](NvCacheControlData& h) { h.layout.generationStartNba = 0x130 + 0x1800000 / 512; },
         NvcHeaderCheck::BadField},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new header for each case keeps one change from carrying over into the next.
        NvCacheControlData h = goodHeader();
        c.mutate(h);
        EXPECT_EQ(NvCacheMdMgr::checkHeader(h, kDrive, kMaxFrames), c.expected);
    }
    // A layout written for a larger drive than the one it is found on.
    EXPECT_EQ(NvCacheMdMgr::checkHeader(goodHeader(), kDrive - 256, kMaxFrames), NvcHeaderCheck::BeyondDrive);
    // Limits themselves are taken.
    NvCacheControlData edge = goodHeader();
    // Each value here is the last one accepted, next to a refused one in the table above: 256
    // against 257 map sectors, 10919 against 10920 extents, state 3 against 4.
    edge.cleanMapSectors = 256;
    edge.usedPrbExtents = 10919;
    edge.layout.preOsState = 3;
    // 0x130 + 0xC000 - 8 = 0xC128, the last 4096 bytes of the log. The log's end itself, 0xC130,
    // is refused above.
    edge.layout.generationStartNba = 0x130 + 0x1800000 / 512 - 8;
    EXPECT_EQ(NvCacheMdMgr::checkHeader(edge, kDrive, kMaxFrames), NvcHeaderCheck::Valid);
}

}  // namespace
