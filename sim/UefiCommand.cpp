/*
 * Runs one of two UEFI tools against a simulated machine before any OS loads. runUefi checks the
 * request, then stacks a firmware, a drive adapter over the engine's metadata code, the firmware's
 * RAID driver and a shell of protocols, variables and block devices, and runs the tool's entry
 * point on top. Tool requests to read or change arrays reach EngineRaidDrives, which turns disk
 * and volume indexes into drive names and calls RaidFactory or edits the stores. Those indexes
 * come from its latest read(), so a read has to come before any change. Each layer borrows the
 * ones below it, so teardown runs in reverse.
 */
#include "sim/UefiCommand.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <map>

#include "config/ConfigTool.h"
#include "hw/firmware/PreOsDevice.h"
#include "hw/firmware/PreOsRaid.h"
#include "info/Info.h"
#include "os/uefi/UefiDevices.h"
#include "os/uefi/UefiFirmware.h"
#include "os/uefi/UefiPlatform.h"
#include "os/uefi/machine/UefiAhci.h"
#include "os/uefi/machine/UefiDriverModel.h"
#include "os/uefi/machine/UefiMachine.h"
#include "raid/config/ArrayExtents.h"
#include "raid/metadata/Mpb.h"
#include "raid/metadata/MpbBuilder.h"
#include "sim/PlatformView.h"
#include "sim/RaidFactory.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"

namespace hbxsim {

// The board's firmware as the shell finds it on this machine: the ACPI tables
// with the RAID driver's version table, the variables the platform and the
// RAID driver set at power-on, the board's platform information, the
// controller's PCI function with its window, the bridges behind it numbered
// and every BAR behind it placed, the RAID driver's protocols on its own
// handle, ATA pass-through on the controller, NVMe pass-through on each NVMe
// drive's handle (and the controller's), and the block devices the RAID driver
// exports: each volume it can serve and each drive no volume takes.
class MachineShell {
public:
    // The order of the steps matters: the controller's handle must exist before a path or
    // pass-through can go on it, the buses are numbered before memory is placed behind them, and
    // model_ must exist before exportDevices, which names its children through it. The raid driver
    // must already be installed, since its version record and handle are used here.
    MachineShell(SimMachine& sim, efisim::UefiFirmware& firmware, hbxhw::firmware::PreOsRaidConfig& raid)
        : firmware_(firmware), acpi_(firmware) {
        const auto& record = raid.versionRecord();
        // The record is copied byte for byte, and the same bytes serve twice below: as the ACPI
        // version table and as the value of a variable. A tool reading either source therefore
        // finds the same version.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        const std::vector<uint8_t> version(bytes, bytes + sizeof(record));
        // Added before the version table, which callers of acpi() expect at index 1. Another table
        // put ahead of the version table would shift that index.
        acpi_.addTable("FACP", std::vector<uint8_t>(80, 0));
        acpi_.addVersionTable(version);
        acpi_.publish();
        // No non-volatile bit is set, so these variables are volatile, as values set afresh at
        // each power-on are. UEFI demands boot service access wherever runtime access is given,
        // hence the pair.
        const UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        firmware.setVariable(u"HbxJoxV", uefi::info::kJoxVariableGuid, attributes, version);
        const MachineDescription& machine = sim.description();
        // Only the low four bits of the level mask go into the feature set: a mask of 0x35 would
        // give 0x05.
        const uint8_t levels = static_cast<uint8_t>(record.raidLevels & 0x0F);
        firmware.setVariable(u"TavixHbxFeatures", uefi::info::kFeatureVariableGuid, attributes,
                             configuredFeatureSet(levels, machine.nvCache));
        firmware.setVariable(u"HbxJoxD", uefi::info::kJoxVariableGuid, attributes, platformFeatureSet(machine.nvCache));
        // Every NVMe drive of this board sits behind the controller: the
        // table of those that do not is empty.
        firmware.setVariable(u"TavixNonJoxNvmeInfo", uefi::info::kNonJoxNvmeVariableGuid, attributes,
                             {0, 0, 0, 0});
        pch_ = std::make_unique<efisim::PlatformInfo>(firmware, "PCH Host Bridge", 0x1234);
        lpc_ = std::make_unique<efisim::PlatformInfo>(firmware, "Tavix SOC LPC", 0x7A06);

        ControllerModel& controller = sim.controller();
        pci_ = std::make_unique<efisim::MachinePci>(firmware, controller.jox());
        EFI_HANDLE handle = pci_->controller().handle();
        const uint8_t slot = static_cast<uint8_t>(controller.jox().config().slot);
        path_ = std::make_unique<efisim::InstalledPath>(firmware, handle, efisim::DevicePath::pciRoot().pci(slot, 0));
        // Numbering comes before assignMemory: configuration cycles reach a function behind a
        // bridge by its bus number, so until the bridges are numbered nothing behind them can be
        // sized or placed.
        pci_->assignBuses();
        model_ = std::make_unique<efisim::DriverModel>(firmware, raid.handle(), u"Tavix JOX RAID Driver", kDriverVersion);

        // The platform placed every BAR behind the controller for its own
        // drivers; theirs are the registers the pass-through protocols drive.
        const std::vector<efisim::MachinePci::Placed> placed = pci_->assignMemory();
        // Stays empty, with ahciTarget_ null, when no AHCI function was placed or none starts. The
        // ATA pass-through is still installed then, with no ports to offer.
        std::vector<uint16_t> ports;
        for (const efisim::MachinePci::Placed& f : placed) {
            // AHCI keeps its registers behind BAR 5, so a function of the right class without that
            // BAR cannot be driven. The first controller that starts is taken and the search ends
            // there.
            if (f.classCode != kAhciClass || f.bars[5] == 0) continue;
            auto target = std::make_unique<efisim::ModelAhciTarget>(sim.machine(), f.bars[5]);
            if (!target->start()) continue;
            ports = target->ports();
            ahciTarget_ = std::move(target);
            break;
        }
        ata_ = std::make_unique<efisim::AtaPorts>(firmware, handle, ports, ahciTarget_.get());
        // Each NVMe drive has its own pass-through on a handle of its own; the
        // controller's handle answers for its first drive as well, for the
        // RAID driver's own clients.
        for (const DriveDescription& drive : machine.drives) {
            hbxhw::nvme::NvmeController* model = controller.nvme(drive.name);
            hbxhw::pci::PciFunction* function = controller.nvmeFunction(drive.name);
            if (drive.bus != DriveBus::Nvme || model == nullptr || function == nullptr) continue;
            // Joins the two halves of a 64-bit memory BAR; the low four bits are type flags, not
            // address. With 0x80000004 at 0x10 and 0x1 at 0x14 the result is 0x180000000.
            const uint64_t bar = (function->read32(0x10) & ~uint64_t{0xF}) | uint64_t{function->read32(0x14)} << 32;
            // The drive's model and the enumeration know nothing of each other; the BAR address is
            // what ties them together. Zero is excluded so that a function with no BAR 0 cannot
            // match a drive whose BAR was never placed. Without a match the drive gets no
            // pass-through, as its place in the bus tree is unknown.
            auto at = std::find_if(placed.begin(), placed.end(),
                                   [&](const efisim::MachinePci::Placed& f) { return f.bars[0] != 0 && f.bars[0] == bar; });
            if (at == placed.end()) continue;
            NvmeDrive d;
            d.target = std::make_unique<efisim::ModelNvmeTarget>(sim.machine(), *model, at->bars[0]);
            if (!d.target->start()) continue;
            // No handle is passed in, so that the drive's pass-through ends up on one of its own;
            // the path installed just below goes on that same handle.
            d.passThru = std::make_unique<efisim::NvmePassThru>(firmware, nullptr, *d.target);
            efisim::DevicePath path = efisim::DevicePath::pciRoot().pci(slot, 0);
            // One PCI node is added for each hop from the controller down to the drive. Hops (1,0)
            // and (0,0) behind slot 14 give a root, then Pci(14,0), Pci(1,0) and Pci(0,0).
            for (const auto& [device, fn] : at->hops) path.pci(device, fn);
            d.path = std::make_unique<efisim::InstalledPath>(firmware, d.passThru->handle(), path);
            // Borrows the first started drive's target. That target lives on the heap, so moving d
            // into the vector, or the vector growing, leaves the reference valid.
            if (nvme_ == nullptr) nvme_ = std::make_unique<efisim::NvmePassThru>(firmware, handle, *d.target);
            nvmeDrives_.push_back(std::move(d));
        }
        exportDevices(sim, handle, slot);
    }

    // Borrowers go before what they borrow: block devices before the driver model that named them,
    // nvme_ before the drive whose target it uses, ata_ before ahciTarget_, and the path before
    // the PCI function whose handle it sits on. The remaining members follow on their own, drives_
    // among them, by which time no exported volume is left to read through it.
    ~MachineShell() {
        devices_.clear();
        nvme_.reset();
        nvmeDrives_.clear();
        ata_.reset();
        ahciTarget_.reset();
        model_.reset();
        path_.reset();
        pci_.reset();
    }

    efisim::AcpiTables& acpi() { return acpi_; }

private:
    static constexpr uint32_t kDriverVersion = 0x21015003;
    // The PCI class code in three bytes: mass storage (01), SATA (06), AHCI interface (01).
    static constexpr uint32_t kAhciClass = 0x010601;

    // Members are destroyed last to first, so the path leaves the handle before the pass-through
    // that made it, and the pass-through goes before the target it drives. Keep this order when
    // adding a field.
    struct NvmeDrive {
        std::unique_ptr<efisim::ModelNvmeTarget> target;
        std::unique_ptr<efisim::NvmePassThru> passThru;
        std::unique_ptr<efisim::InstalledPath> path;
    };

    // Works in two passes over one list: every drive's metadata is read first, because a volume's
    // members may sit on drives later in the list, then volumes are opened and finally the drives
    // without any volume are exported as they are.
    void exportDevices(SimMachine& sim, EFI_HANDLE controller, uint8_t slot) {
        namespace preos = hbxhw::firmware::preos;
        const MachineDescription& machine = sim.description();
        struct Found {
            const DriveDescription* drive;
            preos::StoreDevice* device;
            std::vector<preos::RaidVolumeInfo> volumes;
        };
        std::vector<Found> found;
        for (const DriveDescription& drive : machine.drives) {
            // Kept in drives_ because the volumes opened below go on reading through these
            // devices. They are held by pointer, so the raw pointers in found survive the vector's
            // growth.
            drives_.push_back(std::make_unique<preos::StoreDevice>(sim.store(drive.name)));
            std::string why;
            auto volumes = preos::readRaidMetadata(*drives_.back(), &why);
            // Metadata that cannot be read counts as no volumes, so such a drive is exported as a
            // plain disk in the last pass.
            found.push_back({&drive, drives_.back().get(), volumes ? *volumes : std::vector<preos::RaidVolumeInfo>{}});
        }
        std::vector<std::string> served;
        for (const Found& f : found) {
            for (const preos::RaidVolumeInfo& info : f.volumes) {
                // Each member carries a copy of its array's metadata, so a two-drive mirror turns
                // up twice; the name decides which copies are the same volume, and the first one
                // met is used. Cache devices are not offered as disks of their own.
                if (info.isCacheDevice() ||
                    std::find(served.begin(), served.end(), info.name) != served.end()) {
                    continue;
                }
                served.push_back(info.name);
                std::vector<preos::SectorDevice*> members;
                const DriveDescription* first = nullptr;
                for (const std::string& serial : info.memberSerials) {
                    // A member whose serial no drive has stays null but keeps its position, since
                    // the order of members is what maps a volume's strips to drives. Serials A and
                    // B with B absent give {A's device, null}, and open() decides whether that can
                    // be served.
                    preos::SectorDevice* member = nullptr;
                    for (const Found& g : found) {
                        if (identifyingSerial(g.drive->serial) != serial) continue;
                        member = g.device;
                        if (first == nullptr) first = g.drive;
                    }
                    members.push_back(member);
                }
                std::string why;
                std::unique_ptr<preos::RaidVolumeDevice> volume = preos::RaidVolumeDevice::open(info, members, &why);
                // With no member present there is also no drive whose path the volume could take.
                if (!volume || first == nullptr) continue;
                // The volume takes its first member's place.
                exportOne(controller, drivePath(machine, *first, slot), std::move(volume), info.name);
            }
        }
        // A drive whose metadata lists any volume is left out here even if that volume could not
        // be opened, so raw member contents do not appear as a disk.
        for (const Found& f : found) {
            if (!f.volumes.empty()) continue;
            // A drive of 4 KiB sectors is a device of 4 KiB blocks.
            exportOne(controller, drivePath(machine, *f.drive, slot),
                      std::make_unique<preos::StoreDevice>(sim.store(f.drive->name)), f.drive->model,
                      f.drive->sectorSize);
        }
    }

    // A SATA drive is addressed by its slot number, any other as namespace 1 of the target number
    // RaidFactory gives it, the same number read() reports for the disk.
    static efisim::DevicePath drivePath(const MachineDescription& machine, const DriveDescription& drive,
                                        uint8_t slot) {
        efisim::DevicePath path = efisim::DevicePath::pciRoot().pci(slot, 0);
        if (drive.bus == DriveBus::Sata) {
            path.sata(static_cast<uint16_t>(drive.slot));
        } else {
            path.nvmeNamespace(1, RaidFactory::targetOf(machine, drive));
        }
        return path;
    }

    // Takes ownership of the device and builds a chain on it: the block device uses the medium,
    // the medium uses the device. All three are on the heap, so moving the entry into devices_
    // does not disturb the references between them.
    void exportOne(EFI_HANDLE controller, const efisim::DevicePath& path,
                   std::unique_ptr<hbxhw::firmware::preos::SectorDevice> device, const std::string& name,
                   uint32_t blockBytes = hbxhw::firmware::preos::kSectorBytes) {
        Exported e;
        e.device = std::move(device);
        e.medium = std::make_unique<efisim::SectorMedium>(*e.device, blockBytes);
        e.block = std::make_unique<efisim::BlockDevice>(firmware_, controller, model_->handle(), path, *e.medium, name);
        model_->nameChild(controller, e.block->handle(), std::u16string(name.begin(), name.end()));
        devices_.push_back(std::move(e));
    }

    // Declared from the bottom of the chain up, so that destruction removes the block device first
    // and the storage under it last.
    struct Exported {
        std::unique_ptr<hbxhw::firmware::preos::SectorDevice> device;
        std::unique_ptr<efisim::SectorMedium> medium;
        std::unique_ptr<efisim::BlockDevice> block;
    };

    efisim::UefiFirmware& firmware_;
    efisim::AcpiTables acpi_;
    std::unique_ptr<efisim::PlatformInfo> pch_;
    std::unique_ptr<efisim::PlatformInfo> lpc_;
    std::unique_ptr<efisim::MachinePci> pci_;
    std::unique_ptr<efisim::InstalledPath> path_;
    std::unique_ptr<efisim::DriverModel> model_;
    std::unique_ptr<efisim::ModelAhciTarget> ahciTarget_;
    std::unique_ptr<efisim::AtaPorts> ata_;
    std::vector<NvmeDrive> nvmeDrives_;
    std::unique_ptr<efisim::NvmePassThru> nvme_;
    // Owns the per-drive devices that exported volumes read their members through, so it has to
    // outlive devices_.
    std::vector<std::unique_ptr<hbxhw::firmware::preos::StoreDevice>> drives_;
    std::vector<Exported> devices_;
};

namespace {

using hbxhw::firmware::PreOsCreate;
using hbxhw::firmware::PreOsDisk;
using hbxhw::firmware::PreOsRaidState;
using hbxhw::firmware::PreOsResult;
using hbxhw::firmware::PreOsVolume;

PreOsResult preOsDone() { return PreOsResult{true, "", 0}; }
PreOsResult preOsRefusal(std::string why) { return PreOsResult{false, std::move(why), 0}; }

// Answers the firmware RAID driver with the engine's own metadata code. Disks and volumes are
// named by their index in the state the last read() returned; before a first read the tables are
// empty and every volume or disk index given to a change is refused.
class EngineRaidDrives final : public hbxhw::firmware::PreOsRaidDrives {
public:
    explicit EngineRaidDrives(SimMachine& sim) : sim_(sim) {}

    // Goes over the drives twice. The first pass parses each image and picks one per array, from
    // which the volumes are listed; the second describes the disks, which needs every array's
    // chosen image to be known. It ends by renewing the index tables the other methods work from.
    PreOsRaidState read() override {
        PreOsRaidState state;
        names_.clear();
        const MachineDescription& machine = sim_.description();
        std::vector<DriveMetadata> metadata;
        // The newest image of each array speaks for it: a recovery disk the
        // engine put to sleep keeps the image of the moment it went out.
        std::map<uint32_t, size_t> newest;
        std::vector<uint32_t> families;  // in the order the arrays are first met
        for (const DriveDescription& drive : machine.drives) {
            DriveMetadata meta;
            // A drive with other sectors is not parsed, but its default entry is still pushed,
            // which keeps metadata in step with machine.drives; the second pass indexes both with
            // the same i.
            if (drive.sectorSize == RaidFactory::kSectorBytes) meta = RaidFactory::readMetadata(sim_.store(drive.name));
            if (meta.valid && !meta.spare) {
                // metadata.size() is the index this image will have once it is pushed below. On
                // equal generations the image met first stays: generations 5, 7, 7 on drives 0, 1,
                // 2 select drive 1.
                auto [it, added] = newest.emplace(meta.family, metadata.size());
                if (added) {
                    families.push_back(meta.family);
                } else if (metadata[it->second].generation < meta.generation) {
                    it->second = metadata.size();
                }
            }
            metadata.push_back(std::move(meta));
        }
        for (size_t a = 0; a < families.size(); ++a) {
            // Volumes of one array are listed together and in image order. The methods below rely
            // on that order when they turn a volume index into an entry within its array.
            for (const DriveMetadata::Volume& v : metadata[newest[families[a]]].volumes) {
                PreOsVolume volume;
                volume.name = v.name;
                volume.level = v.level;
                volume.members = v.members;
                volume.blocks = v.sectors;
                volume.stripKiB = v.stripKiB;
                volume.state = v.state;
                volume.migrating = v.migrating;
                volume.array = static_cast<int>(a);
                volume.accelerated = v.accelerated();
                volume.cacheDevice = v.cacheDevice;
                volume.cacheDirty = v.cacheDirtyMark;
                volume.recovery = v.recovery;
                volume.onRequest = v.onRequest;
                volume.recoveryOut = v.recoveryOut;
                state.volumes.push_back(volume);
            }
        }
        for (size_t i = 0; i < machine.drives.size(); ++i) {
            const DriveDescription& drive = machine.drives[i];
            const DriveMetadata& meta = metadata[i];
            PreOsDisk disk;
            disk.serial = RaidFactory::serialOf(drive);
            disk.model = drive.model;
            disk.blocks = drive.sectors;
            disk.freeBlocks = drive.sectors;
            disk.target = RaidFactory::targetOf(machine, drive);
            disk.nvme = drive.bus == DriveBus::Nvme;
            disk.solidState = driveKind(drive) != hbxhw::media::DriveKind::SataHdd;
            disk.largeSectors = drive.sectorSize != RaidFactory::kSectorBytes;
            disk.metadata = meta.anchor;
            disk.metadataValid = meta.valid;
            disk.spare = meta.valid && meta.spare;
            if (meta.valid && !meta.spare) {
                // The position in families is the array number, the same number given to the
                // volumes above. With families {70, 30} a drive of family 30 belongs to array 1.
                // The search always succeeds, since every valid image that is not a spare has
                // entered its family.
                disk.array = static_cast<int>(std::find(families.begin(), families.end(), meta.family) - families.begin());
                const DriveMetadata& array = metadata[newest[meta.family]];
                uint64_t usedEnd = 0;
                for (const DriveMetadata::Volume& v : array.volumes) {
                    // Saturated: an extent the image puts past the drive leaves no room.
                    const uint64_t end = v.firstLba > disk.blocks || v.memberSectors > disk.blocks - v.firstLba
                                             ? UINT64_MAX
                                             : v.firstLba + v.memberSectors + kCfgVolumeTrailerSectors;
                    usedEnd = std::max(usedEnd, end);
                    // The failed marks run parallel to the serials and are taken from the array's
                    // newest image, so a disk whose own older image still calls it healthy is
                    // reported as failed.
                    for (size_t k = 0; k < v.memberSerials.size(); ++k) {
                        if (v.memberSerials[k] == disk.serial && v.memberFailed[k]) disk.failed = true;
                    }
                }
                // The room a volume added behind the array's volumes would have.
                disk.freeBlocks = RaidFactory::freeRoomAfter(usedEnd, disk.blocks).sectors;
            }
            state.disks.push_back(disk);
            names_.push_back(drive.name);
        }
        state.arrays = families.size();
        arrays_.clear();
        // From here on the tables describe this reading only. arrays_ and names_ share the disk
        // index, volumeArrays_ and volumeFlags_ the volume index, so each pair must be refilled
        // together.
        for (const PreOsDisk& disk : state.disks) arrays_.push_back(disk.array);
        volumeArrays_.clear();
        volumeFlags_.clear();
        for (const PreOsVolume& volume : state.volumes) {
            volumeArrays_.push_back(volume.array);
            volumeFlags_.push_back({volume.accelerated, volume.cacheDevice});
        }
        return state;
    }

    // Plans without writing: the request's own size is replaced by 0 and the size the plan arrives
    // at is reported. A negative array number asks for a new array, any other for a volume added
    // to an existing one.
    PreOsResult largest(const PreOsCreate& request) override {
        try {
            const RaidCreateRequest factory = factoryRequest(request, 0);
            const RaidCreatePlan plan = request.array < 0 ? RaidFactory::plan(sim_.description(), factory)
                                                          : RaidFactory::planInArray(sim_, factory);
            PreOsResult result = preOsDone();
            // Sectors to bytes, then whole MiB, rounded down: 2099200 sectors of 512 bytes are
            // 1025 MiB, and 2099199 are 1024.
            result.largestMiB = plan.volumeSectors * RaidFactory::kSectorBytes >> 20;
            return result;
        } catch (const RaidRefusal& e) {
            return preOsRefusal(e.what());
        }
    }

    PreOsResult create(const PreOsCreate& request) override {
        try {
            const RaidCreateRequest factory = factoryRequest(request, request.sizeMiB);
            const RaidCreatePlan plan =
                request.array < 0 ? RaidFactory::create(sim_, factory) : RaidFactory::createInArray(sim_, factory);
            // A redundant volume's data area is cleared by its creation; a
            // stripe's first strips are cleared here so that no old partition
            // table shows through.
            if (request.clearStart && request.level == 0) {
                // At most 2048 sectors, 1 MiB at 512 bytes each, and never more than the volume
                // has on a member, so a small volume's clearing cannot run into what lies behind
                // it.
                const uint64_t sectors = std::min<uint64_t>(plan.sectorsPerMember, 2048);
                for (const std::string& name : factory.drives) {
                    auto trimmed = sim_.store(name).trim(plan.firstLba, sectors);
                    if (!trimmed.ok()) return preOsRefusal("drive " + name + ": its first sectors could not be cleared");
                }
            }
            return preOsDone();
        } catch (const RaidRefusal& e) {
            return preOsRefusal(e.what());
        } catch (const SimError& e) {
            return preOsRefusal(e.what());
        }
    }

    // An array with other volumes has its image rewritten without this one; an array that held
    // only this volume loses its metadata on every member.
    PreOsResult remove(size_t volume) override {
        if (volume >= volumeArrays_.size()) return preOsRefusal("no such volume");
        const int array = volumeArrays_[volume];
        if (std::count(volumeArrays_.begin(), volumeArrays_.end(), array) > 1) {
            // The array keeps its other volumes: its image is written again without this one.
            std::vector<std::string> members;
            for (size_t i = 0; i < arrays_.size(); ++i) {
                if (arrays_[i] == array) members.push_back(names_[i]);
            }
            // The volume's place among those of its own array, found by counting the array's
            // volumes listed before it. With volumes in arrays {0, 0, 1, 1}, volume 3 is entry 1
            // of array 1.
            const size_t entry = static_cast<size_t>(
                std::count(volumeArrays_.begin(), volumeArrays_.begin() + static_cast<std::ptrdiff_t>(volume), array));
            try {
                RaidFactory::deleteFromArray(sim_, members, entry);
                return preOsDone();
            } catch (const RaidRefusal& e) {
                return preOsRefusal(e.what());
            } catch (const SimError& e) {
                return preOsRefusal(e.what());
            }
        }
        for (size_t i = 0; i < arrays_.size(); ++i) {
            if (arrays_[i] != array) continue;
            if (std::string why = erase(names_[i]); !why.empty()) return preOsRefusal(why);
        }
        return preOsDone();
    }

    PreOsResult reset(size_t disk) override {
        if (disk >= names_.size()) return preOsRefusal("no such disk");
        if (std::string why = erase(names_[disk]); !why.empty()) return preOsRefusal(why);
        return preOsDone();
    }

    PreOsResult markSpare(size_t disk) override {
        if (disk >= names_.size()) return preOsRefusal("no such disk");
        try {
            RaidFactory::markSpare(sim_, names_[disk]);
            return preOsDone();
        } catch (const RaidRefusal& e) {
            return preOsRefusal(e.what());
        } catch (const SimError& e) {
            return preOsRefusal(e.what());
        }
    }

    std::vector<hbxhw::firmware::preos::PreOsDrive> sectorDrives() override {
        namespace preos = hbxhw::firmware::preos;
        // Made once: the devices stay valid as long as these drives do.
        if (sectorDrives_.empty()) {
            for (const DriveDescription& drive : sim_.description().drives) {
                // The firmware's reader knows 512-byte sectors only; no volume lives elsewhere.
                if (drive.sectorSize != RaidFactory::kSectorBytes) continue;
                stores_.push_back(std::make_unique<preos::StoreDevice>(sim_.store(drive.name)));
                sectorDrives_.push_back({RaidFactory::serialOf(drive), stores_.back().get()});
            }
        }
        return sectorDrives_;
    }

    // The dry run of detachCache: the same checks in the same order, stopping short of any write,
    // so a caller can learn of a refusal before it starts writing the cache back.
    PreOsResult checkDetachCache(size_t volume) override { return detach(volume, false); }

    // The cache is written back by now: the volume's entry loses its cache in
    // the engine's image of its array, then the cache device's array is
    // erased as the engine dissolves it.
    PreOsResult detachCache(size_t volume) override { return detach(volume, true); }

    // Turns a single-disk RAID 0 back into a plain disk by erasing only its metadata; the data is
    // not moved. The image is read again from the drive instead of being taken from the last
    // read(), as the decision rests on details the index tables do not hold.
    PreOsResult releaseSingleDisk(size_t volume) override {
        if (volume >= volumeArrays_.size()) return preOsRefusal("no such volume");
        const std::vector<std::string> members = membersOf(volumeArrays_[volume]);
        if (members.size() != 1) return preOsRefusal("the volume's array is not one disk");
        const DriveMetadata meta = RaidFactory::readMetadata(sim_.store(members.front()));
        if (!meta.valid || meta.volumes.size() != 1) return preOsRefusal("the disk holds more than the one volume");
        const DriveMetadata::Volume& v = meta.volumes.front();
        // Each condition rules out a layout in which the volume's sectors differ from the disk's:
        // striping over several members, a migration under way, or newer data still held in a
        // cache.
        if (v.level != 0 || v.members != 1 || v.migrating || v.cacheMode != 0 || v.cacheDevice) {
            return preOsRefusal("the volume is not a plain single-disk RAID 0");
        }
        // Only a volume over the disk from its first sector shows its data
        // where the disk itself will.
        if (v.firstLba != 0) return preOsRefusal("the volume does not start at the disk's first sector");
        if (std::string why = erase(members.front()); !why.empty()) return preOsRefusal(why);
        return preOsDone();
    }

    // Passes the array's members, the volume's entry within the array and both flags to
    // RaidFactory, which does the switch; only the index check is made here.
    PreOsResult switchRecovery(size_t volume, bool master, bool write) override {
        if (volume >= volumeArrays_.size()) return preOsRefusal("no such volume");
        const int array = volumeArrays_[volume];
        const size_t entry = static_cast<size_t>(
            std::count(volumeArrays_.begin(), volumeArrays_.begin() + static_cast<std::ptrdiff_t>(volume), array));
        try {
            RaidFactory::switchRecovery(sim_, membersOf(array), entry, master, write);
            return preOsDone();
        } catch (const RaidRefusal& e) {
            return preOsRefusal(e.what());
        } catch (const SimError& e) {
            return preOsRefusal(e.what());
        }
    }

private:
    struct VolumeFlags {
        bool accelerated = false;
        bool cacheDevice = false;
    };

    // Everything that would refuse is checked before anything is written.
    PreOsResult detach(size_t volume, bool write) {
        if (volume >= volumeArrays_.size() || volume >= volumeFlags_.size()) return preOsRefusal("no such volume");
        if (!volumeFlags_[volume].accelerated) return preOsRefusal("the volume is not accelerated");
        const int array = volumeArrays_[volume];
        // Stays -1 when no cache device is present. That is not a refusal: the volume's entry is
        // still cleared and there is simply no second array to erase.
        int deviceArray = -1;
        for (size_t v = 0; v < volumeFlags_.size(); ++v) {
            if (!volumeFlags_[v].cacheDevice) continue;
            if (deviceArray >= 0 && deviceArray != volumeArrays_[v]) return preOsRefusal("the drives hold more than one cache device");
            deviceArray = volumeArrays_[v];
        }
        if (deviceArray == array) return preOsRefusal("the cache device shares the volume's array");
        // Erasing the cache device's array takes everything in it, so the device must be the only
        // volume there.
        if (deviceArray >= 0 && std::count(volumeArrays_.begin(), volumeArrays_.end(), deviceArray) > 1) {
            return preOsRefusal("the cache device shares its array with another volume");
        }
        const size_t entry = static_cast<size_t>(
            std::count(volumeArrays_.begin(), volumeArrays_.begin() + static_cast<std::ptrdiff_t>(volume), array));
        try {
            RaidFactory::detachCache(sim_, membersOf(array), entry, write);
        } catch (const RaidRefusal& e) {
            return preOsRefusal(e.what());
        } catch (const SimError& e) {
            return preOsRefusal(e.what());
        }
        // The volume's entry comes first and the cache device's array second, so no image is left
        // naming a cache whose own metadata has already gone.
        if (!write || deviceArray < 0) return preOsDone();
        for (const std::string& name : membersOf(deviceArray)) {
            if (std::string why = erase(name); !why.empty()) return preOsRefusal(why);
        }
        return preOsDone();
    }

    std::vector<std::string> membersOf(int array) const {
        std::vector<std::string> members;
        for (size_t i = 0; i < arrays_.size(); ++i) {
            if (arrays_[i] == array) members.push_back(names_[i]);
        }
        return members;
    }

    // Translates disk indexes into drive names, keeping the order of the request. An index beyond
    // the last reading is left out. The size is a separate parameter so that largest() can put 0
    // in its place.
    RaidCreateRequest factoryRequest(const PreOsCreate& request, uint64_t sizeMiB) const {
        RaidCreateRequest factory;
        factory.name = request.name;
        factory.level = request.level;
        factory.stripKiB = request.stripKiB;
        factory.sizeMiB = sizeMiB;
        for (size_t index : request.disks) {
            if (index < names_.size()) factory.drives.push_back(names_[index]);
        }
        return factory;
    }

    // The anchor made unrecognisable, as the engine's disk store erases a
    // disk's configuration: the rest of the old image stays where it was.
    std::string erase(const std::string& name) {
        hbxhw::media::BlockStore& store = sim_.store(name);
        if (!RaidFactory::carriesMetadata(store)) return "";
        std::vector<uint8_t> anchor(RaidFactory::kSectorBytes);
        // The anchor's place is derived from the drive's capacity. Just that one sector is read,
        // altered and written back, then flushed; each step runs only if the one before succeeded.
        const uint64_t lba = mpbAnchorLba(store.capacity());
        auto io = store.read(lba, 1, anchor);
        if (io.ok()) {
            MpbBuilder::eraseImage(anchor.data());
            io = store.write(lba, 1, anchor);
        }
        if (io.ok()) io = store.flush();
        return io.ok() ? "" : "drive " + name + ": its metadata could not be erased";
    }

    SimMachine& sim_;
    // Drive names by disk index, in the order of machine.drives.
    std::vector<std::string> names_;
    std::vector<int> arrays_;
    std::vector<int> volumeArrays_;
    std::vector<VolumeFlags> volumeFlags_;
    std::vector<std::unique_ptr<hbxhw::firmware::preos::StoreDevice>> stores_;
    std::vector<hbxhw::firmware::preos::PreOsDrive> sectorDrives_;
};

std::string uefiToolKey(std::string text) {
    // The unsigned char parameter is needed: std::tolower is undefined for negative values, which
    // a plain char above 127 could be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The console as a terminal would have shown it, line ends as the host's.
std::string uefiConsoleLines(const efisim::UefiFirmware& firmware) {
    std::string text = firmware.consoleText();
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops a carriage return only when a line feed follows, so "a\r\n" becomes "a\n" while a
        // lone carriage return stays in the text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

}  // namespace

PreOsShell::PreOsShell(SimMachine& sim, efisim::UefiFirmware& firmware, hbxhw::firmware::PreOsRaidConfig& raid)
    : shell_(std::make_unique<MachineShell>(sim, firmware, raid)) {}

// Defined here because MachineShell is only declared in the header, and unique_ptr needs the
// complete type to delete it.
PreOsShell::~PreOsShell() = default;

efisim::AcpiTables& PreOsShell::acpi() { return shell_->acpi(); }

// The result keeps a reference to sim, which must outlive it.
std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> engineRaidDrives(SimMachine& sim) {
    return std::make_unique<EngineRaidDrives>(sim);
}

// Checks the tool's name and the answers before touching the machine, so a usage error leaves the
// drives alone. The name is matched in lower case without its suffix: "HBXJOXINFO.EFI" becomes
// "hbxjoxinfo".
int runUefi(const RunContext& context, const UefiRequest& request) {
    std::string tool = uefiToolKey(request.tool);
    // The strict comparison leaves a bare ".efi" as it is instead of cutting it to nothing; it
    // then falls through to the unknown tool error.
    if (tool.size() > 4 && tool.substr(tool.size() - 4) == ".efi") tool.resize(tool.size() - 4);
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    std::string fileName;
    if (tool == "hbxjoxconfig") {
        entry = uefi::configEntry;
        fileName = "HbxJoxConfig.efi";
    } else if (tool == "hbxjoxinfo") {
        entry = uefi::info::infoEntry;
        fileName = "HbxJoxInfo.efi";
    } else {
        return usageError(context, "uefi: no tool named '" + safeText(request.tool) +
                                       "' (tools: HbxJoxConfig, HbxJoxInfo)");
    }
    // An empty run of answers passes; the tool then finds no keys waiting.
    for (char key : request.answers) {
        if (key != 'y' && key != 'Y' && key != 'n' && key != 'N') {
            return usageError(context, "--answers: '" + safeText(request.answers) + "' is not a run of y and n");
        }
    }
    CommandOutcome o;
    return onMachine(
        context, o,
        [&](SimMachine& sim) {
            // The order of these locals is also the teardown order in reverse: the shell takes its
            // protocols out while the RAID driver, the drives and the firmware still exist. The
            // driver is installed before the shell is built, because the shell uses its handle.
            efisim::UefiFirmware firmware;
            std::unique_ptr<hbxhw::firmware::PreOsRaidDrives> drives = engineRaidDrives(sim);
            hbxhw::firmware::PreOsRaidConfig raid(firmware, *drives);
            raid.install();
            PreOsShell shell(sim, firmware, raid);
            firmware.typeKeys(request.answers);
            // The tool's file name comes first, as a shell passes it; the user's own arguments
            // follow.
            std::vector<std::string> args{fileName};
            args.insert(args.end(), request.args.begin(), request.args.end());
            const EFI_STATUS status = firmware.runImage(entry, args);
            o.text = uefiConsoleLines(firmware);
            o.document["tool"] = fileName;
            // Line by line: a JSON string keeps no line end unescaped.
            std::vector<std::string> lines;
            // Steps past each line feed, so "a\n\nb\n" gives "a", "" and "b" with no empty entry
            // at the end. Empty output gives an empty list.
            for (size_t at = 0; at < o.text.size();) {
                const size_t end = o.text.find('\n', at);
                lines.push_back(o.text.substr(at, end - at));
                at = end == std::string::npos ? o.text.size() : end + 1;
            }
            o.document["console"] = lines;
            o.document["status"] = status;
            // The console text and document are filled in before this, so a failed tool still
            // shows what it printed.
            if (status != EFI_SUCCESS) {
                o.code = kExitFailed;
                o.error = fileName + " ended with status 0x" + [&] {
                    // Room enough for the 16 hex digits of a 64-bit status and the terminator;
                    // EFI_NOT_FOUND, for one, prints as 800000000000000E.
                    char hex[24];
                    std::snprintf(hex, sizeof(hex), "%llX", static_cast<unsigned long long>(status));
                    return std::string(hex);
                }();
            }
            return false;  // the firmware's shell ran instead of the OS: the driver does not load
        },
        nullptr);
}

}  // namespace hbxsim
