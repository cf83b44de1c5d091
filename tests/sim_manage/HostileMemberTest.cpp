// A mirror member whose metadata was changed behind the driver's back (its
// checksum made to match) is set aside, a run per step as a user runs
// hbxsim: the mirror still comes up, degraded on the intact member, and
// raid list lists it and asks for attention.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/MachineDescription.h"
#include "sim_manage/ManageFixture.h"

namespace {

using managetest::json;
using managetest::Ran;

constexpr std::streamoff kSector = 512;
constexpr std::streamoff kChecksum = 0x20;

struct Poke {
    const char* name;
    std::streamoff offset;  // in the anchor sector
    uint32_t mask;          // the bits of the word that change
    uint32_t value;
};

class HostileMemberSimTest : public managetest::ManageCommandsTest, public ::testing::WithParamInterface<Poke> {
protected:
    const char* machineText() const override { return hbxsim::MachineDescription::builtInText(); }

    // Sets bits of a 32-bit word of the drive's metadata anchor and moves
    // the checksum (a sum of the image's words) by as much.
    void poke(const std::string& drive, const Poke& p) {
        const std::streamoff offset = p.offset;
        const std::filesystem::path image = dir / (drive + ".img");
        const auto anchor = static_cast<std::streamoff>(std::filesystem::file_size(image)) / kSector * kSector - 2 * kSector;
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << image;
        const auto word = [&](std::streamoff at) {
            uint8_t b[4] = {};
            f.seekg(anchor + at);
            f.read(reinterpret_cast<char*>(b), 4);
            return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                   static_cast<uint32_t>(b[3]) << 24;
        };
        const auto put = [&](std::streamoff at, uint32_t v) {
            const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 24)};
            f.seekp(anchor + at);
            f.write(reinterpret_cast<const char*>(b), 4);
        };
        const uint32_t before = word(offset);
        const uint32_t value = (before & ~p.mask) | (p.value & p.mask);
        const uint32_t sum = word(kChecksum);
        put(offset, value);
        put(kChecksum, sum + (value - before));
        ASSERT_TRUE(f.good());
    }
};

TEST_P(HostileMemberSimTest, TheMirrorComesUpDegradedOnTheIntactMember) {
    ASSERT_EQ(hbxsim("raid create --name Mirror --level 1 --drives sata0,sata1 --strip 64 --size-mib 64").exit, 0);
    ASSERT_EQ(hbxsim("raid write --volume Mirror --seed 4 --mib 64").exit, 0);
    poke("sata1", GetParam());

    const json listed = document("raid list", 3);
    ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(2);
    const json& volume = listed["volumes"][0];
    EXPECT_EQ(volume["name"], "Mirror");
    EXPECT_EQ(volume["state"].get<std::string>().rfind("Degraded", 0), 0u) << volume.dump(2);
    EXPECT_EQ(volume["exposed"], true) << volume.dump(2);
    EXPECT_EQ(hbxsim("raid verify --volume Mirror --seed 4 --mib 64").exit, 0);
}

// Two disk entries of 48 bytes follow the 216-byte header; the volume's
// status is the word at 24 of its entry.
const Poke kPokes[] = {
    {"AnotherFamily", 0x28, 0xFFFFFFFFu, 0x7777u},
    {"NoVolumes", 0x38, 0x0000FF00u, 0},
    {"EveryAttribute", 0x34, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"EveryVolumeStatusBit", 216 + 2 * 48 + 24, 0xFFFFFFFFu, 0xFFFFFFFFu},
};

INSTANTIATE_TEST_SUITE_P(Fields, HostileMemberSimTest, ::testing::ValuesIn(kPokes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
