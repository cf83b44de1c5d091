// Whether the accelerated disk may spin down. Each tick the analyzer closes a
// record of what the host asked of the cached volume and what reached the
// slow disk below the cache; over a window of such records it decides that
// the slow disk has been idle long enough (or, with the target-idle rule,
// that the cache alone has served everything) and asks the array to update
// its disks' power state. Engine worker only.
#pragma once

#include "nt/types.h"
#include "raid/engine/TimerEvent.h"

class RaidQob;

struct PowerRecord {
    UCHAR spunDown;
    UCHAR exempt;
    USHORT zero;
    ULONG hostReadSectors;
    ULONG hostWriteSectors;
    ULONG hostReads;
    ULONG hostWrites;
    ULONG targetReadSectors;
    ULONG targetWriteSectors;
    ULONG targetReads;
    ULONG targetWrites;
};
static_assert(sizeof(PowerRecord) == 36);

// What one tick found over the ring.
struct PowerTickResult {
    ULONG hostActive;
    ULONG hostActiveInWindow;
    ULONG hostActiveRecent;
    ULONG hostReadIosInWindow;
    ULONG hostReadSectorsInWindow;
    ULONG targetActive;
    ULONG targetActiveInWindow;
    ULONG targetReadSectorsInWindow;
    ULONG targetWriteSectorsInWindow;
    ULONG targetIdle;
};

class PowerAnalyzer {
public:
    static constexpr ULONG kMaxRecords = 1333;  // 48000 bytes of ring
    static constexpr ULONG kDefaultRecords = 600;
    static constexpr LONG kHoldoffTicks = 5;
    static constexpr ULONG kRecentRecords = 5;

    // The ring size a capacity setting gives: 0 means the default, and no
    // setting goes beyond what the ring's memory holds.
    static ULONG ringCapacityFor(ULONG setting);

    PowerAnalyzer();
    PowerAnalyzer(const PowerAnalyzer&) = delete;
    PowerAnalyzer& operator=(const PowerAnalyzer&) = delete;

    // The ring from engine memory, sized from the capacity setting; the
    // window and the idle rule from the engine's parameters.
    bool allocResources(RaidQob* engine);
    // Tests and the engine alike: the ring and the settings it runs with.
    void configure(PowerRecord* ring, ULONG capacitySetting, LONG windowTicks, bool targetIdleRule);

    void timerStart();
    void timerStop();
    // Stopped, spin-down allowed again, the window re-read.
    void reset(LONG windowTicks, bool exempt);
    // One tick: decides, then advances the ring.
    void tick();
    static bool tickCb(void* analyzer, ULONG_PTR);

    // What the layer counts while the analyzer runs.
    void countHost(bool write, ULONG sectors);
    void countTarget(bool write, ULONG sectors);

    ULONG capacity() const { return capacity_; }
    ULONG validRecords() const { return valid_; }
    const PowerTickResult& lastTick() const { return result_; }

    RaidQob* engine;
    TimerEvent timerEvent;
    UCHAR running;
    LONG window;
    ULONG targetIdleRule;
    UCHAR volumeExempt;
    ULONG spinDownAllowed;
    LONG holdoff;
    LONG spinCount;
    // Asked to update the array's disk power state: the layer posts the
    // array's update unless one is pending.
    void (*requestSpinDown)(void* context);
    void* requestContext;
    const char* volumeName;

private:
    PowerRecord& record(ULONG age);
    void advance();

    PowerRecord* ring_;
    ULONG capacity_;
    ULONG valid_;
    ULONG current_;
    PowerTickResult result_;
};
