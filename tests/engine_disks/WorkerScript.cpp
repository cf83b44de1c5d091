/*
 * Runs a test's function on the engine's worker thread. onWorker posts it as an event, runs the
 * machine until it has returned and then drains whatever it queued.
 */
#include "engine_disks/WorkerScript.h"

#include "raid/engine/RaidQob.h"

namespace disktest {

namespace {
void runScript(void* fn, ULONG_PTR) { (*static_cast<std::function<void()>*>(fn))(); }
}  // namespace

void WorkerTest::SetUp() {
    EngineTest::SetUp();
    startNormal();
}

void WorkerTest::onWorker(std::function<void()> fn) {
    bool done = false;
    std::function<void()> script = [&] {
        fn();
        done = true;
    };
    // The event points at the local script, so this frame must stay alive until the worker has run
    // it.
    qob().eventQueue().post(QobEvent{&runScript, &script, 0});
    m().runUntil([&] { return done; }, 100'000'000);
    ASSERT_TRUE(done);
    drain();
}

void WorkerTest::drain() { m().runUntilIdle(100'000'000); }

bool WorkerTest::aborted() { return (static_cast<ULONG>(engineGlobals().errorFlags) & kQobAbortEngineCheck) != 0; }

void WorkerTest::clearAbort() { engineGlobals().errorFlags = 0; }

bool WorkerTest::traced(const std::string& fragment) { return enginetest::findTrace(fragment) != nullptr; }

}  // namespace disktest
