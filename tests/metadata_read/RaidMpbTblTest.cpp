// The reader's family table on its own: its two limits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_harness/HarnessFixture.h"
#include "metadata/MpbImages.h"
#include "raid/engine/Disk.h"
#include "raid/metadata/RaidMpbTbl.h"

namespace {

std::vector<UCHAR> familyImage(ULONG family, const std::vector<std::string>& serials) {
    TestArray array;
    for (ULONG i = 0; i < serials.size(); ++i) {
        array.disks.push_back(testDisk(serials[i].c_str(), 1u << 20, i));
    }
    array.devs.push_back(testDev("V", 1000, testMap(0, 1, 128, 1000)));
    std::vector<UCHAR> image = buildImage(array);
    mpbPut32(image.data(), MpbHdr::Family, family);
    Mpb::updateChecksum(image.data());
    return image;
}

// A machine to catch the trace lines; no engine.
class MpbTblTest : public enginetest::HarnessTest {
protected:
    Disk* disk(const std::string& serial) {
        disks.push_back(std::make_unique<Disk>());
        disks.back()->setSerial(serial.c_str());
        return disks.back().get();
    }
    std::vector<std::unique_ptr<Disk>> disks;
    RaidMpbTbl table;
};

TEST_F(MpbTblTest, SeventhFamilyIsRefusedAndTheSlotsStayIntact) {
    for (ULONG f = 1; f <= 6; ++f) {
        const std::string serial = "D" + std::to_string(f);
        EXPECT_EQ(table.matchMpb(disk(serial), familyImage(f, {serial}).data()), static_cast<LONG>(f - 1));
    }
    Disk* seventh = disk("D7");
    EXPECT_EQ(table.matchMpb(seventh, familyImage(7, {"D7"}).data()), -1);
    EXPECT_EQ(table.slotsUsed, 6);
    EXPECT_EQ(table.findSlot(7), -1);
    for (ULONG f = 1; f <= 6; ++f) {
        EXPECT_EQ(table.slots[f - 1].family, f);
    }
    EXPECT_EQ(table.findDisk("D7"), nullptr);
    EXPECT_EQ(enginetest::countTraces("configuration table full"), 1u);
    // A known family still finds its slot when the table is full.
    EXPECT_EQ(table.matchMpb(disk("D3"), familyImage(3, {"D3"}).data()), 2);
}

TEST_F(MpbTblTest, DiskRecordsStopAtTwentyFour) {
    // Five families of six disks each name thirty disks.
    for (ULONG f = 0; f < 5; ++f) {
        std::vector<std::string> serials;
        for (ULONG i = 0; i < 6; ++i) {
            serials.push_back("F" + std::to_string(f) + "M" + std::to_string(i));
        }
        table.matchMpb(disk(serials[0]), familyImage(f + 1, serials).data());
    }
    EXPECT_EQ(table.recordCount, static_cast<LONG>(kMpbTblRecords));
    EXPECT_NE(table.findDisk("F3M5"), nullptr);
    EXPECT_EQ(table.findDisk("F4M0"), nullptr);
    EXPECT_GE(enginetest::countTraces("disk record table full"), 1u);
    UCHAR record[MpbRecord::Size] = {};
    EXPECT_EQ(table.addDisk(record, -1), nullptr);
}

TEST_F(MpbTblTest, MergedStatusDropsSpareForAConfiguredOrFailedDisk) {
    Disk* first = disk("A");
    auto image = familyImage(9, {"A", "B"});
    // B is recorded as a spare first, then named a configured member.
    UCHAR spare[MpbRecord::Size] = {};
    std::memcpy(spare, "B", 1);
    RaidMpbTbl::setRecordStatus(spare, DiskFlag::Spare | DiskFlag::Detected);
    table.addDisk(spare, -1);
    table.matchMpb(first, image.data());
    const UCHAR* b = table.findDisk("B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(RaidMpbTbl::recordStatus(b) & DiskFlag::Spare, 0u);
    EXPECT_NE(RaidMpbTbl::recordStatus(b) & DiskFlag::Configured, 0u);
    EXPECT_EQ(RaidMpbTbl::recordSlot(b), -1);  // only the supplying disk's record takes the slot
    EXPECT_EQ(RaidMpbTbl::recordSlot(table.findDisk("A")), 0);
}

}  // namespace
