#include "raidport/RaidTargetRequests.h"

#include <string.h>

#include "nt/scsi.h"
#include "nt/srbpnp.h"
#include "platform/Pool.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "raidport/Targets.h"
#include "raidport/Trace.h"
#include "transport/IoTrace.h"
#include "volport/VolPort.h"

namespace raidport {

namespace {

// Operation codes this layer reads (SPC, SBC).
constexpr UCHAR kOpTestUnitReady = 0x00;
constexpr UCHAR kOpRequestSense = 0x03;
constexpr UCHAR kOpRead6 = 0x08;
constexpr UCHAR kOpWrite6 = 0x0A;
constexpr UCHAR kOpInquiry = 0x12;
constexpr UCHAR kOpModeSelect6 = 0x15;
constexpr UCHAR kOpModeSense6 = 0x1A;
constexpr UCHAR kOpStartStopUnit = 0x1B;
constexpr UCHAR kOpReadCapacity10 = 0x25;
constexpr UCHAR kOpRead10 = 0x28;
constexpr UCHAR kOpWrite10 = 0x2A;
constexpr UCHAR kOpVerify10 = 0x2F;
constexpr UCHAR kOpSynchronizeCache10 = 0x35;
constexpr UCHAR kOpWriteLong10 = 0x3F;
constexpr UCHAR kOpUnmap = 0x42;
constexpr UCHAR kOpModeSelect10 = 0x55;
constexpr UCHAR kOpModeSense10 = 0x5A;
constexpr UCHAR kOpRead16 = 0x88;
constexpr UCHAR kOpWrite16 = 0x8A;
constexpr UCHAR kOpVerify16 = 0x8F;
constexpr UCHAR kOpServiceActionIn16 = 0x9E;
constexpr UCHAR kOpWriteLong16 = 0x9F;
constexpr UCHAR kOpVerify12 = 0xAF;
constexpr UCHAR kServiceActionReadCapacity16 = 0x10;

constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAscLbaOutOfRange = 0x21;
constexpr UCHAR kAscInvalidFieldInCdb = 0x24;
constexpr UCHAR kSenseMiscompare = 0x0E;
constexpr UCHAR kAscMiscompareDuringVerify = 0x1D;
// VERIFY's BYTCHK field (CDB byte 1 bits 2:1).
constexpr UCHAR kByteCheckEveryBlock = 1;
constexpr UCHAR kByteCheckReserved = 2;
constexpr UCHAR kByteCheckOneBlock = 3;
constexpr ULONG64 kMaxByteCheckBytes = 0x200000;  // the adapter's largest transfer
constexpr ULONG kByteCheckTag = makePoolTag("rpvc");
constexpr UCHAR kAscInvalidFieldInParameters = 0x26;
constexpr UCHAR kAscParameterListLength = 0x1A;
constexpr UCHAR kAscNotReady = 0x04;

constexpr ULONG kBlockBytes = 512;
constexpr ULONG kFixedSenseBytes = 18;
constexpr ULONG kUnmapHeader = 8;
constexpr ULONG kUnmapDescriptor = 16;
constexpr UCHAR kUnmapTimeOut = 60;
constexpr ULONG kDefaultMaxTransfer = 0x20000;
constexpr USHORT kNvCachePerformance = 5;
// Source tags of the per-I/O trace.
constexpr USHORT kTraceSourceHostIo = 48;
constexpr USHORT kTraceSourceUnmap = 65;

// The 16-byte EUI-64 based designator ends in this: an IEEE company
// identifier (the registry's example assignment, kept for this product)
// and a fixed suffix.
constexpr UCHAR kDesignatorTail[8] = {0xAC, 0xDE, 0x48, 0x48, 0x42, 0x58, 0x56, 0x4C};

ULONG64 be(const UCHAR* p, int n) {
    // The CDB's LBA and length fields are read on every request: the usual
    // widths are loaded whole rather than a byte at a time.
    if (n == 8) {
        ULONG64 v;
        memcpy(&v, p, sizeof(v));
        return __builtin_bswap64(v);
    }
    if (n == 4) {
        ULONG v;
        memcpy(&v, p, sizeof(v));
        return __builtin_bswap32(v);
    }
    if (n == 2) {
        USHORT v;
        memcpy(&v, p, sizeof(v));
        return __builtin_bswap16(v);
    }
    ULONG64 v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void putBe(UCHAR* p, ULONG64 v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<UCHAR>(v);
}

ULONG minOf(ULONG a, ULONG b) { return a < b ? a : b; }

UCHAR* dataOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer); }

// What the host may receive: its buffer and the command's allocation length.
ULONG replyRoom(const SCSI_REQUEST_BLOCK* srb, ULONG allocation) {
    return srb->DataBuffer == nullptr ? 0 : minOf(srb->DataTransferLength, allocation);
}

// Copies a built reply, cut to the room the host gave.
void reply(SCSI_REQUEST_BLOCK* srb, const UCHAR* bytes, ULONG length, ULONG room) {
    const ULONG n = minOf(length, room);
    if (n != 0) memcpy(srb->DataBuffer, bytes, n);
    srb->DataTransferLength = n;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD;
}

void illegal(SCSI_REQUEST_BLOCK* srb, UCHAR asc) { setCheckCondition(srb, SCSI_SENSE_ILLEGAL_REQUEST, asc, 0); }

RaidMap* lowMapOf(const RaidDev* dev) {
    return dev != nullptr && dev->volume != nullptr ? dev->volume->lowMap : nullptr;
}

LONG levelOf(const RaidDev* dev) {
    const RaidMap* map = lowMapOf(dev);
    return map != nullptr ? map->level : -1;
}

USHORT nvCacheModeOf(const RaidDev* dev) {
    return dev != nullptr && dev->config != nullptr ? dev->config->cacheMode : 0;
}

// The host's write-back switch, set for the volume by its configuration.
bool hostWriteCacheFixed(const RaidDev* dev) {
    if (dev == nullptr || dev->config == nullptr || (dev->config->flags & CfgRaidDevFlag::HostWriteCache) == 0) {
        return false;
    }
    return dev->engine == nullptr || dev->engine->findNvCachedRaidDev() != dev;
}

// Whether the engine keeps written data back for the volume.
bool engineWriteBack(const RaidDev* dev) {
    if (dev == nullptr) return false;
    if (dev->config != nullptr && (dev->config->flags & CfgRaidDevFlag::WriteBack) != 0) return true;
    return nvCacheModeOf(dev) == kNvCachePerformance;
}

bool trimSupported(const RaidDev* dev) { return dev != nullptr && dev->isTrimSupported() != 0; }

// Blocks read as zeroes after UNMAP only when the trim reaches every block
// that holds the data: each strip of a stripe set, each copy of a mirror.
// Parity layouts keep parity over trimmed blocks, and a cache in front may
// still hold them.
bool zeroesAfterTrim(const RaidDev* dev) {
    if (!trimSupported(dev) || nvCacheModeOf(dev) != 0 || dev->array == nullptr) return false;
    const LONG level = levelOf(dev);
    return (level == 0 || level == 1) && dev->array->allMembersZeroAfterTrim();
}

bool anyMemberPredictsFailure(const RaidDev* dev) {
    const CfgArray* array = dev != nullptr ? dev->array : nullptr;
    if (array == nullptr) return false;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        if (member != nullptr && member->disk != nullptr && (member->disk->flags & DiskFlag::SmartEventTriggered) != 0) {
            return true;
        }
    }
    return false;
}

enum class DataDirection { None, ToHost, FromHost };

// Which way a command moves its data; None for the commands that move none
// here (VERIFY compares nothing on a volume) and for the ones refused anyway
// as unsupported (the 12-byte reads and writes among them).
DataDirection dataDirectionOf(UCHAR op) {
    switch (op) {
    case kOpRead6:
    case kOpRead10:
    case kOpRead16:
    case kOpInquiry:
    case kOpReadCapacity10:
    case kOpServiceActionIn16:
    case kOpModeSense6:
    case kOpModeSense10:
    case kOpRequestSense:
        return DataDirection::ToHost;
    case kOpWrite6:
    case kOpWrite10:
    case kOpWrite16:
    case kOpWriteLong10:
    case kOpWriteLong16:
    case kOpUnmap:
    case kOpModeSelect6:
    case kOpModeSelect10:
        return DataDirection::FromHost;
    default:
        return DataDirection::None;
    }
}

}  // namespace

bool contradictsDataDirection(const SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->CdbLength == 0 || srb->DataTransferLength == 0) {
        return false;  // nothing moves
    }
    // An SRB that names no direction, or both, leaves it to the command.
    const ULONG direction = srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
    switch (dataDirectionOf(srb->Cdb[0])) {
    case DataDirection::ToHost:
        return direction == SRB_FLAGS_DATA_OUT;
    case DataDirection::FromHost:
        return direction == SRB_FLAGS_DATA_IN;
    case DataDirection::None:
        break;
    }
    return false;
}

// ================================================================ sense

void setCheckCondition(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq) {
    UCHAR sense[kFixedSenseBytes] = {};
    sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    sense[2] = key;
    sense[7] = kFixedSenseBytes - 8;
    sense[12] = asc;
    sense[13] = ascq;
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] == kOpRequestSense) {
        reply(srb, sense, kFixedSenseBytes, replyRoom(srb, srb->Cdb[4]));
        return;
    }
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb->SrbStatus = SRB_STATUS_ERROR;
    srb->DataTransferLength = 0;
    if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0) {
        const ULONG n = minOf(srb->SenseInfoBufferLength, kFixedSenseBytes);
        memcpy(srb->SenseInfoBuffer, sense, n);
        srb->SenseInfoBufferLength = static_cast<UCHAR>(n);
        srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
}

// The information field of these senses is never filled, so the VALID bit
// stays clear: a set bit would name LBA 0 as the failing block.
void setHostIoSense(SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq) {
    if (srb->SenseInfoBuffer == nullptr || srb->SenseInfoBufferLength == 0) return;
    UCHAR sense[kFixedSenseBytes] = {};
    sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    sense[2] = key;
    sense[7] = kFixedSenseBytes - 8;
    sense[12] = asc;
    sense[13] = ascq;
    const ULONG n = minOf(srb->SenseInfoBufferLength, kFixedSenseBytes);
    memcpy(srb->SenseInfoBuffer, sense, n);
    srb->SenseInfoBufferLength = static_cast<UCHAR>(n);
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
}

void setSrbFromEngine(SCSI_REQUEST_BLOCK* srb, const QobIoReq* io) {
    if (io->status == kQobStatusSuccess) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
        const UCHAR op = srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? srb->Cdb[0] : 0;
        const bool noData = srb->Function != SRB_FUNCTION_EXECUTE_SCSI || op == kOpStartStopUnit ||
                            op == kOpVerify10 || op == kOpVerify12 || op == kOpVerify16 ||
                            op == kOpSynchronizeCache10;
        if (noData) {
            if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI || op == kOpSynchronizeCache10) srb->DataTransferLength = 0;
        } else {
            srb->DataTransferLength = minOf(srb->DataTransferLength, io->byteCount);
        }
        return;
    }
    // A failure is reported as the engine reports it for every host request.
    srb->ScsiStatus = SCSISTAT_GOOD;
    QobIoReq::setHostSrbResult(srb, io);
}

// ================================================================ answers

void answerStandardInquiry(SCSI_REQUEST_BLOCK* srb, const UCHAR* inquiry) {
    // The additional length stays as the data says: a short allocation cuts
    // the reply, it does not change what the reply describes.
    const ULONG whole = minOf(static_cast<ULONG>(inquiry[4]) + 5, kInquiryBytes);
    reply(srb, inquiry, whole, replyRoom(srb, static_cast<ULONG>(be(srb->Cdb + 3, 2))));
}

void answerCapacity(SCSI_REQUEST_BLOCK* srb, ULONG64 blocks, UCHAR exponent, bool provisioning, bool zeroes) {
    const ULONG64 last = blocks == 0 ? 0 : blocks - 1;
    UCHAR data[32] = {};
    if (srb->Cdb[0] == kOpReadCapacity10) {
        if (srb->DataBuffer == nullptr || srb->DataTransferLength < 8) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            srb->DataTransferLength = 0;
            return;
        }
        putBe(data, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
        putBe(data + 4, kBlockBytes, 4);
        reply(srb, data, 8, 8);
        return;
    }
    if (srb->Cdb[0] != kOpServiceActionIn16 || (srb->Cdb[1] & 0x1F) != kServiceActionReadCapacity16) {
        illegal(srb, srb->Cdb[0] == kOpServiceActionIn16 ? kAscInvalidFieldInCdb : kAscInvalidOpcode);
        return;
    }
    putBe(data, last, 8);
    putBe(data + 8, kBlockBytes, 4);
    data[13] = exponent & 0x0F;
    // Thin provisioning as the block-limits and provisioning pages tell it.
    if (provisioning) data[14] = static_cast<UCHAR>(0x80 | (zeroes ? 0x40 : 0));
    reply(srb, data, sizeof(data), replyRoom(srb, static_cast<ULONG>(be(srb->Cdb + 10, 4))));
}

// ================================================================ HostRequest

HostRequest::HostRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidTarget* owner)
    : RaidportRequest(port, request, owner) {
    // initHostRequest clears the engine's request itself; only the paths
    // that do not reach it clear it here (once per request, not twice).
    srb->SrbStatus = 0;
    if (srb->Function == SRB_FUNCTION_SHUTDOWN) {
        io.initHostRequest(srb, QobIoCmd::Shutdown, 0, 0, 0, &host::completeHostIo, this);
        return;
    }
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        io.init();
        return;
    }
    const UCHAR* cdb = srb->Cdb;
    const RaidQob* engine = owner->volume != nullptr ? owner->volume->engine : nullptr;
    const bool fuaHonoured = engine != nullptr && engineGlobals().FUAEnable != 0;
    const USHORT fua = fuaHonoured && (cdb[1] & 0x08) != 0 ? QobIoFlag::WriteLong : 0;
    switch (cdb[0]) {
    case kOpRead6:
    case kOpWrite6: {
        const ULONG blocks = cdb[4] == 0 ? 256 : cdb[4];
        io.initHostRequest(srb, cdb[0] == kOpRead6 ? QobIoCmd::Read : QobIoCmd::Write,
                           (static_cast<ULONG64>(cdb[1] & 0x1F) << 16) | be(cdb + 2, 2), blocks * kBlockBytes, 0,
                           &host::completeHostIo, this);
        break;
    }
    case kOpRead10:
    case kOpWrite10:
        io.initHostRequest(srb, cdb[0] == kOpRead10 ? QobIoCmd::Read : QobIoCmd::Write, be(cdb + 2, 4),
                           static_cast<ULONG>(be(cdb + 7, 2)) * kBlockBytes, fua, &host::completeHostIo, this);
        break;
    case kOpRead16:
    case kOpWrite16: {
        // Block counts the byte count cannot hold are refused at build time.
        const ULONG64 bytes = be(cdb + 10, 4) * kBlockBytes;
        io.initHostRequest(srb, cdb[0] == kOpRead16 ? QobIoCmd::Read : QobIoCmd::Write, be(cdb + 2, 8),
                           bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(bytes), fua, &host::completeHostIo,
                           this);
        break;
    }
    case kOpVerify10:
        io.initHostRequest(srb, QobIoCmd::Read, be(cdb + 2, 4), static_cast<ULONG>(be(cdb + 7, 2)) * kBlockBytes,
                           QobIoFlag::Verify, &host::completeHostIo, this);
        break;
    case kOpVerify16: {
        const ULONG64 bytes = be(cdb + 10, 4) * kBlockBytes;
        io.initHostRequest(srb, QobIoCmd::Read, be(cdb + 2, 8),
                           bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(bytes), QobIoFlag::Verify,
                           &host::completeHostIo, this);
        break;
    }
    case kOpWriteLong10:
        io.initHostRequest(srb, QobIoCmd::WriteLong, be(cdb + 2, 4), static_cast<ULONG>(be(cdb + 7, 2)),
                           QobIoFlag::WriteLong, &host::completeHostIo, this);
        break;
    case kOpWriteLong16:
        io.initHostRequest(srb, QobIoCmd::WriteLong, be(cdb + 2, 8), static_cast<ULONG>(be(cdb + 12, 2)),
                           QobIoFlag::WriteLong, &host::completeHostIo, this);
        break;
    case kOpStartStopUnit:
        io.initHostRequest(srb, QobIoCmd::StartStopUnit, 0, cdb[4] & 1, 0, &host::completeHostIo, this);
        break;
    default:
        io.init();
        break;
    }
    if (io.command == QobIoCmd::Read || io.command == QobIoCmd::Write || io.command == QobIoCmd::WriteLong) {
        io.setFlatBuffer(srb->DataBuffer, io.byteCount);
    }
}

RaidTarget* HostRequest::raid() const { return static_cast<RaidTarget*>(target); }

BOOLEAN HostRequest::buildIo() {
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return 1;
    const UCHAR op = srb->Cdb[0];
    switch (op) {
    case kOpRead6:
    case kOpWrite6:
    case kOpRead10:
    case kOpWrite10:
    case kOpVerify10:
    case kOpWriteLong10:
    case kOpRead16:
    case kOpWrite16:
    case kOpVerify16:
    case kOpWriteLong16:
        break;
    default:
        return 1;
    }
    const bool writeLong = op == kOpWriteLong10 || op == kOpWriteLong16;
    const bool verify = op == kOpVerify10 || op == kOpVerify16;
    const ULONG64 capacity = raid()->identity.capacity;
    // Counted in 64 bits: a VERIFY(16) or READ(16) of 2^32 - 1 blocks must not wrap.
    ULONG64 blocks;
    if (op == kOpRead16 || op == kOpWrite16 || op == kOpVerify16) {
        blocks = be(srb->Cdb + 10, 4);
    } else if (writeLong) {
        // Even a WRITE LONG that carries no bytes marks the block it names.
        blocks = io.byteCount == 0 ? 1 : (io.byteCount + kBlockBytes - 1) / kBlockBytes;
    } else {
        blocks = io.byteCount / kBlockBytes;
    }
    if (blocks == 0 && !writeLong) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = 0;
        return 0;
    }
    if (io.lba > capacity || blocks > capacity - io.lba) {
        illegal(srb, kAscLbaOutOfRange);
        return 0;
    }
    if ((op == kOpWriteLong10 && srb->Cdb[1] != 0xC0) || (op == kOpWriteLong16 && srb->Cdb[1] != 0xD1)) {
        illegal(srb, kAscInvalidOpcode);
        return 0;
    }
    if (verify) {
        const UCHAR byteCheck = (srb->Cdb[1] >> 1) & 3;
        if (byteCheck == kByteCheckReserved || blocks * kBlockBytes > 0xFFFFFFFFull) {
            // The engine's request counts bytes in 32 bits.
            illegal(srb, kAscInvalidFieldInCdb);
            return 0;
        }
        return byteCheck == 0 ? 1 : prepareByteCheck(byteCheck, blocks);
    }
    // The data moves through the host's buffer: it must hold every byte the
    // command names, and no more than that is ever moved.
    const ULONG64 bytes = writeLong ? io.byteCount : blocks * kBlockBytes;
    if ((bytes != 0 && srb->DataBuffer == nullptr) || bytes > srb->DataTransferLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        srb->DataTransferLength = 0;
        return 0;
    }
    return 1;
}

// A byte check reads the blocks into a buffer of the request's own (the host's buffer holds
// the data to compare with) as a plain read: the verify flag would keep the data from
// coming back.
BOOLEAN HostRequest::prepareByteCheck(UCHAR byteCheck, ULONG64 blocks) {
    const ULONG64 bytes = blocks * kBlockBytes;
    const ULONG64 sent = byteCheck == kByteCheckEveryBlock ? bytes : kBlockBytes;
    if (srb->DataBuffer == nullptr || sent > srb->DataTransferLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        srb->DataTransferLength = 0;
        return 0;
    }
    // One block compared against many could name any range: what is read at once stays
    // within one transfer of this adapter.
    if (bytes > kMaxByteCheckBytes) {
        illegal(srb, kAscInvalidFieldInCdb);
        return 0;
    }
    compareBuffer = static_cast<UCHAR*>(allocatePool(&owner->context->poolOwner, static_cast<size_t>(bytes),
                                                     kByteCheckTag));
    if (compareBuffer == nullptr) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        return 0;
    }
    io.requestFlags = static_cast<USHORT>(io.requestFlags & ~QobIoFlag::Verify);
    io.setFlatBuffer(compareBuffer, static_cast<ULONG>(bytes));
    return 1;
}

void HostRequest::finishByteCheck() {
    if (compareBuffer == nullptr || SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS) return;
    const bool oneBlock = ((srb->Cdb[1] >> 1) & 3) == kByteCheckOneBlock;
    const auto* sent = static_cast<const UCHAR*>(srb->DataBuffer);
    // Every block was read when the engine answers success; the count is the CDB's (the one
    // the buffer was sized by), whatever the engine left in its byte count.
    const ULONG64 blocks = srb->Cdb[0] == kOpVerify16 ? be(srb->Cdb + 10, 4) : be(srb->Cdb + 7, 2);
    const ULONG bytes = static_cast<ULONG>(blocks * kBlockBytes);
    for (ULONG i = 0; i < bytes; ++i) {
        const UCHAR expected = oneBlock ? sent[i % kBlockBytes] : sent[i];
        if (compareBuffer[i] == expected) continue;
        // The offset of the first differing byte from the start of the data the host sent
        // (for one block against each, counted as if that block were repeated).
        srb->SrbStatus = SRB_STATUS_ERROR;
        srb->DataTransferLength = 0;
        setHostIoSense(srb, kSenseMiscompare, kAscMiscompareDuringVerify, 0);
        if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength >= 7) {
            auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
            sense[0] |= 0x80;  // the information field is valid
            sense[3] = static_cast<UCHAR>(i >> 24);
            sense[4] = static_cast<UCHAR>(i >> 16);
            sense[5] = static_cast<UCHAR>(i >> 8);
            sense[6] = static_cast<UCHAR>(i);
        }
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        return;
    }
}

void HostRequest::destroy() {
    if (compareBuffer != nullptr) {
        freePool(&owner->context->poolOwner, compareBuffer);
        compareBuffer = nullptr;
    }
    RaidportRequest::destroy();
}

bool HostRequest::postHostIo() {
    RaidDev* dev = raid()->volume;
    return postToEngine(QobEvent{&IoPathMgr::submitCb, dev != nullptr ? dev->ioPath : nullptr,
                                 reinterpret_cast<ULONG_PTR>(&io)});
}

bool HostRequest::postToEngine(const QobEvent& event) {
    RaidDev* dev = raid()->volume;
    // Only the engine this layer runs takes requests; a volume of no running
    // engine, or without an I/O path, is not ready.
    if (dev == nullptr || dev->ioPath == nullptr || owner->qob == nullptr || dev->engine != owner->qob) {
        RP_TRACE(TRACE_LEVEL_WARNING, "HostRequest::postHostIo %u:%u:%u the volume takes no requests",
                 target->key.path, target->key.target, target->key.lun);
        setCheckCondition(srb, SCSI_SENSE_NOT_READY, kAscNotReady, 0);
        return false;
    }
    // Every request the engine completes is numbered as it goes in, so that
    // its members' lines and its own completion line can be tied together.
    if (transport::ioTraceOn()) {
        transport::traceHostIo(&io, io.command == QobIoCmd::Trim ? kTraceSourceUnmap : kTraceSourceHostIo);
    }
    if (!owner->qob->eventQueue().post(event)) {
        // The engine's queue is full for now: the port layer above tries again.
        srb->SrbStatus = SRB_STATUS_BUSY;
        srb->DataTransferLength = 0;
        return false;
    }
    return true;
}

void HostRequest::postSynchronize() {
    io.initHostRequest(srb, QobIoCmd::Synchronize, 0, 0, 0, &host::completeHostIo, this);
}

BOOLEAN HostRequest::startIo() {
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        return startScsi();
    case SRB_FUNCTION_SHUTDOWN:
        return postHostIo() ? 1 : 0;
    case SRB_FUNCTION_FLUSH:
        postSynchronize();
        return postHostIo() ? 1 : 0;
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        RP_TRACE(TRACE_LEVEL_INFORMATION, "HostRequest::startIo %u:%u:%u reset 0x%x answered", target->key.path,
                 target->key.target, target->key.lun, srb->Function);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    case SRB_FUNCTION_PNP:
        return pnp();
    case SRB_FUNCTION_IO_CONTROL:
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return 0;
    default:
        RP_TRACE(TRACE_LEVEL_WARNING, "HostRequest::startIo function 0x%x", srb->Function);
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
}

BOOLEAN HostRequest::pnp() {
    auto* pnpSrb = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    if (pnpSrb->PnPAction != StorQueryCapabilities || pnpSrb->DataBuffer == nullptr ||
        pnpSrb->DataTransferLength < sizeof(STOR_DEVICE_CAPABILITIES_EX)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return 0;
    }
    auto* caps = static_cast<STOR_DEVICE_CAPABILITIES_EX*>(pnpSrb->DataBuffer);
    caps->Flags &= ~0x7Fu;  // D1, D2, lock, eject, removable, dock, unique id
    caps->Flags |= 0x80u;   // silent install
    if (owner->context->osLevel < 3) {
        caps->Flags &= ~0x300u;
    } else {
        caps->Flags &= ~0x600u;
        caps->Address = (raid()->raidIndex() << 16) | 0x80FFFF;
        RP_TRACE(TRACE_LEVEL_VERBOSE, "HostRequest::pnp %u:%u:%u address 0x%x", target->key.path, target->key.target,
                 target->key.lun, caps->Address);
    }
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return 0;
}

BOOLEAN HostRequest::startScsi() {
    switch (srb->Cdb[0]) {
    case kOpRequestSense:
        return requestSense();
    case kOpRead6:
    case kOpWrite6:
    case kOpRead10:
    case kOpWrite10:
    case kOpVerify10:
    case kOpWriteLong10:
    case kOpRead16:
    case kOpWrite16:
    case kOpVerify16:
    case kOpWriteLong16:
    case kOpStartStopUnit:
        return postHostIo() ? 1 : 0;
    case kOpModeSelect6:
    case kOpModeSelect10:
        return modeSelect();
    case kOpModeSense6:
    case kOpModeSense10:
        return modeSense();
    case kOpTestUnitReady:
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = 0;
        return 0;
    case kOpSynchronizeCache10:
        postSynchronize();
        return postHostIo() ? 1 : 0;
    case kOpUnmap:
        return unmap();
    default:
        RP_TRACE(TRACE_LEVEL_INFORMATION, "HostRequest::startIo %u:%u:%u operation 0x%x refused", target->key.path,
                 target->key.target, target->key.lun, srb->Cdb[0]);
        illegal(srb, kAscInvalidOpcode);
        return 0;
    }
}

BOOLEAN HostRequest::requestSense() {
    UCHAR sense[kFixedSenseBytes] = {};
    const bool predicted = anyMemberPredictsFailure(raid()->volume);
    const UCHAR asc = predicted ? 0x5D : 0, ascq = predicted ? 0x10 : 0;
    ULONG length;
    if ((srb->Cdb[1] & 1) != 0) {
        sense[0] = 0x72;  // descriptor format, no descriptors
        sense[1] = SCSI_SENSE_NO_SENSE;
        sense[2] = asc;
        sense[3] = ascq;
        length = 8;
    } else {
        sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
        sense[2] = SCSI_SENSE_NO_SENSE;
        sense[7] = kFixedSenseBytes - 8;
        sense[12] = asc;
        sense[13] = ascq;
        length = kFixedSenseBytes;
    }
    reply(srb, sense, length, replyRoom(srb, srb->Cdb[4]));
    return 0;
}

BOOLEAN HostRequest::unmap() {
    const ULONG listLength = static_cast<ULONG>(be(srb->Cdb + 7, 2));
    if (listLength == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = 0;
        return 0;
    }
    if (!trimSupported(raid()->volume)) {
        illegal(srb, kAscInvalidOpcode);
        return 0;
    }
    if ((srb->Cdb[1] & 0x01) != 0) {
        // ANCHOR: the provisioning page offers no anchored state.
        illegal(srb, kAscInvalidFieldInCdb);
        return 0;
    }
    // Only what the host really handed over counts: the list length it
    // names, the buffer it gave, and the descriptor length inside.
    const ULONG usable = replyRoom(srb, listLength);
    if (usable < kUnmapHeader) {
        illegal(srb, kAscParameterListLength);
        return 0;
    }
    const UCHAR* list = dataOf(srb);
    ULONG count = static_cast<ULONG>(be(list + 2, 2)) / kUnmapDescriptor;
    const ULONG fits = (usable - kUnmapHeader) / kUnmapDescriptor;
    if (count > fits) count = fits;
    // The limits the block-limits page states are the ones enforced.
    const ULONG limit = raid()->unmapDescriptorLimit();
    if (count > limit) {
        illegal(srb, kAscInvalidFieldInParameters);
        return 0;
    }
    // Every range must lie inside the volume: past its end lie another
    // volume's blocks and the array's metadata.
    const ULONG64 capacity = raid()->identity.capacity;
    ULONG64 total = 0;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* d = list + kUnmapHeader + i * kUnmapDescriptor;
        const ULONG64 lba = be(d, 8);
        const ULONG64 blocks = be(d + 8, 4);
        if (lba > capacity || blocks > capacity - lba) {
            illegal(srb, kAscLbaOutOfRange);
            return 0;
        }
        total += blocks;
    }
    if (total > static_cast<ULONG64>(limit) * 0xFFFF) {
        illegal(srb, kAscInvalidFieldInParameters);
        return 0;
    }
    if (count == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = 0;
        return 0;
    }
    io.initHostRequest(srb, QobIoCmd::Trim, 0, kUnmapHeader + count * kUnmapDescriptor, 0, &host::completeHostIo,
                       this);
    io.timeOut = kUnmapTimeOut;
    io.setFlatBuffer(srb->DataBuffer, io.byteCount);
    return postHostIo() ? 1 : 0;
}

BOOLEAN HostRequest::modeSelect() {
    const bool six = srb->Cdb[0] == kOpModeSelect6;
    const ULONG listLength = six ? srb->Cdb[4] : static_cast<ULONG>(be(srb->Cdb + 7, 2));
    if (listLength == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = 0;
        return 0;
    }
    const ULONG usable = replyRoom(srb, listLength);
    const ULONG header = six ? 4 : 8;
    if (usable < header) {
        illegal(srb, kAscParameterListLength);
        return 0;
    }
    const UCHAR* data = dataOf(srb);
    const ULONG descriptors = six ? data[3] : static_cast<ULONG>(be(data + 6, 2));
    const ULONG page = header + descriptors;
    // The page must lie inside what the host sent, with its two-byte head.
    if (page > usable || usable - page < 2) {
        illegal(srb, kAscParameterListLength);
        return 0;
    }
    const UCHAR* p = data + page;
    const ULONG left = usable - page;
    switch (p[0] & 0x3F) {
    case 0x08: {
        if (left < 20) {
            illegal(srb, kAscParameterListLength);
            return 0;
        }
        if (p[1] != 18) {
            illegal(srb, kAscInvalidFieldInParameters);
            return 0;
        }
        const bool enable = (p[2] & 0x04) != 0;
        RaidDev* dev = raid()->volume;
        const bool fixed = hostWriteCacheFixed(dev);
        const bool engineOn = engineWriteBack(dev);
        // A cache the volume keeps on whatever the host says cannot be
        // turned off: the host must not be told it was.
        if (!enable && (fixed || engineOn)) {
            illegal(srb, kAscInvalidFieldInParameters);
            return 0;
        }
        RP_TRACE(TRACE_LEVEL_INFORMATION, "HostRequest::modeSelect %u:%u:%u write cache %s", target->key.path,
                 target->key.target, target->key.lun, enable ? "Enable" : "Disable");
        if (fixed) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->ScsiStatus = SCSISTAT_GOOD;
            srb->DataTransferLength = 0;
            return 0;
        }
        // The members' write caches are the engine's to set: the request
        // carries the bit in its status field to the worker, which completes
        // it once the array's metadata holds the setting.
        io.initHostRequest(srb, srb->Cdb[0], 0, 0, 0, &host::completeHostIo, this);
        io.status = enable ? 1 : 0;
        return postToEngine(QobEvent{&RaidDev::modeSelectWriteCache, dev, reinterpret_cast<ULONG_PTR>(&io)}) ? 1 : 0;
    }
    case 0x1C:
        if (left < 12) {
            illegal(srb, kAscParameterListLength);
            return 0;
        }
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
        srb->DataTransferLength = 0;
        return 0;
    default:
        illegal(srb, kAscInvalidFieldInParameters);
        return 0;
    }
}

BOOLEAN HostRequest::modeSense() {
    const bool six = srb->Cdb[0] == kOpModeSense6;
    const UCHAR page = srb->Cdb[2] & 0x3F;
    const UCHAR control = srb->Cdb[2] >> 6;
    const UCHAR subpage = srb->Cdb[3];
    const bool known = (page == 0x08 || page == 0x1C) ? subpage == 0
                       : page == 0x3F                ? (subpage == 0 || subpage == 0xFF)
                       : page == 0x00                ? (control == 0 && subpage == 0)
                                                     : false;
    if (!known) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "HostRequest::modeSense %u:%u:%u page 0x%x/0x%x control %u refused",
                 target->key.path, target->key.target, target->key.lun, page, subpage, control);
        illegal(srb, kAscInvalidFieldInCdb);
        return 0;
    }
    RaidDev* dev = raid()->volume;
    const bool fixed = hostWriteCacheFixed(dev);
    const bool current = fixed || engineWriteBack(dev) || (dev != nullptr && dev->configuredWriteCache());
    const bool changeable = !fixed && !engineWriteBack(dev);
    const ULONG header = six ? 4 : 8;
    UCHAR data[8 + 20 + 12] = {};
    ULONG length = header;
    if (page == 0x08 || page == 0x3F) {
        UCHAR* c = data + length;
        c[0] = 0x88;
        c[1] = 18;
        const bool wce = control == 1 ? changeable : current;
        if (wce) c[2] |= 0x04;
        length += 20;
    }
    if (page == 0x1C || page == 0x3F) {
        UCHAR* e = data + length;
        e[0] = 0x1C;
        e[1] = 10;
        if (control != 1) e[3] = 6;  // MRIE: reported on REQUEST SENSE
        length += 12;
    }
    if (six) {
        data[0] = static_cast<UCHAR>(length - 1);
    } else {
        putBe(data, length - 2, 2);
    }
    const ULONG allocation = six ? srb->Cdb[4] : static_cast<ULONG>(be(srb->Cdb + 7, 2));
    reply(srb, data, length, replyRoom(srb, allocation));
    return 0;
}

// ================================================================ INQUIRY

BOOLEAN HostInquiryRequest::buildIo() {
    RaidTarget* t = raid();
    const UCHAR* cdb = srb->Cdb;
    const ULONG allocation = static_cast<ULONG>(be(cdb + 3, 2));
    const ULONG room = replyRoom(srb, allocation);
    if ((cdb[1] & 1) == 0) {
        if (cdb[2] != 0) {
            illegal(srb, kAscInvalidFieldInCdb);
            return 0;
        }
        answerStandardInquiry(srb, t->inquiry);
        volport::VolPort* vp = volport::VolPort::fromLower(owner);
        vp->setDeviceQueueDepth(t->key.path, t->key.target, t->key.lun, t->queueDepth);
        t->reportUnitAttributes();
        return 0;
    }
    RaidDev* dev = t->volume;
    UCHAR page[64] = {};
    page[1] = cdb[2];
    ULONG length;
    switch (cdb[2]) {
    case 0x00: {
        static constexpr UCHAR pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
        memcpy(page + 4, pages, sizeof(pages));
        length = 4 + sizeof(pages);
        break;
    }
    case 0x80: {
        ULONG n = 0;
        while (n < sizeof(t->identity.serial) && n < 40 && t->identity.serial[n] != '\0') ++n;
        memcpy(page + 4, t->identity.serial, n);
        length = 4 + n;
        break;
    }
    case 0x83:
        page[4] = 0x01;  // binary
        page[5] = 0x02;  // logical unit, EUI-64 based
        page[7] = 16;
        memcpy(page + 8, t->unitId, kUnitIdentifierBytes);
        memcpy(page + 16, kDesignatorTail, sizeof(kDesignatorTail));
        length = 24;
        break;
    case 0xB0: {
        length = 64;
        const ULONG maxBytes = dev != nullptr ? dev->getMaxTransferBytes() : kDefaultMaxTransfer;
        putBe(page + 8, maxBytes / kBlockBytes, 4);
        if (trimSupported(dev)) {
            const ULONG m = t->unmapDescriptorLimit();
            putBe(page + 20, static_cast<ULONG64>(m) * 0xFFFF, 4);
            putBe(page + 24, m, 4);
        }
        break;
    }
    case 0xB1:
        length = 64;
        putBe(page + 4, t->rotationRate(), 2);
        break;
    case 0xB2:
        length = 8;
        if (trimSupported(dev)) {
            page[5] = 0x80;
            if (zeroesAfterTrim(dev)) page[5] |= 0x04;
            page[6] = 0x02;  // thin provisioned
        }
        break;
    default:
        illegal(srb, kAscInvalidFieldInCdb);
        return 0;
    }
    putBe(page + 2, length - 4, 2);
    reply(srb, page, length, room);
    return 0;
}

// ================================================================ READ CAPACITY

namespace {
// Logical blocks per physical block as READ CAPACITY(16) tells it: the
// power of two the identity's physical sector size is of its logical one
// (0 when the physical size is not larger).
UCHAR physicalBlockExponent(const DeviceIdentity& identity) {
    const ULONG logical = identity.logicalBlockSize != 0 ? identity.logicalBlockSize : kBlockBytes;
    ULONG ratio = identity.blockSize2 / logical;
    UCHAR exponent = 0;
    while (ratio > 1 && exponent < 0x0F) {
        ratio >>= 1;
        ++exponent;
    }
    return exponent;
}
}  // namespace

BOOLEAN HostCapacityRequest::buildIo() {
    RaidTarget* t = raid();
    answerCapacity(srb, t->identity.capacity, physicalBlockExponent(t->identity), trimSupported(t->volume),
                   zeroesAfterTrim(t->volume));
    return 0;
}

}  // namespace raidport

// ================================================================ the engine's completion

void host::completeHostIo(void* context, QobIoReq* io) {
    auto* request = static_cast<raidport::HostRequest*>(context);
    SCSI_REQUEST_BLOCK* srb = request->srb;
    if (io->status != kQobStatusSuccess) {
        RP_TRACE(TRACE_LEVEL_WARNING, "host::completeHostIo %u:%u:%u op 0x%x status %u detail 0x%x", srb->PathId,
                 srb->TargetId, srb->Lun, srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? srb->Cdb[0] : srb->Function,
                 io->status, io->detail);
    }
    raidport::setSrbFromEngine(srb, io);
    request->finishByteCheck();
    transport::traceHostCompletion(io, srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? srb->Cdb[0] : 0);
    request->destroy();
}
