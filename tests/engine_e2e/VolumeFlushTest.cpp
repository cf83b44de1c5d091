// A host SYNCHRONIZE CACHE to a volume over members whose own cache flush
// fails: the volume's path flushes below before it answers, and that flush's
// failure is the host's answer. Run on the whole engine over the harness's
// member stores, which fail the flush as a drive does.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine_e2e/E2eFixture.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

struct Case {
    const char* what;
    ULONG failing;  // the member whose flushes meet a medium error
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class VolumeFlushTest : public E2eTest, public ::testing::WithParamInterface<Case> {
protected:
    struct Sync {
        QobIoReq io{};
        bool done = false;
        UCHAR status = 0xFF;
    };
    static void synced(void* context, QobIoReq* io) {
        auto* s = static_cast<Sync*>(context);
        s->status = io->status;
        s->done = true;
    }
    // One host synchronize through the volume's path; its status.
    UCHAR synchronize(RaidDev* volume) {
        Sync s;
        s.io.init();
        s.io.command = QobIoCmd::Synchronize;
        s.io.originTag = QobIoOrigin::Host;
        s.io.finalCallback = &synced;
        s.io.finalContext = &s;
        harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&s.io)});
        EXPECT_TRUE(m().runUntil([&] { return s.done; }, 60 * 10'000'000LL));
        return s.status;
    }
    // The engine's own stop or start of the volume (no host request); its status.
    UCHAR command(RaidDev* volume, UCHAR code, ULONG start) {
        Sync s;
        s.io.init();
        s.io.command = code;
        s.io.byteCount = start;
        s.io.originTag = QobIoOrigin::Host;
        s.io.finalCallback = &synced;
        s.io.finalContext = &s;
        harness().post(QobEvent{&IoPathMgr::submitCb, volume->ioPath, reinterpret_cast<ULONG_PTR>(&s.io)});
        EXPECT_TRUE(m().runUntil([&] { return s.done; }, 60 * 10'000'000LL));
        return s.status;
    }
    // A write of the volume's first strips, so the members' caches hold data.
    void write(RaidDev* volume) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *batch.back();
        p.lba = 0;
        p.bytes = 256 * 512;
        p.write = true;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096}, 7);
        runBatch(volume, batch);
        EXPECT_EQ(p.request.status, kQobStatusSuccess);
    }
};

TEST_P(VolumeFlushTest, AMemberFlushThatFailsFailsTheVolumesSynchronize) {
    const Case& c = GetParam();
    const std::vector<std::string> serials = {"FLA", "FLB"};
    start(2);
    writeArray(serials, {{"Flushed", 4096, 16}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev("Flushed");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    harness().settle();

    write(volume);
    hbxhw::media::CommandFaultRule rule;
    rule.kind = hbxhw::media::OpKind::Flush;
    rule.times = 0;
    auto& faults = harness().disk(c.failing).store().commandFaults();
    const uint64_t id = faults.arm(rule);
    EXPECT_NE(synchronize(volume), kQobStatusSuccess);
    // The path runs on after the failure, and a flush that works answers success.
    faults.disarm(id);
    write(volume);
    EXPECT_EQ(synchronize(volume), kQobStatusSuccess);
}

// A mirror running without one member: the member it counted out holds
// nothing it writes, so the flush is answered by the member it keeps, and
// fails when that one's flush fails.
TEST_F(VolumeFlushTest, ADegradedMirrorAnswersForTheMemberItKeeps) {
    TestArray array = makeArray(1, {"MRA", "MRB"}, {"Mirror"});
    start(2);
    writeImage(0, image(array));
    bringUp({"MRA"});
    RaidDev* volume = engine().findRaidDev("Mirror");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    harness().settle();

    write(volume);
    EXPECT_EQ(synchronize(volume), kQobStatusSuccess);
    hbxhw::media::CommandFaultRule rule;
    rule.kind = hbxhw::media::OpKind::Flush;
    rule.times = 0;
    auto& faults = harness().disk(0).store().commandFaults();
    const uint64_t id = faults.arm(rule);
    EXPECT_NE(synchronize(volume), kQobStatusSuccess);
    faults.disarm(id);
    EXPECT_EQ(synchronize(volume), kQobStatusSuccess);
}

// The engine's own stop of a volume (0xF0, what a nested volume's disk
// power-down sends) quiesces and flushes the volume like a synchronize. A
// flush a member failed fails the stop, which its caller hears; the volume
// is not left half stopped: it serves its requests as before, and stops once
// the members flush again.
TEST_P(VolumeFlushTest, AMemberFlushThatFailsFailsTheVolumesOwnStop) {
    const Case& c = GetParam();
    const std::vector<std::string> serials = {"FSA", "FSB"};
    start(2);
    writeArray(serials, {{"Stopped", 4096, 16}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp(serials);
    RaidDev* volume = engine().findRaidDev("Stopped");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->ioPath, nullptr);
    ASSERT_NE(volume->volume, nullptr);
    harness().settle();

    write(volume);
    hbxhw::media::CommandFaultRule rule;
    rule.kind = hbxhw::media::OpKind::Flush;
    rule.times = 0;
    auto& faults = harness().disk(c.failing).store().commandFaults();
    const uint64_t id = faults.arm(rule);
    EXPECT_NE(command(volume, QobIoCmd::VolumeStop, 0), kQobStatusSuccess);
    EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(volume->runtimeStarted, IoTargetRun::Started);
    EXPECT_EQ(volume->volume->runtimeStarted, IoTargetRun::Started);
    EXPECT_NE(volume->volume->owner->volumeStopped, 2);
    faults.disarm(id);
    write(volume);  // the path was not left blocked
    EXPECT_EQ(command(volume, QobIoCmd::VolumeStop, 0), kQobStatusSuccess);
    EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Stopped);
    EXPECT_EQ(command(volume, QobIoCmd::StartStopUnit, 1), kQobStatusSuccess);
    EXPECT_EQ(volume->ioPath->runtimeStarted, IoTargetRun::Started);
    write(volume);
    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Members, VolumeFlushTest,
                         ::testing::Values(Case{"FirstMember", 0},
                                           Case{"SecondMember", 1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace e2etest
