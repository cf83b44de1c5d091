// What migration, rebuild and verify units ask of a parity map: a member's
// content regenerated from the others, and the parity sectors of a range
// read and written. Checked against what the members hold after seeded
// writes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "levels_parity/ParityFixture.h"
#include "raid/levels/ParityMap.h"
#include "raid/volume/RaidReq.h"

namespace paritytest {
namespace {

constexpr ULONG64 kStart = 64;
constexpr ULONG64 kPerMember = 1024;

struct ContentCase {
    const char* what;
    LONG level;
    int members;
    ULONG strip;
};

class MemberContentTest : public ParityTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(MemberContentTest, RegeneratedMembersAndParityMatchTheDrives) {
    const ContentCase& c = GetParam();
    startWithDisks(c.members, 4096);
    RaidMap* map = makeMap(parityRecord(c.level, c.members, c.strip, kPerMember, kStart));
    ASSERT_NE(map, nullptr);
    maptest::ReferenceVolume model(volumeBlocks(map));
    std::mt19937_64 random(0xC0DE + c.level + c.members);
    maptest::runSeeded(random, volumeBlocks(map), 48, model, [&](maptest::IoBatch& batch) { runBatch(map, batch); },
                       "fill");
    ASSERT_FALSE(HasFatalFailure());
    h->settle();

    // Ranges: a sector, a strip, more than one page set's worth, an odd cut.
    const std::vector<std::pair<ULONG64, ULONG>> ranges = {
        {0, 1}, {c.strip, c.strip}, {3, 2 * c.strip + 5}, {kPerMember - 200, 200}};
    for (int member = 0; member < c.members; ++member) {
        for (const auto& range : ranges) {
            const ULONG64 memberLba = range.first;  // named copies: the lambda below takes them
            const ULONG blocks = range.second;
            HostBuffer buffer = maptest::fragmentedBuffer(blocks * 512, {4096, 1000, 512}, 0);
            HostRequest request;
            runOperation(map, request, 0, blocks * 512, &buffer, [&](RaidReq* r) {
                map->regenerateMember(r, member, memberLba);
            });
            ASSERT_EQ(request.status, 0) << "member " << member << " at " << memberLba;
            std::vector<uint8_t> expected(blocks * 512);
            store(member).read(kStart + memberLba, blocks, expected);
            EXPECT_EQ(maptest::gather(buffer, blocks * 512), expected)
                << "member " << member << " regenerated at " << memberLba << " for " << blocks;
        }
    }

    // The parity of a range inside one strip, read and then written.
    for (ULONG64 lba : {ULONG64(0), ULONG64(c.strip * (c.members - 1) + 3), volumeBlocks(map) - 7}) {
        const ULONG blocks = static_cast<ULONG>(std::min<ULONG64>(7, c.strip - lba % c.strip));
        LONG parity = 0;
        ULONG64 memberLba = 0;
        map->mapCopy1(lba, &parity, &memberLba);
        HostBuffer buffer = maptest::fragmentedBuffer(blocks * 512, {700, 4096}, 0);
        HostRequest read;
        runOperation(map, read, lba, blocks * 512, &buffer, [&](RaidReq* r) { map->readParity(r); });
        ASSERT_EQ(read.status, 0);
        std::vector<uint8_t> expected(blocks * 512);
        store(parity).read(kStart + memberLba, blocks, expected);
        EXPECT_EQ(maptest::gather(buffer, blocks * 512), expected) << "parity of " << lba;

        HostBuffer fresh = maptest::flatBuffer(blocks * 512, lba + 99);
        HostRequest write;
        runOperation(map, write, lba, blocks * 512, &fresh, [&](RaidReq* r) { map->writeParity(r); });
        ASSERT_EQ(write.status, 0);
        h->settle();
        std::vector<uint8_t> now(blocks * 512);
        store(parity).read(kStart + memberLba, blocks, now);
        EXPECT_EQ(now, maptest::gather(fresh, blocks * 512)) << "parity written at " << lba;
    }

    // A range crossing a strip has no one parity range: refused.
    HostBuffer buffer = maptest::flatBuffer(4 * 512, 1);
    HostRequest crossing;
    runOperation(map, crossing, c.strip - 2, 4 * 512, &buffer, [&](RaidReq* r) { map->readParity(r); });
    EXPECT_NE(crossing.status, 0);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Levels, MemberContentTest,
                         ::testing::Values(ContentCase{"Raid5Three", 5, 3, 16}, ContentCase{"Raid5Five", 5, 5, 64},
                                           ContentCase{"Raid3Four", 3, 4, 32}),
                         [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace paritytest
