// The RAID engine object. It owns every other engine object; this first form
// holds what the worker queue needs: the queue itself, the engine's free-event
// records with the wait lists built on them, the host I/O count the worker
// watches, and the engine assertion.
#pragma once

#include "nt/types.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/QobEvent.h"

class Raidport;
struct SglEntry;

// The bits every engine consistency check sets in the error-flag word.
constexpr ULONG kQobAbortEngineCheck = 0x80000000u;
constexpr ULONG kQobAbortBugCheckCode = 0xB50D;
constexpr ULONG kFreeEventCount = 4096;

// Driver-wide engine values: there is one engine per driver image. Written
// before the worker starts, read afterwards (the error-flag word excepted).
struct EngineGlobals {
    ULONG bugcheckOnQobAbort;   // registry BugcheckOnQobAbort: a failed check stops the system
    volatile LONG errorFlags;   // qobAbort's bits; a management request reads them
    // registry ConditionalChecksForRelease: the engine checks that run only when non-zero
    ULONG conditionalChecksForRelease = 0;
};
EngineGlobals& engineGlobals();

// The end of every failed engine check, after the check's own level-2 line:
// bug check 0xB50D when BugcheckOnQobAbort is set, else the bits are set in
// the error-flag word and the caller carries on.
void qobAbort(ULONG bits);

class RaidQob {
public:
    explicit RaidQob(Raidport* host);
    RaidQob(const RaidQob&) = delete;
    RaidQob& operator=(const RaidQob&) = delete;

    // Hands the engine its free-event records (carved from the cached area at
    // start-up); they are zeroed and appended to the free-event list.
    void addFreeEvents(QueuedQobEvent* records, ULONG count);

    // Worker only. Takes a record from the free-event list; running down to the
    // last record asserts, and the last one is still handed out.
    QueuedQobEvent* getFreeEvent();
    // Worker only. Parks a copy of the event at the tail of the wait list.
    void queueEvent(QobEventList* waitList, const QobEvent& event);
    // Worker only. Posts every parked event in order and frees the records.
    void releaseEvents(QobEventList* waitList);

    EventQueue& eventQueue() { return eventQueue_; }
    Raidport* host() const { return host_; }
    volatile LONG* hostIosInProgressCounter() { return &hostIosInProgress; }
    ULONG freeEventCount() const { return freeEventCount_; }

    // Host I/Os in progress: kept by the volume I/O path, watched by the worker.
    volatile LONG hostIosInProgress;

    // Scatter-gather operations of the engine (defined in Sgl.cpp). They keep
    // no per-engine state; they run on the worker.
    static ULONG getSglInfo(const SglEntry* sgl, ULONG* words, const SglEntry** last);
    static void copySglRange(const SglEntry* source, ULONG sourceOffset, const SglEntry* destination,
                             ULONG destinationOffset, ULONG byteCount);
    static void copySgl(const SglEntry* source, const SglEntry* destination);
    static void zeroSgl(const SglEntry* sgl);
    static ULONG copySglFragment(const SglEntry* source, void* area, ULONG areaBytes, ULONG skip, ULONG byteCount);
    static bool buildSglWithBbEntries(const SglEntry* source, void* area, ULONG areaBytes, ULONG totalBytes,
                                      ULONG64 unitMask, ULONG unitBytes, ULONG initialOffset, ULONG* words);
    static void* sglScratchBuffer();

private:
    void appendFree(QueuedQobEvent* record);

    Raidport* host_;
    EventQueue eventQueue_;
    QobEventList freeEvents_;
    ULONG freeEventCount_;
};
