// What a unit's query-capabilities request returns and the resource
// requirements an adapter may filter, declared in our own form (64-bit
// layouts). The power and PnP forms of the SRB itself are in nt/srb.h.
#pragma once

#include "nt/srb.h"
#include "nt/unitcontrol.h"

// What a query-capabilities request to a unit fills (version 2 and later carry the address).
struct STOR_DEVICE_CAPABILITIES_EX {
    USHORT Version;
    USHORT Size;
    ULONG Flags;  // DeviceD1, DeviceD2, LockSupported, ... as bits
    ULONG Address;
    ULONG UINumber;
};
static_assert(offsetof(STOR_DEVICE_CAPABILITIES_EX, Address) == 8);

// The interrupt resources of a device as PnP offers them (ScsiAdapterFilterResourceRequirements).
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr USHORT CM_RESOURCE_INTERRUPT_MESSAGE = 0x0002;
constexpr USHORT IrqPolicyAllCloseProcessors = 1;
constexpr USHORT IrqPolicySpecifiedProcessors = 4;
constexpr ULONG CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN = 0xFFFFFFFE;  // any message vector

struct IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;
    UCHAR ShareDisposition;
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    union {
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
            USHORT AffinityPolicy;
            USHORT Group;
            LONG PriorityPolicy;
            KAFFINITY TargetedProcessors;
        } Interrupt;
        UCHAR Raw[24];
    } u;
};
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32);

struct IO_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    IO_RESOURCE_DESCRIPTOR Descriptors[1];
};
static_assert(offsetof(IO_RESOURCE_LIST, Descriptors) == 8);

struct IO_RESOURCE_REQUIREMENTS_LIST {
    ULONG ListSize;
    ULONG InterfaceType;
    ULONG BusNumber;
    ULONG SlotNumber;
    ULONG Reserved[3];
    ULONG AlternativeLists;
    IO_RESOURCE_LIST List[1];
};
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) == 32);

// The parameter of ScsiAdapterFilterResourceRequirements.
struct STOR_FILTER_RESOURCE_REQUIREMENTS {
    ULONG Version;
    ULONG Size;
    IO_RESOURCE_REQUIREMENTS_LIST* ResourceRequirementsList;
};
