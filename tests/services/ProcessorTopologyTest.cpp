/*
 * Checks how a CoreTypeMap sorts a machine's processors into groups and gives each one a queue. A
 * table of processor rows becomes a machine configuration, the fixture starts a simulated machine
 * from it, and map->build then works on that machine, so the fixture must be up before the map is
 * built. Tests hand build one affinity per message, where message m stands for queue m and entry 0
 * takes no part in the spreading, and compare the queue of each processor in index order. The last
 * tests call the range, ordering and brand helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "ServicesFixture.h"
#include "platform/ProcessorTopology.h"

using services_test::ServicesTest;

namespace {

// A row of a processor table. The group comes last so that rows in processor group 0 can leave it
// out.
struct P {
    uint8_t efficiencyClass;
    uint32_t core;
    uint32_t module;
    uint16_t group = 0;
};

hbxos::MachineConfig machineOf(const std::vector<P>& table, const std::string& brand = "Simulated Processor") {
    hbxos::MachineConfig c;
    // The fields go in as group, class, core, module, which is not the order P declares them in.
    for (const P& p : table) c.topology.push_back({p.group, p.efficiencyClass, p.core, p.module});
    // The count is taken from the table, so it cannot disagree with the rows above.
    c.processors = static_cast<unsigned>(table.size());
    c.cpuBrand = brand;
    return c;
}

// A hybrid part: four big cores with two threads each (modules 0-3), then two
// clusters of four small cores (modules 4 and 5).
std::vector<P> hybridTable() {
    // Processors come out in push order: 0-7 are the big threads, 8-15 the small cores. The
    // affinity masks in the hybrid tests rely on these positions.
    std::vector<P> t;
    for (uint32_t core = 0; core < 4; ++core) {
        t.push_back({1, core, core});
        t.push_back({1, core, core});
    }
    // Small cores carry on the numbering at core 4. Dividing i by 4 splits them, so i = 3 lands in
    // module 4 and i = 4 in module 5.
    for (uint32_t i = 0; i < 8; ++i) t.push_back({0, 4 + i, 4 + i / 4});
    return t;
}

// A zero mask names no processor; tests use it for a message that reaches nobody.
GROUP_AFFINITY affinity(KAFFINITY mask, USHORT group = 0) {
    GROUP_AFFINITY a{};
    a.Mask = mask;
    a.Group = group;
    return a;
}

// Keeps the map on the heap so that a test can swap in a fresh one between builds. The base class
// has started the machine by the time the map is made.
class TopologyTest : public ServicesTest {
protected:
    explicit TopologyTest(hbxos::MachineConfig config) : ServicesTest(std::move(config)) {}
    std::unique_ptr<CoreTypeMap> map = std::make_unique<CoreTypeMap>();
    // Entry i is the queue of processor i, which lets a test compare the whole spread in one go.
    std::vector<ULONG64> queues() const {
        std::vector<ULONG64> q;
        for (ULONG64 i = 0; i < map->processorViewCount; ++i) q.push_back(map->processorView[i].queue);
        return q;
    }
};

class HybridTopologyTest : public TopologyTest {
protected:
    HybridTopologyTest() : TopologyTest(machineOf(hybridTable())) {}
};

TEST_F(HybridTopologyTest, GroupsFollowModulesWithTheirCoreTypes) {
    // Null messages with a count of 0 still yield the full topology.
    map->build(nullptr, 0);
    const ProcessorTopology& t = map->topology;
    ASSERT_EQ(t.processorCount, 16u);
    ASSERT_EQ(t.groupCount, 6u);
    for (ULONG g = 0; g < 4; ++g) {
        EXPECT_EQ(t.groups[g].coreType, CoreTypeBigCore);
        EXPECT_EQ(t.groups[g].processorCount, 2u);
        // Each big group owns two neighbouring records, so group 3 starts at processors[6].
        EXPECT_EQ(t.groups[g].firstProcessor, &t.processors[2 * g]);
    }
    EXPECT_EQ(t.groups[4].coreType, CoreTypeSmallCore);
    EXPECT_EQ(t.groups[5].processorCount, 4u);
    for (ULONG i = 0; i < 16; ++i) {
        EXPECT_EQ(t.processors[i].processorIndex, i);
        EXPECT_EQ(t.processors[i].reserved, ~0ull);
    }
    // Processors 8-11 are the first small cluster, the group right after the four big cores.
    EXPECT_EQ(t.processors[9].groupIndex, 4u);
}

// Every processor gets a queue from 1 to count - 1, the threads of one core
// share theirs, and the core types keep to their own queues where they can.
TEST_F(HybridTopologyTest, EveryProcessorMapsToAQueueAndThreadsOfACoreShareIt) {
    // 1 lies under the smallest queue count of 2 and 100 over the largest of 65; those between are
    // taken as they are.
    const std::vector<ULONG> messageCounts = {1, 2, 3, 4, 5, 7, 9, 17, 100};
    for (ULONG count : messageCounts) {
        // Messages name one thread of each big core, then the small clusters, round robin.
        std::vector<GROUP_AFFINITY> messages(count, affinity(0));
        // Message 0 names all sixteen processors, yet nobody may end up on queue 0, as the lower
        // bound below checks.
        messages[0] = affinity(0xFFFF);
        for (ULONG m = 1; m < count; ++m) {
            // Message 1 is target 0, and message 7 starts over. Target 1 gives mask 0x4, which is
            // processor 2; target 5 gives 0xF << 12, processors 12-15.
            const ULONG target = (m - 1) % 6;
            messages[m] = target < 4 ? affinity(1ull << (2 * target)) : affinity(0xFull << (8 + 4 * (target - 4)));
        }
        map = std::make_unique<CoreTypeMap>();
        map->build(messages.data(), count);
        const ULONG64 queueCount = map->queueCount;
        EXPECT_EQ(queueCount, std::min<ULONG64>(std::max<ULONG64>(count, 2), 65)) << count;
        auto q = queues();
        for (ULONG i = 0; i < 16; ++i) {
            EXPECT_GE(q[i], 1u) << "count " << count << " processor " << i;
            EXPECT_LE(q[i], queueCount - 1) << "count " << count << " processor " << i;
            EXPECT_TRUE(map->processorView[i].assigned);
        }
        // Messages name only the first thread of each big core, so the second must have got its
        // queue by sharing.
        for (ULONG core = 0; core < 4; ++core) EXPECT_EQ(q[2 * core], q[2 * core + 1]) << count;
        for (ULONG i = 9; i < 12; ++i) EXPECT_EQ(q[i], q[8]) << count;
        // An index beyond the known processors falls back to queue 1.
        EXPECT_EQ(map->queueForProcessor(99), 1u);
    }
}

TEST_F(HybridTopologyTest, SpreadingBorrowsFromSameTypeGroupsFromTheTopDown) {
    // Queues 1-4 reach the four big cores only; the small clusters borrow.
    std::vector<GROUP_AFFINITY> messages = {affinity(0), affinity(0x1), affinity(0x4), affinity(0x10), affinity(0x40)};
    map->build(messages.data(), 5);
    auto q = queues();
    // Processors 8-15 all get 1: neither small group owns a queue to lend, and the big groups'
    // queues 2-4 are not handed to them.
    EXPECT_EQ(q, (std::vector<ULONG64>{1, 1, 2, 2, 3, 3, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1}));
}

class EightGroupsTest : public TopologyTest {
protected:
    // Groups 0-3 big cores, 4-7 small cores; one processor each.
    EightGroupsTest()
        : TopologyTest(machineOf({{1, 0, 0}, {1, 1, 1}, {1, 2, 2}, {1, 3, 3}, {0, 4, 4}, {0, 5, 5}, {0, 6, 6}, {0, 7, 7}})) {}
};

// Queues 1-4 belong to groups 0, 1, 4 and 5 in message order. Group 2 takes group 1's queue 2 and
// group 3 goes on to group 0's queue 1; the small side repeats this with 4 and 3.
TEST_F(EightGroupsTest, QueueCountFiveLeavesTheOthersBorrowingInTurn) {
    // Messages reach groups 0, 1 (big) and 4, 5 (small): queues 1-4.
    std::vector<GROUP_AFFINITY> messages = {affinity(0), affinity(0x1), affinity(0x2), affinity(0x10), affinity(0x20)};
    map->build(messages.data(), 5);
    // Big groups 2, 3 borrow from the highest big group with a queue down: 1 then 0.
    // Small groups 6, 7 borrow from 5 then 4.
    EXPECT_EQ(queues(), (std::vector<ULONG64>{1, 2, 2, 1, 3, 4, 4, 3}));
}

TEST_F(EightGroupsTest, SmallGroupWithoutSmallDonorTakesQueueOne) {
    // All four I/O queues go to big groups, so the small ones have neither a queue of their own
    // nor a donor of their type.
    std::vector<GROUP_AFFINITY> messages = {affinity(0), affinity(0x1), affinity(0x2), affinity(0x4), affinity(0x8)};
    map->build(messages.data(), 5);
    EXPECT_EQ(queues(), (std::vector<ULONG64>{1, 2, 3, 4, 1, 1, 1, 1}));
}

// Only message 1 reaches a processor, which leaves queues 2, 3 and 4 free. They go to groups 1, 2
// and 3 in turn, and nothing is left when group 4 comes up.
TEST_F(EightGroupsTest, SpareQueuesGoToUnreachedGroupsInOrder) {
    std::vector<GROUP_AFFINITY> messages = {affinity(0), affinity(0x1), affinity(0), affinity(0), affinity(0)};
    map->build(messages.data(), 5);
    auto q = queues();
    EXPECT_EQ(q[0], 1u);
    EXPECT_EQ(q[1], 2u);
    EXPECT_EQ(q[2], 3u);
    EXPECT_EQ(q[3], 4u);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(q[i], 1u) << i;  // small groups: no small donor
}

TEST_F(EightGroupsTest, LoweringTheQueueCountClearsOnlyTheQueuesAboveIt) {
    std::vector<GROUP_AFFINITY> messages(9, affinity(0));
    // Message m names processor m - 1, so each of the eight groups starts with a queue of its own.
    for (ULONG m = 1; m < 9; ++m) messages[m] = affinity(1ull << (m - 1));
    map->build(messages.data(), 9);
    EXPECT_EQ(queues(), (std::vector<ULONG64>{1, 2, 3, 4, 5, 6, 7, 8}));
    map->lowerQueueCount(5);
    EXPECT_EQ(map->queueCount, 5u);
    auto q = queues();
    EXPECT_EQ((std::vector<ULONG64>(q.begin(), q.begin() + 4)), (std::vector<ULONG64>{1, 2, 3, 4}));
    // A count of 5 leaves queues 1-4, so the small groups lose 5-8. Which of the remaining ones
    // they get is left open; only the range is checked.
    for (int i = 4; i < 8; ++i) {
        EXPECT_GE(q[i], 1u);
        EXPECT_LE(q[i], 4u);
    }
}

// A controller that grants no I/O queue at all still has queue 1 from the
// driver's side: every processor lands on it, none on a queue that does not exist.
TEST_F(EightGroupsTest, LoweringTheQueueCountBelowTwoLeavesQueueOne) {
    for (ULONG64 lowered : {0ull, 1ull, 2ull}) {
        std::vector<GROUP_AFFINITY> messages(9, affinity(0));
        for (ULONG m = 1; m < 9; ++m) messages[m] = affinity(1ull << (m - 1));
        // Each round starts from nine queues again; otherwise the second would lower an already
        // lowered map.
        map = std::make_unique<CoreTypeMap>();
        map->build(messages.data(), 9);
        map->lowerQueueCount(lowered);
        // Two is the floor, queue 0 plus queue 1, so asking for 0, 1 or 2 ends the same.
        EXPECT_EQ(map->queueCount, 2u) << lowered;
        EXPECT_EQ(queues(), std::vector<ULONG64>(8, 1)) << lowered;
        for (ULONG64 i = 0; i < map->processorViewCount; ++i) EXPECT_TRUE(map->processorView[i].assigned) << i;
    }
}

// The upper clamp is 65, queue 0 plus 64 others. Messages past that wrap onto those 64: (70 - 1) %
// 64 + 1 = 6.
TEST_F(EightGroupsTest, MessageCountIsClampedAndFolded) {
    map->build(nullptr, 1);
    EXPECT_EQ(map->queueCount, 2u);
    std::vector<GROUP_AFFINITY> messages(100, affinity(0));
    messages[70] = affinity(0xFF);  // message 70 is the first to name them: folded to queue 6
    map = std::make_unique<CoreTypeMap>();
    map->build(messages.data(), 100);
    EXPECT_EQ(map->queueCount, 65u);
    for (ULONG64 q : queues()) EXPECT_EQ(q, 6u);
}

class EfficiencyZeroTest : public TopologyTest {
protected:
    EfficiencyZeroTest() : TopologyTest(machineOf({{0, 0, 0}, {0, 0, 0}, {0, 1, 1}, {0, 1, 1}})) {}
};

// Class 0 means a small core only next to a higher class, as in the hybrid table. With one class
// throughout there is nothing to be smaller than.
TEST_F(EfficiencyZeroTest, AllClassZeroIsAllBigCore) {
    map->build(nullptr, 0);
    ASSERT_EQ(map->topology.groupCount, 2u);
    EXPECT_EQ(map->topology.groups[0].coreType, CoreTypeBigCore);
    EXPECT_EQ(map->topology.groups[1].coreType, CoreTypeBigCore);
}

TEST_F(EfficiencyZeroTest, HyperThreadsShareWhenOnlyOneIsNamed) {
    // 0x1 is the first thread of core 0 and 0x8 the second thread of core 1, so sharing has to
    // work from either side.
    std::vector<GROUP_AFFINITY> messages = {affinity(0), affinity(0x1), affinity(0x8)};
    map->build(messages.data(), 3);
    EXPECT_EQ(queues(), (std::vector<ULONG64>{1, 1, 2, 2}));
}

class TwoProcessorGroupsTest : public TopologyTest {
protected:
    // Core and module numbers repeat in both processor groups, so only the group field tells the
    // pairs apart.
    TwoProcessorGroupsTest() : TopologyTest(machineOf({{1, 0, 0, 0}, {1, 1, 1, 0}, {1, 0, 0, 1}, {1, 1, 1, 1}})) {}
};

// Affinities name processors of their own processor group; equal masks in two
// groups are different modules.
TEST_F(TwoProcessorGroupsTest, AffinitiesMatchWithinTheirGroup) {
    std::vector<GROUP_AFFINITY> messages = {affinity(0), affinity(0x1, 1), affinity(0x2, 0), affinity(0x2, 1),
                                            affinity(0x1, 0)};
    // Message 1 names processor 0 of group 1, which is index 2 overall, hence queue 1 in third
    // place; message 4 brings queue 4 to index 0.
    map->build(messages.data(), 5);
    EXPECT_EQ(map->topology.groupCount, 4u);
    EXPECT_EQ(queues(), (std::vector<ULONG64>{4, 2, 1, 3}));
}

class ManyProcessorsTest : public TopologyTest {
protected:
    // Static because the constructor calls it before the base class exists. Dividing i by 64 moves
    // processors 64-69 to processor group 1.
    static std::vector<P> table() {
        std::vector<P> t;
        for (uint32_t i = 0; i < 70; ++i) t.push_back({1, i, i, static_cast<uint16_t>(i / 64)});
        return t;
    }
    ManyProcessorsTest() : TopologyTest(machineOf(table())) {}
};

TEST_F(ManyProcessorsTest, KeepsTheFirstSixtyFour) {
    map->build(nullptr, 0);
    EXPECT_EQ(map->topology.processorCount, 64u);
    EXPECT_EQ(map->topology.groupCount, 64u);
    // Processor 69 was cut off, so it is answered like an unknown index.
    EXPECT_EQ(map->queueForProcessor(69), 1u);
}

// Both ends of the range are inclusive, and the first run of two or more equal entries is the one
// split. The lower part keeps the odd entry: a run of five keeps three and changes two. Without
// such a run the table stays untouched and the result is false.
TEST(FillRange, GivesTheUpperHalfOfTheFirstEqualRange) {
    struct Case {
        std::vector<ULONG> table;
        ULONG low, high;
        bool result;
        std::vector<ULONG> after;
    };
    const Case cases[] = {
        {{5, 5, 5, 5}, 0, 3, true, {5, 5, 9, 9}},
        {{5, 5, 5, 5, 5}, 0, 4, true, {5, 5, 5, 9, 9}},
        {{1, 1, 2, 2}, 0, 3, true, {1, 9, 2, 2}},
        {{1, 2, 3, 4}, 0, 3, false, {1, 2, 3, 4}},
        {{1, 2}, 1, 1, false, {1, 2}},
        {{1, 2, 2, 2}, 0, 3, true, {1, 2, 2, 9}},
    };
    for (const Case& c : cases) {
        // fillRange writes in place, so each case works on a copy.
        std::vector<ULONG> t = c.table;
        EXPECT_EQ(ProcessorTopology::fillRange(t.data(), 9, c.low, c.high), c.result);
        EXPECT_EQ(t, c.after);
    }
}

TEST(CompareCoreGroups, OrdersByFirstProcessorIndex) {
    ProcessorRecord p[3]{};
    p[0].processorIndex = 7;
    p[1].processorIndex = 2;
    p[2].processorIndex = 5;
    CoreGroupRecord g[3]{};
    // Sorting moves only the group records; the processors they point to stay put, so the pointers
    // remain valid.
    for (int i = 0; i < 3; ++i) g[i].firstProcessor = &p[i];
    std::qsort(g, 3, sizeof(CoreGroupRecord), compareCoreGroups);
    EXPECT_EQ(g[0].firstProcessor->processorIndex, 2u);
    EXPECT_EQ(g[2].firstProcessor->processorIndex, 7u);
    // qsort needs a comparison that calls equal elements equal.
    EXPECT_EQ(compareCoreGroups(&g[1], &g[1]), 0);
}

class BrandTest : public TopologyTest {
protected:
    BrandTest() : TopologyTest(machineOf({{0, 0, 0}}, "Tavix(R) Core(TM) Ultra 7 Processor")) {}
};

// The helper takes no brand argument; what it searches is the brand of the fixture's machine.
TEST_F(BrandTest, BrandTestIsCaseSensitive) {
    EXPECT_TRUE(cpuBrandContains("Ultra 7"));
    EXPECT_TRUE(cpuBrandContains("Tavix"));
    EXPECT_FALSE(cpuBrandContains("ultra 7"));
    EXPECT_FALSE(cpuBrandContains("Ultra 9"));
}

class NoBrandTest : public TopologyTest {
protected:
    static hbxos::MachineConfig config() {
        auto c = machineOf({{0, 0, 0}}, "Tavix(R) Core(TM) Ultra 7 Processor");
        // The CPUID brand string spans leaves 0x80000002 to 0x80000004. A highest leaf of
        // 0x80000003 cuts that short, so the brand set above must not be found.
        c.cpuMaxExtendedLeaf = 0x80000003;
        return c;
    }
    NoBrandTest() : TopologyTest(config()) {}
};

TEST_F(NoBrandTest, NoBrandLeavesNoMatch) { EXPECT_FALSE(cpuBrandContains("Tavix")); }

}  // namespace
