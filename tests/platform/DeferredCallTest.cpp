/*
 * Checks how deferred calls are queued and run under the two kinds of OS services. In the
 * crash-dump instance a queued call waits on a list until runDeferredCalls drains it, so the tests
 * log a name when a routine starts and the name with a slash when it ends, and compare the
 * sequence. Nested entries in that log show which calls ran inside another. In the normal instance
 * the same interface leads to kernel DPCs, which run when the machine is driven to idle. Spin
 * locks are compared through the IRQL they leave behind.
 */
#include <functional>
#include <string>
#include <vector>

#include "PlatformFixture.h"
#include "platform/OsServices.h"

namespace platformtest {
namespace {

// Deferred calls in the crash-dump instance: queued on a polled list and run
// by whoever drains it.
class CrashdumpDeferredCalls : public PlatformTest {
protected:
    struct Recorder;

    // One deferred call with what its routine needs to log itself. It has to outlive its time on
    // the list, since the list links through the call itself.
    struct Call {
        DeferredCall call;
        std::string name;
        Recorder* recorder;
        std::function<void(Call&)> body;  // runs inside the routine
    };

    struct Recorder {
        std::vector<std::string> events;
    };

    void SetUp() override {
        // The entry decides which services are installed, so it comes before they are fetched.
        enterCrashdump();
        os = getOsServices();
    }

    static void routine(KDPC* dpc, void* context, void* arg1, void* arg2) {
        // The call finds itself through arg1, because the context is null in this mode.
        Call* c = static_cast<Call*>(arg1);
        EXPECT_EQ(dpc, &c->call.dpc);
        EXPECT_EQ(context, nullptr);  // the dump instance hands no context
        EXPECT_EQ(arg2, &c->name);
        c->recorder->events.push_back(c->name);
        if (c->body) {
            c->body(*c);
        }
        // Logged after the body, so whatever the body drains appears between "a" and "/a".
        c->recorder->events.push_back("/" + c->name);
    }

    void make(Call& c, const char* name) {
        c.name = name;
        c.recorder = &rec;
        // The owner's HwDeviceExtension would be the context; the dump instance ignores it.
        c.call.prepare(&routine, &rec, &c, &c.name);
        os->initializeDpc(&c.call);
    }

    OsServices* os = nullptr;
    Recorder rec;
};

TEST_F(CrashdumpDeferredCalls, RunInQueueOrderAndOnlyWhenDrained) {
    Call a, b, c;
    make(a, "a");
    make(b, "b");
    make(c, "c");
    EXPECT_TRUE(os->queueDpc(&b.call));
    EXPECT_TRUE(os->queueDpc(&a.call));
    EXPECT_TRUE(os->queueDpc(&c.call));
    // Would run any kernel DPC, so an empty log afterwards shows that queueing only put the calls
    // on the list.
    m().runUntilIdle();
    EXPECT_TRUE(rec.events.empty());  // nothing runs behind the poller's back
    os->runDeferredCalls(false);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"b", "/b", "a", "/a", "c", "/c"}));
    // A call that has run is off the list and can be queued again.
    EXPECT_FALSE(a.call.pendingLink.queued());
}

TEST_F(CrashdumpDeferredCalls, QueuedTwiceRunsOnce) {
    Call a, b;
    make(a, "a");
    make(b, "b");
    EXPECT_TRUE(os->queueDpc(&a.call));
    EXPECT_TRUE(os->queueDpc(&b.call));
    // Returns true even though the call is already queued, unlike the normal instance, where the
    // second attempt returns false.
    EXPECT_TRUE(os->queueDpc(&a.call));  // keeps its first place
    os->runDeferredCalls(false);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"a", "/a", "b", "/b"}));
    rec.events.clear();
    os->runDeferredCalls(false);
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(CrashdumpDeferredCalls, RoutineThatRequeuesRunsAgainInTheSameDrainBehindOthers) {
    Call a, b;
    make(a, "a");
    make(b, "b");
    int rounds = 0;
    a.body = [&](Call& self) {
        // Rounds 1 and 2 requeue and round 3 does not, giving three runs. The first requeue lands
        // behind b, and the next finds the list otherwise empty. This needs a call to be off the
        // list before its routine starts.
        if (++rounds < 3) {
            os->queueDpc(&self.call);
        }
    };
    os->queueDpc(&a.call);
    os->queueDpc(&b.call);
    os->runDeferredCalls(false);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"a", "/a", "b", "/b", "a", "/a", "a", "/a"}));
}

TEST_F(CrashdumpDeferredCalls, NestedPlainDrainReturnsAtOnce) {
    Call a, b;
    make(a, "a");
    make(b, "b");
    a.body = [&](Call&) {
        // With false, a drain started inside another one leaves the list alone, so b waits until a
        // has ended.
        os->runDeferredCalls(false);
        rec.events.push_back("inner-done");
    };
    os->queueDpc(&a.call);
    os->queueDpc(&b.call);
    os->runDeferredCalls(false);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"a", "inner-done", "/a", "b", "/b"}));
    // The outer drain cleared its flag: a later drain runs again.
    rec.events.clear();
    os->queueDpc(&b.call);
    os->runDeferredCalls(false);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"b", "/b"}));
}

TEST_F(CrashdumpDeferredCalls, NestedDrainRunsTheRestInPlace) {
    Call a, b, c;
    make(a, "a");
    make(b, "b");
    make(c, "c");
    a.body = [&](Call&) {
        // With true, the inner drain empties the list while a is still active. A routine can thus
        // wait for the others, and the outer drain finds nothing left.
        os->runDeferredCalls(true);
        rec.events.push_back("inner-done");
    };
    os->queueDpc(&a.call);
    os->queueDpc(&b.call);
    os->queueDpc(&c.call);
    os->runDeferredCalls(false);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"a", "b", "/b", "c", "/c", "inner-done", "/a"}));
}

TEST_F(CrashdumpDeferredCalls, CallWithoutOwnerIsDroppedFromTheList) {
    Call a, b;
    make(a, "a");
    make(b, "b");
    os->queueDpc(&a.call);
    os->queueDpc(&b.call);
    // Cleared while the entry is still linked. The drain must unlink it without calling the
    // routine, and still go on to b.
    a.call.pendingLink.owner = nullptr;
    os->runDeferredCalls(false);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"b", "/b"}));
    EXPECT_FALSE(a.call.pendingLink.queued());
}

TEST_F(CrashdumpDeferredCalls, LocksAreNotTaken) {
    void* extension = m().createAdapter(64);
    void* holder = extension;
    STOR_LOCK_HANDLE handle{};
    os->acquireSpinLock(&holder, InterruptLock, nullptr, &handle);
    // The IRQL stays put even for InterruptLock, which shows that acquiring was a no-op here.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    os->releaseSpinLock(&holder, &handle);
}

using NormalDeferredCalls = PlatformTest;

TEST_F(NormalDeferredCalls, QueueAsKernelDpcsWithTheOwnersContext) {
    enterNormal();
    OsServices* os = getOsServices();
    // The routine must convert to a plain function pointer, so the lambda cannot capture and
    // reports through statics. They are reset below because they outlive a single run of the test.
    static int runs;
    static void* seenContext;
    static KIRQL seenIrql;
    runs = 0;
    DeferredCall call{};
    int context = 0;
    call.prepare(
        [](KDPC*, void* ctx, void*, void*) {
            ++runs;
            seenContext = ctx;
            seenIrql = KeGetCurrentIrql();
        },
        &context, nullptr, nullptr);
    os->initializeDpc(&call);
    EXPECT_TRUE(os->queueDpc(&call));
    EXPECT_FALSE(os->queueDpc(&call));  // already queued
    os->runDeferredCalls(false);        // nothing to poll in the normal instance
    // The drain must not run the call itself; only the machine delivers it, at DISPATCH_LEVEL.
    EXPECT_EQ(runs, 0);
    m().runUntilIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seenContext, &context);
    EXPECT_EQ(seenIrql, DISPATCH_LEVEL);
}

TEST_F(NormalDeferredCalls, MiniportLocksGoThroughStorPort) {
    enterNormal();
    void* extension = m().createAdapter(64);
    void* holder = extension;
    STOR_LOCK_HANDLE handle{};
    // DpcLock raises to DISPATCH_LEVEL, and the release has to bring back the level the acquire
    // started from.
    getOsServices()->acquireSpinLock(&holder, DpcLock, nullptr, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    getOsServices()->releaseSpinLock(&holder, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
}  // namespace platformtest
