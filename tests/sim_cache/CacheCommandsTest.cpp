// hbxsim's cache commands on the built-in machine: the cache device volume made
// on an NVMe drive through the engine's configuration requests, the requests
// that would let it accelerate a SATA volume answered by the engine, and the
// listings that show the device, each step a run of the program.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;

class CacheCommandsTest : public managetest::ManageCommandsTest {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }

    static const json* volumeNamed(const json& listed, const std::string& name) {
        if (!listed.contains("volumes")) return nullptr;
        for (const auto& v : listed["volumes"]) {
            if (v["name"] == name) return &v;
        }
        return nullptr;
    }
};

TEST_F(CacheCommandsTest, WordsHbxsimDoesNotKnowAreUsageErrorsBeforeAnythingBoots) {
    struct Case {
        const char* args;
        const char* says;
    };
    const Case cases[] = {
        {"cache mode --volume Data --mode fast", "is not one of off, safe, performance"},
        {"cache create --volume Data --drives nvme0 --mode off", "is not one of safe, performance"},
        {"cache create --volume Data --drives nvme9", "nvme9"},
        {"cache power --volume Data --spin-down-after 30", "is not one of 60, 600, never"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const managetest::Ran r = hbxsim(c.args);
        EXPECT_EQ(r.exit, 2) << r.all;
        EXPECT_NE(r.all.find(c.says), std::string::npos) << r.all;
    }
}

TEST_F(CacheCommandsTest, TheEngineAnswersForTheCacheAndNothingIsLeftBehindByARefusal) {
    const json empty = document("cache list");
    ASSERT_TRUE(empty.contains("cache")) << empty.dump(2);
    EXPECT_TRUE(empty["cache"]["device"].is_null()) << empty.dump(2);
    EXPECT_EQ(empty["cache"]["state"], "no cache device");

    ASSERT_EQ(hbxsim("raid create --name Data --level 0 --strip 64 --drives sata0").exit, 0);
    // The device volume and the acceleration are the engine's to make; a platform without
    // the cache refuses them in the engine's own words.
    const managetest::Ran created = hbxsim("cache create --volume Data --drives nvme0 --mode safe");
    if (created.exit != 0) {
        EXPECT_EQ(created.exit, 2) << created.all;
        EXPECT_NE(created.all.find("NV Cache"), std::string::npos) << created.all;
    }

    const json listed = document("raid list");
    const json* data = volumeNamed(listed, "Data");
    ASSERT_NE(data, nullptr) << listed.dump(2);
    EXPECT_TRUE((*data)["exposed"].get<bool>());
    const json* device = volumeNamed(listed, "NvCache");
    const json cache = document("cache list");
    if (created.exit == 0) {
        ASSERT_NE(device, nullptr) << listed.dump(2);
        EXPECT_EQ((*device)["nvCache"], "device");
        EXPECT_EQ((*data)["nvCache"], "accelerated");
        EXPECT_EQ(cache["cache"]["device"], "NvCache") << cache.dump(2);
        EXPECT_EQ(cache["cache"]["accelerated"], "Data") << cache.dump(2);
    } else if (device != nullptr) {
        // A device volume made before the acceleration was refused is the cache's still.
        EXPECT_EQ((*device)["nvCache"], "device");
        EXPECT_FALSE((*device)["exposed"].get<bool>()) << "the host never sees the cache device";
    } else {
        EXPECT_TRUE(cache["cache"]["device"].is_null()) << cache.dump(2);
        EXPECT_TRUE((*data)["nvCache"].is_null()) << listed.dump(2);
    }
}

// The accelerated drive's power as cache list shows it after the machine idled; "" when absent.
std::string backingPower(const json& listed) {
    if (!listed.contains("cache") || !listed["cache"].contains("backing")) return "";
    const json& backing = listed["cache"]["backing"];
    if (!backing.is_array() || backing.size() != 1 || !backing[0]["power"].is_string()) return "";
    return backing[0]["power"].get<std::string>();
}

TEST_F(CacheCommandsTest, WithASpinDownWindowTheBackingDriveSleepsOnlyOnBatteryAndOnlyWhenAsked) {
    const json created = document("cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    const std::string volume = created["cache"]["accelerated"].get<std::string>();

    // Without a window nothing sleeps, however long the machine idles.
    EXPECT_EQ(backingPower(document("--power-source dc cache list --idle-seconds 90")), "active");

    const json set = document("cache power --volume " + volume + " --spin-down-after 60");
    ASSERT_EQ(set.value("power", false), true) << set.dump(2);
    struct Case {
        const char* global;
        const char* idle;
        const char* power;
    };
    // The window is kept by the cache from one start to the next; on battery the analyzer runs
    // and lets the drive sleep once it has seen a whole idle minute, on AC (power savings not
    // forced on) it stays up.
    const Case cases[] = {
        {"--power-source dc", "90", "asleep"},
        {"--power-source ac", "90", "active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.global) + " idle " + c.idle);
        const json listed = document(std::string(c.global) + " cache list --idle-seconds " + c.idle);
        EXPECT_EQ(backingPower(listed), c.power) << listed.dump(2);
        EXPECT_EQ(listed["cache"]["state"], "caching") << listed.dump(2);
        // The adapter's classifier answers through the volume's unit.
        ASSERT_TRUE(listed["cache"]["classifier"].is_object()) << listed.dump(2);
        EXPECT_TRUE(listed["cache"]["classifier"]["reads"]["noFlag"].contains("requests")) << listed.dump(2);
    }

    ASSERT_EQ(document("cache power --volume " + volume + " --spin-down-after never").value("power", false), true);
    EXPECT_EQ(backingPower(document("--power-source dc cache list --idle-seconds 90")), "active");

    const managetest::Ran notCached = hbxsim("cache power --volume NoSuchVolume --spin-down-after 60");
    EXPECT_EQ(notCached.exit, 2) << notCached.all;
}

TEST_F(CacheCommandsTest, InConnectedStandbyTheBackingDriveSleepsAfterTheSourcesTimeOutWithoutASpinDownWindow) {
    const json created = document("cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    struct Case {
        const char* args;
        const char* power;
    };
    // No spin-down window is set (awake the drive would stay up): in connected standby the
    // cache lets it down after 30 s on AC and 2 s on battery.
    const Case cases[] = {
        {"--power-source ac cache list --standby-seconds 20", "active"},
        {"--power-source ac cache list --standby-seconds 40", "asleep"},
        {"--power-source dc cache list --standby-seconds 5", "asleep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const json listed = document(c.args);
        EXPECT_EQ(backingPower(listed), c.power) << listed.dump(2);
        EXPECT_EQ(listed["cache"]["state"], "caching") << listed.dump(2);
    }
}

// A machine without the memory for the cache's tables keeps the write-back volume offline for
// that run only: with the memory back, the volume comes up as it was recorded.
TEST_F(CacheCommandsTest, AWriteBackVolumeHeldOfflineForWantOfMemoryComesBackOnTheNextBoot) {
    const json created = document("cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);
    const std::string name = created.value("volume", std::string("HBXS1T0000000001"));

    std::string small = hbxsim::MachineDescription::builtInText();
    const std::string from = "memory = \"256 MiB\"";
    const size_t at = small.find(from);
    ASSERT_NE(at, std::string::npos);
    small.replace(at, from.size(), "memory = \"200 MiB\"");
    std::ofstream(machineFile) << small;
    const json starved = document("raid list", 3);
    const json* held = volumeNamed(starved, name);
    ASSERT_NE(held, nullptr) << starved.dump(2);
    EXPECT_EQ((*held)["state"], "Failed") << "the cache had no memory: the volume is held\n" << starved.dump(2);

    std::ofstream(machineFile) << machineText();
    const json listed = document("raid list");
    const json* volume = volumeNamed(listed, name);
    ASSERT_NE(volume, nullptr) << listed.dump(2);
    EXPECT_EQ((*volume)["state"], "Normal") << listed.dump(2);
    EXPECT_EQ(document("cache list")["cache"]["state"], "caching");
}

// show tells each drive's power as its model has it: the backing drive of a performance
// cache sleeps in connected standby on battery while the cache serves the volume; a drive
// outside it stays up. The text says when the states were taken. On the built-in machine's
// memory: show's look at the platform and the controller before the driver loads must leave
// the driver the room for the cache's tables.
TEST_F(CacheCommandsTest, ShowReportsTheBackingDriveAsleepAfterConnectedStandby) {
    const json created = document("cache create --volume sata0 --drives nvme0 --mode performance --size-mib 64");
    ASSERT_EQ(created.value("created", false), true) << created.dump(2);

    const managetest::Ran text = hbxsim("--power-source dc show --standby-seconds 5");
    ASSERT_EQ(text.exit, 0) << text.all;
    const size_t table = text.out.find("\nDrives (power after 5 s in connected standby)\n");
    ASSERT_NE(table, std::string::npos) << text.out;
    // A drive's row in the table ends with its power state.
    auto powerShown = [&](const std::string& drive) -> std::string {
        const size_t row = text.out.find("\n  " + drive + " ", table);
        if (row == std::string::npos) return "";
        std::string line = text.out.substr(row + 1, text.out.find('\n', row + 1) - row - 1);
        line.erase(line.find_last_not_of(' ') + 1);
        return line.substr(line.find_last_of(' ') + 1);
    };
    EXPECT_EQ(powerShown("sata0"), "asleep") << text.out;
    EXPECT_EQ(powerShown("sata1"), "active") << "a drive outside the cached volume stays up\n" << text.out;
    EXPECT_EQ(powerShown("nvme0"), "PS0") << "the cache device serves\n" << text.out;
}

}  // namespace
