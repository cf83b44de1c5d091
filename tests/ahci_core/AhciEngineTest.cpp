// The port command engine against a register-level HBA: command memory
// layout, slot allocation within the device's and the HBA's limits, the
// pending ring, PRDT building, the NCQ/non-NCQ issue rule, completion from the
// port interrupt, the interrupt classification and the internal commands.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "AhciEngineFixture.h"
#include "os/kernel/MachineVerifier.h"

namespace {

using namespace ahci_test;
using namespace ahcireg;

constexpr UCHAR kReadDmaExt = 0x25;
constexpr UCHAR kWriteDmaExt = 0x35;
constexpr UCHAR kReadFpdma = 0x60;
constexpr UCHAR kWriteFpdma = 0x61;
constexpr UCHAR kFlushCacheExt = 0xEA;

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(AhciCommandMemoryLayout, SlotsAndPieceFollowTheCommandSlotCount) {
    struct Case {
        uint32_t ncs;
        uint32_t slots;
        uint32_t pieceBytes;
    } cases[] = {
        {0, 8, 9216},    // one slot still gets 8 headers and 8 tables
        {7, 8, 9216},
        {8, 16, 18432},  // nine slots round up to 16
        {15, 16, 18432},
        {31, 32, 34816},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ncs);
        auto layout = AhciCommandMemoryLayout::forCapabilities(c.ncs << kCapNcsShift);
        EXPECT_EQ(layout.slots, c.slots);
        EXPECT_EQ(layout.pieceBytes, c.pieceBytes);
        EXPECT_EQ(layout.pieceBytes % 1024, 0u);
        // Every area fits and keeps the alignment the HBA needs.
        EXPECT_LE(layout.commandTablesOffset() + 1024 * layout.slots, layout.pieceBytes);
        EXPECT_EQ(layout.receivedFisOffset() % 256, 0u);
        EXPECT_EQ(layout.commandTablesOffset() % 128, 0u);
        EXPECT_EQ(layout.dataBufferOffset(), 32 * layout.slots);
        EXPECT_EQ(layout.wholeBytes(4), 2 * 4 * layout.pieceBytes + 2048);
    }
}

class AhciEngine : public AhciEngineTest {};

TEST_F(AhciEngine, ChannelSetupProgramsTheCommandListAndReceivedFisArea) {
    bringUp(0);
    auto& p = hba->port(0);
    EXPECT_EQ(p.clb, static_cast<uint32_t>(port->memory().commandListPhysical));
    EXPECT_EQ(p.fb, static_cast<uint32_t>(port->memory().receivedFisPhysical));
    EXPECT_EQ(p.ie, port->interruptMaskValue());
    EXPECT_EQ(port->interruptMaskValue(), 0x7D00000Bu);
}

TEST_F(AhciEngine, AnEngineThatWillNotStopFailsThePort) {
    hba->port(0).cmd = kCmdSt | kCmdCr | kCmdFre | kCmdFr;
    hba->port(0).stuckRunning = true;
    AhciPortBinding binding{hba->abar(), capValue, adapter, &startIoLock, false, false};
    port->initialize(0, binding,
                     AhciPortMemory::carve(static_cast<UCHAR*>(piece), machine.physicalAddress(piece), layout));
    EXPECT_FALSE(port->channelSetup());
    EXPECT_EQ(port->mode(), AhciPortMode::Failed);
    EXPECT_EQ(hba->port(0).clb, 0u);  // no DMA address is ever given to it
}

TEST_F(AhciEngine, WrittenDataReadsBackAndANonQueuedReadReportsTheBytesMoved) {
    bringUp(0);
    Request* w = request(kWriteFpdma, 8, 16);
    for (uint32_t i = 0; i < w->bytes; ++i) w->data[i] = static_cast<uint8_t>(i * 7 + 3);
    port->queueRequest(&w->srb);
    hba->finishAll(0);
    interrupt();
    ASSERT_NE(completionOf(w), nullptr);
    EXPECT_EQ(completionOf(w)->srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(w->srb.DataTransferLength, w->bytes);  // a queued command keeps its length

    // A read of 16 sectors into a 20-sector buffer: the HBA moves 16, and that is reported.
    Request* r = request(kReadDmaExt, 8, 16, splitAtPages(20 * 512));
    port->queueRequest(&r->srb);
    hba->finishAll(0);
    interrupt();
    ASSERT_NE(completionOf(r), nullptr);
    EXPECT_EQ(r->srb.DataTransferLength, 16u * 512);
    EXPECT_EQ(std::memcmp(r->data, w->data, w->bytes), 0);
}

TEST_F(AhciEngine, PrdtEntriesFollowTheScatterGatherListAndAnOddLastElementLosesItsOddByte) {
    bringUp(0);
    Request* r = request(kReadDmaExt, 0, 3, {512, 1024, 15});
    port->queueRequest(&r->srb);
    ASSERT_EQ(hba->port(0).issueOrder.size(), 1u);
    uint32_t slot = hba->port(0).issueOrder[0];
    const uint8_t* table = port->memory().commandTables + 1024 * slot;
    const uint32_t expected[] = {511, 1023, 13};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(get32(table + 0x80 + 16 * i), static_cast<uint32_t>(r->sg()->List[i].PhysicalAddress.QuadPart));
        EXPECT_EQ(get32(table + 0x80 + 16 * i + 12), expected[i]);
    }
    const uint8_t* header = port->memory().commandList + 32 * slot;
    EXPECT_EQ(get32(header + 8), static_cast<uint32_t>(port->memory().commandTablesPhysical + 1024 * slot));
    EXPECT_EQ(std::memcmp(table, r->ext.commandFis, 20), 0);
}

TEST_F(AhciEngine, AListTheCommandTableCannotHoldIsRefusedBeforeIssue) {
    bringUp(0);
    // 54 elements: the 54th would have no room in the command table.
    Request* big = request(kReadFpdma, 0, 54, std::vector<uint32_t>(54, 512));
    port->queueRequest(&big->srb);
    EXPECT_EQ(big->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(hba->port(0).ciWrites.empty());
    EXPECT_EQ(port->outstandingCount(), 0u);

    // An odd length before the last element would shift every byte after it.
    Request* odd = request(kReadFpdma, 0, 2, {511, 513});
    port->queueRequest(&odd->srb);
    EXPECT_EQ(odd->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(hba->port(0).ciWrites.empty());

    // Exactly 53 is carried whole.
    Request* full = request(kReadFpdma, 0, 53, std::vector<uint32_t>(53, 512));
    for (uint32_t i = 0; i < 53 * 512; ++i) hba->port(0).disk[i] = static_cast<uint8_t>(i / 512 + 1);
    port->queueRequest(&full->srb);
    EXPECT_EQ(full->srb.SrbStatus, SRB_STATUS_PENDING);
    hba->finishAll(0);
    interrupt();
    ASSERT_NE(completionOf(full), nullptr);
    EXPECT_EQ(full->data[52 * 512], 53);
}

TEST_F(AhciEngine, QueuedCommandsCarryTheirSlotAsTagAndSactIsWrittenBeforeCi) {
    bringUp(0);
    Request* a = request(kReadFpdma, 0, 1);
    Request* b = request(kReadFpdma, 1, 1);
    port->queueRequest(&a->srb);
    port->queueRequest(&b->srb);
    auto& p = hba->port(0);
    ASSERT_EQ(p.issueOrder.size(), 2u);
    EXPECT_TRUE(port->inNcqMode());
    ASSERT_EQ(p.writeOrder.size(), 4u);
    EXPECT_EQ(std::string(p.writeOrder.begin(), p.writeOrder.end()), "SCSC");
    for (uint32_t slot : p.issueOrder) {
        EXPECT_EQ(port->memory().commandTables[1024 * slot + kFisCount], slot << 3);
    }
}

struct SlotLimitCase {
    uint32_t ncs;
    ULONG depthLessOne;
    uint32_t expectSlots;
};

class AhciSlotLimit : public AhciEngineTest, public ::testing::WithParamInterface<SlotLimitCase> {
protected:
    AhciSlotLimit() : AhciEngineTest(kCapS64A | kCapSncq | GetParam().ncs << kCapNcsShift) {}
};

TEST_P(AhciSlotLimit, SlotsBeyondTheDeviceDepthAndTheHbaLimitAreNeverUsed) {
    const auto& c = GetParam();
    bringUp(0, c.depthLessOne);
    std::vector<Request*> all;
    for (int i = 0; i < 40; ++i) {
        all.push_back(request(kReadFpdma, static_cast<uint64_t>(i), 1));
        port->queueRequest(&all.back()->srb);
    }
    uint32_t used = 0;
    for (uint32_t s : hba->port(0).issueOrder) used |= 1u << s;
    uint32_t expectMask = c.expectSlots == 32 ? 0xFFFFFFFFu : (1u << c.expectSlots) - 1;
    EXPECT_EQ(used, expectMask);
    EXPECT_EQ(port->ringCount(), 40u - c.expectSlots);

    // Every ringed request moves into a slot as slots finish, and all complete.
    for (int round = 0; round < 40 && completions().size() < 40; ++round) {
        hba->finishAll(0);
        interrupt();
    }
    EXPECT_EQ(completions().size(), 40u);
    for (uint32_t s : hba->port(0).issueOrder) EXPECT_LT(s, c.expectSlots);
}

INSTANTIATE_TEST_SUITE_P(Limits, AhciSlotLimit,
                         ::testing::Values(SlotLimitCase{31, 0, 1},    // queue depth 1: slot 0 only
                                           SlotLimitCase{7, 31, 8},    // CAP.NCS 7 whatever the device says
                                           SlotLimitCase{31, 31, 32},  // the full 32
                                           SlotLimitCase{0, 31, 1}));

TEST_F(AhciEngine, TheRingHoldsSixtyThreeRequestsAndTheNextOneIsBusy) {
    bringUp(0);
    port->setAttachedDevice(nullptr);  // nothing attached: every request waits on the ring
    for (int i = 0; i < 63; ++i) {
        Request* r = request(kReadFpdma, 0, 1);
        port->queueRequest(&r->srb);
        ASSERT_EQ(r->srb.SrbStatus, SRB_STATUS_PENDING) << i;
    }
    Request* extra = request(kReadFpdma, 0, 1);
    port->queueRequest(&extra->srb);
    EXPECT_EQ(extra->srb.SrbStatus, SRB_STATUS_BUSY);
    EXPECT_EQ(port->ringCount(), 63u);
    EXPECT_EQ(port->outstandingCount(), 63u);

    // Failing everything completes each ringed request once, oldest first.
    port->failAllRequests(SRB_STATUS_BUS_RESET);
    ASSERT_EQ(completions().size(), 63u);
    EXPECT_EQ(completions()[0].srb, &requests[0]->srb);
    for (const auto& c : completions()) EXPECT_EQ(c.srbStatus, SRB_STATUS_NO_DEVICE);  // no device answers NO_DEVICE
    EXPECT_EQ(port->outstandingCount(), 0u);
}

TEST_F(AhciEngine, ANonQueuedCommandBehindQueuedOnesWaitsAndQueuedOnesAfterItWaitToo) {
    bringUp(0);
    Request* q1 = request(kReadFpdma, 0, 1);
    Request* q2 = request(kReadFpdma, 1, 1);
    Request* flush = request(kFlushCacheExt, 0, 0);
    Request* q3 = request(kReadFpdma, 2, 1);
    for (Request* r : {q1, q2, flush, q3}) port->queueRequest(&r->srb);
    auto& p = hba->port(0);
    EXPECT_EQ(p.issueOrder.size(), 2u);  // only the two queued reads went out
    EXPECT_NE(port->pendingNonNcqMask(), 0u);
    EXPECT_NE(port->pendingNcqMask(), 0u);

    // One of the two finishes: still nothing new, the queue drains first.
    hba->finish(0, p.issueOrder[0]);
    interrupt();
    EXPECT_EQ(p.issueOrder.size(), 2u);

    hba->finish(0, p.issueOrder[1]);
    interrupt();
    ASSERT_EQ(p.issueOrder.size(), 3u);
    EXPECT_FALSE(port->inNcqMode());
    EXPECT_EQ(p.sact, 0u);
    EXPECT_EQ(p.lastFis.size(), 20u);
    uint32_t flushSlot = p.issueOrder[2];
    EXPECT_EQ(p.ci, 1u << flushSlot);  // the flush runs alone

    hba->finish(0, flushSlot);
    interrupt();
    ASSERT_EQ(p.issueOrder.size(), 4u);
    EXPECT_TRUE(port->inNcqMode());
    hba->finishAll(0);
    interrupt();
    ASSERT_EQ(completions().size(), 4u);
    EXPECT_EQ(completions()[2].srb, &flush->srb);
    EXPECT_EQ(completions()[3].srb, &q3->srb);
}

TEST_F(AhciEngine, ASynchronizeCacheCompletionClearsTheWriteCacheDirtyMark) {
    bringUp(0);
    port->markWriteCacheDirty();
    Request* w = request(kWriteFpdma, 0, 1);
    port->queueRequest(&w->srb);
    hba->finishAll(0);
    interrupt();
    EXPECT_TRUE(port->writeCacheDirty());
    Request* flush = request(kFlushCacheExt, 0, 0);
    port->queueRequest(&flush->srb);
    hba->finishAll(0);
    interrupt();
    EXPECT_FALSE(port->writeCacheDirty());
}

// A write that starts while a flush is outstanding is not covered by it: the
// flush's completion must leave the cache dirty, or the next SYNCHRONIZE CACHE
// would be answered at once and the write lost on power failure.
TEST_F(AhciEngine, AWriteStartedWhileAFlushIsOutstandingKeepsTheCacheDirtyAfterIt) {
    bringUp(0);
    Request* a = request(kWriteFpdma, 0, 1);
    port->queueRequest(&a->srb);
    hba->finishAll(0);
    interrupt();
    Request* s1 = request(kFlushCacheExt, 0, 0);
    port->queueRequest(&s1->srb);
    Request* b = request(kWriteFpdma, 8, 1);
    port->queueRequest(&b->srb);
    EXPECT_NE(port->pendingNcqMask(), 0u) << "B waits behind the flush";
    hba->finishAll(0);
    interrupt();
    ASSERT_GE(completions().size(), 2u);
    EXPECT_EQ(completions()[1].srb, &s1->srb);
    EXPECT_TRUE(port->writeCacheDirty()) << "B started after S1";
    hba->finishAll(0);
    interrupt();
    EXPECT_TRUE(port->writeCacheDirty());
    Request* s2 = request(kFlushCacheExt, 0, 0);
    port->queueRequest(&s2->srb);
    hba->finishAll(0);
    interrupt();
    EXPECT_FALSE(port->writeCacheDirty());
}

TEST_F(AhciEngine, ATaskFileErrorOnOneQueuedCommandLeavesTheOthersToRecovery) {
    bringUp(0);
    Request* a = request(kReadFpdma, 0, 1);
    Request* b = request(kReadFpdma, 1, 1);
    Request* c = request(kReadFpdma, 2, 1);
    for (Request* r : {a, b, c}) port->queueRequest(&r->srb);
    auto& p = hba->port(0);
    uint32_t slotA = p.issueOrder[0], slotB = p.issueOrder[1], slotC = p.issueOrder[2];
    hba->finish(0, slotA);
    hba->failTaskFile(0, 0x40);  // uncorrectable data on b
    interrupt();

    // a finished before the error and is handed up; b and c wait for recovery.
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_EQ(completions()[0].srb, &a->srb);
    ASSERT_EQ(steps.recoveries.size(), 1u);
    EXPECT_FALSE(steps.recoveries[0]);
    EXPECT_EQ(port->mode(), AhciPortMode::FatalErrorRecovery);
    EXPECT_EQ(p.ie, 0u);

    // What recovery does with the engine once the NCQ error log names b: stop the
    // engine (the slots keep their requests), fail the tagged one, re-issue the rest.
    port->writePxCmd(p.cmd & ~kCmdSt);
    EXPECT_EQ(port->outstandingMask(), 0u);
    ASSERT_EQ(port->slotRequest(static_cast<UCHAR>(slotB)), &b->srb);
    port->write(PxCMD, kCmdFre | kCmdSt);
    p.tfd = 0x50;
    SCSI_REQUEST_BLOCK* failed = port->takeSlotRequest(static_cast<UCHAR>(slotB));
    EXPECT_EQ(port->takeSlotRequest(static_cast<UCHAR>(slotB)), nullptr);  // handed out once
    failed->SrbStatus = SRB_STATUS_ERROR;
    port->completeSlot(failed, static_cast<UCHAR>(slotB), 0x51, 0x40);
    EXPECT_TRUE(port->startCommand(&c->srb, static_cast<UCHAR>(slotC)));
    port->enableInterrupts();
    hba->finishAll(0);
    interrupt();
    ASSERT_EQ(completions().size(), 3u);
    EXPECT_EQ(completionOf(b)->srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(completionOf(b)->ataError, 0x40);
    EXPECT_EQ(completionOf(c)->srbStatus, SRB_STATUS_SUCCESS);
}

struct InterruptCase {
    const char* name;
    uint32_t portKind;  // PxCMD bits that choose the port's interrupt mask
    uint32_t bits;
    bool restart;
    bool recovery;
    bool linkChange;
};

TEST_F(AhciEngine, PortInterruptsAreClassifiedIntoRestartRecoveryAndLinkChange) {
    const InterruptCase cases[] = {
        {"IFS", 0, kIsIfs, true, false, false},
        {"HBFS", 0, kIsHbfs, true, false, false},
        {"CPDS", kCmdCpd, kIsCpds, true, false, false},
        {"OFS", 0, kIsOfs, true, false, false},
        {"TFES", 0, kIsTfes, false, true, false},
        {"PCS", kCmdHpcp, kIsPcs, false, false, true},
        {"PRCS", kCmdHpcp, kIsPrcs, false, false, true},
        {"DHRS", 0, kIsDhrs, false, false, false},
        // Without asynchronous signal recovery an internal port does not take PCS.
        {"masked PCS", 0, kIsPcs, false, false, false},
        {"masked UFS", 0, kIsUfs, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hba->port(0).cmd = c.portKind;
        bringUp(0);
        steps.enumerations.clear();
        steps.recoveries.clear();
        hba->raise(0, c.bits);
        interrupt();
        EXPECT_EQ(steps.enumerations.size(), c.restart ? 1u : 0u);
        EXPECT_EQ(steps.recoveries.size(), c.recovery ? 1u : 0u);
        EXPECT_EQ(port->linkChangePending(), c.linkChange);
        EXPECT_EQ(hba->port(0).is, 0u);  // acknowledged
        if (!c.restart && !c.recovery && !c.linkChange) {
            EXPECT_EQ(hba->port(0).ie, port->interruptMaskValue());  // unmasked again
        }
        if (c.linkChange) {
            EXPECT_EQ(port->mode(), AhciPortMode::NotReady);
            // A second link change before the debounce expires is ignored.
            hba->raise(0, kIsPcs);
            interrupt();
            EXPECT_TRUE(port->linkChangePending());
            port->onLinkDebounce();
            EXPECT_FALSE(port->linkChangePending());
            EXPECT_EQ(port->deviceChangeCount(), 1u);
            EXPECT_EQ(steps.enumerations.size(), 1u);
        }
        if (c.bits == kIsIfs) {
            EXPECT_EQ(port->fatalInterfaceErrorCount(), 1u);
        }
    }
}

TEST_F(AhciEngine, InterruptMaskFollowsThePortKind) {
    struct Case {
        uint32_t cmd;
        bool asr;
        uint32_t mask;
    } cases[] = {
        {0, false, 0x7D00000B},
        {0, true, 0x7D00004B},
        {kCmdCpd, false, 0xFD00000B},
        {kCmdCpd, true, 0xFD00004B},
        {kCmdHpcp, false, 0x7D40004B},
        {kCmdEsp, true, 0x7D40004B},
        {kCmdMpsp, true, 0x7D0000CB},  // CAP.SMPS is set below
        {kCmdMpsp, false, 0x7D00008B},
        {kCmdPma, false, 0x7D80000B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        AhciPortBinding binding{hba->abar(), capValue | kCapSmps, adapter, &startIoLock, false, c.asr};
        port->initialize(0, binding,
                         AhciPortMemory::carve(static_cast<UCHAR*>(piece), machine.physicalAddress(piece), layout));
        hba->port(0).cmd = c.cmd;
        port->enableInterrupts();
        EXPECT_EQ(hba->port(0).ie, c.mask);
    }
}

TEST_F(AhciEngine, IdentifyRunsInSlotZeroAndItsDataLandsInThePortBuffer) {
    bringUp(0);
    ASSERT_TRUE(port->sendIdentify());
    EXPECT_EQ(hba->port(0).ci, 1u);
    hba->finish(0, 0);
    ULONG status = 0;
    EXPECT_EQ(port->pollInternalCommand(&status), 0);
    EXPECT_EQ(hba->port(0).lastFis[2], 0xEC);
    uint32_t sectors = get32(port->memory().dataBuffer + 120);
    EXPECT_EQ(sectors, hba->port(0).disk.size() / 512);

    // A failing internal command answers its error bits.
    ASSERT_TRUE(port->sendReadLogExt(0x10, 0));
    hba->failTaskFile(0, 0x04);
    EXPECT_EQ(port->pollInternalCommand(&status), static_cast<LONG>(kIsTfes));
    EXPECT_EQ(hba->port(0).lastFis.size(), 20u);

    // Nothing attached: no internal command is sent.
    port->setAttachedDevice(nullptr);
    EXPECT_FALSE(port->sendIdleImmediate(false));
}

TEST_F(AhciEngine, UnderLoadEveryRequestCompletesExactlyOnceAcrossAnEngineReset) {
    bringUp(0);
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    const UCHAR kinds[] = {kReadFpdma, kWriteFpdma, kReadDmaExt, kWriteDmaExt, kFlushCacheExt};
    size_t busy = 0;
    auto& hw = hba->port(0);
    for (int round = 0; round < 400; ++round) {
        for (uint32_t n = next() % 6; n > 0; --n) {
            UCHAR kind = kinds[next() % 5];
            Request* r = request(kind, next() % 56, kind == kFlushCacheExt ? 0 : 1 + next() % 8);
            port->queueRequest(&r->srb);
            if (r->srb.SrbStatus == SRB_STATUS_BUSY) ++busy;
        }
        // The device finishes some of what it holds, in its own order.
        for (uint32_t slot = 0; slot < 32; ++slot) {
            if (((hw.ci | hw.sact) >> slot & 1) && next() % 3 == 0) hba->finish(0, slot);
        }
        interrupt();
        if (round == 200) {
            // What a COMRESET does to the engine: stop it, fail everything, start again.
            port->writePxCmd(hw.cmd & ~kCmdSt);
            port->failAllRequests(SRB_STATUS_BUS_RESET);
            EXPECT_EQ(port->outstandingCount(), 0u);
            port->write(PxCMD, kCmdFre | kCmdSt);
        }
    }
    for (int round = 0; round < 200 && port->outstandingCount() != 0; ++round) {
        hba->finishAll(0);
        interrupt();
    }
    EXPECT_EQ(port->outstandingCount(), 0u);
    std::map<SCSI_REQUEST_BLOCK*, int> seen;
    size_t reset = 0;
    for (const auto& c : completions()) {
        ++seen[c.srb];
        EXPECT_TRUE(c.srbStatus == SRB_STATUS_SUCCESS || c.srbStatus == SRB_STATUS_BUS_RESET);
        if (c.srbStatus == SRB_STATUS_BUS_RESET) ++reset;
    }
    for (const auto& [srb, count] : seen) EXPECT_EQ(count, 1);
    EXPECT_EQ(completions().size() + busy, requests.size());
    EXPECT_GT(reset, 0u);
}

// Waiting for the port to have nothing outstanding: a thread sleeps between its
// looks for up to 2 s; raised, the answer is the port's state at once, without
// holding the processor for a request that may take seconds.
struct IdleWaitCase {
    const char* name;
    bool raised;
    bool finishes;  // the request ends 5 ms into the wait
    bool idle;
    int64_t atLeastMs;  // what the wait may take, in simulated time
    int64_t atMostMs;
};

class IdleWait : public AhciEngine, public ::testing::WithParamInterface<IdleWaitCase> {};

TEST_P(IdleWait, AWaitForIdleEndsInTimeWithoutStallingTheProcessor) {
    const IdleWaitCase& c = GetParam();
    hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
    bringUp(0);
    Request* r = request(kReadDmaExt, 8, 1);
    port->queueRequest(&r->srb);
    ASSERT_EQ(port->outstandingCount(), 1u);
    bool done = false;
    bool idle = false;
    int64_t began = 0;
    int64_t ended = 0;
    auto wait = [&] {
        began = machine.now();
        idle = port->waitForIdle();
        ended = machine.now();
        done = true;
    };
    if (c.raised) {
        machine.queueDpc(0, wait);
    } else {
        machine.startThread(wait, "idle wait");
    }
    if (c.finishes) {
        machine.runUntil([&] { return done; }, 5 * 10000);
        hba->finishAll(0);
        interrupt();
    }
    ASSERT_TRUE(machine.runUntil([&] { return done; }, 10 * 10'000'000LL));
    EXPECT_EQ(idle, c.idle);
    EXPECT_GE(ended - began, c.atLeastMs * 10000);
    EXPECT_LE(ended - began, c.atMostMs * 10000);
    for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    machine.clearViolations();
}

INSTANTIATE_TEST_SUITE_P(Levels, IdleWait,
                         ::testing::Values(IdleWaitCase{"RaisedAnswersAtOnce", true, false, false, 0, 1},
                                           IdleWaitCase{"PassiveSeesTheEnd", false, true, true, 4, 10},
                                           IdleWaitCase{"PassiveGivesUpAfterTwoSeconds", false, false, false, 1990,
                                                        2100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
