/*
 * Carries out the NV cache commands: each boots the simulated machine, sends requests to the RAID
 * engine through the management client and then reports the cache as the engine describes it.
 * Argument errors are caught before a boot where possible; later ones leave the session as
 * exceptions. Changes run on virtual time, so a command must let the machine run before it reads
 * figures or takes its next step. The functions at the end give other commands the read counters,
 * backing drives, drive power and connected standby on a session that is already open.
 */
#include "sim/CacheCommands.h"

#include <algorithm>
#include <cstring>

#include "hw/ahci/AhciHba.h"
#include "hw/ahci/SataDisk.h"
#include "hw/nvme/NvmeController.h"
#include "os/callbacks/CallbackObjects.h"
#include "os/storport/MiniportIoControl.h"
#include "sim/ControllerView.h"
#include "sim/DiskView.h"
#include "sim/Management.h"
#include "sim/RaidCommands.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"
#include "sim/VolumeView.h"

namespace hbxsim {
namespace cachecmd {
namespace {

// The engine's configuration requests of the cache.
constexpr uint32_t kDeviceRequestFlag = 0x4000;
// Numbers for runVolumeAction. Dissolving is asked of the cache device's volume, the cache policy
// of the accelerated volume with the mode code as its argument.
constexpr uint32_t kActionDissolve = 12;
constexpr uint32_t kActionCachePolicy = 15;
// Takes no argument of its own: accelerate() writes the mode into the disk's word kDiskWordQ
// beforehand.
constexpr uint32_t kDiskActionAccelerate = 17;
constexpr uint32_t kDiskWordQ = 122;  // carries the mode of a drive's acceleration
constexpr uint32_t kDeviceStripKiB = 128;
constexpr const char* kDeviceName = "NvCache";

// Fields of the cache's configuration (type 19) and statistics (type 18).
constexpr uint32_t kFieldSizeMiB = 610;
constexpr uint32_t kFieldMode = 612;
constexpr uint32_t kFieldDirtyFrames = 617;
constexpr uint32_t kFieldValidFrames = 618;
// Read as a probe: whether this field is answered at all tells if the cache is serving a volume.
// Its value is not used.
constexpr uint32_t kFieldStatsSize = 577;
constexpr uint32_t kFieldHits = 606;
constexpr uint32_t kStatusNoObject = 3;

// Machine time counts in units of 100 ns, so 10 * 10'000 ticks are 10 ms.
constexpr int64_t kLookEvery = 10 * 10'000;  // 10 ms of virtual time
constexpr int64_t kTicksPerSecond = 10'000'000;

// Reads one 32-bit little-endian field of the engine, for example bytes 00 02 00 00 as 512. A
// refusal or an answer shorter than four bytes gives nullopt. The status is stored in either case,
// so a caller can learn why there was no value.
std::optional<uint32_t> engineWord(ManagementClient& client, uint32_t type, uint32_t field, uint32_t* status = nullptr) {
    const auto r = client.get(type, AttributeSelector{0, {}, 0}, field, 4);
    if (status != nullptr) *status = r.status;
    if (!r.ok() || r.data.size() < 4) return std::nullopt;
    return uint32_t{r.data[0]} | uint32_t{r.data[1]} << 8 | uint32_t{r.data[2]} << 16 | uint32_t{r.data[3]} << 24;
}

// What the adapter's I/O classifier counted of its answers: per direction, requests and sectors
// whose flag word was 0 (pair 0) and whose flag word carried bit i (pair 1 + i).
struct ClassifierFigures {
    // One pair for requests without a flag and fifteen for the flag bits 0 to 14, so bit i is
    // found at index i + 1.
    static constexpr size_t kPairs = 16;
    // The first index is the direction: 0 for reads, 1 for writes.
    uint64_t requests[2][kPairs] = {};
    uint64_t sectors[2][kPairs] = {};
};

// The flag names of the classifier's bits, as the pairs count them ("" for a bit it never sets).
const char* classifierBitName(size_t bit) {
    // The position in the table is the bit number, so the empty entries must stay: removing one
    // would shift the names of all later bits.
    static const char* const kNames[15] = {"registered-range", "boot-window", "sequential-stream", "named-process",
                                           "no-named-file", "", "", "", "young-process", "", "no-information",
                                           "key-match", "low-priority", "", "large-request"};
    return bit < 15 ? kNames[bit] : "";
}

// One drive under the accelerated volume and its power state as the drive shows it.
struct BackingDrive {
    std::string drive;
    std::string power;  // "active", "idle", "asleep" (SATA) or "PS<n>" (NVMe)
};

// One reading of the cache, filled by readFigures and rendered as text and as JSON from the same
// values. Plain numbers fall back to 0 when the engine gives none, while hits and classifier are
// optional so that "not available" differs from zero.
struct CacheFigures {
    std::string device;       // the device volume's name, "" when none
    std::string accelerated;  // the accelerated volume's name, "" when none
    uint32_t mode = 0;
    std::string state;  // "caching", "from the next boot", "no cache"
    uint32_t sizeMiB = 0;
    uint32_t dirtyFrames = 0;
    uint32_t validFrames = 0;
    std::optional<uint32_t> hits;
    std::vector<BackingDrive> backing;        // the accelerated volume's drives
    std::optional<ClassifierFigures> classifier;  // none when the adapter has no classifier to ask
};

// An empty result covers both no volume at all (a negative index) and an index the configuration
// does not list; readFigures tells these cases apart by looking at both volume names together.
std::string volumeAt(const ManagedConfiguration& config, int32_t index) {
    for (const ManagedVolume& v : config.volumes) {
        if (static_cast<int32_t>(v.index) == index) return v.name;
    }
    return "";
}

// The power state a drive's model shows now.
std::string drivePower(SimMachine& sim, const DriveDescription& d) { return sim.drivePower(d); }

// The engine's statistics fields of host read requests by the decision's answer.
constexpr uint32_t kFieldReadHits = 588;
// cacheReadFigures reports this one by itself, but adds the next two together as misses.
constexpr uint32_t kFieldReadPartialHits = 589;
constexpr uint32_t kFieldReadPromoted = 590;
constexpr uint32_t kFieldReadUncached = 593;

// The description's drives that are members of the accelerated volume, with their power state.
std::vector<BackingDrive> backingDrives(SimMachine& sim, const ManagedConfiguration& config, int32_t accelerated) {
    std::vector<BackingDrive> out;
    const ManagedVolume* volume = nullptr;
    for (const ManagedVolume& v : config.volumes) {
        // The pointer refers into config, which the caller keeps alive for the whole call.
        if (static_cast<int32_t>(v.index) == accelerated) volume = &v;
    }
    if (volume == nullptr) return out;
    for (const DriveDescription& d : sim.fullDescription().drives) {
        // A described drive may correspond to several disks of the engine. One of them being a
        // member is enough, and the break keeps the drive from being listed twice.
        for (const ManagedDisk* disk : managedDisksOf(sim.fullDescription(), config, d.name)) {
            const bool member = std::any_of(volume->members.begin(), volume->members.end(), [&](const ManagedMember& m) {
                return m.path == disk->path && m.target == disk->target && m.lun == disk->lun;
            });
            if (member) {
                out.push_back({d.name, drivePower(sim, d)});
                break;
            }
        }
    }
    return out;
}

// A snapshot of the adapter's classifier statistics ("TavixCST"), asked through the accelerated
// volume's unit (a drive the engine made a volume of is exposed under the drive's name); none
// when the driver does not answer it.
std::optional<ClassifierFigures> classifierFigures(SimMachine& sim, const std::string& volumeName,
                                                   const std::vector<BackingDrive>& backing) {
    constexpr uint32_t kSnapshot = 0x42004;
    // The 512 bytes of counters, 2 directions x 16 pairs x 2 values x 8 bytes, follow the 32 bytes
    // before kStatsAt, which gives 544.
    constexpr uint32_t kTotal = 544;
    constexpr size_t kStatsAt = 32;
    // The disk view is taken on demand. It is tested again afterwards because the inspection may
    // leave none, and without it there is no unit address to send to.
    if (sim.disks() == nullptr) sim.inspectDisks();
    if (sim.disks() == nullptr) return std::nullopt;
    const DiskInfo* unit = nullptr;
    for (const DiskInfo& d : sim.disks()->view().disks) {
        // A drive the engine made a volume of keeps the drive's name for its unit.
        const bool drive = backing.size() == 1 && d.name == backing[0].drive;
        // The drive's name is accepted only with a single backing drive; with several, a unit
        // named after one of them could not stand for the volume.
        if ((d.kind == "RAID volume" && d.volume == volumeName) || drive) unit = &d;
    }
    if (unit == nullptr) return std::nullopt;
    std::vector<uint8_t> b(kTotal, 0);
    bool answered = false;
    // The unit is the driver's adapter's that exposes it.
    for (const auto& adapter : hbxos::StorPort::current().adapters()) {
        // Adapters that are not started are passed over, and after the first full answer the
        // remaining ones are not asked.
        if (answered || adapter->state() != hbxos::StorPortAdapter::State::Started) continue;
        const auto& units = adapter->units();
        if (std::none_of(units.begin(), units.end(), [&](const auto& u) { return u.address == unit->address; })) continue;
        // Cleared for each attempt, so nothing an earlier adapter wrote into the shared buffer is
        // carried into the next request.
        std::fill(b.begin(), b.end(), 0);
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof header;
        // The signature field is exactly eight characters wide and takes no terminator.
        std::memcpy(header.Signature, "TavixCST", 8);
        header.Timeout = 10;
        header.ControlCode = kSnapshot;
        // The request names its unit in the return code, as management applications address it.
        header.ReturnCode = uint32_t{unit->address.path} << 16 | uint32_t{unit->address.target} << 8 | unit->address.lun;
        // The length counts what follows the header: with the 28-byte SRB_IO_CONTROL that is 516
        // of the 544 bytes.
        header.Length = kTotal - sizeof header;
        std::memcpy(b.data(), &header, sizeof header);
        hbxos::MiniportIoControlRequest r;
        r.address = unit->address;
        r.buffer = b.data();
        r.inputLength = kTotal;
        r.outputLength = kTotal;
        const hbxos::MiniportIoControlResult result = hbxos::sendMiniportIoControl(*adapter, r);
        // A short answer counts as none, so the loop below does not take untouched zeros for
        // counters.
        answered = result.succeeded() && result.bytesReturned >= kTotal;
    }
    if (!answered) return std::nullopt;
    ClassifierFigures f;
    for (size_t dir = 0; dir < 2; ++dir) {
        for (size_t pair = 0; pair < ClassifierFigures::kPairs; ++pair) {
            // Requests and sectors alternate as 64-bit values. For writes (dir 1) and pair 2 the
            // offset is 32 + (16 + 2) * 2 * 8 = 320, with the sectors at 328.
            const size_t at = kStatsAt + ((dir * ClassifierFigures::kPairs + pair) * 2) * 8;
            std::memcpy(&f.requests[dir][pair], b.data() + at, 8);
            std::memcpy(&f.sectors[dir][pair], b.data() + at + 8, 8);
        }
    }
    return f;
}

// Gathers the figures in dependent steps: the configuration names the volumes, the statistics
// probe decides the state, and only a serving cache has its hits and classifier counters read.
CacheFigures readFigures(SimMachine& sim, ManagementClient& client) {
    const ManagedConfiguration config = readConfiguration(client);
    CacheFigures f;
    f.device = volumeAt(config, config.nvCacheDevice);
    f.accelerated = volumeAt(config, config.nvCacheAccelerated);
    f.mode = config.nvCacheMode;
    f.sizeMiB = engineWord(client, attr::kNvCacheConfig, kFieldSizeMiB).value_or(0);
    f.dirtyFrames = engineWord(client, attr::kNvCacheConfig, kFieldDirtyFrames).value_or(0);
    f.validFrames = engineWord(client, attr::kNvCacheConfig, kFieldValidFrames).value_or(0);
    uint32_t status = 0;
    // The status is kept because a refusal has two readings: kStatusNoObject means that nothing is
    // being accelerated, and any other is shown as a cache that starts with the next boot.
    const bool serving = engineWord(client, attr::kNvCacheStats, kFieldStatsSize, &status).has_value();
    if (serving) f.hits = engineWord(client, attr::kNvCacheStats, kFieldHits);
    f.state = serving ? "caching" : status == kStatusNoObject ? "accelerating nothing" : "from the next boot";
    // Overrides the state found above. An accelerated volume without a device means that the
    // device is missing, not that no cache was set up.
    if (f.device.empty()) f.state = f.accelerated.empty() ? "no cache device" : "cache device missing";
    if (config.nvCacheAccelerated >= 0) {
        f.backing = backingDrives(sim, config, config.nvCacheAccelerated);
        // The backing drives must be known first, since a plain drive's unit is found by their
        // name.
        if (serving) f.classifier = classifierFigures(sim, f.accelerated, f.backing);
    }
    return f;
}

std::string joinedDrives(const std::vector<std::string>& drives) {
    std::string out;
    for (const auto& d : drives) out += (out.empty() ? "" : ", ") + d;
    return out;
}

// The modes in which a change is still under way. The codes 0, 3 and 5 that cacheModeCode can
// return are not among them, so followTransition stops once one of those is reached.
bool inTransition(uint32_t mode) { return mode == 4 || mode == 6 || mode == 7 || mode == 8; }

// Requests and sectors per direction, then each flag the classifier gave with its counts.
std::string classifierText(const ClassifierFigures& c) {
    auto pair = [&](size_t dir, size_t i) {
        return std::to_string(c.requests[dir][i]) + " (" + std::to_string(c.sectors[dir][i]) + " sectors)";
    };
    std::string out = "  classified:   reads with no flag " + pair(0, 0) + ", writes with no flag " + pair(1, 0) + "\n";
    // A request with several flags is counted under each of them, so these lines can add up to
    // more than the requests made. Flags that neither direction used are left out.
    for (size_t bit = 0; bit + 1 < ClassifierFigures::kPairs; ++bit) {
        if (c.requests[0][bit + 1] == 0 && c.requests[1][bit + 1] == 0) continue;
        const std::string name = *classifierBitName(bit) != '\0' ? classifierBitName(bit) : "bit " + std::to_string(bit);
        out += "    " + name + ": reads " + pair(0, bit + 1) + ", writes " + pair(1, bit + 1) + "\n";
    }
    return out;
}

nlohmann::ordered_json classifierJson(const ClassifierFigures& c) {
    using json = nlohmann::ordered_json;
    auto direction = [&](size_t dir) {
        json flags = json::object();
        for (size_t bit = 0; bit + 1 < ClassifierFigures::kPairs; ++bit) {
            // Each direction is filtered by its own count, so a flag seen on reads alone is absent
            // under writes; the text form prints such a flag with both figures.
            if (c.requests[dir][bit + 1] == 0) continue;
            const std::string name = *classifierBitName(bit) != '\0' ? classifierBitName(bit) : "bit" + std::to_string(bit);
            flags[name] = {{"requests", c.requests[dir][bit + 1]}, {"sectors", c.sectors[dir][bit + 1]}};
        }
        return json{{"noFlag", {{"requests", c.requests[dir][0]}, {"sectors", c.sectors[dir][0]}}}, {"flags", flags}};
    };
    return {{"reads", direction(0)}, {"writes", direction(1)}};
}

std::string figuresText(const CacheFigures& f) {
    if (f.device.empty() && !f.accelerated.empty()) {
        // What only the cache held is on the missing drive: the engine holds a write-back
        // volume back rather than serve older data.
        return "The NV cache device of " + safeText(f.accelerated) +
               " is missing: a volume cached in performance mode stays offline until it returns.\n";
    }
    // Reached when neither a device nor an accelerated volume is named, the missing device having
    // been handled above.
    if (f.device.empty()) return "No NV cache.\n";
    std::string out = "NV cache on " + safeText(f.device) + " (" + std::to_string(f.sizeMiB) + " MiB)\n";
    out += "  accelerates:  " + (f.accelerated.empty() ? std::string("-") : safeText(f.accelerated)) + "\n";
    out += "  mode:         " + nvCacheModeName(f.mode) + "\n";
    out += "  state:        " + f.state + "\n";
    out += "  valid frames: " + std::to_string(f.validFrames) + "\n";
    out += "  dirty frames: " + std::to_string(f.dirtyFrames) + "\n";
    // A dash means that the statistics were not available; 0 means a serving cache without a hit
    // so far.
    out += "  hits:         " + (f.hits ? std::to_string(*f.hits) : std::string("-")) + "\n";
    if (!f.backing.empty()) {
        std::string drives;
        for (const BackingDrive& d : f.backing) {
            drives += (drives.empty() ? "" : ", ") + safeText(d.drive) + " " + (d.power.empty() ? "-" : d.power);
        }
        out += "  backing:      " + drives + "\n";
    }
    if (f.classifier) out += classifierText(*f.classifier);
    if (inTransition(f.mode)) {
        out += "  transition:   " + nvCacheModeName(f.mode) + ", " + std::to_string(f.dirtyFrames) +
               " dirty frames left to write back\n";
    }
    return out;
}

nlohmann::ordered_json figuresJson(const CacheFigures& f) {
    using json = nlohmann::ordered_json;
    return {{"device", f.device.empty() ? json(nullptr) : json(safeText(f.device))},
            {"accelerated", f.accelerated.empty() ? json(nullptr) : json(safeText(f.accelerated))},
            {"mode", nvCacheModeName(f.mode)},
            {"state", f.state},
            {"sizeMiB", f.sizeMiB},
            {"validFrames", f.validFrames},
            {"dirtyFrames", f.dirtyFrames},
            {"hits", f.hits ? json(*f.hits) : json(nullptr)},
            {"backing", [&] {
                 json drives = json::array();
                 for (const BackingDrive& d : f.backing) {
                     drives.push_back({{"drive", safeText(d.drive)},
                                       {"power", d.power.empty() ? json(nullptr) : json(d.power)}});
                 }
                 return drives;
             }()},
            {"classifier", f.classifier ? classifierJson(*f.classifier) : json(nullptr)},
            {"transition", inTransition(f.mode) ? json({{"mode", nvCacheModeName(f.mode)},
                                                         {"dirtyFramesLeft", f.dirtyFrames}})
                                                : json(nullptr)}};
}

// Adds the same reading to the text and to the document, so the two forms cannot differ. It
// appends to the text, so the order of calls is the order of output.
void reportFigures(CommandOutcome& o, SimMachine& sim, ManagementClient& client) {
    const CacheFigures f = readFigures(sim, client);
    o.text += figuresText(f);
    o.document["cache"] = figuresJson(f);
}

// Runs the machine until the cache left its transition or `limit` ran out; false then.
bool followTransition(SimMachine& sim, ManagementClient& client, int64_t limit) {
    const int64_t start = sim.machine().now();
    for (;;) {
        // The mode is looked at before the limit, so a change that ends within the last step still
        // counts as done. An unreadable mode also ends the wait, as there is then no transition to
        // follow.
        const auto mode = engineWord(client, attr::kNvCacheConfig, kFieldMode);
        if (!mode || !inTransition(*mode)) return true;
        const int64_t spent = sim.machine().now() - start;
        if (spent >= limit) return false;
        // The last step is cut to what is left: a limit of 25 ms advances by 10, 10 and 5 ms, then
        // looks once more before giving up.
        sim.machine().advance(std::min(kLookEvery, limit - spent));
    }
}

// Returns a reference into config, so the configuration must outlive its use. An unknown name
// throws, and callers need no null test.
const ManagedVolume& namedVolume(const ManagedConfiguration& config, const std::string& name) {
    const ManagedVolume* v = config.volume(name);
    if (v == nullptr) throw UsageProblem("no RAID volume named '" + safeText(name) + "'");
    return *v;
}

// Asks for the mode and follows the change to its end.
void changeMode(SimMachine& sim, ManagementClient& client, const ManagedVolume& volume, int mode,
                const CacheRequest& request) {
    runVolumeAction(client, volume, kActionCachePolicy, static_cast<uint32_t>(mode));
    // Gives the engine up to ten virtual seconds to take up the request before the mode is
    // watched. The limit of followTransition starts after that, so the whole wait can exceed
    // limitSeconds by this much.
    sim.machine().runUntilIdle(10 * kTicksPerSecond);
    if (!followTransition(sim, client, static_cast<int64_t>(request.limitSeconds) * kTicksPerSecond)) {
        throw ManagementFailure("the cache still writes back what only it holds after " +
                                std::to_string(request.limitSeconds) + " virtual seconds (hbxsim cache list shows "
                                "how far it got)");
    }
}

int list(const RunContext& context, const CacheRequest& request) {
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration&) {
        // The idle time passes before anything is read, so the drive power states and counters
        // show its effect. When both periods are given, standby follows the idle time.
        if (request.idleSeconds != 0) {
            sim.machine().advance(static_cast<int64_t>(request.idleSeconds) * kTicksPerSecond);
            o.document["idleSeconds"] = request.idleSeconds;
        }
        if (request.standbySeconds != 0) {
            // The listing is taken before the machine wakes.
            if (!spendConnectedStandby(sim, request.standbySeconds)) {
                throw ManagementFailure("the machine did not enter connected standby");
            }
            o.document["standbySeconds"] = request.standbySeconds;
        }
        reportFigures(o, sim, client);
    });
}

// The engine's answer when its cache tables, sized at its start, cannot hold the device.
constexpr uint32_t kResultCacheTooLarge = 46;

// Asks the engine to accelerate the volume or plain drive named in the request.
void accelerate(SimMachine& sim, ManagementClient& client, const CacheRequest& request, int mode) {
    // Read anew because create() has just added the device volume, and the requests below address
    // volumes and disks by index. A volume is looked up first, so it wins over a drive of the same
    // name.
    const ManagedConfiguration now = readConfiguration(client);
    if (const ManagedVolume* volume = now.volume(request.volume)) {
        runVolumeAction(client, *volume, kActionCachePolicy, static_cast<uint32_t>(mode));
        return;
    }
    const auto disks = managedDisksOf(sim.fullDescription(), now, request.volume);
    if (disks.empty()) throw UsageProblem("no RAID volume or drive named '" + safeText(request.volume) + "'");
    // The order matters: the action carries no mode, so the word must be in place before it runs.
    client.setU32(attr::kDisk, AttributeSelector{disks[0]->index, {}, 0}, kDiskWordQ, static_cast<uint32_t>(mode));
    runDiskAction(client, *disks[0], kDiskActionAccelerate);
}

int create(const RunContext& context, const CacheRequest& request) {
    // An empty mode means performance. "off" is a valid name with code 0, but it is refused below
    // since a cache cannot be created switched off.
    const int mode = cacheModeCode(request.mode.empty() ? "performance" : request.mode);
    if (mode != 3 && mode != 5) {
        return usageError(context, "--mode: '" + safeText(request.mode) + "' is not one of safe, performance");
    }
    if (request.drives.empty()) return usageError(context, "cache create needs --drives (the NVMe drives of the cache)");
    // The size travels as a signed 32-bit number in which -1 stands for no size given, so a larger
    // value would turn negative in the cast.
    if (request.sizeMiB > 0x7FFFFFFF) {
        return usageError(context, "--size-mib " + std::to_string(request.sizeMiB) + " is larger than the engine takes");
    }
    if (std::string why = checkDrives(context, request.drives); !why.empty()) return usageError(context, why);
    CommandOutcome o;
    // Set in the first session and read by the second one and by the done text, which then
    // mentions the restart.
    bool restart = false;
    // The closing steps shared by both ways through create(). They run inside the session that
    // accelerated the volume, since the figures can be read only while its client is open.
    auto done = [&](SimMachine& sim, ManagementClient& client) {
        sim.machine().runUntilIdle(10 * kTicksPerSecond);
        o.doneText = "Created the NV cache on " + safeText(joinedDrives(request.drives)) + " for " +
                     safeText(request.volume) + " in " + (mode == 5 ? "performance" : "safe") + " mode" +
                     (restart ? " (the machine restarted between the two: the engine sizes its cache tables at its "
                                "start)" : "") + ".\n";
        o.doneKey = "created";
        o.document["restarted"] = restart;
        reportFigures(o, sim, client);
        sim.inspectDisks();
    };
    bootAndManage(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        // What is to be accelerated: a volume, or a plain drive the engine makes one.
        if (config.volume(request.volume) == nullptr &&
            managedDisksOf(sim.fullDescription(), config, request.volume).empty()) {
            // Checked before createVolume: a wrong name noticed only in accelerate() would leave a
            // cache device behind that serves nothing.
            throw UsageProblem("no RAID volume or drive named '" + safeText(request.volume) + "'");
        }
        ManagedCreate device;
        device.name = kDeviceName;
        device.level = 0;
        device.stripKiB = kDeviceStripKiB;
        device.sizeMiB = request.sizeMiB == 0 ? -1 : static_cast<int32_t>(request.sizeMiB);
        device.flags = kDeviceRequestFlag;
        for (const std::string& drive : request.drives) {
            const auto disks = managedDisksOf(sim.fullDescription(), config, drive);
            if (disks.empty()) throw UsageProblem("the RAID engine does not know drive " + drive);
            device.diskIndexes.push_back(disks[0]->index);
        }
        createVolume(client, config, device);
        // The new volume must settle before accelerate() reads the configuration again and asks
        // for the cache.
        sim.machine().runUntilIdle(10 * kTicksPerSecond);
        try {
            accelerate(sim, client, request, mode);
        } catch (const ManagementRefusal& e) {
            // A device the engine did not have at its start: its tables fit from the next one.
            if (e.code != kResultCacheTooLarge) throw;
            // Returning normally, not throwing, lets this session end as done, which the test for
            // the second boot relies on.
            restart = true;
            return;
        }
        done(sim, client);
    });
    // The second session only repeats the acceleration, as the device volume already exists. A
    // failure in the first one leaves another exit code and skips it. A further refusal for size
    // is not caught here, so there is at most one restart.
    if (restart && o.code == kExitDone) {
        bootAndManage(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration&) {
            accelerate(sim, client, request, mode);
            done(sim, client);
        });
    }
    return finishCommand(context, o);
}

int mode(const RunContext& context, const CacheRequest& request) {
    const int code = cacheModeCode(request.mode);
    // Only unknown names are negative; "off" is accepted here, unlike in create(), and an omitted
    // mode is refused.
    if (code < 0) {
        return usageError(context, "--mode: '" + safeText(request.mode) + "' is not one of off, safe, performance");
    }
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        // Throws when the write-back outlasts the limit, so the done text is set only after the
        // change has ended.
        changeMode(sim, client, namedVolume(config, request.volume), code, request);
        o.doneText = "The NV cache of " + safeText(request.volume) + " is " + request.mode + ".\n";
        o.doneKey = "mode";
        reportFigures(o, sim, client);
        sim.inspectDisks();
    });
}

int remove(const RunContext& context, const CacheRequest& request) {
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        if (config.nvCacheDevice < 0) throw UsageProblem("there is no NV cache to remove");
        const ManagedVolume& volume = namedVolume(config, request.volume);
        // Three cases: this volume is accelerated and is switched off first; another one is, and
        // the command refuses; or nothing is, and the unused device is dissolved directly.
        if (config.nvCacheAccelerated == static_cast<int32_t>(volume.index)) {
            // Off first: what only the cache holds goes to the volume before the device goes.
            changeMode(sim, client, volume, 0, request);
        } else if (config.nvCacheAccelerated >= 0) {
            throw UsageProblem("the NV cache accelerates " + safeText(volumeAt(config, config.nvCacheAccelerated)) +
                               ", not " + safeText(request.volume));
        }
        // The configuration handed to this session predates the mode change, so the device is
        // looked up again before it is dissolved.
        const ManagedConfiguration now = readConfiguration(client);
        const std::string device = volumeAt(now, now.nvCacheDevice);
        // If the device is no longer listed, its name is empty and namedVolume throws before any
        // action is sent.
        runVolumeAction(client, namedVolume(now, device), kActionDissolve);
        sim.machine().runUntilIdle(10 * kTicksPerSecond);
        o.doneText = "Removed the NV cache of " + safeText(request.volume) + ".\n";
        o.doneKey = "removed";
        reportFigures(o, sim, client);
        sim.inspectDisks();
    });
}

// The engine's volume action for the idle window after which the cache lets the accelerated
// volume's drives sleep, and the windows it takes.
constexpr uint32_t kActionSpinDownPolicy = 18;
// Sent in place of a number of seconds to keep the drives up.
constexpr uint32_t kSpinDownNever = 0xFFFFFFFF;

int power(const RunContext& context, const CacheRequest& request) {
    uint32_t window = 0;
    if (request.spinDownAfter == "60" || request.spinDownAfter == "600") {
        // The text is one of two fixed numbers at this point, so the conversion cannot fail or
        // overflow.
        window = static_cast<uint32_t>(std::stoul(request.spinDownAfter));
    } else if (request.spinDownAfter == "never") {
        window = kSpinDownNever;
    } else {
        return usageError(context, "--spin-down-after: '" + safeText(request.spinDownAfter) +
                                       "' is not one of 60, 600, never");
    }
    CommandOutcome o;
    return onManagement(context, o, [&](SimMachine& sim, ManagementClient& client, const ManagedConfiguration& config) {
        const ManagedVolume& volume = namedVolume(config, request.volume);
        // The window concerns the drives behind the cache, so a volume that the cache does not
        // serve is refused before the engine is asked.
        if (config.nvCacheAccelerated != static_cast<int32_t>(volume.index)) {
            throw UsageProblem("the NV cache does not accelerate " + safeText(request.volume));
        }
        runVolumeAction(client, volume, kActionSpinDownPolicy, window);
        sim.machine().runUntilIdle(10 * kTicksPerSecond);
        o.doneText = window == kSpinDownNever
                         ? "The drives of " + safeText(request.volume) + " stay up.\n"
                         : "The drives of " + safeText(request.volume) + " sleep after " + request.spinDownAfter +
                               " idle seconds while the NV cache serves it.\n";
        o.doneKey = "power";
        reportFigures(o, sim, client);
    });
}

}  // namespace
}  // namespace cachecmd

// Gives nullopt when no cache is serving, and zeros for a serving cache whose single counters
// cannot be read, so callers can tell the two apart.
std::optional<CacheReadFigures> cacheReadFigures(ManagementClient& client) {
    using cachecmd::engineWord;
    // Only a cache layer attached to a volume answers its statistics.
    if (!engineWord(client, attr::kNvCacheStats, cachecmd::kFieldStatsSize)) return std::nullopt;
    auto field = [&](uint32_t id) { return engineWord(client, attr::kNvCacheStats, id).value_or(0); };
    CacheReadFigures f;
    f.hits = field(cachecmd::kFieldReadHits);
    f.partialHits = field(cachecmd::kFieldReadPartialHits);
    // Both kinds of read were not answered from the cache: 3 promoted and 2 uncached ones make 5
    // misses. Partial hits are kept apart and not counted here.
    f.misses = field(cachecmd::kFieldReadPromoted) + field(cachecmd::kFieldReadUncached);
    f.segmentHits = field(cachecmd::kFieldHits);
    return f;
}

std::vector<std::string> cacheBackingDrives(SimMachine& sim, ManagementClient& client) {
    const ManagedConfiguration config = readConfiguration(client);
    std::vector<std::string> out;
    // A negative index means that nothing is accelerated, and the list is then empty.
    if (config.nvCacheAccelerated < 0) return out;
    for (const cachecmd::BackingDrive& d : cachecmd::backingDrives(sim, config, config.nvCacheAccelerated)) {
        out.push_back(d.drive);
    }
    return out;
}

std::string drivePowerState(SimMachine& sim, const std::string& drive) {
    const DriveDescription* d = sim.fullDescription().findDrive(drive);
    // An unknown drive gives an empty string, not an error, so a mistyped name looks like a drive
    // without a power state.
    return d != nullptr ? cachecmd::drivePower(sim, *d) : "";
}

// Leaves the machine in standby on success, so what the caller reads next is the state during
// standby. On false no time has been spent.
bool spendConnectedStandby(SimMachine& sim, uint64_t seconds) {
    bool entered = false;
    hbxos::Machine& m = sim.machine();
    // The request runs on the kernel stack inside the guard. The result comes out through the
    // captured flag, which stays false if the call does not complete.
    m.runGuarded([&] { m.callOnKernelStack([&] { entered = hbxos::PowerManager::connectedStandby(true); }); });
    if (!entered) return false;
    m.advance(static_cast<int64_t>(seconds) * cachecmd::kTicksPerSecond);
    return true;
}

// These are the settled modes a user can ask for; -1 marks an unknown name, and an empty one too.
// create() therefore replaces an empty mode before it calls this.
int cacheModeCode(const std::string& name) {
    if (name == "off") return 0;
    if (name == "safe") return 3;
    if (name == "performance") return 5;
    return -1;
}

int runCache(const RunContext& context, const CacheRequest& request) {
    switch (request.action) {
        case CacheAction::Create: return cachecmd::create(context, request);
        case CacheAction::Mode: return cachecmd::mode(context, request);
        case CacheAction::Remove: return cachecmd::remove(context, request);
        case CacheAction::Power: return cachecmd::power(context, request);
        // Leaves the switch for the shared return below, so an action value outside the
        // enumeration also ends in the listing, which changes no configuration.
        case CacheAction::List: break;
    }
    return cachecmd::list(context, request);
}

}  // namespace hbxsim
