// Executive callback objects (\Callback\...) and the stand-in power manager
// that notifies \Callback\PowerState: AC/battery changes, the system state
// lock around sleep, the lid switch and power policy changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nt/callback.h"
#include "os/kernel/Machine.h"

struct CALLBACK_OBJECT {
    std::u16string name;  // as created (compared without case)
    bool allowMultiple = false;
    int64_t references = 0;
    struct Registration {
        PCALLBACK_FUNCTION function;
        PVOID context;
        uint64_t id;
    };
    std::vector<std::unique_ptr<Registration>> registrations;
};

namespace hbxos {

class CallbackObjects {
public:
    explicit CallbackObjects(Machine& machine);
    static CallbackObjects& current();

    CALLBACK_OBJECT* find(const std::u16string& name);
    CALLBACK_OBJECT* create(const std::u16string& name, bool allowMultiple);
    // Calls every registration of the object, in registration order.
    void notify(const std::u16string& name, uintptr_t argument1, uintptr_t argument2);
    size_t registrations(const std::u16string& name);
    PVOID registerCallback(CALLBACK_OBJECT* object, PCALLBACK_FUNCTION function, PVOID context);
    bool unregisterCallback(PVOID registration);

    // The power manager's platform state (PowerManager below).
    bool aoAc = true;
    bool inConnectedStandby = false;

private:
    std::map<std::u16string, std::unique_ptr<CALLBACK_OBJECT>> objects_;  // lower-case names
    uint64_t nextId_ = 1;
};

// The power manager's notifications on \Callback\PowerState.
class PowerManager {
public:
    static void acPowerChanged(bool onAc) { notify(PO_CB_AC_STATUS, onAc ? 1 : 0); }
    // entering: the system is about to sleep (Argument2 0); resumed: it has come back (1).
    static void systemStateLock(bool resumed) { notify(PO_CB_SYSTEM_STATE_LOCK, resumed ? 1 : 0); }
    static void lidSwitch(bool open) { notify(PO_CB_LID_SWITCH_STATE, open ? 1 : 0); }
    static void notify(uintptr_t argument1, uintptr_t argument2);

    // Whether the platform has connected standby, as ZwPowerInformation(PlatformInformation)
    // answers it (a modern-standby machine unless a test says otherwise).
    static bool platformAoAc();
    static void setPlatformAoAc(bool aoAc);
    // The system enters connected standby (the screen went off) or leaves it: every started
    // StorPort adapter whose miniport claimed ScsiAdapterSystemPowerHints hears the system
    // power level (1 lowest on entry, 3 medium on exit). Refused (false) on a platform
    // without connected standby and when the system already is in the asked state.
    static bool connectedStandby(bool enter);
    static bool inConnectedStandby();
};

}  // namespace hbxos
