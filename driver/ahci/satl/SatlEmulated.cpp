// The SCSI commands an ATA disk cannot execute as such, answered by the
// translation: INQUIRY and its vital product data pages, READ CAPACITY,
// MODE SENSE and MODE SELECT, LOG SENSE, REQUEST SENSE, TEST UNIT READY,
// START STOP UNIT and REPORT LUNS. Answers built from
// IDENTIFY DEVICE data ask for it as their ATA command; the device class
// serves it from its cached copy, and the completion builds the answer.
#include <string.h>

#include "ahci/AhciSrbExtension.h"
#include "ahci/satl/SatlFields.h"
#include "ahci/satl/Satl.h"
#include "ahci/satl/SatlEmulated.h"
#include "nt/scsi.h"

namespace {

// Sense keys and additional sense codes are separate number spaces, so equal values here are not
// duplicates: 04h as a key means hardware error, while 04h as an additional code means logical
// unit not ready.
constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseAbortedCommand = 0x0B;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kAscLunNotReady = 0x04;
constexpr UCHAR kAscNoResponse = 0x05;  // logical unit does not respond
constexpr UCHAR kAscInvalidFieldInParameterList = 0x26;
constexpr UCHAR kAscSavingNotSupported = 0x39;
constexpr UCHAR kSenseNoSense = 0x00;
constexpr UCHAR kSenseHardwareError = 0x04;
constexpr UCHAR kSenseMediumError = 0x03;

constexpr UCHAR kAtaIdentifyDevice = 0xEC;
constexpr UCHAR kAtaCheckPowerMode = 0xE5;
constexpr UCHAR kAtaReadVerifySectors = 0x40;
constexpr UCHAR kAtaFlushCache = 0xE7;
// The four power commands E0h to E3h are contiguous, and completeStartStopUnit tests them as one
// range from STANDBY IMMEDIATE to IDLE.
constexpr UCHAR kAtaStandbyImmediate = 0xE0;
constexpr UCHAR kAtaIdleImmediate = 0xE1;
constexpr UCHAR kAtaStandby = 0xE2;
constexpr UCHAR kAtaIdle = 0xE3;
constexpr UCHAR kAtaExecuteDeviceDiagnostic = 0x90;
constexpr UCHAR kAtaSmart = 0xB0;
constexpr UCHAR kAtaSetFeatures = 0xEF;
constexpr UCHAR kAtaReadLogExt = 0x2F;
constexpr UCHAR kSmartReadLog = 0xD5;
constexpr UCHAR kSmartEnable = 0xD8;
constexpr UCHAR kSmartDisable = 0xD9;
constexpr UCHAR kSmartReturnStatus = 0xDA;
// SMART commands carry this signature in LBA mid and high; RETURN STATUS
// answers F4h/2Ch there when a threshold is exceeded.
constexpr UCHAR kSmartMid = 0x4F;
constexpr UCHAR kSmartHigh = 0xC2;
constexpr UCHAR kSmartExceededMid = 0xF4;
constexpr UCHAR kSmartExceededHigh = 0x2C;
constexpr ULONG kIdentifyBytes = 512;

using satlfields::be;
using satlfields::checkCondition;
using satlfields::invalidField;
using satlfields::word;


// The shift binds tighter than the mask, so this takes word w, moves bit b down to position 0 and
// masks it. bit(id, 49, 13) is true when word 49 has 2000h set.
bool bit(const UCHAR* id, ULONG w, ULONG b) { return (word(id, w) >> b & 1) != 0; }

// Byte i of an IDENTIFY string field (bytes swapped within each word).
UCHAR ataChar(const UCHAR* id, ULONG firstWord, ULONG i) { return id[2 * firstWord + (i ^ 1)]; }
// Space itself passes through; control bytes, 7Fh and bytes above it become spaces. Drive strings
// can hold such bytes, and the pages built with this are declared as ASCII.
UCHAR cleaned(UCHAR ch) { return ch >= 0x20 && ch <= 0x7E ? ch : ' '; }

// The emulated-data rule: byte i counts while below the allocation length and
// is written while also below the buffer's length.
class Answer {
public:
    // A null buffer gives a room of 0. The answer can then still be counted, but no byte is
    // written through the null pointer.
    Answer(SatlContext* context, SCSI_REQUEST_BLOCK* srb)
        : c(context), out(static_cast<UCHAR*>(srb->DataBuffer)), room(srb->DataBuffer != nullptr ? srb->DataTransferLength : 0) {}
    void put(ULONG i, UCHAR v) {
        if (i >= c->allocationLength) return;
        // The count is a high-water mark, not a running sum. Builders may therefore zero a range
        // first, overwrite parts of it later and fill fields in any order without counting a byte
        // twice. The longest answer here is 572 bytes, which fits the USHORT.
        if (i + 1 > c->produced) c->produced = static_cast<USHORT>(i + 1);
        if (i < room) out[i] = v;
    }
    void put16(ULONG i, ULONG v) {
        put(i, static_cast<UCHAR>(v >> 8));
        put(i + 1, static_cast<UCHAR>(v));
    }
    void put32(ULONG i, ULONG v) {
        put16(i, v >> 16);
        put16(i + 2, v);
    }
    void put64(ULONG i, ULONG64 v) {
        put32(i, static_cast<ULONG>(v >> 32));
        put32(i + 4, static_cast<ULONG>(v));
    }
    // Zero bytes from..to-1, counted as answer bytes.
    void zero(ULONG from, ULONG to) {
        for (ULONG i = from; i < to; ++i) put(i, 0);
    }
    // An answer that ends before the allocation length is reported as short. REQUEST SENSE builds
    // 18 bytes: with an allocation length of 252 the result is SatlCompletedShort, with 8 the
    // answer is cut at 8 bytes and the result is SatlCompleted.
    SatlResult finish() const { return c->produced < c->allocationLength ? SatlCompletedShort : SatlCompleted; }

private:
    SatlContext* c;
    UCHAR* out;
    ULONG room;
};

// The answer needs IDENTIFY DEVICE data: the device class serves the command from its copy.
SatlResult viaIdentify(AhciSrbExtension* e, UCHAR handler) {
    SatlContext* c = &e->satl;
    // The handler is what links the two halves of a command: satlCompleteEmulated switches on it
    // to choose the builder, so it must name the page that was asked for and not just the ATA
    // command.
    c->handler = handler;
    e->commandFis[kFisCommand] = kAtaIdentifyDevice;
    c->direction = SatlDataIn;
    c->protocol = SatlProtocolPioIn;
    c->ataTransferBytes = kIdentifyBytes;
    c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

// Sets up an ATA command without data. Just the command and count registers are written here;
// callers that need a feature code or an LBA add them afterwards.
SatlResult nonData(AhciSrbExtension* e, UCHAR handler, UCHAR command, UCHAR count = 0) {
    SatlContext* c = &e->satl;
    c->handler = handler;
    e->commandFis[kFisCommand] = command;
    e->commandFis[kFisCount] = count;
    c->direction = SatlNoData;
    c->protocol = SatlProtocolNonData;
    c->ataTransferBytes = 0;
    // A step of SatlStepNextPhase is left standing here. The completions answer SatlReissue while
    // they see it, so a caller sending its last command must set SatlStepCommandBuilt itself, or
    // the request would be translated again and again.
    if (c->step != SatlStepNextPhase) c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

// An allocation length of 0 is valid in SCSI and asks for no data, so it passes even with a null
// buffer. Otherwise the buffer must hold the full allocation length, even where the answer would
// be shorter.
bool bufferTooShort(const SCSI_REQUEST_BLOCK* srb, ULONG allocation) {
    return allocation != 0 && (srb->DataBuffer == nullptr || srb->DataTransferLength < allocation);
}

// Capacity in blocks and the block length, from IDENTIFY data.
ULONG64 capacityOf(const UCHAR* id) {
    // Word 86 bit 10 says that 48-bit addressing is enabled, and the count is then in words 100 to
    // 103; otherwise it is the 28-bit count in words 60 and 61. Both are stored lowest word first:
    // word 60 = 5678h and word 61 = 1234h give 12345678h. Each word is widened before its shift,
    // as a shift by 32 or 48 would overflow an int.
    if (bit(id, 86, 10)) {
        return static_cast<ULONG64>(word(id, 100)) | static_cast<ULONG64>(word(id, 101)) << 16 |
               static_cast<ULONG64>(word(id, 102)) << 32 | static_cast<ULONG64>(word(id, 103)) << 48;
    }
    return static_cast<ULONG64>(word(id, 60)) | static_cast<ULONG64>(word(id, 61)) << 16;
}

// Missing device information or a sector size of 0 falls back to 512, so the result is never 0 and
// answerLimitsPage can divide by it.
ULONG blockLengthOf(const SatlDeviceInfo* info) { return info != nullptr && info->sectorSize != 0 ? info->sectorSize : 512; }

// ---- INQUIRY

SatlResult translateAtaInformationSignature(AhciSrbExtension* e);

SatlResult translateInquiry(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const bool evpd = (cdb[1] & 1) != 0;
    c->allocationLength = be(cdb + 3, 2);
    // These checks run on the first pass. Page 89h comes through here a second time with
    // SatlStepNextPhase, when the request has already been accepted and half answered. A page code
    // without EVPD is refused, since standard INQUIRY data has no pages.
    if (c->step == SatlStepNew && (bufferTooShort(srb, c->allocationLength) || (!evpd && cdb[2] != 0))) {
        return invalidField(c, srb);
    }
    if (!evpd) return viaIdentify(e, SatlHandlerInquiryStandard);
    switch (cdb[2]) {
        case 0x00: {
            // The fourth byte is the number of page codes after it, here 7, and the codes are in
            // ascending order. The list must agree with the cases of this switch: a page added to
            // one has to be added to the other and the count raised.
            static const UCHAR pages[] = {0x00, 0x00, 0x00, 0x07, 0x00, 0x80, 0x83, 0x89, 0xB0, 0xB1, 0xB2};
            Answer a(c, srb);
            for (ULONG i = 0; i < sizeof pages; ++i) a.put(i, pages[i]);
            c->handler = SatlHandlerInquiryPages;
            // No ATA command is needed for this list, so the request ends here and
            // satlCompleteEmulated is not involved.
            c->step = SatlStepFinished;
            return a.finish();
        }
        case 0x80: return viaIdentify(e, SatlHandlerInquirySerial);
        case 0x83: return viaIdentify(e, SatlHandlerInquiryDeviceId);
        case 0x89:
            // The second pass adds the device signature to what the first wrote.
            if (c->step == SatlStepNextPhase) return translateAtaInformationSignature(e);
            return viaIdentify(e, SatlHandlerInquiryAtaInformation);
        case 0xB0: return viaIdentify(e, SatlHandlerInquiryLimits);
        case 0xB1: return viaIdentify(e, SatlHandlerInquiryCharacteristics);
        case 0xB2: return viaIdentify(e, SatlHandlerInquiryProvisioning);
        default: return invalidField(c, srb);
    }
}

// Builds 70 bytes of standard data. Byte 4 holds the length that follows it, 41h = 65, so 5 + 65 =
// 70 must stay equal to the end of the last field written below.
void answerStandardInquiry(Answer& a, const UCHAR* id) {
    a.put(0, 0x00);
    a.put(1, bit(id, 0, 7) ? 0x80 : 0x00);
    a.put(2, 0x05);
    a.put(3, 0x02);
    a.put(4, 0x41);
    a.put(5, 0);
    a.put(6, 0);
    a.put(7, 0x02);
    const char vendor[9] = "ATA     ";
    for (ULONG i = 0; i < 8; ++i) a.put(8 + i, static_cast<UCHAR>(vendor[i]));
    // The SCSI product field has 16 characters and the ATA model has 40, so the model is cut after
    // its first 16.
    for (ULONG i = 0; i < 16; ++i) a.put(16 + i, ataChar(id, 27, i));
    // The firmware revision has 8 characters but the SCSI field has 4. The last four are
    // preferred, and the first four are used when the last are all blank: "ABCD1234" gives "1234",
    // and "1.05    " gives "1.05".
    bool tailBlank = true;
    for (ULONG i = 4; i < 8; ++i) tailBlank = tailBlank && ataChar(id, 23, i) == ' ';
    for (ULONG i = 0; i < 4; ++i) a.put(32 + i, ataChar(id, 23, tailBlank ? i : i + 4));
    a.put(36, 'A');
    a.put(37, 'T');
    a.put(38, 'A');
    a.zero(39, 58);
    static const USHORT versions[] = {0x0080, 0x0C20, 0x0460, 0x04C0, 0x1623};
    // The five descriptors take bytes 58 to 67. The sixth, at 68, depends on two IDENTIFY bits and
    // is 0 when either is clear, so the answer has the same length in both cases.
    for (ULONG i = 0; i < 5; ++i) a.put16(58 + 2 * i, versions[i]);
    a.put16(68, bit(id, 48, 0) && bit(id, 69, 7) ? 0xFFC0 : 0);
}

void answerSerialPage(Answer& a, const UCHAR* id) {
    a.put(0, 0x00);
    a.put(1, 0x80);
    a.put(2, 0x00);
    // The length 14h = 20 matches the 20 characters of the serial number in words 10 to 19, which
    // makes the page 24 bytes long. Leading and trailing blanks are kept.
    a.put(3, 0x14);
    for (ULONG i = 0; i < 20; ++i) a.put(4 + i, cleaned(ataChar(id, 10, i)));
}

void answerDeviceIdPage(Answer& a, const UCHAR* id) {
    a.put(0, 0x00);
    a.put(1, 0x83);
    a.put(2, 0x00);
    ULONG at = 4;
    // Word 84 bit 8 says that the drive has a world wide name. It then comes first, as a binary
    // NAA designator of 4 + 8 bytes, and pushes the text designator from offset 4 to offset 16.
    const bool wwn = bit(id, 84, 8);
    if (wwn) {
        a.put(4, 0x01);
        a.put(5, 0x03);
        a.put(6, 0x00);
        a.put(7, 0x08);
        // Word 108 is the most significant part of the name, so the words go out in ascending
        // order and put16 writes each one high byte first.
        for (ULONG w = 0; w < 4; ++w) a.put16(8 + 2 * w, word(id, 108 + w));
        at = 16;
    }
    // The text designator takes 4 + 68 = 72 bytes and the world wide name another 12, hence 84 or
    // 72. The length is written late because it depends on whether the name is there; Answer does
    // not mind the order.
    a.put(3, wwn ? 84 : 72);
    a.put(at, 0x02);
    a.put(at + 1, 0x01);
    a.put(at + 2, 0x00);
    // 44h = 68 is the vendor (8), the model (40) and the serial number (20) joined together. Model
    // and serial number make the designator distinct per drive even when there is no world wide
    // name.
    a.put(at + 3, 0x44);
    const char vendor[9] = "ATA     ";
    for (ULONG i = 0; i < 8; ++i) a.put(at + 4 + i, static_cast<UCHAR>(vendor[i]));
    for (ULONG i = 0; i < 40; ++i) a.put(at + 12 + i, cleaned(ataChar(id, 27, i)));
    for (ULONG i = 0; i < 20; ++i) a.put(at + 52 + i, cleaned(ataChar(id, 10, i)));
}

void answerLimitsPage(Answer& a, const SatlDeviceInfo* info) {
    a.put(0, 0x00);
    a.put(1, 0xB0);
    a.put(2, 0x00);
    a.put(3, 0x3C);
    // The whole 64-byte page is zeroed and counted first, so a limit that is not filled in below
    // reads as 0, which means not reported.
    a.zero(4, 64);
    // The host is given its limit in blocks, not bytes: 131072 bytes per transfer with 512-byte
    // sectors gives 256. The same figure serves as the maximum and as the optimal transfer length.
    const ULONG blocks = info->maxTransferBytes / blockLengthOf(info);
    a.put32(8, blocks);
    a.put32(12, blocks);
    if (info->has(SatlTrimSupported)) {
        // A TRIM range entry takes 8 bytes and covers at most 65535 sectors. With 512-byte blocks
        // and maxDsmBlocks = 8 there is room for 512 / 8 * 8 = 512 entries, so the page allows 512
        // descriptors and 512 * 65535 = 33553920 blocks in one UNMAP.
        const ULONG d = blockLengthOf(info) / 8 * info->maxDsmBlocks;
        a.put32(20, d * 65535);
        a.put32(24, d);
    }
}

void answerCharacteristicsPage(Answer& a, const UCHAR* id) {
    a.put(0, 0x00);
    a.put(1, 0xB1);
    a.put(2, 0x00);
    a.put(3, 0x3C);
    // Word 217 is the nominal rotation rate and can be passed on unchanged, as ATA and SCSI code
    // it alike, with 1 meaning a non-rotating medium. The low four bits of word 168 are the form
    // factor.
    a.put16(4, word(id, 217));
    a.put(6, 0);
    a.put(7, static_cast<UCHAR>(word(id, 168) & 0x0F));
    a.zero(8, 64);
}

void answerProvisioningPage(Answer& a, const SatlDeviceInfo* info) {
    a.put(0, 0x00);
    a.put(1, 0xB2);
    a.put(2, 0x00);
    a.put(3, 0x04);
    a.put(4, 0);
    UCHAR flags = 0;
    if (info->has(SatlTrimSupported)) {
        flags = 0x80;
        if (info->has(SatlDeterministicReadAfterTrim)) {
            flags |= 0x02;
            // Zeroes after TRIM are claimed only together with deterministic reads.
            // answerReadCapacity16 nests its zeroes bit in the same way, and the two answers
            // should stay in agreement when either is changed.
            if (info->has(SatlZeroesAfterTrim)) flags |= 0x04;
        }
    }
    a.put(5, flags);
    a.put(6, 0);
    a.put(7, 0);
}

// ---- READ CAPACITY

SatlResult translateReadCapacity(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    if (cdb[0] == 0x25) {
        // A nonzero LBA or the PMI bit asks for the capacity up to a given block, which is not
        // supported here, so both must be 0. READ CAPACITY (16) below applies the same rule to its
        // 8-byte LBA.
        if ((cdb[2] | cdb[3] | cdb[4] | cdb[5]) != 0 || (cdb[8] & 1) != 0) return invalidField(c, srb);
        // The 10-byte command has no allocation length field. Its answer has a fixed size of 8
        // bytes, so that value is set here for Answer to work with.
        c->allocationLength = 8;
        if (bufferTooShort(srb, 8)) return invalidField(c, srb);
        return viaIdentify(e, SatlHandlerReadCapacity10);
    }
    if ((cdb[1] & 0x1F) != 0x10) return invalidField(c, srb);
    for (ULONG i = 2; i <= 9; ++i) {
        if (cdb[i] != 0) return invalidField(c, srb);
    }
    if ((cdb[14] & 1) != 0) return invalidField(c, srb);
    c->allocationLength = be(cdb + 10, 4);
    if (bufferTooShort(srb, c->allocationLength)) return invalidField(c, srb);
    return viaIdentify(e, SatlHandlerReadCapacity16);
}

void answerReadCapacity10(Answer& a, const UCHAR* id, const SatlDeviceInfo* info) {
    const ULONG64 capacity = capacityOf(id);
    // The field is the address of the last block, not the number of blocks: 1000 blocks give 999.
    // A disk too large for 32 bits gives FFFFFFFFh, which tells the host to use READ CAPACITY
    // (16); an unknown capacity of 0 gives the same value.
    a.put32(0, capacity > 0xFFFFFFFFull || capacity == 0 ? 0xFFFFFFFF : static_cast<ULONG>(capacity - 1));
    a.put32(4, blockLengthOf(info));
}

void answerReadCapacity16(Answer& a, const UCHAR* id, const SatlDeviceInfo* info) {
    const ULONG64 capacity = capacityOf(id);
    // A capacity of 0 is caught first, since subtracting 1 would wrap to the largest 64-bit
    // address.
    a.put64(0, capacity != 0 ? capacity - 1 : 0);
    a.put32(8, blockLengthOf(info));
    a.put(12, 0);
    const USHORT w106 = word(id, 106);
    // Word 106 bit 13 says that a physical sector holds several logical ones, and the low four
    // bits give the power of two. A 4096-byte physical sector with 512-byte logical sectors has
    // exponent 3.
    const ULONG exponent = (w106 & 0x2000) != 0 ? (w106 & 0x0F) : 0;
    a.put(13, static_cast<UCHAR>(exponent));
    ULONG aligned = 0;
    const ULONG h = word(id, 209) & 0x3FFF;
    if (h != 0 && exponent != 0) {
        const ULONG m = 1u << exponent;
        // Word 209 gives the position of LBA 0 inside its physical sector, and SCSI wants the
        // first LBA that starts a physical sector. With exponent 3 and h = 1, m is 8 and the
        // result is (8 - 1) % 8 = 7. The outer remainder turns 8 into 0 when h is a multiple of m.
        aligned = (m - h % m) % m;
    }
    // The aligned address is a 14-bit field: its upper six bits share byte 14 with the two
    // provisioning flags, and its lower eight fill byte 15.
    UCHAR b14 = static_cast<UCHAR>(aligned >> 8 & 0x3F);
    if (info->has(SatlTrimSupported) && info->has(SatlDeterministicReadAfterTrim)) {
        b14 |= 0x80;
        if (info->has(SatlZeroesAfterTrim)) b14 |= 0x40;
    }
    a.put(14, b14);
    a.put(15, static_cast<UCHAR>(aligned));
    a.zero(16, 32);
}

// ---- START STOP UNIT

// Unless NO_FLUSH is set or the flush has been done, the cache is flushed first.
bool flushFirst(AhciSrbExtension* e, const UCHAR* cdb) {
    SatlContext* c = &e->satl;
    if ((cdb[4] & 0x04) != 0 || c->step == SatlStepNextPhase) return false;
    nonData(e, SatlHandlerStartStopUnit, kAtaFlushCache);
    // This must follow nonData, which would leave a different step on the first pass. It makes the
    // completion of the flush answer SatlReissue; the CDB is then translated again, and the test
    // above lets the real command through.
    c->step = SatlStepNextPhase;
    return true;
}

SatlResult translateStartStopUnit(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const UCHAR b4 = cdb[4];
    // Byte 4 has the power condition in its upper four bits and the START and LOEJ bits at the
    // bottom. 0Bh is the highest condition handled, so anything from C0h up is refused; the gaps
    // below it fall to the default case.
    if (b4 >= 0xC0) return invalidField(c, srb);
    const UCHAR condition = b4 >> 4;
    const bool start = (b4 & 1) != 0, loej = (b4 & 2) != 0;
    c->allocationLength = 0;
    // Verifying one sector makes the drive access its medium, and so spin up, without moving any
    // data to the host.
    auto readVerify = [&] {
        SatlResult r = nonData(e, SatlHandlerStartStopUnit, kAtaReadVerifySectors, 1);
        e->commandFis[kFisLba0] = 1;  // CHS sector 1, cylinder 0, head 0
        // In the active condition this runs as the second phase, where nonData keeps
        // SatlStepNextPhase. Setting the step here makes this command the last one.
        c->step = SatlStepCommandBuilt;
        return r;
    };
    // Used where cached data should reach the medium before the drive spins down. The first pass
    // sends the flush and the second sends the given command; with NO_FLUSH the command goes out
    // at once.
    auto afterFlush = [&](UCHAR command, UCHAR count) {
        if (flushFirst(e, cdb)) return SatlSendAtaCommand;
        SatlResult r = nonData(e, SatlHandlerStartStopUnit, command, count);
        c->step = SatlStepCommandBuilt;
        return r;
    };
    switch (condition) {
        case 0:
            if (start) return loej ? invalidField(c, srb) : readVerify();
            if (loej) {
                if (!c->device->has(SatlRemovableMedia)) return invalidField(c, srb);
                SatlResult r = nonData(e, SatlHandlerStartStopUnit, 0xED);
                c->step = SatlStepCommandBuilt;
                return r;
            }
            return afterFlush(kAtaStandbyImmediate, 0);
        case 1:
            // The active condition takes two commands: IDLE with a count of 0 turns the standby
            // timer off, so the drive does not spin down again by itself, and the verify on the
            // second pass wakes it. The stored timer code is cleared to match what MODE SENSE will
            // report.
            if (c->step != SatlStepNextPhase) {
                c->device->standbyTimerCode = 0;
                nonData(e, SatlHandlerStartStopUnit, kAtaIdle, 0);
                c->step = SatlStepNextPhase;
                return SatlSendAtaCommand;
            }
            return readVerify();
        case 2: {
            if (flushFirst(e, cdb)) return SatlSendAtaCommand;
            SatlResult r = nonData(e, SatlHandlerStartStopUnit, kAtaIdleImmediate);
            // A nonzero power condition modifier asks for more than plain idle. Feature 44h with
            // these LBA bytes is the unload form of IDLE IMMEDIATE, which moves the heads off the
            // medium.
            if ((cdb[3] & 0x0F) != 0) {
                e->commandFis[kFisFeatures] = 0x44;
                e->commandFis[kFisLba0] = 0x4C;
                e->commandFis[kFisLba1] = 0x4E;
                e->commandFis[kFisLba2] = 0x55;
            }
            c->step = SatlStepCommandBuilt;
            return r;
        }
        case 3: return afterFlush(kAtaStandbyImmediate, 0);
        case 0x0B:
            // STANDBY with a count of 0 also disables the standby timer, so the stored code is
            // cleared with it. When a flush comes first this line runs on both passes, with the
            // same result.
            c->device->standbyTimerCode = 0;
            return afterFlush(kAtaStandby, 0);
        default: return invalidField(c, srb);
    }
}

SatlResult completeStartStopUnit(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus) {
    SatlContext* c = &e->satl;
    const UCHAR command = e->commandFis[kFisCommand];
    if ((ataStatus & kAtaStatusErr) != 0) {
        if (command == kAtaReadVerifySectors || (command >= kAtaStandbyImmediate && command <= kAtaIdle) ||
            command == kAtaFlushCache) {
            return checkCondition(c, srb, kSenseAbortedCommand, 0x2C);
        }
        if (command == 0xED) return checkCondition(c, srb, kSenseAbortedCommand, 0x53);
        return invalidField(c, srb);
    }
    // STANDBY IMMEDIATE is sent both for a plain stop (condition 0) and for the standby condition
    // (3), so the ATA command alone cannot tell them apart. The CDB decides. It matters
    // afterwards: a stopped device fails TEST UNIT READY, while one in standby does not.
    const bool stop = (srb->Cdb[4] >> 4) == 0;
    switch (command) {
        case kAtaReadVerifySectors: c->device->state = SatlDeviceActive; break;
        case kAtaStandbyImmediate:
        case kAtaStandby:
        case 0xED: c->device->state = stop ? SatlDeviceStopped : SatlDeviceStandbyByCommand; break;
        case kAtaIdleImmediate: c->device->state = SatlDeviceIdleByCommand; break;
        // FLUSH CACHE and IDLE end up here. They are first phases, and the state changes when the
        // command that follows them completes.
        default: break;
    }
    if (c->step == SatlStepNextPhase) return SatlReissue;
    c->step = SatlStepFinished;
    return SatlCompleted;
}


// ---- the device's last D2H register FIS

const UCHAR* d2hFis(const AhciSrbExtension* e) {
    return e->receivedFis != nullptr ? e->receivedFis + kReceivedFisD2hOffset : nullptr;
}
// Byte offsets inside the register FIS. The LBA is split in two: its low three bytes come before
// the device register and its high three after it.
constexpr ULONG kD2hStatus = 2, kD2hError = 3, kD2hLba0 = 4, kD2hLba1 = 5, kD2hLba2 = 6, kD2hDevice = 7,
                kD2hLba3 = 8, kD2hLba4 = 9, kD2hLba5 = 10, kD2hCount = 12, kD2hCountExp = 13;

// Writes the feature, LBA mid and LBA high registers, which nonData does not touch, so the two can
// be called in either order. A log read also puts the log address into the low LBA byte.
void smartSignature(AhciSrbExtension* e, UCHAR feature) {
    e->commandFis[kFisFeatures] = feature;
    e->commandFis[kFisLba1] = kSmartMid;
    e->commandFis[kFisLba2] = kSmartHigh;
}

// Both bytes must have changed. A drive within its thresholds returns the 4Fh/C2h signature it was
// sent.
bool thresholdExceeded(const UCHAR* fis) { return fis[kD2hLba1] == kSmartExceededMid && fis[kD2hLba2] == kSmartExceededHigh; }

// ---- VPD page 89h (ATA information)

bool printable(UCHAR ch) { return ch > 0x20 && ch <= 0x7E; }

void answerAtaInformationFirst(Answer& a, const UCHAR* id) {
    a.put(0, 0x00);
    a.put(1, 0x89);
    a.put16(2, 0x238);
    a.zero(4, 8);
    // The model's first word names the vendor; the rest, from its next
    // non-blank character, the product.
    ULONG i = 0;
    for (; i < 8 && printable(ataChar(id, 27, i)); ++i) a.put(8 + i, ataChar(id, 27, i));
    // For the model "ACME DISK 100" the scan stops at the space, so i is 4: the vendor is "ACME"
    // filled up with blanks, and the product starts at "DISK 100". A first word longer than 8
    // characters is split, "ABCDEFGHIJ" into "ABCDEFGH" and "IJ".
    const ULONG vendorEnd = i;
    for (; i < 8; ++i) a.put(8 + i, ' ');
    ULONG from = vendorEnd;
    while (from < 40 && cleaned(ataChar(id, 27, from)) == ' ') ++from;
    UCHAR product[16];
    // The model has 40 characters, so positions past its end are taken as blanks rather than read
    // from the IDENTIFY words behind it.
    for (ULONG k = 0; k < 16; ++k) product[k] = from + k < 40 ? cleaned(ataChar(id, 27, from + k)) : ' ';
    ULONG end = 16;
    while (end > 0 && product[end - 1] == ' ') --end;
    // Trailing blanks of the product become zero bytes, unlike the vendor field above, which is
    // filled up with spaces.
    for (ULONG k = 0; k < 16; ++k) a.put(16 + k, k < end ? product[k] : 0);
    bool firstBlank = true;
    for (ULONG k = 0; k < 4; ++k) firstBlank = firstBlank && id[46 + k] == ' ';
    for (ULONG k = 0; k < 4; ++k) a.put(32 + k, id[46 + (firstBlank ? 4 : 0) + k]);
    // Bytes 36 to 55 are the place of the device signature. They are zeroed here and filled on the
    // second pass by answerAtaInformationSignature. The full page is 60 + 512 = 572 bytes, which
    // is 238h plus the 4-byte header.
    a.zero(36, 56);
    a.put(56, kAtaIdentifyDevice);
    a.zero(57, 60);
    for (ULONG k = 0; k < kIdentifyBytes; ++k) a.put(60 + k, id[k]);
}

// The device signature after EXECUTE DEVICE DIAGNOSTIC, as a D2H register FIS.
void answerAtaInformationSignature(Answer& a, const UCHAR* fis) {
    // 34h is the type of a device-to-host register FIS. Just bytes 36 to 55 are written, so the
    // rest of the page stays as the first pass left it in the buffer, and the produced count,
    // which put can only raise, is not lowered.
    a.put(36, 0x34);
    a.put(37, 0x00);
    a.put(38, fis[kD2hStatus]);
    a.put(39, fis[kD2hError]);
    a.put(40, fis[kD2hLba0]);
    a.put(41, fis[kD2hLba1]);
    a.put(42, fis[kD2hLba2]);
    a.put(43, fis[kD2hDevice]);
    a.put(44, fis[kD2hLba3]);
    a.put(45, fis[kD2hLba4]);
    a.put(46, fis[kD2hLba5]);
    a.put(47, 0);
    a.put(48, fis[kD2hCount]);
    a.put(49, fis[kD2hCountExp]);
    a.zero(50, 56);
}

SatlResult translateAtaInformationSignature(AhciSrbExtension* e) {
    SatlContext* c = &e->satl;
    // A handler of its own sends the completion to the branch that reads the received FIS, not
    // back to the IDENTIFY builder of the first pass.
    c->handler = SatlHandlerInquiryAtaDiagnostic;
    e->commandFis[kFisCommand] = kAtaExecuteDeviceDiagnostic;
    // The diagnostic moves no data: its answer is the signature in the registers.
    c->direction = SatlNoData;
    c->protocol = SatlProtocolDiagnostic;
    c->ataTransferBytes = 0;
    c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

// ---- MODE SENSE

constexpr UCHAR kPageReadWriteErrorRecovery = 0x01;
constexpr UCHAR kPageDisconnectReconnect = 0x02;
constexpr UCHAR kPageCaching = 0x08;
constexpr UCHAR kPageControl = 0x0A;
constexpr UCHAR kPagePowerCondition = 0x1A;
constexpr UCHAR kPageInformationalExceptions = 0x1C;
constexpr UCHAR kPageAll = 0x3F;

// The values are bits 7 and 6 of CDB byte 2, so the shifted field can be compared with them
// directly. Saved values are refused in translateModeSense and do not reach the page builder.
enum PageControl : UCHAR { PageCurrent = 0, PageChangeable = 1, PageDefault = 2, PageSaved = 3 };

// Handler offsets in the order the handler table gives the pages.
constexpr UCHAR kModePageOrder[] = {kPageCaching, kPageInformationalExceptions, kPageReadWriteErrorRecovery,
                                    kPageDisconnectReconnect, kPageControl, kPagePowerCondition, kPageAll};

// Lengths include the two-byte page header. The 72 for all pages is 12 + 16 + 20 + 12 + 12, the
// sum of the pages listed in answerModeSense; it goes into the header before the pages are
// written, so list and sum must change together. The power condition page is not among them.
ULONG modePageLength(UCHAR page) {
    switch (page) {
        case kPageDisconnectReconnect: return 16;
        case kPageCaching: return 20;
        case kPageAll: return 72;
        default: return 12;
    }
}

// The standby timer in 100 ms units the ATA STANDBY count c stands for.
ULONG standbyTimerOf(UCHAR c) {
    // Counts 1 to 240 are steps of 5 seconds and 241 to 251 steps of 30 minutes: 120 gives 6000
    // (10 minutes) and 242 gives 36000 (1 hour). The single codes below are 21 minutes, 12 hours
    // and 21 minutes 15 seconds. A count of 0, timer off, gives 0.
    if (c <= 240) return 50u * c;
    if (c <= 251) return 18000u * (c - 240u);
    switch (c) {
        case 252: return 12600;
        case 253: return 432000;
        case 255: return 12750;
        default: return 0xFFFFFFFF;
    }
}

// One mode page at `at`; the bytes it took.
ULONG putModePage(Answer& a, ULONG at, UCHAR page, UCHAR control, const UCHAR* id, const SatlDeviceInfo* info) {
    const bool changeable = control == PageChangeable;
    const ULONG length = modePageLength(page);
    // Zeroing first fixes the length of the page and leaves the cases below to write just the
    // fields that are not 0.
    a.zero(at, at + length);
    a.put(at, page);
    a.put(at + 1, static_cast<UCHAR>(length - 2));
    switch (page) {
        case kPageReadWriteErrorRecovery:
            if (!changeable) a.put(at + 2, 0x80);  // AWRE
            break;
        case kPageDisconnectReconnect: break;
        case kPageCaching:
            // For changeable values the page is a mask of the bits MODE SELECT can alter: write
            // cache enable in byte 2 and read-ahead disable in byte 12. These are the two bits
            // selectCaching acts on.
            if (changeable) {
                a.put(at + 2, 0x04);
                a.put(at + 12, 0x20);
            } else if (control == PageCurrent) {
                a.put(at + 2, bit(id, 85, 5) ? 0x04 : 0x00);
                // The sense is inverted. ATA reports look-ahead as enabled, SCSI has a bit that
                // disables it, so a set word 85 bit 6 gives 0.
                a.put(at + 12, bit(id, 85, 6) ? 0x00 : 0x20);
            }
            break;
        case kPageControl:
            if (!changeable) {
                a.put(at + 3, 0x10);
                a.put16(at + 8, 0xFFFF);
            }
            if (info->descriptorSense != 0) a.put(at + 2, 0x04);
            break;
        case kPagePowerCondition:
            // The timer is shown only if the drive uses the standard timer values, since the
            // conversion would be meaningless otherwise. selectPowerCondition asks for the same
            // bit before it sets a timer.
            if (control == PageCurrent && bit(id, 49, 13)) {
                a.put(at + 3, 0x01);
                a.put32(at + 8, standbyTimerOf(info->standbyTimerCode));
            }
            break;
        case kPageInformationalExceptions: {
            const bool enabled = bit(id, 82, 0) && bit(id, 85, 0);
            // 08h is the bit that disables exception reporting. It is clear for current values
            // with SMART both supported and enabled; for default values it is set, and for
            // changeable values it is the mask of the bit that selectExceptions acts on.
            a.put(at + 2, control == PageCurrent && enabled ? 0x00 : 0x08);
            if (!changeable) a.put(at + 3, 0x06);
            break;
        }
        default: break;
    }
    return length;
}

SatlResult translateModeSense(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const bool six = cdb[0] == 0x1A;
    c->allocationLength = six ? cdb[4] : be(cdb + 7, 2);
    if (bufferTooShort(srb, c->allocationLength)) return invalidField(c, srb);
    if ((cdb[2] >> 6) == PageSaved) return checkCondition(c, srb, kSenseIllegalRequest, kAscSavingNotSupported);
    const UCHAR page = cdb[2] & 0x3F;
    if (page == kPageInformationalExceptions && !c->device->has(SatlSmartSupported)) return invalidField(c, srb);
    for (UCHAR i = 0; i < sizeof kModePageOrder; ++i) {
        if (kModePageOrder[i] == page) {
            // The page's index travels inside the handler number, and satlCompleteEmulated
            // subtracts the base to get it back. The control page has index 4, so MODE SENSE (10)
            // gives SatlHandlerModeSense10First + 4. This holds as long as the handler table and
            // kModePageOrder list the pages in the same order.
            return viaIdentify(e, static_cast<UCHAR>((six ? SatlHandlerModeSense6First : SatlHandlerModeSense10First) + i));
        }
    }
    return invalidField(c, srb);
}

void answerModeSense(Answer& a, const UCHAR* cdb, const UCHAR* id, const SatlDeviceInfo* info, UCHAR pageIndex) {
    const bool six = cdb[0] == 0x1A;
    const bool dbd = (cdb[1] & 0x08) != 0;
    // The long descriptor exists in the 10-byte command alone, and it has no meaning when the host
    // has disabled block descriptors.
    const bool longLba = !six && !dbd && (cdb[1] & 0x10) != 0;
    const UCHAR control = cdb[2] >> 6;
    const UCHAR page = kModePageOrder[pageIndex];
    const ULONG header = six ? 4 : 8;
    const ULONG descriptor = dbd ? 0 : longLba ? 16 : 8;
    const ULONG total = header + descriptor + modePageLength(page);
    const UCHAR dpoFua = info->has(SatlFuaSupported) ? 0x10 : 0x00;
    if (six) {
        // The length field does not count itself. The caching page with a short descriptor gives 4
        // + 8 + 20 = 32, so byte 0 is 31; in the 10-byte form the total is 36 and the two-byte
        // field holds 34.
        a.put(0, static_cast<UCHAR>(total - 1));
        a.put(1, 0);
        a.put(2, dpoFua);
        a.put(3, static_cast<UCHAR>(descriptor));
    } else {
        a.put16(0, total - 2);
        a.put(2, 0);
        a.put(3, dpoFua);
        a.put(4, longLba ? 0x01 : 0x00);
        a.put(5, 0);
        a.put16(6, descriptor);
    }
    const ULONG64 capacity = capacityOf(id);
    const ULONG blockLength = blockLengthOf(info);
    if (descriptor == 8) {
        a.put32(header, static_cast<ULONG>(capacity));
        a.put(header + 4, 0);
        // The block length has three bytes here: the top one is written alone, and put16 takes the
        // lower 16 bits of the value.
        a.put(header + 5, static_cast<UCHAR>(blockLength >> 16));
        a.put16(header + 6, blockLength);
    } else if (descriptor == 16) {
        a.put64(header, capacity);
        a.zero(header + 8, header + 12);
        a.put32(header + 12, blockLength);
    }
    ULONG at = header + descriptor;
    if (page != kPageAll) {
        putModePage(a, at, page, control, id, info);
        return;
    }
    static const UCHAR all[] = {kPageReadWriteErrorRecovery, kPageDisconnectReconnect, kPageCaching, kPageControl,
                                kPageInformationalExceptions};
    // putModePage returns the length it used, which moves the next page right behind the last.
    for (UCHAR p : all) at += putModePage(a, at, p, control, id, info);
}

// ---- MODE SELECT

SatlResult invalidParameter(SatlContext* c, SCSI_REQUEST_BLOCK* srb) {
    c->step = SatlStepFinished;
    return checkCondition(c, srb, kSenseIllegalRequest, kAscInvalidFieldInParameterList);
}

// The ATA STANDBY count for a standby timer of t × 100 ms (t > 0).
UCHAR standbyCountOf(ULONG t) {
    // Rounds up to the next 5 seconds, so the drive does not go to standby early: 600 (60 s) gives
    // 599 / 50 + 1 = 12, and 601 gives 13. The caller handles 0 separately, because t - 1 would
    // wrap.
    if (t <= 12000) return static_cast<UCHAR>((t - 1) / 50 + 1);
    if (t <= 12600) return 252;
    if (t <= 12750) return 255;
    if (t <= 17999) return 241;
    // From 30 minutes on the value is rounded down to whole half hours: 45000 (75 minutes) gives
    // 240 + 2 = 242, one hour. The upper limit 198000 gives 251, the last count of this kind.
    if (t <= 198000) return static_cast<UCHAR>(240 + t / 18000);
    return 253;
}

// The working values of a MODE SELECT of the caching page between its two SET FEATURES.
constexpr ULONG kWorkWce = 0;
constexpr ULONG kWorkDra = 1;

SatlResult sendSetFeatures(AhciSrbExtension* e, UCHAR feature, UCHAR step) {
    nonData(e, SatlHandlerModeSelectCaching, kAtaSetFeatures);
    e->commandFis[kFisFeatures] = feature;
    // Set after nonData so that the caller's choice wins: SatlStepNextPhase for the first of the
    // two commands, SatlStepCommandBuilt for the last.
    e->satl.step = step;
    return SatlSendAtaCommand;
}

SatlResult selectCaching(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, const UCHAR* p) {
    SatlContext* c = &e->satl;
    // Everything is checked before the first command goes out, so a bad list changes nothing on
    // the drive. Bits that MODE SENSE does not show as changeable are mostly refused, and so are
    // nonzero bytes 3 to 11.
    if (p[1] != 0x12 || (p[2] & ~0x04) != 0 || (p[12] & 0xC1) != 0) return invalidParameter(c, srb);
    for (ULONG i = 3; i <= 11; ++i) {
        if (p[i] != 0) return invalidParameter(c, srb);
    }
    if ((p[13] | p[14] | p[15]) != 0) return invalidParameter(c, srb);
    c->working[kWorkWce] = (p[2] & 0x04) != 0;
    c->working[kWorkDra] = (p[12] & 0x20) != 0;
    // Feature 02h enables the write cache and 82h disables it. The read-ahead setting follows once
    // this command has completed.
    return sendSetFeatures(e, c->working[kWorkWce] ? 0x02 : 0x82, SatlStepNextPhase);
}

SatlResult selectControl(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, const UCHAR* p) {
    SatlContext* c = &e->satl;
    if (p[1] != 0x0A || (p[2] & ~0x0E) != 0 || p[3] >= 0x20 || (p[4] & 0x38) != 0 || (p[5] & 0x47) != 0) {
        return invalidParameter(c, srb);
    }
    // This page needs no ATA command. The setting belongs to the device, not to the request, so it
    // outlives this command, and putModePage shows it in the control page.
    c->device->descriptorSense = (p[2] & 0x04) != 0 ? 1 : 0;
    c->step = SatlStepFinished;
    return SatlCompleted;
}

SatlResult selectPowerCondition(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, const UCHAR* p, const UCHAR* id) {
    SatlContext* c = &e->satl;
    if (p[1] != 0x0A || (p[3] & 0x02) != 0) return invalidParameter(c, srb);
    // With the standby bit clear there is no timer to set. The command succeeds, and the drive's
    // present timer stays as it is.
    if ((p[3] & 0x01) == 0) {
        c->step = SatlStepFinished;
        return SatlCompleted;
    }
    // Standby timer values need IDENTIFY word 49 bit 13, read from the device's
    // copy the device class lends the translation.
    if (id == nullptr || !bit(id, 49, 13)) return invalidParameter(c, srb);
    const ULONG t = be(p + 8, 4);
    // A timer of 0 means standby at once, so it becomes STANDBY IMMEDIATE. Any other value is
    // converted: 3000 (5 minutes) gives count 60, which is stored so that MODE SENSE reports 3000
    // again; 3001 gives 61 and reads back as 3050.
    if (t == 0) {
        nonData(e, SatlHandlerModeSelectPowerCondition, kAtaStandbyImmediate);
    } else {
        const UCHAR count = standbyCountOf(t);
        c->device->standbyTimerCode = count;
        nonData(e, SatlHandlerModeSelectPowerCondition, kAtaStandby, count);
    }
    c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

SatlResult selectExceptions(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, const UCHAR* p) {
    SatlContext* c = &e->satl;
    if (p[1] != 0x0A || (p[2] & 0x84) != 0 || (p[3] & 0x0F) != 6) return invalidParameter(c, srb);
    nonData(e, SatlHandlerModeSelectExceptions, kAtaSmart);
    // The bit disables exception reporting, so a set bit turns SMART off and a clear one turns it
    // on.
    smartSignature(e, (p[2] & 0x08) != 0 ? kSmartDisable : kSmartEnable);
    c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

// The first mode page of the parameter list is acted on; the rest is not looked at.
SatlResult translateModeSelect(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, const UCHAR* id) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    // The caching page is the one MODE SELECT that takes two commands, so a second pass means its
    // first SET FEATURES has completed. Feature 55h disables read look-ahead and AAh enables it.
    if (c->step == SatlStepNextPhase) {
        return sendSetFeatures(e, c->working[kWorkDra] ? 0x55 : 0xAA, SatlStepCommandBuilt);
    }
    if (c->step != SatlStepNew) return SatlFailed;
    c->step = SatlStepStarted;
    // Without the PF bit the list would be in a vendor's own format, which cannot be interpreted
    // here.
    if ((cdb[1] & 0x10) == 0) return invalidField(c, srb);
    const bool six = cdb[0] == 0x15;
    const ULONG length = six ? cdb[4] : be(cdb + 7, 2);
    c->allocationLength = 0;
    if (length == 0) {
        c->step = SatlStepFinished;
        return SatlCompleted;
    }
    if (srb->DataBuffer == nullptr || srb->DataTransferLength < length) return invalidField(c, srb);
    const UCHAR* list = static_cast<const UCHAR*>(srb->DataBuffer);
    const ULONG headerBytes = six ? 4 : 8;
    // A list that ends inside the header or the block descriptors holds no mode page. It is
    // accepted and changes nothing.
    if (length < headerBytes) {
        c->step = SatlStepFinished;
        return SatlCompleted;
    }
    if (list[six ? 1 : 2] != 0) return invalidParameter(c, srb);
    // Block descriptors are skipped, not read. In the 6-byte form a descriptor length of 8 gives
    // before = 12, so a 24-byte list leaves 12 bytes, enough for the control page, while the
    // caching page would need a list of 32.
    const ULONG before = headerBytes + (six ? list[3] : be(list + 6, 2));
    if (length < before) {
        c->step = SatlStepFinished;
        return SatlCompleted;
    }
    // The page code and page length bytes must be there before they are read. The check above
    // guarantees length >= before, so the unsigned subtraction cannot wrap.
    if (length - before < 2) return invalidParameter(c, srb);
    const UCHAR* page = list + before;
    if ((page[0] & 0x40) != 0) return invalidParameter(c, srb);  // PS
    const UCHAR code = page[0] & 0x3F;
    ULONG pageBytes = 0;
    switch (code) {
        case kPageReadWriteErrorRecovery:
        case kPageControl:
        case kPagePowerCondition:
        case kPageInformationalExceptions: pageBytes = 12; break;
        case kPageDisconnectReconnect: pageBytes = 16; break;
        case kPageCaching: pageBytes = 20; break;
        default: return invalidParameter(c, srb);
    }
    // The page's bytes must all lie inside the list the host sent.
    if (length - before < pageBytes) return invalidParameter(c, srb);
    switch (code) {
        case kPageReadWriteErrorRecovery:
            if (page[1] != 0x0A || (page[2] != 0x80 && page[2] != 0xA0) || (page[10] | page[11]) != 0) {
                return invalidParameter(c, srb);
            }
            c->step = SatlStepFinished;
            return SatlCompleted;
        case kPageDisconnectReconnect: c->step = SatlStepFinished; return SatlCompleted;
        case kPageCaching: return selectCaching(e, srb, page);
        case kPageControl: return selectControl(e, srb, page);
        case kPagePowerCondition: return selectPowerCondition(e, srb, page, id);
        default: return selectExceptions(e, srb, page);
    }
}

SatlResult completeModeSelect(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    SatlContext* c = &e->satl;
    if ((ataStatus & kAtaStatusErr) != 0) {
        c->step = SatlStepFinished;
        if (c->handler == SatlHandlerModeSelectCaching) return checkCondition(c, srb, kSenseAbortedCommand, 0);
        satlSetAtaErrorSense(c, srb, ataError);
        return SatlCheckCondition;
    }
    // The write cache command has completed and the read-ahead command is still due, so the CDB is
    // translated once more.
    if (c->step == SatlStepNextPhase) return SatlReissue;
    c->step = SatlStepFinished;
    return SatlCompletedShort;
}

// ---- REQUEST SENSE

// Fixed-format sense returned as data: the key is always NO SENSE here.
SatlResult answerRequestSense(SatlContext* c, SCSI_REQUEST_BLOCK* srb, UCHAR asc, UCHAR ascq) {
    Answer a(c, srb);
    // Byte 7 holds the number of bytes after it, 10, which makes 8 + 10 = 18. The bytes not set
    // below stay 0.
    a.zero(0, 18);
    a.put(0, 0xF0);
    a.put(2, kSenseNoSense);
    a.put(7, 10);
    a.put(12, asc);
    a.put(13, ascq);
    c->step = SatlStepFinished;
    return a.finish();
}

SatlResult translateRequestSense(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    c->allocationLength = srb->Cdb[4];
    // If START STOP UNIT has put the drive into one of these states, the answer comes from the
    // remembered state without sending the drive a command. The codes 5Eh/04h and 5Eh/03h mean
    // standby and idle entered by command.
    switch (c->device->state) {
        case SatlDeviceStopped: return answerRequestSense(c, srb, 0, 0);
        case SatlDeviceStandbyByCommand: return answerRequestSense(c, srb, 0x5E, 0x04);
        case SatlDeviceIdleByCommand: return answerRequestSense(c, srb, 0x5E, 0x03);
        default: break;
    }
    if (bufferTooShort(srb, c->allocationLength)) return invalidField(c, srb);
    // With SMART enabled the threshold status is asked for, and otherwise the power mode. The two
    // handlers tell completeRequestSense which registers hold the result.
    if (c->device->has(SatlSmartSupported) && c->device->has(SatlSmartEnabled)) {
        nonData(e, SatlHandlerRequestSenseSmart, kAtaSmart);
        smartSignature(e, kSmartReturnStatus);
        return SatlSendAtaCommand;
    }
    return nonData(e, SatlHandlerRequestSensePower, kAtaCheckPowerMode);
}

SatlResult completeRequestSense(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus) {
    SatlContext* c = &e->satl;
    if ((ataStatus & kAtaStatusErr) != 0) return checkCondition(c, srb, kSenseAbortedCommand, 0);
    const UCHAR* fis = d2hFis(e);
    if (fis == nullptr) return SatlFailed;
    if (c->handler == SatlHandlerRequestSenseSmart) {
        return thresholdExceeded(fis) ? answerRequestSense(c, srb, 0x5D, 0x10) : answerRequestSense(c, srb, 0, 0);
    }
    // CHECK POWER MODE returns its result in the count register: 00h for standby, 80h for idle and
    // FFh for active, which has nothing to report.
    switch (fis[kD2hCount]) {
        case 0x00: return answerRequestSense(c, srb, 0x5E, 0x43);
        case 0x80: return answerRequestSense(c, srb, 0x5E, 0x42);
        case 0xFF: return answerRequestSense(c, srb, 0, 0);
        default: return SatlFailed;
    }
}

// ---- LOG SENSE

constexpr UCHAR kLogSupportedPages = 0x00;
constexpr UCHAR kLogSelfTestResults = 0x10;
constexpr UCHAR kLogInformationalExceptions = 0x2F;

SatlResult translateLogSense(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    // Only cumulative values (page control 1) and subpage 0 are answered.
    if ((cdb[2] >> 6) != 1 || cdb[3] != 0) return SatlFailed;
    c->allocationLength = be(cdb + 7, 2);
    if (bufferTooShort(srb, c->allocationLength)) return invalidField(c, srb);
    const SatlDeviceInfo* info = c->device;
    switch (cdb[2] & 0x3F) {
        case kLogSupportedPages: {
            Answer a(c, srb);
            a.put(0, 0x00);
            a.put(1, 0x00);
            a.put16(2, 2);
            ULONG at = 4;
            if (info->has(SatlSmartSupported)) a.put(at++, kLogInformationalExceptions);
            if (info->has(SatlSelfTestSupported)) a.put(at++, kLogSelfTestResults);
            c->handler = SatlHandlerLogSupportedPages;
            c->step = SatlStepFinished;
            return a.finish();
        }
        case kLogSelfTestResults: {
            if (!info->has(SatlSelfTestSupported)) return invalidField(c, srb);
            // The log lands in the request's 4 KiB buffer; without one the page cannot be read.
            if (c->unmapBuffer == nullptr || c->unmapBufferLength < 512) {
                return checkCondition(c, srb, kSenseAbortedCommand, 0);
            }
            // Drives with 48-bit addressing keep the self-test results in log 07h, read with READ
            // LOG EXT; others use the SMART log 06h. The layouts differ, so the handler records
            // which one was read. Either way a single 512-byte sector comes back.
            const bool extended = info->has(SatlLba48);
            c->handler = extended ? SatlHandlerLogSelfTestExtended : SatlHandlerLogSelfTestSmart;
            if (extended) {
                e->commandFis[kFisCommand] = kAtaReadLogExt;
                e->commandFis[kFisLba0] = 0x07;
            } else {
                e->commandFis[kFisCommand] = kAtaSmart;
                smartSignature(e, kSmartReadLog);
                e->commandFis[kFisLba0] = 0x06;
            }
            e->commandFis[kFisCount] = 1;
            c->direction = SatlDataIn;
            c->protocol = SatlProtocolPioIn;
            c->ataTransferBytes = 512;
            c->step = SatlStepCommandBuilt;
            return SatlSendAtaCommand;
        }
        case kLogInformationalExceptions:
            if (!info->has(SatlSmartSupported)) return invalidField(c, srb);
            if (!info->has(SatlSmartEnabled)) return checkCondition(c, srb, kSenseAbortedCommand, 0x67, 0x0B);
            nonData(e, SatlHandlerLogExceptions, kAtaSmart);
            smartSignature(e, kSmartReturnStatus);
            return SatlSendAtaCommand;
        default: return checkCondition(c, srb, kSenseIllegalRequest, 0);
    }
}

// Sense key, ASC and ASCQ of a self-test's status value.
void putSelfTestSense(Answer& a, UCHAR status) {
    UCHAR key = 0, asc = 0, ascq = 0;
    // The status is carried into the qualifier as 80h + status, so 5 becomes hardware error with
    // 40h/85h. Status 0 and values from 9 up leave all three codes at 0.
    if (status >= 1 && status <= 3) {
        key = kSenseAbortedCommand;
        asc = 0x40;
        ascq = static_cast<UCHAR>(0x80 + status);
    } else if ((status >= 4 && status <= 6) || status == 8) {
        key = kSenseHardwareError;
        asc = 0x40;
        ascq = static_cast<UCHAR>(0x80 + status);
    } else if (status == 7) {
        key = kSenseMediumError;
        asc = 0x40;
        ascq = 0x87;
    }
    a.put(20, key);
    a.put(21, asc);
    a.put(22, ascq);
    a.put(23, 0);
}

void answerSelfTestPage(Answer& a, const UCHAR* log, bool extended) {
    a.put(0, kLogSelfTestResults);
    a.put(1, 0);
    a.put16(2, 0x14);
    a.put16(4, 0x0001);
    a.put(6, 0x03);
    a.put(7, 0x10);
    // Zeroing up to byte 23 makes the page complete whatever happens below: 4 header bytes plus
    // 14h = 20. The parameter itself has a 4-byte header and 10h = 16 bytes.
    a.zero(8, 24);
    UCHAR status = 0;
    if (!extended) {
        status = log[3];
        a.put(8, status);
        a.put(10, log[5]);
        a.put(11, log[4]);
        // The log stores the LBA lowest byte first and SCSI wants the highest first, so the bytes
        // are copied backwards: log[10] goes to byte 16 and log[7] to byte 19.
        for (ULONG k = 0; k < 4; ++k) a.put(16 + k, log[10 - k]);
    } else {
        const ULONG n = static_cast<ULONG>(log[2]) | static_cast<ULONG>(log[3]) << 8;
        // The index comes from the drive and is used to compute offsets. With n at most 18 the
        // highest byte read is log[26 * 18 + 14] = log[482], inside the 512 bytes fetched. Out of
        // range, the page goes back with its zeroed parameter.
        if (n < 1 || n > 18) return;
        const ULONG b = 26 * n;
        status = log[b + 5];
        a.put(8, status);
        a.put(10, log[b + 7]);
        a.put(11, log[b + 6]);
        for (ULONG k = 0; k < 6; ++k) a.put(14 + k, log[b + 14 - k]);
    }
    putSelfTestSense(a, status);
}

SatlResult completeLogSense(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus) {
    SatlContext* c = &e->satl;
    if ((ataStatus & kAtaStatusErr) != 0) return checkCondition(c, srb, kSenseAbortedCommand, 0);
    Answer a(c, srb);
    if (c->handler == SatlHandlerLogExceptions) {
        const UCHAR* fis = d2hFis(e);
        if (fis == nullptr) return SatlFailed;
        const bool exceeded = thresholdExceeded(fis);
        static const UCHAR head[] = {0x2F, 0x00, 0x00, 0x08, 0x00, 0x00, 0x03, 0x04};
        for (ULONG k = 0; k < sizeof head; ++k) a.put(k, head[k]);
        a.put(8, exceeded ? 0x5D : 0);
        a.put(9, exceeded ? 0x10 : 0);
        // FFh in the temperature field means that no reading is available.
        a.put(10, 0xFF);
        a.put(11, 0);
    } else {
        const UCHAR* log = static_cast<const UCHAR*>(c->unmapBuffer);
        if (log == nullptr) return SatlFailed;
        answerSelfTestPage(a, log, c->handler == SatlHandlerLogSelfTestExtended);
    }
    c->step = SatlStepFinished;
    return a.finish();
}

}  // namespace

// Tells whether satlCompleteEmulated is the one to finish a handler. The two ranges depend on the
// order of the handler values, so a value inserted inside them is claimed here as well and needs a
// case there.
bool satlIsEmulatedHandler(UCHAR handler) {
    return (handler >= SatlHandlerTestUnitReady && handler <= SatlHandlerModeSelectExceptions) ||
           (handler >= SatlHandlerLogSelfTestSmart && handler <= SatlHandlerLogExceptions) ||
           handler == SatlHandlerReadCapacity10 || handler == SatlHandlerReadCapacity16 ||
           handler == SatlHandlerStartStopUnit || handler == SatlHandlerReportLuns ||
           handler == SatlHandlerRequestSenseSmart || handler == SatlHandlerRequestSensePower;
}

SatlResult satlTranslateEmulated(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, bool* handled) {
    // Each command either ends here with its answer or leaves an ATA command in the request, to be
    // finished by satlCompleteEmulated. After SatlReissue it comes through here again with the
    // same CDB, and the step tells the passes apart.
    SatlContext* c = &e->satl;
    *handled = true;
    switch (srb->Cdb[0]) {
        case 0x00:
            // A device stopped by START STOP UNIT is reported as not ready without asking it.
            // Otherwise CHECK POWER MODE is sent, which a drive answers without spinning up, so
            // polling does not wake it.
            if (c->device->state == SatlDeviceStopped) {
                return checkCondition(c, srb, kSenseNotReady, kAscLunNotReady, 0x02);
            }
            c->allocationLength = 0;
            return nonData(e, SatlHandlerTestUnitReady, kAtaCheckPowerMode);
        case 0x12: return translateInquiry(e, srb);
        case 0x25: return translateReadCapacity(e, srb);
        case 0x9E:
            // Opcode 9Eh is shared by several service actions. The others leave the switch, and
            // handled becomes false so that the caller can tell this from a failed command.
            if ((srb->Cdb[1] & 0x1F) == 0x10) return translateReadCapacity(e, srb);
            break;
        case 0x1B: return translateStartStopUnit(e, srb);
        case 0x03: return translateRequestSense(e, srb);
        case 0x1A:
        case 0x5A: return translateModeSense(e, srb);
        case 0x15:
        case 0x55: return translateModeSelect(e, srb, e->dataPointer);
        case 0x4D: return translateLogSense(e, srb);
        case 0xA0: {
            c->allocationLength = be(srb->Cdb + 6, 4);
            if (bufferTooShort(srb, c->allocationLength)) return invalidField(c, srb);
            c->handler = SatlHandlerReportLuns;
            Answer a(c, srb);
            // The list length of 8 stands for a single entry, and the zero bytes that follow are
            // the reserved field and LUN 0, 16 bytes in all.
            a.put32(0, 8);
            a.zero(4, 16);
            c->step = SatlStepFinished;
            return a.finish();
        }
        default: break;
    }
    *handled = false;
    return SatlFailed;
}

SatlResult satlCompleteEmulated(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    SatlContext* c = &e->satl;
    // The handlers of this first switch take their result from the status, the received registers
    // or a log buffer, so they must be dealt with before the check for IDENTIFY data further down.
    switch (c->handler) {
        case SatlHandlerTestUnitReady:
            if ((ataStatus & kAtaStatusErr) != 0) return checkCondition(c, srb, kSenseNotReady, kAscNoResponse);
            c->step = SatlStepFinished;
            return SatlCompleted;
        case SatlHandlerStartStopUnit: return completeStartStopUnit(e, srb, ataStatus);
        case SatlHandlerModeSelectCaching:
        case SatlHandlerModeSelectPowerCondition:
        case SatlHandlerModeSelectExceptions: return completeModeSelect(e, srb, ataStatus, ataError);
        case SatlHandlerRequestSenseSmart:
        case SatlHandlerRequestSensePower: return completeRequestSense(e, srb, ataStatus);
        case SatlHandlerLogSelfTestSmart:
        case SatlHandlerLogSelfTestExtended:
        case SatlHandlerLogExceptions: return completeLogSense(e, srb, ataStatus);
        case SatlHandlerInquiryAtaDiagnostic: {
            if ((ataStatus & kAtaStatusErr) != 0) {
                satlSetAtaErrorSense(c, srb, ataError);
                return SatlCheckCondition;
            }
            const UCHAR* fis = d2hFis(e);
            if (fis == nullptr) return SatlFailed;
            Answer a(c, srb);
            answerAtaInformationSignature(a, fis);
            c->step = SatlStepFinished;
            return a.finish();
        }
        default: break;
    }
    // The rest answer from IDENTIFY data.
    const UCHAR* id = e->dataPointer;
    if (id == nullptr) return SatlFailed;
    if ((ataStatus & kAtaStatusErr) != 0) return checkCondition(c, srb, kSenseAbortedCommand, 0);
    Answer a(c, srb);
    switch (c->handler) {
        case SatlHandlerInquiryStandard: answerStandardInquiry(a, id); break;
        case SatlHandlerInquirySerial: answerSerialPage(a, id); break;
        case SatlHandlerInquiryDeviceId: answerDeviceIdPage(a, id); break;
        case SatlHandlerInquiryLimits: answerLimitsPage(a, c->device); break;
        case SatlHandlerInquiryCharacteristics: answerCharacteristicsPage(a, id); break;
        case SatlHandlerInquiryProvisioning: answerProvisioningPage(a, c->device); break;
        case SatlHandlerReadCapacity10: answerReadCapacity10(a, id, c->device); break;
        case SatlHandlerReadCapacity16: answerReadCapacity16(a, id, c->device); break;
        case SatlHandlerInquiryAtaInformation:
            answerAtaInformationFirst(a, id);
            // The page is half done. The step makes translateInquiry send the diagnostic on the
            // next pass instead of asking for IDENTIFY data again, which would never end.
            c->step = SatlStepNextPhase;
            return SatlReissue;
        default:
            if (c->handler >= SatlHandlerModeSense6First && c->handler <= SatlHandlerModeSense10Last) {
                // Reverses the encoding of translateModeSense: SatlHandlerModeSense10First + 4
                // gives index 4, the control page. The 6-byte handlers are tested first, so their
                // values must lie below the 10-byte ones.
                const UCHAR index = static_cast<UCHAR>(
                    c->handler <= SatlHandlerModeSense6Last ? c->handler - SatlHandlerModeSense6First
                                                            : c->handler - SatlHandlerModeSense10First);
                answerModeSense(a, srb->Cdb, id, c->device, index);
                break;
            }
            return SatlFailed;
    }
    c->step = SatlStepFinished;
    return a.finish();
}
