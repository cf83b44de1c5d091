// The extents of an array and the evaluation of what its volumes still have
// to do. Every fault here is an engine check; after one that does not stop
// the system the tables keep what they had, and nothing is ever written past
// a table's end.
#include "raid/config/ArrayExtents.h"

#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// The text is logged first, so that it is out even when qobAbort stops the system.
void extentCheckFailed(const char* text) {
    host::logPrint(2, "CfgArray: %s", text);
    qobAbort(kQobAbortEngineCheck);
}

// Two null owners match through the pointer test, while a null owner never matches a name. The
// comparison stops after kCfgNameChars characters, so a name that fills its field without a
// terminator still compares correctly.
bool sameOwner(const char* a, const char* b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return strncmp(a, b, kCfgNameChars) == 0;
}

// The end is exclusive: start 100 with count 50 gives 150, the first sector after the extent. The
// comparisons below rely on that.
ULONG64 extentEnd(const CfgUsedExtent& e) { return e.start + e.count; }

// a × b, held at all ones when it does not fit.
ULONG64 saturatingProduct(ULONG64 a, ULONG64 b) {
    // Dividing tests the product without forming it, since an unsigned product would wrap
    // silently; a == 0 is excluded first because it would be the divisor.
    if (a != 0 && b > ~0ull / a) {
        return ~0ull;
    }
    return a * b;
}

// Migration types a running migration reports.
constexpr LONG kMigrationRebuild = 1;
constexpr LONG kMigrationMigrate = 3;

}  // namespace

CfgAlignedExtent alignFreeExtent(const CfgFreeExtent& extent) {
    // The unsigned negation modulo the alignment is the distance up to the next boundary. With an
    // alignment of 8, start 13 gives 3 and start 16 gives 0. This holds only while the alignment
    // is a power of two, because the negation wraps at 2^64.
    ULONG64 skip = (0 - extent.start) % kCfgExtentAlignSectors;
    // Without this reset, extent.count - skip would wrap to a huge size for an extent that ends
    // before the next boundary.
    if (extent.count < skip) {
        skip = 0;
    }
    return CfgAlignedExtent{extent.start + skip, extent.count - skip};
}

// ---------------------------------------------------------------- capacities

ULONG64 CfgArray::smallestCapacity(bool presentOnly) const {
    // All ones doubles as the answer when no member has a known capacity, so callers must not take
    // it for a real disk size.
    ULONG64 smallest = ~0ull;
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = members[i];
        if (member == nullptr || member->disk == nullptr) {
            continue;
        }
        if (presentOnly && (member->disk->flags & DiskFlag::Detected) == 0) {
            continue;
        }
        const ULONG64 capacity = member->disk->capacity;
        // A capacity of 0 counts as unknown; letting it in would bring the whole array's limit
        // down to nothing.
        if (capacity != 0 && capacity < smallest) {
            smallest = capacity;
        }
    }
    return smallest;
}

// Members not currently detected count too, so the array's limit does not grow while its smallest
// disk is absent.
ULONG64 CfgArray::getSmallestMemberCapacity() const { return smallestCapacity(false); }

// A member too small to hold the reserved area leaves no usable space at all
// (rather than a wrapped-around end far beyond the disk).
ULONG64 CfgArray::getUsableEnd() const {
    const ULONG64 smallest = getSmallestMemberCapacity();
    return smallest > kCfgReservedSectors ? smallest - kCfgReservedSectors : 0;
}

// True when a detected member has more than 2^32 sectors. A disk of exactly that size does not
// count: its last sector is 0xFFFFFFFF, which still fits in 32 bits.
bool CfgArray::hasLargeMember() const {
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = members[i];
        if (member != nullptr && member->disk != nullptr && (member->disk->flags & DiskFlag::Detected) != 0 &&
            member->disk->capacity > 0x100000000ull) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- free extents

void CfgArray::countFree() {
    // Used extents by start, ascending: for each position the first smallest
    // start of the rest is swapped in.
    const ULONG used = usedCount < kCfgMaxUsedExtents ? usedCount : kCfgMaxUsedExtents;
    // Written as i + 1 < used because used - 1 would wrap for an empty table.
    for (ULONG i = 0; i + 1 < used; ++i) {
        ULONG smallest = i;
        for (ULONG j = i + 1; j < used; ++j) {
            if (usedExtents[j].start < usedExtents[smallest].start) {
                smallest = j;
            }
        }
        if (smallest != i) {
            const CfgUsedExtent held = usedExtents[i];
            usedExtents[i] = usedExtents[smallest];
            usedExtents[smallest] = held;
        }
    }

    freeCount = 0;
    ULONG64 end = getUsableEnd();
    // With no usable end to go by, the end of the last used extent takes its place, so gaps
    // between extents are still found but nothing after them. Taking the last entry relies on the
    // sort above.
    if (end == 0) {
        if (used == 0) {
            return;
        }
        end = extentEnd(usedExtents[used - 1]);
    }

    // The cursor is the first sector not yet accounted for. With extents 0 to 100 and 150 to 200
    // (ends exclusive) and a usable end of 1000, the walk records 50 free sectors at 100, and the
    // step after the loop records 800 at 200.
    ULONG64 cursor = 0;
    bool tableFull = false;
    for (ULONG i = 0; i < used; ++i) {
        const ULONG64 d = usedExtents[i].start;
        const ULONG64 c = extentEnd(usedExtents[i]);
        if (c > end) {
            end = getUsableEnd();
            if (c > end) {
                extentCheckFailed("dpt:next>last");
                continue;
            }
        }
        if (c < cursor || d < cursor) {
            extentCheckFailed(c < cursor ? "next<free" : "this<free");
            cursor = c;
            continue;
        }
        // The gap in front of an extent is free space also when that extent
        // ends exactly at the usable end.
        if (d > cursor) {
            if (freeCount >= kCfgMaxUsedExtents) {
                extentCheckFailed("table full");
                tableFull = true;
                break;
            }
            freeExtents[freeCount++] = CfgFreeExtent{cursor, d - cursor};
        }
        cursor = c;
        if (c == end) {
            break;
        }
    }
    // After a full table the cursor still stands before a gap with used extents behind it, so a
    // tail taken from there would declare those extents free.
    if (!tableFull && freeCount < kCfgMaxFreeExtents && cursor < end) {
        freeExtents[freeCount++] = CfgFreeExtent{cursor, end - cursor};
    }
}

// Rebuilds the free table and picks the largest extent as measured after alignment, since only
// aligned space is handed out. Of equal sizes the lowest start wins. When nothing is free the size
// is 0 and the start all ones.
ULONG64 CfgArray::findLargestFree() {
    // countFree also sorts usedExtents in place, so a pointer obtained from findUsedAt before this
    // call may refer to a different extent afterwards.
    countFree();
    largestFreeStart = ~0ull;
    largestFreeSize = 0;
    for (ULONG i = 0; i < freeCount; ++i) {
        const CfgAlignedExtent aligned = alignFreeExtent(freeExtents[i]);
        if (aligned.size > largestFreeSize) {
            largestFreeStart = aligned.start;
            largestFreeSize = aligned.size;
        }
    }
    return largestFreeSize;
}

ULONG64 CfgArray::getFreeMegabytes() {
    const ULONG64 size = findLargestFree();
    const ULONG64 m = getVolumeMemberCount();
    // Equals m * size / 2048 without forming the full product, which could overflow. For 3 members
    // and 5000 sectors it is 3 * 2 + (3 * 904) / 2048 = 6 + 1 = 7; dropping the remainders per
    // member would give 6.
    return m * (size / 2048) + (m * (size % 2048)) / 2048;
}

// Best fit: the smallest aligned extent that still holds the request, which spares larger ones.
// With 500, 200 and 300 sectors free, a request for 150 takes the 200. bestFitStart and
// bestFitSize are written only on success, so they are valid only after Ok.
ConfigResult CfgArray::findFreeExtent(ULONG64 size) {
    const ULONG64 largest = findLargestFree();
    // The test for 0 is needed on its own because a size of 0 would pass the comparison even on a
    // full array.
    if (largest == 0 || largest < size) {
        return ConfigResult::NotEnoughSpace;
    }
    // A size of 0 asks for the largest extent there is.
    const ULONG64 wanted = size != 0 ? size : largest;
    bool found = false;
    for (ULONG i = 0; i < freeCount; ++i) {
        const CfgAlignedExtent aligned = alignFreeExtent(freeExtents[i]);
        // found keeps the first candidate from being compared with a bestFitSize left over from an
        // earlier search.
        if (aligned.size >= wanted && (!found || aligned.size < bestFitSize)) {
            bestFitStart = aligned.start;
            bestFitSize = aligned.size;
            found = true;
        }
    }
    return found ? ConfigResult::Ok : ConfigResult::NotEnoughSpace;
}

// ---------------------------------------------------------------- used extents

CfgUsedExtent* CfgArray::findUsedAt(ULONG64 lba) {
    // Both bounds are half-open, so a sector where one extent ends and the next begins belongs to
    // the next.
    for (ULONG i = 0; i < usedCount && i < kCfgMaxUsedExtents; ++i) {
        if (lba >= usedExtents[i].start && lba < extentEnd(usedExtents[i])) {
            return &usedExtents[i];
        }
    }
    return nullptr;
}

bool CfgArray::makeUsed(const char* owner, ULONG64 start, ULONG64 count) {
    if (usedCount >= kCfgMaxUsedExtents) {
        extentCheckFailed("makeUsed: table full!");
        return false;
    }
    // Only the owner pointer is stored, so the name must outlive the entry. The entry goes at the
    // end, out of order, until countFree sorts the table.
    usedExtents[usedCount++] = CfgUsedExtent{owner, start, count};
    return true;
}

// Records the part of a volume's range that lies below the usable end: it widens an extent it
// overlaps, accepts an exact repeat without change, and otherwise adds an entry. False means that
// nothing was left after trimming or the table is full.
bool CfgArray::addUsed(const char* owner, ULONG64 start, ULONG64 count, ULONG kind) {
    if (kind == kCfgExtentKindSourceData) {
        sourceData = 1;
    }
    const ULONG64 end = getUsableEnd();
    // Comparing count with end - start, rather than start + count with end, cannot overflow, and
    // it makes the sum start + count below fit as well.
    if (start >= end) {
        count = 0;
    } else if (count > end - start) {
        count = end - start;
    }

    CfgUsedExtent* overlapping = nullptr;
    CfgUsedExtent* sameName = nullptr;
    for (ULONG i = 0; i < usedCount && i < kCfgMaxUsedExtents; ++i) {
        CfgUsedExtent& entry = usedExtents[i];
        if (sameName == nullptr && sameOwner(entry.owner, owner)) {
            sameName = &entry;
        }
        if (count != 0 && entry.start < start + count && start < extentEnd(entry)) {
            if (engineGlobals().conditionalChecksForRelease != 0 && !sameOwner(entry.owner, owner)) {
                host::logPrint(2, "CfgArray: findUsed: same extent shared by '%s' and '%s'",
                               entry.owner != nullptr ? entry.owner : "", owner != nullptr ? owner : "");
                qobAbort(kQobAbortEngineCheck);
            }
            overlapping = &entry;
            break;
        }
    }

    if (count == 0) {
        extentCheckFailed("addUsed: newCount zero!");
        return false;
    }
    // Overlap goes before name: a volume being moved can own two extents, and the first with its
    // name need not be the one this range touches.
    CfgUsedExtent* found = overlapping != nullptr ? overlapping : sameName;
    if (found == nullptr) {
        return makeUsed(owner, start, count);
    }
    if (found->owner != owner && sameOwner(found->owner, owner)) {
        // The volume was kept as read (not built) and is built now: the
        // extent is its record's from here on.
        found->owner = owner;
    }
    if (found->start == start && found->count == count) {
        return true;
    }
    if (found == overlapping) {
        // The union of both ranges: an entry at 100 with 50 sectors and a new range at 120 with
        // 100 become one at 100 with 120 sectors.
        const ULONG64 first = found->start < start ? found->start : start;
        const ULONG64 last = extentEnd(*found) > start + count ? extentEnd(*found) : start + count;
        found->start = first;
        found->count = last - first;
        return true;
    }
    // The same volume at a second, disjoint place (a migration moving it).
    return makeUsed(owner, start, count);
}

LONG CfgArray::raidDevIndex(const CfgRaidDev* raidDev) const {
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        if (raidDevs[i] == raidDev) {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}

void CfgArray::removeRaidDev(const char* owner) {
    ULONG i = 0;
    while (i < usedCount && i < kCfgMaxUsedExtents) {
        if (sameOwner(usedExtents[i].owner, owner)) {
            // The last entry fills the hole, and i stays put so that the moved entry is examined
            // too. Order does not matter here because countFree sorts again.
            usedExtents[i] = usedExtents[--usedCount];
        } else {
            ++i;
        }
    }
    for (ULONG j = 0; j < raidDevCount && j < kCfgArrayMaxRaidDevs;) {
        if (raidDevs[j] != nullptr && sameOwner(raidDevs[j]->name, owner)) {
            // This table is closed up by shifting instead, because its order has meaning:
            // computeArrayAction compares each volume with the one before it.
            for (ULONG k = j + 1; k < raidDevCount && k < kCfgArrayMaxRaidDevs; ++k) {
                raidDevs[k - 1] = raidDevs[k];
            }
            raidDevs[--raidDevCount] = nullptr;
        } else {
            ++j;
        }
    }
    updateExpandableFlag();
}

// Adds the records of volumes that own an extent but are not listed yet. countFree runs first so
// that the extents are sorted and new records are appended by ascending start.
void CfgArray::addRaidDevs() {
    countFree();
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    for (ULONG i = 0; i < usedCount && i < kCfgMaxUsedExtents; ++i) {
        const char* owner = usedExtents[i].owner;
        bool known = false;
        // Checking the list for each extent also keeps a volume with two extents from being
        // entered twice.
        for (ULONG j = 0; j < raidDevCount && j < kCfgArrayMaxRaidDevs; ++j) {
            if (raidDevs[j] != nullptr && sameOwner(raidDevs[j]->name, owner)) {
                known = true;
                break;
            }
        }
        // A volume that was read but not built has its extent and no record.
        for (ULONG k = 0; !known && k < keptCount && k < kCfgArrayMaxRaidDevs; ++k) {
            // This compares addresses, not text. Once addUsed has pointed the extent at the built
            // volume's own name, the kept name no longer matches and the volume can get its record
            // here.
            known = owner == keptNames[k];
        }
        if (known) {
            continue;
        }
        CfgRaidDev* raidDev = manager != nullptr ? manager->findCfgRaidDev(owner) : nullptr;
        if (raidDev == nullptr) {
            continue;
        }
        if (raidDevCount >= kCfgArrayMaxRaidDevs) {
            extentCheckFailed("addRaidDevs: array raiddev tbl full");
            break;
        }
        raidDevs[raidDevCount++] = raidDev;
    }
    updateExpandableFlag();
}

// Only a volume alone in its array can be marked expandable, and then only if its data map starts
// at sector 0 and it is smaller than the members allow. With several volumes the flag is cleared
// on them all. It must be run again whenever raidDevs changes, as the add and remove methods do.
void CfgArray::updateExpandableFlag() {
    if (raidDevCount == 1 && raidDevs[0] != nullptr) {
        CfgRaidDev* raidDev = raidDevs[0];
        const CfgRaidMap& top = raidDev->volume.maps[0];
        const CfgRaidMap& map = raidDev->dataMap();
        const ULONG64 reserve = kCfgReservedSectors + kCfgVolumeTrailerSectors + kCfgMigrationGapSectors;
        const ULONG64 smallest = getSmallestMemberCapacity();
        // Dividing rounds down to whole alignment units per member: with an alignment of 8, 1003
        // sectors left give 125 units, or 1000 sectors. The comparison beforehand keeps the
        // subtraction from wrapping on small members.
        ULONG64 units = smallest > reserve ? (smallest - reserve) / kCfgExtentAlignSectors : 0;
        if (top.level == 1) {
            units /= top.domains != 0 ? top.domains : 1;
        }
        const ULONG64 dataMembers = dataMembersOf(top.level, top.getMemberCount(), top.domains);
        // Held at all ones because smallest is itself all ones when no capacity is known; a
        // wrapped product could come out below the volume's size and clear the flag wrongly.
        const ULONG64 fill = saturatingProduct(saturatingProduct(dataMembers, units), kCfgExtentAlignSectors);
        if (map.startLba != 0 || raidDev->sizeSectors >= fill) {
            raidDev->clearFlags(CfgRaidDevFlag::Expandable);
        } else {
            raidDev->setFlags(CfgRaidDevFlag::Expandable);
        }
        return;
    }
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        if (raidDevs[i] != nullptr) {
            raidDevs[i]->clearFlags(CfgRaidDevFlag::Expandable);
        }
    }
}

// ---------------------------------------------------------------- array action

namespace {

// The member disks of a map in position order, spans walked in turn.
ULONG flattenMembers(const CfgRaidMap& map, CfgDisk** out, ULONG room) {
    ULONG n = 0;
    const ULONG count = map.memberCount < kCfgMapMaxMembers ? map.memberCount : kCfgMapMaxMembers;
    for (ULONG i = 0; i < count; ++i) {
        if (map.nested()) {
            const CfgRaidMap* span = map.members[i].span;
            // A missing span adds no positions, so the disks of later spans move up in the output.
            if (span == nullptr) {
                continue;
            }
            const ULONG spanCount = span->memberCount < kCfgMapMaxMembers ? span->memberCount : kCfgMapMaxMembers;
            for (ULONG j = 0; j < spanCount && n < room; ++j) {
                out[n++] = span->members[j].disk;
            }
        } else if (n < room) {
            out[n++] = map.members[i].disk;
        }
    }
    return n;
}

}  // namespace

bool CfgArray::sameMembers(const CfgRaidDev* previous, const CfgRaidDev* current, CfgDisk** oldDisk,
                           CfgDisk** newDisk) const {
    // Room for a nested map whose spans all have the maximum number of members.
    constexpr ULONG kRoom = kCfgMapMaxMembers * kCfgMapMaxMembers;
    CfgDisk* before[kRoom];
    CfgDisk* now[kRoom];
    const ULONG a = flattenMembers(previous->volume.maps[0], before, kRoom);
    const ULONG b = flattenMembers(current->volume.maps[0], now, kRoom);
    // Only the positions both lists have are compared. computeArrayAction calls this after finding
    // the two member counts equal.
    const ULONG n = a < b ? a : b;
    ULONG differences = 0;
    for (ULONG i = 0; i < n; ++i) {
        if (before[i] != now[i]) {
            // Only the first differing position is handed back; with no difference the caller's
            // pointers are left untouched.
            if (differences++ == 0) {
                *oldDisk = now[i];
                *newDisk = before[i];
            }
        }
    }
    return differences == 0;
}

// Volumes of one array are expected to lie on the same disks. The walk compares each with the
// previous one and returns at the first running migration of a known type, or the first mismatch,
// that tells what is still to be done.
ArrayAction CfgArray::computeArrayAction() {
    action = ArrayAction::None;
    if (raidDevCount == 0) {
        return action;
    }
    actionRaidDev = nullptr;
    const CfgRaidDev* previous = raidDevs[0];
    ULONG a = previous != nullptr ? previous->volume.maps[0].getMemberCount() : 0;
    for (ULONG i = 0; i < raidDevCount && i < kCfgArrayMaxRaidDevs; ++i) {
        CfgRaidDev* raidDev = raidDevs[i];
        // A record without a running volume is passed over and does not become the one the next is
        // compared with.
        if (raidDev == nullptr || raidDev->raidDev == nullptr) {
            continue;
        }
        const ULONG n = raidDev->volume.maps[0].getMemberCount();
        if (raidDev->isMigrating()) {
            actionRaidDev = raidDev;
            const LONG type = raidDev->raidDev->migrType;
            if (type == kMigrationRebuild) {
                // States that order below Degraded in map 1 mean Replace; Degraded and beyond mean
                // Rebuild.
                action = raidDev->runtimeMapState(1) < CfgMapState::Degraded ? ArrayAction::Replace
                                                                               : ArrayAction::Rebuild;
                return action;
            }
            if (type == kMigrationMigrate) {
                const ULONG m = raidDev->volume.maps[1].getMemberCount();
                // During a migration map 0 is the layout being built and map 1 the one being left:
                // 4 members in map 0 against 3 in map 1 is an Expand, the reverse DeletingDisks,
                // and equal counts change only size or level.
                action = m < n   ? ArrayAction::Expand
                         : m > n ? ArrayAction::DeletingDisks
                                 : ArrayAction::SizeLevelMigration;
                return action;
            }
            // There is no return here, so a later volume can still replace this with a more
            // specific action.
            action = ArrayAction::OtherMigration;
        } else if (i > 0) {
            // Without a migration the earlier volume shows the layout to reach: if it has 4
            // members and this one 3, this volume has yet to be expanded.
            if (n < a) {
                action = ArrayAction::Expand;
                return action;
            }
            if (n > a) {
                action = ArrayAction::DeletingDisks;
                return action;
            }
            CfgDisk* oldDisk = nullptr;
            CfgDisk* newDisk = nullptr;
            // The counts are equal here, so a difference means that a disk was exchanged under the
            // earlier volume but not yet under this one.
            if (previous != nullptr && !sameMembers(previous, raidDev, &oldDisk, &newDisk)) {
                oldMember = oldDisk;
                newMember = newDisk;
                action = raidDev->runtimeMapState(0) < CfgMapState::Degraded ? ArrayAction::Replace
                                                                               : ArrayAction::Rebuild;
                return action;
            }
            actionRaidDev = raidDev;
        } else {
            actionRaidDev = raidDev;
        }
        a = n;
        previous = raidDev;
    }
    // When no action was found, actionRaidDev is the last running volume of the walk, or null if
    // there was none.
    return action;
}
