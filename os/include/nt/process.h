// Process creation and exit notifications as a driver sees them: a routine
// registered once is called on the creating or exiting thread at
// PASSIVE_LEVEL, with the new process's details on creation and none on exit.
#pragma once

#include "nt/types.h"

struct EPROCESS;
using PEPROCESS = EPROCESS*;

// Flags of PS_CREATE_NOTIFY_INFO: the image file name is the name the image was opened by.
constexpr ULONG PS_CREATE_FILE_OPEN_NAME_AVAILABLE = 0x1;

struct PS_CREATE_NOTIFY_INFO {
    SIZE_T Size;
    ULONG Flags;
    HANDLE ParentProcessId;
    const UNICODE_STRING* ImageFileName;  // valid only with PS_CREATE_FILE_OPEN_NAME_AVAILABLE
    NTSTATUS CreationStatus;               // a routine may refuse the creation
};

// createInfo is null when the process exits.
using PCREATE_PROCESS_NOTIFY_ROUTINE_EX = void (*)(PEPROCESS process, HANDLE processId,
                                                   PS_CREATE_NOTIFY_INFO* createInfo);

// PASSIVE_LEVEL only. remove: take the routine off again (STATUS_INVALID_PARAMETER when it
// was not registered). A routine registered twice is refused the same way.
NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine, BOOLEAN remove);
