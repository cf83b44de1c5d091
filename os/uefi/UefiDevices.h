// The storage devices the stand-in firmware shows a tool: device paths, Block
// I/O on the block devices a firmware driver exports, and NVM Express
// pass-through over an NVMe controller. Each object installs itself into the
// running UefiFirmware and takes itself out again. What stands behind a
// device (a drive image, a volume, a controller model) is given through the
// small interfaces below.
#pragma once

#include <efi/Efi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UefiFirmware.h"

namespace efisim {

// A device path as bytes: nodes appended in order, the end node added by
// bytes().
class DevicePath {
public:
    // The platform's PCI root bridge (ACPI PNP0A03, UID 0).
    static DevicePath pciRoot();
    DevicePath& pci(uint8_t device, uint8_t function);
    DevicePath& sata(uint16_t hbaPort, uint16_t multiplierPort = 0xFFFF, uint16_t lun = 0);
    DevicePath& nvmeNamespace(uint32_t namespaceId, uint64_t eui64);
    DevicePath& node(uint8_t type, uint8_t subType, const std::vector<uint8_t>& data);
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> nodes_;
};

// A device path installed on a handle (the bytes stay owned here).
class InstalledPath {
public:
    InstalledPath(UefiFirmware& firmware, EFI_HANDLE handle, const DevicePath& path);
    ~InstalledPath();
    InstalledPath(const InstalledPath&) = delete;
    InstalledPath& operator=(const InstalledPath&) = delete;
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    UefiFirmware& firmware_;
    EFI_HANDLE handle_;
    std::vector<uint8_t> bytes_;
};

// What a block device reads and writes.
class BlockMedium {
public:
    virtual ~BlockMedium() = default;
    virtual uint32_t blockSize() const = 0;
    virtual uint64_t blocks() const = 0;
    // False when the medium failed.
    virtual bool read(uint64_t lba, uint64_t count, uint8_t* out) = 0;
    virtual bool write(uint64_t lba, uint64_t count, const uint8_t* in) = 0;
    virtual bool flush() = 0;
};

// A block device a driver exports: a child handle with Block I/O and a device
// path, whose parent's PCI I/O the driver holds open for it.
class BlockDevice {
public:
    BlockDevice(UefiFirmware& firmware, EFI_HANDLE parent, EFI_HANDLE driver, const DevicePath& path,
                BlockMedium& medium, std::string name);
    ~BlockDevice();
    BlockDevice(const BlockDevice&) = delete;
    BlockDevice& operator=(const BlockDevice&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    EFI_HANDLE parent() const { return parent_; }
    const std::string& name() const { return name_; }
    EFI_BLOCK_IO_PROTOCOL* protocol() { return &protocol_.io; }
    EFI_BLOCK_IO_MEDIA& media() { return media_; }
    // The exported device on `handle`, or null.
    static BlockDevice* onHandle(EFI_HANDLE handle);

private:
    struct Instance {
        EFI_BLOCK_IO_PROTOCOL io;
        BlockDevice* owner;
    };
    static BlockDevice& of(EFI_BLOCK_IO_PROTOCOL* This) { return *reinterpret_cast<Instance*>(This)->owner; }
    static EFI_STATUS EFIAPI sReset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN);
    static EFI_STATUS EFIAPI sRead(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*);
    static EFI_STATUS EFIAPI sWrite(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*);
    static EFI_STATUS EFIAPI sFlush(EFI_BLOCK_IO_PROTOCOL*);
    EFI_STATUS checkTransfer(UINT32 mediaId, EFI_LBA lba, UINTN size, VOID* buffer) const;

    UefiFirmware& firmware_;
    EFI_HANDLE parent_;
    EFI_HANDLE driver_;
    BlockMedium& medium_;
    std::string name_;
    EFI_BLOCK_IO_MEDIA media_{};
    Instance protocol_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<uint8_t> path_;
};

// What an NVMe pass-through hands its commands to.
class NvmeCommandTarget {
public:
    virtual ~NvmeCommandTarget() = default;
    // The active namespace ids, ascending.
    virtual std::vector<uint32_t> namespaces() = 0;
    virtual uint64_t eui64(uint32_t namespaceId) = 0;
    // Runs one command to its completion; `data` holds `length` bytes in the
    // command's direction. False when the command never completed (the
    // controller failed or timed out); a completion with an error status is
    // true with the status in the completion's dword 3.
    virtual bool execute(bool admin, uint32_t namespaceId, const EFI_NVM_EXPRESS_COMMAND& command, void* data,
                         uint32_t length, uint64_t timeout100ns, EFI_NVM_EXPRESS_COMPLETION* completion) = 0;
};

// NVM Express pass-through on a controller's handle (a new handle when
// `controller` is null).
class NvmePassThru {
public:
    NvmePassThru(UefiFirmware& firmware, EFI_HANDLE controller, NvmeCommandTarget& target, uint32_t ioAlign = 4);
    ~NvmePassThru();
    NvmePassThru(const NvmePassThru&) = delete;
    NvmePassThru& operator=(const NvmePassThru&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* protocol() { return &protocol_.passThru; }
    EFI_NVM_EXPRESS_PASS_THRU_MODE& mode() { return mode_; }

private:
    struct Instance {
        EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL passThru;
        NvmePassThru* owner;
    };
    static NvmePassThru& of(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This)
    {
        return *reinterpret_cast<Instance*>(This)->owner;
    }
    static EFI_STATUS EFIAPI sPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32,
                                       EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET*, EFI_EVENT);
    static EFI_STATUS EFIAPI sGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32*);
    static EFI_STATUS EFIAPI sBuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32,
                                              EFI_DEVICE_PATH_PROTOCOL**);
    static EFI_STATUS EFIAPI sGetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*,
                                           UINT32*);
    bool hasNamespace(uint32_t namespaceId);

    UefiFirmware& firmware_;
    EFI_HANDLE handle_;
    NvmeCommandTarget& target_;
    EFI_NVM_EXPRESS_PASS_THRU_MODE mode_{};
    Instance protocol_{};
};

}  // namespace efisim
