// Drive panic recovery: a drive whose Error Recovery log was read at bring-up
// reports a firmware panic during host I/O. The port waits what the drive asked
// for, resets the function when asked, brings the controller up again and
// completes once what was on the drive (aborted, for the layers above to send
// again); sent again, the writes reach the medium. A drive no reset brings back
// is failed with one bus change; a drive without the log is left alone.
#include <gtest/gtest.h>

#include "os/eventlog/EventLog.h"
#include "tests/nvme/NvmeHarness.h"

using namespace nvmetest;
using PanicEnds = hbxhw::nvme::NvmeController::PanicEnds;

namespace {

constexpr uint32_t kPanicEvent = 0x80071009;

// The drive's Error Recovery log as bring-up reads it: reset wait time, reset action, GUID.
std::vector<uint8_t> errorRecoveryLog(bool withGuid, uint16_t waitMs, uint8_t action) {
    std::vector<uint8_t> log(512, 0);
    std::memcpy(log.data(), &waitMs, 2);
    log[2] = action;
    if (withGuid) {
        const uint64_t low = 0xAE3430FE2131D944ull, high = 0x5A1983BA3DFD4DABull;
        std::memcpy(log.data() + 496, &low, 8);
        std::memcpy(log.data() + 504, &high, 8);
    }
    return log;
}

struct PanicRow {
    const char* name;
    bool guid;           // the drive has an Error Recovery log
    uint16_t waitMs;     // the reset wait time it asks for
    uint8_t action;      // the reset action it asks for
    PanicEnds ends;      // what ends the panic in the drive
    bool recovered;      // Started again afterwards (else Failed, or untouched without the log)
    ULONG functionResets;
    bool slotMethods = false;                  // the platform has VPOF and VPON for the slot
    std::vector<std::string> methodsCalled{};  // what the recovery evaluated, in order
};

HarnessOptions panicOptions(const PanicRow& row) {
    HarnessOptions o;
    o.drive.namespaces = {{.nsid = 1, .blocks = 1 << 20, .blockSize = 512, .eui64 = {}}};
    o.drive.vendorLog = errorRecoveryLog(row.guid, row.waitMs, row.action);
    o.messages = 3;
    return o;
}

class Panic : public NvmeHarness, public ::testing::WithParamInterface<PanicRow> {
protected:
    Panic() : NvmeHarness(panicOptions(GetParam())) {}

    static std::vector<std::string> panicEvents() {
        std::vector<std::string> texts;
        for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) {
            if (e.code == kPanicEvent) texts.push_back(e.strings.empty() ? e.text : e.strings.front());
        }
        return texts;
    }
    // How many there are, without copying their texts: the wait below asks at
    // every step of the machine.
    static size_t panicEventCount() {
        size_t n = 0;
        for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) n += e.code == kPanicEvent ? 1 : 0;
        return n;
    }
};

TEST_P(Panic, DuringHostWritesIsRecoveredOrFailsOnce) {
    const PanicRow& row = GetParam();
    ASSERT_TRUE(bringUp());
    if (row.slotMethods) {
        bus().slotMethod = [this](const std::string& method) {
            drive().setSlotPower(method == "VPON");
            return NTSTATUS{0};
        };
    }
    // Writes the drive holds for two seconds: on the drive when it panics.
    hbxhw::nvme::NvmeFaultRule slow;
    slow.opcode = 0x01;
    slow.times = 0;
    slow.delay = 20'000'000;
    drive().armFault(slow);
    std::vector<Io> writes;
    for (ULONG i = 0; i < 6; ++i) {
        writes.push_back(makeIo(true, 512 * i, 16));
        std::memset(writes.back().data, 0x40 + static_cast<int>(i), writes.back().bytes);
        submit(writes.back());
    }
    ASSERT_TRUE(machine.runUntil([&] { return drive().outstanding() >= writes.size(); }, 10'000'000));
    const size_t eventsBefore = panicEvents().size();
    // A write that reaches the port while the recovery has the controller disabled waits in
    // the port for the restart.
    Io late = makeIo(true, 8192, 16);
    std::memset(late.data, 0x7E, late.bytes);
    bool lateSent = false;
    drive().setCcObserver([&](uint32_t cc) {
        if ((cc & 1) != 0 || lateSent || port()->transitionBusy == 0) return;
        lateSent = true;
        submit(late);
        EXPECT_EQ(port()->heldCount, 1u);
    });
    drive().panic(0x0807060504030201ull, row.ends);
    if (!row.guid) {
        machine.runUntilIdle(30'000'000);
        drive().setCcObserver(nullptr);
        EXPECT_FALSE(lateSent);
        EXPECT_EQ(bus().functionResets, 0u);
        EXPECT_EQ(port()->state, NvmePortState::Started) << "a drive without the log is left to the time-outs";
        EXPECT_EQ(panicEvents().size(), eventsBefore);
        EXPECT_TRUE(drive().panicked());
        return;
    }
    ASSERT_TRUE(machine.runUntil(
        [&] {
            return panicEventCount() >= eventsBefore + 2 && port()->panicItem.state == WorkItem::StateIdle &&
                   port()->transitionBusy == 0;
        },
        2'000'000'000LL));
    machine.runUntilIdle(30'000'000);
    drive().setCcObserver(nullptr);
    EXPECT_EQ(bus().functionResets, row.functionResets);
    EXPECT_EQ(bus().slotMethods, row.methodsCalled);
    const bool poweredBack = row.methodsCalled.size() == 2;
    EXPECT_EQ(drive().powerCycles(), poweredBack ? 1u : 0u);
    EXPECT_EQ(bus().functionRestores, poweredBack ? 1u : 0u) << "the function is programmed again after power";
    EXPECT_TRUE(drive().slotPowered());
    ASSERT_TRUE(lateSent);
    EXPECT_EQ(completions(late), 1u);
    EXPECT_EQ(port()->heldCount, 0u);
    EXPECT_EQ(late.srb->SrbStatus & 0x3F, row.recovered ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR)
        << "the held write goes on with the drive, or fails with it";
    const std::vector<std::string> events = panicEvents();
    for (const Io& io : writes) {
        EXPECT_EQ(completions(io), 1u) << "every write completes once";
        EXPECT_EQ(io.srb->SrbStatus & 0x3F, SRB_STATUS_ABORTED);
    }
    EXPECT_EQ(bus().doubleCompletions, 0u);
    EXPECT_EQ(port()->transitionBusy, 0);
    if (!row.recovered) {
        EXPECT_EQ(port()->state, NvmePortState::Failed);
        EXPECT_EQ(bus().busChanges, 1u) << "the layers above hear of the failure once";
        EXPECT_NE(events.back().find("Panic condition recovery failed for drive: Simulated NVMe Drive"),
                  std::string::npos)
            << events.back();
        // A new request is refused at once: the unit is gone.
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        srb->Length = sizeof *srb;
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->CdbLength = 10;
        srb->Cdb[0] = 0x28;
        srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
        EXPECT_FALSE(NvmePortBuildIo(childExtension(), srb));
        EXPECT_EQ(srb->SrbStatus & 0x3F, SRB_STATUS_NO_DEVICE);
        machine.freeBuffer(srb->SrbExtension);
        machine.freeBuffer(srb);
        return;
    }
    EXPECT_EQ(port()->state, NvmePortState::Started);
    EXPECT_EQ(bus().busChanges, 0u);
    ASSERT_EQ(events.size(), eventsBefore + 3);
    EXPECT_NE(events[eventsBefore].find("Panic condition reported by drive: Simulated NVMe Drive"), std::string::npos);
    EXPECT_NE(events[eventsBefore + 1].find("Drive recovered from Panic condition, model: Simulated NVMe Drive"),
              std::string::npos);
    EXPECT_NE(events[eventsBefore + 2].find("Panic ID: 1-2-3-4-5-6-7-8"), std::string::npos) << events[eventsBefore + 2];
    // The layer above sends the aborted writes again: they reach the medium.
    drive().clearFaults();
    for (Io& io : writes) {
        bus().completed.erase(std::remove(bus().completed.begin(), bus().completed.end(), io.srb),
                              bus().completed.end());
        EXPECT_EQ(run(io), SRB_STATUS_SUCCESS);
    }
    for (ULONG i = 0; i < writes.size(); ++i) {
        std::vector<uint8_t> stored(writes[i].bytes);
        ASSERT_TRUE(drive().store(1)->read(512 * i, 16, stored).ok());
        EXPECT_EQ(0, std::memcmp(stored.data(), writes[i].data, stored.size())) << "write " << i;
    }
    std::vector<uint8_t> stored(late.bytes);
    ASSERT_TRUE(drive().store(1)->read(8192, 16, stored).ok());
    EXPECT_EQ(0, std::memcmp(stored.data(), late.data, stored.size())) << "the held write";
    EXPECT_TRUE(drive().hostFaults().empty()) << drive().hostFaults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Panic,
    ::testing::Values(PanicRow{"FunctionResetAskedFor", true, 5, 0x08, PanicEnds::FunctionReset, true, 1},
                      PanicRow{"NoActionARestartIsEnough", true, 0, 0x00, PanicEnds::ControllerReset, true, 0},
                      PanicRow{"PowerCycleAskedForNoSlotMethodsARestartIsEnough", true, 0, 0x10,
                               PanicEnds::ControllerReset, true, 0, false, {"VPOF"}},
                      PanicRow{"PowerCycleThroughTheSlotMethods", true, 0, 0x10, PanicEnds::PowerCycle, true, 0,
                               true, {"VPOF", "VPON"}},
                      PanicRow{"FunctionResetNotEnoughThenPowerCycle", true, 3, 0x18, PanicEnds::PowerCycle, true, 1,
                               true, {"VPOF", "VPON"}},
                      PanicRow{"PowerCycleNeededButNoSlotMethods", true, 0, 0x10, PanicEnds::PowerCycle, false, 0,
                               false, {"VPOF"}},
                      PanicRow{"NothingBringsItBack", true, 0, 0x00, PanicEnds::Never, false, 0},
                      PanicRow{"NoErrorRecoveryLog", false, 0, 0x08, PanicEnds::FunctionReset, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
