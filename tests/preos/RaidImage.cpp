/*
 * Builds a metadata image in memory, seals it with a checksum and places it at the end of a drive.
 * The image is a 216-byte head, 48 bytes for each disk and then one entry per volume, whose length
 * depends on its member count. A caller that changes a finished image has to call sealMpb again
 * before writeMpb, unless it wants a bad checksum.
 */
#include "preos/RaidImage.h"

namespace preostest {

void sealMpb(std::vector<uint8_t>& img) {
    // The checksum field lies inside the summed range, so it must be zero while the words are
    // added.
    putLe32(img.data() + 0x20, 0);
    uint32_t sum = 0;
    // The second bound keeps the sum inside the buffer when a test has set a size larger than the
    // image.
    for (size_t i = 0; i + 4 <= getLe32(img.data() + 0x24) && i + 4 <= img.size(); i += 4) sum += getLe32(img.data() + i);
    putLe32(img.data() + 0x20, sum);
}

std::vector<uint8_t> mpbImage(uint32_t family, uint32_t generation, const std::vector<MpbDisk>& disks,
                              const std::vector<MpbVolume>& volumes) {
    std::vector<uint8_t> img(216 + 48 * disks.size(), 0);
    std::memcpy(img.data(), "Tavix Raid QOB Cfg Sig. ", 24);
    std::memcpy(img.data() + 0x18, "1.3.00", 7);
    putLe32(img.data() + 0x28, family);
    putLe32(img.data() + 0x2C, generation);
    putLe32(img.data() + 0x34, 0x82000000);
    img[0x38] = static_cast<uint8_t>(disks.size());
    img[0x39] = static_cast<uint8_t>(volumes.size());
    putLe32(img.data() + 0x40, family);
    putLe32(img.data() + 0x44, 1);
    for (size_t d = 0; d < disks.size(); ++d) {
        uint8_t* e = img.data() + 216 + 48 * d;
        std::memcpy(e, disks[d].serial.data(), std::min<size_t>(16, disks[d].serial.size()));
        putLe32(e + 16, static_cast<uint32_t>(disks[d].sectors));
        putLe32(e + 24, 0x2);
        putLe32(e + 32, static_cast<uint32_t>(disks[d].sectors >> 32));
    }
    for (const MpbVolume& v : volumes) {
        // Each entry is built apart and then appended. The map starts at 112 and its member list
        // at 160, so one member makes 164 bytes.
        std::vector<uint8_t> e(80 + 32 + 48 + 4 * v.members.size(), 0);
        std::memcpy(e.data(), v.name.data(), std::min<size_t>(16, v.name.size()));
        putLe32(e.data() + 16, static_cast<uint32_t>(v.sizeSectors));
        putLe32(e.data() + 20, static_cast<uint32_t>(v.sizeSectors >> 32));
        putLe32(e.data() + 24, v.status);
        putLe16(e.data() + 40, v.volumeId);
        e[42] = v.cacheMode;
        putLe32(e.data() + 44, v.boundFamily);
        putLe16(e.data() + 48, v.boundVolumeId);
        e[80 + 11] = 0xFF;
        uint8_t* map = e.data() + 112;
        putLe32(map, static_cast<uint32_t>(v.firstLba));
        putLe32(map + 4, static_cast<uint32_t>(v.memberSectors));
        putLe16(map + 12, v.stripSectors);
        map[14] = v.mapState;
        map[15] = v.level;
        map[16] = static_cast<uint8_t>(v.members.size());
        map[17] = v.level == 1 ? 2 : 1;
        map[18] = 0xFF;
        putLe32(map + 20, static_cast<uint32_t>(v.firstLba >> 32));
        putLe32(map + 24, static_cast<uint32_t>(v.memberSectors >> 32));
        for (size_t m = 0; m < v.members.size(); ++m) putLe32(map + 48 + 4 * m, v.members[m]);
        img.insert(img.end(), e.begin(), e.end());
    }
    // Has to precede sealMpb, which takes the range to sum from this word.
    putLe32(img.data() + 0x24, static_cast<uint32_t>(img.size()));
    img.resize((img.size() + 3) / 4 * 4, 0);
    sealMpb(img);
    return img;
}

void writeMpb(SectorDevice& drive, const std::vector<uint8_t>& image) {
    const uint64_t n = drive.sectors();
    const uint32_t sectors = static_cast<uint32_t>((getLe32(image.data() + 0x24) + 511) / 512);
    std::vector<uint8_t> padded(sectors * 512ull, 0);
    std::memcpy(padded.data(), image.data(), std::min(padded.size(), image.size()));
    drive.write(n - 2, 1, padded.data());
    // The image's start is on the anchor, so its later sectors lie at lower addresses, in
    // ascending order up to N - 3. An image of 1000 bytes takes two sectors: bytes 0 to 511 at N -
    // 2 and the rest at N - 3.
    if (sectors > 1) drive.write(n - 1 - sectors, sectors - 1, padded.data() + 512);
    drive.flush();
}

}  // namespace preostest
