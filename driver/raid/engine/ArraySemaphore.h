// One shared/exclusive semaphore per array. Volumes hold it shared while they
// run; configuration actions, rebuilds, suspend and the recovery mirror take
// it exclusive. A request that has to wait asks the current holders to give
// way by posting each of them its preempt event once; holders unlock when
// their own work allows. Grants are posted to the worker.
#pragma once

#include "nt/types.h"
#include "platform/LinkedList.h"
#include "raid/engine/QobEvent.h"

class RaidQob;
class CfgArray;

constexpr ULONG kArraySemShared = 0;
constexpr ULONG kArraySemExclusive = 1;

class ArraySemReq {
public:
    ArraySemReq();
    ArraySemReq(const ArraySemReq&) = delete;
    ArraySemReq& operator=(const ArraySemReq&) = delete;

    // Once per holding; a second call before the unlock is refused.
    bool init(const QobEvent& grant, const QobEvent& preempt, ULONG mode);

    bool exclusive() const { return mode == kArraySemExclusive; }

    ListLink node;
    QobEvent grantEvent;
    QobEvent preemptEvent;
    ULONG mode;
    UCHAR initialised;
    UCHAR preemptSent;
};

class ArraySemaphore {
public:
    ArraySemaphore();
    ArraySemaphore(const ArraySemaphore&) = delete;
    ArraySemaphore& operator=(const ArraySemaphore&) = delete;

    // The array's name is shown in traces; idle is called (not posted) each
    // time the semaphore falls free with nothing pending, so that the array
    // can hand it to the first of its volumes that waits for it.
    void init(RaidQob* engine, CfgArray* array, const char* arrayName, const QobEvent& idle = QobEvent{});

    // Queues the request and grants or preempts. False when refused: the
    // request is not initialised or is already queued or held.
    bool lock(ArraySemReq* request);
    // Releases a held request. False, and nothing changes, when the request
    // is not one of the holders.
    bool unlock(ArraySemReq* request);
    void dispatchPendingSemReqs();

    bool isHolder(const ArraySemReq* request) const { return request->node.list == &holders; }
    bool isPending(const ArraySemReq* request) const { return request->node.list == &pending; }

    LinkedList holders;
    LinkedList pending;
    CfgArray* array;
    LONG holderCount;
    ULONG mode;
    RaidQob* engine;
    const char* arrayName;
    QobEvent idleEvent;

private:
    void post(const QobEvent& event);
    const char* name() const { return arrayName != nullptr ? arrayName : ""; }
};
