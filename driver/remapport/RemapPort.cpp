/*
 * Brings up a remapping controller as a bus of child storage controllers. RemapPortFindAdapter
 * constructs a RemapPort in the device extension; discoverChildren then maps the BARs, scans one
 * or two PCI domains, gives qualifying functions a child slot and calls each child driver's own
 * find-adapter routine. The slots carry the state between these steps, from hardware description
 * to access ranges to the child's answer, which is merged into the adapter's configuration. The
 * crash-dump instance follows the same path without work items, message table or bug-check
 * callback.
 */
#include "remapport/RemapPort.h"
#include "nt/bugcheck.h"
#include "remapport/LinkRate.h"

#include <new>

#include "nt/hal.h"
#include "nt/pci.h"
#include "platform/DiagnosticNames.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x05}};
constexpr ULONG64 kMiB = 1ull << 20;
constexpr ULONG kMessageTableTag = makePoolTag("hbxr");

// The NVMe APST idle time-outs and the AC/DC power source.
const GUID kPowerSettingGuids[3] = {
    {0x7F68C523, 0x7536, 0x4A79, {0xB3, 0x39, 0x0B, 0xA0, 0x99, 0x8F, 0x5D, 0xC4}},
    {0x5E8C011F, 0x01BC, 0x4821, {0xB9, 0x47, 0xDE, 0xFF, 0xA9, 0x5A, 0xF8, 0xD2}},
    {0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}},
};

ULONG roundUp8(ULONG v) { return (v + 7) & ~7u; }

// Accepts mass-storage functions (base class 1) only: subclass 8 with programming interface 2 is
// NVMe, 6 is SATA and 4 is RAID. Subclass 8 with another interface is turned away.
bool qualifies(const PciFunction* f) {
    if (f->baseClass() != 1) return false;
    UCHAR sub = f->subclass();
    return (sub == 8 && f->progIf() == 2) || sub == 6 || sub == 4;
}

// Shifts link speeds 1 to 5 up by one, so that 0 is free to mean unknown: speed 3 becomes 4, speed
// 7 becomes 0.
ULONG linkSpeedCode(ULONG speed) { return speed >= 1 && speed <= 5 ? speed + 1 : 0; }

// Numbers the valid lane counts consecutively from 2, so x4 gives 4 and x16 gives 7. Any other
// width, including 0 for no link, gives 0.
ULONG linkWidthCode(ULONG width) {
    switch (width) {
        case 1: return 2;
        case 2: return 3;
        case 4: return 4;
        case 8: return 5;
        case 12: return 6;
        case 16: return 7;
        case 32: return 8;
        default: return 0;
    }
}

// The MSI-X vector count of the controller's own configuration copy; the list is bounded.
USHORT msixVectorsOf(const UCHAR* config) {
    if (!(config[pcireg::kStatus] & pcireg::kStatusCapabilities)) return 0;
    UCHAR ptr = config[pcireg::kCapabilityPointer];
    // Capabilities lie above the 64-byte header, so a smaller pointer ends the list. The 48 steps
    // are the number of dwords from 0x40 to 0xFF, which stops a list that loops. The upper bound
    // keeps the reads at ptr + 2 and ptr + 3 inside the 256 bytes.
    for (int walked = 0; walked < 48 && ptr >= 0x40 && ptr < 0xFC; ++walked) {
        ptr &= 0xFC;
        if (config[ptr] == pcireg::kCapMsix) {
            USHORT control = static_cast<USHORT>(config[ptr + 2] | config[ptr + 3] << 8);
            // The table size field holds the count minus one: a field of 0x01F means 32 vectors.
            return static_cast<USHORT>((control & 0x7FF) + 1);
        }
        ptr = config[ptr + 1];
    }
    return 0;
}

ULONG configDword(const UCHAR* config, ULONG offset) {
    return static_cast<ULONG>(config[offset]) | static_cast<ULONG>(config[offset + 1]) << 8 |
           static_cast<ULONG>(config[offset + 2]) << 16 | static_cast<ULONG>(config[offset + 3]) << 24;
}
}  // namespace

// Every child area has the size needed by the larger child driver, so either kind fits in any
// slot. Rounding to 8 keeps the next area aligned; an extension of 13 bytes takes 16.
ULONG RemapPort::childAreaBytes() { return sizeof(ChildExtensionPrefix) + roundUp8(largerChildDeviceExtensionSize()); }

// The device extension size put into the bus driver's template: this object, then one area per
// child slot. It depends on the child templates, so those have to be filled first.
ULONG RemapPort::extensionBytes() { return roundUp8(sizeof(RemapPort)) + kChildSlotCount * childAreaBytes(); }

// Has to use the same layout as extensionBytes. The child template sizes must not change once an
// extension has been allocated, or the areas would move.
void* RemapPort::childArea(ULONG index) {
    return reinterpret_cast<UCHAR*>(this) + roundUp8(sizeof(RemapPort)) + index * childAreaBytes();
}

// ---------------------------------------------------------------- find-adapter

ULONG RemapPortFindAdapter(PVOID extension, PVOID, PVOID, char*, PORT_CONFIGURATION_INFORMATION* config, BOOLEAN*) {
    PlatformContext* context = PlatformContext::acquire(extension, config, "RemapPort");
    if (context == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 1, "RemapPortFindAdapter: no platform context");
        return SP_RETURN_ERROR;
    }
    // The prefix lies directly in front of the extension, so it can be reached before the
    // RemapPort object exists.
    auto* prefix = static_cast<RemapPortExtensionPrefix*>(extension) - 1;
    // Starts zeroed, so if neither source below is used, the configuration bytes and the device ID
    // taken from them are 0.
    UCHAR pciConfig[256] = {};
    if (isCrashdumpMode() && context->dumpBlock.hasPciCopy()) {
        for (ULONG i = 0; i < sizeof pciConfig; ++i) pciConfig[i] = context->dumpBlock.pciConfig[i];
    } else if (config->DumpMode != 3) {
        StorPortGetBusData(prefix->transport->hwDeviceExtension(), PCIConfiguration, config->SystemIoBusNumber,
                           config->SlotNumber, pciConfig, sizeof pciConfig);
    }
    USHORT deviceId = static_cast<USHORT>(pciConfig[2] | pciConfig[3] << 8);
    auto* port = new (extension) RemapPort(context, deviceId);
    // Has to follow the construction, because the constructor clears controllerConfig. The BAR
    // mapping step reads the bus and memory windows from this copy.
    for (ULONG i = 0; i < sizeof pciConfig; ++i) port->controllerConfig[i] = pciConfig[i];
    ULONG result = port->discoverChildren(config);
    if (result != SP_RETURN_FOUND) {
        // The destructor still uses the context's pool owner, so the context is released after it.
        port->~RemapPort();
        PlatformContext::release(extension);
    }
    return result;
}

namespace {
constexpr UCHAR kBugCheckComponent[] = "HBX_REMAPPORT";
}

RemapPort::RemapPort(PlatformContext* context, USHORT deviceId)
    : controllerDeviceId(deviceId),
      platformContext(context),
      uncachedCursor(nullptr),
      uncachedBytesLeft(0),
      portConfig{},
      bugCheck{},
      passiveInitializationDone(0),
      linkRateEnabledByRegistry(0),
      linkRateEnabledByDsm(0),
      linkRateSuspended(0),
      linkRateDeactivated(0),
      managementLevel(0),
      pendingManagementRequest(nullptr),
      levelWorker{},
      powerWorker{},
      unitPowerWorker{},
      removalOwed(nullptr),
      maximumTransferLength(kRemapMaximumTransferLength),
      numberOfPhysicalBreaks(kRemapPhysicalBreaks),
      storPortConfig(nullptr),
      messageTargets(nullptr),
      messageAffinity{},
      grantedMessages(0),
      bar2Mapping(nullptr),
      msixVectorCount(0),
      secondDomain(0),
      powerModeRegistration(nullptr),
      bar0Mapping(nullptr),
      bar1Mapping(nullptr),
      controllerConfig{},
      slotsInUse(0) {
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        UCHAR* raw = reinterpret_cast<UCHAR*>(&slots[i]);
        for (ULONG b = 0; b < sizeof(ChildSlot); ++b) raw[b] = 0;
        // Set after the byte-wise clearing above, which would wipe it.
        slots[i].receivesMessage0 = 1;
    }
    pathMap.init(this, &context->poolOwner);
    domains[0].init(&context->poolOwner);
    domains[1].init(&context->poolOwner);
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        // Each child extension is preceded by a prefix that points back to this object and to its
        // slot, so code holding only a child's device extension can step back to both.
        auto* prefix = static_cast<ChildExtensionPrefix*>(childArea(i));
        prefix->remapPortExtension = this;
        prefix->slot = &slots[i];
        slots[i].deviceExtension = prefix + 1;
        slots[i].childIndex = static_cast<UCHAR>(i);
    }
    // Set before the registration below, because the callback finds this object through the owner
    // field alone.
    bugCheck.owner = this;
    if (!isCrashdumpMode()) {
        // Only an explicit 0 leaves the configuration spaces out of a dump.
        ULONG enabled = 1;
        const bool read = context->readRegistryDword("ControllerRegistersCopyOnBugCheckEnabled", &enabled);
        if (!(read && enabled == 0)) {
            bugCheck.registered = KeRegisterBugCheckReasonCallback(&bugCheck.record, &copyRemapPortConfigOnBugCheck,
                                                                   KbCallbackAddPages, kBugCheckComponent);
        }
    }
}

// Runs during a bug check and adds no page ranges of its own: it reports a count of 0 and uses the
// call to refresh the domains' configuration snapshots.
void RemapPort::copyRemapPortConfigOnBugCheck(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                              PVOID data, ULONG length) {
    if (reason != KbCallbackAddPages) return;
    auto* pages = static_cast<KBUGCHECK_ADD_PAGES*>(data);
    if (pages != nullptr && length >= sizeof(KBUGCHECK_ADD_PAGES)) {
        pages->Flags = KB_ADD_PAGES_FLAG_VIRTUAL_ADDRESS;
        pages->Address = 0;
        pages->Count = 0;
    }
    if (record == nullptr || record->Component == nullptr) return;
    // The size includes the terminating zero, so a longer name that merely starts the same does
    // not match.
    for (ULONG i = 0; i < sizeof(kBugCheckComponent); ++i)
        if (record->Component[i] != kBugCheckComponent[i]) return;
    // Valid only while the callback record is the first member of BugCheck.
    RemapPort* rp = reinterpret_cast<BugCheck*>(record)->owner;
    if (rp == nullptr) return;
    // The snapshot buffers are non-paged pool, so the copies land in a kernel dump.
    rp->domains[0].snapshotConfiguration();
    if (rp->secondDomain) rp->domains[1].snapshotConfiguration();
}

RemapPort::~RemapPort() {
    // The subscription goes first: a mode change must not reach the managers being freed.
    unregisterPowerMode();
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        if (slots[i].linkRateManager == nullptr) continue;
        auto* manager = static_cast<LinkRateManager*>(slots[i].linkRateManager);
        // Its retry timer leaves the adapter's timer list with it.
        manager->~LinkRateManager();
        // In the crash-dump instance the managers are destroyed but their memory is not given back
        // to the pool.
        if (!isCrashdumpMode()) freePool(&platformContext->poolOwner, manager);
        slots[i].linkRateManager = nullptr;
    }
    // Deregistered before the domains are destroyed, since the callback takes snapshots of them.
    if (bugCheck.registered) KeDeregisterBugCheckReasonCallback(&bugCheck.record);
    bugCheck.registered = 0;
    if (!isCrashdumpMode()) {
        levelWorker.free();
        powerWorker.free();
        unitPowerWorker.free();
    }
    if (!isCrashdumpMode() && messageTargets != nullptr) freePool(&platformContext->poolOwner, messageTargets);
    messageTargets = nullptr;
    domains[1].destroy();
    domains[0].destroy();
    pathMap.destroy();
    void* storExt = nullptr;
    if (!isCrashdumpMode()) {
        storExt = storPortExtension();
        // The domains' windows point into these mappings, so the BARs are unmapped after the
        // domains are gone. BARs that were never mapped are null and skipped.
        UCHAR* maps[3] = {bar0Mapping, bar1Mapping, bar2Mapping};
        for (UCHAR* m : maps)
            if (m) StorPortFreeDeviceBase(storExt, m);
    }
    bar0Mapping = bar1Mapping = bar2Mapping = nullptr;
}

// ---------------------------------------------------------------- discovery

ULONG RemapPort::discoverChildren(PORT_CONFIGURATION_INFORMATION* config) {
    if (config->DumpMode == 3) return SP_RETURN_FOUND;  // the mark-memory pass touches nothing
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        // Each child starts from the configuration as it was passed in, before the bus driver's
        // own limits and settings are written to it below.
        slots[i].portConfig = *config;
        slots[i].found = 0;
    }
    // A failure is only traced. The function returns false before it assigns any slot, so the
    // loops below find no child and the adapter is still reported as found.
    if (!mapBarsAndEnumerate(config)) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 2, "RemapPort::discoverChildren: the controller's BARs are unusable");
    }
    // findChild reads the dump region through this pointer, so it has to be set before the
    // children are called.
    storPortConfig = config;
    // The state check keeps a work item that is already set up from being initialised again.
    // Without a work item the adapter still comes up, with the limits named in the traces.
    if (!isCrashdumpMode() && levelWorker.state == WorkItem::StateNone &&
        !levelWorker.init(storPortExtension(), platformContext->osLevel))
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "RemapPort::discoverChildren: no work item, levels cannot change");
    if (!isCrashdumpMode() && powerWorker.state == WorkItem::StateNone &&
        !powerWorker.init(storPortExtension(), platformContext->osLevel))
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "RemapPort::discoverChildren: no work item, power-ups rescan inline");
    if (!isCrashdumpMode() && unitPowerWorker.state == WorkItem::StateNone &&
        !unitPowerWorker.init(storPortExtension(), platformContext->osLevel))
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "RemapPort::discoverChildren: no work item, unit D0 stalls");

    config->HwMSInterruptRoutine = reinterpret_cast<PVOID>(&RemapPortMSInterrupt);
    config->NumberOfBuses = kChildSlotCount;
    config->MaximumNumberOfTargets = 8;
    config->MaximumNumberOfLogicalUnits = 1;
    config->InterruptSynchronizationMode = 2;  // per message
    config->MaximumTransferLength = maximumTransferLength;
    config->NumberOfPhysicalBreaks = numberOfPhysicalBreaks;
    // StorPort offers 64-bit addressing with 0x80 and the miniport accepts with 1; any other value
    // is left alone.
    if (config->Dma64BitAddresses == 0x80) config->Dma64BitAddresses = 1;
    config->ScatterGather = TRUE_B;
    config->CachesData = FALSE_B;
    config->ResetTargetSupported = TRUE_B;
    config->SynchronizationModel = 1;
    if (platformContext->osLevel >= 3) config->FeatureSupport |= 0x22;
    if (!isCrashdumpMode() && platformContext->osLevel >= 3) config->BusResetHoldTime = 0;
    config->WmiDataProvider = FALSE_B;
    config->SrbType = 0;
    config->SrbExtensionSize = remapPortSrbExtensionSize();
    // Kept once before the children run and again after their limits are merged, so the stored
    // copy is already filled in while they are being called.
    portConfig = *config;

    // Starts at 0 so that only the children decide it. Alignment masks are runs of low one bits,
    // so OR yields the strictest: 0x3 and 0xFFF give 0xFFF.
    config->AlignmentMask = 0;
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        // Slots run in ascending order, which findChild relies on when it adds up the dump buffers
        // of the children before it.
        if (!slots[i].assigned || !slots[i].enabled) continue;
        findChild(slots[i]);
        if (slots[i].found) config->AlignmentMask |= slots[i].portConfig.AlignmentMask;
    }

    if (!isCrashdumpMode()) {
        ULONG status = upper()->setPowerSettingNotificationGuids(3, kPowerSettingGuids);
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "RemapPort: power-setting notifications, status %08x",
                  status);
    }
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        const ChildSlot& s = slots[i];
        if (!s.found) continue;
        // Limits are raised to the largest value a found child reports, while dump buffer requests
        // are summed because each child gets its own piece of the region.
        if (s.portConfig.MaximumTransferLength > config->MaximumTransferLength)
            config->MaximumTransferLength = s.portConfig.MaximumTransferLength;
        if (s.portConfig.NumberOfPhysicalBreaks > config->NumberOfPhysicalBreaks)
            config->NumberOfPhysicalBreaks = s.portConfig.NumberOfPhysicalBreaks;
        config->RequestedDumpBufferSize += s.portConfig.RequestedDumpBufferSize;
    }
    portConfig = *config;

    if (!isCrashdumpMode() && msixVectorCount != 0) {
        ULONG bytes = msixVectorCount * sizeof(GROUP_AFFINITY);
        // One affinity entry per MSI-X vector. If the allocation fails the pointer stays null and
        // discovery still succeeds.
        messageTargets =
            static_cast<GROUP_AFFINITY*>(allocatePool(&platformContext->poolOwner, bytes, kMessageTableTag));
        if (messageTargets) {
            auto* raw = reinterpret_cast<UCHAR*>(messageTargets);
            for (ULONG b = 0; b < bytes; ++b) raw[b] = 0;
        }
    }
    return SP_RETURN_FOUND;
}

// Splits BAR0 into 1 MiB of configuration space per bus, with the root bus first, and uses BAR1 as
// the children's memory. Returns false before any scan if the ranges are missing, BAR0 or BAR1
// cannot be mapped, or BAR0 is smaller than 2 MiB.
bool RemapPort::mapBarsAndEnumerate(PORT_CONFIGURATION_INFORMATION* config) {
    if (config->AccessRanges == nullptr || config->NumberOfAccessRanges < 3) return false;
    const auto* ranges = static_cast<const ACCESS_RANGE*>(config->AccessRanges);
    void* storExt = storPortExtension();
    UCHAR* mapped[3];
    for (ULONG i = 0; i < 3; ++i) {
        mapped[i] = static_cast<UCHAR*>(StorPortGetDeviceBase(storExt, PCIBus, config->SystemIoBusNumber,
                                                              ranges[i].RangeStart, ranges[i].RangeLength, FALSE_B));
    }
    // Stored before the checks below, so that the destructor unmaps whatever was mapped even when
    // this function fails.
    bar0Mapping = mapped[0];
    bar1Mapping = mapped[1];
    bar2Mapping = mapped[2];
    msixVectorCount = msixVectorsOf(controllerConfig);
    if (mapped[0] == nullptr || mapped[1] == nullptr || ranges[0].RangeLength < 2 * kMiB) return false;

    const ULONG64 len0 = ranges[0].RangeLength, len1 = ranges[1].RangeLength;
    const ULONG64 phys0 = static_cast<ULONG64>(ranges[0].RangeStart.QuadPart);
    const ULONG64 phys1 = static_cast<ULONG64>(ranges[1].RangeStart.QuadPart);
    PciWindow root{mapped[0], phys0, kMiB};
    PciWindow memory{mapped[1], phys1, len1};
    ULONG restriction = configDword(controllerConfig, 0x40) & 1;
    // Without the restriction bit the selector is 0xFF, which matches no case and leaves buses 1
    // to 255. Selectors 0, 1 and 2 narrow that range to 1-127, 129-255 and 225-255; 3 splits the
    // BARs between two domains.
    ULONG selector = restriction ? (configDword(controllerConfig, 0x44) >> 8) & 3 : 0xFF;
    UCHAR first = 1, last = 255;
    PciWindow buses{mapped[0] + kMiB, phys0 + kMiB, len0 - kMiB};
    if (selector == 0) last = 127;
    else if (selector == 1) first = 129;
    else if (selector == 2) first = 225;

    ULONG64 span1 = 0, memory1 = 0;
    if (selector == 3) {
        // The window bytes come from the hardware: no bus window may reach past BAR0 and no
        // memory window past BAR1.
        UCHAR c8 = controllerConfig[0xC8], c9 = controllerConfig[0xC9];
        span1 = c9 >= c8 ? static_cast<ULONG64>(c9 - c8) + 1 : 0;
        // Two MiB are set aside for the root buses of both domains. With a 32 MiB BAR0 and c8 = 1,
        // c9 = 32, the span of 32 is cut to 30 and the last bus becomes 30. BAR0 is at least 2 MiB
        // here, so the subtraction cannot wrap.
        if (span1 > len0 / kMiB - 2) span1 = len0 / kMiB - 2;
        memory1 = configDword(controllerConfig, 0xD0);
        if (memory1 > len1) memory1 = len1;
        first = c8;
        last = span1 ? static_cast<UCHAR>(c8 + span1 - 1) : 0;
        buses = PciWindow{mapped[0] + 2 * kMiB, phys0 + 2 * kMiB, span1 * kMiB};
        memory.length = memory1;
        if (c9 < c8 || configDword(controllerConfig, 0xD0) > len1)
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4,
                      "RemapPort: controller windows clamped (buses %u..%u, first memory %x of %llx)", c8, c9,
                      configDword(controllerConfig, 0xD0), static_cast<unsigned long long>(len1));
    } else {
        // One bus fits per MiB behind the root bus. A 32 MiB BAR0 leaves 31, so a range starting
        // at bus 1 ends at 31 instead of 255.
        ULONG64 fit = buses.length / kMiB;
        if (fit == 0) last = 0;
        else if (static_cast<ULONG64>(last) > first + fit - 1) last = static_cast<UCHAR>(first + fit - 1);
    }
    domains[0].configure(0, root, buses, memory, first, last, controllerDeviceId);
    domains[0].scan();

    if (selector == 3) {
        secondDomain = 1;
        UCHAR cc = controllerConfig[0xCC], cd = controllerConfig[0xCD];
        // The second domain's buses start behind both root windows and the first domain's buses:
        // with span1 = 16 the offset is 18 MiB, and a 32 MiB BAR0 has room for 14 more.
        ULONG64 offset = (span1 + 2) * kMiB;
        ULONG64 room = len0 > offset ? (len0 - offset) / kMiB : 0;
        ULONG64 span2 = cd >= cc ? static_cast<ULONG64>(cd - cc) + 1 : 0;
        if (span2 > room) span2 = room;
        PciWindow root2{mapped[0] + kMiB, phys0 + kMiB, kMiB};
        PciWindow buses2{mapped[0] + offset, phys0 + offset, span2 * kMiB};
        // Takes what the first domain left of BAR1. memory1 was limited to len1, so the length
        // cannot wrap and may be 0.
        PciWindow memory2{mapped[1] + memory1, phys1 + memory1, len1 - memory1};
        UCHAR last2 = span2 ? static_cast<UCHAR>(cc + span2 - 1) : 128;
        domains[1].configure(128, root2, buses2, memory2, cc, last2, controllerDeviceId);
        domains[1].scan();
    }

    // The map is read once before and written once after both domains are assigned, so the two
    // share one set of slots.
    pathMap.read();
    assignChildSlots(domains[0]);
    if (secondDomain) assignChildSlots(domains[1]);
    pathMap.write();
    return true;
}

// Takes the domain's newly found functions one at a time until none is left. Functions that are
// not storage, or for which the path map has no slot, are traced and passed over without stopping
// the rest.
void RemapPort::assignChildSlots(PciDomain& domain) {
    while (PciFunction* f = domain.popNewFunction()) {
        if (!qualifies(f)) {
            traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 5, "RemapPort: %02x:%02x.%x class %02x%02x is not storage",
                      f->busNumber, f->device, f->function, f->baseClass(), f->subclass());
            continue;
        }
        UCHAR slot = pathMap.assignSlot(f);
        if (slot >= kChildSlotCount) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "RemapPort: %02x:%02x.%x gets no child", f->busNumber,
                      f->device, f->function);
            continue;
        }
        // Fills in the slot's function and kind first, so that the interrupt setup receives a slot
        // that already describes its hardware.
        setUpSlot(slots[slot], f);
        configureChildInterrupts(&slots[slot]);
    }
}

// Packs bus, device and function into the upper 16 bits and a fixed pattern below. Bus numbers
// lose their top bit, so the second domain, from bus 128, differs only in the pattern. SATA at
// 01:02.0 gives 0x0110FFF0, at 81:02.0 0x01107FF0. Other functions are named by their parent
// bridge: one at 00:01.0 gives 0x8008FFFF. Without a bridge the result is 0.
ULONG RemapPort::acpiAddressOf(const PciFunction* f) {
    auto field = [](UCHAR bus, UCHAR device, UCHAR function) {
        return ((static_cast<ULONG>(bus & 0x7F) << 5 | device) << 3 | function) << 16;
    };
    if (f->isSata()) return field(f->busNumber, f->device, f->function) | (f->busNumber >= 128 ? 0x7FF0u : 0xFFF0u);
    const PciFunction* b = f->parentBridge;
    if (b == nullptr) return 0;
    return field(b->busNumber, b->device, b->function) | (b->busNumber >= 128 ? 0x80007FFFu : 0x8000FFFFu);
}

void RemapPort::setUpSlot(ChildSlot& slot, PciFunction* f) {
    bool sata = f->isSata();
    const HW_INITIALIZATION_DATA& t = childPortTemplates[sata ? kAhciTemplateSlot : kNvmeTemplateSlot];
    slot.assigned = 1;
    // An absent child driver leaves its template zeroed, so the null routine disables the slot. It
    // stays assigned but is never called by findChild.
    slot.enabled = t.HwFindAdapter != nullptr ? 1 : 0;
    const ULONG index = static_cast<ULONG>(&slot - slots);
    // One more than the highest index used, not a count: slots 0 and 2 alone give 3.
    if (index < kChildSlotCount && index + 1 > slotsInUse) slotsInUse = index + 1;
    if (!slot.enabled)
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 7, "RemapPort: no %s driver for child %u", sata ? "AHCI" : "NVMe",
                  slot.childIndex);
    slot.pciFunction = f;
    slot.hwInitializationData = t;
    slot.kind = sata ? ChildKindAhci : ChildKindNvme;
    // findChild uses this to choose the order of the access ranges.
    slot.attachment = sata && f->parentBridge == nullptr ? ChildAttachmentRootBusSata : ChildAttachmentOther;
    USHORT status = f->pcieCap ? f->read16(f->pcieCap + pcireg::kLinkStatus) : 0;
    // The link status holds the speed in bits 0 to 3 and the width in bits 4 to 9: 0x1043 is speed
    // 3 and x4, which become codes 4 and 4. Without a PCI Express capability both codes are 0.
    slot.linkSpeedCode = f->pcieCap ? linkSpeedCode(status & 0xF) : 0;
    slot.linkWidthCode = f->pcieCap ? linkWidthCode((status >> 4) & 0x3F) : 0;
    slot.vendorId = f->read16(0);
    slot.deviceId = f->read16(2);
    slot.subsystemId = f->read16(pcireg::kSubsystemId);
    slot.revisionAndProgIf = f->read16(pcireg::kRevision);
    // AHCI has its registers behind BAR 5, NVMe behind BAR 0.
    const PciFunction::Bar& bar = f->bars[sata ? 5 : 0];
    slot.registerRange.RangeStart.QuadPart = static_cast<LONGLONG>(bar.address);
    slot.registerRange.RangeLength = bar.size;
    slot.registerRange.RangeInMemory = TRUE_B;
    slot.registerMapping = bar.mapped;
    slot.acpiAddress = acpiAddressOf(f);
}

// Calls the child driver's find-adapter routine with the child's own extension and configuration,
// as a port driver would. A refusal disables only this slot; the adapter and the other children
// carry on.
void RemapPort::findChild(ChildSlot& slot) {
    PORT_CONFIGURATION_INFORMATION& cfg = slot.portConfig;
    if (isCrashdumpMode()) {
        ULONG before = 0;
        // Children found earlier occupy the start of the dump region. If children 0 and 1 asked
        // for 8192 and 4096 bytes, child 2 starts at offset 12288 and gets the rest.
        for (ULONG i = 0; i < slot.childIndex; ++i)
            if (slots[i].found) before += slots[i].portConfig.RequestedDumpBufferSize;
        const MEMORY_REGION& region = storPortConfig ? storPortConfig->DumpRegion : portConfig.DumpRegion;
        if (before <= region.Length) {
            cfg.DumpRegion.VirtualBase = region.VirtualBase ? region.VirtualBase + before : nullptr;
            cfg.DumpRegion.PhysicalBase.QuadPart = region.PhysicalBase.QuadPart + before;
            cfg.DumpRegion.Length = region.Length - before;
        } else {
            // Nothing left: no base either, so the child cannot take the region's start again.
            cfg.DumpRegion.VirtualBase = nullptr;
            cfg.DumpRegion.PhysicalBase.QuadPart = 0;
            cfg.DumpRegion.Length = 0;
        }
    }
    ULONG count = 0;
    bool msix = slot.interruptMode == ChildInterruptMsix;
    // Only a root-bus SATA child with MSI-X gets its table range ahead of its registers; elsewhere
    // the registers come first. Without MSI-X there is a single range.
    if (slot.attachment == ChildAttachmentRootBusSata && msix) {
        slot.childAccessRanges[count++] = slot.msixTableRange;
        slot.childAccessRanges[count++] = slot.registerRange;
    } else {
        slot.childAccessRanges[count++] = slot.registerRange;
        if (msix) slot.childAccessRanges[count++] = slot.msixTableRange;
    }
    // Points into the slot rather than the stack, so the ranges stay valid after this call.
    cfg.AccessRanges = slot.childAccessRanges;
    cfg.NumberOfAccessRanges = count;
    // Holds the child index as text, at most three digits and the terminating zero, and exists
    // only for the duration of the call.
    char argument[4];
    formatText(argument, sizeof argument, "%d", slot.childIndex);
    ULONG answer = slot.hwInitializationData.HwFindAdapter(slot.deviceExtension, nullptr, nullptr, argument, &cfg,
                                                           nullptr);
    if (answer == SP_RETURN_FOUND) {
        cfg.NumberOfBuses = 1;
        // Rounded up to whole pages, so the next child's piece starts at a page multiple from the
        // region's base: 5000 becomes 8192, and 0 stays 0.
        cfg.RequestedDumpBufferSize = (cfg.RequestedDumpBufferSize + 4095) & ~4095u;
        slot.found = 1;
        return;
    }
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8, "RemapPort::findChild: child %u answered %u (%s)", slot.childIndex,
              answer, operatingModeName(operatingMode()));
    // With enabled cleared, a later pass of discoverChildren skips this child.
    slot.enabled = 0;
    slot.found = 0;
}
