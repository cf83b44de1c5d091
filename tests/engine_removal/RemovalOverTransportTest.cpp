// The engine over the real transport and the scripted child: a member of a
// RAID 0 volume is pulled while the child holds some of its writes and the
// rest wait in the member's FIFO because its queue is full. The bus scan
// finds the target gone and the transport posts the engine's disk-removed
// event: every write ends once, the member's counts come back to zero, the
// device goes back to its bus only when nothing holds it, the scan ends, a
// late answer of the child touches nothing, and the engine still stops.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "engine_removal/RemovalFixture.h"
#include "nt/scsi.h"
#include "platform/ManagementRequests.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "transport/HostIoRequest.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport_scan/ScanChild.h"

namespace removaltest {
namespace {

constexpr int64_t kSecond = 10'000'000;

// The RAID port layer's part: found disks arrive at the engine.
class EngineOwner final : public TransportOwner {
public:
    void startEnumeration() override { transport->startScan(); }
    void busScanComplete(LinkedList* results) override {
        while (ListLink* link = results->popHead()) {
            engineObject->eventQueue().post(&EngineOwner::arrive, link->ownerAs<TransportDevice>(),
                                            reinterpret_cast<ULONG_PTR>(this));
        }
        ++reports;
    }
    bool enumerationActive() override { return transport->scanning != 0; }
    bool targetSetChangeOpen() override { return false; }
    void suspendSubstateTransitionComplete(bool) override {}
    void resumeSubstateTransitionComplete(bool) override {}
    void shutdownSubstateTransitionComplete(bool) override {}
    void removeSubstateTransitionComplete() override {}
    RaidQob* engine() override { return engineObject; }
    bool passThroughMode() override { return false; }
    void deleteTarget(UnitAddressKey, const QobEvent*) override {}

    static void arrive(void* devicePointer, ULONG_PTR ownerWord) {
        auto* device = static_cast<TransportDevice*>(devicePointer);
        auto* self = reinterpret_cast<EngineOwner*>(ownerWord);
        ::DeviceIdentity identity;
        device->identity.toEngine(&identity, device->smartConfigured != 0);
        char serial[17] = {};
        normalizeDiskSerial(serial, reinterpret_cast<const UCHAR*>(device->identity.serial));
        RaidQob* engine = self->engineObject;
        Disk* disk = engine->diskTable.diskForArrival(serial, device, DiskFlag::ArrivalPhysical, identity.capacity);
        if (disk != nullptr && disk->init(identity, identity.capacity, DiskFlag::ArrivalPhysical,
                                          static_cast<ULONG>(engine->initParms.maxSglElements))) {
            ++self->arrived;
        }
    }

    Transport* transport = nullptr;
    RaidQob* engineObject = nullptr;
    int reports = 0;
    int arrived = 0;
};

class RemovalOverTransportTest : public RemovalTest {
protected:
    void TearDown() override {
        m().runUntilIdle(m().now() + kSecond);
        for (SCSI_REQUEST_BLOCK* srb : std::vector<SCSI_REQUEST_BLOCK*>(scantest::script().never)) {
            scantest::completeHeld(srb, SRB_STATUS_ABORTED);
        }
        if (transport_ != nullptr) {
            scantest::script().transport = nullptr;
            transport_->~Transport();
            m().freeBuffer(transport_);
            transport_ = nullptr;
        }
        host::installServices(nullptr);
        scantest::resetScript();
        RemovalTest::TearDown();
    }

    // The two members found by the transport's scan, the volume by the
    // engine's first enumeration.
    void bringUpThroughTransport() {
        writeVolume(2);
        ASSERT_FALSE(HasFatalFailure());
        scantest::resetScript();
        for (UCHAR i = 0; i < 2; ++i) {
            scantest::ChildUnit& u = scantest::addUnit(0, i, 0, serials[i]);
            u.store = &harness().disk(i).store();
            u.blocks = u.store->capacity();
        }
        scantest::script().answer = scantest::Answer::Later;
        scantest::script().delay100ns = 3000;
        services = *host::installedServices();
        services.startDiskIo = &transport::startDiskIo;
        host::installServices(&services);
        lowerTemplate = scantest::childTemplate();
        transport_ = new (m().allocateBuffer(sizeof(Transport), 64))
            Transport(&owner, &harness().context(), &lowerTemplate);
        owner.transport = transport_;
        owner.engineObject = &engine();
        scantest::script().transport = transport_;
        PORT_CONFIGURATION_INFORMATION config{};
        config.Length = sizeof(config);
        char argument[] = "";
        ASSERT_EQ(transport_->findAdapter(argument, &config), 0u);
        transport_->startWatchdog(kWatchdogPeriodMs);
        owner.startEnumeration();
        ASSERT_TRUE(m().runUntil([&] { return owner.reports == 1; }, m().now() + 60 * kSecond));
        harness().settle();
        ASSERT_EQ(owner.arrived, 2);
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
        ASSERT_NE(volume(), nullptr);
    }

    EngineOwner owner;
    host::Services services{};
    HW_INITIALIZATION_DATA lowerTemplate{};
    Transport* transport_ = nullptr;
};

TEST_F(RemovalOverTransportTest, AMemberPulledUnderLoadEndsEveryRequestOnceAndIsHandedBackAfterTheLast) {
    bringUpThroughTransport();
    ASSERT_FALSE(HasFatalFailure());
    Disk* pulled = diskOf(serials[1]);
    ASSERT_NE(pulled, nullptr);
    TransportDevice* device = transport_->findDevice(0, 1, 0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(pulled->device, device);

    // The second member's child takes two requests at a time (its queue-depth
    // service) and answers none of them; what its queue cannot take waits in
    // the member's FIFO.
    device->setDepth(2);
    scantest::script().hook = [](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->TargetId == 1 && (srb->Cdb[0] == SCSIOP_WRITE || srb->Cdb[0] == SCSIOP_WRITE16)) {
            return SRB_STATUS_PENDING;
        }
        return std::nullopt;
    };
    submitWrites(16);
    harness().settle();
    ASSERT_EQ(scantest::script().never.size(), 2u) << "two writes at the child";
    ASSERT_TRUE(pulled->fifoInUse()) << "the others parked";
    ASSERT_EQ(pulled->activeRequests, 8u);
    for (HostWrite* w : writesOn(1)) EXPECT_EQ(w->completions, 0);

    // The drive is pulled: the next scan finds its target gone.
    const std::vector<SCSI_REQUEST_BLOCK*> heldAtChild = scantest::script().never;
    scantest::removeUnit(0, 1, 0);
    owner.startEnumeration();
    ASSERT_TRUE(m().runUntil([&] { return owner.reports == 2; }, m().now() + 60 * kSecond))
        << "the scan waits for a device the engine never gives back";
    harness().settle();

    ASSERT_TRUE(m().runUntil([&] { return done() == writes.size(); }, m().now() + 60 * kSecond))
        << done() << " of " << writes.size() << " writes ended";
    for (const auto& w : writes) {
        EXPECT_EQ(w->completions, 1) << "write at " << w->io.lba;
        if (w->member == 1) {
            EXPECT_NE(w->status.status, kQobStatusSuccess) << "write at " << w->io.lba;
        }
    }
    EXPECT_EQ(pulled->activeRequests, 0u);
    EXPECT_EQ(pulled->writeSectorsInFlight, 0u);
    EXPECT_EQ(pulled->removalPending, 0);
    EXPECT_FALSE(pulled->fifoInUse());
    EXPECT_FALSE(pulled->detected());
    EXPECT_EQ(pulled->device, nullptr);
    EXPECT_EQ(transport_->findDevice(0, 1, 0), nullptr) << "handed back to its bus";

    // The child answers what it held long after: nothing of the device is touched.
    for (SCSI_REQUEST_BLOCK* srb : heldAtChild) scantest::completeHeld(srb, SRB_STATUS_ABORTED);
    harness().settle();
    EXPECT_EQ(pulled->activeRequests, 0u);

    // The engine still quiesces and stops its volume.
    bool stopped = false;
    QobEvent reply{[](void* flag, ULONG_PTR) { *static_cast<bool*>(flag) = true; }, &stopped, 0};
    harness().post(QobEvent{&RaidQob::suspendEvent, &engine(), reinterpret_cast<ULONG_PTR>(&reply)});
    EXPECT_TRUE(m().runUntil([&] { return stopped; }, m().now() + 60 * kSecond)) << "the suspend never ended";
    EXPECT_FALSE(aborted());
}

}  // namespace
}  // namespace removaltest
