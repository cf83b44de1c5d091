// The coalescer: the layer under a volume's IoPathMgr that holds back small
// requests of a sequential stream while the layers below are busy and sends
// runs of adjacent ones down as one request. It exists only when the engine
// has its pool of coalesced requests (the DRAM cache is configured). All of it
// runs on the engine's worker; the pool is shared by every volume, unlocked.
#pragma once

#include "nt/types.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/IoTarget.h"

class RaidQob;
class RaidDev;
class RaidMap;
class IoCoalescer;

constexpr ULONG kCoalReqCount = 64;
constexpr ULONG kCoalSglBytes = 5120;
constexpr ULONG kCoalSglWords = kCoalSglBytes / 4;
// Members of one run besides its head.
constexpr ULONG kCoalMaxExtraMembers = 320;
constexpr LONG kCoalMaxThreshold = 324;
constexpr LONG kCoalInitialThreshold = 40;
constexpr ULONG kCoalDefaultMaxTransfer = 0x80000;

// A size in sectors with its mask and shift (0 when not a power of two: then
// division is used).
struct CoalGeometry {
    ULONG size;
    ULONG mask;
    ULONG shift;

    void set(ULONG sectors);
    ULONG64 unitOf(ULONG64 sector) const { return shift != 0 ? sector >> shift : (size != 0 ? sector / size : 0); }
    bool aligned(ULONG64 sector) const { return size != 0 && (shift != 0 ? (sector & mask) == 0 : sector % size == 0); }
};

// A merged request: the request passed down, and the held requests it
// stands for, in LBA order. Or one part of a held request divided at a
// boundary (flag DividedPart): then `parent` is that request, which
// completes when its last part does.
struct CoalReq {
    CoalReq* freeLink;
    QobIoReq request;
    QobIoReq* membersHead;
    QobIoReq* membersTail;
    ULONG memberCount;
    QobIoReq* parent;
    ULONG elementLimit;
    alignas(8) ULONG sglArea[kCoalSglWords];

    static CoalReq* fromRequest(QobIoReq* request);
};

// The engine's 64 merged requests on one free list.
class IoCoalescerPool {
public:
    // Bytes the pool takes from the engine's cached area.
    static ULONG cachedBytes();
    // Builds the pool from the engine's memory (createCoalReqPool); null
    // when the memory is not there.
    static IoCoalescerPool* create(RaidQob* engine, ULONG elementLimit);

    CoalReq* take();
    void put(CoalReq* coalReq);

    CoalReq* freeHead;
    ULONG freeCount;
    ULONG made;
    ULONG elementLimit;
};

class IoCoalescer final : public IoTarget {
public:
    IoCoalescer(RaidQob* engine, RaidDev* raidDev);

    void bind(IoTarget* lower, const IoTargetDone& done) override;
    void read(QobIoReq* request) override;
    void write(QobIoReq* request) override;
    void trim(QobIoReq* request) override;
    void cacheFlush(QobIoReq* request) override;
    void stop(QobIoReq* request) override { stopLayer(request); }
    void start(QobIoReq* request) override { startLayer(request); }

    // The geometry of the volume's current map, set when coalescing of the
    // direction is switched on.
    void setReadGeometry(const RaidMap* map);
    void setWriteGeometry(const RaidMap* map);
    // Passes held requests down, merged where they can be; with force (or a
    // flush in progress, or the layers below idle) nothing stays held.
    void releasePendingReqs(bool force);

    // ---- adaptation
    ULONG attempts;             // since the counters were last halved
    ULONG attemptsSinceAdjust;  // since the last adjustment
    ULONG goodAttempts;
    ULONG extraRequests;
    ULONG failedAttempts;
    ULONG pendingSummed;
    LONG thresholdDelta;
    LONG largestPending;
    ULONG averagePending;

    CoalGeometry readGeometry;
    ULONG maxTransfer;  // bytes
    CoalGeometry writeGeometry;
    bool boundaryChecking;
    bool writeStripGeometryValid;
    CoalGeometry stripGeometry;
    bool readUnitValid;
    bool writeUnitValid;
    CoalGeometry unitGeometry;
    LONG threshold;
    QobIoReq* flushInProgress;
    bool readCoalescing;
    bool writeCoalescing;
    bool readGeometrySet;
    bool writeGeometrySet;
    QobIoReq* pendingHead;
    QobIoReq* pendingTail;
    RaidQob* engine;
    RaidDev* volume;
    LONG iosInTarget;
    LONG pendingCount;
    LONG hostInside;
    LONG largestHostInside;
    LONG thresholdDivisor;

    // What the layer has done, for tests and the bench: requests passed down
    // alone, merged requests passed down and the members they carried.
    ULONG64 passedAlone;
    ULONG64 mergedPassed;
    ULONG64 mergedMembers;
    ULONG64 divided;

private:
    void hostIo(QobIoReq* request, bool isRead);
    bool coalescingOn(const QobIoReq* request) const;
    bool isBig(const QobIoReq* request) const;
    void passDown(QobIoReq* request);
    void appendPending(QobIoReq* request);
    void removePending(QobIoReq* request);
    QobIoReq* nextPending(const QobIoReq* request) const;
    CoalReq* coalescePendingReqs();
    bool divide(QobIoReq* request, ULONG64 at, CoalReq** firstPart);
    // Division kinds: at the direction's size (read, write), at the strip
    // of a parity volume's write, at the unit.
    static constexpr LONG kDivideNone = -1;
    static constexpr LONG kDivideRead = 0;
    static constexpr LONG kDivideWrite = 1;
    static constexpr LONG kDivideStrip = 2;
    static constexpr LONG kDivideUnit = 3;
    ULONG64 divisionPoint(const QobIoReq* request, LONG kind) const;
    LONG divisionKind(const QobIoReq* request, LONG kind) const;
    bool trimRunToStrip(CoalReq* coalReq, ULONG64 runStart, ULONG64* runSectors);
    void insertPendingAfter(QobIoReq* after, QobIoReq* request);
    void completeDividedPart(QobIoReq* part, QobIoStatus status);
    LONG classify(ULONG64 lba, ULONG64 sectors, const CoalGeometry& geometry) const;
    void statistics(bool good, ULONG runLength, bool merged);
    LONG recomputeDelta() const;
    void applyDelta(LONG delta);
    ULONG64 maxTransferSectors() const { return maxTransfer / 512; }

    static void completeIo(void* coalescer, QobIoReq* request);
    static void completeCacheFlush(void* coalescer, QobIoReq* request);
};
