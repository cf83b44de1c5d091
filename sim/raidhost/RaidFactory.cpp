/*
 * Creates a RAID 0 volume on simulated drives by writing a metadata image to each member. A
 * request is first turned into a geometry by pure checks and arithmetic, then compared with the
 * metadata already on the drives, and only then built into one image that every member receives.
 * Refusals are thrown as RaidRefusal before the first write; a failed write or flush is thrown as
 * SimError. The read helpers and the final write must agree on the on-disk layout, in which the
 * anchor sector follows the rest of the image.
 */
#include "sim/raidhost/RaidFactory.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "raid/metadata/ArrayExtents.h"
#include "raid/metadata/MpbBuilder.h"
#include "raid/metadata/MpbParser.h"

namespace hbxsim {

namespace {

// The flags of a configured member disk that is present, usable (0x8) and
// claimed.
constexpr ULONG kMemberDiskFlags = MpbDiskFlag::Configured | 0x8 | MpbDiskFlag::Detected | MpbDiskFlag::Claimed;

// Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
// unsigned, they fail the second. An empty string passes, so plan tests for that separately.
bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

// Keeps the tail of a long serial, not its head. The duplicate check in plan and the disk records
// in create both use this form, so two drives that differ only in the dropped leading characters
// count as equal.
std::string RaidFactory::serialOf(const DriveDescription& drive) {
    const std::string& s = drive.serial;
    return s.size() <= kSerialChars ? s : s.substr(s.size() - kSerialChars);
}

// The target is the drive's position in the machine description, so reordering the drives changes
// it. An unknown name yields 0, the same as the first drive; create passes only drives it has
// found in the machine.
unsigned RaidFactory::targetOf(const MachineDescription& machine, const DriveDescription& drive) {
    for (size_t i = 0; i < machine.drives.size(); ++i) {
        if (machine.drives[i].name == drive.name) return static_cast<unsigned>(i);
    }
    return 0;
}

RaidCreatePlan RaidFactory::plan(const MachineDescription& machine, const RaidCreateRequest& request) {
    if (request.name.empty()) throw RaidRefusal("the volume needs a name");
    if (request.name.size() > kMaxNameChars) {
        throw RaidRefusal("volume name '" + request.name + "' is longer than " + std::to_string(kMaxNameChars) +
                          " characters");
    }
    if (!printable(request.name)) throw RaidRefusal("the volume name must be printable ASCII");
    if (request.level != 0) {
        throw RaidRefusal("RAID level " + std::to_string(request.level) + " is not supported (only 0)");
    }
    const uint32_t strip = request.stripKiB;
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64 and
    // is refused. The lower bound also keeps zero out, which would pass the bit test and later be
    // a divisor.
    if (strip < 4 || strip > 128 || (strip & (strip - 1)) != 0) {
        throw RaidRefusal("strip " + std::to_string(strip) + " KiB is not a power of two from 4 to 128 KiB");
    }
    if (request.drives.size() < kMinMembers) {
        throw RaidRefusal("RAID 0 needs at least " + std::to_string(kMinMembers) + " drives, " +
                          std::to_string(request.drives.size()) + " given");
    }
    if (request.drives.size() > kMaxMembers) {
        throw RaidRefusal("an array takes at most " + std::to_string(kMaxMembers) + " drives, " +
                          std::to_string(request.drives.size()) + " given");
    }
    std::set<std::string> names;
    std::set<std::string> serials;
    uint64_t smallest = UINT64_MAX;
    for (const std::string& name : request.drives) {
        const DriveDescription* drive = machine.findDrive(name);
        if (drive == nullptr) throw RaidRefusal("the machine has no drive named '" + name + "'");
        // Tested before the serial, because a drive listed twice would also clash with its own
        // serial and get the less helpful message.
        if (!names.insert(name).second) throw RaidRefusal("drive " + name + " is named twice");
        if (drive->sectorSize != kSectorBytes) {
            throw RaidRefusal("drive " + name + " has " + std::to_string(drive->sectorSize) +
                              "-byte sectors; RAID members need 512-byte sectors");
        }
        if (!serials.insert(serialOf(*drive)).second) {
            throw RaidRefusal("drive " + name + " has the same serial (last 16 characters) as another member");
        }
        // Each member contributes the same number of sectors, so the smallest drive limits them
        // all.
        smallest = std::min(smallest, drive->sectors);
    }

    RaidCreatePlan plan;
    plan.stripSectors = strip * 1024 / kSectorBytes;
    const uint64_t members = request.drives.size();
    // The end of every member holds the metadata; each volume keeps its
    // trailer after its data.
    const uint64_t room = smallest > kCfgReservedSectors + kCfgVolumeTrailerSectors
                              ? smallest - kCfgReservedSectors - kCfgVolumeTrailerSectors
                              : 0;
    // Rounds down to whole strips, so the limit never reaches into the reserved area.
    const uint64_t maxPerMember = room / plan.stripSectors * plan.stripSectors;
    if (maxPerMember == 0) throw RaidRefusal("the drives are too small for a volume");
    if (request.sizeMiB == 0) {
        plan.sectorsPerMember = maxPerMember;
    } else {
        // Keeps the multiplication by 2^20 below from overflowing 64 bits.
        if (request.sizeMiB > (UINT64_MAX >> 21)) throw RaidRefusal("--size-mib is too large");
        const uint64_t sectors = request.sizeMiB * (1u << 20) / kSectorBytes;
        // Both divisions round up, so the volume is never smaller than requested. For 100 MiB on 3
        // drives with 64 KiB strips, 204800 sectors give 68267 per member, which becomes 534
        // strips of 128 sectors, or 68352. The volume is then 205056 sectors, 128 KiB more than
        // asked.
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

// Looks only at the signature in the anchor sector, so a damaged image still counts as metadata.
// False also covers drives with another sector size, fewer than two sectors or a failed read.
bool RaidFactory::carriesMetadata(hbxhw::media::BlockStore& store) {
    if (store.sectorSize() != kSectorBytes || store.capacity() < 2) return false;
    std::vector<uint8_t> anchor(kSectorBytes);
    if (!store.read(mpbAnchorLba(store.capacity()), 1, anchor).ok()) return false;
    return Mpb::hasSignature(anchor.data());
}

bool RaidFactory::namesVolume(hbxhw::media::BlockStore& store, const std::string& name) {
    if (!carriesMetadata(store)) return false;
    // What the drive holds is outside input: its size is checked before use
    // and the image is walked only once the parser accepted it.
    const uint64_t n = store.capacity();
    std::vector<uint8_t> image(kSectorBytes);
    if (!store.read(mpbAnchorLba(n), 1, image).ok()) return false;
    const ULONG size = Mpb::imageSize(image.data());
    // These limits must hold before the size is used: they bound the allocation below, keep
    // sectors - 1 from being computed for an empty image, and ensure that the image fits on the
    // drive.
    if (size == 0 || size > kMpbBound || n < 1 + mpbSectors(size)) return false;
    const ULONG sectors = mpbSectors(size);
    std::vector<uint8_t> rest(static_cast<size_t>(sectors - 1) * kSectorBytes);
    // The remaining sectors lie on disk before the anchor but follow it in memory, so they are
    // read separately and appended. An image of one sector needs no second read.
    if (!rest.empty() && !store.read(mpbWriteLba(n, size), sectors - 1, rest).ok()) return false;
    image.insert(image.end(), rest.begin(), rest.end());
    MpbLayout layout{};
    if (MpbParser::parse(image.data(), static_cast<ULONG>(image.size()), kMpbBound, &layout) != MpbVerdict::Valid) {
        return false;
    }
    // Zero-padded to the full field width; a name that fills the field has no terminator.
    char wanted[MpbDev::NameLength] = {};
    std::memcpy(wanted, name.data(), std::min(name.size(), sizeof(wanted)));
    return findMpbRaidDevByName(image.data(), wanted) != nullptr;
}

RaidCreatePlan RaidFactory::create(SimMachine& sim, const RaidCreateRequest& request) {
    const MachineDescription& machine = sim.description();
    const RaidCreatePlan plan = RaidFactory::plan(machine, request);
    for (const DriveDescription& drive : machine.drives) {
        // Only drives outside the request are searched for the name, and force does not lift this
        // check.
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
    for (const std::string& name : request.drives) {
        const DriveDescription& drive = *machine.findDrive(name);
        // Zero initialisation pads a serial shorter than the field.
        MpbDiskRecord disk{};
        const std::string serial = serialOf(drive);
        std::memcpy(disk.serial, serial.data(), std::min(serial.size(), sizeof(disk.serial)));
        disk.capacity = drive.sectors;
        // The target sits above the low eight bits, so the drive at index 3 gets 0x300.
        disk.scsiAddress = targetOf(machine, drive) << 8;
        disk.flags = kMemberDiskFlags;
        disks.push_back(disk);
    }
    MpbRaidDevRecord dev{};
    std::memcpy(dev.name, request.name.data(), std::min(request.name.size(), sizeof(dev.name)));
    dev.size = plan.volumeSectors;
    dev.cachePolicy = 0xFFFFFFFF;  // the format's default
    dev.vol.mirrorState = 0xFF;    // no mirror
    MpbMapRecord& map = dev.vol.maps[0];
    map.firstLba = 0;
    map.level = 0;
    map.memberCount = static_cast<UCHAR>(disks.size());
    map.stripSectors = static_cast<USHORT>(plan.stripSectors);
    map.sectorsPerMember = plan.sectorsPerMember;
    // Divides without remainder, since plan made sectorsPerMember a multiple of the strip; 68352 /
    // 128 is 534.
    map.dataStripes = plan.sectorsPerMember / plan.stripSectors;
    map.domains = 1;
    map.failedMember = MpbMap::NoFailedMember;
    // Members are indexes into disks, which follows request.drives, so the order of the request
    // becomes the member order of the volume.
    for (ULONG i = 0; i < disks.size(); ++i) map.members[i] = i;

    // The record points into disks and dev, so both must stay alive and unmoved until the image is
    // built.
    const MpbArrayRecord array{disks.data(), static_cast<ULONG>(disks.size()), &dev, 1, nullptr, 0, false, 0};
    std::vector<UCHAR> image(kMpbBound, 0);
    MpbLineage lineage{};
    const ULONG tick = static_cast<ULONG>(sim.machine().now() / 10'000'000);
    const MpbBuildResult built = MpbBuilder::buildArrayImage(image.data(), kMpbBound, array, &lineage, tick);
    if (built.status != MpbBuildStatus::Ok) {
        throw RaidRefusal("the metadata builder refused the volume (status " +
                          std::to_string(static_cast<unsigned>(built.status)) + ")");
    }
    // One write per member: the image below the anchor, the anchor last.
    const ULONG sectors = mpbSectors(built.imageSize);
    std::vector<UCHAR> arranged(static_cast<size_t>(sectors) * kSectorBytes);
    mpbArrangeForWrite(image.data(), sectors, arranged.data());
    for (const std::string& name : request.drives) {
        hbxhw::media::BlockStore& store = sim.store(name);
        // All members get the same bytes, but the start sector is worked out per drive because
        // capacities may differ.
        auto written = store.write(mpbWriteLba(store.capacity(), built.imageSize), sectors, arranged);
        // A member counts as written only once its flush succeeds. A failure stops the loop, and
        // members handled earlier keep the new image.
        if (written.ok()) written = store.flush();
        if (!written.ok()) {
            throw SimError("drive " + name + ": the metadata could not be written (" +
                           std::string(hbxhw::media::statusName(written.status)) + ")");
        }
    }
    return plan;
}

}  // namespace hbxsim
