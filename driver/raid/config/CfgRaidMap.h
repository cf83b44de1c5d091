// The configuration's record of one map of a volume: its geometry, its state
// and who its members are. Runtime maps (RaidMap) come and go with the
// volume's activity; this record is what the metadata is written from and
// what the array's extents are derived from.
#pragma once

#include "nt/types.h"
#include "raid/config/ConfigResult.h"

class CfgDisk;
class CfgRaidDev;
class RaidMap;

// Members a map lists (disks, or for a nested level the maps of its spans).
constexpr ULONG kCfgMapMaxMembers = 6;

// Map states; the names of these values are the management's RAID state names.
namespace CfgMapState {
constexpr UCHAR Normal = 0;
constexpr UCHAR Uninitialised = 1;
constexpr UCHAR Degraded = 2;
constexpr UCHAR Failed = 3;
}  // namespace CfgMapState

// Levels of 10 and above list the maps of their spans as members.
constexpr UCHAR kCfgNestedLevelBase = 10;

class CfgRaidMap {
public:
    // Takes state, geometry and members from a runtime map. A member whose
    // Disk is missing, or whose Disk has no configuration disk, is an engine
    // check; the member slot is then left empty.
    void copy(const RaidMap* map);
    // Enters this map's extent and its member disks into the owner's array.
    void updateConfig(CfgRaidDev* owner);
    // Members of the volume: for a nested level the sum over its spans.
    ULONG getMemberCount() const;
    bool nested() const { return level >= kCfgNestedLevelBase; }
    void clear();
    // The layout of a new map of this map's level and domains over `count`
    // disks in the order given (a nested level deals them to the spans its
    // members name): blocks per member, stripe count, strip and start. A
    // refusal leaves the map's geometry as it was.
    ConfigResult setGeometry(CfgDisk* const* disks, ULONG count, ULONG64 sizeSectors, ULONG64 start,
                             ULONG stripSectors);

    UCHAR state;
    UCHAR level;        // 0, 1, 3, 5, 6, 30, 50 (or 10 and above: spans)
    UCHAR memberCount;
    ULONG64 startLba;   // on every member
    ULONG stripSectors;
    ULONG64 blocksPerMember;
    ULONG64 stripeCount;
    UCHAR domains;       // copies for level 1, spans for nested levels, else 1
    LONG failedSlot;     // -1: none
    // 1: the one-member map of a source disk's data during a creation. It
    // is the map's flag byte of the metadata, carried both ways.
    UCHAR sourceData;
    union Member {
        CfgDisk* disk;    // levels below 10
        CfgRaidMap* span; // nested levels
    } members[kCfgMapMaxMembers];
    UCHAR memberState[kCfgMapMaxMembers];  // the runtime map's state byte of each member
    UCHAR memberRebuild[kCfgMapMaxMembers];  // non-zero while the member is being rebuilt
};

// The members of a map of this level that hold data: not parity, and for a
// nested level one member per span less; a mirror's copies are counted out of
// its per-member units instead.
ULONG dataMembersOf(ULONG level, ULONG members, ULONG domains);
