// Dispatch, reads, writes, verifies, write-and-verify, cache synchronisation,
// and the completion of what they issued.
#include "ahci/satl/Satl.h"

#include <string.h>

#include "ahci/AhciSrbExtension.h"
#include "ahci/satl/SatlFields.h"
#include "ahci/satl/SatlEmulated.h"
#include "ahci/satl/SatlPassThrough.h"
#include "nt/scsi.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6b0d4e72, 0x2c19, 0x47a8, {0x9e, 0x31, 0x05, 0xd2, 0x7b, 0x4c, 0x88, 0x1f}};

constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseHardwareError = 0x04;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kAscLunNotReady = 0x04;
constexpr UCHAR kAscqInitializingCommandRequired = 0x02;
constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAscLbaOutOfRange = 0x21;
constexpr UCHAR kAscInternalTargetFailure = 0x44;

constexpr UCHAR kAtaReadDma = 0xC8;
constexpr UCHAR kAtaWriteDma = 0xCA;
constexpr UCHAR kAtaReadDmaExt = 0x25;
constexpr UCHAR kAtaWriteDmaExt = 0x35;
constexpr UCHAR kAtaReadFpdma = 0x60;
constexpr UCHAR kAtaWriteFpdma = 0x61;
constexpr UCHAR kAtaReadVerify = 0x40;
constexpr UCHAR kAtaReadVerifyExt = 0x42;
constexpr UCHAR kAtaFlushCache = 0xE7;
constexpr UCHAR kAtaFlushCacheExt = 0xEA;

constexpr UCHAR kDeviceLbaMode = 0x40;
constexpr UCHAR kDeviceFua = 0x80;
constexpr ULONG64 kLba28Limit = 1ull << 28;
constexpr ULONG kMaxBlocks48 = 65536;
constexpr ULONG kMaxBlocks28 = 256;

using satlfields::be;
using satlfields::checkCondition;
using satlfields::invalidField;
using satlfields::word;
SatlResult lbaOutOfRange(SatlContext* c, SCSI_REQUEST_BLOCK* srb) {
    return checkCondition(c, srb, kSenseIllegalRequest, kAscLbaOutOfRange);
}


// The block range of a READ, WRITE, VERIFY or WRITE AND VERIFY CDB.
struct BlockRange {
    ULONG64 lba;
    ULONG blocks;
    bool sixByte;
    bool fua;
    bool highLbaSet;  // LBA bits 63:48 of a 16-byte CDB
};

BlockRange decodeRange(const UCHAR* cdb) {
    BlockRange r{};
    switch (cdb[0] >> 5) {
        case 0:  // 6-byte: 21-bit LBA, 0 blocks meaning 256
            r.lba = static_cast<ULONG64>(cdb[1] & 0x1F) << 16 | be(cdb + 2, 2);
            r.blocks = cdb[4] != 0 ? cdb[4] : 256;
            r.sixByte = true;
            return r;
        case 1:  // 10-byte
            r.lba = be(cdb + 2, 4);
            r.blocks = be(cdb + 7, 2);
            break;
        case 5:  // 12-byte
            r.lba = be(cdb + 2, 4);
            r.blocks = be(cdb + 6, 4);
            break;
        default:  // 16-byte
            r.lba = static_cast<ULONG64>(be(cdb + 2, 4)) << 32 | be(cdb + 6, 4);
            r.blocks = be(cdb + 10, 4);
            r.highLbaSet = (cdb[2] | cdb[3]) != 0;
            break;
    }
    r.fua = (cdb[1] & 0x08) != 0;
    return r;
}

void putLba(UCHAR* fis, ULONG64 lba) {
    fis[kFisLba0] = static_cast<UCHAR>(lba);
    fis[kFisLba1] = static_cast<UCHAR>(lba >> 8);
    fis[kFisLba2] = static_cast<UCHAR>(lba >> 16);
    fis[kFisLba3] = static_cast<UCHAR>(lba >> 24);
    fis[kFisLba4] = static_cast<UCHAR>(lba >> 32);
    fis[kFisLba5] = static_cast<UCHAR>(lba >> 40);
}

// A count of 1..max blocks in a 16-bit (or 8-bit) field, where 0 stands for the maximum.
void putCount(UCHAR* low, UCHAR* high, ULONG blocks) {
    *low = static_cast<UCHAR>(blocks);
    if (high != nullptr) *high = static_cast<UCHAR>(blocks >> 8);
}

bool addressable(const SatlDeviceInfo* info, ULONG64 lba) { return info->has(SatlLba48) || lba < kLba28Limit; }

// Fills the LBA and device byte of an addressable LBA.
void putAddress(UCHAR* fis, const SatlDeviceInfo* info, ULONG64 lba, UCHAR deviceBits) {
    putLba(fis, lba);
    fis[kFisDevice] = static_cast<UCHAR>(kDeviceLbaMode | deviceBits);
    // A 28-bit command takes LBA bits 27:24 from the device byte.
    if (!info->has(SatlLba48)) fis[kFisDevice] = static_cast<UCHAR>(fis[kFisDevice] | (lba >> 24 & 0x0F));
}

bool isRead(UCHAR opcode) { return opcode == 0x08 || opcode == 0x28 || opcode == 0xA8 || opcode == 0x88; }

UCHAR readWriteHandler(UCHAR opcode) {
    switch (opcode) {
        case 0x08: return SatlHandlerRead6;
        case 0x28: return SatlHandlerRead10;
        case 0xA8: return SatlHandlerRead12;
        case 0x88: return SatlHandlerRead16;
        case 0x0A: return SatlHandlerWrite6;
        case 0x2A:
        case 0x2E: return SatlHandlerWrite10;
        case 0xAA:
        case 0xAE: return SatlHandlerWrite12;
        default: return SatlHandlerWrite16;
    }
}

UCHAR verifyHandler(UCHAR opcode) {
    switch (opcode >> 5) {
        case 1: return SatlHandlerVerify10;
        case 5: return SatlHandlerVerify12;
        default: return SatlHandlerVerify16;
    }
}

// ---------------------------------------------------------------- reads and writes

// One READ or WRITE (or the write phase of WRITE AND VERIFY) as one ATA command.
SatlResult translateReadWrite(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const SatlDeviceInfo* info = c->device;
    const UCHAR* cdb = srb->Cdb;
    const bool read = isRead(cdb[0]);
    if (c->step != SatlStepNew) return SatlFailed;  // a data command is never sent in pieces
    if (info->state == SatlDeviceStopped) {
        return checkCondition(c, srb, kSenseNotReady, kAscLunNotReady, kAscqInitializingCommandRequired);
    }
    c->handler = readWriteHandler(cdb[0]);
    c->direction = read ? SatlDataIn : SatlDataOut;
    BlockRange r = decodeRange(cdb);
    if (r.sixByte) r.fua = false;
    if (r.highLbaSet) return lbaOutOfRange(c, srb);
    if (r.blocks == 0) {
        // No blocks, nothing moved: the request must not report the buffer it came with as read
        // or written (a 6-byte CDB never gets here, its 0 meaning 256).
        c->produced = 0;
        return SatlCompletedShort;
    }
    // The PRDT describes the SRB's buffer: an ATA command that moves a
    // different number of bytes would leave part of it stale or run the
    // device past its end.
    const ULONG64 bytes = static_cast<ULONG64>(r.blocks) * info->sectorSize;
    if (bytes != srb->DataTransferLength) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "satlTranslate: %u blocks of %u bytes for a %u-byte buffer",
                  r.blocks, info->sectorSize, srb->DataTransferLength);
        return invalidField(c, srb);
    }
    const bool fua = r.fua && !info->has(SatlIgnoreFua);
    const bool ncq = info->has(SatlNcqInUse);
    const bool lba48 = info->has(SatlLba48);
    // A write whose FUA does not reach the disk (the IgnoreFUA setting keeps it
    // off the wire, or a 28-bit command has no FUA form) is still owed
    // durability: a FLUSH CACHE follows it before it may complete.
    const bool flushAfter = !read && r.fua && (!fua || (!ncq && !lba48));
    if (!ncq && !lba48 && !info->has(SatlDmaSupported)) return invalidField(c, srb);
    if (!ncq && lba48 && fua) return invalidField(c, srb);  // DMA EXT has no FUA form
    const bool count16 = ncq || lba48;
    if (r.blocks > (count16 ? kMaxBlocks48 : kMaxBlocks28)) return invalidField(c, srb);
    if (!addressable(info, r.lba)) return lbaOutOfRange(c, srb);

    UCHAR* fis = e->commandFis;
    if (ncq) {
        fis[kFisCommand] = read ? kAtaReadFpdma : kAtaWriteFpdma;
        c->protocol = SatlProtocolFpdma;
        putCount(&fis[kFisFeatures], &fis[kFisFeaturesExp], r.blocks);
        putAddress(fis, info, r.lba, fua ? kDeviceFua : 0);
    } else {
        // A 28-bit command has no FUA form: the flush after it stands in (above).
        fis[kFisCommand] = lba48 ? (read ? kAtaReadDmaExt : kAtaWriteDmaExt) : (read ? kAtaReadDma : kAtaWriteDma);
        c->protocol = read ? SatlProtocolUdmaIn : SatlProtocolUdmaOut;
        putCount(&fis[kFisCount], lba48 ? &fis[kFisCountExp] : nullptr, r.blocks);
        putAddress(fis, info, r.lba, 0);
    }
    c->ataTransferBytes = static_cast<ULONG>(bytes);
    c->remaining = 0;
    c->step = flushAfter ? SatlStepNextPhase : SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

void buildFlush(AhciSrbExtension* e) {
    SatlContext* c = &e->satl;
    e->commandFis[kFisCommand] = c->device->has(SatlLba48) ? kAtaFlushCacheExt : kAtaFlushCache;
    c->direction = SatlNoData;
    c->protocol = SatlProtocolNonData;
    c->ataTransferBytes = 0;
    c->step = SatlStepCommandBuilt;
}

// WRITE(6/10/12/16): the write, then (when its FUA was dropped) the flush.
SatlResult translateWrite(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    if (c->step != SatlStepNextPhase) return translateReadWrite(e, srb);
    c->handler = readWriteHandler(srb->Cdb[0]);
    buildFlush(e);
    return SatlSendAtaCommand;
}

// ---------------------------------------------------------------- verify

// The next piece of a verify: at most one command's worth from nextLba on.
SatlResult buildVerifyPiece(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, ULONG blocks) {
    SatlContext* c = &e->satl;
    const SatlDeviceInfo* info = c->device;
    UCHAR* fis = e->commandFis;
    const bool lba48 = info->has(SatlLba48);
    const ULONG maxBlocks = lba48 ? kMaxBlocks48 : kMaxBlocks28;
    const ULONG piece = blocks < maxBlocks ? blocks : maxBlocks;
    if (!addressable(info, c->nextLba)) return lbaOutOfRange(c, srb);
    fis[kFisCommand] = lba48 ? kAtaReadVerifyExt : kAtaReadVerify;
    putAddress(fis, info, c->nextLba, 0);
    putCount(&fis[kFisCount], lba48 ? &fis[kFisCountExp] : nullptr, piece);
    c->direction = SatlNoData;
    c->protocol = SatlProtocolNonData;
    c->ataTransferBytes = 0;
    c->remaining = blocks - piece;
    c->nextLba += piece;
    c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

// VERIFY, and the verify phase of WRITE AND VERIFY (handler kept).
SatlResult translateVerify(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, bool afterWrite) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    if (!afterWrite) {
        c->handler = verifyHandler(cdb[0]);
        // The rest of a verify longer than one command.
        if (c->step == SatlStepCommandBuilt && c->remaining != 0) return buildVerifyPiece(e, srb, c->remaining);
        if (c->step != SatlStepNew) return SatlFailed;
    }
    if ((cdb[1] & 0x02) != 0) return invalidField(c, srb);  // BYTCHK: no compare on ATA
    BlockRange r = decodeRange(cdb);
    if (r.highLbaSet) return lbaOutOfRange(c, srb);
    if (r.blocks == 0) return SatlCompleted;
    c->nextLba = r.lba;
    return buildVerifyPiece(e, srb, r.blocks);
}

SatlResult translateWriteAndVerify(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    if (c->step == SatlStepNew) {
        SatlResult r = translateReadWrite(e, srb);
        c->handler = SatlHandlerWriteAndVerify;
        if (r == SatlSendAtaCommand) c->step = SatlStepNextPhase;
        return r;
    }
    if (c->step == SatlStepNextPhase) return translateVerify(e, srb, true);
    return SatlFailed;
}

SatlResult translateSynchronizeCache(AhciSrbExtension* e) {
    SatlContext* c = &e->satl;
    c->handler = SatlHandlerSynchronizeCache;
    buildFlush(e);
    return SatlSendAtaCommand;
}

SatlResult dispatch(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    switch (srb->Cdb[0]) {
        case 0x08:
        case 0x28:
        case 0xA8:
        case 0x88: return translateReadWrite(e, srb);
        case 0x0A:
        case 0x2A:
        case 0xAA:
        case 0x8A: return translateWrite(e, srb);
        case 0x2E:
        case 0xAE:
        case 0x8E: return translateWriteAndVerify(e, srb);
        case 0x2F:
        case 0xAF:
        case 0x8F: return translateVerify(e, srb, false);
        case 0x35:
        case 0x91: return translateSynchronizeCache(e);
        case 0x5E:
        case 0x5F: return checkCondition(c, srb, kSenseIllegalRequest, kAscInvalidOpcode);
        default: {
            bool handled = false;
            SatlResult r = satlTranslateEmulated(e, srb, &handled);
            if (handled) return r;
            r = satlTranslatePassThrough(e, srb, &handled);
            return handled ? r : invalidField(c, srb);
        }
    }
}

// ---------------------------------------------------------------- completion

SatlResult completeMediaCommand(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    SatlContext* c = &e->satl;
    if ((ataStatus & kAtaStatusErr) != 0) {
        satlSetAtaErrorSense(c, srb, ataError);
        if (c->step == SatlStepMediumErrorLba) {
            satlSetMediumErrorLbaSense(c, srb, e->receivedFis != nullptr ? e->receivedFis + kReceivedFisD2hOffset
                                                                         : nullptr);
            c->step = SatlStepFinished;
        }
        return SatlCheckCondition;
    }
    // The verify of a WRITE AND VERIFY, or the flush after a write whose FUA was dropped.
    if (c->step == SatlStepNextPhase) return SatlReissue;
    if (c->remaining != 0) return SatlReissue;
    c->step = SatlStepFinished;
    return SatlCompleted;
}
}  // namespace

const char* satlResultName(ULONG result) {
    switch (result) {
        case SatlSendAtaCommand: return "SendAtaCommand";
        case SatlCompleted: return "Completed";
        case SatlCompletedShort: return "CompletedShort";
        case SatlReissue: return "Reissue";
        case SatlFailed: return "Failed";
        case SatlCheckCondition: return "CheckCondition";
        case SatlInvalid:
        case 8: return "Invalid";
        default: return "unknown";
    }
}

SatlResult satlTranslate(AhciSrbExtension* e, SatlDeviceInfo* deviceInfo, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    // Each phase starts from a clean FIS: fields of an earlier phase's command
    // mean something else, or nothing, to the next one.
    memset(e->commandFis, 0, sizeof e->commandFis);
    e->commandFis[kFisType] = kFisTypeRegisterH2D;
    e->commandFis[kFisFlags] = kFisCommandBit;
    c->senseSet = 0;
    c->device = deviceInfo;
    if (srb->CdbLength == 0 || srb->CdbLength > sizeof srb->Cdb) return invalidField(c, srb);
    if ((srb->Cdb[srb->CdbLength - 1] & 0x04) != 0) return invalidField(c, srb);  // NACA
    if (deviceInfo->state == SatlDeviceFailed) {
        return checkCondition(c, srb, kSenseHardwareError, kAscInternalTargetFailure);
    }
    if (c->step == SatlStepNew) {
        c->remaining = 0;
        c->produced = 0;
    }
    SatlResult result = dispatch(e, srb);
    if (result == SatlCheckCondition && c->senseSet == 0) invalidField(c, srb);
    return result;
}

SatlResult satlComplete(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    SatlContext* c = &e->satl;
    if ((ataStatus & kAtaStatusDf) != 0) {
        if (c->device != nullptr) c->device->state = SatlDeviceFailed;
        return checkCondition(c, srb, kSenseHardwareError, kAscInternalTargetFailure);
    }
    switch (c->handler) {
        case SatlHandlerRead6:
        case SatlHandlerRead10:
        case SatlHandlerRead12:
        case SatlHandlerRead16:
        case SatlHandlerWrite6:
        case SatlHandlerWrite10:
        case SatlHandlerWrite12:
        case SatlHandlerWrite16:
        case SatlHandlerVerify10:
        case SatlHandlerVerify12:
        case SatlHandlerVerify16:
        case SatlHandlerWriteAndVerify:
        case SatlHandlerSynchronizeCache: return completeMediaCommand(e, srb, ataStatus, ataError);
        default:
            if (satlIsEmulatedHandler(c->handler)) return satlCompleteEmulated(e, srb, ataStatus, ataError);
            if (satlIsPassThroughHandler(c->handler)) return satlCompletePassThrough(e, srb, ataStatus, ataError);
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "satlComplete: no completion for handler %u", c->handler);
            return SatlFailed;
    }
}

// ---------------------------------------------------------------- device info

namespace {
bool bit(const UCHAR* id, ULONG w, ULONG b) { return (word(id, w) >> b & 1) != 0; }

// Words per logical sector (words 117-118) the driver can work with: a
// device's claim beyond these bounds is not believed.
constexpr ULONG kMinSectorWords = 256;
constexpr ULONG kMaxSectorWords = 32768;
}  // namespace

void satlUpdateDeviceInfo(SatlDeviceInfo* info, const UCHAR* id) {
    const USHORT kept = static_cast<USHORT>(info->flags & (SatlNcqAllowed | SatlIgnoreFua));
    USHORT flags = kept;
    if (bit(id, 49, 8)) flags |= SatlDmaSupported;
    if (bit(id, 76, 8) && (kept & SatlNcqAllowed) != 0) flags |= SatlNcqInUse | SatlFuaSupported;
    if (bit(id, 83, 10)) flags |= SatlLba48;
    if (bit(id, 82, 0)) flags |= SatlSmartSupported;
    if (bit(id, 0, 7)) flags |= SatlRemovableMedia;
    if (bit(id, 85, 0)) flags |= SatlSmartEnabled;
    if (bit(id, 119, 2)) flags |= SatlWriteUncorrectableSupported;
    if (bit(id, 106, 13)) flags |= SatlMultipleLogicalPerPhysical;
    if (bit(id, 84, 1)) flags |= SatlSelfTestSupported;
    if (word(id, 217) == 1) flags |= SatlNonRotating;
    if (bit(id, 169, 0)) flags |= SatlTrimSupported;
    if (bit(id, 69, 14)) flags |= SatlDeterministicReadAfterTrim;
    if (bit(id, 69, 5)) flags |= SatlZeroesAfterTrim;
    info->flags = flags;
    if ((flags & SatlNcqInUse) != 0) {
        const UCHAR depth = static_cast<UCHAR>((word(id, 75) & 0x1F) + 1);
        if (depth < info->maxQueueDepth) info->maxQueueDepth = depth;
    }
    info->maxDsmBlocks = word(id, 105) != 0 ? word(id, 105) : 1;
    info->sectorSize = 512;
    const USHORT w106 = word(id, 106);
    if ((w106 & 0xC000) == 0x4000 && (w106 & 0x1000) != 0) {
        const ULONG sectorWords = static_cast<ULONG>(word(id, 117)) | static_cast<ULONG>(word(id, 118)) << 16;
        if (sectorWords >= kMinSectorWords && sectorWords <= kMaxSectorWords) {
            info->sectorSize = sectorWords * 2;
        } else {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3,
                      "satlUpdateDeviceInfo: logical sector of %u words not believed, 512 bytes taken", sectorWords);
        }
    }
    info->maxTransferBytes = SatlDeviceInfo::kMaxTransferBytes;
    info->maxMicrocodeBlocks = word(id, 235);
    info->minMicrocodeBlocks = word(id, 234);
}
