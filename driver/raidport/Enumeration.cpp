// Enumeration and the target set: the bus scan's results become pass-through
// targets or engine disks, the engine's volumes become RAID targets, and
// every change of the set happens inside the bracket that build I/O honours.
#include <new>
#include <string.h>

#include "platform/ManagementRequests.h"
#include "platform/Pool.h"
#include "raid/config/CfgArray.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/Host.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raidport/HostServices.h"
#include "raidport/Raidport.h"
#include "raidport/ReadOnlyTarget.h"
#include "raidport/TargetDevice.h"
#include "raidport/Targets.h"
#include "raidport/Trace.h"
#include "transport/TransportDevice.h"
#include "platform/PortShim.h"
#include "volport/VolPort.h"

namespace raidport {

namespace {
// Tags the blocks that hold target objects.
constexpr ULONG kTargetTag = makePoolTag("trgt");
// Sent to the notifier for each device a scan reports, whichever way the device is then shown.
constexpr ULONG64 kDeviceArrivalBit = 0x1;

// The hybrid module whose NAND-side function carries the pair's module
// flags and thermal capability for both functions.
constexpr USHORT kHybridPairReferenceId = 0x0A54;

UnitAddressKey keyOf(const TransportDevice* device) {
    return UnitAddressKey::make(device->pathId(), device->targetId(), device->lunId());
}

// Runs the scan from the deferred call that startEnumeration queues. The port travels in the first
// argument, matching the order given to scanCall.prepare. The scanner is not null here, because
// the call is queued only when there is one.
void scanRoutine(KDPC*, void*, void* argument1, void*) {
    auto* port = static_cast<Raidport*>(argument1);
    port->scanner->scanBuses(port);
}

// The asserts guard the copies in describeVolume, which take their lengths from either side. The
// serial may be shorter than its destination, and the rest then stays zero from the memset. The
// text fields must match exactly, or a copy would read past its source or leave part of a field
// unset.
static_assert(sizeof(RaidDevAttributes::serial) <= sizeof(DeviceIdentity::serial));
static_assert(sizeof(RaidDevAttributes::vendor) == IdentityText::VendorBytes);
static_assert(sizeof(RaidDevAttributes::model) == IdentityText::ModelBytes);
static_assert(sizeof(RaidDevAttributes::product) == IdentityText::ProductBytes);
static_assert(sizeof(RaidDevAttributes::revision) == IdentityText::RevisionBytes);

// The volume's identity as the host sees it: its size from the description,
// its names and sector sizes as the engine fixed them when it built the volume.
void describeVolume(const RaidDev& raidDev, const host::TargetDescription* description, UnitAddressKey key,
                    DeviceIdentity* identity) {
    const RaidDevAttributes& fixed = raidDev.attributes;
    memset(identity, 0, sizeof(*identity));
    // Without a description the capacity comes from the volume and the transfer limit is left at
    // 0. The block size is taken from the description if there is one, even when it is 0, and a 0
    // from either source becomes 512.
    identity->capacity = description != nullptr ? description->sectors : raidDev.capacity;
    identity->maxTransfer = description != nullptr ? description->maxTransfer : 0;
    identity->logicalBlockSize = description != nullptr ? description->sectorBytes : fixed.logicalBlockSize;
    if (identity->logicalBlockSize == 0) identity->logicalBlockSize = 512;
    identity->blockSize2 = fixed.physicalBlockSize;
    identity->sizeWord3 = fixed.alignmentWord;
    identity->identityWord = fixed.rotationRate;
    identity->path = key.path;
    identity->target = key.target;
    identity->lun = key.lun;
    memcpy(identity->serial, fixed.serial, sizeof(fixed.serial));
    memcpy(identity->texts + IdentityText::Vendor, fixed.vendor, IdentityText::VendorBytes);
    memcpy(identity->texts + IdentityText::Model, fixed.model, IdentityText::ModelBytes);
    memcpy(identity->texts + IdentityText::Product, fixed.product, IdentityText::ProductBytes);
    memcpy(identity->texts + IdentityText::Revision, fixed.revision, IdentityText::RevisionBytes);
}
}  // namespace

namespace {
// The default scanner, which may be null. A port without a scanner leaves the scan to its
// transport.
DeviceScanner* g_scanner = nullptr;
}

void setDeviceScanner(DeviceScanner* scanner) { g_scanner = scanner; }
DeviceScanner* defaultDeviceScanner() { return g_scanner; }

// The name under which the engine knows this device: the device stored in its identity, or the
// object's own address if it has none. deviceOfHandle accepts both forms, so a handle taken before
// the identity was known still finds the device.
void* TargetDevice::engineHandle() const {
    const DeviceIdentity* id = identity();
    return id != nullptr && id->device != nullptr ? id->device : const_cast<TargetDevice*>(this);
}

// ================================================================ devices

void Raidport::rememberDevice(TargetDevice* device) {
    QueuedSpinLockGuard guard(&mapLock);
    for (ULONG i = 0; i < deviceCount; ++i) {
        if (devices[i] == device) return;
    }
    if (deviceCount < kMaxDevices) {
        devices[deviceCount++] = device;
    } else {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::rememberDevice: more than %u devices", kMaxDevices);
    }
}

// Turns an engine handle back into a device, or null if none matches. The lock is released on
// return, so it protects the search and not the device that is returned.
TargetDevice* Raidport::deviceOfHandle(void* handle) {
    if (handle == nullptr) return nullptr;
    QueuedSpinLockGuard guard(&mapLock);
    for (ULONG i = 0; i < deviceCount; ++i) {
        if (devices[i]->engineHandle() == handle || devices[i] == handle) return devices[i];
    }
    return nullptr;
}

TargetDevice* Raidport::deviceAt(UnitAddressKey key) {
    QueuedSpinLockGuard guard(&mapLock);
    for (ULONG i = 0; i < deviceCount; ++i) {
        if (devices[i]->address() == key) return devices[i];
    }
    return nullptr;
}

void Raidport::busChanged(UCHAR path) { VolPortNotification(BusChangeDetected, this, static_cast<ULONG>(path)); }

// Without an engine the event is dropped silently. A caller that waits for it must not count on it
// in pass-through mode.
void Raidport::postToEngine(const QobEvent& event) {
    if (qob != nullptr) {
        qob->eventQueue().post(event);
    }
}

// ================================================================ enumeration

void Raidport::startEnumeration() {
    {
        QueuedSpinLockGuard guard(&mapLock);
        if (powerState != POWER_STATE_STARTED || pnpState != POWER_STATE_STARTED) {
            return;
        }
        if (scanState != ScanIdle) {
            rescanPending = 1;
            RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::startEnumeration: a scan runs; one more follows it");
            return;
        }
        // Set under the same lock as the test above, so two callers cannot both start a scan.
        scanState = Scanning;
    }
    transport.setRequestTimeLimit(kEnumerationRequestTimeLimit);
    // Keeps the adapter powered during the scan. The flag records that a reference is held, so it
    // is taken once and enumComplete gives it back once. BUSY counts as taken, just like success.
    if (adapterPowerReference == 0 && !crashDump) {
        volport::VolPort* vp = volport::VolPort::fromLower(this);
        const ULONG status = vp->powerTable.activateComponent(nullptr, 0);
        if (status == STOR_STATUS_SUCCESS || status == STOR_STATUS_BUSY) {
            adapterPowerReference = 1;
        }
    }
    // Opened before the scan is queued, since results may come in as soon as it runs.
    beginTargetSetChange();
    ++scans;
    if (scanner != nullptr) {
        scanCall.prepare(scanRoutine, volport::VolPort::fromLower(this), this, nullptr);
        getOsServices()->initializeDpc(&scanCall);
        getOsServices()->queueDpc(&scanCall);
        return;
    }
    // The transport scans every path and reports once (busScanComplete).
    transport.startScan();
}

// This form handles the whole scan in one call: it takes the devices, skipping null entries, and
// then closes the report itself. The list form below does not close it, and scanReported must
// follow.
void Raidport::busScanComplete(TargetDevice* const* found, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        if (found[i] != nullptr) deviceFound(found[i]);
    }
    scanReportHandled();
}

// Takes the devices off the list one by one. The pairing comes first because it needs to see the
// whole list, which the loop empties. The identity is taken over before deviceFound, which chooses
// the target from it. A null list is accepted.
void Raidport::busScanComplete(LinkedList* results) {
    pairHybridModule(results);
    while (ListLink* link = results != nullptr ? results->popHead() : nullptr) {
        auto* device = link->ownerAs<TransportDevice>();
        device->view.takeIdentity();
        deviceFound(&device->view);
    }
}

void Raidport::scanReported() { scanReportHandled(); }

// Decides how a device found by the scan is shown. It becomes a pass-through target at once, or
// its identity is posted to the engine, which then decides about it. A disk with 4096-byte blocks,
// for example, goes up as pass-through even if it is RAID-capable.
void Raidport::deviceFound(TargetDevice* device) {
    const UnitAddressKey at = device->address();
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::busScanComplete %u:%u:%u not RAID-capable %u", at.path, at.target,
             at.lun, device->raidCapable() ? 0u : 1u);
    rememberDevice(device);
    // The engine's members are 512-byte-block disks; any other goes up as it is.
    if (!device->raidCapable() || passThrough != 0 || qob == nullptr || device->logicalBlockSize() != 512 ||
        device->identity() == nullptr) {
        createPassthroughTarget(device);
    } else {
        // Only the address of the identity is posted, not a copy, so it must stay valid until the
        // engine has handled the event.
        postToEngine(QobEvent{&engineDiskAdded, qob, reinterpret_cast<ULONG_PTR>(device->identity())});
    }
    context->notifier.notify(kDeviceArrivalBit);
}

// The scan is not idle yet in this state, so a new request is still held as pending. With an
// engine the end of the scan is posted behind the disks' events, and the engine later reports back
// through svcEnumComplete. Without one enumComplete is called directly.
void Raidport::scanReportHandled() {
    {
        QueuedSpinLockGuard guard(&mapLock);
        scanState = ScanResultsHandled;
    }
    if (passThrough != 0 || qob == nullptr) {
        enumComplete();
    } else {
        postToEngine(QobEvent{&RaidQob::scanEndedEvent, qob, 0});
    }
}

bool Raidport::enumerationActive() {
    QueuedSpinLockGuard guard(&mapLock);
    return scanState != ScanIdle;
}

// Fills the gap with the last entry, so the table stays dense but loses its order. Removing B from
// A, B, C, D leaves A, D, C. A device that is not in the table is ignored.
void Raidport::forgetDevice(TargetDevice* device) {
    QueuedSpinLockGuard guard(&mapLock);
    for (ULONG i = 0; i < deviceCount; ++i) {
        if (devices[i] != device) continue;
        devices[i] = devices[--deviceCount];
        devices[deviceCount] = nullptr;
        break;
    }
}

// Drops the references to a device whose memory is going away: in the device table, the thermal
// table and the targets in the map. A new field that stores a device pointer needs to be cleared
// here as well.
void Raidport::deviceFreed(TransportDevice* device) {
    // Has to run before the guard below, because forgetDevice takes mapLock itself and the lock
    // cannot be taken twice.
    forgetDevice(&device->view);
    device->target = nullptr;
    // The thermal table must not keep a side's device past its memory.
    for (ThermalSide& side : thermal.sides) {
        if (side.device == device) side.device = nullptr;
    }
    // Nor may a volume keep it as its module's cache side or as a member.
    QueuedSpinLockGuard guard(&mapLock);
    for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
        auto* target = static_cast<RaidportTarget*>(e->object);
        target->transportDeviceFreed(&device->view);
        if (target->cacheDevice == &device->thermalView) target->cacheDevice = nullptr;
        for (ULONG i = 0; i < target->thermalMemberCount; ++i) {
            if (target->thermalMembers[i] == &device->thermalView) target->thermalMembers[i] = nullptr;
        }
    }
}

// ================================================================ hybrid modules

void Raidport::pairHybridModule(LinkedList* results) {
    if (crashDump || results == nullptr) return;
    TransportDevice* reference = nullptr;
    for (ListLink* link = results->head; link != nullptr && reference == nullptr; link = link->next) {
        auto* device = link->ownerAs<TransportDevice>();
        if (device->identity.pciDeviceId == kHybridPairReferenceId &&
            isHybridModuleWithSecondIdB(device->identity.pciDeviceId, device->identity.secondId)) {
            reference = device;
        }
    }
    if (reference == nullptr) return;
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::busScanComplete: hybrid module reference %u:%u:%u flags %u %u capable %u",
             reference->pathId(), reference->targetId(), reference->lunId(), reference->moduleFlagA,
             reference->moduleFlagB, reference->thermalCapable);
    // The reference's values are taken first: it takes them itself in turn.
    const UCHAR flagA = reference->moduleFlagA;
    const UCHAR flagB = reference->moduleFlagB;
    const bool capable = reference->thermalCapable != 0;
    for (ListLink* link = results->head; link != nullptr; link = link->next) {
        auto* device = link->ownerAs<TransportDevice>();
        const USHORT id = device->identity.pciDeviceId;
        const USHORT second = device->identity.secondId;
        if (!isHybridModuleWithSecondIdA(id, second) && !isHybridModuleWithSecondIdB(id, second)) continue;
        device->sendPairedDeviceFlags(flagA, flagB);
        device->setThermalCapableFromPair(capable);
    }
}

// Finds the volume a device belongs to, first as its cache side and then as a member. The inner
// block ends before the second search because findRaidTargetOfMember takes mapLock itself. The
// result is a held reference, to be compared with emptyTarget when nothing matches.
TargetRef Raidport::thermalTargetOf(TransportDevice* device) {
    {
        QueuedSpinLockGuard guard(&mapLock);
        for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
            auto* target = static_cast<RaidportTarget*>(e->object);
            if (target->isRaidKind() && target->cacheDevice == &device->thermalView) return holdLocked(target);
        }
    }
    return findRaidTargetOfMember(keyOf(device));
}

void Raidport::thermalZoneChanged(TransportDevice* device, ULONG zone, LONG temperature, bool rising) {
    TargetRef target = thermalTargetOf(device);
    if (target == &emptyTarget) {
        RP_TRACE(TRACE_LEVEL_VERBOSE, "Raidport::thermalZoneChanged %u:%u:%u zone %u: no volume on the module",
                 device->pathId(), device->targetId(), device->lunId(), zone);
        return;
    }
    target->thermalZoneChanged(zone, keyOf(device), static_cast<ULONG>(temperature), rising);
}

// A volume that has the device as a member is preferred, and otherwise the target at the device's
// own address is used. False means that neither exists and the capability was not passed on.
bool Raidport::passThermalCapable(TransportDevice* device, bool capable) {
    const UnitAddressKey at = keyOf(device);
    TargetRef target = findRaidTargetOfMember(at);
    if (target == &emptyTarget) target = findTarget(at.path, at.target, at.lun);
    if (target == &emptyTarget) return false;
    target->setThermalCapable(capable);
    return true;
}

// ================================================================ what the transport asks of targets

void Raidport::deleteTarget(UnitAddressKey key, const QobEvent* done) {
    TargetRef target = findTarget(key.path, key.target, key.lun);
    deleteTarget(target != &emptyTarget ? target.get() : nullptr, done);
}

// The transport's form of the call. The done event is posted on each failure path here, and on
// success by the inner createRaidTarget, so the waiter gets it once either way.
void Raidport::createRaidTarget(TransportDevice* device, const transport::DeviceIdentity* identity,
                                UnitAddressKey key, const QobEvent* done) {
    // The volume taking the device's place names its RaidDev where a device's identity names the device.
    auto* raidDev = identity != nullptr ? reinterpret_cast<RaidDev*>(static_cast<ULONG_PTR>(identity->device)) : nullptr;
    if (raidDev == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createRaidTarget %u:%u:%u without a volume", key.path, key.target,
                 key.lun);
        if (done != nullptr) postToEngine(*done);
        return;
    }
    // A block size of 0 in the identity is taken as 512. The volume's member addresses are not
    // given here, so the count is 0.
    host::TargetDescription description{identity->capacity, identity->logicalBlockBytes != 0 ? identity->logicalBlockBytes : 512,
                                        identity->maxTransfer};
    if (!createRaidTarget(raidDev, &description, 0, nullptr, false, done, device != nullptr ? &device->view : nullptr) &&
        done != nullptr) {
        postToEngine(*done);
    }
}

// Sets just the flag on the target. An address without a target is left alone, so the shared empty
// target is not marked as paused.
void Raidport::pauseTarget(UnitAddressKey key) {
    TargetRef target = findTarget(key.path, key.target, key.lun);
    if (target != &emptyTarget) target->paused = 1;
}

void Raidport::resumeDevice(UnitAddressKey key) {
    TargetRef target = findTarget(key.path, key.target, key.lun);
    if (target != &emptyTarget) target->paused = 0;
}

// The result of findTarget is used without a null test: an address without a target gives the type
// of the empty target.
ULONG Raidport::targetTypeAt(UnitAddressKey key) { return findTarget(key.path, key.target, key.lun)->type(); }

// Stores the key first, so that exposed holds the unchanged address when no target is found.
bool Raidport::mapMemberAddressToTarget(UnitAddressKey key, UnitAddressKey* exposed) {
    *exposed = key;
    return mapMemberAddressToTarget(exposed);
}

// Ends a scan. It gives back the power reference, starts a rescan if one was asked for, closes the
// bracket and then lets a held removal or power request go on. A removal is looked at first and
// also cancels a waiting rescan.
void Raidport::enumComplete() {
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::enumComplete");
    // Given back before a possible rescan, which then takes a reference of its own in
    // startEnumeration.
    if (adapterPowerReference != 0) {
        adapterPowerReference = 0;
        volport::VolPort::fromLower(this)->powerTable.idleComponent(nullptr, 0);
    }
    bool again = false;
    {
        // Going idle and reading rescanPending happen under one lock. A request that arrives
        // meanwhile is either seen here or finds the scan idle and starts its own.
        QueuedSpinLockGuard guard(&mapLock);
        scanState = ScanIdle;
        if (pnpHeld != 0) {
            // The adapter goes: no scan follows this one.
            rescanPending = 0;
        }
        if (rescanPending != 0) {
            rescanPending = 0;
            again = true;
        }
    }
    transport.setRequestTimeLimit(kRequestTimeLimit);
    // The rescan opens its own bracket before this one closes, so build I/O
    // never sees the set between the two scans.
    if (again) {
        startEnumeration();
    }
    endTargetSetChange();
    // A power request that came during the scan goes on now (unless the
    // rescan just started holds it again).
    bool start = false;
    bool remove = false;
    {
        // The state is read again because a rescan may have started above. In that case the held
        // request waits for the next enumComplete. The decisions are made under the lock and acted
        // on after it is released.
        QueuedSpinLockGuard guard(&mapLock);
        if (powerHeld != 0 && pendingPower != nullptr && scanState == ScanIdle) {
            start = true;
        }
        if (pnpHeld != 0 && pendingPnp != nullptr && scanState == ScanIdle) {
            remove = true;
        }
    }
    if (remove) {
        // A power request is never held beside a removal: either was refused BUSY.
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::enumComplete: the held removal starts");
        beginRemoval();
    } else if (start) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::enumComplete: the held power request starts");
        beginPowerTransition();
    }
}

// ================================================================ changes of the target set

RaidportTarget* Raidport::placeTarget(RaidportTarget* target, bool replace) {
    const UnitAddressKey key = target->key;
    RaidportTarget* old = nullptr;
    bool stored = false;
    beginTargetSetChange();
    {
        QueuedSpinLockGuard guard(&mapLock);
        AddressMap::Entry* e = targetMap.find(key);
        if (e == nullptr) {
            stored = targetMap.insertSorted(key, target) != nullptr;
        } else {
            auto* existing = static_cast<RaidportTarget*>(e->object);
            if (replace || existing->type() == RaidportTargetType_EmptyTarget) {
                old = existing;
                e->object = target;
                stored = true;
            }
        }
    }
    // The replaced target is shut down outside mapLock but still inside the bracket. Its power
    // references move to the new target first, so the count goes on across the exchange. The old
    // object is passed to retireTarget instead of being freed here.
    if (old != nullptr) {
        target->poFxReferences = old->poFxReferences;
        old->destroy();
        retireTarget(old);
    }
    endTargetSetChange();
    if (!stored) {
        // The object was built by placement new in a pool block, so its destructor is called by
        // hand before the block is freed. It was not put in the map, so no lookup can have found
        // it.
        target->~RaidportTarget();
        freePool(&context->poolOwner, target);
        return nullptr;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::placeTarget %u:%u:%u %s", key.path, key.target, key.lun,
             targetTypeName(target->type()));
    return target;
}

// Shows a device as it is, unless its address already has a target. In that case the existing one
// stays, the result is false and no bus change is reported. A repeated scan therefore does not
// disturb the targets that are already up.
bool Raidport::createPassthroughTarget(TargetDevice* device) {
    if (device == nullptr) return false;
    rememberDevice(device);
    const UnitAddressKey key = device->address();
    void* block = allocatePool(&context->poolOwner, sizeof(PassthroughTarget), kTargetTag);
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createPassthroughTarget no block for %u:%u:%u", key.path, key.target,
                 key.lun);
        return false;
    }
    RaidportTarget* t = placeTarget(new (block) PassthroughTarget(this, key, device), false);
    // Called whether or not the new target was stored, so it must stay ahead of the null test.
    reexposedAsPassthrough(this);
    if (t == nullptr) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::createPassthroughTarget %u:%u:%u keeps its target", key.path,
                 key.target, key.lun);
        return false;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::createPassthroughTarget %u:%u:%u %s", key.path, key.target, key.lun,
             targetTypeName(t->type()));
    exposeDevice(device, t);
    busChanged(key.path);
    return true;
}

bool Raidport::createReadOnlyPassthroughTarget(TargetDevice* device) {
    if (device == nullptr) return false;
    rememberDevice(device);
    const UnitAddressKey key = device->address();
    void* block = allocatePool(&context->poolOwner, sizeof(ReadOnlyPassthroughTarget), kTargetTag);
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createReadOnlyPassthroughTarget no block for %u:%u:%u", key.path,
                 key.target, key.lun);
        return false;
    }
    // Replaces any target already at the address, in contrast to createPassthroughTarget. Capacity
    // and block size are read from the device when the target is built.
    RaidportTarget* t = placeTarget(new (block) ReadOnlyPassthroughTarget(this, key, device->capacityBlocks(),
                                                                          device->logicalBlockSize(), device),
                                    true);
    if (t == nullptr) return false;
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::createReadOnlyPassthroughTarget %u:%u:%u", key.path, key.target,
             key.lun);
    exposeDevice(device, t);
    busChanged(key.path);
    return true;
}

// Builds the target for a volume and puts it in place of what stands at the address. With a device
// the volume takes that device's place, otherwise it uses its own address. The event is posted
// only on success, so a caller that gets false has to post it itself.
bool Raidport::createRaidTarget(RaidDev* raidDev, const host::TargetDescription* description, ULONG memberCount,
                                const UCHAR* memberAddresses, bool hidden, const QobEvent* event,
                                TargetDevice* device) {
    if (raidDev == nullptr) return false;
    // Kept apart because device may be set to null further down, while the replaced device still
    // has to be linked to the new target at the end.
    TargetDevice* const replacedDevice = device;
    UnitAddressKey key = UnitAddressKey::make(raidDev->path, raidDev->target, raidDev->lun);
    if (device != nullptr) {
        TargetRef current = targetOfDevice(device);
        // A former member that still shows the volume may sit at the volume's address instead of
        // its own. The new target has to take over that address, so the key of the current target
        // wins over the device's.
        key = current && current->type() == RaidportTargetType_PassthroughFromRaidTarget ? current->key
                                                                                          : device->address();
    }
    DeviceIdentity identity;
    describeVolume(*raidDev, description, key, &identity);

    // A former member still showing the volume hands its identity back.
    const UCHAR* keptInquiry = nullptr;
    const UCHAR* keptUnitIdentifier = nullptr;
    // Copies on the stack, because the target they come from is replaced by placeTarget. They keep
    // the inquiry data and unit identifier that the host has already seen, so the disk looks the
    // same to it after the change.
    UCHAR inquiryCopy[kInquiryBytes];
    UCHAR unitIdentifierCopy[kUnitIdentifierBytes];
    TargetRef existing = findTarget(key.path, key.target, key.lun);
    if (existing->type() == RaidportTargetType_PassthroughFromRaidTarget) {
        memcpy(inquiryCopy, existing->inquiryData(), kInquiryBytes);
        memcpy(unitIdentifierCopy, existing->unitIdentifier(), kUnitIdentifierBytes);
        keptInquiry = inquiryCopy;
        keptUnitIdentifier = unitIdentifierCopy;
        device = nullptr;
    }
    void* block = allocatePool(&context->poolOwner, sizeof(RaidTarget), kTargetTag);
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::createRaidTarget no block for %u:%u:%u", key.path, key.target,
                 key.lun);
        return false;
    }
    auto* target = new (block) RaidTarget(this, key, identity, device, keptInquiry, keptUnitIdentifier, raidDev,
                                          hidden, memberCount, memberAddresses);
    if (placeTarget(target, true) == nullptr) {
        return false;
    }
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::createRaidTarget %u:%u:%u %s", key.path, key.target, key.lun,
             targetTypeName(target->type()));
    if (replacedDevice != nullptr) exposeDevice(replacedDevice, target);
    // Tells the dump instance where to find the volume. This applies to a target whose address
    // must stay fixed, and the dump instance itself does not rewrite the block. The dump file
    // address is stored only if the volume also holds that file.
    if (!target->isAddressReassignable() && !crashDump) {
        context->dumpBlock.hibernationVolumeAddress = DumpContextBlock::encodeVolumeAddress(key.path, key.target, key.lun);
        if (target->isDumpFileUnit()) context->dumpBlock.dumpFileVolumeAddress = DumpContextBlock::encodeVolumeAddress(key.path, key.target, key.lun);
    }
    if (event != nullptr) postToEngine(*event);
    busChanged(key.path);
    return true;
}

// Turns a volume's target back into one for a single device, at the address the volume had. It
// returns false and leaves the old target in place if there is none to replace or no memory for
// the new one.
bool Raidport::revertToPassthroughTarget(TargetDevice* device, const UCHAR* inquiry, const DeviceIdentity* identity,
                                         const UCHAR* unitIdentifier) {
    TargetRef old = targetOfDevice(device);
    if (!old) return false;
    const UnitAddressKey key = old->key;
    // If the old target has a transport device, a plain pass-through target takes over. If not,
    // the new one carries on the volume's inquiry data, identity and unit identifier. Those three
    // arguments are used only in the second case.
    const bool plain = old->transportDevice() != nullptr;
    const size_t bytes = plain ? sizeof(PassthroughTarget) : sizeof(PassthroughFromRaidTarget);
    void* block = allocatePool(&context->poolOwner, bytes, kTargetTag);
    if (block == nullptr) {
        RP_TRACE(TRACE_LEVEL_ERROR, "Raidport::revertToPassthroughTarget no block for %u:%u:%u", key.path,
                 key.target, key.lun);
        return false;
    }
    RaidportTarget* target =
        plain ? static_cast<RaidportTarget*>(new (block) PassthroughTarget(this, key, device))
              : new (block) PassthroughFromRaidTarget(this, key, device, inquiry, identity, unitIdentifier);
    if (placeTarget(target, true) == nullptr) return false;
    exposeDevice(device, target);
    RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::revertToPassthroughTarget %u:%u:%u %s", key.path, key.target,
             key.lun, targetTypeName(target->type()));
    // A plain target needs no volume address, so the stored ones are set to 0. Otherwise the
    // device's own address is stored, which can differ from the key the host sees, because the
    // target keeps the volume's old place.
    if (!target->isAddressReassignable() && !crashDump) {
        if (plain) {
            context->dumpBlock.hibernationVolumeAddress = 0;
            if (target->isDumpFileUnit()) context->dumpBlock.dumpFileVolumeAddress = 0;
        } else {
            const UnitAddressKey at = device->address();
            context->dumpBlock.hibernationVolumeAddress = DumpContextBlock::encodeVolumeAddress(at.path, at.target, at.lun);
            if (target->isDumpFileUnit()) context->dumpBlock.dumpFileVolumeAddress = DumpContextBlock::encodeVolumeAddress(at.path, at.target, at.lun);
        }
    }
    busChanged(key.path);
    return true;
}

// The event is posted whether or not something was deleted, so a waiter is released even for a
// null or empty target. The return value tells if a target really went. Deletion goes by key, not
// by pointer.
bool Raidport::deleteTarget(RaidportTarget* target, const QobEvent* event) {
    bool deleted = false;
    if (target != nullptr && target != &emptyTarget) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::deleteTarget %u:%u:%u", target->key.path, target->key.target,
                 target->key.lun);
        deleted = deleteTarget(target->key);
    }
    if (event != nullptr) postToEngine(*event);
    return deleted;
}

void Raidport::updateCachedVolumeTargets() {
    // The cache device is the first member unit of the engine's cache-device volume.
    const RaidDev* device = qob != nullptr ? qob->findNvCacheVolume() : nullptr;
    // Room for three bytes per member: path, target and LUN. Only the first member's three are
    // used, and they stay 0 if the cache volume is not known, which is why deviceKnown is checked
    // before the address is passed on.
    UCHAR units[3 * kMaxTargetMembers] = {};
    const bool deviceKnown = device != nullptr && device->array != nullptr &&
                             device->array->memberAddresses(units, kMaxTargetMembers) != 0;
    const UnitAddressKey cacheUnit = UnitAddressKey::make(units[0], units[1], units[2]);
    // The targets are held while the platform is told: its calls do not run under the map's lock.
    constexpr ULONG kMostCachedVolumes = 4;
    // Each entry keeps its target held after the lock is dropped, until the function returns. The
    // search stops at four cached volumes, and a further one would not be told.
    TargetRef cached[kMostCachedVolumes];
    ULONG count = 0;
    {
        QueuedSpinLockGuard guard(&mapLock);
        for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end() && count < kMostCachedVolumes; ++e) {
            auto* target = static_cast<RaidportTarget*>(e->object);
            if (target->isRaidKind() && target->isCachedVolume()) cached[count++] = holdLocked(target);
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        RP_TRACE(TRACE_LEVEL_INFORMATION, "Raidport::updateCachedVolumeTargets %u:%u:%u cache device %s",
                 cached[i]->key.path, cached[i]->key.target, cached[i]->key.lun, deviceKnown ? "found" : "none");
        // Both RAID kinds are RaidTarget objects (hidden or not).
        static_cast<RaidTarget*>(cached[i].get())->attachCacheDevice(deviceKnown ? &cacheUnit : nullptr);
    }
}

// ================================================================ lookups

TargetRef Raidport::findRaidTargetOfMember(UnitAddressKey key) {
    QueuedSpinLockGuard guard(&mapLock);
    for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
        auto* target = static_cast<RaidportTarget*>(e->object);
        const ULONG type = target->type();
        if ((type == RaidportTargetType_RaidTarget || type == RaidportTargetType_HiddenRaidTarget) &&
            target->ownsAddress(key)) {
            return holdLocked(target);
        }
    }
    return noTarget();
}

TargetRef Raidport::findTargetByRaidDev(RaidDev* raidDev) {
    // A null volume is turned away first, because in the loop it would match a target whose
    // raidDev() is null.
    if (raidDev == nullptr) return TargetRef();
    QueuedSpinLockGuard guard(&mapLock);
    for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
        auto* target = static_cast<RaidportTarget*>(e->object);
        if (target->raidDev() == raidDev) return holdLocked(target);
    }
    return TargetRef();
}

// Links the device to its target only if that target is still the one in the map. The map may have
// changed since placeTarget returned, and the device would then point to a retired target. In that
// case the link is set to null.
void Raidport::exposeDevice(TargetDevice* device, RaidportTarget* target) {
    QueuedSpinLockGuard guard(&mapLock);
    AddressMap::Entry* e = targetMap.find(target->key);
    device->target = e != nullptr && e->object == target ? target : nullptr;
}

// Replaces a member's address by the address of the target that shows it. In pass-through mode,
// during a scan or while the target set is changing, it returns true and leaves the address alone.
// False means that no target was found, and the address is then unchanged too.
bool Raidport::mapMemberAddressToTarget(UnitAddressKey* address) {
    if (passThrough != 0 || targetSetChangeOpen() || scanState != ScanIdle) {
        return true;
    }
    RaidDev* raidDev = nullptr;
    // Packs the address with the path on top, so 1:2:3 becomes 0x010203. The lookup below gets it
    // by pointer, so the packed copy is passed and not the caller's address.
    ULONG packed = static_cast<ULONG>(address->path) << 16 | static_cast<ULONG>(address->target) << 8 | address->lun;
    if (qob != nullptr) {
        qob->findRaidDevByMemberAddress(&packed, &raidDev);
    }
    bool found = false;
    if (raidDev != nullptr) {
        // This branch does not hold mapLock, since findTargetByRaidDev takes it. If the volume is
        // known but has no target, the result is false and the device search below is not tried.
        TargetRef target = findTargetByRaidDev(raidDev);
        if (target) {
            *address = target->key;
            found = true;
        }
    } else {
        // The address belongs to no volume, so a target is sought whose own device has it. The
        // target's key may differ from the device's address, which is why the key is handed back.
        QueuedSpinLockGuard guard(&mapLock);
        for (AddressMap::Entry* e = targetMap.begin(); e != targetMap.end(); ++e) {
            auto* t = static_cast<RaidportTarget*>(e->object);
            TargetDevice* d = t->transportDevice();
            if (d != nullptr && d->address() == *address) {
                *address = t->key;
                found = true;
                break;
            }
        }
    }
    return found;
}

}  // namespace raidport
