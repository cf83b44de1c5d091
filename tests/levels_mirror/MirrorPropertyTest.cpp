// Seeded host I/O on mirrors of 2 to 6 members, two and three copies,
// strips of 8 to 256 blocks, normal and with one member missing: fragmented
// buffers at every alignment, requests running together on six member
// requests for the whole engine; after every configuration every present
// copy on the member stores holds the reference model.
#include <gtest/gtest.h>

#include "levels_mirror/MirrorFixture.h"
#include "raid/engine/RaidQob.h"

namespace mirrortest {
namespace {

// One case covers the member counts from fewestMembers to mostMembers, both included, each with
// every strip size. The text in `what` becomes part of the test's name, so it has to be unique and
// made of letters and digits.
struct PropertyCase {
    const char* what;
    int copies;
    bool degraded;
    int fewestMembers;
    int mostMembers;
};

class MirrorPropertyTest : public MirrorTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(MirrorPropertyTest, SeededRequestsKeepEveryCopyEqualToTheModel) {
    const PropertyCase& c = GetParam();
    startWithDisks(6, 8192, 6);
    // Each case gets its own seed: three copies, degraded, from five members adds 6 + 1 + 80 = 87,
    // and the same case without a missing member adds 86. A failing case can thus be run again
    // alone with the same requests.
    std::mt19937_64 random(0x4D1220 + static_cast<uint64_t>(c.copies) * 2 + (c.degraded ? 1 : 0) +
                           static_cast<uint64_t>(c.fewestMembers) * 16);
    const std::vector<ULONG> strips = {8, 32, 128, 256};
    const ULONG64 start = 128;
    const ULONG64 blocksPerMember = 2048;
    // Two copies: 5 member counts x 4 strips x 500; three copies: 4 x 4 x
    // 625. Over its cases each map state sees 20,000 requests.
    const int perConfig = c.copies == 2 ? 500 : 625;
    int requests = 0;
    for (int members = c.fewestMembers; members <= c.mostMembers; ++members) {
        for (ULONG strip : strips) {
            SCOPED_TRACE(std::to_string(members) + " members, strip " + std::to_string(strip));
            // One missing member leaves each strip at least one copy, because the copies of a
            // strip lie on different members. The map is then degraded, not failed.
            const int missing = c.degraded ? static_cast<int>(random() % static_cast<uint64_t>(members)) : -1;
            Raid1Map* map = makeMirror(mirrorRecord(members, c.copies, strip, blocksPerMember, start, missing));
            ASSERT_NE(map, nullptr);
            // The harness keeps one list of disk I/Os for the whole test, and an earlier
            // configuration may have used the member that is missing now. The check below
            // therefore starts at this index.
            const size_t iosBefore = h->diskIos().size();
            ASSERT_EQ(map->state, c.degraded ? kRaidMapDegraded : kRaidMapNormal);
            maptest::ReferenceVolume model(map->volumeBlocks());
            fillVolume(map, model, random());
            // A fatal failure inside a helper ends only the helper, so it is tested here before
            // the model is relied on.
            ASSERT_FALSE(HasFatalFailure());
            maptest::runSeeded(random, map->volumeBlocks(), perConfig, model,
                               [&](maptest::IoBatch& batch) { runBatch(map, batch); }, c.what);
            ASSERT_FALSE(HasFatalFailure());
            requests += perConfig;
            checkCopies(map, model, start, random);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(map->state, c.degraded ? kRaidMapDegraded : kRaidMapNormal) << "no member failed on the way";
            // Six is the number of member requests the engine was started with; a lower count here
            // means that one is still held after its host request ended.
            EXPECT_EQ(engine->mdrPool->freeCount, 6u) << "every member request went back";
            EXPECT_EQ(h->outstandingDiskIos(), 0u);
            if (c.degraded) {
                for (size_t i = iosBefore; i < h->diskIos().size(); ++i) {
                    ASSERT_NE(h->diskIos()[i].disk, static_cast<ULONG>(missing)) << "I/O sent to the missing member";
                }
            }
        }
    }
    // Two copies on two to four members make 3 * 4 * 500 = 6000 requests, which shows that no
    // configuration was skipped.
    EXPECT_EQ(requests, (c.mostMembers - c.fewestMembers + 1) * 4 * perConfig);
    // This covers the fill as well: its 1 MiB writes must reach a member in pieces of at most 128
    // KiB, the size of a strip of 256 blocks.
    for (const enginetest::DiskIoRecord& io : h->diskIos()) {
        EXPECT_LE(io.byteCount, 0x20000u);
    }
    EXPECT_FALSE(aborted());
}

// The member ranges are split so that the two halves run as separate tests; both degraded and
// normal cases cover the same ranges.
INSTANTIATE_TEST_SUITE_P(Mirrors, MirrorPropertyTest,
                         ::testing::Values(PropertyCase{"TwoCopiesTwoToFour", 2, false, 2, 4},
                                           PropertyCase{"TwoCopiesFiveAndSix", 2, false, 5, 6},
                                           PropertyCase{"ThreeCopiesThreeAndFour", 3, false, 3, 4},
                                           PropertyCase{"ThreeCopiesFiveAndSix", 3, false, 5, 6},
                                           PropertyCase{"TwoCopiesTwoToFourDegraded", 2, true, 2, 4},
                                           PropertyCase{"TwoCopiesFiveAndSixDegraded", 2, true, 5, 6},
                                           PropertyCase{"ThreeCopiesThreeAndFourDegraded", 3, true, 3, 4},
                                           PropertyCase{"ThreeCopiesFiveAndSixDegraded", 3, true, 5, 6}),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace mirrortest
