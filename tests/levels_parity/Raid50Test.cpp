// Striped parity spans: the span table of a two-span volume, the pieces a
// request is cut into, seeded I/O through the top map over two RAID 5 spans
// against a reference image, and a failed span piece that fails its request
// alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "levels_parity/ParityFixture.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/Raid50Map.h"

namespace paritytest {
namespace {

using maptest::flatBuffer;
using maptest::gather;

class Raid50Test : public ParityTest {
protected:
    // Two spans of three members each, span strip 64: a span row is 128
    // sectors, the top row 256.
    Raid50Map* twoSpans(LONG level, ULONG64 blocksPerMember = 1024) {
        RaidMapRecord top{};
        top.state = kRaidMapNormal;
        top.level = level;
        top.memberCount = 2;
        top.stripBlocks = 128;
        top.blocksPerMember = blocksPerMember;
        top.stripeCount = blocksPerMember / 64;
        top.failedMember = -1;
        for (int i = 0; i < 2; ++i) top.spans[i] = {level == 50 ? 5 : 3, 3, 64};
        auto* map = static_cast<Raid50Map*>(makeMap(top));
        if (map == nullptr) return nullptr;
        for (int i = 0; i < 2; ++i) {
            RaidMapRecord span = parityRecord(level == 50 ? 5 : 3, 3, 64, blocksPerMember, 64);
            for (int m = 0; m < 3; ++m) {
                std::string serial = maptest::memberSerial(3 * i + m);
                std::memset(span.serials[m], 0, 16);
                std::memcpy(span.serials[m], serial.data(), serial.size());
            }
            spans[i] = makeMap(span);
            map->spanMaps[i] = spans[i];
        }
        return map;
    }
    RaidMap* spans[2] = {};
};

TEST_F(Raid50Test, TheSpanTableAndTheThreePiecesOfARequest) {
    startWithDisks(6, 4096);
    Raid50Map* map = twoSpans(50);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->getSubVolumeCount(), 2);
    EXPECT_EQ(map->rowDataBlocks, 256);
    struct Case {
        ULONG64 lba;
        LONG span;
        ULONG64 spanLba;
    };
    for (const Case& c : {Case{100, 0, 100}, Case{130, 1, 2}, Case{300, 0, 172}}) {
        LONG span = -1;
        ULONG64 spanLba = 0;
        map->mapCopy0(c.lba, &span, &spanLba);
        EXPECT_EQ(span, c.span) << c.lba;
        EXPECT_EQ(spanLba, c.spanLba) << c.lba;
        ULONG64 back = 0;
        EXPECT_FALSE(map->memberToLba(span, spanLba, &back));
        EXPECT_EQ(back, c.lba);
    }
    SpanPiece pieces[4];
    ASSERT_EQ(map->spanPieces(64, 256, pieces, 4), 3u);
    EXPECT_EQ(pieces[0].span, 0);
    EXPECT_EQ(pieces[0].blocks, 64u);
    EXPECT_EQ(pieces[1].span, 1);
    EXPECT_EQ(pieces[1].blocks, 128u);
    EXPECT_EQ(pieces[2].span, 0);
    EXPECT_EQ(pieces[2].blocks, 64u);
    EXPECT_EQ(pieces[2].spanLba, 128u);
    // A position on a span's member back to the volume: span 1, member 0,
    // member LBA 2 is span 1's LBA 2, volume LBA 130.
    ULONG64 volume = 0;
    EXPECT_FALSE(map->spanToVolumeLba(spans[1], 0, 2, &volume));
    EXPECT_EQ(volume, 130u);
}

TEST_F(Raid50Test, SeededIoOverTwoParitySpansKeepsTheImageAndEachSpansParity) {
    startWithDisks(6, 4096);
    for (LONG level : {50, 30}) {
        for (int m = 0; m < 6; ++m) store(m).trim(0, 4096);
        Raid50Map* map = twoSpans(level);
        ASSERT_NE(map, nullptr);
        const ULONG64 blocks = (1024 / 64) * 256;
        maptest::ReferenceVolume model(blocks);
        std::mt19937_64 random(4105 + level);
        maptest::runSeeded(random, blocks, 600, model, [&](maptest::IoBatch& batch) { runBatch(map, batch); },
                           level == 50 ? "raid50" : "raid30");
        ASSERT_FALSE(HasFatalFailure());
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(inconsistentSectors(spans[i], 64).empty()) << "span " << i;
        }
        // The three-piece request, end to end.
        HostBuffer data = flatBuffer(256 * 512, 99);
        HostRequest write;
        submit(map, write, QobIoCmd::Write, 64, 256 * 512, &data);
        EXPECT_EQ(write.status, 0);
        HostBuffer back = flatBuffer(256 * 512, 98);
        HostRequest read;
        submit(map, read, QobIoCmd::Read, 64, 256 * 512, &back);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(gather(back, 256 * 512), gather(data, 256 * 512));
        EXPECT_EQ(map->state, kRaidMapNormal) << "the top state follows the spans";
    }
    EXPECT_FALSE(aborted());
}

// A request the volume carries in parts (the part beyond a migration's
// boundary, or one longer than a map request) reaches the map with its place
// in the whole request's list instead of a list of its own: each span piece
// takes its data from there.
TEST_F(Raid50Test, APartOfARequestTakesItsDataFromTheWholeRequestsList) {
    startWithDisks(6, 4096);
    Raid50Map* map = twoSpans(50);
    ASSERT_NE(map, nullptr);
    const ULONG headBytes = 64 * 512;
    const ULONG tailBytes = 256 * 512;
    HostBuffer whole = flatBuffer(headBytes + tailBytes, 7);
    HostRequest tail;
    // The part from LBA 96 on: three pieces (span 1, span 0, span 1).
    runOperation(map, tail, 96, tailBytes, &whole, [&](RaidReq* r) {
        r->command = QobIoCmd::Write;
        r->origSgl = r->sgl;
        r->origSglLength = r->sglLength;
        r->sgl = nullptr;
        r->multi = 1;
        r->totalBytes = headBytes + tailBytes;
        r->remaining = tailBytes;
        r->bytes = tailBytes;
        map->write(r, 0);
    });
    EXPECT_EQ(tail.status, 0);
    HostBuffer back = flatBuffer(tailBytes, 1);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 96, tailBytes, &back);
    EXPECT_EQ(read.status, 0);
    const std::vector<uint8_t> all = gather(whole, headBytes + tailBytes);
    EXPECT_TRUE(gather(back, tailBytes) == std::vector<uint8_t>(all.begin() + headBytes, all.end()));
    EXPECT_FALSE(aborted());
}

TEST_F(Raid50Test, AFailedSpanPieceFailsItsRequestOnlyAndTheTopStateFollowsTheSpans) {
    startWithDisks(6, 4096);
    Raid50Map* map = twoSpans(50);
    // Span 1 loses two members: it fails; span 0 still serves.
    for (int m : {3, 4}) {
        h->disk(static_cast<ULONG>(m)).hook = [](enginetest::HarnessDisk&, QobIoReq&) {
            enginetest::DiskIoDecision decision;
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::DeviceUnusable};
            return decision;
        };
    }
    HostBuffer data = flatBuffer(64 * 512, 1);
    HostRequest bad;
    submit(map, bad, QobIoCmd::Read, 128, 64 * 512, &data);  // span 1
    EXPECT_EQ(bad.status, 6);
    EXPECT_EQ(spans[1]->state, kRaidMapFailed);
    EXPECT_EQ(map->state, kRaidMapFailed) << "the volume shows its worst span";
    HostRequest good;
    submit(map, good, QobIoCmd::Write, 0, 64 * 512, &data);  // span 0
    EXPECT_EQ(good.status, 0) << "a piece of a healthy span is served";
    HostBuffer back = flatBuffer(64 * 512, 2);
    HostRequest read;
    submit(map, read, QobIoCmd::Read, 0, 64 * 512, &back);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(gather(back, 64 * 512), gather(data, 64 * 512));
}

}  // namespace
}  // namespace paritytest
