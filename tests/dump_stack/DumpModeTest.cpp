// The machine while the dump stack writes: only the dump stack's thread and the
// devices run, and a lock, DPC, timer, wait or thread the dump instance asks for
// stops the machine. StorPort's adapter in a dump mode polls: a request is
// built, started and completed through HwInterrupt with the devices given time
// between polls; a BUSY answer is sent again; a request that never ends is
// taken back after the limit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "nt/dump.h"
#include "nt/kernel.h"
#include "nt/miniport.h"
#include "nt/scsi.h"
#include "os/storport/StorPort.h"
#include "tests/os/MachineFixture.h"

using hbxos::StorPort;
using hbxos::StorPortAdapter;

namespace {

// The three callbacks are empty because the cases below only need something valid to pass: what is
// tested is the call that asks for the DPC, timer or thread, not what it would run.
void noDpc(KDPC*, PVOID, PVOID, PVOID) {}
void noTimer(PVOID) {}
void noThread(PVOID) {}

TEST(DumpModeTest, WhatTheDumpInstanceMayNotUseStopsTheMachine) {
    struct Case {
        const char* routine;
        std::function<void(hbxos::Machine&)> call;
    } cases[] = {
        {"KeAcquireSpinLockRaiseToDpc",
         [](hbxos::Machine&) {
             // The acquire is the argument of the release, so it runs first and its old IRQL goes
             // straight back. In a dump it is the acquire that stops the machine, which is why the
             // case carries that routine's name.
             KSPIN_LOCK lock = 0;
             KeReleaseSpinLock(&lock, KeAcquireSpinLockRaiseToDpc(&lock));
         }},
        {"KeInsertQueueDpc",
         [](hbxos::Machine&) {
             KDPC dpc{};
             KeInitializeDpc(&dpc, noDpc, nullptr);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
         }},
        {"KeWaitForSingleObject",
         [](hbxos::Machine&) {
             KEVENT event{};
             KeInitializeEvent(&event, NotificationEvent, 0);
             LARGE_INTEGER timeout;
             // A negative due time is relative and counts 100 ns units, so this is 1 ms. Nothing
             // signals the event; outside a dump only the timeout could end the wait.
             timeout.QuadPart = -10'000;
             KeWaitForSingleObject(&event, Executive, KernelMode, 0, &timeout);
         }},
        {"RequestTimerCall",
         [](hbxos::Machine& m) { StorPortNotification(RequestTimerCall, m.createAdapter(64), noTimer, 1000u); }},
        {"PsCreateSystemThread",
         [](hbxos::Machine&) {
             HANDLE handle = nullptr;
             PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, noThread, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.routine);
        // Each case has its own machine, since a stop ends the machine for good and a violation
        // left by one case could satisfy the checks of the next.
        hbxos::Machine m;
        // Before the stop the routine is an ordinary one.
        if (std::string(c.routine) == "KeAcquireSpinLockRaiseToDpc") {
            EXPECT_TRUE(m.runGuarded([&] { c.call(m); }));
        }
        m.beginDump();
        EXPECT_FALSE(m.runGuarded([&] { c.call(m); }));
        ASSERT_FALSE(m.violations().empty());
        EXPECT_EQ(m.violations().back().kind, "dump");
        // The kind alone would match any stop in a dump. The routine's name in the message shows
        // that this call caused it, and not something else the case does on the way, such as
        // creating an adapter.
        EXPECT_NE(m.violations().back().message.find(c.routine), std::string::npos) << m.violations().back().message;
    }
}

// The thread is started before the dump begins; the device event, the DPC and the interrupt are
// asked for afterwards. One stall then offers time to all four, and only the device event may take
// it.
TEST(DumpModeTest, OnlyTheDevicesRunWhileTheDumpStackWaits) {
    hbxos::Machine m;
    bool device = false, thread = false, dpc = false, isr = false;
    m.startThread([&] { thread = true; }, "normal instance");
    m.beginDump();
    // Machine time counts 100 ns units, so the event is due after 50 us. The stall below lasts 100
    // us, or 1000 units, which puts the event well inside it.
    m.scheduleHardwareEvent(m.now() + 500, [&] { device = true; });
    m.queueDpc(1, [&] { dpc = true; });
    m.interrupt(1, 8, [&] { isr = true; });
    ASSERT_TRUE(m.runGuarded([] { KeStallExecutionProcessor(100); }));
    EXPECT_TRUE(device) << "a device's event runs inside the dump stack's stall";
    EXPECT_FALSE(thread) << "no other activity is switched to";
    EXPECT_FALSE(dpc);
    EXPECT_FALSE(isr) << "interrupts are off";
    EXPECT_TRUE(m.violations().empty());
}

// A device that finishes a started request 50 us later; HwInterrupt completes what finished.
struct PolledDouble {
    void* ext = nullptr;
    // The single request in flight, or null. There is one slot, so a second start before the first
    // has ended would replace it.
    SCSI_REQUEST_BLOCK* started = nullptr;
    // Raised by the device's event and read by the interrupt routine; startIo lowers it for each
    // request it accepts.
    bool finished = false;
    unsigned busyAnswers = 0;  // BUSY answers still to give
    bool never = false;        // the device never finishes
    unsigned builds = 0, starts = 0, interrupts = 0;
    bool passiveOffered = true;
    bool interruptConnected = false;
};
// The miniport's callbacks are plain functions without a test context, so they reach the running
// test's double through this pointer. The fixture sets it before it registers the callbacks and
// clears it at the end.
PolledDouble* g;

BOOLEAN passive(PVOID) { return 1; }

ULONG findAdapter(PVOID ext, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    g->ext = ext;
    EXPECT_EQ(config->DumpMode, DUMP_MODE_CRASH);
    EXPECT_NE(config->DumpRegion.VirtualBase, nullptr);
    return SP_RETURN_FOUND;
}
BOOLEAN initialize(PVOID ext) {
    // Starts as 1 so that a port layer which left the answer unwritten would count as having
    // offered passive initialisation; the test passes only if a 0 is written back.
    BOOLEAN enabled = 1;
    StorPortNotification(EnablePassiveInitialization, ext, passive, &enabled);
    g->passiveOffered = enabled != 0;
    return 1;
}
BOOLEAN buildIo(PVOID, SCSI_REQUEST_BLOCK*) {
    ++g->builds;
    return 1;
}
BOOLEAN startIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    ++g->starts;
    // A BUSY answer is completed inside the start routine, with no device event and with the slot
    // untouched. Each resend comes through here again, so the start count is the first attempt
    // plus the retries.
    if (g->busyAnswers > 0) {
        --g->busyAnswers;
        srb->SrbStatus = SRB_STATUS_BUSY;
        StorPortNotification(RequestComplete, ext, srb);
        return 1;
    }
    g->started = srb;
    g->finished = false;
    if (!g->never) {
        // The event only raises the flag. Completion is left to the interrupt routine, so an
        // accepted request can succeed only if the adapter keeps polling and lets machine time
        // pass.
        hbxos::Machine::current()->scheduleHardwareEvent(hbxos::Machine::current()->now() + 500,
                                                         [] { g->finished = true; });
    }
    return 1;
}
BOOLEAN interrupt(PVOID ext) {
    ++g->interrupts;
    if (g->started == nullptr || !g->finished) return 0;
    SCSI_REQUEST_BLOCK* srb = g->started;
    // The slot is emptied before the completion is reported, so a request started from within that
    // completion would not be wiped out afterwards.
    g->started = nullptr;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, ext, srb);
    return 1;
}
BOOLEAN resetBus(PVOID, ULONG) { return 1; }

class PolledAdapterTest : public MachineTest {
protected:
    // The order matters: the double is reachable before any callback can run, the dump region is
    // allocated while the machine still runs normally, and the adapter is added only once the dump
    // has begun.
    PolledAdapterTest() {
        g = &state;
        HW_INITIALIZATION_DATA d{};
        d.HwInitializationDataSize = sizeof(d);
        d.DeviceExtensionSize = 64;
        d.SrbExtensionSize = 32;
        d.HwFindAdapter = findAdapter;
        d.HwInitialize = initialize;
        d.HwBuildIo = buildIo;
        d.HwStartIo = startIo;
        d.HwInterrupt = interrupt;
        d.HwResetBus = resetBus;
        EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
        region = machine.allocateContiguousBuffer(64 << 10);
        hbxos::AdapterResources r;
        r.dumpMode = DUMP_MODE_CRASH;
        r.dumpRegion = region;
        r.dumpRegionBytes = 64 << 10;
        r.messages = 4;  // granted to the function, never connected in a dump mode
        r.connectInterrupt = [this](std::function<void(unsigned)>) { state.interruptConnected = true; };
        machine.beginDump();
        adapter = &StorPort::current().addDevice(r);
    }
    ~PolledAdapterTest() override { g = nullptr; }

    // Sends one request and returns its final status. The limit is in 100 ns units, so the default
    // is one second of machine time. The request block is freed as soon as the adapter returns,
    // whatever the outcome.
    UCHAR send(int64_t limit = 10'000'000) {
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(*srb));
        srb->Length = sizeof(*srb);
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->CdbLength = 10;
        // A cache flush moves no data, so the zeroed block needs no buffer or transfer length.
        srb->Cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
        UCHAR status = 0;
        EXPECT_TRUE(machine.runGuarded([&] { status = adapter->submitPolled(srb, limit); }));
        machine.freeBuffer(srb);
        return status;
    }

    PolledDouble state;
    void* region = nullptr;
    StorPortAdapter* adapter = nullptr;
};

TEST_F(PolledAdapterTest, RequestsArePolledToTheirEndWithoutInterruptsOrPassiveLevel) {
    ASSERT_TRUE(machine.runGuarded([&] { EXPECT_TRUE(adapter->startPolled()); }));
    EXPECT_FALSE(state.passiveOffered) << "the dump port has no passive initialisation to offer";
    EXPECT_FALSE(state.interruptConnected);
    // The expected starts follow from the BUSY answers: two of them and then an accepted start
    // make 3. With kBusyRetries + 1 answers the first attempt and every retry are refused, so the
    // last BUSY is what the caller gets.
    struct Case {
        const char* name;
        unsigned busy;
        bool never;
        UCHAR status;
        unsigned starts;
    } cases[] = {
        {"completes", 0, false, SRB_STATUS_SUCCESS, 1},
        {"busy twice, then completes", 2, false, SRB_STATUS_SUCCESS, 3},
        {"busy past the retries", StorPortAdapter::kBusyRetries + 1, false, SRB_STATUS_BUSY,
         StorPortAdapter::kBusyRetries + 1},
        {"never completes", 0, true, SRB_STATUS_TIMEOUT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.busyAnswers = c.busy;
        state.never = c.never;
        state.starts = 0;
        // A request given up at the limit stays in the slot although send has freed it; emptying
        // the slot keeps a later poll from completing it.
        state.started = nullptr;
        const uint64_t polls = adapter->polls;
        const int64_t before = machine.now();
        EXPECT_EQ(send(), c.status);
        EXPECT_EQ(state.starts, c.starts);
        if (c.status == SRB_STATUS_SUCCESS) {
            EXPECT_GT(adapter->polls, polls) << "completed through the interrupt routine";
            EXPECT_GE(machine.now() - before, 500) << "the device had its time";
        }
        // This is the default limit of send, and the two must change together.
        if (c.never) EXPECT_GE(machine.now() - before, 10'000'000) << "given up only after the limit";
    }
    // This covers the timed-out request as well: the adapter must have dropped it although the
    // device never completed it.
    EXPECT_EQ(adapter->outstanding(), 0u);
    EXPECT_TRUE(machine.violations().empty());
}

}  // namespace
