// The command engine of one AHCI port over the register-level HBA double: the
// port's command memory in physically contiguous simulated memory, a real
// attached-device object over the device base, and requests prepared the way
// an attached device prepares them (header image, command FIS, scatter-gather
// list, completion routine).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AhciHbaDouble.h"
#include "ahci/AhciPort.h"
#include "ahci/AhciSrbExtension.h"
#include "ahci_satl/EndDeviceDoubles.h"
#include "nt/storport.h"
#include "os/MachineFixture.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformTimer.h"

namespace ahci_test {

constexpr uint64_t kAbarPhysical = 0xE0000000;
// Bits 12:8 hold NCS as a zero-based count, so 0x1F (31) means 32 command slots.
constexpr uint32_t kCap32SlotsNcq = 0xC000'1F00;  // S64A, SNCQ, NCS 31

// The status values are copied when the completion routine runs; srb serves as the key that ties
// the entry to its request.
struct Completion {
    SCSI_REQUEST_BLOCK* srb;
    UCHAR srbStatus;
    UCHAR ataStatus;
    UCHAR ataError;
};

// The completion routine is a plain function with no context argument, so its results go into one
// process-wide list. The list outlives each test, which is why the fixture constructor empties it.
inline std::vector<Completion>& completions() {
    static std::vector<Completion> list;
    return list;
}

inline void recordCompletion(AhciPort*, EndDevice*, SCSI_REQUEST_BLOCK* srb, UCHAR ataStatus, UCHAR ataError) {
    completions().push_back({srb, srb->SrbStatus, ataStatus, ataError});
}

// The runs the engine starts in the port state machine, recorded.
class StepsRecorder final : public AhciPortSteps {
public:
    // Only notes the call and reports success; no enumeration runs, so a test must carry out the
    // follow-up steps itself. Pairs are stored as (synchronous, fromReset).
    bool startEnumeration(bool synchronous, bool fromReset) override {
        enumerations.push_back({synchronous, fromReset});
        return true;
    }
    void startTaskFileRecovery(bool pausedWhenFailed) override { recoveries.push_back(pausedWhenFailed); }
    std::vector<std::pair<bool, bool>> enumerations;
    std::vector<bool> recoveries;
};

// One request as a device prepares it: the SRB, its extension and a scatter-gather
// list over a data buffer in simulated memory.
struct Request {
    SCSI_REQUEST_BLOCK srb{};
    AhciSrbExtension ext{};
    // Raw bytes because the list has a variable length. ext.sgList points into this storage, so it
    // must not be resized once the request is prepared.
    std::vector<uint8_t> sgStorage;
    uint8_t* data = nullptr;
    uint32_t bytes = 0;

    STOR_SCATTER_GATHER_LIST* sg() { return reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(sgStorage.data()); }
};

// Construction prepares memory, timers and an unbound port; bringUp() then binds and starts it,
// and request() builds work for it. The gap between the first two lets a derived constructor
// replace abarBase and capValue.
class AhciEngineTest : public MachineTest {
protected:
    // withDouble false: the test puts its own HBA at abarBase (and sets capValue).
    explicit AhciEngineTest(uint32_t cap = kCap32SlotsNcq, uint32_t pi = 0x1, bool withDouble = true,
                            hbxos::MachineConfig config = {})
        : MachineTest(std::move(config)), capValue(cap), piValue(pi) {
        completions().clear();
        getDriverGlobals()->operatingMode = OperatingMode::Normal;
        selectOsServices(0);
        adapter = machine.createAdapter(64);
        timers.init(adapter);
        registerTimerListExtension(&timers, adapter);
        // Laid out from the constructor argument, not from a capValue assigned later, so an HBA
        // supplied by the test must report the same slot count.
        layout = AhciCommandMemoryLayout::forCapabilities(cap);
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        // Keeps the command memory below 4 GiB.
        high.QuadPart = 0xFFFFFFFF;
        EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, layout.pieceBytes, low, high, boundary,
                                                                   MmCached, MM_ANY_NODE_OK, &piece),
                  0u);
        std::memset(piece, 0, layout.pieceBytes);
        if (withDouble) {
            hba = std::make_unique<AhciHbaDouble>(machine, kAbarPhysical, cap, pi);
            abarBase = hba->abar();
        }
        port = std::make_unique<AhciPort>(&timers);
        startIoLock.init();
    }

    ~AhciEngineTest() override {
        // The port goes first, while the timer list, HBA double and attached device it refers to
        // still exist. Data buffers and command memory are freed last, after the double that works
        // on them is gone.
        port.reset();
        unregisterTimerListExtension(adapter);
        timers.stop();
        timers.reset();
        hba.reset();
        for (auto& r : requests) {
            if (r->data) machine.freeBuffer(r->data);
        }
        StorPortFreeContiguousMemorySpecifyCache(adapter, piece, layout.pieceBytes, MmCached);
    }

    // The port bound, its channel set up, the engine running and a disk attached.
    void bringUp(unsigned number = 0, ULONG queueDepthLessOne = 31) {
        AhciPortBinding binding{abarBase, capValue, adapter, &startIoLock, false, false};
        port->initialize(static_cast<UCHAR>(number), binding,
                         AhciPortMemory::carve(static_cast<UCHAR*>(piece), machine.physicalAddress(piece), layout));
        // Bound before the engine starts, so that a recovery or enumeration it asks for reaches
        // the recorder.
        port->bindSteps(&steps);
        ASSERT_TRUE(port->channelSetup());
        startEngine();
        port->enableInterrupts();
        device = std::make_unique<TestDevice>(&devicePort, kAtaSignature);
        // Byte 150 is the low byte of IDENTIFY word 75, the queue depth less one: 31 announces 32
        // queued commands.
        device->identify[150] = static_cast<UCHAR>(queueDepthLessOne);
        port->setAttachedDevice(device.get());
        port->setMode(AhciPortMode::Ready);
        portNumber = number;
    }

    // FIS receive, then the command engine (what the port state machine does).
    virtual void startEngine() { port->write(ahcireg::PxCMD, ahcireg::kCmdFre | ahcireg::kCmdSt); }

    Request* request(UCHAR ataCommand, uint64_t lba, uint32_t sectors, std::vector<uint32_t> elementBytes = {}) {
        auto r = std::make_unique<Request>();
        r->bytes = sectors * 512;
        // Without explicit elements the data is split by page; a command with no sectors, such as
        // a flush, keeps an empty list and gets no buffer.
        if (elementBytes.empty() && r->bytes != 0) elementBytes = splitAtPages(r->bytes);
        uint32_t total = 0;
        for (uint32_t e : elementBytes) total += e;
        if (total != 0) r->data = static_cast<uint8_t*>(machine.allocateBuffer(total, 4096));
        // 16 bytes of list header plus 24 per element: 53 elements take 1288 bytes. Room for one
        // element is kept even when there are none.
        r->sgStorage.assign(16 + 24 * (elementBytes.empty() ? 1 : elementBytes.size()), 0);
        STOR_SCATTER_GATHER_LIST* sg = r->sg();
        sg->NumberOfElements = static_cast<ULONG>(elementBytes.size());
        uint32_t at = 0;
        for (size_t i = 0; i < elementBytes.size(); ++i) {
            // The address is looked up for each element, so separate elements need not be
            // physically adjacent.
            sg->List[i].PhysicalAddress.QuadPart = static_cast<LONGLONG>(machine.physicalAddress(r->data + at));
            sg->List[i].Length = elementBytes[i];
            at += elementBytes[i];
        }
        bool queued = AhciPort::isNcqCommand(ataCommand);
        // Only these two opcodes count as writes; anything else gets the read direction in the
        // header and flags.
        bool write = ataCommand == 0x35 || ataCommand == 0x61;
        // The low bits give the command FIS length in dwords (5, or 20 bytes) and the upper half
        // the PRDT entry count. A 53-element read yields 0x00350005.
        ULONG dw0 = 5 | (write ? ahcireg::kHeaderWrite : 0) | static_cast<ULONG>(elementBytes.size()) << 16;
        std::memcpy(r->ext.headerImage, &dw0, 4);
        UCHAR* fis = r->ext.commandFis;
        fis[kFisType] = kFisTypeRegisterH2D;
        fis[kFisFlags] = kFisCommandBit;
        fis[kFisCommand] = ataCommand;
        fis[kFisLba0] = static_cast<UCHAR>(lba);
        fis[kFisLba1] = static_cast<UCHAR>(lba >> 8);
        fis[kFisLba2] = static_cast<UCHAR>(lba >> 16);
        // The two highest LBA bytes stay zero, so lba must fit in 32 bits.
        fis[kFisLba3] = static_cast<UCHAR>(lba >> 24);
        fis[kFisDevice] = 0x40;
        if (queued) {
            // FPDMA commands carry the sector count in the features fields, because the count
            // field holds the tag. 300 sectors (0x12C) become 0x2C here and 0x01 in the expanded
            // byte.
            fis[kFisFeatures] = static_cast<UCHAR>(sectors);
            fis[kFisFeaturesExp] = static_cast<UCHAR>(sectors >> 8);
        } else {
            fis[kFisCount] = static_cast<UCHAR>(sectors);
            fis[kFisCountExp] = static_cast<UCHAR>(sectors >> 8);
        }
        r->ext.sgList = elementBytes.empty() ? nullptr : sg;
        r->ext.completionRoutine = &recordCompletion;
        r->ext.flags = AhciSrbBuilt | AhciSrbInternal | (write ? AhciSrbDataOut : AhciSrbDataIn);
        r->srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        r->srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        // Taken from the last bringUp(), so requests for a port other than 0 must be built after
        // it.
        r->srb.TargetId = static_cast<UCHAR>(portNumber);
        r->srb.DataTransferLength = total;
        r->srb.DataBuffer = r->data;
        r->srb.SrbExtension = &r->ext;
        r->srb.CdbLength = 16;
        // Only the opcode is filled in: WRITE(16), SYNCHRONIZE CACHE(16) or READ(16). The LBA and
        // length are carried by the FIS alone.
        r->srb.Cdb[0] = write ? 0x8A : (ataCommand == 0xEA ? 0x91 : 0x88);
        // Moving the unique_ptr leaves the Request where it is, so the pointers among srb, ext and
        // the list stay valid as the vector grows.
        requests.push_back(std::move(r));
        return requests.back().get();
    }

    // Cuts by length alone, which matches page boundaries because the buffer is page-aligned:
    // 10000 bytes give 4096, 4096 and 1808.
    static std::vector<uint32_t> splitAtPages(uint32_t bytes) {
        std::vector<uint32_t> out;
        while (bytes > 0) {
            uint32_t e = bytes > 4096 ? 4096 : bytes;
            out.push_back(e);
            bytes -= e;
        }
        return out;
    }

    // The port's interrupt as the message routine and the DPC handle it.
    void interrupt() { port->serviceInterrupt(true); }

    // Finds the first entry only, so a double completion does not show here. The pointer is good
    // until the list next changes.
    const Completion* completionOf(Request* r) const {
        for (const auto& c : completions()) {
            if (c.srb == &r->srb) return &c;
        }
        return nullptr;
    }

    uint32_t capValue;
    uint32_t piValue;
    void* adapter = nullptr;
    void* piece = nullptr;
    PlatformTimerList timers{};
    QueuedSpinLock startIoLock{};
    AhciCommandMemoryLayout layout{};
    std::unique_ptr<AhciHbaDouble> hba;
    // Must be set before bringUp(), by the double or by the derived fixture.
    volatile UCHAR* abarBase = nullptr;
    std::unique_ptr<AhciPort> port;
    StepsRecorder steps;
    // Declared before device, which holds its address, so it is destroyed after it.
    PortDouble devicePort;
    std::unique_ptr<TestDevice> device;
    std::vector<std::unique_ptr<Request>> requests;
    unsigned portNumber = 0;
};

}  // namespace ahci_test
