/*
 * Sets up a simulated machine, platform context, engine double and host services for each test,
 * and records what the transport asks of its owner. findDevices() has to run before a test uses
 * transport_: it constructs the transport, starts a scan and waits for busScanComplete().
 * onWorker() posts work to the engine's queue and runs the machine meanwhile. TearDown() ends the
 * transport before the engine, context and machine, and fails the test on leftover pool or
 * violations.
 */
#include "transport_host/HostFixture.h"

#include <cstring>
#include <new>

#include "common/DriverGlobalsReset.h"
#include "os/trace/TraceSink.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "raid/engine/RaidQob.h"
#include "transport/HostIoRequest.h"

namespace hosttest {

namespace {
int gDriverObject;
}

void Owner::busScanComplete(LinkedList* results) {
    while (ListLink* link = results->popHead()) {
        (void)link;
    }
    // Raised once the list is drained; findDevices() waits for it to leave 0.
    ++reports;
}

bool Owner::mapMemberAddressToTarget(UnitAddressKey member, UnitAddressKey* exposed) {
    // The first entry whose whole value matches wins. The exposing address is unpacked from the
    // low byte up, so 0x030201 becomes make(1, 2, 3); without a match *exposed stays untouched.
    for (const auto& [from, to] : exposedAt) {
        if (from == member.value()) {
            *exposed = UnitAddressKey::make(static_cast<UCHAR>(to), static_cast<UCHAR>(to >> 8),
                                            static_cast<UCHAR>(to >> 16));
            return true;
        }
    }
    return false;
}

ULONG Owner::unitPowerComponent(UnitAddressKey unit, bool activate) {
    powerCalls.push_back({unit.value(), activate});
    return powerAnswer;
}

void Owner::deleteTarget(UnitAddressKey key, const QobEvent* done) {
    // The event is copied, not run; withEvent tells a missing event from an empty one.
    deletions.push_back({key.value(), done != nullptr, done != nullptr ? *done : QobEvent{}});
}

void HostTest::SetUp() {
    machine_ = std::make_unique<hbxos::Machine>();
    hbxtest::resetDriverGlobals();
    PlatformContext::resetTable();
    resetWppTrace();
    hbxos::TraceSink::current().clear();
    scantest::resetScript();
    initDriverGlobals(getDriverGlobals(), &gDriverObject, nullptr);
    adapter = machine_->createAdapter(4096);
    config = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine_->allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
    std::memset(config, 0, sizeof(*config));
    config->Length = sizeof(*config);
    config->SlotNumber = 0x17;
    // Pool requests under this tag fail only during acquire(), so the context has to come up
    // without them; clearing the faults afterwards lets later requests through.
    machine_->poolFaults().failTag = kDumpPoolTag;
    context = PlatformContext::acquire(adapter, config, "RaidPort");
    machine_->poolFaults() = {};
    ASSERT_NE(context, nullptr);
    engine = std::make_unique<enginetest::RaidportDouble>(m());
    ASSERT_FALSE(engine->start());
    engineGlobals().raidQob = &engine->qob();
    services.startDiskIo = &transport::startDiskIo;
    host::installServices(&services);
}

void HostTest::findDevices() {
    lowerTemplate = scantest::childTemplate();
    void* memory = machine_->allocateBuffer(sizeof(Transport), 64);
    transport_ = new (memory) Transport(&owner, context, &lowerTemplate);
    owner.transport = transport_;
    owner.engineObject = &engine->qob();
    scantest::script().transport = transport_;
    char argument[] = "";
    ASSERT_EQ(transport_->findAdapter(argument, config), 0u);
    owner.startEnumeration();
    ASSERT_TRUE(m().runUntil([&] { return owner.reports > 0; }, m().now() + 600'000'000));
    m().runUntilIdle(m().now() + 10'000'000);
}

bool HostTest::onWorker(std::function<void()> work, int64_t limit) {
    struct Job {
        std::function<void()> work;
        bool done = false;
    } job{std::move(work)};
    engine->queue().post(QobEvent{[](void* j, ULONG_PTR) {
                                      auto* self = static_cast<Job*>(j);
                                      self->work();
                                      // Set last, so the condition waited on below holds only once
                                      // the work has returned.
                                      self->done = true;
                                  },
                                  &job, 0});
    const bool finished = m().runUntil([&] { return job.done; }, m().now() + limit);
    if (!finished) {
        ADD_FAILURE() << "the worker did not finish";
    }
    return finished;
}

void HostTest::TearDown() {
    m().runUntilIdle(m().now() + 10'000'000);
    host::installServices(nullptr);
    // Null when a test never called findDevices(). The transport was placed in a machine buffer,
    // so its destructor is called by hand before the buffer is freed.
    if (transport_ != nullptr) {
        scantest::script().transport = nullptr;
        transport_->~Transport();
        machine_->freeBuffer(transport_);
        transport_ = nullptr;
    }
    engineGlobals().raidQob = nullptr;
    engine.reset();
    if (!machine_->stopped()) {
        PlatformContext::release(adapter);
    }
    PlatformContext::resetTable();
    machine_->freeBuffer(config);
    if (!machine_->stopped()) {
        // Checked only after transport, engine and context are gone, as their own allocations
        // would count too.
        EXPECT_EQ(machine_->poolStats().liveAllocations, 0u) << "pool left behind";
    }
    for (const hbxos::Violation& v : machine_->violations()) {
        ADD_FAILURE() << "unexpected violation [" << v.kind << "] " << v.message;
    }
    machine_.reset();
    scantest::resetScript();
    hbxtest::resetDriverGlobals();
    resetWppTrace();
}

}  // namespace hosttest
