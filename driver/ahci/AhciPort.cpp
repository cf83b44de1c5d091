/*
 * Drives one AHCI port: it turns SCSI requests into command tables, issues them, completes them
 * from the interrupt and stops or restarts the port's engines. queueRequest puts a request into a
 * free slot or parks it in a ring; startCommand builds the command and issueCommands decides when
 * the hardware sees it. serviceInterrupt acknowledges the causes, lets completeRequests finish
 * what the registers show as done, then starts recovery if needed. Each completed slot pulls
 * parked work from the ring. The pending and outstanding masks follow the hardware, while the slot
 * pointers say who owns a request, and the two can differ after a stop.
 */
#include "ahci/AhciPort.h"
#include "ahci/satl/SatlEmulated.h"

#include <string.h>

#include "ahci/devices/EndDevice.h"
#include "nt/hal.h"
#include "nt/kernel.h"
#include "nt/scsi.h"
#include "platform/OsServices.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {

constexpr GUID kTraceGuid = {0x5c1f0b7e, 0x2a94, 0x4d83, {0x9e, 0x21, 0x6b, 0x4d, 0x0a, 0x73, 0xc5, 0x18}};

using namespace ahcireg;

// Any of these ends the polling of an internal command. Only the fatal interface subset below
// makes serviceInterrupt restart the port; a task file error takes its own recovery path and a
// non-fatal interface error is just traced.
constexpr ULONG kErrorInterrupts = kIsInfs | kIsIfs | kIsHbds | kIsHbfs | kIsTfes;
constexpr ULONG kFatalInterface = kIsIfs | kIsHbds | kIsHbfs;
constexpr UCHAR kSynchronizeCache10 = 0x35;
constexpr UCHAR kSynchronizeCache16 = 0x91;
constexpr UCHAR kRequestSense = 0x03;
constexpr UCHAR kSrbStatusMask = 0x3F;

// The memcpy lets callers write at any byte offset of a table or header without alignment or
// aliasing trouble.
void put32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof v); }
ULONG get32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}

// queueRequest, startCommand and completeRequest use the result without a null test, so a request
// must carry its extension before it gets here.
AhciSrbExtension* extensionOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<AhciSrbExtension*>(srb->SrbExtension); }

// The last command of a write that took more than one: the verify of a WRITE
// AND VERIFY. It moved none of the request's data, so its byte count says
// nothing of what the request moved.
bool writeAndVerifyVerify(const SCSI_REQUEST_BLOCK* srb, UCHAR ataCommand) {
    const UCHAR op = srb->Cdb[0];
    return (op == 0x2E || op == 0xAE || op == 0x8E) && (ataCommand == 0x40 || ataCommand == 0x42);
}

// Tells handOver which requests must not be reported to the port driver. A request without an
// extension counts as an ordinary one.
bool completedElsewhere(SCSI_REQUEST_BLOCK* srb) {
    AhciSrbExtension* ext = extensionOf(srb);
    return ext != nullptr && (ext->flags & AhciSrbInternal) != 0;
}

}  // namespace

// CAP holds the slot count less one, and the count is rounded up to a multiple of 8. A piece takes
// 1056 bytes per slot plus 768, rounded up to a whole KB: 32 slots give 33792 + 768 = 34560, hence
// 34816 bytes; a single slot counts as 8 and gives 9216.
AhciCommandMemoryLayout AhciCommandMemoryLayout::forCapabilities(ULONG cap) {
    ULONG ncs = (cap >> kCapNcsShift & kCapNcsMask) + 1;
    AhciCommandMemoryLayout layout{};
    layout.slots = (ncs + 7) & ~7u;
    layout.pieceBytes = (1056 * layout.slots + 1791) & ~1023u;
    return layout;
}

// The same offsets are applied to both addresses, so the piece must be physically contiguous and
// at least layout.pieceBytes long. Alignment is not checked here but in programCommandAreas.
AhciPortMemory AhciPortMemory::carve(UCHAR* pieceVirtual, ULONG64 piecePhysical,
                                     const AhciCommandMemoryLayout& layout) {
    AhciPortMemory m{};
    m.commandList = pieceVirtual + layout.commandListOffset();
    m.dataBuffer = pieceVirtual + layout.dataBufferOffset();
    m.receivedFis = pieceVirtual + layout.receivedFisOffset();
    m.commandTables = pieceVirtual + layout.commandTablesOffset();
    m.commandListPhysical = piecePhysical + layout.commandListOffset();
    m.dataBufferPhysical = piecePhysical + layout.dataBufferOffset();
    m.receivedFisPhysical = piecePhysical + layout.receivedFisOffset();
    m.commandTablesPhysical = piecePhysical + layout.commandTablesOffset();
    return m;
}

// A command table holds 53 PRD entries, and the HBA moves whole words: only the
// last element may have an odd length (its odd byte is dropped). Anything else
// would move other data than asked and still report success.
bool AhciPort::programmable(const STOR_SCATTER_GATHER_LIST* sg) {
    // No list means no data to move, which is fine.
    if (sg == nullptr) return true;
    if (sg->NumberOfElements > kMaxPrdEntries) return false;
    // Written as i + 1 < count so that an empty list does not wrap the unsigned bound; the last
    // element is left out on purpose.
    for (ULONG i = 0; i + 1 < sg->NumberOfElements; ++i) {
        if ((sg->List[i].Length & 1) != 0) return false;
    }
    return true;
}

// These commands are tracked through PxSACT as well as PxCI and carry their slot number as a tag,
// so startCommand and issueCommands must keep them apart from all others.
bool AhciPort::isNcqCommand(UCHAR command) {
    return command == 0x60 || command == 0x61 || command == 0x63 || command == 0x64 || command == 0x65;
}

// Sets up software state only and touches no register; channelSetup or channelSetupPaced brings
// the hardware in line later. Requests still held in slots or ring would be forgotten, so the port
// must own none when this runs.
void AhciPort::initialize(UCHAR number, const AhciPortBinding& portBinding, const AhciPortMemory& memory) {
    binding = portBinding;
    areas = memory;
    portNumber = number;
    registers = binding.abar + kPortBase + kPortStride * number;
    pendingNcq = pendingNonNcq = outstanding = 0;
    ncqMode = ciShadow = sactShadow = 0;
    nextSlot = 0;
    for (Slot& s : slots) {
        s.srb.store(nullptr);
        s.number = 0;
        s.header = nullptr;
        s.completion = nullptr;
    }
    ringProducer = ringConsumer = 0;
    issueEnabled = 1;
    issueHeld = 0;
    portFlags = 0;
    fatalInterfaceErrors = taskFileErrorCount = 0;
    presenceSwitchEvents = removals = deviceChanges = notifications = 0;
    powerReferences = 0;
    interruptMask = 0;
    portMode = AhciPortMode::Uninitialized;
}

ULONG AhciPort::read(ULONG offset) const {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(registers + offset));
}

void AhciPort::write(ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(registers + offset), value);
}

// Offsets here count from the start of the controller's registers, while read and write count from
// this port's own block.
ULONG AhciPort::readHba(ULONG offset) const {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(binding.abar + offset));
}

void AhciPort::writeHba(ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(binding.abar + offset), value);
}

// ---- request path

void AhciPort::queueRequest(SCSI_REQUEST_BLOCK* srb) {
    // The outcome is reported through SrbStatus: INVALID_REQUEST or BUSY means the port did not
    // keep the request and the caller must finish it. Otherwise the request sits in a slot or the
    // ring and its status is left as it was, which moveRingIntoSlots relies on.
    AhciSrbExtension* ext = extensionOf(srb);
    if (!programmable(ext->sgList)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "AhciPort::queueRequest: scatter-gather list refused on port %u",
                  portNumber);
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    // Without a device, during a hold, or for an I/O control before the port is Ready, the request
    // waits in the ring. The request layer is asked only if none of these applies.
    bool ringIt = device == nullptr || issueHeld != 0 ||
                  (srb->Function == SRB_FUNCTION_IO_CONTROL && portMode != AhciPortMode::Ready);
    if (!ringIt && requestLayer != nullptr &&
        requestLayer->ownCommandGoesFirst((outstanding | pendingNcq | pendingNonNcq) == 0)) {
        ringIt = true;
    }
    if (!ringIt) {
        // highest is the last usable slot number, not a count. nextSlot can be one past it after
        // the last slot was used, or further if the depth shrank, and then starts again at 0.
        ULONG highest = device->identifyQueueDepth();
        if (highest > commandSlotLimit()) highest = commandSlotLimit();
        if (nextSlot > highest) nextSlot = 0;
        ULONG busy = outstanding | pendingNonNcq | pendingNcq;
        UCHAR slot = nextSlot;
        for (ULONG n = 0; n <= highest; ++n) {
            // Round robin from nextSlot: with highest 3 and nextSlot 2 the order is 2, 3, 0, 1.
            // Both tests are needed, because stopping the engine clears the masks while the
            // requests stay in their slots; the masks alone would let such a request be
            // overwritten.
            if ((busy & 1u << slot) == 0 && slots[slot].srb.load() == nullptr) {
                nextSlot = static_cast<UCHAR>(slot + 1);
                slots[slot].srb.store(srb);
                slots[slot].number = slot;
                startCommand(srb, slot);
                return;
            }
            slot = slot >= highest ? 0 : static_cast<UCHAR>(slot + 1);
        }
    }
    // One entry always stays empty, so that equal indices can only mean an empty ring. It
    // therefore holds kRingEntries - 1 requests.
    if ((ringProducer + 1) % kRingEntries == ringConsumer) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        return;
    }
    ring[ringProducer] = srb;
    ringProducer = (ringProducer + 1) % kRingEntries;
}

// The request must already be stored in the slot; otherwise nothing is touched and the answer is
// false. A true answer means the command is built and marked pending, not that the hardware has it
// yet.
bool AhciPort::startCommand(SCSI_REQUEST_BLOCK* srb, UCHAR slot) {
    if (slot >= kSlotCount || slots[slot].srb.load() != srb) return false;
    AhciSrbExtension* ext = extensionOf(srb);
    const STOR_SCATTER_GATHER_LIST* sg = ext->sgList;
    if (!programmable(sg)) return false;
    // Runs before the FIS is copied and before this slot's pending bit is set, so the idle flag
    // describes the port without this request.
    if (requestLayer != nullptr) requestLayer->prepareSlot(srb, (outstanding | pendingNcq | pendingNonNcq) == 0);

    // Cleared so that sense data from an earlier use of the buffer cannot be taken for this
    // command's.
    if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0) {
        memset(srb->SenseInfoBuffer, 0, srb->SenseInfoBufferLength);
    }
    UCHAR* table = tableOf(slot);
    // The slot's previous command is still in the table. The upper address words are written only
    // when upperAddresses() holds, so without this they would keep old contents.
    memset(table, 0, kCommandTableBytes);
    memcpy(table, ext->commandFis, kCommandFisBytes);
    memcpy(table + kTableAtapiCommand, ext->atapiCommand, sizeof ext->atapiCommand);

    if (sg != nullptr) {
        for (ULONG i = 0; i < sg->NumberOfElements; ++i) {
            const STOR_SCATTER_GATHER_ELEMENT& e = sg->List[i];
            UCHAR* prd = table + kTablePrdt + kPrdEntryBytes * i;
            ULONG64 address = static_cast<ULONG64>(e.PhysicalAddress.QuadPart);
            put32(prd, static_cast<ULONG>(address));
            if (upperAddresses()) put32(prd + 4, static_cast<ULONG>(address >> 32));
            // The controller moves whole words: an odd last element loses its odd byte.
            ULONG dbc = 0;
            // The field holds the byte count less one: 4096 bytes are stored as 4095, and a last
            // element of 513 bytes as 511, which moves 512.
            if ((e.Length & 1) == 0) {
                dbc = e.Length - 1;
            } else if (i + 1 == sg->NumberOfElements && e.Length > 1) {
                dbc = e.Length - 2;
            }
            put32(prd + 12, dbc & kPrdDbcMask);
        }
    }

    UCHAR* header = headerOf(slot);
    // The prepared header knows nothing of the slot, so the table address is filled in afterwards:
    // the first table's address plus one table size per slot.
    memcpy(header, ext->headerImage, kCommandHeaderBytes);
    ULONG64 ctba = areas.commandTablesPhysical + static_cast<ULONG64>(kCommandTableBytes) * slot;
    put32(header + kHeaderCtba, static_cast<ULONG>(ctba));
    put32(header + kHeaderCtbau, upperAddresses() ? static_cast<ULONG>(ctba >> 32) : 0);
    // Kept for the end of the command: completeRequest reads the moved byte count from this header
    // and calls this routine.
    slots[slot].header = header;
    slots[slot].completion = ext->completionRoutine;
    // A flush covers the writes started before it; one started later keeps the cache dirty.
    if (isFlush(srb, ext->commandFis[kFisCommand])) {
        slots[slot].flushGeneration = dirtyGeneration;
    } else if ((ext->flags & AhciSrbDataOut) != 0 || isWriteCommand(ext->commandFis[kFisCommand])) {
        ++dirtyGeneration;
    }

    if (isNcqCommand(ext->commandFis[kFisCommand])) {
        // The tag goes into bits 7:3 of the count field and must match the bit written to PxSACT.
        // Slot 5 gives 0x28. It can only be set now, since the copied FIS was built before a slot
        // was chosen.
        table[kFisCount] = static_cast<UCHAR>(slot << 3);
        pendingNcq |= 1u << slot;
    } else {
        pendingNonNcq |= 1u << slot;
    }
    // May issue nothing: a command of the other kind waits until the port has drained, and
    // completeRequests tries again then.
    issueCommands();
    return true;
}

// A SYNCHRONIZE CACHE request counts as a flush whatever ATA command currently carries it.
// completeRequest also uses this to leave the transfer length alone.
bool AhciPort::isFlush(const SCSI_REQUEST_BLOCK* srb, UCHAR ataCommand) {
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
        (srb->Cdb[0] == kSynchronizeCache10 || srb->Cdb[0] == kSynchronizeCache16)) {
        return true;
    }
    return ataCommand == 0xE7 || ataCommand == 0xEA;  // FLUSH CACHE (EXT)
}

// Catches writes whose extension lacks the data-out flag. A write that neither test recognises
// would not advance dirtyGeneration, and a flush already running could then wrongly mark the cache
// clean.
bool AhciPort::isWriteCommand(UCHAR ataCommand) {
    switch (ataCommand) {
        case 0x30: case 0x34: case 0x35: case 0x39: case 0x3D: case 0x61: case 0xC5: case 0xCA: case 0xCE:
            return true;
        default:
            return false;
    }
}

// Queued and non-queued commands must not be outstanding together, so the mode changes only when
// outstanding is 0. Pending commands of the other kind also hold back the current kind, or a
// steady stream would starve them. In NCQ mode with outstanding 0x6, pendingNonNcq 0x8 and
// pendingNcq 0x10, nothing goes out until 0x6 has finished; then 0x8 is issued, and 0x10 only
// after that.
void AhciPort::issueCommands() {
    if (ncqMode != 0) {
        if (pendingNonNcq != 0) {
            if (outstanding == 0) {
                ncqMode = 0;
                issueMask(pendingNonNcq);
            }
        } else if (pendingNcq != 0) {
            issueMask(pendingNcq);
        }
    } else {
        if (pendingNcq != 0) {
            if (outstanding == 0) {
                ncqMode = 1;
                issueMask(pendingNcq);
            }
        } else if (pendingNonNcq != 0) {
            issueMask(pendingNonNcq);
        }
    }
}

// ncqMode must already match the commands in the mask, as it selects the pending set and whether
// PxSACT is written.
void AhciPort::issueMask(ULONG mask) {
    if (ncqMode != 0) {
        pendingNcq &= ~mask;
    } else {
        pendingNonNcq &= ~mask;
    }
    outstanding |= mask;
    if (ncqMode != 0) {
        // PxSACT has to be set before PxCI for queued commands. Both registers take only the new
        // bits; writing 0 to a bit leaves a running command alone.
        sactShadow |= mask;
        write(PxSACT, mask);
    }
    ciShadow |= mask;
    write(PxCI, mask);
    if (requestLayer != nullptr) requestLayer->commandsIssued();
}

// Completes what the hardware has let go of, then issues what was waiting for it.
void AhciPort::completeRequests() {
    ciShadow = read(PxCI);
    sactShadow = read(PxSACT);
    // A queued command leaves PxCI once the device has accepted it and PxSACT only when it is
    // done, so both bits must be clear. Outstanding 0x0F with PxCI 0 and PxSACT 0x0A gives 0x05:
    // slots 0 and 2 are finished.
    ULONG finished = outstanding & ~(ciShadow | sactShadow);
    for (UCHAR slot = 0; slot < kSlotCount; ++slot) {
        if ((finished & 1u << slot) == 0) continue;
        // The exchange takes the request out of the slot, so it is completed once only. An empty
        // slot means it was already taken elsewhere, and just the stale bit is dropped.
        SCSI_REQUEST_BLOCK* srb = slots[slot].srb.exchange(nullptr);
        if (srb == nullptr) {
            outstanding &= ~(1u << slot);
            continue;
        }
        // Success is only the starting value; the completion routine may change it.
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        // If a flush starts at generation 5 and a write then raises it to 6, the flush ends with 5
        // against 6 and the cache is not marked clean.
        if (isFlush(srb, extensionOf(srb)->commandFis[kFisCommand]) &&
            slots[slot].flushGeneration == dirtyGeneration) {
            cleanGeneration = dirtyGeneration;
        }
        completeSlot(srb, slot, 0, 0);
    }
    // Needed even if nothing was finished in this pass, since a change between queued and
    // non-queued commands waits for outstanding to reach 0.
    issueCommands();
    if (requestLayer != nullptr && outstandingCount() == 0) requestLayer->portIdle();
}

// The caller must already have taken the request out of the slot. The pending bits go too, because
// a request can be completed before it was ever issued.
void AhciPort::completeSlot(SCSI_REQUEST_BLOCK* srb, UCHAR slot, UCHAR ataStatus, UCHAR ataError) {
    if (slot < kSlotCount) {
        ULONG bit = 1u << slot;
        outstanding &= ~bit;
        pendingNcq &= ~bit;
        pendingNonNcq &= ~bit;
    }
    completeRequest(srb, slot, ataStatus, ataError);
    // Must follow completeRequest: a new command in this slot would overwrite the header whose
    // byte count is read there.
    moveRingIntoSlots();
}

// Ends a hold, during which queueRequest parks everything and the ring stands still. Without the
// call here, parked requests would wait for some later completion.
void AhciPort::releaseIssue() {
    if (issueHeld == 0) return;
    issueHeld = 0;
    moveRingIntoSlots();
}

void AhciPort::moveRingIntoSlots() {
    while (issueEnabled != 0 && issueHeld == 0 && (outstanding | pendingNcq | pendingNonNcq) != 0xFFFFFFFFu &&
           ringConsumer != ringProducer) {
        SCSI_REQUEST_BLOCK* next = ring[ringConsumer];
        ringConsumer = (ringConsumer + 1) % kRingEntries;
        // PENDING serves as a marker: queueRequest changes it only when it refuses the request.
        next->SrbStatus = SRB_STATUS_PENDING;
        queueRequest(next);
        // Still pending means it was started or parked again at the ring's end, and the loop
        // stops. Only refused requests, which are handed over at once, let it go on to the next.
        if (next->SrbStatus == SRB_STATUS_PENDING) break;
        handOver(next);
    }
}

void AhciPort::handOver(SCSI_REQUEST_BLOCK* srb) {
    if (!completedElsewhere(srb)) {
        ChildPortNotification(RequestComplete, binding.childExtension, srb);
    }
}

// The single way out for a request, with or without a slot. The status must be set beforehand; the
// completion routine has the last word on it.
void AhciPort::completeRequest(SCSI_REQUEST_BLOCK* srb, UCHAR slot, UCHAR ataStatus, UCHAR ataError) {
    AhciSrbExtension* ext = extensionOf(srb);
    // A request failed from the ring never had a slot, so its routine comes from the extension.
    AhciCompletionRoutine routine = slot < kSlotCount ? slots[slot].completion : ext->completionRoutine;
    if (device == nullptr) srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    if (routine != nullptr) routine(this, device, srb, ataStatus, ataError);
    UCHAR status = srb->SrbStatus & kSrbStatusMask;
    // The routine left the request pending, so it is not finished and must not be reported yet.
    if (status == SRB_STATUS_PENDING) return;
    if (status == SRB_STATUS_SUCCESS) {
        // Any success resets the count, so it measures only task file errors without a success in
        // between.
        taskFileErrorCount = 0;
        // An answer the translation built itself (the ATA command only fed it)
        // keeps the length the translation gave it; so does a write whose last
        // command was the flush that made it durable or the verify after it
        // (neither moves data).
        const UCHAR command = ext->commandFis[kFisCommand];
        // The header's byte count is valid only for non-queued commands, so queued ones keep the
        // length they came with.
        if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] != kRequestSense && slot < kSlotCount &&
            !isNcqCommand(command) && !isFlush(srb, command) && !writeAndVerifyVerify(srb, command) &&
            slots[slot].header != nullptr &&
            !satlIsEmulatedHandler(ext->satl.handler) && ext->poolBuffer == nullptr) {
            srb->DataTransferLength = get32(slots[slot].header + kHeaderPrdbc);
        }
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "AhciPort::completeRequest: port %u slot %u status 0x%x",
                  portNumber, slot, status);
    }
    handOver(srb);
}

// Empties the ring first, then the slots, giving every request the same status. issueEnabled is 0
// meanwhile, so a completion routine that reaches moveRingIntoSlots cannot start parked requests
// on a port being emptied.
void AhciPort::failAllRequests(UCHAR srbStatus) {
    issueEnabled = 0;
    while (ringConsumer != ringProducer) {
        SCSI_REQUEST_BLOCK* srb = ring[ringConsumer];
        ringConsumer = (ringConsumer + 1) % kRingEntries;
        srb->SrbStatus = srbStatus;
        completeRequest(srb, kNoSlot, 0, 0);
    }
    for (UCHAR slot = 0; slot < kSlotCount; ++slot) {
        SCSI_REQUEST_BLOCK* srb = slots[slot].srb.exchange(nullptr);
        if (srb == nullptr) continue;
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "AhciPort::failAllRequests: port %u slot %u", portNumber, slot);
        srb->SrbStatus = srbStatus;
        ULONG bit = 1u << slot;
        outstanding &= ~bit;
        pendingNcq &= ~bit;
        pendingNonNcq &= ~bit;
        // Not completeSlot, which would also pull from the ring.
        completeRequest(srb, slot, 0, 0);
    }
    issueEnabled = 1;
}

// Counts owned requests, not hardware bits, so requests left in their slots by an engine stop
// still count and the port is not taken for idle.
ULONG AhciPort::outstandingCount() const {
    ULONG count = ringCount();
    for (const Slot& s : slots) {
        if (s.srb.load() != nullptr) ++count;
    }
    return count;
}

// Up to 2 s for the requests to finish. Only a thread may wait that long: it
// sleeps between looks. Raised, the processor cannot be held for a request's
// end, so the answer is what the port shows now.
bool AhciPort::waitForIdle() {
    if (outstandingCount() == 0) return true;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return false;
    constexpr ULONG kIdleLookMs = 1;
    constexpr ULONG kIdleLooks = 2000;
    for (ULONG i = 0; i < kIdleLooks; ++i) {
        LARGE_INTEGER interval;
        // Negative means relative, in units of 100 ns: 1 ms is -10000. 2000 such sleeps make up
        // the 2 s.
        interval.QuadPart = -static_cast<LONGLONG>(kIdleLookMs) * 10000;
        KeDelayExecutionThread(KernelMode, 0, &interval);
        if (outstandingCount() == 0) return true;
    }
    return false;
}

// ---- internal commands

bool AhciPort::issueInternalCommand(const UCHAR* fis, ULONG prdEntries, ULONG byteCount) {
    // Uses slot 0's header and table directly, without entering slots or outstanding, so
    // completeRequests will not see the command. The port must have nothing in slot 0, and the
    // caller polls for the end. Data arrives in areas.dataBuffer, which the next internal command
    // clears.
    if (device == nullptr || device->deviceSignature() == 0) return false;
    UCHAR* header = headerOf(0);
    UCHAR* table = tableOf(0);
    memset(header, 0, kCommandHeaderBytes);
    memset(table, 0, kCommandTableBytes);
    memset(areas.dataBuffer, 0, 512);
    memcpy(table, fis, kCommandFisBytes);
    // The command FIS length is given in 32-bit words: 5 words are 20 bytes.
    put32(header, 5 | prdEntries << kHeaderPrdtlShift);
    put32(header + kHeaderCtba, static_cast<ULONG>(areas.commandTablesPhysical));
    if (upperAddresses()) put32(header + kHeaderCtbau, static_cast<ULONG>(areas.commandTablesPhysical >> 32));
    UCHAR* prd = table + kTablePrdt;
    put32(prd, static_cast<ULONG>(areas.dataBufferPhysical));
    if (upperAddresses()) put32(prd + 4, static_cast<ULONG>(areas.dataBufferPhysical >> 32));
    put32(prd + 12, (byteCount - 1) & kPrdDbcMask);
    ciShadow |= 1;
    write(PxCI, 1);
    return true;
}

bool AhciPort::sendIdentify() {
    UCHAR fis[kCommandFisBytes]{};
    fis[kFisType] = kFisTypeRegisterH2D;
    fis[kFisFlags] = kFisCommandBit;
    // ATAPI devices need their own identify command. Without a device the choice does not matter,
    // as issueInternalCommand then refuses.
    fis[kFisCommand] = device != nullptr && device->deviceSignature() == kAtapiSignature ? 0xA1 : 0xEC;
    return issueInternalCommand(fis, 1, 512);
}

bool AhciPort::sendReadLogExt(UCHAR log, UCHAR page) {
    UCHAR fis[kCommandFisBytes]{};
    fis[kFisType] = kFisTypeRegisterH2D;
    fis[kFisFlags] = kFisCommandBit;
    fis[kFisCommand] = 0x2F;
    // The log address and page number travel in the LBA bytes, and a count of 1 asks for a single
    // 512-byte page.
    fis[kFisLba0] = log;
    fis[kFisLba1] = page;
    fis[kFisDevice] = 0x28;
    fis[kFisCount] = 1;
    return issueInternalCommand(fis, 1, 512);
}

bool AhciPort::sendIdleImmediate(bool unload) {
    UCHAR fis[kCommandFisBytes]{};
    fis[kFisType] = kFisTypeRegisterH2D;
    fis[kFisFlags] = kFisCommandBit;
    fis[kFisCommand] = 0xE1;
    if (unload) {
        // The unload variant is recognised only with this feature code and the fixed LBA pattern
        // together.
        fis[kFisFeatures] = 0x44;
        fis[kFisLba0] = 0x4C;
        fis[kFisLba1] = 0x4E;
        fis[kFisLba2] = 0x55;
    }
    return issueInternalCommand(fis, 1, 0);
}

// Returns 0 when slot 0 is done, the error bits on an error and -1 on timeout; status is left
// unwritten on timeout. Counted rather than timed: 310000 rounds of 100 us keep the processor for
// at least 31 s. PxIS is not cleared here, so an old error bit would end the poll at once.
LONG AhciPort::pollInternalCommand(ULONG* status) {
    for (ULONG round = 0; round < 310000; ++round) {
        ULONG is = read(PxIS);
        if ((is & kErrorInterrupts) != 0) {
            *status = is;
            return static_cast<LONG>(is & kErrorInterrupts);
        }
        ciShadow = read(PxCI);
        if ((ciShadow & 1) == 0) {
            *status = is;
            return 0;
        }
        StorPortStallExecution(100);
    }
    return -1;
}

// Same answers as pollInternalCommand, but bounded by the system clock, which must be running.
// Time is in 100 ns units: 500 ms become 5,000,000.
LONG AhciPort::pollInternalCommandTimed(ULONG* status, ULONG milliseconds) {
    OsServices* os = getOsServices();
    LONG64 end = os->queryTime(nullptr) + static_cast<LONG64>(milliseconds) * 10000;
    for (;;) {
        ULONG is = read(PxIS);
        if ((is & kErrorInterrupts) != 0) {
            *status = is;
            return static_cast<LONG>(is & kErrorInterrupts);
        }
        ciShadow = read(PxCI);
        if ((ciShadow & 1) == 0) {
            *status = is;
            return 0;
        }
        if (os->queryTime(nullptr) >= end) return -1;
        StorPortStallExecution(100);
    }
}

// ---- interrupt path

void AhciPort::serviceInterrupt(bool withLock) {
    // The same condition guards the release at the end, so withLock and the binding's lock must
    // not change in between.
    KLOCK_QUEUE_HANDLE handle;
    if (withLock && binding.startIoLock != nullptr) binding.startIoLock->acquire(&handle);

    ULONG is = read(PxIS);
    ULONG serr = read(PxSERR);
    if ((serr & 0xFFFF) != 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "AhciPort::serviceInterrupt: port %u SERR 0x%x", portNumber,
                  serr & 0xFFFF);
    }
    // Cleared before PxIS because some PxIS bits mirror PxSERR and would stay set otherwise.
    write(PxSERR, 0xFFFFFFFF);
    // Only the bits just read are acknowledged, so a cause arriving since then stays visible. This
    // comes before completeRequests reads PxCI, so a command ending after that read raises its
    // interrupt anew. Below, only causes enabled in interruptMask are acted on.
    write(PxIS, is);
    is &= interruptMask;

    bool restart = false;
    bool taskFileError = false;
    bool linkChange = false;
    if ((is & kFatalInterface) != 0) {
        ++fatalInterfaceErrors;
        restart = true;
    }
    if ((is & kIsTfes) != 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "AhciPort::serviceInterrupt: port %u TFD 0x%x", portNumber,
                  read(PxTFD));
        taskFileError = true;
    }
    if ((is & kIsCpds) != 0) restart = true;
    if ((is & kIsDmps) != 0 && (binding.cap & kCapSmps) != 0 && (read(PxCMD) & kCmdMpsp) != 0) {
        ++presenceSwitchEvents;
        restart = true;
    }
    // While the debounce timer runs, further link changes are ignored, since the timer's end looks
    // at the link anyway.
    if ((is & (kIsPcs | kIsPrcs)) != 0 && (portFlags & kFlagLinkChangePending) == 0) linkChange = true;
    if ((is & kIsOfs) != 0) restart = true;
    if ((is & kIsInfs) != 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "AhciPort::serviceInterrupt: port %u non-fatal interface error",
                  portNumber);
    }

    if ((is & kIsSdbs) != 0) serviceNotification();

    // Runs before any recovery, so commands that did finish are completed as successes and only
    // the rest is left to the recovery.
    completeRequests();

    // One action per interrupt, the strongest first: a restart covers a task file error, which in
    // turn outranks a link change. Only the last branch writes the enable mask again.
    if (restart) {
        if (stepsRun != nullptr) stepsRun->startEnumeration(false, true);
    } else if (taskFileError) {
        if (portMode != AhciPortMode::Failed && portMode != AhciPortMode::Stopped) {
            // Read before portMode is overwritten, so that the recovery still learns the port was
            // paused.
            bool paused = portMode == AhciPortMode::Paused;
            portMode = AhciPortMode::FatalErrorRecovery;
            write(PxIE, 0);
            if (stepsRun != nullptr) stepsRun->startTaskFileRecovery(paused);
        }
    } else if (linkChange) {
        portMode = AhciPortMode::NotReady;
        portFlags |= kFlagLinkChangePending;
        linkDebounce.start(kLinkDebounceMs);
    } else {
        enableInterrupts();
    }

    if (withLock && binding.startIoLock != nullptr) binding.startIoLock->release(&handle);
}

// Ends the debounce started by serviceInterrupt. The flag is cleared first so that a new link
// change is noticed again. The link state only picks which counter rises; the port is enumerated
// either way.
void AhciPort::onLinkDebounce() {
    portFlags &= ~kFlagLinkChangePending;
    if (device == nullptr || (read(PxSSTS) & kSstsDetMask) == 0) {
        ++removals;
    } else {
        ++deviceChanges;
    }
    if (stepsRun != nullptr) stepsRun->startEnumeration(false, true);
}

// The routine receives the port and its number as its last two arguments. dpcPrepared is set last,
// and until then queueDpc refuses.
void AhciPort::prepareDpc(PKDEFERRED_ROUTINE routine, void* childExtension) {
    dpcCall.prepare(routine, childExtension, this, reinterpret_cast<void*>(static_cast<ULONG_PTR>(portNumber)));
    getOsServices()->initializeDpc(&dpcCall);
    dpcPrepared = true;
}

bool AhciPort::queueDpc() { return dpcPrepared && getOsServices()->queueDpc(&dpcCall); }

// ---- engine control

bool AhciPort::waitWhileCommand(ULONG bits, ULONG stepMicroseconds, ULONG steps) {
    for (ULONG i = 0; i < steps; ++i) {
        if ((read(PxCMD) & bits) == 0) return true;
        StorPortStallExecution(stepMicroseconds);
    }
    // One more look, because the loop ends with a stall and the bits may have cleared during it.
    return (read(PxCMD) & bits) == 0;
}

// When ST is being cleared this can hold the processor for 500 ms (1000 steps of 500 us). It does
// not report whether the engine stopped; callers read PxCMD again.
void AhciPort::writePxCmd(ULONG value) {
    writePxCmdNoWait(value);
    if ((value & kCmdSt) == 0) waitWhileCommand(kCmdSt | kCmdCr, 500, 1000);
}

// Clearing ST also forgets commands that were pending but not issued, so every request still in a
// slot needs recovery or failAllRequests afterwards. A caller wanting the engine really stopped
// has to wait for CR itself.
void AhciPort::writePxCmdNoWait(ULONG value) {
    bool stopping = (value & kCmdSt) == 0;
    if (stopping) {
        if (outstanding != 0) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "AhciPort::writePxCmd: port %u stops with 0x%x outstanding",
                      portNumber, outstanding);
        }
        // The HBA drops PxCI and PxSACT when ST clears; the requests stay in
        // their slots for recovery or failAllRequests.
        pendingNcq = pendingNonNcq = outstanding = 0;
        ncqMode = ciShadow = sactShadow = 0;
    }
    write(PxCMD, value);
}

// ST goes first and FRE second, since FIS reception must not be switched off while the command
// list engine runs. False means FR or CR was still set at the end.
bool AhciPort::stopFisReceive() {
    ULONG cmd = read(PxCMD);
    if ((cmd & kCmdSt) != 0) writePxCmd(cmd & ~kCmdSt);
    cmd = read(PxCMD);
    write(PxCMD, cmd & ~kCmdFre);
    if ((cmd & kCmdSt) == 0) waitWhileCommand(kCmdFr | kCmdCr, 500, 1000);
    // Counted, not timed: the crash-dump instance may run where the system
    // clock stands still, and a wait on it would never end.
    return waitWhileCommand(kCmdFr | kCmdCr, 100, 5000);
}

void AhciPort::failPort() {
    portMode = AhciPortMode::Failed;
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8, "AhciPort::channelSetup: port %u failed", portNumber);
}

// The interrupt enable goes first so that nothing is raised during setup. In the controller-wide
// status only this port's bit is written, 0x08 for port 3, leaving the other ports' causes
// standing.
void AhciPort::clearForSetup() {
    write(PxIE, 0);
    write(PxIS, 0xFFFFFFFF);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(binding.abar + IS), 1u << portNumber);
    write(PxSERR, 0xFFFFFFFF);
}

// Call only with both engines stopped, as the addresses must not change under a running one. The
// command list needs 1 KB alignment and the received FIS area 256 bytes; otherwise the port is
// marked failed.
bool AhciPort::programCommandAreas() {
    if ((areas.commandListPhysical & 0x3FF) != 0 || (areas.receivedFisPhysical & 0xFF) != 0) {
        failPort();
        return false;
    }
    write(PxCLB, static_cast<ULONG>(areas.commandListPhysical));
    if (upperAddresses()) write(PxCLBU, static_cast<ULONG>(areas.commandListPhysical >> 32));
    write(PxFB, static_cast<ULONG>(areas.receivedFisPhysical));
    if (upperAddresses()) write(PxFBU, static_cast<ULONG>(areas.receivedFisPhysical >> 32));
    return true;
}

// The blocking setup. On success the engines are stopped and the addresses programmed; starting
// the port is left to later steps.
bool AhciPort::channelSetup() {
    if (binding.abar == nullptr) return false;
    clearForSetup();
    bool stopped = false;
    for (int attempt = 0; attempt < 2 && !stopped; ++attempt) {
        stopped = stopFisReceive();
        if (!stopped && attempt == 0) {
            // Sets the engines running again so that the second attempt makes a full stop from a
            // known state.
            write(PxCMD, read(PxCMD) | kCmdFre | kCmdSt);
        }
    }
    if (!stopped) {
        failPort();
        return false;
    }
    return programCommandAreas();
}

// stopFisReceive's waits, looked at from a timer instead: the command list
// engine gets 500 ms to stop, the FIS receive engine then 1 s, and a port
// that overruns is set running again and given one more round.
namespace {
constexpr ULONG kSetupCommandListStopMs = 500;
constexpr ULONG kSetupFisReceiveStopMs = 1000;
}  // namespace

// Returns at once. The clock starts even if ST was already clear, since CR may still be set.
void AhciPort::beginEngineStop() {
    const ULONG cmd = read(PxCMD);
    if ((cmd & kCmdSt) != 0) writePxCmdNoWait(cmd & ~kCmdSt);
    setupPhase = SetupWaitCommandList;
    setupPhaseStart = getOsServices()->queryTime(nullptr);
}

// The same setup without holding the processor. done is called once, possibly before this function
// returns, so the owner must be ready for it beforehand. In between, a non-null setupDone marks
// the setup as running.
void AhciPort::channelSetupPaced(ChannelSetupDone done, void* owner) {
    if (binding.abar == nullptr) {
        done(owner, portNumber, false);
        return;
    }
    clearForSetup();
    setupAttempt = 0;
    setupOk = false;
    beginEngineStop();
    setupDone = done;
    setupOwner = owner;
    if (!channelSetupStep()) {
        channelSetupTimer.start(1);
        return;
    }
    setupDone = nullptr;
    done(owner, portNumber, setupOk);
}

void AhciPort::onChannelSetupPoll() {
    // A timer that fires with no setup running is ignored.
    if (setupDone == nullptr) return;
    if (!channelSetupStep()) {
        channelSetupTimer.start(1);
        return;
    }
    ChannelSetupDone done = setupDone;
    // Cleared before the call, so that the callback may begin another setup without losing its own
    // setupDone.
    setupDone = nullptr;
    done(setupOwner, portNumber, setupOk);
}

// False means look again in 1 ms; true means finished, with the result in setupOk. A port that
// never stops uses 500 ms + 1 s, is set running, uses the same again and fails after about 3 s.
bool AhciPort::channelSetupStep() {
    for (;;) {
        const LONG64 waitedMs = (getOsServices()->queryTime(nullptr) - setupPhaseStart) / 10000;
        const ULONG cmd = read(PxCMD);
        if (setupPhase == SetupWaitCommandList) {
            if ((cmd & kCmdCr) != 0 && waitedMs < kSetupCommandListStopMs) return false;
            // Stopped, or out of time: the FIS receive engine is stopped either way.
            write(PxCMD, read(PxCMD) & ~kCmdFre);
            setupPhase = SetupWaitFisReceive;
            setupPhaseStart = getOsServices()->queryTime(nullptr);
            continue;
        }
        if ((cmd & (kCmdFr | kCmdCr)) == 0) {
            setupOk = programCommandAreas();
            return true;
        }
        if (waitedMs < kSetupFisReceiveStopMs) return false;
        if (setupAttempt == 0) {
            setupAttempt = 1;
            // Only one second round is given: setupAttempt is now 1, so the next overrun ends in
            // failPort.
            write(PxCMD, read(PxCMD) | kCmdFre | kCmdSt);
            beginEngineStop();
            continue;
        }
        failPort();
        setupOk = false;
        return true;
    }
}

// The blocking restart. The extra wait is bounded at about 500 ms (3330 steps of 150 us). Any
// request in a slot loses its issue state, as described at writePxCmdNoWait.
void AhciPort::restartPort() {
    write(PxIE, 0);
    ULONG cmd = read(PxCMD);
    if ((cmd & kCmdSt) != 0) writePxCmd(cmd & ~kCmdSt);
    waitWhileCommand(kCmdCr, 150, 3330);
    finishRestart();
}

// The first half of restartPort, without the waits. CR has to clear before finishRestart may set
// ST again.
void AhciPort::stopForRestart() {
    write(PxIE, 0);
    ULONG cmd = read(PxCMD);
    if ((cmd & kCmdSt) != 0) writePxCmdNoWait(cmd & ~kCmdSt);
}

// Errors and causes left from before the stop are cleared so that they are not taken for new ones.
// PxIE is not touched: after either way of stopping it is still 0 until enableInterrupts runs.
void AhciPort::finishRestart() {
    write(PxSERR, 0xFFFFFFFF);
    ULONG cmd = read(PxCMD);
    if ((cmd & kCmdSt) == 0) write(PxCMD, cmd | kCmdSt);
    write(PxSERR, 0xFFFFFFFF);
    write(PxIS, 0xFFFFFFFF);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(binding.abar + IS), 1u << portNumber);
}

// The first matching port property picks the mask, so the order of the tests matters. In three
// branches asyncSignalRecovery adds just the bit 0x40; the third always includes it.
void AhciPort::enableInterrupts() {
    ULONG cmd = read(PxCMD);
    bool a = binding.asyncSignalRecovery;
    ULONG mask;
    if ((binding.cap & kCapSmps) != 0 && (cmd & kCmdMpsp) != 0) {
        mask = a ? 0x7D0000CB : 0x7D00008B;
    } else if ((cmd & kCmdCpd) != 0) {
        mask = a ? 0xFD00004B : 0xFD00000B;
    } else if ((cmd & (kCmdHpcp | kCmdEsp)) != 0) {
        mask = 0x7D40004B;
    } else {
        mask = a ? 0x7D00004B : 0x7D00000B;
    }
    if ((cmd & kCmdPma) != 0) mask |= kIsIpms;
    // Remembered because serviceInterrupt filters PxIS with it; writing PxIE alone would leave
    // newly enabled causes ignored.
    interruptMask = mask;
    write(PxIE, mask);
}

// Waits up to 500 ms for CR to reach the wanted state. The register is read before the clock, so a
// state already reached succeeds at once. It needs a running system clock, unlike stopFisReceive.
bool AhciPort::waitForCommandRunning(bool running) {
    OsServices* os = getOsServices();
    LONG64 end = os->queryTime(nullptr) + 500 * 10000;
    for (;;) {
        bool cr = (read(PxCMD) & kCmdCr) != 0;
        if (cr == running) return true;
        if (os->queryTime(nullptr) >= end) return false;
        StorPortStallExecution(100);
    }
}
