// Copies of one RAID 5 whose members left one after the other: R0 left
// first and missed writes, R1 left when the volume could take none. R0 sat
// failed in the machine since and was written with every store, so its copy
// (and R2's) carries the newest number and counts R0 and R1 out; R1's own
// copy counts R0 out. The newest copy is used, but R1 is only behind, not a
// rival: it stays a member that can be taken back, whatever the read order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_harness/HarnessFixture.h"
#include "metadata/MpbImages.h"
#include "raid/engine/Disk.h"
#include "raid/metadata/RaidMpbTbl.h"

namespace {

std::vector<UCHAR> raid5Copy(ULONG generation, const std::vector<std::string>& failed) {
    const std::vector<std::string> serials = {"R0", "R1", "R2"};
    TestArray array;
    for (ULONG i = 0; i < serials.size(); ++i) {
        const bool isFailed = std::find(failed.begin(), failed.end(), serials[i]) != failed.end();
        array.disks.push_back(testDisk(serials[i].c_str(), 1u << 20, i, isFailed ? 0x3E : 0x3A));
    }
    array.devs.push_back(testDev("V", 1000, testMap(5, 3, 128, 1000)));
    std::vector<UCHAR> image = buildImage(array);
    mpbPut32(image.data(), MpbHdr::Family, 9);
    mpbPut32(image.data(), MpbHdr::Generation, generation);
    Mpb::updateChecksum(image.data());
    return image;
}

class StaleCopyTblTest : public enginetest::HarnessTest, public ::testing::WithParamInterface<std::vector<std::string>> {
protected:
    Disk* present(const std::string& serial) {
        disks.push_back(std::make_unique<Disk>());
        Disk* d = disks.back().get();
        d->setSerial(serial.c_str());
        d->flags = DiskFlag::ArrivalPhysical;
        UCHAR record[MpbRecord::Size] = {};
        std::memcpy(record, serial.data(), serial.size());
        RaidMpbTbl::setRecordStatus(record, d->flags | MpbRecord::DoReadConfig);
        table.addDisk(record, -1);
        return d;
    }
    std::vector<std::unique_ptr<Disk>> disks;
    RaidMpbTbl table;
};

TEST_P(StaleCopyTblTest, ACopyWrittenWhileItsDiskSatFailedSetsNoMemberApart) {
    const auto newest = raid5Copy(7, {"R0", "R1"});  // on R0 and R2
    const auto r1Copy = raid5Copy(4, {"R0"});
    std::map<std::string, Disk*> byName;
    for (const char* serial : {"R0", "R1", "R2"}) byName[serial] = present(serial);
    for (const std::string& serial : GetParam()) {
        EXPECT_EQ(table.matchMpb(byName[serial], (serial == "R1" ? r1Copy : newest).data()), 0) << serial;
        EXPECT_EQ(table.conflictCount, 0) << "read " << serial;
    }
    EXPECT_EQ(table.slotsUsed, 1);
    EXPECT_EQ(table.slots[0].generation, 7u);
    EXPECT_NE(table.slots[0].disk, byName["R1"]);
    for (const auto& [serial, d] : byName) {
        EXPECT_EQ(d->flags & DiskFlag::ConfigIsUprev, 0u) << serial << " was set apart";
        const UCHAR* record = table.findDisk(serial.c_str());
        ASSERT_NE(record, nullptr) << serial;
        EXPECT_EQ(RaidMpbTbl::recordSlot(record), 0) << serial;
        EXPECT_NE(RaidMpbTbl::recordStatus(record) & DiskFlag::Configured, 0u) << serial;
    }
    // Both that left are failed members, to be taken back or rebuilt.
    EXPECT_NE(RaidMpbTbl::recordStatus(table.findDisk("R0")) & DiskFlag::Failed, 0u);
    EXPECT_NE(RaidMpbTbl::recordStatus(table.findDisk("R1")) & DiskFlag::Failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, StaleCopyTblTest,
                         ::testing::Values(std::vector<std::string>{"R0", "R1", "R2"},
                                           std::vector<std::string>{"R1", "R0", "R2"},
                                           std::vector<std::string>{"R2", "R1", "R0"},
                                           std::vector<std::string>{"R1", "R2", "R0"}));

}  // namespace
