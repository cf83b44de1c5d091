// Array expansion and the preparation of a volume migration. Both only lay
// out a volume's second map (map 1 of its record) and hand the volume to the
// migration, which moves the data; nothing here touches a disk.
//
// Every refusal leaves the array as it was: disks joined for an expansion
// leave the member table again, and map 1 is scratch until a migration runs
// (the metadata carries it only while the volume migrates).
#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/MemorySet.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/engine/RaidQob.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/metadata/ReadCfgMgr.h"

namespace {

// A migration moves the data in units of this many sectors, and needs more
// free buffer pages than this for each migration it runs.
constexpr ULONG64 kMigrationUnitSectors = 256;
constexpr ULONG kMigrationPagesPerMigration = 256;
// A migration that grows a volume by less than this per member is not worth
// moving the data for.
constexpr ULONG64 kMinimumGrowthSectors = 65536;
// The migration gap plus the trailer of the new extent.
constexpr ULONG64 kMigrationReserveSectors = kCfgMigrationGapSectors + kCfgVolumeTrailerSectors;
// Media kind of a volume whose members differ.
constexpr ULONG kMixedMediaKind = 2;

ULONG mediaKindOf(const CfgDisk* disk) {
    return disk != nullptr && disk->disk != nullptr ? disk->disk->identityWords16[0] : 0;
}

// Folds one member's kind into the kind seen so far.
void foldKind(const CfgDisk* disk, bool* first, ULONG* kind) {
    const ULONG k = mediaKindOf(disk);
    if (*first) {
        *kind = k;
        *first = false;
    } else if (k != *kind) {
        *kind = kMixedMediaKind;
    }
}

ULONG boundedCount(UCHAR count) { return count < kCfgMapMaxMembers ? count : kCfgMapMaxMembers; }

// The members' common media kind, or kMixedMediaKind.
ULONG volumeMediaKind(const CfgRaidDev* volume) {
    const CfgRaidMap& top = volume->volume.maps[0];
    bool first = true;
    ULONG kind = 0;
    for (ULONG i = 0; i < boundedCount(top.memberCount); ++i) {
        if (!top.nested()) {
            foldKind(top.members[i].disk, &first, &kind);
            continue;
        }
        const CfgRaidMap* span = top.members[i].span;
        for (ULONG j = 0; span != nullptr && j < boundedCount(span->memberCount); ++j) {
            foldKind(span->members[j].disk, &first, &kind);
        }
    }
    return kind;
}

// A mixed volume takes disks of the first kind only.
ULONG acceptedMediaKind(const CfgRaidDev* volume) {
    const ULONG kind = volumeMediaKind(volume);
    return kind == kMixedMediaKind ? 0 : kind;
}

bool hasLevel1Volume(const CfgArray* array) {
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* volume = array->raidDevs[i];
        if (volume != nullptr && volume->volume.maps[0].level == 1) {
            return true;
        }
    }
    return false;
}

CfgRaidDev* lastVolume(const CfgArray* array) {
    CfgRaidDev* last = nullptr;
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        if (array->raidDevs[i] != nullptr) {
            last = array->raidDevs[i];
        }
    }
    return last;
}

// The disks the manager's selection offers to join `array`. Disks already in
// an array cannot join another, and a disk the engine no longer has cannot
// join at all; both refuse the request rather than being passed over.
struct Selection {
    CfgDisk* disks[kCfgArrayMaxMembers];
    ULONG count;
    ConfigResult refusal;
};

Selection selectedDisks(CfgDisk* first, ULONG64 smallest) {
    Selection s{};
    s.refusal = ConfigResult::Ok;
    bool tooSmall = false;
    for (CfgDisk* disk = first; disk != nullptr; disk = disk->next) {
        if (disk->selected == 0) {
            continue;
        }
        if (disk->disk == nullptr) {
            s.refusal = ConfigResult::DiskNotFound;
            return s;
        }
        if (disk->array != nullptr) {
            s.refusal = ConfigResult::InvalidParameter;
            return s;
        }
        if (disk->disk->capacity < smallest) {
            tooSmall = true;
        }
        if (s.count >= kCfgArrayMaxMembers) {
            s.refusal = ConfigResult::TooManyMembers;
            return s;
        }
        s.disks[s.count++] = disk;
    }
    if (tooSmall) {
        s.refusal = ConfigResult::DiskTooSmall;
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------- helpers

CfgArray* RaidCfgMgr::activeArrayAt(LONG index) const {
    if (index < 0) {
        return nullptr;
    }
    LONG i = 0;
    for (CfgArray* array = arrayFirst; array != nullptr; array = array->next, ++i) {
        if (i == index) {
            return array;
        }
    }
    return nullptr;
}

CfgRaidDev* RaidCfgMgr::findConfiguredRaidDev(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < raidDevCount && i < kCfgRaidDevSlots - 1; ++i) {
        CfgRaidDev* volume = raidDevTable[i];
        if (volume != nullptr && volume->name != name && strncmp(volume->name, name, kCfgNameChars) == 0) {
            return volume;
        }
    }
    return nullptr;
}

bool RaidCfgMgr::migrationResourcesAvailable() const {
    const MemorySet* pool =
        engine != nullptr && engine->memoryMgr != nullptr ? engine->memoryMgr->pagePools[kNonCachedPagePool] : nullptr;
    if (pool == nullptr) {
        return false;
    }
    ULONG running = 0;
    for (ULONG i = 0; i < kMaxRaidDevSlots; ++i) {
        const RaidDev* raidDev = engine->raidDevs[i];
        if (raidDev != nullptr && raidDev->isMigrating()) {
            ++running;
        }
    }
    return pool->freePages / (running + 1) > kMigrationPagesPerMigration;
}

ULONG64 CfgArray::nextExtentStart(ULONG64 lba) {
    ULONG64 next = getUsableEnd();
    for (ULONG i = 0; i < usedCount && i < kCfgMaxUsedExtents; ++i) {
        if (usedExtents[i].start > lba && usedExtents[i].start < next) {
            next = usedExtents[i].start;
        }
    }
    return next;
}

// ---------------------------------------------------------------- expansion

ConfigResult RaidCfgMgr::checkExpandArray() {
    CfgArray* array = activeArrayAt(requestArrayIndex);
    if (array == nullptr) {
        return ConfigResult::InvalidParameter;
    }
    if (array->computeArrayAction() != ArrayAction::None) {
        return ConfigResult::ArrayNotStable;
    }
    if (hasLevel1Volume(array)) {
        return ConfigResult::InvalidRaidLevel;
    }
    CfgRaidDev* last = lastVolume(array);
    if (last == nullptr) {
        return ConfigResult::VolumeNotFound;
    }
    const Selection selection = selectedDisks(diskFirst, array->getSmallestMemberCapacity());
    if (selection.refusal != ConfigResult::Ok) {
        return selection.refusal;
    }
    if (selection.count == 0) {
        return ConfigResult::NoMembersSelected;
    }
    if (array->memberCount + selection.count > kCfgMapMaxMembers) {
        return ConfigResult::TooManyMembers;
    }
    const ULONG kind = acceptedMediaKind(last);
    for (ULONG i = 0; i < selection.count; ++i) {
        if (mediaKindOf(selection.disks[i]) != kind) {
            return ConfigResult::VolumesNotNormal;
        }
    }
    return ConfigResult::Ok;
}

ConfigResult RaidCfgMgr::expandArray() {
    CfgArray* array = activeArrayAt(requestArrayIndex);
    if (array == nullptr) {
        return ConfigResult::InvalidParameter;
    }
    if (array->computeArrayAction() != ArrayAction::None) {
        return ConfigResult::ArrayNotStable;
    }
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* volume = array->raidDevs[i];
        if (volume != nullptr && volume->volume.maps[0].state > CfgMapState::Uninitialised) {
            return ConfigResult::VolumesNotNormal;
        }
    }
    if (!migrationResourcesAvailable()) {
        return ConfigResult::NotEnoughResources;
    }
    const Selection selection = selectedDisks(diskFirst, array->getSmallestMemberCapacity());
    if (selection.refusal != ConfigResult::Ok) {
        return selection.refusal;
    }
    if (selection.count == 0) {
        return ConfigResult::NoMembersSelected;
    }
    // A mirror does not grow by members: its size is one member's.
    if (hasLevel1Volume(array)) {
        return ConfigResult::InvalidRaidLevel;
    }
    CfgRaidDev* first = array->raidDevCount != 0 ? array->raidDevs[0] : nullptr;
    if (first == nullptr) {
        host::logPrint(2, "RaidCfgMgr::expandArray: array without volume!\n");
        qobAbort(kQobAbortEngineCheck);
        return ConfigResult::Unspecified;
    }
    if (array->memberCount + selection.count > kCfgMapMaxMembers) {
        return ConfigResult::TooManyMembers;
    }
    // The new members stay unlinked and unconfigured until the migration
    // has moved data onto them.
    const ULONG before = array->memberCount;
    for (ULONG i = 0; i < selection.count; ++i) {
        if (!array->addDisk(selection.disks[i])) {
            array->memberCount = before;
            return ConfigResult::Unspecified;
        }
    }
    const ConfigResult result = expandVolume(first, 0);
    if (result != ConfigResult::Ok) {
        for (ULONG i = before; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
            array->members[i] = nullptr;
        }
        array->memberCount = before;
    }
    return result;
}

namespace {

// Map 1 of the volume (and of each span) starts as a copy of map 0; a
// nested map 1 lists the spans' maps 1.
void copyMap0ToMap1(CfgRaidDev* volume) {
    CfgRaidMap& top = volume->volume.maps[1];
    top = volume->volume.maps[0];
    if (!top.nested()) {
        return;
    }
    const ULONG spans = top.memberCount < kCfgMaxSpans ? top.memberCount : kCfgMaxSpans;
    for (ULONG i = 0; i < spans; ++i) {
        volume->spans[i].maps[1] = volume->spans[i].maps[0];
        top.members[i].span = &volume->spans[i].maps[1];
    }
}

// The volume moves onto its map 1 as volume action 8 (RaidCfgMgr::migrateVolume
// carries it out under the array's lock).
ConfigResult handOverToMigration(RaidCfgMgr* manager, CfgRaidDev* volume) {
    CfgArray* array = volume->array;
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        if (array->raidDevs[i] != nullptr) {
            array->raidDevs[i]->pendingAction = 0;
        }
    }
    // Volume action 8: expand.
    volume->pendingAction = 8;
    return static_cast<ConfigResult>(manager->triggerVolumeActions());
}

}  // namespace

ConfigResult RaidCfgMgr::expandVolume(CfgRaidDev* volume, ULONG64 start) {
    CfgArray* array = volume != nullptr ? volume->array : nullptr;
    if (array == nullptr) {
        return ConfigResult::VolumeNotFound;
    }
    if (array->volumeActionsRunning != 0) {
        return ConfigResult::VolumeActionsInProgress;
    }
    const CfgRaidMap& old = volume->volume.maps[0];
    const ULONG m = array->memberCount;
    const ULONG n = old.getMemberCount();
    const ULONG64 g = dataMembersOf(old.level, n, old.domains);
    if (m > kCfgMapMaxMembers) {
        return ConfigResult::TooManyMembers;
    }
    if (m <= n || g == 0) {
        return ConfigResult::InvalidParameter;
    }
    copyMap0ToMap1(volume);
    CfgRaidMap& map = volume->volume.maps[1];
    const ULONG64 size = volume->sizeSectors;
    const ULONG64 newSize = size + (m - n) * (size / g);
    const ConfigResult geometry = map.setGeometry(array->members, m, newSize, start, map.stripSectors);
    if (geometry != ConfigResult::Ok) {
        return geometry;
    }
    // The extents come from the disks: a volume laid out with less than the
    // new layout keeps behind its data (the trailer) would grow into the
    // next volume, and the walk would write over that volume's data.
    const ULONG64 room = array->nextExtentStart(old.startLba);
    if (map.startLba > room || map.blocksPerMember > room - map.startLba) {
        host::logPrint(3, "RaidCfgMgr::expandVolume: '%s' would reach the next extent at %llu\n", volume->name,
                       static_cast<unsigned long long>(room));
        return ConfigResult::NotEnoughSpace;
    }
    volume->newSizeSectors = newSize;
    return handOverToMigration(this, volume);
}

// ---------------------------------------------------------------- migration

ULONG64 CfgArray::getVolOriginForOverlappedMigr(const CfgRaidDev* raidDev) {
    countFree();  // orders the used extents by start
    const ULONG64 s0 = raidDev->dataMap().startLba;
    ULONG64 k = 0;
    for (ULONG i = 0; i < usedCount && i < kCfgMaxUsedExtents; ++i) {
        const CfgUsedExtent& e = usedExtents[i];
        if (e.start >= s0) {
            break;
        }
        k = e.start >= k && e.start - k >= kCfgMigrationGapSectors ? e.start + e.count
                                                                   : e.start + e.count + kCfgMigrationGapSectors;
    }
    if (s0 >= k && s0 - k >= kCfgMigrationGapSectors) {
        host::logPrint(4, "Free space before RaidDev %s -- optimized migration\n", raidDev->name);
        return s0 - kCfgMigrationGapSectors;
    }
    const ULONG64 oldEnd = s0 + raidDev->dataMap().blocksPerMember;
    if (nextExtentStart(s0) >= oldEnd + kCfgMigrationGapSectors) {
        host::logPrint(4, "Free space after RaidDev %s -- optimized migration\n", raidDev->name);
        return s0 + kCfgMigrationGapSectors;
    }
    host::logPrint(4, "No Free space for RaidDev %s -- unoptimized migration!\n", raidDev->name);
    return s0;
}

ConfigResult RaidCfgMgr::parseMigration(const char* name, ULONG domains, ULONG level, ULONG stripSectors) {
    CfgRaidDev* volume = findConfiguredRaidDev(name);
    CfgArray* array = volume != nullptr ? volume->array : nullptr;
    if (array == nullptr) {
        return ConfigResult::VolumeNotFound;
    }
    const ArrayAction action = array->computeArrayAction();
    if (action != ArrayAction::None && action != ArrayAction::OtherMigration) {
        return ConfigResult::ArrayNotStable;
    }
    // A volume that runs an initialisation or verify of its own keeps its
    // second map in use (and in its metadata) until that ends.
    if (volume->isMigrating()) {
        return ConfigResult::AlreadyMigrating;
    }
    if (!migrationResourcesAvailable()) {
        return ConfigResult::NotEnoughResources;
    }
    // Management's numbers: a domain count the map cannot hold is refused
    // before it divides anything.
    if (domains == 0 || domains > kCfgMaxSpans || level > 0xFF) {
        return ConfigResult::InvalidParameter;
    }
    // A mirror's domains are its copies: one copy is no mirror, and the
    // metadata of such a map would be refused at the next start.
    if (level == 1 && (domains < 2 || domains > 3)) {
        return ConfigResult::InvalidParameter;
    }

    const CfgRaidMap& old = volume->volume.maps[0];
    CfgRaidMap& map = volume->volume.maps[1];
    map.clear();
    map.state = 0;
    map.level = static_cast<UCHAR>(level > 1 && domains > 1 ? level * 10 : level);
    if (level > 1 && domains > 1 && level * 10 > 0xFF) {
        return ConfigResult::InvalidRaidLevel;
    }
    map.domains = static_cast<UCHAR>(domains);
    if (map.nested()) {
        for (ULONG i = 0; i < domains; ++i) {
            volume->spans[i].maps[1].clear();
            map.members[i].span = &volume->spans[i].maps[1];
        }
    }

    CfgDisk* members[kCfgArrayMaxMembers];
    ULONG count = 0;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        CfgDisk* member = array->members[i];
        if (member != nullptr && member->selected == 0) {
            members[count++] = member;
        }
    }
    const ULONG64 smallest = array->getSmallestMemberCapacity();
    for (CfgDisk* disk = diskFirst; disk != nullptr; disk = disk->next) {
        if (disk->selected == 0 || disk->array != nullptr) {
            continue;
        }
        if (disk->disk == nullptr) {
            return ConfigResult::DiskNotFound;
        }
        if (disk->disk->capacity < smallest) {
            return ConfigResult::DiskTooSmall;
        }
        if (count >= kCfgMapMaxMembers) {
            return ConfigResult::TooManyMembers;
        }
        members[count++] = disk;
    }
    if (count == 0) {
        return ConfigResult::NoMembersSelected;
    }
    if (count > kCfgMapMaxMembers) {
        return ConfigResult::TooManyMembers;
    }
    const CfgRaidDev* firstVolume = array->raidDevs[0] != nullptr ? array->raidDevs[0] : volume;
    const ULONG kind = acceptedMediaKind(firstVolume);
    for (ULONG i = 0; i < count; ++i) {
        if (mediaKindOf(members[i]) != kind) {
            return ConfigResult::VolumesNotNormal;
        }
    }

    const ULONG64 start = volume->dataMap().startLba;
    const ULONG64 limit = array->nextExtentStart(start);
    ULONG64 newStart = start;
    if (sizeMb != volume->sizeSectors / 2048) {
        // A limit closer than the gap and trailer leaves no room at all
        // (never a wrapped-around, huge one).
        const ULONG64 room = limit > start + kMigrationReserveSectors ? limit - start - kMigrationReserveSectors : 0;
        ULONG64 units = room / kMigrationUnitSectors;
        if (map.level == 1) {
            units /= domains;
        }
        const ULONG64 largestMb = units * dataMembersOf(map.level, count, domains) / 8;
        ULONG64 wantedMb = sizeMb;
        if (wantedMb > largestMb) {
            wantedMb = largestMb;
        }
        const ConfigResult geometry = map.setGeometry(members, count, wantedMb * 2048, start, old.stripSectors);
        if (geometry != ConfigResult::Ok) {
            return geometry;
        }
        volume->newSizeSectors = wantedMb * 2048;
        const CfgUsedExtent* used = array->findUsedAt(start);
        if (used == nullptr) {
            host::logPrint(2, "RaidCfgMgr::parseMigration: %s has no used extent!\n", volume->name);
            qobAbort(kQobAbortEngineCheck);
            return ConfigResult::Unspecified;
        }
        if (start + map.blocksPerMember < used->start + used->count + kMinimumGrowthSectors) {
            return ConfigResult::NotEnoughSpace;
        }
    } else {
        const ConfigResult geometry = map.setGeometry(members, count, volume->sizeSectors, start, stripSectors);
        if (geometry != ConfigResult::Ok) {
            return geometry;
        }
        volume->newSizeSectors = volume->sizeSectors;
        const bool fit = array->findFreeExtent(map.blocksPerMember) == ConfigResult::Ok;
        if (limit < start + map.blocksPerMember) {
            if (!fit) {
                return ConfigResult::NotEnoughSpace;
            }
            newStart = array->bestFitStart;
        } else if (map.blocksPerMember == old.blocksPerMember) {
            newStart = array->getVolOriginForOverlappedMigr(volume);
        }
    }
    map.startLba = newStart;
    if (map.nested()) {
        for (ULONG i = 0; i < map.memberCount && i < kCfgMaxSpans; ++i) {
            if (map.members[i].span != nullptr) {
                map.members[i].span->startLba = newStart;
            }
        }
    }
    return ConfigResult::Ok;
}

// ---------------------------------------------------------------- migration start

namespace {

// The only change this engine carries out: the same layout over more rows.
enum class MigrationForm { Growth, Unchanged, MovesData };

MigrationForm migrationForm(const CfgRaidDev* volume) {
    const CfgRaidMap& old = volume->volume.maps[0];
    const CfgRaidMap& map = volume->volume.maps[1];
    if (map.level != old.level || map.memberCount != old.memberCount || map.domains != old.domains ||
        map.startLba != old.startLba || map.stripSectors != old.stripSectors || map.nested() || old.nested() ||
        volume->spanCount != 0) {
        return MigrationForm::MovesData;
    }
    for (ULONG i = 0; i < boundedCount(old.memberCount); ++i) {
        if (map.members[i].disk != old.members[i].disk) {
            return MigrationForm::MovesData;
        }
    }
    if (map.blocksPerMember <= old.blocksPerMember) {
        return MigrationForm::Unchanged;
    }
    return MigrationForm::Growth;
}

// The size the grown map serves: whole 2048-sector units of what its rows
// hold behind the trailer.
ULONG64 grownSize(const CfgRaidMap& map) {
    if (map.blocksPerMember <= kCfgVolumeTrailerSectors) {
        return 0;
    }
    const ULONG64 perMember = map.blocksPerMember - kCfgVolumeTrailerSectors;
    // Level 0 only: a mirror's or a parity volume's new rows would have to
    // be made consistent first (copies synced, parity initialised).
    const ULONG64 size = map.level == 0 ? perMember * map.memberCount : 0;
    return size / 2048 * 2048;
}

// The new size is on the disks: the volume serves it from now on.
void grownSizeStored(void* array, ULONG_PTR volumeWord) {
    auto* self = static_cast<CfgArray*>(array);
    auto* volume = reinterpret_cast<CfgRaidDev*>(volumeWord);
    // A store no disk took leaves the old size on the disks: the host keeps
    // it until a later store or start brings the new one.
    if (self->mpbMgr == nullptr || self->mpbMgr->lastOutcome == MpbStoreOutcome::Written) {
        // The port layer describes the target from what it learnt when it
        // enumerated the volume: the host is offered the new size from the
        // next enumeration on, and meanwhile every request keeps the old
        // bounds. (Describing the target again under a running upper layer
        // made it drop the unit's requests.)
        self->engine->migrationSizeStored(volume->raidDev);
    } else {
        host::logPrint(2, "RaidCfgMgr::migrateVolume: %s: the grown size was not stored, the host keeps the old one\n",
                       volume->name);
    }
    CfgArray::volActionDone(self, volumeWord);
}

}  // namespace

// Level, member, strip or parity changes: the engine's chunk walk moves the
// data onto map 1. Disks map 1 adds join the array's member table first, so
// that the metadata the walk stores reaches them; the action is done once
// the migration's start is stored.
ConfigResult RaidCfgMgr::moveToNewLayout(CfgRaidDev* volume, const QobEvent& done) {
    CfgArray* array = volume->array;
    RaidDev* raidDev = volume->raidDev;
    CfgRaidMap& map = volume->volume.maps[1];
    // From one spanned layout to another every span record holds a span of
    // each: the two layouts must have as many spans.
    const CfgRaidMap& old = volume->volume.maps[0];
    if (old.nested() && map.nested() && old.memberCount != map.memberCount) {
        host::logPrint(3, "RaidCfgMgr::migrateVolume: %s: a spanned layout moves only to as many spans, refused\n",
                       volume->name);
        map.clear();
        return ConfigResult::InvalidParameter;
    }
    // The disks of the new layout (of its spans, for a nested one).
    CfgDisk* disks[kCfgMapMaxMembers * kCfgMaxSpans] = {};
    ULONG diskCount = 0;
    for (ULONG i = 0; i < boundedCount(map.memberCount); ++i) {
        const CfgRaidMap* span = map.nested() ? map.members[i].span : nullptr;
        if (map.nested() && span == nullptr) {
            map.clear();
            return ConfigResult::DiskNotFound;
        }
        const ULONG count = span != nullptr ? boundedCount(span->memberCount) : 1;
        for (ULONG k = 0; k < count; ++k) {
            disks[diskCount++] = span != nullptr ? span->members[k].disk : map.members[i].disk;
        }
    }
    const ULONG before = array->memberCount;
    for (ULONG i = 0; i < diskCount; ++i) {
        CfgDisk* disk = disks[i];
        if (disk == nullptr || disk->disk == nullptr) {
            array->memberCount = before;
            map.clear();
            return ConfigResult::DiskNotFound;
        }
        bool member = false;
        for (ULONG k = 0; k < array->memberCount && k < kCfgArrayMaxMembers; ++k) {
            member = member || array->members[k] == disk;
        }
        if (!member && !array->addDisk(disk)) {
            array->memberCount = before;
            map.clear();
            return ConfigResult::TooManyMembers;
        }
    }
    if (volume->newSizeSectors == 0) {
        volume->newSizeSectors = volume->sizeSectors;
    }
    raidDev->setMigrStartNotify(done);
    const LONG started = engine->migrate(raidDev);
    if (started != 1) {
        host::logPrint(3, "RaidCfgMgr::migrateVolume: %s: the engine did not start the migration (%d)\n",
                       volume->name, static_cast<int>(started));
        raidDev->migrStartPending = 0;
        raidDev->savedNotification.event = {};
        for (ULONG i = before; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
            array->members[i] = nullptr;
        }
        array->memberCount = before;
        map.clear();
        return ConfigResult::NotImplemented;
    }
    host::logPrint(4, "RaidCfgMgr::migrateVolume: %s moves to its new layout (%llu sectors)\n", volume->name,
                   static_cast<unsigned long long>(volume->newSizeSectors));
    return ConfigResult::Ok;
}

ConfigResult RaidCfgMgr::migrateVolume(CfgRaidDev* volume, const QobEvent& done) {
    CfgArray* array = volume != nullptr ? volume->array : nullptr;
    RaidDev* raidDev = volume != nullptr ? volume->raidDev : nullptr;
    if (array == nullptr || raidDev == nullptr || raidDev->volume == nullptr) {
        return ConfigResult::VolumeNotFound;
    }
    if (raidDev->isMigrating() || volume->isMigrating()) {
        return ConfigResult::AlreadyMigrating;
    }
    CfgRaidMap& old = volume->volume.maps[0];
    // As for an array expansion, only a degraded or failed volume is
    // refused: a parity map of up to four members stays uninitialised for
    // good (its writes always make the row's parity anew), and the walk
    // writes every row of the new layout with its parity.
    if (raidDev->getVolumeState() > kRaidMapUninitialised) {
        volume->volume.maps[1].clear();
        return ConfigResult::VolumesNotNormal;
    }
    CfgRaidMap& map = volume->volume.maps[1];
    if (map.memberCount == 0) {
        // Nothing was prepared (request type 9) for this volume.
        return ConfigResult::InvalidParameter;
    }
    const MigrationForm form = migrationForm(volume);
    if (form == MigrationForm::Unchanged) {
        map.clear();
        return ConfigResult::InvalidParameter;
    }
    const ULONG64 size = form == MigrationForm::Growth ? grownSize(map) : 0;
    if (form != MigrationForm::Growth || size == 0) {
        return moveToNewLayout(volume, done);
    }
    // The grown extent must still be free: map 1 was laid out by an earlier
    // request, and the extents may have changed since.
    CfgUsedExtent* used = array->findUsedAt(old.startLba);
    const ULONG64 limit = array->nextExtentStart(old.startLba);
    if (used == nullptr || used->start != old.startLba || size <= volume->sizeSectors ||
        limit < old.startLba || limit - old.startLba < map.blocksPerMember) {
        map.clear();
        return ConfigResult::NotEnoughSpace;
    }
    host::logPrint(4, "RaidCfgMgr::migrateVolume: %s grows from %llu to %llu sectors\n", volume->name,
                   static_cast<unsigned long long>(volume->sizeSectors), static_cast<unsigned long long>(size));
    const ULONG64 oldBlocks = old.blocksPerMember;
    const ULONG64 oldStripes = old.stripeCount;
    const ULONG64 oldSize = volume->sizeSectors;
    old.blocksPerMember = map.blocksPerMember;
    old.stripeCount = map.stripeCount;
    volume->sizeSectors = size;
    map.clear();
    if (engine->migrate(raidDev) != 0) {
        old.blocksPerMember = oldBlocks;
        old.stripeCount = oldStripes;
        volume->sizeSectors = oldSize;
        return ConfigResult::NotImplemented;
    }
    used->count = old.blocksPerMember;
    array->updateExpandableFlag();
    // Stored first: the host never writes where the disks' size does not
    // reach.
    const QobEvent stored{&grownSizeStored, array, done.argument2};
    if (array->mpbMgr != nullptr) {
        array->mpbMgr->storeMpbAfter(stored, kMpbStoreConfigChange);
    } else {
        engine->eventQueue().post(stored);
    }
    return ConfigResult::Ok;
}
