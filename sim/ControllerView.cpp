/*
 * Builds the simulated remapping controller from a machine description, runs the bus driver's
 * discovery over it, and turns the result into JSON or text. The ControllerModel constructor
 * places the AHCI function and the NVMe endpoints in a PCI tree and records drive names under a
 * position string such as "0:1.2/0.0". controllerView needs a built model and a current Machine;
 * it sets up what RemapPortFindAdapter expects, lets it discover the tree, and has collect copy
 * the findings into a ControllerView. collect works out each function's position again from the
 * driver's own tree, so the two spellings of a position must agree or drive names go missing. The
 * two report functions read only the finished view.
 */
#include "sim/ControllerView.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>

#include "hw/jox/JoxTopology.h"
#include "hw/nvme/NvmeFunction.h"
#include "os/acpi/AcpiDriver.h"
#include "os/firmware/Firmware.h"
#include "os/kernel/Machine.h"
#include "platform/ControllerIds.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapPort.h"
#include "sim/PlatformView.h"
#include "sim/SafeText.h"

namespace hbxsim {

using hbxhw::jox::FunctionKind;
using hbxhw::jox::JoxTopologyBuilder;

// ================================================================ the hierarchy

namespace {

// FNV-1a, then a mixer: a drive's serial gives identifiers of its own that stay the
// same from run to run.
uint64_t serialHash(const std::string& serial, uint64_t salt) {
    // The salt changes the starting value, so one serial yields unrelated numbers for separate
    // uses: 1 and 2 feed the namespace identifiers, 3 the PCI serial number. Changing a salt or a
    // constant changes the identifiers of existing simulated drives.
    uint64_t h = 0xCBF29CE484222325ull ^ salt;
    // The unsigned char type matters: bytes of 0x80 and above would otherwise sign-extend and flip
    // the upper bits of the hash.
    for (unsigned char c : serial) h = (h ^ c) * 0x100000001B3ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
}

// A drive's PCI function: a plain NVMe controller, or one side of the maker's hybrid module.
hbxhw::pci::FunctionSpec nvmeSpecOf(const DriveDescription& drive, const hbxhw::jox::EndpointOptions& o = {}) {
    hbxhw::pci::FunctionSpec spec = hbxhw::jox::endpointSpec(FunctionKind::Nvme, o);
    // An empty hybrid string leaves the endpoint's default identity. Any other value takes the
    // module's IDs, and only "memory" gets the first subsystem ID; "storage", or any other word,
    // gets the second.
    if (!drive.hybrid.empty()) {
        spec.identity.vendorId = kMakerPciVendorId;
        spec.identity.deviceId = kHybridModuleIds[0];
        spec.identity.subsystemVendorId = kMakerPciVendorId;
        spec.identity.subsystemId = drive.hybrid == "memory" ? kHybridSecondIdA : kHybridSecondIdB;
    }
    return spec;
}

}  // namespace

hbxhw::nvme::NvmeConfig nvmeConfigOf(const DriveDescription& drive, hbxhw::media::BlockStore* medium) {
    hbxhw::nvme::NvmeConfig c;
    // The IDs come from the same helper that builds the PCI function, so the controller's own
    // identity data and its PCI configuration space agree for plain and hybrid drives alike.
    const auto identity = nvmeSpecOf(drive).identity;
    c.vendorId = identity.vendorId;
    c.deviceId = identity.deviceId;
    c.subsystemVendorId = identity.subsystemVendorId;
    c.subsystemId = identity.subsystemId;
    c.model = drive.model;
    c.serial = drive.serial;
    c.firmware = drive.firmware;
    c.vwc = drive.writeCache;
    c.store.writeCacheEnabled = drive.writeCache;
    c.slc.present = drive.slcBufferBytes != 0;
    // Without a buffer the size keeps the config's default, and only the present flag says there
    // is none.
    if (c.slc.present) c.slc.bytes = drive.slcBufferBytes;
    hbxhw::nvme::NamespaceSpec ns;
    ns.nsid = 1;
    ns.blocks = drive.sectors;
    ns.blockSize = drive.sectorSize;
    ns.backing = medium;
    // IEEE company ID 00-11-22 as the controller's OUI; the rest from the serial, so that no
    // two drives of a machine share an identifier.
    const uint64_t low = serialHash(drive.serial, 1), high = serialHash(drive.serial, 2);
    std::array<uint8_t, 8> eui{};
    eui[0] = c.ieeeOui[0];
    eui[1] = c.ieeeOui[1];
    eui[2] = c.ieeeOui[2];
    // The loop starts at 3 to keep the OUI, so it takes bytes 3 to 7 of the hash (shifts 24 to 56)
    // and the hash's low three bytes go unused.
    for (int i = 3; i < 8; ++i) eui[i] = static_cast<uint8_t>(low >> (8 * i));
    ns.eui64 = eui;
    // The 16-byte NGUID is eight bytes of the second hash followed by the whole EUI-64, so the OUI
    // sits at bytes 8 to 10 and both identifiers stay tied to the same serial.
    for (int i = 0; i < 8; ++i) {
        ns.nguid[i] = static_cast<uint8_t>(high >> (8 * i));
        ns.nguid[8 + i] = eui[i];
    }
    c.namespaces = {ns};
    return c;
}

hbxhw::ahci::SataDiskConfig sataConfigOf(const DriveDescription& drive, hbxhw::media::BlockStore* medium) {
    hbxhw::ahci::SataDiskConfig c;
    c.model = drive.model;
    c.serial = drive.serial;
    c.firmware = drive.firmware;
    c.sectors = drive.sectors;
    c.sectorSize = drive.sectorSize;
    c.writeCache = drive.writeCache;
    c.storeConfig.writeCacheEnabled = drive.writeCache;
    c.store = medium;
    if (drive.hybridCacheBytes != 0) {
        c.hybrid.supported = true;
        // The cache size is counted in the drive's own sectors, with a remainder dropped: 8 GiB on
        // 512-byte sectors is 16777216 blocks. The sector size must not be zero when a cache is
        // described.
        c.hybrid.nvmBlocks = drive.hybridCacheBytes / drive.sectorSize;
    }
    return c;
}

ControllerModel::ControllerModel(const MachineDescription& description, uint32_t bus, uint32_t slot,
                                 DriveStores stores) {
    hbxhw::jox::JoxConfig config;
    config.deviceId = kRemappingControllerDeviceIds[0];
    config.systemBus = bus;
    config.slot = slot;
    jox_ = std::make_unique<hbxhw::jox::JoxController>(config);
    JoxTopologyBuilder b(*jox_);

    auto note = [this](const std::string& position, const std::string& drive) {
        // Several drives may share one position, as the SATA and optical drives do at 0:23.0. The
        // first name creates the entry and later ones are appended, giving text such as "disk0,
        // disk1".
        std::string& names = drives_[position];
        names += names.empty() ? drive : ", " + drive;
    };
    std::vector<const DriveDescription*> nvme;
    hbxhw::ahci::AhciConfig ahci;
    // The mask has one bit per port, so 6 ports give 0x3F and none gives 0. A count of 32 is
    // handled apart because shifting a 32-bit value by 32 is undefined in C++.
    ahci.portsImplemented = description.ahciPorts >= 32 ? 0xFFFFFFFFu : (1u << description.ahciPorts) - 1;
    for (const auto& d : description.drives) {
        if (d.bus == DriveBus::Sata) {
            note("0:23.0", d.name);
            // The slot is the port number here. With no store callback the medium is null, and the
            // same choice is made for NVMe drives below.
            ahci.disks[d.slot] = sataConfigOf(d, stores ? stores(d) : nullptr);
        } else {
            // Pointers into the description are kept rather than copies; they are used only inside
            // this constructor, while the caller's description is alive. Their order decides where
            // each drive lands in the tree.
            nvme.push_back(&d);
        }
    }
    // Optical drives on their ports; a zero-power bay is inside the machine (no hot plug).
    for (const auto& o : description.opticals) {
        note("0:23.0", o.name);
        hbxhw::ahci::SataOpticalConfig oc;
        // A SCSI INQUIRY product field holds 16 characters, so a longer model name is cut here
        // while the full name stays in the model field.
        oc.product = o.model.substr(0, 16);
        oc.model = o.model;
        oc.serial = o.serial;
        oc.mediumPresent = false;
        oc.trayLoading = o.tray;
        oc.zeroPower = o.zeroPower;
        ahci.opticals[o.port] = oc;
        // Clears the port's bit so that the bay is not reported as hot-pluggable; port 2 clears
        // 0x4. This has to happen before the configuration is moved into the AHCI function below.
        if (o.zeroPower) ahci.hotPlugPorts &= ~(1u << o.port);
    }
    // The SATA disks sit on their ports of the HBA in the controller's own AHCI function.
    if (description.ahciPorts != 0) {
        // The configuration is moved from here, so the loop that follows reads the description
        // again. The bays are built after the function because each one needs its HBA.
        ahci_ = hbxhw::ahci::AhciFunction::create({}, std::move(ahci));
        b.place(b.rootBus(), 23, 0, ahci_);
        for (const auto& o : description.opticals) {
            if (o.zeroPower) {
                bays_.push_back(std::make_unique<hbxhw::ahci::SataOpticalBay>(ahci_->hba(), o.port, kControllerAcpiPath));
            }
        }
    }

    // Each NVMe drive is a controller model on the endpoint below its port.
    auto drive = [&](hbxhw::pci::PciFunction& port, const DriveDescription& d, hbxhw::jox::EndpointOptions o) {
        // The options are taken by value, so setting the serial number here does not leak into
        // another drive's options.
        o.serialNumber = serialHash(d.serial, 3);
        auto fn = std::make_shared<hbxhw::nvme::NvmeFunction>(nvmeSpecOf(d, o),
                                                              nvmeConfigOf(d, stores ? stores(d) : nullptr));
        // A machine that runs for hours must not remember every command it served.
        fn->controller().keepHistory(false);
        // Raw pointers are recorded before the shared pointer is moved into the tree, which then
        // keeps the function alive. They serve lookups by drive name and carry no ownership, and a
        // repeated name would replace the earlier entry.
        nvme_[d.name] = {&fn->controller(), fn.get()};
        b.place(*port.secondary(), 0, 0, std::move(fn));
    };
    // A hybrid module's two sides split one slot's lanes between two root ports of one device:
    // the storage side at function 0, the memory side at function 2. A module further down the
    // list than the first two drives (which sit that way already) takes a device of its own.
    static constexpr unsigned kModuleDevices[] = {29, 27};
    std::vector<const DriveDescription*> modules;
    // Looks for a "storage" drive directly followed by a "memory" drive, from index 2 on, until
    // the two module devices are used up. With A, B, S, M, C the pair S, M moves to modules and A,
    // B, C remain. A further module stays in the list and is placed as two ordinary drives.
    for (size_t i = 2; i + 1 < nvme.size() && modules.size() < 2 * std::size(kModuleDevices);) {
        if (nvme[i]->hybrid != "storage" || nvme[i + 1]->hybrid != "memory") {
            ++i;
            continue;
        }
        modules.push_back(nvme[i]);
        modules.push_back(nvme[i + 1]);
        // The index is not advanced after the erase, because the next candidates have moved down
        // into the same place.
        nvme.erase(nvme.begin() + static_cast<std::ptrdiff_t>(i), nvme.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    // The first two drives behind root ports of their own, the next two behind a two-port
    // switch, the rest behind a wider switch.
    const size_t n = nvme.size();
    // The count was taken after the modules were removed, so the switches below are sized for the
    // remaining drives only. The noted positions must match the ports used, here device 1
    // functions 0 and 2.
    if (n > 0) drive(b.rootPort(1, 0), *nvme[0], {}), note("0:1.0/0.0", nvme[0]->name);
    if (n > 1) drive(b.rootPort(1, 2), *nvme[1], {}), note("0:1.2/0.0", nvme[1]->name);
    if (n > 2) {
        // This switch has two downstream ports even when there are only three drives, which leaves
        // the second port empty.
        auto& up = b.switchBelow(b.rootPort(6, 0, 3), 2);
        for (size_t i = 2; i < n && i < 4; ++i) {
            drive(b.downstreamPort(up, static_cast<unsigned>(i - 2)), *nvme[i], {0, 0, 0, 3, 4});
            // The path reads root port, switch upstream port, downstream port, endpoint: the
            // fourth drive is at 0:6.0/0.0/1.0/0.0. Each bridge adds one step, so a changed
            // topology needs a changed string.
            note("0:6.0/0.0/" + std::to_string(i - 2) + ".0/0.0", nvme[i]->name);
        }
    }
    if (n > 4) {
        // Sized exactly to the drives left over: with seven in the list, three ports carry indexes
        // 4 to 6.
        auto& up = b.switchBelow(b.rootPort(7, 0), static_cast<unsigned>(n - 4));
        for (size_t i = 4; i < n; ++i) {
            drive(b.downstreamPort(up, static_cast<unsigned>(i - 4)), *nvme[i], {});
            note("0:7.0/0.0/" + std::to_string(i - 4) + ".0/0.0", nvme[i]->name);
        }
    }
    for (size_t m = 0; m < modules.size(); ++m) {
        // Entries come in storage and memory pairs, so m of 0, 1, 2, 3 gives 29.0, 29.2, 27.0 and
        // 27.2.
        const unsigned device = kModuleDevices[m / 2], function = static_cast<unsigned>(m % 2) * 2;
        drive(b.rootPort(device, function), *modules[m], {});
        note("0:" + std::to_string(device) + "." + std::to_string(function) + "/0.0", modules[m]->name);
    }
    b.endpointBelow(b.rootPort(28, 0, 3), FunctionKind::NonStorage, {0, 0, 0, 3, 1});
    // Attaching comes last, when the tree is complete; the destructor detaches.
    jox_->attach();
}

ControllerModel::~ControllerModel() {
    // The bays were built on the AHCI function's HBA, so they go first, while it still exists.
    bays_.clear();
    if (jox_) jox_->detach();
}

// Returns null for an unknown name and also for a SATA drive, since only NVMe drives are entered
// in the map.
hbxhw::nvme::NvmeController* ControllerModel::nvme(const std::string& drive) const {
    auto it = nvme_.find(drive);
    return it == nvme_.end() ? nullptr : it->second.controller;
}

hbxhw::pci::PciFunction* ControllerModel::nvmeFunction(const std::string& drive) const {
    auto it = nvme_.find(drive);
    return it == nvme_.end() ? nullptr : it->second.function;
}

// ================================================================ the bus driver's view

namespace {

// Only the address is used, as an opaque driver object for the driver's initialization calls.
int gDriverObject;

// The layers above the bus driver while only its discovery runs: nothing is exposed, no
// request flows, StorPort's services are not asked for.
class DiscoveryUpper final : public RemapPortUpperLayer {
public:
    // The same storage extension pointer is used to attach ACPI and to acquire the platform
    // context, so the port is handed the adapter those were set up for.
    explicit DiscoveryUpper(void* storExt) : storExt_(storExt) {}
    void* hwDeviceExtension() override { return storExt_; }
    void countDownToReady() override {}
    bool adapterPowerTransitionInFlight() override { return false; }
    void requestEnumeration() override {}
    void armNotificationTimer(PHW_TIMER, ULONG) override {}
    void setPassiveInitialization(PHW_PASSIVE_INITIALIZE_ROUTINE) override {}
    bool unitExists(UCHAR, UCHAR, UCHAR) override { return false; }
    void setUnitQueueDepth(UCHAR, UCHAR, UCHAR, ULONG) override {}
    void pauseUnitQueue(UCHAR, UCHAR, UCHAR) override {}
    void resumeUnitQueue(UCHAR, UCHAR, UCHAR) override {}
    void freezeUnitQueue(UCHAR, UCHAR, UCHAR, ULONG) override {}
    bool unitHasPassthroughTarget(UCHAR, UCHAR, UCHAR) override { return false; }
    void translateByTarget(UCHAR*, UCHAR*, UCHAR*) override {}
    ULONG unitAcpiAddress(UCHAR, UCHAR, UCHAR) override { return 0; }
    void setUnitInlineEncryption(UCHAR, UCHAR, UCHAR, bool) override {}
    bool targetSetChanging() override { return false; }
    void completeRaidportRequest(SCSI_REQUEST_BLOCK*) override {}
    void restoreAddressedPassThrough(SCSI_REQUEST_BLOCK*) override {}
    ULONG transportRequestState(SCSI_REQUEST_BLOCK*) override { return 0; }
    void restoreOriginalRequest(SCSI_REQUEST_BLOCK*) override {}
    void completeTransportRequest(SCSI_REQUEST_BLOCK*) override {}
    void failTransportRequest(SCSI_REQUEST_BLOCK*) override {}
    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK*, void*) override { return nullptr; }
    ULONG targetInitializePoFxPower(STOR_ADDRESS*, STOR_POFX_DEVICE*, BOOLEAN*) override {
        return STOR_STATUS_NOT_IMPLEMENTED;
    }
    ULONG targetPoFxComponent(STOR_ADDRESS*, bool) override { return STOR_STATUS_NOT_IMPLEMENTED; }
    void volPortResetDetected() override {}
    BOOLEAN volPortPauseDevice(UCHAR, UCHAR, UCHAR, ULONG) override { return FALSE_B; }
    BOOLEAN volPortResumeDevice(UCHAR, UCHAR, UCHAR) override { return FALSE_B; }
    BOOLEAN volPortSetDeviceQueueDepth(UCHAR, UCHAR, UCHAR, ULONG) override { return FALSE_B; }
    ULONG volPortTranslateUnitAddress(UCHAR*, UCHAR*, UCHAR*) override { return 2; }
    BOOLEAN volPortDeviceBusy(UCHAR, UCHAR, UCHAR, ULONG) override { return FALSE_B; }
    ULONG volPortInitializePoFxPower(STOR_ADDRESS*, STOR_POFX_DEVICE*, BOOLEAN*) override {
        return STOR_STATUS_NOT_IMPLEMENTED;
    }
    ULONG volPortSetUnitAttributes(UCHAR, UCHAR, UCHAR, ULONG) override { return STOR_STATUS_NOT_IMPLEMENTED; }
    NTSTATUS volPortInvokeAcpiMethod(STOR_ADDRESS*, ULONG, PVOID, ULONG, PVOID, ULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG unitPowerComponent(STOR_ADDRESS*, bool) override { return STOR_STATUS_NOT_IMPLEMENTED; }
    void setAdapterPowerReferenceGranted(bool) override {}
    bool messageInterruptInformation(ULONG, GROUP_AFFINITY*) override { return false; }
    ULONG initializePerformanceOptimizations(ULONG, ULONG, ULONG, ULONG, GROUP_AFFINITY*) override {
        return STOR_STATUS_NOT_IMPLEMENTED;
    }
    // Unlike its neighbours this gives a real answer, taken from the kernel's processor count.
    ULONG activeProcessorCount() override { return KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS); }
    ULONG setPowerSettingNotificationGuids(ULONG, const GUID*) override { return STOR_STATUS_NOT_IMPLEMENTED; }
    bool d3ColdSupported() override { return false; }
    ULONG inlineEncryptionInformation(ULONG, ULONG, PVOID) override { return STOR_STATUS_NOT_IMPLEMENTED; }

private:
    void* storExt_;
};

std::string kindOf(const PciFunction* f) {
    if (f->isBridge()) {
        switch (f->portType()) {
        case 4: return "root port";
        case 5: return "switch upstream port";
        case 6: return "switch downstream port";
        default: return "bridge";
        }
    }
    // NVMe is class 01.08 with programming interface 02; another interface of that class falls
    // through to the generic text "class 01.08".
    if (f->baseClass() == 1 && f->subclass() == 8 && f->progIf() == 2) return "NVMe";
    if (f->isSata()) return "AHCI";
    if (f->baseClass() == 1 && f->subclass() == 4) return "RAID";
    char text[32];
    std::snprintf(text, sizeof text, "class %02x.%02x", f->baseClass(), f->subclass());
    return text;
}

std::string positionOf(const PciFunction* f, unsigned rootBus) {
    std::vector<const PciFunction*> chain;
    // Climbs from the function to the root, then prints the chain backwards. Only the root bus
    // number is included, so the numbers given to buses below it do not affect the position, and
    // it can match the strings noted by ControllerModel.
    for (const PciFunction* p = f; p != nullptr; p = p->parentBridge) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it == chain.rbegin()) out += std::to_string(rootBus) + ":";
        else out += "/";
        out += std::to_string((*it)->device) + "." + std::to_string((*it)->function);
    }
    return out;
}

void collect(RemapPort& port, ControllerModel& model, ControllerView& view) {
    for (unsigned d = 0; d < (port.secondDomain ? 2u : 1u); ++d) {
        PciDomain& domain = port.domains[d];
        if (!domain.configured) continue;
        PciBus* root = nullptr;
        for (PciBus* b = domain.buses; b != nullptr; b = b->next) {
            // The root is the bus without a parent; a configured domain with none adds nothing to
            // the view.
            if (b->parent == nullptr) root = b;
        }
        // A std::function is used because the lambda calls itself. A bridge is added before the
        // functions behind it, and the text report relies on that order to draw the tree by
        // indentation alone.
        std::function<void(PciBus*, unsigned)> walk = [&](PciBus* bus, unsigned depth) {
            for (PciFunction* f = bus->functions; f != nullptr; f = f->busNext) {
                ControllerFunctionView v;
                v.domain = d;
                v.depth = depth;
                v.bus = f->busNumber;
                v.device = f->device;
                v.function = f->function;
                v.position = positionOf(f, domain.rootBusNumber);
                v.vendorId = f->read16(0);
                v.deviceId = f->read16(2);
                v.baseClass = f->baseClass();
                v.subclass = f->subclass();
                v.progIf = f->progIf();
                v.kind = kindOf(f);
                v.bridge = f->isBridge();
                if (v.bridge && f->secondaryBus != nullptr) {
                    v.secondaryBus = f->secondaryBus->number;
                    v.subordinateBus = f->secondaryBus->subordinate;
                }
                // An AHCI controller has its registers behind BAR 5, so for a SATA function the
                // field named bar0 holds that address instead.
                v.bar0 = f->bars[f->isSata() ? 5 : 0].address;
                if (f->pcieCap != 0) {
                    // In PCIe link status the low four bits are the speed and the next six the
                    // width: 0x1043 gives speed 3 and width 4. Functions without the capability
                    // keep the view's default link values.
                    USHORT status = f->read16(f->pcieCap + pcireg::kLinkStatus);
                    v.linkSpeed = status & 0xF;
                    v.linkWidth = (status >> 4) & 0x3F;
                    v.maxLinkSpeed = f->read32(f->pcieCap + pcireg::kLinkCap) & 0xF;
                }
                for (ULONG s = 0; s < kChildSlotCount; ++s) {
                    const ChildSlot& slot = port.slots[s];
                    // Only an assigned slot pointing at this very function gives it a path.
                    // Bridges and the non-storage endpoint match none and keep the default path,
                    // which the reports test as negative.
                    if (!slot.assigned || slot.pciFunction != f) continue;
                    v.path = static_cast<int>(s);
                    v.childDriver = slot.kind == ChildKindAhci ? "AHCI" : "NVMe";
                    v.acpiAddress = slot.acpiAddress;
                }
                auto it = model.drivesByPosition().find(v.position);
                if (it != model.drivesByPosition().end() && !v.bridge) v.drives = it->second;
                view.functions.push_back(v);
                if (v.bridge && f->secondaryBus != nullptr) walk(f->secondaryBus, depth + 1);
            }
        };
        if (root != nullptr) walk(root, 0);
    }
}

}  // namespace

ControllerView controllerView(ControllerModel& model, uint32_t bus, uint32_t slot) {
    ControllerView view;
    auto* machine = hbxos::Machine::current();
    // Without a current machine the blank view is returned, with no error text set.
    if (machine == nullptr) return view;
    const auto& jc = model.jox().config();
    view.vendorId = model.jox().function().read16(0);
    view.deviceId = model.jox().function().read16(2);
    view.msixVectors = jc.msixVectors;
    view.bar[0] = jc.bar0Address;
    view.bar[1] = jc.bar1Address;
    view.bar[2] = jc.bar2Address;

    for (const auto& v : hbxos::Firmware::current().variables()) {
        // Checked before discovery runs, so the flag tells whether a map was already stored
        // beforehand.
        if (v.name == u"RemapportPathMapping") view.pathMapLoaded = true;
    }

    DriverGlobals* globals = getDriverGlobals();
    // The globals are shared by the whole driver, so they are initialized only if nothing has done
    // so yet.
    if (globals->operatingMode == OperatingMode::Uninitialized) initDriverGlobals(globals, &gDriverObject, nullptr);
    // No child driver is started here: the discovery alone gives the tree and the paths.
    setChildMiniports(nullptr, nullptr);
    initializePortTemplates(&gDriverObject, nullptr);

    void* storExt = machine->createAdapter(256);
    hbxos::AcpiDriver::current().attach(storExt, kControllerAcpiPath);
    auto* config = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine->allocateBuffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
    // Zeroed first, so that fields not set here reach the driver as zero rather than leftover
    // memory.
    std::memset(config, 0, sizeof *config);
    config->Length = sizeof *config;
    config->SystemIoBusNumber = bus;
    config->SlotNumber = slot;
    auto* ranges = static_cast<ACCESS_RANGE*>(machine->allocateBuffer(3 * sizeof(ACCESS_RANGE)));
    // One access range per BAR, in BAR order. The length field has 32 bits, so a BAR's size must
    // be below 4 GiB to pass through unchanged.
    const uint64_t bases[3] = {jc.bar0Address, jc.bar1Address, jc.bar2Address};
    const uint64_t sizes[3] = {jc.bar0Size, jc.bar1Size, jc.bar2Size};
    for (int i = 0; i < 3; ++i) {
        ranges[i].RangeStart.QuadPart = static_cast<LONGLONG>(bases[i]);
        ranges[i].RangeLength = static_cast<ULONG>(sizes[i]);
        ranges[i].RangeInMemory = TRUE_B;
    }
    config->AccessRanges = ranges;
    config->NumberOfAccessRanges = 3;

    PlatformContext* context = PlatformContext::acquire(storExt, config, "VolPort");
    if (context == nullptr) {
        view.error = "the driver's platform context could not be joined for the controller";
    } else {
        DiscoveryUpper upper(storExt);
        // The block is the prefix followed by the extension, and the driver is given the address
        // just past the prefix. The buffer must therefore be freed through block, not ext.
        size_t bytes = sizeof(RemapPortExtensionPrefix) + RemapPort::extensionBytes();
        auto* block = static_cast<UCHAR*>(machine->allocateBuffer(bytes, 16));
        std::memset(block, 0, bytes);
        // Set before find-adapter is called, since the port reaches its upper layer through this
        // pointer. The upper layer is a local object and has to outlive the port, which is
        // destroyed further down in the same scope.
        reinterpret_cast<RemapPortExtensionPrefix*>(block)->transport = &upper;
        void* ext = block + sizeof(RemapPortExtensionPrefix);
        ULONG answer = RemapPortFindAdapter(ext, nullptr, nullptr, nullptr, config, nullptr);
        if (answer == SP_RETURN_FOUND) {
            RemapPort* port = RemapPort::fromExtension(ext);
            view.available = true;
            view.secondDomain = port->secondDomain != 0;
            view.pathRecords = port->pathMap.recordCount();
            // The tree belongs to the port, so it must be copied into the view before the
            // destructor runs.
            collect(*port, model, view);
            // The port lives in a raw buffer, so freeing the block would not run its destructor;
            // it is called by hand, and then the context reference held under ext is released,
            // apart from the one under storExt.
            port->~RemapPort();
            PlatformContext::release(ext);
        } else {
            view.error = "the bus driver's find-adapter answered " + std::to_string(answer);
        }
        machine->freeBuffer(block);
        PlatformContext::release(storExt);
    }
    // Reached whether or not discovery succeeded, so the ACPI attachment and both buffers are
    // given back on either outcome.
    hbxos::AcpiDriver::current().detach(storExt);
    machine->freeBuffer(ranges);
    machine->freeBuffer(config);
    return view;
}

// ================================================================ reports

namespace {
std::string hex(uint64_t v, int width) {
    char text[24];
    // The width is a minimum with zero padding: 0x1a at width 4 prints 001a, and a larger value
    // simply takes more digits.
    std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(v));
    return text;
}
std::string bdf(const ControllerFunctionView& f) {
    return hex(f.bus, 2) + ":" + hex(f.device, 2) + "." + std::to_string(f.function);
}
}  // namespace

nlohmann::ordered_json controllerJson(const ControllerView& view) {
    nlohmann::ordered_json functions = nlohmann::ordered_json::array();
    for (const auto& f : view.functions) {
        nlohmann::ordered_json j = {
            {"domain", f.domain},
            {"depth", f.depth},
            {"address", bdf(f)},
            {"position", f.position},
            {"vendorId", "0x" + hex(f.vendorId, 4)},
            {"deviceId", "0x" + hex(f.deviceId, 4)},
            {"class", hex(f.baseClass, 2) + "." + hex(f.subclass, 2) + "." + hex(f.progIf, 2)},
            {"kind", f.kind},
            {"bar0", "0x" + hex(f.bar0, 8)},
            {"linkSpeed", f.linkSpeed},
            {"linkWidth", f.linkWidth},
            {"maxLinkSpeed", f.maxLinkSpeed},
        };
        // Bus numbers appear only for bridges, so a reader of the JSON must treat these keys as
        // optional.
        if (f.bridge) {
            j["secondaryBus"] = f.secondaryBus;
            j["subordinateBus"] = f.subordinateBus;
        }
        if (f.path >= 0) {
            j["path"] = f.path;
            j["childDriver"] = f.childDriver;
            j["acpiAddress"] = "0x" + hex(f.acpiAddress, 8);
        } else {
            // A function without a child slot has an explicit null path, while childDriver and
            // acpiAddress are left out.
            j["path"] = nullptr;
        }
        j["drives"] = safeText(f.drives);
        functions.push_back(std::move(j));
    }
    return {
        {"available", view.available},
        {"error", view.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(safeText(view.error))},
        {"vendorId", "0x" + hex(view.vendorId, 4)},
        {"deviceId", "0x" + hex(view.deviceId, 4)},
        {"msixVectors", view.msixVectors},
        {"bars", {"0x" + hex(view.bar[0], 8), "0x" + hex(view.bar[1], 8), "0x" + hex(view.bar[2], 8)}},
        {"secondDomain", view.secondDomain},
        {"pathMapFromEarlierRun", view.pathMapLoaded},
        {"pathRecords", view.pathRecords},
        {"functions", functions},
    };
}

std::string controllerText(const ControllerView& view) {
    std::ostringstream out;
    out << "\nRemapping controller, as the bus driver sees it\n";
    out << "  function " << hex(view.vendorId, 4) << ":" << hex(view.deviceId, 4) << ", " << view.msixVectors
        << " MSI-X vectors, BARs 0x" << hex(view.bar[0], 8) << " 0x" << hex(view.bar[1], 8) << " 0x"
        << hex(view.bar[2], 8) << "\n";
    if (!view.available) {
        out << "  not discovered: " << safeText(view.error) << "\n";
        // After a failed discovery the report ends here, because the path map and function list
        // were never filled.
        return out.str();
    }
    out << "  path map: " << view.pathRecords << " record" << (view.pathRecords == 1 ? "" : "s")
        << (view.pathMapLoaded ? " (kept from an earlier run)" : " (new)") << "\n";
    out << "  PCI tree behind it:\n";
    for (const auto& f : view.functions) {
        out << "    " << std::string(2 * f.depth, ' ') << bdf(f) << "  " << hex(f.vendorId, 4) << ":"
            << hex(f.deviceId, 4) << "  " << f.kind;
        if (f.bridge) out << " (buses " << f.secondaryBus << ".." << f.subordinateBus << ")";
        // A speed of zero means no link was read, so the whole link part is dropped.
        if (f.linkSpeed != 0) out << ", Gen" << f.linkSpeed << " x" << f.linkWidth << " (up to Gen" << f.maxLinkSpeed << ")";
        out << "\n";
    }
    out << "  storage functions:\n";
    bool any = false;
    for (const auto& f : view.functions) {
        // The second pass lists only functions with a path, in tree order rather than by path
        // number.
        if (f.path < 0) continue;
        any = true;
        out << "    path " << f.path << "  " << f.kind << " at " << f.position << " (" << bdf(f) << "), ACPI address 0x"
            << hex(f.acpiAddress, 8) << ", " << f.childDriver << " child";
        if (!f.drives.empty()) out << ": " << safeText(f.drives);
        out << "\n";
    }
    if (!any) out << "    none\n";
    return out.str();
}

}  // namespace hbxsim
