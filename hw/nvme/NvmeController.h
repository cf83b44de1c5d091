// An NVMe controller with its NVM namespaces, modelled on the NVM Express base
// and NVM command set specifications: the controller registers behind BAR0, the
// admin and I/O queue pairs in host memory with phase tags, PRP data transfers,
// the admin command set the host uses to bring it up, and the NVM read, write,
// flush, compare, write-uncorrectable and dataset-management commands over one
// hw/media block store per namespace.
//
// The model holds the host to the specification: a malformed PRP, a doorbell
// beyond the queue, a queue created past the granted count or past MQES, all are
// refused with the status the specification names and recorded as a host fault
// (hostFaults()), so a test can tell a driver bug from a drive error. DMA goes
// only through Machine::dmaPointer: an address outside simulated memory stops the
// machine.
//
// Timing runs on the virtual clock: a doorbell write schedules the fetch, each
// command completes after its latency (the store's latency model for media
// commands, a fixed figure for admin commands), and the completion entry and the
// interrupt follow. Interrupts leave through a sink the bus model supplies: the
// controller says "vector v"; what that becomes (an MSI-X message, an MSI message,
// the INTx line) is the bus's business, told to the model by setInterruptMode.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "hw/pci/PciFunction.h"
#include "os/hal/MmioSpace.h"

namespace hbxhw::nvme {

// Register offsets of the controller (BAR0).
namespace reg {
inline constexpr uint32_t CAP = 0x00;
inline constexpr uint32_t VS = 0x08;
inline constexpr uint32_t INTMS = 0x0C;
inline constexpr uint32_t INTMC = 0x10;
inline constexpr uint32_t CC = 0x14;
inline constexpr uint32_t CSTS = 0x1C;
inline constexpr uint32_t NSSR = 0x20;
inline constexpr uint32_t AQA = 0x24;
inline constexpr uint32_t ASQ = 0x28;
inline constexpr uint32_t ACQ = 0x30;
inline constexpr uint32_t DOORBELLS = 0x1000;
}  // namespace reg

// Status code types and the codes the model returns.
namespace sct {
inline constexpr uint8_t Generic = 0;
inline constexpr uint8_t CommandSpecific = 1;
inline constexpr uint8_t Media = 2;
inline constexpr uint8_t Path = 3;
inline constexpr uint8_t Vendor = 7;
}  // namespace sct
namespace sc {
inline constexpr uint8_t Success = 0x00;
inline constexpr uint8_t InvalidOpcode = 0x01;
inline constexpr uint8_t InvalidField = 0x02;
inline constexpr uint8_t CommandIdConflict = 0x03;
inline constexpr uint8_t DataTransferError = 0x04;
inline constexpr uint8_t AbortedPowerLoss = 0x05;
inline constexpr uint8_t InternalError = 0x06;
inline constexpr uint8_t AbortedByRequest = 0x07;
inline constexpr uint8_t AbortedSqDeletion = 0x08;
inline constexpr uint8_t InvalidNamespace = 0x0B;
inline constexpr uint8_t CommandSequenceError = 0x0C;
inline constexpr uint8_t PrpOffsetInvalid = 0x13;
inline constexpr uint8_t NamespaceNotReady = 0x82;
inline constexpr uint8_t LbaOutOfRange = 0x80;
inline constexpr uint8_t CapacityExceeded = 0x81;
// command specific
inline constexpr uint8_t CompletionQueueInvalid = 0x00;
inline constexpr uint8_t InvalidQueueIdentifier = 0x01;
inline constexpr uint8_t InvalidQueueSize = 0x02;
inline constexpr uint8_t AbortLimitExceeded = 0x03;
inline constexpr uint8_t AerLimitExceeded = 0x05;
inline constexpr uint8_t InvalidLogPage = 0x09;
inline constexpr uint8_t InvalidInterruptVector = 0x08;
inline constexpr uint8_t InvalidQueueDeletion = 0x0C;
inline constexpr uint8_t FeatureNotSaveable = 0x0D;
inline constexpr uint8_t FeatureNotChangeable = 0x0E;
// media
inline constexpr uint8_t WriteFault = 0x80;
inline constexpr uint8_t UnrecoveredReadError = 0x81;
inline constexpr uint8_t CompareFailure = 0x85;
}  // namespace sc

struct NamespaceSpec {
    uint32_t nsid = 1;
    uint64_t blocks = 1 << 20;  // logical blocks
    uint32_t blockSize = 512;   // 512 or 4096
    // Identifiers (Identify Namespace NGUID and EUI64). Without an EUI-64 given, the namespace
    // reports nsid, nsid + 1, ... nsid + 7.
    std::array<uint8_t, 16> nguid{};
    std::optional<std::array<uint8_t, 8>> eui64;
    bool thinProvisioned = false;  // NSFEAT bit 0
    uint8_t protectionType = 0;    // DPS bits 2:0
    // Metadata bytes per block (the MS of the format in use; 0: none) and how they travel: at
    // the end of each block's data (extended LBAs, FLBAS bit 4) or apart, through the
    // command's metadata pointer.
    uint16_t metadataSize = 0;
    bool extendedMetadata = false;
    // The medium behind the namespace when the caller keeps one (a drive's image); it must
    // outlive the controller, and its geometry replaces blocks and blockSize. Null: the
    // controller keeps a store in RAM of its own.
    hbxhw::media::BlockStore* backing = nullptr;
};

struct PowerStateSpec {
    uint16_t maxPowerCentiWatts = 500;
    uint32_t entryLatencyUs = 0;
    uint32_t exitLatencyUs = 0;
    bool nonOperational = false;
};

struct NvmeConfig {
    // identity
    uint16_t vendorId = 0x1E0F;
    uint16_t deviceId = 0x0042;
    uint16_t subsystemVendorId = 0x1E0F;
    uint16_t subsystemId = 0x0001;
    std::string serial = "SIM0000000000001";
    std::string model = "Simulated NVMe Drive";
    std::string firmware = "1.0";
    std::array<uint8_t, 3> ieeeOui = {0x00, 0x11, 0x22};
    uint32_t version = 0x00010400;  // 1.4.0
    uint16_t controllerId = 1;
    // namespaces; nn is the identify NN field (at least the highest nsid)
    std::vector<NamespaceSpec> namespaces = {NamespaceSpec{}};
    uint32_t nn = 0;  // 0 = highest nsid configured
    // limits
    uint8_t mdts = 5;            // 2^mdts minimum pages; 0 = no limit
    uint16_t mqes = 1023;        // 0-based maximum queue entries
    uint8_t dstrd = 0;           // doorbell stride 4 << dstrd
    uint8_t mpsmin = 0;          // 4 KiB << mpsmin
    uint8_t mpsmax = 4;
    uint8_t timeout = 40;        // CAP.TO, 500 ms units
    bool cssNvm = true;
    uint16_t maxIoSq = 16;       // what Number of Queues grants at most
    uint16_t maxIoCq = 16;
    uint8_t aerl = 3;            // 0-based
    uint8_t elpe = 15;           // 0-based error log entries
    // host memory buffer, in 4 KiB units; 0 = not supported
    uint32_t hmpre = 0;
    uint32_t hmmin = 0;
    // volatile write cache present
    bool vwc = true;
    // power states and autonomous power state transitions
    std::vector<PowerStateSpec> powerStates = {PowerStateSpec{}};
    bool apsta = false;
    // host controlled thermal management
    uint16_t hctma = 0;
    uint16_t mntmt = 0, mxtmt = 0;
    uint16_t temperatureKelvin = 310;
    uint16_t wctemp = 343, cctemp = 358;
    // compare, write uncorrectable, dataset management, write zeroes, timestamp, verify
    uint16_t oncs = 0x00CF;
    bool security = false;   // Security Send / Receive (OACS bit 0)
    // AVSCC and NVSCC bit 0: vendor-specific commands follow the standard format (CDW10 the
    // data dword count). A drive without it moves what its own commands mean.
    bool vendorCommandFormat = true;
    uint32_t rtd3r = 0, rtd3e = 0;
    // timing, 100 ns units
    int64_t readyDelay = 10'000;      // CC.EN to CSTS.RDY either way
    int64_t shutdownDelay = 20'000;   // CC.SHN to SHST complete
    int64_t fetchDelay = 10;          // doorbell to command fetch
    int64_t adminLatency = 200;       // admin command execution
    std::vector<uint8_t> vendorLog;   // log page 0xC1 contents (512 bytes when empty)
    // Firmware slots (Identify FRMW): how many (1 to 7) and whether slot 1 is read only. A
    // committed image's revision is its first eight bytes; it runs after the next reset.
    // The maker's telemetry, read with vendor-specific admin commands. By sets (opcode 0xD2):
    // each set is a 4096-byte header (version, revision, set count, item length and item
    // identifier) followed by the item's data. By blocks (opcode 0xC2): an 8192-byte header
    // (byte 3: the block size code, big-endian 0x2A0: the block count) and the blocks.
    struct TelemetrySet {
        uint16_t version = 3, revision = 4;
        uint32_t itemId = 0;
        uint32_t itemBytes = 0;
    };
    std::vector<TelemetrySet> telemetrySets;
    uint8_t telemetryBlockCode = 0;
    uint32_t telemetryBlocks = 0;
    uint8_t firmwareSlots = 1;
    bool firmwareSlot1ReadOnly = false;
    hbxhw::media::StoreConfig store;  // every namespace's store
    // A flash drive's SLC write buffer, as some makers expose it: a vendor bit pair in
    // Identify Controller byte 3333 (bits 0 and 2), log page 0xF2 whose first eight bytes
    // are the buffer's free space in percent, and vendor admin opcodes 0xF3 (start moving
    // the buffer to the bulk flash) and 0xF4 (stop). Host writes fill the buffer; it drains
    // only while a flush runs. Without it the log and opcodes are refused as on any drive.
    struct SlcBuffer {
        bool present = false;
        uint64_t bytes = 1ull << 30;
        uint64_t drainBytesPerSecond = 256ull << 20;
        uint64_t usedAtPowerOn = 0;
    };
    SlcBuffer slc;
};

enum class InterruptMode { MsiX, Msi, Intx };

// One completion the model will post, or a command the host sent; tests read these.
struct CommandRecord {
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint8_t opcode = 0;
    uint32_t nsid = 0;
    std::array<uint32_t, 6> cdw10to15{};
    uint64_t prp1 = 0, prp2 = 0;
    uint16_t status = 0;  // SC | SCT << 8
};

// A command-level fault: the next matching commands complete with this status or never.
struct NvmeFaultRule {
    std::optional<uint16_t> sqid;
    std::optional<uint8_t> opcode;
    uint64_t skip = 0;
    uint64_t times = 1;  // 0 = every match from then on
    bool neverComplete = false;
    // Executes the command this much later (data moves then too) instead of failing it.
    int64_t delay = 0;
    uint8_t statusType = sct::Generic;
    uint8_t statusCode = sc::InternalError;
    bool dnr = false;
};

struct HmbDescriptor {
    uint64_t address = 0;
    uint32_t pages = 0;  // memory page size units
};

class NvmeController : public hbxos::MmioHandler {
public:
    static constexpr uint64_t kBar0Size = 0x4000;

    explicit NvmeController(NvmeConfig config);
    ~NvmeController() override;
    NvmeController(const NvmeController&) = delete;
    NvmeController& operator=(const NvmeController&) = delete;

    hbxhw::pci::PciFunction& pci() { return pci_; }
    const NvmeConfig& config() const { return config_; }
    // Programs BAR0 and starts decoding it.
    void mapBar0(uint64_t physical);
    uint64_t bar0() const { return bar0_; }

    // interrupts
    void setInterruptSink(std::function<void(unsigned vector)> sink) { sink_ = std::move(sink); }
    void setInterruptMode(InterruptMode mode, unsigned vectors);
    InterruptMode interruptMode() const { return mode_; }
    // INTx: whether the line is asserted now.
    bool intxAsserted() const;
    uint32_t interruptMask() const { return intms_; }
    uint64_t interruptsRaised() const { return interruptsRaised_; }
    // Every value the host wrote to INTMS and INTMC, in order.
    const std::vector<uint32_t>& intmsWrites() const { return intmsWrites_; }
    const std::vector<uint32_t>& intmcWrites() const { return intmcWrites_; }

    // namespaces
    hbxhw::media::BlockStore* store(uint32_t nsid);

    // What Set Features Number of Queues grants at most from the next grant on (a drive that
    // offers more or fewer I/O queues than its configuration said).
    void offerQueues(uint16_t submission, uint16_t completion) {
        config_.maxIoSq = submission;
        config_.maxIoCq = completion;
    }

    // faults
    uint64_t armFault(const NvmeFaultRule& rule);
    void clearFaults() { faults_.clear(); }
    void loseInterrupts(uint64_t count) { interruptsToLose_ += count; }
    void setRegistersAllOnes(bool on) { allOnes_ = on; }
    // CSTS.RDY stops following CC.EN. Released, a controller whose EN is clear finishes its
    // reset: RDY clears after the ready delay.
    void setReadyStuck(bool on);
    void setShutdownStuck(bool on) { shutdownStuck_ = on; }
    void raiseFatalStatus();
    // A reset of the whole controller from outside the register block (a function-level reset
    // or a conventional reset of the PCI function): registers to their reset values, queues
    // and everything in flight gone, fatal status cleared.
    void controllerReset();
    // The slot's power (the platform's slot power methods): cut, the controller loses every
    // state it had, its function's configuration included, and answers nothing (registers read
    // all ones) until the power returns; restored, it starts from its power-on state.
    void setSlotPower(bool on);
    bool slotPowered() const { return slotPowered_; }
    uint64_t powerCycles() const { return powerCycles_; }
    // A firmware panic as the Open Compute Project's datacenter drives report it: the vendor
    // log 0xC1 (the Error Recovery log, whose reset wait time and reset action the drive's
    // configuration gives) takes the panic id (bytes 11:4); commands in flight are lost, no
    // new one is carried out, and a vendor event naming log 0xC1 is reported. Which reset ends
    // the panic: a controller reset (CC.EN cleared) or anything stronger, only a reset of the
    // whole controller from outside (a function reset), or none.
    // PowerCycle: only a loss of the slot's power ends it.
    enum class PanicEnds { ControllerReset, FunctionReset, PowerCycle, Never };
    // The vendor log 0xC1 from now on (a drive whose Error Recovery log carries its GUID).
    void setVendorLog(std::vector<uint8_t> log) { config_.vendorLog = std::move(log); }
    void panic(uint64_t panicId, PanicEnds ends);
    bool panicked() const { return panicked_; }
    // Posts an asynchronous event when the host has a request outstanding (else it waits).
    void raiseAsyncEvent(uint8_t type, uint8_t info, uint8_t logPage);
    void setTemperature(uint16_t kelvin) { config_.temperatureKelvin = kelvin; }
    // The serial number Identify Controller reports from now on (a drive exchanged behind the
    // function, or one whose identity changes with a reset).
    void setSerial(std::string serial) { config_.serial = std::move(serial); }
    // A byte of the telemetry data: set s's item (offset past its header) or block b.
    static uint8_t telemetrySetByte(uint32_t set, uint64_t offset) {
        return static_cast<uint8_t>(set * 29 + offset * 7 + (offset >> 12) * 3 + 1);
    }
    static uint8_t telemetryBlockByte(uint32_t block, uint64_t offset) {
        return static_cast<uint8_t>(block * 53 + offset * 11 + (offset >> 9) + 5);
    }
    // Critical-warning bits the health log reports besides those the controller state sets.
    void setCriticalWarning(uint8_t bits) { criticalWarning_ = bits; }
    // The composite temperature moves: above the over-temperature threshold (feature 4,
    // else WCTEMP) the temperature warning (critical warning bit 1) is set, below it clears.
    // A warning that is set and enabled in the Asynchronous Event Configuration (feature
    // 0x0B) is reported once as a SMART/health event; a masked one waits until the host
    // enables it again, and a reported one is reported again only after the host read the
    // health log (which clears the event).
    void driveTemperature(uint16_t kelvin);
    // Critical-warning bits the drive's own health conditions set (temperature).
    uint8_t healthWarnings() const { return healthWarnings_; }

    // observation
    const std::vector<std::string>& hostFaults() const { return hostFaults_; }
    void clearHostFaults() { hostFaults_.clear(); }
    const std::vector<CommandRecord>& history() const { return history_; }
    void clearHistory() { history_.clear(); }
    void keepHistory(bool on) { keepHistory_ = on; }
    uint32_t cc() const { return cc_; }
    uint32_t csts() const { return csts_; }
    bool ccWritten() const { return ccWrites_ > 0; }
    uint16_t grantedSq() const { return grantedSq_; }
    uint16_t grantedCq() const { return grantedCq_; }
    size_t ioSqCount() const;
    size_t ioCqCount() const;
    bool hmbEnabled() const { return hmbEnabled_; }
    // Host memory the controller may use now (physical address, bytes): every queue it has,
    // and while the host memory buffer is enabled its descriptor list and its chunks.
    std::vector<std::pair<uint64_t, uint64_t>> hostMemoryInUse() const;
    // Who answers whether host memory is still the host's to give the device (physical
    // address, bytes): with one set, every access the controller makes to host memory (queue
    // entries, PRP lists, data, the host memory buffer) is checked first; an access to memory
    // the host no longer owns is a host fault, and a write to it lands nowhere.
    void setHostMemoryCheck(std::function<bool(uint64_t physical, uint64_t bytes)> check) {
        hostMemoryCheck_ = std::move(check);
    }
    // Called after every host write of CC, with the value written.
    void setCcObserver(std::function<void(uint32_t cc)> observer) { ccObserver_ = std::move(observer); }
    const std::vector<HmbDescriptor>& hmbDescriptors() const { return hmb_; }
    uint32_t hmbSizePages() const { return hmbSize_; }
    uint32_t feature(uint8_t fid) const;
    uint32_t powerState() const { return powerState_; }
    // The SLC buffer's free space in percent (100 without a buffer) and whether a flush runs.
    uint64_t slcAvailablePercent();
    bool slcFlushing() const { return slcFlushing_; }
    uint64_t timestampMs() const { return timestampMs_; }
    uint64_t outstanding() const { return inFlight_; }
    // Firmware downloaded so far (Firmware Image Download) and the slot of the last commit.
    const std::vector<uint8_t>& firmwareImage() const { return firmwareImage_; }
    int committedSlot() const { return committedSlot_; }
    // The firmware slot information: the running slot, the one that runs after the next reset
    // (0: none) and a slot's revision text.
    uint8_t activeFirmwareSlot() const { return activeSlot_; }
    uint8_t pendingFirmwareSlot() const { return pendingSlot_; }
    std::string slotRevision(uint8_t slot) const;
    // A temperature threshold as last set (kelvin; 0 when never set): sensor 0 is the composite.
    uint16_t temperatureThreshold(unsigned sensor, bool under) const {
        return sensor < 9 ? tempThresholds_[sensor * 2 + (under ? 1 : 0)] : 0;
    }
    // What the last Security Send carried.
    const std::vector<uint8_t>& lastSecuritySend() const { return lastSecuritySend_; }
    uint32_t outstandingAers() const { return static_cast<uint32_t>(aers_.size()); }

    // MmioHandler
    uint64_t mmioRead(uint64_t offset, unsigned bytes) override;
    void mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override;

private:
    struct Sq {
        uint16_t id = 0;
        uint64_t base = 0;
        uint32_t entries = 0;
        uint16_t cqid = 0;
        uint32_t head = 0;
        uint32_t tail = 0;
        bool fetchScheduled = false;
    };
    struct Cq {
        uint16_t id = 0;
        uint64_t base = 0;
        uint32_t entries = 0;
        uint32_t head = 0;
        uint32_t tail = 0;
        bool phase = true;
        bool ien = true;
        uint16_t vector = 0;
        std::deque<std::array<uint32_t, 4>> waiting;  // entries held while the queue is full
        bool interruptPending = false;
    };
    struct Sqe {
        std::array<uint32_t, 16> dw{};
        uint8_t opcode() const { return dw[0] & 0xFF; }
        uint16_t cid() const { return dw[0] >> 16; }
        uint32_t nsid() const { return dw[1]; }
        uint64_t prp1() const { return dw[6] | uint64_t(dw[7]) << 32; }
        uint64_t prp2() const { return dw[8] | uint64_t(dw[9]) << 32; }
    };
    struct Outcome {
        uint16_t status = 0;  // SC | SCT << 8 | DNR << 14
        uint32_t dw0 = 0;
        int64_t latency = 0;
        bool never = false;
        bool held = false;  // asynchronous event request: completes later
        int64_t delay = 0;  // executed that much later
        // The first block that failed, for the error log; unset: the command's starting LBA.
        std::optional<uint64_t> errorLba;
    };

    static constexpr uint16_t kMore = 0x2000;  // the completion status's M bit, in Outcome::status
    static uint16_t status(uint8_t type, uint8_t code, bool dnr = false) {
        return static_cast<uint16_t>(code | type << 8 | (dnr ? 0x4000 : 0));
    }
    uint32_t pageSize() const { return 4096u << ((cc_ >> 7) & 0xF); }
    uint32_t doorbellStride() const { return 4u << config_.dstrd; }
    uint64_t capValue() const;
    void hostFault(std::string what);
    // Host memory the controller reads or writes (through the machine's DMA), checked against
    // the host's ownership when a check is set.
    void* hostMemory(uint64_t physical, uint64_t bytes, bool write, const char* what);

    void writeCc(uint32_t value);
    void enable();
    void resetQueues();
    void doorbell(uint32_t index, uint32_t value);
    void scheduleFetch(Sq& sq);
    void fetch(uint16_t sqid);
    void post(uint16_t cqid, uint16_t sqid, uint16_t cid, const Outcome& outcome);
    void writeCqe(Cq& cq, const std::array<uint32_t, 4>& entry);
    void signal(Cq& cq);
    void deliver(unsigned vector);
    void reevaluateIntx();
    template <class F>
    void later(int64_t delay, F fn);

    Outcome execute(uint16_t sqid, const Sqe& cmd);
    Outcome admin(const Sqe& cmd, uint16_t cid);
    Outcome nvm(const Sqe& cmd);
    uint16_t absentNamespace(uint32_t nsid) const;
    Outcome identify(const Sqe& cmd);
    Outcome createCq(const Sqe& cmd);
    Outcome createSq(const Sqe& cmd);
    Outcome deleteSq(const Sqe& cmd);
    Outcome deleteCq(const Sqe& cmd);
    Outcome getLogPage(const Sqe& cmd);
    Outcome setFeatures(const Sqe& cmd);
    Outcome getFeatures(const Sqe& cmd);
    Outcome vendor(const Sqe& cmd);
    Outcome telemetrySets(const Sqe& cmd);
    Outcome telemetryBlocks(const Sqe& cmd);
    Outcome firmwareDownload(const Sqe& cmd);
    Outcome firmwareCommit(const Sqe& cmd);
    uint8_t firmwareSlotField() const;
    void fillFirmwareSlotLog(std::vector<uint8_t>& page) const;
    void activatePendingFirmware();
    Outcome securitySend(const Sqe& cmd);
    Outcome securityReceive(const Sqe& cmd);
    Outcome readWrite(const Sqe& cmd, bool write);
    Outcome compare(const Sqe& cmd);
    Outcome verify(const Sqe& cmd);
    Outcome datasetManagement(const Sqe& cmd);
    Outcome mediaStatus(const hbxhw::media::Result& result, uint64_t slba);
    void recordError(uint16_t sqid, uint16_t cid, uint16_t status, uint64_t lba, uint32_t nsid);

    // Data movement through the command's PRPs; false (after a host fault) when the PRPs are
    // malformed. The host range is visited page by page.
    bool transfer(const Sqe& cmd, uint8_t* data, uint64_t bytes, bool toHost);
    // The data a command sends, as the medium reads it: host memory itself when the PRPs name
    // one run of it, else a copy in the controller's buffer (valid until the next command).
    // Null (after a host fault) when the PRPs are malformed.
    const uint8_t* dataFromHost(const Sqe& cmd, uint64_t bytes);
    bool prpSegments(uint64_t prp1, uint64_t prp2, uint64_t bytes,
                     std::vector<std::pair<uint64_t, uint32_t>>* out);

    struct NamespaceState {
        NamespaceSpec spec;
        std::unique_ptr<hbxhw::media::BlockStore> owned;
        hbxhw::media::BlockStore* store = nullptr;
        // Each block's metadata as the host last wrote it (zeros where never written).
        std::map<uint64_t, std::vector<uint8_t>> metadata;
    };
    NamespaceState* ns(uint32_t nsid);
    // Read (0x02), Write (0x01) and Compare (0x05) of a namespace whose blocks carry metadata.
    Outcome withMetadata(const Sqe& cmd, NamespaceState& n);

    NvmeConfig config_;
    hbxhw::pci::PciFunction pci_;
    uint64_t bar0_ = 0;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    uint64_t generation_ = 0;  // bumped at every controller reset: stale events do nothing

    std::function<void(unsigned)> sink_;
    std::function<void(uint32_t)> ccObserver_;
    std::function<bool(uint64_t, uint64_t)> hostMemoryCheck_;
    std::vector<uint8_t> strayWrites_;  // where a write to memory the host gave up lands
    // Kept from one command to the next: a command's PRP segments and the data of a read (or
    // of a write that spans pages), so moving data allocates nothing once they have grown.
    std::vector<std::pair<uint64_t, uint32_t>> prpScratch_;
    std::vector<uint8_t> ioBuffer_;
    InterruptMode mode_ = InterruptMode::MsiX;
    unsigned vectors_ = 32;
    uint64_t interruptsToLose_ = 0;
    uint64_t interruptsRaised_ = 0;
    bool intxLine_ = false;

    uint32_t cc_ = 0;
    uint32_t csts_ = 0;
    uint32_t aqa_ = 0;
    uint64_t asq_ = 0, acq_ = 0;
    uint32_t intms_ = 0;
    uint64_t ccWrites_ = 0;
    bool allOnes_ = false, readyStuck_ = false, shutdownStuck_ = false;
    bool panicked_ = false;
    bool slotPowered_ = true;
    uint64_t powerCycles_ = 0;
    PanicEnds panicEnds_ = PanicEnds::ControllerReset;

    std::map<uint16_t, Sq> sqs_;
    std::map<uint16_t, Cq> cqs_;
    uint16_t grantedSq_ = 0, grantedCq_ = 0;
    bool queuesGranted_ = false;
    uint64_t inFlight_ = 0;

    std::vector<NamespaceState> namespaces_;
    std::map<uint8_t, uint32_t> features_;
    std::array<uint8_t, 256> apstTable_{};
    uint64_t timestampMs_ = 0;
    int64_t timestampSetAt_ = 0;
    std::array<uint16_t, 18> tempThresholds_{};  // [sensor*2 + under]
    uint32_t powerState_ = 0;
    uint64_t slcUsed_ = 0;
    bool slcFlushing_ = false;
    int64_t slcSettledAt_ = 0;
    void settleSlc();
    void slcWritten(uint64_t bytes);
    Outcome slcFlush(const Sqe& cmd, bool start);

    bool hmbEnabled_ = false;
    std::vector<HmbDescriptor> hmb_;
    uint32_t hmbSize_ = 0;
    uint64_t hmbListAddress_ = 0;

    struct Aer {
        uint16_t cid;
    };
    std::deque<Aer> aers_;
    struct PendingEvent {
        uint8_t type, info, logPage;
    };
    std::deque<PendingEvent> pendingEvents_;
    std::deque<std::array<uint8_t, 64>> errorLog_;
    uint64_t errorCount_ = 0;

    struct ArmedFault {
        NvmeFaultRule rule;
        uint64_t seen = 0;
        uint64_t fired = 0;
    };
    std::vector<ArmedFault> faults_;

    // health counters
    uint64_t hostReads_ = 0, hostWrites_ = 0, mediaErrors_ = 0;
    uint64_t bytesRead_ = 0, bytesWritten_ = 0;

    uint8_t criticalWarning_ = 0;
    uint8_t healthWarnings_ = 0;          // conditions the drive itself sets
    uint8_t healthWarningsReported_ = 0;  // reported and not yet cleared by a log read
    void raiseHealthEvents();
    std::vector<uint8_t> firmwareImage_;
    int committedSlot_ = -1;
    uint8_t activeSlot_ = 1;
    uint8_t pendingSlot_ = 0;
    std::map<uint8_t, std::string> slotRevisions_;
    std::vector<uint8_t> lastSecuritySend_;

    std::vector<std::string> hostFaults_;
    std::vector<uint32_t> intmsWrites_, intmcWrites_;
    std::vector<CommandRecord> history_;
    bool keepHistory_ = true;
};

}  // namespace hbxhw::nvme
