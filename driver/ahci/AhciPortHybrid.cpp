// The port's services to a hybrid disk: the internal slot for its logs and
// its hint reset, the hint window, the platform's switches, registry and
// classifiers, and the build and start paths for its log refresh; and the
// port engine's step before a hybrid disk's command takes its slot.
#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/AhciPortRequests.h"
#include "ahci/AhciRegistry.h"
#include "platform/IoClassifier.h"
#include "platform/OsServices.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x0c6d9e42, 0x57a1, 0x4e3b, {0x8f, 0x14, 0xa2, 0x39, 0x6b, 0xd0, 0x71, 0xc5}};


bool isReadOrWrite(UCHAR op) {
    switch (op) {
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x88: case 0x8A: case 0xA8: case 0xAA:
            return true;
        default:
            return false;
    }
}
}  // namespace

// ---------------------------------------------------------------- the controller as host

FeatureTable* AhciControllerPortHost::featureTable() {
    return controller->platform() != nullptr ? &controller->platform()->featureTable : nullptr;
}

bool AhciControllerPortHost::writeRegistryDword(const char* name, ULONG value) {
    if (controller->platform() == nullptr || dumpInstance()) return false;
    return controller->platform()->registry.writeDword(name, value);
}

IoClassifier* AhciControllerPortHost::buildClassifier() {
    PlatformContext* context = controller->platform();
    if (context == nullptr) return nullptr;
    const IoClassifierFactory& factory = context->ioClassifierFactory;
    if (factory.bytes == 0 || factory.construct == nullptr) return nullptr;
    void* block = allocatePool(&context->poolOwner, factory.bytes, IoClassifier::kPoolTag);
    if (block == nullptr) return nullptr;
    IoClassifier* classifier = factory.construct(block, context);
    if (classifier == nullptr) freePool(&context->poolOwner, block);
    return classifier;
}

void AhciControllerPortHost::destroyClassifier(IoClassifier* classifier) {
    if (classifier == nullptr) return;
    // The engine builds the classifier at the start of the owner's block.
    classifier->~IoClassifier();
    if (controller->platform() != nullptr) freePool(&controller->platform()->poolOwner, classifier);
}

// ---------------------------------------------------------------- the port's services to the disk

bool AhciPortRequestLayer::internalSlotFree() const {
    // Slot 0 doubles as a request slot: with anything slotted or ringed the
    // internal command would overwrite a request's command. While the port
    // holds its requests back for the device's own commands, the ringed ones
    // stay where they are.
    const ULONG ringed = internalWatched && port->issueIsHeld() ? port->ringCount() : 0;
    return port->outstandingCount() == ringed;
}

bool AhciPortRequestLayer::startLogRead(UCHAR log) { return port->sendReadLogExt(log, 0); }

bool AhciPortRequestLayer::watchInternalCommand() {
    const AhciPortMode mode = port->mode();
    // A run of the state machine waits for the device before its next step.
    if (mode == AhciPortMode::Enumerating || mode == AhciPortMode::FatalErrorRecovery) return true;
    if (internalCommandTimer.list == nullptr) return false;
    // The device's next command, sent from the timer's own look, is watched on.
    if (internalWatched) return true;
    internalWatched = true;
    internalWatchSince = getOsServices()->queryTime(nullptr);
    port->holdIssue();
    internalCommandTimer.start(kInternalCommandPollMs);
    return true;
}

LONG AhciPortRequestLayer::lookAtInternalCommand() {
    ULONG status = 0;
    const LONG result = port->pollInternalCommandTimed(&status, 0);
    if (result == -1) return InternalCommandRunning;
    if (result == 0) return InternalCommandDone;
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciPort: internal command failed on port %u (0x%x)",
              port->number(), status);
    return InternalCommandFailed;
}

void AhciPortRequestLayer::onInternalCommandPoll() {
    AhciOptionalLock guard(requestLock());
    if (!internalWatched) return;
    EndDevice* device = current;
    if (device != nullptr && device->advanceInternalCommands()) {
        const LONG64 waited = getOsServices()->queryTime(nullptr) - internalWatchSince;
        if (waited < static_cast<LONG64>(kInternalCommandLimitMs) * 10000) {
            internalCommandTimer.start(kInternalCommandPollMs);
            return;
        }
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciPort: internal command timed out on port %u",
                  port->number());
        device->abandonInternalCommands();
        internalWatched = false;
        // What waited goes into the slots before the reset, which keeps slotted
        // requests for after it.
        port->releaseIssue();
        if (port->steps() != nullptr) port->steps()->startEnumeration(false, true);
        return;
    }
    internalWatched = false;
    // What came meanwhile goes now, in its order.
    port->releaseIssue();
}

bool AhciPortRequestLayer::recordHintResetDone() { return host->writeRegistryDword("HybridHintReset", 1); }

bool AhciPortRequestLayer::startOwnRequest(SCSI_REQUEST_BLOCK* srb) {
    srb->SrbStatus = SRB_STATUS_PENDING;
    buildIo(srb);
    if (srb->SrbStatus != SRB_STATUS_PENDING) return false;
    AhciOptionalLock guard(requestLock());
    startIo(srb);
    return srb->SrbStatus == SRB_STATUS_PENDING;
}

// Raised, the disk's answer (up to the slot's 31 s) is not stalled for: the
// command goes before the request takes a slot and a timer watches it.
bool AhciPortRequestLayer::pacesHybridIdle() const {
    return !host->dumpInstance() && hybridIdleTimer.list != nullptr && KeGetCurrentIrql() >= DISPATCH_LEVEL;
}

bool AhciPortRequestLayer::ownCommandGoesFirst(bool portIdle) {
    HybridAtaDevice* hybrid = hybridDevice();
    if (hybrid == nullptr || current != hybrid || !portIdle || !hybridHintState.idleNeeded() || !pacesHybridIdle()) {
        return false;
    }
    // The window ended: the disk settles what it cached before it takes more.
    if (!port->sendIdleImmediate(false)) {
        hybridHintState.clearIdleNeeded();
        return false;
    }
    hybridIdleDeadline = getOsServices()->queryTime(nullptr) + static_cast<LONG64>(kHybridIdleLimitMs) * 10000;
    // A disk that answers within microseconds costs the request no timer round.
    for (ULONG lookedUs = 0;; lookedUs += kHybridIdleLookStepUs) {
        if (hybridIdleEnded(false)) return false;
        if (lookedUs >= kHybridIdleLookUs) break;
        KeStallExecutionProcessor(kHybridIdleLookStepUs);
    }
    port->holdIssue();
    hybridIdleTimer.start(kHybridIdlePollMs);
    return true;
}

bool AhciPortRequestLayer::hybridIdleEnded(bool late) {
    if (hybridIdleDeadline == 0) return true;
    ULONG status = 0;
    const LONG result = port->pollInternalCommandTimed(&status, 0);
    if (result == -1 && !late) return false;
    if (result != 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "AhciPort: hybrid IDLE IMMEDIATE failed on port %u (0x%x)",
                  port->number(), status);
    }
    hybridIdleDeadline = 0;
    hybridHintState.clearIdleNeeded();
    return true;
}

void AhciPortRequestLayer::onHybridIdlePoll() {
    AhciOptionalLock guard(requestLock());
    if (hybridIdleDeadline == 0) return;
    const bool late = getOsServices()->queryTime(nullptr) >= hybridIdleDeadline;
    if (!hybridIdleEnded(late)) {
        hybridIdleTimer.start(kHybridIdlePollMs);
        return;
    }
    // What came meanwhile goes now, in its order.
    port->releaseIssue();
}

void AhciPortRequestLayer::prepareSlot(SCSI_REQUEST_BLOCK* srb, bool portIdle) {
    HybridAtaDevice* hybrid = hybridDevice();
    if (hybrid == nullptr || current != hybrid) return;
    // Raised, the idle goes before a request's slot is taken (ownCommandGoesFirst);
    // a request put back into its slot by recovery leaves it to the next one.
    if (portIdle && hybridHintState.idleNeeded() && !pacesHybridIdle()) {
        // The window ended: the disk settles what it cached before it takes more.
        ULONG status = 0;
        if (port->sendIdleImmediate(false) && port->pollInternalCommand(&status) != 0) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "AhciPort: hybrid IDLE IMMEDIATE failed on port %u (0x%x)",
                      port->number(), status);
        }
        hybridHintState.clearIdleNeeded();
    }
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && isReadOrWrite(srb->Cdb[0])) hybrid->applyHybridHint(srb);
}
