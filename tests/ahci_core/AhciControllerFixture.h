// An AHCI controller over the register-level HBA double, found the way the bus
// driver finds a child: a child extension behind its ChildExtensionPrefix and
// ChildSlot, a platform context shared with the StorPort adapter above, the
// HBA's BAR mapped into the slot, and the slot's share of command memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AhciHbaDouble.h"
#include "ahci/AhciController.h"
#include "ahci/AhciMiniport.h"
#include "nt/storport.h"
#include "os/MachineFixture.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "remapport/ChildSlot.h"

namespace ahci_test {

// A port's request layer as the controller sees it, recorded.
class RequestsRecorder final : public AhciPortRequests {
public:
    void buildIo(SCSI_REQUEST_BLOCK* srb) override { built.push_back(srb); }
    // Records the request first and then stamps startStatus on it, so a test picks in advance what
    // the controller finds in SrbStatus when the call returns. With the default,
    // SRB_STATUS_PENDING, the request stays open.
    void startIo(SCSI_REQUEST_BLOCK* srb) override {
        started.push_back(srb);
        srb->SrbStatus = startStatus;
    }
    ULONG unitControl(ULONG type, void*) override {
        unitControls.push_back(type);
        return 0;
    }
    // The answer says whether the port began a power-up run. On false the adapter's D0 has nothing
    // to wait for from this port; on true it stays pending until portPowerTransitionDone is called
    // for it.
    bool powerUp(LONG action) override {
        powerUps.push_back(action);
        return powerUpStarts;
    }
    void powerDown(LONG action) override { powerDowns.push_back(action); }
    bool powerStateUnknown() const override { return stateUnknown; }
    void enterConnectedStandby() override { ++standbyEnters; }
    void exitConnectedStandby() override { ++standbyExits; }
    void reconfigureApm(bool) override { ++apmChanges; }
    bool storageD3Enabled() override { return d3Enabled; }

    UCHAR startStatus = SRB_STATUS_PENDING;
    bool powerUpStarts = false;
    bool stateUnknown = false;
    bool d3Enabled = true;
    std::vector<SCSI_REQUEST_BLOCK*> built, started;
    std::vector<ULONG> unitControls;
    std::vector<LONG> powerUps, powerDowns;
    int standbyEnters = 0, standbyExits = 0, apmChanges = 0;
};

// The steps build on each other: attachHba, then findAdapter, then bindLayers. controller() is
// only a cast of the extension memory, so it may be used only after findAdapter has answered
// SP_RETURN_FOUND and built the object there.
class AhciControllerTest : public MachineTest {
protected:
    AhciControllerTest() {
        getDriverGlobals()->operatingMode = OperatingMode::Normal;
        selectOsServices(0);
        storPortAdapter = machine.createAdapter(64);
        config = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine.allocateBuffer(sizeof *config));
        std::memset(config, 0, sizeof *config);
        config->Length = sizeof *config;
        config->SystemIoBusNumber = 3;
        config->SlotNumber = 0;
        context = PlatformContext::acquire(storPortAdapter, config, "VolPort");
        context->osLevel = 3;
        // The prefix and the controller share one block, with the prefix directly in front of the
        // extension, because the child gets from its extension pointer back to its slot through
        // that prefix.
        area = static_cast<UCHAR*>(machine.allocateBuffer(sizeof(ChildExtensionPrefix) + sizeof(AhciController), 16));
        std::memset(area, 0, sizeof(ChildExtensionPrefix) + sizeof(AhciController));
        slot = std::make_unique<ChildSlot>();
        std::memset(static_cast<void*>(slot.get()), 0, sizeof(ChildSlot));
        auto* prefix = reinterpret_cast<ChildExtensionPrefix*>(area);
        prefix->slot = slot.get();
        extension = area + sizeof(ChildExtensionPrefix);
        slot->deviceExtension = extension;
    }

    // The controller was built inside area, so its destructor is called by hand. It goes before
    // the HBA double, the command memory and area, which are the things it works on.
    ~AhciControllerTest() override {
        if (found) {
            controller()->~AhciController();
            PlatformContext::release(extension);
        }
        hba.reset();
        if (memory != nullptr) StorPortFreeContiguousMemorySpecifyCache(storPortAdapter, memory, memoryBytes, MmCached);
        PlatformContext::release(storPortAdapter);
        machine.freeBuffer(area);
        machine.freeBuffer(config);
    }

    // The HBA behind the slot's register BAR and the slot's share of command memory.
    void attachHba(uint32_t cap, uint32_t pi) {
        // Call this before findAdapter: the child reads its registers through the slot's mapping
        // and takes its command memory from uncachedMemory, both set here.
        hba = std::make_unique<AhciHbaDouble>(machine, 0xE0000000, cap, pi);
        slot->registerRange.RangeStart.QuadPart = 0xE0000000;
        slot->registerRange.RangeLength = AhciHbaDouble::kBarBytes;
        slot->registerRange.RangeInMemory = TRUE_B;
        slot->registerMapping = const_cast<UCHAR*>(hba->abar());
        slot->childAccessRanges[0] = slot->registerRange;
        // The child gets its own copy of the configuration, so what find-adapter writes stays out
        // of the adapter's. AccessRanges points into the slot, so a test can still change a range
        // after this call.
        childConfig = *config;
        childConfig.AccessRanges = slot->childAccessRanges;
        childConfig.NumberOfAccessRanges = 1;
        memoryBytes = ahciMemoryRequirement(cap).wholeBytes;
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        // The 4 GiB ceiling lets the tests compare a port's 32-bit clb and fb registers with the
        // whole physical address.
        high.QuadPart = 0xFFFFFFFF;
        ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(storPortAdapter, memoryBytes, low, high, boundary,
                                                                   MmCached, MM_ANY_NODE_OK, &memory),
                  0u);
        slot->uncachedMemory = memory;
    }

    ULONG findAdapter(const char* argument = "4") {
        char text[8];
        // The copy ends in a null only for arguments of up to seven characters. The number in the
        // text becomes the controller's number().
        std::strncpy(text, argument, sizeof text);
        ULONG answer = AhciHwStorFindAdapter(extension, nullptr, nullptr, text, &childConfig, nullptr);
        // This flag decides whether the destructor tears the controller down. A test that destroys
        // the controller itself must clear it or find the adapter again, else the destructor runs
        // twice.
        found = answer == SP_RETURN_FOUND;
        return answer;
    }

    // Every implemented port gets a request layer.
    void bindLayers() {
        // The loop also binds ports the HBA does not implement, so tests can show that the layer
        // of such a port is never called.
        for (ULONG n = 0; n < AhciController::kMaxPorts; ++n) controller()->port(n)->bindRequests(&layers[n]);
    }

    AhciController* controller() { return static_cast<AhciController*>(extension); }
    uint64_t memoryPhysical() const { return machine.physicalAddress(memory); }

    void* storPortAdapter = nullptr;
    PORT_CONFIGURATION_INFORMATION* config = nullptr;
    PORT_CONFIGURATION_INFORMATION childConfig{};
    PlatformContext* context = nullptr;
    UCHAR* area = nullptr;
    void* extension = nullptr;
    std::unique_ptr<ChildSlot> slot;
    std::unique_ptr<AhciHbaDouble> hba;
    void* memory = nullptr;
    ULONG memoryBytes = 0;
    bool found = false;
    // Members are destroyed after the destructor's body, so the layers outlive the controller
    // whose ports point to them.
    RequestsRecorder layers[AhciController::kMaxPorts];
};

}  // namespace ahci_test
