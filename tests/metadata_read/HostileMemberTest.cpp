// A member whose image passes its checksum but cannot belong to the array the
// other member describes is set aside: it must not take the intact member and
// the volume down with it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>

#include "metadata_read/ReadFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace readtest {
namespace {

const std::vector<std::string> kMirror = {"GOODDISK", "POKEDISK"};

struct PokeCase {
    const char* name;
    std::function<void(std::vector<UCHAR>&)> poke;
};

// The poked drive is read first or second: neither order may let it win.
class HostileMemberTest : public ReadTest, public ::testing::WithParamInterface<std::tuple<PokeCase, ULONG>> {};

TEST_P(HostileMemberTest, PokedMemberIsSetApartAndTheMirrorComesUpDegradedOnTheOther) {
    const auto& [pokeCase, pokedIndex] = GetParam();
    const ULONG goodIndex = 1 - pokedIndex;
    const std::vector<std::string> serials = pokedIndex == 0 ? std::vector<std::string>{"POKEDISK", "GOODDISK"}
                                                             : std::vector<std::string>{"GOODDISK", "POKEDISK"};
    start(2);
    const std::vector<UCHAR> good = image(makeArray(1, kMirror, {"Mirror"}), ImageLineage{0x5150, 4});
    std::vector<UCHAR> poked = good;
    pokeCase.poke(poked);
    Mpb::updateChecksum(poked.data());
    writeImage(goodIndex, good);
    writeImage(pokedIndex, poked);
    arriveAll(serials);

    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Mirror");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapDegraded);
    EXPECT_EQ(liveTargets(), 1u);
    // The poked drive is neither served as a member nor handed to the host.
    Disk* apart = diskOf("POKEDISK");
    ASSERT_NE(apart, nullptr);
    EXPECT_EQ(apart->flags & DiskFlag::Passthru, 0u);
    EXPECT_TRUE(harness().passthroughTargets.empty());
    EXPECT_NE(diskOf("GOODDISK")->flags & DiskFlag::Configured, 0u);
    // Nothing is written over the intact member's image but a newer one of
    // the same array, and the poked image stays as it was.
    const std::vector<UCHAR> kept = readImage(goodIndex);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(mpbGet32(kept.data(), MpbHdr::Family), 0x5150u);
    std::vector<UCHAR> after = readImage(pokedIndex);
    after.resize(poked.size());
    EXPECT_EQ(after, poked);
    EXPECT_FALSE(aborted());
}

ULONG devStatus(const std::vector<UCHAR>& bytes) { return Mpb::firstRaidDevOffset(bytes.data()) + MpbDev::Status; }

const PokeCase kPokes[] = {
    {"AnotherFamily", [](std::vector<UCHAR>& b) { mpbPut32(b.data(), MpbHdr::Family, 0x7777); }},
    {"NoVolumes", [](std::vector<UCHAR>& b) { b[MpbHdr::RaidDevCount] = 0; }},
    {"EveryAttribute", [](std::vector<UCHAR>& b) { mpbPut32(b.data(), MpbHdr::Attributes, 0xFFFFFFFF); }},
    {"EveryVolumeStatusBit", [](std::vector<UCHAR>& b) { mpbPut32(b.data(), devStatus(b), 0xFFFFFFFF); }},
};

INSTANTIATE_TEST_SUITE_P(Reader, HostileMemberTest, ::testing::Combine(::testing::ValuesIn(kPokes), ::testing::Values(0u, 1u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0 ? "ReadFirst" : "ReadSecond");
                         });

}  // namespace
}  // namespace readtest

namespace readtest {
namespace {

// Two members carry the same foreign family, one read before the intact
// member and one after it: both are set apart, the intact member is not.
TEST_F(ReadTest, EveryCopyOfAForeignFamilyIsSetApart) {
    const std::vector<std::string> serials = {"FOREIGN1", "INTACT", "FOREIGN2"};
    start(3);
    TestArray array = makeArray(5, {"INTACT", "FOREIGN1", "FOREIGN2"}, {"Parity"});
    const std::vector<UCHAR> good = image(array, ImageLineage{0x5150, 4});
    std::vector<UCHAR> foreign = good;
    mpbPut32(foreign.data(), MpbHdr::Family, 0x7777);
    Mpb::updateChecksum(foreign.data());
    writeImage(0, foreign);
    writeImage(1, good);
    writeImage(2, foreign);
    arriveAll(serials);

    ASSERT_TRUE(readConfig());
    for (const char* apart : {"FOREIGN1", "FOREIGN2"}) {
        Disk* disk = diskOf(apart);
        ASSERT_NE(disk, nullptr);
        EXPECT_NE(disk->flags & DiskFlag::ConfigIsUprev, 0u) << apart;
        EXPECT_EQ(disk->flags & (DiskFlag::Configured | DiskFlag::Passthru), 0u) << apart;
    }
    EXPECT_EQ(diskOf("INTACT")->flags & DiskFlag::ConfigIsUprev, 0u);
    EXPECT_NE(engine().findRaidDev("Parity"), nullptr) << "the intact member's volume vanished";
    EXPECT_TRUE(harness().passthroughTargets.empty());
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace readtest
