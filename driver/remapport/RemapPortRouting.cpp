// Request routing to the children: build-I/O and start-I/O by PathId (the
// child index above, 0 while a child owns the SRB), adapter requests copied to
// every child and completed once, the crash-dump hand-off answered here, and
// the controller's messages dispatched to the children's message windows.
#include "nt/hal.h"
#include "nt/kernel.h"
#include "nt/scsi.h"
#include "nt/srbpnp.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/DumpPointers.h"
#include "remapport/LinkRate.h"
#include "remapport/RemapPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x06}};
constexpr ULONG kFanOutTag = makePoolTag("brmr");

// The block that holds the copies of one adapter request sent to every child.
struct FanOutBlock {
    // Set once before any copy goes out. The request is finished when completed reaches this
    // number.
    USHORT copies;
    USHORT pad;
    volatile LONG completed;
    // Indexed by child slot and not packed: an entry stays null for a child that got no copy,
    // which is how completeFanOut finds the lowest child that took part.
    SCSI_REQUEST_BLOCK* copy[kChildSlotCount];
    void* extension[kChildSlotCount];
};

// Tells the driver's own control requests from those meant for a child by the signature alone.
// "CSMISAS" is compared over seven characters, so the eighth byte may hold anything. The header
// must have passed validIoControl before it is read here.
bool isOwnIoControl(const SRB_IO_CONTROL* header) {
    auto same = [&](const char* text, ULONG length) {
        for (ULONG i = 0; i < length; ++i)
            if (header->Signature[i] != static_cast<UCHAR>(text[i])) return false;
        return true;
    };
    return same("TavixRmp", 8) || same("CSMISAS", 7) || same("TOPOLOGY", 8);
}

// The order matters: the header's length field is read only once the buffer is known to exist and
// to be large enough to hold a header.
bool validIoControl(const SCSI_REQUEST_BLOCK* srb) {
    return srb->DataBuffer != nullptr && srb->DataTransferLength >= sizeof(SRB_IO_CONTROL) &&
           static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer)->HeaderLength == sizeof(SRB_IO_CONTROL);
}

// The READ and WRITE commands in their 6, 10, 12 and 16-byte forms. Other commands are not counted
// by the link-rate manager, even if they move data.
bool isReadOrWrite(UCHAR opcode) {
    switch (opcode) {
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x88: case 0x8A: case 0xA8: case 0xAA:
            return true;
        default:
            return false;
    }
}

// The request is read as a power or PnP block according to its function, since the flag lies in a
// different structure for each. Any other function is not an adapter request.
bool isAdapterRequest(const SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function == SRB_FUNCTION_POWER)
        return reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb)->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST;
    if (srb->Function == SRB_FUNCTION_PNP)
        return reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb)->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST;
    return false;
}

// Remove, stop and surprise removal end the adapter, but only when addressed to the adapter
// itself: the same action for a single unit must not tear everything down.
bool endsAdapter(const SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function != SRB_FUNCTION_PNP || !isAdapterRequest(srb)) return false;
    ULONG action = reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb)->PnPAction;
    return action == StorRemoveDevice || action == StorStopDevice || action == StorSurpriseRemoval;
}

// Reads the SRB as a power block without a check, so the caller must already know that the
// function is SRB_FUNCTION_POWER.
STOR_DEVICE_POWER_STATE powerState(const SCSI_REQUEST_BLOCK* srb) {
    return static_cast<STOR_DEVICE_POWER_STATE>(reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb)->DevicePowerState);
}

BOOLEAN remapPortPassiveInitialize(PVOID extension) {
    RemapPort::fromExtension(extension)->passiveInitialize();
    return TRUE_B;
}
}  // namespace

// ---------------------------------------------------------------- initialize

BOOLEAN RemapPortInitialize(PVOID extension) {
    RemapPort* rp = RemapPort::fromExtension(extension);
    RemapPortUpperLayer* up = rp->upper();
    KAFFINITY affinity[kMaxControllerMessages] = {};
    ULONG count = 0;
    GROUP_AFFINITY info;
    while (up->messageInterruptInformation(count, &info)) {
        // The next message is queried before the count is tested, so exactly
        // kMaxControllerMessages messages fit without a warning; one more ends the loop before it
        // could be written past the array.
        if (count == kMaxControllerMessages) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "RemapPortInitialize: more than %u messages, capped",
                      kMaxControllerMessages);
            break;
        }
        affinity[count++] = info.Mask;
    }
    ULONG processors = up->activeProcessorCount();
    ULONG flags = 1, last = 0;
    // With 8 messages last is 7 and flags is 5, or 13 with a target table. A single message leaves
    // last at 0 and flags at 1 or 9.
    if (count > 1) {
        last = count - 1;
        flags = 5;
    }
    if (rp->messageTargets) flags |= 8;
    ULONG status = up->initializePerformanceOptimizations(processors, 0, last, flags, rp->messageTargets);
    // Without a target table, or when the call fails, neither messageAffinity nor grantedMessages
    // is written here. A target entry with an empty mask falls back to the affinity read from the
    // message itself.
    if (status == STOR_STATUS_SUCCESS && rp->messageTargets) {
        // StorPort names each redirected message's processors in the target table.
        for (ULONG i = 0; i < count; ++i)
            rp->messageAffinity[i] = rp->messageTargets[i].Mask != 0 ? rp->messageTargets[i].Mask : affinity[i];
        rp->grantedMessages = count;
    } else {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 2,
                  "RemapPortInitialize: performance optimizations status %08x, %u messages not kept", status, count);
    }
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = rp->slots[i];
        if (!s.enabled || !s.found || s.hwInitializationData.HwInitialize == nullptr) continue;
        BOOLEAN ok = s.hwInitializationData.HwInitialize(s.deviceExtension);
        // A child that fails to initialize is logged and does not fail the adapter, so the others
        // stay usable.
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "RemapPortInitialize: child %u initialize %u", i, ok);
    }
    // In crash-dump mode the passive part runs at once, inside this call. Otherwise the upper
    // layer is given the routine to run later.
    if (isCrashdumpMode()) rp->passiveInitialize();
    else up->setPassiveInitialization(&remapPortPassiveInitialize);
    return TRUE_B;
}

// ---------------------------------------------------------------- build-I/O

void RemapPort::completeHere(SCSI_REQUEST_BLOCK* srb, UCHAR status) {
    // The old autosense bit is kept and the rest of the status replaced, so sense data already
    // marked valid stays marked.
    srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | status);
    // The children see path 0, so the path under which the request arrived has to be back in place
    // before the completion is reported. After the report the SRB is no longer touched here.
    srb->PathId = remapPortSrbPart(srb)->savedPath;
    RpiNotification(RequestComplete, this, srb);
}

// Routes by savedPath, not by PathId. TRUE means that start-I/O follows; FALSE means that it does
// not, either because the request was completed here or because the child kept it.
BOOLEAN RemapPort::buildIoOnChild(SCSI_REQUEST_BLOCK* srb) {
    RemapPortSrbPart* part = remapPortSrbPart(srb);
    ChildSlot* slot = slotForPath(part->savedPath);
    if (slot == nullptr || !slot->enabled) {
        completeHere(srb, SRB_STATUS_INVALID_PATH_ID);
        return FALSE_B;
    }
    // A child without a build routine has nothing to prepare, so the request moves on to
    // start-I/O.
    if (slot->hwInitializationData.HwBuildIo == nullptr) return TRUE_B;
    srb->PathId = 0;
    BOOLEAN ok = slot->hwInitializationData.HwBuildIo(slot->deviceExtension, srb);
    // The path is put back only on TRUE. After FALSE the child may have completed the SRB already,
    // so it must not be written.
    if (ok) srb->PathId = part->savedPath;
    return ok;
}

// Prepares the per-request part and decides who handles the request. A child's build routine is
// called here for its own requests, while adapter-wide requests return TRUE and wait for
// start-I/O, where they are copied to the children.
BOOLEAN RemapPortBuildIo(PVOID extension, SCSI_REQUEST_BLOCK* srb) {
    RemapPort* rp = RemapPort::fromExtension(extension);
    RemapPortSrbPart* part = remapPortSrbPart(srb);
    // The fields are reset for each request so that nothing from an earlier use of the same memory
    // counts. savedPath in particular must be set before the range check, because completeHere
    // reads it.
    part->completionRoutine = nullptr;
    part->savedPath = srb->PathId;
    part->internalRequest = 0;
    part->fanOut = 0;
    part->linkRateAccounted = 0;
    part->fanOutBlock = nullptr;
    srb->SrbStatus = 0;
    // Tested before the path is used as an index into slots.
    if (srb->PathId >= kChildSlotCount) {
        rp->completeHere(srb, SRB_STATUS_INVALID_PATH_ID);
        return FALSE_B;
    }
    ChildSlot& slot = rp->slots[srb->PathId];
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            // Bit 0 of byte 4 in START STOP UNIT is the START bit: 1 spins the unit up, 0 stops
            // it.
            if (srb->Cdb[0] == SCSIOP_START_STOP_UNIT) slot.started = srb->Cdb[4] & 1;
            if (slot.linkRateManager != nullptr && isReadOrWrite(srb->Cdb[0]) && rp->linkRateActive()) {
                auto* manager = static_cast<LinkRateManager*>(slot.linkRateManager);
                // While the speed is pinned, traffic is not counted. The flag records that this
                // request was counted, so completeOnChild takes off exactly what was added, even
                // if the pinning changes in between.
                if (manager->parameters.pinnedSpeed == 0) {
                    manager->accountSubmission(srb->DataTransferLength);
                    part->linkRateAccounted = 1;
                }
            }
            return rp->buildIoOnChild(srb);
        case SRB_FUNCTION_IO_CONTROL:
            if (!validIoControl(srb)) {
                rp->completeHere(srb, SRB_STATUS_INVALID_REQUEST);
                return FALSE_B;
            }
            // The signature is looked at only after validIoControl has accepted the header.
            // Signatures that are not the driver's own go to the child on that path.
            if (isOwnIoControl(static_cast<SRB_IO_CONTROL*>(srb->DataBuffer))) return rp->ownIoControlBuildIo(srb);
            return rp->buildIoOnChild(srb);
        case SRB_FUNCTION_RESET_BUS:
        case SRB_FUNCTION_RESET_DEVICE:
        case SRB_FUNCTION_RESET_LOGICAL_UNIT:
            // If the function had to be restored, its interrupt setup is programmed again before
            // the child sees the reset request.
            if (slot.enabled && slot.pciFunction && slot.pciFunction->restoreIfReset(rp->controllerDeviceId))
                rp->configureChildInterrupts(&slot);
            return rp->buildIoOnChild(srb);
        case SRB_FUNCTION_POWER:
            if (!isAdapterRequest(srb)) return rp->buildIoOnChild(srb);
            // The hierarchy is rescanned before the copies go out, from start-I/O.
            if (powerState(srb) == StorPowerDeviceD0) rp->managementLevel = 0;
            return TRUE_B;
        case SRB_FUNCTION_PNP:
            // An adapter request skips the child's build routine here, because fanOutRequest calls
            // it with the child's own copy.
            return isAdapterRequest(srb) ? TRUE_B : rp->buildIoOnChild(srb);
        case SRB_FUNCTION_SHUTDOWN:
            // The crash-dump instance fans SHUTDOWN out in start-I/O: no child sees it twice.
            return isCrashdumpMode() ? TRUE_B : rp->buildIoOnChild(srb);
        case SRB_FUNCTION_DUMP_POINTERS:
        case SRB_FUNCTION_FREE_DUMP_POINTERS:
            if (rp->platformContext->refuseDumpPointers) {
                rp->completeHere(srb, SRB_STATUS_BAD_FUNCTION);
                return FALSE_B;
            }
            return TRUE_B;
        case SRB_FUNCTION_GET_DUMP_INFO:
        case SRB_FUNCTION_FREE_DUMP_INFO:
            return TRUE_B;
        default:
            return rp->buildIoOnChild(srb);
    }
}

// ---------------------------------------------------------------- start-I/O

BOOLEAN RemapPort::startIoOnChild(SCSI_REQUEST_BLOCK* srb) {
    RemapPortSrbPart* part = remapPortSrbPart(srb);
    ChildSlot* slot = slotForPath(part->savedPath);
    // Unlike the build routine, a start routine is required: without one nobody could carry the
    // request out, so it is completed as an invalid path.
    if (slot == nullptr || !slot->enabled || slot->hwInitializationData.HwStartIo == nullptr) {
        completeHere(srb, SRB_STATUS_INVALID_PATH_ID);
        return TRUE_B;
    }
    srb->PathId = 0;
    // After TRUE the child has the SRB and may have finished with it, so the path is written back
    // only on FALSE.
    if (!slot->hwInitializationData.HwStartIo(slot->deviceExtension, srb)) srb->PathId = part->savedPath;
    return TRUE_B;
}

// By now build-I/O has set up the request part, so routing can rely on savedPath. Adapter requests
// are fanned out, dump requests are answered here, and the rest goes to the child's start routine.
BOOLEAN RemapPortStartIo(PVOID extension, SCSI_REQUEST_BLOCK* srb) {
    RemapPort* rp = RemapPort::fromExtension(extension);
    switch (srb->Function) {
        case SRB_FUNCTION_IO_CONTROL:
            rp->ownIoControlStartIo(srb);
            return TRUE_B;
        case SRB_FUNCTION_SHUTDOWN:
        case SRB_FUNCTION_POWER:
        case SRB_FUNCTION_PNP:
            // Tested before the general fan-out below: a power-up needs the rescan first, and
            // powerUpAdapter calls fanOutRequest itself afterwards.
            if (srb->Function == SRB_FUNCTION_POWER && isAdapterRequest(srb) && powerState(srb) == StorPowerDeviceD0) {
                rp->powerUpAdapter(srb);
                return TRUE_B;
            }
            if (isAdapterRequest(srb) || (srb->Function == SRB_FUNCTION_SHUTDOWN && isCrashdumpMode())) {
                rp->fanOutRequest(srb);
                return TRUE_B;
            }
            if (srb->Function == SRB_FUNCTION_POWER && powerState(srb) == StorPowerDeviceD3) {
                // A power request passes the unit's held queue: one that would overtake a
                // power-up under way waits for it in the work item.
                ChildSlot* slot = rp->slotForPath(remapPortSrbPart(srb)->savedPath);
                const auto* power = reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(srb);
                // TRUE from oweUnitPowerDown means that the power-down was taken over for later,
                // so the child must not be started with it now.
                if (slot != nullptr && slot->enabled && srb->TargetId == slot->unitPowerUpTarget &&
                    rp->oweUnitPowerDown(*slot, static_cast<ULONG>(power->PowerAction), srb)) {
                    return TRUE_B;
                }
            }
            return rp->startIoOnChild(srb);
        case SRB_FUNCTION_DUMP_POINTERS: {
            // The autosense bit is read before the call and put back after it, so it survives
            // whatever status the answer stores.
            UCHAR keep = srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID;
            remapport::answerDumpPointers(rp->platformContext, srb);
            srb->SrbStatus |= keep;
            srb->PathId = remapPortSrbPart(srb)->savedPath;
            RpiNotification(RequestComplete, rp, srb);
            return TRUE_B;
        }
        case SRB_FUNCTION_GET_DUMP_INFO: {
            UCHAR keep = srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID;
            remapport::answerDumpInfo(rp->platformContext, srb);
            srb->SrbStatus |= keep;
            srb->PathId = remapPortSrbPart(srb)->savedPath;
            RpiNotification(RequestComplete, rp, srb);
            return TRUE_B;
        }
        case SRB_FUNCTION_FREE_DUMP_POINTERS:
        case SRB_FUNCTION_FREE_DUMP_INFO:
            // The dump hand-off is answered without a child, so giving it back needs no more than
            // a success status.
            rp->completeHere(srb, SRB_STATUS_SUCCESS);
            return TRUE_B;
        default:
            return rp->startIoOnChild(srb);
    }
}

// ---------------------------------------------------------------- fan-out

void RemapPort::fanOutRequest(SCSI_REQUEST_BLOCK* srb) {
    // Builds one copy of an adapter request for each chosen child in a single allocation, then
    // issues them. completeFanOut gathers the answers and completes the original once.
    RemapPortSrbPart* part = remapPortSrbPart(srb);
    part->fanOut = 1;
    const bool power = srb->Function == SRB_FUNCTION_POWER;
    const bool toD0 = power && powerState(srb) == StorPowerDeviceD0;
    // The choice is remembered in a local array because the last loop needs it after the block,
    // and on removal even this object, may be gone.
    bool chosen[kChildSlotCount] = {};
    ULONG copies = 0;
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        const ChildSlot& s = slots[i];
        if (!s.enabled || !s.found) continue;
        // Children whose power follows their own units are not woken with the adapter.
        if (toD0 && s.attachment == ChildAttachmentOther && s.d3ColdGrant) continue;
        chosen[i] = true;
        ++copies;
    }
    const bool ends = endsAdapter(srb);
    if (copies == 0) {
        // With no child to wait for, a request that ends the adapter goes straight to the
        // teardown. Status and path are filled in first, since endAdapter reports the SRB as it
        // stands.
        if (ends) {
            srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | SRB_STATUS_SUCCESS);
            srb->PathId = part->savedPath;
            endAdapter(srb);
            return;
        }
        completeHere(srb, SRB_STATUS_SUCCESS);
        return;
    }
    const ULONG extensionBytes = remapPortSrbExtensionSize();
    const ULONG data = srb->DataBuffer ? srb->DataTransferLength : 0;
    // A copy takes an SRB, the extension and the data, the last two rounded up to 8 bytes: 20
    // bytes of data take 24. The sum is done in 64 bits because a data length close to 4 GB would
    // wrap to a small number in 32.
    ULONG64 perCopy = sizeof(SCSI_REQUEST_BLOCK) + ((extensionBytes + 7) & ~7u) + ((static_cast<ULONG64>(data) + 7) & ~7ull);
    ULONG64 bytes = ((sizeof(FanOutBlock) + 7) & ~7ull) + perCopy * copies;
    // The size is checked against the 32-bit range before it is cut down to ULONG, so an oversized
    // request fails like an exhausted pool.
    auto* block = bytes <= 0xFFFFFFF0ull
                      ? static_cast<FanOutBlock*>(allocatePool(&platformContext->poolOwner, static_cast<ULONG>(bytes),
                                                               kFanOutTag))
                      : nullptr;
    if (block == nullptr) {
        completeHere(srb, SRB_STATUS_ERROR);
        return;
    }
    auto* raw = reinterpret_cast<UCHAR*>(block);
    // Just the block's head is cleared. This sets the completion count to 0 and leaves null in the
    // slots that get no copy.
    for (ULONG i = 0; i < sizeof(FanOutBlock); ++i) raw[i] = 0;
    block->copies = static_cast<USHORT>(copies);
    part->fanOutBlock = block;
    UCHAR* at = raw + ((sizeof(FanOutBlock) + 7) & ~7ull);
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        if (!chosen[i]) continue;
        auto* copy = reinterpret_cast<SCSI_REQUEST_BLOCK*>(at);
        UCHAR* ext = at + sizeof(SCSI_REQUEST_BLOCK);
        UCHAR* buffer = ext + ((extensionBytes + 7) & ~7u);
        const auto* from = reinterpret_cast<const UCHAR*>(srb);
        for (ULONG b = 0; b < sizeof(SCSI_REQUEST_BLOCK); ++b) at[b] = from[b];
        // To its child each copy looks like a request for the first path, target and unit,
        // whatever address the original carried.
        copy->PathId = copy->TargetId = copy->Lun = 0;
        // This link is how completeFanOut gets from a finished copy back to the original request
        // and its block.
        copy->OriginalRequest = srb;
        copy->SrbExtension = ext;
        const auto* fromExt = static_cast<const UCHAR*>(srb->SrbExtension);
        for (ULONG b = 0; b < extensionBytes; ++b) ext[b] = fromExt[b];
        // The copy's path is the slot index, not the parent's path, so that routing by savedPath
        // leads to the child that holds the copy.
        remapPortSrbPart(copy)->savedPath = static_cast<UCHAR>(i);
        if (data) {
            const auto* fromData = static_cast<const UCHAR*>(srb->DataBuffer);
            // Each child works on its own data, so children that write an answer do not overwrite
            // one another.
            for (ULONG b = 0; b < data; ++b) buffer[b] = fromData[b];
            copy->DataBuffer = buffer;
        } else {
            copy->DataBuffer = nullptr;
        }
        block->copy[i] = copy;
        block->extension[i] = ext;
        at += perCopy;
    }
    // The SATA functions on the root bus are brought to D0 before any child is called, as the
    // children may touch their registers while handling the copy.
    if (toD0) {
        for (ULONG i = 0; i < kChildSlotCount; ++i) {
            ChildSlot& s = slots[i];
            if (s.enabled && s.attachment == ChildAttachmentRootBusSata && s.pciFunction) s.pciFunction->enterD0();
        }
    }
    // A separate loop, so that all copies exist before the first is issued: a child may complete
    // at once from inside these calls. Reading block->copy[i] is valid because copy i is still
    // outstanding. After the last copy the block may have been freed, and from there on the loop
    // uses nothing but locals.
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        if (!chosen[i]) continue;
        ChildSlot& s = slots[i];
        SCSI_REQUEST_BLOCK* copy = block->copy[i];
        BOOLEAN go = s.hwInitializationData.HwBuildIo ? s.hwInitializationData.HwBuildIo(s.deviceExtension, copy)
                                                        : TRUE_B;
        if (!go) continue;  // the child completes the copy through its own completion
        BOOLEAN started =
            s.hwInitializationData.HwStartIo ? s.hwInitializationData.HwStartIo(s.deviceExtension, copy) : FALSE_B;
        // A child that refuses the copy, or has no start routine, will not complete it, so it is
        // counted here. Otherwise the original request would wait for ever.
        if (!started) completeFanOut(copy);
    }
}

// Called once for each finished copy, in any order and possibly on several processors at a time.
// The call that brings the count to the number of copies does the rest; the earlier ones just
// return.
void RemapPort::completeFanOut(SCSI_REQUEST_BLOCK* copy) {
    auto* parent = static_cast<SCSI_REQUEST_BLOCK*>(copy->OriginalRequest);
    if (parent == nullptr) return;
    RemapPortSrbPart* part = remapPortSrbPart(parent);
    auto* block = static_cast<FanOutBlock*>(part->fanOutBlock);
    if (block == nullptr) return;
    // The interlocked increment gives each caller a different count, so exactly one sees the final
    // number and block is freed once.
    LONG done = InterlockedIncrement(&block->completed);
    if (done != block->copies) return;
    SCSI_REQUEST_BLOCK* lowest = nullptr;
    // The answer of the lowest-numbered child stands for all: if children 1 and 3 took part, the
    // status and data of child 1 are returned and those of child 3 are dropped.
    for (ULONG i = 0; i < kChildSlotCount && lowest == nullptr; ++i) lowest = block->copy[i];
    parent->SrbStatus = lowest->SrbStatus;
    if (parent->DataBuffer && parent->DataTransferLength) {
        auto* to = static_cast<UCHAR*>(parent->DataBuffer);
        // The child's data is copied only if it fits the caller's buffer. Otherwise the buffer is
        // cleared, so the caller does not take its own input for an answer.
        if (lowest->DataTransferLength <= parent->DataTransferLength && lowest->DataBuffer) {
            const auto* from = static_cast<const UCHAR*>(lowest->DataBuffer);
            for (ULONG b = 0; b < lowest->DataTransferLength; ++b) to[b] = from[b];
        } else {
            for (ULONG b = 0; b < parent->DataTransferLength; ++b) to[b] = 0;
        }
    }
    part->fanOutBlock = nullptr;
    // lowest and its data lie inside the block, so the status and data had to be copied out before
    // this point.
    if (!isCrashdumpMode()) freePool(&platformContext->poolOwner, block);
    // The mirror image of the power-up: the SATA functions go to D3 after all children have
    // answered, because until then they may still need their registers.
    if (parent->Function == SRB_FUNCTION_POWER && powerState(parent) == StorPowerDeviceD3) {
        for (ULONG i = 0; i < kChildSlotCount; ++i) {
            ChildSlot& s = slots[i];
            if (s.enabled && s.attachment == ChildAttachmentRootBusSata && s.pciFunction) s.pciFunction->enterD3();
        }
    }
    const bool ends = endsAdapter(parent);
    parent->PathId = part->savedPath;
    if (ends) {
        // The adapter is gone only after every child has answered its copy.
        endAdapter(parent);
        return;
    }
    RpiNotification(RequestComplete, this, parent);
}

// Status and path must already be set in srb. The object may be gone on return, so callers leave
// without touching a member.
void RemapPort::endAdapter(SCSI_REQUEST_BLOCK* srb) {
    // A unit power work item queued or under way holds this record (and may
    // sleep in a function's recovery): tearing down beneath it would leave it
    // to run in freed memory. It ends the adapter itself when it is through.
    if (!isCrashdumpMode() && unitPowerWorker.state == WorkItem::StateQueued) {
        // The request is parked and not reported, so the layers above keep waiting and this memory
        // stays in place until the work item is through.
        removalOwed = srb;
        return;
    }
    tearDownAndReport(srb);
}

void RemapPort::tearDownAndReport(SCSI_REQUEST_BLOCK* srb) {
    // Torn down before the report: the layers above free this memory when they hear of it.
    void* extension = this;
    this->~RemapPort();
    PlatformContext::release(extension);
    RpiNotification(RequestComplete, extension, srb);
}

// ---------------------------------------------------------------- completion hook

void RemapPort::completeOnChild(SCSI_REQUEST_BLOCK* srb) {
    // Looks at a finished child request before it goes up: it settles the link-rate account and
    // corrects the address in a capabilities answer.
    RemapPortSrbPart* part = remapPortSrbPart(srb);
    if (part->linkRateAccounted) {
        // What was counted going down is un-counted coming back, whatever the level or the
        // power mode did meanwhile: otherwise the bytes in flight would only ever grow.
        part->linkRateAccounted = 0;
        ChildSlot* s = slotForPath(part->savedPath);
        if (s != nullptr && s->linkRateManager != nullptr)
            static_cast<LinkRateManager*>(s->linkRateManager)->accountCompletion(srb->DataTransferLength);
    }
    // From here on only a per-unit capabilities query is of interest. The path is checked because
    // it serves as an index below.
    if (srb->Function != SRB_FUNCTION_PNP || srb->PathId >= kChildSlotCount) return;
    auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    if ((pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) || pnp->PnPAction != StorQueryCapabilities) return;
    ChildSlot& s = slots[srb->PathId];
    if (!s.enabled || platformContext->osLevel < 3) return;
    // The buffer is read as the structure only if it is large enough for it.
    if (srb->DataBuffer == nullptr || srb->DataTransferLength < sizeof(STOR_DEVICE_CAPABILITIES_EX)) return;
    auto* caps = static_cast<STOR_DEVICE_CAPABILITIES_EX*>(srb->DataBuffer);
    // Units behind a SATA controller share the slot's ACPI address, so the target number is merged
    // in to tell them apart: target 2 sets bit 1. Other children take the slot's address as it is.
    if (s.attachment == ChildAttachmentOther) caps->Address = s.acpiAddress;
    else if (s.pciFunction) caps->Address = s.acpiAddress | srb->TargetId;
}

// ---------------------------------------------------------------- interrupts

BOOLEAN RemapPortInterrupt(PVOID extension) {
    // Asks every initialized child even after one has claimed the interrupt, since several may
    // have raised the shared line together.
    RemapPort* rp = RemapPort::fromExtension(extension);
    BOOLEAN any = FALSE_B;
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = rp->slots[i];
        if (!s.enabled || !s.found || s.hwInitializationData.HwInterrupt == nullptr) continue;
        if (s.hwInitializationData.HwInterrupt(s.deviceExtension)) any = TRUE_B;
    }
    return any;
}

// Hands a controller message to the children that may have caused it. Several children can share a
// message number, so a hit does not end the loop.
BOOLEAN RemapPortMSInterrupt(PVOID extension, ULONG messageId) {
    RemapPort* rp = RemapPort::fromExtension(extension);
    BOOLEAN any = FALSE_B;
    const ULONG inUse = rp->slotsInUse < kChildSlotCount ? rp->slotsInUse : kChildSlotCount;
    for (ULONG i = 0; i < inUse; ++i) {
        ChildSlot& s = rp->slots[i];
        auto routine = reinterpret_cast<PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE>(s.portConfig.HwMSInterruptRoutine);
        if (!s.enabled || !s.found || routine == nullptr) continue;
        // Message 0 is offered to every child as its message 0. Higher messages are shifted down
        // by one: a child with firstMessage 1 and messageCount 4 gets messages 1 to 4 as its own 0
        // to 3, and message 5 is not passed to it.
        if (messageId == 0) {
            if (routine(s.deviceExtension, 0)) any = TRUE_B;
        } else if (s.firstMessage + s.messageCount > messageId) {
            if (routine(s.deviceExtension, messageId - 1)) any = TRUE_B;
        }
    }
    return any;
}

// pathId picks the child. The child itself is asked to reset path 0, the one path it knows.
BOOLEAN RemapPortResetBus(PVOID extension, ULONG pathId) {
    RemapPort* rp = RemapPort::fromExtension(extension);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "RemapPortResetBus: path %u (%s)", pathId,
              operatingModeName(operatingMode()));
    ChildSlot* s = rp->slotForPath(pathId);
    if (s == nullptr || !s->enabled || s->hwInitializationData.HwResetBus == nullptr) return FALSE_B;
    return s->hwInitializationData.HwResetBus(s->deviceExtension, 0);
}

void RemapPort::rescanDomains() {
    domains[0].scan();
    if (secondDomain) domains[1].scan();
}

// The rescan waits on every bus and function it writes again (over a second on
// a full hierarchy): that is no work for start-I/O's DISPATCH_LEVEL, so it runs
// from a work item, and the children get their copies after it.
void RemapPort::powerUpAdapter(SCSI_REQUEST_BLOCK* srb) {
    // Once queued, the request belongs to powerUpWork, which fans it out later.
    if (!isCrashdumpMode() && powerWorker.queue(&RemapPort::powerUpWork, this, srb)) return;
    if (!isCrashdumpMode())
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 8, "RemapPort::powerUpAdapter: work item not queued, rescan here");
    // Crash-dump mode and a failed queue do the same steps here in the same order: rescan,
    // interrupts, copies. fanOutRequest brings the SATA functions to D0 on this path.
    rescanDomains();
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = slots[i];
        if (s.enabled && s.attachment == ChildAttachmentRootBusSata) configureChildInterrupts(&s);
    }
    fanOutRequest(srb);
}

// Runs as the work item with the object and the SRB that powerUpAdapter queued. The order counts:
// the hierarchy is rescanned, then the functions reach D0, then their interrupts are programmed,
// and the children are called last.
void RemapPort::powerUpWork(void* owner, void* argument) {
    auto* rp = static_cast<RemapPort*>(owner);
    rp->rescanDomains();
    // The root-bus SATA controllers come back from D3hot here, where their
    // recovery may be slept through: the fan-out below finds them in D0.
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = rp->slots[i];
        if (s.enabled && s.attachment == ChildAttachmentRootBusSata && s.pciFunction) s.pciFunction->enterD0Sleeping();
    }
    KIRQL old;
    // Raised only after the steps that may sleep, which is not allowed at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = rp->slots[i];
        if (s.enabled && s.attachment == ChildAttachmentRootBusSata) rp->configureChildInterrupts(&s);
    }
    // The children take their copies as from start-I/O.
    rp->fanOutRequest(static_cast<SCSI_REQUEST_BLOCK*>(argument));
    KeLowerIrql(old);
}

// ---------------------------------------------------------------- child interrupts

void RemapPort::configureChildInterrupts(ChildSlot* slot) {
    // Points a child's interrupts at the controller's messages, preferring MSI-X to MSI. It is
    // used again after resets and power-ups, so it writes the whole setup and does not rely on
    // what the device still holds.
    PciFunction* f = slot->pciFunction;
    if (f == nullptr) return;
    if (f->msixCap) {
        USHORT control = f->read16(f->msixCap + 2u);
        // The function is masked and MSI-X turned off while the table is rewritten, so the device
        // cannot send a message from a half-written entry.
        f->write16(f->msixCap + 2u,
                   static_cast<USHORT>((control | pcireg::kMsixFunctionMask) & ~pcireg::kMsixEnable));
        if (f->msixTableMapping == nullptr) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "RemapPort: child %u MSI-X table not mapped",
                      slot->childIndex);
            return;
        }
        ULONG table = f->read32(f->msixCap + 4u);
        // The low three bits select the BAR and the rest is the offset in it: 0x2003 means BAR 3,
        // offset 0x2000. Values 6 and 7 name no BAR and would index past the six there are.
        if ((table & 7) >= 6) return;
        const PciFunction::Bar& bar = f->bars[table & 7];
        slot->msixTableRange.RangeStart.QuadPart = static_cast<LONGLONG>(bar.address + (table & ~7u));
        slot->msixTableRange.RangeLength = kChildMsixTableRangeBytes;
        slot->msixTableRange.RangeInMemory = TRUE_B;
        slot->msixTableMapping = f->msixTableMapping;
        // When the table range starts where the child's registers do, both share one mapping.
        if (slot->msixTableRange.RangeStart.QuadPart == slot->registerRange.RangeStart.QuadPart)
            slot->registerMapping = f->msixTableMapping;
        // The child's table entry e arrives as controller message e + 1, which
        // RemapPortMSInterrupt shifts back.
        slot->firstMessage = 1;
        // The table size comes from the device: only entries inside its BAR are touched.
        ULONG entries = f->msixTableSize;
        // An entry takes 16 bytes: a BAR of 0x4000 bytes with the table at 0x2000 has room for
        // 512. The comparison keeps the subtraction from wrapping when the offset lies beyond the
        // BAR.
        ULONG room = bar.size > (table & ~7u) ? (bar.size - (table & ~7u)) / 16 : 0;
        if (entries > room) entries = room;
        for (ULONG e = 0; e < entries; ++e) {
            // Entries without a controller vector stay masked: unmasked with address 0, a
            // message would be a write to address 0.
            WRITE_REGISTER_ULONG(f->msixEntry(e, 3), 1);
            WRITE_REGISTER_ULONG(f->msixEntry(e, 0), 0);
            WRITE_REGISTER_ULONG(f->msixEntry(e, 1), 0);
            WRITE_REGISTER_ULONG(f->msixEntry(e, 2), 0);
        }
        slot->messageCount = entries;
        // One vector is held back because message 0 is not given to a table entry. With 9 vectors
        // and 16 entries, 8 entries are used and the other 8 stay masked; a count of 0 or 1 leaves
        // none.
        ULONG n = msixVectorCount > 1 ? msixVectorCount - 1u : 0;
        if (n > entries) n = entries;
        for (ULONG e = 0; e < n; ++e) {
            // The message number goes into the address from bit 12 up, so entry 0 writes to
            // kMsiAddressBase | 0x1000 and entry 1 to kMsiAddressBase | 0x2000.
            WRITE_REGISTER_ULONG(f->msixEntry(e, 0), static_cast<ULONG>(kMsiAddressBase | (e + 1) << 12));
            WRITE_REGISTER_ULONG(f->msixEntry(e, 1), 0);
            WRITE_REGISTER_ULONG(f->msixEntry(e, 2), 0);
            // The entry is unmasked last, once its address and data are complete.
            WRITE_REGISTER_ULONG(f->msixEntry(e, 3), 0);
        }
        f->msixProgrammed = n;
        // MSI-X is turned on only now that the whole table is in place.
        f->enableMsix();
        slot->interruptMode = ChildInterruptMsix;
        return;
    }
    // Reached only by functions without MSI-X. MSI is set up with a single message, whatever
    // number the device offers.
    if (f->msiCap) {
        slot->firstMessage = 1;
        slot->messageCount = 1;
        USHORT control = f->read16(f->msiCap + 2u);
        f->write16(f->msiCap + 2u, static_cast<USHORT>(control & ~pcireg::kMsiEnable));
        // A SATA child signals on message 1, which reaches it as its message 0. Any other child
        // signals on message 0, which is offered to all children.
        ULONG vector = f->isSata() ? 1 : 0;
        f->write32(f->msiCap + 4u, static_cast<ULONG>(kMsiAddressBase | vector << 12));
        // A 64-bit capability has the upper address at offset 8 and the data at 12; a 32-bit one
        // has the data at 8. The wrong layout would put the data into the address.
        if (control & pcireg::kMsi64Bit) {
            f->write32(f->msiCap + 8u, 0);
            f->write16(f->msiCap + 0x0Cu, 0);
        } else {
            f->write16(f->msiCap + 8u, 0);
        }
        f->enableMsi();
        slot->interruptMode = ChildInterruptMsi;
        return;
    }
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "RemapPort: child %u keeps line-based interrupts",
              slot->childIndex);
}

// Has the form of a completion routine, so it finds the pool through the extension it is handed.
// powerStateAnswered calls it when the sender has let go of the request. The buffers are freed
// before the SRB that holds their addresses.
void freeInternalRequest(PVOID remapPortExtension, SCSI_REQUEST_BLOCK* srb, PVOID) {
    if (isCrashdumpMode() || srb == nullptr) return;
    RemapPort* rp = RemapPort::fromExtension(remapPortExtension);
    PoolOwner* owner = &rp->platformContext->poolOwner;
    if (srb->DataBuffer) freePool(owner, srb->DataBuffer);
    if (srb->SrbExtension) freePool(owner, srb->SrbExtension);
    freePool(owner, srb);
}
