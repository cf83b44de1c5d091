// The thermal throttle of a device queue as the product meets it: commands
// submitted from DPCs, several at once. The wait holds the queue on a timer,
// never the processor, and paces the throttled commands one per delay while
// the rest of the queue's traffic goes on.
#include "os/kernel/MachineVerifier.h"
#include "tests/transport/TransportFixture.h"

namespace transporttest {
namespace {

class DeviceQueueThrottleTest : public TransportTest {
protected:
    void SetUp() override {
        // Stalling out the delay, even in pieces under the stall limit, is what this forbids.
        hbxos::verifierSettings(machine).stallBurstLimitMicroseconds = 1000;
        findAdapter();
        device = addDevice(0, 1, 0);
        owner.throttleOn = true;
        // mode 2: 5 ms, and 100 % more while the extra flag is set.
        owner.throttle = TransportThrottle{1, 1, 0, 0, 5000, 100};
    }
    TransportDevice* device = nullptr;
};

TEST_F(DeviceQueueThrottleTest, CommandsFromADpcWaitOnTheTimerOnePerDelay) {
    struct Case {
        const char* name;
        UCHAR extraFlag;
        int64_t delayUs;
    } cases[] = {{"plain", 0, 5000}, {"with the extra percentage", 1, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.throttle.extraFlag = c.extraFlag;
        device->throttleMode = 2;
        script().started.clear();
        Outcome outcomes[3];
        const int64_t before = machine.now();
        // All three arrive in one DPC, as a burst of host I/O does.
        machine.queueDpc(1, [&] {
            for (Outcome& o : outcomes) device->submit(request(device, &o));
        });
        ASSERT_TRUE(runUntil([&] { return outcomes[2].completions == 1; }, 1000));
        ASSERT_EQ(script().started.size(), 3u);
        int64_t previous = before;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(outcomes[i].completions, 1);
            EXPECT_EQ(outcomes[i].status, SRB_STATUS_SUCCESS);
            // In order, each a whole delay after the one before (or after the submission).
            EXPECT_GE(script().started[i].time - previous, c.delayUs * 10);
            // The platform's clock moves by ticks: a timer comes due at the first tick past it.
            EXPECT_LT(script().started[i].time - previous, c.delayUs * 10 + KeQueryTimeIncrement() + kMs);
            previous = script().started[i].time;
        }
    }
}

// Only the throttled commands wait: a command of another queue, and the
// queue's own once the throttle is lifted, go at once.
TEST_F(DeviceQueueThrottleTest, WhatIsNotThrottledGoesWhileAThrottledCommandWaits) {
    TransportDevice* other = addDevice(0, 2, 0);
    device->throttleMode = 2;
    Outcome held, free;
    submitOn(1, device, request(device, &held));
    submitOn(2, other, request(other, &free));
    ASSERT_TRUE(runUntil([&] { return free.completions == 1; }, 1000));
    EXPECT_EQ(held.completions, 0);
    EXPECT_EQ(free.status, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(runUntil([&] { return held.completions == 1; }, 1000));

    // Lifted while a command waits: it goes when the timer expires, later
    // ones at once, and the pass that expiry left is not kept for the next
    // throttled stretch.
    Outcome waiting;
    submitOn(1, device, request(device, &waiting));
    runMs(1);
    device->throttleMode = 0;
    ASSERT_TRUE(runUntil([&] { return waiting.completions == 1; }, 1000));
    Outcome after;
    const int64_t before = machine.now();
    submitOn(1, device, request(device, &after));
    ASSERT_TRUE(runUntil([&] { return after.completions == 1; }, 1000));
    EXPECT_LT(after.at - before, 1 * kMs);
    device->throttleMode = 2;
    Outcome again;
    const int64_t rethrottled = machine.now();
    submitOn(1, device, request(device, &again));
    ASSERT_TRUE(runUntil([&] { return again.completions == 1; }, 1000));
    EXPECT_GE(again.at - rethrottled, 5 * kMs);
}

}  // namespace
}  // namespace transporttest
