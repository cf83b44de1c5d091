/*
 * Hands out exclusive ownership of LBA ranges and queues what has to wait. acquire tests a lock
 * against the older locks on the waiting list, then against the interval tree of held ranges, and
 * either inserts it or queues it. release takes the ranges out, serves the waiting list in age
 * order, then sends the lock's own waiters through acquire again. Tree and queues link the lock
 * objects themselves, so a lock must stay alive and in place while it is held or queued.
 */
#include "raid/engine/LbaLockSet.h"

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {

// Both bounds are inclusive: [0, 9] and [9, 12] meet, [0, 9] and [10, 19] do not.
bool rangesMeet(ULONG64 s0, ULONG64 e0, ULONG64 s1, ULONG64 e1) { return e0 >= s1 && e1 >= s0; }

LbaLock* lockOf(ListLink* link) { return link == nullptr ? nullptr : link->ownerAs<LbaLock>(); }

}  // namespace

LbaLock::LbaLock()
    : node{}, rangeNodes{}, waiters(), grantEvent{}, start0(0), start1(0), end0(0), end1(0), rangeCount(0),
      requeueBudget(0), flags(0) {
    node.owner = this;
    rangeNodes[0].owner = this;
    rangeNodes[1].owner = this;
}

void LbaLock::init(ULONG64 start, ULONG64 end, QobEventCallback grant, void* argument1, ULONG_PTR argument2,
                   LONG budget) {
    grantEvent = QobEvent{grant, argument1, argument2};
    waiters.init();
    requeueBudget = budget;
    flags = 0;
    // Both pairs are filled even for a single range, so that start0 and end1 bound the whole lock;
    // overlaps relies on that.
    start0 = start1 = start;
    end0 = end1 = end;
    // A reversed range cannot be searched for; only a parity row may wrap.
    rangeCount = start <= end ? 1 : 0;
}

bool LbaLock::overlaps(const LbaLock& other) const {
    // Quick test of the two hulls, start0 to end1. It can only rule an overlap out: a lock on [64,
    // 70] and [120, 127] passes it against [80, 90], and the loops below then find no pair that
    // meets.
    if (!(other.end1 >= start0 && end1 >= other.start0)) {
        return false;
    }
    for (LONG i = 0; i < rangeCount; ++i) {
        const ULONG64 s = i == 0 ? start0 : start1;
        const ULONG64 e = i == 0 ? end0 : end1;
        for (LONG j = 0; j < other.rangeCount; ++j) {
            if (rangesMeet(s, e, j == 0 ? other.start0 : other.start1, j == 0 ? other.end0 : other.end1)) {
                return true;
            }
        }
    }
    return false;
}

bool ParityLock::init(ULONG64 start, ULONG64 end, ULONG64 rowLength, QobEventCallback grant, void* argument1,
                      ULONG_PTR argument2) {
    LbaLock::init(start, end, grant, argument1, argument2, kParityLockRequeueBudget);
    if (start <= end) {
        return true;
    }
    if (rowLength == 0) {
        host::logPrint(2, "ParityLock::init: ParityLock init error, pMsgFrame count=0 or SGL bug\n");
        qobAbort(kQobAbortEngineCheck);
        rangeCount = 0;
        return false;
    }
    // With rowLength 64, start 120 and end 70 the row is [64, 127], and the lock takes [64, 70]
    // and [120, 127]. LbaLock::init left rangeCount at 0 for the reversed input; it becomes 2 only
    // once the end is known to lie in the start's row.
    const ULONG64 rowStart = start - start % rowLength;
    const ULONG64 rowEnd = rowStart + rowLength - 1;
    if (end < rowStart || start > rowEnd) {
        // The end does not lie in the start's row: not a wrap inside one row.
        host::logPrint(2, "ParityLock::init: ParityLock init error, pMsgFrame count=0 or SGL bug\n");
        qobAbort(kQobAbortEngineCheck);
        rangeCount = 0;
        return false;
    }
    start0 = rowStart;
    end0 = end;
    start1 = start;
    end1 = rowEnd;
    rangeCount = 2;
    return true;
}

void LbaLockSet::init(RaidQob* owner, LbaLock* migration) {
    heldTree.init();
    waitingList.init();
    engine = owner;
    migrationLock = migration;
}

LbaLock* LbaLockSet::findHeldConflict(const LbaLock* lock) const {
    for (LONG i = 0; i < lock->rangeCount; ++i) {
        const ULONG64 s = i == 0 ? lock->start0 : lock->start1;
        const ULONG64 e = i == 0 ? lock->end0 : lock->end1;
        IntervalTreeNode* hit = heldTree.findOverlap(s, e);
        if (hit != nullptr) {
            return static_cast<LbaLock*>(hit->owner);
        }
    }
    return nullptr;
}

void LbaLockSet::insertLock(LbaLock* lock) {
    for (LONG i = 0; i < lock->rangeCount; ++i) {
        IntervalTreeNode* n = &lock->rangeNodes[i];
        n->start = i == 0 ? lock->start0 : lock->start1;
        n->end = i == 0 ? lock->end0 : lock->end1;
        n->owner = lock;
        heldTree.insert(n);
    }
    // Clearing the waiting bit here covers locks granted straight off the waiting list, which do
    // not pass through acquire again.
    lock->flags = (lock->flags | kLbaLockHeld) & ~kLbaLockWaiting;
}

void LbaLockSet::removeLock(LbaLock* lock) {
    for (LONG i = 0; i < lock->rangeCount; ++i) {
        heldTree.remove(&lock->rangeNodes[i]);
    }
    lock->flags &= ~kLbaLockHeld;
}

void LbaLockSet::waitOn(LbaLock* conflicting, LbaLock* lock) {
    lock->flags |= kLbaLockWaiting;
    // Each conflict spends one unit. With a budget of 4 a lock queues four times behind whatever
    // it ran into; the fifth conflict puts it on the waiting list, where acquire makes newer
    // overlapping locks queue behind it.
    if (lock->requeueBudget > 0) {
        --lock->requeueBudget;
        conflicting->waiters.append(&lock->node);
    } else {
        waitingList.append(&lock->node);
    }
}

void LbaLockSet::grant(LbaLock* lock, bool post) {
    if (lock->grantEvent.callback == nullptr) {
        return;
    }
    if (post) {
        engine->eventQueue().post(lock->grantEvent);
    } else {
        lock->grantEvent.callback(lock->grantEvent.argument1, lock->grantEvent.argument2);
    }
}

bool LbaLockSet::acquire(LbaLock* lock, bool post) {
    if (lock->held() || lock->waiting() || lock->node.queued()) {
        // Its nodes are in the tree or its link on a list already: a second
        // entry would corrupt both.
        host::logPrint(2, "LbaLockSet::acquire: Acquire issued for already held lock!\n");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    if (lock->rangeCount < 1 || lock->rangeCount > 2) {
        host::logPrint(2, "LbaLockSet::acquire: Acquire issued for a lock without a valid range!\n");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    // A new lock never overtakes an older waiting lock that it overlaps.
    for (ListLink* l = waitingList.head; l != nullptr; l = l->next) {
        LbaLock* w = lockOf(l);
        if (w->overlaps(*lock)) {
            waitOn(w, lock);
            return true;
        }
    }
    LbaLock* conflict = findHeldConflict(lock);
    if (conflict != nullptr) {
        waitOn(conflict, lock);
        return true;
    }
    insertLock(lock);
    // Comes last because with post false the callback runs inside this call and may already
    // release the lock.
    grant(lock, post);
    return true;
}

bool LbaLockSet::overlapsOlderWaiter(const LbaLock* lock) const {
    for (ListLink* l = waitingList.head; l != nullptr && l != &lock->node; l = l->next) {
        if (lockOf(l)->overlaps(*lock)) {
            return true;
        }
    }
    return false;
}

bool LbaLockSet::release(LbaLock* lock) {
    if (!lock->held()) {
        host::logPrint(2, "LbaLockSet::release: Release issued for a lock that is not held!\n");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    // Has to come first: while the ranges are in the tree, the waiters below would still collide
    // with this lock. Once they are out, acquire cannot queue anything behind it again, so the
    // waiters loop comes to an end.
    removeLock(lock);

    // Waiting locks this one kept out, in age order; a waiting lock still
    // behind an older overlapping one keeps its place, so that none is
    // overtaken.
    ListLink* l = waitingList.head;
    while (l != nullptr) {
        // Read ahead, since a granted lock leaves the list. The grants are posted, so no callback
        // alters the list during the walk.
        ListLink* next = l->next;
        LbaLock* w = lockOf(l);
        if (w->overlaps(*lock) && findHeldConflict(w) == nullptr && !overlapsOlderWaiter(w)) {
            waitingList.remove(l);
            insertLock(w);
            grant(w, true);
        }
        l = next;
    }

    // The locks that queued behind this one try again, each granted (posted)
    // or queued anew.
    while (ListLink* link = lock->waiters.popHead()) {
        LbaLock* w = lockOf(link);
        // acquire refuses a lock that is still marked as waiting.
        w->flags &= ~kLbaLockWaiting;
        acquire(w, true);
    }
    return true;
}

LbaLock* LbaLockSet::merge(LbaLock* lock) {
    if (!lock->held()) {
        host::logPrint(2, "LbaLockSet::merge: Merge issued for non-held lock!\n");
        qobAbort(kQobAbortEngineCheck);
        return nullptr;
    }
    LbaLock* m = migrationLock;
    if (m == nullptr || m == lock) {
        host::logPrint(2, "LbaLockSet::merge: Merge issued without a migration lock!\n");
        qobAbort(kQobAbortEngineCheck);
        return nullptr;
    }
    // The merged range is the hull of both; a gap between them may hold
    // another lock, which the merge must not swallow.
    ULONG64 start = lock->start0;
    ULONG64 end = lock->end0;
    for (LONG i = 1; i < lock->rangeCount; ++i) {
        start = lock->start1 < start ? lock->start1 : start;
        end = lock->end1 > end ? lock->end1 : end;
    }
    const bool mergedHeld = m->held();
    if (mergedHeld) {
        start = m->start0 < start ? m->start0 : start;
        end = m->end0 > end ? m->end0 : end;
        removeLock(m);
    }
    // Both locks leave the tree before the probe, which would otherwise hit them. With the
    // migration lock on [0, 99] and the lock on [200, 299] the probe covers [0, 299]; a held [120,
    // 130] stops the merge, and both locks go back in.
    removeLock(lock);
    LbaLock probe;
    probe.init(start, end, nullptr, nullptr, 0, 0);
    if (findHeldConflict(&probe) != nullptr) {
        insertLock(lock);
        if (mergedHeld) {
            insertLock(m);
        }
        return nullptr;
    }
    if (!mergedHeld) {
        m->waiters.init();
    }
    // The merged lock is not released later, so its waiters move to the migration lock, whose
    // release will wake them.
    while (ListLink* link = lock->waiters.popHead()) {
        m->waiters.append(link);
    }
    m->start0 = m->start1 = start;
    m->end0 = m->end1 = end;
    m->rangeCount = 1;
    insertLock(m);
    return m;
}
