// Writes valid metadata images of each level (the parser accepts each) and an
// error-log image into a directory, as the starting corpus of the metadata fuzz target: random bytes
// rarely get past a checksum or a signature.
#include <stdio.h>
#include <string.h>

#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/MpbBuilder.h"
#include "raid/metadata/MpbParser.h"

namespace {

// 800 strips of 128 sectors, a whole number, so map() gets exactly 800 data stripes with no
// remainder.
constexpr ULONG64 kSeedPerMember = 800 * 128;

// Numbers the members 0 to members - 1, which suits a flat volume; the spans of a nested one must
// overwrite members afterwards with their own disks.
MpbMapRecord map(UCHAR level, UCHAR members, UCHAR domains) {
    MpbMapRecord m{};
    m.level = level;
    m.memberCount = members;
    m.stripSectors = 128;
    m.sectorsPerMember = kSeedPerMember;
    m.dataStripes = kSeedPerMember / 128;
    m.domains = domains;
    m.failedMember = MpbMap::NoFailedMember;
    for (UCHAR i = 0; i < members; ++i) {
        m.members[i] = i;
    }
    return m;
}

bool writeSeed(const char* dir, const char* name, const UCHAR* image, ULONG size) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(image, 1, size, f) == size;
    // The close comes first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may reach the disk only then.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    struct Seed {
        const char* name;
        UCHAR level;
        UCHAR disks;
        bool migrating;
        ULONG bbmRanges;
    };
    const Seed seeds[] = {
        {"raid0", 0, 2, false, 0}, {"raid1", 1, 2, false, 1}, {"raid5", 5, 4, true, 3},
        {"raid10", 10, 4, false, 2}, {"raid10-migrating", 10, 6, true, 0}, {"raid50", 50, 6, false, 1},
    };
    for (const Seed& s : seeds) {
        MpbDiskRecord disks[6] = {};
        for (UCHAR i = 0; i < s.disks; ++i) {
            memcpy(disks[i].serial, "SEEDDISK", 8);
            // The digit keeps the serials distinct; the metadata target aborts on an accepted
            // image that carries one serial twice.
            disks[i].serial[8] = char('0' + i);
            disks[i].capacity = 1000000;
            disks[i].scsiAddress = i << 8;
            disks[i].flags = 0x3A;
        }
        MpbRaidDevRecord dev{};
        // At most 16 bytes are copied: "raid10-migrating" is exactly that long and gets no
        // terminating zero, while shorter names keep the zeros of dev{}.
        memcpy(dev.name, s.name, strlen(s.name) < 16 ? strlen(s.name) : 16);
        dev.cachePolicy = 0xFFFFFFFF;
        dev.vol.mirrorState = 0xFF;
        dev.vol.migrationState = s.migrating ? 1 : 0;
        if (s.level >= 10) {
            // Spans of mirrored pairs or of three parity members.
            const UCHAR width = s.level == 10 ? 2 : 3;
            const UCHAR spans = s.disks / width;
            // Sectors per member times data members over all spans: raid10 on 4 disks gives 102400
            // * 2 * 1 = 204800, raid50 on 6 disks 102400 * 2 * 2 = 409600.
            dev.size = kSeedPerMember * spans * (s.level == 10 ? 1 : width - 1);
            dev.vol.maps[0] = map(s.level, spans, spans);
            dev.vol.maps[1] = dev.vol.maps[0];
            dev.subVolumeCount = spans;
            for (ULONG v = 0; v < dev.subVolumeCount; ++v) {
                // A span has the tens digit of the volume's level, 10 giving 1 and 50 giving 5; a
                // mirrored pair counts two domains, a parity span one.
                dev.subVolumes[v].maps[0] = map(s.level / 10, width, s.level == 10 ? 2 : 1);
                for (UCHAR m = 0; m < width; ++m) {
                    // Gives each span its own run of disks: with width 3, span 1 takes disks 3, 4
                    // and 5.
                    dev.subVolumes[v].maps[0].members[m] = width * v + m;
                }
                dev.subVolumes[v].maps[1] = dev.subVolumes[v].maps[0];
                dev.subVolumes[v].mirrorState = 0xFF;
            }
        } else {
            // A mirror holds one member's sectors, raid5 loses one member to parity (3 * 102400 on
            // 4 disks), and raid0 uses every member.
            dev.size = kSeedPerMember * (s.level == 1 ? 1 : s.level == 5 ? s.disks - 1 : s.disks);
            dev.vol.maps[0] = map(s.level, s.disks, s.level == 1 ? 2 : 1);
            dev.vol.maps[1] = dev.vol.maps[0];
        }
        // Member, first and last sector, the last included: 100 to 611 is 512 sectors, and the
        // second entry is a single one. A seed takes the first bbmRanges entries, so raid1 gets
        // one and raid5 all three.
        BbmLogRange ranges[3] = {{0, 100, 611}, {1, 0x12345678ULL, 0x12345678ULL}, {0, 5000, 5001}};
        MpbArrayRecord array{disks, s.disks, &dev, 1, ranges, s.bbmRanges, false, 0};
        UCHAR image[kMpbBound] = {};
        MpbLineage lineage{};
        MpbBuildResult r = MpbBuilder::buildArrayImage(image, sizeof(image), array, &lineage, 1);
        MpbLayout layout{};
        // The order matters: writeLength is used only once the build has succeeded, and the file
        // is written only if the parser accepts that length. The first failure ends the program,
        // leaving earlier seeds in the directory.
        if (r.status != MpbBuildStatus::Ok ||
            MpbParser::parse(image, r.writeLength, kMpbBound, &layout) != MpbVerdict::Valid ||
            !writeSeed(argv[1], s.name, image, r.writeLength)) {
            fprintf(stderr, "seed %s failed\n", s.name);
            return 1;
        }
    }
    MpbDiskRecord spare{};
    memcpy(spare.serial, "SPARE", 5);
    spare.capacity = 1000000;
    spare.flags = 0x1;
    UCHAR image[kMpbDiskBufferSize] = {};
    MpbLineage lineage{};
    MpbBuilder::buildDiskImage(image, spare, &lineage, 1);
    if (!writeSeed(argv[1], "spare", image, sizeof(image))) {
        return 1;
    }

    static UCHAR logBuffer[kErrorLogBufferSize];
    ArrayErrorLog array;
    array.init(logBuffer);
    ErrorLog logs[2];
    ErrorLog* volumes[2] = {&logs[0], &logs[1]};
    // These ids match the first two that checkErrorLog in MetadataFuzz.cpp declares as known, (k +
    // 1) << 8.
    logs[0].attach(&array, 0x100);
    logs[1].attach(&array, 0x200);
    logs[0].addEntry(0x28, 1, 4, 0xFFFFFFFF);
    logs[0].addEntry(0x2A, 1, 5, 0x0300FF00);
    logs[1].addEntry(kErrorLogMarkerCode, 0, 1, 0);
    // Gathers the entries of both volumes into logBuffer, so it must follow the last addEntry and
    // precede the write.
    array.buildImage(volumes, 2);
    return writeSeed(argv[1], "errorlog", logBuffer, ErrorLogImage::Size) ? 0 : 1;
}
