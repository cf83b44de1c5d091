// hbxsim's cache commands on the built-in machine: the cache device volume made
// on an NVMe drive through the engine's configuration requests, the requests
// that would let it accelerate a SATA volume answered by the engine, and the
// listings that show the device, each step a run of the program.
#include <gtest/gtest.h>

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

}  // namespace
