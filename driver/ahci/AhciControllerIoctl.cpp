#include "ahci/AhciControllerIoctl.h"

#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/devices/EndDevice.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x5e2a7c13, 0x8b4f, 0x4d61, {0xa9, 0x07, 0x3c, 0x6e, 0x12, 0xd8, 0x4b, 0x95}};

constexpr ULONG kHeaderBytes = sizeof(SRB_IO_CONTROL);
constexpr ULONG kInterfaceQuery = 0x7EF50410;
constexpr ULONG kPortMask = 0x80000D03;
constexpr ULONG kIdentifyData = 0x80000A01;
constexpr ULONG kConfigRead = 0x80000A02;
constexpr ULONG kDevicePresent = 0x80000A04;
constexpr ULONG kIdentifyBytes = 512;
constexpr ULONG kConfigBytes = sizeof(PlatformContext::pciConfig);

bool signatureIs(const SRB_IO_CONTROL* header, const char* name) { return memcmp(header->Signature, name, 8) == 0; }

// The request's data after the header, once DataTransferLength and Length
// are known to cover `dataBytes` and `lengthBytes`.
UCHAR* dataOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer) + kHeaderBytes; }
bool sized(const SCSI_REQUEST_BLOCK* srb, const SRB_IO_CONTROL* header, ULONG dataBytes, ULONG lengthBytes) {
    return srb->DataTransferLength >= dataBytes && header->Length >= lengthBytes;
}
void put32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof v); }
ULONG get16(const UCHAR* p) { return static_cast<ULONG>(p[0] | p[1] << 8); }

UCHAR identifyData(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    if (!controller->portImplemented(srb->TargetId)) return SRB_STATUS_INVALID_PATH_ID;
    EndDevice* device = controller->port(srb->TargetId)->attachedDevice();
    const UCHAR* id = device != nullptr ? device->identifyData() : nullptr;
    if (id == nullptr) return SRB_STATUS_NO_DEVICE;
    memcpy(dataOf(srb), id, kIdentifyBytes);
    return SRB_STATUS_SUCCESS;
}

// The width and offset come from the caller: the whole read must lie inside
// the 256 bytes of the copy, not only its first byte.
UCHAR configRead(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    UCHAR* data = dataOf(srb);
    const ULONG offset = get16(data);
    const ULONG width = get16(data + 2);
    const PlatformContext* context = controller->platform();
    if (context == nullptr || (width != 1 && width != 2 && width != 4) || offset + width > kConfigBytes) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciControllerIoctl: configuration read of %u bytes at %u refused",
                  width, offset);
        return SRB_STATUS_ERROR;
    }
    ULONG value = 0;
    memcpy(&value, context->pciConfig + offset, width);
    put32(data + 4, value);
    return SRB_STATUS_SUCCESS;
}

UCHAR devicePresent(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    UCHAR* data = dataOf(srb);
    put32(data, 0);
    if (srb->TargetId > 15) return SRB_STATUS_ERROR;
    if (!controller->portImplemented(srb->TargetId)) return SRB_STATUS_INVALID_PATH_ID;
    if (controller->port(srb->TargetId)->attachedDevice() == nullptr) return SRB_STATUS_NO_DEVICE;
    put32(data, 1);
    return SRB_STATUS_SUCCESS;
}

// SMART's version and IDENTIFY, in the published SMART request layouts (the
// offsets are the request buffer's, header included).
constexpr ULONG kSmartVersion = 0x1B0500;
constexpr ULONG kSmartIdentify = 0x1B0501;
constexpr ULONG kSmartCommandRegister = 38;
constexpr ULONG kSmartBufferSize = 28;
constexpr ULONG kSmartDriverError = 32;
constexpr ULONG kSmartOutputData = 44;
constexpr UCHAR kSmartNoDevice = 10;

UCHAR smartVersion(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    UCHAR* data = dataOf(srb);
    memset(data, 0, 24);
    data[0] = 1;  // version
    data[1] = 1;  // revision
    EndDevice* device = controller->portImplemented(srb->TargetId) ? controller->port(srb->TargetId)->attachedDevice()
                                                                   : nullptr;
    if (device != nullptr) {
        const EndDeviceKind kind = device->deviceKind();
        data[3] = kind == EndDeviceKind::Atapi || kind == EndDeviceKind::ZeroPowerOptical ? 10 : 1;
    }
    put32(data + 4, 7);  // capabilities: ATA IDENTIFY, ATAPI IDENTIFY, SMART
    return SRB_STATUS_SUCCESS;
}

UCHAR smartIdentify(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    auto* buffer = static_cast<UCHAR*>(srb->DataBuffer);
    if (buffer[kSmartCommandRegister] != 0xEC) return SRB_STATUS_INVALID_REQUEST;
    EndDevice* device = controller->portImplemented(srb->TargetId) ? controller->port(srb->TargetId)->attachedDevice()
                                                                   : nullptr;
    const UCHAR* id = device != nullptr ? device->identifyData() : nullptr;
    memset(buffer + kSmartBufferSize, 0, kSmartOutputData - kSmartBufferSize);
    if (id == nullptr) {
        buffer[kSmartDriverError] = kSmartNoDevice;
        return SRB_STATUS_SUCCESS;
    }
    put32(buffer + kSmartBufferSize, kIdentifyBytes);
    memcpy(buffer + kSmartOutputData, id, kIdentifyBytes);
    return SRB_STATUS_SUCCESS;
}

UCHAR scsiDisk(AhciController* controller, SCSI_REQUEST_BLOCK* srb, const SRB_IO_CONTROL* header) {
    switch (header->ControlCode) {
        case kSmartVersion:
            return sized(srb, header, 52, 24) ? smartVersion(controller, srb) : SRB_STATUS_INVALID_REQUEST;
        case kSmartIdentify:
            return sized(srb, header, kSmartOutputData + kIdentifyBytes, 528) ? smartIdentify(controller, srb)
                                                                              : SRB_STATUS_INVALID_REQUEST;
        default: return SRB_STATUS_INVALID_REQUEST;  // the SMART data commands are not served yet
    }
}

UCHAR tavixAta(AhciController* controller, SCSI_REQUEST_BLOCK* srb, const SRB_IO_CONTROL* header) {
    switch (header->ControlCode) {
        case kIdentifyData:
            return sized(srb, header, kHeaderBytes + kIdentifyBytes, kIdentifyBytes) ? identifyData(controller, srb)
                                                                                     : SRB_STATUS_INVALID_REQUEST;
        case kConfigRead:
            return sized(srb, header, 36, 8) ? configRead(controller, srb) : SRB_STATUS_INVALID_REQUEST;
        case kDevicePresent:
            return sized(srb, header, 32, 4) ? devicePresent(controller, srb) : SRB_STATUS_INVALID_REQUEST;
        default:
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2, "AhciControllerIoctl: TavixATA 0x%x not served",
                      header->ControlCode);
            return SRB_STATUS_INVALID_REQUEST;
    }
}
}  // namespace

void ahciControllerIoctlBuild(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
    if (srb->PathId != 0) {
        srb->SrbStatus = SRB_STATUS_INVALID_PATH_ID;
        return;
    }
    if (header->ControlCode == kInterfaceQuery) {
        const bool rmp = signatureIs(header, "TavixRmp");
        const bool ours = rmp || signatureIs(header, "TavixATA") || signatureIs(header, "TavixCST") ||
                          signatureIs(header, "TavixAoa") || signatureIs(header, "TavixFw ");
        if (!ours) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return;
        }
        if (!sized(srb, header, 36, 8)) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return;
        }
        UCHAR* data = dataOf(srb);
        put32(data, 1);
        put32(data + 4, rmp ? 5 : 0);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return;
    }
    if (signatureIs(header, "TavixRmp")) {
        if (header->ControlCode == kPortMask && header->Length == 0) {
            header->ReturnCode = controller->implementedPorts();
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        }
        return;
    }
    if (signatureIs(header, "TavixATA")) {
        srb->SrbStatus = tavixAta(controller, srb, header);
        return;
    }
    if (signatureIs(header, "SCSIDISK")) {
        srb->SrbStatus = scsiDisk(controller, srb, header);
        header->ReturnCode = srb->SrbStatus == SRB_STATUS_SUCCESS ? 0 : srb->SrbStatus;
        return;
    }
    // The other families are not served by this driver yet.
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
}
