// An adapter whose engine's worker cannot be created does not start: the
// engine goes again rather than queue its members' arrivals for a worker
// that never runs them.
#include <gtest/gtest.h>

#include "common/ThreadCreateFailure.h"
#include "raid/engine/EventQueue.h"
#include "raidport/Raidport.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "transport/HostIoRequest.h"
#include "transport_scan/ScanChild.h"
#include "tests/common/KernelStackCall.h"

using testing_threads::gThreadCreateCalls;
using testing_threads::gThreadCreateFailure;

namespace {

using namespace volporttest;

class WorkerStartTest : public stacktest::ScriptedStackFixture {
protected:
    WorkerStartTest() {
        gThreadCreateCalls = 0;
        gThreadCreateFailure = STATUS_SUCCESS;
    }
    ~WorkerStartTest() override { gThreadCreateFailure = STATUS_SUCCESS; }

    hbxos::StorPortAdapter& load() {
        raidport::setStartDiskIo(&transport::startDiskIo);
        raidport::setLowerPortDriverEntry(&ScriptedStackFixture::childEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        return hbxos::StorPort::current().addDevice(r);
    }
};

TEST_F(WorkerStartTest, AWorkerThatCannotBeCreatedFailsTheAdaptersStart) {
    scantest::script().buses = 2;  // the volume's own path behind the remapping controller
    addRaid0Members();
    gThreadCreateFailure = STATUS_INSUFFICIENT_RESOURCES;
    hbxos::StorPortAdapter& a = load();
    EXPECT_FALSE(a.start());
    EXPECT_EQ(gThreadCreateCalls, 1);
    EXPECT_FALSE(raidport::enginePresent()) << "the engine went with its memory";
    EXPECT_FALSE(EventQueue::workerRunning());
    EXPECT_TRUE(a.units().empty());
    a.remove();
    hbxos::StorPort::current().forgetAdapter(&a);

    // Nothing of the failed start stays behind: with a worker the adapter
    // starts and its engine builds the volume.
    gThreadCreateFailure = STATUS_SUCCESS;
    hbxos::StorPortAdapter& b = load();
    ASSERT_TRUE(b.start());
    machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                     60 * 10'000'000ll);
    settle(b);
    EXPECT_TRUE(raidport::enginePresent());
    EXPECT_TRUE(EventQueue::workerRunning());
    EXPECT_EQ(b.units().size(), 1u) << "the members' volume";
    EXPECT_TRUE(b.remove());
}

}  // namespace
