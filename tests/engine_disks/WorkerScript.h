// Engine objects of this folder live on the worker thread: a test hands the
// worker a piece of script and lets the machine run until everything it
// posted has run too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/EngineFixture.h"
#include "raid/engine/QobEvent.h"

namespace disktest {

class WorkerTest : public enginetest::EngineTest {
protected:
    void SetUp() override;

    // Runs fn on the worker, then everything it caused.
    void onWorker(std::function<void()> fn);
    // Lets queued work run.
    void drain();

    RaidQob& qob() { return port_->qob(); }
    static bool aborted();
    static void clearAbort();
    static bool traced(const std::string& fragment);
};

// Records event deliveries by id, in order.
struct Log {
    std::vector<ULONG_PTR> ids;
    static void note(void* log, ULONG_PTR id) { static_cast<Log*>(log)->ids.push_back(id); }
    QobEvent event(ULONG_PTR id) { return QobEvent{&Log::note, this, id}; }
    void clear() { ids.clear(); }
};

}  // namespace disktest
