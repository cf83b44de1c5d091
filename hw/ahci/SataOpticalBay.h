// The platform side of a zero-power optical drive bay: the ACPI objects the
// firmware of such a machine provides for the AHCI ports, played on our ACPI
// stand-in. The controller's _DSM gains the port interface
// ({9CD9CDDD-8845-4AFD-8392-31C4EB87CABD}; other interfaces answer as before), which
// lists its functions (0), names the ports whose drive power it can switch
// (6), and switches it on (2) or off (3) for the port whose SATA address
// (port << 16 | FFFFh, or the controller's address with the port in its low
// bits) it is given. The drive's eject button raises device attention: while
// the drive has no power the platform notifies the controller's ACPI object
// with 80h + the port; while it has power the drive itself sees the press.
#pragma once

#include <cstdint>
#include <string>

#include "os/acpi/AcpiDriver.h"

namespace hbxhw::ahci {

class AhciHba;

class SataOpticalBay {
public:
    // Installs the _DSM on the machine's ACPI stand-in for the bay on `port` of the HBA; the
    // controller's object at `controllerScope` receives the notifications.
    SataOpticalBay(AhciHba& hba, unsigned port, std::string controllerScope);
    ~SataOpticalBay();
    SataOpticalBay(const SataOpticalBay&) = delete;
    SataOpticalBay& operator=(const SataOpticalBay&) = delete;

    void pressEjectButton();
    bool powered() const;
    unsigned port() const { return port_; }
    // Power switches the platform carried out, and how many failed on purpose.
    unsigned powerOns() const { return ons_; }
    unsigned powerOffs() const { return offs_; }
    // The next n power-on requests fail (the method returns a non-zero status).
    void failPowerOns(unsigned n) { failOns_ = n; }

private:
    AhciHba& hba_;
    unsigned port_;
    std::string scope_;
    hbxos::AcpiMethod previous_;
    unsigned ons_ = 0, offs_ = 0, failOns_ = 0;
};

}  // namespace hbxhw::ahci
