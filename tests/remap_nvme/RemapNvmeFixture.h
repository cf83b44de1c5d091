// The NVMe child under the real bus driver, on a machine assembled from a
// description as hbxsim assembles it: the remapping controller with its PCI
// hierarchy and an NVMe controller model on every NVMe function (namespaces in
// RAM here). The layers above the bus driver are played by a recording upper
// layer that also does what StorPort and the transport would do for it: it
// grants the controller's messages with their processors, hands down the
// scatter-gather list of each request, and delivers each controller message to
// the bus driver's message routine at device level on its processor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nvme/NvmePort.h"
#include "nvme/NvmeTemplate.h"
#include "os/acpi/AcpiDriver.h"
#include "remapport/RemapFixture.h"
#include "sim/ControllerView.h"
#include "sim/MachineDescription.h"
#include "sim/PlatformView.h"

namespace remapnvme {

constexpr uint32_t kControllerBus = 0;
constexpr uint32_t kControllerSlot = 0x0E;

inline hbxos::MachineConfig machineOf(const hbxsim::MachineDescription& d) {
    hbxos::MachineConfig c;
    c.seed = d.seed;
    c.processors = d.processors;
    c.memoryBytes = std::max<uint64_t>(d.memoryBytes, 512ull << 20);
    return c;
}

class NvmeUpper : public remaptest::RecordingUpper {
public:
    NvmeUpper(void* storExt, unsigned processors) : RecordingUpper(storExt), processors_(processors) {}

    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK* srb, void*) override {
        auto it = lists.find(srb);
        return it == lists.end() ? nullptr : it->second;
    }
    // Message i runs on processor i modulo the processor count, as StorPort spreads them.
    KAFFINITY affinityOf(ULONG message) const { return KAFFINITY{1} << (message % processors_); }
    bool messageInterruptInformation(ULONG message, GROUP_AFFINITY* affinity) override {
        if (message >= grantedMessages) return false;
        *affinity = GROUP_AFFINITY{affinityOf(message), 0, {}};
        return true;
    }
    ULONG initializePerformanceOptimizations(ULONG, ULONG, ULONG, ULONG, GROUP_AFFINITY* targets) override {
        if (targets != nullptr) {
            for (ULONG i = 0; i < grantedMessages; ++i) targets[i] = GROUP_AFFINITY{affinityOf(i), 0, {}};
        }
        return STOR_STATUS_SUCCESS;
    }
    ULONG activeProcessorCount() override { return processors_; }

    std::map<SCSI_REQUEST_BLOCK*, STOR_SCATTER_GATHER_LIST*> lists;

private:
    unsigned processors_;
};

class RemapNvmeTest : public MachineTest {
protected:
    explicit RemapNvmeTest(hbxsim::MachineDescription description = hbxsim::MachineDescription::builtIn())
        : MachineTest(machineOf(description)), description_(std::move(description)) {
        remaptest::setNormalMode();
        setChildMiniports(nullptr, nvmeMiniportEntries());
        initializePortTemplates(&remaptest::fakeDriverObject, nullptr);
        unsigned functions = description_.ahciPorts ? 1u : 0u;
        for (const auto& d : description_.drives) functions += d.bus == hbxsim::DriveBus::Nvme;
        hbxsim::installDefaultPlatform(kControllerBus, kControllerSlot, functions, false);
        controller = std::make_unique<hbxsim::ControllerModel>(description_, kControllerBus, kControllerSlot);
        for (const auto& d : description_.drives) {
            if (auto* model = controller->nvme(d.name)) model->keepHistory(true);
        }
    }

    ~RemapNvmeTest() override { stop(); }

    hbxhw::jox::JoxController& jox() { return controller->jox(); }

    // Find-adapter, initialize and passive initialization of the bus driver and its children,
    // as the transport runs them. Returns find-adapter's answer.
    ULONG start() {
        const auto& c = jox().config();
        storExt = machine.createAdapter(256);
        hbxos::AcpiDriver::current().attach(storExt, hbxsim::kControllerAcpiPath);
        config = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine.allocateBuffer(sizeof *config));
        std::memset(config, 0, sizeof *config);
        config->Length = sizeof *config;
        config->SystemIoBusNumber = c.systemBus;
        config->SlotNumber = c.slot;
        ranges = static_cast<ACCESS_RANGE*>(machine.allocateBuffer(3 * sizeof(ACCESS_RANGE)));
        const uint64_t bases[3] = {c.bar0Address, c.bar1Address, c.bar2Address};
        const uint64_t sizes[3] = {c.bar0Size, c.bar1Size, c.bar2Size};
        for (int i = 0; i < 3; ++i) {
            ranges[i].RangeStart.QuadPart = static_cast<LONGLONG>(bases[i]);
            ranges[i].RangeLength = static_cast<ULONG>(sizes[i]);
            ranges[i].RangeInMemory = TRUE_B;
        }
        config->AccessRanges = ranges;
        config->NumberOfAccessRanges = 3;
        context = PlatformContext::acquire(storExt, config, "VolPort");
        upper = std::make_unique<NvmeUpper>(storExt, machine.config().processors);
        upper->grantedMessages = grantedMessages != 0 ? grantedMessages : c.msixVectors;
        const size_t bytes = sizeof(RemapPortExtensionPrefix) + RemapPort::extensionBytes();
        block = static_cast<UCHAR*>(machine.allocateBuffer(bytes, 64));
        std::memset(block, 0, bytes);
        reinterpret_cast<RemapPortExtensionPrefix*>(block)->transport = upper.get();
        ext = block + sizeof(RemapPortExtensionPrefix);
        // The controller's messages reach the bus driver's message routine at device level.
        jox().onMessage = [this](unsigned message) {
            if (!found) return;
            // StorPort connects only the messages it granted: any other is lost.
            if (message >= upper->grantedMessages) {
                ++lostMessages;
                return;
            }
            void* e = ext;
            KAFFINITY mask = upper->affinityOf(message);
            unsigned cpu = 0;
            while (!(mask >> cpu & 1)) ++cpu;
            machine.interrupt(cpu, 8, [e, message] { RemapPortMSInterrupt(e, message); });
        };
        ULONG answer = RemapPortFindAdapter(ext, nullptr, nullptr, nullptr, config, nullptr);
        found = answer == SP_RETURN_FOUND;
        if (!found) return answer;
        RemapPortInitialize(ext);
        if (upper->passiveInit != nullptr) upper->passiveInit(ext);
        machine.runUntilIdle(10'000'000);
        return answer;
    }

    // The adapter's removal fanned out to the children, which tear themselves down; the bus
    // driver's record goes with it.
    void stop() {
        if (found) {
            SCSI_REQUEST_BLOCK* srb = pnpRemove();
            ASSERT_TRUE(machine.runUntil([&] { return isCompleted(srb); }, 10'000'000));
            found = false;
            machine.runUntilIdle(10'000'000);
            release(srb);
        }
        if (context) {
            PlatformContext::release(storExt);
            context = nullptr;
            hbxos::AcpiDriver::current().detach(storExt);
        }
        PlatformContext::resetTable();
        controller.reset();
    }

    RemapPort* port() { return RemapPort::fromExtension(ext); }

    // The found NVMe children in path order.
    std::vector<ChildSlot*> nvmeSlots() {
        std::vector<ChildSlot*> out;
        for (ULONG s = 0; s < kChildSlotCount; ++s) {
            ChildSlot& slot = port()->slots[s];
            if (slot.found && slot.kind == ChildKindNvme) out.push_back(&slot);
        }
        return out;
    }
    static NvmePort* child(ChildSlot* slot) { return static_cast<NvmePort*>(slot->deviceExtension); }
    // The drive the description put on a child's function.
    hbxhw::nvme::NvmeController* modelOf(ChildSlot* slot) {
        for (const auto& d : description_.drives) {
            if (controller->nvmeFunction(d.name) == pciFunctionOf(slot)) return controller->nvme(d.name);
        }
        return nullptr;
    }
    // The model's function behind the bus driver's record of it, matched by bus number.
    hbxhw::pci::PciFunction* pciFunctionOf(ChildSlot* slot) {
        for (const auto& d : description_.drives) {
            hbxhw::pci::PciFunction* f = controller->nvmeFunction(d.name);
            if (f == nullptr || f->bus() == nullptr || f->bus()->bridge() == nullptr) continue;
            if (f->bus()->bridge()->secondaryBus() == slot->pciFunction->busNumber) return f;
        }
        return nullptr;
    }

    // ---------------------------------------------------------------- requests

    struct Request {
        SCSI_REQUEST_BLOCK* srb = nullptr;
        UCHAR* buffer = nullptr;  // data starts at buffer + offset
        ULONG offset = 0;
        ULONG bytes = 0;
        UCHAR* data() const { return buffer + offset; }
    };

    // An SRB with the bus driver's extension (the child's part, the bus driver's part, the tag
    // of the layers above) and, for data, a buffer and its scatter-gather list: the buffer's
    // pages in order, or the given pieces (each split at page ends as the platform's list is).
    Request request(UCHAR path, ULONG bytes, bool out, ULONG offset = 0, std::vector<ULONG> pieces = {}) {
        Request r;
        r.srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(r.srb, 0, sizeof(SCSI_REQUEST_BLOCK));
        r.srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        r.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        r.srb->PathId = path;
        const size_t extBytes = remapPortSrbExtensionSize() + 16;
        r.srb->SrbExtension = machine.allocateBuffer(extBytes, 4096);
        std::memset(r.srb->SrbExtension, 0, extBytes);
        r.srb->SenseInfoBuffer = machine.allocateBuffer(32);
        r.srb->SenseInfoBufferLength = 18;
        r.srb->TimeOutValue = 10;
        if (bytes != 0) {
            r.offset = offset;
            r.bytes = bytes;
            r.buffer = static_cast<UCHAR*>(machine.allocateBuffer(bytes + offset + 8192, 4096));
            r.srb->SrbFlags = out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
            r.srb->DataTransferLength = bytes;
            r.srb->DataBuffer = r.data();
            if (pieces.empty()) pieces.push_back(bytes);
            std::vector<std::pair<uint64_t, ULONG>> elements;
            ULONG at = 0;
            for (ULONG len : pieces) {
                ULONG done = 0;
                while (done < len) {
                    UCHAR* va = r.data() + at + done;
                    ULONG inPage = static_cast<ULONG>(4096 - (reinterpret_cast<uintptr_t>(va) & 4095));
                    ULONG take = std::min(inPage, len - done);
                    uint64_t pa = machine.physicalAddress(va);
                    if (!elements.empty() && done != 0 && elements.back().first + elements.back().second == pa) {
                        elements.back().second += take;
                    } else {
                        elements.push_back({pa, take});
                    }
                    done += take;
                }
                at += len;
            }
            auto* list = static_cast<STOR_SCATTER_GATHER_LIST*>(machine.allocateBuffer(16 + 24 * elements.size()));
            list->NumberOfElements = static_cast<ULONG>(elements.size());
            for (size_t i = 0; i < elements.size(); ++i) {
                list->List[i].PhysicalAddress.QuadPart = static_cast<LONG64>(elements[i].first);
                list->List[i].Length = elements[i].second;
            }
            upper->lists[r.srb] = list;
        }
        requests_.push_back(r);
        return r;
    }

    bool isCompleted(SCSI_REQUEST_BLOCK* srb) const {
        return std::find(upper->completed.begin(), upper->completed.end(), srb) != upper->completed.end();
    }

    void release(SCSI_REQUEST_BLOCK* srb) {
        if (upper) {
            upper->completed.erase(std::remove(upper->completed.begin(), upper->completed.end(), srb),
                                   upper->completed.end());
            auto it = upper->lists.find(srb);
            if (it != upper->lists.end()) {
                machine.freeBuffer(it->second);
                upper->lists.erase(it);
            }
        }
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            if (it->srb != srb) continue;
            if (it->buffer) machine.freeBuffer(it->buffer);
            requests_.erase(it);
            break;
        }
        machine.freeBuffer(srb->SrbExtension);
        machine.freeBuffer(srb->SenseInfoBuffer);
        machine.freeBuffer(srb);
    }
    void release(const Request& r) { release(r.srb); }

    // Through the bus driver's routing: build-I/O, then start-I/O when build-I/O passes it on,
    // both at DISPATCH_LEVEL on the processor given.
    void route(SCSI_REQUEST_BLOCK* srb, unsigned processor = 0) {
        void* e = ext;
        machine.queueDpc(processor, [e, srb] {
            if (RemapPortBuildIo(e, srb)) RemapPortStartIo(e, srb);
        });
    }

    // An NVM read or write submitted through the child's submission path on I/O queue `queue`
    // (as the translation would hand it down), at DISPATCH_LEVEL.
    void submitNvm(ChildSlot* slot, const Request& r, bool write, ULONG64 lba, bool fua, UCHAR queue) {
        NvmePort* nvme = child(slot);
        remapPortSrbPart(r.srb)->savedPath = slot->childIndex;
        r.srb->PathId = 0;
        NvmeCommand* command = commandOf(r.srb);
        command->reset();
        command->srb = r.srb;
        NvmeCommandRecord record{};
        record.kind = NvmeCommandKindNvm;
        record.entry.cdw0 = write ? 0x01 : 0x02;
        record.entry.nsid = nvme->namespace0()->nsid;
        record.entry.cdw10 = static_cast<ULONG>(lba);
        record.entry.cdw11 = static_cast<ULONG>(lba >> 32);
        record.entry.cdw12 = (r.bytes / nvme->namespace0()->blockSize - 1) | (fua ? 1u << 30 : 0);
        command->setRecord(record);
        command->routine = &Translator::completeTranslatedCommand;
        SCSI_REQUEST_BLOCK* srb = r.srb;
        machine.queueDpc(queue % machine.config().processors, [nvme, srb, queue] {
            NvmeCommand* c = commandOf(srb);
            if (nvme->translator.buildPrps(srb->DataTransferLength, srb) != Translator::PrpBuilt) {
                srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
                ChildPortNotification(RequestComplete, nvme, srb);
                return;
            }
            c->queueIndex = queue;
            nvme->submitCommand(srb);
        });
    }

    SCSI_REQUEST_BLOCK* pnpRemove() {
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        std::memset(srb, 0, sizeof(SCSI_REQUEST_BLOCK));
        auto* pnp = reinterpret_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
        pnp->Length = sizeof(SCSI_REQUEST_BLOCK);
        pnp->Function = SRB_FUNCTION_PNP;
        pnp->PnPAction = StorRemoveDevice;
        pnp->SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
        srb->SrbExtension = machine.allocateBuffer(remapPortSrbExtensionSize() + 16, 4096);
        std::memset(srb->SrbExtension, 0, remapPortSrbExtensionSize() + 16);
        srb->SenseInfoBuffer = machine.allocateBuffer(32);
        route(srb);
        return srb;
    }

    hbxsim::MachineDescription description_;
    std::unique_ptr<hbxsim::ControllerModel> controller;
    void* storExt = nullptr;
    PORT_CONFIGURATION_INFORMATION* config = nullptr;
    ACCESS_RANGE* ranges = nullptr;
    PlatformContext* context = nullptr;
    std::unique_ptr<NvmeUpper> upper;
    UCHAR* block = nullptr;
    void* ext = nullptr;
    bool found = false;
    ULONG grantedMessages = 0;  // messages StorPort grants the controller; 0: all it has
    uint64_t lostMessages = 0;  // messages raised that StorPort never connected
    std::vector<Request> requests_;
};

}  // namespace remapnvme
