// The SCSI commands an ATA disk cannot execute as such, answered by the
// translation: INQUIRY and its vital product data pages, READ CAPACITY,
// TEST UNIT READY, START STOP UNIT and REPORT LUNS. Answers built from
// IDENTIFY DEVICE data ask for it as their ATA command; the device class
// serves it from its cached copy, and the completion builds the answer.
#include <string.h>

#include "ahci/AhciSrbExtension.h"
#include "ahci/satl/Satl.h"
#include "ahci/satl/SatlEmulated.h"
#include "nt/scsi.h"

namespace {

constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseAbortedCommand = 0x0B;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kAscLunNotReady = 0x04;
constexpr UCHAR kAscInvalidFieldInCdb = 0x24;
constexpr UCHAR kAscNoResponse = 0x05;  // logical unit does not respond

constexpr UCHAR kAtaIdentifyDevice = 0xEC;
constexpr UCHAR kAtaCheckPowerMode = 0xE5;
constexpr UCHAR kAtaReadVerifySectors = 0x40;
constexpr UCHAR kAtaFlushCache = 0xE7;
constexpr UCHAR kAtaStandbyImmediate = 0xE0;
constexpr UCHAR kAtaIdleImmediate = 0xE1;
constexpr UCHAR kAtaStandby = 0xE2;
constexpr UCHAR kAtaIdle = 0xE3;
constexpr ULONG kIdentifyBytes = 512;

SatlResult checkCondition(SatlContext* c, SCSI_REQUEST_BLOCK* srb, UCHAR key, UCHAR asc, UCHAR ascq = 0) {
    satlSetSense(c, srb, SCSISTAT_CHECK_CONDITION, key, asc, ascq);
    return SatlCheckCondition;
}
SatlResult invalidField(SatlContext* c, SCSI_REQUEST_BLOCK* srb) {
    return checkCondition(c, srb, kSenseIllegalRequest, kAscInvalidFieldInCdb);
}

ULONG be(const UCHAR* p, int bytes) {
    ULONG v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

USHORT word(const UCHAR* id, ULONG w) { return static_cast<USHORT>(id[2 * w] | id[2 * w + 1] << 8); }
bool bit(const UCHAR* id, ULONG w, ULONG b) { return (word(id, w) >> b & 1) != 0; }

// Byte i of an IDENTIFY string field (bytes swapped within each word).
UCHAR ataChar(const UCHAR* id, ULONG firstWord, ULONG i) { return id[2 * firstWord + (i ^ 1)]; }
UCHAR cleaned(UCHAR ch) { return ch >= 0x20 && ch <= 0x7E ? ch : ' '; }

// The emulated-data rule: byte i counts while below the allocation length and
// is written while also below the buffer's length.
class Answer {
public:
    Answer(SatlContext* context, SCSI_REQUEST_BLOCK* srb)
        : c(context), out(static_cast<UCHAR*>(srb->DataBuffer)), room(srb->DataBuffer != nullptr ? srb->DataTransferLength : 0) {}
    void put(ULONG i, UCHAR v) {
        if (i >= c->allocationLength) return;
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
    SatlResult finish() const { return c->produced < c->allocationLength ? SatlCompletedShort : SatlCompleted; }

private:
    SatlContext* c;
    UCHAR* out;
    ULONG room;
};

// The answer needs IDENTIFY DEVICE data: the device class serves the command from its copy.
SatlResult viaIdentify(AhciSrbExtension* e, UCHAR handler) {
    SatlContext* c = &e->satl;
    c->handler = handler;
    e->commandFis[kFisCommand] = kAtaIdentifyDevice;
    c->direction = SatlDataIn;
    c->protocol = SatlProtocolPioIn;
    c->ataTransferBytes = kIdentifyBytes;
    c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

SatlResult nonData(AhciSrbExtension* e, UCHAR handler, UCHAR command, UCHAR count = 0) {
    SatlContext* c = &e->satl;
    c->handler = handler;
    e->commandFis[kFisCommand] = command;
    e->commandFis[kFisCount] = count;
    c->direction = SatlNoData;
    c->protocol = SatlProtocolNonData;
    c->ataTransferBytes = 0;
    if (c->step != SatlStepNextPhase) c->step = SatlStepCommandBuilt;
    return SatlSendAtaCommand;
}

bool bufferTooShort(const SCSI_REQUEST_BLOCK* srb, ULONG allocation) {
    return allocation != 0 && (srb->DataBuffer == nullptr || srb->DataTransferLength < allocation);
}

// Capacity in blocks and the block length, from IDENTIFY data.
ULONG64 capacityOf(const UCHAR* id) {
    if (bit(id, 86, 10)) {
        return static_cast<ULONG64>(word(id, 100)) | static_cast<ULONG64>(word(id, 101)) << 16 |
               static_cast<ULONG64>(word(id, 102)) << 32 | static_cast<ULONG64>(word(id, 103)) << 48;
    }
    return static_cast<ULONG64>(word(id, 60)) | static_cast<ULONG64>(word(id, 61)) << 16;
}

ULONG blockLengthOf(const SatlDeviceInfo* info) { return info != nullptr && info->sectorSize != 0 ? info->sectorSize : 512; }

// ---- INQUIRY

SatlResult translateInquiry(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const bool evpd = (cdb[1] & 1) != 0;
    c->allocationLength = be(cdb + 3, 2);
    if (bufferTooShort(srb, c->allocationLength) || (!evpd && cdb[2] != 0)) return invalidField(c, srb);
    if (!evpd) return viaIdentify(e, SatlHandlerInquiryStandard);
    switch (cdb[2]) {
        case 0x00: {
            static const UCHAR pages[] = {0x00, 0x00, 0x00, 0x07, 0x00, 0x80, 0x83, 0x89, 0xB0, 0xB1, 0xB2};
            Answer a(c, srb);
            for (ULONG i = 0; i < sizeof pages; ++i) a.put(i, pages[i]);
            c->handler = SatlHandlerInquiryPages;
            c->step = SatlStepFinished;
            return a.finish();
        }
        case 0x80: return viaIdentify(e, SatlHandlerInquirySerial);
        case 0x83: return viaIdentify(e, SatlHandlerInquiryDeviceId);
        case 0xB0: return viaIdentify(e, SatlHandlerInquiryLimits);
        case 0xB1: return viaIdentify(e, SatlHandlerInquiryCharacteristics);
        case 0xB2: return viaIdentify(e, SatlHandlerInquiryProvisioning);
        default: return invalidField(c, srb);
    }
}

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
    for (ULONG i = 0; i < 16; ++i) a.put(16 + i, ataChar(id, 27, i));
    bool tailBlank = true;
    for (ULONG i = 4; i < 8; ++i) tailBlank = tailBlank && ataChar(id, 23, i) == ' ';
    for (ULONG i = 0; i < 4; ++i) a.put(32 + i, ataChar(id, 23, tailBlank ? i : i + 4));
    a.put(36, 'A');
    a.put(37, 'T');
    a.put(38, 'A');
    a.zero(39, 58);
    static const USHORT versions[] = {0x0080, 0x0C20, 0x0460, 0x04C0, 0x1623};
    for (ULONG i = 0; i < 5; ++i) a.put16(58 + 2 * i, versions[i]);
    a.put16(68, bit(id, 48, 0) && bit(id, 69, 7) ? 0xFFC0 : 0);
}

void answerSerialPage(Answer& a, const UCHAR* id) {
    a.put(0, 0x00);
    a.put(1, 0x80);
    a.put(2, 0x00);
    a.put(3, 0x14);
    for (ULONG i = 0; i < 20; ++i) a.put(4 + i, cleaned(ataChar(id, 10, i)));
}

void answerDeviceIdPage(Answer& a, const UCHAR* id) {
    a.put(0, 0x00);
    a.put(1, 0x83);
    a.put(2, 0x00);
    ULONG at = 4;
    const bool wwn = bit(id, 84, 8);
    if (wwn) {
        a.put(4, 0x01);
        a.put(5, 0x03);
        a.put(6, 0x00);
        a.put(7, 0x08);
        for (ULONG w = 0; w < 4; ++w) a.put16(8 + 2 * w, word(id, 108 + w));
        at = 16;
    }
    a.put(3, wwn ? 84 : 72);
    a.put(at, 0x02);
    a.put(at + 1, 0x01);
    a.put(at + 2, 0x00);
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
    a.zero(4, 64);
    const ULONG blocks = info->maxTransferBytes / blockLengthOf(info);
    a.put32(8, blocks);
    a.put32(12, blocks);
    if (info->has(SatlTrimSupported)) {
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
        if ((cdb[2] | cdb[3] | cdb[4] | cdb[5]) != 0 || (cdb[8] & 1) != 0) return invalidField(c, srb);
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
    a.put32(0, capacity > 0xFFFFFFFFull || capacity == 0 ? 0xFFFFFFFF : static_cast<ULONG>(capacity - 1));
    a.put32(4, blockLengthOf(info));
}

void answerReadCapacity16(Answer& a, const UCHAR* id, const SatlDeviceInfo* info) {
    const ULONG64 capacity = capacityOf(id);
    a.put64(0, capacity != 0 ? capacity - 1 : 0);
    a.put32(8, blockLengthOf(info));
    a.put(12, 0);
    const USHORT w106 = word(id, 106);
    const ULONG exponent = (w106 & 0x2000) != 0 ? (w106 & 0x0F) : 0;
    a.put(13, static_cast<UCHAR>(exponent));
    ULONG aligned = 0;
    const ULONG h = word(id, 209) & 0x3FFF;
    if (h != 0 && exponent != 0) {
        const ULONG m = 1u << exponent;
        aligned = (m - h % m) % m;
    }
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
    c->step = SatlStepNextPhase;
    return true;
}

SatlResult translateStartStopUnit(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb) {
    SatlContext* c = &e->satl;
    const UCHAR* cdb = srb->Cdb;
    const UCHAR b4 = cdb[4];
    if (b4 >= 0xC0) return invalidField(c, srb);
    const UCHAR condition = b4 >> 4;
    const bool start = (b4 & 1) != 0, loej = (b4 & 2) != 0;
    c->allocationLength = 0;
    auto readVerify = [&] {
        SatlResult r = nonData(e, SatlHandlerStartStopUnit, kAtaReadVerifySectors, 1);
        e->commandFis[kFisLba0] = 1;  // CHS sector 1, cylinder 0, head 0
        c->step = SatlStepCommandBuilt;
        return r;
    };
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
    const bool stop = (srb->Cdb[4] >> 4) == 0;
    switch (command) {
        case kAtaReadVerifySectors: c->device->state = SatlDeviceActive; break;
        case kAtaStandbyImmediate:
        case kAtaStandby:
        case 0xED: c->device->state = stop ? SatlDeviceStopped : SatlDeviceStandbyByCommand; break;
        case kAtaIdleImmediate: c->device->state = SatlDeviceIdleByCommand; break;
        default: break;
    }
    if (c->step == SatlStepNextPhase) return SatlReissue;
    c->step = SatlStepFinished;
    return SatlCompleted;
}

}  // namespace

bool satlIsEmulatedHandler(UCHAR handler) {
    return (handler >= SatlHandlerTestUnitReady && handler <= SatlHandlerInquiryProvisioning) ||
           handler == SatlHandlerReadCapacity10 || handler == SatlHandlerReadCapacity16 ||
           handler == SatlHandlerStartStopUnit || handler == SatlHandlerReportLuns;
}

SatlResult satlTranslateEmulated(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, bool* handled) {
    SatlContext* c = &e->satl;
    *handled = true;
    switch (srb->Cdb[0]) {
        case 0x00:
            if (c->device->state == SatlDeviceStopped) {
                return checkCondition(c, srb, kSenseNotReady, kAscLunNotReady, 0x02);
            }
            c->allocationLength = 0;
            return nonData(e, SatlHandlerTestUnitReady, kAtaCheckPowerMode);
        case 0x12: return translateInquiry(e, srb);
        case 0x25: return translateReadCapacity(e, srb);
        case 0x9E:
            if ((srb->Cdb[1] & 0x1F) == 0x10) return translateReadCapacity(e, srb);
            break;
        case 0x1B: return translateStartStopUnit(e, srb);
        case 0xA0: {
            c->allocationLength = be(srb->Cdb + 6, 4);
            if (bufferTooShort(srb, c->allocationLength)) return invalidField(c, srb);
            c->handler = SatlHandlerReportLuns;
            Answer a(c, srb);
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

SatlResult satlCompleteEmulated(AhciSrbExtension* e, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR) {
    SatlContext* c = &e->satl;
    switch (c->handler) {
        case SatlHandlerTestUnitReady:
            if ((ataStatus & kAtaStatusErr) != 0) return checkCondition(c, srb, kSenseNotReady, kAscNoResponse);
            c->step = SatlStepFinished;
            return SatlCompleted;
        case SatlHandlerStartStopUnit: return completeStartStopUnit(e, srb, ataStatus);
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
        default: return SatlFailed;
    }
    c->step = SatlStepFinished;
    return a.finish();
}
