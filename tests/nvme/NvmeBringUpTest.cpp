// Bring-up of the NVMe child against the controller model: the queue and
// message plan, the failures that end in Failed with a bus change, the
// namespaces, the host memory buffer and the registry settings.
#include <gtest/gtest.h>

#include "os/registry/Registry.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

// One namespace of 2^20 blocks of 512 bytes, 512 MiB in all. Inside the fixtures' tests the name
// drive() means the harness member, the live controller; only free code such as bringUpOptions
// reaches this function.
hbxhw::nvme::NvmeConfig drive() {
    hbxhw::nvme::NvmeConfig c;
    c.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    return c;
}

// The defaults give one message to the admin queue and one to each of eight I/O queues, so tests
// that do not care about interrupts still run with separate vectors.
HarnessOptions bringUpOptions(ULONG mode = ChildInterruptMsix, ULONG messages = 9) {
    HarnessOptions o;
    o.drive = drive();
    o.interruptMode = mode;
    o.messages = messages;
    return o;
}

// Vectors of the I/O completion queues the driver created, by queue id.
std::map<uint16_t, uint16_t> createdVectors(const hbxhw::nvme::NvmeController& c, uint32_t* entries) {
    // Reads the plan back from the commands the controller accepted rather than from the driver's
    // own tables. *entries is written only when a queue was created, so callers set it to zero
    // first, and with several queues the last one wins.
    std::map<uint16_t, uint16_t> v;
    for (const auto& r : c.history()) {
        // Queue 0 is the admin queue and opcode 0x05 is Create I/O Completion Queue. The status
        // test drops attempts that the controller refused.
        if (r.sqid == 0 && r.opcode == 0x05 && r.status == 0) {
            // CDW10 carries the queue id in its low half and the size, less one, in its high half;
            // CDW11 carries the vector in its high half. A CDW10 of 0x03FE0001 is queue 1 with
            // 0x3FE + 1 = 1023 entries.
            v[r.cdw10to15[0] & 0xFFFF] = static_cast<uint16_t>(r.cdw10to15[1] >> 16);
            *entries = (r.cdw10to15[0] >> 16) + 1;
        }
    }
    return v;
}

// ---------------------------------------------------------------- the queue and message plan

struct PlanRow {
    const char* name;
    unsigned cpus;
    ULONG mode;
    ULONG messages;
    // Submission and completion queues the controller grants. An I/O pair needs one of each, so
    // the smaller number limits the plan.
    uint16_t grantSq, grantCq;
    // In each row of the table the expected depth equals this value, as the queue depth setting is
    // left at its default.
    uint16_t mqes;
    uint16_t pairs;      // admin pair included
    // Set when I/O completions share message 0 with the admin queue. The test then also expects
    // masking through INTMS, and expects none when every queue has its own vector.
    bool allOnVectorZero;
    uint32_t depth;
};

class BringUpPlan : public NvmeHarness, public ::testing::WithParamInterface<PlanRow> {
protected:
    // Static because it runs while the base class is still being initialised, before any member of
    // this fixture exists.
    static HarnessOptions from(const PlanRow& row) {
        HarnessOptions o = bringUpOptions(row.mode, row.messages);
        o.drive.maxIoSq = row.grantSq;
        o.drive.maxIoCq = row.grantCq;
        o.drive.mqes = row.mqes;
        return o;
    }
    BringUpPlan() : NvmeHarness(from(GetParam()), GetParam().cpus) {}
};

TEST_P(BringUpPlan, QueuePairsAndVectorsFollowMessagesAndGrants) {
    const PlanRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(port()->state, NvmePortState::Started);
    EXPECT_EQ(port()->queues.pairCount, row.pairs);
    // The model counts I/O submission queues alone, while pairCount includes the admin pair, hence
    // the one less.
    EXPECT_EQ(drive().ioSqCount(), row.pairs - 1u);
    EXPECT_EQ(port()->registers.intmsMasking != 0, row.allOnVectorZero);
    uint32_t entries = 0;
    auto vectors = createdVectors(drive(), &entries);
    ASSERT_EQ(vectors.size(), row.pairs - 1u);
    // With separate vectors queue n interrupts on message n, and message 0 stays with the admin
    // queue.
    for (auto [id, vector] : vectors) EXPECT_EQ(vector, row.allOnVectorZero ? 0 : id) << "queue " << id;
    EXPECT_EQ(entries, row.depth);
    EXPECT_TRUE(drive().hostFaults().empty()) << drive().hostFaults().front();
    // The plan carries data on every I/O queue.
    for (UCHAR q = 1; q < row.pairs; ++q) {
        // Starts lie 64 blocks apart and each transfer is 8 blocks long, so queue 1 uses blocks 64
        // to 71, queue 2 uses 128 to 135, and no two overlap.
        auto io = makeIo(true, q * 64, 8);
        std::memset(io.data, q, io.bytes);
        NvmeCommand* command = commandOf(io.srb);
        ASSERT_EQ(port()->translator.buildPrps(io.bytes, io.srb), 0u);
        // The queue is set by hand and the command submitted directly, going round the driver's
        // own choice of queue. Otherwise some queues might never carry a command here.
        command->queueIndex = q;
        port()->submitCommand(io.srb);
        ASSERT_TRUE(machine.runUntil([&] { return completed(io.srb); }, 10'000'000));
        // The mask removes the two top bits of SrbStatus, which are the queue-frozen and autosense
        // flags and not part of the status code.
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS) << int(q);
    }
}

// The pair count is one admin pair plus the smallest of processors, granted pairs and messages
// left after the admin one. Nine messages on 8 processors give 1 + 8 = 9, four messages give 1 + 3
// = 4, and Mqes255 gives 1 + 4 = 5 because it has 4 processors. With one message or none, a single
// I/O pair shares vector 0, which makes 2.
INSTANTIATE_TEST_SUITE_P(
    Table, BringUpPlan,
    ::testing::Values(
        PlanRow{"NineMessages", 8, ChildInterruptMsix, 9, 16, 16, 1023, 9, false, 1023},
        PlanRow{"FourMessages", 8, ChildInterruptMsix, 4, 16, 16, 1023, 4, false, 1023},
        PlanRow{"MsiOneMessage", 8, ChildInterruptMsi, 1, 16, 16, 1023, 2, true, 1023},
        PlanRow{"LineBased", 4, ChildInterruptNone, 0, 16, 16, 1023, 2, true, 1023},
        PlanRow{"Mqes255", 4, ChildInterruptMsix, 9, 16, 16, 255, 5, false, 255},
        // Four submission and six completion queues granted: four I/O pairs can exist.
        PlanRow{"GrantsFourSqSixCq", 8, ChildInterruptMsix, 9, 4, 6, 1023, 5, false, 1023}),
    [](const ::testing::TestParamInfo<PlanRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failures

struct FailRow {
    const char* name;
    // Called twice for each test, first on the options before the harness is built and then on the
    // live controller. A row must therefore give the same result when it is applied again.
    void (*prepare)(hbxhw::nvme::NvmeConfig&, hbxhw::nvme::NvmeController&);
    ULONG findAdapterResult;
    bool busChange;
};

class BringUpFailure : public NvmeHarness, public ::testing::WithParamInterface<FailRow> {
protected:
    static HarnessOptions from(const FailRow& row) {
        HarnessOptions o = bringUpOptions();
        // The harness has no controller yet, but prepare needs one to refer to. Whatever a row
        // does to this one is lost; only the changes to o.drive are kept.
        hbxhw::nvme::NvmeController dummy(o.drive);
        row.prepare(o.drive, dummy);
        return o;
    }
    BringUpFailure() : NvmeHarness(from(GetParam())) {}
};

TEST_P(BringUpFailure, EndsInFailedWithABusChange) {
    const FailRow& row = GetParam();
    // The second call lets a row act on the controller the driver will really talk to, which the
    // first call could not reach.
    row.prepare(options_.drive, drive());
    // Calls findAdapter rather than bringUp because the exact return code is under test.
    EXPECT_EQ(findAdapter(), row.findAdapterResult);
    EXPECT_EQ(bus().busChanges, row.busChange ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BringUpFailure,
    ::testing::Values(
        FailRow{"MpsminOne", [](hbxhw::nvme::NvmeConfig& c, hbxhw::nvme::NvmeController&) { c.mpsmin = 1; },
                SP_RETURN_ERROR, true},
        FailRow{"NoNamespaces",
                [](hbxhw::nvme::NvmeConfig& c, hbxhw::nvme::NvmeController&) {
                    // The list and NN are emptied together, so neither the active list nor the
                    // count offers the driver a namespace.
                    c.namespaces.clear();
                    c.nn = 0;
                },
                SP_RETURN_ERROR, true},
        FailRow{"NoNvmCommandSet",
                [](hbxhw::nvme::NvmeConfig& c, hbxhw::nvme::NvmeController&) { c.cssNvm = false; },
                SP_RETURN_ERROR, true}),
    [](const ::testing::TestParamInfo<FailRow>& info) { return std::string(info.param.name); });

class NvmeBringUpTest : public NvmeHarness {
protected:
    NvmeBringUpTest() : NvmeHarness(bringUpOptions()) {}
};

TEST_F(NvmeBringUpTest, AControllerReadingAllOnesIsGoneAndCcIsNeverWritten) {
    // All ones is what PCI Express reads return when no device answers, so this stands for a drive
    // that has been pulled out.
    drive().setRegistersAllOnes(true);
    EXPECT_EQ(findAdapter(), SP_RETURN_ERROR);
    // Shows that the driver gives up on what it read, before any attempt to disable or enable the
    // controller.
    EXPECT_FALSE(drive().ccWritten());
}

TEST_F(NvmeBringUpTest, ReadyThatNeverComesTimesOutAfterNineteenSecondsOfPolls) {
    drive().setReadyStuck(true);
    int64_t before = machine.now();
    EXPECT_EQ(findAdapter(), SP_RETURN_ERROR);
    EXPECT_EQ(port()->registers.readyPolls, 38001u);  // 19,000,500 us in 500 us polls
    // The clock counts in 100 ns units: 38,001 polls of 500 us are 19,000,500 us, or 190,005,000
    // units. The upper bound leaves under one second for the rest of the bring-up.
    EXPECT_GE(machine.now() - before, 190'000'000);
    EXPECT_LT(machine.now() - before, 200'000'000);
    EXPECT_EQ(bus().busChanges, 1u);
}

TEST_F(NvmeBringUpTest, AControllerAlreadyReadyIsNotWaitedFor) {
    ASSERT_TRUE(bringUp());
    // Disabled and ready again behind the driver's back: the enable finds RDY set.
    NvmeRegisters& regs = port()->registers;
    // Bit 0 of CC is EN. Time must pass after each change, because RDY in CSTS follows EN with a
    // delay, and the asserts confirm that it did.
    regs.write32(nvmereg::CC, regs.read32(nvmereg::CC) & ~1u);
    machine.advance(100'000);
    ASSERT_EQ(regs.read32(nvmereg::CSTS) & 1, 0u);
    regs.write32(nvmereg::CC, regs.read32(nvmereg::CC) | 1u);
    machine.advance(100'000);
    ASSERT_EQ(regs.read32(nvmereg::CSTS) & 1, 1u);
    // Only the driver's remembered copy of CC loses EN; the hardware keeps it. The driver thus
    // goes through its enable path while RDY is already set.
    regs.cc &= ~1u;
    EXPECT_TRUE(regs.enableAndWaitReady());
    EXPECT_EQ(regs.readyPolls, 0u);
}

TEST_F(NvmeBringUpTest, AFailedControllerAnswersScsiRequestsWithNoDevice) {
    ASSERT_TRUE(bringUp());
    port()->failController();
    auto io = makeIo(false, 0, 1);
    // False from BuildIo means the request has been completed there and must not go on to StartIo.
    EXPECT_FALSE(NvmePortBuildIo(childExtension(), io.srb));
    EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_NO_DEVICE);
    bus().completed.clear();  // the same request goes down again
    // A wrong path is reported as such even on a failed controller, so the address check has to
    // come before the check for failure.
    io.srb->PathId = 1;
    EXPECT_FALSE(NvmePortBuildIo(childExtension(), io.srb));
    EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_INVALID_PATH_ID);
}

// ---------------------------------------------------------------- namespaces

struct NamespaceRow {
    const char* name;
    std::vector<hbxhw::nvme::NamespaceSpec> namespaces;
    uint32_t nn;
    uint8_t mdts;
    ULONG count;
    // Expected for every namespace of the row, as is maxTransfer, so a row cannot mix block sizes.
    ULONG blockSize;
    ULONG maxTransfer;
};

class NamespaceCases : public NvmeHarness, public ::testing::WithParamInterface<NamespaceRow> {
protected:
    static HarnessOptions from(const NamespaceRow& row) {
        HarnessOptions o = bringUpOptions();
        o.drive.namespaces = row.namespaces;
        o.drive.nn = row.nn;
        o.drive.mdts = row.mdts;
        return o;
    }
    NamespaceCases() : NvmeHarness(from(GetParam())) {}
};

TEST_P(NamespaceCases, TableFollowsTheActiveList) {
    const NamespaceRow& row = GetParam();
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    EXPECT_EQ(port()->namespaces.count, row.count);
    for (ULONG key = 0; key < row.count; ++key) {
        // Keys count from 0 while namespace ids here start at 1: key 0 finds nsid 1 and key 1
        // finds nsid 2.
        const NvmeNamespace* ns = port()->namespaces.find(static_cast<UCHAR>(key));
        ASSERT_NE(ns, nullptr);
        EXPECT_EQ(ns->nsid, row.namespaces[key].nsid);
        EXPECT_EQ(ns->blockSize, row.blockSize);
        EXPECT_EQ(ns->maxTransfer, row.maxTransfer);
        EXPECT_EQ(ns->blocks, row.namespaces[key].blocks);
    }
    // The first key past the table must find nothing.
    EXPECT_EQ(port()->namespaces.find(static_cast<UCHAR>(row.count)), nullptr);
    EXPECT_EQ(port()->maxTransfer, row.maxTransfer);
}

// MDTS is a power of two in units of the 4 KiB minimum page, whatever the block size: 5 gives 32 *
// 4 KiB = 128 KiB, also for the row with 4096-byte blocks. 10 would give 4 MiB and is cut to the
// driver's own 2 MiB.
INSTANTIATE_TEST_SUITE_P(
    Table, NamespaceCases,
    ::testing::Values(NamespaceRow{"TwoActiveOfEight",
                                   {{.nsid = 1, .blocks = 4096, .blockSize = 512, .eui64 = {}},
                                    {.nsid = 2, .blocks = 8192, .blockSize = 512, .eui64 = {}}},
                                   8, 5, 2, 512, 128 * 1024},
                      NamespaceRow{"Lbads12", {{.nsid = 1, .blocks = 4096, .blockSize = 4096, .eui64 = {}}}, 0, 5, 1,
                                   4096, 128 * 1024},
                      // MDTS 0 announces the driver's own 2 MiB, the same for port and namespace.
                      NamespaceRow{"Mdts0", {{.nsid = 1, .blocks = 4096, .blockSize = 512, .eui64 = {}}}, 0, 0, 1, 512,
                                   2 * 1024 * 1024},
                      NamespaceRow{"Mdts10", {{.nsid = 1, .blocks = 4096, .blockSize = 512, .eui64 = {}}}, 0, 10, 1,
                                   512, 2 * 1024 * 1024}),
    [](const ::testing::TestParamInfo<NamespaceRow>& info) { return std::string(info.param.name); });

TEST_F(NvmeBringUpTest, ManyNamespacesStopAtTheLunLimit) {
    // NN of 300 with 300 active namespaces: keys are bytes, so 255 LUNs and no wrap to key 0.
    drive_.reset();
    HarnessOptions o = bringUpOptions();
    o.drive.namespaces.clear();
    for (uint32_t i = 1; i <= 300; ++i) {
        o.drive.namespaces.push_back({.nsid = i, .blocks = 64, .blockSize = 512, .eui64 = {}});
    }
    drive_ = std::make_unique<hbxhw::nvme::NvmeController>(o.drive);
    // The new controller has to answer at the address the slot reports, since that is where the
    // driver looks for BAR 0.
    drive_->mapBar0(slot().registerRange.RangeStart.QuadPart);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    EXPECT_EQ(port()->namespaces.count, 255u);
    EXPECT_EQ(port()->namespaces.find(0)->nsid, 1u);
    // Checks each key, not just the count: a wrapped byte would put nsid 257 at key 0 in place of
    // nsid 1.
    for (ULONG key = 0; key < 255; ++key) ASSERT_EQ(port()->namespaces.find(UCHAR(key))->nsid, key + 1) << key;
}

struct SimulationRow {
    const char* name;
    uint64_t blocks;
    std::u16string serial;
    ULONG count;
};

class NamespaceSimulation : public NvmeHarness, public ::testing::WithParamInterface<SimulationRow> {
protected:
    static HarnessOptions from(const SimulationRow& row) {
        HarnessOptions o = bringUpOptions();
        o.drive.namespaces = {{.nsid = 1, .blocks = row.blocks, .blockSize = 512, .eui64 = {}}};
        return o;
    }
    // The setting has to be in the registry before findAdapter reads it, so it is written here and
    // not in the test body.
    NamespaceSimulation() : NvmeHarness(from(GetParam())) {
        std::vector<uint8_t> data;
        for (char16_t c : GetParam().serial) {
            // Registry strings are UTF-16 with the low byte first, so 'S' becomes 0x53 0x00.
            data.push_back(uint8_t(c));
            data.push_back(uint8_t(c >> 8));
        }
        // Two UTF-16 zeros: one ends the string, the other ends the REG_MULTI_SZ list.
        data.insert(data.end(), {0, 0, 0, 0});
        auto& reg = hbxos::Registry::current();
        reg.setValue(reg.adapterParametersKey(true), "NvmeSimulateNamespacesSerial", REG_MULTI_SZ, data);
    }
};

TEST_P(NamespaceSimulation, SecondLunCoversTheLastSixteenGibibytesOnlyWhenItFits) {
    const SimulationRow& row = GetParam();
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    EXPECT_EQ(port()->namespaces.count, row.count);
    ULONG nn;
    // Offset 516 of the Identify Controller data is NN. The controller has one namespace, so a
    // value of 2 shows that the driver adjusts its own copy to match the LUNs it presents.
    std::memcpy(&nn, port()->identifyController_ + 516, 4);
    EXPECT_EQ(nn, row.count);
    if (row.count == 2) {
        const NvmeNamespace* lun1 = port()->namespaces.find(1);
        ASSERT_NE(lun1, nullptr);
        EXPECT_EQ(lun1->blocks, 1ull << 25);
        // 2^25 blocks of 512 bytes are 16 GiB. With 2^28 blocks, LUN 1 starts at block
        // 234,881,024. LUN 0 keeps its full size, so the two overlap in that tail.
        EXPECT_EQ(lun1->lbaOffset, row.blocks - (1ull << 25));
        EXPECT_EQ(port()->namespaces.find(0)->blocks, row.blocks);
    }
}

// In WideCharacter, U+0131 has the low byte 0x31, which is '1'. A comparison that cut characters
// to bytes would take it for the matching serial, so the row expects a single LUN.
INSTANTIATE_TEST_SUITE_P(
    Table, NamespaceSimulation,
    ::testing::Values(SimulationRow{"SerialMatches", 1ull << 28, u"SIM0000000000001    ", 2},
                      // 8 GiB: a 16 GiB LUN at its end would start before block 0.
                      SimulationRow{"NamespaceTooSmall", 1ull << 24, u"SIM0000000000001    ", 1},
                      SimulationRow{"OtherSerial", 1ull << 28, u"SIM0000000000002    ", 1},
                      SimulationRow{"WideCharacter", 1ull << 28, u"SIM000000000000\u0131    ", 1}),
    [](const ::testing::TestParamInfo<SimulationRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- host memory buffer and registry

class HostMemoryTest : public NvmeHarness {
protected:
    static HarnessOptions hmb(uint32_t hmpre, uint32_t hmmin) {
        HarnessOptions o = bringUpOptions();
        o.drive.hmpre = hmpre;
        o.drive.hmmin = hmmin;
        return o;
    }
    // TEST_F constructs the fixture without arguments, so the defaults apply: 8192 preferred and
    // 1024 minimum pages of 4 KiB, which is 32 MiB and 4 MiB.
    explicit HostMemoryTest(uint32_t hmpre = 8192, uint32_t hmmin = 1024) : NvmeHarness(hmb(hmpre, hmmin)) {}
    void setDword(const char* name, uint32_t value) {
        auto& reg = hbxos::Registry::current();
        reg.setDword(reg.adapterParametersKey(true), name, value);
    }
};

TEST_F(HostMemoryTest, MaxSizeSettingLimitsThePreferredSize) {
    // The setting is in MiB: 8 MiB are 2048 pages of 4 KiB, below the 8192 the drive prefers.
    setDword("HMBMaxSize", 8);
    ASSERT_TRUE(bringUp());
    EXPECT_TRUE(drive().hmbEnabled());
    EXPECT_EQ(drive().hmbSizePages(), 2048u);
    uint64_t pages = 0;
    // The buffer may consist of several chunks, so their sum is compared and not any single
    // descriptor.
    for (const auto& d : drive().hmbDescriptors()) pages += d.pages;
    EXPECT_EQ(pages, 2048u);
    EXPECT_EQ(context()->hostMemoryBufferPagesUsed, 2048u);
    port()->uninitialize();
    // The port has just been taken down by hand, and the harness flag is cleared to agree with
    // that.
    found_ = false;
    // The budget comes back whole when the port goes.
    EXPECT_EQ(context()->hostMemoryBufferPagesUsed, 0u);
}

TEST_F(HostMemoryTest, MaxSizeTakesOnlyTwelveBits) {
    // 0x1005 & 0xFFF is 5, and 5 MiB are 1280 pages.
    setDword("HMBMaxSize", 0x1005);
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(drive().hmbSizePages(), 1280u);
}

TEST_F(HostMemoryTest, AnExhaustedBudgetGivesNoBuffer) {
    // Leaves 200 pages in the budget, fewer than the drive's minimum. Bring-up must still succeed,
    // without a buffer and without changing the count.
    context()->hostMemoryBufferPagesUsed = context()->hostMemoryBufferBudgetPages - 200;
    options_.drive.hmmin = 256;
    ASSERT_TRUE(bringUp());
    EXPECT_FALSE(drive().hmbEnabled());
    EXPECT_EQ(context()->hostMemoryBufferPagesUsed, context()->hostMemoryBufferBudgetPages - 200);
    // Takes back the charge made by hand above, which no buffer release would return.
    context()->hostMemoryBufferPagesUsed = 0;
}

TEST_F(HostMemoryTest, ABringUpAgainReturnsTheSameMemoryWithoutChargingTwice) {
    ASSERT_TRUE(bringUp());
    ULONG used = context()->hostMemoryBufferPagesUsed;
    auto first = drive().hmbDescriptors();
    ASSERT_TRUE(NvmePortResetBus(childExtension(), 0));
    EXPECT_EQ(context()->hostMemoryBufferPagesUsed, used);
    ASSERT_EQ(drive().hmbDescriptors().size(), first.size());
    EXPECT_EQ(drive().hmbDescriptors()[0].address, first[0].address);
    const auto& h = drive().history();
    // Searches from the newest command backwards, because the first bring-up sent the same one.
    // Opcode 0x09 is Set Features and feature 0x0D is the host memory buffer.
    auto last = std::find_if(h.rbegin(), h.rend(), [](const auto& r) {
        return r.sqid == 0 && r.opcode == 0x09 && (r.cdw10to15[0] & 0xFF) == 0x0D;
    });
    ASSERT_NE(last, h.rend());
    // Bit 0 enables the buffer and bit 1 says the memory is the same as before, which holds only
    // if the addresses are unchanged.
    EXPECT_EQ(last->cdw10to15[1], 3u);  // enable with memory return
}

// A chunk allocator that never finds contiguous memory.
class NoContiguousMemory : public DmaAllocator {
public:
    // A nonzero result means failure. Nothing is ever handed out, so free has nothing to do.
    ULONG allocate(ULONG, ULONG, Block*) override { return 1; }
    void free(void*, ULONG) override {}
};

TEST_F(HostMemoryTest, WithoutContiguousMemoryThePoolBufferIsDescribedInRuns) {
    ASSERT_TRUE(bringUp());
    HostMemoryBuffer hmbuf(port(), port()->poolOwner());
    NoContiguousMemory none;
    // The list keeps a plain pointer, and none is destroyed before hmbuf because it is declared
    // later. The release at the end of the test runs while the allocator still exists.
    hmbuf.list.chunkAllocator = &none;
    HostMemoryBuffer::Description d;
    ASSERT_TRUE(hmbuf.allocate(16, 64, &d));
    EXPECT_EQ(d.pages, 64u);
    ULONG total = 0;
    for (ULONG i = 0; i < d.count; ++i) {
        total += hmbuf.list.page[i].pages;
        // The controller takes descriptor addresses in whole pages, so each run has to start on a
        // 4 KiB boundary even when it comes from the pool.
        EXPECT_EQ(hmbuf.list.page[i].address % 4096, 0u);
    }
    EXPECT_EQ(total, 64u);
    EXPECT_NE(hmbuf.fallback, nullptr);
    hmbuf.release();
}

TEST_F(NvmeBringUpTest, RegistryEdgeCases) {
    auto& reg = hbxos::Registry::current();
    std::string key = reg.adapterParametersKey(true);
    reg.setDword(key, "IsSystemOnBattery", 1);
    reg.setDword(key, "NvmeMaxIoQueueEntriesCount", 0xFFFFFFFF);  // marks absence: default kept
    // A stored 0 still counts as present, unlike the all-ones value above; the itptPresent check
    // below depends on that difference.
    reg.setDword(key, "Nvme2Apst00ITPT", 0);
    reg.setDword(key, "Nvme2Apst00ITPS", 1);
    drive_.reset();
    HarnessOptions o = bringUpOptions();
    o.drive.powerStates.resize(3);
    drive_ = std::make_unique<hbxhw::nvme::NvmeController>(o.drive);
    drive_->mapBar0(slot().registerRange.RangeStart.QuadPart);
    ASSERT_TRUE(bringUp());
    EXPECT_EQ(port()->translator.ignoreFua, 1);
    // The registry write of the FUA setting is not expected to be done when bring-up returns, so
    // pending work runs first.
    machine.runUntilIdle(1'000'000);
    EXPECT_EQ(reg.dword(key, "Nvme2IgnoreFuaBit"), 1u);
    EXPECT_EQ(port()->settings.maxIoQueueEntries, 1024u);
    EXPECT_EQ(port()->apstOverrides.itptPresent[0], 1);
    EXPECT_EQ(port()->apstOverrides.itpsPresent[0], 1);
    // An index of 100 or more reads no overrides; neither do 0 or more than 32 states.
    port()->controllerIndex = 100;
    EXPECT_FALSE(port()->readApstOverrides(2));
    // Back under the limit, so the two refusals that follow can only come from the number of
    // states.
    port()->controllerIndex = 2;
    EXPECT_FALSE(port()->readApstOverrides(33));
    EXPECT_FALSE(port()->readApstOverrides(0));
}

TEST_F(NvmeBringUpTest, ApstTableFromPowerStates) {
    ASSERT_TRUE(bringUp());
    UCHAR* id = port()->identifyController_;
    // Byte 263 is NPSS, which counts from zero: 4 means five power states.
    id[263] = 4;
    // Power state descriptors start at byte 2048 and take 32 bytes each; bit 1 of byte 3 marks a
    // state as non-operational. States 3 and 4 are, states 0 to 2 are not.
    for (int i = 0; i < 5; ++i) id[2048 + 32 * i + 3] = i >= 3 ? 0x02 : 0;
    port()->apstOperationalIdleMs = 60;
    port()->apstNonOperationalIdleMs = 3000;
    port()->buildApstTable();
    // An entry holds the target state from bit 3 and the idle time in milliseconds from bit 8. The
    // operational states go straight to 3, the first non-operational one, after 60 ms: 24 + 15,360
    // = 15,384.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(port()->apstTable[i], 3ull << 3 | 60ull << 8) << i;
    // State 3 waits the longer non-operational time and goes on to 4. State 4 is the last, so its
    // entry stays zero and no further transition happens.
    EXPECT_EQ(port()->apstTable[3], 4ull << 3 | 3000ull << 8);
    EXPECT_EQ(port()->apstTable[4], 0u);
}

}  // namespace

namespace {

TEST_F(NvmeBringUpTest, QueueDepthSettingBelowTwoStillGivesUsableQueues) {
    auto& reg = hbxos::Registry::current();
    reg.setDword(reg.adapterParametersKey(true), "NvmeMaxIoQueueEntriesCount", 1);
    ASSERT_TRUE(bringUp());
    // A ring counts as full with one slot still free, so a single entry could never hold a
    // command. The setting of 1 is therefore raised to 2.
    EXPECT_EQ(port()->queues.ioQueueDepth, 2u);
    uint32_t entries = 0;
    createdVectors(drive(), &entries);
    EXPECT_EQ(entries, 2u);
    // With two entries one command fits at a time, and a completed transfer shows that such a
    // queue really works.
    auto io = makeIo(true, 0, 8);
    EXPECT_EQ(run(io), SRB_STATUS_SUCCESS);
}

}  // namespace
