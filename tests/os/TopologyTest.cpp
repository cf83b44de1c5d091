// Processor topology and CPUID answers of configurable machines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "os/kernel/Machine.h"

namespace {

using hbxos::Machine;
using hbxos::MachineConfig;
using hbxos::ProcessorSpec;

// Two performance cores with two hyper-threads each, then four efficient
// cores in one module.
MachineConfig hybrid() {
    MachineConfig cfg;
    // One row per processor, in processor order. The columns act as group, efficiency class, core
    // and module: rows 0 and 1 share core 0, while rows 4 to 7 have a core each but share module
    // 2.
    cfg.topology = {
        {0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 1, 1}, {0, 1, 1, 1},
        {0, 0, 2, 2}, {0, 0, 3, 2}, {0, 0, 4, 2}, {0, 0, 5, 2},
    };
    cfg.cpuBrand = "Simulated Hybrid Processor with a brand string longer than forty-seven bytes";
    return cfg;
}

// Asks for the core records in the usual two steps, length first and data second, with a
// deliberately short buffer in between. A null pn returns all cores; otherwise the answer is
// limited to the core that holds that processor.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX> cores(PROCESSOR_NUMBER* pn = nullptr) {
    ULONG len = 0;
    EXPECT_EQ(KeQueryLogicalProcessorRelationship(pn, RelationProcessorCore, nullptr, &len), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> buf(len);
    ULONG shortLen = len - 1;
    EXPECT_EQ(KeQueryLogicalProcessorRelationship(
                  pn, RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()),
                  &shortLen),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, len) << "the needed length comes back";
    EXPECT_EQ(KeQueryLogicalProcessorRelationship(
                  pn, RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()), &len),
              STATUS_SUCCESS);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX> out;
    // Records carry their own length, so the walk advances by Size, not by sizeof, and depends on
    // Size being nonzero to end.
    for (ULONG off = 0; off < len;) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX rec{};
        auto* src = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
        // Copies just the bytes the record claims. The declared struct can be larger than a
        // record, and a copy of its full size could then read past the end of buf.
        std::memcpy(&rec, src, src->Size);
        out.push_back(rec);
        off += src->Size;
    }
    return out;
}

TEST(Topology, DefaultMachineHasOneCorePerProcessor) {
    Machine machine;
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 4u);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(0), 4u);
    auto c = cores();
    ASSERT_EQ(c.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c[i].Relationship, RelationProcessorCore);
        // An 8-byte header, 24 bytes of processor fields and one 16-byte group mask.
        EXPECT_EQ(c[i].Size, 48u);
        EXPECT_EQ(c[i].Processor.Flags, 0);
        EXPECT_EQ(c[i].Processor.EfficiencyClass, 0);
        EXPECT_EQ(c[i].Processor.GroupCount, 1);
        EXPECT_EQ(c[i].Processor.GroupMask[0].Mask, KAFFINITY{1} << i);
    }
}

TEST(Topology, HybridCoresReportClassAndHyperThreads) {
    Machine machine(hybrid());
    auto c = cores();
    // Eight processors make six cores: two pairs of hyper-threads and four single ones.
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0].Processor.Flags, 1) << "LTP_PC_SMT";
    EXPECT_EQ(c[0].Processor.EfficiencyClass, 1);
    EXPECT_EQ(c[0].Processor.GroupMask[0].Mask, 0x3u);
    EXPECT_EQ(c[1].Processor.GroupMask[0].Mask, 0xCu);
    for (size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(c[i].Processor.Flags, 0);
        EXPECT_EQ(c[i].Processor.EfficiencyClass, 0);
        // Processors 0 to 3 belong to the first two cores, so core i sits on processor i + 2: core
        // 2 has mask 0x10.
        EXPECT_EQ(c[i].Processor.GroupMask[0].Mask, KAFFINITY{1} << (i + 2));
    }
    // Processor 3 is the second thread of core 1, so the query must return the whole core, bits 2
    // and 3, and not just the bit asked for.
    PROCESSOR_NUMBER pn{0, 3, 0};
    auto one = cores(&pn);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Processor.GroupMask[0].Mask, 0xCu);

    ULONG len = 0;
    EXPECT_EQ(KeQueryLogicalProcessorRelationship(nullptr, RelationProcessorModule, nullptr, &len), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3u * 48) << "three modules";
}

TEST(Topology, GroupsNumberProcessorsWithinEachGroup) {
    MachineConfig cfg;
    // Core numbers start again at 0 in group 1, yet those cores must stay distinct from group 0's.
    cfg.topology = {{0, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 1}, {1, 0, 1, 1}, {1, 0, 2, 1}};
    Machine machine(cfg);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 5u);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(0), 2u);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 3u);
    PROCESSOR_NUMBER pn{};
    // The index runs across groups: two processors of group 0 come first, so index 4 is number 4 -
    // 2 = 2 in group 1.
    ASSERT_EQ(KeGetProcessorNumberFromIndex(4, &pn), STATUS_SUCCESS);
    EXPECT_EQ(pn.Group, 1);
    EXPECT_EQ(pn.Number, 2);
    EXPECT_NE(KeGetProcessorNumberFromIndex(5, &pn), STATUS_SUCCESS);
    auto c = cores();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[2].Processor.GroupMask[0].Group, 1);
    // Masks are relative to their group, so the third processor of the machine is bit 0 of group
    // 1.
    EXPECT_EQ(c[2].Processor.GroupMask[0].Mask, 1u);
}

TEST(Topology, CpuIdAnswersTheBrandStringLeaves) {
    Machine machine(hybrid());
    int regs[4];
    // This leaf reports the highest extended leaf in EAX; the brand string needs the three up to
    // 0x80000004.
    CpuIdEx(regs, static_cast<int>(0x80000000u), 0);
    EXPECT_GE(static_cast<uint32_t>(regs[0]), 0x80000004u);
    char brand[49] = {};
    for (int i = 0; i < 3; ++i) {
        // Each leaf returns 16 characters in its four registers, so the three fill offsets 0, 16
        // and 32. The 49th byte of brand stays zero and ends the string in any case.
        CpuIdEx(regs, static_cast<int>(0x80000002u) + i, 0);
        std::memcpy(brand + 16 * i, regs, 16);
    }
    EXPECT_EQ(std::string(brand), hybrid().cpuBrand.substr(0, 47)) << "47 characters and a terminator";
    CpuIdEx(regs, 7, 0);
    EXPECT_TRUE(regs[3] & (1 << 15)) << "hybrid flag";
}

}  // namespace
