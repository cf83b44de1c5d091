// The AHCI child hosted by the real remapping bus driver over the AHCI
// function model behind the JOX controller: the bus finds the child through
// its template, maps the HBA's BAR into the child's slot and hands requests,
// messages and completions across the child-port services. The port state
// machine and the port request layer do not exist yet; the test plays them:
// it starts the port's engine and prepares requests as an attached disk will.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ahci/AhciController.h"
#include "ahci/AhciMiniport.h"
#include "ahci_core/AhciBusSeed.h"
#include "ahci_satl/EndDeviceDoubles.h"
#include "hw/ahci/AhciFunction.h"
#include "hw/jox/JoxTopology.h"
#include "remapport/ChildPort.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapFixture.h"

namespace {

using namespace ahcireg;

using ahcibus::gSeeded;
using ahcibus::kSeedBytes;
using ahcibus::gStorExt;
using ahcibus::kAhciEntries;

// What the attached disk will do with a request: a queued read or write of the
// request's blocks over a scatter-gather list of its buffer.
class DiskLayer final : public AhciPortRequests {
public:
    explicit DiskLayer(hbxos::Machine& m) : machine(m) {}
    void buildIo(SCSI_REQUEST_BLOCK*) override {}
    void startIo(SCSI_REQUEST_BLOCK* srb) override {
        auto* ext = static_cast<AhciSrbExtension*>(srb->SrbExtension);
        const bool write = srb->Cdb[0] == 0x2A;
        const ULONG lba = static_cast<ULONG>(srb->Cdb[2]) << 24 | srb->Cdb[3] << 16 | srb->Cdb[4] << 8 | srb->Cdb[5];
        const ULONG blocks = srb->DataTransferLength / 512;
        lists.emplace_back(16 + 24 * ((srb->DataTransferLength + 4095) / 4096), 0);
        auto* sg = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(lists.back().data());
        auto* data = static_cast<UCHAR*>(srb->DataBuffer);
        for (ULONG at = 0; at < srb->DataTransferLength; at += 4096) {
            STOR_SCATTER_GATHER_ELEMENT& e = sg->List[sg->NumberOfElements++];
            e.PhysicalAddress.QuadPart = static_cast<LONGLONG>(machine.physicalAddress(data + at));
            e.Length = srb->DataTransferLength - at < 4096 ? srb->DataTransferLength - at : 4096;
        }
        ULONG dw0 = 5 | (write ? kHeaderWrite : 0) | sg->NumberOfElements << 16;
        std::memcpy(ext->headerImage, &dw0, 4);
        UCHAR* fis = ext->commandFis;
        fis[kFisType] = kFisTypeRegisterH2D;
        fis[kFisFlags] = kFisCommandBit;
        fis[kFisCommand] = write ? 0x61 : 0x60;
        fis[kFisFeatures] = static_cast<UCHAR>(blocks);
        fis[kFisLba0] = static_cast<UCHAR>(lba);
        fis[kFisLba1] = static_cast<UCHAR>(lba >> 8);
        fis[kFisLba2] = static_cast<UCHAR>(lba >> 16);
        fis[kFisLba3] = static_cast<UCHAR>(lba >> 24);
        fis[kFisDevice] = 0x40;
        ext->sgList = sg;
        port->queueRequest(srb);
    }
    ULONG unitControl(ULONG, void*) override { return 0; }
    bool powerUp(LONG) override { return false; }
    void powerDown(LONG) override {}
    bool powerStateUnknown() const override { return true; }
    void enterConnectedStandby() override {}
    void exitConnectedStandby() override {}
    void reconfigureApm(bool) override {}
    bool storageD3Enabled() override { return d3Enabled; }
    bool d3Enabled = true;

    hbxos::Machine& machine;
    AhciPort* port = nullptr;
    std::vector<std::vector<UCHAR>> lists;
};

class AhciUnderBus : public remaptest::RemapTest {
protected:
    AhciUnderBus() : layer(machine) {
        setChildMiniports(&kAhciEntries, &remaptest::kNvmeDouble);
        initializePortTemplates(&remaptest::fakeDriverObject, nullptr);
    }
    ~AhciUnderBus() override {
        if (child != nullptr) {
            controller()->~AhciController();
            PlatformContext::release(child);
        }
        stop();
        for (void* p : gSeeded) StorPortFreeContiguousMemorySpecifyCache(gStorExt, p, kSeedBytes, MmCached);
        gSeeded.clear();
    }

    AhciController* controller() { return static_cast<AhciController*>(child); }

    // The bus with an AHCI function of one disk on port 0, started as the transport starts it.
    void startBus() {
        makeController();
        hbxhw::jox::JoxTopologyBuilder b(*jox);
        hbxhw::ahci::AhciConfig config;
        config.portsImplemented = 0x1;
        hbxhw::ahci::SataDiskConfig disk;
        disk.serial = "BUS0";
        disk.sectors = 8192;
        config.disks[0] = disk;
        function = hbxhw::ahci::AhciFunction::create({}, config);
        b.place(b.rootBus(), 23, 0, function);
        jox->onMessage = [this](unsigned n) {
            void* e = ext;
            machine.interrupt(0, 8, [e, n] { RemapPortMSInterrupt(e, n); });
        };
        ASSERT_EQ(startWithSeed(), SP_RETURN_FOUND);
        for (ULONG i = 0; i < kChildSlotCount; ++i) {
            if (slot(i).kind == ChildKindAhci && slot(i).found) {
                path = static_cast<UCHAR>(i);
                child = slot(i).deviceExtension;
            }
        }
        ASSERT_NE(child, nullptr);
        RemapPortInitialize(ext);
        if (upper->passiveInit != nullptr) upper->passiveInit(ext);
        machine.runUntilIdle(10'000'000);
    }

    ULONG startWithSeed() {
        // The seeded find-adapter takes its memory from an adapter of its own.
        gStorExt = machine.createAdapter(64);
        return start();
    }

    // Engine running, a disk attached, the port Ready: what the state machine will leave.
    void startPort() {
        AhciPort* p = controller()->port(0);
        auto reg = [&](ULONG r) { return p->read(r); };
        p->write(PxCMD, kCmdFre);
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxCMD) & kCmdFr) != 0; }, 50'000'000));
        ASSERT_TRUE(machine.runUntil([&] { return (reg(PxTFD) & 0x88) == 0; }, 50'000'000));
        // The state machine may have left the engine running: ST goes back on only once CR is
        // clear, which takes the HBA its time even when nothing else is left to run.
        machine.advance(10'000);
        ASSERT_EQ(reg(PxCMD) & kCmdCr, 0u);
        p->write(PxCMD, kCmdFre | kCmdSt);
        device = std::make_unique<ahci_test::TestDevice>(&devicePort, kAtaSignature);
        device->identify[150] = 31;
        p->setAttachedDevice(device.get());
        p->setMode(AhciPortMode::Ready);
        p->enableInterrupts();
        layer.port = p;
        p->bindRequests(&layer);
    }

    SCSI_REQUEST_BLOCK* request(bool write, ULONG lba, ULONG blocks) {
        // The bus driver's own part follows the larger child's, and the layer above's header (its
        // tag, left zero here) follows that: the whole extension a request from above carries.
        const size_t bytes = sizeof(SCSI_REQUEST_BLOCK) + remapPortSrbExtensionSize() + 64;
        auto* s = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(bytes, 16));
        std::memset(s, 0, bytes);
        s->Length = sizeof *s;
        s->Function = SRB_FUNCTION_EXECUTE_SCSI;
        s->PathId = path;
        s->SrbExtension = reinterpret_cast<UCHAR*>(s) + sizeof(SCSI_REQUEST_BLOCK);
        s->SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        s->DataTransferLength = blocks * 512;
        s->DataBuffer = machine.allocateBuffer(blocks * 512, 4096);
        s->CdbLength = 10;
        s->Cdb[0] = write ? 0x2A : 0x28;
        s->Cdb[2] = static_cast<UCHAR>(lba >> 24);
        s->Cdb[3] = static_cast<UCHAR>(lba >> 16);
        s->Cdb[4] = static_cast<UCHAR>(lba >> 8);
        s->Cdb[5] = static_cast<UCHAR>(lba);
        srbs.push_back(s);
        return s;
    }

    std::shared_ptr<hbxhw::ahci::AhciFunction> function;
    void* child = nullptr;
    UCHAR path = 0;
    DiskLayer layer;
    ahci_test::PortDouble devicePort;
    std::unique_ptr<ahci_test::TestDevice> device;
    std::vector<SCSI_REQUEST_BLOCK*> srbs;
};

TEST_F(AhciUnderBus, RequestsCrossTheBusDriverToTheDiskAndCompleteBackUp) {
    startBus();
    EXPECT_EQ(controller()->implementedPorts(), 0x1u);
    startPort();

    SCSI_REQUEST_BLOCK* w = request(true, 64, 16);
    for (ULONG i = 0; i < w->DataTransferLength; ++i) static_cast<UCHAR*>(w->DataBuffer)[i] = UCHAR(i * 11 + 1);
    ASSERT_TRUE(RemapPortBuildIo(ext, w));
    ASSERT_TRUE(RemapPortStartIo(ext, w));
    ASSERT_TRUE(machine.runUntil([&] { return upper->completed.size() == 1; }, 100'000'000));
    EXPECT_EQ(w->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(w->PathId, path);

    SCSI_REQUEST_BLOCK* r = request(false, 64, 16);
    ASSERT_TRUE(RemapPortBuildIo(ext, r));
    ASSERT_TRUE(RemapPortStartIo(ext, r));
    ASSERT_TRUE(machine.runUntil([&] { return upper->completed.size() == 2; }, 100'000'000));
    EXPECT_EQ(r->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(r->DataBuffer, w->DataBuffer, 16 * 512), 0);

    // A target the HBA does not implement is refused by the child, and the bus hands it back.
    SCSI_REQUEST_BLOCK* bad = request(false, 0, 1);
    bad->TargetId = 3;
    EXPECT_FALSE(RemapPortBuildIo(ext, bad));
    EXPECT_EQ(bad->SrbStatus, SRB_STATUS_INVALID_TARGET_ID);
    EXPECT_TRUE(function->hba().hostFaults().empty()) << ::testing::PrintToString(function->hba().hostFaults());
}

TEST_F(AhciUnderBus, TheAdapterRegistersOneRuntimePowerComponentWithTheBus) {
    startBus();
    // Registered at passive initialisation, before any port had a request layer: the
    // adapter may leave neither D0 nor D3 on its own.
    EXPECT_EQ(slot(path).poFxFlags & 0x3u, 0x3u);
    struct Case {
        LONG osLevel;
        bool d3;
        ULONG flags;
    } cases[] = {{3, true, 0x0}, {3, false, 0x3}, {5, true, 0x30}, {5, false, 0x33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osLevel * 10 + c.d3);
        layer.d3Enabled = c.d3;
        controller()->port(0)->bindRequests(&layer);
        controller()->platform()->osLevel = c.osLevel;
        EXPECT_EQ(controller()->registerPoFx(), 0u);
        EXPECT_EQ(slot(path).poFxFlags, c.flags);
    }
}

}  // namespace

namespace {

// The ZPODD _DSM input the AHCI child hands to the bus driver before it
// evaluates it: the port-address form 0x000pFFFF inside the package of a
// power function becomes the AHCI function's own ACPI address with the port.
TEST_F(AhciUnderBus, TheBusDriverRewritesTheAhciChildsDsmPortAddressToItsOwn) {
    startBus();
    ChildSlot& ahci = slot(path);
    ASSERT_EQ(ahci.kind, ChildKindAhci);
    EXPECT_EQ(ahci.attachment, ChildAttachmentRootBusSata);
    std::vector<uint8_t> in;
    auto put16 = [&](uint16_t v) { in.push_back(v & 0xFF), in.push_back(v >> 8); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    put32(0x43696541);  // "AeiC"
    for (char c : std::string("_DSM")) in.push_back(static_cast<uint8_t>(c));
    put32(0);
    put32(4);
    put16(ACPI_METHOD_ARGUMENT_BUFFER);
    put16(16);
    const uint8_t uuid[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A, 0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};
    in.insert(in.end(), uuid, uuid + 16);
    put16(ACPI_METHOD_ARGUMENT_INTEGER), put16(4), put32(1);
    put16(ACPI_METHOD_ARGUMENT_INTEGER), put16(4), put32(3);  // power off
    put16(ACPI_METHOD_ARGUMENT_PACKAGE_EX), put16(8);
    put16(ACPI_METHOD_ARGUMENT_INTEGER), put16(4), put32(0x0001FFFF);
    const uint32_t size = static_cast<uint32_t>(in.size());
    std::memcpy(&in[8], &size, 4);
    port()->adjustChildDsmPortAddress(ahci, in.data(), size);
    uint32_t address;
    std::memcpy(&address, &in[size - 4], 4);
    EXPECT_EQ(address, ahci.acpiAddress | 1u);
    EXPECT_NE(address, 0x0001FFFFu) << "the child's ACPI address was not applied";
}

}  // namespace
