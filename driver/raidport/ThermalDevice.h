// What a RAID volume's thermal handling needs of a hybrid module's device:
// its zone, its queue's throttle class, its capability switch and a way to
// program the thresholds of its zone again. The transport's device provides
// it; tests provide doubles.
#pragma once

#include "nt/types.h"

namespace raidport {

class ThermalDevice {
public:
    virtual ULONG zone() const = 0;
    virtual ULONG throttleMode() const = 0;
    virtual void setThrottleMode(ULONG mode) = 0;
    virtual void setThermalCapable(bool capable) = 0;
    // Programs the thresholds of the device's zone again, without a new reading.
    virtual void reapplyThresholds() = 0;

protected:
    ~ThermalDevice() = default;
};

}  // namespace raidport
