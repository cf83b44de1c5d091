// Named kernel objects under \BaseNamedObjects, as drivers open the events
// that user-mode programs create.
#pragma once

#include "nt/kernel.h"

constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x1F0003;

struct OBJECT_TYPE;
// The event object type, for ObReferenceObjectByHandle.
extern OBJECT_TYPE* ExEventObjectType;

// PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND when no such event exists.
NTSTATUS ZwOpenEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* objectAttributes);
