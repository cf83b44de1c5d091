/*
 * Builds the simulated machine that the HbxJoxInfo tests run against: a configuration window
 * answered from memory, an NVMe drive that replies to admin commands, a sparse RAM disk, and a
 * Platform that installs them with tables, variables and driver protocols. Tests change the
 * Platform's parts after construction and then call run(), which starts the real entry point on
 * that firmware. The name callbacks carry no context, so they reach the Platform through a
 * file-wide pointer that its constructor sets and its destructor clears; one Platform should
 * therefore be alive at a time.
 */
#include "InfoPlatform.h"

#include <cstring>

#include "uefi/info/Info.h"

namespace infotest {

namespace {

void put16(std::vector<uint8_t>& r, size_t at, uint16_t v) { std::memcpy(r.data() + at, &v, 2); }
void put32(std::vector<uint8_t>& r, size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); }

// Answers only to "eng", whereas controllerName below answers only to "en-US".
EFI_STATUS EFIAPI driverName(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8* language, CHAR16** name)
{
    static CHAR16 text[] = u"Tavix JOX RAID Driver";
    if (language == nullptr || std::strcmp(language, "eng") != 0) {
        return EFI_UNSUPPORTED;
    }
    *name = text;
    return EFI_SUCCESS;
}

// Set by the latest Platform constructed and cleared when any Platform is destroyed.
Platform* g_platform = nullptr;

// Names a child only if it is a simulated block device, its parent is the given controller, and
// deviceNames has an entry for it. Dropping the entry is how a test makes a device nameless. The
// returned pointer aims into the map's own string, so it lasts only while that entry is left
// unchanged.
EFI_STATUS EFIAPI controllerName(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE controller, EFI_HANDLE child,
                                 const CHAR8* language, CHAR16** name)
{
    if (language == nullptr || std::strcmp(language, "en-US") != 0 || name == nullptr || g_platform == nullptr) {
        return EFI_UNSUPPORTED;
    }
    auto it = g_platform->deviceNames.find(child);
    const efisim::BlockDevice* device = efisim::BlockDevice::onHandle(child);
    if (device == nullptr || device->parent() != controller || it == g_platform->deviceNames.end()) {
        return EFI_UNSUPPORTED;
    }
    *name = const_cast<CHAR16*>(it->second.c_str());
    return EFI_SUCCESS;
}

}  // namespace

// ---- ConfigWindow ------------------------------------------------------------------------

ConfigWindow::ConfigWindow(efisim::UefiFirmware& firmware, uint64_t base, unsigned sizeShift)
    : firmware_(firmware), base_(base)
{
    efisim::UefiFirmware::MmioRange range;
    range.base = base;
    range.size = uint64_t{1} << sizeShift;
    // The callback captures this, so the object must stay at its address until close() removes the
    // range.
    range.read = [this](uint64_t offset, unsigned bytes) -> uint64_t {
        // Counted before the lookup, so reads of absent functions count too; tests use this to
        // bound a scan.
        ++reads;
        auto it = functions_.find(offset & ~uint64_t{0xFFF});
        if (it == functions_.end()) {
            // An absent function reads as all ones in the width asked for: 2 bytes give 0xFFFF.
            // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
            return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
        }
        // Starts at zero so that a narrow read leaves the upper bytes clear.
        uint64_t value = 0;
        std::memcpy(&value, it->second.data() + (offset & 0xFFF), bytes);
        return value;
    };
    key_ = firmware_.addMmioRange(std::move(range));
}

ConfigWindow::~ConfigWindow() { close(); }

// May be called early and again from the destructor; open_ keeps the range from being removed
// twice.
void ConfigWindow::close()
{
    if (open_) {
        firmware_.removeMmioRange(key_);
        open_ = false;
    }
}

std::array<uint8_t, 4096>& ConfigWindow::at(unsigned bus, unsigned device, unsigned function)
{
    // Each function owns 4096 bytes, eight functions to a device and 32 devices to a bus: 0/1/0
    // lies at 0x8000 and 1/0/0 at 0x100000. The first call creates the function zero-filled, so
    // merely asking for it turns its reads from all ones into zeros.
    return functions_[((uint64_t{bus} * 32 + device) * 8 + function) * 4096];
}

// ---- NvmeDrive ---------------------------------------------------------------------------

NvmeDrive::NvmeDrive()
{
    const uint16_t vendor = 0x144D;
    std::memcpy(identify.data(), &vendor, 2);
    std::memcpy(identify.data() + 2, &vendor, 2);
    setText(4, 20, "  S6P7NS0T412345");
    setText(24, 40, "HBX NVMe 970 1TB");
    setText(64, 8, "2B2QEXM7");
    setHmb(0x2000, 0x800);
}

// Pads with spaces and cuts text at the field's width. No terminator is written, so a 20-character
// serial runs straight into the model field.
void NvmeDrive::setText(size_t at, size_t width, const std::string& text)
{
    std::memset(identify.data() + at, ' ', width);
    std::memcpy(identify.data() + at, text.data(), std::min(width, text.size()));
}

void NvmeDrive::setHmb(uint32_t preferred, uint32_t minimum)
{
    std::memcpy(identify.data() + 272, &preferred, 4);
    std::memcpy(identify.data() + 276, &minimum, 4);
}

// Returning false stands for a command that never completes, while an unsupported command still
// returns true and carries its error in the completion.
bool NvmeDrive::execute(bool admin, uint32_t, const EFI_NVM_EXPRESS_COMMAND& command, void* data, uint32_t length,
                        uint64_t, EFI_NVM_EXPRESS_COMPLETION* completion)
{
    const uint8_t opcode = static_cast<uint8_t>(command.Cdw0);
    opcodes.push_back(opcode);
    // Zero means no failure. With failAfter at 2 the first command succeeds and the second fails;
    // the counter is then 0, so later commands succeed again. The failing opcode has already been
    // recorded.
    if (failAfter != 0 && --failAfter == 0) {
        return false;
    }
    *completion = EFI_NVM_EXPRESS_COMPLETION{};
    auto* out = static_cast<uint8_t*>(data);
    if (admin && opcode == 0x06 && (command.Cdw10 & 0xFF) == 1 && length >= 4096) {
        std::memcpy(out, identify.data(), 4096);
    } else if (admin && opcode == 0x0A && (command.Cdw10 & 0xFF) == 0x0D && length >= 16) {
        std::memset(out, 0, length);
        std::memcpy(out, hmbAttributes.data(), 16);
        completion->DW0 = hmbDword0;
    } else {
        completion->DW3 = 0x1u << 17;  // generic status, Invalid Command Opcode
    }
    return true;
}

// ---- RamMedium ---------------------------------------------------------------------------

bool RamMedium::read(uint64_t lba, uint64_t count, uint8_t* out)
{
    for (uint64_t i = 0; i < count; ++i) {
        auto it = written_.find(lba + i);
        // Blocks never written read as zeros, so a medium of 0x40000 blocks takes memory only for
        // those written.
        if (it == written_.end()) {
            std::memset(out + i * blockSize_, 0, blockSize_);
        } else {
            std::memcpy(out + i * blockSize_, it->second.data(), blockSize_);
        }
    }
    return true;
}

bool RamMedium::write(uint64_t lba, uint64_t count, const uint8_t* in)
{
    for (uint64_t i = 0; i < count; ++i) {
        written_[lba + i].assign(in + i * blockSize_, in + (i + 1) * blockSize_);
    }
    return true;
}

std::vector<uint8_t> versionRecord(uint8_t major, uint8_t minor, uint16_t levels, uint16_t strips,
                                   uint32_t attributes, uint16_t capabilities, uint32_t features)
{
    std::vector<uint8_t> r(38, 0);
    std::memcpy(r.data(), "$VER", 4);
    r[4] = major;
    r[5] = minor;
    put16(r, 6, 19);
    put16(r, 8, 5);
    put16(r, 10, 1);
    put16(r, 12, 1144);
    r[14] = 38;
    put16(r, 16, levels);
    put16(r, 18, strips);
    put16(r, 20, 8);
    put16(r, 22, 32);
    r[24] = 2;
    r[25] = 4;
    put32(r, 26, attributes);
    put16(r, 30, capabilities);
    r[32] = 1;
    put32(r, 34, features);
    // Must come last: the checksum at byte 15 covers all 38 bytes, so any later change would
    // invalidate it.
    efisim::setChecksum(r.data(), r.size(), 15);
    return r;
}

Platform::Platform() : model(std::make_unique<DriverModel>())
{
    acpi.addTable("FACP", std::vector<uint8_t>(80, 0));
    record = versionRecord(3, 0);
    acpi.addVersionTable(record);
    acpi.publish();

    setVariable(u"TavixHbxFeatures", uefi::info::kFeatureVariableGuid, {0, 0, 0, 0, 0x3F, 0x02, 0, 0});
    setVariable(u"HbxJoxD", uefi::info::kJoxVariableGuid, {0x13, 0x02, 0, 0x80});
    setVariable(u"HbxJoxV", uefi::info::kJoxVariableGuid, record);
    // A 4-byte head, then two 25-byte entries, each a 4-byte port id and a 21-byte serial field.
    // The second entry starts at 29 and its serial at 33; the zero fill terminates both serials.
    std::vector<uint8_t> nonJox(4 + 2 * 25, 0);
    nonJox[0] = 1;
    const char* serials[] = {"S4EWNX0R123456", "PHKS7351002Z512A"};
    const uint32_t ports[] = {0x7A38, 0x7A3A};
    for (size_t i = 0; i < 2; ++i) {
        std::memcpy(nonJox.data() + 4 + 25 * i, &ports[i], 4);
        std::memcpy(nonJox.data() + 8 + 25 * i, serials[i], std::strlen(serials[i]));
    }
    setVariable(u"TavixNonJoxNvmeInfo", uefi::info::kNonJoxNvmeVariableGuid, nonJox);

    controller.config()[0x0B] = 0x01;
    EFI_HANDLE handle = controller.handle();
    fw.installProtocol(&handle, kEfiAtaPassThruProtocolGuid, &ataPassThru);
    nvme = std::make_unique<efisim::NvmePassThru>(fw, handle, drive);
    // The window's BAR (64-bit memory) and its size.
    const uint64_t windowBar = window.base() | 0x4;
    std::memcpy(controller.config().data() + 0x10, &windowBar, 8);
    // The size is given as a power of two: 28 means 256 MiB, room for 256 buses of 256 functions
    // at 4096 bytes each.
    controller.config()[0x4C] = 28;

    // The instance has to exist before handleOf(0) can give the handle that the driver protocols
    // below are installed on.
    instance = &driver.addInstance("JOX");
    driverHandle = driver.handleOf(0);
    model->binding.Version = 0x19051144;
    model->name2.GetDriverName = driverName;
    model->name2.GetControllerName = controllerName;
    model->name2.SupportedLanguages = "eng";
    fw.installProtocol(&driverHandle, kEfiDriverBindingProtocolGuid, &model->binding);
    fw.installProtocol(&driverHandle, kEfiComponentNameProtocolGuid, &model->name);
    fw.installProtocol(&driverHandle, kEfiComponentName2ProtocolGuid, &model->name2);
    fw.installProtocol(&driverHandle, kEfiDriverSupportedEfiVersionProtocolGuid, &model->supportedVersion);
    fw.installProtocol(&driverHandle, kEfiDevicePathProtocolGuid, &model->devicePath);
    fw.installProtocol(&driverHandle, kEfiHiiConfigAccessProtocolGuid, &model->configAccess);

    pch = std::make_unique<efisim::PlatformInfo>(fw, "PCH Host Bridge", 0x1234);
    lpc = std::make_unique<efisim::PlatformInfo>(fw, "Tavix SOC LPC", 0x7A06);

    // One volume the firmware driver exports, on SATA port 2 behind the
    // controller.
    volume = std::make_unique<efisim::BlockDevice>(fw, controller.handle(), driverHandle,
                                                   efisim::DevicePath::pciRoot().pci(14, 0).sata(2), volumeMedium,
                                                   "Volume0");
    deviceNames[volume->handle()] = u"Volume0";
    g_platform = this;
}

Platform::~Platform()
{
    // Cleared first, so a name request during teardown gets EFI_UNSUPPORTED instead of reaching
    // into a dying Platform.
    g_platform = nullptr;
    volume.reset();
}

EFI_STATUS Platform::run(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"HbxJoxInfo.efi"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fw.runImage(uefi::info::infoEntry, argv);
}

void Platform::setVariable(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data)
{
    fw.setVariable(name, guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
}

void Platform::removeVariable(const std::u16string& name, const EFI_GUID& guid)
{
    // A SetVariable call with no attributes and no data deletes the variable.
    fw.systemTable()->RuntimeServices->SetVariable(reinterpret_cast<const CHAR16*>(name.c_str()), &guid, 0, 0,
                                                   nullptr);
}

// Overwrites the record in place without resizing the table. Passing false for alsoVariable leaves
// the old record in HbxJoxV, so the two sources can differ.
void Platform::setVersionRecord(const std::vector<uint8_t>& newRecord, bool alsoVariable)
{
    // Table 1 is the version table because the constructor adds FACP first.
    uint8_t* data = acpi.table(1) + uefi::info::kVersionRecordOffset;
    std::memcpy(data, newRecord.data(), newRecord.size());
    // The sum covers the 36-byte ACPI header, 18 further bytes and the record, 92 bytes for a
    // 38-byte record; byte 9 is the header's checksum field.
    efisim::setChecksum(acpi.table(1), 36 + 18 + newRecord.size(), 9);
    if (alsoVariable) {
        setVariable(u"HbxJoxV", uefi::info::kJoxVariableGuid, newRecord);
    }
}

}  // namespace infotest
