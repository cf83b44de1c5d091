/*
 * Builds the simulated platform the driver finds itself on, then asks the driver's own platform
 * code what it made of it. installDefaultPlatform lays down an optional PCI function, the firmware
 * tables and variables, and the controller's ACPI objects, and platformView then acquires a
 * PlatformContext over them and copies the result out. The two meet only through shared state: the
 * current firmware, ACPI driver and machine, and the controller held here, so the install has to
 * come first for a view to show it. Without the platform header both shrink to empty versions,
 * while the feature-set encoders at the end are built either way.
 */
#include "sim/PlatformView.h"

#if __has_include("platform/PlatformContext.h")

#include <cstdio>
#include <cstring>
#include <memory>

#include "hw/firmware/FirmwareFixtures.h"
#include "hw/pci/PciFunction.h"
#include "nt/firmware.h"
#include "os/firmware/Firmware.h"
#include "os/acpi/AcpiDriver.h"
#include "os/kernel/Machine.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/ControllerIds.h"

namespace hbxsim {

const char* const kControllerAcpiPath = "\\_SB.PC00.JOX0";

namespace {

const std::string kControllerPath = kControllerAcpiPath;
// Held at file scope so that the PCI function outlives installDefaultPlatform, until a later
// install drops it.
std::unique_ptr<hbxhw::pci::PciFunction> gController;
// Only its address is used, as the driver object handed to initDriverGlobals; the value is not
// read here.
int gDriverObject;

// Asks the driver's childHasMethod about each method in the table, so names come out in table
// order and a method outside the table is not reported.
std::vector<std::string> methodNames(const Wcdl::AcpiObjectRecord* record) {
    using namespace Wcdl;
    static const std::pair<AcpiMethod, const char*> kNames[] = {
        {kMethodGtf, "_GTF"}, {kMethodAdr, "_ADR"}, {kMethodDsm, "_DSM"}, {kMethodSdd, "_SDD"}, {kMethodOn, "_ON"},
        {kMethodOff, "_OFF"}, {kMethodEj0, "_EJ0"}, {kMethodDsd, "_DSD"}, {kMethodVhbx, "VHBX"},
    };
    std::vector<std::string> names;
    for (const auto& [method, name] : kNames) {
        if (Wcdl::ACPI::childHasMethod(record, method)) names.emplace_back(name);
    }
    return names;
}

const GUID kPlatformFeatureSetVendor = {0x193DFEFA, 0xA445, 0x4302, {0x99, 0xD8, 0xEF, 0x3A, 0xAD, 0x1A, 0x04, 0xC6}};
const GUID kConfiguredFeatureSetVendor = {
    0xCA2FC9C8, 0x71E7, 0x4F72, {0xB4, 0x33, 0xC2, 0x84, 0x45, 0x6F, 0xF7, 0x2B}};

}  // namespace

void installDefaultPlatform(uint32_t bus, uint32_t slot, unsigned rootPorts, bool controllerFunction,
                            bool linkRateManagement, bool nvCache) {
    hbxhw::pci::FunctionIdentity id;
    // The identity is filled in even when no PCI function is created, because the firmware tables
    // below carry the same vendor and device ids.
    id.vendorId = kMakerPciVendorId;
    id.deviceId = kRemappingControllerDeviceIds[0];
    id.baseClass = 0x01;
    id.subclass = 0x04;
    // The old function goes before a new one is built: plain assignment would destroy it only
    // after the new one exists. It also leaves none behind when controllerFunction is false.
    gController.reset();
    if (controllerFunction) {
        gController =
            std::make_unique<hbxhw::pci::PciFunction>(id, std::vector<hbxhw::pci::BarSpec>{{1u << 25, true}});
        gController->attach(bus, slot);
    }

    hbxhw::firmware::PlatformFirmwareSpec spec;
    spec.fixture = hbxhw::firmware::Fixture::UefiTables;
    spec.vendorId = id.vendorId;
    spec.deviceId = id.deviceId;
    spec.version.raidLevels = 0x0017;         // RAID 0, 1, 10, 5
    spec.version.stripSizes = 0x00F8;         // 16 KiB to 256 KiB
    spec.version.attributes = (1u << 26) | (1u << 27) | (1u << 29) | (nvCache ? 1u << 25 : 0u);
    spec.version.capabilities = (1u << 4) | (1u << 6);
    spec.version.features = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 9);
    hbxhw::firmware::installPlatformFirmware(spec);
    if (nvCache) {
        // A platform that offers the cache says so in both feature sets; one that does not
        // publishes neither, as older firmware did.
        constexpr ULONG kAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        auto& firmware = hbxos::Firmware::current();
        firmware.setVariable(kPlatformFeatureSetVendor, u"HbxJoxD", platformFeatureSet(true), kAttributes);
        // The mask keeps the low four level bits: 0x0017 becomes 0x07, and configuredFeatureSet
        // then adds 0x30, giving 0x37.
        firmware.setVariable(kConfiguredFeatureSetVendor, u"TavixHbxFeatures",
                             configuredFeatureSet(static_cast<uint8_t>(spec.version.raidLevels & 0x0F), true),
                             kAttributes);
    }

    auto& acpi = hbxos::AcpiDriver::current();
    acpi.addDevice(kControllerPath);
    // The controller's _DSM: the link-rate interface's function 1 says whether the platform
    // wants the bus driver to manage its drives' link rates (a platform that names a power mode
    // does; otherwise it is left to the registry). The remapping controller's interface takes
    // its ports' runtime D3 (functions 1 to 6: masks, D0 and D3 sends, the switch), and the
    // platform carries each out: a drive the port layer put to standby stays there until its
    // port is powered up. Any other interface has no functions.
    acpi.addMethod(kControllerPath + "._DSM", [linkRateManagement](const std::vector<hbxos::AcpiObject>& arguments) {
        static const uint8_t kLinkRate[16] = {0xFB, 0x8A, 0x1F, 0xC4, 0x01, 0x47, 0xEB, 0xF0,
                                              0x1D, 0x26, 0x02, 0x96, 0x64, 0x8C, 0x30, 0xE4};
        static const uint8_t kRuntimeD3[16] = {0xDD, 0xCD, 0xD9, 0x9C, 0x45, 0x88, 0xFD, 0x4A,
                                               0x83, 0x92, 0x31, 0xC4, 0xEB, 0x87, 0xCA, 0xBD};
        hbxos::AcpiResult r;
        // A _DSM call passes the interface UUID first and the function index third. With fewer
        // than three arguments or a first one that is not a buffer nothing matches, and the call
        // is answered like an unknown interface. The revision, the second argument, is not looked
        // at.
        auto is = [&](const uint8_t (&uuid)[16]) {
            return arguments.size() >= 3 && arguments[0].type == hbxos::AcpiObject::Type::Buffer &&
                   arguments[0].bytes == std::vector<uint8_t>(uuid, uuid + 16);
        };
        const bool ours = is(kLinkRate);
        const uint64_t function = arguments.size() >= 3 ? arguments[2].integer : 0;
        if (is(kRuntimeD3)) {
            // Function 0 of a _DSM returns a bit mask of the functions present: 0x7F is bits 0 to
            // 6, the query itself and functions 1 to 6. Those six return 0 and a higher index
            // returns 1.
            if (function == 0) r.values.push_back(hbxos::AcpiObject::makeBuffer({0x7F}));
            else r.values.push_back(hbxos::AcpiObject::makeInteger(function <= 6 ? 0 : 1));
        } else if (!ours) r.values.push_back(hbxos::AcpiObject::makeBuffer({0}));
        else if (function == 0) r.values.push_back(hbxos::AcpiObject::makeBuffer({0x03}));
        else r.values.push_back(hbxos::AcpiObject::makeInteger(function == 1 && linkRateManagement ? 1 : 0));
        return r;
    });
    for (unsigned port = 0; port < rootPorts; ++port) {
        char name[16];
        std::snprintf(name, sizeof(name), "RP%02u", port);
        std::string child = kControllerPath + "." + name;
        acpi.addDevice(child);
        // _ADR holds the device number in the high word and the function in the low word, so port
        // 0 (RP00) gets 0x00010000: device 1, function 0.
        acpi.addMethod(child + "._ADR", hbxos::AcpiObject::makeInteger(static_cast<uint64_t>(port + 1) << 16));
        acpi.addMethod(child + "._DSD",
                       hbxos::AcpiObject::makePackage(
                           {hbxos::AcpiObject::makeBuffer(std::vector<uint8_t>(16, 0x5A)),
                            hbxos::AcpiObject::makePackage({hbxos::AcpiObject::makePackage(
                                {hbxos::AcpiObject::makeString("StorageD3Enable"),
                                 hbxos::AcpiObject::makeInteger(1)})})}));
    }
}

PlatformView platformView(uint32_t bus, uint32_t slot) {
    PlatformView view;
    auto* machine = hbxos::Machine::current();
    if (machine == nullptr) return view;
    DriverGlobals* globals = getDriverGlobals();
    // The driver's globals are process-wide; they are set up on the first view only, and later
    // views reuse them.
    if (globals->operatingMode == OperatingMode::Uninitialized) {
        initDriverGlobals(globals, &gDriverObject, nullptr);
    }
    void* extension = machine->createAdapter(256);
    hbxos::AcpiDriver::current().attach(extension, kControllerPath);
    auto* config = static_cast<PORT_CONFIGURATION_INFORMATION*>(
        machine->allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
    std::memset(config, 0, sizeof(*config));
    config->Length = sizeof(*config);
    config->SystemIoBusNumber = bus;
    config->SlotNumber = slot;
    // On null the view keeps its defaults, and the detach and free below still run.
    PlatformContext* context = PlatformContext::acquire(extension, config, "VolPort");
    if (context != nullptr) {
        view.available = true;
        view.osLevel = context->osLevel;
        view.pciVendorId = context->pciVendorId();
        view.pciDeviceId = context->pciDeviceId();
        view.remappingController = context->acpi.isRemappingController != 0;
        view.featureSource = context->featureTable.source;
        // Absent switches are left out, so an entry is identified by the switch number n stored in
        // it, not by its position in the list.
        for (unsigned n = 0; n < kFeatureSwitches; ++n) {
            const featureSwitch& s = context->featureTable.switches[n];
            if (s.present != 0) view.presentSwitches.push_back({n, true, s.allowed != 0, s.enabled != 0});
        }
        view.controllerPath = context->acpi.controller.path;
        for (ULONG i = 0; i < context->acpi.children.count; ++i) {
            const auto& e = context->acpi.children.entries[i];
            view.children.push_back({e.address, e.record.path, e.record.presence, methodNames(&e.record)});
        }
        // The driver's per-port records follow the children in the same list. They have no address
        // field to copy, so one is composed from the port number: port 2 becomes 0x0002FFFF. An
        // empty path marks a port without a record.
        for (unsigned p = 0; p < Wcdl::kAcpiPorts; ++p) {
            const auto& r = context->acpi.ports[p];
            if (r.pathLength != 0) view.children.push_back({(p << 16) | 0xFFFFu, r.path, r.presence, methodNames(&r)});
        }
        // Released only after the last read through context; what the view needs has been copied
        // into it by now.
        PlatformContext::release(extension);
    }
    hbxos::AcpiDriver::current().detach(extension);
    machine->freeBuffer(config);
    return view;
}

}  // namespace hbxsim

#else

namespace hbxsim {

const char* const kControllerAcpiPath = "\\_SB.PC00.JOX0";
void installDefaultPlatform(uint32_t, uint32_t, unsigned, bool, bool, bool) {}
PlatformView platformView(uint32_t, uint32_t) { return {}; }

}  // namespace hbxsim

#endif

namespace hbxsim {

// NVM is bit 9 of both sets; the low byte carries the RAID levels and the banner, the top
// byte of the platform's set says it is a release build.
std::vector<uint8_t> platformFeatureSet(bool nvCache) {
    // Little-endian, so bit 9 is bit 1 of the second byte: the set reads 0x80000213 with the cache
    // and 0x80000013 without.
    return {0x13, static_cast<uint8_t>(nvCache ? 0x02 : 0x00), 0, 0x80};
}

std::vector<uint8_t> configuredFeatureSet(uint8_t levels, bool nvCache) {
    // The bits sit in the second 32-bit word, after four zero bytes, which puts bit 9 in byte 5.
    // Levels 0x07 with the cache give 0x37, 0x02 in bytes 4 and 5.
    return {0, 0, 0, 0, static_cast<uint8_t>(levels | 0x30), static_cast<uint8_t>(nvCache ? 0x02 : 0x00), 0, 0};
}

}  // namespace hbxsim
