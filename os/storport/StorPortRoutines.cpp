// StorPort's notifications, memory, stall and time routines on the simulated machine.
#include <cstdarg>
#include <cstring>
#include <sstream>

#include "nt/miniport.h"
#include "nt/storport.h"
#include "os/kernel/MachineImpl.h"
#include "os/storport/StorPort.h"

using hbxos::AdapterState;
using hbxos::Allocation;
using hbxos::Machine;
using hbxos::machineImpl;

namespace {

std::string hexPtr(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

// A zero delay or a null routine cancels the timer; anything else arms it and queues a timed entry
// with the scheduler. Entries of earlier calls are not taken out of the queue. Each call raises
// timerGeneration instead, so an older entry carries a number that no longer equals the adapter's.
void requestTimer(Machine::Impl& m, void* ext, PHW_TIMER routine, ULONG microseconds) {
    m.forbidWhileDumping("StorPortNotification(RequestTimerCall)");
    AdapterState* a = m.adapter(ext);
    if (a == nullptr) m.fail("storport", "RequestTimerCall for " + hexPtr(ext) + ", which is not an adapter extension");
    a->timer.requests++;
    // Raised before the cancel test below, so that a cancelling call outdates a queued entry too.
    // If only arming raised it, an entry queued before the cancel would still carry the current
    // number.
    a->timerGeneration++;
    a->timer.microseconds = microseconds;
    if (microseconds == 0 || routine == nullptr) {
        a->timer.armed = false;
        return;
    }
    a->timer.routine = routine;
    a->timer.armed = true;
    // Scheduler time runs at ten units to the microsecond: a delay of 500 is due 5000 units from
    // now. The cast comes before the multiplication because a 32-bit product would wrap for delays
    // above 429496729 microseconds, about seven minutes.
    a->timer.dueTime = m.scheduler->now() + static_cast<int64_t>(microseconds) * 10;
    hbxos::TimedEntry e;
    e.kind = hbxos::TimedEntry::Kind::AdapterTimer;
    e.adapter = ext;
    e.generation = a->timerGeneration;
    m.scheduler->addTimed(a->timer.dueTime, std::move(e));
}

// Finds the lock a request means and the IRQL it must be held at; it neither raises nor acquires.
// The StartIo and interrupt locks are one each per adapter and ignore lockContext, while DPC locks
// are kept one per lockContext.
KSPIN_LOCK* storLock(Machine::Impl& m, void* ext, AdapterState& a, STOR_SPINLOCK kind, void* lockContext,
                     KIRQL* level) {
    switch (kind) {
    case DpcLock: {
        // The lookup inserts an empty slot for a context not seen before, and the lock is made and
        // labelled on that first use only. The slot owns the lock through a pointer, so the
        // address put into lock handles stays the same when other contexts are added later.
        auto& slot = a.dpcLocks[lockContext];
        if (!slot) {
            slot = std::make_unique<KSPIN_LOCK>(0);
            m.labelLock(slot.get(), hbxos::LockLabel{"DPC lock of DPC " + hexPtr(lockContext) + " of adapter #" +
                                                         std::to_string(a.index),
                                                     DpcLock, ext});
        }
        *level = DISPATCH_LEVEL;
        return slot.get();
    }
    case StartIoLock:
        *level = DISPATCH_LEVEL;
        return &a.startIoLock;
    // Unlike the other two kinds, this level belongs to the adapter, so two adapters may hold
    // their interrupt locks at different IRQLs.
    case InterruptLock:
        *level = a.interruptIrql;
        return &a.interruptLock;
    default:
        m.fail("storport", "AcquireSpinLock of unknown kind " + std::to_string(kind));
    }
}

// The names are string literals, so the pointer passed on with the acquisition stays valid however
// long it is kept.
const char* acquireName(STOR_SPINLOCK kind) {
    switch (kind) {
    case DpcLock: return "StorPortAcquireSpinLock(DpcLock)";
    case StartIoLock: return "StorPortAcquireSpinLock(StartIoLock)";
    case InterruptLock: return "StorPortAcquireSpinLock(InterruptLock)";
    default: return "StorPortAcquireSpinLock";
    }
}

// Checks come first, then the raise, then the acquisition, and the handle is completed last. The
// handle is the only link to releaseStorLock, which reads the lock and the old IRQL back from it,
// so the miniport must keep it unchanged until the release.
void acquireStorLock(Machine::Impl& m, void* ext, STOR_SPINLOCK kind, void* lockContext, STOR_LOCK_HANDLE* handle,
                     const void* caller) {
    AdapterState* a = m.adapter(ext);
    if (a == nullptr) m.fail("storport", "AcquireSpinLock for " + hexPtr(ext) + ", which is not an adapter extension");
    if (handle == nullptr) m.fail("storport", "AcquireSpinLock without a lock handle");
    KIRQL level = 0;
    KSPIN_LOCK* lock = storLock(m, ext, *a, kind, lockContext, &level);
    const char* routine = acquireName(kind);
    // StorPort's order first: a StartIo lock asked for under the interrupt lock is that, more
    // than an IRQL too high.
    m.checkStorPortLockOrder(m.scheduler->current(), lock, routine, caller);
    // The caller may be at the lock's level or below it. A StartIo lock may be asked for at
    // DISPATCH_LEVEL, for example, but not above it, since the raise that follows must never lower
    // the IRQL.
    m.requireIrqlAtMost(level, kind == InterruptLock ? "AcquireSpinLock(InterruptLock)" : "AcquireSpinLock");
    handle->Lock = kind;
    KIRQL old = 0;
    // Raised before the lock is taken, so that the lock is never held below its level. What was in
    // force before goes into old and from there into the handle.
    KeRaiseIrql(level, &old);
    hbxos::acquireSpinLock(m, lock, routine, caller);
    handle->Context.LockHandle.LockQueue.Next = nullptr;
    handle->Context.LockHandle.LockQueue.Lock = lock;
    handle->Context.LockHandle.OldIrql = old;
}

// Works from the handle alone and needs no adapter extension. A lock taken at IRQL 0 and held at
// DISPATCH_LEVEL brings the processor back to 0, because the old level was stored at the
// acquisition.
void releaseStorLock(Machine::Impl& m, STOR_LOCK_HANDLE* handle) {
    if (handle == nullptr) m.fail("storport", "ReleaseSpinLock without a lock handle");
    KSPIN_LOCK* lock = handle->Context.LockHandle.LockQueue.Lock;
    if (lock == nullptr) m.fail("spinlock", "ReleaseSpinLock with a handle that holds no lock");
    KIRQL old = handle->Context.LockHandle.OldIrql;
    // Cleared before the lock is let go, so a second release with the same handle stops at the
    // null test above instead of releasing a lock that someone else may hold by then.
    handle->Context.LockHandle.LockQueue.Lock = nullptr;
    KeReleaseSpinLock(lock, old);
}

const char* notificationName(SCSI_NOTIFICATION_TYPE type) {
    switch (type) {
    case RequestComplete: return "RequestComplete";
    case NextRequest: return "NextRequest";
    case NextLuRequest: return "NextLuRequest";
    case ResetDetected: return "ResetDetected";
    case RequestTimerCall: return "RequestTimerCall";
    case BusChangeDetected: return "BusChangeDetected";
    case EnablePassiveInitialization: return "EnablePassiveInitialization";
    case AcquireSpinLock: return "AcquireSpinLock";
    case ReleaseSpinLock: return "ReleaseSpinLock";
    default: return "a notification";
    }
}

// A miniport whose adapter was stopped or removed has handed StorPort everything back: a
// notification from it now acts on an adapter StorPort no longer runs (a timer armed, a request
// completed twice, a lock of an adapter gone).
void checkAdapterOpen(Machine::Impl& m, SCSI_NOTIFICATION_TYPE type, void* ext, const void* caller) {
    // The check can be switched off in the verifier's settings. An extension the machine doesn't
    // know passes here as well; what becomes of it is up to the notification's own case.
    if (!m.verifier.checkNotificationsAfterRemoval) return;
    AdapterState* a = m.adapter(ext);
    if (a == nullptr || a->closedBy == nullptr) return;
    m.fail("storport", std::string("StorPortNotification(") + notificationName(type) + ") for adapter #" +
                           std::to_string(a->index) + " after its " + a->closedBy + " completed (" +
                           m.describeSite(hbxos::LockSite{"", caller, m.activityName()}).substr(1) + ")");
}

}  // namespace

// The type decides which variable arguments follow, so each case must read them in the order and
// with the types the miniport passes. Each case also ends the list before it calls a helper, so
// the list is closed even when that helper reports a failure.
void StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID hwDeviceExtension, ...) {
    auto& m = machineImpl();
    // Taken here, in the routine the miniport calls. Inside one of the helpers the return address
    // would point back into this routine and the lock reports would name the wrong place.
    const void* caller = __builtin_return_address(0);
    checkAdapterOpen(m, type, hwDeviceExtension, caller);
    va_list ap;
    va_start(ap, hwDeviceExtension);
    switch (type) {
    case RequestTimerCall: {
        auto routine = va_arg(ap, PHW_TIMER);
        auto microseconds = va_arg(ap, ULONG);
        va_end(ap);
        requestTimer(m, hwDeviceExtension, routine, microseconds);
        return;
    }
    case AcquireSpinLock: {
        auto kind = static_cast<STOR_SPINLOCK>(va_arg(ap, ULONG));
        auto lockContext = va_arg(ap, PVOID);
        auto handle = va_arg(ap, STOR_LOCK_HANDLE*);
        va_end(ap);
        acquireStorLock(m, hwDeviceExtension, kind, lockContext, handle, caller);
        return;
    }
    case ReleaseSpinLock: {
        auto handle = va_arg(ap, STOR_LOCK_HANDLE*);
        va_end(ap);
        releaseStorLock(m, handle);
        return;
    }
    case RequestComplete: {
        auto* srb = va_arg(ap, SCSI_REQUEST_BLOCK*);
        va_end(ap);
        // Completions go to the StorPortAdapter object, while timers and locks use the machine's
        // AdapterState. The two are looked up separately, and this lookup gives null for an
        // extension without a started adapter.
        hbxos::StorPortAdapter* a = hbxos::StorPort::current().adapterOf(hwDeviceExtension);
        if (a == nullptr) m.fail("storport", "RequestComplete for " + hexPtr(hwDeviceExtension) + ", which no started adapter owns");
        a->requestComplete(srb);
        return;
    }
    case NextRequest:
    case NextLuRequest:
        va_end(ap);
        return;  // StorPort starts the next request on its own
    case ResetDetected: {
        va_end(ap);
        // A reset reported for an extension without a started adapter is dropped silently, whereas
        // RequestComplete and BusChangeDetected fail in that case.
        if (auto* a = hbxos::StorPort::current().adapterOf(hwDeviceExtension)) a->resetDetected();
        return;
    }
    case BusChangeDetected: {
        va_end(ap);
        hbxos::StorPortAdapter* a = hbxos::StorPort::current().adapterOf(hwDeviceExtension);
        if (a == nullptr) m.fail("storport", "BusChangeDetected for " + hexPtr(hwDeviceExtension) + ", which no started adapter owns");
        a->busChange();
        return;
    }
    case EnablePassiveInitialization: {
        auto routine = va_arg(ap, PHW_PASSIVE_INITIALIZE_ROUTINE);
        auto* enabled = va_arg(ap, BOOLEAN*);
        va_end(ap);
        hbxos::StorPortAdapter* a = hbxos::StorPort::current().adapterOf(hwDeviceExtension);
        // The dump port has no passive level to offer: the miniport runs the routine itself.
        if (a != nullptr && a->polled()) a = nullptr;
        // An unknown adapter and a polled one take the same path: the miniport reads 0 and its
        // routine is not registered. The answer is optional, and a null pointer just leaves it
        // out.
        if (enabled != nullptr) *enabled = a != nullptr ? 1 : 0;
        if (a != nullptr) a->enablePassive(routine);
        return;
    }
    default:
        va_end(ap);
        m.fail("storport", "StorPortNotification type " + std::to_string(static_cast<ULONG>(type)) +
                               " is not provided by the stand-in");
    }
}

void StorPortStallExecution(ULONG microseconds) {
    auto& m = machineImpl();
    m.checkStall(microseconds, "StorPortStallExecution");
    hbxos::stall(m, microseconds);
}

// The tick count in t is thrown away; the call is made for its effect on the clock. The
// scheduler's time is read after it, so the result includes that advance. With now() at 5000 the
// caller gets the configured epoch plus 5000.
void StorPortQuerySystemTime(LARGE_INTEGER* currentTime) {
    auto& m = machineImpl();
    LARGE_INTEGER t;
    KeQueryTickCount(&t);  // a clock read: advances and is a scheduling point
    currentTime->QuadPart = m.config.systemTimeEpoch + m.scheduler->now();
}

// Once bufferPointer has passed its test the caller's pointer is cleared, so every later failure
// leaves it null. An injected failure returns the same status as a real shortage, and the miniport
// can't tell them apart.
ULONG StorPortAllocatePool(PVOID hwDeviceExtension, ULONG numberOfBytes, ULONG tag, PVOID* bufferPointer) {
    auto& m = machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "StorPortAllocatePool");
    if (bufferPointer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *bufferPointer = nullptr;
    if (m.injectFailure(numberOfBytes, tag)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    void* p = m.poolAllocate(numberOfBytes, tag, hwDeviceExtension, Allocation::Kind::Pool, "StorPortAllocatePool");
    if (p == nullptr) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    *bufferPointer = p;
    return STOR_STATUS_SUCCESS;
}

// The extension is ignored. Memory is given back under the kind Pool, the one StorPortAllocatePool
// used, and the status is success whenever poolFree returns.
ULONG StorPortFreePool(PVOID, PVOID bufferPointer) {
    auto& m = machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "StorPortFreePool");
    m.poolFree(bufferPointer, "StorPortFreePool", Allocation::Kind::Pool);
    return STOR_STATUS_SUCCESS;
}

// The caching type and the node number are accepted but have no effect; the address limits and the
// boundary are passed on to the allocator.
ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID hwDeviceExtension, SIZE_T numberOfBytes,
                                                       PHYSICAL_ADDRESS lowestAcceptableAddress,
                                                       PHYSICAL_ADDRESS highestAcceptableAddress,
                                                       PHYSICAL_ADDRESS boundaryAddressMultiple, MEMORY_CACHING_TYPE,
                                                       ULONG, PVOID* bufferPointer) {
    auto& m = machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "StorPortAllocateContiguousMemorySpecifyCacheNode");
    if (bufferPointer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *bufferPointer = nullptr;
    // Tested after the output is cleared, so a request for zero bytes also leaves the caller with
    // a null pointer.
    if (numberOfBytes == 0) return STOR_STATUS_INVALID_PARAMETER;
    // This routine has no pool tag, so the failure injection is asked with tag 0.
    if (m.injectFailure(numberOfBytes, 0)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    void* p = m.contiguousAllocate(numberOfBytes, static_cast<uint64_t>(lowestAcceptableAddress.QuadPart),
                                   static_cast<uint64_t>(highestAcceptableAddress.QuadPart),
                                   static_cast<uint64_t>(boundaryAddressMultiple.QuadPart), hwDeviceExtension,
                                   "StorPortAllocateContiguousMemorySpecifyCacheNode", 0xCD);
    if (p == nullptr) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    *bufferPointer = p;
    return STOR_STATUS_SUCCESS;
}

// Passes the length as well as the base address to poolFree, under the kind Contiguous, so memory
// from the pool routine is not freed under its own kind here.
ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID, PVOID baseAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE) {
    auto& m = machineImpl();
    m.requireIrqlAtMost(DISPATCH_LEVEL, "StorPortFreeContiguousMemorySpecifyCache");
    m.poolFree(baseAddress, "StorPortFreeContiguousMemorySpecifyCache", Allocation::Kind::Contiguous, numberOfBytes);
    return STOR_STATUS_SUCCESS;
}
