// Several units of a walk in flight at once: they end in any order, but the
// walk counts a unit done (and with it what the metadata stores) only once
// every unit before it is. A power cut while a later unit has ended and an
// earlier one has not resumes at or before the earlier one, and the rebuilt
// member holds what the reference model says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ops_migration/MigrationFixture.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/MpbMgr.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

using migrtest::VolumeShape;

constexpr const char* kSpare = "PIPELINE-SPARE-0";
constexpr int64_t kMinute = 60 * 10'000'000LL;

struct CutCase {
    const char* what;
    UCHAR level;
    UCHAR members;
    int lost;
    int pulledAfter;   // pulled once the rebuild ended: the new disk serves
    ULONG64 cutAfter;  // units done before a unit's writes are held
};

class PipelineCutTest : public migrtest::MigrationTest, public ::testing::WithParamInterface<CutCase> {
protected:
    maptest::ReferenceVolume modelOfVolume() {
        maptest::ReferenceVolume model(volume()->size);
        model.bytes = readVolume();
        return model;
    }

    void expectModel(const maptest::ReferenceVolume& model, const char* where) {
        const std::vector<uint8_t> now = readVolume();
        ASSERT_EQ(now.size(), model.bytes.size());
        for (size_t s = 0; s < now.size() / 512; ++s) {
            if (memcmp(&now[s * 512], &model.bytes[s * 512], 512) != 0) {
                FAIL() << where << ": volume sector " << s << " differs from the model";
            }
        }
    }

    // Units in flight, and whether one of them ended ahead of an earlier one.
    std::pair<ULONG, bool> inFlight() {
        bool endedAhead = false;
        for (ULONG i = 0; i < vol()->unitSlots; ++i) {
            endedAhead = endedAhead || vol()->units[i].state == 2;
        }
        return {vol()->unitsOut, endedAhead};
    }
};

TEST_P(PipelineCutTest, APowerCutWithUnitsInFlightResumesAtOrBeforeTheFirstUnfinishedUnit) {
    const CutCase& c = GetParam();
    VolumeShape shape;
    shape.level = c.level;
    shape.members = c.members;
    start(shape.members + 1);
    fillMembers(shape.members, 23 + c.members);
    writeVolumeImage(shape);
    bringUp(serials(shape.members));
    ASSERT_NE(volume(), nullptr);
    Disk* spare = arrive(shape.members, kSpare);
    ASSERT_NE(spare, nullptr);
    ASSERT_EQ(initParity(), 0);
    ASSERT_TRUE(waitMigrationEnd());
    maptest::ReferenceVolume model = modelOfVolume();

    Disk* lost = diskOf(serials(shape.members)[c.lost]);
    harness().disk(c.lost).powered = false;
    hostTrafficWhileMigrating(model, 29, 2);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(vol()->lowMap->state, kRaidMapDegraded);

    ASSERT_EQ(onWorker([&] { return engine().rebuild(migrtest::kVolume, lost, spare, 0); }), 0);
    ASSERT_TRUE(m().runUntil([&] { return vol()->unitsDone >= c.cutAfter; }, kMinute));
    ASSERT_GT(vol()->unitSlots, 1u) << "the rebuild runs with helper units";

    // The writes to the new disk of the next unit to start are held: once
    // it is the first unfinished unit, the units after it go on and end, it
    // does not.
    ULONG64 head = 0;
    ULONG64 memberUnit = 0;
    onWorker([&] {
        head = vol()->currentUnit + vol()->unitsOut;
        memberUnit = vol()->memberUnitSectors;
        return 0;
    });
    ASSERT_GT(memberUnit, 0u);
    const ULONG spareIndex = shape.members;
    harness().hook = [&](enginetest::HarnessDisk& disk, QobIoReq& request) {
        enginetest::DiskIoDecision decision;
        if (disk.index() == spareIndex && request.command == QobIoCmd::Write && request.lba >= head * memberUnit &&
            request.lba < (head + 1) * memberUnit) {
            decision.action = enginetest::DiskIoAction::Hold;
        }
        return decision;
    };
    ASSERT_TRUE(m().runUntil([&] { return vol()->currentUnit == head && inFlight().second; }, kMinute))
        << "no later unit ended first";
    EXPECT_GE(inFlight().first, 2u);
    EXPECT_EQ(vol()->currentUnit, head) << "a unit ended ahead of the head is not counted done";
    EXPECT_EQ(vol()->windowLow, head * vol()->unitSectors) << "host requests into it still wait";

    // The metadata is stored now, with the later unit ended: it names the
    // head unit, not past it.
    onWorker([&] {
        volume()->storeArrayMetadataAfter(QobEvent{}, kMpbStoreCleanDirty);
        return 0;
    });
    m().advance(500'000);
    EXPECT_EQ(vol()->currentUnit, head);

    // Power is cut: whatever is still out never reaches the media, the
    // drives' volatile caches are dropped, and the engine starts again
    // without the lost member.
    harness().cutPower();
    std::vector<std::string> all = serials(shape.members);
    all.push_back(kSpare);
    restart(all, c.lost);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(volume(), nullptr);
    ASSERT_TRUE(waitMigrationEnd());
    EXPECT_EQ(vol()->lowMap->state, kRaidMapNormal);
    EXPECT_EQ(vol()->lowMap->members[c.lost].disk, diskOf(kSpare));

    ULONG64 firstRebuilt = ~0ull;
    for (const auto& io : harness().diskIos()) {
        if (io.disk == spareIndex && io.command == QobIoCmd::Write && io.lba < migrtest::kPerMember) {
            firstRebuilt = std::min<ULONG64>(firstRebuilt, io.lba);
        }
    }
    ASSERT_NE(firstRebuilt, ~0ull) << "the rebuild went on after the restart";
    EXPECT_LE(firstRebuilt, head * memberUnit) << "resumed past the unit that had not ended";
    expectModel(model, "after the resumed rebuild");
    ASSERT_TRUE(m().runUntil([&] { return vol()->dirtyStatus == RaidVolDirty::Clean; }, kMinute));
    harness().disk(c.pulledAfter).powered = false;
    expectModel(model, "from the new disk");
}

INSTANTIATE_TEST_SUITE_P(Levels, PipelineCutTest,
                         ::testing::Values(CutCase{"Raid5Of3", 5, 3, 1, 0, 3}, CutCase{"Raid5Of4", 5, 4, 2, 3, 5},
                                           CutCase{"Raid1", 1, 2, 1, 0, 2}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.what); });

}  // namespace
