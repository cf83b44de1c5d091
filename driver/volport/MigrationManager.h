// Moves the accelerated region between the two members while the volume
// stays online: enablement copies it from the slow member to the fast one,
// disablement copies it back, and a relocation is a disablement followed by
// the enablement of a new region. One chunk is in flight at a time; the
// position is kept in both members' records so that a restart resumes it.
#pragma once

#include "nt/miniport.h"
#include "platform/OsServices.h"
#include "platform/PlatformTimer.h"

namespace volport {

class VolPort;
class ConcatenationVolume;
class InternalRequest;
class PhysicalUnit;

// Notifier bits of the volume's life cycle.
constexpr ULONG64 kNotifyEnablement = 0x100000;
constexpr ULONG64 kNotifyDisablement = 0x200000;
constexpr ULONG64 kNotifyRelocationEnablement = 0x400000;
constexpr ULONG64 kNotifyRelocationDisablement = 0x800000;
constexpr ULONG64 kNotifyMigrationFailed = 0x1000000;
constexpr ULONG64 kNotifyMemberFailurePredicted = 0x2000000;
constexpr ULONG64 kNotifyBadBlocks = 0x4000000;

constexpr ULONG kMigrationChunkBytes = 0x20000;
constexpr ULONG kSourceBadBlockLimit = 10;
constexpr ULONG kMigrationErrorLimit = 10;
// The copy stores its position when it moved this far since the last store (1 GiB of 512-byte
// blocks), or a tenth of a smaller region, so that a cut copy never starts over from the start.
constexpr ULONG kCheckpointThreshold = 0x200000;
constexpr ULONG kCheckpointsPerRegion = 10;

class MigrationManager {
public:
    class RetryTimer : public PlatformTimer {
    public:
        RetryTimer() : PlatformTimer(nullptr, 0), manager(nullptr) {}
        RetryTimer(PlatformTimerList* list, MigrationManager* m) : PlatformTimer(list, 0), manager(m) {}
        void onExpired() override { manager->onRetry(); }
        MigrationManager* manager;
    };

    void init(VolPort* port);
    void destroy();

    // Starts (or restarts with its request kept) a copy between the members, by slot.
    bool startMigration(ULONG destinationSlot, ULONG sourceSlot, ULONG64 end, bool relocate);
    void stopMigration() { __atomic_store_n(&stopRequested, 1, __ATOMIC_RELEASE); }
    void continueMigrationIfNotFinished();
    // Writes the position the destination holds on its media to both records when that moved at
    // least threshold blocks since the last write.
    void checkpoint(ULONG64 threshold);
    // Blocks the copy moves between two stores of its position.
    ULONG64 checkpointInterval() const;
    ULONG progressPercent();
    // 0 done or nothing to do, 1 busy, 2 no volume, 3 does not fit, 4 not started, 5 refused, 6 member missing.
    ULONG relocate(ULONG64 newStart, ULONG64* length);
    void dissolve();
    bool running() const { return __atomic_load_n(&request, __ATOMIC_ACQUIRE) != nullptr; }

    static void onStep(KDPC* dpc, void* context, void* argument1, void* argument2);
    // The adapter goes: the run stops, at once when nothing of it is queued or running.
    void stopForRemoval();
    // No run, no step queued, nothing of it running on any processor: the adapter may go.
    bool quiet() const;
    static void onCommandDone(InternalRequest* request, void* context);
    static void onCheckpointFlushed(InternalRequest* request, void* context);
    void onRetry();

    VolPort* port;
    ULONG64 start;
    ULONG64 position;
    ULONG64 end;
    ULONG chunkBlocks;
    ULONG currentBlocks;
    ULONG blockSize;
    InternalRequest* request;
    ULONG direction;
    UCHAR relocation;
    ULONG sourceSlot;
    ULONG destinationSlot;
    UCHAR stopRequested;
    UCHAR singleBlockMode;
    ULONG64 singleBlockUntil;  // single-block mode ends where the chunk that failed ends
    ULONG sourceBadBlocks;
    ULONG destinationBadBlocks;
    ULONG errorCount;
    UCHAR failed;
    ULONG progress;
    ULONG64 savedPosition;
    // Where the destination's data is known to be on its media (a flush of it completed after the
    // chunk writes below it): a record never names a position past it.
    ULONG64 durablePosition;
    ULONG64 flushingPosition;    // the position the flush out now makes durable
    UCHAR checkpointFlushing;    // that flush is out: it is the one command of the copy in flight
    InternalRequest* checkpointFlush;  // that flush's request, while the run waits for it
    UCHAR checkpointWanted;      // the progress grew: the next chunk boundary may store the position
    UCHAR endFlushed;            // the run's end flushed the destination (or tried to)
    UCHAR endAfterFlush;         // the run ends once the flush out now completes
    DeferredCall stepCall;
    RetryTimer retryTimer;
    UCHAR use16ByteCommands;
    LONG active;       // the run's entry points running now, on any processor
    UCHAR stepQueued;  // a state step waits in the deferred-call queue
    ULONG chunksCopied;  // for traces and tests

private:
    void enter();
    void leave();
    void commandDone(InternalRequest* done);
    ConcatenationVolume* volume() const;
    PhysicalUnit* unitOf(ULONG slot) const;
    void queueStep();
    void step();
    void issue(UCHAR op, ULONG64 lba, ULONG blocks);
    void next();
    void badBlock(bool wasWrite);
    void fail();
    void endRun();
    void finish();
    void computeProgress();
    bool flushDestination(bool thenEnd);
    void checkpointFlushed(UCHAR status);
    bool startRelocationDisablement(ULONG64 newStart);
    void keepRegionAfterFailedDisablement(ConcatenationVolume* v);
    void relocateAfterDisablement(ConcatenationVolume* v);
};

}  // namespace volport
