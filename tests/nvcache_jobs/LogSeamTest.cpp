// Frame jobs over the real delta log on a real engine's cache device: the
// change a job makes to its frame (the sectors a stage loaded, the dirty
// state a write-back write gave) is written to the log before the host
// request that caused it completes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "nvcache_jobs/JobHostDouble.h"
#include "nvcache_log/LogFixture.h"

namespace nvjobs {
namespace {

// The job host with the engine's worker queue and the real log in place of
// the double's own.
class LoggedHost : public JobHost {
public:
    LoggedHost(RaidQob& engine, NvCacheDeltaLog& log) : engine_(engine), log_(log) {}

    void post(const QobEvent& event) override { engine_.eventQueue().post(event); }
    void logFrameEntry(NvCacheReq& job, const QobEvent& done) override {
        const ULONG frameNumber = lru().frameNumber(job.afr->frame);
        ASSERT_TRUE(log_.addFrameRecord(NvcLogRec::FrameState, frameNumber, job.entry));
        log_.flushWithRequest(done, false);
    }
    bool hostIoDone(NvCacheHostReq& r, USHORT status, USHORT detail) override {
        logWritesAtDone.push_back(log_.writes());
        return JobHost::hostIoDone(r, status, detail);
    }

    std::vector<ULONG64> logWritesAtDone;

private:
    RaidQob& engine_;
    NvCacheDeltaLog& log_;
};

struct StateRecord {
    UCHAR type;
    UCHAR state;
    USHORT mask;
    ULONG frame;
};

class JobLogTest : public nvlogtest::LogTest {};

TEST_F(JobLogTest, AJobsFrameChangeIsInTheLogBeforeItsHostRequestCompletes) {
    bootRig();
    LoggedHost host(engine(), *log);
    host.setFrame(20, 0x00F0, false);
    harness().runOnWorker([&] { host.submit(NvcScsiOp::Read10, 20 * 16 + 4, 4); });
    harness().settle();
    harness().runOnWorker([&] { host.submit(NvcScsiOp::Write10, 20 * 16, 2, std::vector<UCHAR>(1024, 0x5A)); });
    harness().settle();
    ASSERT_EQ(host.hostIos.size(), 2u);
    for (const auto& io : host.hostIos) EXPECT_EQ(io->completions, 1);
    ASSERT_EQ(host.logWritesAtDone.size(), 2u);
    EXPECT_GE(host.logWritesAtDone[0], 1u) << "the stage's record was written before the read completed";
    EXPECT_GE(host.logWritesAtDone[1], host.logWritesAtDone[0] + 1) << "and the write's before the write completed";

    const std::vector<UCHAR> block = deviceSectors(md().image().layout.generationStartNba, 1);
    StateRecord records[2];
    for (int i = 0; i < 2; ++i) {
        const UCHAR* r = block.data() + 12 + 8 * i;
        records[i].type = r[0];
        records[i].state = r[1];
        std::memcpy(&records[i].mask, r + 2, 2);
        std::memcpy(&records[i].frame, r + 4, 4);
        EXPECT_EQ(records[i].type, NvcLogRec::FrameState) << i;
        EXPECT_EQ(records[i].frame, 20u) << i;
        EXPECT_EQ(records[i].mask, 0u) << i;
    }
    EXPECT_EQ(records[0].state & NvcPackedState::Dirty, 0) << "the stage left the frame clean";
    EXPECT_NE(records[1].state & NvcPackedState::Dirty, 0) << "the write-back write made it dirty";
}

}  // namespace
}  // namespace nvjobs
