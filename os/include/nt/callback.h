// Executive callback objects, declared in our own form.
#pragma once

#include "nt/kernel.h"

struct CALLBACK_OBJECT;
using PCALLBACK_OBJECT = CALLBACK_OBJECT*;
using PCALLBACK_FUNCTION = void (*)(PVOID callbackContext, PVOID argument1, PVOID argument2);

constexpr ULONG OBJ_PERMANENT = 0x10;

// Opens (or with create, creates) the named callback object. The caller holds a reference it
// drops with ObDereferenceObject.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, OBJECT_ATTRIBUTES* objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks);
// Returns the registration handle, or null.
PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction,
                         PVOID callbackContext);
void ExUnregisterCallback(PVOID callbackRegistration);

// Argument1 values of \Callback\PowerState.
constexpr ULONG_PTR PO_CB_SYSTEM_POWER_POLICY = 0;
constexpr ULONG_PTR PO_CB_AC_STATUS = 1;
constexpr ULONG_PTR PO_CB_BUTTON_COLLISION = 2;
constexpr ULONG_PTR PO_CB_SYSTEM_STATE_LOCK = 3;
constexpr ULONG_PTR PO_CB_LID_SWITCH_STATE = 4;
constexpr ULONG_PTR PO_CB_PROCESSOR_POWER_POLICY = 5;
