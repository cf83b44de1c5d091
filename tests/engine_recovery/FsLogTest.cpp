// The fast-sync log's bitmap on a real engine's non-cached page pool: which
// sections a write sets (whole sectors only, boundaries crossed), the
// searches and counts (word skips, the tail past the last whole word, the
// page boundary), the log's place on the master, the SGL's page limit and
// what a log without pages does with its transfers.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"

namespace {

// The context must point to a live int. Tests expect a count of exactly 1, so a completion that
// comes twice fails as surely as one that never comes.
void countCall(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }

// Owns at most one log per test; tests that never call allocated leave log_ null, and teardown
// then has no pages to give back.
class FsLogTest : public e2etest::E2eTest {
protected:
    // A log of `sections` bits of `sectionSize` sectors, allocated.
    FsLog& allocated(ULONG64 sectionSize, ULONG sections) {
        // The engine has to be up first, since the log is built on it.
        start(1);
        log_ = std::make_unique<FsLog>(&engine());
        int done = 0;
        harness().runOnWorker([&] { log_->alloc(sectionSize, sections, QobEvent{&countCall, &done, 0}); });
        // The completion event points at the local done, so the allocation has to finish here,
        // before this frame is left.
        harness().settle();
        EXPECT_EQ(done, 1);
        EXPECT_FALSE(log_->isDisabled());
        EXPECT_GT(log_->getPageCount(), 0);
        return *log_;
    }
    void TearDown() override {
        // The log's pages are given back on the worker while the engine still stands; the base
        // teardown comes after.
        if (log_ != nullptr && harness_ != nullptr) {
            harness().runOnWorker([&] { log_->free(); });
        }
        E2eTest::TearDown();
    }
    // Asks for each bit singly, so the result does not depend on the word-skipping search that
    // other tests check.
    static std::set<ULONG> setSections(const FsLog& log) {
        std::set<ULONG> out;
        for (ULONG s = 0; s < log.getSectionCount(); ++s) {
            if (log.isLogged(s)) out.insert(s);
        }
        return out;
    }
    std::unique_ptr<FsLog> log_;
};

// start is a volume sector and bytes a length; sections is the exact set expected, so a stray
// extra bit fails too.
struct LogCase {
    const char* what;
    ULONG64 start;
    ULONG bytes;
    std::set<ULONG> sections;
};

class FsLogWriteTest : public FsLogTest, public ::testing::WithParamInterface<LogCase> {};

// With 512 sectors to a section, 1024 sectors from 1000 end at sector 2023: 1000 / 512 is 1 and
// 2023 / 512 is 3, so sections 1 to 3 are set. A length of 700 bytes counts as one sector, 511
// bytes as none.
TEST_P(FsLogWriteTest, AWriteSetsTheSectionsItsWholeSectorsTouch) {
    const LogCase& c = GetParam();
    FsLog& log = allocated(512, 100);
    EXPECT_FALSE(log.log(c.start, c.bytes));
    EXPECT_EQ(setSections(log), c.sections);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(
    Sections, FsLogWriteTest,
    ::testing::Values(LogCase{"OneSectorAtZero", 0, 512, {0}}, LogCase{"LastSectorOfASection", 511, 512, {0}},
                      LogCase{"CrossingOneBoundary", 511, 1024, {0, 1}},
                      LogCase{"NoWholeSector", 0, 511, {}},
                      LogCase{"ARunOfSections", 1000, 1024 * 512, {1, 2, 3}},
                      LogCase{"TheVolumesLastSector", 99 * 512 + 511, 512, {99}},
                      LogCase{"APartSectorIsNotCounted", 512, 700, {1}}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.what); });

TEST_F(FsLogTest, SearchesSkipCleanWordsAndReachTheTailPastTheLastWholeWord) {
    // 100 sections: three whole words, then 96..99 searched bit by bit.
    FsLog& log = allocated(512, 100);
    for (ULONG s : {5u, 40u, 70u, 97u}) log.log(static_cast<ULONG64>(s) * 512, 512);
    struct Step {
        ULONG from;
        ULONG next;
    };
    // The search includes its starting section, so 5 finds 5. From 33 it starts inside the second
    // word, and from 71 it has to leave the rest of the third word and find 97 in the tail.
    for (const Step& step : {Step{0, 5}, Step{5, 5}, Step{6, 40}, Step{33, 40}, Step{41, 70}, Step{71, 97},
                             Step{98, 100}, Step{100, 100}}) {
        EXPECT_EQ(log.getNextLoggedSection(step.from), step.next) << "from " << step.from;
    }
    EXPECT_EQ(log.countLoggedSections(0, 100), 4u);
    // The end is exclusive: 97 is set but not counted, leaving 40 and 70. Empty and reversed
    // ranges count 0.
    EXPECT_EQ(log.countLoggedSections(6, 97), 2u);
    EXPECT_EQ(log.countLoggedSections(40, 40), 0u);
    EXPECT_EQ(log.countLoggedSections(70, 5), 0u);
    log.clearSection(97);
    // Past the last set bit the search answers the count.
    EXPECT_EQ(log.getNextLoggedSection(71), 100u);
    log.clear();
    EXPECT_EQ(log.getNextLoggedSection(0), 100u);
    EXPECT_EQ(log.countLoggedSections(0, 100), 0u);
    EXPECT_FALSE(aborted());
}

TEST_F(FsLogTest, TheSecondPageHoldsTheSectionsFrom32768) {
    // A page of 4096 bytes holds 32768 bits, so 40000 sections need two.
    FsLog& log = allocated(512, 40000);
    EXPECT_EQ(log.getPageCount(), 2);
    EXPECT_EQ(log.getSgl()->length, 2u * 4096);
    EXPECT_EQ(log.getSgl()->flags, 0xA0);
    log.log(32770ull * 512, 512);
    EXPECT_EQ(log.getNextLoggedSection(0), 32770u);
    EXPECT_EQ(log.countLoggedSections(32768, 40000), 1u);
    // Byte 0 of the second page, bit 2.
    const auto* page = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(log.getSgl()->pages()[1]));
    // Section 32770 is bit 2 of this page, as 32770 - 32768 = 2, and 1 << 2 is 0x04.
    EXPECT_EQ(page[0], 0x04);
    EXPECT_FALSE(aborted());
}

// The allocation still completes once though it ends with no pages. A later read then fires both
// the failure callback and its own event, so a caller waiting on either is not left hanging.
TEST_F(FsLogTest, ALogTheSglCannotNameRunsDisabledAndItsTransfersFailWithoutStarting) {
    start(1);
    ASSERT_NE(arrive(0, "FSLOG-0"), nullptr);
    FsMgr* manager = nullptr;
    int allocated = 0;
    int failures = 0;
    int reads = 0;
    harness().runOnWorker([&] {
        manager = engine().takeFsMgr();
        ASSERT_NE(manager, nullptr);
        manager->setFailureCallback(QobEvent{&countCall, &failures, 0});
        // 170 pages of bits: one more than the SGL has room for.
        manager->alloc(512, 170u * 32768, QobEvent{&countCall, &allocated, 0});
    });
    harness().settle();
    // The assertion inside the lambda only leaves the lambda, so the pointer is checked again
    // before the test uses it.
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(allocated, 1);
    EXPECT_TRUE(manager->log->isDisabled());
    EXPECT_EQ(manager->log->getPageCount(), 0);
    // Taken after the engine has settled, so that any growth comes from the read below.
    const size_t before = harness().diskIos().size();
    harness().runOnWorker([&] { manager->read(engine().diskTable.findDisk("FSLOG-0"), 1000, QobEvent{&countCall, &reads, 0}); });
    harness().settle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(harness().diskIos().size(), before) << "a disabled log started a transfer";
    harness().runOnWorker([&] { engine().returnFsMgr(manager); });
    EXPECT_FALSE(aborted());
}

TEST_F(FsLogTest, ALogOfTheLargestVolumeFitsTheSgl) {
    FsLog& log = allocated(512, static_cast<ULONG>(kFsLogMaxVolumeSectors / 512));
    EXPECT_EQ(log.getPageCount(), 168);
}

// usableEnd is exclusive: in the first case the area starts at 100264, takes 8 sectors and ends
// exactly at 100272.
struct PlaceCase {
    const char* what;
    ULONG64 start;
    ULONG64 extent;
    ULONG64 usableEnd;
    ULONG64 area;
};

class FsLogPlacementTest : public ::testing::TestWithParam<PlaceCase> {};

// Below the start, the area's first sector is rounded down to a multiple of 8: 4100 - 8 = 4092
// becomes 4088. With 32769 bits two pages are needed, so 16 sectors fit exactly below start 16 and
// area 0 is a valid answer, while a start of 7 leaves no room for even one page.
TEST_P(FsLogPlacementTest, BehindTheExtentWhenItFitsElseJustBelowTheStart) {
    const PlaceCase& c = GetParam();
    EXPECT_EQ(fsLogAreaFor(c.start, c.extent, c.usableEnd), c.area);
}

// One page of bits per 8 sectors of area; 264 sectors kept behind the extent.
INSTANTIATE_TEST_SUITE_P(
    Areas, FsLogPlacementTest,
    ::testing::Values(PlaceCase{"BehindWithRoom", 0, 100000, 100000 + 8 + 264, 100000 + 264},
                      PlaceCase{"OneSectorShortGoesBelow", 4096, 100000, 4096 + 100000 + 8 + 263, 4096 - 8},
                      PlaceCase{"BelowAlignsDown", 4100, 100000, 100000, 4096 - 8},
                      PlaceCase{"NoRoomBelowAStartUnderTheArea", 7, 100000, 100000, kFsLogNoArea},
                      PlaceCase{"TwoPagesOfBits", 16, 256ull * 32769, 256ull * 32769, 0},
                      // The area counts a bit per 256 sectors of extent: 336 pages.
                      PlaceCase{"LargestVolume", 0, kFsLogMaxVolumeSectors, kFsLogMaxVolumeSectors + 336 * 8 + 264,
                                kFsLogMaxVolumeSectors + 264}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.what); });

}  // namespace
