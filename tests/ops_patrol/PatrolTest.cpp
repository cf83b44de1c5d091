// The read patrol on the whole engine: RAID 1, RAID 10 and RAID 5 volumes
// built from metadata on harness disks are read row by row to their end,
// with the system event-log entries an administrator sees; host I/O pauses
// the patrol, a restart resumes it from the row the metadata kept, a medium
// error is rewritten from redundancy (or, on a map whose redundancy is not
// initialised, logged in the member's bad-block log), and the registry value,
// the management attribute, suspends and lost redundancy decide whether it
// runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config_attributes/AttrFixture.h"
#include "engine_e2e/E2eFixture.h"
#include "os/eventlog/EventLog.h"
#include "platform/EventLogWriter.h"
#include "platform/FeatureTable.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/Mpb.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidReq.h"
#include "raid/volume/RaidVol.h"

namespace {

constexpr ULONG64 kPerMember = 2048;
constexpr USHORT kStrip = 16;
constexpr ULONG kStripBytes = kStrip * 512;
constexpr char kVolume[] = "Patrolled";
constexpr int64_t kSecond = 10'000'000;

struct Layout {
    const char* what;
    UCHAR level;
    ULONG members;
    UCHAR copies;  // level 1
    ULONG64 volumeBlocks() const {
        return level == 1 ? kPerMember * members / copies : kPerMember * (members - 1);
    }
    // Sectors of every member that one row takes.
    ULONG64 memberShare() const { return level == 1 ? kStrip * copies : kStrip; }
    ULONG64 rows() const { return kPerMember / memberShare(); }
};

const Layout kRaid1{"RAID1", 1, 2, 2};
const Layout kRaid10{"RAID10", 1, 4, 2};
const Layout kRaid5{"RAID5", 5, 4, 1};
const Layout kRaid3{"RAID3", 3, 3, 1};

// A patrol row read as a member disk sees it: a read of whole strips in the
// volume's part of the disk (the metadata lives at its end). The tests' own
// host reads are shorter.
bool rowRead(UCHAR command, ULONG bytes, ULONG64 lba) {
    return command == QobIoCmd::Read && bytes != 0 && bytes % kStripBytes == 0 && lba < readtest::kDiskSectors / 2;
}
bool rowRead(const QobIoReq& r) { return rowRead(r.command, r.byteCount, r.lba); }

std::string hex(ULONG64 value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

class PatrolTest : public attrtest::AttrTest {
protected:
    std::vector<std::string> serials;
    RaidDev* dev = nullptr;
    Layout layout = kRaid5;

    // The platform allows the patrol; the registry value as given (none:
    // absent).
    void allowPatrol(std::optional<ULONG> registry) {
        harness().feature(kSwitchReadPatrol) = featureSwitch{1, 1, 0};
        if (registry.has_value()) harness().setRegistry("ReadPatrol", *registry);
    }

    // Metadata of one volume of the layout on every member; the drives but
    // `missing` arrive and the first enumeration runs.
    void bringUpArray(const Layout& l, UCHAR mapState = 0, LONG missing = -1) {
        layout = l;
        for (ULONG i = 0; i < l.members; ++i) {
            serials.push_back("PTRL" + std::to_string(l.level) + "-" + std::to_string(i));
        }
        start(l.members);
        TestArray array;
        for (ULONG i = 0; i < l.members; ++i) {
            array.disks.push_back(testDisk(serials[i].c_str(), readtest::kDiskSectors, i << 8));
        }
        MpbMapRecord map = testMap(l.level, static_cast<UCHAR>(l.members), kStrip, kPerMember, l.copies);
        map.state = mapState;
        array.devs.push_back(testDev(kVolume, l.volumeBlocks(), map));
        const std::vector<UCHAR> bytes = image(array);
        ASSERT_FALSE(bytes.empty());
        for (ULONG i = 0; i < l.members; ++i) writeImage(i, bytes);
        bringUp(present(missing));
        dev = engine().findRaidDev(kVolume);
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(dev->volume, nullptr);
    }

    std::vector<std::string> present(LONG missing) const {
        std::vector<std::string> out;
        for (ULONG i = 0; i < serials.size(); ++i) {
            if (static_cast<LONG>(i) != missing) out.push_back(serials[i]);
        }
        return out;
    }

    // A new engine on the same media with the platform still allowing the
    // patrol.
    void restartAllowed() {
        std::vector<std::unique_ptr<hbxhw::media::BlockStore>> media;
        std::vector<enginetest::HarnessDiskConfig> configs;
        for (ULONG i = 0; i < harness().diskCount(); ++i) {
            configs.push_back(harness().disk(i).config);
            media.push_back(harness().disk(i).releaseStore());
        }
        harness_.reset();
        enginetest::resetImageStatics();
        for (size_t i = 0; i < media.size(); ++i) harness().addDisk(configs[i]).adoptStore(std::move(media[i]));
        harness().feature(kSwitchReadPatrol) = featureSwitch{1, 1, 0};
        startEngine();
        bringUp(serials);
        dev = engine().findRaidDev(kVolume);
        ASSERT_NE(dev, nullptr);
    }

    RaidMap* low() { return dev->volume->lowMap; }

    static std::vector<uint32_t> patrolEvents() {
        std::vector<uint32_t> codes;
        for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) {
            if ((e.code & 0x3FFFFFFF) >= 0x00071001 && (e.code & 0x3FFFFFFF) <= 0x00071005) codes.push_back(e.code);
        }
        return codes;
    }
    static const hbxos::EventLogEntry* lastEvent(uint32_t code) {
        const hbxos::EventLogEntry* found = nullptr;
        for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) {
            if (e.code == code) found = &e;
        }
        return found;
    }

    bool runUntil(const std::function<bool()>& done, int64_t seconds = 120) {
        return m().runUntil(done, seconds * kSecond);
    }
    bool patrolStopped() { return dev->patrolState == RaidDevPatrol::Stopped && dev->volume->patrolReq == nullptr; }
    void startPatrol() {
        harness().runOnWorker([&] { dev->startPatrol(); });
    }

    // The patrol's row reads (strip-sized member reads) from record `from`
    // on: disk -> member LBAs in order.
    std::map<ULONG, std::vector<ULONG64>> rowReads(size_t from = 0) const {
        std::map<ULONG, std::vector<ULONG64>> out;
        const auto& ios = harness_->diskIos();
        for (size_t i = from; i < ios.size(); ++i) {
            const auto& io = ios[i];
            if (rowRead(io.command, io.byteCount, io.lba)) {
                out[io.disk].push_back(io.lba);
            }
        }
        return out;
    }
    size_t rowReadCount(size_t from = 0) const {
        size_t n = 0;
        for (const auto& [disk, lbas] : rowReads(from)) n += lbas.size();
        return n;
    }

    // A host request of the volume, submitted on the worker's queue.
    void submit(maptest::HostRequest& request, UCHAR command, ULONG64 lba, ULONG bytes,
                const maptest::HostBuffer& buffer) {
        e2etest::prepareHostRequest(request, command, lba, bytes, buffer);
        harness().post(QobEvent{&IoPathMgr::submitCb, dev->ioPath, reinterpret_cast<ULONG_PTR>(&request.io)});
    }

    // The whole volume written with seeded data, on the media.
    maptest::ReferenceVolume fill() {
        const ULONG64 blocks = layout.volumeBlocks();
        maptest::ReferenceVolume model(blocks);
        for (ULONG64 lba = 0; lba < blocks; lba += 1024) {
            const ULONG sectors = static_cast<ULONG>(std::min<ULONG64>(1024, blocks - lba));
            maptest::HostBuffer buffer = maptest::flatBuffer(sectors * 512, 0x9A7 + lba);
            maptest::HostRequest write;
            submit(write, QobIoCmd::Write, lba, sectors * 512, buffer);
            EXPECT_TRUE(runUntil([&] { return write.done; }));
            EXPECT_EQ(write.status, 0);
            const std::vector<uint8_t> bytes = maptest::gather(buffer, sectors * 512);
            std::copy(bytes.begin(), bytes.end(), model.bytes.begin() + static_cast<ptrdiff_t>(lba * 512));
        }
        for (ULONG i = 0; i < harness().diskCount(); ++i) harness().disk(i).store().flush();
        return model;
    }

    // Where volume LBA v lies: member, and the LBA on its disk.
    void place(ULONG64 v, LONG* member, ULONG64* diskLba) {
        ULONG64 memberLba = 0;
        low()->mapCopy0(v, member, &memberLba);
        *diskLba = low()->startLba + memberLba;
    }
    void mediumError(LONG member, ULONG64 diskLba) {
        hbxhw::media::LbaFault fault;
        fault.failRead = true;
        fault.remapOnWrite = true;
        harness().disk(static_cast<ULONG>(member)).store().lbaFaults().add(diskLba, 1, fault);
    }
};

// ---- a pass over an idle volume

class PatrolPassTest : public PatrolTest, public ::testing::WithParamInterface<Layout> {};

// Every member is read once over its whole share of the volume, the pass
// is logged as started and stopped, and six hours later (not before) it
// starts again from the beginning.
TEST_P(PatrolPassTest, IdleVolumeIsReadToTheEndAndPatrolledAgainSixHoursLater) {
    allowPatrol(1);
    bringUpArray(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(runUntil([&] { return patrolStopped() && patrolEvents().size() >= 2; }));
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped}));
    const hbxos::EventLogEntry* started = lastEvent(kEventPatrolStarted);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->text, std::string("Started Patrol on RAID Volume ") + kVolume + "\r\n");
    EXPECT_EQ(lastEvent(kEventPatrolStopped)->text, std::string("Stopped Patrol on RAID Volume ") + kVolume + "\r\n");

    const auto reads = rowReads();
    ASSERT_EQ(reads.size(), GetParam().members) << "every member is read";
    for (const auto& [disk, lbas] : reads) {
        std::vector<ULONG64> expected;
        for (ULONG64 lba = 0; lba < kPerMember; lba += GetParam().memberShare()) {
            expected.push_back(low()->startLba + lba);
        }
        EXPECT_EQ(lbas, expected) << "disk " << disk;
    }
    EXPECT_EQ(dev->volume->currentUnit, 0u) << "a finished pass leaves the position at the start";
    EXPECT_EQ(dev->patrolDue, 0);
    EXPECT_TRUE(engine().intervalTimer->contains(&dev->patrolStartEvent));
    EXPECT_EQ(dev->volume->reqsInFlight, 0);

    hbxos::EventLog::current().clear();
    const size_t before = harness().diskIos().size();
    harness().advanceSeconds(kRaidDevPatrolStartTicks - 2);
    EXPECT_TRUE(patrolEvents().empty()) << "no pass before six hours";
    EXPECT_EQ(rowReadCount(before), 0u);
    harness().advanceSeconds(3);
    ASSERT_TRUE(runUntil([&] { return patrolStopped() && patrolEvents().size() >= 2; }));
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped}));
    EXPECT_EQ(rowReadCount(before), GetParam().members * GetParam().rows());
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Levels, PatrolPassTest, ::testing::Values(kRaid1, kRaid10, kRaid5, kRaid3),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.what); });

// ---- host I/O

// A host read held at its disk: the patrol finishes the row it has in
// flight, then waits; it goes on within a tick of the read's end.
TEST_F(PatrolTest, HostIoPausesThePatrolAfterItsRowAndItResumesWithinATickOfIdle) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Stopped) << "switched off: nothing starts";
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (r.command == QobIoCmd::Read && r.byteCount == 3 * 512) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    maptest::HostBuffer buffer = maptest::flatBuffer(3 * 512, 1);
    maptest::HostRequest read;
    const size_t before = harness().diskIos().size();
    submit(read, QobIoCmd::Read, 0, 3 * 512, buffer);
    harness().settle();
    ASSERT_EQ(harness().held().size(), 1u);
    startPatrol();
    harness().settle();
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Idle);
    EXPECT_EQ(dev->volume->currentUnit, 1u) << "the row in flight was finished";
    EXPECT_EQ(rowReadCount(before), layout.members);
    harness().advanceSeconds(5);
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Idle);
    EXPECT_EQ(rowReadCount(before), layout.members) << "no row while the host read runs";

    ASSERT_TRUE(harness().completeHeld(harness().held().front(), QobIoStatus{0, 0}));
    harness().hook = nullptr;
    harness().settle();
    EXPECT_TRUE(read.done);
    harness().advanceSeconds(1);
    EXPECT_GT(rowReadCount(before), layout.members) << "resumed within a tick";
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }));
    EXPECT_EQ(rowReadCount(before), layout.members * layout.rows()) << "no row read twice or left out";
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped}));
}

// A migration waiting for the volume to go idle hears of it when the
// patrol's row read, the last request in the volume, ends.
TEST_F(PatrolTest, TheRowReadCountsAsAnActiveRequestOfTheVolume) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (rowRead(r)) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    static int idleCalls;
    idleCalls = 0;
    harness().runOnWorker([&] {
        dev->volume->idleNotifyFn = [](void*) { ++idleCalls; };
        dev->volume->idleNotifyContext = nullptr;
        dev->startPatrol();
    });
    harness().settle();
    ASSERT_EQ(harness().held().size(), layout.members);
    EXPECT_EQ(dev->volume->reqsInFlight, 1) << "the row read is in the volume";
    EXPECT_EQ(idleCalls, 0);
    harness().hook = nullptr;
    for (QobIoReq* r : harness().held()) harness().completeHeld(r, QobIoStatus{0, 0});
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }));
    EXPECT_EQ(idleCalls, static_cast<int>(layout.rows())) << "once after every row";
    EXPECT_EQ(dev->volume->reqsInFlight, 0);
    harness().runOnWorker([&] { dev->volume->idleNotifyFn = nullptr; });
}

// ---- restart

// An engine suspend stops the patrol mid-pass and stores its row; the next
// engine on the same disks goes on from that row, not from the start.
TEST_F(PatrolTest, RestartInTheMiddleOfAPassContinuesFromTheStoredRow) {
    allowPatrol(1);
    // Slow rows: a fifth of a second each.
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (rowRead(r)) {
            d.action = enginetest::DiskIoAction::Complete;
            d.delay100ns = 2'000'000;
        }
        return d;
    };
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    harness().advanceSeconds(6);
    EXPECT_NE(dev->patrolState, RaidDevPatrol::Stopped);
    bool suspended = false;
    QobEvent reply{[](void* flag, ULONG_PTR) { *static_cast<bool*>(flag) = true; }, &suspended, 0};
    harness().post(QobEvent{&RaidQob::suspendEvent, &engine(), reinterpret_cast<ULONG_PTR>(&reply)});
    ASSERT_TRUE(runUntil([&] { return suspended; }, 30));
    EXPECT_TRUE(patrolStopped());
    const ULONG64 row = dev->volume->unitsDone;
    ASSERT_GT(row, 5u);
    ASSERT_LT(row, layout.rows());
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped}));
    harness().hook = nullptr;

    hbxos::EventLog::current().clear();
    restartAllowed();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(runUntil([&] { return patrolStopped() && patrolEvents().size() >= 2; }));
    const auto reads = rowReads();
    ASSERT_EQ(reads.size(), layout.members);
    for (const auto& [disk, lbas] : reads) {
        ASSERT_FALSE(lbas.empty());
        EXPECT_EQ(lbas.front(), low()->startLba + row * layout.memberShare()) << "disk " << disk;
        EXPECT_EQ(lbas.size(), layout.rows() - row) << "disk " << disk;
    }
}

// Without a suspend (the power simply goes) the row the array's periodic
// store kept a minute into the pass is where the next engine goes on.
TEST_F(PatrolTest, AfterAPowerLossThePassGoesOnFromThePeriodicallyStoredRow) {
    allowPatrol(1);
    // Slow rows: a second each.
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (rowRead(r)) {
            d.action = enginetest::DiskIoAction::Complete;
            d.delay100ns = kSecond;
        }
        return d;
    };
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    harness().advanceSeconds(75);
    const ULONG64 reached = dev->volume->unitsDone;
    ASSERT_GT(reached, 60u);
    ASSERT_LT(reached, layout.rows());
    harness().hook = nullptr;

    hbxos::EventLog::current().clear();
    restartAllowed();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(runUntil([&] { return patrolStopped() && patrolEvents().size() >= 2; }));
    const auto reads = rowReads();
    ASSERT_EQ(reads.size(), layout.members);
    const ULONG64 first = (reads.begin()->second.front() - low()->startLba) / layout.memberShare();
    EXPECT_GE(first, 50u) << "not from the start";
    EXPECT_LE(first, reached) << "not beyond what was read";
    for (const auto& [disk, lbas] : reads) {
        EXPECT_EQ(lbas.size(), layout.rows() - first) << "disk " << disk;
    }
}

// ---- medium errors

class PatrolRepairTest : public PatrolTest, public ::testing::WithParamInterface<Layout> {};

// One unreadable sector on one member: reported, rewritten from the other
// copy or the parity, reported recovered; the sector then holds its data
// and the next pass finds nothing.
TEST_P(PatrolRepairTest, MediumErrorOnOneMemberIsRewrittenFromRedundancyAndNotReportedAgain) {
    allowPatrol(0);
    bringUpArray(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const maptest::ReferenceVolume model = fill();
    const ULONG64 row = 2;
    const ULONG64 v = row * static_cast<ULONG64>(low()->rowDataBlocks) + (layout.level != 1 ? kStrip : 0) + 3;
    LONG member = 0;
    ULONG64 diskLba = 0;
    place(v, &member, &diskLba);
    mediumError(member, diskLba);
    hbxos::EventLog::current().clear();

    startPatrol();
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }));
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolError, kEventPatrolRecovered,
                                                     kEventPatrolStopped}));
    const hbxos::EventLogEntry* error = lastEvent(kEventPatrolError);
    ASSERT_NE(error, nullptr);
    const ULONG64 rowLba = row * static_cast<ULONG64>(low()->rowDataBlocks);
    const ULONG64 rowPba = low()->startLba + low()->mapToMemberLba(rowLba);
    EXPECT_EQ(error->strings,
              (std::vector<std::string>{kVolume, hex(rowLba), serials[static_cast<size_t>(member)], hex(rowPba)}));
    EXPECT_NE(lastEvent(kEventPatrolRecovered)->text.find("recovered bad blocks on the RAID volume Patrolled"),
              std::string::npos);

    std::vector<uint8_t> sector(512);
    EXPECT_TRUE(harness().disk(static_cast<ULONG>(member)).store().read(diskLba, 1, sector).ok());
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), model.bytes.begin() + static_cast<ptrdiff_t>(v * 512)))
        << "the sector holds its data again";
    maptest::HostBuffer buffer = maptest::flatBuffer(kStripBytes, 5);
    maptest::HostRequest read;
    submit(read, QobIoCmd::Read, v - 3, kStripBytes, buffer);
    ASSERT_TRUE(runUntil([&] { return read.done; }));
    EXPECT_EQ(read.status, 0);
    const std::vector<uint8_t> back = maptest::gather(buffer, kStripBytes);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), model.bytes.begin() + static_cast<ptrdiff_t>((v - 3) * 512)));

    hbxos::EventLog::current().clear();
    startPatrol();
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }));
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped}));
    EXPECT_EQ(dev->volume->lowMap->state, kRaidMapNormal);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Levels, PatrolRepairTest, ::testing::Values(kRaid1, kRaid10, kRaid5, kRaid3),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.what); });

// Host reads and writes run while the patrol reads the volume and rewrites
// a bad sector: the patrol yields to them between rows, and the volume
// reads back exactly what was written.
TEST_F(PatrolTest, HostIoUnderLoadDuringARepairLeavesTheVolumeIntact) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    maptest::ReferenceVolume model = fill();
    LONG member = 0;
    ULONG64 diskLba = 0;
    place(2 * static_cast<ULONG64>(low()->rowDataBlocks) + kStrip + 7, &member, &diskLba);
    mediumError(member, diskLba);
    hbxos::EventLog::current().clear();

    // The host keeps off the bad row's stripe (a write over the sector
    // would reallocate it before the patrol comes).
    const ULONG64 skip = 4 * static_cast<ULONG64>(low()->rowDataBlocks);
    std::mt19937_64 random(11);
    startPatrol();
    for (int round = 0; round < 8; ++round) {
        maptest::IoBatch batch = maptest::planBatch(random, layout.volumeBlocks() - skip, 12);
        for (auto& p : batch) p->lba += skip;
        runBatch(dev, batch);
        maptest::checkBatch(batch, model, "during the patrol");
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }, 300));
    const std::vector<uint32_t> events = patrolEvents();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), kEventPatrolStarted);
    EXPECT_EQ(events.back(), kEventPatrolStopped);
    EXPECT_EQ(std::count(events.begin(), events.end(), kEventPatrolError), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), kEventPatrolRecovered), 1);
    expectVolume(dev, model);
    EXPECT_EQ(low()->state, kRaidMapNormal);
    EXPECT_EQ(dev->volume->reqsInFlight, 0);
    EXPECT_FALSE(aborted());
}

// A parity map never initialised has parity that means nothing: the sector
// is not "repaired" from it. It is reported as not recovered and recorded in
// the member's bad-block log, and the member is not written.
TEST_F(PatrolTest, OnAnUninitialisedMapTheErrorIsLoggedAsABadBlockNotWrittenFromParity) {
    allowPatrol(0);
    bringUpArray(kRaid5, kRaidMapUninitialised);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(low()->state, kRaidMapUninitialised);
    ASSERT_FALSE(dev->isMigrating());
    LONG member = 0;
    ULONG64 diskLba = 0;
    place(3 * static_cast<ULONG64>(low()->rowDataBlocks) + 5, &member, &diskLba);
    mediumError(member, diskLba);
    hbxos::EventLog::current().clear();
    const size_t before = harness().diskIos().size();

    startPatrol();
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }));
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolError,
                                                     kEventPatrolNotRecovered, kEventPatrolStopped}));
    const Disk* disk = low()->members[member].disk;
    ASSERT_NE(disk->badBlocks, nullptr);
    EXPECT_NE(disk->badBlocks->findOverlap(diskLba, diskLba), nullptr) << "in the member's bad-block log";
    for (size_t i = before; i < harness().diskIos().size(); ++i) {
        const auto& io = harness().diskIos()[i];
        const bool covers = io.lba <= diskLba && diskLba < io.lba + io.byteCount / 512;
        EXPECT_FALSE(io.command == QobIoCmd::Write && static_cast<LONG>(io.disk) == member && covers)
            << "written from parity at " << io.lba;
    }
    std::vector<uint8_t> sector(512);
    EXPECT_FALSE(harness().disk(static_cast<ULONG>(member)).store().read(diskLba, 1, sector).ok());
    EXPECT_FALSE(aborted());
}

// ---- suspend

struct Flag {
    bool set = false;
    static void raise(void* flag, ULONG_PTR) { static_cast<Flag*>(flag)->set = true; }
};

// A running patrol answers a suspend when its row read ends; the request
// goes back to its pool.
TEST_F(PatrolTest, SuspendOfARunningPatrolCompletesWhenItsRowReadEnds) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    const ULONG freeDg = engine().raidReqPools->pools[kRaidReqPoolDegraded].freeCount;
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (rowRead(r)) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    startPatrol();
    harness().settle();
    ASSERT_EQ(harness().held().size(), layout.members);
    Flag done;
    harness().runOnWorker([&] { dev->suspendPatrol(QobEvent{&Flag::raise, &done, 0}); });
    harness().settle();
    EXPECT_FALSE(done.set) << "the row read is still out";
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Running);
    harness().hook = nullptr;
    for (QobIoReq* r : harness().held()) harness().completeHeld(r, QobIoStatus{0, 0});
    harness().settle();
    EXPECT_TRUE(done.set);
    EXPECT_TRUE(patrolStopped());
    EXPECT_EQ(dev->volume->currentUnit, 0u) << "the row it stopped on is read again";
    EXPECT_EQ(engine().raidReqPools->pools[kRaidReqPoolDegraded].freeCount, freeDg);
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped}));
    EXPECT_FALSE(engine().intervalTimer->contains(&dev->patrolStartEvent)) << "a stopped pass is not a finished one";
}

// A patrol paused for host I/O has nothing in flight: a suspend completes
// at once and the patrol's pacing event is gone.
TEST_F(PatrolTest, SuspendOfAPausedPatrolCompletesAtOnce) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (r.command == QobIoCmd::Read && r.byteCount == 3 * 512) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    maptest::HostBuffer buffer = maptest::flatBuffer(3 * 512, 1);
    maptest::HostRequest read;
    submit(read, QobIoCmd::Read, 0, 3 * 512, buffer);
    harness().settle();
    startPatrol();
    harness().settle();
    ASSERT_EQ(dev->patrolState, RaidDevPatrol::Idle);
    Flag done;
    harness().runOnWorker([&] { dev->suspendPatrol(QobEvent{&Flag::raise, &done, 0}); });
    harness().settle(1000);
    EXPECT_TRUE(done.set);
    EXPECT_TRUE(patrolStopped());
    EXPECT_FALSE(engine().intervalTimer->contains(&dev->patrolTickEvent));
    harness().hook = nullptr;
    ASSERT_TRUE(harness().completeHeld(harness().held().front(), QobIoStatus{0, 0}));
    harness().advanceSeconds(3);
    EXPECT_TRUE(patrolStopped()) << "no tick wakes a stopped patrol";
    EXPECT_TRUE(read.done);
}

// ---- refusals and lost redundancy

TEST_F(PatrolTest, APatrolIsRefusedOnADegradedVolume) {
    allowPatrol(1);
    bringUpArray(kRaid5, 0, /*missing=*/2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(low()->state, kRaidMapDegraded);
    startPatrol();
    harness().advanceSeconds(2);
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Stopped);
    EXPECT_TRUE(patrolEvents().empty());
    EXPECT_EQ(rowReadCount(), 0u);
}

// The migration engine is not in this build: the volume's migration mark
// stands in for one.
TEST_F(PatrolTest, APatrolIsRefusedWhileTheVolumeMigrates) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    harness().runOnWorker([&] {
        dev->volume->migrating = 1;
        dev->startPatrol();
        dev->volume->migrating = 0;
    });
    harness().settle();
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Stopped);
    EXPECT_TRUE(patrolEvents().empty());
}

// A member goes away while a row read is out: its read fails and the
// patrol stops with the redundancy gone instead of reading on.
TEST_F(PatrolTest, AMemberLostDuringThePassStopsThePatrol) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    const ULONG64 holdFrom = low()->startLba + 10 * layout.memberShare();
    harness().hook = [holdFrom](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (rowRead(r) && r.lba >= holdFrom) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    startPatrol();
    harness().settle();
    ASSERT_EQ(harness().held().size(), layout.members);
    void* device = harness().disk(1).handle();
    harness().runOnWorker([&] { engine().diskRemoved(device, [](void*) {}); });
    harness().hook = nullptr;
    for (QobIoReq* r : harness().held()) {
        const auto& ios = harness().diskIos();
        const bool gone = std::any_of(ios.begin(), ios.end(), [&](const enginetest::DiskIoRecord& io) {
            return io.request == r && io.disk == 1;
        });
        harness().completeHeld(r, gone ? QobIoStatus{5, QobIoDetail::NotPowered} : QobIoStatus{0, 0});
    }
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }, 60));
    EXPECT_EQ(low()->state, kRaidMapDegraded);
    // The member's loss is the array's to report; the patrol claims no repair.
    const std::vector<uint32_t> events = patrolEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), kEventPatrolStarted);
    EXPECT_EQ(events.back(), kEventPatrolStopped);
    EXPECT_EQ(std::count(events.begin(), events.end(), kEventPatrolRecovered), 0);
    EXPECT_EQ(rowReadCount(), layout.members * 11) << "the pass did not go on";
    EXPECT_EQ(dev->volume->reqsInFlight, 0);
    EXPECT_FALSE(aborted());
}

// ---- the switches

struct RegistryCase {
    const char* what;
    std::optional<ULONG> value;
    featureSwitch platform;
    UCHAR expected;
};

class PatrolRegistryTest : public PatrolTest, public ::testing::WithParamInterface<RegistryCase> {};

// The registry value turns the patrol on only where the platform allows it;
// 0 turns it off; a value that does not count (absent, 0xFFFFFFFF) leaves it
// off. What the engine reads decides whether a patrol starts with the
// volume.
TEST_P(PatrolRegistryTest, TheRegistryValueAndThePlatformSwitchesDecideEnablement) {
    const RegistryCase& c = GetParam();
    harness().feature(kSwitchReadPatrol) = c.platform;
    if (c.value.has_value()) harness().setRegistry("ReadPatrol", *c.value);
    bringUpArray(kRaid1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(engine().initParms.readPatrol, c.expected);
    EXPECT_EQ(harness().feature(kSwitchReadPatrol).enabled, c.expected);
    EXPECT_TRUE(runUntil([&] { return patrolStopped(); }));
    const std::vector<uint32_t> events = patrolEvents();
    EXPECT_EQ(!events.empty() && events.front() == kEventPatrolStarted, c.expected != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PatrolRegistryTest,
    ::testing::Values(RegistryCase{"OneAllowed", 1, {1, 1, 0}, 1},
                      RegistryCase{"AnyNonZeroAllowed", 0x20, {1, 1, 0}, 1},
                      RegistryCase{"ZeroClearsThePlatformsOwn", 0, {1, 1, 1}, 0},
                      RegistryCase{"AllOnesDoesNotCount", 0xFFFFFFFFu, {1, 1, 0}, 0},
                      RegistryCase{"Absent", std::nullopt, {1, 1, 0}, 0},
                      RegistryCase{"OneNotAllowed", 1, {1, 0, 0}, 0}, RegistryCase{"OneNotPresent", 1, {0, 1, 0}, 0}),
    [](const ::testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.what); });

// The management attribute switches the patrol on (due volumes start) and
// off (a running pass stops once its row ends, and no six-hour restart is
// armed).
TEST_F(PatrolTest, TheManagementSwitchStartsAndStopsPatrols) {
    allowPatrol(0);
    bringUpArray(kRaid5);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Stopped);
    harness().hook = [](enginetest::HarnessDisk&, QobIoReq& r) {
        enginetest::DiskIoDecision d;
        if (rowRead(r)) d.action = enginetest::DiskIoAction::Hold;
        return d;
    };
    EXPECT_EQ(setU32(1, 53, 1), AttrStatus::Done);
    EXPECT_EQ(engine().initParms.readPatrol, 1);
    EXPECT_EQ(dev->patrolState, RaidDevPatrol::Running);
    EXPECT_EQ(harness().held().size(), layout.members);

    EXPECT_EQ(setU32(1, 53, 0), AttrStatus::Done);
    harness().hook = nullptr;
    for (QobIoReq* r : harness().held()) harness().completeHeld(r, QobIoStatus{0, 0});
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }, 5));
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped}));
    EXPECT_FALSE(engine().intervalTimer->contains(&dev->patrolStartEvent));
    const size_t before = harness().diskIos().size();
    harness().advanceSeconds(3);
    EXPECT_EQ(rowReadCount(before), 0u);

    EXPECT_EQ(setU32(1, 53, 1), AttrStatus::Done);
    ASSERT_TRUE(runUntil([&] { return patrolStopped(); }));
    EXPECT_EQ(patrolEvents(), (std::vector<uint32_t>{kEventPatrolStarted, kEventPatrolStopped, kEventPatrolStarted,
                                                     kEventPatrolStopped}));
    EXPECT_TRUE(engine().intervalTimer->contains(&dev->patrolStartEvent)) << "the finished pass is due again later";
}

}  // namespace
