// The identity record of one device behind the transport: what discovery
// learned of a LUN, in the packed little-endian form the engine and the RAID
// port layer read and each bus keeps per target to recognise a disk at its
// next scan. A cleared record is all zero.
#pragma once

#include "nt/types.h"

struct DeviceIdentity;  // the engine's copy of a drive's identity (raid/engine/Disk.h)

namespace transport {

#pragma pack(push, 1)
struct DeviceIdentity {
    ULONG64 capacity;  // logical blocks (last LBA + 1)
    ULONG64 device;    // the TransportDevice (or the RaidDev of a volume taking a device's place)
    ULONG maxTransfer;  // bytes
    UCHAR reassignable;
    char serial[40];
    char vendorDesignator[40];  // vendor-specific designator text of VPD page 0x83
    char vendor[8];
    UCHAR zero109[8];
    char model[40];
    char product[16];
    char firmware[8];
    USHORT pciDeviceId;  // as the remapping controller reported it; 0 when its request failed
    USHORT secondId;
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    ULONG emptySlotWord;  // 0 in a device's record, all ones in an empty bus slot
    UCHAR reserved192;
    ULONG logicalBlockBytes;
    ULONG physicalBlockBytes;
    ULONG alignedOffsetBytes;
    UCHAR flags;
    ULONG interfaceKind;     // InterfaceKind
    ULONG remappedPortKind;  // 0, 1 or 2
    UCHAR passwordLocked;
    UCHAR locked;
    UCHAR securitySupported;
    UCHAR shadowMbrEnabled;
    ULONG zero218;
    ULONG rotationRate;  // 1 = non-rotating
    USHORT trimSupported;
    ULONG maxUnmapLbaCount;
    USHORT zeroAfterTrim;
    UCHAR reserved234;
    USHORT puisSupported;
    USHORT puisEnabled;
    UCHAR reserved239[2];
    UCHAR dumpFileMark;
    ULONG capabilitiesWord;
    UCHAR marker;  // set in a bus slot whose device was removed

    void clear();
    // The state of a bus slot nothing was seen at yet.
    void clearAsEmptySlot();
    // Same disk as the one recorded in a bus slot: serial and texts, IDs and
    // address, sizes, kinds and security state are all equal.
    bool sameDiskAs(const DeviceIdentity& slot) const;
    // The engine's form of this identity (the Disk copies it at arrival).
    void toEngine(::DeviceIdentity* engine, bool smartSupported) const;
};
#pragma pack(pop)

constexpr ULONG kDeviceIdentityBytes = 247;
static_assert(sizeof(DeviceIdentity) == kDeviceIdentityBytes);
static_assert(offsetof(DeviceIdentity, reassignable) == 20);
static_assert(offsetof(DeviceIdentity, serial) == 21);
static_assert(offsetof(DeviceIdentity, vendorDesignator) == 61);
static_assert(offsetof(DeviceIdentity, vendor) == 101);
static_assert(offsetof(DeviceIdentity, model) == 117);
static_assert(offsetof(DeviceIdentity, product) == 157);
static_assert(offsetof(DeviceIdentity, firmware) == 173);
static_assert(offsetof(DeviceIdentity, pciDeviceId) == 181);
static_assert(offsetof(DeviceIdentity, path) == 185);
static_assert(offsetof(DeviceIdentity, emptySlotWord) == 188);
static_assert(offsetof(DeviceIdentity, logicalBlockBytes) == 193);
static_assert(offsetof(DeviceIdentity, flags) == 205);
static_assert(offsetof(DeviceIdentity, interfaceKind) == 206);
static_assert(offsetof(DeviceIdentity, remappedPortKind) == 210);
static_assert(offsetof(DeviceIdentity, passwordLocked) == 214);
static_assert(offsetof(DeviceIdentity, shadowMbrEnabled) == 217);
static_assert(offsetof(DeviceIdentity, rotationRate) == 222);
static_assert(offsetof(DeviceIdentity, trimSupported) == 226);
static_assert(offsetof(DeviceIdentity, maxUnmapLbaCount) == 228);
static_assert(offsetof(DeviceIdentity, zeroAfterTrim) == 232);
static_assert(offsetof(DeviceIdentity, puisSupported) == 235);
static_assert(offsetof(DeviceIdentity, puisEnabled) == 237);
static_assert(offsetof(DeviceIdentity, dumpFileMark) == 241);
static_assert(offsetof(DeviceIdentity, capabilitiesWord) == 242);
static_assert(offsetof(DeviceIdentity, marker) == 246);

namespace InterfaceKind {
constexpr ULONG Other = 0;
constexpr ULONG Ata = 1;
constexpr ULONG Nvme = 2;
}  // namespace InterfaceKind

// The capability word of the engine's form of an identity: the device takes
// UNMAP, and reads zeroes from blocks it unmapped.
constexpr USHORT kEngineCapabilityTrim = 0x1000;
constexpr USHORT kEngineCapabilityZeroesAfterTrim = 0x4000;

// Identity flag bit: the platform's storage mode marks its disks.
constexpr UCHAR kIdentityFlagStorageMode = 0x08;

// The ATA string routines shared by discovery and the AHCI driver.
// Copies n / 2 16-bit words (at most 127), swapping the bytes of each.
void copyAtaStringSwapped(void* destination, const void* source, ULONG n);
// An ATA identify string of `length` bytes (at most 64) swapped into order
// with its leading blanks removed; destination bytes beyond what is copied
// are left as they are.
void copyAtaString(void* destination, const void* source, ULONG length);

}  // namespace transport
