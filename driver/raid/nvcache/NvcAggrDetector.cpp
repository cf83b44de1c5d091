/*
 * Chooses which of two drives should take a request by comparing the sectors each has in flight
 * with limits from a bandwidth profile. At attach, init matches both drives' identifiers and sizes
 * against a constant table and stores the four limits found, unless setRegistryProfile has already
 * put its own figures in force. From then on decide reads the live load counters of both disks for
 * each request and changes nothing but the caller's stream hint. A registry profile has to be set
 * before init, which otherwise demands a table row for each drive.
 */
#include "raid/nvcache/NvcAggrDetector.h"

#include "platform/ControllerIds.h"
#include "platform/ManagementRequests.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"

namespace {

// Halves of the hybrid modules this driver knows, as the drives report their
// identifiers. Figures are sectors in flight that each half sustains before
// it saturates.
constexpr USHORT kCacheHalfA = 0x0B10;
constexpr USHORT kCacheHalfB = 0x0B11;
constexpr USHORT kBackingHalfA = 0x0A51;
constexpr USHORT kBackingHalfB = 0x0A52;
constexpr USHORT kBackingHalfC = 0x0A53;

// No figure may be 0, because lookupProfile returns 0 for no match. Within one identifier the
// classes double, so their ranges do not overlap, and sizes between them match nothing: classes 16
// and 32 take 11 to 16 and 22 to 32, leaving 17 to 21 without a profile.
constexpr AggrProfileRow kTable[AggrDetector::kProfileRows] = {
    {kCacheHalfA, 0, 16, 1024, 512},     {kCacheHalfA, 0, 32, 1536, 768},     {kCacheHalfA, 0, 64, 2048, 1024},
    {kCacheHalfB, 0, 16, 1280, 640},     {kCacheHalfB, 0, 32, 1792, 896},     {kCacheHalfB, 0, 64, 2304, 1152},
    {kBackingHalfA, 0, 256, 512, 256},   {kBackingHalfA, 0, 512, 768, 384},   {kBackingHalfA, 0, 1024, 1024, 512},
    {kBackingHalfA, 0, 2048, 1024, 640}, {kBackingHalfB, 0, 256, 640, 320},   {kBackingHalfB, 0, 512, 896, 448},
    {kBackingHalfB, 0, 1024, 1152, 576}, {kBackingHalfC, 0, 512, 1024, 512},  {kBackingHalfC, 0, 1024, 1280, 640},
    {kBackingHalfC, 0, 2048, 1536, 768},
};

// Substitutes per listed module identifier (kHybridModuleIds): two modules
// share the cache half.
static_assert(sizeof kHybridModuleIds / sizeof kHybridModuleIds[0] == 3);
// Both arrays share the index of kHybridModuleIds, so a further module needs an entry in each and
// a higher bound in hybridSubstitutes.
constexpr USHORT kCacheSubstitute[3] = {kCacheHalfA, kCacheHalfA, kCacheHalfB};
constexpr USHORT kBackingSubstitute[3] = {kBackingHalfA, kBackingHalfB, kBackingHalfC};

constexpr ULONG kGiBShift = 21;  // sectors per GiB

ULONG low32(ULONG64 v) { return static_cast<ULONG>(v & 0xFFFFFFFFu); }
ULONG high32(ULONG64 v) { return static_cast<ULONG>(v >> 32); }

}  // namespace

const AggrProfileRow* AggrDetector::profileTable() { return kTable; }

ULONG64 AggrDetector::lookupProfile(USHORT deviceId, ULONG64 sizeGiB) {
    for (const AggrProfileRow& row : kTable) {
        const ULONG64 cls = row.capacityGiB;
        if (row.deviceId == deviceId && (2 * cls) / 3 < sizeGiB && sizeGiB <= cls) {
            return static_cast<ULONG64>(row.readFigure) | static_cast<ULONG64>(row.writeFigure) << 32;
        }
    }
    return 0;
}

bool AggrDetector::isHybridModule(USHORT deviceId) { return isHybridModuleDevice(deviceId); }

void AggrDetector::hybridSubstitutes(USHORT moduleId, USHORT* cacheId, USHORT* backingId) {
    *cacheId = 0;
    *backingId = 0;
    // moduleId is a copy, so init can pass its own identifier variable as an output too: clearing
    // it above does not disturb this comparison. An unlisted module keeps 0, which no table row
    // carries, and init then finds no profile.
    for (ULONG i = 0; i < 3; ++i) {
        if (kHybridModuleIds[i] == moduleId) {
            *cacheId = kCacheSubstitute[i];
            *backingId = kBackingSubstitute[i];
        }
    }
}

// Enables decide at once, possibly before a pair is bound, which is why decide also tests both
// disk pointers.
void AggrDetector::setRegistryProfile(const AggrProfile& profile) {
    registry = profile;
    registryOverride = 1;
    enabled = 1;
}

bool AggrDetector::init(Disk* cache, Disk* backing) {
    cacheDisk = cache;
    backingDisk = backing;
    if (cache == nullptr || backing == nullptr) return false;
    // With a registry profile the pair only has to exist; identifiers and sizes are not looked up.
    if (registryOverride != 0) return true;
    USHORT cacheId = cache->securityWord;
    USHORT backingId = backing->securityWord;
    // The shift rounds down: a drive of 27.9 GiB counts as 27 and falls in the 32 class.
    const ULONG64 cacheGiB = cache->capacity >> kGiBShift;
    const ULONG64 backingGiB = backing->capacity >> kGiBShift;
    host::logPrint(4,
                   "AggrDetector::init: Bandwidth Aggregation init - cache device 0x%04x (size %lu GB), backing store "
                   "0x%04x (size %lu GB).\n",
                   static_cast<unsigned>(cacheId), static_cast<unsigned long>(cacheGiB), static_cast<unsigned>(backingId),
                   static_cast<unsigned long>(backingGiB));
    // The halves of a module share one identifier, so equality is tested first and the identifier
    // then replaced by a separate one per half, as the table is keyed.
    if (isHybridModule(cacheId)) {
        if (backingId != cacheId) {
            host::logPrint(3, "AggrDetector::init: Mismatch between SKU for hybrid devices\n");
            return false;
        }
        hybridSubstitutes(cacheId, &cacheId, &backingId);
    }
    const ULONG64 cacheFigures = lookupProfile(cacheId, cacheGiB);
    if (cacheFigures == 0) {
        host::logPrint(4, "AggrDetector::init: No profile for cache deviceId 0x%04x and size %lu GB\n",
                       static_cast<unsigned>(cacheId), static_cast<unsigned long>(cacheGiB));
        return false;
    }
    const ULONG64 backingFigures = lookupProfile(backingId, backingGiB);
    if (backingFigures == 0) {
        host::logPrint(4, "AggrDetector::init: No profile for backing store deviceId 0x%04x and size %lu GB\n",
                       static_cast<unsigned>(backingId), static_cast<unsigned long>(backingGiB));
        return false;
    }
    // The last two values are the preferences: reads favour the cache, writes the backing drive.
    // Cache half A at 32 GiB with backing half A at 512 GiB gives limits 1536, 768, 768, 384.
    table = AggrProfile{low32(cacheFigures), high32(cacheFigures), low32(backingFigures), high32(backingFigures), 0, 1};
    host::logPrint(4, "AggrDetector::init: Bandwidth Aggregation profile: { %d, %d, %d, %d }\n",
                   static_cast<int>(table.cacheRead), static_cast<int>(table.cacheWrite),
                   static_cast<int>(table.backingRead), static_cast<int>(table.backingWrite));
    enabled = 1;
    return true;
}

bool AggrDetector::decide(bool isWrite, bool bypass, bool refine, UCHAR* streamHint) const {
    if (enabled == 0 || disabled != 0 || bypass || cacheDisk == nullptr || backingDisk == nullptr) return false;
    const AggrProfile& p = activeProfile();
    const ULONG cacheLoad = isWrite ? cacheDisk->writeSectorsInFlight : cacheDisk->readSectorsInFlight;
    const ULONG backingLoad = isWrite ? backingDisk->writeSectorsInFlight : backingDisk->readSectorsInFlight;
    const ULONG cacheLimit = isWrite ? p.cacheWrite : p.cacheRead;
    const ULONG backingLimit = isWrite ? p.backingWrite : p.backingRead;
    const bool preferSlow = (isWrite ? p.preferSlowWrite : p.preferSlowRead) != 0;
    const bool cacheRoom = cacheLoad < cacheLimit;
    const bool backingRoom = backingLoad < backingLimit;

    // With those limits a write goes to the backing drive while that has fewer than 384 sectors in
    // flight, whatever the cache's load. A read goes there only once the cache has 1536 or more
    // and the backing drive fewer than 768. With both full the cache serves.
    const bool simple = cacheRoom ? (backingRoom && preferSlow) : backingRoom;
    if (!refine) return simple;
    auto record = [streamHint](bool toBacking) {
        if (streamHint != nullptr) *streamHint = toBacking ? AggrStreamHint::Backing : AggrStreamHint::Cache;
        return toBacking;
    };
    const UCHAR hint = streamHint != nullptr ? *streamHint : AggrStreamHint::None;
    if (hint == AggrStreamHint::None) return record(simple);
    // While either half has room the stream's earlier choice does not bind; the preference is
    // applied afresh and the hint rewritten.
    if (preferSlow) {
        if (backingRoom) return record(true);
        if (cacheRoom) return record(false);
    } else {
        if (cacheRoom) return record(false);
        if (backingRoom) return record(true);
    }
    // Both halves saturated: a half with a single request against a queue on
    // the other is not starved further.
    const ULONG cacheIos = cacheDisk->activeRequests;
    const ULONG backingIos = backingDisk->activeRequests;
    if (cacheIos == 1 && backingIos > 2 && backingLoad > backingLimit) return record(false);
    if (backingIos == 1 && cacheIos > 2 && cacheLoad > cacheLimit) return record(true);
    // A saturated read stays where its stream already is, so the hint needs no update.
    if (!isWrite) return hint == AggrStreamHint::Backing;
    // A zero in a divisor means that side has no share to compare: the other
    // side takes the write.
    if (cacheLimit == 0) return record(true);
    if (cacheLoad == 0) return record(false);
    // Both quotients are whole numbers. With write limits of 512 for the cache and 576 for the
    // backing drive, and loads of 900 and 600, 1 is greater than 0 and the backing drive takes the
    // write.
    return record(backingLimit / cacheLimit > backingLoad / cacheLoad);
}
