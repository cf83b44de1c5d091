/*
 * Paces background cleaning by dirty-frame count: fillTiers sets the limits, each tick then picks
 * a tier and judges the decisions noted since the last, and two stateless checks gate a pass.
 */
#include "raid/nvcache/NvcIdleClean.h"

void NvcIdleCleanClock::fillTiers(ULONG usableFrames) {
    // Percentages of the usable frames; 64-bit so a large cache cannot wrap.
    auto share = [usableFrames](ULONG percent) {
        return static_cast<ULONG>(static_cast<ULONG64>(usableFrames) * percent / 100);
    };
    // With 1000 usable frames the limits are 50, 250, 400 and 1000, so 300 dirty frames select the
    // third tier.
    tiers_[0] = NvcCleanTier{share(5), 1, 7, 1};
    tiers_[1] = NvcCleanTier{share(25), 2, 6, 4};
    tiers_[2] = NvcCleanTier{share(40), 4, 5, 4};
    tiers_[3] = NvcCleanTier{usableFrames, 8, 4, 4};
    tier_ = kTiers - 1;
    decisions_ = 0;
    idleTicks_ = 0;
    headerCleanTicks_ = 0;
}

void NvcIdleCleanClock::tick(ULONG dirtyFrames) {
    // Stays chosen when every usable frame is dirty, since the strict comparison then matches no
    // tier.
    tier_ = kTiers - 1;
    for (ULONG i = 0; i < kTiers; ++i) {
        if (tiers_[i].dirtyBelow > dirtyFrames) {
            tier_ = i;
            break;
        }
    }
    // A tier change keeps the run, so a move to a lower threshold can satisfy idleLongEnough at
    // once.
    idleTicks_ = decisions_ <= tiers_[tier_].ioAllowance ? idleTicks_ + 1 : 0;
    decisions_ = 0;
}

bool NvcIdleCleanClock::headerCleanDue(ULONG dirtyFrames, bool pinnedSegment0Dirty) {
    const bool nothingDirty = dirtyFrames == 0 || (dirtyFrames == 1 && pinnedSegment0Dirty);
    if (!nothingDirty) {
        headerCleanTicks_ = 0;
        return false;
    }
    if (++headerCleanTicks_ < kHeaderCleanTicks) return false;
    // Another true needs ten more calls.
    headerCleanTicks_ = 0;
    return true;
}

bool nvcBgCleanAllowedBeforeMode(const NvcBgCleanState& s) {
    return s.dirtyFrames >= 1 && s.idleLongEnough && s.everyAfrFree && !s.powerSavingsBusy;
}

bool nvcBgCleanAllowed(const NvcBgCleanState& s) {
    return nvcBgCleanAllowedBeforeMode(s) && !s.cleanAreaExpanding && s.bootPhaseOver && !s.stagingPending && !s.stillFilling && !s.thermalThrottled && !s.writeThroughOnly &&
           !s.connectedStandby;
}
