// Dispatch of SCSI requests on an NVMe namespace and the data commands; PRP
// entries for the request's data; NVMe status to SRB status and sense data.
#include "nvme/Translator.h"

#include <string.h>

#include "nvme/NvmePort.h"
#include "nvme/TranslatorSupport.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

using namespace xlat;

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x05}};
constexpr ULONG kBounceTag = makePoolTag("nvme");

ULONG64 physicalOf(void* p) { return static_cast<ULONG64>(MmGetPhysicalAddress(p).QuadPart); }

// NVMe opcodes carry their data direction in bits 1:0 (01b to the controller, 10b to the host).
bool movesDataToController(UCHAR opcode) { return (opcode & 1) != 0; }
bool movesDataToHost(UCHAR opcode) { return (opcode & 2) != 0; }

NvmeCommandRecord recordOf(ULONG kind, UCHAR opcode, ULONG nsid) {
    NvmeCommandRecord r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    r.entry.cdw0 = opcode;
    r.entry.nsid = nsid;
    return r;
}
}  // namespace

const char* translationResultName(ULONG result) {
    switch (result) {
        case TranslationPending: return "pending";
        case TranslationComplete: return "complete";
        case TranslationInvalid: return "invalid";
        case TranslationUnsupported: return "unsupported";
        default: return "?";
    }
}

Translator::Translator(NvmePort* port, PoolOwner* pool)
    : owner(port), poolOwner(pool), identifyData(nullptr), ignoreFua(0), writeCacheEnable(1), started(1) {}

bool Translator::hasVolatileWriteCache() const { return identifyData != nullptr && (identifyData[525] & 1) != 0; }
bool Translator::supportsCompare() const { return identifyData != nullptr && (identifyData[520] & 1) != 0; }
bool Translator::supportsDatasetManagement() const {
    return identifyData != nullptr && (identifyData[520] & 4) != 0;
}
bool Translator::supportsSecurity() const { return identifyData != nullptr && (identifyData[256] & 1) != 0; }
bool Translator::supportsVerify() const { return identifyData != nullptr && (identifyData[520] & 0x80) != 0; }
UCHAR Translator::provisioningType(const NvmeNamespace* ns) const {
    if (supportsDatasetManagement()) return 1;
    return ns->thinProvisioned ? 2 : 0;
}

// ---------------------------------------------------------------- dispatch

namespace {

enum class DataDirection { None, ToHost, ToDevice };

// Which way the data of a command this translation serves moves; false for a command it
// refuses or one that never moves data through the SRB's buffer (the uncorrectable WRITE
// LONG). VERIFY moves data only with a byte check.
bool dataDirectionOf(const UCHAR* cdb, DataDirection* direction) {
    switch (cdb[0]) {
        case 0x03:  // REQUEST SENSE
        case 0x08:  // READ(6)
        case 0x28:  // READ(10)
        case 0xA8:  // READ(12)
        case 0x88:  // READ(16)
        case 0x12:  // INQUIRY
        case 0x1A:  // MODE SENSE(6)
        case 0x5A:  // MODE SENSE(10)
        case 0x25:  // READ CAPACITY(10)
        case 0x9E:  // SERVICE ACTION IN(16): READ CAPACITY(16)
        case 0x4D:  // LOG SENSE
        case 0xA0:  // REPORT LUNS
        case 0xA2:  // SECURITY PROTOCOL IN
            *direction = DataDirection::ToHost;
            return true;
        case 0x0A:  // WRITE(6)
        case 0x2A:  // WRITE(10)
        case 0xAA:  // WRITE(12)
        case 0x8A:  // WRITE(16)
        case 0x15:  // MODE SELECT(6)
        case 0x55:  // MODE SELECT(10)
        case 0x3B:  // WRITE BUFFER
        case 0x42:  // UNMAP
        case 0xB5:  // SECURITY PROTOCOL OUT
            *direction = DataDirection::ToDevice;
            return true;
        case 0x2F:  // VERIFY(10)
        case 0xAF:  // VERIFY(12)
        case 0x8F:  // VERIFY(16)
            *direction = (cdb[1] & 0x06) != 0 ? DataDirection::ToDevice : DataDirection::None;
            return true;
        default: return false;
    }
}

// A request whose buffer is to move one way while its CDB moves data the other (a WRITE
// marked data-in, whose buffer nobody filled) must not be served: the drive would be given
// whatever the buffer held, or the caller's buffer filled when it expects to be read.
bool directionContradicts(const SCSI_REQUEST_BLOCK* srb) {
    DataDirection direction;
    if (srb->DataTransferLength == 0 || !dataDirectionOf(srb->Cdb, &direction)) return false;
    switch (direction) {
        case DataDirection::ToHost: return (srb->SrbFlags & SRB_FLAGS_DATA_IN) == 0;
        case DataDirection::ToDevice: return (srb->SrbFlags & SRB_FLAGS_DATA_OUT) == 0;
        case DataDirection::None: return false;
    }
    return false;
}

}  // namespace

TranslationResult Translator::translate(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns, ULONG namespaceCount) {
    NvmeCommand* command = commandOf(srb);
    command->routine = &Translator::completeTranslatedCommand;
    command->context = nullptr;
    if (directionContradicts(srb)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 11,
                  "operation 0x%02x refused: SRB flags 0x%x say its data moves no such way", srb->Cdb[0],
                  srb->SrbFlags);
        return illegal(srb, kInvalidFieldInCdb);
    }
    switch (srb->Cdb[0]) {
        case 0x00: return good(srb, 0);  // TEST UNIT READY: the port state was checked by the caller
        case 0x03: return translateRequestSense(srb);
        case 0x04: return illegal(srb, kInvalidOpcode, TranslationUnsupported);  // FORMAT UNIT
        case 0x08:
        case 0x28:
        case 0xA8:
        case 0x88: return translateReadWrite(0x02, srb, ns);
        case 0x0A:
        case 0x2A:
        case 0xAA:
        case 0x8A: return translateReadWrite(0x01, srb, ns);
        case 0x2F:
        case 0xAF:
        case 0x8F: return translateReadWrite(0x05, srb, ns);
        case 0x12: return translateInquiry(srb, ns);
        case 0x15:
        case 0x55: return translateModeSelect(srb);
        case 0x1A:
        case 0x5A: return translateModeSense(srb);
        case 0x1B:
            started = srb->Cdb[4] & 1;
            return good(srb, 0);
        case 0x25: return translateReadCapacity10(srb, ns);
        case 0x9E: return translateReadCapacity16(srb, ns);
        case 0x35:
        case 0x91: return translateSynchronizeCache(srb, ns);
        case 0x3B: return translateWriteBuffer(srb);
        case 0x3F:
        case 0x9F: return translateWriteLong(srb, ns);
        case 0x42: return translateUnmap(srb, ns);
        case 0x4D: return translateLogSense(srb);
        case 0xA0: return translateReportLuns(srb, namespaceCount);
        case 0xA2:
        case 0xB5: return translateSecurityProtocol(srb, ns);
        default: return illegal(srb, kInvalidOpcode, TranslationUnsupported);
    }
}

// ---------------------------------------------------------------- READ, WRITE, VERIFY

// The block range (and FUA) of a READ, WRITE or VERIFY CDB; false for any other opcode.
static bool decodeBlockRange(const UCHAR* cdb, ULONG64* lba, ULONG64* length, bool* fua) {
    *fua = false;
    switch (cdb[0]) {
        case 0x08:
        case 0x0A:
            *lba = static_cast<ULONG64>(cdb[1] & 0x1F) << 16 | be16(cdb + 2);
            // The 6-byte forms count 0 as 256 blocks.
            *length = cdb[4] != 0 ? cdb[4] : 256;
            return true;
        case 0x28:
        case 0x2A:
        case 0x2F:
            *lba = be32(cdb + 2);
            *length = be16(cdb + 7);
            break;
        case 0xA8:
        case 0xAA:
        case 0xAF:
            *lba = be32(cdb + 2);
            *length = be32(cdb + 6);
            break;
        case 0x88:
        case 0x8A:
        case 0x8F:
            *lba = be64(cdb + 2);
            *length = be32(cdb + 10);
            break;
        default: return false;
    }
    *fua = (cdb[1] & 0x08) != 0;
    return true;
}

TranslationResult Translator::translateReadWrite(UCHAR nvmOpcode, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    const UCHAR* cdb = srb->Cdb;
    ULONG64 lba;
    ULONG64 length;
    bool fua;
    if (!decodeBlockRange(cdb, &lba, &length, &fua)) return illegal(srb, kInvalidOpcode);
    // A write that asked for FUA is owed durability even when the setting keeps the bit off
    // the wire: a Flush follows it before it completes (only a volatile cache can lose it).
    const bool flushAfter = fua && ignoreFua && nvmOpcode == 0x01 && hasVolatileWriteCache();
    if (ignoreFua) fua = false;
    const bool verify = nvmOpcode == 0x05;
    if (length == 0) return good(srb, 0);
    const ULONG64 maxLba = 0x7FFFFFFFFFFFFFFFull;
    if (lba > maxLba || maxLba - lba < length - 1) return illegal(srb, kLbaOutOfRange);
    if (lba + length > ns->blocks) return illegal(srb, kLbaOutOfRange);
    const UCHAR bytchk = static_cast<UCHAR>((cdb[1] >> 1) & 3);
    const ULONG64 bytes = length * ns->blockSize;
    if (verify && bytchk == 0) return translateVerify(srb, ns, lba, length, bytes);
    // Each block would bring its metadata along: behind its data, past what the host's blocks
    // hold, or through the command's metadata pointer, for which the driver has no buffer.
    if (ns->metadataSize != 0) return illegal(srb, kInvalidOpcode, TranslationUnsupported);
    if (bytes > ns->maxTransfer || length > 0x10000) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    if (verify && srb->DataTransferLength == 0) return good(srb, 0);
    if (bytes > srb->DataTransferLength) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    srb->DataTransferLength = static_cast<ULONG>(bytes);
    if (verify && !supportsCompare()) return illegal(srb, kInvalidOpcode, TranslationUnsupported);

    NvmeCommand* command = commandOf(srb);
    NvmeCommandRecord r = recordOf(NvmeCommandKindNvm, nvmOpcode, commandNamespaceId(ns));
    const ULONG64 slba = lba + ns->lbaOffset;
    r.entry.cdw10 = static_cast<ULONG>(slba);
    r.entry.cdw11 = static_cast<ULONG>(slba >> 32);
    r.entry.cdw12 = static_cast<ULONG>(length - 1) | (fua ? 1u << 30 : 0);
    command->setRecord(r);
    if (flushAfter) command->routine = &Translator::completeWriteThenFlush;
    ULONG built = buildPrps(static_cast<ULONG>(bytes), srb);
    if (built != PrpBuilt) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 10, "Translator::translateReadWrite: PRP entries not built (%s)",
                  translationResultName(built));
        return reject(srb, SRB_STATUS_INVALID_REQUEST, static_cast<TranslationResult>(built));
    }
    return TranslationPending;
}

// VERIFY without byte check: the drive's own Verify reads and checks the blocks on the
// medium without moving them to the host. A drive without it leaves nothing to ask, and the
// request succeeds as it always has.
TranslationResult Translator::translateVerify(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns, ULONG64 lba,
                                              ULONG64 length, ULONG64 bytes) {
    if (!supportsVerify()) return good(srb, 0);
    // One Verify covers at most what one read may (the block limits page's MAXIMUM TRANSFER
    // LENGTH applies to VERIFY as to READ), which keeps it within the drive's own size limit.
    if (bytes > ns->maxTransfer || length > 0x10000) return illegal(srb, kInvalidFieldInCdb);
    NvmeCommandRecord r = recordOf(NvmeCommandKindNvm, 0x0C, commandNamespaceId(ns));
    const ULONG64 slba = lba + ns->lbaOffset;
    r.entry.cdw10 = static_cast<ULONG>(slba);
    r.entry.cdw11 = static_cast<ULONG>(slba >> 32);
    // FUA: what is checked is the medium, not a copy still in the drive's write cache.
    r.entry.cdw12 = static_cast<ULONG>(length - 1) | 1u << 30;
    commandOf(srb)->setRecord(r);
    srb->DataTransferLength = 0;
    return TranslationPending;
}

// ---------------------------------------------------------------- capacity, cache, sense, LUNs

TranslationResult Translator::translateReadCapacity10(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    if (!hasData(srb)) return reject(srb, SRB_STATUS_ERROR);
    // The reply is eight bytes; a shorter buffer cannot take it.
    if (srb->DataTransferLength < 8) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    ULONG64 last = ns->blocks != 0 ? ns->blocks - 1 : 0;
    UCHAR* d = dataOf(srb);
    putBe32(d, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(last));
    putBe32(d + 4, ns->blockSize);
    return good(srb, 8);
}

TranslationResult Translator::translateReadCapacity16(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    if (!hasData(srb)) return reject(srb, SRB_STATUS_ERROR);
    if ((srb->Cdb[1] & 0x1F) != 0x10) return illegal(srb, kInvalidFieldInCdb);
    UCHAR reply[32];
    memset(reply, 0, sizeof reply);
    putBe64(reply, ns->blocks != 0 ? ns->blocks - 1 : 0);
    putBe32(reply + 8, ns->blockSize);
    if (ns->protectionType != 0) reply[12] = static_cast<UCHAR>(((ns->protectionType - 1) & 7) << 1 | 1);
    // LBPME: the unit is resource or thin provisioned, as the provisioning page says; a host
    // that finds it clear never sends the UNMAP that the page announces.
    if (provisioningType(ns) != 0) reply[14] = 0x80;
    ULONG n = minimum(minimum(be32(srb->Cdb + 10), srb->DataTransferLength), sizeof reply);
    memcpy(dataOf(srb), reply, n);
    return good(srb, n);
}

TranslationResult Translator::translateSynchronizeCache(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    if (!hasVolatileWriteCache()) return good(srb, 0);
    commandOf(srb)->setRecord(recordOf(NvmeCommandKindNvm, 0x00, commandNamespaceId(ns)));
    srb->DataTransferLength = 0;
    return TranslationPending;
}

TranslationResult Translator::translateRequestSense(SCSI_REQUEST_BLOCK* srb) {
    // The allocation length truncates the sense data (a short one is no error); the health
    // log's first dword goes to the command's own page, so the reply does not depend on how
    // much of it the initiator's buffer holds.
    const ULONG allocation = minimum(srb->Cdb[4], srb->DataTransferLength);
    if (allocation == 0) return good(srb, 0);
    if (srb->DataBuffer == nullptr) return illegal(srb, kInvalidFieldInCdb);
    NvmeCommand* command = commandOf(srb);
    ULONG64* page = command->prpListPage();
    const ULONG64 pagePhysical = physicalOf(page);
    if (pagePhysical == 0) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    NvmeCommandRecord r = recordOf(NvmeCommandKindAdmin, 0x02, 0xFFFFFFFF);
    r.entry.cdw10 = 0x02;  // SMART / health information, one dword
    command->setRecord(r);
    command->routine = &Translator::completeRequestSense;
    page[0] = 0;
    command->primary.entry.prp1 = pagePhysical;
    command->primary.entry.prp2 = 0;
    return TranslationPending;
}

void Translator::completeRequestSense(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    if (entry->sct() != 0 || entry->sc() != 0) {
        completeTranslatedCommand(port, command, entry, context);
        return;
    }
    const UCHAR criticalWarning = *reinterpret_cast<const UCHAR*>(command->prpListPage());
    const UCHAR asc = criticalWarning != 0 ? 0x5D : 0;
    const UCHAR ascq = criticalWarning != 0 ? 0x10 : 0;
    UCHAR sense[18];
    memset(sense, 0, sizeof sense);
    ULONG bytes;
    if (srb->Cdb[1] & 1) {
        // Descriptor format without descriptors: eight bytes, additional length 0.
        sense[0] = 0x72;
        sense[2] = asc;
        sense[3] = ascq;
        bytes = 8;
    } else {
        sense[0] = 0x70;
        sense[7] = 10;
        sense[12] = asc;
        sense[13] = ascq;
        bytes = 18;
    }
    const ULONG n = minimum(minimum(srb->Cdb[4], srb->DataTransferLength), bytes);
    memcpy(dataOf(srb), sense, n);
    good(srb, n);
    port->completeSrb(srb);
}

TranslationResult Translator::translateReportLuns(SCSI_REQUEST_BLOCK* srb, ULONG namespaceCount) {
    if (!hasData(srb)) return reject(srb, SRB_STATUS_ERROR);
    const ULONG window = minimum(be32(srb->Cdb + 6), srb->DataTransferLength);
    UCHAR* d = dataOf(srb);
    memset(d, 0, window);
    UCHAR header[8];
    memset(header, 0, sizeof header);
    putBe32(header, 8 * namespaceCount);
    memcpy(d, header, minimum(sizeof header, window));
    for (ULONG i = 0; i < namespaceCount; ++i) {
        ULONG at = 8 + 8 * i;
        if (at + 8 > window) break;
        d[at + 1] = static_cast<UCHAR>(i);
    }
    return good(srb, minimum(8ull + 8ull * namespaceCount, window));
}

// ---------------------------------------------------------------- PRP entries

ULONG Translator::buildPrps(ULONG bytes, SCSI_REQUEST_BLOCK* srb) {
    NvmeCommand* command = commandOf(srb);
    if (command->pageList == nullptr) {
        command->dataBuffer = nullptr;
        command->dataLength = 0;
        command->pageList = ChildPortGetScatterGatherList(owner, srb);
    }
    STOR_SCATTER_GATHER_LIST* list = command->pageList;
    if (list == nullptr || list->NumberOfElements == 0) return PrpFailed;
    command->prpListCount = 0;
    ULONG n = list->NumberOfElements;
    bool bounced = false;
    if (n > 1) {
        for (ULONG i = 0; i < n; ++i) {
            const STOR_SCATTER_GATHER_ELEMENT& e = list->List[i];
            ULONG64 start = static_cast<ULONG64>(e.PhysicalAddress.QuadPart);
            bool broken = (i == 0 && ((start + e.Length) & 4095) != 0) || (i > 0 && (start & 4095) != 0) ||
                          (i > 0 && i + 1 < n && (e.Length & 4095) != 0);
            if (broken) {
                list = bounceScatterGatherList(command);
                command->pageList = list;
                if (list == nullptr) return PrpFailed;
                bounced = true;
                break;
            }
        }
    }
    const ULONG result = fillPrps(command, list, bytes);
    if (result != PrpBuilt && bounced) {
        // The intermediate buffer of a request that is refused: nothing moved, nothing to copy back.
        dropBounce(command);
    }
    return result;
}

ULONG Translator::fillPrps(NvmeCommand* command, const STOR_SCATTER_GATHER_LIST* list, ULONG bytes) {
    ULONG64* page = command->prpListPage();
    ULONG64 pagePhysical = physicalOf(page);
    NvmeSqe& sqe = command->primary.entry;
    sqe.prp1 = sqe.prp2 = 0;
    ULONG pieces = 0;
    ULONG remaining = bytes;
    for (ULONG i = 0; i < list->NumberOfElements && remaining != 0; ++i) {
        const STOR_SCATTER_GATHER_ELEMENT& e = list->List[i];
        ULONG64 at = static_cast<ULONG64>(e.PhysicalAddress.QuadPart);
        // A list longer than the transfer: only what is still to move counts.
        ULONG take = e.Length < remaining ? e.Length : remaining;
        ULONG64 end = at + take;
        while (at < end) {
            ULONG64 next = (at + 4096) & ~4095ull;
            if (pieces == 0) {
                sqe.prp1 = at;
            } else if (pieces == 1) {
                sqe.prp2 = at;
            } else {
                if (pieces - 1 >= kPrpListEntries || pagePhysical == 0) return PrpFailed;
                if (pieces == 2) {
                    page[0] = sqe.prp2;
                    sqe.prp2 = pagePhysical;
                }
                page[pieces - 1] = at;
                command->prpListCount = pieces;
            }
            ++pieces;
            at = next < end ? next : end;
        }
        remaining -= take;
    }
    return remaining == 0 ? PrpBuilt : PrpFailed;
}

namespace {

// Moves `total` bytes between the intermediate buffer and the request's own data, element by
// element in the order of the request's list. Lists the driver builds (the transport's member
// requests, pieces of the engine's buffers) carry each element's virtual address in its
// reserved word, and their pieces need not follow one another in memory: DataBuffer then
// names only where the first piece lies. A list the platform built for a host request carries
// no addresses; its data is the one virtually contiguous buffer behind DataBuffer.
void copyThroughList(const STOR_SCATTER_GATHER_LIST* list, const SCSI_REQUEST_BLOCK* srb, UCHAR* buffer,
                     ULONG total, bool toBuffer) {
    bool addressed = list != nullptr && list->NumberOfElements != 0;
    for (ULONG i = 0; addressed && i < list->NumberOfElements; ++i) {
        addressed = list->List[i].Reserved != 0;
    }
    if (addressed) {
        ULONG at = 0;
        for (ULONG i = 0; i < list->NumberOfElements && at < total; ++i) {
            const STOR_SCATTER_GATHER_ELEMENT& e = list->List[i];
            const ULONG n = e.Length < total - at ? e.Length : total - at;
            auto* data = reinterpret_cast<UCHAR*>(e.Reserved);
            if (toBuffer) {
                memcpy(buffer + at, data, n);
            } else {
                memcpy(data, buffer + at, n);
            }
            at += n;
        }
        return;
    }
    if (srb->DataBuffer == nullptr) return;
    if (toBuffer) {
        memcpy(buffer, srb->DataBuffer, total);
    } else {
        memcpy(srb->DataBuffer, buffer, total);
    }
}

}  // namespace

STOR_SCATTER_GATHER_LIST* Translator::bounceScatterGatherList(NvmeCommand* command) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    STOR_SCATTER_GATHER_LIST* source = command->pageList;
    if (srb == nullptr || source == nullptr) return nullptr;
    ULONG total = 0;
    for (ULONG i = 0; i < source->NumberOfElements; ++i) total += source->List[i].Length;
    if (total > srb->DataTransferLength) total = srb->DataTransferLength;
    ULONG rounded = (total + 3) & ~3u;
    auto* buffer = static_cast<UCHAR*>(allocatePool(poolOwner, rounded, kBounceTag));
    if (buffer == nullptr) return nullptr;
    ULONG elements = total / 4096 + 2;
    ULONG listBytes = 16 + 24 * elements;
    auto* list = static_cast<STOR_SCATTER_GATHER_LIST*>(allocatePool(poolOwner, listBytes, kBounceTag));
    if (list == nullptr) {
        if (!isCrashdumpMode()) freePool(poolOwner, buffer);
        return nullptr;
    }
    memset(list, 0, listBytes);
    ULONG at = 0;
    while (at < total) {
        ULONG_PTR va = reinterpret_cast<ULONG_PTR>(buffer + at);
        ULONG len = static_cast<ULONG>(4096 - (va & 4095));
        if (len > total - at) len = total - at;
        STOR_SCATTER_GATHER_ELEMENT& e = list->List[list->NumberOfElements++];
        e.PhysicalAddress.QuadPart = static_cast<LONG64>(physicalOf(buffer + at));
        e.Length = len;
        e.Reserved = va;
        at += len;
    }
    // Every command that sends data (a Write, a Compare's reference data, a security send)
    // needs it in the buffer, not only a Write.
    if (movesDataToController(command->primary.entry.opcode())) {
        copyThroughList(source, srb, buffer, total, true);
    }
    command->dataBuffer = buffer;
    command->dataLength = total;
    return list;
}

void Translator::releaseBounce(NvmeCommand* command) {
    if (command->dataBuffer == nullptr || command->pageList == nullptr) return;
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (movesDataToHost(command->primary.entry.opcode()) && srb != nullptr) {
        // The request's own list: the one the bounce list replaced, still held by its owner
        // until the request completes.
        copyThroughList(ChildPortGetScatterGatherList(owner, srb), srb, static_cast<UCHAR*>(command->dataBuffer),
                        command->dataLength, false);
    }
    dropBounce(command);
}

void Translator::dropBounce(NvmeCommand* command) {
    if (command->dataBuffer == nullptr || command->pageList == nullptr) return;
    if (!isCrashdumpMode()) {
        freePool(poolOwner, command->pageList);
        freePool(poolOwner, command->dataBuffer);
    }
    command->pageList = nullptr;
    command->dataBuffer = nullptr;
    command->dataLength = 0;
}

// ---------------------------------------------------------------- status

void Translator::setSrbStatusFromNvmeStatus(const NvmeCqe* entry, NvmeCommand* command) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    NvmeStatusTranslation t = translateNvmeStatus(entry->sct(), entry->sc());
    if (t.scsiStatus != 0xFF) setScsiSenseData(srb, t.scsiStatus, t.senseKey, t.asc, t.ascq);
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | t.srbStatus);
    // Media and data integrity errors (write fault, unrecovered read, protection checks) are
    // about blocks; a transfer error or an exceeded capacity is not.
    if (t.scsiStatus != 0xFF && entry->sct() == 2 && entry->sc() >= 0x80 && entry->sc() <= 0x84) {
        setFailedBlock(srb, command);
    }
}

// A medium error names the block that failed in the INFORMATION field (with VALID set) when
// that block is known: the host then knows which block to rewrite or reassign instead of
// the whole request. The completion entry does not name it, so it is known when the
// request covered a single block. Fixed-format INFORMATION holds 32 bits; a block beyond
// them stays unnamed rather than named wrongly.
void Translator::setFailedBlock(SCSI_REQUEST_BLOCK* srb, const NvmeCommand* command) {
    const UCHAR opcode = command->primary.entry.opcode();
    if (command->primary.kind != NvmeCommandKindNvm) return;
    if (opcode != 0x01 && opcode != 0x02 && opcode != 0x05 && opcode != 0x0C) return;
    ULONG64 lba;
    ULONG64 length;
    bool fua;
    if (!decodeBlockRange(srb->Cdb, &lba, &length, &fua) || length != 1) return;
    if (lba > 0xFFFFFFFFull) return;
    auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
    if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0 || sense == nullptr || srb->SenseInfoBufferLength < 7) {
        return;
    }
    sense[0] |= 0x80;  // VALID
    putBe32(sense + 3, static_cast<ULONG>(lba));
}

void Translator::completeTranslatedCommand(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    port->translator.setSrbStatusFromNvmeStatus(entry, command);
    port->translator.releaseBounce(command);
    if (command->srb == nullptr) return;
    if (port->translator.readErrorLogBeforeCompleting(command, entry)) return;
    port->completeSrb(command->srb);
}

namespace {
// A follow-up command (the Flush after a write, the error-log read) goes out in the SRB's own
// command object: nothing of the first command's data may stay attached to it.
void reuseForFollowUp(NvmeCommand* command, NvmeCompletionRoutine routine) {
    command->routine = routine;
    command->context = nullptr;
    command->pageList = nullptr;
    command->dataBuffer = nullptr;
    command->dataLength = 0;
    command->prpListCount = 0;
    command->completed = 0;
    command->outstanding = 1;
}
}  // namespace

// The write whose FUA was dropped is done: its Flush goes out on the same queue, under the lock
// of the completion drain that delivered the write, in the SRB's own command object. The SRB
// completes with the Flush's status; a Flush that cannot be queued makes the caller ask again.
void Translator::completeWriteThenFlush(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void* context) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    if (entry->sct() != 0 || entry->sc() != 0) {
        completeTranslatedCommand(port, command, entry, context);
        return;
    }
    port->translator.releaseBounce(command);
    command->setRecord(recordOf(NvmeCommandKindNvm, 0x00, command->primary.entry.nsid));
    reuseForFollowUp(command, &Translator::completeTranslatedCommand);
    if (!port->resubmitFromCompletion(command)) {
        command->completed = 1;
        srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | SRB_STATUS_BUSY);
        port->completeSrb(srb);
    }
}

// ---------------------------------------------------------------- the failed block from the error log

namespace {
// Where the failed command is remembered while its SRB's command object reads the log: the
// secondary record, which no command of this driver sends.
struct FailedCommand {
    ULONG64 slba;
    ULONG blocks;
    USHORT sqid;
    USHORT cid;
};
void remember(NvmeCommand* command, const FailedCommand& f) {
    NvmeSqe& e = command->secondary.entry;
    e.cdw10 = static_cast<ULONG>(f.slba);
    e.cdw11 = static_cast<ULONG>(f.slba >> 32);
    e.cdw12 = f.blocks;
    e.cdw13 = static_cast<ULONG>(f.sqid) | static_cast<ULONG>(f.cid) << 16;
}
FailedCommand recall(const NvmeCommand* command) {
    const NvmeSqe& e = command->secondary.entry;
    return FailedCommand{e.cdw10 | static_cast<ULONG64>(e.cdw11) << 32, e.cdw12, static_cast<USHORT>(e.cdw13),
                         static_cast<USHORT>(e.cdw13 >> 16)};
}
ULONG64 le64(const UCHAR* p) {
    ULONG64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
USHORT le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
constexpr ULONG kErrorEntryBytes = 64;
}  // namespace

bool Translator::readErrorLogBeforeCompleting(NvmeCommand* command, const NvmeCqe* entry) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (entry->sct() != 2 || entry->sc() < 0x80 || entry->sc() > 0x84) return false;
    // Only a completion with More set promises an error log entry for the command; a drive
    // that sets it for none (QEMU) leaves the block unnamed.
    if (!entry->more()) return false;
    if (command->primary.kind != NvmeCommandKindNvm) return false;
    const UCHAR opcode = command->primary.entry.opcode();
    if (opcode != 0x01 && opcode != 0x02 && opcode != 0x05 && opcode != 0x0C) return false;
    const ULONG blocks = (command->primary.entry.cdw12 & 0xFFFF) + 1;
    // One block names itself (setFailedBlock); the crash-dump instance has no deferred calls.
    if (blocks == 1 || isCrashdumpMode() || owner == nullptr || identifyData == nullptr) return false;
    if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0 || srb->SenseInfoBuffer == nullptr ||
        srb->SenseInfoBufferLength < 7) {
        return false;
    }
    const ULONG q = command->queueIndex;
    if (owner->messageDpcs == nullptr || q >= owner->messageDpcCount) return false;
    if (owner->errorLogWaiting != nullptr) return false;  // one at a time; the next names no block

    const FailedCommand failed{command->primary.entry.cdw10 | static_cast<ULONG64>(command->primary.entry.cdw11) << 32,
                               blocks, entry->sqid, entry->cid};
    ULONG64* page = command->prpListPage();
    const ULONG64 pagePhysical = physicalOf(page);
    if (pagePhysical == 0) return false;
    // Every entry the drive keeps (ELPE + 1), at most a page of them.
    ULONG entries = identifyData[262] + 1u;
    if (entries > 4096 / kErrorEntryBytes) entries = 4096 / kErrorEntryBytes;
    memset(page, 0, 4096);
    NvmeCommandRecord r = recordOf(NvmeCommandKindAdmin, 0x02, 0xFFFFFFFF);
    r.entry.cdw10 = 0x01 | (entries * kErrorEntryBytes / 4 - 1) << 16;  // error information
    r.entry.prp1 = pagePhysical;
    command->setRecord(r);
    remember(command, failed);
    reuseForFollowUp(command, &Translator::completeErrorInformation);
    SCSI_REQUEST_BLOCK* expected = nullptr;
    if (!__atomic_compare_exchange_n(const_cast<SCSI_REQUEST_BLOCK**>(&owner->errorLogWaiting), &expected, srb, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        return false;
    }
    DeferredCall& dpc = owner->messageDpcs[q];
    dpc.argument1 = owner;
    dpc.argument2 = reinterpret_cast<void*>(static_cast<ULONG_PTR>(q));
    getOsServices()->queueDpc(&dpc);
    return true;
}

// Runs after a completion drain, outside every queue lock: the admin queue's lock is never
// taken inside an I/O queue's.
void Translator::startWaitingErrorLogRead() {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(const_cast<SCSI_REQUEST_BLOCK**>(&owner->errorLogWaiting)), nullptr));
    if (srb == nullptr) return;
    if (!owner->submitAdminCommand(commandOf(srb))) owner->completeSrb(srb);  // the sense stands as it is
}

void Translator::completeErrorInformation(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    if (entry->sct() == 0 && entry->sc() == 0) {
        const FailedCommand failed = recall(command);
        const auto* log = reinterpret_cast<const UCHAR*>(command->prpListPage());
        // The newest entry for the failed command (its queue and identifier), when the block it
        // names lies in the command's range: identifiers are reused, so an older entry or one
        // naming another block says nothing about this request.
        ULONG64 newest = 0;
        ULONG64 lba = 0;
        for (ULONG at = 0; at + kErrorEntryBytes <= 4096; at += kErrorEntryBytes) {
            const UCHAR* e = log + at;
            const ULONG64 count = le64(e);
            if (count == 0 || count <= newest || le16(e + 8) != failed.sqid || le16(e + 10) != failed.cid) continue;
            newest = count;
            lba = le64(e + 16);
        }
        ULONG64 cdbLba, length;
        bool fua;
        if (newest != 0 && lba >= failed.slba && lba - failed.slba < failed.blocks &&
            decodeBlockRange(srb->Cdb, &cdbLba, &length, &fua)) {
            const ULONG64 block = cdbLba + (lba - failed.slba);
            auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
            if (block <= 0xFFFFFFFFull) {
                sense[0] |= 0x80;  // VALID
                putBe32(sense + 3, static_cast<ULONG>(block));
            }
        }
    }
    port->completeSrb(srb);
}
