// The stall rule on waits that stall nothing: a DPC, an interrupt routine or a
// raised thread that reads a device register (or the clock) again and again
// until the device is ready holds its processor all that time, though the
// clock here skips ahead to the device's next event in a few reads. The time
// the clock moved on while such a poll read again counts as stall; reading
// many registers once each (one a few times on the way), a short or bounded
// wait under the limit, and polling below DISPATCH_LEVEL do not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nt/hal.h"
#include "nt/kernel.h"
#include "nt/storport.h"
#include "os/hal/MmioSpace.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineVerifier.h"
#include "os/storport/StorPort.h"
#include "tests/standin_strict/ViolationCheck.h"

namespace {

using hbxos::Machine;

constexpr uint64_t kDeviceBase = 0xFD70'0000;
constexpr uint64_t kReadyAt100ns = 50'000;  // 5 ms after the start

// A register at offset 0 that reads 1 once the device is ready, and 15 more that read 0.
class SlowDevice : public hbxos::MmioHandler {
public:
    bool ready = false;
    uint64_t mmioRead(uint64_t offset, unsigned) override { return offset == 0 && ready ? 1 : 0; }
    void mmioWrite(uint64_t, unsigned, uint64_t) override {}
};

struct Regs {
    volatile ULONG* base;
    volatile ULONG* status() const { return base; }
};

void pollStatus(const Regs& r) {
    while (READ_REGISTER_ULONG(r.status()) == 0) {
    }
}

// Waits up to `ticks100ns` for a register to leave 0, as a bounded hardware wait does; true
// when it did.
bool pollRegisterWithin(volatile ULONG* reg, int64_t ticks100ns) {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    const int64_t ticks = ticks100ns * frequency.QuadPart / 10'000'000;
    while (READ_REGISTER_ULONG(reg) == 0) {
        if (KeQueryPerformanceCounter(nullptr).QuadPart - start.QuadPart > ticks) return false;
    }
    return true;
}

// A state machine's passes: each reads the clock once, looks at its command register a few
// times on the way (one helper after another), reads the other 13 registers once and writes
// the command register.
void statePasses(const Regs& r, int passes) {
    ULONG sum = 0;
    for (int p = 0; p < passes; ++p) {
        sum += static_cast<ULONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
        for (int i = 0; i < 3; ++i) sum += READ_REGISTER_ULONG(r.base + 1);
        for (int i = 2; i < 15; ++i) sum += READ_REGISTER_ULONG(r.base + i);
        WRITE_REGISTER_ULONG(r.base + 1, sum);
    }
}

void pollClockFor(int64_t ticks100ns) {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    const int64_t ticks = ticks100ns * frequency.QuadPart / 10'000'000;
    while (KeQueryPerformanceCounter(nullptr).QuadPart - start.QuadPart < ticks) {
    }
}

void atDispatch(const std::function<void()>& body) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    body();
    KeLowerIrql(old);
}

struct Case {
    const char* name;
    std::function<void(Machine&, const Regs&, SlowDevice&)> run;
    bool caught;
    std::vector<std::string> texts;  // parts of the message when caught
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PollStall : public ::testing::TestWithParam<Case> {};

TEST_P(PollStall, PollingAtDispatchLevelCountsAsStall) {
    const Case& c = GetParam();
    Machine machine;
    SlowDevice device;
    hbxos::MmioSpace::instance().claim(kDeviceBase, 0x1000, &device);
    Regs regs{static_cast<volatile ULONG*>(hbxos::MmioSpace::instance().map(kDeviceBase, 0x1000))};
    ASSERT_NE(regs.base, nullptr);
    machine.scheduleHardwareEvent(kReadyAt100ns, [&device] { device.ready = true; });
    machine.runGuarded([&] { c.run(machine, regs, device); });
    if (!c.caught) {
        EXPECT_FALSE(machine.stopped());
        for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    } else {
        stricttest::expectStoppedBy(machine, "stall", c.texts);
    }
    hbxos::MmioSpace::instance().unmap(const_cast<ULONG*>(regs.base));
    hbxos::MmioSpace::instance().release(kDeviceBase);
    hbxos::StorPort::current().reset();
}

const Case kCases[] = {
    {"DpcPollingARegister",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.queueDpc(1, [&r] { pollStatus(r); });
         m.runUntilIdle();
     },
     true, {"READ_REGISTER_ULONG in dpcfn#", "polls at DISPATCH_LEVEL or above", "pollStatus"}},
    {"InterruptRoutinePollingARegister",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.interrupt(1, 8, [&r] { pollStatus(r); });
         m.runUntilIdle();
     },
     true, {"isr#", "polls"}},
    {"ThreadHoldingASpinLockWhilePolling",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.startThread(
             [&r] {
                 static KSPIN_LOCK lock;
                 KeInitializeSpinLock(&lock);
                 KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                 pollStatus(r);
                 KeReleaseSpinLock(&lock, old);
             },
             "holder");
         m.runUntilIdle();
     },
     true, {"thread 'holder'", "polls"}},
    // Waiting out time by watching the clock is the same wait.
    {"DpcWatchingTheClock",
     [](Machine& m, const Regs&, SlowDevice&) {
         m.queueDpc(1, [] { pollClockFor(30'000); });
         m.runUntilIdle();
     },
     true, {"KeQueryPerformanceCounter in dpcfn#", "polls"}},
    // Stalls and skipped time add up within one DPC.
    {"ShortStallsAndAPollTogether",
     [](Machine& m, const Regs&, SlowDevice&) {
         m.queueDpc(1, [] {
             StorPortStallExecution(800);
             pollClockFor(3'000);
         });
         m.runUntilIdle();
     },
     true, {"dpcfn#", "polls"}},
    {"PassiveThreadPollsAsLongAsItLikes",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.startThread([&r] { pollStatus(r); }, "passive");
         m.runUntilIdle();
     },
     false, {}},
    // Reading each register once moves the clock on too (nothing else runs), but waits for nothing.
    {"DpcReadingManyRegistersOnce",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.queueDpc(1, [&r] {
             ULONG sum = 0;
             for (int i = 1; i < 32; ++i) sum += READ_REGISTER_ULONG(r.base + i);
             WRITE_REGISTER_ULONG(r.base + 1, sum);
         });
         m.runUntilIdle();
     },
     false, {}},
    // One register read again and again for 2 ms until the device sets it.
    {"DpcPollingOneRegisterFor2Ms",
     [](Machine& m, const Regs& r, SlowDevice& d) {
         m.scheduleHardwareEvent(m.now() + 20'000, [&d] { d.ready = true; });
         m.queueDpc(1, [&r] { pollStatus(r); });
         m.runUntilIdle();
     },
     true, {"READ_REGISTER_ULONG in dpcfn#", "polls", "pollStatus"}},
    // A register that never changes, waited on until a 3 ms deadline gives up.
    {"DpcWaitingOutA3MsDeadline",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.queueDpc(1, [&r] { EXPECT_FALSE(pollRegisterWithin(r.base + 1, 30'000)); });
         m.runUntilIdle();
     },
     true, {"dpcfn#", "polls", "pollRegisterWithin"}},
    // The same with a 500 us deadline is a bounded hardware wait under the limit.
    {"DpcWaitingOutA500UsDeadline",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.queueDpc(1, [&r] {
             for (int i = 2; i < 15; ++i) READ_REGISTER_ULONG(r.base + i);
             EXPECT_FALSE(pollRegisterWithin(r.base + 1, 5'000));
         });
         m.runUntilIdle();
     },
     false, {}},
    // Passes over 14 registers, one looked at three times in a row: the clock moves on at each
    // read (nothing else runs), but nothing is waited for.
    {"DpcRunningStateMachinePasses",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.queueDpc(1, [&r] { statePasses(r, 6); });
         m.runUntilIdle();
     },
     false, {}},
    // A wait of a few hundred microseconds is within what a DPC may spend.
    {"DpcPollingABriefWait",
     [](Machine& m, const Regs& r, SlowDevice& d) {
         m.scheduleHardwareEvent(m.now() + 3'000, [&d] { d.ready = true; });
         m.queueDpc(1, [&r] { pollStatus(r); });
         m.runUntilIdle();
     },
     false, {}},
    // A thread that polls at DISPATCH_LEVEL in short stretches, coming down between them.
    {"ThreadPollingInShortRaisedStretches",
     [](Machine& m, const Regs& r, SlowDevice&) {
         m.startThread(
             [&r] {
                 for (;;) {
                     ULONG status = 0;
                     atDispatch([&] {
                         status = READ_REGISTER_ULONG(r.status());
                         if (status == 0) status = READ_REGISTER_ULONG(r.status());
                     });
                     if (status != 0) return;
                     LARGE_INTEGER d;
                     d.QuadPart = -5'000;  // 500 us
                     KeDelayExecutionThread(KernelMode, FALSE_B, &d);
                 }
             },
             "pacer");
         m.runUntilIdle();
     },
     false, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PollStall, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The crash-dump instance polls its device at raised IRQL by design: nothing else runs then.
TEST(PollStallSettings, NeitherWhileDumpingNorWithTheRuleOff) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        Machine machine;
        if (which == 0) hbxos::verifierSettings(machine).stallLimitMicroseconds = 0;
        machine.runGuarded([&] {
            if (which == 1) machine.beginDump();
            machine.queueDpc(1, [] { pollClockFor(30'000); });
            machine.runUntilIdle();
        });
        if (which == 0) {
            EXPECT_FALSE(machine.stopped());
            EXPECT_TRUE(machine.violations().empty());
        } else {
            for (const auto& v : machine.violations()) EXPECT_NE(v.kind, "stall") << v.message;
        }
        hbxos::StorPort::current().reset();
    }
}

}  // namespace
