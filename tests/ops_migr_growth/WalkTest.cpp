// Migrations that move the data to a new layout, through the configuration
// requests: an array expansion onto an added member (type 8), a level change
// onto an added member and a strip change (types 9 and 10). The volume is
// copied chunk by chunk while host I/O runs, and a power cut at any disk
// write of the walk (chunk copies and record writes) resumes at the next
// start and ends with the volume equal to a flat model of what the host
// wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <tuple>

#include "engine_e2e/E2eFixture.h"
#include "os/kernel/Fiber.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/engine/Disk.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/levels/journal/DsMgr.h"
#include "raid/ops/CkptMgr.h"
#include "raid/ops/MigrRecord.h"
#include "raid/ops/MigrWalk.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace e2etest {
namespace {

constexpr ULONG kExpand = 8;
constexpr ULONG kPrepareMigration = 9;
constexpr ULONG kStartMigration = 10;
const std::vector<std::string> kMembers = {"WALK-A", "WALK-B"};
const std::vector<std::string> kAllDisks = {"WALK-A", "WALK-B", "ADD-0"};
// For the forms that lay the volume out over more disks.
const std::vector<std::string> kSixDisks = {"WALK-A", "WALK-B", "ADD-0", "ADD-1", "ADD-2", "ADD-3"};
// 8 MiB over two members, 64 KiB strips.
const VolumeSpec kVolume{"Walk", 8192, 128};
constexpr ULONG64 kOldSize = 16384;

// One form of migration, as management asks for it.
struct Form {
    const char* name;
    ULONG type;  // 8: expand the array; 10: prepared with 9 first
    ULONG level;
    ULONG stripKb;
    bool addDisk;
    LONG newLevel;
    LONG newMembers;
    ULONG newStripBlocks;
    ULONG64 newSize;
    int writes;  // about how many disk writes the walk makes (cut points spread over them)
    int records;  // about how many records it writes
    ULONG startMembers;  // of the RAID 0 volume the test starts with
    const Form* before;  // a migration made first (not cut)
    ULONG domains = 0;  // the request's (0: a mirror's two copies, else 1)
    // The disks added: ADD-addFirst .. (when addDisk)
    ULONG addFirst = 0;
    ULONG addCount = 1;
};

const Form kRaid0ToRaid5{"raid0 to raid5 over 3", kStartMigration, 5, 64, true, 5, 3, 128, kOldSize, 390, 130, 2, nullptr};
// Two spans of three (span strip 128, a top strip of a span's row, 256):
// the first span takes the old members, the rest are added.
const Form kRaid0ToRaid50{"raid0 to raid50 over 6", kStartMigration, 5, 64, true, 50, 2, 256, kOldSize, 270, 11, 2,
                          nullptr, 2, 0, 4};

const Form kOneDiskToMirror{"one disk to raid1", kStartMigration, 1, 64, true, 1, 2, 128, kOldSize, 150, 4, 1, nullptr};

const Form kForms[] = {
    {"raid0 2 to 3 members", kExpand, 0, 64, true, 0, 3, 128, kOldSize + kOldSize / 2, 190, 18, 2, nullptr},
    kRaid0ToRaid5,
    {"raid0 strip 64K to 16K", kStartMigration, 0, 16, false, 0, 2, 32, kOldSize, 340, 130, 2, nullptr},
    kOneDiskToMirror,
    {"raid1 to raid0", kStartMigration, 0, 64, false, 0, 2, 128, kOldSize, 200, 12, 1, &kOneDiskToMirror},
    // Each member must take the whole volume: the mirror is laid out behind
    // the volume and walked from the end down.
    {"raid0 to raid1 moved behind", kStartMigration, 1, 64, false, 1, 2, 128, kOldSize, 200, 15, 2, nullptr},
    kRaid0ToRaid50,
    {"raid5 to raid50 over 6", kStartMigration, 5, 64, true, 50, 2, 256, kOldSize, 270, 11, 2, &kRaid0ToRaid5, 2, 1,
     3},
    // Out of the spans onto the same six disks.
    {"raid50 to raid5 over 6", kStartMigration, 5, 32, false, 5, 6, 64, kOldSize, 540, 19, 2, &kRaid0ToRaid50, 1},
    {"raid50 to raid0 over 6", kStartMigration, 0, 64, false, 0, 6, 128, kOldSize, 200, 14, 2, &kRaid0ToRaid50, 1},
    // From spans to spans (as many of them): a strip change, a level change.
    {"raid50 strip 64K to 32K", kStartMigration, 5, 32, false, 50, 2, 128, kOldSize, 420, 4, 2, &kRaid0ToRaid50, 2},
    {"raid50 to raid30 over 6", kStartMigration, 3, 64, false, 30, 2, 256, kOldSize, 225, 4, 2, &kRaid0ToRaid50, 2},
};

class WalkTest : public E2eTest {
protected:
    // The RAID 0 volume of kOldSize sectors over the first `members` disks.
    void setUpVolume(ULONG members) {
        start(static_cast<ULONG>(disks.size()));
        const std::vector<std::string> serials(kMembers.begin(), kMembers.begin() + members);
        writeArray(serials, {VolumeSpec{kVolume.name, kOldSize / members, kVolume.stripBlocks}});
        ASSERT_FALSE(HasFatalFailure());
        bringUp(disks);
        ASSERT_NE(dev(), nullptr);
        ASSERT_EQ(dev()->capacity, kOldSize);
    }

    RaidDev* dev() { return engine().findRaidDev(kVolume.name.c_str()); }

    // The drives of the test (the form may need more than the default).
    std::vector<std::string> disks = kAllDisks;
    RaidCfgMgr& cfg() { return *engine().raidCfgMgr; }

    void postRequest(ULONG type, const Form& form) {
        harness().runOnWorker([&] {
            RaidCfgMgr& m = cfg();
            for (const std::string& serial : disks) {
                CfgDisk* d = m.findCfgDiskBySerial(serial.c_str());
                ASSERT_NE(d, nullptr);
                d->selected = 0;
            }
            for (ULONG a = 0; form.addDisk && type != kStartMigration && a < form.addCount; ++a) {
                const std::string serial = "ADD-" + std::to_string(form.addFirst + a);
                CfgDisk* d = m.findCfgDiskBySerial(serial.c_str());
                ASSERT_NE(d, nullptr) << serial;
                d->selected = 1;
            }
            CfgRaidDev* scratch = m.scratchRaidDev();
            ASSERT_NE(scratch, nullptr);
            std::memset(scratch->name, 0, sizeof(scratch->name));
            std::memcpy(scratch->name, kVolume.name.data(), kVolume.name.size());
            m.raidLevel = form.level;
            // A mirror's domains are its copies.
            m.domainCount = form.domains != 0 ? form.domains : form.level == 1 ? 2 : 1;
            m.stripKb = form.stripKb;
            m.sizeMb = static_cast<ULONG>(kOldSize / 2048);
            m.requestArrayIndex = 0;
            m.lastResult = ConfigResult::Ok;
            m.triggerResetConfig(type);
        });
    }

    // The form's volume, after the migration it starts from.
    void setUpForm(const Form& form) {
        for (const Form* f = &form; f != nullptr; f = f->before) {
            const size_t wanted = f->addFirst + f->addCount + kMembers.size();
            if (f->addDisk && wanted > disks.size()) {
                disks.assign(kSixDisks.begin(), kSixDisks.begin() + static_cast<long>(wanted));
            }
        }
        setUpVolume(form.startMembers);
        ASSERT_FALSE(HasFatalFailure());
        if (form.before != nullptr) {
            begin(*form.before);
            ASSERT_FALSE(HasFatalFailure());
            runToEnd();
            expectNewLayout(*form.before);
            ASSERT_FALSE(HasFatalFailure());
        }
    }

    // The form's request(s); what they start is left to run by the caller.
    void begin(const Form& form) {
        if (form.type == kStartMigration) {
            postRequest(kPrepareMigration, form);
            harness().settle(20'000'000);
            ASSERT_EQ(cfg().lastResult, ConfigResult::Ok) << "prepare";
        }
        postRequest(form.type, form);
    }

    void runToEnd() {
        harness().settle(20'000'000);
        for (int i = 0; i < 200 && dev() != nullptr && dev()->isMigrating(); ++i) {
            harness().settle(50'000'000);
        }
    }

    void expectNewLayout(const Form& form) {
        RaidVol* volume = dev()->volume;
        ASSERT_NE(volume, nullptr);
        EXPECT_FALSE(dev()->isMigrating());
        EXPECT_EQ(volume->lowMap->level, form.newLevel);
        EXPECT_EQ(volume->lowMap->memberCount, form.newMembers);
        EXPECT_EQ(static_cast<ULONG>(volume->lowMap->stripBlocks), form.newStripBlocks);
        EXPECT_EQ(dev()->size, form.newSize);
        // The spans' volumes are built in the device's memory after the
        // host path's own objects, which the host's requests keep writing.
        for (LONG i = 0; volume->lowMap->level >= 10 && i < volume->lowMap->memberCount; ++i) {
            const RaidVol* span = volume->lowMap->members[i].volume;
            ASSERT_NE(span, nullptr);
            EXPECT_EQ(span->owner, dev()) << "span " << i;
        }
        // A spanned volume writes through its spans' journals only.
        if (volume->lowMap->level >= 10) {
            EXPECT_EQ(volume->dsMgr, nullptr);
        }
    }

    // The host's next request after a size change is answered once with
    // the capacity-changed detail.
    void absorbCapacityNotice() {
        maptest::IoBatch probe;
        probe.push_back(std::make_unique<maptest::PlannedIo>());
        probe[0]->bytes = 512;
        probe[0]->buffer = maptest::flatBuffer(512, 0);
        runBatch(dev(), probe);
        if (probe[0]->request.status != 0) {
            EXPECT_EQ(probe[0]->request.detail, QobIoDetail::RaidDevBlocked);
        }
    }

    // A map with a disk of the layout the walk leaves (highMap while it runs).
    bool sharesOldDisk(const RaidMap* map) {
        const RaidMap* old = dev()->volume->highMap;
        auto holds = [](const RaidMap* layout, const Disk* disk) {
            for (LONG m = 0; layout != nullptr && m < layout->memberCount; ++m) {
                if (layout->members[m].disk == disk) {
                    return true;
                }
            }
            return false;
        };
        for (LONG i = 0; i < map->memberCount; ++i) {
            const Disk* disk = map->members[i].disk;
            bool found = old->level < 10 && holds(old, disk);
            for (LONG s = 0; old->level >= 10 && s < old->memberCount; ++s) {
                found = found || holds(old->spanMaps[s], disk);
            }
            if (found) {
                return true;
            }
        }
        return false;
    }

    void seededWrites(std::mt19937_64& random, maptest::ReferenceVolume& model, int count, const char* where) {
        maptest::runSeeded(random, model.bytes.size() / 512, count, model,
                           [&](maptest::IoBatch& batch) { runBatch(dev(), batch); }, where);
    }
};

class WalkFormTest : public WalkTest, public ::testing::WithParamInterface<Form> {
protected:
    void SetUp() override {
        WalkTest::SetUp();
        setUpForm(GetParam());
    }
};

// Host requests of every shape run while the walk moves the data; what they
// read is the model's, and afterwards (and after a restart) the whole old
// extent reads as the model.
TEST_P(WalkFormTest, MovesTheDataWithHostIoRunningAndKeepsItOverARestart) {
    const Form& form = GetParam();
    std::mt19937_64 random(0x3500 + form.type * 7 + form.level);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 80, "before");
    ASSERT_FALSE(HasFatalFailure());

    begin(form);
    ASSERT_FALSE(HasFatalFailure());
    // Batches go in while the walk runs: the first ones meet its start.
    int rounds = 0;
    while (dev()->isMigrating() || rounds < 2) {
        maptest::IoBatch batch = maptest::planBatch(random, kOldSize, 10, 300);
        runBatch(dev(), batch);
        for (auto& p : batch) {
            if (p->request.status != 0) {
                // A size change is announced once; the host sends it again.
                EXPECT_EQ(p->request.detail, QobIoDetail::RaidDevBlocked);
                maptest::IoBatch again;
                again.push_back(std::move(p));
                runBatch(dev(), again);
                p = std::move(again[0]);
            }
        }
        maptest::checkBatch(batch, model, "during");
        ASSERT_FALSE(HasFatalFailure());
        // A new span's journal lies behind its data: on a disk of the old
        // layout that is inside data still to move, and it writes nothing
        // there while the walk runs.
        const RaidMap* moving = dev()->isMigrating() ? dev()->volume->lowMap : nullptr;
        for (LONG i = 0; moving != nullptr && moving->level >= 10 && i < moving->memberCount; ++i) {
            const RaidVol* span = moving->members[i].volume;
            if (span != nullptr && span->dsMgr != nullptr && sharesOldDisk(span->lowMap)) {
                EXPECT_NE(span->dsMgr->inactive, 0) << "span " << i;
            }
        }
        if (++rounds > 400) {
            break;
        }
    }
    EXPECT_GT(rounds, 2) << "the walk ran alongside host I/O";
    EXPECT_EQ(cfg().lastResult, ConfigResult::Ok);
    expectNewLayout(form);
    if (dev()->capacityChanged != 0) {
        absorbCapacityNotice();
    }
    expectVolume(dev(), model);
    ASSERT_FALSE(HasFatalFailure());

    restart(disks);
    ASSERT_NE(dev(), nullptr);
    // A parity layout left dirty without a journal record has its parity
    // made anew first.
    runToEnd();
    expectNewLayout(form);
    EXPECT_EQ(dev()->capacity, form.newSize);
    absorbCapacityNotice();
    expectVolume(dev(), model);
    EXPECT_FALSE(aborted());
}

INSTANTIATE_TEST_SUITE_P(Forms, WalkFormTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// A member of the second span is lost while the walk runs: the span goes
// on degraded, the walk ends, and the volume keeps the host's data, also
// after a restart without that drive.
// A disk of the new layout lost while the walk writes it: a layout that
// keeps the data without it goes on degraded to the end (stopping would
// leave the chunks not yet moved served from where the new layout has
// nothing of them).
struct LostMember {
    const char* name;
    const Form* form;
    ULONG lost;  // index in the test's disk list
    const char* serial;
    LONG span;  // the span left degraded; -1 for a flat layout
};

const LostMember kLostMembers[] = {
    {"SecondSpansSecondMember", &kRaid0ToRaid50, 4, "ADD-2", 1},
    {"AddedParityMember", &kRaid0ToRaid5, 2, "ADD-0", -1},
    // Out of the spans: the disk is a member of both layouts.
    {"SpannedSourceAndFlatTarget", &kForms[8], 4, "ADD-2", -1},
};

class LostMemberTest : public WalkTest, public ::testing::WithParamInterface<LostMember> {};

INSTANTIATE_TEST_SUITE_P(Walk, LostMemberTest, ::testing::ValuesIn(kLostMembers),
                         [](const ::testing::TestParamInfo<LostMember>& info) { return std::string(info.param.name); });

TEST_P(LostMemberTest, AMemberLostDuringTheWalkLeavesTheLayoutDegradedAndTheDataWhole) {
    const LostMember& c = GetParam();
    const Form& form = *c.form;
    setUpForm(form);
    ASSERT_FALSE(HasFatalFailure());
    const ULONG lost = c.lost;
    ASSERT_EQ(disks.at(lost), c.serial);
    std::mt19937_64 random(0x3570);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 60, "before");
    ASSERT_FALSE(HasFatalFailure());

    // The drive goes once the walk has written its first chunks there.
    int writesThere = 0;
    harness().disk(lost).hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (request.command == QobIoCmd::Write && request.originTag != kMigrRecordOrigin) {
            ++writesThere;
        }
        if (writesThere > 4) {
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::NotPowered};
        }
        return decision;
    };
    begin(form);
    ASSERT_FALSE(HasFatalFailure());
    for (int round = 0; dev()->isMigrating() && round < 400; ++round) {
        maptest::IoBatch batch = maptest::planBatch(random, kOldSize, 10, 300);
        runBatch(dev(), batch);
        maptest::checkBatch(batch, model, "during");
        ASSERT_FALSE(HasFatalFailure());
    }
    runToEnd();
    EXPECT_GT(writesThere, 4) << "the drive went while the walk ran";
    expectNewLayout(form);
    ASSERT_FALSE(HasFatalFailure());
    auto degradedPart = [&]() -> LONG {
        const RaidMap* map = dev()->volume->lowMap;
        if (c.span < 0) {
            return map->state == kRaidMapDegraded ? -1 : -2;
        }
        LONG found = -2;
        for (LONG i = 0; i < map->memberCount; ++i) {
            const RaidVol* volume = map->members[i].volume;
            if (volume != nullptr && volume->lowMap->state == kRaidMapDegraded) {
                found = found == -2 ? i : -3;
            }
        }
        return found;
    };
    EXPECT_EQ(degradedPart(), c.span);
    expectVolume(dev(), model);
    ASSERT_FALSE(HasFatalFailure());

    restart(disks, static_cast<int>(lost));
    ASSERT_NE(dev(), nullptr);
    runToEnd();
    expectNewLayout(form);
    EXPECT_EQ(degradedPart(), c.span);
    absorbCapacityNotice();
    expectVolume(dev(), model);
    seededWrites(random, model, 30, "after");
    expectVolume(dev(), model);
    EXPECT_FALSE(aborted());
}

// A new parity layout whose row the walk's buffers cannot hold (three data
// strips of 128 KiB) is refused before anything moves: the walk would fail
// its first chunk and stop with the volume half in the new layout.
TEST_F(WalkTest, ANewLayoutWhoseRowTheWalkCannotHoldIsRefusedAndTheVolumeKeepsItsData) {
    const Form wide{"raid0 to raid5 over 4, 128K strips", kStartMigration, 5, 128, true, 5, 4, 256, kOldSize, 0, 0, 2,
                    nullptr, 0, 0, 2};
    setUpForm(wide);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(0x3580);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 60, "before");
    ASSERT_FALSE(HasFatalFailure());
    begin(wide);
    ASSERT_FALSE(HasFatalFailure());
    harness().settle(20'000'000);
    EXPECT_EQ(cfg().lastResult, ConfigResult::NotImplemented);
    EXPECT_FALSE(dev()->isMigrating());
    EXPECT_EQ(dev()->volume->lowMap->level, 0);
    EXPECT_EQ(dev()->volume->lowMap->memberCount, 2);
    expectVolume(dev(), model);
    ASSERT_FALSE(HasFatalFailure());
    restart(disks);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->volume->lowMap->level, 0);
    expectVolume(dev(), model);
    EXPECT_FALSE(aborted());
}

// Seeds per form: 0 .. HBX_MIGR_CUT_SEEDS - 1 (3 by default), and the seeds
// that once found a fault, always.
std::vector<int> cutSeeds() {
    const char* wanted = std::getenv("HBX_MIGR_CUT_SEEDS");
    const int n = wanted != nullptr ? std::atoi(wanted) : 0;
    std::vector<int> seeds;
    for (int s = 0; s < (n > 0 ? n : 3); ++s) {
        seeds.push_back(s);
    }
    // 71: the cut fell between the metadata writes that add a disk to the
    // array (the disk then had none and was missing at the next start).
    for (int kept : {71}) {
        if (std::find(seeds.begin(), seeds.end(), kept) == seeds.end()) {
            seeds.push_back(kept);
        }
    }
    return seeds;
}

// Where the power goes, counted in disk writes. `anyWrite`: at that write
// (counted from the test's start), whatever it is. `recordCopy`: at that
// record copy from the plan on (two per record, member 0's first); with
// `letThrough` >= 0 that copy reaches its drive and so do that many writes
// after it, then the power goes.
struct CutPlan {
    int anyWrite = -1;
    int recordCopy = -1;
    int letThrough = -1;
    // Only record copies of this phase count (-1: every record).
    int phase = -1;
};

class WalkCutTest : public WalkTest, public ::testing::WithParamInterface<std::tuple<Form, int>> {
protected:
    void SetUp() override {
        WalkTest::SetUp();
        setUpForm(std::get<0>(GetParam()));
    }

    int cutWrite = -1;

    // The phase of the record the walk is writing (the hook sees its write).
    int recordPhase() {
        RaidVol* volume = dev() != nullptr ? dev()->volume : nullptr;
        return volume != nullptr && volume->migrWalk != nullptr ? static_cast<int>(volume->migrWalk->record.phase) : -1;
    }

    // Host requests run while the walk moves the data (their writes flushed
    // from the drives' caches, as a host's flush would), then `plan` (given
    // the writes so far) says where the power goes: no
    // later write reaches a drive and the volatile caches are dropped or torn.
    // The next start resumes the walk from its record and the volume ends in
    // the new layout equal to the model of what the host wrote.
    void cutAndResume(std::mt19937_64& random, const std::function<CutPlan(int writes)>& plan) {
        const Form& form = std::get<0>(GetParam());
        maptest::ReferenceVolume model(kOldSize);
        seededWrites(random, model, 60, "before");
        ASSERT_FALSE(HasFatalFailure());

        int writes = 0;
        int copies = 0;
        int cutAt = -1;
        CutPlan cut;
        bool planned = false;
        int planCopies = 0;  // record copies the plan counts, from when it was made
        bool armed = false;
        int left = 0;
        harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command != QobIoCmd::Write) {
                return decision;
            }
            const int index = writes++;
            if (cutAt < 0 && armed && left-- <= 0) {
                cutAt = index;
            }
            if (cutAt < 0 && cut.anyWrite >= 0 && index >= cut.anyWrite) {
                cutAt = index;
            }
            if (request.originTag == kMigrRecordOrigin) {
                ++copies;
                if (planned && (cut.phase < 0 || recordPhase() == cut.phase)) {
                    if (cutAt < 0 && !armed && cut.recordCopy >= 0 && planCopies >= cut.recordCopy) {
                        if (cut.letThrough < 0) {
                            cutAt = index;
                        } else {
                            armed = true;
                            left = cut.letThrough;
                        }
                    }
                    ++planCopies;
                }
            }
            if (cutAt >= 0) {
                decision.action = enginetest::DiskIoAction::Hold;
            }
            return decision;
        };
        begin(form);
        ASSERT_FALSE(HasFatalFailure());
        const int rounds = static_cast<int>(random() % 4);
        for (int r = 0; r < rounds && dev()->isMigrating(); ++r) {
            maptest::IoBatch batch = maptest::planBatch(random, kOldSize, 8, 200);
            runBatch(dev(), batch);
            maptest::checkBatch(batch, model, "during");
            ASSERT_FALSE(HasFatalFailure());
            for (ULONG d = 0; d < harness().diskCount(); ++d) {
                harness().disk(d).store().flush();
            }
        }
        cut = plan(writes);
        planned = true;
        harness().settle(100'000'000);
        harness().hook = nullptr;
        harness().cutPower();
        const bool walkEnded = cutAt < 0;
        cutWrite = cutAt;
        std::ostringstream where;
        where << "cut at write " << cutAt << " of " << writes << " (record copies " << copies << ")";

        restart(disks);
        ASSERT_NE(dev(), nullptr) << where.str();
        runToEnd();
        EXPECT_FALSE(dev()->isMigrating()) << where.str();
        const bool moved = dev()->volume->lowMap->level == form.newLevel &&
                           dev()->volume->lowMap->memberCount == form.newMembers &&
                           static_cast<ULONG>(dev()->volume->lowMap->stripBlocks) == form.newStripBlocks;
        if (walkEnded) {
            EXPECT_TRUE(moved) << "every write reached its drive";
        }
        if (moved) {
            expectNewLayout(form);
            absorbCapacityNotice();
        }
        expectVolume(dev(), model);
        ASSERT_FALSE(HasFatalFailure()) << where.str();
        // And the host goes on writing in whichever layout it has.
        seededWrites(random, model, 30, "after");
        expectVolume(dev(), model);
        EXPECT_FALSE(aborted());
    }
};

// The power goes at a seeded disk write of the walk (a chunk's copy, a
// record, the metadata).
TEST_P(WalkCutTest, APowerCutAtAnyWriteResumesAndKeepsTheData) {
    const Form& form = std::get<0>(GetParam());
    const int seed = std::get<1>(GetParam());
    std::mt19937_64 random(0x3510 + 0x100 * seed + form.type * 7 + form.level);
    cutAndResume(random, [&](int writes) {
        CutPlan plan;
        plan.anyWrite = writes + static_cast<int>(random() % static_cast<unsigned>(form.writes));
        return plan;
    });
}

// The power goes at a seeded record write of the walk: neither copy lands,
// only member 0's lands, or both land and the power goes at the next write
// or a few writes later (in a chunk's copy from the temporary area, when the
// record said phase 1).
TEST_P(WalkCutTest, APowerCutAtARecordWriteResumesAndKeepsTheData) {
    const Form& form = std::get<0>(GetParam());
    const int seed = std::get<1>(GetParam());
    std::mt19937_64 random(0x3520 + 0x100 * seed + form.type * 7 + form.level);
    cutAndResume(random, [&](int) {
        CutPlan plan;
        const int record = static_cast<int>(random() % static_cast<unsigned>(form.records));
        switch (random() % 4) {
        case 0:
            plan.recordCopy = 2 * record;
            break;
        case 1:
            plan.recordCopy = 2 * record + 1;
            break;
        case 2:
            plan.recordCopy = 2 * record + 1;
            plan.letThrough = 0;
            break;
        default:
            plan.recordCopy = 2 * record + 1;
            plan.letThrough = 1 + static_cast<int>(random() % 8);
            break;
        }
        return plan;
    });
}

INSTANTIATE_TEST_SUITE_P(Seeded, WalkCutTest,
                         ::testing::Combine(::testing::ValuesIn(kForms), ::testing::ValuesIn(cutSeeds())));

// The forms whose chunks go through the temporary area.
class WalkPhaseCutTest : public WalkCutTest {};

// A chunk whose new place overlaps its old one is written to the temporary
// area, a record says so (phase 1), then it is copied to its place. The
// power goes around the second such record of the walk: before it lands on
// either member, with it on member 0 only, with it on both and nothing of
// the final copy, or with part of the final copy written. The restart takes
// the chunk from the old layout or from the temporary area, as the record
// says, and the volume keeps the data.
TEST_P(WalkPhaseCutTest, APowerCutAroundAChunkInTheTemporaryAreaResumesAndKeepsTheData) {
    struct Case {
        const char* what;
        int copy;  // of the phase-1 record's two
        int letThrough;
    };
    const Case cases[] = {
        {"record on neither member", 0, -1},
        {"record on member 0 only", 1, -1},
        {"record on both, final copy not begun", 1, 0},
        {"record on both, final copy begun", 1, 1},
        {"record on both, final copy half done", 1, 3},
    };
    const int which = std::get<1>(GetParam());
    ASSERT_LT(static_cast<size_t>(which), std::size(cases));
    const Case& c = cases[which];
    SCOPED_TRACE(c.what);
    std::mt19937_64 random(0x3560 + which);
    cutAndResume(random, [&](int) {
        CutPlan plan;
        plan.phase = MigrPhase::InTemporaryArea;
        plan.recordCopy = 2 + c.copy;
        plan.letThrough = c.letThrough;
        return plan;
    });
    EXPECT_GE(cutWrite, 0) << "the walk wrote a second phase-1 record";
}

const Form kTemporaryAreaForms[] = {kForms[1], kForms[2], kForms[8]};

INSTANTIATE_TEST_SUITE_P(TemporaryArea, WalkPhaseCutTest,
                         ::testing::Combine(::testing::ValuesIn(kTemporaryAreaForms), ::testing::Range(0, 5)));

// A striped source that cannot give a sector (a medium error that stays):
// the walk goes on, and at the sector's new place reads answer a medium
// error - never what the copy buffer held. Every other sector keeps its
// data, also over a restart.
// Volume sector 5000 cannot be read from the old layout: on a RAID 0 of two
// (64 KiB strips) it lies on the second member at row 19, 8 sectors into its
// strip; on a mirror it is member sector 5000 of both copies.
struct LostSector {
    const char* name;
    const Form* form;
    std::vector<ULONG> disksFailing;
    ULONG64 onMember;
};

const LostSector kLostSectors[] = {
    {"StripedSource", &kForms[0], {1}, 19 * 128 + 8},
    {"MirrorWithNoCopyLeft", &kForms[4], {0, 2}, 5000},
};

class LostSectorTest : public WalkTest, public ::testing::WithParamInterface<LostSector> {};

INSTANTIATE_TEST_SUITE_P(Walk, LostSectorTest, ::testing::ValuesIn(kLostSectors),
                         [](const ::testing::TestParamInfo<LostSector>& info) { return std::string(info.param.name); });

TEST_P(LostSectorTest, ASectorTheOldLayoutCannotGiveReadsAsAMediumErrorInTheNewOne) {
    const LostSector& c = GetParam();
    setUpForm(*c.form);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(0x3530);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 80, "before");
    ASSERT_FALSE(HasFatalFailure());
    constexpr ULONG64 kLost = 5000;
    const ULONG64 kLostOnMember = c.onMember;
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        const bool failing =
            std::find(c.disksFailing.begin(), c.disksFailing.end(), disk.index()) != c.disksFailing.end();
        if (failing && request.command == QobIoCmd::Read && request.lba <= kLostOnMember &&
            kLostOnMember < request.lba + request.byteCount / 512) {
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::MediumError};
        }
        return decision;
    };
    begin(*c.form);
    ASSERT_FALSE(HasFatalFailure());
    runToEnd();
    harness().hook = nullptr;
    expectNewLayout(*c.form);
    EXPECT_EQ(dev()->volume->lowMap->state, kRaidMapNormal);
    absorbCapacityNotice();

    auto readBack = [&](const char* when) {
        SCOPED_TRACE(when);
        maptest::IoBatch lost;
        lost.push_back(std::make_unique<maptest::PlannedIo>());
        lost[0]->lba = kLost;
        lost[0]->bytes = 512;
        lost[0]->buffer = maptest::flatBuffer(512, 0);
        runBatch(dev(), lost);
        EXPECT_NE(lost[0]->request.status, 0);
        EXPECT_TRUE(lost[0]->request.detail == QobIoDetail::MediumError ||
                    lost[0]->request.detail == QobIoDetail::KnownBadBlock)
            << lost[0]->request.detail;
        // Everything around it reads as the model.
        for (const auto& [lba, sectors] : {std::pair<ULONG64, ULONG64>{0, kLost}, {kLost + 1, kOldSize - kLost - 1}}) {
            for (ULONG64 at = lba; at < lba + sectors; at += 1024) {
                maptest::IoBatch batch;
                batch.push_back(std::make_unique<maptest::PlannedIo>());
                batch[0]->lba = at;
                batch[0]->bytes = static_cast<ULONG>(std::min<ULONG64>(1024, lba + sectors - at) * 512);
                batch[0]->buffer = maptest::flatBuffer(batch[0]->bytes, 0);
                runBatch(dev(), batch);
                maptest::checkBatch(batch, model, "around the lost sector");
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    };
    readBack("after the walk");
    restart(disks);
    ASSERT_NE(dev(), nullptr);
    absorbCapacityNotice();
    readBack("after a restart");
    // A host write gives the sector its data again.
    maptest::IoBatch rewrite;
    rewrite.push_back(std::make_unique<maptest::PlannedIo>());
    rewrite[0]->lba = kLost;
    rewrite[0]->bytes = 512;
    rewrite[0]->write = true;
    rewrite[0]->buffer = maptest::flatBuffer(512, 0x5A);
    runBatch(dev(), rewrite);
    maptest::checkBatch(rewrite, model, "rewrite");
    expectVolume(dev(), model);
    EXPECT_FALSE(aborted());
}

// More unreadable runs in one chunk than the walk can log stop it. The new
// layout holds nothing yet of the chunks still to move: the volume fails,
// and no read is answered from what lies at their new places.
TEST_F(WalkTest, AWalkThatStopsLeavesTheVolumeFailedNotServedFromTheHalfBuiltLayout) {
    setUpVolume(2);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(0x3531);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 80, "before");
    ASSERT_FALSE(HasFatalFailure());
    // Every other sector of the third row's first strip (member 0).
    constexpr ULONG64 kFirst = 2 * 128;
    constexpr ULONG64 kRuns = 12;
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (disk.index() != 0 || request.command != QobIoCmd::Read) {
            return decision;
        }
        for (ULONG64 k = 0; k < kRuns; ++k) {
            const ULONG64 sector = kFirst + 2 * k;
            if (request.lba <= sector && sector < request.lba + request.byteCount / 512) {
                decision.action = enginetest::DiskIoAction::Complete;
                decision.status = {kQobStatusError, QobIoDetail::MediumError};
            }
        }
        return decision;
    };
    begin(kForms[0]);
    ASSERT_FALSE(HasFatalFailure());
    runToEnd();
    harness().hook = nullptr;
    EXPECT_FALSE(dev()->isMigrating());
    EXPECT_EQ(dev()->volume->lowMap->state, kRaidMapFailed);
    EXPECT_EQ(dev()->capacity, kOldSize) << "the new size is never taken";
    // Nothing the host reads comes back as data.
    for (ULONG64 at = 0; at < kOldSize; at += 2048) {
        maptest::IoBatch batch;
        batch.push_back(std::make_unique<maptest::PlannedIo>());
        batch[0]->lba = at;
        batch[0]->bytes = 2048 * 512;
        batch[0]->buffer = maptest::flatBuffer(batch[0]->bytes, 0);
        runBatch(dev(), batch);
        EXPECT_NE(batch[0]->request.status, 0) << "read at " << at;
    }
    EXPECT_FALSE(aborted());
}

// The power goes in the middle of an expansion; before the next start the
// record copies on the first two members are spoilt in turn. A copy that
// fails its check (another array's family, or nothing readable as a
// record) or cannot be read at all is passed over for the other one; with
// neither usable the walk does not resume from a guessed chunk: the volume
// stays as it was, failed.
TEST_F(WalkTest, TheResumeTakesTheRecordCopyThatPassesItsCheck) {
    struct Case {
        const char* what;
        bool spoilFirst;
        bool spoilSecond;
        bool foreign;  // another family's record rather than zeros
        bool resumes;
        bool firstUnreadable = false;  // member 0 answers the record's read with a medium error
    };
    const Case cases[] = {
        {"first copy zeroed", true, false, false, true},
        {"first copy from another array", true, false, true, true},
        {"second copy zeroed", false, true, false, true},
        {"both copies zeroed", true, true, false, false},
        {"first copy unreadable", false, false, false, true, true},
        {"first copy unreadable, second zeroed", false, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        setUpVolume(2);
        ASSERT_FALSE(HasFatalFailure());
        std::mt19937_64 random(0x3540);
        maptest::ReferenceVolume model(kOldSize);
        seededWrites(random, model, 40, "before");
        ASSERT_FALSE(HasFatalFailure());
        int writes = 0;
        harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            if (request.command == QobIoCmd::Write && writes++ >= 60) {
                decision.action = enginetest::DiskIoAction::Hold;
            }
            return decision;
        };
        begin(kForms[0]);
        ASSERT_FALSE(HasFatalFailure());
        harness().settle(100'000'000);
        harness().hook = nullptr;
        harness().cutPower();
        for (ULONG d = 0; d < 2; ++d) {
            if ((d == 0 && !c.spoilFirst) || (d == 1 && !c.spoilSecond)) {
                continue;
            }
            hbxhw::media::BlockStore& store = harness().disk(d).store();
            const uint64_t last = store.geometry().capacity - 1;
            std::vector<uint8_t> sector(512, 0);
            if (c.foreign) {
                ASSERT_TRUE(store.read(last, 1, sector).ok());
                MigrRecordFields fields = decodeMigrRecord(sector.data(), false);
                fields.family ^= 0x5A5A5A5A;
                encodeMigrRecord(fields, sector.data());
            }
            ASSERT_TRUE(store.write(last, 1, sector, true).ok());
        }
        int unreadable = 0;
        restart(disks, -1, [&] {
            if (!c.firstUnreadable) {
                return;
            }
            harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
                enginetest::DiskIoDecision decision;
                if (disk.index() == 0 && request.command == QobIoCmd::Read &&
                    request.lba + 1 == disk.store().geometry().capacity) {
                    ++unreadable;
                    decision.action = enginetest::DiskIoAction::Complete;
                    decision.status = {kQobStatusError, QobIoDetail::MediumError};
                }
                return decision;
            };
        });
        ASSERT_NE(dev(), nullptr);
        runToEnd();
        harness().hook = nullptr;
        EXPECT_FALSE(dev()->isMigrating());
        if (c.firstUnreadable) {
            EXPECT_GT(unreadable, 0) << "the resume read member 0's copy";
        }
        if (c.resumes) {
            expectNewLayout(kForms[0]);
            absorbCapacityNotice();
            expectVolume(dev(), model);
        } else {
            EXPECT_EQ(dev()->volume->lowMap->state, kRaidMapFailed);
            EXPECT_EQ(dev()->capacity, kOldSize) << "the new size is never taken";
        }
        EXPECT_FALSE(aborted());
    }
}

// While the walk keeps its record in the last sector of the members, the
// array's slot record (another volume's replacement checkpoint) is not
// written there: it waits until the walk lets the sector go, then goes out.
TEST_F(WalkTest, TheSlotRecordWaitsWhileTheWalkHoldsTheLastSector) {
    start(static_cast<ULONG>(disks.size()));
    writeArray(kMembers, {VolumeSpec{"Walk", 8192, 128}, VolumeSpec{"Other", 8192, 128}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp(disks);
    ASSERT_NE(dev(), nullptr);
    RaidDev* other = engine().findRaidDev("Other");
    ASSERT_NE(other, nullptr);

    int slotWritesWhileWalking = 0;
    int slotWrites = 0;
    int recordWrites = 0;
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        if (request.command == QobIoCmd::Write && request.lba + 1 == disk.store().geometry().capacity) {
            if (request.originTag == kMigrRecordOrigin) {
                ++recordWrites;
            } else {
                ++slotWrites;
                slotWritesWhileWalking += dev()->isMigrating() ? 1 : 0;
            }
        }
        return enginetest::DiskIoDecision{};
    };
    const Form strip{"strip", kStartMigration, 0, 16, false, 0, 2, 32, kOldSize, 0, 0, 2, nullptr};
    begin(strip);
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 100 && recordWrites == 0; ++i) {
        harness().settle(100'000);
    }
    ASSERT_TRUE(dev()->isMigrating());
    ASSERT_GT(recordWrites, 0);

    CkptReq node{};
    bool written = false;
    bool writtenWhileWalking = false;
    struct Done {
        bool* written;
        bool* whileWalking;
        RaidDev* walking;
    } done{&written, &writtenWhileWalking, dev()};
    harness().runOnWorker([&] {
        ULONG slot = 0;
        ASSERT_TRUE(CkptMgr::claimCkptId(other, &slot));
        ASSERT_NE(other->ckptMgr, nullptr);
        other->ckptMgr->writeCkpt(&node, static_cast<LONG>(slot), 7,
                                  QobEvent{[](void* context, ULONG_PTR) {
                                               auto* d = static_cast<Done*>(context);
                                               *d->written = true;
                                               *d->whileWalking = d->walking->isMigrating();
                                           },
                                           &done, 0});
    });
    runToEnd();
    harness().settle(20'000'000);
    harness().hook = nullptr;
    EXPECT_FALSE(dev()->isMigrating());
    EXPECT_EQ(slotWritesWhileWalking, 0);
    EXPECT_TRUE(written) << "the slot record went out once the walk ended";
    EXPECT_FALSE(writtenWhileWalking);
    EXPECT_GT(slotWrites, 0);
    EXPECT_FALSE(aborted());
}

// An array of two volumes grows onto an added disk: the first volume's
// walk moves it, and its end starts the second volume's walk, which moves
// the second volume onto the new member behind the first. Both keep their
// data and grow by half. The power goes nowhere, in the second walk, or
// between the two walks, where the next start begins the second walk itself.
TEST_F(WalkTest, AnArrayExpansionMovesEachVolumeInTurn) {
    struct Case {
        const char* what;
        int cutAfter;  // writes of the second volume's migration before the cut; -1 none
    };
    const Case cases[] = {
        {"no cut", -1},
        {"cut as the first walk ends", 0},
        {"cut in the second walk", 40},
    };
    constexpr ULONG64 kEach = 8192;
    constexpr ULONG64 kTrailer = 264;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start(static_cast<ULONG>(disks.size()));
        // Each keeps the trailer an extent has behind its data.
        writeArray(kMembers, {VolumeSpec{"Walk", kEach / 2 + kTrailer, 128, kEach},
                              VolumeSpec{"Other", kEach / 2 + kTrailer, 128, kEach}});
        ASSERT_FALSE(HasFatalFailure());
        bringUp(disks);
        ASSERT_NE(dev(), nullptr);
        auto other = [&] { return engine().findRaidDev("Other"); };
        ASSERT_NE(other(), nullptr);
        std::mt19937_64 random(0x3570);
        maptest::ReferenceVolume first(kEach);
        maptest::ReferenceVolume second(kEach);
        maptest::runSeeded(random, kEach, 40, first, [&](maptest::IoBatch& b) { runBatch(dev(), b); }, "first");
        maptest::runSeeded(random, kEach, 40, second, [&](maptest::IoBatch& b) { runBatch(other(), b); }, "second");
        ASSERT_FALSE(HasFatalFailure());

        // Writes are counted once the first volume's walk has ended.
        int writes = 0;
        bool secondSeen = false;
        harness().hook = [&](enginetest::HarnessDisk&, QobIoReq& request) {
            enginetest::DiskIoDecision decision;
            const bool firstDone = dev()->volume->lowMap->memberCount == 3 && !dev()->isMigrating();
            secondSeen = secondSeen || other()->isMigrating();
            if (request.command == QobIoCmd::Write && firstDone && c.cutAfter >= 0 && writes++ >= c.cutAfter) {
                decision.action = enginetest::DiskIoAction::Hold;
            }
            return decision;
        };
        begin(kForms[0]);
        ASSERT_FALSE(HasFatalFailure());
        for (int i = 0; i < 200 && (dev()->isMigrating() || other()->isMigrating() || !secondSeen); ++i) {
            harness().settle(50'000'000);
            if (c.cutAfter >= 0 && writes > c.cutAfter) {
                break;
            }
        }
        harness().hook = nullptr;
        EXPECT_EQ(cfg().lastResult, ConfigResult::Ok);
        if (c.cutAfter >= 0) {
            ASSERT_GT(writes, c.cutAfter) << "the power went after the first walk";
            harness().cutPower();
            restart(disks);
            ASSERT_NE(dev(), nullptr);
            ASSERT_NE(other(), nullptr);
            for (int i = 0; i < 200 && (dev()->isMigrating() || other()->isMigrating() ||
                                        other()->volume->lowMap->memberCount != 3);
                 ++i) {
                harness().settle(50'000'000);
            }
        }
        for (RaidDev* volume : {dev(), other()}) {
            SCOPED_TRACE(volume->name);
            EXPECT_FALSE(volume->isMigrating());
            EXPECT_EQ(volume->volume->lowMap->memberCount, 3);
            EXPECT_EQ(volume->volume->lowMap->state, kRaidMapNormal);
            EXPECT_EQ(volume->size, kEach + kEach / 2);
        }
        // The second volume lies behind the first on every member.
        EXPECT_GE(other()->volume->lowMap->startLba,
                  dev()->volume->lowMap->startLba + dev()->volume->lowMap->blocksPerMember);
        for (RaidDev* volume : {dev(), other()}) {
            if (volume->capacityChanged != 0) {
                maptest::IoBatch probe;
                probe.push_back(std::make_unique<maptest::PlannedIo>());
                probe[0]->bytes = 512;
                probe[0]->buffer = maptest::flatBuffer(512, 0);
                runBatch(volume, probe);
            }
        }
        expectVolume(dev(), first);
        ASSERT_FALSE(HasFatalFailure());
        expectVolume(other(), second);
        ASSERT_FALSE(HasFatalFailure());
        // The second takes host writes in its new layout, also in the part it
        // gained (which holds nothing the host wrote until it is written).
        maptest::ReferenceVolume grown(kEach + kEach / 2);
        std::copy(second.bytes.begin(), second.bytes.end(), grown.bytes.begin());
        for (ULONG64 at = kEach; at < kEach + kEach / 2; at += 1024) {
            maptest::IoBatch fill;
            fill.push_back(std::make_unique<maptest::PlannedIo>());
            fill[0]->lba = at;
            fill[0]->bytes = 1024 * 512;
            fill[0]->write = true;
            fill[0]->buffer = maptest::flatBuffer(fill[0]->bytes, at);
            runBatch(other(), fill);
            maptest::checkBatch(fill, grown, "fill");
        }
        maptest::runSeeded(random, kEach + kEach / 2, 30, grown, [&](maptest::IoBatch& b) { runBatch(other(), b); },
                           "grown");
        expectVolume(other(), grown);
        EXPECT_FALSE(aborted());
    }
}

// Volumes read from disks with no room behind their data: the first
// volume's new layout (which keeps a trailer behind the data) would reach
// into the second volume, so the expansion is refused and both volumes stay
// as they were, with their data, serving the host.
TEST_F(WalkTest, AnExpansionThatWouldReachTheNextVolumeIsRefused) {
    constexpr ULONG64 kEach = 8192;
    start(static_cast<ULONG>(disks.size()));
    writeArray(kMembers, {VolumeSpec{"Walk", kEach / 2, 128}, VolumeSpec{"Other", kEach / 2, 128}});
    ASSERT_FALSE(HasFatalFailure());
    bringUp(disks);
    RaidDev* other = engine().findRaidDev("Other");
    ASSERT_NE(dev(), nullptr);
    ASSERT_NE(other, nullptr);
    std::mt19937_64 random(0x3580);
    maptest::ReferenceVolume first(kEach);
    maptest::ReferenceVolume second(kEach);
    maptest::runSeeded(random, kEach, 30, first, [&](maptest::IoBatch& b) { runBatch(dev(), b); }, "first");
    maptest::runSeeded(random, kEach, 30, second, [&](maptest::IoBatch& b) { runBatch(other, b); }, "second");
    ASSERT_FALSE(HasFatalFailure());

    begin(kForms[0]);
    ASSERT_FALSE(HasFatalFailure());
    runToEnd();
    EXPECT_EQ(cfg().lastResult, ConfigResult::NotEnoughSpace);
    for (RaidDev* volume : {dev(), other}) {
        SCOPED_TRACE(volume->name);
        EXPECT_FALSE(volume->isMigrating());
        EXPECT_EQ(volume->volume->lowMap->memberCount, 2);
        EXPECT_EQ(volume->size, kEach);
    }
    expectVolume(dev(), first);
    ASSERT_FALSE(HasFatalFailure());
    expectVolume(other, second);
    ASSERT_FALSE(HasFatalFailure());
    restart(disks);
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->volume->lowMap->memberCount, 2);
    expectVolume(dev(), first);
    ASSERT_FALSE(HasFatalFailure());
    expectVolume(engine().findRaidDev("Other"), second);
    EXPECT_FALSE(aborted());
}

// Abort migration (volume action 6) while the walk moves the volume is
// refused (24): halfway neither layout holds the whole volume. The walk goes
// on to its end and the volume keeps its data.
TEST_F(WalkTest, AnAbortIsRefusedWhileTheWalkMovesTheVolume) {
    const Form& form = kForms[0];
    setUpForm(form);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(0x3606);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 20, "before");
    begin(form);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m().runUntil([&] { return dev()->isMigrating() && dev()->volume->unitsDone >= 1; },
                             60 * 10'000'000LL));
    ASSERT_EQ(dev()->volume->migrType, MigrType::General);

    int notified = 0;
    harness().runOnWorker([&] {
        CfgRaidDev* volume = cfg().findCfgRaidDev(kVolume.name.c_str());
        ASSERT_NE(volume, nullptr);
        volume->pendingAction = 6;
        volume->actionParameter = 0;
        cfg().setCfgActionsDoneNotify([](void* c, ULONG_PTR) { ++*static_cast<int*>(c); }, &notified, 0);
        EXPECT_EQ(cfg().triggerVolumeActions(), 0u);
    });
    harness().settle();
    EXPECT_EQ(cfg().findCfgRaidDev(kVolume.name.c_str())->actionResult, ConfigResult::AbortMigrationFailed);
    EXPECT_EQ(notified, 1);

    runToEnd();
    expectNewLayout(form);
    ASSERT_FALSE(HasFatalFailure());
    absorbCapacityNotice();
    expectVolume(dev(), model);
    EXPECT_FALSE(aborted());
}

// Member disks that answer inside the call that starts them: each copy step
// of the walk (a chunk's piece, a row of a nested layout, a sector read
// again on its own) follows the one before in the same loop, never inside
// it, so the stack stays as deep as one step however many steps a chunk
// has. The data moves as over disks that answer later.
struct InlineWalk {
    const char* name;
    const Form* form;
    LONG failingDisk;  // -1: none
    ULONG64 lostOnMember;
};

const InlineWalk kInlineWalks[] = {
    {"StripChange", &kForms[2], -1, 0},
    {"Raid0ToRaid5", &kRaid0ToRaid5, -1, 0},
    {"Raid0ToRaid50", &kRaid0ToRaid50, -1, 0},
    {"Raid50ToRaid5", &kForms[8], -1, 0},
    // The striped source cannot give one sector: its step is read again a
    // sector at a time.
    {"SectorBySector", &kForms[0], 1, 19 * 128 + 8},
};

class InlineWalkTest : public WalkTest, public ::testing::WithParamInterface<InlineWalk> {};

INSTANTIATE_TEST_SUITE_P(Walk, InlineWalkTest, ::testing::ValuesIn(kInlineWalks),
                         [](const ::testing::TestParamInfo<InlineWalk>& info) { return std::string(info.param.name); });

TEST_P(InlineWalkTest, StepsOverDisksThatAnswerInlineRunInAFlatStack) {
    const InlineWalk& c = GetParam();
    const Form& form = *c.form;
    setUpForm(form);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937_64 random(0x5600 + form.level);
    maptest::ReferenceVolume model(kOldSize);
    seededWrites(random, model, 40, "before");
    ASSERT_FALSE(HasFatalFailure());

    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    size_t requests = 0;
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        // Data moves inline; flushes and cache syncs answer later, as the
        // record's durability waits for them.
        harness().inlineCompletions = request.command == QobIoCmd::Read || request.command == QobIoCmd::Write;
        const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        low = std::min(low, frame);
        high = std::max(high, frame);
        ++requests;
        enginetest::DiskIoDecision decision;
        if (static_cast<LONG>(disk.index()) == c.failingDisk && request.command == QobIoCmd::Read &&
            request.lba <= c.lostOnMember && c.lostOnMember < request.lba + request.byteCount / 512) {
            decision.action = enginetest::DiskIoAction::Complete;
            decision.status = {kQobStatusError, QobIoDetail::MediumError};
        }
        return decision;
    };
    begin(form);
    ASSERT_FALSE(HasFatalFailure());
    runToEnd();
    harness().hook = nullptr;
    harness().inlineCompletions = false;
    EXPECT_EQ(cfg().lastResult, ConfigResult::Ok);
    expectNewLayout(form);
    EXPECT_GT(requests, 100u);
    // One step's depth through the layers of a nested layout, with the
    // sanitizer's frames; a step per piece, row or sector adds far more.
    EXPECT_LT(high - low, 16u * 1024) << requests << " member requests";
    // The whole chain from the worker's loop down, not only the spread of
    // the member requests: a step's read that answers inline must not leave
    // the rest of the chunk running beneath its own frames.
    size_t deepest = 0;
    harness().runOnWorker([&] { deepest = hbxos::Fiber::running()->deepestUse(); });
    EXPECT_GT(deepest, 0u);
    EXPECT_LT(deepest, 16u * 1024) << "the engine's worker";
    if (dev()->capacityChanged != 0) {
        absorbCapacityNotice();
    }
    if (c.failingDisk < 0) {
        expectVolume(dev(), model);
    } else {
        // The sector the scan could not read is logged bad at its new place
        // (volume sector 5000 on the source's second member).
        maptest::IoBatch lost;
        lost.push_back(std::make_unique<maptest::PlannedIo>());
        lost[0]->lba = 5000;
        lost[0]->bytes = 512;
        lost[0]->buffer = maptest::flatBuffer(512, 0);
        runBatch(dev(), lost);
        EXPECT_NE(lost[0]->request.status, 0);
        EXPECT_EQ(lost[0]->request.detail, QobIoDetail::KnownBadBlock);
    }
    EXPECT_FALSE(aborted());
}
}  // namespace
}  // namespace e2etest
