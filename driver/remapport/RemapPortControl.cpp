// Adapter control (stopping the children in reverse order, forwarding the
// rest, spreading the controller's messages over the processors), unit control
// forwarded to the child named by the path, and the power handling around it:
// PoFx of the adapter and of child units, runtime D3 of the functions behind
// the controller, and the AHCI child's _DSM port addresses.
#include <new>

#include "nt/acpi.h"
#include "platform/AddressMap.h"
#include "nt/pofx.h"
#include "nt/srbpnp.h"
#include "platform/DiagnosticNames.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/ProcessorTopology.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/LinkRate.h"
#include "remapport/RemapPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x08}};
constexpr ULONG kPoFxTag = makePoolTag("Rdpt");
// This bounds the pointer table in MessageSpread. Message descriptors past the sixty-fourth are
// not collected and keep the affinity the list gave them.
constexpr ULONG kMaxMessageDescriptors = 64;
constexpr ULONG kSpreadTag = makePoolTag("Rdsp");
constexpr GUID kAdapterComponent = {0xDCAF9C10, 0x895F, 0x481F, {0xA4, 0x92, 0xD4, 0xCE, 0xD2, 0xF5, 0x56, 0x33}};
constexpr GUID kUnitComponent = {0x585D326B, 0x0B3A, 0x4088, {0x89, 0x39, 0x88, 0xB0, 0x0F, 0x69, 0x58, 0xBE}};
// The AHCI ports' _DSM.
constexpr UCHAR kAhciPortDsm[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A,
                                    0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};
// The value is compared with a little-endian read of the buffer's first four bytes, so in memory
// they stand in the order 'A', 'e', 'i', 'C'.
constexpr ULONG kComplexInputSignature = 0x43696541;  // "AeiC"


// Null and other address types both give nullptr, so callers need one test for either. The result
// points into the caller's address, not to a copy, and lives only as long as that address.
const STOR_ADDRESS_BTL8* btl8(const STOR_ADDRESS* address) {
    return address && address->Type == STOR_ADDRESS_TYPE_BTL8 ? reinterpret_cast<const STOR_ADDRESS_BTL8*>(address)
                                                              : nullptr;
}

// The byte after the address in the PoFx unit records (PoFxEnabled, PowerRequired).
UCHAR versionedFlag(void* parameters) {
    // The parameters must not be null here. Callers first get a unit address out of the same
    // parameters, which proves them present.
    return *(static_cast<UCHAR*>(parameters) + sizeof(STOR_UNIT_CONTROL_VERSIONED));
}

// A zeroed PoFx description with one component and one F-state.
STOR_POFX_DEVICE* buildDescription(PoolOwner* owner, LONG osLevel, const GUID& component, ULONG flags,
                                   ULONG idleTimeout, ULONG* bytes) {
    // From osLevel 5 on, both header and component grow by eight bytes. The component then starts
    // at offset 24 and the F-state at 64; in the older layout they start at 16 and 48.
    bool v3 = osLevel >= 5;
    ULONG header = v3 ? 24 : 16, componentBytes = v3 ? 40 : 32;
    *bytes = header + componentBytes + sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
    // The block belongs to the caller, who returns it with freePool once the registration call is
    // over.
    auto* raw = static_cast<UCHAR*>(allocatePool(owner, *bytes, kPoFxTag));
    if (raw == nullptr) return nullptr;
    // Fields that are not set below must read as zero, and the pool block is not relied on to
    // arrive cleared.
    for (ULONG i = 0; i < *bytes; ++i) raw[i] = 0;
    auto* device = reinterpret_cast<STOR_POFX_DEVICE*>(raw);
    device->Version = v3 ? STOR_POFX_DEVICE_VERSION_V3 : STOR_POFX_DEVICE_VERSION_V1;
    // Size covers the device header alone. The component and its F-state carry their own sizes.
    device->Size = header;
    device->ComponentCount = 1;
    device->Flags = flags;
    // The idle timeout sits in the eight bytes the older header lacks. For version 1, offset 16 is
    // already the component, so the timeout is dropped there.
    if (v3) *reinterpret_cast<ULONG*>(raw + 16) = idleTimeout;
    auto* c = reinterpret_cast<STOR_POFX_COMPONENT_V2*>(raw + header);
    // The V2 type serves both layouts, so only fields lying within the first 32 bytes may be
    // written through it unconditionally. In version 1 anything beyond them would land in the
    // F-state that follows.
    c->Version = v3 ? 2 : 1;
    c->Size = componentBytes;
    c->FStateCount = 1;
    c->DeepestWakeableFState = 0;
    c->Id = component;
    auto* f = reinterpret_cast<STOR_POFX_COMPONENT_IDLE_STATE*>(raw + header + componentBytes);
    f->Version = 1;
    f->Size = sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
    f->NominalPower = 0xFFFFFFFF;
    return device;
}
// What spreading the messages works with: the processor topology and the
// tables built from it, some 6 KiB that have no place on a kernel stack.
struct MessageSpread {
    ProcessorTopology topology;
    // These point into the caller's requirements list, so a write through them changes the list
    // itself. A message's index in this table is its number in the steps that follow.
    IO_RESOURCE_DESCRIPTOR* messages[kMaxMessageDescriptors];
    // The four tables sorted, big, other and order hold indexes into topology.groups, not group
    // numbers of the system.
    ULONG sorted[ProcessorTopology::kMaxGroups];
    ULONG big[ProcessorTopology::kMaxGroups];
    ULONG other[ProcessorTopology::kMaxGroups];
    ULONG order[ProcessorTopology::kMaxGroups];
    // Indexed like topology.processors, each entry names the message the processor takes. Zero can
    // mean "none" only because messages 0 and 1 are never placed on particular processors.
    ULONG held[ProcessorTopology::kMaxProcessors];
};
}  // namespace

// ---------------------------------------------------------------- adapter control

SCSI_ADAPTER_CONTROL_STATUS RemapPortAdapterControl(PVOID extension, SCSI_ADAPTER_CONTROL_TYPE type,
                                                    PVOID parameters) {
    RemapPort* rp = RemapPort::fromExtension(extension);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "RemapPortAdapterControl: %s (%s)",
              adapterControlTypeName(static_cast<ULONG>(type)), operatingModeName(operatingMode()));
    switch (type) {
        case ScsiAdapterFilterResourceRequirements:
            return rp->filterResourceRequirements(parameters);
        case ScsiQuerySupportedControlTypes: {
            auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
            if (list == nullptr) return ScsiAdapterControlUnsuccessful;
            // Entries are cleared up to the caller's MaxControlType, so types not named below read
            // as unsupported whatever the buffer held.
            for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = FALSE_B;
            // The numbers are SCSI_ADAPTER_CONTROL_TYPE values. A type added here needs a case in
            // this switch, or the default refuses it. With a MaxControlType of 10, for example, 12
            // and 14 are passed over by the bound below.
            const ULONG supported[] = {0, 1, 2, 4, 5, 12, 14};
            for (ULONG t : supported)
                if (t < list->MaxControlType) list->SupportedTypeList[t] = TRUE_B;
            return ScsiAdapterControlSuccess;
        }
        case ScsiStopAdapter:
            // The counter is unsigned, so it is tested before being decremented: the body sees the
            // last slot first and slot 0 last. A test for i >= 0 would never end.
            for (ULONG i = kChildSlotCount; i-- > 0;) {
                ChildSlot& s = rp->slots[i];
                // A speed retry must not reach a link the stopped adapter no longer drives.
                if (s.linkRateManager != nullptr) static_cast<LinkRateManager*>(s.linkRateManager)->cancelRetry();
                // A child's own status is not looked at, so one that refuses does not keep the
                // slots after it from being stopped.
                if (s.enabled && s.hwInitializationData.HwAdapterControl)
                    s.hwInitializationData.HwAdapterControl(s.deviceExtension, type, parameters);
            }
            return ScsiAdapterControlSuccess;
        case ScsiRestartAdapter:
        case ScsiSetRunningConfig:
        case ScsiPowerSettingNotification:
        case ScsiAdapterSystemPowerHints:
            // These types go to the children in ascending order, the reverse of the stop, with the
            // parameters handed on unchanged and the children's answers ignored.
            for (ULONG i = 0; i < kChildSlotCount; ++i) {
                ChildSlot& s = rp->slots[i];
                if (s.enabled && s.hwInitializationData.HwAdapterControl)
                    s.hwInitializationData.HwAdapterControl(s.deviceExtension, type, parameters);
            }
            return ScsiAdapterControlSuccess;
        // Accepted here without telling the children.
        case ScsiAdapterPoFxMaxOperationalPower:
            return ScsiAdapterControlSuccess;
        default:
            return ScsiAdapterControlUnsuccessful;
    }
}

namespace {
// Works in three passes: collect the message descriptors of the list, give messages 2 and up to
// processors group by group, then write the resulting affinity back into the descriptors in place.
// The caller must have checked that ListSize reaches at least to the first alternative, as the
// bounds below are unsigned differences.
SCSI_ADAPTER_CONTROL_STATUS spreadMessages(IO_RESOURCE_REQUIREMENTS_LIST* list, MessageSpread& spread) {
    // The list comes from the PnP manager: every step stays inside ListSize.
    auto* base = reinterpret_cast<UCHAR*>(list);
    const ULONG end = list->ListSize;
    IO_RESOURCE_DESCRIPTOR** messages = spread.messages;
    ULONG collected = 0;
    ULONG at = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List);
    // The search ends with the first alternative that yields a message descriptor. Later
    // alternatives are left as they are.
    for (ULONG alt = 0; alt < list->AlternativeLists && collected == 0; ++alt) {
        // at never passes end, because each step forward is made with a count cut to fit. The
        // subtraction therefore cannot wrap.
        if (end - at < offsetof(IO_RESOURCE_LIST, Descriptors)) break;
        auto* resources = reinterpret_cast<IO_RESOURCE_LIST*>(base + at);
        ULONG count = resources->Count;
        // The number of whole descriptors that fit behind this alternative's header. With 100
        // bytes left and descriptors of 32 bytes, room is 3, and a Count of 10 is cut to 3.
        ULONG room = (end - at - offsetof(IO_RESOURCE_LIST, Descriptors)) / sizeof(IO_RESOURCE_DESCRIPTOR);
        if (count > room) count = room;
        for (ULONG d = 0; d < count; ++d) {
            IO_RESOURCE_DESCRIPTOR* desc = &resources->Descriptors[d];
            // Only message-signalled interrupts qualify, recognized by the flag and by the token
            // in both vector bounds. Line-based interrupts and other resources keep their
            // settings.
            if (desc->Type != CmResourceTypeInterrupt || !(desc->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) ||
                desc->u.Interrupt.MinimumVector != CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN ||
                desc->u.Interrupt.MaximumVector != CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN)
                continue;
            if (collected == kMaxMessageDescriptors) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "filterResourceRequirements: more than %u messages",
                          kMaxMessageDescriptors);
                break;
            }
            messages[collected++] = desc;
        }
        // The step uses the cut count, not the one in the list, which keeps at within ListSize for
        // the next round.
        at += offsetof(IO_RESOURCE_LIST, Descriptors) + count * sizeof(IO_RESOURCE_DESCRIPTOR);
    }
    // Without message interrupts there is nothing to spread. The list stays unchanged, and the
    // processors are not enumerated.
    if (collected == 0) return ScsiAdapterControlSuccess;

    ProcessorTopology& topology = spread.topology;
    topology.enumerate();
    const ULONG groups = static_cast<ULONG>(topology.groupCount);
    // Groups by their first processor, then alternately a big-core group and another.
    ULONG* sorted = spread.sorted;
    for (ULONG g = 0; g < groups; ++g) sorted[g] = g;
    // An insertion sort of the indexes. Groups that compare equal are not exchanged and so keep
    // their enumeration order.
    for (ULONG i = 1; i < groups; ++i) {
        for (ULONG j = i; j > 0 && compareCoreGroups(&topology.groups[sorted[j - 1]], &topology.groups[sorted[j]]) > 0; --j) {
            ULONG t = sorted[j];
            sorted[j] = sorted[j - 1];
            sorted[j - 1] = t;
        }
    }
    ULONG* big = spread.big;
    ULONG* other = spread.other;
    ULONG bigCount = 0, otherCount = 0;
    for (ULONG i = 0; i < groups; ++i) {
        if (topology.groups[sorted[i]].coreType == CoreTypeBigCore) big[bigCount++] = sorted[i];
        else other[otherCount++] = sorted[i];
    }
    ULONG* order = spread.order;
    ULONG ordered = 0;
    // The longer list simply runs on once the shorter is used up. Big groups 4 and 5 with others
    // 1, 2 and 3 give the order 4, 1, 5, 2, 3.
    for (ULONG i = 0; i < bigCount || i < otherCount; ++i) {
        if (i < bigCount) order[ordered++] = big[i];
        if (i < otherCount) order[ordered++] = other[i];
    }
    ULONG* held = spread.held;  // message per processor, 0 = none (zeroed with the rest)
    // At most one message per processor is placed, plus the two that are skipped. With 8
    // processors and 64 messages toPlace is 10, so messages 2 to 9 are placed and 10 to 63 get the
    // general policy. With 4 messages only 2 and 3 are placed.
    ULONG toPlace = static_cast<ULONG>(topology.processorCount) + 2;
    if (toPlace > collected) toPlace = collected;
    ULONG next = 0;
    for (ULONG j = 2; j < toPlace && ordered != 0; ++j) {
        // Each message tries every group at most once. next is not reset between messages, so the
        // following message starts at the group after the one that took this one, and neighbouring
        // messages land on different groups.
        for (ULONG tries = 0; tries < ordered; ++tries) {
            const CoreGroupRecord& g = topology.groups[order[next % ordered]];
            ++next;
            // The distance from the start of the processor table turns the group's pointer into
            // the index that held and topology.numbers share.
            ULONG first = static_cast<ULONG>(g.firstProcessor - topology.processors);
            ULONG n = static_cast<ULONG>(g.processorCount);
            // An empty group can take nothing, and the n - 1 below would wrap around for it.
            if (n == 0) continue;
            // The first message to reach a group gets all its processors. Later ones must share
            // the group through fillRange, and a false answer from it sends the message on to the
            // next group.
            bool empty = true;
            for (ULONG p = 0; p < n; ++p) empty = empty && held[first + p] == 0;
            if (empty) {
                for (ULONG p = 0; p < n; ++p) held[first + p] = j;
                break;
            }
            if (ProcessorTopology::fillRange(held + first, j, 0, n - 1)) break;
        }
    }
    for (ULONG k = 0; k < collected; ++k) {
        IO_RESOURCE_DESCRIPTOR* desc = messages[k];
        KAFFINITY mask = 0;
        USHORT group = 0;
        // The test on k keeps message 0 from matching every processor still marked 0, which would
        // hand it all the unclaimed ones. Messages 0 and 1 leave this loop with an empty mask.
        for (ULONG p = 0; p < topology.processorCount && k >= 2; ++p) {
            if (held[p] != k) continue;
            // The bit is the processor's number within its system group, so processors 2 and 3
            // give the mask 0xC. The descriptor has room for one group number only, which means
            // that the processors of one message must share a group.
            mask |= KAFFINITY{1} << topology.numbers[p].Number;
            group = topology.numbers[p].Group;
        }
        if (k < 2 || mask == 0) {
            // No processor took this message: it may go anywhere near the device, never to an
            // empty set of processors.
            desc->u.Interrupt.AffinityPolicy = IrqPolicyAllCloseProcessors;
            desc->u.Interrupt.TargetedProcessors = 0;
        } else {
            desc->u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
            desc->u.Interrupt.Group = group;
            desc->u.Interrupt.TargetedProcessors = mask;
        }
    }
    return ScsiAdapterControlSuccess;
}
}  // namespace

SCSI_ADAPTER_CONTROL_STATUS RemapPort::filterResourceRequirements(PVOID parameters) {
    auto* list = static_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(parameters);
    // The size check is what the unsigned arithmetic in spreadMessages rests on. A list shorter
    // than its fixed part would make the first remainder wrap to a huge value.
    if (list == nullptr || list->ListSize < offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List)) return ScsiAdapterControlUnsuccessful;
    PoolOwner* owner = &platformContext->poolOwner;
    void* block = allocatePool(owner, sizeof(MessageSpread), kSpreadTag);
    if (block == nullptr) {
        // The list stays as the PnP manager made it.
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "filterResourceRequirements: no memory to spread the messages");
        return ScsiAdapterControlUnsuccessful;
    }
    // The empty parentheses matter: they zero the whole block, and the spreading takes a zero in
    // held as a free processor.
    auto* spread = new (block) MessageSpread();
    const SCSI_ADAPTER_CONTROL_STATUS status = spreadMessages(list, *spread);
    spread->~MessageSpread();
    if (!isCrashdumpMode()) freePool(owner, block);
    return status;
}

// ---------------------------------------------------------------- unit control

SCSI_UNIT_CONTROL_STATUS RemapPortUnitControl(PVOID extension, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    return RemapPort::fromExtension(extension)->unitControl(type, parameters);
}

// The query for supported types is answered here from all children together. The other types
// concern one unit and are led to the child its path names, with the power types passing through
// handlers that also manage the PCI function or PoFx.
SCSI_UNIT_CONTROL_STATUS RemapPort::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "RemapPort::unitControl: %s (%s)",
              unitControlTypeName(static_cast<ULONG>(type)), operatingModeName(operatingMode()));
    switch (type) {
        case ScsiQuerySupportedUnitControlTypes: {
            auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
            if (list == nullptr) return ScsiUnitControlUnsuccessful;
            // The caller's list is cleared before the children's answers are merged in with OR, so
            // stale bytes cannot pass for support.
            for (ULONG i = 0; i < list->MaxControlType; ++i) list->SupportedTypeList[i] = FALSE_B;
            for (ULONG c = 0; c < kChildSlotCount; ++c) {
                ChildSlot& s = slots[c];
                if (!s.enabled || s.hwInitializationData.HwUnitControl == nullptr) continue;
                // Each child fills a zeroed list of its own, laid out as the count followed by the
                // flags, so it cannot wipe what earlier children reported. If one supports types 1
                // and 3 and another 3 and 5, the caller sees 1, 3 and 5.
                struct {
                    ULONG max;
                    BOOLEAN types[ScsiUnitControlMax];
                } childList{};
                childList.max = ScsiUnitControlMax;
                s.hwInitializationData.HwUnitControl(s.deviceExtension, ScsiQuerySupportedUnitControlTypes, &childList);
                // Both bounds are needed: the caller's list may be shorter or longer than the
                // child's.
                for (ULONG i = 0; i < list->MaxControlType && i < ScsiUnitControlMax; ++i)
                    list->SupportedTypeList[i] |= childList.types[i];
            }
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitUsage:
        case ScsiUnitQueryBusType:
            return forwardUnitControl(type, parameters);
        case ScsiUnitRichDescription: {
            auto* rich = static_cast<STOR_RICH_DEVICE_DESCRIPTION*>(parameters);
            // Version 1 of the description is refused before any child sees it.
            if (rich == nullptr || rich->Version == 1) return ScsiUnitControlUnsuccessful;
            return forwardUnitControl(type, parameters);
        }
        case ScsiUnitPower:
            return unitPower(parameters);
        case ScsiUnitPoFxPowerInfo:
            return unitPoFxPowerInfo(parameters);
        case ScsiUnitPoFxPowerRequired:
            return unitPoFxPowerRequired(parameters);
        case ScsiUnitNvmeIceInformation:
            return unitNvmeIceInformation(parameters);
        default:
            return ScsiUnitControlUnsuccessful;
    }
}

// Path is the child's slot index only on this side of the bus driver. The child is shown path 0,
// so the address is exchanged for the length of the call. Null parameters, another address type,
// an empty slot or a child without unit control are all refused.
SCSI_UNIT_CONTROL_STATUS RemapPort::forwardUnitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    STOR_ADDRESS* address = parameters ? getUnitControlAddress(type, parameters) : nullptr;
    const STOR_ADDRESS_BTL8* unit = btl8(address);
    if (unit == nullptr) return ScsiUnitControlUnsuccessful;
    ChildSlot* s = slotForPath(unit->Path);
    if (s == nullptr || !s->enabled || s->hwInitializationData.HwUnitControl == nullptr)
        return ScsiUnitControlUnsuccessful;
    // The caller's address is not edited; a copy on this stack takes its place. The copy is gone
    // when this method returns.
    STOR_ADDRESS_BTL8 copy = *unit;
    copy.Path = 0;
    setUnitControlAddress(type, parameters, reinterpret_cast<STOR_ADDRESS*>(&copy));
    SCSI_UNIT_CONTROL_STATUS status = s->hwInitializationData.HwUnitControl(s->deviceExtension, type, parameters);
    // The caller's pointer must be back before returning, or the parameters would refer to a dead
    // stack frame. unitPoFxPowerInfo also depends on this, since it forwards the same parameters
    // twice.
    setUnitControlAddress(type, parameters, address);
    return status;
}

// On D0 the function comes back first and the child is told afterwards; on D3 the child is told
// first and the function goes down last. In this way the child is not left working with a device
// that has no power.
SCSI_UNIT_CONTROL_STATUS RemapPort::unitPower(PVOID parameters) {
    auto* power = static_cast<STOR_UNIT_CONTROL_POWER*>(parameters);
    const STOR_ADDRESS_BTL8* unit = power ? btl8(power->Address) : nullptr;
    if (unit == nullptr) return ScsiUnitControlUnsuccessful;
    ChildSlot* s = slotForPath(unit->Path);
    if (s == nullptr || !s->enabled) return ScsiUnitControlUnsuccessful;
    const STOR_DEVICE_POWER_STATE state = power->PowerState;
    // D0 and D3 of a further LUN end here and reach neither the child nor the PCI function. Other
    // power states carry on to the child as for LUN 0.
    if (unit->Lun != 0 && (state == StorPowerDeviceD0 || state == StorPowerDeviceD3)) {
        // A further LUN holds its drive's power through LUN 0's reference.
        STOR_ADDRESS_BTL8 lun0 = makeBtl8Address(unit->Path, unit->Target, 0);
        if (state == StorPowerDeviceD0) RpiPoFxActivateComponent(this, reinterpret_cast<STOR_ADDRESS*>(&lun0));
        else RpiPoFxIdleComponent(this, reinterpret_cast<STOR_ADDRESS*>(&lun0));
        return ScsiUnitControlSuccess;
    }
    const bool runtimeD3 = s->attachment == ChildAttachmentOther && s->d3ColdRequest;
    if (state == StorPowerDeviceD0 && runtimeD3 && s->pciFunction) {
        // There are three ways to bring the function up. At PASSIVE_LEVEL the wait can sleep.
        // Above it the work item takes over and the unit is answered at once. If that is
        // impossible, the wait is spent here in stalls.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
            s->pciFunction->enterD0Sleeping();
        } else if (deferUnitPowerUp(*s, unit->Target, power->PowerAction)) {
            return ScsiUnitControlSuccess;
        } else {
            s->pciFunction->enterD0();
        }
        // The function's configuration and its interrupt messages are set up again before the
        // child hears of D0, because the child may start using the device within that call.
        s->pciFunction->restoreConfiguration(controllerDeviceId);
        configureChildInterrupts(s);
    }
    // A D3 for the drive whose power-up is with the work item must not overtake that D0. When it
    // is owed, the work item gives it later and the caller gets success now. Otherwise the D3 goes
    // on below.
    if (state == StorPowerDeviceD3 && unit->Target == s->unitPowerUpTarget &&
        oweUnitPowerDown(*s, static_cast<ULONG>(power->PowerAction), nullptr)) {
        return ScsiUnitControlSuccess;
    }
    SCSI_UNIT_CONTROL_STATUS status = forwardUnitControl(ScsiUnitPower, parameters);
    // A child still marked as started keeps its function in D0 even though the unit was given D3.
    if (state == StorPowerDeviceD3 && runtimeD3 && !s->started && s->pciFunction) s->pciFunction->enterD3();
    if (state == StorPowerDeviceD0) afterUnitD0(*s, status);
    return status;
}

// Work that follows a D0 the child accepted: the link goes back to full speed, and the power state
// of the management level is asked for again. It is called from unitPower and from the work item's
// finishUnitPowerUp.
void RemapPort::afterUnitD0(ChildSlot& slot, SCSI_UNIT_CONTROL_STATUS status) {
    if (status != ScsiUnitControlSuccess) return;
    if (slot.linkRateManager != nullptr && linkRateActive())
        static_cast<LinkRateManager*>(slot.linkRateManager)->restoreFullSpeed();
    if (managementLevel >= 1 && managementLevel <= 3 && slot.operationalPowerStates != 0) {
        ULONG p = slot.operationalPowerStates;
        ULONG chosen = p - 1;
        // Levels 1 and 2 pick a quarter and a half of the way through the operational states,
        // level 3 the last one. With 5 states they give 5*1/4 = 1, 5*2/4 = 2 and 4.
        if (managementLevel < 3) {
            ULONG quarter = (p * managementLevel) / 4;
            if (quarter < chosen) chosen = quarter;
        }
        // State 0 is not sent: with 3 states, level 1 gives 3/4 = 0 and no request is made. The
        // request does not wait for the drive, because this also runs at DISPATCH_LEVEL.
        if (chosen != 0) setChildPowerState(slot, static_cast<UCHAR>(chosen), false);
    }
}

// The function's recovery from D3hot (10 ms for each function on the way
// down) is no wait for DISPATCH_LEVEL, where StorPort asks for a unit's D0:
// the unit is answered at once and its queue held, and the drive is brought
// up by a work item; the child hears of its D0, and the queue goes on, only
// after the function is back and configured again.
bool RemapPort::deferUnitPowerUp(ChildSlot& slot, UCHAR target, ULONG action) {
    // False tells unitPower to bring the function up itself. That is the case in crash-dump mode,
    // without a work item, and once a removal is waiting for the work item to finish.
    if (isCrashdumpMode() || unitPowerWorker.state == WorkItem::StateNone || removalOwed != nullptr) return false;
    // The slot's state is changed only by compare-exchange from the value just read. If the work
    // item or another power call moved it meanwhile, the loop reads it again and decides anew.
    for (;;) {
        const LONG now = slot.unitPowerUp;
        if (now == UnitPowerUpOwed || now == UnitPowerUpRunning) return true;  // this D0 is the one under way
        if (now == UnitPowerUpRunningDownOwed) {
            // The D3 owed behind the power-up is withdrawn by this D0; one
            // that came as a request is answered without reaching the child.
            if (InterlockedCompareExchange(&slot.unitPowerUp, UnitPowerUpRunning, now) != now) continue;
            // The request is taken only after the exchange succeeded. finishUnitPowerUp then no
            // longer finds a D3 owed, so the request is answered here and not given to the child
            // as well.
            SCSI_REQUEST_BLOCK* withdrawn = slot.unitPowerDownSrb;
            slot.unitPowerDownSrb = nullptr;
            if (withdrawn != nullptr) completeHere(withdrawn, SRB_STATUS_SUCCESS);
            return true;
        }
        if (now == UnitPowerUpGoingDown) {
            // The work item is giving the drive its D3: it goes round once more for this D0,
            // the queue still held.
            slot.unitPowerUpAction = action;
            // The action is stored before this exchange because the work item may claim the slot
            // as soon as it reads owed.
            if (InterlockedCompareExchange(&slot.unitPowerUp, UnitPowerUpOwed, now) != now) continue;
            return true;
        }
        // Only the caller that moves the slot from none to owed goes on to pause the queue and
        // queue the work item. A caller that loses this exchange goes round and finds the power-up
        // under way.
        if (InterlockedCompareExchange(&slot.unitPowerUp, UnitPowerUpOwed, UnitPowerUpNone) == UnitPowerUpNone) break;
    }
    slot.unitPowerUpTarget = target;
    slot.unitPowerUpAction = action;
    // This pause is matched by a resume in finishUnitPowerUp, in oweUnitPowerDown when the D0 is
    // withdrawn, or below when the work item cannot be queued.
    upper()->pauseUnitQueue(slot.childIndex, target, 0);
    // A refused queue leaves nothing to run it; one that is owed a run
    // already finds this slot then.
    if (unitPowerWorker.queue(&RemapPort::unitPowerUpWork, this, nullptr) ||
        unitPowerWorker.state == WorkItem::StateQueued) {
        return true;
    }
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 14, "RemapPort::unitPower: child %u: work item not queued, D0 here",
              slot.childIndex);
    // The claim and the pause are both undone, so that the caller can do the whole D0 itself as if
    // nothing had been deferred.
    InterlockedExchange(&slot.unitPowerUp, UnitPowerUpNone);
    upper()->resumeUnitQueue(slot.childIndex, target, 0);
    return false;
}

// Decides what becomes of a D3 by the state of the power-up. Owed: the D0 is withdrawn and false
// lets the D3 go on. Running: the D3 is left with the work item and true is returned. Otherwise
// nothing is in the way and false is returned.
bool RemapPort::oweUnitPowerDown(ChildSlot& slot, ULONG action, SCSI_REQUEST_BLOCK* srb) {
    // This exchange and the one by which unitPowerUpWork claims the slot both start from owed, so
    // only one of them can win. Either the D0 is withdrawn whole or the work item carries it out.
    if (InterlockedCompareExchange(&slot.unitPowerUp, UnitPowerUpNone, UnitPowerUpOwed) == UnitPowerUpOwed) {
        // The D0 the work item had yet to give: the drive stays as it is and goes on to D3.
        upper()->resumeUnitQueue(slot.childIndex, slot.unitPowerUpTarget, 0);
        return false;
    }
    // The work item is past the point of no return: the function is coming
    // back and the child will be told D0. A D3 given to the child now would be
    // overtaken by that D0, leaving a child that believes D0 on a function in
    // D3; it is the work item's to give, after the D0.
    slot.unitPowerDownAction = action;
    // Action and request are in place before the exchange below announces them, since the work
    // item reads them right after it sees that a D3 is owed.
    slot.unitPowerDownSrb = srb;
    if (InterlockedCompareExchange(&slot.unitPowerUp, UnitPowerUpRunningDownOwed, UnitPowerUpRunning) ==
        UnitPowerUpRunning) {
        return true;
    }
    // No power-up is running, so the request stays with the caller. The slot must not keep a
    // pointer that a later pass would complete a second time.
    slot.unitPowerDownSrb = nullptr;
    return false;
}

// One work item serves all slots. It claims each owed slot, brings its function up where waiting
// is allowed, and then finishes at DISPATCH_LEVEL. When a removal is waiting, it also sees to the
// end of the adapter.
void RemapPort::unitPowerUpWork(void* owner, void*) {
    auto* rp = static_cast<RemapPort*>(owner);
    for (ULONG i = 0; i < kChildSlotCount; ++i) {
        ChildSlot& s = rp->slots[i];
        // A loop and not a single test: a D0 that arrives while the drive is being given its D3
        // sets the slot to owed again, and it is served here without another queueing.
        while (InterlockedCompareExchange(&s.unitPowerUp, UnitPowerUpRunning, UnitPowerUpOwed) == UnitPowerUpOwed) {
            // The configuration's own waits (a link retrained) are a thread's too.
            if (rp->removalOwed == nullptr && s.pciFunction != nullptr) {
                s.pciFunction->enterD0Sleeping();
                // The removal is looked for again because it may have arrived while the line above
                // slept.
                if (rp->removalOwed == nullptr) s.pciFunction->restoreConfiguration(rp->controllerDeviceId);
            }
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            if (rp->removalOwed != nullptr) {
                // The children have had their removal: none is told of power any more; a D3
                // request held here is answered, as the drive is gone with its adapter.
                InterlockedExchange(&s.unitPowerUp, UnitPowerUpNone);
                // The pointer is cleared before the request is completed, so the slot does not
                // refer to a request that has already been answered.
                SCSI_REQUEST_BLOCK* held = s.unitPowerDownSrb;
                s.unitPowerDownSrb = nullptr;
                if (held != nullptr) rp->completeHere(held, SRB_STATUS_SUCCESS);
            } else {
                rp->finishUnitPowerUp(s);
            }
            KeLowerIrql(old);
        }
    }
    if (rp->removalOwed == nullptr) return;
    // The removal is ended by another work item: a StorPort worker is no
    // one's to free while its own routine runs, and this one's is.
    PVOID device = nullptr;
    // item stays null when there is no device object or the allocation fails; both lead to the
    // ending below on this thread.
    IO_WORKITEM* item = nullptr;
    if (StorPortGetDeviceObjects(rp->storPortExtension(), &device, nullptr, nullptr) == STOR_STATUS_SUCCESS &&
        device != nullptr) {
        item = IoAllocateWorkItem(static_cast<DEVICE_OBJECT*>(device));
    }
    if (item != nullptr) {
        // Nothing of the record may be touched after this call. The other routine waits for this
        // one to return and then tears the bus driver down.
        IoQueueWorkItemEx(item, &RemapPort::removalWork, DelayedWorkQueue, rp);
        return;
    }
    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 17, "RemapPort::unitPowerUpWork: no work item to end the removal; its own is left");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The request is read out and the field cleared before the teardown, which ends the life of
    // what rp points to.
    SCSI_REQUEST_BLOCK* removal = rp->removalOwed;
    rp->removalOwed = nullptr;
    rp->tearDownAndReport(removal);
    KeLowerIrql(old);
}

void RemapPort::removalWork(PVOID, PVOID context, IO_WORKITEM* item) {
    auto* rp = static_cast<RemapPort*>(context);
    // The unit power routine has queued this as its last act; its worker is
    // free once the system has seen it return.
    LARGE_INTEGER millisecond;
    // Negative means relative, in units of 100 ns: 10,000 of them make one millisecond.
    millisecond.QuadPart = -10'000;
    // tryFree is asked before each delay, so a worker that is already idle costs no wait. After
    // 1000 delays, nominally one second, the removal goes on in either case.
    for (ULONG tries = 0; !rp->unitPowerWorker.tryFree() && tries < 1000; ++tries)
        KeDelayExecutionThread(KernelMode, FALSE_B, &millisecond);
    // The item is this routine's own. It was allocated in unitPowerUpWork for this one run, and a
    // work item routine may free its item.
    IoFreeWorkItem(item);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    SCSI_REQUEST_BLOCK* removal = rp->removalOwed;
    rp->removalOwed = nullptr;
    rp->tearDownAndReport(removal);
    KeLowerIrql(old);
}

// At DISPATCH_LEVEL, as StorPort would have sent the D0.
void RemapPort::finishUnitPowerUp(ChildSlot& slot) {
    // The child's interrupts are set up before its D0, as in unitPower. The function's
    // configuration was already restored at PASSIVE_LEVEL.
    configureChildInterrupts(&slot);
    // LUN 0 stands for the drive, because unitPower answers a D0 of any further LUN before it
    // could be deferred. The path is the slot index, which forwardUnitControl then changes to 0
    // for the child.
    STOR_ADDRESS_BTL8 address = makeBtl8Address(slot.childIndex, slot.unitPowerUpTarget, 0);
    STOR_UNIT_CONTROL_POWER power{};
    power.Address = reinterpret_cast<STOR_ADDRESS*>(&address);
    power.PowerAction = static_cast<LONG>(slot.unitPowerUpAction);
    power.PowerState = StorPowerDeviceD0;
    const SCSI_UNIT_CONTROL_STATUS status = forwardUnitControl(ScsiUnitPower, &power);
    // A refusal is only traced. The steps below still run, so the unit's queue does not stay held
    // because of it.
    if (status != ScsiUnitControlSuccess) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 15, "RemapPort::unitPower: child %u refused its D0", slot.childIndex);
    }
    afterUnitD0(slot, status);
    // Moving to going-down before the D3 is given lets a new D0 recognize the situation:
    // deferUnitPowerUp then sets the slot to owed rather than withdrawing a D3 that is already on
    // its way.
    if (InterlockedCompareExchange(&slot.unitPowerUp, UnitPowerUpGoingDown, UnitPowerUpRunningDownOwed) ==
        UnitPowerUpRunningDownOwed) {
        giveUnitPowerDown(slot);
        // A D0 that came meanwhile leaves the slot owed and the queue held: the work item goes round again.
        if (InterlockedCompareExchange(&slot.unitPowerUp, UnitPowerUpNone, UnitPowerUpGoingDown) != UnitPowerUpGoingDown)
            return;
    } else {
        InterlockedExchange(&slot.unitPowerUp, UnitPowerUpNone);
    }
    // The queue is released last, after the child has had its D0 and any D3 owed behind it.
    upper()->resumeUnitQueue(slot.childIndex, slot.unitPowerUpTarget, 0);
}

// The D3 owed behind the power-up, given as it would have been given had it
// come after: a request goes to the child and is answered by it; unit control
// is forwarded, and a drive that may lose its power has its function put in D3.
void RemapPort::giveUnitPowerDown(ChildSlot& slot) {
    SCSI_REQUEST_BLOCK* srb = slot.unitPowerDownSrb;
    slot.unitPowerDownSrb = nullptr;
    if (srb != nullptr) {
        startIoOnChild(srb);
        return;
    }
    STOR_ADDRESS_BTL8 address = makeBtl8Address(slot.childIndex, slot.unitPowerUpTarget, 0);
    STOR_UNIT_CONTROL_POWER power{};
    power.Address = reinterpret_cast<STOR_ADDRESS*>(&address);
    power.PowerAction = static_cast<LONG>(slot.unitPowerDownAction);
    power.PowerState = StorPowerDeviceD3;
    if (forwardUnitControl(ScsiUnitPower, &power) != ScsiUnitControlSuccess) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 16, "RemapPort::unitPower: child %u refused its D3", slot.childIndex);
    }
    // The same test as in unitPower, repeated because this D3 goes straight to forwardUnitControl
    // and does not pass through there. The function goes down only after the child has been told.
    const bool runtimeD3 = slot.attachment == ChildAttachmentOther && slot.d3ColdRequest;
    if (runtimeD3 && !slot.started && slot.pciFunction) slot.pciFunction->enterD3();
}

// The child is told first. If its slot is capable of runtime D3 and no registration has been
// passed up, the bus driver registers the unit itself and tells the child a second time.
SCSI_UNIT_CONTROL_STATUS RemapPort::unitPoFxPowerInfo(PVOID parameters) {
    STOR_ADDRESS* address = parameters ? getUnitControlAddress(ScsiUnitPoFxPowerInfo, parameters) : nullptr;
    const STOR_ADDRESS_BTL8* unit = btl8(address);
    if (unit == nullptr) return ScsiUnitControlUnsuccessful;
    // With the flag clear the answer is success, and the child does not hear of it.
    if (!versionedFlag(parameters)) return ScsiUnitControlSuccess;
    forwardUnitControl(ScsiUnitPoFxPowerInfo, parameters);
    ChildSlot* s = slotForPath(unit->Path);
    if (s == nullptr || !s->enabled || s->attachment != ChildAttachmentOther || !s->d3ColdRequest ||
        s->unitPoFxRegistrationsPassedUp != 0)
        return ScsiUnitControlSuccess;
    // queryChildD3Enable uses this address only for its trace line; its answer does not depend on
    // the unit.
    STOR_ADDRESS_BTL8 child = makeBtl8Address(unit->Path, 0, 0);
    registerChildUnitPoFx(*s, queryChildD3Enable(reinterpret_cast<STOR_ADDRESS*>(&child)), unit->Lun);
    // A further LUN activates LUN 0's component, the same reference that unitPower takes and drops
    // for it on D0 and D3.
    if (unit->Lun != 0) {
        STOR_ADDRESS_BTL8 lun0 = makeBtl8Address(unit->Path, unit->Target, 0);
        RpiPoFxActivateComponent(this, reinterpret_cast<STOR_ADDRESS*>(&lun0));
    }
    return forwardUnitControl(ScsiUnitPoFxPowerInfo, parameters);
}

// Keeps the adapter powered while a child's unit needs power. References taken from the layer
// above are counted per slot, and the call goes on to the child whatever became of the reference.
SCSI_UNIT_CONTROL_STATUS RemapPort::unitPoFxPowerRequired(PVOID parameters) {
    STOR_ADDRESS* address = parameters ? getUnitControlAddress(ScsiUnitPoFxPowerRequired, parameters) : nullptr;
    const STOR_ADDRESS_BTL8* unit = btl8(address);
    ChildSlot* s = unit ? slotForPath(unit->Path) : nullptr;
    if (s != nullptr) {
        RemapPortUpperLayer* up = upper();
        if (versionedFlag(parameters) == 1) {
            ULONG r = up->unitPowerComponent(nullptr, true);
            // A busy status counts as a reference obtained, as it does at registration. On any
            // other failure the count stays, so no release is made later for a reference that was
            // not given.
            if (r == STOR_STATUS_SUCCESS || r == STOR_STATUS_BUSY) InterlockedIncrement(&s->adapterPowerReferences);
        } else if (s->adapterPowerReferences > 0) {
            // The count is lowered ahead of the release and put back if the layer above refuses.
            // From 1 it goes to 0, and a refusal makes it 1 again.
            InterlockedDecrement(&s->adapterPowerReferences);
            ULONG r = up->unitPowerComponent(nullptr, false);
            if (r != STOR_STATUS_SUCCESS && r != STOR_STATUS_BUSY) InterlockedIncrement(&s->adapterPowerReferences);
        }
    }
    return forwardUnitControl(ScsiUnitPoFxPowerRequired, parameters);
}

// This query is not forwarded to the child. The layer above answers it for the child's PCI
// function, and the result is recorded on the unit if the unit exists.
SCSI_UNIT_CONTROL_STATUS RemapPort::unitNvmeIceInformation(PVOID parameters) {
    STOR_ADDRESS* address = parameters ? getUnitControlAddress(ScsiUnitNvmeIceInformation, parameters) : nullptr;
    const STOR_ADDRESS_BTL8* unit = btl8(address);
    if (unit == nullptr) return ScsiUnitControlUnsuccessful;
    ChildSlot* s = slotForPath(unit->Path);
    if (s == nullptr || !s->enabled || s->attachment != ChildAttachmentOther || s->pciFunction == nullptr) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "RemapPort: inline-encryption query for path %u refused",
                  unit->Path);
        return ScsiUnitControlNotSupported;
    }
    const PciFunction* f = s->pciFunction;
    // The shift binds tighter than the OR, so the device number fills the low five bits and the
    // function number the bits above. Device 3, function 1 gives 3 | 32 = 35.
    ULONG status = upper()->inlineEncryptionInformation(f->busNumber, f->device | f->function << 5, parameters);
    // This runs for failures too, so a unit marked earlier loses its mark when a later query
    // fails.
    if (upper()->unitExists(unit->Path, unit->Target, unit->Lun))
        upper()->setUnitInlineEncryption(unit->Path, unit->Target, unit->Lun, status == STOR_STATUS_SUCCESS);
    if (status != STOR_STATUS_SUCCESS) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "RemapPort: inline-encryption query status %08x", status);
        return ScsiUnitControlNotSupported;
    }
    return ScsiUnitControlSuccess;
}

// ---------------------------------------------------------------- PoFx

BOOLEAN RemapPort::queryChildD3Enable(const STOR_ADDRESS* address) {
    if (const STOR_ADDRESS_BTL8* unit = btl8(address))
        traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 7, "RemapPort::queryChildD3Enable: path %u", unit->Path);
    Wcdl::StorageD3Result result;
    platformContext->acpi.queryStorageD3Enable(&result, 0);
    ULONG value = 0;
    // A missing result and a result without the value are treated alike, and both end as D3 not
    // enabled.
    bool found = result.pairs != nullptr && result.find(0, &value);
    // value is a copy by now, so the result can be released once for both ways out.
    result.free();
    if (!found) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 8, "RemapPort::queryChildD3Enable: no StorageD3Enable");
        return FALSE_B;
    }
    return value != 0 ? TRUE_B : FALSE_B;
}

// Registers the adapter as a PoFx device and, if that succeeds, takes a first power reference on
// it. A failed allocation or registration is not reported to the caller.
void RemapPort::registerAdapterPoFx() {
    RemapPortUpperLayer* up = upper();
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 9, "RemapPort: D3 cold supported %u", up->d3ColdSupported());
    ULONG bytes;
    STOR_POFX_DEVICE* device = buildDescription(&platformContext->poolOwner, platformContext->osLevel,
                                                kAdapterComponent, 0x30,
                                                platformContext->registry.AdapterMinIdleTimeoutInMS, &bytes);
    if (device == nullptr) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 10, "RemapPort::registerAdapterPoFx: no memory");
        return;
    }
    BOOLEAN d3 = FALSE_B;
    // A null address stands for the adapter itself, here and in the call to unitPowerComponent.
    if (up->volPortInitializePoFxPower(nullptr, device, &d3) == STOR_STATUS_SUCCESS) {
        ULONG r = up->unitPowerComponent(nullptr, true);
        up->setAdapterPowerReferenceGranted(r == STOR_STATUS_SUCCESS || r == STOR_STATUS_BUSY);
    }
    // The description is needed only for the call and is freed whether or not the registration
    // succeeded.
    freePool(&platformContext->poolOwner, device);
}

// Registers a child's unit on its behalf. The outcome shows only in childUnitPoFxRegistered and in
// the slot's reference count.
void RemapPort::registerChildUnitPoFx(ChildSlot& slot, bool d3Granted, UCHAR lun) {
    RemapPortUpperLayer* up = upper();
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 11, "RemapPort: D3 cold supported %u", up->d3ColdSupported());
    bool v3 = platformContext->osLevel >= 5;
    // Without D3 the flags are 3 for either layout and the timeout is 0. With D3 the flags depend
    // on the layout, and the timeout comes from the registry settings.
    ULONG flags = d3Granted ? (v3 ? 0x10u : 0u) : 3u;
    ULONG timeout = d3Granted ? platformContext->registry.UnitMinIdleTimeoutInMS : 0;
    ULONG bytes;
    STOR_POFX_DEVICE* device =
        buildDescription(&platformContext->poolOwner, platformContext->osLevel, kUnitComponent, flags, timeout, &bytes);
    if (device == nullptr) return;
    STOR_ADDRESS_BTL8 unit = makeBtl8Address(slot.childIndex, 0, lun);
    BOOLEAN d3 = FALSE_B;
    if (RpiInitializePoFxPower(this, reinterpret_cast<STOR_ADDRESS*>(&unit), device, &d3) == STOR_STATUS_SUCCESS) {
        slot.childUnitPoFxRegistered = 1;
        ULONG r = up->unitPowerComponent(nullptr, true);
        // This reference is counted with those of unitPoFxPowerRequired, so a later call there
        // with the flag clear can release it.
        if (r == STOR_STATUS_SUCCESS || r == STOR_STATUS_BUSY) InterlockedIncrement(&slot.adapterPowerReferences);
    }
    freePool(&platformContext->poolOwner, device);
}

// ---------------------------------------------------------------- _DSM port addresses

void RemapPort::adjustChildDsmPortAddress(ChildSlot& slot, PVOID input, ULONG inputLength) {
    // The header checked below fills the first 16 bytes, so a shorter buffer must be turned away
    // before anything is read.
    if (!slot.enabled || slot.attachment != ChildAttachmentRootBusSata || input == nullptr || inputLength < 16) return;
    auto* raw = static_cast<UCHAR*>(input);
    // Values are put together from single bytes, so the position needs no alignment. The lambdas
    // check no bounds; each caller must have done so.
    auto u32 = [&](ULONG at) {
        return static_cast<ULONG>(raw[at]) | static_cast<ULONG>(raw[at + 1]) << 8 |
               static_cast<ULONG>(raw[at + 2]) << 16 | static_cast<ULONG>(raw[at + 3]) << 24;
    };
    auto u16 = [&](ULONG at) { return static_cast<ULONG>(raw[at]) | static_cast<ULONG>(raw[at + 1]) << 8; };
    // The buffer must be a complex _DSM evaluation whose stated size equals the real one and which
    // has exactly four arguments. Anything else is passed on untouched.
    if (u32(0) != kComplexInputSignature || raw[4] != '_' || raw[5] != 'D' || raw[6] != 'S' || raw[7] != 'M' ||
        u32(8) != inputLength || u32(12) != 4)
        return;
    // Four arguments, each {type, data length, data}; every step is bounded by the buffer.
    ULONG at = 16;
    ULONG argType[4], argLength[4], argData[4];
    for (ULONG i = 0; i < 4; ++i) {
        // at never exceeds inputLength, because each step is checked before it is taken, so this
        // difference cannot wrap.
        if (inputLength - at < ACPI_METHOD_ARGUMENT_HEADER) return;
        argType[i] = u16(at);
        argLength[i] = u16(at + 2);
        argData[i] = at + ACPI_METHOD_ARGUMENT_HEADER;
        ULONG next = acpiMethodArgumentLength(argLength[i]);
        if (next > inputLength - at) return;
        at += next;
    }
    // The first argument is the UUID that selects the _DSM. Its 16 bytes are compared as they lie
    // in the buffer.
    if (argType[0] != ACPI_METHOD_ARGUMENT_BUFFER || argLength[0] != 16) return;
    for (ULONG i = 0; i < 16; ++i) {
        if (raw[argData[0] + i] != kAhciPortDsm[i]) {
            char text[64];
            const UCHAR* g = raw + argData[0];
            formatText(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                       static_cast<unsigned>(g[0] | g[1] << 8 | g[2] << 16 | static_cast<ULONG>(g[3]) << 24),
                       static_cast<unsigned>(g[4] | g[5] << 8), static_cast<unsigned>(g[6] | g[7] << 8), g[8], g[9],
                       g[10], g[11], g[12], g[13], g[14], g[15]);
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 12, "adjustChildDsmPortAddress: _DSM %s left alone", text);
            return;
        }
    }
    // The third argument is the function index. The revision in the second one is not examined.
    if (argType[2] != ACPI_METHOD_ARGUMENT_INTEGER || argLength[2] != 4) return;
    ULONG function = u32(argData[2]);
    if (function != 2 && function != 3) return;
    // An element with a 4-byte integer takes 8 bytes: type, length and value. A package that is
    // not a multiple of 8 holds something else and is left whole.
    if (argType[3] != ACPI_METHOD_ARGUMENT_PACKAGE_EX || argLength[3] % 8 != 0) return;
    for (ULONG e = argData[3]; e + 8 <= argData[3] + argLength[3]; e += 8) {
        if (u16(e) != ACPI_METHOD_ARGUMENT_INTEGER || u16(e + 2) != 4) {
            traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 13, "adjustChildDsmPortAddress: element of type %u left", u16(e));
            continue;
        }
        ULONG value = u32(e + 4);
        // The low half must be 0xFFFF and the top twelve bits zero; only bits 16 to 19 may vary.
        // 0x0003FFFF passes, while 0x0013FFFF leaves 0x0010FFFF after the mask and is skipped.
        if ((value & ~0x000F0000u) != 0xFFFF) continue;
        // The varying digit moves from bits 16 to 19 down to the lowest four and is joined to the
        // child's ACPI address. With an acpiAddress of 0x00170000, 0x0003FFFF becomes 0x00170003.
        ULONG adjusted = slot.acpiAddress | ((value >> 16) & 0xF);
        // The value is replaced in place at the same width, so the lengths in the element, package
        // and buffer header remain right.
        raw[e + 4] = static_cast<UCHAR>(adjusted);
        raw[e + 5] = static_cast<UCHAR>(adjusted >> 8);
        raw[e + 6] = static_cast<UCHAR>(adjusted >> 16);
        raw[e + 7] = static_cast<UCHAR>(adjusted >> 24);
    }
}
