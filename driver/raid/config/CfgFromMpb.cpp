#include "raid/config/CfgFromMpb.h"
#include "raid/config/CfgNvCacheDisk.h"
#include "raid/nvcache/NvCacheMgr.h"

#include <new>
#include <string.h>

#include "platform/ControllerIds.h"
#include "platform/PlatformContext.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/CfgRaidMap.h"
#include "raid/config/CfgRaidVol.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/ops/CkptMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG kNvCacheModeDisabledPerf = 10;
constexpr ULONG kNvCacheModeDisabledSafe = 11;
constexpr ULONG kHibernateSuspend = 2;
constexpr ULONG kMirrorRoleBits = CfgRaidDevFlag::RecoveryMirror | CfgRaidDevFlag::RecoveryMirrorKeep |
                                  CfgRaidDevFlag::NoRebuilds;  // 0x2C00
constexpr ULONG kRemovablePath = 6;
constexpr ULONG kHiddenPath = 8;
constexpr ULONG kRemappedPath = 1;
constexpr ULONG kRemappedTargets = 16;
constexpr ULONG kHiddenTargets = 32;
constexpr ULONG kMaxTargetMembers = 6;

// A 16-byte field of the image as a terminated text.
void fieldText(char* out, const UCHAR* field) {
    memcpy(out, field, 16);
    out[16] = 0;
}

ULONG decodeCachePolicy(ULONG byte43) {
    switch ((byte43 >> 1) & 0x3) {
    case 0x3:
        return 1;
    case 0x2:
        return 2;
    case 0x1:
        return 3;
    default:
        return 0;
    }
}

// Nothing runs on the volume's objects: no request bound to it or its spans,
// none queued, no migration, rebuild, patrol or dirty marking.
bool volumeQuiet(const RaidDev* raidDev) {
    const RaidVol* vol = raidDev->volume;
    if (vol == nullptr) {
        return true;
    }
    if (raidDev->markingDirty != 0 || raidDev->migrSuspendsOut != 0 || raidDev->patrolState != 0 ||
        raidDev->pendingRepliesHead != nullptr || raidDev->deviceResetActive != 0 || raidDev->lunResetActive != 0 ||
        raidDev->cacheFlushActive != 0) {
        return false;
    }
    if (raidDev->ioPath != nullptr && (raidDev->ioPath->activeReqCount != 0 || raidDev->ioPath->pendingHead != nullptr)) {
        return false;
    }
    const auto quiet = [](const RaidVol* v) {
        return v->reqsInFlight == 0 && v->activeHostReqs == 0 && v->pendingHead == nullptr && v->migrating == 0 &&
               v->rebuildTarget == nullptr && v->patrolReq == nullptr;
    };
    if (!quiet(vol)) {
        return false;
    }
    if (vol->lowMap != nullptr && vol->lowMap->level >= 10) {
        for (LONG i = 0; i < vol->lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
            const RaidVol* span = vol->lowMap->members[i].volume;
            if (span != nullptr && span != vol && !quiet(span)) {
                return false;
            }
        }
    }
    return true;
}

// ---- the records a re-read keeps for a busy volume

// The end of a RaidDev's memory block is not given to its objects: it holds
// the volume's record as it was before a re-read (the earlier record, put
// back when the volume turns out busy) and the record read that the volume
// is to be built from once it is quiet (the pending record).
constexpr ULONG kRecordBytes = static_cast<ULONG>((sizeof(CfgRaidDev) + 15) & ~static_cast<size_t>(15));
constexpr ULONG kObjectBudget = kRaidDevBlockPayloadBytes - 2 * kRecordBytes;
static_assert(kObjectBudget % 16 == 0 && kObjectBudget > kRaidDevBlockPayloadBytes / 2);

enum class KeptRecord : ULONG { Pending = 0, Earlier = 1 };

void* keptRecord(const RaidDev* raidDev, KeptRecord which) {
    RaidDevMemoryBlock* block = raidDev != nullptr ? raidDev->memoryBlock : nullptr;
    return block != nullptr ? block->payload + kObjectBudget + static_cast<ULONG>(which) * kRecordBytes : nullptr;
}

// A record is only ever copied back onto the object it was taken from, so
// the links it holds into itself (spans, owners) stay right.
void copyRecord(void* to, const void* from) { memcpy(to, from, sizeof(CfgRaidDev)); }

bool sameMap(const CfgRaidMap& a, const CfgRaidMap& b) {
    if (a.level != b.level || a.memberCount != b.memberCount || a.stripSectors != b.stripSectors ||
        a.blocksPerMember != b.blocksPerMember || a.stripeCount != b.stripeCount || a.startLba != b.startLba ||
        a.domains != b.domains) {
        return false;
    }
    if (a.nested()) {
        return true;  // the spans are compared as volumes
    }
    for (ULONG m = 0; m < a.memberCount && m < kCfgMapMaxMembers; ++m) {
        if (a.members[m].disk != b.members[m].disk) {
            return false;
        }
    }
    return true;
}

bool sameVolLayout(const CfgRaidVol& a, const CfgRaidVol& b) {
    return a.migrating() == b.migrating() && sameMap(a.maps[0], b.maps[0]) &&
           (!a.migrating() || sameMap(a.maps[1], b.maps[1]));
}

// Whether the runtime objects built from one record serve the other: the
// same size, offset, maps and members.
bool sameLayout(const CfgRaidDev& a, const CfgRaidDev& b) {
    if (a.sizeSectors != b.sizeSectors || a.lbaOffset != b.lbaOffset || a.spanCount != b.spanCount ||
        !sameVolLayout(a.volume, b.volume)) {
        return false;
    }
    for (ULONG s = 0; s < a.spanCount && s < kCfgMaxSpans; ++s) {
        if (!sameVolLayout(a.spans[s], b.spans[s])) {
            return false;
        }
    }
    return true;
}

void rebuiltStored(void*, ULONG_PTR) {}

// The volume is the same one, its configuration read again (it may have been
// resized or changed state by a store since). A quiet volume is built again
// from the record in its own memory block, behind the objects that outlive the
// re-bind; its journal goes back to the engine first so the new volume takes
// one without a leak. While anything runs on the old objects they stay, and
// only what no request holds - the record, size and capacity - follows.
RaidDev* updateRaidDev(RaidQob* engine, RaidDev* existing, CfgRaidDev* volume, const void* earlier) {
    MemoryMgr* memory = engine->memoryMgr;
    RaidDevMemoryBlock* block =
        existing->rebindCursor != nullptr && memory != nullptr ? existing->memoryBlock : nullptr;
    if (earlier != keptRecord(existing, KeptRecord::Earlier)) {
        earlier = nullptr;
    }
    // What was read is the layout the volume runs (this engine stored it
    // while a rebuild was owed): the record kept for the rebuild stays the
    // one to build from.
    const bool readOwnStore = earlier != nullptr && existing->rebuildOwed != 0 &&
                              sameLayout(*static_cast<const CfgRaidDev*>(earlier), *volume);
    const bool quiet = block != nullptr && existing->volume != nullptr && volumeQuiet(existing);
    if (!quiet && earlier != nullptr && existing->volume != nullptr &&
        (existing->rebuildOwed != 0 || !sameLayout(*static_cast<const CfgRaidDev*>(earlier), *volume))) {
        // Requests run on objects of the old layout: the volume stays on its
        // old record whole, so that what a store writes is what it serves,
        // and the new record waits for the volume to be quiet.
        if (!readOwnStore) {
            copyRecord(keptRecord(existing, KeptRecord::Pending), volume);
        }
        copyRecord(volume, earlier);
        existing->rebuildOwed = 1;
        host::logPrint(4, "RaidQob::createRaidDev: %s UPDATE DEFERRED (objects busy, layout changed)\n",
                       existing->name);
        return existing;
    }
    if (quiet && readOwnStore) {
        copyRecord(volume, keptRecord(existing, KeptRecord::Pending));
    }
    if (!quiet) {
        existing->config = volume;
        volume->raidDev = existing;
        existing->array = volume->array;
        // The maps in use cover the old extent only, the record the new one:
        // the host may address what both hold until the volume is rebuilt.
        const ULONG64 size = volume->sizeSectors;
        const ULONG64 capacity = size > volume->lbaOffset ? size - volume->lbaOffset : 0;
        if (capacity < existing->capacity) {
            existing->capacity = capacity;
            existing->capacityChanged = 1;
        }
        host::logPrint(4, "RaidQob::createRaidDev: %s UPDATED (objects busy, kept)\n", existing->name);
        return existing;
    }
    const bool owed = existing->rebuildOwed != 0;
    existing->rebuildOwed = 0;
    RaidVol* old = existing->volume;
    const LONG runState = old->runtimeStarted;
    const LONG savedLimit = old->savedMaxActiveReqs;
    const LONG limit = old->maxActiveReqs;
    old->releaseJournals();
    existing->volume = nullptr;

    const ULONG used = static_cast<ULONG>(existing->rebindCursor - block->payload);
    memory->beginRaidDevBlock(block, kObjectBudget);
    memory->blockCursor = existing->rebindCursor;
    memory->blockRemaining = static_cast<LONG>(kObjectBudget > used ? kObjectBudget - used : 0);
    const ULONG64 oldCapacity = existing->capacity;
    const UCHAR unseenChange = existing->capacityChanged;
    existing->attachConfig(volume);
    memory->endRaidDevBlock();
    // The host learns of a new capacity through its next request, as after
    // an expansion; a change it has not yet seen stays to be told.
    if (existing->capacity != oldCapacity || unseenChange != 0) {
        existing->capacityChanged = 1;
    }
    RaidVol* vol = existing->volume;
    if (vol == nullptr || vol->lowMap == nullptr) {
        host::logPrint(3, "RaidQob::createRaidDev: %s: no room for the volume's objects\n", existing->name);
        if (vol != nullptr) {
            vol->releaseJournals();
        }
        existing->volume = nullptr;
        return nullptr;
    }
    {
        vol->runtimeStarted = runState;
        vol->savedMaxActiveReqs = savedLimit;
        vol->maxActiveReqs = limit;
    }
    host::logPrint(4, "RaidQob::createRaidDev: %s UPDATED\n", existing->name);
    if (engine->configured != 0) {
        engine->computeReqShares();
    }
    if (owed) {
        // The members may hold the old record this engine stored meanwhile:
        // they take the one the volume now runs.
        existing->storeArrayMetadataAfter(QobEvent{&rebuiltStored, existing, 0}, kMpbStoreConfigChange);
    }
    return existing;
}

// A new RaidDev in its own memory block, in the first free slot of the engine.
RaidDev* createNewRaidDev(RaidQob* engine, CfgRaidDev* volume) {
    LONG slot = -1;
    for (LONG i = 0; i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        if (engine->raidDevs[i] == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        host::logPrint(3, "RaidQob::createRaidDev: Total number of Raid Devices must be < %d !!!\n",
                       static_cast<int>(kMaxRaidDevSlots));
        return nullptr;
    }
    MemoryMgr* memory = engine->memoryMgr;
    RaidDevMemoryBlock* block = memory != nullptr ? memory->takeRaidDevBlock() : nullptr;
    if (block == nullptr) {
        return nullptr;
    }
    memory->beginRaidDevBlock(block, kObjectBudget);
    // A recovery mirror left with only its sleeping side wakes it.
    volume->checkVyxRecover();
    void* place = MemoryMgr::memAlloc(engine, sizeof(RaidDev));
    RaidDev* raidDev = place != nullptr ? new (place) RaidDev(engine, slot, volume) : nullptr;
    memory->endRaidDevBlock();
    if (raidDev == nullptr || raidDev->volume == nullptr || raidDev->volume->lowMap == nullptr) {
        host::logPrint(3, "RaidQob::createRaidDev: %s: no room for the volume's objects\n", volume->name);
        if (raidDev != nullptr && raidDev->volume != nullptr) {
            raidDev->volume->releaseJournals();
        }
        memset(block->payload, 0, sizeof(block->payload));
        memory->freeRaidDevBlock(block);
        volume->raidDev = nullptr;
        return nullptr;
    }
    raidDev->memoryBlock = block;
    engine->raidDevs[slot] = raidDev;
    if (slot + 1 > engine->raidDevSlotsInUse) {
        engine->raidDevSlotsInUse = slot + 1;
    }
    host::logPrint(4, "RaidQob::createRaidDev: %s CREATED\n", raidDev->name);
    if (engine->configured != 0) {
        engine->computeReqShares();
    }
    return raidDev;
}

// The volume of the configuration record: the running one of that name
// brought up to date, or a new one. Either way it ends with the identity the
// host will see the volume under.
RaidDev* createRaidDev(RaidQob* engine, CfgRaidDev* volume, const void* earlier = nullptr) {
    RaidDev* existing = engine->findRaidDev(volume->name);
    RaidDev* raidDev =
        existing != nullptr ? updateRaidDev(engine, existing, volume, earlier) : createNewRaidDev(engine, volume);
    if (raidDev != nullptr) {
        raidDev->fixIdentity();
    }
    return raidDev;
}

bool addressInUse(const RaidQob* engine, const RaidDev* self, ULONG path, ULONG target, ULONG lun) {
    for (LONG i = 0; i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        const RaidDev* other = engine->raidDevs[i];
        if (other != nullptr && other != self && other->path == path && other->target == target &&
            other->lun == lun) {
            return true;
        }
    }
    return false;
}

// Behind a remapping controller the volume port sees volumes on path 1 only; the target
// the volume's record keeps stays the volume's across boots so the host finds it again.
bool behindRemappingController(RaidQob* engine) {
    PlatformContext* context = engine->host() != nullptr ? host::platformContext(engine->host()) : nullptr;
    return context != nullptr && isRemappingControllerDeviceId(context->pciDeviceId());
}

void assignRaidDevAddress(RaidQob* engine, RaidDev* raidDev, CfgRaidDev* volume, ULONG recordedTarget) {
    if (behindRemappingController(engine)) {
        ULONG target = recordedTarget;
        if (target >= kRemappedTargets || addressInUse(engine, raidDev, kRemappedPath, target, 0)) {
            target = 0;
            while (target < engine->initParms.maxRaidDevs &&
                   addressInUse(engine, raidDev, kRemappedPath, target, 0)) {
                ++target;
            }
        }
        raidDev->path = static_cast<UCHAR>(kRemappedPath);
        raidDev->target = static_cast<UCHAR>(target);
        raidDev->lun = 0;
        return;
    }
    if (volume->hidden()) {
        ULONG target = 0;
        while (target < kHiddenTargets - 1 && addressInUse(engine, raidDev, kHiddenPath, target, 0)) {
            ++target;
        }
        raidDev->path = static_cast<UCHAR>(kHiddenPath);
        raidDev->target = static_cast<UCHAR>(target);
        raidDev->lun = 0;
        return;
    }
    ULONG lowestPath = 0xFF;
    ULONG lowestTarget = 0xFF;
    const CfgRaidMap& map = volume->volume.maps[0];
    const ULONG members = map.nested() ? 0 : (map.memberCount < kCfgMapMaxMembers ? map.memberCount : kCfgMapMaxMembers);
    for (ULONG m = 0; m < members; ++m) {
        const CfgDisk* member = map.members[m].disk;
        const Disk* disk = member != nullptr ? member->disk : nullptr;
        if (disk == nullptr || !disk->detected()) {
            continue;
        }
        lowestPath = disk->path < lowestPath ? disk->path : lowestPath;
        lowestTarget = disk->target < lowestTarget ? disk->target : lowestTarget;
    }
    const ULONG target = ((lowestPath << 3) | lowestTarget) & 0xFF;
    ULONG lun = 0;
    if (addressInUse(engine, raidDev, kRemovablePath, target, 0)) {
        lun = 1;
    }
    raidDev->path = static_cast<UCHAR>(kRemovablePath);
    raidDev->target = static_cast<UCHAR>(target);
    raidDev->lun = static_cast<UCHAR>(lun);
}

}  // namespace

// The address a volume takes after a re-read, without a metadata record at
// hand: the target its array's metadata keeps for it (when it names one).
void RaidQob::assignRaidDevAddress(RaidDev* raidDev, CfgRaidDev* volume) {
    ULONG recordedTarget = 0xFF;
    const CfgArray* array = volume->array;
    const UCHAR* image = array != nullptr && array->mpbMgr != nullptr ? array->mpbMgr->buffer : nullptr;
    if (image != nullptr && Mpb::isAcceptable(image)) {
        char name[MpbDev::NameLength];
        memset(name, 0, sizeof(name));
        memcpy(name, volume->name, strnlen(volume->name, sizeof(name)));
        const UCHAR* entry = findMpbRaidDevByName(image, name);
        if (entry != nullptr) {
            recordedTarget = mpbGet8(entry, MpbDev::TargetId);
        }
    }
    ::assignRaidDevAddress(this, raidDev, volume, recordedTarget);
}

// ---------------------------------------------------------------- disks

CfgDisk* CfgFromMpb::createCfgDisk(RaidCfgMgr* manager, const UCHAR* record) {
    char serial[MpbDisk::SerialLength + 1];
    fieldText(serial, record + MpbRecord::Serial);
    CfgDisk* cfgDisk = manager->findCfgDiskBySerial(serial);
    if (cfgDisk == nullptr) {
        host::logPrint(4, "Creating brand new config for disk:  %s\n", serial);
        cfgDisk = manager->allocCfgDisk(mpbGet32(record, MpbRecord::ScsiAddress));
        if (cfgDisk == nullptr) {
            host::logPrint(3, "createCfgDisk: no free configuration disk for %s\n", serial);
            return nullptr;
        }
    }
    copyDisk(cfgDisk, record);
    return cfgDisk;
}

void CfgFromMpb::copyDisk(CfgDisk* cfgDisk, const UCHAR* record) {
    RaidQob* engine = cfgDisk->engine;
    char serial[MpbDisk::SerialLength + 1];
    fieldText(serial, record + MpbRecord::Serial);
    const ULONG kept = mpbGet32(record, MpbRecord::Status) & DiskFlag::KeptInMetadata;
    Disk* disk = engine->diskTable.findDisk(serial);
    if (disk != nullptr) {
        disk->flags |= kept;
        disk->updateUsable();
    } else {
        const ULONG64 capacity = mpbGet64(record, MpbRecord::CapacityLow, MpbRecord::CapacityHigh);
        disk = engine->diskTable.allocDisk(serial, kept, capacity);
        if (disk == nullptr) {
            host::logPrint(2, "CfgDisk::copy: Invalid disk.\n");
            qobAbort(kQobAbortEngineCheck);
            return;
        }
        const ULONG address = mpbGet32(record, MpbRecord::ScsiAddress);
        disk->addressKey = address;
        disk->path = static_cast<UCHAR>(address >> 16);
        disk->target = static_cast<UCHAR>(address >> 8);
        disk->lun = static_cast<UCHAR>(address);
    }
    cfgDisk->init(serial, disk);
    if ((kept & DiskFlag::Failed) != 0) {
        host::logPrint(4, "ptl %4x has been marked failed\n", disk->addressKey);
    }
    if ((kept & DiskFlag::SmartEventTriggered) != 0) {
        host::logPrint(4, "ptl %4x has given its SCSI smart event\n", disk->addressKey);
    }
}

namespace {

// A placeholder the array's metadata carries from an earlier start: the
// generation its drive left with is not recorded, so a drive whose own
// metadata shows this same array may take its place. Its member stays
// failed in the volume until management marks it good or a rebuild runs.
void notePlaceholderFamily(Disk* placeholder, ULONG family) {
    if (placeholder->metadataKnown == 0) {
        placeholder->noteOwnMetadata(family, 0);
    }
}

}  // namespace

CfgDisk* ReadCfgMgr::getCfgDisk(ULONG index) {
    RaidCfgMgr* manager = engine->raidCfgMgr;
    if (index >= imageLayout.diskCount || manager == nullptr) {
        sameConfig = 0;
        return nullptr;
    }
    UCHAR* entry = buffer + MpbHdr::Size + MpbDisk::Size * index;
    char serial[MpbDisk::SerialLength + 1];
    fieldText(serial, entry + MpbDisk::Serial);
    UCHAR* record = table.findDisk(serial);
    if (record == nullptr) {
        host::logPrint(2, "MpbDisk '%s' not found!\n", serial);
        qobAbort(kQobAbortEngineCheck);
        sameConfig = 0;
        return nullptr;
    }
    CfgDisk* cfgDisk = manager->findCfgDiskBySerial(serial);
    const LONG slot = RaidMpbTbl::recordSlot(record);
    const Disk* disk = cfgDisk != nullptr ? cfgDisk->disk : nullptr;
    const bool missing = disk == nullptr || !disk->detected() ||
                         (disk->flags & (DiskFlag::Spare | DiskFlag::Passthru | DiskFlag::ConfigIsUprev)) != 0;
    if (missing) {
        if (Disk::isPlaceholderSerial(serial)) {
            if (cfgDisk != nullptr && cfgDisk->disk != nullptr) {
                notePlaceholderFamily(cfgDisk->disk, mpbGet32(buffer, MpbHdr::Family));
                const Disk* real = engine->diskTable.findDiskForPlaceholder(cfgDisk->disk);
                if (real != nullptr && (real->flags & (DiskFlag::Locked | DiskFlag::Detected)) ==
                                           (DiskFlag::Locked | DiskFlag::Detected)) {
                    noLockedMember = 0;
                }
            } else if (cfgDisk == nullptr) {
                cfgDisk = CfgFromMpb::createCfgDisk(manager, record);
                if (cfgDisk != nullptr && cfgDisk->disk != nullptr) {
                    notePlaceholderFamily(cfgDisk->disk, mpbGet32(buffer, MpbHdr::Family));
                }
            }
        } else {
            char placeholder[kDiskSerialChars + 1];
            for (ULONG n = static_cast<ULONG>(currentSlot);; ++n) {
                concat(placeholder, serial, n);
                if (table.findDisk(placeholder) == nullptr) {
                    break;
                }
            }
            // Only the 16-byte serial field changes; the rest of the entry
            // (capacity, status) is what the placeholder carries.
            memset(entry + MpbDisk::Serial, 0, MpbDisk::SerialLength);
            memcpy(entry + MpbDisk::Serial, placeholder, strnlen(placeholder, MpbDisk::SerialLength));
            host::logPrint(4, "Creating '%s' for missing disk '%s'\n", placeholder, serial);
            UCHAR* added = table.addDisk(entry, currentSlot);
            record = added != nullptr ? added : record;
            cfgDisk = CfgFromMpb::createCfgDisk(manager, added != nullptr ? added : entry);
            if (cfgDisk != nullptr && cfgDisk->disk != nullptr) {
                // The drive that returns must show the same array again
                // before it may take the placeholder's place.
                cfgDisk->disk->noteOwnMetadata(mpbGet32(buffer, MpbHdr::Family), mpbGet32(buffer, MpbHdr::Generation));
                // The recorded address is where the drive sat when the image
                // was written; another drive may sit there now. A placeholder
                // is at no address, or it would count as a present member
                // (and its blank identity would decide what the volume's
                // members have in common, so that no spare fits).
                cfgDisk->disk->path = 0xFF;
                cfgDisk->disk->target = 0xFF;
                cfgDisk->disk->lun = 0xFF;
            }
        }
    } else {
        Disk* present = cfgDisk->disk;
        ULONG status = mpbGet32(entry, MpbDisk::Status);
        if ((status & DiskFlag::Failed) != 0) {
            cfgDisk->knownBad = 1;
            status &= ~DiskFlag::Spare;
        } else {
            cfgDisk->knownBad = 0;
        }
        present->flags = (present->flags & ~DiskFlag::KeptInMetadata) | (status & DiskFlag::KeptInMetadata);
        present->updateUsable();
        if ((present->flags & DiskFlag::Locked) != 0) {
            noLockedMember = 0;
        }
        if (slot != currentSlot && slot != -1) {
            host::logPrint(3, "Disk '%s' cfgNum %d != current cfgNum %d\n", serial, static_cast<int>(slot),
                           static_cast<int>(currentSlot));
            sameConfig = 0;
        }
    }
    table.touchRecord(record);
    if (cfgDisk == nullptr || (RaidMpbTbl::recordStatus(record) & DiskFlag::Configured) == 0) {
        sameConfig = 0;
    }
    return cfgDisk;
}

// ---------------------------------------------------------------- maps and volumes

void CfgFromMpb::copyMapFromMpb(CfgRaidMap* map, const UCHAR* source, ReadCfgMgr* reader) {
    map->clear();
    map->state = static_cast<UCHAR>(mpbGet8(source, MpbMap::State));
    map->level = static_cast<UCHAR>(mpbGet8(source, MpbMap::Level));
    map->stripSectors = mpbGet16(source, MpbMap::StripSectors);
    map->blocksPerMember = mpbGet64(source, MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
    map->memberCount = static_cast<UCHAR>(mpbGet8(source, MpbMap::MemberCount));
    map->stripeCount = mpbGet64(source, MpbMap::DataStripesLow, MpbMap::DataStripesHigh);
    map->domains = static_cast<UCHAR>(mpbGet8(source, MpbMap::Domains));
    map->startLba = mpbGet64(source, MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh);
    const ULONG failed = mpbGet8(source, MpbMap::FailedMember);
    map->failedSlot = failed == MpbMap::NoFailedMember ? -1 : static_cast<LONG>(failed);
    map->sourceData = static_cast<UCHAR>(mpbGet8(source, MpbMap::FlagByte));
    if (map->level >= kCfgNestedLevelBase) {
        map->memberCount = 0;  // the sub-volumes fill it
        return;
    }
    const ULONG members = map->memberCount < kCfgMapMaxMembers ? map->memberCount : kCfgMapMaxMembers;
    for (ULONG m = 0; m < members; ++m) {
        const ULONG word = mpbGet32(source, MpbMap::Size + 4 * m);
        CfgDisk* member = reader->getCfgDisk(word & 0xFFFF);
        map->members[m].disk = member;
        if (member != nullptr && member->disk != nullptr && member->disk->detected()) {
            ++reader->membersPresent;
        }
        map->memberState[m] = (word >> 24) != 0 ? 1 : 0;
        map->memberRebuild[m] = map->memberState[m];
        if (member != nullptr) {
            // The image's disk entries are in the array's member order.
            member->index = static_cast<LONG>(word & 0xFFFF);
        }
    }
}

ULONG CfgFromMpb::copyVol(CfgRaidVol* record, CfgRaidDev* owner, const UCHAR* volPart, ReadCfgMgr* reader,
                          bool migrating) {
    record->clear(owner);
    record->migrationState = static_cast<UCHAR>(mpbGet8(volPart, MpbVol::MigrationState));
    ULONG type = mpbGet8(volPart, MpbVol::MigrationType);
    if (type == MpbMigrType::Verify && (owner->flags & MpbDev::StatusVerifyRepairs) != 0) {
        type = MpbMigrType::VerifyAndFix;
    }
    owner->flags &= ~MpbDev::StatusVerifyRepairs;
    record->migrationType = static_cast<UCHAR>(type);
    record->dirty = static_cast<UCHAR>(mpbGet8(volPart, MpbVol::Dirty));
    if (record->dirty != 0) {
        host::logPrint(4, "MPB read detected dirty\n");
    }
    record->migrationUnit = mpbGet64(volPart, MpbVol::MigrationUnitLow, MpbVol::MigrationUnitHigh);
    record->checkpointSlot = mpbGet32(volPart, MpbVol::CheckpointId);
    record->verifyErrors = static_cast<USHORT>(mpbGet16(volPart, MpbVol::VerifyErrors));
    record->badBlocks = static_cast<USHORT>(mpbGet16(volPart, MpbVol::BadBlocks));

    const UCHAR* first = volPart + MpbVol::Size;
    copyMapFromMpb(&record->maps[0], first, reader);
    if (record->maps[0].state == MpbMap::StateNormal && (owner->flags & MpbDev::StatusUninitMirror) != 0) {
        record->maps[0].state = MpbMap::StateUninitialized;
    }
    ULONG length = MpbVol::Size + mpbMapLength(mpbGet8(first, MpbMap::MemberCount));
    if (migrating || record->migrationState != 0) {
        const UCHAR* second = volPart + length;
        copyMapFromMpb(&record->maps[1], second, reader);
        length += mpbMapLength(mpbGet8(second, MpbMap::MemberCount));
    } else {
        record->maps[1] = record->maps[0];
    }
    if ((owner->flags & CfgRaidDevFlag::RecoveryMirror) != 0) {
        const ULONG mirror = mpbGet8(volPart, MpbVol::MirrorState);
        if (mirror != 0xFF) {
            record->recoveryMirrorSet = 1;
            record->recoveryMirror = (mirror == 2 || mirror == 3) && record->dirty != 0 ? 1 : mirror;
        } else {
            record->recoveryMirrorSet = 0;
            record->recoveryMirror = 0;
        }
    }
    return length;
}

void CfgFromMpb::copyFromMpb(CfgRaidDev* volume, UCHAR* entry, ReadCfgMgr* reader) {
    // Back to a fresh record: nothing of an earlier volume in this slot stays.
    memset(volume->name, 0, sizeof(volume->name));
    volume->ioThrottleLevel = mpbGet8(entry, MpbDev::IoThrottle);
    volume->lbaOffset = mpbGet32(entry, MpbDev::LbaOffset);
    volume->nvCachedFamily = 0;
    volume->nvCachedSequence = 0;
    volume->newSizeSectors = 0;
    volume->flags2 = 0;
    volume->pendingAction = 0;
    volume->actionParameter = 0;
    volume->deleteInProgress = 0;
    volume->deletedByReset = 0;
    volume->vyxStatus[0] = volume->vyxStatus[1] = 0;
    volume->vyxPartner = 0;
    volume->visibility = CfgVisibility::Exported;
    for (ULONG s = 0; s < kCfgMaxSpans; ++s) {
        volume->spans[s].clear(volume);
    }

    fieldText(volume->name, entry + MpbDev::Name);
    volume->spanCount = static_cast<UCHAR>(mpbGet8(entry, MpbDev::SubVolumeCount));
    volume->sizeSectors = mpbGet64(entry, MpbDev::SizeLow, MpbDev::SizeHigh);
    ULONG status = mpbGet32(entry, MpbDev::Status);
    if ((status & CfgRaidDevFlag::NvCacheVolume) != 0) {
        status &= ~CfgRaidDevFlag::DefaultPair;
    }
    volume->flags = status;
    volume->policyLow = static_cast<UCHAR>(mpbGet8(entry, MpbDev::PolicyLow));
    volume->policyHigh = static_cast<UCHAR>(mpbGet8(entry, MpbDev::PolicyHigh));
    volume->cacheMode = static_cast<USHORT>(mpbGet8(entry, MpbDev::CacheMode));
    volume->cachePolicy = static_cast<UCHAR>(decodeCachePolicy(mpbGet8(entry, MpbDev::FlagByte)));
    volume->cacheFlagByte = static_cast<UCHAR>(mpbGet8(entry, MpbDev::FlagByte) & 1);
    volume->nvCachedFamily = mpbGet32(entry, MpbDev::BoundFamily);
    volume->nvCachedSequence = mpbGet16(entry, MpbDev::BoundVolumeId);
    if (reader->passthruClaimed != 0) {
        mpbPut8(entry, MpbDev::MirrorState, 0);
        mpbPut8(entry, MpbDev::MirrorSubState, 0);
        reader->passthruClaimed = 0;
    }
    volume->vyxStatus[0] = mpbGet8(entry, MpbDev::MirrorState);
    volume->vyxStatus[1] = mpbGet8(entry, MpbDev::MirrorSubState);
    volume->vyxPartner = mpbGet8(entry, MpbDev::MirrorMaster);
    volume->sequenceNumber = mpbGet16(entry, MpbDev::VolumeId);

    const UCHAR* volPart = entry + MpbDev::Size;
    ULONG offset = MpbDev::Size + copyVol(&volume->volume, volume, volPart, reader, false);
    const bool migrating = volume->volume.migrationState != 0;
    const ULONG spans = volume->spanCount < kCfgMaxSpans ? volume->spanCount : kCfgMaxSpans;
    for (ULONG s = 0; s < spans; ++s) {
        offset += copyVol(&volume->spans[s], volume, entry + offset, reader, migrating);
        for (ULONG which = 0; which < 2; ++which) {
            CfgRaidMap& top = volume->volume.maps[which];
            if (top.level >= kCfgNestedLevelBase && top.memberCount < kCfgMapMaxMembers) {
                top.members[top.memberCount].span = &volume->spans[s].maps[which];
                top.memberState[top.memberCount] = 0;
                ++top.memberCount;
            }
        }
    }
    volume->array = nullptr;
}

CfgArray* CfgFromMpb::findVolumeMapArray(CfgRaidDev* volume) {
    for (ULONG which = 0; which < 2; ++which) {
        if (which == 1 && !volume->volume.migrating()) {
            break;
        }
        const CfgRaidMap& map = volume->volume.maps[which];
        if (map.nested()) {
            for (ULONG s = 0; s < map.memberCount && s < kCfgMaxSpans; ++s) {
                const CfgRaidMap& span = volume->spans[s].maps[which];
                for (ULONG m = 0; m < span.memberCount && m < kCfgMapMaxMembers; ++m) {
                    const CfgDisk* member = span.members[m].disk;
                    if (member != nullptr && member->array != nullptr) {
                        return member->array;
                    }
                }
            }
            continue;
        }
        for (ULONG m = 0; m < map.memberCount && m < kCfgMapMaxMembers; ++m) {
            const CfgDisk* member = map.members[m].disk;
            if (member != nullptr && member->array != nullptr) {
                return member->array;
            }
        }
    }
    return nullptr;
}

void CfgFromMpb::attachArray(CfgRaidDev* volume) {
    RaidCfgMgr* manager = volume->engine->raidCfgMgr;
    CfgArray* array = volume->raidDev != nullptr ? volume->raidDev->array : nullptr;
    if (array == nullptr) {
        array = volume->array;
    }
    if (array == nullptr) {
        array = findVolumeMapArray(volume);
    }
    if (array == nullptr) {
        array = manager->takeFreeArray();
        if (array == nullptr) {
            host::logPrint(3, "CfgRaidDev::attachArray: no free array for %s\n", volume->name);
            return;
        }
        manager->activateArray(array);
    }
    volume->array = array;
    if (volume->raidDev != nullptr) {
        volume->raidDev->array = array;
    }
    volume->updateArray();
    array->addRaidDevs();
}

bool CfgFromMpb::volIsNvCachedAndDisabled(RaidCfgMgr*, CfgRaidDev* volume, RaidDev*, bool existing) {
    const ULONG mode = volume->cacheMode;
    if (mode == 0) {
        return false;
    }
    if (mode == kNvCacheModeDisabledPerf || mode == kNvCacheModeDisabledSafe) {
        return true;
    }
    RaidQob* engine = volume->engine;
    if (engine->crashdumpInstance()) {
        return false;
    }
    // At the first read the cache manager is not built yet: it decides at
    // its load whether the volume's cache can be used. A volume read again
    // keeps its cache only while the loaded cache names it.
    if (engine->configured == 0 || existing) {
        const NvCacheMgr* manager = engine->nvCacheMgr;
        if (manager == nullptr || manager->state != NvCacheMgr::kStateOperational) {
            host::logPrint(4, "NV Cache Manager has not completed it's init phase\n");
            return false;
        }
        const CfgArray* array = volume->array;
        const ULONG family = array != nullptr && array->mpbMgr != nullptr ? array->mpbMgr->lineage().originalFamily : 0;
        if (manager->cachesVolume(family, volume->sequenceNumber)) {
            return false;
        }
        host::logPrint(4, "volume IDs mismatch\n");
    } else {
        host::logPrint(4, "no cache target\n");
    }
    if (mode == 1 || mode == 3 || mode == 4) {
        volume->cacheMode = kNvCacheModeDisabledSafe;
    } else if (mode == 2 || (mode >= 5 && mode <= 8)) {
        volume->cacheMode = kNvCacheModeDisabledPerf;
    }
    return true;
}

CfgArray* CfgFromMpb::findArrayOfFamily(RaidCfgMgr* manager, ULONG family) {
    for (CfgArray* array = manager->arrayFirst; array != nullptr; array = array->next) {
        if (array->mpbMgr != nullptr && array->mpbMgr->buffer != nullptr &&
            mpbGet32(array->mpbMgr->buffer, MpbHdr::Family) == family) {
            return array;
        }
    }
    return nullptr;
}

void CfgFromMpb::createTarget(ReadCfgMgr* reader, CfgRaidDev* volume, bool hidden) {
    RaidDev* raidDev = volume->raidDev;
    reader->countPendingStep();
    UCHAR addresses[3 * kMaxTargetMembers];
    const CfgArray* array = volume->array;
    const ULONG count = array != nullptr ? array->memberAddresses(addresses, kMaxTargetMembers) : 0;
    host::TargetDescription description{};
    description.sectors = raidDev->capacity;
    description.sectorBytes = raidDev->attributes.logicalBlockSize != 0 ? raidDev->attributes.logicalBlockSize
                                                                        : kSectorSize;
    description.maxTransfer = raidDev->getMaxTransferBytes();
    host::createRaidTarget(reader->engine->host(), raidDev, &description, count, addresses, hidden);
    reader->engine->eventQueue().post(&ReadCfgMgr::targetCreated, reader, 0);
}

CfgRaidDev* CfgFromMpb::createCfgRaidDev(RaidCfgMgr* manager, UCHAR* entry, ReadCfgMgr* reader) {
    RaidQob* engine = manager->engine;
    const UCHAR* image = reader->image();
    const ULONG family = mpbGet32(image, MpbHdr::Family);
    const UCHAR* firstMap = entry + MpbDev::Size + MpbVol::Size;
    const ULONG64 startLba = mpbGet64(firstMap, MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh);

    // 1. An array of this family with a volume at this start: an update.
    CfgArray* array = findArrayOfFamily(manager, family);
    CfgRaidDev* volume = nullptr;
    bool existing = false;
    if (array != nullptr) {
        for (ULONG v = 0; v < array->raidDevCount; ++v) {
            CfgRaidDev* candidate = array->raidDevs[v];
            if (candidate != nullptr && candidate->dataMap().startLba == startLba) {
                volume = candidate;
                break;
            }
        }
    }
    if (volume != nullptr) {
        existing = true;
        memset(entry + MpbDev::Name, 0, MpbDev::NameLength);
        memcpy(entry + MpbDev::Name, volume->name, strnlen(volume->name, MpbDev::NameLength));
        host::logPrint(4, "Create config for disk: %s called - update existing volume.\n", volume->name);
    } else {
        // 2. A new volume; its name must be unique among the engine's.
        char asRead[MpbDev::NameLength + 1];
        fieldText(asRead, entry + MpbDev::Name);
        char unique[kDiskSerialChars + 1];
        memcpy(unique, asRead, sizeof(unique));
        for (ULONG n = 1; engine->findRaidDev(unique) != nullptr; ++n) {
            // "%s:%u" is formed whole and only then cut to its last 16
            // characters, so a long name never overruns the rename.
            concat(unique, asRead, n);
            host::logPrint(4, "Modifying duplicate RaidDev name '%s' to '%s' to make it unique\n", asRead, unique);
        }
        memset(entry + MpbDev::Name, 0, MpbDev::NameLength);
        memcpy(entry + MpbDev::Name, unique, strnlen(unique, MpbDev::NameLength));
        volume = manager->scratchRaidDev();
        if (volume == nullptr) {
            host::logPrint(3, "Raid device %s NOT created, too many RaidDevs!\n", unique);
            return nullptr;
        }
        host::logPrint(4, "creating new volume\n");
        // Nothing of a volume that used this record before stays linked.
        volume->raidDev = nullptr;
        volume->array = nullptr;
    }

    // 3. The records from the entry.
    reader->membersPresent = 0;
    reader->sameConfig = 1;
    reader->noLockedMember = 1;
    CfgArray* linked = existing ? volume->array : nullptr;
    const UCHAR visibility = volume->visibility;
    // A running volume's record as it was: a busy volume keeps it.
    void* earlier = existing ? keptRecord(volume->raidDev, KeptRecord::Earlier) : nullptr;
    if (earlier != nullptr) {
        copyRecord(earlier, volume);
    }
    copyFromMpb(volume, entry, reader);
    if (existing) {
        // What the operating system sees of a running volume is decided below.
        volume->visibility = visibility;
    }
    if (linked != nullptr && array != nullptr && linked != array) {
        host::logPrint(2, "CfgRaidDev::setArray: CONFLICT -- DISK CANNOT BELONG TO TWO ARRAYS\n");
        qobAbort(kQobAbortEngineCheck);
    }
    volume->array = array;

    // 4. Refusals.
    const char* refusal = nullptr;
    if (reader->membersPresent == 0) {
        refusal = "all members missing!";
    } else if (reader->sameConfig == 0) {
        refusal = "members not from same config!";
    } else if (reader->noLockedMember == 0 && (volume->flags & CfgRaidDevFlag::RecoveryMirror) == 0) {
        markForRemoval(reader, volume);
        refusal = "one or more member disks are locked!";
    } else if ((volume->flags & CfgRaidDevFlag::NvCacheVolume) != 0 || volume->cacheMode != 0) {
        const bool nvc = (volume->flags & CfgRaidDevFlag::NvCacheVolume) != 0;
        if (engine->initParms.cachingSupported == 0 && !engine->crashdumpInstance()) {
            refusal = "NVM not supported";
        } else if (volume->cacheMode == kNvCacheModeDisabledPerf || volume->cacheMode == kNvCacheModeDisabledSafe) {
            (nvc ? reader->nvcVolumeCreated : reader->accelVolumeCreated) = 1;
            refusal = "cacheMode = Disabled";
        } else if (!existing && reader->variant == kReadCfgUpdate && engine->suspendReason != kHibernateSuspend) {
            refusal = "no hot plug of NVC or Accel Vol allowed";
        } else if (nvc && reader->nvcVolumeCreated != 0) {
            refusal = "NVC Vol already exists";
        } else if (!nvc && reader->accelVolumeCreated != 0) {
            refusal = "Accel Vol already exists";
        } else {
            (nvc ? reader->nvcVolumeCreated : reader->accelVolumeCreated) = 1;
        }
    }
    RaidDev* raidDev = nullptr;
    if (refusal == nullptr) {
        raidDev = ::createRaidDev(engine, volume, earlier);
        if (raidDev == nullptr) {
            refusal = "too many RaidDevs!";
        }
    }
    if (refusal != nullptr) {
        host::logPrint(3, "Raid device %s NOT created, %s\n", volume->name, refusal);
        if (!existing) {
            volume->array = nullptr;
        }
        return nullptr;
    }
    if (!existing && manager->raidDevCount < kMaxRaidDevSlots && manager->raidDevTable[manager->raidDevCount] == volume) {
        ++manager->raidDevCount;
    }

    // 5. Array and address.
    attachArray(volume);
    const bool hiddenRule = volIsNvCachedAndDisabled(manager, volume, raidDev, existing);
    // The cache device volume is the cache's disk: never the host's, whatever
    // its record's visibility bits say.
    const bool nvCacheDevice = (volume->flags & CfgRaidDevFlag::NvCacheVolume) != 0;
    const bool exported = !nvCacheDevice &&
                          ((!volume->createdHidden() && !hiddenRule) ||
                           ((volume->flags & kMirrorRoleBits) == kMirrorRoleBits && volume->vyxStatus[0] == 1));
    if (!existing) {
        volume->setHidden(!exported);
    }
    if (raidDev->path == 0xFF && raidDev->target == 0xFF && raidDev->lun == 0xFF) {
        assignRaidDevAddress(engine, raidDev, volume, mpbGet8(entry, MpbDev::TargetId));
    }
    volume->path = raidDev->path;
    volume->target = raidDev->target;
    volume->lun = raidDev->lun;
    raidDev->initErrorLog();

    // 6. Platform rule.
    const CfgArray* own = volume->array;
    if (own != nullptr && own->memberCount > 1) {
        const LONG kind = raidDev->getMemberKindMix();
        if ((kind == 2 && engine->initParms.featureFlagH != 0) || (kind == 1 && engine->initParms.featureFlagI != 0)) {
            host::logPrint(3, "Raid device %s NOT supported on this platform. Will be removed.\n", volume->name);
            markForRemoval(reader, volume);
            return nullptr;
        }
    }

    // 7. Lineage: the array's manager takes the image it was read from.
    if (own != nullptr && own->mpbMgr != nullptr) {
        ArrayMpbMgr* store = own->mpbMgr;
        MpbLineage lineage{};
        lineage.family = family;
        lineage.originalFamily = mpbGet32(image, MpbHdr::OriginalFamily);
        lineage.generation = mpbGet32(image, MpbHdr::Generation);
        lineage.powerCycleCount = mpbGet32(image, MpbHdr::PowerCycleCount);
        lineage.carriedWord = static_cast<USHORT>(mpbGet16(image, MpbHdr::CarriedWord));
        store->setLineage(lineage);
        store->storedFamily = family;
        store->storedGeneration = lineage.generation;
        if (store->buffer != nullptr) {
            const ULONG size = reader->layout().imageSize;
            const ULONG length = size < store->bufferCapacity ? size : store->bufferCapacity;
            memcpy(store->buffer, image, length);
            mpbPut32(store->buffer, MpbHdr::ImageSize, length);
            store->writeLength = length;
        }
    }

    // 8. Export decision and the target.
    if (existing) {
        if (hiddenRule) {
            host::logPrint(4, "RaidDev %s is NOT being exported to OS\n", volume->name);
            volume->setHidden(true);
            createTarget(reader, volume, true);
        }
    } else {
        if (!exported) {
            host::logPrint(4, "RaidDev %s is NOT being exported to OS\n", volume->name);
        }
        createTarget(reader, volume, !exported);
        if (nvCacheDevice) {
            cfgAddNvCacheDisk(engine, raidDev);
        }
    }

    // 10. The marker entry of a volume (re)built from metadata.
    if (raidDev->errorLog != nullptr) {
        raidDev->errorLog->addEntry(kErrorLogMarkerCode, 0, 2, 0);
    }
    // The power and idle rules ask each disk how many volumes live on it.
    engine->diskTable.countRaidDevsPerDisk();
    return volume;
}

// ---------------------------------------------------------------- the reader's steps

bool CfgFromMpb::removalMarked(const ReadCfgMgr* reader, const CfgRaidDev* volume) {
    for (LONG i = 0; i < reader->removalCount; ++i) {
        if (reader->removalMarked[i] == volume) {
            return true;
        }
    }
    return false;
}

bool CfgFromMpb::markForRemoval(ReadCfgMgr* reader, CfgRaidDev* volume) {
    if (removalMarked(reader, volume) || reader->removalCount >= static_cast<LONG>(kMaxRaidDevSlots + 1)) {
        return false;
    }
    reader->removalMarked[reader->removalCount++] = volume;
    return true;
}

void CfgFromMpb::clearRemovalMark(ReadCfgMgr* reader, const CfgRaidDev* volume) {
    for (LONG i = 0; i < reader->removalCount; ++i) {
        if (reader->removalMarked[i] == volume) {
            reader->removalMarked[i] = reader->removalMarked[--reader->removalCount];
            reader->removalMarked[reader->removalCount] = nullptr;
            return;
        }
    }
}

void CfgFromMpb::keepNotPoweredVolumes(ReadCfgMgr* reader) {
    for (LONG i = reader->removalCount - 1; i >= 0; --i) {
        CfgRaidDev* volume = reader->removalMarked[i];
        const CfgRaidMap& map = volume->volume.maps[volume->volume.migrating() ? 1 : 0];
        for (ULONG m = 0; !map.nested() && m < map.memberCount && m < kCfgMapMaxMembers; ++m) {
            const CfgDisk* member = map.members[m].disk;
            if (member != nullptr && reader->notPowered(member->disk)) {
                clearRemovalMark(reader, volume);
                break;
            }
        }
    }
}

namespace {

// The volume's configuration record leaves the manager's table: it becomes
// the free record behind the counted ones, nameless.
void dropCfgRaidDev(RaidCfgMgr* manager, CfgRaidDev* volume) {
    manager->dropFromTable(volume);
    memset(volume->name, 0, sizeof(volume->name));
    volume->raidDev = nullptr;
    volume->array = nullptr;
}

// An array left without volumes lets its disks go and returns to the pool.
void releaseEmptyArray(RaidCfgMgr* manager, CfgArray* array) {
    if (array == nullptr || array->raidDevCount != 0 || array->keptCount != 0) {
        return;
    }
    for (ULONG m = 0; m < array->memberCount && m < kCfgArrayMaxMembers; ++m) {
        CfgDisk* member = array->members[m];
        if (member != nullptr && member->array == array) {
            member->setArray(nullptr);
        }
    }
    array->memberCount = 0;
    array->detachDisks();
    manager->deleteArray(array);
}

// A RaidDev that never had a target nor a request: its slot and memory block
// go back at once.
void freeRaidDev(RaidQob* engine, RaidDev* raidDev) {
    for (LONG i = 0; i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        if (engine->raidDevs[i] == raidDev) {
            engine->raidDevs[i] = nullptr;
        }
    }
    LONG inUse = 0;
    for (LONG i = 0; i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        if (engine->raidDevs[i] != nullptr) {
            inUse = i + 1;
        }
    }
    engine->raidDevSlotsInUse = inUse;
    if (raidDev->volume != nullptr) {
        raidDev->volume->releaseJournals();
    }
    // Its checkpoint manager goes back to the pool once no other volume of
    // the array holds it, and nothing of the record completes into the
    // block that is cleared below.
    CkptMgr::giveUp(raidDev);
    // The RaidDev is the first object of its block, whose payload ends it.
    constexpr ULONG kPayloadOffset = sizeof(RaidDevMemoryBlock) - kRaidDevBlockPayloadBytes;
    auto* block = reinterpret_cast<RaidDevMemoryBlock*>(reinterpret_cast<UCHAR*>(raidDev) - kPayloadOffset);
    memset(block->payload, 0, sizeof(block->payload));
    if (engine->memoryMgr != nullptr) {
        engine->memoryMgr->freeRaidDevBlock(block);
    }
    engine->diskTable.countRaidDevsPerDisk();
    if (engine->configured != 0) {
        engine->computeReqShares();
    }
}

}  // namespace

RaidDev* CfgFromMpb::createRaidDev(RaidQob* engine, CfgRaidDev* volume) { return ::createRaidDev(engine, volume); }

bool CfgFromMpb::rebuildOwedVolume(RaidDev* raidDev) {
    if (raidDev == nullptr || raidDev->rebuildOwed == 0) {
        return true;
    }
    RaidQob* engine = raidDev->engine;
    CfgRaidDev* volume = raidDev->config;
    void* pending = keptRecord(raidDev, KeptRecord::Pending);
    if (volume == nullptr || pending == nullptr || raidDev->deleted != 0 || raidDev->deletePending != 0) {
        raidDev->rebuildOwed = 0;
        return true;
    }
    // A configuration read decides for itself; the volume waits for it.
    if ((engine->readCfgMgr != nullptr && engine->readCfgMgr->readInProgress()) || !volumeQuiet(raidDev)) {
        return false;
    }
    host::logPrint(4, "RaidQob::createRaidDev: %s quiet, built from the record read while it was busy\n",
                   raidDev->name);
    copyRecord(volume, pending);
    if (updateRaidDev(engine, raidDev, volume, nullptr) == nullptr) {
        host::logPrint(2, "RaidQob::createRaidDev: %s: the volume could not be built from its new record\n",
                       raidDev->name);
        return true;
    }
    raidDev->fixIdentity();
    volume->updateArray();
    if (volume->array != nullptr) {
        volume->array->addRaidDevs();
    }
    engine->diskTable.countRaidDevsPerDisk();
    return true;
}

void CfgFromMpb::rebuildOwedEvent(void* raidDev, ULONG_PTR) { rebuildOwedVolume(static_cast<RaidDev*>(raidDev)); }

void CfgFromMpb::discardUnexposedVolume(RaidCfgMgr* manager, CfgRaidDev* volume) {
    CfgArray* array = volume->array;
    if (array != nullptr) {
        array->removeRaidDev(volume->name);
    }
    if (volume->raidDev != nullptr) {
        freeRaidDev(volume->engine, volume->raidDev);
    }
    dropCfgRaidDev(manager, volume);
    releaseEmptyArray(manager, array);
}

LONG CfgFromMpb::deleteMarkedVolumes(ReadCfgMgr* reader) {
    RaidQob* engine = reader->engine;
    RaidCfgMgr* manager = engine->raidCfgMgr;
    LONG underWay = 0;
    for (LONG i = 0; i < reader->removalCount; ++i) {
        CfgRaidDev* volume = reader->removalMarked[i];
        reader->removalMarked[i] = nullptr;
        if (volume == nullptr || manager == nullptr) {
            continue;
        }
        RaidDev* raidDev = volume->raidDev;
        if (raidDev == nullptr) {
            // Refused before anything was built for it: nothing to retire.
            continue;
        }
        if (host::findTargetByRaidDev(engine->host(), raidDev) == nullptr && raidDev->operationalRequested == 0) {
            // Built in this read and refused after (the platform rule): no
            // target, no request ever reached it.
            host::logPrint(3, "readCfg: volume %s removed\n", volume->name);
            CfgArray* array = volume->array;
            if (array != nullptr) {
                array->removeRaidDev(volume->name);
            }
            freeRaidDev(engine, raidDev);
            dropCfgRaidDev(manager, volume);
            releaseEmptyArray(manager, array);
            continue;
        }
        // A running volume whose members are gone or locked: the host loses
        // its target and the engine its objects, while the members keep the
        // metadata, so that the volume is built afresh once they can serve it.
        if (raidDev->deletePending == 0) {
            host::logPrint(3, "readCfg: volume %s cannot come up, its target is removed\n", volume->name);
            QobEvent done{&ReadCfgMgr::noticeDeleteDone, reader, 0};
            ++reader->volumeDeletions;
            ++underWay;
            raidDev->noticeDelete(done);
        }
    }
    reader->removalCount = 0;
    return underWay;
}

bool CfgFromMpb::holdsAccelerated(const CfgArray* array) {
    const RaidQob* engine = array->engine;
    const RaidDev* accelerated = engine != nullptr ? engine->findNvCachedRaidDev() : nullptr;
    return accelerated != nullptr && accelerated->array == array;
}

void CfgFromMpb::loadBbmLog(ReadCfgMgr* reader, CfgArray* array) {
    const MpbLayout& layout = reader->layout();
    if (!layout.bbmLogPresent || layout.bbmLogEntries == 0) {
        return;
    }
    // The log names members by their disk entry; each entry's Disk (a
    // placeholder for a missing member) keeps its bad ranges in its tree.
    RaidCfgMgr* manager = array->engine->raidCfgMgr;
    BbmTree* members[kCfgArrayMaxMembers] = {};
    const ULONG count = layout.diskCount < kCfgArrayMaxMembers ? layout.diskCount : kCfgArrayMaxMembers;
    for (ULONG i = 0; i < count; ++i) {
        char serial[MpbDisk::SerialLength + 1];
        fieldText(serial, reader->image() + MpbHdr::Size + MpbDisk::Size * i + MpbDisk::Serial);
        const CfgDisk* member = manager->findCfgDiskBySerial(serial);
        if (member != nullptr && member->disk != nullptr && member->disk->badBlocks != nullptr) {
            members[i] = reinterpret_cast<BbmTree*>(member->disk->badBlocks);
        }
    }
    if (!array->bbmLog.bbmLogMpbToRuntime(reader->image() + layout.bbmLogOffset, layout.bbmLogSize, members, count)) {
        host::logPrint(3, "readCfg: bad-block log of array %s not loaded whole\n",
                       array->mpbMgr != nullptr ? array->mpbMgr->getName() : "");
    }
}
