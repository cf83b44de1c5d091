// A RAID 5 whose members left one after the other: the first missed writes,
// the second left when the volume could take none. Once both are back the
// second one's copy must stand as the volume's (it takes its place by
// itself), whatever the first one's copy gained in generation while it sat
// failed in the machine; the first is only ever rebuilt.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

class StaleCopyTest : public managetest::BuiltInOneVolumeTest {};

TEST_F(StaleCopyTest, TheMemberThatTookTheWritesOutranksOneThatSatFailedSince) {
    ASSERT_EQ(hbxsim("raid create --name R5 --level 5 --drives nvme0,nvme1,nvme2 --strip 64 --size-mib 128").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume R5 --seed 1 --mib 16").exit, 0);
    // nvme0 misses these writes; nvme1 and nvme2 take them.
    ASSERT_EQ(hbxsim("--missing nvme0 raid write --volume R5 --seed 2 --mib 16").exit, 0);
    // nvme1 leaves too: the volume takes nothing more.
    EXPECT_EQ(stateOf("--missing nvme0,nvme1 raid list", 3).rfind("Failed", 0), 0u);
    // nvme0 back alone is refused, and boots keep storing while it sits there.
    const Ran refused = hbxsim("--missing nvme1 disk mark-good --disk nvme0");
    EXPECT_EQ(refused.exit, 2) << refused.all;
    EXPECT_NE(refused.all.find("result code 40"), std::string::npos) << refused.all;
    EXPECT_EQ(stateOf("--missing nvme1 raid list", 3).rfind("Failed", 0), 0u);

    // Every drive back: nvme1 holds the newest data, nvme0 does not, and
    // nvme0's copy written since must not date it after nvme1. nvme1 takes
    // its place by itself; nvme0 stays out until it is rebuilt.
    const Ran waited = hbxsim("raid wait --limit-seconds 60");
    EXPECT_EQ(waited.exit, 0) << waited.all;
    EXPECT_EQ(stateOf("raid list", 3).rfind("Degraded", 0), 0u);
    // The data the volume took last reads back, the stale member's old
    // blocks never stand in for it.
    const Ran verified = hbxsim("raid verify --volume R5 --seed 2 --mib 16");
    EXPECT_EQ(verified.exit, 0) << verified.all;
    // And without nvme0 at all: nvme1 and nvme2 carry it.
    const Ran alone = hbxsim("--missing nvme0 raid verify --volume R5 --seed 2 --mib 16");
    EXPECT_EQ(alone.exit, 0) << alone.all;

    // Back again at a volume that served without it, nvme0 is rebuilt from
    // the others by itself, never read as it was.
    ASSERT_EQ(hbxsim("raid wait --limit-seconds 60").exit, 0);
    EXPECT_EQ(stateOf(), "Normal");
    const Ran rebuilt = hbxsim("--missing nvme1 raid verify --volume R5 --seed 2 --mib 16");
    EXPECT_EQ(rebuilt.exit, 0) << rebuilt.all;
}

}  // namespace
