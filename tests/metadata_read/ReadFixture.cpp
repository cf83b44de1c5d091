/*
 * Builds RAID metadata images, places them at the end of simulated member disks and runs the
 * engine's configuration reader over them. A test describes an array, turns it into image bytes,
 * starts the engine, writes the bytes to each disk and only then lets the disks arrive. The reader
 * runs on a worker and reports back through a completion counter kept in the fixture, while image
 * bytes can be read back from a disk for comparison.
 */
#include "metadata_read/ReadFixture.h"

#include <cstring>

#include "raid/engine/RaidQob.h"
#include "raid/metadata/ReadCfgMgr.h"

namespace readtest {

RaidQob& ReadTest::start(ULONG disks) {
    enginetest::HarnessDiskConfig config;
    config.geometry = hbxhw::media::Geometry{512, kDiskSectors};
    for (ULONG i = 0; i < disks; ++i) {
        harness().addDisk(config);
    }
    return startEngine();
}

Disk* ReadTest::arrive(ULONG index, const std::string& serial) { return harness().arriveDisk(index, serial); }

void ReadTest::arriveAll(const std::vector<std::string>& serials) {
    for (ULONG i = 0; i < serials.size(); ++i) {
        ASSERT_NE(arrive(i, serials[i]), nullptr) << serials[i];
    }
}

std::vector<UCHAR> ReadTest::startWithImage(const TestArray& array, const std::vector<std::string>& serials) {
    start(static_cast<ULONG>(serials.size()));
    std::vector<UCHAR> bytes = image(array);
    for (ULONG i = 0; i < serials.size(); ++i) {
        writeImage(i, bytes);
    }
    arriveAll(serials);
    return bytes;
}

TestArray ReadTest::makeArray(UCHAR level, const std::vector<std::string>& serials,
                              const std::vector<std::string>& volumes) {
    TestArray a;
    for (ULONG i = 0; i < serials.size(); ++i) {
        a.disks.push_back(testDisk(serials[i].c_str(), kDiskSectors, i << 8));
    }
    const UCHAR members = static_cast<UCHAR>(serials.size());
    // Mirrors hold one member's worth of data and RAID 5 gives up one member to parity: three
    // members at level 5 yield 2 * 32768 = 65536 sectors per volume.
    const ULONG64 dataMembers = level == 1 ? 1 : level == 5 ? members - 1 : members;
    for (ULONG v = 0; v < volumes.size(); ++v) {
        MpbMapRecord map = testMap(level, members, 128, kPerMember, level == 1 ? 2 : 1);
        map.firstLba = v * kPerMember;
        a.devs.push_back(testDev(volumes[v].c_str(), kPerMember * dataMembers, map));
    }
    return a;
}

std::vector<UCHAR> ReadTest::image(const TestArray& array, const ImageLineage& lineage) {
    std::vector<UCHAR> bytes = buildImage(array);
    EXPECT_FALSE(bytes.empty());
    // EXPECT does not leave the function, so this return keeps the header writes below off an
    // empty buffer.
    if (bytes.empty()) {
        return bytes;
    }
    mpbPut32(bytes.data(), MpbHdr::Family, lineage.family);
    mpbPut32(bytes.data(), MpbHdr::OriginalFamily, lineage.family);
    mpbPut32(bytes.data(), MpbHdr::Generation, lineage.generation);
    // Must follow the header edits, since the checksum covers the fields just changed.
    Mpb::updateChecksum(bytes.data());
    bytes.resize(Mpb::imageSize(bytes.data()));
    return bytes;
}

void ReadTest::writeImage(ULONG disk, const std::vector<UCHAR>& image) {
    const std::vector<UCHAR> out = arrangedImage(image);
    const ULONG sectors = static_cast<ULONG>(out.size() / kSectorSize);
    auto& store = harness().disk(disk).store();
    const uint64_t n = store.capacity();
    // The image ends at sector n - 2, leaving the last sector untouched. With n = 131072 and three
    // sectors it fills 131068 to 131070.
    ASSERT_EQ(store.write(n - 1 - sectors, sectors, out).status, hbxhw::media::Status::Ok);
}

std::vector<UCHAR> ReadTest::readImage(ULONG disk) {
    auto& store = harness().disk(disk).store();
    const uint64_t n = store.capacity();
    std::vector<UCHAR> anchor(kSectorSize);
    store.read(n - 2, 1, anchor);
    if (!Mpb::hasSignature(anchor.data())) {
        return {};
    }
    const ULONG sectors = mpbSectors(Mpb::imageSize(anchor.data()));
    // The size comes from the disk, so it is bounded before it drives an allocation; zero would
    // also wrap in sectors - 1.
    if (sectors <= 1 || sectors > kMpbBound / kSectorSize) {
        return anchor;
    }
    std::vector<UCHAR> rest((sectors - 1) * kSectorSize);
    store.read(n - 1 - sectors, sectors - 1, rest);
    // On disk the anchor follows the other sectors; here it goes first, restoring the image's
    // logical order.
    anchor.insert(anchor.end(), rest.begin(), rest.end());
    return anchor;
}

namespace {
void countCompletion(void* counter, ULONG_PTR) { ++*static_cast<ULONG*>(counter); }
}  // namespace

bool ReadTest::readConfig(UCHAR variant) {
    const ULONG before = completions;
    harness().runOnWorker(
        [&] { engine().readCfgMgr->readConfig(QobEvent{&countCompletion, &completions, 0}, variant); });
    m().runUntil([&] { return completions != before; }, 30 * 10'000'000LL);
    harness().settle();
    // Settling first lets a second completion show up, so a double callback fails just as a
    // timeout does.
    return completions == before + 1;
}

size_t ReadTest::liveTargets() const {
    size_t n = 0;
    for (const auto& t : harness_->raidTargets) {
        // Removed targets stay in the list with a flag, so its size alone would overcount.
        n += t.removed ? 0 : 1;
    }
    return n;
}

}  // namespace readtest
