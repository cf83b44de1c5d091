/*
 * Builds a simulated machine around one NVMe child port and plays the bus driver beneath it. The
 * constructor prepares the driver globals, the top adapter, a simulated or QEMU drive, the child's
 * slot and its extension; findAdapter and then start bring the port up. Requests go from makeIo
 * through submit to the drive, and come back through ChildPortNotification into bus().completed,
 * where run and completed look for them. The ChildPort functions at the end have no harness
 * pointer, so they share counters, hooks and scatter lists with it through bus().
 */
#include "tests/nvme/NvmeHarness.h"

#include <cstdarg>
#include <algorithm>
#include <stdexcept>

#include "nvme/Translator.h"
#include "os/hal/MmioSpace.h"
#include "platform/Pool.h"
#include "nt/pofx.h"
#include "nt/acpi.h"
#include "remapport/ChildPort.h"

namespace nvmetest {

namespace {
// The physical address of the registers. The drive's mapping and the slot's registerRange both use
// it and have to agree, or the port would look for registers where no drive answers.
constexpr uint64_t kBar0 = 0xFE100000;
constexpr uint32_t kBus = 0;
constexpr uint32_t kSlot = 0x0E;
// Only its address is used, as a driver object pointer that is not null.
int fakeDriverObject;
}  // namespace

// A single record for the whole process. Each harness constructor replaces it, so two harnesses
// alive at once would overwrite each other's counts and hooks.
BusRecord& bus() {
    static BusRecord record;
    return record;
}

hbxos::MachineConfig machineWith(unsigned processors) {
    hbxos::MachineConfig c;
    c.processors = processors;
    c.memoryBytes = 512ull << 20;
    return c;
}

NvmeHarness::NvmeHarness(HarnessOptions options, unsigned processors)
    : NvmeHarness(std::move(options), machineWith(processors)) {}

NvmeHarness::NvmeHarness(HarnessOptions options, hbxos::MachineConfig machineConfig)
    : MachineTest(std::move(machineConfig)), options_(std::move(options)) {
    // The record outlives a test, so completions, lists and hooks from the previous one are
    // dropped before anything here can use them.
    bus() = BusRecord{};
    DriverGlobals* g = getDriverGlobals();
    // Set back before initDriverGlobals, so that each harness initialises from the same mode
    // whatever the test before it left.
    g->operatingMode = OperatingMode::Uninitialized;
    initDriverGlobals(g, &fakeDriverObject, nullptr);
    setDumpArena(nullptr, 0);
    resetWppTrace();

    // The top adapter: the remapping controller's function and the volume port's extension.
    hbxhw::pci::FunctionIdentity id;
    id.vendorId = 0x1E5A;
    id.deviceId = 0x4A0B;
    // PCI class 0x01 with subclass 0x04 is a RAID mass storage controller.
    id.baseClass = 0x01;
    id.subclass = 0x04;
    hostFunction_ = std::make_unique<hbxhw::pci::PciFunction>(id);
    hostFunction_->attach(kBus, kSlot);
    topAdapter_ = machine.createAdapter(256);
    config_ = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine.allocateBuffer(sizeof *config_));
    std::memset(config_, 0, sizeof *config_);
    config_->Length = sizeof *config_;
    // The same bus and slot the host function was attached to just above, so that the
    // configuration leads to that function.
    config_->SystemIoBusNumber = kBus;
    config_->SlotNumber = kSlot;
    context_ = PlatformContext::acquire(topAdapter_, config_, "VolPort");

    // The simulated drive's size is the default. It also stays when QEMU could not be attached:
    // construction then goes on without a drive, and deviceMissing_ holds the reason.
    uint64_t barBytes = hbxhw::nvme::NvmeController::kBar0Size;
    if (options_.device == Device::Qemu) {
        attachQemu();
        if (qemu_) barBytes = qemu_->bar0Size();
    } else {
        drive_ = std::make_unique<hbxhw::nvme::NvmeController>(options_.drive);
        drive_->mapBar0(kBar0);
        hbxhw::nvme::InterruptMode mode = options_.interruptMode == ChildInterruptMsix ? hbxhw::nvme::InterruptMode::MsiX
                                          : options_.interruptMode == ChildInterruptMsi
                                              ? hbxhw::nvme::InterruptMode::Msi
                                              : hbxhw::nvme::InterruptMode::Intx;
        // MSI gets exactly one vector. For the other modes the count is at least one, so options
        // with messages = 0 still give the drive a vector.
        drive_->setInterruptMode(mode, options_.interruptMode == ChildInterruptMsi ? 1 : std::max(1u, options_.messages));
        // A function-level reset resets the controller behind the function; the interrupt
        // mode the harness set stays, as the bus driver restores the function's configuration.
        bus().functionReset = [this] {
            drive_->controllerReset();
            return true;
        };
        // After a power cycle the bus driver programs the function's BAR and interrupts again.
        bus().functionRestore = [this, mode] {
            drive_->mapBar0(kBar0);
            drive_->setInterruptMode(mode, options_.interruptMode == ChildInterruptMsi ? 1
                                                                                       : std::max(1u, options_.messages));
        };
        // Runs when the drive raises a vector. childExtension_ is read at that moment because it
        // is assigned only at the end of this constructor. Vectors raised while found_ is false
        // are dropped, since there is no port to service them. Vector 5 on 4 processors runs on
        // processor 1, the same rule ChildPortMessageAffinities reports.
        drive_->setInterruptSink([this](unsigned vector) {
            void* ext = childExtension_;
            if (!found_) return;
            ULONG mode = options_.interruptMode;
            unsigned cpu = vector % machine.config().processors;
            machine.interrupt(cpu, 8, [ext, vector, mode] {
                if (mode == ChildInterruptNone) NvmePortInterrupt(ext);
                else NvmePortMessageInterrupt(ext, vector);
            });
        });
    }

    // The child's slot, as the bus driver fills it.
    slot_.kind = ChildKindNvme;
    slot_.attachment = ChildAttachmentOther;
    slot_.assigned = slot_.enabled = 1;
    slot_.childIndex = static_cast<UCHAR>(options_.controllerIndex);
    // The slot's messages start at 1 in the adapter's numbering, while the message service routine
    // is given the drive's own vector, counted from 0.
    slot_.firstMessage = 1;
    slot_.messageCount = options_.interruptMode == ChildInterruptMsix ? options_.messages
                         : options_.interruptMode == ChildInterruptMsi ? 1
                                                                        : 0;
    slot_.interruptMode = options_.interruptMode;
    slot_.vendorId = options_.drive.vendorId;
    slot_.deviceId = options_.drive.deviceId;
    slot_.subsystemId = options_.drive.subsystemId;
    if (qemu_) {
        // The first configuration dword has the vendor in its low half and the device in its high
        // half: 0x00421234 means vendor 0x1234, device 0x0042. These replace the identifiers from
        // the simulated drive's options, so that the port sees the device really attached.
        uint32_t id = qemu_->configRead(0x00, 4);
        slot_.vendorId = static_cast<USHORT>(id);
        slot_.deviceId = static_cast<USHORT>(id >> 16);
        slot_.subsystemId = static_cast<USHORT>(qemu_->configRead(0x2E, 2));
    }
    slot_.registerRange.RangeStart.QuadPart = static_cast<LONG64>(kBar0);
    slot_.registerRange.RangeLength = static_cast<ULONG>(barBytes);
    slot_.registerRange.RangeInMemory = 1;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONG64>(kBar0);
    // The port reaches the registers through this mapping. The destructor gives it back while the
    // top adapter's context still exists.
    slot_.registerMapping = StorPortGetDeviceBase(topAdapter_, PCIBus, 0, pa, static_cast<ULONG>(barBytes), 0);

    // One block holds the prefix and, directly behind it, the port's extension. The port is handed
    // the address after the prefix, so this adjacency is what ties an extension to its slot and to
    // the top adapter.
    size_t bytes = sizeof(ChildExtensionPrefix) + nvmePortExtensionSize();
    childBlock_ = static_cast<UCHAR*>(machine.allocateBuffer(bytes, 64));
    auto* prefix = reinterpret_cast<ChildExtensionPrefix*>(childBlock_);
    prefix->remapPortExtension = topAdapter_;
    prefix->slot = &slot_;
    childExtension_ = childBlock_ + sizeof(ChildExtensionPrefix);
    slot_.deviceExtension = childExtension_;
}

// Order matters here. Pending work runs first, then the port shuts down while its registers,
// context and drive are still there, and the drive goes last. A test that removed the port itself
// clears found_ to skip the first part.
NvmeHarness::~NvmeHarness() {
    if (found_) {
        machine.runUntilIdle(1'000'000);
        port()->uninitialize();
    }
    while (!ios_.empty()) {
        // A copy, because freeIo erases the element from ios_ and goes on using its argument
        // afterwards. The erase is also what ends the loop.
        Io io = ios_.back();
        freeIo(io);
    }
    if (slot_.registerMapping) StorPortFreeDeviceBase(topAdapter_, slot_.registerMapping);
    if (context_) PlatformContext::release(topAdapter_);
    PlatformContext::resetTable();
    drive_.reset();
    qemu_.reset();
}

// Does not throw when QEMU is absent or fails to start: the reason goes into deviceMissing_ and
// qemu_ stays empty. Callers have to test qemu_ before using it.
void NvmeHarness::attachQemu() {
    deviceMissing_ = hbxhw::qemu::qemuUnavailableReason();
    if (!deviceMissing_.empty()) return;
    try {
        qemu_ = std::make_unique<hbxhw::qemu::QemuDevice>(machine, options_.qemu);
        qemu_->mapBar0(kBar0);
    } catch (const std::exception& e) {
        deviceMissing_ = e.what();
        qemu_.reset();
        return;
    }
    hbxhw::qemu::QemuDevice* device = qemu_.get();
    // The bus driver's part: the child's messages (or its line) reach its service routines.
    if (options_.interruptMode == ChildInterruptNone) {
        // A line interrupt has to be acknowledged on both paths. Without a port serviceDone is
        // called at once, otherwise only after the service routine has run and had its chance to
        // quiet the device.
        device->enableIntx(options_.qemuIntxLine, [this, device](unsigned) {
            void* ext = childExtension_;
            if (!found_) {
                device->serviceDone();
                return;
            }
            machine.interrupt(0, 8, [ext, device] {
                NvmePortInterrupt(ext);
                device->serviceDone();
            });
        });
    } else {
        // Capability 0x05 is MSI.
        if (options_.interruptMode == ChildInterruptMsi && device->findCapability(0x05) == 0) {
            // MSI-X with one vector would pass for it, but the driver would mask through INTMS,
            // which the standard leaves undefined under MSI-X: not the same device at all.
            deviceMissing_ = "QEMU's controller has no MSI capability";
            qemu_.reset();
            return;
        }
        unsigned vectors = options_.interruptMode == ChildInterruptMsi ? 1 : std::max(1u, options_.messages);
        device->enableMsix(vectors, [this](unsigned vector) {
            void* ext = childExtension_;
            if (!found_) return;
            unsigned cpu = vector % machine.config().processors;
            machine.interrupt(cpu, 8, [ext, vector] { NvmePortMessageInterrupt(ext, vector); });
        });
    }
}

// Gives the child its own copy of the top adapter's configuration, with the slot's register range
// as its single access range, so that changes the port makes leave config_ alone.
ULONG NvmeHarness::findAdapter() {
    auto* childConfig = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine.allocateBuffer(sizeof *config_));
    std::memcpy(childConfig, config_, sizeof *config_);
    range_ = static_cast<ACCESS_RANGE*>(machine.allocateBuffer(sizeof(ACCESS_RANGE)));
    *range_ = slot_.registerRange;
    childConfig->NumberOfAccessRanges = 1;
    childConfig->AccessRanges = range_;
    char index[8];
    // The port receives the controller's index as text, in the argument string. snprintf keeps it
    // within seven digits and the terminator.
    std::snprintf(index, sizeof index, "%u", options_.controllerIndex);
    ULONG result = NvmePortFindAdapter(childExtension_, nullptr, nullptr, index, childConfig, nullptr);
    // From here on the interrupt sinks deliver and the destructor shuts the port down. Vectors
    // raised during NvmePortFindAdapter itself are therefore dropped unless an earlier call had
    // already succeeded.
    found_ = result == SP_RETURN_FOUND;
    return result;
}

// The second half of bring-up, valid after findAdapter has succeeded. The slot's passiveInitialize
// is looked at only after NvmePortInitialize has returned; if it is still null, the start counts
// as failed.
bool NvmeHarness::start() {
    if (!NvmePortInitialize(childExtension_)) return false;
    if (slot_.passiveInitialize == nullptr) return false;
    return slot_.passiveInitialize(childExtension_) != 0;
}

// Builds a complete read or write without sending it. The port must be up, since the block size
// and namespace come from it, and blocks must be at least 1. The buffers belong to the harness
// until freeIo; the returned Io is a copy of the entry kept in ios_.
NvmeHarness::Io NvmeHarness::makeIo(bool write, ULONG64 lba, ULONG blocks, ULONG bufferOffset,
                                    std::vector<ULONG> pieces, bool fua) {
    Io io;
    ULONG blockSize = port()->namespace0()->blockSize;
    io.bytes = blocks * blockSize;
    io.data = static_cast<UCHAR*>(machine.allocateBuffer(io.bytes + bufferOffset + 8192, 4096));
    io.srb = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    io.srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    io.srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    io.srb->SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    io.srb->DataTransferLength = io.bytes;
    io.srb->DataBuffer = io.data + bufferOffset;
    io.srb->SrbExtension = machine.allocateBuffer(sizeof(NvmeCommand), 4096);
    io.srb->SenseInfoBuffer = machine.allocateBuffer(32);
    io.srb->SenseInfoBufferLength = 18;
    // The list: the given pieces of the buffer, or its physical pages in order.
    if (pieces.empty()) pieces.push_back(io.bytes);
    std::vector<std::pair<uint64_t, ULONG>> elements;
    ULONG at = 0;
    for (ULONG len : pieces) {
        // Each piece is split at physical discontinuities, as the platform's list would be.
        ULONG done = 0;
        while (done < len) {
            UCHAR* va = io.data + bufferOffset + at + done;
            ULONG inPage = static_cast<ULONG>(4096 - (reinterpret_cast<uintptr_t>(va) & 4095));
            // At most up to the next page boundary, as physical addresses are contiguous for
            // certain only within a page. With bufferOffset 512 and 4096 bytes the steps are 3584
            // and then 512 bytes.
            ULONG take = std::min(inPage, len - done);
            uint64_t pa = machine.physicalAddress(va);
            // Neighbouring pages become one element when they also touch physically. The test on
            // done keeps the first chunk of a piece apart from the piece before it, so the borders
            // a caller asked for survive even in contiguous memory.
            if (!elements.empty() && done != 0 && elements.back().first + elements.back().second == pa) {
                elements.back().second += take;
            } else {
                elements.push_back({pa, take});
            }
            done += take;
        }
        at += len;
    }
    // 16 bytes of header and 24 per element, the 64-bit layout of the list: two elements take 64
    // bytes.
    size_t listBytes = 16 + 24 * elements.size();
    auto* list = static_cast<STOR_SCATTER_GATHER_LIST*>(machine.allocateBuffer(listBytes));
    list->NumberOfElements = static_cast<ULONG>(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        list->List[i].PhysicalAddress.QuadPart = static_cast<LONG64>(elements[i].first);
        list->List[i].Length = elements[i].second;
    }
    // ChildPortGetScatterGatherList finds the list by the request's address, so it has to be here
    // before submit builds the PRPs.
    bus().lists[io.srb] = list;

    NvmeCommand* command = commandOf(io.srb);
    // Reset comes before the fields are filled in, because the extension's memory may hold
    // anything.
    command->reset();
    command->srb = io.srb;
    NvmeCommandRecord record{};
    record.kind = NvmeCommandKindNvm;
    // The NVM command set's opcodes: 0x01 is write, 0x02 is read.
    record.entry.cdw0 = write ? 0x01 : 0x02;
    record.entry.nsid = port()->namespace0()->nsid;
    // The 64-bit block address is split, low half in dword 10 and high half in dword 11.
    record.entry.cdw10 = static_cast<ULONG>(lba);
    record.entry.cdw11 = static_cast<ULONG>(lba >> 32);
    // The block count is zero-based, so 8 blocks are sent as 7; a count of 0 would wrap around.
    // Bit 30 is force unit access.
    record.entry.cdw12 = (blocks - 1) | (fua ? 1u << 30 : 0);
    command->setRecord(record);
    command->routine = &Translator::completeTranslatedCommand;
    ios_.push_back(io);
    return io;
}

// Takes the path of a translated command: PRPs first, then a queue, then submission. If the PRPs
// cannot be built, the request is completed here as invalid and never reaches the drive, so
// callers waiting on bus().completed still see it end.
void NvmeHarness::submit(Io& io) {
    NvmeCommand* command = commandOf(io.srb);
    if (port()->translator.buildPrps(io.bytes, io.srb) != Translator::PrpBuilt) {
        io.srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        bus().completed.push_back(io.srb);
        return;
    }
    port()->selectQueue(command);
    port()->submitCommand(io.srb);
}

bool NvmeHarness::completed(SCSI_REQUEST_BLOCK* srb) {
    for (auto* s : bus().completed)
        if (s == srb) return true;
    return false;
}

// Leaves count reads stuck in the simulated drive, for tests that need commands outstanding. It
// needs the simulated drive rather than QEMU, and the fault rule is still armed on return.
std::vector<NvmeHarness::Io> NvmeHarness::readsInFlight(unsigned count) {
    hbxhw::nvme::NvmeFaultRule rule;
    rule.opcode = 0x02;
    rule.times = 0;
    rule.neverComplete = true;
    drive().armFault(rule);
    // Other commands may already be outstanding, so the wait below is relative to this number.
    const uint64_t before = drive().outstanding();
    std::vector<Io> ios;
    for (unsigned i = 0; i < count; ++i) {
        // Eight blocks each, 64 apart: blocks 0 to 7, 64 to 71 and so on, so the reads do not
        // overlap.
        ios.push_back(makeIo(false, 64 * i, 8));
        submit(ios.back());
    }
    // The wait also ends at its time limit and the result is not looked at, so a caller that
    // depends on the number should check outstanding() itself.
    machine.runUntil([&] { return drive().outstanding() >= before + count; }, 10'000'000);
    return ios;
}

// Returns 2 for a request completed twice, which completed() cannot tell from one.
size_t NvmeHarness::completions(const Io& io) const {
    return static_cast<size_t>(std::count(bus().completed.begin(), bus().completed.end(), io.srb));
}

// Returns the status code without its flag bits, or 0xFF if the request did not complete within
// the limit. The two cannot be confused, as a masked status is at most 0x3F.
UCHAR NvmeHarness::run(Io& io) {
    submit(io);
    machine.runUntil([&] { return completed(io.srb); }, 60'000'000'0LL);
    return completed(io.srb) ? static_cast<UCHAR>(io.srb->SrbStatus & 0x3F) : 0xFF;
}

// Gives back what makeIo allocated. The port must no longer hold the request. A second call on the
// same Io does nothing, because srb is cleared at the end, but other copies of that Io keep their
// stale pointers.
void NvmeHarness::freeIo(Io& io) {
    if (io.srb == nullptr) return;
    auto& done = bus().completed;
    // A later request may be allocated at this address. An entry left here would make it look
    // completed already, and its real completion would be reported as a second one.
    done.erase(std::remove(done.begin(), done.end(), io.srb), done.end());
    for (auto it = ios_.begin(); it != ios_.end(); ++it) {
        if (it->srb == io.srb) {
            // Erasing invalidates the iterator, so the loop has to stop at the match.
            ios_.erase(it);
            break;
        }
    }
    auto it = bus().lists.find(io.srb);
    if (it != bus().lists.end()) {
        machine.freeBuffer(it->second);
        bus().lists.erase(it);
    }
    // The extension and sense buffer are reached through the request block, so they are freed
    // before it.
    machine.freeBuffer(io.srb->SrbExtension);
    machine.freeBuffer(io.srb->SenseInfoBuffer);
    machine.freeBuffer(io.srb);
    machine.freeBuffer(io.data);
    io.srb = nullptr;
}

}  // namespace nvmetest

// ---- the child-port services, as the bus driver would provide them

STOR_SCATTER_GATHER_LIST* ChildPortGetScatterGatherList(PVOID, SCSI_REQUEST_BLOCK* srb) {
    // A request that did not come from makeIo has no entry and gets a null list.
    auto it = nvmetest::bus().lists.find(srb);
    return it == nvmetest::bus().lists.end() ? nullptr : it->second;
}

void ChildPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID childExtension, ...) {
    va_list ap;
    va_start(ap, childExtension);
    if (type == RequestComplete) {
        // The extra argument is read only for this type, the one case here that relies on a
        // request being passed.
        auto* srb = va_arg(ap, SCSI_REQUEST_BLOCK*);
        auto& done = nvmetest::bus().completed;
        // The port above owns a request again once it is completed: a second completion of
        // one it still holds is a fault the port would punish.
        if (std::find(done.begin(), done.end(), srb) != done.end()) {
            ++nvmetest::bus().doubleCompletions;
            ADD_FAILURE() << "request " << srb << " (function 0x" << std::hex << int(srb->Function) << ", CDB 0x"
                          << int(srb->Cdb[0]) << ") completed twice";
        }
        // Recorded even when it is a repeat, so that completions() can count it.
        done.push_back(srb);
    } else if (type == BusChangeDetected) {
        ++nvmetest::bus().busChanges;
    }
    va_end(ap);
}

// Counts the call and reports success; no queue is actually held back. The pause and resume
// services below work the same way, with pause also keeping each timeout.
BOOLEAN RpiDeviceBusy(PVOID, UCHAR, UCHAR, UCHAR, ULONG) {
    ++nvmetest::bus().deviceBusy;
    return 1;
}

ULONG ChildPortPoFxIdleComponent(PVOID, STOR_ADDRESS*) {
    ++nvmetest::bus().idles;
    return 0;
}

ULONG ChildPortPoFxActivateComponent(PVOID, STOR_ADDRESS*) {
    ++nvmetest::bus().activations;
    // Taken from the record, so a test can choose the answer the port gets.
    return nvmetest::bus().activateStatus;
}

BOOLEAN ChildPortPauseDevice(PVOID, UCHAR, UCHAR, UCHAR, ULONG timeoutSeconds) {
    nvmetest::bus().pauses.push_back(timeoutSeconds);
    return 1;
}

BOOLEAN ChildPortResumeDevice(PVOID, UCHAR, UCHAR, UCHAR) {
    ++nvmetest::bus().resumes;
    return 1;
}

// Answers with the status and D3 cold grant chosen in the record. The description is kept as raw
// bytes, so a test can inspect it after the caller's structure is gone.
ULONG ChildPortInitializePoFxPower(PVOID, STOR_ADDRESS* address, STOR_POFX_DEVICE* device, BOOLEAN* d3ColdEnabled) {
    auto& b = nvmetest::bus();
    // The description is captured only from calls without an address, so a call naming a unit
    // leaves the stored one untouched.
    if (address == nullptr && device != nullptr) {
        const auto* raw = reinterpret_cast<const UCHAR*>(device);
        const ULONG header = device->Version == STOR_POFX_DEVICE_VERSION_V3 ? 24 : 16;
        const auto* component = reinterpret_cast<const STOR_POFX_COMPONENT_V2*>(raw + header);
        // Covers the header (24 bytes for version 3, otherwise 16), the first component at its
        // declared size and one further idle state. The caller's block has to be at least that
        // long.
        const ULONG bytes = header + component->Size + sizeof(STOR_POFX_COMPONENT_IDLE_STATE);
        b.poFxDescription.assign(raw, raw + bytes);
    }
    if (d3ColdEnabled != nullptr) *d3ColdEnabled = b.d3ColdGrant;
    return b.poFxStatus;
}

ULONG ChildPortResetPciFunction(PVOID) {
    ++nvmetest::bus().functionResets;
    auto& reset = nvmetest::bus().functionReset;
    // Without a hook the reset fails. The constructor installs one only for the simulated drive,
    // so with QEMU this reports failure unless a test sets its own.
    return reset && reset() ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
}

NTSTATUS ChildPortInvokeAcpiMethod(PVOID, ULONG methodName, PVOID input, ULONG inputLength, PVOID, ULONG) {
    std::string name;
    // The name is four characters packed low byte first: 0x5F4E4F5F unpacks to "_ON_".
    for (int i = 0; i < 4; ++i) name.push_back(static_cast<char>(methodName >> (8 * i)));
    auto& b = nvmetest::bus();
    // Noted before the input is checked, so refused calls appear in the record too.
    b.slotMethods.push_back(name);
    // The evaluation's input as StorPort checks it: a complex buffer naming the method.
    ULONG header[3] = {};
    if (input == nullptr || inputLength < sizeof header) return static_cast<NTSTATUS>(STOR_STATUS_INVALID_PARAMETER);
    std::memcpy(header, input, sizeof header);
    // The method is named twice, as an argument and in the second dword of the input, and the two
    // have to match.
    if (header[0] != ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE || header[1] != methodName) {
        return static_cast<NTSTATUS>(STOR_STATUS_INVALID_PARAMETER);
    }
    if (!b.slotMethod) return static_cast<NTSTATUS>(STOR_STATUS_UNSUCCESSFUL);
    return b.slotMethod(name);
}

ULONG ChildPortRestorePciFunction(PVOID) {
    auto& b = nvmetest::bus();
    ++b.functionRestores;
    // Unlike the reset, a missing hook still counts as success.
    if (b.functionRestore) b.functionRestore();
    return STOR_STATUS_SUCCESS;
}

// The bus driver's message table as the harness delivers the messages: the child's message i
// runs on processor i modulo the processor count.
ULONG ChildPortMessageAffinities(PVOID, GROUP_AFFINITY* table, ULONG entries) {
    auto* machine = hbxos::Machine::current();
    // Falls back to one processor when no machine exists, which also keeps the modulo below from
    // dividing by zero.
    const unsigned processors = machine != nullptr ? machine->config().processors : 1;
    for (ULONG i = 0; i < entries; ++i) {
        table[i] = GROUP_AFFINITY{};
        // Message 5 on 4 processors gives 1 << 1 = 0x2. The one is a KAFFINITY so that the shift
        // can reach processor 63.
        table[i].Mask = KAFFINITY{1} << (i % processors);
    }
    return entries;
}

// The harness wires every message of the slot to the drive: all of them arrive.
ULONG ChildPortMessageCount(PVOID childExtension) {
    ChildSlot* slot = childSlotOf(childExtension);
    if (slot == nullptr) return 0;
    // An extension without a slot has no messages, MSI has its single one, and a line interrupt
    // counts as none.
    if (slot->interruptMode == ChildInterruptMsix) return slot->messageCount;
    return slot->interruptMode == ChildInterruptMsi ? 1 : 0;
}
