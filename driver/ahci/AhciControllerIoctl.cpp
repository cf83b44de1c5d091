/*
 * Answers the SRB_IO_CONTROL requests sent to an AHCI port's controller, in two passes.
 * ahciControllerIoctlBuild picks a handler by signature and control code; most handlers answer at
 * once from registers or from data already held and leave a final status. Handlers that need a
 * drive prepare the request and return PENDING. ahciControllerIoctlStart then reads ioctlKind from
 * the SRB extension and queues the prepared command on the port, checking the port again because
 * it may have changed in between. A head unload spans several drives, so its progress lives in the
 * controller's HeadUnload, and the last drive to answer completes the held request.
 */
#include "ahci/AhciControllerIoctl.h"

#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/AhciControllerReports.h"
#include "ahci/AhciHybridIoctl.h"
#include "ahci/AhciRegisters.h"
#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/EndDevice.h"
#include "nt/kernel.h"
#include "platform/FirmwareIoctl.h"
#include "remapport/ChildPort.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x5e2a7c13, 0x8b4f, 0x4d61, {0xa9, 0x07, 0x3c, 0x6e, 0x12, 0xd8, 0x4b, 0x95}};

// 28 bytes. Data offsets below count from the end of this header unless a constant says that it
// counts from the start of the whole buffer.
constexpr ULONG kHeaderBytes = sizeof(SRB_IO_CONTROL);
// Handled before the dispatch by signature, because the same code is accepted with five different
// signatures.
constexpr ULONG kInterfaceQuery = 0x7EF50410;
constexpr ULONG kPortMask = 0x80000D03;
constexpr ULONG kIdentifyData = 0x80000A01;
constexpr ULONG kConfigRead = 0x80000A02;
constexpr ULONG kDevicePresent = 0x80000A04;
constexpr ULONG kSafeBootQuery = 0x80000A09;
constexpr ULONG kDevicePowerStatistics = 0x80000F00;
constexpr ULONG kZeroPowerOpticalStatus = 0x80000C00;
constexpr ULONG kStandbySpinUpCounter = 0xC000280C;
constexpr ULONG kStandbySwitch = 0xC0002808;
constexpr ULONG kUnitCapabilities = 0x80000FFA;
constexpr ULONG kCsmiGetPhyInfo = 20;
constexpr ULONG kIdentifyBytes = 512;
constexpr ULONG kConfigBytes = sizeof(PlatformContext::pciConfig);

// Compares all eight signature bytes, which need no terminating zero. A name passed here must
// therefore be eight characters long, which is why the firmware signature carries a trailing
// space.
bool signatureIs(const SRB_IO_CONTROL* header, const char* name) { return memcmp(header->Signature, name, 8) == 0; }

// The request's data after the header, once DataTransferLength and Length
// are known to cover `dataBytes` and `lengthBytes`.
UCHAR* dataOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer) + kHeaderBytes; }
// dataBytes counts the header, lengthBytes does not. A request with 8 bytes of data is checked
// with 36 and 8, because 28 + 8 = 36. Both lengths must cover the data before a handler touches
// it.
bool sized(const SCSI_REQUEST_BLOCK* srb, const SRB_IO_CONTROL* header, ULONG dataBytes, ULONG lengthBytes) {
    return srb->DataTransferLength >= dataBytes && header->Length >= lengthBytes;
}
// Copied bytewise because the offsets into the caller's buffer need not be aligned for a ULONG;
// get32 and put16 do the same.
void put32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof v); }
ULONG get16(const UCHAR* p) { return static_cast<ULONG>(p[0] | p[1] << 8); }

// Copies the IDENTIFY data the device object already holds, so no command goes to the drive. The
// implemented check has to come first: port() returns null for a target id of 8 or more. tavixAta
// has already made sure that the 512 bytes fit.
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
    // The request is a 16-bit offset, a 16-bit width and room for a 32-bit value. Both inputs are
    // widened to ULONG, so their sum can't wrap: offset 252 with width 4 ends at 256 and passes,
    // offset 254 with width 4 ends at 258 and is refused.
    const ULONG offset = get16(data);
    const ULONG width = get16(data + 2);
    const PlatformContext* context = controller->platform();
    if (context == nullptr || (width != 1 && width != 2 && width != 4) || offset + width > kConfigBytes) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciControllerIoctl: configuration read of %u bytes at %u refused",
                  width, offset);
        return SRB_STATUS_ERROR;
    }
    // Cleared first, so that a read of one or two bytes comes back zero-extended in the 32-bit
    // answer.
    ULONG value = 0;
    memcpy(&value, context->pciConfig + offset, width);
    put32(data + 4, value);
    return SRB_STATUS_SUCCESS;
}

UCHAR devicePresent(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    UCHAR* data = dataOf(srb);
    // The answer is set to "absent" before the checks, so each failing return below leaves 0 in
    // the buffer. Only an implemented port with an attached device turns it into 1.
    put32(data, 0);
    // Target ids 8 to 15 pass this test but fail the next one, and so get INVALID_PATH_ID instead
    // of ERROR.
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
// 28 bytes of header and 16 bytes of size and driver status come before the IDENTIFY data. 44 +
// 512 = 556, which is also 28 + 528, the two sizes scsiDisk asks for.
constexpr ULONG kSmartOutputData = 44;
constexpr UCHAR kSmartNoDevice = 10;

// Succeeds even without a device: the device map in data[3] then stays 0. Otherwise it is 1 for an
// ATA device and 10 for an ATAPI one. The 24 bytes cleared are the whole answer, reserved fields
// included.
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

// Answers the IDENTIFY DEVICE command from the data the device object holds; nothing is sent to
// the drive, so this works whatever state the port is in.
UCHAR smartIdentify(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    auto* buffer = static_cast<UCHAR*>(srb->DataBuffer);
    // Must be read before the memset below: that clears bytes 28 to 43, and the command register
    // at 38 lies among them.
    if (buffer[kSmartCommandRegister] != 0xEC) return SRB_STATUS_INVALID_REQUEST;
    EndDevice* device = controller->portImplemented(srb->TargetId) ? controller->port(srb->TargetId)->attachedDevice()
                                                                   : nullptr;
    const UCHAR* id = device != nullptr ? device->identifyData() : nullptr;
    memset(buffer + kSmartBufferSize, 0, kSmartOutputData - kSmartBufferSize);
    // A missing device is reported inside the output, as a driver error, while the SRB itself
    // succeeds.
    if (id == nullptr) {
        buffer[kSmartDriverError] = kSmartNoDevice;
        return SRB_STATUS_SUCCESS;
    }
    put32(buffer + kSmartBufferSize, kIdentifyBytes);
    memcpy(buffer + kSmartOutputData, id, kIdentifyBytes);
    return SRB_STATUS_SUCCESS;
}

// Codes from kSmartVersion up to this one belong to the SMART family. All but the first two go to
// the device as commands.
constexpr ULONG kSmartLastCode = 0x1B050C;
constexpr ULONG kReturnCodeBusy = 5;

// Null for a target id out of range or a port that isn't implemented. A port that is returned may
// still have no device and may not be ready, so callers check those themselves.
AhciPort* portOf(AhciController* controller, const SCSI_REQUEST_BLOCK* srb) {
    return srb->TargetId < AhciController::kMaxPorts && controller->portImplemented(srb->TargetId)
               ? controller->port(srb->TargetId)
               : nullptr;
}

// The port may be sent commands: Ready, and in D0.
bool portServes(const AhciPort* port) {
    // Accepts a null port, so the result of portOf can be passed straight in. A paused port does
    // not count as serving.
    return port != nullptr && port->mode() == AhciPortMode::Ready && port->requests() != nullptr &&
           port->requests()->poweredOn();
}

bool isAtapi(const EndDevice* device) {
    return device->deviceKind() == EndDeviceKind::Atapi || device->deviceKind() == EndDeviceKind::ZeroPowerOptical;
}

// The version and IDENTIFY codes are answered from memory and skip the port checks. The other
// codes need an implemented port that is Ready and powered, and return PENDING once the device has
// prepared the command.
UCHAR scsiDisk(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    const ULONG code = header->ControlCode;
    AhciPort* port = portOf(controller, srb);
    if (code != kSmartVersion && code != kSmartIdentify && (code < kSmartVersion || code > kSmartLastCode)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    if (code != kSmartVersion && code != kSmartIdentify && port == nullptr) return SRB_STATUS_INVALID_TARGET_ID;
    if (code != kSmartVersion && code != kSmartIdentify && !portServes(port)) {
        // Set here because ahciControllerIoctlBuild overwrites ReturnCode for every status except
        // BUSY.
        header->ReturnCode = kReturnCodeBusy;
        return SRB_STATUS_BUSY;
    }
    switch (code) {
        case kSmartVersion:
            return sized(srb, header, 52, 24) ? smartVersion(controller, srb) : SRB_STATUS_INVALID_REQUEST;
        case kSmartIdentify:
            return sized(srb, header, kSmartOutputData + kIdentifyBytes, 528) ? smartIdentify(controller, srb)
                                                                              : SRB_STATUS_INVALID_REQUEST;
        default: {
            if (port == nullptr) return SRB_STATUS_INVALID_PATH_ID;
            EndDevice* device = port->attachedDevice();
            if (device == nullptr) return SRB_STATUS_NO_DEVICE;
            if (isAtapi(device)) return SRB_STATUS_INVALID_REQUEST;
            // When preparation is refused, the device has left the reason in SrbStatus, and that
            // value is handed back instead of one made up here.
            return device->prepareSmartCommand(srb) ? SRB_STATUS_PENDING : srb->SrbStatus;
        }
    }
}

// ---- CSMI STP pass-through: a register FIS of the caller's, sent as it is.

constexpr ULONG kCsmiStpPassThrough = 25;
// Offset 64 from the start of the whole buffer. The build pass requires 164 bytes for this
// request, so the start pass can read the flags without checking the size again.
constexpr ULONG kCsmiStpFlags = kHeaderBytes + 36;
constexpr ULONG kCsmiStpResetDevice = 1u << 9;
constexpr ULONG kCsmiStpReadData = 1u << 0;
constexpr ULONG kCsmiBusy = 1;
constexpr ULONG kUnitActivating = STOR_STATUS_BUSY;

UCHAR csmiStpBuild(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header);

// ---- firmware: information, download and activation through the device.

constexpr ULONG kFirmwareRequest = 0xF0000040;

// Validation comes before the device sees the request: validateFirmwareIoctl fills in the parsed
// request, or the SRB status and the code for ReturnCode. The device then works from the parsed
// copy.
UCHAR firmwareBuild(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    if (header->ControlCode != kFirmwareRequest) return SRB_STATUS_INVALID_REQUEST;
    AhciPort* port = portOf(controller, srb);
    if (port == nullptr) return SRB_STATUS_INVALID_TARGET_ID;
    EndDevice* device = port->attachedDevice();
    if (device == nullptr) return SRB_STATUS_NO_DEVICE;
    FirmwareRequest request{};
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    const ULONG checked = validateFirmwareIoctl(srb, true, &status, &request);
    if (checked != kFirmwareStatusSuccess) {
        header->ReturnCode = checked;
        return status;
    }
    if (device->prepareFirmwareRequest(srb, request)) return SRB_STATUS_PENDING;
    return srb->SrbStatus;
}

// ---- register and link diagnostics: a request header of its own inside the
// data, then the payload at a fixed offset of the whole buffer.

constexpr ULONG kRegisterDiagnostics = 0x80000A00;
constexpr ULONG kDiagnosticsHeaderBytes = 24;
constexpr ULONG kPayloadOffset = kHeaderBytes + kDiagnosticsHeaderBytes;  // 52
constexpr ULONG kCap2 = 0x24;

// Goes into the diagnostics header at data + 20. registerDiagnostics also maps it to an SRB
// status: INVALID_REQUEST for an unknown function, ERROR for every other value but Done.
enum DiagnosticsStatus : ULONG {
    DiagnosticsDone = 0,
    DiagnosticsNotPossible = 1,
    DiagnosticsBadDirection = 2,
    DiagnosticsUnknownFunction = 3,
    DiagnosticsPayloadShort = 4,
    DiagnosticsPayloadLong = 5,
};

ULONG get32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}
void put16(UCHAR* p, USHORT v) { memcpy(p, &v, sizeof v); }

// Does not check the port number. Callers test portImplemented first, since a larger number would
// address registers beyond the port blocks.
ULONG portRegister(AhciController* controller, ULONG port, ULONG offset) {
    return controller->readRegister(ahcireg::kPortBase + ahcireg::kPortStride * port + offset);
}

// The payload's expected length per function; 0 for an unknown function.
ULONG diagnosticsPayloadBytes(ULONG function) {
    // These lengths are the only bound on what runDiagnostics writes, so the two must change
    // together. Function 100 writes five 32-bit values, hence 20; functions 200 and 201 write
    // three 16-bit values, hence 6; function 208 writes 32 registers, hence 128.
    switch (function) {
        case 100: return 20;
        case 200:
        case 201:
        case 203: return 6;
        case 202:
        case 204: return 4;
        case 208: return 128;
        case kRegisterDiagnostics + 6: return 20;
        default: return 0;
    }
}

// The caller has checked that the payload is exactly as long as the function needs, so nothing is
// checked again here. The port is the raw target id and may be out of range; implemented is then
// false and no port register is read.
ULONG runDiagnostics(AhciController* controller, ULONG port, ULONG function, bool write, UCHAR* payload) {
    const bool implemented = controller->portImplemented(port);
    EndDevice* device = implemented ? controller->port(port)->attachedDevice() : nullptr;
    const ULONG cap = controller->readRegister(ahcireg::CAP);
    switch (function) {
        case 100:
            if (write) return DiagnosticsNotPossible;
            put32(payload, cap);
            put32(payload + 4, implemented ? portRegister(controller, port, ahcireg::PxSSTS) : 0);
            put32(payload + 8, implemented ? portRegister(controller, port, ahcireg::PxSCTL) : 0);
            put32(payload + 12, controller->implementedPorts());
            put32(payload + 16, controller->readRegister(kCap2));
            return DiagnosticsDone;
        case 200: {
            if (write || device == nullptr) return DiagnosticsNotPossible;
            const UCHAR* id = device->identifyData();
            // IDENTIFY word 76, the SATA capabilities, lies at bytes 152 and 153 with the low byte
            // first. Bit 3 stands for generation 3 and bit 2 for generation 2; the highest one set
            // wins below, and without IDENTIFY data the answer is 1.
            const USHORT w76 = id != nullptr ? static_cast<USHORT>(id[152] | id[153] << 8) : 0;
            // Bits 7:4 of PxSSTS are the negotiated link speed: a value of 0x133 gives 3. The last
            // field of this function is the controller's own maximum, from bits 23:20 of CAP.
            put16(payload, static_cast<USHORT>(portRegister(controller, port, ahcireg::PxSSTS) >> 4 & 0xF));
            put16(payload + 2, (w76 & 0x8) != 0 ? 3 : (w76 & 0x4) != 0 ? 2 : 1);
            put16(payload + 4, static_cast<USHORT>(cap >> 20 & 0xF));
            return DiagnosticsDone;
        }
        case 201:
            if (write) return DiagnosticsNotPossible;
            put16(payload, 0);
            put16(payload + 2, static_cast<USHORT>(device != nullptr ? device->identifyQueueDepth() : 0));
            // CAP stores the number of command slots less one, so a field of 31 is reported as 32.
            put16(payload + 4, static_cast<USHORT>((cap >> ahcireg::kCapNcsShift & ahcireg::kCapNcsMask) + 1));
            return DiagnosticsDone;
        case 202:
        case 203: return DiagnosticsDone;
        case 204:
            if (!implemented) return DiagnosticsNotPossible;
            // Reading PxIS does not clear it; AHCI clears its bits only when ones are written. The
            // interrupt handling still finds whatever was pending.
            put32(payload, portRegister(controller, port, ahcireg::PxIS));
            return DiagnosticsDone;
        case 208:
            // Copies the port's whole 128-byte register block, one 32-bit read at a time. A port
            // that isn't implemented yields zeros, and its registers are not touched.
            for (ULONG at = 0; at < 128; at += 4) put32(payload + at, implemented ? portRegister(controller, port, at) : 0);
            return DiagnosticsDone;
        default:  // kRegisterDiagnostics + 6
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "AhciControllerIoctl: diagnostics note on port %u", port);
            return DiagnosticsDone;
    }
}

// The inner header holds the direction at 4, the function at 8, the payload length at 16 and the
// resulting status at 20. Once the sizes hold, the status is written back on failure too, so the
// caller can tell the reasons for an ERROR apart.
UCHAR registerDiagnostics(AhciController* controller, SCSI_REQUEST_BLOCK* srb, const SRB_IO_CONTROL* header) {
    if (!sized(srb, header, kPayloadOffset, kDiagnosticsHeaderBytes)) return SRB_STATUS_INVALID_REQUEST;
    UCHAR* data = dataOf(srb);
    const ULONG direction = get32(data + 4);
    const ULONG function = get32(data + 8);
    // In 32-bit arithmetic a length of 0xFFFFFFFF plus 52 would wrap to 51, and a short buffer
    // would pass the test below.
    const ULONG payloadBytes = get32(data + 16);
    // The caller's payload length may be anywhere up to 2^32 - 1: the sums are 64-bit.
    if (static_cast<ULONG64>(srb->DataTransferLength) < static_cast<ULONG64>(payloadBytes) + kPayloadOffset ||
        static_cast<ULONG64>(header->Length) < static_cast<ULONG64>(payloadBytes) + kDiagnosticsHeaderBytes) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    ULONG status = DiagnosticsDone;
    const ULONG expected = diagnosticsPayloadBytes(function);
    // The order decides which status the caller gets: direction first, then function, then length.
    // runDiagnostics runs only when all three are right.
    if (direction > 1) {
        status = DiagnosticsBadDirection;
    } else if (expected == 0) {
        status = DiagnosticsUnknownFunction;
    } else if (payloadBytes != expected) {
        status = payloadBytes > expected ? DiagnosticsPayloadLong : DiagnosticsPayloadShort;
        // Function 208 also gives back the right length, so the caller can repeat the request with
        // 128 bytes.
        if (function == 208) put32(data + 16, expected);
    } else {
        status = runDiagnostics(controller, srb->TargetId, function, direction == 1,
                                static_cast<UCHAR*>(srb->DataBuffer) + kPayloadOffset);
    }
    put32(data + 20, status);
    if (status == DiagnosticsUnknownFunction) return SRB_STATUS_INVALID_REQUEST;
    if (status != DiagnosticsDone) return SRB_STATUS_ERROR;
    return SRB_STATUS_SUCCESS;
}

// ---- CSMI SAS: a SATA device's signature, as the Register D2H FIS it came in.

constexpr ULONG kCsmiGetSataSignature = 26;
constexpr ULONG kCsmiNoSuchPhy = 2002;
constexpr ULONG kCsmiNoSataDevice = 2009;

// The port behind a phy: phys are the implemented ports, numbered in port order.
LONG portOfPhy(AhciController* controller, ULONG phy) {
    ULONG n = 0;
    for (ULONG port = 0; port < AhciController::kMaxPorts; ++port) {
        if (!controller->portImplemented(port)) continue;
        // With ports 1 and 3 implemented, phy 0 is port 1, phy 1 is port 3 and phy 2 yields -1.
        if (n++ == phy) return static_cast<LONG>(port);
    }
    return -1;
}

// Takes the phy number from data[0] and writes the FIS at data + 4; 4 + 20 gives the 24 bytes the
// dispatcher checks for. A missing phy or device is reported in ReturnCode while the SRB succeeds.
UCHAR csmiSataSignature(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    UCHAR* data = dataOf(srb);
    const LONG port = portOfPhy(controller, data[0]);
    if (port < 0) {
        header->ReturnCode = kCsmiNoSuchPhy;
        return SRB_STATUS_SUCCESS;
    }
    EndDevice* device = controller->port(static_cast<ULONG>(port))->attachedDevice();
    if (device == nullptr) {
        header->ReturnCode = kCsmiNoSataDevice;
        return SRB_STATUS_SUCCESS;
    }
    const ULONG signature = device->deviceSignature();
    UCHAR* fis = data + 4;
    memset(fis, 0, 20);
    // 34h is the type of a device-to-host register FIS.
    fis[0] = 0x34;
    // The signature register packs the count in its low byte and the LBA bytes above it. The ATAPI
    // signature EB140101h becomes count 01h and LBA bytes 01h, 14h and EBh.
    fis[12] = static_cast<UCHAR>(signature);        // count
    fis[4] = static_cast<UCHAR>(signature >> 8);    // LBA (7:0)
    fis[5] = static_cast<UCHAR>(signature >> 16);   // LBA (15:8)
    fis[6] = static_cast<UCHAR>(signature >> 24);   // LBA (23:16)
    header->ReturnCode = 0;
    return SRB_STATUS_SUCCESS;
}

// ---- head unload: the heads of every rotating drive parked before a fall
// or a move. The drives are paused (media commands wait) and each ATA drive
// gets IDLE IMMEDIATE with the unload feature behind whatever it still has
// to do; the request completes when the last drive answered, never by
// waiting in the caller's context.

constexpr ULONG kHeadUnload = 0xC0002000;
constexpr ULONG kUnloadQuery = 0;
constexpr ULONG kUnloadHeads = 1;
constexpr ULONG kUnloadNothing = 2;
constexpr ULONG kUnloadResume = 3;
constexpr ULONG kUnloadMaximumMs = 512;

// Chooses the drives whose media commands are paused. A missing port or device counts as not
// rotating, so any port number below kMaxPorts can be passed.
bool rotatingAta(AhciController* controller, ULONG n) {
    EndDevice* device = controller->portImplemented(n) ? controller->port(n)->attachedDevice() : nullptr;
    return device != nullptr && device->deviceSignature() == kAtaSignature && device->isRotational();
}

// The mask must name implemented ports only; both callers' masks are built from rotatingAta, which
// guarantees it. A port that no longer has a request layer is skipped.
void resumePaused(AhciController* controller, ULONG mask) {
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        AhciPortRequests* layer = (mask >> n & 1) != 0 ? controller->port(n)->requests() : nullptr;
        if (layer != nullptr) layer->resume();
    }
}

// The first pass of a head unload. Query and the no-operation are answered here; unload pauses the
// rotating drives at once, so no new media command starts before the second pass sends the unload
// commands.
UCHAR headUnloadBuild(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    if (!sized(srb, header, 68, 40)) return SRB_STATUS_INVALID_REQUEST;
    UCHAR* data = dataOf(srb);
    const ULONG operation = get32(data);
    auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
    header->ReturnCode = 0;
    switch (operation) {
        case kUnloadQuery:
            put32(data + 4, kUnloadMaximumMs);
            return SRB_STATUS_SUCCESS;
        case kUnloadNothing:
            return SRB_STATUS_SUCCESS;
        case kUnloadHeads: {
            AhciController::HeadUnload& unload = controller->headUnload();
            // One unload at a time, because the per-port requests and the counters exist once per
            // controller. headUnloadStart tests this again, since another request may take the
            // place between the passes.
            if (unload.held != nullptr) return SRB_STATUS_BUSY;
            ULONG paused = 0;
            for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
                AhciPort* port = controller->portImplemented(n) ? controller->port(n) : nullptr;
                if (port == nullptr || port->requests() == nullptr || !rotatingAta(controller, n)) continue;
                if (port->mode() == AhciPortMode::Paused) continue;  // someone else's pause stays theirs
                port->requests()->pause();
                // Records just the ports this request paused, so that a failure later resumes
                // those and no others.
                paused |= 1u << n;
            }
            ext->ioctlKind = AhciIoctlHeadUnload;
            ext->ioctlOperation = static_cast<UCHAR>(operation);
            // Carries the mask of paused ports to headUnloadStart, not a byte count.
            ext->ioctlDataBytes = paused;
            return SRB_STATUS_PENDING;
        }
        case kUnloadResume:
            ext->ioctlKind = AhciIoctlHeadUnload;
            ext->ioctlOperation = static_cast<UCHAR>(operation);
            return SRB_STATUS_PENDING;
        default:
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "AhciControllerIoctl: head unload operation %u", operation);
            return SRB_STATUS_INVALID_REQUEST;
    }
}

// Runs once for each drive that took the command. The drive that brings outstanding to zero
// completes the caller's request; until then each call only records a failure. With two drives the
// count goes 1, 2, 3 in the start pass, drops to 2 at its end, and reaches 0 on the second answer.
void headUnloadDone(AhciPort* port, EndDevice*, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR) {
    auto* controller = static_cast<AhciController*>(port->childExtension());
    AhciController::HeadUnload& unload = controller->headUnload();
    // The low six bits are the status proper; the upper two are flags that would spoil the
    // comparison.
    if ((srb->SrbStatus & 0x3F) != SRB_STATUS_SUCCESS || (ataStatus & kAtaStatusErr) != 0) unload.failed = true;
    // The drive's own request: nothing is handed up for it.
    srb->SrbStatus = SRB_STATUS_PENDING;
    if (unload.outstanding == 0 || --unload.outstanding != 0 || unload.held == nullptr) return;
    SCSI_REQUEST_BLOCK* held = unload.held;
    // Released before the notification, so that a new unload can be accepted as soon as the caller
    // sees this one finish.
    unload.held = nullptr;
    const UCHAR status = unload.failed ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
    // After a failure the drives go back to work. After a success they stay paused until a resume
    // request arrives.
    if (status != SRB_STATUS_SUCCESS) resumePaused(controller, unload.pausedMask);
    unload.pausedMask = 0;
    static_cast<SRB_IO_CONTROL*>(held->DataBuffer)->ReturnCode = status;
    held->SrbStatus = status;
    // Comes last: once completion is announced, the held SRB and its buffer are no longer this
    // code's to write.
    ChildPortNotification(RequestComplete, controller, held);
}

// The second pass: either resumes the paused drives, or sends the unload commands and keeps the
// SRB until they are answered.
void headUnloadStart(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
    if (ext->ioctlOperation == kUnloadResume) {
        ULONG mask = 0;
        for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
            // Built from the ports' present modes, because pausedMask is already cleared when an
            // unload finishes.
            if (rotatingAta(controller, n) && controller->port(n)->mode() == AhciPortMode::Paused) mask |= 1u << n;
        }
        resumePaused(controller, mask);
        if (controller->implementedPorts() != 0) {
            // Read, changed and written back, so that only the global interrupt enable is set and
            // the other GHC bits keep their values.
            controller->writeRegister(ahcireg::GHC, controller->readRegister(ahcireg::GHC) | ahcireg::kGhcIe);
        }
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        header->ReturnCode = SRB_STATUS_SUCCESS;
        return;
    }
    AhciController::HeadUnload& unload = controller->headUnload();
    const ULONG paused = ext->ioctlDataBytes;
    // Another unload took the place after this one's build pass. Only this request's own pauses
    // are undone: ports that the other had already paused were skipped in the build pass and are
    // not in this mask.
    if (unload.held != nullptr) {
        resumePaused(controller, paused);
        srb->SrbStatus = SRB_STATUS_BUSY;
        header->ReturnCode = SRB_STATUS_BUSY;
        return;
    }
    unload.held = srb;
    unload.failed = false;
    unload.pausedMask = paused;
    unload.outstanding = 1;  // the start itself, dropped below once every drive has its command
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        AhciPort* port = controller->portImplemented(n) ? controller->port(n) : nullptr;
        EndDevice* device = port != nullptr ? port->attachedDevice() : nullptr;
        // Drives that don't rotate get the command as well, though they were not paused. A port
        // that is powered down, or neither Ready nor Paused, is passed over without counting as a
        // failure.
        if (device == nullptr || device->deviceSignature() != kAtaSignature || port->requests() == nullptr ||
            !port->requests()->poweredOn() ||
            (port->mode() != AhciPortMode::Ready && port->mode() != AhciPortMode::Paused)) {
            continue;
        }
        // The request's memory belongs to the controller. It can't be reused while a drive still
        // has it, because held stays set until the last answer.
        AtaOwnRequest& own = unload.requests[n];
        // IDLE IMMEDIATE, unload feature: features 44h, LBA 554E4Ch ("UNL").
        own.prepare(static_cast<UCHAR>(n), 0xE1, 0x44, 0, 5, &headUnloadDone);
        own.ext.commandFis[kFisLba0] = 0x4C;
        own.ext.commandFis[kFisLba1] = 0x4E;
        own.ext.commandFis[kFisLba2] = 0x55;
        own.ext.commandFis[kFisDevice] = 0x40;
        own.ext.controller = controller;
        // Counted before it is queued, since the answer may arrive before queueRequest returns.
        ++unload.outstanding;
        own.srb.SrbStatus = SRB_STATUS_PENDING;
        port->queueRequest(&own.srb);
        // The engine refused the command, so no callback will drop its count. A command that was
        // answered already is not mistaken for this: headUnloadDone sets the status back to
        // PENDING.
        if (own.srb.SrbStatus != SRB_STATUS_PENDING) {
            --unload.outstanding;
            unload.failed = true;
        }
    }
    // Must precede the decrement below. Once the start's own count is gone, the last drive's
    // answer may complete this SRB, and it must not be written after that.
    srb->SrbStatus = SRB_STATUS_PENDING;
    if (--unload.outstanding != 0) return;
    // Nothing to wait for (or nothing could be sent): answered now.
    unload.held = nullptr;
    // Here the result goes back through SrbStatus to the caller of the start pass, without a
    // completion notification.
    const UCHAR status = unload.failed ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
    if (status != SRB_STATUS_SUCCESS) resumePaused(controller, paused);
    unload.pausedMask = 0;
    header->ReturnCode = status;
    srb->SrbStatus = status;
}

// Dispatches on the control code. Where the size is tested here, the handler relies on it;
// headUnloadBuild and registerDiagnostics test their own.
UCHAR tavixAta(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    switch (header->ControlCode) {
        case kHeadUnload: return headUnloadBuild(controller, srb, header);
        case kRegisterDiagnostics: return registerDiagnostics(controller, srb, header);
        case kIdentifyData:
            return sized(srb, header, kHeaderBytes + kIdentifyBytes, kIdentifyBytes) ? identifyData(controller, srb)
                                                                                     : SRB_STATUS_INVALID_REQUEST;
        case kConfigRead:
            return sized(srb, header, 36, 8) ? configRead(controller, srb) : SRB_STATUS_INVALID_REQUEST;
        case kDevicePresent:
            return sized(srb, header, 32, 4) ? devicePresent(controller, srb) : SRB_STATUS_INVALID_REQUEST;
        case kDevicePowerStatistics: return ahciDevicePowerStatistics(controller, srb, header);
        case kZeroPowerOpticalStatus: return ahciZeroPowerOpticalStatus(controller, srb, header);
        case kStandbySpinUpCounter: return ahciStandbySpinUpCounter(controller, srb, header);
        case kStandbySwitch: return ahciStandbySwitch(controller, srb, header);
        case kUnitCapabilities: return ahciUnitCapabilities(controller, srb, header);
        case kSafeBootQuery:
            if (!sized(srb, header, 32, 4)) return SRB_STATUS_INVALID_REQUEST;
            // Writes only the first of the four bytes asked for. InitSafeBootMode is the kernel's
            // variable that is nonzero in safe mode.
            dataOf(srb)[0] = InitSafeBootMode != 0 ? 1 : 0;
            return SRB_STATUS_SUCCESS;
        default:
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2, "AhciControllerIoctl: TavixATA 0x%x not served",
                      header->ControlCode);
            return SRB_STATUS_INVALID_REQUEST;
    }
}
// Checks the port's state, lets the device prepare the caller's FIS, then takes a power reference
// for the unit. That order means a refused preparation has no reference to give back.
UCHAR csmiStpBuild(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    AhciPort* port = portOf(controller, srb);
    if (port == nullptr) {
        header->ReturnCode = kCsmiNoSuchPhy;
        return SRB_STATUS_SUCCESS;
    }
    // Unlike portServes, this lets a paused port through. Recovery and enumeration pass with time
    // and so give BUSY; a port without a device gives NO_DEVICE.
    switch (port->mode()) {
        case AhciPortMode::Enumerating:
        case AhciPortMode::FatalErrorRecovery:
            header->ReturnCode = kCsmiBusy;
            return SRB_STATUS_BUSY;
        case AhciPortMode::NoDeviceFound:
            header->ReturnCode = kCsmiNoSataDevice;
            return SRB_STATUS_NO_DEVICE;
        case AhciPortMode::Ready:
        case AhciPortMode::Paused: break;
        default:
            header->ReturnCode = kCsmiBusy;
            return SRB_STATUS_ERROR;
    }
    EndDevice* device = port->attachedDevice();
    if (device == nullptr) return SRB_STATUS_INVALID_TARGET_ID;
    if (!device->prepareStpPassThrough(srb)) return srb->SrbStatus;
    // The unit stays powered while the caller's command is on the wire; a unit
    // without runtime power has no reference to take.
    if (port->requests() == nullptr || !port->requests()->unitRuntimePower()) return SRB_STATUS_PENDING;
    STOR_ADDRESS_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    // Counts the bytes that follow the address header: path, target, LUN and one reserved byte.
    address.AddressLength = 4;
    address.Target = port->number();
    const ULONG status = ChildPortPoFxActivateComponent(controller, reinterpret_cast<STOR_ADDRESS*>(&address));
    auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
    // BUSY: the unit is on its way up and the reference is counted all the same.
    if (status == 0 || status == kUnitActivating) {
        // Notes in the request itself that it owns a power reference. Without the flag nothing
        // would show, later on, that there is one to return.
        ext->flags |= AhciSrbHoldsPowerReference;
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "AhciControllerIoctl: port %u not powered (0x%x)", port->number(),
                  status);
        // The command will not be sent, so what prepareStpPassThrough took has to be returned
        // here; the start pass never sees this request.
        device->releasePreparedIoctl(srb);
        header->ReturnCode = kCsmiBusy;
        return SRB_STATUS_NOT_POWERED;
    }
    return SRB_STATUS_PENDING;
}

// Queues what the device prepared; the request leaves with a status when the
// engine did not take it, and what its preparation took goes back.
void queuePrepared(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb) {
    // PENDING is the mark for "taken": it is set first, and any other value after the call means
    // the engine refused. When it is still PENDING the request may already be on its way, so
    // nothing more is done to it.
    srb->SrbStatus = SRB_STATUS_PENDING;
    port->queueRequest(srb);
    if (srb->SrbStatus == SRB_STATUS_PENDING) return;
    device->releasePreparedIoctl(srb);
    // BUSY is kept because it tells the caller that the request can be tried again; other refusals
    // become a plain ERROR.
    if (srb->SrbStatus != SRB_STATUS_BUSY) srb->SrbStatus = SRB_STATUS_ERROR;
}
}  // namespace

// The second pass, for requests the build pass left PENDING. On return SrbStatus is either
// PENDING, when a completion follows later, or the final status.
void ahciControllerIoctlStart(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    auto* header = static_cast<SRB_IO_CONTROL*>(srb->DataBuffer);
    auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
    AhciPort* port = portOf(controller, srb);
    EndDevice* device = port != nullptr ? port->attachedDevice() : nullptr;
    if (header == nullptr || ext == nullptr || ext->ioctlKind == AhciIoctlNone) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    // Comes before the device check because an unload concerns every port: the target it was
    // addressed to may have no device.
    if (ext->ioctlKind == AhciIoctlHeadUnload) {
        headUnloadStart(controller, srb, header);
        return;
    }
    if (device == nullptr) {
        // The device left between the passes: what it prepared went with it.
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return;
    }
    switch (ext->ioctlKind) {
        case AhciIoctlSmart:
            // The build pass made the same test, but the port may have lost its power or readiness
            // since. The preparation is given back, as the command won't be queued.
            if (!portServes(port)) {
                device->releasePreparedIoctl(srb);
                header->ReturnCode = kReturnCodeBusy;
                srb->SrbStatus = SRB_STATUS_BUSY;
                return;
            }
            queuePrepared(port, device, srb);
            if (srb->SrbStatus != SRB_STATUS_PENDING) header->ReturnCode = srb->SrbStatus;
            return;
        case AhciIoctlStp: {
            ULONG flags = 0;
            memcpy(&flags, static_cast<UCHAR*>(srb->DataBuffer) + kCsmiStpFlags, sizeof flags);
            // A reset request sends no FIS, so the prepared command is released first and the same
            // SRB is then handed to resetDevice. Failures other than BUSY are reported as ERROR.
            if ((flags & kCsmiStpResetDevice) != 0) {
                device->releasePreparedIoctl(srb);
                srb->SrbStatus = SRB_STATUS_PENDING;
                if (port->requests() != nullptr) port->requests()->resetDevice(srb);
                if (srb->SrbStatus != SRB_STATUS_PENDING && srb->SrbStatus != SRB_STATUS_BUSY) {
                    srb->SrbStatus = SRB_STATUS_ERROR;
                }
                return;
            }
            // The caller's command may write (only the direction of its data
            // is known): unless its data comes to the host, the write cache
            // counts as dirty so the next SYNCHRONIZE CACHE reaches the drive.
            // Marked before the command goes out, as a host write is.
            if ((flags & kCsmiStpReadData) == 0) {
                if (AhciPortRequestLayer* layer = controller->requestLayer(port->number())) layer->noteOpaqueWrite();
            }
            queuePrepared(port, device, srb);
            return;
        }
        default:  // firmware
            if (!portServes(port)) {
                device->releasePreparedIoctl(srb);
                srb->SrbStatus = SRB_STATUS_BUSY;
                return;
            }
            queuePrepared(port, device, srb);
            if (srb->SrbStatus != SRB_STATUS_PENDING) header->ReturnCode = 0;
            return;
    }
}

// The first pass. DataBuffer must hold at least a whole SRB_IO_CONTROL, since its fields are read
// at once; each handler checks the data behind it. Every path sets SrbStatus, and PENDING means
// that ahciControllerIoctlStart has to follow.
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
        // The port mask is returned in ReturnCode itself, which is why the request must carry no
        // data.
        if (header->ControlCode == kPortMask && header->Length == 0) {
            header->ReturnCode = controller->implementedPorts();
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        }
        return;
    }
    if (signatureIs(header, "TOPOLOGY")) {
        srb->SrbStatus = ahciTopologyReport(controller, srb);
        return;
    }
    if (signatureIs(header, "TavixATA")) {
        srb->SrbStatus = tavixAta(controller, srb, header);
        return;
    }
    // Applies to this control code under whichever signature gets this far. 28 + 136 = 164 bytes
    // must be there before csmiStpBuild hands the request to the device.
    if (header->ControlCode == kCsmiStpPassThrough && !sized(srb, header, 164, 136)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    // Seven characters are compared because the name has only seven; the eighth byte of the
    // signature is not looked at.
    if (memcmp(header->Signature, "CSMISAS", 7) == 0 && header->ControlCode == kCsmiGetPhyInfo) {
        srb->SrbStatus = ahciCsmiPhyInfo(controller, srb, header);
        return;
    }
    if (memcmp(header->Signature, "CSMISAS", 7) == 0 && header->ControlCode == kCsmiGetSataSignature) {
        srb->SrbStatus = sized(srb, header, 52, 24) ? csmiSataSignature(controller, srb, header)
                                                    : SRB_STATUS_INVALID_REQUEST;
        return;
    }
    if (memcmp(header->Signature, "CSMISAS", 7) == 0 && header->ControlCode == kCsmiStpPassThrough) {
        srb->SrbStatus = csmiStpBuild(controller, srb, header);
        return;
    }
    if (signatureIs(header, "SCSIDISK")) {
        srb->SrbStatus = scsiDisk(controller, srb, header);
        // For BUSY, scsiDisk has already stored its own return code. Otherwise ReturnCode repeats
        // a failing SRB status, and is 0 for success and for PENDING, where the start pass may
        // still replace it.
        if (srb->SrbStatus != SRB_STATUS_BUSY) {
            header->ReturnCode = srb->SrbStatus == SRB_STATUS_SUCCESS || srb->SrbStatus == SRB_STATUS_PENDING
                                     ? 0
                                     : srb->SrbStatus;
        }
        return;
    }
    if (signatureIs(header, "TavixFw ")) {
        srb->SrbStatus = firmwareBuild(controller, srb, header);
        return;
    }
    if (signatureIs(header, "TavixAoa")) {
        srb->SrbStatus = ahciHybridIdleControl(controller, srb, header);
        return;
    }
    if (signatureIs(header, "TavixCST")) {
        srb->SrbStatus = ahciHybridStatistics(controller, srb, header);
        return;
    }
    // The other families are not served by this driver yet.
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
}
