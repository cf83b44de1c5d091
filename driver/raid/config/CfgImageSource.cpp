/*
 * Gives the metadata writer one array's present state and takes the result of a store back into
 * the model. fillRecords flattens the array's configuration and the engine's running volumes into
 * plain records, from which MpbBuilder makes the image; imageSize and build both start with it.
 * The records and the kept entries lie in static buffers shared by all arrays, so what one fill
 * leaves there holds until the next. storeCompleted reads the written image back into the volumes.
 * The other methods hand out members and leaving disks, serve the error logs and tell the periodic
 * tick what needs storing.
 */
#include "raid/config/CfgImageSource.h"

#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/CfgRaidMap.h"
#include "raid/config/CfgRaidVol.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTree.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/Raid1Map.h"
#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/DiskMpbMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

// The records of one array, as the builder takes them. One build runs at a
// time (engine worker), so one set serves every array.
struct CfgImageRecords {
    // Filled in member order without gaps, so a position in this table is the number by which maps
    // and bad-block ranges name a disk.
    MpbDiskRecord disks[kCfgArrayMaxMembers];
    MpbRaidDevRecord raidDevs[kMpbRaidDevEntries];
    BbmLogRange bbm[kBbmLogMaxEntries];
    MpbArrayRecord array;
};

namespace {

// Its array record points into its own three tables, so the builder has to be done with it before
// another array is filled in.
CfgImageRecords gRecords;
// The kept entries of the array being built, their member tables in the
// image's disk order.
UCHAR gKept[kMpbBound];

constexpr ULONG kUserEventCacheMode = 0x8000;

// The disk-entry index of a member: its position in the array's member order.
bool entryIndex(const CfgArray* array, const CfgDisk* disk, ULONG* index) {
    // The search ends at the first empty place, just as the disk loop of fillRecords does. An
    // index found here therefore has a disk record in the image.
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        if (array->members[i] == nullptr) {
            break;
        }
        if (array->members[i] == disk) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Writes one layout into an image record. It fails, and with it the whole fill, when the map has
// more members than a record can hold, when a member has no disk, or when that disk is not in the
// array's member list.
bool fillMap(const CfgArray* array, const CfgRaidMap& map, MpbMapRecord* out) {
    *out = MpbMapRecord{};
    out->firstLba = map.startLba;
    out->sectorsPerMember = map.blocksPerMember;
    out->dataStripes = map.stripeCount;
    out->stripSectors = static_cast<USHORT>(map.stripSectors);
    out->state = map.state;
    out->level = map.level;
    out->memberCount = map.memberCount;
    out->domains = map.domains;
    // The slot is stored in one byte: slot 2 is written as 2, while a negative slot or one above
    // 0xFE becomes the marker for no failed member.
    out->failedMember = map.failedSlot < 0 || map.failedSlot > 0xFE ? MpbMap::NoFailedMember
                                                                      : static_cast<UCHAR>(map.failedSlot);
    out->flagByte = map.sourceData;
    // Has to come before the member loop, which writes one element of the record's fixed member
    // table for each member.
    if (map.memberCount > kMpbMaxMapMembers) {
        return false;
    }
    if (map.nested()) {
        return true;  // the member table of a nested map is its spans, not written
    }
    for (ULONG i = 0; i < map.memberCount; ++i) {
        ULONG index = 0;
        if (map.members[i].disk == nullptr || !entryIndex(array, map.members[i].disk, &index)) {
            return false;
        }
        // The low bits carry the disk index and bit 24 the member's rebuild mark: disk entry 3
        // under rebuild is stored as 0x01000003, otherwise as 3.
        out->members[i] = index | (map.memberRebuild[i] != 0 ? 1u << 24 : 0u);
    }
    return true;
}

// The second map is written just for a volume record that is itself migrating. Spans of a
// migrating volume may need it as well, and fillRecords adds it for them.
bool fillVol(const CfgArray* array, const CfgRaidVol& vol, MpbVolRecord* out) {
    *out = MpbVolRecord{};
    out->migrationUnit = vol.migrationUnit;
    out->checkpointId = vol.checkpointSlot;
    out->migrationState = vol.migrationState;
    out->migrationType = vol.migrationType;
    out->dirty = vol.dirty;
    // 0xFF says that no recovery mirror is set, so that mirror number 0 stays distinguishable from
    // none.
    out->mirrorState = vol.recoveryMirrorSet != 0 ? static_cast<UCHAR>(vol.recoveryMirror) : 0xFF;
    out->verifyErrors = vol.verifyErrors;
    out->badBlocks = vol.badBlocks;
    if (!fillMap(array, vol.maps[0], &out->maps[0])) {
        return false;
    }
    return vol.migrationState == 0 || fillMap(array, vol.maps[1], &out->maps[1]);
}

// The clean/dirty byte a volume is stored with: the model's value until the
// volume was asked to become operational, then what its writes say.
UCHAR runtimeDirty(RaidDev* raidDev, UCHAR modelValue) {
    // Asking for the byte can also change the volume: dirtyStatus is set here while the model's
    // value rules and when the volume goes clean. A change from clean to dirty is just returned;
    // dirtyStatus follows in storeCompleted, once the image carrying it is stored.
    RaidVol* volume = raidDev->volume;
    if (volume == nullptr || raidDev->operationalRequested == 0) {
        if (volume != nullptr) {
            volume->dirtyStatus = modelValue;
        }
        return modelValue;
    }
    // A mirror whose copies may differ is not clean however idle it is:
    // the mark brings the next start back to reading one copy.
    if (raidDev->markingDirty == 0 && raidDev->writesUnreplied == 0 && !Raid1Map::resyncDueOn(volume)) {
        volume->dirtyStatus = RaidVolDirty::Clean;
        return RaidVolDirty::Clean;
    }
    if (volume->dirtyStatus == RaidVolDirty::Clean) {
        // Being marked dirty: with a journal that can name the rows in
        // flight, a restart repairs just those.
        return volume->dsRecordValid() ? RaidVolDirty::DirtyWithRecord : RaidVolDirty::Dirty;
    }
    // A volume that is already dirty keeps its kind. The journal is looked at on the step from
    // clean to dirty, not again on later stores.
    return volume->dirtyStatus == RaidVolDirty::DirtyWithRecord ? RaidVolDirty::DirtyWithRecord
                                                                : RaidVolDirty::Dirty;
}

// The member's known bad ranges in ascending order (the tree is sorted by
// start); false when the table is full.
bool collectBadRanges(const IntervalTree* tree, const IntervalTreeNode* node, ULONG member, BbmLogRange* out,
                      ULONG* count) {
    // Left subtree, node, right subtree: this order makes the output ascending. The tree marks a
    // missing child with its own nil node, so a test for null alone would not end the recursion.
    if (node == tree->nilNodePtr() || node == nullptr) {
        return true;
    }
    if (!collectBadRanges(tree, node->left, member, out, count)) {
        return false;
    }
    // A full table ends the whole walk, since each caller up the recursion passes the false on.
    // The ranges gathered so far stay counted.
    if (*count == kBbmLogMaxEntries) {
        return false;
    }
    out[(*count)++] = BbmLogRange{member, node->start, node->end};
    return collectBadRanges(tree, node->right, member, out, count);
}

// Looks at the volumes of the whole engine, not just those of the array being stored; one with the
// host write cache flag is enough.
bool engineHasExtendedVolume(RaidQob* engine) {
    const RaidCfgMgr* cfg = engine != nullptr ? engine->raidCfgMgr : nullptr;
    if (cfg == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < cfg->raidDevCount && i < kCfgRaidDevSlots; ++i) {
        const CfgRaidDev* rd = cfg->raidDevTable[i];
        if (rd != nullptr && (rd->flags & CfgRaidDevFlag::HostWriteCache) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Log lines name the array by its first volume, or by nothing when it has none.
const char* CfgImageSource::arrayName() {
    if (array != nullptr && array->raidDevCount != 0 && array->raidDevs[0] != nullptr) {
        return array->raidDevs[0]->name;
    }
    return "";
}

// Sends takeLeavingDisk back to the start of the disk list; without this it would go on from where
// its last call stopped.
void CfgImageSource::refresh() {
    leavingCursor = 0;
    array->releaseMembers();
}

// The disks come first because volumes, bad-block ranges and kept entries all refer to them by
// position. Filling also updates the model: disk indexes, volume targets and dirty states. On
// false the records are only partly filled and must not be used.
bool CfgImageSource::fillRecords(CfgImageRecords* records) {
    ULONG disks = 0;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* cfgDisk = array->members[i];
        if (cfgDisk == nullptr) {
            break;
        }
        const LONG position = static_cast<LONG>(disks);
        MpbDiskRecord& record = records->disks[disks++];
        record = MpbDiskRecord{};
        for (ULONG c = 0; c < MpbDisk::SerialLength && cfgDisk->serial[c] != 0; ++c) {
            record.serial[c] = cfgDisk->serial[c];
        }
        const Disk* disk = cfgDisk->disk;
        // A member without a Disk object still gets its record, with capacity and flags 0, so that
        // the positions of the members after it do not shift.
        record.capacity = disk != nullptr ? disk->capacity : 0;
        record.scsiAddress = cfgDisk->addressKey & 0xFFFFFF;
        record.flags = disk != nullptr ? disk->flags : 0;
        CfgDisk* indexed = array->members[i];
        // The event is raised on a real change of position, so the second fill, in build after
        // imageSize, does not repeat it.
        if (indexed->index != position) {
            indexed->index = position;
            if (array->engine != nullptr) {
                array->engine->notifyUserEvent(kCfgDiskIndexEvent);
            }
        }
    }

    ULONG devs = 0;
    for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
        CfgRaidDev* rd = array->raidDevs[v];
        if (rd == nullptr || rd->raidDev == nullptr) {
            continue;  // only volumes the engine runs are stored
        }
        // One running volume too many fails the whole fill; no image is made that leaves it out.
        if (devs == kMpbRaidDevEntries) {
            return false;
        }
        RaidDev* raidDev = rd->raidDev;
        MpbRaidDevRecord& out = records->raidDevs[devs++];
        out = MpbRaidDevRecord{};
        for (ULONG c = 0; c < MpbDev::NameLength && rd->name[c] != 0; ++c) {
            out.name[c] = rd->name[c];
        }
        out.size = rd->sizeSectors;
        // NoRebuilds stays in the running model and is masked out of the stored status.
        out.status = rd->flags & ~CfgRaidDevFlag::NoRebuilds;
        out.lbaOffset = rd->lbaOffset;
        out.ioThrottle = static_cast<UCHAR>(rd->ioThrottleLevel & 0xFF);
        out.targetId = raidDev->target;
        // The engine's target is the one that counts; the configuration record is brought in line
        // with it on each fill.
        rd->target = raidDev->target;
        if ((rd->flags & CfgRaidDevFlag::RecoveryMirror) != 0) {
            // The recovery mirror's roles and status as they stand now.
            const RaidDev::VyxStatus status = raidDev->getVyxStatus();
            out.mirrorMaster = static_cast<UCHAR>(raidDev->vyxMasterSlot());
            out.mirrorState = static_cast<UCHAR>(status.p);
            out.mirrorSubState = static_cast<UCHAR>(status.q);
        } else {
            out.mirrorMaster = raidDev->mirrorBytes[0];
            out.mirrorState = raidDev->mirrorBytes[1];
            out.mirrorSubState = raidDev->mirrorBytes[2];
        }
        out.policyLow = rd->policyLow;
        out.policyHigh = rd->policyHigh;
        out.volumeId = static_cast<USHORT>(rd->sequenceNumber);
        out.cacheMode = rd->cacheMode;
        out.flagByte = rd->cacheFlagByte;
        out.cachePolicy = rd->cachePolicy;
        out.boundFamily = rd->nvCachedFamily;
        out.boundVolumeId = static_cast<USHORT>(rd->nvCachedSequence);
        // Must run before the runtime values below are set: it resets the record and fills in the
        // model's dirty byte and migration unit, which a running volume then overrides.
        if (!fillVol(array, rd->volume, &out.vol)) {
            return false;
        }
        if (raidDev->volume != nullptr) {
            out.vol.dirty = runtimeDirty(raidDev, rd->volume.dirty);
            const RaidVol* volume = raidDev->volume;
            // A running rebuild is stored at the place its last checkpoint
            // named: the units past it may not be on the new disk yet.
            const bool rebuilding = volume->migrating != 0 && volume->migrType == MigrType::Rebuild &&
                                    volume->replacing == 0 && volume->unitsRunning != 0;
            // With currentUnit at 500 and a last checkpoint at 480, a rebuild with units in flight
            // is stored as 480. With no unit running, and for other kinds of migration,
            // currentUnit itself is stored.
            out.vol.migrationUnit = rebuilding ? volume->ckptReq.value : volume->currentUnit;
        }
        out.subVolumeCount = rd->spanCount;
        if (out.subVolumeCount > kMpbMaxSubVolumes || out.subVolumeCount > kCfgMaxSpans) {
            return false;
        }
        // While the volume migrates every span record holds two maps. A
        // layout of the volume that is not nested has no spans: there the
        // span's record repeats the map of the nested layout, which is all
        // the span is.
        const bool devMigrating = rd->volume.migrationState != 0;
        const bool topNested[2] = {rd->volume.maps[0].nested(), rd->volume.maps[1].nested()};
        for (ULONG s = 0; s < out.subVolumeCount; ++s) {
            // Works on a copy, because the map substitution below is meant for the image and must
            // not reach the model's span.
            CfgRaidVol span = rd->spans[s];
            if (devMigrating && topNested[0] != topNested[1]) {
                // If the volume's map 0 is nested and map 1 is not, the span's map 0 is copied
                // over its map 1; in the opposite case map 1 is copied over map 0.
                span.maps[topNested[0] ? 1 : 0] = span.maps[topNested[0] ? 0 : 1];
            }
            if (!fillVol(array, span, &out.subVolumes[s])) {
                return false;
            }
            // fillVol has left out the second map when the span itself is not migrating. The
            // volume is, so its span records need both.
            if (devMigrating && span.migrationState == 0 && !fillMap(array, span.maps[1], &out.subVolumes[s].maps[1])) {
                return false;
            }
        }
    }

    records->array = MpbArrayRecord{};
    records->array.disks = records->disks;
    records->array.diskCount = disks;
    records->array.raidDevs = records->raidDevs;
    records->array.raidDevCount = devs;
    // The bad-block log travels with every image: a store never drops it.
    ULONG ranges = 0;
    for (ULONG i = 0; i < disks; ++i) {
        // The member pointer needs no test: the disk loop stopped at the first empty place, so
        // every position below the disk count is occupied.
        const Disk* disk = array->members[i]->disk;
        if (disk != nullptr && disk->badBlocks != nullptr && !disk->badBlocks->empty() &&
            !collectBadRanges(disk->badBlocks, disk->badBlocks->root(), i, records->bbm, &ranges)) {
            break;
        }
    }
    records->array.bbmRanges = records->bbm;
    records->array.bbmRangeCount = ranges;
    records->array.engineHasExtendedVolume = engineHasExtendedVolume(array->engine);
    records->array.legacyOverride = 0;

    // Volumes read but not built go back as they were read; only their
    // members' places in this image's disk table are new.
    ULONG keptBytes = 0;
    ULONG keptCount = 0;
    const UCHAR* entry = array->keptEntries;
    for (ULONG k = 0; entry != nullptr && k < array->keptCount; ++k) {
        const ULONG length = mpbRaidDevLength(entry);
        // Compares with the space left rather than adding the length to the sum, so a large length
        // cannot wrap around.
        if (length > sizeof(gKept) - keptBytes) {
            break;
        }
        UCHAR* copy = gKept + keptBytes;
        // The member fields are rewritten in the copy. The array's own entry keeps its old
        // numbers, which index keptSerials and are needed again at the next fill.
        memcpy(copy, entry, length);
        UCHAR* maps[kMpbMaxFlatMaps];
        const ULONG count = mpbFlatMaps(copy, maps, kMpbMaxFlatMaps);
        bool placed = true;
        for (ULONG i = 0; i < count && placed; ++i) {
            const ULONG members = mpbGet8(maps[i], MpbMap::MemberCount);
            for (ULONG m = 0; m < members && placed; ++m) {
                // The low 16 bits number a serial in keptSerials and the upper bits are carried
                // over. A field of 0x01000002 whose serial now belongs to disk 0 becomes
                // 0x01000000.
                const ULONG field = mpbGet32(maps[i], MpbMap::Size + 4 * m);
                const ULONG serial = field & 0xFFFF;
                ULONG index = 0;
                placed = false;
                for (ULONG d = 0; serial < array->keptSerialCount && d < disks; ++d) {
                    // Members are matched by serial because their positions may have changed since
                    // the entry was read. A number beyond the serial table leaves the member
                    // unplaced, and the entry is then left out.
                    if (strncmp(array->members[d]->serial, array->keptSerials[serial], MpbDisk::SerialLength) == 0) {
                        index = d;
                        placed = true;
                        break;
                    }
                }
                mpbPut32(maps[i], MpbMap::Size + 4 * m, (field & ~0xFFFFu) | index);
            }
        }
        // keptBytes moves on for complete entries alone, so the copy of a rejected one is
        // overwritten by the next.
        if (placed) {
            keptBytes += length;
            ++keptCount;
        } else {
            host::logPrint(2, "ArrayMpb '%s': volume %s is not built and a member of it left the array",
                           arrayName(), array->keptNames[k]);
        }
        entry += length;
    }
    records->array.keptEntries = gKept;
    records->array.keptBytes = keptBytes;
    records->array.keptCount = keptCount;
    return true;
}

// Returns 0 when the records cannot be filled. It refills the shared records and updates the model
// just as build does.
ULONG CfgImageSource::imageSize() {
    if (!fillRecords(&gRecords)) {
        return 0;
    }
    return MpbBuilder::imageSizeFor(gRecords.array);
}

// Fills the records afresh, so the image shows the state at this call, not that at an earlier
// imageSize. Reports, events and the error-log image follow only after the builder returned Ok.
MpbBuildResult CfgImageSource::build(UCHAR* buffer, ULONG capacity, MpbLineage* lineage, ULONG tick) {
    if (!fillRecords(&gRecords)) {
        MpbBuildResult refused{};
        refused.status = MpbBuildStatus::BadRecord;
        return refused;
    }
    const MpbBuildResult result = MpbBuilder::buildArrayImage(buffer, capacity, gRecords.array, lineage, tick);
    if (result.status != MpbBuildStatus::Ok) {
        return result;
    }
    if (result.bbmTrimmed) {
        host::logPrint(2, "ArrayMpb '%s': the bad-block log holds more than the metadata carries", arrayName());
    }
    if (array->engine != nullptr && array->engine->raidCfgMgr != nullptr) {
        const LONG position = array->engine->raidCfgMgr->arrayIndex(array);
        // An array that is not in the manager's table is reported under position 0.
        array->bbmLog.reportToEventLog(result.bbmEntries, array->engine->initParms.bbmLogEventThresh,
                                       position >= 0 ? static_cast<ULONG>(position) : 0);
    }
    if (result.cacheModeChanged && array->engine != nullptr) {
        array->engine->notifyUserEvent(kUserEventCacheMode);
    }
    // The error-log image is rebuilt along with the metadata, provided a running volume was stored
    // and the log has an image buffer.
    if (gRecords.array.raidDevCount != 0 && array->errorLog.image() != nullptr) {
        ErrorLog* logs[ErrorLogImage::MaxVolumes];
        const ULONG count = volumeLogs(logs, ErrorLogImage::MaxVolumes);
        array->errorLog.buildImage(logs, count);
    }
    return result;
}

// The serial in an image need not end in a zero, hence the terminated copy. The array's own
// members are searched before the engine's disk table, and a member found without a Disk gives
// null without a further search. An empty serial finds nothing.
Disk* CfgImageSource::diskOfSerial(const UCHAR* serial) {
    char text[MpbDisk::SerialLength + 1];
    memcpy(text, serial, MpbDisk::SerialLength);
    text[MpbDisk::SerialLength] = 0;
    if (text[0] == 0 || array->engine == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        CfgDisk* cfgDisk = array->members[i];
        if (cfgDisk != nullptr && memcmp(cfgDisk->serial, text, MpbDisk::SerialLength) == 0) {
            return cfgDisk->disk;
        }
    }
    return array->engine->diskTable.findDisk(text);
}

// Hands out one disk per call until it returns null. A disk is leaving when it is still linked to
// this array but its Disk has lost the Configured flag.
MpbMgr* CfgImageSource::takeLeavingDisk(Disk** disk) {
    *disk = nullptr;
    RaidCfgMgr* cfg = array->engine != nullptr ? array->engine->raidCfgMgr : nullptr;
    if (cfg == nullptr) {
        return nullptr;
    }
    ULONG position = 0;
    for (CfgDisk* cfgDisk = cfg->diskFirst; cfgDisk != nullptr; cfgDisk = cfgDisk->next, ++position) {
        if (position < leavingCursor) {
            continue;
        }
        // Counts the disk before it is tested, so a skipped disk is passed for good: after
        // stopping at position 2 the cursor is 3, and the next call begins with the fourth disk.
        ++leavingCursor;
        if (cfgDisk->array != array || cfgDisk->disk == nullptr ||
            (cfgDisk->disk->flags & DiskFlag::Configured) != 0) {
            continue;
        }
        // With the link cut, the disk no longer matches this array and is not handed out again,
        // even after refresh restarts the walk.
        cfgDisk->array = nullptr;
        *disk = cfgDisk->disk;
        return cfgDisk->mpbMgr;
    }
    return nullptr;
}

Disk* CfgImageSource::firstMember() {
    return array->memberCount != 0 && array->members[0] != nullptr ? array->members[0]->disk : nullptr;
}

ULONG CfgImageSource::memberCount() { return array->memberCount; }

Disk* CfgImageSource::member(ULONG index) {
    return index < array->memberCount && index < kCfgArrayMaxMembers && array->members[index] != nullptr
               ? array->members[index]->disk
               : nullptr;
}

// True when the engine's first volume with a cache mode is also this array's first volume, its low
// map is level 0 on a single member, and that disk is in standby.
bool CfgImageSource::singleDiskAsleep() {
    RaidQob* engine = array->engine;
    if (engine == nullptr || array->raidDevCount == 0 || array->raidDevs[0] == nullptr) {
        return false;
    }
    // The accelerated volume: the first of the engine's volumes with a cache mode.
    RaidDev* accelerated = nullptr;
    for (ULONG i = 0; i < kMaxRaidDevSlots && accelerated == nullptr; ++i) {
        RaidDev* raidDev = engine->raidDevs[i];
        if (raidDev != nullptr && raidDev->config != nullptr && raidDev->config->cacheMode != 0) {
            accelerated = raidDev;
        }
    }
    if (accelerated == nullptr || accelerated != array->raidDevs[0]->raidDev || accelerated->volume == nullptr) {
        return false;
    }
    const RaidMap* low = accelerated->volume->lowMap;
    const Disk* first = firstMember();
    return low != nullptr && low->level == 0 && low->memberCount == 1 && first != nullptr && first->inStandby != 0;
}

// Takes each volume's dirty byte from the image that was stored, not from the model, which may
// have moved on meanwhile. This is where a volume being marked dirty gets its new dirtyStatus.
void CfgImageSource::storeCompleted(const UCHAR* image) {
    for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
        CfgRaidDev* rd = array->raidDevs[v];
        if (rd == nullptr || rd->raidDev == nullptr || rd->raidDev->volume == nullptr) {
            continue;
        }
        char name[MpbDev::NameLength + 1] = {};
        memcpy(name, rd->name, MpbDev::NameLength);
        // Looked up by name, since volumes without a RaidDev are not in the image and positions
        // there can differ from those in the array.
        const UCHAR* entry = findMpbRaidDevByName(image, name);
        if (entry == nullptr) {
            continue;
        }
        const UCHAR dirty = static_cast<UCHAR>(mpbGet8(entry, MpbDev::Size + MpbVol::Dirty));
        rd->raidDev->volume->dirtyStatus = dirty;
        host::logPrint(4, "storeMpbComplete: volume is %s",
                       dirty == 0 ? "clean" : (dirty == 3 ? "dirty, with DsRecord" : "dirty - No DsRecord!"));
    }
    if (array->engine != nullptr && array->engine->raidCfgMgr != nullptr) {
        array->engine->raidCfgMgr->discardUnusedDisks();
    }
}

bool CfgImageSource::mayPowerDownDisks() { return array->mayPowerDownDisks() != 0; }

void CfgImageSource::memberStopDone(Disk* disk, bool stopped) { array->memberStopDone(disk, stopped); }

void CfgImageSource::membersStopped() { array->membersStopped(); }

void CfgImageSource::membersStayUp() { array->membersStayUp(); }

void CfgImageSource::memberWriteFailed(Disk* disk) {
    // The drive has noted the failed request; the disk state logic takes the
    // member out of the array when its requests keep failing.
    host::logPrint(2, "ArrayMpb '%s': metadata write to member %s failed", arrayName(),
                   disk != nullptr ? disk->serial : "?");
}

ArrayErrorLog* CfgImageSource::errorLog() { return &array->errorLog; }

// Packs the logs without gaps, so a position in the result need not be the volume's position in
// the array.
ULONG CfgImageSource::volumeLogs(ErrorLog** logs, ULONG max) {
    ULONG n = 0;
    for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs && n < max; ++v) {
        CfgRaidDev* rd = array->raidDevs[v];
        if (rd != nullptr && rd->raidDev != nullptr && rd->raidDev->errorLog != nullptr) {
            logs[n++] = rd->raidDev->errorLog;
        }
    }
    return n;
}

ULONG64 CfgImageSource::reservedAreaBase() { return array->getReservedAreaBase(); }

bool CfgImageSource::loadErrorLog() {
    ErrorLog* logs[ErrorLogImage::MaxVolumes];
    const ULONG count = volumeLogs(logs, ErrorLogImage::MaxVolumes);
    ULONG known[kMaxRaidDevSlots];
    ULONG knownCount = 0;
    RaidQob* engine = array->engine;
    // Gathers the addresses of all the engine's volumes, not just this array's, for loadUp to
    // check the log's entries against.
    for (ULONG i = 0; engine != nullptr && i < kMaxRaidDevSlots; ++i) {
        const RaidDev* raidDev = engine->raidDevs[i];
        if (raidDev != nullptr) {
            // Path 1, target 2, lun 3 gives 0x010203.
            known[knownCount++] = ULONG(raidDev->path) << 16 | ULONG(raidDev->target) << 8 | raidDev->lun;
        }
    }
    bool dropped = false;
    const bool loaded = array->errorLog.loadUp(logs, count, known, knownCount, &dropped);
    if (dropped) {
        host::logPrint(3, "Some entries had to be removed from the error log since their Raid Volume's are lost");
    }
    if (!loaded) {
        host::logPrint(2, "Can't interperet array %s error log", arrayName());
    }
    return loaded;
}

// Drops the array's entries and marks its log dirty, then starts each running volume's log again
// with a single marker entry.
void CfgImageSource::resetErrorLogs() {
    ErrorLog* logs[ErrorLogImage::MaxVolumes];
    const ULONG count = volumeLogs(logs, ErrorLogImage::MaxVolumes);
    array->errorLog.freeAllEntries();
    array->errorLog.markDirty();
    for (ULONG i = 0; i < count; ++i) {
        logs[i]->clear();
        logs[i]->addEntry(kErrorLogMarkerCode, 0, 2, 0);
    }
}

bool CfgImageSource::hasVolumes() { return array->raidDevCount != 0; }

// Meant to be called once per interval, since each call advances the idle counters. The findings
// are collected over all volumes, so one volume is enough to set a flag.
MpbIntervalFindings CfgImageSource::intervalTick(bool checkpointDue) {
    MpbIntervalFindings findings{false, false, false};
    for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
        CfgRaidDev* rd = array->raidDevs[v];
        RaidDev* raidDev = rd != nullptr ? rd->raidDev : nullptr;
        if (raidDev == nullptr) {
            continue;
        }
        if (raidDev->mode == RaidDevMode::Active) {
            findings.anyActive = true;
        }
        if (raidDev->writesUnreplied == 0) {
            ++raidDev->idleTicks;
        }
        RaidVol* volume = raidDev->volume;
        if (volume == nullptr) {
            continue;
        }
        // A volume counts as redundant with a level above 0 in its low map or, while it migrates,
        // in its high map. A plain level 0 volume is not reported as going clean here.
        const bool redundant = (volume->lowMap != nullptr && volume->lowMap->level > 0) ||
                               (volume->migrating != 0 && volume->highMap != nullptr && volume->highMap->level > 0);
        // The idle count must exceed the limit: with a limit of 2, the third idle tick is the
        // first to report. This just asks for a store; the byte itself turns clean in runtimeDirty
        // when the records are filled.
        if (raidDev->idleTicks > kArrayIdleTicksBeforeClean && volume->dirtyStatus != 0 && redundant &&
            !Raid1Map::resyncDueOn(volume)) {
            findings.goingClean = true;
        }
        // A checkpoint is wanted for an active volume with a migration under way of any type but
        // Migration, and for a volume whose patrol is running or idle, whatever its mode.
        if (checkpointDue && ((raidDev->mode == RaidDevMode::Active && volume->migrating != 0 &&
                               raidDev->migrType != MpbMigrType::Migration) ||
                              raidDev->patrolState == RaidDevPatrol::Running ||
                              raidDev->patrolState == RaidDevPatrol::Idle)) {
            findings.needsCheckpoint = true;
        }
    }
    return findings;
}
