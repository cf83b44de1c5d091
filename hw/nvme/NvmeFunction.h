// An NVMe controller model as a PCI Express endpoint of a fabric: the function's
// configuration space (identity, BAR0, MSI, MSI-X) is the hw/pci model's, BAR0
// below the MSI-X table is the controller's register block, and the vector the
// controller raises leaves as the message (or INTx) the function's configuration
// selects. The controller learns which of the three the host enabled whenever the
// host writes the function's configuration space, as a device watches its own
// capability registers.
#pragma once

#include <memory>

#include "hw/nvme/NvmeController.h"
#include "hw/pci/PciFunction.h"

namespace hbxhw::nvme {

class NvmeFunction : public hbxhw::pci::PciFunction, private hbxhw::pci::BarHandler {
public:
    // spec: the endpoint's configuration space (one memory BAR of at least
    // NvmeController::kBar0Size, the MSI-X table and PBA above the registers).
    NvmeFunction(hbxhw::pci::FunctionSpec spec, NvmeConfig config);
    ~NvmeFunction() override;

    NvmeController& controller() { return *controller_; }

protected:
    void configWritten(uint32_t dword) override;

private:
    uint64_t barRead(unsigned bar, uint64_t offset, unsigned bytes) override;
    void barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) override;
    void followInterruptMode();
    // A reset of the function resets the controller behind it; the function model tells it by
    // its reset count, which is looked at on every access before the controller answers.
    void followResets();

    std::unique_ptr<NvmeController> controller_;
    InterruptMode mode_ = InterruptMode::Intx;
    unsigned vectors_ = 1;
    uint64_t resetsSeen_ = 0;
};

}  // namespace hbxhw::nvme
