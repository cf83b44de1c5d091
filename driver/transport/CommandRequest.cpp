#include "transport/CommandRequest.h"

#include <string.h>

#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "transport/Trace.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportWatchdog.h"

namespace {

struct ControlLayout {
    const char* signature;  // 8 characters
    ULONG controlCode;
    ULONG timeOut;
    ULONG payloadBytes;     // the header's Length
    bool allocated;         // "TRIN" buffer
    ULONG srbFlags;
    ULONG bypass;
};

ControlLayout layoutOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::RemappedPortKind:
            return {"TavixRmp", 0x80000D01, 0, 16, false, SRB_FLAGS_DATA_IN, kDiscoveryBypass};
        case ControlKind::RemappedDeviceIds:
            return {"TavixRmp", 0x80000D04, 0, 8, false, SRB_FLAGS_DATA_IN, kDiscoveryBypass};
        case ControlKind::NvmeIdentify:
            return {"PROTOCOL", 0, 30, 48, true, 1, kDiscoveryBypass};
        case ControlKind::TemperatureEvent:
            return {"TavixNvm", 0xF0000014, 30, 68, true, 1, 0};
        case ControlKind::TemperatureLog:
            return {"TavixNvm", 0xF0000010, 30, 524, true, 1, 0};
        case ControlKind::ThresholdProgramming:
            return {"SETTEMPT", 0x002DD200, 30, 8, true, 1, 0};
        case ControlKind::ThermalThresholdsSet:
            return {"TavixNvm", 0xE0003814, 30, 12, true, 1, kDiscoveryBypass};
        case ControlKind::ThermalThresholdsGet:
            return {"TavixNvm", 0xE0003814, 30, 12, true, 1, 0};
        case ControlKind::PairedDeviceFlags:
            return {"TavixNvm", 0xFFFF3BB8, 30, 4, true, 1, kDiscoveryBypass};
    }
    return {"        ", 0, 0, 0, false, 0, 0};
}

// The Identify Controller data follows the 48-byte protocol payload.
constexpr ULONG kIdentifyDataBytes = 4096;
constexpr ULONG kIdentifyDataOffset = kSrbIoControlHeaderBytes + 48;

void put16(UCHAR* p, USHORT v) { memcpy(p, &v, sizeof(v)); }
void put32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof(v)); }
void put64(UCHAR* p, ULONG64 v) { memcpy(p, &v, sizeof(v)); }

char* appendDecimal(char* out, char* end, ULONG value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 10);
    while (n > 0 && out < end) {
        *out++ = digits[--n];
    }
    return out;
}

char* appendText(char* out, char* end, const char* text) {
    while (*text != '\0' && out < end) {
        *out++ = *text++;
    }
    return out;
}

}  // namespace

static_assert(sizeof(CommandRequest) <= kTransportRequestBlockBytes);
static_assert(sizeof(ControlRequest) <= kTransportRequestBlockBytes);
static_assert(sizeof(PnpCapabilitiesRequest) <= kTransportRequestBlockBytes);

void formatTemperatureEventName(char* out, ULONG outBytes, UCHAR path, UCHAR target, UCHAR lun) {
    if (out == nullptr || outBytes == 0) {
        return;
    }
    memset(out, 0, outBytes);
    char* end = out + outBytes - 1;  // keeps the terminator
    char* p = appendText(out, end, "Global\\");
    p = appendDecimal(p, end, path);
    p = appendText(p, end, ":");
    p = appendDecimal(p, end, target);
    p = appendText(p, end, ":");
    p = appendDecimal(p, end, lun);
    appendText(p, end, "_raidport");
}

CommandRequest::CommandRequest(TransportDevice* target, CommandContinuation continuation)
    : TransportRequest(target), device(target), next(continuation), allocatedBuffer(nullptr), allocatedBytes(0) {
    retriesLeft = kCommandRetries;
    initSrb(SRB_FUNCTION_EXECUTE_SCSI, target->pathId(), target->targetId(), target->lunId(), 0, 0, kCommandTimeOut);
}

CommandRequest::~CommandRequest() {
    if (allocatedBuffer != nullptr) {
        freePool(&transport->platformContext->poolOwner, allocatedBuffer);
        allocatedBuffer = nullptr;
    }
}

void CommandRequest::complete() {
    if (next != nullptr) {
        next(device, this);
    }
}

void CommandRequest::resetDevice() {
    if (!sendLunReset(transport, device->bus, device->targetId(), device->lunId())) {
        TP_TRACE(2, "CommandRequest::resetDevice: no request for the LUN reset of %u:%u:%u", device->pathId(),
                 device->targetId(), device->lunId());
    }
}

void CommandRequest::buildScsi(const UCHAR* cdb, UCHAR cdbLength, ULONG srbFlags, ULONG dataLength) {
    if (cdbLength > sizeof(srb.Cdb)) {
        cdbLength = sizeof(srb.Cdb);
    }
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    memset(srb.Cdb, 0, sizeof(srb.Cdb));
    memcpy(srb.Cdb, cdb, cdbLength);
    srb.CdbLength = cdbLength;
    srb.SrbFlags = srbFlags;
    if (dataLength > kTransportDataBufferBytes) {
        dataLength = kTransportDataBufferBytes;
    }
    srb.DataTransferLength = dataLength;
    srb.DataBuffer = dataBuffer;
    if (dataLength != 0) {
        attachSgList(dataBuffer, dataLength);
    }
}

ControlRequest::ControlRequest(TransportDevice* target, ControlKind controlKind, CommandContinuation continuation,
                               const Arguments* arguments)
    : CommandRequest(target, continuation), kind(controlKind) {
    const ControlLayout layout = layoutOf(controlKind);
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.CdbLength = 0;
    srb.SrbFlags = layout.srbFlags;
    bypassMask = layout.bypass;

    ULONG payload = layout.payloadBytes;
    ULONG total = kSrbIoControlHeaderBytes + payload;
    bool writePayload = true;
    UCHAR* buffer = dataBuffer;
    if (layout.allocated) {
        ULONG wanted = total;
        if (controlKind == ControlKind::NvmeIdentify) {
            wanted = kIdentifyDataOffset + kIdentifyDataBytes;
        }
        allocatedBuffer = static_cast<UCHAR*>(allocatePool(&transport->platformContext->poolOwner, wanted, kIoctlBufferTag));
        if (allocatedBuffer != nullptr) {
            allocatedBytes = wanted;
            buffer = allocatedBuffer;
            total = wanted;
        } else if (controlKind == ControlKind::NvmeIdentify) {
            // The child answers from what it holds; without room for the data
            // the request still tells it the device is being looked at.
            TP_TRACE(3, "ControlRequest::ControlRequest: no identify buffer for %u:%u:%u", target->pathId(),
                     target->targetId(), target->lunId());
        } else {
            TP_TRACE(2, "ControlRequest::ControlRequest: no buffer for control 0x%x of %u:%u:%u, sent without payload",
                     layout.controlCode, target->pathId(), target->targetId(), target->lunId());
            writePayload = false;
            payload = 0;
            total = kSrbIoControlHeaderBytes;
        }
    }
    memset(buffer, 0, total);
    srb.DataBuffer = buffer;
    srb.DataTransferLength = total;
    attachSgList(buffer, total);

    SRB_IO_CONTROL header;
    header.HeaderLength = kSrbIoControlHeaderBytes;
    memcpy(header.Signature, layout.signature, sizeof(header.Signature));
    header.Timeout = layout.timeOut;
    header.ControlCode = layout.controlCode;
    header.ReturnCode = 0;
    header.Length = payload;
    memcpy(buffer, &header, sizeof(header));
    if (!writePayload) {
        return;
    }
    UCHAR* p = buffer + kSrbIoControlHeaderBytes;
    const Arguments none = {0, 0, 0, nullptr};
    const Arguments& a = arguments != nullptr ? *arguments : none;
    switch (controlKind) {
        case ControlKind::RemappedPortKind:
        case ControlKind::RemappedDeviceIds:
            break;
        case ControlKind::NvmeIdentify:
            put32(p + 12, 1);
            if (allocatedBuffer != nullptr) {
                put32(p + 24, 40);
            }
            break;
        case ControlKind::TemperatureEvent:
            formatTemperatureEventName(reinterpret_cast<char*>(p + 4), 32, target->pathId(), target->targetId(),
                                       target->lunId());
            put64(p + 44, 3);
            put64(p + 52, static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(a.callback)));
            put64(p + 60, static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(target)));
            break;
        case ControlKind::TemperatureLog:
            p[0] = 2;
            put32(p + 4, 0xFFFFFFFF);
            put32(p + 8, 512);
            break;
        case ControlKind::ThresholdProgramming:
            put16(p + 0, a.first);
            put16(p + 2, a.second);
            p[4] = a.selector;
            break;
        case ControlKind::ThermalThresholdsSet:
            put32(p + 0, 1);
            put32(p + 4, a.second);
            put32(p + 8, a.first);
            break;
        case ControlKind::ThermalThresholdsGet:
            put32(p + 0, 0);
            break;
        case ControlKind::PairedDeviceFlags:
            p[0] = static_cast<UCHAR>(a.second);
            p[1] = static_cast<UCHAR>(a.first);
            break;
    }
}

ULONG ControlRequest::payloadBytes() const {
    const ULONG length = srb.DataTransferLength;
    return length > kSrbIoControlHeaderBytes ? length - kSrbIoControlHeaderBytes : 0;
}

ULONG ControlRequest::replyWord32(ULONG payloadOffset) const {
    ULONG value = 0;
    if (payloadOffset <= payloadBytes() && payloadBytes() - payloadOffset >= sizeof(value)) {
        memcpy(&value, payload() + payloadOffset, sizeof(value));
    }
    return value;
}

USHORT ControlRequest::replyWord16(ULONG payloadOffset) const {
    USHORT value = 0;
    if (payloadOffset <= payloadBytes() && payloadBytes() - payloadOffset >= sizeof(value)) {
        memcpy(&value, payload() + payloadOffset, sizeof(value));
    }
    return value;
}

const UCHAR* ControlRequest::identifyData() const {
    if (kind != ControlKind::NvmeIdentify || allocatedBuffer == nullptr || srb.SrbStatus != SRB_STATUS_SUCCESS) {
        return nullptr;
    }
    return allocatedBuffer + kIdentifyDataOffset;
}

PnpCapabilitiesRequest::PnpCapabilitiesRequest(TransportDevice* target, CommandContinuation continuation)
    : CommandRequest(target, continuation) {
    memset(capabilities, 0, sizeof(capabilities));
    bypassMask = kDiscoveryBypass;
    SCSI_PNP_REQUEST_BLOCK* p = pnpSrb();
    p->Function = SRB_FUNCTION_PNP;
    p->PnPAction = StorQueryCapabilities;
    p->SrbPnPFlags = 0;
    p->DataBuffer = capabilities;
    p->DataTransferLength = sizeof(capabilities);
    attachSgList(capabilities, sizeof(capabilities));
}

ULONG PnpCapabilitiesRequest::capabilitiesWord() const {
    ULONG value = 0;
    memcpy(&value, capabilities + 8, sizeof(value));
    return value;
}
