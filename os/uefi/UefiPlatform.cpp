/*
 * Builds the platform objects that sit on top of a UefiFirmware: ACPI tables, PCI functions, the
 * PCI root bridge and the platform information. Each constructor fills a protocol structure with
 * static entry points, stores `this` as owner beside it and installs it on a handle. A call then
 * arrives at a static function, which checks its arguments, recovers the object through the owner
 * and works on its members. Since each object keeps a reference to the firmware and uses it again
 * in its destructor, the firmware must outlive them. ACPI tables are first collected as plain
 * bytes and reach the arena and the configuration table only through publish.
 */
#include "UefiPlatform.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

namespace efisim {

void setChecksum(uint8_t* bytes, size_t length, size_t checksumAt)
{
    // The old checksum byte must not count towards the sum, so a table can be summed again after
    // an edit. With the other bytes adding up to 0xF0 the result is 0x10; with a sum of 0 the
    // value 0x100 is cut to 0.
    bytes[checksumAt] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    bytes[checksumAt] = static_cast<uint8_t>(0x100 - sum);
}

namespace {

// Copied by memcpy because the target need not be aligned: the XSDT's 64-bit entries start at
// offset 36, which is not a multiple of 8.
void put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
void put64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); }

// Writes all 36 bytes of the common ACPI header except the signature's source, so identification
// fields a caller supplied with its own table are replaced by these. `length` covers header and
// body, and the body must already be in place because the checksum runs over the whole table.
void fillHeader(uint8_t* table, const char signature[4], uint32_t length)
{
    std::memcpy(table, signature, 4);
    put32(table + 4, length);
    table[8] = 1;
    std::memcpy(table + 10, "HBXVOL", 6);
    std::memcpy(table + 16, "STANDIN ", 8);
    put32(table + 24, 1);
    std::memcpy(table + 28, "HBXS", 4);
    put32(table + 32, 1);
    // Last, as the sum covers the fields written above; a later change to the table needs a new
    // checksum.
    setChecksum(table, length, 9);
}

}  // namespace

AcpiTables::AcpiTables(UefiFirmware& firmware) : firmware_(firmware)
{
    // Low memory, as the RSDT's entries and the root pointer's RSDT field
    // hold 32-bit addresses.
    void* arena = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (arena == MAP_FAILED) {
        throw std::runtime_error("no low memory for the ACPI tables");
    }
    arena_ = static_cast<uint8_t*>(arena);
    // The protocol carries a raw pointer to this object, and the firmware is given the address of
    // the member itself, so the object must stay where it is while installed. Copying is deleted
    // for that reason too.
    protocol_ = Protocol{sInstall, sUninstall, this};
    if (firmware_.installProtocol(&handle_, kEfiAcpiTableProtocolGuid, &protocol_) != EFI_SUCCESS) {
        throw std::runtime_error("ACPI table protocol not installed");
    }
}

// The firmware's references go first: unmapping the arena while the configuration table still
// pointed at the root pointer would leave it dangling.
AcpiTables::~AcpiTables()
{
    unpublishRoot();
    uninstallProtocol();
    munmap(arena_, kArenaSize);
}

void AcpiTables::uninstallProtocol()
{
    // The handle doubles as the installed flag. Clearing it makes a second call do nothing, which
    // matters because the destructor calls this again after a caller has done so.
    if (handle_ != nullptr) {
        firmware_.uninstallProtocol(handle_, kEfiAcpiTableProtocolGuid, &protocol_);
        handle_ = nullptr;
    }
}

void AcpiTables::unpublishRoot()
{
    if (rootPublished_) {
        // Installing a null table under a GUID is how UEFI removes that entry. The arena and its
        // pointers are left as they were, so a later publish can bring the root back.
        firmware_.bootServices()->InstallConfigurationTable(&kEfiAcpi20TableGuid, nullptr);
        rootPublished_ = false;
    }
}

void AcpiTables::addTable(const char signature[4], const std::vector<uint8_t>& body)
{
    // Only the signature is set in the 36 header bytes; publish fills in the rest on the arena
    // copy. The table stays invisible to readers of the configuration table until publish runs.
    std::vector<uint8_t> table(kHeaderSize, 0);
    std::memcpy(table.data(), signature, 4);
    table.insert(table.end(), body.begin(), body.end());
    tables_.push_back(std::move(table));
}

void AcpiTables::addVersionTable(const std::vector<uint8_t>& record)
{
    // The fixed part after the header is a 16-byte identifier and a 2-byte data offset. The offset
    // counts from the start of the table, not of the body: 36 + 18 = 54, which is where `record`
    // begins.
    std::vector<uint8_t> body(18, 0);
    std::memcpy(body.data(), &kVersionTableIdentifier, 16);
    const uint16_t dataOffset = kHeaderSize + 18;
    std::memcpy(body.data() + 16, &dataOffset, 2);
    body.insert(body.end(), record.begin(), record.end());
    addTable("UEFI", body);
}

// Hands out the next 16-byte aligned piece of the arena. After the 36-byte root pointer, `used_`
// is 36 and the next piece starts at (36 + 15) & ~15 = 48. Pieces are not freed one by one;
// publish resets `used_` and starts over.
uint8_t* AcpiTables::take(size_t bytes)
{
    const size_t at = (used_ + 15) & ~size_t{15};
    if (at + bytes > kArenaSize) {
        throw std::runtime_error("ACPI arena full");
    }
    used_ = at + bytes;
    return arena_ + at;
}

// Rebuilds the whole arena from `tables_`, so edits made directly to the published bytes are lost,
// and pointers obtained earlier from table, xsdt or rsdt may now lie in the middle of something
// else. The tables are placed before the XSDT and RSDT because those two need their final
// addresses.
void AcpiTables::publish()
{
    std::memset(arena_, 0, kArenaSize);
    used_ = 0;
    placed_.clear();
    // Taken first, so the root pointer sits at the start of the arena after every publish. Its 36
    // bytes are the revision 2 size.
    rsdp_ = take(36);
    for (const auto& source : tables_) {
        uint8_t* table = take(source.size());
        std::memcpy(table, source.data(), source.size());
        fillHeader(table, reinterpret_cast<const char*>(source.data()), static_cast<uint32_t>(source.size()));
        placed_.push_back(table);
    }
    // One entry per table, 8 bytes wide in the XSDT and 4 in the RSDT: two tables give 36 + 16 =
    // 52 and 36 + 8 = 44 bytes.
    const uint32_t xsdtLength = kHeaderSize + 8 * static_cast<uint32_t>(placed_.size());
    const uint32_t rsdtLength = kHeaderSize + 4 * static_cast<uint32_t>(placed_.size());
    xsdt_ = take(xsdtLength);
    rsdt_ = take(rsdtLength);
    for (size_t i = 0; i < placed_.size(); ++i) {
        const auto address = reinterpret_cast<uintptr_t>(placed_[i]);
        put64(xsdt_ + kHeaderSize + 8 * i, address);
        // The cast loses nothing, because the arena was mapped with MAP_32BIT.
        put32(rsdt_ + kHeaderSize + 4 * i, static_cast<uint32_t>(address));
    }
    // After the entries, since the header's checksum includes them.
    fillHeader(xsdt_, "XSDT", xsdtLength);
    fillHeader(rsdt_, "RSDT", rsdtLength);

    std::memcpy(rsdp_, "RSD PTR ", 8);
    std::memcpy(rsdp_ + 9, "HBXVOL", 6);
    rsdp_[15] = 2;
    put32(rsdp_ + 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rsdt_)));
    put32(rsdp_ + 20, 36);
    put64(rsdp_ + 24, reinterpret_cast<uintptr_t>(xsdt_));
    // Two checksums in a fixed order. The first makes the leading 20 bytes sum to zero, the part
    // an ACPI 1.0 reader checks. The second covers all 36 bytes, including the first checksum at
    // offset 8, so computing it earlier would leave it wrong.
    setChecksum(rsdp_, 20, 8);
    setChecksum(rsdp_, 36, 32);

    // With the same GUID already installed, this replaces the entry's pointer, so publishing
    // repeatedly does not add further entries.
    firmware_.bootServices()->InstallConfigurationTable(&kEfiAcpi20TableGuid, rsdp_);
    rootPublished_ = true;
}

// Takes a complete table, header included, and keeps a copy, so the caller may release its buffer
// on return. The length field inside the header must equal `size`; a 40-byte buffer whose header
// says 44 is refused and nothing is stored.
EFI_STATUS EFIAPI AcpiTables::sInstall(Protocol* This, const VOID* buffer, UINTN size, UINTN* key)
{
    if (This == nullptr || buffer == nullptr || key == nullptr || size < kHeaderSize) {
        return EFI_INVALID_PARAMETER;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t length = 0;
    std::memcpy(&length, bytes + 4, 4);
    if (length != size) {
        return EFI_INVALID_PARAMETER;
    }
    AcpiTables& self = *This->owner;
    // The key is the slot number plus one, so the first table gets key 1 and 0 never stands for a
    // table.
    self.tables_.emplace_back(bytes, bytes + size);
    *key = self.tables_.size();
    // Before the first publish the table just waits in the list. Afterwards the arena is laid out
    // anew so that the XSDT and RSDT name it.
    if (self.rootPublished_) {
        self.publish();
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTables::sUninstall(Protocol* This, UINTN key)
{
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    AcpiTables& self = *This->owner;
    // Zero is tested first because `key - 1` would wrap. An emptied slot counts as not found, so
    // uninstalling the same key twice fails the second time.
    if (key == 0 || key > self.tables_.size() || self.tables_[key - 1].empty()) {
        return EFI_NOT_FOUND;
    }
    // Keys stay valid for the others: the slot is emptied, not removed.
    self.tables_[key - 1].clear();
    std::vector<std::vector<uint8_t>> kept;
    if (self.rootPublished_) {
        // For this layout `tables_` holds only the non-empty tables, and the full list with its
        // empty slots is swapped back afterwards so keys still match. With keys 1, 2 and 3 and key
        // 2 removed, two tables are published, and key 3 still names the third slot while its
        // table is now index 1 for table().
        kept.swap(self.tables_);
        for (auto& table : kept) {
            if (!table.empty()) {
                self.tables_.push_back(table);
            }
        }
        self.publish();
        self.tables_.swap(kept);
    }
    return EFI_SUCCESS;
}

// ---- PCI ----------------------------------------------------------------------

PciFunction::PciFunction(UefiFirmware& firmware, uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId,
                         uint16_t deviceId)
    : firmware_(firmware), bus_(bus), device_(device), function_(function)
{
    // Vendor ID at offset 0 and device ID at offset 2, as in every PCI configuration header; the
    // other bytes start as zero. `configSize` keeps its default of 256 here.
    std::memcpy(config_.data(), &vendorId, 2);
    std::memcpy(config_.data() + 2, &deviceId, 2);
    install();
}

// The backend is held by pointer and not owned, so it must outlive this object's use. `config_` is
// bypassed entirely from here on.
PciFunction::PciFunction(UefiFirmware& firmware, uint8_t bus, uint8_t device, uint8_t function,
                         PciConfigBackend& backend, uint32_t size)
    : configSize(size), firmware_(firmware), bus_(bus), device_(device), function_(function), backend_(&backend)
{
    install();
}

// Shared by both constructors. The firmware and its callers see only `protocol_.io`, which is the
// first member of Instance; `of` relies on that position when it casts the interface pointer back
// to reach `owner`.
void PciFunction::install()
{
    protocol_.owner = this;
    protocol_.io.Pci.Read = sRead;
    protocol_.io.Pci.Write = sWrite;
    protocol_.io.Mem.Read = sMemRead;
    protocol_.io.Mem.Write = sMemWrite;
    protocol_.io.GetLocation = sGetLocation;
    protocol_.io.Attributes = sAttributes;
    if (firmware_.installProtocol(&handle_, kEfiPciIoProtocolGuid, &protocol_.io) != EFI_SUCCESS) {
        throw std::runtime_error("PCI I/O not installed");
    }
}

PciFunction::~PciFunction()
{
    // The handle may already have disappeared from the firmware by now, so it is looked up before
    // being used.
    if (firmware_.handleExists(handle_)) {
        firmware_.uninstallProtocol(handle_, kEfiPciIoProtocolGuid, &protocol_.io);
    }
}

namespace {

// The bytes a config access of `count` units covers; false when it leaves the
// function's space or is not naturally aligned.
bool configRange(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID* buffer, uint32_t space,
                 size_t* bytes)
{
    // Widths above Uint64 are the FIFO and fill variants, which these accesses do not offer.
    if (buffer == nullptr || width > EfiPciIoWidthUint64) {
        return false;
    }
    const size_t unit = size_t{1} << width;
    // Testing `count > space` first keeps `count * unit` from overflowing. With 256 bytes of space
    // and offset 0xF8, two 32-bit units need 8 bytes and fit the 8 that remain; three need 12 and
    // are refused. A count of zero passes as zero bytes.
    if (count > space || offset % unit != 0 || offset >= space || count * unit > space - offset) {
        return false;
    }
    *bytes = count * unit;
    return true;
}

}  // namespace

// Single point through which configuration reads pass, whether from the protocol, the BAR walk or
// the command register update. Range and alignment are the caller's duty. With the function's own
// bytes, a 1 or 2 byte value comes back zero-extended.
uint32_t PciFunction::readUnit(uint32_t offset, unsigned bytes)
{
    if (backend_ != nullptr) {
        return backend_->configRead(offset, bytes);
    }
    uint32_t value = 0;
    std::memcpy(&value, config_.data() + offset, bytes);
    return value;
}

void PciFunction::writeUnit(uint32_t offset, unsigned bytes, uint32_t value)
{
    if (backend_ != nullptr) {
        backend_->configWrite(offset, bytes, value);
        return;
    }
    std::memcpy(config_.data() + offset, &value, bytes);
}

EFI_STATUS EFIAPI PciFunction::sRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                     UINTN count, VOID* buffer)
{
    size_t bytes = 0;
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    PciFunction& self = of(This);
    if (!configRange(width, offset, count, buffer, self.configSize, &bytes)) {
        return EFI_INVALID_PARAMETER;
    }
    // A 64-bit unit is two dword accesses, as configuration cycles are.
    const unsigned unit = width == EfiPciIoWidthUint64 ? 4 : 1u << width;
    auto* out = static_cast<uint8_t*>(buffer);
    // Each unit is its own access, in ascending order, so a backend sees the same sequence a
    // driver's separate reads would give. One 64-bit unit at 0x10 becomes 4-byte reads at 0x10 and
    // 0x14, low half first.
    for (size_t done = 0; done < bytes; done += unit) {
        const uint32_t value = self.readUnit(static_cast<uint32_t>(offset + done), unit);
        std::memcpy(out + done, &value, unit);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciFunction::sWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                      UINTN count, VOID* buffer)
{
    size_t bytes = 0;
    if (This == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    PciFunction& self = of(This);
    if (!configRange(width, offset, count, buffer, self.configSize, &bytes)) {
        return EFI_INVALID_PARAMETER;
    }
    const unsigned unit = width == EfiPciIoWidthUint64 ? 4 : 1u << width;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (size_t done = 0; done < bytes; done += unit) {
        // Cleared for each unit, so the upper bytes of a narrow write are zero rather than left
        // from elsewhere.
        uint32_t value = 0;
        std::memcpy(&value, in + done, unit);
        self.writeUnit(static_cast<uint32_t>(offset + done), unit, value);
    }
    return EFI_SUCCESS;
}

bool PciFunction::memoryAddress(UINT8 bar, UINT64 offset, uint64_t* address)
{
    if (bar == EFI_PCI_IO_PASS_THROUGH_BAR) {
        *address = offset;
        return true;
    }
    if (bar > 5) {
        return false;
    }
    // Walk the BAR registers: a 64-bit memory BAR takes two.
    unsigned index = 0;
    // `index` counts BARs, not registers. If the BAR at 0x10 is 64-bit, `reg` also skips 0x14 and
    // BAR 1 is read from 0x18.
    for (uint32_t reg = 0x10; reg < 0x28; reg += 4, ++index) {
        const uint32_t low = readUnit(reg, 4);
        // Bit 0 clear means memory, and type 2 in bits 1 and 2 means 64-bit. A register value of
        // 0xFE000004 therefore is a 64-bit BAR whose low base is 0xFE000000 once the four flag
        // bits are masked off.
        const bool is64 = (low & 0x1) == 0 && ((low >> 1) & 0x3) == 0x2;
        if (index == bar) {
            if ((low & 0x1) != 0 || (is64 && reg + 4 >= 0x28)) {
                return false;  // an I/O BAR, or a 64-bit one cut off at the end
            }
            const uint64_t base = (low & ~uint64_t{0xF}) | (is64 ? uint64_t{readUnit(reg + 4, 4)} << 32 : 0);
            *address = base + offset;
            // A base of zero is treated as a BAR without an address, which memoryAccess turns into
            // EFI_UNSUPPORTED.
            return base != 0;
        }
        if (is64) {
            reg += 4;
        }
    }
    return false;
}

EFI_STATUS PciFunction::memoryAccess(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar,
                                      UINT64 offset, UINTN count, VOID* buffer, uint64_t* address)
{
    // The limit of 2^20 units bounds a transfer to 8 MiB at the widest setting. Bad arguments are
    // reported before the BAR is looked at, so they take precedence over EFI_UNSUPPORTED.
    if (This == nullptr || buffer == nullptr || width > EfiPciIoWidthUint64 || count > (1u << 20)) {
        return EFI_INVALID_PARAMETER;
    }
    return of(This).memoryAddress(bar, offset, address) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PciFunction::sMemRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar,
                                        UINT64 offset, UINTN count, VOID* buffer)
{
    uint64_t address = 0;
    const EFI_STATUS checked = memoryAccess(This, width, bar, offset, count, buffer, &address);
    if (checked != EFI_SUCCESS) {
        return checked;
    }
    PciFunction& self = of(This);
    const unsigned unit = 1u << width;
    auto* out = static_cast<uint8_t*>(buffer);
    // Unlike configuration space, a 64-bit unit goes out as one 8-byte access. The BAR was
    // resolved once before the loop, so the whole transfer uses one base address.
    for (UINTN i = 0; i < count; ++i) {
        uint64_t value = 0;
        self.firmware_.mmioRead(address + i * unit, unit, &value);
        std::memcpy(out + i * unit, &value, unit);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciFunction::sMemWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar,
                                         UINT64 offset, UINTN count, VOID* buffer)
{
    uint64_t address = 0;
    const EFI_STATUS checked = memoryAccess(This, width, bar, offset, count, buffer, &address);
    if (checked != EFI_SUCCESS) {
        return checked;
    }
    PciFunction& self = of(This);
    const unsigned unit = 1u << width;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (UINTN i = 0; i < count; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, in + i * unit, unit);
        self.firmware_.mmioWrite(address + i * unit, unit, value);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciFunction::sGetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* segment, UINTN* bus, UINTN* device,
                                            UINTN* function)
{
    if (This == nullptr || segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    PciFunction& self = of(This);
    *segment = 0;
    *bus = self.bus_;
    *device = self.device_;
    *function = self.function_;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciFunction::sAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op,
                                           UINT64 attributes, UINT64* result)
{
    if (This == nullptr || op > EfiPciIoAttributeOperationSupported) {
        return EFI_INVALID_PARAMETER;
    }
    PciFunction& self = of(This);
    // Injected failures come before the result pointer and attribute checks and leave the state
    // untouched. The mask is indexed by the operation's value: 0x4 makes Enable, operation 2,
    // fail.
    if ((self.failingAttributeOperations & (1u << op)) != 0) {
        return EFI_DEVICE_ERROR;
    }
    switch (op) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
        if (result == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *result = op == EfiPciIoAttributeOperationGet ? self.attributes_ : self.supportedAttributes;
        return EFI_SUCCESS;
    default:
        break;
    }
    // A single unsupported bit refuses the whole request; the supported ones in it are not
    // applied.
    if ((attributes & ~self.supportedAttributes) != 0) {
        return EFI_UNSUPPORTED;
    }
    if (op == EfiPciIoAttributeOperationSet) {
        self.attributes_ = attributes;
    } else if (op == EfiPciIoAttributeOperationEnable) {
        self.attributes_ |= attributes;
    } else {
        self.attributes_ &= ~attributes;
    }
    // The command register follows memory and bus-master decoding.
    uint16_t command = static_cast<uint16_t>(self.readUnit(4, 2));
    // Both bits are rebuilt from `attributes_` and the others kept: command 0x0007 with only the
    // memory attribute on becomes 0x0003. A value written straight to these two bits through
    // configuration space lasts only until the next Set, Enable or Disable.
    command = static_cast<uint16_t>((command & ~0x6u) | ((self.attributes_ & EFI_PCI_IO_ATTRIBUTE_MEMORY) ? 0x2 : 0) |
                                    ((self.attributes_ & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) ? 0x4 : 0));
    self.writeUnit(4, 2, command);
    return EFI_SUCCESS;
}

// ---- PCI root bridge ------------------------------------------------------------------

PciRootBridge::PciRootBridge(UefiFirmware& firmware, Route route) : firmware_(firmware), route_(std::move(route))
{
    protocol_.owner = this;
    protocol_.io.Pci.Read = sPciRead;
    protocol_.io.Pci.Write = sPciWrite;
    protocol_.io.Mem.Read = sMemRead;
    protocol_.io.Mem.Write = sMemWrite;
    protocol_.io.SegmentNumber = 0;
    if (firmware_.installProtocol(&handle_, kEfiPciRootBridgeIoProtocolGuid, &protocol_.io) != EFI_SUCCESS) {
        throw std::runtime_error("PCI root bridge I/O not installed");
    }
    // Filled in after installation because the handle does not exist before it.
    protocol_.io.ParentHandle = handle_;
}

PciRootBridge::~PciRootBridge()
{
    if (firmware_.handleExists(handle_)) {
        firmware_.uninstallProtocol(handle_, kEfiPciRootBridgeIoProtocolGuid, &protocol_.io);
    }
}

// The address packs register, function, device and bus into bytes 0 to 3, with an extended
// register in the upper 32 bits that replaces the low one when non-zero. 0x00000100021F0300 is bus
// 2, device 31, function 3, register 0x100.
EFI_STATUS PciRootBridge::config(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count, VOID* buffer,
                                 bool write)
{
    if (buffer == nullptr || width > EfiPciIoWidthUint64) {
        return EFI_INVALID_PARAMETER;
    }
    const uint32_t extended = static_cast<uint32_t>(address >> 32);
    const uint32_t reg = extended != 0 ? extended : static_cast<uint32_t>(address & 0xFF);
    const auto function = static_cast<uint8_t>(address >> 8);
    const auto device = static_cast<uint8_t>(address >> 16);
    const auto bus = static_cast<uint8_t>(address >> 24);
    const size_t unit = size_t{1} << width;
    // The count is bounded before it is multiplied, so the product cannot overflow. The limit is
    // 4096 bytes for every function, even where the target's own space is smaller.
    if (device > 31 || function > 7 || count > 4096 || reg % unit != 0 || reg >= 4096 ||
        count * unit > 4096 - reg) {
        return EFI_INVALID_PARAMETER;
    }
    // Looked up once per call. An empty Route and a null result are treated alike, and the call
    // still succeeds.
    PciConfigBackend* target = route_ ? route_(bus, device, function) : nullptr;
    const unsigned step = width == EfiPciIoWidthUint64 ? 4 : static_cast<unsigned>(unit);
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t done = 0; done < count * unit; done += step) {
        const auto offset = static_cast<uint32_t>(reg + done);
        if (write) {
            uint32_t value = 0;
            std::memcpy(&value, bytes + done, step);
            if (target != nullptr) {
                target->configWrite(offset, step, value);
            }
        } else {
            // All ones is what a PCI read yields when nothing answers, and is how software
            // recognises an absent function.
            const uint32_t value = target != nullptr ? target->configRead(offset, step) : 0xFFFFFFFFu;
            std::memcpy(bytes + done, &value, step);
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciRootBridge::sPciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                          UINT64 address, UINTN count, VOID* buffer)
{
    // The null test has to come before `of`, which dereferences the pointer.
    return This == nullptr ? EFI_INVALID_PARAMETER : of(This).config(width, address, count, buffer, false);
}

EFI_STATUS EFIAPI PciRootBridge::sPciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                           UINT64 address, UINTN count, VOID* buffer)
{
    return This == nullptr ? EFI_INVALID_PARAMETER : of(This).config(width, address, count, buffer, true);
}

EFI_STATUS EFIAPI PciRootBridge::sMemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                          UINT64 address, UINTN count, VOID* buffer)
{
    if (This == nullptr || buffer == nullptr || width > EfiPciIoWidthUint64 || count > (1u << 20)) {
        return EFI_INVALID_PARAMETER;
    }
    const unsigned unit = 1u << width;
    auto* out = static_cast<uint8_t*>(buffer);
    // The address is absolute here, with no BAR involved; each unit is one access of its full
    // width, 64-bit ones included.
    for (UINTN i = 0; i < count; ++i) {
        uint64_t value = 0;
        of(This).firmware_.mmioRead(address + i * unit, unit, &value);
        std::memcpy(out + i * unit, &value, unit);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciRootBridge::sMemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                           UINT64 address, UINTN count, VOID* buffer)
{
    if (This == nullptr || buffer == nullptr || width > EfiPciIoWidthUint64 || count > (1u << 20)) {
        return EFI_INVALID_PARAMETER;
    }
    const unsigned unit = 1u << width;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (UINTN i = 0; i < count; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, in + i * unit, unit);
        of(This).firmware_.mmioWrite(address + i * unit, unit, value);
    }
    return EFI_SUCCESS;
}

// ---- Platform information ---------------------------------------------------------

PlatformInfo::PlatformInfo(UefiFirmware& firmware, std::string name, uint16_t deviceId)
    : firmware_(firmware), name_(std::move(name))
{
    protocol_.owner = this;
    protocol_.info.GetName = sGetName;
    protocol_.info.DeviceId = deviceId;
    if (firmware_.installProtocol(&handle_, kPlatformInfoProtocolGuid, &protocol_.info) != EFI_SUCCESS) {
        throw std::runtime_error("platform information not installed");
    }
}

PlatformInfo::~PlatformInfo()
{
    if (firmware_.handleExists(handle_)) {
        firmware_.uninstallProtocol(handle_, kPlatformInfoProtocolGuid, &protocol_.info);
    }
}

const CHAR8* EFIAPI PlatformInfo::sGetName(PLATFORM_INFO_PROTOCOL* This)
{
    // The string belongs to this object, so the caller must not free it or use it after the object
    // is gone.
    return reinterpret_cast<Instance*>(This)->owner->name_.c_str();
}

}  // namespace efisim
