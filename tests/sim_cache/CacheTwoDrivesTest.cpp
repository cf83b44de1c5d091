// A cache device volume striped over two NVMe drives on the built-in machine:
// its metadata takes the volume's own I/O path, which the power-off's suspend
// also stops. Each hbxsim run is a boot, so a run that writes and the run
// after it show whether the power-off saved the cache: the next start loads
// warm, keeps every frame, dirty ones included, and answers the reads from it.
#include <gtest/gtest.h>

#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;

const std::string kPattern = "--seed 11 --mib 1 --request-kib 4";

class CacheTwoDrivesTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }
};

TEST_F(CacheTwoDrivesTest, APerformanceCacheOnTwoDrivesSavesAtPowerOffAndLoadsWarm) {
    const json created =
        document("cache create --volume sata0 --drives nvme0,nvme1 --mode performance --size-mib 64");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    ASSERT_TRUE(created.contains("cache") && created["cache"]["accelerated"].is_string()) << created.dump(2);
    const std::string volume = created["cache"]["accelerated"].get<std::string>();
    ASSERT_EQ(hbxsim("raid write --volume " + volume + " " + kPattern).exit, 0);

    const json written = document("cache list")["cache"];
    ASSERT_EQ(written["state"], "caching") << written.dump(2);
    const uint32_t frames = written["validFrames"].get<uint32_t>();
    const uint32_t dirty = written["dirtyFrames"].get<uint32_t>();
    ASSERT_GE(frames, 128u) << "the cache took the writes: " << written.dump(2);

    // The megabyte read back in 4 KiB requests, every one a hit on a frame
    // the last power-off saved.
    constexpr uint32_t kReads = (1u << 20) / 4096;
    const json verified = document("raid verify --volume " + volume + " " + kPattern);
    EXPECT_EQ(verified.value("verified", false), true) << verified.dump(2);
    ASSERT_TRUE(verified.contains("cache")) << verified.dump(2);
    EXPECT_GE(verified["cache"]["readHits"].get<uint32_t>(), kReads) << verified.dump(2);
    EXPECT_EQ(verified["cache"]["readMisses"], 0) << verified.dump(2);

    const json warm = document("cache list")["cache"];
    EXPECT_EQ(warm["state"], "caching") << warm.dump(2);
    EXPECT_GE(warm["validFrames"].get<uint32_t>(), frames) << "a warm load keeps what was cached: " << warm.dump(2);
    EXPECT_LE(warm["dirtyFrames"].get<uint32_t>(), dirty) << warm.dump(2);
}

}  // namespace
