/*
 * Grants an array to one exclusive holder or to several shared ones, in strict arrival order. A
 * request is given its events and mode by init, queued by lock, moved from pending to holders by
 * dispatchPendingSemReqs, and released by unlock, which leaves it needing a new init. Grants and
 * preempts are posted to the engine's event queue, whereas the idle callback is called directly.
 */
#include "raid/engine/ArraySemaphore.h"

#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {
ArraySemReq* reqOf(ListLink* link) { return link == nullptr ? nullptr : link->ownerAs<ArraySemReq>(); }
}  // namespace

ArraySemReq::ArraySemReq() : node{}, grantEvent{}, preemptEvent{}, mode(0), initialised(0), preemptSent(0) {
    // reqOf gets from a list link back to its request through this pointer, so a request must stay
    // at the same address while it is linked.
    node.owner = this;
}

bool ArraySemReq::init(const QobEvent& grant, const QobEvent& preempt, ULONG newMode) {
    if (initialised != 0) {
        // It may be queued or held right now: new events would be delivered
        // to the wrong holding.
        host::logPrint(2, "ArraySemReq::init: ArraySemReq initialized twice!!!\n");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    grantEvent = grant;
    preemptEvent = preempt;
    mode = newMode;
    initialised = 1;
    preemptSent = 0;
    return true;
}

ArraySemaphore::ArraySemaphore()
    : holders(), pending(), array(nullptr), holderCount(0), mode(0), engine(nullptr), arrayName(nullptr),
      idleEvent{} {}

void ArraySemaphore::init(RaidQob* owner, CfgArray* ownerArray, const char* name, const QobEvent& idle) {
    holders.init();
    pending.init();
    array = ownerArray;
    holderCount = 0;
    mode = 0;
    engine = owner;
    arrayName = name;
    idleEvent = idle;
}

void ArraySemaphore::post(const QobEvent& event) {
    // An event without a callback is dropped, so a request may leave out its preempt event.
    if (event.callback != nullptr) {
        engine->eventQueue().post(event);
    }
}

// True means the request was accepted, not that the array is held; ownership starts with the grant
// event.
bool ArraySemaphore::lock(ArraySemReq* request) {
    if (request->initialised == 0) {
        // Its grant could never be delivered, and at the head of the queue it
        // would hold up every later request.
        host::logPrint(2, "ArraySemaphore::lock: Array '%s' lock called with uninitialized ArraySemReq!!!\n", name());
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    if (request->node.queued()) {
        host::logPrint(2, "ArraySemaphore::lock: Array '%s' lock called with a queued or held ArraySemReq!!!\n",
                       name());
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    pending.append(&request->node);
    // Anything already waiting goes first, even if this request is shared and could join the
    // current holders. That keeps a stream of shared requests from starving an exclusive one.
    if (pending.head != &request->node) {
        return true;
    }
    if ((mode == kArraySemExclusive || request->exclusive()) && holderCount > 0) {
        host::logPrint(4, "ArraySemaphore::lock: Array '%s' sending %d preempt events\n", name(),
                       static_cast<int>(holderCount));
        for (ListLink* l = holders.head; l != nullptr; l = l->next) {
            ArraySemReq* h = reqOf(l);
            // Each holding is asked to give way at most once; unlock clears the flag.
            if (h->preemptSent == 0) {
                h->preemptSent = 1;
                post(h->preemptEvent);
            }
        }
        return true;
    }
    dispatchPendingSemReqs();
    return true;
}

void ArraySemaphore::dispatchPendingSemReqs() {
    ArraySemReq* head = reqOf(pending.head);
    if (head != nullptr && head->exclusive()) {
        if (holderCount > 0) {
            // Granting now would let the exclusive request share the array; it
            // stays at the head until the holders have unlocked.
            host::logPrint(2, "ArraySemaphore::dispatchPendingSemReqs: Array '%s' semReqsHeld not empty for "
                              "Exclusive lock\n", name());
            qobAbort(kQobAbortEngineCheck);
            return;
        }
        mode = kArraySemExclusive;
        pending.remove(&head->node);
        holders.append(&head->node);
        ++holderCount;
        post(head->grantEvent);
    } else if (head != nullptr) {
        mode = kArraySemShared;
        // Grants the whole run of shared requests up to the first exclusive one. With S1, S2, X,
        // S3 pending, S1 and S2 are granted, and X and S3 stay queued.
        while (ArraySemReq* r = reqOf(pending.head)) {
            if (r->exclusive()) {
                break;
            }
            pending.remove(&r->node);
            holders.append(&r->node);
            ++holderCount;
            post(r->grantEvent);
        }
    }
    host::logPrint(4, "ArraySemaphore::dispatchPendingSemReqs: Array '%s' has %d holders\n", name(),
                   static_cast<int>(holderCount));
    // With no holders left here, nothing was pending either. The callback runs before unlock
    // returns.
    if (holderCount == 0 && idleEvent.callback != nullptr) {
        idleEvent.callback(idleEvent.argument1, idleEvent.argument2);
    }
}

bool ArraySemaphore::unlock(ArraySemReq* request) {
    if (!isHolder(request)) {
        host::logPrint(2, "ArraySemaphore::unlock: Array '%s' unlock called by a request that does not hold it!!!\n",
                       name());
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    holders.remove(&request->node);
    request->initialised = 0;
    request->preemptSent = 0;
    --holderCount;
    // Only the last holder's release starts the next grants. With two shared holders and an
    // exclusive request waiting, the first unlock leaves the count at 1 and grants nothing; the
    // second reaches 0 and the exclusive request gets the array.
    if (holderCount <= 0) {
        holderCount = 0;
        mode = kArraySemShared;
        dispatchPendingSemReqs();
    }
    return true;
}
