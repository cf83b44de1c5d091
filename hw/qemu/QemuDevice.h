// A PCI function of the simulated machine played by QEMU instead of a model of
// ours: QEMU runs as a bare device box (a firmware that halts at once, nothing
// else on the machine) whose guest RAM is the machine's physical memory file,
// so what QEMU's device moves by DMA lands in the driver's buffers and queues.
// Configuration cycles and register accesses travel over QEMU's qtest socket;
// interrupts come back either as MSI-X writes into a word of our memory that
// the backend watches, or as the IOAPIC line QEMU raises once intercepted.
//
// QEMU's time is real time. While the device may be busy (for a while after
// each register write or interrupt) a hardware event polls it and holds the
// virtual clock back to the wall clock, so a driver's time-outs measure what
// QEMU really took. The QEMU process belongs to this object: it dies with it
// (kill and wait) and with the test process (the parent-death signal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/hal/MmioSpace.h"
#include "os/kernel/Machine.h"

namespace hbxhw::qemu {

struct QemuConfig {
    // The -device line's model and options, e.g. "nvme" and "serial=HBXQ0001".
    std::string device = "nvme";
    std::string deviceOptions = "serial=HBXQ0001";
    // The raw image behind the device's drive; made (sparse, zero) in the backend's
    // own folder when empty.
    std::string image;
    uint64_t imageBytes = 64ull << 20;
    // Reads of these 512-byte sectors fail with EIO below the device (blkdebug).
    std::vector<uint64_t> failedReadSectors;
    // QEMU trace events to log (patterns such as "pci_nvme_ub_*"); log() returns them.
    std::vector<std::string> traceEvents;
    // Where the function sits on bus 0.
    unsigned slot = 1;
    // When set, the drive belongs to this device on the function's bus instead of
    // the function itself (an AHCI controller's disk: "ide-hd,bus=ID.0" with the
    // function given "id=ID").
    std::string diskDevice;
    // More of QEMU's command line, appended as given (a second drive and its device).
    std::vector<std::string> extraArgs;
    // How long the backend waits for QEMU to connect, in milliseconds.
    unsigned startMilliseconds = 15000;
};

// Why QEMU cannot serve as a device here, or empty when it can (the binary is found).
std::string qemuUnavailableReason();

class QemuDevice : public hbxos::MmioHandler {
public:
    // Starts QEMU with the machine's memory file as guest RAM. Throws std::runtime_error
    // with QEMU's own words when it does not come up.
    QemuDevice(hbxos::Machine& machine, QemuConfig config);
    ~QemuDevice() override;
    QemuDevice(const QemuDevice&) = delete;
    QemuDevice& operator=(const QemuDevice&) = delete;

    const std::string& imagePath() const { return image_; }
    int pid() const { return pid_; }

    // Configuration space of the function, through 0xCF8/0xCFC cycles.
    uint32_t configRead(unsigned offset, unsigned bytes);
    void configWrite(unsigned offset, unsigned bytes, uint32_t value);
    // Offset of a capability in the list, 0 when the function has none.
    unsigned findCapability(uint8_t id);

    // Programs BAR0 (64-bit) at physical, turns memory decode and bus mastering on, and
    // claims the BAR's range in the machine's MMIO space.
    void mapBar0(uint64_t physical);
    // Programs 32-bit BAR `index` at physical with memory decode and bus mastering
    // on, for register access through mmioRead/mmioWrite; the machine's MMIO space
    // is left to the caller (a function model of ours forwards to it).
    void mapBar32(unsigned index, uint64_t physical);
    uint64_t bar0() const { return bar0_; }
    uint64_t bar0Size() const { return bar0Size_; }

    // Interrupts: MSI-X with the first `vectors` table entries aimed at words the backend
    // watches, or INTx through the intercepted IOAPIC line. The sink is told the vector
    // (0 for INTx) and returns once it has queued the service routine; done() must be
    // called when that routine has run, so that a line still asserted is served again.
    void enableMsix(unsigned vectors, std::function<void(unsigned vector)> sink);
    void enableIntx(unsigned ioapicLine, std::function<void(unsigned vector)> sink);
    void serviceDone();

    // MmioHandler: the BAR's registers.
    uint64_t mmioRead(uint64_t offset, unsigned bytes) override;
    void mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override;

    // What QEMU printed so far (its trace events among it).
    std::string log() const;

    // Reads the image file (what QEMU wrote reaches it through the host's page cache).
    std::vector<uint8_t> readImage(uint64_t offset, uint64_t bytes) const;

    uint64_t roundTrips() const { return roundTrips_; }
    uint64_t interruptsDelivered() const { return delivered_; }

private:
    std::string command(const std::string& line);
    uint64_t valueOf(const std::string& reply, const std::string& line);
    void takeAsync(const std::string& line);
    bool readLine(std::string* line, int timeoutMs);
    void drainSocket();
    void activity();
    void arm();
    void poll();
    void collect();
    void shutdown();

    hbxos::Machine& machine_;
    QemuConfig config_;
    std::string dir_;
    std::string image_;
    std::string socketPath_;
    int pid_ = -1;
    int listenFd_ = -1;
    int fd_ = -1;
    std::string inbox_;

    uint64_t bar0_ = 0;
    uint64_t bar0Size_ = 0;
    bool claimed_ = false;

    enum class Irq { None, Msix, Intx } irq_ = Irq::None;
    std::function<void(unsigned)> sink_;
    unsigned vectors_ = 0;
    uint32_t* words_ = nullptr;  // one watched word per MSI-X vector, in simulated memory
    unsigned line_ = 0;
    bool lineHigh_ = false;
    bool inService_ = false;

    bool armed_ = false;
    int64_t lastActivityNs_ = 0;
    int64_t syncVirtual_ = 0;  // virtual 100 ns
    int64_t syncRealNs_ = 0;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);

    uint64_t roundTrips_ = 0;
    uint64_t delivered_ = 0;
};

}  // namespace hbxhw::qemu
