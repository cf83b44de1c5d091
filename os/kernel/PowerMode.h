// The kernel's effective power mode (battery saver up to maximum performance):
// what the user or the platform chose, and the drivers that asked to hear of
// each change. The registration routines are found by name through
// MmGetSystemRoutineAddress, as on the systems that have them; a machine can
// play an older system whose kernel has none.
#pragma once

#include <cstdint>
#include <vector>

#include "nt/powermode.h"
#include "os/kernel/Machine.h"

namespace hbxos {

class PowerMode {
public:
    explicit PowerMode(Machine&) {}
    static PowerMode& current();

    // Whether MmGetSystemRoutineAddress finds the power-mode routines (a newer system).
    bool routinesPresent = true;
    // The mode now; setting it tells every registered callback (at PASSIVE_LEVEL, on the caller).
    PO_EFFECTIVE_POWER_MODE mode() const { return mode_; }
    void set(PO_EFFECTIVE_POWER_MODE mode);
    size_t registrations() const;

    NTSTATUS registerCallback(PO_EFFECTIVE_POWER_MODE_CALLBACK* callback, PVOID context, ULONG version,
                              PVOID* handle);
    NTSTATUS unregisterCallback(PVOID handle);

private:
    struct Registration {
        PO_EFFECTIVE_POWER_MODE_CALLBACK* callback;
        PVOID context;
        bool live;
    };
    PO_EFFECTIVE_POWER_MODE mode_ = PoEffectivePowerModeBalanced;
    std::vector<Registration> registrations_;  // a handle is the index + 1
};

}  // namespace hbxos
