// SCSI status and sense data of the translation: fixed format, or descriptor
// format when the control mode page asks for it.
#include <string.h>

#include "ahci/AhciSrbExtension.h"
#include "ahci/satl/Satl.h"
#include "nt/scsi.h"

namespace {
constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseMediumError = 0x03;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kSenseUnitAttention = 0x06;
constexpr UCHAR kSenseDataProtect = 0x07;
constexpr UCHAR kSenseAbortedCommand = 0x0B;

constexpr ULONG kFixedSenseBytes = 18;
constexpr ULONG kDescriptorHeaderBytes = 8;
constexpr ULONG kMaxDescriptorSenseBytes = 32;

// These read, write and write-and-verify opcodes, in their 6 to 16 byte forms, are the ones whose
// descriptor sense carries a lone information descriptor.
bool isReadWriteFamily(UCHAR opcode) {
    switch (opcode) {
        case 0x08:
        case 0x0A:
        case 0x28:
        case 0x2A:
        case 0x2E:
        case 0x88:
        case 0x8A:
        case 0x8E:
        case 0xA8:
        case 0xAA:
        case 0xAE: return true;
        default: return false;
    }
}

// Fills 12 bytes at p, so the caller must have that much room left. The value goes out big-endian:
// 0x12345678 leaves p[4] to p[7] zero and puts 12 34 56 78 in p[8] to p[11].
void putInformationDescriptor(UCHAR* p, ULONG64 information) {
    p[0] = 0x00;
    p[1] = 0x0A;
    p[2] = 0x80;  // VALID
    p[3] = 0x00;
    for (int i = 0; i < 8; ++i) p[4 + i] = static_cast<UCHAR>(information >> (56 - 8 * i));
}

// The descriptor-format sense of a command: header, then the command's descriptors.
ULONG buildDescriptorSense(UCHAR* s, UCHAR opcode, UCHAR key, UCHAR asc, UCHAR ascq, ULONG64 information) {
    // Clears the full 32 bytes whatever the opcode, so s must be that large; the branches below
    // rely on it for the bytes they skip.
    memset(s, 0, kMaxDescriptorSenseBytes);
    s[0] = 0x72;
    s[1] = key;
    s[2] = asc;
    s[3] = ascq;
    ULONG total = kDescriptorHeaderBytes;
    // The longest layout, and the one that sets kMaxDescriptorSenseBytes: 8 header bytes, a
    // 12-byte command-specific descriptor filled with ones, and a 12-byte information descriptor.
    if (opcode == 0x07) {  // REASSIGN BLOCKS
        UCHAR* d = s + total;
        d[0] = 0x01;
        d[1] = 0x0A;
        memset(d + 4, 0xFF, 8);
        putInformationDescriptor(d + 12, information);
        total = 32;
    } else if (isReadWriteFamily(opcode)) {
        putInformationDescriptor(s + total, information);
        total = 20;
    } else if (opcode == 0x3F || opcode == 0x9F) {  // WRITE LONG
        UCHAR* d = s + total;
        d[0] = 0x05;
        d[1] = 0x02;
        d[3] = 0x20;  // ILI
        putInformationDescriptor(d + 4, information);
        total = 24;
    } else if (opcode == 0x85 || opcode == 0xA1) {  // ATA PASS-THROUGH: ATA status return
        // Only the type and length are written; the ATA register bytes of this 14-byte descriptor
        // stay zero.
        s[total] = 0x09;
        s[total + 1] = 0x0C;
        total = 22;
    }
    // Additional length excludes the header: 20 bytes in total give 12, and an opcode without
    // descriptors gives 0.
    s[7] = static_cast<UCHAR>(total - kDescriptorHeaderBytes);
    return total;
}

// Cuts the sense to the caller's buffer: 18 bytes into a 16-byte buffer lose the last two. Without
// a buffer nothing is copied, yet the callers have already set the status and senseSet.
void copySense(SCSI_REQUEST_BLOCK* srb, const UCHAR* sense, ULONG length) {
    if (srb->SenseInfoBuffer == nullptr || srb->SenseInfoBufferLength == 0) return;
    const ULONG n = length < srb->SenseInfoBufferLength ? length : srb->SenseInfoBufferLength;
    memcpy(srb->SenseInfoBuffer, sense, n);
}
}  // namespace

void satlSetSense(SatlContext* c, SCSI_REQUEST_BLOCK* srb, UCHAR scsiStatus, UCHAR key, UCHAR asc, UCHAR ascq) {
    srb->ScsiStatus = scsiStatus;
    c->senseSet = 1;
    UCHAR sense[kMaxDescriptorSenseBytes] = {};
    ULONG length;
    // With no device attached there is no mode setting to consult, so the fixed format is used.
    if (c->device != nullptr && c->device->descriptorSense != 0) {
        length = buildDescriptorSense(sense, srb->Cdb[0], key, asc, ascq, 0);
    } else {
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = 0x0A;
        sense[12] = asc;
        sense[13] = ascq;
        length = kFixedSenseBytes;
    }
    copySense(srb, sense, length);
}

// Several error bits can be set at once and the first match in this chain decides: IDNF together
// with UNC reports illegal request 21h and leaves the step alone. With no known bit the result is
// a plain ABORTED COMMAND.
void satlSetAtaErrorSense(SatlContext* c, SCSI_REQUEST_BLOCK* srb, UCHAR error) {
    UCHAR key = kSenseAbortedCommand;
    UCHAR asc = 0;
    UCHAR ascq = 0;
    if ((error & kAtaErrorNm) != 0) {
        key = kSenseNotReady;
        asc = 0x3A;
    } else if ((error & kAtaErrorMc) != 0) {
        key = kSenseUnitAttention;
        asc = 0x28;
    } else if ((error & kAtaErrorMcr) != 0) {
        key = kSenseUnitAttention;
        asc = 0x5A;
        ascq = 0x01;
    } else if ((error & kAtaErrorIdnf) != 0) {
        key = kSenseIllegalRequest;
        asc = 0x21;
    } else if ((error & kAtaErrorUnc) != 0) {
        // The same bit means different things by direction: on data-out it is reported as write
        // protected, otherwise as an unrecovered read error.
        if (c->direction == SatlDataOut) {
            key = kSenseDataProtect;
            asc = 0x27;
        } else {
            key = kSenseMediumError;
            asc = 0x11;
            // The sense set below has no LBA yet; satlSetMediumErrorLbaSense replaces it once a
            // FIS supplies one.
            c->step = SatlStepMediumErrorLba;
        }
    } else if ((error & kAtaErrorIcrc) != 0) {
        asc = 0x47;
        ascq = 0x03;
    }
    satlSetSense(c, srb, SCSISTAT_CHECK_CONDITION, key, asc, ascq);
}

// Builds its own sense instead of calling satlSetSense, which passes 0 as information and picks
// descriptors by opcode. Here the information descriptor is present for every opcode.
void satlSetMediumErrorLbaSense(SatlContext* c, SCSI_REQUEST_BLOCK* srb, const UCHAR* d2h) {
    if (d2h == nullptr) return;  // the plain MEDIUM ERROR stands
    const ULONG64 lba = static_cast<ULONG64>(d2h[kFisLba0]) | static_cast<ULONG64>(d2h[kFisLba1]) << 8 |
                        static_cast<ULONG64>(d2h[kFisLba2]) << 16 | static_cast<ULONG64>(d2h[kFisLba3]) << 24 |
                        static_cast<ULONG64>(d2h[kFisLba4]) << 32 | static_cast<ULONG64>(d2h[kFisLba5]) << 40;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    c->senseSet = 1;
    UCHAR sense[kMaxDescriptorSenseBytes] = {};
    ULONG length;
    if (c->device != nullptr && c->device->descriptorSense != 0) {
        sense[0] = 0x72;
        sense[1] = kSenseMediumError;
        sense[2] = 0x11;
        putInformationDescriptor(sense + kDescriptorHeaderBytes, lba);
        length = 20;
        sense[7] = static_cast<UCHAR>(length - kDescriptorHeaderBytes);
    } else {
        // The fixed format has four information bytes, so the VALID bit is set only when the LBA
        // fits: 0x100000005 would leave 00 00 00 05 in the field and therefore goes out with 0x70.
        sense[0] = lba <= 0xFFFFFFFFull ? 0xF0 : 0x70;
        sense[2] = kSenseMediumError;
        sense[3] = static_cast<UCHAR>(lba >> 24);
        sense[4] = static_cast<UCHAR>(lba >> 16);
        sense[5] = static_cast<UCHAR>(lba >> 8);
        sense[6] = static_cast<UCHAR>(lba);
        sense[7] = 0x0A;
        sense[12] = 0x11;
        // SKSV: marks the sense-key specific bytes as valid, with a retry count of zero.
        sense[15] = 0x80;
        length = kFixedSenseBytes;
    }
    copySense(srb, sense, length);
}
