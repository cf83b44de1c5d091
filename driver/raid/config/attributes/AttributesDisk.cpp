// The management fields of one disk, one array, an array's member disks and
// volumes, a disk's extents, and the partition refresh of all disks.
//
// The selector words come from the management application: disk and array
// positions are walked along the lists (never used as indices), member and
// volume positions are checked against the array's counts and table sizes
// before they index anything, and every text is copied bounded by the
// field's size. Sizes and counts that come from the drives (capacities,
// extents) are computed in 64 bits and only then cut to the 32-bit fields.
#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {

// The byte sizes of the records the management side lays out (field n = 1).
constexpr ULONG kDiskRecordBytes = 192;
constexpr ULONG kArrayRecordBytes = 48;
constexpr ULONG kArrayDiskRecordBytes = 20;
constexpr ULONG kArrayVolumeRecordBytes = 52;
constexpr ULONG kDiskExtentRecordBytes = 28;

// Field 123: a constant the management side checks.
constexpr ULONG kDiskSignatureWord = 0x11A902A9;

// Field 103: the bits added to the Disk's flag word.
constexpr ULONG kReportBootPassthru = DiskFlag::Bootable;
constexpr ULONG kReportRoomAfterPartitions = 0x40000000;
// More free sectors than this behind the last partition count as room.
constexpr ULONG64 kRoomAfterPartitionsSectors = 681;

// Field 108.
constexpr ULONG kSmartSupported = 1;
constexpr ULONG kSmartSupportedAndTriggered = 257;

constexpr ULONG kTextBytes = 16;
constexpr char kFreeSpaceName[] = "** free space **";

// The migration type that moves a volume to a new map of other geometry: only
// then do the span records hold a second map of their own.
constexpr UCHAR kReshapingMigration = 3;

ULONG low32(ULONG64 value) { return static_cast<ULONG>(value); }
ULONG high32(ULONG64 value) { return static_cast<ULONG>(value >> 32); }

// A count of MiB for a 32-bit field: members x sectors / 2048, without the
// product ever wrapping (the sectors come from the drives); a size beyond
// the field reports the largest value.
ULONG megabytes(ULONG64 members, ULONG64 sectors) {
    const ULONG64 whole = sectors >> 11;
    const ULONG64 part = sectors & 0x7FF;
    if (members == 0) {
        return 0;
    }
    // With at least one member the result is at least `whole`; below that
    // bound neither product nor sum can wrap 64 bits.
    if (whole > 0xFFFFFFFFull || members > 0xFFFFFFFFull) {
        return 0xFFFFFFFFu;
    }
    const ULONG64 result = members * whole + ((members * part) >> 11);
    return result > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(result);
}

RaidCfgMgr* cfgMgrOf(RaidQob* engine) { return engine != nullptr ? engine->raidCfgMgr : nullptr; }

// The n-th disk of the in-use list; a negative n takes the first.
CfgDisk* selectDisk(RaidQob* engine, const ULONG* selector) {
    RaidCfgMgr* manager = cfgMgrOf(engine);
    if (manager == nullptr || selector == nullptr) {
        return nullptr;
    }
    const LONG n = static_cast<LONG>(selector[0]);
    CfgDisk* disk = manager->diskFirst;
    for (LONG i = 0; i < n && disk != nullptr; ++i) {
        disk = disk->next;
    }
    return disk;
}

// The n-th active array; null for a position below 0 or past the list.
CfgArray* selectArray(RaidQob* engine, const ULONG* selector) {
    RaidCfgMgr* manager = cfgMgrOf(engine);
    if (manager == nullptr || selector == nullptr) {
        return nullptr;
    }
    return manager->activeArrayAt(static_cast<LONG>(selector[0]));
}

// Field 103: the flag word, with the two bits management derives.
ULONG reportedDiskFlags(const Disk* disk) {
    ULONG flags = disk->flags;
    // The port layer clears the device's reassignable mark for a boot unit;
    // the engine has it as the identity byte.
    if ((flags & DiskFlag::Passthru) != 0 && (flags & DiskFlag::Detected) != 0 && disk->identityByte == 0) {
        flags |= kReportBootPassthru;
    }
    const UCHAR kind = disk->partitionTableKind;
    const bool hasTable = kind != kDiskPartitionKindNone && kind != kDiskPartitionKindUnread;
    if (hasTable && disk->capacity > disk->usedExtentEnd &&
        disk->capacity - disk->usedExtentEnd > kRoomAfterPartitionsSectors) {
        flags |= kReportRoomAfterPartitions;
    }
    return flags;
}

// Field 124: highest used sector (0 for a GPT with at most one partition),
// two zero bytes, the table kind, a zero byte. The summary is read first
// when the drive is present and it never was.
void putPartitionSummary(Disk* disk, void* value) {
    if ((disk->flags & DiskFlag::Detected) != 0 && disk->partitionTableKind == kDiskPartitionKindUnread) {
        disk->readPartitionInfo();
    }
    const UCHAR kind = disk->partitionTableKind;
    const bool singleGpt = kind == kDiskPartitionKindGpt && disk->partitionCount <= 1;
    UCHAR bytes[8] = {};
    putFieldU32(bytes, singleGpt ? 0 : low32(disk->usedExtentEnd));
    bytes[6] = kind;
    memcpy(value, bytes, sizeof(bytes));
}

ULONG smartWord(ULONG flags) {
    if ((flags & DiskFlag::SmartEventSupported) == 0) {
        return 0;
    }
    return (flags & DiskFlag::SmartEventTriggered) != 0 ? kSmartSupportedAndTriggered : kSmartSupported;
}

// Fields 100 and 127: in an array its largest free extent as space is handed
// out (each free extent from its first aligned sector), outside one the whole
// disk.
ULONG64 diskFreeSectors(CfgDisk* cfgDisk) {
    if (cfgDisk->array != nullptr) {
        return cfgDisk->array->findLargestFree();
    }
    return cfgDisk->disk != nullptr ? cfgDisk->disk->capacity : 0;
}

// Field 115: the extents of the disk's array, used and free.
ULONG diskExtentCount(CfgDisk* cfgDisk) {
    CfgArray* array = cfgDisk->array;
    if (array == nullptr) {
        return 1;
    }
    array->countFree();
    const ULONG used = array->usedCount < kCfgMaxUsedExtents ? array->usedCount : kCfgMaxUsedExtents;
    const ULONG free = array->freeCount < kCfgMaxFreeExtents ? array->freeCount : kCfgMaxFreeExtents;
    return used + free;
}

void putRoleText(const CfgDisk* cfgDisk, void* value) {
    char role[kCfgDiskTypeNameBytes];
    cfgDisk->getTypeName(role);
    putFieldText(value, kTextBytes, role, kTextBytes);
}

// The fields that need the Disk; false for a field of the record itself.
bool getDiskField(CfgDisk* cfgDisk, ULONG fieldId, void* value) {
    Disk* disk = cfgDisk->disk;
    switch (fieldId) {
    case 99: putFieldU32(value, low32(disk->capacity)); return true;
    case 103: putFieldU32(value, reportedDiskFlags(disk)); return true;
    case 104: putFieldU32(value, disk->path); return true;
    case 105: putFieldU32(value, disk->target); return true;
    case 106: putFieldU32(value, disk->lun); return true;
    case 108: putFieldU32(value, smartWord(disk->flags)); return true;
    case 109: putFieldText(value, 16, disk->texts[0], 16); return true;
    case 110: putFieldText(value, 16, disk->texts[1], 16); return true;
    case 111: putFieldText(value, 16, disk->texts[2], 16); return true;
    case 112: putFieldText(value, 8, disk->texts[3], 8); return true;
    case 113: putFieldU32(value, (disk->flags & DiskFlag::WriteCacheDisabled) == 0 ? 1 : 0); return true;
    case 118: putFieldU32(value, disk->logicalBlockSize); return true;
    case 119: putFieldU32(value, disk->identityWords[0]); return true;
    case 120: putFieldU32(value, disk->identityWords[1]); return true;
    case 121: putFieldU32(value, disk->identityWords[2]); return true;
    case 124: putPartitionSummary(disk, value); return true;
    case 125: putFieldU32(value, disk->identityWords[3]); return true;
    case 126: putFieldU32(value, high32(disk->capacity)); return true;
    default: return false;
    }
}

// Fields 163, 165, 167: the member count of the array's first volume; the
// array's own count without volumes.
ULONG firstVolumeMembers(const CfgArray* array) {
    if (array->raidDevCount == 0 || array->raidDevs[0] == nullptr) {
        return 0;
    }
    return array->raidDevs[0]->volume.maps[0].getMemberCount();
}

// The smallest capacity among the members; 0 when no member has one (none,
// or all gone), where the array's own answer is "all ones".
ULONG64 smallestMemberSectors(const CfgArray* array) {
    const ULONG64 smallest = array->getSmallestMemberCapacity();
    return smallest != ~0ull ? smallest : 0;
}

// What every member offers to volumes: all but the reserved area at its end.
ULONG64 usableMemberSectors(const CfgArray* array) {
    const ULONG64 smallest = smallestMemberSectors(array);
    return smallest > kCfgReservedSectors ? smallest - kCfgReservedSectors : 0;
}

// The volume record whose maps give a volume's extents: the first span's
// for a volume with spans.
const CfgRaidVol& extentRecord(const CfgRaidDev* volume) {
    return volume->spanCount != 0 ? volume->spans[0] : volume->volume;
}

// The map a volume moves to: the second map while it migrates (for a span
// record only when the migration reshapes the volume), else the first.
const CfgRaidMap& targetMap(const CfgRaidDev* volume) {
    const CfgRaidVol& record = extentRecord(volume);
    bool second = volume->volume.migrating();
    if (volume->spanCount != 0) {
        second = second && volume->volume.migrationType == kReshapingMigration;
    }
    return second ? record.maps[1] : record.maps[0];
}

// Type 8 in an array: the used extent that holds the sector, else the free
// extent that starts there.
bool findArrayExtent(CfgArray* array, ULONG64 start, ULONG64* length, const char** owner) {
    if (const CfgUsedExtent* used = array->findUsedAt(start)) {
        *length = used->count;
        *owner = used->owner != nullptr ? used->owner : "";
        return true;
    }
    array->countFree();
    const ULONG free = array->freeCount < kCfgMaxFreeExtents ? array->freeCount : kCfgMaxFreeExtents;
    for (ULONG i = 0; i < free; ++i) {
        if (array->freeExtents[i].start == start) {
            *length = array->freeExtents[i].count;
            *owner = kFreeSpaceName;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- type 3: disk

ULONG RaidQob::getDiskParms(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    CfgDisk* cfgDisk = selectDisk(engine, selector);
    if (cfgDisk == nullptr || cfgDisk->disk == nullptr) {
        return AttrStatus::NoObject;
    }
    if (getDiskField(cfgDisk, fieldId, value)) {
        return AttrStatus::Done;
    }
    CfgArray* array = cfgDisk->array;
    switch (fieldId) {
    case 97: putFieldU32(value, kDiskRecordBytes); break;
    case 98: putFieldText(value, kTextBytes, cfgDisk->serial, kCfgSerialChars); break;
    case 100: putFieldU32(value, low32(diskFreeSectors(cfgDisk))); break;
    case 101: putRoleText(cfgDisk, value); break;
    case 102: putFieldU32(value, cfgDisk->selected); break;
    case 107: putFieldU32(value, cfgDisk->pendingAction); break;
    case 114: putFieldU32(value, cfgDisk->wordP); break;
    case 115: putFieldU32(value, diskExtentCount(cfgDisk)); break;
    case 116: putFieldU32(value, static_cast<ULONG>(array != nullptr ? array->getIndex() : -1)); break;
    case 117: putFieldU32(value, cfgDisk->getTypeCode()); break;
    case 122: putFieldU32(value, cfgDisk->wordQ); break;
    case 123: putFieldU32(value, kDiskSignatureWord); break;
    case 127: putFieldU32(value, high32(diskFreeSectors(cfgDisk))); break;
    default: return AttrStatus::NoField;
    }
    return AttrStatus::Done;
}

ULONG RaidQob::setDiskParms(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    CfgDisk* cfgDisk = selectDisk(engine, selector);
    if (cfgDisk == nullptr) {
        return AttrStatus::NoObject;
    }
    switch (fieldId) {
    case 102: cfgDisk->selected = getFieldU32(value) != 0 ? 1 : 0; break;
    case 107:
        // A new action while the started ones still run would be taken by
        // none of them, or by the wrong one.
        if (engine->raidCfgMgr->countRunningDiskActions() != 0) {
            host::logPrint(3, "RaidQob::setDiskParms: setMenuAction for disk '%s' IGNORED", cfgDisk->serial);
            break;
        }
        cfgDisk->pendingAction = getFieldU32(value);
        break;
    case 122: cfgDisk->wordQ = getFieldU32(value); break;
    default: return AttrStatus::NoField;
    }
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- type 5: array

ULONG RaidQob::getArrayField(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    CfgArray* array = selectArray(engine, selector);
    if (array == nullptr) {
        return AttrStatus::NotServed;
    }
    const ULONG64 smallest = smallestMemberSectors(array);
    switch (fieldId) {
    case 161: putFieldU32(value, kArrayRecordBytes); break;
    case 162: putFieldU32(value, array->wordP); break;
    case 163: putFieldU32(value, firstVolumeMembers(array)); break;
    case 164: putFieldU32(value, array->raidDevCount); break;
    case 165: putFieldU32(value, megabytes(array->getVolumeMemberCount(), array->findLargestFree())); break;
    case 166: putFieldU32(value, static_cast<ULONG>(array->computeArrayAction())); break;
    case 167: putFieldU32(value, megabytes(array->getVolumeMemberCount(), usableMemberSectors(array))); break;
    case 168: putFieldU32(value, array->wordQ); break;
    case 169: putFieldU32(value, array->settings); break;
    case 170: putFieldU32(value, static_cast<ULONG>(smallest >> 23)); break;
    case 171: putFieldU32(value, static_cast<ULONG>(smallest << 9)); break;
    case 172: putFieldU32(value, array->sequenceNumber); break;
    default: return AttrStatus::NotReady;
    }
    return AttrStatus::Done;
}

ULONG RaidQob::setArrayField(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    CfgArray* array = selectArray(engine, selector);
    if (array == nullptr) {
        return AttrStatus::NotServed;
    }
    switch (fieldId) {
    case 162: array->wordP = getFieldU32(value); break;
    case 168: array->wordQ = getFieldU32(value); break;
    // The members follow the setting when the array's write-cache request runs.
    case 169: array->settings = getFieldU32(value); break;
    default: return AttrStatus::NotReady;
    }
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- type 6: member disk

ULONG RaidQob::getArrayDisk(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    CfgArray* array = selectArray(engine, selector);
    if (array == nullptr) {
        return AttrStatus::NotServed;
    }
    const ULONG position = selector[1];
    if (position >= array->memberCount || position >= kCfgArrayMaxMembers) {
        return AttrStatus::NotServed;
    }
    const CfgDisk* member = array->members[position];
    switch (fieldId) {
    case 193: putFieldU32(value, kArrayDiskRecordBytes); break;
    case 194: putFieldText(value, kTextBytes, member != nullptr ? member->serial : "", kCfgSerialChars); break;
    default: return AttrStatus::NoField;
    }
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- type 7: volume of an array

ULONG RaidQob::getArrayVolume(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    CfgArray* array = selectArray(engine, selector);
    if (array == nullptr) {
        if (RaidCfgMgr* manager = cfgMgrOf(engine)) {
            manager->lastResult = ConfigResult::InvalidParameter;
        }
        return AttrStatus::NotServed;
    }
    const ULONG position = selector[1];
    if (position >= array->raidDevCount || position >= kCfgArrayMaxRaidDevs || array->raidDevs[position] == nullptr) {
        return AttrStatus::NotServed;
    }
    const CfgRaidDev* volume = array->raidDevs[position];
    const CfgRaidMap& current = extentRecord(volume).maps[0];
    const CfgRaidMap& target = targetMap(volume);
    switch (fieldId) {
    case 225: putFieldU32(value, kArrayVolumeRecordBytes); break;
    case 226: putFieldText(value, kTextBytes, volume->name, kCfgNameChars); break;
    case 227: putFieldU32(value, low32(current.startLba)); break;
    case 228: putFieldU32(value, low32(current.blocksPerMember)); break;
    case 229: putFieldU32(value, low32(target.startLba)); break;
    case 230: putFieldU32(value, low32(target.blocksPerMember)); break;
    case 231: putFieldU32(value, high32(current.startLba)); break;
    case 232: putFieldU32(value, high32(current.blocksPerMember)); break;
    case 233: putFieldU32(value, high32(target.startLba)); break;
    case 234: putFieldU32(value, high32(target.blocksPerMember)); break;
    default: return AttrStatus::NoField;
    }
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- type 8: disk extent

ULONG RaidQob::getDiskExtent(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    CfgDisk* cfgDisk = selectDisk(engine, selector);
    if (cfgDisk == nullptr || cfgDisk->disk == nullptr) {
        return AttrStatus::NoObject;
    }
    const ULONG start = selector[1];
    ULONG64 length = 0;
    const char* owner = kFreeSpaceName;
    if (cfgDisk->array != nullptr) {
        if (!findArrayExtent(cfgDisk->array, start, &length, &owner)) {
            return AttrStatus::NoObject;
        }
    } else {
        length = cfgDisk->disk->capacity;
    }
    switch (fieldId) {
    case 257: putFieldU32(value, kDiskExtentRecordBytes); break;
    case 258: putFieldU32(value, start); break;
    case 259: putFieldU32(value, low32(length)); break;
    case 260: putFieldText(value, kTextBytes, owner, kTextBytes); break;
    case 261: putFieldU32(value, high32(length)); break;
    default: return AttrStatus::NoField;
    }
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- type 22: partition refresh

ULONG RaidQob::refreshPartitionInfo(RaidQob* engine, const ULONG*, const char*, ULONG, void*) {
    RaidCfgMgr* manager = cfgMgrOf(engine);
    if (manager == nullptr) {
        return AttrStatus::Done;
    }
    for (CfgDisk* cfgDisk = manager->diskFirst; cfgDisk != nullptr; cfgDisk = cfgDisk->next) {
        Disk* disk = cfgDisk->disk;
        // readPartitionInfo itself passes over own-volume and locked disks
        // and keeps what it knew when a read fails.
        if (disk != nullptr && disk->detected()) {
            disk->readPartitionInfo();
        }
    }
    return AttrStatus::Done;
}
