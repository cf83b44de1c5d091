/*
 * Checks a firmware request from the outside in, so that each read rests on a bound already
 * proven: first the SRB and its header, then the control code that fixes where the block starts,
 * then the block and the data range it names, last the structure of the requested function. Fields
 * are read from the raw buffer by offset through small load helpers. The first failed check ends
 * the work with its status code, and the caller's request record is filled after the last check
 * has passed.
 */
#include "platform/FirmwareIoctl.h"

#include <string.h>

namespace {

// Copies the bytes because an offset taken from the request need not be aligned for a direct
// 32-bit read.
ULONG load32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}

ULONG64 load64(const UCHAR* p) {
    ULONG64 v;
    memcpy(&v, p, 8);
    return v;
}

// Whether [offset, offset + length) lies inside limit bytes, without overflow.
bool inside(ULONG64 offset, ULONG64 length, ULONG64 limit) { return offset <= limit && length <= limit - offset; }

}  // namespace

ULONG validateFirmwareIoctl(const SCSI_REQUEST_BLOCK* srb, bool secondForm, UCHAR* srbStatus,
                            FirmwareRequest* request) {
    *srbStatus = SRB_STATUS_INVALID_REQUEST;
    if (srb == nullptr || srb->DataBuffer == nullptr || srb->DataTransferLength < sizeof(SRB_IO_CONTROL)) {
        return kFirmwareStatusIllegalRequest;
    }
    const auto* bytes = static_cast<const UCHAR*>(srb->DataBuffer);
    const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
    const ULONG transfer = srb->DataTransferLength;
    if (header->HeaderLength != sizeof(SRB_IO_CONTROL)) return kFirmwareStatusIllegalRequest;

    ULONG block;
    if (header->ControlCode == kFirmwareControlCode) {
        block = kFirmwareBlockOffset;
    } else if (header->ControlCode == kFirmwareAddressedControlCode) {
        block = kFirmwareAddressedBlockOffset;
    } else {
        return kFirmwareStatusIllegalRequest;
    }
    // Length counts the bytes behind the 28-byte header, so the block's end, block + 24, less 28
    // gives block - 4: 24 in the standard form, 28 in the addressed one.
    if (transfer < block + kFirmwareBlockBytes || header->Length < block - 4) return kFirmwareStatusIllegalRequest;
    // The addressed form carries its own layout version in front of the block.
    if (block == kFirmwareAddressedBlockOffset && bytes[28] != 1) return kFirmwareStatusInvalidParameter;

    const UCHAR* b = bytes + block;
    const ULONG dataOffset = load32(b + kFirmwareBlockDataOffset);
    const ULONG dataLength = load32(b + kFirmwareBlockDataLength);
    // The data must start behind the block and fit both the SRB's buffer and the length the header
    // declares; that sum is widened to 64 bits so a huge Length cannot wrap. Eight bytes are the
    // least because the version and the size word behind it are read below.
    if (load32(b + kFirmwareBlockVersion) != 1 || load32(b + kFirmwareBlockSize) != kFirmwareBlockBytes ||
        dataOffset < block + kFirmwareBlockBytes || dataLength < 8 || !inside(dataOffset, dataLength, transfer) ||
        !inside(dataOffset, dataLength, static_cast<ULONG64>(header->Length) + sizeof(SRB_IO_CONTROL))) {
        return kFirmwareStatusInvalidParameter;
    }

    const UCHAR* data = bytes + dataOffset;
    const ULONG version = load32(data);
    const ULONG function = load32(b + kFirmwareBlockFunction);
    const bool versionOk = secondForm ? version == 2 : (version == 1 || version == 2);
    switch (function) {
        case kFirmwareFunctionGetInfo:
            if (!versionOk) return kFirmwareStatusInvalidParameter;
            break;
        case kFirmwareFunctionDownload: {
            if (!versionOk) return kFirmwareStatusInvalidParameter;
            const ULONG size = version == 1 ? kFirmwareDownloadBytesV1 : kFirmwareDownloadBytesV2;
            if (load32(data + 4) != size || dataLength < size) return kFirmwareStatusInvalidParameter;
            // size is known not to exceed dataLength here, so the subtraction cannot wrap: a
            // version 1 request with 4120 data bytes may announce at most 4096 image bytes.
            if (load64(data + kFirmwareDownloadBufferSize) > dataLength - size) return kFirmwareStatusInvalidParameter;
            if (version == 2 && data[kFirmwareDownloadSlot] != 0xFF) {
                // A slot is chosen at activation; the drive is told only the image.
                *srbStatus = SRB_STATUS_SUCCESS;
                return kFirmwareStatusInvalidSlot;
            }
            break;
        }
        case kFirmwareFunctionActivate:
            if (version != 1 || load32(data + 4) != kFirmwareActivateBytes || dataLength < kFirmwareActivateBytes) {
                return kFirmwareStatusInvalidParameter;
            }
            break;
        default: return kFirmwareStatusInvalidParameter;
    }
    *srbStatus = SRB_STATUS_SUCCESS;
    if (request != nullptr) {
        request->blockOffset = block;
        request->function = function;
        request->dataOffset = dataOffset;
        request->dataLength = dataLength;
        request->version = version;
    }
    return kFirmwareStatusSuccess;
}
