/*
 * Opens the RAID configuration protocol on the handles that carry it and forwards each request to
 * the driver instance whose controller name matches. open() fills two parallel arrays, handles and
 * instances, which stay valid until close(); without it no name is found. The wrappers go through
 * operation(), which looks up the instance afresh on each call, checks its layout and fetches one
 * function pointer. When that yields null, the wrapper answers with a fallback of its own, so
 * callers need to know which value stands for "could not ask".
 */
#include "RaidConfigClient.h"

#include "Text.h"
#include "ToolContext.h"

namespace uefi {

// All or nothing: if one instance cannot be opened, the ones already open are closed again and the
// client is left empty. Calling it on an open client is allowed, because it closes the earlier set
// first.
RaidOpenResult RaidConfigClient::open(EFI_HANDLE imageHandle)
{
    close();
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    UINTN handleCount = 0;
    EFI_HANDLE* handles = nullptr;
    // The firmware allocates the handle buffer and the caller has to free it, hence the release
    // even when the count is zero. With null boot services the test stops at once and `handles` is
    // still null, so FreePool is not reached.
    if (bs == nullptr ||
        efiIsError(bs->LocateHandleBuffer(ByProtocol, &kRaidConfigProtocolGuid, nullptr, &handleCount, &handles)) ||
        handles == nullptr || handleCount == 0) {
        if (handles != nullptr) {
            bs->FreePool(handles);
        }
        return RaidOpenResult::NoDrivers;
    }
    auto** instances = static_cast<RaidConfigProtocol**>(poolAllocate(handleCount * sizeof(RaidConfigProtocol*)));
    // The handle buffer is not yet stored in a member, so close() would not know of it and it has
    // to be freed here.
    if (instances == nullptr) {
        bs->FreePool(handles);
        return RaidOpenResult::OutOfMemory;
    }
    // The members are set before the loop so that close() can undo a partial open.
    image_ = imageHandle;
    handles_ = handles;
    instances_ = instances;
    for (UINTN i = 0; i < handleCount; ++i) {
        void* found = nullptr;
        if (efiIsError(bs->OpenProtocol(handles[i], &kRaidConfigProtocolGuid, &found, imageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)) ||
            found == nullptr) {
            close();
            return RaidOpenResult::OpenFailed;
        }
        instances_[i] = static_cast<RaidConfigProtocol*>(found);
        // Raised only after an instance is stored, so close() closes exactly the opened ones. If
        // the third of four handles fails, count_ is 2 and two are closed.
        count_ = i + 1;
    }
    return RaidOpenResult::Opened;
}

// Needs the boot services for as long as something is open. It ends with count_ at 0 and the
// pointers null, so a second call neither closes nor frees a handle twice.
void RaidConfigClient::close()
{
    EFI_BOOT_SERVICES* bs = toolContext().bootServices;
    for (UINTN i = 0; i < count_; ++i) {
        // Agent and controller handle must be the same as in OpenProtocol: the image handle kept
        // in image_, and null. The handle array is read here, so it can be freed only after this
        // loop.
        bs->CloseProtocol(handles_[i], &kRaidConfigProtocolGuid, image_, nullptr);
    }
    if (handles_ != nullptr) {
        bs->FreePool(handles_);
    }
    // The two arrays come from different allocators: handles_ from the firmware, instances_ from
    // poolAllocate(). Each goes back to its own.
    poolFree(instances_);
    handles_ = nullptr;
    instances_ = nullptr;
    count_ = 0;
    image_ = nullptr;
}

// Compares only as many characters as `name` has, ignoring case, so a leading part of a controller
// name is enough: "ctrl" finds "Ctrl 1". If several match, the first in handle order is taken.
UINT8 RaidConfigClient::findRaidConfigInstance(const char* name) const
{
    const UINTN length = textLength(name);
    // The second bound keeps the index from reaching kNoRaidInstance, which would make a real
    // instance look like "not found" in the UINT8 result.
    for (UINTN i = 0; i < count_ && i < kNoRaidInstance; ++i) {
        const char* controller = instances_[i]->controllerName;
        if (controller != nullptr && textCompareNoCaseN(controller, name, length) == 0) {
            return static_cast<UINT8>(i);
        }
    }
    return kNoRaidInstance;
}

// Both values must be equal to the expected ones, so a newer driver is refused just like an older
// one.
bool RaidConfigClient::hasExpectedLayout(const RaidConfigProtocol& instance)
{
    return instance.version == kRaidConfigVersion && instance.size == kRaidConfigSize;
}

// Works by position instead of name, so it also reaches instances that have no controller name.
// The index is tested first because the later conditions read the array with it.
const FirmwareVersionRecord* RaidConfigClient::versionTableOf(UINTN index)
{
    if (index >= count_ || !hasExpectedLayout(*instances_[index]) || instances_[index]->ops.getVersionTable == nullptr) {
        return nullptr;
    }
    return instances_[index]->ops.getVersionTable(instances_[index]);
}

// The member pointer names the slot, and Fn is deduced as that slot's function type, so the
// compiler checks each wrapper's arguments against it. Null comes back for an unknown controller,
// a different layout or an empty slot. `self` is for operations that take the instance as an
// argument; on the first two failures it is not written, so it may be used only when the result is
// not null.
template <typename Fn>
Fn RaidConfigClient::operation(const char* controller, Fn RaidConfigOperations::*member, RaidConfigProtocol** self)
{
    const UINT8 index = findRaidConfigInstance(controller);
    if (index == kNoRaidInstance) {
        return nullptr;
    }
    RaidConfigProtocol* instance = instances_[index];
    // Another version may keep its operations in other slots, or fewer of
    // them: calling through it would call the wrong routine or read past it.
    if (!hasExpectedLayout(*instance)) {
        return nullptr;
    }
    if (self != nullptr) {
        *self = instance;
    }
    return instance->ops.*member;
}

// 0xFF means the driver could not be asked, as opposed to a real count of 0. Test for it before
// using the result as a loop bound. getDiskCount(), getVolumeCount() and getPresentDiskCount()
// follow the same rule.
UINT8 RaidConfigClient::getArrayCount(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getArrayCount, &self);
    return fn != nullptr ? fn(self) : 0xFF;
}

// The record is cleared before the lookup, so a caller whose request never reaches the driver sees
// zeros and not the data of an earlier call. `record` must not be null. The other calls that fill
// a record do the same.
UINT32 RaidConfigClient::getArrayInfo(const char* controller, UINT8 array, RaidArrayRecord* record)
{
    fillBytes(record, 0, sizeof(*record));
    auto fn = operation(controller, &RaidConfigOperations::getArrayInfo);
    return fn != nullptr ? fn(array, record) : kRaidNotProvided;
}

UINT32 RaidConfigClient::getDiskInfo(const char* controller, UINT8 disk, RaidDiskRecord* record)
{
    fillBytes(record, 0, sizeof(*record));
    auto fn = operation(controller, &RaidConfigOperations::getDiskInfo);
    return fn != nullptr ? fn(disk, record) : kRaidNotProvided;
}

// The parameters are passed on by non-const pointer, so the driver may change the caller's
// structure.
UINT32 RaidConfigClient::createVolume(const char* controller, RaidCreateParameters* parameters, UINT8 array,
                                      UINT8 commit, UINT8 clearPartitionTable)
{
    auto fn = operation(controller, &RaidConfigOperations::createVolume);
    return fn != nullptr ? fn(parameters, array, commit, clearPartitionTable) : kRaidNotProvided;
}

UINT32 RaidConfigClient::getVolumeInfo(const char* controller, UINT8 volume, RaidVolumeRecord* record)
{
    fillBytes(record, 0, sizeof(*record));
    auto fn = operation(controller, &RaidConfigOperations::getVolumeInfo);
    return fn != nullptr ? fn(volume, record) : kRaidNotProvided;
}

// The operation's third argument is fixed at 0 here, so callers have no influence on it.
UINT32 RaidConfigClient::setDiskSelected(const char* controller, UINT8 disk, UINT8 on)
{
    auto fn = operation(controller, &RaidConfigOperations::setDiskSelected);
    return fn != nullptr ? fn(disk, on, 0) : kRaidNotProvided;
}

// kRaidNotProvided means that no driver routine ran and the volume is still there.
UINT32 RaidConfigClient::deleteVolume(const char* controller, UINT8 volume)
{
    auto fn = operation(controller, &RaidConfigOperations::deleteVolume);
    return fn != nullptr ? fn(volume) : kRaidNotProvided;
}

// The fallback 0 cannot be told apart from a 0 reported by the driver.
UINT16 RaidConfigClient::getMinVolumeSize(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getMinVolumeSize, &self);
    return fn != nullptr ? fn(self, 0) : 0;
}

// An unreachable driver counts as "not allowed", so a level is not offered on its behalf.
UINT8 RaidConfigClient::isLevelAllowedOnArray(const char* controller, UINT8 array, UINT32 levelMask)
{
    auto fn = operation(controller, &RaidConfigOperations::isLevelAllowedOnArray);
    return fn != nullptr ? fn(array, levelMask) : 0;
}

// The fallback is an empty mask: no disk bit is set.
UINT32 RaidConfigClient::getLevelDiskMask(const char* controller, UINT32 levelMask, UINT8 newArray)
{
    auto fn = operation(controller, &RaidConfigOperations::getLevelDiskMask);
    return fn != nullptr ? fn(levelMask, newArray) : 0;
}

UINT32 RaidConfigClient::getDefaultRaidLevel(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getDefaultRaidLevel, &self);
    return fn != nullptr ? fn(self) : 0;
}

UINT32 RaidConfigClient::resetDiskMetadata(const char* controller, UINT8 disk)
{
    auto fn = operation(controller, &RaidConfigOperations::resetDiskMetadata);
    return fn != nullptr ? fn(disk) : kRaidNotProvided;
}

// Without the operation no strip bit is set, so a caller testing bits finds no size to offer.
UINT16 RaidConfigClient::getStripMask(const char* controller, UINT32 levelMask)
{
    auto fn = operation(controller, &RaidConfigOperations::getStripMask);
    return fn != nullptr ? fn(levelMask, 0) : 0;
}

// The result can be null, so check it before printing. The text is the driver's pointer passed
// through; this class neither copies nor frees it. The same holds for the other text lookups
// below.
const char* RaidConfigClient::getStatusText(const char* controller, UINT32 status)
{
    auto fn = operation(controller, &RaidConfigOperations::getStatusText);
    return fn != nullptr ? fn(status) : nullptr;
}

const char* RaidConfigClient::getStateText(const char* controller, UINT32 code)
{
    auto fn = operation(controller, &RaidConfigOperations::getStateText);
    return fn != nullptr ? fn(code) : nullptr;
}

UINT8 RaidConfigClient::getDiskCount(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getDiskCount, &self);
    return fn != nullptr ? fn(self) : 0xFF;
}

UINT8 RaidConfigClient::getVolumeCount(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getVolumeCount, &self);
    return fn != nullptr ? fn(self) : 0xFF;
}

UINT8 RaidConfigClient::getPresentDiskCount(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getPresentDiskCount, &self);
    return fn != nullptr ? fn(self) : 0xFF;
}

// The fallback ignores the argument: without the operation, each strip bit is answered with 128.
UINT16 RaidConfigClient::stripBitToKb(const char* controller, UINT16 stripBit)
{
    auto fn = operation(controller, &RaidConfigOperations::stripBitToKb);
    return fn != nullptr ? fn(stripBit) : 128;
}

UINT32 RaidConfigClient::markSpare(const char* controller, UINT8 disk)
{
    auto fn = operation(controller, &RaidConfigOperations::markSpare);
    return fn != nullptr ? fn(disk) : kRaidNotProvided;
}

// A driver that cannot be asked counts as lacking the feature.
UINT8 RaidConfigClient::isFeatureSupported(const char* controller, UINT8 feature)
{
    auto fn = operation(controller, &RaidConfigOperations::isFeatureSupported);
    return fn != nullptr ? fn(feature) : 0;
}

// Finds the instance by controller name, where versionTableOf() takes its position.
const FirmwareVersionRecord* RaidConfigClient::getVersionTable(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getVersionTable, &self);
    return fn != nullptr ? fn(self) : nullptr;
}

// The fallback 0 means "not hidden", so a volume stays in view if the driver cannot judge it.
// isDiskHiddenFromVolumeList() leans the same way for disks.
UINT8 RaidConfigClient::isVolumeHidden(const char* controller, const RaidVolumeRecord* record)
{
    auto fn = operation(controller, &RaidConfigOperations::isVolumeHidden);
    return fn != nullptr ? fn(record) : 0;
}

UINT8 RaidConfigClient::isDiskHiddenFromVolumeList(const char* controller, const RaidDiskRecord* record)
{
    auto fn = operation(controller, &RaidConfigOperations::isDiskHiddenFromVolumeList);
    return fn != nullptr ? fn(record) : 0;
}

// Falls back to 0 and not to kRaidNotProvided, so a driver without this operation looks the same
// as one that returned 0.
UINT32 RaidConfigClient::endConfigurationCommand(const char* controller)
{
    auto fn = operation(controller, &RaidConfigOperations::endConfigurationCommand);
    return fn != nullptr ? fn(0) : 0;
}

UINT32 RaidConfigClient::enableRecoveryDisk(const char* controller, UINT8 volume, UINT8 which)
{
    auto fn = operation(controller, &RaidConfigOperations::enableRecoveryDisk);
    return fn != nullptr ? fn(volume, which) : kRaidNotProvided;
}

UINT8 RaidConfigClient::checkRecoveryAction(const char* controller, UINT8 volume, UINT8 which)
{
    auto fn = operation(controller, &RaidConfigOperations::checkRecoveryAction);
    return fn != nullptr ? fn(volume, which) : 0;
}

// Only the driver can write *alsoRemovedSingleDisk. If the call does not reach it, the variable
// keeps its old content, so set it beforehand.
UINT32 RaidConfigClient::removeAcceleration(const char* controller, const char* pairId, UINT8* alsoRemovedSingleDisk)
{
    auto fn = operation(controller, &RaidConfigOperations::removeAcceleration);
    return fn != nullptr ? fn(pairId, alsoRemovedSingleDisk) : kRaidNotProvided;
}

UINT8 RaidConfigClient::isHibernateResume(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::isHibernateResume, &self);
    return fn != nullptr ? fn(self) : 0;
}

UINT8 RaidConfigClient::isVolumeAccelerated(const char* controller, const RaidVolumeRecord* record)
{
    // A driver that cannot tell has no accelerated volumes: answering "yes"
    // would show cache lines for a volume without a cache and steer the
    // commands to acceleration paths that do not exist.
    auto fn = operation(controller, &RaidConfigOperations::isVolumeAccelerated);
    return fn != nullptr ? fn(record) : 0;
}

// The operation's argument is fixed at 1; callers cannot choose it.
UINT32 RaidConfigClient::startSync(const char* controller)
{
    auto fn = operation(controller, &RaidConfigOperations::startSync);
    return fn != nullptr ? fn(1) : kRaidNotProvided;
}

UINT16 RaidConfigClient::syncStep(const char* controller, UINT32 offset)
{
    auto fn = operation(controller, &RaidConfigOperations::syncStep);
    return fn != nullptr ? fn(offset) : kRaidNotProvided;
}

// Has no result, so a caller does not learn whether the driver was reached.
void RaidConfigClient::finishSync(const char* controller, const char* pairId)
{
    auto fn = operation(controller, &RaidConfigOperations::finishSync);
    if (fn != nullptr) {
        fn(pairId);
    }
}

// kRaidNotProvided shares the return value with real totals. Compare against it before calculating
// with the result.
UINT32 RaidConfigClient::getSyncTotal(const char* controller)
{
    RaidConfigProtocol* self = nullptr;
    auto fn = operation(controller, &RaidConfigOperations::getSyncTotal, &self);
    return fn != nullptr ? fn(self) : kRaidNotProvided;
}

// The fallback 128 is the same for any level, disk count or disk type.
UINT16 RaidConfigClient::getDefaultStrip(const char* controller, UINT32 levelMask, UINT8 diskCount,
                                         UINT8 allSolidState)
{
    auto fn = operation(controller, &RaidConfigOperations::getDefaultStrip);
    return fn != nullptr ? fn(levelMask, diskCount, allSolidState) : 128;
}

// The fallback 2 does not depend on levelMask.
UINT8 RaidConfigClient::getMinDisks(const char* controller, UINT32 levelMask)
{
    auto fn = operation(controller, &RaidConfigOperations::getMinDisks);
    return fn != nullptr ? fn(levelMask) : 2;
}

// If the driver cannot be asked, the result is 8 whatever the arguments, not the kRaidNotProvided
// used by many other calls.
UINT32 RaidConfigClient::checkLevelForDiskCount(const char* controller, UINT8 diskCount, UINT32 levelMask)
{
    auto fn = operation(controller, &RaidConfigOperations::checkLevelForDiskCount);
    return fn != nullptr ? fn(diskCount, levelMask) : 8;
}

// The counterpart of stripBitToKb(), with a matching fallback: without the operations 64 becomes
// 128 here, and 128 stays 128 on the way back. The pair then knows only this one size.
UINT16 RaidConfigClient::stripKbToBit(const char* controller, UINT16 kb)
{
    auto fn = operation(controller, &RaidConfigOperations::stripKbToBit);
    return fn != nullptr ? fn(kb) : 128;
}

// The fallbacks of the three calls that split and join disk ids fit together: major 0, minor the
// low eight bits, and a joined id equal to the minor. Id 5 becomes 0 and 5 and joins to 5 again.
// Id 0x103 becomes 0 and 3 and joins to 3, so only ids below 256 survive the round trip.
UINT8 RaidConfigClient::getDiskIdMajor(const char* controller, UINT32 diskId)
{
    auto fn = operation(controller, &RaidConfigOperations::getDiskIdMajor);
    return fn != nullptr ? fn(diskId) : 0;
}

UINT32 RaidConfigClient::getDiskInterfaceKind(const char* controller, UINT32 diskId)
{
    auto fn = operation(controller, &RaidConfigOperations::getDiskInterfaceKind);
    return fn != nullptr ? fn(diskId) : 0;
}

UINT32 RaidConfigClient::getDiskInterfaceSubKind(const char* controller, UINT32 diskId)
{
    auto fn = operation(controller, &RaidConfigOperations::getDiskInterfaceSubKind);
    return fn != nullptr ? fn(diskId) : 0;
}

UINT8 RaidConfigClient::getDiskIdMinor(const char* controller, UINT32 diskId)
{
    auto fn = operation(controller, &RaidConfigOperations::getDiskIdMinor);
    return fn != nullptr ? fn(diskId) : static_cast<UINT8>(diskId);
}

// Without the operation `major` is dropped, which loses nothing as long as it came from the
// fallback of getDiskIdMajor().
UINT32 RaidConfigClient::getDiskIdFromParts(const char* controller, UINT8 major, UINT8 minor)
{
    auto fn = operation(controller, &RaidConfigOperations::getDiskIdFromParts);
    return fn != nullptr ? fn(major, minor) : minor;
}

const char* RaidConfigClient::getDiskTypeText(const char* controller, UINT32 diskId)
{
    auto fn = operation(controller, &RaidConfigOperations::getDiskTypeText);
    return fn != nullptr ? fn(diskId) : nullptr;
}

const char* RaidConfigClient::getInterfaceText(const char* controller, UINT32 kind, UINT32 subKind)
{
    auto fn = operation(controller, &RaidConfigOperations::getInterfaceText);
    return fn != nullptr ? fn(kind, subKind) : nullptr;
}

// The disks are named by strings here, not by the numeric ids of the calls above. The operation's
// last argument is fixed at 0.
UINT16 RaidConfigClient::concatenate(const char* controller, const char* fastDiskId, const char* slowDiskId,
                                     UINT32 startLba)
{
    // Unreachable, the join has not happened: "internal error", never the
    // "done" a zero would report.
    auto fn = operation(controller, &RaidConfigOperations::concatenate);
    return fn != nullptr ? fn(fastDiskId, slowDiskId, startLba, 0) : kRaidJoinUnavailable;
}

// Uses the same fallback as concatenate(), so a separation that never started is not taken for a
// finished one. `progress` goes to the driver unchanged.
UINT16 RaidConfigClient::deconcatenate(const char* controller, UINT8 safe, SeparationProgress* progress)
{
    auto fn = operation(controller, &RaidConfigOperations::deconcatenate);
    return fn != nullptr ? fn(safe, progress) : kRaidJoinUnavailable;
}

// Takes no volume number: the controller name alone selects what is reported.
UINT32 RaidConfigClient::getNuvellVolumeInfo(const char* controller, NuvellVolumeRecord* record)
{
    fillBytes(record, 0, sizeof(*record));
    auto fn = operation(controller, &RaidConfigOperations::getNuvellVolumeInfo);
    return fn != nullptr ? fn(record) : kRaidNotProvided;
}

}  // namespace uefi
