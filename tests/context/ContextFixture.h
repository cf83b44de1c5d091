// A machine with a storage controller function on the PCI bus, the firmware
// and ACPI stand-ins at hand, and the driver's own statics in the normal
// instance (or, for a test that asks, the crash-dump instance).
#pragma once

#include <cstring>
#include <string>

#include "hw/firmware/FirmwareFixtures.h"
#include "hw/pci/PciFunction.h"
#include "os/acpi/AcpiDriver.h"
#include "os/dump/DumpStack.h"
#include "os/firmware/Firmware.h"
#include "os/registry/Registry.h"
#include "nt/irp.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "platform/TraceLogger.h"
#include "tests/os/MachineFixture.h"

namespace contexttest {

constexpr uint16_t kVendor = 0x1E5A;
constexpr uint16_t kPlainDevice = 0x2822;  // an ordinary (not remapping) controller
constexpr uint16_t kRemapDevice = 0x4A0B;
constexpr uint32_t kBus = 0;
constexpr uint32_t kSlot = 0x17;

inline DRIVER_OBJECT fakeDriverObject{};

inline void setMode(OperatingMode mode) {
    DriverGlobals* g = getDriverGlobals();
    g->operatingMode = OperatingMode::Uninitialized;
    if (mode == OperatingMode::CrashdumpHibernate) {
        initDriverGlobals(g, nullptr, nullptr);
    } else {
        initDriverGlobals(g, &fakeDriverObject, nullptr);
    }
    setDumpArena(nullptr, 0);
    resetWppTrace();
}

class ContextTest : public MachineTest {
protected:
    ContextTest() { setMode(OperatingMode::Normal); }
    ~ContextTest() override {
        for (void* ext : extensions_) PlatformContext::release(ext);
        PlatformContext::resetTable();
        setMode(OperatingMode::Normal);
    }

    // A controller function with the identity on bus/slot, and the port configuration for it.
    void addController(uint16_t device, uint32_t slot = kSlot, uint32_t bus = kBus) {
        hbxhw::pci::FunctionIdentity id;
        id.vendorId = kVendor;
        id.deviceId = device;
        id.baseClass = 0x01;
        id.subclass = 0x04;
        functions_.push_back(std::make_unique<hbxhw::pci::PciFunction>(id));
        functions_.back()->attach(bus, slot);
    }

    PORT_CONFIGURATION_INFORMATION* portConfig(uint32_t slot = kSlot, uint32_t bus = kBus) {
        auto* config = static_cast<PORT_CONFIGURATION_INFORMATION*>(
            machine.allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
        std::memset(config, 0, sizeof(*config));
        config->Length = sizeof(*config);
        config->SystemIoBusNumber = bus;
        config->SlotNumber = slot;
        return config;
    }

    void* adapter() {
        void* ext = machine.createAdapter(256);
        return ext;
    }

    // Joins ext as a user and remembers it for release at the end.
    PlatformContext* join(void* ext, PORT_CONFIGURATION_INFORMATION* config, const char* name = "VolPort") {
        PlatformContext* context = PlatformContext::acquire(ext, config, name);
        if (context != nullptr) extensions_.push_back(ext);
        return context;
    }

    void leave(void* ext) {
        PlatformContext::release(ext);
        for (auto it = extensions_.begin(); it != extensions_.end(); ++it) {
            if (*it == ext) {
                extensions_.erase(it);
                break;
            }
        }
    }

    std::vector<void*> extensions_;
    std::vector<std::unique_ptr<hbxhw::pci::PciFunction>> functions_;
};

}  // namespace contexttest
