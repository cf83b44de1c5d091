#include "raid/volume/RaidDev.h"

#include <cstring>
#include <new>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// Per-kind entry limits of a volume's error-log view.
constexpr UCHAR kErrorLogKindLimits[6] = {8, 1, 1, 2, 4, 4};

// The volume's LBA offset comes from its configuration (its metadata); the
// host may address the size less that offset.
ULONG configLbaOffset(const CfgRaidDev* cfg) { return cfg != nullptr ? cfg->lbaOffset : 0; }

}  // namespace

// ---- construction

RaidDev::RaidDev(RaidQob* owner, LONG number, CfgRaidDev* cfg)
    : IoTarget(),
      patrolTickEvent(&RaidDev::patrolTick, this, 0, 1, false),
      patrolStartEvent(&RaidDev::patrolStartDue, this, 0, kRaidDevPatrolStartTicks, false) {
    runtimeStarted = IoTargetRun::Started;
    path = target = lun = 0xFF;
    engine = owner;
    hostSetting0 = 1;
    hostSetting1 = 1;
    hostSetting2 = 0;
    hostSetting3 = 60000000;
    hostSetting4 = 1;
    hostSetting5 = 512;
    lastD3PowerAction = kRaidDevNoPowerAction;
    patrolDue = 1;

    // A new volume leaves the array-lock protocol as if it had just released
    // the lock; nothing asks for a relock at construction.
    mode = RaidDevMode::ReleasingArrayLock;
    host::logPrint(4, "RaidDev::setMode: RaidDev::setMode: Changing mode from %s to %s for raidDev %s\n",
                   modeName(mode), modeName(RaidDevMode::Suspended), name);
    mode = RaidDevMode::Suspended;

    ordinal = number;
    // The error log and the I/O path come first in the memory: a re-bind to a
    // changed configuration builds the volume objects again behind them and
    // must not overwrite what the host's requests go through.
    void* logPlace = MemoryMgr::memAlloc(engine, sizeof(ErrorLog));
    errorLog = logPlace != nullptr ? new (logPlace) ErrorLog() : nullptr;
    void* place = MemoryMgr::memAlloc(engine, sizeof(IoPathMgr));
    const IoPathMgr::LayerPlaces layers =
        place != nullptr ? IoPathMgr::takeLayerPlaces(engine) : IoPathMgr::LayerPlaces{};
    const MemoryMgr* memory = engine != nullptr ? engine->memoryMgr : nullptr;
    if (memory != nullptr && engine->memory.mode == MemoryAllocator::kModeRaidDevBlock) {
        rebindCursor = memory->blockCursor;
    }
    attachConfig(cfg);

    ioPath = place != nullptr ? new (place) IoPathMgr(engine, this, layers) : nullptr;
}

void RaidDev::attachConfig(CfgRaidDev* cfg) {
    config = cfg;
    if (cfg == nullptr) {
        return;
    }
    cfg->raidDev = this;
    array = cfg->array;
    memcpy(name, cfg->name, kRaidDevNameChars);
    name[kRaidDevNameChars] = '\0';
    capacityChanged = 0;

    void* place = MemoryMgr::memAlloc(engine, sizeof(RaidVol));
    volume = place != nullptr ? new (place) RaidVol(this, &cfg->volume, false, false) : nullptr;

    size = cfg->sizeSectors;
    const ULONG offset = configLbaOffset(cfg);
    capacity = size > offset ? size - offset : 0;
    throttleLevel = static_cast<LONG>(cfg->ioThrottleLevel);

    if (volume != nullptr) {
        host::logPrint(4, "RaidDev::setMigrType: RaidDev '%s' setting migration type: %d to %d\n", name,
                       static_cast<int>(migrType), static_cast<int>(volume->migrType));
        migrType = volume->migrType;
    }

    // The error log is made with the RaidDev: one made here would sit among
    // the objects a re-bind builds again.
    if (errorLog != nullptr) {
        errorLog->attach(nullptr, static_cast<ULONG>(path) << 16 | static_cast<ULONG>(target) << 8 | lun);
    }
    (void)kErrorLogKindLimits;

    markingDirty = 0;
    writesUnreplied = 0;
    flushCount = 0;
    dirtyStoreRetries = 0;
    cfg->flags &= ~RaidDevCfgFlag::ParityRebuildDue;
    boundByte = 0;
    deviceResetActive = 0;
    lunResetActive = 0;
    cacheFlushActive = 0;
    migrSuspendsOut = 0;
    shutdownState = 0;
    migrStartPending = 0;

    // Spans of a nested volume: each span's RaidVol is a member of the top
    // maps, entered as a disk would be.
    if (cfg->spanCount > 0 && volume != nullptr && volume->lowMap != nullptr && volume->highMap != nullptr) {
        const bool reshapingSpans = volume->migrating != 0 && volume->migrType == MigrType::General &&
                                    volume->lowMap->level >= 10 && volume->highMap->level >= 10;
        for (ULONG i = 0; i < cfg->spanCount && i < kCfgMaxSpans && i < static_cast<ULONG>(kRaidMapMaxMembers);
             ++i) {
            void* spanPlace = MemoryMgr::memAlloc(engine, sizeof(RaidVol));
            RaidVol* span = spanPlace != nullptr ? new (spanPlace) RaidVol(this, &cfg->spans[i], false, true)
                                                 : nullptr;
            if (span == nullptr) {
                continue;
            }
            // A migration between a flat and a nested layout: only the
            // nested one lists the spans. Between two nested layouts the
            // old one's spans are volumes of their own, from the other map
            // of each span record.
            RaidVol* oldSpan = span;
            if (reshapingSpans) {
                void* oldPlace = MemoryMgr::memAlloc(engine, sizeof(RaidVol));
                oldSpan = oldPlace != nullptr ? new (oldPlace) RaidVol(this, &cfg->spans[i], true, true) : nullptr;
                if (oldSpan == nullptr || oldSpan->lowMap == nullptr) {
                    continue;
                }
            }
            if (volume->lowMap->level >= 10) {
                volume->lowMap->members[i].volume = span;
                volume->lowMap->spanMaps[i] = span->lowMap;
            }
            if (volume->highMap->level >= 10) {
                volume->highMap->members[i].volume = oldSpan;
                volume->highMap->spanMaps[i] = oldSpan->lowMap;
            }
        }
    }

    const MemoryMgr* blockMemory = engine != nullptr ? engine->memoryMgr : nullptr;
    if (blockMemory != nullptr && engine->memory.mode == MemoryAllocator::kModeRaidDevBlock) {
        objectsEnd = blockMemory->blockCursor;
        objectsRemaining = blockMemory->blockRemaining;
    }

    // Recovery mirror: the partner named by the configuration.
    mirrorRole = 0;
    partnerIndex = 0;
    if (volume != nullptr && volume->lowMap != nullptr && volume->lowMap->level == 1 &&
        (cfg->flags & RaidDevCfgFlag::RecoveryMirror) != 0) {
        partnerIndex = static_cast<LONG>(cfg->vyxPartner);
    }
    mirrorBytes[0] = mirrorBytes[1] = mirrorBytes[2] = 0;
}

bool RaidDev::buildSpanVolumes(CfgRaidVol* records, ULONG count, ULONG which, RaidVol** spans) {
    MemoryMgr* memory = engine != nullptr ? engine->memoryMgr : nullptr;
    // Never in the middle of another RaidDev's construction.
    if (memory == nullptr || records == nullptr || count > kCfgMaxSpans ||
        engine->memory.mode == MemoryAllocator::kModeRaidDevBlock) {
        return false;
    }
    const bool inBlock = memoryBlock != nullptr && objectsEnd != nullptr;
    ULONG volumeBytes = 0;
    ULONG mapBytes = 0;
    if (!MemoryAllocator::roundSize(sizeof(RaidVol), &volumeBytes) ||
        !MemoryAllocator::roundSize(kRaidMapStorageBytes, &mapBytes)) {
        return false;
    }
    // Each span: its volume and its two maps.
    const ULONG64 needed = static_cast<ULONG64>(count) * (volumeBytes + 2ull * mapBytes);
    if (inBlock && (objectsRemaining < 0 || needed > static_cast<ULONG64>(objectsRemaining))) {
        host::logPrint(2, "RaidDev::buildSpanVolumes: '%s' no room for %u spans in its memory block\n", name,
                       static_cast<unsigned>(count));
        return false;
    }
    if (inBlock) {
        memory->beginRaidDevBlock(memoryBlock, kRaidDevBlockPayloadBytes);
        memory->blockCursor = objectsEnd;
        memory->blockRemaining = objectsRemaining;
    }
    bool built = true;
    for (ULONG i = 0; i < count; ++i) {
        void* place = MemoryMgr::memAlloc(engine, sizeof(RaidVol));
        spans[i] = place != nullptr ? new (place) RaidVol(this, &records[i], which != 0, true) : nullptr;
        built = built && spans[i] != nullptr && spans[i]->lowMap != nullptr && spans[i]->highMap != nullptr;
    }
    if (inBlock) {
        if (built) {
            objectsEnd = memory->blockCursor;
            objectsRemaining = memory->blockRemaining;
        }
        memory->endRaidDevBlock();
    }
    if (!built) {
        // What was taken of the block is taken back with the cursor.
        for (ULONG i = 0; i < count; ++i) {
            if (spans[i] != nullptr) {
                spans[i]->releaseJournals();
            }
            spans[i] = nullptr;
        }
    }
    return built;
}

void RaidDev::initErrorLog() {
    if (errorLog == nullptr) {
        return;
    }
    errorLog->attach(array != nullptr ? &array->errorLog : nullptr,
                     static_cast<ULONG>(path) << 16 | static_cast<ULONG>(target) << 8 | lun);
}

// ---- dirty marking

void RaidDev::storeArrayMetadataAfter(const QobEvent& after, ULONG changeBits) {
    if (array != nullptr && array->mpbMgr != nullptr) {
        array->mpbMgr->storeMpbAfter(after, static_cast<UCHAR>(changeBits));
        return;
    }
    // No metadata manager to wait for: the continuation runs on the worker.
    engine->eventQueue().post(after);
}

void RaidDev::markDirty() {
    if (markingDirty != 0) {
        return;
    }
    markingDirty = 1;
    vyxPartnerWrote();
    storeArrayMetadataAfter(QobEvent{&RaidDev::volumeMarkedDirty, this, 0}, kMpbStoreCleanDirty);
}

void RaidDev::volumeMarkedDirty(void* argument, ULONG_PTR) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    RaidVol* vol = self->volume;
    self->markingDirty = 0;
    if (vol == nullptr) {
        return;
    }
    const MpbMgr* store = self->array != nullptr ? self->array->mpbMgr : nullptr;
    if (vol->dirtyStatus == RaidVolDirty::Clean && store != nullptr &&
        store->lastOutcome == MpbStoreOutcome::NotTaken && !store->storeIsOwed()) {
        // No member took the dirty mark, after every retry: the writes that
        // waited for it fail; the members' failures are the disk path's.
        host::logPrint(3, "RaidDev::volumeMarkedDirty: %s: no member holds the dirty mark, writes fail\n", self->name);
        self->dirtyStoreRetries = 0;
        vol->failPendingWrites(QobIoDetail::HardwareError);
        vol->releasePendingHostReqs(vol->maxActiveReqs - vol->activeHostReqs);
        return;
    }
    if (vol->dirtyStatus == RaidVolDirty::Clean) {
        host::logPrint(2, "RaidDev::volumeMarkedDirty: WAITING FOR DIRTY!\n");
        qobAbort(kQobAbortEngineCheck);
        // The disks do not say dirty: a write now could leave a stripe that
        // no start-up would know to repair. Try the store again a few times;
        // then the writes that wait for it fail rather than run unrecorded.
        if (self->dirtyStoreRetries < kRaidDevDirtyStoreRetries) {
            ++self->dirtyStoreRetries;
            self->markDirty();
            return;
        }
        self->dirtyStoreRetries = 0;
        vol->failPendingWrites(QobIoDetail::HardwareError);
        vol->releasePendingHostReqs(vol->maxActiveReqs - vol->activeHostReqs);
        return;
    }
    self->dirtyStoreRetries = 0;
    vol->releasePendingHostReqs(vol->maxActiveReqs - vol->activeHostReqs);
}

// ---- predicates and queries

// A nested volume migrates in its spans (a type-3 migration in the spans of
// the map with more members); its own RaidVol never carries the mark then.
bool RaidDev::isMigrating() const {
    if (volume == nullptr) return false;
    if (volume->migrating != 0) return true;
    const RaidMap* low = volume->lowMap;
    if (low == nullptr || low->level < 10) return false;
    const RaidMap* spans = low;
    if (volume->migrType == 3 && volume->highMap != nullptr && volume->highMap->memberCount > low->memberCount) {
        spans = volume->highMap;
    }
    for (LONG i = 0; i < spans->memberCount && i < kRaidMapMaxMembers; ++i) {
        const RaidVol* span = spans->members[i].volume;
        if (span != nullptr && span != volume && span->migrating != 0) return true;
    }
    return false;
}

bool RaidDev::isRecoveryMirror() const {
    return config != nullptr && (config->flags & RaidDevCfgFlag::RecoveryMirror) != 0 && volume != nullptr &&
           volume->lowMap != nullptr && volume->lowMap->level == 1;
}

RaidVol* RaidDev::findRaidVolForDisk(const Disk* disk) const {
    if (volume == nullptr) {
        return nullptr;
    }
    if (volume->usesDisk(disk)) {
        return volume;
    }
    const LONG spans = getSubVolumeCount();
    for (LONG i = 0; i < spans && i < kRaidMapMaxMembers && volume->lowMap != nullptr; ++i) {
        RaidVol* span = volume->lowMap->members[i].volume;
        if (span != nullptr && span->usesDisk(disk)) {
            return span;
        }
    }
    return nullptr;
}

LONG RaidDev::getSubVolumeCount() const {
    if (volume == nullptr || volume->lowMap == nullptr) {
        return 0;
    }
    const LONG low = volume->lowMap->getSubVolumeCount();
    if (volume->migrating != 0 && volume->migrType == 3 && volume->highMap != nullptr) {
        const LONG high = volume->highMap->getSubVolumeCount();
        return high > low ? high : low;
    }
    return low;
}

namespace {

ULONG mapMaxTransfer(const RaidMap* map, ULONG limit) {
    if (map == nullptr) {
        return limit;
    }
    for (LONG i = 0; i < map->memberCount && i < kRaidMapMaxMembers; ++i) {
        ULONG memberLimit = 0;
        if (map->level >= 10) {
            const RaidVol* span = map->members[i].volume;
            memberLimit = span != nullptr ? span->maxTransfer : kRaidVolSpanMaxTransfer;
        } else {
            const Disk* disk = map->members[i].disk;
            if (disk == nullptr) {
                continue;
            }
            memberLimit = disk->maxTransfer;
        }
        if (memberLimit < limit) {
            limit = memberLimit;
        }
    }
    return limit;
}

}  // namespace

ULONG RaidDev::getMaxTransferBytes() const {
    ULONG limit = static_cast<ULONG>(kRaidDevMaxTransferBytes);
    if (volume == nullptr) {
        return limit;
    }
    limit = mapMaxTransfer(volume->lowMap, limit);
    if (volume->migrating != 0) {
        limit = mapMaxTransfer(volume->highMap, limit);
    }
    return limit;
}

LONG RaidDev::getVolumeState() const {
    if (volume == nullptr) {
        return kRaidMapFailed;
    }
    const LONG a = volume->getMapState(1);
    const LONG b = volume->getMapState(0);
    return a >= b ? a : b;
}

namespace {

bool arrayCaching(const CfgArray* array) {
    if (array == nullptr || array->mpbMgr == nullptr || array->mpbMgr->buffer == nullptr) {
        return false;
    }
    return (mpbGet32(array->mpbMgr->buffer, MpbHdr::Attributes) & MpbAttr::Cached) != 0;
}

}  // namespace

LONG RaidDev::isTrimSupported() const {
    const bool allTrim = array != nullptr && array->allMembersSupportTrim();
    if (config != nullptr && config->cacheMode != 0) {
        return engineGlobals().QelTrimEnabled != 0 && allTrim ? 1 : 0;
    }
    if (arrayCaching(array) && allTrim) {
        return 1;
    }
    if (volume == nullptr || volume->lowMap == nullptr) {
        return 0;
    }
    const LONG level = volume->lowMap->level;
    if (level == 0 || level == 1) {
        return allTrim && engine->featureFlagC != 0 ? 1 : 0;
    }
    return 0;
}

LONG RaidDev::getVolumeTypeCode() const {
    if (config != nullptr && config->cacheMode != 0) {
        return 2;
    }
    if (volume == nullptr || volume->lowMap == nullptr) {
        return 0;
    }
    switch (volume->lowMap->level) {
    case 0:
        return arrayCaching(array) ? 3 : 1;
    case 1:
        if (config != nullptr && (config->flags & RaidDevCfgFlag::RecoveryMirror) != 0) {
            return 5;
        }
        return volume->lowMap->memberCount == 4 ? 7 : 4;
    case 5:
        return 6;
    default:
        return 0;
    }
}

LONG RaidDev::coalescerEligibility() const {
    // The engine has no non-volatile cache manager in this build.
    if (engine == nullptr || engine->nvCacheMgr == nullptr) {
        return -1;
    }
    if (!isNvCached() || nvFlushFlags[0] != 0) {
        return 0;
    }
    return nvFlushFlags[1] == 0 ? 1 : 0;
}

USHORT RaidDev::nvCacheMode() const { return config != nullptr ? config->cacheMode : 0; }

bool RaidDev::isNvCached() const {
    constexpr USHORT kOff = 0, kDisabledPerformance = 10, kDisabledSafe = 11;
    const USHORT mode = nvCacheMode();
    return mode != kOff && mode != kDisabledPerformance && mode != kDisabledSafe;
}

bool RaidDev::matchesNvCacheMetadata() const {
    // Without a cache device volume in the engine there is nothing to match.
    for (LONG i = 0; i < engine->raidDevSlotsInUse && i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        const RaidDev* other = engine->raidDevs[i];
        if (other != nullptr && other->config != nullptr &&
            (other->config->flags & RaidDevCfgFlag::NvCacheDevice) != 0) {
            // The cache metadata lives with the non-volatile cache manager,
            // which this build does not carry.
            return false;
        }
    }
    return false;
}

LONG RaidDev::getMemberKindMix() const {
    if (array == nullptr) {
        return 0;
    }
    ULONG ones = 0;
    ULONG others = 0;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array->members[i];
        if (member == nullptr || member->disk == nullptr) {
            continue;
        }
        if ((member->disk->identityWords16[0] & 0xFFFF) == 1) {
            ++ones;
        } else {
            ++others;
        }
    }
    if (ones == 0) {
        return 0;
    }
    return others == 0 ? 1 : 2;
}

// ---- posted and timer entries

void RaidDev::activated(void* argument, ULONG_PTR) {
    RaidDev* self = static_cast<RaidDev*>(argument);
    if (self->mode != RaidDevMode::Active) {
        return;
    }
    self->vyxActivated();
    // The non-volatile cache's power policy belongs to a layer this build
    // does not carry.
}

// ---- names for traces

const char* RaidDev::stateName() const {
    if (volume == nullptr) {
        return "Unknown";
    }
    return volume->migrating != 0 ? "Migrating" : "Normal";
}

const char* RaidDev::modeName(LONG value) {
    switch (value) {
    case RaidDevMode::Suspended:
        return "Suspended";
    case RaidDevMode::AcquiringArrayLock:
        return "AcquiringArrayLock";
    case RaidDevMode::BecomingActive:
        return "BecomingActive";
    case RaidDevMode::Active:
        return "Active";
    case RaidDevMode::ReleasingArrayLock:
        return "ReleasingArrayLock";
    default:
        return "Unknown";
    }
}

const char* RaidDev::patrolStateName(LONG value) {
    switch (value) {
    case RaidDevPatrol::Stopped:
        return "Stopped";
    case RaidDevPatrol::Running:
        return "Running";
    case RaidDevPatrol::Idle:
        return "Idle";
    default:
        return "Unknown";
    }
}
