// One disk's power: runtime D3 requests and the power commands, whose result
// comes from each request and whose powered-off mark follows a stop that
// succeeded only.
#include <gtest/gtest.h>

#include "engine_disks/DiskFixture.h"

namespace disktest {
namespace {

// Collects the statuses a power command reports, unpacked from the event's status word. The event
// carries a pointer to this object, so it must outlive the command.
struct PowerDone {
    std::vector<QobIoStatus> results;
    static void cb(void* self, ULONG_PTR status) {
        static_cast<PowerDone*>(self)->results.push_back(QobIoStatus::fromWord(static_cast<ULONG>(status)));
    }
    QobEvent event() { return QobEvent{&PowerDone::cb, this, 0}; }
};

using DiskPowerTest = DiskTest;

TEST_F(DiskPowerTest, RuntimeD3IsRequestedOnceAndD0OnlyFromD3) {
    FakeDrive drive(4096);
    Disk* disk = arrive("RTD3", drive);
    onWorker([&] {
        // The disk starts in D0, so the first D0 request is dropped. The first D3 request reaches
        // the drive and the second finds the disk already in D3, which leaves one recorded call.
        disk->sendRtd3(true);
        disk->sendRtd3(false);
        disk->sendRtd3(false);
    });
    EXPECT_EQ(drive.rtd3Calls, (std::vector<bool>{false}));
    EXPECT_EQ(disk->powerState, DiskPower::InD3);
    drive.rtd3Succeeds = false;
    onWorker([&] { disk->sendRtd3(true); });
    EXPECT_EQ(disk->powerState, DiskPower::InD3) << "a failed D0 request stays in D3";
    // The failed D0 request left the disk in D3, so the state is put back by hand; otherwise the
    // D3 request would be dropped before it could fail.
    onWorker([&] { disk->powerState = DiskPower::InD0; disk->sendRtd3(false); });
    EXPECT_EQ(disk->powerState, DiskPower::InD0) << "a failed D3 request returns to D0";
}

TEST_F(DiskPowerTest, NothingBelowOsLevelThree) {
    // The double reports OS level 3 by default. One level lower, the request is dropped before the
    // drive or the power state is touched.
    hostDouble->context->osLevel = 2;
    FakeDrive drive(4096);
    Disk* disk = arrive("OLDOS", drive);
    onWorker([&] { disk->sendRtd3(false); });
    EXPECT_TRUE(drive.rtd3Calls.empty());
    EXPECT_EQ(disk->powerState, DiskPower::InD0);
}

TEST_F(DiskPowerTest, APoweredOffMarkFollowsOnlyAStopThatSucceeded) {
    FakeDrive drive(4096);
    Disk* disk = arrive("SPIN", drive);
    PowerDone done;
    // Only the first accepted request fails, so the spin-down fails and the commands after it
    // succeed on the same drive.
    drive.fault = [](size_t n, const QobIoReq&) { return n == 0 ? QobIoStatus{5, 0x0E} : QobIoStatus{0, 0}; };
    onWorker([&] { disk->powerMgmt(DiskPowerKind::SpinDown, done.event()); });
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0].detail, 0x0E) << "the caller hears this request's status";
    EXPECT_EQ(disk->flags & DiskFlag::PoweredOff, 0u);
    ASSERT_EQ(drive.seen.size(), 1u);
    EXPECT_EQ(drive.seen[0].command, QobIoCmd::StartStopUnit);
    EXPECT_EQ(drive.seen[0].byteCount, 0u);

    // Shutdown goes out as a different command from spin-down, and because it succeeds the mark is
    // set.
    onWorker([&] { disk->powerMgmt(DiskPowerKind::Shutdown, done.event()); });
    EXPECT_EQ(done.results.back().status, 0);
    EXPECT_EQ(drive.seen.back().command, QobIoCmd::VolumeStop);
    EXPECT_NE(disk->flags & DiskFlag::PoweredOff, 0u);

    // Spin-up and spin-down share one command and differ in the byte count, 1 against 0. No data
    // moves in either case.
    onWorker([&] { disk->powerMgmt(DiskPowerKind::SpinUp, done.event()); });
    EXPECT_EQ(drive.seen.back().command, QobIoCmd::StartStopUnit);
    EXPECT_EQ(drive.seen.back().byteCount, 1u);
    EXPECT_EQ(disk->flags & DiskFlag::PoweredOff, 0u);
}

TEST_F(DiskPowerTest, ACommandThatCannotStartReportsItsOwnFailure) {
    FakeDrive drive(4096);
    Disk* disk = arrive("NOSTART", drive);
    // Changing the flags alone does not change whether the disk counts as usable; updateUsable has
    // to derive that again.
    disk->flags |= DiskFlag::Offline;
    disk->updateUsable();
    PowerDone done;
    onWorker([&] { disk->powerMgmt(DiskPowerKind::SpinDown, done.event()); });
    // The caller still gets its event exactly once, although no request was started that could
    // have completed.
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0].status, 5);
    EXPECT_EQ(done.results[0].detail, QobIoDetail::DeviceUnusable);
    EXPECT_TRUE(traced("Disk::powerMgmt: Disk::powerMgmt: startDiskIo has failed"));
    EXPECT_EQ(disk->flags & DiskFlag::PoweredOff, 0u);
}

TEST_F(DiskPowerTest, ADiskInD3GetsNoCommandAndItsEventAtOnce) {
    FakeDrive drive(4096);
    Disk* disk = arrive("IND3", drive);
    // In D3 the command is skipped and reported as a success, so a caller waiting for its event is
    // not left hanging.
    disk->powerState = DiskPower::InD3;
    PowerDone done;
    onWorker([&] { disk->powerMgmt(DiskPowerKind::SpinDown, done.event()); });
    EXPECT_TRUE(drive.seen.empty());
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0].status, 0);
}

}  // namespace
}  // namespace disktest
