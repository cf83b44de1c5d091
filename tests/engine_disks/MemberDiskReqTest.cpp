// Housekeeping member requests through Disk::startDiskIo: the flush after
// writes, splits over the maximum transfer (with the transferred count of a
// failed piece and the limits of the request's own SGL area), refused starts
// parked and retried, member resets that never reach the device, runtime D3
// wake, unusable disks and failed SMART reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_disks/DiskFixture.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/MemoryMgr.h"

namespace disktest {
namespace {

// Collects the outcome of one member request. The event carries this object's address, so a Done
// must stay in place until the request has completed. cb reads the result through mdr, which
// start() fills in beforehand. calls is not reset by start(), so it adds up when a test reuses the
// same Done.
struct Done {
    int calls = 0;
    QobIoStatus status{};
    ULONG transferred = 0;
    UCHAR command = 0;
    MemberDiskReq* mdr = nullptr;
    static void cb(void* self, ULONG_PTR) {
        auto* d = static_cast<Done*>(self);
        ++d->calls;
        d->status = d->mdr->request.ioStatus();
        d->transferred = d->mdr->request.transferred;
        d->command = d->mdr->request.command;
    }
    QobEvent event() { return QobEvent{&Done::cb, this, 0}; }
};

class MemberIoTest : public DiskTest {
protected:
    // Placement new builds the request inside memory taken from the engine's allocator. Its SGL
    // area is sized by kMdrPoolSglWords, which lets it describe lists that the reserved Spare
    // request cannot.
    MemberDiskReq* poolMdr() {
        void* memory = MemoryMgr::memAlloc(&qob(), sizeof(MemberDiskReq));
        return new (memory) MemberDiskReq(&qob(), kMdrPoolSglWords);
    }
    // Issues the request on the worker and returns what startDiskIo returned, which says whether
    // the request was taken, not whether it succeeded. onWorker also drains the machine, so the
    // completion has normally run by the time this returns. Only a held or refused request is
    // still open then.
    bool start(Disk* disk, MemberDiskReq* mdr, Done& done, UCHAR command, ULONG64 lba, ULONG bytes, void* buffer,
               bool sgl = false, UCHAR flagsByte = 0) {
        // Set before the start because the completion can run inside onWorker and reads the
        // request through this pointer.
        done.mdr = mdr;
        bool started = false;
        onWorker([&] {
            started = disk->startDiskIo(mdr, command, lba, bytes, buffer, sgl, done.event(), 0x37, flagsByte);
        });
        return started;
    }
};

TEST_F(MemberIoTest, AWriteIntoTheReservedTailIsFlushedBeforeItCompletesAsAWrite) {
    FakeDrive drive(10000);
    Disk* disk = arrive("TAIL", drive);
    std::vector<uint8_t> data(4096, 0x5A);
    Done done;
    // The write covers sectors 9583 to 9590 of a 10000-sector drive. It passes no flags, so the
    // flush seen below comes from the address alone.
    ASSERT_TRUE(start(disk, disk->reservedMdr(DiskMdr::Metadata), done, QobIoCmd::Write, 10000 - 417, 4096,
                      data.data()));
    EXPECT_EQ(done.calls, 1);
    // The last command the drive saw was the flush, yet the callback has to find the caller's own
    // command in the request again.
    EXPECT_EQ(done.command, QobIoCmd::Write);
    ASSERT_EQ(drive.seen.size(), 2u);
    EXPECT_EQ(drive.seen[1].command, QobIoCmd::Synchronize);
    EXPECT_EQ(drive.image[(10000 - 417) * 512], 0x5A);
    EXPECT_EQ(disk->activeRequests, 0u);
    EXPECT_EQ(disk->writeSectorsInFlight, 0u);
    // 4096 bytes are 8 sectors; the flush adds nothing to the total.
    EXPECT_EQ(disk->writeSectorsTotal, 8u);

    // Below the tail: only with the flush flag; a failed write is not flushed.
    drive.seen.clear();
    ASSERT_TRUE(start(disk, disk->reservedMdr(DiskMdr::Metadata), done, QobIoCmd::Write, 100, 4096, data.data()));
    EXPECT_EQ(drive.seen.size(), 1u);
    drive.seen.clear();
    ASSERT_TRUE(start(disk, disk->reservedMdr(DiskMdr::Metadata), done, QobIoCmd::Write, 100, 4096, data.data(),
                      false, MdrFlag::FlushAfterWrite));
    ASSERT_EQ(drive.seen.size(), 2u);
    EXPECT_EQ(done.command, QobIoCmd::Write);
    drive.seen.clear();
    // The fault hits every command, so a flush sent after the failed write would show up as a
    // second entry in seen.
    drive.fault = [](size_t, const QobIoReq&) { return QobIoStatus{5, 7}; };
    ASSERT_TRUE(start(disk, disk->reservedMdr(DiskMdr::Metadata), done, QobIoCmd::Write, 100, 4096, data.data(),
                      false, MdrFlag::FlushAfterWrite));
    EXPECT_EQ(drive.seen.size(), 1u);
    EXPECT_EQ(done.status.detail, 7);
    EXPECT_EQ(disk->errorCount, 0) << "detail 7 is not counted";
}

// A write that alone has to be durable takes no flush when its force unit
// access reaches the drive (the engine's FUA setting on); without the setting
// the flush still follows, and a write into the reserved tail is flushed
// whatever it asks.
TEST_F(MemberIoTest, AWriteThatAFuaWriteMakesDurableIsFlushedOnlyWithoutTheFuaSetting) {
    // One combination of setting, flags and address. commands is how many commands the drive must
    // see: 1 for the write alone, 2 when a flush follows it.
    struct Case {
        const char* what;
        ULONG fuaSetting;
        UCHAR flags;
        ULONG64 lba;
        size_t commands;
    };
    // FuaSuffices saves the flush only in the first row, where the setting is on and the address
    // lies below the tail. Each other row changes one of these conditions and gets the flush back.
    const Case cases[] = {
        {"FuaOn", 1, MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices, 100, 1},
        {"FuaOff", 0, MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices, 100, 2},
        {"FlushAskedFuaOn", 1, MdrFlag::FlushAfterWrite, 100, 2},
        {"TailFuaOn", 1, MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices, 10000 - 417, 2},
    };
    FakeDrive drive(10000);
    Disk* disk = arrive("FUA", drive);
    std::vector<uint8_t> data(512, 0x3C);
    // The setting lives in the engine's globals rather than in the disk, so the old value is put
    // back after the last case.
    const ULONG saved = engineGlobals().FUAEnable;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The disk arrived before this change, so the expected counts hold only if the setting is
        // looked up for each write and not remembered from arrival.
        engineGlobals().FUAEnable = c.fuaSetting;
        drive.seen.clear();
        Done done;
        ASSERT_TRUE(start(disk, disk->reservedMdr(DiskMdr::Metadata), done, QobIoCmd::Write, c.lba, 512, data.data(),
                          false, c.flags));
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.command, QobIoCmd::Write);
        ASSERT_EQ(drive.seen.size(), c.commands);
        EXPECT_EQ(drive.seen[0].command, QobIoCmd::Write);
        if (c.commands == 2) EXPECT_EQ(drive.seen[1].command, QobIoCmd::Synchronize);
    }
    engineGlobals().FUAEnable = saved;
}

TEST_F(MemberIoTest, AOneMebibyteRequestGoesInEightPiecesAndAFailedThirdPieceReportsTwoPiecesDone) {
    FakeDrive drive(8192);
    // The limit of 0x20000 bytes is 128 KiB or 256 sectors, so 1 MiB makes 8 pieces, starting at
    // sectors 16, 272, 528 and so on up to 1808.
    Disk* disk = arrive("SPLIT", drive, 0x20000);
    std::vector<uint8_t> data(1u << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        // i * 7 repeats every 256 bytes, and i / 4096 shifts it by one for each page. The 256
        // pages therefore all differ, and a piece written to the wrong place fails the comparison.
        data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    Done done;
    MemberDiskReq* mdr = disk->reservedMdr(DiskMdr::Log);
    ASSERT_TRUE(start(disk, mdr, done, QobIoCmd::Write, 16, 1u << 20, data.data()));
    ASSERT_EQ(drive.seen.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(drive.seen[i].lba, 16 + i * 256);
        EXPECT_EQ(drive.seen[i].byteCount, 0x20000u);
    }
    EXPECT_EQ(done.status.status, 0);
    EXPECT_EQ(done.transferred, 1u << 20);
    // While the pieces run, the request describes one piece at a time; at completion it must show
    // the caller's start and length again.
    EXPECT_EQ(mdr->request.lba, 16u);
    EXPECT_EQ(mdr->request.byteCount, 1u << 20);
    EXPECT_EQ(std::memcmp(&drive.image[16 * 512], data.data(), data.size()), 0);

    drive.seen.clear();
    // n counts from zero over all commands to the drive and goes on after seen is cleared. The
    // writes took 0 to 7, so 10 is the third read.
    drive.fault = [](size_t n, const QobIoReq&) { return n == 10 ? QobIoStatus{5, 3} : QobIoStatus{0, 0}; };
    std::vector<uint8_t> back(1u << 20);
    ASSERT_TRUE(start(disk, mdr, done, QobIoCmd::Read, 16, 1u << 20, back.data()));
    EXPECT_EQ(drive.seen.size(), 3u);
    EXPECT_EQ(done.status.status, 5);
    EXPECT_EQ(done.status.detail, 3);
    // Two good pieces of 128 KiB each; the failed third one adds nothing, and the remaining five
    // are not sent.
    EXPECT_EQ(done.transferred, 256u * 1024);
    EXPECT_EQ(mdr->request.byteCount, 1u << 20) << "the whole request is restored";
    EXPECT_EQ(disk->errorCount, 1);
    EXPECT_EQ(disk->readSectorsInFlight, 0u);
    EXPECT_EQ(disk->activeRequests, 0u);
}

// A list of 512-byte fragments, each in its own page: one element per
// fragment, far more than a 16-word area holds.
TEST_F(MemberIoTest, APieceThatDoesNotFitTheRequestsOwnSglAreaFailsWithoutWritingPastIt) {
    FakeDrive drive(8192);
    // With a limit of 4096 bytes, one piece spans eight 512-byte fragments. The fragments lie a
    // page apart and cannot be merged, so a piece needs eight elements, and eight addresses alone
    // would already fill 64 bytes.
    Disk* disk = arrive("FRAGS", drive, 4096);
    constexpr int kFragments = 32;
    std::vector<uint8_t> pages(kFragments * 4096);
    std::vector<SglEntry> list(kFragments);
    for (int i = 0; i < kFragments; ++i) {
        list[i] = SglEntry{512, 0, {0, 0, 0}, reinterpret_cast<ULONG64>(&pages[i * 4096 + 1024])};
    }
    list.back().flags = kSglLast;
    MemberDiskReq* small = disk->reservedMdr(DiskMdr::Spare);
    ASSERT_NE(small, nullptr);
    // Poison right after the 64-byte area.
    auto* after = reinterpret_cast<uint8_t*>(small->sglArea) + small->sglAreaBytes();
    // A copy of whatever lies behind the area, compared after the request to show that building
    // the list stopped at the area's end.
    std::vector<uint8_t> before(after, after + 64);
    Done done;
    // The start still counts as taken: the lack of room is reported through the completion, not
    // through the return value.
    ASSERT_TRUE(start(disk, small, done, QobIoCmd::Read, 0, kFragments * 512, list.data(), true));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status.status, 5);
    EXPECT_EQ(done.status.detail, QobIoDetail::OutOfResources);
    EXPECT_EQ(done.transferred, 0u);
    EXPECT_TRUE(drive.seen.empty()) << "nothing was sent";
    EXPECT_EQ(std::memcmp(after, before.data(), 64), 0);
    EXPECT_EQ(disk->activeRequests, 0u);

    // A pool request's area takes the same list in 8 pieces of 4 KiB.
    MemberDiskReq* big = poolMdr();
    // 32 fragments of 512 bytes are 16 KiB, which at 4 KiB a piece gives four commands of eight
    // fragments each.
    ASSERT_TRUE(start(disk, big, done, QobIoCmd::Read, 0, kFragments * 512, list.data(), true));
    EXPECT_EQ(done.status.status, 0);
    EXPECT_EQ(drive.seen.size(), 4u);
}

// A, B and C read sectors 0, 8 and 16. B is refused while A is in flight, so A's completion can
// restart it. C is refused when nothing else is in flight, so only the tick can.
TEST_F(MemberIoTest, ARefusedStartIsRetriedFirstAtTheNextCompletionOrAtTheNextTick) {
    FakeDrive drive(4096);
    Disk* disk = arrive("REFUSE", drive);
    std::vector<uint8_t> buf(3 * 4096);
    Done a, b, c;
    drive.hold = true;
    start(disk, disk->reservedMdr(0), a, QobIoCmd::Read, 0, 4096, buf.data());
    // refuse is a count that each refused start uses up, so B is turned away once and its next try
    // is accepted.
    drive.refuse = 1;
    start(disk, disk->reservedMdr(1), b, QobIoCmd::Read, 8, 4096, buf.data() + 4096);
    start(disk, disk->reservedMdr(3), c, QobIoCmd::Read, 16, 4096, buf.data() + 8192);
    ASSERT_EQ(drive.seen.size(), 2u) << "C queued behind the parked B, not sent";
    EXPECT_FALSE(drive.seen[1].accepted);
    EXPECT_TRUE(disk->fifoInUse());

    // The index counts accepted requests only: A is 0, B is 1 and C is 2, although B's refused try
    // also takes an entry in seen.
    onWorker([&] { hostDouble->completeHeld(drive, 0, {0, 0}); });
    EXPECT_EQ(a.calls, 1);
    // One completion restarts one request here: B goes out, while C waits until B has completed.
    ASSERT_EQ(drive.seen.size(), 3u);
    EXPECT_EQ(drive.seen[2].lba, 8u) << "B restarted before C";

    // No completion comes now: a refusal of C with nothing in flight would
    // wait for ever without the tick.
    drive.refuse = 1;
    onWorker([&] { hostDouble->completeHeld(drive, 1, {0, 0}); });
    ASSERT_EQ(drive.seen.size(), 4u);
    EXPECT_FALSE(drive.seen[3].accepted);
    EXPECT_TRUE(disk->fifoInUse());
    // A parked request still counts as active although the drive does not hold it.
    EXPECT_EQ(disk->activeRequests, 1u);
    drive.refuse = 1;
    onWorker([&] { EXPECT_TRUE(DiskTable::retryTick(&table(), 0)) << "refused again: stays on the timer"; });
    ASSERT_EQ(drive.seen.size(), 5u);
    EXPECT_FALSE(drive.seen[4].accepted);
    // The drive has now accepted C but not completed it. The result depends on parked requests,
    // not on requests in flight.
    onWorker([&] { EXPECT_FALSE(DiskTable::retryTick(&table(), 0)) << "nothing parked: off the timer"; });
    ASSERT_EQ(drive.seen.size(), 6u);
    EXPECT_TRUE(drive.seen[5].accepted);
    EXPECT_EQ(drive.seen[5].lba, 16u);
    onWorker([&] { hostDouble->completeHeld(drive, 2, {0, 0}); });
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(disk->activeRequests, 0u);
}

TEST_F(MemberIoTest, ARefusalArmsTheIntervalTimerWhichRetriesUntilNothingIsParked) {
    IntervalTimer timer(&qob());
    // The engine keeps a plain pointer to this local timer, so it is cleared at the end of the
    // test, before the timer goes out of scope.
    qob().intervalTimer = &timer;
    FakeDrive drive(4096);
    Disk* disk = arrive("TICK", drive);
    std::vector<uint8_t> buf(4096);
    Done done;
    // Two refusals use up the first start and the first tick; the second tick gets through and the
    // read completes.
    drive.refuse = 2;
    start(disk, disk->reservedMdr(0), done, QobIoCmd::Read, 0, 4096, buf.data());
    EXPECT_TRUE(timer.contains(&table().retryEvent));
    EXPECT_EQ(done.calls, 0);
    onWorker([&] { timer.tick(); });
    EXPECT_EQ(drive.seen.size(), 2u);
    EXPECT_TRUE(timer.contains(&table().retryEvent));
    onWorker([&] { timer.tick(); });
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status.status, 0);
    EXPECT_FALSE(timer.contains(&table().retryEvent)) << "off the timer once nothing is parked";
    qob().intervalTimer = nullptr;
}

TEST_F(MemberIoTest, MemberResetsSucceedAtOnceWithoutReachingTheDevice) {
    FakeDrive drive(4096);
    Disk* disk = arrive("RESET", drive);
    for (UCHAR command : {QobIoCmd::LunReset, QobIoCmd::DeviceReset}) {
        Done done;
        // The reset ends through the ordinary completion, so the caller needs no special path and
        // the active count returns to zero.
        ASSERT_TRUE(start(disk, disk->reservedMdr(0), done, command, 0, 0, nullptr));
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.status.status, 0);
        EXPECT_EQ(done.command, command);
    }
    EXPECT_TRUE(drive.seen.empty());
    EXPECT_FALSE(disk->fifoInUse());
    EXPECT_EQ(disk->activeRequests, 0u);
}

TEST_F(MemberIoTest, AnUnusableDiskStartsNothingAndCallsNoCompletion) {
    FakeDrive drive(4096);
    Disk* disk = arrive("UNUSABLE", drive);
    disk->flags |= DiskFlag::Offline;
    // Usability is worked out from the flags, so it has to be refreshed after a flag is changed by
    // hand.
    disk->updateUsable();
    Done done;
    // A false return is the only signal the caller gets, since no completion follows. The reason
    // is left in the request and in the engine's last member status.
    EXPECT_FALSE(start(disk, disk->reservedMdr(0), done, QobIoCmd::Read, 0, 512, nullptr));
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(disk->reservedMdr(0)->request.detail, QobIoDetail::DeviceUnusable);
    EXPECT_FALSE(disk->reservedMdr(0)->active());
    EXPECT_EQ(qob().lastMemberStatus.detail, QobIoDetail::DeviceUnusable);
    bool started = true;
    // The disk is still offline, yet the missing request is what gets reported. Without a request,
    // lastMemberStatus is the only place left for the reason.
    onWorker([&] { started = disk->startDiskIo(nullptr, QobIoCmd::Read, 0, 512, nullptr, false, {}, 0, 0); });
    EXPECT_FALSE(started);
    EXPECT_EQ(qob().lastMemberStatus.detail, QobIoDetail::OutOfResources);
    EXPECT_TRUE(drive.seen.empty());
}

TEST_F(MemberIoTest, AFailedSmartReadIsNeitherCountedNorTraced) {
    FakeDrive drive(4096);
    Disk* disk = arrive("SMART", drive);
    drive.fault = [](size_t, const QobIoReq&) { return QobIoStatus{5, 3}; };
    std::vector<uint8_t> buf(512);
    Done done;
    // Drops lines traced while the disk arrived, so that a match for "failed" can only come from
    // the requests below.
    enginetest::clearTraceLines();
    ASSERT_TRUE(start(disk, disk->reservedMdr(0), done, QobIoCmd::SmartRead, 0, 512, buf.data()));
    EXPECT_EQ(done.status.status, 5);
    EXPECT_EQ(disk->errorCount, 0);
    EXPECT_FALSE(traced("failed"));
    // The same fault on an ordinary read is counted and traced, which shows that the silence above
    // is due to the command and not to the status.
    ASSERT_TRUE(start(disk, disk->reservedMdr(0), done, QobIoCmd::Read, 0, 512, buf.data()));
    EXPECT_EQ(disk->errorCount, 1);
    EXPECT_TRUE(traced("failed"));
}

TEST_F(MemberIoTest, ARequestToADiskInD3WakesItAndGoesAheadAtOnce) {
    FakeDrive drive(4096);
    Disk* disk = arrive("SLEEPY", drive);
    disk->powerState = DiskPower::InD3;
    std::vector<uint8_t> buf(512);
    Done done;
    ASSERT_TRUE(start(disk, disk->reservedMdr(0), done, QobIoCmd::Read, 0, 512, buf.data()));
    // Exactly one power call, asking for the wake; the read then follows without a second start by
    // the caller.
    EXPECT_EQ(drive.rtd3Calls, (std::vector<bool>{true}));
    EXPECT_EQ(disk->powerState, DiskPower::InD0);
    EXPECT_EQ(drive.seen.size(), 1u);
    EXPECT_EQ(done.calls, 1);

    // A failed wake leaves it in D3; the request still goes.
    disk->powerState = DiskPower::InD3;
    drive.rtd3Succeeds = false;
    ASSERT_TRUE(start(disk, disk->reservedMdr(0), done, QobIoCmd::Read, 0, 512, buf.data()));
    EXPECT_EQ(disk->powerState, DiskPower::InD3);
    EXPECT_EQ(drive.seen.size(), 2u);
}

}  // namespace
}  // namespace disktest
