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

static_assert(kMpbTblRecords <= 32, "a slot's counted-out mask has a bit per record");

}  // namespace

bool RaidMpbTbl::placeholderStandsFor(const char* placeholder, const char* serial) {
    if (!Disk::isPlaceholderSerial(placeholder)) {
        return false;
    }
    // The name keeps the serial's tail before ":<n>".
    size_t colon = strnlen(placeholder, MpbDisk::SerialLength) - 1;
    while (placeholder[colon] != ':') {
        --colon;
    }
    const size_t length = strnlen(serial, MpbDisk::SerialLength);
    return length >= colon && memcmp(placeholder, serial + length - colon, colon) == 0;
}

bool RaidMpbTbl::sleepingRecoverySide(const UCHAR* image, ULONG status) {
    constexpr ULONG kAsleep = DiskFlag::Failed | DiskFlag::Offline;
    if ((status & kAsleep) != kAsleep || Mpb::raidDevCount(image) != 1 ||
        Mpb::firstRaidDevOffset(image) + MpbDev::Size > Mpb::imageSize(image)) {
        return false;
    }
    const UCHAR* device = image + Mpb::firstRaidDevOffset(image);
    return (mpbGet32(device, MpbDev::Status) & MpbDev::StatusRecoveryMirror) != 0;
}

bool RaidMpbTbl::countsOut(const UCHAR* image, const char* serial) {
    if (serial == nullptr || serial[0] == 0) {
        return false;
    }
    const ULONG disks = Mpb::diskCount(image);
    for (ULONG i = 0; i < disks; ++i) {
        const UCHAR* entry = image + MpbHdr::Size + MpbDisk::Size * i;
        char name[MpbDisk::SerialLength + 1];
        memcpy(name, entry + MpbDisk::Serial, MpbDisk::SerialLength);
        name[MpbDisk::SerialLength] = 0;
        if (strncmp(name, serial, MpbDisk::SerialLength) == 0) {
            const ULONG status = mpbGet32(entry, MpbDisk::Status);
            // A recovery mirror's sleeping side left by design: the other
            // side's copy is no rival of its own, whatever it ran alone.
            if ((status & DiskFlag::Failed) != 0 && !(sleepingRecoverySide(image, status))) {
                return true;
            }
        } else if (placeholderStandsFor(name, serial)) {
            return true;
        }
    }
    return false;
}

LONG RaidMpbTbl::recordIndex(const char* serial) const {
    for (LONG i = 0; i < recordCount; ++i) {
        if (serialEquals(records[i], serial)) {
            return i;
        }
    }
    return -1;
}

ULONG RaidMpbTbl::countedOutMask(const UCHAR* image) const {
    ULONG mask = 0;
    for (LONG i = 0; i < recordCount; ++i) {
        char serial[MpbDisk::SerialLength + 1];
        memcpy(serial, records[i] + MpbRecord::Serial, MpbDisk::SerialLength);
        serial[MpbDisk::SerialLength] = 0;
        if (countsOut(image, serial)) {
            mask |= 1u << i;
        }
    }
    return mask;
}

ULONG RaidMpbTbl::namedMask(const UCHAR* image) const {
    ULONG mask = 0;
    for (LONG i = 0; i < recordCount; ++i) {
        char serial[MpbDisk::SerialLength + 1];
        memcpy(serial, records[i] + MpbRecord::Serial, MpbDisk::SerialLength);
        serial[MpbDisk::SerialLength] = 0;
        if (findEntry(image, serial) != nullptr) {
            mask |= 1u << i;
        }
    }
    return mask;
}

void RaidMpbTbl::setApart(Disk* apart) {
    // What a disk of a format this reader does not know gets: not a member,
    // not a pass-through disk, never written, never taken as a placeholder's
    // drive. Its own metadata and data stay as they are.
    apart->flags |= DiskFlag::ConfigIsUprev | DiskFlag::ConfigOnDisk;
    apart->flags &= ~(DiskFlag::KeptInMetadata | DiskFlag::DoReadConfig);
    apart->updateUsable();
    forgetRecordOf(apart);
}

bool RaidMpbTbl::settleForeignFamily(Disk* disk, const UCHAR* image) {
    const LONG ownIndex = disk != nullptr ? recordIndex(disk->serial) : -1;
    if (ownIndex < 0) {
        return false;
    }
    const ULONG original = mpbGet32(image, MpbHdr::OriginalFamily);
    const bool agrees = original == 0 || original == mpbGet32(image, MpbHdr::Family);
    for (LONG t = 0; t < slotsUsed; ++t) {
        Disk* other = slots[t].disk;
        if (other == nullptr || other == disk || (slots[t].named & (1u << ownIndex)) == 0 ||
            findEntry(image, other->serial) == nullptr || (slots[t].lineageAgrees != 0) == agrees) {
            continue;
        }
        if (!agrees) {
            host::logPrint(2, "RaidMpbTbl::matchMpb: ptl %4x carries a foreign family %08x of the array of ptl %4x, "
                              "disk kept apart\n",
                           diskAddress(disk), mpbGet32(image, MpbHdr::Family), diskAddress(other));
            setApart(disk);
            return true;
        }
        host::logPrint(2, "RaidMpbTbl::matchMpb: ptl %4x carries a foreign family %08x of the array of ptl %4x, "
                          "disk kept apart\n",
                       diskAddress(other), slots[t].family, diskAddress(disk));
        // Every disk that supplied the foreign image goes, and the slot
        // has no image to build from any more.
        for (LONG i = 0; i < recordCount; ++i) {
            if (supplier[i] != nullptr && supplier[i] != disk && suppliedFamily[i] == slots[t].family) {
                setApart(supplier[i]);
            }
        }
        setApart(other);
        slots[t].disk = nullptr;
        slots[t].foreign = 1;
        for (LONG i = 0; i < recordCount; ++i) {
            if (recordSlot(records[i]) == t) {
                setRecordSlot(records[i], -1);
            }
        }
    }
    return false;
}

void RaidMpbTbl::keepApart(Disk* apart, Disk* used) {
    // What a disk of a format this reader does not know gets: not a member,
    // not a pass-through disk, never written, never taken as a placeholder's
    // drive. Its own metadata and data stay as they are.
    apart->flags |= DiskFlag::ConfigIsUprev | DiskFlag::ConfigOnDisk;
    apart->flags &= ~(DiskFlag::KeptInMetadata | DiskFlag::DoReadConfig);
    apart->updateUsable();
    if (conflictCount < static_cast<LONG>(kMpbTblRecords)) {
        conflicts[conflictCount++] = MpbConflict{apart, used};
    }
}

void RaidMpbTbl::noteSupplier(Disk* disk, ULONG family, ULONG checksum) {
    const LONG index = disk != nullptr ? recordIndex(disk->serial) : -1;
    if (index >= 0) {
        supplier[index] = disk;
        suppliedFamily[index] = family;
        suppliedChecksum[index] = checksum;
    }
}

void RaidMpbTbl::clear() {
    memset(slots, 0, sizeof(slots));
    slotsUsed = 0;
    memset(records, 0, sizeof(records));
    recordCount = 0;
    configCursor = 0;
    memset(entryRecords, 0, sizeof(entryRecords));
    entryRecordCount = 0;
    entryStartRecordCount = 0;
    memset(supplier, 0, sizeof(supplier));
    memset(suppliedFamily, 0, sizeof(suppliedFamily));
    memset(suppliedChecksum, 0, sizeof(suppliedChecksum));
    memset(conflicts, 0, sizeof(conflicts));
    conflictCount = 0;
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

    conflictCount = 0;
    LONG slot = findSlot(family);
    if (slot >= 0 && slots[slot].foreign != 0 && disk != nullptr) {
        // A family set apart as foreign in this read: every copy of it goes.
        setApart(disk);
        noteSupplier(disk, family, checksum);
        return -1;
    }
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
            bool loses = (!diskConfigured && otherConfigured) ||
                         (diskConfigured == otherConfigured && s.generation >= generation);
            // Each image counting the other's disk out: neither copy is
            // merely behind, and the one not used must not become a member
            // that a rebuild or a store would write over.
            // A copy that counts its own disk out too was written while that
            // disk sat failed: it agrees that the disk is out and is no rival,
            // whatever its number gained since.
            const LONG ownIndex = disk != nullptr ? recordIndex(disk->serial) : -1;
            const LONG otherIndex = other != nullptr ? recordIndex(other->serial) : -1;
            const bool otherCountsItselfOut = otherIndex >= 0 && (s.countedOut & (1u << otherIndex)) != 0;
            const bool conflicting = disk != nullptr && other != nullptr && disk != other && ownIndex >= 0 &&
                                     (s.countedOut & (1u << ownIndex)) != 0 && countsOut(image, other->serial) &&
                                     !otherCountsItselfOut && !countsOut(image, disk->serial);
            if (conflicting) {
                // A copy a running array serves (its disk is a member now) is
                // never set aside for one that arrived since: the host has
                // been reading it.
                const bool diskServes = (disk->flags & DiskFlag::Configured) != 0;
                const bool otherServes = (other->flags & DiskFlag::Configured) != 0;
                if (diskServes != otherServes) {
                    loses = otherServes;
                }
            }
            if (loses) {
                host::logPrint(4, "Ignoring ptl %4x config; tid %4x is newer/preferred\n", diskAddress(disk),
                               diskAddress(other));
                if (conflicting) {
                    keepApart(disk, other);
                    forgetRecordOf(disk);
                    noteSupplier(disk, family, checksum);
                    return slot;
                }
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
            if (conflicting) {
                // Every disk that carried the image set aside is kept apart.
                for (LONG i = 0; i < recordCount; ++i) {
                    if (supplier[i] != nullptr && supplier[i] != disk && suppliedFamily[i] == family &&
                        suppliedChecksum[i] == s.checksum) {
                        keepApart(supplier[i], disk);
                    }
                }
            } else if (other != nullptr && otherRecord != nullptr) {
                other->flags |= recordStatus(otherRecord) & kInheritedFailedBits;
            }
            s.disk = disk;
            s.checksum = checksum;
            s.family = family;
            s.generation = generation;
        }
    } else {
        if (settleForeignFamily(disk, image)) {
            return -1;
        }
        // Six families at once is the most a read can hold; the image of a
        // seventh is left out of this read rather than written past the table.
        if (slotsUsed >= static_cast<LONG>(kMpbTblSlots)) {
            host::logPrint(3, "RaidMpbTbl::matchMpb: configuration table full, MPB of family %08x on ptl %4x ignored\n",
                           family, diskAddress(disk));
            return -1;
        }
        slot = slotsUsed++;
        slots[slot] = MpbCfgSlot{disk, checksum, family, generation, 0, 0, 0, 0};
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
    // The image is the slot's now; its records are all there.
    slots[slot].countedOut = countedOutMask(image);
    slots[slot].named = namedMask(image);
    const ULONG original = mpbGet32(image, MpbHdr::OriginalFamily);
    slots[slot].lineageAgrees = static_cast<UCHAR>(original == 0 || original == family ? 1 : 0);
    noteSupplier(disk, family, checksum);
    for (LONG i = 0; i < conflictCount; ++i) {
        forgetRecordOf(conflicts[i].apart);
    }
    return slot;
}

void RaidMpbTbl::forgetRecordOf(const Disk* apart) {
    // Its record names no configuration and no membership: nothing of the
    // read counts the disk as the used image's member.
    UCHAR* record = findDisk(apart->serial);
    if (record != nullptr) {
        setRecordStatus(record, recordStatus(record) & ~DiskFlag::KeptInMetadata);
        setRecordSlot(record, -1);
    }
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
