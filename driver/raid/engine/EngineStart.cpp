#include "raid/engine/EngineStart.h"

#include <string.h>

#include "platform/ManagementRequests.h"
#include "raid/cache/CacheMgr.h"
#include "raid/cache/IoCoalescer.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

namespace {

constexpr ULONG64 kDiskArrivedEvent = 1;
// The maker's own volume device presents itself under this vendor text.
constexpr char kOwnVolumeVendor[] = "TavixNvm";

void setDiskBits(Disk* disk, ULONG bits, bool on) {
    const ULONG before = disk->flags;
    disk->flags = on ? (before | bits) : (before & ~bits);
    if (disk->flags != before) {
        disk->updateUsable();
    }
}

// The flags a drive's identity decides at every arrival: it is no longer
// offline or a pass-through disk until the configuration says so, and its
// lock and SMART support are the drive's word of now.
void applyArrivalFlags(Disk* disk, const DeviceIdentity& identity) {
    setDiskBits(disk, DiskFlag::Passthru | DiskFlag::Offline, false);
    disk->unlock1 = identity.unlock1;
    disk->unlock2 = identity.unlock2;
    if (identity.locked != 0 || identity.unlock1 != 0) {
        setDiskBits(disk, DiskFlag::Locked, true);
    } else if ((disk->flags & DiskFlag::Locked) != 0) {
        // Unlocked since it was last seen: what the lock hid is readable now.
        disk->unlockedSinceArrival = 1;
        setDiskBits(disk, DiskFlag::Locked | DiskFlag::ReadConfigNeeded | DiskFlag::Failed, false);
    }
    setDiskBits(disk, DiskFlag::SmartEventSupported, identity.smartSupported != 0);
}

}  // namespace

Disk* engineDiskArrived(RaidQob* qob, const DeviceIdentity& identity) {
    // The serial the metadata names the drive by (the second form when set): its last
    // 16 printable characters. Drives pad their serial fields with blanks, which the
    // metadata's serials never hold, so a blank-padded serial would match no record.
    char serial[kDiskSerialChars + 1];
    const bool second = identity.serial2[0] != 0;
    normalizeDiskSerial(serial, reinterpret_cast<const UCHAR*>(second ? identity.serial2 : identity.serial));
    const size_t length = strnlen(serial, kDiskSerialChars);
    if (second && identity.serialAdjust != 0 && length != 0) {
        serial[length - 1] = static_cast<char>(serial[length - 1] + identity.serialAdjust);
    }
    host::logPrint(4, "RaidQob::diskAdded: disk '%s' arrived\n", serial);
    if (identity.capacity == 0) {
        host::logPrint(2, "RaidQob::diskAdded: '%s' numBlocks = 0 !!!\n", serial);
        qobAbort(kQobAbortEngineCheck);
    }
    const bool ownVolume = strncmp(identity.texts, kOwnVolumeVendor, sizeof(kOwnVolumeVendor) - 1) == 0;
    const ULONG kind = ownVolume ? DiskFlag::ArrivalOwnVolume : DiskFlag::ArrivalPhysical;
    const ULONG pageLimit = qob->initParms.maxSglElements != 0 ? qob->initParms.maxSglElements
                                                               : kDiskDefaultSglPageLimit;
    Disk* disk = qob->diskTable.diskForArrival(serial, identity.device, kind, identity.capacity);
    if (disk == nullptr || !disk->init(identity, identity.capacity, kind, pageLimit)) {
        host::logPrint(3, "engineDiskAdded: no disk slot for %s", serial);
        return nullptr;
    }
    applyArrivalFlags(disk, identity);
    if (qob->raidCfgMgr != nullptr) {
        qob->raidCfgMgr->whenDiskAdded(disk);
    }
    qob->notifyUserEvent(kDiskArrivedEvent);
    return disk;
}

void engineDiskAdded(void* engine, ULONG_PTR identityAddress) {
    auto* qob = static_cast<RaidQob*>(engine);
    const auto* identity = reinterpret_cast<const DeviceIdentity*>(identityAddress);
    if (qob == nullptr || identity == nullptr) {
        return;
    }
    engineDiskArrived(qob, *identity);
}

void RaidQob::diskRemoved(void* device, DiskDeviceRelease release) {
    Disk* disk = diskTable.findDiskByDevice(device);
    if (disk == nullptr) {
        host::logPrint(4, "RaidQob::diskRemoved: device %p holds no disk of the engine\n", device);
        if (release != nullptr && device != nullptr) {
            release(device);
        }
        return;
    }
    disk->leave(release);
}

ULONG engineDramCacheCachedBytes(const InitParms& parms) {
    if (parms.crashdumpInstance != 0) {
        return 0;
    }
    return IoCoalescerPool::cachedBytes() + CacheMgr::cachedBytes();
}

void engineStartDramCache(RaidQob* engine) {
    const ULONG reserved = engineDramCacheCachedBytes(engine->initParms);
    if (reserved == 0) {
        return;
    }
    if (engine->dramCacheSizeKb != 0) {
        const ULONG elements = engine->initParms.maxSglElements > 2 ? engine->initParms.maxSglElements - 2 : 0;
        engine->coalescerPool = IoCoalescerPool::create(engine, elements);
        // One 16 KiB entry per 16 KiB of the configured size, at most 1024.
        engine->cacheMgr = CacheMgr::create(engine, engine->dramCacheSizeKb / 16);
        return;
    }
    // The sizing cannot know the registry's word when the port layer sizes
    // the block, so the room is there either way; without the cache it is
    // taken and left unused, which keeps the exact-size check exact.
    engine->memory.newCached(reserved);
}
