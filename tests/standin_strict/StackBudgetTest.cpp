// The kernel's stack budget in the build the tests run: 24 KiB for a thread,
// and the same for what a test or hbxsim calls directly on the test thread
// (driver entry, find-adapter, initialisation) rather than the host's own
// stack. Going past it stops the machine with a "stack" violation; staying
// inside it runs through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "nt/miniport.h"
#include "nt/storport.h"
#include "os/kernel/Fiber.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineImpl.h"
#include "os/hal/MmioSpace.h"
#include "os/storport/StorPort.h"
#include "sim/SimMachine.h"
#include "tests/os/NoUnitsMiniport.h"
#include "tests/os/StackBurn.h"
#include "tests/standin_strict/ViolationCheck.h"

namespace {

using hbxos::Fiber;
using hbxos::Machine;
using hbxos::StorPort;

using stacktest::burn;
using stacktest::kFrame;
constexpr size_t kKiB = 1024;

// How far below `top` a frame's array lies: the chains below count the stack
// their frames really take, which is more than the array by an amount that
// differs between compilers (GCC 1,072 bytes a frame, Clang 1,160 in the
// sanitizer build), so that a chain of a given depth is that deep under both.
size_t takenBelow(uintptr_t top, const volatile unsigned char* frame) {
    return top - reinterpret_cast<uintptr_t>(frame);
}

// Takes at least `bytes` of stack (less than one frame more), then calls
// then() below them.
__attribute__((noinline, no_sanitize("address"))) void burnThenFrom(uintptr_t top, size_t bytes,
                                                                    const std::function<void()>& then) {
    volatile unsigned char frame[kFrame];
    for (size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<unsigned char>(i);
    if (takenBelow(top, frame) >= bytes) {
        then();
    } else {
        burnThenFrom(top, bytes, then);
    }
    frame[0] = frame[1];
}

__attribute__((noinline)) void burnThen(size_t bytes, const std::function<void()>& then) {
    burnThenFrom(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), bytes, then);
}

size_t g_findAdapterBurns = 0;

ULONG burningFindAdapter(PVOID, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    burn(g_findAdapterBurns);
    config->MaximumNumberOfTargets = 1;
    config->SynchronizationModel = 1;
    return SP_RETURN_FOUND;
}

// A miniport whose find-adapter takes `bytes` of stack, started as a test or
// hbxsim starts one: directly from the test thread.
void startBurningAdapter(size_t bytes) {
    g_findAdapterBurns = bytes;
    HW_INITIALIZATION_DATA d = miniporttest::noUnitsMiniport(burningFindAdapter);
    ASSERT_EQ(StorPortInitialize(nullptr, nullptr, &d, nullptr), STATUS_SUCCESS);
    StorPort::current().addDevice().start();
}

struct Use {
    const char* name;
    // Runs on the machine through runGuarded, as a test or hbxsim would.
    std::function<void(Machine&)> run;
    bool overflows;
    std::vector<std::string> texts;  // parts of the violation's message
    // Called straight from the test thread's own stack, as a test that starts
    // an adapter does, rather than through the guarded call hbxsim makes.
    bool fromHostStack = false;
};

void PrintTo(const Use& u, std::ostream* os) { *os << u.name; }

class StackBudget : public ::testing::TestWithParam<Use> {};

TEST_P(StackBudget, PastTheKernelsStackStopsTheMachineWithinItRunsThrough) {
    const Use& u = GetParam();
    Machine machine;
    // As hbxsim calls the driver's own routines, or as a test calls the stand-in.
    const bool ran = machine.runGuarded([&] {
        if (u.fromHostStack) {
            u.run(machine);
        } else {
            machine.callOnKernelStack([&] { u.run(machine); });
        }
    });
    if (!u.overflows) {
        EXPECT_TRUE(ran);
        EXPECT_FALSE(machine.stopped());
        EXPECT_TRUE(machine.violations().empty()) << machine.violations().front().message;
    } else {
        stricttest::expectStoppedBy(machine, "stack", u.texts);
    }
    StorPort::current().reset();
}

void threadTaking(Machine& m, size_t bytes) {
    m.startThread([bytes] { burn(bytes); }, "deep thread");
    m.runUntilIdle();
}

// A DPC whose routine takes `bytes` of its processor's DPC stack.
size_t g_dpcBurns = 0;
void burningDpc(KDPC*, void*, void*, void*) { burn(g_dpcBurns); }

void dpcTaking(Machine& m, size_t bytes) {
    g_dpcBurns = bytes;
    static KDPC dpc;
    m.startThread([] {
        KeInitializeDpc(&dpc, &burningDpc, nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }, "dpc queuer");
    m.runUntilIdle();
}

// The stand-in's own frames beneath a driver's call into it: taken past the
// budget on purpose, as the sanitizer build's may be.
void standInBelow(size_t driverBytes, size_t standInBytes) {
    burnThen(driverBytes, [standInBytes] {
        Fiber::standInEntered();
        burn(standInBytes);
    });
}

const Use kUses[] = {
    {"ThreadWithin", [](Machine& m) { threadTaking(m, 20 * kKiB); }, false, {}},
    // Just past the kernel's 24 KiB, where the sanitizer build's larger stack
    // still has room: the budget, not the guard, catches these.
    {"ThreadJustPast", [](Machine& m) { threadTaking(m, 25 * kKiB); }, true, {"'deep thread'", "-byte kernel stack"}},
    {"ThreadPastWithinTheStack", [](Machine& m) { threadTaking(m, 29 * kKiB); }, true,
     {"'deep thread'", "-byte kernel stack"}},
    {"ThreadPast", [](Machine& m) { threadTaking(m, 40 * kKiB); }, true, {"'deep thread'", "-byte kernel stack"}},
    {"DpcWithin", [](Machine& m) { dpcTaking(m, 20 * kKiB); }, false, {}},
    {"DpcJustPast", [](Machine& m) { dpcTaking(m, 25 * kKiB); }, true, {"DPC stack", "-byte kernel stack"}},
    {"FindAdapterWithin", [](Machine&) { startBurningAdapter(20 * kKiB); }, false, {}},
    {"FindAdapterJustPast", [](Machine&) { startBurningAdapter(25 * kKiB); }, true,
     {"test thread", "-byte kernel stack"}},
    {"FindAdapterPast", [](Machine&) { startBurningAdapter(64 * kKiB); }, true,
     {"test thread", "-byte kernel stack"}},
    // Started from the host's own stack, find-adapter still gets the kernel's.
    {"FindAdapterFromTheHostStackWithin", [](Machine&) { startBurningAdapter(20 * kKiB); }, false, {}, true},
    {"FindAdapterFromTheHostStackJustPast", [](Machine&) { startBurningAdapter(25 * kKiB); }, true,
     {"test thread", "-byte kernel stack"}, true},
    // Beneath a driver's call into the stand-in, the stand-in's own frames may
    // go past the budget (within its allowance); the driver's may not, nor
    // may it call in from past the budget.
    {"StandInFramesBeneathADriverCall", [](Machine&) { standInBelow(20 * kKiB, 6 * kKiB); }, false, {}},
    {"DriverCallIntoTheStandInFromPastTheBudget", [](Machine&) { standInBelow(25 * kKiB, 0); }, true,
     {"test thread", "-byte kernel stack"}},
    // A driver call from inside another shares its stack and its budget.
    {"NestedGuardedCallPast",
     [](Machine& m) { burnThen(16 * kKiB, [&m] { m.impl().scheduler->runOnTestStack([] { burn(24 * kKiB); }); }); },
     true, {"test thread"}},
};

INSTANTIATE_TEST_SUITE_P(Probes, StackBudget, ::testing::ValuesIn(kUses),
                         [](const ::testing::TestParamInfo<Use>& info) { return std::string(info.param.name); });

// The kernel's 24 KiB, and in the sanitizer build (whose guarded locals live
// on its fake stack) no more than the stand-in's own sanitized frames add.
TEST(StackBudgetSize, IsTheKernelsInTheTestBuild) {
    EXPECT_EQ(Fiber::kKernelStackBytes, 24u * 1024);
    EXPECT_GE(Fiber::stackBytes(), Fiber::kKernelStackBytes);
    EXPECT_LE(Fiber::stackBytes(), Fiber::kKernelStackBytes + 8 * kKiB);
}

// hbxsim's own entry: the driver image's DriverEntry, find-adapter and
// initialisation run on the test thread's kernel stack, which they leave
// written (the paint gives the depth), and within its budget.
TEST(StackBudgetOfHbxsim, DriverLoadRunsOnTheTestThreadsKernelStack) {
    const auto dir = std::filesystem::temp_directory_path() / ("hbx-stack-budget-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        hbxsim::SimMachine::Options options;
        options.stateDir = dir;
        hbxsim::SimMachine sim(hbxsim::MachineDescription::builtIn(), options);
        const bool loaded = sim.loadDriver();
        for (const auto& v : sim.machine().violations()) ADD_FAILURE() << v.kind << ": " << v.message;
        ASSERT_TRUE(loaded);
        const auto uses = sim.machine().impl().scheduler->stackUses();
        const hbxos::StackUse* guarded = nullptr;
        for (const auto& u : uses) {
            if (u.who == "guarded calls of the test thread") guarded = &u;
        }
        ASSERT_NE(guarded, nullptr) << "the driver's entry ran on the host's stack";
        EXPECT_EQ(guarded->bytes, Fiber::stackBytes());
        EXPECT_GT(guarded->deepest, 1 * kKiB) << "the driver's entry and find-adapter left the stack untouched";
        EXPECT_LT(guarded->deepest, guarded->bytes);
        // The driver's threads, its DPCs and its start, with the stand-in beneath them.
        for (const auto& u : uses) EXPECT_LT(u.deepest, 16 * kKiB) << u.who;
        EXPECT_TRUE(sim.shutdown());
    }
    std::filesystem::remove_all(dir);
}

// The stand-in's own frames beneath a driver routine that calls into it: a
// driver chain 12 KiB deep, then one call into the stand-in at its bottom.
// The deepest use of the activity's stack goes past that of the same chain
// without the call by the stand-in's frames alone (the DPC, the interrupt, the
// device model's work each run on a stack of their own).
constexpr size_t kDriverChain = 12 * kKiB;
// Measured in the sanitizer build: about 4.8 KiB beneath a register access,
// up to 5.2 KiB when the call is the process's first (first-time set-up).
constexpr size_t kStandInBeneath = 6 * kKiB;

// A device whose register write does some work of its own and sets a device
// event for later, as a drive's doorbell does.
class BusyDevice : public hbxos::MmioHandler {
public:
    explicit BusyDevice(Machine& m) : machine_(m) {}
    uint64_t mmioRead(uint64_t, unsigned) override { return burn(8 * kKiB); }
    void mmioWrite(uint64_t, unsigned, uint64_t) override {
        burn(8 * kKiB);
        machine_.scheduleHardwareEvent(machine_.now() + 10, [] { burn(8 * kKiB); });
    }

private:
    Machine& machine_;
};

constexpr uint64_t kDeviceBase = 0xFE00'0000;

struct StandInCall {
    const char* name;
    std::function<void(Machine&, volatile ULONG* reg)> call;  // at the bottom of the driver's chain
};

void PrintTo(const StandInCall& c, std::ostream* os) { *os << c.name; }

class StandInBeneathTheDriver : public ::testing::TestWithParam<StandInCall> {};

size_t deepestOf(Machine& m, const std::string& who) {
    for (const auto& u : m.impl().scheduler->stackUses()) {
        if (u.who == who) return u.deepest;
    }
    ADD_FAILURE() << "no stack use of " << who;
    return 0;
}

TEST_P(StandInBeneathTheDriver, TakesLittleOfTheThreadsStack) {
    Machine machine;
    BusyDevice device(machine);
    hbxos::MmioSpace::instance().claim(kDeviceBase, 0x1000, &device);
    auto* reg = static_cast<volatile ULONG*>(hbxos::MmioSpace::instance().map(kDeviceBase, 0x1000));
    ASSERT_NE(reg, nullptr);
    machine.startThread([] { burnThen(kDriverChain, [] {}); }, "reference");
    machine.startThread([&] { burnThen(kDriverChain, [&] { GetParam().call(machine, reg); }); }, "driver");
    // Someone to hand the processor to.
    machine.startThread([] { for (int i = 0; i < 50; ++i) KeStallExecutionProcessor(5); }, "bystander");
    EXPECT_TRUE(machine.runUntilIdle());
    for (const auto& v : machine.violations()) ADD_FAILURE() << v.kind << ": " << v.message;
    const size_t reference = deepestOf(machine, "reference");
    const size_t driver = deepestOf(machine, "driver");
    EXPECT_LT(reference, kDriverChain + 2 * kKiB) << "the thread's own start beneath its body";
    EXPECT_LE(driver, reference + kStandInBeneath) << "the stand-in took " << driver - reference << " bytes";
    hbxos::MmioSpace::instance().unmap(const_cast<ULONG*>(reg));
    hbxos::MmioSpace::instance().release(kDeviceBase);
}

void queueDpcHere(Machine& m) { m.queueDpc(KeGetCurrentProcessorNumberEx(nullptr), [] { burn(8 * kKiB); }); }

const StandInCall kStandInCalls[] = {
    {"ClockReadDeliveringADpc",
     [](Machine& m, volatile ULONG*) {
         queueDpcHere(m);
         KeQueryPerformanceCounter(nullptr);
     }},
    {"SpinLockReleaseDeliveringADpc",
     [](Machine& m, volatile ULONG*) {
         static KSPIN_LOCK lock = 0;
         const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
         queueDpcHere(m);
         KeReleaseSpinLock(&lock, old);
     }},
    {"StallFiringADeviceEvent",
     [](Machine& m, volatile ULONG*) {
         m.scheduleHardwareEvent(m.now() + 1, [] { burn(8 * kKiB); });
         KeStallExecutionProcessor(10);
     }},
    {"RegisterWriteIntoADeviceModel", [](Machine&, volatile ULONG* reg) { WRITE_REGISTER_ULONG(reg, 1); }},
    {"RegisterReadFromADeviceModel", [](Machine&, volatile ULONG* reg) { (void)READ_REGISTER_ULONG(reg); }},
    {"WaitHandingTheProcessorOver",
     [](Machine&, volatile ULONG*) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE_B);
         LARGE_INTEGER timeout;
         timeout.QuadPart = -10'000;  // 1 ms
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE_B, &timeout);
     }},
};

INSTANTIATE_TEST_SUITE_P(Calls, StandInBeneathTheDriver, ::testing::ValuesIn(kStandInCalls),
                         [](const ::testing::TestParamInfo<StandInCall>& info) { return std::string(info.param.name); });

// The same on the DPC stack: an interrupt taken at a scheduling point at the
// bottom of a DPC's 12 KiB chain runs over it on the DPC stack (an interrupt
// over a DPC stays there), beneath the stand-in's frames for the point and the
// delivery alone.
bool g_interruptAtTheBottom = false;

__attribute__((noinline, no_sanitize("address"))) void dpcChainFrom(uintptr_t top, size_t bytes) {
    volatile unsigned char frame[kFrame];
    for (size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<unsigned char>(i);
    if (takenBelow(top, frame) < bytes) {
        dpcChainFrom(top, bytes);
    } else if (g_interruptAtTheBottom) {
        KeStallExecutionProcessor(1);  // the interrupt comes in here
    }
    frame[0] = frame[1];
}

bool g_interruptRan = false;

// The product's DPC stack is 16 KiB, and the chain with the interrupt beneath
// it fits there in the GCC sanitizer build (16,160 bytes deep; 13,952 without
// the interrupt). Clang's sanitizer build goes 1,176 bytes further beneath the
// interrupt (16,920; 13,536 without) although the stand-in's own frames on the
// way are smaller under Clang (stall 184 bytes against 384, reschedule 216
// against 384, delivery loop 152 against 384, nested run 184 against 288):
// the difference lies in the sanitizer's runtime beneath them, not in the
// product, whose frames the unsanitized frame-size check holds.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kClangSanitizerBeneathAnInterrupt = 1 * kKiB;
#else
constexpr size_t kClangSanitizerBeneathAnInterrupt = 0;
#endif
#else
constexpr size_t kClangSanitizerBeneathAnInterrupt = 0;
#endif

void deepDpc(KDPC*, void* machine, void*, void*) {
    if (g_interruptAtTheBottom) {
        static_cast<Machine*>(machine)->interrupt(0, 7, [] { g_interruptRan = true; });
    }
    dpcChainFrom(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), kDriverChain);
}

TEST(StandInBeneathADpc, InterruptAtTheBottomOfADeepDpcTakesLittleOfTheDpcStack) {
    size_t deepest[2] = {};
    for (int withInterrupt = 0; withInterrupt < 2; ++withInterrupt) {
        hbxos::MachineConfig config;
        config.processors = 1;
        Machine machine(config);
        g_interruptAtTheBottom = withInterrupt != 0;
        g_interruptRan = false;
        static KDPC dpc;
        machine.startThread(
            [&] {
                KeInitializeDpc(&dpc, &deepDpc, &machine);
                KeInsertQueueDpc(&dpc, nullptr, nullptr);
                KeStallExecutionProcessor(1);
            },
            "queuer");
        EXPECT_TRUE(machine.runUntilIdle());
        for (const auto& v : machine.violations()) ADD_FAILURE() << v.kind << ": " << v.message;
        EXPECT_EQ(g_interruptRan, withInterrupt != 0);
        deepest[withInterrupt] = deepestOf(machine, "dpc stack of processor 0");
    }
    EXPECT_LT(deepest[0], kDriverChain + 2 * kKiB) << "the delivery's own frames beneath the DPC";
    EXPECT_LE(deepest[1], deepest[0] + kStandInBeneath) << "the stand-in took " << deepest[1] - deepest[0] << " bytes";
    EXPECT_LT(deepest[1], 16 * kKiB + kClangSanitizerBeneathAnInterrupt);
}

}  // namespace
