/*
 * Answers management requests about topology, SATA links and port power by writing the reply into
 * the buffer the request arrived in. That buffer starts with an SRB_IO_CONTROL header; a handler
 * checks the transfer size before touching the payload behind it, fills fields at fixed offsets
 * and returns the SRB status. Port numbers supplied by the requester pass one lookup that yields
 * null for an unimplemented port, and only then are the port or its request layer used. The
 * reports read controller, port and device state, while the power-up-in-standby switch also
 * changes it and so runs under the start-I/O lock.
 */
#include "ahci/AhciControllerReports.h"

#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/AhciLinkPower.h"
#include "ahci/AhciRegisters.h"
#include "ahci/devices/EndDevice.h"
#include "ahci/devices/ZpoddDevice.h"
#include "nt/srbpnp.h"
#include "platform/TopologyReport.h"
#include "transport/DeviceIdentity.h"

namespace {
constexpr ULONG kHeaderBytes = sizeof(SRB_IO_CONTROL);

UCHAR* dataOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer) + kHeaderBytes; }
// Takes the same minimum twice: dataBytes counts the 28-byte header and lengthBytes does not, as
// in 240 and 212. Both must hold, since the transfer length bounds the real buffer while
// header->Length is only what the requester states.
bool sized(const SCSI_REQUEST_BLOCK* srb, const SRB_IO_CONTROL* header, ULONG dataBytes, ULONG lengthBytes) {
    return srb->DataTransferLength >= dataBytes && header->Length >= lengthBytes;
}
void put32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof v); }
// Copied bytewise because the target can be misaligned: the first device's capacity lies at 28 +
// 184 + 88 = 300 in the buffer, which is not a multiple of 8.
void put64(UCHAR* p, ULONG64 v) { memcpy(p, &v, sizeof v); }

// IDENTIFY data is an array of little-endian 16-bit words, so word 80 is read from bytes 160 and
// 161.
USHORT word(const UCHAR* id, ULONG w) { return static_cast<USHORT>(id[2 * w] | id[2 * w + 1] << 8); }

// The gate for port numbers: port(n) and requestLayer(n) are used only for an n that
// portImplemented has accepted.
AhciPort* implementedPort(AhciController* controller, ULONG n) {
    return controller->portImplemented(n) ? controller->port(n) : nullptr;
}

EndDevice* deviceOn(AhciController* controller, ULONG n) {
    AhciPort* port = implementedPort(controller, n);
    return port != nullptr ? port->attachedDevice() : nullptr;
}

// Dereferences the device, so callers must rule out null first.
bool isPacketDevice(const EndDevice* device) {
    return device->deviceKind() == EndDeviceKind::Atapi || device->deviceKind() == EndDeviceKind::ZeroPowerOptical;
}

// ---- "TOPOLOGY": one controller, one device record per reported port with a disk or a packet device.

constexpr ULONG kTopologyMinimumTransfer = 84;
constexpr ULONG kControllerPartBytes = 184;  // report header, controller header and record
constexpr ULONG kRecordAt = 56;
constexpr ULONG kDevicesAt = kControllerPartBytes;

// Writes only the fields it has values for and relies on the caller having zeroed the record. The
// port number, state and bus name come first because they need nothing from the drive.
void writeDeviceRecord(UCHAR* record, const AhciPort* port, EndDevice* device) {
    put32(record, port->number());
    put32(record + 4, 4);
    const AhciPortMode mode = port->mode();
    put32(record + 8, mode == AhciPortMode::Stopped ? 4 : mode == AhciPortMode::Failed ? 5 : 1);
    put32(record + 12, 2);
    memcpy(record + 24, "ATA     ", 8);
    const UCHAR* id = device->identifyData();
    // Without a full IDENTIFY block the record stays in the report with its version, strings and
    // capacity zero.
    if (id == nullptr || device->identifyDataSize() < kIdentifyDataBytes) return;
    const USHORT minor = word(id, 81), major = word(id, 80);
    memcpy(record + 16, &minor, 2);
    memcpy(record + 18, &major, 2);
    // The low four bits of word 168 are the ATA nominal form factor.
    put32(record + 20, topologyDeviceTypeCode(word(id, 168) & 0xF));
    transport::copyAtaString(record + 32, id + 2 * 27, 40);
    transport::copyAtaString(record + 72, id + 2 * 23, 8);
    ULONG64 sectors;
    // Word 86 bit 10 says 48-bit addressing is enabled, and the sector count is then in words 100
    // to 103. Otherwise words 60 and 61 hold it, a field that cannot express more than 28 bits of
    // sectors.
    if ((word(id, 86) & (1u << 10)) != 0) {
        sectors = ULONG64(word(id, 100)) | ULONG64(word(id, 101)) << 16 | ULONG64(word(id, 102)) << 32 |
                  ULONG64(word(id, 103)) << 48;
    } else {
        sectors = ULONG64(word(id, 60)) | ULONG64(word(id, 61)) << 16;
    }
    // Halving turns 512-byte sectors into KiB: 1,953,525,168 sectors are reported as 976,762,584.
    put64(record + 88, sectors / 2);
}
}  // namespace

// Works in two steps: it sizes the reply for the largest possible number of records, then writes
// the ones that exist. Because the size test precedes the record loop, the loop needs no bounds
// check of its own.
UCHAR ahciTopologyReport(AhciController* controller, SCSI_REQUEST_BLOCK* srb) {
    // The 84 bytes leave 56 after the header, so the size field at offset 4 can be written even
    // when the report itself does not fit.
    if (srb->DataTransferLength < kTopologyMinimumTransfer) return SRB_STATUS_INVALID_REQUEST;
    UCHAR* data = dataOf(srb);
    const ULONG space = srb->DataTransferLength - kHeaderBytes;
    memset(data, 0, space);
    // Bit 0 of the SRB flags selects all implemented ports; when clear, only the port named by
    // TargetId is reported.
    const bool everyPort = (srb->SrbFlags & 1) != 0;
    ULONG ports = 1;
    if (everyPort) {
        ports = 0;
        for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) ports += controller->portImplemented(n) ? 1 : 0;
    }
    put32(data, 56);
    // Counts implemented ports whether or not a device is attached, so a buffer that would hold
    // the actual records can still be refused.
    const ULONG needed = kControllerPartBytes + kTopologyDeviceBytes * ports;
    if (space < needed) {
        // The refused requester finds here the payload size to allocate, without the
        // SRB_IO_CONTROL header.
        put32(data + 4, needed);
        return SRB_STATUS_INVALID_REQUEST;
    }
    put32(data + 8, 1);
    put32(data + 16, 0);
    put32(data + 20, 1);
    put32(data + 24, kTopologyControllerRecordBytes);
    put32(data + 28, kTopologyControllerHeaderBytes);
    put32(data + 40, kTopologyControllerHeaderBytes + kTopologyControllerRecordBytes);
    UCHAR* record = data + kRecordAt;
    put32(record + 4, 1);
    put32(record + 8, 2);
    put32(record + 12, controller->version());
    formatHexId16(reinterpret_cast<char*>(record + 16), controller->pciVendorId());
    formatHexId16Field40(reinterpret_cast<char*>(record + 24), controller->pciDeviceId());
    formatHexByte(reinterpret_cast<char*>(record + 64), controller->pciRevision());

    ULONG count = 0;
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        // In single-port mode this only matches the number; deviceOn below still rejects a port
        // that is not implemented.
        if (everyPort ? !controller->portImplemented(n) : n != srb->TargetId) continue;
        EndDevice* device = deviceOn(controller, n);
        if (device == nullptr ||
            (device->deviceSignature() != kAtaSignature && device->deviceSignature() != kAtapiSignature)) {
            continue;
        }
        // Records are packed by count, not by port: devices on ports 0 and 4 fill records 0 and 1,
        // and the port number inside each record tells them apart.
        writeDeviceRecord(data + kDevicesAt + kTopologyDeviceBytes * count, controller->port(n), device);
        ++count;
    }
    // The size actually used, which may be smaller than the one demanded above because empty ports
    // add no record.
    put32(data + 4, kControllerPartBytes + kTopologyDeviceBytes * count);
    put32(data + 32, count);
    put32(data + 36, kTopologyDeviceBytes * count);
    return SRB_STATUS_SUCCESS;
}

// ---- CSMI GET_PHY_INFO: CSMI_SAS_PHY_INFO, a count and 32 entries of 64 bytes.

namespace {
constexpr ULONG kPhyInfoBytes = 2052;
constexpr ULONG kPhyEntryBytes = 64;
// Entry offsets: the phy's own identify block, the link rates, the attached identify block.
constexpr ULONG kEntryDeviceType = 0;
constexpr ULONG kEntryInitiatorProtocol = 2;
constexpr ULONG kEntryPhyIdentifier = 20;
constexpr ULONG kEntryPortIdentifier = 28;
constexpr ULONG kEntryNegotiatedRate = 29;
constexpr ULONG kEntryMinimumRate = 30;
constexpr ULONG kEntryMaximumRate = 31;
constexpr ULONG kEntryChangeCount = 32;
constexpr ULONG kEntryAttachedDeviceType = 36;
constexpr ULONG kEntryAttachedTargetProtocol = 39;
constexpr ULONG kEntryAttachedAddress = 48;
constexpr UCHAR kEndDevice = 0x10;
constexpr UCHAR kProtocolSata = 1;
constexpr UCHAR kRateBase = 0x08;  // 1.5 Gb/s; each SATA generation adds one

// Maps speed 1, 2, 3 to 0x08, 0x09, 0x0A. Speed 0 would wrap to 0x0F, so callers test for zero
// first.
UCHAR linkRate(ULONG speed) { return static_cast<UCHAR>(kRateBase | ((speed - 1) & 0x7)); }
}  // namespace

// Only the first seven characters of the signature are compared. An entry is written for each
// implemented port, with or without a device, and success is reported both in the SRB status and
// in the header's ReturnCode.
UCHAR ahciCsmiPhyInfo(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    if (memcmp(header->Signature, "CSMISAS", 7) != 0 || !sized(srb, header, kHeaderBytes + kPhyInfoBytes, kPhyInfoBytes)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    UCHAR* info = dataOf(srb);
    memset(info, 0, kPhyInfoBytes);
    ULONG count = 0;
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        AhciPort* port = implementedPort(controller, n);
        if (port == nullptr) continue;
        UCHAR* entry = info + 4 + kPhyEntryBytes * count;
        entry[kEntryDeviceType] = kEndDevice;
        entry[kEntryInitiatorProtocol] = kProtocolSata;
        // The phy number is the dense entry index while the port number keeps its gaps: with ports
        // 0, 1 and 4 implemented, phy 2 is port 4.
        entry[kEntryPhyIdentifier] = static_cast<UCHAR>(count);
        entry[kEntryPortIdentifier] = static_cast<UCHAR>(n);
        // Bits 7:4 of PxSSTS hold the negotiated speed, zero without a link; the same bits of
        // PxSCTL hold the configured limit, zero for none. The shift binds tighter than the mask,
        // so no parentheses are needed.
        const ULONG negotiated = port->read(ahcireg::PxSSTS) >> 4 & 0xF;
        const ULONG limit = port->read(ahcireg::PxSCTL) >> 4 & 0xF;
        if (negotiated != 0) entry[kEntryNegotiatedRate] = linkRate(negotiated);
        entry[kEntryMinimumRate] = kRateBase;
        // No limit and no link: the HBA's own interface speed is the most the phy can do.
        const ULONG highest = limit != 0 ? limit : negotiated != 0 ? negotiated : controller->capabilities() >> 20 & 0xF;
        // With no limit, no link and an interface speed of 3 in the capabilities this gives 0x0A;
        // if all three are zero it falls back to the base rate.
        entry[kEntryMaximumRate] = highest != 0 ? linkRate(highest) : kRateBase;
        // The change count is filled only for ports whose PxCMD marks them hot-plug capable, and
        // only its low byte is kept, so 256 events would read as 0.
        if ((port->read(ahcireg::PxCMD) & ahcireg::kCmdHpcp) != 0) {
            entry[kEntryChangeCount] = static_cast<UCHAR>(port->presenceSwitchEventCount());
        }
        if (port->attachedDevice() != nullptr) entry[kEntryAttachedDeviceType] = kEndDevice;
        entry[kEntryAttachedTargetProtocol] = kProtocolSata;
        entry[kEntryAttachedAddress + 1] = static_cast<UCHAR>(n);
        ++count;
    }
    info[0] = static_cast<UCHAR>(count);
    header->ReturnCode = 0;
    return SRB_STATUS_SUCCESS;
}

// ---- "TavixATA" port power reports

namespace {
constexpr ULONG kZpoddMagic = 0x1234;

enum ZpoddStatusWord : ULONG {
    ZpoddNotAPacketDevice = 0,
    ZpoddOn = 1,
    ZpoddPoweringOff = 2,
    ZpoddOff = 3,
    ZpoddPoweringOn = 4,
    ZpoddNotZeroPower = 5,
    ZpoddPlatformRefused = 6,
    ZpoddNotAZeroPowerPort = 9,
    ZpoddOtherState = 10,
};

// Goes from the general to the specific: packet device, port kind, platform answer, drive object,
// drive state. The first test that fails decides the word at offset 8, and these outcomes still
// return success, so the requester must read that word and not just the status.
UCHAR zpoddStatus(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    if (!sized(srb, header, 240, 212)) return SRB_STATUS_INVALID_REQUEST;
    UCHAR* data = dataOf(srb);
    ULONG magic = 0;
    memcpy(&magic, data, sizeof magic);
    if (magic != kZpoddMagic) return SRB_STATUS_INVALID_REQUEST;
    // Offsets 8 to 211 are exactly the rest of the 212 bytes checked above. The cleared word at
    // offset 8 already reads as ZpoddNotAPacketDevice, which the early return below depends on.
    memset(data + 8, 0, 204);
    put32(data, kZpoddMagic);
    put32(data + 4, kZpoddMagic);
    const ULONG n = srb->TargetId;
    EndDevice* device = deviceOn(controller, n);
    if (device == nullptr || !isPacketDevice(device)) return SRB_STATUS_SUCCESS;
    AhciPortRequestLayer* layer = controller->requestLayer(n);
    if (layer->zpoddPortKind() != 1) {
        put32(data + 8, ZpoddNotAZeroPowerPort);
        return SRB_STATUS_SUCCESS;
    }
    if (layer->zpoddDsmAnswer(controller->port(n)) != 1) {
        put32(data + 8, ZpoddPlatformRefused);
        return SRB_STATUS_SUCCESS;
    }
    ZpoddDevice* drive = layer->zpoddDevice();
    if (drive == nullptr) {
        put32(data + 8, ZpoddNotZeroPower);
        return SRB_STATUS_SUCCESS;
    }
    switch (drive->state()) {
        case ZpoddState::On: put32(data + 8, ZpoddOn); break;
        case ZpoddState::PoweringOn: put32(data + 8, ZpoddPoweringOn); break;
        case ZpoddState::Off: put32(data + 8, ZpoddOff); break;
        case ZpoddState::PoweringOff: put32(data + 8, ZpoddPoweringOff); break;
        // An open tray and present media both count as powered on; the extra flag at offset 24 or
        // 12 tells them apart from plain On.
        case ZpoddState::TrayOpen:
            put32(data + 8, 1);
            put32(data + 24, 1);
            break;
        case ZpoddState::MediaPresent:
            put32(data + 8, 1);
            put32(data + 12, 1);
            break;
        // The one state answered with BUSY instead of success, although the status word is filled
        // in as well.
        case ZpoddState::WaitingForTUR:
            put32(data + 8, ZpoddOtherState);
            return SRB_STATUS_BUSY;
        default: put32(data + 8, ZpoddOtherState); break;
    }
    return SRB_STATUS_SUCCESS;
}
}  // namespace

UCHAR ahciZeroPowerOpticalStatus(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    return zpoddStatus(controller, srb, header);
}

// Replies with the power state at offset 0 and two registration flags behind it. The state is read
// only for an internal port whose unit is registered; otherwise it stays 0, so byte 5 must be
// checked before a 0 is taken as a real state.
UCHAR ahciDevicePowerStatistics(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    const ULONG n = srb->TargetId;
    EndDevice* device = deviceOn(controller, n);
    if (device == nullptr || controller->requestLayer(n)->osLevel() < 3) return SRB_STATUS_INVALID_REQUEST;
    // A packet device answers its zero-power status instead, in that request's
    // larger layout: a buffer sized for the statistics is refused, not overrun.
    if (isPacketDevice(device)) return zpoddStatus(controller, srb, header);
    if (!sized(srb, header, 36, 8)) return SRB_STATUS_INVALID_REQUEST;
    UCHAR* data = dataOf(srb);
    AhciPortRequestLayer* layer = controller->requestLayer(n);
    const bool registered = layer->unitPoFxRegistered();
    const bool internalRegistered = controller->port(n)->isInternal() && registered;
    put32(data, 0);
    data[4] = registered ? 1 : 0;
    data[5] = internalRegistered ? 1 : 0;
    if (internalRegistered) put32(data, static_cast<ULONG>(layer->portPowerState()));
    return SRB_STATUS_SUCCESS;
}

// Writes only the count at offset 8 and leaves the other reply bytes as they arrived. A port
// without such a device gives SRB_STATUS_ERROR, distinct from the INVALID_REQUEST of a short
// buffer.
UCHAR ahciStandbySpinUpCounter(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    if (!sized(srb, header, 68, 40)) return SRB_STATUS_INVALID_REQUEST;
    AhciPortRequestLayer* layer = implementedPort(controller, srb->TargetId) != nullptr
                                      ? controller->requestLayer(srb->TargetId)
                                      : nullptr;
    PuisAtaDevice* puis = layer != nullptr ? layer->puisDevice() : nullptr;
    if (puis == nullptr) return SRB_STATUS_ERROR;
    put32(dataOf(srb) + 8, puis->spinUpCount());
    return SRB_STATUS_SUCCESS;
}

UCHAR ahciUnitCapabilities(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    constexpr ULONG kCapabilitiesAt = 4;
    constexpr ULONG kAlsoCleared = 1u << 17;
    if (!sized(srb, header, 96, 68)) return SRB_STATUS_INVALID_REQUEST;
    UCHAR* data = dataOf(srb);
    // Bytes 1 to 3 name a unit (path, target, LUN); only its port is taken.
    // The request keeps its own address: the bus driver completes it by that.
    const ULONG n = data[2];
    // The port comes from the payload and not from TargetId, so it needs its own check before
    // requestLayer is indexed.
    if (implementedPort(controller, n) == nullptr) return SRB_STATUS_INVALID_REQUEST;
    STOR_DEVICE_CAPABILITIES_EX caps;
    // Works on a local copy that is written back only on success, so a refused request keeps its
    // payload unchanged. The length passed along excludes both the header and the four address
    // bytes: 96 - 28 - 4 = 64 for the smallest accepted request.
    memcpy(&caps, data + kCapabilitiesAt, sizeof caps);
    if (!controller->requestLayer(n)->reportCapabilities(&caps, srb->DataTransferLength - kHeaderBytes - kCapabilitiesAt,
                                                         kAlsoCleared)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    memcpy(data + kCapabilitiesAt, &caps, sizeof caps);
    return SRB_STATUS_SUCCESS;
}

// Byte 1 is the wanted setting, where 1 enables and any other value disables; byte 2 receives the
// resulting state, and only on success.
UCHAR ahciStandbySwitch(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    if (!sized(srb, header, 32, 4)) return SRB_STATUS_INVALID_REQUEST;
    const ULONG n = srb->TargetId;
    if (deviceOn(controller, n) == nullptr) return SRB_STATUS_INVALID_REQUEST;
    UCHAR* data = dataOf(srb);
    // Held until return, so it covers both the switch and the write of its result. A dump instance
    // passes null in place of the start-I/O lock.
    AhciOptionalLock guard(controller->portBinding(n).dumpInstance ? nullptr : controller->startIoSpinLock());
    bool enabled = false;
    const UCHAR status = controller->requestLayer(n)->switchPowerUpInStandby(data[1] == 1, &enabled);
    if (status == SRB_STATUS_SUCCESS) data[2] = enabled ? 1 : 0;
    return status;
}
