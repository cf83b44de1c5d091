// The run-time form of one layout of a volume: its level, members, strip and
// row geometry and state. A map turns a volume LBA into a member index and a
// member LBA and starts the member I/O of a RaidReq through MapReqs. Every
// map of every level lives in kRaidMapStorageBytes of engine memory and is
// never freed; the level classes (driver/raid/levels/) supply the operations
// the base leaves pure.
#pragma once

#include "nt/types.h"
#include "raid/engine/LbaLockSet.h"

class RaidQob;
class RaidVol;
class RaidDev;
class RaidReq;
class RaidMap;
class Disk;

// Room for a map of any level with its own lock set.
constexpr ULONG kRaidMapStorageBytes = 704;
constexpr LONG kRaidMapMaxMembers = 6;
constexpr ULONG kRaidMapSectorBytes = 512;
constexpr ULONG kRaidMapUnitSectors = 128;
constexpr ULONG kRaidMapMaxTransferBytes = 0x20000;
// A strip must describe itself in the 32-bit byte fields of the map.
constexpr ULONG kRaidMapMaxStripBlocks = 0x3FFFFF;

// Map states.
constexpr LONG kRaidMapNormal = 0;
constexpr LONG kRaidMapUninitialised = 1;
constexpr LONG kRaidMapDegraded = 2;
constexpr LONG kRaidMapFailed = 3;

// Request pools a map names.
constexpr LONG kRaidReqPoolPlain = 0;
constexpr LONG kRaidReqPoolParity = 1;
constexpr LONG kRaidReqPoolDegraded = 2;

// Disk flag bits a map reads.
namespace RaidMapDiskFlag {
constexpr ULONG Failed = 0x4;
constexpr ULONG Usable = 0x8;
constexpr ULONG Detected = 0x10;
constexpr ULONG Claimed = 0x20;
constexpr ULONG Locked = 0x1000000;
}  // namespace RaidMapDiskFlag

// One span of a nested map (levels 30 and 50) as the configuration records it.
struct RaidMapSpanRecord {
    LONG level;
    LONG memberCount;
    ULONG stripBlocks;
};

// What a map is built from: the configuration's record of one map of a
// volume (the configuration model fills it) and the volume's LBA offset.
struct RaidMapRecord {
    LONG state;
    LONG level;
    LONG memberCount;
    ULONG stripBlocks;
    ULONG64 blocksPerMember;
    ULONG64 stripeCount;
    ULONG64 startLba;
    LONG failedMember;
    LONG copies;       // level 1
    ULONG lbaOffset;   // from the volume's configuration
    char serials[kRaidMapMaxMembers][16];
    UCHAR memberFailed[kRaidMapMaxMembers];
    RaidMapSpanRecord spans[kRaidMapMaxMembers];  // levels 30 and 50

    // The geometry is one the engine can map: a known level, 1 to 6 members
    // (enough for the level's redundancy), a strip of 1 to
    // kRaidMapMaxStripBlocks blocks, and for nested levels spans that are
    // themselves valid. Metadata is outside input: nothing is built from a
    // record that fails here.
    bool geometryValid() const;
};

// One entry of the member table. A volume begins with the start-io entry a
// Disk has, so a nested map issues member I/O to a span as to a disk.
struct RaidMapMember {
    ULONG64 startLba;
    union {
        Disk* disk;
        RaidVol* volume;
    };
    UCHAR failed;
};
static_assert(sizeof(RaidMapMember) == 24);

// A row-offset mapping: (map, LBA) -> member index and member LBA. False
// when the LBA names no member (member-by-address with an unknown address).
using RaidMapFunction = bool (*)(const RaidMap* map, ULONG64 lba, LONG* member, ULONG64* memberLba);

constexpr ULONG kRaidMapFunctionCopy0 = 0;
constexpr ULONG kRaidMapFunctionCopy1 = 1;
constexpr ULONG kRaidMapFunctionCopy2 = 2;
constexpr ULONG kRaidMapFunctionByAddress = 3;
constexpr ULONG kRaidMapFunctionAllMembers = 4;

// Every field that a copy of a map takes over; the lock set is not among
// them (each map keeps its own).
struct RaidMapLayout {
    LONG state;
    RaidVol* owner;
    RaidDev* raidDev;
    ULONG64 startLba;
    LONG level;
    LONG memberCount;
    LONG memberCountLess1;
    LONG memberCountLess2;
    LONG stripBytes;
    LONG rowDataBytes;
    ULONG64 blocksPerMember;
    ULONG lbaOffset;
    ULONG levelLbaBias;     // added to every member LBA; 0 unless a level sets it
    ULONG64 levelMarker;    // all ones at construction
    ULONG64 stripeCount;
    LONG stripBlocks;
    LONG stripShift;
    LONG stripMask;
    LONG rowDataBlocks;
    ULONG maxTransferBytes;
    ULONG maxTransferBytesX4;
    ULONG64 rowBlocks;
    ULONG64 memberRowBlocks;
    LONG failedMember;
    LONG levelMemberCount;
    LONG reqPoolType;
    ULONG sectorSize;
    USHORT unitSectors;
    LONG busyCount;
    LONG copies;
    LONG readCursor;
    LONG readBalanceCount;
    UCHAR unevenCopies;
    UCHAR holdsTwoMaps;
    UCHAR priority;         // its MapReqs may take member requests ahead of waiters
    RaidMapMember members[kRaidMapMaxMembers];
    ULONG memberDataBytes[kRaidMapMaxMembers];
    ULONG64 activeReqs;
    ULONG64 levelWord1;
    ULONG64 levelWord2;
    RaidMapFunction mapFunctions[4];
    ULONG64 levelWord3;
    UCHAR failureNoted;
    // Reads and writes leave out the pieces of members that are failed or
    // unusable instead of failing them (a mirror writes the copies it still
    // has and reads such pieces from another copy).
    UCHAR skipsFailedMembers;
    // The volume's name for trace lines (the volume sets it).
    const char* volumeName;
};

class RaidMap : public RaidMapLayout {
public:
    // ---- the operations, in slot order
    virtual void destroy() {}
    virtual LONG getSubVolumeCount() const { return 0; }
    virtual ULONG getMigrationUnitBytes() const { return static_cast<ULONG>(stripBytes); }
    virtual void getRebuildUnit(ULONG* bytes, ULONG* count) const {
        *bytes = static_cast<ULONG>(stripBytes);
        *count = 1;
    }
    virtual ULONG getUnitBlocks() const { return static_cast<ULONG>(stripBlocks); }
    virtual void evaluateState() = 0;
    virtual LONG getRedundancy() const = 0;
    virtual void passThrough(RaidReq* request);
    virtual void read(RaidReq* request) = 0;
    virtual void write(RaidReq* request, ULONG flags) = 0;
    virtual void writeLong(RaidReq* request) = 0;
    // The member whose Disk has the packed path:target:lun address; false
    // (index left 0) when no member has it.
    virtual bool memberIndexByAddress(ULONG address, LONG* index) const;
    virtual void mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const = 0;
    virtual void mapCopy0Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const { mapCopy0(lba, member, memberLba); }
    virtual void mapCopy1(ULONG64 lba, LONG* member, ULONG64* memberLba) const = 0;
    virtual void mapCopy1Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const { mapCopy1(lba, member, memberLba); }
    virtual void mapCopy2(ULONG64 lba, LONG* member, ULONG64* memberLba) const { mapCopy1(lba, member, memberLba); }
    virtual void mapCopy2Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const { mapCopy2(lba, member, memberLba); }
    virtual LONG parityMember(ULONG64 row) const = 0;
    virtual LONG secondParityMember(ULONG64) const { return -1; }
    // (member, member LBA) -> volume LBA; true when the position holds parity.
    virtual bool memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const = 0;
    virtual void readMigrationUnit(RaidReq* request) { readMigrationUnitImpl(request); }
    virtual void readMigrationUnitImpl(RaidReq* request);
    virtual void readParity(RaidReq* request) = 0;
    virtual void writeParity(RaidReq* request) = 0;
    // The content that belongs at a member position, into the request's
    // list (its byte count): read from the member itself (striping), from
    // another copy (mirror), or the XOR of the other members (parity).
    // Migration, rebuild and verify units call these; the request's
    // failed-member list names what stood in the way.
    virtual void regenerateMember(RaidReq* request, LONG member, ULONG64 memberLba);
    void rebuildMember(RaidReq* request, LONG member, ULONG64 memberLba) {
        regenerateMember(request, member, memberLba);
    }
    // The read patrol's repair: the request's companion is the volume's
    // patrol request, whose own map request lists the failed member read.
    virtual void reassignAndRecoverBadBlock(RaidReq*) {}
    // The patrol's repair ended (argument 1 the volume, 2 the repair request).
    static void fixBadBlockDone(void* volume, ULONG_PTR fixReq);
    virtual void trim(RaidReq* request);
    virtual void shutDown(RaidReq* request);

    // ---- construction
    // Builds a map of the record's level in `storage` (kRaidMapStorageBytes)
    // for the volume; null when the record's geometry is not one the engine
    // can map or a level has no map class. Runs evaluateState afterwards.
    static RaidMap* create(void* storage, RaidQob* engine, RaidVol* owner, RaidDev* raidDev,
                           const RaidMapRecord& record);
    // The volume's way of building a map: its storage comes from engine memory.
    static RaidMap* createRaidMap(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record);
    // Makes `target` a copy of `source` with the class of the source's level;
    // the target keeps its own (empty) lock set. False (target unchanged)
    // for a level without a map class.
    static bool cloneFrom(RaidMap* target, const RaidMap* source);

    // ---- geometry
    // The member LBA of a volume LBA (for nested maps, on the span's disk).
    ULONG64 mapToMemberLba(ULONG64 lba) const;
    // Entry `function` of the mapping table; offsets within a row.
    bool mapRowOffset(ULONG function, ULONG64 lba, LONG* member, ULONG64* memberLba) const {
        return mapFunctions[function](this, lba, member, memberLba);
    }
    // Offset of an LBA within its strip.
    ULONG stripOffset(ULONG64 lba) const {
        return stripShift > 0 ? static_cast<ULONG>(lba & static_cast<ULONG>(stripMask))
                              : static_cast<ULONG>(lba % static_cast<ULONG>(stripBlocks));
    }

    // ---- members
    void diskFailed(Disk* disk);
    void setMemberFailed(LONG index);
    void markReqFailedMembers(const RaidReq* request);
    Disk* findMissingMember();
    bool reviveFailed();
    ULONG getMaxPhysSectorSize() const;
    ULONG getRotationRate() const;
    ULONG getCommonMemberAttrA() const;
    ULONG getCommonMemberAttrB() const;
    ULONG getAlignmentWord() const;
    // The news of a member failure for the first good reply after it: 0
    // when there is none (or it was given already), else the failed disk's
    // last detail, or 0x83 (still usable) / 0x81 (not usable).
    USHORT memberFailedDetail();
    // A member that may take I/O: its slot is not failed and its Disk is
    // usable and not failed; any usable Disk for a level-0 map.
    bool memberHealthy(LONG index) const;

    RaidQob* engine() const { return engine_; }

protected:
    RaidMap(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record);
    // A copy of another map's fields with a fresh lock set.
    RaidMap(const RaidMap& source);
    ~RaidMap() = default;

    // The failure reply of an operation a level does not provide.
    static void completeRequest(RaidReq* request, USHORT status, USHORT detail);
    static void passThroughDone(void* request, ULONG_PTR mapReq);

private:
    void chooseMapFunctions();
    static bool callCopy0(const RaidMap*, ULONG64, LONG*, ULONG64*);
    static bool callCopy0Shift(const RaidMap*, ULONG64, LONG*, ULONG64*);
    static bool callCopy1(const RaidMap*, ULONG64, LONG*, ULONG64*);
    static bool callCopy1Shift(const RaidMap*, ULONG64, LONG*, ULONG64*);
    static bool callCopy2(const RaidMap*, ULONG64, LONG*, ULONG64*);
    static bool callCopy2Shift(const RaidMap*, ULONG64, LONG*, ULONG64*);
    static bool callByAddress(const RaidMap*, ULONG64, LONG*, ULONG64*);

    RaidQob* engine_;

public:
    // The level maps' LBA-range locks; never shared with a copy.
    LbaLockSet lockSet;
    // Nested maps: the span volume's map that resolves a member LBA further.
    // The volume code sets it when it fills a span entry.
    const RaidMap* spanMaps[kRaidMapMaxMembers];
};

// Data strips of one row of a map (a mirror's row holds one copy's worth).
inline ULONG dataMembersOf(const RaidMapLayout* map) {
    if (map == nullptr || map->stripBlocks <= 0) {
        return 1;
    }
    ULONG strips = static_cast<ULONG>(map->rowDataBlocks / map->stripBlocks);
    if (map->level == 1 && map->copies > 1) {
        strips /= static_cast<ULONG>(map->copies);
    }
    return strips != 0 ? strips : 1;
}
