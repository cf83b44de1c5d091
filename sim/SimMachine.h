// A simulated machine assembled from its description: the stand-in platform
// (processors, memory, scheduler), one media store per drive backed by an
// image file in the state directory, and the driver image loaded through the
// stand-in loader. hbxsim and the scenario tests build machines this way.
//
// Only one SimMachine may exist per process at a time (the platform allows one
// machine). The constructing thread is the machine's test thread and must be
// the one that drives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hw/firmware/PreOsRaid.h"
#include "hw/media/BlockStore.h"
#include "nt/irp.h"
#include "os/kernel/Machine.h"
#include "os/loader/DriverImage.h"
#include "sim/LinkRateView.h"
#include "sim/DriveImage.h"
#include "sim/MachineDescription.h"
#include "sim/MachineReport.h"
#include "sim/AdapterView.h"
#include "sim/AhciView.h"
#include "sim/ControllerView.h"
#include "sim/DiskView.h"
#include "sim/PlatformView.h"
#include "sim/StateDir.h"
#include "sim/VolumeView.h"

namespace hbxsim {

// The machine could not be built: state directory, image file or media.
class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kind of drive a description's drive is modelled as (its timing).
hbxhw::media::DriveKind driveKind(const DriveDescription& drive);
// What the machine's firmware tells the driver about the platform (see [machine] in the description).
void describePlatformToDriver(const MachineDescription& description);

// The driver image this build made, else whatever the loader finds.
std::string defaultDriverImage();

// One second of the machine's clock, which counts in 100 ns units.
inline constexpr int64_t kSecond = 10'000'000;

class SimMachine {
public:
    struct Options {
        std::filesystem::path stateDir;  // "" = StateDir::resolve("")
        std::string driverImage;         // "" = defaultDriverImage()
        // How long the machine may run (virtual 100 ns) to settle after a step.
        int64_t settleLimit = 60ll * 10'000'000;
        // Drives of the description kept away for this run, as if pulled: the
        // machine is built without them (their images stay as they are), and
        // they keep their names in what hbxsim reports.
        std::vector<std::string> missingDrives;
        // The driver's trace lines go to standard error at power-off.
        bool trace = false;
        // "ac" or "dc": the power source the platform reports once the
        // driver runs; "" the description's (none: the driver finds out).
        std::string powerSource;
        // "battery", "balanced" or "performance": the system's power mode for this run; "" the
        // description's.
        std::string powerMode;
        // The platform firmware's pre-OS pass over the non-volatile cache (delta-log
        // replay, the boot loader's read through the cache, the boot-firmware log) runs
        // at power-on, before the driver loads; off, the driver meets the cache device
        // exactly as the last run left it.
        bool preOsFirmware = true;
    };

    // Takes the state directory and opens (creating when missing) every
    // drive's image. Throws SimError.
    SimMachine(MachineDescription description, Options options);
    ~SimMachine();
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    // Loads the image and calls its entry as the kernel would for the normal
    // instance, then lets the machine settle. False when it could not load,
    // the entry failed, or the machine stopped; the report says why.
    bool loadDriver();
    // What the driver's platform context makes of this machine (OS level,
    // firmware feature switches, the controller's ACPI children), taken with
    // the driver's own code. False when the machine stopped inside it.
    bool inspectPlatform();
    // What the bus driver makes of the remapping controller: its PCI tree and each storage
    // function with its path, from the driver's own discovery (its code linked into this
    // program). The paths persist in the machine's firmware variables. False when the machine
    // stopped inside it or the bus driver did not find the controller.
    bool inspectController();
    // The NVMe drives' links and what the loaded driver's bus driver says of their link-rate
    // management (after loadDriver and inspectController). False when the machine stopped.
    bool inspectLinkRates();
    // The power mode this run gives the system ("" the system's own).
    std::string powerMode() const;
    ControllerModel& controller() { return *controller_; }
    // The disks the loaded driver exposes, through the class layer (after loadDriver). False
    // when the machine stopped meanwhile. The set stays open until shutdown().
    bool inspectDisks();
    DiskSet* disks() { return disks_.get(); }
    // The RAID volumes as the driver reports them, as of now: the class layer's units (from
    // inspectDisks) joined with the drives' metadata. shutdown() takes it once more, after the
    // engine let go of the drives, for the report.
    VolumeView volumes();
    // The driver's started StorPort adapter (null when there is none).
    hbxos::StorPortAdapter* driverAdapter();
    // Reads the volumes, disks and arrays through the driver's management interface (after
    // inspectDisks); the report's volume section then comes from it, with what the drives'
    // metadata adds (drives whose metadata no volume uses). False when the driver did not
    // answer; the reason is kept for the report, whose volumes then come from the metadata.
    bool inspectManagement();
    // What the last inspectManagement read (null when it failed or never ran).
    const VolumeView* managedVolumes() const { return managedView_ ? &*managedView_ : nullptr; }
    // The rate of a volume's background operation as hbxsim measured it (bytes of each member
    // per virtual second); inspectManagement shows it with the operation while one runs.
    void noteRate(const std::string& volume, double bytesPerSecond) { rates_[volume] = bytesPerSecond; }
    // A clean power-off: the driver is unloaded, the machine settles, leaks are
    // looked for, drive caches are flushed and the images closed. Returns
    // whether the whole run was clean. Idempotent.
    bool shutdown();
    // Power goes without warning instead: nothing of the machine runs any more, the driver
    // is neither told nor unloaded (what the engine last stored stays on the drives as it is),
    // and each drive's volatile write cache is lost as a power loss loses it (every unflushed
    // write dropped, kept or torn by the drive's seeded policy). What the next boot finds is
    // what a crash leaves. Returns the writes the caches dropped or tore. Idempotent, as is
    // shutdown() afterwards.
    uint64_t powerCut();
    bool poweredOffByCut() const { return cut_; }
    // What the pre-OS firmware did at this power-on (null when it was switched off).
    const hbxhw::firmware::preos::MachineBoot* preOsBoot() const { return preOs_ ? &*preOs_ : nullptr; }

    // The machine as built (without the drives kept away).
    const MachineDescription& description() const { return description_; }
    // The description as given, kept-away drives included.
    const MachineDescription& fullDescription() const { return full_; }
    const StateDir& state() const { return *state_; }
    hbxos::Machine& machine() { return *machine_; }
    hbxhw::media::BlockStore& store(std::string_view drive);
    // The bytes per virtual second the drive's media model writes in long sequential
    // transfers (0: no limit modelled). Throws SimError for a drive the machine lacks.
    uint64_t sequentialWriteBandwidth(std::string_view drive);
    bool driverLoaded() const { return image_ != nullptr; }
    // The image file the driver was loaded from (after loadDriver).
    const std::string& driverPath() const { return driverPath_; }
    // The power state the drive's model shows now: "active", "idle" or "asleep" (standby) for
    // a SATA disk, "PS<n>" for an NVMe drive; "" for a drive the machine does not reach.
    std::string drivePower(const DriveDescription& drive) const;
    // Keeps each drive's power state as it is now for the report, in place of the one
    // taken when the machine stops (a run that spent time asleep reports that time).
    void keepDrivePower();
    // The report as of now (complete after shutdown()).
    MachineReport report() const;
    const std::vector<std::string>& problems() const { return problems_; }
    // What the user should know about the drives (an image that was missing).
    const std::vector<std::string>& notices() const { return notices_; }

private:
    struct Drive {
        DriveDescription description;
        std::filesystem::path image;
        bool created = false;
        ImageOrigin origin = ImageOrigin::New;
        std::unique_ptr<hbxhw::media::BlockStore> store;
    };

    void collectMachineProblems();
    void runPreOsFirmware();
    // The AHCI ports as the HBA shows them now, kept for the report once the machine is gone.
    void takeAhciView();
    // Each drive's power state, taken with the AHCI view while the models still run
    // unless keepDrivePower took it earlier.
    std::map<std::string, std::string> drivePower_;
    bool drivePowerKept_ = false;
    void problem(std::string text);

    MachineDescription description_;
    MachineDescription full_;
    Options options_;
    std::unique_ptr<StateDir> state_;
    std::vector<Drive> drives_;
    std::unique_ptr<hbxos::Machine> machine_;
    std::unique_ptr<hbxos::DriverImage> image_;
    DRIVER_OBJECT driverObject_{};
    std::u16string registryPath_;
    UNICODE_STRING registryPathString_{};
    std::string driverPath_;
    std::string entryStatus_;
    std::optional<PlatformView> platform_;
    std::unique_ptr<ControllerModel> controller_;
    std::optional<ControllerView> controllerView_;
    std::optional<LinkRateView> linkRateView_;
    std::optional<AhciView> ahciView_;
    std::optional<AdapterView> adapter_;
    std::unique_ptr<DiskSet> disks_;
    std::optional<DiskView> diskView_;
    std::optional<VolumeView> volumeView_;
    std::optional<VolumeView> managedView_;
    std::map<std::string, double> rates_;
    std::string managementError_;
    std::vector<hbxos::EventLogEntry> events_;  // the system event log, kept when the machine goes
    bool loaded_ = false;
    bool unloaded_ = false;
    bool shutDown_ = false;
    bool cut_ = false;
    int64_t finalTime_ = 0;
    std::vector<std::string> problems_;
    std::vector<std::string> notices_;
    std::optional<hbxhw::firmware::preos::MachineBoot> preOs_;
};

}  // namespace hbxsim
