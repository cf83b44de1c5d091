// The store path with the engine's own configuration and volumes: arrays
// read from their members' metadata, host writes through a volume's path,
// and what reaches the members' images.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "metadata_read/ReadFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayErrorLog.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/BbmLogMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/metadata/MpbParser.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

namespace storetest {
namespace {

class StoreEngineTest : public readtest::ReadTest {
protected:
    // Posts the end-of-enumeration event by hand and lets the engine finish. Drives must have
    // arrived with their images before this, since the volumes looked up afterwards come from what
    // was read.
    void enumerate() {
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
    }
    ULONG generationOnDisk(ULONG disk) { return mpbGet32(readImage(disk).data(), MpbHdr::Generation); }
    ULONG familyOnDisk(ULONG disk) { return mpbGet32(readImage(disk).data(), MpbHdr::Family); }
    // Two members "S0" and "S1" carrying one RAID 0 volume "Stripe", found
    // by the enumeration; the volume, or null.
    RaidDev* enumeratedStripe() {
        startWithImage(makeArray(0, {"S0", "S1"}, {"Stripe"}), {"S0", "S1"});
        enumerate();
        return engine().findRaidDev("Stripe");
    }
};

// Striping keeps no parity or copy to resynchronise: whatever its
// clean/dirty byte says, an idle RAID 0 volume is never stored for it.
TEST_F(StoreEngineTest, AnIdleRaid0VolumeIsNotStoredForItsCleanDirtyState) {
    RaidDev* vol = enumeratedStripe();
    ASSERT_NE(vol, nullptr);
    ASSERT_NE(vol->volume, nullptr);
    const ULONG before = generationOnDisk(0);
    // Forced by hand on the worker, so a store for the clean/dirty state would have something to
    // write.
    harness().runOnWorker([&] { vol->volume->dirtyStatus = RaidVolDirty::Dirty; });
    harness().advanceSeconds(6);
    harness().settle();
    EXPECT_EQ(generationOnDisk(0), before);
    // Shows that the six seconds did carry the volume past the idle limit. Without it, an
    // unchanged generation could just mean that too little time had passed.
    EXPECT_GT(vol->idleTicks, kArrayIdleTicksBeforeClean);
    EXPECT_FALSE(aborted());
}

// Lineage here is the family number, which must stay the same, and the generation, which must go
// up by exactly one per store.
TEST_F(StoreEngineTest, AStoreOfAnArrayReadFromItsMembersKeepsItsLineageOnEveryMember) {
    start(4);
    const TestArray array = makeArray(0, {"S0", "S1", "S2", "S3"}, {"Parity", "Second"});
    const std::vector<UCHAR> bytes = image(array);
    // The images are written before the drives arrive, so the arrival finds them.
    for (ULONG i = 0; i < 4; ++i) {
        writeImage(i, bytes);
    }
    arriveAll({"S0", "S1", "S2", "S3"});
    enumerate();
    RaidDev* vol = engine().findRaidDev("Parity");
    ASSERT_NE(vol, nullptr);
    ASSERT_NE(vol->array, nullptr);
    ArrayMpbMgr* mgr = vol->array->mpbMgr;
    ASSERT_NE(mgr, nullptr);

    // Read from the disk just before the store, because bringing the array up might already have
    // changed the number.
    const ULONG before = generationOnDisk(0);
    harness().runOnWorker([&] { mgr->storeMpb(kMpbStoreConfigChange); });
    harness().settle();
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::vector<UCHAR> image = readImage(i);
        MpbLayout layout{};
        ASSERT_EQ(MpbParser::parse(image.data(), ULONG(image.size()), kMpbBound, &layout), MpbVerdict::Valid);
        EXPECT_EQ(layout.diskCount, 4u);
        EXPECT_EQ(layout.raidDevCount, 2u);
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Family), 0x1234u);
        EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Generation), before + 1);
        const UCHAR* entry = image.data() + layout.firstRaidDev;
        EXPECT_EQ(std::memcmp(entry, "Parity", 6), 0);
        // The first map sits behind the fixed parts of the device and volume records, hence the
        // sum of both sizes. Level 0 is right in spite of the volume's name, as makeArray was
        // given 0.
        EXPECT_EQ(mpbGet8(entry, MpbDev::Size + MpbVol::Size + MpbMap::Level), 0u);
        EXPECT_EQ(mpbGet8(entry, MpbDev::Size + MpbVol::Size + MpbMap::MemberCount), 4u);
    }
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::Written);
    EXPECT_FALSE(aborted());
}

TEST_F(StoreEngineTest, TheErrorLogOfAnArrayReadFromItsMembersIsOnEveryMemberAfterItsStore) {
    RaidDev* vol = enumeratedStripe();
    ASSERT_NE(vol, nullptr);
    ASSERT_NE(vol->array, nullptr);
    harness().runOnWorker([&] { vol->array->mpbMgr->storeMpb(kMpbStoreConfigChange); });
    harness().settle();
    // The log names a volume by its address packed in one number: path from bit 16, target from
    // bit 8, lun in the low byte. Path 0, target 2, lun 0 would give 0x000200.
    const ULONG owner = ULONG(vol->path) << 16 | ULONG(vol->target) << 8 | vol->lun;
    const ULONG64 lba = vol->array->getReservedAreaBase() + 256;
    // Ties the engine's own reserved area to the fixed distance of 417 sectors from the end, so a
    // moved area fails here and not as an unexplained mismatch in the log's bytes.
    EXPECT_EQ(lba, readtest::kDiskSectors - 417 + 256);
    for (ULONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::vector<UCHAR> log(kErrorLogSectors * 512);
        harness().disk(i).store().read(lba, kErrorLogSectors, log);
        EXPECT_EQ(mpbGet32(log.data(), ErrorLogImage::Version), 1u);
        EXPECT_EQ(mpbGet32(log.data(), ErrorLogImage::VolumeCount), 1u);
        EXPECT_EQ(mpbGet32(log.data(), ErrorLogImage::Records + ErrorLogImage::RecordOwner), owner);
        // The volume's marker entry from its instantiation.
        EXPECT_GE(mpbGet32(log.data(), ErrorLogImage::TotalEntries), 1u);
        // The first entry in the image must be the marker. The total above is checked as a
        // minimum, so further entries do not fail the test.
        EXPECT_EQ(mpbGet8(log.data(), ErrorLogImage::Entries + ErrorLogImage::EntryCode), kErrorLogMarkerCode);
    }
    EXPECT_FALSE(aborted());
}

// Gives one member two bad ranges and expects both members' images to list them, since the log
// describes the whole array.
TEST_F(StoreEngineTest, AStoreCarriesTheMembersKnownBadBlocks) {
    RaidDev* vol = enumeratedStripe();
    ASSERT_NE(vol, nullptr);
    CfgArray* cfgArray = vol->array;
    ASSERT_NE(cfgArray, nullptr);
    Disk* second = diskOf("S1");
    ASSERT_NE(second, nullptr);
    harness().runOnWorker([&] {
        bool store = false;
        auto* tree = reinterpret_cast<BbmTree*>(second->badBlocks);
        // The higher range goes in first, so the ascending order checked below must come from the
        // sorted tree or the writer and not from the order of adding.
        EXPECT_EQ(cfgArray->bbmLog.addInterval(tree, 5000, 5009, false, &store), BbmAddResult::Added);
        EXPECT_EQ(cfgArray->bbmLog.addInterval(tree, 700, 700, false, &store), BbmAddResult::Added);
        cfgArray->mpbMgr->storeMpb(kMpbStoreConfigChange);
    });
    harness().settle();
    for (ULONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::vector<UCHAR> image = readImage(i);
        MpbLayout layout{};
        ASSERT_EQ(MpbParser::parse(image.data(), ULONG(image.size()), kMpbBound, &layout), MpbVerdict::Valid);
        ASSERT_TRUE(layout.bbmLogPresent);
        // Entries are ranges, not sectors: ten sectors and one sector make two entries.
        ASSERT_EQ(layout.bbmLogEntries, 2u);
        EXPECT_NE(mpbGet32(image.data(), MpbHdr::Attributes) & MpbAttr::BbmLog, 0u);
        const UCHAR* log = image.data() + layout.bbmLogOffset;
        // Ascending within the member; the member is its disk-entry index.
        EXPECT_EQ(mpbGet8(log, 8 + 1), 1u);
        // As read here, entries are 8 bytes long and start at offset 8. Byte 0 is the sector count
        // less one, byte 1 the member, and the first sector starts at byte 2.
        EXPECT_EQ(mpbGet32(log, 8 + 2), 700u);
        EXPECT_EQ(mpbGet8(log, 8 + 0), 0u);
        EXPECT_EQ(mpbGet8(log, 16 + 1), 1u);
        EXPECT_EQ(mpbGet32(log, 16 + 2), 5000u);
        // 5000 to 5009 is ten sectors, stored as 9; the single sector 700 was stored as 0 above.
        EXPECT_EQ(mpbGet8(log, 16 + 0), 9u);
    }
}

}  // namespace
}  // namespace storetest
