// Disk power of arrays on the engine harness: a RAID 0 array over hw/media
// members and a spare outside it. The engine's volume stop (the volume's
// power operation) lets the array power down: its metadata is stored, then
// its idle members are stopped, and once every array is down the engine-wide
// pass spins the spare down. The next host request brings the array back up
// and reads the data written before. A member with a request in flight is
// never stopped.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine_e2e/E2eFixture.h"
#include "raid/config/CfgArray.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbParser.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidVol.h"

namespace {

using enginetest::DiskIoAction;
using enginetest::DiskIoDecision;
using enginetest::DiskIoRecord;

constexpr ULONG kSpare = 2;
const std::vector<std::string> kMembers = {"PWR0", "PWR1"};

void stopDone(void* context, QobIoReq* io) {
    auto* request = static_cast<maptest::HostRequest*>(context);
    request->status = io->status;
    request->detail = io->detail;
    ++request->completions;
    request->done = true;
}

bool isStop(const DiskIoRecord& r) { return r.command == QobIoCmd::StartStopUnit && r.byteCount == 0; }

class ArrayPowerTest : public e2etest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        start(3);
        writeArray(kMembers, {{"Vol0", readtest::kPerMember, 128}});
        ASSERT_FALSE(HasFatalFailure());
        bringUp(kMembers);
        ASSERT_NE(arrive(kSpare, "SPARE0"), nullptr);
        harness().settle();
        volume_ = engine().findRaidDev("Vol0");
        ASSERT_NE(volume_, nullptr);
        ASSERT_NE(volume_->array, nullptr);
        model_ = std::make_unique<maptest::ReferenceVolume>(blocksOf({"Vol0", readtest::kPerMember, 128}, 2));
    }

    CfgArray& array() { return *volume_->array; }
    RaidCfgMgr& mgr() { return *engine().raidCfgMgr; }

    // Seeded writes the model keeps.
    void writeSome(uint64_t seed) {
        std::mt19937_64 random(seed);
        maptest::IoBatch batch = maptest::planBatch(random, model_->bytes.size() / 512, 16, 512);
        runBatch(volume_, batch);
        maptest::checkBatch(batch, *model_, "writes");
    }

    // The engine's stop of the volume, through the volume's power operation
    // (the request a cache layer above the volume forwards).
    void stopVolume() {
        stop_.io.init();
        stop_.io.command = QobIoCmd::VolumeStop;
        stop_.done = false;
        ASSERT_TRUE(stop_.io.pushCompletion(&stopDone, &stop_));
        harness().runOnWorker([&] { volume_->powerMgmt(&stop_.io); });
        harness().settle();
        ASSERT_TRUE(stop_.done);
        EXPECT_EQ(stop_.status, kQobStatusSuccess);
    }

    std::vector<size_t> stopsOf(ULONG disk, size_t from) const {
        std::vector<size_t> out;
        const auto& ios = harness_->diskIos();
        for (size_t i = from; i < ios.size(); ++i) {
            if (ios[i].disk == disk && isStop(ios[i])) {
                out.push_back(i);
            }
        }
        return out;
    }

    // Index of the last write to the disk's metadata area since `from`, or -1.
    long lastMetadataWrite(ULONG disk, size_t from) const {
        long last = -1;
        const auto& ios = harness_->diskIos();
        const ULONG64 capacity = harness_->disk(disk).store().capacity();
        for (size_t i = from; i < ios.size(); ++i) {
            if (ios[i].disk == disk && ios[i].command == QobIoCmd::Write && ios[i].lba + 417 >= capacity) {
                last = static_cast<long>(i);
            }
        }
        return last;
    }

    void expectMetadataParses() {
        for (ULONG i = 0; i < kMembers.size(); ++i) {
            const std::vector<UCHAR> image = readImage(i);
            ASSERT_FALSE(image.empty()) << kMembers[i];
            MpbLayout layout{};
            EXPECT_EQ(MpbParser::parse(image.data(), static_cast<ULONG>(image.size()),
                                       static_cast<ULONG>(image.size()), &layout),
                      MpbVerdict::Valid)
                << kMembers[i];
            EXPECT_EQ(layout.raidDevCount, 1u);
        }
    }

    RaidDev* volume_ = nullptr;
    std::unique_ptr<maptest::ReferenceVolume> model_;
    maptest::HostRequest stop_;
};

TEST_F(ArrayPowerTest, AnIdleArrayPowersDownAndTheNextRequestFindsItsData) {
    Disk* spare = engine().diskTable.findDisk("SPARE0");
    ASSERT_NE(spare, nullptr);
    ASSERT_EQ(spare->flags & (DiskFlag::Configured | DiskFlag::Passthru), 0u) << "outside every array";
    writeSome(0x5EED);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(array().diskPowerState, DiskPowerState::PowerUp);
    EXPECT_EQ(mgr().getArraysDiskPwrState(), DiskPowerState::PowerUp);

    const size_t before = harness().diskIos().size();
    stopVolume();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(volume_->volumeStopped, 2);
    EXPECT_EQ(array().diskPowerState, DiskPowerState::PowerDown);
    EXPECT_EQ(array().powerDownInProgress, 0);
    // The metadata goes first, then every idle member is stopped once.
    for (ULONG member = 0; member < kMembers.size(); ++member) {
        SCOPED_TRACE(kMembers[member]);
        const std::vector<size_t> stops = stopsOf(member, before);
        ASSERT_EQ(stops.size(), 1u);
        const DiskIoRecord& stop = harness().diskIos()[stops[0]];
        EXPECT_EQ(stop.originTag, 55);
        EXPECT_EQ(stop.status.status, kQobStatusSuccess);
        const long stored = lastMetadataWrite(member, before);
        EXPECT_GE(stored, 0) << "the array's metadata was stored";
        EXPECT_LT(stored, static_cast<long>(stops[0])) << "before the member stopped";
    }
    expectMetadataParses();
    // Every array is down: the engine-wide pass spun the spare down too.
    EXPECT_EQ(mgr().getArraysDiskPwrState(), DiskPowerState::PowerDown);
    EXPECT_EQ(engine().powerMgmtTarget, DiskPowerState::PowerDown);
    EXPECT_EQ(stopsOf(kSpare, before).size(), 1u);
    EXPECT_NE(spare->flags & DiskFlag::PoweredOff, 0u);
    EXPECT_EQ(engine().powerMgmtRunning, 0);

    // Nothing more happens while the array stays idle.
    const size_t idle = harness().diskIos().size();
    harness().advanceSeconds(5);
    EXPECT_EQ(stopsOf(0, idle).size() + stopsOf(1, idle).size() + stopsOf(kSpare, idle).size(), 0u);
    EXPECT_EQ(array().diskPowerState, DiskPowerState::PowerDown);

    // The next host request: the array is up again and the data intact.
    expectVolume(volume_, *model_);
    ASSERT_FALSE(HasFatalFailure());
    harness().settle();
    EXPECT_EQ(volume_->volumeStopped, 0);
    EXPECT_EQ(array().diskPowerState, DiskPowerState::PowerUp);
    EXPECT_EQ(mgr().getArraysDiskPwrState(), DiskPowerState::PowerUp);
    EXPECT_EQ(engine().powerMgmtTarget, DiskPowerState::PowerUp);
    EXPECT_EQ(engine().powerMgmtRunning, 0);
    writeSome(0x5EED + 1);
    expectVolume(volume_, *model_);
    expectMetadataParses();
    EXPECT_FALSE(aborted());
}

TEST_F(ArrayPowerTest, AMemberWithARequestInFlightIsNeverStopped) {
    writeSome(0xB05E);
    ASSERT_FALSE(HasFatalFailure());
    // Reads of the second member are held until the test lets them go.
    harness().disk(1).hook = [](enginetest::HarnessDisk&, QobIoReq& request) {
        DiskIoDecision d;
        if (request.command == QobIoCmd::Read) {
            d.action = DiskIoAction::Hold;
        }
        return d;
    };
    maptest::IoBatch reads;
    std::mt19937_64 random(7);
    for (int i = 0; i < 4; ++i) {
        reads.push_back(std::make_unique<maptest::PlannedIo>());
        maptest::PlannedIo& p = *reads.back();
        p.lba = static_cast<ULONG64>(i) * 256;  // both members
        p.bytes = 256 * 512;
        p.write = false;
        p.buffer = maptest::fragmentedBuffer(p.bytes, {4096}, i);
        maptest::HostRequest& r = p.request;
        r.io.init();
        r.io.command = QobIoCmd::Read;
        r.io.lba = p.lba;
        r.io.byteCount = p.bytes;
        r.io.originTag = QobIoOrigin::Host;
        r.io.sgl = const_cast<SglEntry*>(p.buffer.sgl());
        r.io.sglLength = p.buffer.sglWords;
        r.io.finalCallback = &stopDone;
        r.io.finalContext = &r;
        harness().post(QobEvent{&IoPathMgr::submitCb, volume_->ioPath, reinterpret_cast<ULONG_PTR>(&r.io)});
    }
    harness().settle();
    ASSERT_FALSE(harness().held().empty());
    Disk* busy = engine().diskTable.findDisk(kMembers[1].c_str());
    ASSERT_NE(busy, nullptr);
    ASSERT_GT(busy->activeRequests, 0);

    const size_t before = harness().diskIos().size();
    stopVolume();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(stopsOf(1, before).empty()) << "the busy member keeps running";
    EXPECT_EQ(stopsOf(0, before).size(), 1u);
    // The attempt ends with the array up, once, and the spare left alone:
    // not every array is down.
    EXPECT_EQ(array().powerDownInProgress, 0);
    EXPECT_EQ(array().diskPowerState, DiskPowerState::PowerUp);
    EXPECT_TRUE(stopsOf(kSpare, before).empty());
    const size_t settled = harness().diskIos().size();
    harness().advanceSeconds(3);
    EXPECT_TRUE(stopsOf(0, settled).empty()) << "no store-and-stop loop";
    EXPECT_EQ(lastMetadataWrite(0, settled), -1);

    // Released as the disk would end them (the data they carry is not
    // looked at); the volume is read back whole below.
    for (QobIoReq* held : harness().held()) {
        harness().completeHeld(held, QobIoStatus{0, 0});
    }
    harness().disk(1).hook = nullptr;
    ASSERT_TRUE(m().runUntil(
        [&] {
            for (auto& p : reads) {
                if (!p->request.done) {
                    return false;
                }
            }
            return true;
        },
        10 * 10'000'000LL));
    for (auto& p : reads) {
        EXPECT_EQ(p->request.completions, 1);
    }
    expectVolume(volume_, *model_);
    expectMetadataParses();
    EXPECT_FALSE(aborted());
}

// A migrating volume vetoes the power-down; a volume the host itself put
// into D3 leaves its array's disks to the host's own power request.
TEST_F(ArrayPowerTest, VolumesThatKeepTheirArrayUp) {
    struct Case {
        const char* what;
        std::function<void(RaidDev*, int)> set;
    };
    const Case cases[] = {
        {"migrating", [](RaidDev* v, int on) { v->volume->migrating = on; }},
        {"host D3", [](RaidDev* v, int on) { v->targetPowerWord = on; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness().runOnWorker([&] { c.set(volume_, 1); });
        const size_t before = harness().diskIos().size();
        stopVolume();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(array().diskPowerState, DiskPowerState::PowerUp);
        EXPECT_EQ(lastMetadataWrite(0, before), -1) << "nothing stored for it";
        EXPECT_TRUE(stopsOf(0, before).empty());
        EXPECT_TRUE(stopsOf(1, before).empty());
        EXPECT_TRUE(stopsOf(kSpare, before).empty());
        harness().runOnWorker([&] {
            c.set(volume_, 0);
            volume_->notifyIoActivity();
        });
        harness().settle();
    }
    EXPECT_FALSE(aborted());
}

// Two arrays of one RAID 0 volume each and a spare. The spare follows the
// state the arrays share: down only once both are down.
class TwoArrayPowerTest : public e2etest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        start(5);
        writeOne({"A0", "A1"}, "VolA", 0);
        writeOne({"B0", "B1"}, "VolB", 2);
        ASSERT_FALSE(HasFatalFailure());
        bringUp({"A0", "A1", "B0", "B1"});
        // A disk brought in after the enumeration has no role yet (neither
        // configured nor pass-through): the engine-wide pass's to spin down.
        Disk* spare = arrive(4, "SPARE1");
        ASSERT_NE(spare, nullptr);
        harness().settle();
        ASSERT_EQ(spare->flags & (DiskFlag::Configured | DiskFlag::Passthru), 0u);
        for (const char* name : {"VolA", "VolB"}) {
            RaidDev* v = engine().findRaidDev(name);
            ASSERT_NE(v, nullptr) << name;
            ASSERT_NE(v->array, nullptr) << name;
        }
        ASSERT_NE(engine().raidCfgMgr->arrayFirst, engine().raidCfgMgr->arrayLast);
    }

    void writeOne(const std::vector<std::string>& serials, const char* volume, ULONG firstDisk) {
        TestArray array;
        for (ULONG i = 0; i < serials.size(); ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, (firstDisk + i) << 8));
        }
        MpbMapRecord map = testMap(0, static_cast<UCHAR>(serials.size()), 128, readtest::kPerMember, 1);
        array.devs.push_back(testDev(volume, readtest::kPerMember * serials.size(), map));
        const std::vector<UCHAR> bytes = image(array, readtest::ImageLineage{0x1000 + firstDisk, 1});
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < serials.size(); ++i) {
            writeImage(firstDisk + i, bytes);
        }
    }

    void stop(const char* name, maptest::HostRequest& request) {
        RaidDev* v = engine().findRaidDev(name);
        request.io.init();
        request.io.command = QobIoCmd::VolumeStop;
        request.done = false;
        ASSERT_TRUE(request.io.pushCompletion(&stopDone, &request));
        harness().runOnWorker([&] { v->powerMgmt(&request.io); });
        harness().settle();
        ASSERT_TRUE(request.done);
    }

    size_t spareStops(size_t from) const {
        size_t n = 0;
        const auto& ios = harness_->diskIos();
        for (size_t i = from; i < ios.size(); ++i) {
            n += ios[i].disk == 4 && isStop(ios[i]) ? 1 : 0;
        }
        return n;
    }
};

TEST_F(TwoArrayPowerTest, TheSpareGoesDownOnlyWithEveryArray) {
    RaidCfgMgr& mgr = *engine().raidCfgMgr;
    const size_t before = harness().diskIos().size();
    maptest::HostRequest stopA;
    maptest::HostRequest stopB;
    stop("VolA", stopA);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(engine().findRaidDev("VolA")->array->diskPowerState, DiskPowerState::PowerDown);
    EXPECT_EQ(engine().findRaidDev("VolB")->array->diskPowerState, DiskPowerState::PowerUp);
    EXPECT_EQ(mgr.getArraysDiskPwrState(), DiskPowerState::PowerUnknown);
    EXPECT_EQ(engine().powerMgmtTarget, DiskPowerState::PowerUp);
    EXPECT_EQ(spareStops(before), 0u);

    stop("VolB", stopB);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(mgr.getArraysDiskPwrState(), DiskPowerState::PowerDown);
    EXPECT_EQ(engine().powerMgmtTarget, DiskPowerState::PowerDown);
    EXPECT_EQ(spareStops(before), 1u);
    Disk* spare = engine().diskTable.findDisk("SPARE1");
    ASSERT_NE(spare, nullptr);
    EXPECT_NE(spare->flags & DiskFlag::PoweredOff, 0u);
    EXPECT_FALSE(aborted());
}

}  // namespace
