// Plug-and-play requests a miniport receives (the PnP form of the SCSI request
// block) and the resource-requirements list an adapter may filter, declared in
// our own form (64-bit layouts).
#pragma once

#include "nt/srb.h"

// Gives the layouts for two jobs: reading a plug-and-play request, and walking or editing the
// interrupt needs of an adapter. PnPAction says what is asked, and SrbPnPFlags whether it concerns
// the adapter or the unit named by PathId, TargetId and Lun. The requirements are nested by value:
// a header, then alternative lists, then 32-byte descriptors. The asserts pin the offsets because
// the memory is shared with the system.
enum STOR_PNP_ACTION : ULONG {
    StorStartDevice = 0x0,
    StorRemoveDevice = 0x2,
    StorStopDevice = 0x4,
    StorQueryCapabilities = 0x9,
    StorQueryResourceRequirements = 0xB,
    StorFilterResourceRequirements = 0xD,
    StorSurpriseRemoval = 0x17,
};

constexpr ULONG SRB_PNP_FLAGS_ADAPTER_REQUEST = 0x1;

struct SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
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
    ULONG Reserved4[2];
};
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, PnPAction) == 8);
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, SrbExtension) == 56);
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, SrbPnPFlags) == 64);

// Resource requirements.
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr USHORT CM_RESOURCE_INTERRUPT_MESSAGE = 0x0002;
// Stands in the vector fields where a message interrupt has no real vector. With MSI the range
// encodes the message count: 8 messages run from 0xFFFFFFF7 to 0xFFFFFFFE.
constexpr ULONG CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN = 0xFFFFFFFE;
constexpr USHORT IrqPolicyAllCloseProcessors = 1;
constexpr USHORT IrqPolicySpecifiedProcessors = 4;

struct IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;
    UCHAR ShareDisposition;
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    // Type selects the member: read Interrupt only after checking for CmResourceTypeInterrupt.
    union {
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
            USHORT AffinityPolicy;
            USHORT Group;
            ULONG PriorityPolicy;
            // Counts only when AffinityPolicy is IrqPolicySpecifiedProcessors; the bits are
            // processors within Group.
            KAFFINITY TargetedProcessors;
        } Interrupt;
        struct {
            ULONG Data[6];
        } Generic;
    } u;
};
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.TargetedProcessors) == 24);

// Variable length: Count descriptors follow, so a list takes 8 + 32 * Count bytes, 104 for three.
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
    // Only the first list can be indexed. The next begins right behind the last descriptor of the
    // one before, so step by its Count, not by sizeof.
    IO_RESOURCE_LIST List[1];
};
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) == 32);

// The parameter of ScsiAdapterFilterResourceRequirements.
struct STOR_FILTER_RESOURCE_REQUIREMENTS {
    ULONG Version;
    ULONG Size;
    IO_RESOURCE_REQUIREMENTS_LIST* ResourceRequirementsList;
};
