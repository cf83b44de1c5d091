// Kernel stacks: an activity that goes past its stack is stopped with a
// violation naming it, DPCs and interrupts run on their processor's DPC
// stack instead of the interrupted activity's, and device models on a stack
// of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "nt/kernel.h"
#include "os/MachineFixture.h"
#include "tests/os/StackBurn.h"
#include "os/kernel/MachineImpl.h"

#if defined(__SANITIZE_ADDRESS__)
#define STACK_PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STACK_PROBE_ASAN 1
#endif
#endif
#if STACK_PROBE_ASAN
#include <sanitizer/asan_interface.h>
extern "C" int __asan_option_detect_stack_use_after_return;
#endif

namespace {

using hbxos::Fiber;
using hbxos::MachineConfig;
using hbxos::StackUse;

using stacktest::burn;
using stacktest::kFrame;

// Whether the caller runs on processor p's DPC stack (by its frame: the
// sanitizer build keeps address-taken locals elsewhere).
__attribute__((noinline)) bool onDpcStack(hbxos::Machine& m, unsigned p) {
    const auto& stack = m.impl().scheduler->processor(p).dpcStack;
    return stack != nullptr && stack->area().holds(__builtin_frame_address(0));
}

const StackUse* findUse(const std::vector<StackUse>& uses, const std::string& who) {
    for (const StackUse& u : uses) {
        if (u.who == who) return &u;
    }
    return nullptr;
}

hbxos::Scheduler& scheduler(hbxos::Machine& m) { return *m.impl().scheduler; }

class StackProbeTest : public MachineTest {
protected:
    explicit StackProbeTest(MachineConfig config = {}) : MachineTest(std::move(config)) {}
};

TEST_F(StackProbeTest, RecursionPastTheKernelStackIsStoppedNamingTheActivityAndItsDepth) {
    bool returned = false;
    machine.startThread(
        [&] {
            burn(Fiber::stackBytes() + 8 * kFrame);
            returned = true;
        },
        "probe");
    bool bystanderRan = false;
    machine.startThread([&] { bystanderRan = true; }, "bystander");
    EXPECT_FALSE(machine.runUntilIdle());
    EXPECT_TRUE(machine.stopped());
    EXPECT_FALSE(returned) << "the overflowing activity never continues";
    ASSERT_EQ(machine.violations().size(), 1u);
    const auto& v = machine.violations()[0];
    EXPECT_EQ(v.kind, "stack");
    EXPECT_NE(v.message.find("stack overflow in 'probe'"), std::string::npos) << v.message;
    EXPECT_NE(v.message.find(std::to_string(Fiber::stackBytes()) + "-byte kernel stack"), std::string::npos)
        << v.message;
    const auto uses = scheduler(machine).stackUses();
    const StackUse* use = findUse(uses, "probe");
    ASSERT_NE(use, nullptr);
    EXPECT_GE(use->deepest, Fiber::stackBytes()) << "the deepest use is where the guard was hit";
    (void)bystanderRan;  // it may or may not have had its turn before the stop
    machine.clearViolations();
}

TEST_F(StackProbeTest, DeepestUseOfAnActivityThatStaysInsideIsMeasured) {
    machine.startThread([] { burn(16 * 1024); }, "light");
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_TRUE(machine.violations().empty());
    const auto uses = scheduler(machine).stackUses();
    const StackUse* use = findUse(uses, "light");
    ASSERT_NE(use, nullptr);
    EXPECT_GE(use->deepest, 16u * 1024);
    EXPECT_LT(use->deepest, 16u * 1024 + 4096) << "the scheduler's own frames under the body are small";
    EXPECT_EQ(use->bytes, Fiber::stackBytes());
    EXPECT_EQ(Fiber::kKernelStackBytes, 24u * 1024);
}

// An interrupt arriving while an activity at DISPATCH_LEVEL is 16 KiB deep
// runs over it (the activity keeps its processor) and uses 16 KiB more: on
// the DPC stack, so the activity's own stack never sees it.
TEST_F(StackProbeTest, InterruptOverADeepActivityRunsOnTheDpcStack) {
    std::string over;
    bool isrOnDpcStack = false;
    unsigned processor = 99;
    machine.startThread(
        [&] {
            KIRQL old = 0;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            struct Deep {
                static __attribute__((noinline, no_sanitize("address"))) void at(size_t bytes,
                                                                                  const std::function<void()>& f) {
                    volatile unsigned char frame[kFrame];
                    for (size_t i = 0; i < kFrame; ++i) frame[i] = 0;
                    if (bytes > kFrame) {
                        at(bytes - kFrame, f);
                    } else {
                        f();
                    }
                    frame[1] = frame[0];
                }
            };
            Deep::at(16 * 1024, [&] {
                processor = KeGetCurrentProcessorNumberEx(nullptr);
                machine.interrupt(processor, 7, [&] {
                    over = scheduler(machine).current()->name;
                    isrOnDpcStack = onDpcStack(machine, processor);
                    burn(16 * 1024);
                });
                KeStallExecutionProcessor(1);  // a scheduling point: the interrupt comes in here
            });
            KeLowerIrql(old);
        },
        "deep");
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_TRUE(machine.violations().empty());
    EXPECT_EQ(over, "deep");
    EXPECT_TRUE(isrOnDpcStack);
    const auto uses = scheduler(machine).stackUses();
    const StackUse* deep = findUse(uses, "deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_LT(deep->deepest, 32u * 1024) << "the interrupt's 16 KiB are not on the activity's stack";
    const StackUse* dpc = findUse(uses, "dpc stack of processor " + std::to_string(processor));
    ASSERT_NE(dpc, nullptr);
    EXPECT_GE(dpc->deepest, 16u * 1024);
}

// A DPC queued by that interrupt runs once the activity is back at
// PASSIVE_LEVEL: over the activity or the processor's idle loop, as the seed
// has it; a few seeds see it over the activity. Either way it is on the DPC
// stack.
TEST(StackProbe, DpcOverADeepActivityRunsOnTheDpcStack) {
    bool sawItOverTheActivity = false;
    for (uint64_t seed = 1; seed <= 16 && !sawItOverTheActivity; ++seed) {
        MachineConfig config;
        config.seed = seed;
        config.processors = 1;
        hbxos::Machine machine(config);
        std::string over;
        bool dpcOnDpcStack = false;
        bool deepInside = false;
        machine.startThread(
            [&] {
                struct Deep {
                    static __attribute__((noinline, no_sanitize("address"))) void at(size_t bytes,
                                                                                      const std::function<void()>& f) {
                        volatile unsigned char frame[kFrame];
                        for (size_t i = 0; i < kFrame; ++i) frame[i] = 0;
                        if (bytes > kFrame) {
                            at(bytes - kFrame, f);
                        } else {
                            f();
                        }
                        frame[1] = frame[0];
                    }
                };
                Deep::at(16 * 1024, [&] {
                    deepInside = true;
                    machine.queueDpc(0, [&] {
                        over = deepInside ? scheduler(machine).current()->name : "";
                        dpcOnDpcStack = onDpcStack(machine, 0);
                        burn(16 * 1024);
                    });
                    for (int i = 0; i < 4; ++i) KeStallExecutionProcessor(1);
                    deepInside = false;
                });
            },
            "deep");
        ASSERT_TRUE(machine.runUntilIdle()) << "seed " << seed;
        ASSERT_TRUE(machine.violations().empty()) << "seed " << seed << ": " << machine.violations()[0].message;
        EXPECT_TRUE(dpcOnDpcStack) << "seed " << seed;
        if (over == "deep") {
            sawItOverTheActivity = true;
            const auto uses = scheduler(machine).stackUses();
    const StackUse* deep = findUse(uses, "deep");
            ASSERT_NE(deep, nullptr);
            EXPECT_LT(deep->deepest, 32u * 1024) << "seed " << seed;
        }
    }
    EXPECT_TRUE(sawItOverTheActivity);
}

TEST_F(StackProbeTest, DpcPastTheDpcStackIsStoppedNamingItAndTheActivityItInterrupted) {
    machine.startThread(
        [&] {
            machine.queueDpc(KeGetCurrentProcessorNumberEx(nullptr), [] { burn(Fiber::stackBytes() + 8 * kFrame); });
            for (;;) KeStallExecutionProcessor(1);
        },
        "spinner");
    EXPECT_FALSE(machine.runUntilIdle());
    EXPECT_TRUE(machine.stopped());
    ASSERT_EQ(machine.violations().size(), 1u);
    const auto& v = machine.violations()[0];
    EXPECT_EQ(v.kind, "stack");
    EXPECT_NE(v.message.find("stack overflow in dpcfn#"), std::string::npos) << v.message;
    EXPECT_NE(v.message.find("on the DPC stack of processor"), std::string::npos) << v.message;
    machine.clearViolations();
}

// A violation inside a DPC parks the activity on the DPC stack; tearing the
// machine down unwinds it through that stack back onto its own.
TEST(StackProbe, ViolationInsideADpcUnwindsThroughTheDpcStackAtTearDown) {
    hbxos::Machine machine;
    machine.startThread(
        [&] {
            machine.queueDpc(KeGetCurrentProcessorNumberEx(nullptr), [] {
                KEVENT event;
                KeInitializeEvent(&event, NotificationEvent, FALSE_B);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE_B, nullptr);  // at DISPATCH_LEVEL
            });
            for (;;) KeStallExecutionProcessor(1);
        },
        "spinner");
    EXPECT_FALSE(machine.runUntilIdle());
    ASSERT_EQ(machine.violations().size(), 1u);
    EXPECT_EQ(machine.violations()[0].kind, "wait");
}

// A device model's event runs on the machine's hardware stack, not on the
// kernel stack of the activity whose clock read let it run.
TEST_F(StackProbeTest, HardwareEventsDoNotUseTheActivitysStack) {
    bool fired = false;
    machine.scheduleHardwareEvent(machine.now() + 10, [&] {
        burn(Fiber::stackBytes() * 2);
        fired = true;
    });
    machine.startThread(
        [&] {
            while (!fired) KeStallExecutionProcessor(1);
        },
        "poller");
    EXPECT_TRUE(machine.runUntilIdle());
    EXPECT_TRUE(fired);
    EXPECT_TRUE(machine.violations().empty());
    const auto uses = scheduler(machine).stackUses();
    const StackUse* poller = findUse(uses, "poller");
    ASSERT_NE(poller, nullptr);
    EXPECT_LT(poller->deepest, Fiber::stackBytes() / 2);
}

// The paint is read at every hand-off, many words a step: a single word written
// anywhere (at a step's edge, inside one, at either end, just either side of the
// budget) is found at its exact depth, and counts against the budget only below it.
TEST(StackPaintTest, OneWordWrittenIsFoundAtItsDepthWhereverItLies) {
    constexpr size_t kAllowance = 8192;
    hbxos::KernelStack stack;
    stack.allocate(Fiber::budgetBytes() + kAllowance);
    const size_t bytes = stack.area().bytes;
    ASSERT_EQ(bytes, Fiber::budgetBytes() + kAllowance);
    for (size_t offset : {size_t{0}, size_t{8}, size_t{56}, size_t{64}, size_t{72}, size_t{120}, kAllowance - 8,
                          kAllowance, kAllowance + 8, bytes - 64, bytes - 8}) {
        SCOPED_TRACE(offset);
        stack.allocate(bytes);  // painted afresh
        EXPECT_EQ(stack.deepestUse(), 0u);
        EXPECT_EQ(Fiber::overBudget(stack.area()), 0u);
        *reinterpret_cast<volatile uint64_t*>(stack.area().bottom + offset) = 0;
        EXPECT_EQ(stack.deepestUse(), bytes - offset);
        EXPECT_EQ(Fiber::overBudget(stack.area()), offset < kAllowance ? bytes - offset : 0u);
    }
}

// Calls on one kernel stack come and go by the million in a run: each must hand
// back what the sanitizer gave its frames there. A frame kept at every call
// would fill the stack's share of the sanitizer's fake stack after a thousand
// or so calls; the locals of every later call would then land on the kernel
// stack itself, out of reach of the use-after-return check (and each call
// would first look through every frame held).
TEST_F(StackProbeTest, CallsOnOneKernelStackKeepTheirLocalsOnTheSanitizersFakeStack) {
#if STACK_PROBE_ASAN
    if (__asan_option_detect_stack_use_after_return == 0) GTEST_SKIP() << "the run keeps locals on the stack";
    constexpr int kCalls = 3000;
    int offStack = 0;
    for (int i = 0; i < kCalls; ++i) {
        machine.callOnKernelStack([&] {
            volatile char local[16] = {};
            void* fake = __asan_get_current_fake_stack();
            if (fake != nullptr && __asan_addr_is_in_fake_stack(fake, const_cast<char*>(local), nullptr, nullptr)) {
                return;
            }
            ++offStack;
        });
    }
    EXPECT_EQ(offStack, 0) << "of " << kCalls << " calls on the test thread's kernel stack";
#else
    GTEST_SKIP() << "only the sanitizer build keeps a fake stack";
#endif
}

}  // namespace
