// Bug-check reason callbacks and the crash-dump hand-off, declared in our own form.
#pragma once

#include "nt/guid.h"
#include "nt/kernel.h"

enum KBUGCHECK_CALLBACK_REASON : ULONG {
    KbCallbackInvalid = 0,
    KbCallbackReserved1 = 1,
    KbCallbackSecondaryDumpData = 2,
    KbCallbackDumpIo = 3,
    KbCallbackAddPages = 4,
    KbCallbackSecondaryMultiPartDumpData = 5,
    KbCallbackRemovePages = 6,
    KbCallbackTriageDumpData = 7,
};

struct KBUGCHECK_REASON_CALLBACK_RECORD;
using PKBUGCHECK_REASON_CALLBACK_ROUTINE = void (*)(KBUGCHECK_CALLBACK_REASON reason,
                                                   KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                                   PVOID reasonSpecificData, ULONG reasonSpecificDataLength);

// The kernel links the record into its list and keeps it until deregistration.
struct KBUGCHECK_REASON_CALLBACK_RECORD {
    PVOID Entry[2];
    PKBUGCHECK_REASON_CALLBACK_ROUTINE CallbackRoutine;
    const UCHAR* Component;
    ULONG_PTR Checksum;
    KBUGCHECK_CALLBACK_REASON Reason;
    UCHAR State;
};
static_assert(sizeof(KBUGCHECK_REASON_CALLBACK_RECORD) == 48);
static_assert(offsetof(KBUGCHECK_REASON_CALLBACK_RECORD, Reason) == 40);
static_assert(offsetof(KBUGCHECK_REASON_CALLBACK_RECORD, State) == 44);

enum KBUGCHECK_DUMP_IO_TYPE : ULONG {
    KbDumpIoInvalid = 0,
    KbDumpIoHeader = 1,
    KbDumpIoBody = 2,
    KbDumpIoSecondaryData = 3,
    KbDumpIoComplete = 4,
};

struct KBUGCHECK_DUMP_IO {
    ULONG64 Offset;
    PVOID Buffer;
    ULONG BufferLength;
    KBUGCHECK_DUMP_IO_TYPE Type;
};
static_assert(sizeof(KBUGCHECK_DUMP_IO) == 24);

struct KBUGCHECK_SECONDARY_DUMP_DATA {
    PVOID InBuffer;
    ULONG InBufferLength;
    ULONG MaximumAllowed;
    GUID Guid;
    PVOID OutBuffer;
    ULONG OutBufferLength;
};
static_assert(sizeof(KBUGCHECK_SECONDARY_DUMP_DATA) == 48);
static_assert(offsetof(KBUGCHECK_SECONDARY_DUMP_DATA, OutBuffer) == 32);

BOOLEAN KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* callbackRecord,
                                         PKBUGCHECK_REASON_CALLBACK_ROUTINE callbackRoutine,
                                         KBUGCHECK_CALLBACK_REASON reason, const UCHAR* component);
BOOLEAN KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* callbackRecord);

// The dump port's question to the normal instance (SRB_FUNCTION_DUMP_POINTERS data buffer).
struct MINIPORT_DUMP_POINTERS {
    USHORT Version;
    USHORT Size;
    WCHAR DriverName[15];
    PVOID AdapterObject;
    PVOID MappedRegisterBase;
    ULONG CommonBufferSize;
    PVOID MiniportPrivateDumpData;
    ULONG SystemIoBusNumber;
    ULONG AdapterInterfaceType;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    PVOID AccessRanges;
    ULONG NumberOfBuses;
    BOOLEAN Master;
    BOOLEAN MapBuffers;
    UCHAR MaximumNumberOfTargets;
};
static_assert(offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData) == 0x40);
static_assert(sizeof(MINIPORT_DUMP_POINTERS) == 0x70);

constexpr USHORT DUMP_MINIPORT_VERSION_1 = 0x100;
constexpr USHORT DUMP_MINIPORT_STRUCTURE_SIZE = sizeof(MINIPORT_DUMP_POINTERS);

// PORT_CONFIGURATION_INFORMATION DumpMode values.
constexpr ULONG DUMP_MODE_NONE = 0;
constexpr ULONG DUMP_MODE_CRASH = 1;
constexpr ULONG DUMP_MODE_HIBER = 2;
constexpr ULONG DUMP_MODE_MARK_MEMORY = 3;
constexpr ULONG DUMP_MODE_RESUME = 4;

// StorPort extended function: tells the dump stack to preserve a range of the normal instance's
// memory for the dump instance. STOR_STATUS result.
ULONG StorPortMarkDumpMemory(PVOID hwDeviceExtension, PVOID address, ULONG_PTR length, ULONG flags);

// StorPort extended function 97, asked with an argument; its one-byte answer tells the miniport
// whether dump-pointer requests are to be refused. STOR_STATUS result.
ULONG StorPortQueryDumpPolicy(PVOID hwDeviceExtension, ULONG argument, UCHAR* answer);
