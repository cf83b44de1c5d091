// The type table of the management attribute interface, the dispatcher that
// checks a request against it, and the write-cache refresh that runs before a
// disk's write-cache field is read.
//
// Everything in a FieldRequest except the pointers the RAID port layer made
// comes from a management application: the type, the field id, the direction
// and the data length are checked here, once, before any handler sees a
// value pointer.
#include <string.h>

#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"

namespace {

constexpr USHORT G = kAccessGet;
constexpr USHORT S = kAccessSet;
constexpr USHORT A = kAccessAny;

// Descriptors in field order; the id of the n-th is 32 x type + n.
constexpr AttrFieldDesc kEngineIdentity[] = {{G, 4, 1}, {G, 16, 2}, {G, 16, 3}, {G, 16, 4}, {G, 8, 5}};

constexpr AttrFieldDesc kConfigManager[] = {
    {G, 4, 33},  {G, 4, 34},   {G, 4, 35}, {A, 4, 36}, {A, 4, 37}, {G, 128, 38}, {A, 16, 39}, {A, 4, 40},
    {G, 4, 41},  {A, 4, 42},   {G, 4, 43}, {A, 4, 44}, {S, 4, 45}, {G, 4, 46},   {G, 4, 47},  {A, 4, 48},
    {A, 4, 49},  {A, 4, 50},   {G, 4, 51}, {G, 4, 52}, {A, 4, 53}, {A, 4, 54}};

constexpr AttrFieldDesc kVolumeSummary[] = {
    {G, 4, 65}, {G, 16, 66}, {G, 4, 67}, {G, 4, 68}, {G, 4, 69}, {G, 4, 70}, {G, 4, 71}, {G, 4, 72},
    {G, 32, 73}, {G, 4, 74}, {G, 4, 75}, {G, 4, 76}, {A, 4, 77}, {G, 4, 78}, {G, 4, 79}, {G, 4, 80},
    {G, 4, 81}, {G, 4, 82}, {G, 4, 83}, {G, 4, 84}, {G, 4, 85}, {G, 4, 86}, {G, 4, 87}};

constexpr AttrFieldDesc kDisk[] = {
    {G, 4, 97},   {G, 16, 98},  {G, 4, 99},   {G, 4, 100},  {G, 16, 101}, {A, 4, 102}, {G, 4, 103}, {G, 4, 104},
    {G, 4, 105},  {G, 4, 106},  {A, 4, 107},  {G, 4, 108},  {G, 16, 109}, {G, 16, 110}, {G, 16, 111}, {G, 8, 112},
    {G, 4, 113},  {G, 4, 114},  {G, 4, 115},  {G, 4, 116},  {G, 4, 117},  {G, 4, 118}, {G, 4, 119}, {G, 4, 120},
    {G, 4, 121},  {A, 4, 122},  {G, 4, 123},  {G, 8, 124},  {G, 4, 125},  {G, 4, 126}, {G, 4, 127}};

constexpr AttrFieldDesc kVolumeCreation[] = {{G, 4, 129}, {A, 16, 130}, {A, 4, 131}, {A, 4, 132},
                                             {A, 4, 133}, {G, 4, 134},  {A, 4, 135}, {A, 4, 136}};

constexpr AttrFieldDesc kArray[] = {{G, 4, 161}, {A, 4, 162}, {G, 4, 163}, {G, 4, 164}, {G, 4, 165}, {G, 4, 166},
                                    {G, 4, 167}, {A, 4, 168}, {A, 4, 169}, {G, 4, 170}, {G, 4, 171}, {G, 4, 172}};

constexpr AttrFieldDesc kArrayDisk[] = {{G, 4, 193}, {G, 16, 194}};

constexpr AttrFieldDesc kArrayVolume[] = {{G, 4, 225}, {G, 16, 226}, {G, 4, 227}, {G, 4, 228}, {G, 4, 229},
                                          {G, 4, 230}, {G, 4, 231},  {G, 4, 232}, {G, 4, 233}, {G, 4, 234}};

constexpr AttrFieldDesc kDiskExtent[] = {{G, 4, 257}, {G, 4, 258}, {G, 4, 259}, {G, 16, 260}, {G, 4, 261}};

constexpr AttrFieldDesc kVolumeIdentity[] = {{G, 4, 289},  {G, 16, 290}, {G, 16, 291}, {G, 16, 292},
                                             {G, 8, 293},  {G, 16, 294}, {G, 8, 295}};

constexpr AttrFieldDesc kVolumeGeometry[] = {{G, 4, 321}, {G, 4, 322}, {G, 8, 323}, {A, 4, 324}};

constexpr AttrFieldDesc kVolumeHostSettings[] = {{G, 4, 353}, {A, 1, 354}, {A, 1, 355}, {A, 2, 356},
                                                 {G, 4, 357}, {A, 4, 358}, {G, 4, 359}};

constexpr AttrFieldDesc kVolumeErrorLog[] = {{G, 4, 385}, {G, 8, 386}, {G, 1, 387}, {G, 1, 388},
                                             {G, 2, 389}, {G, 4, 390}, {G, 4, 391}};

constexpr AttrFieldDesc kVolumeState[] = {
    {G, 4, 417}, {A, 16, 418}, {G, 4, 419}, {G, 4, 420}, {G, 64, 421}, {G, 4, 422}, {G, 4, 423}, {G, 4, 424},
    {G, 4, 425}, {A, 4, 426},  {G, 4, 427}, {A, 4, 428}, {A, 4, 429},  {G, 4, 430}, {G, 4, 431}, {G, 4, 432},
    {G, 4, 433}, {A, 4, 434},  {G, 4, 435}, {G, 4, 436}, {G, 4, 437},  {G, 4, 438}, {G, 4, 439}, {A, 4, 440}};

constexpr AttrFieldDesc kVolumeMigration[] = {{G, 4, 449}, {G, 4, 450}, {G, 4, 451}, {G, 4, 452}};

constexpr AttrFieldDesc kVolumeMap[] = {{G, 4, 481}, {G, 4, 482}, {G, 4, 483}, {G, 4, 484}, {G, 4, 485}, {G, 4, 486},
                                        {G, 4, 487}, {G, 4, 488}, {G, 4, 489}, {G, 4, 490}, {G, 4, 491}};

constexpr AttrFieldDesc kMapMember[] = {{G, 4, 513}, {G, 16, 514}, {G, 16, 515}, {G, 4, 516},
                                        {G, 4, 517}, {G, 4, 518},  {G, 4, 519}};

constexpr AttrFieldDesc kNvCacheInfo[] = {{G, 4, 545}, {G, 212, 546}};

constexpr AttrFieldDesc kNvCacheStats[] = {
    {G, 4, 577}, {A, 4, 578}, {G, 4, 579}, {G, 4, 580}, {G, 4, 581}, {G, 4, 582}, {G, 4, 583}, {G, 4, 584},
    {G, 4, 585}, {G, 4, 586}, {G, 4, 587}, {G, 4, 588}, {G, 4, 589}, {G, 4, 590}, {G, 4, 591}, {G, 4, 592},
    {G, 4, 593}, {G, 4, 594}, {G, 4, 595}, {G, 4, 596}, {G, 4, 597}, {G, 4, 598}, {G, 4, 599}, {G, 4, 600},
    {G, 4, 601}, {G, 4, 602}, {G, 4, 603}, {G, 4, 604}, {G, 4, 605}, {G, 4, 606}, {G, 4, 607}};

constexpr AttrFieldDesc kNvCacheConfig[] = {{G, 4, 609}, {G, 4, 610}, {G, 4, 611}, {G, 4, 612},
                                            {G, 4, 613}, {G, 4, 614}, {G, 4, 615}, {G, 16, 616},
                                            {G, 4, 617}, {G, 4, 618}, {A, 4, 619}, {S, 4, 620}};

// 644: the volume's dirty segments in the engine's volatile cache.
constexpr AttrFieldDesc kVolumeCacheSetting[] = {{G, 4, 641}, {G, 4, 642}, {G, 4, 643}, {G, 4, 644}};

constexpr AttrFieldDesc kVolumeCacheAction[] = {{G, 4, 673}, {G, 24, 674}};

// The handler never writes these fields; the slots are only sized.
constexpr AttrFieldDesc kPartitionRefresh[] = {{G, 4, 705}, {G, 4, 706}};

constexpr AttrFieldDesc kNvCacheStats2[] = {
    {G, 4, 737}, {G, 4, 738}, {G, 4, 739}, {G, 4, 740}, {G, 4, 741}, {G, 4, 742}, {G, 4, 743},
    {G, 4, 744}, {G, 4, 745}, {G, 4, 746}, {G, 4, 747}, {G, 4, 748}, {G, 4, 749}, {G, 4, 750},
    {G, 4, 751}, {G, 4, 752}, {G, 4, 753}, {G, 4, 754}, {G, 4, 755}, {G, 4, 756}};

constexpr AttrFieldDesc kCachePortPower[] = {{G, 4, 769}, {G, 4, 770}, {S, 4, 771}, {A, 4, 772}, {G, 4, 773}};

constexpr AttrFieldDesc kNvCacheStatsImage[] = {{G, 8, 801}, {G, 1392, 802}};

template <ULONG N>
constexpr USHORT countOf(const AttrFieldDesc (&)[N]) {
    return static_cast<USHORT>(N);
}

#define ATTR_ROW(type, table, kind, set, get) {type, countOf(table), table, kind, &RaidQob::set, &RaidQob::get}

constexpr AttrObjectType kTypes[kAttrObjectTypes] = {
    ATTR_ROW(0, kEngineIdentity, 0, setGlobalField, getGlobalField),
    ATTR_ROW(1, kConfigManager, 0, setGlobalField, getGlobalField),
    ATTR_ROW(2, kVolumeSummary, 3, setVolume, getVolume),
    ATTR_ROW(3, kDisk, 3, setDiskParms, getDiskParms),
    ATTR_ROW(4, kVolumeCreation, 0, setGlobalField, getGlobalField),
    ATTR_ROW(5, kArray, 1, setArrayField, getArrayField),
    ATTR_ROW(6, kArrayDisk, 1, refuseFieldSet, getArrayDisk),
    ATTR_ROW(7, kArrayVolume, 1, refuseFieldSet, getArrayVolume),
    ATTR_ROW(8, kDiskExtent, 0, refuseFieldSet, getDiskExtent),
    ATTR_ROW(9, kVolumeIdentity, 2, setRaidDevField, getRaidDevField),
    ATTR_ROW(10, kVolumeGeometry, 2, setRaidDevField, getRaidDevField),
    ATTR_ROW(11, kVolumeHostSettings, 2, setRaidDevField, getRaidDevField),
    ATTR_ROW(12, kVolumeErrorLog, 3, refuseFieldSet, getErrorLogField),
    ATTR_ROW(13, kVolumeState, 2, setRaidDevField, getRaidDevField),
    ATTR_ROW(14, kVolumeMigration, 3, refuseFieldSet, getVolumeMigration),
    ATTR_ROW(15, kVolumeMap, 3, refuseFieldSet, getMapField),
    ATTR_ROW(16, kMapMember, 3, refuseFieldSet, getMapField),
    ATTR_ROW(17, kNvCacheInfo, 3, refuseFieldSet, getNvCacheInfo),
    ATTR_ROW(18, kNvCacheStats, 3, resetNvCacheStats, getNvCacheStats),
    ATTR_ROW(19, kNvCacheConfig, 1, setNvCacheVolumeField, getNvCacheVolumeField),
    ATTR_ROW(20, kVolumeCacheSetting, 3, checkVolumeCacheField, getVolumeCacheField),
    ATTR_ROW(21, kVolumeCacheAction, 3, refuseFieldSet, getVolumeCacheAction),
    ATTR_ROW(22, kPartitionRefresh, 3, refreshPartitionInfo, refreshPartitionInfo),
    ATTR_ROW(23, kNvCacheStats2, 3, resetNvCacheStats, getNvCacheStats),
    ATTR_ROW(24, kCachePortPower, 0, setNvCacheRequest, getNvCacheRequest),
    ATTR_ROW(25, kNvCacheStatsImage, 0, resetNvCacheStats, getNvCacheStats),
};

#undef ATTR_ROW

// The field whose get reads the caller's value: bytes 0..11 of a volume's
// cache action stay as the caller gave them, so its slot is not cleared.
constexpr ULONG kCallerFilledField = 674;

// An object type from outside, bounded before it indexes the table: the mask
// is all ones for a type below the table's size and zero otherwise, computed
// without a branch, so a mispredicted bounds check cannot read past the
// table either. The platform offers no speculation fence; the compiler fence
// keeps the mask from being folded back into the comparison.
ULONG boundObjectType(ULONG objectType) {
    const ULONG last = kAttrObjectTypes - 1;
    const ULONG mask = static_cast<ULONG>(static_cast<LONG>(~(objectType | (last - objectType))) >> 31);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return objectType & mask;
}

bool engineReady(const RaidQob* engine) { return engine->state >= EngineState::Ready; }

// The access a descriptor grants a direction: 0 grants both, else get needs
// bit 1 and set bit 2.
bool accessAllows(USHORT access, ULONG direction) { return access == kAccessAny || (access & (direction + 1)) != 0; }

// A field the walk over all fields passes by: it exists for the other
// direction only.
bool otherDirectionOnly(USHORT access, ULONG direction) {
    return access == (direction == kFieldGet ? kAccessSet : kAccessGet);
}

// One handler call on a slot already known to lie inside the caller's buffer.
ULONG callHandler(RaidQob* engine, const AttrObjectType& row, const FieldRequest* request, const AttrFieldDesc& field,
                  UCHAR* slot) {
    if (request->direction == kFieldGet) {
        if (field.id != kCallerFilledField) {
            memset(slot, 0, field.size);
        }
        return row.getHandler(engine, request->selector, nullptr, field.id, slot);
    }
    return row.setHandler(engine, request->selector, nullptr, field.id, slot);
}

ULONG dispatchOneField(RaidQob* engine, const AttrObjectType& row, const FieldRequest* request, ULONG length) {
    if (request->direction != kFieldGet && request->direction != kFieldSet) {
        return AttrStatus::NoField;
    }
    const AttrFieldDesc* field = findAttrField(row.type, request->fieldId);
    if (field == nullptr || field->size > length) {
        return AttrStatus::NoField;
    }
    if (!accessAllows(field->access, request->direction)) {
        return AttrStatus::AccessRefused;
    }
    return callHandler(engine, row, request, *field, static_cast<UCHAR*>(request->data));
}

ULONG dispatchAllFields(RaidQob* engine, const AttrObjectType& row, const FieldRequest* request, ULONG length) {
    if (request->direction != kFieldGet && request->direction != kFieldSet) {
        return AttrStatus::NoField;
    }
    ULONG status = AttrStatus::NoField;
    ULONG offset = 0;
    for (USHORT i = 0; i < row.fieldCount; ++i) {
        const AttrFieldDesc& field = row.descriptors[i];
        if (field.size > length - offset) {
            break;
        }
        if (!otherDirectionOnly(field.access, request->direction)) {
            if (!accessAllows(field.access, request->direction)) {
                return AttrStatus::AccessRefused;
            }
            status = callHandler(engine, row, request, field, static_cast<UCHAR*>(request->data) + offset);
            if (status != AttrStatus::Done) {
                return status;
            }
        }
        offset += field.size;
    }
    return status;
}

// ---- the write-cache refresh of a disk outside every array

bool wantsWriteCacheRefresh(const FieldRequest* request) {
    return request->objectType == 3 && request->direction == kFieldGet &&
           (request->fieldId == 113 || request->fieldId == kAllFields);
}

// The disk list entry a disk request names: word 0 counts entries, and a
// value of 0 or below takes the first.
CfgDisk* selectedCfgDisk(const RaidQob* engine, const FieldRequest* request) {
    const RaidCfgMgr* manager = engine->raidCfgMgr;
    if (manager == nullptr) {
        return nullptr;
    }
    const LONG index = static_cast<LONG>(request->selector[0]);
    CfgDisk* disk = manager->diskFirst;
    for (LONG i = 0; disk != nullptr && i < index; ++i) {
        disk = disk->next;
    }
    return disk;
}

void postFieldRequest(RaidQob* engine, FieldRequest* request) {
    engine->eventQueue().post(QobEvent{&RaidQob::fieldRequestEvent, engine, reinterpret_cast<ULONG_PTR>(request)});
}

}  // namespace

const AttrObjectType* attrObjectTypes() { return kTypes; }

const AttrFieldDesc* findAttrField(ULONG objectType, ULONG fieldId) {
    if (objectType >= kAttrObjectTypes) {
        return nullptr;
    }
    const AttrObjectType& row = kTypes[boundObjectType(objectType)];
    for (USHORT i = 0; i < row.fieldCount; ++i) {
        if (row.descriptors[i].id == fieldId) {
            return &row.descriptors[i];
        }
    }
    return nullptr;
}

ULONG RaidQob::refuseFieldSet(RaidQob*, const ULONG*, const char*, ULONG, void*) { return AttrStatus::NotServed; }

void RaidQob::dispatchFieldRequest(FieldRequest* request) {
    if (request == nullptr) {
        return;
    }
    // A request without a buffer has room for nothing.
    const ULONG length = request->data != nullptr ? request->dataLength : 0;
    ULONG status;
    if (!engineReady(this) || request->objectType >= kAttrObjectTypes) {
        status = AttrStatus::NotReady;
    } else {
        const AttrObjectType& row = kTypes[boundObjectType(request->objectType)];
        status = request->fieldId == kAllFields ? dispatchAllFields(this, row, request, length)
                                                : dispatchOneField(this, row, request, length);
    }
    request->status = status;
    const FieldCompletion* completion = request->completion;
    if (completion != nullptr && completion->routine != nullptr) {
        completion->routine(completion->argument1, completion->argument2);
    }
}

void RaidQob::fieldRequestEvent(void* engine, ULONG_PTR request) {
    static_cast<RaidQob*>(engine)->dispatchFieldRequest(reinterpret_cast<FieldRequest*>(request));
}

void RaidQob::processFieldRequest(void* argument, ULONG_PTR requestWord) {
    auto* engine = static_cast<RaidQob*>(argument);
    auto* request = reinterpret_cast<FieldRequest*>(requestWord);
    if (request == nullptr) {
        return;
    }
    // The query writes its one-byte answer into the caller's buffer; without
    // one there is nothing to receive it and the stored state is reported.
    if (!engineReady(engine) || !wantsWriteCacheRefresh(request) || request->data == nullptr ||
        request->dataLength == 0) {
        return engine->dispatchFieldRequest(request);
    }
    CfgDisk* cfgDisk = selectedCfgDisk(engine, request);
    Disk* disk = cfgDisk != nullptr ? cfgDisk->disk : nullptr;
    if (disk == nullptr || cfgDisk->array != nullptr) {
        return engine->dispatchFieldRequest(request);
    }
    MemberDiskReq* control = disk->reservedMdr(DiskMdr::Spare);
    if (control == nullptr) {
        return engine->dispatchFieldRequest(request);
    }
    if (control->active()) {
        return postFieldRequest(engine, request);
    }
    const QobEvent done{&RaidQob::writeCacheQueryDone, engine, requestWord};
    if (!disk->startDiskIo(control, QobIoCmd::WriteCacheByValue, 0, 1, request->data, false, done, 0, 0)) {
        postFieldRequest(engine, request);
    }
}

void RaidQob::writeCacheQueryDone(void* argument, ULONG_PTR requestWord) {
    auto* engine = static_cast<RaidQob*>(argument);
    auto* request = reinterpret_cast<FieldRequest*>(requestWord);
    CfgDisk* cfgDisk = selectedCfgDisk(engine, request);
    Disk* disk = cfgDisk != nullptr ? cfgDisk->disk : nullptr;
    // A query that failed tells nothing about the cache: the byte in the
    // buffer is then the caller's own, and the stored state stays.
    if (disk != nullptr && engine->lastMemberStatus.status == kQobStatusSuccess) {
        const UCHAR enabled = *static_cast<const UCHAR*>(request->data);
        if (enabled != 0) {
            const ULONG before = disk->flags;
            if ((disk->flags & DiskFlag::WriteCacheDisabled) != 0) {
                disk->flags &= ~DiskFlag::WriteCacheDisabled;
                disk->updateUsable();
            }
            if (disk->flags != before) {
                engine->notifyUserEvent(kCfgDiskChangedEvent);
            }
        } else {
            cfgDisk->setDiskFlags(DiskFlag::WriteCacheDisabled);
        }
    } else if (disk != nullptr) {
        host::logPrint(3, "RaidQob::writeCacheQueryDone: write-cache query of '%s' failed (status %u), state kept",
                       disk->serial, static_cast<unsigned>(engine->lastMemberStatus.status));
    }
    engine->dispatchFieldRequest(request);
}
