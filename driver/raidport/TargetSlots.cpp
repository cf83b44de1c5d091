// The targets' runtime-power registration of a member unit and the thermal
// handling of a volume cached on a hybrid module. Every kind answers; only a
// RAID volume (visible or hidden) does more than the pass-through answer.
#include <string.h>

#include "nt/pofx.h"
#include "platform/PortShim.h"
#include "platform/Pool.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgRaidDev.h"
#include "raidport/Raidport.h"
#include "raidport/Trace.h"
#include "volport/VolPort.h"

namespace raidport {

namespace {
constexpr ULONG kPoFxTag = makePoolTag("Rdpt");
// A version 3 header is 8 bytes longer than a version 1 header and holds the unit idle timeout at
// offset 16 and the adapter idle timeout at offset 20. The component that goes with it is 8 bytes
// longer as well. The code below uses these sizes as offsets when it reads and builds records, so
// they must match the platform's structures.
constexpr ULONG kV1HeaderBytes = 16;
constexpr ULONG kV3HeaderBytes = 24;
constexpr ULONG kV1ComponentBytes = 32;
constexpr ULONG kV2ComponentBytes = 40;
constexpr ULONG kTwoFStatesFlag = 0x200;
constexpr ULONG kIdleTimeoutFlags = 0x30;
constexpr ULONG kNoIdleFlags = STOR_POFX_DEVICE_FLAG_NO_D0 | STOR_POFX_DEVICE_FLAG_NO_D3;
// 585D326B-0B3A-4088-8939-88B00F6958BE
constexpr GUID kVolumeComponent = {0x585D326B, 0x0B3A, 0x4088, {0x89, 0x39, 0x88, 0xB0, 0x0F, 0x69, 0x58, 0xBE}};

constexpr LONG kRecoveryMirrorType = 5;
constexpr USHORT kNvCachePerformance = 5;

bool hostWriteCache(const RaidDev* volume) {
    return volume != nullptr && volume->config != nullptr && (volume->config->flags & CfgRaidDevFlag::HostWriteCache) != 0;
}

const char* zoneText(ULONG zone) {
    switch (zone) {
    case 0: return "ZONE_0";
    case 1: return "ZONE_1";
    case 2: return "ZONE_2_HEAVY_THROTTLE";
    case 3: return "ZONE_3_CRITICAL_TEMPERATURE";
    default: return "ZONE_UNKNOWN";
    }
}

ULONG readWord(const STOR_POFX_DEVICE* device, ULONG offset) {
    ULONG value;
    memcpy(&value, reinterpret_cast<const UCHAR*>(device) + offset, sizeof(value));
    return value;
}
}  // namespace

bool RaidportTarget::isRaidKind() const {
    const ULONG t = type();
    return t == RaidportTargetType_RaidTarget || t == RaidportTargetType_HiddenRaidTarget;
}

// ================================================================ slot 14

ULONG RaidportTarget::initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3ColdEnabled) {
    if (!isRaidKind()) {
        // A former RAID disk is known above by the volume's address, not by the disk's.
        STOR_ADDRESS_BTL8 exposed;
        // The substitute address is declared outside this block because the call after the block
        // still uses the pointer to it.
        if (type() == RaidportTargetType_PassthroughFromRaidTarget) {
            exposed = makeBtl8Address(key.path, key.target, key.lun);
            address = reinterpret_cast<STOR_ADDRESS*>(&exposed);
        }
        return volPortInitializePoFxPower(owner, address, device, d3ColdEnabled);
    }
    // The volume registers its unit itself when StorPort asks for its power information;
    // here it only learns what each member can do. The record comes from a child: its
    // size is checked before anything past the header is read.
    if (d3ColdEnabled != nullptr) *d3ColdEnabled = 0;
    if (device == nullptr || device->Size < kV1HeaderBytes) {
        RP_TRACE(TRACE_LEVEL_WARNING, "RaidTarget::initializePoFxPower %u:%u:%u no usable record", key.path,
                 key.target, key.lun);
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // The members' answers are merged over successive calls: flags are ORed and each timeout keeps
    // its largest value. With members asking for 1000 ms and 3000 ms the volume ends at 3000, in
    // either order. This method does not reset the values, so a later, smaller answer does not
    // lower them.
    poFxFlags |= device->Flags;
    // A version 3 record too short to hold both timeouts still has its flags taken; only the
    // timeouts are skipped.
    if (device->Version == STOR_POFX_DEVICE_VERSION_V3 && device->Size >= kV3HeaderBytes) {
        const ULONG unitIdle = readWord(device, 16);
        const ULONG adapterIdle = readWord(device, 20);
        if (unitIdle > poFxUnitIdleTimeout) poFxUnitIdleTimeout = unitIdle;
        if (adapterIdle > poFxAdapterIdleTimeout) poFxAdapterIdleTimeout = adapterIdle;
    }
    RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::initializePoFxPower %u:%u:%u flags 0x%x idle %u/%u ms", key.path,
             key.target, key.lun, poFxFlags, poFxUnitIdleTimeout, poFxAdapterIdleTimeout);
    return STOR_STATUS_SUCCESS;
}

// Tells whether the volume's unit may register with idling. A missing volume object allows it.
// Three cases forbid it, tested in turn: a cached or write-cached volume while no volume in the
// engine's list has its host write cache on, a volume of the recovery type, and a volume without
// the write cache that shares its array with another one.
bool RaidportTarget::poFxIdleAllowed() const {
    RaidDev* volume = raidDev();
    if (volume == nullptr) return true;
    const bool writeCache = hostWriteCache(volume);
    bool anyWriteCache = false;
    if (volume->engine != nullptr) {
        // Any volume on the engine counts, not just this one, so another volume's switch can
        // decide the answer here.
        for (RaidDev* other : volume->engine->raidDevs) anyWriteCache = anyWriteCache || hostWriteCache(other);
    }
    if ((isCachedVolume() || writeCache) && !anyWriteCache) return false;
    if (volume->getVolumeTypeCode() == kRecoveryMirrorType) return false;
    if (volume->array != nullptr && volume->array->raidDevCount > 1 && !writeCache) return false;
    return true;
}

// Builds one registration record for the volume, hands it to the volume port and frees it. The
// record is a single block of header, one component and its F-states: with version 3 the component
// starts at 24 and the F-states at 64, with version 1 at 16 and 48. It uses the flags and timeouts
// gathered by initializePoFxPower, so the members must have been asked first. Returns 0 on success
// and 1 on failure, not a STOR status.
ULONG RaidportTarget::storportInitializePoFxPowerInfo(STOR_ADDRESS* address, bool idleAllowed) {
    // Two F-states belong to a volume whose cache runs in performance mode only: a safe-mode
    // cache holds nothing the backing volume lacks.
    const RaidDev* volume = raidDev();
    const ULONG fStates = volume != nullptr && volume->nvCacheMode() == kNvCachePerformance ? 2 : 1;
    const bool v3 = owner->context->osLevel >= 5;
    const ULONG header = v3 ? kV3HeaderBytes : kV1HeaderBytes;
    const ULONG componentBytes = v3 ? kV2ComponentBytes : kV1ComponentBytes;
    const ULONG bytes = header + componentBytes + fStates * sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
    auto* raw = static_cast<UCHAR*>(allocatePool(&owner->context->poolOwner, bytes, kPoFxTag));
    if (raw == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "RaidTarget::storportInitializePoFxPowerInfo %u:%u:%u no memory", key.path,
                 key.target, key.lun);
        return 1;
    }
    memset(raw, 0, bytes);
    auto* device = reinterpret_cast<STOR_POFX_DEVICE*>(raw);
    device->Version = v3 ? STOR_POFX_DEVICE_VERSION_V3 : STOR_POFX_DEVICE_VERSION_V1;
    device->Size = header;
    device->ComponentCount = 1;
    ULONG flags = poFxFlags;
    if (v3) {
        if (fStates == 2) flags |= kTwoFStatesFlag;
        ULONG unitIdle = 0, adapterIdle = 0;
        // Without idling both timeouts stay zero, and the gathered flags lose the timeout bits
        // before the no-idle flags are added. A version 1 header has no room for timeouts, so
        // there only the flags change.
        if (idleAllowed) {
            unitIdle = poFxUnitIdleTimeout;
            adapterIdle = poFxAdapterIdleTimeout;
        } else {
            flags = (flags & ~kIdleTimeoutFlags) | kNoIdleFlags;
        }
        memcpy(raw + 16, &unitIdle, sizeof(unitIdle));
        memcpy(raw + 20, &adapterIdle, sizeof(adapterIdle));
    } else if (!idleAllowed) {
        flags |= kNoIdleFlags;
    }
    device->Flags = flags;
    auto* component = reinterpret_cast<STOR_POFX_COMPONENT_V2*>(raw + header);
    component->Version = v3 ? 2 : 1;
    component->Size = componentBytes;
    component->FStateCount = fStates;
    component->DeepestWakeableFState = 0;
    component->Id = kVolumeComponent;
    // Version 3 records only: this field lies beyond the 32 bytes of a version 1 component, where
    // the first F-state already begins, so writing it there would damage that state.
    if (v3) component->DeepestAdapterPowerRequiredFState = fStates == 2 ? 1 : 0;  // crash-dump-ready F-state 0
    auto* f = reinterpret_cast<STOR_POFX_COMPONENT_IDLE_STATE*>(raw + header + componentBytes);
    for (ULONG i = 0; i < fStates; ++i) {
        f[i].Version = 1;
        f[i].Size = sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
        // F-state 0 is the fully active one and has no latency; only the second state takes the
        // registry's value.
        f[i].TransitionLatency = i == 0 ? 0 : owner->context->registry.CsQelF1Latency;
        f[i].ResidencyRequirement = 0;
        f[i].NominalPower = 0xFFFFFFFF;
    }
    BOOLEAN d3Cold = 0;
    const ULONG status = volport::VolPort::fromLower(owner)->initializePoFxPower(address, device, &d3Cold);
    RP_TRACE(TRACE_LEVEL_INFORMATION,
             "RaidTarget::storportInitializePoFxPowerInfo %u:%u:%u version %u flags 0x%x idle %u status 0x%x", key.path,
             key.target, key.lun, device->Version, flags, idleAllowed ? 1u : 0u, status);
    freePool(&owner->context->poolOwner, raw);
    return status == STOR_STATUS_SUCCESS ? 0 : 1;
}

// ================================================================ slots 25 to 28

void RaidportTarget::setThermalDevices(ThermalDevice* cache, ThermalDevice* const* members, ULONG count) {
    // Only a RAID volume has thermal handling. The cache's readiness may hand the devices
    // again while a zone change runs: they are swapped under the lock the volume made
    // ready when it was built.
    if (!isRaidKind()) return;
    QueuedSpinLockGuard guard(&thermalLock);
    cacheDevice = cache;
    // Slots past the clamped count are cleared, so a shorter list leaves no device of an earlier
    // call behind. A null entry keeps its place, and the loops over the table skip it.
    thermalMemberCount = count < kMaxThermalMembers ? count : kMaxThermalMembers;
    for (ULONG i = 0; i < kMaxThermalMembers; ++i) {
        thermalMembers[i] = i < thermalMemberCount && members != nullptr ? members[i] : nullptr;
    }
}

void RaidportTarget::rearmThermal() {
    if (!isRaidKind() || owner->crashDump) return;
    if (cacheDevice == nullptr) {
        RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::rearmThermal %u:%u:%u no cache device", key.path, key.target,
                 key.lun);
        return;
    }
    cacheDevice->reapplyThresholds();
    for (ULONG i = 0; i < thermalMemberCount; ++i) {
        if (thermalMembers[i] != nullptr) thermalMembers[i]->reapplyThresholds();
    }
}

void RaidportTarget::setThermalCapable(bool capable) {
    if (!isRaidKind()) return;
    if (cacheDevice == nullptr) {
        RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::setThermalCapable %u:%u:%u no cache device", key.path,
                 key.target, key.lun);
        return;
    }
    cacheDevice->setThermalCapable(capable);
    cacheDevice->setThrottleMode(0);
    cacheDevice->reapplyThresholds();
}

// A target without a cache device answers 0, the same value as throttle mode 0, so a caller cannot
// tell the two apart.
ULONG RaidportTarget::thermalState(UnitAddressKey) {
    if (!isRaidKind() || cacheDevice == nullptr) return 0;
    return cacheDevice->throttleMode();
}

// Turns one device's zone report into a throttle mode for the whole module. The lock is held
// throughout, so setThermalDevices cannot swap the devices halfway. The cache device's mode also
// serves as the record that the module is throttled: once it is 2, rising reports are dropped, and
// only a falling report with every device in zone 0 gets through. A device that cools from zone 3
// to zone 1 therefore leaves mode 2 in place.
void RaidportTarget::thermalZoneChanged(ULONG zone, UnitAddressKey device, ULONG temperature, bool rising) {
    if (!isRaidKind()) return;
    QueuedSpinLockGuard guard(&thermalLock);
    if (cacheDevice == nullptr) {
        RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::thermalZoneChanged %u:%u:%u no cache device", key.path,
                 key.target, key.lun);
        return;
    }
    if (rising && cacheDevice->throttleMode() == 2) {
        RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::thermalZoneChanged %u:%u:%u %s already throttled", device.path,
                 device.target, device.lun, zoneText(zone));
        return;
    }
    if (!rising) {
        // Throttling ends only once every device of the module is back in zone 0.
        bool warm = cacheDevice->zone() != 0;
        for (ULONG i = 0; i < thermalMemberCount; ++i) {
            if (thermalMembers[i] != nullptr && thermalMembers[i]->zone() != 0) warm = true;
        }
        if (warm) {
            RP_TRACE(TRACE_LEVEL_VERBOSE, "RaidTarget::thermalZoneChanged %u:%u:%u %s, another device still warm",
                     device.path, device.target, device.lun, zoneText(zone));
            return;
        }
    }
    if (zone > 3) {
        RP_TRACE(TRACE_LEVEL_WARNING, "RaidTarget::thermalZoneChanged %u:%u:%u unknown zone %u", device.path,
                 device.target, device.lun, zone);
        return;
    }
    // Zones 0 and 1 map to modes 0 and 1, zones 2 and 3 both to mode 2. Zone 1 sets a mode on the
    // devices but still counts as not throttled for the engine, since its event carries 0.
    const ULONG memberMode = zone >= 2 ? 2 : zone;
    for (ULONG i = 0; i < thermalMemberCount; ++i) {
        if (thermalMembers[i] != nullptr) thermalMembers[i]->setThrottleMode(memberMode);
    }
    if (zone <= 1) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "RaidTarget::thermalZoneChanged %u:%u:%u %s %u C: Enable", device.path,
                 device.target, device.lun, zoneText(zone), temperature);
        thermalThrottled = 0;
        owner->postToEngine(QobEvent{&RaidQob::thermalThrottleChanged, owner->qob, 0});
        cacheDevice->setThrottleMode(zone);
    } else {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "RaidTarget::thermalZoneChanged %u:%u:%u %s %u C: Disable", device.path,
                 device.target, device.lun, zoneText(zone), temperature);
        thermalThrottled = 1;
        owner->postToEngine(QobEvent{&RaidQob::thermalThrottleChanged, owner->qob, 1});
        cacheDevice->setThrottleMode(2);
    }
}

}  // namespace raidport
