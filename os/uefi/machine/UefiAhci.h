// ATA commands run on an AHCI HBA the way a firmware AHCI driver runs them:
// through ABAR's registers, one command list and received-FIS area per port
// and one command table in the machine's memory, data through a bounce buffer
// with one PRD entry, completion polled (PxCI, PxIS) while the machine runs.
// Interrupts stay off: the firmware polls.
#pragma once

#include <cstdint>
#include <vector>

#include "os/kernel/Machine.h"
#include "os/uefi/machine/UefiDriverModel.h"

namespace efisim {

class ModelAhciTarget final : public AtaCommandTarget {
public:
    // The HBA's registers answer at `abar` in the machine's memory map.
    ModelAhciTarget(hbxos::Machine& machine, uint64_t abar);
    ~ModelAhciTarget() override;
    ModelAhciTarget(const ModelAhciTarget&) = delete;
    ModelAhciTarget& operator=(const ModelAhciTarget&) = delete;

    // Takes the HBA into AHCI mode and starts every implemented port whose
    // link comes up with an ATA device behind it; false when the HBA does not
    // answer. ports() then lists them.
    bool start();
    const std::vector<uint16_t>& ports() const { return ports_; }

    uint32_t maxTransfer() const override { return kMaxTransfer; }
    Outcome execute(uint16_t port, const EFI_ATA_COMMAND_BLOCK& command, Direction direction, bool dma, void* data,
                    uint32_t* length, uint64_t timeout100ns, EFI_ATA_STATUS_BLOCK* status) override;
    bool resetPort(uint16_t port) override;

    static constexpr uint32_t kMaxTransfer = 128 * 1024;

private:
    struct Port {
        uint8_t* commandList = nullptr;  // 32 headers, 1 KiB
        uint8_t* received = nullptr;     // 256 bytes
        bool started = false;
    };
    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    uint32_t portRead(unsigned port, uint32_t reg) { return read32(0x100 + port * 0x80 + reg); }
    void portWrite(unsigned port, uint32_t reg, uint32_t value) { write32(0x100 + port * 0x80 + reg, value); }
    uint8_t* memory(size_t bytes);
    bool stopEngines(unsigned port);
    bool startPort(unsigned port, bool comreset);
    void statusFromFis(unsigned port, EFI_ATA_STATUS_BLOCK* status);

    hbxos::Machine& machine_;
    uint64_t abar_;
    bool started_ = false;
    Port ports32_[32];
    std::vector<uint16_t> ports_;
    uint8_t* table_ = nullptr;   // the command table slot 0 of every port uses
    uint8_t* bounce_ = nullptr;  // kMaxTransfer bytes
    std::vector<void*> blocks_;
};

}  // namespace efisim
