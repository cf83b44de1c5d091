// Tells an owner (the RAID port layer's or the AHCI driver's controller) when
// the machine changes between AC and battery power and when the system is
// about to sleep or has come back, through the kernel's \Callback\PowerState.
#pragma once

#include "nt/callback.h"

namespace Wcdl {

class PowerStateCallback {
public:
    // kind: PO_CB_AC_STATUS (flag: on AC power) or PO_CB_SYSTEM_STATE_LOCK (flag: the system has
    // come back; false when it is about to sleep).
    using OwnerFunction = void (*)(void* ownerContext, ULONG_PTR kind, bool flag);

    PowerStateCallback();
    // The owner function and context are set before the registration and never change.
    void registerCallback(OwnerFunction function, void* context);
    // The owner's teardown: drops the registration and the callback object, and clears the owner's
    // pointer to this record.
    void teardown(PowerStateCallback** ownerPointer);

    static void callbackFunc(PVOID callbackContext, PVOID argument1, PVOID argument2);

    WCHAR nameBuffer[128];
    UNICODE_STRING name;
    PCALLBACK_OBJECT callbackObject;
    PVOID registration;
    OwnerFunction ownerFunction;
    void* ownerContext;
};

}  // namespace Wcdl
