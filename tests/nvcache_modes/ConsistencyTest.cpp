// The consistency checks over a real frame table built the way promotion and
// the clean area build it: a sound table passes all three, and each kind of
// damage is reported by the check that owns it, with that check's own bit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nvcache_modes/ModeDoubles.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvcConsistencyChecks.h"

namespace nvmodes {
namespace {

// Both the number of frames buildTable() marks dirty and the count runChecks() hands to the list
// check by default. The two have to agree for a sound table to pass.
constexpr ULONG kDirty = 3;

// PRB 0: an old Host PRB, the clean area; PRB 1: the active Host PRB with
// three dirty frames; PRB 2: a Boot PRB; PRB 3: free.
std::unique_ptr<FrameTable> buildTable() {
    auto t = std::make_unique<FrameTable>();
    // Takes the PRB at the head of the free list, makes it the active one of its type and gives
    // its frames consecutive segments. Successive calls therefore use PRB 0, 1 and 2, the numbers
    // the damage rows address.
    auto fill = [&](ULONG type, ULONG firstSegment) {
        NvcPrbDesc* prb = t->promoBlkSet.head(FreePrbList);
        t->refillActivePrb(type, prb, 0);
        NvCacheFrameHdr* first = t->firstFrameOf(prb);
        for (ULONG i = 0; i < kNvcFramesPerPrb; ++i) {
            // The segment is changed only while the frame is out of the set, so the set never
            // holds an entry whose segment moved under it. The removal succeeding also shows that
            // a free frame is already indexed.
            EXPECT_TRUE(t->frameHdrSet.remove(first + i));
            first[i].segment = firstSegment + i;
            // A set bit marks an invalid sector, so 0 makes the whole frame valid.
            first[i].setInvalidMask(0);
            EXPECT_TRUE(t->frameHdrSet.insert(first + i));
        }
        // Books the PRB as fully handed out: the position moves past its frames and none are left
        // to give.
        t->promoBlkSet.active[type].nextFrame += kNvcFramesPerPrb;
        t->promoBlkSet.active[type].framesLeft = 0;
        return first;
    };
    fill(NvHostIoLruList, 1000);
    // The second Host fill replaces PRB 0 as the active Host PRB, which leaves PRB 0 as the older
    // one that the clean area takes below.
    NvCacheFrameHdr* active = fill(NvHostIoLruList, 2000);
    fill(NvBootLruList, 3000);
    ULONG cleans = 0;
    EXPECT_TRUE(t->incCleanAreaOnePrb(cleans, nullptr));
    // Frames 10 to 12 of PRB 1, outside the clean area, which covers PRB 0.
    for (ULONG i = 0; i < kDirty; ++i) active[10 + i].setDirty(true);
    return t;
}

class ConsistencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        engineGlobals().errorFlags = 0;
        engineGlobals().bugcheckOnQobAbort = 0;
        // The checks report nothing while this is 0, as the last test shows, so the fixture
        // switches them on for every test.
        engineGlobals().conditionalChecksForRelease = 1;
    }
    void TearDown() override {
        engineGlobals().errorFlags = 0;
        engineGlobals().conditionalChecksForRelease = 0;
    }
    // Runs the three checks; the bits they set.
    static ULONG runChecks(const FrameTable& t, ULONG dirty = kDirty) {
        // The flags are cleared before and after, so bits from an earlier call do not mix with
        // these and none are left for the next row.
        engineGlobals().errorFlags = 0;
        const bool frameSet = nvcVerifyCacheFrameSet(t);
        const bool invalid = nvcVerifyInvalidFrames(t);
        const bool lists = nvcVerifyLruList(t, dirty);
        const ULONG bits = static_cast<ULONG>(engineGlobals().errorFlags);
        // Each return value must agree with that check's own bit. The three results were stored
        // first, so a failing check does not keep the later ones from running.
        EXPECT_EQ(frameSet, (bits & kNvcCheckFrameSetBit) == 0);
        EXPECT_EQ(invalid, (bits & kNvcCheckInvalidFramesBit) == 0);
        EXPECT_EQ(lists, (bits & kNvcCheckListBit) == 0);
        engineGlobals().errorFlags = 0;
        return bits;
    }
};

TEST_F(ConsistencyTest, ASoundTablePasses) {
    auto t = buildTable();
    ASSERT_EQ(t->cleanAreaSize, static_cast<LONG>(kNvcFramesPerPrb));
    EXPECT_EQ(runChecks(*t), 0u);
}

TEST_F(ConsistencyTest, EachDamageIsReportedByItsCheck) {
    struct Row {
        const char* what;
        // std::function rather than a function pointer, because most of these lambdas capture
        // prbFrame.
        std::function<void(FrameTable&)> damage;
        ULONG dirtyCount;
        ULONG bits;
    };
    auto prbFrame = [](FrameTable& t, ULONG prb, ULONG i) { return t.frame(prb * kNvcFramesPerPrb + i); };
    // Each row expects the exact set of bits, so a check that reports damage it does not own fails
    // the row too. The dirty free frame passes kDirty + 1: the list check then finds its count
    // right, and only the invalid-frame check speaks up. The row without damage passes kDirty - 1
    // to make the count itself wrong.
    const std::vector<Row> rows = {
        {"the least recently used Host frame left the index",
         [&](FrameTable& t) { t.frameHdrSet.remove(prbFrame(t, 0, 0)); }, kDirty,
         kNvcCheckFrameSetBit | kNvcCheckListBit},
        {"a cached frame in the middle left the index",
         [&](FrameTable& t) { t.frameHdrSet.remove(prbFrame(t, 2, 50)); }, kDirty, kNvcCheckListBit},
        {"a free frame holds a valid sector",
         [&](FrameTable& t) { prbFrame(t, 3, 5)->setInvalidMask(0x7FFF); }, kDirty, kNvcCheckInvalidFramesBit},
        {"a free frame is dirty", [&](FrameTable& t) { prbFrame(t, 3, 6)->setDirty(true); }, kDirty + 1,
         kNvcCheckInvalidFramesBit},
        {"a previous link names the wrong PRB",
         [&](FrameTable& t) { t.promoBlkSet.prb(1)->setPrevIdx(NvBootLruList); }, kDirty, kNvcCheckListBit},
        {"a next link leaves the table",
         [&](FrameTable& t) { t.promoBlkSet.prb(2)->setNextIdx(0xFFFFFF); }, kDirty, kNvcCheckListBit},
        {"a frame carries another list's type",
         [&](FrameTable& t) { prbFrame(t, 2, 9)->setFrameType(NvHiPriLruList); }, kDirty, kNvcCheckListBit},
        {"the manager counts another number of dirty frames", [](FrameTable&) {}, kDirty - 1, kNvcCheckListBit},
        {"the clean-area counter is off",
         [](FrameTable& t) { t.cleanAreaSize += static_cast<LONG>(kNvcFramesPerPrb); }, kDirty, kNvcCheckListBit},
        {"a frame outside the clean area has its flag",
         [&](FrameTable& t) { prbFrame(t, 1, 0)->setInCleanArea(true); }, kDirty, kNvcCheckListBit},
        {"a frame inside the clean area lacks its flag",
         [&](FrameTable& t) { prbFrame(t, 0, 127)->setInCleanArea(false); }, kDirty, kNvcCheckListBit},
        {"a PRB is on no list", [](FrameTable& t) { t.promoBlkSet.remove(t.promoBlkSet.prb(3)); }, kDirty,
         kNvcCheckListBit},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new table for each row, because damage is not undone.
        auto t = buildTable();
        row.damage(*t);
        EXPECT_EQ(runChecks(*t, row.dirtyCount), row.bits);
    }
}

TEST_F(ConsistencyTest, WithChecksOffNothingIsReported) {
    auto t = buildTable();
    t->frameHdrSet.remove(t->frame(0));
    t->frame(3 * kNvcFramesPerPrb)->setDirty(true);
    t->cleanAreaSize = 5;
    // Switched off only after the damage is done. Each of the three checks has something to find
    // here, and the dirty count of 0 passed below is wrong as well.
    engineGlobals().conditionalChecksForRelease = 0;
    EXPECT_TRUE(nvcVerifyCacheFrameSet(*t));
    EXPECT_TRUE(nvcVerifyInvalidFrames(*t));
    EXPECT_TRUE(nvcVerifyLruList(*t, 0));
    EXPECT_EQ(static_cast<LONG>(engineGlobals().errorFlags), 0);
}

}  // namespace
}  // namespace nvmodes
