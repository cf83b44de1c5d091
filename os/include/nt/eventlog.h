// The system event log as the kernel offers it to drivers: I/O error-log
// entries whose error code is a message-table identifier.
#pragma once

#include "nt/types.h"

struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);

// The largest entry the kernel accepts.
constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

// ioObject: the driver or device object the entry is logged for. Null when the
// size is out of range or no entry is available. Up to DISPATCH_LEVEL.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
void IoWriteErrorLogEntry(PVOID entry);
void IoFreeErrorLogEntry(PVOID entry);
