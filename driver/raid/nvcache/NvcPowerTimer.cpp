/*
 * Measures how long the disk has been up and, once that reaches the current time-out, asks through
 * a callback for a power update. Starting the timer registers an event whose callback runs the
 * tick, which compares the time since upStart with mCurrentD3Timeout. Cleaning and power source
 * changes move that deadline between ticks. Nothing here locks the shared fields, so calls must
 * not overlap.
 */
#include "raid/nvcache/NvcPowerTimer.h"

#include "nt/kernel.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/RaidQob.h"

NvcPowerTimer::NvcPowerTimer()
    : engine(nullptr),
      timerEvent(&NvcPowerTimer::tickCb, this, 0, 1, true),
      running(0),
      mCurrentD3Timeout(0),
      savedTimeout(0),
      mRequestedState(DiskPowerRequest::Up),
      mCurrentDiskState(DiskPowerRequest::Up),
      frequency(0),
      upStart(0),
      requestPowerUpdate(nullptr),
      requestContext(nullptr) {}

const char* NvcPowerTimer::stateName(LONG state) {
    return state == DiskPowerRequest::Down ? "DiskPowerDown" : "DiskPowerUp";
}

LONG64 NvcPowerTimer::now(LONG64* freq) {
    LARGE_INTEGER f;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&f);
    *freq = f.QuadPart;
    return counter.QuadPart;
}

void NvcPowerTimer::timerStart(ULONG seconds, const char* volumeName) {
    // A repeated start neither restarts the up period nor registers the event twice. Set engine
    // first: without it running is still set, but no tick is registered.
    if (running != 0) return;
    running = 1;
    mCurrentD3Timeout = seconds;
    savedTimeout = seconds;
    mRequestedState = DiskPowerRequest::Up;
    upStart = now(&frequency);
    if (engine != nullptr && engine->intervalTimer != nullptr) engine->intervalTimer->addEvent(&timerEvent);
    host::logPrint(4, "NvcPowerTimer::timerStart: timer started for RaidDev %s, mCurrentD3Timeout=%ds\n", volumeName,
                   static_cast<int>(mCurrentD3Timeout));
}

void NvcPowerTimer::timerStop() {
    if (running == 0) return;
    running = 0;
    mCurrentD3Timeout = savedTimeout;
    if (engine != nullptr && engine->intervalTimer != nullptr) engine->intervalTimer->removeEvent(&timerEvent);
}

bool NvcPowerTimer::tickCb(void* timer, ULONG_PTR) {
    static_cast<NvcPowerTimer*>(timer)->tick();
    return true;
}

void NvcPowerTimer::tick() {
    LONG64 freq = 0;
    const LONG64 t = now(&freq);
    frequency = freq;
    // Whole seconds, rounded down: with a time-out of 10, 9.9 s gives 9 and waits, while 10.0 s
    // gives 10 and expires.
    const LONG64 upPeriod = freq > 0 ? (t - upStart) / freq : 0;
    if (mCurrentDiskState == DiskPowerRequest::Down) {
        // The up period later counts from the last tick that saw the disk down, not from the exact
        // power-up.
        upStart = t;
        return;
    }
    host::logPrint(4,
                   "NvcPowerTimer::tick: %s entered: mCurrentD3Timeout=%d, diskUpPeriod=%lld, mRequestedState=%s, "
                   "mCurrentDiskState=%s\n",
                   "NvcPowerTimer::tick", static_cast<int>(mCurrentD3Timeout), static_cast<long long>(upPeriod),
                   stateName(mRequestedState), stateName(mCurrentDiskState));
    if (upPeriod < static_cast<LONG64>(mCurrentD3Timeout)) return;
    if (mRequestedState != DiskPowerRequest::Down) {
        mRequestedState = DiskPowerRequest::Down;
        mCurrentDiskState = DiskPowerRequest::Up;
        host::logPrint(4,
                       "NvcPowerTimer::tick: timer expired, diskUpPeriod=%llds, mCurrentD3Timeout=%ds. Veto IR and "
                       "enter D3 path.\n",
                       static_cast<long long>(upPeriod), static_cast<int>(mCurrentD3Timeout));
    }
    host::logPrint(4, "NvcPowerTimer::tick: %s mRequestedState=%s, mCurrentDiskState=%s\n", "NvcPowerTimer::tick",
                   stateName(mRequestedState), stateName(mCurrentDiskState));
    // upStart stays as it is, so later ticks ask again until the disk is noted down or cleaning
    // restarts the period.
    if (mCurrentDiskState == DiskPowerRequest::Up && requestPowerUpdate != nullptr) requestPowerUpdate(requestContext);
    // A time-out raised for cleaning lasts for one expiry.
    mCurrentD3Timeout = savedTimeout;
}

void NvcPowerTimer::powerSourceTimeout(ULONG seconds) {
    savedTimeout = seconds;
    // A shorter time-out waits: with 60 current and 30 given, 60 still applies until the next
    // expiry or a stop.
    if (mCurrentD3Timeout < seconds) mCurrentD3Timeout = seconds;
}

bool NvcPowerTimer::cacheCleaningNotify(ULONG cleaningSeconds) {
    if (running == 0) {
        host::logPrint(4, "NvcPowerTimer::cacheCleaningNotify: NvcPowerTimer::cacheCleaningNotify: the timer if off, do "
                          "not veto IR\n");
        return false;
    }
    if (cleaningSeconds > mCurrentD3Timeout) mCurrentD3Timeout = cleaningSeconds;
    mRequestedState = DiskPowerRequest::Up;
    // The full time-out runs again from here, even for a short cleaning: 50 s into a 60 s
    // time-out, a 20 s cleaning leaves 60 s, not 10.
    upStart = now(&frequency);
    host::logPrint(4,
                   "NvcPowerTimer::cacheCleaningNotify: %s cleaning started, mCurrentD3Timeout=%ds. Veto IR to allow "
                   "finishing the cleaning operation\n",
                   "NvcPowerTimer::cacheCleaningNotify", static_cast<int>(mCurrentD3Timeout));
    return true;
}
