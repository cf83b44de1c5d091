/*
 * Listens to the kernel's power state callback object and forwards two kinds of its notifications
 * to one owner function. The constructor prepares the object name, registerCallback opens the
 * object and subscribes, and teardown undoes both. The kernel holds this object's address as the
 * callback context, so teardown has to run before its memory goes away.
 */
#include "platform/PowerStateCallback.h"

#include <string.h>

#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

namespace {

constexpr GUID kTraceGuid = {0x2f6c3d80, 0x7a14, 0x4e9b, {0x83, 0x0d, 0x51, 0x2a, 0x6e, 0x90, 0xc4, 0x04}};
constexpr char16_t kCallbackName[] = u"\\Callback\\PowerState";

}  // namespace

namespace Wcdl {

PowerStateCallback::PowerStateCallback() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    ULONG n = 0;
    while (kCallbackName[n] != 0 && n < 127) {
        nameBuffer[n] = kCallbackName[n];
        ++n;
    }
    nameBuffer[n] = 0;
    // The name points into this same object, so a byte copy would still refer to the first
    // object's buffer. Length counts bytes without the terminator: 20 characters give 40.
    name.Buffer = nameBuffer;
    name.Length = static_cast<USHORT>(n * sizeof(WCHAR));
    name.MaximumLength = sizeof(nameBuffer);
}

void PowerStateCallback::registerCallback(OwnerFunction function, void* context) {
    // Stored before subscribing, since a notification can arrive as soon as the registration
    // exists.
    ownerFunction = function;
    ownerContext = context;
    if (isCrashdumpMode()) {
        return;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    NTSTATUS status = ExCreateCallback(&object, &attributes, TRUE_B, FALSE_B);
    if (!NT_SUCCESS(status)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1,
                  "Wcdl::PowerStateCallback::registerCallback: ExCreateCallback failed, status 0x%08X",
                  static_cast<ULONG>(status));
        return;
    }
    // On a repeated call the earlier reference is dropped only once the new one is held.
    if (callbackObject != nullptr) {
        ObDereferenceObject(callbackObject);
    }
    callbackObject = object;
    PVOID handle = ExRegisterCallback(callbackObject, callbackFunc, this);
    if (handle == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "Wcdl::PowerStateCallback::registerCallback: not registered");
        return;
    }
    // The new registration is in place before the old one ends, so no notification falls between
    // them; had it failed, the old one would have stayed.
    if (registration != nullptr) {
        ExUnregisterCallback(registration);
    }
    registration = handle;
}

void PowerStateCallback::teardown(PowerStateCallback** ownerPointer) {
    if (isCrashdumpMode()) {
        return;
    }
    // Unsubscribes before giving up the object reference, and clears both fields so that a second
    // call finds nothing to undo. The crash-dump instance returns earlier and leaves the owner's
    // pointer as it was.
    if (registration != nullptr) {
        ExUnregisterCallback(registration);
        registration = nullptr;
    }
    if (callbackObject != nullptr) {
        ObDereferenceObject(callbackObject);
        callbackObject = nullptr;
    }
    if (ownerPointer != nullptr) {
        *ownerPointer = nullptr;
    }
}

void PowerStateCallback::callbackFunc(PVOID callbackContext, PVOID argument1, PVOID argument2) {
    auto* record = static_cast<PowerStateCallback*>(callbackContext);
    if (record == nullptr) {
        return;
    }
    // Both arguments are plain integers carried in pointers, not addresses to follow.
    auto kind = reinterpret_cast<ULONG_PTR>(argument1);
    auto value = reinterpret_cast<ULONG_PTR>(argument2);
    traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 3, "Wcdl::PowerStateCallback::callbackFunc: %llu %llu",
              static_cast<unsigned long long>(kind), static_cast<unsigned long long>(value));
    switch (kind) {
        case PO_CB_AC_STATUS:
        case PO_CB_SYSTEM_STATE_LOCK:
            if (record->ownerFunction != nullptr) {
                // The owner gets the kind, to tell the two events apart, and true only for a value
                // of exactly 1.
                record->ownerFunction(record->ownerContext, kind, value == 1);
            }
            break;
        default:
            break;
    }
}

}  // namespace Wcdl
