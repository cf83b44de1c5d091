// RAID metadata images written byte by byte, as the engine leaves them at the
// end of each member drive, naming the cache-device volume and the volume it
// accelerates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preos/CacheImage.h"

namespace preostest {

struct MpbDisk {
    std::string serial;
    uint64_t sectors = 0;
};

struct MpbVolume {
    std::string name;
    uint32_t status = 0;
    uint16_t volumeId = 0;
    uint8_t cacheMode = 0;
    uint32_t boundFamily = 0;
    uint16_t boundVolumeId = 0;
    uint64_t sizeSectors = 0;
    uint8_t level = 0;
    uint16_t stripSectors = 128;
    uint64_t firstLba = 0;
    uint64_t memberSectors = 0;
    std::vector<uint32_t> members;  // disk-entry indexes
    uint8_t mapState = 0;
};

std::vector<uint8_t> mpbImage(uint32_t family, uint32_t generation, const std::vector<MpbDisk>& disks,
                              const std::vector<MpbVolume>& volumes);
// Recomputes the checksum after a test changed the image.
void sealMpb(std::vector<uint8_t>& image);
// The anchor sector at N - 2, the rest of the image just below N - 2.
void writeMpb(SectorDevice& drive, const std::vector<uint8_t>& image);

}  // namespace preostest
