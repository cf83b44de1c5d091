// Fibers one after another on the process's spare stacks: what a fiber leaves
// behind on its stack must not cost the next one room.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "os/kernel/Fiber.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FIBER_TEST_ASAN 1
#endif
#endif

namespace {

using hbxos::Fiber;

struct FiberRun {
    Fiber* host = nullptr;
    Fiber* self = nullptr;
    size_t deepest = 0;         // the fiber's deepest use of its stack, read just before it ended
    const void* fakeStack = nullptr;
    const volatile int* kept = nullptr;  // a local's address, kept past the fiber's end
};

// Ends the fiber from inside a frame holding a 4 KiB local, never returning: in the sanitizer
// build the local lives on the fake stack, in a size of frame it has only eight of per stack.
__attribute__((noinline)) void endInsideLargeFrame(FiberRun& run) {
    volatile char block[4096];
    for (size_t i = 0; i < sizeof block; i += 512) block[i] = static_cast<char>(i);
    run.deepest = run.self->deepestUse();
#if FIBER_TEST_ASAN
    run.fakeStack = __asan_get_current_fake_stack();
#endif
    Fiber::switchTo(*run.self, *run.host, true);
}

void entry(void* argument) { endInsideLargeFrame(*static_cast<FiberRun*>(argument)); }

// Each ended fiber leaves its large frame taken on the fake stack it hands to the next fiber on
// its stack. Were those frames not given back, the ninth fiber's local would fall onto its kernel
// stack, 4 KiB deeper than the first's. (Giving them back takes the sanitizer about 1 KiB of stack
// above the entry at a fiber's start, which a fiber on a fresh stack does not spend.)
TEST(FiberTest, FibersEndingDeepLeaveTheNextOnTheirStackTheSameRoom) {
    Fiber host;
    std::vector<FiberRun> runs(40);
    for (FiberRun& run : runs) {
        Fiber fiber;
        run.host = &host;
        run.self = &fiber;
        fiber.prepare(&entry, &run);
        Fiber::switchTo(host, fiber);
        EXPECT_FALSE(fiber.prepared()) << "the ended fiber's stack went back to the spares";
    }
    for (size_t i = 1; i < runs.size(); ++i) {
        EXPECT_LE(runs[i].deepest, runs[0].deepest + 2048) << "fiber " << i;
#if FIBER_TEST_ASAN
        // Taken over, not made afresh (which costs its pages again).
        EXPECT_EQ(runs[i].fakeStack, runs[0].fakeStack) << "fiber " << i;
#endif
    }
    EXPECT_LT(runs[0].deepest, Fiber::budgetBytes());
}

// A local of a fiber that ended, its address kept: the fake stack it lived on waits for the next
// fiber on that stack, and a use of the address must still be caught, not read or write that
// fiber's frames.
void endLeavingAddress(void* argument) {
    auto& run = *static_cast<FiberRun*>(argument);
    volatile int event = 1;
    run.kept = &event;
    Fiber::switchTo(*run.self, *run.host, true);
}

TEST(FiberTest, LocalsOfAnEndedFiberStayOutOfReach) {
#if FIBER_TEST_ASAN
    Fiber host;
    FiberRun run;
    Fiber fiber;
    run.host = &host;
    run.self = &fiber;
    fiber.prepare(&endLeavingAddress, &run);
    Fiber::switchTo(host, fiber);
    ASSERT_NE(run.kept, nullptr);
    EXPECT_TRUE(__asan_address_is_poisoned(const_cast<const int*>(run.kept)));
#else
    GTEST_SKIP() << "the sanitizer's fake stack is not in this build";
#endif
}

}  // namespace
