// An ATA disk whose port completes each command inside the call that queues
// it: a request the translation cuts into many commands goes through them in
// one loop, so the stack stays as deep as one command however many there are,
// and the commands and the verdict are those of a port that answers later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ahci/AhciSrbExtension.h"
#include "ahci/devices/AtaDevice.h"
#include "ahci/devices/AtaDevicePort.h"
#include "ahci_satl/EndDeviceDoubles.h"

namespace ahci_test {
namespace {

constexpr UCHAR kVerify16 = 0x8F;
constexpr UCHAR kAtaReadVerifyExt = 0x42;

// The port's request layer as the disk sees it; each queued command ends at
// once with the status the test gives it.
class InlinePort final : public AtaDevicePort {
public:
    bool readyForDeviceCommands() const override { return true; }
    bool inConnectedStandby() const override { return false; }
    bool issueRequest(SCSI_REQUEST_BLOCK* srb) override {
        auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
        const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        low = std::min(low, frame);
        high = std::max(high, frame);
        commands.push_back(ext->commandFis[kFisCommand]);
        if (inlineAnswers) {
            answer(srb);
        } else {
            held.push_back(srb);
        }
        return true;
    }
    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK*) override { return nullptr; }
    const UCHAR* receivedFisArea() const override { return fis; }
    bool discoveryFailed() const override { return false; }
    void restartDiscovery() override {}
    void flushCompleted(SCSI_REQUEST_BLOCK*) override {}
    QueuedSpinLock* requestLock() override { return nullptr; }
    void devicePowerDownDone() override {}
    void* takeBuffer(STOR_SCATTER_GATHER_LIST**) override { return nullptr; }
    void returnBuffer(void*, STOR_SCATTER_GATHER_LIST*) override {}
    STOR_SCATTER_GATHER_LIST* describeBuffer(void*, ULONG) override { return nullptr; }
    void releaseList(STOR_SCATTER_GATHER_LIST*) override {}
    ULONG portRegister(ULONG) const override { return 0; }
    bool releaseUnitPowerReference() override { return true; }

    // A port answers later: each held command completes from its own call.
    void answerHeld() {
        while (!held.empty()) {
            SCSI_REQUEST_BLOCK* srb = held.front();
            held.erase(held.begin());
            answer(srb);
        }
    }

    // As the port completes a command: the device's routine, then the
    // request goes back to the OS unless the device kept it pending.
    void answer(SCSI_REQUEST_BLOCK* srb) {
        auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        ext->completionRoutine(reinterpret_cast<AhciPort*>(this), device, srb, kAtaStatusReady, 0);
        if (srb->SrbStatus != SRB_STATUS_PENDING) ++handedOver;
    }

    static constexpr UCHAR kAtaStatusReady = 0x50;
    EndDevice* device = nullptr;
    bool inlineAnswers = true;
    std::vector<SCSI_REQUEST_BLOCK*> held;
    std::vector<UCHAR> commands;
    int handedOver = 0;
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    UCHAR fis[256] = {};
};

// A 48-bit disk of 2^32 sectors.
std::vector<UCHAR> identifyOf48BitDisk() {
    std::vector<UCHAR> id(512, 0);
    auto put = [&id](ULONG w, USHORT v) {
        id[2 * w] = static_cast<UCHAR>(v);
        id[2 * w + 1] = static_cast<UCHAR>(v >> 8);
    };
    put(49, 0x0300);          // LBA, DMA
    put(60, 0xFFFF);
    put(61, 0x0FFF);
    put(83, 0x4400);          // 48-bit addresses
    put(86, 0x0400);
    put(100, 0);
    put(101, 0);
    put(102, 1);              // 2^32 sectors
    return id;
}

struct Answered {
    std::vector<UCHAR> commands;
    UCHAR status;
    int handedOver;
    uintptr_t spread;
};

Answered verify(bool inlineAnswers, ULONG blocks) {
    PortDouble attached;
    InlinePort port;
    port.inlineAnswers = inlineAnswers;
    AtaDevice disk(&attached, &port, 0x00000101);
    port.device = &disk;
    const std::vector<UCHAR> id = identifyOf48BitDisk();
    EXPECT_TRUE(disk.setIdentifyData(id.data(), static_cast<ULONG>(id.size())));
    disk.updateDeviceProperties();

    SCSI_REQUEST_BLOCK srb{};
    AhciSrbExtension ext{};
    UCHAR sense[32] = {};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.SrbExtension = &ext;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof sense;
    srb.CdbLength = 16;
    srb.Cdb[0] = kVerify16;
    srb.Cdb[10] = static_cast<UCHAR>(blocks >> 24);
    srb.Cdb[11] = static_cast<UCHAR>(blocks >> 16);
    srb.Cdb[12] = static_cast<UCHAR>(blocks >> 8);
    srb.Cdb[13] = static_cast<UCHAR>(blocks);
    srb.SrbStatus = SRB_STATUS_PENDING;
    // As the port's request layer does: prepare, then queue what must reach the disk.
    disk.startRequest(&srb);
    if (srb.SrbStatus == SRB_STATUS_PENDING) {
        EXPECT_TRUE(port.issueRequest(&srb));
    }
    port.answerHeld();
    while (!inlineAnswers && srb.SrbStatus == SRB_STATUS_PENDING && !port.held.empty()) {
        port.answerHeld();
    }
    return Answered{port.commands, srb.SrbStatus, port.handedOver, port.high - port.low};
}

TEST(InlineAtaTest, ACommandCutIntoManyRunsInAFlatStackOverAPortThatAnswersInline) {
    // 200 commands of 65536 sectors and one of 7.
    const ULONG blocks = 200u * 65536u + 7u;
    const Answered later = verify(false, blocks);
    const Answered now = verify(true, blocks);
    ASSERT_EQ(later.commands.size(), 201u);
    EXPECT_TRUE(std::all_of(later.commands.begin(), later.commands.end(),
                            [](UCHAR c) { return c == kAtaReadVerifyExt; }));
    EXPECT_EQ(later.status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(now.commands, later.commands);
    EXPECT_EQ(now.status, later.status);
    EXPECT_EQ(later.handedOver, 1) << "the request goes back once, after its last command";
    // One command's queueing and completion, with the sanitizer's frames;
    // a command per piece nested adds far more.
    EXPECT_LT(now.spread, 4u * 1024) << now.commands.size() << " commands";
}

}  // namespace
}  // namespace ahci_test
