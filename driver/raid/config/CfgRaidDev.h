// The configuration's record of one volume (raid device): name, address,
// size, flags, policies, the pending volume action and the records of its
// maps. It exists before its runtime RaidDev (a creation is prepared in the
// manager's scratch slot) and outlives it while a configuration is re-read.
#pragma once

#include "nt/types.h"
#include "raid/config/CfgRaidVol.h"
#include "raid/config/ConfigResult.h"

class RaidQob;
class RaidDev;
class CfgArray;
class MemberDiskReq;
struct QobIoReq;

constexpr ULONG kCfgNameChars = 16;
constexpr ULONG kCfgMaxSpans = kCfgMapMaxMembers;
constexpr ULONG kCfgRaidDevMdrs = 4;
// Scatter words of the four internal member requests; the second carries
// the 16 KiB wipes of creation and deletion.
constexpr ULONG kCfgRaidDevMdrSglWords[kCfgRaidDevMdrs] = {16, 2056, 16, 16};

// The flag word. These bits are persisted with the volume's metadata.
namespace CfgRaidDevFlag {
constexpr ULONG SurvivesReset = 0x1;
constexpr ULONG DefaultPair = 0xC;  // 0x4 and 0x8, always together
constexpr ULONG RebuildParity = 0x10;
// Write-cache policy (volume action 11); 0x40 is write-back. These two bits
// mean nothing else: visibility to the operating system is `visibility`.
constexpr ULONG WriteCachePolicy = 0x20;
constexpr ULONG WriteBack = 0x40;
constexpr ULONG WriteCacheMask = 0x60;
constexpr ULONG MirrorLostMember = 0x100;
constexpr ULONG RecoveryMirror = 0x400;
constexpr ULONG RecoveryMirrorKeep = 0x800;
constexpr ULONG NoRebuilds = 0x2000;
constexpr ULONG NvCacheVolume = 0x4000;
constexpr ULONG Expandable = 0x8000;
constexpr ULONG HostWriteCache = 0x10000;
// What a creation takes over from the request flags.
constexpr ULONG CreationMask = 0x15C60;
}  // namespace CfgRaidDevFlag

// Whether the operating system sees the volume. Kept apart from the flag
// word, whose bits 0x20 and 0x40 are the write-cache policy: a volume built
// from metadata or created hidden sets these, never the policy bits.
namespace CfgVisibility {
constexpr UCHAR Exported = 0x0;
constexpr UCHAR CreatedHidden = 0x1;  // created so: not exported unless a rule exports it
constexpr UCHAR NotExported = 0x2;    // the target is hidden from the operating system
}  // namespace CfgVisibility

// User events of volume changes.
constexpr ULONG64 kCfgVolumeNameEvent = 0x10;
constexpr ULONG64 kCfgVolumeFlagsEvent = 0x20;
constexpr ULONG64 kCfgVolumeCachePolicyEvent = 0x4000;

class CfgRaidDev {
public:
    // Builds the internal member requests from engine memory.
    explicit CfgRaidDev(RaidQob* engine);
    CfgRaidDev(const CfgRaidDev&) = delete;
    CfgRaidDev& operator=(const CfgRaidDev&) = delete;

    // What one CfgRaidDev takes from the engine's cached area.
    static ULONG cachedBytes();

    // Flag and name changes raise their user events when something changed.
    void setFlags(ULONG bits);
    void clearFlags(ULONG bits);
    void setName(const char* text);
    // Stores the throttle level; while the array is busy with an action
    // (a migration), the volume's request limit follows it at once.
    void setIoThrottle(ULONG level);
    // The policy of a volume bound to the non-volatile cache, at most 4;
    // management hears of it (kCfgVolumeCachePolicyEvent).
    void setCachePolicy(ULONG value);
    // Records the cache mode management asks of this volume (volume action 15).
    ConfigResult setNvCachePolicyAction(ULONG requestedMode);

    bool hidden() const { return (visibility & CfgVisibility::NotExported) != 0; }
    bool createdHidden() const { return (visibility & CfgVisibility::CreatedHidden) != 0; }
    void setHidden(bool notExported);
    void setCreatedHidden(bool createdHiddenValue);

    // Management's views of the volume's state.
    ULONG getRaidState() const;
    ULONG getStateCode() const;
    ULONG getTargetState() const;
    // The state name, or the migration name and progress, bounded by bytes.
    void getProgressText(char* out, ULONG bytes) const;

    // The scratch record made ready for a new volume of `level`: default
    // flags, no address, size, spans nor runtime links; both records' maps
    // empty, uninitialised above level 0 (the span record's at level / 10,
    // and entered as the members of the volume's maps for a nested level).
    void resetForCreate(ULONG level);

    // Refresh from the runtime volume, and enter the maps into the array.
    void copy(const RaidDev* raidDev);
    void updateArray();

    // The data map the array's extents and geometry speak of: the span
    // record's map 0 when the volume has spans, else the volume's map 0.
    const CfgRaidMap& dataMap() const;
    // The runtime volume: migrating (false without one), its migration
    // type, and the state of its map 0 or 1 (0 without one).
    bool isMigrating() const;
    // At the RaidDev's creation: a recovery mirror left with only its
    // sleeping side wakes that side rather than fail (the log is lost).
    void checkVyxRecover();
    // Which members of a recovery mirror's first map are present: bit 0
    // the first, bit 1 the second (the volume's product text says which).
    ULONG getVyxRoles() const;
    LONG migrationType() const;
    LONG runtimeMapState(LONG which) const;
    // Progress of the running migration in hundredths of a percent.
    ULONG migrationProgress() const;

    // ---- state, in the model's order
    char name[kCfgNameChars + 1];
    RaidQob* engine;
    RaidDev* raidDev;
    CfgArray* array;
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    // The host-I/O throttle level (0..2) management reads and sets as one
    // 32-bit field; its low byte is stored with the volume.
    ULONG ioThrottleLevel;
    UCHAR policyHigh;  // volume action 9: high byte of its parameter
    UCHAR policyLow;   // its low byte, at most 2
    USHORT cacheMode;
    ULONG nvCachedFamily;
    ULONG nvCachedSequence;
    UCHAR cachePolicy;  // 0..4
    UCHAR cacheFlagByte;  // carried with the cache policy: stored as 1 when non-zero
    UCHAR spanCount;    // 0: no spans
    ULONG64 sizeSectors;
    ULONG64 newSizeSectors;  // of a pending expansion
    ULONG lbaOffset;  // added to every host LBA before mapping
    ULONG flags;
    ULONG flags2;
    ULONG pendingAction;
    ULONG actionParameter;
    UCHAR deleteInProgress;
    UCHAR deletedByReset;  // no wipe
    ConfigResult actionResult;
    CfgRaidVol volume;
    CfgRaidVol spans[kCfgMaxSpans];
    ULONG vyxStatus[2];
    ULONG vyxPartner;
    MemberDiskReq* mdrs[kCfgRaidDevMdrs];
    ULONG sequenceNumber;
    UCHAR visibility;  // CfgVisibility bits

    // ---- deletion
    // The record no longer describes a volume on the disks (another node
    // deleted it, or a re-read lost its members): nothing of it is stored.
    UCHAR stale = 0;
    // The wipe of the volume's first 16 KiB before its deletion.
    static void deleteWipeDone(void* cfgRaidDev, QobIoReq* request);
};
