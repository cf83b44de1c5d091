/*
 * Publishes a RAID configuration protocol whose answers are fixed: two disks, no arrays and no
 * volumes. The install function fills one static protocol record with pointers to the small
 * functions above it and hands that record to the firmware's boot services. Callers then reach the
 * functions through the record's table, with disk details written into a buffer they supply. When
 * built as an image of its own, the entry point does nothing but run that installation.
 */
#include "CannedRaidDriver.h"

#include "common/RaidConfigProtocol.h"

namespace {

using namespace uefi;

constexpr UINT8 kDisks = 2;

// Copies at most room - 1 characters and fills the rest with zeros, so the result is terminated
// and no old bytes stay in the field. With room 4, "abcdef" becomes "abc" and a zero. A room of 0
// writes nothing.
void copyText(char* to, const char* from, UINTN room)
{
    UINTN i = 0;
    for (; i + 1 < room && from[i] != '\0'; ++i) {
        to[i] = from[i];
    }
    for (; i < room; ++i) {
        to[i] = '\0';
    }
}

UINT8 EFIAPI getArrayCount(RaidConfigProtocol*) { return 0; }
UINT8 EFIAPI getDiskCount(RaidConfigProtocol*) { return kDisks; }
UINT8 EFIAPI getVolumeCount(RaidConfigProtocol*) { return 0; }

UINT32 EFIAPI getDiskInfo(UINT8 disk, RaidDiskRecord* record)
{
    // Valid indices are 0 and 1. Otherwise the record is left untouched and a nonzero code is
    // returned; 0 reports success.
    if (record == nullptr || disk >= kDisks) {
        return 2;
    }
    copyText(record->serial, disk == 0 ? "CANNED-SATA-0001" : "CANNED-NVME-0002", sizeof(record->serial));
    copyText(record->model, disk == 0 ? "Canned SATA SSD" : "Canned NVMe SSD", sizeof(record->model));
    record->totalBlocks = disk == 0 ? 0x1000000 : 0x2000000;
    record->freeBlocks = record->totalBlocks;
    record->stateFlags = (1u << 3) | (1u << 4) | (1u << 5);
    record->diskId = disk;
    record->arrayIndex = 0xFF;
    record->solidState = 1;
    // This is the code that getStateText() turns into "Non-RAID Disk".
    record->stateCode = 1;
    record->usage = 1;
    return 0;
}

const char* EFIAPI getStatusText(UINT32) { return "Canned status"; }
const char* EFIAPI getStateText(UINT32 code) { return code == 1 ? "Non-RAID Disk" : "Unknown"; }
UINT8 EFIAPI isFeatureSupported(UINT8 feature) { return feature <= 2 ? 1 : 0; }

FirmwareVersionRecord g_version = {{'$', 'V', 'E', 'R'}, 2, 2, 21, 1, 0, 5003, 38, 0, 0x0F, 0x3F, 6, {}};
const FirmwareVersionRecord* EFIAPI getVersionTable(RaidConfigProtocol*) { return &g_version; }

// An id holds the major part in bits 8 to 15 and the minor part in bits 0 to 7, and
// getDiskIdFromParts() reverses the split: 0x0102 gives 1 and 2. The disk ids 0 and 1 have major
// 0.
UINT8 EFIAPI getDiskIdMajor(UINT32 id) { return static_cast<UINT8>(id >> 8); }
UINT8 EFIAPI getDiskIdMinor(UINT32 id) { return static_cast<UINT8>(id); }
UINT32 EFIAPI getDiskIdFromParts(UINT8 major, UINT8 minor) { return (UINT32{major} << 8) | minor; }
// The kinds agree with getDiskInfo() and getInterfaceText(): id 0 is the SATA disk and gives 1, id
// 1 is the NVMe disk and gives 2.
UINT32 EFIAPI getDiskInterfaceKind(UINT32 id) { return id == 0 ? 1 : 2; }
const char* EFIAPI getDiskTypeText(UINT32) { return "SSD"; }
const char* EFIAPI getInterfaceText(UINT32 kind, UINT32) { return kind == 1 ? "SATA" : "PCIe NVMe"; }
UINT32 EFIAPI getNuvellVolumeInfo(NuvellVolumeRecord*) { return 3; }

// Static storage, because the firmware keeps the pointer to this record after the install function
// has returned.
RaidConfigProtocol g_instance;

}  // namespace

extern "C" EFI_STATUS EFIAPI cannedRaidInstall(EFI_BOOT_SERVICES* bootServices)
{
    // Filled here rather than by a static initialiser: a firmware image runs no constructors.
    g_instance.version = kRaidConfigVersion;
    g_instance.size = kRaidConfigSize;
    g_instance.controllerName = "JOX";
    g_instance.ops.getArrayCount = getArrayCount;
    g_instance.ops.getDiskInfo = getDiskInfo;
    g_instance.ops.getStatusText = getStatusText;
    g_instance.ops.getStateText = getStateText;
    g_instance.ops.getDiskCount = getDiskCount;
    g_instance.ops.getVolumeCount = getVolumeCount;
    // Both disks count as present, so the same function answers the two questions.
    g_instance.ops.getPresentDiskCount = getDiskCount;
    g_instance.ops.isFeatureSupported = isFeatureSupported;
    g_instance.ops.getVersionTable = getVersionTable;
    g_instance.ops.getDiskIdMajor = getDiskIdMajor;
    g_instance.ops.getDiskIdMinor = getDiskIdMinor;
    g_instance.ops.getDiskIdFromParts = getDiskIdFromParts;
    g_instance.ops.getDiskInterfaceKind = getDiskInterfaceKind;
    g_instance.ops.getDiskTypeText = getDiskTypeText;
    g_instance.ops.getInterfaceText = getInterfaceText;
    g_instance.ops.getNuvellVolumeInfo = getNuvellVolumeInfo;
    // A null handle makes the firmware create a new one for the protocol.
    EFI_HANDLE handle = nullptr;
    return bootServices->InstallProtocolInterface(&handle, &kRaidConfigProtocolGuid, EFI_NATIVE_INTERFACE, &g_instance);
}

#ifdef HBX_CANNED_RAID_IMAGE
extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable)
{
    // The installation's status becomes the image's own, so a failed installation shows as a
    // failed start.
    return cannedRaidInstall(systemTable->BootServices);
}
#endif
