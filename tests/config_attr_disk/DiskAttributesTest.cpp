// The management fields of disks (type 3), arrays (type 5), an array's member
// disks (6) and volumes (7), disk extents (8) and the partition refresh (22),
// read and set through their handlers on a running engine. The configuration
// is real: two arrays read from their members' metadata, and one blank disk
// outside both that the engine exposes as a pass-through disk.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/RaidportDouble.h"
#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raidport/HostServices.h"
#include "transport/HostSyncRequest.h"
#include "transport_host/PartitionImages.h"

namespace {

using Handler = RaidQob::FieldHandlerArgs;

// Array A: RAID 0 over three disks with two volumes, the second named with
// all 16 characters. Array B: RAID 1 over two disks, one smaller volume.
// Disk 5 carries no metadata.
const std::vector<std::string> kSerials = {"ATTR-A0", "ATTR-A1", "ATTR-A2", "ATTR-B0", "ATTR-B1", "ATTR-LONE"};
// Index of "ATTR-LONE" in kSerials, used as the disk selector as well.
constexpr ULONG kLone = 5;
constexpr char kLongName[] = "SIXTEEN-CHARS-XY";
// 16384 sectors, a different size from array A's volumes, so that a value taken from the wrong
// array shows.
constexpr ULONG64 kPerMemberB = 1u << 14;
constexpr ULONG64 kCapacity = readtest::kDiskSectors;  // 131072
// 131072 - 417 = 130655, where the free space of an array member ends. A disk outside every array
// is not cut this way and reports all 131072 sectors free.
constexpr ULONG64 kUsableEnd = kCapacity - 417;

// ---- the port layer's partition-table reader

// A scripted answer for every disk, and the devices it was asked for.
struct PartitionScript {
    // Zero stands for a successful read; the refresh test uses 1 and 2 as failures.
    ULONG result = 0;
    ULONG64 highest = 0;
    UCHAR kind = 0;
    LONG count = 0;
    std::vector<void*> asked;
};
PartitionScript gScript;
// Lives outside the fixture because the installed services are reached through its address, which
// has to stay valid while the engine runs.
host::Services gServices;

// The service is a plain function pointer with no context argument, so the script and the record
// of calls have to be globals.
ULONG scriptedPartitions(ULONG64* extentEnd, void* device, UCHAR* kind, LONG* count) {
    gScript.asked.push_back(device);
    *extentEnd = gScript.highest;
    *kind = gScript.kind;
    *count = gScript.count;
    return gScript.result;
}

// The port layer's own reader and parser over the harness drive's first
// sectors: only the device read is the harness's.
std::vector<UCHAR> gHead;
// The view points into gHead, so its data holds only until the next read overwrites that buffer.
// The device handle must be a HarnessDisk, since the cast does not check it.
transport::SyncReadResult harnessHeadReader(void* device, transport::SyncReadView* view) {
    auto* drive = static_cast<enginetest::HarnessDisk*>(device);
    gHead.assign(transport::kSyncReadBytes, 0);
    if (drive->store().read(0, transport::kSyncReadBytes / 512, gHead).status != hbxhw::media::Status::Ok) {
        return transport::SyncReadResult::Failed;
    }
    view->data = gHead.data();
    view->received = transport::kSyncReadBytes;
    view->blockBytes = 512;
    view->capacity = drive->store().capacity();
    view->block = nullptr;
    return transport::SyncReadResult::Read;
}
ULONG portLayerPartitions(ULONG64* extentEnd, void* device, UCHAR* kind, LONG* count) {
    return raidport::readPartitionExtent(&harnessHeadReader, extentEnd, device, kind, count);
}

// ---- handler results

struct Got {
    // A value that no expectation asks for, so a handler that never ran cannot pass for one that
    // answered.
    ULONG status = 0xDEAD;
    std::vector<UCHAR> bytes;
    // Copies instead of casting, because the offset need not be aligned. The caller must leave
    // four bytes from that offset; nothing here checks it.
    ULONG u32(size_t at = 0) const {
        ULONG v = 0;
        std::memcpy(&v, bytes.data() + at, sizeof(v));
        return v;
    }
    // Every byte of the field: a text that fills it has no terminator.
    std::string all() const { return std::string(bytes.begin(), bytes.end()); }
    // The search for a terminator stops at the field's size, so a 16-character name in a 16-byte
    // field comes back whole instead of reading on past the buffer.
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(bytes.data()),
                           strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};

class DiskAttributesTest : public e2etest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        // The script and the sector buffer are globals that outlive a test, so they are cleared
        // here to keep one test's recorded calls out of the next.
        gScript = PartitionScript{};
        gHead.clear();
    }

    // The images have to be on the disks before bringUp(), since the engine forms the arrays from
    // what it reads there. Disks 0 to 2 carry array A and disks 3 and 4 array B; disk 5 gets no
    // image.
    void bringUpTwoArrays() {
        start(static_cast<ULONG>(kSerials.size()));
        writeArrayImage(0, 0, {"ATTR-A0", "ATTR-A1", "ATTR-A2"}, {"Alpha", kLongName}, readtest::kPerMember, 0x1111);
        writeArrayImage(3, 1, {"ATTR-B0", "ATTR-B1"}, {"Gamma"}, kPerMemberB, 0x2222);
        bringUp(kSerials);
        ASSERT_EQ(engine().raidCfgMgr->activeArrayCount, 2u);
    }

    // One array's metadata on disks firstDisk..: RAID 0, or RAID 1 of two
    // copies; the volumes one after the other on every member.
    void writeArrayImage(ULONG firstDisk, UCHAR level, const std::vector<std::string>& serials,
                         const std::vector<std::string>& volumes, ULONG64 perMember, ULONG family) {
        TestArray array;
        for (ULONG i = 0; i < serials.size(); ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), kCapacity, (firstDisk + i) << 8));
        }
        const UCHAR members = static_cast<UCHAR>(serials.size());
        // A mirror keeps one copy per member, so its volume is as large as one member's share:
        // 16384 x 2 / 2 = 16384 sectors for B. With a single copy, each volume of A has 32768 x 3
        // = 98304.
        const UCHAR copies = level == 1 ? members : 1;
        for (ULONG v = 0; v < volumes.size(); ++v) {
            MpbMapRecord map = testMap(level, members, 64, perMember, copies);
            // Volumes lie back to back from sector 0, at the same place on each member: A's second
            // one starts at sector 32768.
            map.firstLba = v * perMember;
            array.devs.push_back(testDev(volumes[v].c_str(), perMember * members / copies, map));
        }
        readtest::ImageLineage lineage;
        lineage.family = family;
        const std::vector<UCHAR> bytes = image(array, lineage);
        ASSERT_FALSE(bytes.empty());
        // Each member receives the same bytes, made once, so that the copies agree when the engine
        // reads them.
        for (ULONG i = 0; i < serials.size(); ++i) {
            writeImage(firstDisk + i, bytes);
        }
    }

    // A get as the dispatcher makes it: a zeroed buffer of exactly the
    // field's size (a write past it is a heap overflow the sanitizer sees).
    Got get(Handler* handler, std::array<ULONG, 5> selector, ULONG id, size_t size = 4) {
        Got got;
        got.bytes.assign(size, 0);
        // The handler runs on the harness's worker, with the result captured by reference, so
        // runOnWorker() must not return before the handler has finished.
        harness().runOnWorker([&] { got.status = handler(&engine(), selector.data(), nullptr, id, got.bytes.data()); });
        return got;
    }
    Got disk(ULONG index, ULONG id, size_t size = 4) { return get(&RaidQob::getDiskParms, {index}, id, size); }
    Got array(ULONG index, ULONG id) { return get(&RaidQob::getArrayField, {index}, id); }

    // Passes the value as the four raw bytes a handler receives, in a heap block of just that size
    // so that reading beyond it is caught.
    ULONG set(Handler* handler, std::array<ULONG, 5> selector, ULONG id, ULONG value) {
        std::vector<UCHAR> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        ULONG status = 0xDEAD;
        harness().runOnWorker([&] { status = handler(&engine(), selector.data(), nullptr, id, bytes.data()); });
        return status;
    }

    // Finds the drive by its serial, so direct changes to the record do not depend on the order in
    // which the engine lists its disks.
    Disk* diskAt(ULONG index) { return diskOf(kSerials[index]); }
    CfgDisk* cfgAt(ULONG index) { return engine().raidCfgMgr->findCfgDiskBySerial(kSerials[index].c_str()); }
    void onWorker(const std::function<void()>& fn) { harness().runOnWorker(fn); }

    // The harness's services, with the given partition-table reader.
    void readPartitionsWith(ULONG (*reader)(ULONG64*, void*, UCHAR*, LONG*)) {
        // Starts from the services already installed and replaces one entry, so the engine's other
        // calls work as before. Call it after the engine is up and before the first partition read
        // the test wants to steer.
        gServices = *host::installedServices();
        gServices.readPartitionExtent = reader;
        host::installServices(&gServices);
    }
    // Field 705 triggers the refresh; the selector is left at zero because the refresh covers all
    // eligible disks.
    ULONG refresh() { return get(&RaidQob::refreshPartitionInfo, {}, 705).status; }
    void writeHead(ULONG index, const std::vector<UCHAR>& head) {
        // Whole sectors are written from sector 0, so the head's length should be a multiple of
        // 512.
        ASSERT_EQ(harness().disk(index).store().write(0, head.size() / 512, std::span<const UCHAR>(head)).status,
                  hbxhw::media::Status::Ok);
    }

    // The array position disk field 116 gives for a disk.
    ULONG arrayOf(ULONG index) { return disk(index, 116).u32(); }
};

// ---------------------------------------------------------------- disks

TEST_F(DiskAttributesTest, ADiskOutsideEveryArrayIsOneFreeExtentOfTheWholeDisk) {
    bringUpTwoArrays();
    // All ones mean that the disk belongs to no array.
    EXPECT_EQ(disk(kLone, 116).u32(), 0xFFFFFFFFu);
    EXPECT_EQ(disk(kLone, 115).u32(), 1u);
    // Field 99 is the low half of the capacity and 126 its high half; 100 and 127 split the
    // largest free extent in the same way. Here the two sizes are equal.
    EXPECT_EQ(disk(kLone, 99).u32(), kCapacity);
    EXPECT_EQ(disk(kLone, 100).u32(), kCapacity);
    EXPECT_EQ(disk(kLone, 126).u32(), 0u);
    EXPECT_EQ(disk(kLone, 127).u32(), 0u);

    const Got name = get(&RaidQob::getDiskExtent, {kLone, 0}, 260, 16);
    EXPECT_EQ(name.status, AttrStatus::Done);
    // This text is exactly 16 characters and fills the field, hence all() and not text().
    EXPECT_EQ(name.all(), "** free space **");
    EXPECT_EQ(get(&RaidQob::getDiskExtent, {kLone, 0}, 259).u32(), kCapacity);
    EXPECT_EQ(get(&RaidQob::getDiskExtent, {kLone, 0}, 261).u32(), 0u);
    // For extents, 259 and 261 are the low and high halves of the length, while 258 is the start.
    EXPECT_EQ(get(&RaidQob::getDiskExtent, {kLone, 0}, 258).u32(), 0u);

    // A capacity past 32 bits is split over the two halves.
    onWorker([&] { diskAt(kLone)->capacity = 0x3'0000'1234ull; });
    // 0x3'0000'1234 sectors must read as 0x1234 in the low fields and 3 in the high ones, for the
    // disk and for its free extent alike.
    EXPECT_EQ(disk(kLone, 99).u32(), 0x1234u);
    EXPECT_EQ(disk(kLone, 126).u32(), 3u);
    EXPECT_EQ(disk(kLone, 100).u32(), 0x1234u);
    EXPECT_EQ(disk(kLone, 127).u32(), 3u);
    EXPECT_EQ(get(&RaidQob::getDiskExtent, {kLone, 0}, 261).u32(), 3u);
}

TEST_F(DiskAttributesTest, AMemberReportsItsArrayAndTheArraysLargestAlignedFreeExtent) {
    bringUpTwoArrays();
    // The position of an array in the engine's list is not assumed: the test asks for it and
    // requires only that the two differ and lie below 2.
    const ULONG a = arrayOf(0);
    const ULONG b = arrayOf(3);
    EXPECT_NE(a, b);
    EXPECT_LT(a, 2u);
    EXPECT_LT(b, 2u);
    for (ULONG i : {1u, 2u}) EXPECT_EQ(arrayOf(i), a);
    EXPECT_EQ(arrayOf(4), b);

    // A: two used extents and the tail behind them; B: one and its tail.
    EXPECT_EQ(disk(0, 115).u32(), 3u);
    EXPECT_EQ(disk(3, 115).u32(), 2u);
    // With 32768 sectors per volume, 130655 - 2 x 32768 = 65119 sectors are free on A; on B it is
    // 130655 - 16384 = 114271.
    EXPECT_EQ(disk(0, 100).u32(), kUsableEnd - 2 * readtest::kPerMember);
    EXPECT_EQ(disk(3, 100).u32(), kUsableEnd - kPerMemberB);
    EXPECT_EQ(disk(0, 127).u32(), 0u);

    // A free extent that starts off the 256-sector grid is offered from it.
    onWorker([&] {
        CfgArray* arrayB = cfgAt(3)->array;
        arrayB->usedExtents[0].count = kPerMemberB + 1;
    });
    // The used extent now ends at 16385, so the offered space starts at the next multiple of 256,
    // which is 16640. That leaves 130655 - 16640 = 114015 sectors.
    EXPECT_EQ(disk(3, 100).u32(), kUsableEnd - kPerMemberB - 256);
}

TEST_F(DiskAttributesTest, TheIdentityFieldsComeFromTheDrive) {
    bringUpTwoArrays();
    // Writes recognisable values straight into the drive's record, so that each field can be
    // traced to the one place it came from.
    onWorker([&] {
        Disk* d = diskAt(4);
        std::memcpy(d->texts[0], "VENDOR-SIXTEEN16", 16);
        std::memcpy(d->texts[3], "REV12345EXTRA", 13);  // only eight are the field's
        d->identityWords[0] = 11;
        d->identityWords[1] = 22;
        d->identityWords[2] = 33;
        d->identityWords[3] = 44;
    });
    struct Case {
        ULONG id;
        ULONG expected;
    };
    // Identity words 0 to 2 are fields 119 to 121, but word 3 is field 125. Giving the words
    // different values catches a swapped pair.
    const Case cases[] = {
        {97, 192}, {104, 0},  {105, 4},  {106, 0},          {118, 512},
        {119, 11}, {120, 22}, {121, 33}, {123, 0x11A902A9}, {125, 44},
    };
    for (const Case& c : cases) {
        const Got got = disk(4, c.id);
        EXPECT_EQ(got.status, AttrStatus::Done) << c.id;
        EXPECT_EQ(got.u32(), c.expected) << c.id;
    }
    EXPECT_EQ(disk(4, 98, 16).text(), "ATTR-B1");
    const Got vendor = disk(4, 109, 16);
    // The vendor text has no terminator within its 16 bytes, so the whole field is compared.
    EXPECT_EQ(vendor.all(), "VENDOR-SIXTEEN16");
    const Got revision = disk(4, 112, 8);
    EXPECT_EQ(revision.all(), "REV12345");
}

TEST_F(DiskAttributesTest, TheRoleAndStateFollowTheFlagWordFirstMatchFirst) {
    bringUpTwoArrays();
    using namespace DiskFlag;
    struct Case {
        ULONG flags;
        ULONG state;
        const char* role;
    };
    // The order of precedence, read from rows with several flags: an outdated configuration beats
    // pass-through, which beats a needed configuration read, which beats membership. A spare is
    // judged before Configured, and one that is absent, failed, offline or locked reports "None"
    // instead of falling back to "Array Member".
    const Case cases[] = {
        {ConfigIsUprev | Passthru | Configured, 5, "Unknown"},
        {Passthru | ReadConfigNeeded | Detected, 2, "Pass-thru"},
        {ReadConfigNeeded | Configured, 3, "Offline Array"},
        {Configured | Detected, 0, "Array Member"},
        {Configured, 0, "Array Member"},
        {Spare | Configured | Detected, 4, "Spare"},  // present and healthy
        {Spare | Detected, 4, "Spare"},
        {Spare | Configured, 1, "None"},  // not present
        {Spare | Detected | Failed, 1, "None"},
        {Spare | Detected | Offline, 1, "None"},
        {Spare | Detected | Locked, 1, "None"},
        {Detected | Claimed, 1, "None"},
        {0, 1, "None"},
    };
    for (const Case& c : cases) {
        // Replaces the whole flag word, so nothing from bring-up or from the row before influences
        // the result. State and role are read from the same word and must agree.
        onWorker([&] { diskAt(kLone)->flags = c.flags; });
        EXPECT_EQ(disk(kLone, 117).u32(), c.state) << std::hex << c.flags;
        EXPECT_EQ(disk(kLone, 101, 16).text(), c.role) << std::hex << c.flags;
    }
}

TEST_F(DiskAttributesTest, TheFlagWordGainsTheBootAndRoomBitsAndTheSmartAndCacheFieldsFollowIt) {
    bringUpTwoArrays();
    using namespace DiskFlag;
    // These two bits are computed when the word is read. The first needs a present pass-through
    // disk whose identity byte is 0; the second needs an MBR or GPT and at least 682 sectors
    // behind the highest used one.
    constexpr ULONG kBoot = 0x200000;
    constexpr ULONG kRoom = 0x40000000;
    struct Case {
        const char* what;
        ULONG flags;
        UCHAR identityByte;  // the port layer's reassignable mark
        UCHAR kind;
        ULONG64 freeBehind;  // sectors between the highest used one and the capacity
        ULONG added;
    };
    const Case cases[] = {
        {"boot pass-through", Passthru | Detected, 0, kDiskPartitionKindNone, 0, kBoot},
        {"reassignable pass-through", Passthru | Detected, 1, kDiskPartitionKindNone, 0, 0},
        {"absent pass-through", Passthru, 0, kDiskPartitionKindNone, 0, 0},
        {"spare", Spare | Detected, 0, kDiskPartitionKindNone, 0, 0},
        {"MBR, 682 free", Detected, 1, kDiskPartitionKindMbr, 682, kRoom},
        {"MBR, 681 free", Detected, 1, kDiskPartitionKindMbr, 681, 0},
        {"GPT, 682 free", Detected, 1, kDiskPartitionKindGpt, 682, kRoom},
        {"no table", Detected, 1, kDiskPartitionKindNone, 5000, 0},
        {"never read", Detected, 1, kDiskPartitionKindUnread, 5000, 0},
        {"both", Passthru | Detected, 0, kDiskPartitionKindMbr, 100000, kBoot | kRoom},
    };
    for (const Case& c : cases) {
        onWorker([&] {
            Disk* d = diskAt(kLone);
            d->flags = c.flags;
            d->identityByte = c.identityByte;
            d->partitionTableKind = c.kind;
            // Turns the wanted gap into an end position: with 682 sectors free on a disk of
            // 131072, the used part ends at 130390.
            d->usedExtentEnd = d->capacity - c.freeBehind;
        });
        // The stored flags must come back unchanged beside the added bits, so the comparison is on
        // the whole word and not on the two bits alone.
        EXPECT_EQ(disk(kLone, 103).u32(), c.flags | c.added) << c.what;
    }

    struct Word {
        ULONG flags;
        ULONG smart;
        ULONG cache;
    };
    // Field 108 puts support in bit 0 and a triggered event in bit 8, so both together read 0x101,
    // or 257; an event without support reads 0. Field 113 is the reverse of the disabled flag, so
    // 1 means the write cache is on.
    const Word words[] = {
        {Detected, 0, 1},
        {Detected | SmartEventTriggered, 0, 1},
        {Detected | SmartEventSupported, 1, 1},
        {Detected | SmartEventSupported | SmartEventTriggered | WriteCacheDisabled, 257, 0},
    };
    for (const Word& w : words) {
        onWorker([&] { diskAt(kLone)->flags = w.flags; });
        EXPECT_EQ(disk(kLone, 108).u32(), w.smart) << std::hex << w.flags;
        EXPECT_EQ(disk(kLone, 113).u32(), w.cache) << std::hex << w.flags;
    }
}

// The 682/681 boundary with the port layer's own reader and parser: an MBR
// partition ending that far before the disk's end.
TEST_F(DiskAttributesTest, ThePortLayersTableDecidesTheRoomBehindTheLastPartition) {
    bringUpTwoArrays();
    // Installed before the first refresh, so the sectors written below go through the real parser
    // instead of a scripted answer.
    readPartitionsWith(&portLayerPartitions);
    struct Case {
        ULONG64 freeBehind;
        bool room;
    };
    for (const Case& c : {Case{682, true}, Case{681, false}}) {
        // The partition starts at sector 2048. For 682 free sectors it is 131072 - 682 - 2048 =
        // 128342 long and ends at 130390.
        const uint32_t sectors = static_cast<uint32_t>(kCapacity - c.freeBehind - 2048);
        writeHead(kLone, hosttest::mbrDisk({{0x07, 2048, sectors}}));
        // A table that was already read is kept, so the changed sectors count only after an
        // explicit refresh.
        EXPECT_EQ(refresh(), AttrStatus::Done);
        EXPECT_EQ((disk(kLone, 103).u32() & 0x40000000) != 0, c.room) << c.freeBehind;
        // Field 124 is eight bytes: the low 32 bits of the highest used sector come first, and
        // byte 6 holds the kind of table.
        const Got summary = disk(kLone, 124, 8);
        EXPECT_EQ(summary.u32(), kCapacity - c.freeBehind);
        EXPECT_EQ(summary.bytes[6], kDiskPartitionKindMbr);
    }
    // A GPT of one partition reports no highest sector.
    writeHead(kLone, hosttest::gptDisk({{2048, 40000}}));
    EXPECT_EQ(refresh(), AttrStatus::Done);
    const Got gpt = disk(kLone, 124, 8);
    EXPECT_EQ(gpt.u32(), 0u);
    EXPECT_EQ(gpt.bytes[6], kDiskPartitionKindGpt);
    // The highest sector is hidden only in the summary. The room bit still sees the space behind
    // the partition, which ends far before the disk does.
    EXPECT_NE(disk(kLone, 103).u32() & 0x40000000, 0u);
}

TEST_F(DiskAttributesTest, ThePartitionSummaryIsReadOnceForAPresentDiskThatNeverHadIt) {
    bringUpTwoArrays();
    readPartitionsWith(&scriptedPartitions);
    // Higher than 32 bits on purpose: the summary has room for the low half only and must show
    // 0x5000 without spilling into the bytes after it.
    gScript.highest = 0x1'0000'5000ull;
    gScript.kind = kDiskPartitionKindMbr;
    gScript.count = 3;
    // The members' tables were never read; disk 0 is present, disk 1 is not.
    onWorker([&] { diskAt(1)->flags &= ~DiskFlag::Detected; });
    ASSERT_EQ(diskAt(0)->partitionTableKind, kDiskPartitionKindUnread);

    struct Case {
        ULONG disk;
        size_t reads;  // of the scripted reader so far
        ULONG low;
        UCHAR kind;
    };
    // The rows depend on their order. The first query of disk 0 makes the one read, the second is
    // answered from the record, and the absent disk 1 leaves the count at 1.
    const Case cases[] = {
        {0, 1, 0x5000, kDiskPartitionKindMbr},
        {0, 1, 0x5000, kDiskPartitionKindMbr},  // kept
        {1, 1, 0, kDiskPartitionKindUnread},    // absent: not read
    };
    for (const Case& c : cases) {
        const Got got = disk(c.disk, 124, 8);
        EXPECT_EQ(got.status, AttrStatus::Done);
        EXPECT_EQ(gScript.asked.size(), c.reads) << c.disk;
        EXPECT_EQ(got.u32(), c.low) << c.disk;
        // The bytes around the kind must stay zero; joining them with OR checks the three at once.
        EXPECT_EQ(got.bytes[4] | got.bytes[5] | got.bytes[7], 0) << c.disk;
        EXPECT_EQ(got.bytes[6], c.kind) << c.disk;
    }

    // A GPT with at most one partition hides its highest sector; with two it
    // shows.
    for (LONG count : {0, 1, 2}) {
        // Changes the record directly, so the next query uses these values without asking the
        // reader again.
        onWorker([&] {
            diskAt(0)->partitionTableKind = kDiskPartitionKindGpt;
            diskAt(0)->partitionCount = count;
        });
        EXPECT_EQ(disk(0, 124, 8).u32(), count <= 1 ? 0u : 0x5000u) << count;
    }
}

TEST_F(DiskAttributesTest, ThePartitionRefreshReadsEveryPresentDiskThatIsNeitherLockedNorAVolume) {
    bringUpTwoArrays();
    readPartitionsWith(&scriptedPartitions);
    // Gives three disks one reason each for being passed over: locked, absent, or one of the
    // engine's own volumes. Disks 3, 4 and 5 remain.
    onWorker([&] {
        diskAt(0)->flags |= DiskFlag::Locked;
        diskAt(1)->flags &= ~DiskFlag::Detected;
        diskAt(2)->flags |= DiskFlag::OwnVolume;
    });
    gScript.highest = 7000;
    gScript.kind = kDiskPartitionKindMbr;
    gScript.count = 2;
    Got untouched;
    // A refresh has no value to return, and the 0xAB filling proves that the handler leaves the
    // caller's buffer alone. get() could not show this, since it starts from zeros.
    untouched.bytes.assign(4, 0xAB);
    harness().runOnWorker([&] {
        const ULONG selector[5] = {};
        untouched.status = RaidQob::refreshPartitionInfo(&engine(), selector, nullptr, 706, untouched.bytes.data());
    });
    EXPECT_EQ(untouched.status, AttrStatus::Done);
    EXPECT_EQ(untouched.bytes, std::vector<UCHAR>(4, 0xAB));
    const std::vector<void*> expected = {harness().disk(3).handle(), harness().disk(4).handle(),
                                         harness().disk(kLone).handle()};
    // Comparing the whole list checks three things: the excluded disks were not asked, no disk was
    // asked twice, and the order follows the disk list.
    EXPECT_EQ(gScript.asked, expected);
    EXPECT_EQ(diskAt(3)->usedExtentEnd, 7000u);
    EXPECT_EQ(diskAt(3)->partitionCount, 2);
    EXPECT_EQ(diskAt(0)->partitionTableKind, kDiskPartitionKindUnread);

    // A failed read keeps what was known, unless it still names a sector.
    struct Case {
        ULONG result;
        ULONG64 highest;
        ULONG64 kept;
    };
    // Each row builds on the one before. A failure naming no sector keeps 7000, a failure naming
    // 9000 stores it, and a success with 0 clears the value.
    for (const Case& c : {Case{2, 0, 7000}, Case{1, 9000, 9000}, Case{0, 0, 0}}) {
        gScript.result = c.result;
        gScript.highest = c.highest;
        EXPECT_EQ(refresh(), AttrStatus::Done);
        EXPECT_EQ(diskAt(3)->usedExtentEnd, c.kept) << c.result;
    }
}

TEST_F(DiskAttributesTest, TheDiskSettersStoreTheirFieldsAndAnActionWaitsForTheRunningOnes) {
    bringUpTwoArrays();
    // 0x100 has a zero low byte, so reading back 1 shows that the whole word is tested for nonzero
    // and not just its first byte.
    EXPECT_EQ(set(&RaidQob::setDiskParms, {kLone}, 102, 0x100), AttrStatus::Done);
    EXPECT_EQ(disk(kLone, 102).u32(), 1u);
    EXPECT_EQ(set(&RaidQob::setDiskParms, {kLone}, 122, 0xCAFEF00D), AttrStatus::Done);
    EXPECT_EQ(disk(kLone, 122).u32(), 0xCAFEF00Du);
    EXPECT_EQ(disk(kLone, 114).u32(), 0u);
    EXPECT_EQ(disk(3, 122).u32(), 0u) << "the word is the disk's own";

    // A disk action runs on array A: its metadata writes are held.
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Hold;
        return decision;
    };
    onWorker([&] {
        // The action is recorded first and then triggered, since the trigger is what starts the
        // actions that are pending.
        cfgAt(0)->pendingAction = 3;  // mark failed
        engine().raidCfgMgr->triggerDiskActions(0);
    });
    harness().settle();
    // The check for an ignored setter means something only while an action is really running, so
    // the test stops here if none is.
    ASSERT_NE(engine().raidCfgMgr->countRunningDiskActions(), 0u);
    // Clears earlier output so that the line found below can only come from this call.
    enginetest::clearTraceLines();
    // The refused action still answers Done. Only the unchanged field and the trace line tell the
    // caller that it was ignored.
    EXPECT_EQ(set(&RaidQob::setDiskParms, {kLone}, 107, 5), AttrStatus::Done);
    EXPECT_EQ(disk(kLone, 107).u32(), 0u);
    EXPECT_NE(enginetest::findTrace("RaidQob::setDiskParms: setMenuAction for disk 'ATTR-LONE' IGNORED"), nullptr);

    // The hook goes first: completing the held requests may let the action issue more, and those
    // would be held in their turn.
    harness().hook = nullptr;
    for (QobIoReq* held : harness().held()) harness().completeHeld(held, QobIoStatus{0, 0});
    harness().settle();
    ASSERT_EQ(engine().raidCfgMgr->countRunningDiskActions(), 0u);
    // The same call as before now takes effect, so it was the running action that blocked it and
    // not the value or the disk.
    EXPECT_EQ(set(&RaidQob::setDiskParms, {kLone}, 107, 5), AttrStatus::Done);
    EXPECT_EQ(disk(kLone, 107).u32(), 5u);
    EXPECT_EQ(cfgAt(kLone)->pendingAction, 5u);
}

// ---------------------------------------------------------------- arrays

TEST_F(DiskAttributesTest, TheArrayFieldsDescribeEachOfTwoArrays) {
    bringUpTwoArrays();
    const ULONG a = arrayOf(0);
    const ULONG b = arrayOf(3);
    struct Case {
        ULONG id;
        ULONG a;
        ULONG b;
    };
    // 163 counts the members and 164 the volumes. Fields 171 and 170 are the low and high halves
    // of a member's capacity in bytes: 131072 x 512 = 67108864, which leaves the high half 0.
    const Case cases[] = {
        {161, 48, 48},
        {163, 3, 2},
        {164, 2, 1},
        // members x free sectors / 2048: 3 x 65119 and 2 x 114271
        {165, 95, 111},
        {166, 0, 0},
        // members x (capacity - 417) / 2048: 3 x 130655 and 2 x 130655
        {167, 191, 127},
        {170, 0, 0},
        {171, static_cast<ULONG>(kCapacity * 512), static_cast<ULONG>(kCapacity * 512)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(array(a, c.id).u32(), c.a) << c.id;
        EXPECT_EQ(array(b, c.id).u32(), c.b) << c.id;
    }
    EXPECT_NE(array(a, 172).u32(), array(b, 172).u32()) << "each array has its own number";

    // The member disks, in member order, and the volumes, in extent order.
    for (ULONG m = 0; m < 3; ++m) {
        // Members are numbered within their array, so array A's member 2 is disk 2, while array
        // B's member 1 is disk 4.
        EXPECT_EQ(get(&RaidQob::getArrayDisk, {a, m}, 194, 16).text(), kSerials[m]);
    }
    EXPECT_EQ(get(&RaidQob::getArrayDisk, {b, 1}, 194, 16).text(), "ATTR-B1");
    EXPECT_EQ(get(&RaidQob::getArrayDisk, {b, 0}, 193).u32(), 20u);

    struct Volume {
        ULONG array;
        ULONG position;
        const char* name;
        ULONG start;
        ULONG perMember;
    };
    const Volume volumes[] = {
        {a, 0, "Alpha", 0, static_cast<ULONG>(readtest::kPerMember)},
        {a, 1, kLongName, static_cast<ULONG>(readtest::kPerMember), static_cast<ULONG>(readtest::kPerMember)},
        {b, 0, "Gamma", 0, static_cast<ULONG>(kPerMemberB)},
    };
    for (const Volume& v : volumes) {
        const Got name = get(&RaidQob::getArrayVolume, {v.array, v.position}, 226, 16);
        EXPECT_EQ(name.text(), v.name);
        EXPECT_EQ(get(&RaidQob::getArrayVolume, {v.array, v.position}, 225).u32(), 52u);
        // Without a migration the target fields 229 and 230 repeat the current start and length of
        // 227 and 228. Fields 231 to 234 are their high halves, all zero at these sizes.
        for (ULONG id : {227u, 229u})
            EXPECT_EQ(get(&RaidQob::getArrayVolume, {v.array, v.position}, id).u32(), v.start);
        for (ULONG id : {228u, 230u})
            EXPECT_EQ(get(&RaidQob::getArrayVolume, {v.array, v.position}, id).u32(), v.perMember);
        for (ULONG id : {231u, 232u, 233u, 234u})
            EXPECT_EQ(get(&RaidQob::getArrayVolume, {v.array, v.position}, id).u32(), 0u);
    }

    // The disk extents of a member: the used extent holding a sector, or the
    // free one starting at it.
    struct Extent {
        ULONG start;
        ULONG status;
        ULONG length;
        const char* owner;
    };
    // A used extent is found by any sector within it, and its full length is returned: sector 100
    // still gives 32768. A free extent is found only by its first sector, so 65536 finds the tail
    // and 65537 finds nothing.
    const Extent extents[] = {
        {0, AttrStatus::Done, static_cast<ULONG>(readtest::kPerMember), "Alpha"},
        {100, AttrStatus::Done, static_cast<ULONG>(readtest::kPerMember), "Alpha"},
        {static_cast<ULONG>(readtest::kPerMember) + 5, AttrStatus::Done, static_cast<ULONG>(readtest::kPerMember),
         kLongName},
        {static_cast<ULONG>(2 * readtest::kPerMember), AttrStatus::Done,
         static_cast<ULONG>(kUsableEnd - 2 * readtest::kPerMember), "** free space **"},
        {static_cast<ULONG>(2 * readtest::kPerMember) + 1, AttrStatus::NoObject, 0, ""},
        {0xFFFFFFFF, AttrStatus::NoObject, 0, ""},
    };
    for (const Extent& e : extents) {
        const Got owner = get(&RaidQob::getDiskExtent, {1, e.start}, 260, 16);
        EXPECT_EQ(owner.status, e.status) << e.start;
        EXPECT_EQ(owner.text(), e.owner) << e.start;
        // Read for the missing extents too, where the zeroed buffer must still be zero.
        EXPECT_EQ(get(&RaidQob::getDiskExtent, {1, e.start}, 259).u32(), e.length) << e.start;
        if (e.status == AttrStatus::Done) {
            // The start field returns the sector that was asked for, 100 in the second row, and
            // not the extent's own first sector.
            EXPECT_EQ(get(&RaidQob::getDiskExtent, {1, e.start}, 258).u32(), e.start);
        }
    }
}

TEST_F(DiskAttributesTest, TheArraySettersKeepTheirWordsPerArray) {
    bringUpTwoArrays();
    const ULONG a = arrayOf(0);
    const ULONG b = arrayOf(3);
    // The two arrays get different values, and B's word 162 is never set, so storage shared
    // between them would show up in the reads below.
    EXPECT_EQ(set(&RaidQob::setArrayField, {a}, 162, 0x1234), AttrStatus::Done);
    EXPECT_EQ(set(&RaidQob::setArrayField, {a}, 168, 0x5678), AttrStatus::Done);
    EXPECT_EQ(set(&RaidQob::setArrayField, {a}, 169, 0), AttrStatus::Done);
    EXPECT_EQ(set(&RaidQob::setArrayField, {b}, 169, 1), AttrStatus::Done);
    EXPECT_EQ(array(a, 162).u32(), 0x1234u);
    EXPECT_EQ(array(a, 168).u32(), 0x5678u);
    EXPECT_EQ(array(b, 162).u32(), 0u);
    EXPECT_EQ(array(b, 169).u32(), 1u);
    EXPECT_EQ(array(a, 169).u32(), 0u);
    // Equality on the whole word shows that the setter turned on the one setting and no other bit
    // beside it.
    EXPECT_EQ(cfgAt(3)->array->settings, kCfgArrayMemberWriteCache);
}

// Capacities come from the drives: MiB counts past 32 bits report the
// largest value, and no product wraps on the way.
TEST_F(DiskAttributesTest, TheMegabyteCountsOfHugeMembersNeverWrap) {
    bringUpTwoArrays();
    const ULONG b = arrayOf(3);
    struct Case {
        ULONG64 capacity;
        ULONG free;        // field 165
        ULONG capacityMb;  // field 167
        ULONG high;        // field 170
        ULONG low;         // field 171
    };
    // Computes the expected count for two members in 128 bits, where doubling cannot wrap, and
    // then limits it. For 2^50 sectors the result is about 2^40, so the field shows 0xFFFFFFFF.
    auto mb = [](ULONG64 sectors) -> ULONG {
        const unsigned __int128 v = static_cast<unsigned __int128>(2) * sectors / 2048;
        return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(v);
    };
    const ULONG64 fourTib = (1ull << 33) + 0x777;
    const ULONG64 huge = (1ull << 50) + 0x12345;
    // In bytes, the first capacity is a little over 2^42, so its high half is 2^42 / 2^32 = 1024;
    // the second passes 2^59 and gives 2^27. The last capacity, the largest even 64-bit number,
    // shows that neither the sums nor the limits wrap.
    const Case cases[] = {
        {fourTib, mb(fourTib - 417 - kPerMemberB), mb(fourTib - 417), 1024, static_cast<ULONG>(fourTib << 9)},
        {huge, 0xFFFFFFFFu, 0xFFFFFFFFu, 1u << 27, 0x12345u << 9},
        {~1ull, 0xFFFFFFFFu, 0xFFFFFFFFu, static_cast<ULONG>(~1ull >> 23), static_cast<ULONG>(~1ull << 9)},
    };
    for (const Case& c : cases) {
        onWorker([&] {
            // Both members get the same capacity, because the expected counts are worked out for
            // two equal disks.
            diskAt(3)->capacity = c.capacity;
            diskAt(4)->capacity = c.capacity;
        });
        EXPECT_EQ(array(b, 165).u32(), c.free) << std::hex << c.capacity;
        EXPECT_EQ(array(b, 167).u32(), c.capacityMb) << std::hex << c.capacity;
        EXPECT_EQ(array(b, 170).u32(), c.high) << std::hex << c.capacity;
        EXPECT_EQ(array(b, 171).u32(), c.low) << std::hex << c.capacity;
    }
    // Guards the test's own premise: the count is 0x800001, so the doubled sector number before
    // the division no longer fits in 32 bits.
    EXPECT_GT(mb(fourTib - 417), 0x800000u) << "the first case needs the bits above 32";
}

TEST_F(DiskAttributesTest, AVolumeThatMigratesReportsItsSecondMapAsTheTarget) {
    bringUpTwoArrays();
    const ULONG b = arrayOf(3);
    onWorker([&] {
        CfgRaidDev* volume = cfgAt(3)->array->raidDevs[0];
        // Marks the volume as migrating and gives its second map values larger than 32 bits, so
        // that both halves of the target fields are exercised.
        volume->volume.migrationState = 1;
        volume->volume.maps[1].startLba = 0x2'0000'0100ull;
        volume->volume.maps[1].blocksPerMember = 0x3'0000'0200ull;
    });
    struct Case {
        ULONG id;
        ULONG expected;
    };
    // 227 and 228 stay with the first map. The target start 0x2'0000'0100 is split into 0x100 in
    // field 229 and 2 in 233, its length into 0x200 in 230 and 3 in 234.
    const Case cases[] = {
        {227, 0}, {228, static_cast<ULONG>(kPerMemberB)}, {229, 0x100}, {230, 0x200}, {231, 0}, {232, 0}, {233, 2},
        {234, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get(&RaidQob::getArrayVolume, {b, 0}, c.id).u32(), c.expected) << c.id;
    }
}

// ---------------------------------------------------------------- selectors
// and sizes

TEST_F(DiskAttributesTest, SelectorsOutsideTheConfigurationAreAnsweredNotFollowed) {
    bringUpTwoArrays();
    const ULONG a = arrayOf(0);
    struct Case {
        const char* what;
        Handler* handler;
        std::array<ULONG, 5> selector;
        ULONG id;
        ULONG status;
    };
    // With six disks and two arrays, the indexes 6 and 2 are the first ones past the end. A
    // negative disk index selects the first disk, whereas negative arrays, members and volumes are
    // refused. An unknown field is NoField for a disk but NotReady for an array.
    const Case cases[] = {
        {"disk past the list", &RaidQob::getDiskParms, {6}, 97, AttrStatus::NoObject},
        {"disk far past the list", &RaidQob::getDiskParms, {0x7FFFFFFF}, 97, AttrStatus::NoObject},
        {"negative disk: the first", &RaidQob::getDiskParms, {0xFFFFFFFF}, 97, AttrStatus::Done},
        {"set on no disk", &RaidQob::setDiskParms, {6}, 122, AttrStatus::NoObject},
        {"extent of no disk", &RaidQob::getDiskExtent, {6, 0}, 257, AttrStatus::NoObject},
        {"disk field not served", &RaidQob::getDiskParms, {0}, 128, AttrStatus::NoField},
        {"disk field not set", &RaidQob::setDiskParms, {0}, 99, AttrStatus::NoField},
        {"array past the list", &RaidQob::getArrayField, {2}, 161, AttrStatus::NotServed},
        {"negative array", &RaidQob::getArrayField, {0xFFFFFFFF}, 161, AttrStatus::NotServed},
        {"set on no array", &RaidQob::setArrayField, {2}, 162, AttrStatus::NotServed},
        {"array field not served", &RaidQob::getArrayField, {a}, 173, AttrStatus::NotReady},
        {"array field not set", &RaidQob::setArrayField, {a}, 161, AttrStatus::NotReady},
        {"member past the count", &RaidQob::getArrayDisk, {a, 3}, 194, AttrStatus::NotServed},
        {"member past the table", &RaidQob::getArrayDisk, {a, 12}, 194, AttrStatus::NotServed},
        {"negative member", &RaidQob::getArrayDisk, {a, 0xFFFFFFFF}, 194, AttrStatus::NotServed},
        {"member of no array", &RaidQob::getArrayDisk, {9, 0}, 194, AttrStatus::NotServed},
        {"volume past the count", &RaidQob::getArrayVolume, {a, 2}, 226, AttrStatus::NotServed},
        {"volume past the table", &RaidQob::getArrayVolume, {a, 4}, 226, AttrStatus::NotServed},
        {"negative volume", &RaidQob::getArrayVolume, {a, 0xFFFFFFFF}, 226, AttrStatus::NotServed},
    };
    for (const Case& c : cases) {
        // Sixteen bytes hold the largest field named in the table, so one buffer size serves all
        // rows.
        std::vector<UCHAR> value(16, 0);
        ULONG status = 0xDEAD;
        onWorker([&] { status = c.handler(&engine(), c.selector.data(), nullptr, c.id, value.data()); });
        EXPECT_EQ(status, c.status) << c.what;
    }
    // The status alone does not say which disk answered, so the serial confirms that it was the
    // first.
    EXPECT_EQ(disk(0xFFFFFFFF, 98, 16).text(), kSerials[0]);

    // A volume of an array that is not there also leaves the request's
    // configuration result.
    onWorker([&] { engine().raidCfgMgr->lastResult = ConfigResult::Ok; });
    EXPECT_EQ(get(&RaidQob::getArrayVolume, {7, 0}, 226, 16).status, AttrStatus::NotServed);
    EXPECT_EQ(engine().raidCfgMgr->lastResult, ConfigResult::InvalidParameter);
}

// Every get field of every type, into a buffer of exactly its size: the
// handlers never write past it (the sanitizer watches the heap block).
TEST_F(DiskAttributesTest, EveryFieldFitsItsDeclaredSize) {
    bringUpTwoArrays();
    const ULONG a = arrayOf(0);
    struct Type {
        Handler* handler;
        std::array<ULONG, 5> selector;
        ULONG first;
        ULONG last;
        std::vector<std::pair<ULONG, size_t>> sizes;  // fields of other than 4 bytes
    };
    // Disk fields are read once for the lone disk and once for an array member, since several of
    // them depend on membership. Array A's second volume is chosen because its name fills all 16
    // bytes.
    const Type types[] = {
        {&RaidQob::getDiskParms,
         {kLone},
         97,
         127,
         {{98, 16}, {101, 16}, {109, 16}, {110, 16}, {111, 16}, {112, 8}, {124, 8}}},
        {&RaidQob::getDiskParms,
         {1},
         97,
         127,
         {{98, 16}, {101, 16}, {109, 16}, {110, 16}, {111, 16}, {112, 8}, {124, 8}}},
        {&RaidQob::getArrayField, {a}, 161, 172, {}},
        {&RaidQob::getArrayDisk, {a, 2}, 193, 194, {{194, 16}}},
        {&RaidQob::getArrayVolume, {a, 1}, 225, 234, {{226, 16}}},
        {&RaidQob::getDiskExtent, {1, static_cast<ULONG>(readtest::kPerMember)}, 257, 261, {{260, 16}}},
    };
    onWorker([&] {
        // Texts that fill their storage, without terminators.
        for (ULONG i : {1u, kLone}) {
            // Without a terminator anywhere in the texts, a handler that copied up to one would
            // run beyond its field and be caught.
            std::memset(diskAt(i)->texts, 'T', sizeof(diskAt(i)->texts));
        }
    });
    for (const Type& t : types) {
        for (ULONG id = t.first; id <= t.last; ++id) {
            // Four bytes unless the type lists the field; a new field of another size needs an
            // entry in that list.
            size_t size = 4;
            for (const auto& [field, bytes] : t.sizes) {
                if (field == id) size = bytes;
            }
            const Got got = get(t.handler, t.selector, id, size);
            EXPECT_EQ(got.status, AttrStatus::Done) << id;
        }
    }
    const Got name = get(&RaidQob::getArrayVolume, {a, 1}, 226, 16);
    // The longest name must arrive complete in both places, with no character given up for a
    // terminator.
    EXPECT_EQ(name.all(), kLongName);
    const Got owner = get(&RaidQob::getDiskExtent, {1, static_cast<ULONG>(readtest::kPerMember)}, 260, 16);
    EXPECT_EQ(owner.all(), kLongName);
    EXPECT_EQ(disk(1, 112, 8).all(), "TTTTTTTT");
    // The role is derived from the flags and not from the drive's texts, so the overwritten
    // storage must not affect it.
    EXPECT_EQ(disk(1, 101, 16).text(), "Array Member");
}

}  // namespace
