// The engine's disk-removed event on the harness: a member of a RAID 0
// volume leaves while the harness holds two of its writes and refuses the
// rest, which wait in the member's FIFO. The parked ones fail at once, the
// device is kept while the held ones are out and handed back after the
// last, no count wraps, nothing new reaches the device, a drive with the
// serial is not taken meanwhile, and the engine still stops and takes the
// drive back when it returns.
#include <gtest/gtest.h>

#include <vector>

#include "engine_removal/RemovalFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"

namespace removaltest {
namespace {

using enginetest::DiskIoAction;
using enginetest::DiskIoDecision;
using enginetest::EngineHarness;
using enginetest::HarnessDisk;

// What the layer below is handed back, and what it still held then.
struct Released {
    EngineHarness* harness = nullptr;
    std::vector<void*> devices;
    std::vector<size_t> outstandingThen;
};
Released gReleased;

void recordRelease(void* device) {
    gReleased.devices.push_back(device);
    gReleased.outstandingThen.push_back(gReleased.harness->outstandingDiskIos());
}

class DiskRemovalTest : public RemovalTest {
protected:
    void SetUp() override {
        RemovalTest::SetUp();
        gReleased = Released{};
    }

    void bringUpVolume(ULONG disks) {
        writeVolume(disks);
        ASSERT_FALSE(HasFatalFailure());
        bringUp(serials);
        ASSERT_NE(volume(), nullptr);
        gReleased.harness = &harness();
    }

    void removeDevice(void* device) {
        harness().runOnWorker([&] { engine().diskRemoved(device, &recordRelease); });
    }

    size_t requestsSeenBy(ULONG disk) const {
        size_t n = 0;
        for (const auto& r : harness_->diskIos()) n += r.disk == disk ? 1 : 0;
        return n;
    }
};

TEST_F(DiskRemovalTest, ParkedRequestsFailAtOnceAndTheDeviceGoesBackAfterTheLastOneItHeld) {
    bringUpVolume(3);
    ASSERT_FALSE(HasFatalFailure());
    Disk* pulled = diskOf(serials[1]);
    ASSERT_NE(pulled, nullptr);
    HarnessDisk& drive = harness().disk(1);
    // Two data writes are taken and kept; the queue takes no more.
    int holds = 2;
    drive.hook = [&](HarnessDisk&, QobIoReq& r) {
        DiskIoDecision d;
        if (r.command == QobIoCmd::Write && r.lba < readtest::kPerMember) {
            d.action = holds-- > 0 ? DiskIoAction::Hold : DiskIoAction::Refuse;
        }
        return d;
    };
    submitWrites(16);
    harness().settle();
    ASSERT_EQ(harness().held().size(), 2u);
    ASSERT_TRUE(pulled->fifoInUse());
    ASSERT_EQ(pulled->activeRequests, 8u);

    // Pulled: the layer below now ends at once whatever reaches the device.
    drive.powered = false;
    const size_t seenBefore = requestsSeenBy(1);
    removeDevice(drive.handle());
    harness().settle();
    size_t ended = 0;
    for (HostWrite* w : writesOn(1)) {
        EXPECT_LE(w->completions, 1);
        if (w->completions == 1) {
            ++ended;
            EXPECT_NE(w->status.status, kQobStatusSuccess);
        }
    }
    EXPECT_EQ(ended, 6u) << "the parked writes failed at once";
    EXPECT_TRUE(gReleased.devices.empty()) << "two writes still hold the device";
    EXPECT_EQ(pulled->removalPending, 1);
    EXPECT_EQ(pulled->activeRequests, 2u);
    EXPECT_EQ(pulled->device, drive.handle());
    EXPECT_FALSE(pulled->detected());
    EXPECT_FALSE(pulled->fifoInUse());

    // Meanwhile nothing new goes to the device, and a drive with the serial
    // does not take the Disk its predecessor's requests still count on.
    submitWrites(2);
    harness().settle();
    EXPECT_EQ(writes.back()->completions, 1);
    EXPECT_NE(writes.back()->status.status, kQobStatusSuccess);
    EXPECT_EQ(requestsSeenBy(1), seenBefore);
    EXPECT_EQ(harness().arriveDisk(2, serials[1]), nullptr);
    EXPECT_EQ(pulled->device, drive.handle());

    // The held writes end as the layer below ends them for a device that left.
    for (QobIoReq* r : harness().held()) harness().completeHeld(r, {kQobStatusError, QobIoDetail::NoDevice});
    harness().settle();
    ASSERT_EQ(gReleased.devices, std::vector<void*>{drive.handle()}) << "handed back once";
    EXPECT_EQ(gReleased.outstandingThen, std::vector<size_t>{0}) << "after the last request it held";
    for (const auto& w : writes) EXPECT_EQ(w->completions, 1) << "write at " << w->io.lba;
    EXPECT_EQ(pulled->activeRequests, 0u);
    EXPECT_EQ(pulled->writeSectorsInFlight, 0u);
    EXPECT_EQ(pulled->removalPending, 0);
    EXPECT_EQ(pulled->device, nullptr);
    EXPECT_FALSE(aborted());

    // The engine still quiesces and stops its volume.
    bool stopped = false;
    QobEvent reply{[](void* flag, ULONG_PTR) { *static_cast<bool*>(flag) = true; }, &stopped, 0};
    harness().post(QobEvent{&RaidQob::suspendEvent, &engine(), reinterpret_cast<ULONG_PTR>(&reply)});
    harness().settle();
    EXPECT_TRUE(stopped) << "the suspend never ended";

    // The drive comes back to its own Disk.
    drive.powered = true;
    drive.hook = nullptr;
    EXPECT_EQ(harness().arriveDisk(1, serials[1]), pulled);
    EXPECT_TRUE(pulled->detected());
    EXPECT_EQ(gReleased.devices.size(), 1u);
}

// The drive carries a metadata read in pieces (its maximum transfer is a
// page) and has the first one when it leaves: that piece ends well, but the
// rest of the read no longer goes to the device, and the read fails once.
TEST_F(DiskRemovalTest, TheRestOfARequestCarriedInPiecesNoLongerGoesToTheDevice) {
    start(1);
    gReleased.harness = &harness();
    Disk* pulled = harness().arriveDisk(0, "PIECES", 4096);
    ASSERT_NE(pulled, nullptr);
    HarnessDisk& drive = harness().disk(0);
    drive.hook = [](HarnessDisk&, QobIoReq&) { return DiskIoDecision{DiskIoAction::Hold}; };
    constexpr ULONG kBytes = 16384;
    void* buffer = m().allocateBuffer(kBytes, 4096);
    struct Read {
        int completions = 0;
        QobIoStatus status{};
        MemberDiskReq* mdr = nullptr;
    } read;
    read.mdr = pulled->reservedMdr(DiskMdr::Metadata);
    const QobEvent done{[](void* self, ULONG_PTR) {
                            auto* r = static_cast<Read*>(self);
                            ++r->completions;
                            r->status = r->mdr->request.ioStatus();
                        },
                        &read, 0};
    bool started = false;
    harness().runOnWorker([&] {
        started = pulled->startDiskIo(read.mdr, QobIoCmd::Read, 0, kBytes, buffer, false, done, 0, 0);
    });
    ASSERT_TRUE(started);
    harness().settle();
    ASSERT_EQ(harness().held().size(), 1u);
    EXPECT_EQ(harness().held()[0]->byteCount, 4096u) << "one piece at a time";

    drive.powered = false;
    const size_t seen = requestsSeenBy(0);
    removeDevice(drive.handle());
    harness().settle();
    EXPECT_TRUE(gReleased.devices.empty());
    harness().completeHeld(harness().held()[0], {kQobStatusSuccess, QobIoDetail::None});
    harness().settle();
    EXPECT_EQ(requestsSeenBy(0), seen) << "a later piece reached the device that left";
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(read.status.status, kQobStatusError);
    EXPECT_EQ(read.mdr->request.transferred, 4096u) << "the piece that was done";
    EXPECT_EQ(gReleased.devices, std::vector<void*>{drive.handle()});
    EXPECT_EQ(gReleased.outstandingThen, std::vector<size_t>{0});
    EXPECT_EQ(pulled->activeRequests, 0u);
    EXPECT_FALSE(aborted());
    m().freeBuffer(buffer);
}

// Nothing holds the device: it goes back within the event, whether a Disk
// of the engine was on it or none.
TEST_F(DiskRemovalTest, AnIdleDriveOrAnUnknownDeviceGoesBackAtOnce) {
    bringUpVolume(3);
    ASSERT_FALSE(HasFatalFailure());
    HarnessDisk& idle = harness().disk(1);
    HarnessDisk& unknown = harness().disk(2);
    removeDevice(idle.handle());
    removeDevice(unknown.handle());
    EXPECT_EQ(gReleased.devices, (std::vector<void*>{idle.handle(), unknown.handle()}));
    Disk* left = diskOf(serials[1]);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->device, nullptr);
    EXPECT_EQ(left->removalPending, 0);
    EXPECT_FALSE(left->detected());
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace removaltest
