// The port command engine against the AHCI HBA and SATA disk models: queued and
// non-queued requests at full queue depth read back what was written, a full
// 53-entry PRDT moves all its data, and a medium error on one queued read fails
// that request alone once the engine's recovery primitives have read the NCQ
// error log. The model records every way the host breaks the standard; none
// may appear.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "AhciEngineFixture.h"
#include "hw/ahci/AhciHba.h"

namespace {

using namespace ahci_test;
using namespace ahcireg;

constexpr uint64_t kModelAbar = 0xFE100000;
constexpr uint64_t kSectors = 8192;
constexpr UCHAR kReadDmaExt = 0x25;
constexpr UCHAR kReadFpdma = 0x60;
constexpr UCHAR kWriteFpdma = 0x61;
constexpr UCHAR kFlushCacheExt = 0xEA;

hbxhw::ahci::AhciConfig oneDisk() {
    hbxhw::ahci::AhciConfig c;
    c.portsImplemented = 0x1;
    hbxhw::ahci::SataDiskConfig d;
    d.serial = "ENGINE0";
    d.sectors = kSectors;
    c.disks[0] = d;
    return c;
}

class AhciEngineOnModel : public AhciEngineTest {
protected:
    // The command memory is laid out for 32 slots, as the model's CAP.NCS says.
    AhciEngineOnModel() : AhciEngineTest(kCap32SlotsNcq, 0x1, false), model(oneDisk()) {
        model.mapAbar(kModelAbar);
        abarBase = static_cast<volatile UCHAR*>(hbxos::MmioSpace::instance().map(kModelAbar, model.kAbarSize));
        capValue = static_cast<uint32_t>(hbxos::MmioSpace::instance().read(kModelAbar + CAP, 4));
        EXPECT_EQ(AhciCommandMemoryLayout::forCapabilities(capValue).slots, layout.slots);
    }
    ~AhciEngineOnModel() override { hbxos::MmioSpace::instance().unmap(const_cast<UCHAR*>(abarBase)); }

    uint32_t reg(uint32_t offset) {
        return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(kModelAbar + kPortBase + offset, 4));
    }

    void startEngine() override {
        port->write(PxCMD, kCmdFre);
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxCMD) & kCmdFr) != 0; }, 50'000'000));
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxTFD) & 0x88) == 0; }, 50'000'000));
        port->write(PxCMD, kCmdFre | kCmdSt);
    }

    // The port's interrupts as the DPC would take them, until `count` requests completed.
    void pumpUntil(size_t count) {
        for (int round = 0; round < 1000 && completions().size() < count; ++round) {
            machine.runUntil([&] { return (reg(PxIS) & port->interruptMaskValue()) != 0; }, 50'000'000);
            port->serviceInterrupt(true);
        }
    }

    std::vector<uint8_t> pattern(uint32_t bytes, uint8_t seed) {
        std::vector<uint8_t> v(bytes);
        for (uint32_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed * 37 + i * 13 + (i >> 9));
        return v;
    }

    hbxhw::ahci::AhciHba model;
};

TEST_F(AhciEngineOnModel, QueuedAndNonQueuedRequestsAtFullDepthReadBackWhatWasWritten) {
    bringUp(0);
    // 32 queued writes of 8 sectors each, all issued at once.
    std::vector<std::vector<uint8_t>> written;
    std::vector<Request*> writes;
    for (int i = 0; i < 32; ++i) {
        Request* w = request(kWriteFpdma, static_cast<uint64_t>(i) * 8, 8);
        written.push_back(pattern(w->bytes, static_cast<uint8_t>(i)));
        std::memcpy(w->data, written.back().data(), w->bytes);
        writes.push_back(w);
        port->queueRequest(&w->srb);
    }
    EXPECT_EQ(port->outstandingMask(), 0xFFFFFFFFu);
    // A flush queued behind them waits for all 32, and then runs alone.
    Request* flush = request(kFlushCacheExt, 0, 0);
    port->queueRequest(&flush->srb);
    pumpUntil(33);
    ASSERT_EQ(completions().size(), 33u);
    EXPECT_EQ(completions().back().srb, &flush->srb);
    for (const auto& c : completions()) EXPECT_EQ(c.srbStatus, SRB_STATUS_SUCCESS);

    // Read back: even ones non-queued, odd ones queued, each into its own buffer.
    std::vector<Request*> reads;
    for (int i = 0; i < 32; ++i) {
        Request* r = request(i % 2 == 0 ? kReadDmaExt : kReadFpdma, static_cast<uint64_t>(i) * 8, 8);
        reads.push_back(r);
        port->queueRequest(&r->srb);
    }
    pumpUntil(65);
    ASSERT_EQ(completions().size(), 65u) << ::testing::PrintToString(model.hostFaults()) << " outstanding 0x"
                                         << std::hex << port->outstandingMask() << " ncq 0x" << port->pendingNcqMask()
                                         << " non-ncq 0x" << port->pendingNonNcqMask() << " CI 0x" << reg(PxCI)
                                         << " SACT 0x" << reg(PxSACT) << " IS 0x" << reg(PxIS) << " TFD 0x"
                                         << reg(PxTFD);
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(completionOf(reads[i]), nullptr);
        EXPECT_EQ(completionOf(reads[i])->srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(reads[i]->srb.DataTransferLength, 8u * 512);
        EXPECT_EQ(std::memcmp(reads[i]->data, written[i].data(), written[i].size()), 0);
    }
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

TEST_F(AhciEngineOnModel, AFull53EntryTableMovesAllItsData) {
    bringUp(0);
    auto data = pattern(53 * 512, 5);
    Request* w = request(kWriteFpdma, 100, 53, std::vector<uint32_t>(53, 512));
    std::memcpy(w->data, data.data(), data.size());
    port->queueRequest(&w->srb);
    pumpUntil(1);
    Request* r = request(kReadDmaExt, 100, 53, std::vector<uint32_t>(53, 512));
    port->queueRequest(&r->srb);
    pumpUntil(2);
    ASSERT_EQ(completions().size(), 2u);
    EXPECT_EQ(r->srb.DataTransferLength, 53u * 512);
    EXPECT_EQ(std::memcmp(r->data, data.data(), data.size()), 0);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

TEST_F(AhciEngineOnModel, AMediumErrorFailsOnlyTheTaggedQueuedRead) {
    bringUp(0);
    auto data = pattern(4 * 8 * 512, 9);
    Request* w = request(kWriteFpdma, 0, 32);
    std::memcpy(w->data, data.data(), data.size());
    port->queueRequest(&w->srb);
    Request* flush = request(kFlushCacheExt, 0, 0);
    port->queueRequest(&flush->srb);
    pumpUntil(2);
    ASSERT_EQ(completions().size(), 2u);
    completions().clear();
    model.disk(0)->store().lbaFaults().add(19, 1, {});  // inside the third read

    std::vector<Request*> reads;
    for (int i = 0; i < 4; ++i) {
        reads.push_back(request(kReadFpdma, static_cast<uint64_t>(i) * 8, 8));
        port->queueRequest(&reads.back()->srb);
    }
    ASSERT_TRUE(machine.runUntil([&] { return (reg(PxIS) & kIsTfes) != 0; }, 50'000'000));
    port->serviceInterrupt(true);
    ASSERT_EQ(steps.recoveries.size(), 1u);
    EXPECT_EQ(port->mode(), AhciPortMode::FatalErrorRecovery);
    size_t early = completions().size();  // the reads that finished before the error
    EXPECT_LE(early, 2u);

    // Recovery with the engine's primitives: restart the engine, read the NCQ
    // error log in slot 0, fail the tagged request, issue the others again.
    port->restartPort();
    ASSERT_TRUE(port->sendReadLogExt(0x10, 0));
    ULONG status = 0;
    ASSERT_EQ(port->pollInternalCommand(&status), 0);
    UCHAR tag = port->memory().dataBuffer[0] & 0x1F;
    SCSI_REQUEST_BLOCK* failed = port->takeSlotRequest(tag);
    ASSERT_EQ(failed, &reads[2]->srb);
    failed->SrbStatus = SRB_STATUS_ERROR;
    port->completeSlot(failed, tag, port->memory().dataBuffer[2], port->memory().dataBuffer[3]);
    for (UCHAR slot = 0; slot < AhciPort::kSlotCount; ++slot) {
        SCSI_REQUEST_BLOCK* srb = port->slotRequest(slot);
        if (srb != nullptr) {
            EXPECT_TRUE(port->startCommand(srb, slot));
        }
    }
    port->setMode(AhciPortMode::Ready);
    port->enableInterrupts();
    pumpUntil(4);
    ASSERT_EQ(completions().size(), 4u) << ::testing::PrintToString(model.hostFaults()) << " outstanding 0x"
                                        << std::hex << port->outstandingMask() << " ncq 0x" << port->pendingNcqMask()
                                        << " non-ncq 0x" << port->pendingNonNcqMask() << " CI 0x" << reg(PxCI)
                                        << " SACT 0x" << reg(PxSACT) << " IS 0x" << reg(PxIS) << " TFD 0x"
                                        << reg(PxTFD) << " early " << early << " tag " << int(tag);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(completionOf(reads[i]), nullptr);
        if (i == 2) {
            EXPECT_EQ(completionOf(reads[i])->srbStatus, SRB_STATUS_ERROR);
            EXPECT_EQ(completionOf(reads[i])->ataError, 0x40);  // UNC
        } else {
            EXPECT_EQ(completionOf(reads[i])->srbStatus, SRB_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(reads[i]->data, data.data() + i * 4096, 4096), 0);
        }
    }
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

TEST_F(AhciEngineOnModel, AnUnplugUnderQueuedWritesEndsInOneRemovalAndEveryRequestCompletesOnce) {
    bringUp(0);
    EXPECT_EQ(port->interruptMaskValue(), 0x7D40004Bu);  // a hot-plug capable port
    model.disk(0)->store().latency().set(hbxhw::media::OpKind::Write, {20'000, 0, 0});  // 2 ms a write
    for (int i = 0; i < 24; ++i) port->queueRequest(&request(kWriteFpdma, static_cast<uint64_t>(i) * 8, 8)->srb);
    machine.advance(30'000);
    model.unplug(0);
    ASSERT_TRUE(machine.runUntil([&] { return (reg(PxIS) & port->interruptMaskValue()) != 0; }, 50'000'000));
    port->serviceInterrupt(true);
    // PhyRdy went away (PRCS): the link change waits for the debounce.
    ASSERT_TRUE(port->linkChangePending());
    EXPECT_EQ(port->mode(), AhciPortMode::NotReady);
    EXPECT_TRUE(steps.enumerations.empty());
    // The debounce timer expires 30 ms later and names what happened.
    ASSERT_TRUE(machine.runUntil([&] { return !steps.enumerations.empty(); }, 1'000'000));
    EXPECT_FALSE(port->linkChangePending());
    EXPECT_EQ(port->removalCount(), 1u);
    EXPECT_EQ(port->deviceChangeCount(), 0u);
    ASSERT_EQ(steps.enumerations.size(), 1u);
    // What the re-enumeration does first when it finds no device: stop the
    // engine and fail what is left.
    port->writePxCmd(reg(PxCMD) & ~kCmdSt);
    port->failAllRequests(SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(port->outstandingCount(), 0u);
    std::map<SCSI_REQUEST_BLOCK*, int> seen;
    for (const auto& c : completions()) ++seen[c.srb];
    EXPECT_EQ(seen.size(), 24u);
    for (const auto& [srb, count] : seen) EXPECT_EQ(count, 1);
    EXPECT_TRUE(model.hostFaults().empty()) << ::testing::PrintToString(model.hostFaults());
}

}  // namespace
