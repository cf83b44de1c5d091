// The SATA controller of the JOX topology played by QEMU's AHCI controller: the
// configuration space the driver and the bus driver see is our hw/pci model's
// (so the topology, BAR placement and MSI set-up are the same as for our HBA),
// and every access to ABAR goes to QEMU's controller, whose own BAR5 sits at a
// fixed address in QEMU's space. QEMU's DMA lands in the machine's memory
// directly (its guest RAM is the machine's memory file). QEMU raises INTx; it
// leaves as the message or INTx level our configuration space selects, once
// per rise of QEMU's line: a write to the interrupt status registers ends the
// service, and a line still up is sent again.
#pragma once

#include <memory>

#include "hw/pci/PciFunction.h"
#include "hw/qemu/QemuDevice.h"

namespace hbxhw::jox {
struct EndpointOptions;
}

namespace hbxhw::ahci {

struct QemuAhciConfig {
    std::string image;           // empty: a fresh sparse image of imageBytes
    uint64_t imageBytes = 64ull << 20;
    std::string serial = "HBXQSATA0001";
    std::string model = "HBX QEMU SATA";
    unsigned port = 0;           // the port the disk sits on
    // An ide-cd on cdPort: with the image (read-only, 2048-byte blocks), or empty.
    bool cdrom = false;
    unsigned cdPort = 1;
    std::string cdImage;
};

class QemuAhciFunction : public hbxhw::pci::PciFunction, private hbxhw::pci::BarHandler {
public:
    static constexpr unsigned kAbarIndex = 5;
    static constexpr uint64_t kQemuAbar = 0xC0000000;
    // QEMU's function at slot 1 of its bus 0 raises INTA on this IOAPIC input (q35 routing).
    static constexpr unsigned kQemuSlot = 1;
    static constexpr unsigned kQemuIntxLine = 21;

    // Throws std::runtime_error when QEMU does not come up.
    QemuAhciFunction(hbxos::Machine& machine, hbxhw::pci::FunctionSpec spec, QemuAhciConfig config);
    ~QemuAhciFunction() override;

    static std::shared_ptr<QemuAhciFunction> create(hbxos::Machine& machine, const hbxhw::jox::EndpointOptions& options,
                                                    QemuAhciConfig config);

    hbxhw::qemu::QemuDevice& qemu() { return *qemu_; }

private:
    uint64_t barRead(unsigned bar, uint64_t offset, unsigned bytes) override;
    void barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) override;
    void raised();

    std::unique_ptr<hbxhw::qemu::QemuDevice> qemu_;
};

}  // namespace hbxhw::ahci
