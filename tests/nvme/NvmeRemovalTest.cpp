// Removal of an NVMe controller: a PnP stop, removal or surprise removal takes
// the host memory buffer back and disables the controller (CC.EN 0, CSTS.RDY 0)
// before the port gives back the memory the controller used, and every request
// the port holds (on the controller or waiting in the port) completes once. A
// controller that cannot be disabled keeps that memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "nt/srbpnp.h"
#include "os/kernel/MachineImpl.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;

namespace {

HarnessOptions removalOptions() {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.drive.hmpre = 256;
    o.drive.hmmin = 64;
    o.messages = 3;
    return o;
}

class RemovalHarness : public NvmeHarness {
protected:
    RemovalHarness() : NvmeHarness(removalOptions()) {}

    // The adapter request as the bus driver hands it to the child, teardown included.
    void pnp(ULONG action) {
        auto* request = static_cast<SCSI_PNP_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_PNP_REQUEST_BLOCK)));
        std::memset(request, 0, sizeof *request);
        request->Length = sizeof *request;
        request->Function = SRB_FUNCTION_PNP;
        request->PnPAction = static_cast<STOR_PNP_ACTION>(action);
        request->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
        request->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
        auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(request);
        ASSERT_TRUE(NvmePortBuildIo(childExtension(), srb));
        ASSERT_TRUE(NvmePortStartIo(childExtension(), srb));
        found_ = false;
        EXPECT_EQ(std::count(bus().completed.begin(), bus().completed.end(), srb), 1);
        EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
        bus().completed.erase(std::remove(bus().completed.begin(), bus().completed.end(), srb),
                              bus().completed.end());
        machine.freeBuffer(request->SrbExtension);
        machine.freeBuffer(request);
    }

    // The driver's allocation that holds a physical address, if it still holds one (pool is
    // physically scattered: its pages are looked at one by one).
    const hbxos::Allocation* allocationOf(uint64_t physical) {
        for (const auto& [at, a] : machine.impl().live) {
            if (a.kind != hbxos::Allocation::Kind::Pool && a.kind != hbxos::Allocation::Kind::Contiguous) continue;
            for (uint64_t off = 0; off < a.bytes;) {
                const auto* va = reinterpret_cast<const void*>(at + off);
                const uint64_t run = std::min<uint64_t>(a.bytes - off, 4096 - ((at + off) & 4095));
                const uint64_t pa = machine.physicalAddress(va);
                if (physical >= pa && physical < pa + run) return &a;
                off += run;
            }
        }
        return nullptr;
    }

    // Tells the drive what the host owns: every page of every live allocation of the machine
    // (pool, contiguous memory, buffers), looked up afresh at each access.
    void watchHostMemory() {
        drive().setHostMemoryCheck([this](uint64_t physical, uint64_t bytes) {
            std::unordered_set<uint64_t> pages;
            for (const auto& [at, a] : machine.impl().live) {
                for (uint64_t off = 0; off < a.bytes;) {
                    pages.insert(machine.physicalAddress(reinterpret_cast<const void*>(at + off)) >> 12);
                    off += 4096 - ((at + off) & 4095);
                }
            }
            for (uint64_t page = physical >> 12; page <= (physical + bytes - 1) >> 12; ++page) {
                if (pages.count(page) == 0) return false;
            }
            return true;
        });
    }
};

// ---------------------------------------------------------------- a controller that can be disabled

struct RemovalRow {
    const char* name;
    ULONG action;
    bool poweredDownFirst;  // the controller was shut down (and requests held) before the removal
};

class Removal : public RemovalHarness, public ::testing::WithParamInterface<RemovalRow> {};

TEST_P(Removal, TheControllerLetsGoOfItsMemoryBeforeThePortFreesIt) {
    const RemovalRow& row = GetParam();
    const uint64_t ownedBefore = machine.poolBytesOwnedBy(topAdapter());
    ASSERT_TRUE(bringUp());
    ASSERT_TRUE(drive().hmbEnabled());
    std::vector<Io> ios;
    if (row.poweredDownFirst) {
        ASSERT_TRUE(port()->powerDown(StorPowerActionSleep, false));
        ASSERT_EQ(port()->state, NvmePortState::ShutDown);
        ASSERT_EQ(drive().cc() & 1, 1u) << "a shut-down controller is still enabled";
        for (int i = 0; i < 2; ++i) {
            ios.push_back(makeIo(false, 64 * i, 8));
            submit(ios.back());
        }
        ASSERT_EQ(port()->heldCount, 2u);
    } else {
        ios = readsInFlight(3);
        ASSERT_EQ(drive().outstanding(), 3u);
    }
    const auto inUse = drive().hostMemoryInUse();
    ASSERT_FALSE(inUse.empty());

    // The moment the driver clears CC.EN, nothing the controller uses may be gone yet.
    bool disabled = false;
    drive().setCcObserver([&](uint32_t cc) {
        if ((cc & 1) != 0 || disabled) return;
        disabled = true;
        EXPECT_FALSE(drive().hmbEnabled()) << "the buffer is taken back before the controller is reset";
        for (auto [physical, bytes] : inUse) {
            (void)bytes;
            EXPECT_NE(allocationOf(physical), nullptr) << std::hex << physical << " freed before the disable";
        }
    });
    pnp(row.action);
    drive().setCcObserver(nullptr);

    EXPECT_TRUE(disabled);
    machine.runUntilIdle(10'000'000);
    EXPECT_EQ(drive().cc() & 1, 0u);
    EXPECT_EQ(drive().csts() & 1, 0u);
    EXPECT_FALSE(drive().hmbEnabled());
    EXPECT_TRUE(drive().hostMemoryInUse().empty());
    // On the controller: aborted; held in the port: failed.
    const UCHAR status = row.poweredDownFirst ? SRB_STATUS_ERROR : SRB_STATUS_ABORTED;
    for (const Io& io : ios) {
        EXPECT_EQ(completions(io), 1u) << "every request completes once";
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, status);
    }
    // Everything the port took is back, the controller's memory with the rest.
    EXPECT_EQ(machine.poolBytesOwnedBy(topAdapter()), ownedBefore);
    EXPECT_TRUE(drive().hostFaults().empty()) << drive().hostFaults().front();
}

INSTANTIATE_TEST_SUITE_P(Table, Removal,
                         ::testing::Values(RemovalRow{"Remove", StorRemoveDevice, false},
                                           RemovalRow{"Stop", StorStopDevice, false},
                                           RemovalRow{"SurpriseRemovalOfADriveStillThere", StorSurpriseRemoval, false},
                                           RemovalRow{"RemoveAfterPowerDown", StorRemoveDevice, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a controller that cannot be

struct StuckRow {
    const char* name;
    bool gone;  // registers read all ones; otherwise RDY never follows EN
};

class StuckRemoval : public RemovalHarness, public ::testing::WithParamInterface<StuckRow> {};

TEST_P(StuckRemoval, AControllerNotSeenDisabledKeepsItsMemoryAndRequestsStillCompleteOnce) {
    const StuckRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    ASSERT_TRUE(drive().hmbEnabled());
    std::vector<Io> ios = readsInFlight(3);
    const auto inUse = drive().hostMemoryInUse();
    const int64_t start = machine.now();
    if (row.gone) drive().setRegistersAllOnes(true);
    else drive().setReadyStuck(true);
    pnp(StorSurpriseRemoval);

    for (const Io& io : ios) {
        EXPECT_EQ(completions(io), 1u);
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_ABORTED);
    }
    // Gone: nothing to wait for. Deaf to CC.EN: the controller's own time-out (CAP.TO, 20 s
    // here), no more.
    const int64_t waited = machine.now() - start;
    if (row.gone) {
        EXPECT_LT(waited, 10'000'000);
    } else {
        EXPECT_GE(waited, 40 * 5'000'000ll);
        EXPECT_LT(waited, 41 * 5'000'000ll);
    }
    // The rings and the host memory buffer stay where the controller may still write them.
    std::vector<const hbxos::Allocation*> kept;
    for (auto [physical, bytes] : inUse) {
        (void)bytes;
        const hbxos::Allocation* a = allocationOf(physical);
        EXPECT_NE(a, nullptr) << std::hex << physical << " given back while the controller may use it";
        if (a != nullptr) kept.push_back(a);
    }
    // The machine's end gives them back, as a restart would.
    auto& live = machine.impl().live;
    std::vector<std::pair<void*, hbxos::Allocation::Kind>> toFree;
    for (const auto& [at, a] : live) {
        if (std::find(kept.begin(), kept.end(), &a) != kept.end()) {
            toFree.push_back({reinterpret_cast<void*>(at), a.kind});
        } else if (a.owner == topAdapter() && a.kind == hbxos::Allocation::Kind::Contiguous) {
            toFree.push_back({reinterpret_cast<void*>(at), a.kind});  // the admin data page
        }
    }
    for (auto [p, kind] : toFree) machine.impl().poolFree(p, "test", kind);
    if (row.gone) drive().setRegistersAllOnes(false);
    else drive().setReadyStuck(false);
}

INSTANTIATE_TEST_SUITE_P(Table, StuckRemoval,
                         ::testing::Values(StuckRow{"Gone", true}, StuckRow{"DeafToEnable", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---------------------------------------------------------------- under load

// A removal while the drive works on reads and writes whose data and completions are still to
// come: once the port has given its rings, buffer and admin page back, the drive touches none
// of them (nor the requests' data), however long the machine runs on.
TEST_F(RemovalHarness, ARemovalUnderLoadLeavesNoDmaAfterTheMemoryIsFreed) {
    ASSERT_TRUE(bringUp());
    ASSERT_TRUE(drive().hmbEnabled());
    watchHostMemory();
    // Each command is carried out (data moved, entry posted) two seconds after the drive takes it.
    for (uint8_t opcode : {uint8_t(0x01), uint8_t(0x02)}) {
        hbxhw::nvme::NvmeFaultRule slow;
        slow.opcode = opcode;
        slow.times = 0;
        slow.delay = 20'000'000;
        drive().armFault(slow);
    }
    std::vector<Io> ios;
    for (ULONG i = 0; i < 24; ++i) {
        ios.push_back(makeIo(i % 2 == 0, 256 * i, 8 + i));
        submit(ios.back());
    }
    machine.runUntil([&] { return drive().outstanding() >= ios.size(); }, 10'000'000);
    ASSERT_EQ(drive().outstanding(), ios.size()) << "every request is on the drive";
    pnp(StorRemoveDevice);
    EXPECT_EQ(drive().cc() & 1, 0u);
    for (const Io& io : ios) EXPECT_EQ(completions(io), 1u);
    // Long past every command's delay.
    machine.runUntilIdle(100'000'000);
    drive().setHostMemoryCheck(nullptr);
    EXPECT_TRUE(drive().hostFaults().empty()) << drive().hostFaults().front();
}
