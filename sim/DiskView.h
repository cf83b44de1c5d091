// The disks the loaded driver exposes, as the disk class layer sees them: every
// unit of the driver's StorPort adapter, identified with INQUIRY, READ CAPACITY
// and the serial-number and device-identification pages, and matched to the
// drive of the machine description it stands for.
//
// Names: a unit that stands for one drive of the description (its serial, or
// for an NVMe drive its namespace's EUI-64 or NGUID, in the pages above) is
// called by that drive's name ("nvme0"); a RAID volume (vendor "Tavix", its
// name in the serial-number page) by its volume name, unless that name is
// not one plain printable word or is taken (a drive's name, another disk's
// name or address); any other unit by its address "path:target:lun"
// ("4:0:0"). A unit answers to its address too, so "2:0:0" always works.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/storport/StorPort.h"
#include "sim/MachineDescription.h"

namespace hbxos {
class ClassDisk;
}

namespace hbxsim {

struct DiskInfo {
    std::string name;  // what --disk takes
    std::string unit;  // "path:target:lun"
    hbxos::UnitAddress address;
    std::string kind;   // "NVMe drive", "SATA drive", "RAID volume", "disk"
    std::string drive;  // the description's drive it stands for, if any
    std::string volume;  // a RAID volume's name as its unit reports it (any bytes), if it is one
    std::string vendor, product, revision;  // INQUIRY
    std::string serial;                     // unit serial number page, as the unit reports it
    std::vector<std::vector<uint8_t>> designators;  // the EUI designators of its identification page
    uint64_t blocks = 0;
    uint32_t blockSize = 0;
    uint32_t maximumTransfer = 0;  // bytes the adapter carries in one request
    bool ready = false;
    std::string state;  // "ready" or why not
    uint64_t bytes() const { return blocks * blockSize; }
};

// What hbxsim shows: the units, and the description's drives no unit stands for.
struct DiskView {
    std::vector<DiskInfo> disks;
    struct Absent {
        std::string drive, bus, model, serial;
        uint64_t bytes = 0;
        std::string state;
    };
    std::vector<Absent> absentDrives;
};

nlohmann::ordered_json diskJson(const DiskView& view);
std::string diskText(const DiskView& view);

// The units of every started adapter, each opened through the class layer (test thread of
// the machine, driver loaded). The class disks live as long as this object.
class DiskSet {
public:
    // `reservedNames`: names no volume's disk may take besides the
    // description's drives (drives kept away for the run).
    explicit DiskSet(const MachineDescription& description, const std::vector<std::string>& reservedNames = {});
    ~DiskSet();
    DiskSet(const DiskSet&) = delete;
    DiskSet& operator=(const DiskSet&) = delete;

    const DiskView& view() const { return view_; }
    // By name or by address; null when there is no such disk.
    const DiskInfo* find(std::string_view name) const;
    // The class disk of a ready unit (null when it is not ready), its requests sent on behalf
    // of hbxsim's own program, as a user's tool reads and writes a disk.
    hbxos::ClassDisk* classDisk(const DiskInfo& disk);
    // Each unit's class disk, also of units that did not start (for commands sent as they are).
    hbxos::ClassDisk* anyClassDisk(const DiskInfo& disk);

private:
    DiskView view_;
    std::map<std::string, std::unique_ptr<hbxos::ClassDisk>> classDisks_;  // by unit
    uint64_t programId_ = 0;  // the simulated process of hbxsim's own commands, once started
};

// The identifiers an NVMe drive of a description reports for its namespace (EUI-64, NGUID).
std::vector<std::vector<uint8_t>> nvmeIdentifiers(const DriveDescription& drive);

}  // namespace hbxsim
