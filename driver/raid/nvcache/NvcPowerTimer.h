// The connected-standby timer of a cached volume. While the machine is in
// connected standby the slow disk is let down once it has been up for the
// current time-out; cleaning the cache raises the time-out so that a clean
// pass is not cut short. Engine worker only.
#pragma once

#include "nt/types.h"
#include "raid/engine/TimerEvent.h"

class RaidQob;

namespace DiskPowerRequest {
constexpr LONG Up = 0;
constexpr LONG Down = 1;
}  // namespace DiskPowerRequest

class NvcPowerTimer {
public:
    NvcPowerTimer();
    NvcPowerTimer(const NvcPowerTimer&) = delete;
    NvcPowerTimer& operator=(const NvcPowerTimer&) = delete;

    static const char* stateName(LONG state);

    // Starts with both time-outs at `seconds`, the disk asked to stay up.
    void timerStart(ULONG seconds, const char* volumeName);
    // Stops; the current time-out returns to the saved one.
    void timerStop();
    void tick();
    static bool tickCb(void* timer, ULONG_PTR);
    // Cleaning started: the disk stays up for at least `cleaningSeconds`.
    // False when the timer is off (nothing to veto).
    bool cacheCleaningNotify(ULONG cleaningSeconds);
    // The power source changed: the saved time-out becomes `seconds`, the
    // current one is raised to at least that.
    void powerSourceTimeout(ULONG seconds);
    // The disk's power state as runtime D3 left it.
    void noteDiskState(LONG state) { mCurrentDiskState = state; }

    RaidQob* engine;
    TimerEvent timerEvent;
    UCHAR running;
    ULONG mCurrentD3Timeout;
    ULONG savedTimeout;
    LONG mRequestedState;
    LONG mCurrentDiskState;
    LONG64 frequency;
    LONG64 upStart;
    // Asked to update the array's disk power state (the layer posts the
    // array's update unless one is pending); null: nobody to ask.
    void (*requestPowerUpdate)(void* context);
    void* requestContext;

private:
    static LONG64 now(LONG64* frequency);
};
