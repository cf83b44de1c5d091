// IRQL, spin locks, DPCs, dispatcher objects and threads on the simulated machine.
#include <sstream>

#include "nt/kernel.h"
#include "nt/lockorder.h"
#include "os/kernel/MachineImpl.h"

using hbxos::Context;
using hbxos::ContextState;
using hbxos::HeldLock;
using hbxos::Machine;
using hbxos::machineImpl;
using hbxos::Processor;
using hbxos::Scheduler;

namespace {

// Prints a pointer the way the stream library does, so the reports below can name locks, DPCs and
// handles by address.
std::string hexPtr(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

// Looks the processor up afresh on each call. An activity may be on another processor after a
// scheduling point, so a reference obtained here should not be kept across one.
Processor& cpu(Machine::Impl& m) { return *m.scheduler->currentProcessor(); }

// Only the four levels with a case get a name; a device level such as 5 is reported as the bare
// number "5".
std::string irqlText(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL: return "0 (PASSIVE_LEVEL)";
    case APC_LEVEL: return "1 (APC_LEVEL)";
    case DISPATCH_LEVEL: return "2 (DISPATCH_LEVEL)";
    case HIGH_LEVEL: return "31 (HIGH_LEVEL)";
    default: return std::to_string(irql);
    }
}

// Lowering to below DISPATCH_LEVEL where that is not allowed: inside a DPC or interrupt
// routine, or holding a spin lock.
[[noreturn]] __attribute__((noinline, cold)) void badLowering(Machine::Impl& m, KIRQL newIrql, const char* routine) {
    Processor& p = cpu(m);
    Context* c = m.scheduler->current();
    // The nesting test comes first, so a DPC or interrupt routine that also holds a lock is
    // reported for its nesting. Past this branch the caller has already established that some lock
    // is held, which is why the text can name one.
    if (c->nestDepth > 0) {
        m.fail("irql", std::string(routine) + " lowered IRQL to " + irqlText(newIrql) +
                           " inside a DPC or interrupt routine on processor " + std::to_string(p.index));
    }
    std::string held;
    m.scheduler->holdsLocks(c, &held);
    m.fail("irql", std::string(routine) + " lowered IRQL to " + irqlText(newIrql) + " while holding spin lock " + held);
}

// A release hands back the IRQL its acquisition found: one above the current IRQL is not
// one the caller ever had, and would leave it running raised with nothing to bring it down.
[[noreturn]] __attribute__((noinline, cold)) void raisingRestore(Machine::Impl& m, KIRQL newIrql, KIRQL cur,
                                                                 const char* routine) {
    m.fail("irql", std::string(routine) + " to " + irqlText(newIrql) + " from the lower " + irqlText(cur) + " in " +
                       m.activityName() + ": a release or lower may not raise the IRQL");
}

// Shared by the lock releases and KeLowerIrql; the new level may equal the current one but not
// exceed it. Only a drop across DISPATCH_LEVEL gets the second test: 2 to 0 is refused inside a
// nested routine or with a lock held, while 1 to 0 or 31 to 2 passes straight through. A release
// must therefore remove its own lock from the held table before calling this, or it would be
// refused because of the very lock it gives back.
inline void setIrql(Machine::Impl& m, KIRQL newIrql, const char* routine) {
    Processor& p = cpu(m);
    if (__builtin_expect(newIrql > p.irql, 0)) raisingRestore(m, newIrql, p.irql, routine);
    if (newIrql < DISPATCH_LEVEL && p.irql >= DISPATCH_LEVEL) {
        const Context* c = m.scheduler->current();
        if (__builtin_expect(c->nestDepth > 0 || m.scheduler->holdsAny(c), 0)) badLowering(m, newIrql, routine);
    }
    p.irql = newIrql;
}

// The IRQL rules every routine states: checked inline, reported out of line.
inline void atMost(Machine::Impl& m, KIRQL max, const char* routine) {
    if (__builtin_expect(m.scheduler->currentIrql() > max, 0)) m.requireIrqlAtMost(max, routine);
}

inline void notDumping(Machine::Impl& m, const char* routine) {
    if (__builtin_expect(m.dumping, 0)) m.forbidWhileDumping(routine);
}

// The rank declared for a lock, -1 none.
inline int64_t rankOf(Machine::Impl& m, const KSPIN_LOCK* lock) {
    // Multiplying spreads the address bits and the shift keeps the top 6 of 64, giving a slot from
    // 0 to 63. Different locks can share a slot, so the stored address decides whether the memo
    // answers.
    const auto slot = (reinterpret_cast<uintptr_t>(lock) * 0x9E3779B97F4A7C15ull) >> 58;
    Machine::Impl::RankMemo& memo = m.rankMemo[slot];
    if (memo.lock == lock) return memo.rank;
    auto it = m.lockRanks.find(lock);
    // A lock without a rank is remembered too, as -1, which is why a later declaration has to drop
    // the memo. The rank is held in 64 bits so that -1 stays distinct from any ULONG rank.
    memo = Machine::Impl::RankMemo{lock, it != m.lockRanks.end() ? int64_t{it->second.rank} : -1};
    return memo.rank;
}

// Must compute the slot exactly as rankOf does. The slot is cleared only if it still belongs to
// this lock, as another lock may have replaced it there.
void forgetRankOf(Machine::Impl& m, const KSPIN_LOCK* lock) {
    Machine::Impl::RankMemo& memo = m.rankMemo[(reinterpret_cast<uintptr_t>(lock) * 0x9E3779B97F4A7C15ull) >> 58];
    if (memo.lock == lock) memo = Machine::Impl::RankMemo{};
}

[[noreturn]] __attribute__((noinline, cold)) void rankInversion(Machine::Impl& m, KSPIN_LOCK* lock, const HeldLock* held,
                                                               const char* routine) {
    // Both lookups are dereferenced without a test for the end of the table. That holds because
    // checkLockOrder gets here only with two ranks of 0 or more, and HbxForgetSpinLockRank resets
    // a held entry to -1 when it erases the table's.
    const Machine::Impl::LockRank& taking = m.lockRanks.find(lock)->second;
    const Machine::Impl::LockRank& heldRank = m.lockRanks.find(held->lock)->second;
    m.fail("lock order", std::string(routine) + ": " + taking.name + " (rank " + std::to_string(taking.rank) + ", " +
                             hexPtr(lock) + ") taken while " + heldRank.name + " (rank " +
                             std::to_string(heldRank.rank) + ", " + hexPtr(held->lock) + ") is held by the same activity");
}

// A ranked lock may be taken only while the activity holds ranked locks of
// lower rank: the first inversion stops the machine, naming both locks. Returns
// the rank of the lock taken (-1: none); each held lock carries its own.
inline int64_t checkLockOrder(Machine::Impl& m, Context* c, KSPIN_LOCK* lock, const char* routine) {
    // With no ranks declared at all, the cost of the check is this one test.
    if (m.lockRanks.empty()) return -1;
    const int64_t rank = rankOf(m, lock);
    if (rank < 0) return -1;
    // The inversion reported is the one with the lowest address, whatever the order taken.
    const HeldLock* held = nullptr;
    // Considers only locks owned by this activity and keeps the offender with the lowest address,
    // so the report does not depend on the order of the table.
    for (const HeldLock& info : m.scheduler->locks()) {
        if (info.owner != c || (held != nullptr && info.lock > held->lock)) continue;
        // Equal ranks count as an inversion. Taking rank 20 while holding ranks 10 and 30 reports
        // the 30; holding another 20 is reported as well. Taking the same ranked lock twice in one
        // activity is thus stopped here as a lock order failure, before spinFor could call it a
        // deadlock.
        if (info.rank < 0 || info.rank < rank) continue;
        held = &info;
    }
    if (held != nullptr) rankInversion(m, lock, held, routine);
    return rank;
}

// A lock's declared rank changed: while it is held, its entry follows.
void noteRank(Machine::Impl& m, const KSPIN_LOCK* lock, int64_t rank) {
    if (HeldLock* held = m.scheduler->heldLock(lock)) held->rank = rank;
}

}  // namespace

namespace hbxos {

namespace {

// The lock is held: the caller spins until it is free (a deadlock if its own processor holds
// it). Returns the lock's rank then.
__attribute__((noinline)) int64_t spinFor(Machine::Impl& m, Context* c, KSPIN_LOCK* lock, const char* routine,
                                          int64_t rank) {
    Scheduler& s = *m.scheduler;
    bool spun = false;
    for (;;) {
        // The entry is looked up again on every pass: between the release and this activity's next
        // turn another one may have taken the lock, and the wait then starts over.
        const HeldLock* held = s.heldLock(lock);
        if (held == nullptr) break;
        // The holder would need this processor in order to release the lock, and the spinner does
        // not give it up, so waiting could not end.
        if (held->processor == cpu(m).index) {
            m.fail("deadlock", std::string(routine) + ": spin lock " + hexPtr(lock) + " is already held on processor " +
                                   std::to_string(cpu(m).index) + " (taken by " + held->routine + ")");
        }
        spun = true;
        c->state = ContextState::Spinning;
        c->spinLock = lock;
        s.spinning(true);
        // block can leave by an exception. The spinning(true) above must be matched on that path
        // too, and the exception has to travel on, since it may be what ends the activity.
        try {
            s.block();
        } catch (...) {
            s.spinning(false);
            throw;
        }
        s.spinning(false);
        c->state = ContextState::Ready;
        c->spinLock = nullptr;
    }
    // Ranks may have been declared meanwhile.
    if (spun) rank = rankOf(m, lock);
    return rank;
}

[[noreturn]] __attribute__((noinline, cold)) void badRelease(Machine::Impl& m, KSPIN_LOCK* lock, const HeldLock* held,
                                                            const char* routine) {
    // A null entry means nobody holds the lock. Otherwise the mismatch is in the processor:
    // giveSpinLock compares processors, not the activity that took the lock.
    if (held == nullptr) {
        m.fail("spinlock", std::string(routine) + ": spin lock " + hexPtr(lock) + " released but not held");
    }
    m.fail("spinlock", std::string(routine) + ": spin lock " + hexPtr(lock) + " held on processor " +
                           std::to_string(held->processor) + " released on processor " + std::to_string(cpu(m).index));
}

}  // namespace

// The routines below take and give back their locks through these, inlined: a lock taken or
// released is a handful of loads and stores, the order checks included.
__attribute__((always_inline)) inline void takeSpinLock(Machine::Impl& m, KSPIN_LOCK* lock, const char* routine,
                                                       const void* caller) {
    // The order of the steps matters: rank and lock graph are checked before any waiting, so a
    // wrong order is reported even when the lock is busy and the wait might not end. The IRQL is
    // left alone here; raising it is up to the calling routine.
    notDumping(m, routine);
    Scheduler& s = *m.scheduler;
    Context* c = s.current();
    int64_t rank = checkLockOrder(m, c, lock, routine);
    // With no lock held there is no order to learn and nothing to wait for.
    if (!s.locks().empty()) {
        m.checkLockGraph(c, lock, routine, caller);
        if (s.heldLock(lock) != nullptr) rank = spinFor(m, c, lock, routine, rank);
    }
    // The lock word receives the processor index plus one, so that 0 can mean free: processor 0
    // writes 1, processor 3 writes 4. The decisions in these routines come from the scheduler's
    // table of held locks, not from this word.
    const unsigned processor = s.currentProcessor()->index;
    s.addHeldLock(HeldLock{lock, c, processor, c->nestDepth, routine, caller, rank});
    *lock = 1 + processor;
}

__attribute__((always_inline)) inline void giveSpinLock(Machine::Impl& m, KSPIN_LOCK* lock, const char* routine) {
    Scheduler& s = *m.scheduler;
    // The entry must be found before it is removed, and badRelease needs it (or its absence) for
    // the report. badRelease does not return, so below this test the entry is known to exist and
    // to belong to this processor.
    HeldLock* held = s.heldLock(lock);
    if (__builtin_expect(held == nullptr || held->processor != s.currentProcessor()->index, 0)) {
        badRelease(m, lock, held, routine);
    }
    s.removeHeldLock(held);
    *lock = 0;
}

// Out-of-line form that takes the routine name and caller address as parameters, so that whoever
// uses it appears in reports under its own name.
void acquireSpinLock(Machine::Impl& m, KSPIN_LOCK* lock, const char* routine, const void* caller) {
    takeSpinLock(m, lock, routine, caller);
}

void releaseSpinLock(Machine::Impl& m, KSPIN_LOCK* lock, const char* routine) { giveSpinLock(m, lock, routine); }

}  // namespace hbxos

namespace {

[[noreturn]] __attribute__((noinline, cold)) void notAtDispatch(Machine::Impl& m, const char* routine) {
    m.fail("irql", std::string(routine) + " called at IRQL " + irqlText(m.scheduler->currentIrql()) +
                       "; it requires DISPATCH_LEVEL");
}

// A lower bound only: any level from DISPATCH_LEVEL upwards passes.
inline void requireDispatch(Machine::Impl& m, const char* routine) {
    if (__builtin_expect(m.scheduler->currentIrql() < DISPATCH_LEVEL, 0)) notAtDispatch(m, routine);
}

// Turns a system timeout into a time on the machine's clock. A negative value is relative: at time
// 1000, -500 gives 1500. Any other value is absolute system time, from which the epoch is
// subtracted: with an epoch of 10000, 10500 gives 500, which may already have passed. Callers deal
// with zero themselves, as a poll or a yield, before coming here.
int64_t dueFromTimeout(Machine::Impl& m, int64_t t) {
    if (t < 0) return m.scheduler->now() + (-t);
    return t - m.config.systemTimeEpoch;
}

bool isEvent(void* object) {
    UCHAR t = static_cast<DISPATCHER_HEADER*>(object)->Type;
    return t == NotificationEvent || t == SynchronizationEvent;
}

}  // namespace

// ---------------------------------------------------------------- IRQL

KIRQL KeGetCurrentIrql() { return machineImpl().scheduler->currentIrql(); }

namespace {
// Out of line: the report's text would otherwise sit in the frame beneath the
// scheduling point a lowering reaches.
[[noreturn]] __attribute__((noinline, cold)) void wrongWay(Machine::Impl& m, const char* routine, KIRQL newIrql,
                                                           const char* other, KIRQL cur) {
    m.fail("irql", std::string(routine) + " to " + irqlText(newIrql) + " from the " + other + " " + irqlText(cur));
}
}  // namespace

// Raising to the current level is allowed. Unlike lowering, this is not a scheduling point.
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
    auto& m = machineImpl();
    KIRQL cur = m.scheduler->currentIrql();
    if (__builtin_expect(newIrql < cur, 0)) wrongWay(m, "KeRaiseIrql", newIrql, "higher", cur);
    *oldIrql = cur;
    cpu(m).irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    auto& m = machineImpl();
    // Kept in a local because setIrql overwrites the processor's level, and the last line must
    // still know where the lowering began.
    KIRQL cur = m.scheduler->currentIrql();
    if (__builtin_expect(newIrql > cur, 0)) wrongWay(m, "KeLowerIrql", newIrql, "lower", cur);
    setIrql(m, newIrql, "KeLowerIrql");
    // Only leaving DISPATCH_LEVEL or above for a level below it yields to the scheduler, for
    // example 2 to 0. Going from 1 to 0 or from 31 to 2 does not.
    if (newIrql < DISPATCH_LEVEL && cur >= DISPATCH_LEVEL) m.scheduler->point();
}

// ---------------------------------------------------------------- spin locks

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
    auto& m = machineImpl();
    // Asks the held table rather than the lock word, because fresh memory may contain anything.
    if (m.scheduler->heldLock(lock) != nullptr) {
        m.fail("spinlock", "KeInitializeSpinLock on held spin lock " + hexPtr(lock));
    }
    // A lock initialised afresh is a new lock, whatever the memory held before.
    m.forgetLock(lock);
    *lock = 0;
}

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
    auto& m = machineImpl();
    atMost(m, DISPATCH_LEVEL, "KeAcquireSpinLockRaiseToDpc");
    // The old level has to be read before the raise. The raise in turn precedes the taking of the
    // lock, so that any spinning happens at DISPATCH_LEVEL and not at the caller's level.
    KIRQL old = m.scheduler->currentIrql();
    cpu(m).irql = DISPATCH_LEVEL;
    // The return address is taken here so that the held entry records the place in the driver that
    // called this routine.
    hbxos::takeSpinLock(m, lock, "KeAcquireSpinLockRaiseToDpc", __builtin_return_address(0));
    return old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql) {
    auto& m = machineImpl();
    // The lock goes first because setIrql refuses to drop below DISPATCH_LEVEL while any lock is
    // held. With A taken at level 0 and B inside it at level 2, releasing B to 2 and then A to 0
    // works; releasing A to 0 first fails, as B is still held. The scheduling point comes last,
    // when both lock and level are settled.
    hbxos::giveSpinLock(m, lock, "KeReleaseSpinLock");
    setIrql(m, newIrql, "KeReleaseSpinLock");
    m.scheduler->point();
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    auto& m = machineImpl();
    requireDispatch(m, "KeAcquireSpinLockAtDpcLevel");
    hbxos::takeSpinLock(m, lock, "KeAcquireSpinLockAtDpcLevel", __builtin_return_address(0));
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    auto& m = machineImpl();
    requireDispatch(m, "KeReleaseSpinLockFromDpcLevel");
    hbxos::giveSpinLock(m, lock, "KeReleaseSpinLockFromDpcLevel");
    m.scheduler->point();
}

void KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle) {
    auto& m = machineImpl();
    atMost(m, DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock");
    // The handle carries the lock and the old level to the release, which has no other source for
    // them. It must therefore stay alive and unchanged until then. Next stays null: waiters are
    // tracked by the scheduler and not chained through handles.
    handle->OldIrql = m.scheduler->currentIrql();
    handle->LockQueue.Next = nullptr;
    handle->LockQueue.Lock = lock;
    cpu(m).irql = DISPATCH_LEVEL;
    hbxos::takeSpinLock(m, lock, "KeAcquireInStackQueuedSpinLock", __builtin_return_address(0));
}

void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle) {
    auto& m = machineImpl();
    hbxos::giveSpinLock(m, handle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLock");
    setIrql(m, handle->OldIrql, "KeReleaseInStackQueuedSpinLock");
    m.scheduler->point();
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle) {
    auto& m = machineImpl();
    requireDispatch(m, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    // Recorded for completeness of the handle; the matching release at DPC level takes only the
    // lock from it and leaves the IRQL as it is.
    handle->OldIrql = m.scheduler->currentIrql();
    handle->LockQueue.Next = nullptr;
    handle->LockQueue.Lock = lock;
    hbxos::takeSpinLock(m, lock, "KeAcquireInStackQueuedSpinLockAtDpcLevel", __builtin_return_address(0));
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* handle) {
    auto& m = machineImpl();
    requireDispatch(m, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    hbxos::giveSpinLock(m, handle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    m.scheduler->point();
}

// A rank lives in three places that must agree: the table, the memo of rankOf and, if the lock is
// held right now, its held entry. Declaring again replaces the earlier rank and name.
void HbxDeclareSpinLockRank(KSPIN_LOCK* lock, ULONG rank, const char* name) {
    auto& m = machineImpl();
    m.lockRanks[lock] = Machine::Impl::LockRank{rank, name != nullptr ? name : "spin lock"};
    forgetRankOf(m, lock);
    noteRank(m, lock, rank);
}

void HbxForgetSpinLockRank(KSPIN_LOCK* lock) {
    auto& m = machineImpl();
    m.lockRanks.erase(lock);
    forgetRankOf(m, lock);
    // Setting the held entry to -1 makes checkLockOrder skip it. Otherwise rankInversion would
    // look up a table entry that was just erased.
    noteRank(m, lock, -1);
    m.forgetLock(lock);
}

// ---------------------------------------------------------------- DPCs

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID deferredContext) {
    auto& m = machineImpl();
    // Resetting the fields of a queued DPC would change the routine and arguments of work that is
    // still to run.
    if (m.queuedDpcs.count(dpc) != 0) {
        m.fail("dpc", "KeInitializeDpc on DPC " + hexPtr(dpc) + " (" + m.dpcName(dpc) + ") while it is queued");
    }
    dpc->Type = 0x13;
    dpc->Importance = 1;
    dpc->Number = 0;
    dpc->Inserted = 0;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = deferredContext;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->Reserved[0] = dpc->Reserved[1] = nullptr;
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID systemArgument1, PVOID systemArgument2) {
    auto& m = machineImpl();
    atMost(m, HIGH_LEVEL, "KeInsertQueueDpc");
    notDumping(m, "KeInsertQueueDpc");
    // A DPC can be queued only once. A second insertion returns FALSE before touching the object,
    // so the arguments of the first one stay in force.
    if (!m.enterQueuedDpc(dpc)) return FALSE_B;
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    dpc->Inserted = 1;
    // Number holds the target processor plus one, with 0 for no choice: 3 queues to processor 2,
    // while 0 queues to the processor this call runs on.
    unsigned target = dpc->Number != 0 ? dpc->Number - 1u : cpu(m).index;
    hbxos::Work w;
    w.kind = hbxos::Work::Kind::Dpc;
    w.irql = DISPATCH_LEVEL;
    w.dpc = dpc;
    w.name = hbxos::WorkName{"dpc#", m.dpcId(dpc), -1};
    m.scheduler->queueWork(target, std::move(w));
    return TRUE_B;
}

BOOLEAN KeRemoveQueueDpc(KDPC* dpc) {
    auto& m = machineImpl();
    // The record of queued DPCs and the scheduler's work list must be cleared together; a DPC left
    // in the record alone could not be queued again. FALSE means it was not queued.
    if (!m.leaveQueuedDpc(dpc)) return FALSE_B;
    m.scheduler->removeDpc(dpc);
    dpc->Inserted = 0;
    return TRUE_B;
}

void KeSetTargetProcessorDpc(KDPC* dpc, ULONG number) {
    auto& m = machineImpl();
    // Checked here so that KeInsertQueueDpc can use the number without a test of its own.
    // Processor 0 is stored as 1, which keeps 0 free for the DPC without a target.
    if (number >= m.scheduler->processorCount()) {
        m.fail("dpc", "KeSetTargetProcessorDpc to processor " + std::to_string(number) + "; the machine has " +
                          std::to_string(m.scheduler->processorCount()));
    }
    dpc->Number = static_cast<USHORT>(number + 1);
}

// ---------------------------------------------------------------- events and waits

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.Type = static_cast<UCHAR>(type);
    // Any nonzero state becomes 1, so the previous state handed back later by KeSetEvent or
    // KeResetEvent is a plain 0 or 1.
    event->Header.SignalState = state ? 1 : 0;
    event->Header.Reserved[0] = event->Header.Reserved[1] = nullptr;
}

LONG KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN) {
    auto& m = machineImpl();
    atMost(m, DISPATCH_LEVEL, "KeSetEvent");
    // The state is read before anything changes it: the return value is the state the caller
    // found, even if a waiter consumes the new signal at once.
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    m.scheduler->signalled();
    if (event->Header.Type == SynchronizationEvent) {
        // One waiter takes the signal with it.
        for (Context* c : m.scheduler->live()) {
            if (c->state == ContextState::Waiting && c->waitObject == event) {
                // Clearing the signal before the wake hands it to exactly one waiter. If nobody
                // waits, the loop finds nothing, the state stays 1 and the next
                // KeWaitForSingleObject takes it without blocking.
                event->Header.SignalState = 0;
                m.scheduler->wakeWaiters(event, false, STATUS_SUCCESS);
                break;
            }
        }
    } else {
        // A notification event releases all its waiters and stays signalled until it is cleared or
        // reset.
        m.scheduler->wakeWaiters(event, true, STATUS_SUCCESS);
    }
    m.scheduler->point();
    return old;
}

void KeClearEvent(KEVENT* event) { event->Header.SignalState = 0; }

LONG KeResetEvent(KEVENT* event) {
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

LONG KeReadStateEvent(KEVENT* event) { return event->Header.SignalState; }

namespace {

// The blocking core of waits and delays. The caller must have made the checks for held locks and
// IRQL. With forever set, due is ignored and no timer is queued; a null object leaves the timer as
// what ends the wait.
NTSTATUS waitFor(Machine::Impl& m, void* object, int64_t due, bool forever, const char* routine) {
    m.forbidWhileDumping(routine);
    Context* c = m.scheduler->current();
    // The whole description of the wait has to be in place before block, because KeSetEvent finds
    // waiters by state and object. The status starts as success and is read back after the wake,
    // so whoever ends the wait can replace it.
    c->state = ContextState::Waiting;
    c->waitObject = object;
    c->waitSeq = m.scheduler->nextWaitSeq();
    c->waitStatus = STATUS_SUCCESS;
    c->waitRoutine = routine;
    if (!forever) {
        hbxos::TimedEntry e;
        e.kind = hbxos::TimedEntry::Kind::Wake;
        e.context = c;
        // The timer entry carries this wait's sequence number. If the event arrives first, the
        // leftover entry can be told from one that belongs to a later wait of the same thread.
        e.waitSeq = c->waitSeq;
        m.scheduler->addTimed(due, std::move(e));
    }
    m.scheduler->block();
    c->state = ContextState::Ready;
    return c->waitStatus;
}

[[noreturn]] __attribute__((noinline, cold)) void blockingWithLock(Machine::Impl& m, const char* routine) {
    std::string held;
    m.scheduler->holdsLocks(m.scheduler->current(), &held);
    m.fail("wait", std::string(routine) + " would block while holding spin lock " + held);
}

// Locks are examined before the IRQL. A wait with a spin lock held at DISPATCH_LEVEL breaks both
// rules, and the report that names the lock is the one given.
void checkBlockingWait(Machine::Impl& m, const char* routine) {
    if (__builtin_expect(m.scheduler->holdsAny(m.scheduler->current()), 0)) blockingWithLock(m, routine);
    KIRQL irql = m.scheduler->currentIrql();
    if (irql > APC_LEVEL) {
        m.fail("wait", std::string(routine) + " would block at IRQL " + irqlText(irql) + " on processor " +
                           std::to_string(cpu(m).index) + " (" + m.scheduler->current()->name + ")");
    }
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout) {
    auto& m = machineImpl();
    // A null timeout waits without limit, zero only looks at the object, and other values go
    // through dueFromTimeout.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (poll) {
        m.requireIrqlAtMost(DISPATCH_LEVEL, "KeWaitForSingleObject with a zero timeout", "wait");
    } else {
        // Runs before the signal state is read, so a wait that would have succeeded at once is
        // still refused at DISPATCH_LEVEL. The mistake then shows on every run and not only when
        // the timing is unlucky.
        checkBlockingWait(m, "KeWaitForSingleObject");
    }
    // The object must begin with a DISPATCHER_HEADER, as its state and type are read through this
    // pointer.
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->SignalState > 0) {
        // Only a synchronization event is consumed by a successful wait; other objects stay
        // signalled for further waiters.
        if (isEvent(object) && header->Type == SynchronizationEvent) header->SignalState = 0;
        return STATUS_SUCCESS;
    }
    if (poll) return STATUS_TIMEOUT;
    int64_t due = 0;
    if (timeout != nullptr) {
        due = dueFromTimeout(m, timeout->QuadPart);
        // An absolute time that has already passed ends as a timeout without blocking, and no
        // timer is queued for it.
        if (due <= m.scheduler->now()) return STATUS_TIMEOUT;
    }
    return waitFor(m, object, due, timeout == nullptr, "KeWaitForSingleObject");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
    auto& m = machineImpl();
    checkBlockingWait(m, "KeDelayExecutionThread");
    if (interval == nullptr) return STATUS_INVALID_PARAMETER;
    if (interval->QuadPart == 0) {
        // A yield costs time like any other work, so a thread that only
        // yields in a loop cannot hold the clock still.
        const uint64_t before = m.scheduler->current()->points;
        hbxos::clockRead(m);
        m.scheduler->yielded(before);
        return STATUS_SUCCESS;
    }
    int64_t due = dueFromTimeout(m, interval->QuadPart);
    // A time in the past still gives other activities a turn. Unlike a wait, the delay then
    // reports success and not a timeout.
    if (due <= m.scheduler->now()) {
        m.scheduler->point();
        return STATUS_SUCCESS;
    }
    // The status of the wait is dropped: running out of time is how a delay is meant to end, so it
    // counts as success.
    waitFor(m, nullptr, due, false, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- threads and objects

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ACCESS_MASK, OBJECT_ATTRIBUTES*, HANDLE, PVOID,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
    auto& m = machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    m.forbidWhileDumping("PsCreateSystemThread");
    if (threadHandle == nullptr || startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    // The suffix is the number of contexts before this one is created: with four present, the
    // thread is called "system#4".
    std::string name = "system#" + std::to_string(m.scheduler->contexts().size());
    // The routine and its context are captured by value, because the thread may start after this
    // call has returned and its parameters are gone.
    Context* c = m.scheduler->createThread([startRoutine, startContext] { startRoutine(startContext); }, name);
    hbxos::HandleEntry h;
    h.kind = hbxos::HandleEntry::Kind::Thread;
    h.thread = &c->kthread;
    *threadHandle = m.newHandle(h);
    return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS) {
    auto& m = machineImpl();
    Context* c = m.scheduler->current();
    if (c->kind != hbxos::ContextKind::System) {
        m.fail("thread", "PsTerminateSystemThread called by '" + c->name + "', which is not a system thread");
    }
    m.requireIrqlAtMost(PASSIVE_LEVEL, "PsTerminateSystemThread");
    // Ends the thread by unwinding its stack, so destructors run and control does not come back to
    // the caller. A catch-all between here and the thread's start must throw the exception on, or
    // the thread would keep running.
    throw hbxos::ThreadExit{};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID objectType, KPROCESSOR_MODE, PVOID* object, PVOID) {
    auto& m = machineImpl();
    constexpr auto kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
    constexpr auto kTypeMismatch = static_cast<NTSTATUS>(0xC0000024);
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    auto it = m.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m.handles.end()) return kInvalidHandle;
    switch (it->second.kind) {
    case hbxos::HandleEntry::Kind::Thread:
        // Each successful call on a thread handle adds a reference, to be given back with
        // ObDereferenceObject.
        it->second.thread->references++;
        *object = it->second.thread;
        return STATUS_SUCCESS;
    case hbxos::HandleEntry::Kind::Object:
        // The types are compared only when both the caller and the handle name one; a null on
        // either side accepts the object. No reference is counted here for such objects.
        if (objectType != nullptr && it->second.objectType != nullptr && objectType != it->second.objectType) {
            return kTypeMismatch;
        }
        *object = it->second.object;
        return STATUS_SUCCESS;
    case hbxos::HandleEntry::Kind::Key:
        break;
    }
    return kTypeMismatch;
}

void ObDereferenceObject(PVOID object) {
    auto& m = machineImpl();
    for (Context* c : m.scheduler->contexts()) {
        // Threads are recognised by the address of the KTHREAD inside their context. Going from
        // one reference to zero is fine; one more call makes the count -1 and stops the machine.
        if (&c->kthread == object) {
            if (--c->kthread.references < 0) {
                m.fail("object", "ObDereferenceObject on thread '" + c->name + "' with no reference left");
            }
            return;
        }
    }
    // Other object types (callback objects...) keep their own counts.
}

NTSTATUS ZwClose(HANDLE handle) {
    auto& m = machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    auto it = m.handles.find(reinterpret_cast<uintptr_t>(handle));
    // fail does not return, so the iterator is valid in the lines below. The entry is erased at
    // the end, after its thread pointer has been used.
    if (it == m.handles.end()) {
        m.fail("handle", "ZwClose of handle " + hexPtr(handle) + ", which is not open");
    }
    if (it->second.kind == hbxos::HandleEntry::Kind::Thread) it->second.thread->references--;
    m.handles.erase(it);
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread() { return &machineImpl().scheduler->current()->kthread; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    auto& m = machineImpl();
    atMost(m, DISPATCH_LEVEL, "KeSetPriorityThread");
    KPRIORITY old = thread->context->priority;
    thread->context->priority = priority;
    return old;
}

void KeSetSystemAffinityThread(KAFFINITY affinity) {
    auto& m = machineImpl();
    m.requireIrqlAtMost(APC_LEVEL, "KeSetSystemAffinityThread");
    Scheduler& s = *m.scheduler;
    Context* c = s.current();
    // The mask is read relative to the group of the processor the thread is on now, so its bits
    // are numbers within that group.
    uint16_t group = cpu(m).spec.group;
    std::vector<uint8_t> allowed(s.processorCount(), 0);
    bool any = false;
    for (unsigned i = 0; i < s.processorCount(); ++i) {
        Processor& p = s.processor(i);
        // The mask goes by number within the group, the allowed list by machine-wide index. If
        // group 1 holds indexes 64 to 67 as numbers 0 to 3, the mask 0x5 allows indexes 64 and 66.
        // The test against 64 must precede the shift, which is undefined for larger counts. Bits
        // naming no processor are ignored as long as one matches.
        if (p.spec.group == group && p.number < 64 && (affinity >> p.number) & 1) {
            allowed[i] = 1;
            any = true;
        }
    }
    if (!any) {
        std::ostringstream msg;
        msg << "KeSetSystemAffinityThread(0x" << std::hex << affinity << ") names no existing processor of group "
            << std::dec << group << " (" << c->name << ")";
        m.fail("affinity", msg.str());
    }
    c->allowed = allowed;
    c->anyProcessor = false;
    if (!allowed[cpu(m).index]) s.point();  // moves to an allowed processor
}

void KeRevertToUserAffinityThread() {
    auto& m = machineImpl();
    m.requireIrqlAtMost(APC_LEVEL, "KeRevertToUserAffinityThread");
    // The list and the flag are changed together, mirroring KeSetSystemAffinityThread. There is no
    // scheduling point here, so the thread carries on where it is.
    m.scheduler->current()->allowed.clear();
    m.scheduler->current()->anyProcessor = true;
}
