// Striping end to end: host-shaped requests over RAID 0 maps of 2 to 6 RAM
// disks against a reference image, the replies of a failed map and of failed
// members, and the split of UNMAP lists over the members.
#include <gtest/gtest.h>

#include <random>

#include "engine_maps/MapHarness.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/Raid0Map.h"

namespace maptest {
namespace {

class Raid0MapTest : public MapHarness {
protected:
    void SetUp() override {
        MapHarness::SetUp();
        addDisks(6, 1 << 14);
    }
};

TEST_F(Raid0MapTest, SeededRequestsGiveTheImageOfTheReferenceModel) {
    // A small member pool: requests wait for member requests all the time.
    makePools(6, 16);
    std::mt19937_64 random(20260);
    const ULONG64 blocksPerMember = 2048;
    const std::vector<ULONG> stripChoices = {1, 2, 3, 8, 16, 64, 100, 256};
    int requests = 0;
    for (int members = 2; members <= 6; ++members) {
        for (ULONG strip : stripChoices) {
            RaidMapRecord r = record(members, strip, blocksPerMember, 64);
            RaidMap* map = makeMap(r);
            ASSERT_NE(map, nullptr);
            const ULONG64 blocks = (blocksPerMember / strip) * strip * members;
            ReferenceVolume model(blocks);
            // Whatever earlier maps left on the members is the volume's
            // content now: read it back through this map once.
            {
                HostBuffer all = flatBuffer(static_cast<ULONG>(blocks * 512), 0);
                HostRequest read;
                submit(map, read, QobIoCmd::Read, 0, static_cast<ULONG>(blocks * 512), &all);
                ASSERT_EQ(read.status, 0);
                model.bytes = gather(all, static_cast<ULONG>(blocks * 512));
            }
            // Batches of requests that do not overlap run together, so that
            // they compete for the member requests; the volume's locks, which
            // would order overlapping ones, are not part of a map.
            const int count = 500;
            runSeeded(random, blocks, count, model, [&](IoBatch& batch) {
                onWorker([&] {
                    for (auto& p : batch) {
                        dispatch(map, p->request, p->write ? QobIoCmd::Write : QobIoCmd::Read, p->lba, p->bytes,
                                 &p->buffer);
                    }
                });
                drain();
            }, "map");
            ASSERT_FALSE(HasFatalFailure()) << members << " members, strip " << strip;
            requests += count;
            // The members' block stores hold the model's layout.
            checkMemberStores(random, map, model, 64, [&](LONG member) -> hbxhw::media::BlockStore& {
                return *disks[member].store;
            });
            ASSERT_FALSE(HasFatalFailure()) << members << " members, strip " << strip;
            ASSERT_EQ(mdrPool.freeCount, 6u);
        }
    }
    EXPECT_EQ(requests, 5 * 8 * 500);
    EXPECT_FALSE(aborted());
}

TEST_F(Raid0MapTest, AFailedMapRefusesEveryRequestWithoutMemberIo) {
    makePools(8);
    RaidMap* map = makeMap(record(3, 16, 1024));
    map->state = kRaidMapFailed;
    HostBuffer buffer = flatBuffer(4096, 1);
    for (UCHAR command : {QobIoCmd::Read, QobIoCmd::Write, QobIoCmd::WriteLong}) {
        HostRequest request;
        submit(map, request, command, 0, 4096, &buffer);
        EXPECT_EQ(request.status, 6) << QobIoReq::cmdName(command);
        EXPECT_EQ(request.detail, QobIoDetail::MediumError);
    }
    for (const FakeDisk& disk : disks) {
        EXPECT_TRUE(disk.commands.empty());
    }

    RaidMap* wide = makeMap(record(2, 16, 1024));
    HostRequest writeLong;
    submit(wide, writeLong, QobIoCmd::WriteLong, 0, 4096, &buffer);
    EXPECT_EQ(writeLong.status, 6) << "WRITE LONG needs a one-member map";
    RaidMap* single = makeMap(record(1, 16, 1024));
    HostRequest ok;
    submit(single, ok, QobIoCmd::WriteLong, 0, 4096, &buffer);
    EXPECT_EQ(ok.status, 0);
}

TEST_F(Raid0MapTest, AMemberErrorFailsTheRequestWithTheDisksDetailAndRepeatedErrorsFailTheMember) {
    makePools(8);
    RaidMap* map = makeMap(record(2, 16, 1024));
    HostBuffer buffer = flatBuffer(32 * 512, 1);
    // Medium errors are not counted against the disk; others are.
    disks[1].failNextDetail = QobIoDetail::MediumError;
    HostRequest medium;
    submit(map, medium, QobIoCmd::Read, 0, 32 * 512, &buffer);
    EXPECT_EQ(medium.status, 6);
    EXPECT_EQ(medium.detail, QobIoDetail::MediumError);
    for (int i = 1; i <= 4; ++i) {
        disks[1].failNextDetail = QobIoDetail::TimeOut + 1;  // 0x0F, counted
        HostRequest request;
        submit(map, request, QobIoCmd::Read, 0, 32 * 512, &buffer);
        EXPECT_EQ(request.status, 6);
        EXPECT_EQ(request.detail, QobIoDetail::OutOfResources);
        EXPECT_EQ(map->members[1].failed, i > 3 ? 1 : 0) << "after " << i << " errors";
    }
    EXPECT_TRUE(traced("RaidReq::raid0IoReply:"));
    EXPECT_EQ(mdrPool.freeCount, 8u) << "failed member requests went back too";
}

// A host UNMAP parameter list in one page.
HostBuffer unmapList(const std::vector<std::pair<ULONG64, ULONG>>& descriptors, ULONG extraClaimed = 0) {
    const ULONG claimed = static_cast<ULONG>(descriptors.size()) + extraClaimed;
    std::vector<uint8_t> list(8 + 16 * descriptors.size(), 0);
    auto put = [&](size_t at, ULONG64 value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            list[at + bytes - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put(0, 6 + 16 * claimed, 2);
    put(2, 16 * claimed, 2);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        put(8 + 16 * i, descriptors[i].first, 8);
        put(8 + 16 * i + 8, descriptors[i].second, 4);
    }
    HostBuffer buffer = flatBuffer(static_cast<ULONG>(list.size()), 0);
    // flatBuffer fills at data + 16.
    std::copy(list.begin(), list.end(), buffer.data.begin() + 16);
    return buffer;
}

struct MemberDescriptor {
    ULONG64 lba;
    ULONG count;
    bool operator==(const MemberDescriptor&) const = default;
};

std::vector<MemberDescriptor> parse(const std::vector<uint8_t>& list) {
    auto get = [&](size_t at, int bytes) {
        ULONG64 v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | list[at + i];
        }
        return v;
    };
    std::vector<MemberDescriptor> out;
    const ULONG64 n = get(2, 2) / 16;
    EXPECT_EQ(get(0, 2), 6 + 16 * n);
    for (ULONG64 i = 0; i < n; ++i) {
        out.push_back({get(8 + 16 * i, 8), static_cast<ULONG>(get(8 + 16 * i + 8, 4))});
    }
    return out;
}

TEST_F(Raid0MapTest, UnmapListsAreSplitOverTheMembers) {
    makePools(8);
    RaidMap* map = makeMap(record(4, 8, 4096));
    struct Case {
        const char* what;
        std::vector<std::pair<ULONG64, ULONG>> host;
        std::vector<std::vector<MemberDescriptor>> members;
    };
    const Case cases[] = {
        {"one block", {{9, 1}}, {{}, {{1, 1}}, {}, {}}},
        {"inside one strip", {{17, 5}}, {{}, {}, {{1, 5}}, {}}},
        {"two rows", {{4, 60}}, {{{4, 12}}, {{0, 16}}, {{0, 16}}, {{0, 16}}}},
        {"two descriptors", {{0, 8}, {40, 8}}, {{{0, 8}}, {{8, 8}}, {}, {}}},
        {"zero blocks are dropped", {{0, 0}}, {{}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (FakeDisk& disk : disks) {
            disk.trimLists.clear();
        }
        HostBuffer list = unmapList(c.host);
        HostRequest request;
        submit(map, request, QobIoCmd::Trim, 0, static_cast<ULONG>(list.data.size() - 48 + 16), &list);
        EXPECT_EQ(request.status, 0);
        for (int m = 0; m < 4; ++m) {
            ASSERT_EQ(disks[m].trimLists.size(), 1u) << "every member receives a list, " << m;
            EXPECT_EQ(parse(disks[m].trimLists[0]), c.members[m]) << "member " << m;
        }
    }
    EXPECT_FALSE(aborted());
}

TEST_F(Raid0MapTest, UnmapDescriptorsAreBoundedByTheBufferAndClippedToTheVolume) {
    makePools(8);
    // Members large enough for 64-bit member LBAs.
    RaidMap* map = makeMap(record(2, 8, 1ull << 34));
    const ULONG64 high = (1ull << 33) + 3;  // member LBA above 32 bits
    // The header claims 40 descriptors; the buffer holds 2.
    HostBuffer list = unmapList({{2 * high, 8}, {(2ull << 34) - 4, 100}}, 38);
    HostRequest request;
    submit(map, request, QobIoCmd::Trim, 0, 8 + 2 * 16, &list);
    EXPECT_EQ(request.status, 0);
    ASSERT_EQ(disks[0].trimLists.size(), 1u);
    ASSERT_EQ(disks[1].trimLists.size(), 1u);
    auto m0 = parse(disks[0].trimLists[0]);
    auto m1 = parse(disks[1].trimLists[0]);
    // Volume LBA 2h = 2^34 + 6: strip 2^31 + 0 (8-block strips)...
    ULONG64 first = 0;
    LONG member = 0;
    map->mapCopy0(2 * high, &member, &first);
    ASSERT_GT(first, 0xFFFFFFFFull);
    std::vector<MemberDescriptor> expect0, expect1;
    (member == 0 ? expect0 : expect1).push_back({first, 2});
    (member == 0 ? expect1 : expect0).push_back({first - first % 8, 6});
    // The last descriptor runs past the volume's end: only its last 4 blocks
    // are the volume's (on member 1, the volume ends with a strip there).
    expect1.push_back({(1ull << 34) - 4, 4});
    EXPECT_EQ(m0, expect0);
    EXPECT_EQ(m1, expect1);
}

// A host list whose member lists cannot all be had - more pages than the
// pool holds, more list words than the companion's area - fails the trim
// with nothing sent, instead of reporting blocks trimmed that were not; the
// companion and the pool's pages are all back afterwards.
TEST_F(Raid0MapTest, ATrimWhoseMemberListsCannotBeHadFailsWithNothingSent) {
    makePools(8);
    MemorySet* pool = qob().memoryMgr->pagePools[kNonCachedPagePool];
    ASSERT_NE(pool, nullptr);
    const ULONG freeBefore = pool->freePages;
    struct Case {
        const char* what;
        int members;
        ULONG pages;  // of the host list
    };
    const Case cases[] = {
        {"more pages than the pool holds", 4, 32},
        {"more list words than the companion holds", 6, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(static_cast<ULONG>(c.members) * c.pages, 0u);
        RaidMap* map = makeMap(record(c.members, 8, 4096));
        ASSERT_NE(map, nullptr);
        for (FakeDisk& disk : disks) {
            disk.trimLists.clear();
        }
        // Descriptors enough to fill the last page of the list.
        const ULONG count = ((c.pages - 1) * 4096 - 8) / 16 + 1;
        std::vector<std::pair<ULONG64, ULONG>> descriptors;
        for (ULONG i = 0; i < count; ++i) {
            descriptors.push_back({8ull * i, 4});
        }
        HostBuffer list = unmapList(descriptors);
        HostRequest request;
        submit(map, request, QobIoCmd::Trim, 0, 8 + 16 * count, &list);
        EXPECT_EQ(request.status, 6);
        EXPECT_EQ(request.detail, QobIoDetail::OutOfResources);
        for (const FakeDisk& disk : disks) {
            EXPECT_TRUE(disk.trimLists.empty());
        }
        EXPECT_EQ(pool->freePages, freeBefore);

        // A list the members can take goes through on the same map.
        HostBuffer small = unmapList({{0, 16}});
        HostRequest trim;
        submit(map, trim, QobIoCmd::Trim, 0, 8 + 16, &small);
        EXPECT_EQ(trim.status, 0);
        for (int m = 0; m < c.members; ++m) {
            EXPECT_EQ(disks[m].trimLists.size(), 1u) << "member " << m;
        }
        EXPECT_EQ(pool->freePages, freeBefore);
    }
    EXPECT_FALSE(aborted());
}

TEST_F(Raid0MapTest, AOneMemberMapForwardsTheHostListByteForByte) {
    makePools(8);
    RaidMap* map = makeMap(record(1, 8, 4096));
    HostBuffer list = unmapList({{5, 9}, {100, 1}});
    HostRequest request;
    submit(map, request, QobIoCmd::Trim, 0, 8 + 2 * 16, &list);
    EXPECT_EQ(request.status, 0);
    ASSERT_EQ(disks[0].trimLists.size(), 1u);
    EXPECT_EQ(disks[0].trimLists[0], gather(list, 8 + 2 * 16));
}

}  // namespace
}  // namespace maptest
