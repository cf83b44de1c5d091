// The cache mode manager against its host: the mode-change table, the long
// transitions to their ends (and to HasFailed when dirty data cannot be
// destaged), the forced changes a failure asks for, media errors on frames of
// a real frame table, and the SMART event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvcache_modes/ModeDoubles.h"
#include "raid/engine/RaidQob.h"

namespace nvmodes {
namespace {

// Joins the manager to a host double that records what the manager asks for. gtest builds a new
// fixture for each test, so both start fresh; only the engine globals outlive a test, hence the
// reset on both sides.
class ModeTest : public ::testing::Test {
protected:
    void SetUp() override { resetGlobals(); }
    void TearDown() override { resetGlobals(); }
    static void resetGlobals() {
        engineGlobals().errorFlags = 0;
        engineGlobals().bugcheckOnQobAbort = 0;
        engineGlobals().conditionalChecksForRelease = 0;
        // With 0 in these two parameters the built-in limits for bad frames apply, as the media
        // error rows show.
        engineGlobals().NvBadThreshold = 0;
        engineGlobals().NvDirtyBadThresholdForOff = 0;
    }
    // The manager in `mode` with the host's record of calls cleared.
    void startIn(short mode) {
        // The mode is set first and the record cleared after, so that nothing setMode() may tell
        // the host is counted as an effect of the call under test.
        mgr.setMode(mode);
        host.forgetCalls();
    }
    // Reads and clears the flags, so a second call in a row reports only what happened since the
    // first.
    bool checkFailed() {
        const bool failed = engineGlobals().errorFlags != 0;
        engineGlobals().errorFlags = 0;
        return failed;
    }

    // Declared before the manager, which takes its address: members are built in this order and
    // destroyed in reverse, so the host outlives the manager.
    ModeHostDouble host;
    NvCacheModeMgr mgr{&host};
};

TEST(NvCacheModeName, NamesEveryModeAndNothingOutside) {
    // Entry m + 1 is the name of mode m, because the modes begin at -1. The tables further down
    // use the bare numbers: 0 is Off, 3 Safe, 4 SafeToOff, 5 Performance, 6 PerformanceToOff, 7
    // PerformanceToSafe, 8 IsFailing and 9 HasFailed.
    const std::vector<std::string> names = {"NvCacheModeStart", "Off",          "OffToSafe",        "OffToPerformance",
                                            "Safe",             "SafeToOff",    "Performance",      "PerformanceToOff",
                                            "PerformanceToSafe", "IsFailing",   "HasFailed",        "DisabledPerf",
                                            "DisabledSafe",     "NvCacheModeEnd"};
    for (LONG m = -1; m <= 12; ++m) EXPECT_EQ(nvCacheModeName(m), names[m + 1]) << m;
    EXPECT_EQ(nvCacheModeName(-2), nullptr);
    EXPECT_EQ(nvCacheModeName(13), nullptr);
    EXPECT_EQ(nvCacheModeName(0x7FFF), nullptr);
    // Only OffToPerformance and Performance write back. The modes that destage, 6 to 8, do not,
    // although dirty frames may still exist in them.
    for (LONG m = -1; m <= 12; ++m) EXPECT_EQ(nvCacheModeWritesBack(m), m == 2 || m == 5) << m;
}

// One request and everything it may leave behind. volumeRequests holds the modes asked of the
// configuration, and transitionCleaning tells whether destaging was started.
struct ModeRow {
    short from;
    LONG requested;
    ULONG configFlags;
    bool convertible;
    NvcModeChange result;
    short after;
    std::vector<short> volumeRequests;
    bool transitionCleaning;
};

TEST_F(ModeTest, TheModeChangeTable) {
    constexpr ULONG kNoPerf = NvcCachedVolumeInfo::kPerformanceNotAllowed;
    using R = NvcModeChange;
    // Leaving Safe is immediate: the mode becomes 4 and the configuration is asked for 0. Leaving
    // Performance has to destage first, so 0 or 6 leads to 6, 3 or 7 leads to 7, and the
    // configuration is not asked yet. Inside 6, 7 or 8 only the same mode is accepted, which
    // resumes the cleaning. A refusal leaves the mode as it was. The flag against Performance
    // blocks entering mode 5, but not leaving it for 7.
    const std::vector<ModeRow> rows = {
        {0, 0, 0, false, R::Done, 0, {}, false},
        {0, 3, 0, false, R::Done, 3, {}, false},
        {0, 5, 0, false, R::Done, 5, {}, false},
        {0, 5, kNoPerf, false, R::PerformanceRefused, 0, {}, false},
        {0, 7, 0, false, R::Refused, 0, {}, false},
        {0, -1, 0, false, R::Refused, 0, {}, false},
        {3, 0, 0, false, R::Done, 4, {0}, false},
        {3, 4, 0, false, R::Done, 4, {0}, false},
        {3, 0, 0, true, R::Done, 3, {}, false},  // the single-disk volume goes back to a disk
        {3, 3, 0, false, R::Done, 3, {}, false},
        {3, 5, 0, false, R::Done, 5, {}, false},
        {3, 5, kNoPerf, false, R::PerformanceRefused, 3, {}, false},
        {3, 9, 0, false, R::Refused, 3, {}, false},
        {5, 0, 0, false, R::TransitionRunning, 6, {}, true},
        {5, 6, 0, false, R::TransitionRunning, 6, {}, true},
        {5, 3, 0, false, R::TransitionRunning, 7, {}, true},
        {5, 7, kNoPerf, false, R::TransitionRunning, 7, {}, true},
        {5, 5, 0, false, R::Done, 5, {}, false},
        {5, 4, 0, false, R::Refused, 5, {}, false},
        {6, 6, 0, false, R::TransitionRunning, 6, {}, true},
        {6, 0, 0, false, R::Refused, 6, {}, false},
        {7, 7, 0, false, R::TransitionRunning, 7, {}, true},
        {7, 3, 0, false, R::Refused, 7, {}, false},
        {8, 8, 0, false, R::TransitionRunning, 8, {}, true},
        {8, 0, 0, false, R::Refused, 8, {}, false},
        {9, 4, 0, false, R::Done, 4, {0}, false},
        {9, 0, 0, false, R::Refused, 9, {}, false},
        {9, 9, 0, false, R::Refused, 9, {}, false},
        {1, 3, 0, false, R::Refused, 1, {}, false},
        {2, 5, 0, false, R::Refused, 2, {}, false},
        {4, 0, 0, false, R::Refused, 4, {}, false},
        {10, 5, 0, false, R::Refused, 10, {}, false},
        {11, 3, 0, false, R::Refused, 11, {}, false},
    };
    for (const ModeRow& row : rows) {
        SCOPED_TRACE("from " + std::to_string(row.from) + " requested " + std::to_string(row.requested));
        host.volume.configFlags = row.configFlags;
        host.volume.convertibleToDisk = row.convertible;
        // One host and one manager serve all the rows, so each row sets the volume's flags and the
        // starting mode itself.
        startIn(row.from);
        EXPECT_EQ(mgr.processModeChangeCmd(row.requested), row.result);
        EXPECT_EQ(mgr.mode(), row.after);
        EXPECT_EQ(host.layerMode, row.after) << "the layer's copy follows";
        EXPECT_EQ(host.headerImage().cacheMode, static_cast<USHORT>(row.after));
        // A resumed transition such as 6 to 6 keeps its mode and therefore writes no header, even
        // though it starts the cleaning again.
        EXPECT_EQ(host.headerWrites, row.after != row.from ? 1 : 0) << "a changed mode is written, once";
        EXPECT_EQ(host.requested, row.volumeRequests);
        EXPECT_EQ(host.cleanStarts, row.transitionCleaning ? 1 : 0);
        // Turning into a disk is tried only on the way from Safe to Off. When it is accepted the
        // mode stays 3 and the configuration receives no request.
        EXPECT_EQ(host.conversions, row.convertible && row.from == 3 && row.requested == 0 ? 1 : 0);
        EXPECT_FALSE(host.cacheDiskFailed);
    }
}

TEST_F(ModeTest, SwitchingOnRecordsTheVolumeAndWriteBackTurnsOnTheDiskCaches) {
    // The literal has 11 letters and 5 explicit zeros, exactly the 16 bytes copied, so the tail of
    // the name is zero too.
    std::memcpy(host.volume.name, "Accelerated\0\0\0\0\0", 16);
    startIn(NvCacheModeOff);
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModePerformance), NvcModeChange::Done);
    const NvCacheControlData& h = host.headerImage();
    // The unary plus hands EXPECT_EQ a value instead of a reference to the header's field.
    EXPECT_EQ(+h.cachedFamily, 0x4D4D0002u);
    EXPECT_EQ(+h.cachedVolumeId, 7);
    // Built with an explicit length, so the comparison does not depend on a terminator in the
    // header's field.
    EXPECT_EQ(std::string(h.volumeName, 11), "Accelerated");
    EXPECT_EQ(+h.powerCycleCount, 41u);
    EXPECT_EQ(host.announcements, 1);
    EXPECT_EQ(host.powerPolicyUpdates, 1);

    // Starting from Safe the volume is already recorded, which separates the effect of write-back
    // from the effect of switching on. startIn() also cleared the announcement counted above.
    startIn(NvCacheModeSafe);
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModePerformance), NvcModeChange::Done);
    EXPECT_EQ(host.writeCacheEnables, 1);
    EXPECT_EQ(host.announcements, 0) << "the volume was cached already";
}

TEST_F(ModeTest, ARefusedConversionStillTurnsTheCacheOff) {
    host.volume.convertibleToDisk = true;
    // The conversion is still tried once. Its refusal falls through to the ordinary way out of
    // Safe: SafeToOff, with Off asked of the configuration.
    host.conversionAccepted = false;
    startIn(NvCacheModeSafe);
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModeOff), NvcModeChange::Done);
    EXPECT_EQ(host.conversions, 1);
    EXPECT_EQ(mgr.mode(), NvCacheModeSafeToOff);
    EXPECT_EQ(host.requested, std::vector<short>{NvCacheModeOff});
}

TEST_F(ModeTest, PerformanceToOffStepByStep) {
    startIn(NvCacheModePerformance);
    host.counts.dirtyFrames = 37;
    // A leftover value, so that the 0 expected below proves the new transition resets its
    // progress.
    host.counts.transitionProgress = 5;
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModeOff), NvcModeChange::TransitionRunning);
    EXPECT_EQ(mgr.mode(), NvCacheModePerformanceToOff);
    // The dirty count at the start is kept, so progress can be measured against it. A resume must
    // not take it again, or the frames already destaged would drop out of the total.
    EXPECT_EQ(host.counts.transitionStartDirty, 37u);
    EXPECT_EQ(host.counts.transitionProgress, 0u);
    EXPECT_EQ(host.alwaysOnLeft, 1);
    EXPECT_EQ(host.cleanStarts, 1);
    EXPECT_TRUE(host.requested.empty()) << "the configuration hears of it only at the end";

    // Asked again while it runs: the same mode resumes, anything else waits.
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModeOff), NvcModeChange::Refused);
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModePerformanceToOff), NvcModeChange::TransitionRunning);
    EXPECT_EQ(host.cleanStarts, 2);
    EXPECT_EQ(host.counts.transitionStartDirty, 37u) << "a resume keeps the starting count";

    // Ends the destaging with no dirty frames left. Only now does the mode move on to SafeToOff
    // and the configuration hear of Off.
    host.finishCleaning(0);
    EXPECT_EQ(mgr.mode(), NvCacheModeSafeToOff);
    EXPECT_EQ(host.requested, std::vector<short>{NvCacheModeOff});
    EXPECT_FALSE(host.cacheDiskFailed);
}

TEST_F(ModeTest, PerformanceToSafeAndIsFailingEndWhenNothingDirtyIsLeft) {
    startIn(NvCacheModePerformance);
    host.counts.dirtyFrames = 3;
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModeSafe), NvcModeChange::TransitionRunning);
    EXPECT_EQ(mgr.mode(), NvCacheModePerformanceToSafe);
    // The same ending as for PerformanceToOff, but it stops in Safe: the header and the request
    // both carry Safe, and the cache stays on.
    host.finishCleaning(0);
    EXPECT_EQ(mgr.mode(), NvCacheModeSafe);
    EXPECT_EQ(host.headerImage().cacheMode, NvCacheModeSafe);
    EXPECT_EQ(host.requested, std::vector<short>{NvCacheModeSafe});
    EXPECT_FALSE(host.cacheDiskFailed);

    // IsFailing is set by the configuration; a bind resumes its destaging.
    startIn(NvCacheModeIsFailing);
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModeIsFailing), NvcModeChange::TransitionRunning);
    host.finishCleaning(0);
    EXPECT_EQ(mgr.mode(), NvCacheModeSafeToOff);
    EXPECT_EQ(host.requested, std::vector<short>{NvCacheModeOff});
    // The device is reported as failed even though the destaging succeeded. The volume is not,
    // because nothing dirty was left and it holds all the data.
    EXPECT_TRUE(host.cacheDiskFailed);
    EXPECT_FALSE(host.cachedVolumeFailed);
}

TEST_F(ModeTest, ATransitionThatLeavesDirtyFramesEndsInHasFailed) {
    struct Left {
        short transition;
        ULONG dirty;
        ULONG dirtyBad;
    };
    // Bad or not, a dirty frame left behind is data the volume lacks.
    for (const Left& left : {Left{6, 2, 2}, Left{6, 1, 0}, Left{7, 4, 4}, Left{8, 1, 1}}) {
        SCOPED_TRACE(std::to_string(left.transition) + " with " + std::to_string(left.dirty) + " dirty");
        // Puts the manager straight into the transition; asking for that same mode then resumes
        // it, which spares the way in from Performance.
        startIn(left.transition);
        ASSERT_EQ(mgr.processModeChangeCmd(left.transition), NvcModeChange::TransitionRunning);
        // Set before the cleaning ends, because the completion looks at the counts at that moment.
        // The row with one dirty frame and none bad shows that the dirty count alone decides.
        host.counts.dirtyBadFrames = left.dirtyBad;
        host.finishCleaning(left.dirty);
        EXPECT_EQ(mgr.mode(), NvCacheModeHasFailed);
        EXPECT_EQ(host.requested, std::vector<short>{NvCacheModeHasFailed});
        EXPECT_TRUE(host.cacheDiskFailed);
        EXPECT_TRUE(host.cachedVolumeFailed);
    }
    // From HasFailed only the configuration's SafeToOff leads out.
    host.forgetCalls();
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModeSafe), NvcModeChange::Refused);
    // The manager is still in HasFailed from the last row, since only the host's record was
    // cleared. SafeToOff is accepted and asks for Off.
    EXPECT_EQ(mgr.processModeChangeCmd(NvCacheModeSafeToOff), NvcModeChange::Done);
    EXPECT_EQ(host.requested, std::vector<short>{NvCacheModeOff});
}

TEST_F(ModeTest, ACompletionOutsideATransitionChangesNothing) {
    startIn(NvCacheModeSafe);
    host.counts.dirtyFrames = 5;
    // Called directly with five dirty frames present. Inside a transition that would end in
    // HasFailed; in Safe it must neither change the mode nor report a failure.
    mgr.completeModeChange();
    EXPECT_EQ(mgr.mode(), NvCacheModeSafe);
    EXPECT_TRUE(host.requested.empty());
    EXPECT_FALSE(host.cacheDiskFailed);
    EXPECT_FALSE(host.cachedVolumeFailed);
}

TEST_F(ModeTest, ForcedModeChangesAskTheConfigurationForTheWayOut) {
    struct Row {
        short current;
        LONG endMode;
        std::vector<short> requested;
    };
    // The current mode and the wanted end give the request. Safe goes out through 4 for either
    // end. Performance goes through 6 towards Off and 7 towards Safe. PerformanceToSafe is
    // redirected to 6 when Off is wanted and left alone when Safe is. HasFailed as the end is
    // asked for as it stands, even from inside 6. Where a transition already leads out, nothing is
    // requested.
    const std::vector<Row> rows = {
        {3, 0, {4}}, {3, 3, {4}}, {5, 0, {6}}, {5, 3, {7}}, {7, 0, {6}}, {7, 3, {}},
        {6, 0, {}},  {4, 0, {}},  {8, 3, {}},  {5, 9, {9}}, {6, 9, {9}}, {3, 9, {9}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.current) + " towards " + std::to_string(row.endMode));
        startIn(row.current);
        mgr.errorForcedModeChange(row.endMode);
        EXPECT_EQ(host.requested, row.requested);
        EXPECT_EQ(mgr.mode(), row.current) << "the configuration changes the mode, not the request";
        EXPECT_FALSE(checkFailed());
    }
    // With checks on, a cache that is not on or an end mode out of the set fails a check.
    engineGlobals().conditionalChecksForRelease = 1;
    startIn(NvCacheModeOff);
    mgr.errorForcedModeChange(NvCacheModeOff);
    // Reads the failed check and clears it, so the second case below has to raise its own.
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(host.requested.empty());
    startIn(NvCacheModePerformance);
    // A transition is not an end mode. The accepted ends seen above are Off, Safe and HasFailed.
    mgr.errorForcedModeChange(NvCacheModePerformanceToOff);
    EXPECT_TRUE(checkFailed());
    EXPECT_TRUE(host.requested.empty());
}

class BadFrameTest : public ModeTest {
protected:
    // A real table, because markFrameBad() changes the frame header itself: its bad flag, its mask
    // of invalid sectors and its wiped flag.
    FrameTable table;
};

TEST_F(BadFrameTest, MediaErrorsStartSmartPollingUntilTheLimitsThenGiveTheDeviceUp) {
    struct Row {
        const char* what;
        ULONG usable;
        // 0 keeps the built-in limit; any other value here replaces it.
        ULONG badParam, dirtyBadParam;
        ULONG badBefore, dirtyBadBefore;
        bool dirtyFrame;
        bool failedWrite;
        bool nuvell;
        bool deviceGivenUp;
    };
    // The new frame is counted before the limits are compared, and reaching a limit is enough: 99
    // + 1 = 100 bad frames or 9 + 1 = 10 dirty bad ones give the device up, 8 + 1 = 9 do not. A
    // cache of 5000 frames gives up at its first bad frame, while one of 100 frames with limits of
    // 2 and 3 survives 1 bad and 2 dirty bad.
    const std::vector<Row> rows = {
        {"first read error of 100,000 frames", 100000, 0, 0, 0, 0, false, false, false, false},
        {"a write error", 100000, 0, 0, 0, 0, false, true, false, true},
        {"a write error on a Nuvell drive", 100000, 0, 0, 0, 0, false, true, true, false},
        {"the hundredth bad frame", 100000, 0, 0, 99, 0, false, false, false, true},
        {"the tenth dirty bad frame", 100000, 0, 0, 0, 9, true, false, false, true},
        {"the ninth dirty bad frame", 100000, 0, 0, 0, 8, true, false, false, false},
        {"a cache under 10,000 frames", 5000, 0, 0, 0, 0, false, false, false, true},
        {"limits set by parameter", 100, 2, 3, 0, 1, true, false, false, false},
        {"beyond limits set by parameter", 100000, 2, 0, 1, 0, false, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        engineGlobals().NvBadThreshold = row.badParam;
        engineGlobals().NvDirtyBadThresholdForOff = row.dirtyBadParam;
        // Filled by position, with the dirty bad count ahead of the bad count, the reverse of the
        // order in Row.
        host.counts = NvcFrameCounts{row.usable, row.dirtyFrame ? 1u : 0u, row.dirtyBadBefore, row.badBefore, 0, 0};
        // A dirty bad frame is also a dirty frame, so the earlier ones belong in both counts.
        host.counts.dirtyFrames += row.dirtyBadBefore;
        host.nuvell = row.nuvell;
        NvcFrameCounts before = host.counts;
        // Polling starts once, as the next test shows, and each row that keeps the device expects
        // one start, so no row may inherit a manager that has already begun.
        NvCacheModeMgr fresh(&host);
        fresh.setMode(NvCacheModePerformance);
        host.forgetCalls();
        NvCacheFrameHdr* frame = table.frame(3);
        // Frame 3 is used again by every row and comes back marked bad. Without this reset the
        // next row would not see a frame turning bad, and the counts would not move.
        frame->word0 = 0;
        frame->setInvalidMask(0);
        frame->setDirty(row.dirtyFrame);

        fresh.markFrameBad(frame, row.failedWrite, kNvcMediaErrorDetail, false);
        EXPECT_TRUE(frame->bad());
        EXPECT_EQ(host.counts.badFrames, before.badFrames + 1);
        EXPECT_EQ(host.counts.dirtyBadFrames, before.dirtyBadFrames + (row.dirtyFrame ? 1 : 0));
        EXPECT_EQ(host.cacheDiskFailed, row.deviceGivenUp);
        // Polling and giving up exclude each other: a device that is given up is not watched any
        // more.
        EXPECT_EQ(host.smartStarts, row.deviceGivenUp ? 0 : 1);
        EXPECT_EQ(host.requested, row.deviceGivenUp ? std::vector<short>{NvCacheModePerformanceToOff}
                                                    : std::vector<short>{});
    }
}

TEST_F(BadFrameTest, ACleanFrameIsForgottenADirtyOneKeepsItsDataForTheDestage) {
    startIn(NvCacheModePerformance);
    NvCacheFrameHdr* clean = table.frame(10);
    NvCacheFrameHdr* dirty = table.frame(200);
    clean->setInvalidMask(0);
    // Set beforehand so that the test can see it cleared: the mask changes, so the flag no longer
    // applies.
    clean->setInvalidWiped(true);
    // A partly valid frame, so that an untouched mask can be told apart from both 0 and 0xFFFF.
    dirty->setInvalidMask(0x00F0);
    dirty->setDirty(true);
    host.counts.dirtyFrames = 1;

    mgr.markFrameBad(clean, false, kNvcMediaErrorDetail, false);
    EXPECT_TRUE(clean->bad());
    EXPECT_EQ(clean->invalidMask(), 0xFFFFu) << "reads go to the volume, which holds the same data";
    EXPECT_FALSE(clean->invalidWiped());
    EXPECT_TRUE(host.destages.empty());

    mgr.markFrameBad(dirty, false, kNvcMediaErrorDetail, false);
    EXPECT_TRUE(dirty->bad());
    EXPECT_TRUE(dirty->dirty()) << "the only copy of its data stays dirty";
    EXPECT_EQ(dirty->invalidMask(), 0x00F0u);
    EXPECT_EQ(host.destages, std::vector<NvCacheFrameHdr*>{dirty});
    EXPECT_EQ(host.counts.dirtyFrames, 1u);
    EXPECT_EQ(host.counts.dirtyBadFrames, 1u);
    EXPECT_EQ(host.counts.badFrames, 2u);
    EXPECT_EQ(host.smartStarts, 1) << "polling starts once";

    // Already bad: counted again only when the caller asks (it made the frame dirty).
    mgr.markFrameBad(dirty, false, kNvcMediaErrorDetail, false);
    EXPECT_EQ(host.counts.dirtyBadFrames, 1u);
    // Reported as a failed write, which would give the device up if the frame were only now
    // turning bad. Here just the dirty bad count rises, from 1 to 2.
    mgr.markFrameBad(dirty, true, kNvcMediaErrorDetail, true);
    EXPECT_EQ(host.counts.dirtyBadFrames, 2u);
    EXPECT_EQ(host.counts.badFrames, 2u);
    EXPECT_FALSE(host.cacheDiskFailed) << "limits are looked at only when a frame turns bad";
    EXPECT_EQ(host.smartStarts, 1);

    // Another failure than a media error: the frame is forgotten, not marked.
    NvCacheFrameHdr* timedOut = table.frame(11);
    timedOut->setInvalidMask(0);
    // A detail other than kNvcMediaErrorDetail clears the cached data by marking all 16 sectors
    // invalid, and leaves the bad count at 2.
    mgr.markFrameBad(timedOut, false, 3, false);
    EXPECT_FALSE(timedOut->bad());
    EXPECT_EQ(timedOut->invalidMask(), 0xFFFFu);
    EXPECT_EQ(host.counts.badFrames, 2u);

    mgr.markFrameBad(nullptr, false, kNvcMediaErrorDetail, false);
    // This check fails even though the fixture leaves conditionalChecksForRelease at 0, unlike the
    // mode checks above, which need it set.
    EXPECT_TRUE(checkFailed());
    EXPECT_EQ(host.counts.badFrames, 2u);
}

TEST_F(ModeTest, ASmartEventMovesOnlyPerformanceTowardsSafe) {
    struct Row {
        short mode;
        bool nuvell;
        const char* text;  // null: no entry and no request
    };
    // Only full Performance reacts. PerformanceToSafe is already on its way, and in Safe or Off
    // there is nothing to switch. The nuvell flag changes just the first word of the entry.
    const std::vector<Row> rows = {
        {NvCacheModePerformance, false, "QEL detected Smart Event and Block Cache will switch to Safe Mode"},
        {NvCacheModePerformance, true, "Nuvell detected Smart Event and Block Cache will switch to Safe Mode"},
        {NvCacheModeSafe, false, nullptr},
        {NvCacheModePerformanceToSafe, false, nullptr},
        {NvCacheModeOff, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode));
        host.nuvell = row.nuvell;
        startIn(row.mode);
        mgr.processSmartEvent();
        // The event only asks; the mode stays until the configuration answers the request.
        EXPECT_EQ(mgr.mode(), row.mode);
        if (row.text == nullptr) {
            EXPECT_TRUE(host.requested.empty());
            EXPECT_TRUE(host.events.empty());
            continue;
        }
        EXPECT_EQ(host.requested, std::vector<short>{NvCacheModePerformanceToSafe});
        // An assertion, because the lines below index the first entry and must not run on an empty
        // list.
        ASSERT_EQ(host.events.size(), 1u);
        EXPECT_EQ(host.events[0].first, 0x40071008u);
        EXPECT_EQ(host.events[0].second, row.text);
    }
}

}  // namespace
}  // namespace nvmodes
