// The attributes that report and steer the non-volatile cache: its
// statistics (types 17, 18, 23, 25), its configuration (type 19) and the
// port-power request of the volume it accelerates (type 24).
//
// This engine carries no non-volatile cache engine: no NvCacheMgr is ever
// built (RaidQob::buildNvCacheMgr stays unset), and a volume whose metadata
// names a cache mode comes up with its cache disabled. The handlers answer
// what management is owed without one: no cached volume, or a cached volume
// whose cache layer has no manager; the configuration with neither metadata
// manager nor cache header.
#include <string.h>

#include "raid/config/attributes/Attributes.h"
#include "raid/engine/RaidQob.h"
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
constexpr ULONG CachePolicy = 611;
constexpr ULONG CacheDeviceVolume = 614;
constexpr ULONG CachedVolume = 615;
constexpr ULONG HeaderIdentity = 616;
constexpr ULONG EngineCacheWord = 619;
constexpr ULONG ConfigLast = 619;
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
constexpr LONG Requested = 1;
constexpr LONG Holding = 2;
}  // namespace PortPowerHold

// The statistics types answer for the cached volume's cache layer: none
// without a cached volume, and nothing to report while that layer has no
// NV cache manager attached, which in this engine is always so.
ULONG nvCacheStatsUnavailable(RaidQob* engine) {
    if (engine->findNvCachedRaidDev() == nullptr) {
        return AttrStatus::NoObject;
    }
    return AttrStatus::NotServed;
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

ULONG RaidQob::getNvCacheInfo(RaidQob* engine, const ULONG*, const char*, ULONG, void*) {
    return nvCacheStatsUnavailable(engine);
}

ULONG RaidQob::getNvCacheStats(RaidQob* engine, const ULONG*, const char*, ULONG, void*) {
    return nvCacheStatsUnavailable(engine);
}

ULONG RaidQob::resetNvCacheStats(RaidQob* engine, const ULONG*, const char*, ULONG, void*) {
    return nvCacheStatsUnavailable(engine);
}

ULONG RaidQob::getNvCacheVolumeField(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    return getNvCacheConfigWithoutManager(engine, fieldId, value);
}

ULONG RaidQob::setNvCacheVolumeField(RaidQob*, const ULONG*, const char*, ULONG, void*) {
    // 619 is never settable, and 620 needs the cache header's kind word.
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
