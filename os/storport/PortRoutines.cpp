// StorPort's registration, queue-control, data-transfer, runtime-power and
// extended routines, on the adapters of the stand-in's PnP manager.
#include "os/process/Processes.h"
#include <algorithm>
#include <cstring>
#include <sstream>

#include "nt/irp.h"
#include "nt/miniport.h"
#include "nt/storportext.h"
#include "nt/storportpower.h"
#include "os/acpi/AcpiDriver.h"
#include "os/acpi/DsmDouble.h"
#include "os/kernel/MachineImpl.h"
#include "os/storport/PoFxCapture.h"
#include "os/storport/StorPort.h"

using hbxos::StorPort;
using hbxos::StorPortAdapter;
using hbxos::UnitAddress;

namespace {

// Finds the adapter that owns a device extension. The routines below use the reference without a
// further test, so this relies on fail not coming back for an unknown extension.
StorPortAdapter& adapterFor(void* ext, const char* routine) {
    StorPortAdapter* a = StorPort::current().adapterOf(ext);
    if (a == nullptr) {
        std::ostringstream s;
        s << routine << " for " << ext << ", which no started adapter owns";
        hbxos::machineImpl().fail("storport", s.str());
    }
    return *a;
}

// BTL8 or the adapter; false for another address type.
bool addressKey(const STOR_ADDRESS* address, std::array<uint8_t, 3>* key) {
    // A null address means the adapter itself. It gets the key FF FF FF, so the adapter and its
    // units can share one map of runtime-power entries.
    if (address == nullptr) {
        *key = {0xFF, 0xFF, 0xFF};
        return true;
    }
    // The cast below reads BTL8 fields, so the type has to be settled first. On false the key is
    // left as the caller set it.
    if (address->Type != STOR_ADDRESS_TYPE_BTL8) return false;
    const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
    *key = {btl->Path, btl->Target, btl->Lun};
    return true;
}

// Takes the next planned status off the front of the queue, one for each call, and falls back to
// the given value once the plan is empty. A plan of one BUSY therefore makes the first call return
// BUSY and the second return the fallback.
ULONG injected(std::deque<ULONG>& plan, ULONG otherwise) {
    if (plan.empty()) return otherwise;
    ULONG v = plan.front();
    plan.pop_front();
    return v;
}

// StorPort's own unload: the driver's registrations go. Its adapters must be gone before, and
// with them every block of pool the driver took for them: what is still held is reported here,
// at the unload, naming where it was allocated (not by a machine-wide check much later).
void storPortDriverUnload(DRIVER_OBJECT* driverObject) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "DriverUnload");
    auto& sp = StorPort::current();
    bool remained = false;
    std::vector<void*> owners;
    for (const auto& adapter : sp.adapters()) {
        // Other drivers may have adapters on the same machine; they are neither reported nor swept
        // for leaks here.
        if (adapter->registration().driverObject != driverObject) continue;
        if (adapter->state() != StorPortAdapter::State::Removed) {
            // Reported once, however many adapters remain.
            if (!remained) m.violation("storport", "the driver was unloaded while an adapter of it remained");
            remained = true;
        }
        // A removed adapter still counts as an owner: its extension address is what ties pool
        // blocks to it in the leak search below.
        if (adapter->extension() != nullptr) owners.push_back(adapter->extension());
    }
    // The registrations go even when an adapter remained, since each adapter works on its own
    // copy. AddDevice picks a registration by its position in this list, so the positions of later
    // entries shift here.
    std::erase_if(sp.registrations, [&](const hbxos::MiniportRegistration& r) { return r.driverObject == driverObject; });
    // With an adapter left, its memory is still in use and would be listed as leaked; on a stopped
    // machine the search is skipped as well.
    if (remained || m.stopped) return;
    std::ostringstream driver;
    driver << "the driver (driver object " << static_cast<const void*>(driverObject) << ")";
    for (auto& v : m.sweepLiveRedZones()) m.violation(v.kind, v.message);
    for (auto& v : m.unloadLeaks(owners, driver.str())) m.violation(v.kind, v.message);
}

}  // namespace

// Checks the miniport's record and keeps a copy for AddDevice. The outcome is stored in
// lastInitializeStatus for failures too, so a test can read why a driver did not register. A
// driver may call this more than once; each success appends one registration.
NTSTATUS StorPortInitialize(PVOID driverObject, PVOID, HW_INITIALIZATION_DATA* data, PVOID hwContext) {
    auto& m = hbxos::machineImpl();
    m.requireIrqlAtMost(PASSIVE_LEVEL, "StorPortInitialize");
    auto& sp = StorPort::current();
    NTSTATUS status = STATUS_SUCCESS;
    if (data == nullptr) {
        // Two record sizes are accepted, the current one and the older one. Of the routines, only
        // these four are mandatory; the adapter tests HwBuildIo, HwInterrupt, HwAdapterControl and
        // HwUnitControl for null before it uses them.
        status = STATUS_INVALID_PARAMETER;
    } else if (data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA) &&
               data->HwInitializationDataSize != kHwInitializationDataSizeOld) {
        status = STATUS_REVISION_MISMATCH;
    } else if (data->HwFindAdapter == nullptr || data->HwInitialize == nullptr || data->HwStartIo == nullptr ||
               data->HwResetBus == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    }
    sp.lastInitializeStatus = status;
    if (status != STATUS_SUCCESS) return status;
    hbxos::MiniportRegistration r;
    // Copies no more than the record claims, because an older caller's record ends earlier. The
    // size is kept beside it: the adapter treats HwUnitControl as absent when the size is below
    // the current one.
    std::memcpy(&r.data, data, data->HwInitializationDataSize);
    r.size = data->HwInitializationDataSize;
    r.driverObject = driverObject;
    r.hwContext = hwContext;
    sp.registrations.push_back(r);
    // Set only after success, so a refused driver keeps the unload routine it had. The driver
    // object is optional; without one there is nothing to hook.
    if (driverObject != nullptr) static_cast<DRIVER_OBJECT*>(driverObject)->DriverUnload = storPortDriverUnload;
    return STATUS_SUCCESS;
}

// The pause ends by itself after timeout seconds unless StorPortResumeDevice comes first. It holds
// back requests not yet sent; those the miniport already has go on.
BOOLEAN StorPortPauseDevice(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, ULONG timeout) {
    return adapterFor(ext, "StorPortPauseDevice").pauseUnit({path, target, lun}, timeout) ? 1 : 0;
}
BOOLEAN StorPortResumeDevice(PVOID ext, UCHAR path, UCHAR target, UCHAR lun) {
    return adapterFor(ext, "StorPortResumeDevice").resumeUnit({path, target, lun}) ? 1 : 0;
}
// The unit takes no new requests until this many of its outstanding ones have finished, or until
// StorPortDeviceReady. The adapter limits the count to what is really outstanding.
BOOLEAN StorPortDeviceBusy(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, ULONG requestsToComplete) {
    return adapterFor(ext, "StorPortDeviceBusy").unitBusy({path, target, lun}, requestsToComplete) ? 1 : 0;
}
BOOLEAN StorPortDeviceReady(PVOID ext, UCHAR path, UCHAR target, UCHAR lun) {
    return adapterFor(ext, "StorPortDeviceReady").unitReady({path, target, lun}) ? 1 : 0;
}
// Returns 0 for a depth of 0 and leaves the old depth in force.
BOOLEAN StorPortSetDeviceQueueDepth(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, ULONG depth) {
    return adapterFor(ext, "StorPortSetDeviceQueueDepth").setQueueDepth({path, target, lun}, depth) ? 1 : 0;
}
// Counts outstanding requests over all units, where StorPortDeviceBusy counts those of one.
BOOLEAN StorPortBusy(PVOID ext, ULONG requestsToComplete) {
    return adapterFor(ext, "StorPortBusy").adapterBusy(requestsToComplete) ? 1 : 0;
}
BOOLEAN StorPortReady(PVOID ext) { return adapterFor(ext, "StorPortReady").adapterReady() ? 1 : 0; }
BOOLEAN StorPortPause(PVOID ext, ULONG timeout) { return adapterFor(ext, "StorPortPause").pauseAdapter(timeout) ? 1 : 0; }
BOOLEAN StorPortResume(PVOID ext) { return adapterFor(ext, "StorPortResume").resumeAdapter() ? 1 : 0; }

// 0xFF is a wildcard for each part separately: path 0 with target 0xFF and lun 0xFF completes what
// is outstanding on the whole of bus 0. Requests still waiting in a queue are not touched.
void StorPortCompleteRequest(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, UCHAR status) {
    adapterFor(ext, "StorPortCompleteRequest")
        .completeAll({path, target, lun}, path == 0xFF, target == 0xFF, lun == 0xFF, status);
}

// The list lies in the port's record of the request, so the miniport may use it only while the
// request is outstanding. A second call for the same SRB rewrites it.
STOR_SCATTER_GATHER_LIST* StorPortGetScatterGatherList(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortGetScatterGatherList");
    return adapterFor(ext, "StorPortGetScatterGatherList").scatterGather(srb);
}

// Gives the miniport an address it can really read and write when DataBuffer was handed over
// unmapped. The SRB must be outstanding.
ULONG StorPortGetSystemAddress(PVOID ext, SCSI_REQUEST_BLOCK* srb, PVOID* systemAddress) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortGetSystemAddress");
    return adapterFor(ext, "StorPortGetSystemAddress").systemAddress(srb, systemAddress);
}

// Allowed only inside HwFindAdapter. The configuration argument is not used; the adapter remembers
// the block and frees it at removal.
PVOID StorPortGetUncachedExtension(PVOID ext, PORT_CONFIGURATION_INFORMATION*, ULONG bytes) {
    return adapterFor(ext, "StorPortGetUncachedExtension").uncachedExtension(bytes);
}

namespace {
// One flag for the whole process, not for each machine: it holds across machines until
// keepPoFxDescriptions is called again.
bool keepDescriptions = false;
}  // namespace

void hbxos::keepPoFxDescriptions(bool keep) { keepDescriptions = keep; }

// Registers a device or the adapter for runtime power, once for each address. The order matters to
// tests: each call is counted, but a planned status is taken only by a call whose arguments are
// valid, and an entry is made only when that status is success. A planned failure thus leaves no
// trace and the miniport may try again.
ULONG StorPortInitializePoFxPower(PVOID ext, STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortInitializePoFxPower");
    auto& a = adapterFor(ext, "StorPortInitializePoFxPower");
    a.poFxCalls++;
    std::array<uint8_t, 3> key{};
    if (!addressKey(address, &key) || device == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    ULONG status = injected(a.injectInitialize, STOR_STATUS_SUCCESS);
    if (status != STOR_STATUS_SUCCESS) return status;
    auto& e = a.poFx[key];
    if (e.registered) return STOR_STATUS_UNSUCCESSFUL;  // registered once per device
    e.registered = true;
    e.flags = device->Flags;
    if (keepDescriptions) {
        const auto* raw = reinterpret_cast<const uint8_t*>(device);
        const bool v3 = device->Version == STOR_POFX_DEVICE_VERSION_V3;
        // Works out how many bytes of the description to keep. The header takes 24 bytes in
        // version 3 and 16 otherwise; the first component follows with 40 or 32 bytes, then its
        // F-states. Version 3 with two F-states gives 24 + 40 + 2 times the size of one state.
        // Without components only the header is read.
        size_t bytes = v3 ? 24 : 16;
        if (device->ComponentCount != 0) {
            ULONG fStates = 0;
            // The F-state count is read at byte 8 of the first component, by copying, as the
            // address need not suit a ULONG access.
            std::memcpy(&fStates, raw + bytes + 8, sizeof(fStates));
            // The cap of 64 bounds the copy when the count is larger.
            bytes += (v3 ? 40 : 32) + std::min<ULONG>(fStates, 64) * sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
        }
        e.description.assign(raw, raw + bytes);
    }
    // Written on success only, and then always 0: the device is told that D3 cold is not on offer.
    if (d3Cold != nullptr) *d3Cold = 0;
    return STOR_STATUS_SUCCESS;
}

namespace {
// Shared by activate and idle: it keeps a count of active references for each registered address.
// Two activates and one idle leave the count at 1. Component 0 is the only one known here.
ULONG poFxReference(void* ext, STOR_ADDRESS* address, ULONG component, bool activate) {
    const char* routine = activate ? "StorPortPoFxActivateComponent" : "StorPortPoFxIdleComponent";
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, routine);
    auto& a = adapterFor(ext, routine);
    a.poFxCalls++;
    std::array<uint8_t, 3> key{};
    if (!addressKey(address, &key) || component != 0) return STOR_STATUS_INVALID_PARAMETER;
    auto it = a.poFx.find(key);
    if (it == a.poFx.end() || !it->second.registered) return STOR_STATUS_INVALID_DEVICE_REQUEST;
    // Activate and idle draw on separate plans, so a test can delay one without disturbing the
    // order of the other. A status other than success or BUSY leaves the count alone.
    ULONG status = injected(activate ? a.injectActivate : a.injectIdle, STOR_STATUS_SUCCESS);
    // BUSY: the transition is under way and the reference counts all the same.
    if (status == STOR_STATUS_SUCCESS || status == STOR_STATUS_BUSY) {
        if (activate) {
            it->second.active++;
        } else if (it->second.active == 0) {
            // The planned status has already been taken from its queue at this point, though the
            // caller gets this error instead.
            return STOR_STATUS_INVALID_PARAMETER;  // an idle without an active reference
        } else {
            it->second.active--;
        }
    }
    return status;
}
}  // namespace

// The SRB and the flags are ignored: the reference belongs to the address, not to a request.
ULONG StorPortPoFxActivateComponent(PVOID ext, STOR_ADDRESS* address, SCSI_REQUEST_BLOCK*, ULONG component, ULONG) {
    return poFxReference(ext, address, component, true);
}

ULONG StorPortPoFxIdleComponent(PVOID ext, STOR_ADDRESS* address, SCSI_REQUEST_BLOCK*, ULONG component, ULONG) {
    return poFxReference(ext, address, component, false);
}

ULONG StorPortSetUnitAttributes(PVOID ext, STOR_ADDRESS* address, ULONG attributes) {
    auto& a = adapterFor(ext, "StorPortSetUnitAttributes");
    std::array<uint8_t, 3> key{};
    // addressKey would accept null as the adapter, but attributes belong to a unit, so null is
    // turned away first.
    if (address == nullptr || !addressKey(address, &key)) return STOR_STATUS_INVALID_PARAMETER;
    a.unitAttributes.push_back({UnitAddress{key[0], key[1], key[2]}, attributes});
    return STOR_STATUS_SUCCESS;
}

// As with unit attributes, the notification is only recorded for a test to read, in the order of
// the calls, and needs a unit's address.
ULONG StorPortAsyncNotificationDetected(PVOID ext, STOR_ADDRESS* address, ULONG64 flags) {
    auto& a = adapterFor(ext, "StorPortAsyncNotificationDetected");
    std::array<uint8_t, 3> key{};
    if (address == nullptr || !addressKey(address, &key)) return STOR_STATUS_INVALID_PARAMETER;
    a.asyncNotifications.push_back({UnitAddress{key[0], key[1], key[2]}, flags});
    return STOR_STATUS_SUCCESS;
}

// Evaluates a platform method for the adapter (null address) or a unit. A DsmDouble, when there is
// one, answers for both. Without it the adapter's method goes to the ACPI driver and a unit's
// fails.
ULONG StorPortInvokeAcpiMethod(PVOID ext, STOR_ADDRESS* address, ULONG methodName, PVOID input, ULONG inputLength,
                               PVOID output, ULONG outputLength, ULONG* bytesReturned) {
    hbxos::machineImpl().requireIrqlAtMost(PASSIVE_LEVEL, "StorPortInvokeAcpiMethod");
    auto& a = adapterFor(ext, "StorPortInvokeAcpiMethod");
    std::array<uint8_t, 3> key{};
    if (!addressKey(address, &key)) return STOR_STATUS_INVALID_PARAMETER;
    // Recorded before evaluation, so failed calls are seen too. The first field tells an adapter
    // call from a unit call, since the key alone would read FF FF FF.
    a.acpiCalls.push_back({address == nullptr, UnitAddress{key[0], key[1], key[2]}, methodName});
    // Cleared first so that a unit's failing call at the end reports no output.
    if (bytesReturned != nullptr) *bytesReturned = 0;
    // The machine's platform methods, when a test describes them.
    if (hbxos::DsmDouble* dsm = hbxos::DsmDouble::current()) {
        uint32_t returned = 0;
        const bool done = dsm->evaluate(address == nullptr, key[0], key[1], key[2], methodName,
                                        static_cast<const uint8_t*>(input), inputLength,
                                        static_cast<uint8_t*>(output), outputLength, &returned);
        // The count is passed on even when the method failed.
        if (bytesReturned != nullptr) *bytesReturned = returned;
        return done ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
    }
    // The adapter's own object in the machine's ACPI namespace; units have none here.
    if (address == nullptr) {
        uint32_t returned = 0;
        const bool done = hbxos::AcpiDriver::current().evaluateAdapterMethod(
            ext, methodName, static_cast<const uint8_t*>(input), inputLength, static_cast<uint8_t*>(output),
            outputLength, &returned);
        if (bytesReturned != nullptr) *bytesReturned = returned;
        return done ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
    }
    return STOR_STATUS_UNSUCCESSFUL;
}

ULONG StorPortGetStartIoPerformanceParameters(PVOID ext, SCSI_REQUEST_BLOCK* srb,
                                              STARTIO_PERFORMANCE_PARAMETERS* parameters) {
    // Called for its check alone: an extension that no adapter owns is reported before the
    // arguments are looked at.
    adapterFor(ext, "StorPortGetStartIoPerformanceParameters");
    // A larger structure is accepted; only the fields known here are filled.
    if (srb == nullptr || parameters == nullptr || parameters->Size < sizeof(STARTIO_PERFORMANCE_PARAMETERS)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PROCESSOR_NUMBER number{};
    KeGetCurrentProcessorNumberEx(&number);
    parameters->MessageNumber = 0;
    // The channel is the processor's number within its group, so processor 3 of group 0 and
    // processor 3 of group 1 both get channel 3.
    parameters->ChannelNumber = number.Number;
    return STOR_STATUS_SUCCESS;
}

namespace {
// The processors of the machine form one NUMA node per processor group.
ULONG extendedProcessorFunction(ULONG functionCode, ULONG_PTR argument1, ULONG_PTR argument2) {
    // The number of groups is the highest group of an active processor plus one: processors in
    // groups 0 and 1 give 2. Since each group is one node, the same number answers the node
    // queries.
    USHORT groups = 0;
    for (ULONG i = 0; i < KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS); ++i) {
        PROCESSOR_NUMBER n{};
        KeGetProcessorNumberFromIndex(i, &n);
        if (n.Group + 1u > groups) groups = static_cast<USHORT>(n.Group + 1);
    }
    switch (functionCode) {
    // The group count is written as a USHORT, while the node counts below are written as a ULONG;
    // the miniport's variable must have the matching width.
    case ExtFunctionGetActiveGroupCount:
        if (argument1 == 0) return STOR_STATUS_INVALID_PARAMETER;
        *reinterpret_cast<USHORT*>(argument1) = groups;
        return STOR_STATUS_SUCCESS;
    case ExtFunctionGetGroupAffinity:
        // Here argument1 is an input, the group number, and the result goes through argument2. A
        // number at or past the count is refused.
        if (argument2 == 0 || argument1 >= groups) return STOR_STATUS_INVALID_PARAMETER;
        *reinterpret_cast<KAFFINITY*>(argument2) = KeQueryGroupAffinity(static_cast<USHORT>(argument1));
        return STOR_STATUS_SUCCESS;
    case ExtFunctionGetActiveNodeCount:
        if (argument1 == 0) return STOR_STATUS_INVALID_PARAMETER;
        *reinterpret_cast<ULONG*>(argument1) = groups;
        return STOR_STATUS_SUCCESS;
    case ExtFunctionGetHighestNodeNumber:
        if (argument1 == 0) return STOR_STATUS_INVALID_PARAMETER;
        *reinterpret_cast<ULONG*>(argument1) = groups == 0 ? 0 : groups - 1u;
        return STOR_STATUS_SUCCESS;
    // The same mask as the group query, but with the group number beside it, as node and group
    // numbers coincide here.
    case ExtFunctionGetNodeAffinity: {
        if (argument2 == 0 || argument1 >= groups) return STOR_STATUS_INVALID_PARAMETER;
        auto* affinity = reinterpret_cast<GROUP_AFFINITY*>(argument2);
        *affinity = GROUP_AFFINITY{};
        affinity->Group = static_cast<USHORT>(argument1);
        affinity->Mask = KeQueryGroupAffinity(static_cast<USHORT>(argument1));
        return STOR_STATUS_SUCCESS;
    }
    default: return STOR_STATUS_NOT_IMPLEMENTED;
    }
}
}  // namespace

namespace {
// A unit's (or the adapter's) component 0 that registered with PoFx takes a latency.
ULONG setComponentLatency(hbxos::StorPortAdapter& a, STOR_ADDRESS* address, ULONG component, ULONG64 latency) {
    hbxos::machineImpl().requireIrqlAtMost(DISPATCH_LEVEL, "StorPortPoFxSetComponentLatency");
    std::array<uint8_t, 3> key{};
    if (!addressKey(address, &key) || component != 0) return STOR_STATUS_INVALID_PARAMETER;
    auto it = a.poFx.find(key);
    if (it == a.poFx.end() || !it->second.registered) return STOR_STATUS_INVALID_DEVICE_REQUEST;
    a.componentLatencies.push_back({hbxos::UnitAddress{key[0], key[1], key[2]}, component, latency});
    return STOR_STATUS_SUCCESS;
}
}  // namespace

// One entry point for many functions, told apart by the code. The meaning of the arguments depends
// on the code, and argument3 is used only by the component latency.
ULONG StorPortExtendedFunction(ULONG functionCode, PVOID ext, ULONG_PTR argument1, ULONG_PTR argument2,
                               ULONG64 argument3) {
    // The processor and NUMA queries are the system's, not the adapter's: StorPort answers them
    // from the first find-adapter call on, before its adapter has started.
    switch (functionCode) {
    case ExtFunctionGetActiveGroupCount:
    case ExtFunctionGetGroupAffinity:
    case ExtFunctionGetActiveNodeCount:
    case ExtFunctionGetNodeAffinity:
    case ExtFunctionGetHighestNodeNumber:
        // An unknown extension is no error for these queries; the call is just not recorded.
        if (StorPortAdapter* known = StorPort::current().adapterOf(ext)) {
            known->extendedCalls.push_back({functionCode, {argument1, argument2}});
        }
        return extendedProcessorFunction(functionCode, argument1, argument2);
    // Answered before the adapter is looked up, and it leaves no entry in extendedCalls.
    case ExtFunctionGetRequestInfo:
        // StorPort finds the request by its SRB, whichever layer of the miniport asks.
        return hbxos::RequestInfoTable::current().answer(reinterpret_cast<const SCSI_REQUEST_BLOCK*>(argument1),
                                                         reinterpret_cast<STOR_REQUEST_INFO*>(argument2));
    default: break;
    }
    auto& a = adapterFor(ext, "StorPortExtendedFunction");
    // Recorded before the code is examined, so calls that end as not implemented can be seen too.
    // argument3 is not part of the record.
    a.extendedCalls.push_back({functionCode, {argument1, argument2}});
    switch (functionCode) {
    case ExtFunctionSetPowerSettingNotificationGuids:
        return a.registerPowerSettings(static_cast<ULONG>(argument1), reinterpret_cast<const GUID*>(argument2));
    case ExtFunctionGetMessageInterruptInformation:
        return a.messageInformation(static_cast<ULONG>(argument1),
                                    reinterpret_cast<MESSAGE_INTERRUPT_INFORMATION*>(argument2));
    case ExtFunctionInitializePerformanceOptimizations:
        return a.initializePerformance(reinterpret_cast<PERF_CONFIGURATION_DATA*>(argument1));
    case ExtFunctionPoFxSetComponentLatency:
        return setComponentLatency(a, reinterpret_cast<STOR_ADDRESS*>(argument1), static_cast<ULONG>(argument2),
                                   argument3);
    default: return STOR_STATUS_NOT_IMPLEMENTED;
    }
}
