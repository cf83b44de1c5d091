/*
 * Builds a volume's runtime side from its configuration record and answers for it while it runs:
 * its maps, its journal or fast-sync log, its limit of active requests and its state. The
 * constructor turns the record into a low and a high map, which differ in layout only during a
 * migration, and then takes the journal or log the low map's level calls for. A spanning map's
 * members are volumes themselves, so journals, request needs and states are gathered by descending
 * into the spans. The end computes the engine's percentages of made to needed requests, from which
 * calcMaxActiveReqs() sets each volume's limit.
 */
#include "raid/volume/RaidVol.h"

#include <cstring>
#include <new>

#include "raid/config/ArrayExtents.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/CfgRaidVol.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/FsMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/ParityMap.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"

// ---- construction

RaidVol::RaidVol(RaidDev* ownerDev, CfgRaidVol* cfg, bool mapOrderFlag, bool spanFlag) : lockSet(), unitLock() {
    startIoRoutine = &RaidVol::acceptMemberReq;
    startIoContext = this;
    errorCount = kRaidVolNoErrorsYet;
    volumeUseCount = 1;
    maxTransfer = kRaidVolSpanMaxTransfer;
    sglPageLimit = kRaidVolSglPageLimit;

    // The owner has to be in place before the maps are made: name() and createRaidMap() both read
    // it.
    owner = ownerDev;
    isSpan = spanFlag ? 1 : 0;
    recordMap = mapOrderFlag ? 1 : 0;
    migrUnitWaiter.event = {&RaidVol::gotMigrationUnitReq, this, 0};
    migrHelperWaiter.event = {&RaidVol::gotMigrationHelperReq, this, 0};
    // A volume without an owner has no engine and therefore takes neither a journal nor a
    // fast-sync log further down.
    RaidQob* engine = owner != nullptr ? owner->engine : nullptr;
    lockSet.init(engine, &unitLock);
    lbaOffset = owner != nullptr && owner->config != nullptr ? owner->config->lbaOffset : 0;
    maxActiveReqs = savedMaxActiveReqs = kRaidVolDefaultMaxActiveReqs;
    runtimeStarted = IoTargetRun::Started;
    pendingHead = pendingTail = nullptr;
    rebuiltMemberIndex = -1;

    // Without a record the defaults above are all that is set up: no map is created and no journal
    // or log is taken.
    if (cfg == nullptr) {
        return;
    }
    currentUnit = cfg->migrationUnit;
    checkpointSlot = cfg->checkpointSlot;
    verifyErrorCount = cfg->verifyErrors;
    badBlockCount = cfg->badBlocks;
    migrating = cfg->migrationState != 0 ? 1 : 0;
    migrType = cfg->migrationType;
    host::logPrint(4, "RaidVol::RaidVol: RaidVol ctor on '%s', setting migration type: %d\n", name(),
                   static_cast<int>(migrType));
    if (cfg->recoveryMirrorSet != 0) {
        mirrorStatePresent = 1;
        mirrorState = static_cast<LONG>(cfg->recoveryMirror);
        // The unsigned subtraction folds two comparisons into one: states 2 and 3 give 0 and 1 and
        // need a resync, while 0 and 1 wrap to huge values and do not.
        mirrorNeedsResync = static_cast<ULONG>(mirrorState) - 2 <= 1 ? 1 : 0;
    }
    dirtyStatus = cfg->dirty;

    // The flag picks which of the record's two maps the low map is built from. The high map comes
    // from maps[1] during a migration and otherwise from the same record as the low map, so with
    // the flag set both describe maps[1].
    const CfgRaidMap& first = cfg->maps[mapOrderFlag ? 1 : 0];
    lowMap = createRaidMap(RaidVol::mapRecord(first, lbaOffset));
    highMap = createRaidMap(RaidVol::mapRecord(migrating != 0 ? cfg->maps[1] : first, lbaOffset));
    // A general migration resumes with a third map: its temporary area's.
    if (migrating != 0 && migrType == MigrType::General) {
        migrSpareMap = createRaidMap(RaidVol::mapRecord(first, lbaOffset));
    }
    if (lowMap != nullptr && highMap != nullptr) {
        // One bit for each pool the maps draw on: a plain map (pool 0) beside a parity map (pool
        // 1) gives 1 | 2 = 3.
        reqPoolMask = (1u << lowMap->reqPoolType) | (1u << highMap->reqPoolType);
        if (spanFlag) {
            dirtyStatus = RaidVolDirty::Dirty;
        }
    }
    // A parity layout writes through a journal of its own, from the engine's
    // pool; a migration's two parity layouts share it.
    dsMgr = nullptr;
    // journalAreaFree() tells the volume's own record from the others by comparing addresses with
    // config, so config must be set before the call below.
    config = cfg;
    // The area is checked before a journal is taken, so a volume that cannot place one does not
    // use up an entry of the engine's pool. In both failing cases dsMgr stays null and the reason
    // is noted.
    if (engine != nullptr && isParityLevel(lowMap) && !journalAreaFree()) {
        noteWriteHoleCover(this, WriteHoleCover::NoJournalArea);
    } else if (engine != nullptr && isParityLevel(lowMap)) {
        dsMgr = engine->takeDsMgr();
        if (dsMgr == nullptr) {
            noteWriteHoleCover(this, WriteHoleCover::NoJournal);
        } else {
            static_cast<ParityMap*>(lowMap)->attachJournal(dsMgr);
            if (highMap != lowMap && isParityLevel(highMap)) {
                static_cast<ParityMap*>(highMap)->journal = dsMgr;
            }
        }
    }
    // A two-copy mirror may be (or become) a recovery mirror: it takes a
    // fast-sync log from the engine's list, whose failures mark it lost.
    fsMgr = nullptr;
    // Only a volume that is not itself a span qualifies. Finding no log left in the engine is not
    // an error here; fsMgr then stays null.
    if (engine != nullptr && !spanFlag && lowMap != nullptr && lowMap->level == 1 && lowMap->memberCount == 2) {
        fsMgr = engine->takeFsMgr();
        if (fsMgr != nullptr) {
            fsMgr->setFailureCallback(QobEvent{&RaidVol::markFsLogLost, this, 0});
        }
    }
}

// A null map counts as not parity, so callers need no test of their own. The casts to ParityMap in
// the constructor and in releaseOwnJournal() rest on this answer. Level 6 is not included, so such
// a volume takes no journal here.
bool RaidVol::isParityLevel(const RaidMap* map) { return map != nullptr && (map->level == 3 || map->level == 5); }

DsMgr* RaidVol::journalAt(LONG index) const {
    if (lowMap == nullptr || index < 0) {
        return nullptr;
    }
    // A flat volume has at most one journal, at index 0.
    if (lowMap->level < 10) {
        return index == 0 ? dsMgr : nullptr;
    }
    LONG found = 0;
    for (LONG i = 0; i < lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidVol* span = lowMap->members[i].volume;
        // The index counts journals, not spans, because found advances only on a span that has
        // one. With journals on spans 0 and 2, index 1 yields span 2's.
        if (span != nullptr && span->dsMgr != nullptr && found++ == index) {
            return span->dsMgr;
        }
    }
    return nullptr;
}

namespace {

// The disks the journal is written to: the members of the volume's data map,
// each as its configuration disk and its runtime disk.
struct JournalDisks {
    const CfgDisk* cfg[kRaidMapMaxMembers];
    const Disk* disk[kRaidMapMaxMembers];
    LONG count;

    bool holds(const CfgDisk* member) const {
        for (LONG i = 0; member != nullptr && i < count; ++i) {
            // A match on either identity is enough. The runtime disk is compared only when it is
            // not null, since otherwise a member without one would match an empty slot of disk[].
            if (member == cfg[i] || (member->disk != nullptr && member->disk == disk[i])) {
                return true;
            }
        }
        return false;
    }
    bool holdsSerial(const char* serial) const {
        for (LONG i = 0; i < count; ++i) {
            const char* own = cfg[i] != nullptr ? cfg[i]->serial : nullptr;
            // An empty serial matches nothing, or two unnamed disks would pass for the same one.
            // The comparison is bounded by the field's length, so a serial that fills its field
            // needs no terminator.
            if (own != nullptr && own[0] != 0 && strncmp(own, serial, MpbDisk::SerialLength) == 0) {
                return true;
            }
        }
        return false;
    }
};

bool rangesMeet(ULONG64 first, ULONG64 end, ULONG64 start, ULONG64 count) {
    // Both ranges are half open, so neighbours do not meet: for a journal at 1000 up to 1100, a
    // map starting at 1100 fails start < end. An empty range meets nothing.
    return count != 0 && first < start + count && start < end;
}

// Another volume's map lies in the journal's sectors when it has them on one
// of the journal's disks. A spanning map lists spans, not disks: its spans
// are looked at as volumes of their own.
bool mapMeets(ULONG64 first, ULONG64 end, const CfgRaidMap& map, const JournalDisks& disks) {
    if (map.nested() || !rangesMeet(first, end, map.startLba, map.blocksPerMember)) {
        return false;
    }
    for (ULONG m = 0; m < map.memberCount && m < kCfgMapMaxMembers; ++m) {
        if (disks.holds(map.members[m].disk)) {
            return true;
        }
    }
    return false;
}

bool areaFreeOf(ULONG64 first, ULONG64 end, const CfgRaidVol& other, const JournalDisks& disks) {
    // The second map claims sectors only while the other volume migrates.
    return !mapMeets(first, end, other.maps[0], disks) &&
           !(other.migrating() && mapMeets(first, end, other.maps[1], disks));
}

bool sameLayout(const CfgRaidMap& a, const CfgRaidMap& b) {
    // Members are compared slot by slot, so the same disks in another order are a different
    // layout. The level is not compared.
    if (a.startLba != b.startLba || a.blocksPerMember != b.blocksPerMember || a.memberCount != b.memberCount ||
        a.stripSectors != b.stripSectors) {
        return false;
    }
    for (ULONG m = 0; m < a.memberCount && m < kCfgMapMaxMembers; ++m) {
        if (a.members[m].disk != b.members[m].disk) {
            return false;
        }
    }
    return true;
}

bool otherSpanMapFree(ULONG64 first, ULONG64 end, const CfgRaidVol& record, ULONG own, const JournalDisks& disks) {
    // own is the index of the map this volume runs on, and the other index is the one examined. An
    // empty map, or one equal to the volume's own, claims nothing more.
    const CfgRaidMap& other = record.maps[own != 0 ? 0 : 1];
    return other.memberCount == 0 || sameLayout(other, record.maps[own != 0 ? 1 : 0]) ||
           !mapMeets(first, end, other, disks);
}

// The volumes an array keeps without building them still own their sectors.
bool keptEntriesFree(ULONG64 first, ULONG64 end, const CfgArray& array, const JournalDisks& disks) {
    UCHAR* entry = array.keptEntries;
    // Entries are packed one after the other with varying lengths, so the next is reached only
    // through the current one's length. Both bounds apply because the count belongs to metadata
    // kept as it was read.
    for (ULONG i = 0; entry != nullptr && i < array.keptCount && i < kCfgArrayMaxRaidDevs; ++i) {
        UCHAR* maps[kMpbMaxFlatMaps];
        const ULONG count = mpbFlatMaps(entry, maps, kMpbMaxFlatMaps);
        for (ULONG m = 0; m < count; ++m) {
            const ULONG64 start = mpbGet64(maps[m], MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh);
            const ULONG64 length = mpbGet64(maps[m], MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
            if (!rangesMeet(first, end, start, length)) {
                continue;
            }
            const ULONG members = mpbGet8(maps[m], MpbMap::MemberCount);
            for (ULONG k = 0; k < members && k < kCfgArrayMaxMembers; ++k) {
                // The member words follow the map's fixed part, four bytes each, so member 2 is at
                // Size + 8. Only the low 16 bits are the slot in keptSerials; a slot beyond the
                // table is passed over and does not block the journal.
                const ULONG slot = mpbGet32(maps[m], MpbMap::Size + 4 * k) & 0xFFFF;
                if (slot < array.keptSerialCount && slot < kCfgArrayMaxMembers &&
                    disks.holdsSerial(array.keptSerials[slot])) {
                    return false;
                }
            }
        }
        entry += mpbRaidDevLength(entry);
    }
    return true;
}

}  // namespace

// The journal lives in the sectors right behind the volume's data on its
// members, which the configuration leaves free. Metadata is outside input:
// where another volume has sectors there on one of those members (of this
// array or, against the rules, of another), or the members' reserved end
// begins, the journal is not written. The same sectors on other disks are no
// concern of the journal's.
bool RaidVol::journalAreaFree() const {
    if (lowMap == nullptr || !isParityLevel(lowMap)) {
        return false;
    }
    // The first sector behind the data on each member. With a start of 2048 and 1000 stripes of
    // 128 blocks this is 2048 + 128000 = 130048. The cast keeps the product in 64 bits.
    const ULONG64 first = lowMap->startLba + lowMap->stripeCount * static_cast<ULONG64>(lowMap->stripBlocks);
    const ULONG64 end = first + kDsJournalAreaSectors;
    JournalDisks disks{};
    const CfgRaidMap* own = config != nullptr ? &config->maps[recordMap] : nullptr;
    for (LONG i = 0; i < lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
        const Disk* disk = lowMap->members[i].disk;
        // A member whose capacity is still 0 cannot be measured and is not held against the
        // journal.
        if (disk != nullptr && disk->capacity != 0 && end + kCfgReservedSectors > disk->capacity) {
            return false;
        }
        disks.disk[disks.count] = disk;
        // The runtime member is paired with the record's disk in the same slot only where the
        // record has that slot and lists disks. Otherwise the entry is left null, and holds() can
        // match it by runtime disk alone.
        const bool named = own != nullptr && !own->nested() && static_cast<ULONG>(i) < own->memberCount &&
                           static_cast<ULONG>(i) < kCfgMapMaxMembers;
        disks.cfg[disks.count] = named ? own->members[i].disk : nullptr;
        ++disks.count;
    }
    const CfgArray* ownArray = owner != nullptr ? owner->array : nullptr;
    const RaidQob* engine = owner != nullptr ? owner->engine : nullptr;
    const RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    const CfgArray* array = manager != nullptr ? manager->arrayFirst : ownArray;
    // With a manager the walk covers its whole list of arrays; without one it ends after the
    // volume's own array. The count bounds the walk even if the list should not end.
    for (ULONG a = 0; array != nullptr && a < kCfgRaidDevSlots * kCfgArrayMaxRaidDevs;
         array = manager != nullptr ? array->next : nullptr, ++a) {
        for (ULONG v = 0; v < array->raidDevCount && v < kCfgArrayMaxRaidDevs; ++v) {
            const CfgRaidDev* rd = array->raidDevs[v];
            if (rd == nullptr) {
                continue;
            }
            // The volume's own record is left out by address; config may point at a device's
            // volume or at one of its spans, so both places are compared.
            if (&rd->volume != config && !areaFreeOf(first, end, rd->volume, disks)) {
                return false;
            }
            for (ULONG s = 0; s < rd->spanCount && s < kCfgMaxSpans; ++s) {
                if (&rd->spans[s] != config && !areaFreeOf(first, end, rd->spans[s], disks)) {
                    return false;
                }
                // Its own record's other map is the other layout's span
                // while the volume moves (or is about to move) between two
                // nested layouts; once the new layout is the only one, what
                // is left there is stale.
                if (&rd->spans[s] == config && rd->volume.maps[1].memberCount != 0 &&
                    !otherSpanMapFree(first, end, *config, recordMap, disks)) {
                    return false;
                }
            }
        }
        if (!keptEntriesFree(first, end, *array, disks)) {
            return false;
        }
    }
    return true;
}

bool RaidVol::dsRecordValid() const {
    if (lowMap == nullptr) {
        return false;
    }
    if (lowMap->level < 10) {
        // The journal itself looks whether its sectors are still free.
        return dsMgr != nullptr && dsMgr->dsRecordValid();
    }
    // A nested volume: every span must be covered.
    bool valid = true;
    // Keeps a nested volume without parity spans from being reported as covered merely because no
    // span failed the test.
    bool any = false;
    for (LONG i = 0; i < lowMap->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidVol* span = lowMap->members[i].volume;
        if (span == nullptr || !isParityLevel(span->lowMap)) {
            continue;
        }
        any = true;
        if (span->dsMgr == nullptr || !span->dsRecordValid()) {
            // A single uncovered parity span makes the answer false for the whole volume.
            valid = false;
        }
    }
    return any && valid;
}

void RaidVol::releaseJournals() {
    RaidQob* engine = owner != nullptr ? owner->engine : nullptr;
    // The spans of both layouts while a walk moves the volume between them.
    const RaidMap* layouts[2] = {lowMap, highMap != lowMap ? highMap : nullptr};
    for (const RaidMap* map : layouts) {
        for (LONG i = 0; map != nullptr && map->level >= 10 && i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
            RaidVol* span = map->members[i].volume;
            // A span found in both layouts is released twice, but the second pass finds its
            // journal pointer already null. The comparison with this prevents endless recursion.
            if (span != nullptr && span != this) {
                span->releaseJournals();
            }
        }
    }
    if (fsMgr != nullptr && engine != nullptr) {
        engine->returnFsMgr(fsMgr);
        fsMgr = nullptr;
    }
    releaseOwnJournal();
}

void RaidVol::releaseOwnJournal() {
    RaidQob* engine = owner != nullptr ? owner->engine : nullptr;
    if (dsMgr == nullptr) {
        return;
    }
    // The maps let go of the journal before it returns to the pool, so that neither still points
    // at one the engine can hand out again.
    if (isParityLevel(lowMap)) {
        static_cast<ParityMap*>(lowMap)->journal = nullptr;
    }
    if (isParityLevel(highMap)) {
        static_cast<ParityMap*>(highMap)->journal = nullptr;
    }
    if (engine != nullptr) {
        engine->returnDsMgr(dsMgr);
    }
    dsMgr = nullptr;
}

RaidMapRecord RaidVol::mapRecord(const CfgRaidMap& map, ULONG offset) {
    RaidMapRecord record{};
    record.state = map.state;
    record.level = map.level;
    record.memberCount = map.memberCount;
    record.stripBlocks = map.stripSectors;
    record.blocksPerMember = map.blocksPerMember;
    record.stripeCount = map.stripeCount;
    record.startLba = map.startLba;
    record.failedMember = map.failedSlot;
    record.copies = map.domains;
    record.lbaOffset = offset;
    // The loop is bounded by the sizes of both the configuration's and the record's arrays, but
    // memberCount above is copied unclipped. That is why loops over a map's members carry a bound
    // of their own.
    for (ULONG i = 0; i < map.memberCount && i < kCfgMapMaxMembers && i < static_cast<ULONG>(kRaidMapMaxMembers);
         ++i) {
        record.memberFailed[i] = map.memberState[i];
        if (map.nested()) {
            const CfgRaidMap* span = map.members[i].span;
            if (span != nullptr) {
                record.spans[i] = {span->level, span->memberCount, span->stripSectors};
            }
            continue;
        }
        const CfgDisk* disk = map.members[i].disk;
        if (disk != nullptr) {
            // The length is that of the destination field, so the configuration's serial must be
            // at least as large. A member without a disk keeps the zeroes from the record's
            // initialization.
            memcpy(record.serials[i], disk->serial, sizeof(record.serials[i]));
        }
    }
    return record;
}

RaidMap* RaidVol::createRaidMap(const RaidMapRecord& record) {
    RaidQob* engine = owner != nullptr ? owner->engine : nullptr;
    RaidMap* map = RaidMap::createRaidMap(engine, this, owner, record);
    if (map != nullptr) {
        map->volumeName = owner != nullptr ? owner->name : nullptr;
    }
    return map;
}

// Returns an empty string, not null, for a volume without an owner, so the result can go straight
// into a %s.
const char* RaidVol::name() const { return owner != nullptr ? owner->name : ""; }

// ---- the limit of active requests

LONG RaidVol::memberShare(const RaidMap* map, LONG cost) {
    LONG share = 0;
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        const Disk* disk = map->members[i].disk;
        const LONG uses = disk != nullptr ? disk->volumeUseCount : 1;
        // A disk used by one volume counts in full, as does an empty slot. A shared disk counts
        // one and a half times the cost divided by its users: at cost 32, two volumes ask for 48 /
        // 2 = 24 each and three for 16 each.
        if (uses <= 1) {
            share += cost;
        } else {
            share += (3 * cost / 2) / uses;
        }
    }
    return share;
}

namespace {

// The needs of one map by its level; `assign` sets the flat levels' need
// instead of adding to it.
void addMapNeeds(const RaidMap* map, RaidReqNeeds* needs, bool assign) {
    if (map == nullptr) {
        return;
    }
    LONG* target = nullptr;
    LONG cost = 0;
    switch (map->level) {
    case 0:
        target = &needs->type0;
        cost = 32;
        break;
    case 1:
        target = &needs->type0;
        cost = 24;
        break;
    case 3:
    case 5:
    case 6:
        target = &needs->type5;
        cost = 28;
        break;
    case 30:
    case 50:
        for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
            RaidVol* span = map->members[i].volume;
            if (span == nullptr) {
                continue;
            }
            RaidReqNeeds spanNeeds{};
            // Asking a span also sets that span's own limit. Its parity need is added to both
            // totals, so a nested volume asks for as many plain requests as parity ones.
            span->calcMaxActiveReqs(&spanNeeds);
            needs->type0 += spanNeeds.type5;
            needs->type5 += spanNeeds.type5;
        }
        return;
    default:
        return;
    }
    // Four unshared disks at level 0 come to 4 * 32 = 128 plain requests.
    const LONG share = RaidVol::memberShare(map, cost);
    *target = assign ? share : *target + share;
}

}  // namespace

void RaidVol::calcMaxActiveReqs(RaidReqNeeds* needs) {
    *needs = RaidReqNeeds{};
    if (lowMap == nullptr) {
        return;
    }
    // During a migration between levels both maps count: from level 0 to level 5 the low map fills
    // type0 and the high map type5. At equal levels only the low map is counted. The high map must
    // go first, because assigning would wipe out a need already added.
    if (migrating != 0 && highMap != nullptr && highMap->level != lowMap->level) {
        addMapNeeds(highMap, needs, true);
    }
    addMapNeeds(lowMap, needs, false);

    const LONG values[3] = {needs->type0, needs->type5, needs->dg};
    // The first positive need alone decides the limit, plain before parity. If none is positive,
    // the limit keeps its earlier value.
    for (ULONG i = 0; i < 3; ++i) {
        if (values[i] <= 0) {
            continue;
        }
        RaidQob* engine = owner != nullptr ? owner->engine : nullptr;
        const ULONG percent = engine != nullptr && i < 2 ? engine->reqSharePercent[i] : 100;
        const ULONG64 a = static_cast<ULONG64>(values[i]) * percent;
        // The limit is the need scaled by the engine's share and never falls below 2: a need of
        // 128 at 50 percent gives 6400 / 100 = 64, and a need of 3 at 50 percent gives 2 instead
        // of 1.
        const LONG limit = a < 300 ? 2 : static_cast<LONG>(a / 100);
        maxActiveReqs = savedMaxActiveReqs = limit;
        return;
    }
}

LONG RaidVol::throttledMaxActiveReqs(LONG level, ULONG arrayMembers) {
    struct Row {
        LONG max;
        LONG pct;
        LONG min;
    };
    // The level is an index into this table, not a RAID level; other values use row 0. In row 0,
    // six members give 3, ten give 5 cut to 4, and two give 1 raised to 2. Row 1 allows two per
    // member between 12 and 24, and row 2 always yields 1.
    static constexpr Row kRows[3] = {{4, 50, 2}, {24, 200, 12}, {1, 100, 1}};
    if (level < 0 || level > 2) {
        level = 0;
    }
    const Row& row = kRows[level];
    LONG limit = static_cast<LONG>(static_cast<ULONG64>(row.pct) * arrayMembers / 100);
    if (limit < row.min) {
        limit = row.min;
    }
    if (limit > row.max) {
        limit = row.max;
    }
    return limit;
}

void RaidVol::restoreQueueDepth() {
    maxActiveReqs = savedMaxActiveReqs;
    // Waiting requests are started from here only when none is active; otherwise this call just
    // resets the limit.
    if (activeHostReqs == 0) {
        releasePendingHostReqs(maxActiveReqs);
    }
}

// ---- predicates

namespace {

bool mapHoldsDisk(const RaidMap* map, const Disk* disk) {
    // A spanning map lists volumes, not disks, so usesDisk() on a nested volume does not find the
    // disks beneath its spans.
    if (map == nullptr || map->level >= 10) {
        return false;
    }
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        if (map->members[i].disk == disk) {
            return true;
        }
    }
    return false;
}

LONG largestSpanState(const RaidMap* map, LONG which, bool lowOnly) {
    LONG worst = 0;
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidVol* span = map->members[i].volume;
        if (span == nullptr) {
            continue;
        }
        LONG state = 0;
        if (lowOnly) {
            // A span without a low map counts as failed, while an empty member slot is skipped.
            // Taking the largest value as the worst relies on the states being numbered in order
            // of severity.
            state = span->lowMap != nullptr ? span->lowMap->state : kRaidMapFailed;
        } else {
            state = span->getMapState(which);
        }
        if (state > worst) {
            worst = state;
        }
    }
    return worst;
}

}  // namespace

bool RaidVol::usesDisk(const Disk* disk) const {
    if (disk == nullptr) {
        return false;
    }
    if (mapHoldsDisk(lowMap, disk)) {
        return true;
    }
    return migrating != 0 && mapHoldsDisk(highMap, disk);
}

LONG RaidVol::getMapState(LONG which) const {
    if (lowMap == nullptr) {
        return kRaidMapFailed;
    }
    // Without a high map, a question about it is answered from the low map.
    const RaidMap* chosen = which == 0 || highMap == nullptr ? lowMap : highMap;
    const bool ownerMigrating = owner != nullptr && owner->isMigrating();
    if (ownerMigrating && migrType != 3) {
        if (lowMap->level < 10) {
            return chosen->state;
        }
        // In these migrations the spans of the low map are asked, and the choice of map is passed
        // down to each of them.
        return largestSpanState(lowMap, which, false);
    }
    if (ownerMigrating) {
        if (chosen->level < 10) {
            return chosen->state;
        }
        // Here the chosen map has spans of its own, so the choice is made at this level and only
        // each span's low map is read.
        return largestSpanState(chosen, which, true);
    }
    // Outside a migration the low map answers whichever map was asked for.
    if (lowMap->level < 10) {
        return lowMap->state;
    }
    return largestSpanState(lowMap, which, true);
}


void RaidVol::gotMigrationHelperReq(void*, ULONG_PTR raidReq) {
    // The granted request arrives as the integer argument and goes straight back to its pool.
    // Release is virtual, so each kind of request is given back in its own way.
    if (raidReq != 0) {
        reinterpret_cast<RaidReq*>(raidReq)->release();
    }
}

// ---- the engine's share of RaidReqs among its volumes

namespace {

// Each volume's needs for RaidReqs, asked afresh: the asking also sets the
// volume's limit of active requests from the engine's current shares.
template <typename Visit>
void askEveryVolume(RaidQob* engine, Visit visit) {
    for (LONG i = 0; i < engine->raidDevSlotsInUse && i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        RaidDev* raidDev = engine->raidDevs[i];
        if (raidDev == nullptr || raidDev->volume == nullptr) {
            continue;
        }
        RaidReqNeeds needs{};
        raidDev->volume->calcMaxActiveReqs(&needs);
        visit(needs);
    }
}

}  // namespace

void RaidQob::computeReqShares() {
    ULONG64 needs0 = 0;
    ULONG64 needs5 = 0;
    // This pass only needs the sums, which do not depend on the shares; the limits it sets on the
    // way still follow the old ones and are replaced by the second pass.
    askEveryVolume(this, [&](const RaidReqNeeds& needs) {
        needs0 += needs.type0 > 0 ? static_cast<ULONG64>(needs.type0) : 0;
        needs5 += needs.type5 > 0 ? static_cast<ULONG64>(needs.type5) : 0;
    });
    // Without pools nothing counts as made, so a pool that is needed gets a share of 0 and the
    // limits drop to their floor of 2.
    const ULONG made0 = raidReqPools != nullptr ? raidReqPools->made[kRaidReqPoolPlain] : 0;
    const ULONG made5 = raidReqPools != nullptr ? raidReqPools->made[kRaidReqPoolParity] : 0;
    // With 256 plain requests made and needs of 128 and 384, the share is 25600 / 512 = 50
    // percent. It may exceed 100 when more were made than needed, and without any need it is 100,
    // which also avoids dividing by zero.
    reqSharePercent[0] = needs0 != 0 ? static_cast<ULONG>(static_cast<ULONG64>(made0) * 100 / needs0) : 100;
    reqSharePercent[1] = needs5 != 0 ? static_cast<ULONG>(static_cast<ULONG64>(made5) * 100 / needs5) : 100;
    // Again with the new shares, so that every limit follows them.
    askEveryVolume(this, [](const RaidReqNeeds&) {});
}
