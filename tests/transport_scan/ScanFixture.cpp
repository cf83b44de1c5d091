/*
 * Gives each test a fresh simulated machine with a transport over the scripted child, and runs bus
 * scans to their report. SetUp resets the script, so a test adds its units after it and then calls
 * findAdapter, which scan and busChange need because both work through the transport. A scan goes
 * down through startEnumeration and comes back in busScanComplete, which appends to the reports
 * that scan waits on.
 */
#include "transport_scan/ScanFixture.h"

#include <cstring>
#include <new>

#include "common/DriverGlobalsReset.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "raidport/Raidport.h"
#include "os/trace/TraceSink.h"

namespace scantest {

namespace {
int gDriverObject;

// What the double hangs on a device it exposes: only whether there is one matters.
class StandInTarget final : public raidport::RaidportTarget {
public:
    StandInTarget() : RaidportTarget(nullptr, UnitAddressKey{}) {}
    ULONG type() const override { return raidport::RaidportTargetType_PassthroughTarget; }
};
StandInTarget gStandIn;
}

void OwnerDouble::startEnumeration() {
    ++enumerations;
    transport->startScan();
}

// Pops the list until it is empty and keeps plain pointers, which do not keep the devices alive.
// The report is appended only after onReported ran for each device, so a hook does not yet see it
// in reports.
void OwnerDouble::busScanComplete(LinkedList* results) {
    std::vector<TransportDevice*> devices;
    while (ListLink* link = results->popHead()) {
        auto* d = link->ownerAs<TransportDevice>();
        devices.push_back(d);
        if (passThrough) {
            passthroughTargets.push_back(d->address);
            d->target = &gStandIn;  // stands for the pass-through target
        }
        if (onReported) onReported(d);
    }
    reports.push_back(devices);
}

// Answers 0 for an address reported in pass-through mode, else 1. The double does not drop an
// address when deleteTarget is called, so a deleted one still answers 0.
ULONG OwnerDouble::targetTypeAt(UnitAddressKey key) {
    for (ULONG a : passthroughTargets) {
        if (a == key.value()) return 0;
    }
    return 1;
}

void ScanTest::SetUp() {
    machine_ = std::make_unique<hbxos::Machine>(machineConfig());
    hbxtest::resetDriverGlobals();
    PlatformContext::resetTable();
    resetWppTrace();
    hbxos::TraceSink::current().clear();
    resetScript();
    initDriverGlobals(getDriverGlobals(), &gDriverObject, nullptr);
    adapter = machine_->createAdapter(4096);
    config = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine_->allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
    std::memset(config, 0, sizeof(*config));
    config->Length = sizeof(*config);
    config->SlotNumber = 0x17;
    // Pool allocations with this tag fail during acquire only; the faults are cleared right after
    // it.
    machine_->poolFaults().failTag = kDumpPoolTag;
    context = PlatformContext::acquire(adapter, config, "RaidPort");
    machine_->poolFaults() = {};
    ASSERT_NE(context, nullptr);
}

void ScanTest::findAdapter() {
    lowerTemplate = childTemplate();
    void* memory = machine_->allocateBuffer(sizeof(Transport), 64);
    // Built in place in machine memory, so TearDown runs the destructor and frees the buffer as
    // two steps.
    transport_ = new (memory) Transport(&owner, context, &lowerTemplate);
    owner.transport = transport_;
    script().transport = transport_;
    char argument[] = "";
    ASSERT_EQ(transport_->findAdapter(argument, config), 0u);
}

bool ScanTest::scan(int64_t limit) {
    // Counted before the start, so a report that arrives inside startEnumeration still counts.
    const size_t before = owner.reports.size();
    owner.startEnumeration();
    return m().runUntil([&] { return owner.reports.size() > before; }, m().now() + limit);
}

void ScanTest::busChange() {
    KLOCK_QUEUE_HANDLE handle;
    transport_->lock.acquire(&handle);
    // A running scan is not restarted, only marked for a rescan; the lock covers both the test and
    // the start.
    if (transport_->scanning != 0) {
        transport_->rescanPending = 1;
    } else {
        owner.startEnumeration();
    }
    transport_->lock.release(&handle);
}

// Reads through the stored pointers, so the reported devices must still exist.
std::vector<ULONG> ScanTest::reportedAddresses(size_t report) const {
    std::vector<ULONG> out;
    for (TransportDevice* d : owner.reports.at(report)) out.push_back(d->address & 0xFFFFFF);
    return out;
}

void ScanTest::TearDown() {
    // Gives pending work up to one virtual second (10,000,000 units of 100 ns) before the
    // transport goes.
    m().runUntilIdle(m().now() + 10'000'000);
    if (transport_ != nullptr) {
        script().transport = nullptr;
        transport_->~Transport();
        machine_->freeBuffer(transport_);
        transport_ = nullptr;
    }
    releaseExtras();
    if (!machine_->stopped()) {
        PlatformContext::release(adapter);
    }
    PlatformContext::resetTable();
    machine_->freeBuffer(config);
    // Checked only after the transport, extras and context are gone, or their allocations would
    // count as leaks.
    if (!machine_->stopped()) {
        EXPECT_EQ(machine_->poolStats().liveAllocations, 0u) << "pool left behind";
    }
    for (const hbxos::Violation& v : machine_->violations()) {
        ADD_FAILURE() << "unexpected violation [" << v.kind << "] " << v.message;
    }
    machine_.reset();
    resetScript();
    hbxtest::resetDriverGlobals();
    resetWppTrace();
}

}  // namespace scantest
