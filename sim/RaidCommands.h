// hbxsim's RAID commands, on the machine with the driver loaded: `raid list`
// shows the volumes as the driver reports them through its management
// interface; `raid create`, `raid delete` and `raid rename` ask the driver's
// engine through the same interface, as a storage administrator's tool does,
// and show what the engine then reports (a refusal is the engine's own result
// text); `raid write` and `raid verify` move a seeded pattern through the class
// layer and the whole stack to and from the volume's disk. `info` shows what
// the driver says of itself and the controller through CSMI.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/DiskCommands.h"
#include "sim/MachineDescription.h"

namespace hbxsim {

enum class RaidAction { List, Create, Delete, Rename, Write, Verify, Wait, VerifyParity, Rebuild, Migrate, Expand, Cache };

struct RaidCreateOptions {
    std::string name;
    unsigned level = 0;               // 0, 1, 5 or 10
    std::vector<std::string> drives;  // drive names
    uint32_t stripKiB = 0;
    uint64_t sizeMiB = 0;  // 0: as large as the members allow
    // The engine's array the volume joins (its drives are the array's); unset: the drives
    // say (an array they all form, else a new one).
    std::optional<uint32_t> array;
};
// The levels `raid create` asks the engine for (RAID 10 is level 1 over four drives).
const std::vector<unsigned>& managedRaidLevels();
// The levels as `raid create --help` names them: "0, 1, 5, 10, recovery".
std::string managedRaidLevelList();

struct RaidRequest {
    RaidAction action = RaidAction::List;
    RaidCreateOptions create;  // create: drives already split
    std::string volume;        // delete, rename, write, verify
    std::string newName;       // rename
    std::string cacheMode;     // cache: write-back, write-through, read or off
    uint64_t seed = 1;
    uint64_t mib = 0;
    // write, verify: the length of each request to the volume (KiB).
    uint32_t requestKiB = 1024;
    // write: the first K MiB are written and flushed, the rest is written without a flush, and
    // the power is cut right after (no clean power-off: the drives lose what their caches
    // hold, and the next boot finds the volumes as a crash leaves them).
    std::optional<uint64_t> powerCutAfterMiB;
    // verify: virtual seconds the machine spends in connected standby (screen off) before
    // the reads, which then run there.
    uint64_t standbySeconds = 0;
    std::string drive;  // rebuild: the drive to rebuild onto
    // migrate: the new level (as a user names it), strip (0: the volume's) and drives that
    // join; expand: the size in MiB (0: all the free space behind the volume).
    unsigned level = 0;
    uint32_t stripKiB = 0;
    std::vector<std::string> addDrives;
    unsigned spans = 0;  // migrate to level 50: its spans (0: two)
    uint64_t sizeMiB = 0;
    bool fix = false;     // verify-parity: rewrite parity that differs
    bool noWait = false;  // rebuild, verify-parity: return once the operation runs
    // wait, verify-parity, rebuild: how much virtual time the background work may take.
    uint64_t limitSeconds = kDefaultWaitSeconds;
    static constexpr uint64_t kDefaultWaitSeconds = 3600;
    static constexpr uint64_t kMaxWaitSeconds = 30ull * 24 * 3600;
};
int runRaid(const RunContext& context, const RaidRequest& request);

// `raid wait`, `raid verify-parity` and `raid rebuild`: the background operation of each
// watched volume, as hbxsim follows it while the machine runs on virtual time.
struct WatchedOperation {
    std::string volume;
    uint32_t index = 0;           // the engine's volume index
    uint64_t memberBytes = 0;     // what each member holds of the volume
    bool seen = false;            // hbxsim saw it migrate
    bool ended = false;           // and then saw it stop
    uint32_t type = 0;            // migration type, once seen
    uint32_t firstProgress = 0, lastProgress = 0;  // hundredths of a percent
    int64_t firstTime = 0, lastTime = 0;           // virtual 100 ns when seen so
    uint32_t verifyErrors = 0, badBlocks = 0;      // as last read
    // Each member's bytes per virtual second between the first and the last look (0 when
    // hbxsim saw no progress over time).
    double bytesPerSecond() const;
};
// Runs the machine until none of the volumes migrates any more or `limit` (virtual 100 ns)
// has passed; false when the limit ran out. Looks every 10 ms of virtual time; `show` is
// called after each look (a progress line). Throws ManagementFailure.
class ManagementClient;
bool watchBackground(SimMachine& sim, ManagementClient& client, std::vector<WatchedOperation>& watched, int64_t limit,
                     const std::function<void(const std::vector<WatchedOperation>&, int64_t elapsed)>& show);

// `hbxsim info`: the driver's and the controller's CSMI information.
int runInfo(const RunContext& context);

// A request hbxsim itself finds wrong once it knows the machine (a drive or volume name):
// thrown by onManagement's work, it ends the command as a usage error.
class UsageProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ManagementClient;
struct ManagedConfiguration;
struct ManagedDisk;
// The engine's disks that stand for the named drive: the one it arrived as first, then the
// placeholders the engine keeps for it as a member it lost; empty when the engine knows none.
std::vector<const ManagedDisk*> managedDisksOf(const MachineDescription& machine, const ManagedConfiguration& config,
                                               const std::string& drive);
// Why the named drives cannot be acted on ("" when they can): the machine lacks one, one is
// named twice, or one is kept away for the run. Checked before anything boots.
std::string checkDrives(const RunContext& context, const std::vector<std::string>& drives);
// The names of the volumes in an engine array.
std::vector<std::string> arrayVolumes(const ManagedConfiguration& config, int32_t array);
// "array 0 (volume Data, drives nvme0, nvme1)", for messages.
std::string arrayText(const MachineDescription& machine, const ManagedConfiguration& config, int32_t array);
// "nvme0, nvme1, ...", for messages.
std::string driveList(const MachineDescription& machine);
// Boots, reads the engine's configuration through the management interface and runs
// `work`; a refusal of the engine ends as a usage error (its text the message), a failure of
// the interface as a failure. The volumes are read once more after `work` for the report.
int onManagement(const RunContext& context, CommandOutcome& outcome,
                 const std::function<void(SimMachine&, ManagementClient&, const ManagedConfiguration&)>& work);
// The same boot without printing the outcome (see bootAndRun).
void bootAndManage(const RunContext& context, CommandOutcome& outcome,
                   const std::function<void(SimMachine&, ManagementClient&, const ManagedConfiguration&)>& work);

// The seeded pattern of a volume: each 8-byte word depends on the seed and its
// place, so a verify finds data written at the wrong place too.
void fillPattern(uint64_t seed, uint64_t byteOffset, uint8_t* data, size_t bytes);

// The host side of a seeded write (fills each piece) or verify (compares it and
// names the first byte that differs in *mismatchAt, which stays UINT64_MAX
// while everything matches).
HostSide seededPatternSide(uint64_t seed, bool writing, uint64_t* mismatchAt);

}  // namespace hbxsim
