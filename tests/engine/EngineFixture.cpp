/*
 * Gives each engine test a new simulated machine and puts the driver's process-wide statics back
 * before and after it, because they outlive the machine. A test then picks the operating mode
 * through initDriverGlobals, as the normal or the dump instance. Teardown destroys the port double
 * before the machine it runs on, looks for leaked pool and turns every recorded violation into a
 * test failure.
 */
#include "engine/EngineFixture.h"

#include <cstring>
#include <string>

#include "platform/DriverGlobals.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "raid/engine/Host.h"
#include "common/DriverGlobalsReset.h"

namespace enginetest {

namespace {

// Only its address is used: a driver object that is not null is what selects the normal mode.
int gFakeDriverObject;

void resetDriverGlobals() {
    hbxtest::resetDriverGlobals();
}

void resetEngineStatics() {
    engineGlobals().setDefaults();
    engineGlobals().errorFlags = 0;
    engineGlobals().raidQob = nullptr;
    engineGlobals().engineCreated = 0;
    host::installServices(nullptr);
    // Engine lines reach the machine's trace sink, not a dump instance's ring.
    resetWppTrace();
    clearTraceLines();
}

}  // namespace

void enterNormal() {
    std::u16string path(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol");
    UNICODE_STRING s;
    s.Buffer = path.data();
    s.Length = static_cast<USHORT>(path.size() * 2);
    // Both lengths are in bytes; this one also counts the two bytes of the terminator that the
    // string keeps behind its text.
    s.MaximumLength = static_cast<USHORT>(path.size() * 2 + 2);
    initDriverGlobals(getDriverGlobals(), &gFakeDriverObject, &s);
}

void enterCrashdump(hbxos::Machine& machine, ULONG arenaBytes) {
    initDriverGlobals(getDriverGlobals(), nullptr, nullptr);
    setDumpArena(machine.allocateBuffer(arenaBytes, 64), arenaBytes);
}

void EngineTest::SetUp() {
    machine_ = std::make_unique<hbxos::Machine>(machineConfig());
    resetDriverGlobals();
    resetEngineStatics();
}

void EngineTest::TearDown() {
    port_.reset();
    // A stopped machine never ran its cleanup to the end, so leftover allocations count as a leak
    // only on one that is still running.
    if (!machine_->stopped()) {
        // The queue's item pool went back with the port layer's teardown.
        EXPECT_EQ(machine_->poolStats().liveAllocations, 0u);
    }
    for (const hbxos::Violation& v : machine_->violations()) {
        ADD_FAILURE() << "unexpected violation [" << v.kind << "] " << v.message;
    }
    machine_.reset();
    resetDriverGlobals();
    resetEngineStatics();
}

RaidportDouble& EngineTest::startNormal(DwellValues dwell) {
    enterNormal();
    port_ = std::make_unique<RaidportDouble>(m());
    EXPECT_FALSE(port_->start(dwell));
    return *port_;
}

hbxos::MachineConfig machineWith(const std::vector<hbxos::ProcessorSpec>& processorTable, uint64_t seed) {
    hbxos::MachineConfig config;
    config.seed = seed;
    config.processors = static_cast<unsigned>(processorTable.size());
    config.topology = processorTable;
    return config;
}

std::vector<hbxos::ProcessorSpec> processors(unsigned n, uint8_t efficiencyClass) {
    std::vector<hbxos::ProcessorSpec> table;
    for (unsigned i = 0; i < n; ++i) {
        hbxos::ProcessorSpec p;
        p.efficiencyClass = efficiencyClass;
        p.core = i;
        table.push_back(p);
    }
    return table;
}

}  // namespace enginetest
