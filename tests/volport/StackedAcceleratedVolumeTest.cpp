// The accelerated volume over the real RAID port layer and its scripted
// miniport: the volume's own requests (forwarded host SRBs, internal copies,
// the copy between the members, record writes) through the layer below it.
#include <gtest/gtest.h>

#include <random>

#include "os/classdisk/ClassDisk.h"
#include "os/firmware/Firmware.h"
#include "raidport/Raidport.h"
#include "tests/raidport/ScriptedMiniport.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/ConcatenationMetadata.h"
#include "volport/ConcatenationVolume.h"
#include "tests/common/KernelStackCall.h"

namespace {

using namespace volporttest;

constexpr uint64_t kBlocks = 2048;                       // each miniport unit: 1 MiB
// The last 8 blocks are set aside and the rest is rounded down to a multiple of 16: 2048 - 8 =
// 2040, and 2040 & ~15 = 2032. The same number is the block of the records and the size the volume
// has to report.
constexpr uint64_t kUsable = (kBlocks - 8) & ~15ull;     // 2032
constexpr uint64_t kRegionStart = 512, kRegionLength = 512;

// A test creates and fills its units after construction, which replaces the whole script, and
// before start(), whose scan reads them.
class StackedAcceleratedVolumeTest : public VolPortTest {
protected:
    StackedAcceleratedVolumeTest() {
        miniport::script() = miniport::Script{};
        hbxos::Firmware::current().setVariable(volport::kPlatformDescriptionGuid, u"TavixPlatform",
                                               {13, 0, 0, 0, 7, 0, 0, 0, 1}, 7);
    }
    // The lower entry and the firmware variable outlive the fixture, so both are undone here;
    // otherwise the next test would start with them.
    ~StackedAcceleratedVolumeTest() override {
        raidport::setLowerPortDriverEntry(nullptr);
        hbxos::Firmware::current().deleteVariable(volport::kPlatformDescriptionGuid, u"TavixPlatform");
    }

    // Chains the layers from the bottom up, miniport under RAID port under volume port. Both
    // entries have to be in place before the driver entry runs. Returns once the first scan has
    // settled; the test ends with removeAdapter.
    StorPortAdapter& start() {
        raidport::setLowerPortDriverEntry(miniport::driverEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        settle(a);
        return a;
    }

    // Indexing creates a target that is not there yet, so a bare call is enough to add a unit.
    static miniport::Unit& unit(UCHAR target) {
        return miniport::script().units[UnitAddressKey::make(0, target, 0).value()];
    }

    // Both records: the region [512, 1024) of the slow unit, nothing of it copied yet.
    static void putRecords() {
        std::vector<uint8_t> r(volport::kMetadataRecordBytes, 0);
        std::memcpy(r.data(), volport::kMetadataSignature, 8);
        volport::writeU32(r.data(), volport::md::kVersion, 4);
        std::memcpy(r.data() + volport::md::kMemberId0, "SER1", 4);
        std::memcpy(r.data() + volport::md::kMemberId1, "SER2", 4);
        // The position starts at the region's first block, 512, and ends at 1024 when the copy is
        // complete.
        volport::writeU64(r.data(), volport::md::kMigrationPosition, kRegionStart);
        volport::writeU64(r.data(), volport::md::kRegionStart, kRegionStart);
        volport::writeU64(r.data(), volport::md::kRelocationStart, kRegionStart);
        volport::writeU64(r.data(), volport::md::kRegionLength, kRegionLength);
        volport::writeU32(r.data(), volport::md::kCreationType, 2);
        volport::writeU32(r.data(), volport::md::kLayout, 2);
        volport::writeU32(r.data(), volport::md::kMigrationDirection, 1);
        volport::writeU32(r.data(), volport::md::kGeneration, 1);
        // Comes last: the sum is taken over the finished record while its own field is still zero.
        volport::writeU32(r.data(), volport::md::kChecksum, volport::metadataChecksum(r.data()));
        for (UCHAR t : {1, 2}) {
            std::memcpy(unit(t).ram.data() + kUsable * 512, r.data(), r.size());
        }
    }
};

// flat is the model of the volume: it starts as the slow unit's contents, takes every successful
// write, and each read is compared with it.
TEST_F(StackedAcceleratedVolumeTest, TheRegionIsCopiedAndTheVolumeReadsAndWritesLikeOneDisk) {
    unit(1);
    unit(2);
    std::mt19937_64 rng(5);
    std::vector<uint8_t> flat(kUsable * 512);
    for (auto& b : flat) b = static_cast<uint8_t>(rng());
    std::memcpy(unit(2).ram.data(), flat.data(), flat.size());
    putRecords();
    StorPortAdapter& a = start();
    VolPort* vp = port(a);
    volport::ConcatenationVolume* v = vp->accelerated();
    ASSERT_NE(v, nullptr);
    hbxos::ClassDisk disk(a, {0, 0, 0});
    ASSERT_TRUE(disk.start());
    EXPECT_EQ(disk.blockCount(), kUsable);
    // Host writes while the region is copied, then until it is on the fast unit.
    for (int op = 0; op < 40 || vp->migration.running(); ++op) {
        // At least 40 operations run, and more while the copy is going; the limit turns a copy
        // that never ends into a failure.
        ASSERT_LT(op, 4000);
        const uint64_t at = rng() % kUsable;
        // The request stays inside the volume and is never empty: at block 2031 the minimum is 1,
        // so one block is asked for.
        const uint64_t blocks = 1 + rng() % std::min<uint64_t>(96, kUsable - at);
        std::vector<uint8_t> data(blocks * 512);
        if (rng() % 2 == 0) {
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            bool done = false;
            // A write may fail while the copy is running. Each retry comes 20 ms of machine time
            // later, which also lets the copy advance, and flat changes only after success.
            for (int attempt = 0; attempt < 50 && !done; ++attempt) {
                done = disk.write(at * 512, data.data(), static_cast<uint32_t>(data.size()));
                if (!done) machine.advance(20 * 10'000LL);
            }
            ASSERT_TRUE(done);
            std::memcpy(&flat[at * 512], data.data(), data.size());
        } else {
            ASSERT_TRUE(disk.read(at * 512, data.data(), static_cast<uint32_t>(data.size())));
            ASSERT_EQ(std::memcmp(data.data(), &flat[at * 512], data.size()), 0) << at << "+" << blocks;
        }
    }
    EXPECT_EQ(v->position, kRegionStart + kRegionLength);
    std::vector<uint8_t> all(kUsable * 512);
    ASSERT_TRUE(disk.read(0, all.data(), static_cast<uint32_t>(all.size())));
    EXPECT_EQ(all, flat);
    // The fast unit holds the region from its block 0.
    EXPECT_EQ(std::memcmp(unit(1).ram.data(), &flat[kRegionStart * 512], kRegionLength * 512), 0);
    disk.drain();
    removeAdapter(a);
}

}  // namespace
