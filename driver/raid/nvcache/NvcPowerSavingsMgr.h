// The cache's power-savings policy. With a write-back cache in front of it
// the slow disk can stay down while the cache absorbs writes, as long as
// the cache keeps enough clean frames to take them: the manager picks a
// policy from the power source, the volume's runtime power mode and
// connected standby, and steers the clean area between a low and a high
// mark, starting background cleaning when it runs low. Engine worker only.
#pragma once

#include "nt/types.h"

namespace PowerPolicy {
constexpr LONG Off = 0;
constexpr LONG Dc = 1;
constexpr LONG Aoac = 2;
constexpr LONG Aggressive = 3;
}  // namespace PowerPolicy

namespace CleanAreaMode {
constexpr LONG Hold = 0;
constexpr LONG Shrink = 1;
constexpr LONG Expand = 2;
}  // namespace CleanAreaMode

// What the policy reads of the cache and the engine, and the one thing it
// starts: background cleaning.
class PowerSavingsHost {
public:
    virtual bool layerPresent() const = 0;
    virtual bool layerPerformanceMode() const = 0;
    virtual bool layerInD0() const = 0;
    virtual ULONG powerSavingsEnable() const = 0;  // 0 automatic, 1 always, 2 never
    virtual bool quiescedOrSuspended() const = 0;
    virtual bool onBattery() const = 0;
    virtual ULONG runtimePowerMode() const = 0;  // 2: the volume may idle
    virtual bool inConnectedStandby() const = 0;
    virtual ULONG cachingPolicy() const = 0;  // 2: write-through only
    virtual bool flushGateOpen() const = 0;
    virtual LONG cleanAreaSize() const = 0;  // frames
    virtual void postStartCleaning() = 0;

protected:
    ~PowerSavingsHost() = default;
};

class PowerSavingsMgr {
public:
    static constexpr LONG kMinMarkSpread = 4096;  // frames between the default marks
    static constexpr LONG kFramesPerMiB = 128;

    static const char* policyName(LONG policy);
    static const char* modeName(LONG mode);

    // The marks at start-up: the configured clean area, plus the play size
    // (KiB) for the high mark, bounded by what the cache can spare; the
    // aggressive high mark from its size in MiB.
    void setDefaults(LONG configuredCleanArea, ULONG playSizeKB, LONG usableFrames, ULONG aggressiveMiB);

    void enablePowerPolicy();
    void setPolicy(LONG newPolicy);
    void disablePowerPolicy();
    void adjustCleanAreaMode();
    void clean();

    PowerSavingsHost* host = nullptr;
    LONG lowMark = 0;
    LONG highMark = 0;
    LONG defaultHighMark = 0;
    LONG defaultLowMark = 0;
    LONG aggressiveHighMark = 0;
    LONG policy = PowerPolicy::Off;
    LONG cleanAreaMode = CleanAreaMode::Hold;

private:
    // Marks for `newPolicy`; false (marks at the defaults) when the cache is
    // too small to save power at all.
    bool setMarks(LONG newPolicy);
    void apply(LONG newPolicy);
    bool enableAllowed() const;
};
