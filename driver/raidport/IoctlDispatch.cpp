// Management I/O controls at the RAID port layer: the request base, the three
// shared kinds (to the child, refused, to the engine) and the two dispatch
// levels that choose among them and the kinds of each signature.
#include <new>
#include <string.h>

#include "platform/ManagementRequests.h"
#include "raid/engine/EventQueue.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raidport/IoctlRequest.h"
#include "raidport/Trace.h"

namespace raidport {

namespace {

// Written into the header's ReturnCode when the callback registration is refused in
// buildIoctlRequest; other refusals in this file set only the SRB status.
constexpr ULONG kIoctlFailureReturnCode = 6;
constexpr ULONG kSrbFlagsManagementLevel = 0x1;  // the caller asks for this layer's answer directly
constexpr ULONG kNvmeCallbackRegistration = 0xF0000014;
constexpr ULONG kEngineTransferFlag = 0x02;  // a host request the stream detector leaves alone
constexpr ULONG kNvmeFilterMinimumTransfer = 164;
// Counted from the start of the buffer, header included, so with the 28-byte SRB_IO_CONTROL the
// opcode is the fifth byte of the payload.
constexpr ULONG kNvmeOpcodeOffset = 32;

// Packs the address with the path in the lowest byte, then target, then LUN, and 0xFF on top:
// 1:2:3 becomes 0xFF030201. restoreAddress() undoes exactly this layout, so the two must change
// together.
constexpr ULONG addressOf(const SCSI_REQUEST_BLOCK* srb) {
    return static_cast<ULONG>(srb->PathId) | static_cast<ULONG>(srb->TargetId) << 8 |
           static_cast<ULONG>(srb->Lun) << 16 | 0xFFu << 24;
}

bool signatureIs(const SRB_IO_CONTROL* header, const char* text) { return hasIoctlSignature(header, text, 8); }

bool isPassThroughKind(ULONG type) {
    return type == RaidportTargetType_PassthroughTarget || type == RaidportTargetType_ReadOnlyPassthroughTarget ||
           type == RaidportTargetType_PassthroughFromRaidTarget;
}

// EngineIoctlRequest and NvmeCommandIoctlRequest accept just these kinds at build; a hidden volume
// counts as well as a visible one.
bool isRaidKind(ULONG type) {
    return type == RaidportTargetType_RaidTarget || type == RaidportTargetType_HiddenRaidTarget;
}

bool codeIn(ULONG code, const ULONG* codes, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        if (codes[i] == code) return true;
    }
    return false;
}

// Takes the count from the array type, so a code added to a table is searched without a separate
// length to keep in step.
template <ULONG N>
bool codeIn(ULONG code, const ULONG (&codes)[N]) {
    return codeIn(code, codes, N);
}

// The engine's final completion of an I/O control: its status becomes the
// SRB's, the reply the child wrote into the caller's buffer stays.
void completeEngineIoctl(void* context, QobIoReq* io) {
    // The context is the request that onStartIo passed as `this` along with this routine.
    auto* request = static_cast<EngineIoctlRequest*>(context);
    SCSI_REQUEST_BLOCK* srb = request->srb;
    if (io->status == kQobStatusSuccess) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
    } else {
        RP_TRACE(TRACE_LEVEL_WARNING, "EngineIoctlRequest %u:%u:%u status %u detail 0x%x", srb->PathId,
                 srb->TargetId, srb->Lun, io->status, io->detail);
        // Any status other than success is turned into the SRB's result here, after the trace has
        // recorded the engine's own status and detail.
        QobIoReq::setHostSrbResult(srb, io);
    }
    // Comes last: the SRB must hold its final status before the request ends, and neither the
    // request nor the SRB is touched afterwards.
    request->destroy();
}

// A kind of another signature that builds nothing leaves the target's
// reference with the dispatch, which then lets it go.
IoctlRequest* orRelease(IoctlRequest* built, RaidportTarget* target) {
    if (built == nullptr) target->release();
    return built;
}

}  // namespace

// ================================================================ the allow-list

bool isChildIoctl(const SRB_IO_CONTROL* header, ULONG targetType) {
    // These tables are matched together with their signature, so the same number can stand in
    // several of them: 0x7EF50410 is listed for both TavixRmp and TavixNvm. A listed code goes to
    // the child before any other routing is tried.
    static const ULONG kAta[] = {0x80000A00, 0x80000A01, 0x80000A02, 0x80000A03, 0x80000A04, 0x80000A09,
                                 0x80000C00, 0x80000D01, 0x80000F00, 0x80000FFA, 0xC0002000, 0xC000280C};
    static const ULONG kStatistics[] = {0x42004, 0x42008};
    static const ULONG kScsiDisk[] = {0x1B0500, 0x1B0501};
    static const ULONG kCsmiSas[] = {20, 26};
    static const ULONG kRemap[] = {0x7EF50410, 0x80000D01, 0x80000D02, 0x80000D03, 0x80000D05, 0x80000D06,
                                   0x80000D09, 0x80000D0A, 0x80000D0B, 0x80000D0C, 0x80000D11, 0x80000D12};
    static const ULONG kNvm[] = {0x7EF50410, 0xF0000004, 0xF0000008, 0xF000000C, 0xF0002800, 0xF0002C00};
    const ULONG code = header->ControlCode;
    const bool passThroughKind = isPassThroughKind(targetType);
    if (signatureIs(header, "TavixATA")) return codeIn(code, kAta);
    // Statistics and SCSIDISK codes reach the child only on pass-through kinds. On a RAID volume
    // they fall out of this list, and buildManagementRequest answers them with its own statistics
    // and SMART kinds.
    if (signatureIs(header, "TavixCST")) return passThroughKind && codeIn(code, kStatistics);
    if (signatureIs(header, "SCSIDISK")) return passThroughKind && codeIn(code, kScsiDisk);
    // The signature has seven letters; the written-out NUL makes it plain that the eighth byte is
    // compared too.
    if (hasIoctlSignature(header, "CSMISAS\0", 8)) return codeIn(code, kCsmiSas);
    if (signatureIs(header, "TavixRmp")) return codeIn(code, kRemap);
    if (signatureIs(header, "TavixNvm")) return codeIn(code, kNvm);
    return false;
}

// Tested by buildIoctlRequest before the address is resolved, so the request is refused whatever
// kind of target it names. The code is absent from kNvm as well.
bool carriesKernelPointer(const SRB_IO_CONTROL* header) {
    return signatureIs(header, "TavixNvm") && header->ControlCode == kNvmeCallbackRegistration;
}

// Identify, Get Log Page and Get Features only read the drive. Everything
// else (Format NVM, Sanitize, Firmware Commit, namespace and queue
// management, vendor commands) could destroy or change a member under the
// volume, so the member never sees it from an application.
bool nvmeOpcodeAllowedOnMember(UCHAR opcode) {
    constexpr UCHAR kGetLogPage = 0x02;
    constexpr UCHAR kIdentify = 0x06;
    constexpr UCHAR kGetFeatures = 0x0A;
    // The list names what may pass, so an opcode nobody thought of is refused by default: 0x06
    // passes, 0x80 does not.
    return opcode == kGetLogPage || opcode == kIdentify || opcode == kGetFeatures;
}

// ================================================================ the request base

UCHAR IoctlRequest::sizeRefusal(ULONG64 minimumTransfer, ULONG64 minimumLength) const {
    // Returns 0 when the sizes are good, otherwise the SRB status to answer with. A null buffer
    // gives SRB_STATUS_ERROR, a short one SRB_STATUS_INVALID_REQUEST.
    if (srb->DataBuffer == nullptr) return SRB_STATUS_ERROR;
    // The order matters: covers() has to confirm the whole header before control()->Length is
    // read. The minimums are 64 bits wide so that a caller can add a length from the buffer to
    // them without wrapping.
    if (!covers(0, kIoctlHeaderBytes) || srb->DataTransferLength < minimumTransfer ||
        control()->Length < minimumLength) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    return 0;
}

// Writes SrbStatus only on refusal. After a true result the caller still has to set the final
// status itself.
bool IoctlRequest::admits(ULONG64 minimumTransfer, ULONG64 minimumLength) {
    const UCHAR refusal = sizeRefusal(minimumTransfer, minimumLength);
    if (refusal != 0) srb->SrbStatus = refusal;
    return refusal == 0;
}

// On failure `value` is left alone, which is why callers that ignore the result start their
// variables at zero. memcpy is used because the offset need not be aligned for a ULONG.
bool IoctlRequest::readU32(ULONG offset, ULONG* value) const {
    if (!covers(offset, 4)) return false;
    memcpy(value, bytes() + offset, 4);
    return true;
}

bool IoctlRequest::writeU32(ULONG offset, ULONG value) {
    if (!covers(offset, 4)) return false;
    memcpy(bytes() + offset, &value, 4);
    return true;
}

bool IoctlRequest::writeU64(ULONG offset, ULONG64 value) {
    if (!covers(offset, 8)) return false;
    memcpy(bytes() + offset, &value, 8);
    return true;
}

// Goes through the bounds check of writeU32, so a buffer that does not reach the field is left
// unwritten, without any report.
void IoctlRequest::setReturnCode(ULONG code) { writeU32(offsetof(SRB_IO_CONTROL, ReturnCode), code); }

// Takes back what address resolution or the TavixAoa bus search put into the SRB. For 0xFF030201
// it yields 1:2:3, and the top byte is dropped. Running it twice does no harm, as savedAddress
// does not change here.
void IoctlRequest::restoreAddress() {
    srb->PathId = static_cast<UCHAR>(savedAddress);
    srb->TargetId = static_cast<UCHAR>(savedAddress >> 8);
    srb->Lun = static_cast<UCHAR>(savedAddress >> 16);
}

void IoctlRequest::lowerCompleted() {
    restoreAddress();
    // The member is cleared before the release, so a second call finds null and does not drop the
    // same reference again.
    RaidportTarget* held = target;
    target = nullptr;
    if (held != nullptr) held->release();
}

// The caller's address goes back first, so the base class ends the request with the SRB addressed
// as it arrived.
void IoctlRequest::destroy() {
    restoreAddress();
    RaidportRequest::destroy();
}

// Refuses a RAID-only kind on a pass-through controller before the kind's own step runs. A result
// of 0 ends the request here with the status already in the SRB, while 1 lets it go on.
BOOLEAN IoctlRequest::buildIo() {
    if (owner->passThrough != 0 && raidOnly != 0) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    return onBuildIo();
}

BOOLEAN IoctlRequest::startIo() {
    // The same test as at build, made again because owner->passThrough is read afresh at each
    // step.
    if (owner->passThrough != 0 && raidOnly != 0) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    return onStartIo();
}

// ================================================================ the shared kinds

BOOLEAN ChildIoctlRequest::onBuildIo() {
    // The target is told before and after the lower call, but the second notice is given only if
    // the lower layer accepted the SRB. When it returns 0, its status stands and is handed up
    // unchanged.
    target->beforeLowerCall(srb);
    const BOOLEAN result = owner->lowerBuildIo(srb);
    if (result) {
        target->afterLowerCall(srb);
    }
    return result;
}

BOOLEAN InvalidIoctlRequest::onBuildIo() {
    // The refusal is given at build, so the start step is not reached. A ReturnCode written by the
    // dispatch beforehand stays in the header.
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return 0;
}

// The final 1 given to the base marks the kind as RAID-only, which makes buildIo and startIo
// refuse it on a pass-through controller.
EngineIoctlRequest::EngineIoctlRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target,
                                       ULONG savedAddress)
    : IoctlRequest(port, request, target, savedAddress, 1) {
    io.init();
}

BOOLEAN EngineIoctlRequest::onBuildIo() {
    if (isRaidKind(target->type())) {
        // Zero is the pending status, held until the engine's completion writes the real one.
        srb->SrbStatus = 0;
        return 1;
    }
    // Reports no data moved, and keeps the autosense bit while replacing the rest of the status:
    // 0x81 becomes 0x86.
    srb->DataTransferLength = 0;
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | SRB_STATUS_INVALID_REQUEST);
    return 0;
}

BOOLEAN EngineIoctlRequest::onStartIo() {
    RaidDev* dev = target->raidDev();
    RaidQob* engine = owner->qob;
    // dev is tested before its members are read, and the engine must be present, running and the
    // same one the volume belongs to. Otherwise the event below would be posted to an engine that
    // does not own this I/O path.
    if (dev == nullptr || dev->ioPath == nullptr || !engineTakesWork(owner) || dev->engine != engine) {
        RP_TRACE(TRACE_LEVEL_WARNING, "EngineIoctlRequest %u:%u:%u: the volume takes no requests", srb->PathId,
                 srb->TargetId, srb->Lun);
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_ERROR;
        return 0;
    }
    // The address names the member the engine hands the SRB_IO_CONTROL to.
    const ULONG64 member = static_cast<ULONG64>(srb->PathId) << 16 | static_cast<ULONG64>(srb->TargetId) << 8 |
                           srb->Lun;
    // The member number has the path in the highest of its three bytes, the reverse of
    // addressOf(): 1:2:3 is 0x010203 here and 0xFF030201 there. The address may be that of a
    // member disk while `target` is its volume, see the empty-target case in buildIoctlRequest.
    io.initHostRequest(srb, QobIoCmd::MemberPassThrough, member, srb->DataTransferLength, kEngineTransferFlag,
                       &completeEngineIoctl, this);
    io.transferred = srb->DataTransferLength;
    // The engine works straight on the caller's buffer, so a reply needs no copying at completion.
    io.setFlatBuffer(srb->DataBuffer, srb->DataTransferLength);
    // The event carries a pointer into this request, which must therefore live until
    // completeEngineIoctl destroys it. If the queue takes no event, no completion will follow, so
    // the SRB is answered as busy and 0 is returned.
    if (!engine->eventQueue().post(QobEvent{&IoPathMgr::submitCb, dev->ioPath, reinterpret_cast<ULONG_PTR>(&io)})) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_BUSY;
        return 0;
    }
    // The completion may already have run and destroyed the request by now, so nothing of it is
    // used after a successful post.
    return 1;
}

BOOLEAN NvmeCommandIoctlRequest::onBuildIo() {
    // A target that is not a RAID kind is left to the base class, whose step answers it with a
    // refusal, so the opcode filter matters only for volumes.
    if (!isRaidKind(target->type())) {
        return EngineIoctlRequest::onBuildIo();
    }
    // Must precede the read of the opcode byte. The limit is far above offset 32, so a transfer of
    // 100 bytes is refused although it contains the opcode.
    if (srb->DataTransferLength < kNvmeFilterMinimumTransfer || srb->DataBuffer == nullptr) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    const UCHAR opcode = bytes()[kNvmeOpcodeOffset];
    if (!nvmeOpcodeAllowedOnMember(opcode)) {
        RP_TRACE(TRACE_LEVEL_WARNING, "NvmeCommandIoctlRequest %u:%u:%u: opcode 0x%02x refused on a RAID member",
                 srb->PathId, srb->TargetId, srb->Lun, opcode);
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    srb->SrbStatus = 0;
    return 1;
}

// ================================================================ the first level

IoctlRequest* Raidport::buildIoctlRequest(SCSI_REQUEST_BLOCK* srb, void* area) {
    // Taken before anything can change the SRB's address. Each request built below carries it, so
    // that the caller gets its own address back at the end.
    const ULONG savedAddress = addressOf(srb);
    // The signature and code may be read only once the buffer is known to hold a full header; a
    // shorter one skips the callback test and goes on to address resolution.
    const bool headerReadable = srb->DataBuffer != nullptr && srb->DataTransferLength >= kIoctlHeaderBytes;
    if (headerReadable && carriesKernelPointer(static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer))) {
        RP_TRACE(TRACE_LEVEL_WARNING, "Raidport::buildIoctlRequest: a callback registration from above refused");
        TargetRef at = findTarget(srb->PathId, srb->TargetId, srb->Lun);
        // Requests are constructed in the caller's area instead of being allocated, so each kind
        // has to fit there. detach() hands the target's reference over to the request.
        auto* request = new (area) InvalidIoctlRequest(this, srb, at.detach(), savedAddress);
        request->setReturnCode(kIoctlFailureReturnCode);
        return request;
    }
    // Resolution can rewrite path, target and LUN in the SRB. On failure the target is therefore
    // looked up from savedAddress, not from what the SRB holds now.
    if (!resolveIoctlTargetAddress(srb, buses, targets, context->osLevel >= 3)) {
        // Answered as refused, whatever status the resolution left.
        TargetRef at = findTarget(static_cast<UCHAR>(savedAddress), static_cast<UCHAR>(savedAddress >> 8),
                                  static_cast<UCHAR>(savedAddress >> 16));
        return new (area) InvalidIoctlRequest(this, srb, at.detach(), savedAddress);
    }
    // Looked up by the resolved address, which can differ from the one the caller sent.
    TargetRef target = findTarget(srb->PathId, srb->TargetId, srb->Lun);
    if (!target) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::buildIoctlRequest no target for %u:%u:%u", srb->PathId, srb->TargetId,
                 srb->Lun);
        return nullptr;
    }
    const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
    const ULONG type = target->type();
    // The allow-list comes first and so outranks the management flag and the routes by signature
    // below.
    if (isChildIoctl(header, type)) {
        RaidportTarget* t = target.detach();
        // Each path that builds a ChildIoctlRequest tags the SRB with its target first; a new path
        // has to do the same.
        t->tagSrb(srb);
        return new (area) ChildIoctlRequest(this, srb, t, savedAddress);
    }
    // Either condition leads to the second level without looking at the target's type, so these
    // requests are not handed to the child even on a pass-through target.
    if ((srb->SrbFlags & kSrbFlagsManagementLevel) != 0 || signatureIs(header, "TavixRdp")) {
        return buildManagementRequest(srb, area, target.detach(), savedAddress);
    }
    if (signatureIs(header, "TavixAoa")) {
        // Looks for a pass-through target with a fixed address at the same target and LUN on any
        // bus, lowest bus first. An SRB for 3:1:0 may thus go to the child as 0:1:0, and
        // savedAddress brings back bus 3 when the request ends. With no match, the original target
        // goes to the second level.
        for (ULONG j = 0; j < buses; ++j) {
            TargetRef candidate = findTarget(static_cast<UCHAR>(j), srb->TargetId, srb->Lun);
            if (candidate->type() == RaidportTargetType_PassthroughTarget && !candidate->isAddressReassignable()) {
                srb->PathId = static_cast<UCHAR>(j);
                RaidportTarget* t = candidate.detach();
                t->tagSrb(srb);
                return new (area) ChildIoctlRequest(this, srb, t, savedAddress);
            }
        }
        return buildManagementRequest(srb, area, target.detach(), savedAddress);
    }
    if (isCsmiAllSignature(header)) {
        // Detached before the builder runs, because the builder may decline. orRelease then lets
        // the reference go, and nullptr tells the caller that no request was built.
        RaidportTarget* t = target.detach();
        return orRelease(buildCsmiRequest(srb, area, t, savedAddress), t);
    }
    // Signatures are compared over eight bytes, hence the three trailing blanks.
    if (signatureIs(header, "MPDSM   ")) {
        RaidportTarget* t = target.detach();
        return orRelease(newMpdsmRequest(this, srb, area, t, savedAddress), t);
    }
    if (signatureIs(header, "HYBRDISK")) {
        RaidportTarget* t = target.detach();
        return orRelease(newHybridDiskRequest(this, srb, area, t, savedAddress), t);
    }
    // Whatever no signature claimed above goes to the child for pass-through kinds and to the
    // second level for RAID kinds.
    if (isPassThroughKind(type)) {
        RaidportTarget* t = target.detach();
        t->tagSrb(srb);
        return new (area) ChildIoctlRequest(this, srb, t, savedAddress);
    }
    if (isRaidKind(type)) {
        return buildManagementRequest(srb, area, target.detach(), savedAddress);
    }
    if (type == RaidportTargetType_EmptyTarget) {
        TargetRef volume = findRaidTargetOfMember(UnitAddressKey::make(srb->PathId, srb->TargetId, srb->Lun));
        // The address belongs to a member of a volume, so the volume's target takes the request
        // while the SRB keeps the member's address. EngineIoctlRequest::onStartIo needs both: the
        // volume for the I/O path and the address for the member number.
        if (volume && volume != &emptyTarget) {
            return buildManagementRequest(srb, area, volume.detach(), savedAddress);
        }
        // Neither shown nor a member: the child answers for the address.
        RaidportTarget* t = target.detach();
        t->tagSrb(srb);
        return new (area) ChildIoctlRequest(this, srb, t, savedAddress);
    }
    return new (area) InvalidIoctlRequest(this, srb, target.detach(), savedAddress);
}

// ================================================================ the second level

IoctlRequest* Raidport::buildManagementRequest(SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                               ULONG savedAddress) {
    // Every kind built below takes over the caller's reference to the target.
    const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
    // CSMI, MPDSM and HYBRDISK are tested here again because an SRB with the management flag
    // arrives before the first level has looked at them.
    if (isCsmiAllSignature(header)) return orRelease(buildCsmiRequest(srb, area, target, savedAddress), target);
    // Needs no orRelease: buildRdpRequest returns a request on every path, and that request owns
    // the reference.
    if (signatureIs(header, "TavixRdp")) return buildRdpRequest(srb, area, target, savedAddress);
    if (signatureIs(header, "SCSIDISK")) return orRelease(newSmartRequest(this, srb, area, target, savedAddress), target);
    if (signatureIs(header, "TavixAoa")) {
        // The first level let this signature through without its own header check.
        if (srb->DataBuffer == nullptr || srb->DataTransferLength < kIoctlHeaderBytes ||
            header->HeaderLength != kIoctlHeaderBytes) {
            // No request object will exist to carry the answer, so the status is set here and the
            // reference released by hand before nullptr is returned.
            srb->SrbStatus = srb->DataBuffer == nullptr ? SRB_STATUS_ERROR : SRB_STATUS_INVALID_REQUEST;
            target->release();
            return nullptr;
        }
        static const ULONG kEngineCodes[] = {0x7EF50410, 0xC0002000, 0xC0002004, 0xC0002008};
        if (codeIn(header->ControlCode, kEngineCodes)) {
            return orRelease(newAoaRequest(this, srb, area, target, savedAddress), target);
        }
        // A TavixAoa code outside the table is refused instead of falling through to the engine.
        return new (area) InvalidIoctlRequest(this, srb, target, savedAddress);
    }
    if (signatureIs(header, "MPDSM   ")) return orRelease(newMpdsmRequest(this, srb, area, target, savedAddress), target);
    if (signatureIs(header, "HYBRDISK")) {
        return orRelease(newHybridDiskRequest(this, srb, area, target, savedAddress), target);
    }
    if (signatureIs(header, "TavixCST")) {
        return orRelease(newStatisticsRequest(this, srb, area, target, savedAddress), target);
    }
    if (signatureIs(header, "TOPOLOGY")) {
        return orRelease(newTopologyRequest(this, srb, area, target, savedAddress), target);
    }
    // Only this control code gets the kind with the opcode filter; other TavixNvm codes that
    // arrive here become plain engine requests.
    if (signatureIs(header, "TavixNvm") && header->ControlCode == kNvmPassThroughControlCode) {
        return new (area) NvmeCommandIoctlRequest(this, srb, target, savedAddress);
    }
    // The default for signatures not named above. Its build step still refuses any target that is
    // not a RAID kind.
    return new (area) EngineIoctlRequest(this, srb, target, savedAddress);
}

// ================================================================ the engine's attribute round trip

void EngineFieldRound::prepare(ULONG objectType, ULONG index, ULONG fieldId, ULONG direction, void* data,
                               ULONG length) {
    // Clears the status and selectors 1 to 4 left from an earlier round. A caller that needs those
    // selectors must set them after prepare(), or they are wiped.
    memset(&field, 0, sizeof(field));
    memset(&completion, 0, sizeof(completion));
    field.objectType = objectType;
    field.selector[0] = index;
    field.fieldId = fieldId;
    field.direction = direction;
    // Only the pointer is kept, so the data must stay valid until the completion routine has run.
    field.data = data;
    field.dataLength = length;
}

// The one test for a usable engine: present and not stopped. RdpAttributeRequest also uses it to
// tell why a post failed.
bool engineTakesWork(const Raidport* port) { return port->qob != nullptr && port->engineStopped == 0; }

bool EngineFieldRound::post(Raidport* port, void (*routine)(void*, ULONG_PTR), void* argument) {
    RaidQob* engine = port->qob;
    // False comes back both for an absent or stopped engine and for a queue that refused the
    // event. In either case the routine will not be called.
    if (!engineTakesWork(port)) {
        return false;
    }
    completion.routine = routine;
    completion.argument1 = argument;
    completion.argument2 = 0;
    // The engine gets pointers to both members of this object, so it must neither move nor go away
    // before the routine is called.
    field.completion = &completion;
    return engine->eventQueue().post(
        QobEvent{&RaidQob::processFieldRequest, engine, reinterpret_cast<ULONG_PTR>(&field)});
}

}  // namespace raidport
