/*
 * Chooses a power savings policy from the host's state and steers the size of the cache's clean
 * area between a low and a high mark. setDefaults must run first, since every policy derives its
 * marks from the defaults it stores. A policy change sets the marks, then the policy, then
 * re-evaluates the clean-area mode, because that evaluation reads both. The mode is the state
 * shared with the host: Expand makes it destage dirty data, while Shrink and Hold stop its
 * cleaning loop. The host calls adjustCleanAreaMode again as the area changes, so one clean runs
 * until a mark is reached.
 */
#include "raid/nvcache/NvcPowerSavingsMgr.h"

#include "raid/engine/Host.h"

namespace {

constexpr ULONG kPolicyWriteThroughOnly = 2;
constexpr ULONG kRuntimeIdleMode = 2;
constexpr ULONG kSavingsNever = 2;
constexpr LONG kFrameKB = 8;
constexpr LONG kMarkRound = 128;
constexpr LONG kReservedFrames = 8960;

}  // namespace

const char* PowerSavingsMgr::policyName(LONG p) {
    switch (p) {
    case PowerPolicy::Off: return "PowerSavingsOff";
    case PowerPolicy::Dc: return "DcPowerSavings";
    case PowerPolicy::Aoac: return "AoacPowerSavings";
    case PowerPolicy::Aggressive: return "AggressivePowerSavings";
    default: return "UnknownPowerSavings";
    }
}

const char* PowerSavingsMgr::modeName(LONG m) {
    switch (m) {
    case CleanAreaMode::Hold: return "HoldCleanArea";
    case CleanAreaMode::Shrink: return "ShrinkCleanArea";
    case CleanAreaMode::Expand: return "ExpandCleanArea";
    default: return "UnknownCleanArea";
    }
}

void PowerSavingsMgr::setDefaults(LONG configuredCleanArea, ULONG playSizeKB, LONG usableFrames, ULONG aggressiveMiB) {
    defaultLowMark = configuredCleanArea;
    LONG high = configuredCleanArea + static_cast<LONG>(playSizeKB / kFrameKB);
    // Half of what remains after 30 percent of the frames and the reserve are taken off caps the
    // high mark. With 100000 usable frames that is (100000 - 30000 - 8960) / 2 = 30520, rounded up
    // to 30592, the next multiple of 128.
    LONG spare = (usableFrames - usableFrames * 30 / 100 - kReservedFrames) / 2;
    if (spare < 0) spare = 0;
    spare = (spare + kMarkRound - 1) / kMarkRound * kMarkRound;
    if (high > spare) high = spare;
    defaultHighMark = high;
    LONG aggressive = static_cast<LONG>(aggressiveMiB) * kFramesPerMiB;
    // The aggressive mark may lower the ceiling but not raise it above the default one.
    aggressiveHighMark = aggressive > defaultHighMark ? defaultHighMark : aggressive;
    lowMark = defaultLowMark;
    highMark = defaultHighMark;
}

// A null host also gives false, which sends enablePowerPolicy to disablePowerPolicy before it uses
// the pointer.
bool PowerSavingsMgr::enableAllowed() const {
    return host != nullptr && host->layerPerformanceMode() && host->powerSavingsEnable() != kSavingsNever &&
           !host->quiescedOrSuspended();
}

bool PowerSavingsMgr::setMarks(LONG newPolicy) {
    lowMark = defaultLowMark;
    highMark = defaultHighMark;
    // The marks are back at their defaults even when the request is denied, while the policy stays
    // as it was. A spread of exactly kMinMarkSpread is accepted.
    if (defaultHighMark - kMinMarkSpread < defaultLowMark) {
        host::logPrint(3,
                       "PowerSavingsMgr::enablePowerPolicy: %s: Start power savings request denied, insufficient cache "
                       "capacity\n",
                       "PowerSavingsMgr::enablePowerPolicy");
        return false;
    }
    // Half the low mark lets the clean area drain further before cleaning has to use the slow
    // disk.
    if (newPolicy == PowerPolicy::Aoac) lowMark /= 2;
    if (newPolicy == PowerPolicy::Aggressive) highMark = aggressiveHighMark;
    return true;
}

void PowerSavingsMgr::apply(LONG newPolicy) {
    const LONG old = policy;
    policy = newPolicy;
    // Starting from Shrink clears an Expand left by the old policy; otherwise clean() would return
    // early and post nothing. Between the marks a power policy then stays in Shrink until the low
    // mark is reached.
    cleanAreaMode = CleanAreaMode::Shrink;
    adjustCleanAreaMode();
    host::logPrint(4, "PowerSavingsMgr::enablePowerPolicy: Power Savings Policy changed to %s from %s\n",
                   policyName(policy), policyName(old));
    host::logPrint(4,
                   "PowerSavingsMgr::enablePowerPolicy: %s:\n               Clean Area Mode set to         %s\n"
                   "               Clean Area hi mark set to      %d\n               Clean Area low mark set to     %d\n",
                   "PowerSavingsMgr::enablePowerPolicy", modeName(cleanAreaMode), static_cast<int>(highMark),
                   static_cast<int>(lowMark));
}

void PowerSavingsMgr::enablePowerPolicy() {
    if (!enableAllowed()) {
        disablePowerPolicy();
        return;
    }
    // Connected standby is tested first, so it takes the aggressive policy whatever the power
    // source.
    if (host->inConnectedStandby()) {
        if (policy != PowerPolicy::Aggressive && setMarks(PowerPolicy::Aggressive)) apply(PowerPolicy::Aggressive);
        return;
    }
    if (host->runtimePowerMode() != kRuntimeIdleMode) {
        if (host->powerSavingsEnable() == 1 || host->onBattery()) {
            setPolicy(PowerPolicy::Dc);
        } else {
            disablePowerPolicy();
        }
        return;
    }
    if (policy != PowerPolicy::Aoac && setMarks(PowerPolicy::Aoac)) apply(PowerPolicy::Aoac);
}

void PowerSavingsMgr::setPolicy(LONG newPolicy) {
    if (newPolicy == policy) return;
    if (newPolicy < PowerPolicy::Dc || newPolicy > PowerPolicy::Aggressive) {
        host::logPrint(3, "PowerSavingsMgr::enablePowerPolicy: %s: Unhandled power policy change!\n",
                       "PowerSavingsMgr::setPolicy");
        // An out-of-range value still has to pass the spread check, and is then applied with the
        // default marks.
        if (!setMarks(PowerPolicy::Dc)) return;
        lowMark = defaultLowMark;
        highMark = defaultHighMark;
        apply(newPolicy);
        return;
    }
    if (!setMarks(newPolicy)) return;
    apply(newPolicy);
}

void PowerSavingsMgr::disablePowerPolicy() {
    if (host != nullptr && host->quiescedOrSuspended()) {
        // While quiesced or suspended this policy survives with its marks; only a running
        // expansion is put on hold.
        if (policy == PowerPolicy::Aoac) {
            if (cleanAreaMode == CleanAreaMode::Expand) cleanAreaMode = CleanAreaMode::Hold;
            return;
        }
        cleanAreaMode = CleanAreaMode::Hold;
    }
    if (policy == PowerPolicy::Off) return;
    host::logPrint(4, "PowerSavingsMgr::disablePowerPolicy: QEL Power Savings Policy toggled OFF from %s\n",
                   policyName(policy));
    lowMark = defaultLowMark;
    highMark = defaultHighMark;
    policy = PowerPolicy::Off;
    adjustCleanAreaMode();
}

void PowerSavingsMgr::clean() {
    if (host == nullptr) return;
    if (!host->layerInD0()) {
        host::logPrint(3, "PowerSavingsMgr::clean: PowerSavingsMgr::clean: Trying to clean while device is in D3\n");
        return;
    }
    // Expand means a clean was already requested, so repeated calls at the low mark post only one.
    if (cleanAreaMode == CleanAreaMode::Expand) return;
    cleanAreaMode = CleanAreaMode::Expand;
    host->postStartCleaning();
}

void PowerSavingsMgr::adjustCleanAreaMode() {
    if (host == nullptr || !host->layerPresent() || host->cachingPolicy() == kPolicyWriteThroughOnly) return;
    if (!host->layerInD0()) {
        host::logPrint(3, "PowerSavingsMgr::adjustCleanAreaMode: PowerSavingsMgr::adjustCleanAreaMode: Trying to "
                          "adjust clean area while device is in D3\n");
        return;
    }
    const char* fn = "PowerSavingsMgr::adjustCleanAreaMode";
    // Used for the trace alone; the decisions below compare with lowMark, which a policy may have
    // halved.
    const LONG ccas = defaultLowMark;
    const LONG cas = host->cleanAreaSize();
    auto trace = [&](const char* what) {
        host::logPrint(4, "PowerSavingsMgr::adjustCleanAreaMode: %s: %s CCAS(%d), CAS(%d), CAHWM(%d), CALWM(%d)\n", fn,
                       what, static_cast<int>(ccas), static_cast<int>(cas), static_cast<int>(highMark),
                       static_cast<int>(lowMark));
    };
    if (!host->flushGateOpen() || host->quiescedOrSuspended()) {
        // Taken together, these tests let only Expand turn into Hold, and not in connected standby
        // or under the Aoac policy.
        if (cleanAreaMode != CleanAreaMode::Shrink && !host->inConnectedStandby() && policy != PowerPolicy::Aoac &&
            cleanAreaMode != CleanAreaMode::Hold) {
            cleanAreaMode = CleanAreaMode::Hold;
            trace("we're quiesced or suspended, cleanAreaMode = HoldCleanArea");
        }
        return;
    }
    // With the policy off the area is kept near the high mark. For marks 1000 and 2000, a size of
    // 1500 expands, 1999 and 2000 hold, and 2001 shrinks.
    if (policy == PowerPolicy::Off) {
        if (cas <= lowMark) {
            if (cleanAreaMode != CleanAreaMode::Expand) {
                trace("Perf Mode: Hit low water, cleanAreaMode set to ExpandCleanArea");
            }
            // The trace comes before this call because clean() itself sets the mode to Expand.
            clean();
        } else if (cas > highMark) {
            if (cleanAreaMode != CleanAreaMode::Shrink) {
                trace("Perf Mode: exceeded hi water, cleanAreaMode set to ShrinkCleanArea");
                cleanAreaMode = CleanAreaMode::Shrink;
            }
        } else if (cas == highMark || cas + 1 == highMark) {
            // Holding one frame short of the mark as well keeps the mode from flipping each time a
            // single frame leaves.
            cleanAreaMode = CleanAreaMode::Hold;
        } else if (cleanAreaMode != CleanAreaMode::Expand) {
            trace("Perf Mode: between low and hi, cleanAreaMode set to ExpandCleanArea");
            clean();
        }
        return;
    }
    // Under a power policy the marks form a hysteresis. With marks 1000 and 2000, cleaning starts
    // at 1000 and goes on to 2000; the area then drains back to 1000 with no cleaning, which
    // leaves the disk long idle stretches. Between the marks Expand and Shrink both stay as they
    // are.
    if (cas <= lowMark) {
        trace("Power Mode: at lo water, cleanAreaMode set to ExpandCleanArea, initiating cleaning");
        if (policy == PowerPolicy::Aggressive) {
            host::logPrint(4, "PowerSavingsMgr::adjustCleanAreaMode: QEL cache is running out of space, start cleaning\n");
        }
        clean();
    } else if (cas >= highMark) {
        if (cleanAreaMode != CleanAreaMode::Shrink) {
            trace("Power Mode: at or exceeded hi water, cleanAreaMode set to ShrinkCleanArea");
            cleanAreaMode = CleanAreaMode::Shrink;
        }
    } else if (cleanAreaMode == CleanAreaMode::Hold) {
        trace("Power Mode: restoring from HoldCleanArea, cleanAreaMode set to ShrinkCleanArea");
        // Hold does not record which way the area was moving, so it resumes as Shrink and cleaning
        // waits for the low mark.
        cleanAreaMode = CleanAreaMode::Shrink;
    }
}
