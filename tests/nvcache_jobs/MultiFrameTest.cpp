// The layer's multi-frame geometry from its volume's shape, and the
// multi-frame destage: written once every frame's buffer is whole, abandoned
// when any of its frames has work of its own.
#include <gtest/gtest.h>

#include <cstring>

#include "nvcache_jobs/JobHostDouble.h"

namespace nvjobs {
namespace {

// Checks the sizing of multi-frame requests, then the two managers that move several neighbouring
// frames in one request. A destage manager is taken from a pool, started on a range of segments
// and given each frame's active record; the frames that are already whole count as covered at
// once. The write starts from inside the call that makes the last frame whole, so no separate
// go-ahead is needed. A stage manager works the other way round: it is begun, filled with frames
// and then told to execute, and one volume read fills all their buffers.
TEST_F(JobTest, LayerGeometryFromStripStripeAndCleanArea) {
    struct Case {
        NvcVolumeShape shape;
        NvcLayerGeometry expect;
    };
    // A frame is 16 sectors, so a 384-sector stripe is 24 frames, and the same stripe with a clean
    // area of 8 is held to 6. A 72-sector stripe and a 16-sector frame first meet at 144 sectors,
    // which gives 9 frames. A 512-sector strip would be 32 frames; held at 24 it becomes 384
    // sectors, and since that is no power of two its log2 is expected as 0.
    const Case cases[] = {
        {{0, 128, 128, 32}, {8, 8, 128, 7}},    // 64 KiB strips: one strip a request
        {{5, 128, 384, 32}, {24, 8, 128, 7}},   // a parity stripe of three strips
        {{5, 128, 384, 8}, {6, 8, 128, 7}},     // a small clean area caps the request
        {{0, 8, 8, 32}, {1, 1, 16, 4}},         // strips smaller than a frame
        {{5, 24, 72, 32}, {9, 1, 16, 4}},       // a stripe that no frame divides: the common multiple
        {{1, 256, 999, 2}, {1, 16, 256, 8}},    // level 1 uses the strip, the stripe field is ignored
        {{0, 512, 512, 32}, {24, 24, 384, 0}},  // more than 24 frames: capped, not a power of two
    };
    for (const Case& c : cases) {
        NvcLayerGeometry g{};
        ASSERT_TRUE(nvcUpdateGeometry(c.shape, g)) << c.shape.stripSectors;
        EXPECT_EQ(g.multiFrameSize, c.expect.multiFrameSize) << c.shape.stripSectors << "/" << c.shape.stripeSectors;
        EXPECT_EQ(g.stripFrames, c.expect.stripFrames) << c.shape.stripSectors;
        EXPECT_EQ(g.stripSectors, c.expect.stripSectors) << c.shape.stripSectors;
        EXPECT_EQ(g.stripLog2, c.expect.stripLog2) << c.shape.stripSectors;
    }
    NvcLayerGeometry g{};
    EXPECT_FALSE(nvcUpdateGeometry(NvcVolumeShape{5, 0, 384, 32}, g));
    EXPECT_TRUE(checkFailed()) << "a volume without a strip is a failed check";
}

// Three neighbouring dirty frames, 90 to 92, each with a full buffer already marked valid, and a
// pool of two managers, so that available() == 2 means a taken manager has come back.
class MultiFrameTest : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        pool.init(managers, 2);
        for (ULONG i = 0; i < 3; ++i) {
            const ULONG segment = 90 + i;
            // A set mask bit is an invalid sector. Frames 90 and 91 have none; frame 92 lacks its
            // sector 0, so loading that one sector is what completes the set.
            host.setFrame(segment, i == 2 ? 0x0001 : 0, true);
            afrs[i] = host.afrFor(host.frame(segment));
            const std::vector<UCHAR> data = pattern(16, static_cast<UCHAR>(i + 1));
            std::memcpy(afrs[i]->buffer, data.data(), 8192);
            afrs[i]->bufferValid = true;
        }
    }

    JobHost host;
    NvDestageMgr managers[2];
    NvDestageMgrPool pool;
    NvActiveFrameReqs* afrs[3] = {};
};

TEST_F(MultiFrameTest, TheLastFrameToBecomeWholeStartsOneWriteOfAllTheirBuffers) {
    NvDestageMgr* mgr = pool.take();
    ASSERT_NE(mgr, nullptr);
    mgr->start(&host, 3, 90);
    for (NvActiveFrameReqs* afr : afrs) ASSERT_TRUE(mgr->addEntry(afr));
    EXPECT_FALSE(mgr->addEntry(afrs[0])) << "a slot is taken once";
    EXPECT_EQ(mgr->covered, 2u);
    EXPECT_TRUE(host.ios.empty()) << "frame 92 still lacks a sector";

    // Nothing is settled between this call and the check below it: covering the third frame issues
    // the write synchronously, as one request of 24576 bytes from sector 1440.
    afrs[2]->updateLoadedMask(92 * 16, 1);
    ASSERT_EQ(host.ios.size(), 1u);
    EXPECT_EQ(host.ios[0].target, NvcIo::AcceleratedVolume);
    EXPECT_EQ(host.ios[0].address, 90u * 16);
    EXPECT_EQ(host.ios[0].bytes, 3u * 8192);
    EXPECT_EQ(host.destageBits.size(), 3u) << "each frame's PRB marked before the volume gets the data";
    host.settle();
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(host.volumeSectorsAt((90 + i) * 16, 16), pattern(16, static_cast<UCHAR>(i + 1)));
        EXPECT_EQ(afrs[i]->pendingMultiFrame, nullptr);
        EXPECT_TRUE(host.frame(90 + i)->dirty()) << "only a destage job records a frame clean";
    }
    EXPECT_EQ(pool.available(), 2u);
    EXPECT_EQ(host.backingInFlight, 0);
}

TEST_F(MultiFrameTest, AFrameWithWorkOfItsOwnAbandonsTheWholeWrite) {
    NvDestageMgr* mgr = pool.take();
    mgr->start(&host, 3, 90);
    for (NvActiveFrameReqs* afr : afrs) ASSERT_TRUE(mgr->addEntry(afr));
    // The count is raised after all three frames have joined, so the decision to abandon is made
    // when the last frame becomes whole, not when frames are added.
    afrs[1]->writesQueued = 1;
    afrs[2]->updateLoadedMask(92 * 16, 1);
    EXPECT_TRUE(host.ios.empty());
    for (NvActiveFrameReqs* afr : afrs) EXPECT_EQ(afr->pendingMultiFrame, nullptr);
    EXPECT_EQ(pool.available(), 2u);
    EXPECT_FALSE(mgr->inUse);
    // No job stands behind this hand-made count, so nothing else would lower it.
    afrs[1]->writesQueued = 0;
}

TEST_F(MultiFrameTest, AStageManagerFillsTheBuffersFromTheLowestFrameAddedInOneRead) {
    NvStageMgr mgr;
    mgr.begin(&host, 4, 89);
    EXPECT_FALSE(mgr.execute(3)) << "nothing added: nothing read";
    // The range begins one segment below the first frame added, so its first slot stays empty; the
    // read must start at segment 90 and not at 89.
    mgr.begin(&host, 4, 89);
    for (NvActiveFrameReqs* afr : afrs) ASSERT_TRUE(mgr.addEntry(afr));
    int status = -1;
    mgr.done = QobEvent{[](void* s, ULONG_PTR st) { *static_cast<int*>(s) = static_cast<int>(st); }, &status, 0};
    ASSERT_TRUE(mgr.execute(3));
    host.settle();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(host.ios.size(), 1u);
    EXPECT_EQ(host.ios[0].address, 90u * 16);
    EXPECT_EQ(host.ios[0].bytes, 3u * 8192);
    for (ULONG i = 0; i < 3; ++i) {
        // SetUp left patterns in these buffers, so a match with the volume shows that the read
        // replaced them.
        EXPECT_EQ(std::vector<UCHAR>(afrs[i]->buffer, afrs[i]->buffer + 8192), host.volumeSectorsAt((90 + i) * 16, 16));
    }
    EXPECT_FALSE(mgr.inUse);
    EXPECT_EQ(host.backingInFlight, 0);
}

}  // namespace
}  // namespace nvjobs
