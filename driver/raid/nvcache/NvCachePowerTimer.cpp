/*
 * Records disk wakes and D3 time-out changes, taking no lock itself.
 */
#include "raid/nvcache/NvCachePowerTimer.h"

#include "nt/kernel.h"

void NvCachePowerTimer::noteDiskAwake() {
    // Wakes while disarmed keep the earlier stamp.
    if (armed != 0) {
        armed = 0;
        stamp = KeQueryPerformanceCounter(nullptr).QuadPart;
    }
    pendingCount = 0;
}

void NvCachePowerTimer::setD3Timeout(ULONG seconds) {
    d3Timeout = seconds;
    if (maxD3Timeout < seconds) {
        maxD3Timeout = seconds;
    }
    // Told last, once both fields are updated.
    if (source != nullptr) source->d3TimeoutChanged(seconds);
}
