/*
 * Gives the transport's requests their life cycle: it builds an SRB with its extension and
 * scatter/gather list, judges a failed attempt, queues the retry, and reports the end to whoever
 * waits. A header behind the child's part of the SRB extension ties the SRB to its request and
 * also carries the engine's request, if there is one. After a failure shouldRetry must run before
 * scheduleRetry, because the second wipes the status and sense length the first reads. An
 * engine-owned request posts one completion to the engine's event queue, either on request or at
 * the latest in the destructor. Adapter power transitions reuse the same request and report to the
 * transport's owner instead.
 */
#include "transport/TransportRequest.h"

#include <string.h>

#include "nt/scsi.h"
#include "platform/BlockPool.h"
#include "platform/OsServices.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "transport/DeviceQueue.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportOwner.h"

namespace {

constexpr UCHAR kScsiStatusTaskSetFull = 0x28;
constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseUnitAttention = 0x06;
constexpr UCHAR kSenseAbortedCommand = 0x0B;

LONG64 now() { return getOsServices()->queryTime(nullptr); }

// Fits completeIo to the event's callback form; it runs when the engine's queue delivers the
// event, not where the request ends.
void completeEngineIo(void* request, ULONG_PTR) { static_cast<QobIoReq*>(request)->completeIo(); }

// NOT READY / LOGICAL UNIT NOT READY with a cause that goes away by itself.
bool becomingReady(UCHAR ascq) { return ascq == 0x00 || ascq == 0x01 || ascq == 0x04 || ascq == 0x07 || ascq == 0x09; }

}  // namespace

// A new field that makes either type outgrow the request block stops the build here instead of
// overrunning the block at run time.
static_assert(sizeof(TransportRequest) <= kTransportRequestBlockBytes);
static_assert(sizeof(PowerTransitionRequest) <= kTransportRequestBlockBytes);

TransportRequest::TransportRequest(DeviceQueue* q)
    : raidport(q->transport != nullptr ? q->transport->raidport : nullptr),
      transport(q->transport),
      bypassMask(0),
      srbInUse(nullptr),
      savedTransferLength(0),
      retriesLeft(0),
      queue(q),
      srbHeader(nullptr),
      scatterGatherList(nullptr),
      state(TransportRequestState::Constructed),
      engineOwned(0),
      pollInDump(0),
      restampOnResend(0),
      startTime(0),
      firstSubmitTime(0),
      startToken(0),
      releaseWitness(nullptr) {
    // SrbExtension stays null from this clearing when the pool has no block. The request is still
    // built then, but with a null srbHeader, so it cannot carry an engine request.
    memset(&srb, 0, sizeof(srb));
    spareLink.clear();
    spareLink.owner = this;
    queueLink.clear();
    queueLink.owner = this;
    memset(dataBuffer, 0, sizeof(dataBuffer));
    memset(senseBuffer, 0, sizeof(senseBuffer));

    BlockPool* pool = transport != nullptr ? transport->srbExtensionPool : nullptr;
    void* block = pool != nullptr ? pool->alloc() : nullptr;
    if (block != nullptr) {
        // Only the header is ours to clear. The front of the block is the
        // child's extension, which the child sets up in its build-I/O, as it
        // must for any extension a port hands it; clearing those kilobytes per
        // member request cost more than the rest of the request together.
        UCHAR* base = static_cast<UCHAR*>(block);
        // The header sits right behind the child's extension: with a child size of 4096 it starts
        // at byte 4096 of the block. The destructor subtracts the same size to find the block
        // again, so SrbExtensionSize must not change while requests exist.
        srbHeader = reinterpret_cast<raidport::RaidportSrbHeader*>(base + transport->lowerTemplate->SrbExtensionSize);
        memset(srbHeader, 0, sizeof(*srbHeader));
        srbHeader->tag = raidport::TransportOwned;
        srbHeader->zero = 0;
        srbHeader->owner = this;
        srb.SrbExtension = block;
    }
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.SenseInfoBuffer = senseBuffer;
    srb.SenseInfoBufferLength = kTransportSenseBufferBytes;
    srbInUse = &srb;
    startTime = now();
}

TransportRequest::~TransportRequest() {
    // The engine's request lives in the header: read it before the block goes.
    QobIoReq* engineIo = engineRequest();
    if (srbHeader != nullptr && transport != nullptr && transport->srbExtensionPool != nullptr) {
        transport->srbExtensionPool->free(reinterpret_cast<UCHAR*>(srbHeader) - transport->lowerTemplate->SrbExtensionSize);
    }
    srbHeader = nullptr;
    state = TransportRequestState::Destroyed;
    if (scatterGatherList != nullptr && transport != nullptr && transport->sgListPool != nullptr) {
        transport->sgListPool->freeAndClear(scatterGatherList);
    }
    scatterGatherList = nullptr;
    // The engine hears of the end only after the extension block and the list are back in their
    // pools. A request that already went through postEngineCompletion has engineOwned at 0 and
    // posts nothing here.
    if (engineOwned != 0) {
        engineOwned = 0;
        if (engineIo == nullptr) {
            TP_TRACE(2, "TransportRequest::~TransportRequest: engine-owned request %p without an engine request", this);
            return;
        }
        RaidQob* engine = raidport != nullptr ? raidport->engine() : nullptr;
        if (engine == nullptr) {
            TP_TRACE(2, "TransportRequest::~TransportRequest: no engine for request %p", this);
            return;
        }
        engine->eventQueue().post(QobEvent{&completeEngineIo, engineIo, 0});
    }
}

void TransportRequest::postEngineCompletion() {
    if (engineOwned == 0) {
        return;
    }
    // Cleared before posting, so that the destructor does not complete the same engine request a
    // second time.
    engineOwned = 0;
    QobIoReq* engineIo = engineRequest();
    RaidQob* engine = raidport != nullptr ? raidport->engine() : nullptr;
    if (engineIo == nullptr || engine == nullptr) {
        TP_TRACE(2, "TransportRequest::postEngineCompletion: request %p has no engine to tell", this);
        return;
    }
    engine->eventQueue().post(QobEvent{&completeEngineIo, engineIo, 0});
}

// Ends a request without an answer from the child. The status is set first because complete() may
// judge the result by it. The state is written last, so neither complete() nor the posted
// completion may free the request before this returns.
void TransportRequest::abandon(UCHAR srbStatus) {
    TP_TRACE(2, "TransportRequest::abandon: request %p (function 0x%x, cdb 0x%x) ended with 0x%x without the child",
             this, srbInUse->Function, srbInUse->Cdb[0], srbStatus);
    srbInUse->SrbStatus = srbStatus;
    state = TransportRequestState::Completing;
    complete();
    postEngineCompletion();
    state = TransportRequestState::Abandoned;
}

QobIoReq* TransportRequest::engineRequest() const {
    if (srbHeader == nullptr) {
        return nullptr;
    }
    // The header's zero field holds the engine's request as an integer; 0, as the constructor
    // leaves it, reads back as null.
    return reinterpret_cast<QobIoReq*>(static_cast<ULONG_PTR>(srbHeader->zero));
}

void TransportRequest::setEngineRequest(QobIoReq* request) {
    if (srbHeader != nullptr) {
        srbHeader->zero = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(request));
    }
}

// Finds the request an SRB belongs to, or null for an SRB that is not the transport's. The header
// is read before its tag is known, so the extension must reach past lowerSrbExtensionSize, and
// that size must be the one the constructor used.
TransportRequest* TransportRequest::fromSrb(SCSI_REQUEST_BLOCK* srb, ULONG lowerSrbExtensionSize) {
    if (srb == nullptr || srb->SrbExtension == nullptr) {
        return nullptr;
    }
    raidport::RaidportSrbHeader* header = raidport::srbHeader(srb, lowerSrbExtensionSize);
    if (header->tag != raidport::TransportOwned) {
        return nullptr;
    }
    return static_cast<TransportRequest*>(header->owner);
}

bool TransportRequest::attachSgList(void* buffer, ULONG length) {
    if (transport == nullptr || transport->sgListPool == nullptr || length == 0) {
        return false;
    }
    // The old list goes back before the new one is allocated, so a failed allocation leaves the
    // request with no list. A zero length returns earlier and keeps the old one.
    if (scatterGatherList != nullptr) {
        transport->sgListPool->freeAndClear(scatterGatherList);
    }
    scatterGatherList = transport->sgListPool->allocSgList(buffer, length);
    return scatterGatherList != nullptr;
}

// Prepares the request's own srb, whatever srbInUse points to, with dataBuffer as its data. The
// CDB is not touched and has to be written separately.
void TransportRequest::initSrb(UCHAR function, UCHAR path, UCHAR target, UCHAR lun, ULONG srbFlags, ULONG length,
                               ULONG timeOut) {
    // A longer length is cut to what dataBuffer holds; DataTransferLength shows the length really
    // used.
    if (length > kTransportDataBufferBytes) {
        length = kTransportDataBufferBytes;
    }
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = function;
    srb.PathId = path;
    srb.TargetId = target;
    srb.Lun = lun;
    srb.SrbFlags = srbFlags;
    srb.DataTransferLength = length;
    srb.TimeOutValue = timeOut;
    srb.SenseInfoBuffer = senseBuffer;
    srb.SenseInfoBufferLength = kTransportSenseBufferBytes;
    srb.OriginalRequest = nullptr;
    srb.DataBuffer = dataBuffer;
    if (length != 0) {
        attachSgList(dataBuffer, length);
    }
}

// Decides whether the ended attempt is sent again. Some causes draw on retriesLeft, others are
// retried without counting, and busy is limited by time. It changes state on the way (the budget,
// the time stamps, the queue's depth), so call it once for each ended attempt.
bool TransportRequest::shouldRetry() {
    SCSI_REQUEST_BLOCK* s = srbInUse;
    // The macro strips the flag bits: 0x84, an error with valid autosense, becomes 0x04 here. The
    // autosense test below therefore needs the raw SrbStatus.
    const UCHAR status = SRB_STATUS(s->SrbStatus);
    // Takes one retry from the budget and restarts the request's age. With retriesLeft at 2, two
    // failures are retried and the third ends the request.
    const auto counted = [this]() {
        if (retriesLeft == 0) {
            return false;
        }
        --retriesLeft;
        startTime = now();
        return true;
    };
    switch (status) {
        case SRB_STATUS_ABORTED:
        case SRB_STATUS_REQUEST_SENSE_FAILED:
            // While the device is held after a resume, an aborted request ends at once, even with
            // retries left.
            if (retriesLeft > 0 && (queue->currentFlags() & DeviceQueueFlag::ResumeHold) == 0) {
                --retriesLeft;
                startTime = now();
                return true;
            }
            return false;
        case SRB_STATUS_ERROR:
            if (s->ScsiStatus == SCSISTAT_CHECK_CONDITION) {
                // Without sense data the cause of the check condition is unknown, so the request
                // ends.
                if ((s->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0) {
                    return false;
                }
                UCHAR key = 0;
                UCHAR asc = 0;
                UCHAR ascq = 0;
                // Only bytes the child said it filled count.
                const UCHAR* sense = static_cast<const UCHAR*>(s->SenseInfoBuffer);
                const ULONG valid = s->SenseInfoBufferLength;
                if (sense != nullptr && valid != 0) {
                    // Fixed-format sense: the key is in byte 2, the additional codes in bytes 12
                    // and 13. If only 8 bytes are valid, the key counts and both codes read 0, so
                    // a unit attention is still retried but NOT READY is not.
                    key = valid > 2 ? static_cast<UCHAR>(sense[2] & 0x0F) : 0;
                    asc = valid > 12 ? sense[12] : 0;
                    ascq = valid > 13 ? sense[13] : 0;
                }
                // Waiting for a unit that is becoming ready costs no retries: key 2 with codes
                // 0x04 and 0x01 returns true and leaves retriesLeft as it was.
                if (key == kSenseNotReady && asc == 0x04 && becomingReady(ascq)) {
                    return true;
                }
                if (key == kSenseNotReady && (asc == 0x31 || asc == 0x35 || asc == 0x4C)) {
                    return counted();
                }
                if (key == kSenseUnitAttention) {
                    return true;
                }
                if (key == kSenseAbortedCommand) {
                    return counted();
                }
                return false;
            }
            if (s->ScsiStatus == kScsiStatusTaskSetFull) {
                // The device holds what it holds now, this request included;
                // never 0, or the queue would never start anything again.
                queue->lowerDepth(queue->outstandingCount() + 1);
                return true;
            }
            return false;
        case SRB_STATUS_BUSY:
        case SRB_STATUS_BUS_RESET:
            if (s->Cdb[0] == SCSIOP_REQUEST_SENSE) {
                if (counted()) {
                    return true;
                }
                // Once its retries are used up, a REQUEST SENSE is reported as timed out instead
                // of busy or reset.
                s->SrbStatus = SRB_STATUS_TIMEOUT;
                return false;
            }
            // A device that stays busy ends the request after the engine's
            // member time-out; the watchdog judges it by its own start time.
            if (firstSubmitTime != 0 && now() - firstSubmitTime >= kBusyRetryLimit) {
                TP_TRACE(3, "TransportRequest::shouldRetry: request %p busy since %lld, not retried", this,
                         static_cast<long long>(firstSubmitTime));
                return false;
            }
            restampOnResend = 1;
            return true;
        default:
            return false;
    }
}

// Puts the request on its queue's retry list for the timer to pick up. What the last attempt wrote
// into the SRB is reset first, or the next attempt would start from its results.
void TransportRequest::scheduleRetry() {
    SCSI_REQUEST_BLOCK* s = srbInUse;
    s->SrbStatus = 0;
    s->ScsiStatus = 0;
    s->NextSrb = nullptr;
    s->SenseInfoBufferLength = kTransportSenseBufferBytes;
    // The child may have lowered the length to what it moved: after 512 of 4096 bytes the resend
    // must ask for 4096 again. savedTransferLength has to be set before the first attempt, as it
    // starts at 0.
    s->DataTransferLength = savedTransferLength;
    state = TransportRequestState::Constructed;
    DeviceQueue* q = queue;
    KLOCK_QUEUE_HANDLE handle;
    q->retryLock.acquire(&handle);
    if (!queueLink.queued()) {
        q->retryList.append(&queueLink);
    }
    // A running timer is not restarted, so a request that joins later does not delay those already
    // waiting. After the append only the queue is touched, not the request.
    if (!q->retryTimer.queued()) {
        q->retryTimer.start(kRetryIntervalMs);
    }
    q->retryLock.release(&handle);
}

// ---------------------------------------------------------------- adapter power requests

PowerTransitionRequest::PowerTransitionRequest(Transport* owner, PowerTransitionKind transitionKind,
                                               LONG devicePowerState, LONG powerAction)
    : TransportRequest(&owner->controlQueue), controlQueue(&owner->controlQueue), owningTransport(owner),
      kind(transitionKind) {
    // The request runs on the transport's control queue, so a transition does not depend on a
    // device's queue.
    bypassMask = kAdapterPowerBypass;
    SCSI_POWER_REQUEST_BLOCK* p = powerSrb();
    p->Length = sizeof(SCSI_POWER_REQUEST_BLOCK);
    p->Function = SRB_FUNCTION_POWER;
    p->SrbPowerFlags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    p->DevicePowerState = devicePowerState;
    p->PowerAction = powerAction;
    p->SenseInfoBuffer = nullptr;
    p->TimeOutValue = 0;
}

void PowerTransitionRequest::complete() {
    const bool success = succeeded();
    TransportOwner* owner = raidport;
    switch (kind) {
        case PowerTransitionKind::Suspend:
            if (owner != nullptr) owner->suspendSubstateTransitionComplete(success);
            break;
        case PowerTransitionKind::Resume:
            // The queues restart even when the resume failed; the owner learns of the failure
            // through success. The release store comes after the restart, so a processor that
            // reads resuming as 0 with acquire order also sees the restarted queues. The owner is
            // told last, when both are done.
            owningTransport->resumeQueues();
            __atomic_store_n(&owningTransport->resuming, 0, __ATOMIC_RELEASE);
            if (owner != nullptr) owner->resumeSubstateTransitionComplete(success);
            break;
        case PowerTransitionKind::Shutdown:
            if (owner != nullptr) owner->shutdownSubstateTransitionComplete(success);
            break;
        case PowerTransitionKind::Remove:
            if (owner != nullptr) owner->removeSubstateTransitionComplete();
            break;
    }
}
