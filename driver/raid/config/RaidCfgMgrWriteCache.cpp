// The member write caches of an array: one setting per array, followed by
// every member disk and kept in the array's metadata as each member's
// write-cache-disabled flag, so that it is found again at the next read.
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/ConfigResult.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/MpbMgr.h"

namespace {

constexpr ULONG64 kDiskFlagsChangedEvent = 0x800;

// The member's answer changes nothing here: the setting is the array's, and a
// member that could not follow it is asked again the next time it is pushed.
void writeCacheCommandDone(void*, ULONG_PTR) {}

}  // namespace

ULONG RaidCfgMgr::setArrayDiskWriteCache(LONG n, const QobEvent* stored) {
    CfgArray* array = arrayFirst;
    for (LONG i = 0; array != nullptr && i < n; ++i) array = array->next;
    if (n < 0 || array == nullptr) return static_cast<ULONG>(ConfigResult::InvalidParameter);
    const bool on = (array->settings & kCfgArrayMemberWriteCache) != 0;
    for (ULONG i = 0; i < array->memberCount && i < kCfgArrayMaxMembers; ++i) {
        CfgDisk* member = array->members[i];
        Disk* disk = member != nullptr ? member->disk : nullptr;
        if (disk == nullptr) continue;
        const ULONG before = disk->flags;
        if (on) {
            disk->flags &= ~DiskFlag::WriteCacheDisabled;
        } else {
            disk->flags |= DiskFlag::WriteCacheDisabled;
        }
        if (disk->flags != before) engine->notifyUserEvent(kDiskFlagsChangedEvent);
        MemberDiskReq* control = disk->reservedMdr(DiskMdr::Spare);
        if (control == nullptr || control->active() || !disk->usable()) continue;
        const QobEvent done = {&writeCacheCommandDone, disk, 0};
        if (!disk->startDiskIo(control, on ? QobIoCmd::WriteCacheOn : QobIoCmd::WriteCacheOff, 0, 0, nullptr,
                               false, done, 0, 0)) {
            host::logPrint(3, "RaidCfgMgr::setArrayDiskWriteCache: '%s' cannot take its write-cache command\n",
                           disk->serial);
        }
    }
    if (array->mpbMgr == nullptr) {
        if (stored != nullptr) engine->eventQueue().post(*stored);
        return 0;
    }
    if (stored != nullptr) {
        array->mpbMgr->storeMpbAfter(*stored, kMpbStoreConfigChange);
    } else {
        array->mpbMgr->storeMpb(kMpbStoreConfigChange);
    }
    return 0;
}
