// The transport object: find-adapter over the layer below, its pools and
// buses, the copy of the port configuration, lookups, the visitor walk and
// the crash-dump instance's small arena.
#include <algorithm>
#include "tests/transport/TransportFixture.h"

namespace transporttest {
namespace {

using scriptedchild::script;

class TransportAdapterTest : public TransportTest {};

TEST_F(TransportAdapterTest, FindAdapterBuildsPoolsAndOneBusPerPath) {
    script().buses = 3;
    script().targets = 4;
    script().luns = 2;
    findAdapter();
    EXPECT_EQ(script().findCalls, 1);
    EXPECT_EQ(script().extension, transport->childExtension());
    // Adds 8 bytes to the lower extension and rounds up to a multiple of 4: 256 gives 267 & ~3 =
    // 264.
    EXPECT_EQ(transport->blockBytes, (lower.DeviceExtensionSize + 11) & ~3u);
    EXPECT_EQ(transport->busCount, 3);
    EXPECT_EQ(transport->targetsPerBus, 4);
    EXPECT_EQ(transport->lunsPerTarget, 2);
    struct PoolCase {
        const char* name;
        BlockPool* pool;
        ULONG blockBytes;
        ULONG blocks;
    } pools[] = {
        {"requests", transport->requestPool, 4096, kRequestPoolBlocks},
        {"SRB extensions", transport->srbExtensionPool, 4096, kRequestPoolBlocks},
        // A block holds the whole device, its view for the RAID port layer included (64-byte aligned).
        {"devices", transport->devicePool,
         (std::max<ULONG>(kDevicePoolBlockBytes, sizeof(TransportDevice)) + 63) & ~63u, kDevicePoolBlocks},
        {"SG lists", transport->sgListPool, kSgListBlockBytes, kRequestPoolBlocks},
        // A block holds the whole bus, its queue included.
        {"buses", transport->busPool, std::max<ULONG>(kBusPoolBlockBytes, sizeof(TransportBus)), 3},
    };
    for (const PoolCase& p : pools) {
        SCOPED_TRACE(p.name);
        ASSERT_NE(p.pool, nullptr);
        EXPECT_EQ(p.pool->blockSize, p.blockBytes);
        EXPECT_EQ(p.pool->totalBlocks, p.blocks);
    }
    // The element limit is separate from the block size checked in the loop, so it needs its own
    // check.
    EXPECT_EQ(transport->sgListPool->elementLimit, kSgListElements);
    // Each bus must carry the target and LUN counts the child reported, and its own index as its
    // path.
    for (UCHAR p = 0; p < 3; ++p) {
        TransportBus* bus = transport->busAt(p);
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(bus->path, p);
        EXPECT_EQ(bus->targetCount, 4);
        EXPECT_EQ(bus->lunCount, 2);
        EXPECT_EQ(bus->depth, 1u);
    }
}

// The child's reported length and target count drive the copy and the bus tables. The cases go
// above and below the limits, and one combines ordinary values with a failing find result.
TEST_F(TransportAdapterTest, TheConfigurationCopyAndTheCountsStayWithinTheirBounds) {
    struct Case {
        const char* name;
        ULONG length;
        UCHAR targets;
        ULONG result;
        ULONG copied;
        UCHAR targetsKept;
    } cases[] = {
        {"longer configuration", 400, 8, SP_RETURN_FOUND, kPortConfigurationCopyBytes, 8},
        {"short configuration", 100, 8, SP_RETURN_FOUND, 100, 8},
        {"more targets than identity slots", sizeof(PORT_CONFIGURATION_INFORMATION), 16, SP_RETURN_FOUND,
         std::min<ULONG>(sizeof(PORT_CONFIGURATION_INFORMATION), kPortConfigurationCopyBytes), 8},
        {"lower failure", sizeof(PORT_CONFIGURATION_INFORMATION), 2, SP_RETURN_NOT_FOUND,
         std::min<ULONG>(sizeof(PORT_CONFIGURATION_INFORMATION), kPortConfigurationCopyBytes), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly built object in the same storage, so that pools, buses
        // and counts from the previous case cannot satisfy the checks.
        transport->~Transport();
        transport = new (transport) Transport(&owner, context, &lower);
        script().configLength = c.length;
        script().targets = c.targets;
        script().findResult = c.result;
        PORT_CONFIGURATION_INFORMATION* config = portConfig();
        // The fill pattern shows where the copy stopped: after a 100-byte configuration, byte 100
        // must still read 0xEE.
        std::memset(transport->portConfiguration, 0xEE, sizeof(transport->portConfiguration));
        EXPECT_EQ(transport->findAdapter(nullptr, config), c.result);
        EXPECT_EQ(std::memcmp(transport->portConfiguration, config, c.copied), 0);
        // When the copy fills the whole array there is no byte left behind it to check, and the
        // index would lie past the end.
        if (c.copied < kPortConfigurationCopyBytes) EXPECT_EQ(transport->portConfiguration[c.copied], 0xEE);
        EXPECT_EQ(transport->watchdogTimer.transport, transport);  // the field behind the copy is intact
        EXPECT_EQ(transport->targetsPerBus, c.targetsKept);
        // A failed lower find-adapter still gets its buses.
        ASSERT_NE(transport->busAt(0), nullptr);
        EXPECT_EQ(transport->busAt(0)->targetCount, c.targetsKept);
    }
}

TEST_F(TransportAdapterTest, LookupsAreBoundedByTheCountsOfEachBus) {
    script().buses = 2;
    script().targets = 3;
    script().luns = 2;
    findAdapter();
    TransportDevice* device = addDevice(1, 2, 1);
    struct Case {
        UCHAR path, target, lun;
        bool found;
    } cases[] = {{1, 2, 1, true}, {2, 2, 1, false}, {1, 3, 1, false}, {1, 2, 2, false}, {0, 2, 1, false}, {255, 255, 255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.path) << ":" << int(c.target) << ":" << int(c.lun));
        EXPECT_EQ(transport->findDevice(c.path, c.target, c.lun), c.found ? device : nullptr);
        // The cast converts to the DeviceQueue base, the type queueAt returns, so both sides
        // compare the same part of the object.
        EXPECT_EQ(transport->queueAt(c.path, c.target, c.lun), c.found ? static_cast<DeviceQueue*>(device) : nullptr);
    }
}

TEST_F(TransportAdapterTest, ALowerMiniportWithoutPathsHasNoBuses) {
    script().buses = 0;
    findAdapter();
    EXPECT_EQ(transport->busCount, 0);
    EXPECT_EQ(transport->busAt(0), nullptr);
    EXPECT_EQ(transport->findDevice(0, 0, 0), nullptr);
    // Overriding finish alone is enough to show that the walk reaches its end once even with no
    // bus to visit.
    struct Counter : TransportVisitor {
        int finishes = 0;
        void finish(Transport*) override { ++finishes; }
    } counter;
    transport->visitAll(&counter);
    EXPECT_EQ(counter.finishes, 1);
}

TEST_F(TransportAdapterTest, TheWalkVisitsEachBusThenItsDevicesRowByRow) {
    script().buses = 2;
    script().targets = 2;
    script().luns = 2;
    findAdapter();
    // Devices are added out of address order, so the expected sequence proves that the walk
    // follows the table by target and then LUN, not the order of insertion.
    addDevice(0, 1, 0);
    addDevice(0, 0, 1);
    addDevice(1, 1, 1);
    // The child keeps this request, which makes it show up as outstanding rather than pending
    // during the walk.
    script().units[scriptedchild::key(0, 1, 0)].completion = scriptedchild::Completion::Never;
    Outcome outcome;
    TransportDevice* d = transport->findDevice(0, 1, 0);
    d->submit(request(d, &outcome));
    struct Recorder : TransportVisitor {
        std::vector<std::string> seen;
        void beginQueue(DeviceQueue*) override { seen.push_back("("); }
        void endQueue(DeviceQueue*) override { seen.push_back(")"); }
        void visitRequest(TransportRequest* r, bool outstanding) override {
            seen.push_back(std::string(outstanding ? "out " : "pending ") + std::to_string(r->srb.TargetId));
        }
        void visitBus(TransportBus*, ULONG index) override { seen.push_back("bus " + std::to_string(index)); }
        void visitDevice(TransportDevice* device) override {
            seen.push_back("dev " + std::to_string(device->targetId()) + ":" + std::to_string(device->lunId()));
        }
        void finish(Transport*) override { seen.push_back("end"); }
    } recorder;
    transport->visitAll(&recorder);
    // A bus reports its own queue before its devices, and each queue is bracketed even when empty.
    // The one request appears inside the brackets of device 1:0.
    const std::vector<std::string> expected = {"bus 0", "(", ")", "dev 0:1", "(", ")", "dev 1:0", "(", "out 1", ")",
                                               "bus 1", "(", ")", "dev 1:1", "(", ")", "end"};
    EXPECT_EQ(recorder.seen, expected);
    // The child will never complete this request, so it is ended here while the local outcome it
    // was given still exists.
    d->abandonOutstanding(SRB_STATUS_ABORTED);
}

TEST_F(TransportAdapterTest, StartOnChildClearsTheStatusAndStartsOnlyWhatBuildIoTook) {
    findAdapter();
    // Inline completion means the result is already there when startOnChild returns, without
    // running the machine.
    scriptedchild::unit(0, 0, 0).completion = scriptedchild::Completion::Inline;
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    std::memset(srb, 0, sizeof(*srb));
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->Cdb[0] = SCSIOP_TEST_UNIT_READY;
    // A stale, non-zero status, so that the checks below can tell whether it was cleared.
    srb->SrbStatus = SRB_STATUS_ERROR;
    std::vector<SCSI_REQUEST_BLOCK*> completed;
    // Replaces the fixture's completion target, because this bare SRB does not belong to a
    // transport request.
    script().complete = [&](SCSI_REQUEST_BLOCK* s) { completed.push_back(s); };
    EXPECT_EQ(transport->startOnChild(srb), 1);
    EXPECT_EQ(script().started.size(), 1u);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);

    // A build-I/O that refuses the SRB must keep it from start-I/O. The started count stays at 1,
    // and the final status of 0 shows that the success from the first run was cleared.
    lower.HwBuildIo = [](PVOID, SCSI_REQUEST_BLOCK*) -> BOOLEAN { return 0; };
    EXPECT_EQ(transport->startOnChild(srb), 0);
    EXPECT_EQ(script().started.size(), 1u);
    EXPECT_EQ(srb->SrbStatus, 0);
}

// A completion of an SRB that is no transport request, or of a request that
// is not at the child, is not completed again.
TEST_F(TransportAdapterTest, CompletionsOutsideTheChildStateAreDropped) {
    findAdapter();
    TransportDevice* device = addDevice(0, 1, 0);
    // Pausing the queue keeps the request pending, so the completion below arrives for something
    // the child never received.
    device->flags = DeviceQueueFlag::Paused;
    Outcome outcome;
    TestRequest* r = request(device, &outcome);
    device->submit(r);
    transport->completeChildSrb(&r->srb);  // pending, never sent
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(device->pending.count, 1u);
    // The tag decides whether an SRB maps back to a transport request. With a foreign tag the
    // lookup yields null and the completion is ignored; the tag is restored before the queue
    // resumes.
    r->srbHeader->tag = raidport::DirectPassThrough;
    EXPECT_EQ(transport->requestOfSrb(&r->srb), nullptr);
    transport->completeChildSrb(&r->srb);
    r->srbHeader->tag = raidport::TransportOwned;
    EXPECT_EQ(transport->requestOfSrb(&r->srb), r);
    device->clearFlags(DeviceQueueFlag::Paused);
    // Gives the resumed request time to reach the child and return through its DPC. The single
    // completion counted afterwards shows that neither earlier call used it up.
    runMs(10);
    EXPECT_EQ(outcome.completions, 1);
}

TEST_F(TransportAdapterTest, TheCrashDumpInstanceFailsFindAdapterOnASmallArena) {
    // The mode is set before the object is built and put back at the end, since it is shared with
    // the tests that follow.
    contexttest::setMode(OperatingMode::CrashdumpHibernate);
    void* arena = machine.allocateBuffer(64);
    setDumpArena(arena, 64);
    // The instance is built in static storage with placement new, so its destructor has to be
    // called by hand.
    alignas(64) static unsigned char storage[sizeof(Transport)];
    auto* dump = new (storage) Transport(&owner, context, &lower);
    EXPECT_EQ(dump->findAdapter(nullptr, portConfig()), SP_RETURN_ERROR);
    EXPECT_EQ(dump->block, nullptr);
    // The arena allocation fails before the lower find-adapter is reached, so the child is never
    // called.
    EXPECT_EQ(script().findCalls, 0);
    dump->~Transport();
    contexttest::setMode(OperatingMode::Normal);
}

// Without DPCs the dump instance runs queues when deferred calls are polled,
// and a request that asks for it is polled at the child until it is back.
TEST_F(TransportAdapterTest, TheCrashDumpInstancePollsTheChildUntilItsRequestIsBack) {
    contexttest::setMode(OperatingMode::CrashdumpHibernate);
    // 4 << 20 is 4 MiB, enough for the smaller dump-mode pools checked below.
    constexpr ULONG kArena = 4 << 20;
    setDumpArena(machine.allocateBuffer(kArena, 4096), kArena);
    alignas(64) static unsigned char storage[sizeof(Transport)];
    auto* dump = new (storage) Transport(&owner, context, &lower);
    // Completions must go to the dump instance, which owns the request, and not to the fixture's
    // own transport.
    script().complete = [dump](SCSI_REQUEST_BLOCK* srb) { dump->completeChildSrb(srb); };
    ASSERT_EQ(dump->findAdapter(nullptr, portConfig()), SP_RETURN_FOUND);
    EXPECT_EQ(dump->requestPool->totalBlocks, kRequestPoolBlocksDump);
    EXPECT_EQ(dump->sgListPool->totalBlocks, kRequestPoolBlocksDump);
    TransportBus* bus = dump->busAt(0);
    // The device is placed by hand: a block from the dump instance's pool, then its slot in the
    // bus table by target and LUN.
    void* block = dump->devicePool->alloc();
    auto* device = new (block) TransportDevice(bus, 1, 0, dump, context);
    bus->devices[1][0] = device;
    // The answer waits in the script until the interrupt routine is called, so the request cannot
    // finish unless the transport polls.
    script().units[scriptedchild::key(0, 1, 0)].completion = scriptedchild::Completion::OnInterrupt;

    Outcome outcome;
    auto* r = new (dump->allocRequestBlock()) TestRequest(device, &outcome);
    r->initSrb(SRB_FUNCTION_EXECUTE_SCSI, 0, 1, 0, SRB_FLAGS_DATA_IN, 512, 30);
    r->srb.Cdb[0] = SCSIOP_READ;
    // One block in the low byte of the transfer length, matching the 512 bytes given to initSrb at
    // the default block size.
    r->srb.Cdb[8] = 1;
    r->pollInDump = 1;
    device->submit(r);
    EXPECT_TRUE(script().started.empty());  // queued for the polled run
    // This one call must start the queue, poll the child's interrupt routine and complete the
    // request, as no simulated time is run in this test.
    getOsServices()->runDeferredCalls(false);
    EXPECT_EQ(script().started.size(), 1u);
    EXPECT_GE(script().interrupts, 1);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.status, SRB_STATUS_SUCCESS);
    dump->~Transport();
    contexttest::setMode(OperatingMode::Normal);
}

}  // namespace
}  // namespace transporttest
