/*
 * Keeps a configuration disk's array link and the flags of its runtime Disk in step, and derives
 * the type reported to management from those flags. Binding through init starts from a clean
 * action state, while linking through setArray changes the Configured and Spare bits by way of
 * setDiskFlags and clearDiskFlags. Those two refresh the Disk's usable state when the word changes
 * and decide whether management gets an event. With no Disk bound, flag changes do nothing and the
 * flags read as 0, so the type comes out as None.
 */
#include "raid/config/CfgDisk.h"

#include <string.h>

#include "raid/config/CfgArray.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"

CfgDisk::CfgDisk() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    index = -1;
}

// Leaves knownBad, index, mpbMgr and the array link alone, so they survive the call init makes
// here.
void CfgDisk::clearActions() {
    pendingAction = 0;
    actionParameter = 0;
    deferredAction = 0;
    runningAction = 0;
    selected = 0;
    taken = 0;
    failNotifyInProgress = 0;
    failNotifyEvent = QobEvent{nullptr, nullptr, 0};
    actionResult = ConfigResult::Ok;
}

ULONG CfgDisk::diskFlags() const { return disk != nullptr ? disk->flags : 0; }

void CfgDisk::init(const char* serialText, Disk* diskValue) {
    clearActions();
    memset(serial, 0, sizeof(serial));
    if (serialText != nullptr) {
        // At most 16 characters go into the 17-byte field zeroed above, so the text stays
        // terminated.
        memcpy(serial, serialText, strnlen(serialText, kCfgSerialChars));
    }
    disk = diskValue;
    addressKey = diskValue != nullptr ? diskValue->addressKey : 0;
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    // The link outlives a rebind only if a manager confirms the array is active; having no manager
    // drops it too.
    if (array != nullptr && (manager == nullptr || !manager->isActive(array))) {
        array = nullptr;
        if (disk != nullptr) {
            disk->flags &= ~DiskFlag::Configured;
        }
    }
}

bool CfgDisk::setArray(CfgArray* value) {
    if (value == nullptr) {
        array = nullptr;
        clearDiskFlags(DiskFlag::Configured);
        return true;
    }
    RaidCfgMgr* manager = engine != nullptr ? engine->raidCfgMgr : nullptr;
    // A leftover link to an inactive array, or to one that no longer lists this disk, does not
    // block the move. Without a manager the old array counts as active.
    if (array != nullptr && array != value && array->hasMember(this) &&
        (manager == nullptr || manager->isActive(array))) {
        // One disk holds one array's metadata: linking it to a second array
        // would let either array's store overwrite the other's image.
        host::logPrint(2, "CfgDisk::setArray: '%s' is a member of another array - refused\n", serial);
        return false;
    }
    // Runs before the link and flags change, so a failed addDisk leaves both as they were.
    if (!value->hasMember(this) && !value->addDisk(this)) {
        return false;
    }
    array = value;
    // A member is no spare: the two states never stand together on a disk.
    setDiskFlags(DiskFlag::Configured);
    clearDiskFlags(DiskFlag::Spare);
    return true;
}

void CfgDisk::setDiskFlags(ULONG bits) {
    if (disk == nullptr) {
        return;
    }
    const ULONG before = disk->flags;
    disk->flags |= bits;
    if (disk->flags != before) {
        disk->updateUsable();
    }
    // Setting Configured alone raises no event.
    if (bits != DiskFlag::Configured && disk->flags != before && engine != nullptr) {
        engine->notifyUserEvent(kCfgDiskChangedEvent);
    }
}

void CfgDisk::clearDiskFlags(ULONG bits) {
    if (disk == nullptr) {
        return;
    }
    const ULONG before = disk->flags;
    disk->flags &= ~bits;
    if (disk->flags != before) {
        disk->updateUsable();
    }
    const bool changed = disk->flags != before;
    // Clearing Failed alone notifies even if the bit was already clear.
    if (engine != nullptr && bits != DiskFlag::Configured && (changed || bits == DiskFlag::Failed)) {
        engine->notifyUserEvent(kCfgDiskChangedEvent);
    }
}

ULONG CfgDisk::getTypeCode() const {
    const ULONG f = diskFlags();
    // The order of the tests is the precedence: a disk with both Spare and Configured never
    // reaches the ArrayMember test.
    if ((f & DiskFlag::ConfigIsUprev) != 0) {
        return CfgDiskType::Unknown;
    }
    if ((f & DiskFlag::Passthru) != 0) {
        return CfgDiskType::Passthru;
    }
    if ((f & DiskFlag::ReadConfigNeeded) != 0) {
        return CfgDiskType::OfflineArray;
    }
    if ((f & DiskFlag::Spare) != 0) {
        const bool usableSpare = (f & DiskFlag::Offline) == 0 && (f & DiskFlag::Detected) != 0 &&
                                 (f & DiskFlag::Failed) == 0 && (f & DiskFlag::Locked) == 0;
        return usableSpare ? CfgDiskType::Spare : CfgDiskType::None;
    }
    if ((f & DiskFlag::Configured) != 0) {
        return CfgDiskType::ArrayMember;
    }
    return CfgDiskType::None;
}

void CfgDisk::getTypeName(char* out) const {
    static const char* const kNames[] = {"Array Member", "None", "Pass-thru", "Offline Array", "Spare", "Unknown"};
    if (out == nullptr) {
        return;
    }
    // The code indexes the table directly, so kNames must follow the CfgDiskType values 0 to 5.
    const char* text = kNames[getTypeCode()];
    memset(out, 0, kCfgDiskTypeNameBytes);
    memcpy(out, text, strnlen(text, kCfgDiskTypeNameBytes - 1));
}
