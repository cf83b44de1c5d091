/*
 * Runs a chain of commands in the port's internal slot and turns the result into caching hints.
 * updateDeviceProperties starts the chain, advanceInternalCommands ends one command and starts the
 * next, and decideHinting then settles hybridInfoFeature.desired, sometimes after a hint reset.
 * That flag gates the request side, where applyHybridHint writes a priority into the command FIS
 * from usableMax, nvmBlocks and freeBlocks, which the last parsed log set. The same method counts
 * traffic and arms a timer whose expiry sends the device's own log read, and refreshCompletion
 * hands that page to parseHybridLog. While the chain runs, desired is 0 and requests go out
 * unhinted.
 */
#include "ahci/devices/HybridAtaDevice.h"

#include <string.h>

#include "ahci/AhciRegistry.h"
#include "ahci/devices/EndDevicePort.h"
#include "platform/FeatureTable.h"
#include "platform/IoClassifier.h"
#include "nt/kernel.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x8e3c5a17, 0x2d94, 0x4b6e, {0xa0, 0x5f, 0x19, 0xc7, 0x62, 0xd8, 0x3e, 0x41}};

// The two bits above the mask are the queue-frozen and autosense-valid flags, which may accompany
// a status and must not take part in the comparison.
constexpr UCHAR kSrbStatusMask = 0x3F;
constexpr ULONG kBlockBytes = 512;
constexpr UCHAR kFeatureDisableSata = 0x90;
constexpr UCHAR kSataFeatureHybridInfo = 10;
constexpr UCHAR kStartStopUnit = 0x1B;
constexpr UCHAR kAtaPassThrough16 = 0x85;
constexpr UCHAR kAtaReadLogExt = 0x2F;
constexpr UCHAR kPassThroughPioIn = 4;
// T_DIR (to the host), BYT_BLOK (blocks), T_LENGTH in the count field.
constexpr UCHAR kPassThroughBlocksIn = 0x0D;
constexpr UCHAR kDeviceLba = 0x40;
constexpr ULONG kRefreshTimeoutSeconds = 30;
constexpr ULONG kAuxiliaryOffset = 16;
// Covers the valid bit and all four priority bits, so a hint already in the auxiliary field is
// removed whole before a new one goes in.
constexpr ULONG kAuxHintMask = HybridAtaDevice::kAuxHintValid | 0xFu << HybridAtaDevice::kAuxPriorityShift;
// A cache with less than a fifth of it free is kept for what matters more.
constexpr ULONG kLowFreeRoomPercent = 20;
// Where the device must wait for its own commands itself: 100 us looks, 80 ms in all.
constexpr ULONG kOwnCommandPollUs = 100;
constexpr ULONG kOwnCommandLimitUs = 80000;

// The Hybrid Information log's fields.
constexpr ULONG kLogDescriptorCount = 0;
// Byte offsets from the start of the log page. The descriptor offsets further down count from the
// start of one 16-byte descriptor.
constexpr ULONG kLogMaxPriority = 7;
constexpr ULONG kLogOptions = 10;
constexpr ULONG kLogNvmSize = 16;
constexpr ULONG kLogDescriptors = 64;
constexpr ULONG kDescriptorBytes = 16;
constexpr ULONG kDescriptorNvmFraction = 1;
constexpr ULONG kDescriptorMappingFraction = 2;

AhciSrbExtension* extensionOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<AhciSrbExtension*>(srb->SrbExtension); }

// WRITE(6), WRITE(10), WRITE(16) and WRITE(12), in that order.
bool isWrite(UCHAR op) { return op == 0x0A || op == 0x2A || op == 0x8A || op == 0xAA; }

ULONG64 le64(const UCHAR* p) {
    ULONG64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// part of whole in 255ths, without overflow for any whole.
ULONG64 fractionOf(ULONG64 whole, UCHAR part) {
    // The product can need eight bits more than 64, hence the wider type. 1000 blocks with part 51
    // give 1000 * 51 / 255 = 200; part 255 gives the whole back.
    return static_cast<ULONG64>(static_cast<unsigned __int128>(whole) * part / 255);
}

// m lowered by less, but not below 1, and without wrapping for a small m. With less 3, m = 6 gives
// 3 and m = 4 gives 1. For m = 0 it still answers 1, which priorityFromFlags turns into 0 at its
// end.
ULONG atLeastOne(ULONG m, ULONG less) { return m > less + 1 ? m - less : 1; }

// The directory holds a 16-bit little-endian page count per log address, and zero means the log is
// absent. Log 0x14 is looked up in bytes 40 and 41.
bool directoryLists(const UCHAR* directory, UCHAR log) {
    return (directory[2 * log] | directory[2 * log + 1] << 8) != 0;
}
}  // namespace

// With nvmBlocks at 0 the size test in decideHinting fails, so outside the crash-dump instance
// hinting cannot start before a hybrid log has been parsed. The timer gets no list in the
// crash-dump instance, where applyHybridHint does not start it either.
HybridAtaDevice::HybridAtaDevice(EndDevicePort* attachedTo, AtaDevicePort* portHost, HybridDevicePort* hybrid,
                                 ULONG deviceSignature)
    : AtaDevice(attachedTo, portHost, deviceSignature),
      hybridPort(hybrid),
      hybridLog{},
      queueLog{},
      hintResetDoneFlag(0),
      nvmBlocks(0),
      freeBlocks(0),
      classifier(nullptr),
      blocksSinceRefresh(0),
      refreshTimer(this, hybrid->dumpInstance() ? nullptr : hybrid->timerList()),
      refreshInProgress(0),
      refreshSrb{},
      refreshSense{},
      refreshExt{},
      usableMax(1),
      step(InternalStep::None),
      wantQueueLog(false),
      wantHybridLog(false),
      selfDriven(false) {}

// The classifier goes back to the port that built it. The timer's expiry reaches this object
// through a plain pointer, so a pending refresh must be cancelled before the object is gone.
HybridAtaDevice::~HybridAtaDevice() {
    if (classifier != nullptr) {
        hybridPort->destroyClassifier(classifier);
        classifier = nullptr;
    }
    refreshTimer.cancel();
}

// Only takes the classifier's registrations away. The object itself stays until the destructor, so
// the null checks elsewhere still find it.
void HybridAtaDevice::teardown() {
    if (classifier != nullptr) classifier->unregisterParts();
}

// ---------------------------------------------------------------- properties

void HybridAtaDevice::updateDeviceProperties() {
    AtaDevice::updateDeviceProperties();
    // IDENTIFY words 78 and 79 hold the supported and the enabled state of the same feature in the
    // same bit. desired stays 0 until finishDecision, so an early return or a refused decision
    // leaves hinting off.
    hybridInfoFeature.supported = identifyBit(78, 9);
    hybridInfoFeature.enabled = identifyBit(79, 9);
    hybridInfoFeature.desired = 0;
    // Reads already under way end with the decision, from the data they bring.
    if (step != InternalStep::None) return;
    // When the directory read cannot be sent, the decision is made at once from the sizes an
    // earlier log left. beginStep may also have been called from decideHinting for the reset, so
    // step is tested again before waiting.
    if (!beginStep(InternalStep::Directory)) decideHinting();
    if (step != InternalStep::None && selfDriven) waitOwnCommands();
}

// Nothing else can look at the commands (the crash-dump instance outside a run
// of the port's state machine): stalling is all that instance has. A command
// still running after that stays recorded, for the next run to end.
void HybridAtaDevice::waitOwnCommands() {
    // The limit covers the whole chain, not each command: 80000 / 100 allows 800 stalls in all.
    // The look comes before the stall, so a command that has already ended costs no wait.
    for (ULONG waited = 0; advanceInternalCommands(); waited += kOwnCommandPollUs) {
        if (waited >= kOwnCommandLimitUs) return;
        KeStallExecutionProcessor(kOwnCommandPollUs);
    }
}

// The log directory, the NCQ queue management log when the disk has it, and
// the hybrid log, one after the other through the internal slot, each awaited
// by whoever drives the device's commands. One that fails leaves what the
// previous read left; a failed directory ends the reads.
bool HybridAtaDevice::beginStep(InternalStep next) {
    if (!hybridPort->internalSlotFree()) return false;
    bool sent = false;
    switch (next) {
        case InternalStep::Directory: sent = hybridPort->startLogRead(kLogDirectory); break;
        case InternalStep::QueueManagement: sent = hybridPort->startLogRead(kLogNcqQueueManagement); break;
        case InternalStep::HybridInformation: sent = hybridPort->startLogRead(kLogHybridInformation); break;
        case InternalStep::HintReset:
            // The feature step enables the feature again, which clears what the
            // disk kept of earlier hints.
            sent = sendSetFeatures(kSataFeatureHybridInfo, kFeatureDisableSata);
            break;
        case InternalStep::None: break;
    }
    // step is changed only for a command that was really sent. After a refusal the caller can
    // therefore try the next read or go on to the decision.
    if (!sent) return false;
    step = next;
    // Set anew for each command, since whether the port can watch depends on whether one of its
    // runs is under way at that moment.
    selfDriven = !hybridPort->watchInternalCommand();
    return true;
}

// Returns true while a command is still running and false once the chain has ended. One call can
// end several commands, because a newly sent one is looked at straight away.
bool HybridAtaDevice::advanceInternalCommands() {
    while (step != InternalStep::None) {
        const LONG look = hybridPort->lookAtInternalCommand();
        if (look == HybridDevicePort::InternalCommandRunning) return true;
        const bool done = look == HybridDevicePort::InternalCommandDone;
        const InternalStep ended = step;
        // Cleared before the result is handled, because beginStep and decideHinting below may
        // record a new command here. The value they leave tells the loop whether to go on.
        step = InternalStep::None;
        // The reset is the last step of the chain and brings no data. hintResetEnded finishes the
        // decision itself, so decideHinting must not run a second time.
        if (ended == InternalStep::HintReset) {
            hintResetEnded(done);
            return false;
        }
        // The next read reuses the port's buffer.
        const UCHAR* page = done ? hybridPort->internalData() : nullptr;
        switch (ended) {
            case InternalStep::Directory:
                if (page == nullptr) break;
                // The queue management log needs both the IDENTIFY bit and a directory entry; the
                // hybrid log needs only its entry.
                wantQueueLog = identifyBit(77, 5) && directoryLists(page, kLogNcqQueueManagement);
                wantHybridLog = directoryLists(page, kLogHybridInformation);
                break;
            case InternalStep::QueueManagement:
                if (page != nullptr) memcpy(queueLog, page, sizeof queueLog);
                wantQueueLog = false;
                break;
            case InternalStep::HybridInformation:
                if (page != nullptr) parseHybridLog(page);
                wantHybridLog = false;
                break;
            default: break;
        }
        // Without a directory nothing is known about the other logs, so wishes from an earlier
        // pass are dropped too.
        if (ended == InternalStep::Directory && page == nullptr) {
            wantQueueLog = wantHybridLog = false;
        }
        bool issued = false;
        // Each wish is cleared before its command is tried, so a read that cannot be sent is
        // skipped and not retried. The hybrid log still gets its turn when the queue log was
        // refused.
        if (wantQueueLog) {
            wantQueueLog = false;
            issued = beginStep(InternalStep::QueueManagement);
        }
        if (!issued && wantHybridLog) {
            wantHybridLog = false;
            issued = beginStep(InternalStep::HybridInformation);
        }
        if (issued) continue;
        decideHinting();
        // decideHinting may have sent the hint reset. In that case step is set again and the loop
        // looks at that command next.
        if (step == InternalStep::None) return false;
    }
    return false;
}

// Drops the chain without a decision: desired keeps the 0 it got in updateDeviceProperties, and
// requests go without hints until the properties are updated again. With step back at None, that
// update can start a new chain.
void HybridAtaDevice::abandonInternalCommands() {
    if (step == InternalStep::None) return;
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "HybridAtaDevice: internal command %u abandoned on port %u",
              static_cast<ULONG>(step), port->portNumber());
    step = InternalStep::None;
    wantQueueLog = wantHybridLog = false;
}

void HybridAtaDevice::decideHinting() {
    const bool dump = hybridPort->dumpInstance();
    FeatureTable* table = hybridPort->featureTable();
    featureSwitch* hints = table != nullptr ? &table->switches[kSwitchHybridHints] : nullptr;
    const bool hintsSupported = hints != nullptr && hints->present != 0;
    // A crash-dump instance that finds the feature already enabled skips these tests, as it only
    // carries on with the state the disk is in. In the other cases one failed test ends the
    // decision with desired still 0.
    if (!dump || hybridInfoFeature.enabled == 0) {
        if (port->settings().hybridHintDisabled != 0 || nvmBlocks < kMinimumNvmBlocks || !hintsSupported) {
            propertiesSettled();
            return;
        }
    }
    if (hintsSupported && hints->allowed != 0) {
        hints->enabled = 1;
        table->noFeatureInUse = 0;
    }
    // The registry value alone is not enough to keep the reset from running twice: its write is
    // deferred, so hintResetDoneFlag remembers the reset for this object in the meantime.
    if (!dump && hintResetDoneFlag == 0 && port->settings().hybridHintReset == -1 && hybridPort->internalSlotFree()) {
        if (beginStep(InternalStep::HintReset)) return;
        // A reset that could not be sent counts as a failed one. Hinting is still decided, and the
        // flag stays 0, so a later property update tries the reset again.
        hintResetEnded(false);
        return;
    }
    finishDecision();
}

void HybridAtaDevice::hintResetEnded(bool done) {
    if (done) {
        hybridPort->recordHintResetDone();
        // The reset command has just disabled the feature on the disk, so the state read from
        // IDENTIFY no longer holds. With enabled 0 and desired 1 the difference is visible to the
        // step that sets features.
        hybridInfoFeature.enabled = 0;
        hintResetDoneFlag = 1;
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "HybridAtaDevice: hint reset failed on port %u",
                  port->portNumber());
    }
    finishDecision();
}

void HybridAtaDevice::finishDecision() {
    if (hybridPort->dumpInstance()) {
        // The crash-dump instance keeps the feature as it found it and builds no classifier;
        // priorityOf has a rule of its own for it.
        hybridInfoFeature.desired = hybridInfoFeature.enabled;
    } else {
        hybridInfoFeature.desired = 1;
        puisFeature.desired = 1;
        // Property updates can come repeatedly, and the classifier is kept across them. If none
        // could be built, host requests get priority 0 and the next update tries again.
        if (nvmBlocks != 0 && classifier == nullptr) classifier = hybridPort->buildClassifier();
    }
    propertiesSettled();
}

void HybridAtaDevice::propertiesSettled() {
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1,
              "HybridAtaDevice::updateDeviceProperties: port %u desired %u NVM %llu free %llu maximum %u",
              port->portNumber(), hybridInfoFeature.desired, static_cast<unsigned long long>(nvmBlocks),
              static_cast<unsigned long long>(freeRoom()), usableMax);
}

// Used for the page of the internal slot and for the refresh alike. It reads the full 512 bytes
// and keeps a copy, so the caller may release its buffer afterwards.
void HybridAtaDevice::parseHybridLog(const UCHAR* log) {
    memcpy(hybridLog, log, sizeof hybridLog);
    nvmBlocks = le64(log + kLogNvmSize);
    const ULONG maxLevel = log[kLogMaxPriority];
    ULONG usable = maxLevel;
    // With option bit 0 set the top level is held back, though at least level 1 stays usable: a
    // maximum of 7 gives 6, and a maximum of 2 gives 1. A maximum of 0 stays 0, and then no hint
    // is set.
    if (maxLevel != 0 && (log[kLogOptions] & 0x01) != 0) usable = maxLevel < 3 ? 1 : maxLevel - 1;
    // The command carries four bits of priority: a higher level cannot be asked for.
    usableMax = usable < kHighestPriority ? usable : kHighestPriority;
    ULONG count = static_cast<ULONG>(log[kLogDescriptorCount] | log[kLogDescriptorCount + 1] << 8);
    // The bound is (512 - 64) / 16 = 28 descriptors. The last one, at index 27, starts at byte 496
    // and ends exactly with the page.
    if (count > kMaxDescriptors) count = kMaxDescriptors;
    ULONG64 room = nvmBlocks;
    // Descriptor 0 does not count as consumed room. Each of the others takes the larger of its two
    // fractions, and the sum stops at zero so that the unsigned room cannot wrap.
    for (ULONG i = 1; i < count; ++i) {
        const UCHAR* d = log + kLogDescriptors + kDescriptorBytes * i;
        const ULONG64 bySize = fractionOf(nvmBlocks, d[kDescriptorNvmFraction]);
        const ULONG64 byMapping = fractionOf(nvmBlocks, d[kDescriptorMappingFraction]);
        const ULONG64 consumed = bySize > byMapping ? bySize : byMapping;
        if (room < consumed) {
            room = 0;
            break;
        }
        room -= consumed;
    }
    // Only the finished figure is stored, so a request that reads freeRoom meanwhile sees the old
    // or the new value and not a partly reduced one.
    __atomic_store_n(&freeBlocks, room, __ATOMIC_RELEASE);
}

// The CAP field holds the number of command slots less one, so a controller with 32 slots limits
// the depth to 31, whatever larger depth the disk reports.
void HybridAtaDevice::updateQueueDepth() {
    const ULONG slotsLessOne =
        port->hbaCapabilities() >> EndDevicePort::kCapCommandSlotsShift & EndDevicePort::kCapCommandSlotsMask;
    ULONG depth = identifyQueueDepth();
    if (depth > slotsLessOne) depth = slotsLessOne;
    if (!port->setUnitQueueDepth(depth)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "HybridAtaDevice::updateQueueDepth: depth %u not set on port %u",
                  depth, port->portNumber());
    }
}

// ---------------------------------------------------------------- requests

void HybridAtaDevice::startRequest(SCSI_REQUEST_BLOCK* srb) {
    // The window keeps the disk spinning for what it cached: a start has nothing to do.
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] == kStartStopUnit && (srb->Cdb[4] & 0x01) != 0 &&
        hintingDesired() && hybridPort->hintState() == HybridDevicePort::HintStateWindowRunning) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return;
    }
    AtaDevice::startRequest(srb);
}

// Starting the window moves the port's hint state to running, which makes startRequest answer
// start commands itself and priorityFromFlags return the maximum.
void HybridAtaDevice::startHybridHintTimer() {
    if (hintingDesired() && hybridPort->hintWindowEnabled()) hybridPort->startHintWindow();
}

void HybridAtaDevice::stopHybridHintTimer() {
    if (hintingDesired() && hybridPort->hintWindowEnabled()) hybridPort->stopHintWindow();
}

// The first matching flag decides, so the order of the branches is the ranking. With m = 6,
// BootWindow gives 6, a registered range with a named file gives 5, and NamedProcess alone gives
// 3.
ULONG HybridAtaDevice::priorityFromFlags(ULONG flags, ULONG64 blocks) const {
    using namespace IoClassifierFlags;
    const ULONG m = usableMax;
    ULONG result;
    bool adjust = false;
    if (hybridPort->hintState() == HybridDevicePort::HintStateWindowRunning) {
        result = m;
    } else if ((flags & NoInformation) != 0) {
        result = 0;
        adjust = true;
    } else if ((flags & NoNamedFile) == 0 && (flags & RegisteredRange) != 0) {
        result = atLeastOne(m, 1);
        adjust = true;
    } else if ((flags & BootWindow) != 0) {
        result = m;
        adjust = true;
    } else if ((flags & KeyMatch) != 0) {
        result = 0;
        adjust = true;
    } else if ((flags & LowPriority) != 0) {
        result = atLeastOne(m, 3);
    } else if ((flags & YoungProcess) != 0) {
        result = (flags & NamedProcess) != 0 ? atLeastOne(m, 3) : atLeastOne(m, 1);
    } else if ((flags & NamedProcess) != 0) {
        result = atLeastOne(m, 3);
    } else if ((flags & LongSequentialStream) == 0) {
        result = (flags & NoNamedFile) == 0 ? atLeastOne(m, 1) : 0;
    } else {
        // A long stream is worth the cache only while the cache has room;
        // a disk that reports no cache has none.
        const ULONG64 free = freeRoom();
        // Compares (free + blocks) / NVM with 20 percent by multiplying, which avoids rounding.
        // With 10,000,000 NVM blocks, 1,999,000 free and a request of 1,000, both sides are
        // 200,000,000 and the stream is still cached.
        const unsigned __int128 percentTimesNvm = (static_cast<unsigned __int128>(free) + blocks) * 100;
        const bool roomy = nvmBlocks != 0 &&
                           percentTimesNvm >= static_cast<unsigned __int128>(nvmBlocks) * kLowFreeRoomPercent;
        result = roomy ? atLeastOne(m, 2) : 0;
    }
    // For the branches that set adjust, a low-priority or named process overrides the result in
    // both directions. With m = 6 a boot-window request falls from 6 to 3, and a NoInformation
    // request rises from 0 to 3.
    if (adjust && (flags & (LowPriority | NamedProcess)) != 0) result = atLeastOne(m, 3);
    // Catches m = 0, where atLeastOne still answers 1. Zero means no hint.
    return result > m ? 0 : result;
}

// Sorts requests by origin. With a maximum of 6 outside connected standby, a driver request linked
// to another gets 5 and an unlinked one 4; host requests go to the classifier. The crash-dump
// instance is handled first, as it has no classifier.
ULONG HybridAtaDevice::priorityOf(SCSI_REQUEST_BLOCK* srb) {
    const ULONG m = usableMax;
    const ULONG lessOne = m > 1 ? m - 1 : 0;
    const ULONG lessTwo = m > 2 ? m - 2 : 0;
    SCSI_REQUEST_BLOCK* linked = srb->NextSrb;
    const bool fromHost = srb->OriginalRequest != nullptr;
    if (hybridPort->dumpInstance()) {
        return isWrite(srb->Cdb[0]) || (!fromHost && linked != nullptr) ? lessOne : 0;
    }
    if (host->inConnectedStandby()) return m;
    if (fromHost) {
        if (classifier == nullptr) return 0;
        ULONG flags = 0;
        classifier->classify(&flags, linked != nullptr ? linked : srb);
        // Rounded up, so a partial block counts as a whole one.
        const ULONG64 blocks = (static_cast<ULONG64>(srb->DataTransferLength) + kBlockBytes - 1) / kBlockBytes;
        return priorityFromFlags(flags, blocks);
    }
    if (linked != nullptr || m <= 2) return lessOne;
    return lessTwo;
}

void HybridAtaDevice::applyHybridHint(SCSI_REQUEST_BLOCK* srb) {
    if (srb == nullptr || !hintingDesired()) return;
    AhciSrbExtension* ext = extensionOf(srb);
    if (ext == nullptr) return;
    const ULONG priority = priorityOf(srb);
    ULONG auxiliary = 0;
    // Copied out and back because the field lies in a byte array. Only the hint bits change; a
    // priority of 5 becomes 0x250000. A priority of 0 still clears an old hint.
    memcpy(&auxiliary, ext->commandFis + kAuxiliaryOffset, sizeof auxiliary);
    auxiliary &= ~kAuxHintMask;
    if (priority != 0 && priority <= usableMax) auxiliary |= kAuxHintValid | priority << kAuxPriorityShift;
    memcpy(ext->commandFis + kAuxiliaryOffset, &auxiliary, sizeof auxiliary);

    blocksSinceRefresh += srb->DataTransferLength / kBlockBytes;
    // Counts requests that got no priority as well. The counter restarts when the timer is armed
    // and not when the log arrives, so after a failed refresh the next attempt waits for another
    // 0x500000 blocks.
    if (blocksSinceRefresh >= kRefreshAfterBlocks && !hybridPort->dumpInstance()) {
        blocksSinceRefresh = 0;
        refreshTimer.start(kRefreshDelayMs);
    }
}

// ---------------------------------------------------------------- log refresh

void HybridAtaDevice::startLogRefresh() {
    // The SRB, its sense data and its extension are members, so there is room for one refresh at a
    // time. Clearing them under a running request would destroy its state.
    if (refreshInProgress != 0) return;
    STOR_SCATTER_GATHER_LIST* list = nullptr;
    void* buffer = host->takeBuffer(&list);
    if (buffer == nullptr) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "HybridAtaDevice: no buffer for the log refresh on port %u",
                  port->portNumber());
        return;
    }
    refreshInProgress = 1;
    memset(&refreshSrb, 0, sizeof refreshSrb);
    memset(&refreshExt, 0, sizeof refreshExt);
    memset(refreshSense, 0, sizeof refreshSense);
    refreshSrb.Length = sizeof refreshSrb;
    refreshSrb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    refreshSrb.TargetId = port->portNumber();
    refreshSrb.CdbLength = 16;
    refreshSrb.SenseInfoBuffer = refreshSense;
    refreshSrb.SenseInfoBufferLength = sizeof refreshSense;
    refreshSrb.SrbFlags = SRB_FLAGS_DATA_IN;
    refreshSrb.DataBuffer = buffer;
    refreshSrb.DataTransferLength = kLogBytes;
    refreshSrb.TimeOutValue = kRefreshTimeoutSeconds;
    refreshSrb.SrbExtension = &refreshExt;
    UCHAR* cdb = refreshSrb.Cdb;
    cdb[0] = kAtaPassThrough16;
    // The protocol field begins at bit 1, so 4 is stored as 8. Below, the count of 1 block matches
    // kLogBytes, byte 8 takes the log address, and the page number stays 0 from the memset.
    cdb[1] = kPassThroughPioIn << 1;
    cdb[2] = kPassThroughBlocksIn;
    cdb[6] = 1;
    cdb[8] = kLogHybridInformation;
    cdb[13] = kDeviceLba;
    cdb[14] = kAtaReadLogExt;
    refreshExt.flags = AhciSrbInternal | AhciSrbDataIn;
    refreshExt.completionRoutine = &HybridAtaDevice::refreshCompletion;
    // The controller's buffer is the command's data: the translation describes it.
    refreshExt.poolBuffer = buffer;
    refreshExt.poolSgList = list;
    if (!hybridPort->startOwnRequest(&refreshSrb)) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "HybridAtaDevice: log refresh not started on port %u (0x%x)",
                  port->portNumber(), refreshSrb.SrbStatus);
        // No completion follows a start that failed, so the buffer and the flag are released here.
        releaseRefresh();
    }
}

void HybridAtaDevice::releaseRefresh() {
    // A refused translation already gave the buffer back.
    if (refreshExt.poolBuffer != nullptr) host->returnBuffer(refreshExt.poolBuffer, refreshExt.poolSgList);
    refreshExt.poolBuffer = nullptr;
    refreshExt.poolSgList = nullptr;
    // Cleared last: from here on a new refresh may reuse the extension whose buffer was just
    // returned.
    refreshInProgress = 0;
}

void HybridAtaDevice::refreshCompletion(AhciPort*, EndDevice* device, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus,
                                        UCHAR) {
    auto* self = static_cast<HybridAtaDevice*>(device);
    // The routine is static and finds its object through the device argument. A different SRB must
    // not release the refresh buffer.
    if (self == nullptr || srb != &self->refreshSrb) return;
    const bool ok = (srb->SrbStatus & kSrbStatusMask) == SRB_STATUS_SUCCESS && (ataStatus & kAtaStatusErr) == 0;
    if (ok && self->refreshExt.poolBuffer != nullptr) {
        // The page lies in the pool buffer, so it is parsed before releaseRefresh gives that
        // buffer back. After a failure the sizes of the last good log stay in force.
        self->parseHybridLog(static_cast<const UCHAR*>(self->refreshExt.poolBuffer));
    } else {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "HybridAtaDevice: log refresh failed on port %u (0x%x)",
                  self->port->portNumber(), srb->SrbStatus);
    }
    self->releaseRefresh();
}

// ---------------------------------------------------------------- statistics

const UCHAR* HybridAtaDevice::classifierStatistics() const {
    // Null tells the caller that there is no classifier, not that the counts are zero.
    return classifier != nullptr ? classifier->statistics() : nullptr;
}

void HybridAtaDevice::clearClassifierStatistics() {
    if (classifier != nullptr) classifier->clearStatistics();
}
