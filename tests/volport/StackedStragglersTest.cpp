// The volume port's internal requests over the real RAID port layer and
// transport, with a scripted child in the bus driver's place that stops
// answering a unit: a command and the resets sent for it are held below, the
// owner is told once, and nothing the child holds is sent to it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/media/BlockStore.h"
#include "raidport/Raidport.h"
#include "tests/volport/VolPortFixture.h"
#include "transport_scan/ScanChild.h"
#include "volport/InternalRequest.h"
#include "tests/common/KernelStackCall.h"

namespace {

using namespace volporttest;

constexpr int64_t kSecond = 10'000'000;  // 100 ns units

class StackedStragglersTest : public VolPortTest {
protected:
    StackedStragglersTest() {
        scantest::resetScript();
        scantest::script().stacked = true;
        scantest::script().findAdapterResult = SP_RETURN_FOUND;
    }
    ~StackedStragglersTest() override {
        raidport::setLowerPortDriverEntry(nullptr);
        scantest::resetScript();
    }

    static NTSTATUS childEntry(void*, UNICODE_STRING*, StagedLowerLayer* staged) {
        staged->tmpl = scantest::childTemplate();
        staged->osBuildNumber = 22631;
        return STATUS_SUCCESS;
    }

    StorPortAdapter& start() {
        raidport::setLowerPortDriverEntry(&StackedStragglersTest::childEntry);
        volport::setLowerDriverEntry(raidport::raidportDriverEntry);
        EXPECT_EQ(kernelstack::driverEntry(&contexttest::fakeDriverObject, nullptr), STATUS_SUCCESS);
        hbxos::AdapterResources r;
        r.deviceId = contexttest::kRemapDevice;
        r.bus = contexttest::kBus;
        r.slot = contexttest::kSlot;
        StorPortAdapter& a = StorPort::current().addDevice(r);
        EXPECT_TRUE(a.start());
        settle(a);
        return a;
    }

    void addDisk(UCHAR p, UCHAR t, UCHAR l, const std::string& serial) {
        stores_.push_back(hbxhw::media::BlockStore::inRam(hbxhw::media::Geometry{512, 1u << 12}));
        scantest::ChildUnit& u = scantest::addUnit(p, t, l, serial);
        u.store = stores_.back().get();
        u.blocks = 1u << 12;
    }

    std::vector<std::unique_ptr<hbxhw::media::BlockStore>> stores_;
};

struct Owner {
    unsigned told = 0;
    UCHAR status = 0;
};

TEST_F(StackedStragglersTest, ACommandAndItsResetsHeldBelowAreNeverSentAgainAndTheOwnerIsToldOnce) {
    addDisk(0, 1, 0, "HELD");
    StorPortAdapter& a = start();
    VolPort* vp = port(a);
    ASSERT_NE(vp->findUnit(UnitAddressKey::make(0, 1, 0)), nullptr);

    // From now on the child keeps every request to the unit, its resets among them.
    unsigned resent = 0;
    std::vector<UCHAR> heldFunctions;
    scantest::script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->TargetId != 1) return std::nullopt;
        const auto& never = scantest::script().never;
        if (std::find(never.begin(), never.end(), srb) != never.end()) ++resent;
        heldFunctions.push_back(srb->Function);
        return SRB_STATUS_PENDING;
    };
    Owner owner;
    volport::InternalRequest* r = vp->internalPool.buildCommand(
        volport::CommandTestUnitReady, 0,
        [](volport::InternalRequest* request, void* context) {
            auto* o = static_cast<Owner*>(context);
            ++o->told;
            o->status = request->ownSrb.SrbStatus;
            request->pool->free(&request);
        },
        &owner, vp->findUnit(UnitAddressKey::make(0, 1, 0)).get());
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->start());
    machine.runUntil([&] { return owner.told != 0; }, 300 * kSecond);
    EXPECT_EQ(owner.told, 1u);
    EXPECT_EQ(owner.status, SRB_STATUS_TIMEOUT);
    machine.advance(200 * kSecond);
    EXPECT_EQ(resent, 0u);
    // The command, its LUN reset and then, on a request of its own, the target reset.
    const auto lunReset = std::find(heldFunctions.begin(), heldFunctions.end(), SRB_FUNCTION_RESET_LOGICAL_UNIT);
    EXPECT_NE(lunReset, heldFunctions.end());
    EXPECT_NE(std::find(lunReset, heldFunctions.end(), SRB_FUNCTION_RESET_DEVICE), heldFunctions.end());

    // The child answers at last: nobody is told again.
    scantest::script().hook = nullptr;
    while (!scantest::script().never.empty()) {
        scantest::completeHeld(scantest::script().never.front(), SRB_STATUS_SUCCESS);
    }
    machine.runUntilIdle(kSecond);
    EXPECT_EQ(owner.told, 1u);
    removeAdapter(a);
}

}  // namespace
