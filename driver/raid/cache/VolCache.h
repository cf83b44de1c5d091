// The volatile cache's layer in one volume's chain: decides per request
// whether the engine's CacheMgr serves it, the volume below does, or both;
// holds requests while the cache is short; runs the volume's cache flush.
// Bound only for volumes whose cache policy asks for it. Worker only.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/IoTarget.h"

class RaidQob;
class RaidDev;
class CacheMgr;
struct CacheGuard;
struct CacheHostJob;
struct CacheEntry;

class VolCache : public IoTarget {
public:
    // Write modes: the volume configuration's second cache policy value.
    static constexpr ULONG kWriteBypass = 0;
    static constexpr ULONG kWriteBack = 1;
    static constexpr ULONG kWriteThrough = 2;

    VolCache(RaidQob* engine, CacheMgr* cacheMgr, ULONG slot);
    // The RaidDev of the slot, at its construction. A volume of another name
    // than the one the cached segments belong to finds none of them.
    void attachVolume(RaidDev* raidDev);
    // The volume is being deleted: its segments go, dirty ones too, and the
    // requests held here fail. True when loads or write-backs of this layer
    // are still inside the volume below, which must not be freed before
    // they come back: `then` is posted once they have.
    bool forgetVolume(const QobEvent& then = QobEvent{});
    // A load or write-back this layer sent down came back.
    void opDone();

    void bind(IoTarget* lower, const IoTargetDone& done) override;
    void read(QobIoReq* request) override;
    void write(QobIoReq* request) override;
    void trim(QobIoReq* request) override;
    void cacheFlush(QobIoReq* request) override;

    // The cache's side of a host request is done (every segment copied, or
    // one failed).
    void hostJobDone(CacheHostJob* hostJob);
    // Something the flush or the held requests may wait for has changed.
    void cacheWorkChanged();
    // A write-back of one of the volume's segments failed / succeeded.
    void destageFailed(QobIoStatus status);
    void destageSucceeded() { destageFailuresInRow = 0; }
    // Write-backs failed so often in a row that requests waiting for them
    // to free entries would wait for ever: such requests fail instead.
    bool writeBackStuck() const { return destageFailuresInRow >= kDestageAttempts || volumeFailed(); }
    // The volume's map is failed: nothing reaches its data any more.
    bool volumeFailed() const;
    static constexpr LONG kDestageAttempts = 4;
    // Drops all of the volume's cached segments (clean and idle ones).
    void invalidateBlocks();
    // The volume's cache policy was changed (MODE SELECT, volume action):
    // a bound cache takes the new write mode at once, and leaving write-back
    // starts writing back what it holds, so that a host told its write
    // cache is off does not keep data in memory only.
    void policyChanged();

    RaidQob* engine;
    CacheMgr* cacheMgr;
    RaidDev* volume;
    ULONG writeMode;
    ULONG volumeIndex;
    LONG requestsInside;
    LONG requestsBelow;
    LONG opsInFlight;  // loads and write-backs this layer sent down
    LONG flushState;   // 0 idle, 1 cleaning, 2 flush sent down
    // The volume's strip in segments (1 to 24), from its map at bind.
    ULONG stripSegments;
    // Segments per destage group (a stripe row's worth, within the clean
    // window's reach), and the groups being filled or written.
    ULONG groupSegments;
    struct StageDestageMgr* groups;  // DestageMgrs, linked by `next`
    // A sequential write-back write made the entry dirty: it joins its
    // destage group (made when missing). False when the group is being
    // written or no manager or request is free.
    bool attachDestageGroup(CacheEntry* entry);
    void updateGeometry();
    // The volume's capacity, as its RaidDev admits requests.
    ULONG64 volumeSectors() const;
    // The sectors of the segment inside the volume: 32 but for the last
    // segment of a volume whose size is not a whole number of segments
    // (0 past the end). Loads and write-backs never reach beyond them.
    ULONG segmentSpan(ULONG64 segment) const;
    bool withinVolume(ULONG64 lba, ULONG sectors) const {
        const ULONG64 end = volumeSectors();
        return lba <= end && sectors <= end - lba;
    }
    QobIoReq* flushRequest;
    // The first write-back failure since the last flush answered.
    QobIoStatus destageFailure;
    // Failed write-backs since the last one that succeeded, and the last
    // failure's status.
    LONG destageFailuresInRow;
    QobIoStatus lastDestageFailure;
    QobIoReq* heldHead;
    QobIoReq* heldTail;
    ULONG heldCount;
    bool restartPosted;
    bool restarting;
    CacheGuard* guards;  // writes of this volume on their way down
    IoTargetDone bindDone;
    QobEvent forgetDone;  // waits for opsInFlight to reach 0
    char volumeName[17];

private:
    void startRead(QobIoReq* request);
    bool startWrite(QobIoReq* request);
    void hold(QobIoReq* request);
    void restartHeld();
    static void restartEvent(void* volCache, ULONG_PTR);
    void sendBelow(QobIoReq* request, CacheGuard* guard);
    void completeHostReq(QobIoReq* request);
    void failStuck(QobIoReq* request);
    void sendFlushIfIdle();
    bool volumeClean() const;

    static void lowerReadDone(void* volCache, QobIoReq* request);
    static void writeBelowDone(void* volCache, QobIoReq* request);
    static void trimDone(void* volCache, QobIoReq* request);
    static void completeCacheFlush(void* volCache, QobIoReq* request);
};
