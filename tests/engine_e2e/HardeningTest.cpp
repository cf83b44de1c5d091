// What the engine does with metadata and requests a real installation
// carries: known-bad sectors that a write makes good again, a trim on a
// volume that does not start at the members' first sector, strips larger
// than the common sizes, and arrays holding a volume this engine does not
// build. Each case runs the whole engine over member disks whose metadata
// was written with the builder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/IoPathMgr.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"

namespace e2etest {
namespace {

class HardeningTest : public E2eTest {
protected:
    // One request through the volume's path; its status and detail.
    struct Result {
        USHORT status;
        USHORT detail;
    };
    Result io(RaidDev* volume, UCHAR command, ULONG64 lba, ULONG sectors, uint64_t seed,
              maptest::HostBuffer* keep = nullptr) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.write = command == QobIoCmd::Write;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 512}, seed);
        runBatch(volume, batch);
        if (keep != nullptr) {
            *keep = p.buffer;
        }
        return Result{p.request.status, p.request.detail};
    }
    // The image on a disk as the parser lays it out; fails the test when the
    // disk does not carry a valid one.
    MpbLayout layoutOf(ULONG disk, std::vector<UCHAR>* bytes) {
        *bytes = readImage(disk);
        MpbLayout layout{};
        EXPECT_EQ(MpbParser::parse(bytes->data(), ULONG(bytes->size()), kMpbBound, &layout), MpbVerdict::Valid);
        return layout;
    }
};

// ---------------------------------------------------------------- bad blocks

TEST_F(HardeningTest, AWriteOverAKnownBadRangeClearsItAndStoresTheLog) {
    TestArray array = makeArray(0, {"BBA", "BBB"}, {"Striped"});
    // Member 1's first strip (volume LBAs 16..31 with 16-sector strips)
    // holds two bad sectors.
    array.devs[0].vol.maps[0].stripSectors = 16;
    array.bbm.push_back(BbmLogRange{1, 4, 5});
    start(2);
    const std::vector<UCHAR> written = image(array, {0x7710, 3});
    writeImage(0, written);
    writeImage(1, written);
    bringUp({"BBA", "BBB"});
    RaidDev* volume = engine().findRaidDev("Striped");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    harness().settle();
    std::vector<UCHAR> bytes;
    const ULONG generationAtStart = mpbGet32(readImage(0).data(), MpbHdr::Generation);
    EXPECT_NE(layoutOf(0, &bytes).bbmLogSize, 0u) << "the start stores the log as read";

    Result bad = io(volume, QobIoCmd::Read, 16, 8, 1);
    EXPECT_EQ(bad.status, 6);
    EXPECT_EQ(bad.detail, QobIoDetail::KnownBadBlock);

    EXPECT_EQ(io(volume, QobIoCmd::Write, 16, 8, 2).status, 0);
    harness().settle();
    maptest::HostBuffer back;
    Result good = io(volume, QobIoCmd::Read, 16, 8, 3, &back);
    EXPECT_EQ(good.status, 0) << "the rewritten sectors are good again";

    for (ULONG disk = 0; disk < 2; ++disk) {
        SCOPED_TRACE(disk);
        const MpbLayout layout = layoutOf(disk, &bytes);
        EXPECT_EQ(layout.bbmLogSize, 0u) << "the log on the members no longer holds the range";
        EXPECT_EQ(mpbGet32(bytes.data(), MpbHdr::Attributes) & MpbAttr::BbmLog, 0u);
        EXPECT_GT(mpbGet32(bytes.data(), MpbHdr::Generation), generationAtStart);
    }
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
