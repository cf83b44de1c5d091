/*
 * Puts the volume port between StorPort and the layer below. Driver entry builds one registration
 * from the lower layer's staged template, and the callbacks turn the adapter extension into a
 * VolPort and pass work on to the saved lower routines. Find-adapter constructs that VolPort
 * inside the extension, so the later callbacks depend on its success. Hardware initialization
 * leads to the passive routine, which starts discovery; until the port is ready, ordinary requests
 * are turned away as busy. A crash-dump instance registers its own I/O pair and polls the lower
 * interrupt routine while discovery runs.
 */
#include "volport/DriverEntry.h"

#include <new>
#include <string.h>

#include "platform/CdbFields.h"
#include "platform/DiagnosticNames.h"
#include "platform/DriverGlobals.h"
#include "platform/OsServices.h"
#include "platform/PlatformContext.h"
#include "raidport/Raidport.h"
#include "volport/DumpVolume.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"

namespace volport {

namespace {
LowerDriverEntry g_lowerEntry = nullptr;
HW_INITIALIZATION_DATA g_registered;
constexpr ULONG kFindAdapterExtendedFunction = 103;
constexpr ULONG kSmartTimerMinimumMs = 30000;
constexpr ULONG kDumpPollStallUs = 20;
// Counts stalled time only: 60 seconds, or 3,000,000 polls of 20 microseconds.
constexpr ULONG kDumpScanLimitUs = 60 * 1000 * 1000;

VolPort* portOf(PVOID ext) { return static_cast<VolPort*>(ext); }
}  // namespace

void setLowerDriverEntry(LowerDriverEntry entry) { g_lowerEntry = entry; }

const HW_INITIALIZATION_DATA* registeredTemplate() { return &g_registered; }

NTSTATUS DriverEntry(void* driverObject, UNICODE_STRING* registryPath) {
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::DriverEntry");
    initDriverGlobals(getDriverGlobals(), driverObject, registryPath);

    StagedLowerLayer* staged = stagedLowerLayer();
    // Cleared before the lower entry runs, so a size it leaves alone reads as 0 and is caught by
    // the size check below.
    memset(staged, 0, sizeof(*staged));
    if (g_lowerEntry != nullptr) {
        const NTSTATUS status = g_lowerEntry(driverObject, registryPath, staged);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    ULONG size = staged->tmpl.HwInitializationDataSize;
    if (size != sizeof(HW_INITIALIZATION_DATA) && size != kHwInitializationDataSizeOld) {
        // No layer below has filled it yet: register the older, shorter form.
        size = kHwInitializationDataSizeOld;
    }
    HW_INITIALIZATION_DATA local;
    // Clearing matters for the shorter form: the copy stops at its size, and the members past it
    // must read as null.
    memset(&local, 0, sizeof(local));
    memcpy(&local, &staged->tmpl, size);
    local.HwInitializationDataSize = size;
    // Added to what the lower layer asked for, because both layers share one extension per adapter
    // and one per request.
    local.DeviceExtensionSize += kVolPortBytes;
    local.SrbExtensionSize += kVolPortRequestBytes;
    local.HwInitialize = VolPortHwInitialize;
    local.HwFindAdapter = VolPortFindAdapter;
    local.HwResetBus = VolPortResetBus;
    local.HwAdapterControl = VolPortAdapterControl;
    local.HwInterrupt = VolPortInterrupt;
    const bool dump = isCrashdumpMode();
    local.HwBuildIo = dump ? VolPortDumpBuildIo : VolPortBuildIo;
    local.HwStartIo = dump ? VolPortDumpStartIo : VolPortStartIo;
    // HwUnitControl is set only when the full structure is registered, and only if the lower layer
    // has a routine behind it.
    if (size == sizeof(HW_INITIALIZATION_DATA)) {
        local.HwUnitControl = staged->tmpl.HwUnitControl != nullptr ? VolPortUnitControl : nullptr;
    }
    g_registered = local;
    const NTSTATUS status = StorPortInitialize(driverObject, registryPath, &local, nullptr);
    if (driverObject != nullptr) {
        // The RAID port layer's unload runs StorPort's own first.
        auto* object = static_cast<DRIVER_OBJECT*>(driverObject);
        // This must follow StorPortInitialize, which fills in DriverUnload: the routine kept here
        // is StorPort's own, and replacing it earlier would lose it.
        raidport::keepPortDriverUnload(object->DriverUnload);
        object->DriverUnload = raidport::RaidportDriverUnload;
    }
    return status;
}

ULONG VolPortFindAdapter(PVOID ext, PVOID hwContext, PVOID busInformation, char* argumentString,
                         PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) {
    if (isCrashdumpMode()) {
        const bool fullLength = config->Length >= sizeof(PORT_CONFIGURATION_INFORMATION);
        if (config->DumpRegion.VirtualBase == nullptr || (fullLength && config->MiniportDumpData == nullptr)) {
            return SP_RETURN_BAD_CONFIG;
        }
        // Must come before acquire: clearing the table afterwards would forget the context this
        // adapter has just joined.
        prepareDumpInstanceContexts(config);
    }
    PlatformContext* context = PlatformContext::acquire(ext, config, "VolPort");
    if (context == nullptr) {
        return SP_RETURN_ERROR;
    }
    if (context->osLevel >= 6) {
        const ULONG status = StorPortExtendedFunction(kFindAdapterExtendedFunction, ext, 1, 1);
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPortFindAdapter extended function 103: 0x%x", status);
    }
    // StorPort owns the extension memory, so the port is constructed in place and, on failure,
    // ended by an explicit destructor call instead of delete. The context is released last because
    // the port was built with a pointer to it.
    VolPort* port = new (ext) VolPort(context, ext);
    const ULONG result = port->configureAdapter(hwContext, busInformation, argumentString, config, again);
    if (result != SP_RETURN_FOUND) {
        port->~VolPort();
        PlatformContext::release(ext);
    }
    return result;
}

// The lower layer starts first, and its answer is the one StorPort gets. If StorPort accepts
// passive initialization it calls the passive routine itself later; if enabled stays 0, the
// routine is run here at once so that discovery still starts.
BOOLEAN VolPortHwInitialize(PVOID ext) {
    VolPort* port = portOf(ext);
    BOOLEAN result = 1;
    if (port->lowerTemplate.HwInitialize != nullptr) {
        result = port->lowerTemplate.HwInitialize(port->lowerExtension());
    }
    BOOLEAN enabled = 0;
    StorPortNotification(EnablePassiveInitialization, ext, hwStorPassiveInitializeRoutine, &enabled);
    if (!enabled) {
        hwStorPassiveInitializeRoutine(ext);
    }
    return result;
}

BOOLEAN hwStorPassiveInitializeRoutine(PVOID ext) {
    VolPort* port = portOf(ext);
    if (port->lowerPassiveRoutine != nullptr && !port->lowerPassiveRoutine(port->lowerExtension())) {
        // The layer below has gone already; no removal follows a failed start.
        port->tearDown();
        return 0;
    }
    ULONG period = 0;
    // A missing value, or one below the minimum, leaves smartPeriodMs as it was: 29999 is ignored,
    // 30000 is taken.
    if (port->context != nullptr && port->context->readRegistryDword("NuvellSmartTimer", &period) &&
        period >= kSmartTimerMinimumMs) {
        port->smartPeriodMs = period;
    }
    port->startDiscovery();
    if (isCrashdumpMode()) {
        // A scan that could not even start leaves nothing to wait for: polling on would hang
        // the dump, while a BUSY adapter lets the dump stack give up.
        // The processor waits between polls, for the devices to answer, and gives up after a
        // bound: a scan that never ends must not hang the dump.
        ULONG waitedUs = 0;
        // Each pass calls the lower interrupt routine by hand and then runs the queued deferred
        // calls, which is also how internal requests get submitted. The loop ends without a ready
        // port once discovery has stopped and the state is no longer Enumerating.
        while (!port->isReady() && (port->discovery.running() ||
                                    port->currentState() == VolPortState::Enumerating)) {
            if (port->lowerTemplate.HwInterrupt != nullptr) {
                port->lowerTemplate.HwInterrupt(port->lowerExtension());
            }
            getOsServices()->runDeferredCalls(false);
            if (port->isReady() || waitedUs >= kDumpScanLimitUs) {
                break;
            }
            StorPortStallExecution(kDumpPollStallUs);
            waitedUs += kDumpPollStallUs;
        }
    }
    return 1;
}

BOOLEAN VolPortInterrupt(PVOID ext) {
    VolPort* port = portOf(ext);
    return port->lowerTemplate.HwInterrupt != nullptr ? port->lowerTemplate.HwInterrupt(port->lowerExtension()) : 0;
}

BOOLEAN VolPortMsiInterrupt(PVOID ext, ULONG messageId) {
    VolPort* port = portOf(ext);
    return port->lowerMsiRoutine != nullptr ? port->lowerMsiRoutine(port->lowerExtension(), messageId) : 0;
}

BOOLEAN VolPortBuildIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) { return portOf(ext)->buildIo(srb); }

BOOLEAN VolPortDumpBuildIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    VolPort* port = portOf(ext);
    if (port->context != nullptr) {
        const DumpContextBlock& block = port->context->dumpBlock;
        const USHORT encoded =
            port->context->dumpMode == DUMP_MODE_CRASH ? block.dumpFileVolumeAddress : block.hibernationVolumeAddress;
        // Bit 0 marks the address as present, bits 1 to 7 hold the path, bits 8 to 13 the target
        // and bits 14 and 15 the LUN. For 0x4305, low is 0x05 and high is 0x43, which gives path
        // 2, target 3, LUN 1. An even value such as 0 leaves the SRB's own address in place.
        const UCHAR low = static_cast<UCHAR>(encoded & 0xFF);
        const UCHAR high = static_cast<UCHAR>(encoded >> 8);
        if ((low & 1) != 0) {
            srb->PathId = static_cast<UCHAR>(low >> 1);
            srb->TargetId = static_cast<UCHAR>(high & 0x3F);
            srb->Lun = static_cast<UCHAR>(high >> 6);
        }
    }
    return port->buildIo(srb);
}

BOOLEAN VolPortStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    VolPort* port = portOf(ext);
    const UCHAR function = srb->Function;
    // The adapter's removal goes on whatever the state, as build I/O let it.
    if (!port->isReady() && !isAdapterRemovalRequest(srb) && function != SRB_FUNCTION_DUMP_POINTERS &&
        function != SRB_FUNCTION_FREE_DUMP_POINTERS && function != SRB_FUNCTION_GET_DUMP_INFO &&
        function != SRB_FUNCTION_FREE_DUMP_INFO) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        return 0;
    }
    return VolPortRequest::of(port, srb)->startIo(srb);
}

BOOLEAN VolPortDumpStartIo(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    // A nonzero status is taken as an answer already given, so the request is not sent down.
    if (srb->SrbStatus != 0) {
        return 1;
    }
    return VolPortStartIo(ext, srb);
}

BOOLEAN VolPortResetBus(PVOID ext, ULONG pathId) {
    if (isCrashdumpMode()) {
        return 1;
    }
    VolPort* port = portOf(ext);
    // Internal requests keep their timeouts on this timer list. It is stopped so that they do not
    // start resets of their own while this one runs, and both branches below must reach the rearm.
    if (port->context != nullptr) {
        port->context->timers.stop();
    }
    BOOLEAN result;
    Volume* accelerated = port->acceleratedVolume;
    if (accelerated != nullptr && pathId == accelerated->key.path && accelerated->members[0] != nullptr &&
        accelerated->members[1] != nullptr) {
        // The path StorPort sees is not where the members live: both of theirs are reset.
        const BOOLEAN first = port->lowerResetBus(accelerated->members[0]->key.path);
        const BOOLEAN second = port->lowerResetBus(accelerated->members[1]->key.path);
        // Both resets have run by now, so a failed first one does not skip the second. Success
        // needs both: 1 and 0 give 0.
        result = first == second ? first : 0;
    } else {
        result = port->lowerResetBus(pathId);
    }
    if (port->context != nullptr) {
        port->context->timers.rearm();
    }
    return result;
}

SCSI_ADAPTER_CONTROL_STATUS VolPortAdapterControl(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    VolPort* port = portOf(ext);
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPortAdapterControl %s", adapterControlTypeName(type));
    if (type == ScsiStopAdapter || type == ScsiRestartAdapter) {
        if (!port->isReady()) {
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPortAdapterControl refused while %s",
                     volPortStateName(port->currentState()));
            return ScsiAdapterControlUnsuccessful;
        }
    }
    if (port->lowerTemplate.HwAdapterControl == nullptr) {
        // With no lower control routine, the query names itself as the only supported type and
        // writes no more entries than the caller's MaxControlType.
        if (type == ScsiQuerySupportedControlTypes && parameters != nullptr) {
            auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
            for (ULONG i = 0; i < list->MaxControlType; ++i) {
                list->SupportedTypeList[i] = (i == ScsiQuerySupportedControlTypes) ? 1 : 0;
            }
            return ScsiAdapterControlSuccess;
        }
        // There is no routine below to stop or restart, so these two succeed once they are past
        // the ready check above.
        return type == ScsiStopAdapter || type == ScsiRestartAdapter ? ScsiAdapterControlSuccess
                                                                     : ScsiAdapterControlUnsuccessful;
    }
    return port->lowerTemplate.HwAdapterControl(port->lowerExtension(), type, parameters);
}

SCSI_UNIT_CONTROL_STATUS VolPortUnitControl(PVOID ext, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    // Asked before the extension is used as a VolPort, so one that is not a platform context user
    // is answered without being touched.
    if (!isPlatformContextUser(ext)) {
        return ScsiUnitControlSuccess;
    }
    return portOf(ext)->unitControl(type, parameters);
}

}  // namespace volport
