// Entry points of the NVMe child: PnP teardown before the removal completes,
// and the interrupt affinities it asks for when filtering resources.
#include <gtest/gtest.h>

#include "nt/pnp.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

HarnessOptions options() {
    HarnessOptions o;
    o.drive.namespaces = {{1, 1 << 20, 512}};
    o.messages = 3;
    return o;
}

class NvmeEntryTest : public NvmeHarness {
protected:
    explicit NvmeEntryTest(unsigned processors = 4) : NvmeHarness(options(), processors) {}
};

TEST_F(NvmeEntryTest, RemovalTearsTheChildDownBeforeItCompletesAndOnlyOnce) {
    uint64_t before = machine.poolBytesOwnedBy(topAdapter());
    ASSERT_TRUE(bringUp());
    ASSERT_GT(machine.poolBytesOwnedBy(topAdapter()), before);
    auto* pnp = static_cast<SCSI_PNP_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_PNP_REQUEST_BLOCK)));
    pnp->Function = SRB_FUNCTION_PNP;
    pnp->PnPAction = StorRemoveDevice;
    pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    pnp->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(pnp);
    ASSERT_TRUE(NvmePortBuildIo(childExtension(), srb));
    ASSERT_TRUE(NvmePortStartIo(childExtension(), srb));
    found_ = false;
    ASSERT_EQ(bus().completed.size(), 1u);
    EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    // By the time the removal completed, the port had given its memory back.
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), before);
    EXPECT_EQ(PlatformContext::findByUser(childExtension()), nullptr);
    // A second removal finds nothing to tear down and still completes.
    ASSERT_TRUE(NvmePortStartIo(childExtension(), srb));
    EXPECT_EQ(bus().completed.size(), 2u);
    // SCSI requests after the teardown are refused, not sent anywhere.
    auto* read = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    read->Function = SRB_FUNCTION_EXECUTE_SCSI;
    read->SrbExtension = pnp->SrbExtension;
    EXPECT_FALSE(NvmePortBuildIo(childExtension(), read));
    EXPECT_EQ(read->SrbStatus & 0x3F, SRB_STATUS_INVALID_LUN);
    machine.freeBuffer(read);
    machine.freeBuffer(pnp->SrbExtension);
    machine.freeBuffer(pnp);
}

// A requirements list of one alternative with the given interrupt descriptors.
std::vector<uint8_t> requirements(unsigned messages, unsigned others) {
    unsigned count = messages + others;
    std::vector<uint8_t> raw(sizeof(IO_RESOURCE_REQUIREMENTS_LIST) + count * sizeof(IO_RESOURCE_DESCRIPTOR), 0);
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(raw.data());
    list->AlternativeLists = 1;
    list->List[0].Count = count;
    for (unsigned i = 0; i < count; ++i) {
        IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[i];
        d.Type = i < others ? 3 : CmResourceTypeInterrupt;  // memory ranges first
        d.Flags = CM_RESOURCE_INTERRUPT_MESSAGE;
        d.u.Interrupt.MinimumVector = d.u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    }
    return raw;
}

struct AffinityRow {
    unsigned processors;
    std::vector<KAFFINITY> targets;  // messages 1.. (message 0 goes near the device)
};

class AffinityFilter : public NvmeHarness, public ::testing::WithParamInterface<AffinityRow> {
protected:
    AffinityFilter() : NvmeHarness(options(), GetParam().processors) {}
};

TEST_P(AffinityFilter, SecondMessageOnTheHighestProcessorThenFromProcessorZero) {
    const AffinityRow& row = GetParam();
    auto raw = requirements(static_cast<unsigned>(row.targets.size()) + 1, 1);
    STOR_FILTER_RESOURCE_REQUIREMENTS filter{1, sizeof filter,
                                             reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(raw.data())};
    ASSERT_EQ(NvmePortAdapterControl(childExtension(), ScsiAdapterFilterResourceRequirements, &filter),
              ScsiAdapterControlSuccess);
    IO_RESOURCE_DESCRIPTOR* d = filter.ResourceRequirementsList->List[0].Descriptors;
    EXPECT_EQ(d[0].u.Interrupt.TargetedProcessors, 0u);  // not an interrupt
    EXPECT_EQ(d[1].u.Interrupt.AffinityPolicy, IrqPolicyAllCloseProcessors);
    for (size_t i = 0; i < row.targets.size(); ++i) {
        EXPECT_EQ(d[2 + i].u.Interrupt.TargetedProcessors, row.targets[i]) << "message " << i + 1;
    }
    EXPECT_EQ(NvmePortAdapterControl(childExtension(), ScsiAdapterFilterResourceRequirements, nullptr),
              ScsiAdapterControlUnsuccessful);
}

INSTANTIATE_TEST_SUITE_P(Table, AffinityFilter,
                         ::testing::Values(AffinityRow{4, {0x8, 0x1, 0x2}},
                                           // A full group of 64: the highest processor is bit 63.
                                           AffinityRow{64, {1ull << 63, 0x1, 0x2}}));

}  // namespace
