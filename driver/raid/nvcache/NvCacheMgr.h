// What the engine needs of the non-volatile cache engine: the fields of its
// manager, metadata manager and invalid-data wiper that the engine reads and
// sets, and the operations it starts on them. The cache engine derives its
// objects from these; the engine holds nothing else of it.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobEvent.h"

// The engine's view of the metadata manager (NvCacheMdMgr derives from it):
// the header's layout flags and the one header write the engine starts.
class NvCacheMdView {
public:
    // Layout flag: an invalid-data wipe is pending.
    static constexpr ULONG kHeaderWipePending = 0x100;

    // The layout flags of the header image.
    virtual ULONG layoutFlags() const = 0;
    virtual void setLayoutFlags(ULONG flags) = 0;

    // Clears the pre-OS activity state, queues a write of both header copies
    // and posts `done` when they are written.
    virtual void resetPreOsStateAndWriteMdHdr(const QobEvent& done) = 0;

protected:
    ~NvCacheMdView() = default;
};

class NvCacheInvalidDataWiper {
public:
    // Set by whoever starts a wipe; the wiper clears it when the wipe ends
    // and then releases `waiters` (RaidQob::releaseEvents).
    bool wiping = false;
    QobEventList waiters{};

    // Wipes the cache frames with invalid segment numbers.
    virtual void startWiping() = 0;

protected:
    ~NvCacheInvalidDataWiper() = default;
};

class IoTarget;
class NvCache;
class RaidDev;

class NvCacheMgr {
public:
    static constexpr LONG kStateOperational = 4;
    static constexpr ULONG kPolicyWriteThroughOnly = 2;

    LONG state = 0;
    ULONG cachePolicy = 0;
    ULONG defaultCachePolicy = 0;
    bool writeBackSuspended = false;
    // Read when a bracket opens: write-back may be resumed by the bracket's
    // end (the manager's own suspensions stay theirs).
    bool writeBackResumable = false;
    // Set by a bracket that suspended write-back itself: the last close
    // resumes it.
    bool restoreAfterBracket = false;

    // The metadata save: one runs at a time; whoever starts one sets
    // `saveRunning` and `saveState` 0. When it ends the manager releases
    // `saveWaiters` (and saves again when more saves were asked for).
    QobEventList saveWaiters{};
    bool saveRunning = false;
    LONG saveState = 0;
    virtual void saveMetadataCallback() = 0;

    virtual NvCacheMdView* metadataManager() = 0;
    virtual NvCacheInvalidDataWiper* wiper() = 0;

    // The manager's part of readiness: it takes the rest of the engine's
    // cache block (`tableBytes` at `tableMemory`, none when null) as its
    // frame memory. True when it keeps `ready` (the engine's continuation)
    // and posts it once the cache is loaded or known unavailable; false when
    // the engine goes on at once (nothing to load).
    virtual bool makeOperational(UCHAR* tableMemory, ULONG64 tableBytes, const QobEvent& ready) {
        (void)tableMemory;
        (void)tableBytes;
        (void)ready;
        return false;
    }
    // Whether the loaded cache's header names the volume of this array
    // family and volume identifier (a zero identity names none).
    virtual bool cachesVolume(ULONG family, ULONG volumeId) const {
        (void)family;
        (void)volumeId;
        return false;
    }
    // The engine's one-second tick.
    virtual void tick() {}
    // Stop or power-down: what the cache holds is made durable. True when
    // `done` is posted once that is so; false when there was nothing to do.
    virtual bool shutdown(const QobEvent& done) {
        (void)done;
        return false;
    }

    // The cache layer of a volume's chain, built on first use; null when the
    // manager serves no layer (the volume then has none).
    virtual IoTarget* layerFor(RaidDev* volume) {
        (void)volume;
        return nullptr;
    }
    // A volume's cache layer offers itself when its chain is built: true
    // when the manager took it as its client, the layer then standing in the
    // chain. A manager that serves no layer keeps every volume uncached.
    virtual bool attachLayer(NvCache* layer) {
        (void)layer;
        return false;
    }

protected:
    ~NvCacheMgr() = default;
};
