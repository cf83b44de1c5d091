// The configuration tool's side of the firmware RAID driver's protocol: the
// opened instances, the lookup by controller name, and one wrapper per
// operation that answers a fixed default when the operation cannot be reached.
#pragma once

#include <efi/Efi.h>

#include "RaidConfigProtocol.h"

namespace uefi {

constexpr UINT8 kNoRaidInstance = 255;

enum class RaidOpenResult { Opened, NoDrivers, OutOfMemory, OpenFailed };

class RaidConfigClient {
public:
    // Finds and opens every instance for the tool's image; on any failure
    // nothing stays open or allocated.
    RaidOpenResult open(EFI_HANDLE imageHandle);
    void close();

    UINTN instanceCount() const { return count_; }
    const RaidConfigProtocol* instance(UINTN index) const { return index < count_ ? instances_[index] : nullptr; }

    // The first instance, in handle order, whose controller name begins with
    // `name` (any case); kNoRaidInstance when none does.
    UINT8 findRaidConfigInstance(const char* name) const;
    // An instance is called only when it has the layout the tool was built for.
    static bool hasExpectedLayout(const RaidConfigProtocol& instance);
    // The version table of one opened instance, whatever its name; null when
    // the instance has another layout or no such operation.
    const FirmwareVersionRecord* versionTableOf(UINTN index);

    UINT8 getArrayCount(const char* controller);
    UINT32 getArrayInfo(const char* controller, UINT8 array, RaidArrayRecord* record);
    UINT32 getDiskInfo(const char* controller, UINT8 disk, RaidDiskRecord* record);
    UINT32 createVolume(const char* controller, RaidCreateParameters* parameters, UINT8 array, UINT8 commit,
                        UINT8 clearPartitionTable);
    UINT32 getVolumeInfo(const char* controller, UINT8 volume, RaidVolumeRecord* record);
    UINT32 setDiskSelected(const char* controller, UINT8 disk, UINT8 on);
    UINT32 deleteVolume(const char* controller, UINT8 volume);
    UINT16 getMinVolumeSize(const char* controller);
    UINT8 isLevelAllowedOnArray(const char* controller, UINT8 array, UINT32 levelMask);
    UINT32 getLevelDiskMask(const char* controller, UINT32 levelMask, UINT8 newArray);
    UINT32 getDefaultRaidLevel(const char* controller);
    UINT32 resetDiskMetadata(const char* controller, UINT8 disk);
    UINT16 getStripMask(const char* controller, UINT32 levelMask);
    const char* getStatusText(const char* controller, UINT32 status);
    const char* getStateText(const char* controller, UINT32 code);
    UINT8 getDiskCount(const char* controller);
    UINT8 getVolumeCount(const char* controller);
    UINT8 getPresentDiskCount(const char* controller);
    UINT16 stripBitToKb(const char* controller, UINT16 stripBit);
    UINT32 markSpare(const char* controller, UINT8 disk);
    UINT8 isFeatureSupported(const char* controller, UINT8 feature);
    const FirmwareVersionRecord* getVersionTable(const char* controller);
    UINT8 isVolumeHidden(const char* controller, const RaidVolumeRecord* record);
    UINT8 isDiskHiddenFromVolumeList(const char* controller, const RaidDiskRecord* record);
    UINT32 endConfigurationCommand(const char* controller);
    UINT32 enableRecoveryDisk(const char* controller, UINT8 volume, UINT8 which);
    UINT8 checkRecoveryAction(const char* controller, UINT8 volume, UINT8 which);
    UINT32 removeAcceleration(const char* controller, const char* pairId, UINT8* alsoRemovedSingleDisk);
    UINT8 isHibernateResume(const char* controller);
    UINT8 isVolumeAccelerated(const char* controller, const RaidVolumeRecord* record);
    UINT32 startSync(const char* controller);
    UINT16 syncStep(const char* controller, UINT32 offset);
    void finishSync(const char* controller, const char* pairId);
    UINT32 getSyncTotal(const char* controller);
    UINT16 getDefaultStrip(const char* controller, UINT32 levelMask, UINT8 diskCount, UINT8 allSolidState);
    UINT8 getMinDisks(const char* controller, UINT32 levelMask);
    UINT32 checkLevelForDiskCount(const char* controller, UINT8 diskCount, UINT32 levelMask);
    UINT16 stripKbToBit(const char* controller, UINT16 kb);
    UINT8 getDiskIdMajor(const char* controller, UINT32 diskId);
    UINT32 getDiskInterfaceKind(const char* controller, UINT32 diskId);
    UINT32 getDiskInterfaceSubKind(const char* controller, UINT32 diskId);
    UINT8 getDiskIdMinor(const char* controller, UINT32 diskId);
    UINT32 getDiskIdFromParts(const char* controller, UINT8 major, UINT8 minor);
    const char* getDiskTypeText(const char* controller, UINT32 diskId);
    const char* getInterfaceText(const char* controller, UINT32 kind, UINT32 subKind);
    UINT16 concatenate(const char* controller, const char* fastDiskId, const char* slowDiskId, UINT32 startLba);
    UINT16 deconcatenate(const char* controller, UINT8 safe, SeparationProgress* progress);
    UINT32 getNuvellVolumeInfo(const char* controller, NuvellVolumeRecord* record);

private:
    // The operation in `member` of the instance `controller` names, with that
    // instance in *self; null when there is no such instance or operation.
    template <typename Fn>
    Fn operation(const char* controller, Fn RaidConfigOperations::*member, RaidConfigProtocol** self = nullptr);

    EFI_HANDLE image_ = nullptr;
    EFI_HANDLE* handles_ = nullptr;
    RaidConfigProtocol** instances_ = nullptr;
    UINTN count_ = 0;
};

}  // namespace uefi
