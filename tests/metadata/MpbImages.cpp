/*
 * Makes array records in memory and turns them into metadata images for the tests. testArray
 * assembles disks, maps and a volume; buildImage passes their record to the builder; memberImage
 * cuts the result to size and puts its sectors in on-disk order. A refused build comes back as an
 * empty vector, so callers check for that before they index into an image.
 */
#include "metadata/MpbImages.h"

MpbDiskRecord testDisk(const char* serial, ULONG64 capacity, ULONG address, ULONG flags) {
    MpbDiskRecord d{};
    std::memcpy(d.serial, serial, std::min<size_t>(std::strlen(serial), sizeof(d.serial)));
    d.capacity = capacity;
    d.scsiAddress = address;
    d.flags = flags;
    return d;
}

MpbMapRecord testMap(UCHAR level, UCHAR members, USHORT strip, ULONG64 perMember, UCHAR domains) {
    MpbMapRecord m{};
    m.level = level;
    m.memberCount = members;
    m.stripSectors = strip;
    m.sectorsPerMember = perMember;
    // A mirror's stripes count one copy's strips; its members hold every copy.
    m.dataStripes = perMember / strip / (level == 1 && domains > 1 ? domains : 1);
    m.domains = domains;
    m.failedMember = MpbMap::NoFailedMember;
    // The loop stops at the array's end but memberCount keeps the value given. Members are indexes
    // into the disk table, counted from 0.
    for (ULONG i = 0; i < members && i < kMpbMaxMapMembers; ++i) {
        m.members[i] = i;
    }
    return m;
}

MpbRaidDevRecord testDev(const char* name, ULONG64 size, const MpbMapRecord& first) {
    MpbRaidDevRecord r{};
    std::memcpy(r.name, name, std::min<size_t>(std::strlen(name), sizeof(r.name)));
    r.size = size;
    r.vol.maps[0] = first;
    r.vol.mirrorState = 0xFF;
    r.cachePolicy = 0xFFFFFFFF;
    return r;
}

TestArray testArray(UCHAR level, UCHAR disks) {
    TestArray a;
    char serial[8] = "SER0";
    for (UCHAR i = 0; i < disks; ++i) {
        // Only one digit changes, so serials stay decimal for at most ten disks.
        serial[3] = char('0' + i);
        a.disks.push_back(testDisk(serial, kTestDiskSectors, 0x000100 * i));
    }
    const ULONG64 perMember = kTestPerMember;
    if (level >= 10) {
        const UCHAR spans = 2;
        const UCHAR spanLevel = UCHAR(level / 10);
        const UCHAR width = UCHAR(disks / spans);
        // For level 50 on six disks each span is three wide with two data members, giving 500000 *
        // 2 * 2 = 2000000 sectors.
        const ULONG64 spanData = spanLevel == 1 ? width / 2 : width - 1;
        MpbMapRecord top = testMap(level, spans, kTestStrip, perMember);
        MpbRaidDevRecord dev = testDev(level == 10 ? "Vol10" : "Vol", perMember * spanData * spans, top);
        dev.subVolumeCount = spans;
        for (ULONG s = 0; s < dev.subVolumeCount; ++s) {
            MpbMapRecord sub = testMap(spanLevel, width, kTestStrip, perMember, spanLevel == 1 ? 2 : 1);
            for (ULONG m = 0; m < width; ++m) {
                // Replaces testMap's numbering from 0, which would put the same disks in both
                // spans. With a width of 3 the second span gets 3, 4 and 5.
                sub.members[m] = width * s + m;
            }
            dev.subVolumes[s].maps[0] = sub;
            dev.subVolumes[s].mirrorState = 0xFF;
        }
        a.devs.push_back(dev);
        return a;
    }
    ULONG64 dataMembers = level == 1 ? 1 : level == 5 || level == 3 ? disks - 1 : disks;
    a.devs.push_back(testDev("Vol", perMember * dataMembers,
                             testMap(level, disks, kTestStrip, perMember, level == 1 ? 2 : 1)));
    return a;
}

std::vector<UCHAR> buildImage(const TestArray& array, MpbLineage* lineage, ULONG tick) {
    // The returned vector keeps this full length; the image's real size is in its header.
    std::vector<UCHAR> image(kMpbBound, 0);
    MpbLineage local{};
    MpbBuildResult r = MpbBuilder::buildArrayImage(image.data(), ULONG(image.size()), array.record(),
                                                   lineage != nullptr ? lineage : &local, tick);
    if (r.status != MpbBuildStatus::Ok) {
        image.clear();
    }
    return image;
}

std::vector<UCHAR> arrangedImage(const std::vector<UCHAR>& image) {
    const ULONG sectors = mpbSectors(static_cast<ULONG>(image.size()));
    // The image may end inside a sector while whole sectors are rearranged, so it is padded with
    // zeros first.
    std::vector<UCHAR> padded(sectors * kSectorSize, 0), arranged(sectors * kSectorSize, 0);
    std::memcpy(padded.data(), image.data(), image.size());
    mpbArrangeForWrite(padded.data(), sectors, arranged.data());
    return arranged;
}

std::vector<UCHAR> memberImage(const TestArray& array) {
    std::vector<UCHAR> image = buildImage(array);
    if (image.empty()) return image;
    // Without the cut, the unused rest of the buffer would be arranged too and the header would
    // land in the wrong sector. An image of 752 bytes becomes two sectors.
    image.resize(Mpb::imageSize(image.data()));
    return arrangedImage(image);
}
