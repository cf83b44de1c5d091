#include "InfoPlatform.h"

#include <cstring>

#include "uefi/info/Info.h"

namespace infotest {

namespace {

void put16(std::vector<uint8_t>& r, size_t at, uint16_t v) { std::memcpy(r.data() + at, &v, 2); }
void put32(std::vector<uint8_t>& r, size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); }

EFI_STATUS EFIAPI driverName(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8* language, CHAR16** name)
{
    static CHAR16 text[] = u"Tavix JOX RAID Driver";
    if (language == nullptr || std::strcmp(language, "eng") != 0) {
        return EFI_UNSUPPORTED;
    }
    *name = text;
    return EFI_SUCCESS;
}

}  // namespace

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
    fw.installProtocol(&handle, kEfiNvmExpressPassThruProtocolGuid, &nvmePassThru);

    instance = &driver.addInstance("JOX");
    driverHandle = driver.handleOf(0);
    model->binding.Version = 0x19051144;
    model->name2.GetDriverName = driverName;
    model->name2.SupportedLanguages = "eng";
    fw.installProtocol(&driverHandle, kEfiDriverBindingProtocolGuid, &model->binding);
    fw.installProtocol(&driverHandle, kEfiComponentNameProtocolGuid, &model->name);
    fw.installProtocol(&driverHandle, kEfiComponentName2ProtocolGuid, &model->name2);
    fw.installProtocol(&driverHandle, kEfiDriverSupportedEfiVersionProtocolGuid, &model->supportedVersion);
    fw.installProtocol(&driverHandle, kEfiDevicePathProtocolGuid, &model->devicePath);
    fw.installProtocol(&driverHandle, kEfiHiiConfigAccessProtocolGuid, &model->configAccess);

    pch = std::make_unique<efisim::PlatformInfo>(fw, "PCH Host Bridge", 0x1234);
    lpc = std::make_unique<efisim::PlatformInfo>(fw, "Tavix SOC LPC", 0x7A06);
}

Platform::~Platform() = default;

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
    fw.systemTable()->RuntimeServices->SetVariable(reinterpret_cast<const CHAR16*>(name.c_str()), &guid, 0, 0,
                                                   nullptr);
}

void Platform::setVersionRecord(const std::vector<uint8_t>& newRecord, bool alsoVariable)
{
    uint8_t* data = acpi.table(1) + uefi::info::kVersionRecordOffset;
    std::memcpy(data, newRecord.data(), newRecord.size());
    efisim::setChecksum(acpi.table(1), 36 + 18 + newRecord.size(), 9);
    if (alsoVariable) {
        setVariable(u"HbxJoxV", uefi::info::kJoxVariableGuid, newRecord);
    }
}

}  // namespace infotest
