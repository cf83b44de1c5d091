// A recovery mirror whose partner is away (mirror state 2 or 3) marks every
// write in its fast-sync log before the host hears of it; the mark may be
// pending, and the write completes only once it is kept. Other mirrors and
// other mirror states mark nothing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// Runs a batch of host writes against a two-disk mirror whose second disk refuses its requests,
// with recordMark installed as the engine's fast-sync hook. recordMark notes each range together
// with the event that reports the mark as kept, and its return value tells the engine whether to
// wait for that event. The test first lets the engine settle, checks which writes are still
// waiting, then posts the stored events and expects each write to complete once. The marks and the
// pending flag are file-level state, so each case must reset them before its writes.
constexpr ULONG64 kPerMember = 1u << 12;

struct Mark {
    ULONG64 lba;
    ULONG bytes;
    QobEvent done;
};
std::vector<Mark> gMarks;
bool gPending = false;

// Returning true leaves the write waiting until done is posted; returning false means the mark is
// already kept and the write may go on.
bool recordMark(RaidQob*, RaidVol*, ULONG64 lba, ULONG bytes, const QobEvent& done) {
    gMarks.push_back({lba, bytes, done});
    return gPending;
}

struct MarkCase {
    const char* what;
    bool recoveryMirror;
    LONG mirrorState;
    bool pending;
    bool marks;
};

class FastSyncMarkTest : public e2etest::E2eTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(FastSyncMarkTest, ADegradedRecoveryMirrorMarksItsWritesBeforeTheyComplete) {
    const MarkCase& c = GetParam();
    gMarks.clear();
    gPending = c.pending;
    const std::vector<std::string> serials = {"FS-0", "FS-1"};
    start(2);
    TestArray array;
    for (ULONG i = 0; i < 2; ++i) array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
    array.devs.push_back(testDev("Mirror", kPerMember, testMap(1, 2, 64, kPerMember, 2)));
    const std::vector<UCHAR> bytes = image(array);
    ASSERT_FALSE(bytes.empty());
    for (ULONG i = 0; i < 2; ++i) writeImage(i, bytes);
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev("Mirror");
    ASSERT_NE(volume, nullptr);
    // The mirror's role and state are set by hand on the running volume, after bring-up and before
    // the first write, so one on-disk image serves all the cases.
    if (c.recoveryMirror) volume->config->flags |= CfgRaidDevFlag::RecoveryMirror;
    volume->volume->mirrorStatePresent = 1;
    volume->volume->mirrorState = c.mirrorState;
    engine().markFastSync = &recordMark;

    // The partner goes away during the writes.
    harness().disk(1).hook = [&](enginetest::HarnessDisk&, QobIoReq&) {
        enginetest::DiskIoDecision decision;
        decision.action = enginetest::DiskIoAction::Complete;
        // Disk 1 fails this way in all cases, including those that expect no marks, so a missing
        // mark there comes from the mirror's role or state and not from a healthy partner.
        decision.status = {kQobStatusError, QobIoDetail::NotPowered};
        return decision;
    };
    std::mt19937_64 random(17);
    maptest::IoBatch batch = maptest::planBatch(random, kPerMember, 6, 64);
    for (auto& p : batch) p->write = true;
    for (auto& p : batch) {
        p->request.io.init();
        p->request.io.command = QobIoCmd::Write;
        p->request.io.lba = p->lba;
        p->request.io.byteCount = p->bytes;
        p->request.io.originTag = QobIoOrigin::Host;
        p->request.io.sgl = const_cast<SglEntry*>(p->buffer.sgl());
        p->request.io.sglLength = p->buffer.sglWords;
        p->request.io.finalCallback = [](void* context, QobIoReq* io) {
            auto* request = static_cast<maptest::HostRequest*>(context);
            request->status = io->status;
            // Counted rather than just flagged, so that a write completed twice is caught.
            ++request->completions;
            request->done = true;
        };
        p->request.io.finalContext = &p->request;
        harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&p->request.io)});
    }
    harness().settle();

    if (!c.marks) {
        EXPECT_TRUE(gMarks.empty());
        // The done events are never posted in these cases, so the writes must finish without them.
        for (auto& p : batch) EXPECT_TRUE(p->request.done);
        return;
    }
    ASSERT_FALSE(gMarks.empty());
    // Each mark names a write's range.
    for (const Mark& mark : gMarks) {
        bool named = false;
        for (auto& p : batch) named |= p->lba == mark.lba && p->bytes == mark.bytes;
        EXPECT_TRUE(named) << "a mark at " << mark.lba << " names no write";
    }
    if (c.pending) {
        // The number of unfinished writes must equal the number of marks: each marked write waits,
        // and no write waits without a mark.
        size_t waiting = 0;
        for (auto& p : batch) waiting += p->request.done ? 0 : 1;
        EXPECT_EQ(waiting, gMarks.size()) << "a write whose mark is pending completed";
        for (const Mark& mark : gMarks) harness().post(mark.done);
        harness().settle();
    }
    for (auto& p : batch) {
        EXPECT_TRUE(p->request.done);
        // The write succeeds although the partner refused it, as the other disk holds the data.
        EXPECT_EQ(p->request.status, 0);
        EXPECT_EQ(p->request.completions, 1);
    }
    EXPECT_FALSE(aborted());
}

// The two cases without marks still set pending, so a stray mark would also leave its write
// hanging.
INSTANTIATE_TEST_SUITE_P(Mirrors, FastSyncMarkTest,
                         ::testing::Values(MarkCase{"PartnerAwayPending", true, 2, true, true},
                                           MarkCase{"PartnerAwayKeptAtOnce", true, 3, false, true},
                                           MarkCase{"InSync", true, 1, true, false},
                                           MarkCase{"PlainMirror", false, 2, true, false}),
                         [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.what); });

}  // namespace
