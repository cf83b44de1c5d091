// The reader's family table on its own: its two limits, and the images of
// one array that count each other's disks out (conflicting copies).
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

// `failed`: the serials the image lists with the failed bit.
std::vector<UCHAR> familyImage(ULONG family, const std::vector<std::string>& serials, ULONG generation = 0,
                               const std::vector<std::string>& failed = {}) {
    TestArray array;
    for (ULONG i = 0; i < serials.size(); ++i) {
        const bool isFailed = std::find(failed.begin(), failed.end(), serials[i]) != failed.end();
        array.disks.push_back(testDisk(serials[i].c_str(), 1u << 20, i, isFailed ? 0x3E : 0x3A));
    }
    array.devs.push_back(testDev("V", 1000, testMap(0, 1, 128, 1000)));
    std::vector<UCHAR> image = buildImage(array);
    mpbPut32(image.data(), MpbHdr::Family, family);
    mpbPut32(image.data(), MpbHdr::Generation, generation);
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
    // A present disk as the reader knows it before any image: its record.
    Disk* present(const std::string& serial) {
        Disk* d = disk(serial);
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

// Which images count which disks out: a failed entry, or a placeholder that
// stands for the disk (the serial's tail, a colon and digits).
TEST_F(MpbTblTest, AnImageCountsADiskOutByItsFailedEntryOrItsPlaceholder) {
    const auto image = familyImage(4, {"ALPHA-1", "BRAVO-2", "RIAL-CHARLIE-3:0", "DELTA-4"}, 1, {"BRAVO-2"});
    struct Case {
        const char* serial;
        bool countedOut;
    };
    const Case cases[] = {
        {"ALPHA-1", false},            // a healthy member
        {"BRAVO-2", true},             // listed failed
        {"SERIAL-CHARLIE-3", true},    // its placeholder, cut to 16 characters
        {"SERIAL-CHARLIE-4", false},   // another serial's tail
        {"DELTA-4", false},
        {"ECHO-5", false},             // not in the image
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RaidMpbTbl::countsOut(image.data(), c.serial), c.countedOut) << c.serial;
    }
    EXPECT_TRUE(RaidMpbTbl::placeholderStandsFor("RIAL-CHARLIE-3:0", "SERIAL-CHARLIE-3"));
    EXPECT_FALSE(RaidMpbTbl::placeholderStandsFor("RIAL-CHARLIE-3", "SERIAL-CHARLIE-3")) << "no placeholder";
    EXPECT_FALSE(RaidMpbTbl::placeholderStandsFor("RIAL-CHARLIE-3:0", "SERIAL-CHARLIE-")) << "another serial";
}

struct ConflictCase {
    const char* what;
    std::vector<std::string> order;       // the disks in the order they are read
    std::vector<std::string> apart;       // the disks kept apart
};

class MpbConflictTest : public MpbTblTest, public ::testing::WithParamInterface<ConflictCase> {};

// A1 and A2 carry one copy (it counts B out), B the other, newer one (it
// counts A1 and A2 out): whatever the order of the reads, B's image is used
// and both A1 and A2 are kept apart, each reported once.
TEST_P(MpbConflictTest, EveryCarrierOfTheCopyNotUsedIsKeptApartOnce) {
    const ConflictCase& c = GetParam();
    const auto older = familyImage(5, {"DISK-A1", "DISK-A2", "DISK-B:0"}, 6);
    const auto newer = familyImage(5, {"DISK-A1:0", "DISK-A2:0", "DISK-B"}, 8);
    std::map<std::string, Disk*> byName;
    for (const std::string& serial : {"DISK-A1", "DISK-A2", "DISK-B"}) byName[serial] = present(serial);
    std::vector<std::string> reported;
    for (const std::string& serial : c.order) {
        Disk* d = byName[serial];
        if ((d->flags & DiskFlag::ConfigIsUprev) != 0) continue;  // the reader reads no image of it
        EXPECT_EQ(table.matchMpb(d, (serial == "DISK-B" ? newer : older).data()), 0);
        for (LONG i = 0; i < table.conflictCount; ++i) {
            EXPECT_EQ(table.conflicts[i].used, byName["DISK-B"]);
            reported.push_back(table.conflicts[i].apart->serial);
        }
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, c.apart);
    EXPECT_EQ(table.slots[0].disk, byName["DISK-B"]);
    EXPECT_EQ(table.slots[0].generation, 8u);
    for (const auto& [serial, d] : byName) {
        const bool apart = std::find(c.apart.begin(), c.apart.end(), serial) != c.apart.end();
        EXPECT_EQ((d->flags & DiskFlag::ConfigIsUprev) != 0, apart) << serial;
        EXPECT_EQ(d->flags & DiskFlag::Failed, 0u) << serial << " is no failed member";
        if (apart) {
            EXPECT_EQ(RaidMpbTbl::recordSlot(table.findDisk(serial.c_str())), -1) << serial;
            EXPECT_EQ(RaidMpbTbl::recordStatus(table.findDisk(serial.c_str())) & DiskFlag::Configured, 0u) << serial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, MpbConflictTest,
    ::testing::Values(ConflictCase{"UsedCopyFirst", {"DISK-B", "DISK-A1", "DISK-A2"}, {"DISK-A1", "DISK-A2"}},
                      ConflictCase{"UsedCopyLast", {"DISK-A1", "DISK-A2", "DISK-B"}, {"DISK-A1", "DISK-A2"}},
                      ConflictCase{"UsedCopyBetween", {"DISK-A1", "DISK-B", "DISK-A2"}, {"DISK-A1", "DISK-A2"}}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.what); });

// A copy that is only behind - a member pulled while the other went on,
// which lists it failed - is no conflict: the newer image is used and the
// stale disk's record takes its failed mark, as before.
TEST_F(MpbTblTest, AStaleCopyIsNoConflict) {
    Disk* a = present("DISK-A");
    Disk* b = present("DISK-B");
    const auto behind = familyImage(6, {"DISK-A", "DISK-B"}, 3);
    const auto ahead = familyImage(6, {"DISK-A", "DISK-B"}, 5, {"DISK-B"});
    table.matchMpb(b, behind.data());
    table.matchMpb(a, ahead.data());
    EXPECT_EQ(table.conflictCount, 0);
    EXPECT_EQ(table.slots[0].disk, a);
    EXPECT_EQ(b->flags & DiskFlag::ConfigIsUprev, 0u);
    EXPECT_NE(RaidMpbTbl::recordStatus(table.findDisk("DISK-B")) & DiskFlag::Failed, 0u);
}

}  // namespace
