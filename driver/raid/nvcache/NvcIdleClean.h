// The tick's bookkeeping for background cleaning: which idle-clean tier the
// dirty count puts the cache in, how many ticks in a row the volume has been
// idle enough for that tier, and when the header's dirty mark may go. The
// cache manager owns one and feeds it; it decides nothing about frames.
#pragma once

#include "nt/types.h"

struct NvcCleanTier {
    ULONG dirtyBelow;      // the tier holds while fewer frames are dirty
    ULONG ioAllowance;     // caching decisions per tick that still count as idle
    ULONG idleTicks;       // idle ticks in a row before a pass starts
    ULONG cleansInFlight;  // destages an idle pass keeps going
};

// What decides whether an idle pass may start or go on: the manager gathers
// it each time it asks.
struct NvcBgCleanState {
    ULONG dirtyFrames = 0;
    bool idleLongEnough = false;
    bool everyAfrFree = false;
    bool powerSavingsBusy = false;    // its own clean is posted or running
    bool cleanAreaExpanding = false;  // after it re-evaluated the mode
    bool bootPhaseOver = false;
    bool stagingPending = false;
    bool stillFilling = false;        // the header's fill bit 2
    bool thermalThrottled = false;
    bool writeThroughOnly = false;
    bool connectedStandby = false;
};

// While the clean area expands the power-savings side is cleaning already;
// while the cache is still filling, its frames are better spent holding
// data than re-reading it to the slow disk. Dirty frames stay safe in the
// cache with their log meanwhile, and a mode change still destages them.
bool nvcBgCleanAllowed(const NvcBgCleanState& s);
// The conditions that come before the clean-area mode's re-evaluation.
bool nvcBgCleanAllowedBeforeMode(const NvcBgCleanState& s);

class NvcIdleCleanClock {
public:
    static constexpr ULONG kTiers = 4;
    // Ticks with nothing dirty (the pinned segment-0 frame aside) before the
    // header's dirty mark is cleared.
    static constexpr ULONG kHeaderCleanTicks = 10;

    // The tiers for a cache of `usableFrames` frames.
    void fillTiers(ULONG usableFrames);
    // A caching decision was taken since the last tick.
    void noteDecision() { ++decisions_; }
    // The tick: picks the tier for `dirtyFrames` and counts the tick as idle
    // when the decisions since the last tick stayed within its allowance.
    void tick(ULONG dirtyFrames);

    ULONG tierIndex() const { return tier_; }
    const NvcCleanTier& tier() const { return tiers_[tier_]; }
    const NvcCleanTier& tier(ULONG index) const { return tiers_[index < kTiers ? index : kTiers - 1]; }
    ULONG idleTicks() const { return idleTicks_; }
    bool idleLongEnough() const { return idleTicks_ >= tier().idleTicks; }

    // Called each tick while the header is marked dirty: true on the tick
    // the mark is to be cleared. Only a cache holding no dirty frame but
    // possibly the pinned segment-0 frame counts towards it; anything else
    // dirty starts the count again, since a clean mark over dirty data would
    // let a restart serve the volume's older blocks.
    bool headerCleanDue(ULONG dirtyFrames, bool pinnedSegment0Dirty);
    void restartHeaderClean() { headerCleanTicks_ = 0; }

private:
    NvcCleanTier tiers_[kTiers] = {};
    ULONG tier_ = kTiers - 1;
    ULONG decisions_ = 0;
    ULONG idleTicks_ = 0;
    ULONG headerCleanTicks_ = 0;
};
