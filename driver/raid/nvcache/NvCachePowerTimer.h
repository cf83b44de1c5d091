// The power record of the non-volatile cache manager's power saving: the D3
// time-outs the engine's power-source handling sets, and the armed state a
// disk wake clears.
#pragma once

#include "nt/types.h"

class NvCachePowerTimer {
public:
    // A disk was put back into D0: an armed record is disarmed and stamped
    // with the performance counter; the pending count is cleared.
    void noteDiskAwake();
    // The D3 time-out for the new power source; the maximum never drops.
    void setD3Timeout(ULONG seconds);

    UCHAR armed;
    LONG pendingCount;
    LONG64 stamp;
    ULONG d3Timeout;     // seconds
    ULONG maxD3Timeout;  // seconds
};
