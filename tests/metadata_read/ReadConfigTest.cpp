// The configuration read on the engine harness: which image a family takes,
// what becomes of disks without usable metadata, and the volumes built from
// the chosen images.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/RaidportDouble.h"
#include "metadata_read/ReadFixture.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/metadata/ReadCfgMgr.h"

namespace readtest {
namespace {

using enginetest::countTraces;

// This is the 0x3A of the configured entries below with bit 0x2 taken away, so a case that uses it
// differs from its neighbour in that one bit.
constexpr ULONG kUnconfigured = 0x38;  // usable, detected, claimed: no CONFIGURED_DISK

// The order matters: drive i arrives under the i-th serial, and `array.disks[i]` is the entry for
// it. Index 1 in an image therefore means SERB.
const std::vector<std::string> kPair = {"SERA", "SERB"};

// ---------------------------------------------------------------- volumes found

TEST_F(ReadTest, Raid0VolumeOfTwoDisksIsFoundAndExposed) {
    startWithImage(makeArray(0, kPair, {"Data"}), kPair);

    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Data");
    ASSERT_NE(volume, nullptr);
    // A RAID 0 volume adds up its members: two members of kPerMember sectors each give 2 *
    // kPerMember, and the three-disk test below gets 3 * kPerMember by the same rule.
    EXPECT_EQ(volume->capacity, 2 * kPerMember);
    ASSERT_EQ(liveTargets(), 1u);
    const auto& target = harness().raidTargets[0];
    EXPECT_EQ(target.raidDev, volume);
    EXPECT_FALSE(target.hidden);
    EXPECT_EQ(target.description.sectors, 2 * kPerMember);
    EXPECT_EQ(target.memberAddresses.size(), 6u);
    EXPECT_TRUE(harness().passthroughTargets.empty());
    // A member must be marked as configured and must not be handed to the host as a plain disk as
    // well, or its sectors would be reachable both there and through the volume.
    for (const auto& serial : kPair) {
        Disk* disk = diskOf(serial);
        ASSERT_NE(disk, nullptr);
        EXPECT_NE(disk->flags & DiskFlag::Configured, 0u) << serial;
        EXPECT_NE(disk->flags & DiskFlag::ConfigOnDisk, 0u) << serial;
        EXPECT_EQ(disk->flags & DiskFlag::Passthru, 0u) << serial;
    }
    EXPECT_FALSE(aborted());
    // A read still marked as running would make the next one count as an overlap, which
    // OverlappingReadIsRefused shows is refused with an abort.
    EXPECT_FALSE(engine().readCfgMgr->readInProgress());
}

TEST_F(ReadTest, TwoVolumesOnOneArrayOfThreeDisksShareTheArray) {
    const std::vector<std::string> serials = {"S1", "S2", "S3"};
    startWithImage(makeArray(0, serials, {"First", "Second"}), serials);

    ASSERT_TRUE(readConfig());
    RaidDev* first = engine().findRaidDev("First");
    RaidDev* second = engine().findRaidDev("Second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(liveTargets(), 2u);
    ASSERT_NE(first->array, nullptr);
    // Both volumes come from one image, so they must hang off the same CfgArray, which counts each
    // of the three disks once and both volumes.
    EXPECT_EQ(first->array, second->array);
    EXPECT_EQ(first->array->memberCount, 3u);
    EXPECT_EQ(first->array->raidDevCount, 2u);
    EXPECT_EQ(first->capacity, 3 * kPerMember);
    EXPECT_FALSE(aborted());
}

// The write-cache policy bits of a volume keep their meaning: a write-back
// volume is shown to the operating system like any other.
TEST_F(ReadTest, WriteCachePolicyBitsDoNotHideAVolume) {
    TestArray array = makeArray(0, kPair, {"WriteBack"});
    // Sets every bit of the write-cache mask at once, so a bit of it taken for the hidden mark
    // would show below as a hidden target.
    array.devs[0].status = CfgRaidDevFlag::WriteCacheMask;
    startWithImage(array, kPair);

    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("WriteBack");
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(liveTargets(), 1u);
    EXPECT_FALSE(harness().raidTargets[0].hidden);
    ASSERT_NE(volume->config, nullptr);
    EXPECT_FALSE(volume->config->hidden());
    // The whole mask must come through, not just some bit of it, hence the comparison with the
    // mask itself instead of a test for non-zero.
    EXPECT_EQ(volume->config->flags & CfgRaidDevFlag::WriteCacheMask, CfgRaidDevFlag::WriteCacheMask);
    EXPECT_NE(volume->path, 8u);  // not at the hidden volumes' path
}

TEST_F(ReadTest, DiskThatIsNotPoweredIsSkippedNotPassedThrough) {
    startWithImage(makeArray(0, kPair, {"Data"}), kPair);
    // The power goes only after the arrival, so the engine knows the disk by its serial but cannot
    // read its metadata. Nothing then tells it that the disk is free, so it must not reach the
    // host as a plain one.
    harness().disk(1).powered = false;

    ASSERT_TRUE(readConfig());
    Disk* off = diskOf("SERB");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->flags & DiskFlag::Passthru, 0u);
    EXPECT_TRUE(harness().passthroughTargets.empty());
    EXPECT_GE(countTraces("due to NOT_POWERED"), 1u);
    EXPECT_GE(countTraces("Do not read config because disk is in D3"), 1u);
    EXPECT_NE(engine().findRaidDev("Data"), nullptr);  // from the other member's image
    EXPECT_FALSE(aborted());
}

TEST_F(ReadTest, BadBlockLogIsLoadedIntoTheMembersDisks) {
    TestArray array = makeArray(0, kPair, {"Data"});
    // A range is the disk's index in the image, then its first and last LBA, both included. {1,
    // 1000, 1007} is eight sectors on SERB, and {0, 64, 64} on the next line is a single sector on
    // SERA.
    array.bbm.push_back(BbmLogRange{1, 1000, 1007});
    array.bbm.push_back(BbmLogRange{0, 64, 64});
    startWithImage(array, kPair);

    ASSERT_TRUE(readConfig());
    ASSERT_NE(engine().findRaidDev("Data"), nullptr);
    EXPECT_NE(diskOf("SERB")->badBlocks->findOverlap(1000, 1007), nullptr);
    // SERB must not have SERA's range: this catches a log that is loaded into every member instead
    // of being split by disk index.
    EXPECT_EQ(diskOf("SERB")->badBlocks->findOverlap(64, 64), nullptr);
    EXPECT_NE(diskOf("SERA")->badBlocks->findOverlap(64, 64), nullptr);
    EXPECT_EQ(countTraces("not loaded whole"), 0u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- the image a family takes

struct GenerationCase {
    const char* what;
    ULONG generation[2];
    ULONG ownFlags[2];  // each image's entry for the disk that carries it
    // The name of the volume that must exist after the read. The test builds each name from the
    // drive and its generation, so it tells which image was taken.
    const char* expected;
};

class GenerationTable : public ReadTest, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(GenerationTable, ChosenImage) {
    const GenerationCase& c = GetParam();
    start(2);
    for (ULONG d = 0; d < 2; ++d) {
        // Each image names its volume after its origin: drive 1 with generation 9 carries
        // "Disk1Gen9". Looking up the volume by name is then enough to see which image won.
        const std::string name = std::string(d == 0 ? "Disk0Gen" : "Disk1Gen") + std::to_string(c.generation[d]);
        TestArray array = makeArray(0, kPair, {name});
        // Only the entry for the drive that carries this image is changed; the entry for the other
        // drive stays as makeArray built it.
        array.disks[d].flags = c.ownFlags[d];
        // Both images have the family 0x5151, so they compete as copies of one array. With two
        // families they would be two arrays and no choice would be made.
        writeImage(d, image(array, ImageLineage{0x5151, c.generation[d]}));
    }
    arriveAll(kPair);

    ASSERT_TRUE(readConfig());
    EXPECT_NE(engine().findRaidDev(c.expected), nullptr) << c.what;
    // One target means that the losing image built nothing beside the winner.
    EXPECT_EQ(liveTargets(), 1u) << c.what;
    EXPECT_FALSE(aborted());
}

// The cases fix the order of the rules. An image whose own disk entry is configured beats one
// whose entry is not, whatever the generations: with {9, 7} and the first unconfigured, 7 wins.
// Between two configured images the higher generation wins, and a tie keeps the one read first.
INSTANTIATE_TEST_SUITE_P(
    ReadConfig, GenerationTable,
    ::testing::Values(
        GenerationCase{"7 read first, 9 second", {7, 9}, {0x3A, 0x3A}, "Disk1Gen9"},
        GenerationCase{"9 read first, 7 second", {9, 7}, {0x3A, 0x3A}, "Disk0Gen9"},
        GenerationCase{"equal generations: the first read", {8, 8}, {0x3A, 0x3A}, "Disk0Gen8"},
        GenerationCase{"unconfigured newer read first loses", {9, 7}, {kUnconfigured, 0x3A}, "Disk1Gen7"},
        GenerationCase{"unconfigured newer read second loses", {7, 9}, {0x3A, kUnconfigured}, "Disk0Gen7"}),
    [](const ::testing::TestParamInfo<GenerationCase>& info) { return "Case" + std::to_string(info.index); });

// ---------------------------------------------------------------- disks without usable metadata

TEST_F(ReadTest, DiskWithoutMetadataBecomesPassThrough) {
    start(1);
    // No image was written to this drive, so the reader finds no metadata on it at all.
    Disk* disk = arrive(0, "BLANK");
    ASSERT_NE(disk, nullptr);

    ASSERT_TRUE(readConfig());
    ASSERT_EQ(harness().passthroughTargets.size(), 1u);
    EXPECT_EQ(harness().passthroughTargets[0], harness().disk(0).handle());
    EXPECT_NE(disk->flags & DiskFlag::Passthru, 0u);
    // The disk has been dealt with, so it is no longer new, and it must carry no sign of belonging
    // to a configuration.
    EXPECT_EQ(disk->flags & (DiskFlag::New | DiskFlag::ConfigOnDisk | DiskFlag::Configured), 0u);
    EXPECT_TRUE(harness().raidTargets.empty());
    EXPECT_FALSE(aborted());
}

TEST_F(ReadTest, UpRevDiskIsKeptOutOfArraysAndNotPassedThrough) {
    start(1);
    auto img = image(makeArray(0, {"NEWER"}, {"Future"}));
    // Seven bytes are the six characters and the terminating zero, so nothing of the former
    // version text is left behind the new one.
    std::memcpy(img.data() + MpbHdr::Version, "1.9.99", 7);
    // Without a fresh checksum the image would be dropped as corrupted before its version could
    // matter, and the disk would not be marked up-rev.
    Mpb::updateChecksum(img.data());
    writeImage(0, img);
    Disk* disk = arrive(0, "NEWER");
    disk->flags |= DiskFlag::Spare;  // a persistent bit the up-rev disk must lose

    ASSERT_TRUE(readConfig());
    EXPECT_NE(disk->flags & DiskFlag::ConfigIsUprev, 0u);
    EXPECT_NE(disk->flags & DiskFlag::ConfigOnDisk, 0u);
    EXPECT_EQ(disk->flags & DiskFlag::KeptInMetadata, 0u);
    // The disk does hold metadata, even if this reader cannot use it, so it must not go to the
    // host as an empty disk would.
    EXPECT_TRUE(harness().passthroughTargets.empty());
    EXPECT_EQ(engine().findRaidDev("Future"), nullptr);
    EXPECT_GE(countTraces("is up-rev"), 1u);
}

TEST_F(ReadTest, ChecksumIsTestedOnlyWhenAttributeBit31IsSet) {
    for (const bool bit31 : {true, false}) {
        SCOPED_TRACE(bit31 ? "bit 31 set" : "bit 31 clear");
        // The fixture has already been set up once when the body starts, so each pass first tears
        // that down and builds a fresh one. The last pass leaves its fixture standing for the
        // normal teardown.
        TearDown();
        SetUp();
        start(1);
        auto img = image(makeArray(0, {"ONLY"}, {"Solo"}));
        if (!bit31) {
            mpbPut32(img.data(), MpbHdr::Attributes, mpbGet32(img.data(), MpbHdr::Attributes) & ~MpbAttr::Always);
            // The header has just changed, so the checksum is taken again. The name byte altered
            // below is then the one mismatch in both passes, and bit 31 is the one difference
            // between them.
            Mpb::updateChecksum(img.data());
        }
        // A changed byte of the volume name after the checksum was taken.
        img[Mpb::firstRaidDevOffset(img.data()) + MpbDev::Name] = 'Z';
        // The stored name now reads "Zolo" instead of "Solo", so finding a volume "Zolo" proves
        // that the altered image was accepted.
        writeImage(0, img);
        Disk* disk = arrive(0, "ONLY");

        ASSERT_TRUE(readConfig());
        if (bit31) {
            EXPECT_EQ(engine().findRaidDev("Zolo"), nullptr);
            EXPECT_TRUE(harness().raidTargets.empty());
            EXPECT_GE(countTraces("ignoring corrupted MPB"), 1u);
            // An image dropped for its checksum does not count as a configuration on the disk.
            EXPECT_EQ(disk->flags & DiskFlag::ConfigOnDisk, 0u);
        } else {
            EXPECT_NE(engine().findRaidDev("Zolo"), nullptr);
            EXPECT_EQ(liveTargets(), 1u);
        }
        EXPECT_FALSE(aborted());
    }
}

// Every count, level, strip and index is checked before use: an image with a
// valid checksum but an impossible structure builds nothing.
struct Tamper {
    const char* what;
    // Selects the base of `fieldOffset`: ~0 counts it from the start of the image, and the 0 used
    // by the other cases counts it from the first map.
    ULONG mapOffset;  // from the first map of the first entry; ~0: header
    ULONG fieldOffset;
    // One byte only. In a wider field the remaining bytes keep what makeArray put there, which the
    // "strip 640" case relies on.
    UCHAR value;
};

class StructureTable : public ReadTest, public ::testing::WithParamInterface<Tamper> {};

TEST_P(StructureTable, ImpossibleStructureIsIgnored) {
    const Tamper& t = GetParam();
    start(2);
    auto img = image(makeArray(0, kPair, {"Shape"}));
    // The first map follows the fixed part of the volume's entry and the volume header, so both
    // sizes are added to the entry's offset.
    const ULONG map = Mpb::firstRaidDevOffset(img.data()) + MpbDev::Size + MpbVol::Size;
    const ULONG at = t.mapOffset == ~0u ? t.fieldOffset : map + t.fieldOffset;
    img[at] = t.value;
    // The checksum is made right again so that the structure checks, and not the checksum test,
    // have to turn the image down.
    Mpb::updateChecksum(img.data());
    writeImage(0, img);
    // Both drives get the tampered image; an intact copy on the second one could otherwise still
    // build the volume.
    writeImage(1, img);
    arriveAll(kPair);

    ASSERT_TRUE(readConfig());
    EXPECT_EQ(engine().findRaidDev("Shape"), nullptr) << t.what;
    EXPECT_TRUE(harness().raidTargets.empty()) << t.what;
    EXPECT_FALSE(aborted()) << t.what;
}

// Multi-byte fields are little-endian. For "strip 640" the high byte becomes 2 and the low byte
// stays 0x80, giving 0x280 = 640, which is no power of two, and neither is 12. The member index
// case writes to the second four-byte member word behind the map and makes it point at disk 9 of a
// table of two.
INSTANTIATE_TEST_SUITE_P(
    ReadConfig, StructureTable,
    ::testing::Values(Tamper{"7 members", 0, MpbMap::MemberCount, 7}, Tamper{"level 2", 0, MpbMap::Level, 2},
                      Tamper{"strip 12", 0, MpbMap::StripSectors, 12}, Tamper{"strip 640", 0, MpbMap::StripSectors + 1, 2},
                      Tamper{"no domains", 0, MpbMap::Domains, 0},
                      Tamper{"member index past the disk table", 0, MpbMap::Size + 4, 9},
                      Tamper{"more raid devices than the image holds", ~0u, MpbHdr::RaidDevCount, 5},
                      Tamper{"more disks than the image holds", ~0u, MpbHdr::DiskCount, 90}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return "Case" + std::to_string(info.index); });

// ---------------------------------------------------------------- missing members

TEST_F(ReadTest, AllMembersMissingCreatesNoVolume) {
    start(1);
    // The present disk is the array's spare; both members are gone.
    TestArray array = makeArray(0, {"GONE1", "GONE2"}, {"Lost"});
    // The spare becomes entry 2 of the disk table, while the volume's map still refers to entries
    // 0 and 1. Its image is thus readable and describes "Lost", but the disk itself holds no part
    // of that volume.
    array.disks.push_back(testDisk("SPARE", kDiskSectors, 0x300, 0x1 | 0x18));
    writeImage(0, image(array));
    arrive(0, "SPARE");

    ASSERT_TRUE(readConfig());
    EXPECT_EQ(engine().findRaidDev("Lost"), nullptr);
    EXPECT_TRUE(harness().raidTargets.empty());
    EXPECT_GE(countTraces("all members missing!"), 1u);
    EXPECT_FALSE(aborted());
}

TEST_F(ReadTest, MissingMemberGetsAPlaceholderWithTheRecordedCapacity) {
    start(1);
    TestArray array = makeArray(0, kPair, {"Half"});
    // A capacity that no drive of the harness reports, so the placeholder can have taken it only
    // from this image.
    array.disks[1].capacity = 123456789;
    writeImage(0, image(array));
    arrive(0, "SERA");

    ASSERT_TRUE(readConfig());
    // The placeholder is named after the missing serial with a colon and a number, so a lookup by
    // the plain serial does not return it.
    Disk* placeholder = diskOf("SERB:0");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->capacity, 123456789u);
    EXPECT_FALSE(placeholder->detected());
    // Exactly one line: the missing member must get a single placeholder.
    EXPECT_EQ(countTraces("Creating 'SERB:0' for missing disk 'SERB'"), 1u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- reading again

TEST_F(ReadTest, SecondReadOfUnchangedDisksUpdatesTheVolumesItHas) {
    startWithImage(makeArray(0, kPair, {"Data"}), kPair);
    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Data");
    ASSERT_NE(volume, nullptr);
    CfgArray* array = volume->array;

    ASSERT_TRUE(readConfig(kReadCfgUpdate));
    // The same object must survive, not an equal one built anew, since targets and arrays refer to
    // a volume by its address.
    EXPECT_EQ(engine().findRaidDev("Data"), volume);
    // "Data:1" is the name a second copy of the volume would get from the rule for duplicate
    // names, so its absence shows that the volume was recognised.
    EXPECT_EQ(engine().findRaidDev("Data:1"), nullptr);
    EXPECT_EQ(volume->array, array);
    // The counts must not grow: adding the same members and volume again would give 4 and 2.
    EXPECT_EQ(array->memberCount, 2u);
    EXPECT_EQ(array->raidDevCount, 1u);
    EXPECT_EQ(harness().raidTargets.size(), 1u);
    EXPECT_GE(countTraces("update existing volume"), 1u);
    EXPECT_FALSE(aborted());
}

TEST_F(ReadTest, PassThroughDiskWithArrayMetadataIsClaimed) {
    start(1);
    Disk* disk = arrive(0, "LATE");
    ASSERT_TRUE(readConfig());
    // The starting point of the test: the host already has this disk as a plain one.
    ASSERT_NE(disk->flags & DiskFlag::Passthru, 0u);

    // The disk now carries an array's metadata (written from elsewhere).
    writeImage(0, image(makeArray(0, {"LATE"}, {"Claimed"})));
    ASSERT_TRUE(readConfig(kReadCfgUpdate));
    // The plain disk has to be withdrawn from the host, identified by the handle of the drive,
    // because its sectors now belong to a volume.
    ASSERT_EQ(harness().removals.size(), 1u);
    EXPECT_EQ(harness().removals[0].kind, 1u);
    EXPECT_EQ(harness().removals[0].object, harness().disk(0).handle());
    EXPECT_EQ(disk->flags & DiskFlag::Passthru, 0u);
    EXPECT_NE(disk->flags & DiskFlag::Claimed, 0u);
    EXPECT_NE(engine().findRaidDev("Claimed"), nullptr);
    EXPECT_EQ(liveTargets(), 1u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- fast enumeration

// With fast enumeration an HDD's metadata comes from the copy the cache
// keeps at the start of its volume on the SSD; the HDDs are not read.
TEST_F(ReadTest, FastEnumerationReadsTheDisksMetadataFromTheSsdCopy) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast enumeration" : "normal enumeration");
        TearDown();
        SetUp();
        start(3);
        constexpr ULONG64 kCacheStart = 0x4000;
        TestArray ssdArray = makeArray(0, {"SSD"}, {"Cache"});
        ssdArray.devs[0].status = MpbDev::StatusNvCacheVolume;
        // The cache volume's start on the SSD comes from this field, so it must match the place
        // where the copy is written below.
        ssdArray.devs[0].vol.maps[0].firstLba = kCacheStart;
        writeImage(0, image(ssdArray, ImageLineage{0x55D, 1}));
        // The copy of the HDD array's metadata inside the cache volume.
        const auto copy = image(makeArray(0, {"HDD1", "HDD2"}, {"Data"}), ImageLineage{0x4DD, 4});
        const std::vector<UCHAR> out = arrangedImage(copy);
        const ULONG sectors = static_cast<ULONG>(out.size() / kSectorSize);
        // The copy is laid out to end right before sector 16 of the cache volume. An image of 2
        // sectors, for example, goes to kCacheStart + 14 and + 15. Drives 1 and 2 get no image of
        // their own, so "Data" can come from nowhere but this copy.
        ASSERT_EQ(harness().disk(0).store().write(kCacheStart + 16 - sectors, sectors, out).status,
                  hbxhw::media::Status::Ok);

        Disk* ssd = arrive(0, "SSD");
        // Marks drive 0 as an SSD. This has to be in place before the read starts, because the
        // reader treats SSDs differently.
        ssd->identityWords16[0] = kSsdMediaKind;
        arrive(1, "HDD1");
        arrive(2, "HDD2");
        engine().initParms.featureFlagF = fast ? 1 : 0;
        // Remembers where the I/O log stands, so that requests made during the arrivals are not
        // counted as reads of this pass.
        const size_t hddReadsBefore = harness().diskIos().size();

        ASSERT_TRUE(readConfig());
        size_t hddReads = 0;
        for (size_t i = hddReadsBefore; i < harness().diskIos().size(); ++i) {
            // Counts reads on the drives other than the SSD, and of those just the ones tagged as
            // metadata reads.
            const auto& io = harness().diskIos()[i];
            hddReads += io.disk != 0 && io.command == QobIoCmd::Read && io.originTag == kMpbReadOrigin ? 1 : 0;
        }
        if (fast) {
            EXPECT_NE(engine().findRaidDev("Data"), nullptr);
            EXPECT_EQ(liveTargets(), 1u);
            EXPECT_EQ(hddReads, 0u);
            EXPECT_EQ(engine().initParms.featureFlagF, 0u);  // cleared once the read ends
        } else {
            EXPECT_EQ(engine().findRaidDev("Data"), nullptr);
            // Read directly, the two HDDs turn out blank and become plain disks.
            EXPECT_EQ(harness().passthroughTargets.size(), 2u);
        }
        // The cache array itself needs caching support, which this engine lacks.
        EXPECT_GE(countTraces("Ignoring MPB on SSD -  HBX Caching is not supported"), 1u);
        // The SSD is set apart like an up-rev disk, which also keeps it from being passed through.
        EXPECT_NE(ssd->flags & DiskFlag::ConfigIsUprev, 0u);
        EXPECT_FALSE(aborted());
    }
}

// The cache volume's start comes from the SSD's image: a start so close to
// the top of the LBA range that the copy's anchor wraps past zero must not
// slip through the range check and be read.
TEST_F(ReadTest, FastEnumerationNeverReadsPastTheSsdForACacheStartNearTheTop) {
    // The three starts surround the wrap. Adding kFastEnumAnchorLba to the first gives ~0, the
    // highest LBA; to the second it gives 0; to the third it gives kFastEnumAnchorLba - 1. The
    // last two look like small, valid addresses if only the sum is checked.
    for (const ULONG64 cacheStart : {~0ull - kFastEnumAnchorLba, ~0ull - kFastEnumAnchorLba + 1, ~0ull}) {
        SCOPED_TRACE(cacheStart);
        TearDown();
        SetUp();
        start(3);
        TestArray ssdArray = makeArray(0, {"SSD"}, {"Cache"});
        ssdArray.devs[0].status = MpbDev::StatusNvCacheVolume;
        ssdArray.devs[0].vol.maps[0].firstLba = cacheStart;
        writeImage(0, image(ssdArray, ImageLineage{0x55D, 1}));
        writeImage(1, image(makeArray(0, {"HDD1", "HDD2"}, {"Data"}), ImageLineage{0x4DD, 4}));
        writeImage(2, image(makeArray(0, {"HDD1", "HDD2"}, {"Data"}), ImageLineage{0x4DD, 4}));
        Disk* ssd = arrive(0, "SSD");
        ssd->identityWords16[0] = kSsdMediaKind;
        arrive(1, "HDD1");
        arrive(2, "HDD2");
        engine().initParms.featureFlagF = 1;

        ASSERT_TRUE(readConfig());
        // Every logged command on the SSD is checked, whatever its purpose, against the size of
        // the drive.
        for (const auto& io : harness().diskIos()) {
            if (io.disk == 0) {
                EXPECT_LT(io.lba, kDiskSectors) << "read at " << io.lba;
            }
        }
    }
}

// A read that starts while the array's store still writes a member must not
// take that member's metadata request over: the store's completion would be
// lost and every later store owed for ever.
TEST_F(ReadTest, AReadDuringAStoreWriteLeavesTheStoreItsCompletion) {
    startWithImage(makeArray(0, kPair, {"Data"}), kPair);
    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Data");
    ASSERT_NE(volume, nullptr);
    CfgArray* array = volume->array;
    bool holding = true;
    // Holds back the metadata writes of the store on drive 0 and lets all other I/O through,
    // including the metadata reads of the second read.
    harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (holding && r.command == QobIoCmd::Write && r.originTag == kMpbWriteOrigin) {
            d.action = enginetest::DiskIoAction::Hold;
        }
        return d;
    };
    harness().runOnWorker([&] { array->mpbMgr->storeMpb(kMpbStoreConfigChange); });
    ASSERT_TRUE(array->mpbMgr->storeActive());
    // The store must really be stuck on its write here; otherwise the read below would not overlap
    // it and the test would prove nothing.
    ASSERT_EQ(harness().held().size(), 1u);

    ASSERT_TRUE(readConfig(kReadCfgUpdate));
    // Cleared before the release, so that any further writes the store issues are not held in
    // turn, which would keep it from ending.
    holding = false;
    for (QobIoReq* r : harness().held()) {
        harness().completeHeld(r, QobIoStatus{0, 0});
    }
    harness().settle();
    EXPECT_FALSE(array->mpbMgr->storeActive());
    // Not active and not owed together mean that the completion reached the store and no later
    // store is left waiting.
    EXPECT_FALSE(array->mpbMgr->storeIsOwed());
    EXPECT_EQ(engine().findRaidDev("Data"), volume);
    // SERA's metadata could not be read as usual while its request was in use; that must not turn
    // the member into a plain disk.
    EXPECT_EQ(diskOf("SERA")->flags & DiskFlag::Passthru, 0u);
    EXPECT_TRUE(harness().passthroughTargets.empty());
    EXPECT_FALSE(aborted());
}

TEST_F(ReadTest, VolumeWithAMemberOfAnotherConfigurationIsRefused) {
    start(2);
    writeImage(0, image(makeArray(0, kPair, {"Pair"}), ImageLineage{0xF1, 2}));
    // SERB is listed as a member in the image of family 0xF1 but itself carries family 0xF2. Its
    // own image decides where it belongs, so "Single" is built and "Pair" is refused.
    writeImage(1, image(makeArray(0, {"SERB"}, {"Single"}), ImageLineage{0xF2, 2}));
    arriveAll(kPair);

    ASSERT_TRUE(readConfig());
    EXPECT_EQ(engine().findRaidDev("Pair"), nullptr);
    EXPECT_NE(engine().findRaidDev("Single"), nullptr);
    EXPECT_GE(countTraces("Raid device Pair NOT created, members not from same config!"), 1u);
    EXPECT_EQ(liveTargets(), 1u);
    EXPECT_FALSE(aborted());
}

TEST_F(ReadTest, VolumeWithALockedMemberIsNotCreated) {
    start(2);
    const auto img = image(makeArray(0, kPair, {"Locked"}));
    writeImage(0, img);
    writeImage(1, img);
    arriveAll(kPair);
    Disk* locked = diskOf("SERB");
    locked->flags |= DiskFlag::Locked;
    // The usable state is derived from the flags, so it is worked out again after the flags were
    // changed by hand.
    locked->updateUsable();

    ASSERT_TRUE(readConfig());
    EXPECT_EQ(engine().findRaidDev("Locked"), nullptr);
    EXPECT_GE(countTraces("Raid device Locked NOT created, one or more member disks are locked!"), 1u);
    EXPECT_TRUE(harness().raidTargets.empty());
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- names

TEST_F(ReadTest, DuplicateVolumeNameIsMadeUniqueFromItsLastSixteenCharacters) {
    start(2);
    // Two families with the same volume name: two separate arrays, not two copies of one, so both
    // volumes must be built and one has to be renamed.
    writeImage(0, image(makeArray(0, {"ONE"}, {"ABCDEFGHIJKLMNOP"}), ImageLineage{0x111, 3}));
    writeImage(1, image(makeArray(0, {"TWO"}, {"ABCDEFGHIJKLMNOP"}), ImageLineage{0x222, 3}));
    arriveAll({"ONE", "TWO"});

    ASSERT_TRUE(readConfig());
    RaidDev* first = engine().findRaidDev("ABCDEFGHIJKLMNOP");
    // A name holds 16 characters and ":1" needs two of them. The first two letters, "AB", are
    // dropped, and the last 14 with the suffix fill the 16 again.
    RaidDev* renamed = engine().findRaidDev("CDEFGHIJKLMNOP:1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(renamed, nullptr);
    EXPECT_NE(first, renamed);
    EXPECT_EQ(renamed->size, kPerMember);
    EXPECT_EQ(liveTargets(), 2u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- the shared buffer

// Disk A's configuration is read whole after disk B's anchor filled the
// buffer. A going into standby in between must not make the reader take B's
// image for A's.
TEST_F(ReadTest, DiskInStandbyNeverUsesAnotherDisksImage) {
    start(2);
    writeImage(0, image(makeArray(0, {"DISKA"}, {"VolA"}), ImageLineage{0xA, 1}));
    writeImage(1, image(makeArray(0, {"DISKB"}, {"VolB"}), ImageLineage{0xB, 1}));
    Disk* a = arrive(0, "DISKA");
    arrive(1, "DISKB");
    ASSERT_NE(a, nullptr);
    // The hook runs on the first request to drive 1, which puts A into standby at the very moment
    // when B's data is about to fill the shared buffer.
    harness().disk(1).hook = [a](enginetest::HarnessDisk&, QobIoReq&) {
        a->inStandby = 1;
        return enginetest::DiskIoDecision{};
    };

    ASSERT_TRUE(readConfig());
    EXPECT_NE(engine().findRaidDev("VolA"), nullptr);
    EXPECT_NE(engine().findRaidDev("VolB"), nullptr);
    // If B's image were taken for A's, "VolB" would be built a second time under this name, and
    // "VolA" would be missing.
    EXPECT_EQ(engine().findRaidDev("VolB:1"), nullptr);
    EXPECT_EQ(liveTargets(), 2u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- limits

TEST_F(ReadTest, SevenFamiliesNeitherOverflowTheTableNorStopTheRead) {
    // One more than the six slots of the family table.
    constexpr ULONG kDisks = 7;
    start(kDisks);
    for (ULONG i = 0; i < kDisks; ++i) {
        const std::string serial = "FAM" + std::to_string(i);
        writeImage(i, image(makeArray(0, {serial}, {"V" + std::to_string(i)}), ImageLineage{0x700 + i, 1}));
        ASSERT_NE(arrive(i, serial), nullptr);
    }

    ASSERT_TRUE(readConfig());
    // Six families find a slot and the seventh does not, hence one line. The read then goes on
    // with the six.
    EXPECT_EQ(countTraces("configuration table full"), 1u);
    // Four volumes is what the engine holds.
    EXPECT_EQ(liveTargets(), kMaxRaidDevSlots);
    EXPECT_FALSE(aborted());
}

TEST_F(ReadTest, OverlappingReadIsRefused) {
    start(1);
    arrive(0, "BLANK");
    ULONG calls = 0;
    auto count = [](void* c, ULONG_PTR) { ++*static_cast<ULONG*>(c); };
    // Both calls are made in one piece of work on the worker, so the first read is still running
    // when the second is asked for.
    harness().runOnWorker([&] {
        engine().readCfgMgr->readConfig(QobEvent{count, &calls, 0}, 0);
        engine().readCfgMgr->readConfig(QobEvent{count, &calls, 0}, 0);
    });
    harness().settle();
    // One callback for two calls: the first read reports its end, and the refused one calls nobody
    // back.
    EXPECT_EQ(calls, 1u);
    EXPECT_TRUE(aborted());
    EXPECT_GE(countTraces("readConfig calls overlap!"), 1u);
    // The abort was expected here, so it is cleared before the fixture is taken down.
    clearAbort();
}

// ---------------------------------------------------------------- carried volume fields

// The LBA offset, the throttle level and the cache flag bit of a volume come
// from its image into the model and the running volume, and go back to the
// members unchanged with the store that ends the read.
TEST_F(ReadTest, VolumeFieldsOfTheImageReachTheVolumeAndAreStoredBack) {
    start(2);
    TestArray array = makeArray(0, kPair, {"Carry"});
    array.devs[0].lbaOffset = 64;
    array.devs[0].ioThrottle = 2;
    array.devs[0].flagByte = 1;
    const auto img = image(array);
    writeImage(0, img);
    writeImage(1, img);
    arriveAll(kPair);

    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Carry");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->config, nullptr);
    EXPECT_EQ(volume->config->lbaOffset, 64u);
    EXPECT_EQ(volume->config->ioThrottleLevel, 2u);
    EXPECT_EQ(volume->config->cacheFlagByte, 1u);
    EXPECT_EQ(volume->throttleLevel, 2);
    // The offset is cut from what the host can address: 2 * kPerMember sectors less the 64 at the
    // front.
    EXPECT_EQ(volume->capacity, 2 * kPerMember - 64);
    ASSERT_NE(volume->volume, nullptr);
    EXPECT_EQ(volume->volume->lbaOffset, 64u);
    ASSERT_NE(volume->volume->lowMap, nullptr);
    EXPECT_EQ(volume->volume->lowMap->lbaOffset, 64u);

    for (ULONG d = 0; d < 2; ++d) {
        const auto stored = readImage(d);
        // The first volume's entry begins behind the header and the two disk entries.
        const ULONG entry = MpbHdr::Size + 2 * MpbDisk::Size;
        ASSERT_GT(stored.size(), entry + MpbDev::Size) << d;
        // A higher generation proves that the store rewrote the image. Without this check the
        // comparisons below could pass on the bytes the test itself wrote.
        EXPECT_GT(mpbGet32(stored.data(), MpbHdr::Generation), mpbGet32(img.data(), MpbHdr::Generation)) << d;
        EXPECT_EQ(mpbGet32(stored.data() + entry, MpbDev::LbaOffset), 64u) << d;
        EXPECT_EQ(stored[entry + MpbDev::IoThrottle], 2u) << d;
        EXPECT_EQ(stored[entry + MpbDev::FlagByte] & 1u, 1u) << d;
    }
    EXPECT_FALSE(aborted());
}

// The offset comes from a disk: one past the volume's size leaves nothing a
// host may address, never a capacity that wrapped around.
TEST_F(ReadTest, LbaOffsetBeyondTheSizeLeavesNoCapacity) {
    TestArray array = makeArray(0, kPair, {"Offset"});
    // One sector more than the volume has. A plain unsigned subtraction would give -1, that is,
    // the largest 64-bit number, instead of 0.
    array.devs[0].lbaOffset = static_cast<ULONG>(2 * kPerMember + 1);
    startWithImage(array, kPair);

    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Offset");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->capacity, 0u);
    EXPECT_FALSE(aborted());
}

// The map's flag byte and a member's rebuild flag have no use in the
// engine yet; a store must not lose them.
TEST_F(ReadTest, MapFlagByteAndMemberRebuildFlagAreStoredBack) {
    start(2);
    TestArray array = makeArray(0, kPair, {"Flags"});
    array.devs[0].vol.maps[0].flagByte = 1;
    // The top byte of a member word holds the rebuild flag and the low 16 bits hold the disk
    // index. Setting bit 24 marks member 1 and leaves its index at 1.
    array.devs[0].vol.maps[0].members[1] |= 1u << 24;
    const auto img = image(array);
    writeImage(0, img);
    writeImage(1, img);
    arriveAll(kPair);

    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Flags");
    ASSERT_NE(volume, nullptr);
    const CfgRaidMap& map = volume->config->volume.maps[0];
    EXPECT_EQ(map.memberRebuild[0], 0u);
    EXPECT_NE(map.memberRebuild[1], 0u);

    const auto stored = readImage(0);
    const ULONG mapAt = MpbHdr::Size + 2 * MpbDisk::Size + MpbDev::Size + MpbVol::Size;
    // The map is followed by one four-byte word for each of the two members, so 8 more bytes must
    // be there before they are read.
    ASSERT_GT(stored.size(), mapAt + MpbMap::Size + 8);
    EXPECT_GT(mpbGet32(stored.data(), MpbHdr::Generation), mpbGet32(img.data(), MpbHdr::Generation));
    EXPECT_EQ(stored[mapAt + MpbMap::FlagByte], 1u);
    EXPECT_EQ(mpbGet32(stored.data() + mapAt + MpbMap::Size, 0) >> 24, 0u);
    EXPECT_NE(mpbGet32(stored.data() + mapAt + MpbMap::Size, 4) >> 24, 0u);
    // The index must survive beside the flag when the word is put together again.
    EXPECT_EQ(mpbGet32(stored.data() + mapAt + MpbMap::Size, 4) & 0xFFFF, 1u);
}

// A member's place in the image is remembered from the read: storing the
// same members again raises no index event; a member whose place changed does.
TEST_F(ReadTest, DiskIndexChangeRaisesItsUserEventOnce) {
    startWithImage(makeArray(0, kPair, {"Data"}), kPair);
    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Data");
    ASSERT_NE(volume, nullptr);
    CfgArray* array = volume->array;
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->memberCount, 2u);
    EXPECT_EQ(array->members[0]->index, 0);
    EXPECT_EQ(array->members[1]->index, 1);
    const size_t before = countTraces("mask 0x400");
    EXPECT_EQ(before, 0u);

    // Pretends that the member was last seen at place 5. The next store finds it at place 1,
    // reports the change once and remembers the new place.
    array->members[1]->index = 5;
    harness().runOnWorker([&] { array->mpbMgr->storeMpb(1); });
    harness().settle();
    EXPECT_EQ(array->members[1]->index, 1);
    EXPECT_EQ(countTraces("mask 0x400"), 1u);
    harness().runOnWorker([&] { array->mpbMgr->storeMpb(1); });
    harness().settle();
    // The count is still 1, since the store before this one already brought the index up to date.
    EXPECT_EQ(countTraces("mask 0x400"), 1u);
    EXPECT_FALSE(aborted());
}

// After a migration the volumes get their computed request limits back, and
// only when a migration start throttled them.
TEST_F(ReadTest, QueueDepthIsRestoredOnlyAfterAThrottledMigration) {
    startWithImage(makeArray(0, kPair, {"Data"}), kPair);
    ASSERT_TRUE(readConfig());
    RaidDev* volume = engine().findRaidDev("Data");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    CfgArray* array = volume->array;
    RaidVol* vol = volume->volume;
    const LONG saved = vol->savedMaxActiveReqs;
    // The limit must be above 3, the value set below; otherwise a restored limit could not be told
    // from one left alone.
    ASSERT_GT(saved, 3);

    harness().runOnWorker([&] {
        vol->maxActiveReqs = 3;
        array->restoreRaidDevQueueDepth();
    });
    EXPECT_EQ(vol->maxActiveReqs, 3) << "not throttled: left alone";

    harness().runOnWorker([&] {
        array->throttled = 1;
        array->restoreRaidDevQueueDepth();
    });
    EXPECT_EQ(vol->maxActiveReqs, saved);
    // The mark is taken back with the restore, so a later call does not overwrite limits that were
    // set since.
    EXPECT_EQ(array->throttled, 0u);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace readtest

// The reader holds an image's volumes against the drives that are here, not
// the capacities the image records: an image that claims larger disks than
// the drives carrying it builds no volume that would reach past them.
namespace readtest {
namespace {

struct FitCase {
    const char* name;
    // The size the image claims for each disk, which may be larger than the drive that carries it.
    ULONG64 recordedSectors;
    // Where the volume's data begins on each member; it runs for kPerMember sectors from there.
    ULONG64 firstLba;
    bool built;
};

class DriveFitTest : public ReadTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(DriveFitTest, VolumesAreHeldAgainstTheCapacityOfTheDrivesPresent) {
    const FitCase& c = GetParam();
    TestArray array = makeArray(0, kPair, {"Data"});
    for (auto& d : array.disks) d.capacity = c.recordedSectors;
    array.devs[0].vol.maps[0].firstLba = c.firstLba;
    startWithImage(array, kPair);
    ASSERT_TRUE(readConfig());
    EXPECT_EQ(engine().findRaidDev("Data") != nullptr, c.built);
    EXPECT_EQ(liveTargets(), c.built ? 1u : 0u);
}

// All three images claim disks four times the real size, so only the drives can decide. The first
// volume ends at 2 * kPerMember and fits. The second begins at twice the drive's size, which the
// claimed size would still allow. The third ends exactly at kDiskSectors, inside the drive but
// over the area reserved at its end.
const FitCase kFitCases[] = {
    {"InsideTheDrives", 4 * kDiskSectors, kPerMember, true},
    {"PastTheDrivesInsideTheRecordedDisks", 4 * kDiskSectors, 2 * kDiskSectors, false},
    {"IntoTheDrivesReservedArea", 4 * kDiskSectors, kDiskSectors - kPerMember, false},
};

INSTANTIATE_TEST_SUITE_P(Reader, DriveFitTest, ::testing::ValuesIn(kFitCases),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace readtest
