// The table of held spin locks and the orders learnt between them: locks given back in any
// order leave the others held as they were, an order taken again is not learnt twice and a
// new one that closes a cycle is still found, however often the orders before it were taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nt/kernel.h"
#include "os/kernel/Machine.h"

namespace {

using hbxos::Machine;

KSPIN_LOCK g_locks[4];

// Takes the locks in `take` order at DISPATCH_LEVEL, gives them back in `give` order (indices
// into g_locks), and checks after each release that exactly the others are still held.
void takeAndGive(const std::vector<int>& take, const std::vector<int>& give) {
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (int i : take) KeAcquireSpinLockAtDpcLevel(&g_locks[i]);
    std::vector<int> held = take;
    for (int i : give) {
        KeReleaseSpinLockFromDpcLevel(&g_locks[i]);
        std::erase(held, i);
        EXPECT_EQ(g_locks[i], 0u) << "lock " << i << " given back";
        for (int h : held) EXPECT_NE(g_locks[h], 0u) << "lock " << h << " still held after lock " << i << " went";
    }
    KeLowerIrql(old);
}

struct ReleaseOrder {
    const char* name;
    std::vector<int> take;
    std::vector<int> give;
};

void PrintTo(const ReleaseOrder& c, std::ostream* os) { *os << c.name; }

class HeldLockTable : public ::testing::TestWithParam<ReleaseOrder> {};

TEST_P(HeldLockTable, GivingBackInAnyOrderKeepsTheOthersHeld) {
    const ReleaseOrder& c = GetParam();
    Machine machine;
    for (KSPIN_LOCK& l : g_locks) KeInitializeSpinLock(&l);
    machine.startThread([&] {
        // Twice: the second round takes every order again, now known.
        takeAndGive(c.take, c.give);
        takeAndGive(c.take, c.give);
    }, "holder");
    EXPECT_TRUE(machine.runUntilIdle());
    for (const auto& v : machine.violations()) ADD_FAILURE() << "[" << v.kind << "] " << v.message;
}

const ReleaseOrder kOrders[] = {
    {"ReverseOfTaking", {0, 1, 2, 3}, {3, 2, 1, 0}},
    {"SameAsTaking", {0, 1, 2, 3}, {0, 1, 2, 3}},
    {"MiddleFirst", {0, 1, 2, 3}, {1, 2, 0, 3}},
    {"Interleaved", {0, 1, 2, 3}, {2, 0, 3, 1}},
};

INSTANTIATE_TEST_SUITE_P(Orders, HeldLockTable, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.name); });

// Orders taken many times over (each time found among those learnt) and then the one order
// that closes a cycle through them: the cycle is reported, naming both locks of the last step.
TEST(LearntLockOrders, CycleAfterOftenRepeatedOrdersIsFound) {
    Machine machine;
    for (KSPIN_LOCK& l : g_locks) KeInitializeSpinLock(&l);
    machine.startThread([] {
        for (int round = 0; round < 50; ++round) {
            takeAndGive({0, 1}, {1, 0});
            takeAndGive({1, 2}, {2, 1});
        }
        takeAndGive({2, 0}, {0, 2});
    }, "walker");
    EXPECT_FALSE(machine.runUntilIdle());
    ASSERT_EQ(machine.violations().size(), 1u);
    const auto& v = machine.violations()[0];
    EXPECT_EQ(v.kind, "lock order");
    EXPECT_NE(v.message.find("the opposite order was taken before"), std::string::npos) << v.message;
    EXPECT_NE(v.message.find("KeAcquireSpinLockAtDpcLevel"), std::string::npos) << v.message;
}

}  // namespace
