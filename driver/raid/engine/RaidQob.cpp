#include "raid/engine/RaidQob.h"

#include <string.h>

#include "nt/kernel.h"
#include "raid/engine/Host.h"

namespace {
EngineGlobals gEngineGlobals = {0, 0};
}

EngineGlobals& engineGlobals() { return gEngineGlobals; }

void qobAbort(ULONG bits) {
    host::logPrint(3, "qobAbort: Reached qobAbort()!");
    if (gEngineGlobals.bugcheckOnQobAbort != 0) {
        KeBugCheckEx(kQobAbortBugCheckCode, 0, 0, 0, 0);
    }
    InterlockedOr(&gEngineGlobals.errorFlags, static_cast<LONG>(bits));
}

RaidQob::RaidQob(Raidport* host) : hostIosInProgress(0), host_(host), eventQueue_(), freeEvents_{nullptr, nullptr}, freeEventCount_(0) {}

void RaidQob::appendFree(QueuedQobEvent* record) {
    record->next = nullptr;
    if (freeEvents_.tail == nullptr) {
        freeEvents_.head = record;
    } else {
        freeEvents_.tail->next = record;
    }
    freeEvents_.tail = record;
    ++freeEventCount_;
}

void RaidQob::addFreeEvents(QueuedQobEvent* records, ULONG count) {
    if (records == nullptr) {
        return;
    }
    memset(records, 0, static_cast<size_t>(count) * sizeof(QueuedQobEvent));
    for (ULONG i = 0; i < count; ++i) {
        appendFree(&records[i]);
    }
}

QueuedQobEvent* RaidQob::getFreeEvent() {
    if (freeEvents_.head == nullptr || freeEvents_.head == freeEvents_.tail) {
        host::logPrint(2, "RaidQob::getFreeEvent: Out of free Events!");
        qobAbort(kQobAbortEngineCheck);
    }
    QueuedQobEvent* record = freeEvents_.head;
    if (record == nullptr) {
        return nullptr;
    }
    freeEvents_.head = record->next;
    if (freeEvents_.head == nullptr) {
        freeEvents_.tail = nullptr;
    }
    record->next = nullptr;
    --freeEventCount_;
    return record;
}

void RaidQob::queueEvent(QobEventList* waitList, const QobEvent& event) {
    if (event.callback == nullptr) {
        return;
    }
    QueuedQobEvent* record = getFreeEvent();
    if (record == nullptr) {
        host::logPrint(2, "RaidQob::queueEvent: RaidQob out of free events!");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    record->event = event;
    record->next = nullptr;
    if (waitList->tail == nullptr) {
        waitList->head = record;
    } else {
        waitList->tail->next = record;
    }
    waitList->tail = record;
}

void RaidQob::releaseEvents(QobEventList* waitList) {
    while (waitList->head != nullptr) {
        QueuedQobEvent* record = waitList->head;
        waitList->head = record->next;
        if (waitList->head == nullptr) {
            waitList->tail = nullptr;
        }
        if (record->event.callback != nullptr) {
            eventQueue_.post(record->event);
        }
        appendFree(record);
    }
}
