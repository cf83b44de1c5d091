// The engine over the real transport: the member disks of a RAID 0 volume
// are found by the bus scan of a scripted child whose units are the
// harness's disk stores, their metadata builds the volume, and every member
// request goes host::startDiskIo -> transport request -> device queue ->
// child. A member that stops answering fails the volume's I/O within the
// request time limits; a transient REPORT LUNS time-out changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>

#include "engine_e2e/E2eFixture.h"
#include "nt/scsi.h"
#include "platform/ManagementRequests.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "transport/HostIoRequest.h"
#include "transport/Transport.h"
#include "transport/TransportBus.h"
#include "transport/TransportDevice.h"
#include "transport/TransportOwner.h"
#include "transport_scan/ScanChild.h"

namespace scantest {
namespace {

// Runs host I/O on a two-disk stripe and compares the data with an in-memory reference volume.
// bringUpThroughTransport writes the array metadata, ties the child's units to the disk stores,
// swaps the engine's disk I/O service for the transport's, then scans and completes the
// enumeration; that order matters, as each step uses the one before. EngineOwner passes the scan's
// devices to the engine's event queue, and runFor submits batches while simulated time advances.
// Times count in 100 ns units, hence 10,000,000 for a second.
constexpr int64_t kSecond = 10'000'000;

// The RAID port layer's part: found disks go to the engine as arrivals.
class EngineOwner final : public TransportOwner {
public:
    void startEnumeration() override { transport->startScan(); }
    // Empties the result list before posting anything, so no device is still linked there when its
    // arrival runs. A scan that found nothing still adds a 0 to reports, which is how a test sees
    // that it ended.
    void busScanComplete(LinkedList* results) override {
        std::vector<TransportDevice*> found;
        while (ListLink* link = results->popHead()) {
            found.push_back(link->ownerAs<TransportDevice>());
        }
        for (TransportDevice* d : found) {
            // The owner travels as the event's pointer-sized argument, and arrive casts it back.
            engineObject->eventQueue().post(&EngineOwner::arrive, d, reinterpret_cast<ULONG_PTR>(this));
        }
        reports.push_back(found.size());
    }
    bool enumerationActive() override { return transport->scanning != 0; }
    bool targetSetChangeOpen() override { return false; }
    void suspendSubstateTransitionComplete(bool) override {}
    void resumeSubstateTransitionComplete(bool) override {}
    void shutdownSubstateTransitionComplete(bool) override {}
    void removeSubstateTransitionComplete() override {}
    RaidQob* engine() override { return engineObject; }
    bool passThroughMode() override { return false; }
    void deleteTarget(UnitAddressKey key, const QobEvent*) override { deleted.push_back(key.value()); }

    // On the worker, as the RAID port layer's arrival does it.
    static void arrive(void* devicePointer, ULONG_PTR ownerWord) {
        auto* device = static_cast<TransportDevice*>(devicePointer);
        auto* self = reinterpret_cast<EngineOwner*>(ownerWord);
        ::DeviceIdentity identity;
        device->identity.toEngine(&identity, device->smartConfigured != 0);
        // Zeroed, so the serial is terminated as long as no more than 16 characters are written.
        char serial[17] = {};
        normalizeDiskSerial(serial, reinterpret_cast<const UCHAR*>(device->identity.serial));
        RaidQob* engine = self->engineObject;
        Disk* disk = engine->diskTable.diskForArrival(serial, device, DiskFlag::ArrivalPhysical, identity.capacity);
        // A disk counts as arrived only if the table supplied one and its init succeeded; bring-up
        // relies on this when it expects exactly two.
        if (disk != nullptr && disk->init(identity, identity.capacity, DiskFlag::ArrivalPhysical,
                                          static_cast<ULONG>(engine->initParms.maxSglElements))) {
            ++self->arrived;
        }
    }

    Transport* transport = nullptr;
    RaidQob* engineObject = nullptr;
    // One entry per scan, holding the number of devices it handed up: the size tells how many
    // scans have ended.
    std::vector<size_t> reports;
    std::vector<ULONG> deleted;
    int arrived = 0;
};

class EngineMembersTest : public e2etest::E2eTest {
protected:
    void TearDown() override {
        // Lets work in flight finish while the transport still exists.
        m().runUntilIdle(m().now() + kSecond);
        // Null when bring-up stopped before creating the transport.
        if (transport_ != nullptr) {
            // The child must lose its pointer before the transport is destroyed. The object was
            // built by placement new in simulated memory, so its destructor is called by hand and
            // the buffer freed separately.
            script().transport = nullptr;
            transport_->~Transport();
            m().freeBuffer(transport_);
            transport_ = nullptr;
        }
        // The installed service table is a member of this fixture, so it is taken out before the
        // fixture goes away.
        host::installServices(nullptr);
        resetScript();
        e2etest::E2eTest::TearDown();
    }

    // Two disks with the array's metadata, found by the transport's scan and
    // arrived at the engine, then the engine's enumeration: the volume.
    RaidDev* bringUpThroughTransport() {
        start(2);
        writeArray(serials, {volumeSpec});
        // A fatal assertion in a helper leaves only that helper, so the failure has to be checked
        // for here.
        if (HasFatalFailure()) return nullptr;
        resetScript();
        for (UCHAR i = 0; i < 2; ++i) {
            ChildUnit& u = addUnit(0, i, 0, serials[i]);
            // The unit works on the harness disk's own store: the scan finds the metadata just
            // written there, and member writes can later be checked in the same place.
            u.store = &harness().disk(i).store();
            u.blocks = u.store->capacity();
        }
        // Answers come after 3000 units, 0.3 ms, rather than inside the call, so requests really
        // are outstanding.
        script().answer = Answer::Later;
        script().delay100ns = 3000;

        // Copies the installed table and replaces a single entry, leaving the other services as
        // they were. The copy is a member because it is installed by address.
        services = *host::installedServices();
        services.startDiskIo = &transport::startDiskIo;
        host::installServices(&services);

        lowerTemplate = childTemplate();
        transport_ = new (m().allocateBuffer(sizeof(Transport), 64))
            Transport(&owner, &harness().context(), &lowerTemplate);
        // The owner's pointers are filled in before the scan starts, since its callbacks use both.
        owner.transport = transport_;
        owner.engineObject = &engine();
        script().transport = transport_;
        PORT_CONFIGURATION_INFORMATION config{};
        config.Length = sizeof(config);
        char argument[] = "";
        EXPECT_EQ(transport_->findAdapter(argument, &config), 0u);
        // The watchdog notices overdue requests; the test with the silent member depends on it.
        transport_->startWatchdog(kWatchdogPeriodMs);

        owner.startEnumeration();
        EXPECT_TRUE(m().runUntil([&] { return !owner.reports.empty(); }, m().now() + 60 * kSecond));
        // The arrivals were only posted to the engine's queue; settling lets them run before they
        // are counted.
        harness().settle();
        EXPECT_EQ(owner.arrived, 2);
        // Posted only after both disks have arrived, so the enumeration ends with the complete set
        // of members.
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
        return engine().findRaidDev(volumeSpec.name.c_str());
    }

    // Submits the batch and waits up to `limit` for every request to end.
    // Host data reaches the driver in simulated memory, as StorPort's would:
    // each request's fragments are staged through one buffer there.
    bool runFor(RaidDev* volume, maptest::IoBatch& batch, int64_t limit) {
        std::vector<uint8_t*> staged;
        for (auto& p : batch) {
            auto* stage = static_cast<uint8_t*>(m().allocateBuffer(p->bytes, 4096));
            staged.push_back(stage);
            if (p->write) {
                // The last argument gives the direction: false gathers the fragments into the
                // stage before a write, true scatters the stage back after a read.
                maptest::walkSgl(p->buffer.sgl(), stage, p->bytes, false);
            }
            QobIoReq& io = p->request.io;
            io.init();
            io.command = p->write ? QobIoCmd::Write : QobIoCmd::Read;
            io.lba = p->lba;
            io.byteCount = p->bytes;
            io.originTag = QobIoOrigin::Host;
            io.setFlatBuffer(stage, p->bytes);
            // Captures nothing and finds its request through the context pointer. Completions are
            // counted, not just flagged, so a request completed twice shows up.
            io.finalCallback = [](void* context, QobIoReq* r) {
                auto* request = static_cast<maptest::HostRequest*>(context);
                request->status = r->status;
                request->detail = r->detail;
                ++request->completions;
                request->done = true;
            };
            io.finalContext = &p->request;
            p->request.done = false;
            // The request lives inside the batch, so the batch must outlast its completion.
            harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&io)});
        }
        const bool ended = m().runUntil(
            [&] {
                for (auto& p : batch) {
                    if (!p->request.done) return false;
                }
                return true;
            },
            m().now() + limit);
        for (size_t i = 0; i < batch.size(); ++i) {
            auto& p = batch[i];
            if (ended && !p->write) {
                maptest::walkSgl(p->buffer.sgl(), staged[i], p->bytes, true);
            }
            // After a time-out the stages are neither read nor freed, because requests still in
            // flight may yet use that memory.
            if (ended) {
                m().freeBuffer(staged[i]);
            }
        }
        return ended;
    }

    // The whole volume read back (1 MiB a request) equals the model.
    void expectWholeVolume(RaidDev* volume, const maptest::ReferenceVolume& model) {
        const ULONG64 blocks = model.bytes.size() / 512;
        for (ULONG64 lba = 0; lba < blocks; lba += 2048) {
            maptest::IoBatch batch;
            batch.push_back(std::make_unique<maptest::PlannedIo>());
            maptest::PlannedIo& p = *batch.back();
            p.lba = lba;
            // 2048 blocks of 512 bytes make 1 MiB; the last request shrinks to the blocks that
            // remain.
            p.bytes = static_cast<ULONG>(std::min<ULONG64>(2048, blocks - lba) * 512);
            p.buffer = maptest::fragmentedBuffer(p.bytes, {4096, 65536, 512}, lba);
            ASSERT_TRUE(runFor(volume, batch, 60 * kSecond));
            // The cast is needed because checkBatch takes a model it may change.
            maptest::checkBatch(batch, const_cast<maptest::ReferenceVolume&>(model), "read back");
            if (HasFatalFailure()) return;
        }
    }

    const std::vector<std::string> serials{"XPORT-MEMBER-A", "XPORT-MEMBER-B"};
    const e2etest::VolumeSpec volumeSpec{"Stripe", readtest::kPerMember, 128};
    EngineOwner owner;
    host::Services services{};
    HW_INITIALIZATION_DATA lowerTemplate{};
    Transport* transport_ = nullptr;
};

TEST_F(EngineMembersTest, ARaid0VolumeFoundThroughTheTransportReadsBackItsSeededWrites) {
    RaidDev* volume = bringUpThroughTransport();
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    EXPECT_NE(harness().targetOf(volume), nullptr);
    EXPECT_TRUE(harness().diskIos().empty()) << "no member request took the harness's own path";

    const ULONG64 blocks = blocksOf(volumeSpec, serials.size());
    maptest::ReferenceVolume model(blocks);
    // A fixed seed gives the same requests on every run, so a failure can be repeated.
    std::mt19937_64 random(0x7A5);
    ULONG64 written = 0;
    // Runs until 32 MiB have been written. Only writes count towards it, and the model carries
    // over from batch to batch.
    while (written < (32ull << 20)) {
        maptest::IoBatch batch = maptest::planBatch(random, blocks, 8, 2048);
        ASSERT_TRUE(runFor(volume, batch, 60 * kSecond));
        maptest::checkBatch(batch, model, "seeded");
        ASSERT_FALSE(HasFatalFailure()) << "after " << written << " bytes written";
        for (const auto& p : batch) written += p->write ? p->bytes : 0;
    }
    expectWholeVolume(volume, model);
    ASSERT_FALSE(HasFatalFailure());
    const RaidMap* map = volume->volume->lowMap;
    maptest::checkMemberStores(random, map, model, map->startLba, [&](LONG member) -> hbxhw::media::BlockStore& {
        // Goes from the map's member to its unit by target id, because the order of members in the
        // map need not be the order of the targets.
        auto* device = static_cast<TransportDevice*>(map->members[member].disk->device);
        return *unitAt(0, device->targetId(), 0)->store;
    });
    EXPECT_FALSE(aborted());
    // Every transport request went back to its pool.
    EXPECT_EQ(transport_->devicePool != nullptr, true);
    for (UCHAR t = 0; t < 2; ++t) {
        EXPECT_EQ(transport_->findDevice(0, t, 0)->outstandingCount(), 0u);
    }
}

TEST_F(EngineMembersTest, AMemberThatStopsAnsweringFailsTheVolumesIoWithinTheLimits) {
    RaidDev* volume = bringUpThroughTransport();
    ASSERT_NE(volume, nullptr);
    // From now on the second member takes every request and answers none,
    // not even a reset.
    script().hook = [](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->TargetId == 1) return SRB_STATUS_PENDING;
        return std::nullopt;
    };
    const ULONG64 blocks = blocksOf(volumeSpec, serials.size());
    std::mt19937_64 random(0xDEAD);
    maptest::IoBatch batch = maptest::planBatch(random, blocks, 8, 2048);
    const int64_t startedAt = m().now();
    // The request limit (60 s), then a LUN reset and a target reset that are
    // themselves overdue (60 s each), checked every 5 s.
    ASSERT_TRUE(runFor(volume, batch, 300 * kSecond)) << "a request never ended";
    // Three limits of 60 s plus two watchdog periods, 190 s with a 5 s period. The 300 s given to
    // runFor are wider, so a slow failure is told apart from a hang.
    EXPECT_LE(m().now() - startedAt, 3 * 60 * kSecond + 2 * kWatchdogPeriodMs * 10'000);
    int failed = 0;
    for (auto& p : batch) {
        EXPECT_EQ(p->request.completions, 1);
        // Only some requests have to fail: one that touches just the first member can still
        // succeed.
        failed += p->request.status != kQobStatusSuccess ? 1 : 0;
    }
    EXPECT_GT(failed, 0) << "requests on the silent member failed";
    // Later requests end at once instead of waiting on the dead member.
    maptest::IoBatch after = maptest::planBatch(random, blocks, 4, 2048);
    // 10 s is well below the 60 s request limit, so this passes only if nothing waits for the
    // silent member to time out again.
    ASSERT_TRUE(runFor(volume, after, 10 * kSecond));
    // Held SRBs of the silent child are let go as the test ends.
    for (SCSI_REQUEST_BLOCK* srb : std::vector<SCSI_REQUEST_BLOCK*>(script().never)) {
        completeHeld(srb, SRB_STATUS_ABORTED);
    }
}

TEST_F(EngineMembersTest, ATransientReportLunsTimeOutLeavesTheArrayIntact) {
    RaidDev* volume = bringUpThroughTransport();
    ASSERT_NE(volume, nullptr);
    TransportDevice* member = transport_->findDevice(0, 1, 0);
    bool failedOnce = false;
    script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        // Fails only the first REPORT LUNS to the second member; a repeat would be answered
        // normally.
        if (srb->Cdb[0] == SCSIOP_REPORT_LUNS && srb->TargetId == 1 && !failedOnce) {
            failedOnce = true;
            return SRB_STATUS_TIMEOUT;
        }
        return std::nullopt;
    };
    owner.startEnumeration();
    // Bring-up left one report, so a second entry means that the rescan has ended.
    ASSERT_TRUE(m().runUntil([&] { return owner.reports.size() == 2; }, m().now() + 60 * kSecond));
    harness().settle();
    EXPECT_TRUE(failedOnce);
    EXPECT_EQ(owner.reports[1], 0u) << "nothing new";
    EXPECT_TRUE(owner.deleted.empty());
    // The pointer taken before the rescan must still be the one found, since the engine's disk
    // refers to that device object.
    EXPECT_EQ(transport_->findDevice(0, 1, 0), member);
    EXPECT_EQ(volume->volume->lowMap->state, 0) << "the array is whole";
    const ULONG64 blocks = blocksOf(volumeSpec, serials.size());
    // No host I/O ran before this point, so a new model matches the untouched volume.
    maptest::ReferenceVolume model(blocks);
    std::mt19937_64 random(0x1DEA);
    maptest::IoBatch batch = maptest::planBatch(random, blocks, 8, 2048);
    ASSERT_TRUE(runFor(volume, batch, 60 * kSecond));
    maptest::checkBatch(batch, model, "after the rescan");
}

}  // namespace
}  // namespace scantest
