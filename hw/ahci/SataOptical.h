// A SATA optical drive: a PACKET device (signature EB140101h) that answers
// IDENTIFY PACKET DEVICE and carries SCSI commands of the multimedia command
// set inside ATA PACKET commands, as SATA and AHCI describe the transport and
// MMC/SPC the commands: INQUIRY, TEST UNIT READY, REQUEST SENSE, READ
// CAPACITY, READ(10)/(12), GET CONFIGURATION, MODE SENSE(10), START STOP UNIT
// (load and eject), PREVENT ALLOW MEDIUM REMOVAL and GET EVENT STATUS
// NOTIFICATION. A failed packet command ends with ERR in the status and the
// sense key in the error register's high nibble; the sense data waits for
// REQUEST SENSE.
//
// The medium is a byte image of 2048-byte blocks that a test puts in, takes
// out, or ejects with the tray; power on and a new medium raise a unit
// attention. Tests can make chosen commands fail with chosen sense.
//
// A drive in a zero-power bay also reports device attention (IDENTIFY word 77
// bit 4): the bay's power switch (setPowered) removes and restores its power,
// and while it is powered its eject button is an eject-request event.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "hw/ahci/SataDisk.h"

namespace hbxhw::ahci {

inline constexpr uint32_t kAtapiSignature = 0xEB140101;
inline constexpr uint32_t kOpticalBlockBytes = 2048;

struct SataOpticalConfig {
    std::string vendor = "HBX";               // INQUIRY, up to 8
    std::string product = "Sim DVD-ROM";      // INQUIRY, up to 16
    std::string revision = "1.00";            // INQUIRY and IDENTIFY firmware, up to 4
    std::string serial = "SIMODD00000000000001";  // IDENTIFY, up to 20
    std::string model = "HBX Sim DVD-ROM";    // IDENTIFY, up to 40
    // The medium (padded to whole blocks); empty with mediumPresent = false is an empty tray.
    std::vector<uint8_t> medium;
    bool mediumPresent = true;
    bool trayLoading = true;   // a tray (GET CONFIGURATION loading mechanism 001b); false: a slot
    bool zeroPower = false;    // device attention supported (IDENTIFY word 77 bit 4)
    bool dmaDirRequired = false;  // IDENTIFY word 62 bit 15: DMA data-in needs features bit 2
    unsigned maxSpeed = 1;
    int64_t commandTime = 1'000;  // 100 us
};

// A sense condition a test makes a command end with.
struct OpticalSense {
    uint8_t key = 0, asc = 0, ascq = 0;
};

class SataOptical : public SataDisk {
public:
    explicit SataOptical(SataOpticalConfig config);

    const SataOpticalConfig& opticalConfig() const { return config_; }

    uint32_t signature() const override { return kAtapiSignature; }
    AtaPlan plan(const AtaCommand& cmd) const override;
    AtaResult execute(const AtaCommand& cmd, std::span<const uint8_t> dataOut, uint32_t queuedOutstanding) override;
    void reset() override;
    void powerCycle() override;

    // ---- the medium and the tray
    void insertMedium(std::vector<uint8_t> image);
    void removeMedium();
    bool mediumPresent() const { return present_; }
    bool trayOpen() const { return trayOpen_; }
    uint32_t blocks() const { return static_cast<uint32_t>(image_.size() / kOpticalBlockBytes); }
    const std::vector<uint8_t>& image() const { return image_; }

    // ---- sense injection: the next `times` packet commands with this operation code
    // (0xFF: any but REQUEST SENSE) end with CHECK CONDITION and the sense.
    void injectSense(uint8_t opcode, OpticalSense sense, unsigned times = 1);

    // ---- the zero-power bay: power removed and restored; the eject button while powered
    void setPowered(bool on);
    bool powered() const { return powered_; }
    void pressEjectButton();

    // ---- observation
    const std::vector<std::array<uint8_t, 16>>& packets() const { return packets_; }
    const std::vector<uint16_t>& packetFeatures() const { return features_; }
    void clearLog() {
        packets_.clear();
        features_.clear();
    }
    std::array<uint16_t, 256> identifyPacketData() const;
    uint64_t powerOffs() const { return powerOffs_; }

private:
    struct Injected {
        uint8_t opcode;
        OpticalSense sense;
    };
    AtaResult packet(const AtaCommand& cmd);
    AtaResult good(std::vector<uint8_t> data, uint32_t allocation);
    AtaResult check(OpticalSense sense);
    AtaResult ataDone() const;
    AtaResult ataAborted() const;
    // The condition a medium command meets: none when the medium is ready.
    bool notReady(OpticalSense* sense) const;
    std::vector<uint8_t> inquiry() const;
    AtaResult requestSense(const uint8_t* cdb);
    AtaResult readCapacity();
    AtaResult read(uint64_t lba, uint64_t count, const uint8_t* cdb);
    AtaResult getConfiguration(const uint8_t* cdb);
    AtaResult modeSense(const uint8_t* cdb);
    AtaResult startStop(const uint8_t* cdb);
    AtaResult eventStatus(const uint8_t* cdb);

    SataOpticalConfig config_;
    std::vector<uint8_t> image_;
    bool present_ = false;
    bool trayOpen_ = false;
    bool powered_ = true;
    bool preventRemoval_ = false;
    bool asyncNotification_ = false;
    OpticalSense pending_{};       // waiting for REQUEST SENSE
    OpticalSense unitAttention_{}; // key 6 while one is pending
    uint8_t mediaEvent_ = 0;       // GET EVENT STATUS NOTIFICATION media event code
    std::deque<Injected> injected_;
    std::vector<std::array<uint8_t, 16>> packets_;
    std::vector<uint16_t> features_;
    uint64_t powerOffs_ = 0;
};

}  // namespace hbxhw::ahci
