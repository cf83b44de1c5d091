// The power and PnP forms of the SCSI request block and the capabilities a
// unit's query-capabilities request returns, declared in our own form
// (64-bit layouts). Path, target and LUN sit where they sit in every SRB.
#pragma once

#include "nt/srb.h"
#include "nt/unitcontrol.h"

constexpr UCHAR SRB_FUNCTION_GET_DUMP_INFO = 0x2A;
constexpr UCHAR SRB_FUNCTION_FREE_DUMP_INFO = 0x2B;

constexpr UCHAR SRB_POWER_FLAGS_ADAPTER_REQUEST = 0x01;
constexpr ULONG SRB_PNP_FLAGS_ADAPTER_REQUEST = 0x01;

enum STOR_PNP_ACTION : LONG {
    StorStartDevice = 0x0,
    StorRemoveDevice = 0x2,
    StorStopDevice = 0x4,
    StorQueryCapabilities = 0x9,
    StorQueryResourceRequirements = 0xB,
    StorFilterResourceRequirements = 0xD,
    StorSurpriseRemoval = 0x17,
};

struct SCSI_POWER_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR SrbPowerFlags;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    STOR_DEVICE_POWER_STATE DevicePowerState;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    LONG PowerAction;
    ULONG Reserved;
    UCHAR Reserved5[16];
};
static_assert(sizeof(SCSI_POWER_REQUEST_BLOCK) == sizeof(SCSI_REQUEST_BLOCK));
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, PathId) == offsetof(SCSI_REQUEST_BLOCK, PathId));
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, SrbExtension) == offsetof(SCSI_REQUEST_BLOCK, SrbExtension));

struct SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR PnPSubFunction;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    STOR_PNP_ACTION PnPAction;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG SrbPnPFlags;
    ULONG Reserved;
    UCHAR Reserved4[16];
};
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == sizeof(SCSI_REQUEST_BLOCK));
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, SrbPnPFlags) == 64);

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
constexpr ULONG MESSAGE_VECTOR_ANY = 0xFFFFFFFE;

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
