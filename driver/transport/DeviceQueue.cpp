#include "transport/DeviceQueue.h"

#include "nt/lockorder.h"
#include "nt/storport.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportOwner.h"
#include "transport/TransportRequest.h"

namespace {

// Queue locks come before the transport lock, and no queue lock is taken
// while another is held.
constexpr ULONG kQueueLockRank = 1;
// The crash-dump instance polls its requests to their end: the processor waits between polls
// (the device needs the time), and gives up after a bound rather than hang the dump.
constexpr ULONG kDumpPollStallUs = 20;
constexpr ULONG kDumpPollLimitUs = 30 * 1000 * 1000;

void setBits(ULONG* word, ULONG bits) { __atomic_fetch_or(word, bits, __ATOMIC_ACQ_REL); }
void clearBits(ULONG* word, ULONG bits) { __atomic_fetch_and(word, ~bits, __ATOMIC_ACQ_REL); }

class LockHold {
public:
    explicit LockHold(QueuedSpinLock* lock) : lock_(lock), held_(false) { take(); }
    ~LockHold() {
        if (held_) {
            drop();
        }
    }
    void take() {
        lock_->acquire(&handle_);
        held_ = true;
    }
    void drop() {
        lock_->release(&handle_);
        held_ = false;
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    QueuedSpinLock* lock_;
    KLOCK_QUEUE_HANDLE handle_;
    bool held_;
};

}  // namespace

void DeviceQueueRetryTimer::onExpired() {
    if (getOsServices() != nullptr) {
        getOsServices()->queueDpc(&queue->retryCall);
    }
}

void DeviceQueueThrottleTimer::onExpired() { queue->throttleExpired(); }

DeviceQueue::DeviceQueue(Transport* owner, PlatformContext* context)
    : transport(owner),
      depth(kQueueInitialDepth),
      flags(0),
      freezeCount(0),
      retryTimer(context != nullptr ? &context->timers : nullptr, this),
      throttleMode(0),
      throttleTimer(context != nullptr ? &context->timers : nullptr, this),
      throttleWaiting(0),
      throttlePass(0),
      retired(0) {
    pending.init();
    retryList.init();
    outstanding.init();
    runLink.clear();
    runLink.owner = this;
    pendingLock.init();
    retryLock.init();
    outstandingLock.init();
    if (!isCrashdumpMode()) {
        HbxDeclareSpinLockRank(&pendingLock.lock, kQueueLockRank, "DeviceQueue::pendingLock");
        HbxDeclareSpinLockRank(&retryLock.lock, kQueueLockRank, "DeviceQueue::retryLock");
        HbxDeclareSpinLockRank(&outstandingLock.lock, kQueueLockRank, "DeviceQueue::outstandingLock");
    } else {
        // No StorPort timer in the dump instance: a retry waits its 10 ms inline.
        retryTimer.runInlineInCrashdump = 1;
    }
    void* handle = context != nullptr ? context->firstUserExtension() : nullptr;
    retryCall.prepare(&DeviceQueue::runRetriesRoutine, handle, this, nullptr);
    if (getOsServices() != nullptr) {
        getOsServices()->initializeDpc(&retryCall);
    }
}

DeviceQueue::~DeviceQueue() {
    if (transport != nullptr) {
        KLOCK_QUEUE_HANDLE handle;
        transport->lock.acquire(&handle);
        if (runLink.list == &transport->runList) {
            transport->runList.remove(&runLink);
        }
        transport->lock.release(&handle);
    }
    transport = nullptr;
    retryTimer.cancel();
    throttleTimer.cancel();
    if (!isCrashdumpMode()) {
        KeRemoveQueueDpc(&retryCall.dpc);
        HbxForgetSpinLockRank(&pendingLock.lock);
        HbxForgetSpinLockRank(&retryLock.lock);
        HbxForgetSpinLockRank(&outstandingLock.lock);
    }
}

void DeviceQueue::submit(TransportRequest* request) {
    if (request->firstSubmitTime == 0) {
        // What a retry restores, and where the bound of uncounted retries starts.
        request->savedTransferLength = request->srbInUse->DataTransferLength;
        request->firstSubmitTime = getOsServices()->queryTime(nullptr);
        if (request->firstSubmitTime == 0) {
            request->firstSubmitTime = 1;
        }
    }
    if (retired != 0 || request->srbHeader == nullptr) {
        // Nothing can reach the child: a retired unit, or a request that got
        // no SRB extension to carry it.
        request->srbInUse->SrbStatus =
            retired != 0 ? SRB_STATUS_SELECTION_TIMEOUT : SRB_STATUS_INSUFFICIENT_RESOURCES;
        request->state = TransportRequestState::Analysing;
        finish(request);
        return;
    }
    LockHold hold(&pendingLock);
    request->state = TransportRequestState::Submitted;
    if (pending.empty() && request->bypassMask == 0 && currentFlags() == 0 && !isCrashdumpMode() &&
        throttlePasses(request)) {
        hold.drop();
        start(request);
        return;
    }
    if (!request->queueLink.queued()) {
        pending.append(&request->queueLink);
    }
    hold.drop();
    scheduleRun();
}

void DeviceQueue::scheduleRun() {
    Transport* owner = transport;
    if (owner == nullptr) {
        return;
    }
    {
        LockHold hold(&owner->lock);
        if (!runLink.queued()) {
            owner->runList.append(&runLink);
        }
    }
    owner->runCall.argument1 = owner;
    if (getOsServices() != nullptr) {
        getOsServices()->queueDpc(&owner->runCall);
    }
}

void DeviceQueue::run() {
    if (transport == nullptr) {
        return;
    }
    LockHold hold(&pendingLock);
    ListLink* link = pending.head;
    while (link != nullptr) {
        TransportRequest* request = link->ownerAs<TransportRequest>();
        const ULONG held = currentFlags();
        if ((request->bypassMask & held) == held && throttlePasses(request)) {
            pending.remove(link);
            hold.drop();
            start(request);
            if (transport == nullptr) {
                return;
            }
            hold.take();
            link = pending.head;
            continue;
        }
        if (held != DeviceQueueFlag::Full && held != 0) {
            TP_TRACE(5, "DeviceQueue::run: request %p held (flags 0x%x, mask 0x%x)", request, held,
                     request->bypassMask);
        }
        link = link->next;
    }
}

ULONG DeviceQueue::throttleDelay(const TransportRequest* request) {
    if (throttleMode != 1 && throttleMode != 2) {
        return 0;
    }
    if (request->srbInUse->Function != SRB_FUNCTION_EXECUTE_SCSI || transport == nullptr ||
        transport->raidport == nullptr) {
        return 0;
    }
    const TransportThrottle* t = transport->raidport->thermalThrottle();
    if (t == nullptr || t->enabled == 0 || t->active == 0) {
        return 0;
    }
    ULONG wait = t->mode1Delay;
    if (throttleMode == 2) {
        wait = t->mode2Delay;
        if (t->extraFlag != 0) {
            wait += static_cast<ULONG>((static_cast<ULONG64>(t->mode2Delay) * t->extraPercent) / 100);
        }
    }
    return wait;
}

// Stalling out the delay would hold the processor at DISPATCH_LEVEL for
// milliseconds per command; the timer holds only this queue's throttled
// commands, one per delay, and everything else passes meanwhile.
bool DeviceQueue::throttlePasses(const TransportRequest* request) {
    if (throttleTimer.list == nullptr) {
        return true;  // the crash-dump instance has no timer: start() stalls instead
    }
    const ULONG wait = throttleDelay(request);
    if (wait == 0) {
        // A pass left by a wait the lifting of the throttle made moot is not
        // kept for the next throttled stretch.
        if (throttleMode == 0) {
            throttlePass = 0;
        }
        return true;
    }
    if (throttlePass != 0) {
        throttlePass = 0;
        return true;
    }
    if (throttleWaiting == 0) {
        throttleWaiting = 1;
        // The timer counts whole milliseconds: a part of one waits the whole.
        throttleTimer.start((wait + 999) / 1000);
    }
    return false;
}

void DeviceQueue::throttleExpired() {
    {
        LockHold hold(&pendingLock);
        throttleWaiting = 0;
        throttlePass = 1;
    }
    scheduleRun();
}

void DeviceQueue::start(TransportRequest* request) {
    Transport* owner = transport;
    if (owner == nullptr) {
        return;
    }
    bool overflow = false;
    {
        LockHold hold(&outstandingLock);
        // Two processors may both find the queue open in submit; the depth
        // is only held to if the second one steps back here.
        if (outstanding.count >= depth && (request->bypassMask & DeviceQueueFlag::Full) == 0) {
            overflow = true;
            setBits(&flags, DeviceQueueFlag::Full);
        } else {
            if (!request->queueLink.queued()) {
                outstanding.append(&request->queueLink);
            }
            if (outstanding.count >= depth) {
                setBits(&flags, DeviceQueueFlag::Full);
            }
        }
    }
    if (overflow) {
        {
            LockHold hold(&pendingLock);
            request->state = TransportRequestState::Submitted;
            if (!request->queueLink.queued()) {
                if (pending.head != nullptr) {
                    pending.insertBefore(pending.head, &request->queueLink);
                } else {
                    pending.append(&request->queueLink);
                }
            }
        }
        // A completion may have reopened the queue before the request was back.
        scheduleRun();
        return;
    }
    request->state = TransportRequestState::Preparing;
    request->prepare();
    request->state = TransportRequestState::AtChild;
    if (throttleTimer.list == nullptr) {
        stallMicroseconds(throttleDelay(request));
    }

    // A child may complete the request inside build-I/O, and its block may be
    // taken again at once: the token tells this start from a later one.
    const ULONG64 token = __atomic_add_fetch(&owner->startTokens, 1, __ATOMIC_ACQ_REL);
    request->startToken = token;
    const HW_INITIALIZATION_DATA* lower = owner->lowerTemplate;
    void* child = owner->childExtension();
    SCSI_REQUEST_BLOCK* srb = request->srbInUse;
    const bool pollAsked = request->pollInDump != 0;
    volatile bool released = false;
    request->releaseWitness = &released;
    const BOOLEAN built = lower->HwBuildIo(child, srb);
    // A request completed and released inside build-I/O is gone: its block is not read again.
    if (!released) {
        request->releaseWitness = nullptr;
        if (built != 0 && request->state == TransportRequestState::AtChild && request->startToken == token) {
            lower->HwStartIo(child, srb);
        }
    }

    if (isCrashdumpMode()) {
        const bool poll = owner->scanning != 0 || pollAsked ||
                          (owner->raidport != nullptr && owner->raidport->targetSetChangeOpen());
        if (poll) {
            ULONG waitedUs = 0;
            while (outstanding.count > 0 && transport != nullptr) {
                if (lower->HwInterrupt != nullptr) {
                    lower->HwInterrupt(child);
                }
                getOsServices()->runDeferredCalls(false);
                if (outstanding.count == 0 || waitedUs >= kDumpPollLimitUs) {
                    break;
                }
                StorPortStallExecution(kDumpPollStallUs);
                waitedUs += kDumpPollStallUs;
            }
        }
    }
}

void DeviceQueue::completeRequest(TransportRequest* request) {
    if (request->state == TransportRequestState::AtChild) {
        LockHold hold(&outstandingLock);
        if (request->queueLink.list == &outstanding) {
            outstanding.remove(&request->queueLink);
        }
        if ((currentFlags() & DeviceQueueFlag::Full) != 0 && outstanding.count < depth) {
            clearBits(&flags, DeviceQueueFlag::Full);
            if (!pending.empty()) {
                scheduleRun();
            }
        }
    }
    // Every answer of the child counts against a busy hold, a retried one
    // too: a busy child answers BUSY, and if those answers did not count the
    // hold would outlive everything it was waiting for.
    if ((currentFlags() & DeviceQueueFlag::Busy) != 0 && freezeCount != 0) {
        LockHold hold(&outstandingLock);
        if (freezeCount != 0) {
            --freezeCount;
        }
        if (freezeCount == 0 || outstanding.count == 0) {
            clearBits(&flags, DeviceQueueFlag::Busy);
            freezeCount = 0;
            if (!pending.empty()) {
                scheduleRun();
            }
        }
    }
    request->state = TransportRequestState::Analysing;
    if (request->shouldRetry()) {
        request->scheduleRetry();
        return;
    }
    finish(request);
}

void DeviceQueue::finish(TransportRequest* request) {
    Transport* owner = request->transport;
    request->state = TransportRequestState::Completing;
    request->complete();
    request->state = TransportRequestState::Destroying;
    request->~TransportRequest();
    owner->releaseRequest(request);
}

void DeviceQueue::runRetriesRoutine(KDPC*, PVOID, PVOID queue, PVOID) { static_cast<DeviceQueue*>(queue)->runRetries(); }

void DeviceQueue::runRetries() {
    IntrusiveList due;
    due.init();
    {
        LockHold hold(&retryLock);
        while (ListLink* link = retryList.popHead()) {
            due.append(link);
        }
    }
    while (ListLink* link = due.popHead()) {
        TransportRequest* request = link->ownerAs<TransportRequest>();
        // A device that answered BUSY had the request only for a moment: the
        // watchdog judges the new attempt, not the time spent waiting to retry.
        if (request->restampOnResend != 0) {
            request->restampOnResend = 0;
            request->startTime = getOsServices()->queryTime(nullptr);
        }
        submit(request);
    }
    LockHold hold(&retryLock);
    if (!retryList.empty() && !retryTimer.queued()) {
        retryTimer.start(retryTimer.period);
    }
}

void DeviceQueue::flush(UCHAR srbStatus) {
    LockHold hold(&pendingLock);
    while (ListLink* link = pending.popHead()) {
        hold.drop();
        TransportRequest* request = link->ownerAs<TransportRequest>();
        request->srbInUse->SrbStatus = srbStatus;
        request->state = TransportRequestState::Analysing;
        if (request->shouldRetry()) {
            request->scheduleRetry();
        } else {
            finish(request);
        }
        hold.take();
    }
}

ULONG DeviceQueue::endRetries(UCHAR srbStatus) {
    IntrusiveList ended;
    ended.init();
    {
        LockHold hold(&retryLock);
        while (ListLink* link = retryList.popHead()) {
            ended.append(link);
        }
    }
    retryTimer.cancel();
    ULONG count = 0;
    while (ListLink* link = ended.popHead()) {
        TransportRequest* request = link->ownerAs<TransportRequest>();
        request->srbInUse->SrbStatus = srbStatus;
        request->state = TransportRequestState::Analysing;
        finish(request);
        ++count;
    }
    return count;
}

ULONG DeviceQueue::abandonOutstanding(UCHAR srbStatus) { return abandonWhere(false, 0, srbStatus); }

ULONG DeviceQueue::abandonOutstandingFor(UCHAR target, UCHAR srbStatus) { return abandonWhere(true, target, srbStatus); }

ULONG DeviceQueue::abandonWhere(bool oneTarget, UCHAR target, UCHAR srbStatus) {
    IntrusiveList ended;
    ended.init();
    {
        LockHold hold(&outstandingLock);
        ListLink* link = outstanding.head;
        while (link != nullptr) {
            ListLink* following = link->next;
            if (!oneTarget || link->ownerAs<TransportRequest>()->srbInUse->TargetId == target) {
                outstanding.remove(link);
                ended.append(link);
            }
            link = following;
        }
        if (outstanding.count < depth) {
            clearBits(&flags, DeviceQueueFlag::Full);
        }
        if (outstanding.count == 0) {
            clearBits(&flags, DeviceQueueFlag::Busy);
            freezeCount = 0;
        }
    }
    ULONG count = 0;
    while (ListLink* link = ended.popHead()) {
        link->ownerAs<TransportRequest>()->abandon(srbStatus);
        ++count;
    }
    if (count != 0 && !pending.empty()) {
        scheduleRun();
    }
    return count;
}

bool DeviceQueue::hasOutstandingCommand(UCHAR target, UCHAR opcode) {
    LockHold hold(&outstandingLock);
    for (ListLink* link = outstanding.head; link != nullptr; link = link->next) {
        const SCSI_REQUEST_BLOCK* srb = link->ownerAs<TransportRequest>()->srbInUse;
        if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->TargetId == target && srb->Cdb[0] == opcode) {
            return true;
        }
    }
    return false;
}

void DeviceQueue::visitRequests(TransportVisitor* visitor) {
    visitor->beginQueue(this);
    {
        LockHold hold(&pendingLock);
        for (ListLink* link = pending.head; link != nullptr; link = link->next) {
            visitor->visitRequest(link->ownerAs<TransportRequest>(), false);
        }
    }
    // A request waiting out its 10 ms between retries still ages: one that
    // keeps being answered UNIT ATTENTION spends nearly all its time here.
    {
        LockHold hold(&retryLock);
        for (ListLink* link = retryList.head; link != nullptr; link = link->next) {
            visitor->visitRequest(link->ownerAs<TransportRequest>(), false);
        }
    }
    {
        LockHold hold(&outstandingLock);
        for (ListLink* link = outstanding.head; link != nullptr; link = link->next) {
            visitor->visitRequest(link->ownerAs<TransportRequest>(), true);
        }
    }
    visitor->endQueue(this);
}

void DeviceQueue::setFlags(ULONG bits) {
    LockHold hold(&pendingLock);
    setBits(&flags, bits);
}

void DeviceQueue::clearFlags(ULONG bits) {
    LockHold hold(&pendingLock);
    clearBits(&flags, bits);
    if (!pending.empty()) {
        scheduleRun();
    }
}

void DeviceQueue::setDepth(ULONG newDepth) {
    LockHold hold(&outstandingLock);
    depth = newDepth == 0 ? 1 : newDepth;
    if (outstanding.count < depth && (currentFlags() & DeviceQueueFlag::Full) != 0) {
        clearBits(&flags, DeviceQueueFlag::Full);
        if (!pending.empty()) {
            scheduleRun();
        }
    }
}

void DeviceQueue::lowerDepth(ULONG held) {
    LockHold hold(&outstandingLock);
    const ULONG wanted = held == 0 ? 1 : held;
    if (wanted < depth) {
        depth = wanted;
    }
    if (outstanding.count >= depth) {
        setBits(&flags, DeviceQueueFlag::Full);
    }
}

void DeviceQueue::markBusy(ULONG completions) {
    LockHold hold(&pendingLock);
    // Only completions release the hold: with nothing at the child none would
    // come, and the queue would hold its requests for ever.
    if (outstanding.count == 0) {
        TP_TRACE(3, "DeviceQueue::markBusy: nothing outstanding, busy not held");
        return;
    }
    setBits(&flags, DeviceQueueFlag::Busy);
    freezeCount = completions;
}

void stallMicroseconds(ULONG n) {
    for (ULONG whole = n / 1000; whole != 0; --whole) {
        StorPortStallExecution(999);
    }
    if (n % 1000 != 0) {
        StorPortStallExecution(n % 1000);
    }
}
