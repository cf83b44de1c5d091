// Volume construction: after every discovery the volumes are thrown away and
// built again from the units, and StorPort hears once about the addresses that
// appeared or vanished. Also the checks the accelerated volume's creation uses.
#include <new>
#include <string.h>

#include "platform/CdbFields.h"
#include "platform/ControllerIds.h"
#include "platform/DriverGlobals.h"
#include "platform/ManagementRequests.h"
#include "platform/ProcessorTopology.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/ConcatenationVolume.h"
#include "volport/DumpVolume.h"
#include "volport/PartitionManager.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"

namespace volport {

namespace {
// Any non-null object marks a changed address.
UCHAR changedMark;
// Only a flag in pointer form. It must never be cast to a volume or released.
void* const kChanged = &changedMark;
// Device ids the maker keeps for parts that are never acceleration members (a setting).
constexpr USHORT kMakerReservedIdFirst = 0xFF00;
constexpr USHORT kMakerReservedIdLast = 0xFFFF;
}  // namespace

// Works as a toggle. For an address in both the old and the new set, addVolumesOfUnit sets the
// mark and destroyVolumes takes it away again; an address in one set only is touched once and
// stays marked. This relies on an address being built at most once per construction, which
// insertVolume ensures.
void VolPort::recordAddressChange(UnitAddressKey address) {
    AddressMap::Entry* e = changeList.find(address);
    if (e != nullptr) {
        // Destroyed and built again in one construction: no change at all.
        e->object = e->object != nullptr ? nullptr : kChanged;
        return;
    }
    e = changeList.insertSorted(address, kChanged);
    if (e == nullptr || e == changeList.end()) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::VolPort::recordAddressChange %u:%u:%u not recorded", address.path,
                 address.target, address.lun);
        // The address itself is lost, but constructVolumes still notifies StorPort because of this
        // flag.
        changeLost = 1;
    }
}

bool VolPort::insertVolume(Volume* volume) {
    // Volumes are built into the map under construction, which no reader sees yet.
    AddressMap::Entry* e = buildingMap.insertSorted(volume->key, volume);
    // Comparing the object tells a fresh entry from one that already held this address. On false
    // the map has not taken the volume, and the caller still owns its reference.
    return e != nullptr && e != buildingMap.end() && e->object == volume;
}

// Call only after the swap in constructVolumes, when buildingMap holds the old set; before it,
// this would take down the new one.
void VolPort::destroyVolumes() {
    // The old volumes are out of every reader's sight: the map was swapped under the lock.
    for (AddressMap::Entry* e = buildingMap.begin(); e != buildingMap.end(); ++e) {
        auto* volume = static_cast<Volume*>(e->object);
        if (volume != nullptr) {
            recordAddressChange(e->key);
            // Gives up the map's reference only. A lookup that still holds the volume keeps it
            // alive until its own release.
            volume->release();
        }
    }
    buildingMap.count = 0;
}

bool recordFitsMembers(const UCHAR* record, const PhysicalUnit* fast, const PhysicalUnit* slow);

// The cast holds because the pointer is either null or set by buildAcceleratedVolume to a
// ConcatenationVolume.
ConcatenationVolume* VolPort::accelerated() const { return static_cast<ConcatenationVolume*>(acceleratedVolume); }

// Called for either member, whichever the unit map brings first. The record names both members, so
// the result does not depend on which one asks; the second call finds the volume made and returns
// null. Null also covers refusal and a missing partner, and then the unit is not shown.
Volume* VolPort::buildAcceleratedVolume(PhysicalUnit* unit) {
    const UnitAddressKey at = unit->key;
    if (acceleratedVolume != nullptr ||
        memcmp(unit->metadata + md::kSignature, kMetadataSignature, sizeof(kMetadataSignature)) != 0) {
        return nullptr;  // its partner's turn built it
    }
    // The crash-dump instance skips this test and builds the volume from the records alone.
    if (!isCrashdumpMode() && !isAccelerationAllowed(nullptr)) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPort::addVolumesOfUnit %u:%u:%u acceleration not allowed",
                 at.path, at.target, at.lun);
        return nullptr;
    }
    // Zeroed buffers terminate the copied identifiers, as long as kMemberIdChars stays below
    // kIdentifierBytes.
    char id0[kIdentifierBytes] = {};
    char id1[kIdentifierBytes] = {};
    memcpy(id0, unit->metadata + md::kMemberId0, md::kMemberIdChars);
    memcpy(id1, unit->metadata + md::kMemberId1, md::kMemberIdChars);
    Held<PhysicalUnit> fast = findUnitByIdentifier(id0);
    Held<PhysicalUnit> slow = findUnitByIdentifier(id1);
    // A record naming the same unit twice is refused, and so is a partner that is not a member.
    // This is why constructVolumes finishes checking unit metadata before it builds the first
    // volume.
    if (!fast || !slow || fast.get() == slow.get() || fast->kind != PhysicalUnit::KindMember ||
        slow->kind != PhysicalUnit::KindMember) {
        return nullptr;
    }
    // What the disks say is checked against the disks before any request is mapped through it.
    if (!recordFitsMembers(fast->metadata, fast.get(), slow.get())) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::VolPort::addVolumesOfUnit %u:%u:%u record does not fit its members",
                 at.path, at.target, at.lun);
        return nullptr;
    }
    const ULONG creation = readU32(fast->metadata, md::kCreationType);
    UnitAddressKey address = acceleratedAddress;
    // Without the flag the volume appears at the configured address. With it, creation type 1
    // takes over the fast unit's address and other types the slow unit's.
    if (takeMemberAddress != 0) {
        address = creation == 1 ? fast->key : slow->key;
    }
    // One marked member is enough. The marks were set by usageControl while the units were still
    // shown singly.
    if (context != nullptr && (fast->bootMark != 0 || slow->bootMark != 0)) {
        recordDumpVolumeAddress(context, kUsageHibernation, acceleratedAddress.path, acceleratedAddress.target,
                                acceleratedAddress.lun, true);
    }
    if (context != nullptr && (fast->dumpFileMark != 0 || slow->dumpFileMark != 0)) {
        recordDumpVolumeAddress(context, kUsageDumpFile, acceleratedAddress.path, acceleratedAddress.target,
                                acceleratedAddress.lun, true);
    }
    void* block = unitPool.alloc();
    if (block == nullptr) {
        return nullptr;
    }
    auto* volume = new (block) ConcatenationVolume(this, address, fast.get(), slow.get(), takeMemberAddress != 0);
    // A borrowed pointer: the volume's single reference is meant for the map. Whoever releases the
    // volume has to clear or replace this first, as addVolumesOfUnit does.
    acceleratedVolume = volume;
    return volume;
}

// Shows at most one volume for the unit. The new object starts with one reference, which passes to
// the map on insertion. A failure here costs just this unit's volume, and construction goes on
// with the next.
void VolPort::addVolumesOfUnit(PhysicalUnit* unit) {
    const UnitAddressKey at = unit->key;
    Volume* volume = nullptr;
    switch (unit->kind) {
    case PhysicalUnit::KindPassthrough: {
        void* block = unitPool.alloc();
        if (block != nullptr) {
            volume = new (block) PassthroughVolume(this, unit);
        }
        break;
    }
    case PhysicalUnit::KindAfterSeparation: {
        void* block = unitPool.alloc();
        if (block != nullptr) {
            // Shown at the address of the volume it came from, not at its own.
            volume = new (block) PassthroughAfterSeparationVolume(this, unit, acceleratedAddress);
        }
        break;
    }
    case PhysicalUnit::KindHidden:
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::addVolumesOfUnit %u:%u:%u hidden", at.path, at.target,
                 at.lun);
        return;
    case PhysicalUnit::KindNew:
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::addVolumesOfUnit %u:%u:%u undecided", at.path,
                 at.target, at.lun);
        return;
    case PhysicalUnit::KindMember:
        volume = buildAcceleratedVolume(unit);
        // Null is ordinary for a member, for example when its partner already built the volume, so
        // it must not reach the memory error below.
        if (volume == nullptr) {
            return;
        }
        break;
    default:
        return;
    }
    if (volume == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::VolPort::addVolumesOfUnit %u:%u:%u no memory for its volume", at.path,
                 at.target, at.lun);
        return;
    }
    if (!insertVolume(volume)) {
        // Cleared before the release below destroys the volume. Otherwise constructVolumes would
        // go on to use a freed block through accelerated().
        if (volume == acceleratedVolume) {
            acceleratedVolume = nullptr;
        }
        // Two units claiming one address (the accelerated volume's) or no room in the map.
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::VolPort::addVolumesOfUnit %u:%u:%u address %u:%u:%u taken", at.path,
                 at.target, at.lun, volume->key.path, volume->key.target, volume->key.lun);
        volume->release();
        return;
    }
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::addVolumesOfUnit %u:%u:%u shown at %u:%u:%u", at.path,
             at.target, at.lun, volume->key.path, volume->key.target, volume->key.lun);
    // Recorded after the insertion has succeeded, so a volume that was dropped leaves no change
    // behind.
    recordAddressChange(volume->key);
}

// The order matters. Metadata checks settle the unit kinds, the new set is built aside, the maps
// are swapped, and only then are the old volumes released. The release completes the change list,
// which decides which power registrations go and whether StorPort is told. The state becomes Ready
// before StorPort resumes, and an unfinished copy goes on last, when its volume is in place.
void VolPort::constructVolumes() {
    char keptModel[kModelBytes] = {};
    bool keepModel = false;
    // Saved now because the old object is released further down. A volume at another address, a
    // first construction, or a pointer cleared beforehand as in removeAcceleratedVolume keeps no
    // model.
    if (acceleratedVolume != nullptr && acceleratedVolume->key == acceleratedAddress &&
        currentState() != VolPortState::Uninitialized && firstConstruction == 0) {
        memcpy(keptModel, acceleratedVolume->model, sizeof(keptModel));
        keepModel = true;
    }
    // Discovery and construction are the unit map's only writers: it is read here without the lock.
    for (AddressMap::Entry* e = unitMap.begin(); e != unitMap.end(); ++e) {
        auto* unit = static_cast<PhysicalUnit*>(e->object);
        // Pass-through and after-separation units are already decided and are not checked again.
        // finishCreation and removeAcceleratedVolume count on this when they set those kinds
        // before constructing.
        if (unit != nullptr && (unit->kind == PhysicalUnit::KindNew || unit->kind == PhysicalUnit::KindMember ||
                                unit->kind == PhysicalUnit::KindHidden)) {
            checkUnitMetadata(this, unit);
        }
    }
    // The new set is built aside and swapped in whole, so that the shim, reading from the
    // lower layers' DPCs meanwhile, finds every unit shown either in the old set or in the new.
    buildingMap.init(context != nullptr ? &context->poolOwner : nullptr);
    // Must be null before the loop, since buildAcceleratedVolume declines while one is set. The
    // old volume stays alive through volumeMap.
    acceleratedVolume = nullptr;
    for (AddressMap::Entry* e = unitMap.begin(); e != unitMap.end(); ++e) {
        if (e->object != nullptr) {
            addVolumesOfUnit(static_cast<PhysicalUnit*>(e->object));
        }
    }
    {
        // Just the map structures are exchanged under the lock, so it is held briefly. Building
        // came before it, and releasing the old volumes comes after.
        QueuedSpinLockGuard guard(&mapLock);
        const AddressMap swapped = volumeMap;
        volumeMap = buildingMap;
        buildingMap = swapped;
    }
    destroyVolumes();
    if (!isCrashdumpMode()) {
        buildingMap.freeStorage();
    }
    buildingMap.init(nullptr);
    for (AddressMap::Entry* e = changeList.begin(); e != changeList.end(); ++e) {
        // Needs the swapped map and the complete change list. A marked address that is still found
        // is new and keeps its registration; one that is not found has vanished.
        if (e->object != nullptr && !findVolume(e->key)) {
            powerTable.unregister(e->key);
            VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::constructVolumes %u:%u:%u is gone", e->key.path,
                     e->key.target, e->key.lun);
        }
    }
    // The new object made its own model text. The saved one is put back so that Windows does not
    // see the disk's model change between constructions.
    if (keepModel && acceleratedVolume != nullptr && memcmp(acceleratedVolume->model, keptModel, sizeof(keptModel)) != 0) {
        memcpy(acceleratedVolume->model, keptModel, sizeof(keptModel));
    }
    if (ConcatenationVolume* v = accelerated()) {
        const UCHAR* record = v->member(0)->metadata;
        // Saved counters are loaded in the first construction only, and only if the registry
        // setting is on and the record carries the tag.
        if (firstConstruction != 0 && context != nullptr && context->registry.PersistentStatsEnabled != 0 &&
            memcmp(record + md::kCounterTag, "PerfCtrs", 8) == 0) {
            for (ULONG i = 0; i < kCounterPairs; ++i) {
                // A pair takes 16 bytes: pair 2 is read at kCounters + 32 and kCounters + 40.
                v->counters[i][0] = readU64(record, md::kCounters + 16 * i);
                v->counters[i][1] = readU64(record, md::kCounters + 16 * i + 8);
            }
        }
    }
    if (adapterReferenceAtDiscovery != 0) {
        // Cleared with the release, so a later construction cannot drop the same reference twice.
        adapterReferenceAtDiscovery = 0;
        powerTable.idleComponent(nullptr, 0);
    }
    ++constructions;
    // Set before StorPortResume, after which requests may arrive at once.
    setState(VolPortState::Ready);
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::constructVolumes %llu volumes",
             static_cast<unsigned long long>(volumeMap.count));
    const bool dump = isCrashdumpMode();
    if (!dump) {
        StorPortResume(this);
    }
    // StorPort rescans the whole adapter on one notification: one per construction is enough.
    bool told = false;
    // Stops at the first marked address, whose path goes into the notification. In crash-dump mode
    // the loop sends nothing.
    for (AddressMap::Entry* e = changeList.begin(); e != changeList.end() && !told; ++e) {
        if (e->object != nullptr) {
            told = true;
            if (!dump) {
                ++busChanges;
                StorPortNotification(BusChangeDetected, this, static_cast<ULONG>(e->key.path));
            }
        }
    }
    // No marked address was left, but at least one change could not be stored, so a rescan is
    // asked for anyway. Path 0 stands in for the unknown one.
    if (!told && changeLost != 0 && !dump) {
        ++busChanges;
        StorPortNotification(BusChangeDetected, this, 0u);
    }
    changeLost = 0;
    firstConstruction = 0;
    // A copy the last run left unfinished goes on (also when the members' power registration
    // never comes, as below a layer without runtime power).
    if (acceleratedVolume != nullptr && !dump) {
        migration.continueMigrationIfNotFinished();
    }
    if (dump) {
        // Crash-dump mode keeps the storage and only empties the list; otherwise it is freed and
        // set up anew for the next construction.
        changeList.count = 0;
    } else {
        changeList.freeStorage();
        changeList.init(context != nullptr ? &context->poolOwner : nullptr);
    }
}

// ================================================================ the accelerated volume's checks

bool VolPort::isAccelerationAllowed(ULONG* conditions) {
    // Starts with all four conditions met and clears a bit for each one that fails: 1 processor, 2
    // platform, 4 OS level, 8 feature switch. There is no early return, so the caller gets every
    // reason at once. If only the OS level fails, the result is 0xB and the answer is false.
    ULONG bits = 0xF;
    const LONG osLevel = context != nullptr ? context->osLevel : 0;
    const bool winPe = getDriverGlobals()->winPe != 0;
    if (osLevel < 5 || (winPe && osLevel < 3)) {
        bits &= ~4u;
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::isAccelerationAllowed OS level %d", osLevel);
    }
    if (context == nullptr || context->acceleratedVolume.enabled == 0) {
        bits &= ~8u;
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::isAccelerationAllowed feature not enabled");
    }
    const bool remapping = context != nullptr && isRemappingControllerDeviceId(context->pciDeviceId());
    // Behind a remapping controller the processor and platform tests are skipped, and bits 1 and 2
    // stay set. Without a context this is false and the platform test fails on its zeros.
    if (!remapping) {
        static const char* const kBrands[] = {"Mivo", "Zaro", "Ostrel", "Brevin", "Genuine"};
        bool brand = false;
        for (const char* word : kBrands) {
            brand = brand || cpuBrandContains(word);
        }
        if (!brand) {
            bits &= ~1u;
            VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::isAccelerationAllowed processor brand");
        }
        const LONG generation = context != nullptr ? context->platformGeneration : 0;
        const LONG type = context != nullptr ? context->platformType : 0;
        if (generation < 13 || (type != 3 && type != 7)) {
            bits &= ~2u;
            VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::isAccelerationAllowed platform %d type %d",
                     generation, type);
        }
    }
    if (conditions != nullptr) {
        *conditions = bits;
    }
    return bits == 0xF;
}

namespace {
// Path in bits 16 to 23, target in 8 to 15, LUN in 0 to 7: 0x010200 is 1:2:0. The top byte is
// ignored.
UnitAddressKey unpackAddress(ULONG packed) {
    return UnitAddressKey::make(static_cast<UCHAR>(packed >> 16), static_cast<UCHAR>(packed >> 8),
                                static_cast<UCHAR>(packed));
}
}  // namespace

// Returns 0 for a fit candidate, otherwise the code of the first test that fails, so the order of
// the tests decides what is reported for a unit with several obstacles. Codes are shared: 6 covers
// a locked unit, one that is not NVMe and one of the wrong make or module.
ULONG VolPort::checkAccelerationCandidate(ULONG address, ULONG role, bool sizeCheck, ULONG* detail) {
    constexpr ULONG kRoleSlow = 1;
    *detail = 1;
    Held<Volume> volume = findVolume(unpackAddress(address));
    if (!volume) {
        return 2;
    }
    // The unit may be used without a reference of its own, because the held volume keeps its
    // members until it goes.
    PhysicalUnit* unit = volume->activeMember();
    if (unit == nullptr) {
        return 1;
    }
    if (unit->peripheralType != 0) {
        return 3;
    }
    if (unit->passwordLocked != 0 || unit->locked != 0) {
        return 6;
    }
    if (unit->logicalBlockSize != 512) {
        return 4;
    }
    if (unit->shadowMbrEnabled != 0) {
        return 8;
    }
    if (unit->deviceKind != DeviceNvme) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::checkAccelerationCandidate %u:%u:%u is not NVMe",
                 unit->key.path, unit->key.target, unit->key.lun);
        return 6;
    }
    // A fast candidate is done here unless the size check is asked for. createAcceleratedVolume
    // does not ask for it, so maker, module and minimum size are then not tested for the fast
    // unit; a slow one always goes on.
    if (role != kRoleSlow && !sizeCheck) {
        return 0;
    }
    if (unit->pciVendorId != kMakerPciVendorId) {
        return 6;
    }
    const bool roleFits = role == kRoleSlow ? isHybridModuleWithSecondIdB(unit->pciDeviceId, unit->pciSecondId)
                                            : isHybridModuleWithSecondIdA(unit->pciDeviceId, unit->pciSecondId);
    if (!roleFits || (unit->pciDeviceId >= kMakerReservedIdFirst && unit->pciDeviceId <= kMakerReservedIdLast)) {
        return 6;
    }
    if (role == kRoleSlow) {
        // The partition check belongs to the partition manager; until it has looked, the
        // verdict it leaves on the unit is what there is.
        if (unit->partitionVerdict != 0) {
            *detail = unit->partitionVerdict == 1 ? 5 : 1;
            return 1;
        }
        return unit->partitionStyle == 2 ? 7 : 0;
    }
    constexpr ULONG64 kMinimumFastBytes = 12800ull << 20;
    // The guard divides by 4096 and so covers block sizes up to that; here the size is known to be
    // 512. The minimum of 12800 MiB is then 26214400 blocks, and a unit of exactly that size
    // passes.
    const ULONG64 bytes = unit->capacity > ~0ull / 4096 ? ~0ull : unit->capacity * unit->logicalBlockSize;
    return bytes < kMinimumFastBytes ? 5 : 0;
}

// Returns 0 for a usable pair, 1 for the same address twice, 2 for a refused fast unit, 4 for a
// slow unit smaller than the fast one, and 5 if a unit went away meanwhile. 3 stands both for a
// refused slow unit and for two units that do not belong together. After a refused candidate,
// detail holds that candidate's return code.
ULONG VolPort::checkAccelerationPair(ULONG fastAddress, ULONG slowAddress, bool sizeCheck, ULONG* detail) {
    *detail = 0;
    if (fastAddress == slowAddress) {
        return 1;
    }
    ULONG verdict = checkAccelerationCandidate(fastAddress, 0, sizeCheck, detail);
    if (verdict != 0) {
        *detail = verdict;
        return 2;
    }
    verdict = checkAccelerationCandidate(slowAddress, 1, sizeCheck, detail);
    if (verdict != 0) {
        *detail = verdict;
        return 3;
    }
    // Looked up again because the candidate checks gave up their holds on return, and a unit may
    // have gone since.
    Held<Volume> fastVolume = findVolume(unpackAddress(fastAddress));
    Held<Volume> slowVolume = findVolume(unpackAddress(slowAddress));
    PhysicalUnit* fast = fastVolume != nullptr ? fastVolume->activeMember() : nullptr;
    PhysicalUnit* slow = slowVolume != nullptr ? slowVolume->activeMember() : nullptr;
    if (fast == nullptr || slow == nullptr) {
        return 5;
    }
    // Location is compared only if both units have a real one. If either is unknown, the test of
    // belonging together is skipped altogether.
    const bool located = fast->pciDevice < 32 && fast->pciFunction < 8 && slow->pciDevice < 32 && slow->pciFunction < 8;
    // Two parts of one module share bus and device, with the fast function two above the slow:
    // functions 2 and 0 match, 1 and 0 do not.
    const bool oneModule = fast->pciBus == slow->pciBus && fast->pciDevice == slow->pciDevice &&
                           fast->pciFunction == slow->pciFunction + 2;
    if (located && !oneModule) {
        const size_t a = strnlen(fast->identifier, sizeof(fast->identifier));
        const size_t b = strnlen(slow->identifier, sizeof(slow->identifier));
        // Units at unrelated locations still pair if their identifiers have the same length and
        // differ at most in the last character, as "AB1" and "AB2" do. The empty case is tested
        // first, since a - 1 would wrap around.
        if (a == 0 || a != b || memcmp(fast->identifier, slow->identifier, a - 1) != 0) {
            return 3;
        }
    }
    // Both sizes count 512-byte blocks by now, so they compare directly. Equal sizes are accepted.
    if (slow->capacity < fast->capacity) {
        return 4;
    }
    return 0;
}

ULONG VolPort::checkRegionSpace(ULONG64 regionStart, ULONG64 regionLength, PhysicalUnit* fast, PhysicalUnit* slow) {
    const ULONG64 blockSize = fast->logicalBlockSize;
    // A region, if there is one, must cover at least 0x20000 bytes, rounded up to whole blocks:
    // 256 blocks of 512. Length 0 means no region and passes this test.
    if (regionLength != 0 && (blockSize == 0 || regionLength < (0x20000 + blockSize - 1) / blockSize)) {
        return 2;
    }
    const ULONG64 fastEnd = metadataLba(fast->capacity, fast->logicalBlockSize);
    const ULONG64 slowEnd = metadataLba(slow->capacity, slow->logicalBlockSize);
    // The region must end before the metadata at the end of either disk. On the fast disk it is
    // measured from block 0, on the slow one from regionStart. Testing the start first keeps the
    // subtraction from wrapping, and no sum can overflow. With slowEnd 1000 and start 900, a
    // length of 100 fits and 101 does not.
    if (regionLength > fastEnd || regionStart > slowEnd || regionLength > slowEnd - regionStart) {
        return 1;
    }
    return 0;
}

// ================================================================ the accelerated volume's life cycle

namespace {

// Runs once, from whichever record write brings the pending count to zero.
void finishCreation(VolPort* port) {
    // Works on a copy, because clearing busy lets a new creation overwrite the port's structure.
    // The references on the two units are still held through this copy.
    const AcceleratedCreation c = port->creation;
    port->creation.busy = 0;
    ULONG result = 0;
    if (c.failed != 0) {
        // A record that reached one disk and not the other would leave that disk hidden: both
        // are erased, and the two units stay what they were.
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::VolPort::createAcceleratedVolume records not written");
        c.fast->kind = PhysicalUnit::KindPassthrough;
        c.slow->kind = PhysicalUnit::KindPassthrough;
        clearMetadata(port, c.fast);
        clearMetadata(port, c.slow);
        result = kCreationRecordsNotWritten;
    } else {
        c.fast->kind = PhysicalUnit::KindMember;
        c.slow->kind = PhysicalUnit::KindMember;
        port->setState(VolPortState::Enumerating);
        // Type 2 drains the fast unit, the others the slow one. The count is one above the queue
        // depth, so completing the requests already at the unit is not enough to let it go on.
        PhysicalUnit* drained = c.creationType == 2 ? c.fast : c.slow;
        if (!isCrashdumpMode()) {
            StorPortDeviceBusy(port, drained->key.path, drained->key.target, drained->key.lun,
                               drained->queueDepth + 1);
        }
        port->constructVolumes();
        if (port->accelerated() == nullptr) {
            // Two members without their volume would both be hidden from the host: their records
            // go and they are shown as the plain disks they were.
            VP_TRACE(TRACE_LEVEL_ERROR, "volport::VolPort::createAcceleratedVolume no volume from the records");
            c.fast->kind = PhysicalUnit::KindPassthrough;
            c.slow->kind = PhysicalUnit::KindPassthrough;
            clearMetadata(port, c.fast);
            clearMetadata(port, c.slow);
            // Both units are now pass-through, so this round skips their metadata check and shows
            // each at its own address.
            port->constructVolumes();
            result = 9;
        }
        port->setState(VolPortState::Ready);
        if (result != 0) {
            // Nothing was made: no copy starts and the service hears of no enablement.
        } else if (c.creationType == 2 && c.regionLength != 0 && !port->migration.running()) {
            port->migration.startMigration(0, 1, c.regionStart + c.regionLength, false);
        } else if (c.creationType != 2 && port->context != nullptr) {
            port->context->notifier.notify(kNotifyEnablement);
        }
    }
    // Give back the references createAcceleratedVolume took. The units must not be touched after
    // this.
    c.fast->release();
    c.slow->release();
    if (c.done != nullptr) {
        c.done(port, result, c.context);
    }
}

// The read's outcome is not examined here; continueCreation judges by the unit's
// firstLbaAfterPartitions.
void onCreationPartitionsRead(VolPort* port, PhysicalUnit*, void*) { port->continueCreation(); }

void onCreationRecordWritten(VolPort* port, PhysicalUnit*, UCHAR status, void*) {
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
        // Set before the count goes down, so that the writer which reaches zero sees a failure of
        // the other.
        port->creation.failed = 1;
    }
    if (__atomic_sub_fetch(&port->creation.pending, 1, __ATOMIC_ACQ_REL) == 0) {
        finishCreation(port);
    }
}

}  // namespace

// False means nothing was started: result holds the reason and done is not called. True means the
// outcome comes through done, which may already have run by the time this returns. Of several
// obstacles, the first in test order is reported.
bool VolPort::createAcceleratedVolume(ULONG fastAddress, ULONG slowAddress, ULONG layout, ULONG creationType,
                                      ULONG64 regionLength, ULONG64 regionStart, CreationDone done, void* doneContext,
                                      ULONG* result) {
    ULONG detail = 0;
    *result = 0;
    if (!isAccelerationAllowed(nullptr)) {
        *result = 3;
    } else if (acceleratedVolume != nullptr || creation.busy != 0) {
        *result = 4;
    } else if (checkAccelerationPair(fastAddress, slowAddress, false, &detail) != 0) {
        *result = 1;
    } else if (regionStart >= 1 && regionStart <= 33) {
        *result = 11;
    }
    if (*result != 0) {
        return false;
    }
    // A unit can vanish after the pair check, so both are looked up again and held until this
    // function has taken its own references.
    Held<Volume> fastVolume = findVolume(unpackAddress(fastAddress));
    Held<Volume> slowVolume = findVolume(unpackAddress(slowAddress));
    PhysicalUnit* fast = fastVolume ? fastVolume->activeMember() : nullptr;
    PhysicalUnit* slow = slowVolume ? slowVolume->activeMember() : nullptr;
    if (fast == nullptr || slow == nullptr) {
        *result = 2;
        return false;
    }
    if (creationType == 2 && fast->bootMark != 0) {
        *result = 5;
        return false;
    }
    if (layout != LayoutAccelerated || creationType < 1 || creationType > 3) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::VolPort::createAcceleratedVolume layout %u creation type %u", layout,
                 creationType);
        *result = 10;
        return false;
    }
    // Type 1 ignores the caller's region and uses the fast disk from block 0 up to its metadata.
    // The slow unit must not be the boot disk then, as the fast one must not be for type 2.
    if (creationType == 1) {
        regionStart = 0;
        regionLength = metadataLba(fast->capacity, fast->logicalBlockSize);
        if (slow->bootMark != 0) {
            *result = 5;
            return false;
        }
    }
    const ULONG space = checkRegionSpace(regionStart, regionLength, fast, slow);
    if (space != 0) {
        *result = space == 1 ? 6 : 7;
        return false;
    }
    // Filled by position, so the order must follow the structure's fields. Pending is 2, one for
    // each record write; failed is 0; and busy is 1, which refuses a second creation until this
    // one ends.
    creation = AcceleratedCreation{done, doneContext, fast,         slow, creationType, regionStart, regionLength,
                                   2,    0,           1,            layout, fastAddress, slowAddress};
    // The lookups' holds end with this function while the record writes go on. finishCreation or
    // the refusal in continueCreation releases these two.
    fast->acquire();
    slow->acquire();
    if (creationType == 2) {
        // Where the slow unit's partitions end is read from it now, not taken from an old scan.
        if (!readPartitionTable(this, slow, onCreationPartitionsRead, this)) {
            // If the read cannot be started, -1 makes continueCreation refuse with result 8 and
            // release the units, so the caller gets its answer through done here too.
            slow->firstLbaAfterPartitions = -1;
            continueCreation();
        }
        return true;
    }
    continueCreation();
    return true;
}

void VolPort::continueCreation() {
    AcceleratedCreation& c = creation;
    PhysicalUnit* fast = c.fast;
    PhysicalUnit* slow = c.slow;
    // For type 2 the metadata must fit behind the slow disk's partitions. The negative case is
    // tested before the cast, which would turn it into a huge number. With 1000 blocks and 8 for
    // metadata, partitions ending at 992 pass and at 993 are refused.
    if (c.creationType == 2 &&
        (slow->firstLbaAfterPartitions < 0 ||
         static_cast<ULONG64>(slow->firstLbaAfterPartitions) + metadataBlocks(slow->logicalBlockSize) >
             slow->capacity)) {
        // Nothing has been written yet, so there is no record to erase. The creation is closed and
        // its references go before done is called.
        c.busy = 0;
        fast->release();
        slow->release();
        if (c.done != nullptr) {
            c.done(this, 8, c.context);
        }
        return;
    }
    // One and the same record goes to both disks. The fast unit is member 0 and the slow unit
    // member 1, which is how buildAcceleratedVolume tells them apart later.
    UCHAR record[kMetadataRecordBytes] = {};
    memcpy(record, kMetadataSignature, sizeof(kMetadataSignature));
    writeU32(record, md::kVersion, kMetadataVersion);
    memcpy(record + md::kMemberId0, fast->identifier, md::kMemberIdChars);
    memcpy(record + md::kMemberId1, slow->identifier, md::kMemberIdChars);
    writeU32(record, md::kCreationType, c.creationType);
    writeU32(record, md::kLayout, c.layout);
    writeU64(record, md::kRegionStart, c.regionStart);
    writeU64(record, md::kRelocationStart, c.regionStart);
    writeU64(record, md::kRegionLength, c.regionLength);
    writeU32(record, md::kMigrationDirection, 1);
    writeU32(record, md::kGeneration, 1);
    // Type 2 with a region begins at its start, meaning nothing has been copied; otherwise the
    // position is the region's end, with nothing left to do. For start 2048 and length 1000 these
    // are 2048 and 3048.
    writeU64(record, md::kMigrationPosition,
             c.creationType == 2 && c.regionLength != 0 ? c.regionStart : c.regionStart + c.regionLength);
    // If either disk already sits at the configured address, the volume simply replaces it there.
    // Otherwise it has to take over a member's address, which buildAcceleratedVolume picks.
    takeMemberAddress = !(unpackAddress(c.fastAddress) == acceleratedAddress) &&
                                !(unpackAddress(c.slowAddress) == acceleratedAddress)
                            ? 1
                            : 0;
    // The volume is built only once both records and their flushes are on the disks.
    if (!writeMetadata(this, record, fast, onCreationRecordWritten, nullptr)) {
        c.failed = 1;
        // No test for zero is needed: the slow record's share is still pending and is settled
        // below.
        __atomic_sub_fetch(&c.pending, 1, __ATOMIC_ACQ_REL);
    }
    if (!writeMetadata(this, record, slow, onCreationRecordWritten, nullptr)) {
        c.failed = 1;
        // If the fast record's completion has already come, this is the last share and nobody else
        // would finish. The creation must not be used after that call.
        if (__atomic_sub_fetch(&c.pending, 1, __ATOMIC_ACQ_REL) == 0) {
            finishCreation(this);
        }
    }
}

// Returns 0 if the separation is done or under way, 1 without a volume, and 2 if no migration
// could be started.
ULONG VolPort::separateAcceleratedVolume(bool force, bool relocation) {
    ConcatenationVolume* v = accelerated();
    if (v == nullptr) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::separateAcceleratedVolume no volume");
        return 1;
    }
    // Without a region to copy back, the volume can be dissolved on the spot.
    if ((v->creationType != 2 && v->creationType != 3) || v->regionLength == 0) {
        if (context != nullptr) {
            context->notifier.notify(kNotifyDisablement);
        }
        // The records go before the volume does, because removeAcceleratedVolume constructs again
        // and a unit still marked as a member has its metadata checked then.
        dissolveMetadata(v);
        removeAcceleratedVolume();
        return 0;
    }
    // With force the start is attempted even while a migration runs, and startMigration decides.
    // The first two arguments are the reverse of those used at creation.
    if (!migration.running() || force) {
        return migration.startMigration(1, 0, v->position, relocation) ? 0 : 2;
    }
    VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::VolPort::separateAcceleratedVolume a migration runs");
    return 2;
}

void VolPort::removeAcceleratedVolume() {
    ConcatenationVolume* v = accelerated();
    if (v == nullptr) {
        return;
    }
    // A volume that had taken over a member's address leaves no unit at the configured one; the
    // dump addresses are just withdrawn.
    if (v->takeMemberAddress != 0) {
        if (context != nullptr) {
            recordDumpVolumeAddress(context, kUsageHibernation, 0, 0, 0, false);
            recordDumpVolumeAddress(context, kUsageDumpFile, 0, 0, 0, false);
        }
    } else if (PhysicalUnit* active = v->activeMember()) {
        // This kind makes the following construction show the surviving unit at the accelerated
        // volume's address.
        active->kind = PhysicalUnit::KindAfterSeparation;
        if (context != nullptr && active->bootMark != 0) {
            // The crash-dump instance is now pointed to the unit's own address.
            recordDumpVolumeAddress(context, kUsageHibernation, active->key.path, active->key.target,
                                    active->key.lun, true);
        }
        if (context != nullptr && active->dumpFileMark != 0) {
            recordDumpVolumeAddress(context, kUsageDumpFile, active->key.path, active->key.target, active->key.lun,
                                    true);
        }
    }
    // Cleared first, so constructVolumes does not carry the old model over. The object itself
    // lives on in volumeMap until the swap and is released after it.
    acceleratedVolume = nullptr;
    setState(VolPortState::Enumerating);
    constructVolumes();
    setState(VolPortState::Ready);
}

void VolPort::clearPartitionTable(PhysicalUnit* unit) {
    constexpr ULONG kTableBytes = 17408;
    // The table area must be a whole number of blocks: 34 of 512 bytes. With 4096-byte blocks a
    // remainder of 1024 is left, and the function returns without writing.
    if (unit == nullptr || unit->logicalBlockSize == 0 || kTableBytes % unit->logicalBlockSize != 0) {
        return;
    }
    InternalRequest* write = internalPool.buildCommand(CommandWrite16, kTableBytes,
                                                       InternalRequest::onDoneTraceAndFree, nullptr, unit);
    if (write == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::PartitionManager::clearPartitionTable no request");
        return;
    }
    memset(write->ownSrb.DataBuffer, 0, kTableBytes);
    setCdbLogicalBlockAddress(&write->ownSrb, 0);
    setCdbTransferLength(&write->ownSrb, kTableBytes / unit->logicalBlockSize);
    // Once started, the request is freed by its completion routine. Only a request that never
    // started is freed here.
    if (!write->start()) {
        internalPool.free(&write);
    }
}

}  // namespace volport
