/*
 * Presents volumes to StorPort while a lower miniport layer drives the hardware. configureAdapter
 * runs the lower layer's find-adapter routine and adjusts the configuration it produced. Requests
 * then enter through buildIo, which constructs a request object in the SRB's own area and routes
 * it to a volume, to the lower layer or to a rejection. Calls from the lower layer arrive through
 * the entry points at the end, and unit addresses in them are translated to those of the volumes
 * StorPort knows. Both directions share the unit and volume maps, where lookups take the map lock
 * and hand out counted references.
 */
#include "volport/VolPort.h"
#include "platform/AddressMap.h"

#include <new>
#include <stdarg.h>
#include <string.h>

#include "nt/scsi.h"
#include "platform/CdbFields.h"
#include "platform/ControllerIds.h"
#include "platform/DiagnosticNames.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/PortShim.h"
#include "platform/StagedTemplate.h"
#include "volport/ConcatenationVolume.h"
#include "volport/DriverEntry.h"
#include "volport/DumpVolume.h"
#include "volport/PartitionManager.h"
#include "volport/VolPortIoctl.h"
#include "nt/firmware.h"
#include "volport/Trace.h"

namespace volport {

static_assert(sizeof(VolPort) <= kVolPortBytes, "the volume port's object must fit its part of the extension");

// The switch has no default, so a value outside the enumeration reaches the last return and still
// yields a printable string.
const char* volPortStateName(VolPortState state) {
    switch (state) {
    case VolPortState::Uninitialized:
        return "Uninitialized";
    case VolPortState::Enumerating:
        return "Enumerating";
    case VolPortState::Ready:
        return "Ready";
    }
    return "?";
}

// Takes the raw number because unitControl traces whatever value it was handed. Values without a
// case, such as 5 and 6, get the placeholder name.
const char* deviceUsageTypeName(LONG usageType) {
    switch (usageType) {
    case 0:
        return "ScsiDeviceUsageTypeUndefined";
    case 1:
        return "ScsiDeviceUsageTypePaging";
    case 2:
        return "ScsiDeviceUsageTypeHibernation";
    case 3:
        return "ScsiDeviceUsageTypeDumpFile";
    case 4:
        return "ScsiDeviceUsageTypeBoot";
    case 7:
        return "ScsiDeviceUsageTypeInlineCryptoEngine";
    default:
        return "ScsiDeviceUsageType?";
    }
}


// ================================================================ construction

VolPort::VolPort(PlatformContext* platformContext, void* hwDeviceExtension) {
    // Zeroing comes before every other step: later it would wipe locks and maps already set up.
    // The destructor depends on it too, since it reads a null unitPool.owner as a pool that was
    // never initialised.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    // logSrb increments before it uses the index, so the first record lands in slot 0.
    historyIndex = -1;
    context = platformContext;
    // The crash-dump instance has no work items at all.
    if (isCrashdumpMode()) {
        memset(&workItem, 0, sizeof(workItem));
    } else {
        workItem.init(hwDeviceExtension, context != nullptr ? context->osLevel : 0);
    }
    PoolOwner* poolOwner = context != nullptr ? &context->poolOwner : nullptr;
    unitMap.init(poolOwner);
    volumeMap.init(poolOwner);
    mapLock.init();
    changeList.init(poolOwner);
    discovery.init(this);
    migration.init(this);
    initPartitionReads(this);
    recordLock.init();
    // All 0xFF means that no address is chosen yet; configureAdapter puts the real one here.
    acceleratedAddress = UnitAddressKey{0xFF, 0xFF, 0xFF, 0xFF};
    setState(VolPortState::Uninitialized);
    powerTable.init(hwDeviceExtension, poolOwner);
    smartPeriodMs = kSmartPeriodDefaultMs;
    firstConstruction = 1;
}

// Runs the destructor in place, because the object occupies part of the device extension and is no
// allocation of its own. Afterwards its members are gone, and finishRemovalIfWaiting uses the
// pointer only as the address it hands to StorPort.
void VolPort::tearDown() {
    this->~VolPort();
    PlatformContext::release(hwDeviceExtension());
}

// The atomic exchange lets one caller take the waiting removal, and a later one sees null and
// returns. The SRB pointer is saved before the teardown and completed after it, so StorPort learns
// that the removal is done only when everything has been released.
void VolPort::finishRemovalIfWaiting() {
    VolPortRequest* removal =
        __atomic_exchange_n(&pendingRemoval, static_cast<VolPortRequest*>(nullptr), __ATOMIC_SEQ_CST);
    if (removal == nullptr) {
        return;
    }
    SCSI_REQUEST_BLOCK* srb = removal->srb;
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort the copy stopped: the adapter goes");
    tearDown();
    StorPortNotification(RequestComplete, this, srb);
}

// The order matters. Discovery, migration and the partition retry are stopped first, then holds on
// units are dropped, timers cancelled and the maps' references released. Map storage is freed only
// after the loops that walk it.
VolPort::~VolPort() {
    destroyCount++;
    // Units and volumes live in the pool's chunks: they go with it, not one by one. Their
    // pause timers must leave the controller's timer list first.
    discovery.destroy();
    migration.destroy();
    cancelPartitionRetry(this);
    dropUnitHolds();
    {
        QueuedSpinLockGuard guard(&mapLock);
        // One loop serves both maps by treating each object as a Volume. This needs the Volume
        // part of a unit to begin at the unit's own address, because the map stores untyped
        // pointers.
        AddressMap* const maps[] = {&unitMap, &volumeMap};
        for (AddressMap* map : maps) {
            for (AddressMap::Entry* e = map->begin(); e != map->end(); ++e) {
                if (e->object != nullptr) {
                    static_cast<Volume*>(e->object)->pauseTimer.cancel();
                }
            }
        }
    }
    // The owner is still null when configureAdapter never reached the pool's setup; there are then
    // no pool objects to release.
    if (unitPool.owner != nullptr) {
        // The maps' own references go, volumes first (they keep units): each object then goes
        // back to the pool, and one somebody still holds shows as a block still in use.
        AddressMap* const owners[] = {&volumeMap, &unitMap};
        for (AddressMap* map : owners) {
            for (AddressMap::Entry* e = map->begin(); e != map->end(); ++e) {
                auto* object = static_cast<Volume*>(e->object);
                // Cleared before the release, which may destroy the object and would leave the
                // entry pointing at a freed block.
                e->object = nullptr;
                if (object != nullptr) {
                    object->release();
                }
            }
        }
        unitPool.destroy();
    }
    powerTable.destroy();
    unitMap.freeStorage();
    volumeMap.freeStorage();
    internalPool.destroy();
    // Matches the constructor, which initialises the work item only outside crash-dump mode.
    if (!isCrashdumpMode()) {
        workItem.free();
    }
}

// The firmware's description of the platform: the generation and type the acceleration checks
// compare, and whether the firmware offers the accelerated volume at all. Without it nothing is
// offered and both values stay 0.
void readPlatformDescription(PlatformContext* context) {
    static WCHAR name[] = u"TavixPlatform";
    // Length leaves out the terminator and MaximumLength includes it: 13 characters plus
    // terminator take 28 bytes, which gives 26 and 28. The array is writable because
    // UNICODE_STRING holds a non-const pointer.
    UNICODE_STRING text{static_cast<USHORT>(sizeof(name) - sizeof(WCHAR)), static_cast<USHORT>(sizeof(name)), name};
    UCHAR value[16] = {};
    ULONG length = sizeof(value);
    const NTSTATUS status = ExGetFirmwareEnvironmentVariable(&text, &kPlatformDescriptionGuid, value, &length, nullptr);
    // A value that is too short is treated like a missing one, because fixed offsets are read
    // below: bytes 0 to 3 are the generation, 4 to 7 the type, and byte 8 says whether the volume
    // is offered.
    if (status != STATUS_SUCCESS || length < kPlatformDescriptionBytes) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::readPlatformDescription none (0x%x)", status);
        return;
    }
    memcpy(&context->platformGeneration, value, 4);
    memcpy(&context->platformType, value + 4, 4);
    context->acceleratedVolume.offered = value[8] != 0 ? 1 : 0;
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::readPlatformDescription generation %d type %d offered %u",
             context->platformGeneration, context->platformType, context->acceleratedVolume.offered);
}

void VolPort::dropUnitHolds() {
    // Record writes, a partition read and a creation that will never complete hold their units:
    // the holds go with the adapter, before the units' blocks do.
    {
        // The live list is walked under its own lock. Each hold is claimed by exchanging the
        // pointer with null, so a second pass over the same request finds nothing to release.
        QueuedSpinLockGuard guard(&internalPool.liveLock);
        for (InternalRequest* r = internalPool.live; r != nullptr; r = r->liveNext) {
            if (PhysicalUnit* unit = __atomic_exchange_n(&r->recordUnit, static_cast<PhysicalUnit*>(nullptr),
                                                         __ATOMIC_ACQ_REL)) {
                // The callback goes together with the hold, so the request no longer carries one
                // for a unit it does not keep.
                r->recordDone = nullptr;
                unit->release();
            }
        }
    }
    if (PhysicalUnit* unit = __atomic_exchange_n(&partitionRead.unit, static_cast<PhysicalUnit*>(nullptr),
                                                 __ATOMIC_ACQ_REL)) {
        unit->release();
    }
    // busy is what says that both units are held. Clearing it first makes the pair of releases
    // happen once, even if this method runs again.
    if (creation.busy != 0) {
        creation.busy = 0;
        creation.fast->release();
        creation.slow->release();
    }
}

// The lower layer fills the configuration first. The volume port then sets the transfer limits,
// saves a copy and adds its own needs. A result other than found is passed straight back, with the
// later steps not run; the destructor copes with such a half-configured object.
ULONG VolPort::configureAdapter(PVOID hwContext, PVOID busInformation, char* argumentString,
                                PORT_CONFIGURATION_INFORMATION* config, BOOLEAN* again) {
    // A pass that only marks memory for the dump returns before anything is set up, so neither the
    // pool nor the template is touched.
    if (config->DumpMode == DUMP_MODE_MARK_MEMORY) {
        return SP_RETURN_FOUND;
    }
    const bool dump = isCrashdumpMode();
    // One pool holds units and volumes alike, so its block has to fit the largest of three
    // classes. Sizes of 900, 1200 and 1000 bytes, for example, would give blocks of 1200. A
    // further class placed in this pool must join the comparison.
    constexpr ULONG kLargerBytes =
        sizeof(PhysicalUnit) > sizeof(PassthroughAfterSeparationVolume) ? sizeof(PhysicalUnit)
                                                                        : sizeof(PassthroughAfterSeparationVolume);
    constexpr ULONG kUnitBlockBytes =
        kLargerBytes > sizeof(ConcatenationVolume) ? kLargerBytes : sizeof(ConcatenationVolume);
    unitPool.init(&context->poolOwner, kUnitBlockBytes, 16, 6);

    StagedLowerLayer* staged = stagedLowerLayer();
    memset(&lowerTemplate, 0, sizeof(lowerTemplate));
    ULONG size = staged->tmpl.HwInitializationDataSize;
    // The copy is capped at the size of the destination. A shorter staged template leaves the rest
    // zero, so callbacks it does not have read as null, which is what the lower-layer wrappers
    // test for.
    if (size > sizeof(HW_INITIALIZATION_DATA)) {
        size = sizeof(HW_INITIALIZATION_DATA);
    }
    memcpy(&lowerTemplate, &staged->tmpl, size);
    lowerSrbExtensionSize = lowerTemplate.SrbExtensionSize;
    if (lowerTemplate.HwFindAdapter != nullptr) {
        const ULONG found =
            lowerTemplate.HwFindAdapter(lowerExtension(), hwContext, busInformation, argumentString, config, again);
        if (found != SP_RETURN_FOUND) {
            return found;
        }
    }

    if (dump) {
        config->MaximumTransferLength = 0x20000;
        config->NumberOfPhysicalBreaks = 33;
    } else {
        // One break per 4096-byte page, plus one for a buffer that starts in the middle of a page:
        // 0x200000 gives 512 + 1 = 513 and 0x20000 gives 32 + 1 = 33, the same figure as in dump
        // mode. These values replace the lower layer's.
        config->MaximumTransferLength = staged->osBuildNumber >= 26100 ? 0x200000 : 0x20000;
        config->NumberOfPhysicalBreaks = config->MaximumTransferLength / 4096 + 1;
    }
    maximumTransferLength = config->MaximumTransferLength;

    // Has to wait until here, because it needs the lower layer's SRB extension size and the final
    // transfer length.
    internalPool.init(this, &context->poolOwner, lowerSrbExtensionSize, maximumTransferLength);

    // The smaller of the two sizes is copied. The copy is taken before the interrupt routine is
    // replaced and the SRB extension enlarged, so it keeps the lower layer's own values for both.
    ULONG copy = config->Length < kLowerConfigBytes ? config->Length : kLowerConfigBytes;
    memcpy(lowerConfig, config, copy);
    lowerMsiRoutine = reinterpret_cast<PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE>(config->HwMSInterruptRoutine);
    if (lowerMsiRoutine != nullptr) {
        // StorPort calls the routine with its own extension, the volume port's: it reaches the
        // layer below through this one.
        config->HwMSInterruptRoutine = reinterpret_cast<PVOID>(&VolPortMsiInterrupt);
    }
    // Added to what the configuration already asks for: buildIo constructs its request object in
    // the SRB's area, and the lower layer still needs its own space.
    config->SrbExtensionSize += kVolPortRequestBytes;

    numberOfBuses = config->NumberOfBuses;
    maximumTargets = config->MaximumNumberOfTargets;
    maximumLuns = config->MaximumNumberOfLogicalUnits;

    // The accelerated volume is exposed at 0:0:0 on a remapping controller and at 7:0:0 on others.
    if (isRemappingControllerDeviceId(context->pciDeviceId())) {
        acceleratedAddress = UnitAddressKey::make(0, 0, 0);
    } else {
        acceleratedAddress = UnitAddressKey::make(7, 0, 0);
        if (numberOfBuses < 7) {
            return SP_RETURN_BAD_CONFIG;
        }
    }

    if (!dump) {
        readPlatformDescription(context);
    }
    // Configuration bytes 0x0B and 0x0A are the PCI base class and subclass; 1 and 4 mean a
    // mass-storage controller in RAID mode. That allows the accelerated volume, but it is enabled
    // only when the firmware offers it as well.
    const UCHAR* pci = context->pciConfig;
    if (pci[0x0B] == 1 && pci[0x0A] == 4) {
        context->acceleratedVolume.allowed = 1;
        context->featureStatus[0] = 0;
    }
    if (context->acceleratedVolume.offered != 0 && context->acceleratedVolume.allowed != 0) {
        context->acceleratedVolume.enabled = 1;
        context->featureStatus[1] = 0;
    }
    return SP_RETURN_FOUND;
}

// ================================================================ lower layer

BOOLEAN VolPort::lowerBuildIo(SCSI_REQUEST_BLOCK* srb) {
    // Without a build routine there is nothing to prepare, and 1 lets the request go on to the
    // start step, where lowerStartIo deals with a missing start routine.
    if (lowerTemplate.HwBuildIo == nullptr) {
        return 1;
    }
    return lowerTemplate.HwBuildIo(lowerExtension(), srb);
}

BOOLEAN VolPort::lowerStartIo(SCSI_REQUEST_BLOCK* srb) {
    if (lowerTemplate.HwStartIo == nullptr) {
        // Nothing below to carry it: the SRB must still complete.
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        VolPortRequest::of(this, srb)->complete();
        return 0;
    }
    return lowerTemplate.HwStartIo(lowerExtension(), srb);
}

// A lower layer without a reset routine counts as having reset the bus.
BOOLEAN VolPort::lowerResetBus(ULONG path) {
    if (lowerTemplate.HwResetBus == nullptr) {
        return 1;
    }
    return lowerTemplate.HwResetBus(lowerExtension(), path);
}

// ================================================================ lookups

namespace {
// The caller holds the map lock, under which the map's own reference keeps the object.
template <class T>
T* takeReference(T* object) {
    if (object != nullptr) {
        object->acquire();
    }
    return object;
}
}  // namespace

// The reference is added while the map lock is held. Added after the unlock, it could come too
// late, once a removal had dropped the last one. An empty Held means that no volume has this
// address.
Held<Volume> VolPort::findVolume(UnitAddressKey key) {
    QueuedSpinLockGuard guard(&mapLock);
    AddressMap::Entry* e = volumeMap.find(key);
    return Held<Volume>::adopt(takeReference(e != nullptr ? static_cast<Volume*>(e->object) : nullptr));
}

// Searches by member address, not by the volume's own. memberSlotOf is negative for a unit that is
// not a member, and the first volume that matches is returned.
Held<Volume> VolPort::findVolumeOfMember(UnitAddressKey key) {
    QueuedSpinLockGuard guard(&mapLock);
    for (AddressMap::Entry* e = volumeMap.begin(); e != volumeMap.end(); ++e) {
        auto* volume = static_cast<Volume*>(e->object);
        if (volume != nullptr && volume->memberSlotOf(key) >= 0) {
            return Held<Volume>::adopt(takeReference(volume));
        }
    }
    return Held<Volume>();
}

Held<PhysicalUnit> VolPort::findUnit(UnitAddressKey key) {
    QueuedSpinLockGuard guard(&mapLock);
    AddressMap::Entry* e = unitMap.find(key);
    return Held<PhysicalUnit>::adopt(takeReference(e != nullptr ? static_cast<PhysicalUnit*>(e->object) : nullptr));
}

// A null text matches nothing and gives an empty result, as does an identifier that no unit has.
Held<PhysicalUnit> VolPort::findUnitByIdentifier(const char* text) {
    if (text == nullptr) {
        return Held<PhysicalUnit>();
    }
    QueuedSpinLockGuard guard(&mapLock);
    for (AddressMap::Entry* e = unitMap.begin(); e != unitMap.end(); ++e) {
        auto* unit = static_cast<PhysicalUnit*>(e->object);
        // The comparison is limited to the size of the identifier field, so a field filled to its
        // last byte is not read past its end.
        if (unit != nullptr && strncmp(unit->identifier, text, sizeof(unit->identifier)) == 0) {
            return Held<PhysicalUnit>::adopt(takeReference(unit));
        }
    }
    return Held<PhysicalUnit>();
}

// ================================================================ units

PhysicalUnit* VolPort::createUnit(UnitAddressKey key) {
    // Returns the unit the map now holds for the key, which may be one that was there before, or
    // null when the pool or the map has no room. No reference is added for the caller, so the
    // pointer lasts only as long as the map's own reference.
    void* block = unitPool.alloc();
    if (block == nullptr) {
        return nullptr;
    }
    auto* unit = new (block) PhysicalUnit(this, key);
    QueuedSpinLockGuard guard(&mapLock);
    AddressMap::Entry* e = unitMap.insertSorted(key, unit);
    // An entry with a different object means the key was already taken. The new unit was built
    // with placement new, so its destructor is called by hand before the block goes back to the
    // pool.
    if (e == nullptr || e == unitMap.end() || e->object != unit) {
        unit->~PhysicalUnit();
        unitPool.free(block);
        return e != nullptr && e != unitMap.end() ? static_cast<PhysicalUnit*>(e->object) : nullptr;
    }
    return unit;
}

// The entry is erased first so that new lookups miss the unit, then volumes stop naming it, and
// last the map's reference is dropped outside the lock. Dropping it earlier could leave a volume
// pointing at a destroyed unit. An absent address is ignored.
void VolPort::removeUnit(UCHAR path, UCHAR target, UCHAR lun) {
    PhysicalUnit* unit = nullptr;
    {
        QueuedSpinLockGuard guard(&mapLock);
        AddressMap::Entry* e = unitMap.find(UnitAddressKey::make(path, target, lun));
        if (e == nullptr) {
            return;
        }
        unit = static_cast<PhysicalUnit*>(e->object);
        unitMap.erase(e);
    }
    if (unit != nullptr) {
        // A volume still naming it lives until the construction that ends this scan: the shim
        // must not find the unit through it meanwhile. The volume keeps the record itself.
        {
            QueuedSpinLockGuard guard(&mapLock);
            for (AddressMap::Entry* e = volumeMap.begin(); e != volumeMap.end(); ++e) {
                auto* volume = static_cast<Volume*>(e->object);
                for (int i = 0; volume != nullptr && i < 2; ++i) {
                    if (volume->members[i] == unit) {
                        volume->members[i] = nullptr;
                    }
                }
            }
        }
        unit->release();
    }
}

// Only records the state in the members; no command is sent from here. A slot can be null because
// removeUnit clears it while the volume lives on.
void VolPort::setMemberPowerState(Volume* volume, ULONG powerState) {
    for (PhysicalUnit* member : volume->members) {
        if (member != nullptr) {
            member->powerState = powerState;
        }
    }
}

// Keeps the latest SRBs in a ring, overwriting the oldest. The contents are copied, so an entry
// can still be read after its SRB has completed.
void VolPort::logSrb(ULONG kind, const SCSI_REQUEST_BLOCK* srb) {
    const LONG index = __atomic_add_fetch(&historyIndex, 1, __ATOMIC_RELAXED);
    // The cast keeps the slot inside the array when the counter wraps: the value after 2147483647
    // is negative as a LONG but 2147483648 as a ULONG, so the remainder is never negative.
    SrbHistoryEntry& entry = history[static_cast<ULONG>(index) % kSrbHistoryEntries];
    LONG64 now = 0;
    OsServices* services = getOsServices();
    // Without OS services the record is still made, with a time of 0.
    if (services != nullptr) {
        services->queryTime(&now);
    }
    entry.time = static_cast<ULONG64>(now);
    entry.kind = kind;
    memcpy(&entry.srb, srb, sizeof(entry.srb));
}

// ================================================================ the shim

ULONG VolPort::translateUnitAddress(UCHAR* path, UCHAR* target, UCHAR* lun) {
    // Returns 0 for a member of a volume, with the three parts overwritten by the volume's
    // address; 1 for a hidden unit; 2 for an address that is neither. If 0:1:0 is a member of the
    // volume at 7:0:0, the caller gets 0 and 7:0:0. With 1 and 2 the parts stay as they were.
    const UnitAddressKey key = UnitAddressKey::make(*path, *target, *lun);
    ULONG result = 2;
    {
        QueuedSpinLockGuard guard(&mapLock);
        for (AddressMap::Entry* e = volumeMap.begin(); e != volumeMap.end(); ++e) {
            auto* volume = static_cast<Volume*>(e->object);
            if (volume != nullptr && volume->memberSlotOf(key) >= 0) {
                *path = volume->key.path;
                *target = volume->key.target;
                *lun = volume->key.lun;
                result = 0;
                break;
            }
        }
        // Reached only when no volume claimed the address, so a hidden unit that is also a member
        // is reported as a member.
        if (result != 0) {
            AddressMap::Entry* e = unitMap.find(key);
            if (e != nullptr && e->object != nullptr &&
                static_cast<PhysicalUnit*>(e->object)->kind == PhysicalUnit::KindHidden) {
                result = 1;
            }
        }
    }
    VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPort::translateUnitAddress %u:%u:%u -> %u", key.path, key.target,
             key.lun, result);
    return result;
}

// The unit is marked before the translation, which may overwrite the three address parts with
// those of the volume. Looked up afterwards, the unit would be missed.
BOOLEAN VolPort::pauseDevice(UCHAR path, UCHAR target, UCHAR lun, ULONG timeoutSeconds) {
    if (Held<PhysicalUnit> unit = findUnit(UnitAddressKey::make(path, target, lun))) {
        unit->paused = 1;
        // The timer takes milliseconds: a pause of 10 seconds is started as 10000.
        unit->pauseTimer.start(timeoutSeconds * 1000);
    }
    const ULONG result = translateUnitAddress(&path, &target, &lun);
    if (result != 0) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPort::pauseDevice %u:%u:%u result %u", path, target, lun, result);
        // StorPort has no device for a hidden unit, so the mark on the unit is the whole pause and
        // the call succeeds. An unknown address fails.
        return result == 1 ? 1 : 0;
    }
    return StorPortPauseDevice(this, path, target, lun, timeoutSeconds);
}

// Mirror of pauseDevice: the unit's mark and timer are cleared first, by its own address, and then
// StorPort resumes the volume that contains it. Without the cancel, the timer of a finished pause
// would stay armed.
BOOLEAN VolPort::resumeDevice(UCHAR path, UCHAR target, UCHAR lun) {
    if (Held<PhysicalUnit> unit = findUnit(UnitAddressKey::make(path, target, lun))) {
        unit->paused = 0;
        unit->pauseTimer.cancel();
    }
    const ULONG result = translateUnitAddress(&path, &target, &lun);
    if (result != 0) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPort::resumeDevice %u:%u:%u result %u", path, target, lun, result);
        return result == 1 ? 1 : 0;
    }
    return StorPortResumeDevice(this, path, target, lun);
}

BOOLEAN VolPort::deviceBusy(UCHAR path, UCHAR target, UCHAR lun) {
    if (translateUnitAddress(&path, &target, &lun) == 0) {
        // The 32 is the number of requests that have to complete before StorPort sends the device
        // more.
        StorPortDeviceBusy(this, path, target, lun, 32);
    } else {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPort::deviceBusy %u:%u:%u not exposed", path, target, lun);
    }
    // The lower layer gets success even when the address is not exposed and StorPort was told
    // nothing.
    return 1;
}

// What happens depends on the state. Before enumeration the depth is accepted and dropped, during
// enumeration it is stored in the unit, and once ready it goes through the volume to StorPort.
BOOLEAN VolPort::setDeviceQueueDepth(UCHAR path, UCHAR target, UCHAR lun, ULONG depth) {
    const UnitAddressKey key = UnitAddressKey::make(path, target, lun);
    switch (currentState()) {
    case VolPortState::Uninitialized:
        return 1;
    case VolPortState::Enumerating: {
        Held<PhysicalUnit> unit = findUnit(key);
        if (!unit) {
            return 0;
        }
        unit->queueDepth = depth;
        return 1;
    }
    case VolPortState::Ready:
        break;
    }
    // StorPort queues per volume and not per member, so the volume turns one member's depth into
    // the depth to report. The slot tells it which member is speaking.
    if (Held<Volume> volume = findVolumeOfMember(key)) {
        depth = volume->setQueueDepth(depth, static_cast<ULONG>(volume->memberSlotOf(key)));
    }
    const ULONG result = translateUnitAddress(&path, &target, &lun);
    if (result != 0) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPort::setDeviceQueueDepth %u:%u:%u result %u", path, target, lun,
                 result);
        return result == 1 ? 1 : 0;
    }
    return StorPortSetDeviceQueueDepth(this, path, target, lun, depth);
}

// A unit address is handed to the volume that contains the unit, and fails if there is none. A
// null address means the adapter, which is registered through the power table under its own key.
ULONG VolPort::initializePoFxPower(STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3Cold) {
    if (address != nullptr) {
        UnitAddressKey key;
        if (!powerAddressKey(address, &key)) {
            return STOR_STATUS_INVALID_PARAMETER;
        }
        Held<Volume> volume = findVolumeOfMember(key);
        if (!volume) {
            return STOR_STATUS_INVALID_PARAMETER;
        }
        return volume->initializePoFxPower(address, device, d3Cold);
    }
    const ULONG status = powerTable.initializePoFxPower(nullptr, device, d3Cold);
    if (status != STOR_STATUS_SUCCESS) {
        return status;
    }
    // One reference is taken right after registration and remembered, so that unitControl can drop
    // it at the query for supported control types. Busy counts as taken, as it does in the table.
    // A failed activation does not fail the registration.
    const ULONG activated = powerTable.activateComponent(nullptr, 0);
    adapterReferenceAtRegistration = (activated == STOR_STATUS_SUCCESS || activated == STOR_STATUS_BUSY) ? 1 : 0;
    return STOR_STATUS_SUCCESS;
}

namespace {
// Unlike powerAddressKey, this refuses a null address and lets 0xFF parts through; the translation
// that follows decides whether the address is known.
bool btlOf(const STOR_ADDRESS* address, UCHAR* path, UCHAR* target, UCHAR* lun) {
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8) {
        return false;
    }
    const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
    *path = btl->Path;
    *target = btl->Target;
    *lun = btl->Lun;
    return true;
}

}  // namespace

// Before the port is ready the call succeeds without effect. Afterwards a null address goes to
// StorPort for the adapter, a member's address is replaced by its volume's, a hidden unit gets
// success without a call, and an unknown address is an invalid parameter.
ULONG VolPort::setUnitAttributes(STOR_ADDRESS* address, ULONG attributes) {
    if (!isReady()) {
        return STOR_STATUS_SUCCESS;
    }
    if (address == nullptr) {
        return StorPortSetUnitAttributes(this, nullptr, attributes);
    }
    UCHAR path = 0, target = 0, lun = 0;
    if (!btlOf(address, &path, &target, &lun)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    const ULONG result = translateUnitAddress(&path, &target, &lun);
    if (result == 1) {
        return STOR_STATUS_SUCCESS;
    }
    if (result == 2) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // A new address is built for StorPort, so the structure the lower layer passed in stays
    // unchanged.
    STOR_ADDRESS_BTL8 translated = makeBtl8Address(path, target, lun);
    return StorPortSetUnitAttributes(this, reinterpret_cast<STOR_ADDRESS*>(&translated), attributes);
}

// Follows the address rules of setUnitAttributes but does not ask whether the port is ready. For a
// hidden unit it returns success without evaluating a method, so the output buffer is not filled.
ULONG VolPort::invokeAcpiMethod(STOR_ADDRESS* address, ULONG methodName, PVOID input, ULONG inputLength,
                                PVOID output, ULONG outputLength, ULONG* returned) {
    // The system is stopped while the dump instance runs: the ACPI driver evaluates nothing.
    if (isCrashdumpMode()) {
        return STOR_STATUS_UNSUCCESSFUL;
    }
    if (address == nullptr) {
        return StorPortInvokeAcpiMethod(this, nullptr, methodName, input, inputLength, output, outputLength,
                                        returned);
    }
    UCHAR path = 0, target = 0, lun = 0;
    if (!btlOf(address, &path, &target, &lun)) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    const ULONG result = translateUnitAddress(&path, &target, &lun);
    if (result == 1) {
        return STOR_STATUS_SUCCESS;
    }
    if (result == 2) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    STOR_ADDRESS_BTL8 translated = makeBtl8Address(path, target, lun);
    return StorPortInvokeAcpiMethod(this, reinterpret_cast<STOR_ADDRESS*>(&translated), methodName, input,
                                    inputLength, output, outputLength, returned);
}

// Handles what the lower layer would otherwise tell StorPort directly. Completions go to the
// request object kept with the SRB, resets and timers are passed on with this port's extension,
// and types without a case are dropped.
void VolPort::notification(SCSI_NOTIFICATION_TYPE type, SCSI_REQUEST_BLOCK* srb, PHW_TIMER routine, ULONG value,
                           PHW_PASSIVE_INITIALIZE_ROUTINE passive, BOOLEAN* enabled) {
    switch (type) {
    case RequestComplete:
        if (srb != nullptr) {
            VolPortRequest::of(this, srb)->complete();
        }
        return;
    case ResetDetected:
        StorPortNotification(ResetDetected, this);
        return;
    case RequestTimerCall:
        StorPortNotification(RequestTimerCall, this, routine, value);
        return;
    case BusChangeDetected:
        // Outside the dump a bus change starts a new discovery, and StorPort is not told from
        // here. The dump instance passes the change on instead, and only once it is ready.
        if (isCrashdumpMode()) {
            if (isReady()) {
                StorPortNotification(BusChangeDetected, this, value);
            }
        } else {
            startDiscovery();
        }
        return;
    case EnablePassiveInitialization:
        // The lower layer's passive routine runs inside the volume port's own.
        lowerPassiveRoutine = passive;
        // The lower layer is told at once that passive initialisation is enabled, since its
        // routine has been stored and no StorPort call is needed here.
        if (enabled != nullptr) {
            *enabled = 1;
        }
        return;
    default:
        return;
    }
}

// ================================================================ requests

namespace {

// Signatures are 8 bytes without a guaranteed terminator, hence memcmp. The array type makes the
// compiler insist on exactly 8 characters plus the terminator, which is why a 7-letter name has to
// be written with an explicit \0.
bool signatureIs(const SRB_IO_CONTROL* header, const char (&text)[9]) {
    return memcmp(header->Signature, text, 8) == 0;
}

constexpr ULONG kNvmeTunnelControlCode = 0xF0002808;
constexpr ULONG kCsmiGetRaidInfo = 10;
constexpr ULONG kCsmiGetRaidConfig = 11;

}  // namespace

// Hands the request to the volume at this address, or completes it as a rejection. The address is
// passed separately from the SRB because a tunnelled command carries its own.
BOOLEAN VolPort::buildVolumeRequest(SCSI_REQUEST_BLOCK* srb, UCHAR path, UCHAR target, UCHAR lun) {
    if (Held<Volume> volume = findVolume(UnitAddressKey::make(path, target, lun))) {
        return volume->buildIo(srb);
    }
    // No data is moved for a missing volume. The parts are checked in the order path, target, lun,
    // so the first one out of range names the error: with 8 buses, path 9 is an invalid path
    // whatever the target is.
    srb->DataTransferLength = 0;
    if (path >= numberOfBuses) {
        srb->SrbStatus = SRB_STATUS_INVALID_PATH_ID;
    } else if (target >= maximumTargets) {
        srb->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
    } else if (lun >= maximumLuns) {
        srb->SrbStatus = SRB_STATUS_INVALID_LUN;
    } else {
        // All three parts are in range but no volume is there; this too is reported as an invalid
        // path.
        srb->SrbStatus = SRB_STATUS_INVALID_PATH_ID;
    }
    auto* request = new (requestArea(srb)) RejectRequest(this, srb);
    return request->buildIo(srb);
}

// Each case either returns a volume's own result or constructs a request object in the SRB's area,
// which is then built at the end. A rejection is an object as well, so it completes by the same
// route as other requests.
BOOLEAN VolPort::buildIo(SCSI_REQUEST_BLOCK* srb) {
    const UCHAR function = srb->Function;
    void* area = requestArea(srb);
    // The adapter's removal is never put off: StorPort does not send it again, and a scan that a
    // lower unit keeps from ending would otherwise keep the adapter for ever.
    const bool removal = isAdapterRemovalRequest(srb);
    // Until the port is ready, requests are turned back as busy instead of failing for good. The
    // functions that deal with dump information are let through, and so is the adapter's removal.
    if (!isReady() && !removal && function != SRB_FUNCTION_DUMP_POINTERS &&
        function != SRB_FUNCTION_FREE_DUMP_POINTERS && function != SRB_FUNCTION_GET_DUMP_INFO &&
        function != SRB_FUNCTION_FREE_DUMP_INFO) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        return (new (area) RejectRequest(this, srb))->buildIo(srb);
    }
    VolPortRequest* request = nullptr;
    switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        // Bit 0 of CDB byte 4 is the Start bit. It is remembered because unitControl records the
        // D3 state for the members only when the volume has been stopped.
        if (srb->Cdb[0] == SCSIOP_START_STOP_UNIT) {
            if (Held<Volume> volume = findVolume(UnitAddressKey::make(srb->PathId, srb->TargetId, srb->Lun))) {
                volume->started = srb->Cdb[4] & 1;
            }
        }
        return buildVolumeRequest(srb, srb->PathId, srb->TargetId, srb->Lun);
    case SRB_FUNCTION_IO_CONTROL: {
        // The three outcomes differ: no buffer is a plain error, a short buffer or wrong header
        // length is an invalid request, and only a valid header is looked at further. The length
        // is tested before the header is read.
        const auto* header = static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer);
        bool valid = false;
        if (header == nullptr) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPort::buildIo I/O control without a buffer");
        } else if (srb->DataTransferLength < sizeof(SRB_IO_CONTROL) ||
                   header->HeaderLength != sizeof(SRB_IO_CONTROL)) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPort::buildIo I/O control with a bad header");
        } else {
            valid = true;
        }
        if (valid) {
            const auto* bytes = static_cast<const UCHAR*>(srb->DataBuffer);
            // The unit address inside the buffer is only trusted behind a well-formed header and
            // far enough into the buffer to hold it.
            if (signatureIs(header, "TavixNvm") && header->ControlCode == kNvmeTunnelControlCode &&
                srb->DataTransferLength > 32 && (bytes[32] == 0x80 || bytes[32] == 0x84)) {
                // The volume is chosen by bytes 29 to 31 of the buffer and not by the SRB's
                // address. The header takes the first 28 bytes, and a length above 32 ensures that
                // byte 32 can be read too.
                return buildVolumeRequest(srb, bytes[29], bytes[30], bytes[31]);
            }
            // Handled here only while an accelerated volume exists; without one, these codes go on
            // to the general I/O control request. Codes other than the two known ones are rejected
            // with invalid-opcode sense.
            if (signatureIs(header, "CSMIARY\0") && acceleratedVolume != nullptr) {
                if (header->ControlCode == kCsmiGetRaidInfo) {
                    request = new (area) ForwardRequest(this, srb);
                    request->hook = VolPortRequest::onRaidInfoReply;
                } else if (header->ControlCode == kCsmiGetRaidConfig) {
                    request = new (area) RaidConfigRequest(this, srb, accelerated());
                } else {
                    VolPortRequest::setInvalidOpcodeSense(srb, SCSI_ADSENSE_ILLEGAL_COMMAND);
                    request = new (area) RejectRequest(this, srb);
                }
                break;
            }
            if (signatureIs(header, "TOPOLOGY") || signatureIs(header, "MPDSM   ") ||
                signatureIs(header, "SCSIDISK") || signatureIs(header, "HYBRDISK")) {
                return buildVolumeRequest(srb, srb->PathId, srb->TargetId, srb->Lun);
            }
        }
        if (header == nullptr || !valid) {
            // A malformed request keeps the status the header check gave it.
            request = new (area) RejectRequest(this, srb);
            break;
        }
        request = new (area) VolPortIoctlRequest(this, srb);
        break;
    }
    case SRB_FUNCTION_SHUTDOWN:
        // Only the dump instance marks the members as powered down here, before the request is
        // built. In normal operation unitControl does this.
        if (isCrashdumpMode()) {
            if (Held<Volume> volume = findVolume(UnitAddressKey::make(srb->PathId, srb->TargetId, srb->Lun))) {
                VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::buildIo shutdown %u:%u:%u", srb->PathId,
                         srb->TargetId, srb->Lun);
                setMemberPowerState(volume.get(), PhysicalUnit::PowerD3);
            }
        }
        return buildVolumeRequest(srb, srb->PathId, srb->TargetId, srb->Lun);
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_RELEASE_RECOVERY:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        return buildVolumeRequest(srb, srb->PathId, srb->TargetId, srb->Lun);
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_TERMINATE_IO:
        // NextSrb points to the request to be aborted; without it there is nothing to act on, and
        // the SRB is rejected.
        if (srb->NextSrb != nullptr) {
            return buildVolumeRequest(srb, srb->PathId, srb->TargetId, srb->Lun);
        }
        VolPortRequest::setInvalidOpcodeSense(srb, SCSI_ADSENSE_ILLEGAL_COMMAND);
        request = new (area) RejectRequest(this, srb);
        break;
    case SRB_FUNCTION_LOCK_QUEUE:
    case SRB_FUNCTION_UNLOCK_QUEUE:
        if (srb->OriginalRequest != nullptr && srb->Length >= sizeof(SCSI_REQUEST_BLOCK)) {
            request = new (area) ForwardRequest(this, srb);
        } else {
            VolPortRequest::setInvalidOpcodeSense(srb, SCSI_ADSENSE_ILLEGAL_COMMAND);
            request = new (area) RejectRequest(this, srb);
        }
        break;
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
        // The accelerated volume's reset reaches both members.
        if (acceleratedVolume != nullptr && srb->PathId == acceleratedVolume->key.path &&
            (function == SRB_FUNCTION_RESET_BUS || srb->TargetId == acceleratedVolume->key.target)) {
            return buildVolumeRequest(srb, acceleratedVolume->key.path, acceleratedVolume->key.target,
                                      acceleratedVolume->key.lun);
        }
        request = new (area) ForwardRequest(this, srb);
        break;
    case SRB_FUNCTION_POWER:
        request = new (area) AdapterPowerRequest(this, srb);
        break;
    case SRB_FUNCTION_PNP: {
        // Without the adapter flag the request is meant for one unit and goes to its volume.
        // Adapter requests go to the lower layer, and the removal gets extra steps first.
        const auto* pnp = reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(srb);
        if ((pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) == 0) {
            return buildVolumeRequest(srb, srb->PathId, srb->TargetId, srb->Lun);
        }
        request = new (area) ForwardRequest(this, srb);
        if (removal) {
            request->hook = VolPortRequest::onAdapterRemoval;
            // The copy between the members stops first: the commands the removal fails are not
            // media errors, and a run failed by them would dissolve the volume on the way out.
            migration.stopMigration();
            // Before the lower layers see the removal: what they hold of ours is given up now,
            // its owners told, and nothing new is sent them.
            internalPool.close();
        }
        break;
    }
    default:
        request = new (area) ForwardRequest(this, srb);
        break;
    }
    // Every case that leaves the switch by break has set request, so it is not null here. A new
    // case has to do the same or return.
    return request->buildIo(srb);
}

// Control types are handled in three groups: the query for supported types, types for a known
// volume, and the rest, which go to the lower layer. For a volume, the port updates its own
// records first and then passes the call on.
SCSI_UNIT_CONTROL_STATUS VolPort::unitControl(SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    if (type != ScsiUnitPoFxPowerSetFState) {
        VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPort::unitControl %s", unitControlTypeName(type));
    }
    // Both the size the template claims and the pointer itself are tested, since a shorter
    // template may end before this callback.
    const bool lowerHasUnitControl = lowerTemplate.HwInitializationDataSize >= sizeof(HW_INITIALIZATION_DATA) &&
                                     lowerTemplate.HwUnitControl != nullptr;
    if (type == ScsiQuerySupportedUnitControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        if (list == nullptr) {
            return ScsiUnitControlUnsuccessful;
        }
        // Drops the reference taken when the adapter was registered. The flag is cleared before
        // the call, so a repeated query cannot drop a second one.
        if (adapterReferenceAtRegistration != 0) {
            adapterReferenceAtRegistration = 0;
            powerTable.idleComponent(nullptr, 0);
        }
        memset(list->SupportedTypeList, 0, list->MaxControlType);
        SCSI_UNIT_CONTROL_STATUS status =
            lowerHasUnitControl ? lowerTemplate.HwUnitControl(lowerExtension(), type, parameters)
                                : ScsiUnitControlSuccess;
        // Set after the lower layer has filled the list, so these types are reported whether or
        // not it supports them. Entry n exists only if MaxControlType is greater than n, hence the
        // test before each write.
        if (list->MaxControlType > ScsiUnitUsage) list->SupportedTypeList[ScsiUnitUsage] = 1;
        if (list->MaxControlType > ScsiUnitPower) list->SupportedTypeList[ScsiUnitPower] = 1;
        if (list->MaxControlType > ScsiUnitNvmeIceInformation) list->SupportedTypeList[ScsiUnitNvmeIceInformation] = 1;
        return status;
    }
    if (type == ScsiUnitRichDescription) {
        const auto* rich = static_cast<const STOR_RICH_DEVICE_DESCRIPTION*>(parameters);
        if (rich == nullptr || rich->Version == 1) {
            return ScsiUnitControlUnsuccessful;
        }
    }
    UnitAddressKey key;
    Held<Volume> volume;
    // The key is filled only for a BTL8 address. Without an address, or without a volume there,
    // the call falls through to the lower layer at the end.
    const STOR_ADDRESS* address = getUnitControlAddress(type, parameters);
    if (address != nullptr && address->Type == STOR_ADDRESS_TYPE_BTL8) {
        const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
        key = UnitAddressKey::make(btl->Path, btl->Target, btl->Lun);
        volume = findVolume(key);
        if (!volume) {
            VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::VolPort::unitControl %u:%u:%u has no volume", key.path,
                     key.target, key.lun);
        }
    }
    if (volume) {
        if (type == ScsiUnitUsage) {
            const auto* use = static_cast<const StorUnitUsage*>(parameters);
            VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::unitControl usage %s in use %u",
                     deviceUsageTypeName(use->UsageType), use->InUse);
            if (use->UsageType == kUsageTypeDumpFile || use->UsageType == kUsageTypeInlineCryptoEngine) {
                return volume->usageControl(type, parameters, use->UsageType, use->InUse == 1);
            }
            // Under WinPE the boot usage is always passed on as not in use, even when StorPort
            // says that it is.
            if (use->UsageType == kUsageTypeBoot) {
                return volume->usageControl(type, parameters, kUsageTypeBoot,
                                            use->InUse == 1 && getDriverGlobals()->winPe == 0);
            }
        } else if (type == ScsiUnitPower) {
            const auto* power = static_cast<const STOR_UNIT_CONTROL_POWER*>(parameters);
            // D0 is recorded unconditionally, D3 only when started is 0. A D3 request for a
            // running volume still reaches the volume below, but its members keep their recorded
            // state.
            if (power->PowerState == StorPowerDeviceD0) {
                setMemberPowerState(volume.get(), PhysicalUnit::PowerD0);
            } else if (power->PowerState == StorPowerDeviceD3 && volume->started == 0) {
                setMemberPowerState(volume.get(), PhysicalUnit::PowerD3);
            }
        } else if (type == ScsiUnitPoFxPowerInfo) {
            // Describes the parameter block just far enough to reach IdlePowerEnabled. The order
            // and types of the fields must match what StorPort passes, because the pointer is
            // simply cast.
            struct PowerInfo {
                ULONG Version;
                ULONG Size;
                STOR_ADDRESS* Address;
                BOOLEAN IdlePowerEnabled;
            };
            const auto* info = static_cast<const PowerInfo*>(parameters);
            // With idle power off the address no longer counts as registered, so the table refuses
            // to take or drop references for it without asking StorPort.
            if (info->IdlePowerEnabled == 0) {
                powerTable.unregister(key);
                VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::unitControl idle power off %u:%u:%u", key.path,
                         key.target, key.lun);
            }
        }
        return volume->unitControl(type, parameters);
    }
    if (!lowerHasUnitControl) {
        return ScsiUnitControlUnsuccessful;
    }
    return lowerTemplate.HwUnitControl(lowerExtension(), type, parameters);
}

}  // namespace volport

// ================================================================ shim entry points for the lower layers

using volport::VolPort;

// Unpacks the variable arguments into fixed parameters for VolPort::notification. What a type does
// not carry stays null or 0.
void VolPortNotification(SCSI_NOTIFICATION_TYPE type, void* lowerExtension, ...) {
    VolPort* port = VolPort::fromLower(lowerExtension);
    va_list ap;
    va_start(ap, lowerExtension);
    SCSI_REQUEST_BLOCK* srb = nullptr;
    PHW_TIMER routine = nullptr;
    ULONG value = 0;
    PHW_PASSIVE_INITIALIZE_ROUTINE passive = nullptr;
    BOOLEAN* enabled = nullptr;
    // Only arguments the type really has may be read, in the order and with the types the caller
    // used; anything else is undefined behaviour. A type without a case, such as ResetDetected, is
    // passed on with no arguments.
    switch (type) {
    case RequestComplete:
        srb = va_arg(ap, SCSI_REQUEST_BLOCK*);
        break;
    case RequestTimerCall:
        routine = va_arg(ap, PHW_TIMER);
        value = va_arg(ap, ULONG);
        break;
    case BusChangeDetected:
        value = va_arg(ap, ULONG);
        break;
    case EnablePassiveInitialization:
        passive = va_arg(ap, PHW_PASSIVE_INITIALIZE_ROUTINE);
        enabled = va_arg(ap, BOOLEAN*);
        break;
    default:
        break;
    }
    va_end(ap);
    port->notification(type, srb, routine, value, passive, enabled);
}

// This and the functions below are plain entry points for the lower layer, which knows only its
// own extension. fromLower finds the port that belongs to it, and the method of the same purpose
// does the work.
BOOLEAN volPortPauseDevice(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun, ULONG timeoutSeconds) {
    return VolPort::fromLower(lowerExtension)->pauseDevice(path, target, lun, timeoutSeconds);
}
BOOLEAN volPortResumeDevice(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun) {
    return VolPort::fromLower(lowerExtension)->resumeDevice(path, target, lun);
}
BOOLEAN volPortDeviceBusy(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun) {
    return VolPort::fromLower(lowerExtension)->deviceBusy(path, target, lun);
}
BOOLEAN volPortSetDeviceQueueDepth(void* lowerExtension, UCHAR path, UCHAR target, UCHAR lun, ULONG depth) {
    return VolPort::fromLower(lowerExtension)->setDeviceQueueDepth(path, target, lun, depth);
}
ULONG volPortInitializePoFxPower(void* lowerExtension, STOR_ADDRESS* address, STOR_POFX_DEVICE* device,
                                 BOOLEAN* d3Cold) {
    return VolPort::fromLower(lowerExtension)->initializePoFxPower(address, device, d3Cold);
}
ULONG volPortSetUnitAttributes(void* lowerExtension, STOR_ADDRESS* address, ULONG attributes) {
    return VolPort::fromLower(lowerExtension)->setUnitAttributes(address, attributes);
}
ULONG volPortInvokeAcpiMethod(void* lowerExtension, STOR_ADDRESS* address, ULONG methodName, PVOID input,
                              ULONG inputLength, PVOID output, ULONG outputLength, ULONG* returned) {
    return VolPort::fromLower(lowerExtension)
        ->invokeAcpiMethod(address, methodName, input, inputLength, output, outputLength, returned);
}
