// What StorPort knows about the request behind an SRB that came from above:
// the I/O priority hint, the file-object flag, the request key, the
// requested length and the requesting process. SRBs a miniport made itself,
// and those the class layer sent without a system request, have none.
#pragma once

#include <stddef.h>

#include "nt/srb.h"
#include "nt/miniport.h"
#include "nt/storport.h"

constexpr ULONG ExtFunctionGetRequestInfo = 61;

constexpr ULONG STOR_REQUEST_INFO_VER_1 = 1;
constexpr ULONG STOR_REQUEST_INFO_VER_2 = 2;

// Flags of the request information.
constexpr ULONG REQUEST_INFO_NO_FILE_OBJECT_FLAG = 0x40;

// Priority hints: very low 0, low 1, normal 2, high 3, critical 4.
constexpr ULONG IoPriorityHintNormal = 2;

struct STOR_REQUEST_INFO {
    USHORT Version;
    USHORT Size;
    ULONG PriorityHint;
    ULONG Flags;
    ULONG Key;
    ULONG Length;
    BOOLEAN IsWriteRequest;
    UCHAR Reserved[3];
    ULONG64 Reserved2;  // version 1 ends here
    ULONG64 ProcessId;  // version 2
};
static_assert(sizeof(STOR_REQUEST_INFO) == 40);
static_assert(offsetof(STOR_REQUEST_INFO, ProcessId) == 32);

// STOR_STATUS_INVALID_PARAMETER when the SRB carries no request from above.
inline ULONG StorPortGetRequestInfo(PVOID hwDeviceExtension, SCSI_REQUEST_BLOCK* srb, STOR_REQUEST_INFO* info) {
    return StorPortExtendedFunction(ExtFunctionGetRequestInfo, hwDeviceExtension, reinterpret_cast<ULONG_PTR>(srb),
                                    reinterpret_cast<ULONG_PTR>(info), 0);
}
