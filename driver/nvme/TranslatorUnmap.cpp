// SCSI commands that become NVMe commands other than Read, Write and Compare:
// UNMAP (Dataset Management, deallocate), WRITE LONG with WR_UNCOR (Write
// Uncorrectable), WRITE BUFFER's deferred microcode modes (Firmware Image
// Download and Firmware Commit) and the security protocols (Security Receive
// and Send).
#include <string.h>

#include "nvme/NvmePort.h"
#include "nvme/TranslatorSupport.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

using namespace xlat;

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x0a}};
constexpr ULONG kRangeTag = makePoolTag("umap");
// VPD page 0xB0 announces this many UNMAP block descriptors.
constexpr ULONG kMaxUnmapDescriptors = 256;

// Gives the address for the one page that holds p. Neighbouring virtual pages need not be
// neighbours in physical memory, so a caller whose data crosses a page boundary must ask again for
// the next page.
ULONG64 physicalOf(const void* p) {
    return static_cast<ULONG64>(MmGetPhysicalAddress(const_cast<void*>(p)).QuadPart);
}

// Stores the low byte first, whatever the alignment of p: 0x12345678 becomes 78 56 34 12. SCSI
// fields arrive big-endian and NVMe wants little-endian, so translateUnmap writes its ranges
// through these helpers.
void putLe32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void putLe64(UCHAR* p, ULONG64 v) {
    putLe32(p, static_cast<ULONG>(v));
    putLe32(p + 4, static_cast<ULONG>(v >> 32));
}

const char* srbStatusName(UCHAR status) {
    switch (status) {
        case SRB_STATUS_SUCCESS: return "SRB_STATUS_SUCCESS";
        case SRB_STATUS_ABORTED: return "SRB_STATUS_ABORTED";
        case SRB_STATUS_INVALID_REQUEST: return "SRB_STATUS_INVALID_REQUEST";
        case SRB_STATUS_INVALID_LUN: return "SRB_STATUS_INVALID_LUN";
        default: return "SRB_STATUS_ERROR";
    }
}

// The same code means different things under different status code types, so the type is looked at
// first. Code 0x07 gives ABORTED under type 0, INVALID_REQUEST under type 1 and ERROR under type
// 2.
UCHAR firmwareSrbStatus(UCHAR sct, UCHAR sc) {
    if (sct == 0) {
        switch (sc) {
            case 0x00: return SRB_STATUS_SUCCESS;
            case 0x01:
            case 0x02:
            case 0x0D:
            case 0x0E:
            case 0x0F:
            case 0x10:
            case 0x11: return SRB_STATUS_INVALID_REQUEST;
            case 0x05:
            case 0x07:
            case 0x08:
            case 0x09:
            case 0x0A: return SRB_STATUS_ABORTED;
            case 0x0B: return SRB_STATUS_INVALID_LUN;
            default: return SRB_STATUS_ERROR;
        }
    }
    if (sct == 1) {
        switch (sc) {
            case 0x06:
            case 0x07:
            case 0x0B:
            case 0x10:
            case 0x11:
            case 0x12:
            case 0x13:
            case 0x14: return SRB_STATUS_INVALID_REQUEST;
            default: return SRB_STATUS_ERROR;
        }
    }
    return SRB_STATUS_ERROR;
}
}  // namespace

// ---------------------------------------------------------------- UNMAP

TranslationResult Translator::translateUnmap(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    const UCHAR* cdb = srb->Cdb;
    if (cdb[1] & 1) return illegal(srb, kInvalidFieldInCdb);  // ANCHOR
    const ULONG listLength = be16(cdb + 7);
    if (listLength == 0) return good(srb, 0);
    if (listLength < 8) return illegal(srb, kInvalidFieldInParameters);
    if (srb->DataBuffer == nullptr) return reject(srb, SRB_STATUS_ERROR);
    // Only descriptors inside both the parameter list and the buffer that carries it count.
    const ULONG limit = minimum(listLength, srb->DataTransferLength);
    if (limit < 8) return illegal(srb, kInvalidFieldInParameters);
    const UCHAR* d = dataOf(srb);
    const ULONG declared = be16(d + 2) / 16;
    // The division drops a trailing partial descriptor. With a list of 40 bytes that declares 48
    // bytes of descriptors, declared is 3 but (40 - 8) / 16 is 2, so two are used.
    const ULONG count = minimum(declared, (limit - 8) / 16);
    if (count == 0) return good(srb, 0);
    // More than the device announced is refused whole: trimming only some would report
    // blocks as unmapped that still hold their data.
    if (count > kMaxUnmapDescriptors) return illegal(srb, kInvalidFieldInParameters);

    const ULONG bytes = count * 16;
    // The device reads this list after the method has returned, so it cannot live on the stack.
    // completeDatasetManagement frees it; until the command is set up, the refusals below have to
    // free it themselves. In crash dump mode it is not given back.
    auto* ranges = static_cast<UCHAR*>(allocatePool(poolOwner, bytes, kRangeTag));
    if (ranges == nullptr) return reject(srb, SRB_STATUS_ERROR, TranslationComplete);
    memset(ranges, 0, bytes);
    ULONG64 sum = 0;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* descriptor = d + 8 + 16 * i;
        const ULONG64 lba = be64(descriptor);
        const ULONG blocks = be32(descriptor + 8);
        // Written so that a huge LBA cannot wrap past the check.
        if (blocks > ns->blocks || lba > ns->blocks - blocks) {
            if (!isCrashdumpMode()) freePool(poolOwner, ranges);
            return illegal(srb, kLbaOutOfRange);
        }
        UCHAR* range = ranges + 16 * i;
        putLe32(range + 4, blocks);
        // The range check above works in the namespace's own numbering, so lbaOffset is added
        // after it.
        putLe64(range + 8, lba + ns->lbaOffset);
        sum += blocks;
    }
    // The sum is 64 bits wide, so up to 256 lengths of 32 bits cannot wrap it. Overlapping
    // descriptors count twice. Totals from 2^32 blocks up are refused even when the single ranges
    // are valid.
    if (sum >= 0x100000000ull) {
        if (!isCrashdumpMode()) freePool(poolOwner, ranges);
        return illegal(srb, kInvalidFieldInParameters);
    }

    NvmeCommand* command = commandOf(srb);
    NvmeCommandRecord r;
    memset(&r, 0, sizeof r);
    r.kind = NvmeCommandKindNvm;
    r.entry.cdw0 = 0x09;  // Dataset Management
    r.entry.nsid = commandNamespaceId(ns);
    // The field is zero-based: one range is sent as 0, the full 256 as 255.
    r.entry.cdw10 = count - 1;
    r.entry.cdw11 = 0x4;  // deallocate
    command->setRecord(r);
    NvmeSqe& sqe = command->primary.entry;
    sqe.prp1 = physicalOf(ranges);
    const ULONG_PTR va = reinterpret_cast<ULONG_PTR>(ranges);
    const ULONG inFirstPage = static_cast<ULONG>(4096 - (va & 4095));
    // The list is at most 256 * 16 = 4096 bytes, so it touches two pages at most and PRP2 can hold
    // the second page's address instead of a PRP list. Starting at page offset 0xF80, 128 bytes
    // fit in the first page and PRP2 covers the rest.
    if (bytes > inFirstPage) sqe.prp2 = physicalOf(ranges + inFirstPage);
    command->dataBuffer = ranges;
    command->dataLength = bytes;
    command->routine = &Translator::completeDatasetManagement;
    command->context = this;
    return TranslationPending;
}

void Translator::completeDatasetManagement(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                           void* context) {
    auto* self = static_cast<Translator*>(context);
    if (command->dataBuffer != nullptr && !isCrashdumpMode()) freePool(self->poolOwner, command->dataBuffer);
    // The list is gone, so the shared completion below must not find it as the command's data.
    command->dataBuffer = nullptr;
    command->dataLength = 0;
    completeTranslatedCommand(port, command, entry, context);
}

// ---------------------------------------------------------------- WRITE LONG

TranslationResult Translator::translateWriteLong(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    const UCHAR* cdb = srb->Cdb;
    // Only the uncorrectable form is served: COR_DIS and WR_UNCOR set, PBLOCK clear.
    if ((cdb[1] & 0xE0) != 0xC0) return illegal(srb, kInvalidFieldInCdb);
    ULONG64 lba;
    // Opcode 0x3F is the 10-byte form with a 32-bit LBA. Otherwise the low five bits of byte 1
    // must be service action 0x11, the 16-byte form with a 64-bit LBA; a byte 1 of 0xD1 passes
    // both tests.
    if (cdb[0] == 0x3F) {
        lba = be32(cdb + 2);
    } else {
        if ((cdb[1] & 0x1F) != 0x11) return reject(srb, SRB_STATUS_INVALID_REQUEST);
        lba = be64(cdb + 2);
    }
    return buildWriteUncorrectable(srb, lba, ns);
}

TranslationResult Translator::buildWriteUncorrectable(SCSI_REQUEST_BLOCK* srb, ULONG64 lba, const NvmeNamespace* ns) {
    // One block is written, so the last valid LBA is blocks - 1. cdw12 stays zero, which is one
    // block in NVMe's zero-based count.
    if (lba >= ns->blocks) return refuse(srb, kIllegalRequest, kLbaOutOfRange, 0, SRB_STATUS_ERROR);
    NvmeCommandRecord r;
    memset(&r, 0, sizeof r);
    r.kind = NvmeCommandKindNvm;
    r.entry.cdw0 = 0x04;  // Write Uncorrectable, one block
    r.entry.nsid = commandNamespaceId(ns);
    const ULONG64 slba = lba + ns->lbaOffset;
    r.entry.cdw10 = static_cast<ULONG>(slba);
    r.entry.cdw11 = static_cast<ULONG>(slba >> 32);
    commandOf(srb)->setRecord(r);
    srb->DataTransferLength = 0;
    return TranslationPending;
}

// ---------------------------------------------------------------- WRITE BUFFER

TranslationResult Translator::translateWriteBuffer(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR* cdb = srb->Cdb;
    const UCHAR mode = cdb[1] & 0x1F;
    NvmeCommand* command = commandOf(srb);
    // A case that succeeds breaks out to the shared tail, which installs the completion; refusals
    // return before it.
    switch (mode) {
        case 0x0E: {
            const ULONG offset = be24(cdb + 3);
            const ULONG length = be24(cdb + 6);
            // The image moves in whole dwords, and only from the buffer the request carries.
            if (length == 0 || (length & 3) != 0 || (offset & 3) != 0 || srb->DataBuffer == nullptr ||
                length > srb->DataTransferLength) {
                traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1,
                          "Translator::translateWriteBuffer: offset 0x%x length 0x%x refused (transfer 0x%x)", offset,
                          length, srb->DataTransferLength);
                return illegal(srb, kInvalidFieldInCdb);
            }
            NvmeCommandRecord r = adminRecord(0x11);  // Firmware Image Download
            // The length is a zero-based dword count and the offset is in dwords: 0x8000 bytes at
            // 0x10000 give 0x1FFF and 0x4000. The multiple-of-four test above keeps both divisions
            // exact.
            r.entry.cdw10 = length / 4 - 1;
            r.entry.cdw11 = offset / 4;
            command->setRecord(r);
            // buildPrpList is handed nothing but the command, so buffer and length must be in it
            // first. On failure both are cleared again, and a missing owner is treated as a failed
            // build.
            command->dataBuffer = srb->DataBuffer;
            command->dataLength = length;
            NvmeCommandResult built = owner != nullptr ? owner->buildPrpList(command)
                                                       : NvmeCommandResult{NvmeResultBuildPrpError, 0, 0};
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2,
                      "Translator::translateWriteBuffer: download offset 0x%x length 0x%x: %s", offset, length,
                      commandResultName(built.code));
            if (!built.ok()) {
                command->dataBuffer = nullptr;
                command->dataLength = 0;
                return reject(srb, SRB_STATUS_ABORTED);
            }
            break;
        }
        case 0x0F: {
            NvmeCommandRecord r = adminRecord(0x10);  // Firmware Commit: activate at the next reset
            // The commit action sits in bits 3 to 5 and the slot in bits 0 to 2, taken from the
            // low bits of the buffer ID: buffer 2 gives 0x0A.
            r.entry.cdw10 = 1u << 3 | (cdb[2] & 7);
            command->setRecord(r);
            srb->DataTransferLength = 0;
            break;
        }
        default:
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "Translator::translateWriteBuffer: mode 0x%x not served",
                      mode);
            return reject(srb, SRB_STATUS_INVALID_REQUEST, TranslationUnsupported);
    }
    command->routine = &Translator::completeFirmwareCommand;
    command->context = this;
    return TranslationPending;
}

// Finishes the request itself instead of going through completeTranslatedCommand, so that the
// result comes from firmwareSrbStatus.
void Translator::completeFirmwareCommand(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (srb == nullptr) return;
    // The data buffer was the request's own: nothing to copy back or free.
    command->dataBuffer = nullptr;
    command->dataLength = 0;
    const UCHAR status = firmwareSrbStatus(entry->sct(), entry->sc());
    if (status == SRB_STATUS_SUCCESS) srb->ScsiStatus = SCSISTAT_GOOD;
    setStatus(srb, status);
    traceLine(status == SRB_STATUS_SUCCESS ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, kTraceGuid, 4,
              "Translator::completeFirmwareCommand: %s, mode 0x%x, status %u/0x%x", srbStatusName(status),
              srb->Cdb[1] & 0x1F, entry->sct(), entry->sc());
    // Goes last, because the trace above still reads the request's CDB.
    port->completeSrb(srb);
}

// ---------------------------------------------------------------- security protocols

TranslationResult Translator::translateSecurityProtocol(SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    const UCHAR* cdb = srb->Cdb;
    if (!supportsSecurity()) return illegal(srb, kInvalidOpcode, TranslationUnsupported);
    // Kept in 64 bits for the multiplication: 0x00800000 units of 512 bytes are 2^32, which 32
    // bits would turn into 0 and pass off as an empty transfer.
    ULONG64 length = be32(cdb + 6);
    if (cdb[4] & 0x80) length *= 512;  // INC_512
    if (length == 0 || srb->DataTransferLength == 0) return good(srb, 0);
    // The length counts what moves through the request's buffer: it cannot be more.
    if (length > srb->DataTransferLength) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    NvmeCommandRecord r = adminRecord(cdb[0] == 0xA2 ? 0x82 : 0x81, ns->nsid);
    // The protocol goes to bits 24 to 31 and the protocol-specific field to bits 8 to 23: protocol
    // 1 with 0x0001 gives 0x01000100. The low byte stays zero.
    r.entry.cdw10 = static_cast<ULONG>(cdb[1]) << 24 | static_cast<ULONG>(be16(cdb + 2)) << 8;
    r.entry.cdw11 = static_cast<ULONG>(length);
    commandOf(srb)->setRecord(r);
    // The buffer may be larger than the command needs, so the request is cut to what will move.
    // The check above keeps the value within 32 bits.
    srb->DataTransferLength = static_cast<ULONG>(length);
    if (buildPrps(static_cast<ULONG>(length), srb) != PrpBuilt) return reject(srb, SRB_STATUS_INVALID_REQUEST);
    return TranslationPending;
}
