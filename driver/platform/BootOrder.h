// Puts the operating system's boot manager at the head of the firmware's boot
// order. Volume changes can make the platform firmware put another option
// first; the volume port runs this on request from a work item.
#pragma once

#include "nt/firmware.h"
#include "platform/Pool.h"

namespace Wcdl {

class BootOrder {
public:
    // Result codes.
    static constexpr ULONG kDone = 1;
    static constexpr ULONG kFailed = 4;
    static constexpr ULONG kBusy = 5;

    explicit BootOrder(PoolOwner* poolOwner);

    // PASSIVE_LEVEL only (firmware variable services). One run at a time.
    ULONG setWindowsBootManagerFirstInBootOrder();
    bool bootIdContainsBootManager(USHORT optionNumber);

    // "Boot" and four upper-case hexadecimal digits, as the firmware names load options.
    static void formatLoadOptionName(USHORT optionNumber, WCHAR (&name)[9]);

    WCHAR nameBuffer[16];
    UNICODE_STRING name;
    PoolOwner* owner;

private:
    void setName(const WCHAR* text);
    ULONG reorder(USHORT* entries, ULONG count, ULONG attributes);
};

}  // namespace Wcdl

extern GUID kEfiGlobalVariableGuid;
constexpr ULONG kVectorPoolTag = makePoolTag("vect");
