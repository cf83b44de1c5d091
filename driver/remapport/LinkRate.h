// Link-rate management of one NVMe drive behind the controller: the link above
// the drive runs slower while the drive moves little data and at full speed as
// soon as traffic grows. Two measurement windows (a short one that raises, a
// long one that lowers one step at a time) are compared with thresholds drawn
// from the link's bandwidth; a change writes the Target Link Speed of the
// bridge above and retrains the link.
//
// The per-request path takes no lock: counters change with interlocked
// operations and one submission at a time evaluates the windows. A speed change
// and the statistics the I/O controls read hold the manager's lock.
//
// A speed that cannot be set at once (the link still trains from an earlier
// change) is tried again from the manager's own timer, never by stalling: the
// callers run at DISPATCH_LEVEL. The timer goes with the manager, which the
// adapter's removal destroys, and the adapter's stop cancels it.
#pragma once

#include "nt/kernel.h"
#include "platform/PlatformTimer.h"
#include "platform/Pool.h"
#include "platform/QueuedSpinLock.h"

class PciFunction;
class PlatformContext;

#pragma pack(push, 1)
// The parameter block management applications send (34 bytes); 0 keeps a field.
struct LinkRateParameters {
    USHORT pinnedSpeed;  // 0 dynamic; else held at min(this, maximum supported), nothing accounted
    USHORT maximumSpeed;
    USHORT minimumSpeed;
    ULONG64 shortWindowUs;
    ULONG64 longWindowUs;
    USHORT upPercent;
    USHORT downPercent;
    ULONG shortCommandRate;  // commands per second
    ULONG longCommandRate;
};
#pragma pack(pop)
static_assert(sizeof(LinkRateParameters) == 34);

constexpr ULONG kLinkSpeeds = 7;  // codes 0 to 6

// The parameter sets the power modes ask for (0, 1 battery saving; 2 balanced; above: performance).
LinkRateParameters linkRateParametersForMode(ULONG mode);
// Per-lane bandwidth of a speed code in MB/s.
ULONG linkLaneBandwidth(ULONG speed);

class LinkRateManager {
public:
    LinkRateManager(void* childExtension, UCHAR childIndex, PlatformContext* context);

    void initialize(PciFunction* bridge);
    void applyParameters(const LinkRateParameters& block);
    // A READ or WRITE of `bytes` handed to the child / completed by it.
    void accountSubmission(ULONG bytes);
    void accountCompletion(ULONG bytes);
    void restoreFullSpeed();
    // TRUE when a retrain to `speed` was started.
    bool setSpeed(ULONG speed);
    void refresh();
    void resetStatistics();
    bool changePending() const { return targetSpeed != currentSpeed; }
    // Drops a pending retry of a pinned or full speed.
    void cancelRetry();
    bool retryArmed() const { return retry.queued(); }

    // ---- the record
    void* childExtension;
    UCHAR childIndex;
    PciFunction* bridge;  // its PCI Express capability holds the link registers
    PlatformContext* platformContext;
    QueuedSpinLock lock;
    ULONG raises[6];  // by the speed left (code - 1)
    ULONG lowers[6];
    ULONG mismatches;
    ULONG64 changeCompletions;
    ULONG64 changeBytes;
    ULONG64 msAtSpeed[kLinkSpeeds];
    LinkRateParameters parameters;
    volatile ULONG currentSpeed;  // as Link Status last showed it
    volatile ULONG targetSpeed;   // as last written to Link Control 2
    volatile ULONG64 shortBytes;
    volatile ULONG64 longBytes;
    ULONG64 shortCarried;
    ULONG64 longCarried;
    volatile LONG64 bytesInFlight;
    volatile LONG windowResetRequest;
    volatile LONG evaluating;
    volatile LONG commandTriggered;
    volatile LONG peakShortCommands;
    volatile LONG shortCommands;
    volatile LONG longCommands;
    ULONG commandTriggeredRaises;
    volatile ULONG64 bytesAtSpeed[6];
    volatile ULONG64 commandsAtSpeed[6];
    ULONG64 upThreshold[kLinkSpeeds];
    ULONG64 downThreshold[kLinkSpeeds];
    ULONG shortCommandThreshold;
    ULONG longCommandThreshold;
    USHORT maximumSupportedSpeed;
    USHORT linkWidth;
    LONG64 shortStart;
    LONG64 longStart;
    LONG64 lastChange;
    LONG64 statisticsReset;
    UCHAR statisticsResetPending;

private:
    class RetryTimer final : public PlatformTimer {
    public:
        RetryTimer(PlatformTimerList* list, LinkRateManager* owner) : PlatformTimer(list, kRetryMs), owner(owner) {}
        void onExpired() override { owner->retryStep(); }
        LinkRateManager* owner;
    };
    enum : UCHAR { kRetryNone, kRetryPin, kRetryRestore };
    static constexpr ULONG kRetryMs = 1;  // the timer's finest step; attempts are at least 250 us apart
    static constexpr UCHAR kAttempts = 10;

    // One attempt of the pending kind; TRUE when nothing is left to try.
    bool attemptPin();
    bool attemptRestore();
    void armRetry(UCHAR kind, UCHAR attemptsLeft);
    void retryStep();
    void computeThresholds();
    ULONG linkStatusSpeed() const;
    ULONG capabilitySpeed() const;
    LONG64 now() const;
    LONG64 microsecondsToTicks(ULONG64 us) const;
    LONG64 frequency;
    RetryTimer retry;
    UCHAR retryKind;
    UCHAR retryAttemptsLeft;
};
