/*
 * Turns RAID requests into metadata images and puts them on the simulated drives' block stores
 * directly, and reads such images back. A new volume passes through a plan (checks and sizes), a
 * volume record, MpbBuilder's image and one write per member. A change to an existing array starts
 * from the members' own parsed image, copies the volume entries it keeps as raw bytes and rebuilds
 * the image around them with the family and generation carried on. RaidRefusal reports a request
 * that cannot be met, SimError a drive whose clearing or writing fails. Nothing is remembered
 * between calls: the drives are the state.
 */
#include "sim/RaidFactory.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "raid/config/ArrayExtents.h"
#include "raid/metadata/MpbBuilder.h"
#include "raid/metadata/MpbParser.h"

namespace hbxsim {

namespace {

// The flags of a configured member disk that is present, usable (0x8) and
// claimed.
constexpr ULONG kMemberDiskFlags = MpbDiskFlag::Configured | 0x8 | MpbDiskFlag::Detected | MpbDiskFlag::Claimed;

// Passes the characters 0x20 to 0x7E. An empty text passes too, so plan() tests for an empty name
// first. A byte of 0x80 or more fails whether char is signed (it is negative, below 0x20) or
// unsigned (it is above 0x7E).
bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The volume entry a request and its layout make; members[i] is the disk
// entry of the request's i-th member.
MpbRaidDevRecord devRecord(const RaidCreateRequest& request, const RaidCreatePlan& plan, const ULONG* members) {
    // A name shorter than the field stays padded with zeros, and one that fills the field has no
    // terminator. That is why readMetadata() reads names back with strnlen over the field's
    // length.
    MpbRaidDevRecord dev{};
    std::memcpy(dev.name, request.name.data(), std::min(request.name.size(), sizeof(dev.name)));
    dev.size = plan.volumeSectors;
    dev.cachePolicy = 0xFFFFFFFF;  // the format's default
    dev.vol.mirrorState = 0xFF;    // no mirror
    // Fills one map over a run of consecutive members. firstMember selects the run, so a spanned
    // volume can call this once for each span; the other layouts start at 0. Mirrors correct
    // domains and dataStripes afterwards.
    auto flatMap = [&](MpbMapRecord& map, unsigned level, unsigned firstMember, unsigned count) {
        map.firstLba = plan.firstLba;
        map.level = static_cast<UCHAR>(level);
        map.memberCount = static_cast<UCHAR>(count);
        map.stripSectors = static_cast<USHORT>(plan.stripSectors);
        map.sectorsPerMember = plan.sectorsPerMember;
        // The division leaves no remainder, since the plan rounds each member's share to whole
        // strips: 204800 sectors in strips of 128 make 1600 stripes.
        map.dataStripes = plan.sectorsPerMember / plan.stripSectors;
        map.domains = 1;
        map.failedMember = MpbMap::NoFailedMember;
        for (unsigned i = 0; i < count; ++i) map.members[i] = members[firstMember + i];
    };
    MpbMapRecord& top = dev.vol.maps[0];
    switch (request.level) {
        case 1:
        case 10:
            // RAID 10 as the format holds it: a mirroring map of n members
            // keeping two copies, strip s on the pair (2s mod n, 2s + 1 mod n).
            flatMap(top, 1, 0, static_cast<unsigned>(request.drives.size()));
            // The stored level is 1 for both layouts, so the number of copies and members tells
            // them apart: RAID 1 over three drives gets 3 domains, RAID 10 over four gets 2. The
            // stripe count flatMap() set is then divided by the copies, so 1600 strips per member
            // become 800 with two copies.
            top.domains = static_cast<UCHAR>(plan.copies);
            // A mirror's stripes are one copy's strips, as the driver's own creation writes them.
            top.dataStripes /= plan.copies;
            break;
        case 30:
        case 50: {
            // The top map stripes over the spans (its members are the
            // sub-volume records); its strip is a span's row of data.
            const unsigned spans = request.spans;
            const unsigned k = plan.spanMembers;
            // One strip of the top map covers the data strips of a span's row, parity left out.
            // With spans of 3 and strips of 128 sectors it is 128 x 2 = 256. A member share of
            // 204800 sectors then gives the top map 409600 sectors per span and 409600 / 256 =
            // 1600 stripes, the same count as in the spans' own maps.
            const uint32_t topStrip = plan.stripSectors * (k - 1);
            top.firstLba = plan.firstLba;
            top.level = static_cast<UCHAR>(request.level);
            top.memberCount = static_cast<UCHAR>(spans);
            top.stripSectors = static_cast<USHORT>(topStrip);
            top.sectorsPerMember = plan.sectorsPerMember * (k - 1);
            top.dataStripes = top.sectorsPerMember / topStrip;
            top.domains = 1;
            top.failedMember = MpbMap::NoFailedMember;
            dev.subVolumeCount = spans;
            // Spans take the drives in the order of the request: with k = 3, span 0 holds members
            // 0 to 2 and span 1 holds members 3 to 5. Each span is a plain RAID 3 or RAID 5 map of
            // its own, so reordering the request's drives changes which drives protect each other.
            for (unsigned sp = 0; sp < spans; ++sp) {
                MpbVolRecord& sub = dev.subVolumes[sp];
                sub.mirrorState = 0xFF;
                flatMap(sub.maps[0], request.level == 30 ? 3 : 5, sp * k, k);
            }
            break;
        }
        // Levels 0, 3 and 5 are stored under their own number in a single map, with the members in
        // the request's order.
        default:
            flatMap(top, request.level, 0, static_cast<unsigned>(request.drives.size()));
            break;
    }
    return dev;
}

// Clears a new volume's data area on every member (sparse images make this
// cheap).
void clearDataAreas(SimMachine& sim, const std::vector<std::string>& drives, uint64_t firstLba, uint64_t sectors,
                    const char* what) {
    // Stops at the first drive that fails, with the drives before it already cleared. Both create
    // paths call this before they write metadata, so a failure here leaves no new image behind.
    // `what` only words the message.
    for (const std::string& name : drives) {
        auto trimmed = sim.store(name).trim(firstLba, sectors);
        if (!trimmed.ok()) {
            throw SimError("drive " + name + ": " + what + " could not be cleared (" +
                           std::string(hbxhw::media::statusName(trimmed.status)) + ")");
        }
    }
}

// A recovery volume's on-request mode, in its entry's status word, and the
// states of its log of changed sections: every write logged, or the log lost.
constexpr ULONG kStatusRecoveryOnRequest = 0x800;
constexpr ULONG kMirrorLogLost = 1;
constexpr ULONG kMirrorLogging = 2;

// One write per member: the image below the anchor, the anchor last.
void writeImageToMembers(SimMachine& sim, const std::vector<std::string>& drives, const std::vector<UCHAR>& image,
                         ULONG imageSize) {
    // The image is arranged once, but its address is worked out for each drive from that drive's
    // capacity, so members of different sizes each get it at their own end. The buffer passed in
    // must hold at least mpbSectors(imageSize) sectors. A failed write or flush ends the loop:
    // members already written keep the new image while the others still have what they had, a mix
    // that readCurrentArray() refuses by comparing family and generation.
    const ULONG sectors = mpbSectors(imageSize);
    std::vector<UCHAR> arranged(static_cast<size_t>(sectors) * RaidFactory::kSectorBytes);
    mpbArrangeForWrite(image.data(), sectors, arranged.data());
    for (const std::string& name : drives) {
        hbxhw::media::BlockStore& store = sim.store(name);
        auto written = store.write(mpbWriteLba(store.capacity(), imageSize), sectors, arranged);
        if (written.ok()) written = store.flush();
        if (!written.ok()) {
            throw SimError("drive " + name + ": the metadata could not be written (" +
                           std::string(hbxhw::media::statusName(written.status)) + ")");
        }
    }
}

}  // namespace

// States come from what a drive holds, so a value outside the four known ones gets a name as well
// instead of an error.
const char* volumeStateName(unsigned state) {
    switch (state) {
        case MpbMap::StateNormal: return "Normal";
        case MpbMap::StateUninitialized: return "Uninitialised";
        case MpbMap::StateDegraded: return "Degraded";
        case MpbMap::StateFailed: return "Failed";
        default: return "Unknown";
    }
}

// The table is built on the first call and lives as long as the program, so pointers into it stay
// valid. Its order is the order in which plan() lists the levels in a refusal. The two numbers
// bound the member count only; that RAID 10 needs an even count and that spans must divide the
// drives is checked in plan().
const std::vector<RaidLevelRule>& raidLevelRules() {
    static const std::vector<RaidLevelRule> rules = {
        {0, "RAID 0", 2, 6, "2 to 6 drives"},
        {1, "RAID 1", 2, 3, "2 or 3 drives (one copy on each)"},
        {10, "RAID 10", 4, 6, "4 or 6 drives (mirrored pairs)"},
        {3, "RAID 3", 3, 6, "3 to 6 drives"},
        {5, "RAID 5", 3, 6, "3 to 6 drives"},
        {30, "RAID 30", 6, 6, "6 drives (2 spans of 3)"},
        {50, "RAID 50", 6, 6, "6 drives (2 spans of 3)"},
    };
    return rules;
}

// Returns an entry of the static table, or null for a level it does not hold; plan() turns the
// null into a refusal.
const RaidLevelRule* raidLevelRule(unsigned level) {
    for (const RaidLevelRule& rule : raidLevelRules()) {
        if (rule.level == level) return &rule;
    }
    return nullptr;
}

// The same form of the serial goes into the disk entries and is compared with them when an array
// is read back. Both sides must use this function, or an array's own drives would no longer be
// recognised.
std::string RaidFactory::serialOf(const DriveDescription& drive) { return identifyingSerial(drive.serial); }

// The target is the drive's position in the machine's list; callers shift it left by 8 for the
// disk entry's address, so the third drive (index 2) gets 0x200. A drive that is not found also
// yields 0, the same as the first drive, so callers pass drives taken from this machine.
unsigned RaidFactory::targetOf(const MachineDescription& machine, const DriveDescription& drive) {
    for (size_t i = 0; i < machine.drives.size(); ++i) {
        if (machine.drives[i].name == drive.name) return static_cast<unsigned>(i);
    }
    return 0;
}

// Works from the machine's description alone and touches no drive, so it can run before any store
// is opened. What the drives already hold is checked by create() and planAddition(). The place of
// the volume is not set here either: planAddition() fills in firstLba for a volume that joins an
// array.
RaidCreatePlan RaidFactory::plan(const MachineDescription& machine, const RaidCreateRequest& request) {
    if (request.name.empty()) throw RaidRefusal("the volume needs a name");
    if (request.name.size() > kMaxNameChars) {
        throw RaidRefusal("volume name '" + request.name + "' is longer than " + std::to_string(kMaxNameChars) +
                          " characters");
    }
    if (!printable(request.name)) throw RaidRefusal("the volume name must be printable ASCII");
    const RaidLevelRule* rule = raidLevelRule(request.level);
    if (rule == nullptr) {
        std::string levels;
        for (const RaidLevelRule& r : raidLevelRules()) levels += (levels.empty() ? "" : ", ") + std::to_string(r.level);
        throw RaidRefusal("RAID level " + std::to_string(request.level) + " is not supported (levels: " + levels + ")");
    }
    const uint32_t strip = request.stripKiB;
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 64 & 63 is 0
    // and passes, 48 & 47 is 32 and is refused. Zero would pass that test but already fails the
    // lower bound.
    if (strip < 4 || strip > 128 || (strip & (strip - 1)) != 0) {
        throw RaidRefusal("strip " + std::to_string(strip) + " KiB is not a power of two from 4 to 128 KiB");
    }
    const size_t n = request.drives.size();
    if (n < rule->minMembers || n > rule->maxMembers) {
        throw RaidRefusal(std::string(rule->name) + " takes " + rule->members + ", " + std::to_string(n) + " given");
    }
    // The rule's bounds of 4 and 6 leave five drives as the one count to refuse here.
    if (request.level == 10 && n % 2 != 0) {
        throw RaidRefusal("RAID 10 takes an even number of drives, " + std::to_string(n) + " given");
    }
    unsigned spanMembers = 0;
    if (request.level == 30 || request.level == 50) {
        // The order of the tests matters: fewer than two spans is caught first, so the divisions
        // that follow never divide by zero. Six drives in 2 spans give 3 each and pass; in 3 spans
        // they give 2 each and are refused.
        if (request.spans < 2 || n % request.spans != 0 || n / request.spans < 3) {
            throw RaidRefusal(std::string(rule->name) + " needs at least 2 spans of at least 3 drives each; " +
                              std::to_string(n) + " drives do not make " + std::to_string(request.spans) + " spans");
        }
        spanMembers = static_cast<unsigned>(n / request.spans);
    }
    // Strips are given in KiB and kept in 512-byte sectors from here on: 64 KiB become 128
    // sectors.
    const uint32_t stripSectors = strip * 1024 / kSectorBytes;
    // A row is one strip on each data drive. Strips of 128 KiB over six drives give 256 x 5 = 1280
    // sectors, and this product, not the strip alone, must stay within the limit.
    if (request.level == 3 && stripSectors * (n - 1) > kMaxRaid3RowSectors) {
        throw RaidRefusal("a RAID 3 row (strip x " + std::to_string(n - 1) + " data drives) is at most " +
                          std::to_string(kMaxRaid3RowSectors * kSectorBytes / 1024) + " KiB; use a strip of at most " +
                          std::to_string(kMaxRaid3RowSectors * kSectorBytes / 1024 / (n - 1)) + " KiB");
    }
    // Only the data drives of one span count, since each span is a RAID 3 of its own: strips of
    // 128 KiB in spans of three give 256 x 2 = 512 sectors.
    if (request.level == 30 && stripSectors * (spanMembers - 1) > kMaxRaid3RowSectors) {
        throw RaidRefusal("a RAID 30 span row (strip x " + std::to_string(spanMembers - 1) +
                          " data drives) is at most " + std::to_string(kMaxRaid3RowSectors * kSectorBytes / 1024) +
                          " KiB");
    }
    // Names and serials are checked separately because two differently named drives can share an
    // identifying serial. The image knows its members by serial alone, so two members with equal
    // serials could not be told apart when the array is read back.
    std::set<std::string> names;
    std::set<std::string> serials;
    uint64_t smallest = UINT64_MAX;
    for (const std::string& name : request.drives) {
        const DriveDescription* drive = machine.findDrive(name);
        if (drive == nullptr) throw RaidRefusal("the machine has no drive named '" + name + "'");
        if (!names.insert(name).second) throw RaidRefusal("drive " + name + " is named twice");
        if (drive->sectorSize != kSectorBytes) {
            throw RaidRefusal("drive " + name + " has " + std::to_string(drive->sectorSize) +
                              "-byte sectors; RAID members need 512-byte sectors");
        }
        if (!serials.insert(serialOf(*drive)).second) {
            throw RaidRefusal("drive " + name + " has the same serial (last 16 characters) as another member");
        }
        // Every member holds an extent of the same length at the same place, so the smallest drive
        // sets the limit for all of them.
        smallest = std::min(smallest, drive->sectors);
    }

    RaidCreatePlan plan;
    plan.stripSectors = stripSectors;
    plan.spanMembers = spanMembers;
    // dataMembers is how many members' worth of space holds data once copies and parity are taken
    // off. Four drives give 4 at RAID 0, 2 at RAID 10 and 3 at RAID 5; a mirror of any width gives
    // 1. RAID 50 over 2 spans of 3 gives 2 x 2 = 4.
    switch (request.level) {
        case 0: plan.dataMembers = static_cast<unsigned>(n); break;
        case 1: plan.dataMembers = 1; plan.copies = static_cast<unsigned>(n); break;
        case 10: plan.dataMembers = static_cast<unsigned>(n / 2); plan.copies = 2; break;
        case 3:
        case 5: plan.dataMembers = static_cast<unsigned>(n - 1); break;
        default: plan.dataMembers = request.spans * (spanMembers - 1); break;
    }
    // Counts data members, not drives: the volume's size divided or multiplied by this gives the
    // share each member holds.
    const uint64_t members = plan.dataMembers;
    // The end of every member holds the metadata; each volume keeps its
    // trailer after its data.
    const uint64_t room = smallest > kCfgReservedSectors + kCfgVolumeTrailerSectors
                              ? smallest - kCfgReservedSectors - kCfgVolumeTrailerSectors
                              : 0;
    // Rounds down to whole strips: 1000000 sectors of room with strips of 128 give 7812 strips, or
    // 999936 sectors. Room for less than one strip gives 0, which the next line refuses.
    const uint64_t maxPerMember = room / plan.stripSectors * plan.stripSectors;
    if (maxPerMember == 0) throw RaidRefusal("the drives are too small for a volume");
    if (request.sizeMiB == 0) {
        plan.sectorsPerMember = maxPerMember;
    } else {
        // Keeps the multiplication by 2^20 below from overflowing 64 bits; the limit leaves one
        // bit to spare.
        if (request.sizeMiB > (UINT64_MAX >> 21)) throw RaidRefusal("--size-mib is too large");
        // The size is rounded up twice, first to equal shares and then to whole strips, so the
        // volume is never smaller than asked. 1000 MiB on RAID 5 over four drives is 2048000
        // sectors; a third is 682667, which becomes 5334 strips of 128 or 682752 sectors per
        // member, and the volume ends up with 2048256 sectors. The fit is tested after the
        // rounding, on the share really used.
        const uint64_t sectors = request.sizeMiB * (1u << 20) / kSectorBytes;
        const uint64_t perMember = (sectors + members - 1) / members;
        plan.sectorsPerMember = (perMember + plan.stripSectors - 1) / plan.stripSectors * plan.stripSectors;
        if (plan.sectorsPerMember > maxPerMember) {
            throw RaidRefusal("a volume of " + std::to_string(request.sizeMiB) + " MiB does not fit; at most " +
                              std::to_string(maxPerMember * members * kSectorBytes >> 20) + " MiB on these drives");
        }
    }
    plan.volumeSectors = plan.sectorsPerMember * members;
    return plan;
}

// Looks for the signature in the anchor sector and nothing more, so true does not mean that the
// image is intact. create() relies on this: a drive with a damaged image still needs --force. A
// drive with another sector size, fewer than two sectors or an unreadable anchor counts as
// carrying none.
bool RaidFactory::carriesMetadata(hbxhw::media::BlockStore& store) {
    if (store.sectorSize() != kSectorBytes || store.capacity() < 2) return false;
    std::vector<uint8_t> anchor(kSectorBytes);
    if (!store.read(mpbAnchorLba(store.capacity()), 1, anchor).ok()) return false;
    return Mpb::hasSignature(anchor.data());
}

// The result has three stages. Without a signature everything keeps its initial value; with one,
// anchor is set; and either problem says why the image was rejected, or valid is set and the
// remaining fields are filled. Callers need to look at valid before they use the volumes.
DriveMetadata RaidFactory::readMetadata(hbxhw::media::BlockStore& store) {
    DriveMetadata meta;
    if (!carriesMetadata(store)) return meta;
    meta.anchor = true;
    const uint64_t n = store.capacity();
    std::vector<uint8_t> image(kSectorBytes);
    if (!store.read(mpbAnchorLba(n), 1, image).ok()) {
        meta.problem = "the anchor sector cannot be read";
        return meta;
    }
    const ULONG size = Mpb::imageSize(image.data());
    // The size comes from the drive, so it is bounded before it sizes a buffer or yields an
    // address. It must be nonzero, within kMpbBound, and leave at least one sector of the drive
    // beyond the image.
    if (size == 0 || size > kMpbBound || n < 1 + mpbSectors(size)) {
        meta.problem = "its stated size of " + std::to_string(size) + " bytes is impossible";
        return meta;
    }
    // On the drive the anchor comes last, with the rest of the image below it; in memory the
    // anchor comes first, as the parser expects. An image of three sectors is therefore read as
    // its anchor and then the two sectors from mpbWriteLba() on, which are appended. An image of
    // one sector has no rest, and the second read is skipped.
    const ULONG sectors = mpbSectors(size);
    std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * kSectorBytes);
    if (!rest.empty() && !store.read(mpbWriteLba(n, size), sectors - 1, rest).ok()) {
        meta.problem = "the image cannot be read";
        return meta;
    }
    image.insert(image.end(), rest.begin(), rest.end());
    MpbLayout layout{};
    const MpbVerdict verdict = MpbParser::parse(image.data(), static_cast<ULONG>(image.size()), kMpbBound, &layout);
    if (verdict != MpbVerdict::Valid) {
        meta.problem = verdict == MpbVerdict::UpRev ? "a metadata version this build does not know"
                                                    : "its checksum or structure is broken";
        return meta;
    }
    meta.valid = true;
    meta.family = mpbGet32(image.data(), MpbHdr::Family);
    meta.generation = mpbGet32(image.data(), MpbHdr::Generation);
    // A spare's image has no volume and exactly one disk entry, which follows the header directly;
    // this is the form markSpare() writes. An image with volumes is never reported as a spare
    // here, whatever its disks' flags say.
    if (layout.raidDevCount == 0 && Mpb::diskCount(image.data()) == 1) {
        meta.spare = (mpbGet32(image.data() + MpbHdr::Size, MpbDisk::Status) & MpbDiskFlag::Spare) != 0;
    }
    // Only now, with every count and index checked by the parser, is the
    // image walked.
    UCHAR* entry = image.data() + layout.firstRaidDev;
    // Entries differ in length, so the walk steps with nextMpbRaidDev() and cannot index them. The
    // volumes are listed in the image's order, which makes a position in this list usable as the
    // entryIndex of deleteFromArray() and detachCache().
    for (ULONG i = 0; i < layout.raidDevCount; ++i) {
        const char* raw = reinterpret_cast<const char*>(entry + MpbDev::Name);
        const UCHAR* vol = entry + MpbDev::Size;
        // The first map sits right behind the fixed parts of the entry and its volume. For a
        // spanned volume devRecord() makes it the top map, whose member count is the number of
        // spans. The strip and the member disks are therefore taken from the flat maps further
        // down.
        const UCHAR* map = vol + MpbVol::Size;
        DriveMetadata::Volume v;
        v.name.assign(raw, strnlen(raw, MpbDev::NameLength));
        v.level = mpbGet8(map, MpbMap::Level);
        v.members = mpbGet8(map, MpbMap::MemberCount);
        // Undoes what devRecord() does with RAID 10. The level table allows RAID 1 at most three
        // drives, so a mirroring map of four or more members is RAID 10.
        if (v.level == 1 && v.members >= 4) v.level = 10;
        v.sectors = static_cast<uint64_t>(mpbGet32(entry, MpbDev::SizeHigh)) << 32 | mpbGet32(entry, MpbDev::SizeLow);
        v.state = Mpb::readFirstMapState(entry, vol);
        v.firstLba = static_cast<uint64_t>(mpbGet32(map, MpbMap::FirstLbaHigh)) << 32 | mpbGet32(map, MpbMap::FirstLbaLow);
        v.memberSectors = static_cast<uint64_t>(mpbGet32(map, MpbMap::SectorsPerMemberHigh)) << 32 |
                          mpbGet32(map, MpbMap::SectorsPerMemberLow);
        v.migrating = mpbGet8(vol, MpbVol::MigrationState) != 0;
        v.cacheMode = mpbGet8(entry, MpbDev::CacheMode);
        v.cacheDevice = (mpbGet32(entry, MpbDev::Status) & MpbDev::StatusNvCacheVolume) != 0;
        v.cacheDirtyMark = (mpbGet8(entry, MpbDev::FlagByte) & 1) != 0;
        const ULONG status = mpbGet32(entry, MpbDev::Status);
        v.recovery = (status & MpbDev::StatusRecoveryMirror) != 0;
        if (v.recovery) {
            v.onRequest = (status & kStatusRecoveryOnRequest) != 0;
            v.recoveryMaster = mpbGet8(entry, MpbDev::MirrorMaster) & 1;
            const ULONG failed = mpbGet8(map, MpbMap::FailedMember);
            // Gives 2 when the side that is out is the master and 1 when it is the recovery disk,
            // the same values switchRecovery() stores. With the master in slot 0, a failed slot 0
            // yields 2 and a failed slot 1 yields 1. Slot numbers of 2 and up, the mark for no
            // failed member among them, leave the field as it was.
            if (v.state == MpbMap::StateDegraded && failed < 2) v.recoveryOut = failed == v.recoveryMaster ? 2 : 1;
        }
        UCHAR* maps[kMpbMaxFlatMaps];
        const ULONG mapCount = mpbFlatMaps(entry, maps, kMpbMaxFlatMaps);
        // While a volume migrates each part keeps its new map and its old
        // one: the members are the new map's.
        for (ULONG m = 0; m < mapCount; m += v.migrating ? 2 : 1) {
            const UCHAR* flat = maps[m];
            // Each part overwrites the value, so the last one read stands; devRecord() gives the
            // spans of a volume the same strip. 128 sectors read back as 64 KiB.
            v.stripKiB = static_cast<uint32_t>(mpbGet16(flat, MpbMap::StripSectors)) * kSectorBytes / 1024;
            const ULONG count = mpbGet8(flat, MpbMap::MemberCount);
            const ULONG failedMember = mpbGet8(flat, MpbMap::FailedMember);
            for (ULONG k = 0; k < count; ++k) {
                // The low 16 bits of a member word are the index into the disk table; the upper
                // bits must be masked off before the index is used.
                const ULONG index = mpbGet32(flat, MpbMap::Size + 4 * k) & 0xFFFF;
                const UCHAR* disk = image.data() + MpbHdr::Size + MpbDisk::Size * index;
                const char* serial = reinterpret_cast<const char*>(disk + MpbDisk::Serial);
                // The three lists grow together, one element per member, so an index into one fits
                // the others. memberFailed is what the disk table says of the disk,
                // memberMapFailed what this map says of the slot, and the two can differ. For a
                // spanned volume the slots count from 0 again in each span.
                v.memberSerials.emplace_back(serial, strnlen(serial, MpbDisk::SerialLength));
                v.memberFailed.push_back((mpbGet32(disk, MpbDisk::Status) & MpbDiskFlag::Failed) != 0);
                v.memberMapFailed.push_back(failedMember == k);
            }
        }
        meta.volumes.push_back(std::move(v));
        entry = const_cast<UCHAR*>(nextMpbRaidDev(entry));
    }
    return meta;
}

// Answers false for a drive whose image is unreadable or rejected by the parser, so a name that
// stands only in a broken image counts as free.
bool RaidFactory::namesVolume(hbxhw::media::BlockStore& store, const std::string& name) {
    if (!carriesMetadata(store)) return false;
    // What the drive holds is outside input: its size is checked before use
    // and the image is walked only once the parser accepted it.
    const uint64_t n = store.capacity();
    std::vector<uint8_t> image(kSectorBytes);
    if (!store.read(mpbAnchorLba(n), 1, image).ok()) return false;
    const ULONG size = Mpb::imageSize(image.data());
    if (size == 0 || size > kMpbBound || n < 1 + mpbSectors(size)) return false;
    const ULONG sectors = mpbSectors(size);
    std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * kSectorBytes);
    if (!rest.empty() && !store.read(mpbWriteLba(n, size), sectors - 1, rest).ok()) return false;
    image.insert(image.end(), rest.begin(), rest.end());
    MpbLayout layout{};
    if (MpbParser::parse(image.data(), static_cast<ULONG>(image.size()), kMpbBound, &layout) != MpbVerdict::Valid) {
        return false;
    }
    // The name is padded with zeros to the full width of the field, the form in which an entry
    // stores it.
    char wanted[MpbDev::NameLength] = {};
    std::memcpy(wanted, name.data(), std::min(name.size(), sizeof(wanted)));
    return findMpbRaidDevByName(image.data(), wanted) != nullptr;
}

// Writes an image with one disk entry and no volume. There is no way to force it: a drive with a
// metadata signature is refused, even if the image behind it is broken. Refusals come before the
// write, so the drive is then unchanged.
void RaidFactory::markSpare(SimMachine& sim, const std::string& name) {
    const MachineDescription& machine = sim.description();
    const DriveDescription* drive = machine.findDrive(name);
    if (drive == nullptr) throw RaidRefusal("the machine has no drive named '" + name + "'");
    if (drive->sectorSize != kSectorBytes) {
        throw RaidRefusal("drive " + name + " has " + std::to_string(drive->sectorSize) +
                          "-byte sectors; a spare needs 512-byte sectors");
    }
    hbxhw::media::BlockStore& store = sim.store(name);
    if (carriesMetadata(store)) throw RaidRefusal("drive " + name + " already carries RAID metadata");
    MpbDiskRecord disk{};
    const std::string serial = serialOf(*drive);
    std::memcpy(disk.serial, serial.data(), std::min(serial.size(), sizeof(disk.serial)));
    disk.capacity = drive->sectors;
    disk.scsiAddress = targetOf(machine, *drive) << 8;
    // The flags the engine's own store leaves on a spare it writes.
    ULONG flags = MpbDiskFlag::Spare | 0x8 | MpbDiskFlag::Detected | MpbDiskFlag::Claimed;
    MpbBuilder::diskStoreAction(&flags);
    disk.flags = flags;
    std::vector<UCHAR> image(kMpbDiskBufferSize, 0);
    MpbLineage lineage{};
    // Turns the machine's virtual time from units of 100 ns into seconds: 250000000 units are 25
    // seconds. The host's clock plays no part.
    const ULONG tick = static_cast<ULONG>(sim.machine().now() / 10'000'000);
    const MpbBuildResult built = MpbBuilder::buildDiskImage(image.data(), disk, &lineage, tick);
    if (built.status != MpbBuildStatus::Ok) {
        throw RaidRefusal("the metadata builder refused the spare (status " +
                          std::to_string(static_cast<unsigned>(built.status)) + ")");
    }
    auto written = store.write(mpbWriteLba(store.capacity(), built.imageSize), mpbSectors(built.imageSize), image);
    if (written.ok()) written = store.flush();
    if (!written.ok()) {
        throw SimError("drive " + name + ": the spare's metadata could not be written (" +
                       std::string(hbxhw::media::statusName(written.status)) + ")");
    }
}

// Every check and the building of the image come before the first change to a drive, so a refusal
// leaves the members as they were. After that the data area is cleared, and the metadata goes
// last.
RaidCreatePlan RaidFactory::create(SimMachine& sim, const RaidCreateRequest& request) {
    const MachineDescription& machine = sim.description();
    const RaidCreatePlan plan = RaidFactory::plan(machine, request);
    // Drives left out of the request can still hold the name. Recreating a volume under its old
    // name over only some of its former drives is refused for that reason, even with force, as
    // long as a drive left out carries a valid image naming it.
    for (const DriveDescription& drive : machine.drives) {
        const bool member = std::find(request.drives.begin(), request.drives.end(), drive.name) != request.drives.end();
        // A member's old image is overwritten (or refused below).
        if (!member && drive.sectorSize == kSectorBytes && namesVolume(sim.store(drive.name), request.name)) {
            throw RaidRefusal("volume name '" + request.name + "' is in use (drive " + drive.name + ")");
        }
    }
    if (!request.force) {
        for (const std::string& name : request.drives) {
            if (carriesMetadata(sim.store(name))) {
                throw RaidRefusal("drive " + name + " already carries RAID metadata (--force overwrites it)");
            }
        }
    }

    std::vector<MpbDiskRecord> disks;
    // plan() has already refused names the machine lacks, so findDrive() yields a drive here and
    // can be dereferenced.
    for (const std::string& name : request.drives) {
        const DriveDescription& drive = *machine.findDrive(name);
        MpbDiskRecord disk{};
        const std::string serial = serialOf(drive);
        std::memcpy(disk.serial, serial.data(), std::min(serial.size(), sizeof(disk.serial)));
        disk.capacity = drive.sectors;
        disk.scsiAddress = targetOf(machine, drive) << 8;
        disk.flags = kMemberDiskFlags;
        disks.push_back(disk);
    }
    // The disk table is in the request's order, so the i-th member is simply disk entry i. A
    // volume added to an array cannot assume this and takes its indices from planAddition().
    std::vector<ULONG> order(disks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<ULONG>(i);
    const MpbRaidDevRecord dev = devRecord(request, plan, order.data());
    // The record refers to the disk table and the volume record by pointer, so both must stay in
    // place until the builder returns.
    const MpbArrayRecord array{disks.data(), static_cast<ULONG>(disks.size()), &dev, 1, nullptr, 0, false, 0};
    std::vector<UCHAR> image(kMpbBound, 0);
    MpbLineage lineage{};
    const ULONG tick = static_cast<ULONG>(sim.machine().now() / 10'000'000);
    const MpbBuildResult built = MpbBuilder::buildArrayImage(image.data(), kMpbBound, array, &lineage, tick);
    if (built.status != MpbBuildStatus::Ok) {
        throw RaidRefusal("the metadata builder refused the volume (status " +
                          std::to_string(static_cast<unsigned>(built.status)) + ")");
    }
    // A redundant volume is created in sync: its data area reads as zeros on
    // every member (copies equal, parity the XOR of zeros), so the map starts
    // Normal without an initialisation pass. Sparse images make this cheap.
    if (request.level != 0) {
        // RAID 0 has no copies or parity to bring into step, so its old contents are left alone.
        // For the other levels the clearing must come before the metadata: an image that says
        // Normal over uncleared members would claim a redundancy that is not there.
        clearDataAreas(sim, request.drives, 0, plan.sectorsPerMember, "its data area");
    }
    writeImageToMembers(sim, request.drives, image, built.imageSize);
    return plan;
}


RaidFactory::FreeRoom RaidFactory::freeRoomAfter(uint64_t usedEnd, uint64_t smallestCapacity) {
    // As the engine places a volume it adds: from the next aligned sector
    // behind the used extents, a migration gap kept on either side and the
    // volume's trailer behind its data, all before the metadata's reserve.
    FreeRoom room;
    const uint64_t usableEnd = smallestCapacity > kCfgReservedSectors ? smallestCapacity - kCfgReservedSectors : 0;
    // Rounding up adds kCfgExtentAlignSectors - 1, which would wrap for an end this close to the
    // 64-bit limit. The room returned then keeps its initial values.
    if (usedEnd > UINT64_MAX - kCfgExtentAlignSectors) return room;
    const uint64_t freeStart = (usedEnd + kCfgExtentAlignSectors - 1) / kCfgExtentAlignSectors * kCfgExtentAlignSectors;
    room.start = freeStart + kCfgMigrationGapSectors;
    // start already lies one gap behind freeStart, so taking off two gaps and the trailer makes
    // the largest volume end one gap and one trailer before usableEnd.
    const uint64_t keep = 2 * kCfgMigrationGapSectors + kCfgVolumeTrailerSectors;
    // The two comparisons come before the subtractions because the values are unsigned: a full
    // array would otherwise wrap to a huge free size. start is set even when nothing fits, so
    // callers must go by sectors, as planAddition() does.
    if (freeStart < usableEnd && usableEnd - freeStart > keep) room.sectors = usableEnd - freeStart - keep;
    return room;
}

namespace {

// A drive's whole image, accepted by the engine's parser (false otherwise).
// What the drive holds is outside input: its size is checked before use.
bool readArrayImage(hbxhw::media::BlockStore& store, std::vector<uint8_t>& image, MpbLayout& layout) {
    // Reads in the same order as readMetadata() but hands back the raw bytes, so that callers can
    // copy entries unchanged. The offsets in layout refer to this buffer with the anchor first.
    // After a false both outputs may be partly filled and must not be used.
    if (!RaidFactory::carriesMetadata(store)) return false;
    const uint64_t n = store.capacity();
    image.assign(RaidFactory::kSectorBytes, 0);
    if (!store.read(mpbAnchorLba(n), 1, image).ok()) return false;
    const ULONG size = Mpb::imageSize(image.data());
    if (size == 0 || size > kMpbBound || n < 1 + mpbSectors(size)) return false;
    const ULONG sectors = mpbSectors(size);
    std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * RaidFactory::kSectorBytes);
    if (!rest.empty() && !store.read(mpbWriteLba(n, size), sectors - 1, rest).ok()) return false;
    image.insert(image.end(), rest.begin(), rest.end());
    layout = MpbLayout{};
    return MpbParser::parse(image.data(), static_cast<ULONG>(image.size()), kMpbBound, &layout) == MpbVerdict::Valid;
}

// The index must lie below the disk count of a parsed image; it is not checked here. A serial can
// fill its field without a terminator, hence the bounded length.
std::string entrySerial(const uint8_t* image, ULONG index) {
    const char* serial = reinterpret_cast<const char*>(image + MpbHdr::Size + MpbDisk::Size * index + MpbDisk::Serial);
    return std::string(serial, strnlen(serial, MpbDisk::SerialLength));
}

// What planAddition() finds out, kept together so that createInArray() builds from exactly the
// image the plan was made on. The offsets in layout are only meaningful with this image.
struct ArrayAddition {
    RaidCreatePlan plan;
    std::vector<uint8_t> image;  // the array's current image
    MpbLayout layout{};
    std::vector<ULONG> members;  // the new volume's members as disk entries, in the array's order
};

// Plans without writing, and serves both planInArray() and createInArray(), so a preview and the
// creation follow the same rules. plan() supplies the checks of name, level, strip and drives; the
// size and place it assumes are then replaced by what the array's free space allows.
ArrayAddition planAddition(SimMachine& sim, const RaidCreateRequest& request) {
    if (request.level == 30 || request.level == 50) {
        throw RaidRefusal("a spanned volume is not added to an existing array");
    }
    // With the size set to 0, plan() does not judge the request against empty drives. The
    // requested size is tested further down against the space really left, and the refusal there
    // names the right maximum.
    RaidCreateRequest whole = request;
    whole.sizeMiB = 0;
    ArrayAddition add;
    add.plan = RaidFactory::plan(sim.description(), whole);
    const MachineDescription& machine = sim.description();
    // There is a first drive, since plan() has refused lists shorter than the level's minimum. Its
    // image is the reference the other members are compared with.
    const std::string& first = request.drives.front();
    if (!readArrayImage(sim.store(first), add.image, add.layout) || add.layout.raidDevCount == 0) {
        throw RaidRefusal("drive " + first + " carries no array the engine accepts");
    }
    const uint8_t* image = add.image.data();
    const uint32_t family = mpbGet32(image, MpbHdr::Family);
    const uint32_t generation = mpbGet32(image, MpbHdr::Generation);
    if (add.layout.raidDevCount >= 2) throw RaidRefusal("the array already holds two volumes");
    if (add.layout.bbmLogSize != 0) {
        throw RaidRefusal("the array keeps a bad-block log: add the volume once the operating system runs");
    }
    if (add.layout.diskCount != request.drives.size()) {
        throw RaidRefusal("a volume added to an array takes all of its " + std::to_string(add.layout.diskCount) +
                          " members");
    }
    // The new image is built from the first drive's and written to all members, so each must carry
    // the same family and generation. A drive with an older generation has missed a change, and
    // building on such a mix is refused.
    uint64_t smallest = UINT64_MAX;
    for (const std::string& name : request.drives) {
        std::vector<uint8_t> other;
        MpbLayout otherLayout{};
        if (!readArrayImage(sim.store(name), other, otherLayout) || mpbGet32(other.data(), MpbHdr::Family) != family ||
            mpbGet32(other.data(), MpbHdr::Generation) != generation) {
            throw RaidRefusal("drive " + name + " does not carry the array's current image");
        }
        smallest = std::min(smallest, machine.findDrive(name)->sectors);
    }
    // Members are searched as well, unlike in create(): the array's present volume stays, so its
    // name is taken.
    for (const DriveDescription& drive : machine.drives) {
        if (drive.sectorSize == RaidFactory::kSectorBytes && RaidFactory::namesVolume(sim.store(drive.name), request.name)) {
            throw RaidRefusal("volume name '" + request.name + "' is in use (drive " + drive.name + ")");
        }
    }
    // The new volume's members in the order of the array's first volume.
    const UCHAR* entry = image + add.layout.firstRaidDev;
    // Becomes the first sector behind all extents in use, trailers included. Every flat map counts
    // here, so for a migrating volume both its new and its old extent are kept clear, whereas
    // readMetadata() skips the old maps.
    uint64_t usedEnd = 0;
    for (ULONG i = 0; i < add.layout.raidDevCount; ++i) {
        UCHAR* maps[kMpbMaxFlatMaps];
        const ULONG mapCount = mpbFlatMaps(const_cast<UCHAR*>(entry), maps, kMpbMaxFlatMaps);
        for (ULONG m = 0; m < mapCount; ++m) {
            const uint64_t lba = mpbGet64(maps[m], MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh);
            const uint64_t count = mpbGet64(maps[m], MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
            // The image's extents are outside input: one reaching past the
            // members would wrap the sum and put the new volume over data.
            if (lba > smallest || count > smallest - lba) {
                throw RaidRefusal("the array's volume lies beyond the end of its members");
            }
            usedEnd = std::max(usedEnd, lba + count + kCfgVolumeTrailerSectors);
            if (i == 0 && m == 0) {
                for (ULONG k = 0; k < mpbGet8(maps[m], MpbMap::MemberCount); ++k) {
                    add.members.push_back(mpbGet32(maps[m], MpbMap::Size + 4 * k) & 0xFFFF);
                }
            }
        }
        entry = nextMpbRaidDev(entry);
    }
    // The members come from the first flat map of the first volume. If that map names fewer disks
    // than the array has, as one span of three in an array of six would, there is no member order
    // for the new volume to follow.
    if (add.members.size() != request.drives.size()) {
        throw RaidRefusal("the array's volume does not span all of its members");
    }
    // The image holds no drive names, so its members are matched with the request by serial. This
    // also catches a drive list of the right length that contains a drive from elsewhere.
    for (ULONG index : add.members) {
        const std::string serial = entrySerial(image, index);
        const bool named = std::any_of(request.drives.begin(), request.drives.end(), [&](const std::string& name) {
            return RaidFactory::serialOf(*machine.findDrive(name)) == serial;
        });
        if (!named) throw RaidRefusal("the array's member " + serial + " is not among the drives given");
    }
    const RaidFactory::FreeRoom room = RaidFactory::freeRoomAfter(usedEnd, smallest);
    RaidCreatePlan& plan = add.plan;
    // Whole strips again, as in plan(), but out of the free room. A remainder smaller than one
    // strip counts as no space.
    const uint64_t maxPerMember = room.sectors / plan.stripSectors * plan.stripSectors;
    if (maxPerMember == 0) throw RaidRefusal("the array has no free space left");
    const uint64_t members = plan.dataMembers;
    if (request.sizeMiB == 0) {
        plan.sectorsPerMember = maxPerMember;
    } else {
        if (request.sizeMiB > (UINT64_MAX >> 21)) throw RaidRefusal("--size-mib is too large");
        const uint64_t sectors = request.sizeMiB * (1u << 20) / RaidFactory::kSectorBytes;
        const uint64_t perMember = (sectors + members - 1) / members;
        plan.sectorsPerMember = (perMember + plan.stripSectors - 1) / plan.stripSectors * plan.stripSectors;
        if (plan.sectorsPerMember > maxPerMember) {
            throw RaidRefusal("a volume of " + std::to_string(request.sizeMiB) + " MiB does not fit; at most " +
                              std::to_string(maxPerMember * members * RaidFactory::kSectorBytes >> 20) +
                              " MiB in the array's free space");
        }
    }
    plan.volumeSectors = plan.sectorsPerMember * members;
    // The start found by freeRoomAfter(), already past the migration gap, is what devRecord()
    // writes into the volume's map and where createInArray() begins to clear.
    plan.firstLba = room.start;
    return add;
}

}  // namespace

// Reads the members' images and runs the full set of checks, but writes nothing.
RaidCreatePlan RaidFactory::planInArray(SimMachine& sim, const RaidCreateRequest& request) {
    return planAddition(sim, request).plan;
}

namespace {

// The array's image built again around `kept` (whole volume entries, in the
// order they are to stand): the disk table entry by entry as the array has
// it (`adjustDisks`, when given, changes the disks' states first), the
// lineage carried on so that the generation goes one up.
std::vector<UCHAR> rebuildArrayImage(SimMachine& sim, const std::vector<uint8_t>& currentImage, const MpbLayout& layout,
                                     const std::vector<UCHAR>& kept, ULONG keptCount, ULONG* imageSize,
                                     const std::function<void(std::vector<MpbDiskRecord>&)>& adjustDisks = {}) {
    const uint8_t* current = currentImage.data();
    // Entries keep their positions, because the maps in the kept volume entries refer to disks by
    // index; dropping or reordering one would point them at the wrong disk.
    std::vector<MpbDiskRecord> disks(layout.diskCount);
    for (ULONG i = 0; i < layout.diskCount; ++i) {
        const UCHAR* e = current + MpbHdr::Size + MpbDisk::Size * i;
        std::memcpy(disks[i].serial, e + MpbDisk::Serial, MpbDisk::SerialLength);
        disks[i].capacity = mpbGet64(e, MpbDisk::CapacityLow, MpbDisk::CapacityHigh);
        disks[i].scsiAddress = mpbGet32(e, MpbDisk::ScsiAddress);
        disks[i].flags = mpbGet32(e, MpbDisk::Status);
    }
    if (adjustDisks) adjustDisks(disks);
    // No volume records are passed: the volumes come in as finished entries instead. keptBytes and
    // keptCount must describe the same run of whole entries, and `kept` must stay in place until
    // the builder returns.
    MpbArrayRecord array{disks.data(), static_cast<ULONG>(disks.size()), nullptr, 0, nullptr, 0, false, 0};
    array.keptEntries = kept.data();
    array.keptBytes = static_cast<ULONG>(kept.size());
    array.keptCount = keptCount;
    // The family is what marks the new image as the same array, and the generation is how
    // switchRecovery() picks the newest among its members. Starting from an empty lineage, as
    // create() does, would cut that link.
    MpbLineage lineage{mpbGet32(current, MpbHdr::Family), mpbGet32(current, MpbHdr::OriginalFamily),
                       mpbGet32(current, MpbHdr::Generation), mpbGet32(current, MpbHdr::PowerCycleCount),
                       static_cast<USHORT>(mpbGet16(current, MpbHdr::CarriedWord))};
    std::vector<UCHAR> image(kMpbBound, 0);
    const ULONG tick = static_cast<ULONG>(sim.machine().now() / 10'000'000);
    const MpbBuildResult built = MpbBuilder::buildArrayImage(image.data(), kMpbBound, array, &lineage, tick);
    if (built.status != MpbBuildStatus::Ok) {
        throw RaidRefusal("the metadata builder refused the array (status " +
                          std::to_string(static_cast<unsigned>(built.status)) + ")");
    }
    *imageSize = built.imageSize;
    return image;
}

}  // namespace

// Builds in two passes. A throwaway image holding the new volume alone yields its entry in stored
// form; that entry is then appended to the array's own entries, and rebuildArrayImage() makes the
// final image. Both passes finish before a drive is changed.
RaidCreatePlan RaidFactory::createInArray(SimMachine& sim, const RaidCreateRequest& request) {
    const ArrayAddition add = planAddition(sim, request);
    const uint8_t* current = add.image.data();
    std::vector<MpbDiskRecord> disks(add.layout.diskCount);
    for (ULONG i = 0; i < add.layout.diskCount; ++i) {
        const UCHAR* e = current + MpbHdr::Size + MpbDisk::Size * i;
        std::memcpy(disks[i].serial, e + MpbDisk::Serial, MpbDisk::SerialLength);
        disks[i].capacity = mpbGet64(e, MpbDisk::CapacityLow, MpbDisk::CapacityHigh);
        disks[i].scsiAddress = mpbGet32(e, MpbDisk::ScsiAddress);
        disks[i].flags = mpbGet32(e, MpbDisk::Status);
    }
    // The new entry as the builder writes it, then placed behind the
    // array's own entries, which are kept byte for byte.
    const MpbRaidDevRecord dev = devRecord(request, add.plan, add.members.data());
    std::vector<UCHAR> scratch(kMpbBound, 0);
    // Lineage and tick of the throwaway image do not matter, since only the bytes of its volume
    // entry are used.
    MpbLineage scratchLineage{};
    const MpbArrayRecord alone{disks.data(), static_cast<ULONG>(disks.size()), &dev, 1, nullptr, 0, false, 0};
    const MpbBuildResult single = MpbBuilder::buildArrayImage(scratch.data(), kMpbBound, alone, &scratchLineage, 0);
    if (single.status != MpbBuildStatus::Ok) {
        throw RaidRefusal("the metadata builder refused the volume (status " +
                          std::to_string(static_cast<unsigned>(single.status)) + ")");
    }
    // Volume entries start behind the header and the disk table, so the offset depends on the
    // number of disks passed to the builder.
    const UCHAR* newEntry = scratch.data() + MpbHdr::Size + MpbDisk::Size * disks.size();
    std::vector<UCHAR> kept(current + add.layout.firstRaidDev, current + add.layout.entriesEnd);
    kept.insert(kept.end(), newEntry, nextMpbRaidDev(newEntry));
    ULONG imageSize = 0;
    const std::vector<UCHAR> image =
        rebuildArrayImage(sim, add.image, add.layout, kept, add.layout.raidDevCount + 1, &imageSize);
    // A redundant volume is created in sync, as in create().
    if (request.level != 0) {
        // Clears from the new volume's own start: the sectors below belong to the volumes already
        // there. It happens before the new image is written, so a drive that cannot be cleared
        // leaves the array with its old metadata.
        clearDataAreas(sim, request.drives, add.plan.firstLba, add.plan.sectorsPerMember, "the new volume's data area");
    }
    writeImageToMembers(sim, request.drives, image, imageSize);
    return add.plan;
}

namespace {

// The array's image as every one of its members carries it, or RaidRefusal:
// every member is written by a change, so every member must be here with the
// image the change starts from; a member left behind would come back at the
// next boot with the older image. `drives` names exactly the array's members.
void readCurrentArray(SimMachine& sim, const std::vector<std::string>& drives, std::vector<uint8_t>& current,
                      MpbLayout& layout) {
    // Fills `current` and `layout` from the first drive once all checks have passed on the whole
    // set. The names must be drives of this machine, since they are looked up without a test for
    // null. switchRecovery() does not use this function, because its two sides may carry different
    // generations.
    if (drives.empty()) throw RaidRefusal("no member drives given");
    const MachineDescription& machine = sim.description();
    if (!readArrayImage(sim.store(drives.front()), current, layout)) {
        throw RaidRefusal("drive " + drives.front() + " carries no array the engine accepts");
    }
    if (layout.bbmLogSize != 0) {
        throw RaidRefusal("the array keeps a bad-block log: change it once the operating system runs");
    }
    if (layout.diskCount != drives.size()) {
        throw RaidRefusal("not all of the array's " + std::to_string(layout.diskCount) + " members are present");
    }
    const uint32_t family = mpbGet32(current.data(), MpbHdr::Family);
    const uint32_t generation = mpbGet32(current.data(), MpbHdr::Generation);
    for (const std::string& name : drives) {
        std::vector<uint8_t> other;
        MpbLayout otherLayout{};
        if (!readArrayImage(sim.store(name), other, otherLayout) || mpbGet32(other.data(), MpbHdr::Family) != family ||
            mpbGet32(other.data(), MpbHdr::Generation) != generation) {
            throw RaidRefusal("drive " + name + " does not carry the array's current image");
        }
    }
    // The counts are already known to be equal; this makes sure the disks in the table are the
    // drives given, compared by serial.
    for (ULONG i = 0; i < layout.diskCount; ++i) {
        const std::string serial = entrySerial(current.data(), i);
        const bool named = std::any_of(drives.begin(), drives.end(), [&](const std::string& name) {
            return RaidFactory::serialOf(*machine.findDrive(name)) == serial;
        });
        if (!named) throw RaidRefusal("the array's member " + serial + " is not among the drives given");
    }
}

}  // namespace

// The new metadata is written before any data is cleared. A refusal or a failed build therefore
// leaves the volume whole, and by the time its first sectors go no member's image names it any
// more.
void RaidFactory::deleteFromArray(SimMachine& sim, const std::vector<std::string>& drives, size_t entryIndex) {
    std::vector<uint8_t> current;
    MpbLayout layout{};
    readCurrentArray(sim, drives, current, layout);
    if (layout.raidDevCount < 2) throw RaidRefusal("the array holds no other volume");
    if (entryIndex >= layout.raidDevCount) throw RaidRefusal("the array holds no such volume");
    // A migration or a cache ties the array's volumes together: taking one
    // apart is the OS driver's work.
    const DriveMetadata meta = readMetadata(sim.store(drives.front()));
    for (const DriveMetadata::Volume& v : meta.volumes) {
        if (v.migrating) throw RaidRefusal("a volume of the array is migrating: delete once the operating system runs");
        if (v.cacheMode != 0 || v.cacheDevice) {
            throw RaidRefusal("a volume of the array takes part in a cache: delete once the operating system runs");
        }
    }

    // The entries that stay, byte for byte, and where the deleted one lies.
    std::vector<UCHAR> kept;
    uint64_t firstLba = 0;
    uint64_t memberSectors = 0;
    bool wipe = false;
    const UCHAR* entry = current.data() + layout.firstRaidDev;
    for (ULONG i = 0; i < layout.raidDevCount; ++i) {
        const UCHAR* next = nextMpbRaidDev(entry);
        if (i == entryIndex) {
            UCHAR* maps[kMpbMaxFlatMaps];
            const ULONG mapCount = mpbFlatMaps(const_cast<UCHAR*>(entry), maps, kMpbMaxFlatMaps);
            if (mapCount != 0) {
                firstLba = mpbGet64(maps[0], MpbMap::FirstLbaLow, MpbMap::FirstLbaHigh);
                memberSectors = mpbGet64(maps[0], MpbMap::SectorsPerMemberLow, MpbMap::SectorsPerMemberHigh);
                const unsigned members = mpbGet8(maps[0], MpbMap::MemberCount);
                // True when each member holds the entire volume: a mirror of three has 3 domains
                // for 3 members and is not wiped. RAID 10 over four has 2 domains for 4 members
                // and is wiped, like the striped and parity levels.
                const bool wholeCopies = mpbGet8(maps[0], MpbMap::Level) == 1 && mpbGet8(maps[0], MpbMap::Domains) == members;
                wipe = !wholeCopies;
            }
        } else {
            kept.insert(kept.end(), entry, next);
        }
        entry = next;
    }
    ULONG imageSize = 0;
    const std::vector<UCHAR> image = rebuildArrayImage(sim, current, layout, kept, layout.raidDevCount - 1, &imageSize);
    writeImageToMembers(sim, drives, image, imageSize);
    // The volume's first 16 KiB lie within the first 32 sectors of each
    // member for every striped layout of two or more data members.
    constexpr uint64_t kWipeSectors = 0x4000 / kSectorBytes;
    const uint64_t smallest = [&] {
        uint64_t n = UINT64_MAX;
        for (const std::string& name : drives) n = std::min(n, sim.store(name).capacity());
        return n;
    }();
    // The extent is the image's word: cleared only where it lies on the members.
    if (wipe && firstLba < smallest && memberSectors != 0) {
        // The shortest of three lengths is cleared, so the wipe stays inside the deleted extent
        // and on the smallest member: an extent of 20 sectors clears 20, not 32. The test above
        // keeps smallest - firstLba from wrapping.
        clearDataAreas(sim, drives, firstLba, std::min({kWipeSectors, memberSectors, smallest - firstLba}),
                       "the deleted volume's first sectors");
    }
}

// With `write` false everything runs up to and including the build, so a refusal shows itself, but
// the drives stay untouched.
void RaidFactory::detachCache(SimMachine& sim, const std::vector<std::string>& drives, size_t entryIndex, bool write) {
    std::vector<uint8_t> current;
    MpbLayout layout{};
    readCurrentArray(sim, drives, current, layout);
    if (entryIndex >= layout.raidDevCount) throw RaidRefusal("the array holds no such volume");
    // Every entry stays byte for byte but the one whose cache goes: its mode
    // off, its NV-cache-dirty mark clear, no cache device bound to it.
    std::vector<UCHAR> kept;
    const UCHAR* entry = current.data() + layout.firstRaidDev;
    for (ULONG i = 0; i < layout.raidDevCount; ++i) {
        const UCHAR* next = nextMpbRaidDev(entry);
        // Remembers an offset and not a pointer, because the insert below may move the buffer.
        const size_t at = kept.size();
        kept.insert(kept.end(), entry, next);
        if (i == entryIndex) {
            UCHAR* detached = kept.data() + at;
            if ((mpbGet32(detached, MpbDev::Status) & MpbDev::StatusNvCacheVolume) != 0) {
                throw RaidRefusal("the volume is a cache device, not a volume a cache accelerates");
            }
            mpbPut8(detached, MpbDev::CacheMode, 0);
            // Clears bit 0 and leaves the other flags of the byte alone: 0x05 becomes 0x04. The
            // entry keeps its length, so the entries behind it are unaffected.
            mpbPut8(detached, MpbDev::FlagByte, mpbGet8(detached, MpbDev::FlagByte) & ~1u);
            mpbPut32(detached, MpbDev::BoundFamily, 0);
            mpbPut16(detached, MpbDev::BoundVolumeId, 0);
        }
        entry = next;
    }
    ULONG imageSize = 0;
    const std::vector<UCHAR> image = rebuildArrayImage(sim, current, layout, kept, layout.raidDevCount, &imageSize);
    if (write) writeImageToMembers(sim, drives, image, imageSize);
}

// `master` selects the side that stays in use; the other one goes out. With `write` false the
// function returns after its checks, before an image is built. It also returns without writing
// when the wanted side is already the one in use, so repeating a switch does not raise the
// generation.
void RaidFactory::switchRecovery(SimMachine& sim, const std::vector<std::string>& drives, size_t entryIndex, bool master,
                                 bool write) {
    if (drives.empty()) throw RaidRefusal("no member drives given");
    const MachineDescription& machine = sim.description();
    // The newest image speaks for the array: a side the engine put to sleep
    // kept the image of the moment it went out.
    std::vector<uint8_t> current;
    MpbLayout layout{};
    uint32_t family = 0;
    for (const std::string& name : drives) {
        std::vector<uint8_t> image;
        MpbLayout imageLayout{};
        if (!readArrayImage(sim.store(name), image, imageLayout)) {
            throw RaidRefusal("drive " + name + " carries no array the engine accepts");
        }
        if (current.empty()) {
            family = mpbGet32(image.data(), MpbHdr::Family);
        } else if (mpbGet32(image.data(), MpbHdr::Family) != family) {
            throw RaidRefusal("drive " + name + " belongs to another array");
        }
        // The image and its layout must be replaced together, since the layout's offsets fit only
        // the image they were parsed from. On equal generations the drive named first wins.
        if (current.empty() || mpbGet32(image.data(), MpbHdr::Generation) > mpbGet32(current.data(), MpbHdr::Generation)) {
            current = std::move(image);
            layout = imageLayout;
        }
    }
    if (layout.bbmLogSize != 0) throw RaidRefusal("the array keeps a bad-block log: switch once the operating system runs");
    if (layout.diskCount != drives.size()) {
        throw RaidRefusal("not all of the array's " + std::to_string(layout.diskCount) + " members are present");
    }
    for (ULONG i = 0; i < layout.diskCount; ++i) {
        const std::string serial = entrySerial(current.data(), i);
        const bool named = std::any_of(drives.begin(), drives.end(), [&](const std::string& name) {
            const DriveDescription* drive = machine.findDrive(name);
            return drive != nullptr && RaidFactory::serialOf(*drive) == serial;
        });
        if (!named) throw RaidRefusal("the array's member " + serial + " is not present");
    }
    if (layout.raidDevCount != 1 || entryIndex != 0) throw RaidRefusal("a recovery volume is its array's only volume");

    // The edits go into a copy. `current` stays as read, because rebuildArrayImage() takes the
    // disk table and the lineage from it. vol and map point into the copy, which must not grow
    // from here on.
    std::vector<UCHAR> kept(current.data() + layout.firstRaidDev, current.data() + layout.entriesEnd);
    UCHAR* entry = kept.data();
    UCHAR* vol = entry + MpbDev::Size;
    UCHAR* map = vol + MpbVol::Size;
    ULONG status = mpbGet32(entry, MpbDev::Status);
    if ((status & MpbDev::StatusRecoveryMirror) == 0) throw RaidRefusal("the volume is not a recovery volume");
    if (mpbGet8(vol, MpbVol::MigrationState) != 0) throw RaidRefusal("the volume is being updated or migrated");
    if (mpbGet8(map, MpbMap::Level) != 1 || mpbGet8(map, MpbMap::MemberCount) != 2) {
        throw RaidRefusal("the recovery volume does not mirror two disks");
    }
    const ULONG state = Mpb::readFirstMapState(entry, vol);
    if (state == MpbMap::StateFailed) throw RaidRefusal("the recovery volume has failed");
    const ULONG masterSlot = mpbGet8(entry, MpbDev::MirrorMaster) & 1;
    // The two slots are 0 and 1, so an exclusive or with 1 gives the other one. With the master in
    // slot 1 and `master` false, slot 0 is enabled and slot 1 disabled.
    const ULONG enabled = master ? masterSlot : masterSlot ^ 1;
    const ULONG disabled = enabled ^ 1;
    ULONG members[2];
    for (ULONG k = 0; k < 2; ++k) {
        members[k] = mpbGet32(map, MpbMap::Size + 4 * k) & 0xFFFF;
        // Both indices are used below to reach into the disk table and the rebuilt list of disks,
        // so each is bounded first.
        if (members[k] >= layout.diskCount) throw RaidRefusal("the recovery volume names a disk its array lacks");
    }
    // A side the engine put to sleep is failed and offline together; failed
    // alone is a disk that broke and holds nothing to run on.
    constexpr ULONG kSleeping = MpbDiskFlag::Failed | MpbDiskFlag::Offline;
    constexpr ULONG kUsable = 0x8;
    const UCHAR* enabledDisk = current.data() + MpbHdr::Size + MpbDisk::Size * members[enabled];
    if ((mpbGet32(enabledDisk, MpbDisk::Status) & kSleeping) == MpbDiskFlag::Failed) {
        throw RaidRefusal("the disk to enable has failed");
    }
    // Names the side that goes out: 1 for the recovery disk, 2 for the master. readMetadata()
    // reports the same two values.
    const ULONG out = master ? 1 : 2;
    const ULONG failedMember = mpbGet8(map, MpbMap::FailedMember);
    const bool sideOut = state == MpbMap::StateDegraded && failedMember < 2;
    // All four conditions must hold. If just the mode or the status pair differs, the entry is
    // written again although the right side is already out.
    const bool already = sideOut && failedMember == disabled && (status & kStatusRecoveryOnRequest) != 0 &&
                         mpbGet8(entry, MpbDev::MirrorState) == out;
    if (!write || already) return;

    // The entry as the engine stores a side put to sleep: on-request mode,
    // the map degraded with that side as its failed member, the status pair
    // saying which side is out. With both sides in step the log of changed
    // sections goes on from what the master's log area holds: whatever it
    // names is copied again, nothing else differs. The same side kept out
    // keeps its log as it is. The other side taken out leaves copies that
    // differ where no log tells: the log is marked lost, and the next update
    // copies everything.
    status |= kStatusRecoveryOnRequest;
    mpbPut32(entry, MpbDev::Status, status);
    mpbPut8(entry, MpbDev::MirrorState, out);
    mpbPut8(entry, MpbDev::MirrorSubState, 0);
    // Tested against the map as it was read, so the map's state and failed member may only be
    // overwritten after this.
    if (!sideOut) {
        mpbPut8(vol, MpbVol::MirrorState, kMirrorLogging);
    } else if (failedMember != disabled) {
        mpbPut8(vol, MpbVol::MirrorState, kMirrorLogLost);
    }
    mpbPut8(map, MpbMap::State, MpbMap::StateDegraded);
    mpbPut8(map, MpbMap::FailedMember, disabled);

    ULONG imageSize = 0;
    const std::vector<UCHAR> image =
        rebuildArrayImage(sim, current, layout, kept, 1, &imageSize, [&](std::vector<MpbDiskRecord>& disks) {
            // The flags are reached through the disk index in the map's slot, not the slot itself,
            // since slot 0 may refer to disk 1. The two sides get opposite treatment: the enabled
            // one loses the marks for failed, offline and powered off and becomes usable, the
            // disabled one gains them and loses usable.
            ULONG& on = disks[members[enabled]].flags;
            on = (on & ~(kSleeping | MpbDiskFlag::PoweredOff)) | kUsable;
            ULONG& off = disks[members[disabled]].flags;
            off = (off & ~kUsable) | kSleeping | MpbDiskFlag::PoweredOff;
        });
    // The side taken out is written as well, so both drives carry the same generation again and
    // agree on which of them is in use.
    writeImageToMembers(sim, drives, image, imageSize);
}

}  // namespace hbxsim
