// The engine's start-up through the port layer's first enumeration: the
// configuration read from the members' metadata, readiness, the timer
// events and the volumes made operational, then exactly one end of the
// enumeration towards the host; host I/O submitted to a volume's path then
// reaches the members.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/RaidportDouble.h"
#include "metadata_read/ReadFixture.h"
#include "platform/DriverGlobals.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/engine/RaidQob.h"

namespace readtest {
namespace {

// The request carries a pointer to this struct as its final context, so each completion lands in
// the counter beside it. The struct must stay in place until the request has ended.
struct HostRequest {
    QobIoReq request;
    int completions = 0;
    static void done(void* self, QobIoReq*) { ++static_cast<HostRequest*>(self)->completions; }
};

class EngineStartUpTest : public ReadTest {
protected:
    void enumerate() {
        harness().post(QobEvent{&RaidQob::enumCompleteEvent, &engine(), 0});
        harness().settle();
    }
    // Disks "S0" and "S1" carry the array's image and arrive.
    void arriveWithImage(const TestArray& array) {
        // Both members get the same bytes, and they are written before the disks arrive, so the
        // enumeration that follows finds the metadata in place.
        const std::vector<UCHAR> bytes = image(array);
        writeImage(0, bytes);
        writeImage(1, bytes);
        arriveAll({"S0", "S1"});
    }
    // A host request on a volume's path with a flat buffer in simulated
    // memory, run to its end.
    QobIoStatus hostIo(RaidDev* vol, UCHAR command, ULONG64 lba, std::vector<UCHAR>& data) {
        auto* buffer = static_cast<UCHAR*>(m().allocateBuffer(data.size()));
        if (command == QobIoCmd::Write) std::memcpy(buffer, data.data(), data.size());
        HostRequest io;
        io.request.init();
        io.request.command = command;
        io.request.lba = lba;
        io.request.byteCount = static_cast<ULONG>(data.size());
        io.request.setFlatBuffer(buffer, static_cast<ULONG>(data.size()));
        io.request.finalCallback = &HostRequest::done;
        io.request.finalContext = &io;
        // The submit is posted as an event with the request's address as its argument, so it runs
        // as engine work and not as a direct call. Settling before the return matters: the request
        // lives on this stack frame and the buffer is freed below.
        harness().post(QobEvent{&IoPathMgr::submitCb, vol->ioPath, reinterpret_cast<ULONG_PTR>(&io.request)});
        harness().settle();
        EXPECT_EQ(io.completions, 1);
        if (command == QobIoCmd::Read) std::memcpy(data.data(), buffer, data.size());
        m().freeBuffer(buffer);
        return io.request.ioStatus();
    }
};

TEST_F(EngineStartUpTest, TheFirstEnumerationReadsTheConfigurationAndBringsEveryVolumeUp) {
    start(2);
    arriveWithImage(makeArray(0, {"S0", "S1"}, {"Vol0", "Vol1"}));

    enumerate();
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    EXPECT_EQ(engine().configured, 1);
    EXPECT_EQ(engine().state, EngineState::Operational);
    for (const char* name : {"Vol0", "Vol1"}) {
        SCOPED_TRACE(name);
        RaidDev* vol = engine().findRaidDev(name);
        ASSERT_NE(vol, nullptr);
        EXPECT_EQ(vol->mode, RaidDevMode::Active);
        ASSERT_NE(vol->ioPath, nullptr);
        EXPECT_EQ(vol->ioPath->hostIoTarget, vol);
        // A path holds its requests until the volume first becomes active, so an open queue shows
        // that the release has happened.
        EXPECT_FALSE(vol->ioPath->blockPendingIoReqsQueue);
        EXPECT_NE(harness().targetOf(vol), nullptr);
    }

    // Host I/O through the path reaches the members and reads back.
    RaidDev* vol = engine().findRaidDev("Vol1");
    std::vector<UCHAR> written(64 * 1024);
    // The pattern runs 3, 10, 17 and wraps at a byte: index 36 gives 255 and index 37 gives 262 -
    // 256 = 6. As 7 is odd, each value comes once in every 256 bytes.
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<UCHAR>(i * 7 + 3);
    EXPECT_EQ(hostIo(vol, QobIoCmd::Write, 100, written).status, kQobStatusSuccess);
    std::vector<UCHAR> back(written.size());
    EXPECT_EQ(hostIo(vol, QobIoCmd::Read, 100, back).status, kQobStatusSuccess);
    EXPECT_EQ(back, written);
    // Both requests have ended, so neither the path nor the engine may still count one.
    EXPECT_EQ(vol->ioPath->activeReqCount, 0);
    EXPECT_EQ(engine().hostIosInProgress, 0);
    EXPECT_FALSE(aborted());
}

TEST_F(EngineStartUpTest, AnEnumerationWithoutMetadataStillEndsOnce) {
    // No image is written here, so the disk arrives without an array; the engine must still get to
    // Operational.
    start(1);
    arriveAll({"S0"});
    enumerate();
    EXPECT_EQ(harness().enumCompleteCalls, 1u);
    EXPECT_EQ(engine().state, EngineState::Operational);
    // A later enumeration ends again, once.
    enumerate();
    EXPECT_EQ(harness().enumCompleteCalls, 2u);
}

// A RAID 0 volume recorded failed with every member present.
class FailedVolumeStartUpTest : public EngineStartUpTest {
protected:
    // The flag is set before the enumeration, which is when the volume is brought up. The null
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value; the
    // callers assert on the result before they use it.
    RaidDev* startFailedVolume(bool preinstallation) {
        start(2);
        getDriverGlobals()->winPe = preinstallation ? 1 : 0;
        TestArray array = makeArray(0, {"S0", "S1"}, {"Vol0"});
        array.devs[0].vol.maps[0].state = static_cast<UCHAR>(kRaidMapFailed);
        arriveWithImage(array);
        enumerate();
        EXPECT_EQ(harness().enumCompleteCalls, 1u);
        RaidDev* vol = engine().findRaidDev("Vol0");
        EXPECT_NE(vol, nullptr);
        return vol;
    }
};

TEST_F(FailedVolumeStartUpTest, InThePreinstallationEnvironmentAFailedMapIsRevivedBeforeThePathIsBuilt) {
    RaidDev* vol = startFailedVolume(true);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->mode, RaidDevMode::Active);
    EXPECT_EQ(vol->volume->lowMap->state, kRaidMapNormal);
    std::vector<UCHAR> data(4096);
    EXPECT_EQ(hostIo(vol, QobIoCmd::Read, 0, data).status, kQobStatusSuccess);
    // The flag sits in the driver globals and not in the fixture, so it is put back by hand.
    getDriverGlobals()->winPe = 0;
}

TEST_F(FailedVolumeStartUpTest, OtherwiseTheFailedVolumeComesUpAndFailsItsDataRequests) {
    RaidDev* vol = startFailedVolume(false);
    ASSERT_NE(vol, nullptr);
    // The failure shows in the map and not in the mode: the volume is Active, takes the read and
    // ends it with an error.
    EXPECT_EQ(vol->mode, RaidDevMode::Active);
    ASSERT_EQ(vol->volume->lowMap->state, kRaidMapFailed);
    std::vector<UCHAR> data(4096);
    const QobIoStatus status = hostIo(vol, QobIoCmd::Read, 0, data);
    EXPECT_EQ(status.status, kQobStatusError);
    EXPECT_EQ(status.detail, QobIoDetail::MediumError);
    EXPECT_EQ(vol->ioPath->activeReqCount, 0);
}

TEST_F(EngineStartUpTest, ADirtyVolumeWithoutADirtyStripeRecordStillComesUp) {
    start(2);
    TestArray array = makeArray(0, {"S0", "S1"}, {"Vol0"});
    array.devs[0].vol.dirty = 1;
    const std::vector<UCHAR> bytes = image(array);
    writeImage(0, bytes);
    writeImage(1, bytes);
    arriveAll({"S0", "S1"});
    enumerate();
    RaidDev* vol = engine().findRaidDev("Vol0");
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->mode, RaidDevMode::Active);
    // The trace shows that the start-up looked for the record and found none valid, so the volume
    // did not come up merely because the dirty mark was missed.
    EXPECT_NE(enginetest::findTrace("DsMgr::initDirtyStripes: Vol0 DsRecord not valid in MPB"), nullptr);
}

}  // namespace
}  // namespace readtest
