// The stall rule's bound on short stalls one after another: a DPC, an interrupt
// routine or a thread that stays at DISPATCH_LEVEL holds its processor through
// every stall it makes, so pieces each under the limit add up to one stall over
// it. A thread below DISPATCH_LEVEL, separate DPCs and separate raised stretches
// of one thread each count alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nt/miniport.h"
#include "nt/storport.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineVerifier.h"
#include "os/storport/StorPort.h"

namespace {

using hbxos::Machine;

void stallPieces(ULONG count, ULONG microseconds) {
    for (ULONG i = 0; i < count; ++i) StorPortStallExecution(microseconds);
}

void atDispatch(const std::function<void()>& body) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    body();
    KeLowerIrql(old);
}

void sleepMs(int64_t ms) {
    LARGE_INTEGER d;
    d.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE_B, &d);
}

struct Case {
    const char* name;
    std::function<void(Machine&)> run;
    bool caught;
    std::vector<std::string> texts;  // parts of the message when caught
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StallBurst : public ::testing::TestWithParam<Case> {};

TEST_P(StallBurst, PiecesAtDispatchLevelCountTogether) {
    const Case& c = GetParam();
    Machine machine;
    hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
    machine.runGuarded([&] { c.run(machine); });
    if (!c.caught) {
        EXPECT_FALSE(machine.stopped());
        for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
    } else {
        EXPECT_TRUE(machine.stopped());
        ASSERT_FALSE(machine.violations().empty());
        const hbxos::Violation& v = machine.violations().front();
        EXPECT_EQ(v.kind, "stall") << v.message;
        for (const auto& text : c.texts) {
            EXPECT_NE(v.message.find(text), std::string::npos) << text << "\n  in: " << v.message;
        }
    }
    hbxos::StorPort::current().reset();
}

const Case kCases[] = {
    // The thermal pacing pattern: whole milliseconds as 999 us each.
    {"DpcStallingInPiecesUnderTheLimit",
     [](Machine& m) {
         m.queueDpc(1, [] { stallPieces(10, 999); });
         m.runUntilIdle();
     },
     true, {"StorPortStallExecution(999) in dpcfn#", "to 1998 us", "less than 1000 us"}},
    {"InterruptRoutinePolling",
     [](Machine& m) {
         m.interrupt(2, 8, [] { stallPieces(8, 300); });
         m.runUntilIdle();
     },
     true, {"isr#", "to 1200 us"}},
    {"ThreadRaisedToDispatch",
     [](Machine& m) {
         m.startThread([] { atDispatch([] { for (int i = 0; i < 4; ++i) KeStallExecutionProcessor(400); }); },
                       "raiser");
         m.runUntilIdle();
     },
     true, {"KeStallExecutionProcessor(400) in thread 'raiser'", "to 1200 us"}},
    {"ThreadHoldingASpinLock",
     [](Machine& m) {
         m.startThread(
             [] {
                 static KSPIN_LOCK lock;
                 KeInitializeSpinLock(&lock);
                 KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                 stallPieces(3, 500);
                 KeReleaseSpinLock(&lock, old);
             },
             "holder");
         m.runUntilIdle();
     },
     true, {"thread 'holder'", "to 1000 us"}},
    // A DPC's count is its own: one interrupting it neither adds to it nor resets it.
    {"DpcInterruptedBetweenItsStalls",
     [](Machine& m) {
         m.queueDpc(1, [&m] {
             StorPortStallExecution(600);
             m.interrupt(1, 8, [] { StorPortStallExecution(300); });
             StorPortStallExecution(600);
         });
         m.runUntilIdle();
     },
     true, {"dpcfn#", "to 1200 us"}},
    {"ThreadBelowDispatchStallsAsLongAsItLikes",
     [](Machine& m) {
         m.startThread([] { stallPieces(20, 999); }, "passive");
         m.runUntilIdle();
     },
     false, {}},
    {"EachDpcCountsAlone",
     [](Machine& m) {
         for (int i = 0; i < 4; ++i) m.queueDpc(1, [] { stallPieces(2, 450); });
         m.runUntilIdle();
     },
     false, {}},
    {"EachRaisedStretchCountsAlone",
     [](Machine& m) {
         m.startThread(
             [] {
                 for (int i = 0; i < 3; ++i) {
                     atDispatch([] { stallPieces(2, 450); });
                     sleepMs(1);
                 }
             },
             "pacer");
         m.runUntilIdle();
     },
     false, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StallBurst, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bound is on by default at the stall limit, as Windows holds a wait in
// pieces to the same bound as one wait.
TEST(StallBurstSettings, TheBurstBoundIsOnByDefaultAtTheStallLimit) {
    Machine machine;
    EXPECT_EQ(hbxos::verifierSettings(machine).stallBurstLimitMicroseconds,
              hbxos::verifierSettings(machine).stallLimitMicroseconds);
    machine.runGuarded([&] {
        machine.queueDpc(1, [] { stallPieces(5, 999); });
        machine.runUntilIdle();
    });
    EXPECT_TRUE(machine.stopped());
    ASSERT_FALSE(machine.violations().empty());
    EXPECT_EQ(machine.violations().front().kind, "stall");
    hbxos::StorPort::current().reset();
}

// The bound goes with its own setting and with the stall rule as a whole.
TEST(StallBurstSettings, TheBurstBoundGoesWithItsOwnSettingAndWithTheStallRule) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        Machine machine;
        auto& v = hbxos::verifierSettings(machine);
        if (which == 0) {
            v.stallBurstLimitMicroseconds = 0;
        } else {
            v.stallBurstLimitMicroseconds = 1000;
            v.stallLimitMicroseconds = 0;
        }
        machine.runGuarded([&] {
            machine.queueDpc(1, [] { stallPieces(5, 999); });
            machine.runUntilIdle();
        });
        EXPECT_FALSE(machine.stopped());
        EXPECT_TRUE(machine.violations().empty());
        hbxos::StorPort::current().reset();
    }
}

}  // namespace
