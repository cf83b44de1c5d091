// Neighbours of the cache layer for tests: a lower layer that completes what
// it is given as the RaidDev does (from the worker, with a status), and a
// manager that answers the layer's questions from a script and keeps the
// cache jobs it started for the test to end.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "raid/engine/EventQueue.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCacheIoTarget.h"
#include "raid/volume/IoTarget.h"

namespace nvmgrtest {

// Everything the neighbours saw, in order, as short texts.
using Journal = std::vector<std::string>;

// Each override goes through take, which journals the request and then either keeps it in held or
// posts finish to the engine's queue. No request completes inside the call that submitted it, so
// the layer is tested against late completions. The engine, journal and requests are borrowed and
// must outlive the events posted here.
class LowerDouble final : public IoTarget {
public:
    LowerDouble(RaidQob* e, Journal* j, std::string n) : engine(e), journal(j), name(std::move(n)) {}

    void read(QobIoReq* r) override { take("read", r); }
    void write(QobIoReq* r) override { take("write", r); }
    void trim(QobIoReq* r) override { take("trim", r); }
    void cacheFlush(QobIoReq* r) override { take("flush", r); }
    void writeLong(QobIoReq* r) override { take("writeLong", r); }
    void stop(QobIoReq* r) override { take("stop", r); }
    void start(QobIoReq* r) override { take("start", r); }

    // Completes the oldest held request with the status.
    void completeHeld(QobIoStatus status = {}) {
        // Needs at least one held request, since front on an empty deque is undefined. The request
        // is popped before it completes, because its completion may submit another one to this
        // same double.
        QobIoReq* r = held.front();
        held.pop_front();
        r->setIoStatus(status.status, status.detail);
        r->completeIo();
    }

    RaidQob* engine;
    Journal* journal;
    std::string name;
    bool hold = false;
    // Read when finish runs, not when the request is taken, so a change also reaches requests
    // already posted. Held requests ignore it and get the status passed to completeHeld.
    QobIoStatus status{};
    std::deque<QobIoReq*> held;

private:
    void take(const char* op, QobIoReq* r) {
        // Written before hold is looked at, so a held request already shows, for example as "lower
        // write 64".
        journal->push_back(name + " " + op + " " + std::to_string(r->lba));
        if (hold) {
            held.push_back(r);
            return;
        }
        // The pointer travels as an integer argument and finish casts it back.
        engine->eventQueue().post(QobEvent{&LowerDouble::finish, this, reinterpret_cast<ULONG_PTR>(r)});
    }
    static void finish(void* self, ULONG_PTR request) {
        auto* r = reinterpret_cast<QobIoReq*>(request);
        r->setIoStatus(static_cast<LowerDouble*>(self)->status.status, static_cast<LowerDouble*>(self)->status.detail);
        r->completeIo();
    }
};

// The manager's side. Cache jobs are kept as the request they serve; the
// test ends them with endJob, as the frame jobs would.
class HostDouble final : public NvcLayerHost {
public:
    explicit HostDouble(RaidQob* e, Journal* j) : engine(e), journal(j) {
        // The free list points into this object's own locks array, so a HostDouble must stay where
        // it was built. A test that sees eight entries here knows that each lock came back.
        for (auto& l : locks) free.push_back(&l);
    }

    bool reqsDisabled() const override { return disabled; }
    void updateReqsDisabled() override {
        // Changes nothing in disabled itself: a test sets that first, then calls this so that the
        // layer looks again.
        if (layer != nullptr) layer->scheduleRestart();
    }
    NvcDecisionResult checkCaching(NvCache*, QobIoReq* r, bool isWrite, QobIoReq** miss) override {
        journal->push_back(std::string(isWrite ? "decide write " : "decide read ") + std::to_string(r->lba));
        NvcDecisionResult d = decision;
        // Scripted answers are used up first, then the standing decision applies. With the script
        // NotCached, Requeue, a third question gets the value of decision.
        if (!script.empty()) {
            d = script.front();
            script.pop_front();
        }
        // A refusal also closes the gate, and it stays closed until the test clears disabled.
        if (d == NvcDecisionResult::Requeue) disabled = true;
        // These answers imply a cache job, so the request is kept for endJob. A read with missed
        // segments is left to the next branch, as it needs a second request too.
        if (d == NvcDecisionResult::Hit || d == NvcDecisionResult::Promoted ||
            d == NvcDecisionResult::PartialPromoted || (d == NvcDecisionResult::MissFragments && isWrite)) {
            jobs.push_back(r);
        }
        if (d == NvcDecisionResult::MissFragments && !isWrite) {
            missReq = *r;
            // The copy must not carry the host request's pushed completions, or finishing the
            // missed part would run them as well. There is one missReq, so only one such read can
            // be under way at a time.
            missReq.completionDepth = 0;
            *miss = &missReq;
            jobs.push_back(r);
        }
        return d;
    }
    void missFragmentDone(QobIoReq* m) override { missStatus = m->ioStatus(); ++missDone; }
    bool writeThroughOnly() const override { return wto; }
    NvcCacheLock* takeCacheLock() override {
        // Null tells the layer that all eight locks are out.
        if (free.empty()) return nullptr;
        NvcCacheLock* l = free.back();
        free.pop_back();
        return l;
    }
    void putCacheLock(NvcCacheLock* l) override { free.push_back(l); }
    void demoteRange(NvcCacheLock* lock, bool start, const QobEvent& ready) override {
        journal->push_back(std::string(start ? "demote start " : "demote end ") + std::to_string(lock->request->lba));
        // Only the start keeps the event. The test posts it later, which lets it look at the state
        // before the demotion is durable.
        if (start) demoteReady = ready;
    }
    bool requestFlushGate(const QobEvent& granted) override {
        journal->push_back("gate requested");
        gateEvent = granted;
        // During cleaning the event is only stored and the gate stays shut until grantGate.
        // Otherwise the gate opens before the event is delivered, so the callback finds it
        // granted.
        if (cleaning) return true;
        gate = true;
        engine->eventQueue().post(granted);
        return true;
    }
    bool flushGateGranted() const override { return gate; }
    bool framesQuiet() const override { return true; }
    void beforeLowerFlush() override { journal->push_back("destage bits reset"); }
    void flushDeltaLog(const QobEvent& done) override {
        journal->push_back("log flush");
        // The caller's callback and first argument are kept, and the second argument carries the
        // result: 1 for a failed log flush, 0 for success.
        engine->eventQueue().post(QobEvent{done.callback, done.argument1, logFails ? 1u : 0u});
    }
    bool takeLostWrite() override {
        // Reading clears it, so one lost write is reported to one flush.
        const bool l = lost;
        lost = false;
        return l;
    }
    void resumeAfterFlush() override {
        journal->push_back("resume");
        gate = false;
    }
    void abortWiping() override { journal->push_back("wiper aborted"); }
    void saveMetadata(const QobEvent& done) override {
        journal->push_back("save");
        engine->eventQueue().post(done);
    }
    IoTarget* cacheDeviceTarget() override { return cacheDevice; }
    void reloadHeader(const QobEvent& done) override {
        journal->push_back("header reload");
        engine->eventQueue().post(done);
    }

    // Ends the oldest cache job of the request with the status.
    void endJob(QobIoStatus status = {}) {
        QobIoReq* r = jobs.front();
        jobs.pop_front();
        r->setIoStatus(status.status, status.detail);
        // The job ends through the layer's count and not through completeIo, because the request
        // may still wait for its backing write. Needs a job in the queue and layer set.
        layer->decHostIosInProgress(r);
    }
    void grantGate() {
        cleaning = false;
        gate = true;
        // Posts the event stored by requestFlushGate, so a flush must have asked for the gate
        // before.
        engine->eventQueue().post(gateEvent);
    }

    RaidQob* engine;
    Journal* journal;
    NvCache* layer = nullptr;
    IoTarget* cacheDevice = nullptr;
    bool disabled = false;
    bool wto = false;
    bool cleaning = false;
    bool gate = false;
    bool logFails = false;
    bool lost = false;
    NvcDecisionResult decision = NvcDecisionResult::NotCached;
    std::deque<NvcDecisionResult> script;
    std::deque<QobIoReq*> jobs;
    QobEvent demoteReady{};
    QobEvent gateEvent{};
    QobIoReq missReq{};
    QobIoStatus missStatus{};
    int missDone = 0;
    NvcCacheLock locks[8]{};
    std::vector<NvcCacheLock*> free;
};

}  // namespace nvmgrtest
