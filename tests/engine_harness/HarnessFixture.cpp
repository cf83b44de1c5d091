/*
 * Gives a gtest case a simulated machine, reset driver statics and an engine harness built on
 * demand. SetUp makes the machine and resets the statics, harness() builds on that machine when
 * first asked, and startEngine() starts the engine in it. TearDown takes them apart in reverse and
 * turns leftover pool and recorded violations into test failures.
 */
#include "engine_harness/HarnessFixture.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "raid/engine/Host.h"
#include "raid/engine/QobIoReq.h"
#include "common/DriverGlobalsReset.h"

namespace enginetest {

void resetImageStatics() {
    hbxtest::resetDriverGlobals();
    PlatformContext::resetTable();
    engineGlobals().setDefaults();
    engineGlobals().errorFlags = 0;
    engineGlobals().raidQob = nullptr;
    engineGlobals().engineCreated = 0;
    host::installServices(nullptr);
    QobIoReq::resetTraceHandles(0);
    resetWppTrace();
}

void HarnessTest::SetUp() {
    machine_ = std::make_unique<hbxos::Machine>(machineConfig());
    resetImageStatics();
    clearTraceLines();
}

void HarnessTest::TearDown() {
    // The harness must go before the pool count, or its own live allocations would be reported as
    // left behind.
    harness_.reset();
    if (!machine_->stopped()) {
        EXPECT_EQ(machine_->poolStats().liveAllocations, 0u) << "pool left behind";
    }
    for (const hbxos::Violation& v : machine_->violations()) {
        ADD_FAILURE() << "unexpected violation [" << v.kind << "] " << v.message;
    }
    machine_.reset();
    resetImageStatics();
}

void HarnessTest::newHarnessOnSameMedia() {
    harness().cutPower();
    std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
    std::vector<HarnessDiskConfig> configs;
    // Configs and stores are taken out before the reset destroys the harness; the shared index
    // later puts store i back behind config i.
    for (ULONG i = 0; i < harness().diskCount(); ++i) {
        configs.push_back(harness().disk(i).config);
        media.push_back(harness().disk(i).releaseStore());
    }
    harness_.reset();
    resetImageStatics();
    // harness_ is empty now, so the first harness() call builds the new one, with default options
    // whatever the old one had.
    for (size_t i = 0; i < media.size(); ++i) harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
}

EngineHarness& HarnessTest::harness(const HarnessOptions& options) {
    if (harness_ == nullptr) {
        harness_ = std::make_unique<EngineHarness>(*machine_, options);
    }
    return *harness_;
}

RaidQob& HarnessTest::startEngine(const HarnessOptions& options) {
    RaidQob* engine = harness(options).start();
    if (engine == nullptr) {
        ADD_FAILURE() << "no engine";
        // A reference return cannot report a missing engine, so the throw ends the test body.
        throw std::runtime_error("no engine");
    }
    return *engine;
}

bool HarnessTest::aborted() {
    return (static_cast<ULONG>(engineGlobals().errorFlags) & kQobAbortEngineCheck) != 0;
}

void HarnessTest::clearAbort() { engineGlobals().errorFlags = 0; }

}  // namespace enginetest
