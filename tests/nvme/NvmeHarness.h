// The NVMe child driver on a bench: this harness plays the remapping bus
// driver (the child slot, the prefix in front of the child extension, the
// child-port services and the interrupt routing of the child's messages) and
// the top adapter whose platform context the child joins, with the NVMe
// controller model behind the child's register BAR.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "hw/nvme/NvmeController.h"
#include "hw/pci/PciFunction.h"
#include "hw/qemu/QemuDevice.h"
#include "nvme/NvmePort.h"
#include "os/kernel/Machine.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildSlot.h"
#include "tests/os/MachineFixture.h"

namespace nvmetest {

// Which controller answers behind the child's register BAR.
enum class Device { Model, Qemu };

struct HarnessOptions {
    Device device = Device::Model;
    hbxhw::nvme::NvmeConfig drive;   // the model's configuration
    hbxhw::qemu::QemuConfig qemu;    // QEMU's (an "nvme" device)
    unsigned qemuIntxLine = 21;      // the IOAPIC line of slot 1's INTA on QEMU's q35
    ULONG interruptMode = ChildInterruptMsix;  // or ChildInterruptMsi, ChildInterruptNone (INTx)
    ULONG messages = 9;                        // messages the bus driver gives the child
    ULONG controllerIndex = 2;
};

// What the child told the bus driver, as the harness's child-port services record it.
struct BusRecord {
    std::vector<SCSI_REQUEST_BLOCK*> completed;
    ULONG doubleCompletions = 0;  // completions of a request already completed and not yet released
    ULONG busChanges = 0;
    ULONG deviceBusy = 0;
    std::map<SCSI_REQUEST_BLOCK*, STOR_SCATTER_GATHER_LIST*> lists;
    std::vector<ULONG> pauses;  // the time-out of each pause of the unit, in seconds
    ULONG resumes = 0;
    ULONG activations = 0;            // runtime power references taken
    ULONG idles = 0;                  // and given back
    ULONG activateStatus = 0;         // what a power reference request answers
    // The function reset the bus driver performs for the child (the platform's reset method,
    // then the function's configuration restored): what it does to the device, and how often
    // it was asked for. Unset: the platform has no such method.
    std::function<bool()> functionReset;
    ULONG functionResets = 0;
    // The platform's slot power methods ("VPOF", "VPON") as the child evaluated them, what
    // each does (unset: the platform has none, the evaluation fails) and how often the bus
    // driver programmed the function again afterwards.
    std::vector<std::string> slotMethods;
    std::function<NTSTATUS(const std::string& method)> slotMethod;
    ULONG functionRestores = 0;
    std::function<void()> functionRestore;
    // The adapter's runtime power registration: the description as registered, what the
    // registration answers and whether it grants D3 cold.
    std::vector<UCHAR> poFxDescription;
    ULONG poFxStatus = 0;
    BOOLEAN d3ColdGrant = 0;
};
BusRecord& bus();

hbxos::MachineConfig machineWith(unsigned processors);

class NvmeHarness : public MachineTest {
protected:
    explicit NvmeHarness(HarnessOptions options = {}, unsigned processors = 4);
    // On a machine of that configuration (its processor groups and memory).
    NvmeHarness(HarnessOptions options, hbxos::MachineConfig machineConfig);
    ~NvmeHarness() override;

    // The child's find-adapter; true on SP_RETURN_FOUND.
    ULONG findAdapter();
    // Initialize and passive initialization, as the bus driver runs them.
    bool start();
    bool bringUp() { return findAdapter() == SP_RETURN_FOUND && start(); }
    NvmePort* port() { return static_cast<NvmePort*>(childExtension_); }
    void* childExtension() { return childExtension_; }

    // An NVM read or write through the driver's submission path: the SRB carries a
    // scatter-gather list of the given pieces of one data buffer (offset, length).
    struct Io {
        SCSI_REQUEST_BLOCK* srb = nullptr;
        UCHAR* data = nullptr;
        ULONG bytes = 0;
    };
    Io makeIo(bool write, ULONG64 lba, ULONG blocks, ULONG bufferOffset = 0,
              std::vector<ULONG> pieces = {}, bool fua = false);
    // Reads the drive takes and never answers (every read from now on), submitted and on the
    // drive when this returns.
    std::vector<Io> readsInFlight(unsigned count);
    // How often the request was completed so far.
    size_t completions(const Io& io) const;
    // Submits and runs the machine until the SRB completes; returns its SRB status.
    UCHAR run(Io& io);
    void submit(Io& io);
    bool completed(SCSI_REQUEST_BLOCK* srb);
    void freeIo(Io& io);

    hbxhw::nvme::NvmeController& drive() { return *drive_; }
    // QEMU's device, when the harness runs on it (null otherwise or when it did not start).
    hbxhw::qemu::QemuDevice* qemu() { return qemu_.get(); }
    // Why the chosen device is not there (QEMU missing or not starting); empty when it is.
    const std::string& deviceMissing() const { return deviceMissing_; }
    ChildSlot& slot() { return slot_; }
    void* topAdapter() { return topAdapter_; }
    PlatformContext* context() { return context_; }

    void attachQemu();

    HarnessOptions options_;
    std::unique_ptr<hbxhw::nvme::NvmeController> drive_;
    std::unique_ptr<hbxhw::qemu::QemuDevice> qemu_;
    std::string deviceMissing_;
    std::unique_ptr<hbxhw::pci::PciFunction> hostFunction_;
    ChildSlot slot_{};
    void* topAdapter_ = nullptr;
    PlatformContext* context_ = nullptr;
    UCHAR* childBlock_ = nullptr;
    void* childExtension_ = nullptr;
    PORT_CONFIGURATION_INFORMATION* config_ = nullptr;
    ACCESS_RANGE* range_ = nullptr;
    bool found_ = false;
    std::vector<Io> ios_;
};

}  // namespace nvmetest
