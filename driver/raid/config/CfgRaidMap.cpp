/*
 * Fills and lays out the configuration record of one map. copy mirrors a runtime map and finds the
 * configuration disk for each member by serial; updateConfig then enters the map's extent and
 * disks into the owner's array. setGeometry instead computes the layout of a new map, for which
 * level, domains and, if nested, the span links must already be set. A nested map's members are
 * spans, a plain map's are disks, so the methods take separate paths for the two.
 */
#include "raid/config/CfgRaidMap.h"

#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"

void CfgRaidMap::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    // Slot 0 is a real member, so the zero left by the memset would name it as failed.
    failedSlot = -1;
}

// Counts disks, not spans: a nested map with two spans of three disks gives 6. A member without a
// span link adds nothing.
ULONG CfgRaidMap::getMemberCount() const {
    const ULONG count = memberCount < kCfgMapMaxMembers ? memberCount : kCfgMapMaxMembers;
    if (!nested()) {
        return memberCount;
    }
    ULONG total = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (members[i].span != nullptr) {
            total += members[i].span->memberCount;
        }
    }
    return total;
}

void CfgRaidMap::copy(const RaidMap* map) {
    if (map == nullptr) {
        return;
    }
    state = static_cast<UCHAR>(map->state);
    level = static_cast<UCHAR>(map->level);
    // The runtime count is signed. It is brought into range before it bounds the loop over the
    // members and is narrowed to a byte.
    const LONG count = map->memberCount < 0                   ? 0
                       : map->memberCount > kRaidMapMaxMembers ? kRaidMapMaxMembers
                                                               : map->memberCount;
    memberCount = static_cast<UCHAR>(count);
    startLba = map->startLba;
    stripSectors = static_cast<ULONG>(map->stripBlocks);
    blocksPerMember = map->blocksPerMember;
    stripeCount = map->stripeCount;
    failedSlot = map->failedMember;
    // A mirror counts its copies, any other plain level is one domain, and a nested map has one
    // domain per span.
    if (level == 1) {
        domains = static_cast<UCHAR>(map->copies);
    } else if (level < kCfgNestedLevelBase) {
        domains = 1;
    } else {
        domains = memberCount;
    }
    if (nested()) {
        // The spans' records are the volume's to fill (CfgRaidDev::copy).
        return;
    }
    RaidQob* engine = map->raidDev != nullptr ? map->raidDev->engine : nullptr;
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    for (LONG i = 0; i < count; ++i) {
        const Disk* disk = map->members[i].disk;
        // Cleared first, so that a member whose disk cannot be resolved ends up null and does not
        // keep the disk of an earlier copy. Its state is recorded either way.
        members[i].disk = nullptr;
        memberState[i] = map->members[i].failed;
        if (disk == nullptr) {
            host::logPrint(2, "CfgRaidMap::copy: %s has invalid member disk ptr!",
                           map->volumeName != nullptr ? map->volumeName : "");
            qobAbort(kQobAbortEngineCheck);
            continue;
        }
        CfgDisk* cfgDisk = manager != nullptr ? manager->findCfgDiskBySerial(disk->serial) : nullptr;
        if (cfgDisk == nullptr) {
            host::logPrint(2, "CfgRaidMap::copy: %s has inconsistent member disk ptr!",
                           map->volumeName != nullptr ? map->volumeName : "");
            qobAbort(kQobAbortEngineCheck);
            continue;
        }
        members[i].disk = cfgDisk;
    }
}

namespace {

// A disk joins the array unless it is a member already, or a configured
// member of another array (a disk belongs to one array at most).
void join(CfgDisk* disk, CfgArray* array) {
    if (disk == nullptr || array->hasMember(disk)) {
        return;
    }
    if (disk->array != nullptr && disk->array != array && (disk->diskFlags() & DiskFlag::Configured) != 0) {
        return;
    }
    // Also reached by a disk that still points at another array but lacks the Configured flag;
    // such a disk changes over to this one.
    disk->setArray(array);
}

}  // namespace

void CfgRaidMap::updateConfig(CfgRaidDev* owner) {
    CfgArray* array = owner != nullptr ? owner->array : nullptr;
    if (array == nullptr) {
        // A missing array aborts only when this global check is switched on; otherwise the map is
        // silently not entered.
        if (engineGlobals().conditionalChecksForRelease != 0) {
            host::logPrint(2, "CfgRaidMap::updateConfig: FUNKY ARRAY PROBLEM!");
            qobAbort(kQobAbortEngineCheck);
        }
        return;
    }
    // The extent is entered once for the whole map. For a nested map the top record's values
    // serve, as setGeometry gives the spans the same start and size.
    array->addUsed(owner->name, startLba, blocksPerMember, sourceData);
    const ULONG count = memberCount < kCfgMapMaxMembers ? memberCount : kCfgMapMaxMembers;
    for (ULONG i = 0; i < count; ++i) {
        if (nested()) {
            if (members[i].span != nullptr) {
                const CfgRaidMap* span = members[i].span;
                const ULONG spanCount = span->memberCount < kCfgMapMaxMembers ? span->memberCount : kCfgMapMaxMembers;
                for (ULONG j = 0; j < spanCount; ++j) {
                    join(span->members[j].disk, array);
                }
            }
            continue;
        }
        join(members[i].disk, array);
    }
}

// ---------------------------------------------------------------- a new map's geometry

namespace {

// The layout is counted in rows of 256 sectors per data member.
constexpr ULONG64 kRowSectorsPerMember = 256;
constexpr ULONG kSmallestStrip = 8;
constexpr ULONG kLargestStrip = 256;
// The largest strip a map record holds (a nested map's top strip).
constexpr ULONG kLargestTopStrip = 0x8000;

bool powerOfTwo(ULONG value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

// All checks come before the first write, so an error return leaves the record unchanged. count is
// the total number of disks over all spans, and disks must hold that many entries.
ConfigResult CfgRaidMap::setGeometry(CfgDisk* const* disks, ULONG count, ULONG64 sizeSectors, ULONG64 start,
                                     ULONG strip) {
    const ULONG copies = domains != 0 ? domains : 1;
    const ULONG perSpan = count / copies;
    if (count == 0) {
        return ConfigResult::TooFewMembers;
    }
    ULONG64 preset = 0;
    ULONG64 rowWidth = ULONG64(count) * kRowSectorsPerMember;
    switch (level) {
    case 1:
        if (count < copies) {
            return ConfigResult::TooFewMembers;
        }
        // With one disk per copy each disk holds the whole volume, so its size is taken as it is
        // and not rounded up to rows. A single disk is treated the same way below.
        if (count == copies) {
            preset = sizeSectors;
        }
        [[fallthrough]];
    case 0:
        if (count == 1) {
            preset = sizeSectors;
        }
        break;
    case 3:
        // One strip from each data disk must fit in 256 sectors. Five disks at strip 64 give 4 *
        // 64 = 256 and pass; at strip 128 they give 512 and are refused.
        if (count != 0 && ULONG64(strip) * (count - 1) > kRowSectorsPerMember) {
            return ConfigResult::Raid3StripeTooBig;
        }
        [[fallthrough]];
    case 5:
        if (count < 3) {
            return ConfigResult::TooFewMembers;
        }
        // One disk's share of each row is parity, so four disks carry 3 * 256 = 768 sectors of
        // data per row.
        rowWidth = ULONG64(count - 1) * kRowSectorsPerMember;
        break;
    case 30:
        if (perSpan != 0 && ULONG64(strip) * (perSpan - 1) > kRowSectorsPerMember) {
            return ConfigResult::Raid3StripeTooBig;
        }
        [[fallthrough]];
    case 50:
        if (perSpan < 3) {
            return ConfigResult::TooFewMembers;
        }
        // Each span gives up one disk's share: six disks in two spans carry 4 * 256 = 1024 sectors
        // per row.
        rowWidth = ULONG64(count - copies) * kRowSectorsPerMember;
        break;
    default:
        return ConfigResult::InvalidRaidLevel;
    }
    if (!powerOfTwo(strip) || strip < kSmallestStrip || strip > kLargestStrip) {
        return ConfigResult::InvalidStripSize;
    }
    // A map lists at most kCfgMapMaxMembers disks (a nested one as many spans,
    // each of at most as many disks); more could not be written down.
    const ULONG widestSpan = perSpan + (count % copies != 0 ? 1 : 0);
    if ((!nested() && count > kCfgMapMaxMembers) ||
        (nested() && (copies > kCfgMapMaxMembers || widestSpan > kCfgMapMaxMembers))) {
        return ConfigResult::TooManyMembers;
    }
    // A nested map stripes its rows over spans of one width, one top strip
    // being a span's row of data: spans of unequal width could not be
    // addressed, and the top strip is stored as any strip is.
    ULONG topStrip = strip;
    if (nested()) {
        // Spans of three disks at strip 128 give a top strip of 256. Spans of four give 384, which
        // is no power of two and is refused below.
        topStrip = (perSpan - 1) * strip;
        if (count % copies != 0 || copies < 2) {
            return ConfigResult::InvalidParameter;
        }
        if (!powerOfTwo(topStrip) || topStrip > kLargestTopStrip) {
            return ConfigResult::InvalidStripSize;
        }
    }

    // Rounds up so the volume is never smaller than asked. Level 5 on four disks at strip 64 with
    // 1000000 sectors needs 1303 rows of 768, so 5212 stripes and 333568 data sectors per disk.
    const ULONG64 rows = (sizeSectors + rowWidth - 1) / rowWidth;
    // Divides without remainder and is at least 1, because the strip was checked to be a power of
    // two from 8 to 256.
    const ULONG64 stripsPerRow = kRowSectorsPerMember / strip;
    stripeCount = stripsPerRow * rows;
    ULONG64 data = preset;
    if (data == 0) {
        data = ULONG64(strip) * stripeCount;
        // The row width counted every disk as data, so each disk must hold more by the number of
        // copies. With four disks and two copies a row is 1024 sectors, and each disk stores 512
        // of them.
        if (level == 1) {
            data *= copies;
        }
    }
    blocksPerMember = data + kCfgVolumeTrailerSectors;
    stripSectors = topStrip;
    startLba = start;

    if (!nested()) {
        memberCount = static_cast<UCHAR>(count);
        for (ULONG i = 0; i < count; ++i) {
            members[i].disk = disks[i];
            memberState[i] = 0;
            memberRebuild[i] = 0;
        }
        return ConfigResult::Ok;
    }
    // Dealt to the spans in turn, perSpan each.
    memberCount = static_cast<UCHAR>(copies);
    ULONG next = 0;
    for (ULONG s = 0; s < copies; ++s) {
        CfgRaidMap* span = members[s].span;
        const ULONG take = perSpan + (s < count % copies ? 1 : 0);
        // The disks of an unlinked span are skipped, not passed on, so the later spans still get
        // their own.
        if (span == nullptr) {
            next += take;
            continue;
        }
        span->state = 0;
        span->level = static_cast<UCHAR>(level / kCfgNestedLevelBase);
        span->blocksPerMember = blocksPerMember;
        span->stripeCount = stripeCount;
        span->stripSectors = strip;
        span->domains = 1;
        span->startLba = start;
        span->memberCount = static_cast<UCHAR>(take);
        for (ULONG i = 0; i < take && i < kCfgMapMaxMembers; ++i, ++next) {
            span->members[i].disk = disks[next];
            span->memberState[i] = 0;
            span->memberRebuild[i] = 0;
        }
    }
    return ConfigResult::Ok;
}

// Levels not listed, 1 among them, return the member count unchanged, so mirror copies are not
// taken off. Level 50 with six disks in two domains gives 4. Too few members give 0 instead of
// wrapping below zero.
ULONG dataMembersOf(ULONG level, ULONG members, ULONG domains) {
    ULONG less = 0;
    switch (level) {
    case 3:
    case 5:
        less = 1;
        break;
    case 6:
        less = 2;
        break;
    case 30:
    case 50:
        less = domains;
        break;
    default:
        break;
    }
    return members > less ? members - less : 0;
}
