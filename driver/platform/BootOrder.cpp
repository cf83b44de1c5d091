/*
 * Moves the Windows boot manager to the front of the firmware's BootOrder variable, an array of
 * 16-bit load option numbers. A run takes the global busy flag, reads the whole array, and reorder
 * asks bootIdContainsBootManager about each entry in turn until one matches, then writes the array
 * back. The helpers share the object's single variable name, so setName must run again before a
 * firmware call that follows work on another variable. Firmware data is copied to pool buffers
 * that start small and are enlarged to the size the firmware reports.
 */
#include "platform/BootOrder.h"

#include <string.h>

#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

GUID kEfiGlobalVariableGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

namespace {

constexpr GUID kTraceGuid = {0x5d0e2b61, 0x91c3, 0x4a0e, {0xb7, 0x5f, 0x2e, 0x08, 0x44, 0x6a, 0x13, 0x03}};

// A first guess of 200 bytes; a longer boot order is read again into a buffer of the reported
// size.
constexpr ULONG kInitialEntries = 100;
constexpr ULONG kOptionBufferBytes = 1000;
// Both match texts must stay lower case, because equalsIgnoringCase folds only the firmware's text
// and compares these bytes as they are.
constexpr char kBootManagerDescription[] = "windows boot manager";
constexpr char kBootManagerPath[] = "\\efi\\microsoft\\boot\\bootmgfw.efi";
constexpr UCHAR kMediaDevicePath = 4;
constexpr UCHAR kFilePathSubtype = 4;

// One flag for all BootOrder objects, since the firmware variables they change are shared by the
// whole system.
volatile LONG busy = 0;

// Folds only A to Z; every other character, accented letters included, must match exactly.
WCHAR foldCase(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

// The UTF-16 text (at most maxChars, ending early at a terminator) equals the ASCII text, ignoring
// case.
bool equalsIgnoringCase(const UCHAR* text, ULONG maxChars, const char* ascii) {
    ULONG n = 0;
    for (; n < maxChars; ++n) {
        WCHAR c;
        // Copied bytewise because device path nodes can have odd lengths, which leaves the text at
        // an odd address.
        memcpy(&c, text + 2 * n, 2);
        if (c == 0) {
            break;
        }
        // The terminator test comes first so that a longer text never indexes past the end of the
        // ASCII string.
        if (ascii[n] == '\0' || foldCase(c) != static_cast<WCHAR>(static_cast<UCHAR>(ascii[n]))) {
            return false;
        }
    }
    // Equal only if the ASCII text is used up too: "windows" stops at n = 7, where the boot
    // manager description still has a space, and fails.
    return ascii[n] == '\0';
}

// Accepts null, so error paths can call it without a test; in crash dump mode the memory is
// deliberately not returned to the pool.
void freeVector(PoolOwner* owner, void* memory) {
    if (memory != nullptr && !isCrashdumpMode()) {
        freePool(owner, memory);
    }
}

}  // namespace

namespace Wcdl {

BootOrder::BootOrder(PoolOwner* poolOwner) : nameBuffer{}, name{}, owner(poolOwner) {}

// Cuts the text to 15 characters plus a terminator. Lengths are in bytes and Length leaves the
// terminator out: "BootOrder" gives Length 18 and MaximumLength 32.
void BootOrder::setName(const WCHAR* text) {
    ULONG n = 0;
    while (text[n] != 0 && n + 1 < sizeof(nameBuffer) / sizeof(WCHAR)) {
        nameBuffer[n] = text[n];
        ++n;
    }
    nameBuffer[n] = 0;
    name.Buffer = nameBuffer;
    name.Length = static_cast<USHORT>(n * sizeof(WCHAR));
    name.MaximumLength = sizeof(nameBuffer);
}

void BootOrder::formatLoadOptionName(USHORT optionNumber, WCHAR (&out)[9]) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = u'B';
    out[1] = u'o';
    out[2] = u'o';
    out[3] = u't';
    // Takes the digits from the highest down with shifts of 12, 8, 4 and 0, so 0x001A becomes
    // Boot001A.
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<WCHAR>(digits[(optionNumber >> (12 - 4 * i)) & 0xF]);
    }
    out[8] = 0;
}

// Answers false for an option that can't be read or parsed as well as for one that doesn't match,
// so one bad entry doesn't stop the search in reorder. Leaves the option's name in the shared name
// field.
bool BootOrder::bootIdContainsBootManager(USHORT optionNumber) {
    WCHAR optionName[9];
    formatLoadOptionName(optionNumber, optionName);
    setName(optionName);

    ULONG capacity = kOptionBufferBytes;
    auto* data = static_cast<UCHAR*>(allocatePool(owner, capacity, kVectorPoolTag));
    if (data == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1,
                  "Wcdl::BootOrder::bootIdContainsBootManager: no buffer for Boot%04X", optionNumber);
        return false;
    }
    memset(data, 0, capacity);
    ULONG size = capacity;
    NTSTATUS status = ExGetFirmwareEnvironmentVariable(&name, &kEfiGlobalVariableGuid, data, &size, nullptr);
    // The firmware has put the needed byte count in size, so one retry with exactly that capacity
    // follows. Nothing from the first buffer is needed.
    if (status == STATUS_BUFFER_TOO_SMALL && size > capacity) {
        freeVector(owner, data);
        capacity = size;
        data = static_cast<UCHAR*>(allocatePool(owner, capacity, kVectorPoolTag));
        if (data == nullptr) {
            // Sends the failed allocation through the common error exit below, where freeVector
            // accepts the null pointer.
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            memset(data, 0, capacity);
            status = ExGetFirmwareEnvironmentVariable(&name, &kEfiGlobalVariableGuid, data, &size, nullptr);
        }
    }
    if (!NT_SUCCESS(status)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2,
                  "Wcdl::BootOrder::bootIdContainsBootManager: reading Boot%04X failed, status 0x%08X",
                  optionNumber, static_cast<ULONG>(status));
        freeVector(owner, data);
        return false;
    }
    if (size > capacity) {
        size = capacity;
    }

    bool answer = false;
    // EFI_LOAD_OPTION: attributes, file-path-list length, description, device-path nodes.
    if (size >= 6) {
        USHORT pathListLength;
        memcpy(&pathListLength, data + 4, 2);
        // This test keeps the subtraction below from wrapping when the option claims a path list
        // longer than its data.
        if (static_cast<ULONG>(pathListLength) + 6 <= size) {
            // The most characters the description can have, its terminator included: 200 bytes of
            // data with a 100-byte path list leave (200 - 100 - 6) / 2 = 47.
            ULONG descriptionChars = (size - pathListLength - 6) / 2;
            ULONG length = 0;
            while (length < descriptionChars) {
                WCHAR c;
                memcpy(&c, data + 6 + 2 * length, 2);
                if (c == 0) {
                    break;
                }
                ++length;
            }
            bool descriptionMatches = equalsIgnoringCase(data + 6, length, kBootManagerDescription);
            // The extra character skips the terminator. "Windows Boot Manager" has 20 characters,
            // so its path list starts at 6 + 2 * 21 = 48.
            ULONG listStart = 6 + 2 * (length + 1);
            // Optional data after the path list is not walked, and a description without a
            // terminator can't push the end past the data.
            ULONG listEnd = listStart + pathListLength < size ? listStart + pathListLength : size;
            ULONG at = listStart;
            while (at + 4 <= listEnd) {
                UCHAR type = data[at];
                UCHAR subtype = data[at + 1];
                USHORT nodeLength;
                memcpy(&nodeLength, data + at + 2, 2);
                // A node that is shorter than its header or runs past the data ends the walk.
                if (nodeLength < 4 || nodeLength > listEnd - at) {
                    break;
                }
                if (type == kMediaDevicePath && subtype == kFilePathSubtype) {
                    // The first file path node decides, and both texts must match. The node's text
                    // normally includes its terminator, where the comparison stops.
                    answer = descriptionMatches &&
                             equalsIgnoringCase(data + at + 4, (nodeLength - 4u) / 2, kBootManagerPath);
                    break;
                }
                at += nodeLength;
            }
        }
    }
    freeVector(owner, data);
    return answer;
}

// Moves only the first match and keeps the relative order of the others. The attributes read with
// the variable are passed back unchanged in the write.
ULONG BootOrder::reorder(USHORT* entries, ULONG count, ULONG attributes) {
    for (ULONG i = 0; i < count; ++i) {
        if (!bootIdContainsBootManager(entries[i])) {
            continue;
        }
        // Already in front, so the firmware variable is not written at all.
        if (i == 0) {
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3,
                      "Wcdl::BootOrder::setWindowsBootManagerFirstInBootOrder: Boot%04X is first already",
                      entries[0]);
            return kDone;
        }
        USHORT chosen = entries[i];
        // Shifts the entries before the match up by one: with {3, 1, 0, 2} and a match at i = 2,
        // the array becomes {0, 3, 1, 2}. The ranges overlap, hence memmove.
        memmove(entries + 1, entries, i * sizeof(USHORT));
        entries[0] = chosen;
        // Needed again because bootIdContainsBootManager left the name of the last option it read.
        setName(u"BootOrder");
        NTSTATUS status = ExSetFirmwareEnvironmentVariable(&name, &kEfiGlobalVariableGuid, entries,
                                                           count * static_cast<ULONG>(sizeof(USHORT)), attributes);
        if (!NT_SUCCESS(status)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4,
                      "Wcdl::BootOrder::setWindowsBootManagerFirstInBootOrder: writing BootOrder failed, "
                      "status 0x%08X",
                      static_cast<ULONG>(status));
            return kFailed;
        }
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5,
                  "Wcdl::BootOrder::setWindowsBootManagerFirstInBootOrder: Boot%04X moved to the front", chosen);
        return kDone;
    }
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 6,
              "Wcdl::BootOrder::setWindowsBootManagerFirstInBootOrder: no boot manager option in BootOrder");
    return kFailed;
}

ULONG BootOrder::setWindowsBootManagerFirstInBootOrder() {
    // A second caller gets kBusy at once instead of waiting.
    if (InterlockedCompareExchange(&busy, 1, 0) != 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7,
                  "Wcdl::BootOrder::setWindowsBootManagerFirstInBootOrder: another run is in progress");
        return kBusy;
    }
    ULONG result = kFailed;
    setName(u"BootOrder");
    ULONG capacity = kInitialEntries;
    auto* entries = static_cast<USHORT*>(allocatePool(owner, capacity * sizeof(USHORT), kVectorPoolTag));
    if (entries == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8,
                  "Wcdl::BootOrder::setWindowsBootManagerFirstInBootOrder: no memory for the boot order");
    } else {
        memset(entries, 0, capacity * sizeof(USHORT));
        ULONG attributes = 0;
        ULONG size = capacity * sizeof(USHORT);
        NTSTATUS status =
            ExGetFirmwareEnvironmentVariable(&name, &kEfiGlobalVariableGuid, entries, &size, &attributes);
        ULONG count = 0;
        // A buffer that is too small is not yet a failure, as size then holds the bytes required.
        if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
            count = size / sizeof(USHORT);
            if (count > capacity) {
                auto* grown = static_cast<USHORT*>(allocatePool(owner, count * sizeof(USHORT), kVectorPoolTag));
                if (grown == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    memset(grown, 0, count * sizeof(USHORT));
                    memcpy(grown, entries, capacity * sizeof(USHORT));
                    // The old array is released only once its replacement exists, so entries stays
                    // valid for the single release at the end.
                    freeVector(owner, entries);
                    entries = grown;
                    capacity = count;
                    if (status == STATUS_BUFFER_TOO_SMALL) {
                        size = capacity * sizeof(USHORT);
                        status = ExGetFirmwareEnvironmentVariable(&name, &kEfiGlobalVariableGuid, entries, &size,
                                                                  &attributes);
                        count = size / sizeof(USHORT);
                        if (count > capacity) {
                            count = capacity;
                        }
                    }
                }
            }
        }
        if (!NT_SUCCESS(status)) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 9,
                      "Wcdl::BootOrder::setWindowsBootManagerFirstInBootOrder: reading BootOrder failed, "
                      "status 0x%08X",
                      static_cast<ULONG>(status));
        } else {
            result = reorder(entries, count, attributes);
        }
        freeVector(owner, entries);
    }
    // No path returns between taking the flag and this line; a new early return would leave later
    // runs answering kBusy.
    InterlockedExchange(&busy, 0);
    return result;
}

}  // namespace Wcdl
