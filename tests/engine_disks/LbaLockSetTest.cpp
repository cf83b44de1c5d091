// LBA-range locks: grant and queue order, parity rows, the requeue budget,
// merging into the migration lock, refused misuse, and a seeded run against
// a model that checks that held ranges never overlap and every lock is
// granted in the end.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "engine_disks/WorkerScript.h"
#include "raid/engine/LbaLockSet.h"
#include "raid/engine/RaidQob.h"

namespace disktest {
namespace {

// Runs one lock set on the worker and logs the id of each grant. The migration lock is handed to
// the set at init, but only the merge tests give it a range.
class LbaLockSetTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        set.init(&qob(), &migration);
    }
    // Both ends belong to the range. The budget is how often the lock may be queued behind a
    // holder before it moves to the set's waiting list.
    void lockRange(LbaLock& lock, ULONG64 start, ULONG64 end, ULONG_PTR id, LONG budget = 4) {
        lock.init(start, end, &Log::note, &log, id, budget);
    }

    LbaLockSet set;
    LbaLock migration;
    Log log;
};

TEST_F(LbaLockSetTest, DisjointLocksAreGrantedAndAStraddlingLockWaitsForBothHolders) {
    LbaLock a, b, w;
    lockRange(a, 0, 7, 1);
    lockRange(b, 8, 15, 2);
    lockRange(w, 7, 8, 3);
    onWorker([&] {
        EXPECT_TRUE(set.acquire(&a, true));
        EXPECT_TRUE(set.acquire(&b, true));
        // True means that the request was accepted, not that it was granted: W meets A at 7 and B
        // at 8, so it only waits.
        EXPECT_TRUE(set.acquire(&w, true));
    });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2}));
    EXPECT_TRUE(w.waiting());

    // Releasing one holder does not grant a waiter that still meets the other.
    LbaLock& first = set.findHeldConflict(&w) == &a ? a : b;
    LbaLock& second = &first == &a ? b : a;
    onWorker([&] { EXPECT_TRUE(set.release(&first)); });
    EXPECT_EQ(log.ids.size(), 2u);
    EXPECT_TRUE(w.waiting());
    onWorker([&] { EXPECT_TRUE(set.release(&second)); });
    EXPECT_EQ(log.ids.back(), 3u);
    EXPECT_TRUE(w.held());
    EXPECT_FALSE(w.waiting());
    EXPECT_FALSE(aborted());
}

TEST_F(LbaLockSetTest, GrantWithoutPostRunsInsideAcquireAndReleaseGrantsArePosted) {
    LbaLock a, b;
    lockRange(a, 100, 199, 1);
    lockRange(b, 150, 150, 2);
    onWorker([&] {
        // With false as second argument the grant callback runs inside acquire, so a caller must
        // be ready for it before the call returns.
        set.acquire(&a, false);
        EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1})) << "called before acquire returned";
        set.acquire(&b, false);
        set.release(&a);
        EXPECT_EQ(log.ids.size(), 1u) << "a grant made by a release is posted, never called inside it";
    });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2}));
}

TEST_F(LbaLockSetTest, ParityRowThatWrapsHoldsBothEndsOfTheRow) {
    ParityLock p;
    // The end lies before the start, so the range wraps within its row of 128. It is held as two
    // pieces, 120 to 127 and 0 to 7.
    ASSERT_TRUE(p.init(120, 7, 128, &Log::note, &log, 1));
    EXPECT_EQ(p.rangeCount, 2);
    EXPECT_EQ(p.start0, 0u);
    EXPECT_EQ(p.end0, 7u);
    EXPECT_EQ(p.start1, 120u);
    EXPECT_EQ(p.end1, 127u);

    LbaLock middle, low, high;
    // Fills the gap between the two pieces exactly and is granted alongside them. The next two
    // locks each touch one piece, at 5 and at 127.
    lockRange(middle, 8, 119, 2);
    lockRange(low, 5, 5, 3);
    lockRange(high, 127, 130, 4);
    onWorker([&] {
        set.acquire(&p, true);
        set.acquire(&middle, true);
        set.acquire(&low, true);
        set.acquire(&high, true);
    });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2}));
    EXPECT_TRUE(low.waiting());
    EXPECT_TRUE(high.waiting());
    // A single release lets go of both pieces, so the waiters on either end are granted, in the
    // order they asked.
    onWorker([&] { set.release(&p); });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2, 3, 4}));
}

TEST_F(LbaLockSetTest, WrappingParityLockWithRowLengthZeroIsRefused) {
    ParityLock p;
    // Without a row length it is not known where the row ends, so a wrapping range cannot be split
    // into its pieces.
    EXPECT_FALSE(p.init(120, 7, 0, &Log::note, &log, 1));
    EXPECT_TRUE(traced("ParityLock::init: ParityLock init error, pMsgFrame count=0 or SGL bug"));
    EXPECT_TRUE(aborted());
    clearAbort();
    // A lock whose init failed is refused by acquire too: no grant runs and nothing is held.
    onWorker([&] { EXPECT_FALSE(set.acquire(&p, false)); });
    EXPECT_TRUE(log.ids.empty());
    EXPECT_FALSE(set.anyHeld());
    // The same row with its length is fine; a non-wrapping range needs none.
    EXPECT_TRUE(p.init(120, 7, 128, &Log::note, &log, 1));
    ParityLock plain;
    EXPECT_TRUE(plain.init(3, 9, 0, &Log::note, &log, 2));
    EXPECT_EQ(plain.rangeCount, 1);
}

TEST_F(LbaLockSetTest, MisuseIsRefusedWithoutTouchingTheSet) {
    LbaLock a, b, stranger;
    lockRange(a, 0, 9, 1);
    lockRange(b, 5, 5, 2);
    lockRange(stranger, 50, 60, 3);
    onWorker([&] {
        set.acquire(&a, false);
        set.acquire(&b, false);
        EXPECT_FALSE(set.acquire(&a, false)) << "already held";
        EXPECT_FALSE(set.acquire(&b, false)) << "already waiting";
        EXPECT_FALSE(set.release(&stranger)) << "not held";
        EXPECT_FALSE(set.release(&b)) << "waiting, not held";
    });
    EXPECT_TRUE(traced("LbaLockSet::acquire: Acquire issued for already held lock!"));
    EXPECT_TRUE(aborted());
    // B is granted exactly once, so the refused calls neither queued it a second time nor took it
    // out of the queue.
    onWorker([&] { EXPECT_TRUE(set.release(&a)); });
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2}));
    EXPECT_TRUE(b.held());
}

TEST_F(LbaLockSetTest, LockOutOfBudgetGoesToTheWaitingListAndBlocksNewerOverlappingLocks) {
    // X covers 0 to 100 and so meets all five blockers, which do not meet each other. With a
    // budget of 4 it can queue behind four of them, and the fifth conflict exhausts the budget.
    LbaLock blockers[5];
    LbaLock x, newer, elsewhere;
    lockRange(x, 0, 100, 100, 4);
    for (int i = 0; i < 5; ++i) {
        lockRange(blockers[i], i * 10, i * 10 + 5, i + 1);
    }
    lockRange(newer, 95, 99, 200);
    lockRange(elsewhere, 500, 600, 300);
    onWorker([&] {
        for (LbaLock& b : blockers) {
            set.acquire(&b, false);
        }
        set.acquire(&x, false);
    });
    // Queued four times (each release of its blocker sends it on to the next).
    for (int i = 0; i < 4; ++i) {
        // Looked up anew in each round, because every release moves X on to a holder of the set's
        // choosing.
        LbaLock* holder = set.findHeldConflict(&x);
        ASSERT_NE(holder, nullptr);
        EXPECT_TRUE(holder->waiters.count == 1u);
        onWorker([&] { set.release(holder); });
    }
    EXPECT_EQ(x.requeueBudget, 0);
    EXPECT_EQ(set.waitingList.count, 1u) << "fifth conflict: on the set's waiting list";
    // [95, 99] conflicts with no holder, but overlaps the older waiting lock.
    onWorker([&] {
        set.acquire(&newer, false);
        set.acquire(&elsewhere, false);
    });
    EXPECT_TRUE(newer.waiting());
    EXPECT_TRUE(elsewhere.held());
    LbaLock* last = set.findHeldConflict(&x);
    ASSERT_NE(last, nullptr);
    // One blocker was left after the four releases. With it gone X is granted from the waiting
    // list, while the newer lock now meets X as a holder.
    onWorker([&] { set.release(last); });
    EXPECT_TRUE(x.held());
    EXPECT_TRUE(newer.waiting());
    onWorker([&] { set.release(&x); });
    EXPECT_TRUE(newer.held());
    const std::vector<ULONG_PTR>& ids = log.ids;
    EXPECT_LT(std::find(ids.begin(), ids.end(), 100) - ids.begin(), std::find(ids.begin(), ids.end(), 200) - ids.begin());
}

TEST_F(LbaLockSetTest, AReleaseDoesNotLetAWaitingLockOvertakeAnOlderOverlappingOne) {
    LbaLock a, c, older, newer;
    lockRange(a, 0, 5, 1);
    lockRange(c, 9, 10, 2);
    // A budget of 0 sends a lock to the waiting list at its first conflict, so both waiters stand
    // there in the order they asked.
    lockRange(older, 0, 10, 3, 0);
    lockRange(newer, 4, 6, 4, 0);
    onWorker([&] {
        set.acquire(&a, false);
        set.acquire(&c, false);
        set.acquire(&older, false);
        set.acquire(&newer, false);
    });
    ASSERT_EQ(set.waitingList.count, 2u);
    // [4, 6] no longer meets a holder, but the older [0, 10] still waits.
    onWorker([&] { set.release(&a); });
    EXPECT_TRUE(newer.waiting());
    EXPECT_TRUE(older.waiting());
    // The older lock no longer meets a holder and goes first. The newer one overlaps it at 4 to 6
    // and needs one more release.
    onWorker([&] { set.release(&c); });
    EXPECT_TRUE(older.held());
    EXPECT_TRUE(newer.waiting());
    onWorker([&] { set.release(&older); });
    EXPECT_TRUE(newer.held());
    EXPECT_EQ(log.ids, (std::vector<ULONG_PTR>{1, 2, 3, 4}));
}

TEST_F(LbaLockSetTest, MergeMovesTheRangeAndTheWaitersIntoTheMigrationLock) {
    LbaLock a, b, waiter;
    lockRange(migration, 0, 0, 0);
    lockRange(a, 10, 19, 1);
    lockRange(b, 40, 49, 2);
    lockRange(waiter, 45, 45, 3);
    onWorker([&] {
        set.acquire(&a, false);
        // The migration lock was not held, so it takes over A's range as it is; its initial 0 to 0
        // does not widen the result.
        EXPECT_EQ(set.merge(&a), &migration);
        EXPECT_FALSE(a.held());
        EXPECT_TRUE(migration.held());
        EXPECT_EQ(migration.start0, 10u);
        EXPECT_EQ(migration.end0, 19u);

        set.acquire(&b, false);
        set.acquire(&waiter, false);
        // Now that it is held, its range grows to the hull of both: 10 to 19 and 40 to 49 become
        // 10 to 49, including the gap between them.
        EXPECT_EQ(set.merge(&b), &migration);
        EXPECT_EQ(migration.start0, 10u);
        EXPECT_EQ(migration.end0, 49u);
        // The waiter queued behind B has moved along. Left with B, it would wait for a release
        // that never comes, since B is no longer held.
        EXPECT_EQ(migration.waiters.count, 1u);
        EXPECT_EQ(set.findHeldConflict(&waiter), &migration);
        EXPECT_EQ(set.merge(&a), nullptr) << "a lock that is not held is not merged";
    });
    EXPECT_TRUE(traced("LbaLockSet::merge: Merge issued for non-held lock!"));
    onWorker([&] { set.release(&migration); });
    EXPECT_TRUE(waiter.held());
}

TEST_F(LbaLockSetTest, AMergeThatWouldCoverAnotherHeldLockIsRefusedAndChangesNothing) {
    LbaLock a, b, between;
    lockRange(migration, 0, 0, 0);
    lockRange(a, 10, 19, 1);
    lockRange(between, 25, 30, 2);
    lockRange(b, 40, 49, 3);
    onWorker([&] {
        set.acquire(&a, false);
        EXPECT_EQ(set.merge(&a), &migration);
        set.acquire(&between, false);
        set.acquire(&b, false);
        EXPECT_EQ(set.merge(&b), nullptr) << "the hull 10..49 would swallow the lock at 25..30";
        EXPECT_TRUE(b.held());
        EXPECT_TRUE(between.held());
        EXPECT_EQ(migration.start0, 10u);
        EXPECT_EQ(migration.end0, 19u);
        // B's own range still leads to B, so the refused merge left it among the held locks.
        EXPECT_EQ(set.findHeldConflict(&b), &b);
        set.release(&between);
        // With the lock in the gap released, the same merge goes through.
        EXPECT_EQ(set.merge(&b), &migration);
        EXPECT_EQ(migration.end0, 49u);
        // A and B have both become part of the migration lock, so releasing it alone empties the
        // set.
        set.release(&migration);
        EXPECT_FALSE(set.anyHeld());
    });
}

// Seeded: random locks, some parity rows, acquired and released in random
// order, grants sometimes called and sometimes posted. Held locks never
// overlap, no lock is granted twice, and once the holders let go every lock
// that asked has been granted.
TEST_F(LbaLockSetTest, RandomisedLocksNeverOverlapAndAllAreGranted) {
    constexpr int kLocks = 64;
    constexpr int kSteps = 3000;
    // The fixed seed makes each run draw the same numbers, so a failure can be repeated.
    std::mt19937_64 rng(20261214);
    std::vector<std::unique_ptr<ParityLock>> locks;
    std::vector<int> state(kLocks, 0);  // 0 idle, 1 asked, 2 granted
    std::vector<int> grantOrder;
    struct Ctx {
        std::vector<int>* state;
        std::vector<int>* order;
    } ctx{&state, &grantOrder};
    auto grant = [](void* c, ULONG_PTR id) {
        auto* context = static_cast<Ctx*>(c);
        // Only a lock that has asked and not yet been granted may be granted, so a second grant
        // shows up here.
        EXPECT_EQ((*context->state)[id], 1);
        (*context->state)[id] = 2;
        context->order->push_back(static_cast<int>(id));
    };
    for (int i = 0; i < kLocks; ++i) {
        // Each lock is allocated on its own, so it keeps its address when the vector grows.
        locks.push_back(std::make_unique<ParityLock>());
    }
    // Compares every pair of held locks, including both pieces of a parity row. A fatal failure
    // leaves only this lambda, not the test.
    auto checkNoOverlap = [&] {
        for (int i = 0; i < kLocks; ++i) {
            for (int j = i + 1; j < kLocks; ++j) {
                if (locks[i]->held() && locks[j]->held()) {
                    ASSERT_FALSE(locks[i]->overlaps(*locks[j])) << i << " and " << j;
                }
            }
        }
    };
    int asked = 0;
    for (int step = 0; step < kSteps; ++step) {
        const int i = static_cast<int>(rng() % kLocks);
        onWorker([&] {
            ParityLock& l = *locks[i];
            if (state[i] == 0) {
                const ULONG64 start = rng() % 1024;
                const ULONG64 len = 1 + rng() % 64;
                if (rng() % 4 == 0) {
                    // A row of 128 that may wrap.
                    const ULONG64 row = start - start % 128;
                    // Start 200 lies in the row at 128, at offset 72. Length 60 gives offset 132,
                    // which wraps to 4, so the end is 132 and the lock covers 128 to 132 and 200
                    // to 255. Length 10 gives the end 210 and no wrap.
                    l.init(start, row + (start % 128 + len) % 128, 128, grant, &ctx, i);
                } else {
                    l.init(start, start + len - 1, 0, grant, &ctx, i);
                }
                // Set before acquire, because a grant that is not posted runs inside it and
                // expects to find 1.
                state[i] = 1;
                ++asked;
                set.acquire(&l, rng() % 2 == 0);
            } else if (state[i] == 2) {
                set.release(&l);
                state[i] = 0;
            }
        });
        checkNoOverlap();
    }
    // Release everything that is held, repeatedly, until all are granted.
    for (int round = 0; round < kLocks * 4; ++round) {
        bool any = false;
        onWorker([&] {
            for (int i = 0; i < kLocks; ++i) {
                if (state[i] == 2) {
                    set.release(locks[i].get());
                    state[i] = 0;
                    any = true;
                }
            }
        });
        checkNoOverlap();
        if (!any) {
            break;
        }
    }
    for (int i = 0; i < kLocks; ++i) {
        // A lock whose grant got lost would still be at 1 here.
        EXPECT_EQ(state[i], 0) << "lock " << i << " never granted";
    }
    EXPECT_FALSE(set.anyHeld());
    EXPECT_TRUE(set.waitingList.empty());
    // More requests than locks means that at least one lock was used again after its release.
    EXPECT_GT(asked, kLocks);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace disktest
