// What the engine does with metadata and requests a real installation
// carries: known-bad sectors that a write makes good again, a trim on a
// volume that does not start at the members' first sector, strips larger
// than the common sizes, and arrays holding a volume this engine does not
// build. Each case runs the whole engine over member disks whose metadata
// was written with the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/Disk.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/engine/MemoryMgr.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "raid/engine/QobIoReq.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/metadata/MpbParser.h"

namespace e2etest {
namespace {

class HardeningTest : public E2eTest {
protected:
    // One request through the volume's path; its status and detail.
    struct Result {
        USHORT status;
        USHORT detail;
    };
    Result io(RaidDev* volume, UCHAR command, ULONG64 lba, ULONG sectors, uint64_t seed,
              std::vector<uint8_t>* data = nullptr) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = lba;
        p.bytes = sectors * 512;
        p.write = command == QobIoCmd::Write;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 512}, seed);
        runBatch(volume, batch);
        if (data != nullptr) {
            *data = maptest::gather(p.buffer, p.bytes);
        }
        return Result{p.request.status, p.request.detail};
    }
    // The image on a disk as the parser lays it out; fails the test when the
    // disk does not carry a valid one.
    MpbLayout layoutOf(ULONG disk, std::vector<UCHAR>* bytes) {
        *bytes = readImage(disk);
        MpbLayout layout{};
        EXPECT_EQ(MpbParser::parse(bytes->data(), ULONG(bytes->size()), kMpbBound, &layout), MpbVerdict::Valid);
        return layout;
    }
};

// ---------------------------------------------------------------- bad blocks

TEST_F(HardeningTest, AWriteOverAKnownBadRangeClearsItAndStoresTheLog) {
    TestArray array = makeArray(0, {"BBA", "BBB"}, {"Striped"});
    // Member 1's first strip (volume LBAs 16..31 with 16-sector strips)
    // holds two bad sectors.
    array.devs[0].vol.maps[0].stripSectors = 16;
    array.bbm.push_back(BbmLogRange{1, 4, 5});
    start(2);
    const std::vector<UCHAR> written = image(array, {0x7710, 3});
    writeImage(0, written);
    writeImage(1, written);
    bringUp({"BBA", "BBB"});
    RaidDev* volume = engine().findRaidDev("Striped");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    harness().settle();
    std::vector<UCHAR> bytes;
    const ULONG generationAtStart = mpbGet32(readImage(0).data(), MpbHdr::Generation);
    EXPECT_NE(layoutOf(0, &bytes).bbmLogSize, 0u) << "the start stores the log as read";

    Result bad = io(volume, QobIoCmd::Read, 16, 8, 1);
    EXPECT_EQ(bad.status, 6);
    EXPECT_EQ(bad.detail, QobIoDetail::KnownBadBlock);

    EXPECT_EQ(io(volume, QobIoCmd::Write, 16, 8, 2).status, 0);
    harness().settle();
    Result good = io(volume, QobIoCmd::Read, 16, 8, 3);
    EXPECT_EQ(good.status, 0) << "the rewritten sectors are good again";

    for (ULONG disk = 0; disk < 2; ++disk) {
        SCOPED_TRACE(disk);
        const MpbLayout layout = layoutOf(disk, &bytes);
        EXPECT_EQ(layout.bbmLogSize, 0u) << "the log on the members no longer holds the range";
        EXPECT_EQ(mpbGet32(bytes.data(), MpbHdr::Attributes) & MpbAttr::BbmLog, 0u);
        EXPECT_GT(mpbGet32(bytes.data(), MpbHdr::Generation), generationAtStart);
    }
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- volumes not built

// The entry of `name` in an image, as bytes.
std::vector<UCHAR> entryOf(const std::vector<UCHAR>& image, const char* name) {
    char field[MpbDev::NameLength] = {};
    std::memcpy(field, name, std::strlen(name));
    const UCHAR* entry = findMpbRaidDevByName(image.data(), field);
    if (entry == nullptr) {
        return {};
    }
    return std::vector<UCHAR>(entry, entry + mpbRaidDevLength(entry));
}

// An array holding a volume this engine does not build keeps that volume's
// entry on every member, start after start, and the volume's disks and
// sectors stay the array's.
TEST_F(HardeningTest, AVolumeTheEngineDoesNotBuildKeepsItsEntryAcrossStarts) {
    struct Case {
        const char* what;
        UCHAR level;      // of the volume not built
        ULONG striped;    // RAID 0 volumes before it
    };
    // Level 1 stands for a level the engine has no map for (until it has); a
    // fifth volume has no RaidDev to run on whatever the engine builds.
    const Case cases[] = {{"a mirror beside a striped volume", 1, 1}, {"a fifth volume", 0, 4}};
    const ULONG64 perMember = 1u << 13;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.reset();
        enginetest::resetImageStatics();
        std::vector<std::string> names;
        for (ULONG v = 0; v < c.striped; ++v) {
            names.push_back("Striped" + std::to_string(v));
        }
        TestArray array = makeArray(0, {"MXA", "MXB"}, names);
        for (ULONG v = 0; v < c.striped; ++v) {
            array.devs[v].vol.maps[0].firstLba = v * perMember;
            array.devs[v].vol.maps[0].sectorsPerMember = perMember;
            array.devs[v].size = 2 * perMember;
        }
        MpbMapRecord other = testMap(c.level, 2, 128, perMember, c.level == 1 ? 2 : 1);
        other.firstLba = c.striped * perMember;
        array.devs.push_back(testDev("Other", perMember, other));
        start(2);
        const std::vector<UCHAR> written = image(array, {0x6601, 4});
        writeImage(0, written);
        writeImage(1, written);
        const std::vector<UCHAR> otherAsWritten = entryOf(written, "Other");
        ASSERT_FALSE(otherAsWritten.empty());

        bringUp({"MXA", "MXB"});
        harness().settle();
        ASSERT_NE(engine().findRaidDev("Striped0"), nullptr);
        if (c.striped == 4) {
            EXPECT_EQ(engine().findRaidDev("Other"), nullptr);
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
            for (ULONG d = 0; d < 2; ++d) {
                std::vector<UCHAR> stored;
                const MpbLayout layout = layoutOf(d, &stored);
                EXPECT_EQ(layout.raidDevCount, c.striped + 1) << "disk " << d;
                EXPECT_GT(mpbGet32(stored.data(), MpbHdr::Generation), 4u) << "the array was stored";
                EXPECT_FALSE(entryOf(stored, "Striped0").empty());
                EXPECT_EQ(entryOf(stored, "Other"), otherAsWritten) << "the entry goes back as it was read";
            }
            if (round == 0) {
                restart({"MXA", "MXB"});
                harness().settle();
                ASSERT_NE(engine().findRaidDev("Striped0"), nullptr);
            }
        }
        EXPECT_FALSE(aborted());
    }
}

// ---------------------------------------------------------------- volumes removed

// A volume the platform does not allow on its kind of disks is built and
// then refused: its RaidDev, its slot, its memory block, its configuration
// record and its array all go back, and nothing is written to its disks.
TEST_F(HardeningTest, AVolumeThePlatformRefusesLeavesNothingAllocated) {
    start(2);
    const std::vector<UCHAR> written = image(makeArray(0, {"PLA", "PLB"}, {"NotHere"}), {0x7711, 6});
    writeImage(0, written);
    writeImage(1, written);
    engine().initParms.featureFlagI = 1;  // no arrays of these disks on this platform
    const std::vector<UCHAR> before = readImage(0);
    const ULONG freeBlocks = engine().memoryMgr->freeRaidDevBlocks();
    arriveAll({"PLA", "PLB"});
    for (const char* serial : {"PLA", "PLB"}) {
        diskOf(serial)->identityWords16[0] = 1;
    }
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();

    EXPECT_EQ(engine().findRaidDev("NotHere"), nullptr);
    for (LONG i = 0; i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        EXPECT_EQ(engine().raidDevs[i], nullptr) << "slot " << i;
    }
    EXPECT_EQ(engine().raidDevSlotsInUse, 0);
    EXPECT_EQ(engine().memoryMgr->freeRaidDevBlocks(), freeBlocks) << "the memory block is back";
    EXPECT_EQ(engine().raidCfgMgr->raidDevCount, 0u) << "the configuration record is back";
    EXPECT_EQ(engine().raidCfgMgr->arrayFirst, nullptr) << "the array is back in the pool";
    EXPECT_EQ(liveTargets(), 0u);
    EXPECT_EQ(readImage(0), before) << "nothing is written over the volume's metadata";
    EXPECT_EQ(readImage(1), before);
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- crafted metadata

// Images whose checksum is right but whose layout cannot be true of the
// disks: nothing of them is built, nothing is written over them, the disks
// are not handed to the host as pass-through disks, and no engine check
// fires.
TEST_F(HardeningTest, CraftedImagesAreRefusedAndNeverWrittenBack) {
    struct Case {
        const char* what;
        std::function<void(std::vector<UCHAR>&)> poke;
    };
    const ULONG dev = MpbHdr::Size + 2 * MpbDisk::Size;
    const ULONG map = dev + MpbDev::Size + MpbVol::Size;
    const Case cases[] = {
        {"volume size with its high dword set", [&](std::vector<UCHAR>& b) { mpbPut32(b.data(), dev + MpbDev::SizeHigh, 1); }},
        {"extent into the metadata area of drives smaller than recorded",
         [&](std::vector<UCHAR>& b) {
             for (ULONG d = 0; d < 2; ++d) {
                 mpbPut32(b.data(), MpbHdr::Size + MpbDisk::Size * d + MpbDisk::CapacityHigh, 1);
             }
             mpbPut32(b.data(), map + MpbMap::SectorsPerMemberLow, readtest::kDiskSectors - 2);
         }},
        {"one disk named twice", [&](std::vector<UCHAR>& b) { b[map + MpbMap::Size + 4] = 0; }},
        {"two entries with one serial",
         [&](std::vector<UCHAR>& b) { std::memcpy(&b[MpbHdr::Size + MpbDisk::Size], "CRA\0", 4); }},
        {"member count that disagrees with the map", [&](std::vector<UCHAR>& b) { b[map + MpbMap::FailedMember] = 5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.reset();
        enginetest::resetImageStatics();
        start(2);
        std::vector<UCHAR> bytes = image(makeArray(0, {"CRA", "CRB"}, {"Crafted"}), {0x4411, 2});
        c.poke(bytes);
        Mpb::updateChecksum(bytes.data());
        writeImage(0, bytes);
        writeImage(1, bytes);
        const std::vector<UCHAR> before0 = readImage(0);
        bringUp({"CRA", "CRB"});
        harness().settle();
        EXPECT_EQ(engine().findRaidDev("Crafted"), nullptr);
        EXPECT_EQ(liveTargets(), 0u) << "no volume target";
        EXPECT_TRUE(harness().passthroughTargets.empty()) << "members of something are not pass-through disks";
        for (const char* serial : {"CRA", "CRB"}) {
            const Disk* disk = diskOf(serial);
            ASSERT_NE(disk, nullptr);
            EXPECT_EQ(disk->flags & DiskFlag::Passthru, 0u) << serial;
        }
        EXPECT_EQ(readImage(0), before0) << "the image is never written back";
        EXPECT_EQ(readImage(1), before0);
        EXPECT_FALSE(aborted()) << "a disk's contents never reach an engine check";
        EXPECT_EQ(harness().enumCompleteCalls, 1u);
    }
}

// ---------------------------------------------------------------- large strips

TEST_F(HardeningTest, StripsAbove256SectorsAreBuiltAndCarryTheirAttribute) {
    TestArray array = makeArray(0, {"LSA", "LSB"}, {"Wide"});
    array.devs[0].vol.maps[0].stripSectors = 1024;
    array.devs[0].vol.maps[0].dataStripes = readtest::kPerMember / 1024;
    start(2);
    const std::vector<UCHAR> bytes = image(array, {0x5512, 1});
    ASSERT_NE(mpbGet32(bytes.data(), MpbHdr::Attributes) & MpbAttr::LargeStrip, 0u);
    writeImage(0, bytes);
    writeImage(1, bytes);
    bringUp({"LSA", "LSB"});
    harness().settle();
    RaidDev* volume = engine().findRaidDev("Wide");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    ASSERT_NE(volume->volume->lowMap, nullptr) << "the map takes the strip";
    EXPECT_EQ(volume->volume->lowMap->stripBlocks, 1024);
    EXPECT_TRUE(harness().passthroughTargets.empty());

    // Across the first strip boundary: 1000..1999 lie on both members.
    std::vector<uint8_t> written;
    maptest::IoBatch batch;
    ASSERT_EQ(io(volume, QobIoCmd::Write, 1000, 1000, 21).status, 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(io(volume, QobIoCmd::Read, 1000, 1000, 22, &back).status, 0);
    std::vector<uint8_t> model = maptest::gather(maptest::fragmentedBuffer(1000 * 512, {4096, 512}, 21), 1000 * 512);
    EXPECT_EQ(back, model);
    // Volume LBA 1024 is member 1's first sector.
    std::vector<uint8_t> sector(512);
    harness().disk(1).store().read(0, 1, sector);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), model.begin() + 24 * 512));

    std::vector<UCHAR> stored;
    layoutOf(0, &stored);
    EXPECT_NE(mpbGet32(stored.data(), MpbHdr::Attributes) & MpbAttr::LargeStrip, 0u) << "stored back with 0x40";
    EXPECT_EQ(mpbGet16(stored.data() + MpbHdr::Size + 2 * MpbDisk::Size + MpbDev::Size + MpbVol::Size,
                       MpbMap::StripSectors),
              1024u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- trim

TEST_F(HardeningTest, ATrimOnTheArraysSecondVolumeTrimsOnlyItsOwnBlocks) {
    start(2);
    writeArray({"TRA", "TRB"}, {{"First", readtest::kPerMember, 16}, {"Second", readtest::kPerMember, 16}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp({"TRA", "TRB"});
    RaidDev* first = engine().findRaidDev("First");
    RaidDev* second = engine().findRaidDev("Second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second->ioPath, nullptr);
    engine().featureFlagC = 1;  // the platform lets striped volumes pass trims on
    for (const char* serial : {"TRA", "TRB"}) {
        diskOf(serial)->identityWords16[0] |= 0x1000;  // the drives support trim
    }
    ASSERT_EQ(second->isTrimSupported(), 1);

    std::vector<uint8_t> firstData;
    ASSERT_EQ(io(first, QobIoCmd::Write, 0, 128, 11).status, 0);
    ASSERT_EQ(io(first, QobIoCmd::Read, 0, 128, 12, &firstData).status, 0);
    ASSERT_EQ(io(second, QobIoCmd::Write, 0, 128, 13).status, 0);

    // UNMAP of the second volume's blocks 8..71 (crossing strips and members).
    std::vector<uint8_t> list(8 + 16, 0);
    list[1] = 6 + 16;
    list[3] = 16;
    list[8 + 7] = 8;
    list[8 + 11] = 64;
    maptest::HostBuffer trimList = maptest::flatBuffer(static_cast<ULONG>(list.size()), 0);
    maptest::walkSgl(trimList.sgl(), list.data(), static_cast<ULONG>(list.size()), true);
    maptest::HostRequest trim;
    trim.io.init();
    trim.io.command = QobIoCmd::Trim;
    trim.io.byteCount = static_cast<ULONG>(list.size());
    trim.io.originTag = QobIoOrigin::Host;
    trim.io.sgl = const_cast<SglEntry*>(trimList.sgl());
    trim.io.sglLength = trimList.sglWords;
    trim.io.finalCallback = [](void* context, QobIoReq* io) {
        auto* r = static_cast<maptest::HostRequest*>(context);
        r->status = io->status;
        r->done = true;
    };
    trim.io.finalContext = &trim;
    for (ULONG d = 0; d < 2; ++d) {
        harness().disk(d).trimmed.clear();
    }
    harness().post(QobEvent{&IoPathMgr::submitCb, second->ioPath, reinterpret_cast<ULONG_PTR>(&trim.io)});
    ASSERT_TRUE(m().runUntil([&] { return trim.done; }, 10 * 10'000'000LL));
    EXPECT_EQ(trim.status, 0);

    ULONG64 blocks = 0;
    for (ULONG d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        for (const auto& [lba, count] : harness().disk(d).trimmed) {
            EXPECT_GE(lba, readtest::kPerMember) << "nothing of the first volume is trimmed";
            EXPECT_LE(lba + count, 2 * readtest::kPerMember);
            blocks += count;
        }
    }
    EXPECT_EQ(blocks, 64u);
    std::vector<uint8_t> again;
    ASSERT_EQ(io(first, QobIoCmd::Read, 0, 128, 14, &again).status, 0);
    EXPECT_EQ(again, firstData)
        << "the first volume keeps its data";
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace e2etest
