// ATA PASS-THROUGH with its descriptor-format sense, SECURITY PROTOCOL IN and
// OUT, UNMAP as DATA SET MANAGEMENT TRIM, WRITE LONG as WRITE UNCORRECTABLE,
// READ and WRITE BUFFER with microcode download, and REASSIGN BLOCKS.
// Every length and LBA of a CDB or a parameter list is the host's: each is
// checked against the buffer it claims before a byte of it is read.
#include "ahci/satl/SatlPassThrough.h"

#include <string.h>

#include "ahci/AhciSrbExtension.h"
#include "ahci/satl/SatlFields.h"
#include "nt/scsi.h"

namespace {

// Sense keys and additional sense codes go to checkCondition or satlSetSense, apart from the few
// codes that stand as bare numbers at the one call that uses them.
constexpr UCHAR kSenseRecoveredError = 0x01;
constexpr UCHAR kSenseMediumError = 0x03;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kSenseUnitAttention = 0x06;
constexpr UCHAR kSenseAbortedCommand = 0x0B;
constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAscLbaOutOfRange = 0x21;

constexpr UCHAR kAtaDataSetManagement = 0x06;
constexpr UCHAR kAtaReadVerify = 0x40;
constexpr UCHAR kAtaReadVerifyExt = 0x42;
constexpr UCHAR kAtaWriteDma = 0xCA;
constexpr UCHAR kAtaWriteDmaExt = 0x35;
constexpr UCHAR kAtaWriteUncorrectableExt = 0x45;
constexpr UCHAR kAtaDownloadMicrocode = 0x92;
constexpr UCHAR kAtaTrustedNonData = 0x5B;
constexpr UCHAR kAtaTrustedReceive = 0x5C;
constexpr UCHAR kAtaTrustedSend = 0x5E;
constexpr UCHAR kAtaReadBuffer = 0xE4;
constexpr UCHAR kAtaWriteBuffer = 0xE8;

// Where the PIO Setup FIS lies in the area the HBA posts received FISes to. setPassThroughSense
// reads it in place of the register FIS after a PIO read that went well.
constexpr ULONG kReceivedFisPioSetupOffset = 0x20;
constexpr ULONG64 kLba48Limit = 1ull << 48;
constexpr ULONG64 kLba28Limit = 1ull << 28;
// A TRIM range is eight bytes: a 48-bit LBA with a 16-bit block count above it. The count field is
// why one entry covers at most 0xFFFF blocks and a longer descriptor is split over several
// entries.
constexpr ULONG kDsmEntryBytes = 8;
constexpr ULONG kDsmMaxEntryBlocks = 0xFFFF;
// The size unmapBuffer must have before an UNMAP starts, and the largest sector it can serve. It
// holds eight sectors of 512 bytes, or one of 4096.
constexpr ULONG kOwnBufferBytes = 4096;

using satlfields::be;
using satlfields::checkCondition;
using satlfields::invalidField;
using satlfields::word;

// The cast comes before the shift because be() returns 32 bits: shifting that result by 32 without
// widening it first would be undefined.
ULONG64 be64(const UCHAR* p) { return static_cast<ULONG64>(be(p, 4)) << 32 | be(p + 4, 4); }


// Blocks of the disk, from the IDENTIFY copy the device class lends the
// translation; without one nothing beyond 48 bits is addressable anyway.
ULONG64 capacityOf(const UCHAR* id) {
    // The limit keeps range checks meaningful without IDENTIFY data: callers compare against it as
    // they would against a real capacity.
    if (id == nullptr) return kLba48Limit;
    // Bit 10 of word 86 tells whether the 48-bit feature set is enabled. If it is, the capacity
    // spans words 100 to 103, lowest word first; otherwise the 28-bit count in words 60 and 61 is
    // the whole disk.
    if ((word(id, 86) >> 10 & 1) != 0) {
        return static_cast<ULONG64>(word(id, 100)) | static_cast<ULONG64>(word(id, 101)) << 16 |
               static_cast<ULONG64>(word(id, 102)) << 32 | static_cast<ULONG64>(word(id, 103)) << 48;
    }
    return static_cast<ULONG64>(word(id, 60)) | static_cast<ULONG64>(word(id, 61)) << 16;
}

// Spreads the LBA over the six LBA bytes of the FIS, lowest first, so bits above 47 are dropped
// and callers must have range-checked it. For a 28-bit command the caller also has to place bits
// 24 to 27 in the device register itself.
void putLba(UCHAR* fis, ULONG64 lba) {
    fis[kFisLba0] = static_cast<UCHAR>(lba);
    fis[kFisLba1] = static_cast<UCHAR>(lba >> 8);
    fis[kFisLba2] = static_cast<UCHAR>(lba >> 16);
    fis[kFisLba3] = static_cast<UCHAR>(lba >> 24);
    fis[kFisLba4] = static_cast<UCHAR>(lba >> 32);
    fis[kFisLba5] = static_cast<UCHAR>(lba >> 40);
}

// Records what the issuing and completion sides need to know about the command in the FIS. It
// overwrites the step with SatlStepCommandBuilt, so a handler with several phases must set its own
// step after this call, not before. The other FIS registers are left to the caller.
void setCommand(AhciSrbExtension* e, UCHAR handler, UCHAR command, SatlDirection direction, SatlProtocol protocol,
                ULONG bytes) {
    SatlContext* c = &e->satl;
    c->handler = handler;
    e->commandFis[kFisCommand] = command;
    c->direction = direction;
    c->protocol = protocol;
    c->ataTransferBytes = bytes;
    c->step = SatlStepCommandBuilt;
}

// ---------------------------------------------------------------- ATA PASS-THROUGH

constexpr UCHAR kHandlerPassThrough12 = 58;
constexpr UCHAR kProtocolHardReset = 0;
constexpr UCHAR kProtocolSoftReset = 1;
constexpr UCHAR kProtocolDeviceReset = 9;
constexpr UCHAR kHandlerPassThrough16 = 59;

// A linear search; callers pass sizeof of a UCHAR array as n, which equals its element count only
// because the elements are single bytes.
bool inList(UCHAR v, const UCHAR* list, ULONG n) {
    for (ULONG i = 0; i < n; ++i) {
        if (list[i] == v) return true;
    }
    return false;
}

// Commands whose protocol the caller's CDB keeps: vendor-specific and
// reserved ones, and those that move data; the rest are sent as non-data.
bool keepsProtocol(UCHAR command, UCHAR features) {
    // The answer decides whether data may move at all: translatePassThrough strips the data flags
    // and length from a command that gets false here. A data command left out of these lists would
    // therefore be sent without its buffer.
    static const UCHAR vendor[] = {0x9A, 0xC0, 0xC1, 0xC2, 0xC3, 0xF0, 0xF7};
    if ((command >= 0x80 && command <= 0x86) || (command >= 0x88 && command <= 0x8F) || command >= 0xFA) return true;
    if (inList(command, vendor, sizeof vendor)) return true;
    static const UCHAR data[] = {0x06, 0x29, 0x2A, 0x2B, 0x47, 0x57, 0x87, 0x92, 0x93, 0xA0, 0xA1, 0xA2, 0xB1,
                                 0xB6, 0xC4, 0xC5, 0xE4, 0xE8, 0xE9, 0xEB, 0xEC, 0xEE, 0xF1, 0xF2, 0xF4, 0xF6};
    if (inList(command, data, sizeof data)) return true;
    if ((command >= 0x20 && command <= 0x26) || (command >= 0x2F && command <= 0x36) ||
        (command >= 0x38 && command <= 0x3F) || (command >= 0x5C && command <= 0x61) ||
        (command >= 0xC7 && command <= 0xCE)) {
        return true;
    }
    // For these two opcodes the features register selects the subcommand, and only some
    // subcommands move data, so the opcode alone cannot decide.
    if (command == 0xB0) return features == 0xD0 || features == 0xD1 || features == 0xD5 || features == 0xD6 ||
                                features == 0xD7;
    if (command == 0xF9) return features == 0x01 || features == 0x03;
    return false;
}

// The commands that transfer several sectors per data block. Only for these may the multiple-count
// bits of CDB byte 1 be nonzero; translatePassThrough refuses them on any other command.
bool multipleCommand(UCHAR command) {
    return command == 0x29 || command == 0x39 || command == 0xC4 || command == 0xC5 || command == 0xCE;
}

// Puts the saved sense format back first, so that the refusal's own sense is built in the format
// the device was set to and the forced setting does not outlive the command. A refusal made after
// the format was forced has to come through here rather than call invalidField directly.
SatlResult refusePassThrough(SatlContext* c, SCSI_REQUEST_BLOCK* srb) {
    c->device->descriptorSense = static_cast<UCHAR>(c->remaining);
    return invalidField(c, srb);
}

// Copies the caller's registers from the CDB into the command FIS after settling protocol and
// direction. It borrows two pieces of state until the command ends: the device's descriptorSense
// is forced on, and c->remaining holds the old value. completePassThrough or refusePassThrough
// gives it back.
SatlResult translatePassThrough(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    UCHAR* cdb = srb->Cdb;
    const bool sixteen = cdb[0] == 0x85;
    // This return comes before the sense format is saved, so there is nothing to restore yet.
    if (srb->CdbLength < (sixteen ? 16 : 12)) return invalidField(c, srb);
    c->handler = sixteen ? kHandlerPassThrough16 : kHandlerPassThrough12;
    c->step = SatlStepStarted;
    // The device's sense format, forced to descriptors for the command's life.
    c->remaining = c->device->descriptorSense;
    c->device->descriptorSense = 1;
    const UCHAR command = sixteen ? cdb[14] : cdb[9];
    const UCHAR features = sixteen ? cdb[4] : cdb[3];
    const bool nonData = !keepsProtocol(command, features);
    // The request is rewritten as well as the context, so that flags, length and CDB agree that no
    // data moves. The mask replaces only the protocol field, bits 1 to 4 of byte 1, and keeps the
    // extend bit below it and the multiple count above. The protocol is read after this and sees
    // the new value.
    if (nonData) {
        srb->SrbFlags &= ~(SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
        srb->DataTransferLength = 0;
        cdb[1] = static_cast<UCHAR>((cdb[1] & ~0x1E) | SatlProtocolNonData << 1);
    }
    const UCHAR protocol = cdb[1] >> 1 & 0x0F;
    c->protocol = protocol;
    // The reset protocols ask for a link or device reset, not a command: sent as
    // a register FIS the command would run without the data it moves and hold
    // the port until its time-out.
    if (protocol == kProtocolHardReset || protocol == kProtocolSoftReset || protocol == kProtocolDeviceReset) {
        return refusePassThrough(c, srb);
    }
    const bool toHost = (cdb[2] & 0x08) != 0;
    const UCHAR tLength = cdb[2] & 0x03;
    switch (protocol) {
        // For PIO and UDMA the protocol itself names the direction, and the CDB's direction bit
        // must agree with it or the command is refused. T_LENGTH is not consulted here; it matters
        // only for the remaining protocols.
        case SatlProtocolPioIn:
        case SatlProtocolUdmaIn:
            if (!toHost) return refusePassThrough(c, srb);
            c->direction = SatlDataIn;
            break;
        case SatlProtocolPioOut:
        case SatlProtocolUdmaOut:
            if (toHost) return refusePassThrough(c, srb);
            c->direction = SatlDataOut;
            break;
        default:
            // For the other protocols the direction bit decides, unless the command was forced to
            // non-data or the T_LENGTH field is zero, which means no transfer.
            c->direction = nonData || tLength == 0 ? SatlNoData : toHost ? SatlDataIn : SatlDataOut;
            break;
    }
    if ((cdb[1] >> 5) != 0 && !multipleCommand(command)) return refusePassThrough(c, srb);
    // Data the command moves is the SRB's buffer, whole.
    if (c->direction != SatlNoData && (srb->DataBuffer == nullptr || srb->DataTransferLength == 0)) {
        return refusePassThrough(c, srb);
    }
    UCHAR* fis = e->commandFis;
    if (sixteen) {
        // The extend bit says that the CDB carries the high register bytes of a 48-bit command.
        // Without it those CDB bytes are ignored and the FIS fields are not written here. In the
        // 16-byte CDB each high byte comes just before its low byte, hence the odd and even
        // indices.
        if ((cdb[1] & 0x01) != 0) {
            fis[kFisFeaturesExp] = cdb[3];
            fis[kFisCountExp] = cdb[5];
            fis[kFisLba3] = cdb[7];
            fis[kFisLba4] = cdb[9];
            fis[kFisLba5] = cdb[11];
        }
        fis[kFisFeatures] = cdb[4];
        fis[kFisCount] = cdb[6];
        fis[kFisLba0] = cdb[8];
        fis[kFisLba1] = cdb[10];
        fis[kFisLba2] = cdb[12];
        fis[kFisDevice] = cdb[13];
        fis[kFisCommand] = cdb[14];
    } else {
        // The 12-byte CDB has room for the low registers only, so a 48-bit command's high bytes
        // cannot be given in this form.
        fis[kFisFeatures] = cdb[3];
        fis[kFisCount] = cdb[4];
        fis[kFisLba0] = cdb[5];
        fis[kFisLba1] = cdb[6];
        fis[kFisLba2] = cdb[7];
        fis[kFisDevice] = cdb[8];
        fis[kFisCommand] = cdb[9];
    }
    // The transfer length is taken from the SRB and not computed from the sector count in the CDB,
    // so the count the caller put in the registers has to match its buffer.
    c->ataTransferBytes = c->direction == SatlNoData ? 0 : srb->DataTransferLength;
    c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

// The 14-byte ATA status return descriptor from a D2H register FIS (or a PIO
// setup FIS with its ending status).
void putAtaStatusDescriptor(UCHAR* d, const UCHAR* fis, bool pioSetup, bool extend) {
    // Zeroing first gives a well-formed descriptor even without a FIS: type, length and the extend
    // bit are then set and the registers read as zero. The length byte 0x0C counts the twelve
    // bytes after the first two, 14 in all.
    memset(d, 0, 14);
    d[0] = 0x09;
    d[1] = 0x0C;
    d[2] = extend ? 0x01 : 0x00;
    if (fis == nullptr) return;
    d[3] = fis[3];
    // The FIS keeps the low LBA bytes at 4 to 6 and the high ones at 8 to 10, while the descriptor
    // interleaves them, high byte before low. The count follows the same order: FIS byte 13, then
    // 12.
    d[4] = fis[13];
    d[5] = fis[12];
    d[6] = fis[8];
    d[7] = fis[4];
    d[8] = fis[9];
    d[9] = fis[5];
    d[10] = fis[10];
    d[11] = fis[6];
    d[12] = fis[7];
    // A PIO Setup FIS holds in byte 2 the status before the transfer and in byte 15 the ending
    // status, so the latter is the one that tells how the command finished.
    d[13] = pioSetup ? fis[15] : fis[2];
}

// Builds descriptor-format sense that carries the ATA registers, and sets CHECK CONDITION whatever
// the key is. It reads the port's received FIS area, so it has to run before another command's FIS
// replaces the contents.
void setPassThroughSense(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq,
                         bool error) {
    SatlContext* c = &e->satl;
    // A PIO read that succeeds ends with its PIO Setup FIS and sends no register FIS afterwards,
    // so the registers are taken from there. On an error the device does send a register FIS, as
    // it does for the other protocols.
    const bool pioIn = c->protocol == SatlProtocolPioIn && !error;
    const UCHAR* fis = nullptr;
    if (e->receivedFis != nullptr) {
        fis = e->receivedFis + (pioIn ? kReceivedFisPioSetupOffset : kReceivedFisD2hOffset);
    }
    UCHAR sense[22];
    memset(sense, 0, sizeof sense);
    sense[0] = 0x72;
    sense[1] = key;
    sense[2] = asc;
    sense[3] = ascq;
    // The additional length counts what follows the eight-byte header, here one 14-byte
    // descriptor: 8 + 14 makes the 22 bytes of the array.
    sense[7] = 14;
    putAtaStatusDescriptor(sense + 8, fis, pioIn, srb->Cdb[0] == 0x85 && (srb->Cdb[1] & 0x01) != 0);
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    c->senseSet = 1;
    if (srb->SenseInfoBuffer != nullptr) {
        // A short sense buffer gets as much as fits. With 18 bytes, for example, the header and
        // the first ten descriptor bytes arrive and the device and status registers are cut off.
        const ULONG n = srb->SenseInfoBufferLength < sizeof sense ? srb->SenseInfoBufferLength : sizeof sense;
        memcpy(srb->SenseInfoBuffer, sense, n);
    }
}

SatlResult completePassThrough(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    SatlContext* c = &e->satl;
    const bool error = (ataStatus & kAtaStatusErr) != 0;
    c->step = SatlStepFinished;
    // Bit 0x20 of CDB byte 2 is the caller's request to see the registers even after success. The
    // result is then SatlCompleted although the SRB carries CHECK CONDITION, because the sense is
    // the answer and not a failure.
    if (c->protocol == 15 || (!error && (srb->Cdb[2] & 0x20) != 0)) {
        setPassThroughSense(e, srb, kSenseRecoveredError, 0x00, 0x1D, false);
        c->device->descriptorSense = static_cast<UCHAR>(c->remaining);
        return SatlCompleted;
    }
    if (error) {
        // The mapped sense, with the device's registers beside it.
        satlSetAtaErrorSense(c, srb, ataError);
        // satlSetAtaErrorSense has just written its mapping to the SRB's sense buffer, and the key
        // and codes are read back from there. Bytes 1 to 3 are their places only in descriptor
        // format, which is why descriptorSense must still be forced on here and is restored
        // afterwards. With no buffer, or one under four bytes, the key falls back to ABORTED
        // COMMAND.
        const UCHAR* s = static_cast<const UCHAR*>(srb->SenseInfoBuffer);
        UCHAR key = kSenseAbortedCommand, asc = 0, ascq = 0;
        if (s != nullptr && srb->SenseInfoBufferLength >= 4) {
            key = s[1];
            asc = s[2];
            ascq = s[3];
        }
        setPassThroughSense(e, srb, key, asc, ascq, true);
        c->device->descriptorSense = static_cast<UCHAR>(c->remaining);
        return SatlCheckCondition;
    }
    c->device->descriptorSense = static_cast<UCHAR>(c->remaining);
    return SatlCompleted;
}

// ---------------------------------------------------------------- SECURITY PROTOCOL

constexpr UCHAR kHandlerSecurityIn = 28;
constexpr UCHAR kHandlerSecurityOut = 29;
constexpr UCHAR kHandlerSecurityNonData = 30;

// Maps both directions onto the ATA trusted commands, with the protocol number in the features
// register and the protocol-specific field in the middle and high LBA bytes. A zero length becomes
// the non-data command.
SatlResult translateSecurityProtocol(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const bool in = cdb[0] == 0xA2;
    const ULONG blocks = be(cdb + 6, 4);
    // Only lengths counted in 512-byte units are accepted, which is what bit 0x80 of byte 4
    // states. The limit of 0xFFFF is what the two count bytes of the FIS can hold, and it keeps
    // the byte count at 33,553,920 or less, well inside a ULONG.
    if ((cdb[4] & 0x80) == 0 || blocks > 0xFFFF) return invalidField(c, srb);
    const ULONG bytes = blocks * 512;
    if (bytes != 0 && (srb->DataBuffer == nullptr || srb->DataTransferLength < bytes)) return invalidField(c, srb);
    UCHAR* fis = e->commandFis;
    fis[kFisFeatures] = cdb[1];
    fis[kFisLba1] = cdb[3];
    fis[kFisLba2] = cdb[2];
    // The block count is split: its low byte goes in the count register and its high byte in the
    // lowest LBA byte. A length of 0x0102 blocks has 0x01 in cdb[8] and 0x02 in cdb[9]. The upper
    // two length bytes are known to be zero from the check above.
    fis[kFisCount] = cdb[9];
    fis[kFisLba0] = cdb[8];
    c->allocationLength = bytes;
    if (bytes == 0) {
        // Both directions share the non-data command, so this bit is what tells the device that
        // the request was an IN.
        if (in) fis[kFisDevice] = 0x01;
        setCommand(e, kHandlerSecurityNonData, kAtaTrustedNonData, SatlNoData, SatlProtocolNonData, 0);
    } else if (in) {
        setCommand(e, kHandlerSecurityIn, kAtaTrustedReceive, SatlDataIn, SatlProtocolPioIn, bytes);
    } else {
        setCommand(e, kHandlerSecurityOut, kAtaTrustedSend, SatlDataOut, SatlProtocolPioOut, bytes);
    }
    return SatlSendAtaCommand;
}

// ---------------------------------------------------------------- UNMAP

constexpr UCHAR kHandlerUnmap = 57;
// Working values of an UNMAP between its DATA SET MANAGEMENT commands.
constexpr ULONG kUnmapNext = 0;      // the next descriptor to read
// These values carry the position across commands: a descriptor too long for one command is
// resumed at its advanced LBA with the blocks that are left.
constexpr ULONG kUnmapLbaLow = 1;    // the current descriptor's LBA and blocks left
constexpr ULONG kUnmapLbaHigh = 2;
constexpr ULONG kUnmapBlocks = 3;

// The smaller of what the buffer holds and what the device takes in one command; a device that
// reports no limit gets one block. With 512-byte sectors the buffer allows 4096 / 512 = 8, so a
// device limit of 4 gives 4 and a limit of 16 gives 8.
ULONG blocksPerDsmCommand(const SatlDeviceInfo* info) {
    const ULONG byBuffer = kOwnBufferBytes / info->sectorSize;
    const ULONG byDevice = info->maxDsmBlocks != 0 ? info->maxDsmBlocks : 1;
    return byBuffer < byDevice ? byBuffer : byDevice;
}

SatlResult unmapFailed(SatlContext* c, SCSI_REQUEST_BLOCK* srb) {
    c->step = SatlStepFinished;
    return checkCondition(c, srb, kSenseAbortedCommand, 0);
}

// Every descriptor is checked before the first range is trimmed: a list
// with one bad range trims nothing.
bool unmapRangesValid(const UCHAR* descriptors, ULONG count, ULONG64 capacity) {
    for (ULONG i = 0; i < count; ++i) {
        const ULONG64 lba = be64(descriptors + 16 * i);
        const ULONG64 blocks = be(descriptors + 16 * i + 8, 4);
        // The sum lba + blocks is avoided because it could wrap. With a capacity of 1000, LBA 990
        // and 10 blocks pass, since 990 is not above 990, while 11 blocks fail against 989.
        // Testing blocks against the capacity first keeps the subtraction from going below zero.
        if (lba >= kLba48Limit || blocks > capacity || lba > capacity - blocks) return false;
    }
    return true;
}

// One DATA SET MANAGEMENT TRIM from where the last one stopped.
SatlResult buildDsmCommand(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const SatlDeviceInfo* info = c->device;
    const UCHAR* descriptors = static_cast<const UCHAR*>(srb->DataBuffer) + 8;
    const ULONG count = c->remaining;
    const ULONG blocksPerCommand = blocksPerDsmCommand(info);
    const ULONG entriesPerCommand = info->sectorSize * blocksPerCommand / kDsmEntryBytes;
    UCHAR* buffer = static_cast<UCHAR*>(c->unmapBuffer);
    // Unused entries in the last sector must be zero: the device skips ranges with a zero count,
    // while leftovers from the previous command would trim blocks again or at random.
    memset(buffer, 0, blocksPerCommand * info->sectorSize);
    ULONG64 lba = static_cast<ULONG64>(c->working[kUnmapLbaHigh]) << 32 | c->working[kUnmapLbaLow];
    ULONG blocks = c->working[kUnmapBlocks];
    ULONG entries = 0;
    while (entries < entriesPerCommand) {
        // A loop rather than a single step, so that descriptors with zero blocks are passed over
        // without using up an entry.
        while (blocks == 0 && c->working[kUnmapNext] < count) {
            const UCHAR* d = descriptors + 16 * c->working[kUnmapNext]++;
            lba = be64(d);
            blocks = be(d + 8, 4);
        }
        if (blocks == 0) break;
        // A descriptor of 100,000 blocks at LBA 0 becomes two entries: 65,535 blocks at 0 and
        // 34,465 at 65,535.
        const ULONG n = blocks < kDsmMaxEntryBlocks ? blocks : kDsmMaxEntryBlocks;
        const ULONG64 entry = (lba & (kLba48Limit - 1)) | static_cast<ULONG64>(n) << 48;
        // Written byte by byte, lowest first, as the device expects. LBA 0x1000 with 8 blocks
        // gives 00 10 00 00 00 00 08 00.
        for (ULONG b = 0; b < 8; ++b) buffer[kDsmEntryBytes * entries + b] = static_cast<UCHAR>(entry >> (8 * b));
        ++entries;
        lba += n;
        blocks -= n;
    }
    c->working[kUnmapLbaLow] = static_cast<ULONG>(lba);
    c->working[kUnmapLbaHigh] = static_cast<ULONG>(lba >> 32);
    c->working[kUnmapBlocks] = blocks;
    // Only descriptors with zero blocks were left, so there is nothing to trim and the request
    // completes without a command.
    if (entries == 0) {
        c->step = SatlStepFinished;
        return SatlCompleted;
    }
    // Rounds up to whole sectors: two entries are 16 bytes and still send one sector of 512, while
    // 65 entries send two.
    const ULONG used = (entries * kDsmEntryBytes + info->sectorSize - 1) / info->sectorSize;
    bool more = blocks != 0;
    // Looks ahead for a descriptor that still has blocks, so that a list ending in empty ones does
    // not ask for a phase with nothing to send.
    for (ULONG i = c->working[kUnmapNext]; i < count && !more; ++i) more = be(descriptors + 16 * i + 8, 4) != 0;
    UCHAR* fis = e->commandFis;
    fis[kFisFeatures] = 0x01;  // TRIM
    fis[kFisCount] = static_cast<UCHAR>(used);
    fis[kFisCountExp] = static_cast<UCHAR>(used >> 8);
    fis[kFisDevice] = 0x40;
    setCommand(e, kHandlerUnmap, kAtaDataSetManagement, SatlDataOut, SatlProtocolUdmaOut, used * info->sectorSize);
    c->unmapBufferLength = used * info->sectorSize;
    // Set after setCommand, which wrote its own step. SatlStepFinished here means that no phase
    // follows this command; completeUnmap reads the step once the command ends.
    c->step = more ? SatlStepNextPhase : SatlStepFinished;
    return SatlSendAtaCommand;
}

SatlResult translateUnmap(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    // A reissue comes back through this function and goes straight on from the working values.
    // Running the setup below again would reset them and start the list from the top.
    if (c->step == SatlStepNextPhase) return buildDsmCommand(e, srb);
    if (c->step != SatlStepNew) return SatlFailed;
    c->handler = kHandlerUnmap;
    const SatlDeviceInfo* info = c->device;
    if (!info->has(SatlTrimSupported)) return invalidField(c, srb);
    const ULONG listLength = be(srb->Cdb + 7, 2);
    // An empty parameter list, like an empty descriptor list further down, is no error in SCSI:
    // nothing is unmapped and the command succeeds.
    if (listLength == 0) return SatlCompleted;
    if (listLength < 8 || srb->DataBuffer == nullptr || listLength > srb->DataTransferLength) {
        return invalidField(c, srb);
    }
    const UCHAR* list = static_cast<const UCHAR*>(srb->DataBuffer);
    const ULONG descriptorBytes = be(list + 2, 2);
    if (descriptorBytes == 0) return SatlCompleted;
    if (descriptorBytes > listLength - 8) return invalidField(c, srb);
    // A trailing fragment shorter than 16 bytes is ignored: 40 descriptor bytes give two
    // descriptors.
    const ULONG count = descriptorBytes / 16;
    if (!unmapRangesValid(list + 8, count, capacityOf(e->dataPointer))) {
        return checkCondition(c, srb, kSenseIllegalRequest, kAscLbaOutOfRange);
    }
    if (c->unmapBuffer == nullptr || c->unmapBufferLength < kOwnBufferBytes || info->sectorSize > kOwnBufferBytes) {
        return unmapFailed(c, srb);
    }
    c->remaining = count;
    c->working[kUnmapNext] = 0;
    c->working[kUnmapLbaLow] = c->working[kUnmapLbaHigh] = c->working[kUnmapBlocks] = 0;
    return buildDsmCommand(e, srb);
}

SatlResult completeUnmap(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus) {
    SatlContext* c = &e->satl;
    // An error ends the request even if more ranges wait. Ranges trimmed by earlier commands stay
    // trimmed.
    if ((ataStatus & kAtaStatusErr) != 0) return unmapFailed(c, srb);
    if (c->step == SatlStepNextPhase) return SatlReissue;
    c->step = SatlStepFinished;
    return SatlCompleted;
}

// ---------------------------------------------------------------- WRITE LONG

constexpr UCHAR kHandlerWriteLong = 56;

SatlResult translateWriteLong(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const SatlDeviceInfo* info = c->device;
    c->handler = kHandlerWriteLong;
    if (!info->has(SatlWriteUncorrectableSupported)) {
        return checkCondition(c, srb, kSenseIllegalRequest, kAscInvalidOpcode);
    }
    ULONG64 lba;
    if (cdb[0] == 0x3F) {
        lba = be(cdb + 2, 4);
    } else {
        // The 16-byte form has a 64-bit LBA, but the FIS holds only 48 bits. Its top two bytes
        // must be zero, or putLba would cut them off and the command would hit another block.
        if ((cdb[2] | cdb[3]) != 0) return checkCondition(c, srb, kSenseIllegalRequest, kAscLbaOutOfRange);
        lba = be64(cdb + 2);
    }
    UCHAR feature;
    switch (cdb[1] >> 5) {
        case 2:
            // With several logical blocks in one physical block, this form of the request is
            // refused instead of being applied to a single logical block.
            if (info->has(SatlMultipleLogicalPerPhysical)) return invalidField(c, srb);
            feature = 0x55;
            break;
        case 3: feature = 0xAA; break;
        case 6: feature = 0x55; break;
        default: return invalidField(c, srb);
    }
    UCHAR* fis = e->commandFis;
    putLba(fis, lba);
    fis[kFisDevice] = 0x40;
    if (!info->has(SatlLba48)) {
        if (lba >= kLba28Limit) return checkCondition(c, srb, kSenseIllegalRequest, kAscLbaOutOfRange);
        // Without 48-bit addressing, LBA bits 24 to 27 travel in the low half of the device
        // register: LBA 0x0A123456 gives 0x4A.
        fis[kFisDevice] = static_cast<UCHAR>(0x40 | (lba >> 24 & 0x0F));
    }
    fis[kFisFeatures] = feature;
    fis[kFisCount] = 1;
    setCommand(e, kHandlerWriteLong, kAtaWriteUncorrectableExt, SatlNoData, SatlProtocolNonData, 0);
    return SatlSendAtaCommand;
}

// ---------------------------------------------------------------- READ and WRITE BUFFER

constexpr UCHAR kHandlerReadBuffer = 60;
constexpr UCHAR kHandlerWriteBufferData = 61;
constexpr UCHAR kHandlerWriteBufferMicrocode = 62;

SatlResult finishedInvalid(SatlContext* c, SCSI_REQUEST_BLOCK* srb) {
    c->step = SatlStepFinished;
    return invalidField(c, srb);
}

// The mode in the low five bits of byte 1 picks a plain buffer write or a microcode download. The
// length check runs before the mode is looked at, so the branches can rely on a buffer of at least
// that many bytes.
SatlResult translateWriteBuffer(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const ULONG length = be(cdb + 6, 3);
    const ULONG offset = be(cdb + 3, 3);
    if (length != 0 && (srb->DataBuffer == nullptr || srb->DataTransferLength < length)) return finishedInvalid(c, srb);
    UCHAR* fis = e->commandFis;
    switch (cdb[1] & 0x1F) {
        case 0x02:
            // The ATA command moves exactly one 512-byte block and has no offset or buffer number,
            // so any other request cannot be expressed.
            if (length != 512 || offset != 0 || cdb[2] != 0) return finishedInvalid(c, srb);
            setCommand(e, kHandlerWriteBufferData, kAtaWriteBuffer, SatlDataOut, SatlProtocolPioOut, 512);
            return SatlSendAtaCommand;
        case 0x05:
        case 0x07: {
            const bool offsets = (cdb[1] & 0x1F) == 0x07;
            if (offsets) {
                const ULONG blocks = length / 512;
                // The segmented mode works in 512-byte units for both length and offset, and the
                // segment size has to lie within the device's own limits.
                if (length % 512 != 0 || offset % 512 != 0 || blocks < c->device->minMicrocodeBlocks ||
                    blocks > c->device->maxMicrocodeBlocks) {
                    return finishedInvalid(c, srb);
                }
                const ULONG at = offset / 512;
                // A 24-bit offset divided by 512 is at most 32,767, so two LBA bytes hold it.
                fis[kFisLba1] = static_cast<UCHAR>(at);
                fis[kFisLba2] = static_cast<UCHAR>(at >> 8);
            }
            const ULONG blocks = length / 512;
            fis[kFisFeatures] = offsets ? 0x03 : 0x07;
            // The count is split over two registers, low byte first: 131,072 bytes are 256 blocks,
            // giving count 0 and lowest LBA byte 1.
            fis[kFisCount] = static_cast<UCHAR>(blocks);
            fis[kFisLba0] = static_cast<UCHAR>(blocks >> 8);
            // With neither data nor offset there is nothing to transfer, and a PIO write without a
            // buffer would be wrong, so the command goes out as non-data.
            const bool none = length == 0 && offset == 0;
            setCommand(e, kHandlerWriteBufferMicrocode, kAtaDownloadMicrocode, none ? SatlNoData : SatlDataOut,
                       none ? SatlProtocolNonData : SatlProtocolPioOut, length);
            return SatlSendAtaCommand;
        }
        default: return finishedInvalid(c, srb);
    }
}

SatlResult translateReadBuffer(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    c->allocationLength = be(cdb + 6, 3);
    if (c->allocationLength != 0 && (srb->DataBuffer == nullptr || srb->DataTransferLength < c->allocationLength)) {
        return invalidField(c, srb);
    }
    const ULONG offset = be(cdb + 3, 3);
    switch (cdb[1] & 0x1F) {
        case 0x02:
            if (c->allocationLength != 512 || offset != 0 || cdb[2] != 0) return invalidField(c, srb);
            setCommand(e, kHandlerReadBuffer, kAtaReadBuffer, SatlDataIn, SatlProtocolPioIn, 512);
            return SatlSendAtaCommand;
        case 0x03: {
            // The descriptor built below is four bytes, so the buffer must hold all of it; the
            // check at the top has tied the buffer to this length.
            if (c->allocationLength <= 3) return invalidField(c, srb);
            UCHAR* out = static_cast<UCHAR*>(srb->DataBuffer);
            out[0] = 0x09;
            out[1] = 0x00;
            // The last three bytes are the capacity, big-endian: 0x000200 is 512, the one length
            // the data mode accepts.
            out[2] = 0x02;
            out[3] = 0x00;
            c->produced = 4;
            c->handler = kHandlerReadBuffer;
            c->step = SatlStepFinished;
            // This mode is answered without the device. A caller that offered more than four bytes
            // gets SatlCompletedShort, with the true length in c->produced.
            return c->allocationLength > 4 ? SatlCompletedShort : SatlCompleted;
        }
        default: return invalidField(c, srb);
    }
}

// ---------------------------------------------------------------- REASSIGN BLOCKS

constexpr UCHAR kHandlerReassignBlocks = 51;
// Working values: the entry in hand and where it is in its verify, rewrite, verify.
constexpr ULONG kReassignEntry = 0;
constexpr ULONG kReassignEntries = 1;
constexpr ULONG kReassignPartial = 2;
enum ReassignPhase : UCHAR { ReassignVerify = 0, ReassignRewrite = 1, ReassignVerifyAgain = 2 };

SatlResult reassignFailed(SatlContext* c, SCSI_REQUEST_BLOCK* srb) {
    c->step = SatlStepFinished;
    return checkCondition(c, srb, kSenseMediumError, 0x11, 0x04);
}

// The entries follow a four-byte header. The offset is computed in 64 bits, since a large entry
// index times eight could wrap a ULONG.
ULONG64 reassignLba(const SCSI_REQUEST_BLOCK* srb, ULONG entry) {
    const bool longLba = (srb->Cdb[1] & 0x02) != 0;
    const UCHAR* p = static_cast<const UCHAR*>(srb->DataBuffer) + 4 + static_cast<ULONG64>(entry) * (longLba ? 8 : 4);
    return longLba ? be64(p) : be(p, 4);
}

// Builds the one command of the current entry that workingFlag asks for: a verify of one block, or
// a write of zeros to it. completeReassignBlocks advances the flag and the entry and asks for a
// reissue, which leads back here.
SatlResult buildReassignPhase(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const SatlDeviceInfo* info = c->device;
    if (c->working[kReassignEntry] >= c->working[kReassignEntries]) return reassignFailed(c, srb);
    const ULONG64 lba = reassignLba(srb, c->working[kReassignEntry]);
    const bool lba48 = info->has(SatlLba48);
    // Checked per entry and not up front, so entries before a bad one have already been handled
    // when the request fails.
    if (lba >= (lba48 ? kLba48Limit : kLba28Limit) || lba >= capacityOf(e->dataPointer)) return reassignFailed(c, srb);
    UCHAR* fis = e->commandFis;
    putLba(fis, lba);
    fis[kFisDevice] = static_cast<UCHAR>(0x40 | (lba48 ? 0 : (lba >> 24 & 0x0F)));
    fis[kFisCount] = 1;
    c->step = SatlStepNextPhase;
    if (c->workingFlag == ReassignRewrite) {
        // The block is written afresh with zeros from the request's own buffer.
        if (c->unmapBuffer == nullptr || info->sectorSize > kOwnBufferBytes) return reassignFailed(c, srb);
        memset(c->unmapBuffer, 0, info->sectorSize);
        setCommand(e, kHandlerReassignBlocks, lba48 ? kAtaWriteDmaExt : kAtaWriteDma, SatlDataOut,
                   SatlProtocolUdmaOut, info->sectorSize);
        c->unmapBufferLength = info->sectorSize;
    } else {
        setCommand(e, kHandlerReassignBlocks, lba48 ? kAtaReadVerifyExt : kAtaReadVerify, SatlNoData,
                   SatlProtocolNonData, 0);
    }
    // setCommand has replaced the step, so it is set again here. Without this line a reissue would
    // find neither SatlStepNew nor SatlStepNextPhase in translateReassignBlocks and fail.
    c->step = SatlStepNextPhase;
    return SatlSendAtaCommand;
}

SatlResult translateReassignBlocks(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    if (c->step == SatlStepNextPhase) return buildReassignPhase(e, srb);
    if (c->step != SatlStepNew) return SatlFailed;
    c->handler = kHandlerReassignBlocks;
    const UCHAR* cdb = srb->Cdb;
    const bool longList = (cdb[1] & 0x01) != 0;
    const ULONG entryBytes = (cdb[1] & 0x02) != 0 ? 8 : 4;
    if (srb->DataBuffer == nullptr || srb->DataTransferLength < 4) return invalidField(c, srb);
    const UCHAR* list = static_cast<const UCHAR*>(srb->DataBuffer);
    // A 32-bit list length plus its header must not wrap: the sum is taken in 64 bits.
    const ULONG64 length = longList ? be(list, 4) : be(list + 2, 2);
    if (static_cast<ULONG64>(srb->DataTransferLength) < length + 4) return invalidField(c, srb);
    c->working[kReassignEntry] = 0;
    // A length of 20 with eight-byte entries gives two whole entries and sets the partial mark.
    // The whole entries are still processed, and the mark fails the request at the end.
    c->working[kReassignEntries] = static_cast<ULONG>(length / entryBytes);
    c->working[kReassignPartial] = length % entryBytes != 0;
    c->workingFlag = ReassignVerify;
    if (c->working[kReassignEntries] == 0) {
        if (c->working[kReassignPartial] != 0) return reassignFailed(c, srb);
        return SatlCompleted;
    }
    return buildReassignPhase(e, srb);
}

// Drives the phases of an entry. A block that verifies is left alone and the next entry follows;
// one that fails is rewritten and verified again, and a failure in either of those ends the
// request. Only a failed first verify leads to a write, so readable data is not overwritten.
SatlResult completeReassignBlocks(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus) {
    SatlContext* c = &e->satl;
    const bool failed = (ataStatus & kAtaStatusErr) != 0;
    switch (c->workingFlag) {
        case ReassignVerify:
            if (failed) {
                c->workingFlag = ReassignRewrite;
                return SatlReissue;
            }
            break;
        case ReassignRewrite:
            if (failed) return reassignFailed(c, srb);
            c->workingFlag = ReassignVerifyAgain;
            return SatlReissue;
        default:
            if (failed) return reassignFailed(c, srb);
            break;
    }
    // The next entry starts with a verify again. The step is still SatlStepNextPhase from the last
    // build, which the reissue relies on.
    c->workingFlag = ReassignVerify;
    if (++c->working[kReassignEntry] < c->working[kReassignEntries]) return SatlReissue;
    // Bytes left over that make no whole entry: the list is not what it says.
    if (c->working[kReassignPartial] != 0) return reassignFailed(c, srb);
    c->step = SatlStepFinished;
    return SatlCompleted;
}

}  // namespace

// Names the commands that need a driver-owned buffer. UNMAP builds its range list there and
// REASSIGN BLOCKS its sector of zeros; both refuse or fail when the buffer is missing. Opcode 0x4D
// is not dispatched in this group and qualifies only with 0x10 in the low six bits of byte 2.
bool satlNeedsOwnBuffer(const UCHAR* cdb) {
    return cdb[0] == 0x42 || cdb[0] == 0x07 || (cdb[0] == 0x4D && (cdb[2] & 0x3F) == 0x10);
}

// Tells by the recorded handler number whether a finished command belongs to
// satlCompletePassThrough. A handler added to the translation has to be added here too.
bool satlIsPassThroughHandler(UCHAR handler) {
    switch (handler) {
        case kHandlerPassThrough12:
        case kHandlerPassThrough16:
        case kHandlerSecurityIn:
        case kHandlerSecurityOut:
        case kHandlerSecurityNonData:
        case kHandlerUnmap:
        case kHandlerWriteLong:
        case kHandlerReadBuffer:
        case kHandlerWriteBufferData:
        case kHandlerWriteBufferMicrocode:
        case kHandlerReassignBlocks: return true;
        default: return false;
    }
}

SatlResult satlTranslatePassThrough(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, bool* handled) {
    *handled = true;
    // Several opcodes share a translator that reads byte 0 again to tell the forms apart. For an
    // unknown opcode the SatlFailed result carries no meaning; the caller has to look at handled
    // first.
    switch (srb->Cdb[0]) {
        case 0x85:
        case 0xA1: return translatePassThrough(e, srb);
        case 0xA2:
        case 0xB5: return translateSecurityProtocol(e, srb);
        case 0x42: return translateUnmap(e, srb);
        case 0x3F:
        case 0x9F: return translateWriteLong(e, srb);
        case 0x3B: return translateWriteBuffer(e, srb);
        case 0x3C: return translateReadBuffer(e, srb);
        case 0x07: return translateReassignBlocks(e, srb);
        default: *handled = false; return SatlFailed;
    }
}

// Dispatches on c->handler, which the translation recorded, and not on the opcode. The multi-phase
// commands may return SatlReissue, which asks for another translation of the same SRB; the
// single-command ones end here.
SatlResult satlCompletePassThrough(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    SatlContext* c = &e->satl;
    const bool error = (ataStatus & kAtaStatusErr) != 0;
    switch (c->handler) {
        case kHandlerPassThrough12:
        case kHandlerPassThrough16: return completePassThrough(e, srb, ataStatus, ataError);
        case kHandlerUnmap: return completeUnmap(e, srb, ataStatus);
        case kHandlerReassignBlocks: return completeReassignBlocks(e, srb, ataStatus);
        case kHandlerWriteLong:
            if (error) return checkCondition(c, srb, kSenseAbortedCommand, 0x2C);
            c->step = SatlStepFinished;
            return SatlCompleted;
        case kHandlerReadBuffer:
        case kHandlerWriteBufferData:
            if (error) return checkCondition(c, srb, kSenseAbortedCommand, 0);
            c->step = SatlStepFinished;
            return SatlCompleted;
        case kHandlerWriteBufferMicrocode:
            if (error) return checkCondition(c, srb, kSenseAbortedCommand, 0);
            // The host learns of the new microcode from the sense; the status stays GOOD.
            satlSetSense(c, srb, SCSISTAT_GOOD, kSenseUnitAttention, 0x3F, 0x01);
            c->step = SatlStepFinished;
            return SatlCompleted;
        // The three security handlers have no case of their own, so a new handler without one
        // would be completed as if it were one of them.
        default:  // SECURITY PROTOCOL: as a read or a write
            if (error) {
                satlSetAtaErrorSense(c, srb, ataError);
                return SatlCheckCondition;
            }
            c->step = SatlStepFinished;
            return SatlCompleted;
    }
}
