// hbxsim's non-volatile cache commands, on the machine with the driver loaded:
// `cache create` asks the driver's RAID engine for a cache device volume on
// NVMe drives and then for the cache to accelerate a volume (or a plain drive,
// which the engine first makes a volume keeping its data); `cache mode` changes
// the accelerated volume's mode and follows a change that must first write
// back what only the cache holds; `cache remove` turns the cache off that way
// and then dissolves the device volume; `cache power` sets the idle time after
// which the engine lets the accelerated volume's drives sleep while the cache
// serves it; `cache list` shows the cache as the engine reports it, with the
// backing drives' power state and the adapter's I/O classifier counts. hbxsim writes no metadata itself: each step is the
// engine's configuration request, and a refusal is the engine's own result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/DiskCommands.h"

namespace hbxsim {

enum class CacheAction { List, Create, Mode, Remove, Power };

struct CacheRequest {
    CacheAction action = CacheAction::List;
    std::string volume;               // create, mode, remove: the volume (or drive) accelerated
    std::vector<std::string> drives;  // create: the NVMe drives of the device volume
    std::string mode;                 // create: safe or performance; mode: off, safe or performance
    uint64_t sizeMiB = 0;             // create: the device volume's size (0: all the drives hold)
    // mode, remove: how much virtual time writing back what only the cache holds may take.
    uint64_t limitSeconds = 3600;
    // list: virtual seconds the machine runs idle before the listing.
    uint64_t idleSeconds = 0;
    // list: virtual seconds the machine spends in connected standby (screen off) before the
    // listing, which is taken while it is still there.
    uint64_t standbySeconds = 0;
    // power: "60", "600" or "never", the idle time after which the accelerated volume's drives sleep.
    std::string spinDownAfter;
};

int runCache(const RunContext& context, const CacheRequest& request);

class ManagementClient;
class SimMachine;

// What the NV cache decided for host reads since it started, as the engine's statistics
// report them: requests answered whole from the cache, requests that needed the backing
// volume for part of them, and requests the backing volume answered alone (promoted or
// not); with the cached segments those reads hit. A run's own figures are the difference
// of two readings. Nullopt when no cache serves a volume.
struct CacheReadFigures {
    uint32_t hits = 0;
    uint32_t partialHits = 0;
    uint32_t misses = 0;
    uint32_t segmentHits = 0;  // both directions, as the engine counts them
};
std::optional<CacheReadFigures> cacheReadFigures(ManagementClient& client);

// The drives under the volume the NV cache accelerates; empty when it accelerates none.
std::vector<std::string> cacheBackingDrives(SimMachine& sim, ManagementClient& client);
// A drive's power state as its model shows it now: "active", "idle", "asleep" (SATA) or
// "PS<n>" (NVMe); "" for a drive the machine lacks.
std::string drivePowerState(SimMachine& sim, const std::string& drive);
// The power manager tells the adapters the screen went off, and the machine spends
// `seconds` of virtual time there; false when the machine did not enter connected standby.
bool spendConnectedStandby(SimMachine& sim, uint64_t seconds);

// The engine's cache mode for a mode a user names ("off" 0, "safe" 3, "performance" 5); -1
// for any other word.
int cacheModeCode(const std::string& name);

}  // namespace hbxsim
