// The RAID port adapter's thermal table of a hybrid module: what the
// transport's device queues read for their throttle, and the per-side values
// the module's thermal steps program, read back and classify temperatures by.
// The adapter owns it and sets the settings once at construction; the steps
// and the targets change the rest without a lock.
#pragma once

#include "nt/types.h"

class TransportDevice;

// The adapter's thermal throttle of device queues (delays in microseconds).
struct TransportThrottle {
    UCHAR enabled;        // thermal handling is on
    UCHAR active;         // throttling now
    UCHAR extraFlag;      // mode 2 adds extraPercent of its delay
    ULONG mode1Delay;
    ULONG mode2Delay;
    ULONG extraPercent;
};

namespace ThermalSideIndex {
constexpr ULONG Nuvell = 0;  // the module's cache side
constexpr ULONG Nand = 1;
}  // namespace ThermalSideIndex

// Why thermal handling is off (0: it is on).
namespace ThermalOff {
constexpr ULONG NotCapable = 1;     // the pair reported no thermal management
constexpr ULONG ByRegistry = 2;     // "thermal_enabled" is 0
constexpr ULONG BySetFeatures = 3;  // a pass-through Set Features took over the thresholds
}  // namespace ThermalOff

// A threshold the drive could not report.
constexpr LONG kThermalNoThreshold = 0x8000;

struct ThermalSide {
    // Thresholds to program, degrees C: [0] the light-throttle one (the
    // drive's TMT1), [1] the heavy one (TMT2). 0 and 0: none, only read.
    LONG configured[2];
    // entry0: back to zone 0 below it (with the margin); entry1..3: the
    // lower bounds of zones 1..3. Degrees C.
    LONG entry[4];
    LONG adjustLower;     // entry0 below the light threshold
    LONG adjustCritical;  // entry3 against the drive's critical temperature
    LONG hysteresis2;
    LONG hysteresis3;
    TransportDevice* device;  // the side's device once its thresholds were read
};

struct ThermalTable : TransportThrottle {
    ThermalSide sides[2];  // ThermalSideIndex
    ULONG pollPeriodMs;    // 0: no polling while throttling
    LONG returnMargin;
    ULONG state;           // ThermalOff, 0 on
    UCHAR offByPairing;    // the pairing turned thermal handling off

    // The values an adapter starts with: on, nothing configured.
    void reset() {
        enabled = 1;
        active = 0;
        extraFlag = 0;
        mode1Delay = 0;
        mode2Delay = 5000;
        extraPercent = 100;
        for (ULONG s = 0; s < 2; ++s) {
            ThermalSide& side = sides[s];
            side.configured[0] = side.configured[1] = 0;
            for (LONG& e : side.entry) e = 0;
            side.adjustLower = s == ThermalSideIndex::Nuvell ? 2 : 4;
            side.adjustCritical = s == ThermalSideIndex::Nuvell ? 1 : -1;
            side.hysteresis2 = side.hysteresis3 = 0;
            side.device = nullptr;
        }
        pollPeriodMs = 0;
        returnMargin = 0;
        state = 0;
        offByPairing = 0;
    }
};
