/*
 * Answers _DSM calls that switch one optical drive's power, by driving the HBA and counting the
 * switches. The constructor saves the _DSM already on the controller's object and installs its
 * own, which forwards foreign interfaces to the saved one; the destructor undoes this. The handler
 * captures this, so the bay must stay alive and in place while the method can be evaluated.
 */
#include "hw/ahci/SataOpticalBay.h"

#include "hw/ahci/AhciHba.h"
#include "os/acpi/AcpiDriver.h"

namespace hbxhw::ahci {

namespace {
// Memory order, with the first three GUID fields little-endian: 9CD9CDDD begins DD CD D9 9C.
constexpr uint8_t kPortDsmUuid[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A,
                                      0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};
constexpr uint64_t kFunctionsMask = 1u << 0 | 1u << 2 | 1u << 3 | 1u << 6;

// The port a SATA address names: port << 16 | FFFFh, or the controller's own address with the
// port in its low nibble once the bus driver rewrote it.
unsigned portOf(uint64_t address) {
    // Clearing bits 16-19 must leave exactly FFFFh: 0002FFFFh names port 2. Otherwise only the low
    // four bits count.
    if ((address & ~uint64_t{0x000F0000}) == 0xFFFF) return static_cast<unsigned>(address >> 16 & 0xF);
    return static_cast<unsigned>(address & 0xF);
}
}  // namespace

SataOpticalBay::SataOpticalBay(AhciHba& hba, unsigned port, std::string controllerScope)
    : hba_(hba), port_(port), scope_(std::move(controllerScope)) {
    auto& acpi = hbxos::AcpiDriver::current();
    const std::string dsm = scope_ + "._DSM";
    if (!acpi.exists(scope_)) acpi.addDevice(scope_);
    // Fetched before addMethod, or the bay would save its own handler and forward foreign calls to
    // itself.
    previous_ = acpi.methodAt(dsm);
    acpi.addMethod(dsm, [this](const std::vector<hbxos::AcpiObject>& args) {
        hbxos::AcpiResult r;
        const bool ours = args.size() >= 3 && args[0].type == hbxos::AcpiObject::Type::Buffer &&
                          args[0].bytes == std::vector<uint8_t>(kPortDsmUuid, kPortDsmUuid + 16);
        if (!ours) {
            if (previous_) return previous_(args);
            r.status = -1;
            return r;
        }
        const uint64_t function = args[2].integer;
        uint64_t address = ~uint64_t{0};
        if (args.size() >= 4 && args[3].type == hbxos::AcpiObject::Type::Package && !args[3].items.empty()) {
            address = args[3].items[0].integer;
        }
        switch (function) {
            case 0: r.values.push_back(hbxos::AcpiObject::makeBuffer({uint8_t(kFunctionsMask)})); break;
            case 6: {
                // A little-endian bit map: port 2 gives the bytes 04 00 00 00.
                const uint32_t mask = 1u << port_;
                r.values.push_back(hbxos::AcpiObject::makeBuffer(
                    {uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24)}));
                break;
            }
            case 2:
            case 3: {
                if (portOf(address) != port_) {
                    r.values.push_back(hbxos::AcpiObject::makeInteger(1));
                    break;
                }
                // Tested after the port, so calls for other ports do not use up a planned failure;
                // drive power and ons_ stay unchanged.
                if (function == 2 && failOns_ != 0) {
                    --failOns_;
                    r.values.push_back(hbxos::AcpiObject::makeInteger(1));
                    break;
                }
                hba_.setDevicePower(port_, function == 2);
                ++(function == 2 ? ons_ : offs_);
                r.values.push_back(hbxos::AcpiObject::makeInteger(0));
                break;
            }
            default: r.values.push_back(hbxos::AcpiObject::makeInteger(1)); break;
        }
        return r;
    });
}

SataOpticalBay::~SataOpticalBay() {
    auto& acpi = hbxos::AcpiDriver::current();
    // previous_ is empty if the scope had no _DSM; a stub returning status -1 then replaces the
    // handler, whose this is about to dangle.
    if (previous_) {
        acpi.addMethod(scope_ + "._DSM", previous_);
    } else {
        acpi.addMethod(scope_ + "._DSM", [](const std::vector<hbxos::AcpiObject>&) {
            hbxos::AcpiResult r;
            r.status = -1;
            return r;
        });
    }
}

bool SataOpticalBay::powered() const {
    SataOptical* drive = hba_.optical(port_);
    return drive != nullptr && drive->powered();
}

void SataOpticalBay::pressEjectButton() {
    SataOptical* drive = hba_.optical(port_);
    if (drive == nullptr) return;
    if (drive->powered()) {
        drive->pressEjectButton();
        return;
    }
    hbxos::AcpiDriver::current().notify(scope_, 0x80 + port_);
}

}  // namespace hbxhw::ahci
