// The SCSI request block and the miniport I/O-control header, declared in our
// own form. Layouts are those of the 64-bit platform.
#pragma once

#include "nt/types.h"

// SRB functions (low 8 bits of Function).
constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
constexpr UCHAR SRB_FUNCTION_IO_CONTROL = 0x02;
constexpr UCHAR SRB_FUNCTION_SHUTDOWN = 0x07;
constexpr UCHAR SRB_FUNCTION_FLUSH = 0x08;
// The request to abort is the one NextSrb points to, not this block.
constexpr UCHAR SRB_FUNCTION_ABORT_COMMAND = 0x10;
constexpr UCHAR SRB_FUNCTION_RESET_BUS = 0x12;
constexpr UCHAR SRB_FUNCTION_RESET_DEVICE = 0x13;
constexpr UCHAR SRB_FUNCTION_RESET_LOGICAL_UNIT = 0x20;
constexpr UCHAR SRB_FUNCTION_POWER = 0x24;
constexpr UCHAR SRB_FUNCTION_PNP = 0x25;
constexpr UCHAR SRB_FUNCTION_DUMP_POINTERS = 0x26;
constexpr UCHAR SRB_FUNCTION_FREE_DUMP_POINTERS = 0x27;
// Marks the extended request layout. Only Length, Function and SrbStatus sit where
// SCSI_REQUEST_BLOCK has them, so test Function before reading further fields.
constexpr UCHAR SRB_FUNCTION_STORAGE_REQUEST_BLOCK = 0x28;

// SRB status (low 6 bits), with the two flag bits.
constexpr UCHAR SRB_STATUS_PENDING = 0x00;
constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
constexpr UCHAR SRB_STATUS_ABORT_FAILED = 0x03;
constexpr UCHAR SRB_STATUS_ERROR = 0x04;
constexpr UCHAR SRB_STATUS_BUSY = 0x05;
constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr UCHAR SRB_STATUS_INVALID_PATH_ID = 0x07;
constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
constexpr UCHAR SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
constexpr UCHAR SRB_STATUS_COMMAND_TIMEOUT = 0x0B;
constexpr UCHAR SRB_STATUS_MESSAGE_REJECTED = 0x0D;
constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
constexpr UCHAR SRB_STATUS_PARITY_ERROR = 0x0F;
constexpr UCHAR SRB_STATUS_REQUEST_SENSE_FAILED = 0x10;
constexpr UCHAR SRB_STATUS_NO_HBA = 0x11;
// Also reports a transfer shorter than asked; DataTransferLength then holds the bytes really
// moved.
constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
constexpr UCHAR SRB_STATUS_UNEXPECTED_BUS_FREE = 0x13;
constexpr UCHAR SRB_STATUS_PHASE_SEQUENCE_FAILURE = 0x14;
constexpr UCHAR SRB_STATUS_BAD_SRB_BLOCK_LENGTH = 0x15;
constexpr UCHAR SRB_STATUS_REQUEST_FLUSHED = 0x16;
constexpr UCHAR SRB_STATUS_INVALID_LUN = 0x20;
constexpr UCHAR SRB_STATUS_INVALID_TARGET_ID = 0x21;
constexpr UCHAR SRB_STATUS_BAD_FUNCTION = 0x22;
constexpr UCHAR SRB_STATUS_ERROR_RECOVERY = 0x23;
constexpr UCHAR SRB_STATUS_NOT_POWERED = 0x24;
constexpr UCHAR SRB_STATUS_LINK_DOWN = 0x25;
constexpr UCHAR SRB_STATUS_INSUFFICIENT_RESOURCES = 0x26;
constexpr UCHAR SRB_STATUS_THROTTLED_REQUEST = 0x27;
constexpr UCHAR SRB_STATUS_INVALID_PARAMETER = 0x28;
constexpr UCHAR SRB_STATUS_INTERNAL_ERROR = 0x30;
constexpr UCHAR SRB_STATUS_QUEUE_FROZEN = 0x40;
// A flag beside the status, set when SenseInfoBuffer holds sense data. A failed command with sense
// reads 0x84, so comparing the raw byte with SRB_STATUS_ERROR fails.
constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;

// Direction is seen from the host: in means device to memory. Neither bit means no data phase.
constexpr ULONG SRB_FLAGS_DATA_IN = 0x00000040;
constexpr ULONG SRB_FLAGS_DATA_OUT = 0x00000080;

// Function and SrbStatus keep offsets 2 and 3 in the PnP and power forms below, so a handler can
// look at Function first and then cast to the matching form.
struct SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    // Capacity of SenseInfoBuffer; sense data written there must be cut to it. Fixed-format sense
    // takes 18 bytes.
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    // Bytes requested on the way in, bytes transferred on completion.
    ULONG DataTransferLength;
    // In seconds.
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // One 4-byte slot with several uses, so writing one member overwrites the others.
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    ULONG Reserved;
    // Only the first CdbLength bytes are meaningful. Multi-byte fields inside are big-endian and
    // need swapping on this platform.
    UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72);

// Header of every miniport I/O control (SRB_FUNCTION_IO_CONTROL) data buffer.
struct SRB_IO_CONTROL {
    // Size of this header, 28; the payload starts right behind it.
    ULONG HeaderLength;
    // Eight raw bytes that need not end in a null, so compare them by length, not as a string.
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    // Payload bytes after the header, which is not counted: 512 here means a buffer of 540. Check
    // the sum against DataTransferLength before touching the payload.
    ULONG Length;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28);

// Further SRB functions StorPort sends.
constexpr UCHAR SRB_FUNCTION_RELEASE_RECOVERY = 0x11;
constexpr UCHAR SRB_FUNCTION_TERMINATE_IO = 0x14;
constexpr UCHAR SRB_FUNCTION_LOCK_QUEUE = 0x18;
constexpr UCHAR SRB_FUNCTION_UNLOCK_QUEUE = 0x19;
constexpr UCHAR SRB_FUNCTION_GET_DUMP_INFO = 0x2A;
constexpr UCHAR SRB_FUNCTION_FREE_DUMP_INFO = 0x2B;

// Strips the queue-frozen and autosense bits before a comparison: 0xC4 becomes 0x04,
// SRB_STATUS_ERROR. The highest status above, 0x30, still fits the mask.
constexpr UCHAR SRB_STATUS(UCHAR status) { return static_cast<UCHAR>(status & 0x3F); }

// STOR_PNP_ACTION values StorPort puts in a PnP SRB.
using STOR_PNP_ACTION = ULONG;
// The values equal the minor codes of the system's PnP requests, which explains the gaps.
constexpr ULONG StorStartDevice = 0x00;
constexpr ULONG StorRemoveDevice = 0x02;
constexpr ULONG StorStopDevice = 0x04;
constexpr ULONG StorQueryCapabilities = 0x09;
constexpr ULONG StorQueryResourceRequirements = 0x0B;
constexpr ULONG StorFilterResourceRequirements = 0x0D;
// The device is already gone, so its registers no longer answer.
constexpr ULONG StorSurpriseRemoval = 0x17;

// When clear, the request is for the unit given by PathId, TargetId and Lun.
constexpr ULONG SRB_PNP_FLAGS_ADAPTER_REQUEST = 0x00000001;
constexpr UCHAR SRB_POWER_FLAGS_ADAPTER_REQUEST = 0x01;

// SRB_FUNCTION_PNP: the same 88 bytes as a SCSI_REQUEST_BLOCK with the action
// where the queue fields are and the flags behind the extension pointer.
struct SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR Reserved1;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // Covers the four bytes from QueueTag to SenseInfoBufferLength, so those fields have no
    // meaning in a PnP request.
    ULONG PnPAction;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG SrbPnPFlags;
    ULONG Reserved2;
    // Lies over the Cdb; a PnP request carries no command.
    UCHAR Reserved3[16];
};
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, PnPAction) == 8);
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, SrbExtension) == 56);
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, SrbPnPFlags) == 64);

// STOR_POWER_ACTION: why a power request is made.
enum : LONG {
    StorPowerActionNone = 0,
    StorPowerActionReserved = 1,
    StorPowerActionSleep = 2,
    StorPowerActionHibernate = 3,
    StorPowerActionShutdown = 4,
    StorPowerActionShutdownReset = 5,
    StorPowerActionShutdownOff = 6,
    StorPowerActionWarmEject = 7,
};

// SRB_FUNCTION_POWER.
struct SCSI_POWER_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    // A single byte at offset 4, where the SCSI form has ScsiStatus; the PnP form keeps its flags
    // at offset 64 instead.
    UCHAR SrbPowerFlags;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    LONG DevicePowerState;  // STOR_DEVICE_POWER_STATE
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // Shares offset 64 with SrbPnPFlags of the PnP form, so Function must be checked before either
    // is read.
    LONG PowerAction;  // STOR_POWER_ACTION
    ULONG Reserved2;
    UCHAR Reserved3[16];
};
static_assert(sizeof(SCSI_POWER_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, DevicePowerState) == 8);
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, PowerAction) == 64);
