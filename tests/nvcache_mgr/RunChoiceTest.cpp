// Which hits of a request one multi-frame job serves: the rows that refuse a
// run, and where a run starts when its first hit is left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raid/nvcache/NvcDecision.h"

namespace {

// Hits on frames 100, 101, ... unless a row changes one.
std::vector<NvcRunHit> consecutive(ULONG count) {
    std::vector<NvcRunHit> hits(count);
    // Rising by one, the untouched vector is a single unbroken run, and a row breaks it by
    // overwriting a number: h[0] = 7 gives 7, 101, 102, 103.
    for (ULONG i = 0; i < count; ++i) hits[i].frameNumber = 100 + i;
    return hits;
}

TEST(NvcRunChoiceTest, RunsAreTakenOrRefusedByTheRows) {
    struct Row {
        const char* name;
        LONG mode;
        bool isWrite;
        ULONG hits;
        // Just a count, since the vector holds hits alone; one miss beside three consecutive hits
        // is enough to refuse the run.
        ULONG misses;
        // A plain function pointer is enough because lambdas that capture nothing convert to it.
        void (*change)(std::vector<NvcRunHit>&);
        // An index into the hits, not a frame number.
        ULONG start;
        ULONG count;  // 0: refused
    };
    const auto none = [](std::vector<NvcRunHit>&) {};
    // A run needs two hits. A first hit that does not fit, by its number or by jobs the run cannot
    // share, is left out: frames 7, 101, 102, 103 give start 1 and count 3, while 7, 101 leave one
    // hit and are refused. A break further on refuses the whole run instead of shortening it, so
    // 100, 101, 7, 8 gives 0 although the first two are consecutive.
    const Row rows[] = {
        {"read, Performance", NvcMode::Performance, false, 8, 0, none, 0, 8},
        {"write, Safe", NvcMode::Safe, true, 2, 0, none, 0, 2},
        {"one hit", NvcMode::Performance, false, 1, 0, none, 0, 0},
        {"a miss", NvcMode::Performance, false, 3, 1, none, 0, 0},
        {"Off to Performance", NvcMode::OffToPerformance, false, 4, 0, none, 0, 0},
        {"Performance to Safe", NvcMode::PerformanceToSafe, true, 4, 0, none, 0, 0},
        {"IsFailing", NvcMode::IsFailing, false, 4, 0, none, 0, 0},
        {"a pinned frame", NvcMode::Performance, false, 4, 0,
         [](std::vector<NvcRunHit>& h) { h[3].pinned = true; }, 0, 0},
        {"a bad frame", NvcMode::Performance, true, 4, 0, [](std::vector<NvcRunHit>& h) { h[1].bad = true; }, 0, 0},
        {"a later hit with jobs", NvcMode::Performance, false, 4, 0,
         [](std::vector<NvcRunHit>& h) { h[2].hasAfr = true; }, 0, 0},
        {"a read of an invalid sector", NvcMode::Performance, false, 4, 0,
         [](std::vector<NvcRunHit>& h) { h[3].validForRead = false; }, 0, 0},
        {"a write over invalid sectors", NvcMode::Performance, true, 4, 0,
         [](std::vector<NvcRunHit>& h) { h[3].validForRead = false; }, 0, 4},
        {"a break after the second hit", NvcMode::Performance, false, 4, 0,
         [](std::vector<NvcRunHit>& h) { h[2].frameNumber = 7, h[3].frameNumber = 8; }, 0, 0},
        {"a break after the first hit", NvcMode::Performance, false, 4, 0,
         [](std::vector<NvcRunHit>& h) { h[0].frameNumber = 7; }, 1, 3},
        {"a break after the first of two", NvcMode::Performance, false, 2, 0,
         [](std::vector<NvcRunHit>& h) { h[0].frameNumber = 7; }, 0, 0},
        {"a break after the first and a later one", NvcMode::Performance, false, 4, 0,
         [](std::vector<NvcRunHit>& h) { h[0].frameNumber = 7, h[3].frameNumber = 9; }, 0, 0},
        {"a first hit with jobs a run cannot share", NvcMode::Performance, false, 3, 0,
         [](std::vector<NvcRunHit>& h) { h[0].hasAfr = true; }, 1, 2},
        {"...of two hits", NvcMode::Performance, false, 2, 0, [](std::vector<NvcRunHit>& h) { h[0].hasAfr = true; },
         0, 0},
        {"a first hit a run shares", NvcMode::Performance, true, 2, 0,
         [](std::vector<NvcRunHit>& h) { h[0].hasAfr = h[0].joinable = true; }, 0, 2},
    };
    for (const Row& r : rows) {
        // The hits are built anew for each row, so one row's change cannot reach the next.
        std::vector<NvcRunHit> hits = consecutive(r.hits);
        r.change(hits);
        const NvcRunChoice c = nvcChooseHitRun(r.mode, r.isWrite, r.misses, hits.data(), r.hits);
        EXPECT_EQ(c.count, r.count) << r.name;
        // A refused row's start is a filler 0, so it is compared only when a run is expected.
        if (r.count != 0) EXPECT_EQ(c.start, r.start) << r.name;
    }
}

}  // namespace
