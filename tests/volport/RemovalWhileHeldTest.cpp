// The adapter removed (in order, or by surprise) while the layer below holds
// the volume port's own commands: a scan's probe sent on a bus change and a
// read of the port's own. Each is given up once, its owner told once, its
// buffer kept until the lower layer's late completion or its removal, and
// nothing of the adapter's pool is left behind.
#include <gtest/gtest.h>

#include <ostream>

#include "nt/scsi.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/InternalRequest.h"

namespace {

using namespace volporttest;
using volport::InternalRequest;
using volport::PhysicalUnit;

constexpr int64_t kSecond = 10'000'000;  // 100 ns units

struct Told {
    int count = 0;
    UCHAR status = 0;
};

void onTold(InternalRequest* request, void* context) {
    auto* told = static_cast<Told*>(context);
    told->count++;
    told->status = SRB_STATUS(request->ownSrb.SrbStatus);
    request->pool->free(&request);
}

struct RemovalCase {
    const char* name;
    bool surprise;
    bool lowerCompletesOnRemoval;  // the held commands come back late, during the lower layer's removal
    bool resetHeld;                // the read timed out and the lower layer holds its LUN reset too
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class RemovalWhileHeld : public VolPortTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalWhileHeld, GivesUpEveryHeldCommandOnceAndLeavesNothingBehind) {
    const RemovalCase& c = GetParam();
    addUnit(0, 1, 0);
    addUnit(0, 2, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    scripted::Script& s = scripted::script();
    s.completeHeldOnRemoval = c.lowerCompletesOnRemoval;
    scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Never;

    // A read of the port's own, with a buffer the lower layer may still fill.
    Told told;
    {
        Held<PhysicalUnit> unit = vp->findUnit(UnitAddressKey::make(0, 1, 0));
        ASSERT_TRUE(unit);
        InternalRequest* read = vp->internalPool.buildCommand(volport::CommandRead16, 4096, onTold, &told, unit.get());
        ASSERT_NE(read, nullptr);
        scripted::putBe(read->ownSrb.Cdb + 2, 0, 8);
        scripted::putBe(read->ownSrb.Cdb + 10, 8, 4);
        ASSERT_TRUE(read->start());
    }
    machine.runUntil([&] { return s.held.size() == 1; });
    ASSERT_EQ(s.held.size(), 1u);
    if (c.resetHeld) {
        s.resetAnswers = {scripted::kHold};
        machine.runUntil([&] { return s.held.size() == 2; }, 40 * kSecond);
        ASSERT_EQ(s.held.size(), 2u);
        EXPECT_EQ(s.held.back()->Function, SRB_FUNCTION_RESET_LOGICAL_UNIT);
    }
    const size_t heldBefore = s.held.size();

    // A bus change: the scan's probe of the unit is held too, and the port stays enumerating.
    VolPortNotification(BusChangeDetected, s.lowerExtension, ULONG{0});
    machine.runUntil([&] { return s.held.size() == heldBefore + 1; });
    ASSERT_EQ(s.held.size(), heldBefore + 1);
    EXPECT_FALSE(vp->isReady());
    EXPECT_EQ(told.count, 0);
    const ULONG destroyedBefore = vp->destroyCount;

    if (c.surprise) {
        EXPECT_TRUE(a.surpriseRemove());
    }
    void* ext = a.extension();
    // The extension is freed with the removal: its count is read just before.
    ULONG destroyed = 0;
    a.beforeExtensionFreed = [&destroyed](void* freed) { destroyed = static_cast<VolPort*>(freed)->destroyCount; };
    removeAdapter(a);
    EXPECT_EQ(destroyedBefore, 0u);
    EXPECT_EQ(destroyed, 1u);
    EXPECT_FALSE(isPlatformContextUser(ext));
    EXPECT_EQ(told.count, 1);
    // Failed either way: given up with the adapter, or by the end of its reset escalation.
    if (c.resetHeld) {
        EXPECT_TRUE(told.status == SRB_STATUS_NO_DEVICE || told.status == SRB_STATUS_TIMEOUT) << int(told.status);
    } else {
        EXPECT_EQ(told.status, SRB_STATUS_NO_DEVICE);
    }
    EXPECT_EQ(s.resentWhileHeld, 0u);
    if (c.lowerCompletesOnRemoval) {
        EXPECT_TRUE(s.held.empty());
    }

    // The time-outs of the given-up commands are gone with them: nothing fires into the old adapter.
    machine.runUntil([] { return false; }, 120 * kSecond);
    EXPECT_EQ(told.count, 1);
    EXPECT_TRUE(machine.checkLeaks().empty());
}

INSTANTIATE_TEST_SUITE_P(VolPort, RemovalWhileHeld,
                         ::testing::Values(RemovalCase{"Remove", false, false, false},
                                           RemovalCase{"RemoveLateCompletion", false, true, false},
                                           RemovalCase{"SurpriseRemove", true, false, false},
                                           RemovalCase{"SurpriseRemoveLateCompletion", true, true, false},
                                           RemovalCase{"RemoveWithResetHeld", false, false, true},
                                           RemovalCase{"SurpriseRemoveWithResetHeldLateCompletion", true, true, true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

}  // namespace
