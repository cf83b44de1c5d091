/*
 * Finds the RAID volumes described by the metadata near the end of each drive, serves reads and
 * writes on them through their members, and runs the cache firmware on top. readImage loads and
 * checks one drive's image, walkImage turns it into volume descriptions, and openVolume matches
 * member serials to drives before RaidVolumeDevice::open checks the geometry. From then on a
 * request is handled run by run: a placement method maps its start to one member and a length that
 * stays there, and the loop advances by that length. runPreOsFirmware drives the whole sequence.
 */
#include "hw/firmware/PreOsRaid.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace hbxhw::firmware::preos {

namespace {

constexpr char kMpbSignature[] = "Tavix Raid QOB Cfg Sig. ";
// An image is the header, the disk entries, then the volume entries. A volume entry is a device
// part, a volume part and one map, or two while migrating, followed by its sub-volumes. kMapBytes
// leaves out the map's member table, which adds 4 bytes per member.
constexpr uint32_t kMpbHeaderBytes = 216;
constexpr uint32_t kDiskEntryBytes = 48;
constexpr uint32_t kMpbMaxBytes = 5120;
constexpr uint32_t kDevicePartBytes = 80;
constexpr uint32_t kVolPartBytes = 32;
constexpr uint32_t kMapBytes = 48;

// The serial as readers compare it: printable characters only, up to 16.
std::string serialOf(const uint8_t* p) {
    // Bytes outside 0x21..0x7E are skipped rather than ending the string, so "AB 12" becomes
    // "AB12". openVolume compares the result with PreOsDrive::serial for equality, so the drive
    // list must carry serials in this same form.
    std::string s;
    for (int i = 0; i < 16 && p[i] != 0; ++i) {
        if (p[i] >= 0x21 && p[i] <= 0x7E) s.push_back(static_cast<char>(p[i]));
    }
    return s;
}

// Bytes of a map with m members, when they fit in [at, end).
std::optional<uint32_t> mapBytes(const std::vector<uint8_t>& img, uint32_t at, uint32_t end) {
    // The fixed part has to fit before the member count at offset 16 may be read. Four members
    // make 48 + 16 = 64 bytes.
    if (at > end || end - at < kMapBytes) return std::nullopt;
    const uint32_t bytes = kMapBytes + 4u * img[at + 16];
    if (end - at < bytes) return std::nullopt;
    return bytes;
}

uint32_t imageChecksum(const std::vector<uint8_t>& img, uint32_t size) {
    uint32_t sum = 0;
    // Word 8 is the checksum field itself at 0x20 and counts as zero, so the sum is the same
    // before and after it is stored. The sum wraps at 32 bits, and up to three bytes after the
    // last whole word are not covered.
    for (uint32_t i = 0; i < size / 4; ++i) sum += i == 8 ? 0 : getLe32(img.data() + 4 * i);
    return sum;
}

// The drive's image (anchor at N - 2, the rest just below it), its size
// checked before anything past the anchor is read.
std::optional<uint32_t> readImage(SectorDevice& drive, std::vector<uint8_t>& img, std::string* why) {
    auto refuse = [&](const char* text) -> std::optional<uint32_t> {
        if (why) *why = text;
        return std::nullopt;
    };
    const uint64_t n = drive.sectors();
    if (n < 3) return refuse("drive too small for metadata");
    // The buffer has the largest permitted size whatever the image's own, so an offset checked
    // against size is also inside the buffer.
    img.assign(kMpbMaxBytes, 0);
    if (!drive.read(n - 2, 1, img.data())) return refuse("metadata anchor unreadable");
    if (std::memcmp(img.data(), kMpbSignature, 24) != 0) return refuse("no RAID metadata");
    const uint32_t size = getLe32(img.data() + 0x24);
    if (size < kMpbHeaderBytes || size > kMpbMaxBytes) return refuse("metadata size out of range");
    // The anchor is the image's first sector although it lies last on the drive. An image of 1300
    // bytes takes 3 sectors: image sector 0 is at n - 2, and sectors 1 and 2 are read from n - 4
    // and n - 3. The test of n below keeps that start address from wrapping on a tiny drive.
    const uint32_t sectors = (size + kSectorBytes - 1) / kSectorBytes;
    if (sectors > 1) {
        if (n < 1 + sectors) return refuse("metadata larger than the drive");
        if (!drive.read(n - 1 - sectors, sectors - 1, img.data() + kSectorBytes)) return refuse("metadata unreadable");
    }
    // The checksum is enforced here only when the top bit of the word at 0x34 is set. An image
    // without that bit is accepted whatever its sum, which is why clearCacheDirtyMark compares the
    // sum again before rewriting.
    if ((getLe32(img.data() + 0x34) & 0x80000000u) && imageChecksum(img, size) != getLe32(img.data() + 0x20)) {
        return refuse("metadata checksum wrong");
    }
    return size;
}

std::optional<std::vector<RaidVolumeInfo>> walkImage(const std::vector<uint8_t>& img, uint32_t size,
                                                     std::vector<uint32_t>* entryOffsets, std::string* why);

}  // namespace

// An empty list means a readable image without volumes; nullopt means the image was refused, with
// the reason in why if the caller passed one. One bad volume entry refuses the whole image, so no
// partial list is returned.
std::optional<std::vector<RaidVolumeInfo>> readRaidMetadata(SectorDevice& drive, std::string* why) {
    std::vector<uint8_t> img;
    const std::optional<uint32_t> size = readImage(drive, img, why);
    if (!size) return std::nullopt;
    return walkImage(img, *size, nullptr, why);
}

namespace {

// Entries have variable length, so each one is found only by walking the one before it. Both at
// and cursor stay at or below size, because every step is checked before it is taken; the unsigned
// subtractions from size rely on that. entryOffsets, when given, receives the start of each entry
// in step with the returned volumes, so that a caller can patch the image in place.
std::optional<std::vector<RaidVolumeInfo>> walkImage(const std::vector<uint8_t>& img, uint32_t size,
                                                     std::vector<uint32_t>* entryOffsets, std::string* why) {
    auto refuse = [&](const char* text) -> std::optional<std::vector<RaidVolumeInfo>> {
        if (why) *why = text;
        return std::nullopt;
    };
    uint32_t family = getLe32(img.data() + 0x40);
    if (family == 0) family = getLe32(img.data() + 0x28);
    const uint32_t generation = getLe32(img.data() + 0x2C);
    const uint32_t disks = img[0x38];
    const uint32_t devices = img[0x39];
    // Two disks put the first volume entry at 216 + 96 = 312. The test against size also covers
    // every disk entry that the member lookup below reads.
    uint32_t at = kMpbHeaderBytes + kDiskEntryBytes * disks;
    if (at > size) return refuse("disk table beyond the image");

    std::vector<RaidVolumeInfo> volumes;
    for (uint32_t d = 0; d < devices; ++d) {
        if (size - at < kDevicePartBytes + kVolPartBytes) return refuse("volume entry beyond the image");
        const uint8_t* dev = img.data() + at;
        const uint8_t* vol = dev + kDevicePartBytes;
        RaidVolumeInfo v;
        // A name may fill all 16 bytes without a terminating zero, so its length has to be
        // bounded.
        v.name.assign(reinterpret_cast<const char*>(dev), strnlen(reinterpret_cast<const char*>(dev), 16));
        v.family = family;
        v.generation = generation;
        v.sizeSectors = getLe32(dev + 16) | (static_cast<uint64_t>(getLe32(dev + 20)) << 32);
        v.status = getLe32(dev + 24);
        v.lbaOffset = getLe32(dev + 28);
        v.volumeId = getLe16(dev + 40);
        v.cacheMode = dev[42];
        v.cacheDirtyMark = (dev[43] & 1) != 0;
        v.boundFamily = getLe32(dev + 44);
        v.boundVolumeId = getLe16(dev + 48);
        v.migrating = vol[8] != 0;
        const uint32_t subVolumes = dev[33];
        uint32_t cursor = at + kDevicePartBytes + kVolPartBytes;
        // Remembered because cursor moves on: the fields below come from the first map, while a
        // second one is only measured and stepped over.
        const uint32_t mapAt = cursor;
        auto first = mapBytes(img, cursor, size);
        if (!first) return refuse("map beyond the image");
        cursor += *first;
        if (v.migrating) {
            auto second = mapBytes(img, cursor, size);
            if (!second) return refuse("second map beyond the image");
            cursor += *second;
        }
        // Nothing of a sub-volume is kept, but its length must be known to find the next volume
        // entry. It has a second map when either the volume or the sub-volume itself is migrating;
        // missing that would shift every later entry.
        for (uint32_t s = 0; s < subVolumes; ++s) {
            if (size - cursor < kVolPartBytes) return refuse("sub-volume beyond the image");
            const bool subMigrating = v.migrating || img[cursor + 8] != 0;
            cursor += kVolPartBytes;
            auto sub = mapBytes(img, cursor, size);
            if (!sub) return refuse("sub-volume map beyond the image");
            cursor += *sub;
            if (subMigrating) {
                auto second = mapBytes(img, cursor, size);
                if (!second) return refuse("sub-volume map beyond the image");
                cursor += *second;
            }
        }
        const uint8_t* map = img.data() + mapAt;
        // The 64-bit values are split: the low halves are at offsets 0 and 4, the high halves at
        // 20 and 24.
        v.firstLba = getLe32(map) | (static_cast<uint64_t>(getLe32(map + 20)) << 32);
        v.memberSectors = getLe32(map + 4) | (static_cast<uint64_t>(getLe32(map + 24)) << 32);
        v.stripSectors = getLe16(map + 12);
        v.mapState = map[14];
        v.level = map[15];
        v.copies = map[17];
        // For levels from 10 up the member table is not resolved and memberSerials stays empty;
        // RaidVolumeDevice::open accepts none of those levels.
        if (v.level < 10) {
            for (uint32_t m = 0; m < map[16]; ++m) {
                // The low 16 bits select the disk entry. The table itself is inside the image
                // because mapBytes counted it.
                const uint32_t index = getLe32(map + kMapBytes + 4 * m) & 0xFFFF;
                if (index >= disks) return refuse("member names no disk entry");
                v.memberSerials.push_back(serialOf(img.data() + kMpbHeaderBytes + kDiskEntryBytes * index));
            }
        }
        if (entryOffsets) entryOffsets->push_back(at);
        volumes.push_back(std::move(v));
        at = cursor;
    }
    return volumes;
}

}  // namespace

// Each drive's copy of the image is handled on its own, so a failed write on one does not keep the
// others from being cleared. Drives without a usable image or a matching marked volume are passed
// over and do not count as failures; the result is therefore also true when there was nothing to
// clear. After several failures why names the last drive.
bool clearCacheDirtyMark(const std::vector<PreOsDrive>& drives, uint32_t family, uint16_t volumeId, std::string* why) {
    bool allCleared = true;
    for (const PreOsDrive& d : drives) {
        std::vector<uint8_t> img;
        std::string problem;
        const std::optional<uint32_t> size = readImage(*d.device, img, &problem);
        if (!size) continue;  // no image of ours, or one no reader takes: nothing to clear
        // Resealing an image whose checksum is already wrong would make a
        // damaged image look whole: only a sound one is rewritten.
        if (imageChecksum(img, *size) != getLe32(img.data() + 0x20)) continue;
        std::vector<uint32_t> offsets;
        auto volumes = walkImage(img, *size, &offsets, &problem);
        if (!volumes) continue;
        for (size_t i = 0; i < volumes->size(); ++i) {
            const RaidVolumeInfo& v = (*volumes)[i];
            if (v.family != family || v.volumeId != volumeId || !v.cacheDirtyMark) continue;
            // Only the mark changes; the generation stays, so that a power cut
            // between members leaves none of them looking stale to the engine
            // (a member still marked is cleared again at the next power-on).
            img[offsets[i] + 43] &= static_cast<uint8_t>(~1u);
            // Has to follow the change of the mark, which the sum covers; otherwise readers that
            // enforce the checksum would refuse the image.
            putLe32(img.data() + 0x20, imageChecksum(img, *size));
            // One write as the engine stores an image: the sectors below the
            // anchor first, the anchor last.
            const uint32_t sectors = (*size + kSectorBytes - 1) / kSectorBytes;
            std::vector<uint8_t> arranged(static_cast<size_t>(sectors) * kSectorBytes);
            std::memcpy(arranged.data(), img.data() + kSectorBytes, static_cast<size_t>(sectors - 1) * kSectorBytes);
            std::memcpy(arranged.data() + static_cast<size_t>(sectors - 1) * kSectorBytes, img.data(), kSectorBytes);
            // A three-sector image goes out as its sectors 1, 2, 0 to n - 4 through n - 2, where
            // readImage looks for them. readImage loaded whole sectors, so the bytes after the
            // image's end in its last sector are written back as they were.
            const uint64_t n = d.device->sectors();
            if (!d.device->write(n - 1 - sectors, sectors, arranged.data()) || !d.device->flush()) {
                if (why) *why = "the metadata of drive " + d.serial + " could not be rewritten";
                allCleared = false;
            }
            break;
        }
    }
    return allCleared;
}

// Checks once what the placement and transfer methods rely on later: at least one member, a
// non-zero strip size wherever strips are used, and enough members present to reach all data.
// members must be in map order, with a null pointer in the slot of a missing drive, since the slot
// number decides which strips a member holds. The devices must outlive the volume, which keeps
// only pointers to them.
std::unique_ptr<RaidVolumeDevice> RaidVolumeDevice::open(const RaidVolumeInfo& info, std::vector<SectorDevice*> members,
                                                         std::string* why) {
    auto refuse = [&](const char* text) -> std::unique_ptr<RaidVolumeDevice> {
        if (why) *why = text;
        return nullptr;
    };
    // Level 1 stands for RAID 10 too: it is a plain mirror when the copies equal the members, and
    // striped when there are fewer copies. Level 0 with one member is a single drive.
    if (info.level != 0 && info.level != 1 && info.level != 5) {
        return refuse("only single-drive, RAID 0, RAID 1, RAID 10 and RAID 5 volumes are read");
    }
    if (info.migrating) return refuse("the volume is migrating");
    if (info.mapState == 3) return refuse("the volume has failed");
    if (members.empty() || members.size() != info.memberSerials.size()) return refuse("member count mismatch");
    const size_t n = members.size();
    const size_t present = static_cast<size_t>(std::count_if(members.begin(), members.end(), [](auto* m) { return m; }));
    if (info.level == 0 && present != n) return refuse("a RAID 0 member is missing");
    if (present == 0) return refuse("no member present");
    if (info.level == 5 && n < 3) return refuse("RAID 5 with fewer than three members");
    if (info.level == 5 && present + 1 < n) return refuse("more than one RAID 5 member is missing");
    // A temporary volume, built only so that copies() applies the same rule here as in later
    // transfers. It takes a copy of members because the list is still needed below.
    RaidVolumeDevice probe(info, members);
    const uint32_t c = info.level == 1 ? probe.copies() : 1;
    const bool striped = (info.level == 0 && n > 1) || info.level == 5 || (info.level == 1 && c < n);
    if (striped && info.stripSectors == 0) return refuse("strip size zero");
    if (info.level == 1 && (c == 0 || n % c != 0)) return refuse("a RAID 1 member count that is no multiple of its copies");
    // Since c divides n, the copies of a strip occupy one group of c neighbouring members. With
    // four members and two copies the groups are {0, 1} and {2, 3}: losing 0 and 3 is accepted,
    // losing 0 and 1 is refused. A plain mirror needs only the earlier test for any member
    // present.
    if (info.level == 1 && c < n) {
        // Every strip needs a copy on a member that is there.
        for (size_t first = 0; first < n; first += c) {
            bool any = false;
            for (size_t j = 0; j < c; ++j) any = any || members[first + j] != nullptr;
            if (!any) return refuse("a strip has no copy left");
        }
    }
    // With four members of 1000 sectors this gives 4000 for RAID 0, 3000 for RAID 5, 2000 for RAID
    // 10 with two copies and 1000 for a four-way mirror.
    const uint64_t capacity = info.level == 0   ? info.memberSectors * n
                              : info.level == 5 ? info.memberSectors * (n - 1)
                                                : info.memberSectors * (n / c);
    if (info.memberSectors == 0 || info.sizeSectors > capacity) return refuse("volume larger than its members");
    for (SectorDevice* m : members) {
        if (m && (m->sectors() < info.firstLba || m->sectors() - info.firstLba < info.memberSectors)) {
            return refuse("member smaller than its map");
        }
    }
    return std::unique_ptr<RaidVolumeDevice>(new RaidVolumeDevice(info, std::move(members)));
}

uint32_t RaidVolumeDevice::copies() const {
    // Older images leave the count 0: every member is a copy, as on a mirror.
    const uint32_t n = static_cast<uint32_t>(members_.size());
    // A count above the number of members is cut to it as well, so that a copy number below
    // copies() is a valid member index on a plain mirror.
    return info_.copies == 0 || info_.copies > n ? n : info_.copies;
}

// Maps only the beginning of the range; run tells how many sectors stay on that member, and the
// caller comes back for the rest. With RAID 0 on three members, strip 128 and no lbaOffset, lba
// 400 is strip 3, 16 sectors in: member 0, second row, address 128 + 16 = 144, and a run of at
// most 112.
std::optional<RaidVolumeDevice::Place> RaidVolumeDevice::place(uint64_t lba, uint32_t count) const {
    const uint64_t v = lba + info_.lbaOffset;
    Place p{0, 0, count};
    if (info_.level == 0 && members_.size() > 1) {
        const uint64_t strip = info_.stripSectors;
        const uint64_t index = v / strip;
        p.member = static_cast<size_t>(index % members_.size());
        p.lba = (index / members_.size()) * strip + v % strip;
        p.run = static_cast<uint32_t>(std::min<uint64_t>(count, strip - v % strip));
    } else if (info_.level == 1) {
        return copyPlace(lba, count, 0);
    } else if (info_.level == 5) {
        size_t parity = 0;
        return parityPlace(lba, count, &parity);
    } else {
        p.lba = v;
    }
    // Until here p.lba counts from the start of the volume's area on the member, so it is compared
    // with memberSectors before firstLba is added. A run that would leave the area yields nullopt.
    if (p.lba >= info_.memberSectors || info_.memberSectors - p.lba < p.run) return std::nullopt;
    p.lba += info_.firstLba;
    return p;
}

std::optional<RaidVolumeDevice::Place> RaidVolumeDevice::copyPlace(uint64_t lba, uint32_t count, uint32_t copy) const {
    const uint64_t v = lba + info_.lbaOffset;
    const uint64_t n = members_.size();
    const uint64_t c = copies();
    Place p{0, v, count};
    if (c < n) {
        // Copy j of strip s at position s * c + j: member position mod n, row position / n.
        const uint64_t strip = info_.stripSectors;
        // Four members, two copies and strip 128 put v = 700 in strip 5, 60 sectors in. Its copies
        // take positions 10 and 11, which are members 2 and 3 in row 2, at address 256 + 60 = 316.
        // The run, at most 68, depends on v and not on the copy, so it is equal for all copies.
        const uint64_t position = (v / strip) * c + copy;
        p.member = static_cast<size_t>(position % n);
        p.lba = (position / n) * strip + v % strip;
        p.run = static_cast<uint32_t>(std::min<uint64_t>(count, strip - v % strip));
    } else {
        p.member = copy;
    }
    if (p.lba >= info_.memberSectors || info_.memberSectors - p.lba < p.run) return std::nullopt;
    p.lba += info_.firstLba;
    return p;
}

std::optional<RaidVolumeDevice::Place> RaidVolumeDevice::parityPlace(uint64_t lba, uint32_t count,
                                                                     size_t* parityMember) const {
    // The parity strip moves one member to the left from row to row: the
    // parity of row r is on member (n - 1) - (r mod n), and data strip k of
    // the row on member k, or k + 1 from the parity member on.
    const uint64_t v = lba + info_.lbaOffset;
    const uint64_t n = members_.size();
    const uint64_t strip = info_.stripSectors;
    // With four members and strip 128, v = 1000 is strip 7, 104 sectors in: row 2, k = 1. The
    // parity of that row is on member 3 - 2 = 1, so the data moves up to member 2, at address 256
    // + 104 = 360, with a run of at most 24.
    const uint64_t s = v / strip;
    const uint64_t row = s / (n - 1);
    const uint64_t k = s % (n - 1);
    const uint64_t parity = (n - 1) - (row % n);
    Place p{static_cast<size_t>(k < parity ? k : k + 1), row * strip + v % strip,
            static_cast<uint32_t>(std::min<uint64_t>(count, strip - v % strip))};
    if (p.lba >= info_.memberSectors || info_.memberSectors - p.lba < p.run) return std::nullopt;
    p.lba += info_.firstLba;
    *parityMember = static_cast<size_t>(parity);
    return p;
}

// The strips of a row lie at the same address on every member, so p.lba serves for all of them.
// The XOR starts from zeros and takes in every member but skip, whether it holds data or parity.
// One more missing or unreadable member makes it fail, and out is overwritten even then.
bool RaidVolumeDevice::reconstruct(const Place& p, size_t skip, uint8_t* out) {
    const size_t bytes = static_cast<size_t>(p.run) * kSectorBytes;
    std::fill(out, out + bytes, uint8_t{0});
    std::vector<uint8_t> other(bytes);
    for (size_t m = 0; m < members_.size(); ++m) {
        if (m == skip) continue;
        if (!members_[m] || !members_[m]->read(p.lba, p.run, other.data())) return false;
        for (size_t i = 0; i < bytes; ++i) out[i] ^= other[i];
    }
    return true;
}

bool RaidVolumeDevice::readRaid5(uint64_t lba, uint32_t count, uint8_t* out) {
    while (count) {
        size_t parity = 0;
        auto p = parityPlace(lba, count, &parity);
        if (!p) return false;
        // A member that is present but fails the read is rebuilt in the same way as a missing one;
        // reconstruct clears whatever the failed read left in out.
        SectorDevice* m = members_[p->member];
        // A missing member's strip is the XOR of the rest of its row.
        if (!(m && m->read(p->lba, p->run, out)) && !reconstruct(*p, p->member, out)) return false;
        lba += p->run;
        count -= p->run;
        out += static_cast<size_t>(p->run) * kSectorBytes;
    }
    return true;
}

bool RaidVolumeDevice::writeRaid5(uint64_t lba, uint32_t count, const uint8_t* in) {
    while (count) {
        size_t parityMember = 0;
        auto p = parityPlace(lba, count, &parityMember);
        if (!p) return false;
        const size_t bytes = static_cast<size_t>(p->run) * kSectorBytes;
        SectorDevice* data = members_[p->member];
        // open allows one missing member at most, so when the parity member is the absent one the
        // data member is there, and its strip is written without any parity to update.
        SectorDevice* parity = members_[parityMember];
        if (parity) {
            // New parity = old parity ^ old data ^ new data; old data rebuilt
            // from the row when its member is missing.
            std::vector<uint8_t> oldData(bytes), newParity(bytes);
            if (!(data && data->read(p->lba, p->run, oldData.data())) && !reconstruct(*p, p->member, oldData.data())) {
                return false;
            }
            // Old data and old parity must both be read before either is overwritten. For one
            // byte, old parity 0x3C, old data 0x0F and new data 0xF0 give 0xC3, without reading
            // the row's other strips. When the data member is missing, the new bytes exist only
            // through this parity: reconstruct gets them back from it and the rest of the row.
            if (!parity->read(p->lba, p->run, newParity.data())) return false;
            for (size_t i = 0; i < bytes; ++i) newParity[i] ^= oldData[i] ^ in[i];
            if (data && !data->write(p->lba, p->run, in)) return false;
            if (!parity->write(p->lba, p->run, newParity.data())) return false;
        } else if (!data->write(p->lba, p->run, in)) {
            return false;
        }
        lba += p->run;
        count -= p->run;
        in += bytes;
    }
    return true;
}

bool RaidVolumeDevice::read(uint64_t lba, uint32_t count, uint8_t* out) {
    if (lba > sectors() || count > sectors() - lba) return false;
    if (info_.level == 5) return readRaid5(lba, count, out);
    while (count) {
        // On a mirror this is the place of copy 0. The other copies have the same run, so the loop
        // can advance by it whichever copy answers.
        auto p = place(lba, count);
        if (!p) return false;
        bool done = false;
        if (info_.level == 1) {
            // A mirror reads from the first copy that answers.
            for (uint32_t j = 0; j < copies() && !done; ++j) {
                auto c = copyPlace(lba, count, j);
                SectorDevice* m = c ? members_[c->member] : nullptr;
                done = m && m->read(c->lba, c->run, out);
            }
        } else {
            // No member pointer is null here, because open refuses a RAID 0 volume with a member
            // missing.
            done = members_[p->member]->read(p->lba, p->run, out);
        }
        if (!done) return false;
        lba += p->run;
        count -= p->run;
        out += static_cast<size_t>(p->run) * kSectorBytes;
    }
    return true;
}

bool RaidVolumeDevice::write(uint64_t lba, uint32_t count, const uint8_t* in) {
    if (lba > sectors() || count > sectors() - lba) return false;
    if (info_.level == 5) return writeRaid5(lba, count, in);
    while (count) {
        auto p = place(lba, count);
        if (!p) return false;
        if (info_.level == 1) {
            // Missing members are skipped, and open has made sure that each strip still has a
            // present copy to receive the data. The first failed write ends the request, with
            // earlier runs and copies already written.
            for (uint32_t j = 0; j < copies(); ++j) {
                auto c = copyPlace(lba, count, j);
                if (!c) return false;
                SectorDevice* m = members_[c->member];
                if (m && !m->write(c->lba, c->run, in)) return false;
            }
        } else if (!members_[p->member]->write(p->lba, p->run, in)) {
            return false;
        }
        lba += p->run;
        count -= p->run;
        in += static_cast<size_t>(p->run) * kSectorBytes;
    }
    return true;
}

bool RaidVolumeDevice::flush() {
    bool ok = true;
    // The flush stands before ok in the expression so that a failure on one member does not skip
    // flushing the rest.
    for (SectorDevice* m : members_) ok = (!m || m->flush()) && ok;
    return ok;
}

namespace {

std::unique_ptr<RaidVolumeDevice> openVolume(const RaidVolumeInfo& v, const std::vector<PreOsDrive>& drives,
                                             std::string* why) {
    std::vector<SectorDevice*> members;
    for (const std::string& serial : v.memberSerials) {
        auto it = std::find_if(drives.begin(), drives.end(), [&](const PreOsDrive& d) { return d.serial == serial; });
        // A drive that is not found leaves a null slot instead of being dropped, which would shift
        // the later members to wrong positions.
        members.push_back(it == drives.end() ? nullptr : it->device);
    }
    return RaidVolumeDevice::open(v, std::move(members), why);
}

}  // namespace

MachineBoot runPreOsFirmware(const std::vector<PreOsDrive>& drives, const BootRead& boot) {
    MachineBoot out;
    // Every member carries its array's image; the newest generation speaks for the array.
    std::map<std::pair<uint32_t, uint16_t>, RaidVolumeInfo> volumes;
    for (const PreOsDrive& d : drives) {
        std::string why;
        auto found = readRaidMetadata(*d.device, &why);
        if (!found) continue;
        for (RaidVolumeInfo& v : *found) {
            auto key = std::make_pair(v.family, v.volumeId);
            auto it = volumes.find(key);
            // Images of equal generation describe the same state, so the first one found stays:
            // generations 41, 42, 42 leave the second drive's entry.
            if (it == volumes.end() || it->second.generation < v.generation) volumes[key] = std::move(v);
        }
    }
    const RaidVolumeInfo* cacheInfo = nullptr;
    // The map is ordered by family and then volume id, so with several cache-device volumes the
    // lowest key is chosen. The pointers taken into the map stay valid because it is not changed
    // after this.
    for (const auto& [key, v] : volumes) {
        if (v.isCacheDevice()) {
            cacheInfo = &v;
            break;
        }
    }
    if (!cacheInfo) {
        out.notes.push_back("no cache-device volume");
        return out;
    }
    out.cacheVolume = cacheInfo->name;
    const RaidVolumeInfo* accelInfo = nullptr;
    for (const auto& [key, v] : volumes) {
        // Being accelerated is not enough: the volume must also be bound to this cache by both
        // family and volume id.
        if (v.isAccelerated() && v.boundFamily == cacheInfo->family && v.boundVolumeId == cacheInfo->volumeId) {
            accelInfo = &v;
            break;
        }
    }
    std::string why;
    auto cacheDevice = openVolume(*cacheInfo, drives, &why);
    if (!cacheDevice) {
        out.notes.push_back("cache-device volume " + cacheInfo->name + " not opened: " + why);
        return out;
    }
    CacheFirmware firmware(*cacheDevice);
    firmware.powerOn();
    if (accelInfo) {
        out.acceleratedVolume = accelInfo->name;
        auto volume = openVolume(*accelInfo, drives, &why);
        if (!volume) {
            // Not fatal: the note is kept, and the mark check and the report below still run.
            out.notes.push_back("accelerated volume " + accelInfo->name + " not opened: " + why);
        } else {
            firmware.attachVolume(*volume, accelInfo->family, accelInfo->volumeId);
            // The boot read is shortened at the volume's end rather than refused. On 1000 sectors,
            // 64 sectors from lba 990 become 10, and a start beyond the end becomes an empty read.
            const uint64_t available = boot.lba < volume->sectors() ? volume->sectors() - boot.lba : 0;
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(boot.sectors, available));
            out.bootData.assign(static_cast<size_t>(count) * kSectorBytes, 0);
            if (!firmware.read(boot.lba, count, out.bootData.data())) {
                out.notes.push_back("the boot read of " + accelInfo->name + " failed");
                // A failed read may have filled part of the buffer, so none of it is handed on.
                out.bootData.clear();
            }
            firmware.finish();
        }
        // The cache's header goes clean before the volume's mark, as the
        // driver orders them; a mark a cut left behind goes at the next power-on.
        if (accelInfo->cacheDirtyMark && firmware.holdsNothingNewerFor(accelInfo->family, accelInfo->volumeId)) {
            std::string problem;
            out.volumeMarkCleared = clearCacheDirtyMark(drives, accelInfo->family, accelInfo->volumeId, &problem);
            out.notes.push_back(out.volumeMarkCleared
                                    ? "the cache holds nothing " + accelInfo->name + " lacks: its NV-cache-dirty mark is cleared"
                                    : problem);
        }
    } else {
        out.notes.push_back("no volume is accelerated by " + cacheInfo->name);
    }
    // Taken last, so that the report comes after the boot read and finish.
    out.firmware = firmware.report();
    return out;
}

}  // namespace hbxhw::firmware::preos
