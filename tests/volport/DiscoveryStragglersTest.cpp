// The volume port's scan meeting units that do not answer in time: a command
// given up on while the layer below still holds it, and targets that answer
// REPORT LUNS with BUSY, one after another or all at once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "nt/scsi.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/InternalRequest.h"
#include "volport/UnitDiscovery.h"

namespace {

using namespace volporttest;
using volport::PhysicalUnit;

constexpr int64_t kMs = 10'000;  // 100 ns units

ULONG freeBlocks(const BlockPool& pool) {
    ULONG n = 0;
    for (void* block = pool.freeList; block != nullptr; block = *static_cast<void**>(block)) ++n;
    return n;
}

ULONG targetKey(UCHAR p, UCHAR t) { return UnitAddressKey::make(p, t, 0).value(); }

void busChange() { VolPortNotification(BusChangeDetected, scripted::script().lowerExtension, ULONG{0}); }

// A unit whose INQUIRY the layer below holds is given up on after its time-out and the resets;
// the scan goes on. When the held INQUIRY's data finally lands, it lands in its own buffer, while
// the next unit's serial-number page is on its way up in another.
TEST_F(VolPortTest, ACommandGivenUpOnKeepsItsBufferAndListUntilItsLateCompletion) {
    addUnit(0, 1, 0);
    addUnit(0, 2, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    scripted::Script& s = scripted::script();
    const ULONG requestsFree = freeBlocks(vp->internalPool.requestPool);
    const ULONG listsFree = freeBlocks(vp->internalPool.sgPool);
    auto sentTo = [&](UCHAR target) {
        std::vector<std::pair<UCHAR, UCHAR>> sent;
        for (const auto& call : s.calls) {
            if (call.target == target) sent.push_back({call.function, call.cdb0});
        }
        return sent;
    };
    s.calls.clear();
    busChange();
    settle(a);
    const auto everyCommand = sentTo(2);

    scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Never;
    scripted::Call late{};
    s.onAnswered = [&](SCSI_REQUEST_BLOCK* srb) {
        const bool serialPage = srb->Cdb[0] == SCSIOP_INQUIRY && (srb->Cdb[1] & 1) != 0 && srb->Cdb[2] == 0x80;
        if (late.srb != nullptr || srb->TargetId != 2 || !serialPage || s.held.empty()) return;
        SCSI_REQUEST_BLOCK* held = s.held.front();
        late = {held->Function, held->Cdb[0], held->PathId, held->TargetId, held->Lun, held};
        scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Ram;
        scripted::completeHeld(s.lowerExtension, held, SRB_STATUS_SUCCESS);
    };
    s.calls.clear();
    busChange();
    settle(a);
    s.onAnswered = nullptr;
    ASSERT_NE(late.srb, nullptr);
    EXPECT_EQ(late.cdb0, SCSIOP_INQUIRY);
    EXPECT_EQ(late.target, 1);
    EXPECT_EQ(s.sharedWithHeld, 0u);
    EXPECT_EQ(s.resentWhileHeld, 0u);

    {
        // Let go before the adapter goes: a unit held past it would be released into a pool that ended.
        Held<PhysicalUnit> second = vp->findUnit(UnitAddressKey::make(0, 2, 0));
        ASSERT_TRUE(second);
        EXPECT_STREQ(second->identifier, "SCR020");
        EXPECT_EQ(second->capacity, 2048u);
        EXPECT_NE(vp->findVolume(second->key), nullptr);
    }
    // The late completion started nothing: the second unit got what a scan always sends it.
    EXPECT_EQ(sentTo(2), everyCommand);
    EXPECT_EQ(freeBlocks(vp->internalPool.requestPool), requestsFree);
    EXPECT_EQ(freeBlocks(vp->internalPool.sgPool), listsFree);
    removeAdapter(a);
}

// Each target has its own budget of BUSY answers: one that stays BUSY costs the others nothing,
// and when every target is BUSY the scan still waits about one budget in all.
TEST_F(VolPortTest, EachTargetWaitsOutItsOwnBusyAnswers) {
    constexpr int kBudget = static_cast<int>(volport::kReportLunsBusyRetries);
    for (UCHAR t = 1; t <= 3; ++t) addUnit(0, t, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    scripted::Script& s = scripted::script();
    std::map<ULONG, int> everyTarget;
    for (UCHAR p = 0; p < s.buses; ++p) {
        for (UCHAR t = 0; t < s.targets; ++t) everyTarget[targetKey(p, t)] = -1;
    }
    struct Case {
        const char* name;
        std::map<ULONG, int> busy;  // BUSY answers per target, -1 for ever
        std::set<UCHAR> found;      // targets of path 0 whose unit is there afterwards
    } cases[] = {
        {"busy a few times after one busy for ever", {{targetKey(0, 1), -1}, {targetKey(0, 2), 3}}, {2, 3}},
        {"busy its whole budget after one busy for ever", {{targetKey(0, 1), -1}, {targetKey(0, 2), kBudget}}, {2, 3}},
        {"busy beyond its budget after one busy for ever",
         {{targetKey(0, 1), -1}, {targetKey(0, 2), kBudget + 1}},
         {3}},
        {"every target busy for ever", everyTarget, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.reportLunsBusy.clear();
        busChange();
        settle(a);
        ASSERT_EQ(vp->unitMap.count, 3u);

        s.reportLunsBusy = c.busy;
        s.reportLunsAt.clear();
        const int64_t start = machine.now();
        busChange();
        machine.runUntil([&] { return vp->isReady(); }, 20'000 * kMs);
        ASSERT_TRUE(vp->isReady());
        EXPECT_LT(machine.now() - start, 1'500 * kMs);
        std::set<UCHAR> found;
        for (UCHAR t = 1; t <= 3; ++t) {
            if (vp->findUnit(UnitAddressKey::make(0, t, 0)) != nullptr) found.insert(t);
        }
        EXPECT_EQ(found, c.found);
        for (UCHAR t : c.found) EXPECT_NE(vp->findVolume(UnitAddressKey::make(0, t, 0)), nullptr) << int(t);
        std::map<ULONG, int> asked;
        for (const auto& [key, when] : s.reportLunsAt) ++asked[key];
        for (const auto& [key, busy] : c.busy) {
            const int expected = busy < 0 || busy > kBudget ? 1 + kBudget : busy + 1;
            EXPECT_EQ(asked[key], expected) << "target key 0x" << std::hex << key;
        }
        settle(a);
    }
    removeAdapter(a);
}

// More targets than the scan can set aside: one beyond is waited for in place, still on a budget
// of its own.
TEST_F(VolPortTest, ATargetBeyondTheSetAsideRecordWaitsInPlaceOnItsOwnBudget) {
    constexpr int kBudget = static_cast<int>(volport::kReportLunsBusyRetries);
    scripted::Script& s = scripted::script();
    s.buses = 9;
    s.targets = 230;
    s.luns = 1;
    ASSERT_GT(ULONG{s.buses} * s.targets, volport::kSetAsideTargets);
    addUnit(8, 228, 0);
    addUnit(8, 229, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    ASSERT_EQ(vp->unitMap.count, 2u);
    s.reportLunsBusy = {{targetKey(8, 228), -1}, {targetKey(8, 229), 3}};
    s.reportLunsAt.clear();
    busChange();
    machine.runUntil([&] { return vp->isReady(); }, 20'000 * kMs);
    ASSERT_TRUE(vp->isReady());
    EXPECT_EQ(vp->findUnit(UnitAddressKey::make(8, 228, 0)), nullptr);
    EXPECT_NE(vp->findVolume(UnitAddressKey::make(8, 229, 0)), nullptr);
    std::map<ULONG, int> asked;
    for (const auto& [key, when] : s.reportLunsAt) ++asked[key];
    EXPECT_EQ(asked[targetKey(8, 228)], 1 + kBudget);
    EXPECT_EQ(asked[targetKey(8, 229)], 4);
    settle(a);
    removeAdapter(a);
}

}  // namespace
