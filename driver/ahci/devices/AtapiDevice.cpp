/*
 * Turns SCSI requests for an ATAPI drive into ATA PACKET commands and works out their final
 * status. startRequest either fills the request's AhciSrbExtension (list, header, FIS, CDB copy,
 * completion routine) or settles the request on the spot by writing SrbStatus. When the command
 * ends, packetCompletion reaches finishPacket, which may send the same request out again as
 * REQUEST SENSE, ending in senseCompletion. ATA PASS-THROUGH(16) goes through the satl translation
 * instead, and STP requests have their own prepare and completion pair. The extension is the
 * shared state: its flags tell which path a request is on and who must give back sgList.
 */
#include "ahci/devices/AtapiDevice.h"

#include <string.h>

#include "ahci/AhciRegisters.h"
#include "ahci/AhciRegistry.h"
#include "ahci/devices/CommandHeader.h"
#include "ahci/devices/EndDevicePort.h"
#include "ahci/devices/StpPassThrough.h"
#include "nt/scsi.h"
#include "nt/storport.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x2d84c6a1, 0x5e0b, 0x4f3c, {0x9a, 0x71, 0x0e, 0x6b, 0xd2, 0x48, 0x13, 0xc5}};

// Strips the two top bits, among them the autosense-valid flag, so that a status compares equal
// with or without it.
constexpr UCHAR kSrbStatusMask = 0x3F;
constexpr UCHAR kAtaPacket = 0xA0;
constexpr UCHAR kRequestSense = 0x03;
constexpr UCHAR kInquiry = 0x12;
constexpr UCHAR kStartStopUnit = 0x1B;
constexpr UCHAR kAtaPassThrough16 = 0x85;
// Same value as kAtaPacket but another command set: this one is matched against CDB byte 0, the
// other goes into the FIS command field.
constexpr UCHAR kReportLuns = 0xA0;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kSataFeatureAsyncNotification = 5;
// An 8-byte header plus one 8-byte LUN entry.
constexpr ULONG kReportLunsBytes = 16;

AhciSrbExtension* extensionOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<AhciSrbExtension*>(srb->SrbExtension); }

ULONG be32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}

// A request with a buffer moves data even without a direction flag: the drive
// sends what the command returns, and only a data-out flag makes it a write.
// A translated request's status from what the translation made of it.
void applySatlResult(AhciSrbExtension* ext, SCSI_REQUEST_BLOCK* srb, SatlResult result) {
    switch (result) {
        case SatlCompleted:
        case SatlInvalid:
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            break;
        case SatlCompletedShort:
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            // The length is only ever lowered: 512 asked and 36 produced reports 36, while a
            // produced count above the request leaves 512.
            if (ext->satl.produced < srb->DataTransferLength) srb->DataTransferLength = ext->satl.produced;
            break;
        case SatlCheckCondition:
            // The autosense flag is provisional here; endTranslation, which both callers run next,
            // drops it when the sense buffer is too small.
            srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            srb->DataTransferLength = 0;
            break;
        default:
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->DataTransferLength = 0;
            break;
    }
}

// Sense is valid only where a check condition left it in a buffer that holds it.
void endTranslation(AhciSrbExtension* ext, SCSI_REQUEST_BLOCK* srb) {
    // With the flag gone, startPassThrough would begin again at SatlStepNew instead of resuming.
    ext->flags &= ~AhciSrbTranslationActive;
    // Above 17 means at least 18 bytes, the size of fixed-format sense data.
    if (srb->ScsiStatus == SCSISTAT_CHECK_CONDITION && srb->SenseInfoBuffer != nullptr &&
        srb->SenseInfoBufferLength > 17) {
        srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    } else {
        srb->SrbStatus &= ~SRB_STATUS_AUTOSENSE_VALID;
    }
}

bool hasData(const SCSI_REQUEST_BLOCK* srb) { return srb->DataBuffer != nullptr && srb->DataTransferLength != 0; }
bool dataOut(const SCSI_REQUEST_BLOCK* srb) { return (srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0; }
}  // namespace

AtapiDevice::AtapiDevice(EndDevicePort* attachedTo, AtaDevicePort* portHost, AtapiDevicePort* portBay,
                         ULONG deviceSignature)
    : EndDevice(attachedTo, deviceSignature),
      mediaStatusFeature{},
      asyncNotificationFeature{},
      host(portHost),
      bay(portBay),
      info{},
      logPage{},
      identify{} {
    mediaStatusFeature.init(0, 0x95, 0x31);
    asyncNotificationFeature.init(kSataFeatureAsyncNotification, 0x10, 0x90);
    appendFeature(&mediaStatusFeature);
    appendFeature(&asyncNotificationFeature);
    const AhciRegistrySettings& s = attachedTo->settings();
    writeCacheFeature.desired = s.enableWriteCache != 0 ? 1 : 0;
    // These two bits come from the registry, not from the drive, so updateDeviceProperties keeps
    // them when it resets the other flags.
    if (s.enableNcq != 0) info.flags |= SatlNcqAllowed;
    if (s.ignoreFua != 0) info.flags |= SatlIgnoreFua;
    // The shift binds tighter than the mask. AHCI counts this field from zero, so 31 stands for 32
    // command slots.
    info.maxQueueDepth = static_cast<UCHAR>(attachedTo->hbaCapabilities() >> EndDevicePort::kCapCommandSlotsShift &
                                            EndDevicePort::kCapCommandSlotsMask);
    detectKind(identify);
}

// Lets the base class decide the kind first and refines only a result of Atapi. ZeroPowerOptical
// needs all four conditions: a SATA speed bit, the drive's attention bit, a bay that can cut
// power, and the setting.
void AtapiDevice::detectKind(const UCHAR*) {
    EndDevice::detectKind(nullptr);
    if (kind != EndDeviceKind::Atapi) return;
    // Bits 1 to 3 of word 76 each announce one SATA speed, so any of them is enough.
    const bool sataSpeed = (word(76) & 0x000E) != 0;
    const bool attention = (word(77) >> 4 & 1) != 0;
    const bool bayCapable = bay != nullptr && bay->zeroPowerBay();
    const bool enabled = port->settings().oddZeroPowerEnable != 0;
    if (sataSpeed && attention && bayCapable && enabled) {
        kind = EndDeviceKind::ZeroPowerOptical;
        return;
    }
    // A drive of a zero-power kind in a bay without the switch (or the switch turned off) is traced once per data.
    if (attention) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1,
                  "AtapiDevice::detectKind: port %u no zero power (speed %u attention %u bay %u setting %u)",
                  port->portNumber(), sataSpeed, attention, bayCapable, enabled);
    }
}

// Rereads what the identify data says about the drive. The derived class's feature fields are set
// before the base class runs, so that it finds the values of the current data.
void AtapiDevice::updateDeviceProperties() {
    const UCHAR n = port->portNumber();
    const AhciRegistrySettings& s = port->settings();
    asyncNotificationFeature.supported = (word(78) >> 5 & 1) != 0;
    // The port number is checked before it indexes the per-port setting; a port beyond the limit
    // counts as not wanted.
    asyncNotificationFeature.desired = n < kAhciMaxPorts && s.anEnable[n] != 0;
    asyncNotificationFeature.enabled = (word(79) >> 5 & 1) != 0;
    mediaStatusFeature.supported = (word(127) & 3) != 0;
    mediaStatusFeature.desired = s.enableMediaStatusNotification != 0;
    EndDevice::updateDeviceProperties();
    info.state = SatlDeviceActive;
    // Everything learned from earlier identify data is dropped before satlUpdateDeviceInfo gets
    // the new data; only the two registry choices stay.
    info.flags &= SatlNcqAllowed | SatlIgnoreFua;
    info.descriptorSense = 0;
    satlUpdateDeviceInfo(&info, identify);
}

// ---------------------------------------------------------------- requests

void AtapiDevice::startRequest(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return;
    startPacketPath(srb, &AtapiDevice::packetCompletion);
}

// The completion passed in is used for packet commands only: REPORT LUNS is answered without the
// drive, and a pass-through installs packetCompletion itself.
void AtapiDevice::startPacketPath(SCSI_REQUEST_BLOCK* srb, AhciCompletionRoutine completion) {
    switch (srb->Cdb[0]) {
        case kAtaPassThrough16:
            startPassThrough(srb);
            return;
        case kReportLuns:
            answerReportLuns(srb);
            return;
        case kStartStopUnit:
            // A plain stop waits for the drive: its completion is the host's sign the spindle stopped.
            if ((srb->Cdb[4] & 0x03) == 0) srb->Cdb[1] &= static_cast<UCHAR>(~0x01);
            break;
        default:
            break;
    }
    if (!buildPacket(srb, completion)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "AtapiDevice::startRequest: data not describable on port %u",
                  port->portNumber());
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        srb->DataTransferLength = 0;
    }
}

void AtapiDevice::answerReportLuns(SCSI_REQUEST_BLOCK* srb) {
    // Both the buffer and the allocation length in CDB bytes 6 to 9 must have room for the whole
    // answer; a shorter request is refused, not cut short.
    if (srb->DataBuffer != nullptr && srb->DataTransferLength >= kReportLunsBytes &&
        be32(srb->Cdb + 6) >= kReportLunsBytes) {
        auto* out = static_cast<UCHAR*>(srb->DataBuffer);
        memset(out, 0, kReportLunsBytes);
        // Low byte of the big-endian list length, counting the one 8-byte entry; the zeros left by
        // memset are the entry for LUN 0.
        out[3] = 8;  // one LUN, LUN 0
        srb->DataTransferLength = kReportLunsBytes;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return;
    }
    setCheckConditionSense(srb, kSenseIllegalRequest, 0x20, 0x00);
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    srb->DataTransferLength = 0;
}

// Sets sgList and the command header together, so that the entry count in the header matches the
// list. On false neither has been touched.
bool AtapiDevice::describeData(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    const bool write = dataOut(srb);
    if (!hasData(srb)) {
        ext->sgList = nullptr;
        putHeader(ext, false, 0, true);
        return true;
    }
    STOR_SCATTER_GATHER_LIST* sg = host->scatterGatherList(srb);
    // AHCI transfers whole words, so a list with odd addresses or lengths cannot be given to the
    // controller.
    if (sg == nullptr || !wordAlignedList(sg)) return false;
    ext->sgList = sg;
    putHeader(ext, write, sg->NumberOfElements, true);
    return true;
}

void AtapiDevice::preparePacketFis(AhciSrbExtension* ext, ULONG byteCountLimit, bool dataIn, bool data) {
    UCHAR* fis = ext->commandFis;
    memset(fis, 0, kCommandFisBytes);
    fis[kFisType] = kFisTypeRegisterH2D;
    fis[kFisFlags] = kFisCommandBit;
    fis[kFisCommand] = kAtaPacket;
    // Bit 0 asks for DMA, bit 2 is the direction. A data-in command to a DMADIR drive therefore
    // carries 0x05, a write 0x01.
    fis[kFisFeatures] = data ? 0x01 : 0x00;
    // A drive that needs the direction of DMA data told (DMADIR) gets it for data-in.
    if ((word(62) >> 15 & 1) != 0 && dataIn) fis[kFisFeatures] = data ? 0x05 : 0x04;
    // The limit is split over two FIS bytes: 2048 (0x0800) puts 0x00 in the first and 0x08 in the
    // second.
    fis[kFisLba1] = static_cast<UCHAR>(byteCountLimit);
    fis[kFisLba2] = static_cast<UCHAR>(byteCountLimit >> 8);
}

bool AtapiDevice::buildPacket(SCSI_REQUEST_BLOCK* srb, AhciCompletionRoutine completion) {
    AhciSrbExtension* ext = extensionOf(srb);
    // The only step that can fail runs first, so a refused request has no half-built FIS and no
    // completion routine from here.
    if (!describeData(srb)) return false;
    const bool data = hasData(srb);
    // Only 16 bits fit the FIS field, so 65536 bytes gives 0; the scatter-gather list still
    // describes the full transfer.
    preparePacketFis(ext, srb->DataTransferLength & 0xFFFF, !dataOut(srb), data);
    memset(ext->atapiCommand, 0, sizeof ext->atapiCommand);
    // A CDB longer than the command area is cut, and a shorter one keeps the zeros from memset
    // behind it: a 10-byte CDB is followed by zeros from byte 10 on.
    const ULONG cdbBytes = srb->CdbLength < sizeof ext->atapiCommand ? srb->CdbLength : sizeof ext->atapiCommand;
    memcpy(ext->atapiCommand, srb->Cdb, cdbBytes);
    ext->receivedFis = host->receivedFisArea();
    ext->completionRoutine = completion;
    return true;
}

// ---------------------------------------------------------------- ATA PASS-THROUGH(16)

void AtapiDevice::startPassThrough(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    // The step is reset only when no translation is running, so a second call for the same request
    // goes on from the step it had reached.
    if ((ext->flags & AhciSrbTranslationActive) == 0) {
        ext->flags |= AhciSrbTranslationActive;
        ext->satl.step = SatlStepNew;
    }
    // The identify data is lent to the translation for this one call and taken back right after
    // it.
    ext->dataPointer = identify;
    const SatlResult result = satlTranslate(ext, &info, srb);
    ext->dataPointer = nullptr;
    if (result == SatlSendAtaCommand) {
        if (describeData(srb)) {
            // The translation's command header has no ATAPI bit: the command is an ATA one.
            const ULONG dw0 = 5 | ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0 ? ahcireg::kHeaderWrite : 0) |
                              (ext->sgList != nullptr ? ext->sgList->NumberOfElements : 0) << 16;
            // describeData has already written a packet header; it is wiped and replaced here, so
            // this must stay after that call.
            memset(ext->headerImage, 0, sizeof ext->headerImage);
            memcpy(ext->headerImage, &dw0, sizeof dw0);
            ext->receivedFis = host->receivedFisArea();
            ext->completionRoutine = &AtapiDevice::packetCompletion;
            return;
        }
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        srb->DataTransferLength = 0;
        ext->flags &= ~AhciSrbTranslationActive;
        return;
    }
    // The translation settled the request without sending a command.
    applySatlResult(ext, srb, result);
    endTranslation(ext, srb);
}

void AtapiDevice::finishPassThrough(SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    AhciSrbExtension* ext = extensionOf(srb);
    const UCHAR status = srb->SrbStatus & kSrbStatusMask;
    // The engine may report a failure without the error bit in the ATA status; setting it makes
    // satlComplete see a failed command.
    if (status == SRB_STATUS_ERROR) ataStatus |= kAtaStatusErr;
    // Any other status keeps the value the engine gave it, and only the translation is closed.
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_ERROR) {
        applySatlResult(ext, srb, satlComplete(ext, srb, ataStatus, ataError));
    }
    endTranslation(ext, srb);
}

// ---------------------------------------------------------------- completion

void AtapiDevice::packetCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                   UCHAR ataError) {
    auto* self = static_cast<AtapiDevice*>(device);
    if (self == nullptr || srb->SrbExtension == nullptr) return;
    self->finishPacket(srb, ataStatus, ataError);
}

// Returns true when the request has been queued again to fetch sense and is not finished yet,
// false when its status is final.
bool AtapiDevice::finishPacket(SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    AhciSrbExtension* ext = extensionOf(srb);
    if (signature != kAtapiSignature) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "AtapiDevice: completion for signature 0x%08x on port %u",
                  signature, port->portNumber());
        return false;
    }
    // The flag is tested along with the opcode, so that only a request whose translation is still
    // open is finished as one.
    if (srb->Cdb[0] == kAtaPassThrough16 && (ext->flags & AhciSrbTranslationActive) != 0) {
        finishPassThrough(srb, ataStatus, ataError);
        return false;
    }
    const UCHAR status = srb->SrbStatus & kSrbStatusMask;
    // A failed REQUEST SENSE is not followed by another, and without a sense buffer there is
    // nowhere to put the answer.
    if (status == SRB_STATUS_ERROR && srb->Cdb[0] != kRequestSense && srb->SenseInfoBuffer != nullptr &&
        srb->SenseInfoBufferLength != 0) {
        if (startAutoSense(srb)) return true;
        // startAutoSense may have zeroed the status before it was refused, so the error is put
        // back here.
        srb->SrbStatus = SRB_STATUS_ERROR;
        srb->DataTransferLength = 0;
        return false;
    }
    if (status == SRB_STATUS_SUCCESS && srb->Cdb[0] == kInquiry) reportUnitAttributes(srb);
    return false;
}

void AtapiDevice::reportUnitAttributes(SCSI_REQUEST_BLOCK*) {
    // The drive's power is never the class layer's to remove (bit 2).
    const ULONG attributes = (word(77) >> 4 & 1) | (asyncNotificationFeature.enabled != 0 ? 2u : 0u) | 4u;
    const ULONG status = bay != nullptr ? bay->reportUnitAttributes(attributes) : STOR_STATUS_NOT_IMPLEMENTED;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "AtapiDevice: port %u unit attributes 0x%x status 0x%x",
              port->portNumber(), attributes, status);
}

// Reuses the failed request to carry a REQUEST SENSE. The command area and header are rewritten
// while srb->Cdb keeps the host's command. False means nothing was queued and no list is held.
bool AtapiDevice::startAutoSense(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    const ULONG n = srb->SenseInfoBufferLength < kAutoSenseBytes ? srb->SenseInfoBufferLength : kAutoSenseBytes;
    // The whole buffer is cleared, not just the n bytes asked for, so that no old content passes
    // for sense data.
    memset(srb->SenseInfoBuffer, 0, srb->SenseInfoBufferLength);
    STOR_SCATTER_GATHER_LIST* list = host->describeBuffer(srb->SenseInfoBuffer, n);
    if (list == nullptr) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "AtapiDevice: no list for the sense of port %u",
                  port->portNumber());
        return false;
    }
    ext->sgList = list;
    // Marks sgList as a list from the controller's pool; releaseSenseList gives back a list only
    // with this flag.
    ext->flags |= AhciSrbAutoSense;
    preparePacketFis(ext, n, true, true);
    memset(ext->atapiCommand, 0, sizeof ext->atapiCommand);
    ext->atapiCommand[0] = kRequestSense;
    ext->atapiCommand[4] = static_cast<UCHAR>(n);
    putHeader(ext, false, list->NumberOfElements, true);
    ext->completionRoutine = senseCompletionRoutine(srb);
    // The old error must go before the request is queued, as senseCompletion reads this field for
    // the outcome of the REQUEST SENSE.
    srb->SrbStatus = 0;
    if (host->issueRequest(srb)) return true;
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "AtapiDevice: REQUEST SENSE refused on port %u",
              port->portNumber());
    releaseSenseList(srb);
    return false;
}

void AtapiDevice::releaseSenseList(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    // Without the flag, sgList is the host request's own list and must not go to the pool.
    // Clearing the flag below makes a second call harmless.
    if ((ext->flags & AhciSrbAutoSense) == 0) return;
    if (ext->sgList != nullptr) host->releaseList(ext->sgList);
    ext->sgList = nullptr;
    ext->flags &= ~AhciSrbAutoSense;
}

AhciCompletionRoutine AtapiDevice::senseCompletionRoutine(SCSI_REQUEST_BLOCK*) { return &AtapiDevice::senseCompletion; }

void AtapiDevice::senseCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR) {
    auto* self = static_cast<AtapiDevice*>(device);
    if (self == nullptr || srb->SrbExtension == nullptr) return;
    self->releaseSenseList(srb);
    // The length belonged to the host's failed command, which reports no data whether or not sense
    // arrived.
    srb->DataTransferLength = 0;
    if ((srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS) {
        // A successful REQUEST SENSE still means that the host's command failed, so the request
        // ends as an error, now with valid sense.
        srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        // No more than kAutoSenseBytes were requested, so the host is not told of a longer answer.
        if (srb->SenseInfoBufferLength > kAutoSenseBytes) srb->SenseInfoBufferLength = kAutoSenseBytes;
        return;
    }
    // The drive's error stands without sense data.
    srb->SrbStatus = SRB_STATUS_ERROR;
}

// ---------------------------------------------------------------- STP pass-through

bool AtapiDevice::prepareStpPassThrough(SCSI_REQUEST_BLOCK* srb) {
    return prepareStpRequest(this, host, srb, &AtapiDevice::stpCompletion);
}

// Gives back what a prepared I/O control holds: its list and, if taken, the power reference.
// Setting ioctlKind to none at the end makes a repeated call return at once.
void AtapiDevice::releasePreparedIoctl(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext == nullptr || ext->ioctlKind == AhciIoctlNone) return;
    if (ext->sgList != nullptr) host->releaseList(ext->sgList);
    ext->sgList = nullptr;
    if ((ext->flags & AhciSrbHoldsPowerReference) != 0) {
        // Cleared before the release is tried, so a refused release is traced but not attempted
        // again.
        ext->flags &= ~AhciSrbHoldsPowerReference;
        if (!host->releaseUnitPowerReference()) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 20, "AtapiDevice: power reference not released on port %u",
                      port->portNumber());
        }
    }
    ext->ioctlKind = AhciIoctlNone;
}

void AtapiDevice::stpCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR) {
    auto* self = static_cast<AtapiDevice*>(device);
    AhciSrbExtension* ext = extensionOf(srb);
    if (self == nullptr || ext == nullptr) return;
    const ULONG dataBytes = ext->ioctlDataBytes;
    // List and power reference are given back before finishStpRequest settles the request; the
    // byte count it needs was read beforehand.
    self->releasePreparedIoctl(srb);
    finishStpRequest(self->host, srb, dataBytes);
}
