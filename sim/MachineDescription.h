// What a simulated machine is made of: processors, memory, the remapping
// controller and the drives behind it. hbxsim reads it from a TOML document
// (a built-in one when the user names none); the document is outside input, so
// every value is checked here and a bad one is refused with a message that
// names the document and the key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hbxsim {

class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class DriveBus { Sata, Nvme };

const char* busName(DriveBus bus);  // "SATA", "NVMe"

struct DriveDescription {
    std::string name;      // the drive's handle in hbxsim ("sata0"), unique in the machine
    DriveBus bus = DriveBus::Sata;
    unsigned slot = 0;     // AHCI port of a SATA disk; position behind the controller of an NVMe drive
    std::string model;     // identify data: at most 40 printable ASCII characters
    std::string serial;    // at most 20
    std::string firmware;  // at most 8
    uint32_t sectorSize = 512;
    uint64_t sectors = 0;
    bool writeCache = true;  // volatile write cache present and enabled
    std::string image;       // backing file, a plain name inside the state directory
    // A SATA disk's non-volatile cache in bytes, which makes it a hybrid disk; 0 for none.
    uint64_t hybridCacheBytes = 0;
    // NVMe only: the side of the maker's hybrid module the drive is ("memory", the fast side;
    // "storage", the slow side), which gives it the module's PCI identity; "" a plain drive.
    std::string hybrid;
    // NVMe only: the size of the drive's SLC write buffer in bytes, reported through the
    // maker's vendor fields; 0 for a drive without one.
    uint64_t slcBufferBytes = 0;

    uint64_t capacityBytes() const { return sectors * sectorSize; }
};

// An optical drive on an AHCI port ([[ahci.optical]]): an empty CD/DVD drive,
// in a zero-power bay (the platform switches its power and its eject button
// raises device attention) or not.
struct OpticalDescription {
    std::string name;     // "odd0", unique among the machine's drives
    unsigned port = 0;    // its AHCI port, not shared with a disk
    std::string model;    // IDENTIFY PACKET model, at most 40
    std::string serial;   // at most 20
    bool zeroPower = false;
    bool tray = true;     // tray loading ("tray"), else slot loading ("slot")
};

struct MachineDescription {
    std::string name;
    std::string origin;  // where it came from: "built-in" or the file's path
    uint64_t seed = 1;
    unsigned processors = 4;
    std::string cpuBrand;
    uint64_t memoryBytes = 0;
    uint32_t platformGeneration = 13;  // what the firmware reports to the driver
    uint32_t platformType = 7;
    bool acceleration = true;          // the firmware offers the accelerated volume
    // The firmware offers the non-volatile cache (the version record's NVM attribute and both
    // feature sets): "nv-cache"; a description that does not name it describes a platform
    // without it, and the built-in machine has it.
    bool nvCache = false;
    // The RAID engine's volatile read/write cache ("dram-cache"): bytes, 0
    // for none; unset, the driver's default (16 MiB).
    std::optional<uint64_t> dramCacheBytes;
    std::string controllerModel;  // the PCIe storage remapping controller
    unsigned ahciPorts = 0;       // ports of the AHCI function; 0 = no AHCI function
    std::vector<DriveDescription> drives;  // SATA disks by port, then NVMe drives by slot
    std::vector<OpticalDescription> opticals;  // optical drives by port
    // What the platform reports powers the machine once the driver runs: "ac", "dc"
    // (battery), or "" (nothing reported: the driver assumes AC after a while).
    std::string powerSource;
    // The system's effective power mode while the driver runs: "battery", "balanced",
    // "performance", or "" (the system's default, balanced). A platform that names one asks
    // the bus driver to manage its NVMe drives' link rates.
    std::string powerMode;

    static const char* builtInText();
    static MachineDescription builtIn();
    // Throws DescriptionError; origin is named in every message. A machine with more storage
    // functions than the bus driver has paths is refused, unless `beyondPaths` asks for one
    // (the bus driver's own behaviour at its limit, for its tests).
    static MachineDescription parse(std::string_view text, const std::string& origin, bool beyondPaths = false);
    static MachineDescription load(const std::filesystem::path& file);

    const DriveDescription* findDrive(std::string_view driveName) const;
};

// The most processors the platform's scheduler builds in one processor group
// (its affinity is one 64-bit mask); hbxsim's machines have one group.
constexpr unsigned kSchedulerProcessorLimit = 64;
// The least memory a machine needs to run the RAID engine: its host block
// (from the engine's own sizing) and room for the platform beside it.
uint64_t minimumMemoryBytes();
// The serial that tells drives apart, as the driver's reader makes it from
// the drive's identify field (its printable characters, the last 16 of them)
// and as RAID metadata keeps it.
std::string identifyingSerial(const std::string& serial);

// "480 GB", "1 TiB", "4096" (bytes); decimal and binary units. Throws
// DescriptionError on anything else, on overflow and on a zero size.
uint64_t parseSize(std::string_view text);
// The shortest exact rendering in the units drives are sold in: "480 GB",
// "256 MiB", "1000204886016 bytes" when neither fits.
std::string formatSize(uint64_t bytes);

}  // namespace hbxsim
