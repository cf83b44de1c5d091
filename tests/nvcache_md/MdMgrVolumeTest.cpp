// The metadata manager over a real engine and a real cache-device volume:
// the header goes to the SSD through the volume's Disk, survives a power cut
// and is read back by the next engine; what is read from the drive is
// checked before it is believed.
#include <gtest/gtest.h>

#include <cstring>

#include "nvcache_md/MdFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/metadata/ReadCfgMgr.h"

namespace nvmdtest {
namespace {

constexpr ULONG kFrames = 908;        // worked out by hand for 0x10000 sectors
constexpr ULONG kLayoutEnd = 0xFF00;  // the clean-PRB map follows, to the device's end

std::vector<UCHAR> imageBytes(const NvCacheControlData& image) {
    const auto* p = reinterpret_cast<const UCHAR*>(&image);
    return std::vector<UCHAR>(p, p + sizeof(image));
}

class HeaderOnVolumeTest : public MdTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeaderOnVolumeTest, BothCopiesGoOutInOneDurableWriteAndSurviveAPowerCut) {
    fua = GetParam();
    bootMachine();
    initCache();
    EXPECT_EQ(md().frameCount(), kFrames);
    EXPECT_EQ(+md().image().layout.totalSectors, kLayoutEnd + 256);
    EXPECT_EQ(+md().image().cleanMapNba, kLayoutEnd);
    writeHeader();
    EXPECT_FALSE(md().headerWriteFailed());
    const std::vector<UCHAR> written = imageBytes(md().image());

    // What the SSD saw: one 16 KiB write at the volume's NBA 0 carrying force
    // unit access (or a flush right behind it when the drive is not told),
    // then the empty clean-PRB map in one sector.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].command, QobIoCmd::Write);
    EXPECT_EQ(seen[0].lba, kCacheVolumeOffset);
    EXPECT_EQ(seen[0].bytes, 16384u);
    EXPECT_NE(seen[0].flags & MdrFlag::FlushAfterWrite, 0) << "the write is marked durable";
    size_t next = 1;
    if (!fua) {
        EXPECT_EQ(seen[1].command, QobIoCmd::Synchronize) << "without FUA on the wire the drive is flushed";
        next = 2;
    }
    ASSERT_GT(seen.size(), next);
    EXPECT_EQ(seen[next].command, QobIoCmd::Write);
    EXPECT_EQ(seen[next].lba, kCacheVolumeOffset + kLayoutEnd);
    EXPECT_EQ(seen[next].bytes, 512u);

    const std::vector<UCHAR> both = deviceSectors(0, 32);
    EXPECT_EQ(std::memcmp(both.data(), written.data(), 8192), 0) << "copy 1";
    EXPECT_EQ(std::memcmp(both.data() + 8192, written.data(), 8192), 0) << "copy 2";
    const std::vector<UCHAR> map = deviceSectors(kLayoutEnd, 1);
    const ULONG emptyMap[10] = {0xCAFE1150, 2, 0, 0, 2048, 2048, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(map.data(), emptyMap, sizeof(emptyMap)), 0);

    // The cut drops whatever the SSD had not made durable (shown by a write
    // of the test's own), and the header is not among it.
    harness().disk(0).store().write(0x8000, 1, std::vector<UCHAR>(512, 0x5A));
    powerCycle();
    EXPECT_EQ(deviceSectors(0x8000, 1), std::vector<UCHAR>(512, 0)) << "an unflushed write is lost";
    initCache();
    readHeader();
    EXPECT_EQ(md().lastReadCheck(), NvcHeaderCheck::Valid);
    EXPECT_EQ(imageBytes(md().image()), written);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Fua, HeaderOnVolumeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FuaOnTheWire" : "FlushAfter"; });

TEST_F(MdTest, WritesAskedForDuringAWriteAreServedByExactlyOneMore) {
    bootMachine();
    initCache();
    writeHeader();
    seen.clear();
    posted = 0;
    harness().runOnWorker([&] {
        md().image().layout.batchNumber = 1;
        md().writeCacheMdHdr(QobEvent{&MdTest::countPost, this, 0});
        md().image().layout.batchNumber = 2;  // while the first is out
        md().writeCacheMdHdr(QobEvent{&MdTest::countPost, this, 0});
        md().writeCacheMdHdr(QobEvent{&MdTest::countPost, this, 0});
    });
    harness().settle();
    EXPECT_EQ(posted, 3);
    size_t headerWrites = 0;
    for (const Record& r : seen) headerWrites += r.command == QobIoCmd::Write && r.bytes == 16384 ? 1 : 0;
    EXPECT_EQ(headerWrites, 2u);
    EXPECT_FALSE(md().headerWriteInFlight());
    NvCacheControlData onDrive{};
    std::memcpy(&onDrive, deviceSectors(0, 16).data(), sizeof(onDrive));
    EXPECT_EQ(+onDrive.layout.batchNumber, 2u) << "the owed write carries the newest image";

    // A write the drive fails is reported through the flag; its waiters
    // still run, and the next write that succeeds clears it.
    harness().hook = [](enginetest::HarnessDisk& disk, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (disk.index() == 0 && r.command == QobIoCmd::Write) {
            d.action = enginetest::DiskIoAction::Complete;
            d.status = {kQobStatusError, QobIoDetail::MediumError};
        }
        return d;
    };
    writeHeader();
    EXPECT_TRUE(md().headerWriteFailed());
    harness().hook = nullptr;
    writeHeader();
    EXPECT_FALSE(md().headerWriteFailed());
}

TEST_F(MdTest, AnUnreadableFirstCopyIsReadFromTheSecondAndTwoLeaveTheImage) {
    bootMachine();
    initCache();
    writeHeader();
    const std::vector<UCHAR> written = imageBytes(md().image());
    const struct {
        const char* name;
        bool failSecond;
        NvcHeaderCheck check;
    } cases[] = {{"copy 2 taken", false, NvcHeaderCheck::Valid}, {"both fail", true, NvcHeaderCheck::BadSignature}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness().runOnWorker([&] { md().init(cacheDisk->capacity); });  // a fresh image
        md().image().layout.batchNumber = 0x77;
        const std::vector<UCHAR> before = imageBytes(md().image());
        std::vector<ULONG64> reads;
        harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& r) {
            enginetest::DiskIoDecision d;
            if (disk.index() != 0 || r.command != QobIoCmd::Read) return d;
            reads.push_back(r.lba);
            if (r.lba == 0 || (c.failSecond && r.lba == 16)) {
                d.action = enginetest::DiskIoAction::Complete;
                d.status = {kQobStatusError, QobIoDetail::MediumError};
            }
            return d;
        };
        readHeader();
        EXPECT_EQ(reads, (std::vector<ULONG64>{0, 16}));
        EXPECT_EQ(md().lastReadCheck(), c.check);
        EXPECT_EQ(imageBytes(md().image()), c.check == NvcHeaderCheck::Valid ? written : before);
    }
    harness().hook = nullptr;
}

TEST_F(MdTest, WithoutACacheDiskWritesFailAtOnceAndAColdBootNeverReadsTheHeader) {
    bootMachine(true, false);
    initCache();
    EXPECT_EQ(md().cacheDisk(), nullptr);
    EXPECT_EQ(+md().image().cleanMapNba, 0u) << "no map is reserved on no device";
    writeHeader();
    EXPECT_TRUE(md().headerWriteFailed());
    readHeader();
    EXPECT_TRUE(seen.empty());

    // A drive with a valid header, found by an engine told to start cold.
    arriveCacheDisk();
    initCache();
    writeHeader();
    EXPECT_FALSE(md().headerWriteFailed());
    coldNextBoot = true;
    powerCycle();
    initCache();
    md().image().layout.batchNumber = 0x55;
    const std::vector<UCHAR> before = imageBytes(md().image());
    seen.clear();
    readHeader();
    EXPECT_TRUE(seen.empty()) << "no read at all";
    EXPECT_EQ(imageBytes(md().image()), before);
}

TEST_F(MdTest, AHostileHeaderOnTheDriveIsRefusedAndTheImageKept) {
    bootMachine();
    initCache();
    writeHeader();
    using Mutate = void (*)(NvCacheControlData&);
    const struct {
        const char* name;
        Mutate mutate;
        NvcHeaderCheck check;
    } cases[] = {
        {"layout of a larger drive",
         [](NvCacheControlData& h) {
             NvCacheMdMgr::computeLayout(&h.layout, 0x40000);
             h.cleanMapNba = 0;
             h.cleanMapSectors = 0;
         },
         NvcHeaderCheck::TooManyFrames},
        {"index array far away", [](NvCacheControlData& h) { h.layout.segIndexNba = 0x7FFFFF00; },
         NvcHeaderCheck::BadLayout},
        {"clean map past the device",
         [](NvCacheControlData& h) {
             h.cleanMapNba = h.layout.totalSectors;
             h.layout.totalSectors += 256;
         },
         NvcHeaderCheck::BadLayout},
        {"map larger than its area", [](NvCacheControlData& h) { h.cleanMapSectors = 0x10000; },
         NvcHeaderCheck::BadField},
        {"more used extents than a map holds", [](NvCacheControlData& h) { h.usedPrbExtents = 0xFFFFFFFF; },
         NvcHeaderCheck::BadField},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NvCacheControlData hostile = md().image();
        c.mutate(hostile);
        std::vector<UCHAR> bytes(16 * 512);
        std::memcpy(bytes.data(), &hostile, sizeof(hostile));
        putDeviceSectors(0, bytes);
        const std::vector<UCHAR> before = imageBytes(md().image());
        readHeader();
        EXPECT_EQ(md().lastReadCheck(), c.check);
        EXPECT_EQ(imageBytes(md().image()), before);
    }
    // A sound header whose auxiliary metadata was marked suspect: taken, but
    // neither the suspect mark nor the auxiliary match survives the read.
    NvCacheControlData suspect = md().image();
    suspect.layout.flags |= NvcLayoutFlag::AuxSuspect | NvcLayoutFlag::AuxMatches | NvcLayoutFlag::HeapWritten;
    std::vector<UCHAR> bytes(16 * 512);
    std::memcpy(bytes.data(), &suspect, sizeof(suspect));
    putDeviceSectors(0, bytes);
    readHeader();
    EXPECT_EQ(md().lastReadCheck(), NvcHeaderCheck::Valid);
    EXPECT_EQ(md().layoutFlags() & (NvcLayoutFlag::AuxSuspect | NvcLayoutFlag::AuxMatches | NvcLayoutFlag::HeapWritten),
              NvcLayoutFlag::HeapWritten);
    EXPECT_FALSE(aborted());
}

TEST_F(MdTest, TheHeaderKeepsTheCachedVolumesRaidMetadataOnlyWhereItFits) {
    // The platform allows the fast enumeration, which reads the copy.
    harness().feature(47).allowed = 1;
    bootMachine();
    ASSERT_NE(engine().initParms.featureFlagE, 0);
    initCache();
    mgr().layerAttached = true;
    mgr().liveFigures.listPrbs[0] = 3;
    RaidDev* data = engine().findNvCachedRaidDev();
    ASSERT_NE(data, nullptr);
    CfgArray* array = data->array;
    ASSERT_NE(array->mpbBuffer, nullptr);
    ASSERT_GE(array->mpbBufferBytes, 512u + 4097u);
    // A block as long as the test wants it: the size word is the block's own
    // (outside input, read from the members).
    for (ULONG i = 512; i < array->mpbBufferBytes; ++i) array->mpbBuffer[i] = static_cast<UCHAR>(i * 7 + 1);
    const struct {
        const char* name;
        ULONG size;
        bool remainderKept;
    } cases[] = {
        {"one sector", 512, false},
        {"remainder of one sector", 1024, true},
        {"largest that fits", 512 + 4096, true},
        {"one byte too long", 512 + 4097, false},
        {"longer than the buffer", 0xFFFFFFF0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(array->mpbBuffer + MpbHdr::ImageSize, &c.size, 4);
        writeHeader();
        const NvCacheControlData& image = md().image();
        EXPECT_EQ(std::memcmp(image.mpbHead, array->mpbBuffer, 512), 0);
        EXPECT_EQ(std::memcmp(image.stats, mgr().stats.bytes(), kNvcStatsBytes), 0) << "the statistics stay whole";
        EXPECT_EQ(std::memcmp(image.stats, "Stat17.0", 8), 0);
        const ULONG remainder = c.size - 512;
        const ULONG placed = (remainder + 511) / 512 * 512;
        // The remainder area ends where the head begins.
        const UCHAR* areaEnd = image.mpbRemainderArea + sizeof(image.mpbRemainderArea);
        const UCHAR* area = areaEnd - 4096;
        if (c.remainderKept) {
            EXPECT_EQ(std::memcmp(areaEnd - placed, array->mpbBuffer + 512, remainder), 0);
        } else {
            EXPECT_EQ(std::vector<UCHAR>(area, area + 4096), std::vector<UCHAR>(4096, 0))
                << "nothing of a block that does not fit, nor of an earlier one";
        }
        const std::vector<UCHAR> onDrive = deviceSectors(0, 16);
        EXPECT_EQ(std::memcmp(onDrive.data(), &image, 8192), 0);
    }
    EXPECT_FALSE(aborted());
}

// The copy is for the configuration reader's fast enumeration, which is
// allowed only with the platform's switch 47: other switches, the one that
// once decided it among them, leave the copy area zero.
TEST_F(MdTest, WithoutTheFastEnumerationSwitchTheHeaderHoldsNoRaidMetadata) {
    harness().feature(24).enabled = 1;
    harness().feature(47).enabled = 1;  // enabled, but not allowed
    bootMachine();
    ASSERT_EQ(engine().initParms.featureFlagE, 0);
    ASSERT_NE(engine().featureFlagA, 0);
    initCache();
    mgr().layerAttached = true;
    RaidDev* data = engine().findNvCachedRaidDev();
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->array->mpbBuffer, nullptr);
    writeHeader();
    const NvCacheControlData& image = md().image();
    // The copy's place, the head and the 4 KiB below it, read as the
    // header's bytes (not by stepping out of the head's array).
    const auto* bytes = reinterpret_cast<const UCHAR*>(&image);
    const size_t from = static_cast<size_t>(image.mpbHead - bytes) - 4096, to = from + 4096 + 512;
    EXPECT_EQ(std::vector<UCHAR>(bytes + from, bytes + to), std::vector<UCHAR>(4096 + 512, 0));
    const std::vector<UCHAR> onDrive = deviceSectors(0, 16);
    EXPECT_EQ(std::vector<UCHAR>(onDrive.begin() + from, onDrive.begin() + to), std::vector<UCHAR>(4096 + 512, 0));
    EXPECT_FALSE(aborted());
}

// The copy's reader: with the platform's fast enumeration on, the next
// start's configuration read finds the accelerated volume from the copy the
// header holds on the SSD, without reading the HDD's own metadata.
TEST_F(MdTest, TheNextConfigurationReadFindsTheAcceleratedVolumeFromTheHeadersCopy) {
    auto platformAllowsFastEnumeration = [this] {
        harness().feature(47).allowed = 1;
        auto& record = harness().context().featureTable.largeFirmwareRecord;
        record.found = 1;
        record.data[0] = 2;
    };
    platformAllowsFastEnumeration();
    bootMachine();
    initCache();
    mgr().layerAttached = true;
    writeHeader();

    newHarnessOnSameMedia();
    platformAllowsFastEnumeration();
    harness().feature(kSwitchNvmSupport).enabled = 1;
    harness().setRegistry("DataCacheSizeKB", 0);
    startEngine();
    ASSERT_NE(engine().initParms.featureFlagF, 0);
    Disk* ssd = arrive(0, "SSD-0");
    ASSERT_NE(ssd, nullptr);
    ssd->identityWords16[0] = kSsdMediaKind;
    ASSERT_NE(arrive(1, "HDD-0"), nullptr);
    const size_t before = harness().diskIos().size();
    ASSERT_TRUE(readConfig());
    size_t hddMetadataReads = 0;
    for (size_t i = before; i < harness().diskIos().size(); ++i) {
        const auto& io = harness().diskIos()[i];
        hddMetadataReads += io.disk == 1 && io.command == QobIoCmd::Read && io.originTag == kMpbReadOrigin ? 1 : 0;
    }
    EXPECT_NE(engine().findRaidDev("Data"), nullptr) << "found from the copy";
    EXPECT_EQ(hddMetadataReads, 0u);
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace nvmdtest
