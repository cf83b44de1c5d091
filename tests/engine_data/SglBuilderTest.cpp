/*
 * Checks how SglBuilder packs address and length fragments into a scatter/gather list, and how
 * getSglInfo and the SrcSglPtr cursor read such a list back. The builder writes into a
 * fixture-owned byte area; finish() has to run before the list is read, since it closes the list
 * with the last flag. Fragments that lie within pages are gathered in page lists of two header
 * words plus two words per page, while fragments that cross a page boundary become four-word
 * buffer elements. List sizes are therefore given in 32-bit words throughout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine_data/EngineChecks.h"
#include "raid/engine/Sgl.h"

namespace {

using edata::EngineChecksTest;
using edata::traced;

constexpr ULONG64 kBase = 0x7f0000100000ull;  // a page-aligned address; the builder never touches the data

// Raw storage that is read as SglEntry; the alignment keeps the 64-bit addresses in the elements
// properly aligned.
struct alignas(16) Area {
    UCHAR bytes[8224 + 64];
};

// The fragments a cursor yields over a list.
std::vector<std::pair<ULONG64, ULONG>> fragments(const SglEntry* sgl) {
    std::vector<std::pair<ULONG64, ULONG>> result;
    SrcSglPtr cursor(sgl);
    for (;;) {
        // Has to come before the test: it loads the next fragment once the current one is used up,
        // and a new cursor has none loaded yet.
        cursor.advance();
        // Still zero after advance() means the end of the list. Empty elements in the middle are
        // passed over and do not end the loop.
        if (cursor.fragmentLeft == 0) {
            break;
        }
        result.emplace_back(cursor.address, cursor.fragmentLeft);
        cursor.consume(cursor.fragmentLeft);
    }
    return result;
}

class SglBuilderTest : public EngineChecksTest {
protected:
    void SetUp() override {
        EngineChecksTest::SetUp();
        // The filler makes header fields the builder fails to write stand out, where zeroed memory
        // would hide them.
        std::memset(area.bytes, 0xCC, sizeof(area.bytes));
        builder.reset(area.bytes);
    }
    const SglEntry* first() const { return reinterpret_cast<const SglEntry*>(area.bytes); }
    // Closes the list and converts the end pointer into a length in words from the start of the
    // area.
    ULONG finish() { return SglBuilder::wordsFrom(area.bytes, builder.finish()); }

    Area area;
    SglBuilder builder;
};

TEST_F(SglBuilderTest, WholeAlignedPagesBecomeOnePageList) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(builder.append(kBase + 0x10000 * i, 4096));
    }
    EXPECT_EQ(builder.pageCount, 3);
    // Two header words plus two for each of the three pages.
    EXPECT_EQ(finish(), 8u);
    const SglEntry* e = first();
    EXPECT_TRUE(e->isPageList());
    EXPECT_TRUE(e->isLast());
    EXPECT_EQ(e->flags, kSglTypePageList | kSglLast);
    EXPECT_EQ(e->length, 12288u);
    EXPECT_EQ(e->pages()[0], kBase);
    EXPECT_EQ(e->pages()[1], kBase + 0x10000);
    EXPECT_EQ(e->pages()[2], kBase + 0x20000);
}

TEST_F(SglBuilderTest, ContinuingTheSamePageExtendsThePageList) {
    builder.append(kBase, 512);
    builder.append(kBase + 512, 512);
    // The second fragment starts where the first ended within the same page, so it only adds to
    // the length and takes no new page slot.
    EXPECT_EQ(builder.pageCount, 1);
    EXPECT_EQ(finish(), 4u);
    EXPECT_TRUE(first()->isPageList());
    EXPECT_EQ(first()->length, 1024u);
    EXPECT_EQ(first()->pageCount(), 1u);
}

TEST_F(SglBuilderTest, FragmentCrossingPagesBecomesABufferElement) {
    builder.append(kBase + 2048, 8192);
    // Bytes 2048 to 10239 touch three pages. The builder counts pages touched, even though the
    // buffer element stores just one address.
    EXPECT_EQ(builder.pageCount, 3);
    EXPECT_EQ(finish(), 4u);
    EXPECT_EQ(first()->type(), kSglTypeBuffer);
    EXPECT_EQ(first()->length, 8192u);
    EXPECT_EQ(first()->address, kBase + 2048);
}

TEST_F(SglBuilderTest, ContiguousCrossingFragmentsMerge) {
    builder.append(kBase + 100, 6000);
    // 100 + 6000 is 6100, exactly where this fragment starts, so the existing element grows to
    // 11000 bytes.
    EXPECT_FALSE(builder.append(kBase + 6100, 5000));
    EXPECT_EQ(finish(), 4u);
    EXPECT_EQ(first()->length, 11000u);
    EXPECT_TRUE(first()->isLast());

    builder.reset(area.bytes);
    builder.append(kBase + 100, 6000);
    builder.append(kBase + 0x20100, 6000);  // not contiguous
    EXPECT_EQ(finish(), 8u);
    EXPECT_FALSE(first()->isLast());
    EXPECT_TRUE(first()->next()->isLast());
}

TEST_F(SglBuilderTest, PartlyUsedPageEndsThePageList) {
    // A page list stores one total length and no length per page, so each page but the last must
    // be used to its end. After 1024 bytes the next page therefore needs a new element.
    builder.append(kBase, 1024);            // first page only partly used
    builder.append(kBase + 0x10000, 4096);  // a new page cannot follow it in the same list
    builder.append(kBase + 0x11000, 4096);
    // One list with a single page (2 + 2 words), then one with two pages (2 + 4 words).
    EXPECT_EQ(finish(), 2u + 2u + 2u + 4u);
    const SglEntry* a = first();
    const SglEntry* b = a->next();
    EXPECT_EQ(a->length, 1024u);
    EXPECT_FALSE(a->isLast());
    EXPECT_EQ(b->length, 8192u);
    EXPECT_EQ(b->pageCount(), 2u);
    EXPECT_TRUE(b->isLast());
    EXPECT_EQ(builder.pageCount, 3);
}

TEST_F(SglBuilderTest, MixedFragmentsComeBackUnchanged) {
    const std::vector<std::pair<ULONG64, ULONG>> input = {
        {kBase + 0x100, 0x300},  {kBase + 0x400, 0xC00},   // one page, continued to its end
        {kBase + 0x3000, 4096},  {kBase + 0x9000, 4096},   // whole pages
        {kBase + 0x20800, 9000},                           // crosses pages
        {kBase + 0x40000, 512},
    };
    for (const auto& [address, length] : input) {
        builder.append(address, length);
    }
    finish();
    // The cursor splits page lists at page boundaries; merge back for comparison.
    std::vector<std::pair<ULONG64, ULONG>> merged;
    for (const auto& f : fragments(first())) {
        // Joins a fragment to the previous one when it starts where that one ended. The first two
        // inputs thus appear as a single 0xF00-byte piece.
        if (!merged.empty() && merged.back().first + merged.back().second == f.first) {
            merged.back().second += f.second;
        } else {
            merged.push_back(f);
        }
    }
    std::vector<std::pair<ULONG64, ULONG>> expected = {{kBase + 0x100, 0xF00}, {kBase + 0x3000, 4096},
                                                       {kBase + 0x9000, 4096}, {kBase + 0x20800, 9000},
                                                       {kBase + 0x40000, 512}};
    EXPECT_EQ(merged, expected);
}

TEST_F(SglBuilderTest, EmptyListFinishesAsOneEmptyLastElement) {
    EXPECT_EQ(finish(), 4u);
    EXPECT_EQ(first()->length, 0u);
    EXPECT_TRUE(first()->isLast());
    EXPECT_TRUE(fragments(first()).empty());
}

TEST_F(SglBuilderTest, FullIsReportedWhenTheLimitIsReached) {
    // The limit is in bytes. Elements start at 0, 16, 32 and 48, so the fourth append is the first
    // to reach it.
    builder.reset(area.bytes, 48);
    // Crossing fragments, each its own element at 16 bytes apart.
    EXPECT_FALSE(builder.append(kBase + 0x100, 5000));
    EXPECT_FALSE(builder.append(kBase + 0x10100, 5000));
    EXPECT_FALSE(builder.append(kBase + 0x20100, 5000));
    EXPECT_TRUE(builder.append(kBase + 0x30100, 5000));

    // Page slots follow the 8-byte header at offsets 8, 16, 24 and 32, so again the fourth append
    // reaches the limit.
    builder.reset(area.bytes, 32);
    EXPECT_FALSE(builder.append(kBase, 4096));
    EXPECT_FALSE(builder.append(kBase + 0x1000, 4096));
    EXPECT_FALSE(builder.append(kBase + 0x2000, 4096));
    EXPECT_TRUE(builder.append(kBase + 0x3000, 4096));  // page slot now at the limit
}

// --- getSglInfo and the cursor ----------------------------------------------

TEST_F(SglBuilderTest, InfoCountsPageListsByTheirPages) {
    // The first page may begin part way in and the last may end early; only the joins between
    // pages must be complete. All three fragments therefore share one list of 3584 + 4096 + 512 =
    // 8192 bytes.
    builder.append(kBase + 512, 3584);
    builder.append(kBase + 0x5000, 4096);
    builder.append(kBase + 0x7000, 512);
    finish();
    ULONG words = 0;
    const SglEntry* last = nullptr;
    EXPECT_EQ(RaidQob::getSglInfo(first(), &words, &last), 8192u);
    EXPECT_EQ(words, 8u);  // 2 + 2 x 3 pages
    EXPECT_EQ(last, first());
}

TEST_F(SglBuilderTest, InfoWalksToTheLastFlagAcrossElementKinds) {
    auto* e = reinterpret_cast<SglEntry*>(area.bytes);
    e[0] = {100, kSglTypeBuffer, {0, 0, 0}, kBase + 5};
    // A page list with one page is as long as a buffer element, which is why this array can hold
    // it. A second page would spill into e[2].
    e[1] = {4096, kSglTypePageList, {0, 0, 0}, kBase + 0x10000};  // one page: 4 words
    // An empty element without the last flag must not stop the walk; the 7 bytes behind it still
    // count towards 100 + 4096 + 7 = 4203.
    e[2] = {0, kSglTypeBuffer, {0, 0, 0}, 0};
    e[3] = {7, kSglLast, {0, 0, 0}, kBase + 0x30000};
    ULONG words = 0;
    const SglEntry* last = nullptr;
    EXPECT_EQ(RaidQob::getSglInfo(first(), &words, &last), 4203u);
    EXPECT_EQ(words, 16u);
    EXPECT_EQ(last, &e[3]);
    const std::vector<std::pair<ULONG64, ULONG>> expected = {
        {kBase + 5, 100}, {kBase + 0x10000, 4096}, {kBase + 0x30000, 7}};
    EXPECT_EQ(fragments(first()), expected);
}

TEST_F(SglBuilderTest, EndlessListStopsTheWalk) {
    // Elements without a last flag: the walk must stop on its own. A real
    // list never gets near the bound.
    std::vector<SglEntry> endless(0x20000 / 4 + 8);
    // The vector holds 0x20000 words plus 32 spare, because the walk stops only after passing its
    // bound and must still be inside valid memory then.
    for (SglEntry& e : endless) {
        e = {1, kSglTypeBuffer, {0, 0, 0}, kBase};
    }
    ULONG words = 0;
    // The pointer for the last element is optional and may be null.
    RaidQob::getSglInfo(endless.data(), &words, nullptr);
    EXPECT_GT(words, kSglMaxWords);
    EXPECT_FALSE(aborted());

    setConditionalChecks(true);
    RaidQob::getSglInfo(endless.data(), &words, nullptr);
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(traced("RaidQob::getSglInfo: RaidQob::getSglInfo endless SGL encountered"));
}

TEST_F(SglBuilderTest, CursorSkipsAcrossPagesAndElements) {
    builder.append(kBase + 0x800, 0x800);
    builder.append(kBase + 0x1000, 4096);
    builder.append(kBase + 0x2000, 4096);
    builder.append(kBase + 0x9100, 6000);
    finish();
    SrcSglPtr cursor(first());
    // Uses up the 0x800 bytes of the first page and the whole second one, then lands 100 bytes
    // into the third.
    cursor.longSkip(0x800 + 4096 + 100);
    EXPECT_EQ(cursor.address, kBase + 0x2000 + 100);
    EXPECT_EQ(cursor.fragmentLeft, 4096u - 100);
    // Takes the 3996 bytes left in the page list and 10 more from the buffer element behind it,
    // leaving 6000 - 10 = 5990.
    cursor.longSkip(4096 - 100 + 10);
    EXPECT_EQ(cursor.address, kBase + 0x9100 + 10);
    EXPECT_EQ(cursor.fragmentLeft, 5990u);
    EXPECT_FALSE(aborted());
}

TEST_F(SglBuilderTest, SkipPastTheEndEndsTheSkipAndIsCheckedOnlyWhenAsked) {
    builder.append(kBase, 4096);
    finish();
    SrcSglPtr quiet(first());
    // The list holds 4096 bytes, so 904 of the skip cannot be met; the cursor stops at the end
    // with nothing left.
    quiet.longSkip(5000);
    EXPECT_EQ(quiet.fragmentLeft, 0u);
    EXPECT_EQ(quiet.more, 0);
    EXPECT_FALSE(aborted());

    setConditionalChecks(true);
    // A new cursor is needed because the first one is already at the end of the list.
    SrcSglPtr checked(first());
    checked.longSkip(5000);
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(traced("SrcSglPtr::longSkip: skipCount > total SGL byteCount"));
}

}  // namespace
