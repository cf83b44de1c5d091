/*
 * Turns SCSI requests into ATA commands through the SATL translation and follows each one to its
 * end, where the translation may ask for a further command on the same request. startRequest only
 * prepares or answers a request; the port queues it and reports back through the completion
 * routine. The device also sends commands of its own for APM, power-down and spin-up from reusable
 * request objects, each guarded by a flag or step so that it is not rebuilt while in flight.
 * Cached IDENTIFY data decides which features and steps apply. PuisAtaDevice stands in front of
 * the same path and holds back most commands while the disk still has to spin up.
 */
#include "ahci/devices/AtaDevice.h"

#include <string.h>

#include "ahci/AhciRegisters.h"
#include "ahci/AhciRegistry.h"
#include "ahci/devices/CommandHeader.h"
#include "ahci/devices/EndDevicePort.h"
#include "ahci/satl/SatlPassThrough.h"
#include "platform/BlockPool.h"
#include "nt/scsi.h"
#include "nt/unitcontrol.h"
#include "platform/QueuedSpinLock.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6c1f2b7e, 0x93a4, 0x4d05, {0xb8, 0x2e, 0x51, 0x7a, 0x0c, 0xd3, 0x94, 0x6f}};

// Strips the flag bits, such as the autosense one, so that the bare status code can be compared.
constexpr UCHAR kSrbStatusMask = 0x3F;
constexpr ULONG kFixedSenseBytes = 18;

constexpr UCHAR kTestUnitReady = 0x00;
constexpr UCHAR kInquiry = 0x12;
constexpr UCHAR kStartStopUnit = 0x1B;
constexpr UCHAR kSynchronizeCache10 = 0x35;
constexpr UCHAR kSynchronizeCache16 = 0x91;
constexpr UCHAR kAtaPassThrough16 = 0x85;
constexpr UCHAR kAtaPassThrough12 = 0xA1;
constexpr UCHAR kReportLuns = 0xA0;
constexpr UCHAR kSecurityProtocolIn = 0xA2;
constexpr UCHAR kSecurityProtocolOut = 0xB5;

constexpr UCHAR kAtaSetFeatures = 0xEF;
constexpr UCHAR kAtaCheckPowerMode = 0xE5;
constexpr UCHAR kAtaStandbyImmediate = 0xE0;
constexpr UCHAR kAtaIdle = 0xE3;
constexpr UCHAR kAtaIdentify = 0xEC;
constexpr UCHAR kAtaIdentifyPacket = 0xA1;
constexpr UCHAR kFeatureEnableApm = 0x05;
constexpr UCHAR kFeatureSpinUp = 0x07;
constexpr UCHAR kFeatureDisablePuis = 0x86;
constexpr UCHAR kFeatureDisableSata = 0x90;
constexpr UCHAR kSataFeatureHybridInfo = 10;

// Used on entering connected standby when the port's setting is outside 1 to 254.
constexpr LONG kDefaultEnterCsApmLevel = 16;
constexpr ULONG kPowerActionHibernate = 3;
constexpr ULONG kPowerActionShutdownReset = 5;

constexpr UCHAR kSenseAbortedCommand = 0x0B;
constexpr UCHAR kSenseDataProtect = 0x07;
constexpr UCHAR kSenseNotReady = 0x02;

AhciSrbExtension* extensionOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<AhciSrbExtension*>(srb->SrbExtension); }

// Also serves as the test for "not configured": a setting of -1 or a saved level of 0 falls
// outside the range.
bool apmLevelValid(LONG level) { return level >= 1 && level <= 254; }

// Relies on the numeric order of the SatlHandler values: one inserted inside either range becomes
// a media handler without any change here.
bool isMediaHandler(UCHAR handler) {
    return (handler >= SatlHandlerRead6 && handler <= SatlHandlerRead16) ||
           (handler >= SatlHandlerVerify10 && handler <= SatlHandlerWriteAndVerify);
}

// Takes the controller lock for the scope when asked to (never in the
// crash-dump instance, where the lock itself does nothing).
class OptionalLock {
public:
    OptionalLock(QueuedSpinLock* lock, bool take) : held(take ? lock : nullptr) {
        if (held != nullptr) held->acquire(&handle);
    }
    ~OptionalLock() {
        if (held != nullptr) held->release(&handle);
    }
    // While the lock is held the lock queue refers to `handle` by address, so the object must stay
    // where it was built.
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    QueuedSpinLock* held;
    KLOCK_QUEUE_HANDLE handle{};
};
}  // namespace

// ---------------------------------------------------------------- own requests

void AtaOwnRequest::prepare(UCHAR target, UCHAR command, UCHAR features, UCHAR count, ULONG timeoutSeconds,
                            AhciCompletionRoutine completion) {
    // Everything is rebuilt on each use, so status, sense and flags of the previous run do not
    // carry over. The caller must make sure the request is not in flight, since this wipes the SRB
    // and extension the port would be working on.
    memset(&srb, 0, sizeof srb);
    memset(&ext, 0, sizeof ext);
    memset(sense, 0, sizeof sense);
    srb.Length = 88;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = target;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof sense;
    srb.TimeOutValue = timeoutSeconds;
    srb.SrbExtension = &ext;
    // The translation flag stays clear: the FIS is written by hand below, and the completion must
    // not hand the result to the SATL code.
    ext.flags = AhciSrbInternal | AhciSrbBuilt;
    putHeader(&ext, false, 0);
    ext.commandFis[kFisType] = kFisTypeRegisterH2D;
    ext.commandFis[kFisFlags] = kFisCommandBit;
    ext.commandFis[kFisCommand] = command;
    ext.commandFis[kFisFeatures] = features;
    ext.commandFis[kFisCount] = count;
    ext.completionRoutine = completion;
}

// ---------------------------------------------------------------- construction

AtaDevice::AtaDevice(EndDevicePort* attachedTo, AtaDevicePort* portHost, ULONG deviceSignature)
    : EndDevice(attachedTo, deviceSignature),
      puisFeature{},
      hybridInfoFeature{},
      host(portHost),
      info{},
      savedApm(0),
      apmSettingsInForce(0),
      apmRequestInFlight(0),
      reconfigureRequestInFlight(0),
      powerDownStep(PowerDownIdle),
      powerDownAction(0),
      apmRequest{},
      reconfigureRequest{},
      powerDownRequest{},
      logPage{},
      identify{} {
    // Write caching is wanted until a MODE SELECT followed by a fresh IDENTIFY says otherwise.
    writeCacheFeature.desired = 1;
    // 0x86 here and 0x90 on the next line are the same SET FEATURES subcommands that powerDownNext
    // sends to turn the two features off.
    puisFeature.init(0, 0x06, 0x86);
    hybridInfoFeature.init(kSataFeatureHybridInfo, 0x10, 0x90);
    appendFeature(&puisFeature);
    appendFeature(&hybridInfoFeature);
    const AhciRegistrySettings& s = attachedTo->settings();
    if (s.enableNcq != 0) info.flags |= SatlNcqAllowed;
    if (s.ignoreFua != 0) info.flags |= SatlIgnoreFua;
    info.maxQueueDepth = static_cast<UCHAR>(attachedTo->hbaCapabilities() >> EndDevicePort::kCapCommandSlotsShift &
                                            EndDevicePort::kCapCommandSlotsMask);
    // During construction this resolves to AtaDevice's own detectKind, even when the object being
    // built is a PuisAtaDevice.
    detectKind(identify);
}

// Refines the kind found by the base class, and only for a plain ATA disk that reports a SATA
// speed in word 76, bits 1 to 3. Power-up in standby must be both supported (word 83, bit 5) and
// enabled (word 86, bit 5). The hybrid test comes last, so a disk with both features ends up as
// HybridDisk.
void AtaDevice::detectKind(const UCHAR*) {
    EndDevice::detectKind(nullptr);
    if (kind != EndDeviceKind::AtaDisk) return;
    if ((word(76) & 0x000E) == 0) return;
    if ((word(83) >> 5 & 1) != 0 && (word(86) >> 5 & 1) != 0) kind = EndDeviceKind::PuisDisk;
    if ((word(78) >> 9 & 1) != 0) kind = EndDeviceKind::HybridDisk;
}

void AtaDevice::updateDeviceProperties() {
    puisFeature.supported = identifyBit(83, 5);
    puisFeature.enabled = identifyBit(86, 5);
    EndDevice::updateDeviceProperties();
    info.state = SatlDeviceActive;
    // Only the two flags taken from the registry at construction survive; the rest are worked out
    // again from the new IDENTIFY data, so a bit the disk no longer reports does not linger.
    info.flags &= SatlNcqAllowed | SatlIgnoreFua;
    info.descriptorSense = 0;
    satlUpdateDeviceInfo(&info, identify);
    apmFeature.supported = identifyBit(83, 3);
    apmFeature.enabled = identifyBit(86, 3);
    // Kept from the first IDENTIFY that shows a nonzero level, because later ones may show a level
    // this driver set itself. Word 91 = 0x40FE gives 254. unsetCsApmLevel falls back on this
    // value.
    if (savedApm == 0) savedApm = word(91) & 0xFF;
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "AtaDevice::updateDeviceProperties: APM level %u port %u",
              savedApm, port->portNumber());
}

// ---------------------------------------------------------------- requests

bool AtaDevice::answerSecurityProtocolIn(SCSI_REQUEST_BLOCK* srb) {
    // Returns true when the request has been finished here, with status and length set, and false
    // when it should go on to the translation.
    const UCHAR protocol = srb->Cdb[1];
    // The protocol-specific field is big-endian: bytes 0x01 and 0x02 give 0x0102.
    const USHORT specific = static_cast<USHORT>(srb->Cdb[2] << 8 | srb->Cdb[3]);
    if (protocol == 0xEF && specific == 0) {
        UCHAR page[16] = {};
        // The ATA security page is put together from IDENTIFY words 89, 90, 92 and 128. Word 128
        // is split: bit 8 goes to byte 8, bits 0 to 5 to byte 9.
        page[3] = static_cast<UCHAR>(word(89));
        page[5] = static_cast<UCHAR>(word(90));
        page[6] = static_cast<UCHAR>(word(92) >> 8);
        page[7] = static_cast<UCHAR>(word(92));
        page[8] = static_cast<UCHAR>(word(128) >> 8 & 1);
        page[9] = static_cast<UCHAR>(word(128) & 0x3F);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        // Fewer than 8 bytes of room is still a success, but moves nothing. Otherwise the page is
        // cut to fit: a length of 12 returns 12 bytes, a length of 512 returns 16.
        if (srb->DataBuffer == nullptr || srb->DataTransferLength < 8) {
            srb->DataTransferLength = 0;
            return true;
        }
        const ULONG n = srb->DataTransferLength < sizeof page ? srb->DataTransferLength : sizeof page;
        memcpy(srb->DataBuffer, page, n);
        srb->DataTransferLength = n;
        return true;
    }
    // Protocols 1 to 6 need the Trusted Computing feature set, which word 48, bit 0 announces;
    // without it the request ends here and no command reaches the disk.
    if (protocol >= 0x01 && protocol <= 0x06 && (word(48) & 1) == 0) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        srb->DataTransferLength = 0;
        return true;
    }
    return false;
}

// Callers check that poolBuffer is null first; lending over a buffer already held would lose it.
// When none is free the extension stays unchanged and poolBuffer remains null.
void AtaDevice::lendBuffer(AhciSrbExtension* ext) {
    STOR_SCATTER_GATHER_LIST* list = nullptr;
    void* buffer = host->takeBuffer(&list);
    if (buffer == nullptr) return;  // the translation refuses what needs one
    ext->poolBuffer = buffer;
    ext->poolSgList = list;
    ext->satl.unmapBuffer = buffer;
    ext->satl.unmapBufferPhysical = list->NumberOfElements != 0 ? list->List[0].PhysicalAddress.QuadPart : 0;
    ext->satl.unmapBufferLength = kOwnBufferBytes;
}

void AtaDevice::returnBuffer(AhciSrbExtension* ext) {
    // Makes a second call harmless, so every path that ends a request can call this without
    // knowing whether a buffer was lent or has already gone back.
    if (ext->poolBuffer == nullptr) return;
    host->returnBuffer(ext->poolBuffer, ext->poolSgList);
    ext->poolBuffer = nullptr;
    ext->poolSgList = nullptr;
    // The translation's view is cleared too, so that a later step cannot write into a buffer that
    // may by then belong to another request.
    ext->satl.unmapBuffer = nullptr;
    ext->satl.unmapBufferPhysical = 0;
    ext->satl.unmapBufferLength = 0;
}

// Ends a request for which the translation has no ATA command to send. Sense data for a check
// condition is already in the SRB's buffer; only the status and lengths are settled here.
void AtaDevice::completeWith(SCSI_REQUEST_BLOCK* srb, SatlResult result) {
    AhciSrbExtension* ext = extensionOf(srb);
    returnBuffer(ext);
    switch (result) {
        case SatlCompleted:
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            break;
        case SatlCompletedShort:
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            // The length is only ever lowered: 36 bytes produced for a 96-byte request report 36,
            // while a request for 20 keeps 20.
            if (ext->satl.produced < srb->DataTransferLength) srb->DataTransferLength = ext->satl.produced;
            break;
        case SatlCheckCondition:
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            // The sense data is marked valid only when the buffer has room for all 18 bytes of the
            // fixed format.
            if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength >= kFixedSenseBytes) {
                srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
                srb->SenseInfoBufferLength = kFixedSenseBytes;
            }
            srb->DataTransferLength = 0;
            break;
        case SatlInvalid:
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            srb->DataTransferLength = 0;
            break;
        default:
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->DataTransferLength = 0;
            break;
    }
    // With the flag clear, the next startRequest on this extension begins a new translation
    // instead of continuing this one.
    ext->flags &= ~AhciSrbTranslationActive;
}

bool AtaDevice::describeData(SCSI_REQUEST_BLOCK* srb) {
    // Chooses the memory the command moves: the lent buffer, nothing, or the request's own buffer.
    // False means that no usable list could be made, and the caller must then fail the request and
    // return the lent buffer.
    AhciSrbExtension* ext = extensionOf(srb);
    const bool write = (srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
    if (ext->poolBuffer != nullptr && ext->satl.direction != SatlNoData) {
        // The command's data is the lent buffer, as much of it as the command moves.
        STOR_SCATTER_GATHER_LIST* list = ext->poolSgList;
        // The size comes from the translated command, not from the SRB, whose length describes the
        // host's buffer. The direction below comes from the translation for the same reason: a
        // step may read into the lent buffer while the SRB itself is a write.
        const ULONG bytes = ext->satl.ataTransferBytes;
        list->NumberOfElements = 0;
        // buildSgList describes just the bytes in use, so a transfer of 512 bytes does not expose
        // the whole 4 KiB buffer to the device.
        if (bytes == 0 || bytes > kOwnBufferBytes || !buildSgList(list, 2, ext->poolBuffer, bytes)) return false;
        ext->sgList = list;
        putHeader(ext, ext->satl.direction == SatlDataOut, list->NumberOfElements);
        return true;
    }
    if (ext->satl.direction == SatlNoData || srb->DataTransferLength == 0) {
        // The verify phase of a WRITE AND VERIFY moves nothing either way.
        ext->sgList = nullptr;
        putHeader(ext, false, 0);
        return true;
    }
    STOR_SCATTER_GATHER_LIST* sg = host->scatterGatherList(srb);
    // AHCI's descriptor table takes only even addresses and even byte counts, so a list that is
    // not word aligned cannot be given to the controller.
    if (sg == nullptr || !wordAlignedList(sg)) return false;
    ext->sgList = sg;
    putHeader(ext, write, sg->NumberOfElements);
    return true;
}

void AtaDevice::startRequest(SCSI_REQUEST_BLOCK* srb) {
    // Leaves the SRB in one of two states: a final SrbStatus, or a filled header, FIS and
    // completion routine for the port to queue. It never queues the request itself.
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return;
    AhciSrbExtension* ext = extensionOf(srb);
    if (srb->Cdb[0] == kSecurityProtocolIn && answerSecurityProtocolIn(srb)) return;
    // completeStep calls this again for a follow-up command with the flag still set. The step, the
    // lent buffer and the rest of the translation's state are then kept; resetting them would
    // start the request over.
    if ((ext->flags & AhciSrbTranslationActive) == 0) {
        ext->flags |= AhciSrbTranslationActive;
        ext->satl.step = SatlStepNew;
        if (ext->poolBuffer == nullptr && satlNeedsOwnBuffer(srb->Cdb)) lendBuffer(ext);
    }
    // The translation reads IDENTIFY data through this pointer. It is cleared straight afterwards,
    // because at completion a non-null pointer stands for data to be used in place of the
    // request's buffer.
    ext->dataPointer = identify;
    const SatlResult result = satlTranslate(ext, &info, srb);
    ext->dataPointer = nullptr;
    if (result != SatlSendAtaCommand) {
        completeWith(srb, result);
        return;
    }
    if (!describeData(srb)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "AtaDevice::startRequest: data not describable on port %u",
                  port->portNumber());
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        srb->DataTransferLength = 0;
        ext->flags &= ~AhciSrbTranslationActive;
        returnBuffer(ext);
        return;
    }
    ext->receivedFis = host->receivedFisArea();
    switch (srb->Cdb[0]) {
        case kReportLuns:
            return;
        case kStartStopUnit:
            ext->completionRoutine = &AtaDevice::requestCompletion;
            return;
        case kTestUnitReady:
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0xA8: case 0xAA: case 0x88: case 0x8A:
        case kAtaPassThrough12:
        case kAtaPassThrough16:
        case kSecurityProtocolIn:
        case kSecurityProtocolOut:
            // A routine that is already in place is kept for these commands; START STOP UNIT above
            // and the default path below overwrite it.
            if (ext->completionRoutine == nullptr) ext->completionRoutine = &AtaDevice::requestCompletion;
            return;
        default:
            break;
    }
    const UCHAR command = ext->commandFis[kFisCommand];
    // Pass-through commands have returned above, so an IDENTIFY sent that way is not answered from
    // the copy.
    if (command == kAtaIdentify || command == kAtaIdentifyPacket) {
        // The disk's identity does not change under a running unit: the copy answers.
        ext->dataPointer = identify;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        // The null port tells the completion that nothing was queued: it must not issue a
        // follow-up command, only leave it prepared in the SRB for whoever called startRequest.
        requestCompletion(nullptr, this, srb, 0, 0);
        ext->dataPointer = nullptr;
        updateQueueDepth();
        return;
    }
    ext->completionRoutine = &AtaDevice::requestCompletion;
}

// Runs a request's commands one after another in a loop rather than by recursion. Queueing can
// complete the command before it returns, which calls this routine again for the same SRB; that
// inner call only records that more work is due. A request of three commands that all complete
// this way therefore makes three passes without the stack growing.
void AtaDevice::requestCompletion(AhciPort* port, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                  UCHAR ataError) {
    auto* self = static_cast<AtaDevice*>(device);
    AhciSrbExtension* ext = extensionOf(srb);
    if (self == nullptr || ext == nullptr) return;
    if (port != nullptr && srb == self->reissueSrb) {
        // Completed inside the queueing by the loop below: the next command,
        // if any, is only made ready here and queued by that loop once the
        // queueing has returned.
        if (self->completeStep(port, srb, ataStatus, ataError)) self->reissueDue = 1;
        return;
    }
    // Another request's loop may be further up (its queueing completed this
    // one): it goes on once this one is through.
    SCSI_REQUEST_BLOCK* const outer = self->reissueSrb;
    self->reissueSrb = srb;
    bool queue = self->completeStep(port, srb, ataStatus, ataError);
    while (queue) {
        // Cleared before queueing, not after: a completion inside issueRequest sets it, and
        // clearing it later would drop the next command.
        self->reissueDue = 0;
        // A refused command will get no completion, so the request is ended here and its buffer
        // returned.
        if (!self->host->issueRequest(srb)) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            srb->DataTransferLength = 0;
            ext->flags &= ~AhciSrbTranslationActive;
            self->returnBuffer(ext);
            break;
        }
        queue = self->reissueDue != 0;
    }
    self->reissueDue = 0;
    self->reissueSrb = outer;
}

// One completion of a request's command; true when the translation made its
// next command ready (pending) for the port to queue.
bool AtaDevice::completeStep(AhciPort* port, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    AtaDevice* self = this;
    AhciSrbExtension* ext = extensionOf(srb);
    const UCHAR status = srb->SrbStatus & kSrbStatusMask;
    // Other statuses, such as those of a reset or removal, skip the translation and reach the host
    // as the port set them.
    if ((status == SRB_STATUS_SUCCESS || status == SRB_STATUS_ERROR) && (ext->flags & AhciSrbTranslationActive) != 0) {
        // A command the port failed stays failed even when the registers it
        // read back do not show the error.
        if (status == SRB_STATUS_ERROR) ataStatus |= kAtaStatusErr;
        const SatlResult result = satlComplete(ext, srb, ataStatus, ataError);
        switch (result) {
            case SatlReissue:
                srb->SrbStatus = SRB_STATUS_PENDING;
                // The translation flag is still set, so this prepares the next command. It may
                // also finish the request, which is why the status is looked at again afterwards.
                self->startRequest(srb);
                // Served from the IDENTIFY copy inside startRequest (no port): the
                // request has not been queued yet, and its caller queues it once.
                if (srb->SrbStatus != SRB_STATUS_PENDING || port == nullptr) return false;
                return true;
            case SatlCompletedShort:
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                if (ext->satl.produced < srb->DataTransferLength) srb->DataTransferLength = ext->satl.produced;
                // When refreshIdentify succeeds the request is already queued again, so false
                // keeps the loop from queueing it twice. Returning at once also skips the clean-up
                // below, which would take the lent buffer away while the disk is filling it.
                if (ext->satl.handler == SatlHandlerModeSelectCaching && port != nullptr &&
                    self->refreshIdentify(srb)) {
                    return false;
                }
                break;
            case SatlCheckCondition: {
                srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
                srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
                srb->DataTransferLength = 0;
                const UCHAR* sense = static_cast<const UCHAR*>(srb->SenseInfoBuffer);
                // A self-encrypting disk that is locked aborts media access; the
                // host is owed the reason.
                if (self->info.deviceLocked != 0 && isMediaHandler(ext->satl.handler) && sense != nullptr &&
                    srb->SenseInfoBufferLength >= 15 && (sense[0] & 0x7F) == 0x70 &&
                    (sense[2] & 0x0F) == kSenseAbortedCommand && sense[12] == 0 && sense[13] == 0) {
                    EndDevice::setCheckConditionSense(srb, kSenseDataProtect, 0x20, 0x02);
                }
                break;
            }
            case SatlCompleted:
            case SatlInvalid:
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                break;
            default:
                srb->SrbStatus = SRB_STATUS_ERROR;
                srb->DataTransferLength = 0;
                break;
        }
        // Only a successful flush is reported to the port; after a failed one, written data may
        // still be in the disk's cache.
        if ((srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS &&
            (srb->Cdb[0] == kSynchronizeCache10 || srb->Cdb[0] == kSynchronizeCache16)) {
            self->host->flushCompleted(srb);
        }
        ext->flags &= ~AhciSrbTranslationActive;
    }
    // Whichever way the request ended (a port reset or a removal too), the lent buffer goes back.
    if ((srb->SrbStatus & kSrbStatusMask) != SRB_STATUS_PENDING) self->returnBuffer(ext);
    // Makes the autosense flag agree with the buffer for translated and untranslated requests
    // alike: 18 bytes of room sets it, 14 bytes or a null buffer clears it.
    if (srb->ScsiStatus == SCSISTAT_CHECK_CONDITION && srb->SenseInfoBuffer != nullptr &&
        srb->SenseInfoBufferLength > 17) {
        srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    } else if (srb->ScsiStatus == SCSISTAT_CHECK_CONDITION) {
        srb->SrbStatus &= ~SRB_STATUS_AUTOSENSE_VALID;
    }
    return false;
}

// The disk's write cache and look-ahead changed under the cached IDENTIFY
// data: it is read again on the same request, so that what the driver
// reports and re-applies after a reset is what the host chose.
bool AtaDevice::refreshIdentify(SCSI_REQUEST_BLOCK* srb) {
    // True means that the request is in flight again and identifyRefreshCompletion will end it; on
    // false the caller finishes the MODE SELECT as it would have without the refresh.
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext->poolBuffer == nullptr) lendBuffer(ext);
    if (ext->poolBuffer == nullptr) return false;
    // No translation runs for this command. The direction, protocol and size are set by hand so
    // that describeData picks the lent buffer, and the host's own buffer is left alone.
    ext->flags &= ~AhciSrbTranslationActive;
    memset(ext->commandFis, 0, sizeof ext->commandFis);
    ext->commandFis[kFisType] = kFisTypeRegisterH2D;
    ext->commandFis[kFisFlags] = kFisCommandBit;
    ext->commandFis[kFisCommand] = kAtaIdentify;
    ext->satl.direction = SatlDataIn;
    ext->satl.protocol = SatlProtocolPioIn;
    ext->satl.ataTransferBytes = kIdentifyDataBytes;
    ext->completionRoutine = &AtaDevice::identifyRefreshCompletion;
    // Kept so that a refused queueing, which may have changed the SRB, can be undone and the MODE
    // SELECT still reported with its own length and success.
    const ULONG keptLength = srb->DataTransferLength;
    if (!describeData(srb) || !host->issueRequest(srb)) {
        returnBuffer(ext);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = keptLength;
        return false;
    }
    return true;
}

void AtaDevice::identifyRefreshCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                          UCHAR) {
    auto* self = static_cast<AtaDevice*>(device);
    AhciSrbExtension* ext = extensionOf(srb);
    if (self == nullptr || ext == nullptr) return;
    const UCHAR status = srb->SrbStatus & kSrbStatusMask;
    if (status == SRB_STATUS_SUCCESS && (ataStatus & kAtaStatusErr) == 0 && ext->poolBuffer != nullptr) {
        const UCHAR* fresh = static_cast<const UCHAR*>(ext->poolBuffer);
        // Byte 170 is the low half of word 85, whose bit 5 shows the write cache enabled: 0x20
        // there gives 1. `fresh` points into the lent buffer, so it is used up before returnBuffer
        // below.
        self->writeCacheFeature.desired = (fresh[2 * 85] >> 5 & 1) != 0 ? 1 : 0;
        self->setIdentifyData(fresh, kIdentifyDataBytes);
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 13, "AtaDevice: IDENTIFY after MODE SELECT failed on port %u",
                  self->port->portNumber());
    }
    self->returnBuffer(ext);
    // The mode page was taken; only the copy may be stale.
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_ERROR) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
    }
    srb->DataTransferLength = 0;
}

bool AtaDevice::issueOwn(AtaOwnRequest* request) {
    // False means that nothing was queued and no completion should be waited for, so the caller
    // has to clear its in-flight flag or move its sequence on.
    if (host->issueRequest(&request->srb)) return true;
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "AtaDevice: own command %02x refused on port %u (status 0x%x)",
              request->ext.commandFis[kFisCommand], port->portNumber(), request->srb.SrbStatus);
    return false;
}

// ---------------------------------------------------------------- APM

bool AtaDevice::isCsApmNotificationAllowed() {
    const UCHAR p = port->portNumber();
    // The setting arrays have kAhciMaxPorts entries; a port number beyond them counts as disabled
    // instead of reading past the end.
    const LONG notification = p < kAhciMaxPorts ? port->settings().csApmNotification[p] : 0;
    const bool allowed = port->osLevel() > 2 && notification != 0 && apmFeature.desired != 0 &&
                         apmFeature.supported != 0 && apmFeature.enabled != 0;
    if (!allowed) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4,
                  "AtaDevice::isCsApmNotificationAllowed: os level %d setting %d desired %u supported %u enabled %u",
                  port->osLevel(), notification, apmFeature.desired, apmFeature.supported, apmFeature.enabled);
    }
    return allowed;
}

// apmSettingsInForce makes repeated calls do nothing. It is also set when the notification is not
// allowed, so that standby counts as entered without a command. If the port is not ready it stays
// 0, and a later call tries again.
void AtaDevice::setCsApmLevel(bool lockFlag) {
    if (apmSettingsInForce != 0) return;
    if (!isCsApmNotificationAllowed()) {
        apmSettingsInForce = 1;
        return;
    }
    if (!host->readyForDeviceCommands()) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5, "AtaDevice::setCsApmLevel: port %u not ready",
                  port->portNumber());
        return;
    }
    const UCHAR p = port->portNumber();
    LONG level = p < kAhciMaxPorts ? port->settings().enterCsApmLevel[p] : -1;
    if (!apmLevelValid(level)) level = kDefaultEnterCsApmLevel;
    {
        OptionalLock lock(host->requestLock(), lockFlag);
        sendApm(level);
    }
    apmSettingsInForce = 1;
}

// The reverse of setCsApmLevel, with the same rules for the flag. An invalid exit setting falls
// back on the level the disk first reported: -1 with a saved level of 128 sends 128. If no level
// was ever saved the value is 0, which sendApm ignores.
void AtaDevice::unsetCsApmLevel(bool lockFlag) {
    if (apmSettingsInForce == 0) return;
    if (!isCsApmNotificationAllowed()) {
        apmSettingsInForce = 0;
        return;
    }
    if (!host->readyForDeviceCommands()) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "AtaDevice::unsetCsApmLevel: port %u not ready",
                  port->portNumber());
        return;
    }
    const UCHAR p = port->portNumber();
    LONG level = p < kAhciMaxPorts ? port->settings().exitCsApmLevel[p] : -1;
    if (!apmLevelValid(level)) level = savedApm;
    {
        OptionalLock lock(host->requestLock(), lockFlag);
        sendApm(level);
    }
    apmSettingsInForce = 0;
}

void AtaDevice::sendApm(LONG level) {
    if (!apmLevelValid(level)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "AtaDevice::sendApm: level %d ignored", level);
        return;
    }
    // There is one request object; preparing it again while it is queued would wipe the SRB in
    // use, so a second level is dropped.
    if (apmRequestInFlight != 0) return;
    apmRequest.prepare(port->portNumber(), kAtaSetFeatures, kFeatureEnableApm, static_cast<UCHAR>(level), 5,
                       &AtaDevice::sendApmCompletion);
    // Set before queueing, because the completion may run inside issueOwn; setting it afterwards
    // would leave it at 1 for good.
    apmRequestInFlight = 1;
    if (!issueOwn(&apmRequest)) apmRequestInFlight = 0;
}

void AtaDevice::sendApmCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR) {
    auto* self = static_cast<AtaDevice*>(device);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 8, "AtaDevice::sendApmCompletion: status 0x%x", srb->SrbStatus);
    if (self != nullptr) self->apmRequestInFlight = 0;
    srb->SrbStatus = SRB_STATUS_PENDING;
}

bool AtaDevice::reconfigureApm(LONG level, bool lockFlag) {
    if (!apmLevelValid(level)) return false;
    // Held to the end of the method, so the check of the flag, the preparation and the queueing
    // form one step. The request is separate from sendApm's, so the two do not block each other.
    // True means queued, not that the disk has accepted the level.
    OptionalLock lock(host->requestLock(), lockFlag);
    if (reconfigureRequestInFlight != 0) return false;
    reconfigureRequest.prepare(port->portNumber(), kAtaSetFeatures, kFeatureEnableApm, static_cast<UCHAR>(level), 5,
                               &AtaDevice::reconfigureApmCompletion);
    reconfigureRequestInFlight = 1;
    if (!issueOwn(&reconfigureRequest)) {
        reconfigureRequestInFlight = 0;
        return false;
    }
    return true;
}

void AtaDevice::reconfigureApmCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR, UCHAR) {
    auto* self = static_cast<AtaDevice*>(device);
    if (self != nullptr) self->reconfigureRequestInFlight = 0;
    srb->SrbStatus = SRB_STATUS_PENDING;
}

void AtaDevice::applyConnectedStandbyApm(bool flag) {
    // Brings the level in line with the current standby state; when it already matches,
    // apmSettingsInForce turns the call into a no-op.
    if (host->inConnectedStandby()) setCsApmLevel(flag);
    else unsetCsApmLevel(flag);
    startHybridHintTimer();
}

void AtaDevice::enterConnectedStandby() { setCsApmLevel(true); }
void AtaDevice::exitConnectedStandby() { unsetCsApmLevel(true); }

// ---------------------------------------------------------------- power-down

void AtaDevice::doPowerDown(ULONG powerAction, bool flag) {
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 9, "AtaDevice::doPowerDown: action %u port %u", powerAction,
              port->portNumber());
    stopHybridHintTimer();
    // Stored before the first command, since powerDownNext reads it to decide which steps apply.
    powerDownAction = powerAction;
    // With the flag set, the power mode check and STANDBY IMMEDIATE are both left out and the
    // sequence goes on from the point after them.
    if (!flag) {
        sendPowerDownCommand(PowerDownCheckMode, kAtaCheckPowerMode, 0, 0, 1);
        return;
    }
    powerDownNext(PowerDownStandby, 0);
}

void AtaDevice::sendPowerDownCommand(PowerDownStep step, UCHAR command, UCHAR features, UCHAR count, ULONG seconds) {
    // The completion takes the finished step from here, so it must be in place before the command
    // is queued.
    powerDownStep = step;
    powerDownRequest.prepare(port->portNumber(), command, features, count, seconds, &AtaDevice::powerDownCompletion);
    // A refusal goes straight to the steps after this one. The calls cannot go round in circles,
    // because each one starts from a later step.
    if (!issueOwn(&powerDownRequest)) powerDownNext(step, 0);
}

// The steps after `after`, skipping those that do not apply; the last one
// reports the sequence done. A refused command moves on as a failed one does.
void AtaDevice::powerDownNext(PowerDownStep after, UCHAR countReturned) {
    // A count of 0 from CHECK POWER MODE means standby, so STANDBY IMMEDIATE is sent only for
    // other values, such as 0xFF for an active disk.
    if (after == PowerDownCheckMode && countReturned != 0) {
        sendPowerDownCommand(PowerDownStandby, kAtaStandbyImmediate, 0, 0, 15);
        return;
    }
    // The comparisons depend on the steps being numbered in the order they run. A hibernate (3)
    // with everything enabled goes check, standby, hybrid off, PUIS off, done; a reset (5) goes
    // from standby straight to PUIS off.
    if (after <= PowerDownStandby && powerDownAction == kPowerActionHibernate &&
        port->settings().hiberFileHintDisable != 0 && hybridInfoFeature.enabled != 0) {
        sendPowerDownCommand(PowerDownHybridOff, kAtaSetFeatures, kFeatureDisableSata, kSataFeatureHybridInfo, 30);
        return;
    }
    if (after <= PowerDownHybridOff &&
        (powerDownAction == kPowerActionHibernate || powerDownAction == kPowerActionShutdownReset) &&
        puisFeature.enabled != 0) {
        sendPowerDownCommand(PowerDownPuisOff, kAtaSetFeatures, kFeatureDisablePuis, 0, 30);
        return;
    }
    // Set back to idle before reporting, so that a stray completion afterwards is ignored and the
    // sequence does not report its end twice.
    powerDownStep = PowerDownIdle;
    host->devicePowerDownDone();
}

void AtaDevice::powerDownCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                    UCHAR ataError) {
    auto* self = static_cast<AtaDevice*>(device);
    // Read before the status is overwritten below and before powerDownNext reuses the same SRB for
    // the next command.
    const bool ok = (srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS && (ataStatus & kAtaStatusErr) == 0;
    srb->SrbStatus = SRB_STATUS_PENDING;
    if (self == nullptr || self->powerDownStep == PowerDownIdle) return;
    const PowerDownStep step = self->powerDownStep;
    UCHAR count = 0;
    if (!ok) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 10, "AtaDevice::doPowerDown: step %u failed (error 0x%x) port %u",
                  step, ataError, self->port->portNumber());
    } else if (step == PowerDownCheckMode) {
        // The answer is in the count register of the device's last register FIS: 0x40 + 12, byte
        // 0x4C of the area. A missing area counts as 0, the same as standby.
        const UCHAR* fis = self->host->receivedFisArea();
        count = fis != nullptr ? fis[kReceivedFisD2hOffset + kFisCount] : 0;
        if (count == 0) {
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 11, "AtaDevice::doPowerDown: port %u already in standby",
                      self->port->portNumber());
        }
    } else if (step == PowerDownHybridOff) {
        // Recorded so that another power-down without a new IDENTIFY does not send the command
        // again.
        self->hybridInfoFeature.enabled = 0;
    }
    self->powerDownNext(step, count);
}

// ---------------------------------------------------------------- power-up in standby

PuisAtaDevice::PuisAtaDevice(EndDevicePort* attachedTo, AtaDevicePort* portHost, ULONG deviceSignature)
    : AtaDevice(attachedTo, portHost, deviceSignature),
      spinUpRunning(0),
      powerUp(PowerUpNormal),
      spinUpFailures(0),
      spinUps(0),
      spinUpRequest{} {}

void PuisAtaDevice::updateDeviceProperties() {
    AtaDevice::updateDeviceProperties();
    // Word 2 tells how the disk wants to be woken. Only 0x37C8 and 0x8C73 lead to states in which
    // startRequest holds commands back; the first is woken by SET FEATURES, the second by IDLE.
    switch (word(2)) {
        case 0x37C8: powerUp = PowerUpNeedsSetFeatures; break;
        case 0x738C:
        case 0xC837: powerUp = PowerUpReady; break;
        case 0x8C73: powerUp = PowerUpNeedsMediaAccess; break;
        default: powerUp = PowerUpNormal; break;
    }
    puisFeature.desired = 1;
}

ULONG PuisAtaDevice::queryReadiness(ULONG request) {
    if (request != 0) return 4;
    // While a spin-up is needed, 3 tells that its command is running and 2 that none is.
    if (powerUp == PowerUpNeedsSetFeatures || powerUp == PowerUpNeedsMediaAccess) return spinUpRunning != 0 ? 3 : 2;
    return 1;
}

void PuisAtaDevice::startRequest(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        // Busy makes the host try again later. This covers every SCSI command, even those let
        // through below while the motor is merely stopped.
        if (spinUpRunning != 0) {
            srb->SrbStatus = SRB_STATUS_BUSY;
            return;
        }
        if (powerUp == PowerUpNeedsSetFeatures || powerUp == PowerUpNeedsMediaAccess) {
            const UCHAR op = srb->Cdb[0];
            if (op == kTestUnitReady || op == kInquiry || op == kReportLuns) {
                AtaDevice::startRequest(srb);
                return;
            }
            // START STOP UNIT with START and LOEJ both 0 is a plain stop. Neither this nor a cache
            // flush is worth spinning up a disk whose motor has not started, so both succeed at
            // once.
            if ((op == kStartStopUnit && (srb->Cdb[4] & 0x03) == 0) || op == kSynchronizeCache10) {
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                return;
            }
            // Byte 14 of the 16-byte pass-through holds the ATA command. These two are answered
            // without the media, so they do not trigger a spin-up.
            if (op == kAtaPassThrough16 && (srb->Cdb[14] == kAtaIdentify || srb->Cdb[14] == kAtaCheckPowerMode)) {
                AtaDevice::startRequest(srb);
                return;
            }
            if (spinUpGivenUp()) {
                // The motor did not come up however often it was asked: the
                // unit is not going to become ready by waiting.
                setCheckConditionSense(srb, kSenseNotReady, 0x04, 0x00);
                srb->DataTransferLength = 0;
                return;
            }
            // The first command that needs the media starts the motor but is itself sent back as
            // busy; the host's retry is served once powerUp becomes PowerUpReady.
            startSpinUp();
            srb->SrbStatus = SRB_STATUS_BUSY;
            return;
        }
    } else if (srb->Function == SRB_FUNCTION_POWER) {
        const auto* power = reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb);
        if (power->DevicePowerState == StorPowerDeviceD3 && powerUp != PowerUpReady) return;
    }
    AtaDevice::startRequest(srb);
}

void PuisAtaDevice::startSpinUp() {
    if (powerUp == PowerUpNeedsSetFeatures) {
        spinUpRequest.prepare(port->portNumber(), kAtaSetFeatures, kFeatureSpinUp, 0, 30,
                              &PuisAtaDevice::spinUpCompletion);
    } else {
        spinUpRequest.prepare(port->portNumber(), kAtaIdle, 0, 0, 30, &PuisAtaDevice::spinUpCompletion);
    }
    // Set before queueing for the same reason as apmRequestInFlight. A refused command clears it
    // again without counting as a failure, so the next request makes a new attempt.
    spinUpRunning = 1;
    if (!issueOwn(&spinUpRequest)) spinUpRunning = 0;
}

// Counts only consecutive failures, as a success sets the count back to 0. After a failure powerUp
// is unchanged, so the next command that needs the media tries again unless spinUpGivenUp says to
// stop.
void PuisAtaDevice::spinUpCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                     UCHAR ataError) {
    auto* self = static_cast<PuisAtaDevice*>(device);
    const bool ok = (srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS && (ataStatus & kAtaStatusErr) == 0;
    srb->SrbStatus = SRB_STATUS_PENDING;
    if (self == nullptr) return;
    self->spinUpRunning = 0;
    if (!ok) {
        ++self->spinUpFailures;
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 12, "PuisAtaDevice: spin-up %u failed (error 0x%x) on port %u",
                  self->spinUpFailures, ataError, self->port->portNumber());
        return;
    }
    self->spinUpFailures = 0;
    self->powerUp = PowerUpReady;
    ++self->spinUps;
    // A disk still in standby may return incomplete IDENTIFY data, so discovery is run again now
    // that it is spinning, unless discovery has already failed.
    if (!self->host->discoveryFailed()) self->host->restartDiscovery();
}
