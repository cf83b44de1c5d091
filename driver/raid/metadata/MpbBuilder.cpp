/*
 * Lays out metadata images byte by byte in a caller's buffer and holds no state of its own; what
 * lasts lives in that buffer and in the caller's MpbLineage. An array build first measures and
 * checks its records, and only then writes header, disk entries, device entries, kept entries and
 * bad-block log, each writer returning the offset where the next begins. While the devices are
 * laid out their attribute bits are gathered, and these then decide the version. Lineage and
 * checksum come last, over the finished bytes. The measuring functions and the writers walk the
 * same structure separately, so a layout change has to be made in both.
 */
#include "raid/metadata/MpbBuilder.h"

#include <string.h>

#include "raid/metadata/MpbParser.h"

namespace {

constexpr ULONG kErrorLogSize = 4600;
constexpr ULONG kErrorLogPosition = 2;
// 2^32 sectors, the first count that no longer fits the low 32-bit half of a split size or
// capacity field.
constexpr ULONG64 kLargeSectors = 0x100000000ULL;

// Must count exactly what writeVolPart writes for the same secondMap; a difference would put the
// computed image size out of step with the offsets really reached.
ULONG volLength(const MpbVolRecord& vol, bool secondMap) {
    ULONG length = MpbVol::Size + mpbMapLength(vol.maps[0].memberCount);
    if (secondMap) {
        length += mpbMapLength(vol.maps[1].memberCount);
    }
    return length;
}

// The rules a reader applies to every map (MpbParser): an image the builder
// writes must be one the next start can read, or the array is lost with it.
bool mapFits(const MpbMapRecord& map, ULONG diskCount, bool subVolume, ULONG subVolumes) {
    ULONG strip = map.stripSectors;
    bool levelKnown = map.level == 0 || map.level == 1 || map.level == 3 || map.level == 5 || map.level == 10 ||
                      map.level == 30 || map.level == 50;
    // The member bound also protects the loop below from reading past members[]. Strips must be
    // powers of two: 128 & 127 is 0 and passes, 96 & 95 is 64 and fails. Zero would pass that test
    // as well, so only the kMinStrip bound can stop it.
    if (map.memberCount > kMpbMaxMapMembers || !levelKnown || strip < MpbParser::kMinStrip ||
        strip > MpbParser::kMaxStrip || (strip & (strip - 1)) != 0 || map.domains < 1) {
        return false;
    }
    // From level 10 up a map spans sub-volumes, so its member count is held against the sub-volume
    // count and its table is not checked as disk indexes. Such a map may only sit in the device's
    // own volume, which keeps the nesting one level deep.
    if (map.level >= 10) {
        return !subVolume && map.memberCount <= subVolumes;
    }
    for (ULONG i = 0; i < map.memberCount; ++i) {
        // The low 16 bits are the disk-entry index and the rebuild flag sits above them:
        // 0x01000002 means disk 2, rebuilding, and needs at least three disk entries.
        if ((map.members[i] & 0xFFFF) >= diskCount) {
            return false;
        }
    }
    return true;
}

// maps[1] is judged only when it will be written, so leftovers in an unused second map do not
// refuse the record.
bool volFits(const MpbVolRecord& vol, bool secondMap, ULONG diskCount, bool subVolume, ULONG subVolumes) {
    return mapFits(vol.maps[0], diskCount, subVolume, subVolumes) &&
           (!secondMap || mapFits(vol.maps[1], diskCount, subVolume, subVolumes));
}

// Length of a raid-device entry, or 0 when the format cannot carry it.
ULONG raidDevLength(const MpbRaidDevRecord& dev, ULONG diskCount) {
    bool devMigrating = dev.vol.migrationState != 0;
    // The sub-volume bound has to be tested before the loop below indexes subVolumes.
    if (dev.subVolumeCount > kMpbMaxSubVolumes ||
        !volFits(dev.vol, devMigrating, diskCount, false, dev.subVolumeCount)) {
        return 0;
    }
    ULONG length = MpbDev::Size + volLength(dev.vol, devMigrating);
    for (ULONG s = 0; s < dev.subVolumeCount; ++s) {
        // A migrating device gives every sub-volume a second map, even one that is not migrating
        // itself. writeRaidDev applies the same condition, and the two must stay equal.
        bool second = devMigrating || dev.subVolumes[s].migrationState != 0;
        if (!volFits(dev.subVolumes[s], second, diskCount, true, 0)) {
            return 0;
        }
        length += volLength(dev.subVolumes[s], second);
    }
    return length;
}

// Summed in 64 bits so that many long ranges cannot wrap before the cap is applied. Because of the
// cap, an overlong log does not make the array too large to store; it is shortened, and the build
// reports that through bbmTrimmed.
ULONG64 bbmEntriesFor(const MpbArrayRecord& array) {
    ULONG64 entries = 0;
    for (ULONG r = 0; r < array.bbmRangeCount; ++r) {
        entries += BbmLogFormat::rangeEntries(array.bbmRanges[r].first, array.bbmRanges[r].last);
    }
    return entries < kBbmLogMaxEntries ? entries : kBbmLogMaxEntries;
}

}  // namespace

void MpbBuilder::initMpbHeader(UCHAR* image) {
    memcpy(image + MpbHdr::Signature, kMpbSignature, MpbHdr::SignatureLength);
    // Starts from the lowest version because buildArrayImage only ever raises it; without this
    // reset the version of an earlier, more demanding configuration would stick in the buffer.
    memcpy(image + MpbHdr::Version, MpbVersion::v1_0_00, MpbHdr::VersionLength);
    mpbPut8(image, MpbHdr::DiskCount, 0);
    mpbPut8(image, MpbHdr::RaidDevCount, 0);
    mpbPut8(image, MpbHdr::ErrorLogPosition, 0);
    mpbPut32(image, MpbHdr::ErrorLogSize, 0);
    mpbPut32(image, MpbHdr::BbmLogSize, 0);
    mpbPut16(image, MpbHdr::CarriedWord, 0);
    mpbPut32(image, MpbHdr::Attributes, MpbAttr::Always);
    memset(image + MpbHdr::Filler, 0, MpbHdr::FillerLength);
}

// Call this after every other byte is in place, since the checksum covers the result. An existing
// lineage takes one pass: generation 7 becomes 8. With family and original family both 0, a first
// checksum of 0x1000 and tick 5, the family and original family become 0x1005, the generation 0
// and the power cycle count 1, and the checksum is computed again.
void MpbBuilder::finalizeMpb(UCHAR* image, MpbLineage* lineage, ULONG tick) {
    lineage->generation += 1;
    mpbPut32(image, MpbHdr::Family, lineage->family);
    mpbPut32(image, MpbHdr::OriginalFamily, lineage->originalFamily);
    mpbPut32(image, MpbHdr::Generation, lineage->generation);
    mpbPut32(image, MpbHdr::PowerCycleCount, lineage->powerCycleCount);
    mpbPut16(image, MpbHdr::CarriedWord, lineage->carriedWord);
    ULONG checksum = Mpb::updateChecksum(image);
    bool newLineage = lineage->family == 0;
    if (newLineage) {
        lineage->powerCycleCount = 1;
        lineage->generation = 0;
        mpbPut32(image, MpbHdr::Generation, 0);
        mpbPut32(image, MpbHdr::PowerCycleCount, 1);
        // The first checksum depends on the image's contents and the tick on the moment, so
        // together they tell apart lineages begun on similar configurations. The sum may wrap,
        // which is how zero can arise.
        ULONG family = checksum + tick;
        // Zero means "no lineage yet" to every reader and to the next store:
        // a family of zero would start a new lineage at every store.
        if (family == 0) {
            family = 1;
        }
        mpbPut32(image, MpbHdr::Family, family);
    }
    bool newOriginal = lineage->originalFamily == 0;
    // Tested apart from the family: a new family under a known original keeps that original, while
    // a known family without one becomes its own original.
    if (newOriginal) {
        mpbPut32(image, MpbHdr::OriginalFamily, mpbGet32(image, MpbHdr::Family));
    }
    if (newLineage || newOriginal) {
        lineage->family = mpbGet32(image, MpbHdr::Family);
        lineage->originalFamily = mpbGet32(image, MpbHdr::OriginalFamily);
        // The family fields changed after the first checksum was taken, so that one no longer
        // matches the image.
        Mpb::updateChecksum(image);
    }
}

ULONG MpbBuilder::imageSizeFor(const MpbArrayRecord& array) {
    // Both counts are stored in single header bytes, and built and kept entries share one of them.
    if (array.diskCount > 0xFF || array.raidDevCount + array.keptCount > 0xFF) {
        return 0;
    }
    ULONG size = MpbHdr::Size + MpbDisk::Size * array.diskCount;
    for (ULONG r = 0; r < array.raidDevCount; ++r) {
        ULONG length = raidDevLength(array.raidDevs[r], array.diskCount);
        if (length == 0) {
            return 0;
        }
        size += length;
    }
    // Kept entries are counted by their bytes alone; their maps are not put through the checks
    // that built records get.
    size += array.keptBytes;
    return size + BbmLogArea::areaSize(ULONG(bbmEntriesFor(array)));
}

ULONG MpbBuilder::writeDiskEntry(UCHAR* image, ULONG offset, const MpbDiskRecord& disk) {
    UCHAR* e = image + offset;
    memcpy(e + MpbDisk::Serial, disk.serial, MpbDisk::SerialLength);
    // 64-bit values are split into two words that need not be adjacent: a capacity of 0x100000010
    // is stored as 0x10 here and 1 in CapacityHigh.
    mpbPut32(e, MpbDisk::CapacityLow, ULONG(disk.capacity));
    mpbPut32(e, MpbDisk::ScsiAddress, disk.scsiAddress & 0xFFFFFF);
    mpbPut32(e, MpbDisk::Status, disk.flags);
    mpbPut32(e, MpbDisk::CapacityHigh, ULONG(disk.capacity >> 32));
    // The buffer may still hold an earlier image, so the rest of the entry is cleared rather than
    // left with old bytes.
    memset(e + MpbDisk::Zero36, 0, MpbDisk::Size - MpbDisk::Zero36);
    return offset + MpbDisk::Size;
}

ULONG MpbBuilder::writeMap(UCHAR* image, ULONG offset, const MpbMapRecord& map) {
    UCHAR* m = image + offset;
    mpbPut32(m, MpbMap::FirstLbaLow, ULONG(map.firstLba));
    mpbPut32(m, MpbMap::SectorsPerMemberLow, ULONG(map.sectorsPerMember));
    mpbPut32(m, MpbMap::DataStripesLow, ULONG(map.dataStripes));
    mpbPut16(m, MpbMap::StripSectors, map.stripSectors);
    mpbPut8(m, MpbMap::State, map.state);
    mpbPut8(m, MpbMap::Level, map.level);
    mpbPut8(m, MpbMap::MemberCount, map.memberCount);
    mpbPut8(m, MpbMap::Domains, map.domains);
    mpbPut8(m, MpbMap::FailedMember, map.failedMember);
    mpbPut8(m, MpbMap::FlagByte, map.flagByte);
    mpbPut32(m, MpbMap::FirstLbaHigh, ULONG(map.firstLba >> 32));
    mpbPut32(m, MpbMap::SectorsPerMemberHigh, ULONG(map.sectorsPerMember >> 32));
    mpbPut32(m, MpbMap::DataStripesHigh, ULONG(map.dataStripes >> 32));
    memset(m + MpbMap::Zero32, 0, MpbMap::Size - MpbMap::Zero32);
    // A spanning map's members are the sub-volume records; its table space
    // stays as the buffer holds it.
    if (map.level < 10) {
        for (ULONG i = 0; i < map.memberCount; ++i) {
            mpbPut32(m, MpbMap::Size + 4 * i, map.members[i]);
        }
    }
    // The table space is skipped at its full length for a spanning map too, as volLength counts
    // it.
    return offset + mpbMapLength(map.memberCount);
}

// Besides its own bytes this adjusts the status word of the device entry at deviceOffset, so
// writeRaidDev must have stored that word first.
ULONG MpbBuilder::writeVolPart(UCHAR* image, ULONG offset, ULONG deviceOffset, const MpbVolRecord& vol,
                               bool secondMap, bool recoveryMirror) {
    UCHAR* v = image + offset;
    ULONG status = mpbGet32(image, deviceOffset + MpbDev::Status);
    mpbPut32(v, MpbVol::MigrationUnitLow, ULONG(vol.migrationUnit));
    mpbPut32(v, MpbVol::CheckpointId, vol.checkpointId);
    mpbPut8(v, MpbVol::MigrationState, vol.migrationState);
    if (vol.migrationType == MpbMigrType::VerifyAndFix) {
        mpbPut8(v, MpbVol::MigrationType, MpbMigrType::Verify);
        status |= MpbDev::StatusVerifyRepairs;
    } else {
        mpbPut8(v, MpbVol::MigrationType, vol.migrationType);
        // The status copied from the record may still carry the bit from an earlier repairing
        // verify, so it is taken out explicitly.
        status &= ~MpbDev::StatusVerifyRepairs;
    }
    mpbPut8(v, MpbVol::Dirty, vol.dirty);
    mpbPut8(v, MpbVol::MirrorState, vol.mirrorState);
    mpbPut16(v, MpbVol::VerifyErrors, vol.verifyErrors);
    mpbPut16(v, MpbVol::BadBlocks, vol.badBlocks);
    mpbPut32(v, MpbVol::MigrationUnitHigh, ULONG(vol.migrationUnit >> 32));
    memset(v + MpbVol::Zero20, 0, MpbVol::Size - MpbVol::Zero20);
    ULONG mapOffset = offset + MpbVol::Size;
    ULONG next = writeMap(image, mapOffset, vol.maps[0]);
    if (secondMap) {
        next = writeMap(image, next, vol.maps[1]);
    } else if (vol.maps[0].level == 1 && vol.maps[0].state == MpbMap::StateUninitialized) {
        // The on-disk state byte has no "uninitialised mirror"; the status bit
        // carries it and the reader turns it back into the state.
        mpbPut8(image, mapOffset + MpbMap::State, MpbMap::StateNormal);
        status |= MpbDev::StatusUninitMirror;
    } else if (!recoveryMirror) {
        // A mirror that is no longer uninitialised loses the bit here. For a recovery mirror the
        // bit is left as the record's status gave it.
        status &= ~MpbDev::StatusUninitMirror;
    }
    mpbPut32(image, deviceOffset + MpbDev::Status, status);
    return next;
}

ULONG MpbBuilder::writeRaidDev(UCHAR* image, ULONG offset, const MpbRaidDevRecord& dev, bool* cacheModeChanged) {
    UCHAR* d = image + offset;
    memcpy(d + MpbDev::Name, dev.name, MpbDev::NameLength);
    mpbPut32(d, MpbDev::SizeLow, ULONG(dev.size));
    mpbPut32(d, MpbDev::SizeHigh, ULONG(dev.size >> 32));
    // The masked bits belong to the running volume only and must not reach the disk.
    mpbPut32(d, MpbDev::Status, dev.status & ~MpbDev::StatusNotPersisted);
    mpbPut32(d, MpbDev::LbaOffset, dev.lbaOffset);
    mpbPut8(d, MpbDev::IoThrottle, dev.ioThrottle);
    mpbPut8(d, MpbDev::SubVolumeCount, dev.subVolumeCount);
    mpbPut8(d, MpbDev::TargetId, dev.targetId);
    mpbPut8(d, MpbDev::MirrorMaster, dev.mirrorMaster);
    mpbPut8(d, MpbDev::PolicyLow, dev.policyLow);
    mpbPut8(d, MpbDev::PolicyHigh, dev.policyHigh);
    mpbPut8(d, MpbDev::MirrorState, dev.mirrorState);
    mpbPut8(d, MpbDev::MirrorSubState, dev.mirrorSubState);
    mpbPut16(d, MpbDev::VolumeId, dev.volumeId);
    if (dev.cacheMode <= 3 || (dev.cacheMode >= 5 && dev.cacheMode <= 9)) {
        // Compares with the byte the buffer already holds at this place, so the entry must not be
        // cleared beforehand. The flag is only set here, never reset: one changed volume is enough
        // to report the whole build.
        if (mpbGet8(d, MpbDev::CacheMode) != dev.cacheMode) {
            *cacheModeChanged = true;
        }
        mpbPut8(d, MpbDev::CacheMode, dev.cacheMode);
    }
    ULONG flags = mpbGet8(d, MpbDev::FlagByte);
    // Only bit 0 and, for a policy in range, bits 1 and 2 are replaced; the other bits stay as the
    // buffer holds them.
    flags = (flags & ~1u) | (dev.flagByte != 0 ? 1u : 0u);
    if (dev.cachePolicy <= 3) {
        // The policy is stored as its negative modulo 4: 0 gives 0, 1 gives 3 (bits 0x6), 2 gives
        // 2 (0x4) and 3 gives 1 (0x2). Applying the same formula again restores the value.
        flags = (flags & ~0x6u) | ((((4 - dev.cachePolicy) & 3) << 1));
    }
    mpbPut8(d, MpbDev::FlagByte, flags);
    mpbPut32(d, MpbDev::BoundFamily, dev.boundFamily);
    mpbPut16(d, MpbDev::BoundVolumeId, dev.boundVolumeId);
    memset(d + MpbDev::Zero50, 0, MpbDev::Size - MpbDev::Zero50);

    bool recoveryMirror = (dev.status & MpbDev::StatusRecoveryMirror) != 0;
    bool devMigrating = dev.vol.migrationState != 0;
    ULONG next = writeVolPart(image, offset + MpbDev::Size, offset, dev.vol, devMigrating, recoveryMirror);
    for (ULONG s = 0; s < dev.subVolumeCount; ++s) {
        const MpbVolRecord& sub = dev.subVolumes[s];
        // Sub-volume parts follow the device's own part without gaps and pass the same device
        // offset, because they have no status word of their own.
        next = writeVolPart(image, next, offset, sub, devMigrating || sub.migrationState != 0, recoveryMirror);
    }
    return next;
}

// The older versions are open only to an array whose attributes are exactly Always; any further
// bit leads to 1.3.00 or 1.4.01. Level bits are added only on that newer path, so they never
// influence the choice themselves.
const char* MpbBuilder::chooseVersion(ULONG attributes, ULONG volumeCount, ULONG legacyOverride, ULONG lastMembers,
                                      ULONG lastLevel, bool lastRecoveryMirror, ULONG levelBits,
                                      ULONG* finalAttributes) {
    if (attributes == MpbAttr::Always && (volumeCount <= 1 || legacyOverride != 0)) {
        *finalAttributes = attributes;
        // The first match wins, so the order matters: level 5 on five members gets 1.2.04, on
        // three members 1.2.02, and level 0 on three members 1.2.01.
        if (lastMembers >= 5) {
            return MpbVersion::v1_2_04;
        }
        if (lastRecoveryMirror) {
            return MpbVersion::v1_2_06;
        }
        if (lastLevel == 5) {
            return MpbVersion::v1_2_02;
        }
        if (lastMembers >= 3) {
            return MpbVersion::v1_2_01;
        }
        // Reached with several volumes only when legacyOverride is non-zero, since the outer
        // condition otherwise admits at most one.
        if (volumeCount > 1) {
            return MpbVersion::v1_2_00;
        }
        if (lastLevel == 1) {
            return MpbVersion::v1_1_00;
        }
        return MpbVersion::v1_0_00;
    }
    *finalAttributes = attributes | levelBits;
    return (attributes & MpbAttr::Extended01) != 0 ? MpbVersion::v1_4_01 : MpbVersion::v1_3_00;
}

MpbBuildResult MpbBuilder::buildArrayImage(UCHAR* image, ULONG capacity, const MpbArrayRecord& array,
                                           MpbLineage* lineage, ULONG tick) {
    MpbBuildResult result = {MpbBuildStatus::Ok, 0, 0, 0, false, false};
    ULONG size = imageSizeFor(array);
    if (size == 0) {
        result.status = MpbBuildStatus::BadRecord;
        return result;
    }
    // Checked before the first byte is written: a truncated image on the
    // members would be worse than the old one.
    ULONG writeLength = (size + kSectorSize - 1) / kSectorSize * kSectorSize;
    // Whole sectors are written, so a partial sector at the end of the buffer does not count. With
    // 512-byte sectors an image of 1100 bytes needs 1536, and a buffer of 1400 offers only 1024.
    if (writeLength > capacity / kSectorSize * kSectorSize) {
        result.status = MpbBuildStatus::TooLarge;
        result.imageSize = size;
        return result;
    }

    // Has to be read before initMpbHeader overwrites the attributes. It makes the bit sticky: once
    // the image in the buffer had it, later builds keep it.
    bool hadExtended = (mpbGet32(image, MpbHdr::Attributes) & MpbAttr::Extended01) != 0;
    initMpbHeader(image);

    ULONG offset = MpbHdr::Size;
    bool largeDisk = false;
    for (ULONG i = 0; i < array.diskCount; ++i) {
        offset = writeDiskEntry(image, offset, array.disks[i]);
        // A large disk that is not detected does not count, though its entry is still written.
        if ((array.disks[i].flags & MpbDiskFlag::Detected) != 0 && array.disks[i].capacity >= kLargeSectors) {
            largeDisk = true;
        }
    }
    mpbPut8(image, MpbHdr::DiskCount, array.diskCount);
    mpbPut32(image, MpbHdr::PowerCycleCount, lineage->powerCycleCount);

    ULONG attributes = MpbAttr::Always | (hadExtended ? MpbAttr::Extended01 : 0);
    ULONG levelBits = 0;
    ULONG lastMembers = 0;
    ULONG lastLevel = 0;
    bool lastRecoveryMirror = false;
    // What one volume adds to the header, from its first map.
    auto contribute = [&](ULONG level, ULONG members, ULONG strip, ULONG status, ULONG cacheMode, ULONG64 size) {
        bool recoveryMirror = (status & MpbDev::StatusRecoveryMirror) != 0;
        if (level == 0) {
            levelBits |= MpbAttr::Raid0;
        }
        if (level == 1 && members < 4 && !recoveryMirror) {
            levelBits |= MpbAttr::Raid1;
        }
        // A level-1 map with four or more members is announced as RAID 10, with two or three as
        // RAID 1.
        if ((level == 1 && members > 3) || level == 10) {
            levelBits |= MpbAttr::Raid10;
        }
        if (level == 5) {
            levelBits |= MpbAttr::Raid5;
        }
        if (recoveryMirror) {
            levelBits |= MpbAttr::RecoveryMirror;
        }
        if (strip > 256) {
            attributes |= MpbAttr::LargeStrip;
        }
        if ((status & MpbDev::StatusExtended) != 0 || (cacheMode != 0 && array.engineHasExtendedVolume)) {
            attributes |= MpbAttr::Extended01;
        }
        if (cacheMode != 0 || (status & MpbDev::StatusNvCacheVolume) != 0) {
            attributes |= MpbAttr::Cached;
        }
        if (size >= kLargeSectors) {
            attributes |= MpbAttr::LargeVolume;
        }
        // Overwritten by each volume, so the version choice sees the last one laid out; kept
        // entries come after the built ones.
        lastMembers = members;
        lastLevel = level;
        lastRecoveryMirror = recoveryMirror;
    };
    for (ULONG r = 0; r < array.raidDevCount; ++r) {
        const MpbRaidDevRecord& dev = array.raidDevs[r];
        const MpbMapRecord& first = dev.vol.maps[0];
        contribute(first.level, first.memberCount, first.stripSectors, dev.status, dev.cacheMode, dev.size);
        offset = writeRaidDev(image, offset, dev, &result.cacheModeChanged);
    }
    if (array.keptBytes != 0) {
        memcpy(image + offset, array.keptEntries, array.keptBytes);
        const UCHAR* kept = image + offset;
        for (ULONG k = 0; k < array.keptCount; ++k) {
            // Kept entries are raw bytes, so the first map is found by its place behind the device
            // and volume headers. Reading it lets volumes that were not built count towards
            // attributes and version as well.
            const UCHAR* first = kept + MpbDev::Size + MpbVol::Size;
            contribute(mpbGet8(first, MpbMap::Level), mpbGet8(first, MpbMap::MemberCount),
                       mpbGet16(first, MpbMap::StripSectors), mpbGet32(kept, MpbDev::Status),
                       mpbGet8(kept, MpbDev::CacheMode), mpbGet64(kept, MpbDev::SizeLow, MpbDev::SizeHigh));
            // Entries vary in length, so the walk relies on keptCount matching the entries
            // actually held in keptBytes.
            kept = nextMpbRaidDev(kept);
        }
        offset += array.keptBytes;
    }
    mpbPut8(image, MpbHdr::RaidDevCount, array.raidDevCount + array.keptCount);
    ULONG entriesEnd = offset;

    ULONG bbmEntries = BbmLogFormat::write(image + entriesEnd, array.bbmRanges, array.bbmRangeCount,
                                           &result.bbmTrimmed);
    ULONG bbmSize = BbmLogArea::areaSize(bbmEntries);
    mpbPut32(image, MpbHdr::BbmLogSize, bbmSize);
    if (bbmSize != 0) {
        attributes |= MpbAttr::BbmLog;
    }
    // Disk size alone does not set the attribute; an image without volumes stays free of it.
    if (array.raidDevCount + array.keptCount > 0 && largeDisk) {
        attributes |= MpbAttr::LargeDisk;
    }

    // All attributes must be gathered by this point: a single late bit, such as BbmLog, would have
    // ruled out the older versions.
    ULONG finalAttributes = attributes;
    const char* version = chooseVersion(attributes, array.raidDevCount + array.keptCount, array.legacyOverride, lastMembers, lastLevel,
                                        lastRecoveryMirror, levelBits, &finalAttributes);
    mpbPut32(image, MpbHdr::Attributes, finalAttributes);
    if (Mpb::compareVersion(image + MpbHdr::Version, version) < 0) {
        memcpy(image + MpbHdr::Version, version, MpbHdr::VersionLength);
    }

    mpbPut32(image, MpbHdr::ImageSize, entriesEnd + bbmSize);
    // The error log is announced only when there are volumes, and its size is not part of
    // ImageSize.
    if (array.raidDevCount + array.keptCount != 0) {
        mpbPut8(image, MpbHdr::ErrorLogPosition, kErrorLogPosition);
        mpbPut32(image, MpbHdr::ErrorLogSize, kErrorLogSize);
    }
    finalizeMpb(image, lineage, tick);

    result.imageSize = entriesEnd + bbmSize;
    // This length was computed before writing; if imageSizeFor counted less than the writers lay
    // out, the end of the image would not be written to the disks.
    result.writeLength = writeLength;
    result.bbmEntries = bbmEntries;
    return result;
}

// Takes no capacity, so the caller must supply at least kMpbDiskBufferSize bytes. Without volumes
// the version stays at 1.0.00 and no error log is announced.
MpbBuildResult MpbBuilder::buildDiskImage(UCHAR* image, const MpbDiskRecord& disk, MpbLineage* lineage, ULONG tick) {
    MpbBuildResult result = {MpbBuildStatus::Ok, 0, 0, 0, false, false};
    initMpbHeader(image);
    writeDiskEntry(image, MpbHdr::Size, disk);
    mpbPut8(image, MpbHdr::DiskCount, 1);
    mpbPut32(image, MpbHdr::ImageSize, MpbHdr::Size + MpbDisk::Size);
    finalizeMpb(image, lineage, tick);
    result.imageSize = MpbHdr::Size + MpbDisk::Size;
    result.writeLength = kMpbDiskBufferSize;
    return result;
}

MpbDiskStore MpbBuilder::diskStoreAction(ULONG* flags) {
    constexpr ULONG kOwnImage = MpbDiskFlag::Spare | MpbDiskFlag::Failed | MpbDiskFlag::Claimed | MpbDiskFlag::Offline |
                                MpbDiskFlag::WriteCacheDisabled;
    constexpr ULONG kKeepAsIs = MpbDiskFlag::Claimed | MpbDiskFlag::Formatting | MpbDiskFlag::ConfigIsUprev |
                                MpbDiskFlag::PoweredOff | MpbDiskFlag::ClaimRefused;
    // Tested first, so a spare or failed disk gets its image even when it would also qualify for
    // erasing. Flags 0x11 (detected spare) become 0x111, and a repeated call answers Write again.
    if ((*flags & kOwnImage) != 0) {
        *flags = (*flags | MpbDiskFlag::ConfigOnDisk) & ~(MpbDiskFlag::ReadConfigNeeded | MpbDiskFlag::Configured);
        return MpbDiskStore::Write;
    }
    // Erasing needs both bits: the disk is present and is known to carry metadata. Any kKeepAsIs
    // bit leaves its metadata alone.
    if ((*flags & (MpbDiskFlag::ConfigOnDisk | MpbDiskFlag::Detected)) == (MpbDiskFlag::ConfigOnDisk | MpbDiskFlag::Detected) &&
        (*flags & kKeepAsIs) == 0) {
        *flags &= ~(MpbDiskFlag::Spare | MpbDiskFlag::Configured | MpbDiskFlag::ConfigOnDisk);
        // With ConfigOnDisk cleared the erase is asked for once: 0x112 becomes 0x10, and the next
        // call answers Nothing.
        return MpbDiskStore::Erase;
    }
    return MpbDiskStore::Nothing;
}
