// The array semaphore: shared and exclusive grants, preempt requests to the
// holders, queue order, the hand-over when it falls free, refused misuse.
#include <gtest/gtest.h>

#include "engine_disks/WorkerScript.h"
#include "raid/engine/ArraySemaphore.h"
#include "raid/engine/RaidQob.h"

namespace disktest {
namespace {

// Each test drives one semaphore from the worker and reads back the order in which events ran.
// Grants and preempts go into the same log, so a single list of ids shows both what happened and
// in which order.
class ArraySemaphoreTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        // The id 99 event fires when the semaphore falls free with nobody pending. It has a log of
        // its own, so the exact sequences expected in log stay free of it.
        sem.init(&qob(), nullptr, "Array0", QobEvent{&Log::note, &idleLog, 99});
    }
    // Grant ids are n, preempt ids 100 + n.
    void prepare(ArraySemReq& r, ULONG_PTR n, ULONG mode) {
        // A fatal assertion here leaves only this helper; the test that called it runs on.
        ASSERT_TRUE(r.init(log.event(n), log.event(100 + n), mode));
    }

    ArraySemaphore sem;
    Log log;
    Log idleLog;
};

TEST_F(ArraySemaphoreTest, SharedHoldersAreGrantedTogetherAndAnExclusiveRequestPreemptsEachOnce) {
    ArraySemReq a, b, x, s;
    prepare(a, 1, kArraySemShared);
    prepare(b, 2, kArraySemShared);
    prepare(x, 3, kArraySemExclusive);
    prepare(s, 4, kArraySemShared);
    onWorker([&] {
        sem.lock(&a);
        sem.lock(&b);
    });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2}));
    EXPECT_EQ(sem.holderCount, 2);

    // X conflicts with both shared holders, so each holder's own preempt event runs: 101 for A and
    // 102 for B.
    onWorker([&] {
        sem.lock(&x);
        sem.lock(&s);  // behind X: waits, sends no preempt
    });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2, 101, 102}));

    onWorker([&] { sem.unlock(&a); });
    EXPECT_EQ(log.ids.size(), 4u) << "B still holds";
    onWorker([&] { sem.unlock(&b); });
    EXPECT_EQ(log.ids.back(), 3u);
    EXPECT_EQ(sem.mode, kArraySemExclusive);
    EXPECT_TRUE(sem.isPending(&s));

    // S has been waiting although it could have shared with A and B, so its grant comes only with
    // X's unlock.
    onWorker([&] { sem.unlock(&x); });
    EXPECT_EQ(log.ids.back(), 4u);
    EXPECT_EQ(sem.mode, kArraySemShared);
    EXPECT_FALSE(aborted());
}

TEST_F(ArraySemaphoreTest, SharedBehindExclusiveHolderPreemptsItAndAnExclusiveWaiterStaysBehindTheShared) {
    ArraySemReq e, s1, x;
    prepare(e, 1, kArraySemExclusive);
    prepare(s1, 2, kArraySemShared);
    prepare(x, 3, kArraySemExclusive);
    onWorker([&] {
        sem.lock(&e);
        sem.lock(&s1);
        sem.lock(&x);
    });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 101}));
    // S1 is granted with X still queued behind it, yet no 102 follows: taking over with a waiter
    // behind does not preempt the new holder.
    onWorker([&] { sem.unlock(&e); });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 101, 2}));
    EXPECT_TRUE(sem.isPending(&x));
    onWorker([&] { sem.unlock(&s1); });
    EXPECT_EQ(log.ids.back(), 3u);
    // Both unlocks so far handed over to a waiter, so the semaphore was never free and the idle
    // event must not have run.
    EXPECT_TRUE(idleLog.ids.empty());
    onWorker([&] { sem.unlock(&x); });
    EXPECT_EQ(idleLog.ids, (std::vector<ULONG_PTR>{99})) << "free with nothing pending: the array hands it on";
}

TEST_F(ArraySemaphoreTest, ARequestMayBeUsedAgainAfterItsUnlock) {
    ArraySemReq a;
    prepare(a, 1, kArraySemShared);
    // A second init before the lock and unlock is refused and marks an abort. The mark is cleared
    // below so that the last check covers only the legal reuse.
    EXPECT_FALSE(a.init(log.event(1), log.event(101), kArraySemShared));
    EXPECT_TRUE(traced("ArraySemReq::init: ArraySemReq initialized twice!!!"));
    clearAbort();
    onWorker([&] {
        sem.lock(&a);
        sem.unlock(&a);
    });
    prepare(a, 5, kArraySemExclusive);
    onWorker([&] { sem.lock(&a); });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 5}));
    EXPECT_FALSE(aborted());
}

TEST_F(ArraySemaphoreTest, MisuseIsRefusedAndChangesNothing) {
    ArraySemReq holder, stranger, raw;
    prepare(holder, 1, kArraySemShared);
    prepare(stranger, 2, kArraySemExclusive);
    onWorker([&] {
        EXPECT_TRUE(sem.lock(&holder));
        EXPECT_FALSE(sem.lock(&holder)) << "already held";
        EXPECT_FALSE(sem.unlock(&stranger)) << "never locked";
        EXPECT_FALSE(sem.lock(&raw)) << "not initialised";
    });
    EXPECT_TRUE(traced("ArraySemaphore::lock: Array 'Array0' lock called with uninitialized ArraySemReq!!!"));
    EXPECT_TRUE(aborted());
    EXPECT_EQ(sem.holderCount, 1);
    EXPECT_TRUE(sem.pending.empty());
    // A pending request is not a holder either.
    onWorker([&] {
        // The stranger wants exclusive access, so it preempts the holder (101) and queues. The
        // refused unlock leaves it queued, which is why the holder's unlock can still grant it
        // (2).
        sem.lock(&stranger);
        EXPECT_FALSE(sem.unlock(&stranger));
        EXPECT_TRUE(sem.unlock(&holder));
    });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 101, 2}));
}

}  // namespace
}  // namespace disktest
