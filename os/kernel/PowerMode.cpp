/*
 * Keeps a power mode and a list of callbacks to tell of each change, and resolves kernel routine
 * names to addresses. A driver looks up a routine by name, calls it through the returned pointer,
 * and the call lands in the current PowerMode object. Registering appends a slot and unregistering
 * only marks it dead, so handles stay valid as the list grows.
 */
#include "os/kernel/PowerMode.h"

#include <cstring>
#include <sstream>
#include <string>

#include "os/kernel/MachineImpl.h"
#include "os/objects/PerMachine.h"
#include "os/registry/Utf16.h"

namespace hbxos {

PowerMode& PowerMode::current() { return perMachine<PowerMode>(); }

// The mode is stored before the walk, so a callback that registers another gives the newcomer the
// new mode at once; the fixed count then keeps it from being told twice.
void PowerMode::set(PO_EFFECTIVE_POWER_MODE mode) {
    mode_ = mode;
    // A callback may register or unregister: walk by index over what exists now.
    const size_t count = registrations_.size();
    for (size_t i = 0; i < count; ++i) {
        // Copied, not referenced: a callback that registers can make the vector reallocate.
        // Reading the slot only on its turn also skips one that an earlier callback unregistered.
        Registration r = registrations_[i];
        if (r.live) r.callback(mode, r.context);
    }
}

size_t PowerMode::registrations() const {
    size_t n = 0;
    for (const auto& r : registrations_) n += r.live;
    return n;
}

NTSTATUS PowerMode::registerCallback(PO_EFFECTIVE_POWER_MODE_CALLBACK* callback, PVOID context, ULONG version,
                                     PVOID* handle) {
    machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "PoRegisterForEffectivePowerModeNotifications");
    // Checked before anything is stored, so a refused call leaves the list and *handle untouched.
    if (callback == nullptr || handle == nullptr || version < 1 || version > PO_EFFECTIVE_POWER_MODE_V2) {
        return STATUS_INVALID_PARAMETER;
    }
    registrations_.push_back({callback, context, true});
    *handle = reinterpret_cast<PVOID>(static_cast<uintptr_t>(registrations_.size()));
    // The new subscriber hears the mode in force at once.
    callback(mode_, context);
    return STATUS_SUCCESS;
}

NTSTATUS PowerMode::unregisterCallback(PVOID handle) {
    const auto index = reinterpret_cast<uintptr_t>(handle);
    // Handle 0 is never issued. With two slots, handle 2 means slot 1 and handle 3 is refused, as
    // is a handle already unregistered.
    if (index == 0 || index > registrations_.size() || !registrations_[index - 1].live) {
        std::ostringstream msg;
        msg << "PoUnregisterFromEffectivePowerModeNotifications(" << handle << "): not a registration";
        machineImpl().violation("powermode", msg.str());
        return STATUS_INVALID_PARAMETER;
    }
    // Erasing the slot would shift later ones and make their handles name the wrong registration.
    registrations_[index - 1].live = false;
    return STATUS_SUCCESS;
}

namespace {
NTSTATUS registerEffectivePowerMode(PO_EFFECTIVE_POWER_MODE_CALLBACK* callback, PVOID context, ULONG version,
                                    PVOID* handle) {
    return PowerMode::current().registerCallback(callback, context, version, handle);
}
NTSTATUS unregisterEffectivePowerMode(PVOID handle) { return PowerMode::current().unregisterCallback(handle); }

struct NamedRoutine {
    const char* name;
    PVOID routine;
    bool powerMode;  // present only on a system with the power-mode routines
};
const NamedRoutine kRoutines[] = {
    {"PoRegisterForEffectivePowerModeNotifications", reinterpret_cast<PVOID>(&registerEffectivePowerMode), true},
    {"PoUnregisterFromEffectivePowerModeNotifications", reinterpret_cast<PVOID>(&unregisterEffectivePowerMode), true},
};
}  // namespace

}  // namespace hbxos

PVOID MmGetSystemRoutineAddress(UNICODE_STRING* systemRoutineName) {
    hbxos::machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress");
    if (systemRoutineName == nullptr || systemRoutineName->Buffer == nullptr) return nullptr;
    // Length counts bytes, so it is divided to give characters.
    const std::string name = hbxos::toUtf8(systemRoutineName->Buffer, systemRoutineName->Length / sizeof(WCHAR));
    for (const auto& r : hbxos::kRoutines) {
        if (name != r.name) continue;
        // An absent routine looks the same to the caller as an unknown name.
        if (r.powerMode && !hbxos::PowerMode::current().routinesPresent) return nullptr;
        return r.routine;
    }
    return nullptr;
}
