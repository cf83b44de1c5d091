// The AHCI HBA as a function of a PCI Express hierarchy: the configuration space
// (identity, ABAR in BAR5, MSI) is the hw/pci model's, ABAR's registers are the
// HBA's, the HBA's bus-master accesses go through the function (and its
// fabric's translation; with bus mastering off they fail as host bus errors),
// and its interrupts leave as the MSI messages or the INTx level the function's
// configuration selects. The HBA follows the host's configuration writes (MSI
// enable and message count, function resets) as a device watches its own
// capability registers.
#pragma once

#include <memory>

#include "hw/ahci/AhciHba.h"
#include "hw/pci/PciFunction.h"

namespace hbxhw::jox {
struct EndpointOptions;
}

namespace hbxhw::ahci {

class AhciFunction : public hbxhw::pci::PciFunction, private hbxhw::pci::BarHandler {
public:
    static constexpr unsigned kAbarIndex = 5;

    // spec: the function's configuration space, with a memory BAR5 of at least
    // AhciHba::kAbarSize.
    AhciFunction(hbxhw::pci::FunctionSpec spec, AhciConfig config);
    ~AhciFunction() override;

    // The JOX topology's SATA controller (its configuration space as endpointSpec gives it for
    // FunctionKind::Ahci) with this HBA behind it, ready for JoxTopologyBuilder::place.
    static std::shared_ptr<AhciFunction> create(const hbxhw::jox::EndpointOptions& options, AhciConfig config);

    AhciHba& hba() { return *hba_; }

protected:
    void configWritten(uint32_t dword) override;

private:
    uint64_t barRead(unsigned bar, uint64_t offset, unsigned bytes) override;
    void barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) override;
    void followConfiguration();

    std::unique_ptr<AhciHba> hba_;
    uint64_t resetsSeen_ = 0;
    unsigned messages_ = 0;
};

}  // namespace hbxhw::ahci
