#include "raid/metadata/RaidMpbTbl.h"

#include <string.h>

#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {

// The failed marks a disk inherits from the metadata that wins over its own.
constexpr ULONG kInheritedFailedBits = DiskFlag::PartnerWroteUnlogged | DiskFlag::Failed;  // 0x400004
constexpr ULONG kSpareDroppingBits = DiskFlag::Configured | DiskFlag::Failed | DiskFlag::Offline;  // 0x86

// The entry of an image that names a serial, or null.
const UCHAR* findEntry(const UCHAR* image, const char* serial) {
    const ULONG disks = Mpb::diskCount(image);
    for (ULONG i = 0; i < disks; ++i) {
        const UCHAR* entry = image + MpbHdr::Size + MpbDisk::Size * i;
        if (RaidMpbTbl::serialEquals(entry, serial)) {
            return entry;
        }
    }
    return nullptr;
}

ULONG diskAddress(const Disk* disk) { return disk != nullptr ? disk->addressKey : 0xFFFFFFFFu; }

}  // namespace

void RaidMpbTbl::clear() {
    memset(slots, 0, sizeof(slots));
    slotsUsed = 0;
    memset(records, 0, sizeof(records));
    recordCount = 0;
    configCursor = 0;
    memset(entryRecords, 0, sizeof(entryRecords));
    entryRecordCount = 0;
    entryStartRecordCount = 0;
}

bool RaidMpbTbl::serialEquals(const UCHAR* record, const char* serial) {
    return strncmp(reinterpret_cast<const char*>(record + MpbRecord::Serial), serial, MpbDisk::SerialLength) == 0;
}

UCHAR* RaidMpbTbl::findDisk(const char* serial) {
    for (LONG i = 0; i < recordCount; ++i) {
        if (serialEquals(records[i], serial)) {
            return records[i];
        }
    }
    return nullptr;
}

UCHAR* RaidMpbTbl::addDisk(const UCHAR* source, LONG slot) {
    if (recordCount >= static_cast<LONG>(kMpbTblRecords)) {
        char serial[MpbDisk::SerialLength + 1];
        memcpy(serial, source + MpbRecord::Serial, MpbDisk::SerialLength);
        serial[MpbDisk::SerialLength] = 0;
        host::logPrint(3, "RaidMpbTbl::addDisk: disk record table full, '%s' not added\n", serial);
        return nullptr;
    }
    UCHAR* record = records[recordCount++];
    memcpy(record, source, MpbRecord::Size);
    setRecordSlot(record, slot);
    return record;
}

LONG RaidMpbTbl::findSlot(ULONG family) const {
    for (LONG i = 0; i < slotsUsed; ++i) {
        if (slots[i].family == family) {
            return i;
        }
    }
    return -1;
}

void RaidMpbTbl::touchRecord(UCHAR* record) {
    for (LONG i = 0; i < entryRecordCount; ++i) {
        if (entryRecords[i] == record) {
            return;
        }
    }
    if (entryRecordCount < static_cast<LONG>(kMpbTblRecords)) {
        entryRecords[entryRecordCount++] = record;
    }
}

LONG RaidMpbTbl::matchMpb(Disk* disk, const UCHAR* image) {
    const ULONG family = mpbGet32(image, MpbHdr::Family);
    const ULONG checksum = mpbGet32(image, MpbHdr::Checksum);
    const ULONG generation = mpbGet32(image, MpbHdr::Generation);
    if (family == 0 && engineGlobals().conditionalChecksForRelease != 0) {
        host::logPrint(2, "RaidMpbTbl::matchMpb: Familynum == 0!!!\n");
        qobAbort(kQobAbortEngineCheck);
    }

    LONG slot = findSlot(family);
    if (slot >= 0) {
        MpbCfgSlot& s = slots[slot];
        if (s.checksum == checksum) {
            host::logPrint(4, "config matches config on ptl %4x\n", diskAddress(s.disk));
            s.disk = disk;
        } else {
            Disk* other = s.disk;
            // What the metadata says of each disk: its own entry in the image
            // it carries (for the slot's disk, its record holds that entry).
            const UCHAR* ownEntry = disk != nullptr ? findEntry(image, disk->serial) : nullptr;
            UCHAR* otherRecord = other != nullptr ? findDisk(other->serial) : nullptr;
            const bool diskConfigured =
                (disk != nullptr && (disk->flags & DiskFlag::Configured) != 0) ||
                (ownEntry != nullptr && (mpbGet32(ownEntry, MpbDisk::Status) & DiskFlag::Configured) != 0);
            const bool otherConfigured =
                (other != nullptr && (other->flags & DiskFlag::Configured) != 0) ||
                (otherRecord != nullptr && (recordStatus(otherRecord) & DiskFlag::Configured) != 0);
            const bool loses = (!diskConfigured && otherConfigured) ||
                               (diskConfigured == otherConfigured && s.generation >= generation);
            if (loses) {
                host::logPrint(4, "Ignoring ptl %4x config; tid %4x is newer/preferred\n", diskAddress(disk),
                               diskAddress(other));
                if (disk != nullptr) {
                    UCHAR* ownRecord = findDisk(disk->serial);
                    ULONG entryStatus = ownEntry != nullptr ? mpbGet32(ownEntry, MpbDisk::Status) : 0;
                    disk->flags |= entryStatus & kInheritedFailedBits;
                    if (ownRecord != nullptr) {
                        setRecordSlot(ownRecord, slot);
                        setRecordStatus(ownRecord, recordStatus(ownRecord) | (entryStatus & DiskFlag::Configured));
                    }
                }
                return slot;
            }
            host::logPrint(4, "Ignoring ptl %4x config; tid %4x is newer/preferred\n", diskAddress(other),
                           diskAddress(disk));
            if (other != nullptr && otherRecord != nullptr) {
                other->flags |= recordStatus(otherRecord) & kInheritedFailedBits;
            }
            s.disk = disk;
            s.checksum = checksum;
            s.family = family;
            s.generation = generation;
        }
    } else {
        // Six families at once is the most a read can hold; the image of a
        // seventh is left out of this read rather than written past the table.
        if (slotsUsed >= static_cast<LONG>(kMpbTblSlots)) {
            host::logPrint(3, "RaidMpbTbl::matchMpb: configuration table full, MPB of family %08x on ptl %4x ignored\n",
                           family, diskAddress(disk));
            return -1;
        }
        slot = slotsUsed++;
        slots[slot] = MpbCfgSlot{disk, checksum, family, generation};
    }

    const ULONG disks = Mpb::diskCount(image);
    for (ULONG i = 0; i < disks; ++i) {
        const UCHAR* entry = image + MpbHdr::Size + MpbDisk::Size * i;
        const ULONG entryStatus = mpbGet32(entry, MpbDisk::Status);
        char serial[MpbDisk::SerialLength + 1];
        memcpy(serial, entry + MpbDisk::Serial, MpbDisk::SerialLength);
        serial[MpbDisk::SerialLength] = 0;
        UCHAR* record = findDisk(serial);
        if (record != nullptr) {
            const ULONG status = recordStatus(record);
            ULONG merged = status | entryStatus;
            if ((merged & kSpareDroppingBits) != 0) {
                merged &= ~DiskFlag::Spare;
            }
            setRecordStatus(record, (status & ~DiskFlag::KeptInMetadata) | (merged & DiskFlag::KeptInMetadata));
        } else {
            record = addDisk(entry, -1);
            if (record == nullptr) {
                continue;
            }
            mpbPut32(record, MpbRecord::ScsiAddress, 0xFFFFFFFFu);
        }
        if (disk == nullptr || strncmp(disk->serial, serial, MpbDisk::SerialLength) == 0) {
            setRecordSlot(record, slot);
            setRecordStatus(record, (recordStatus(record) & ~DiskFlag::KeptInMetadata) |
                                        (entryStatus & DiskFlag::KeptInMetadata));
        }
    }
    return slot;
}

Disk* RaidMpbTbl::nextConfigDisk(LONG* slotOut) {
    while (configCursor < slotsUsed) {
        const LONG slot = configCursor++;
        Disk* disk = slots[slot].disk;
        if (disk == nullptr || (disk->flags & DiskFlag::Passthru) != 0) {
            continue;
        }
        const UCHAR* record = findDisk(disk->serial);
        if (record == nullptr || recordSlot(record) != slot) {
            continue;
        }
        if ((recordStatus(record) & MpbRecord::DoReadConfig) != 0 || disk->inStandby != 0) {
            *slotOut = slot;
            return disk;
        }
    }
    return nullptr;
}
