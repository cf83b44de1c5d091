// The stand-in firmware on a simulated machine: the JOX controller's PCI
// function at 0:14.0 with its configuration window in the firmware's memory
// map, the bus numbers a platform's PCI enumeration gives the bridges behind
// it before any driver runs, and block devices over the machine's drives.
#pragma once

#include <memory>
#include <vector>

#include "hw/firmware/PreOsDevice.h"
#include "hw/jox/JoxController.h"
#include "hw/nvme/NvmeController.h"
#include "os/kernel/Machine.h"
#include "os/uefi/UefiDevices.h"
#include "os/uefi/UefiPlatform.h"

namespace efisim {

// A function model's configuration space as the root complex reaches it.
class ModelConfig final : public PciConfigBackend {
public:
    explicit ModelConfig(hbxhw::pci::PciFunction& function) : function_(function) {}
    uint32_t configRead(uint32_t offset, unsigned bytes) override;
    void configWrite(uint32_t offset, unsigned bytes, uint32_t value) override;

private:
    hbxhw::pci::PciFunction& function_;
};

class MachinePci {
public:
    MachinePci(UefiFirmware& firmware, hbxhw::jox::JoxController& jox);
    ~MachinePci();
    MachinePci(const MachinePci&) = delete;
    MachinePci& operator=(const MachinePci&) = delete;

    PciFunction& controller() { return *controller_; }
    // The root bridge the controller sits on.
    PciRootBridge& rootBridge() { return *rootBridge_; }
    // Numbers the buses below the controller's first domain depth first, as
    // the platform's enumeration does, through the configuration window;
    // returns the highest bus given.
    unsigned assignBuses();

    // A function behind the controller as the platform's enumeration left it.
    struct Placed {
        unsigned bus = 0, device = 0, function = 0;
        uint32_t classCode = 0;  // base class, subclass, interface
        uint64_t bars[6] = {};   // memory BARs by register index, 0 when unassigned
        // The device and function of each hop from the root bus down, the
        // function itself last: the PCI nodes of its device path.
        std::vector<std::pair<uint8_t, uint8_t>> hops;
    };
    // Sizes the memory BARs of every function below the first domain (after
    // assignBuses) and places them in the controller's memory window, opens
    // each bridge's memory window over what lies below it and turns on memory
    // decoding and bus mastering, as the platform does for the firmware's own
    // drivers. Returns the endpoints, tree order; a BAR that does not fit the
    // window stays unassigned.
    std::vector<Placed> assignMemory();

private:
    void placeBelow(unsigned bus, unsigned depth, std::vector<std::pair<uint8_t, uint8_t>>& hops,
                    std::vector<Placed>& out);
    uint64_t placeBar(unsigned bus, unsigned device, unsigned function, unsigned index, bool* wide);
    uint32_t windowRead(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes);
    void windowWrite(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes,
                     uint32_t value);
    unsigned numberBelow(unsigned bus, unsigned next, unsigned depth);

    UefiFirmware& firmware_;
    hbxhw::jox::JoxController& jox_;
    ModelConfig config_;
    std::unique_ptr<PciFunction> controller_;
    std::unique_ptr<PciRootBridge> rootBridge_;
    size_t windowKey_ = 0;
    uint64_t memoryNext_ = 0;   // where the next BAR may go
    uint64_t memoryLimit_ = 0;  // one past the window the first domain decodes
};

// A drive or volume the pre-OS firmware reads and writes in 512-byte sectors,
// shown in blocks of the drive's own size: a drive with 4 KiB sectors is a
// device of 4 KiB blocks, never a 512-byte device that would take writes of
// part of a physical sector.
class SectorMedium final : public BlockMedium {
public:
    // `blockBytes` a multiple of 512 (512 or 4096); anything else is taken as 512.
    explicit SectorMedium(hbxhw::firmware::preos::SectorDevice& device,
                          uint32_t blockBytes = hbxhw::firmware::preos::kSectorBytes);
    uint32_t blockSize() const override { return per_ * hbxhw::firmware::preos::kSectorBytes; }
    uint64_t blocks() const override { return device_.sectors() / per_; }
    bool read(uint64_t lba, uint64_t count, uint8_t* out) override;
    bool write(uint64_t lba, uint64_t count, const uint8_t* in) override;
    bool flush() override { return device_.flush(); }

private:
    template <typename Move>
    bool inPieces(uint64_t lba, uint64_t count, Move&& move);

    hbxhw::firmware::preos::SectorDevice& device_;
    uint32_t per_ = 1;  // 512-byte sectors in a block
};

// NVMe commands run on a controller model the way a firmware NVMe driver runs
// them: the controller enabled with one admin queue pair (and one I/O pair
// once an I/O command comes) in simulated memory, data through bounce pages
// with PRP entries, completions polled by phase while the machine runs.
class ModelNvmeTarget final : public NvmeCommandTarget {
public:
    // The controller's registers answer at `bar0` in the machine's memory map.
    ModelNvmeTarget(hbxos::Machine& machine, hbxhw::nvme::NvmeController& controller, uint64_t bar0);
    ~ModelNvmeTarget() override;
    ModelNvmeTarget(const ModelNvmeTarget&) = delete;
    ModelNvmeTarget& operator=(const ModelNvmeTarget&) = delete;

    // Enables the controller; false when it never became ready.
    bool start();
    std::vector<uint32_t> namespaces() override;
    uint64_t eui64(uint32_t namespaceId) override;
    bool execute(bool admin, uint32_t namespaceId, const EFI_NVM_EXPRESS_COMMAND& command, void* data,
                 uint32_t length, uint64_t timeout100ns, EFI_NVM_EXPRESS_COMPLETION* completion) override;

    // The largest transfer one command may carry.
    static constexpr uint32_t kMaxTransfer = 128 * 1024;

private:
    struct Queue {
        uint16_t id = 0;
        uint32_t entries = 0;
        uint8_t* sq = nullptr;
        uint8_t* cq = nullptr;
        uint32_t tail = 0;
        uint32_t head = 0;
        bool phase = true;
        uint16_t nextId = 0;
    };
    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    void write64(uint32_t offset, uint64_t value);
    uint8_t* page(size_t bytes);
    bool run(Queue& queue, const uint32_t (&dwords)[16], uint64_t timeout100ns, uint32_t (&entry)[4]);
    bool adminData(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint8_t* out);
    bool openIoQueues();

    hbxos::Machine& machine_;
    uint64_t bar0_;
    uint32_t stride_ = 4;
    Queue admin_;
    Queue io_;
    uint8_t* bounce_ = nullptr;
    uint8_t* prpList_ = nullptr;
    std::vector<void*> pages_;
};

}  // namespace efisim
