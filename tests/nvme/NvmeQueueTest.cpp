// Registers, queues, interrupts and the command paths of the NVMe child:
// admin queue registers, queue memory and the full-queue rules, interrupt
// delivery in the three modes with the watchdog's rescue, completion entries
// the driver must not trust, the held ring, the parked vendor command, and the
// synchronous admin path's time-out with a late completion.
#include <gtest/gtest.h>

#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

HarnessOptions queueOptions(ULONG mode = ChildInterruptMsix, ULONG messages = 5, uint16_t mqes = 1023) {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.drive.mqes = mqes;
    o.interruptMode = mode;
    o.messages = messages;
    return o;
}

class NvmeQueueTest : public NvmeHarness {
protected:
    NvmeQueueTest() : NvmeHarness(queueOptions()) {}
};

// Two processor groups, StorPort's two NUMA nodes: the processor table lists every processor of
// node 0, then node 1, each with its node and group, and one I/O queue per processor follows.
hbxos::MachineConfig twoNodes() {
    hbxos::MachineConfig c = machineWith(1);
    for (uint16_t group : {0, 0, 0, 1, 1}) c.topology.push_back(hbxos::ProcessorSpec{group, 0, static_cast<uint32_t>(c.topology.size()), 0});
    return c;
}

class NumaNodes : public NvmeHarness {
protected:
    NumaNodes() : NvmeHarness(queueOptions(ChildInterruptMsix, 9), twoNodes()) {}
};

TEST_F(NumaNodes, TheProcessorTableFollowsStorPortsNodes) {
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND) << "StorPort answers the node queries during find-adapter";
    const NumaProcessorTable& t = port()->queues.numa;
    ASSERT_EQ(t.count, 5u);
    const ULONG nodes[] = {0, 0, 0, 1, 1};
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(t.entries[i].ordinal, i);
        EXPECT_EQ(t.entries[i].node, nodes[i]) << i;
        EXPECT_EQ(t.entries[i].group, nodes[i]) << i;
        EXPECT_EQ(t.nodeOf(i), nodes[i]);
    }
    EXPECT_EQ(t.nodeOf(5), 0u) << "past the table";
    ASSERT_TRUE(start());
    EXPECT_EQ(drive().ioSqCount(), 5u);
}

// Initialize copies the bus driver's message table; the core-type map then sends each processor
// to the queue whose message it takes (message i runs on processor i modulo four here).
TEST_F(NvmeQueueTest, EachProcessorUsesTheQueueWhoseMessageItTakes) {
    ASSERT_TRUE(bringUp());
    ASSERT_EQ(port()->messageAffinityStatus, ULONG{STOR_STATUS_SUCCESS});
    for (ULONG i = 0; i < port()->registers.usableMessageCount(); ++i) {
        EXPECT_EQ(port()->messageAffinity[i].Mask, KAFFINITY{1} << (i % 4)) << i;
    }
    const ULONG64 queues[] = {4, 1, 2, 3};
    for (ULONG p = 0; p < 4; ++p) EXPECT_EQ(port()->coreTypeMap.queueForProcessor(p), queues[p]) << p;
}

TEST_F(NvmeQueueTest, AdminQueueRegistersTakeTwoToFourThousandNinetySixEntries) {
    ASSERT_TRUE(bringUp());
    NvmeRegisters& regs = port()->registers;
    // Only a disabled controller takes admin queue registers.
    EXPECT_EQ(regs.setAdminSubmissionQueue(0x100000, 32), NvmeRegisters::ControllerEnabled);
    ASSERT_EQ(regs.disableController(), NvmeRegisters::Disabled) << std::hex << regs.read32(nvmereg::CSTS);
    struct Row {
        ULONG entries;
        ULONG result;
    } rows[] = {{1, NvmeRegisters::EntryCountOutOfRange},
                {4097, NvmeRegisters::EntryCountOutOfRange},
                {2, NvmeRegisters::Programmed},
                {4096, NvmeRegisters::Programmed}};
    for (const Row& r : rows) {
        EXPECT_EQ(regs.setAdminCompletionQueue(0x200000, r.entries), r.result) << r.entries;
        EXPECT_EQ(regs.setAdminSubmissionQueue(0x300000, 7), NvmeRegisters::Programmed);
        if (r.result == NvmeRegisters::Programmed) {
            ULONG aqa = regs.read32(nvmereg::AQA);
            EXPECT_EQ((aqa >> 16) & 0xFFF, r.entries - 1);
            EXPECT_EQ(aqa & 0xFFF, 6u);  // the other queue's size stays
        }
    }
    // A controller already disabled is reported so at once, CC left as it is.
    EXPECT_EQ(regs.disableController(), NvmeRegisters::Disabled);
    EXPECT_EQ(regs.pollCount, 0u);
}

TEST(NvmeQueueMemory, ThousandTwentyFourEntriesTakeNineteenAndFivePages) {
    EXPECT_EQ(NvmeSubmissionQueue::blockBytes(1024), 19u * 4096);
    EXPECT_EQ(NvmeCompletionQueue::blockBytes(1024), 5u * 4096);
    EXPECT_EQ(NvmeSubmissionQueue::blockBytes(32), 1u * 4096);
}

TEST(NvmeSubmissionQueueRules, FullByReportedHeadOrByIdentifiers) {
    std::vector<NvmeSqe> ring(8);
    std::vector<NvmeCommand*> table(8);
    NvmeSubmissionQueue sq{};
    sq.ring = ring.data();
    sq.table = table.data();
    sq.entries = 8;
    sq.restart(nullptr);
    std::vector<NvmeCommand> commands(8);
    USHORT tail = 0;
    // Tail at entries - 1 with the controller's head at 0: full.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(sq.push(&commands[i], &tail), 0u) << i;
    EXPECT_EQ(tail, 7);
    EXPECT_EQ(sq.push(&commands[7], &tail), 1u);
    // The controller fetched all seven; identifier 0 is the last free one, found after the
    // last given by wrapping. Then the ring has room but no identifier is left: full.
    sq.reportedHead = 7;
    ASSERT_EQ(sq.push(&commands[7], &tail), 0u);
    EXPECT_EQ(commands[7].primary.entry.cid(), 0);
    EXPECT_EQ(tail, 0);
    EXPECT_EQ(sq.freeSlots, 0);
    EXPECT_TRUE(sq.full());
    EXPECT_EQ(sq.push(&commands[0], &tail), 1u);
}

TEST_F(NvmeQueueTest, LostInterruptIsRescuedByTheWatchdog) {
    ASSERT_TRUE(bringUp());
    auto io = makeIo(false, 0, 8);
    drive().loseInterrupts(1);
    submit(io);
    // No interrupt: only the 500 ms watchdog finds the entry.
    EXPECT_FALSE(machine.runUntil([&] { return completed(io.srb); }, 4'000'000));
    EXPECT_TRUE(machine.runUntil([&] { return completed(io.srb); }, 6'000'000));
    EXPECT_EQ(port()->watchdog.rescues, 1u);
    EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
}

TEST_F(NvmeQueueTest, MessagesWithNothingOutstandingAreClaimedAndBeyondTheQueuesAreNot) {
    ASSERT_TRUE(bringUp());
    ULONG queues = port()->queues.cqs.count;
    EXPECT_TRUE(NvmePortMessageInterrupt(childExtension(), 2));
    EXPECT_FALSE(NvmePortMessageInterrupt(childExtension(), queues));
    machine.runUntilIdle(1'000'000);
}

TEST_F(NvmeQueueTest, AMessageDrainsItsQueueAndAPortNotServicingClaimsNone) {
    ASSERT_TRUE(bringUp());
    const ULONG queues = port()->queues.cqs.count;
    auto io = makeIo(false, 0, 8);
    drive().loseInterrupts(1);
    submit(io);
    // The entry is posted, its interrupt lost: a message for its queue drains
    // it, long before the watchdog would.
    EXPECT_FALSE(machine.runUntil([&] { return completed(io.srb); }, machine.now() + 1'000'000));
    for (ULONG i = 0; i < queues; ++i) EXPECT_TRUE(NvmePortMessageInterrupt(childExtension(), i)) << i;
    EXPECT_TRUE(machine.runUntil([&] { return completed(io.srb); }, machine.now() + 1'000'000));
    EXPECT_EQ(port()->watchdog.rescues, 0u);
    EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    // A port that is not running its queues claims no message, idle queue or not.
    const NvmePortState was = port()->state;
    for (NvmePortState s : {NvmePortState::Stopping, NvmePortState::Failed, NvmePortState::ShutDown}) {
        port()->state = s;
        EXPECT_FALSE(NvmePortMessageInterrupt(childExtension(), 1)) << stateName(s);
    }
    port()->state = was;
    machine.runUntilIdle(1'000'000);
}

class NvmeWrapTest : public NvmeHarness {
protected:
    NvmeWrapTest() : NvmeHarness(queueOptions(ChildInterruptMsix, 2, 7)) {}
};

TEST_F(NvmeWrapTest, ARingThatWrapsInOneDrainInvertsThePhaseOnce) {
    ASSERT_TRUE(bringUp());
    ASSERT_EQ(port()->queues.pairCount, 2);
    NvmeCompletionQueue* cq = port()->queues.cq(1);
    ASSERT_EQ(cq->entries, 7u);
    for (int i = 0; i < 4; ++i) {
        auto io = makeIo(false, i, 1);
        ASSERT_EQ(run(io), SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(cq->head, 4);
    EXPECT_EQ(cq->oldPhase, 0);
    // Six completions behind lost interrupts: slots 4, 5, 6, 0, 1, 2.
    drive().loseInterrupts(6);
    std::vector<Io> ios;
    for (int i = 0; i < 6; ++i) {
        ios.push_back(makeIo(false, i, 1));
        NvmeCommand* command = commandOf(ios.back().srb);
        ASSERT_EQ(port()->translator.buildPrps(ios.back().bytes, ios.back().srb), 0u);
        command->queueIndex = 1;
        port()->submitCommand(ios.back().srb);
    }
    machine.advance(100'000);
    EXPECT_TRUE(bus().completed.size() == 4u);
    port()->watchdog.stop = 1;
    port()->drainQueueLocked(1);
    EXPECT_EQ(bus().completed.size(), 10u);
    EXPECT_EQ(cq->head, 3);
    EXPECT_EQ(cq->oldPhase, 1);
    EXPECT_TRUE(drive().hostFaults().empty());
}

class NvmeLineBasedTest : public NvmeHarness {
protected:
    NvmeLineBasedTest() : NvmeHarness(queueOptions(ChildInterruptNone, 0)) {}
};

TEST_F(NvmeLineBasedTest, EntriesOnlyInAnIoQueueAreDrainedUnderTheMask) {
    ASSERT_TRUE(bringUp());
    ASSERT_EQ(port()->registers.mode, InterruptMode::LineBased);
    auto io = makeIo(false, 0, 8);
    size_t masksBefore = drive().intmsWrites().size();
    EXPECT_EQ(run(io), SRB_STATUS_SUCCESS);
    machine.runUntilIdle(1'000'000);
    ASSERT_GT(drive().intmsWrites().size(), masksBefore);
    EXPECT_EQ(drive().intmsWrites().back(), 0xFFFFFFFFu);
    EXPECT_EQ(drive().intmcWrites().back(), 0xFFFFFFFFu);
    EXPECT_EQ(drive().interruptMask(), 0u);
    // Nothing new anywhere: the line is not ours.
    EXPECT_FALSE(NvmePortInterrupt(childExtension()));
}

class NvmeMsiTest : public NvmeHarness {
protected:
    NvmeMsiTest() : NvmeHarness(queueOptions(ChildInterruptMsi, 1)) {}
};

TEST_F(NvmeMsiTest, OneMessageMasksAndUnmasksBitZeroOnly) {
    ASSERT_TRUE(bringUp());
    ASSERT_EQ(port()->registers.mode, InterruptMode::MultiMessage);
    auto io = makeIo(true, 0, 8);
    size_t before = drive().intmsWrites().size();
    EXPECT_EQ(run(io), SRB_STATUS_SUCCESS);
    machine.runUntilIdle(1'000'000);
    ASSERT_GT(drive().intmsWrites().size(), before);
    EXPECT_EQ(drive().intmsWrites().back(), 1u);
    EXPECT_EQ(drive().intmcWrites().back(), 1u);
    EXPECT_EQ(drive().interruptMask(), 0u);
}

TEST_F(NvmeQueueTest, CompletionEntriesNamingNoQueueOrNoCommandAreDropped) {
    ASSERT_TRUE(bringUp());
    port()->watchdog.stop = 1;
    NvmeCompletionQueue* cq = port()->queues.cq(1);
    struct Row {
        USHORT sqid, cid;
    } rows[] = {{40, 1}, {1, 1023}, {1, 1024}, {0xFFFF, 0}};
    for (const Row& r : rows) {
        NvmeCqe& e = cq->ring[cq->head];
        std::memset(&e, 0, sizeof e);
        e.sqid = r.sqid;
        e.cid = r.cid;
        e.status = static_cast<USHORT>(cq->oldPhase ^ 1);
        port()->drainQueueLocked(1);
    }
    EXPECT_EQ(port()->droppedCompletions, 4u);
    EXPECT_TRUE(bus().completed.empty());
    drive().clearHostFaults();  // the head moved over entries the controller never posted
}

TEST_F(NvmeQueueTest, HeldRingTakesEightWhileStoppedAndRefusesTheNinth) {
    ASSERT_TRUE(bringUp());
    port()->state = NvmePortState::Stopped;
    std::vector<Io> ios;
    for (int i = 0; i < 9; ++i) {
        ios.push_back(makeIo(false, i, 1));
        port()->submitCommand(ios.back().srb);
    }
    ASSERT_EQ(bus().completed.size(), 1u);
    EXPECT_EQ(bus().completed[0], ios[8].srb);
    EXPECT_EQ(ios[8].srb->SrbStatus & 0x3F, SRB_STATUS_NOT_POWERED);
    EXPECT_EQ(port()->heldCount, 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(port()->held[(port()->heldHead + i) % 8], ios[i].srb) << i;
    port()->state = NvmePortState::Started;
}

TEST_F(NvmeQueueTest, ASecondParkedVendorCommandIsToldBusy) {
    ASSERT_TRUE(bringUp());
    port()->watchdog.stop = 1;
    // Something outstanding on an I/O queue keeps vendor commands parked.
    hbxhw::nvme::NvmeFaultRule hold;
    hold.opcode = 0x02;
    hold.neverComplete = true;
    drive().armFault(hold);
    auto pending = makeIo(false, 0, 1);
    submit(pending);
    machine.advance(100'000);
    auto vendor = [&] {
        Io io = makeIo(false, 0, 1);
        NvmeCommand* c = commandOf(io.srb);
        c->primary.kind = NvmeCommandKindAdmin;
        c->primary.entry.cdw0 = 0xC1;
        c->management = 1;
        c->queueIndex = 0;
        return io;
    };
    auto first = vendor(), second = vendor();
    port()->submitCommand(first.srb);
    EXPECT_EQ(port()->parked, first.srb);
    port()->submitCommand(second.srb);
    EXPECT_TRUE(completed(second.srb));
    EXPECT_EQ(second.srb->SrbStatus & 0x3F, SRB_STATUS_BUSY);
    EXPECT_FALSE(completed(first.srb));
    port()->parked = nullptr;
    drive().clearFaults();
}

// A synchronous admin command waits for its completion without holding the admin queue's lock:
// halfway through a slow command the lock is free, and the command still completes.
TEST_F(NvmeQueueTest, ASynchronousWaitHoldsNoSpinLockWhileItPolls) {
    ASSERT_TRUE(bringUp());
    hbxhw::nvme::NvmeFaultRule slow;
    slow.sqid = 0;
    slow.opcode = 0x0A;
    slow.delay = 10'000'000;  // 1 s
    drive().armFault(slow);
    KSPIN_LOCK seen = ~KSPIN_LOCK(0);
    KSPIN_LOCK* lock = &port()->queues.cq(0)->lock.lock;
    machine.scheduleHardwareEvent(machine.now() + 5'000'000, [&] { seen = *lock; });
    NvmeCommandRecord rec{};
    rec.kind = NvmeCommandKindAdmin;
    rec.entry.cdw0 = 0x0A;
    rec.entry.cdw10 = 0x07;  // Number of Queues
    auto* memory = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    NvmeCommand& command = *new (memory) NvmeCommand(rec);
    NvmeCommandResult r = port()->submitAndWait(&command, nullptr);
    machine.freeBuffer(memory);
    EXPECT_EQ(r.code, NvmeResultSuccess);
    EXPECT_EQ(seen, 0u) << "the admin completion queue's lock was held during the wait";
}

TEST_F(NvmeQueueTest, SynchronousTimeOutQuarantinesTheIdentifierUntilTheLateCompletion) {
    ASSERT_TRUE(bringUp());
    port()->watchdog.stop = 1;
    UCHAR before[4096];
    std::memcpy(before, port()->identifyController_, 4096);
    hbxhw::nvme::NvmeFaultRule late;
    late.sqid = 0;
    late.opcode = 0x06;
    late.delay = 250'000'000;  // 25 s
    drive().armFault(late);
    int64_t start = machine.now();
    NvmeCommandResult r = port()->identifyController();
    EXPECT_EQ(r.code, NvmeResultTimeout);
    EXPECT_GE(machine.now() - start, NvmePort::kAdminTimeout - 200'000);  // the clock's tick
    EXPECT_LT(machine.now() - start, NvmePort::kAdminTimeout + 10'000'000);
    EXPECT_EQ(0, std::memcmp(before, port()->identifyController_, 4096));
    // The next command gets another identifier; the late entry arrives while it waits and
    // completes nothing but freeing its own quarantined identifier.
    hbxhw::nvme::NvmeFaultRule slow;
    slow.sqid = 0;
    slow.opcode = 0x09;
    slow.delay = 80'000'000;  // lands after the late identify
    drive().armFault(slow);
    ULONG sqs = 4, cqs = 4;
    NvmeCommandRecord rec{};
    rec.kind = NvmeCommandKindAdmin;
    rec.entry.cdw0 = 0x09;
    rec.entry.cdw10 = 0x0B;
    rec.entry.cdw11 = 0x1F;
    auto* memory = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    NvmeCommand& other = *new (memory) NvmeCommand(rec);
    r = port()->submitAndWait(&other, nullptr);
    machine.freeBuffer(memory);
    EXPECT_EQ(r.code, NvmeResultSuccess);
    EXPECT_EQ(port()->lateCompletions, 1u);
    EXPECT_EQ(port()->droppedCompletions, 0u);
    EXPECT_EQ(drive().feature(0x0B), 0x1Fu);
    (void)sqs;
    (void)cqs;
    // The identifier is in service again (the asynchronous event requests keep theirs).
    EXPECT_EQ(port()->queues.sq(0)->freeSlots,
              static_cast<LONG>(port()->queues.sq(0)->entries) - port()->aerHandler.outstanding);
}

TEST_F(NvmeQueueTest, SetNumberOfQueuesReturnsWhatTheControllerGranted) {
    drive_.reset();
    HarnessOptions o = queueOptions();
    o.drive.maxIoSq = 4;
    o.drive.maxIoCq = 6;
    drive_ = std::make_unique<hbxhw::nvme::NvmeController>(o.drive);
    drive_->mapBar0(slot().registerRange.RangeStart.QuadPart);
    ASSERT_EQ(findAdapter(), SP_RETURN_FOUND);
    ULONG sqs = 8, cqs = 8;
    ASSERT_TRUE(port()->setNumberOfQueues(&sqs, &cqs).ok());
    EXPECT_EQ(sqs, 4u);
    EXPECT_EQ(cqs, 6u);
}

}  // namespace
