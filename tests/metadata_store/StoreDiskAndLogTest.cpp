// The one-disk store of a disk outside every array (image, erase or
// nothing), and the array error log's reads and writes around the store.
#include <cstring>
#include <optional>
#include <set>

#include "metadata_store/StoreFixture.h"
#include "raid/config/CfgDisk.h"

namespace storetest {
namespace {

using enginetest::DiskIoAction;
using enginetest::DiskIoDecision;
using enginetest::HarnessDisk;

// Counts how often its event is posted. The event holds the address of this object, so a Posted
// has to stay in place until the work it was handed to has ended.
struct Posted {
    int posts = 0;
    static void hit(void* p, ULONG_PTR) { ++static_cast<Posted*>(p)->posts; }
    QobEvent event() { return QobEvent{&Posted::hit, this, 0}; }
};

// Fails writes by their origin tag. A write tagged with the given origin is completed at once with
// a medium error, while other requests get the default decision, so image writes and error log
// writes can be failed apart from each other.
DiskIoDecision failWrites(QobIoReq& r, USHORT origin) {
    DiskIoDecision d;
    if (r.command == QobIoCmd::Write && r.originTag == origin) {
        d.action = DiskIoAction::Complete;
        d.status = QobIoStatus{kQobStatusError, QobIoDetail::MediumError};
    }
    return d;
}

// ---------------------------------------------------------------- one-disk store

struct DiskStoreCase {
    const char* name;
    ULONG flags;          // set on the disk (after Configured and Claimed are cleared)
    MpbDiskStore action;  // what reaches the disk
    // Bits that must be set once the store is over; 0 makes this check pass trivially.
    ULONG flagsAfterSet;
    // Bits that must be gone once the store is over. A bit named in neither mask is not checked.
    ULONG flagsAfterClear;
    bool writesFail;
};

class DiskStoreTest : public StoreTest, public ::testing::WithParamInterface<DiskStoreCase> {};

// Runs a lone disk's manager with no array behind it. The flags alone pick the outcome: Spare gets
// an image, ConfigOnDisk without Spare gets an erase, and neither of them leaves the disk
// untouched.
TEST_P(DiskStoreTest, TheDiskGetsItsOwnImageAnEraseOrNothing) {
    const DiskStoreCase& c = GetParam();
    addMembers(1);
    Disk* disk = disks[0];
    harness_->runOnWorker([&] {
        // Arrived drives are claimed for RAID; these cases are about disks
        // that are not (a claimed disk gets its own image, like a spare).
        disk->flags &= ~(DiskFlag::Configured | DiskFlag::Claimed);
        disk->flags |= c.flags;
    });
    // What the disk held before: an array image of ours.
    std::vector<UCHAR> old(512, 0);
    // The signature is the one field filled in, which is enough for the sector to be told from an
    // erased one. Its size field stays 0, so imageOn hands back this single sector and it can be
    // compared with old byte for byte.
    std::memcpy(old.data(), kMpbSignature, MpbHdr::SignatureLength);
    // The anchor is the second sector from the end, 1048574 on a drive of 1048576 sectors. imageOn
    // looks at capacity - 2, so this matches as long as the members have 1u << 20 sectors.
    harness_->disk(0).store().write((1u << 20) - 2, 1, old);
    harness_->disk(0).store().flush();
    if (c.writesFail) {
        // Installed after the old image was put straight into the drive's store, so the failure
        // meets the engine's own writes.
        harness_->disk(0).hook = [](HarnessDisk&, QobIoReq& r) { return failWrites(r, kMpbWriteOrigin); };
    }

    CfgDisk cfgDisk;
    std::strcpy(cfgDisk.serial, "MEMBER-0");
    cfgDisk.disk = disk;
    std::vector<UCHAR> buffer(kMpbDiskBufferSize, 0);
    std::optional<DiskMpbMgr> mgr;
    mgr.emplace(engine, &cfgDisk, buffer.data());
    Posted waiter;
    onWorker([&] { mgr->storeMpbAfter(waiter.event(), kMpbStoreConfigChange); });

    EXPECT_EQ(waiter.posts, 1);  // a disk outside every array never holds an array's waiters
    EXPECT_FALSE(mgr->storeActive());
    // Comparing with the whole mask demands all its bits; a plain non-zero test would be content
    // with one of them.
    EXPECT_EQ(disk->flags & c.flagsAfterSet, c.flagsAfterSet);
    EXPECT_EQ(disk->flags & c.flagsAfterClear, 0u);
    // One sector in the Write case too: an image of 264 bytes fits in the anchor, so parsing 512
    // bytes below is enough.
    const auto anchor = imageOn(0);
    switch (c.action) {
        case MpbDiskStore::Write: {
            MpbLayout layout{};
            ASSERT_EQ(MpbParser::parse(anchor.data(), 512, kMpbBound, &layout), MpbVerdict::Valid);
            EXPECT_EQ(layout.imageSize, 264u);
            EXPECT_EQ(layout.diskCount, 1u);
            EXPECT_EQ(layout.raidDevCount, 0u);
            // The first disk entry follows the header directly and starts with the serial.
            EXPECT_EQ(std::memcmp(anchor.data() + MpbHdr::Size, "MEMBER-0", 8), 0);
            EXPECT_EQ(mpbGet32(anchor.data(), MpbHdr::Generation), 0u);
            EXPECT_NE(mpbGet32(anchor.data(), MpbHdr::Family), 0u);
            break;
        }
        case MpbDiskStore::Erase:
            // A failed erase must leave the old sector as it was and be counted once. The flag
            // masks of this case check that ConfigOnDisk survives with it.
            if (c.writesFail) {
                EXPECT_EQ(anchor, old);
                EXPECT_EQ(mgr->failedWrites, 1u);
            } else {
                EXPECT_EQ(anchor[0], 0u);
                EXPECT_FALSE(Mpb::hasSignature(anchor.data()));
            }
            break;
        case MpbDiskStore::Nothing:
            EXPECT_TRUE(metadataWrites().empty());
            EXPECT_EQ(anchor, old);
            break;
    }
}

// The name of a case becomes the suffix of its test name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskStoreTest,
    ::testing::Values(
        DiskStoreCase{"Spare", DiskFlag::Spare, MpbDiskStore::Write, DiskFlag::ConfigOnDisk | DiskFlag::Spare,
                      DiskFlag::Configured, false},
        DiskStoreCase{"LeftItsArray", DiskFlag::ConfigOnDisk, MpbDiskStore::Erase, 0,
                      DiskFlag::ConfigOnDisk | DiskFlag::Configured | DiskFlag::Spare, false},
        // The old image stays readable: the disk keeps saying so, and its
        // next store tries the erase again.
        DiskStoreCase{"EraseFails", DiskFlag::ConfigOnDisk, MpbDiskStore::Erase, DiskFlag::ConfigOnDisk,
                      DiskFlag::Configured | DiskFlag::Spare, true},
        DiskStoreCase{"NoImageOfOurs", 0, MpbDiskStore::Nothing, 0, DiskFlag::ConfigOnDisk, false}),
    [](const ::testing::TestParamInfo<DiskStoreCase>& info) { return std::string(info.param.name); });

// The member is dropped before makeArray, which copies the disk list into the source. The mirror
// is therefore built over MEMBER-0 and MEMBER-1, and the third drive is reached through the
// leaving list.
TEST_F(StoreTest, AMemberThatLeftTheArrayIsErasedInTheSameStore) {
    addMembers(3);
    disks.pop_back();  // MEMBER-2 is no member any more
    makeArray(1);
    Disk* left = engine->diskTable.findDisk("MEMBER-2");
    ASSERT_NE(left, nullptr);
    // These are the flags of the LeftItsArray case above: no longer part of an array, yet still
    // carrying an image, which is what asks for an erase.
    harness_->runOnWorker([&] { left->flags = (left->flags & ~(DiskFlag::Configured | DiskFlag::Claimed)) | DiskFlag::ConfigOnDisk; });
    CfgDisk cfgDisk;
    std::strcpy(cfgDisk.serial, "MEMBER-2");
    cfgDisk.disk = left;
    std::vector<UCHAR> buffer(kMpbDiskBufferSize, 0);
    std::optional<DiskMpbMgr> leftMgr;
    leftMgr.emplace(engine, &cfgDisk, buffer.data());
    // takeLeavingDisk hands this pair out once and removes it. The manager goes in by address, so
    // leftMgr must outlive the store.
    source.leaving.push_back({left, &*leftMgr});
    std::vector<UCHAR> old(512, 0);
    std::memcpy(old.data(), kMpbSignature, MpbHdr::SignatureLength);
    harness_->disk(2).store().write((1u << 20) - 2, 1, old);

    Posted waiter;
    onWorker([&] { mgr->storeMpbAfter(waiter.event(), kMpbStoreConfigChange); });
    EXPECT_EQ(waiter.posts, 1);
    EXPECT_EQ(verdictOn(0), MpbVerdict::Valid);
    EXPECT_EQ(verdictOn(1), MpbVerdict::Valid);
    EXPECT_FALSE(Mpb::hasSignature(imageOn(2).data()));
    // Counted on the departed disk's own manager, so the erase ran through it although the store
    // was started on the array's manager.
    EXPECT_EQ(leftMgr->storesDone, 1u);
}

// Holds the stop requests to freeze the store at its last step, then checks that the waiter is not
// posted until they complete.
TEST_F(StoreTest, WhenTheArrayAllowsItTheMembersSpinDownBeforeTheStoreEnds) {
    addMembers(3);
    makeArray(5);
    source.powerDown = true;
    harness_->runOnWorker([&] { disks[2]->inStandby = 1; });  // already down: left alone
    // Captured by reference, so setting it to false further down changes what the installed hook
    // does.
    bool holdStops = true;
    harness_->hook = [&](HarnessDisk&, QobIoReq& r) {
        DiskIoDecision d;
        if (holdStops && r.command == QobIoCmd::StartStopUnit) {
            d.action = DiskIoAction::Hold;
        }
        return d;
    };
    Posted waiter;
    onWorker([&] { mgr->storeMpbAfter(waiter.event(), kMpbStoreConfigChange); });
    std::set<ULONG> stopped;
    for (const auto& r : harness_->diskIos()) {
        if (r.command == QobIoCmd::StartStopUnit) {
            EXPECT_EQ(r.originTag, kPowerToggleOrigin);
            EXPECT_EQ(r.byteCount, 0u);  // stop
            stopped.insert(r.disk);
        }
    }
    // Disk 2 was already in standby and must not be sent a stop, so of the three members just 0
    // and 1 appear.
    EXPECT_EQ(stopped, (std::set<ULONG>{0, 1}));
    EXPECT_TRUE(mgr->storeActive());
    EXPECT_EQ(waiter.posts, 0);

    // Cleared before the held requests are completed, so a stop issued from then on would pass
    // instead of being held as well.
    holdStops = false;
    for (QobIoReq* r : harness_->held()) {
        harness_->completeHeld(r, QobIoStatus{0, 0});
    }
    settle();
    EXPECT_FALSE(mgr->storeActive());
    EXPECT_EQ(waiter.posts, 1);
}

// ---------------------------------------------------------------- error log

TEST_F(StoreTest, TheErrorLogReadBackGivesTheVolumesTheirEntries) {
    addMembers(2);
    makeArray(1);
    ErrorLog& log = source.volumes[0].log;
    ASSERT_EQ(log.addEntry(0x2A, 1, 7, 0x123), 0);
    onWorker([&] { mgr->storeMpb(kMpbStoreConfigChange); });
    EXPECT_FALSE(source.log.isDirty());

    // Forget the entry in memory, then read the log back from a member.
    source.log.freeAllEntries();
    log.clear();
    ASSERT_EQ(log.entryCount(), 0u);
    Posted read;
    bool started = false;
    onWorker([&] { started = mgr->readErrorLog(read.event()); });
    // The return value tells whether a read was started; the event tells that it has ended.
    ASSERT_TRUE(started);
    EXPECT_EQ(read.posts, 1);
    ASSERT_EQ(log.entryCount(), 1u);
    UCHAR code = 0;
    USHORT key = 0;
    // Field 1 is the code and field 3 the key, the first and third arguments given to addEntry
    // above: 0x2A and 7.
    EXPECT_EQ(log.getEntryField(0, 1, &code), 0);
    EXPECT_EQ(log.getEntryField(0, 3, &key), 0);
    EXPECT_EQ(code, 0x2A);
    EXPECT_EQ(key, 7);
}

TEST_F(StoreTest, AnUnreadableErrorLogLeavesEveryVolumeAnEmptyLogWithItsMarker) {
    addMembers(2);
    makeArray(1);
    ErrorLog& log = source.volumes[0].log;
    log.addEntry(0x2A, 1, 7, 0x123);
    onWorker([&] { mgr->storeMpb(kMpbStoreConfigChange); });
    // Set after the store, so the log did reach the members and it is the read that fails.
    harness_->hook = [](HarnessDisk&, QobIoReq& r) {
        DiskIoDecision d;
        if (r.command == QobIoCmd::Read && r.originTag == kErrorLogIoOrigin) {
            d.action = DiskIoAction::Complete;
            d.status = QobIoStatus{kQobStatusError, QobIoDetail::MediumError};
        }
        return d;
    };
    Posted read;
    onWorker([&] { EXPECT_TRUE(mgr->readErrorLog(read.event())); });
    EXPECT_EQ(read.posts, 1);
    // One entry, not two: the 0x2A entry is dropped and the marker takes its place. This is the
    // state the source's resetErrorLogs leaves, with 2 as the marker's key.
    ASSERT_EQ(log.entryCount(), 1u);
    UCHAR code = 0;
    USHORT key = 0;
    log.getEntryField(0, 1, &code);
    log.getEntryField(0, 3, &key);
    EXPECT_EQ(code, kErrorLogMarkerCode);
    EXPECT_EQ(key, 2);

    // A second read while one runs is refused.
    harness_->hook = [](HarnessDisk&, QobIoReq& r) {
        DiskIoDecision d;
        if (r.originTag == kErrorLogIoOrigin) {
            d.action = DiskIoAction::Hold;
        }
        return d;
    };
    Posted first, second;
    bool again = true;
    // Both calls are made in one piece of worker code while the log's I/O is held, so the first
    // read is still running when the second is asked for.
    onWorker([&] {
        EXPECT_TRUE(mgr->readErrorLog(first.event()));
        again = mgr->readErrorLog(second.event());
    });
    EXPECT_FALSE(again);
    for (QobIoReq* r : harness_->held()) {
        harness_->completeHeld(r, QobIoStatus{0, 0});
    }
    settle();
    EXPECT_EQ(first.posts, 1);
    // A refused read does not post its event, so a caller must go by the return value and not
    // wait.
    EXPECT_EQ(second.posts, 0);
}

TEST_F(StoreTest, AnErrorLogNoMemberTookIsWrittenWithTheNextStore) {
    addMembers(2);
    makeArray(1);
    source.volumes[0].log.addEntry(0x2A, 1, 7, 0x123);
    // Matches the log's origin tag alone, so the image writes of the same store succeed.
    harness_->hook = [](HarnessDisk&, QobIoReq& r) { return failWrites(r, kErrorLogIoOrigin); };
    onWorker([&] { mgr->storeMpb(kMpbStoreConfigChange); });
    EXPECT_EQ(mgr->lastOutcome, MpbStoreOutcome::Written);  // the image itself reached the members
    EXPECT_TRUE(source.log.isDirty());
    // One failure for each of the two members. With no copy written, the log has to stay dirty.
    EXPECT_EQ(mgr->errorLogWriteFailures, 2u);

    harness_->hook = nullptr;
    // No entry is added in between and the reason for the store is another one; the dirty log by
    // itself gets it written.
    onWorker([&] { mgr->storeMpb(kMpbStoreCleanDirty); });
    EXPECT_FALSE(source.log.isDirty());
    // The log lies 256 sectors into the reserved area, which starts 417 sectors before the end:
    // 1048576 - 417 + 256 = 1048415.
    const ULONG64 lba = (1u << 20) - 417 + 256;
    std::vector<UCHAR> onDisk(kErrorLogSectors * 512);
    harness_->disk(1).store().read(lba, kErrorLogSectors, onDisk);
    EXPECT_EQ(mpbGet32(onDisk.data(), ErrorLogImage::TotalEntries), 1u);
}

TEST_F(StoreTest, AnArrayWithoutVolumesHasNoErrorLogToReadOrWrite) {
    addMembers(2);
    makeArray(1);
    // Removed after makeArray, so the manager is fully set up and merely finds no volume when it
    // asks the source.
    source.volumes.clear();
    onWorker([&] { mgr->storeMpb(kMpbStoreConfigChange); });
    bool read = true;
    onWorker([&] { read = mgr->readErrorLog(QobEvent{&ArrayMpbMgr::noOp, nullptr, 0}); });
    EXPECT_FALSE(read);
    // Covers both the store and the refused read: neither may issue a request with the log's tag.
    for (const auto& r : harness_->diskIos()) {
        EXPECT_NE(r.originTag, kErrorLogIoOrigin);
    }
    EXPECT_EQ(verdictOn(0), MpbVerdict::Valid);
}

}  // namespace
}  // namespace storetest
