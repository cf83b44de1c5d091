#include "sim/SimMachine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "os/callbacks/CallbackObjects.h"
#include "os/firmware/Firmware.h"
#include "os/kernel/MachineImpl.h"
#include "os/kernel/PowerMode.h"
#include "os/registry/Registry.h"
#include "os/trace/TraceSink.h"
#include "sim/Management.h"
#include "sim/SafeText.h"

namespace hbxsim {

namespace {

// The driver's own routines called from here (its entry, find-adapter and
// initialisation, removal, unload) run on a kernel stack of the kernel's size
// with a guard, as on the system; hbxsim's reporting around them stays on the
// host's stack.
bool runDriver(hbxos::Machine& machine, const std::function<void()>& fn) {
    return machine.runGuarded([&] { machine.callOnKernelStack(fn); });
}

// Where the remapping controller's function sits on the machine's PCI bus.
constexpr uint32_t kControllerBus = 0;
constexpr uint32_t kControllerSlot = 0x0E;

constexpr char16_t kRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hbxvol";

// Images a power cut left behind: the driver was never unloaded, and the host may keep the
// file mapped with the dead machine's statics in it. The next boot of this process loads a
// private copy of such an image, so that it starts as a freshly powered machine would.
std::set<std::string>& imagesLeftByCut() {
    static std::set<std::string> images;
    return images;
}

// Each drive's store gets a seed of its own, derived from the machine's, so
// that two drives never meet the same power-loss fates in lockstep.
uint64_t driveSeed(uint64_t machineSeed, size_t index) {
    uint64_t z = machineSeed + 0x9E3779B97F4A7C15ull * (index + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX32, v);
    return buf;
}

std::string location(const DriveDescription& d) {
    return d.bus == DriveBus::Sata ? "AHCI port " + std::to_string(d.slot) : "NVMe slot " + std::to_string(d.slot);
}

}  // namespace

std::string defaultDriverImage() {
#ifdef HBXSIM_DRIVER_IMAGE
    std::error_code ec;
    if (std::filesystem::is_regular_file(HBXSIM_DRIVER_IMAGE, ec) && !std::getenv("HBX_DRIVER_IMAGE")) {
        return HBXSIM_DRIVER_IMAGE;
    }
#endif
    return hbxos::DriverImage::defaultPath();
}

SimMachine::SimMachine(MachineDescription description, Options options)
    : description_(std::move(description)), options_(std::move(options)) {
    full_ = description_;
    for (const std::string& name : options_.missingDrives) {
        if (description_.findDrive(name) == nullptr) throw SimError("the machine has no drive named '" + name + "'");
    }
    std::erase_if(description_.drives, [&](const DriveDescription& d) {
        return std::find(options_.missingDrives.begin(), options_.missingDrives.end(), d.name) !=
               options_.missingDrives.end();
    });
    std::filesystem::path dir = options_.stateDir.empty() ? StateDir::resolve("") : options_.stateDir;
    try {
        state_ = std::make_unique<StateDir>(dir);
    } catch (const StateError& e) {
        throw SimError(e.what());
    }

    // The directory holds a machine already when any drive's image is there:
    // a drive whose image is then missing is worth saying so.
    bool populated = false;
    for (const DriveDescription& d : description_.drives) {
        std::error_code ec;
        populated = populated || std::filesystem::exists(state_->imagePath(d), ec);
    }
    for (size_t i = 0; i < description_.drives.size(); ++i) {
        const DriveDescription& d = description_.drives[i];
        Drive drive;
        drive.description = d;
        drive.image = state_->imagePath(d);
        hbxhw::media::StoreConfig config;
        config.writeCacheEnabled = d.writeCache;
        config.seed = driveSeed(description_.seed, i);
        try {
            OpenedImage opened = openDriveImage(description_, d, drive.image, populated, config);
            drive.store = std::move(opened.store);
            drive.origin = opened.origin;
            drive.created = opened.origin == ImageOrigin::New || opened.origin == ImageOrigin::MissingNew;
        } catch (const std::exception& e) {
            throw SimError(e.what());
        }
        if (drive.origin == ImageOrigin::MissingNew) {
            notices_.push_back("drive " + d.name + " had no image in " + state_->path().string() +
                               ", which holds the other drives: it starts as a new blank drive");
        }
        drives_.push_back(std::move(drive));
    }
    // The firmware's pass comes before the machine and the drives' timing exist:
    // it is over before anything the driver sees starts to run.
    if (options_.preOsFirmware) runPreOsFirmware();

    hbxos::MachineConfig config;
    config.seed = description_.seed;
    config.processors = description_.processors;
    config.cpuBrand = description_.cpuBrand;
    config.memoryBytes = description_.memoryBytes;
    config.stateDir = state_->path().string();
    machine_ = std::make_unique<hbxos::Machine>(std::move(config));

    // The controller's PCI function, the firmware's tables and the ACPI
    // namespace with a root port per function behind the controller.
    unsigned functions = (description_.ahciPorts ? 1u : 0u);
    for (const auto& d : description_.drives) functions += d.bus == DriveBus::Nvme;
    installDefaultPlatform(kControllerBus, kControllerSlot, functions, false, !powerMode().empty(), description_.nvCache);
    // Only systems from build 26100 tell drivers of their power mode: a machine given one runs such a system.
    if (!powerMode().empty() && hbxos::Firmware::current().buildNumber < 26100) hbxos::Firmware::current().buildNumber = 26100;
    describePlatformToDriver(description_);
    controller_ = std::make_unique<ControllerModel>(description_, kControllerBus, kControllerSlot,
                                                    [this](const DriveDescription& d) { return &store(d.name); });
    // The drives take the time drives of their kind take, on the machine's clock.
    hbxos::Machine* clock = machine_.get();
    for (auto& d : drives_) {
        d.store->latency().set(hbxhw::media::typicalTiming(driveKind(d.description), d.description.sectorSize));
        d.store->latency().setClock([clock] { return clock->now(); });
    }
}

// Power-on, before any OS: the firmware RAID driver finds the cache on the
// drives' metadata and does its part (see hw/firmware/PreOsCache.h).
void SimMachine::runPreOsFirmware() {
    std::vector<std::unique_ptr<hbxhw::firmware::preos::StoreDevice>> devices;
    std::vector<hbxhw::firmware::preos::PreOsDrive> drives;
    for (auto& d : drives_) {
        devices.push_back(std::make_unique<hbxhw::firmware::preos::StoreDevice>(*d.store));
        drives.push_back({identifyingSerial(d.description.serial), devices.back().get()});
    }
    preOs_ = hbxhw::firmware::preos::runPreOsFirmware(drives);
    if (preOs_->cacheVolume.empty()) return;
    for (const std::string& note : preOs_->notes) notices_.push_back("pre-OS firmware: " + note);
    if (!preOs_->firmware.problem.empty()) notices_.push_back("pre-OS firmware: " + preOs_->firmware.problem);
}

// The firmware variable the volume port reads at find-adapter: generation, type, offered.
void describePlatformToDriver(const MachineDescription& description) {
    static const GUID kVendor = {0x3c9f5d2e, 0x71a4, 0x4b8e, {0x9a, 0x1d, 0x52, 0x6f, 0x08, 0xc3, 0xe4, 0x17}};
    std::vector<uint8_t> value(9, 0);
    for (int i = 0; i < 4; ++i) {
        value[i] = static_cast<uint8_t>(description.platformGeneration >> (8 * i));
        value[4 + i] = static_cast<uint8_t>(description.platformType >> (8 * i));
    }
    value[8] = description.acceleration ? 1 : 0;
    hbxos::Firmware::current().setVariable(kVendor, u"TavixPlatform", std::move(value), 7);
}

hbxhw::media::DriveKind driveKind(const DriveDescription& drive) {
    // The machine's SATA disks are hard disks (the description has no other kind).
    return drive.bus == DriveBus::Nvme ? hbxhw::media::DriveKind::NvmeSsd : hbxhw::media::DriveKind::SataHdd;
}

uint64_t SimMachine::sequentialWriteBandwidth(std::string_view drive) {
    return store(drive).sequentialBytesPerSecond(hbxhw::media::OpKind::Write);
}

SimMachine::~SimMachine() {
    shutdown();
}

hbxhw::media::BlockStore& SimMachine::store(std::string_view drive) {
    for (auto& d : drives_) {
        if (d.description.name == drive) return *d.store;
    }
    throw SimError("no drive named " + std::string(drive));
}

void SimMachine::problem(std::string text) {
    problems_.push_back(std::move(text));
}

bool SimMachine::loadDriver() {
    if (image_ || shutDown_) return false;
    driverPath_ = options_.driverImage.empty() ? defaultDriverImage() : options_.driverImage;
    std::error_code ec;
    if (!driverPath_.empty()) {
        if (auto full = std::filesystem::absolute(driverPath_, ec); !ec) driverPath_ = full.string();
    }
    std::string error;
    image_ = hbxos::DriverImage::load(driverPath_, imagesLeftByCut().count(driverPath_) != 0, &error);
    if (!image_) {
        problem("driver image not loaded: " + error);
        return false;
    }
    loaded_ = true;

    registryPath_ = kRegistryPath;
    registryPathString_.Buffer = registryPath_.data();
    registryPathString_.Length = static_cast<USHORT>(registryPath_.size() * sizeof(char16_t));
    registryPathString_.MaximumLength = static_cast<USHORT>(registryPathString_.Length + sizeof(char16_t));
    driverObject_ = {};
    driverObject_.Size = sizeof driverObject_;

    // The description owns the engine's cache size: set from it, or the
    // driver's default when it says nothing.
    machine_->runGuarded([&] {
        hbxos::Registry& registry = hbxos::Registry::current();
        const std::string key = registry.adapterParametersKey(true);
        if (description_.dramCacheBytes) {
            registry.createKey(key);
            registry.setDword(key, "DataCacheSizeKB", static_cast<uint32_t>(*description_.dramCacheBytes >> 10));
        } else {
            registry.deleteValue(key, "DataCacheSizeKB");
        }
    });

    NTSTATUS status = STATUS_SUCCESS;
    // The system's power mode, which the bus driver hears of when it subscribes.
    int mode = 0;
    if (powerModeNumber(powerMode(), &mode)) {
        machine_->runGuarded([&] { hbxos::PowerMode::current().set(static_cast<PO_EFFECTIVE_POWER_MODE>(mode)); });
    }
    bool ran = runDriver(*machine_, [&] { status = image_->callEntry(&driverObject_, &registryPathString_); });
    if (!ran) {
        problem("the machine stopped inside the driver's entry");
        return false;
    }
    entryStatus_ = hex32(static_cast<uint32_t>(status));
    if (status < 0) {
        problem("the driver's entry failed with " + entryStatus_);
        return false;
    }
    if (!machine_->runUntilIdle(options_.settleLimit) && !machine_->stopped()) {
        problem("the machine did not settle within " + std::to_string(options_.settleLimit / 10'000'000) +
                " s of virtual time after the driver loaded");
    }
    runDriver(*machine_, [&] { adapter_ = startRegisteredAdapter(*machine_, controller_->jox()); });
    // The power manager says what powers the machine, as it does at boot.
    const std::string& source = !options_.powerSource.empty() ? options_.powerSource : description_.powerSource;
    if (!machine_->stopped() && !source.empty()) {
        runDriver(*machine_, [&] { hbxos::PowerManager::acPowerChanged(source == "ac"); });
        machine_->runUntilIdle(options_.settleLimit);
    }
    return !machine_->stopped();
}

std::string SimMachine::powerMode() const {
    return !options_.powerMode.empty() ? options_.powerMode : description_.powerMode;
}

bool SimMachine::inspectLinkRates() {
    if (!machine_ || machine_->stopped() || !controller_) return false;
    if (!controllerView_) inspectController();
    if (!controllerView_) return false;
    LinkRateView view;
    hbxos::StorPortAdapter* adapter = driverAdapter();
    if (!machine_->runGuarded([&] { view = linkRateView(adapter, *controller_, *controllerView_, powerMode()); })) {
        problem("the machine stopped while hbxsim read the bus driver's link-rate management");
        return false;
    }
    linkRateView_ = std::move(view);
    return true;
}

bool SimMachine::inspectPlatform() {
    if (!machine_ || machine_->stopped()) return false;
    PlatformView view;
    if (!machine_->runGuarded([&] { view = platformView(kControllerBus, kControllerSlot); })) {
        problem("the machine stopped while the platform context was read");
        return false;
    }
    // The look is not part of the boot: what it freed goes back to the arena now, so the
    // driver starts on the memory it would find without it.
    machine_->releaseQuarantine();
    if (!view.available) problem("the driver's platform context could not be joined for the controller");
    platform_ = std::move(view);
    return platform_->available;
}

bool SimMachine::inspectController() {
    if (!machine_ || machine_->stopped() || !controller_) return false;
    ControllerView view;
    if (!machine_->runGuarded([&] { view = controllerView(*controller_, kControllerBus, kControllerSlot); })) {
        problem("the machine stopped while the bus driver discovered the controller");
        return false;
    }
    machine_->releaseQuarantine();
    if (!view.available) problem("the bus driver did not find the controller: " + view.error);
    controllerView_ = std::move(view);
    return controllerView_->available;
}

bool SimMachine::inspectDisks() {
    if (!machine_ || machine_->stopped() || !image_) return false;
    disks_.reset();
    if (!machine_->runGuarded([&] { disks_ = std::make_unique<DiskSet>(description_, options_.missingDrives); })) {
        problem("the machine stopped while the class layer identified the disks");
        disks_.reset();
        return false;
    }
    diskView_ = disks_->view();
    return true;
}

void SimMachine::takeAhciView() {
    if (controller_ && controller_->ahci() != nullptr) {
        ahciView_ = ahciView(*controller_->ahci(), full_, options_.missingDrives);
    }
    if (!drivePowerKept_) {
        for (const auto& d : drives_) {
            if (std::string power = drivePower(d.description); !power.empty()) drivePower_[d.description.name] = power;
        }
    }
}

std::string SimMachine::drivePower(const DriveDescription& drive) const {
    if (!controller_) return "";
    if (drive.bus == DriveBus::Nvme) {
        const auto* nvme = controller_->nvme(drive.name);
        return nvme != nullptr ? "PS" + std::to_string(nvme->powerState()) : "";
    }
    auto* hba = controller_->ahci();
    const auto* sata = hba != nullptr ? hba->disk(drive.slot) : nullptr;
    if (sata == nullptr) return "";
    using hbxhw::ahci::DiskPowerMode;
    const DiskPowerMode mode = sata->powerMode();
    return mode == DiskPowerMode::Standby ? "asleep" : mode == DiskPowerMode::Idle ? "idle" : "active";
}

void SimMachine::keepDrivePower() {
    drivePower_.clear();
    for (const auto& d : drives_) {
        if (std::string power = drivePower(d.description); !power.empty()) drivePower_[d.description.name] = power;
    }
    drivePowerKept_ = true;
}

void SimMachine::collectMachineProblems() {
    for (const auto& v : machine_->violations()) problem("[" + v.kind + "] " + v.message);
    if (auto bc = machine_->bugCheck()) {
        problem("bug check " + hex32(bc->code) + " (" + hex32(static_cast<uint32_t>(bc->parameters[0])) + ", " +
                hex32(static_cast<uint32_t>(bc->parameters[1])) + ", " + hex32(static_cast<uint32_t>(bc->parameters[2])) +
                ", " + hex32(static_cast<uint32_t>(bc->parameters[3])) + ")");
    }
}

bool SimMachine::shutdown() {
    if (shutDown_) return problems_.empty();
    // A machine that stopped for a crash dump or hibernation runs nothing more: it goes off.
    if (machine_ && machine_->dumping()) {
        powerCut();
        return problems_.empty();
    }
    shutDown_ = true;

    if (machine_) {
        // The ports as the running machine left them, before the driver lets go of them.
        takeAhciView();
        // The class layer lets go of its units before the adapters go.
        disks_.reset();
        if (image_ && !machine_->stopped()) {
            runDriver(*machine_, [&] { removeAdapters(*machine_); });
            // Whatever the driver started must be done before its code goes away.
            if (!machine_->runUntilIdle(options_.settleLimit) && !machine_->stopped()) {
                problem("the machine did not settle within " + std::to_string(options_.settleLimit / 10'000'000) +
                        " s of virtual time before the driver was unloaded");
            }
            // A driver may not be unloaded while a thread of its own still
            // runs: that thread would go on executing code that is gone.
            for (const auto& name : machine_->liveThreads()) {
                problem("system thread '" + name + "' of the driver still runs at unload");
            }
            // The loader calls the unload routine the driver object holds once its adapters are gone.
            if (driverObject_.DriverUnload != nullptr && !machine_->stopped()) {
                runDriver(*machine_, [&] { driverObject_.DriverUnload(&driverObject_); });
            }
            unloaded_ = true;
        }
        if (!machine_->stopped()) machine_->checkLeaks();
        collectMachineProblems();
        if (options_.trace) {
            for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
                std::cerr << "trace[" << unsigned{line.level} << "] " << safeText(line.text) << "\n";
            }
        }
        finalTime_ = machine_->now();
        events_ = hbxos::EventLog::current().entries();
        controller_.reset();
        // The stores outlive the clock; the flush below times itself alone.
        for (auto& d : drives_) {
            if (d.store) d.store->latency().setClock(nullptr);
        }
        machine_.reset();
    }
    // Only now, with nothing left that could call into it.
    image_.reset();

    // A clean power-off: what the drives' caches hold reaches the media.
    for (auto& d : drives_) {
        if (!d.store) continue;
        auto result = d.store->flush();
        if (!result.ok()) {
            problem("drive " + d.description.name + ": cache flush failed: " +
                    std::string(hbxhw::media::statusName(result.status)));
        }
    }
    // What the engine left on the drives, now that nothing writes them.
    if (loaded_) {
        volumeView_ = volumes();
        if (managedView_) {
            VolumeView managed = *managedView_;
            managed.unusedMetadata = std::move(volumeView_->unusedMetadata);
            // A spare or a claimed disk carries metadata of its own that no volume uses; the
            // engine uses it all the same. Only what the engine left aside stays listed.
            std::erase_if(managed.unusedMetadata, [&](const UnusedMetadataInfo& u) {
                return std::any_of(managed.raidDisks.begin(), managed.raidDisks.end(), [&](const RaidDiskInfo& d) {
                    return d.drive == u.drive && (d.role == "Spare" || d.role == "None" || d.role == "Array Member");
                });
            });
            volumeView_ = std::move(managed);
        } else {
            volumeView_->managementError = managementError_;
        }
    }
    return problems_.empty();
}

uint64_t SimMachine::powerCut() {
    if (shutDown_) return 0;
    shutDown_ = true;
    cut_ = true;
    if (machine_) {
        takeAhciView();
        disks_.reset();
        collectMachineProblems();
        if (options_.trace) {
            for (const hbxos::TraceLine& line : hbxos::TraceSink::current().lines()) {
                std::cerr << "trace[" << unsigned{line.level} << "] " << safeText(line.text) << "\n";
            }
        }
        finalTime_ = machine_->now();
        events_ = hbxos::EventLog::current().entries();
        controller_.reset();
        for (auto& d : drives_) {
            if (d.store) d.store->latency().setClock(nullptr);
        }
        // Nothing runs on: the driver's threads are unwound where they stand, and what it
        // holds goes with the machine's memory (no leak: it was never let go).
        machine_->checkLeaks();
        machine_.reset();
    }
    if (image_) imagesLeftByCut().insert(driverPath_);
    image_.reset();
    // The drives lose their caches only once nothing can write to them any more.
    uint64_t lost = 0;
    for (auto& d : drives_) {
        if (!d.store) continue;
        for (const auto& outcome : d.store->powerLoss()) {
            if (outcome.fate != hbxhw::media::WriteFate::Persisted) ++lost;
        }
    }
    // What the engine left on the drives: their metadata (the driver answers nothing now).
    if (loaded_) volumeView_ = volumes();
    return lost;
}

hbxos::StorPortAdapter* SimMachine::driverAdapter() {
    if (!machine_ || !image_) return nullptr;
    for (const auto& adapter : hbxos::StorPort::current().adapters()) {
        if (adapter->state() == hbxos::StorPortAdapter::State::Started) return adapter.get();
    }
    return nullptr;
}

bool SimMachine::inspectManagement() {
    managedView_.reset();
    hbxos::StorPortAdapter* adapter = driverAdapter();
    if (adapter == nullptr || machine_->stopped()) {
        managementError_ = "the driver has no started adapter";
        return false;
    }
    ManagementClient client = ManagementClient::onAdapter(*adapter);
    ManagedConfiguration config;
    std::string error;
    const bool ran = machine_->runGuarded([&] {
        try {
            config = readConfiguration(client);
        } catch (const ManagementFailure& e) {
            error = e.what();
        }
    });
    if (!ran) {
        problem("the machine stopped while hbxsim read the driver's management interface");
        managementError_ = "the machine stopped";
        return false;
    }
    if (!error.empty()) {
        managementError_ = error;
        return false;
    }
    VolumeSources sources;
    sources.full = &full_;
    sources.missing = options_.missingDrives;
    sources.disks = diskView_ ? &*diskView_ : nullptr;
    events_ = hbxos::EventLog::current().entries();
    sources.events = &events_;
    sources.writeBandwidth = [this](const std::string& name) -> uint64_t {
        for (auto& d : drives_) {
            if (d.description.name == name) return sequentialWriteBandwidth(name);
        }
        return 0;
    };
    managedView_ = managedVolumeView(config, sources);
    for (VolumeInfo& v : managedView_->volumes) {
        auto rate = rates_.find(v.name);
        if (v.background && rate != rates_.end()) v.background->bytesPerSecond = rate->second;
    }
    managementError_.clear();
    return true;
}

VolumeView SimMachine::volumes() {
    VolumeSources sources;
    sources.full = &full_;
    sources.missing = options_.missingDrives;
    sources.store = [this](const std::string& name) -> hbxhw::media::BlockStore* {
        for (auto& d : drives_) {
            if (d.description.name == name) return d.store.get();
        }
        return nullptr;
    };
    sources.disks = diskView_ ? &*diskView_ : nullptr;
    if (machine_) events_ = hbxos::EventLog::current().entries();
    sources.events = &events_;
    return volumeView(sources);
}

MachineReport SimMachine::report() const {
    MachineReport r;
    r.name = description_.name;
    r.description = description_.origin;
    r.stateDir = state_->path().string();
    r.stateCreated = state_->created();
    r.seed = description_.seed;
    r.processors = description_.processors;
    r.cpuBrand = description_.cpuBrand;
    r.memoryBytes = description_.memoryBytes;
    r.controller = description_.controllerModel;
    r.ahciPorts = description_.ahciPorts;
    r.opticals = description_.opticals;
    for (const auto& d : drives_) {
        const DriveDescription& dd = d.description;
        if (dd.bus == DriveBus::Nvme) ++r.nvmeDrives;
        DriveReport dr;
        dr.name = dd.name;
        dr.bus = busName(dd.bus);
        dr.location = location(dd);
        dr.model = dd.model;
        dr.serial = dd.serial;
        dr.firmware = dd.firmware;
        dr.sectorSize = d.store->sectorSize();
        dr.sectors = d.store->capacity();
        dr.writeCache = d.store->writeCacheEnabled();
        dr.image = d.image.string();
        dr.imageCreated = d.created;
        dr.imageWasMissing = d.origin == ImageOrigin::MissingNew;
        dr.imageAllocated = d.store->allocatedBytes();
        if (auto it = drivePower_.find(dd.name); it != drivePower_.end()) dr.power = it->second;
        r.drives.push_back(std::move(dr));
    }
    r.platform = platform_;
    r.controllerView = controllerView_;
    r.linkRates = linkRateView_;
    if (controller_ && controller_->ahci() != nullptr) {
        r.ahci = ahciView(*controller_->ahci(), full_, options_.missingDrives);
    } else {
        r.ahci = ahciView_;
    }
    r.adapter = adapter_;
    r.disks = diskView_;
    r.volumes = volumeView_;
    // A drive the driver keeps to itself as a volume's member is not missing: say whose it is.
    if (r.disks && r.volumes) {
        for (auto& absent : r.disks->absentDrives) {
            for (const VolumeInfo& v : r.volumes->volumes) {
                const bool member = std::find(v.members.begin(), v.members.end(), absent.drive) != v.members.end() &&
                                    std::find(v.missingMembers.begin(), v.missingMembers.end(), absent.drive) ==
                                        v.missingMembers.end();
                if (member && absent.state == "not exposed by the driver") {
                    absent.state = "a member of RAID volume " + safeText(v.name);
                }
            }
        }
    }
    r.driver.image = driverPath_;
    r.driver.loaded = loaded_;
    r.driver.entryStatus = entryStatus_;
    r.driver.unloaded = unloaded_;
    r.virtualTime = machine_ ? machine_->now() : finalTime_;
    r.problems = problems_;
    return r;
}

}  // namespace hbxsim
