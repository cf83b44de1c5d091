// Reset requests of the NVMe child: RESET_BUS, RESET_DEVICE and
// RESET_LOGICAL_UNIT restart the controller in the reset work item and complete
// when it runs again; what was on the controller completes once (aborted), and
// a reset that meets another transition, or the adapter's own bus reset, never
// completes a request twice.
#include <gtest/gtest.h>

#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

HarnessOptions resetOptions() {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.messages = 3;
    return o;
}

class ResetHarness : public NvmeHarness {
protected:
    ResetHarness() : NvmeHarness(resetOptions()) {}
    ~ResetHarness() override {
        // The port's teardown writes CC after this fixture's members are gone.
        if (drive_) drive().setCcObserver(nullptr);
        for (SCSI_REQUEST_BLOCK* srb : owned_) {
            machine.freeBuffer(srb->SrbExtension);
            machine.freeBuffer(srb);
        }
    }

    // A reset SRB as the bus driver hands it down: build-I/O, then start-I/O.
    SCSI_REQUEST_BLOCK* sendReset(UCHAR function) {
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof *srb);
        srb->Length = sizeof *srb;
        srb->Function = function;
        srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
        owned_.push_back(srb);
        if (NvmePortBuildIo(childExtension(), srb)) NvmePortStartIo(childExtension(), srb);
        return srb;
    }
    size_t completionsOf(SCSI_REQUEST_BLOCK* srb) const {
        return static_cast<size_t>(std::count(bus().completed.begin(), bus().completed.end(), srb));
    }
    // Controller enables the driver wrote (CC.EN 0 -> 1).
    unsigned enables() const { return enables_; }
    void countEnables() {
        drive().setCcObserver([this](uint32_t cc) {
            if ((cc & 1) && !(lastCc_ & 1)) ++enables_;
            lastCc_ = cc;
        });
    }

    std::vector<SCSI_REQUEST_BLOCK*> owned_;
    int busReset_ = -1;  // what the adapter's bus reset answered; -1 before it ran
    bool busResetQueued_ = false;
    unsigned enables_ = 0;
    uint32_t lastCc_ = 1;
};

struct ResetRow {
    const char* name;
    UCHAR function;
};

class ResetRequest : public ResetHarness, public ::testing::WithParamInterface<ResetRow> {};

TEST_P(ResetRequest, RestartsTheControllerAndCompletesOnceWithWhatWasInFlight) {
    ASSERT_TRUE(bringUp());
    std::vector<Io> ios = readsInFlight(3);
    ASSERT_EQ(drive().outstanding(), 3u);
    countEnables();

    SCSI_REQUEST_BLOCK* reset = sendReset(GetParam().function);
    ASSERT_TRUE(machine.runUntil([&] { return completionsOf(reset) != 0; }, 600'000'000LL));
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(completionsOf(reset), 1u);
    EXPECT_EQ(reset->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
    EXPECT_EQ(enables(), 1u) << "the controller was disabled and enabled again";
    EXPECT_EQ(port()->state, NvmePortState::Started);
    EXPECT_EQ(port()->transitionBusy, 0);
    for (const Io& io : ios) {
        EXPECT_EQ(completions(io), 1u);
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_ABORTED);
    }
    // It carries data again.
    drive().clearFaults();
    drive().setCcObserver(nullptr);
    auto write = makeIo(true, 4096, 8);
    std::memset(write.data, 0x5C, write.bytes);
    EXPECT_EQ(run(write), SRB_STATUS_SUCCESS);
    auto read = makeIo(false, 4096, 8);
    EXPECT_EQ(run(read), SRB_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(read.data, write.data, read.bytes));
    EXPECT_TRUE(drive().hostFaults().empty()) << drive().hostFaults().front();
}

INSTANTIATE_TEST_SUITE_P(Table, ResetRequest,
                         ::testing::Values(ResetRow{"Bus", SRB_FUNCTION_RESET_BUS},
                                           ResetRow{"Device", SRB_FUNCTION_RESET_DEVICE},
                                           ResetRow{"LogicalUnit", SRB_FUNCTION_RESET_LOGICAL_UNIT}),
                         [](const auto& info) { return std::string(info.param.name); });

using ResetTest = ResetHarness;

TEST_F(ResetTest, AResetWhileAnotherTransitionOwnsTheControllerFailsWithoutTouchingIt) {
    ASSERT_TRUE(bringUp());
    countEnables();
    const uint64_t writes = drive().history().size();
    port()->transitionBusy = 1;
    SCSI_REQUEST_BLOCK* reset = sendReset(SRB_FUNCTION_RESET_DEVICE);
    EXPECT_EQ(completionsOf(reset), 1u) << "answered at once";
    EXPECT_EQ(reset->SrbStatus & 0x3F, SRB_STATUS_ERROR);
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(completionsOf(reset), 1u);
    EXPECT_EQ(enables(), 0u);
    EXPECT_EQ(drive().history().size(), writes) << "no command reached the drive";
    port()->transitionBusy = 0;
}

// The adapter's bus reset while a reset request is being served answers that request (bus
// reset) or finds it not yet taken; either way it completes once and the controller is
// given back.
TEST_F(ResetTest, ABusResetMeetingAResetRequestCompletesItOnce) {
    ASSERT_TRUE(bringUp());
    drive().setCcObserver([this](uint32_t cc) {
        if ((cc & 1) != 0 || busResetQueued_) return;
        busResetQueued_ = true;
        machine.queueDpc(1, [this] { busReset_ = NvmePortResetBus(childExtension(), 0); });
    });
    SCSI_REQUEST_BLOCK* reset = sendReset(SRB_FUNCTION_RESET_DEVICE);
    const int& busReset = busReset_;
    ASSERT_TRUE(machine.runUntil([&] { return completionsOf(reset) != 0 && busReset >= 0; }, 600'000'000LL));
    machine.runUntilIdle(100'000'000);
    drive().setCcObserver(nullptr);
    EXPECT_EQ(completionsOf(reset), 1u);
    const UCHAR status = reset->SrbStatus & 0x3F;
    if (status == SRB_STATUS_BUS_RESET) {
        EXPECT_EQ(busReset, 0) << "the bus reset answered the request and left the restart to it";
    } else {
        EXPECT_EQ(status, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(port()->transitionBusy, 0);
    EXPECT_EQ(port()->resetSlot, nullptr);
}

// The adapter's bus reset and the held-reset timer arrive at DISPATCH_LEVEL: they leave the
// restart, with its waits on the controller, to the reset work item and return at once.
TEST_F(ResetTest, ABusResetAtDispatchLevelRestartsTheControllerInTheWorkItem) {
    ASSERT_TRUE(bringUp());
    std::vector<Io> ios = readsInFlight(2);
    countEnables();
    int answered = -1;
    unsigned enablesInTheDpc = 0;
    machine.queueDpc(1, [&] {
        answered = NvmePortResetBus(childExtension(), 0);
        enablesInTheDpc = enables();
    });
    ASSERT_TRUE(machine.runUntil([&] { return answered >= 0; }, 10'000'000));
    EXPECT_EQ(answered, 1) << "the restart was queued";
    EXPECT_EQ(enablesInTheDpc, 0u) << "the controller was restarted inside the DPC";
    ASSERT_TRUE(machine.runUntil([&] { return port()->transitionBusy == 0; }, 600'000'000LL));
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(enables(), 1u);
    EXPECT_EQ(port()->state, NvmePortState::Started);
    for (const Io& io : ios) EXPECT_EQ(completions(io), 1u);
    drive().clearFaults();
    drive().setCcObserver(nullptr);
    auto read = makeIo(false, 0, 8);
    EXPECT_EQ(run(read), SRB_STATUS_SUCCESS);
}

}  // namespace
