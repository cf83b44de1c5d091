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
class NvCacheStats;
class RaidDev;
struct NvCacheControlData;
struct NvCacheStatsLive;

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
    // The engine begins a suspend for shutdown or removal.
    virtual void shutdownSuspendBegins() {}
    // A RAID target's thermal zone began (true) or ended throttling.
    virtual void thermalThrottleChanged(bool throttled) { (void)throttled; }
    // The system entered (true) or left connected standby; `allowed`: the
    // platform has connected standby.
    virtual void powerStateChangeNotify(bool enter, bool allowed) {
        (void)enter;
        (void)allowed;
    }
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

    // ---- what configuration requests and management ask of the cache.
    // Each answers as a manager without a cache device would, so that a
    // request finds "not present" rather than a half-built cache.

    // The cache device's usable size in sectors, and the size the frame
    // tables were built for (0: none built).
    virtual ULONG64 cacheSizeInBlocks() { return 0; }
    virtual ULONG64 tablesBuiltForBlocks() { return 0; }
    // The cache header's image; null while the manager has no metadata.
    virtual NvCacheControlData* header() { return nullptr; }
    // The live mode of `volume`'s cache layer when it is attached to this
    // manager; false when it is not.
    virtual bool attachedMode(const RaidDev* volume, LONG* mode) {
        (void)volume;
        (void)mode;
        return false;
    }
    // Hands a requested mode to the mode manager of the attached layer
    // (long transitions run in the background); false when nothing is
    // attached or the mode manager refused it.
    virtual bool changeMode(LONG mode) {
        (void)mode;
        return false;
    }
    // A transition in progress: the frames it must destage and has destaged.
    virtual bool transitionProgress(ULONG* toDestage, ULONG* destaged) {
        (void)toDestage;
        (void)destaged;
        return false;
    }
    // Records in the header the volume the cache is to accelerate and its
    // requested mode, for a layer that attaches at the next bind; `done` is
    // posted once the header is written. False, nothing posted, without
    // metadata or while a layer is attached.
    virtual bool recordCachedVolume(const RaidDev* volume, LONG mode, const QobEvent& done) {
        (void)volume;
        (void)mode;
        (void)done;
        return false;
    }
    // A cache device volume was created: new metadata for it, written
    // through the metadata manager; `done` is posted once the header is on
    // the device. False, nothing posted, when the manager cannot take it.
    virtual bool cacheDeviceCreated(RaidDev* device, const QobEvent& done) {
        (void)device;
        (void)done;
        return false;
    }
    // Forgets the cache's contents and records: an empty header over an
    // empty layout, written; `done` is posted once it is on the device.
    // False, nothing posted, while a layer is attached or without metadata.
    virtual bool resetMetadata(const QobEvent& done) {
        (void)done;
        return false;
    }
    // The statistics record and the figures it is read with; null without one.
    virtual NvCacheStats* statistics(NvCacheStatsLive* live) {
        (void)live;
        return nullptr;
    }
    // Frame figures of the cache for management.
    virtual void frameFigures(ULONG* usable, ULONG* valid, ULONG* dirty, ULONG* bad) {
        *usable = 0;
        *valid = 0;
        *dirty = 0;
        *bad = 0;
    }
    // Hit counters: read hits, write hits, reads and writes not cached.
    virtual void hitFigures(ULONG* readHits, ULONG* writeHits, ULONG* readMisses, ULONG* writeMisses) {
        *readHits = 0;
        *writeHits = 0;
        *readMisses = 0;
        *writeMisses = 0;
    }
    // The volume is held offline for this run because its newest data may
    // be on a cache that could not be loaded: its recorded state stays as it
    // was, so the hold never outlives the run.
    virtual bool holdsOffline(const RaidDev* volume) const {
        (void)volume;
        return false;
    }
    // The manager gave its cache device up.
    virtual bool failed() const { return false; }

protected:
    ~NvCacheMgr() = default;
};
