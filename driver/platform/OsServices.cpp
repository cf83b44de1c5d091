/*
 * Implements one set of kernel services twice, so callers run unchanged in a live system and
 * during a dump. The normal class relies on kernel DPCs, StorPort locks and the tick count. The
 * crash-dump class keeps deferred calls on its own list until runDeferredCalls polls it, takes no
 * locks, and reads time from the processor's counter, which calibrate must measure first for
 * queryTime to give real units.
 */
#include "platform/OsServices.h"

#include "platform/DriverGlobals.h"

// ------------------------------------------------------------ normal instance

void NormalOsServices::initializeDpc(DeferredCall* call) {
    KeInitializeDpc(&call->dpc, call->routine, call->deferredContext);
}

bool NormalOsServices::queueDpc(DeferredCall* call) {
    return KeInsertQueueDpc(&call->dpc, call->argument1, call->argument2) != 0;
}

void NormalOsServices::acquireSpinLock(void* const* owner, STOR_SPINLOCK kind, void* lockContext,
                                       STOR_LOCK_HANDLE* handle) {
    StorPortNotification(AcquireSpinLock, *owner, kind, lockContext, handle);
}

void NormalOsServices::releaseSpinLock(void* const* owner, STOR_LOCK_HANDLE* handle) {
    StorPortNotification(ReleaseSpinLock, *owner, handle);
}

LONG64 NormalOsServices::queryTime(LONG64* out) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // KeQueryTimeIncrement gives the 100 ns units per tick: 64 ticks of 156250 units make
    // 10000000, one second.
    LONG64 t = ticks.QuadPart * static_cast<LONG64>(KeQueryTimeIncrement());
    if (out != nullptr) {
        *out = t;
    }
    return t;
}

void NormalOsServices::runDeferredCalls(bool) {}

// ------------------------------------------------------------ crash-dump instance

CrashdumpOsServices::CrashdumpOsServices() : tscTicksPer100us_(1), draining_(0) {}

CrashdumpOsServices::~CrashdumpOsServices() {}

void CrashdumpOsServices::initializeDpc(DeferredCall*) {}

bool CrashdumpOsServices::queueDpc(DeferredCall* call) {
    // A call already pending keeps its place: it runs once per drain.
    if (!call->pendingLink.queued()) {
        pending_.append(&call->pendingLink);
    }
    return true;
}

void CrashdumpOsServices::acquireSpinLock(void* const*, STOR_SPINLOCK, void*, STOR_LOCK_HANDLE*) {}

void CrashdumpOsServices::releaseSpinLock(void* const*, STOR_LOCK_HANDLE*) {}

void CrashdumpOsServices::calibrate() {
    ULONG64 start = ReadTimeStampCounter();
    StorPortStallExecution(100);
    ULONG64 ticks = ReadTimeStampCounter() - start;
    // queryTime divides by this value, so it must not become zero.
    tscTicksPer100us_ = ticks != 0 ? ticks : 1;
}

LONG64 CrashdumpOsServices::queryTime(LONG64* out) {
    // counter * 1000 / ticks-per-100us, split so that the product cannot overflow.
    ULONG64 tsc = ReadTimeStampCounter();
    // 100 us are 1000 units. With 300000 ticks per 100 us, a counter of 750000 gives whole 2 and
    // rest 150000, hence 2000 + 500 = 2500 units.
    ULONG64 whole = tsc / tscTicksPer100us_;
    ULONG64 rest = tsc % tscTicksPer100us_;
    LONG64 t = static_cast<LONG64>(whole * 1000 + (rest * 1000) / tscTicksPer100us_);
    if (out != nullptr) {
        *out = t;
    }
    return t;
}

void CrashdumpOsServices::runDeferredCalls(bool nested) {
    // A nested drain ignores the flag, so a routine running inside a drain can still poll; it also
    // leaves the flag for the outer drain to clear.
    if (!nested) {
        // A drain further up the stack picks up whatever is queued now.
        if (draining_ != 0) {
            return;
        }
        draining_ = 1;
    }
    // The head is read again each round, so calls queued by a routine run in this same drain.
    while (pending_.head != nullptr) {
        ListLink* link = pending_.popHead();
        // The link is already clear, so the routine may queue this call again.
        if (link->owner != nullptr) {
            DeferredCall* call = link->ownerAs<DeferredCall>();
            call->routine(&call->dpc, nullptr, call->argument1, call->argument2);
        }
    }
    if (!nested) {
        draining_ = 0;
    }
}
