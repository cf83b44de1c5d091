// The AHCI function of a simulated machine as its HBA shows it: each
// implemented port with the link its SATA Status register (PxSSTS) reports
// (device detection, speed generation, interface power) and the device
// signature, and the disk on the port as it identifies itself (IDENTIFY
// DEVICE: model, serial, firmware, capacity). Read from the model's registers
// and the disk's own identify data, so it says what a host would find, also
// when the driver never touched the port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hw/ahci/AhciHba.h"
#include "sim/MachineDescription.h"

namespace hbxsim {

// A SATA disk as its IDENTIFY DEVICE data describes it.
struct SataIdentity {
    std::string model, serial, firmware;  // as the disk reports them (any bytes), blanks trimmed
    uint64_t sectors = 0;                 // user-addressable logical sectors
    uint32_t sectorSize = 0;              // logical sector bytes
    uint64_t bytes() const { return sectors * sectorSize; }
};

// Decodes the identify words (ATA strings: two characters per word, the first in the high
// byte); the capacity from the 48-bit count when the disk has the feature set, else the
// 28-bit one.
SataIdentity sataIdentity(const std::array<uint16_t, 256>& identify);

struct AhciPortView {
    unsigned port = 0;
    uint32_t ssts = 0;       // PxSSTS as read
    uint32_t signature = 0;  // PxSIG
    unsigned detection = 0;  // PxSSTS.DET
    unsigned speed = 0;      // PxSSTS.SPD: 1..3 = Gen1..Gen3, 0 = no link
    unsigned power = 0;      // PxSSTS.IPM
    uint32_t sctl = 0;       // PxSCTL as read (IPM: the states the host forbids)
    uint32_t devslp = 0;     // PxDEVSLP as read
    uint32_t cmd = 0;        // PxCMD as read (ALPE, ASP: the host's own link power management)
    std::string drive;       // the description's drive on the port ("" for none)
    bool keptAway = false;   // that drive was kept away for the run
    std::optional<SataIdentity> disk;  // the device on the port, when one is attached
    // A hybrid disk's cache as the disk keeps it: size, whether the host turned
    // hints on, the queued commands that carried one and the blocks cached.
    struct Hybrid {
        uint64_t cacheBlocks = 0;
        bool hintsEnabled = false;
        uint64_t hintedCommands = 0;
        uint64_t cachedBlocks = 0;
    };
    std::optional<Hybrid> hybrid;
    bool devicePresent() const { return detection == 1 || detection == 3; }
    bool devSleepSupported() const { return (devslp & 0x2) != 0; }
    bool devSleepEnabled() const { return (devslp & 0x1) != 0 && (sctl & 0x600) == 0; }
    // (DM + 1) x DITO: how long the link stays idle in Slumber before the HBA asserts DevSleep.
    unsigned devSleepIdleMs() const { return ((devslp >> 25 & 0xF) + 1) * (devslp >> 15 & 0x3FF); }
};

struct AhciView {
    unsigned ports = 0;              // ports the description gives the function
    uint32_t portsImplemented = 0;   // PI
    unsigned interfaceSpeed = 0;     // CAP.ISS: the fastest generation the HBA supports
    std::vector<AhciPortView> portViews;  // implemented ports, lowest first
};

// Reads the HBA now (test thread, machine not running). `full` names the drives, the kept-away
// ones included (`missing`).
AhciView ahciView(hbxhw::ahci::AhciHba& hba, const MachineDescription& full, const std::vector<std::string>& missing);

// "Gen3 (6.0 Gbit/s)"; "-" without a link.
std::string sataSpeedText(unsigned speed);
// "up, active", "device present, no link", "no device", "offline", ...
std::string sataLinkText(const AhciPortView& port);
// "host-initiated, partial and slumber", "device-initiated", "off", ...
std::string linkPowerText(const AhciPortView& port);
// "on after 300 ms idle (exit 20 ms, assert 10 ms)", "off", "not supported"
std::string devSleepText(const AhciPortView& port);

nlohmann::ordered_json ahciJson(const AhciView& view);
std::string ahciText(const AhciView& view);

}  // namespace hbxsim
