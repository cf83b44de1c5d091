// The stand-in's factory step for RAID volumes: until the driver takes
// management requests, hbxsim creates a volume of any level the metadata
// describes (0, 1, 10, 3, 5 and the spans 30 and 50) by writing the array's
// metadata, built with the driver's metadata builder, to the member drives;
// the engine in the loaded driver finds it at the next boot, as it would on a
// real machine. Whether the engine then serves the level is the engine's
// business: a volume it does not expose is listed with why.
//
// It also reads a drive's metadata back with the driver's own parser, which is
// how hbxsim learns what the engine left on the drives (level, strip, members,
// state) after a run.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/SimMachine.h"

namespace hbxsim {

// The request cannot be carried out as asked; the message says why.
class RaidRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RaidCreateRequest {
    std::string name;
    unsigned level = 0;               // 0, 1, 10, 3, 5, 30, 50
    std::vector<std::string> drives;  // drive names, in member order (span by span for 30 and 50)
    uint32_t stripKiB = 0;
    uint64_t sizeMiB = 0;  // 0: as large as the smallest member allows
    bool force = false;    // overwrite metadata the drives already carry
    unsigned spans = 2;    // levels 30 and 50: the number of spans
};

// What a drive's metadata says, read as the engine's parser reads it.
struct DriveMetadata {
    bool anchor = false;   // the anchor sector carries the signature
    bool valid = false;    // the parser accepted the whole image
    std::string problem;   // why not, when not
    uint32_t family = 0;
    uint32_t generation = 0;
    struct Volume {
        std::string name;  // raw bytes of the entry's name
        unsigned level = 0;
        unsigned members = 0;
        uint32_t stripKiB = 0;  // of the maps whose members are drives
        uint64_t sectors = 0;   // the volume's size in 512-byte sectors
        // Where the first map's data begins on each member, and how much it holds there.
        uint64_t firstLba = 0;
        uint64_t memberSectors = 0;
        unsigned state = 0;     // the first map's state: 0 Normal, 1 Uninitialised, 2 Degraded, 3 Failed
        bool migrating = false;
        // The member drives' serials as the metadata keeps them, in member
        // order (span by span), and whether the metadata marks each failed.
        std::vector<std::string> memberSerials;
        std::vector<bool> memberFailed;
        // A member the metadata marks failed at the map (its failed-member field).
        std::vector<bool> memberMapFailed;
        // The volume's cache mode (0: not accelerated; 10 and 11: a cache found unusable).
        unsigned cacheMode = 0;
        bool cacheDevice = false;     // the volume is a non-volatile cache's device
        bool cacheDirtyMark = false;  // the cache may hold data this volume does not have yet
        // A recovery volume: its mode, its master's slot and which side is out
        // (0 none, 1 the recovery disk, 2 the master).
        bool recovery = false;
        bool onRequest = false;
        unsigned recoveryMaster = 0;
        unsigned recoveryOut = 0;
        bool accelerated() const { return cacheMode != 0 && cacheMode != 10 && cacheMode != 11; }
    };
    std::vector<Volume> volumes;
    // A one-disk image of a drive outside every array that the engine keeps as a spare.
    bool spare = false;
};

// A volume's state word as the metadata holds it, in words.
const char* volumeStateName(unsigned state);

struct RaidCreatePlan {
    uint32_t stripSectors = 0;      // of the members (the spans' strip for 30 and 50)
    uint64_t sectorsPerMember = 0;
    uint64_t volumeSectors = 0;
    unsigned dataMembers = 0;       // members' worth of data per row
    unsigned copies = 1;            // levels 1 and 10
    unsigned spanMembers = 0;       // levels 30 and 50
    uint64_t firstLba = 0;          // where the volume's data begins on every member
};

// The levels `raid create` takes, with the member counts each allows.
struct RaidLevelRule {
    unsigned level;
    const char* name;     // "RAID 10"
    unsigned minMembers;
    unsigned maxMembers;
    const char* members;  // in words, for messages and the help text
};
const std::vector<RaidLevelRule>& raidLevelRules();
const RaidLevelRule* raidLevelRule(unsigned level);

class RaidFactory {
public:
    // The engine addresses its member disks in 512-byte sectors.
    static constexpr uint32_t kSectorBytes = 512;
    static constexpr unsigned kMinMembers = 2;
    static constexpr unsigned kMaxMembers = 6;  // disk entries an array's metadata is sized for
    // A fixed-parity row (strip x data members) is at most this many sectors.
    static constexpr uint32_t kMaxRaid3RowSectors = 256;
    static constexpr size_t kMaxNameChars = 16;
    static constexpr size_t kSerialChars = 16;

    // The serial under which the drive arrives and which metadata names:
    // the last 16 characters of the drive's serial.
    static std::string serialOf(const DriveDescription& drive);
    // The drive's target number: its place in the machine's drive list.
    static unsigned targetOf(const MachineDescription& machine, const DriveDescription& drive);

    // Checks the request against the machine and lays the volume out;
    // throws RaidRefusal.
    static RaidCreatePlan plan(const MachineDescription& machine, const RaidCreateRequest& request);
    // plan(), then the metadata written to every member drive. Throws
    // RaidRefusal for a bad request, a name another drive's volume has, or
    // a drive that already carries metadata (unless forced); SimError when
    // a drive cannot be written.
    static RaidCreatePlan create(SimMachine& sim, const RaidCreateRequest& request);
    // The drive's media carries a metadata anchor.
    static bool carriesMetadata(hbxhw::media::BlockStore& store);
    // The drive's metadata, when it has any (outside input: parsed first).
    static DriveMetadata readMetadata(hbxhw::media::BlockStore& store);
    // Makes a drive without metadata a spare: the one-disk image the engine
    // stores for its own spares, which it takes up at the next boot. Throws
    // RaidRefusal for a drive that cannot be one, SimError when it cannot be
    // written.
    static void markSpare(SimMachine& sim, const std::string& drive);
    // A second volume in the free space behind an array's volume, laid out
    // as the engine lays out a volume it adds to an array: request.drives
    // names exactly the array's members (in any order; the array's own order
    // is kept). planInArray() lays it out; createInArray() also writes the
    // array's image, its volume entries kept as they were and the new one
    // behind them, to every member. Both throw RaidRefusal for a request the
    // array cannot take; createInArray() SimError when a drive cannot be written.
    static RaidCreatePlan planInArray(SimMachine& sim, const RaidCreateRequest& request);
    static RaidCreatePlan createInArray(SimMachine& sim, const RaidCreateRequest& request);
    // Where a volume added behind extents ending at usedEnd starts on each
    // member, and the most it may hold there (0: no room), on members of
    // the given capacity.
    struct FreeRoom {
        uint64_t start = 0;
        uint64_t sectors = 0;
    };
    static FreeRoom freeRoomAfter(uint64_t usedEnd, uint64_t smallestCapacity);
    // Takes one volume out of an array that keeps another, as the engine
    // deletes it: the array's image is written again to every member with the
    // other volumes' entries byte for byte and the generation one higher, and
    // the deleted volume's first 16 KiB are cleared on its members (unless each
    // member holds a whole copy) so that its partition table does not greet
    // the next volume made there. `drives` names exactly the array's members;
    // `entry` is the volume's place in the array's image. Throws RaidRefusal
    // for what the OS driver must do (a migration, a cache, a bad-block log)
    // before anything is written; SimError when a drive cannot be written.
    static void deleteFromArray(SimMachine& sim, const std::vector<std::string>& drives, size_t entry);
    // Takes the cache off a volume whose cache holds nothing the volume lacks:
    // the array's image is written again to every member with the volume's
    // cache mode off, its NV-cache-dirty mark clear and no cache device bound,
    // every other byte of its entries as it was and the generation one
    // higher. `drives` names exactly the array's members; `entry` is the
    // volume's place in the array's image. Writing back first is the caller's.
    // Without `write` only the refusals are checked: nothing is written.
    static void detachCache(SimMachine& sim, const std::vector<std::string>& drives, size_t entry, bool write = true);
    // Runs a recovery volume on one of its disks, the other out, in
    // on-request mode, as the engine leaves it when it puts a side to sleep:
    // the image with the newest generation among `drives` (exactly the
    // array's members; a side asleep keeps an older one) is written again to
    // every member with the volume's entry changed and the generation one
    // higher. `master` enables the master, else the recovery disk. Throws
    // RaidRefusal, with nothing written, when the volume is no recovery
    // volume, migrates or has failed, or the disk to enable is failed.
    // Without `write` only the refusals are checked.
    static void switchRecovery(SimMachine& sim, const std::vector<std::string>& drives, size_t entry, bool master,
                               bool write = true);
    // The drive carries a valid image with a volume of this name.
    static bool namesVolume(hbxhw::media::BlockStore& store, const std::string& name);
};

}  // namespace hbxsim
