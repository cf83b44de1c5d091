/*
 * Connects a remapping bus driver's child slot to one AHCI controller: it builds the controller in
 * the device extension, gives its ports command memory, and passes requests, interrupts, resets
 * and control calls on to the controller or a port. AhciHwStorFindAdapter must succeed first,
 * since the other entries cast the extension straight to the controller. AhciHwStorInitialize then
 * leads to the passive step, which prepares the DPCs and starts enumeration. A request goes
 * through AhciHwStorBuildIo, then AhciHwStorStartIo, with SrbStatus telling whether it is still
 * open. The crash-dump instance takes its own branches: its own memory region, the interrupt lock,
 * and interrupts served without DPCs.
 */
#include "ahci/AhciMiniport.h"

#include <new>
#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/AhciControllerIoctl.h"
#include "ahci/devices/EndDevice.h"
#include "nt/kernel.h"
#include "nt/powersetting.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/OsServices.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapPort.h"

namespace {

// Passed with each trace call here beside a message number (1 to 10); a new message needs a number
// not yet used.
constexpr GUID kTraceGuid = {0x3b9d4c27, 0x61e0, 0x4a5b, {0x8f, 0x02, 0xd7, 0x1e, 0x49, 0xa6, 0x3c, 0x81}};

constexpr ULONG kMaximumTransferLength = 0x20000;
constexpr ULONG kPhysicalBreaks = 52;
// These larger limits stand in the configuration only while commandMemory asks for the shared
// extension; the child's own are the two above.
constexpr ULONG kSharedMaximumTransferLength = 0x200000;
constexpr ULONG kSharedPhysicalBreaks = 513;
// The shared extension is sized as this many times the need of whichever child asks first. A later
// child with a larger need uses up more of it, so the bytes left decide, not a count of children.
constexpr ULONG kSharedPieces = 16;
constexpr ULONG kIoControlHeaderBytes = sizeof(SRB_IO_CONTROL);
// One of these PxCMD bits being set is enough to make a port external.
constexpr ULONG kPortInternalMask = ahcireg::kCmdHpcp | ahcireg::kCmdMpsp | ahcireg::kCmdEsp;
constexpr ULONG kFeatureStopUnitDuringPowerDown = 0x2;

// Valid only once AhciHwStorFindAdapter has constructed the controller at the start of this
// extension.
AhciController* controllerOf(PVOID extension) { return static_cast<AhciController*>(extension); }

// Reads leading decimal digits and stops at the first other character: "12ab" gives 12, while
// null, an empty string or "ab" gives 0.
ULONG parseControllerNumber(const char* text) {
    ULONG value = 0;
    for (const char* c = text; c != nullptr && *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
    return value;
}

// The mapped BAR the child's configuration points at: the last listed range
// with a non-zero start, looked up among the slot's two mapped BARs.
volatile UCHAR* findHbaBase(ChildSlot* slot, const PORT_CONFIGURATION_INFORMATION* config) {
    if (slot == nullptr || config->AccessRanges == nullptr) return nullptr;
    const auto* ranges = static_cast<const ACCESS_RANGE*>(config->AccessRanges);
    // Counts down, so the last range is tried first, and an empty list skips the loop.
    for (ULONG i = config->NumberOfAccessRanges; i-- > 0;) {
        LONGLONG start = ranges[i].RangeStart.QuadPart;
        if (start == 0) continue;
        if (start == slot->registerRange.RangeStart.QuadPart) {
            return static_cast<volatile UCHAR*>(slot->registerMapping);
        }
        if (start == slot->msixTableRange.RangeStart.QuadPart) {
            return static_cast<volatile UCHAR*>(slot->msixTableMapping);
        }
        // The first non-zero start met from the end decides alone. With starts {A, B, 0}, B is
        // compared with the slot's two ranges and A is never looked at.
        return nullptr;
    }
    return nullptr;
}

// Must run before commandMemory, which saves the transfer limits set here and puts them back after
// its allocation.
void setPortConfiguration(PORT_CONFIGURATION_INFORMATION* config, LONG osLevel) {
    config->MaximumTransferLength = kMaximumTransferLength;
    config->NumberOfPhysicalBreaks = kPhysicalBreaks;
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = static_cast<UCHAR>(AhciController::kMaxPorts);
    config->MaximumNumberOfLogicalUnits = 1;
    if (osLevel > 2) config->FeatureSupport |= kFeatureStopUnitDuringPowerDown;
    config->CachesData = FALSE_B;
    // A mask of 1 asks for buffers on even addresses, as AHCI's data base addresses need.
    config->AlignmentMask = 1;
    config->ResetTargetSupported = TRUE_B;
    config->ScatterGather = TRUE_B;
    config->WmiDataProvider = FALSE_B;
    config->SynchronizationModel = 1;
    // 0x80 is the port driver's statement that the system can do 64-bit DMA; answering 1 accepts
    // it. With another value the field stays as it was.
    if (config->Dma64BitAddresses == 0x80) config->Dma64BitAddresses = 1;
    // Must stay the size of AhciSrbExtension, because AhciHwStorBuildIo clears that many bytes in
    // every request's extension.
    config->SrbExtensionSize = sizeof(AhciSrbExtension);
    // Length tells how much of the structure the caller has; the length checks keep the later
    // fields from being written past the end of a shorter one.
    if (config->Length >= 160) {
        config->HwMSInterruptRoutine = reinterpret_cast<PVOID>(&AhciHwStorMessageInterrupt);
    }
    if (config->Length > 163) config->InterruptSynchronizationMode = 2;
}

// The command memory of one controller: the dump region in the crash-dump
// instance, else this slot's share of the uncached extension that every child
// of the remapping controller carves from.
UCHAR* commandMemory(PVOID extension, ChildSlot* slot, PlatformContext* context,
                     PORT_CONFIGURATION_INFORMATION* config, ULONG wholeBytes, ULONG64* physical) {
    // The dump region is used whole and nothing is recorded in the slot. A region shorter than
    // wholeBytes is refused here, which fails the adapter.
    if (isCrashdumpMode()) {
        if (config->DumpRegion.VirtualBase == nullptr || config->DumpRegion.Length < wholeBytes) return nullptr;
        *physical = static_cast<ULONG64>(config->DumpRegion.PhysicalBase.QuadPart);
        return config->DumpRegion.VirtualBase;
    }
    if (slot == nullptr) return nullptr;
    // A slot keeps its share once it has one, so finding the adapter again on the same slot reuses
    // that memory instead of taking another share.
    if (slot->uncachedMemory == nullptr) {
        auto* bus = static_cast<RemapPort*>(remapPortExtensionOf(extension));
        if (bus == nullptr) return nullptr;
        // The first child to get here allocates for all of them; later ones find the cursor set
        // and only carve.
        if (bus->uncachedCursor == nullptr) {
            ULONG savedLength = config->MaximumTransferLength;
            ULONG savedBreaks = config->NumberOfPhysicalBreaks;
            config->MaximumTransferLength = kSharedMaximumTransferLength;
            config->NumberOfPhysicalBreaks = kSharedPhysicalBreaks;
            PORT_CONFIGURATION_INFORMATION* busConfig = bus->storPortConfig != nullptr ? bus->storPortConfig : config;
            auto* base = static_cast<UCHAR*>(
                StorPortGetUncachedExtension(context->firstUserExtension(), busConfig, kSharedPieces * wholeBytes));
            // Restored before the result is checked, so the child's own limits are back on the
            // failing path too.
            config->MaximumTransferLength = savedLength;
            config->NumberOfPhysicalBreaks = savedBreaks;
            // The cursor is still null here, so the next child tries the allocation again.
            if (base == nullptr) return nullptr;
            bus->uncachedCursor = base;
            bus->uncachedBytesLeft = kSharedPieces * wholeBytes;
        }
        // Shares are handed out in order and not given back here. With equal needs of W bytes the
        // first slot gets offset 0, the second offset W, and 14 W are left after both; a child
        // that no longer fits gets null.
        if (bus->uncachedBytesLeft < wholeBytes) return nullptr;
        slot->uncachedMemory = bus->uncachedCursor;
        bus->uncachedCursor += wholeBytes;
        bus->uncachedBytesLeft -= wholeBytes;
    }
    *physical = static_cast<ULONG64>(MmGetPhysicalAddress(slot->uncachedMemory).QuadPart);
    return static_cast<UCHAR*>(slot->uncachedMemory);
}

// A request without an extension cannot carry the flag and counts as the bus's own.
// AhciHwStorBuildIo clears the extension, so for requests passing through it the flag counts only
// if set afterwards.
bool completionHandledElsewhere(SCSI_REQUEST_BLOCK* srb) {
    auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
    return ext != nullptr && (ext->flags & AhciSrbInternal) != 0;
}

void completeToBus(PVOID extension, SCSI_REQUEST_BLOCK* srb) {
    if (!completionHandledElsewhere(srb)) ChildPortNotification(RequestComplete, extension, srb);
}

}  // namespace

// Derives the sizes from the capability register alone, so it needs no controller.
// AhciHwStorFindAdapter carves with the same layout, and the two must agree on pieceBytes.
AhciMemoryRequirement ahciMemoryRequirement(ULONG cap) {
    AhciCommandMemoryLayout layout = AhciCommandMemoryLayout::forCapabilities(cap);
    AhciMemoryRequirement r{};
    // CAP.NP is zero-based: a field of 5 means 6 ports.
    r.portCount = (cap & ahcireg::kCapNpMask) + 1;
    if (r.portCount > AhciController::kMaxPorts) r.portCount = AhciController::kMaxPorts;
    r.slots = layout.slots;
    r.pieceBytes = layout.pieceBytes;
    r.wholeBytes = layout.wholeBytes(r.portCount);
    return r;
}

// Acquires the context, finds the registers, constructs the controller, then sets up memory and
// ports, and enables interrupts last. Each later failure undoes what came before it: the context
// is released, and the controller is destroyed first once it exists.
ULONG AhciHwStorFindAdapter(PVOID extension, PVOID, PVOID, char* argumentString,
                            PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    if (config == nullptr) return SP_RETURN_ERROR;
    PlatformContext* context = PlatformContext::acquire(extension, config, "AhciController");
    if (context == nullptr) return SP_RETURN_ERROR;
    ULONG number = parseControllerNumber(argumentString);
    bool dump = isCrashdumpMode();

    // A small record passed from the normal instance to the crash-dump one. Byte 1 says whether
    // the PCI class is a SATA controller's; byte 0 is the port restriction applied below, where
    // zero means none. A slot under 8 bytes is ignored.
    UCHAR* dumpRecord = nullptr;
    if (context->osLevel >= 3) {
        ULONG size = 0;
        dumpRecord = PlatformContext::getUserDumpSlot(context, extension, &size);
        if (size < 8) dumpRecord = nullptr;
        // Only the normal instance writes the record; the dump instance must find it as it was
        // left.
        if (dumpRecord != nullptr && !dump) {
            dumpRecord[0] = 0;
            dumpRecord[1] = context->pciConfig[0x0B] == 0x01 && context->pciConfig[0x0A] == 0x06 ? 1 : 0;
        }
    }

    ChildSlot* slot = childSlotOf(extension);
    volatile UCHAR* abar = findHbaBase(slot, config);
    if (abar == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "AhciHwStorFindAdapter: no HBA register range");
        PlatformContext::release(extension);
        return SP_RETURN_ERROR;
    }

    // Constructed in the extension's own memory, which this code does not own, so the failure path
    // calls the destructor directly and never deletes.
    auto* controller = new (extension) AhciController(abar, context, number);
    setPortConfiguration(config, context->osLevel);
    if (dump && dumpRecord != nullptr && dumpRecord[1] == 1 && dumpRecord[0] != 0) {
        controller->restrictPorts(dumpRecord[0]);
    }

    AhciMemoryRequirement need = ahciMemoryRequirement(controller->capabilities());
    // The same figure commandMemory demands of the dump region's length.
    config->RequestedDumpBufferSize = need.wholeBytes;
    ULONG64 physical = 0;
    UCHAR* memory = commandMemory(extension, slot, context, config, need.wholeBytes, &physical);
    if (memory == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "AhciHwStorFindAdapter: no command memory");
        controller->~AhciController();
        PlatformContext::release(extension);
        return SP_RETURN_ERROR;
    }
    // Both bases move by the same amount, so every area keeps its virtual and
    // physical addresses at the same offsets.
    ULONG64 shift = ((physical + 1023) & ~1023ull) - physical;
    // Rounds the physical base up to the 1 KB boundary a command list needs: 0x1100 becomes
    // 0x1400, a shift of 0x300. Up to 1023 bytes are lost this way, so wholeBytes must exceed
    // portCount times pieceBytes by at least that much.
    memory += shift;
    physical += shift;
    memset(memory, 0, static_cast<size_t>(need.portCount) * need.pieceBytes);

    AhciCommandMemoryLayout layout = AhciCommandMemoryLayout::forCapabilities(controller->capabilities());
    // Counts pieces in use, not port numbers: if ports 0, 2 and 5 are implemented and set up, they
    // get pieces 0, 1 and 2. The implemented ports must therefore not outnumber portCount.
    ULONG done = 0;
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        AhciPort* port = controller->port(n);
        UCHAR portNumber = static_cast<UCHAR>(n);
        // Ports without hardware are still initialized, with empty memory, because later loops
        // such as the DPC preparation touch every port object.
        if (!controller->portImplemented(n)) {
            port->initialize(portNumber, controller->portBinding(n), AhciPortMemory{});
            continue;
        }
        AhciPortMemory areas = AhciPortMemory::carve(memory + static_cast<ULONG64>(done) * layout.pieceBytes,
                                                     physical + static_cast<ULONG64>(done) * layout.pieceBytes, layout);
        port->initialize(portNumber, controller->portBinding(n), areas);
        if (!port->channelSetup()) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 3, "AhciHwStorFindAdapter: port %u set-up failed", n);
            // The piece is not counted as used, so the next implemented port carves the same one.
            continue;
        }
        port->setInternal((port->read(ahcireg::PxCMD) & kPortInternalMask) == 0);
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "AhciHwStorFindAdapter: port %u ready (%s)", n,
                  port->isInternal() ? "internal" : "external");
        ++done;
    }
    // The controller-wide enable comes only after every port has been given its memory; reading
    // first keeps the other GHC bits.
    if (controller->implementedPorts() != 0) {
        controller->writeRegister(ahcireg::GHC, controller->readRegister(ahcireg::GHC) | ahcireg::kGhcIe);
    }
    // Reported even when no port could be set up; a failed port does not fail the adapter.
    return SP_RETURN_FOUND;
}

// The crash-dump instance runs the passive step at once. Otherwise only its address is left in the
// child's slot, to be called later, so no enumeration has started when this returns.
BOOLEAN AhciHwStorInitialize(PVOID extension) {
    AhciController* controller = controllerOf(extension);
    if (controller->registerBase() == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 5, "AhciHwStorInitialize: no HBA");
        return FALSE_B;
    }
    controller->countInterruptMessages();
    if (isCrashdumpMode()) return AhciHwStorPassiveInitialize(extension);
    ChildSlot* slot = childSlotOf(extension);
    if (slot != nullptr) slot->passiveInitialize = &AhciHwStorPassiveInitialize;
    return TRUE_B;
}

BOOLEAN AhciHwStorPassiveInitialize(PVOID extension) {
    AhciController* controller = controllerOf(extension);
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        // Done for all ports before any enumeration starts, since the interrupt handler queues
        // these DPCs.
        controller->port(n)->prepareDpc(&AhciPortDpcRoutine, extension);
    }
    PlatformContext* context = controller->platform();
    // The deferred-start list is used only in normal mode and with exactly 2 or 3 entries. The
    // marks must be set before the enumeration loop, which passes marked ports over.
    if (context != nullptr && context->deferredStart.present != 0 &&
        (context->deferredStart.entryCount == 2 || context->deferredStart.entryCount == 3) &&
        operatingMode() == OperatingMode::Normal) {
        for (ULONG i = 0; i < context->deferredStart.entryCount; ++i) {
            const DeferredStartEntry& e = context->deferredStart.entries[i];
            // The range check keeps a bad entry from indexing past the ports.
            if (e.port == 255 || e.kind == 1 || e.port >= AhciController::kMaxPorts) continue;
            controller->port(e.port)->setDeferredStart(true);
        }
    }
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        AhciPort* port = controller->port(n);
        if (!controller->portImplemented(n) || port->deferredStart()) continue;
        if (port->steps() != nullptr) port->steps()->startEnumeration(true, true);
    }
    controller->registerPoFx();
    return TRUE_B;
}

BOOLEAN AhciHwStorBuildIo(PVOID extension, SCSI_REQUEST_BLOCK* srb) {
    AhciController* controller = controllerOf(extension);
    // Pending serves as the "not settled" mark: whatever finishes or refuses the request while it
    // is built changes SrbStatus, and the check at the end relies on that.
    srb->SrbStatus = SRB_STATUS_PENDING;
    auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
    if (ext == nullptr) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        // Without an extension there is no internal flag to consult, so the bus is told directly.
        ChildPortNotification(RequestComplete, extension, srb);
        return FALSE_B;
    }
    // Clears what an earlier request may have left here; flags set before this point are lost.
    memset(static_cast<void*>(ext), 0, sizeof *ext);
    if ((srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0) ext->flags |= AhciSrbDataIn;
    if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0) ext->flags |= AhciSrbDataOut;
    ext->controller = controller;

    if (srb->Function == SRB_FUNCTION_IO_CONTROL) {
        // The checks run in a needed order: null first, then the transfer length, and only then
        // HeaderLength, so a buffer too short for a header is refused without its header being
        // read.
        const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
        if (header == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
        } else if (srb->DataTransferLength < kIoControlHeaderBytes || header->HeaderLength != kIoControlHeaderBytes) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        } else {
            ahciControllerIoctlBuild(controller, srb);
        }
    } else {
        controller->buildIo(srb);
    }

    // TRUE sends the request on to AhciHwStorStartIo; a settled one is completed here and must not
    // be started.
    if (srb->SrbStatus == SRB_STATUS_PENDING) {
        ext->flags |= AhciSrbBuilt;
        return TRUE_B;
    }
    completeToBus(extension, srb);
    return FALSE_B;
}

// Runs the request under the start-I/O lock, or under the interrupt lock in the crash-dump
// instance. The result is read from SrbStatus: a pending request is completed later, others are
// completed here, except one kept for an unpowered drive.
BOOLEAN AhciHwStorStartIo(PVOID extension, SCSI_REQUEST_BLOCK* srb) {
    AhciController* controller = controllerOf(extension);
    bool dump = isCrashdumpMode();
    // The request was already settled while being built, so there is nothing to start.
    if (dump && srb->SrbStatus != SRB_STATUS_PENDING) return TRUE_B;
    STOR_LOCK_HANDLE interruptLock{};
    KLOCK_QUEUE_HANDLE startIoHandle;
    // A local copy whose address stands for the lock's owner, so the release after a removal does
    // not reach into the destroyed controller.
    void* const owner = extension;
    if (dump) {
        getOsServices()->acquireSpinLock(&owner, InterruptLock, nullptr, &interruptLock);
    } else {
        controller->startIoSpinLock()->acquire(&startIoHandle);
    }

    // Tested before anything else because removal needs its own way out: the code below still uses
    // the controller after the request has run.
    if (AhciController::isAdapterRemoval(srb)) {
        bool completeNow = controller->startRemoval(srb);
        // In the crash-dump instance the removal has already run and the controller is gone.
        if (dump) {
            getOsServices()->releaseSpinLock(&owner, &interruptLock);
        } else {
            controller->startIoSpinLock()->release(&startIoHandle);
        }
        // Runs after the lock is released, and only when startRemoval says the request is
        // finished.
        if (completeNow) completeToBus(extension, srb);
        return TRUE_B;
    }

    if (srb->Function == SRB_FUNCTION_IO_CONTROL) {
        ahciControllerIoctlStart(controller, srb);
    } else {
        controller->startIo(srb);
    }

    // Still under the lock, so a DPC or timer that takes it cannot change the port between the
    // start and this check.
    UCHAR status = srb->SrbStatus;
    // The target is range-checked before it selects a port, and the device checked for null before
    // its kind is read. For other devices, or none, a not-powered status goes to the branch below
    // and the request is completed with it.
    if (status == SRB_STATUS_NOT_POWERED && srb->TargetId < AhciController::kMaxPorts &&
        controller->port(srb->TargetId)->attachedDevice() != nullptr &&
        controller->port(srb->TargetId)->attachedDevice()->deviceKind() == EndDeviceKind::ZeroPowerOptical) {
        // The drive starts it again once it is powered.
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "AhciHwStorStartIo: request held for port %u",
                  srb->TargetId);
    } else if (status != SRB_STATUS_PENDING) {
        if (status != SRB_STATUS_SUCCESS) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "AhciHwStorStartIo: function 0x%x status 0x%x",
                      srb->Function, status);
        }
        completeToBus(extension, srb);
    }

    if (dump) {
        getOsServices()->releaseSpinLock(&owner, &interruptLock);
    } else {
        controller->startIoSpinLock()->release(&startIoHandle);
    }
    return TRUE_B;
}

BOOLEAN AhciHwStorInterrupt(PVOID extension) { return AhciHwStorMessageInterrupt(extension, 0); }

// Masks and acknowledges each interrupting port and leaves the work to serviceInterrupt. The
// message number is not used: IS tells which ports are pending, so a line interrupt can share this
// path.
BOOLEAN AhciHwStorMessageInterrupt(PVOID extension, ULONG) {
    AhciController* controller = controllerOf(extension);
    ULONG pending = controller->readRegister(ahcireg::IS) & controller->implementedPorts();
    // No implemented port is pending, so the interrupt is not claimed and another device sharing
    // the line can have it.
    if (pending == 0) return FALSE_B;
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        if ((pending >> n & 1) == 0) continue;
        AhciPort* port = controller->port(n);
        // Must come before the IS write: while PxIS and PxIE still share a set bit, the HBA would
        // raise the port's IS bit again. The old mask is not restored here, so the port stays
        // quiet until its service enables it.
        port->write(ahcireg::PxIE, 0);
        // IS bits clear when written as 1, so writing just this port's bit leaves the others
        // pending. With IS at 5, ports 0 and 2 are acknowledged by writes of 1 and 4.
        controller->writeRegister(ahcireg::IS, 1u << n);
        if (isCrashdumpMode()) {
            port->serviceInterrupt(false);
        } else {
            port->queueDpc();
        }
    }
    return TRUE_B;
}

// The port comes in as the first system argument, so queueDpc must pass it there; the deferred
// context is not read.
void AhciPortDpcRoutine(KDPC*, PVOID, PVOID port, PVOID) { static_cast<AhciPort*>(port)->serviceInterrupt(true); }

// Starts a new enumeration on each settled port and returns without waiting for the runs to end,
// so TRUE means started, not finished. The bus number is ignored, as one bus is reported.
BOOLEAN AhciHwStorResetBus(PVOID extension, ULONG) {
    AhciController* controller = controllerOf(extension);
    // The runs change port state beside the DPCs and timers of the other
    // processors: they hold the start-I/O lock as those do. Held, the lock
    // keeps the processor at DISPATCH_LEVEL, so the runs wait on their timers
    // (a COMRESET and a disk's spin-up take far longer than a stall may);
    // the units stay paused until each run ends. The crash-dump instance
    // busy-polls whatever it is asked.
    QueuedSpinLockGuard guard(controller->startIoSpinLock());
    for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) {
        if (!controller->portImplemented(n)) continue;
        AhciPort* port = controller->port(n);
        AhciPortMode mode = port->mode();
        // A port in some other mode is left alone, so a second run is not started on top of one
        // still under way.
        bool settled = mode == AhciPortMode::Uninitialized || mode == AhciPortMode::Ready ||
                       mode == AhciPortMode::NoDeviceFound || mode == AhciPortMode::Failed;
        if (settled && port->steps() != nullptr) port->steps()->startEnumeration(false, true);
    }
    return TRUE_B;
}

SCSI_ADAPTER_CONTROL_STATUS AhciHwStorAdapterControl(PVOID extension, SCSI_ADAPTER_CONTROL_TYPE controlType,
                                                     PVOID parameters) {
    AhciController* controller = controllerOf(extension);
    switch (controlType) {
    case ScsiQuerySupportedControlTypes: {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        if (list == nullptr) return ScsiAdapterControlUnsuccessful;
        // MaxControlType is the length of the caller's array; nothing at or beyond it may be
        // written.
        for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = FALSE_B;
        // These are the numbers of the control types with a case in this switch; a new case needs
        // its number here as well. With a MaxControlType of 5, types 0, 1, 2 and 4 are marked and
        // 5 and 12 are left out.
        for (ULONG type : {0u, 1u, 2u, 4u, 5u, 12u}) {
            if (type < list->MaxControlType) list->SupportedTypeList[type] = TRUE_B;
        }
        return ScsiAdapterControlSuccess;
    }
    // Accepted without any work on the hardware.
    case ScsiStopAdapter:
    case ScsiSetRunningConfig:
    case ScsiPowerSettingNotification:
        return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
        // Sets only the controller-wide interrupt enable again; ports are not enumerated from
        // here.
        if (controller->implementedPorts() != 0) {
            controller->writeRegister(ahcireg::GHC, controller->readRegister(ahcireg::GHC) | ahcireg::kGhcIe);
        }
        return ScsiAdapterControlSuccess;
    case ScsiAdapterSystemPowerHints: {
        const auto* hints = static_cast<const STOR_SYSTEM_POWER_HINTS*>(parameters);
        // Missing hints change nothing, yet the call still succeeds.
        if (hints != nullptr) controller->connectedStandbyNotify(hints->SystemPower);
        return ScsiAdapterControlSuccess;
    }
    default:
        traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 8, "AhciHwStorAdapterControl: type %d not handled",
                  static_cast<int>(controlType));
        return ScsiAdapterControlSuccess;
    }
}

// Answers the query for supported types itself and hands other types to the request layer of the
// port named by the address.
SCSI_UNIT_CONTROL_STATUS AhciHwStorUnitControl(PVOID extension, SCSI_UNIT_CONTROL_TYPE controlType,
                                               PVOID parameters) {
    AhciController* controller = controllerOf(extension);
    if (controlType == ScsiQuerySupportedUnitControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        if (list == nullptr) return ScsiUnitControlUnsuccessful;
        // Without a platform context the level counts as 0, so only the four basic types are
        // offered.
        LONG level = controller->platform() != nullptr ? controller->platform()->osLevel : 0;
        // Skips types beyond the caller's array, so a shorter list simply gets fewer entries.
        auto offer = [list](ULONG type) {
            if (type < list->MaxControlType) list->SupportedTypeList[type] = TRUE_B;
        };
        offer(ScsiQuerySupportedUnitControlTypes);
        offer(ScsiUnitUsage);
        offer(ScsiUnitPower);
        offer(ScsiUnitRichDescription);
        if (level > 2) {
            offer(ScsiUnitPoFxPowerInfo);
            offer(ScsiUnitPoFxPowerRequired);
            offer(ScsiUnitPoFxPowerSetFState);
        }
        if (level > 5) offer(ScsiUnitQueryBusType);
        return ScsiUnitControlSuccess;
    }
    STOR_ADDRESS* address = getUnitControlAddress(controlType, parameters);
    // The cast below is valid only for this address type, so the check must come first.
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 9, "AhciHwStorUnitControl: type %d without an address",
                  static_cast<int>(controlType));
        return ScsiUnitControlUnsuccessful;
    }
    UCHAR target = reinterpret_cast<STOR_ADDRESS_BTL8*>(address)->Target;
    // The target comes from the caller and is checked against the port count before it is used as
    // an index.
    AhciPortRequests* layer =
        target < AhciController::kMaxPorts ? controller->port(target)->requests() : nullptr;
    if (layer == nullptr) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 10, "AhciHwStorUnitControl: type %d for port %u refused",
                  static_cast<int>(controlType), target);
        return ScsiUnitControlUnsuccessful;
    }
    return static_cast<SCSI_UNIT_CONTROL_STATUS>(layer->unitControl(controlType, parameters));
}

// The table is positional, so its order must match ChildMiniportEntries. The controller's size is
// given because AhciHwStorFindAdapter builds the object inside the extension, which must be at
// least that large. Being static, the table stays valid after the return.
const ChildMiniportEntries* ahciMiniportEntries() {
    static const ChildMiniportEntries entries = {
        &AhciHwStorInitialize,
        &AhciHwStorStartIo,
        &AhciHwStorInterrupt,
        &AhciHwStorFindAdapter,
        &AhciHwStorResetBus,
        &AhciHwStorAdapterControl,
        &AhciHwStorBuildIo,
        &AhciHwStorUnitControl,
        static_cast<ULONG>(sizeof(AhciController)),
        static_cast<ULONG>(sizeof(AhciController)),
        static_cast<ULONG>(sizeof(AhciSrbExtension)),
    };
    return &entries;
}
