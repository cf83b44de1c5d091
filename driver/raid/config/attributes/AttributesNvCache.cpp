// The attributes that report and steer the non-volatile cache: its
// statistics (types 17, 18, 23, 25), its configuration (type 19) and the
// port-power request of the volume it accelerates (type 24).
//
// The statistics answer for the accelerated volume's cache layer while it is
// attached to the cache manager; the configuration reads the manager's cache
// header. The manager's counters behind the fields management reads: 606 the
// segment hits, 607 and 617 the dirty frames, 618 the valid frames, and the
// information block's bytes 180..183 the usable frames.
#include <string.h>

#include "raid/config/attributes/Attributes.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheControlData.h"
#include "raid/nvcache/NvCacheMgr.h"
#include "raid/nvcache/NvCacheStats.h"
#include "raid/volume/RaidDev.h"

namespace {

// Record sizes the management side lays out (reported by field n = 1).
constexpr ULONG kNvCacheInfoRecordBytes = 216;
constexpr ULONG kNvCacheStatsRecordBytes = 124;
constexpr ULONG kNvCacheStats2RecordBytes = 80;
constexpr ULONG kNvCacheImageRecordBytes = 1400;
constexpr ULONG kNvCacheConfigRecordBytes = 56;
constexpr ULONG kPortPowerRecordBytes = 20;

namespace Field {
constexpr ULONG ConfigRecordSize = 609;
constexpr ULONG ConfigFirst = 609;
constexpr ULONG CacheSize = 610;
constexpr ULONG CachePolicy = 611;
constexpr ULONG CacheMode = 612;
constexpr ULONG Reserved = 613;
constexpr ULONG CacheDeviceVolume = 614;
constexpr ULONG CachedVolume = 615;
constexpr ULONG HeaderIdentity = 616;
constexpr ULONG DirtyFrames = 617;
constexpr ULONG ValidFrames = 618;
constexpr ULONG EngineCacheWord = 619;
constexpr ULONG ConfigLast = 619;
[[maybe_unused]] constexpr ULONG TargetRefresh = 620;  // of the set; setNvCacheVolumeField says why it is not served
constexpr ULONG PortPowerRecordSize = 769;
constexpr ULONG PortPowerVersion = 770;
constexpr ULONG HoldTime = 771;
constexpr ULONG PortPowerRequest = 772;
constexpr ULONG RequestResult = 773;
}  // namespace Field

constexpr ULONG kHeaderIdentityBytes = 16;
constexpr LONG kMaxHoldTimeSeconds = 900;

// Results of a port-power request that field 773 reports.
namespace PortPowerResult {
constexpr LONG Done = 0;
constexpr LONG NotPossible = 5;  // no hold running, or nothing that could be held
constexpr LONG NotHolding = 7;   // a hold requested but not yet in force
}  // namespace PortPowerResult

// Port-power hold of the cached volume's member (RaidDev::portPowerHold).
namespace PortPowerHold {
constexpr LONG None = 0;
[[maybe_unused]] constexpr LONG Requested = 1;  // of the set; no path here takes it
constexpr LONG Holding = 2;
}  // namespace PortPowerHold

namespace StatField {
constexpr ULONG InfoRecordSize = 545;
constexpr ULONG InfoBlock = 546;
constexpr ULONG StatsRecordSize = 577;
constexpr ULONG ResetStats = 578;
constexpr ULONG Hits = 606;
constexpr ULONG DirtyFrames = 607;
constexpr ULONG Stats2RecordSize = 737;
constexpr ULONG ImageRecordSize = 801;
}  // namespace StatField

constexpr ULONG kInfoBlockUsableFramesAt = 180;

// The statistics types answer for the cached volume's cache layer: none
// without a cached volume, and nothing while that layer is not attached to
// the cache manager. The manager when they may answer, else null.
NvCacheMgr* attachedCache(RaidQob* engine, ULONG* status) {
    RaidDev* cached = engine->findNvCachedRaidDev();
    if (cached == nullptr) {
        *status = AttrStatus::NoObject;
        return nullptr;
    }
    NvCacheMgr* cache = engine->nvCacheMgr;
    LONG mode = 0;
    if (cache == nullptr || !cache->attachedMode(cached, &mode)) {
        *status = AttrStatus::NotServed;
        return nullptr;
    }
    *status = AttrStatus::Done;
    return cache;
}

// The header's mode as management names it: the modes on the way to a mode
// read as that mode, the failed one as off.
ULONG foldedCacheMode(ULONG mode) {
    switch (mode) {
    case 1:
    case 11:
        return 3;
    case 2:
    case 8:
    case 10:
        return 5;
    case 9:
        return 0;
    default:
        return mode <= 11 ? mode : 0;
    }
}

ULONG cachePolicyOfHeader(const NvCacheMgr* cache) {
    const NvCacheMdView* md = const_cast<NvCacheMgr*>(cache)->metadataManager();
    const ULONG flags = md != nullptr ? md->layoutFlags() : 0;
    if ((flags & 0x10000000u) != 0) return 1;
    if ((flags & 0x8000000u) != 0) return 2;
    if ((flags & 0x4000000u) != 0) return 3;
    return 0;
}

// Type 19 without an NV cache manager and its metadata: the volumes'
// positions and fixed answers; ids outside 609..619 are not served.
ULONG getNvCacheConfigWithoutManager(RaidQob* engine, ULONG fieldId, void* value) {
    if (fieldId < Field::ConfigFirst || fieldId > Field::ConfigLast) {
        return AttrStatus::NotServed;
    }
    switch (fieldId) {
    case Field::ConfigRecordSize:
        putFieldU32(value, kNvCacheConfigRecordBytes);
        break;
    case Field::CachePolicy:
        // A manager that failed would answer 5 here; there is none.
        putFieldU32(value, 0);
        break;
    case Field::CacheDeviceVolume:
        putFieldU32(value, static_cast<ULONG>(engine->getRaidDevOrdinal(engine->findNvCacheVolume())));
        break;
    case Field::CachedVolume:
    case Field::EngineCacheWord:
        putFieldU32(value, 0xFFFFFFFFu);
        break;
    case Field::HeaderIdentity:
        memset(value, 0, kHeaderIdentityBytes);
        break;
    default:
        putFieldU32(value, 0);
        break;
    }
    return AttrStatus::Done;
}

void setHoldTime(RaidDev* cached, ULONG seconds) {
    const LONG capped = seconds > static_cast<ULONG>(kMaxHoldTimeSeconds) ? kMaxHoldTimeSeconds
                                                                           : static_cast<LONG>(seconds);
    switch (cached->portPowerHold) {
    case PortPowerHold::Holding:
        if (cached->portPowerHoldTime != 0) {
            cached->portPowerHoldTime = capped;
            cached->portPowerResult = PortPowerResult::Done;
        } else {
            cached->portPowerResult = PortPowerResult::NotHolding;
        }
        break;
    case PortPowerHold::None:
        cached->portPowerResult = PortPowerResult::NotPossible;
        break;
    default:
        cached->portPowerResult = PortPowerResult::NotHolding;
        break;
    }
}

void requestPortPower(RaidDev* cached) {
    if (cached->portPowerHold != PortPowerHold::None) {
        return;
    }
    // Holding the cache device's port powered up in standby needs a cache
    // device volume and the cached volume in Performance mode, a mode only
    // a running NV cache gives a volume; there is none here, so there is
    // nothing to hold.
    cached->portPowerResult = PortPowerResult::NotPossible;
}

}  // namespace

ULONG RaidQob::getNvCacheInfo(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    ULONG status = AttrStatus::Done;
    NvCacheMgr* cache = attachedCache(engine, &status);
    if (cache == nullptr) {
        return status;
    }
    if (fieldId == StatField::InfoRecordSize) {
        putFieldU32(value, kNvCacheInfoRecordBytes);
        return AttrStatus::Done;
    }
    if (fieldId != StatField::InfoBlock) {
        return AttrStatus::NoField;
    }
    ULONG usable = 0, valid = 0, dirty = 0, bad = 0;
    cache->frameFigures(&usable, &valid, &dirty, &bad);
    putFieldU32(static_cast<UCHAR*>(value) + kInfoBlockUsableFramesAt, usable);
    return AttrStatus::Done;
}

ULONG RaidQob::getNvCacheStats(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    ULONG status = AttrStatus::Done;
    NvCacheMgr* cache = attachedCache(engine, &status);
    if (cache == nullptr) {
        return status;
    }
    ULONG usable = 0, valid = 0, dirty = 0, bad = 0;
    switch (fieldId) {
    case StatField::StatsRecordSize:
        putFieldU32(value, kNvCacheStatsRecordBytes);
        return AttrStatus::Done;
    case StatField::Stats2RecordSize:
        putFieldU32(value, kNvCacheStats2RecordBytes);
        return AttrStatus::Done;
    case StatField::ImageRecordSize:
        // Only the first four bytes of the eight are the answer's.
        putFieldU32(value, kNvCacheImageRecordBytes);
        return AttrStatus::Done;
    case StatField::Hits: {
        ULONG readHits = 0, writeHits = 0, readMisses = 0, writeMisses = 0;
        cache->hitFigures(&readHits, &writeHits, &readMisses, &writeMisses);
        putFieldU32(value, readHits + writeHits);
        return AttrStatus::Done;
    }
    case StatField::DirtyFrames:
        cache->frameFigures(&usable, &valid, &dirty, &bad);
        putFieldU32(value, dirty);
        return AttrStatus::Done;
    default:
        break;
    }
    NvCacheStatsLive live{};
    NvCacheStats* stats = cache->statistics(&live);
    if (stats == nullptr) {
        return AttrStatus::NoField;
    }
    ULONG word = 0;
    const bool whole = fieldId == kNvcFieldWholeRecord;
    const ULONG answer = stats->getField(fieldId, live, &word, whole ? static_cast<UCHAR*>(value) : nullptr,
                                         whole ? kNvcStatsBytes : 0);
    if (answer != kNvcFieldOk) {
        return AttrStatus::NoField;
    }
    if (!whole) {
        putFieldU32(value, word);
    }
    return AttrStatus::Done;
}

ULONG RaidQob::resetNvCacheStats(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void*) {
    ULONG status = AttrStatus::Done;
    NvCacheMgr* cache = attachedCache(engine, &status);
    if (cache == nullptr) {
        return status;
    }
    if (fieldId != StatField::ResetStats) {
        return AttrStatus::NoField;
    }
    NvCacheStatsLive live{};
    NvCacheStats* stats = cache->statistics(&live);
    if (stats != nullptr) {
        stats->load(nullptr, true, live);
    }
    return AttrStatus::Done;
}

ULONG RaidQob::getNvCacheVolumeField(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    NvCacheMgr* cache = engine->nvCacheMgr;
    const NvCacheControlData* header = cache != nullptr ? cache->header() : nullptr;
    if (cache == nullptr || cache->metadataManager() == nullptr || header == nullptr) {
        if (fieldId == Field::CachePolicy && cache != nullptr && cache->failed()) {
            putFieldU32(value, 5);
            return AttrStatus::Done;
        }
        return getNvCacheConfigWithoutManager(engine, fieldId, value);
    }
    ULONG usable = 0, valid = 0, dirty = 0, bad = 0;
    switch (fieldId) {
    case Field::ConfigRecordSize:
        putFieldU32(value, kNvCacheConfigRecordBytes);
        return AttrStatus::Done;
    case Field::CacheSize:
        putFieldU32(value, static_cast<ULONG>(cache->cacheSizeInBlocks() >> 11));
        return AttrStatus::Done;
    case Field::CachePolicy:
        putFieldU32(value, cachePolicyOfHeader(cache));
        return AttrStatus::Done;
    case Field::CacheMode:
        putFieldU32(value, foldedCacheMode(header->cacheMode));
        return AttrStatus::Done;
    case Field::Reserved:
        putFieldU32(value, 0);
        return AttrStatus::Done;
    case Field::CacheDeviceVolume:
        putFieldU32(value, static_cast<ULONG>(engine->getRaidDevOrdinal(engine->findNvCacheVolume())));
        return AttrStatus::Done;
    case Field::CachedVolume:
        putFieldU32(value, static_cast<ULONG>(engine->getRaidDevOrdinal(engine->findNvCachedRaidDev())));
        return AttrStatus::Done;
    case Field::HeaderIdentity: {
        // The recorded volume: its array family, volume id and mode word,
        // then the first eight characters of its name.
        auto* out = static_cast<UCHAR*>(value);
        memcpy(out, &header->cachedFamily, 4);
        memcpy(out + 4, &header->cachedVolumeId, 2);
        memcpy(out + 6, &header->cacheMode, 2);
        memcpy(out + 8, header->volumeName, 8);
        return AttrStatus::Done;
    }
    case Field::DirtyFrames:
        cache->frameFigures(&usable, &valid, &dirty, &bad);
        putFieldU32(value, dirty);
        return AttrStatus::Done;
    case Field::ValidFrames:
        cache->frameFigures(&usable, &valid, &dirty, &bad);
        putFieldU32(value, valid);
        return AttrStatus::Done;
    case Field::EngineCacheWord:
        putFieldU32(value, engine->initParms.cachingSupported);
        return AttrStatus::Done;
    default:
        return AttrStatus::NotServed;
    }
}

ULONG RaidQob::setNvCacheVolumeField(RaidQob*, const ULONG*, const char*, ULONG, void*) {
    // 619 is never settable. 620 would hold back the bus change the port
    // layer raises after a target change; the port layer here raises it
    // unconditionally, so a set could promise nothing.
    return AttrStatus::NotServed;
}

ULONG RaidQob::getNvCacheRequest(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    RaidDev* cached = engine->findNvCachedRaidDev();
    switch (fieldId) {
    case Field::PortPowerRecordSize:
        putFieldU32(value, kPortPowerRecordBytes);
        return AttrStatus::Done;
    case Field::PortPowerVersion:
        putFieldU32(value, 1);
        return AttrStatus::Done;
    case Field::PortPowerRequest:
        putFieldU32(value, cached != nullptr && cached->portPowerHold != PortPowerHold::None ? 1 : 0);
        return AttrStatus::Done;
    case Field::RequestResult:
        if (cached == nullptr) {
            putFieldU32(value, static_cast<ULONG>(PortPowerResult::NotPossible));
            return AttrStatus::Done;
        }
        putFieldU32(value, static_cast<ULONG>(cached->portPowerResult));
        cached->portPowerResult = PortPowerResult::Done;
        return AttrStatus::Done;
    default:
        putFieldU32(value, 0);
        return AttrStatus::NotServed;
    }
}

ULONG RaidQob::setNvCacheRequest(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    RaidDev* cached = engine->findNvCachedRaidDev();
    if (cached == nullptr) {
        return AttrStatus::NoCachedVolume;
    }
    switch (fieldId) {
    case Field::HoldTime:
        setHoldTime(cached, getFieldU32(value));
        return AttrStatus::Done;
    case Field::PortPowerRequest:
        requestPortPower(cached);
        return AttrStatus::Done;
    default:
        return AttrStatus::NotServed;
    }
}
