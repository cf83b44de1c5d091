// The mode pages and log pages an NVMe namespace shows to SCSI: a fixed set
// answered from constants, except the write cache (Get and Set Features,
// Volatile Write Cache) and the temperature (the health log).
#include <string.h>

#include "nvme/NvmePort.h"
#include "nvme/TranslatorSupport.h"

using namespace xlat;

namespace {

constexpr UCHAR kCachingPage = 0x08;
constexpr UCHAR kControlPage = 0x0A;
constexpr UCHAR kPowerConditionPage = 0x1A;
constexpr UCHAR kExceptionsPage = 0x1C;
constexpr UCHAR kAllPages = 0x3F;
constexpr ULONG kCachingPageBytes = 20;
constexpr ULONG kAllPagesBytes = 84;
constexpr UCHAR kPageControlChangeable = 1;

bool tenByteForm(const SCSI_REQUEST_BLOCK* srb) { return srb->Cdb[0] == 0x5A || srb->Cdb[0] == 0x55; }
UCHAR pageControl(const SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR>(srb->Cdb[2] >> 6); }

// One mode page into out; returns its length. With changeable set the page is the mask
// of what MODE SELECT can change: only the write-cache bit, and only on a drive that has one.
ULONG buildModePage(UCHAR code, bool changeable, bool wce, bool hasCache, UCHAR* out) {
    switch (code) {
        case kCachingPage:
            memset(out, 0, kCachingPageBytes);
            out[0] = kCachingPage;
            out[1] = 0x12;
            if (changeable ? hasCache : wce) out[2] = 0x04;
            return kCachingPageBytes;
        case kControlPage:
            memset(out, 0, 12);
            out[0] = kControlPage;
            out[1] = 0x0A;
            if (!changeable) {
                // GLTSD. D_SENSE stays clear: every sense this driver returns on a
                // refusal or a failed command is in fixed format.
                out[2] = 0x02;
                out[3] = 0x12;  // queue algorithm modifier 1, QERR 01b
                out[5] = 0x40;  // ATO
                out[8] = 0xFF;  // busy timeout period
                out[9] = 0xFF;
            }
            return 12;
        case kPowerConditionPage:
            memset(out, 0, 40);
            out[0] = kPowerConditionPage;
            out[1] = 0x26;
            return 40;
        case kExceptionsPage:
            memset(out, 0, 12);
            out[0] = kExceptionsPage;
            out[1] = 0x0A;
            if (!changeable) out[3] = 0x06;  // MRIE 6
            return 12;
        default: return 0;
    }
}

// Header and pages into the request, truncated to what the initiator allows and what its
// buffer holds; the MODE DATA LENGTH tells how much there was to return, so an initiator
// that allowed too little learns how much to ask for. DPOFUA in the device-specific byte
// says that FUA reaches the drive.
TranslationResult replyModeData(SCSI_REQUEST_BLOCK* srb, const UCHAR* pages, ULONG pageBytes, bool fua) {
    const bool ten = tenByteForm(srb);
    const ULONG header = ten ? 8 : 4;
    if (srb->DataTransferLength < header) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    UCHAR reply[8 + kAllPagesBytes];
    memset(reply, 0, header);
    const ULONG total = header + pageBytes;
    const ULONG returned = minimum(srb->DataTransferLength, total);
    if (ten) putBe16(reply, total - 2);
    else reply[0] = static_cast<UCHAR>(total - 1);
    if (fua) reply[ten ? 3 : 2] = 0x10;
    memcpy(reply + header, pages, pageBytes);
    const ULONG allocation = ten ? be16(srb->Cdb + 7) : srb->Cdb[4];
    const ULONG n = minimum(minimum(total, allocation), returned);
    memcpy(dataOf(srb), reply, n);
    return good(srb, n);
}

// Whether a MODE SELECT page asks for more than MODE SENSE's changeable mask allows: a
// page of another length, or a field that is not changeable set to another value than it
// has. Accepting such a page would report a setting as made that never was.
bool changesFixedFields(UCHAR code, const UCHAR* sent, ULONG pageLength, bool wce, bool hasCache) {
    UCHAR current[40];
    UCHAR changeable[40];
    const ULONG n = buildModePage(code, false, wce, hasCache, current);
    buildModePage(code, true, false, hasCache, changeable);
    if (pageLength + 2 != n) return true;
    for (ULONG i = 2; i < n; ++i) {
        if (((sent[i] ^ current[i]) & ~changeable[i]) != 0) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- MODE SENSE

TranslationResult Translator::translateModeSense(SCSI_REQUEST_BLOCK* srb) {
    if (!hasData(srb)) return reject(srb, SRB_STATUS_ERROR);
    const UCHAR control = tenByteForm(srb) ? srb->Cdb[9] : srb->Cdb[5];
    if (control > 2) return illegal(srb, kInvalidFieldInCdb);
    switch (srb->Cdb[2] & 0x3F) {
        case kCachingPage: return translateModeSenseCaching(srb);
        case kControlPage: return translateModeSenseControl(srb);
        case kPowerConditionPage: return translateModeSensePowerCondition(srb);
        case kExceptionsPage: return translateModeSenseExceptions(srb);
        case kAllPages: return translateModeSenseAll(srb);
        default: return illegal(srb, kInvalidOpcode);
    }
}

TranslationResult Translator::translateModeSenseCaching(SCSI_REQUEST_BLOCK* srb) {
    UCHAR page[kCachingPageBytes];
    const bool changeable = pageControl(srb) == kPageControlChangeable;
    if (changeable || !hasVolatileWriteCache()) {
        buildModePage(kCachingPage, changeable, false, hasVolatileWriteCache(), page);
        return replyModeData(srb, page, sizeof page, ignoreFua == 0);
    }
    // The drive knows whether its cache is on: ask it. The page is built when it answers,
    // so nothing needs to be allocated or kept meanwhile.
    if (srb->DataTransferLength < (tenByteForm(srb) ? 8u : 4u)) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    NvmeCommand* command = commandOf(srb);
    NvmeCommandRecord r;
    memset(&r, 0, sizeof r);
    r.kind = NvmeCommandKindAdmin;
    r.entry.cdw0 = 0x0A;   // Get Features
    r.entry.cdw10 = 0x06;  // Volatile Write Cache, current value
    command->setRecord(r);
    command->routine = &Translator::completeModeSenseCaching;
    command->context = this;
    return TranslationPending;
}

void Translator::completeModeSenseCaching(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                          void* context) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    if (entry->sct() != 0 || entry->sc() != 0) {
        completeTranslatedCommand(port, command, entry, context);
        return;
    }
    UCHAR page[kCachingPageBytes];
    buildModePage(kCachingPage, false, (entry->dw0 & 1) != 0, true, page);
    replyModeData(srb, page, sizeof page, port->translator.ignoreFua == 0);
    port->completeSrb(srb);
}

TranslationResult Translator::translateModeSenseControl(SCSI_REQUEST_BLOCK* srb) {
    UCHAR page[12];
    ULONG n = buildModePage(kControlPage, pageControl(srb) == kPageControlChangeable, false, false, page);
    return replyModeData(srb, page, n, ignoreFua == 0);
}

TranslationResult Translator::translateModeSensePowerCondition(SCSI_REQUEST_BLOCK* srb) {
    UCHAR page[40];
    ULONG n = buildModePage(kPowerConditionPage, pageControl(srb) == kPageControlChangeable, false, false, page);
    return replyModeData(srb, page, n, ignoreFua == 0);
}

TranslationResult Translator::translateModeSenseExceptions(SCSI_REQUEST_BLOCK* srb) {
    UCHAR page[12];
    ULONG n = buildModePage(kExceptionsPage, pageControl(srb) == kPageControlChangeable, false, false, page);
    return replyModeData(srb, page, n, ignoreFua == 0);
}

TranslationResult Translator::translateModeSenseAll(SCSI_REQUEST_BLOCK* srb) {
    // The drive is not asked here; the caching page shows the cache setting this driver
    // gave the drive (at bring-up and by MODE SELECT). Showing it off while it is on would
    // tell a host that reads only this reply that it need not flush.
    const bool changeable = pageControl(srb) == kPageControlChangeable;
    const bool wce = hasVolatileWriteCache() && writeCacheEnable != 0;
    UCHAR pages[kAllPagesBytes];
    ULONG n = 0;
    static const UCHAR kOrder[] = {kCachingPage, kControlPage, kPowerConditionPage, kExceptionsPage};
    for (UCHAR code : kOrder) n += buildModePage(code, changeable, wce, hasVolatileWriteCache(), pages + n);
    return replyModeData(srb, pages, n, ignoreFua == 0);
}

// ---------------------------------------------------------------- MODE SELECT

TranslationResult Translator::translateModeSelect(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* cdb = srb->Cdb;
    const bool ten = tenByteForm(srb);
    const ULONG listLength = ten ? be16(cdb + 7) : cdb[4];
    if (listLength == 0) return good(srb, 0);
    if ((cdb[1] & 0x10) == 0) return refuse(srb, kIllegalRequest, kInvalidFieldInCdb, 0, SRB_STATUS_ERROR);
    if (!hasData(srb)) return reject(srb, SRB_STATUS_ERROR);
    const ULONG header = ten ? 8 : 4;
    if (srb->DataTransferLength < header) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    // The page is looked for only inside the parameter data the request really carries.
    const ULONG limit = minimum(listLength, srb->DataTransferLength);
    if (limit < header) return illegal(srb, kParameterListLength);
    const UCHAR* d = dataOf(srb);
    const ULONG descriptorBytes = ten ? be16(d + 6) : d[3];
    const ULONG descriptor = ten && (d[4] & 1) ? 16 : 8;
    const ULONG offset = header + descriptorBytes / descriptor * descriptor;
    if (offset + 2 > limit) return illegal(srb, kParameterListLength);
    const UCHAR code = d[offset] & 0x3F;
    const ULONG pageLength = d[offset + 1];
    switch (code) {
        case kCachingPage: {
            if (offset + 2 + pageLength > limit) return illegal(srb, kParameterListLength);
            if (changesFixedFields(code, d + offset, pageLength, writeCacheEnable != 0, hasVolatileWriteCache())) {
                return illegal(srb, kInvalidFieldInParameters);
            }
            if (!hasVolatileWriteCache()) {
                srb->ScsiStatus = SCSISTAT_GOOD;
                setStatus(srb, SRB_STATUS_SUCCESS);
                return TranslationComplete;
            }
            NvmeCommand* command = commandOf(srb);
            NvmeCommandRecord r;
            memset(&r, 0, sizeof r);
            r.kind = NvmeCommandKindAdmin;
            r.entry.cdw0 = 0x09;   // Set Features
            r.entry.cdw10 = 0x06;  // Volatile Write Cache, not saved
            r.entry.cdw11 = (d[offset + 2] >> 2) & 1;
            command->setRecord(r);
            command->routine = &Translator::completeModeSelectCaching;
            command->context = this;
            return TranslationPending;
        }
        case kControlPage:
        case kPowerConditionPage:
        case kExceptionsPage:
            if (offset + 2 + pageLength > limit) return illegal(srb, kParameterListLength);
            if (changesFixedFields(code, d + offset, pageLength, false, hasVolatileWriteCache())) {
                return illegal(srb, kInvalidFieldInParameters);
            }
            return good(srb, 0);
        default: return illegal(srb, kInvalidFieldInCdb);
    }
}

void Translator::completeModeSelectCaching(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                           void* context) {
    if (entry->sct() == 0 && entry->sc() == 0) {
        static_cast<Translator*>(context)->writeCacheEnable = static_cast<UCHAR>(command->primary.entry.cdw11 & 1);
    }
    completeTranslatedCommand(port, command, entry, context);
}

// ---------------------------------------------------------------- LOG SENSE

TranslationResult Translator::translateLogSense(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* cdb = srb->Cdb;
    if ((cdb[1] & 1) != 0 || (cdb[2] >> 6) != 1) return illegal(srb, kInvalidFieldInCdb);
    if (!hasData(srb)) return reject(srb, SRB_STATUS_ERROR);
    UCHAR* d = dataOf(srb);
    switch (cdb[2] & 0x3F) {
        case 0x00: {
            static const UCHAR kSupported[] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x2F, 0x0D};
            if (srb->DataTransferLength < sizeof kSupported) return reject(srb, SRB_STATUS_INVALID_REQUEST);
            memcpy(d, kSupported, sizeof kSupported);
            return good(srb, sizeof kSupported);
        }
        case 0x2F: {
            static const UCHAR kExceptions[] = {0x2F, 0, 0x00, 0x08, 0x00, 0x00, 0x23, 0x04, 0, 0, 1, 0};
            if (srb->DataTransferLength < sizeof kExceptions) return reject(srb, SRB_STATUS_INVALID_REQUEST);
            memcpy(d, kExceptions, sizeof kExceptions);
            return good(srb, sizeof kExceptions);
        }
        case 0x0D: {
            if (srb->DataTransferLength < 16) return reject(srb, SRB_STATUS_INVALID_REQUEST);
            NvmeCommand* command = commandOf(srb);
            NvmeCommandRecord r;
            memset(&r, 0, sizeof r);
            r.kind = NvmeCommandKindAdmin;
            r.entry.cdw0 = 0x02;  // Get Log Page
            r.entry.nsid = 0xFFFFFFFF;
            r.entry.cdw10 = 0x02;  // SMART / health information, one dword
            command->setRecord(r);
            command->routine = &Translator::completeTemperatureLogPage;
            if (buildPrps(4, srb) != PrpBuilt) return reject(srb, SRB_STATUS_INVALID_REQUEST);
            return TranslationPending;
        }
        default: return illegal(srb, kInvalidFieldInCdb);
    }
}

void Translator::completeTemperatureLogPage(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                            void* context) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    if (entry->sct() != 0 || entry->sc() != 0) {
        completeTranslatedCommand(port, command, entry, context);
        return;
    }
    port->translator.releaseBounce(command);
    UCHAR* d = dataOf(srb);
    const LONG kelvin = d[1] | d[2] << 8;
    memset(d, 0, 16);
    d[0] = 0x0D;
    d[3] = 0x0C;
    d[6] = 0x03;  // format and linking 11b
    d[7] = 2;
    d[9] = static_cast<UCHAR>(kelvin - 273);
    d[11] = 0x01;
    d[12] = 0x03;
    d[13] = 2;
    d[15] = 60;  // reference temperature
    good(srb, 16);
    port->completeSrb(srb);
}
