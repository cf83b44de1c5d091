// Configuration requests and the creation of a volume. Management writes the
// request's parameters into the manager (the scratch volume's name, the
// selected disks, level, domains, strip, size, array index) and then names a
// request type; a creation is inspected first (type 4) and carried out only
// after an inspection that passed (type 5, or 6 to keep a source disk's
// data). The creation holds its array exclusively from its start to its end,
// stores the new volume's metadata and wipes its first 16 KiB before the
// volume is shown to the operating system, so that the host never sees a
// volume the disks do not record, nor a stale partition table on it.
#include <string.h>

#include "platform/ManagementRequests.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgFromMpb.h"
#include "raid/config/CfgNvCacheDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

namespace {

// Request types of triggerResetConfig.
namespace Request {
constexpr ULONG VolumeActions = 1;
constexpr ULONG DiskActions = 2;
constexpr ULONG ResetConfig = 3;
constexpr ULONG Inspect = 4;
constexpr ULONG Create = 5;
constexpr ULONG CreateFromSource = 6;
constexpr ULONG CheckExpand = 7;
constexpr ULONG Expand = 8;
constexpr ULONG PrepareMigration = 9;
constexpr ULONG StartMigration = 10;
constexpr ULONG CheckSingleVolume = 11;
constexpr ULONG Nothing = 12;
constexpr ULONG MemberWriteCache = 13;
}  // namespace Request

constexpr ULONG kVolumeActionDelete = 1;
constexpr ULONG kVolumeActionMigrate = 7;

constexpr ULONG kMaxNewArrayMembers = 6;
constexpr ULONG kRecoveryMirrorRequest = 0x400;
constexpr ULONG kNvCacheRequest = 0x4000;
// The transport's interface word of an NVMe drive.
constexpr ULONG kDiskInterfaceNvme = 2;
constexpr ULONG kRecoveryPartnerSecond = 0x1000;
constexpr ULONG kLargestSizeMb = 0xFFFFFFFu;
constexpr ULONG kSizeLargest = 0xFFFFFFFFu;
constexpr ULONG64 kSectorsPerMb = 2048;
constexpr ULONG64 kLargestSizeSectors = 1ull << 43;
constexpr ULONG64 kRowSectors = 256;
// Beside the trailer and the gap, a volume over a source disk's data keeps
// the reserved area free: 264 + 417.
constexpr ULONG64 kSourceTailSectors = kCfgVolumeTrailerSectors + kCfgReservedSectors;
constexpr ULONG kPartitionKindGpt = 1;
constexpr ULONG64 kCreationEvent = 0x4;
constexpr ULONG kWipeBytes = 0x4000;
constexpr UCHAR kWipeTimeOut = 30;
constexpr USHORT kWipeOrigin = 57;
constexpr UCHAR kDirtyDuringWipe = 3;
constexpr USHORT kErrorLogCreatedKey = 1;
// Parity volumes of this many members start with their parity initialised.
constexpr ULONG kParityInitMembers = 5;

bool inList(ULONG value, const ULONG* list, ULONG n) {
    for (ULONG i = 0; i < n; ++i) {
        if (list[i] == value) {
            return true;
        }
    }
    return false;
}

bool singleDiskSingleVolume(const CfgArray* array) {
    return array != nullptr && array->memberCount == 1 && array->raidDevCount == 1;
}

bool onFreeList(const CfgArray* first, const CfgArray* array) {
    for (const CfgArray* a = first; a != nullptr; a = a->next) {
        if (a == array) {
            return true;
        }
    }
    return false;
}

void creationCheckFailed(const char* text) {
    host::logPrint(2, "RaidCfgMgr: %s", text);
    qobAbort(kQobAbortEngineCheck);
}

}  // namespace

// ---------------------------------------------------------------- the dispatcher

// The scratch volume carries the name a request asks for; only the
// configured volumes answer to it.
const char* RaidCfgMgr::scratchName() const {
    const CfgRaidDev* scratch = scratchRaidDev();
    return scratch != nullptr ? scratch->name : nullptr;
}

void RaidCfgMgr::storeResult(ConfigResult result) {
    if (result != ConfigResult::Ok) {
        lastResult = result;
    }
}

bool RaidCfgMgr::volumeActionsRunning() const {
    for (const CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        if (array->volumeActionsRunning != 0) {
            return true;
        }
    }
    return false;
}

void RaidCfgMgr::triggerResetConfig(ULONG type) {
    if (createInProgress != 0 || volumeActionsRunning()) {
        storeResult(ConfigResult::VolumeActionsInProgress);
        return;
    }
    if (countRunningDiskActions() != 0) {
        storeResult(ConfigResult::DiskActionsInProgress);
        return;
    }
    resetRequestType = type;
    switch (type) {
    case Request::VolumeActions:
        storeResult(static_cast<ConfigResult>(triggerVolumeActions()));
        return;
    case Request::DiskActions:
        storeResult(static_cast<ConfigResult>(triggerDiskActions(0)));
        return;
    case Request::ResetConfig: {
        ULONG deletes = 0;
        for (ULONG i = 0; i < raidDevCount && i < kCfgRaidDevSlots; ++i) {
            CfgRaidDev* volume = raidDevTable[i];
            if (volume != nullptr && (volume->flags & CfgRaidDevFlag::SurvivesReset) == 0) {
                volume->pendingAction = kVolumeActionDelete;
                ++deletes;
            }
        }
        if (deletes == 0) {
            resetConfigVolDeletesDone();
            return;
        }
        setCfgActionsDoneNotify(&RaidCfgMgr::resetConfigVolDeletesDoneCb, this, 0);
        const ConfigResult started = static_cast<ConfigResult>(triggerVolumeActions());
        if (started != ConfigResult::Ok) {
            // Nothing runs that could end the reset: the marks and the
            // notification go, so the next request is not refused for them.
            for (ULONG i = 0; i < raidDevCount && i < kCfgRaidDevSlots; ++i) {
                if (raidDevTable[i] != nullptr && raidDevTable[i]->pendingAction == kVolumeActionDelete) {
                    raidDevTable[i]->pendingAction = 0;
                }
            }
            doneNotifyPending = 0;
        }
        storeResult(started);
        return;
    }
    case Request::Inspect:
        storeResult(inspectNewRaidDev());
        return;
    case Request::Create:
    case Request::CreateFromSource:
        // Only the creation an inspection passed.
        if (lastResult == ConfigResult::Ok) {
            startCreation(type == Request::CreateFromSource);
        }
        return;
    case Request::CheckExpand:
        storeResult(static_cast<ConfigResult>(checkExpandArray()));
        return;
    case Request::Expand:
        if (lastResult == ConfigResult::Ok) {
            storeResult(static_cast<ConfigResult>(expandArray()));
        }
        return;
    case Request::PrepareMigration: {
        const CfgRaidDev* scratch = scratchRaidDev();
        storeResult(static_cast<ConfigResult>(
            parseMigration(scratch != nullptr ? scratch->name : "", domainCount, raidLevel, stripKb * 2)));
        return;
    }
    case Request::StartMigration: {
        if (lastResult != ConfigResult::Ok) {
            return;
        }
        CfgRaidDev* volume = findConfiguredRaidDev(scratchName());
        if (volume == nullptr) {
            storeResult(ConfigResult::VolumeNotFound);
            return;
        }
        volume->pendingAction = kVolumeActionMigrate;
        storeResult(static_cast<ConfigResult>(triggerVolumeActions()));
        return;
    }
    case Request::CheckSingleVolume: {
        const CfgRaidDev* volume = findConfiguredRaidDev(scratchName());
        if (volume == nullptr) {
            storeResult(ConfigResult::VolumeNotFound);
        } else if (volume->array != nullptr && volume->array->raidDevCount >= 2) {
            storeResult(ConfigResult::ArrayNotSingleVolume);
        } else {
            storeResult(ConfigResult::DiskNotFound);
        }
        return;
    }
    case Request::Nothing:
        return;
    case Request::MemberWriteCache:
        storeResult(static_cast<ConfigResult>(setArrayDiskWriteCache(requestArrayIndex)));
        return;
    default:
        storeResult(ConfigResult::InvalidParameter);
        return;
    }
}

// ---------------------------------------------------------------- inspection

ConfigResult RaidCfgMgr::checkRcmDomains() const {
    switch (raidLevel) {
    case 0:
    case 5:
        return domainCount == 1 ? ConfigResult::Ok : ConfigResult::InvalidParameter;
    case 1:
        return domainCount == 2 ? ConfigResult::Ok : ConfigResult::InvalidParameter;
    default:
        return ConfigResult::InvalidParameter;
    }
}

void RaidCfgMgr::returnUnusedPendingArray() {
    // An array a refused or abandoned request took from the pool and no
    // creation activated goes back, with its member table emptied.
    if (pendingArray != nullptr && pendingArrayFromFree != 0 && !isActive(pendingArray) &&
        !onFreeList(freeArrays, pendingArray)) {
        CfgArray* array = pendingArray;
        for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
            CfgDisk* member = array->members[i];
            if (member != nullptr && member->array == array) {
                member->setArray(nullptr);
            }
        }
        array->reset();
        array->next = freeArrays;
        array->prev = nullptr;
        freeArrays = array;
    }
    pendingArray = nullptr;
    pendingArrayFromFree = 0;
}

void RaidCfgMgr::orderMirrorMembers(CfgDisk** list, ULONG count) const {
    // By path number, keeping the list order among disks of one path.
    for (ULONG i = 1; i < count; ++i) {
        CfgDisk* disk = list[i];
        const ULONG path = disk->addressKey >> 16;
        ULONG j = i;
        while (j > 0 && (list[j - 1]->addressKey >> 16) > path) {
            list[j] = list[j - 1];
            --j;
        }
        list[j] = disk;
    }
    // One copy of each pair per path, when the disks sit on as many paths as
    // there are copies, in groups of equal size.
    ULONG groupStart[kMaxNewArrayMembers];
    ULONG groupSize[kMaxNewArrayMembers];
    ULONG groups = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (i == 0 || (list[i]->addressKey >> 16) != (list[i - 1]->addressKey >> 16)) {
            if (groups == kMaxNewArrayMembers) {
                return;
            }
            groupStart[groups] = i;
            groupSize[groups] = 0;
            ++groups;
        }
        ++groupSize[groups - 1];
    }
    if (groups != domainCount || groups == 0) {
        return;
    }
    const ULONG perGroup = count / groups;
    for (ULONG g = 0; g < groups; ++g) {
        if (groupSize[g] != perGroup) {
            return;
        }
    }
    CfgDisk* sorted[kMaxNewArrayMembers];
    memcpy(sorted, list, count * sizeof(CfgDisk*));
    for (ULONG c = 0; c < perGroup; ++c) {
        for (ULONG d = 0; d < groups; ++d) {
            list[c * groups + d] = sorted[groupStart[d] + c];
        }
    }
}

CfgDisk* RaidCfgMgr::sourceCfgDisk() const {
    if (sourceDiskIndex < 0) {
        return nullptr;
    }
    LONG index = 0;
    for (CfgDisk* disk = diskFirst; disk != nullptr; disk = disk->next, ++index) {
        if (index == sourceDiskIndex) {
            return disk;
        }
    }
    return nullptr;
}

ConfigResult RaidCfgMgr::checkRcmStripSizeAndNumMemDisks() {
    returnUnusedPendingArray();
    if (requestArrayIndex >= 0 && static_cast<ULONG>(requestArrayIndex) < activeArrayCount) {
        CfgArray* array = arrayFirst;
        for (LONG i = 0; array != nullptr && i < requestArrayIndex; ++i) {
            array = array->next;
        }
        if (array == nullptr) {
            return ConfigResult::VolumeTableFull;
        }
        pendingArray = array;
        pendingArrayFromFree = 0;
    } else {
        if (freeArrays == nullptr) {
            return ConfigResult::VolumeTableFull;
        }
        CfgDisk* selected[kMaxNewArrayMembers];
        ULONG count = 0;
        for (CfgDisk* disk = diskFirst; disk != nullptr; disk = disk->next) {
            if (disk->selected == 0) {
                continue;
            }
            if (count == kMaxNewArrayMembers) {
                return ConfigResult::TooManyMembers;
            }
            selected[count++] = disk;
        }
        if (count == 0) {
            return ConfigResult::NoMembersSelected;
        }
        static const ULONG kRaid0Strips[] = {4, 8, 16, 32, 64, 128};
        static const ULONG kRaid10Strips[] = {4, 8, 16, 32, 64};
        static const ULONG kRaid5Strips[] = {16, 32, 64, 128};
        bool accepted = false;
        switch (raidLevel) {
        case 0:
            accepted = inList(stripKb, kRaid0Strips, 6) && count >= 1 && count <= 6;
            break;
        case 1:
            accepted = (count == 2 && stripKb == 64) || (count == 4 && inList(stripKb, kRaid10Strips, 5));
            break;
        case 5:
            accepted = inList(stripKb, kRaid5Strips, 4) && count >= 3 && count <= 6;
            break;
        default:
            break;
        }
        if (!accepted) {
            return ConfigResult::InvalidParameter;
        }
        if (raidLevel == 1 && domainCount != 0 && count % domainCount == 0) {
            orderMirrorMembers(selected, count);
        }
        const CfgDisk* source = sourceCfgDisk();
        for (ULONG i = 1; source != nullptr && i < count; ++i) {
            if (selected[i] == source) {
                selected[i] = selected[0];
                selected[0] = const_cast<CfgDisk*>(source);
                break;
            }
        }
        for (ULONG i = 0; i < count; ++i) {
            const Disk* disk = selected[i]->disk;
            const Disk* first = selected[0]->disk;
            if (disk == nullptr || first == nullptr) {
                return ConfigResult::DiskNotFound;
            }
            if (disk->capabilityWordA() != first->capabilityWordA()) {
                return ConfigResult::VolumesNotNormal;
            }
            // A disk already serving another array's volumes is not taken
            // from under them; only a single-disk, single-volume array (a
            // disk whose data a creation may keep) lends its disk.
            const CfgArray* current = selected[i]->array;
            if (current != nullptr && !singleDiskSingleVolume(current) &&
                (disk->flags & DiskFlag::Configured) != 0) {
                return ConfigResult::IllegalDiskAction;
            }
        }
        CfgArray* array = takeFreeArray();
        pendingArray = array;
        pendingArrayFromFree = 1;
        for (ULONG i = 0; i < count; ++i) {
            if (singleDiskSingleVolume(selected[i]->array)) {
                array->addDisk(selected[i]);
            } else {
                selected[i]->setArray(array);
            }
        }
    }
    if (raidLevel > 1 && domainCount > 1) {
        raidLevel *= 10;
    }
    return ConfigResult::Ok;
}

void RaidCfgMgr::dropUnusedSelection() {
    CfgArray* array = pendingArray;
    if (array == nullptr || pendingArrayFromFree == 0) {
        return;
    }
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        CfgDisk* member = array->members[i];
        if (member != nullptr && !singleDiskSingleVolume(member->array)) {
            member->setArray(nullptr);
        }
    }
}

ConfigResult RaidCfgMgr::checkMembers(CfgArray* array) {
    const InitParms& parms = engine->initParms;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        const Disk* disk = member != nullptr ? member->disk : nullptr;
        if (disk == nullptr) {
            return ConfigResult::DiskNotFound;
        }
        if (disk->unlock2 != 0) {
            return ConfigResult::IllegalDiskAction;
        }
        // Data an active encryption setting guards on one drive could not be
        // read back as part of a volume spread over others.
        // The bus driver may mark the device after it arrived: ask for the
        // mark as it stands now.
        if (host::deviceEncryption(disk->device, disk->encryptionIndicator) != 0) {
            return ConfigResult::IllegalDiskAction;
        }
        if (array->memberCount > 1 && ((disk->security2 == 2 && parms.featureFlagH != 0) ||
                                       (disk->security2 == 1 && parms.featureFlagI != 0))) {
            return ConfigResult::IllegalDiskAction;
        }
        // The maker's hybrid modules stand alone: neither side joins other
        // drives in an array.
        if (array->memberCount > 1 && isHybridModuleDevice(disk->securityWord)) {
            return ConfigResult::IllegalDiskAction;
        }
    }
    return ConfigResult::Ok;
}

ConfigResult RaidCfgMgr::inspectSourceDisk(ULONG64* sizeSectors, ULONG dataMembers) {
    CfgArray* array = pendingArray;
    CfgDisk* source = sourceCfgDisk();
    if (source == nullptr || source->disk == nullptr) {
        return ConfigResult::DiskNotFound;
    }
    array->sourceData = 1;
    Disk* disk = source->disk;
    ULONG64 highest = 0;
    UCHAR kind = 0;
    LONG count = 0;
    if (host::readPartitionExtent(&highest, disk->device, &kind, &count) != 0) {
        dropUnusedSelection();
        return ConfigResult::Unspecified;
    }
    disk->usedExtentEnd = highest;
    disk->partitionTableKind = kind;
    disk->partitionCount = count;

    const LONG64 end = static_cast<LONG64>(array->getUsableEnd());
    const LONG64 data = static_cast<LONG64>(highest);
    const LONG64 smallest = static_cast<LONG64>(array->getSmallestMemberCapacity());
    LONG64 gap = static_cast<LONG64>(gapReserveSectors);
    const LONG64 trailer = static_cast<LONG64>(kCfgVolumeTrailerSectors);
    if (end - (gap + trailer) < data) {
        const LONG64 room = end - data - trailer;
        if (room < 0) {
            const LONG64 reduced = smallest - data - static_cast<LONG64>(kSourceTailSectors);
            if (reduced >= 0 && reduced < gap) {
                gap = reduced;
            }
            if (smallest - (gap + trailer) - static_cast<LONG64>(kCfgReservedSectors) < data) {
                dropUnusedSelection();
                return ConfigResult::NotEnoughSpace;
            }
        } else if (room < gap) {
            gap = room;
        }
    }
    gapReserveSectors = static_cast<ULONG64>(gap);
    if (sizeMb == kSizeLargest || (raidLevel == 0 && dataMembers == 1) ||
        (raidLevel == 1 && dataMembers == domainCount)) {
        const ULONG64 keep = gapReserveSectors + kSourceTailSectors;
        *sizeSectors = disk->capacity > keep ? disk->capacity - keep : 0;
    }
    return ConfigResult::Ok;
}

ConfigResult RaidCfgMgr::maximumSize(ULONG64* sizeSectors, ULONG dataMembers) {
    CfgArray* array = pendingArray;
    array->findLargestFree();
    ULONG64 room = array->largestFreeSize;
    ULONG64 keep = gapReserveSectors + kCfgVolumeTrailerSectors;
    if (array->largestFreeStart != 0) {
        keep += gapReserveSectors;
    }
    room = room > keep ? room - keep : 0;
    ULONG64 units = room / kRowSectors;
    if (raidLevel == 1) {
        units /= domainCount != 0 ? domainCount : 1;
    }
    *sizeSectors = units * dataMembers * kRowSectors;
    return ConfigResult::Ok;
}

ConfigResult RaidCfgMgr::placeNewMap(CfgRaidDev* scratch, ULONG dataMembers) {
    CfgArray* array = pendingArray;
    CfgRaidMap& map = scratch->volume.maps[0];
    if (array->findFreeExtent(map.blocksPerMember) != ConfigResult::Ok) {
        return ConfigResult::NotEnoughSpace;
    }
    ULONG64 start = array->bestFitStart;
    if (start != 0 && array->bestFitSize >= map.blocksPerMember + gapReserveSectors) {
        start += gapReserveSectors;
    }
    const bool nvCache = (requestFlags & kNvCacheRequest) != 0;
    if (start == 0 && raidLevel == 0 && dataMembers == 1) {
        // A one-disk volume at the start of a disk that holds partitions
        // must not cut them off.
        const CfgDisk* member = array->members[0];
        const Disk* disk = member != nullptr ? member->disk : nullptr;
        ULONG64 highest = 0;
        UCHAR kind = 0;
        LONG count = 0;
        if (disk == nullptr || host::readPartitionExtent(&highest, disk->device, &kind, &count) != 0) {
            return ConfigResult::Unspecified;
        }
        if (!(kind == kPartitionKindGpt && count <= 1) &&
            ((highest != 0 && highest > map.blocksPerMember) || (highest != 0 && nvCache))) {
            return ConfigResult::NotEnoughSpace;
        }
    }
    map.startLba = start;
    map.failedSlot = -1;
    if (map.level >= kCfgNestedLevelBase) {
        for (ULONG s = 0; s < kCfgMaxSpans; ++s) {
            scratch->spans[s].maps[0].startLba = start;
            scratch->spans[s].maps[0].failedSlot = -1;
        }
        scratch->spanCount = static_cast<UCHAR>(map.memberCount);
    } else {
        scratch->spanCount = 0;
    }
    return ConfigResult::Ok;
}

ConfigResult RaidCfgMgr::inspectNewRaidDev() {
    CfgRaidDev* scratch = scratchRaidDev();
    const ULONG limit = engine->initParms.maxRaidDevs < kMaxRaidDevSlots ? engine->initParms.maxRaidDevs
                                                                         : kMaxRaidDevSlots;
    if (scratch == nullptr || raidDevCount >= limit) {
        return ConfigResult::VolumeTableFull;
    }
    for (ULONG i = 0; i < raidDevCount; ++i) {
        if (raidDevTable[i] != nullptr && strncmp(raidDevTable[i]->name, scratch->name, kCfgNameChars) == 0) {
            return ConfigResult::VolumeNameNotUnique;
        }
    }
    if (scratch->name[0] == 0) {
        // Nothing could find or store a volume without a name.
        return ConfigResult::VolumeNameMissing;
    }
    // A recovery volume is the only volume of the system.
    if (!checkRaidDevVyxCollision(false)) {
        return ConfigResult::VolumeTableFull;
    }
    ConfigResult result = checkRcmDomains();
    if (result != ConfigResult::Ok) {
        return result;
    }
    result = checkRcmStripSizeAndNumMemDisks();
    if (result != ConfigResult::Ok) {
        return result;
    }
    CfgArray* array = pendingArray;
    if (array == nullptr) {
        return ConfigResult::VolumeNotFound;
    }
    result = checkMembers(array);
    if (result != ConfigResult::Ok) {
        // The disks of a new array are not left linked to an array no
        // volume will hold.
        dropUnusedSelection();
        return result;
    }

    gapReserveSectors = kCfgMigrationGapSectors;
    char name[kCfgNameChars + 1];
    memcpy(name, scratch->name, sizeof(name));
    scratch->resetForCreate(raidLevel);
    memcpy(scratch->name, name, sizeof(name));
    CfgRaidMap& map = scratch->volume.maps[0];
    map.domains = static_cast<UCHAR>(domainCount);
    const ULONG strip = stripKb * 2;
    map.stripSectors = strip;
    const ULONG dataMembers = dataMembersOf(raidLevel, array->memberCount, domainCount);

    ULONG64 size = 0;
    if (sourceDiskIndex >= 0 && sourceCfgDisk() != nullptr) {
        result = inspectSourceDisk(&size, dataMembers);
        if (result != ConfigResult::Ok) {
            return result;
        }
    } else if (sourceDiskIndex >= 0) {
        return ConfigResult::DiskNotFound;
    }
    if (size == 0) {
        if (sizeMb != kSizeLargest && sizeMb > kLargestSizeMb) {
            dropUnusedSelection();
            return ConfigResult::NotEnoughSpace;
        }
        if (sizeMb != 0 && sizeMb != kSizeLargest) {
            size = ULONG64(sizeMb) * kSectorsPerMb;
        } else {
            maximumSize(&size, dataMembers);
        }
    }
    if (size < kSectorsPerMb) {
        dropUnusedSelection();
        return ConfigResult::NotEnoughSpace;
    }
    if (size > kLargestSizeSectors) {
        size = kLargestSizeSectors;
    }
    sizeMb = static_cast<ULONG>(size / kSectorsPerMb);

    // The array's members in member order (a new array's in request order).
    CfgDisk* members[kCfgArrayMaxMembers];
    const ULONG count = array->memberCount < kCfgArrayMaxMembers ? array->memberCount : kCfgArrayMaxMembers;
    memcpy(members, array->members, count * sizeof(CfgDisk*));
    result = map.setGeometry(members, count, size, 0, strip);

    if ((requestFlags & kNvCacheRequest) != 0) {
        const ConfigResult refusal = checkCacheDeviceRequest(array);
        if (refusal != ConfigResult::Ok) {
            dropUnusedSelection();
            return refusal;
        }
    }
    if ((requestFlags & kRecoveryMirrorRequest) != 0) {
        // The fast-sync log covers at most this much, the volume is the
        // system's only one, and its log needs room on the master.
        ConfigResult refusal = ConfigResult::Ok;
        if (size > kFsLogMaxVolumeSectors) {
            refusal = ConfigResult::NotEnoughResources;
        } else if (!checkRaidDevVyxCollision(true)) {
            refusal = ConfigResult::VolumeTableFull;
        } else if (result == ConfigResult::Ok && array->computeFsLogArea(map) == kFsLogNoArea) {
            refusal = ConfigResult::NotEnoughSpace;
        }
        if (refusal != ConfigResult::Ok) {
            dropUnusedSelection();
            return refusal;
        }
    }
    for (ULONG i = 0; i < raidDevCount; ++i) {
        if (raidDevTable[i] != nullptr && (raidDevTable[i]->flags & CfgRaidDevFlag::RecoveryMirror) != 0) {
            dropUnusedSelection();
            return ConfigResult::VolumeTableFull;
        }
    }
    if (result != ConfigResult::Ok) {
        dropUnusedSelection();
        return result;
    }
    result = placeNewMap(scratch, dataMembers);
    if (result != ConfigResult::Ok) {
        dropUnusedSelection();
        return result;
    }
    scratch->sizeSectors = size;
    scratch->newSizeSectors = size;
    if (scratch->array != nullptr && scratch->array != array) {
        creationCheckFailed("CfgRaidDev::setArray: CONFLICT -- DISK CANNOT BELONG TO TWO ARRAYS");
    }
    scratch->array = array;
    scratch->flags |= requestFlags & CfgRaidDevFlag::CreationMask;
    dropUnusedSelection();
    return ConfigResult::Ok;
}

// The cache device volume: one for the engine, a stripe over NVMe drives
// only (the cache's latency is the slowest member's), and never a recovery
// mirror, whose sides live apart.
ConfigResult RaidCfgMgr::checkCacheDeviceRequest(const CfgArray* array) const {
    // A platform without the cache refuses the volume at every start: it
    // would only hold its drives.
    if (engine->initParms.cachingSupported == 0) {
        return ConfigResult::NvCacheNotPresent;
    }
    if (engine->findNvCacheVolume() != nullptr) {
        host::logPrint(3, "RaidCfgMgr::inspectNewRaidDev: a cache device volume exists already\n");
        return ConfigResult::NvCacheInUse;
    }
    if (raidLevel != 0) {
        return ConfigResult::InvalidRaidLevel;
    }
    if ((requestFlags & kRecoveryMirrorRequest) != 0 || sourceDiskIndex >= 0) {
        return ConfigResult::InvalidParameter;
    }
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        if (member == nullptr || member->disk == nullptr) {
            return ConfigResult::DiskNotFound;
        }
        if (member->disk->security1 != kDiskInterfaceNvme) {
            host::logPrint(3, "RaidCfgMgr::inspectNewRaidDev: %s is no NVMe drive\n", member->disk->serial);
            return ConfigResult::IllegalDiskAction;
        }
    }
    return ConfigResult::Ok;
}

// The cache device volume as the cache sees it: a disk of the engine whose
// requests enter the volume's own I/O path.
void RaidCfgMgr::addNvCacheDisk(RaidDev* raidDev) {
    // The same disk the configuration read presents at the next start, so
    // the cache finds its device alike after creation and after a restart.
    if (raidDev == nullptr || raidDev->config == nullptr) {
        return;
    }
    (void)cfgAddNvCacheDisk(engine, raidDev);
}

// ---------------------------------------------------------------- creation

ConfigResult RaidCfgMgr::checkCreationDisks(bool fromSource) {
    CfgArray* array = pendingArray;
    CfgRaidDev* scratch = scratchRaidDev();
    if (array == nullptr || scratch == nullptr || scratch->array != array || scratch->name[0] == 0) {
        return ConfigResult::InvalidParameter;
    }
    CfgDisk* source = fromSource ? sourceCfgDisk() : nullptr;
    if (fromSource) {
        if (source == nullptr || source->disk == nullptr) {
            return ConfigResult::DiskNotFound;
        }
        const ULONG64 keep = gapReserveSectors + kSourceTailSectors;
        const ULONG64 needed = source->disk->capacity > keep ? source->disk->capacity - keep : 0;
        if (scratch->sizeSectors < needed) {
            return ConfigResult::NotEnoughSpace;
        }
        // Copying a source disk's data into a layout of several members is a
        // migration, which this engine does not run.
        if (scratch->volume.maps[0].getMemberCount() >= 2) {
            return ConfigResult::NotEnoughResources;
        }
        if ((source->disk->flags & DiskFlag::Passthru) != 0) {
            // stays the chosen array
        } else if (singleDiskSingleVolume(source->array)) {
            pendingArray = source->array;
            array = source->array;
        } else {
            return ConfigResult::IllegalDiskAction;
        }
    }
    for (CfgDisk* disk = diskFirst; disk != nullptr; disk = disk->next) {
        if (disk->selected == 0 || disk == source) {
            continue;
        }
        if (disk->disk == nullptr || (disk->disk->flags & DiskFlag::Claimed) == 0) {
            dropUnusedSelection();
            return ConfigResult::IllegalDiskAction;
        }
    }
    return ConfigResult::Ok;
}

void RaidCfgMgr::startCreation(bool fromSource) {
    const ConfigResult result = checkCreationDisks(fromSource);
    if (result != ConfigResult::Ok) {
        storeResult(result);
        return;
    }
    CfgArray* array = pendingArray;
    createFromSource = fromSource ? 1 : 0;
    createdRaidDev = nullptr;
    createSourcePassthru = nullptr;
    createInProgress = 1;
    engine->notifyUserEvent(kCreationEvent);
    if (isActive(array)) {
        createSemReq.init(QobEvent{&RaidCfgMgr::gotSemsForCreateVol, this, 0},
                          QobEvent{&RaidCfgMgr::semPreempted, this, 0}, kArraySemExclusive);
        if (!array->semaphore.lock(&createSemReq)) {
            createVolumeDone(ConfigResult::Unspecified);
        }
        return;
    }
    gotSemsForCreateVol(this, 0);
}

void RaidCfgMgr::gotSemsForCreateVol(void* manager, ULONG_PTR) {
    auto* self = static_cast<RaidCfgMgr*>(manager);
    CfgRaidDev* scratch = self->scratchRaidDev();
    CfgArray* array = self->pendingArray;
    if (self->createFromSource != 0 && singleDiskSingleVolume(array) && scratch != nullptr &&
        scratch->volume.maps[0].getMemberCount() < 2) {
        // The source disk already carries its data as its array's only
        // volume: there is nothing to lay out anew.
        self->createVolumeDone(ConfigResult::Ok);
        return;
    }
    const ConfigResult result = self->createNewRaidDev(self->createFromSource != 0, self->internalEvent, scratch);
    if (result != ConfigResult::Ok) {
        host::logPrint(3, "RaidCfgMgr::gotSemsForCreateVol: creation of '%s' failed (%u)",
                       scratch != nullptr ? scratch->name : "", static_cast<unsigned>(result));
        self->createVolumeDone(result);
    }
}

ConfigResult RaidCfgMgr::createNewRaidDev(bool fromSource, const QobEvent&, CfgRaidDev* scratch) {
    if (scratch == nullptr || scratch->name[0] == 0) {
        creationCheckFailed("createNewRaidDev: no volume name");
        return ConfigResult::VolumeNameMissing;
    }
    CfgArray* array = pendingArray;
    if (array == nullptr || array->memberCount == 0) {
        creationCheckFailed("createNewRaidDev: Invalid first disk");
        return ConfigResult::Unspecified;
    }
    if (fromSource) {
        // The source's data stays where it is: map 0 is the one-member
        // level-0 map over it, map 1 the layout asked for.
        CfgDisk* source = sourceCfgDisk();
        if (source == nullptr || source->disk == nullptr) {
            return ConfigResult::DiskNotFound;
        }
        scratch->volume.maps[1] = scratch->volume.maps[0];
        CfgRaidMap& map = scratch->volume.maps[0];
        const ULONG64 start = map.startLba;
        map.clear();
        map.level = 0;
        map.domains = 1;
        map.state = CfgMapState::Normal;
        map.sourceData = 1;
        const ULONG64 keep = gapReserveSectors + kSourceTailSectors;
        const ULONG64 capacity = source->disk->capacity > keep ? source->disk->capacity - keep : 0;
        if (source->disk->capacity < scratch->sizeSectors) {
            scratch->sizeSectors = capacity;
            scratch->newSizeSectors = capacity;
        }
        CfgDisk* only[1] = {source};
        const ConfigResult geometry = map.setGeometry(only, 1, capacity, start, 128);
        if (geometry != ConfigResult::Ok) {
            return geometry;
        }
        if ((source->disk->flags & DiskFlag::Passthru) != 0) {
            createSourcePassthru = source->disk;
        }
        source->clearDiskFlags(DiskFlag::Passthru);
        source->setDiskFlags(DiskFlag::Claimed);
    }

    // The array and its members: a new array joins the active list, and
    // every member is linked to it.
    if (!isActive(array)) {
        activateArray(array);
        if (array->mpbMgr != nullptr) {
            // A new array starts a lineage of its own.
            array->mpbMgr->setLineage(MpbLineage{});
            array->mpbMgr->storedFamily = 0;
            array->mpbMgr->storedGeneration = 0;
        }
    }
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        CfgDisk* member = array->members[i];
        if (member != nullptr && member->array != array && !singleDiskSingleVolume(member->array)) {
            member->setArray(array);
        }
    }

    if ((scratch->flags & CfgRaidDevFlag::RecoveryMirror) != 0) {
        // Both sides in, the master the slot the request names (from a
        // source disk: the disk whose data the volume keeps); in step, so
        // the log starts empty.
        scratch->vyxStatus[0] = 0;
        scratch->vyxStatus[1] = 0;
        ULONG master = (requestFlags & kRecoveryPartnerSecond) != 0 ? 1 : 0;
        if (fromSource) {
            const CfgRaidMap& mirror = scratch->volume.maps[1];
            master = mirror.members[0].disk != sourceCfgDisk() ? 1 : 0;
        }
        scratch->vyxPartner = master;
        scratch->volume.recoveryMirrorSet = 1;
        scratch->volume.recoveryMirror = 0;
    }

    RaidDev* raidDev = CfgFromMpb::createRaidDev(engine, scratch);
    if (raidDev == nullptr) {
        return ConfigResult::VolumeTableFull;
    }
    if (raidDevCount < kMaxRaidDevSlots && raidDevTable[raidDevCount] == scratch) {
        ++raidDevCount;
    }
    createdRaidDev = scratch;
    CfgFromMpb::attachArray(scratch);
    if ((scratch->flags & CfgRaidDevFlag::NvCacheVolume) != 0) {
        // The cache writes back to its device itself; the operating system
        // never sees the device volume, only the volume it accelerates.
        scratch->setFlags(CfgRaidDevFlag::WriteCacheMask);
        scratch->clearFlags(CfgRaidDevFlag::DefaultPair);
        scratch->setHidden(true);
    }

    if (raidDev->path == 0xFF && raidDev->target == 0xFF && raidDev->lun == 0xFF) {
        engine->assignRaidDevAddress(raidDev, scratch);
    }
    scratch->path = raidDev->path;
    scratch->target = raidDev->target;
    scratch->lun = raidDev->lun;
    raidDev->initErrorLog();

    ULONG sequence = 0;
    for (ULONG i = 0; i < array->raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        const CfgRaidDev* other = array->raidDevs[i];
        if (other != nullptr && other != scratch && other->sequenceNumber > sequence) {
            sequence = other->sequenceNumber;
        }
    }
    scratch->sequenceNumber = sequence + 1;

    const CfgDisk* first = array->members[0];
    if (first == nullptr || first->disk == nullptr) {
        creationCheckFailed("createNewRaidDev: Invalid first disk");
    } else if ((first->disk->flags & DiskFlag::WriteCacheDisabled) != 0) {
        array->settings &= ~kCfgArrayMemberWriteCache;
    } else {
        array->settings |= kCfgArrayMemberWriteCache;
    }

    if (raidDev->errorLog != nullptr) {
        raidDev->errorLog->clear();
        raidDev->errorLog->addEntry(kErrorLogMarkerCode, 0, kErrorLogCreatedKey, 0);
    }
    engine->diskTable.countRaidDevsPerDisk();

    // The store runs under the new array's own exclusive hold; an array
    // that was active already is held since the creation began.
    if (!createSemReq.node.queued()) {
        createSemReq.init(QobEvent{&RaidCfgMgr::newArrayLocked, this, 0},
                          QobEvent{&RaidCfgMgr::semPreempted, this, 0}, kArraySemExclusive);
        if (!array->semaphore.lock(&createSemReq)) {
            return ConfigResult::Unspecified;
        }
        return ConfigResult::Ok;
    }
    creationLocked();
    return ConfigResult::Ok;
}

void RaidCfgMgr::newArrayLocked(void* manager, ULONG_PTR) { static_cast<RaidCfgMgr*>(manager)->creationLocked(); }

void RaidCfgMgr::creationLocked() {
    CfgArray* array = createdRaidDev != nullptr ? createdRaidDev->array : nullptr;
    if (array == nullptr || array->mpbMgr == nullptr) {
        createVolumeDone(ConfigResult::Unspecified);
        return;
    }
    array->mpbMgr->storeMpbAfter(QobEvent{&RaidCfgMgr::createStored, this, 0}, kMpbStoreConfigChange);
}

void RaidCfgMgr::createStored(void* manager, ULONG_PTR) {
    auto* self = static_cast<RaidCfgMgr*>(manager);
    CfgRaidDev* created = self->createdRaidDev;
    CfgArray* array = created != nullptr ? created->array : nullptr;
    RaidDev* raidDev = created != nullptr ? created->raidDev : nullptr;
    if (array == nullptr || raidDev == nullptr) {
        self->createVolumeDone(ConfigResult::Unspecified);
        return;
    }
    if (array->mpbMgr->lastOutcome != MpbStoreOutcome::Written) {
        // No member holds the new volume: it must not be shown, and nothing
        // of it stays behind.
        host::logPrint(2, "RaidCfgMgr::createStored: the metadata of '%s' reached no member; creation undone",
                       created->name);
        self->createdRaidDev = nullptr;
        CfgFromMpb::discardUnexposedVolume(self, created);
        self->createVolumeDone(ConfigResult::Unspecified);
        return;
    }
    const CfgRaidMap& map = created->volume.maps[0];
    if (map.level >= 2 && map.getMemberCount() >= kParityInitMembers &&
        self->engine->initParity(created->name, 0) != 0) {
        // The volume stays uninitialised and its map serves it as such.
        host::logPrint(4, "RaidCfgMgr::createStored: '%s' stays uninitialised", created->name);
    }
    const bool wipe = self->createFromSource == 0 &&
                      (map.getMemberCount() > 1 || (created->flags & CfgRaidDevFlag::NvCacheVolume) != 0);
    MemberDiskReq* carrier = created->mdrs[0];
    if (!wipe || carrier == nullptr || raidDev->volume == nullptr) {
        self->exposeCreated();
        return;
    }
    // The first 16 KiB of zeroes: no partition table of an earlier life of
    // the disks shows through the new volume.
    QobIoReq* request = &carrier->request;
    request->init();
    request->command = QobIoCmd::Write;
    request->lba = 0;
    request->byteCount = kWipeBytes;
    request->sgl = self->zeroSgl;
    request->sglLength = sizeof(self->zeroSgl) / 4;
    request->timeOut = kWipeTimeOut;
    request->originTag = kWipeOrigin;
    request->pushCompletion(&RaidCfgMgr::wipeDone, self);
    created->volume.dirty = kDirtyDuringWipe;
    raidDev->volume->startReq(request);
}

void RaidCfgMgr::wipeDone(void* manager, QobIoReq* request) {
    auto* self = static_cast<RaidCfgMgr*>(manager);
    if (request->status != kQobStatusSuccess) {
        host::logPrint(3, "RaidCfgMgr::wipeDone: the first 16 KiB of '%s' were not cleared (status %u)",
                       self->createdRaidDev != nullptr ? self->createdRaidDev->name : "",
                       static_cast<unsigned>(request->status));
    }
    self->exposeCreated();
}

void RaidCfgMgr::exposeCreated() {
    Disk* source = createSourcePassthru;
    createSourcePassthru = nullptr;
    if (source != nullptr && source->device != nullptr) {
        // The disk's own target goes first; the volume over its data takes
        // its place once the port layer let it go.
        internalEvent = QobEvent{&RaidCfgMgr::sourceTargetRetired, this, 0};
        host::logicalDeviceRemoved(1, source->device, engine->host(), &internalEvent);
        return;
    }
    showCreated();
}

void RaidCfgMgr::sourceTargetRetired(void* manager, ULONG_PTR) { static_cast<RaidCfgMgr*>(manager)->showCreated(); }

void RaidCfgMgr::showCreated() {
    CfgRaidDev* created = createdRaidDev;
    RaidDev* raidDev = created != nullptr ? created->raidDev : nullptr;
    CfgArray* array = created != nullptr ? created->array : nullptr;
    if (raidDev == nullptr || array == nullptr) {
        createVolumeDone(ConfigResult::Unspecified);
        return;
    }
    UCHAR addresses[3 * kCfgMapMaxMembers];
    const ULONG count = array->memberAddresses(addresses, kCfgMapMaxMembers);
    host::TargetDescription description{};
    description.sectors = raidDev->capacity;
    description.sectorBytes =
        raidDev->attributes.logicalBlockSize != 0 ? raidDev->attributes.logicalBlockSize : kSectorSize;
    description.maxTransfer = raidDev->getMaxTransferBytes();
    host::createRaidTarget(engine->host(), raidDev, &description, count, addresses, created->hidden());
    // The volume asks for its array; it runs once the creation lets go.
    RaidDev::makeArrayOperational(array, true);
    const bool cacheDevice = (created->flags & CfgRaidDevFlag::NvCacheVolume) != 0;
    createVolumeDone(ConfigResult::Ok);
    if (cacheDevice) {
        // The cache's own metadata goes to the device through the volume,
        // which runs only once the creation let go of its array. Until it is
        // written the device holds no cache a start could take for one (its
        // first 16 KiB are zeroes); a manager that cannot take the device
        // now lays it out at its next start.
        addNvCacheDisk(raidDev);
        if (engine->nvCacheMgr != nullptr) {
            engine->nvCacheMgr->cacheDeviceCreated(raidDev, QobEvent{&RaidCfgMgr::cacheMetadataWritten, this, 0});
        }
    }
}

void RaidCfgMgr::cacheMetadataWritten(void*, ULONG_PTR) {
    host::logPrint(4, "RaidCfgMgr::cacheMetadataWritten: the new cache device holds its metadata\n");
}

void RaidCfgMgr::createVolumeDone(ConfigResult result) {
    CfgRaidDev* created = createdRaidDev;
    if (created != nullptr) {
        created->volume.dirty = 0;
    }
    CfgArray* array = created != nullptr && created->array != nullptr ? created->array : pendingArray;
    if (array != nullptr) {
        ArraySemaphore& semaphore = array->semaphore;
        if (semaphore.isHolder(&createSemReq)) {
            semaphore.unlock(&createSemReq);
        } else if (semaphore.isPending(&createSemReq)) {
            semaphore.pending.remove(&createSemReq.node);
            createSemReq.initialised = 0;
            if (semaphore.holderCount == 0) {
                semaphore.dispatchPendingSemReqs();
            }
        }
    }
    if (result != ConfigResult::Ok) {
        dropUnusedSelection();
        // A new array the failed creation activated and left without a
        // volume goes back to the pool.
        if (pendingArray != nullptr && pendingArrayFromFree != 0 && !isActive(pendingArray)) {
            // Never activated, or already given back with the volume.
            returnUnusedPendingArray();
        } else if (pendingArray != nullptr && pendingArrayFromFree != 0 && pendingArray->raidDevCount == 0 &&
                   pendingArray->keptCount == 0) {
            CfgArray* empty = pendingArray;
            for (ULONG i = 0; i < empty->memberCount && i < kCfgArrayMaxMembers; ++i) {
                CfgDisk* member = empty->members[i];
                if (member != nullptr && member->array == empty) {
                    member->setArray(nullptr);
                }
            }
            empty->memberCount = 0;
            deleteArray(empty);
            pendingArray = nullptr;
            pendingArrayFromFree = 0;
        }
    }
    createInProgress = 0;
    storeResult(result);
    notifyCfgActionsDone();
}
