// The engine's view of the non-volatile cache's power saving: the D3
// time-outs the engine's power-source handling sets, the armed state a disk
// wake clears, and the cache's say in whether an array may let its disks go
// down. The engine holds it only while a cache manager runs power savings.
#pragma once

#include "nt/types.h"

class CfgArray;
class RaidDev;

// The cache's answer for one volume of an array about to power down.
namespace NvcPowerOpinion {
constexpr LONG None = -1;  // not the cache's volume, or nothing to say: the volume's own stop decides
constexpr LONG Veto = 0;
constexpr LONG Allow = 1;
}  // namespace NvcPowerOpinion

// What answers for the cache: its power-savings side.
class NvcPowerOpinionSource {
public:
    virtual LONG powerDownOpinion(const RaidDev* volume) = 0;
    // The array's disks went down (true) or came up.
    virtual void disksPowerChanged(const CfgArray* array, bool down) = 0;
    // The power source changed: the D3 time-out for it, in seconds.
    virtual void d3TimeoutChanged(ULONG seconds) = 0;

protected:
    ~NvcPowerOpinionSource() = default;
};

class NvCachePowerTimer {
public:
    // A disk was put back into D0: an armed record is disarmed and stamped
    // with the performance counter; the pending count is cleared.
    void noteDiskAwake();
    // The D3 time-out for the new power source; the maximum never drops.
    void setD3Timeout(ULONG seconds);

    LONG powerDownOpinion(const RaidDev* volume) const {
        return source != nullptr ? source->powerDownOpinion(volume) : NvcPowerOpinion::None;
    }
    void disksPowerChanged(const CfgArray* array, bool down) const {
        if (source != nullptr) source->disksPowerChanged(array, down);
    }

    UCHAR armed;
    LONG pendingCount;
    LONG64 stamp;
    ULONG d3Timeout;     // seconds
    ULONG maxD3Timeout;  // seconds
    NvcPowerOpinionSource* source;
};
