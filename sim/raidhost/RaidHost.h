// The RAID engine on a simulated machine, with hbxsim playing the RAID port
// layer around it until the driver's own port layer owns the engine.
//
// The stand-in does what the port layer does for the engine: it installs the
// host services, builds the engine in its host block with the engine's own
// sizing, starts the worker, lets the machine's drives arrive, ends the first
// enumeration (the engine reads the configuration from the drives' metadata),
// records the volume targets the engine exposes, and carries host requests to
// a volume's I/O path. Member requests are served from the drives' media
// stores; a DPC posts their completion to the worker, as the transport does.
//
// The engine is linked into hbxsim, not taken from the loaded driver image:
// one RaidHost at a time per process, on a machine whose driver is not loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimMachine.h"

class RaidDev;
class RaidQob;

namespace hbxsim {

// A volume the engine found and exposed.
struct RaidVolumeInfo {
    std::string name;                  // as the metadata holds it: any bytes
    unsigned level = 0;                // as the user names it: 0, 1, 10, 3, 5, 30, 50
    uint32_t stripKiB = 0;
    uint64_t capacityBytes = 0;       // what the host sees
    std::vector<std::string> members;  // drive names, in member order
    std::vector<std::string> missingMembers;  // members the engine does not have (drive names when known)
    std::string state;                 // Normal, Degraded, Failed (", migrating" while it migrates)
    std::string mode;                  // the engine's volume mode
    bool exposed = false;              // a target was created for it
    bool refused = false;              // found, but the engine built no layout for it (level not served)
};

// A drive that carries RAID metadata the engine built no volume from.
struct RefusedDriveInfo {
    std::string drive;
    std::string reason;  // why, in words
    struct Volume {
        std::string name;
        unsigned level = 0;
        unsigned members = 0;
    };
    std::vector<Volume> volumes;  // the volumes its metadata describes (when readable)
};

// The end of one host request.
struct RaidIoResult {
    bool completed = false;  // false: the engine never answered
    uint16_t status = 0;     // 0 success
    uint16_t detail = 0;
    bool ok() const { return completed && status == 0; }
};

class RaidHost {
public:
    // The most one request carries (the engine splits what it must).
    static constexpr uint32_t kMaxRequestBytes = 1u << 20;
    static constexpr uint32_t kBlockBytes = 512;

    // `missing`: drives that stay away for this run (as if pulled), so that
    // a volume can be run degraded.
    explicit RaidHost(SimMachine& sim, std::vector<std::string> missing = {});
    // Tears the engine down when start() built one.
    ~RaidHost();
    RaidHost(const RaidHost&) = delete;
    RaidHost& operator=(const RaidHost&) = delete;

    // Engine, worker, drive arrival and the first enumeration. False with a
    // reason in error() when the engine could not be brought up.
    bool start();
    const std::string& error() const { return error_; }
    bool started() const { return engine_ != nullptr; }

    // The engine's volumes, in its slot order.
    std::vector<RaidVolumeInfo> volumes();
    bool findVolume(const std::string& name, RaidVolumeInfo* info = nullptr);
    // Drives (present this run) whose metadata no volume of the engine uses:
    // metadata the engine refused, could not read, or left from an older
    // configuration.
    std::vector<RefusedDriveInfo> refusedDrives();

    // Host requests in blocks of 512 bytes; `bytes` a multiple of it. Up to
    // `depth` requests of at most kMaxRequestBytes are in flight at once.
    RaidIoResult write(const std::string& volume, uint64_t lba, const uint8_t* data, uint64_t bytes,
                       unsigned depth = 8);
    RaidIoResult read(const std::string& volume, uint64_t lba, uint8_t* data, uint64_t bytes, unsigned depth = 8);

    // Ends the worker and gives back every block; idempotent.
    void stop();

    // The engine's trace lines since start (level 1 to 5, text).
    std::vector<std::pair<unsigned, std::string>> traceLines() const;
    // A failed engine check was reported.
    bool engineCheckFailed() const;

    // How long (virtual 100 ns) a step may take before it is given up.
    int64_t stepLimit = 120ll * 10'000'000;

    class Port;

private:
    RaidIoResult transfer(const std::string& volume, bool write, uint64_t lba, uint8_t* data, uint64_t bytes,
                          unsigned depth);
    RaidDev* volumeNamed(const std::string& name);

    SimMachine& sim_;
    std::vector<std::string> missing_;
    std::unique_ptr<Port> port_;
    RaidQob* engine_ = nullptr;
    std::string error_;
};

}  // namespace hbxsim
