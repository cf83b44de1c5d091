// Drive panic recovery of the NVMe child under the real bus driver: the
// function reset goes through the bus driver's child-port service (the built-in
// machine's platform has no reset method for the drive, so it is refused and
// the recovery restarts the controller instead), the power reference through
// its runtime power, and completions through its routing. The other drives are
// left alone.
#include "remap_nvme/RemapNvmeFixture.h"

#include "os/eventlog/EventLog.h"

using namespace remapnvme;
using PanicEnds = hbxhw::nvme::NvmeController::PanicEnds;

namespace {

constexpr uint32_t kPanicEvent = 0x80071009;

size_t panicEvents() {
    size_t n = 0;
    for (const hbxos::EventLogEntry& e : hbxos::EventLog::current().entries()) n += e.code == kPanicEvent;
    return n;
}

using RemapNvmePanicTest = RemapNvmeTest;

TEST_F(RemapNvmePanicTest, APanicDuringWritesIsRecoveredThroughTheBusDriver) {
    // Every drive keeps an Error Recovery log: wait 2 ms, reset the function.
    std::vector<uint8_t> log(512, 0);
    log[0] = 2;
    log[2] = 0x08;
    const uint64_t low = 0xAE3430FE2131D944ull, high = 0x5A1983BA3DFD4DABull;
    std::memcpy(log.data() + 496, &low, 8);
    std::memcpy(log.data() + 504, &high, 8);
    for (const auto& d : description_.drives) {
        if (auto* model = controller->nvme(d.name)) model->setVendorLog(log);
    }
    ASSERT_EQ(start(), SP_RETURN_FOUND);
    auto slots = nvmeSlots();
    ASSERT_GE(slots.size(), 2u);
    ChildSlot* slot = slots[0];
    hbxhw::nvme::NvmeController* model = modelOf(slot);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(child(slot)->errorRecoveryLogValid, 1);
    hbxhw::nvme::NvmeFaultRule slow;
    slow.opcode = 0x01;
    slow.times = 0;
    slow.delay = 20'000'000;
    model->armFault(slow);
    std::vector<Request> writes;
    for (UCHAR q = 1; q <= 2; ++q) {
        writes.push_back(request(slot->childIndex, 8192, true));
        std::memset(writes.back().data(), 0x50 + q, writes.back().bytes);
        submitNvm(slot, writes.back(), true, 256 * q, false, q);
    }
    ASSERT_TRUE(machine.runUntil([&] { return model->outstanding() == 2; }, 10'000'000));
    const uint64_t otherHistory = modelOf(slots[1])->history().size();
    const size_t eventsBefore = panicEvents();
    const ULONG enumerations = upper->enumerations;

    model->panic(0x1122334455667788ull, PanicEnds::ControllerReset);
    NvmePort* nvme = child(slot);
    ASSERT_TRUE(machine.runUntil(
        [&] {
            return panicEvents() >= eventsBefore + 3 && nvme->panicItem.state == WorkItem::StateIdle &&
                   nvme->transitionBusy == 0;
        },
        600'000'000LL));
    machine.runUntilIdle(30'000'000);
    EXPECT_EQ(nvme->state, NvmePortState::Started);
    EXPECT_EQ(upper->enumerations, enumerations) << "a recovered drive raises no bus change";
    EXPECT_FALSE(model->panicked());
    for (const Request& w : writes) {
        EXPECT_EQ(std::count(upper->completed.begin(), upper->completed.end(), w.srb), 1);
        EXPECT_EQ(w.srb->SrbStatus & 0x3F, SRB_STATUS_ABORTED);
        EXPECT_EQ(w.srb->PathId, slot->childIndex) << "completed on its path";
    }
    EXPECT_EQ(modelOf(slots[1])->history().size(), otherHistory) << "the other drives were left alone";

    // Sent again, the writes reach the drive.
    model->clearFaults();
    for (UCHAR q = 1; q <= 2; ++q) {
        Request& w = writes[q - 1];
        upper->completed.erase(std::remove(upper->completed.begin(), upper->completed.end(), w.srb),
                               upper->completed.end());
        submitNvm(slot, w, true, 256 * q, false, q);
        ASSERT_TRUE(machine.runUntil([&] { return isCompleted(w.srb); }, 10'000'000));
        EXPECT_EQ(w.srb->SrbStatus & 0x3F, SRB_STATUS_SUCCESS);
        std::vector<uint8_t> stored(w.bytes);
        ASSERT_TRUE(model->store(1)->read(256 * q, w.bytes / 512, stored).ok());
        EXPECT_EQ(0, std::memcmp(stored.data(), w.data(), stored.size()));
    }
    EXPECT_TRUE(model->hostFaults().empty()) << model->hostFaults().front();
    for (const Request& w : writes) release(w);
}

}  // namespace
