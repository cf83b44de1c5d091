// An internal request the layer below stops answering, with resets it may stop
// answering too: the escalation goes from LUN reset to target reset to bus
// reset on requests of its own, never sends an SRB the layer still holds, and
// tells the request's owner exactly once. Whatever the layer answers late only
// returns its requests.
#include <gtest/gtest.h>

#include <vector>

#include "nt/scsi.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/InternalRequest.h"

namespace {

using namespace volporttest;

constexpr int64_t kSecond = 10'000'000;  // 100 ns units

ULONG freeBlocks(const BlockPool& pool) {
    ULONG n = 0;
    for (void* block = pool.freeList; block != nullptr; block = *static_cast<void**>(block)) ++n;
    return n;
}

struct Owner {
    unsigned told = 0;
    UCHAR status = 0;
    int64_t at = 0;
};

void ownerDone(volport::InternalRequest* request, void* context) {
    auto* owner = static_cast<Owner*>(context);
    ++owner->told;
    owner->status = request->ownSrb.SrbStatus;
    owner->at = hbxos::Machine::current()->now();
    request->pool->free(&request);
}

TEST_F(VolPortTest, AResetTheLowerLayerHoldsIsNeverSentAgainAndTheOwnerIsToldOnce) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    scripted::Script& s = scripted::script();
    // The answers to the resets in the order they reach the layer below; any later one fails.
    struct Case {
        const char* name;
        std::vector<UCHAR> resetAnswers;
        int64_t toldAfter;
        unsigned busResets;
    } cases[] = {
        {"the LUN reset held, the target reset failing", {scripted::kHold, SRB_STATUS_ERROR}, 60 * kSecond, 1},
        {"the LUN reset held, the target reset done", {scripted::kHold, SRB_STATUS_SUCCESS}, 60 * kSecond, 0},
        {"every reset held", {scripted::kHold, scripted::kHold}, 90 * kSecond, 1},
    };
    const ULONG requestsFree = freeBlocks(vp->internalPool.requestPool);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Never;
        s.calls.clear();
        s.busResets = 0;
        s.resentWhileHeld = 0;
        s.resetAnswers = c.resetAnswers;
        s.lunResetAnswer = SRB_STATUS_ERROR;
        s.targetResetAnswer = SRB_STATUS_ERROR;
        Owner owner;
        volport::InternalRequest* r = vp->internalPool.buildCommand(
            volport::CommandTestUnitReady, 0, ownerDone, &owner, vp->findUnit(UnitAddressKey::make(0, 1, 0)).get());
        ASSERT_NE(r, nullptr);
        const int64_t start = machine.now();
        ASSERT_TRUE(r->start());
        machine.runUntil([&] { return owner.told != 0; }, 200 * kSecond);
        EXPECT_EQ(s.resentWhileHeld, 0u);
        ASSERT_EQ(owner.told, 1u);
        EXPECT_EQ(owner.status, SRB_STATUS_TIMEOUT);
        EXPECT_GE(owner.at - start, c.toldAfter);
        EXPECT_LT(owner.at - start, c.toldAfter + 2 * kSecond);
        std::vector<UCHAR> resets;
        for (const auto& call : s.calls) {
            if (call.function != SRB_FUNCTION_EXECUTE_SCSI) resets.push_back(call.function);
        }
        EXPECT_EQ(resets, (std::vector<UCHAR>{SRB_FUNCTION_RESET_LOGICAL_UNIT, SRB_FUNCTION_RESET_DEVICE}));
        EXPECT_EQ(s.busResets, c.busResets);

        // The escalation is over: nothing more goes down while the layer still holds what it holds.
        const size_t calls = s.calls.size();
        machine.advance(100 * kSecond);
        EXPECT_EQ(s.calls.size(), calls);
        EXPECT_EQ(s.resentWhileHeld, 0u);

        // At last it answers all of it: nobody is told again and every request comes back.
        scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Ram;
        while (!s.held.empty()) scripted::completeHeld(s.lowerExtension, s.held.front(), SRB_STATUS_SUCCESS);
        machine.runUntilIdle(kSecond);
        EXPECT_EQ(owner.told, 1u);
        EXPECT_EQ(freeBlocks(vp->internalPool.requestPool), requestsFree);
    }
    removeAdapter(a);
}

// A request that carries one command after another (as the scan's does) is a new submission each
// time: the escalation for a command the layer answered after all leaves the next one alone, which
// is given up on only after its own time-out.
TEST_F(VolPortTest, AnEscalationThatOutlivesItsCommandLeavesTheNextCommandAlone) {
    addUnit(0, 1, 0);
    StorPortAdapter& a = startAdapter();
    VolPort* vp = port(a);
    scripted::Script& s = scripted::script();
    scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Never;
    s.calls.clear();
    s.resetAnswers = {scripted::kHold};  // the first command's LUN reset; the later resets succeed
    struct Reuse {
        Owner owner;
        unsigned commands = 0;
        int64_t secondSent = 0;
    } reuse;
    volport::InternalRequest* r = vp->internalPool.buildCommand(
        volport::CommandTestUnitReady, 0,
        [](volport::InternalRequest* request, void* context) {
            auto* state = static_cast<Reuse*>(context);
            if (++state->commands == 1) {
                state->secondSent = hbxos::Machine::current()->now();
                ASSERT_TRUE(request->start());
                return;
            }
            ownerDone(request, &state->owner);
        },
        &reuse, vp->findUnit(UnitAddressKey::make(0, 1, 0)).get());
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->start());
    machine.advance(40 * kSecond);  // timed out at 30 s; its LUN reset is held
    ASSERT_EQ(s.held.size(), 2u);
    SCSI_REQUEST_BLOCK* first = s.held.front();
    scripted::completeHeld(s.lowerExtension, first, SRB_STATUS_ABORTED);
    machine.runUntil([&] { return reuse.owner.told != 0; }, 200 * kSecond);
    ASSERT_EQ(reuse.owner.told, 1u);
    EXPECT_EQ(reuse.owner.status, SRB_STATUS_TIMEOUT);
    EXPECT_GE(reuse.owner.at - reuse.secondSent, 30 * kSecond);
    std::vector<UCHAR> resets;
    for (const auto& call : s.calls) {
        if (call.function != SRB_FUNCTION_EXECUTE_SCSI) resets.push_back(call.function);
    }
    // The first command's LUN reset, held, then its target reset; the second command's LUN reset.
    EXPECT_EQ(resets, (std::vector<UCHAR>{SRB_FUNCTION_RESET_LOGICAL_UNIT, SRB_FUNCTION_RESET_DEVICE,
                                          SRB_FUNCTION_RESET_LOGICAL_UNIT}));
    EXPECT_EQ(s.resentWhileHeld, 0u);
    scripted::unitAt(0, 1, 0)->mode = scripted::Mode::Ram;
    while (!s.held.empty()) scripted::completeHeld(s.lowerExtension, s.held.front(), SRB_STATUS_SUCCESS);
    machine.runUntilIdle(kSecond);
    EXPECT_EQ(reuse.owner.told, 1u);
    removeAdapter(a);
}

}  // namespace
