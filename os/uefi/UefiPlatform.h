// What the stand-in firmware tells about the platform beyond its services:
// ACPI tables reached through the system table, PCI functions with a PCI I/O
// protocol each, and the board's platform information protocol. Each object
// installs itself into the running UefiFirmware and takes itself out again.
#pragma once

#include <efi/Efi.h>
#include <efi/PlatformInfo.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "UefiFirmware.h"

namespace efisim {

// The 8-bit sum of `bytes` made zero by `bytes[checksumAt]`.
void setChecksum(uint8_t* bytes, size_t length, size_t checksumAt);

// ACPI tables as firmware publishes them: the root pointer (revision 2, with
// both an RSDT and an XSDT) installed as the ACPI 2.0 configuration table,
// and the ACPI table protocol on a handle of its own. The tables live below
// 4 GiB so that the RSDT's 32-bit entries can point at them. Tests reach the
// bytes directly to make them hostile; `publish` lays them out again.
class AcpiTables {
public:
    static constexpr uint32_t kHeaderSize = 36;
    static constexpr size_t kArenaSize = 64 * 1024;

    explicit AcpiTables(UefiFirmware& firmware);
    ~AcpiTables();
    AcpiTables(const AcpiTables&) = delete;
    AcpiTables& operator=(const AcpiTables&) = delete;

    // A table with the given signature; the header's length and checksum are
    // set by publish.
    void addTable(const char signature[4], const std::vector<uint8_t>& body);
    // The "UEFI" table whose identifier names the firmware RAID driver's
    // version record, carrying `record` as its data.
    void addVersionTable(const std::vector<uint8_t>& record);
    // Lays out root pointer, XSDT, RSDT and every table in the arena, with
    // lengths and checksums right.
    void publish();

    uint8_t* rsdp() { return rsdp_; }
    uint8_t* xsdt() { return xsdt_; }
    uint8_t* rsdt() { return rsdt_; }
    // The nth added table as published.
    uint8_t* table(size_t index) { return placed_.at(index); }
    uint8_t* arenaEnd() { return arena_ + kArenaSize; }
    // Removes the configuration table entry (the protocol stays).
    void unpublishRoot();
    void uninstallProtocol();

    EFI_HANDLE protocolHandle() const { return handle_; }

    // The ACPI table protocol as installed: a caller reaches the services
    // through this very type, since a call through a pointer of another
    // function type is undefined however alike the two look.
    struct Protocol {
        EFI_STATUS(EFIAPI* InstallAcpiTable)(Protocol* This, const VOID* Buffer, UINTN Size, UINTN* Key);
        EFI_STATUS(EFIAPI* UninstallAcpiTable)(Protocol* This, UINTN Key);
        AcpiTables* owner;
    };

private:
    static EFI_STATUS EFIAPI sInstall(Protocol* This, const VOID* buffer, UINTN size, UINTN* key);
    static EFI_STATUS EFIAPI sUninstall(Protocol* This, UINTN key);
    uint8_t* take(size_t bytes);

    UefiFirmware& firmware_;
    uint8_t* arena_ = nullptr;
    size_t used_ = 0;
    std::vector<std::vector<uint8_t>> tables_;  // header and body, as added
    std::vector<uint8_t*> placed_;
    uint8_t* rsdp_ = nullptr;
    uint8_t* xsdt_ = nullptr;
    uint8_t* rsdt_ = nullptr;
    bool rootPublished_ = false;
    Protocol protocol_{};
    EFI_HANDLE handle_ = nullptr;
};

// The identifier of the "UEFI" table that carries the version record.
inline constexpr EFI_GUID kVersionTableIdentifier = {
    0xE4DD92E0, 0xAC7D, 0x11DF, {0x94, 0xE2, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

// Where a function's configuration space lives when it is not the function's
// own bytes: a device model of the machine, reached the way the platform's
// root complex reaches it.
class PciConfigBackend {
public:
    virtual ~PciConfigBackend() = default;
    // `bytes` is 1, 2 or 4 and the access naturally aligned.
    virtual uint32_t configRead(uint32_t offset, unsigned bytes) = 0;
    virtual void configWrite(uint32_t offset, unsigned bytes, uint32_t value) = 0;
};

// One PCI function with a PCI I/O protocol over its configuration space (256
// bytes, or 4 KiB for a PCI Express function), installed on a handle of its
// own. Memory accesses go to the firmware's memory-mapped ranges: at an
// absolute address with the pass-through BAR index, else relative to the
// address the function's BAR holds.
class PciFunction {
public:
    PciFunction(UefiFirmware& firmware, uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId,
                uint16_t deviceId);
    // A function whose configuration space is `backend`'s.
    PciFunction(UefiFirmware& firmware, uint8_t bus, uint8_t device, uint8_t function, PciConfigBackend& backend,
                uint32_t configSize = 4096);
    ~PciFunction();
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    EFI_PCI_IO_PROTOCOL* protocol() { return &protocol_.io; }
    // The function's own bytes (unused with a backend).
    std::array<uint8_t, 4096>& config() { return config_; }
    uint64_t attributes() const { return attributes_; }
    uint64_t supportedAttributes = EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | 0x100;
    // Attribute operations that fail with EFI_DEVICE_ERROR (bit per operation).
    uint32_t failingAttributeOperations = 0;
    // 256 for a conventional function, 4096 for a PCI Express one.
    uint32_t configSize = 256;
    uint8_t bus() const { return bus_; }
    uint8_t device() const { return device_; }
    uint8_t function() const { return function_; }

private:
    struct Instance {
        EFI_PCI_IO_PROTOCOL io;
        PciFunction* owner;
    };
    static PciFunction& of(EFI_PCI_IO_PROTOCOL* This) { return *reinterpret_cast<Instance*>(This)->owner; }
    static EFI_STATUS EFIAPI sRead(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*);
    static EFI_STATUS EFIAPI sWrite(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*);
    static EFI_STATUS EFIAPI sMemRead(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*);
    static EFI_STATUS EFIAPI sMemWrite(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*);
    static EFI_STATUS EFIAPI sGetLocation(EFI_PCI_IO_PROTOCOL*, UINTN*, UINTN*, UINTN*, UINTN*);
    static EFI_STATUS EFIAPI sAttributes(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64,
                                         UINT64*);
    void install();
    uint32_t readUnit(uint32_t offset, unsigned bytes);
    void writeUnit(uint32_t offset, unsigned bytes, uint32_t value);
    // The absolute address of a memory access, or false for a BAR the
    // function does not have.
    bool memoryAddress(UINT8 bar, UINT64 offset, uint64_t* address);
    // The checks both memory directions make before touching a BAR; the
    // address is set only on success.
    static EFI_STATUS memoryAccess(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar,
                                   UINT64 offset, UINTN count, VOID* buffer, uint64_t* address);

    UefiFirmware& firmware_;
    Instance protocol_{};
    EFI_HANDLE handle_ = nullptr;
    uint8_t bus_, device_, function_;
    std::array<uint8_t, 4096> config_{};
    PciConfigBackend* backend_ = nullptr;
    uint64_t attributes_ = 0;
};

// The platform's PCI root bridge (segment 0): configuration accesses by bus,
// device and function reach whatever configuration space `route` names for
// that place (none: the request goes unanswered and reads all ones, writes
// are dropped); memory accesses reach the firmware's memory-mapped ranges.
class PciRootBridge {
public:
    using Route = std::function<PciConfigBackend*(uint8_t bus, uint8_t device, uint8_t function)>;
    PciRootBridge(UefiFirmware& firmware, Route route);
    ~PciRootBridge();
    PciRootBridge(const PciRootBridge&) = delete;
    PciRootBridge& operator=(const PciRootBridge&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* protocol() { return &protocol_.io; }

private:
    struct Instance {
        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL io;
        PciRootBridge* owner;
    };
    static PciRootBridge& of(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This) { return *reinterpret_cast<Instance*>(This)->owner; }
    static EFI_STATUS EFIAPI sPciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                                      VOID*);
    static EFI_STATUS EFIAPI sPciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                                       VOID*);
    static EFI_STATUS EFIAPI sMemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                                      VOID*);
    static EFI_STATUS EFIAPI sMemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                                       VOID*);
    EFI_STATUS config(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count, VOID* buffer, bool write);

    UefiFirmware& firmware_;
    Route route_;
    Instance protocol_{};
    EFI_HANDLE handle_ = nullptr;
};

// One platform information instance on a handle of its own.
class PlatformInfo {
public:
    PlatformInfo(UefiFirmware& firmware, std::string name, uint16_t deviceId);
    ~PlatformInfo();
    PlatformInfo(const PlatformInfo&) = delete;
    PlatformInfo& operator=(const PlatformInfo&) = delete;

private:
    struct Instance {
        PLATFORM_INFO_PROTOCOL info;
        PlatformInfo* owner;
    };
    static const CHAR8* EFIAPI sGetName(PLATFORM_INFO_PROTOCOL* This);

    UefiFirmware& firmware_;
    std::string name_;
    Instance protocol_{};
    EFI_HANDLE handle_ = nullptr;
};

}  // namespace efisim
