// The NVMe child's miniport I/O controls: the dispatcher, the conventions every
// handler follows, the driver's private "TavixNvm" requests and the "TavixRmp"
// answers. Request buffers come from applications and the layers above: every
// offset, length and count in them is checked against the SRB's
// DataTransferLength before it is used.
#include "nvme/NvmeIoctl.h"

#include <new>
#include <string.h>

#include "nt/scsi.h"
#include "nvme/NvmePort.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x0b}};
constexpr ULONG kIntermediateTag = makePoolTag("vsio");
constexpr ULONG kIdentifyCommandTag = makePoolTag("uind");

// "TavixNvm" control codes.
constexpr ULONG kInterfaceQuery = 0x7EF50410;
constexpr ULONG kPowerCap = 0x2D1C94;
constexpr ULONG kThermalThresholds = 0xE0003814;
constexpr ULONG kProcessorQueues = 0xE0003818;
constexpr ULONG kReadCap = 0xF0000004;
constexpr ULONG kReadVersion = 0xF0000008;
constexpr ULONG kReadConfiguration = 0xF000000C;
constexpr ULONG kGetLogPage = 0xF0000010;
constexpr ULONG kIdentifyController = 0xF0002800;
constexpr ULONG kPassThrough = 0xF0002808;
constexpr ULONG kIdentifyNamespace = 0xF0002C00;
constexpr ULONG kPartnerFlags = 0xFFFF3BB8;
// "TavixRmp"
constexpr ULONG kRemapPresent = 0x80000D03;

// Pass-through request layout.
constexpr ULONG kPassThroughEntry = 32;
// The entry takes bytes 32 to 95, the selector byte 96 and the 16-byte completion entry bytes 97
// to 112. Neither that entry nor what follows is reached by the caller's data, which may start at
// 164 at the earliest.
constexpr ULONG kPassThroughSelector = 96;
constexpr ULONG kPassThroughCompletion = 97;
constexpr ULONG kPassThroughDataOffset = 116;
constexpr ULONG kPassThroughDataLength = 120;
constexpr ULONG kPassThroughFirstData = 164;  // header plus the whole request

constexpr USHORT kKelvinOffset = 273;

// A missing entry counts as a failure, so completion routines can test both cases at once.
bool entryOk(const NvmeCqe* entry) { return entry != nullptr && entry->sct() == 0 && entry->sc() == 0; }

// Power state descriptor i of the Identify Controller data, in microwatts.
ULONG64 powerStateMicrowatts(const UCHAR* identify, ULONG state) {
    // Descriptors start at byte 2048 and take 32 bytes each. Bit 0 of byte 3 selects the unit of
    // the maximum power, 0.0001 W or 0.01 W: a value of 800 in the coarse unit is 8,000,000
    // microwatts, or 8 W.
    const UCHAR* d = identify + 2048 + state * 32;
    ULONG64 mp = get16(d);
    return (d[3] & 1) ? mp * 100 : mp * 10000;
}
// Bit 1 of byte 3 marks a non-operational state, one in which the drive processes no I/O commands.
bool powerStateOperational(const UCHAR* identify, ULONG state) { return (identify[2048 + state * 32 + 3] & 2) == 0; }

// Whether the register block reports boot partitions (CAP bit 45).
bool bootPartitionsSupported(const NvmePort* port) { return (port->registers.cap[1] >> 13) & 1; }

}  // namespace

// ---------------------------------------------------------------- conventions

UCHAR* ioctlBuffer(SCSI_REQUEST_BLOCK* srb) {
    // Gives null unless the buffer holds at least a whole I/O control header, so a caller that
    // gets a pointer may read the header fields without a further check. Payload bytes still need
    // ioctlPayloadOk.
    if (srb == nullptr || srb->DataBuffer == nullptr || srb->DataTransferLength < kIoctlHeaderBytes) return nullptr;
    return static_cast<UCHAR*>(srb->DataBuffer);
}

// Compares exactly eight bytes, so a shorter name needs its padding: "TavixFw " ends in a blank.
bool ioctlSignatureIs(const SCSI_REQUEST_BLOCK* srb, const char signature[8]) {
    UCHAR* buffer = ioctlBuffer(const_cast<SCSI_REQUEST_BLOCK*>(srb));
    return buffer != nullptr && memcmp(buffer + kIoctlSignatureOffset, signature, 8) == 0;
}

ULONG ioctlControlCode(const SCSI_REQUEST_BLOCK* srb) {
    UCHAR* buffer = ioctlBuffer(const_cast<SCSI_REQUEST_BLOCK*>(srb));
    return buffer != nullptr ? get32(buffer + kIoctlControlCodeOffset) : 0;
}

void setIoctlReturnCode(SCSI_REQUEST_BLOCK* srb, ULONG code) {
    UCHAR* buffer = ioctlBuffer(srb);
    if (buffer != nullptr) put32(buffer + kIoctlReturnCodeOffset, code);
}

// Keeps the autosense flag, so sense data put in the SRB beforehand stays marked as valid when the
// status is replaced.
void setIoctlSrbStatus(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | status);
}

// Both lengths have to cover the payload: the transfer length, which bounds the memory, and the
// length the caller wrote in the header. On failure the SRB gets its status here but is not
// completed; that is left to the caller.
bool ioctlPayloadOk(SCSI_REQUEST_BLOCK* srb, ULONG minimumPayload) {
    UCHAR* buffer = ioctlBuffer(srb);
    // Added in 64 bits so that a large minimum cannot wrap to a small sum.
    ULONG64 needed = static_cast<ULONG64>(kIoctlHeaderBytes) + minimumPayload;
    if (buffer == nullptr || srb->DataTransferLength < needed || get32(buffer + kIoctlLengthOffset) < minimumPayload) {
        setIoctlSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return false;
    }
    return true;
}

// Ends the request and returns false, which the handlers pass up to mean that there is no command
// to start. The SRB must not be touched after this. A return code of 0xFFFFFFFF leaves the one in
// the header alone.
bool completeIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR srbStatus, ULONG returnCode) {
    setIoctlSrbStatus(srb, srbStatus);
    if (returnCode != 0xFFFFFFFF) setIoctlReturnCode(srb, returnCode);
    port->completeSrb(srb);
    return false;
}

// ---------------------------------------------------------------- admission

ULONG nvmeExpectedDataSize(const NvmeSqe& entry) {
    // Returns 0 both for commands without data and for those it does not know, so a 0 does not
    // prove that no data moves.
    UCHAR op = entry.opcode();
    switch (op) {
        case 0x02: return ((entry.cdw10 >> 16) + 1) * 4;
        case 0x06: return 4096;
        case 0x09:
        case 0x0A:
            switch (entry.cdw10 & 0xFF) {
                case 0x03: return 4096;
                case 0x0C: return 256;
                case 0x0E: return 8;
                case 0x81: return (entry.cdw11 & 1) ? 16 : 8;
                default: return 0;
            }
        default: break;
    }
    if (op >= 0xC0) {
        // A dword count from the caller: the product is kept within 32 bits.
        return entry.cdw10 > 0x3FFFFFFF ? 0xFFFFFFFF : entry.cdw10 * 4;
    }
    return 0;
}

namespace {
// What one block of a Read, Write or Compare of the entry's namespace moves through the data
// pointer: the block and, with extended LBAs, its metadata. Without the namespace, the largest
// any namespace of the drive moves. 0: the namespace keeps its metadata apart, where only the
// command's metadata pointer could take it.
ULONG64 bytesPerBlock(NvmePort* port, ULONG nsid) {
    ULONG64 largest = 512;
    const NamespaceTable& table = port->namespaces;
    for (ULONG i = 0; table.entries != nullptr && i < table.length; ++i) {
        const NvmeNamespace& ns = table.entries[i].record;
        const ULONG block = ns.blockSize >= 512 ? ns.blockSize : 512;
        const ULONG64 moved = block + (ns.extendedMetadata != 0 ? ns.metadataSize : 0u);
        // A 4096-byte block with 8 bytes of extended metadata moves 4104 bytes; with the 8 bytes
        // kept apart the answer is 0 and the caller refuses the command.
        if (ns.nsid == nsid) return ns.metadataSize != 0 && ns.extendedMetadata == 0 ? 0 : moved;
        if (moved > largest) largest = moved;
    }
    return largest;
}
// Bytes of the intermediate buffer of a vendor-specific command: the drive's largest transfer.
ULONG intermediateBytes(NvmePort* port) {
    // Byte 77 of the Identify Controller data is the maximum transfer size field, counted as a
    // power of two of the smallest memory page.
    return transferLimit(port->registers.mpsmin(), port->identifyController_[77], 0x200000u);
}

// Features whose Get or Set moves no data structure: everything lives in command dword 11
// and completion dword 0.
bool featureWithoutData(ULONG fid) {
    switch (fid) {
        case 0x01: case 0x02: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:
        case 0x0A: case 0x0B: case 0x0F: case 0x10: case 0x11: case 0x12: case 0x14: case 0x15:
        case 0x17: case 0x80: case 0x82: case 0x83: case 0x84:
            return true;
        default: return false;
    }
}

}  // namespace

// The drive follows the command, not the PRP entries the driver built: whatever the command's
// own fields let the drive move must land in a buffer the command owns.
PassThroughTransfer nvmePassThroughTransfer(NvmePort* port, const NvmeSqe& entry, bool nvmCommandSet) {
    // Works out the data size from the command's own fields. The result has two sizes: required is
    // what the caller's area must hold, and most is what the drive may move. They are equal where
    // the command fixes its size and differ for features of unknown size. A result that is not
    // safe makes nvmePassThroughAdmitted refuse the command.
    const UCHAR* identify = port->identifyController_;
    const UCHAR op = entry.opcode();
    auto exactly = [](ULONG64 bytes) { return PassThroughTransfer{true, bytes, bytes}; };
    constexpr PassThroughTransfer unsafe{false, 0, 0};
    if (nvmCommandSet) {
        if (op >= 0x80) {
            // Only the standard vendor format says how much moves; its metadata would go through a
            // metadata pointer the driver does not set.
            if ((identify[530] & 1) == 0 || entry.cdw11 != 0) return unsafe;
            return exactly(static_cast<ULONG64>(entry.cdw10) * 4);
        }
        switch (op) {
            case 0x00:  // Flush
            case 0x04:  // Write Uncorrectable
            case 0x08:  // Write Zeroes
            case 0x0C:  // Verify
                return exactly(0);
            case 0x01:  // Write
            case 0x02:  // Read
            case 0x05: {  // Compare
                const ULONG64 perBlock = bytesPerBlock(port, entry.nsid);
                if (perBlock == 0) return unsafe;
                // The block count is zero-based: 7 in dword 12 means 8 blocks, which at 4096 bytes
                // is 32768.
                return exactly((static_cast<ULONG64>(entry.cdw12 & 0xFFFF) + 1) * perBlock);
            }
            case 0x09: return exactly(((entry.cdw10 & 0xFF) + 1) * 16ull);  // Dataset Management ranges
            case 0x0D: return exactly(16);                                   // Reservation Register
            case 0x0E: return exactly((static_cast<ULONG64>(entry.cdw10) + 1) * 4);  // Reservation Report
            case 0x11: return exactly(16);                                   // Reservation Acquire
            case 0x15: return exactly(8);                                    // Reservation Release
            case 0x19: {                                                     // Copy: source ranges
                ULONG format = (entry.cdw12 >> 8) & 0xF;
                if (format > 1) return unsafe;
                // The range count is zero-based too, with 32 bytes per range in format 0 and 40 in
                // format 1: three ranges of format 1 take 120 bytes.
                return exactly(((entry.cdw12 & 0xFF) + 1ull) * (format == 0 ? 32 : 40));
            }
            default: return unsafe;
        }
    }
    if (op >= 0xC0) {
        // The same rule as for vendor NVM commands, but the admin set has its own format flag in
        // byte 264.
        if ((identify[264] & 1) == 0 || entry.cdw11 != 0) return unsafe;
        return exactly(static_cast<ULONG64>(entry.cdw10) * 4);
    }
    switch (op) {
        case 0x00:  // Delete I/O Submission Queue
        case 0x04:  // Delete I/O Completion Queue
        case 0x08:  // Abort
        case 0x0C:  // Asynchronous Event Request
        case 0x10:  // Firmware Commit
        case 0x14:  // Device Self-test
        case 0x18:  // Keep Alive
        case 0x1C:  // Virtualization Management
        case 0x80:  // Format NVM
        case 0x84:  // Sanitize
            return exactly(0);
        // The zero-based dword count is split: its low half is in the upper half of dword 10 and
        // its high half in dword 11. Reading only dword 10 would take a count of 0x10000, which
        // moves 262148 bytes, for 4 bytes.
        case 0x02: return exactly(((static_cast<ULONG64>(entry.cdw11 & 0xFFFF) << 16 | entry.cdw10 >> 16) + 1) * 4);
        case 0x06: return exactly(4096);
        // A select value of 0 creates a namespace and sends a 4096-byte structure; the other
        // values are treated as moving nothing.
        case 0x0D: return exactly((entry.cdw10 & 0xF) == 0 ? 4096 : 0);  // Namespace Management: create
        case 0x11: return exactly((static_cast<ULONG64>(entry.cdw10) + 1) * 4);
        case 0x15: return exactly(4096);  // Namespace Attachment: controller list
        case 0x19:                        // Directive Send
        case 0x1A:                        // Directive Receive
            return exactly((static_cast<ULONG64>(entry.cdw10) + 1) * 4);
        case 0x81:
        case 0x82: return exactly(entry.cdw11);
        case 0x86: return exactly((static_cast<ULONG64>(entry.cdw12) + 1) * 4);  // Get LBA Status
        case 0x09:
        case 0x0A: {
            ULONG fid = entry.cdw10 & 0xFF;
            switch (fid) {
                case 0x03: return exactly(4096);
                case 0x0C: return exactly(256);
                // Set Features names the host memory descriptor list by address, outside any PRP.
                case 0x0D: return op == 0x0A ? exactly(4096) : unsafe;
                case 0x0E: return exactly(8);
                case 0x13: return exactly(512);
                case 0x16: return exactly(512);
                case 0x7D:
                case 0x7E:
                case 0x7F: return exactly(4096);
                case 0x81: return exactly((entry.cdw11 & 1) ? 16 : 8);
                default: break;
            }
            // Reached by the features without a size above. Those in the list move nothing; what
            // is left over falls to the open-ended answer below.
            if (featureWithoutData(fid)) return exactly(0);
            // A vendor feature, or one this driver does not know: the caller says nothing of its
            // size, and the drive moves no more than its largest transfer.
            return {true, 0, intermediateBytes(port)};
        }
        // Queue creation and the doorbell buffer give the drive memory for after the command.
        default: return unsafe;
    }
}

// Decides in two stages. First the size must be known and fit in the caller's area, in whatever
// environment the driver runs; then, unless winPe is set, the opcode must be on the list of
// permitted ones. passThrough calls this before it touches the SRB's command.
bool nvmePassThroughAdmitted(NvmePort* port, const NvmeSqe& entry, ULONG dataLength, bool nvmCommandSet) {
    const UCHAR* identify = port->identifyController_;
    UCHAR op = entry.opcode();
    PassThroughTransfer transfer = nvmePassThroughTransfer(port, entry, nvmCommandSet);
    if (!transfer.safe) return false;
    ULONG64 size = transfer.required;
    // For a feature of unknown size required is 0, so this lets it pass; passThrough then gives it
    // a larger copy to work on.
    if (size > dataLength) return false;
    if (getDriverGlobals()->winPe) return true;
    // Outside winPe the NVM set is limited to Flush, Read and the vendor range, so standard writes
    // are refused.
    if (nvmCommandSet) return op == 0x00 || op == 0x02 || op >= 0x80;
    switch (op) {
        case 0x02: {
            ULONG numdl = entry.cdw10 >> 16;
            if (static_cast<ULONG64>(numdl) + 1 > dataLength / 4) return false;
            // Log 0x15 is the boot partition log, which exists only where the controller reports
            // boot partitions.
            return (entry.cdw10 & 0xFF) != 0x15 || bootPartitionsSupported(port);
        }
        case 0x06: return dataLength >= 4096;
        case 0x09: {
            ULONG feature = entry.cdw10 & 0xFF;
            if (feature == 0x0C) return dataLength >= 256;
            // Power management, temperature threshold, the two thermal and power-state features
            // and the vendor range may be set; other features may be read with opcode 0x0A but not
            // changed.
            return feature == 0x02 || feature == 0x04 || feature == 0x10 || feature == 0x11 || feature >= 0xC0;
        }
        case 0x0A:
        case 0x11:
        case 0x14:
        case 0x81:
        case 0x82: return true;
        // Commit action 3 activates firmware without a reset. It is let through only when bit 4 of
        // byte 260 says the controller can do that.
        case 0x10: return !(((entry.cdw10 >> 3) & 7) == 3 && (identify[260] & 0x10) == 0);
        // Format and Sanitize destroy data, so they are admitted only by the winPe test above.
        case 0x80:
        case 0x84: return false;
        default: return op >= 0xC0;
    }
}

// ---------------------------------------------------------------- follow-up slot

IoctlFollowUp::IoctlFollowUp(NvmePort* owner) : call{}, head(nullptr), port(owner), initialized(0) {
    // The call is prepared once for this port. Its initialization may have to wait until the OS
    // services exist, which is why the result of ready() is not checked here and
    // queueIoctlFollowUp asks again.
    call.prepare(&NvmePort::ioctlFollowUpRoutine, owner->topAdapterExtension(), owner, nullptr);
    ready();
}

bool IoctlFollowUp::ready() {
    if (initialized) return true;
    OsServices* os = getOsServices();
    if (os == nullptr) return false;
    os->initializeDpc(&call);
    initialized = 1;
    return true;
}

// Hands a command to a deferred call that submits it, as powerCapCompletion does for its second
// step. The command is pushed onto a lock-free list, so several processors may queue at the same
// time. Once it is on the list it belongs to ioctlFollowUpRoutine and must not be touched here.
void queueIoctlFollowUp(NvmePort* port, NvmeCommand* command) {
    IoctlFollowUp& slot = port->ioctlFollowUp;
    NvmeCommand* expected = slot.head;
    do {
        // A failed exchange loads the current head into expected, so the link is written again
        // before each attempt.
        command->followUpNext = expected;
    } while (!__atomic_compare_exchange_n(const_cast<NvmeCommand**>(&slot.head), &expected, command, true,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (!slot.ready()) {
        // Nothing can run the call: place it here rather than leave the request hanging.
        NvmePort::ioctlFollowUpRoutine(nullptr, port, port, nullptr);
        return;
    }
    // One run takes the whole list, so several commands pushed before it starts are served by the
    // same call.
    getOsServices()->queueDpc(&slot.call);
}

// Submits the waiting commands in the order they were queued. A command that cannot be placed is
// answered here, so no request is left without a completion.
void NvmePort::ioctlFollowUpRoutine(KDPC*, PVOID, PVOID owner, PVOID) {
    auto* port = static_cast<NvmePort*>(owner);
    // Taking the head and emptying it in one atomic step means a command pushed meanwhile lands on
    // a new list and is not lost.
    NvmeCommand* list = __atomic_exchange_n(const_cast<NvmeCommand**>(&port->ioctlFollowUp.head), nullptr,
                                            __ATOMIC_SEQ_CST);
    // Oldest first.
    NvmeCommand* ordered = nullptr;
    // Pushing puts the newest first: after A, B and C the list reads C, B, A, and this loop turns
    // it into A, B, C.
    while (list != nullptr) {
        NvmeCommand* next = list->followUpNext;
        list->followUpNext = ordered;
        ordered = list;
        list = next;
    }
    while (ordered != nullptr) {
        NvmeCommand* command = ordered;
        // The next link is read before the command is submitted, because its completion may free
        // the command or queue it again at once.
        ordered = command->followUpNext;
        command->followUpNext = nullptr;
        command->queueIndex = 0;
        // A command in its second step was already completed once, so the mark has to be cleared
        // before it goes to the drive again.
        command->completed = 0;
        bool placed = port->buildPrpList(command).ok() && port->submitAdminCommand(command);
        if (placed) continue;
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "follow-up %s not placed (%s)",
                  adminCommandName(command->primary.entry), stateName(port->state));
        // A command tied to an SRB is answered through the SRB. The ones from
        // identifyNamespaceAsync have no SRB in the command and go to the branch below.
        if (command->srb != nullptr) {
            setIoctlSrbStatus(command->srb, SRB_STATUS_ERROR);
            port->completeSrb(command->srb);
        } else if (command->routine != nullptr) {
            // An internal command: its routine owns the clean-up and answers its request.
            NvmeCqe failed;
            memset(&failed, 0, sizeof failed);
            // Code 6 under type 0 with a clear phase bit is 0x000C. It makes entryOk false, so the
            // routine takes its failure path; the routine may free the command, which is not used
            // after the call.
            failed.status = static_cast<USHORT>(0x06 << 1);  // internal error
            command->completed = 1;
            command->routine(port, command, &failed, command->context);
        }
    }
}

// ---------------------------------------------------------------- Identify Namespace for I/O controls

NvmeCommandResult NvmePort::identifyNamespaceAsync(ULONG nsid, NvmeCompletionRoutine routine, void* context) {
    // Reads a namespace's Identify data with a command of its own, leaving the SRB's command out
    // of it. On success the routine owns the command and its page and has to release both. On
    // failure everything is released here and the routine is not called, so the caller still has
    // to answer its request.
    void* memory = allocatePool(poolOwner(), sizeof(NvmeCommand), kIdentifyCommandTag);
    DmaAllocator::Block page{nullptr, 0};
    // The first test keeps the DMA allocation from being tried without memory for the command, so
    // the clean-up has just the pool block to return.
    if (memory == nullptr || dma->allocate(0, 4096, &page) != 0) {
        if (memory != nullptr) freePool(poolOwner(), memory);
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "identifyNamespaceAsync: no memory");
        return {NvmeResultNamespaceError, 0, 0};
    }
    auto* command = new (memory) NvmeCommand(adminRecord(0x06, nsid, 0, 0));
    memset(page.virtualAddress, 0, 4096);
    command->dataBuffer = page.virtualAddress;
    command->dataLength = 4096;
    command->controllerIndex = controllerIndex;
    // Building the list now reports a failure to the caller directly; the follow-up routine builds
    // it once more before submitting.
    NvmeCommandResult r = buildPrpList(command);
    if (!r.ok()) {
        dma->free(page.virtualAddress, 4096);
        command->~NvmeCommand();
        freePool(poolOwner(), memory);
        return r;
    }
    command->routine = routine;
    // A request waiting for the data travels as the context, not in command->srb, which stays
    // null. That is how the follow-up routine knows to leave a failure to the routine.
    command->context = context;
    // If the deferred call cannot be set up, the routine may run before this returns, so the
    // caller must not touch its request after a success.
    queueIoctlFollowUp(this, command);
    return {NvmeResultSuccess, 0, 0};
}

namespace {
// Undoes identifyNamespaceAsync: the data page goes back to the DMA allocator, and the command,
// built by placement new, needs its destructor called before its memory is freed.
void releaseIdentifyCommand(NvmePort* port, NvmeCommand* command) {
    if (command->dataBuffer != nullptr) port->dma->free(command->dataBuffer, 4096);
    command->~NvmeCommand();
    freePool(port->poolOwner(), command);
}
}  // namespace

// Used after a format, which may have changed the block size. It rebuilds the matching table
// entries in place from the new data; on failure the old entries stay.
void NvmePort::updateIdentifyNamespaceDataCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                                     void*) {
    if (entryOk(entry)) {
        ULONG nsid = command->primary.entry.nsid;
        NamespaceTable& table = port->namespaces;
        for (ULONG i = 0; table.entries != nullptr && i < table.length; ++i) {
            if (table.entries[i].record.nsid != nsid) continue;
            buildNamespaceRecord(static_cast<const UCHAR*>(command->dataBuffer), nsid, port->registers.mpsmin(),
                                 port->identifyController_, &table.entries[i].record);
        }
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "identify namespace %u failed (%u/%u)",
                  command->primary.entry.nsid, entry ? entry->sct() : 0, entry ? entry->sc() : 0);
    }
    // Sent on success and on failure alike, so the port driver looks at the units again in either
    // case.
    ChildPortNotification(BusChangeDetected, port, 0);
    releaseIdentifyCommand(port, command);
}

// Answers the Identify Namespace request with the page the drive filled. The SRB comes from the
// context, and it is completed on both paths.
void NvmePort::copyNamespace0IdentifyCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry,
                                                void* context) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(context);
    UCHAR* buffer = ioctlBuffer(srb);
    // The size is checked again next to the copy, which writes 4096 bytes behind the header.
    if (entryOk(entry) && buffer != nullptr && srb->DataTransferLength >= kIoctlHeaderBytes + 4096) {
        memcpy(buffer + kIoctlHeaderBytes, command->dataBuffer, 4096);
        setIoctlReturnCode(srb, kIoctlReturnSuccess);
        setIoctlSrbStatus(srb, SRB_STATUS_SUCCESS);
    } else {
        setIoctlReturnCode(srb, kIoctlReturnFailure);
        setIoctlSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
    }
    port->completeSrb(srb);
    releaseIdentifyCommand(port, command);
}

// ---------------------------------------------------------------- dispatch

bool dispatchIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    // Picks the handler by the eight-character signature in the header. True means that the SRB's
    // command is ready and the caller has to start it; false means that the request was answered
    // or is pending elsewhere, and the caller leaves it alone. The namespace may be null, for
    // which the handler that needs one checks.
    UCHAR* buffer = ioctlBuffer(srb);
    // The first field of the header is its own length, and a different value means another layout.
    if (buffer == nullptr || get32(buffer) != kIoctlHeaderBytes) {
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    }
    if (port->state == NvmePortState::Failed || port->state == NvmePortState::logicalStateDisabled) {
        return completeIoctl(port, srb, SRB_STATUS_NO_DEVICE);
    }
    // A reset, power transition or panic recovery owns the controller.
    if (port->transitionBusy == 1) return completeIoctl(port, srb, SRB_STATUS_BUSY);

    bool prepared;
    if (ioctlSignatureIs(srb, "SCSIDISK")) {
        prepared = processSmartIoctl(port, srb, ns);
    } else if (ioctlSignatureIs(srb, "TavixNvm")) {
        prepared = processPrivateIoctl(port, srb, ns);
    } else if (ioctlSignatureIs(srb, "TavixFw ")) {
        prepared = processFirmwareIoctl(port, srb, true);
    } else if (ioctlSignatureIs(srb, "FIRMWARE")) {
        prepared = processFirmwareIoctl(port, srb, false);
    } else if (ioctlSignatureIs(srb, "TEMPERAT")) {
        prepared = processTemperatureIoctl(port, srb);
    } else if (ioctlSignatureIs(srb, "PROTOCOL")) {
        prepared = processProtocolIoctl(port, srb, ns);
    } else if (ioctlSignatureIs(srb, "SETTEMPT")) {
        prepared = processSetTemperatureThresholdIoctl(port, srb);
    } else if (ioctlSignatureIs(srb, "TOPOLOGY")) {
        prepared = processTopologyIoctl(port, srb, ns);
    } else if (ioctlSignatureIs(srb, "TavixRmp")) {
        prepared = processRemapIoctl(port, srb);
    } else {
        prepared = completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    }
    // Requests already answered stop here, so they take no power reference.
    if (!prepared) return false;

    NvmeCommand* command = commandOf(srb);
    if (port->poFxRegistered) {
        ULONG s = ChildPortPoFxActivateComponent(port, nullptr);
        // STOR_STATUS_BUSY counts as a reference taken, just as success does; anything else ends
        // the request as not powered.
        if (s != STOR_STATUS_SUCCESS && s != STOR_STATUS_BUSY) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "I/O control 0x%x: no power reference (0x%x)",
                      ioctlControlCode(srb), s);
            command->powerReference = 0;
            return completeIoctl(port, srb, SRB_STATUS_NOT_POWERED);
        }
        command->powerReference = 1;
    }
    return true;
}

// ---------------------------------------------------------------- "TavixRmp"

bool processRemapIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb) {
    // Each code is answered on the spot, so this returns false throughout. kRemapPresent moves no
    // data: the success itself is the answer.
    UCHAR* buffer = ioctlBuffer(srb);
    switch (ioctlControlCode(srb)) {
        case kInterfaceQuery:
            // Two values of 4 bytes are written at 28 and 32, so the buffer must reach byte 36.
            if (!ioctlPayloadOk(srb, 8) || srb->DataTransferLength <= 35 || get32(buffer + kIoctlLengthOffset) <= 7) {
                return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
            }
            put32(buffer + 28, 1);
            put32(buffer + 32, 5);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        case kRemapPresent:
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        default: return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    }
}

// ---------------------------------------------------------------- "TavixNvm"

namespace {

bool refuse(NvmePort* port, SCSI_REQUEST_BLOCK* srb) {
    return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
}

// Prepares the SRB's own command as an admin command for start-I/O.
NvmeCommand* prepareAdmin(SCSI_REQUEST_BLOCK* srb, const NvmeCommandRecord& record, void* data, ULONG length,
                          NvmeCompletionRoutine routine) {
    // This is the command that belongs to the SRB, so nothing is allocated, and what this does not
    // set keeps its value. The SRB is also passed as the context. Queue 0 is the admin queue;
    // passThrough, which may bring an NVM record, calls selectQueue afterwards.
    NvmeCommand* command = commandOf(srb);
    command->setRecord(record);
    command->dataBuffer = data;
    command->dataLength = length;
    command->routine = routine;
    command->context = srb;
    command->queueIndex = 0;
    return command;
}

// ---- Get Log Page

void logPageCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    // The drive wrote straight into the caller's buffer, so a success only needs the status.
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (entryOk(entry)) {
        completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        return;
    }
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "log page 0x%x: status %u/%u", command->primary.entry.cdw10 & 0xFF,
              entry->sct(), entry->sc());
    completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
}

// The data area starts at byte 40. The minimum payload of 524 plus the 28-byte header makes 552,
// which is 40 + 512, so the limit of 512 keeps the transfer within the buffer.
bool getLogPage(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR* buffer) {
    ULONG length = get32(buffer + 36);
    if (length > 512) return refuse(port, srb);
    UCHAR* data = buffer + 40;
    if ((reinterpret_cast<ULONG_PTR>(data) & 3) != 0) return refuse(port, srb);
    // The command wants a zero-based number of dwords: 512 bytes give 127. Lengths below 4 are
    // raised to one dword and others are cut to whole dwords, so 10 bytes read 8.
    ULONG numdl = (length < 4 ? 4 : length) / 4 - 1;
    NvmeCommandRecord r = adminRecord(0x02, get32(buffer + 32), numdl << 16 | buffer[28], 0);
    NvmeCommand* command = prepareAdmin(srb, r, data, (numdl + 1) * 4, &logPageCompletion);
    if (!port->buildPrpList(command).ok()) {
        return completeIoctl(port, srb, SRB_STATUS_ERROR, kIoctlReturnPrpFailure);
    }
    setIoctlReturnCode(srb, 0);
    return true;
}

// ---- pass-through

bool passThroughPauses(const NvmeCommand* command) {
    // Vendor commands and Format NVM hold back the unit's other I/O while they run.
    return command->isVendorSpecific() ||
           (command->primary.kind == NvmeCommandKindAdmin && command->primary.entry.opcode() == 0x80);
}

// Gives the caller the drive's completion entry and data, undoes what passThrough set up and
// completes the SRB. The order matters: the copy goes back before its pool block is freed, and the
// unit is resumed before the SRB is given up.
void passThroughCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    UCHAR* buffer = ioctlBuffer(srb);
    if (buffer != nullptr) memcpy(buffer + kPassThroughCompletion, entry, sizeof(NvmeCqe));
    if (command->ioctlAllocation != nullptr) {
        // The caller gets what the drive transferred into the copy, which began as the caller's own data.
        if (command->callerBuffer != 0 && command->dataLength != 0) {
            memcpy(reinterpret_cast<void*>(static_cast<ULONG_PTR>(command->callerBuffer)), command->dataBuffer,
                   command->dataLength);
        }
        freePool(port->poolOwner(), command->ioctlAllocation);
        command->ioctlAllocation = nullptr;
        command->dataBuffer = nullptr;
    }
    bool format = command->primary.kind == NvmeCommandKindAdmin && command->primary.entry.opcode() == 0x80;
    // The flag is cleared first, so the pause is undone just once.
    if (command->unitPaused) {
        command->unitPaused = 0;
        ChildPortResumeDevice(port, 0, srb->TargetId, srb->Lun);
    }
    // A format may change the namespace's block size, so its Identify data is read again. That
    // runs on a command of its own and does not hold up this request.
    if (format && getDriverGlobals()->winPe && port->state == NvmePortState::Started) {
        const NvmeNamespace* ns = port->namespaces.find(srb->Lun);
        if (ns != nullptr) {
            NvmeCommandResult r =
                port->identifyNamespaceAsync(ns->nsid, &NvmePort::updateIdentifyNamespaceDataCompletion, nullptr);
            if (!r.ok()) traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "namespace not re-read after format");
        }
    }
    // Success here means that the command reached the drive and came back. Whether the drive
    // accepted it is for the caller to read in the completion entry copied above.
    completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
}

// Checks the request, builds a fresh entry from it and prepares the SRB's command, moving the data
// either directly or through a copy. The checks that can refuse come first, and pausing the unit
// comes last, so no failure within this function leaves a paused unit behind.
bool passThrough(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR* buffer) {
    if (buffer[28] != 1) return refuse(port, srb);
    ULONG offset = get32(buffer + kPassThroughDataOffset);
    ULONG length = get32(buffer + kPassThroughDataLength);
    if (length != 0) {
        // Added in 64 bits, since an offset of 0xFFFFFFF0 and a length of 0x20 would wrap to 0x10
        // in 32. Data of 4096 bytes at offset 164 needs a transfer length of at least 4260.
        ULONG64 end = static_cast<ULONG64>(offset) + length;
        if (offset < kPassThroughFirstData || end > srb->DataTransferLength) return refuse(port, srb);
    }
    const UCHAR* e = buffer + kPassThroughEntry;
    NvmeCommandRecord r;
    memset(&r, 0, sizeof r);
    bool nvm = buffer[kPassThroughSelector] == 1;
    r.kind = nvm ? NvmeCommandKindNvm : NvmeCommandKindAdmin;
    // Only the opcode byte is taken from dword 0, so the caller's fused, PSDT and identifier bits
    // are dropped. The metadata pointer and both PRP fields stay zero as well: the addresses the
    // drive uses come from the driver.
    r.entry.cdw0 = e[0];
    r.entry.nsid = get32(e + 4);
    r.entry.cdw10 = get32(e + 40);
    r.entry.cdw11 = get32(e + 44);
    r.entry.cdw12 = get32(e + 48);
    r.entry.cdw13 = get32(e + 52);
    r.entry.cdw14 = get32(e + 56);
    r.entry.cdw15 = get32(e + 60);
    if (!nvmePassThroughAdmitted(port, r.entry, length, nvm)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "pass-through opcode 0x%02x (%s) refused", r.entry.opcode(),
                  nvm ? "NVM" : "admin");
        return refuse(port, srb);
    }
    UCHAR* data = length != 0 ? buffer + offset : nullptr;
    // PRP addresses have to be dword aligned. A null pointer, used when the length is 0, passes.
    if ((reinterpret_cast<ULONG_PTR>(data) & 3) != 0) return refuse(port, srb);

    NvmeCommand* command = prepareAdmin(srb, r, data, length, &passThroughCompletion);
    command->management = 1;
    bool vendor = command->isVendorSpecific();
    const PassThroughTransfer transfer = nvmePassThroughTransfer(port, r.entry, nvm);
    // Two kinds of command go through a copy: vendor commands, and features whose size is unknown,
    // where the drive may move more than the caller supplied. With 512 bytes from the caller, the
    // copy starts with those and is zero up to the larger size.
    if (vendor || transfer.most > length) {
        ULONG bytes = vendor ? intermediateBytes(port) : static_cast<ULONG>(transfer.most);
        if (length > bytes || transfer.most > bytes) return refuse(port, srb);
        // Page aligned, so that the PRP entries cover nothing but the copy; they describe all of
        // it, since the drive may move more than the caller's area holds.
        void* memory = allocatePool(port->poolOwner(), bytes + 4096, kIntermediateTag);
        if (memory == nullptr) return completeIoctl(port, srb, SRB_STATUS_ERROR, kIoctlReturnPrpFailure);
        // Rounding up skips at most 4095 bytes, which the extra 4096 in the allocation cover. The
        // unrounded address is kept in ioctlAllocation because that is the one to free.
        auto* copy = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(memory) + 4095) & ~ULONG_PTR(4095));
        if (length != 0) memcpy(copy, data, length);
        memset(copy + length, 0, bytes - length);
        command->ioctlAllocation = memory;
        command->callerBuffer = reinterpret_cast<ULONG_PTR>(data);
        command->dataBuffer = copy;
        command->dataLength = bytes;
        bool built = port->buildPrpList(command).ok();
        // The completion moves back what the caller's area holds.
        command->dataLength = length;
        if (!built) return completeIoctl(port, srb, SRB_STATUS_ERROR, kIoctlReturnPrpFailure);
    } else {
        if (length == 0) {
            // A command that moves no data still names a page the command owns, so a drive that
            // does transfer writes nowhere else.
            command->dataBuffer = command->prpListPage();
            // One aligned page is described by PRP1 alone, so no list is needed and the list page
            // is free to serve as the target.
            command->dataLength = 4096;
        }
        if (!port->buildPrpList(command).ok()) return completeIoctl(port, srb, SRB_STATUS_ERROR, kIoctlReturnPrpFailure);
    }
    // Replaces the queue 0 set by prepareAdmin, according to the kind in the record.
    port->selectQueue(command);
    if (passThroughPauses(command)) {
        ULONG timeout = get32(buffer + kIoctlTimeoutOffset);
        // Opcode 0x80 is Format NVM only in the admin set, hence the vendor test: a format gets at
        // least 480 seconds, a vendor command at least 10. A longer timeout in the caller's header
        // is used as it is.
        ULONG least = r.entry.opcode() == 0x80 && !vendor ? 480 : 10;
        command->unitPaused = ChildPortPauseDevice(port, 0, srb->TargetId, srb->Lun, timeout < least ? least : timeout);
    }
    return true;
}

// ---- thermal management thresholds

void thermalGetCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    // Answers the read: the low half of dword 0 goes to byte 32 and the high half to byte 36, both
    // changed from kelvin to degrees Celsius.
    SCSI_REQUEST_BLOCK* srb = command->srb;
    UCHAR* buffer = ioctlBuffer(srb);
    if (!entryOk(entry)) {
        completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST, kIoctlReturnFailure);
        return;
    }
    if (get32(buffer + 28) == 0) {
        // The cast keeps 16 bits: 343 K gives 70, while a threshold of 0 gives 65263, which is
        // -273 seen as a signed 16-bit number.
        put32(buffer + 32, static_cast<USHORT>((entry->dw0 & 0xFFFF) - kKelvinOffset));
        put32(buffer + 36, static_cast<USHORT>((entry->dw0 >> 16) - kKelvinOffset));
    }
    completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
}

void thermalSetCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    if (!entryOk(entry)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 8, "thermal thresholds not set: status %u/%u",
                  entry != nullptr ? entry->sct() : 0xFFu, entry != nullptr ? entry->sc() : 0xFFu);
        completeIoctl(port, srb, SRB_STATUS_ERROR, kIoctlReturnFailure);
        return;
    }
    completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
}

// Operation 0 reads the two thresholds and operation 1 sets them, both through feature 0x10 with
// no data buffer. Values pass between caller and driver in degrees Celsius.
bool thermalThresholds(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR* buffer) {
    ULONG operation = get32(buffer + 28);
    if (operation == 0) {
        // Both fields hold 0x8000 until thermalGetCompletion replaces them, so a failed read
        // leaves this value and not whatever the caller sent.
        put32(buffer + 32, 0x8000);
        put32(buffer + 36, 0x8000);
        prepareAdmin(srb, adminRecord(0x0A, 0, 0x10, 0), nullptr, 0, &thermalGetCompletion);
        return true;
    }
    if (operation != 1) return completeIoctl(port, srb, SRB_STATUS_ERROR, kIoctlReturnFailure);
    // Byte 32 holds the threshold for the low half of dword 11 and byte 36 the one for the high
    // half. With 80 and 70 the halves become 353 and 343, which makes 0x01570161. The largest
    // value accepted is 65535 - 273 = 65262.
    ULONG tmt2 = get32(buffer + 32);
    ULONG tmt1 = get32(buffer + 36);
    // A value that does not fit the drive's 16-bit kelvin field would wrap into another threshold.
    if (tmt1 > 0xFFFFu - kKelvinOffset || tmt2 > 0xFFFFu - kKelvinOffset) return refuse(port, srb);
    if (port->state != NvmePortState::Started) return completeIoctl(port, srb, SRB_STATUS_BUSY);
    // The Set Features goes down like every other request of this kind and its completion
    // answers the request: the command belongs to the SRB, so whoever completes the command
    // completes the SRB, and only once.
    prepareAdmin(srb, adminRecord(0x09, 0, 0x10, (tmt1 + kKelvinOffset) << 16 | (tmt2 + kKelvinOffset)), nullptr, 0,
                 &thermalSetCompletion);
    return true;
}

// ---- device power cap

constexpr ULONG kCapVersion = 32;
// The size field must be 24, which is the structure from byte 32 up to kCapEnd.
constexpr ULONG kCapSize = 36;
constexpr ULONG kCapUnits = 40;
constexpr ULONG kCapMaxPower = 48;
constexpr ULONG kCapEnd = 56;

// Runs once or twice for a request. After the Get Features it picks a power state for the cap,
// writes the resulting power back to the caller and, if the drive has to change state, queues a
// Set Features on the same command. The step field tells the second run apart, which just reports
// the drive's status.
void powerCapCompletion(NvmePort* port, NvmeCommand* command, const NvmeCqe* entry, void*) {
    SCSI_REQUEST_BLOCK* srb = command->srb;
    port->translator.setSrbStatusFromNvmeStatus(entry, command);
    if (command->step != 0 || !entryOk(entry)) {
        // The Set Features follow-up, or a failed Get Features: the drive's status answers.
        port->completeSrb(srb);
        return;
    }
    UCHAR* buffer = ioctlBuffer(srb);
    const UCHAR* identify = port->identifyController_;
    ULONG units = get32(buffer + kCapUnits);
    ULONG64 maxPower = get64(buffer + kCapMaxPower);
    ULONG64 ps0 = powerStateMicrowatts(identify, 0);
    ULONG64 request;
    // Brings the cap to microwatts: with 8 W in state 0, 50 per cent is 4,000,000. Units other
    // than 0 and 1 ask for the full power of state 0.
    if (units == 0) request = maxPower * ps0 / 100;
    else if (units == 1) request = maxPower * 1000;
    else request = ps0;
    ULONG npss = identify[263] & 0x1F;
    ULONG chosen = 0;
    ULONG64 chosenPower = ps0;
    // States are listed from the highest power down, so the search stops at the first one within
    // the request. With 8 W, 5 W and 3 W states and a 4 W request, state 2 is chosen.
    // Non-operational states are passed over; if no operational state is low enough, the last
    // operational one stays chosen.
    for (ULONG s = 0; s <= npss; ++s) {
        ULONG64 power = powerStateMicrowatts(identify, s);
        if (powerStateOperational(identify, s)) {
            chosen = s;
            chosenPower = power;
        }
        if (power <= request) break;
    }
    // The caller gets the power of the chosen state, rounded down: 3 W of 8 W is reported as 37
    // per cent.
    if (units == 0) put64(buffer + kCapMaxPower, ps0 != 0 ? chosenPower * 100 / ps0 : 0);
    else if (units == 1) put64(buffer + kCapMaxPower, chosenPower / 1000);
    ULONG current = entry->dw0 & 0x1F;
    bool currentOperational = current <= npss && powerStateOperational(identify, current);
    // A drive already in a deeper operational state than the chosen one is within the cap and is
    // left there. In a non-operational state it is moved to the chosen one.
    if (current < chosen || !currentOperational) {
        command->setRecord(adminRecord(0x09, 0, 0x02, chosen));
        // Marks the Set Features, so that its completion ends the request instead of choosing a
        // state again. The SRB stays open until then.
        command->step = 1;
        command->dataBuffer = nullptr;
        command->dataLength = 0;
        queueIoctlFollowUp(port, command);
        return;
    }
    setIoctlSrbStatus(srb, SRB_STATUS_SUCCESS);
    port->completeSrb(srb);
}

// Validates the cap and sends a Get Features for the current power state; powerCapCompletion does
// the rest. Nothing in the caller's structure is changed until that completes.
bool powerCap(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR* buffer) {
    // The structure starts at offset 32 and its last field ends at 56, beyond the minimum payload.
    if (srb->DataTransferLength < kCapEnd || get32(buffer + kIoctlLengthOffset) < kCapEnd - kIoctlHeaderBytes) {
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    }
    if (get32(buffer + kCapVersion) != 1 || get32(buffer + kCapSize) != 24) {
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    }
    ULONG units = get32(buffer + kCapUnits);
    ULONG64 maxPower = get64(buffer + kCapMaxPower);
    bool acceptable = true;
    // A percentage must be from 1 to 100, and a value in milliwatts no higher than state 0 draws:
    // 8000 for 8 W.
    if (units == 0) {
        acceptable = maxPower >= 1 && maxPower <= 100;
    } else if (units == 1) {
        ULONG64 ps0 = powerStateMicrowatts(port->identifyController_, 0);
        acceptable = maxPower <= ps0 / 1000;
    }
    if (!acceptable) {
        // Set before completing, because completeIoctl keeps the autosense flag while it replaces
        // the status.
        setScsiSenseData(srb, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_ILLEGAL_REQUEST, 0x26, 0x03);
        return completeIoctl(port, srb, SRB_STATUS_INVALID_REQUEST);
    }
    prepareAdmin(srb, adminRecord(0x0A, 0, 0x02, 0), nullptr, 0, &powerCapCompletion);
    return true;
}

// ---- processor queue list

bool processorQueues(NvmePort* port, SCSI_REQUEST_BLOCK* srb, UCHAR* buffer) {
    // Lists the queue of each entry in the port's processor view, preceded by the number of
    // entries written. The smaller of the two lengths bounds the answer.
    ULONG payload = get32(buffer + kIoctlLengthOffset);
    ULONG room = srb->DataTransferLength - kIoctlHeaderBytes;
    if (payload < room) room = payload;
    const CoreTypeMap& map = port->coreTypeMap;
    ULONG64 records = map.processorView != nullptr ? map.processorViewCount : 0;
    // The list starts at byte 40, which is 12 bytes past the header. The minimum payload of 264
    // keeps the subtraction from wrapping and leaves room for 63 entries.
    ULONG64 fits = (room - 12) / 4;
    if (records > fits) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 9, "processor queue list: %llu records, room for %llu",
                  static_cast<unsigned long long>(records), static_cast<unsigned long long>(fits));
        records = fits;
    }
    // Stores the number after the cut, so it matches what follows; a caller with a short buffer
    // gets the first entries.
    put64(buffer + 32, records);
    for (ULONG64 i = 0; i < records; ++i) {
        put32(buffer + 40 + i * 4, static_cast<ULONG>(map.processorView[i].queue));
    }
    return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
}

// The minimum payload of each "TavixNvm" code this file answers; 0xFFFFFFFF: not one of them.
ULONG privateMinimum(ULONG code) {
    // The handlers read and write at fixed offsets and rely on these values, so an offset added to
    // a handler must be matched here. For the pass-through 28 + 136 is 164, the first byte at
    // which data may start.
    switch (code) {
        case kInterfaceQuery: return 8;
        case kPowerCap: return 24;
        case kThermalThresholds: return 12;
        case kProcessorQueues: return 264;
        case kReadCap: return 8;
        case kReadVersion: return 4;
        case kReadConfiguration: return 4;
        case kGetLogPage: return 524;
        case kIdentifyController: return 4096;
        case kPassThrough: return 136;
        case kIdentifyNamespace: return 4096;
        case kPartnerFlags: return 2;
        default: return 0xFFFFFFFF;
    }
}

}  // namespace

// The minimum payload is checked once, ahead of the switch, so the cases may use their fixed
// fields directly. True is returned by the handlers that prepared the SRB's command; the answers
// built in place return false through completeIoctl.
bool processPrivateIoctl(NvmePort* port, SCSI_REQUEST_BLOCK* srb, const NvmeNamespace* ns) {
    UCHAR* buffer = ioctlBuffer(srb);
    ULONG code = ioctlControlCode(srb);
    ULONG minimum = privateMinimum(code);
    // The named-event codes (0xF0000014, 0xF0003000, 0xF0003800) are answered by the event
    // handler's dispatch; anything else is not a request of this driver.
    if (code == 0xF0000014 || code == 0xF0003000 || code == 0xF0003800) return processEventIoctl(port, srb, code);
    if (minimum == 0xFFFFFFFF) return refuse(port, srb);
    if (!ioctlPayloadOk(srb, minimum)) return refuse(port, srb);
    switch (code) {
        case kInterfaceQuery:
            if (srb->DataTransferLength <= 35 || get32(buffer + kIoctlLengthOffset) <= 7) return refuse(port, srb);
            put32(buffer + 28, 1);
            put32(buffer + 32, 2);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        case kPowerCap: return powerCap(port, srb, buffer);
        case kThermalThresholds: return thermalThresholds(port, srb, buffer);
        case kProcessorQueues: return processorQueues(port, srb, buffer);
        // This and the cases like it answer from values the port object holds and send no command
        // to the drive.
        case kReadCap:
            put32(buffer + 28, port->registers.cap[0]);
            put32(buffer + 32, port->registers.cap[1]);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        case kReadVersion:
            put32(buffer + 28, port->registers.vs);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        case kReadConfiguration:
            put32(buffer + 28, port->registers.cc);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        case kGetLogPage: return getLogPage(port, srb, buffer);
        // Copies the port's own Identify data, so the drive is not asked again.
        case kIdentifyController:
            memcpy(buffer + kIoctlHeaderBytes, port->identifyController_, 4096);
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        case kPassThrough: return passThrough(port, srb, buffer);
        // The request is passed as the context and answered by the completion routine. Only a
        // failure to start is refused here, since the routine is not called in that case.
        case kIdentifyNamespace: {
            if (ns == nullptr) return refuse(port, srb);
            NvmeCommandResult r =
                port->identifyNamespaceAsync(ns->nsid, &NvmePort::copyNamespace0IdentifyCompletion, srb);
            if (!r.ok()) return refuse(port, srb);
            return false;  // pending: the completion answers it
        }
        // A flag counts as set only when its byte is exactly 1; other values clear it. Both are
        // replaced by each request, so the caller has to send the two together.
        case kPartnerFlags:
            port->partnerFlags[0] = buffer[28] == 1;
            port->partnerFlags[1] = buffer[29] == 1;
            // The first puts the driver in charge of the Balanced scheme's default idle values of a
            // hybrid module's side; the second holds that charge off for now.
            port->hybridPowerPolicy = port->partnerFlags[0];
            port->hybridPowerPolicyHeld = port->partnerFlags[1];
            return completeIoctl(port, srb, SRB_STATUS_SUCCESS, kIoctlReturnSuccess);
        default: return refuse(port, srb);
    }
}
