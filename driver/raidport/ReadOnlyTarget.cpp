/*
 * Sorts the SCSI commands sent to a write-protected disk into those the disk serves and those
 * answered from memory. isPassThrough returns true for the first kind; for the second,
 * buildRequest makes the object whose buildIo fills in the answer. Both share changesTheDisk and
 * readRange so that their verdicts agree. buildIo relies on that sorting: it takes an in-range
 * read for a read of the shadow sector and does not look at shadowFull again. The target holds the
 * shared state, a capacity fixed at construction and a 512-byte shadow of LBA 0.
 */
#include "raidport/ReadOnlyTarget.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "raid/metadata/Mpb.h"
#include "raidport/TargetDevice.h"

namespace raidport {

namespace {

constexpr UCHAR kSenseDataProtect = 0x07;
constexpr UCHAR kAscWriteProtected = 0x27;
constexpr UCHAR kAscLbaOutOfRange = 0x21;
constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAtaPassThrough12 = 0xA1;
constexpr UCHAR kAtaPassThrough16 = 0x85;

// Big-endian, the byte order of SCSI command blocks: bytes 00 01 00 give 256. With n above 8 the
// leading bytes would be shifted out.
ULONG64 be(const UCHAR* p, int n) {
    ULONG64 v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
// Fills from the last byte backwards, so a value too wide for n bytes silently loses its high
// part; callers clamp first where that can happen.
void putBe(UCHAR* p, ULONG64 v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<UCHAR>(v);
}

// Every command that changes the medium or the device's settings.
bool changesTheDisk(const SCSI_REQUEST_BLOCK* srb) {
    switch (srb->Cdb[0]) {
    case SCSIOP_WRITE6: case SCSIOP_WRITE: case SCSIOP_WRITE12: case SCSIOP_WRITE16:
    case 0x2E: case 0xAE: case 0x8E:   // WRITE AND VERIFY (10/12/16)
    case 0x41: case 0x93:              // WRITE SAME (10/16)
    case 0x42:                         // UNMAP
    case SCSIOP_WRITE_LONG:            // WRITE LONG (10); (16) is a SERVICE ACTION OUT
    case SCSIOP_SERVICE_ACTION_OUT16:
    case 0x89: case 0x8B: case 0x9A: case 0x9C:  // COMPARE AND WRITE, ORWRITE, WRITE STREAM, WRITE ATOMIC
    case 0x04: case 0x48:              // FORMAT UNIT, SANITIZE
    case 0x3B:                         // WRITE BUFFER (microcode download among its modes)
    case SCSIOP_MODE_SELECT: case SCSIOP_MODE_SELECT10:
    case 0xB5:                         // SECURITY PROTOCOL OUT
        return true;
    case kAtaPassThrough12:
    case kAtaPassThrough16: {
        // Only a transfer from the device is a read; non-data and outbound
        // commands may write, erase or reconfigure the disk.
        const UCHAR flags = srb->Cdb[2];
        const bool fromDevice = (flags & 0x08) != 0;
        const bool transfers = (flags & 0x03) != 0;
        // The protocol is bits 1 to 4 of byte 1. With byte 1 at 0x08 and byte 2 at 0x0E, the
        // protocol is 4 (PIO data-in), the direction bit is set and the length field is 2, so the
        // command counts as a read. With byte 2 at 0 it counts as a change.
        const UCHAR protocol = (srb->Cdb[1] >> 1) & 0x0F;
        const bool dataIn = protocol == 4 || protocol == 6 || protocol == 10 || protocol == 12;
        return !(fromDevice && transfers && dataIn);
    }
    // Opcodes not listed are left to the disk, so refusing a further command starts with a case
    // here.
    default:
        return false;
    }
}

// VERIFY has isRead false: it must stay within the capacity but returns no data, so the shadow
// cannot answer it.
struct Range {
    bool isRead;
    ULONG64 lba;
    ULONG64 blocks;
};

bool readRange(const SCSI_REQUEST_BLOCK* srb, Range* r) {
    const UCHAR* c = srb->Cdb;
    switch (c[0]) {
    case SCSIOP_READ6:
        // READ(6) has a 21-bit address, and its block count of 0 means 256. In the longer forms 0
        // means no blocks, so their counts are used unchanged.
        r->lba = be(c + 1, 3) & 0x1FFFFF;
        r->blocks = c[4] == 0 ? 256 : c[4];
        break;
    case SCSIOP_READ:
    case SCSIOP_VERIFY:
        r->lba = be(c + 2, 4);
        r->blocks = be(c + 7, 2);
        break;
    case SCSIOP_READ12:
    case SCSIOP_VERIFY12:
        r->lba = be(c + 2, 4);
        r->blocks = be(c + 6, 4);
        break;
    case SCSIOP_READ16:
    case SCSIOP_VERIFY16:
        r->lba = be(c + 2, 8);
        r->blocks = be(c + 10, 4);
        break;
    default:
        return false;
    }
    r->isRead = c[0] != SCSIOP_VERIFY && c[0] != SCSIOP_VERIFY12 && c[0] != SCSIOP_VERIFY16;
    return true;
}

// The length test ties the match to 512-byte sectors, the size of the shadow. With 4096-byte
// sectors a one-block write does not match and is refused like other writes.
bool isSectorZeroOfOneBlock(const SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* c = srb->Cdb;
    switch (c[0]) {
    case SCSIOP_READ6: case SCSIOP_WRITE6:
        return (be(c + 1, 3) & 0x1FFFFF) == 0 && c[4] == 1 && srb->DataTransferLength == 512;
    case SCSIOP_READ: case SCSIOP_WRITE:
        return be(c + 2, 4) == 0 && be(c + 7, 2) == 1 && srb->DataTransferLength == 512;
    case SCSIOP_READ16: case SCSIOP_WRITE16:
        return be(c + 2, 8) == 0 && be(c + 10, 4) == 1 && srb->DataTransferLength == 512;
    default:
        return false;
    }
}

// Keep in step with the write opcodes in isSectorZeroOfOneBlock; buildIo needs both to match
// before it fills the shadow.
bool isWriteOpcode(UCHAR op) {
    return op == SCSIOP_WRITE6 || op == SCSIOP_WRITE || op == SCSIOP_WRITE16;
}

}  // namespace

ULONG64 ReadOnlyPassthroughTarget::reducedBlocks(ULONG64 blocks, ULONG blockSize) {
    // The whole metadata image by the format's own size rule, and the sector
    // the migration checkpoint takes in front of it.
    const ULONG64 sector = blockSize != 0 ? blockSize : 512;
    // Rounds the metadata up to whole sectors, then adds one for the checkpoint. For instance, a
    // bound of 1025 bytes with 512-byte sectors would give 3 + 1 = 4.
    const ULONG64 reserve = (kMpbBound + sector - 1) / sector + 1;
    return blocks > reserve ? blocks - reserve : 0;
}

ReadOnlyPassthroughTarget::ReadOnlyPassthroughTarget(Raidport* port, UnitAddressKey address, ULONG64 blocks,
                                                     ULONG sectorSize, TargetDevice* device)
    : PassthroughTarget(port, address, device), capacityBlocks(reducedBlocks(blocks, sectorSize)), blockSize(sectorSize),
      shadowFull(0), shadow() {}

bool ReadOnlyPassthroughTarget::isPassThrough(SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        return true;
    }
    const UCHAR op = srb->Cdb[0];
    if (changesTheDisk(srb) || op == SCSIOP_MODE_SENSE || op == SCSIOP_MODE_SENSE10 ||
        op == SCSIOP_READ_CAPACITY || op == SCSIOP_READ_CAPACITY16) {
        return false;
    }
    Range r;
    if (readRange(srb, &r)) {
        // The second test catches wraparound: a READ(16) of one block at the highest 64-bit
        // address sums to 0 and would pass the first.
        if (r.lba + r.blocks > capacityBlocks || r.lba + r.blocks < r.lba) {
            return false;  // answered out of range here
        }
        // Until a write has filled the shadow, sector 0 is read from the disk itself.
        if (r.isRead && shadowFull != 0 && isSectorZeroOfOneBlock(srb)) {
            return false;
        }
    }
    return true;
}

// Constructed in place in the caller's area, which must be large enough for a
// ReadOnlySectorRequest.
RaidportRequest* ReadOnlyPassthroughTarget::buildRequest(SCSI_REQUEST_BLOCK* srb, void* area) {
    return new (area) ReadOnlySectorRequest(owner, srb, this);
}

// Every path returns 0, with the outcome already recorded through SrbStatus or setSense.
BOOLEAN ReadOnlySectorRequest::buildIo() {
    ReadOnlyPassthroughTarget* t = readOnly;
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return 0;
    }
    auto* data = static_cast<UCHAR*>(srb->DataBuffer);
    const UCHAR op = srb->Cdb[0];
    // Must precede the changesTheDisk test, which would refuse this write too. Without a data
    // buffer the write falls through to that refusal.
    if (isWriteOpcode(op) && isSectorZeroOfOneBlock(srb) && data != nullptr) {
        memcpy(t->shadow, data, sizeof(t->shadow));
        t->shadowFull = 1;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    }
    if (changesTheDisk(srb)) {
        srb->DataTransferLength = 0;
        owner->setSense(srb, kSenseDataProtect, kAscWriteProtected, 0);
        return 0;
    }
    Range r;
    if (readRange(srb, &r)) {
        if (r.lba + r.blocks > t->capacityBlocks || r.lba + r.blocks < r.lba) {
            srb->DataTransferLength = 0;
            owner->setSense(srb, SCSI_SENSE_ILLEGAL_REQUEST, kAscLbaOutOfRange, 0);
            return 0;
        }
        if (data == nullptr || srb->DataTransferLength < sizeof(t->shadow)) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        memcpy(data, t->shadow, sizeof(t->shadow));
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    }
    const ULONG length = srb->DataTransferLength;
    if (data == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return 0;
    }
    switch (op) {
    case SCSIOP_MODE_SENSE: {
        const ULONG allocation = srb->Cdb[4];
        if (allocation < 4 || length < 4) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        // The first byte counts the bytes after itself, hence 3 for a four-byte header.
        const UCHAR header[4] = {3, 0, 0x80, 0};  // no pages; WP set
        memcpy(data, header, 4);
        srb->DataTransferLength = 4;
        break;
    }
    case SCSIOP_MODE_SENSE10: {
        const ULONG allocation = static_cast<ULONG>(be(srb->Cdb + 7, 2));
        if (allocation < 8 || length < 8) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        // Here the length field takes two bytes and excludes them, hence 6; the write-protect bit
        // moves to byte 3.
        const UCHAR header[8] = {0, 6, 0, 0x80, 0, 0, 0, 0};
        memcpy(data, header, 8);
        srb->DataTransferLength = 8;
        break;
    }
    case SCSIOP_READ_CAPACITY: {
        if (length < 8) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return 0;
        }
        // The reply carries the last block's address, not the count: 1000 blocks give 999. An
        // address beyond 32 bits is reported as 0xFFFFFFFF, which tells the host to ask with READ
        // CAPACITY(16).
        const ULONG64 last = t->capacityBlocks != 0 ? t->capacityBlocks - 1 : 0;
        putBe(data, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
        putBe(data + 4, t->blockSize, 4);
        srb->DataTransferLength = 8;
        break;
    }
    case SCSIOP_READ_CAPACITY16: {
        // The opcode is shared by several service actions, told apart by the low five bits of byte
        // 1; only 0x10 is READ CAPACITY(16).
        if ((srb->Cdb[1] & 0x1F) != 0x10) {
            owner->setSense(srb, SCSI_SENSE_ILLEGAL_REQUEST, kAscInvalidOpcode, 0);
            return 0;
        }
        UCHAR reply[32] = {};
        putBe(reply, t->capacityBlocks != 0 ? t->capacityBlocks - 1 : 0, 8);
        putBe(reply + 8, t->blockSize, 4);
        const ULONG allocation = static_cast<ULONG>(be(srb->Cdb + 10, 4));
        // A short allocation or buffer truncates the reply instead of failing it. The bytes after
        // the block size stay zero, so no provisioning or protection features are announced.
        ULONG n = allocation < length ? allocation : length;
        n = n < sizeof(reply) ? n : sizeof(reply);
        memcpy(data, reply, n);
        srb->DataTransferLength = n;
        break;
    }
    default:
        srb->SrbStatus = SRB_STATUS_ERROR;
        return 0;
    }
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return 0;
}

}  // namespace raidport

namespace raidport {
const DeviceIdentity* ReadOnlyPassthroughTarget::deviceIdentity() const {
    return device != nullptr ? device->identity() : nullptr;
}
}  // namespace raidport
