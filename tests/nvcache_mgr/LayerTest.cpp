// The cache layer between its manager and the backing volume: the queue that
// holds requests while the manager is short of resources, who completes a
// write in each mode, long writes, the flush sequence, the stop and start
// order, and writes that go around cached frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "engine_disks/WorkerScript.h"
#include "nvcache_mgr/LayerDoubles.h"

namespace nvmgrtest {
namespace {

// A host request that counts and journals its own completions. Its address is the completion
// context, so it must live until the request is done, and a count other than one shows a lost or
// doubled completion.
struct TestReq {
    QobIoReq io{};
    int completions = 0;
    Journal* journal = nullptr;

    void make(Journal* j, UCHAR command, ULONG64 lba, ULONG bytes = 4096) {
        journal = j;
        io.init();
        io.command = command;
        io.lba = lba;
        io.byteCount = bytes;
        io.pushCompletion(&TestReq::done, this);
    }
    static void done(void* self, QobIoReq* r) {
        auto* t = static_cast<TestReq*>(self);
        ++t->completions;
        // The entry carries the LBA and the outcome, such as "done 16" or "done 8 failed", so
        // tests use distinct LBAs to tell requests apart.
        t->journal->push_back("done " + std::to_string(r->lba) + (r->status != kQobStatusSuccess ? " failed" : ""));
    }
};

// Places a real NvCache between a scripted host above and a recording volume below. Tests act
// inside onWorker and check after it returns, and they count on the events posted meanwhile having
// run by then. All doubles and requests write to one journal, which makes the order across
// neighbours visible.
class NvCacheLayerTest : public disktest::WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        lower = std::make_unique<LowerDouble>(&qob(), &journal, "lower");
        device = std::make_unique<LowerDouble>(&qob(), &journal, "device");
        host = std::make_unique<HostDouble>(&qob(), &journal);
        onWorker([&] {
            layer = std::make_unique<NvCache>(&qob(), nullptr);
            layer->IoTarget::bind(lower.get(), IoTargetDone{});
            // Set before attachHost, so that the host can already reach the layer should the
            // attach call back.
            host->layer = layer.get();
            layer->attachHost(host.get(), 0);
        });
        // Whatever binding and attaching wrote is dropped, so tests can compare the whole journal.
        journal.clear();
    }
    void TearDown() override {
        EXPECT_FALSE(aborted());
        WorkerTest::TearDown();
    }
    bool has(const std::string& entry) const { return std::find(journal.begin(), journal.end(), entry) != journal.end(); }
    size_t at(const std::string& entry) const {
        // An absent entry gives journal.size(), so a check that it comes before another one fails.
        return static_cast<size_t>(std::find(journal.begin(), journal.end(), entry) - journal.begin());
    }

    Journal journal;
    std::unique_ptr<LowerDouble> lower;
    std::unique_ptr<LowerDouble> device;
    std::unique_ptr<HostDouble> host;
    // Declared last and so destroyed first, while the host, the volume and the journal it points
    // to still exist.
    std::unique_ptr<NvCache> layer;
};

TEST_F(NvCacheLayerTest, HeldRequestsRunInArrivalOrderOnceTheGateLifts) {
    TestReq r[5];
    onWorker([&] {
        host->disabled = true;
        layer->scheduleRestart();
        r[0].make(&journal, QobIoCmd::Read, 0);
        r[1].make(&journal, QobIoCmd::Write, 8);
        r[2].make(&journal, QobIoCmd::Trim, 16);
        r[3].make(&journal, QobIoCmd::Read, 24);
        layer->read(&r[0].io);
        layer->write(&r[1].io);
        layer->trim(&r[2].io);
        layer->read(&r[3].io);
    });
    EXPECT_TRUE(journal.empty()) << "nothing moves while the manager is short";
    EXPECT_EQ(layer->pendingCount(), 4u);
    // Queued requests already count as host I/O, though the manager has not been asked about one
    // of them.
    EXPECT_EQ(layer->hostIos(), 4);

    // The write is refused once (the manager ran short again): it keeps its
    // place ahead of the requests behind it.
    host->script = {NvcDecisionResult::NotCached, NvcDecisionResult::Requeue};
    onWorker([&] {
        host->disabled = false;
        host->updateReqsDisabled();
    });
    // "decide write 8" stands before "done 0" because the volume's completion is only posted, and
    // the queue moves on to the next request before that event runs.
    EXPECT_EQ(journal, (Journal{"decide read 0", "lower read 0", "decide write 8", "done 0"}));
    EXPECT_EQ(layer->pendingCount(), 3u);

    // A request arriving now queues behind them.
    onWorker([&] {
        // The gate is still closed from the refused write, so this read becomes the fourth in the
        // queue.
        r[4].make(&journal, QobIoCmd::Read, 32);
        layer->read(&r[4].io);
    });
    journal.clear();
    onWorker([&] {
        host->disabled = false;
        host->updateReqsDisabled();
    });
    Journal starts;
    for (const std::string& e : journal) {
        // Volume entries and read completions mix with the decisions, so only the entries that
        // mark a request's turn are compared. The trim asks for no decision and is recognised by
        // its completion.
        if (e.rfind("decide", 0) == 0 || e == "done 16") starts.push_back(e);
    }
    // The trim runs in its place (this volume takes no trims: it completes at once).
    EXPECT_EQ(starts, (Journal{"decide write 8", "done 16", "decide read 24", "decide read 32"}));
    for (const TestReq& t : r) EXPECT_EQ(t.completions, 1);
    EXPECT_EQ(layer->hostIos(), 0);
    EXPECT_EQ(layer->missIos(), 0);
}

// Each row names the parts a write should have: a cache job, a backing write or both. With both,
// the host may see its completion only after the second part, whichever that is.
TEST_F(NvCacheLayerTest, WhoCompletesAWriteInEachMode) {
    struct Row {
        const char* what;
        LONG mode;
        NvcDecisionResult decision;
        bool writeThroughOnly;
        bool cacheJob;
        bool backingWrite;
    };
    // In Performance mode a hit or promotion is finished by the cache job alone. The write-through
    // policy, Safe mode or segments left out of the cache each add the backing write, and an
    // uncached write has nothing but that.
    const Row rows[] = {
        {"write-back hit", NvcMode::Performance, NvcDecisionResult::Hit, false, true, false},
        {"write-back promoted", NvcMode::Performance, NvcDecisionResult::Promoted, false, true, false},
        {"write-back under write-through policy", NvcMode::Performance, NvcDecisionResult::Hit, true, true, true},
        {"safe hit", NvcMode::Safe, NvcDecisionResult::Hit, false, true, true},
        {"safe partial", NvcMode::Safe, NvcDecisionResult::PartialPromoted, false, true, true},
        {"write-back with segments left", NvcMode::Performance, NvcDecisionResult::MissFragments, false, true, true},
        {"not cached", NvcMode::Performance, NvcDecisionResult::NotCached, false, false, true},
    };
    for (const Row& row : rows) {
        for (bool jobFirst : {true, false}) {
            journal.clear();
            TestReq t;
            // Keeps the backing write in held, so the test and not the event queue decides which
            // part ends first.
            lower->hold = true;
            host->decision = row.decision;
            host->wto = row.writeThroughOnly;
            layer->setMode(row.mode);
            onWorker([&] {
                t.make(&journal, QobIoCmd::Write, 64);
                layer->write(&t.io);
            });
            EXPECT_EQ(host->jobs.size(), row.cacheJob ? 1u : 0u) << row.what;
            EXPECT_EQ(lower->held.size(), row.backingWrite ? 1u : 0u) << row.what;
            const bool both = row.cacheJob && row.backingWrite;
            // Ends the job now if it is to go first or is the only part. For "safe hit" with the
            // write first, this block is skipped, completeHeld leaves the count at 0, and the
            // endJob further down brings it to 1.
            if (row.cacheJob && (jobFirst || !row.backingWrite)) {
                onWorker([&] { host->endJob(); });
                EXPECT_EQ(t.completions, both ? 0 : 1) << row.what;
            }
            if (row.backingWrite) {
                onWorker([&] { lower->completeHeld(); });
                EXPECT_EQ(t.completions, both && !jobFirst ? 0 : 1) << row.what;
            }
            if (both && !jobFirst) onWorker([&] { host->endJob(); });
            EXPECT_EQ(t.completions, 1) << row.what << (jobFirst ? ", job first" : ", write first");
            EXPECT_EQ(layer->hostIos(), 0) << row.what;
            EXPECT_EQ(host->free.size(), 8u) << row.what << ": the cache lock went back";
            // With a single part there is no order to vary, so the second round is left out.
            if (!both) break;
        }
    }
}

// In each round the failing half ends first and the good half second. A layer that took the status
// of whichever part finished last would report success here, so the first error has to be kept
// until the other half is done.
TEST_F(NvCacheLayerTest, AFailedHalfOfATwoPartWriteFailsTheWriteWhicheverEndsFirst) {
    layer->setMode(NvcMode::Safe);
    host->decision = NvcDecisionResult::Hit;
    lower->hold = true;
    for (bool jobFirst : {true, false}) {
        TestReq t;
        onWorker([&] {
            t.make(&journal, QobIoCmd::Write, 0);
            layer->write(&t.io);
        });
        onWorker([&] {
            // The halves fail with different details, but only the status is checked afterwards.
            if (jobFirst) {
                host->endJob(QobIoStatus{kQobStatusError, QobIoDetail::MediumError});
                lower->completeHeld();
            } else {
                lower->completeHeld(QobIoStatus{kQobStatusError, QobIoDetail::TimeOut});
                host->endJob();
            }
        });
        EXPECT_EQ(t.completions, 1);
        EXPECT_EQ(t.io.status, kQobStatusError) << (jobFirst ? "cache job failed" : "backing write failed");
    }
}

// The missed segments travel as the host's copy of the request while a cache job serves the rest.
// The volume is not held, so the miss part is over when onWorker returns, yet the read must wait
// for endJob.
TEST_F(NvCacheLayerTest, AReadWithMissedSegmentsCompletesOnceAfterBothParts) {
    layer->setMode(NvcMode::Performance);
    host->decision = NvcDecisionResult::MissFragments;
    TestReq t;
    onWorker([&] {
        t.make(&journal, QobIoCmd::Read, 0, 8192 * 3);
        layer->read(&t.io);
    });
    EXPECT_TRUE(has("lower read 0"));
    EXPECT_EQ(host->missDone, 1);
    EXPECT_EQ(t.completions, 0);
    onWorker([&] { host->endJob(); });
    EXPECT_EQ(t.completions, 1);
    EXPECT_EQ(layer->missIos(), 0);
}

// Covers nine modes. A refused long write must not reach the volume, but it still completes
// exactly once, with an error, so the host is never left waiting.
TEST_F(NvCacheLayerTest, LongWritesReachTheVolumeOnlyWhereTheCacheCannotHoldNewerData) {
    struct Row {
        LONG mode;
        bool passed;
    };
    const Row rows[] = {{NvcMode::Off, false},      {NvcMode::OffToSafe, true},    {NvcMode::OffToPerformance, false},
                        {NvcMode::Safe, true},      {NvcMode::Performance, false}, {NvcMode::PerformanceToOff, true},
                        {NvcMode::PerformanceToSafe, true}, {NvcMode::IsFailing, false}, {NvcMode::HasFailed, false}};
    for (const Row& row : rows) {
        journal.clear();
        layer->setMode(row.mode);
        TestReq t;
        onWorker([&] {
            t.make(&journal, QobIoCmd::WriteLong, 5, 512);
            layer->writeLong(&t.io);
        });
        EXPECT_EQ(has("lower writeLong 5"), row.passed) << "mode " << row.mode;
        EXPECT_EQ(t.completions, 1);
        EXPECT_EQ(t.io.status == kQobStatusSuccess, row.passed) << "mode " << row.mode;
    }
}

// The write is a hit in Performance mode, so it lives only as a cache job. The flush then waits
// for two things, the gate and that job, and the test releases them one at a time to show that
// neither is enough alone.
TEST_F(NvCacheLayerTest, AFlushWaitsForTheGateAndTheI_OThenFlushesTheVolumeAndTheLog) {
    host->decision = NvcDecisionResult::Hit;
    layer->setMode(NvcMode::Performance);
    host->cleaning = true;  // background cleaning holds the gate
    TestReq w;
    TestReq f;
    onWorker([&] {
        w.make(&journal, QobIoCmd::Write, 0);
        layer->write(&w.io);
        f.make(&journal, QobIoCmd::Synchronize, 0, 0);
        layer->cacheFlush(&f.io);
    });
    EXPECT_FALSE(has("lower flush 0"));
    onWorker([&] { host->grantGate(); });
    EXPECT_FALSE(has("lower flush 0")) << "the write is still in the cache";
    onWorker([&] { host->endJob(); });
    EXPECT_EQ(f.completions, 1);
    EXPECT_EQ(f.io.status, kQobStatusSuccess);
    // The chain is checked pair by pair: the write completes, the destage bits are reset, the
    // volume is flushed, then the log, and the gate is given back last.
    EXPECT_LT(at("done 0"), at("destage bits reset"));
    EXPECT_LT(at("destage bits reset"), at("lower flush 0"));
    EXPECT_LT(at("lower flush 0"), at("log flush"));
    EXPECT_LT(at("log flush"), at("resume"));
    EXPECT_EQ(layer->currentFlushState(), NvCache::FlushState::Idle);

    // A plain flush leaves the gate to the synchronize that follows.
    journal.clear();
    TestReq plain;
    // grantGate ended the cleaning and resume closed the gate, so this flush asks again and is
    // granted at once.
    onWorker([&] {
        plain.make(&journal, QobIoCmd::Flush, 0, 0);
        layer->cacheFlush(&plain.io);
    });
    EXPECT_EQ(plain.completions, 1);
    EXPECT_FALSE(has("resume"));
}

TEST_F(NvCacheLayerTest, AFlushReportsWhatWasNotMadeDurable) {
    struct Row {
        const char* what;
        bool lowerFails;
        bool logFails;
        bool lost;
    };
    const Row rows[] = {{"volume flush failed", true, false, false},
                        {"log flush failed", false, true, false},
                        {"a written-back write was lost", false, false, true}};
    // Each row breaks one step of the flush, and the following flush must succeed, so an error may
    // not stick in the layer. The volume and log faults are switched off by hand in between, while
    // the lost write is cleared when the layer takes it.
    for (const Row& row : rows) {
        lower->status = row.lowerFails ? QobIoStatus{kQobStatusError, QobIoDetail::Generic} : QobIoStatus{};
        host->logFails = row.logFails;
        host->lost = row.lost;
        TestReq f;
        TestReq again;
        onWorker([&] {
            f.make(&journal, QobIoCmd::Synchronize, 0, 0);
            layer->cacheFlush(&f.io);
        });
        EXPECT_EQ(f.completions, 1) << row.what;
        EXPECT_EQ(f.io.status, kQobStatusError) << row.what;
        lower->status = {};
        host->logFails = false;
        onWorker([&] {
            again.make(&journal, QobIoCmd::Synchronize, 0, 0);
            layer->cacheFlush(&again.io);
        });
        EXPECT_EQ(again.io.status, kQobStatusSuccess) << row.what << ": reported once";
    }
}

TEST_F(NvCacheLayerTest, StopSavesThenStopsTheCacheDeviceThenTheVolumeAndStartGoesTheOtherWay) {
    // In the other tests this stays null, so a cache device takes part only here. The LBAs 0, 1
    // and 2 of the stop and start requests merely label them in the journal.
    host->cacheDevice = device.get();
    TestReq stop;
    onWorker([&] {
        stop.make(&journal, QobIoCmd::StartStopUnit, 0, 0);
        layer->stop(&stop.io);
    });
    EXPECT_EQ(journal, (Journal{"wiper aborted", "save", "device stop 0", "lower stop 0", "done 0"}));
    EXPECT_EQ(layer->runtimeStarted, IoTargetRun::Stopped);

    // Requests that arrive while stopped wait for the start.
    journal.clear();
    TestReq r;
    TestReq start;
    host->disabled = true;
    onWorker([&] {
        layer->scheduleRestart();
        r.make(&journal, QobIoCmd::Read, 40);
        layer->read(&r.io);
        // Cleared without updateReqsDisabled, so it is the start that has to get the queue moving
        // again.
        host->disabled = false;
        start.make(&journal, QobIoCmd::StartStopUnit, 1, 0);
        layer->start(&start.io);
    });
    // The read is decided only after the header is reloaded and the start has completed, so it
    // cannot run against a layer that is half started.
    EXPECT_EQ(journal, (Journal{"device start 1", "lower start 1", "header reload", "done 1", "decide read 40",
                                "lower read 40", "done 40"}));
    EXPECT_EQ(layer->runtimeStarted, IoTargetRun::Started);

    // A second start has nothing to do.
    journal.clear();
    TestReq again;
    onWorker([&] {
        again.make(&journal, QobIoCmd::StartStopUnit, 2, 0);
        layer->start(&again.io);
    });
    // No device, volume or header entry: the request is answered from the state alone.
    EXPECT_EQ(journal, (Journal{"done 2"}));
}

// The host keeps the demotion event, and the write may go to the volume only once that event says
// the cached frames are retired. Otherwise a frame with older data could outlive the newer data on
// the volume.
TEST_F(NvCacheLayerTest, AWriteAroundCachedFramesWaitsUntilTheyAreRetiredDurably) {
    layer->setMode(NvcMode::IsFailing);
    host->decision = NvcDecisionResult::DemoteAround;
    TestReq ok;
    onWorker([&] {
        ok.make(&journal, QobIoCmd::Write, 96);
        layer->write(&ok.io);
    });
    EXPECT_TRUE(has("demote start 96"));
    EXPECT_FALSE(has("lower write 96")) << "not before the demotion is durable";
    // Posted as the layer built it, this stands for a demotion that worked. The end of the
    // demotion must come after the volume write, so the range stays covered while the write runs.
    onWorker([&] { qob().eventQueue().post(host->demoteReady); });
    EXPECT_LT(at("lower write 96"), at("demote end 96"));
    EXPECT_EQ(ok.completions, 1);
    EXPECT_EQ(ok.io.status, kQobStatusSuccess);

    journal.clear();
    TestReq refused;
    onWorker([&] {
        refused.make(&journal, QobIoCmd::Write, 128);
        layer->write(&refused.io);
    });
    onWorker([&] {
        // The same event with a second argument of 1 stands for a failed demotion.
        qob().eventQueue().post(QobEvent{host->demoteReady.callback, host->demoteReady.argument1, 1});
    });
    EXPECT_FALSE(has("lower write 128")) << "frames not retired: the volume keeps its old data and the write fails";
    EXPECT_EQ(refused.completions, 1);
    EXPECT_EQ(refused.io.status, kQobStatusError);
    // The lock has to come back on the failure path too, or eight refused writes would use up the
    // pool.
    EXPECT_EQ(host->free.size(), 8u);
    EXPECT_EQ(layer->missIos(), 0);
}

}  // namespace
}  // namespace nvmgrtest
