// The LUN scan of the buses: what is reported to the RAID port layer, once
// per scan; disks swapped or kept between scans; a bus change during a scan;
// REPORT LUNS failures; empty pools.
#include <algorithm>
#include <cstring>

#include "nt/scsi.h"
#include "os/trace/TraceSink.h"
#include "platform/Pool.h"
#include "transport_scan/ScanFixture.h"

namespace scantest {
namespace {

// Packs path, target and lun into bits 0, 8 and 16 upward, so addr(0, 1, 2) is 0x20100. Sorted,
// such values go by lun first, then target, then path, which sets the order of the expected lists.
ULONG addr(UCHAR p, UCHAR t, UCHAR l) { return static_cast<ULONG>(p) | t << 8 | l << 16; }

// The serial field is read as 40 bytes that may be full with no terminating zero, hence the
// bounded length.
std::string serialOf(TransportDevice* d) { return std::string(d->identity.serial, strnlen(d->identity.serial, 40)); }

TEST_F(ScanTest, TwoBusesAreReportedOnceWithTheLunsTheirTargetsList) {
    script().buses = 2;
    addUnit(0, 1, 0, "A0");
    addUnit(0, 1, 2, "A2");
    addUnit(1, 3, 0, "B0");
    script().answer = Answer::Later;
    findAdapter();
    ASSERT_TRUE(scan());
    ASSERT_EQ(owner.reports.size(), 1u);
    std::vector<ULONG> got = reportedAddresses(0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<ULONG>{addr(0, 1, 0), addr(1, 3, 0), addr(0, 1, 2)}));
    EXPECT_EQ(device(0, 1, 1), nullptr) << "LUN 1 was not listed";
    EXPECT_EQ(countCalls(SCSIOP_INQUIRY, 0, 1, 1), 0u);
    for (TransportDevice* d : owner.reports[0]) {
        EXPECT_EQ(d->result, 0);
        EXPECT_EQ(static_cast<ULONG64>(d->identity.capacity), 1u << 16);
        EXPECT_EQ(d->currentFlags() & DeviceQueueFlag::Rediscovering, 0u) << "I/O no longer held";
    }
    EXPECT_EQ(serialOf(device(1, 3, 0)), "B0");
    // Every target of both paths was asked for its LUNs.
    EXPECT_EQ(std::count_if(script().calls.begin(), script().calls.end(),
                            [](const ChildCall& c) { return c.cdb0 == SCSIOP_REPORT_LUNS; }),
              16);
    EXPECT_EQ(transport().scanning, 0);
}

TEST_F(ScanTest, ALunListThatDoesNotStartWithLunZeroExaminesNothing) {
    addUnit(0, 0, 1, "X");
    // The unit at LUN 1 exists and is listed; LUN 0 standing second is enough to have the whole
    // list passed over.
    script().lunLists[0] = {1, 0};
    findAdapter();
    ASSERT_TRUE(scan());
    EXPECT_TRUE(owner.reports[0].empty());
    EXPECT_EQ(countCalls(SCSIOP_INQUIRY, 0, 0, 0) + countCalls(SCSIOP_INQUIRY, 0, 0, 1), 0u);
}

// Each scan adds one entry to owner.reports, so reports[1] belongs to the second scan and
// reports[2] to the third. The swapped disk differs from its predecessor by its serial alone,
// since the address stays the same.
TEST_F(ScanTest, ASwappedDiskIsRemovedAndItsSuccessorReportedWhileTheSameDiskStays) {
    addUnit(0, 2, 0, "FIRST");
    findAdapter();
    ASSERT_TRUE(scan());
    ASSERT_EQ(owner.reports[0].size(), 1u);
    TransportDevice* first = owner.reports[0][0];

    // The same disk again: nothing new, nothing removed, the same object.
    ASSERT_TRUE(scan());
    EXPECT_TRUE(owner.reports[1].empty());
    EXPECT_TRUE(owner.deleted.empty());
    EXPECT_EQ(device(0, 2, 0), first);

    // Another disk at the same port.
    unitAt(0, 2, 0)->serial = "SECOND";
    // The count covers the whole test, so only its growth over this scan is looked at: the removal
    // of the old disk costs a second request to the target for the new one.
    const size_t reportLunsBefore = countCalls(SCSIOP_REPORT_LUNS, 0, 2, 0);
    ASSERT_TRUE(scan());
    EXPECT_EQ(owner.deleted, (std::vector<ULONG>{UnitAddressKey::make(0, 2, 0).value()}));
    ASSERT_EQ(owner.reports[2].size(), 1u);
    EXPECT_EQ(serialOf(owner.reports[2][0]), "SECOND");
    EXPECT_EQ(countCalls(SCSIOP_REPORT_LUNS, 0, 2, 0) - reportLunsBefore, 2u) << "the target is scanned again";
    EXPECT_EQ(bus(0)->identitySlots[2].marker, 0) << "the slot holds the new disk";
    EXPECT_EQ(std::string(bus(0)->identitySlots[2].serial), "SECOND");

    // And it stays: the next scan neither removes nor reports it.
    TransportDevice* second = device(0, 2, 0);
    ASSERT_TRUE(scan());
    EXPECT_TRUE(owner.reports[3].empty());
    EXPECT_EQ(owner.deleted.size(), 1u);
    EXPECT_EQ(device(0, 2, 0), second);
}

TEST_F(ScanTest, ABusChangeDuringTheScanScansAgainAndReportsOnce) {
    addUnit(0, 0, 0, "ONE");
    bool changed = false;
    script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        // The change comes while target 4 is being asked, in mid-scan. The flag limits it to one;
        // otherwise the repeated scan would be disturbed again at the same place.
        if (srb->Cdb[0] == SCSIOP_REPORT_LUNS && srb->TargetId == 4 && !changed) {
            changed = true;
            addUnit(0, 5, 0, "LATE");
            busChange();
        }
        return std::nullopt;
    };
    findAdapter();
    ASSERT_TRUE(scan());
    // Five more simulated seconds, in which a second report would have time to appear.
    m().runUntilIdle(m().now() + 50'000'000);
    ASSERT_EQ(owner.reports.size(), 1u);
    std::vector<ULONG> got = reportedAddresses(0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<ULONG>{addr(0, 0, 0), addr(0, 5, 0)}));
    EXPECT_EQ(countCalls(SCSIOP_REPORT_LUNS, 0, 0, 0), 2u) << "two full scans";
    EXPECT_EQ(owner.enumerations, 1u);
}

TEST_F(ScanTest, NoPathsReportAnEmptyScanAtOnce) {
    script().buses = 0;
    findAdapter();
    // The limit is one simulated second: with no path to ask there is nothing to wait for.
    ASSERT_TRUE(scan(10'000'000));
    EXPECT_TRUE(owner.reports[0].empty());
}

struct ReportLunsCase {
    const char* what;
    int failures;     // failed REPORT LUNS answers in a row in the second scan
    UCHAR status;
    bool removed;
};

class ReportLunsFailureTest : public ScanTest, public ::testing::WithParamInterface<ReportLunsCase> {};

TEST_P(ReportLunsFailureTest, OneFailureIsAskedAgainTwoRemoveTheTarget) {
    const ReportLunsCase& c = GetParam();
    addUnit(0, 1, 0, "KEPT");
    findAdapter();
    ASSERT_TRUE(scan());
    TransportDevice* before = device(0, 1, 0);
    ASSERT_NE(before, nullptr);
    int left = c.failures;
    // Only target 1 fails, and only while left is above 0. A single failure is used up by the
    // first request, so the repeat gets the child's real answer; two failures use up the repeat as
    // well, and the target is removed.
    script().hook = [&](SCSI_REQUEST_BLOCK* srb) -> std::optional<UCHAR> {
        if (srb->Cdb[0] == SCSIOP_REPORT_LUNS && srb->TargetId == 1 && left > 0) {
            --left;
            return c.status;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(scan());
    EXPECT_TRUE(owner.reports[1].empty());
    if (c.removed) {
        EXPECT_EQ(device(0, 1, 0), nullptr);
        EXPECT_EQ(owner.deleted, (std::vector<ULONG>{UnitAddressKey::make(0, 1, 0).value()}));
        // Marker 1 goes with a slot whose disk was removed; the swap test sees 0 once a new disk
        // has filled it.
        EXPECT_EQ(bus(0)->identitySlots[1].marker, 1);
    } else {
        EXPECT_EQ(device(0, 1, 0), before);
        EXPECT_TRUE(owner.deleted.empty());
    }
}

// Names must be unique, so the index is added: Transient0, Transient1 and Gone2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportLunsFailureTest,
    ::testing::Values(ReportLunsCase{"one time-out", 1, SRB_STATUS_TIMEOUT, false},
                      ReportLunsCase{"one reset during the scan", 1, SRB_STATUS_BUS_RESET, false},
                      ReportLunsCase{"two selection time-outs", 2, SRB_STATUS_SELECTION_TIMEOUT, true}),
    [](const auto& info) { return std::string(info.param.status == SRB_STATUS_SELECTION_TIMEOUT ? "Gone" : "Transient") + std::to_string(info.index); });

TEST_F(ScanTest, AnEmptyRequestPoolDelaysTheScanWithoutStallingIt) {
    addUnit(0, 0, 0, "WAITS");
    findAdapter();
    // Every request block taken, and no growth.
    std::vector<void*> taken;
    // The fault is set first: without it the pool could grow, and the loop, which ends only when
    // alloc() returns null, would keep on taking blocks.
    m().poolFaults().failTag = kBlockPoolTag;
    while (void* b = transport().requestPool->alloc()) taken.push_back(b);
    hbxos::TraceSink::current().clear();
    owner.startEnumeration();
    m().runUntilIdle(m().now() + 3'000'000);  // 300 ms
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_TRUE(hbxos::TraceSink::current().contains("TransportBus::waitForResources"));
    for (void* b : taken) transport().requestPool->free(b);
    m().poolFaults() = {};
    // The scan resumes by itself once blocks are back: no new startEnumeration() is made. The
    // limit is 60 simulated seconds.
    ASSERT_TRUE(m().runUntil([&] { return !owner.reports.empty(); }, m().now() + 600'000'000));
    EXPECT_EQ(reportedAddresses(0), (std::vector<ULONG>{addr(0, 0, 0)}));
}

TEST_F(ScanTest, ATransportTornDownWhileABusWaitsForRequestsLeavesNothingBehind) {
    addUnit(0, 0, 0, "WAITS");
    findAdapter();
    std::vector<void*> taken;
    m().poolFaults().failTag = kBlockPoolTag;
    while (void* b = transport().requestPool->alloc()) taken.push_back(b);
    hbxos::TraceSink::current().clear();
    owner.startEnumeration();
    m().runUntilIdle(m().now() + 3'000'000);  // 300 ms: the bus's wait timer is armed
    ASSERT_TRUE(hbxos::TraceSink::current().contains("TransportBus::waitForResources"));
    // The blocks come from the transport's own pool and have to be back in it before the transport
    // is destroyed.
    for (void* b : taken) transport().requestPool->free(b);
    m().poolFaults() = {};
    // The adapter goes away mid-wait: the bus's timer must be cancelled and freed with it.
    script().transport = nullptr;
    // The transport sits in a machine buffer, so it is destroyed and freed in two steps. The
    // pointer is then cleared so that it cannot be used again.
    transport_->~Transport();
    machine_->freeBuffer(transport_);
    transport_ = nullptr;
    // A timer left armed would fire into freed memory here; one left allocated is
    // caught by the fixture's leak check.
    m().runUntilIdle(m().now() + 10'000'000);
    EXPECT_FALSE(m().stopped());
}

TEST_F(ScanTest, ARequestPoolThatStaysEmptyEndsTheScanWithoutTheDevices) {
    addUnit(0, 0, 0, "NEVER");
    findAdapter();
    std::vector<void*> taken;
    m().poolFaults().failTag = kBlockPoolTag;
    while (void* b = transport().requestPool->alloc()) taken.push_back(b);
    // The blocks stay taken through the whole scan, unlike in the two tests before. The scan gives
    // up waiting and still makes its report, an empty one, so the layer above is not left hanging.
    ASSERT_TRUE(scan());
    EXPECT_TRUE(owner.reports[0].empty());
    for (void* b : taken) transport().requestPool->free(b);
    m().poolFaults() = {};
}

}  // namespace
}  // namespace scantest
