// The invalid-data wiper and the mode manager over a real engine and a real
// metadata manager on an in-memory cache device: the wiper's passes over a
// real frame table (runs, skipped frames, repeated requests, a frame whose
// writes keep failing, an abort with a job out), the wipe-pending flag as the
// header on the device carries it, and the mode word a mode change writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "nvcache_md/MdFixture.h"
#include "nvcache_modes/ModeDoubles.h"
#include "raid/nvcache/NvcWiper.h"

namespace nvmodes {
namespace {

// Both the cursor given to the wiper and nbaOf() build on this base, so expected addresses follow
// the frame table: frame 5, sector 15 is 0x20000 + 5 * 16 + 15 = 0x2005F.
constexpr ULONG64 kFrameBaseNba = 0x20000;

// Wipe jobs as the frame-job layer runs them: queued on an idle frame, done
// on a later worker turn with the write's status. A frame can be kept busy,
// made to fail every write, or the transfer requests can run out for a while.
class WiperHostDouble final : public NvcWiperHost {
public:
    // The three pointers are borrowed, not owned. The fixture passes its own table and the engine
    // and metadata manager of its base, which must outlive this object.
    WiperHostDouble(RaidQob* engineArg, NvCacheMdMgr* mdArg, FrameTable* tableArg)
        : engine_(engineArg), md_(mdArg), table_(tableArg) {}

    RaidQob* engine() override { return engine_; }
    NvCacheMdView* metadata() override { return md_; }
    NvCacheFrameCursor firstFrameCursor() override {
        return NvCacheFrameCursor{table_->frame(0), FrameTable::kFrames, kFrameBaseNba, 7, 9, nullptr};
    }
    // Each query is counted, whatever the answer. The tests use the counts to show that a frame
    // was never visited, or how often a busy one was asked about before the wiper gave up on it.
    NvcFrameActivity frameActivity(NvCacheFrameHdr* frame) override {
        const ULONG n = number(frame);
        ++asked[n];
        return busy.count(n) != 0 ? NvcFrameActivity::Busy : NvcFrameActivity::Idle;
    }
    // A refusal returns false before anything is recorded and never runs `done`, so `wipes` lists
    // accepted jobs only. An accepted job always completes through `done`, with a nonzero status
    // if the write failed.
    bool queueWipe(NvCacheFrameHdr* frame, const NvcSectorRun& run, const QobEvent& done) override {
        EXPECT_FALSE(jobOut) << "one wipe job at a time";
        if (requestShortage > 0) {
            --requestShortage;
            return false;
        }
        const ULONG n = number(frame);
        wipes.push_back({n, run.nba, run.sectors});
        ULONG_PTR status = failing.count(n) != 0 ? 0xC0000185 : 0;
        if (auto once = failOnceThenValid.find(n); once != failOnceThenValid.end()) {
            // The write fails, and a host write makes sectors valid before the retry.
            status = 0xC0000185;
            // The mask changes before the completion is posted, so the wiper already sees the new
            // mask when it handles the failure and builds its retry.
            frame->setInvalidMask(once->second);
            failOnceThenValid.erase(once);
        }
        // Set before completeHeld() can run, because that call clears it again. In the other order
        // a finished job would look as if it were still out.
        jobOut = true;
        held = QobEvent{done.callback, done.argument1, status};
        if (!holdJobs) completeHeld();
        return true;
    }
    // The frame is always recorded, but its header and the cache's mode change only when a test
    // has connected a mode manager through `modes`.
    void markFrameBad(NvCacheFrameHdr* frame) override {
        markedBad.push_back(number(frame));
        if (modes != nullptr) modes->markFrameBad(frame, true, kNvcMediaErrorDetail, false);
    }

    // Clears jobOut before posting, since the wiper may queue its next run from the completion and
    // queueWipe() expects no job out. `held` is a single slot, so a held job has to be completed
    // before another is accepted.
    void completeHeld() {
        jobOut = false;
        engine_->eventQueue().post(held);
    }
    // Pointer subtraction gives the frame number because the table's headers lie in one contiguous
    // array. A header from another table would give a meaningless number.
    ULONG number(const NvCacheFrameHdr* frame) const { return static_cast<ULONG>(frame - table_->frame(0)); }

    struct Wipe {
        ULONG frame;
        ULONG64 nba;
        ULONG sectors;
        bool operator==(const Wipe&) const = default;
    };
    std::vector<Wipe> wipes;
    std::map<ULONG, int> asked;
    std::set<ULONG> busy, failing;
    std::map<ULONG, ULONG> failOnceThenValid;  // frame -> its invalid mask after the failure
    std::vector<ULONG> markedBad;
    int requestShortage = 0;
    bool holdJobs = false;
    bool jobOut = false;
    QobEvent held{};
    NvCacheModeMgr* modes = nullptr;

private:
    RaidQob* engine_;
    NvCacheMdMgr* md_;
    FrameTable* table_;
};

// Puts a real wiper over the in-memory cache device, with WiperHostDouble between them. Wiper
// calls go through runOnWorker(), and settle() then lets the posted completions run until the pass
// ends or waits on a held job.
class WiperTest : public nvmdtest::MdTest {
protected:
    void SetUp() override {
        nvmdtest::MdTest::SetUp();
        bootMachine();
        initCache();
        wipeHost = std::make_unique<WiperHostDouble>(&engine(), &md(), &table);
        wiper = std::make_unique<NvcInvalidDataWiper>(wipeHost.get());
    }
    void TearDown() override {
        engineGlobals().errorFlags = 0;
        nvmdtest::MdTest::TearDown();
    }
    // The counter's address travels in the event, so the int must live until the pass has ended or
    // been aborted. A count of exactly 1 shows that the completion was neither lost nor run twice.
    void requestWipe(int* doneCount) {
        harness().runOnWorker([&] { wiper->wipe(QobEvent{&WiperTest::countDone, doneCount, 0}); });
    }
    static void countDone(void* counter, ULONG_PTR) { ++*static_cast<int*>(counter); }
    ULONG64 nbaOf(ULONG frame, ULONG sector) const { return kFrameBaseNba + frame * 16ull + sector; }
    bool wipePending() { return (md().layoutFlags() & NvcLayoutFlag::WipePending) != 0; }
    // Reads the first header copy back from the device rather than the manager's image in memory,
    // so a flag change shows here only after the header has been written.
    ULONG flagsOnDevice() {
        NvCacheControlData h{};
        const std::vector<UCHAR> bytes = deviceSectors(0, 16);
        std::memcpy(&h, bytes.data(), sizeof(h));
        return h.layout.flags;
    }

    // Members are destroyed in reverse order: the wiper goes first, then the host it points to,
    // then the table the host points to. Keep this order when adding members.
    FrameTable table;
    std::unique_ptr<WiperHostDouble> wipeHost;
    std::unique_ptr<NvcInvalidDataWiper> wiper;
};

TEST_F(WiperTest, APassWipesEveryInvalidRunOnceAndMarksItsFramesWiped) {
    // Every frame of the table is free (all invalid) and wiped already but these.
    for (ULONG n = 0; n < FrameTable::kFrames; ++n) table.frame(n)->setInvalidWiped(true);
    // A set bit is an invalid sector, bit 0 being the frame's first. 0x00F0 is one run of four
    // from sector 4, while 0x8001 is two runs of one sector, at 0 and 15.
    const std::vector<std::pair<ULONG, ULONG>> masks = {{0, 0x0000}, {1, 0x00F0}, {2, 0xFFFF}, {5, 0x8001}, {255, 0x0100}};
    for (auto [n, mask] : masks) {
        table.frame(n)->setInvalidMask(mask);
        table.frame(n)->setInvalidWiped(false);
    }
    int done = 0;
    requestWipe(&done);
    // The flag is already up when the request returns, before the pass has finished, so an
    // interruption from here on leaves a record that a wipe is owed.
    EXPECT_TRUE(wipePending());
    harness().settle();

    const std::vector<WiperHostDouble::Wipe> expected = {
        {1, nbaOf(1, 4), 4}, {2, nbaOf(2, 0), 16}, {5, nbaOf(5, 0), 1}, {5, nbaOf(5, 15), 1}, {255, nbaOf(255, 8), 1}};
    EXPECT_EQ(wipeHost->wipes, expected);
    for (ULONG n : {1u, 2u, 5u, 255u}) EXPECT_TRUE(table.frame(n)->invalidWiped()) << n;
    EXPECT_EQ(wipeHost->asked.count(0), 0u) << "a frame with nothing invalid is never visited";
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(wiper->wiping);
    EXPECT_FALSE(wipePending());

    // A second pass finds nothing left to wipe and still ends.
    wipeHost->wipes.clear();
    requestWipe(&done);
    harness().settle();
    EXPECT_TRUE(wipeHost->wipes.empty());
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(wipePending());
}

TEST_F(WiperTest, ARequestDuringAPassGetsAPassOfItsOwn) {
    for (ULONG n = 0; n < FrameTable::kFrames; ++n) table.frame(n)->setInvalidWiped(true);
    table.frame(4)->setInvalidWiped(false);
    // With jobs held, the first pass stops at frame 4 with its write out, which gives the second
    // request a running pass to meet.
    wipeHost->holdJobs = true;
    int first = 0, second = 0;
    requestWipe(&first);
    harness().settle();
    ASSERT_TRUE(wipeHost->jobOut);
    requestWipe(&second);
    // Behind the running pass's walk a frame gets invalid data again: only
    // the second pass can see it.
    harness().runOnWorker([&] { table.frame(2)->setInvalidWiped(false); });
    // Each round completes one job and lets the wiper go on to its next. The loop ends when
    // settling leaves no new job out, here after the jobs for frames 4 and 2.
    while (wipeHost->jobOut) {
        harness().runOnWorker([&] { wipeHost->completeHeld(); });
        harness().settle();
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(wiper->wiping);
    EXPECT_FALSE(wipePending());
    // Frame 2 after frame 4 shows that the second pass started again from the front of the table
    // instead of continuing the first walk.
    const std::vector<WiperHostDouble::Wipe> expected = {{4, nbaOf(4, 0), 16}, {2, nbaOf(2, 0), 16}};
    EXPECT_EQ(wipeHost->wipes, expected);
    EXPECT_TRUE(table.frame(2)->invalidWiped());
}

TEST_F(WiperTest, AFrameWhoseWipesKeepFailingIsMarkedBadAndThePassEnds) {
    for (ULONG n = 0; n < FrameTable::kFrames; ++n) table.frame(n)->setInvalidWiped(true);
    for (ULONG n : {3u, 4u, 6u}) table.frame(n)->setInvalidWiped(false);
    wipeHost->failing = {4};
    // The bad mark goes to the real mode manager: a failed write of the cache.
    ModeHostDouble modeHost;
    NvCacheModeMgr modes(&modeHost);
    modes.setMode(NvCacheModePerformance);
    // setMode() may itself call the host. Clearing the record here leaves only what the bad frame
    // causes; forgetCalls() does not touch the frame counts.
    modeHost.forgetCalls();
    wipeHost->modes = &modes;
    int done = 0;
    requestWipe(&done);
    harness().settle();

    EXPECT_EQ(done, 1);
    EXPECT_FALSE(wiper->wiping);
    EXPECT_EQ(wipeHost->markedBad, std::vector<ULONG>{4});
    int triesOfFour = 0;
    // Frame 4 is invalid throughout, so each try is one 16-sector run and counting its wipes
    // counts its tries.
    for (const auto& w : wipeHost->wipes) triesOfFour += w.frame == 4 ? 1 : 0;
    EXPECT_EQ(triesOfFour, static_cast<int>(NvcInvalidDataWiper::kMaxWipeFailures));
    EXPECT_TRUE(table.frame(3)->invalidWiped());
    EXPECT_TRUE(table.frame(6)->invalidWiped());
    EXPECT_FALSE(table.frame(4)->invalidWiped());
    EXPECT_TRUE(table.frame(4)->bad());
    EXPECT_EQ(modeHost.counts.badFrames, 1u);
    EXPECT_TRUE(modeHost.cacheDiskFailed) << "a write the cache device cannot take gives it up";
    EXPECT_EQ(modeHost.requested, std::vector<short>{NvCacheModePerformanceToOff});
}

TEST_F(WiperTest, ARetriedRunSparesSectorsThatBecameValid) {
    for (ULONG n = 0; n < FrameTable::kFrames; ++n) table.frame(n)->setInvalidWiped(true);
    table.frame(7)->setInvalidWiped(false);
    table.frame(8)->setInvalidWiped(false);
    table.frame(8)->setInvalidMask(0x0003);
    // The first write of frame 7 covers all 16 sectors and fails. The mask 0xF0F0 then leaves only
    // sectors 4 to 7 and 12 to 15 invalid, so the retry must send two runs of four and not
    // overwrite the sectors made valid.
    wipeHost->failOnceThenValid[7] = 0xF0F0;
    int done = 0;
    requestWipe(&done);
    harness().settle();
    const std::vector<WiperHostDouble::Wipe> expected = {
        {7, nbaOf(7, 0), 16}, {7, nbaOf(7, 4), 4}, {7, nbaOf(7, 12), 4}, {8, nbaOf(8, 0), 2}};
    EXPECT_EQ(wipeHost->wipes, expected);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(table.frame(7)->invalidWiped());
    EXPECT_TRUE(table.frame(8)->invalidWiped());
}

TEST_F(WiperTest, BusyFramesAndShortRequestsDelayOrSkipButNeverStopThePass) {
    for (ULONG n = 0; n < FrameTable::kFrames; ++n) table.frame(n)->setInvalidWiped(true);
    for (ULONG n : {1u, 2u, 3u}) table.frame(n)->setInvalidWiped(false);
    wipeHost->busy = {2};
    // The first four queueWipe() calls are refused, whichever frame they are for. The wiper has to
    // ask again without counting a refusal as a failed write.
    wipeHost->requestShortage = 4;
    int done = 0;
    requestWipe(&done);
    harness().settle();
    EXPECT_EQ(done, 1);
    // The busy frame is asked about exactly up to the limit, then passed over with its wiped mark
    // still clear, so a later pass can pick it up.
    EXPECT_EQ(wipeHost->asked[2], static_cast<int>(NvcInvalidDataWiper::kMaxBusyRetries));
    EXPECT_FALSE(table.frame(2)->invalidWiped());
    EXPECT_TRUE(table.frame(1)->invalidWiped()) << "wiped once a request was free";
    EXPECT_TRUE(table.frame(3)->invalidWiped());
    EXPECT_TRUE(wipeHost->markedBad.empty()) << "busy is not broken";
}

TEST_F(WiperTest, AnAbortReleasesTheWaitersAndLeavesTheWipePendingOnTheDevice) {
    for (ULONG n = 0; n < FrameTable::kFrames; ++n) table.frame(n)->setInvalidWiped(true);
    for (ULONG n : {1u, 2u}) table.frame(n)->setInvalidWiped(false);
    wipeHost->holdJobs = true;
    int first = 0, waiting = 0;
    requestWipe(&first);
    harness().settle();
    requestWipe(&waiting);
    ASSERT_TRUE(wipeHost->jobOut);
    // The abort comes while one job is out and a second request waits. Both completions must run
    // although the held write has not finished.
    harness().runOnWorker([&] { wiper->abortWiping(); });
    harness().settle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(waiting, 1) << "nobody is left waiting for a pass that will not run";
    EXPECT_FALSE(wiper->wiping);
    EXPECT_TRUE(wipePending());
    writeHeader();
    EXPECT_NE(flagsOnDevice() & NvcLayoutFlag::WipePending, 0u) << "the next bind wipes again";

    // The next pass waits for the aborted pass's job before it sends its own.
    int again = 0;
    requestWipe(&again);
    harness().settle();
    // Still only the aborted pass's write: the new pass must not send a job while that one is out,
    // which queueWipe() would also report as a failure.
    EXPECT_EQ(wipeHost->wipes.size(), 1u);
    harness().runOnWorker([&] { wipeHost->completeHeld(); });
    harness().settle();
    while (wipeHost->jobOut) {
        harness().runOnWorker([&] { wipeHost->completeHeld(); });
        harness().settle();
    }
    EXPECT_EQ(again, 1);
    EXPECT_TRUE(table.frame(1)->invalidWiped());
    EXPECT_TRUE(table.frame(2)->invalidWiped());
    EXPECT_FALSE(wipePending());
    // The pass cleared the flag in the manager's image; this write carries the cleared flag to the
    // device, where the next check reads it.
    writeHeader();
    EXPECT_EQ(flagsOnDevice() & NvcLayoutFlag::WipePending, 0u);
}

class ModeHeaderTest : public nvmdtest::MdTest {};

TEST_F(ModeHeaderTest, ModeChangesReachBothHeaderCopiesOnTheDevice) {
    bootMachine();
    initCache();
    ModeHostDouble host;
    host.md = &md();
    // The literal supplies four letters and twelve zeros, so all 16 copied bytes are defined and
    // the name is zero-padded.
    std::memcpy(host.volume.name, "Data\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    NvCacheModeMgr mgr(&host);
    // Takes the address of a header copy; the test reads the one at sector 0 and the one at sector
    // 16.
    auto onDevice = [&](ULONG nba) {
        NvCacheControlData h{};
        const std::vector<UCHAR> bytes = deviceSectors(nba, 16);
        std::memcpy(&h, bytes.data(), sizeof(h));
        return h;
    };
    NvcModeChange result{};
    harness().runOnWorker([&] { result = mgr.processModeChangeCmd(NvCacheModePerformance); });
    harness().settle();
    EXPECT_EQ(result, NvcModeChange::Done);
    for (ULONG nba : {0u, 16u}) {
        const NvCacheControlData h = onDevice(nba);
        // The unary plus makes a value of the field, so the macro does not bind a reference to a
        // member of the header structure.
        EXPECT_EQ(+h.cacheMode, NvCacheModePerformance);
        EXPECT_EQ(+h.cachedFamily, 0x4D4D0002u);
        EXPECT_EQ(+h.cachedVolumeId, 7);
        EXPECT_EQ(std::string(h.volumeName, 4), "Data");
        EXPECT_EQ(+h.powerCycleCount, 41u);
    }

    // Two dirty frames keep the change to Off from finishing at once: the command returns
    // TransitionRunning and cleaning has to come first.
    host.counts.dirtyFrames = 2;
    harness().runOnWorker([&] { result = mgr.processModeChangeCmd(NvCacheModeOff); });
    harness().settle();
    EXPECT_EQ(result, NvcModeChange::TransitionRunning);
    EXPECT_EQ(+onDevice(0).cacheMode, NvCacheModePerformanceToOff) << "a restart resumes the transition";
    // Stands for the cleaning ending with no dirty frame left. It runs on the worker because it
    // calls the mode manager's completion directly, and the manager then writes the next mode,
    // SafeToOff, to both copies.
    harness().runOnWorker([&] { host.finishCleaning(0); });
    harness().settle();
    EXPECT_EQ(+onDevice(0).cacheMode, NvCacheModeSafeToOff);
    EXPECT_EQ(+onDevice(16).cacheMode, NvCacheModeSafeToOff);
}

}  // namespace
}  // namespace nvmodes
