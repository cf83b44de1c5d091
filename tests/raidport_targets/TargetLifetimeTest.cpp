// The RAID port layer's targets over the stacked layers and the real
// transport: a target taken out of the map goes once nothing uses it, so
// hot-plugging a disk again and again leaves no trail of dead targets; and
// the shorter request time limit an enumeration sets is the one the
// transport's watchdog applies to the devices it is discovering.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "os/kernel/MachineImpl.h"
#include "platform/Pool.h"
#include "raidport/Raidport.h"
#include "tests/stack/ScriptedStackFixture.h"
#include "transport/Transport.h"

namespace {

using hbxos::StorPortAdapter;

constexpr int64_t kSecond = 10'000'000;

class TargetLifetimeTest : public stacktest::ScriptedStackFixture {
protected:
    StorPortAdapter& start() {
        StorPortAdapter& a = addAdapter();
        settleAll(a);
        return a;
    }

    void settleAll(StorPortAdapter& a) {
        machine.runUntil([&] { return raid()->scanState == raidport::ScanIdle && !raid()->targetSetChangeOpen(); },
                         120 * kSecond);
        settle(a);
    }

    // The bus driver's report of a change, and the scans it sets going.
    void busChange(StorPortAdapter& a) {
        RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
        settleAll(a);
    }

    // The driver's live pool allocations of a tag.
    size_t liveWithTag(const char (&tag)[5]) {
        const uint32_t wanted = makePoolTag(tag);
        const auto& live = machine.impl().live;
        return static_cast<size_t>(std::count_if(live.begin(), live.end(), [&](const auto& entry) {
            return entry.second.kind == hbxos::Allocation::Kind::Pool && entry.second.tag == wanted;
        }));
    }
};

// Every removal leaves a placeholder and every arrival replaces it: each
// target taken out of the map must go, or a machine whose disk comes and goes
// keeps two dead targets per cycle until the adapter is removed.
TEST_F(TargetLifetimeTest, HotPlugRepeatedLeavesABoundedNumberOfTargets) {
    addDisk(0, 1, 0, "STAYS", 1u << 20);
    StorPortAdapter& a = start();
    ASSERT_EQ(a.units().size(), 1u);
    auto plug = [&](bool in) {
        if (in) {
            addDisk(0, 3, 0, "COMES-AND-GOES", 1u << 20);
        } else {
            scantest::removeUnit(0, 3, 0);
        }
        busChange(a);
        ASSERT_TRUE(machine.runUntil([&] { return a.units().size() == (in ? 2u : 1u); }, 60 * kSecond));
        EXPECT_EQ(raid()->findTarget(0, 3, 0)->type(), in ? raidport::RaidportTargetType_PassthroughTarget
                                                          : raidport::RaidportTargetType_EmptyTarget);
    };
    plug(true);
    plug(false);
    // The disk that stays, the placeholder where the other was and the map's
    // storage: every later cycle ends with exactly these.
    const size_t targets = liveWithTag("trgt");
    EXPECT_EQ(raid()->targetMap.count, 2u);
    for (int cycle = 0; cycle < 8; ++cycle) {
        SCOPED_TRACE(cycle);
        plug(true);
        EXPECT_EQ(liveWithTag("trgt"), targets);
        plug(false);
        EXPECT_EQ(liveWithTag("trgt"), targets);
    }
    removeAdapter(a);
}

// A disk whose discovery hangs during a rescan: the watchdog resets it after
// the enumeration's 20 s, not the 60 s of ordinary requests, so a bus change
// never waits a minute on one silent disk.
TEST_F(TargetLifetimeTest, AnEnumerationShortensTheLimitTheWatchdogApplies) {
    addDisk(0, 1, 0, "STAYS", 1u << 20);
    StorPortAdapter& a = start();
    ASSERT_EQ(raid()->transport.requestTimeLimit(), kRequestTimeLimit);
    addDisk(0, 3, 0, "SILENT", 1u << 20);
    bool held = false;
    scantest::script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (!held && srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] == SCSIOP_INQUIRY &&
            srb->TargetId == 3) {
            held = true;
            return SRB_STATUS_PENDING;  // never answered
        }
        return std::nullopt;
    };
    const int64_t from = machine.now();
    RaidportNotification(BusChangeDetected, scantest::script().extension, 0UL);
    ASSERT_TRUE(machine.runUntil([&] { return held; }, 10 * kSecond));
    EXPECT_EQ(raid()->transport.requestTimeLimit(), kEnumerationRequestTimeLimit);
    auto resetSeen = [&] {
        return std::any_of(scantest::script().calls.begin(), scantest::script().calls.end(), [](const auto& c) {
            return (c.function == SRB_FUNCTION_RESET_LOGICAL_UNIT || c.function == SRB_FUNCTION_RESET_DEVICE) &&
                   c.target == 3;
        });
    };
    ASSERT_TRUE(machine.runUntil(resetSeen, 120 * kSecond));
    const auto reset = std::find_if(scantest::script().calls.begin(), scantest::script().calls.end(), [](const auto& c) {
        return (c.function == SRB_FUNCTION_RESET_LOGICAL_UNIT || c.function == SRB_FUNCTION_RESET_DEVICE) &&
               c.target == 3;
    });
    const int64_t after = reset->at - from;
    EXPECT_GE(after, 20 * kSecond);
    EXPECT_LT(after, 30 * kSecond) << "reset after " << after / kSecond << " s";
    // The held INQUIRY is answered at last; the enumeration ends and the limit is back.
    scantest::script().hook = nullptr;
    while (!scantest::script().never.empty()) scantest::completeHeld(scantest::script().never.front(), SRB_STATUS_ABORTED);
    settleAll(a);
    EXPECT_EQ(raid()->transport.requestTimeLimit(), kRequestTimeLimit);
    removeAdapter(a);
}

}  // namespace
