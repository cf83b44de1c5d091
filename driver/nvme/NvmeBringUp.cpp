// Bring-up of the controller: admin queues, identify, namespaces, the host
// memory buffer, the I/O queue plan and the start-up features; the registry
// settings it reads and the admin commands it sends.
#include <string.h>

#include "nt/registry.h"
#include "nvme/NvmePort.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6e1f0a21, 0x0d3b, 0x4c55, {0x9a, 0x10, 0x4e, 0x21, 0x7b, 0x90, 0x12, 0x08}};
constexpr ULONG kAffinityTag = makePoolTag("hbxr");
constexpr ULONG kDpcTag = makePoolTag("dpcb");

// "prefix" + decimal + "infix" + two-digit decimal + "suffix", for the per-controller value names.
void formatName(char* out, ULONG size, const char* prefix, ULONG a, const char* infix, ULONG b, bool twoDigits,
                const char* suffix) {
    // The last byte of the buffer is reserved for the terminator, so a name that is too long is
    // cut short and still ends in zero. The size must be at least 1, because the terminator is
    // written unconditionally.
    ULONG at = 0;
    auto put = [&](char c) {
        if (at + 1 < size) out[at++] = c;
    };
    auto number = [&](ULONG v, ULONG minDigits) {
        char digits[12];
        ULONG n = 0;
        // Digits come out lowest first, so they are collected here and emitted backwards. The
        // do-while makes 0 print as one digit, and padding then turns 3 with two digits into "03".
        // Twelve places are enough for the ten digits of the largest 32-bit value.
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n < minDigits) digits[n++] = '0';
        while (n) put(digits[--n]);
    };
    for (const char* p = prefix; *p; ++p) put(*p);
    number(a, 1);
    if (infix != nullptr) {
        for (const char* p = infix; *p; ++p) put(*p);
        number(b, twoDigits ? 2 : 1);
    }
    for (const char* p = suffix; *p; ++p) put(*p);
    out[at] = 0;
}
}  // namespace

// ---------------------------------------------------------------- settings

void NvmePort::readSettings() {
    // In crash dump mode the registry is not consulted, and every setting keeps the value it
    // already had. Outside it a field changes only when its value could be read, so an absent
    // entry leaves the default in place.
    if (isCrashdumpMode()) return;
    ULONG v;
    if (platformContext->readRegistryDword("NvmeTemperatureThreshold", &v)) settings.temperatureThreshold = LONG(v);
    if (platformContext->readRegistryDword("NvmeAerUnmaskPersistentEventDelayMs", &v)) settings.aerUnmaskDelayMs = v;
    if (platformContext->readRegistryDword("NvmeAerLimit", &v)) settings.aerLimit = static_cast<UCHAR>(v);
    if (platformContext->readRegistryDword("NvmeMaxIoQueueEntriesCount", &v)) settings.maxIoQueueEntries = v;
    if (platformContext->readRegistryDword("NvmeApstEnabled", &v)) settings.apstEnabled = v != 0;
    // configureApst looks at this member and not at the settings copy, so the two have to be
    // brought into step here.
    apstEnabled = settings.apstEnabled;
    if (platformContext->readRegistryDword("HMBOn", &v)) hostMemoryBuffer.on = v != 0;
    // The registry value is in MiB and the field counts 4 KiB pages, hence the factor 256: a value
    // of 64 becomes 16384 pages. The mask limits the setting to 4095 MiB. Zero means no cap when
    // enableHostMemoryBuffer picks its size.
    if (platformContext->readRegistryDword("HMBMaxSize", &v)) hostMemoryBuffer.maxPages = (v & 0xFFF) * 256;
    readSimulatedSerial();
    // The FUA policy: an explicit per-controller value wins; otherwise a system on battery
    // ignores FUA and the derived choice is written back for the next start.
    char name[41];
    // For controller 0 this gives "Nvme0IgnoreFuaBit"; no second number is wanted, so the infix is
    // null.
    formatName(name, sizeof name, "Nvme", controllerIndex, nullptr, 0, false, "IgnoreFuaBit");
    if (platformContext->readRegistryDword(name, &v)) {
        translator.ignoreFua = v != 0;
    } else {
        ULONG battery = 0;
        // A missing battery value counts as not on battery. Once the result has been written back,
        // later starts take the explicit branch above, so a later change of the battery value no
        // longer alters the policy for this controller.
        translator.ignoreFua = platformContext->readRegistryDword("IsSystemOnBattery", &battery) && battery != 0;
        if (!platformContext->registry.writeDword(name, translator.ignoreFua)) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "%s could not be written back", name);
        }
    }
}

// Reads an optional serial number, stored as UTF-16, and narrows it to single bytes for the
// namespace table. It must run before startAdminQueues builds that table, which holds because
// allocateAdminQueues calls readSettings first.
void NvmePort::readSimulatedSerial() {
    void* ext = platformContext->registry.hwDeviceExtension;
    ULONG length = 80;
    UCHAR* buffer = StorPortAllocateRegistryBuffer(ext, &length);
    if (buffer == nullptr) return;
    memset(buffer, 0, 80);
    // The length is both input and output. The allocation call may have changed it, so the full
    // capacity is stated again before the read.
    length = 80;
    static const char kName[] = "NvmeSimulateNamespacesSerial";
    if (StorPortRegistryRead(ext, reinterpret_cast<UCHAR*>(const_cast<char*>(kName)), 1, REG_MULTI_SZ, buffer,
                             &length) &&
        length != 0 && length <= 80) {
        char text[40];
        ULONG n = 0;
        bool valid = true;
        // Two bytes are taken per character, low byte first. The bound i + 1 < length keeps an odd
        // trailing byte from being read as half a character. The loop ends at the first zero
        // character, so only the first string of the multi-string value is used.
        for (ULONG i = 0; i + 1 < length; i += 2) {
            if (buffer[i] == 0 && buffer[i + 1] == 0) break;
            if (buffer[i + 1] != 0) {
                valid = false;  // a character the single-byte serial cannot hold
                break;
            }
            if (n < sizeof text) text[n++] = static_cast<char>(buffer[i]);
        }
        // A serial with a wide character is dropped as a whole instead of being applied in part,
        // and an empty one leaves the configured serial alone.
        if (valid && n != 0) namespaces.setConfiguredSerial(text, n);
    }
    StorPortFreeRegistryBuffer(ext, buffer);
}

// Collects per-state replacements for the idle transition target (ITPS) and idle time (ITPT),
// which configureApst later merges into the computed table. It needs the identify data, because
// the caller derives the number of power states from it.
bool NvmePort::readApstOverrides(ULONG powerStates) {
    // The override arrays are used for at most 32 states. A controller that reports 255 in its
    // NPSS byte arrives here as 256 states and is refused too.
    if (controllerIndex >= 100 || powerStates > 32 || powerStates == 0) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "APST overrides not read: controller %u, %u states",
                  controllerIndex, powerStates);
        return false;
    }
    // The last power state is left out because there is no deeper one to move to. With five
    // states, the names for controller 0 run from "Nvme0Apst00ITPS" to "Nvme0Apst03ITPS".
    for (ULONG s = 0; s + 1 < powerStates; ++s) {
        char name[41];
        ULONG v;
        formatName(name, sizeof name, "Nvme", controllerIndex, "Apst", s, true, "ITPS");
        if (platformContext->readRegistryDword(name, &v)) {
            // The presence flag is separate from the value so that an explicit 0 in the registry
            // can be told from a missing entry.
            apstOverrides.itpsPresent[s] = 1;
            apstOverrides.itps[s] = v;
        }
        formatName(name, sizeof name, "Nvme", controllerIndex, "Apst", s, true, "ITPT");
        if (platformContext->readRegistryDword(name, &v)) {
            apstOverrides.itptPresent[s] = 1;
            apstOverrides.itpt[s] = v;
        }
    }
    return true;
}

// ---------------------------------------------------------------- admin commands

NvmeCommandResult NvmePort::identifyController() {
    // Identify (opcode 06h) with CNS 1 returns the 4096-byte controller structure. The answer
    // lands in the shared admin page and is copied out only on success, so a failed command leaves
    // the previous identify data intact. The page must be copied before the next admin command
    // reuses it.
    NvmeCommandRecord r = adminRecord(0x06);
    r.entry.cdw10 = 1;
    adminCommand.reset();
    adminCommand.setRecord(r);
    adminCommand.dataBuffer = adminPage.virtualAddress;
    adminCommand.dataLength = 4096;
    NvmeCommandResult result = executeAdminCommand(&adminCommand);
    if (result.ok()) memcpy(identifyController_, adminPage.virtualAddress, 4096);
    return result;
}

NvmeCommandResult NvmePort::identifyActiveNamespaces() {
    // CNS 2 lists active namespace IDs greater than the one given, in increasing order. Passing 0
    // therefore starts the list at the first namespace. One page holds up to 1024 four-byte IDs,
    // and unused entries are zero.
    NvmeCommandRecord r = adminRecord(0x06, 0);
    r.entry.cdw10 = 2;
    adminCommand.reset();
    adminCommand.setRecord(r);
    adminCommand.dataBuffer = adminPage.virtualAddress;
    adminCommand.dataLength = 4096;
    NvmeCommandResult result = executeAdminCommand(&adminCommand);
    if (result.ok()) memcpy(activeNamespaces, adminPage.virtualAddress, 4096);
    return result;
}

// Fetches one namespace's structure (CNS 0) and turns it into a record. The conversion also reads
// the controller identify data, so identifyController has to have succeeded first. On failure the
// record is not touched.
NvmeCommandResult NvmePort::identifyNamespace(ULONG nsid, NvmeNamespace* record) {
    NvmeCommandRecord r = adminRecord(0x06, nsid);
    r.entry.cdw10 = 0;
    adminCommand.reset();
    adminCommand.setRecord(r);
    adminCommand.dataBuffer = adminPage.virtualAddress;
    adminCommand.dataLength = 4096;
    NvmeCommandResult result = executeAdminCommand(&adminCommand);
    if (result.ok()) {
        memcpy(identifyNamespaceBuffer, adminPage.virtualAddress, 4096);
        buildNamespaceRecord(identifyNamespaceBuffer, nsid, registers.mpsmin(), identifyController_, record);
    }
    return result;
}

// Asks for I/O queues through Set Features 07h and replaces both counts with what the controller
// grants. On failure the counts keep the requested values, so the caller must check the result
// before using them.
NvmeCommandResult NvmePort::setNumberOfQueues(ULONG* submissionQueues, ULONG* completionQueues) {
    NvmeCommandRecord r = adminRecord(0x09);
    r.entry.cdw10 = 0x07;
    // Both counts are zero-based on the wire, submission queues in the low half and completion
    // queues in the high half. A request for 8 of each is sent as 0x00070007. A count of 0 must
    // not be passed, since it would wrap to 0xFFFF. The admin pair is not part of these counts.
    r.entry.cdw11 = ((*submissionQueues - 1) & 0xFFFF) | ((*completionQueues - 1) & 0xFFFF) << 16;
    adminCommand.reset();
    adminCommand.setRecord(r);
    NvmeCqe entry;
    NvmeCommandResult result = submitAndWait(&adminCommand, &entry);
    if (result.ok()) {
        *submissionQueues = (entry.dw0 & 0xFFFF) + 1;
        *completionQueues = (entry.dw0 >> 16) + 1;
    }
    return result;
}

void NvmePort::configureAsyncEvents() {
    // The handler is given the mask before enabledWarnings is read, and the same mask is applied
    // again below, so the feature value cannot carry a bit outside it. A refusal by the controller
    // is only traced.
    aerHandler.configured(kAerWarningMask);
    NvmeCommandRecord r = adminRecord(0x09);
    r.entry.cdw10 = 0x0B;
    r.entry.cdw11 = static_cast<ULONG>(aerHandler.enabledWarnings) & kAerWarningMask;
    adminCommand.reset();
    adminCommand.setRecord(r);
    NvmeCommandResult result = executeAdminCommand(&adminCommand);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "asynchronous event configuration: %s",
              commandResultName(result.code));
}

// Fills one 64-bit entry per power state: bits 3 to 7 name the state to enter when idle, bits 8 to
// 31 hold the idle time in milliseconds. An entry left at zero requests no transition.
void NvmePort::buildApstTable() {
    memset(apstTable, 0, sizeof apstTable);
    UCHAR npss = identifyController_[263];
    if (npss == 255) return;
    // NPSS is zero-based, so 4 means five states. The table and the identify structure have room
    // for 32 descriptors.
    ULONG n = npss + 1u;
    if (n > 32) n = 32;
    ULONG firstNonOperational = 0;
    for (ULONG i = 0; i < n; ++i) {
        // Power state descriptors start at byte 2048 and take 32 bytes each. Bit 1 of byte 3 marks
        // a state in which the controller processes no I/O.
        if (identifyController_[2048 + 32 * i + 3] & 0x02) {
            firstNonOperational = i;
            break;
        }
    }
    for (ULONG i = 0; i < n; ++i) {
        bool nonOperational = identifyController_[2048 + 32 * i + 3] & 0x02;
        if (!nonOperational) {
            // Operational states go straight to the first non-operational one, while
            // non-operational states step down one at a time. With five states, 3 and 4 being
            // non-operational, and an operational idle time of 100 ms, entries 0 to 2 become 3 <<
            // 3 | 100 << 8 = 0x6418, entry 3 targets state 4, and entry 4 stays zero.
            apstTable[i] = static_cast<ULONG64>(firstNonOperational) << 3 |
                           static_cast<ULONG64>(apstOperationalIdleMs & 0xFFFFFF) << 8;
        } else if (i + 1 < n) {
            apstTable[i] = static_cast<ULONG64>(i + 1) << 3 | static_cast<ULONG64>(apstNonOperationalIdleMs & 0xFFFFFF)
                                                                 << 8;
        }
    }
}

NvmeCommandResult NvmePort::configureApst() {
    // Bit 0 of byte 265 says whether the controller supports autonomous transitions. Without it
    // nothing is sent, and the error result is made up here; startIoQueues merely traces it.
    if ((identifyController_[265] & 1) == 0) return {NvmeResultCommandError, 0, 0};
    if (balancedSchemeActive && hybridPowerPolicy && !hybridPowerPolicyHeld) {
        apstOperationalIdleMs = balancedOperationalIdle;
    }
    // The table is rebuilt from the current idle times on every call, so the adjustment above must
    // come first and the overrides must be merged again afterwards.
    buildApstTable();
    ULONG n = identifyController_[263] + 1u;
    if (n >= 1 && n <= 32) {
        // Overrides replace one field and keep the other. Starting from 0x6418, a target override
        // of 4 gives 0x6420. The last state is skipped, matching the range readApstOverrides
        // fills.
        for (ULONG i = 0; i + 1 < n; ++i) {
            ULONG64 e = apstTable[i];
            if (apstOverrides.itpsPresent[i]) e = (e & ~0xF8ull) | (static_cast<ULONG64>(apstOverrides.itps[i] & 0x1F) << 3);
            if (apstOverrides.itptPresent[i])
                e = (e & ~0xFFFFFF00ull) | (static_cast<ULONG64>(apstOverrides.itpt[i] & 0xFFFFFF) << 8);
            // An idle time of zero disables the entry, so its target is cleared as well. An ITPT
            // override of 0 is thus the way to switch off the transition for a single state.
            if (((e >> 8) & 0xFFFFFF) == 0) e &= ~0xF8ull;
            apstTable[i] = e;
        }
    }
    NvmeCommandRecord r = adminRecord(0x09);
    r.entry.cdw10 = 0x0C;
    // The table is sent even when the feature ends up disabled; this bit alone decides whether the
    // controller acts on it. Having both idle times at zero turns it off even if the setting is
    // on.
    r.entry.cdw11 = (apstEnabled && (apstOperationalIdleMs || apstNonOperationalIdleMs)) ? 1 : 0;
    adminCommand.reset();
    adminCommand.setRecord(r);
    // The controller reads the table from the DMA page, so it has to be copied there before the
    // command is submitted. The size is that of the whole 32-entry table, whatever number of
    // states exists.
    memcpy(adminPage.virtualAddress, apstTable, sizeof apstTable);
    adminCommand.dataBuffer = adminPage.virtualAddress;
    adminCommand.dataLength = sizeof apstTable;
    return executeAdminCommand(&adminCommand);
}

NvmeCommandResult NvmePort::sendVendorSpecificC0() {
    NvmeCommandRecord r = adminRecord(0xC0);
    r.kind = NvmeCommandKindVendorSpecific;
    r.entry.cdw12 = 0x3D;
    adminCommand.reset();
    adminCommand.setRecord(r);
    return submitAndWait(&adminCommand, nullptr);
}

// ---------------------------------------------------------------- bring-up

bool NvmePort::stopControllerExclusive() {
    short expected = 0;
    // Only one stop may run at a time. A second caller gets false at once instead of waiting, and
    // must not take that as proof that the controller is stopped.
    if (!__atomic_compare_exchange_n(&transitionBusy, &expected, short(1), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        return false;
    }
    ULONG result = registers.disableController();
    bool ok = result == NvmeRegisters::Disabled;
    if (ok) {
        // The queues are flushed only after the controller has confirmed that it is disabled,
        // because until then it may still fetch commands or post completions. On a failed disable,
        // queues and state are left as they were.
        queues.flushAll();
        // ShutDown is kept rather than overwritten with Stopped. The bring-up steps accept either
        // one as a starting point.
        if (state != NvmePortState::ShutDown) state = NvmePortState::Stopped;
    } else {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "stopController: disable answered %u", result);
    }
    // The flag is released on the success and the failure path alike; leaving it set would make
    // every later stop fail.
    __atomic_store_n(&transitionBusy, short(0), __ATOMIC_SEQ_CST);
    return ok;
}

// Common exit for failed bring-up steps. It returns false in every case so that callers can write
// "return failController()". The bus change notification is left out during panic recovery.
bool NvmePort::failController() {
    registers.disableController();
    state = NvmePortState::Failed;
    if (!panicRecovering) ChildPortNotification(BusChangeDetected, this, static_cast<ULONG>(0));
    return false;
}

ULONG NvmePort::allocateAdminQueues(PORT_CONFIGURATION_INFORMATION* config) {
    config->NumberOfBuses = 1;
    config->ScatterGather = TRUE_B;
    config->AlignmentMask = 3;
    config->CachesData = FALSE_B;
    config->ResetTargetSupported = TRUE_B;
    config->MaximumNumberOfLogicalUnits = 1;
    config->MaximumNumberOfTargets = 1;
    config->SynchronizationModel = 1;
    config->SrbExtensionSize = 8408;
    // Bit 0x80 is how the port driver says the system supports 64-bit DMA; it is replaced by the
    // value with which the miniport accepts it.
    if (config->Dma64BitAddresses & 0x80) config->Dma64BitAddresses = 1;
    config->InterruptSynchronizationMode = 2;
    config->HwMSInterruptRoutine = reinterpret_cast<PVOID>(&NvmePortMessageInterrupt);
    config->RequestedDumpBufferSize = platformContext->osLevel >= 5 ? 49280 : 49264;
    if (platformContext->osLevel >= 3) config->FeatureSupport |= 0x20;
    // In this mode the caller wants just the configuration above, including the dump buffer size.
    // Returning here happens before any queue is allocated or the controller is touched.
    if (config->DumpMode == 3) return SP_RETURN_FOUND;
    // The dump allocator has no limit of its own: queues carved past the share the platform
    // handed over would land in another controller's queues or outside the region.
    if (isCrashdumpMode() &&
        (config->DumpRegion.VirtualBase == nullptr || config->DumpRegion.Length < config->RequestedDumpBufferSize)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 5, "allocateAdminQueues: dump region of %u bytes, %u needed",
                  config->DumpRegion.Length, config->RequestedDumpBufferSize);
        return SP_RETURN_BAD_CONFIG;
    }

    readSettings();
    if (!isCrashdumpMode()) {
        if (msixTableSize != 0) {
            messageAffinity = static_cast<GROUP_AFFINITY*>(
                allocatePool(poolOwner(), msixTableSize * sizeof(GROUP_AFFINITY), kAffinityTag));
            if (messageAffinity != nullptr) memset(messageAffinity, 0, msixTableSize * sizeof(GROUP_AFFINITY));
        }
        // The flag makes sure the deferred call is initialized once, even if this method runs
        // again for the same port.
        if (drainAllReady == 0) {
            drainAllCall.prepare(&NvmePort::drainAllRoutine, topAdapterExtension(), this, nullptr);
            getOsServices()->initializeDpc(&drainAllCall);
            drainAllReady = 1;
        }
        if (messageDpcs == nullptr) {
            // One deferred call is reserved for the admin queue in addition to one per pair, and
            // its index is passed as context so the routine can tell which message it serves. The
            // count is published only after all entries are initialized. If the allocation fails,
            // bring-up continues with no array.
            ULONG count = queues.pairCount + 1u;
            messageDpcs = static_cast<DeferredCall*>(allocatePool(poolOwner(), count * sizeof(DeferredCall), kDpcTag));
            if (messageDpcs != nullptr) {
                memset(messageDpcs, 0, count * sizeof(DeferredCall));
                for (ULONG i = 0; i < count; ++i) {
                    messageDpcs[i].prepare(&NvmePort::messageDpcRoutine, topAdapterExtension(), this,
                                           reinterpret_cast<void*>(static_cast<ULONG_PTR>(i)));
                    getOsServices()->initializeDpc(&messageDpcs[i]);
                }
                messageDpcCount = count;
            }
        }
    }
    // The controller must be disabled before queue memory is created or reset and before the admin
    // queue registers are programmed. From here on the order is fixed: admin queues first, then
    // I/O queue memory, which needs the Initialized state that startAdminQueues leaves behind.
    if (!stopControllerExclusive()) return SP_RETURN_ERROR;
    if (state == NvmePortState::Stopped || state == NvmePortState::ShutDown) {
        // The admin page and queue 0 survive a restart and are allocated only if they do not exist
        // yet.
        if (adminPage.virtualAddress == nullptr && dma->allocate(0, 4096, &adminPage) != 0) {
            adminPage.virtualAddress = nullptr;
            failController();
            return SP_RETURN_ERROR;
        }
        if (queues.cqs.count == 0) {
            ULONG entries = isCrashdumpMode() ? kDumpQueueEntries : kAdminEntries;
            if (queues.createQueuePair(0, 0, entries, entries) != 0) {
                failController();
                return SP_RETURN_ERROR;
            }
        }
    } else if (state != NvmePortState::Started) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 5, "allocateAdminQueues in %s", stateName(state));
        return SP_RETURN_ERROR;
    }
    if (!startAdminQueues()) return SP_RETURN_ERROR;
    if (!allocateIoQueues()) return SP_RETURN_ERROR;
    config->MaximumTransferLength = maximumTransferLength();
    // A buffer that does not start on a page boundary touches one page more than its length
    // suggests: 128 KiB gives 32 + 1 = 33 breaks.
    config->NumberOfPhysicalBreaks = config->MaximumTransferLength / 4096 + 1;
    ULONG nn;
    memcpy(&nn, identifyController_ + 516, 4);
    config->MaximumNumberOfLogicalUnits = static_cast<UCHAR>(nn & 0xFF);
    readApstOverrides(identifyController_[263] + 1u);
    // Called without a buffer, so that only the number of settings is obtained.
    powerSettingCount = composePowerSettingList(nullptr, 0);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "allocateAdminQueues: %u power settings", powerSettingCount);
    return SP_RETURN_FOUND;
}

// Takes a disabled controller from Stopped or ShutDown through Initializing to Initialized:
// program the admin queues, enable, identify, build the namespace table. A port already Started is
// left alone. Failures after the state check go through failController, which disables the
// controller again.
bool NvmePort::startAdminQueues() {
    if (state == NvmePortState::Started) return true;
    if (state != NvmePortState::Stopped && state != NvmePortState::ShutDown) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 6, "startAdminQueues in %s", stateName(state));
        return false;
    }
    bool masked = registers.mode != InterruptMode::MsiX && !isCrashdumpMode();
    // Interrupts stay masked from here on the success path; startIoQueues removes the mask at its
    // end. MSI-X does not use these mask registers, and crash dump mode skips them.
    if (masked) registers.write32(nvmereg::INTMS, 0xFFFFFFFF);
    state = NvmePortState::Initializing;
    NvmeCompletionQueue* acq = queues.cq(0);
    NvmeSubmissionQueue* asq = queues.sq(0);
    if (acq == nullptr || asq == nullptr) return failController();
    // The completion queue is reset first because the submission queue is tied to it in its own
    // restart below.
    acq->restart();
    if (registers.setAdminCompletionQueue(acq->physical, acq->entries) != NvmeRegisters::Programmed) {
        return failController();
    }
    asq->restart(acq);
    if (registers.setAdminSubmissionQueue(asq->physical, asq->entries) != NvmeRegisters::Programmed) {
        return failController();
    }
    // The fields changed below may only be altered while the controller is disabled, so a set
    // enable bit ends the attempt.
    if (registers.cc & nvmereg::CC_EN) return failController();
    // Clears the arbitration field, which selects round robin.
    registers.cc &= ~(7u << 11);
    registers.write32(nvmereg::CC, registers.cc);
    // MPSMIN is a power of two above 4 KiB, so 1 would mean 8 KiB pages at least. The driver works
    // with 4 KiB pages throughout, and the page size field cleared below selects exactly that.
    if (registers.mpsmin() != 0) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 7, "controller does not take 4 KiB pages (MPSMIN %u)",
                  registers.mpsmin());
        return failController();
    }
    registers.cc &= ~(0xFu << 7);
    registers.write32(nvmereg::CC, registers.cc);
    if (!registers.cssNvm()) return failController();
    // Selects the NVM command set and the queue entry sizes as powers of two: 6 for 64-byte
    // submission entries, 4 for 16-byte completion entries. They must be in place before I/O
    // queues are created.
    registers.cc = (registers.cc & ~(7u << 4) & ~(0xFu << 16) & ~(0xFu << 20)) | 6u << 16 | 4u << 20;
    registers.write32(nvmereg::CC, registers.cc);
    registers.refreshCapabilities();
    // A register read of all ones is what a device gone from the bus returns, so there is no point
    // in waiting for it to become ready.
    if (registers.read32(nvmereg::CSTS) == 0xFFFFFFFF) return failController();
    if (!registers.enableAndWaitReady()) return failController();
    if (!identifyController().ok()) return failController();
    if (nvmeVendorPreparationTarget.vendorId != 0 && pciVendorId == nvmeVendorPreparationTarget.vendorId &&
        pciDeviceId == nvmeVendorPreparationTarget.deviceId) {
        // The identify data is read again because the command may have changed what the controller
        // reports. If that second read fails, the copy from the first one remains in use.
        if (sendVendorSpecificC0().ok()) identifyController();
        else traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 8, "vendor preparation command failed");
    }
    ULONG nn;
    // Bytes 516 to 519 hold the number of namespaces. They are copied out because the byte buffer
    // promises no alignment for a 32-bit read.
    memcpy(&nn, identifyController_ + 516, 4);
    if (nn == 0) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 9, "controller reports no namespaces");
        return failController();
    }
    if (!identifyActiveNamespaces().ok()) return failController();
    if (!namespaces.build(identifyController_, activeNamespaces)) return failController();
    namespaceZero = namespaces.find(0);
    enableHostMemoryBuffer();
    state = NvmePortState::Initialized;
    return true;
}

bool NvmePort::allocateIoQueues() {
    if (state == NvmePortState::Started || state == NvmePortState::logicalStateDisabled) return true;
    if (state != NvmePortState::Initialized) return false;
    if (registers.mode != InterruptMode::MsiX && !isCrashdumpMode()) registers.write32(nvmereg::INTMS, 0xFFFFFFFF);
    ULONG depth = registers.mqes();
    if (settings.maxIoQueueEntries < depth) depth = settings.maxIoQueueEntries;
    // A queue holds at least two entries and at most MQES + 1.
    if (depth < 2) depth = 2;
    if (depth > registers.mqes() + 1) depth = registers.mqes() + 1;
    queues.ioQueueDepth = depth;
    translator.identifyData = identifyController_;
    // In crash dump mode the queues are created with the small fixed size, so that they fit the
    // dump region, although ioQueueDepth still records the negotiated depth.
    ULONG creation = isCrashdumpMode() ? kDumpQueueEntries : depth;
    for (USHORT id = 1; id <= queues.pairCount; ++id) {
        if (queues.cqs.count > id) continue;  // memory kept from an earlier bring-up
        if (queues.createQueuePair(id, queues.numa.nodeOf(id), creation, creation) != 0) {
            failController();
            return false;
        }
    }
    return true;
}

// Creates the I/O queues on the controller, sends the start-up features and moves the port from
// Initialized to Started. The queue memory must already exist from allocateIoQueues. Ports that
// are Started or logically disabled report success without any command.
bool NvmePort::startIoQueues() {
    if (state == NvmePortState::logicalStateDisabled) return true;
    if (state == NvmePortState::Started) return true;
    if (state != NvmePortState::Initialized) return false;
    bool masked = registers.mode != InterruptMode::MsiX && !isCrashdumpMode();
    if (masked) registers.write32(nvmereg::INTMS, 0xFFFFFFFF);
    state = NvmePortState::Starting;
    ULONG m = registers.usableMessageCount();
    ULONG g = queues.requestedCount;
    ULONG sqGranted = g, cqGranted = g;
    if (!setNumberOfQueues(&sqGranted, &cqGranted).ok()) return failController();
    // A pair needs one of each: the controller may grant the two kinds differently.
    ULONG c = sqGranted < cqGranted ? sqGranted : cqGranted;
    ULONG n;
    // With fewer than two messages the I/O queue cannot have its own, so the port falls back to
    // the admin pair plus one I/O pair, and the completion queue shares vector 0.
    if (m < 2) {
        n = 2;
        registers.intmsMasking = 1;
    } else {
        // Here n counts the admin pair too, hence the + 1, and the lowest limit wins. With 8
        // requested, 16 submission and 4 completion queues granted and 9 messages, c is 4 and n is
        // 5: the admin pair and I/O queues 1 to 4.
        n = c + 1;
        if (g < n) n = g;
        if (m < n) n = m;
    }
    if (n > queues.sqs.count) n = queues.sqs.count;  // never more pairs than exist in memory
    queues.pairCount = queues.requestedCount = static_cast<USHORT>(n);
    registers.queuePairCount = n;
    // The core map must not point at queues that will not be created, so it is lowered before the
    // queues go live.
    if (n < coreTypeMap.queueCount) {
        coreTypeMap.lowerQueueCount(n);
        coreTypeMap.trace();
    }
    // Zero means no threshold was configured and the controller keeps its own. The command is best
    // effort; its result does not affect the start.
    if (settings.temperatureThreshold != 0) {
        NvmeCommandRecord r = adminRecord(0x09);
        r.entry.cdw10 = 0x04;
        r.entry.cdw11 = static_cast<ULONG>(settings.temperatureThreshold) & 0xFFFF;
        adminCommand.reset();
        adminCommand.setRecord(r);
        executeAdminCommand(&adminCommand);
    }
    for (USHORT id = 1; id < n; ++id) {
        NvmeCompletionQueue* cq = queues.cq(id);
        NvmeSubmissionQueue* sq = queues.sq(id);
        cq->restart();
        sq->restart(cq);
        // The completion queue must exist on the controller before the submission queue that names
        // it, so Create I/O Completion Queue (05h) is sent first and 01h only if it succeeded.
        NvmeCommandRecord r = adminRecord(0x05);
        r.entry.prp1 = cq->physical;
        // The queue ID is in the low half and the zero-based size in the high half: queue 1 with
        // 256 entries is 0x00FF0001.
        r.entry.cdw10 = id | (cq->entries - 1) << 16;
        // The low bits say that the memory is contiguous and interrupts are enabled; the high half
        // is the interrupt vector, equal to the queue ID unless one vector is shared.
        r.entry.cdw11 = 0x3 | static_cast<ULONG>(registers.intmsMasking ? 0 : id) << 16;
        adminCommand.reset();
        adminCommand.setRecord(r);
        NvmeCommandResult result = submitAndWait(&adminCommand, nullptr);
        if (result.ok()) {
            r = adminRecord(0x01);
            r.entry.prp1 = sq->physical;
            r.entry.cdw10 = id | (sq->entries - 1) << 16;
            // Marks the memory as contiguous, sets priority class 2 and names the completion queue
            // with the same ID. The priority has no effect under the round robin arbitration
            // chosen in startAdminQueues.
            r.entry.cdw11 = 0x1 | 2u << 1 | static_cast<ULONG>(id) << 16;
            adminCommand.reset();
            adminCommand.setRecord(r);
            result = submitAndWait(&adminCommand, nullptr);
        }
        if (!result.ok()) {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 10, "I/O queue %u: %s (%u/%u), AQA 0x%x", id,
                      commandResultName(result.code), result.sct, result.sc, registers.read32(nvmereg::AQA));
            return failController();
        }
    }
    if (!isCrashdumpMode()) {
        NvmeCommandResult apst = configureApst();
        if (!apst.ok()) traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 11, "APST: %s", commandResultName(apst.code));
    }
    // Bit 0 of byte 525 reports a volatile write cache. Without one, the feature that switches it
    // is not sent.
    if (identifyController_[525] & 1) {
        NvmeCommandRecord r = adminRecord(0x09);
        r.entry.cdw10 = 0x06;
        r.entry.cdw11 = translator.writeCacheEnable ? 1 : 0;
        adminCommand.reset();
        adminCommand.setRecord(r);
        executeAdminCommand(&adminCommand);
    }
    static const char kSkipModel[9] = {'K', 'E', 'S', 'T', 'R', 'I', 'X', '3', 0};
    if (memcmp(identifyController_ + 24, kSkipModel, 9) != 0) {
        configureAsyncEvents();
        aerHandler.ringCapacity = settings.aerLimit > 10 ? settings.aerLimit : 10;
        aerHandler.unmaskDelayMs = settings.aerUnmaskDelayMs;
        aerHandler.logNamespaceId = 0xFFFFFFFF;
        // The dump instance has no one to tell and no arena to spare for the records.
        if (!isCrashdumpMode()) {
            // The controller's limit on outstanding event requests is zero-based, so 3 allows 4.
            // The configured limit can lower that number but not raise it.
            ULONG count = identifyController_[259] + 1u;
            if (count > settings.aerLimit) count = settings.aerLimit;
            if (aerHandler.prepareRecords(count)) aerHandler.arm(count);
        }
    }
    state = NvmePortState::Started;
    USHORT oncs;
    memcpy(&oncs, identifyController_ + 520, 2);
    // Bit 6 of ONCS reports support for the timestamp feature. The first timestamp is sent
    // synchronously, and the timer then has a period of 3,600,000 ms, one hour.
    if (!isCrashdumpMode() && (oncs & 0x40) && !getDriverGlobals()->winPe) {
        if (timestampTimer.queued()) {
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 12, "timestamp timer already queued");
        } else {
            sendTimestamp(true);
            timestampTimer.start(3'600'000);
        }
    }
    readErrorRecoveryLog();
    if (!isCrashdumpMode()) {
        watchdog.stop = 0;
        watchdog.start(500);
    }
    // The mask is lifted last, when queues, state and watchdog are ready for completions.
    if (masked) registers.write32(nvmereg::INTMC, 0xFFFFFFFF);
    return true;
}

bool NvmePort::sendTimestamp(bool synchronous) {
    USHORT oncs;
    memcpy(&oncs, identifyController_ + 520, 2);
    // The checks are repeated here because the method can also be called outside start-up, when
    // the unit may be powered down or the port stopped.
    if (isCrashdumpMode() || !(oncs & 0x40) || unitPoweredDown ||
        !(state == NvmePortState::Initialized || state == NvmePortState::Starting ||
          state == NvmePortState::Started)) {
        return false;
    }
    timestampCommand.rebuild();
    if (synchronous) {
        NvmeCommandResult r = executeAdminCommand(&timestampCommand);
        return r.ok();
    }
    // The asynchronous path has to build the PRP list itself before submitting. Its return value
    // means that the command was submitted, not that the controller accepted the timestamp.
    if (!buildPrpList(&timestampCommand).ok()) return false;
    return submitAdminCommand(&timestampCommand);
}

void NvmePort::readErrorRecoveryLog() {
    if (isCrashdumpMode()) return;
    NvmeCommandRecord r = adminRecord(0x02, 0xFFFFFFFF);
    // The high half is the zero-based length in dwords: 0x7F + 1 = 128 dwords, which matches the
    // 512-byte buffer below.
    r.entry.cdw10 = 0xC1 | 0x7Fu << 16;
    adminCommand.reset();
    adminCommand.setRecord(r);
    adminCommand.dataBuffer = adminPage.virtualAddress;
    adminCommand.dataLength = 512;
    if (!executeAdminCommand(&adminCommand).ok()) return;
    memcpy(errorRecoveryLog, adminPage.virtualAddress, 512);
    ULONG64 guidLow, guidHigh;
    memcpy(&guidLow, errorRecoveryLog + 496, 8);
    memcpy(&guidHigh, errorRecoveryLog + 504, 8);
    // The log page is vendor-defined, so its contents count only if the GUID in the last 16 bytes
    // matches. The page is kept either way, and the flag says whether it may be interpreted.
    errorRecoveryLogValid = guidLow == 0xAE3430FE2131D944ull && guidHigh == 0x5A1983BA3DFD4DABull;
    if (errorRecoveryLogValid) {
        USHORT wait;
        memcpy(&wait, errorRecoveryLog, 2);
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 13, "panic reset wait %u ms", wait);
    }
}

// Lends host memory to the controller through Set Features 0Dh. It is optional: running out of
// budget or a failed command leaves the bring-up going, with the buffer not enabled.
void NvmePort::enableHostMemoryBuffer() {
    ULONG hmpre, hmmin;
    memcpy(&hmpre, identifyController_ + 272, 4);
    memcpy(&hmmin, identifyController_ + 276, 4);
    if (isCrashdumpMode() || !hostMemoryBuffer.on || hmpre == 0) return;
    HostMemoryBuffer::Description d;
    if (hostMemoryBuffer.allocated) {
        // A buffer from an earlier bring-up is described again instead of allocated, so it is
        // charged to the shared page budget just once.
        hostMemoryBuffer.describe(&d, 1);
    } else {
        ULONG preferred = hmpre;
        if (hostMemoryBuffer.maxPages != 0 && hostMemoryBuffer.maxPages < preferred) preferred = hostMemoryBuffer.maxPages;
        ULONG total = platformContext->hostMemoryBufferBudgetPages;
        ULONG used = platformContext->hostMemoryBufferPagesUsed;
        // The budget is shared through the platform context; the comparison keeps the unsigned
        // subtraction from wrapping when more is used than the total. With 16384 pages preferred,
        // a cap of 8192 and 4096 left, the request ends at 4096.
        ULONG available = total > used ? total - used : 0;
        if (available <= hmmin) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 14, "host memory buffer: %u pages left, %u needed", available,
                      hmmin);
            return;
        }
        if (available < preferred) preferred = available;
        if (!hostMemoryBuffer.allocate(hmmin, preferred, &d)) return;
        platformContext->hostMemoryBufferPagesUsed += hostMemoryBuffer.size;
    }
    NvmeCommandRecord r = adminRecord(0x09);
    r.entry.cdw10 = 0x0D;
    // Bit 0 enables the buffer. Bit 1 tells the controller that it gets back memory it used
    // before.
    r.entry.cdw11 = 1u | (d.memoryReturn ? 2u : 0u);
    r.entry.cdw12 = d.pages;
    // The descriptor list address is split into its low and high 32 bits, followed by the number
    // of descriptors.
    r.entry.cdw13 = static_cast<ULONG>(d.listPhysical);
    r.entry.cdw14 = static_cast<ULONG>(d.listPhysical >> 32);
    r.entry.cdw15 = d.count;
    adminCommand.reset();
    adminCommand.setRecord(r);
    hostMemoryBuffer.enabled = executeAdminCommand(&adminCommand).ok() ? 1 : 0;
}
