/*
 * Builds engine I/O requests, carries them back up through their layers, and translates results
 * between SRBs and the engine's status and detail pair. Each layer pushes a completion on the way
 * down, and each completeIo call pops one on the way up. A finished member SRB is turned into a
 * request status, and a finished host request is turned back into SRB status, sense data and
 * transfer length. Apart from the driver-wide trace counter, the state lives in the request or the
 * SRB, so whoever holds these must be their only user at that moment.
 */
#include "raid/engine/QobIoReq.h"

#include <string.h>

#include "nt/kernel.h"
#include "nt/scsi.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {

// The per-I/O trace numbering shared by every layer of the driver.
volatile LONG gTraceHandle = 0;
// 0xFFFFFFFF is never handed out as a trace handle.
constexpr ULONG kLastTraceHandle = 0xFFFFFFFE;

inline bool conditionalChecks() { return engineGlobals().conditionalChecksForRelease != 0; }

// The detail of a failed SCSI command, from its sense key when the sense
// data is there to be read.
USHORT detailFromSense(const SCSI_REQUEST_BLOCK* srb) {
    // The length must reach past the sense key's offset, or the read below would leave the buffer.
    if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0 || srb->SenseInfoBuffer == nullptr ||
        srb->SenseInfoBufferLength <= offsetof(SENSE_DATA, SenseKey)) {
        return QobIoDetail::Generic;
    }
    // The key shares its byte with flag bits, so only the low four bits count: 0x23 gives key 3, a
    // medium error.
    const UCHAR key = static_cast<const UCHAR*>(srb->SenseInfoBuffer)[offsetof(SENSE_DATA, SenseKey)] & 0x0F;
    switch (key) {
        case SCSI_SENSE_MEDIUM_ERROR:
        case SCSI_SENSE_MISCOMPARE:
            return QobIoDetail::MediumError;
        case SCSI_SENSE_HARDWARE_ERROR:
            return QobIoDetail::HardwareError;
        default:
            return QobIoDetail::Generic;
    }
}

USHORT detailFromIoControlStatus(UCHAR srbStatus) {
    switch (srbStatus) {
        case SRB_STATUS_SUCCESS:
            return QobIoDetail::None;
        case SRB_STATUS_ABORTED:
            return QobIoDetail::Aborted;
        case SRB_STATUS_INVALID_REQUEST:
            return QobIoDetail::InvalidRequest;
        case SRB_STATUS_INVALID_PATH_ID:
            return QobIoDetail::InvalidPath;
        case SRB_STATUS_NO_DEVICE:
            return QobIoDetail::NoDevice;
        case SRB_STATUS_INVALID_LUN:
            return QobIoDetail::InvalidLun;
        case SRB_STATUS_INVALID_TARGET_ID:
            return QobIoDetail::InvalidTarget;
        default:
            return QobIoDetail::ManagementFailed;
    }
}

// Fixed-format sense into the host's buffer, as much as the buffer takes.
void writeSense(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq) {
    // Without a buffer the SRB keeps the plain error status its caller set, with no sense-valid
    // bit and no check condition.
    if (srb->SenseInfoBuffer == nullptr || srb->SenseInfoBufferLength == 0) {
        return;
    }
    SENSE_DATA sense;
    memset(&sense, 0, sizeof(sense));
    sense.ErrorCode = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    sense.SenseKey = key;
    // This field counts the bytes that follow it: 18 bytes of sense data less the 8 up to and
    // including this field gives 10.
    sense.AdditionalSenseLength = sizeof(SENSE_DATA) - offsetof(SENSE_DATA, CommandSpecificInformation);
    sense.AdditionalSenseCode = asc;
    sense.AdditionalSenseCodeQualifier = ascq;
    // A short buffer gets only the start of the sense data, and the SRB's length then tells the
    // host how much was written: 8 stays 8, while 252 becomes 18.
    const UCHAR length =
        srb->SenseInfoBufferLength < sizeof(sense) ? srb->SenseInfoBufferLength : static_cast<UCHAR>(sizeof(sense));
    memcpy(srb->SenseInfoBuffer, &sense, length);
    srb->SenseInfoBufferLength = length;
    // The bit is added to the status already there, so the status must be set before this runs.
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
}

void setErrorWithSense(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq) {
    // A plain assignment here would wipe the sense-valid bit if it came after writeSense.
    srb->SrbStatus = SRB_STATUS_ERROR;
    writeSense(srb, key, asc, ascq);
}

}  // namespace

// This also clears the queue link and the completion stack, so it must not run on a request that
// is queued or still has completions to deliver.
void QobIoReq::init() { memset(this, 0, sizeof(*this)); }

void QobIoReq::initHostRequest(SCSI_REQUEST_BLOCK* srb, UCHAR newCommand, ULONG64 newLba, ULONG newByteCount,
                               USHORT newRequestFlags, QobIoCallback newFinalCallback, void* newFinalContext) {
    // Must come first, since it wipes every field set below.
    init();
    command = newCommand;
    lba = newLba;
    byteCount = newByteCount;
    requestFlags = newRequestFlags;
    originTag = QobIoOrigin::Host;
    // A null SRB gives a time-out of 0.
    timeOut = hostTimeOut(srb != nullptr ? srb->TimeOutValue : 0);
    hostRequest = srb;
    // The final completion is only stored, not pushed: the stack starts empty, and completeIo
    // never looks at this pair.
    finalCallback = newFinalCallback;
    finalContext = newFinalContext;
}

void QobIoReq::setFlatBuffer(void* buffer, ULONG bytes) {
    memset(&inlineSgl, 0, sizeof(inlineSgl));
    inlineSgl.length = bytes;
    inlineSgl.flags = kSglTypeBuffer | kSglLast;
    inlineSgl.address = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(buffer));
    // The list pointer leads into the request itself, so a byte copy of the request would still
    // point at the original's element.
    sgl = &inlineSgl;
    sglLength = kSglBufferElementWords;
}

void* QobIoReq::smartReadBuffer() const {
    // Only a single flat element qualifies: a page list, a longer list, a null address or fewer
    // than 512 bytes all give null.
    if (sgl == nullptr || sgl->isPageList() || !sgl->isLast() || sgl->address == 0 ||
        sgl->length < kSmartReadBufferBytes) {
        return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<ULONG_PTR>(sgl->address));
}

bool QobIoReq::pushCompletion(QobIoCallback callback, void* context) {
    // Six entries fit: the sixth push fills slot 5 and raises the depth to 6, and a seventh is
    // turned away here.
    if (completionDepth >= kQobCompletionDepth) {
        // Dropping the entry would send the request's completion to the wrong
        // layer; the request fails instead and the caller completes it.
        host::logPrint(2, "QobIoReq::pushCompletion: QobIoReq::pushCompletion invalid stack");
        qobAbort(kQobAbortEngineCheck);
        setIoStatus(kQobStatusError, QobIoDetail::Generic);
        return false;
    }
    completionCallbacks[completionDepth] = callback;
    completionContexts[completionDepth] = context;
    ++completionDepth;
    return true;
}

void QobIoReq::completeIo() {
    // The depth is checked before it is used as an index, because a value outside 1 to 6 would
    // read beyond the arrays. No callback runs in that case.
    if (completionDepth == 0 || completionDepth > kQobCompletionDepth) {
        if (completionDepth == 0 || conditionalChecks()) {
            host::logPrint(2, "QobIoReq::completeIo: QobIoReq::completeIo invalid stack");
            qobAbort(kQobAbortEngineCheck);
        }
        return;
    }
    // The entry is popped before the call, so the callback can push again or call completeIo for
    // the layer above. If A and then B were pushed, the first call runs B and the next one A.
    --completionDepth;
    QobIoCallback callback = completionCallbacks[completionDepth];
    void* context = completionContexts[completionDepth];
    // The callback may reuse or free the request, so nothing here may touch it afterwards.
    callback(context, this);
}

void QobIoReq::setStatusFromSrb(const SCSI_REQUEST_BLOCK* srb, QobIoReq* request) {
    const UCHAR srbStatus = srb->SrbStatus;
    // The two top bits are flags beside the status code: 0x84, an error with valid sense data,
    // compares as 0x04.
    const UCHAR plainStatus = srbStatus & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            switch (plainStatus) {
                case SRB_STATUS_SUCCESS:
                    request->setIoStatus(kQobStatusSuccess, QobIoDetail::None);
                    break;
                case SRB_STATUS_ERROR:
                    // The sense lookup takes the whole SRB because it needs the sense-valid bit
                    // that was masked off above.
                    request->setIoStatus(kQobStatusError, detailFromSense(srb));
                    break;
                case SRB_STATUS_TIMEOUT:
                    request->setIoStatus(kQobStatusError, QobIoDetail::TimeOut);
                    break;
                case SRB_STATUS_SELECTION_TIMEOUT:
                    request->setIoStatus(kQobStatusError, QobIoDetail::DeviceUnusable);
                    break;
                case SRB_STATUS_PARITY_ERROR:
                    request->setIoStatus(kQobStatusError, QobIoDetail::ParityError);
                    break;
                default:
                    request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
                    break;
            }
            break;
        case SRB_FUNCTION_IO_CONTROL:
            request->setIoStatus(srbStatus == SRB_STATUS_SUCCESS ? kQobStatusSuccess : kQobStatusError,
                                 detailFromIoControlStatus(srbStatus));
            break;
        case SRB_FUNCTION_SHUTDOWN:
            // A failed shutdown has an error status but detail None, so callers must test the
            // status rather than the detail.
            request->setIoStatus(plainStatus == SRB_STATUS_SUCCESS ? kQobStatusSuccess : kQobStatusError,
                                 QobIoDetail::None);
            break;
        case SRB_FUNCTION_FLUSH:
        case SRB_FUNCTION_RESET_DEVICE:
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            // A flush or reset that failed did not happen: the caller must not
            // take it for done.
            if (plainStatus == SRB_STATUS_SUCCESS) {
                request->setIoStatus(kQobStatusSuccess, QobIoDetail::None);
            } else {
                request->setIoStatus(kQobStatusError, QobIoDetail::Generic);
            }
            break;
        default:
            host::logPrint(4, "QobIoReq::setStatusFromSrb: SRB function %#x leaves the status as it is",
                           static_cast<unsigned>(srb->Function));
            break;
    }
    // For these commands the SRB's length is copied whether or not the command succeeded; others
    // keep the count they had.
    switch (request->command) {
        case QobIoCmd::MemberPassThrough:
        case QobIoCmd::Read:
        case QobIoCmd::Write:
        case QobIoCmd::WriteLong:
        case QobIoCmd::ManagementRequest:
            request->transferred = srb->DataTransferLength;
            break;
        default:
            break;
    }
}

// The caller still has to complete the SRB. On success its length can only shrink, and on failure
// it becomes 0.
void QobIoReq::setHostSrbResult(SCSI_REQUEST_BLOCK* srb, const QobIoReq* request) {
    if (request->status == kQobStatusSuccess) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
        // START STOP UNIT keeps its START bit in the request's byte count, so using that as a
        // length would report a false transfer size. The verify commands also leave the SRB's
        // length alone.
        const UCHAR op = srb->Cdb[0];
        if (op != SCSIOP_START_STOP_UNIT && op != SCSIOP_VERIFY && op != SCSIOP_VERIFY16) {
            // Never more than the host's buffer holds.
            if (request->byteCount < srb->DataTransferLength) {
                // A 4096-byte request against an 8192-byte SRB reports 4096; the other way round,
                // the SRB's 4096 stays.
                srb->DataTransferLength = request->byteCount;
            }
        }
        return;
    }
    // Partly moved data must not be taken as valid, so every failure reports no bytes transferred.
    srb->DataTransferLength = 0;
    switch (request->detail) {
        case QobIoDetail::KnownBadBlock:  // reported like a medium error, so the host remaps the block
        case QobIoDetail::MediumError:
            setErrorWithSense(srb, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_UNRECOVERED_ERROR, 0);
            break;
        case QobIoDetail::TimeOut:
            srb->SrbStatus = SRB_STATUS_TIMEOUT;
            break;
        case QobIoDetail::OutOfResources:
            // The internal-error status is paired with an NTSTATUS in InternalStatus, which gives
            // the actual reason.
            srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
            srb->InternalStatus = static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
            break;
        case QobIoDetail::RaidDevBlocked:
            // A unit attention with changed capacity data tells the host to read the capacity
            // again instead of treating the media as bad.
            setErrorWithSense(srb, SCSI_SENSE_UNIT_ATTENTION, SCSI_ADSENSE_PARAMETERS_CHANGED,
                              SCSI_SENSEQ_CAPACITY_DATA_CHANGED);
            break;
        case QobIoDetail::NoDevice:
            srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            break;
        case QobIoDetail::InvalidPath:
            srb->SrbStatus = SRB_STATUS_INVALID_PATH_ID;
            break;
        case QobIoDetail::InvalidTarget:
            srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
            break;
        case QobIoDetail::InvalidLun:
            srb->SrbStatus = SRB_STATUS_INVALID_LUN;
            break;
        case QobIoDetail::InvalidRequest:
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            break;
        case QobIoDetail::Aborted:
            srb->SrbStatus = SRB_STATUS_ABORTED;
            break;
        case QobIoDetail::NotPowered:
            srb->SrbStatus = SRB_STATUS_NOT_POWERED;
            break;
        default:
            // A flush answers with its status alone: when it failed, what the
            // members held in their caches could not be written.
            if (request->command == QobIoCmd::Synchronize && request->detail == QobIoDetail::None) {
                setErrorWithSense(srb, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_WRITE_ERROR, 0);
                break;
            }
            // Details without a case of their own, such as HardwareError or ParityError, reach the
            // host as a plain error with an empty sense key.
            setErrorWithSense(srb, SCSI_SENSE_NO_SENSE, 0, 0);
            break;
    }
}

// Returns string constants, never null, so the result can go straight into a log line. Commands
// without a case, Synchronize among them, come out as "unknown".
const char* QobIoReq::cmdName(UCHAR command) {
    switch (command) {
        case QobIoCmd::Reassign:
            return "Reassign";
        case QobIoCmd::StartStopUnit:
            return "StartStopUnit";
        case QobIoCmd::Read:
            return "Read";
        case QobIoCmd::Write:
            return "Write";
        case QobIoCmd::WriteLong:
            return "WriteLong";
        case QobIoCmd::Trim:
            return "Trim";
        case QobIoCmd::TrimDescrpt:
            return "TrimDescrpt";
        case QobIoCmd::Flush:
            return "Flush";
        default:
            return "unknown";
    }
}

ULONG QobIoReq::nextTraceHandle() {
    for (;;) {
        // The counter is read once, and the exchange succeeds only if it still holds that value.
        // If another processor took the number in between, the loop tries again, so two callers do
        // not get the same handle for one step of the counter.
        const LONG current = gTraceHandle;
        const ULONG value = static_cast<ULONG>(current);
        // The comparison is unsigned, because as a LONG the upper half of the range would be
        // negative. 0xFFFFFFFD is followed by 0xFFFFFFFE, and that by 0.
        const ULONG following = (value >= kLastTraceHandle) ? 0 : value + 1;
        if (InterlockedCompareExchange(&gTraceHandle, static_cast<LONG>(following), current) == current) {
            return value;
        }
    }
}

void QobIoReq::resetTraceHandles(ULONG next) {
    // A start value of 0xFFFFFFFF is outside the range and becomes 0. The store is atomic, so a
    // concurrent nextTraceHandle that finds the counter changed retries from the new value.
    InterlockedExchange(&gTraceHandle, static_cast<LONG>(next > kLastTraceHandle ? 0 : next));
}
