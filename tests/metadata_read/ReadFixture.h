// Configuration reads on the engine harness: member disks whose stores carry
// metadata images written with the builder, then the reader run to its end.
#pragma once

#include <string>
#include <vector>

#include "engine_harness/HarnessFixture.h"
#include "metadata/MpbImages.h"
#include "raid/engine/Disk.h"
#include "raid/metadata/Mpb.h"

namespace readtest {

// 64 MiB members; volumes take 16 MiB of each member per volume.
constexpr ULONG64 kDiskSectors = 1u << 17;
constexpr ULONG64 kPerMember = 1u << 15;

struct ImageLineage {
    ULONG family = 0x1234;
    ULONG generation = 1;
};

class ReadTest : public enginetest::HarnessTest {
protected:
    // Starts the engine with `disks` member disks (not yet arrived).
    RaidQob& start(ULONG disks);
    RaidQob& engine() { return *harness().engine(); }
    // The drive arrives under this serial.
    Disk* arrive(ULONG index, const std::string& serial);
    void arriveAll(const std::vector<std::string>& serials);

    // An array of RAID `level` over the serials with one volume per name,
    // each taking kPerMember sectors of every member, one after the other.
    static TestArray makeArray(UCHAR level, const std::vector<std::string>& serials,
                               const std::vector<std::string>& volumes);
    // Builds the image and sets its family and generation (checksum fixed).
    static std::vector<UCHAR> image(const TestArray& array, const ImageLineage& lineage = {});
    // Places an image at the end of a disk, as the store path lays it out.
    void writeImage(ULONG disk, const std::vector<UCHAR>& image);
    // Starts the engine with one disk per serial, each carrying the array's
    // image, and lets them all arrive; the image.
    std::vector<UCHAR> startWithImage(const TestArray& array, const std::vector<std::string>& serials);
    // The image currently at the end of a disk, or empty when its anchor
    // has no signature.
    std::vector<UCHAR> readImage(ULONG disk);

    // Runs a configuration read to its end; false when it did not end.
    bool readConfig(UCHAR variant = 0);
    ULONG completions = 0;

    Disk* diskOf(const std::string& serial) { return engine().diskTable.findDisk(serial.c_str()); }
    size_t liveTargets() const;
};

}  // namespace readtest
