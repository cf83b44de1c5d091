// The stand-in firmware's platform pieces the diagnostic run reads: they must
// keep the promises of the UEFI and ACPI standards, or the run's tests prove
// nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "os/uefi/UefiFirmware.h"
#include "os/uefi/UefiPlatform.h"

namespace {

// Adds the bytes modulo 256. An ACPI structure carries a checksum byte chosen so that the sum over
// its whole length is zero: 0xF0 and 0x10 add up to 0x100, which leaves 0.
uint8_t byteSum(const uint8_t* bytes, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

// Copies instead of dereferencing, because fields in ACPI tables need not be aligned for their
// type.
uint32_t read32(const uint8_t* at)
{
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// The same for 64-bit fields: the XSDT's entries start at offset 36, which is not a multiple of
// eight.
uint64_t read64(const uint8_t* at)
{
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

TEST(StandInAcpi, PublishedTablesAddUpAndTheProtocolChangesTheRoot)
{
    efisim::UefiFirmware fw;
    efisim::AcpiTables acpi(fw);
    // Tables are indexed in the order they are added, so this one is 0, the version table is 1 and
    // the SSDT installed later is 2.
    acpi.addTable("FACP", std::vector<uint8_t>(20, 0));
    acpi.addVersionTable(std::vector<uint8_t>(38, 0));
    acpi.publish();

    const EFI_SYSTEM_TABLE* st = fw.systemTable();
    ASSERT_EQ(st->NumberOfTableEntries, 1u);
    EXPECT_TRUE(efiGuidEqual(st->ConfigurationTable[0].VendorGuid, kEfiAcpi20TableGuid));
    const auto* rsdp = static_cast<const uint8_t*>(st->ConfigurationTable[0].VendorTable);
    EXPECT_EQ(std::memcmp(rsdp, "RSD PTR ", 8), 0);
    // The RSDP has two checksums: the first covers the 20 bytes of the ACPI 1.0 layout, the second
    // the full 36.
    EXPECT_EQ(byteSum(rsdp, 20), 0);
    EXPECT_EQ(byteSum(rsdp, 36), 0);
    // The RSDP holds the XSDT's address as 64 bits at offset 24 and the RSDT's as 32 bits at
    // offset 16.
    const auto* xsdt = reinterpret_cast<const uint8_t*>(read64(rsdp + 24));
    const auto* rsdt = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(read32(rsdp + 16)));
    // A 36-byte header is followed by one pointer per table. Two tables make 52 bytes with the
    // XSDT's 8-byte entries and 44 with the RSDT's 4-byte ones.
    ASSERT_EQ(read32(xsdt + 4), 36u + 16);
    ASSERT_EQ(read32(rsdt + 4), 36u + 8);
    EXPECT_EQ(byteSum(xsdt, read32(xsdt + 4)), 0);
    EXPECT_EQ(byteSum(rsdt, read32(rsdt + 4)), 0);
    for (size_t i = 0; i < 2; ++i) {
        const auto* table = reinterpret_cast<const uint8_t*>(read64(xsdt + 36 + 8 * i));
        // Both roots must name the same table, which also requires it to lie below 4 GiB, or the
        // 32-bit entry could not equal the address.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(table), read32(rsdt + 36 + 4 * i));
        EXPECT_EQ(byteSum(table, read32(table + 4)), 0);
    }
    const uint8_t* version = acpi.table(1);
    EXPECT_EQ(std::memcmp(version, "UEFI", 4), 0);
    // Header, 16-byte identifier, 2-byte data offset and 38 bytes of payload, 92 in all. The
    // offset field follows the identifier at 36 + 16 = 52 and holds 54, where the payload begins.
    EXPECT_EQ(read32(version + 4), 36u + 18 + 38);
    EXPECT_EQ(std::memcmp(version + 36, &efisim::kVersionTableIdentifier, 16), 0);
    EXPECT_EQ(version[52], 54);

    void* found = nullptr;
    ASSERT_EQ(fw.bootServices()->LocateProtocol(&kEfiAcpiTableProtocolGuid, nullptr, &found), EFI_SUCCESS);
    auto* protocol = static_cast<efisim::AcpiTables::Protocol*>(found);
    std::vector<uint8_t> ssdt(40, 0);
    std::memcpy(ssdt.data(), "SSDT", 4);
    UINTN key = 0;
    // The table's length field starts at offset 4 in little-endian order, so for a length below
    // 256 setting this one byte is enough.
    ssdt[4] = 39;  // a length that is not the buffer's
    EXPECT_EQ(protocol->InstallAcpiTable(protocol, ssdt.data(), ssdt.size(), &key), EFI_INVALID_PARAMETER);
    ssdt[4] = 40;
    ASSERT_EQ(protocol->InstallAcpiTable(protocol, ssdt.data(), ssdt.size(), &key), EFI_SUCCESS);
    // The root is looked up again through the RSDP, since the pointer taken earlier need not be
    // the current table after a change.
    xsdt = reinterpret_cast<const uint8_t*>(read64(acpi.rsdp() + 24));
    EXPECT_EQ(read32(xsdt + 4), 36u + 24);
    EXPECT_EQ(std::memcmp(acpi.table(2), "SSDT", 4), 0);
    EXPECT_EQ(protocol->UninstallAcpiTable(protocol, key), EFI_SUCCESS);
    // The key is used up by the first removal.
    EXPECT_EQ(protocol->UninstallAcpiTable(protocol, key), EFI_NOT_FOUND);
    xsdt = reinterpret_cast<const uint8_t*>(read64(acpi.rsdp() + 24));
    EXPECT_EQ(read32(xsdt + 4), 36u + 16);
}

TEST(StandInPci, ConfigAccessStaysInsideTheSpaceAndAttributesFollowTheRules)
{
    efisim::UefiFirmware fw;
    efisim::PciFunction function(fw, 3, 14, 2, 0x1E5A, 0x4A0B);
    EFI_PCI_IO_PROTOCOL* io = function.protocol();

    struct Access {
        EFI_PCI_IO_PROTOCOL_WIDTH width;
        UINT32 offset;
        UINTN count;
        EFI_STATUS status;
    };
    // The last row asks for 2^61 items of 8 bytes. Their product is 2^64, which wraps to 0 in 64
    // bits, so a check on the multiplied size alone would let it through.
    const Access accesses[] = {
        {EfiPciIoWidthUint16, 0, 2, EFI_SUCCESS},
        {EfiPciIoWidthUint32, 252, 1, EFI_SUCCESS},
        {EfiPciIoWidthUint32, 253, 1, EFI_INVALID_PARAMETER},    // unaligned
        {EfiPciIoWidthUint32, 252, 2, EFI_INVALID_PARAMETER},    // runs past the end
        {EfiPciIoWidthUint8, 256, 1, EFI_INVALID_PARAMETER},     // starts past the end
        {EfiPciIoWidthUint64, 0, 1ull << 61, EFI_INVALID_PARAMETER},  // a count whose size wraps
    };
    for (const Access& a : accesses) {
        uint8_t buffer[16] = {};
        EXPECT_EQ(io->Pci.Read(io, a.width, a.offset, a.count, buffer), a.status) << a.offset << " " << a.count;
    }
    uint16_t ids[2] = {};
    io->Pci.Read(io, EfiPciIoWidthUint16, 0, 2, ids);
    EXPECT_EQ(ids[0], 0x1E5A);
    EXPECT_EQ(ids[1], 0x4A0B);

    // The segment starts at 9 so that the sum of 19 comes out only if the call really writes its
    // 0.
    UINTN segment = 9, bus = 0, device = 0, fn = 0;
    EXPECT_EQ(io->GetLocation(io, &segment, &bus, &device, &fn), EFI_SUCCESS);
    EXPECT_EQ(segment + bus + device + fn, 0u + 3 + 14 + 2);

    UINT64 value = 0;
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSupported, 0, &value), EFI_SUCCESS);
    // 0x200 is memory decoding and 0x400 is bus mastering. They correspond to bits 1 and 2 of the
    // command register at configuration offset 4, the 0x6 tested below.
    EXPECT_EQ(value & 0x600, 0x600u);
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, 0x600, nullptr), EFI_SUCCESS);
    EXPECT_EQ(function.config()[4] & 0x6, 0x6) << "the command register decodes memory and masters the bus";
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, 0x1, nullptr), EFI_UNSUPPORTED);
    // Set replaces the whole attribute state where Enable adds to it, so a value of 0 turns both
    // bits off again.
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSet, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(function.config()[4] & 0x6, 0);
    // One bit for each operation number, so only Get is made to fail.
    function.failingAttributeOperations = 1u << EfiPciIoAttributeOperationGet;
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &value), EFI_DEVICE_ERROR);
}

TEST(StandInServices, SeveralInterfacesGoOnAndComeOffTogetherOrNotAtAll)
{
    efisim::UefiFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.bootServices();
    using Install = EFI_STATUS(EFIAPI*)(EFI_HANDLE*, ...);
    using Uninstall = EFI_STATUS(EFIAPI*)(EFI_HANDLE, ...);
    // Both services take a variable list of GUID and interface pairs that ends with a null
    // pointer, so they are called through variadic types.
    auto install = reinterpret_cast<Install>(bs->InstallMultipleProtocolInterfaces);
    auto uninstall = reinterpret_cast<Uninstall>(bs->UninstallMultipleProtocolInterfaces);
    ASSERT_NE(install, nullptr);
    ASSERT_NE(uninstall, nullptr);
    // Only the addresses of these variables matter: they are three distinct interface pointers.
    int a = 0, b = 0, c = 0;

    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(install(&handle, &kEfiDevicePathProtocolGuid, &a, &kEfiComponentNameProtocolGuid, &b, nullptr),
              EFI_SUCCESS);
    ASSERT_NE(handle, nullptr);
    void* found = nullptr;
    EXPECT_EQ(bs->HandleProtocol(handle, &kEfiComponentNameProtocolGuid, &found), EFI_SUCCESS);

    // The second pair clashes with what the handle has: the first comes off again.
    EFI_HANDLE same = handle;
    EXPECT_EQ(install(&same, &kEfiDriverBindingProtocolGuid, &c, &kEfiDevicePathProtocolGuid, &c, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->HandleProtocol(handle, &kEfiDriverBindingProtocolGuid, &found), EFI_UNSUPPORTED);

    // One interface that is not there: nothing is taken off.
    EXPECT_EQ(uninstall(handle, &kEfiDevicePathProtocolGuid, &a, &kEfiComponentNameProtocolGuid, &c, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->HandleProtocol(handle, &kEfiDevicePathProtocolGuid, &found), EFI_SUCCESS);
    EXPECT_EQ(uninstall(handle, &kEfiDevicePathProtocolGuid, &a, &kEfiComponentNameProtocolGuid, &b, nullptr),
              EFI_SUCCESS);
    // A handle ceases to exist when its last protocol is removed.
    EXPECT_FALSE(fw.handleExists(handle));

    auto getTime = reinterpret_cast<efisim::EfiGetTime>(fw.systemTable()->RuntimeServices->GetTime);
    efisim::EfiTime time{};
    // The time is a required output, while the capabilities pointer may be null, as the next call
    // shows.
    EXPECT_EQ(getTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(getTime(&time, nullptr), EFI_SUCCESS);
    EXPECT_GE(time.Year, 2024);
}

}  // namespace
