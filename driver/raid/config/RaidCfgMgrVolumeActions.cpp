// Volume actions: a management request writes an action code and its
// parameter into a volume's record and asks for volume actions; each array
// with pending actions takes its CfgActions request exclusively, runs them,
// stores its metadata, and the one done-notification runs once no volume
// action, disk action or creation is left. Deleting a volume, and with it
// the configuration reset, is a volume action too. Worker thread only.
#include <string.h>

#include "raid/cache/VolCache.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/nvcache/NvCacheControlData.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// Volume action codes (the volume record's pending action).
namespace VolAction {
constexpr ULONG None = 0;
constexpr ULONG Delete = 1;
constexpr ULONG StateChange = 2;
constexpr ULONG InitParity = 3;
constexpr ULONG VerifyParity = 4;
constexpr ULONG StateChangeB = 5;
constexpr ULONG AbortMigration = 6;
constexpr ULONG Migrate = 7;
constexpr ULONG Expand = 8;
constexpr ULONG Policy = 9;
constexpr ULONG DefaultPair = 10;
constexpr ULONG WriteCachePolicy = 11;
constexpr ULONG DissolveNvCache = 12;
constexpr ULONG RecoveryMirrorA = 13;
constexpr ULONG RecoveryMirrorB = 14;
constexpr ULONG NvCachePolicy = 15;
constexpr ULONG ResetNvCacheMetadata = 17;
constexpr ULONG SpinDownPolicy = 18;
constexpr ULONG NvCacheSafeToOff = 19;
}  // namespace VolAction

// Disk actions the configuration reset asks for.
constexpr ULONG kDiskActionResetSpare = 7;
constexpr ULONG kDiskActionResetOffline = 11;
constexpr ULONG kDiskActionWriteCacheOff = 12;

constexpr ULONG kDeleteWipeBytes = 0x4000;

// Cache modes as the volume's configuration records them.
namespace CacheMode {
constexpr ULONG Off = 0;
constexpr ULONG OffToSafe = 1;
constexpr ULONG Safe = 3;
constexpr ULONG SafeToOff = 4;
constexpr ULONG Performance = 5;
constexpr ULONG PerformanceToOff = 6;
constexpr ULONG PerformanceToSafe = 7;
constexpr ULONG HasFailed = 9;
constexpr ULONG DisabledPerf = 10;
constexpr ULONG DisabledSafe = 11;
constexpr ULONG End = 12;
}  // namespace CacheMode

// A volume this large has segments the frame keys cannot name.
constexpr ULONG64 kNvCacheLargestVolumeSectors = 0xFF37FFFF0ull;
constexpr ULONG64 kCfgCacheDeviceBoundEvent = 0x10000;

// The cache policy the cache metadata's flags give a bound volume.
ULONG cachePolicyFromFlags(ULONG flags) {
    if ((flags & 0x10000000u) != 0) return 1;
    if ((flags & 0x8000000u) != 0) return 2;
    if ((flags & 0x4000000u) != 0) return 3;
    return 0;
}

// A volume's identifier: its array's original family and its sequence.
void volumeIdentity(const CfgRaidDev* volume, ULONG* family, ULONG* sequence) {
    const MpbMgr* store = volume->array != nullptr ? volume->array->mpbMgr : nullptr;
    *family = store != nullptr ? store->originalFamily : 0;
    *sequence = static_cast<USHORT>(volume->sequenceNumber);
}

void noStoreOutcome(void*, ULONG_PTR) {}

bool validSpinDownPolicy(ULONG value) { return value == 0 || value == 60 || value == 600 || value == 0xFFFFFFFFu; }

QobEvent volumeEvent(QobEventCallback callback, CfgArray* array, CfgRaidDev* volume) {
    return QobEvent{callback, array, reinterpret_cast<ULONG_PTR>(volume)};
}

// The array's store, then the event; without a metadata manager the event
// is posted, so that an action never ends inside its own start.
void storeThen(CfgArray* array, const QobEvent& event) {
    if (array->mpbMgr != nullptr) {
        array->mpbMgr->storeMpbAfter(event, kMpbStoreConfigChange);
        return;
    }
    array->engine->eventQueue().post(event);
}

bool mirroredToEveryMember(const CfgRaidDev* volume) {
    const CfgRaidMap& map = volume->dataMap();
    return map.level == 1 && volume->array != nullptr && map.domains == volume->array->memberCount;
}

}  // namespace

// ---------------------------------------------------------------- the request

ULONG RaidCfgMgr::triggerVolumeActions() {
    if (createInProgress != 0) {
        return static_cast<ULONG>(ConfigResult::VolumeActionsInProgress);
    }
    for (const CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        if (array->volumeActionsRunning != 0) {
            return static_cast<ULONG>(ConfigResult::VolumeActionsInProgress);
        }
    }
    if (countRunningDiskActions() != 0) {
        return static_cast<ULONG>(ConfigResult::DiskActionsInProgress);
    }
    for (ULONG i = 0; i < raidDevCount && i < kCfgRaidDevSlots; ++i) {
        if (raidDevTable[i] != nullptr) {
            raidDevTable[i]->actionResult = ConfigResult::Ok;
        }
    }
    lastResult = ConfigResult::Ok;
    lastResultByte = 0;
    bool queued = false;
    for (CfgArray* array = arrayFirst; array != nullptr;) {
        CfgArray* following = array->next;
        queued = array->triggerVolumeActions() || queued;
        array = following;
    }
    if (!queued) {
        // Nothing to wait for: the requester hears of it now rather than never.
        notifyCfgActionsDone();
    }
    return 0;
}

void RaidCfgMgr::setCfgActionsDoneNotify(CfgActionsDoneCallback callback, void* argument1, ULONG_PTR argument2) {
    if (doneNotifyPending != 0) {
        host::logPrint(2, "RaidCfgMgr::setCfgActionsDoneNotify: setCfgActionsDoneNotify called with notify pending\n");
        qobAbort(kQobAbortEngineCheck);
        return;
    }
    doneNotify = callback;
    doneNotifyArgument1 = argument1;
    doneNotifyArgument2 = argument2;
    doneNotifyPending = 1;
}

void RaidCfgMgr::notifyCfgActionsDone() {
    if (doneNotifyPending == 0) {
        return;
    }
    ULONG volumeActions = 0;
    for (const CfgArray* array = arrayFirst; array != nullptr; array = array->next) {
        volumeActions += array->volumeActionsRunning;
    }
    const ULONG diskActions = countRunningDiskActions();
    if (volumeActions + createInProgress + diskActions != 0) {
        host::logPrint(4, "RaidCfgMgr::notifyCfgActionsDone: waiting on %d vol actions and %d disk actions\n",
                       static_cast<int>(volumeActions), static_cast<int>(diskActions));
        return;
    }
    doneNotifyPending = 0;
    const CfgActionsDoneCallback callback = doneNotify;
    doneNotify = nullptr;
    if (callback != nullptr) {
        callback(doneNotifyArgument1, doneNotifyArgument2);
    }
}

void RaidCfgMgr::forwardCfgActionsDone(void* event, ULONG_PTR) {
    const auto* waiting = static_cast<const QobEvent*>(event);
    if (waiting != nullptr && waiting->callback != nullptr) {
        waiting->callback(waiting->argument1, waiting->argument2);
    }
}

// ---------------------------------------------------------------- per array

bool CfgArray::triggerVolumeActions() {
    cfgActionsLockHeld = 0;
    ULONG pending = 0;
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        if (raidDevs[i] != nullptr && raidDevs[i]->pendingAction != VolAction::None) {
            ++pending;
        }
    }
    if (pending == 0) {
        return false;
    }
    volumeActionsRunning += pending;
    cfgActionsReq.init(QobEvent{&CfgArray::gotVolActionsArrayLock, this, 1},
                       QobEvent{&CfgArray::volActionsPreempted, this, 0}, kArraySemExclusive);
    if (!semaphore.lock(&cfgActionsReq)) {
        // The request is still queued from a run that did not end: nothing
        // can be started over it.
        host::logPrint(2, "CfgArray::triggerVolumeActions: the CfgActions request is already queued\n");
        qobAbort(kQobAbortEngineCheck);
        volumeActionsRunning -= pending;
        return false;
    }
    return true;
}

void CfgArray::volActionsPreempted(void*, ULONG_PTR) {
    // Volume actions are short and end by themselves; a waiter gets the
    // array when they have.
}

void CfgArray::gotVolActionsArrayLock(void* context, ULONG_PTR held) {
    auto* self = static_cast<CfgArray*>(context);
    RaidCfgMgr* manager = self->engine->raidCfgMgr;
    self->cfgActionsLockHeld = held != 0 ? 1 : 0;
    // A deletion takes the volume out of raidDevs while the loop runs.
    CfgRaidDev* volumes[kCfgArrayMaxRaidDevs] = {};
    const ULONG count = self->raidDevCount < kCfgArrayMaxRaidDevs ? self->raidDevCount : kCfgArrayMaxRaidDevs;
    for (ULONG i = 0; i < count; ++i) {
        volumes[i] = self->raidDevs[i];
    }
    for (ULONG i = 0; i < count; ++i) {
        CfgRaidDev* volume = volumes[i];
        if (volume == nullptr || volume->pendingAction == VolAction::None) {
            continue;
        }
        const ConfigResult result = self->doVolAction(volume);
        volume->actionResult = result;
        if (result == ConfigResult::Ok) {
            continue;
        }
        host::logPrint(3, "CfgArray::gotVolActionsArrayLock: vol=%s action %lu refused (%lu)\n", volume->name,
                       static_cast<unsigned long>(volume->pendingAction), static_cast<unsigned long>(result));
        if (volume->raidDev != nullptr) {
            volume->raidDev->migrStartPending = 0;
        }
        if (self->volumeActionsRunning > 0) {
            --self->volumeActionsRunning;
        }
        manager->lastResult = result;
    }
    if (self->volumeActionsRunning == 0) {
        self->unlockCfgActionsArraySemaphore();
        manager->notifyCfgActionsDone();
    }
}

ConfigResult CfgArray::doVolAction(CfgRaidDev* volume) {
    RaidCfgMgr* manager = engine->raidCfgMgr;
    const ULONG parameter = volume->actionParameter;
    const QobEvent done = volumeEvent(&CfgArray::volActionDone, this, volume);
    const bool migrating = volume->isMigrating();
    const UCHAR level = volume->dataMap().level;
    switch (volume->pendingAction) {
        case VolAction::Delete:
            return manager->deleteVolume(volume, done);
        case VolAction::StateChange:
        case VolAction::StateChangeB:
            // Disabling the parity runs as a migration without units: the
            // action is done once the maps' new state is stored. A volume
            // without parity, or one already uninitialised or degraded, is
            // refused by the engine.
            if (volume->raidDev == nullptr) {
                return ConfigResult::Unspecified;
            }
            volume->raidDev->setMigrStartNotify(done);
            return engine->disableParity(volume->name) == 0 ? ConfigResult::Ok : ConfigResult::Unspecified;
        case VolAction::InitParity:
            if (volume->raidDev == nullptr) {
                return ConfigResult::InitParityFailed;
            }
            // The action is done once the migration's start is stored.
            volume->raidDev->setMigrStartNotify(done);
            return engine->initParity(volume->name, 0) == 0 ? ConfigResult::Ok : ConfigResult::InitParityFailed;
        case VolAction::VerifyParity: {
            if (migrating) {
                return ConfigResult::AlreadyMigrating;
            }
            const bool fix = parameter != 0;
            // Fixing a level-0 volume, verifying one that is not normal, or a
            // start that fails: all refused the same way. Normal is the state
            // management reads: a parity map of up to four members is never
            // initialised (its writes always rebuild the row's parity), so
            // its parity is as good as a normal map's and can be verified.
            // A fix may also take an uninitialised map (it writes the parity
            // the map lacks), but never a degraded or failed one: with a
            // member missing a row has nothing to compare its parity with,
            // and the walk would end failing the members it still has.
            const ULONG state = volume->getRaidState();
            const bool lacksMember = state >= CfgMapState::Degraded;
            if (volume->raidDev == nullptr || (fix && (level == 0 || lacksMember)) ||
                (!fix && state != CfgMapState::Normal)) {
                return ConfigResult::VerifyParityFailed;
            }
            volume->raidDev->setMigrStartNotify(done);
            return engine->verifyParity(volume->name, fix, 0) == 0 ? ConfigResult::Ok
                                                                   : ConfigResult::VerifyParityFailed;
        }
        case VolAction::AbortMigration: {
            // The array is held for the actions, so a migration of it is
            // suspended here and ends at once; the flag that asks for the
            // parity to be rebuilt goes too, or the rebuild check would
            // start a verify again. With nothing migrating only the flag
            // goes.
            if (volume->raidDev != nullptr && engine->abortMigration(volume->name) < 0) {
                return ConfigResult::AbortMigrationFailed;
            }
            volume->clearFlags(CfgRaidDevFlag::RebuildParity);
            storeThen(this, done);
            return ConfigResult::Ok;
        }
        case VolAction::Migrate:
            volume->pendingAction = VolAction::None;
            return manager->migrateVolume(volume, done);
        case VolAction::Expand:
            volume->pendingAction = VolAction::None;
            return manager->migrateVolume(volume, done);
        case VolAction::Policy: {
            const ULONG low = parameter & 0xFF;
            volume->policyHigh = static_cast<UCHAR>((parameter >> 8) & 0xFF);
            volume->policyLow = static_cast<UCHAR>(low > 2 ? 2 : low);
            if (volume->raidDev != nullptr && volume->raidDev->ioPath != nullptr &&
                volume->raidDev->ioPath->volCache != nullptr) {
                static_cast<VolCache*>(volume->raidDev->ioPath->volCache)->policyChanged();
            }
            storeThen(this, done);
            return ConfigResult::Ok;
        }
        case VolAction::DefaultPair:
            if (parameter != 0) {
                volume->setFlags(CfgRaidDevFlag::DefaultPair);
            } else {
                volume->clearFlags(CfgRaidDevFlag::DefaultPair);
            }
            storeThen(this, done);
            return ConfigResult::Ok;
        case VolAction::WriteCachePolicy: {
            const ULONG wanted = parameter & CfgRaidDevFlag::WriteCacheMask;
            volume->clearFlags(CfgRaidDevFlag::WriteCacheMask & ~wanted);
            volume->setFlags(wanted);
            engine->eventQueue().post(volumeEvent(&CfgArray::storeThenVolActionDone, this, volume));
            return ConfigResult::Ok;
        }
        case VolAction::DissolveNvCache:
            if (migrating) {
                return ConfigResult::AlreadyMigrating;
            }
            if ((volume->flags & CfgRaidDevFlag::NvCacheVolume) == 0) {
                return ConfigResult::InvalidParameter;
            }
            // Only a cache that accelerates nothing goes: a volume it still
            // accelerates may have data nowhere else (turning its cache off
            // destages that first, and then lets go of the volume).
            if (engine->findNvCachedRaidDev() != nullptr) {
                host::logPrint(3, "CfgArray::doVolAction: the cache of '%s' still accelerates a volume\n",
                               volume->name);
                return ConfigResult::NvCacheInUse;
            }
            volume->pendingAction = VolAction::None;
            // The cache lets go of the device and leaves an empty header on
            // it first, so the drives never again read as a cache.
            if (engine->nvCacheMgr != nullptr &&
                engine->nvCacheMgr->resetMetadata(volumeEvent(&CfgArray::dissolveCacheDevice, this, volume))) {
                return ConfigResult::Ok;
            }
            return dissolveNow(volume);
        case VolAction::RecoveryMirrorA:
        case VolAction::RecoveryMirrorB: {
            const bool modeChange = volume->pendingAction == VolAction::RecoveryMirrorB;
            if (level != 1) {
                return modeChange ? ConfigResult::InvalidRaidLevel : ConfigResult::Unspecified;
            }
            if (!modeChange && parameter > 4) {
                return ConfigResult::InvalidParameter;
            }
            if (volume->raidDev == nullptr) {
                return ConfigResult::DiskNotFound;
            }
            volume->pendingAction = VolAction::None;
            // Sleep, wake, mount apart and take back, swap and mode of the
            // recovery mirror (13), or making and unmaking one (14).
            bool finished = false;
            const ULONG answer = modeChange ? volume->raidDev->setVyxMode(parameter, done, &finished)
                                            : volume->raidDev->doVyxAction(parameter, done, &finished);
            if (answer == static_cast<ULONG>(ConfigResult::Ok) && finished) {
                storeThen(this, done);
            }
            return static_cast<ConfigResult>(answer);
        }
        case VolAction::NvCachePolicy:
            volume->pendingAction = VolAction::None;
            return applyNvCachePolicy(volume, parameter, done);
        case VolAction::ResetNvCacheMetadata: {
            if ((volume->flags & CfgRaidDevFlag::NvCacheVolume) == 0) {
                return ConfigResult::InvalidParameter;
            }
            if (engine->findNvCachedRaidDev() != nullptr) {
                return ConfigResult::NvCacheInUse;
            }
            NvCacheMgr* cache = engine->nvCacheMgr;
            if (cache == nullptr || cache->metadataManager() == nullptr) {
                return ConfigResult::NvCacheNotPresent;
            }
            // The action ends once the empty header is on the device.
            return cache->resetMetadata(done) ? ConfigResult::Ok : ConfigResult::NvCacheInUse;
        }
        case VolAction::SpinDownPolicy: {
            if (!validSpinDownPolicy(parameter)) {
                return ConfigResult::InvalidSpindownPolicy;
            }
            // The policy is the idle window after which the cache's power
            // analyzer lets the accelerated disk spin down; without a
            // cache there is nothing to spin down and the policy reads as
            // never. Nothing of it is in the array's metadata, and no cache
            // header is there to take it: the action ends without a store.
            engine->QobParam24 = engine->nvCacheMgr != nullptr ? parameter : 0xFFFFFFFFu;
            engine->eventQueue().post(done);
            return ConfigResult::Ok;
        }
        case VolAction::NvCacheSafeToOff:
            volume->pendingAction = VolAction::None;
            return ConfigResult::IllegalDiskAction;
        default:
            return ConfigResult::NotImplemented;
    }
}

// ---------------------------------------------------------------- the cache policy

ConfigResult CfgRaidDev::setNvCachePolicyAction(ULONG requestedMode) {
    ConfigResult result = ConfigResult::Ok;
    NvCacheMgr* cache = engine != nullptr ? engine->nvCacheMgr : nullptr;
    const NvCacheControlData* header = cache != nullptr ? cache->header() : nullptr;
    ULONG a = requestedMode;
    ULONG family = 0;
    ULONG sequence = 0;
    volumeIdentity(this, &family, &sequence);
    const CfgRaidMap& map = dataMap();
    bool oddMember = false;
    for (ULONG i = 0; i < map.getMemberCount() && i < kCfgMapMaxMembers; ++i) {
        const CfgDisk* member = map.members[i].disk;
        if (member != nullptr && member->disk != nullptr && member->disk->identityWords[3] == 1) {
            oddMember = true;
        }
    }
    RaidDev* device = engine != nullptr ? engine->findNvCacheVolume() : nullptr;
    LONG live = static_cast<LONG>(cacheMode);
    const bool attached = cache != nullptr && cache->attachedMode(raidDev, &live);

    if (cache == nullptr || cache->metadataManager() == nullptr || header == nullptr) {
        result = ConfigResult::NvCacheNotPresent;
    } else if (a != 0 && cache->cacheSizeInBlocks() > cache->tablesBuiltForBlocks()) {
        result = ConfigResult::NvCacheTooLarge;
    } else if (sizeSectors >= kNvCacheLargestVolumeSectors) {
        result = ConfigResult::InvalidParameter;
    } else if ((flags & CfgRaidDevFlag::RecoveryMirror) != 0 && a == CacheMode::Performance) {
        result = ConfigResult::InvalidRaidLevel;
    } else if (oddMember) {
        result = ConfigResult::InvalidParameter;
    } else if (array != nullptr && array->raidDevCount >= 2) {
        result = ConfigResult::ArrayNotSingleVolume;
    } else if (a != 0 && engine->findNvCachedRaidDev() != nullptr && engine->findNvCachedRaidDev() != raidDev) {
        // The header names one volume: a second would share frames it
        // cannot tell apart.
        result = ConfigResult::NvCacheInUse;
    } else if ((header->cacheMode != CacheMode::Off &&
                (header->cachedFamily != family || header->cachedVolumeId != sequence)) ||
               (a != 0 && (cacheMode == CacheMode::HasFailed || cacheMode == CacheMode::DisabledPerf ||
                           cacheMode == CacheMode::DisabledSafe))) {
        // The cache holds another volume's data, or this volume's cache is
        // in a state only turning it off leaves.
        result = ConfigResult::InvalidParameter;
    } else if (live == static_cast<LONG>(CacheMode::HasFailed) && a != CacheMode::HasFailed && a != 0) {
        result = ConfigResult::VolumesNotNormal;
    } else if (device == nullptr || device->config == nullptr) {
        // Nothing to bind the volume to: a request before the cache device
        // volume exists is refused, not a broken engine.
        host::logPrint(2, "CfgRaidDev::setNvCachePolicyAction: raidDev is NULL\n");
        result = ConfigResult::Unspecified;
    } else if (device->config->getRaidState() == CfgMapState::Failed &&
               (a == CacheMode::OffToSafe || a == CacheMode::Safe || a == CacheMode::Performance)) {
        result = ConfigResult::VolumesNotNormal;
    }
    if (result != ConfigResult::Ok) {
        host::logPrint(3, "CfgRaidDev::setNvCachePolicyAction: CfgRaidDev::setNvCachePolicyAction - request not "
                          "valid\n");
        return result;
    }

    // What a change from the live mode means: leaving write-back or write
    // through is a transition the mode manager runs.
    if (live == static_cast<LONG>(CacheMode::Performance)) {
        if (a == CacheMode::Safe) a = CacheMode::PerformanceToSafe;
        if (a == CacheMode::Off) a = CacheMode::PerformanceToOff;
    } else if (live == static_cast<LONG>(CacheMode::Safe)) {
        if (a == CacheMode::Off) a = CacheMode::SafeToOff;
    } else if (live == static_cast<LONG>(CacheMode::HasFailed) && a == CacheMode::Off) {
        a = attached ? CacheMode::SafeToOff : CacheMode::Off;
    }

    const CfgRaidDev* deviceConfig = device->config;
    volumeIdentity(deviceConfig, &nvCachedFamily, &nvCachedSequence);
    engine->notifyUserEvent(kCfgCacheDeviceBoundEvent);
    cacheMode = static_cast<USHORT>(a >= CacheMode::End ? CacheMode::Off : a);
    const NvCacheMdView* md = cache->metadataManager();
    setCachePolicy(cachePolicyFromFlags(md->layoutFlags()));
    return ConfigResult::Ok;
}

ConfigResult CfgArray::applyNvCachePolicy(CfgRaidDev* volume, ULONG requestedMode, const QobEvent& done) {
    const USHORT before = volume->cacheMode;
    const ConfigResult result = volume->setNvCachePolicyAction(requestedMode);
    if (result != ConfigResult::Ok) {
        return result;
    }
    NvCacheMgr* cache = engine->nvCacheMgr;
    RaidDev* device = engine->findNvCacheVolume();
    CfgRaidDev* deviceConfig = device != nullptr ? device->config : nullptr;
    const LONG mode = static_cast<LONG>(volume->cacheMode);
    LONG live = 0;
    if (cache->attachedMode(volume->raidDev, &live)) {
        // The attached layer changes through its mode manager, which
        // records the modes it passes through itself.
        if (!cache->changeMode(mode)) {
            volume->cacheMode = before;
            return ConfigResult::VolumesNotNormal;
        }
    } else if (mode != static_cast<LONG>(CacheMode::Off) || before != CacheMode::Off) {
        // No layer yet: the header names the volume and the mode the layer
        // starts in when the volume's chain is next bound. A header whose
        // mode may hold written-back data of this volume is not forgotten
        // by turning the cache off without a layer to write it back.
        const NvCacheControlData* header = cache->header();
        const USHORT recorded = header->cacheMode;
        const bool mayHoldDirty = recorded == 2 || recorded == CacheMode::Performance ||
                                  recorded == CacheMode::PerformanceToOff ||
                                  recorded == CacheMode::PerformanceToSafe || recorded == 8;
        ULONG family = 0;
        ULONG sequence = 0;
        volumeIdentity(volume, &family, &sequence);
        if (mode == static_cast<LONG>(CacheMode::Off) && mayHoldDirty && header->cachedFamily == family &&
            header->cachedVolumeId == sequence) {
            volume->cacheMode = before;
            return ConfigResult::VolumesNotNormal;
        }
        if (!cache->recordCachedVolume(volume->raidDev, mode, QobEvent{&noStoreOutcome, nullptr, 0})) {
            volume->cacheMode = before;
            return ConfigResult::NvCacheNotPresent;
        }
    }
    // The cache device's configuration names the volume it accelerates; its
    // array keeps that in its own metadata.
    if (deviceConfig != nullptr) {
        if (mode == static_cast<LONG>(CacheMode::Off)) {
            deviceConfig->nvCachedFamily = 0;
            deviceConfig->nvCachedSequence = 0;
        } else {
            volumeIdentity(volume, &deviceConfig->nvCachedFamily, &deviceConfig->nvCachedSequence);
        }
        if (deviceConfig->array != nullptr && deviceConfig->array != this && deviceConfig->array->mpbMgr != nullptr) {
            deviceConfig->array->mpbMgr->storeMpbAfter(QobEvent{&noStoreOutcome, nullptr, 0},
                                                       kMpbStoreConfigChange);
        }
    }
    storeThen(this, done);
    return ConfigResult::Ok;
}

ConfigResult CfgArray::dissolveNow(CfgRaidDev* volume) {
    // The cache's disk over the volume goes first: nothing may reach the
    // volume's I/O path through it once the volume is gone.
    if (volume->raidDev != nullptr && volume->raidDev->ioPath != nullptr) {
        engine->diskRemoved(volume->raidDev->ioPath, nullptr);
    }
    return engine->raidCfgMgr->deleteVolume(volume, volumeEvent(&CfgArray::volActionDone, this, volume));
}

void CfgArray::dissolveCacheDevice(void* context, ULONG_PTR volumeWord) {
    auto* self = static_cast<CfgArray*>(context);
    auto* volume = reinterpret_cast<CfgRaidDev*>(volumeWord);
    const ConfigResult result = self->dissolveNow(volume);
    if (result != ConfigResult::Ok) {
        volume->actionResult = result;
        self->engine->raidCfgMgr->lastResult = result;
        volActionDone(self, volumeWord);
    }
}

void CfgArray::storeThenVolActionDone(void* context, ULONG_PTR volume) {
    auto* self = static_cast<CfgArray*>(context);
    storeThen(self, QobEvent{&CfgArray::volActionDone, self, volume});
}

void CfgArray::volActionDone(void* context, ULONG_PTR volumeWord) {
    auto* self = static_cast<CfgArray*>(context);
    const auto* volume = reinterpret_cast<const CfgRaidDev*>(volumeWord);
    host::logPrint(4, "CfgArray::volActionDone: vol=%s action done\n", volume != nullptr ? volume->name : "");
    if (self->volumeActionsRunning > 0) {
        --self->volumeActionsRunning;
    }
    if (self->volumeActionsRunning != 0) {
        return;
    }
    self->unlockCfgActionsArraySemaphore();
    if (self->engine->raidCfgMgr != nullptr) {
        self->engine->raidCfgMgr->notifyCfgActionsDone();
    }
}

void CfgArray::unlockCfgActionsArraySemaphore() {
    if (semaphore.isHolder(&cfgActionsReq)) {
        semaphore.unlock(&cfgActionsReq);
    } else if (semaphore.isPending(&cfgActionsReq)) {
        semaphore.pending.remove(&cfgActionsReq.node);
    }
    cfgActionsReq.initialised = 0;
    cfgActionsLockHeld = 0;
}

// ---------------------------------------------------------------- deletion

ConfigResult RaidCfgMgr::deleteVolume(CfgRaidDev* volume, const QobEvent& completion) {
    if (volume == nullptr) {
        return ConfigResult::VolumeNotFound;
    }
    RaidDev* raidDev = volume->raidDev;
    if (volume->deleteInProgress != 0 || (raidDev != nullptr && raidDev->deletePending != 0)) {
        host::logPrint(3, "Delete volume '%s' in progress, new request ignored\n", volume->name);
        return ConfigResult::VolumeDeleted;
    }
    if (raidDev == nullptr) {
        return ConfigResult::VolumeDeleted;
    }
    void* target = host::findTargetByRaidDev(engine->host(), raidDev);
    if (target != nullptr && !host::targetRemovable(target)) {
        host::logPrint(3, "Delete volume '%s' failed, boot or paging volume\n", volume->name);
        return ConfigResult::VolumeDeleted;
    }
    if ((volume->flags & CfgRaidDevFlag::NvCacheVolume) != 0 && engine->findNvCachedRaidDev() != nullptr) {
        host::logPrint(3, "Delete volume '%s' failed, it's the active NvCache volume\n", volume->name);
        return ConfigResult::VolumeDeleted;
    }
    if (raidDev->vyxMountedApartForDelete()) {
        host::logPrint(3, "Delete volume '%s' failed, it's Vyx w/ mounted partner\n", volume->name);
        return ConfigResult::VolumeDeleted;
    }
    volume->deleteInProgress = 1;
    raidDev->deletePending = 1;
    raidDev->deleteReply = completion;
    // An array reset wipes nothing, but its store must reach a sleeping side
    // all the same, or that side's stale image brings the volume back.
    if (raidDev->wakeVyxForDelete(QobEvent{&RaidCfgMgr::vyxReadyForDelete, this, reinterpret_cast<ULONG_PTR>(volume)})) {
        return ConfigResult::Ok;
    }
    raidDev->detachCaches(QobEvent{&RaidCfgMgr::readyVyxForDelete, this, reinterpret_cast<ULONG_PTR>(volume)});
    return ConfigResult::Ok;
}

void RaidCfgMgr::vyxReadyForDelete(void* manager, ULONG_PTR volumeWord) {
    auto* volume = reinterpret_cast<CfgRaidDev*>(volumeWord);
    if (volume->raidDev != nullptr) {
        volume->raidDev->detachCaches(QobEvent{&RaidCfgMgr::readyVyxForDelete, manager, volumeWord});
    }
}

ULONG RaidCfgMgr::deleteVolume(CfgArray* array, const QobEvent& completion) {
    if (array == nullptr) {
        return 0;
    }
    CfgRaidDev* volumes[kCfgArrayMaxRaidDevs] = {};
    const ULONG count = array->raidDevCount < kCfgArrayMaxRaidDevs ? array->raidDevCount : kCfgArrayMaxRaidDevs;
    for (ULONG i = 0; i < count; ++i) {
        volumes[i] = array->raidDevs[i];
    }
    ULONG started = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (volumes[i] == nullptr) {
            continue;
        }
        volumes[i]->deletedByReset = 1;
        if (deleteVolume(volumes[i], completion) == ConfigResult::Ok) {
            ++started;
        } else {
            volumes[i]->deletedByReset = 0;
        }
    }
    return started;
}

void RaidCfgMgr::readyVyxForDelete(void* manager, ULONG_PTR volumeWord) {
    auto* self = static_cast<RaidCfgMgr*>(manager);
    auto* volume = reinterpret_cast<CfgRaidDev*>(volumeWord);
    RaidDev* raidDev = volume->raidDev;
    const CfgArray* array = volume->array;
    bool wipe = false;
    if (!mirroredToEveryMember(volume) && array != nullptr &&
        (array->memberCount > 1 || (volume->flags & CfgRaidDevFlag::NvCacheVolume) != 0)) {
        // Only a member that is there can take the wipe; an array reset
        // leaves the data alone.
        for (ULONG m = 0; m < array->memberCount && m < kCfgArrayMaxMembers; ++m) {
            const CfgDisk* member = array->members[m];
            if (member != nullptr && member->disk != nullptr && member->disk->detected()) {
                wipe = volume->deletedByReset == 0;
                break;
            }
        }
    }
    MemberDiskReq* mdr = volume->mdrs[1];
    RaidVol* vol = raidDev != nullptr ? raidDev->volume : nullptr;
    if (wipe && mdr != nullptr && vol != nullptr && self->zeroPage != nullptr) {
        // What the host wrote at the start of the volume (partition table,
        // file-system headers) must not greet the next volume made there.
        vol->dirtyStatus = RaidVolDirty::DirtyWithRecord;
        QobIoReq* request = &mdr->request;
        request->init();
        request->command = QobIoCmd::Write;
        request->lba = 0;
        request->byteCount = kDeleteWipeBytes;
        request->sgl = self->zeroSgl;
        request->sglLength = kCfgZeroSglElements * kSglBufferElementWords;
        request->timeOut = 30;
        request->pushCompletion(&CfgRaidDev::deleteWipeDone, volume);
        vol->startReq(request);
        return;
    }
    if (raidDev != nullptr) {
        self->engine->deleteRaidDev(raidDev);
    }
}

void CfgRaidDev::deleteWipeDone(void* context, QobIoReq* request) {
    auto* volume = static_cast<CfgRaidDev*>(context);
    if (request->status != kQobStatusSuccess) {
        // The volume goes all the same: its extent is free either way, and a
        // creation wipes the start of a new volume again.
        host::logPrint(3, "CfgRaidDev::deleteWipeDone: %s: the wipe failed (%u/%u)\n", volume->name,
                       static_cast<unsigned>(request->status), static_cast<unsigned>(request->detail));
    }
    if (volume->raidDev != nullptr) {
        volume->engine->deleteRaidDev(volume->raidDev);
    }
}

// ---------------------------------------------------------------- configuration reset

void RaidCfgMgr::resetConfigVolDeletesDoneCb(void* manager, ULONG_PTR) {
    static_cast<RaidCfgMgr*>(manager)->resetConfigVolDeletesDone();
}

void RaidCfgMgr::resetConfigAllSparesResetCb(void* manager, ULONG_PTR) {
    static_cast<RaidCfgMgr*>(manager)->resetConfigAllSparesReset();
}

void RaidCfgMgr::resetConfigVolDeletesDone() {
    ULONG count = 0;
    for (CfgDisk* disk = diskFirst; disk != nullptr; disk = disk->next) {
        if ((disk->diskFlags() & DiskFlag::Spare) != 0) {
            disk->pendingAction = kDiskActionResetSpare;
            ++count;
        } else if (disk->getTypeCode() == CfgDiskType::OfflineArray) {
            disk->pendingAction = kDiskActionResetOffline;
            ++count;
        }
    }
    host::logPrint(4, "Resetting %d spares/offline array members...\n", static_cast<int>(count));
    setCfgActionsDoneNotify(&RaidCfgMgr::resetConfigAllSparesResetCb, this, 0);
    triggerDiskActions(0);
}

void RaidCfgMgr::resetConfigAllSparesReset() {
    ULONG count = 0;
    for (CfgDisk* disk = diskFirst; disk != nullptr; disk = disk->next) {
        if ((disk->diskFlags() & DiskFlag::WriteCacheDisabled) != 0) {
            disk->pendingAction = kDiskActionWriteCacheOff;
            ++count;
        }
    }
    host::logPrint(4, "Disabling disk write cache for %d disks\n", static_cast<int>(count));
    triggerDiskActions(0);
}
