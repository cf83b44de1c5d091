// A volume's target taken out of the map while one of its requests is still
// at the members: the request keeps the target until it completes, and then
// the target's memory goes back, so volumes deleted and made again over a
// long uptime leave nothing behind.
#include <algorithm>

#include "os/kernel/MachineImpl.h"
#include "platform/Pool.h"
#include "tests/raidport_host/HostFixture.h"

namespace {

using namespace hosttest;

class RetiredTargetTest : public HostTest {
protected:
    size_t liveTargets() {
        const uint32_t tag = makePoolTag("trgt");
        const auto& live = machine.impl().live;
        return static_cast<size_t>(std::count_if(live.begin(), live.end(), [&](const auto& entry) {
            return entry.second.kind == hbxos::Allocation::Kind::Pool && entry.second.tag == tag;
        }));
    }
};

TEST_F(RetiredTargetTest, ATargetDeletedUnderAWriteGoesWhenTheWriteCompletes) {
    StorPortAdapter& a = boot({{"Stripe", 0, 4096}});
    const raidport::RaidportTarget* t = target("Stripe");
    ASSERT_NE(t, nullptr);
    const UnitAddressKey at = t->key;
    const size_t before = liveTargets();

    Members::park = true;
    Srb s(machine, 4096);
    s.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    s.srb->PathId = at.path;
    s.srb->TargetId = at.target;
    s.srb->Lun = at.lun;
    s.srb->TimeOutValue = 30;
    s.srb->SrbFlags = SRB_FLAGS_DATA_OUT;
    s.srb->CdbLength = 10;
    const std::vector<UCHAR> cdb = cdb10(SCSIOP_WRITE, 0, 8);
    std::copy(cdb.begin(), cdb.end(), s.srb->Cdb);
    std::memset(s.buffer, 0x77, 4096);
    bool done = false;
    a.submit(s.srb, [&](SCSI_REQUEST_BLOCK*) { done = true; });
    ASSERT_TRUE(machine.runUntil([] { return !Members::parked.empty(); }, 10'000'000));

    // The volume's target goes while its write is at the members.
    ASSERT_TRUE(raid()->deleteTarget(at));
    EXPECT_EQ(raid()->findTarget(at.path, at.target, at.lun)->type(), raidport::RaidportTargetType_EmptyTarget);
    EXPECT_EQ(liveTargets(), before + 1) << "the placeholder, and the old target the write still holds";

    Members::releaseParked();
    ASSERT_TRUE(machine.runUntil([&] { return done; }, 10'000'000));
    EXPECT_EQ(s.srb->SrbStatus, SRB_STATUS_SUCCESS);
    const auto first = place(0, 0);
    EXPECT_EQ(memberBlock(first.first, first.second)[0], 0x77);
    settle(a);
    EXPECT_EQ(liveTargets(), before) << "only the placeholder is left at the volume's address";
}

}  // namespace
