// The volume port's scan meeting units that do not answer in time: a command
// given up on while the layer below still holds it.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "nt/scsi.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/InternalRequest.h"

namespace {

using namespace volporttest;
using volport::PhysicalUnit;

ULONG freeBlocks(const BlockPool& pool) {
    ULONG n = 0;
    for (void* block = pool.freeList; block != nullptr; block = *static_cast<void**>(block)) ++n;
    return n;
}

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

    PhysicalUnit* second = vp->findUnit(UnitAddressKey::make(0, 2, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->identifier, "SCR020");
    EXPECT_EQ(second->capacity, 2048u);
    EXPECT_NE(vp->findVolume(second->key), nullptr);
    // The late completion started nothing: the second unit got what a scan always sends it.
    EXPECT_EQ(sentTo(2), everyCommand);
    EXPECT_EQ(freeBlocks(vp->internalPool.requestPool), requestsFree);
    EXPECT_EQ(freeBlocks(vp->internalPool.sgPool), listsFree);
    removeAdapter(a);
}

}  // namespace
