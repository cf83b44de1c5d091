// A SATA hard disk as the ATA command set describes it: the task-file a command
// arrives with, the protocol it needs (non-data, PIO, DMA or first-party DMA
// queued), and what the device answers: status, error, the address of a
// failure, and the data that moves. The link and the transport (FISes, PRDs)
// are the host bus adapter's business; this class is only the device.
//
// The medium is a hw/media block store, so the disk shares the raw image files
// of the machine's NVMe drives, their volatile write cache (FUA, flush, power
// loss) and their fault maps: a sector marked bad reads back UNC with its LBA,
// a command fault becomes a time-out, an aborted command, a lost link or a
// removed device.
//
// Power follows the ATA power management and power-up-in-standby feature
// sets: a disk in standby spins up before it touches the medium (which takes
// time), and one that powered up in standby with SET FEATURES spin-up
// required aborts media commands until the host sends that subcommand.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hw/ahci/SataHybrid.h"
#include "hw/media/BlockStore.h"

namespace hbxhw::ahci {

// ATA command opcodes the disk implements.
namespace ata {
inline constexpr uint8_t DataSetManagement = 0x06;
inline constexpr uint8_t ReadDmaExt = 0x25;
inline constexpr uint8_t ReadLogExt = 0x2F;
inline constexpr uint8_t WriteDmaExt = 0x35;
inline constexpr uint8_t WriteDmaFuaExt = 0x3D;
inline constexpr uint8_t ReadVerify = 0x40;
inline constexpr uint8_t ReadVerifyExt = 0x42;
inline constexpr uint8_t ReadLogDmaExt = 0x47;
inline constexpr uint8_t ReadFpdmaQueued = 0x60;
inline constexpr uint8_t WriteFpdmaQueued = 0x61;
inline constexpr uint8_t ExecuteDeviceDiagnostic = 0x90;
inline constexpr uint8_t DownloadMicrocode = 0x92;
inline constexpr uint8_t DownloadMicrocodeDma = 0x93;
inline constexpr uint8_t Packet = 0xA0;
inline constexpr uint8_t Smart = 0xB0;
inline constexpr uint8_t ReadDma = 0xC8;
inline constexpr uint8_t WriteDma = 0xCA;
inline constexpr uint8_t StandbyImmediate = 0xE0;
inline constexpr uint8_t IdleImmediate = 0xE1;
inline constexpr uint8_t Standby = 0xE2;
inline constexpr uint8_t Idle = 0xE3;
inline constexpr uint8_t CheckPowerMode = 0xE5;
inline constexpr uint8_t FlushCache = 0xE7;
inline constexpr uint8_t FlushCacheExt = 0xEA;
inline constexpr uint8_t IdentifyDevice = 0xEC;
inline constexpr uint8_t SetFeatures = 0xEF;

// Status register bits.
inline constexpr uint8_t StsErr = 0x01;
inline constexpr uint8_t StsDrq = 0x08;
inline constexpr uint8_t StsDf = 0x20;
inline constexpr uint8_t StsDrdy = 0x40;
inline constexpr uint8_t StsBsy = 0x80;
// Error register bits.
inline constexpr uint8_t ErrAbrt = 0x04;
inline constexpr uint8_t ErrIdnf = 0x10;
inline constexpr uint8_t ErrUnc = 0x40;
inline constexpr uint8_t ErrIcrc = 0x80;

// The signature an ATA device reports after a reset (count, LBA low/mid/high).
inline constexpr uint32_t kAtaSignature = 0x00000101;
}  // namespace ata

// A command as the device receives it in a Register Host-to-Device FIS.
struct AtaCommand {
    uint8_t command = 0;
    uint16_t features = 0;  // 15:8 from the FIS's features (exp)
    uint64_t lba = 0;       // 48 bits
    uint8_t device = 0;
    uint16_t count = 0;     // 15:8 from the FIS's count (exp)
    uint8_t control = 0;
    uint32_t auxiliary = 0;  // FIS bytes 16-19 (a queued command's hybrid hint)
    // The command packet of a PACKET command (the command table's ATAPI area).
    std::array<uint8_t, 16> packet{};
};

enum class AtaProtocol { NonData, PioIn, PioOut, DmaIn, DmaOut, FpdmaIn, FpdmaOut };

// What the transport must know before the command runs: its protocol and how
// many bytes move (an FPDMA command also its tag).
struct AtaPlan {
    AtaProtocol protocol = AtaProtocol::NonData;
    uint64_t bytes = 0;
    uint8_t tag = 0;
    bool queued() const { return protocol == AtaProtocol::FpdmaIn || protocol == AtaProtocol::FpdmaOut; }
    bool toHost() const {
        return protocol == AtaProtocol::PioIn || protocol == AtaProtocol::DmaIn || protocol == AtaProtocol::FpdmaIn;
    }
};

// How a command ends, beyond its registers.
enum class AtaFate {
    Completes,  // the ending status reaches the host after `latency`
    Never,      // the device keeps the command for ever (a time-out for the host)
    LinkLost,   // the link dropped under the command; the device sends COMINIT again
    Removed,    // the device left the port
};

struct AtaResult {
    AtaFate fate = AtaFate::Completes;
    uint8_t status = ata::StsDrdy;
    uint8_t error = 0;
    uint64_t lba = 0;
    uint8_t device = 0;
    uint16_t count = 0;
    // Data to the host: whole for a success, the sectors before the failing one
    // for a medium error on a read.
    std::vector<uint8_t> data;
    int64_t latency = 0;  // 100 ns units
    bool failed() const { return status & ata::StsErr; }
};

enum class PowerUpInStandby {
    Off,                 // spins up at power on
    IdentifyIncomplete,  // IDENTIFY word 2 = 37C8h: SET FEATURES spin-up needed, data incomplete
    IdentifyComplete,    // IDENTIFY word 2 = 738Ch: SET FEATURES spin-up needed, data complete
};

struct SataDiskConfig {
    std::string serial = "SIMSATA0000000000001";  // up to 20 ASCII characters
    std::string model = "Simulated SATA Disk";    // up to 40
    std::string firmware = "1.0";                 // up to 8
    uint64_t sectors = 1 << 20;                   // when the disk keeps its own store
    uint32_t sectorSize = 512;
    bool writeCache = true;  // volatile write cache enabled at power on
    // The medium when the caller keeps one (a drive's image file); it must outlive the disk
    // and its geometry replaces sectors/sectorSize. Null: the disk keeps a store in RAM.
    hbxhw::media::BlockStore* store = nullptr;
    hbxhw::media::StoreConfig storeConfig;
    unsigned maxSpeed = 3;          // 1 = 1.5, 2 = 3, 3 = 6 Gbit/s
    uint16_t rotationRate = 7200;   // IDENTIFY word 217; 1 = solid state
    PowerUpInStandby powerUpInStandby = PowerUpInStandby::Off;
    int64_t spinUpTime = 20'000'000;  // standby to active, 100 ns units (2 s)
    int64_t commandTime = 500;        // a command that does not touch the medium (50 us)
    uint8_t temperatureCelsius = 35;
    bool smartThresholdExceeded = false;
    // DOWNLOAD MICROCODE (DMA) with offsets, saved for a later activation: the
    // segment sizes the disk reports (in 512-byte blocks; 0 = not reported)
    // in the IDENTIFY DEVICE data log's supported-capabilities page.
    struct Microcode {
        bool supported = false;
        bool dmaSupported = true;
        uint16_t minimumBlocks = 0;
        uint16_t maximumBlocks = 0;
        bool deferredActivation = true;
    } microcode;
    // A hybrid disk: a non-volatile cache the host steers with hints.
    SataHybridConfig hybrid;
    // The advanced power management feature set, and its level at power on
    // (0: the feature starts disabled).
    struct Apm {
        bool supported = false;
        uint8_t levelAtPowerOn = 0x80;
    } apm;
};

enum class DiskPowerMode { Active, Idle, Standby };

class SataDisk {
public:
    explicit SataDisk(SataDiskConfig config);
    virtual ~SataDisk();
    SataDisk(const SataDisk&) = delete;
    SataDisk& operator=(const SataDisk&) = delete;

    const SataDiskConfig& config() const { return config_; }
    hbxhw::media::BlockStore& store() { return *store_; }
    virtual uint32_t signature() const { return ata::kAtaSignature; }

    // The protocol and transfer the command needs. A command the device will refuse is
    // non-data (its refusal is execute()'s answer).
    virtual AtaPlan plan(const AtaCommand& cmd) const;
    // Runs the command. `dataOut` holds the plan's bytes for a command that moves data to
    // the device. `queuedOutstanding`: queued commands the device holds besides this one.
    virtual AtaResult execute(const AtaCommand& cmd, std::span<const uint8_t> dataOut, uint32_t queuedOutstanding);

    // A queued command failed and the device told the host: it aborts every other queued
    // command and refuses new ones until the host reads the NCQ command error log.
    // `nonQueued`: a non-queued command was the cause (NQ in the log).
    void queuedError(uint8_t tag, const AtaCommand& cmd, const AtaResult& result, bool nonQueued);
    bool queuedErrorPending() const { return ncqErrorPending_; }

    // COMRESET or software reset: the device returns to its reset defaults (commands gone,
    // the NCQ error state cleared); power mode and features survive.
    virtual void reset();
    // Power is cut and comes back: unflushed writes meet the store's power-loss fate, and the
    // device starts as at power on (in standby when it powers up in standby).
    virtual void powerCycle();

    DiskPowerMode powerMode() const { return mode_; }
    bool spinUpRequired() const { return awaitingSpinUp_; }
    // IDLE IMMEDIATE with the unload feature parked the heads; the next media access loads them.
    bool headsUnloaded() const { return headsUnloaded_; }
    // The next n SET FEATURES spin-up subcommands fail (the motor does not come up).
    void failSpinUps(unsigned n) { failSpinUps_ = n; }
    std::array<uint16_t, 256> identifyData() const;
    // Microcode the host downloaded and not yet activated, and how often an
    // activation took a new image.
    const std::vector<uint8_t>& pendingMicrocode() const { return pendingMicrocode_; }
    unsigned microcodeActivations() const { return microcodeActivations_; }
    // A SMART log's 512-byte page (host logs 80h-9Fh keep what the host wrote).
    std::vector<uint8_t> smartLog(uint8_t address, uint8_t page) const;
    // The hybrid cache, or null for a disk without one.
    SataHybrid* hybrid() { return hybrid_.get(); }
    const SataHybrid* hybrid() const { return hybrid_.get(); }
    // IDLE IMMEDIATE commands without the unload feature the disk took.
    unsigned idleImmediates() const { return idleImmediates_; }
    // The APM level in force (0: the feature is disabled), and how often the host set one.
    uint8_t apmLevel() const { return apmLevel_; }
    unsigned apmLevelsSet() const { return apmLevelsSet_; }

private:
    AtaResult readWrite(const AtaCommand& cmd, std::span<const uint8_t> dataOut, bool write, bool fua, bool ext);
    AtaResult queuedReadWrite(const AtaCommand& cmd, std::span<const uint8_t> dataOut, bool write);
    AtaResult media(bool write, uint64_t lba, uint64_t count, std::span<const uint8_t> dataOut, bool fua);
    AtaResult flush();
    AtaResult verify(const AtaCommand& cmd, bool ext);
    AtaResult dataSetManagement(const AtaCommand& cmd, std::span<const uint8_t> dataOut);
    AtaResult readLog(const AtaCommand& cmd);
    AtaResult smart(const AtaCommand& cmd, std::span<const uint8_t> dataOut);
    AtaResult downloadMicrocode(const AtaCommand& cmd, std::span<const uint8_t> dataOut);
    std::vector<uint8_t> identifyLogPage(uint8_t page) const;
    AtaResult setFeatures(const AtaCommand& cmd);
    AtaResult identify();
    AtaResult standby();
    AtaResult done(int64_t latency) const;
    AtaResult aborted() const;
    AtaResult fromStore(const hbxhw::media::Result& r, uint64_t lba, bool write);
    // The time to bring the medium back from standby, or nullopt when it may not spin up
    // on its own (power-up in standby waiting for SET FEATURES).
    std::optional<int64_t> wake();
    std::vector<uint8_t> smartPage() const;
    std::vector<uint8_t> smartThresholds() const;

    SataDiskConfig config_;
    std::unique_ptr<hbxhw::media::BlockStore> owned_;
    hbxhw::media::BlockStore* store_ = nullptr;
    DiskPowerMode mode_ = DiskPowerMode::Active;
    bool awaitingSpinUp_ = false;  // powered up in standby, SET FEATURES spin-up needed
    bool puisEnabled_ = false;
    bool smartEnabled_ = true;
    bool lookAhead_ = true;
    bool headsUnloaded_ = false;
    unsigned failSpinUps_ = 0;
    bool ncqErrorPending_ = false;
    std::array<uint8_t, 512> ncqErrorLog_{};
    uint64_t powerCycles_ = 1;
    std::vector<uint8_t> pendingMicrocode_;
    unsigned microcodeActivations_ = 0;
    // Host-specific SMART logs 80h-9Fh, 16 pages each, written with SMART WRITE LOG.
    std::vector<uint8_t> hostLogs_;
    std::unique_ptr<SataHybrid> hybrid_;
    unsigned idleImmediates_ = 0;
    uint8_t apmLevel_ = 0;
    unsigned apmLevelsSet_ = 0;
};

}  // namespace hbxhw::ahci
