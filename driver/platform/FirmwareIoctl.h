// The firmware request (information, download, activation) as every disk
// driver receives it: an SRB_IO_CONTROL header followed by a
// FIRMWARE_REQUEST_BLOCK whose data buffer holds the function's structure.
// The NVMe and AHCI drivers share the checks; each answers the functions in
// its own way.
//
// Every offset and length in the request is outside input: the validator
// proves that the block and the function's structure lie inside the SRB's
// buffer before any caller reads them.
#pragma once

#include "nt/srb.h"
#include "platform/ManagementRequests.h"

// Control code of the standard form; the addressed form is kFirmwareAddressedControlCode.
constexpr ULONG kFirmwareControlCode = 0x1B0780;

// Where the FIRMWARE_REQUEST_BLOCK starts (from the header's start) in each form.
constexpr ULONG kFirmwareBlockOffset = 28;
constexpr ULONG kFirmwareAddressedBlockOffset = 32;

// FIRMWARE_REQUEST_BLOCK fields (from the block's start).
constexpr ULONG kFirmwareBlockVersion = 0;
constexpr ULONG kFirmwareBlockSize = 4;
constexpr ULONG kFirmwareBlockFunction = 8;
constexpr ULONG kFirmwareBlockFlags = 12;
constexpr ULONG kFirmwareBlockDataOffset = 16;
constexpr ULONG kFirmwareBlockDataLength = 20;
constexpr ULONG kFirmwareBlockBytes = 24;

constexpr ULONG kFirmwareFunctionGetInfo = 1;
constexpr ULONG kFirmwareFunctionDownload = 2;
constexpr ULONG kFirmwareFunctionActivate = 3;

// FIRMWARE_STATUS codes (the request's ReturnCode).
constexpr ULONG kFirmwareStatusSuccess = 0x00;
constexpr ULONG kFirmwareStatusError = 0x01;
constexpr ULONG kFirmwareStatusIllegalRequest = 0x02;
constexpr ULONG kFirmwareStatusInvalidParameter = 0x03;
constexpr ULONG kFirmwareStatusInputBufferTooBig = 0x04;
constexpr ULONG kFirmwareStatusOutputBufferTooSmall = 0x05;
constexpr ULONG kFirmwareStatusInvalidSlot = 0x06;
constexpr ULONG kFirmwareStatusInvalidImage = 0x07;
constexpr ULONG kFirmwareStatusControllerError = 0x10;
constexpr ULONG kFirmwareStatusPowerCycleRequired = 0x20;

// STORAGE_FIRMWARE_DOWNLOAD(_V2) and STORAGE_FIRMWARE_ACTIVATE fields.
constexpr ULONG kFirmwareDownloadOffset = 8;       // u64
constexpr ULONG kFirmwareDownloadBufferSize = 16;  // u64
constexpr ULONG kFirmwareDownloadSlot = 24;        // version 2: u8
constexpr ULONG kFirmwareDownloadImageSize = 28;   // version 2: u32
constexpr ULONG kFirmwareDownloadBytesV1 = 24;
constexpr ULONG kFirmwareDownloadBytesV2 = 32;
constexpr ULONG kFirmwareActivateSlot = 8;
constexpr ULONG kFirmwareActivateBytes = 12;

// A checked request: where its block is and what its data buffer holds.
struct FirmwareRequest {
    ULONG blockOffset;
    ULONG function;
    ULONG dataOffset;  // from the header's start; dataOffset + dataLength lies inside the buffer
    ULONG dataLength;
    ULONG version;     // of the function's structure
};

// Checks a firmware request. secondForm: the request came in the addressed
// form, whose structures must be version 2. Returns kFirmwareStatusSuccess (0)
// with *request filled, or the FIRMWARE_STATUS code to answer (2, 3 or 6) with
// the SRB status to use in *srbStatus.
ULONG validateFirmwareIoctl(const SCSI_REQUEST_BLOCK* srb, bool secondForm, UCHAR* srbStatus,
                            FirmwareRequest* request = nullptr);
