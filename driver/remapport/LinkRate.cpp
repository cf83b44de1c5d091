/*
 * Adapts the PCIe link speed of the bridge above a child to the child's load. Submissions add
 * bytes and commands to a short and a long window; a busy short window raises the link straight to
 * the allowed maximum, a quiet long window lowers it by one step. setSpeed asks for a retrain but
 * leaves currentSpeed alone; refresh later reads what the link really reached and gives up on a
 * change that takes too long. Pinning a speed and restoring full speed use the same path, with
 * further attempts on a timer. initialize must run first, because it supplies the bridge, clock
 * frequency and thresholds.
 */
#include "remapport/LinkRate.h"

#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/PciFunction.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x0B}};

// Indexed by the link's speed code; code 0 stands for no known speed and gives no bandwidth.
constexpr ULONG kLaneBandwidth[kLinkSpeeds] = {0, 250, 500, 985, 1970, 3940, 7560};  // MB/s
// How long refresh lets the link differ from the target before it takes the actual speed as the
// target.
constexpr LONG64 kAbandonChangeMs = 1000;
// Upper bound of the busy-wait in setSpeed, which spins with the lock held.
constexpr ULONG kTrainingWaitUs = 500;

constexpr LinkRateParameters kDefaults = {0, 0, 2, 50000, 5000000, 14, 5, 25000, 8000};

ULONG64 add64(volatile ULONG64* v, ULONG64 d) { return __atomic_add_fetch(v, d, __ATOMIC_ACQ_REL); }
LONG64 add64s(volatile LONG64* v, LONG64 d) { return __atomic_add_fetch(v, d, __ATOMIC_ACQ_REL); }
LONG add32(volatile LONG* v, LONG d) { return __atomic_add_fetch(v, d, __ATOMIC_ACQ_REL); }
}  // namespace

ULONG linkLaneBandwidth(ULONG speed) { return speed < kLinkSpeeds ? kLaneBandwidth[speed] : 0; }

// Modes 0 and 1 share one set. Modes above 2 also pin speed 5, which applyParameters cuts to what
// the link supports: on a link that reaches speed 4, the pin becomes 4.
LinkRateParameters linkRateParametersForMode(ULONG mode) {
    if (mode <= 1) return {0, 0, 2, 7000000, 500000, 50, 2, 250000, 200000};
    LinkRateParameters p = {0, 0, 2, 50000, 5000000, 14, 5, 25000, 8000};
    if (mode > 2) p.pinnedSpeed = 5;
    return p;
}

// Until initialize runs, the null bridge makes setSpeed and restoreFullSpeed return at once, and a
// frequency of 1 keeps the tick divisions defined. Without a platform context the retry timer has
// no list, so armRetry does nothing.
LinkRateManager::LinkRateManager(void* child, UCHAR index, PlatformContext* context)
    : childExtension(child), childIndex(index), bridge(nullptr), platformContext(context), lock{}, raises{}, lowers{},
      mismatches(0), changeCompletions(0), changeBytes(0), msAtSpeed{}, parameters(kDefaults), currentSpeed(0),
      targetSpeed(0), shortBytes(0), longBytes(0), shortCarried(0), longCarried(0), bytesInFlight(0),
      windowResetRequest(0), evaluating(0), commandTriggered(0), peakShortCommands(0), shortCommands(0),
      longCommands(0), commandTriggeredRaises(0), bytesAtSpeed{}, commandsAtSpeed{}, upThreshold{}, downThreshold{},
      shortCommandThreshold(0), longCommandThreshold(0), maximumSupportedSpeed(0), linkWidth(0), shortStart(0),
      longStart(0), lastChange(0), statisticsReset(0), statisticsResetPending(0), frequency(1),
      retry(context != nullptr ? &context->timers : nullptr, this), retryKind(kRetryNone), retryAttemptsLeft(0) {
    lock.init();
}

LONG64 LinkRateManager::now() const { return KeQueryPerformanceCounter(nullptr).QuadPart; }

// Whole seconds and the remainder are converted apart, so a long time does not overflow the
// product. At 10,000,000 ticks a second, 2,500,000 us gives 20,000,000 + 5,000,000 = 25,000,000
// ticks.
LONG64 LinkRateManager::microsecondsToTicks(ULONG64 us) const {
    return static_cast<LONG64>(us / 1000000 * static_cast<ULONG64>(frequency) +
                               us % 1000000 * static_cast<ULONG64>(frequency) / 1000000);
}

// The four-bit field can hold values up to 15, so users of currentSpeed check it before indexing a
// table.
ULONG LinkRateManager::linkStatusSpeed() const {
    return bridge->read16(bridge->pcieCap + pcireg::kLinkStatus) & 0xF;
}

ULONG LinkRateManager::capabilitySpeed() const {
    const ULONG speed = bridge->read32(bridge->pcieCap + pcireg::kLinkCap) & 0xF;
    return speed < kLinkSpeeds ? speed : kLinkSpeeds - 1;
}

// Turns the percentages into bytes per window. For example, four lanes at speed 3 carry 4 * 985 *
// 1048576 / 1000 = 4131389 bytes a millisecond; 14 percent of a 50 ms window is 28919723 bytes. It
// must run again whenever the windows, percentages, rates, width or maximum change.
void LinkRateManager::computeThresholds() {
    const ULONG64 shortMs = parameters.shortWindowUs / 1000;
    const ULONG64 longMs = parameters.longWindowUs / 1000;
    for (ULONG i = 0; i < kLinkSpeeds; ++i) {
        upThreshold[i] = downThreshold[i] = 0;
        // Speeds above the maximum keep a threshold of zero, so a link found there meets the raise
        // test with any load and setSpeed takes it down to the maximum.
        if (i > parameters.maximumSpeed) continue;
        const ULONG64 perMs = static_cast<ULONG64>(linkWidth) * kLaneBandwidth[i] * 1048576 / 1000;
        upThreshold[i] = shortMs * parameters.upPercent * perMs / 100;
        downThreshold[i] = longMs * parameters.downPercent * perMs / 100;
    }
    // The rates are commands per second: 25000 over a 50 ms window gives a threshold of 1250
    // commands.
    shortCommandThreshold = static_cast<ULONG>(shortMs * parameters.shortCommandRate / 1000);
    longCommandThreshold = static_cast<ULONG>(longMs * parameters.longCommandRate / 1000);
}

void LinkRateManager::initialize(PciFunction* above) {
    bridge = above;
    LARGE_INTEGER f;
    KeQueryPerformanceCounter(&f);
    frequency = f.QuadPart > 0 ? f.QuadPart : 1;
    parameters = kDefaults;
    currentSpeed = linkStatusSpeed();
    // What the link can do, not the speed it happens to run at now: a link that
    // came up slow would otherwise never be raised past it.
    maximumSupportedSpeed = static_cast<USHORT>(capabilitySpeed());
    parameters.maximumSpeed = maximumSupportedSpeed;
    targetSpeed = currentSpeed;
    // Bits 4 to 9 of the link status are the width: 0x1043 means four lanes at speed 3.
    linkWidth = static_cast<USHORT>((bridge->read16(bridge->pcieCap + pcireg::kLinkStatus) >> 4) & 0x3F);
    const LONG64 t = now();
    shortStart = longStart = lastChange = statisticsReset = t;
    computeThresholds();
    if (parameters.pinnedSpeed != 0 && parameters.pinnedSpeed <= parameters.maximumSpeed) setSpeed(parameters.pinnedSpeed);
}

// A zero window, percentage or rate keeps the value in force, while a zero maximum means all the
// link supports. Pinned and maximum speeds are cut to the supported speed before they are compared
// with each other.
void LinkRateManager::applyParameters(const LinkRateParameters& block) {
    parameters.pinnedSpeed = block.pinnedSpeed < maximumSupportedSpeed ? block.pinnedSpeed : maximumSupportedSpeed;
    parameters.minimumSpeed = block.minimumSpeed;
    parameters.maximumSpeed = block.maximumSpeed != 0 && block.maximumSpeed < maximumSupportedSpeed
                                  ? block.maximumSpeed
                                  : maximumSupportedSpeed;
    if (block.shortWindowUs != 0) parameters.shortWindowUs = block.shortWindowUs;
    if (block.longWindowUs != 0) parameters.longWindowUs = block.longWindowUs;
    if (block.upPercent != 0) parameters.upPercent = block.upPercent;
    if (block.downPercent != 0) parameters.downPercent = block.downPercent;
    if (block.shortCommandRate != 0) parameters.shortCommandRate = block.shortCommandRate;
    if (block.longCommandRate != 0) parameters.longCommandRate = block.longCommandRate;
    refresh();
    if (parameters.minimumSpeed == 0 || parameters.maximumSpeed < parameters.minimumSpeed) parameters.minimumSpeed = 2;
    if (parameters.pinnedSpeed != 0 && parameters.pinnedSpeed <= parameters.maximumSpeed) {
        // The pinned speed replaces whatever an earlier block (or a power-up) still tries.
        cancelRetry();
        if (!attemptPin()) armRetry(kRetryPin, kAttempts - 1);
    }
    targetSpeed = currentSpeed;
    computeThresholds();
}

// True means that the link already runs at the pinned speed or that a retrain was requested, not
// that the retrain has reached that speed.
bool LinkRateManager::attemptPin() {
    refresh();
    return currentSpeed == parameters.pinnedSpeed || setSpeed(parameters.pinnedSpeed);
}

bool LinkRateManager::attemptRestore() {
    refresh();
    return currentSpeed == maximumSupportedSpeed || setSpeed(maximumSupportedSpeed);
}

// attemptsLeft leaves out the attempt the caller has just made, hence the kAttempts - 1 at the
// callers.
void LinkRateManager::armRetry(UCHAR kind, UCHAR attemptsLeft) {
    if (attemptsLeft == 0 || retry.list == nullptr) return;
    retryKind = kind;
    retryAttemptsLeft = attemptsLeft;
    retry.start(kRetryMs);
}

void LinkRateManager::cancelRetry() {
    retry.cancel();
    retryKind = kRetryNone;
    retryAttemptsLeft = 0;
}

// Makes one further attempt of the armed kind and starts the timer again while attempts remain.
// The last failure leaves a trace and ends the series.
void LinkRateManager::retryStep() {
    const UCHAR kind = retryKind;
    if (kind == kRetryNone || retryAttemptsLeft == 0) return;
    --retryAttemptsLeft;
    if (kind == kRetryPin) {
        // The block may have changed since: pinning ended or went beyond what is allowed.
        if (parameters.pinnedSpeed == 0 || parameters.pinnedSpeed > parameters.maximumSpeed) {
            retryKind = kRetryNone;
            return;
        }
        const bool done = attemptPin();
        // As when the block was applied: the pinned speed is not a change the windows wait for.
        targetSpeed = currentSpeed;
        if (done) {
            retryKind = kRetryNone;
            return;
        }
    } else if (attemptRestore()) {
        retryKind = kRetryNone;
        return;
    }
    if (retryAttemptsLeft != 0) {
        retry.start(kRetryMs);
    } else {
        retryKind = kRetryNone;
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "LinkRate: child %u speed %u not set after %u attempts",
                  childIndex, kind == kRetryPin ? parameters.pinnedSpeed : maximumSupportedSpeed, kAttempts);
    }
}

// Takes over the speed the link really has. If a raise from 2 to 4 ends at 3, the change stays
// open for the first second; after that the target becomes 3 and one mismatch is counted, so the
// windows can judge the load again.
void LinkRateManager::refresh() {
    const ULONG speed = linkStatusSpeed();
    currentSpeed = speed;
    if (parameters.maximumSpeed == 0) parameters.maximumSpeed = static_cast<USHORT>(capabilitySpeed());
    if (targetSpeed == 0) targetSpeed = speed;
    if (targetSpeed != speed && now() - lastChange > microsecondsToTicks(kAbandonChangeMs * 1000)) {
        targetSpeed = speed;
        ++mismatches;
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "LinkRate: child %u change abandoned at speed %u", childIndex,
                  speed);
    }
}

// Writes the target speed, waits for any training in progress to end, then sets the retrain bit.
// False means no retrain was requested: the speed was 0 or already current, there was no bridge,
// or the link stayed busy.
bool LinkRateManager::setSpeed(ULONG speed) {
    if (speed == 0 || speed == currentSpeed || bridge == nullptr) return false;
    QueuedSpinLockGuard guard(&lock);
    const ULONG from = currentSpeed;
    targetSpeed = speed;
    const LONG64 t = now();
    // After a statistics reset, time at the old speed counts from the reset. With a change at 10
    // s, a reset at 14 s and the next change at 15 s, 1000 ms are added instead of 5000.
    const LONG64 since = statisticsResetPending ? statisticsReset : lastChange;
    statisticsResetPending = 0;
    if (from < kLinkSpeeds && t > since) msAtSpeed[from] += static_cast<ULONG64>(t - since) * 1000 / frequency;
    const ULONG ctl2 = bridge->pcieCap + pcireg::kLinkCtl2;
    bridge->write16(ctl2, static_cast<USHORT>((bridge->read16(ctl2) & ~0xFu) | (speed & 0xF)));
    const LONG64 deadline = t + microsecondsToTicks(kTrainingWaitUs);
    while (bridge->read16(bridge->pcieCap + pcireg::kLinkStatus) & pcireg::kLinkStatusTraining) {
        if (now() > deadline) {
            // The link is still busy with an earlier training: this change is undone, nothing counted.
            targetSpeed = from;
            bridge->write16(ctl2, static_cast<USHORT>((bridge->read16(ctl2) & ~0xFu) | (from & 0xF)));
            return false;
        }
    }
    const ULONG ctl = bridge->pcieCap + pcireg::kLinkCtl;
    bridge->write16(ctl, static_cast<USHORT>(bridge->read16(ctl) | pcireg::kLinkCtlRetrain));
    if (from >= 1 && from <= 6) {
        if (speed > from) {
            ++raises[from - 1];
            // The exchange consumes the mark left by accountSubmission, so one command-triggered
            // evaluation is credited to one raise at most.
            if (__atomic_exchange_n(&commandTriggered, 0, __ATOMIC_ACQ_REL) != 0) ++commandTriggeredRaises;
        } else {
            ++lowers[from - 1];
        }
    }
    // refresh measures its one-second limit from here, and the next setSpeed its time at the
    // speed.
    lastChange = now();
    return true;
}

// Counts a command as it is sent and, when a window has run out, decides on the speed. The windows
// have no timer of their own: without submissions nothing is evaluated.
void LinkRateManager::accountSubmission(ULONG bytes) {
    const LONG64 inFlight = add64s(&bytesInFlight, bytes);
    const LONG shortCount = add32(&shortCommands, 1);
    add32(&longCommands, 1);
    LONG peak = __atomic_load_n(&peakShortCommands, __ATOMIC_ACQUIRE);
    // A failed exchange reloads peak. With a count of 7 against a peak of 5, another processor
    // storing 9 makes the exchange fail, and the loop ends because 7 is not above 9.
    while (shortCount > peak &&
           !__atomic_compare_exchange_n(&peakShortCommands, &peak, shortCount, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
    const LONG64 t = now();
    // A completion saw a speed change finish. Both windows start afresh, so load gathered during
    // the change does not judge the new speed.
    if (__atomic_exchange_n(&windowResetRequest, 0, __ATOMIC_ACQ_REL) != 0) {
        __atomic_store_n(&shortCommands, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&longCommands, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&shortBytes, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&longBytes, 0, __ATOMIC_RELEASE);
        // inFlight already includes this command, so its bytes are not added to the window
        // counters as well.
        shortCarried = longCarried = static_cast<ULONG64>(inFlight);
        shortStart = longStart = t;
        return;
    }
    add64(&shortBytes, bytes);
    add64(&longBytes, bytes);
    LONG free = 0;
    // One processor evaluates at a time; the others leave with their command already counted. The
    // code below must always reach the release at the end, or no window would be evaluated again.
    if (!__atomic_compare_exchange_n(&evaluating, &free, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    if (t - shortStart >= microsecondsToTicks(parameters.shortWindowUs)) {
        // An open change may have finished or expired unnoticed, so the link is read once before
        // this window is given up for a decision.
        bool pending = changePending();
        if (pending) {
            refresh();
            pending = changePending();
        }
        bool changed = false;
        if (!pending) {
            // Bytes in flight when the window began count as its load too: 20,000,000 carried plus
            // 10,000,000 submitted passes a threshold of 28919723.
            const ULONG64 total = shortCarried + shortBytes;
            const ULONG n = static_cast<ULONG>(shortCommands);
            const ULONG current = currentSpeed < kLinkSpeeds ? currentSpeed : kLinkSpeeds - 1;
            const bool byCommands = n > shortCommandThreshold;
            if (total >= upThreshold[current] || byCommands) {
                // The mark is set before setSpeed, which consumes it on a raise, and taken back if
                // nothing changed, so that it is not credited to a later raise.
                if (byCommands) __atomic_store_n(&commandTriggered, 1, __ATOMIC_RELEASE);
                changed = setSpeed(parameters.maximumSpeed);
                if (!changed) __atomic_store_n(&commandTriggered, 0, __ATOMIC_RELEASE);
            }
        }
        // The long window is looked at only when a short one ends, so it can last up to the next
        // such moment.
        if (t - longStart >= microsecondsToTicks(parameters.longWindowUs)) {
            const ULONG64 total = longCarried + longBytes;
            const ULONG n = static_cast<ULONG>(longCommands);
            const ULONG current = currentSpeed;
            // The load is held against the threshold of the next lower speed, where it would have
            // to fit. Bytes and commands must both be low, and a change made or still open in this
            // pass rules the step out.
            if (!changed && !pending && current > 1 && current < kLinkSpeeds && total < downThreshold[current - 1] &&
                n < longCommandThreshold && current - 1 >= parameters.minimumSpeed) {
                setSpeed(current - 1);
            }
            __atomic_store_n(&longBytes, 0, __ATOMIC_RELEASE);
            longCarried = static_cast<ULONG64>(__atomic_load_n(&bytesInFlight, __ATOMIC_ACQUIRE));
            __atomic_store_n(&longCommands, 0, __ATOMIC_RELEASE);
            longStart = t;
        }
        __atomic_store_n(&shortBytes, 0, __ATOMIC_RELEASE);
        shortCarried = static_cast<ULONG64>(__atomic_load_n(&bytesInFlight, __ATOMIC_ACQUIRE));
        __atomic_store_n(&shortCommands, 0, __ATOMIC_RELEASE);
        shortStart = t;
    }
    __atomic_store_n(&evaluating, 0, __ATOMIC_RELEASE);
}

// bytes must equal what accountSubmission was given, or bytesInFlight drifts and distorts the
// carried load. With a known speed and no open change, the link registers are not read.
void LinkRateManager::accountCompletion(ULONG bytes) {
    add64s(&bytesInFlight, -static_cast<LONG64>(bytes));
    ULONG current = currentSpeed;
    if (current != 0 && !changePending()) {
        if (current <= 6) {
            add64(&commandsAtSpeed[current - 1], 1);
            add64(&bytesAtSpeed[current - 1], bytes);
        }
        return;
    }
    refresh();
    if (changePending()) {
        // Completions during a change belong to neither speed, so they are counted apart.
        add64(&changeCompletions, 1);
        add64(&changeBytes, bytes);
        return;
    }
    __atomic_store_n(&windowResetRequest, 1, __ATOMIC_RELEASE);
    current = currentSpeed;
    if (current >= 1 && current <= 6) {
        add64(&commandsAtSpeed[current - 1], 1);
        add64(&bytesAtSpeed[current - 1], bytes);
    }
}

// Goes for the speed the link supports, even when the parameters set a lower maximum. A pin still
// being retried is dropped first, since both share one timer.
void LinkRateManager::restoreFullSpeed() {
    if (bridge == nullptr || maximumSupportedSpeed == 0) return;
    cancelRetry();
    if (!attemptRestore()) armRetry(kRetryRestore, kAttempts - 1);
}

// Leaves the windows, bytes in flight and current speed alone, so a reset does not disturb the
// speed decisions. The pending flag tells setSpeed to measure from this moment instead of the last
// change.
void LinkRateManager::resetStatistics() {
    statisticsReset = now();
    statisticsResetPending = 1;
    mismatches = 0;
    changeCompletions = 0;
    changeBytes = 0;
    for (ULONG i = 0; i < kLinkSpeeds; ++i) msAtSpeed[i] = 0;
    for (ULONG i = 0; i < 6; ++i) {
        raises[i] = lowers[i] = 0;
        commandsAtSpeed[i] = 0;
        bytesAtSpeed[i] = 0;
    }
    commandTriggeredRaises = 0;
    peakShortCommands = 0;
}
