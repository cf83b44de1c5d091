// The RAID port layer's targets over the stacked layers and the real
// transport: the shorter request time limit an enumeration sets is the one
// the transport's watchdog applies to the devices it is discovering.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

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
};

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
