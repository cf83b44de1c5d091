// Disk actions and disk state changes on the whole engine: the refusals of
// every action, a SMART trip raised by polling, a failed member holding its
// array's write replies until the failure is on disk, a stripe brought back
// by "mark good" after a restart without one of its members, and the steps a
// drive's arrival takes. Every stored image is read back with the driver's
// own parser.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "os/eventlog/EventLog.h"
#include "platform/EventLogWriter.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/EngineStart.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/DiskMpbMgr.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/metadata/MpbParser.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr char kVolume[] = "Striped";
// Blocks that each member gives to the volume: 16384. volumeBlocks() derives the volume's size
// from it, so the map and the device record in one image agree.
constexpr ULONG64 kPerMember = 1u << 14;

// Fixture for tests that act on the whole engine and then look at two places: the engine's own
// objects (Disk, CfgDisk, CfgArray) and the images on the simulated drives. A typical test calls
// bringUpVolume(), starts something with runAction(), and compares parsedImage() with the flags in
// memory. Drive errors are played through the one hook each simulated disk has, so setting a new
// hook replaces the one before it.
class DiskActionTest : public e2etest::E2eTest {
protected:
    RaidCfgMgr& cfgMgr() { return *engine().raidCfgMgr; }
    CfgDisk* cfg(const std::string& serial) { return cfgMgr().findCfgDiskBySerial(serial.c_str()); }

    // A RAID `level` volume over the serials, on disks 0.., brought up.
    RaidDev* bringUpVolume(UCHAR level, const std::vector<std::string>& serials, UCHAR copies = 1) {
        // The order matters: the drives must exist before images can be put on them, and the
        // images must be there before bringUp() lets the engine read its configuration. Disk i
        // gets serial i.
        start(static_cast<ULONG>(serials.size()));
        writeVolume(level, serials, copies);
        bringUp(serials);
        // Callers check this pointer for null, which is also how a volume that did not come up is
        // noticed.
        return engine().findRaidDev(kVolume);
    }

    // Builds one image that describes all the members and puts the same bytes on each of them,
    // beginning at disk firstDisk. Two arrays on one machine need different disks, names and
    // families, as in the linking test: disks 0 and 1 with family 0x1234, disks 2 and 3 with
    // 0x5678.
    void writeVolume(UCHAR level, const std::vector<std::string>& serials, UCHAR copies = 1, ULONG firstDisk = 0,
                     const char* name = kVolume, ULONG family = 0x1234) {
        TestArray array;
        for (ULONG i = 0; i < serials.size(); ++i) {
            // The third argument follows the disk's index on the machine and not its place in the
            // array: with firstDisk 2, the second member is disk 3 and gets 0x300.
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, (firstDisk + i) << 8));
        }
        MpbMapRecord map = testMap(level, static_cast<UCHAR>(serials.size()), 64, kPerMember, copies);
        array.devs.push_back(testDev(name, volumeBlocks(level, serials.size(), copies), map));
        readtest::ImageLineage lineage;
        lineage.family = family;
        const std::vector<UCHAR> bytes = image(array, lineage);
        // A gtest ASSERT needs a function that returns void and leaves only this helper. The
        // calling test goes on, and must look at HasFatalFailure() or at a later result to stop.
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < serials.size(); ++i) {
            writeImage(firstDisk + i, bytes);
        }
    }

    // The volume's size in blocks. A two-disk stripe has 2 * 16384 = 32768 and a two-disk mirror
    // with 2 copies 16384 * 2 / 2 = 16384. Any other level gives up one member's worth: three
    // members leave 32768. For level 1 the copies must be passed, since the default of 1 would
    // count all members as capacity.
    static ULONG64 volumeBlocks(UCHAR level, size_t members, UCHAR copies) {
        if (level == 1) {
            return kPerMember * members / copies;
        }
        return level == 0 ? kPerMember * members : kPerMember * (members - 1);
    }

    // Request type 2 as management sends it: the action written into the
    // disk's record, then the disk actions started; the result, once all
    // that the actions started has run.
    ULONG runAction(const std::string& serial, ULONG action) {
        // A start value other than 0, so that a call that never ran on the worker cannot be taken
        // for "started".
        ULONG result = 0xFFFF;
        // The record is filled in and the actions are started in one run on the worker, so no
        // other engine work comes between the two. The serial must already have a configuration
        // record, because the pointer is used unchecked.
        harness().runOnWorker([&] {
            cfg(serial)->pendingAction = action;
            result = cfgMgr().triggerDiskActions(0);
        });
        // The returned value only tells whether the action was accepted. What became of it is in
        // the record's actionResult, and an action whose store is held or waits for a timer is
        // still running after this; tests then advance the clock or complete the held request.
        harness().settle();
        return result;
    }

    // The disk's image, which must pass the parser.
    std::vector<UCHAR> parsedImage(ULONG disk) {
        std::vector<UCHAR> bytes = readImage(disk);
        MpbLayout layout{};
        MpbFault fault = MpbFault::None;
        // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that
        // returns a value. The failure is recorded and the caller goes on with what it gets.
        EXPECT_FALSE(bytes.empty()) << "disk " << disk << " holds no image";
        if (bytes.empty()) {
            // The readers below accept an empty image: diskStatus() gives 0xFFFFFFFF, mapState()
            // 0xFFFF and generationOf() 0.
            return bytes;
        }
        EXPECT_EQ(MpbParser::parse(bytes.data(), static_cast<ULONG>(bytes.size()), static_cast<ULONG>(bytes.size()),
                                   &layout, &fault),
                  MpbVerdict::Valid)
            << "disk " << disk << " fault " << static_cast<ULONG>(fault);
        return bytes;
    }

    // The status word of the serial's disk entry; 0xFFFFFFFF when absent.
    static ULONG diskStatus(const std::vector<UCHAR>& image, const std::string& serial) {
        if (image.size() < MpbHdr::Size) {
            return 0xFFFFFFFFu;
        }
        const ULONG disks = mpbGet8(image.data(), MpbHdr::DiskCount);
        for (ULONG i = 0; i < disks; ++i) {
            // The disk entries follow the header directly and have one fixed size, so entry 2
            // begins two entry sizes after the header's end.
            const size_t at = MpbHdr::Size + static_cast<size_t>(i) * MpbDisk::Size;
            // The count comes from the image itself; an entry that would reach past the end of the
            // bytes ends the search instead of being read.
            if (at + MpbDisk::Size > image.size()) {
                break;
            }
            const UCHAR* entry = image.data() + at;
            // The serial stands at the start of the entry in 16 bytes and need not be terminated
            // when it fills them, hence strnlen. A serial longer than 16 characters would never
            // compare equal here.
            if (std::string(reinterpret_cast<const char*>(entry), strnlen(reinterpret_cast<const char*>(entry), 16)) ==
                serial) {
                return mpbGet32(entry, MpbDisk::Status);
            }
        }
        return 0xFFFFFFFFu;
    }

    // The state of the named volume's first map. The name is first copied into a zero-filled
    // buffer one byte longer than the field, so it is terminated even at full length, and a longer
    // name is cut to the field's length.
    static ULONG mapState(const std::vector<UCHAR>& image, const char* volume = kVolume) {
        char name[MpbDev::NameLength + 1] = {};
        memcpy(name, volume, strnlen(volume, MpbDev::NameLength));
        const UCHAR* dev = image.empty() ? nullptr : findMpbRaidDevByName(image.data(), name);
        // The map lies behind the device record and the volume record, both of fixed size. 0xFFFF
        // for an empty image or an unknown name lies outside what one byte can hold, so it equals
        // no stored state.
        return dev != nullptr ? mpbGet8(dev + MpbDev::Size + MpbVol::Size, MpbMap::State) : 0xFFFF;
    }

    static ULONG generationOf(const std::vector<UCHAR>& image) {
        return image.size() >= MpbHdr::Size ? mpbGet32(image.data(), MpbHdr::Generation) : 0;
    }

    // A write of `sectors` at `lba` submitted to the volume's path; runs
    // until the machine settles (it may still be unreplied then).
    std::unique_ptr<maptest::PlannedIo> submitWrite(RaidDev* volume, ULONG64 lba, ULONG sectors, uint64_t seed) {
        // The request lives inside this object, and the engine keeps pointers to it and to its
        // buffer until the reply. The caller must therefore hold on to the returned pointer at
        // least until request.done is true.
        auto p = std::make_unique<maptest::PlannedIo>();
        p->lba = lba;
        p->bytes = sectors * 512;
        p->write = true;
        p->buffer = maptest::fragmentedBuffer(p->bytes, {4096, 700}, seed);
        p->request.io.init();
        p->request.io.command = QobIoCmd::Write;
        p->request.io.lba = p->lba;
        p->request.io.byteCount = p->bytes;
        p->request.io.originTag = QobIoOrigin::Host;
        p->request.io.sgl = const_cast<SglEntry*>(p->buffer.sgl());
        p->request.io.sglLength = p->buffer.sglWords;
        // The callback captures nothing and finds its request through the context pointer. It
        // copies the status out of the engine's request, so a test can read the outcome from the
        // HostRequest alone.
        p->request.io.finalCallback = [](void* context, QobIoReq* io) {
            auto* request = static_cast<maptest::HostRequest*>(context);
            request->status = io->status;
            request->detail = io->detail;
            // Counted and not just flagged, so that a test can tell one reply from two.
            ++request->completions;
            request->done = true;
        };
        p->request.io.finalContext = &p->request;
        p->request.done = false;
        // Submission goes in as an event to the volume's I/O path, with the address of the request
        // as the event's argument.
        harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&p->request.io)});
        harness().settle();
        return p;
    }

    // Every request of the disk ends "not powered", as for a pulled drive.
    void pull(ULONG disk) {
        // The hook answers every request itself, reads, writes and metadata alike, so nothing
        // reaches the medium from here on. It stays in force until the test sets another hook or
        // nullptr.
        harness().disk(disk).hook = [](enginetest::HarnessDisk&, QobIoReq&) {
            enginetest::DiskIoDecision decision;
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::NotPowered};
            return decision;
        };
    }

    // The disk's metadata writes end with a medium error.
    void failMetadataWrites(ULONG disk) {
        harness().disk(disk).hook = [](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            // Only requests tagged as metadata writes are failed. The others keep the default
            // decision and are served by the simulated drive, so data can still be written to a
            // disk whose metadata cannot.
            if (request.originTag == kMpbWriteOrigin) {
                decision.action = enginetest::DiskIoAction::Complete;
                decision.status = {kQobStatusError, QobIoDetail::MediumError};
            }
            return decision;
        };
    }

    // The drive arrives as the port layer brings it, through the engine's
    // arrival handler.
    Disk* arriveThroughEngine(ULONG index, const std::string& serial) {
        // Each call makes a fresh identity that the fixture keeps, so the engine may go on
        // referring to it after this function has returned.
        DeviceIdentity& identity = identityFor(index, serial);
        Disk* arrived = nullptr;
        harness().runOnWorker([&] { arrived = engineDiskArrived(&engine(), identity); });
        harness().settle();
        return arrived;
    }

    // Returns a new, zeroed record on every call, also for the same disk, with plain values that
    // describe a drive the engine accepts. A test changes single fields through the reference
    // before it lets the drive arrive.
    DeviceIdentity& identityFor(ULONG index, const std::string& serial) {
        auto& drive = harness().disk(index);
        DeviceIdentity& identity = identities_.emplace_back();
        std::memset(&identity, 0, sizeof(identity));
        identity.device = drive.handle();
        // The capacity is given in 512-byte blocks whatever the drive's own sector size: 1000
        // sectors of 4096 bytes become 8000. That fits the logical block size of 512 set below.
        identity.capacity = drive.store().capacity() * drive.store().sectorSize() / 512;
        // At most the size of the field is copied. The memset above leaves zeros behind a shorter
        // serial, while one that fills the field has no terminator.
        std::memcpy(identity.serial, serial.data(), std::min(serial.size(), sizeof(identity.serial)));
        // Exactly 24 characters padded with blanks, copied without the literal's terminator.
        std::memcpy(identity.texts, "HBXSIM  HARNESS DISK    ", 24);
        identity.target = static_cast<UCHAR>(index);
        identity.logicalBlockSize = 512;
        identity.maxTransfer = 128u << 10;
        return identity;
    }

    // A deque, because emplace_back on it leaves references to older elements valid; a vector
    // could move them while a test or the engine still uses them. Clear it only after the harness
    // is gone.
    std::deque<DeviceIdentity> identities_;  // kept while the drives are present
};

// Counts how often an event is delivered. event() puts this object's address into the event, so a
// Counter must outlive each event it handed out and must not be moved in between.
struct Counter {
    int calls = 0;
    static void hit(void* counter, ULONG_PTR) { ++static_cast<Counter*>(counter)->calls; }
    QobEvent event() { return QobEvent{&Counter::hit, this, 0}; }
};

// ---------------------------------------------------------------- refusals

TEST_F(DiskActionTest, EveryActionIsRefusedWhenTheDiskIsNotInTheStateItNeeds) {
    const std::vector<std::string> serials = {"DA-REF-0", "DA-REF-1"};
    // A real array is needed even though the flags are forced later, because the cases also set
    // the array's own action.
    ASSERT_NE(bringUpVolume(0, serials), nullptr);
    CfgDisk* disk = cfg(serials[0]);
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(disk->array, nullptr);

    using F = ULONG;
    // One refusal: the state that the disk and its array are put in, the action asked for, and the
    // result expected.
    struct Case {
        ULONG action;
        F flags;          // the Disk's flags besides DETECTED
        bool rebuilding;  // the disk's array rebuilds
        bool unlock2;     // the disk's second unlock byte
        ConfigResult expected;
    };
    const ConfigResult kIllegal = ConfigResult::IllegalDiskAction;
    // Where the expected result is not kIllegal, the disk's own flags allow the action and the
    // refusal comes from its surroundings. Mark good on a failed member passes the flag check and
    // is then stopped by the rebuilding array; accelerate on a pass-through disk gets as far as
    // the missing NV cache; a member may leave an array, but not while volumes map it.
    const Case cases[] = {
        {19, 0, false, false, kIllegal},
        {200, 0, false, false, kIllegal},
        // claim: a pass-through disk only, and no spare, member or mounted-apart one
        {1, 0, false, false, kIllegal},
        {1, DiskFlag::Passthru | DiskFlag::Spare, false, false, kIllegal},
        {1, DiskFlag::Passthru | DiskFlag::Configured, false, false, kIllegal},
        {1, DiskFlag::Passthru | DiskFlag::MountedApart, false, false, kIllegal},
        // make pass-through
        {2, DiskFlag::Spare, false, false, kIllegal},
        {2, DiskFlag::Configured, false, false, kIllegal},
        {2, DiskFlag::Passthru, false, false, kIllegal},
        {2, DiskFlag::Offline, false, false, kIllegal},
        {2, DiskFlag::Formatting | DiskFlag::FormatSucceeded, false, false, kIllegal},
        {2, DiskFlag::ConfigIsUprev, false, false, kIllegal},
        {2, DiskFlag::PoweredOff, false, false, kIllegal},
        // mark failed
        {3, DiskFlag::Failed, false, false, kIllegal},
        {3, DiskFlag::Passthru, false, false, kIllegal},
        // mark good: a failed disk, and not while its array rebuilds
        {4, DiskFlag::Configured, false, false, kIllegal},
        {4, DiskFlag::Configured | DiskFlag::Failed, true, false, ConfigResult::ArrayRebuilding},
        // make spare
        {5, DiskFlag::Spare, false, false, kIllegal},
        {5, DiskFlag::Configured, false, false, kIllegal},
        {5, DiskFlag::Failed, false, false, kIllegal},
        {5, DiskFlag::Passthru, false, false, kIllegal},
        {5, DiskFlag::SmartEventTriggered, false, false, kIllegal},
        {5, 0, false, true, kIllegal},
        // remove spare: a spare that is no member
        {7, DiskFlag::Configured, false, false, kIllegal},
        {7, DiskFlag::Spare | DiskFlag::Configured, false, false, kIllegal},
        // nothing: not on a spare or a member
        {8, DiskFlag::Spare, false, false, kIllegal},
        {8, DiskFlag::Configured, false, false, kIllegal},
        // offline / online
        {9, DiskFlag::Configured | DiskFlag::Offline, false, false, kIllegal},
        {10, DiskFlag::Configured, false, false, kIllegal},
        {10, DiskFlag::Configured | DiskFlag::Offline, true, false, ConfigResult::ArrayRebuilding},
        // drop the metadata role: a disk with metadata, no pass-through one
        {11, DiskFlag::Configured, false, false, kIllegal},
        {11, DiskFlag::ConfigOnDisk | DiskFlag::Passthru, false, false, kIllegal},
        // SMART event: raise once, clear only a raised one
        {14, DiskFlag::Configured | DiskFlag::SmartEventTriggered, false, false, kIllegal},
        {15, DiskFlag::Configured, false, false, kIllegal},
        // accelerate: a pass-through disk, and this engine has no NV cache
        {17, DiskFlag::Configured, false, false, kIllegal},
        {17, DiskFlag::Passthru, false, false, ConfigResult::NvCacheNotPresent},
        // leave the array: a member only, and not while volumes map it
        {18, 0, false, false, kIllegal},
        {18, DiskFlag::Configured, false, false, ConfigResult::ArrayNotStable},
        // any action while the disk is being formatted
        {12, DiskFlag::Configured | DiskFlag::Formatting, false, false, kIllegal},
        {6, DiskFlag::Configured | DiskFlag::Formatting, false, false, kIllegal},
    };
    Disk* runtime = disk->disk;
    // Taken before the loop, since the cases overwrite the flags completely and the engine must
    // get its real ones back.
    const ULONG savedFlags = runtime->flags;
    // The image and the count of disk requests form the baseline for the whole loop: no refusal
    // may write to a disk or even read from one.
    const std::vector<UCHAR> before = parsedImage(0);
    const size_t ios = harness().diskIos().size();
    for (const Case& c : cases) {
        SCOPED_TRACE("action " + std::to_string(c.action) + " flags " + std::to_string(c.flags));
        // All three values are written anew for each case, including the false ones, so nothing
        // carries over from the case before. It is done on the worker, where the engine itself
        // uses these fields.
        harness().runOnWorker([&] {
            runtime->flags = DiskFlag::Detected | c.flags;
            runtime->unlock2 = c.unlock2 ? 1 : 0;
            disk->array->action = c.rebuilding ? ArrayAction::Rebuild : ArrayAction::None;
        });
        EXPECT_EQ(runAction(serials[0], c.action), static_cast<ULONG>(c.expected));
        // The refusal has to show in the return value and in the record. Running and pending
        // action must both be back at zero, or the next case would meet the remains of this one.
        EXPECT_EQ(disk->actionResult, c.expected);
        EXPECT_EQ(disk->runningAction, 0);
        EXPECT_EQ(disk->pendingAction, 0u);
        EXPECT_EQ(runtime->flags, DiskFlag::Detected | c.flags) << "a refused action changed the disk";
        EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    }
    harness().runOnWorker([&] {
        runtime->flags = savedFlags;
        runtime->unlock2 = 0;
        disk->array->action = ArrayAction::None;
    });
    EXPECT_EQ(harness().diskIos().size(), ios) << "a refused action reached a disk";
    EXPECT_EQ(readImage(0), before);
    EXPECT_FALSE(aborted());
}

TEST_F(DiskActionTest, ARequestWhileADiskActionRunsIsRefusedWith35AndTheRunningOneEndsOnce) {
    const std::vector<std::string> serials = {"DA-BUSY-0", "DA-BUSY-1"};
    ASSERT_NE(bringUpVolume(0, serials), nullptr);
    std::vector<QobIoReq*> held;
    CfgArray* array = cfg(serials[0])->array;
    // The action's own store is held (the array's lock is held for it).
    harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        // The test on the lock separates the action's own store from metadata writes that the
        // engine makes for other reasons; those still go through.
        if (request.originTag == kMpbWriteOrigin && array->diskActionsLock == CfgArray::DiskActionsLock::Held) {
            // The hook captures held and array by reference, so both must live until the hook is
            // taken off again.
            held.push_back(&request);
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    // Write cache off is stored in the array's metadata: it runs until that
    // store is on disk.
    EXPECT_EQ(runAction(serials[0], 13), 0u);
    harness().advanceSeconds(2);
    harness().settle();
    ASSERT_FALSE(held.empty());
    // The action was accepted with 0 but has not ended: it counts as running for as long as its
    // store is unanswered. The flag on the Disk is set already, so memory runs ahead of the
    // metadata here.
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 1u);
    EXPECT_EQ(cfg(serials[0])->disk->flags & DiskFlag::WriteCacheDisabled, DiskFlag::WriteCacheDisabled);
    EXPECT_EQ(runAction(serials[1], 12), static_cast<ULONG>(ConfigResult::DiskActionsInProgress));
    // Unlike the illegal requests of the test above, this refusal leaves the pending action in the
    // record. The test clears it further down, as the next trigger would otherwise find actions on
    // two disks.
    EXPECT_EQ(cfg(serials[1])->pendingAction, 12u) << "the refused request leaves nothing started";

    // The hook goes first. Completing a held write can lead to further writes, and with the hook
    // still set these would be held too and added to the vector while the loop walks over it.
    harness().disk(1).hook = nullptr;
    for (QobIoReq* request : held) {
        harness().completeHeld(request, QobIoStatus{0, 0});
    }
    harness().settle();
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_EQ(cfg(serials[0])->actionResult, ConfigResult::Ok);
    // (The held write was completed without reaching the medium: only the
    // other member holds the new image.)
    const std::vector<UCHAR> stored = parsedImage(0);
    // Only the acting disk's entry may carry the flag, although the image lists both members.
    EXPECT_NE(diskStatus(stored, serials[0]) & DiskFlag::WriteCacheDisabled, 0u);
    EXPECT_EQ(diskStatus(stored, serials[1]) & DiskFlag::WriteCacheDisabled, 0u);
    // The array's lock went back: the next action runs, and reaches both.
    cfg(serials[1])->pendingAction = 0;
    // Action 12 takes back what 13 did. Being accepted with 0 shows that the running action and
    // the array's lock were both released.
    EXPECT_EQ(runAction(serials[0], 12), 0u);
    harness().advanceSeconds(2);
    harness().settle();
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_EQ(cfg(serials[0])->disk->flags & DiskFlag::WriteCacheDisabled, 0u);
    for (ULONG i = 0; i < 2; ++i) {
        const std::vector<UCHAR> image = parsedImage(i);
        EXPECT_EQ(diskStatus(image, serials[0]) & DiskFlag::WriteCacheDisabled, 0u) << "disk " << i;
        // Disk 1 missed the earlier image, because its write was answered without being carried
        // out. Equal generations show that this store reached both members.
        EXPECT_EQ(generationOf(image), generationOf(parsedImage(0))) << "disk " << i;
    }
    EXPECT_FALSE(aborted());
}

// The action that carries nothing out must still end: a disk action left
// running refuses every later request with 35.
TEST_F(DiskActionTest, TheNoOperationActionEndsAtOnce) {
    const std::vector<std::string> serials = {"DA-NOP-0", "DA-NOP-1"};
    ASSERT_NE(bringUpVolume(0, serials), nullptr);
    EXPECT_EQ(runAction(serials[0], 6), 0u);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_EQ(cfg(serials[0])->actionResult, ConfigResult::Ok);
    EXPECT_EQ(runAction(serials[1], 6), 0u) << "a later request is not refused";
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- SMART

TEST_F(DiskActionTest, ASmartTripOnAMemberIsLoggedFlaggedAndStored) {
    const std::vector<std::string> serials = {"DA-SMART-0", "DA-SMART-1"};
    // The period is set before the engine comes up. With 30 seconds between polls, advancing the
    // clock by 31 brings one pass, and another 31 brings the second at 60 of 62 seconds.
    harness().setRegistry("smartPollPeriod", 30);
    RaidDev* volume = bringUpVolume(0, serials);
    ASSERT_NE(volume, nullptr);
    harness().settle();
    // Entries older than this count do not belong to the trip and are left out of both counts
    // below.
    const size_t logged = hbxos::EventLog::current().entries().size();
    const ULONG generation = generationOf(parsedImage(0));

    // Only the answer to the SMART query changes. Ordinary reads and writes of the disk still
    // succeed, so what follows comes from the polling and not from an I/O error.
    harness().disk(1).smartStatus = QobIoStatus{kQobStatusError, QobIoDetail::HardwareError};
    harness().advanceSeconds(31);
    harness().settle();

    Disk* disk = cfg(serials[1])->disk;
    EXPECT_NE(disk->flags & DiskFlag::SmartEventTriggered, 0u);
    EXPECT_EQ(cfg(serials[0])->disk->flags & DiskFlag::SmartEventTriggered, 0u);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_EQ(cfg(serials[1])->actionResult, ConfigResult::Ok);
    const auto& entries = hbxos::EventLog::current().entries();
    int smartEntries = 0;
    for (size_t i = logged; i < entries.size(); ++i) {
        if (entries[i].code == kEventSmart) {
            ++smartEntries;
            ASSERT_FALSE(entries[i].strings.empty());
            EXPECT_EQ(entries[i].strings[0], serials[1]);
        }
    }
    EXPECT_EQ(smartEntries, 1);
    // Each member's image lists both disks, so the tripped disk's flag must also be found in the
    // image of the healthy one.
    for (ULONG i = 0; i < 2; ++i) {
        const std::vector<UCHAR> image = parsedImage(i);
        EXPECT_NE(diskStatus(image, serials[1]) & DiskFlag::SmartEventTriggered, 0u) << "disk " << i;
        EXPECT_EQ(diskStatus(image, serials[0]) & DiskFlag::SmartEventTriggered, 0u) << "disk " << i;
        EXPECT_GT(generationOf(image), generation);
        EXPECT_EQ(mapState(image), MpbMap::StateNormal) << "a prediction fails nothing";
    }

    // The next pass finds the flag raised already: no second entry.
    harness().advanceSeconds(31);
    harness().settle();
    // The count starts over from the same position in the log, so the expected 1 is the total of
    // both passes and not one more entry.
    smartEntries = 0;
    for (size_t i = logged; i < entries.size(); ++i) {
        smartEntries += entries[i].code == kEventSmart ? 1 : 0;
    }
    EXPECT_EQ(smartEntries, 1);

    // And a restart finds the flag in the metadata.
    restart(serials);
    EXPECT_NE(engine().diskTable.findDisk(serials[1].c_str())->flags & DiskFlag::SmartEventTriggered, 0u);
    // Clearing it is stored too.
    EXPECT_EQ(runAction(serials[1], 15), 0u);
    EXPECT_EQ(diskStatus(parsedImage(0), serials[1]) & DiskFlag::SmartEventTriggered, 0u);
    EXPECT_FALSE(aborted());
}

// A trip found while another disk's action runs waits for that action's end
// and is raised then, not lost.
TEST_F(DiskActionTest, ASmartTripDuringAnotherDisksActionIsRaisedWhenThatActionEnds) {
    const std::vector<std::string> serials = {"DA-DEFER-0", "DA-DEFER-1"};
    RaidDev* volume = bringUpVolume(0, serials);
    ASSERT_NE(volume, nullptr);
    CfgArray* array = volume->array;
    std::vector<QobIoReq*> held;
    harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        // Again only the store made under the array's lock is held, which keeps the first disk's
        // action running while the trip is found.
        if (request.originTag == kMpbWriteOrigin && array->diskActionsLock == CfgArray::DiskActionsLock::Held) {
            held.push_back(&request);
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    EXPECT_EQ(runAction(serials[0], 13), 0u);
    harness().advanceSeconds(2);
    harness().settle();
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(cfgMgr().countRunningDiskActions(), 1u);

    harness().disk(1).smartStatus = QobIoStatus{kQobStatusError, QobIoDetail::HardwareError};
    // The polling pass is called directly instead of advancing the clock, so the first action is
    // still waiting for its held store when the trip comes in.
    harness().runOnWorker([&] { RaidQob::smartInterval(&engine(), 0); });
    harness().settle();
    // The trip is parked in the disk's own record as a deferred action. The flag stays clear until
    // that action really runs.
    EXPECT_EQ(cfg(serials[1])->deferredAction, kCfgDiskActionSmartEvent);
    EXPECT_EQ(cfg(serials[1])->disk->flags & DiskFlag::SmartEventTriggered, 0u);

    harness().disk(1).hook = nullptr;
    for (QobIoReq* request : held) {
        harness().completeHeld(request, QobIoStatus{0, 0});
    }
    harness().settle();
    // The end of the first action lets the deferred one start, and this one needs a store of its
    // own before it ends; hence the extra time after the held writes are answered.
    harness().advanceSeconds(2);
    harness().settle();
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_EQ(cfg(serials[1])->deferredAction, 0u);
    EXPECT_NE(cfg(serials[1])->disk->flags & DiskFlag::SmartEventTriggered, 0u);
    // The held write never reached disk 1, yet its image must show the write cache flag as well.
    // The store made for the SMART flag writes the array's whole state, and so brings the earlier
    // change along.
    for (ULONG i = 0; i < 2; ++i) {
        const std::vector<UCHAR> image = parsedImage(i);
        EXPECT_NE(diskStatus(image, serials[1]) & DiskFlag::SmartEventTriggered, 0u) << "disk " << i;
        EXPECT_NE(diskStatus(image, serials[0]) & DiskFlag::WriteCacheDisabled, 0u) << "disk " << i;
    }
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- a member's failure

TEST_F(DiskActionTest, WritesHeldForAFailureThatNoMemberStoredAreNotRepliedAsSuccess) {
    const std::vector<std::string> serials = {"DA-HELD-0", "DA-HELD-1"};
    RaidDev* volume = bringUpVolume(1, serials, 2);
    ASSERT_NE(volume, nullptr);
    // A first write marks the volume dirty (that mark is stored).
    auto first = submitWrite(volume, 0, 64, 6);
    // This write must be over before the faults are set. Otherwise the store of the dirty mark
    // would fail too, and the second write would meet that instead of the member's failure.
    ASSERT_TRUE(first->request.done);
    ASSERT_EQ(first->request.status, 0);
    pull(1);
    failMetadataWrites(0);
    // Disk 0 still takes the data, while disk 1 answers nothing but errors. The mirror now has to
    // record that disk 1 is bad, and neither disk accepts that record.
    auto write = submitWrite(volume, 64, 64, 7);
    EXPECT_EQ(cfg(serials[1])->knownBad, 1) << "the write met the failure";
    EXPECT_NE(volume->array->repliesHeldForFailure, 0);
    EXPECT_FALSE(write->request.done) << "replied before the failure was stored";
    // The store is tried again each second and then given up.
    harness().advanceSeconds(8);
    harness().settle();
    ASSERT_TRUE(write->request.done);
    // If the host were told "done" here, the stored metadata would still call both copies good,
    // although disk 1 lacks this data. After a restart a read could then return the old content.
    EXPECT_NE(write->request.status, 0) << "a write whose failure record reached no disk was acknowledged";
    // Giving up must release the reply exactly once and leave neither a hold count nor a queued
    // reply on the volume, as the next two checks show.
    EXPECT_EQ(write->request.completions, 1);
    EXPECT_EQ(volume->array->repliesHeldForFailure, 0);
    EXPECT_EQ(volume->pendingRepliesHead, nullptr);
}

TEST_F(DiskActionTest, AFailureNotificationAlwaysCompletesItsCaller) {
    const std::vector<std::string> serials = {"DA-NOTE-0", "DA-NOTE-1"};
    // Written out by hand because bringUpVolume() makes only as many disks as there are serials,
    // and this test needs a third one that belongs to no array.
    start(3);
    writeVolume(1, serials, 2);
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    CfgArray* array = volume->array;
    ASSERT_NE(array, nullptr);
    Disk* outsider = arriveThroughEngine(2, "DA-NOTE-X");
    ASSERT_NE(outsider, nullptr);

    // A disk that is no member of the array.
    Counter notMember;
    // There is no failure to store for a foreign disk, so nothing would ever trigger the event
    // later; the caller has to be answered regardless.
    harness().runOnWorker([&] { array->diskFailNotify(outsider, notMember.event()); });
    harness().settle();
    EXPECT_EQ(notMember.calls, 1);

    // Two reports of the same failure: both callers hear of it once the
    // failure is on disk, not before.
    std::vector<QobIoReq*> held;
    // With disk 1 pulled below, disk 0 is the only place where the failure can be recorded.
    // Holding its metadata writes therefore holds back the moment at which the callers may be
    // told.
    harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.originTag == kMpbWriteOrigin) {
            held.push_back(&request);
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    pull(1);
    Counter first;
    Counter second;
    Disk* failed = cfg(serials[1])->disk;
    // Both reports are made in one run on the worker, so the second arrives while the first is
    // still waiting for its store.
    harness().runOnWorker([&] {
        array->diskFailNotify(failed, first.event());
        array->diskFailNotify(failed, second.event());
    });
    harness().settle();
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 0);
    harness().disk(0).hook = nullptr;
    for (size_t i = 0; i < held.size(); ++i) {
        harness().completeHeld(held[i], QobIoStatus{0, 0});
        harness().settle();
    }
    // Exactly one call each: the second report is neither dropped nor answered twice, even though
    // both are served by the same failure.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_NE(diskStatus(parsedImage(0), serials[1]) & DiskFlag::Failed, 0u);
    EXPECT_EQ(mapState(parsedImage(0)), MpbMap::StateDegraded);

    // A failure report of a disk already known bad is ignored, and its caller completed.
    Counter again;
    harness().runOnWorker([&] { cfgMgr().whenDiskStateChanges(cfg(serials[1]), 0, again.event()); });
    harness().settle();
    EXPECT_EQ(again.calls, 1);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- mark good

TEST_F(DiskActionTest, AStripeThatCameUpWithoutAMemberIsBroughtBackByMarkGood) {
    const std::vector<std::string> serials = {"DA-GOOD-0", "DA-GOOD-1"};
    RaidDev* volume = bringUpVolume(0, serials);
    ASSERT_NE(volume, nullptr);
    // A copy of the volume's expected content in memory. The batches update it, and expectVolume()
    // compares the real volume with it after each change of state below.
    maptest::ReferenceVolume model(volumeBlocks(0, 2, 1));
    // The fixed seed gives the same batches in every run, so a failure can be repeated.
    std::mt19937_64 random(0x600D);
    for (int round = 0; round < 3; ++round) {
        maptest::IoBatch batch = maptest::planBatch(random, model.bytes.size() / 512, 8, 512);
        for (auto& p : batch) {
            // The planned batch may contain reads; turning them all into writes puts as much known
            // data on the stripe as possible.
            p->write = true;
        }
        runBatch(volume, batch);
        maptest::checkBatch(batch, model, "before the restart");
    }
    harness().advanceSeconds(6);
    harness().settle();

    // Restart with the second member absent: the stripe cannot serve.
    std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
    std::vector<enginetest::HarnessDiskConfig> configs;
    for (ULONG i = 0; i < harness().diskCount(); ++i) {
        configs.push_back(harness().disk(i).config);
        media.push_back(harness().disk(i).releaseStore());
    }
    // The old harness goes first, then the engine's static state is reset, and only then are disks
    // added; the first harness() call after the reset works on a new machine.
    harness_.reset();
    enginetest::resetImageStatics();
    for (size_t i = 0; i < media.size(); ++i) {
        harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
    }
    startEngine();
    // Both media are present again, but only the first one is announced. The event that ends
    // enumeration then makes the engine settle for what it has, and a stripe without one of its
    // members is failed.
    ASSERT_NE(arrive(0, serials[0]), nullptr);
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapFailed);
    harness().advanceSeconds(3);
    harness().settle();
    // Read now but checked after the member's return, because that return clears the flag and the
    // stored status with it.
    const ULONG failedStatus = diskStatus(parsedImage(0), serials[1]);

    // The member comes back and the stripe is whole again by itself; failed
    // by management then, marking it good makes the stripe whole again.
    ASSERT_NE(arriveThroughEngine(1, serials[1]), nullptr);
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
    // The volume is looked up again after the arrival instead of relying on the pointer from
    // before it.
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    CfgDisk* returned = cfg(serials[1]);
    ASSERT_NE(returned, nullptr);
    EXPECT_NE(failedStatus & DiskFlag::Failed, 0u) << "the absent member was stored failed";
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapNormal) << "its return alone did not revive the stripe";
    EXPECT_EQ(returned->disk->flags & DiskFlag::Failed, 0u);
    expectVolume(volume, model);
    // "Mark good" needs a failed disk: management fails it first.
    EXPECT_EQ(runAction(serials[1], 3), 0u);
    EXPECT_NE(returned->disk->flags & DiskFlag::Failed, 0u);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapFailed);
    EXPECT_EQ(runAction(serials[1], 4), 0u);
    EXPECT_EQ(returned->actionResult, ConfigResult::Ok);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    // Back to normal directly, without a rebuild: a stripe has nothing to rebuild from, and the
    // untouched member still fits. The comparison with the model afterwards shows that the content
    // is unharmed.
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(returned->disk->flags & DiskFlag::Failed, 0u);
    for (ULONG i = 0; i < 2; ++i) {
        const std::vector<UCHAR> image = parsedImage(i);
        EXPECT_EQ(mapState(image), MpbMap::StateNormal) << "disk " << i;
        EXPECT_EQ(diskStatus(image, serials[1]) & DiskFlag::Failed, 0u) << "disk " << i;
    }
    expectVolume(volume, model);

    // And it stays whole across a restart.
    harness().advanceSeconds(6);
    harness().settle();
    restart(serials);
    volume = engine().findRaidDev(kVolume);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapNormal);
    expectVolume(volume, model);
    EXPECT_FALSE(aborted());
}

// Offline fails the member in the metadata; online clears the disk's flags,
// but a mirror that went on without the member does not take the copy back
// as it is: it missed writes, and the rebuild brings it back in place.
TEST_F(DiskActionTest, AMirrorMemberTakenOfflineAndBroughtBackStaysOutOfTheMirrorsReads) {
    const std::vector<std::string> serials = {"DA-OFF-0", "DA-OFF-1"};
    RaidDev* volume = bringUpVolume(1, serials, 2);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(runAction(serials[1], 9), 0u);
    harness().advanceSeconds(2);
    harness().settle();
    Disk* disk = cfg(serials[1])->disk;
    // Going offline sets both flags. The failed one makes the mirror degraded, and the offline one
    // tells this state from a real drive failure and is what action 10 asks for.
    EXPECT_EQ(disk->flags & (DiskFlag::Offline | DiskFlag::Failed), DiskFlag::Offline | DiskFlag::Failed);
    EXPECT_EQ(disk->lastFailureDetail, 130);
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapDegraded);
    std::vector<UCHAR> image = parsedImage(0);
    EXPECT_EQ(diskStatus(image, serials[1]) & (DiskFlag::Offline | DiskFlag::Failed),
              DiskFlag::Offline | DiskFlag::Failed);
    EXPECT_EQ(mapState(image), MpbMap::StateDegraded);
    // A disk that is already offline is refused, the same rule as in the table of refusals.
    EXPECT_EQ(runAction(serials[1], 9), static_cast<ULONG>(ConfigResult::IllegalDiskAction));

    EXPECT_EQ(runAction(serials[1], 10), 0u);
    harness().advanceSeconds(2);
    harness().settle();
    EXPECT_EQ(disk->flags & (DiskFlag::Offline | DiskFlag::Failed), 0u);
    // Rebuilt units show that the content was copied afresh. Together with the ended migration and
    // the normal map, this also shows that the rebuild finished within the time given.
    EXPECT_GT(volume->volume->unitsRebuilt, 0u) << "the copy was rebuilt, not taken back as it was";
    EXPECT_FALSE(volume->isMigrating());
    EXPECT_EQ(volume->volume->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(volume->volume->lowMap->members[1].failed, 0);
    image = parsedImage(0);
    EXPECT_EQ(diskStatus(image, serials[1]) & (DiskFlag::Offline | DiskFlag::Failed), 0u);
    EXPECT_EQ(mapState(image), MpbMap::StateNormal);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- one disk's own metadata

TEST_F(DiskActionTest, ASpareIsMadeAfterItsTestReadAndItsGenerationMovesOnlyWithAWrittenImage) {
    start(1);
    ASSERT_NE(arriveThroughEngine(0, "DA-SPARE-0"), nullptr);
    CfgDisk* disk = cfg("DA-SPARE-0");
    ASSERT_NE(disk, nullptr) << "the arrival gives the disk its configuration record";
    ASSERT_NE(disk->mpbMgr, nullptr);
    EXPECT_EQ(disk->array, nullptr);

    // The test read fails: the disk is failed, not made a spare.
    failMetadataWrites(0);
    // This hook takes the place of the one just set. It fails the reads as well as the metadata
    // writes, so neither the test read nor a record of the failure can succeed.
    harness().disk(0).hook = [](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Read || request.originTag == kMpbWriteOrigin) {
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::MediumError};
        }
        return decision;
    };
    const ULONG family = disk->mpbMgr->family;
    const ULONG generation = disk->mpbMgr->generation;
    // The request itself is legal, so it is accepted with 0. The bad read only shows in the disk's
    // flags afterwards.
    EXPECT_EQ(runAction("DA-SPARE-0", 5), 0u);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_EQ(disk->disk->flags & DiskFlag::Spare, 0u);
    EXPECT_NE(disk->disk->flags & DiskFlag::Failed, 0u);
    // Family and generation may only change once a disk holds them. Here no store succeeded, so
    // both must be as before and the medium must still be without an image.
    EXPECT_EQ(disk->mpbMgr->family, family) << "a store no disk took started a lineage";
    EXPECT_EQ(disk->mpbMgr->generation, generation) << "a store no disk took moved the generation on";
    EXPECT_TRUE(readImage(0).empty());

    // A good disk: the read passes and the spare is stored.
    harness().disk(0).hook = nullptr;
    // The failed flag has to go first, because make spare refuses a failed disk.
    EXPECT_EQ(runAction("DA-SPARE-0", 4), 0u);
    EXPECT_EQ(disk->disk->flags & DiskFlag::Failed, 0u);
    EXPECT_EQ(runAction("DA-SPARE-0", 5), 0u);
    EXPECT_NE(disk->disk->flags & DiskFlag::Spare, 0u);
    const std::vector<UCHAR> image = parsedImage(0);
    EXPECT_NE(diskStatus(image, "DA-SPARE-0") & DiskFlag::Spare, 0u);
    EXPECT_EQ(generationOf(image), disk->mpbMgr->generation);
    // The first store that the disk accepts starts the lineage: the manager now has a family, and
    // the image carries the same one.
    EXPECT_NE(disk->mpbMgr->family, 0u);
    EXPECT_EQ(mpbGet32(image.data(), MpbHdr::Family), disk->mpbMgr->family);

    // Its next store fails: the manager keeps the generation the disk holds.
    failMetadataWrites(0);
    // With the disk at generation g, the failed store must leave the manager at g, and the next
    // good one must write g + 1. Moving on at the failed attempt would give g + 2 and a manager
    // that disagrees with its disk in between.
    const ULONG stored = disk->mpbMgr->generation;
    EXPECT_EQ(runAction("DA-SPARE-0", 13), 0u);
    EXPECT_EQ(disk->mpbMgr->generation, stored);
    EXPECT_EQ(readImage(0), image);
    harness().disk(0).hook = nullptr;
    EXPECT_EQ(runAction("DA-SPARE-0", 12), 0u);
    EXPECT_EQ(disk->mpbMgr->generation, stored + 1);
    EXPECT_EQ(generationOf(parsedImage(0)), stored + 1);
    // Removing the spare role is stored too.
    EXPECT_EQ(runAction("DA-SPARE-0", 7), 0u);
    EXPECT_EQ(disk->disk->flags & DiskFlag::Spare, 0u);
    EXPECT_FALSE(aborted());
}

// A blank drive is a pass-through disk; claiming it takes its target away
// first, and handing it back erases what the engine wrote on it.
TEST_F(DiskActionTest, APassThroughDiskIsClaimedMadeASpareAndHandedBack) {
    start(1);
    DeviceIdentity& identity = identityFor(0, "DA-PT-0");
    // Set before the arrival, as the claim later depends on this byte. The end of the test clears
    // it on the Disk and shows the refusal.
    identity.identityByte = 1;
    Disk* disk = nullptr;
    harness().runOnWorker([&] { disk = engineDiskArrived(&engine(), identity); });
    ASSERT_NE(disk, nullptr);
    // The disk has its pass-through role once enumeration has ended, so the flags are checked only
    // after this event.
    harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
    harness().settle();
    ASSERT_NE(disk->flags & DiskFlag::Passthru, 0u);
    CfgDisk* record = cfg("DA-PT-0");
    ASSERT_NE(record, nullptr);
    // Targets may have been announced or removed already during bring-up; the steps below are
    // measured against these counts.
    const size_t targets = harness().passthroughTargets.size();
    const size_t removals = harness().removals.size();

    EXPECT_EQ(runAction("DA-PT-0", 1), 0u);
    EXPECT_EQ(record->actionResult, ConfigResult::Ok);
    // Exactly one removal, and it names this disk's device: the host loses its target before the
    // engine treats the disk as its own.
    ASSERT_EQ(harness().removals.size(), removals + 1);
    EXPECT_EQ(harness().removals.back().kind, 1u);
    EXPECT_EQ(harness().removals.back().object, disk->device);
    EXPECT_EQ(disk->flags & DiskFlag::Passthru, 0u);
    EXPECT_NE(disk->flags & DiskFlag::Claimed, 0u);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);

    EXPECT_EQ(runAction("DA-PT-0", 5), 0u);
    EXPECT_NE(disk->flags & DiskFlag::Spare, 0u);
    EXPECT_NE(diskStatus(parsedImage(0), "DA-PT-0") & DiskFlag::Spare, 0u);
    // Refused at once, so the spare role and its metadata stay. Action 7 has to come first.
    EXPECT_EQ(runAction("DA-PT-0", 2), static_cast<ULONG>(ConfigResult::IllegalDiskAction)) << "a spare first stops being one";
    EXPECT_EQ(runAction("DA-PT-0", 7), 0u);
    EXPECT_EQ(disk->flags & DiskFlag::Spare, 0u);

    EXPECT_EQ(runAction("DA-PT-0", 2), 0u);
    EXPECT_EQ(record->actionResult, ConfigResult::Ok);
    EXPECT_NE(disk->flags & DiskFlag::Passthru, 0u);
    EXPECT_EQ(disk->flags & DiskFlag::Claimed, 0u);
    // Handing back is the reverse of the claim: the flags change places and the device is
    // announced to the host once more.
    ASSERT_EQ(harness().passthroughTargets.size(), targets + 1);
    EXPECT_EQ(harness().passthroughTargets.back(), disk->device);
    EXPECT_TRUE(readImage(0).empty()) << "the disk goes back to the host without our metadata";
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);

    // A drive whose identity does not allow it is not claimed.
    harness().runOnWorker([&] { disk->identityByte = 0; });
    // This refusal differs from those in the table. The request is accepted with 0, and the
    // identity is checked only as the action runs, so the illegal result appears in the record
    // alone.
    EXPECT_EQ(runAction("DA-PT-0", 1), 0u);
    EXPECT_EQ(record->actionResult, ConfigResult::IllegalDiskAction);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_FALSE(aborted());
}

// ---------------------------------------------------------------- arrays and their disks

TEST_F(DiskActionTest, AMemberOfOneArrayIsNeverLinkedToAnother) {
    start(4);
    writeVolume(0, {"DA-LINK-A0", "DA-LINK-A1"}, 1, 0, "LinkA");
    // The second array uses disks 2 and 3 and another family, which keeps its metadata apart from
    // the first one's.
    writeVolume(0, {"DA-LINK-B0", "DA-LINK-B1"}, 1, 2, "LinkB", 0x5678);
    bringUp({"DA-LINK-A0", "DA-LINK-A1", "DA-LINK-B0", "DA-LINK-B1"});
    CfgDisk* a0 = cfg("DA-LINK-A0");
    CfgDisk* b0 = cfg("DA-LINK-B0");
    ASSERT_NE(a0, nullptr);
    ASSERT_NE(b0, nullptr);
    CfgArray* arrayA = a0->array;
    CfgArray* arrayB = b0->array;
    ASSERT_NE(arrayA, nullptr);
    ASSERT_NE(arrayB, nullptr);
    ASSERT_NE(arrayA, arrayB);
    const ULONG membersB = arrayB->memberCount;
    // Starts as true, the opposite of what is expected, so the check fails if the call does not
    // run.
    bool linked = true;
    harness().runOnWorker([&] { linked = a0->setArray(arrayB); });
    EXPECT_FALSE(linked);
    EXPECT_EQ(a0->array, arrayA);
    // The link has two sides, the disk's pointer and the array's member list. A refused link must
    // leave both sides of both arrays as they were.
    EXPECT_FALSE(arrayB->hasMember(a0));
    EXPECT_EQ(arrayB->memberCount, membersB);
    EXPECT_TRUE(arrayA->hasMember(a0));
    // Relinking to its own array is no change.
    harness().runOnWorker([&] { linked = a0->setArray(arrayA); });
    EXPECT_TRUE(linked);
    EXPECT_EQ(a0->array, arrayA);
}

// ---------------------------------------------------------------- arrival

TEST_F(DiskActionTest, ADriveArrivalTakesItsFlagsFromItsIdentity) {
    start(2);
    // Each case lets the same drive arrive twice and describes the second arrival: what the
    // identity says, which flags the Disk still has from before, and which must be set or clear
    // afterwards. A zero in set or clear asks for nothing.
    struct Case {
        const char* what;
        UCHAR locked;
        UCHAR unlock1;
        UCHAR smart;
        ULONG flagsBefore;  // on the Disk from an earlier arrival
        ULONG set;          // must be set after
        ULONG clear;        // must be clear after
        UCHAR unlockedSinceArrival;
    };
    const Case cases[] = {
        {"plain, SMART supported", 0, 0, 1, 0, DiskFlag::SmartEventSupported | DiskFlag::Detected,
         DiskFlag::Locked | DiskFlag::Configured, 0},
        {"no SMART support any more", 0, 0, 0, DiskFlag::SmartEventSupported, DiskFlag::Detected,
         DiskFlag::SmartEventSupported, 0},
        {"locked", 1, 0, 0, 0, DiskFlag::Locked, 0, 0},
        {"first unlock byte", 0, 1, 0, 0, DiskFlag::Locked, 0, 0},
        {"unlocked since it was last seen", 0, 0, 0,
         DiskFlag::Locked | DiskFlag::ReadConfigNeeded | DiskFlag::Failed, 0,
         DiskFlag::Locked | DiskFlag::ReadConfigNeeded | DiskFlag::Failed, 1},
        {"pass-through and offline are the configuration's to give again", 0, 0, 0,
         DiskFlag::Passthru | DiskFlag::Offline, 0, DiskFlag::Passthru | DiskFlag::Offline, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A serial of its own for each case, so no case finds a Disk that an earlier one left
        // behind.
        const std::string serial = "DA-ARR-" + std::to_string(n++);
        DeviceIdentity& first = identityFor(0, serial);
        Disk* disk = nullptr;
        harness().runOnWorker([&] { disk = engineDiskArrived(&engine(), first); });
        ASSERT_NE(disk, nullptr);
        // Plays the drive's departure: the Disk stays with the flags of the case, but has no
        // device until the second arrival gives it one.
        harness().runOnWorker([&] {
            disk->flags |= c.flagsBefore;
            disk->unlockedSinceArrival = 0;
            disk->device = nullptr;  // it left
        });
        DeviceIdentity& identity = identityFor(0, serial);
        identity.locked = c.locked;
        identity.unlock1 = c.unlock1;
        identity.smartSupported = c.smart;
        Disk* again = nullptr;
        harness().runOnWorker([&] { again = engineDiskArrived(&engine(), identity); });
        // The second arrival must find the existing Disk by its serial. With a new Disk the old
        // flags would be gone, and the checks below would say nothing about them.
        ASSERT_EQ(again, disk);
        EXPECT_EQ(disk->flags & c.set, c.set);
        EXPECT_EQ(disk->flags & c.clear, 0u);
        EXPECT_EQ(disk->unlockedSinceArrival, c.unlockedSinceArrival);
        CfgDisk* record = cfg(serial);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->disk, disk);
        EXPECT_EQ(record->array, nullptr);
        // Leaves this Disk without a device again, because the next case brings another serial up
        // on the same drive 0.
        harness().runOnWorker([&] {
            disk->flags = (disk->flags | DiskFlag::Detected) & ~DiskFlag::Locked;
            disk->device = nullptr;
        });
    }
    EXPECT_FALSE(aborted());
}

TEST_F(DiskActionTest, ADriveArrivalNamesAndKindsTheDiskFromItsIdentity) {
    start(2);
    // The second serial field, raised by the adjustment byte.
    DeviceIdentity& adjusted = identityFor(0, "DA-SER-FIRST");
    std::memcpy(adjusted.serial2, "DA-SER-SECOND1", 14);
    // The adjustment is added to the last character of the second serial field: "DA-SER-SECOND1"
    // with 2 becomes "DA-SER-SECOND3". The first field is not used for the name, and the
    // configuration record is found under the adjusted serial.
    adjusted.serialAdjust = 2;
    Disk* disk = nullptr;
    harness().runOnWorker([&] { disk = engineDiskArrived(&engine(), adjusted); });
    ASSERT_NE(disk, nullptr);
    EXPECT_STREQ(disk->serial, "DA-SER-SECOND3");
    EXPECT_NE(cfg("DA-SER-SECOND3"), nullptr);
    EXPECT_EQ(disk->flags & DiskFlag::OwnVolume, 0u);
    EXPECT_EQ(disk->flags & (DiskFlag::Claimed | DiskFlag::Detected), DiskFlag::Claimed | DiskFlag::Detected);

    // The maker's own volume device.
    DeviceIdentity& own = identityFor(1, "DA-SER-OWN");
    // Replaces the first 8 of the 24 text bytes; this is what makes the arrival treat the device
    // as the maker's own volume. Such a disk is not usable as long as no volume path stands behind
    // it.
    std::memcpy(own.texts, "TavixNvm", 8);
    own.device = nullptr;  // no volume path behind it here
    Disk* volumeDisk = nullptr;
    harness().runOnWorker([&] { volumeDisk = engineDiskArrived(&engine(), own); });
    ASSERT_NE(volumeDisk, nullptr);
    EXPECT_EQ(volumeDisk->flags & DiskFlag::ArrivalOwnVolume, DiskFlag::ArrivalOwnVolume);
    EXPECT_EQ(volumeDisk->flags & DiskFlag::Usable, 0u);
    EXPECT_FALSE(aborted());

    // A drive that reports no capacity is an engine check; it still arrives.
    DeviceIdentity& empty = identityFor(1, "DA-SER-EMPTY");
    empty.capacity = 0;
    // Any non-null pointer will do, as long as it differs from the drives in use; no request is
    // sent through it here.
    empty.device = reinterpret_cast<void*>(uintptr_t{0x1234});
    Disk* zero = nullptr;
    harness().runOnWorker([&] { zero = engineDiskArrived(&engine(), empty); });
    EXPECT_NE(zero, nullptr);
    EXPECT_TRUE(aborted());
    // The engine check is wanted in this test, so its mark is taken back before the test ends.
    clearAbort();
}

}  // namespace

// ---------------------------------------------------------------- spun-down disks

// A spun-down member is started before its action: the action goes on when
// the start is answered, whether it succeeded or not, and without a start
// when the disk cannot take one (in D3, or not usable).
TEST_F(DiskActionTest, ASpunDownDiskIsStartedBeforeItsActionWhicheverWayTheStartEnds) {
    struct Case {
        const char* name;
        LONG powerState;
        ULONG extraFlags;
        bool startFails;
        bool startSent;
    };
    // A start goes out only if the disk could take it: the two D3 cases and the offline one expect
    // none. In all five the action itself must still be carried out.
    const Case cases[] = {
        {"start succeeds", DiskPower::InD0, 0, false, true},
        {"start fails", DiskPower::InD0, 0, true, true},
        {"disk in D3", DiskPower::InD3, 0, false, false},
        {"D3 asked for", DiskPower::D3Requested, 0, false, false},
        {"disk offline, the start cannot go out", DiskPower::InD0, DiskFlag::Offline, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaidDev* volume = bringUpVolume(0, {"DA-SD-0", "DA-SD-1"});
        ASSERT_NE(volume, nullptr);
        Disk* disk = cfg("DA-SD-0")->disk;
        ASSERT_NE(disk, nullptr);
        // updateUsable() comes last because whether the disk is usable follows from the flags and
        // the power state just set.
        harness().runOnWorker([&] {
            disk->flags |= DiskFlag::PoweredOff | c.extraFlags;
            disk->powerState = c.powerState;
            disk->updateUsable();
        });
        int starts = 0;
        bool storedAfterStart = false;
        harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& io) {
            enginetest::DiskIoDecision decision;
            if (io.command == QobIoCmd::StartStopUnit) {
                ++starts;
                // The low bit of byteCount tells a start from a stop in this request.
                EXPECT_EQ(io.byteCount & 1, 1u) << "a start, not a stop";
                if (c.startFails) {
                    decision.action = enginetest::DiskIoAction::Complete;
                    decision.status = {kQobStatusError, QobIoDetail::NotPowered};
                }
            } else if (io.originTag == kMpbWriteOrigin) {
                // Set when a metadata write comes after at least one start was seen, and never
                // cleared again. In the cases without a start it stays false and is not checked.
                storedAfterStart = storedAfterStart || starts > 0;
            }
            return decision;
        };
        EXPECT_EQ(runAction("DA-SD-0", 13), 0u);
        // The hook refers to locals of this round, so it must be gone before they are.
        harness().disk(0).hook = nullptr;
        EXPECT_EQ(starts, c.startSent ? 1 : 0);
        if (c.startSent) {
            EXPECT_TRUE(storedAfterStart) << "the action ran before the start was answered";
        }
        EXPECT_EQ(cfg("DA-SD-0")->actionResult, ConfigResult::Ok);
        // The flag goes in every case, also after a failed start and when none was sent. A disk
        // that does not come back shows itself by its next I/O and does not block the action.
        EXPECT_EQ(disk->flags & DiskFlag::PoweredOff, 0u);
        EXPECT_NE(disk->flags & DiskFlag::WriteCacheDisabled, 0u) << "the action itself was carried out";
        EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
        EXPECT_FALSE(aborted());
        // Each case needs an engine of its own, as the flags set here would otherwise change the
        // next one. The static state is reset only after the old harness is gone.
        harness_.reset();
        enginetest::resetImageStatics();
        // An ASSERT that failed in a helper such as writeVolume() has only left that helper; this
        // keeps the remaining cases from running on a broken setup.
        if (HasFatalFailure()) return;
    }
}

// Claiming a spun-down pass-through disk starts it once, before anything of
// the claim, and stores its metadata only after the start was answered.
TEST_F(DiskActionTest, ASpunDownPassThroughDiskIsStartedWhenClaimedThenStored) {
    for (const bool startFails : {false, true}) {
        SCOPED_TRACE(startFails ? "start fails" : "start succeeds");
        start(1);
        DeviceIdentity& identity = identityFor(0, "DA-PT-SD");
        identity.identityByte = 1;
        Disk* disk = nullptr;
        harness().runOnWorker([&] { disk = engineDiskArrived(&engine(), identity); });
        ASSERT_NE(disk, nullptr);
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
        ASSERT_NE(disk->flags & DiskFlag::Passthru, 0u);
        harness().runOnWorker([&] { disk->flags |= DiskFlag::PoweredOff; });
        int starts = 0;
        bool storedAfterStart = false;
        harness().disk(0).hook = [&](enginetest::HarnessDisk&, QobIoReq& io) {
            enginetest::DiskIoDecision decision;
            if (io.command == QobIoCmd::StartStopUnit && (io.byteCount & 1) != 0) {
                ++starts;
                // The harness is new in each round, so its list of removals starts empty, and any
                // entry at this point would mean that the host's target went before the start.
                EXPECT_TRUE(harness().removals.empty()) << "the host still has the disk when it is started";
                if (startFails) {
                    decision.action = enginetest::DiskIoAction::Complete;
                    decision.status = {kQobStatusError, QobIoDetail::NotPowered};
                }
            } else if (io.originTag == kMpbWriteOrigin) {
                storedAfterStart = storedAfterStart || starts > 0;
            }
            return decision;
        };
        EXPECT_EQ(runAction("DA-PT-SD", 1), 0u);
        harness().disk(0).hook = nullptr;
        // One start for the whole claim: the later steps, the store included, must not start the
        // disk a second time.
        EXPECT_EQ(starts, 1);
        EXPECT_FALSE(harness().removals.empty());
        EXPECT_TRUE(storedAfterStart);
        EXPECT_EQ(cfg("DA-PT-SD")->actionResult, ConfigResult::Ok);
        EXPECT_EQ(disk->flags & (DiskFlag::Passthru | DiskFlag::PoweredOff), 0u);
        EXPECT_NE(disk->flags & DiskFlag::Claimed, 0u);
        EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
        EXPECT_FALSE(aborted());
        harness_.reset();
        enginetest::resetImageStatics();
        // The identities are dropped last, after the harness and with it the engine that was given
        // them.
        identities_.clear();
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------- re-reading a disk's anchor

namespace {

// Adds what the re-read action needs: disks that the engine knows but has found without metadata,
// a way to erase an anchor behind the engine's back, and a way to keep the metadata reader busy.
class AnchorRereadTest : public DiskActionTest {
protected:
    // Two pass-through drives, known to the configuration.
    std::vector<Disk*> twoPassthroughDisks(const std::vector<std::string>& serials) {
        start(2);
        std::vector<Disk*> disks;
        for (ULONG i = 0; i < serials.size(); ++i) {
            harness().runOnWorker([&] { disks.push_back(engineDiskArrived(&engine(), identityFor(i, serials[i]))); });
        }
        // Ends enumeration. The media are blank at this point, so both disks become pass-through
        // and neither is marked as holding a configuration.
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
        for (Disk* disk : disks) {
            EXPECT_NE(disk->flags & DiskFlag::Passthru, 0u);
            EXPECT_EQ(disk->flags & DiskFlag::ConfigOnDisk, 0u);
        }
        return disks;
    }

    void wipeAnchor(ULONG disk) {
        auto& store = harness().disk(disk).store();
        const std::vector<UCHAR> zeros(512, 0);
        // The anchor is in the last sector but one: on a drive of 1000 sectors that is sector 998.
        // Zeroing this one sector is enough to make the disk read as having no metadata.
        ASSERT_EQ(store.write(store.capacity() - 2, 1, zeros).status, hbxhw::media::Status::Ok);
    }

    // Holds every metadata read of the disk.
    void holdMetadataReads(ULONG disk, std::vector<QobIoReq*>& held) {
        // The caller's vector is captured by reference and must outlive the hook. Reads with
        // another origin are not held, so only the metadata reader comes to a stop.
        harness().disk(disk).hook = [&held](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.originTag == kMpbReadOrigin && request.command == QobIoCmd::Read) {
                held.push_back(&request);
                decision.action = enginetest::DiskIoAction::Hold;
            }
            return decision;
        };
    }
};

}  // namespace

// Both disks of one request are read again, one after the other: the
// flags follow what each medium holds now, in both directions.
TEST_F(AnchorRereadTest, TheDisksFlagsFollowTheirMediumBothWays) {
    const std::vector<std::string> serials = {"DA-RR-0", "DA-RR-1"};
    const std::vector<Disk*> disks = twoPassthroughDisks(serials);
    ASSERT_EQ(disks.size(), 2u);
    // The images are written directly to the media after the engine has looked at them, so its
    // flags are out of date until the re-read.
    writeVolume(0, serials);
    const size_t reads = harness().diskIos().size();

    ULONG result = 0xFFFF;
    // Not done with runAction(), which marks one disk only. Here both records are filled in before
    // the single trigger, so that one request covers two disks.
    harness().runOnWorker([&] {
        cfg(serials[0])->pendingAction = 16;
        cfg(serials[1])->pendingAction = 16;
        result = cfgMgr().triggerDiskActions(0);
    });
    harness().settle();
    EXPECT_EQ(result, 0u);
    for (ULONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(serials[i]);
        EXPECT_NE(disks[i]->flags & DiskFlag::ConfigOnDisk, 0u) << "the image written since was not seen";
        EXPECT_EQ(disks[i]->flags & DiskFlag::ConfigIsUprev, 0u);
        EXPECT_NE(disks[i]->flags & DiskFlag::Passthru, 0u) << "a re-read changes no role";
        EXPECT_EQ(cfg(serials[i])->actionResult, ConfigResult::Ok);
        EXPECT_EQ(cfg(serials[i])->pendingAction, 0u);
        EXPECT_EQ(cfg(serials[i])->deferredAction, 0u);
    }
    // At least one new disk request is needed: the flags must come from the medium and not from
    // something the engine remembered.
    EXPECT_GT(harness().diskIos().size(), reads);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);

    wipeAnchor(0);
    EXPECT_EQ(runAction(serials[0], 16), 0u);
    EXPECT_EQ(cfg(serials[0])->actionResult, ConfigResult::Ok);
    EXPECT_EQ(disks[0]->flags & DiskFlag::ConfigOnDisk, 0u) << "the wiped anchor was not seen";
    // Only disk 0 was asked for, so the flag of the other one must stay as it is.
    EXPECT_NE(disks[1]->flags & DiskFlag::ConfigOnDisk, 0u);
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_FALSE(aborted());
}

// While a configuration read owns the reader the re-read is refused and
// changes nothing; a configuration read asked for while a re-read runs
// waits for it instead of overlapping it.
TEST_F(AnchorRereadTest, AReReadAndAConfigurationReadNeverOverlap) {
    const std::vector<std::string> serials = {"DA-RRX-0", "DA-RRX-1"};
    const std::vector<Disk*> disks = twoPassthroughDisks(serials);
    ASSERT_EQ(disks.size(), 2u);
    ReadCfgMgr* reader = engine().readCfgMgr;
    ASSERT_NE(reader, nullptr);
    Counter readsDone;

    std::vector<QobIoReq*> held;
    // Holding the reads of one disk is enough to keep the whole configuration read in progress,
    // and leaves disk 0 free for the request that must be refused.
    holdMetadataReads(1, held);
    harness().runOnWorker([&] { reader->readConfig(readsDone.event(), kReadCfgFirst); });
    harness().settle();
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(reader->readInProgress());
    const ULONG flags = disks[0]->flags;
    // Counted after the held read has settled, so any later increase can only come from the
    // re-read that should not happen.
    const size_t ios = harness().diskIos().size();
    EXPECT_EQ(runAction(serials[0], 16), static_cast<ULONG>(ConfigResult::ConfigChanged));
    EXPECT_EQ(cfg(serials[0])->actionResult, ConfigResult::ConfigChanged);
    EXPECT_EQ(disks[0]->flags, flags);
    EXPECT_EQ(harness().diskIos().size(), ios) << "a refused re-read reached a disk";
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    harness().disk(1).hook = nullptr;
    for (QobIoReq* request : held) {
        harness().completeHeld(request, QobIoStatus{0, 0});
    }
    // The vector is used again for the second half, where it must contain the re-read's request
    // alone.
    held.clear();
    harness().settle();
    EXPECT_EQ(readsDone.calls, 1);
    EXPECT_FALSE(reader->readInProgress());

    holdMetadataReads(0, held);
    EXPECT_EQ(runAction(serials[0], 16), 0u);
    // The re-read stops at its first metadata read. The action stays running and the reader is
    // taken, which is the state the next request has to meet.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(reader->rereadRunning());
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 1u);
    // Asked for while the re-read runs, it must only be noted: readInProgress() stays false until
    // the re-read has let go of the reader.
    harness().runOnWorker([&] { reader->readConfig(readsDone.event(), kReadCfgFirst); });
    harness().settle();
    EXPECT_FALSE(aborted()) << "the configuration read overlapped the re-read";
    EXPECT_FALSE(reader->readInProgress()) << "the configuration read took the reader from the re-read";
    harness().disk(0).hook = nullptr;
    // Answering the one held read ends the re-read and its action, and that lets the waiting
    // configuration read start. The counter then goes from 1 to 2.
    harness().completeHeld(held.front(), QobIoStatus{0, 0});
    harness().settle();
    EXPECT_EQ(cfgMgr().countRunningDiskActions(), 0u);
    EXPECT_EQ(cfg(serials[0])->actionResult, ConfigResult::Ok);
    EXPECT_FALSE(reader->rereadRunning());
    EXPECT_EQ(readsDone.calls, 2) << "the waiting configuration read never ran";
    EXPECT_FALSE(aborted());
}
