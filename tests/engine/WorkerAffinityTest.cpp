// Where the worker runs: the higher-efficiency-class processors except
// processor 0 when there are at least four of them, else processors 1 to 7 -
// never a processor the machine does not have, never an empty mask.
#include <gtest/gtest.h>

#include "engine/EngineFixture.h"
#include "engine/EventRecorder.h"
#include "raid/engine/EventQueue.h"

namespace enginetest {
namespace {

struct AffinityCase {
    const char* name;
    std::vector<hbxos::ProcessorSpec> processors;
    KAFFINITY expected;
};

void PrintTo(const AffinityCase& c, std::ostream* os) { *os << c.name; }

std::vector<hbxos::ProcessorSpec> concat(std::vector<hbxos::ProcessorSpec> a, const std::vector<hbxos::ProcessorSpec>& b) {
    for (hbxos::ProcessorSpec p : b) {
        p.core = static_cast<uint32_t>(a.size());
        a.push_back(p);
    }
    return a;
}

// Two logical processors per core, all of efficiency class 1.
std::vector<hbxos::ProcessorSpec> hyperThreaded(unsigned cores) {
    std::vector<hbxos::ProcessorSpec> table;
    for (unsigned i = 0; i < 2 * cores; ++i) {
        hbxos::ProcessorSpec p;
        p.efficiencyClass = 1;
        p.core = i / 2;
        table.push_back(p);
    }
    return table;
}

class WorkerAffinityTest : public EngineTest, public ::testing::WithParamInterface<AffinityCase> {
protected:
    hbxos::MachineConfig machineConfig() override { return machineWith(GetParam().processors); }
};

TEST_P(WorkerAffinityTest, WorkerRunsOnlyOnItsMask) {
    const AffinityCase& c = GetParam();
    EXPECT_EQ(EventQueue::computeAffinity(), c.expected);

    RaidportDouble& port = startNormal();
    EventRecorder recorder;
    for (ULONG_PTR id = 0; id < 16; ++id) {
        ASSERT_TRUE(port.queue().post(recorder.event(id)));
        m().runUntilIdle(100'000'000);
    }
    ASSERT_EQ(recorder.count(), 16u);
    EXPECT_EQ(port.queue().affinity, c.expected);
    for (const EventRun& run : recorder.runs()) {
        EXPECT_NE(c.expected & (KAFFINITY{1} << run.processor), 0u) << "ran on processor " << run.processor;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, WorkerAffinityTest,
    ::testing::Values(
        // Four performance cores first, four efficiency cores after: the
        // performance cores except processor 0.
        AffinityCase{"HybridPerformanceFirst", concat(processors(4, 1), processors(4, 0)), 0x0E},
        AffinityCase{"HybridPerformanceLast", concat(processors(4, 0), processors(8, 1)), 0xFF0},
        // Fewer than four higher-class processors: processors 1 to 7, even
        // though the two would have had their bits.
        AffinityCase{"ThreeHigherClass", concat(processors(3, 1), processors(5, 0)), 0xFE},
        AffinityCase{"TwoHigherClassLast", concat(processors(6, 0), processors(2, 1)), 0xFE},
        AffinityCase{"AllClassZero", processors(8, 0), 0xFE},
        AffinityCase{"AllClassZeroSixteen", processors(16, 0), 0xFE},
        AffinityCase{"AllClassOneSixteen", processors(16, 1), 0xFFFE},
        AffinityCase{"HyperThreadedCores", hyperThreaded(3), 0x3E},
        // Small machines: the 0xFE fallback cut to what exists.
        AffinityCase{"FourProcessors", processors(4, 0), 0x0E},
        AffinityCase{"TwoProcessors", processors(2, 0), 0x02},
        AffinityCase{"TwoProcessorsHigherClass", processors(2, 1), 0x02},
        AffinityCase{"OneProcessor", processors(1, 0), 0x01}),
    [](const ::testing::TestParamInfo<AffinityCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace enginetest
