// A mirror whose power is cut while it takes writes, run as a user runs
// hbxsim, a run per step on one state directory: `raid write` with a power
// cut leaves the two drives' images different, the next boot finds the
// volume dirty and resyncs it from copy 0, `raid wait` lets that end, and
// then the two images agree over the volume's whole data area and the part
// written and flushed before the cut reads back as written.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hw/media/BlockStore.h"
#include "sim/RaidFactory.h"
#include "sim/SimStateTest.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

constexpr uint64_t kDriveSectors = (256ull << 20) / 512;

const char* const kMachine = R"(
[machine]
name = "resync"
processors = 2
memory = "256 MiB"
seed = 11

[[nvme]]
name = "nvme0"
serial = "RESYNC-E2E-0"
capacity = "256 MiB"

[[nvme]]
name = "nvme1"
serial = "RESYNC-E2E-1"
capacity = "256 MiB"
)";

class ResyncCommandsTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return kMachine; }

    // What a drive's metadata says of the volume, read from its image as the engine's
    // parser reads it.
    hbxsim::DriveMetadata::Volume volumeOn(const std::string& drive) {
        // The metadata lies in the drive's last sectors: those of the image in a store of the
        // drive's size.
        auto store = hbxhw::media::BlockStore::inRam({512, kDriveSectors});
        constexpr uint64_t kTail = 8192;
        std::vector<uint8_t> tail(kTail * 512);
        std::ifstream image(dir / (drive + ".img"), std::ios::binary);
        image.seekg(static_cast<std::streamoff>((kDriveSectors - kTail) * 512));
        image.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        EXPECT_EQ(static_cast<size_t>(image.gcount()), tail.size()) << drive;
        store->write(kDriveSectors - kTail, kTail, tail, true);
        const hbxsim::DriveMetadata meta = hbxsim::RaidFactory::readMetadata(*store);
        EXPECT_TRUE(meta.valid) << drive << ": " << meta.problem;
        EXPECT_EQ(meta.volumes.size(), 1u) << drive;
        return meta.volumes.empty() ? hbxsim::DriveMetadata::Volume{} : meta.volumes[0];
    }

    // The drive's data area of the volume, straight from its image.
    std::vector<char> dataArea(const std::string& drive) {
        const hbxsim::DriveMetadata::Volume v = volumeOn(drive);
        EXPECT_GT(v.memberSectors, 0u) << drive;
        std::vector<char> bytes(v.memberSectors * 512);
        std::ifstream image(dir / (drive + ".img"), std::ios::binary);
        image.seekg(static_cast<std::streamoff>(v.firstLba * 512));
        image.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(static_cast<size_t>(image.gcount()), bytes.size()) << drive;
        return bytes;
    }

    // First byte offset (within the data area) where the two members differ, or -1.
    long long firstDifference() {
        const std::vector<char> a = dataArea("nvme0");
        const std::vector<char> b = dataArea("nvme1");
        if (a.size() != b.size()) return 0;
        if (a == b) return -1;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) return static_cast<long long>(i);
        }
        return -1;
    }
};

TEST_F(ResyncCommandsTest, AMirrorCutDuringWritesResyncsAndItsCopiesAgree) {
    ASSERT_EQ(hbxsim("raid create --name Mir --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    // The new mirror's initialisation first: the copies are equal before the cut.
    ASSERT_EQ(hbxsim("raid wait --volume Mir").exit, 0);
    ASSERT_EQ(firstDifference(), -1);

    const Ran cut = hbxsim("raid write --volume Mir --seed 5 --mib 16 --power-cut-after-mib 6");
    ASSERT_EQ(cut.exit, 0) << cut.all;
    EXPECT_NE(cut.out.find("Power cut after 6 MiB: "), std::string::npos) << cut.out;
    EXPECT_EQ(cut.out.find("Wrote"), std::string::npos) << "a cut run never claims the write done";
    const long long differ = firstDifference();
    ASSERT_NE(differ, -1) << "the cut left both copies equal: nothing to resync";
    EXPECT_GE(differ, 6ll << 20) << "the flushed part differs between the copies";
    EXPECT_NE(volumeOn("nvme0").state, 3u);

    // The next boot: the volume is dirty and resyncs (or has done so by the time it is listed).
    const json list = document("raid list");
    ASSERT_TRUE(list.contains("volumes") && list["volumes"].size() == 1) << list.dump();
    const json& volume = list["volumes"][0];
    EXPECT_EQ(volume["state"], "Normal") << volume.dump();
    if (!volume["background"].is_null()) {
        EXPECT_NE(volume["background"]["operation"].get<std::string>().find("Verify"), std::string::npos)
            << volume.dump();
    }

    const json waited = document("raid wait --volume Mir");
    ASSERT_TRUE(waited.contains("waited") && waited["waited"].size() == 1) << waited.dump();
    EXPECT_EQ(waited["waited"][0]["state"], "Normal") << waited.dump();
    EXPECT_EQ(firstDifference(), -1) << "the copies differ after the resync";

    const Ran verified = hbxsim("raid verify --volume Mir --seed 5 --mib 6");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    // The copies stay equal, and a boot after the resync has nothing left to do.
    const json again = document("raid wait --volume Mir");
    ASSERT_TRUE(again.contains("waited") && again["waited"].size() == 1) << again.dump();
    EXPECT_TRUE(again["waited"][0]["operation"].is_null()) << again.dump();
    EXPECT_EQ(firstDifference(), -1);
}

TEST_F(ResyncCommandsTest, APowerCutMustComeBeforeTheEndOfTheWrite) {
    ASSERT_EQ(hbxsim("raid create --name Mir --level 1 --drives nvme0,nvme1 --strip 64 --size-mib 64").exit, 0);
    for (const char* args : {"raid write --volume Mir --seed 5 --mib 4 --power-cut-after-mib 4",
                             "raid write --volume Mir --seed 5 --mib 4 --power-cut-after-mib 9"}) {
        const Ran r = hbxsim(args);
        EXPECT_EQ(r.exit, 2) << args << "\n" << r.all;
        EXPECT_NE(r.all.find("--power-cut-after-mib"), std::string::npos) << r.all;
    }
    const Ran r = hbxsim("raid verify --volume Mir --seed 5 --mib 4 --power-cut-after-mib 1");
    EXPECT_EQ(r.exit, 2) << "a verify cuts no power\n" << r.all;
    // The JSON run says what happened.
    const json cut = document("raid write --volume Mir --seed 7 --mib 3 --power-cut-after-mib 0");
    EXPECT_EQ(cut["powerCut"], true) << cut.dump();
    EXPECT_EQ(cut["powerCutAfterMiB"], 0) << cut.dump();
    EXPECT_EQ(cut["unflushedMiB"], 3) << cut.dump();
}

}  // namespace
