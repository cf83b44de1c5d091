#include "nvme/Translator.h"

#include <string.h>

#include "nvme/NvmePort.h"
#include "platform/ManagementRequests.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x05}};
constexpr ULONG kBounceTag = makePoolTag("nvme");

ULONG64 physicalOf(void* p) { return static_cast<ULONG64>(MmGetPhysicalAddress(p).QuadPart); }
}  // namespace

Translator::Translator(NvmePort* port, PoolOwner* pool)
    : owner(port), poolOwner(pool), identifyData(nullptr), ignoreFua(0), writeCacheEnable(1), started(1) {}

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
                break;
            }
        }
    }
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
    // The request's data is virtually contiguous behind DataBuffer: copy it from there, in
    // order, whatever the physical list looked like.
    if (command->primary.entry.opcode() == 0x01 && srb->DataBuffer != nullptr) memcpy(buffer, srb->DataBuffer, total);
    command->dataBuffer = buffer;
    command->dataLength = total;
    return list;
}

void Translator::releaseBounce(NvmeCommand* command) {
    if (command->dataBuffer == nullptr || command->pageList == nullptr) return;
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (command->primary.entry.opcode() == 0x02 && srb != nullptr && srb->DataBuffer != nullptr) {
        memcpy(srb->DataBuffer, command->dataBuffer, command->dataLength);
    }
    if (!isCrashdumpMode()) {
        freePool(poolOwner, command->pageList);
        freePool(poolOwner, command->dataBuffer);
    }
    command->pageList = nullptr;
    command->dataBuffer = nullptr;
    command->dataLength = 0;
}

void Translator::setSrbStatusFromNvmeStatus(const NvmeCqe* entry, NvmeCommand* command) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    NvmeStatusTranslation t = translateNvmeStatus(entry->sct(), entry->sc());
    if (t.scsiStatus != 0xFF) setScsiSenseData(srb, t.scsiStatus, t.senseKey, t.asc, t.ascq);
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | t.srbStatus);
}

void Translator::completeTranslatedCommand(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    port->translator.setSrbStatusFromNvmeStatus(entry, command);
    port->translator.releaseBounce(command);
    if (command->srb != nullptr) port->completeSrb(command->srb);
}
