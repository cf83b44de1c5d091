// Exclusive locks on LBA ranges. Every host request of a volume takes one
// before it is mapped, parity levels lock whole rows, the caches lock their
// frames. A lock that cannot be granted queues - behind the lock it ran into
// while its requeue budget lasts, afterwards on the set's waiting list - and
// its grant arrives later as an event on the worker. Nothing blocks or spins:
// every user runs on the engine's worker thread.
#pragma once

#include "nt/types.h"
#include "platform/LinkedList.h"
#include "raid/engine/IntervalTree.h"
#include "raid/engine/QobEvent.h"

class RaidQob;

constexpr ULONG kLbaLockHeld = 0x1;
constexpr ULONG kLbaLockWaiting = 0x2;
constexpr LONG kParityLockRequeueBudget = 4;

class LbaLock {
public:
    LbaLock();
    LbaLock(const LbaLock&) = delete;
    LbaLock& operator=(const LbaLock&) = delete;

    // One range [start, end]; waiters cleared; not held.
    void init(ULONG64 start, ULONG64 end, QobEventCallback grant, void* argument1, ULONG_PTR argument2,
              LONG requeueBudget);

    bool held() const { return (flags & kLbaLockHeld) != 0; }
    bool waiting() const { return (flags & kLbaLockWaiting) != 0; }
    // Any range of this lock meets any range of the other (bounds inclusive).
    bool overlaps(const LbaLock& other) const;

    ListLink node;
    IntervalTreeNode rangeNodes[2];
    LinkedList waiters;
    QobEvent grantEvent;
    ULONG64 start0;
    ULONG64 start1;
    ULONG64 end0;
    ULONG64 end1;
    // 1 or 2; 0 for a lock whose ranges could not be formed, which no set grants.
    LONG rangeCount;
    LONG requeueBudget;
    ULONG flags;
};

// The lock of a parity row. A range that wraps past the end of its row
// (start > end) becomes the two ends of that row.
class ParityLock : public LbaLock {
public:
    // False (and a lock no set will grant) when a wrapping range comes with a
    // row length of 0: there is no row to wrap in.
    bool init(ULONG64 start, ULONG64 end, ULONG64 rowLength, QobEventCallback grant, void* argument1,
              ULONG_PTR argument2);
};

class LbaLockSet {
public:
    LbaLockSet() = default;
    LbaLockSet(const LbaLockSet&) = delete;
    LbaLockSet& operator=(const LbaLockSet&) = delete;

    void init(RaidQob* engine, LbaLock* migrationLock = nullptr);

    // Grants the lock at once or queues it. With post false an immediate
    // grant runs inside this call; otherwise it is posted to the worker.
    // False when the lock is refused: already held or queued, or without a
    // valid range.
    bool acquire(LbaLock* lock, bool post);
    // Releases a held lock and grants (posted) what it unblocks. False, and
    // nothing changes, when the lock is not held in this set.
    bool release(LbaLock* lock);
    // Merges a held lock into the volume's migration lock and returns that
    // lock; the merged lock is no longer held and is not released afterwards.
    // The migration lock covers the hull of both ranges. Null, and nothing
    // changes, when the lock is not held, the set has no migration lock, or
    // another held lock lies between the two ranges.
    LbaLock* merge(LbaLock* lock);

    void insertLock(LbaLock* lock);
    void removeLock(LbaLock* lock);
    void waitOn(LbaLock* conflicting, LbaLock* lock);

    // The held lock one of whose ranges meets one of the lock's, or null.
    LbaLock* findHeldConflict(const LbaLock* lock) const;
    bool anyHeld() const { return !heldTree.empty(); }

    IntervalTree heldTree;
    LinkedList waitingList;
    RaidQob* engine;
    LbaLock* migrationLock;

private:
    void grant(LbaLock* lock, bool post);
    bool overlapsOlderWaiter(const LbaLock* lock) const;
};
