// A drive arrives from the port layer with its serial field as the drive
// reports it: up to 40 characters, blank-padded (an NVMe serial number is 20
// bytes padded with blanks). The metadata keeps a member's serial as its last
// 16 printable characters, so the drive must arrive under that same form to
// find its volume.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "metadata_read/ReadFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/RaidDev.h"

namespace readtest {
namespace {

class DriveSerialArrivalTest : public ReadTest {
protected:
    // The arrival the RAID port layer posts for a drive whose identity carries `field`.
    void arriveAsReported(ULONG index, const std::string& field) {
        auto& drive = harness().disk(index);
        DeviceIdentity& identity = identities_.emplace_back();
        std::memset(&identity, 0, sizeof(identity));
        identity.device = drive.handle();
        identity.capacity = drive.store().capacity() * drive.store().sectorSize() / 512;
        std::memcpy(identity.serial, field.data(), std::min(field.size(), sizeof(identity.serial)));
        std::memcpy(identity.texts, "HBXSIM  HARNESS DISK    ", 24);
        identity.target = static_cast<UCHAR>(index);
        identity.logicalBlockSize = 512;
        identity.maxTransfer = 128u << 10;
        harness().runOnWorker([&] { engineDiskAdded(&engine(), reinterpret_cast<ULONG_PTR>(&identity)); });
    }

    std::deque<DeviceIdentity> identities_;  // kept while the drives are present
};

TEST_F(DriveSerialArrivalTest, ADriveArrivesUnderTheSerialItsMetadataRecordKeeps) {
    struct Case {
        const char* what;
        std::string fields[2];    // as the drives report them
        const char* recorded[2];  // as the metadata keeps them
    };
    const Case cases[] = {
        {"short serials padded with blanks", {"BENCHSTK02          ", "BENCHSTK03          "}, {"BENCHSTK02", "BENCHSTK03"}},
        {"sixteen characters and blanks", {"HBXN512G00000003    ", "HBXN512G00000004    "},
         {"HBXN512G00000003", "HBXN512G00000004"}},
        {"twenty characters: the last sixteen", {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSU"},
         {"EFGHIJKLMNOPQRST", "EFGHIJKLMNOPQRSU"}},
        {"leading blanks", {"      S4X9NF0M1234  ", "      S4X9NF0M1235  "}, {"S4X9NF0M1234", "S4X9NF0M1235"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> recorded = {c.recorded[0], c.recorded[1]};
        start(2);
        const std::vector<UCHAR> bytes = image(makeArray(0, recorded, {"Data"}));
        for (ULONG i = 0; i < 2; ++i) writeImage(i, bytes);
        for (ULONG i = 0; i < 2; ++i) arriveAsReported(i, c.fields[i]);
        ASSERT_TRUE(readConfig());
        for (const std::string& serial : recorded) {
            Disk* disk = diskOf(serial);
            ASSERT_NE(disk, nullptr) << serial;
            EXPECT_NE(disk->flags & DiskFlag::Configured, 0u) << serial;
        }
        RaidDev* volume = engine().findRaidDev("Data");
        ASSERT_NE(volume, nullptr) << "the volume was not found on its members";
        EXPECT_EQ(liveTargets(), 1u);
        EXPECT_TRUE(harness().passthroughTargets.empty());
        identities_.clear();
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace readtest
