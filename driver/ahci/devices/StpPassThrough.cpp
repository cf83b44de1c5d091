/*
 * Carries a caller's raw ATA command from an I/O control buffer to the port and its outcome back.
 * prepareStpRequest checks the lengths and the drive's readiness, has describeIoctlBuffer turn the
 * payload into a scatter-gather list, and copies the FIS into the SRB extension. It returns true
 * when the request is to go on; on false the SRB already holds its answer. After the command,
 * finishStpRequest writes the registers and the verdict into the same buffer.
 */
#include "ahci/devices/StpPassThrough.h"

#include <string.h>

#include "ahci/AhciRegisters.h"
#include "ahci/devices/AtaDevicePort.h"
#include "ahci/devices/CommandHeader.h"
#include "ahci/devices/EndDevice.h"
#include "ahci/devices/IoctlBuffer.h"

namespace {
using namespace ahci::ioctl_buffer;
constexpr ULONG kStpCommandFis = 44;
constexpr ULONG kStpFlags = 64;
constexpr ULONG kStpDataLength = 68;
constexpr ULONG kStpConnectionStatus = 72;
constexpr ULONG kStpStatusFis = 76;
constexpr ULONG kStpScr = 96;
constexpr ULONG kStpDataBytes = 160;
constexpr ULONG kStpData = 164;
// Compared with the header's Length, which leaves out the 28-byte header itself: 28 + 136 = 164,
// the start of the payload.
constexpr ULONG kStpMinimumLength = 136;
constexpr ULONG kStpFlagRead = 1u << 0;
constexpr ULONG kStpFlagWrite = 1u << 1;
constexpr ULONG kStpFlagResetDevice = 1u << 9;
constexpr ULONG kCsmiStatusFailed = 1;
constexpr ULONG kCsmiStatusBadFis = 3;
constexpr ULONG kCsmiConnectionFailed = 1;
constexpr ULONG kCsmiConnectionBusy = 11;
// What queryReadiness answers for a drive whose power is off, and one on its way.
constexpr ULONG kReadinessOff = 2;
constexpr ULONG kReadinessInTransition = 3;

}  // namespace

// On success the list belongs to the extension; on failure nothing is left to release. Zero bytes
// need no list and get a command header without entries.
bool describeIoctlBuffer(AtaDevicePort* host, SCSI_REQUEST_BLOCK* srb, ULONG offset, ULONG bytes, bool write) {
    AhciSrbExtension* ext = extensionOf(srb);
    ext->ioctlDataOffset = offset;
    ext->ioctlDataBytes = bytes;
    if (bytes == 0) {
        ext->sgList = nullptr;
        putHeader(ext, false, 0);
        return true;
    }
    STOR_SCATTER_GATHER_LIST* list = host->describeBuffer(bufferOf(srb) + offset, bytes);
    if (list == nullptr) return false;
    for (ULONG i = 0; i < list->NumberOfElements; ++i) {
        const STOR_SCATTER_GATHER_ELEMENT& e = list->List[i];
        // The HBA needs even addresses and even lengths. The last element's length is not tested
        // here: with the others even, it is even whenever the total is, which prepareStpRequest
        // checks.
        if ((e.PhysicalAddress.QuadPart & 1) != 0 || (i + 1 < list->NumberOfElements && (e.Length & 1) != 0)) {
            host->releaseList(list);
            return false;
        }
    }
    ext->sgList = list;
    if (write) {
        ext->flags |= AhciSrbDataOut;
        ext->flags &= ~AhciSrbDataIn;
    } else {
        ext->flags |= AhciSrbDataIn;
        ext->flags &= ~AhciSrbDataOut;
    }
    putHeader(ext, write, list->NumberOfElements);
    return true;
}

bool prepareStpRequest(EndDevice* device, AtaDevicePort* host, SCSI_REQUEST_BLOCK* srb,
                       AhciCompletionRoutine completion) {
    if (srb->DataBuffer == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return false;
    }
    SRB_IO_CONTROL* header = headerOf(srb);
    UCHAR* buffer = bufferOf(srb);
    // The transfer length is tested first, so the header's Length is read only when the buffer is
    // long enough to hold it.
    if (srb->DataTransferLength < kStpData || header->Length < kStpMinimumLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return false;
    }
    const ULONG dataLength = get32(buffer + kStpDataLength);
    // Added in 64 bits, since a length of 0xFFFFFFFF plus 164 would wrap to 163 and pass.
    if (!covers(srb, static_cast<ULONG64>(dataLength) + kStpData)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return false;
    }
    if (get32(buffer + kStpCommandFis) == 0) {
        // The SRB succeeds although the command is refused: the reason travels in the buffer's
        // ReturnCode and connection status.
        header->ReturnCode = kCsmiStatusBadFis;
        put32(buffer + kStpConnectionStatus, kCsmiConnectionFailed);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return false;
    }
    // A drive whose power is off (or on its way back) is asked to wake; the
    // caller is told to come again.
    const ULONG readiness = device->queryReadiness(0);
    if (readiness >= kReadinessOff) {
        device->queryReadiness(1);
        if (readiness == kReadinessInTransition || readiness == kReadinessOff) {
            header->ReturnCode = kCsmiStatusFailed;
            put32(buffer + kStpConnectionStatus,
                  readiness == kReadinessInTransition ? kCsmiConnectionBusy : kCsmiConnectionFailed);
            put32(buffer + kStpDataBytes, 0);
            if (readiness == kReadinessOff) srb->DataTransferLength = 0;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return false;
        }
    }
    // Data goes to the device only with the write flag set and the read flag clear. Both flags or
    // neither mean a read.
    const ULONG flags = get32(buffer + kStpFlags);
    AhciSrbExtension* ext = extensionOf(srb);
    ext->ioctlKind = AhciIoctlStp;
    // The HBA moves whole words: an odd length cannot be described.
    if ((dataLength & 1) != 0 ||
        !describeIoctlBuffer(host, srb, kStpData, dataLength, (flags & kStpFlagWrite) != 0 && (flags & kStpFlagRead) == 0)) {
        ext->ioctlKind = AhciIoctlNone;
        srb->SrbStatus = SRB_STATUS_ERROR;
        srb->DataTransferLength = 0;
        return false;
    }
    header->ReturnCode = 0;
    put32(buffer + kStpConnectionStatus, 0);
    // A device reset needs no FIS and no completion routine, so the caller gets true with neither
    // set.
    if ((flags & kStpFlagResetDevice) != 0) return true;
    memcpy(ext->commandFis, buffer + kStpCommandFis, kCommandFisBytes);
    // Marks the FIS as a command whatever the caller put into that byte; without the bit the
    // device would take it as a device control update.
    ext->commandFis[kFisFlags] |= kFisCommandBit;
    ext->receivedFis = host->receivedFisArea();
    ext->completionRoutine = completion;
    return true;
}

void finishStpRequest(AtaDevicePort* host, SCSI_REQUEST_BLOCK* srb, ULONG dataBytes) {
    UCHAR* buffer = bufferOf(srb);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // The device's last register FIS, with the task file's status and error,
    // which hold the command's ending state whichever FIS carried it.
    const UCHAR* fis = host->receivedFisArea();
    UCHAR* status = buffer + kStpStatusFis;
    if (fis != nullptr) memcpy(status, fis + kReceivedFisD2hOffset, 20);
    const ULONG tfd = host->portRegister(ahcireg::PxTFD);
    // PxTFD holds the status in its low byte and the error in the next. 0x0451 gives status 0x51
    // and error 0x04, hence verdict 1 and a data count of 0.
    status[2] = static_cast<UCHAR>(tfd);
    status[3] = static_cast<UCHAR>(tfd >> 8);
    const ULONG scr[5] = {host->portRegister(ahcireg::PxSSTS), host->portRegister(ahcireg::PxSERR),
                          host->portRegister(ahcireg::PxSCTL), host->portRegister(ahcireg::PxSACT),
                          host->portRegister(ahcireg::PxSNTF)};
    // The area has sixteen 4-byte places and five are filled; the rest read as zero. It ends at 96
    // + 64 = 160, where the data count begins.
    memset(buffer + kStpScr, 0, 64);
    memcpy(buffer + kStpScr, scr, sizeof scr);
    const ULONG verdict = status[3] != 0 ? 1 : 0;
    headerOf(srb)->ReturnCode = verdict;
    put32(buffer + kStpConnectionStatus, verdict);
    put32(buffer + kStpDataBytes, verdict == 0 ? dataBytes : 0);
}
