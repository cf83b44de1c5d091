// Device queues: what holds a request and what passes, the depth, the busy
// hold, retries, flushes, submissions racing on two processors, and the one
// engine completion every engine-owned request gives.
#include <set>

#include "engine/RaidportDouble.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "tests/transport/TransportFixture.h"

namespace transporttest {
namespace {

using scriptedchild::Completion;
using scriptedchild::script;

// Each test sets a queue's flags, depth or throttle and the scripted child's way of answering,
// submits requests, and then moves the machine's time with runMs or runUntil. What happened is
// read from two sides: script().started shows what reached the child and when, and an Outcome
// shows how often, when and with what status a request ended. Derived fixtures add the engine's
// completion and a second processor to the same pattern. Times are in 100 ns units, and many
// checks come right after submit, before time moves, because they are about what submit does by
// itself.
class DeviceQueueTest : public TransportTest {
protected:
    void SetUp() override {
        findAdapter();
        device = addDevice(0, 1, 0);
    }
    TransportDevice* device = nullptr;
};

// Whether a request with a bypass mask starts on a queue with hold flags.
TEST_F(DeviceQueueTest, HoldFlagsHoldEveryRequestWhoseMaskDoesNotCoverThem) {
    using namespace DeviceQueueFlag;
    // A request starts only when its mask covers every flag set on the queue; one uncovered flag
    // is enough to hold it. The discovery mask passes Rediscovering alone, but with Rediscovering
    // | Suspended the Suspended bit is left over and the request waits.
    struct Case {
        const char* name;
        ULONG flags;
        ULONG mask;
        bool starts;
    } cases[] = {
        {"open queue, ordinary", 0, 0, true},
        {"rediscovering, ordinary", Rediscovering, 0, false},
        {"rediscovering, discovery request", Rediscovering, kDiscoveryBypass, true},
        {"rediscovering and suspended, discovery request", Rediscovering | Suspended, kDiscoveryBypass, false},
        {"power request on full, busy and suspended", Full | Busy | Suspended, kAdapterPowerBypass, true},
        {"power request on paused", Paused, kAdapterPowerBypass, false},
        {"power request on resume hold", ResumeHold, kAdapterPowerBypass, false},
        {"LUN reset on full and busy", Full | Busy, kLunResetBypass, true},
        {"LUN reset on LUN reset pending", LunResetPending, kLunResetBypass, false},
        {"target reset on LUN reset pending", LunResetPending, kTargetResetBypass, true},
        {"target reset on target reset pending", TargetResetPending, kTargetResetBypass, false},
        {"ordinary on resume hold", ResumeHold, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is shared by all cases, so the list is emptied to make the size below count
        // this case's starts only.
        script().started.clear();
        device->flags = c.flags;
        device->depth = 64;
        Outcome outcome;
        TestRequest* r = request(device, &outcome);
        r->bypassMask = c.mask;
        device->submit(r);
        runMs(50);
        EXPECT_EQ(script().started.size(), c.starts ? 1u : 0u);
        // A started request is also answered within the 50 ms, so the completion count follows the
        // start.
        EXPECT_EQ(outcome.completions, c.starts ? 1 : 0);
        // Releasing the hold lets the held request go.
        device->clearFlags(c.flags);
        runMs(50);
        // Exactly one completion in both kinds of case: a request that had already passed must not
        // run again when the flags are cleared, and a held one must not be lost.
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(outcome.status, SRB_STATUS_SUCCESS);
    }
}

TEST_F(DeviceQueueTest, AdapterPowerRequestPassesFullBusySuspendedButNotPaused) {
    DeviceQueue& control = transport->controlQueue;
    // Three holds at once, each covered by the power request's mask; the suspend below must start
    // although an ordinary request would wait for any one of them.
    control.flags = DeviceQueueFlag::Full | DeviceQueueFlag::Busy | DeviceQueueFlag::Suspended;
    auto* suspend = new (transport->allocRequestBlock())
        PowerTransitionRequest(transport, PowerTransitionKind::Suspend, 4 /*D3*/, 2 /*sleep*/);
    control.submit(suspend);
    runMs(10);
    ASSERT_EQ(script().started.size(), 1u);
    EXPECT_EQ(script().started[0].function, SRB_FUNCTION_POWER);
    ASSERT_EQ(owner.power.size(), 1u);
    EXPECT_EQ(owner.power[0], "suspend ok");

    // The assignment replaces the three earlier flags instead of adding to them, so Paused alone
    // is what holds the shutdown.
    control.flags = DeviceQueueFlag::Paused;
    auto* shutdown = new (transport->allocRequestBlock())
        PowerTransitionRequest(transport, PowerTransitionKind::Shutdown, 4, 5);
    control.submit(shutdown);
    runMs(10);
    // Still the suspend's entry from above, since the list was not cleared: the shutdown has not
    // reached the child.
    EXPECT_EQ(script().started.size(), 1u);
    control.clearFlags(DeviceQueueFlag::Paused);
    runMs(10);
    ASSERT_EQ(owner.power.size(), 2u);
    EXPECT_EQ(owner.power[1], "shutdown ok");
}

// The resume request releases every device the suspend held, and a status
// with a flag bit set counts as failure.
TEST_F(DeviceQueueTest, SuspendHoldsDevicesAndTheResumeRequestReleasesThem) {
    transport->suspendQueues();
    EXPECT_EQ(device->currentFlags(), DeviceQueueFlag::Suspended);
    Outcome held;
    device->submit(request(device, &held));
    runMs(10);
    EXPECT_EQ(held.completions, 0);

    // Set by hand to put the transport in the middle of a resume; the end of the resume request
    // has to bring it back to 0, even when that request fails.
    transport->resuming = 1;
    // The control queue's power request is answered by unit 0/0/0. Returning false for any other
    // function leaves that request to the unit's ordinary handling.
    script().units[scriptedchild::key(0, 0, 0)].custom = [](SCSI_REQUEST_BLOCK* srb) {
        if (srb->Function != SRB_FUNCTION_POWER) return false;
        // Success is 0x01 and the frozen bit 0x40, so the byte is 0x41. The resume compares the
        // whole byte and not the masked status, which is why the owner hears "resume failed".
        srb->SrbStatus = SRB_STATUS_SUCCESS | SRB_STATUS_QUEUE_FROZEN;
        return true;
    };
    auto* resume = new (transport->allocRequestBlock()) PowerTransitionRequest(transport, PowerTransitionKind::Resume, 1, 2);
    transport->controlQueue.submit(resume);
    runMs(10);
    EXPECT_EQ(transport->resuming, 0);
    ASSERT_EQ(owner.power.size(), 1u);
    EXPECT_EQ(owner.power[0], "resume failed");
    // The devices are released although the resume failed; otherwise the request held since the
    // suspend would wait forever.
    EXPECT_EQ(device->currentFlags(), 0u);
    EXPECT_EQ(held.completions, 1);
}

TEST_F(DeviceQueueTest, DepthOneStartsTheSecondRequestOnlyAfterTheFirstCompleted) {
    device->depth = 1;
    // The latency keeps the first request at the child while the second is submitted, which is
    // what fills a queue of depth 1.
    script().units[scriptedchild::key(0, 1, 0)].latency = 20 * kMs;
    Outcome first, second;
    device->submit(request(device, &first));
    device->submit(request(device, &second));
    EXPECT_EQ(script().started.size(), 1u);
    // Full is a hold flag like the others: it is set once the depth is used up, and goes when a
    // completion makes room.
    EXPECT_NE(device->currentFlags() & DeviceQueueFlag::Full, 0u);
    ASSERT_TRUE(runUntil([&] { return second.completions == 1; }));
    ASSERT_EQ(script().started.size(), 2u);
    // Equal times are allowed, because the second request may start from within the completion of
    // the first.
    EXPECT_GE(script().started[1].time, first.at);
    EXPECT_EQ(device->currentFlags(), 0u);
}

// The busy hold ends after 32 answers of the child, or at the first answer
// that leaves nothing outstanding; BUSY answers count too.
TEST_F(DeviceQueueTest, BusyHoldsUntil32AnswersOrNothingIsOutstanding) {
    struct Case {
        const char* name;
        int outstanding;
        bool busyAnswers;
        // The smaller of 32 and the number outstanding: 40 outstanding release at the 32nd answer
        // with 8 still at the child, 3 outstanding at the third, when nothing is left to wait for.
        int answersToRelease;
    } cases[] = {
        {"40 outstanding", 40, false, 32},
        {"3 outstanding", 3, false, 3},
        {"3 outstanding answering BUSY", 3, true, 3},
    };
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 1, 0)];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child keeps the requests in script().held, so the test decides when each answer
        // comes.
        unit.completion = Completion::Never;
        script().held.clear();
        std::vector<Outcome> running(c.outstanding);
        for (Outcome& o : running) device->submit(request(device, &o));
        ASSERT_EQ(device->outstandingCount(), static_cast<ULONG>(c.outstanding));
        device->markBusy(kBusyFreezeCompletions);
        Outcome waiting;
        device->submit(request(device, &waiting));
        // The count has not grown, so the extra request waits behind the busy hold and not at the
        // child.
        EXPECT_EQ(device->outstandingCount(), static_cast<ULONG>(c.outstanding));

        // From here on a newly started request is answered at once. The waiting request and the
        // retries of BUSY answers would otherwise join the held ones and never end.
        unit.completion = Completion::Inline;
        // Working on a copy keeps the indexes steady while completions start further requests.
        std::vector<SCSI_REQUEST_BLOCK*> held = script().held;
        for (int i = 0; i < c.answersToRelease; ++i) {
            // Checked before each answer, so the hold is seen to last right up to the last one and
            // not to end early.
            EXPECT_NE(device->currentFlags() & DeviceQueueFlag::Busy, 0u) << "answer " << i;
            SCSI_REQUEST_BLOCK* srb = held[i];
            srb->SrbStatus = c.busyAnswers ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS;
            // A request answered BUSY goes back for a retry. The queued success is for such a
            // later start, so that it ends instead of being retried again.
            if (c.busyAnswers) unit.faults.push_back(scriptedchild::Fault::status(SRB_STATUS_SUCCESS));
            transport->completeChildSrb(srb);
        }
        // In the BUSY case no request has succeeded yet, but three answers have emptied the
        // outstanding list, and that is what ends the hold.
        EXPECT_EQ(device->currentFlags() & DeviceQueueFlag::Busy, 0u);
        runMs(50);
        EXPECT_EQ(waiting.completions, 1);
        // Answers what the child still holds, 8 requests in the first case and none in the others,
        // so that the next case begins with an empty queue.
        for (size_t i = c.answersToRelease; i < held.size(); ++i) {
            held[i]->SrbStatus = SRB_STATUS_SUCCESS;
            transport->completeChildSrb(held[i]);
        }
        runMs(50);
        for (const Outcome& o : running) EXPECT_EQ(o.completions, 1);
        // Unused faults would be given to the first requests of the next case.
        unit.faults.clear();
    }
}

// The hold is ended by answers. With nothing outstanding no answer will come, so markBusy must
// leave the flag clear or the queue would stand still for good.
TEST_F(DeviceQueueTest, BusyWithNothingOutstandingHoldsNothing) {
    device->markBusy(kBusyFreezeCompletions);
    EXPECT_EQ(device->currentFlags(), 0u);
    Outcome outcome;
    device->submit(request(device, &outcome));
    runMs(10);
    EXPECT_EQ(outcome.completions, 1);
}

TEST_F(DeviceQueueTest, ARequestTheChildCompletedInsideBuildIoIsNotStarted) {
    script().units[scriptedchild::key(0, 1, 0)].completion = Completion::InBuildIo;
    Outcome outcome;
    device->submit(request(device, &outcome));
    // No time has passed since submit: the request is finished within the call, after one build
    // call and with no start, and it must not stay counted as outstanding.
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(script().buildCalls, 1);
    EXPECT_TRUE(script().started.empty());
    EXPECT_EQ(device->outstandingCount(), 0u);
}

TEST_F(DeviceQueueTest, RetriesGoBackInTheOrderTheyWereQueuedEvery10Ms) {
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 1, 0)];
    unit.completion = Completion::Inline;
    // One fault for each first start, so all three requests are on the retry list by the time the
    // submit loop ends.
    for (int i = 0; i < 3; ++i) unit.faults.push_back(scriptedchild::Fault::unitAttention());
    std::vector<Outcome> outcomes(3);
    std::vector<TestRequest*> requests;
    for (Outcome& o : outcomes) requests.push_back(request(device, &o));
    for (TestRequest* r : requests) device->submit(r);
    EXPECT_EQ(device->retryList.count, 3u);
    const int64_t queued = machine.now();
    // Waiting for the third request is enough, because the retries go out in order and it is the
    // last.
    ASSERT_TRUE(runUntil([&] { return outcomes[2].completions == 1; }));
    // Three first starts and three retries; entries 3 to 5 are the retries.
    ASSERT_EQ(script().started.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        // The SRB's address identifies the request, so this comparison proves the order.
        EXPECT_EQ(script().started[3 + i].srb, &requests[i]->srb);
        EXPECT_GE(script().started[3 + i].time - queued, 10 * kMs);
        EXPECT_EQ(outcomes[i].status, SRB_STATUS_SUCCESS);
        // A retry after UNIT ATTENTION does not use up one of the request's retries, so the count
        // is still 3.
        EXPECT_EQ(outcomes[i].retriesLeft, 3u);
    }
}

// A flush fails what waits; requests with retries left come back on the
// retry list instead and start once the hold is gone.
TEST_F(DeviceQueueTest, FlushWithAbortedRetriesWhatCanStillBeRetried) {
    device->flags = DeviceQueueFlag::LunResetPending;
    Outcome retried, ended;
    // The last argument is the number of retries left: 1 lets this request survive the flush, 0
    // lets the next one end in it.
    device->submit(request(device, &retried, SCSIOP_READ, 1));
    device->submit(request(device, &ended, SCSIOP_READ, 0));
    device->flush(SRB_STATUS_ABORTED);
    EXPECT_EQ(ended.completions, 1);
    EXPECT_EQ(ended.status, SRB_STATUS_ABORTED);
    EXPECT_EQ(retried.completions, 0);
    runMs(50);
    EXPECT_EQ(retried.completions, 0);  // back on pending, held by the reset
    EXPECT_EQ(device->pending.count, 1u);
    device->clearFlags(DeviceQueueFlag::LunResetPending);
    runMs(50);
    EXPECT_EQ(retried.completions, 1);
    EXPECT_EQ(retried.status, SRB_STATUS_SUCCESS);
    // Unlike a UNIT ATTENTION, the aborted status costs a retry: 1 before the flush, 0 after it.
    EXPECT_EQ(retried.retriesLeft, 0u);
}

TEST_F(DeviceQueueTest, ARunQueuedForATornDownQueueDoesNothing) {
    // Static storage lets the test run the destructor by hand while the memory stays valid, with
    // no pool or bus involved.
    alignas(64) static unsigned char storage[sizeof(DeviceQueue)];
    auto* queue = new (storage) DeviceQueue(transport, context);
    queue->scheduleRun();
    EXPECT_EQ(transport->runList.count, 1u);
    queue->~DeviceQueue();
    // The destructor has to take the queue off the transport's run list; the run already requested
    // would otherwise reach a destroyed queue.
    EXPECT_EQ(transport->runList.count, 0u);
    runMs(10);  // the run call finds an empty list
    EXPECT_TRUE(script().started.empty());
}

TEST_F(DeviceQueueTest, TheThrottleWaitsBeforeEachCommandOfAThrottledQueue) {
    owner.throttleOn = true;
    // The extra percentage applies here. Mode 1 gives 300 us plus 50 percent, 450 us, which waits
    // a whole millisecond; mode 2 gives 2000 us plus 50 percent, exactly 3000 us. Mode 0 does not
    // wait.
    owner.throttle = TransportThrottle{1, 1, 1, 300, 2000, 50};
    script().units[scriptedchild::key(0, 1, 0)].completion = Completion::Inline;
    // The throttle timer counts whole milliseconds (a part of one waits the
    // whole) on the platform's clock, which moves by ticks: it comes due at the
    // first tick past the delay.
    const int64_t tick = KeQueryTimeIncrement();
    struct Case {
        ULONG mode;
        int64_t waitUs;
    } cases[] = {{0, 0}, {1, 1000}, {2, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        device->throttleMode = c.mode;
        Outcome outcome;
        const int64_t before = machine.now();
        device->submit(request(device, &outcome));
        ASSERT_TRUE(runUntil([&] { return outcome.completions == 1; }));
        EXPECT_GE(outcome.at - before, c.waitUs * 10);
        // Microseconds times 10 are 100 ns units. Mode 2 must therefore end at 30000 units or
        // later and before 30000 plus one tick plus 1 ms; without a throttle the whole request has
        // 500 units, 50 us.
        EXPECT_LT(outcome.at - before, c.waitUs == 0 ? 500 : c.waitUs * 10 + tick + kMs);
    }
}

// ---------------------------------------------------------------- engine completions

class EngineCompletionTest : public DeviceQueueTest {
protected:
    struct Seen {
        int count = 0;
    };
    // The engine calls back through a plain function pointer, so the counter travels as the
    // context. It has to outlive the request's last completion.
    static void counted(void* context, QobIoReq*) { ++static_cast<Seen*>(context)->count; }

    // Gives a request two observers: the Outcome sees the transport's completion, Seen the
    // engine's. The engine request must be initialised before the callback is pushed, and both
    // must be attached before submit.
    TestRequest* engineRequest(Outcome* outcome, QobIoReq* io, Seen* seen) {
        io->init();
        io->pushCompletion(&counted, seen);
        TestRequest* r = request(device, outcome);
        r->engineOwned = 1;
        r->setEngineRequest(io);
        return r;
    }
};

TEST_F(EngineCompletionTest, EveryEngineOwnedRequestPostsExactlyOneCompletionToTheWorker) {
    enginetest::RaidportDouble engine(machine);
    ASSERT_FALSE(engine.start());
    // The engine double is local to the test while the owner belongs to the fixture, so the
    // pointer is cleared again before the test ends.
    owner.qob = &engine.qob();
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 1, 0)];

    struct Case {
        const char* name;
        std::function<void(TestRequest*)> drive;
    } cases[] = {
        {"success", [&](TestRequest* r) { device->submit(r); }},
        {"two retries first", [&](TestRequest* r) {
             // Two different answers, both retried: the third start succeeds, and only that end
             // may be posted to the engine.
             unit.faults.push_back(scriptedchild::Fault::unitAttention());
             unit.faults.push_back(scriptedchild::Fault::busy());
             device->submit(r);
         }},
        {"flushed while held", [&](TestRequest* r) {
             device->flags = DeviceQueueFlag::Paused;
             // With a retry left the flush would move the request to the retry list instead of
             // ending it.
             r->retriesLeft = 0;
             device->submit(r);
             device->flush(SRB_STATUS_ABORTED);
             device->flags = 0;
         }},
        {"given up, then a late answer", [&](TestRequest* r) {
             unit.completion = Completion::Never;
             device->submit(r);
             // Ends the request while the child still has its SRB. The answer given below then
             // arrives for a request that is already over and must not complete it a second time.
             device->abandonOutstanding(SRB_STATUS_SELECTION_TIMEOUT);
             unit.completion = Completion::Later;
             SCSI_REQUEST_BLOCK* late = script().held.back();
             late->SrbStatus = SRB_STATUS_SUCCESS;
             transport->completeChildSrb(late);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* io = static_cast<QobIoReq*>(machine.allocateBuffer(sizeof(QobIoReq)));
        Seen seen;
        Outcome outcome;
        c.drive(engineRequest(&outcome, io, &seen));
        ASSERT_TRUE(runUntil([&] { return seen.count >= 1; }));
        // The wait above stops at the first completion; this extra time lets a second one show
        // itself before the exact count is checked.
        runMs(100);
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(outcome.completions, 1);
    }
    owner.qob = nullptr;
}

// A device freed (its target gone from a scan) while requests wait out their
// 10 ms before a retry: each ends failed exactly once, an engine-owned one
// tells the engine once, and every block is back in its pool; the retry
// timer of the freed queue never fires into it.
TEST_F(EngineCompletionTest, AFreedDeviceEndsWhatWaitsForARetryOnceAndReturnsItsBlocks) {
    enginetest::RaidportDouble engine(machine);
    ASSERT_FALSE(engine.start());
    owner.qob = &engine.qob();
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 1, 0)];
    unit.completion = Completion::Inline;
    // The first request gets the UNIT ATTENTION and the second the BUSY, so both are waiting on
    // the retry list when the device is freed.
    unit.faults = {scriptedchild::Fault::unitAttention(), scriptedchild::Fault::busy()};

    auto* io = static_cast<QobIoReq*>(machine.allocateBuffer(sizeof(QobIoReq)));
    Seen seen;
    Outcome engineOwned, plain;
    TestRequest* first = engineRequest(&engineOwned, io, &seen);
    TestRequest* second = request(device, &plain);
    device->submit(first);
    device->submit(second);
    ASSERT_EQ(device->retryList.count, 2u);
    const size_t startedBefore = script().started.size();

    transport->busAt(0)->freeDevice(device);
    // The memory has gone back, so the fixture must not keep a pointer to it.
    device = nullptr;
    ASSERT_TRUE(runUntil([&] { return seen.count >= 1; }));
    runMs(100);
    // More than 10 ms have passed since the faults, so a retry timer still alive would have
    // started something by now.
    EXPECT_EQ(script().started.size(), startedBefore);
    EXPECT_EQ(engineOwned.completions, 1);
    EXPECT_EQ(plain.completions, 1);
    // The macro removes the flag bits, so only the status itself is compared.
    EXPECT_EQ(SRB_STATUS(engineOwned.status), SRB_STATUS_INVALID_TARGET_ID);
    EXPECT_EQ(SRB_STATUS(plain.status), SRB_STATUS_INVALID_TARGET_ID);
    EXPECT_EQ(seen.count, 1);
    for (TransportRequest* r : {static_cast<TransportRequest*>(first), static_cast<TransportRequest*>(second)}) {
        EXPECT_TRUE(onFreeList(transport->requestPool, r)) << "request block " << r << " not returned";
    }
    owner.qob = nullptr;
}

// ---------------------------------------------------------------- two processors

struct RaceCase {
    uint64_t seed;
    ULONG depth;
};

class InterleavingTest : public TransportTest, public ::testing::WithParamInterface<RaceCase> {
protected:
    // Static because its result is needed for the base class, before this object's own part
    // exists. GetParam is static in googletest and can already be read here.
    static hbxos::MachineConfig config() {
        hbxos::MachineConfig c;
        c.seed = GetParam().seed;
        c.processors = 2;
        return c;
    }
    InterleavingTest() : TransportTest(config()) {}
};

// Submissions from DPCs on both processors, completions on both, BUSY and
// UNIT ATTENTION answers among them: the depth is never exceeded at the
// child, every request completes exactly once, and nothing stays behind.
TEST_P(InterleavingTest, TwoProcessorsNeverExceedTheDepthAndCompleteEveryRequestOnce) {
    findAdapter();
    TransportDevice* device = addDevice(0, 3, 0);
    device->depth = GetParam().depth;
    scriptedchild::Unit& unit = script().units[scriptedchild::key(0, 3, 0)];
    unit.latency = 300;
    // Requests at the child now, and below it the highest number seen: counted up when the child
    // takes a request, and down when its answer is delivered.
    ULONG atChild = 0;
    ULONG most = 0;
    int answered = 0;
    unit.custom = [&](SCSI_REQUEST_BLOCK* srb) {
        ++atChild;
        most = std::max(most, atChild);
        // every fifth answer is BUSY, every seventh a UNIT ATTENTION
        ++answered;
        // The count runs over retries too, so it goes past 60. Answer 35 fits both rules and is
        // BUSY, since that test comes first.
        if (answered % 5 == 0) {
            srb->SrbStatus = SRB_STATUS_BUSY;
        } else if (answered % 7 == 0) {
            scriptedchild::detail::applyFault(srb, scriptedchild::Fault::unitAttention());
        } else {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        }
        // Odd answers complete on processor 1 and even ones on 0, so completions race with each
        // other and with the submissions.
        unit.processor = static_cast<unsigned>(answered % 2);
        return true;
    };
    script().complete = [&](SCSI_REQUEST_BLOCK* srb) {
        // Must come before the completion, which may start the next request at once. At depth 1
        // that request would otherwise be counted as a second one at the child.
        --atChild;
        transport->completeChildSrb(srb);
    };
    constexpr int kRequests = 60;
    std::vector<Outcome> outcomes(kRequests);
    for (int i = 0; i < kRequests; ++i) submitOn(static_cast<unsigned>(i % 2), device, request(device, &outcomes[i]));
    ASSERT_TRUE(runUntil([&] {
        for (const Outcome& o : outcomes) {
            if (o.completions == 0) return false;
        }
        return true;
    }));
    runMs(50);
    EXPECT_LE(most, GetParam().depth);
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.completions, 1);
        // BUSY and UNIT ATTENTION retries are not counted, so no request can run out of retries,
        // however often it meets them.
        EXPECT_EQ(o.status, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(device->outstandingCount(), 0u);
    EXPECT_TRUE(device->pending.empty());
    EXPECT_TRUE(device->retryList.empty());
    EXPECT_EQ(device->currentFlags(), 0u);
}

// Depth 1 makes each start wait for a completion; 2 and 4 let several be outstanding while both
// processors work on the queue.
INSTANTIATE_TEST_SUITE_P(Seeds, InterleavingTest,
                         ::testing::Values(RaceCase{1, 1}, RaceCase{2, 1}, RaceCase{3, 4}, RaceCase{11, 4},
                                           RaceCase{97, 2}));

// The lock order of the queues and the transport is checked by the machine:
// the order the code uses passes, the inverse stops the machine.
class LockOrderTest : public TransportTest {};

TEST_F(LockOrderTest, TakingAQueueLockUnderTheTransportLockStopsTheMachine) {
    findAdapter();
    TransportDevice* device = addDevice(0, 1, 0);
    Outcome outcome;
    device->submit(request(device, &outcome));  // queue lock, then the transport lock
    runMs(10);
    ASSERT_EQ(outcome.completions, 1);
    // The ordinary path is checked first, so the violation found below can only come from the
    // inverse order.
    EXPECT_TRUE(machine.violations().empty());

    // The machine stops at the second acquire and runGuarded returns false; the releases are there
    // for a machine that would not object.
    const bool returned = machine.runGuarded([&] {
        KLOCK_QUEUE_HANDLE outer, inner;
        transport->lock.acquire(&outer);
        device->pendingLock.acquire(&inner);
        device->pendingLock.release(&inner);
        transport->lock.release(&outer);
    });
    EXPECT_FALSE(returned);
    EXPECT_TRUE(machine.stopped());
    ASSERT_FALSE(machine.violations().empty());
    const hbxos::Violation& v = machine.violations().back();
    EXPECT_EQ(v.kind, "lock order");
    // Both lock names are required, so a violation between other locks does not pass for this one.
    EXPECT_NE(v.message.find("DeviceQueue::pendingLock"), std::string::npos) << v.message;
    EXPECT_NE(v.message.find("Transport::lock"), std::string::npos) << v.message;
    machine.clearViolations();
}

// The rule holds across queues and across different kinds of lock: holding one queue's
// outstandingLock while taking another's pendingLock is refused. Code that works on two queues has
// to release the first one's lock before it takes the second's.
TEST_F(LockOrderTest, TwoQueueLocksNestedStopTheMachine) {
    findAdapter();
    TransportDevice* a = addDevice(0, 1, 0);
    TransportDevice* b = addDevice(0, 2, 0);
    const bool returned = machine.runGuarded([&] {
        KLOCK_QUEUE_HANDLE outer, inner;
        a->outstandingLock.acquire(&outer);
        b->pendingLock.acquire(&inner);
        b->pendingLock.release(&inner);
        a->outstandingLock.release(&outer);
    });
    EXPECT_FALSE(returned);
    ASSERT_FALSE(machine.violations().empty());
    EXPECT_EQ(machine.violations().back().kind, "lock order");
    machine.clearViolations();
}

}  // namespace
}  // namespace transporttest
