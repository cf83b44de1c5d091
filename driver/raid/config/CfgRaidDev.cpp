/*
 * Keeps the configuration record of one volume in step with its runtime RaidDev. State queries go
 * through raidDev and fall back to fixed answers when that link is null, so they also work on a
 * record whose volume does not exist yet. updateArray first pulls the maps and spans over with
 * copy, then enters them into the array. Changes to the name, flags or cache policy are announced
 * to the engine as user events.
 */
#include "raid/config/CfgRaidDev.h"

#include <new>
#include <string.h>

#include "platform/TraceLogger.h"
#include "raid/config/CfgArray.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {
ULONG cfgBumpBytes(ULONG size) { return MemoryAllocator::roundedSize(size); }
constexpr LONG kMigrationRebuild = 1;
constexpr LONG kMigrationMigrate = 3;
constexpr LONG kLastNamedMigration = 5;
}  // namespace

CfgRaidDev::CfgRaidDev(RaidQob* owner) {
    // Has to come first: it wipes the whole object, so anything set earlier, the engine pointer
    // included, would be lost.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    engine = owner;
    volume.clear(this);
    for (ULONG i = 0; i < kCfgMaxSpans; ++i) {
        spans[i].clear(this);
    }
    for (ULONG i = 0; i < kCfgRaidDevMdrs; ++i) {
        void* place = owner != nullptr ? MemoryMgr::memAlloc(owner, sizeof(MemberDiskReq)) : nullptr;
        MemberDiskReq* mdr = place != nullptr ? new (place) MemberDiskReq(owner, kCfgRaidDevMdrSglWords[i]) : nullptr;
        // A request without its scatter area counts as no request. The slot is null then, as it is
        // when memory ran out or there is no engine, so a user of mdrs must check the slot.
        mdrs[i] = mdr != nullptr && mdr->sglArea != nullptr ? mdr : nullptr;
    }
}

void CfgRaidDev::setIoThrottle(ULONG level) {
    ioThrottleLevel = level;
    if (array == nullptr || raidDev == nullptr || raidDev->volume == nullptr) {
        return;
    }
    // Only while the array works on an action does the limit change at once;
    // otherwise the level waits for the next migration start to apply it.
    if (array->computeArrayAction() != ArrayAction::None) {
        raidDev->volume->maxActiveReqs =
            RaidVol::throttledMaxActiveReqs(static_cast<LONG>(level), array->memberCount);
    }
}

void CfgRaidDev::setCachePolicy(ULONG value) {
    // Larger values are clamped, so 9 is stored as 4. The event is raised even when the value
    // stays the same, unlike in the flag and name setters.
    cachePolicy = static_cast<UCHAR>(value > 4 ? 4 : value);
    if (engine != nullptr) {
        engine->notifyUserEvent(kCfgVolumeCachePolicyEvent);
    }
}

ULONG CfgRaidDev::cachedBytes() {
    ULONG bytes = 0;
    for (ULONG i = 0; i < kCfgRaidDevMdrs; ++i) {
        // Counts, for each slot, the request object and its scatter words at 4 bytes each, both
        // rounded on their own. The second slot's 2056 words are 8224 bytes before rounding. It
        // must stay in line with what the constructor allocates.
        bytes += cfgBumpBytes(sizeof(MemberDiskReq)) +
                 cfgBumpBytes(kCfgRaidDevMdrSglWords[i] * 4);
    }
    return bytes;
}

void CfgRaidDev::setFlags(ULONG bits) {
    const ULONG before = flags;
    flags |= bits;
    if (flags != before && engine != nullptr) {
        engine->notifyUserEvent(kCfgVolumeFlagsEvent);
    }
}

void CfgRaidDev::clearFlags(ULONG bits) {
    const ULONG before = flags;
    flags &= ~bits;
    if (flags != before && engine != nullptr) {
        engine->notifyUserEvent(kCfgVolumeFlagsEvent);
    }
}

void CfgRaidDev::setName(const char* text) {
    // The zero fill gives equal names equal bytes up to the end of the field, so the memcmp below
    // can compare all of it. A text of 20 characters is cut to 16 and still ends in a null; a null
    // text gives the empty name.
    char next[kCfgNameChars + 1] = {};
    if (text != nullptr) {
        const size_t length = strnlen(text, kCfgNameChars);
        memcpy(next, text, length);
    }
    if (memcmp(next, name, sizeof(name)) == 0) {
        return;
    }
    memcpy(name, next, sizeof(name));
    if (engine != nullptr) {
        engine->notifyUserEvent(kCfgVolumeNameEvent);
    }
}

void CfgRaidDev::setHidden(bool notExported) {
    visibility = notExported ? static_cast<UCHAR>(visibility | CfgVisibility::NotExported)
                             : static_cast<UCHAR>(visibility & ~CfgVisibility::NotExported);
}

void CfgRaidDev::setCreatedHidden(bool value) {
    visibility = value ? static_cast<UCHAR>(visibility | CfgVisibility::CreatedHidden)
                       : static_cast<UCHAR>(visibility & ~CfgVisibility::CreatedHidden);
}

const CfgRaidMap& CfgRaidDev::dataMap() const { return spanCount != 0 ? spans[0].maps[0] : volume.maps[0]; }

bool CfgRaidDev::isMigrating() const {
    return raidDev != nullptr && raidDev->volume != nullptr && raidDev->volume->migrating != 0;
}

LONG CfgRaidDev::migrationType() const { return raidDev != nullptr ? raidDev->migrType : 0; }

ULONG CfgRaidDev::migrationProgress() const {
    return raidDev != nullptr ? raidDev->getMigrationProgress() : 0;
}

namespace {

LONG mapStateOf(const RaidMap* map) {
    if (map == nullptr) {
        return 0;
    }
    if (map->level < kCfgNestedLevelBase) {
        return map->state;
    }
    // A nested map is as bad as its worst span.
    LONG worst = 0;
    const LONG count = map->memberCount < kRaidMapMaxMembers ? map->memberCount : kRaidMapMaxMembers;
    for (LONG i = 0; i < count; ++i) {
        const RaidVol* span = map->members[i].volume;
        // Relies on higher state numbers being worse: spans in states 0, 2 and 1 give 2. A span
        // without a volume or a low map does not count.
        if (span != nullptr && span->lowMap != nullptr && span->lowMap->state > worst) {
            worst = span->lowMap->state;
        }
    }
    return worst;
}

}  // namespace

LONG CfgRaidDev::runtimeMapState(LONG which) const {
    if (raidDev == nullptr || raidDev->volume == nullptr) {
        return 0;
    }
    const RaidVol* vol = raidDev->volume;
    // The high map is read only for which 1 during a migration. Every other case ends at the low
    // map, including which 1 on a volume that is not migrating.
    if (isMigrating() && (which == 1 || raidDev->migrType == kMigrationMigrate)) {
        return mapStateOf(which == 1 ? vol->highMap : vol->lowMap);
    }
    return mapStateOf(vol->lowMap);
}

ULONG CfgRaidDev::getRaidState() const {
    const LONG s = raidDev != nullptr ? runtimeMapState(0) : 0;
    const CfgRaidMap& map = volume.maps[0];
    // Level 0 knows only two answers here: failed, or normal for whatever else the runtime map
    // says.
    if (map.level == 0) {
        return s == CfgMapState::Failed ? CfgMapState::Failed : CfgMapState::Normal;
    }
    // An uninitialised volume of up to four disks is reported as normal; with five it stays
    // uninitialised. The count comes from the configuration map and covers the disks of all linked
    // spans when that map is nested.
    if (s == CfgMapState::Uninitialised && map.getMemberCount() <= 4) {
        return CfgMapState::Normal;
    }
    return static_cast<ULONG>(s);
}

ULONG CfgRaidDev::getStateCode() const {
    if (isMigrating()) {
        const LONG type = migrationType();
        // A migration's code is 5 plus its type, so type 3 gives 8. Types outside 0 to 5 give 11,
        // and so does a rebuild while map 1 is in a state below Degraded; otherwise a rebuild
        // gives 6.
        if (type < 0 || type > kLastNamedMigration ||
            (type == kMigrationRebuild && runtimeMapState(1) < CfgMapState::Degraded)) {
            return 11;
        }
        return 5 + static_cast<ULONG>(type);
    }
    const ULONG state = getRaidState();
    return state > CfgMapState::Failed ? 4 : state;
}

ULONG CfgRaidDev::getTargetState() const {
    // F: the volume is running (not stopped). T: the host may remove its
    // target; a volume without a target counts as removable.
    const bool running = raidDev != nullptr && raidDev->volumeStopped == 0;
    // Without a runtime volume this stays true and running is false, so such a record reports 14.
    bool removable = true;
    if (raidDev != nullptr && engine != nullptr) {
        void* target = host::findTargetByRaidDev(engine->host(), raidDev);
        removable = target == nullptr || host::targetRemovable(target);
    }
    if (running) {
        return removable ? 8 : 1;
    }
    return removable ? 14 : 7;
}

void CfgRaidDev::getProgressText(char* out, ULONG bytes) const {
    if (out == nullptr || bytes == 0) {
        return;
    }
    if (!isMigrating()) {
        // A state name is held to 16 characters and a null even in a larger buffer; the migration
        // text below may use all of it.
        const ULONG field = bytes < kCfgNameChars + 1 ? bytes : kCfgNameChars + 1;
        formatText(out, field, "%s", raidStateName(getRaidState()));
        return;
    }
    const LONG type = migrationType();
    const char* title = migrationProgressName(type < 0 ? 0xFFFFFFFFu : static_cast<ULONG>(type),
                                              static_cast<ULONG>(runtimeMapState(1)));
    // Progress is in hundredths of a percent: 4207 prints as 42.07%, the two-digit field keeping
    // the zero.
    const ULONG progress = migrationProgress();
    formatText(out, bytes, "%s: %lu.%02lu%% Complete", title, static_cast<unsigned long>(progress / 100),
               static_cast<unsigned long>(progress % 100));
}

void CfgRaidDev::copy(const RaidDev* source) {
    if (source == nullptr || source->volume == nullptr) {
        return;
    }
    const RaidVol* vol = source->volume;
    // Taken before the runtime states are copied in, so that a volume the cache holds offline can
    // get its recorded states back below.
    const UCHAR recorded[2] = {volume.maps[0].state, volume.maps[1].state};
    volume.copy(vol);
    const RaidQob* engine = source->engine;
    if (engine != nullptr && ((engine->nvCacheMgr != nullptr && engine->nvCacheMgr->holdsOffline(source)) ||
                              engine->nvHeldVolume == source)) {
        // Held offline by the cache for this run only.
        volume.maps[0].state = recorded[0];
        volume.maps[1].state = recorded[1];
    }
    const RaidMap* low = vol->lowMap;
    const RaidMap* high = vol->highMap;
    const bool lowNested = low != nullptr && low->level >= kCfgNestedLevelBase;
    const bool highNested = volume.migrating() && high != nullptr && high->level >= kCfgNestedLevelBase;
    LONG lowSpans = lowNested ? low->memberCount : 0;
    LONG highSpans = highNested ? high->memberCount : 0;
    lowSpans = lowSpans > static_cast<LONG>(kCfgMaxSpans) ? static_cast<LONG>(kCfgMaxSpans) : lowSpans;
    highSpans = highSpans > static_cast<LONG>(kCfgMaxSpans) ? static_cast<LONG>(kCfgMaxSpans) : highSpans;
    const bool reshaping = volume.migrating() && source->migrType == kMigrationMigrate;
    // The high map's spans count only in a reshape: going from 2 spans to 3 gives 3, while any
    // other kind of migration stays at the low map's 2.
    spanCount = static_cast<UCHAR>(reshaping && highSpans > lowSpans ? highSpans : lowSpans);
    for (LONG i = 0; i < lowSpans; ++i) {
        const RaidVol* span = low->members[i].volume;
        if (span != nullptr) {
            spans[i].maps[0].copy(span->lowMap);
        }
        // CfgRaidMap::copy leaves a nested map's members alone, so the link is made here, even if
        // the runtime span is missing and its record keeps its old content. The pointer leads into
        // this same object, which therefore must not be relocated.
        volume.maps[0].members[i].span = &spans[i].maps[0];
    }
    if (reshaping) {
        for (LONG i = 0; i < highSpans; ++i) {
            const RaidVol* span = high->members[i].volume;
            if (span != nullptr) {
                // Each span of the high map is a volume of its own, so its layout is found in that
                // volume's low map, though it is recorded here as map 1.
                spans[i].maps[1].copy(span->lowMap);
            }
            volume.maps[1].members[i].span = &spans[i].maps[1];
        }
    }
    if ((flags & CfgRaidDevFlag::RecoveryMirror) != 0) {
        const RaidDev::VyxStatus status = source->getVyxStatus();
        vyxStatus[0] = static_cast<ULONG>(status.p);
        vyxStatus[1] = static_cast<ULONG>(status.q);
        vyxPartner = static_cast<ULONG>(source->partnerIndex);
    }
}

void CfgRaidDev::updateArray() {
    // The copy must run first, because updateConfig reads the extents, disks and span links it
    // refreshes. Map 1 is entered only during a migration, when it describes a second layout.
    copy(raidDev);
    volume.maps[0].updateConfig(this);
    if (volume.migrating()) {
        volume.maps[1].updateConfig(this);
    }
}

void CfgRaidDev::resetForCreate(ULONG level) {
    // The name is the request's; the internal requests stay the record's.
    flags = CfgRaidDevFlag::DefaultPair;
    flags2 = 0;
    raidDev = nullptr;
    array = nullptr;
    path = target = lun = 0;
    sizeSectors = 0;
    newSizeSectors = 0;
    lbaOffset = 0;
    spanCount = 0;
    pendingAction = 0;
    actionParameter = 0;
    deleteInProgress = 0;
    deletedByReset = 0;
    actionResult = ConfigResult::Ok;
    cacheMode = 0;
    nvCachedFamily = 0;
    nvCachedSequence = 0;
    cachePolicy = 0;
    cacheFlagByte = 0;
    vyxStatus[0] = vyxStatus[1] = 0;
    vyxPartner = 0;
    sequenceNumber = 0;
    visibility = CfgVisibility::Exported;

    const UCHAR state = level > 0 ? CfgMapState::Uninitialised : CfgMapState::Normal;
    // The maps are emptied before the loop below writes state, level and span links into them.
    volume.clear(this);
    for (ULONG s = 0; s < kCfgMaxSpans; ++s) {
        spans[s].clear(this);
    }
    for (ULONG m = 0; m < 2; ++m) {
        volume.maps[m].state = state;
        volume.maps[m].level = static_cast<UCHAR>(level);
        for (ULONG s = 0; s < kCfgMaxSpans; ++s) {
            spans[s].maps[m].state = state;
            // Level 50 gives the spans level 5 and links them into the volume's maps. For level 5
            // the division gives 0 and no links are made.
            spans[s].maps[m].level = static_cast<UCHAR>(level / kCfgNestedLevelBase);
            if (level >= kCfgNestedLevelBase) {
                volume.maps[m].members[s].span = &spans[s].maps[m];
            }
        }
    }
}
