// The protocol command a storage stack hands a miniport directly
// (SRB_FUNCTION_PROTOCOL_COMMAND): a STORAGE_PROTOCOL_COMMAND header followed
// by the protocol's own command; the data areas and the error-information
// area follow at the offsets the header gives, counted from its start.
#pragma once

#include "nt/types.h"

constexpr UCHAR SRB_FUNCTION_PROTOCOL_COMMAND = 0x09;

constexpr ULONG STORAGE_PROTOCOL_STRUCTURE_VERSION = 1;
constexpr ULONG STORAGE_PROTOCOL_COMMAND_LENGTH_NVME = 64;
constexpr ULONG ProtocolTypeNvme = 3;

// CommandSpecific values for NVMe.
constexpr ULONG STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND = 1;
constexpr ULONG STORAGE_PROTOCOL_SPECIFIC_NVME_NVM_COMMAND = 2;

// ReturnStatus values.
constexpr ULONG STORAGE_PROTOCOL_STATUS_PENDING = 0;
constexpr ULONG STORAGE_PROTOCOL_STATUS_SUCCESS = 1;
constexpr ULONG STORAGE_PROTOCOL_STATUS_ERROR = 2;

struct STORAGE_PROTOCOL_COMMAND {
    ULONG Version;
    ULONG Length;
    ULONG ProtocolType;
    ULONG Flags;
    ULONG ReturnStatus;
    ULONG ErrorCode;
    ULONG CommandLength;
    ULONG ErrorInfoLength;
    ULONG DataToDeviceTransferLength;
    ULONG DataFromDeviceTransferLength;
    ULONG TimeOutValue;
    ULONG ErrorInfoOffset;
    ULONG DataToDeviceBufferOffset;
    ULONG DataFromDeviceBufferOffset;
    ULONG CommandSpecific;
    ULONG Reserved0;
    ULONG FixedProtocolReturnData;
    ULONG Reserved1[3];
    UCHAR Command[4];
};
static_assert(sizeof(STORAGE_PROTOCOL_COMMAND) == 84);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, ErrorInfoOffset) == 44);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, FixedProtocolReturnData) == 64);
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Command) == 80);
