/*
 * Builds an array's working parts from engine memory, keeps its table of member disks, and holds
 * copies of metadata entries for volumes the engine did not build. The constructor allocates and
 * then calls reset(), so a new array and a reused one start from the same empty tables; complete()
 * then tells whether the essential parts exist. Entries go in through keepEntry, and
 * addKeptMembers later turns them into members and used extents. When membership changes,
 * releaseMembers empties the tables and fills them again from the volumes and the kept entries,
 * while detachDisks unlinks disks that are no longer configured.
 */
#include "raid/config/CfgArray.h"

#include <new>
#include <string.h>

#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

// The sum is in 32-bit words, hence the factor 4. The constant 2815 is 2304 fixed bytes plus 511,
// so the mask rounds up to whole sectors rather than cutting the image short. For 4 volumes of 12
// members: (4 * 159 + 144) * 4 = 3120, plus 2815 is 5935, masked to 5632 bytes, or 11 sectors.
ULONG CfgArray::metadataBufferBytes(ULONG maxRaidDevs, ULONG maxMembers) {
    const ULONG bytes = (maxRaidDevs * (2 * maxMembers + 135) + 12 * maxMembers) * 4 + 2815;
    return bytes & ~511u;
}

// Mirrors the constructor's cached allocations one by one, plus the array object itself. An
// allocation added there must be added here too, or the engine's cached area is sized too small.
ULONG CfgArray::cachedBytes(ULONG maxRaidDevs, ULONG maxMembers, bool crashdump) {
    ULONG bytes = MemoryAllocator::roundedSize(sizeof(CfgArray));
    bytes += MemoryAllocator::roundedSize(sizeof(ArrayMpbMgr));
    bytes += MemoryAllocator::roundedSize(BbmLogMgr::kNodes * sizeof(BbmNode));
    if (!crashdump) {
        bytes += MemoryAllocator::roundedSize(kErrorLogBufferSize);
    }
    // This is the keptEntries buffer, which has the same capacity as the metadata image. The image
    // buffer itself is non-cached and counted by nonCachedBytes.
    bytes += MemoryAllocator::roundedSize(metadataBufferBytes(maxRaidDevs, maxMembers));
    return bytes;
}

ULONG CfgArray::nonCachedBytes(ULONG maxRaidDevs, ULONG maxMembers) {
    return MemoryAllocator::roundedSize(metadataBufferBytes(maxRaidDevs, maxMembers));
}

CfgArray::CfgArray(RaidQob* owner)
    : next(nullptr),
      prev(nullptr),
      action(ArrayAction::None),
      sourceData(0),
      engine(owner),
      memberCount(0),
      members{},
      raidDevCount(0),
      raidDevs{},
      actionRaidDev(nullptr),
      oldMember(nullptr),
      newMember(nullptr),
      self(this),
      spare(0),
      mpbMgr(nullptr),
      mpbBuffer(nullptr),
      mpbBufferBytes(0),
      bbmLog(),
      bbmNodes(nullptr),
      errorLog(),
      largestFreeStart(0),
      largestFreeSize(0),
      bestFitStart(0),
      bestFitSize(0),
      semaphore(),
      cfgActionsReq(),
      rebuildsReq(),
      cfgActionsLockHeld(0),
      volumeActionsRunning(0),
      repliesHeldForFailure(0),
      rebuildsLockRequested(0),
      rebuildsLockHeld(0),
      rebuildsStarted(0),
      failedDisk(nullptr),
      replacementDisk(nullptr),
      settings(0),
      throttled(0),
      sequenceNumber(0),
      freeCount(0),
      freeExtents{},
      usedCount(0),
      usedExtents{},
      keptCount(0),
      keptBytes(0),
      keptEntries(nullptr),
      keptCapacity(0),
      keptSerialCount(0),
      keptSerials{},
      keptNames{} {
    // Without an owner nothing is allocated and complete() stays false.
    if (owner != nullptr) {
        const InitParms& parms = owner->initParms;
        // The size functions have to be given these same two values, or the computed sizes and the
        // real allocations drift apart.
        const ULONG capacity = metadataBufferBytes(parms.maxRaidDevs, parms.minimumMdrs);
        void* place = MemoryMgr::memAlloc(owner, sizeof(ArrayMpbMgr));
        mpbBuffer = static_cast<UCHAR*>(owner->memory.newNonCached(capacity));
        mpbBufferBytes = mpbBuffer != nullptr ? capacity : 0;
        if (place != nullptr) {
            mpbMgr = new (place) ArrayMpbMgr(owner, this, mpbBuffer, mpbBufferBytes);
        }
        bbmNodes = static_cast<BbmNode*>(MemoryMgr::memAlloc(owner, BbmLogMgr::kNodes * sizeof(BbmNode)));
        bbmLog.init(bbmNodes, bbmNodes != nullptr ? BbmLogMgr::kNodes : 0);
        // A crashdump instance runs without an error log buffer, which matches the size
        // cachedBytes leaves out.
        UCHAR* logBuffer = parms.crashdumpInstance != 0
                               ? nullptr
                               : static_cast<UCHAR*>(MemoryMgr::memAlloc(owner, kErrorLogBufferSize));
        errorLog.init(logBuffer);
        semaphore.init(owner, this, nullptr);
        keptEntries = static_cast<UCHAR*>(MemoryMgr::memAlloc(owner, capacity));
        keptCapacity = keptEntries != nullptr ? capacity : 0;
        // The handler is static and finds the array from the disk, so each constructed array
        // writes the same value into this engine-wide hook.
        owner->diskFailNotify = &CfgArray::memberFailed;
    }
    reset();
}

// The keptEntries buffer is not required: without it keepEntry refuses each entry and the array
// still works.
bool CfgArray::complete() const { return mpbMgr != nullptr && bbmNodes != nullptr; }

// Buffers, list links and the semaphore are left alone, so a listed array can be reset without
// allocating again.
void CfgArray::reset() {
    action = ArrayAction::None;
    // The three disk power fields are absent from the constructor's initialiser list, so this is
    // where they get their first values.
    diskPowerState = DiskPowerState::PowerUp;
    powerDownInProgress = 0;
    membersStoppedMask = 0;
    sourceData = 0;
    memberCount = 0;
    memset(members, 0, sizeof(members));
    raidDevCount = 0;
    memset(raidDevs, 0, sizeof(raidDevs));
    actionRaidDev = nullptr;
    oldMember = nullptr;
    newMember = nullptr;
    self = this;
    spare = 0;
    // Null when the constructor got no memory for the manager, because it calls reset()
    // regardless.
    if (mpbMgr != nullptr) {
        mpbMgr->forgetStores();
    }
    largestFreeStart = 0;
    largestFreeSize = 0;
    bestFitStart = 0;
    bestFitSize = 0;
    cfgActionsLockHeld = 0;
    volumeActionsRunning = 0;
    repliesHeldForFailure = 0;
    rebuildsLockRequested = 0;
    rebuildsLockHeld = 0;
    rebuildsStarted = 0;
    failedDisk = nullptr;
    replacementDisk = nullptr;
    settings = 0;
    throttled = 0;
    sequenceNumber = 0;
    freeCount = 0;
    memset(freeExtents, 0, sizeof(freeExtents));
    usedCount = 0;
    memset(static_cast<void*>(usedExtents), 0, sizeof(usedExtents));
    clearKept();
}

// The bytes in keptEntries are not wiped; keptCount and keptBytes alone decide how much of the
// buffer is valid.
void CfgArray::clearKept() {
    keptCount = 0;
    keptBytes = 0;
    keptSerialCount = 0;
    memset(keptSerials, 0, sizeof(keptSerials));
    memset(keptNames, 0, sizeof(keptNames));
}

bool CfgArray::keepEntry(const UCHAR* image, const UCHAR* entry) {
    const ULONG length = mpbRaidDevLength(entry);
    // keptBytes never exceeds keptCapacity, so the subtraction cannot wrap. With 5632 bytes of
    // capacity and 5000 used, 632 remain and an entry of 700 is refused.
    if (keptEntries == nullptr || keptCount >= kCfgArrayMaxRaidDevs || length > keptCapacity - keptBytes) {
        return false;
    }
    UCHAR* copy = keptEntries + keptBytes;
    memcpy(copy, entry, length);
    // The member tables name disk entries of the image read; the image this
    // array writes orders its disks its own way, so the members are kept by
    // serial.
    UCHAR* maps[kMpbMaxFlatMaps];
    const ULONG count = mpbFlatMaps(copy, maps, kMpbMaxFlatMaps);
    const ULONG serialsBefore = keptSerialCount;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG members = mpbGet8(maps[i], MpbMap::MemberCount);
        for (ULONG m = 0; m < members; ++m) {
            const ULONG field = mpbGet32(maps[i], MpbMap::Size + 4 * m);
            // The low 16 bits of a member word index the disk table that follows the image's
            // header; the high bits are carried over untouched.
            const UCHAR* serial = image + MpbHdr::Size + MpbDisk::Size * (field & 0xFFFF) + MpbDisk::Serial;
            ULONG k = 0;
            while (k < keptSerialCount && strncmp(keptSerials[k], reinterpret_cast<const char*>(serial),
                                                  MpbDisk::SerialLength) != 0) {
                ++k;
            }
            // Reaching the end means the serial is new. Serials are shared between kept entries,
            // so a disk used by two volumes takes one slot.
            if (k == keptSerialCount) {
                if (keptSerialCount >= kCfgArrayMaxMembers) {
                    // Gives back the slots this entry took. Its copied bytes need no undoing,
                    // since keptBytes has not moved and the next entry overwrites them.
                    keptSerialCount = serialsBefore;
                    return false;
                }
                memcpy(keptSerials[k], serial, MpbDisk::SerialLength);
                keptSerials[k][MpbDisk::SerialLength] = 0;
                ++keptSerialCount;
            }
            // For example, 0x01000003 whose serial sits in slot 1 becomes 0x01000001. From here on
            // the word is meaningful only together with keptSerials.
            mpbPut32(maps[i], MpbMap::Size + 4 * m, (field & ~0xFFFFu) | k);
        }
    }
    memcpy(keptNames[keptCount], entry + MpbDev::Name, MpbDev::NameLength);
    keptNames[keptCount][MpbDev::NameLength] = 0;
    // The counters move only once the whole entry is converted, so a refused entry is never seen
    // by addKeptMembers.
    keptBytes += length;
    ++keptCount;
    return true;
}

void CfgArray::addKeptMembers() {
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    if (manager == nullptr || keptCount == 0) {
        return;
    }
    for (ULONG k = 0; k < keptSerialCount; ++k) {
        CfgDisk* disk = manager->findCfgDiskBySerial(keptSerials[k]);
        if (disk == nullptr || hasMember(disk)) {
            continue;
        }
        // A disk that went to another array is that array's.
        if (disk->array != nullptr && disk->array != this && (disk->diskFlags() & DiskFlag::Configured) != 0) {
            continue;
        }
        disk->setArray(this);
    }
    // Entries lie back to back, so each one's length leads to the next. Every map enters its own
    // range under the volume's name, so an entry with two maps makes two addUsed calls.
    UCHAR* entry = keptEntries;
    for (ULONG i = 0; i < keptCount; ++i) {
        UCHAR* maps[kMpbMaxFlatMaps];
        const ULONG count = mpbFlatMaps(entry, maps, kMpbMaxFlatMaps);
        for (ULONG m = 0; m < count; ++m) {
            addUsed(keptNames[i], mpbGet64(maps[m], MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh),
                    mpbGet64(maps[m], MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh), 0);
        }
        entry += mpbRaidDevLength(entry);
    }
}

LONG CfgArray::getIndex() const {
    const RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    return manager != nullptr ? manager->arrayIndex(this) : -1;
}

bool CfgArray::hasMember(const CfgDisk* disk) const {
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        if (members[i] == disk) {
            return true;
        }
    }
    return false;
}

// Does not look for duplicates: a disk added twice takes two slots, so hasMember has to be asked
// first.
bool CfgArray::addDisk(CfgDisk* disk) {
    if (disk == nullptr) {
        return false;
    }
    if (memberCount >= kCfgArrayMaxMembers) {
        host::logPrint(2, "CfgArray::addDisk: array disk table full!");
        qobAbort(kQobAbortEngineCheck);
        return false;
    }
    members[memberCount++] = disk;
    return true;
}

ULONG CfgArray::countPresentMembers() const {
    ULONG present = 0;
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        if (members[i] != nullptr && (members[i]->diskFlags() & DiskFlag::Detected) != 0) {
            ++present;
        }
    }
    return present;
}

namespace {

// The capability word a Disk carries from its identity: trim support and
// zeroes read back after trim.
constexpr ULONG kDiskCapabilityTrim = 0x1000;
constexpr ULONG kDiskCapabilityZeroesAfterTrim = 0x4000;

// Only members that are both detected and claimed get a vote. An array with no such member
// therefore answers true.
bool allClaimedMembersHave(const CfgArray& array, ULONG capability) {
    for (ULONG i = 0; i < array.memberCount && i < kCfgArrayMaxMembers; ++i) {
        const CfgDisk* member = array.members[i];
        if (member == nullptr || member->disk == nullptr) {
            continue;
        }
        const ULONG f = member->disk->flags;
        if ((f & DiskFlag::Detected) != 0 && (f & DiskFlag::Claimed) != 0 &&
            (member->disk->capabilityWordA() & capability) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool CfgArray::allMembersSupportTrim() const { return allClaimedMembersHave(*this, kDiskCapabilityTrim); }

bool CfgArray::allMembersZeroAfterTrim() const {
    return allClaimedMembersHave(*this, kDiskCapabilityZeroesAfterTrim);
}

// Counts the members of the first volume's first map, which can differ from the size of the member
// table; the table is used only when there is no volume.
ULONG CfgArray::getVolumeMemberCount() const {
    if (raidDevCount != 0 && raidDevs[0] != nullptr) {
        return raidDevs[0]->volume.maps[0].getMemberCount();
    }
    return memberCount;
}

void CfgArray::releaseMembers() {
    for (ULONG i = 0; i < memberCount && i < kCfgArrayMaxMembers; ++i) {
        if (members[i] != nullptr && members[i]->disk != nullptr) {
            members[i]->disk->flags &= ~DiskFlag::Configured;
        }
    }
    // Without volumes there is nothing to rebuild the table from, so it stays as it is and the
    // disks merely lose their Configured flag.
    if (raidDevCount == 0) {
        return;
    }
    // The counts must be zero before the volumes and kept entries are entered again, or old
    // members and extents would remain among the new ones.
    memberCount = 0;
    memset(members, 0, sizeof(members));
    freeCount = 0;
    usedCount = 0;
    const ULONG count = raidDevCount < kCfgArrayMaxRaidDevs ? raidDevCount : kCfgArrayMaxRaidDevs;
    for (ULONG i = 0; i < count; ++i) {
        if (raidDevs[i] != nullptr) {
            raidDevs[i]->updateArray();
        }
    }
    // Cleared only after the loop, which still reads the volumes from this table.
    raidDevCount = 0;
    memset(raidDevs, 0, sizeof(raidDevs));
    addKeptMembers();
    addRaidDevs();
}

// Walks the manager's whole disk list instead of the member table, so it also finds disks that
// point here but have already dropped out of the table.
void CfgArray::detachDisks() {
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    if (manager == nullptr) {
        return;
    }
    for (CfgDisk* disk = manager->diskFirst; disk != nullptr; disk = disk->next) {
        if (disk->array == this && (disk->diskFlags() & DiskFlag::Configured) == 0) {
            disk->array = nullptr;
            if (disk->disk != nullptr) {
                disk->disk->flags &= ~DiskFlag::Configured;
            }
        }
    }
}

void CfgArray::restoreRaidDevQueueDepth() {
    if (throttled == 0) {
        return;
    }
    // Cleared before the work, so repeated calls return at once until the flag is set again.
    throttled = 0;
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    if (manager == nullptr) {
        return;
    }
    // Every volume of the engine: a migration start throttled them all.
    for (ULONG i = 0; i < manager->raidDevCount && i < kCfgRaidDevSlots; ++i) {
        CfgRaidDev* volume = manager->raidDevTable[i];
        // The first empty slot ends the walk, so volumes are expected to fill the table from the
        // front.
        if (volume == nullptr) {
            break;
        }
        if (volume->raidDev != nullptr && volume->raidDev->volume != nullptr) {
            volume->raidDev->volume->restoreQueueDepth();
        }
    }
}

// The buffer must hold 3 * maxMembers bytes. Slots without a Disk are skipped and the output stays
// packed: with disks only in slots 0 and 2, bytes 0-2 and 3-5 are written and 2 is returned, so a
// position in the output is not a member index.
ULONG CfgArray::memberAddresses(UCHAR* out, ULONG maxMembers) const {
    ULONG count = 0;
    for (ULONG m = 0; m < memberCount && count < maxMembers; ++m) {
        const CfgDisk* member = members[m];
        const Disk* disk = member != nullptr ? member->disk : nullptr;
        if (disk == nullptr) {
            continue;
        }
        out[3 * count] = disk->path;
        out[3 * count + 1] = disk->target;
        out[3 * count + 2] = disk->lun;
        ++count;
    }
    return count;
}
